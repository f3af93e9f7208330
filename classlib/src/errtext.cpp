/*
 * Turns error codes into message text and keeps the strings that fill the messages' inserts.
 * Callers store inserts for their thread first and then set or return a code; a later lookup
 * formats the code's message with them. The insert block is reached through a thread-local slot
 * whose index comes from a registered function, and without one, messages keep their raw %n marks.
 * The helpers that run between a failure and its report put the thread's last error back, because
 * the lookups start from it.
 */
#include "classlib/errtext.h"

#include <platform/kernel.h>
#include <platform/message.h>
#include <zavio32_messages.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const DWORD kCustomerBit = 0x20000000;
const DWORD kRpcServerUnavailable = 1722;
const DWORD kRpcEndpointNotRegistered = 1753;
const DWORD kLargeMessage = 65535;
const char kNoMemoryText[] = "unable to construct the message due to insufficient memory resource";

std::atomic<TErrorSlotIndexGet> g_slotSource{nullptr};
std::atomic<HMODULE> g_clientModule{nullptr};

// The calling thread's insert block: six pointers to 256-byte buffers.
char** InsertBlock() {
  DWORD index = ErrorInsertSlotIndex();
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue resets the last error when it succeeds, so the caller's code is saved and put
  // back.
  DWORD saved = GetLastError();
  char** block = static_cast<char**>(TlsGetValue(index));
  SetLastError(saved);
  return block;
}

// Fits text into one insert buffer. Short text loses its trailing line breaks and then one final
// period, so "Access denied." followed by a line break is stored as "Access denied".
void StoreInsert(char* slot, const char* text) {
  size_t length = std::strlen(text);
  if (length >= size_t(kErrorInsertSize)) {
    // Cut text keeps its first 251 bytes; four periods and the zero fill the 256.
    std::memcpy(slot, text, kErrorInsertSize - 5);
    std::memcpy(slot + kErrorInsertSize - 5, "....", 5);
    return;
  }
  std::memcpy(slot, text, length + 1);
  while (length > 0 && (slot[length - 1] == '\r' || slot[length - 1] == '\n')) slot[--length] = '\0';
  if (length > 0 && slot[length - 1] == '.') {
    // A path that ends in "\\." or "//." keeps its period.
    bool keep = length >= 3 && ((slot[length - 2] == '\\' && slot[length - 3] == '\\') ||
                                (slot[length - 2] == '/' && slot[length - 3] == '/'));
    if (!keep) slot[length - 1] = '\0';
  }
}

DWORD Format(DWORD flags, HMODULE module, DWORD code, char* buffer, DWORD size, char** block) {
  if (block)
    flags |= FORMAT_MESSAGE_ARGUMENT_ARRAY;
  else
    flags |= FORMAT_MESSAGE_IGNORE_INSERTS;  // without the thread's inserts, %n stays as it is
  return FormatMessageA(flags, module, code, 0, buffer, size, reinterpret_cast<va_list*>(block));
}

// The text of the formatter's failure for code. A message missing from its
// file names the code and that file, its two inserts; other failures have none.
DWORD FailureFormat(DWORD flags, HMODULE module, DWORD code, DWORD failure, char* buffer, DWORD size) {
  if (failure != ERROR_MR_MID_NOT_FOUND)
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, failure, 0, buffer,
                          size, nullptr);
  // The inserts are the code in hexadecimal and the file's name without its folder. The name stays
  // "System" for system messages, and also when the module's path cannot be read whole.
  char number[16];
  std::snprintf(number, sizeof number, "%lX", static_cast<unsigned long>(code));
  char file[260] = "System";
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    char path[260];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length > 0 && length < sizeof path) {
      const char* name = std::strrchr(path, '\\');
      std::snprintf(file, sizeof file, "%s", name ? name + 1 : path);
    }
  }
  const char* inserts[2] = {number, file};
  return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, failure, 0, buffer, size,
                        reinterpret_cast<va_list*>(const_cast<char**>(inserts)));
}
}  // namespace

void ErrorInsertSlotSourceSet(TErrorSlotIndexGet source) { g_slotSource = source; }

DWORD ErrorInsertSlotIndex() {
  TErrorSlotIndexGet source = g_slotSource;
  return source ? source() : TLS_OUT_OF_INDEXES;
}

void ClientModuleSet(HMODULE module) { g_clientModule = module; }
HMODULE ClientModule() { return g_clientModule; }

void LastErrorSet(DWORD code, DWORD type) { SetLastErrorEx(code, type); }

// Takes count arguments of type const char*; a null one is stored as empty text. Arguments beyond
// the block's size are ignored, and inserts that get no argument keep their earlier text. The last
// error is unchanged on return.
void ErrorInsertsSet(int count, ...) {
  DWORD saved = GetLastError();
  char** block = InsertBlock();
  if (block) {
    va_list args;
    va_start(args, count);
    for (int k = 0; k < count && k < kErrorInsertCount; ++k) {
      // Read even when the slot is null, so that later arguments still match their slots.
      const char* text = va_arg(args, const char*);
      if (block[k]) StoreInsert(block[k], text ? text : "");
    }
    va_end(args);
  }
  LastErrorSet(saved);
}

// Copies with a closing zero and returns true when text was lost. With size 10, "abcdefghijkl"
// becomes "abcde...."; sizes up to 5 have no room for the periods and get a plain cut, and size 0
// writes nothing.
bool TextCopyCut(char* destination, const char* source, DWORD size) {
  size_t length = std::strlen(source);
  if (length < size) {
    std::memcpy(destination, source, length + 1);
    return false;
  }
  if (size == 0) return true;
  if (size <= 5) {
    std::memcpy(destination, source, size - 1);
    destination[size - 1] = '\0';
    return true;
  }
  std::memcpy(destination, source, size - 5);
  std::memcpy(destination + size - 5, "....", 5);
  return true;
}

char* ErrorTextGet(HMODULE module, DWORD code, char* buffer, DWORD size) {
  if (!buffer || size == 0) return buffer;
  DWORD saved = GetLastError();
  // Both RPC codes are replaced by one code of our own, whose message then explains the failure.
  if (code == kRpcServerUnavailable || code == kRpcEndpointNotRegistered) code = ZAV_E_SERVICE_UNAVAILABLE;
  char** block = nullptr;
  DWORD flags;
  // Bit 29 marks application-defined codes. Only these are looked up in the module and use the
  // thread's inserts; other codes go to the system's messages.
  if (code & kCustomerBit) {
    flags = FORMAT_MESSAGE_FROM_HMODULE;
    block = InsertBlock();
  } else {
    flags = FORMAT_MESSAGE_FROM_SYSTEM;
  }
  buffer[0] = '\0';
  if (Format(flags, module, code, buffer, size, block) == 0) {
    DWORD failure = GetLastError();
    if (failure == ERROR_INSUFFICIENT_BUFFER) {
      // The message did not fit, so it is formatted again into a large block and cut to the
      // caller's size. If that fails too, a fixed text takes its place.
      char* large = static_cast<char*>(std::malloc(kLargeMessage));
      if (large && Format(flags, module, code, large, kLargeMessage, block) != 0)
        TextCopyCut(buffer, large, size);
      else
        std::snprintf(buffer, size, "%s", kNoMemoryText);
      std::free(large);
    } else if (failure == 0 || FailureFormat(flags, module, code, failure, buffer, size) == 0) {
      buffer[0] = '\0';
    }
  }
  // Restored so that the caller can still read, or look up again, the error it is reporting.
  SetLastError(saved);
  return buffer;
}

char* ModuleLastErrorTextGet(HMODULE module, char* buffer, DWORD size) {
  return ErrorTextGet(module, GetLastError(), buffer, size);
}

void ClientErrorTextGet(char* buffer, DWORD size) { ModuleLastErrorTextGet(ClientModule(), buffer, size); }

void LastErrorTextInsertSet() {
  // Formatted into a local buffer first, because the message may itself use the insert that is
  // then overwritten.
  char text[kErrorInsertSize];
  ModuleLastErrorTextGet(ClientModule(), text, sizeof text);
  ErrorInsertsSet(1, text);
}

// Stores the needed size as the first insert and returns the matching code. The last error is not
// set here; that is left to the caller.
DWORD BufferSizeErrorSet(DWORD needed) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(needed));
  ErrorInsertsSet(1, text);
  return ZAV_E_RESULT_BUFFER_SMALL;
}

void ExceptionErrorSet(const TXBase& exception) {
  // An exception with a code passes it on. One without a code becomes ZAV_E_INTERNAL, with its
  // message as the first insert.
  if (exception.Code() != 0) {
    LastErrorSet(exception.Code());
    return;
  }
  ErrorInsertsSet(1, exception.Message());
  LastErrorSet(ZAV_E_INTERNAL);
}
