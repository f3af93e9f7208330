// The procedures of the server's RPC interface, their request validation and
// dispatch, the system calls and the rundown of vanished clients' handles.
#include "server_core.h"

#include "board_pci.h"
#include "board_usb.h"
#include "board_dialogue.h"
#include "caller_rights.h"
#include "com_pipe.h"
#include "handle_query.h"
#include "pipe_create.h"
#include "pipe_requests.h"
#include "sys_channel.h"

#include <classlib/errtext.h>
#include <classlib/netpath.h>
#include <platform/registry.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Last client id handed out. KOVEX_SysCalls raises it before use and under the client-id mutex, so
// the first client gets 1 and two clients asking at once get different ids.
int32_t g_nextClientId = 0;

// The interface returns signed 32-bit words while codes are unsigned; the cast keeps the bit
// pattern, so a code with its top bit set travels as a negative number.
int32_t Status(DWORD code) { return static_cast<int32_t>(code); }

uint32_t HandleKindOf(const TServerHandle* handle) { return handle->KindGet(); }

// Valid-on masks of the request table.
enum : uint8_t { S = 1, B = 2, I = 4, O = 8, ANY = S | B | I | O, NONE = 0 };
// One row per request code: which kinds of handle may send it, and whether the handle must also
// have control.
struct TRequestRule {
  uint8_t validOn;
  bool control;
};
// Indexed directly by request code, 0 to 36, so a row must stay at its place. Row 19, for example,
// is {O, true}: the request that empties a pipe needs an output pipe's handle with control.
const TRequestRule kRules[37] = {
    {S, false},     {S, false},     {I, true},      {O, true},  {I, true},  {O, true},      {I, true},
    {I, true},      {O, true},      {S, false},     {S, false}, {I | O, true}, {S, false},  {S, false},
    {ANY, false},   {ANY, false},   {NONE, false},  {NONE, false}, {B, false}, {O, true},   {I | O, false},
    {I | O, false}, {I | O, false}, {ANY, false},   {ANY, false}, {B, true}, {B | S, true}, {B | S, true},
    {B | S, false}, {B | S, false}, {B | S, true},  {B | S, false}, {I | O, false}, {B, false}, {B, false},
    {B, false},     {ANY, false},
};

uint8_t KindMask(const TServerHandle* handle) {
  switch (HandleKindOf(handle)) {
    case kKindServer:
      return S;
    case kKindBoard:
      return B;
    case kKindPipe:
      return handle->Object()->Direction() == 1 ? I : O;
  }
  return NONE;
}

// Copied bytewise because the argument's data need not be aligned. The caller must have checked
// that data is not null and holds at least 4 bytes.
int32_t Word(const TKovexRequestArg& arg) {
  int32_t value;
  std::memcpy(&value, arg.data, 4);
  return value;
}

// True when a zero byte lies within the first length bytes, so that the data can be handed on as a
// C string without being read past its end. The length is tested for being positive before it is
// widened to size_t.
bool NullTerminated(const TKovexRequestArg& arg) {
  return arg.data && arg.length > 0 && std::memchr(arg.data, 0, static_cast<size_t>(arg.length)) != nullptr;
}

}  // namespace

// The gate in front of the request handlers; 0 means the request may run. The order matters: the
// handle is tested for null before it is used, and the code for its range before it indexes
// kRules. Code 19 on an input pipe gives 8 & 4 = 0 and so ZAV_E_HANDLE_WRONG_KIND.
int32_t RequestValidate(TServerHandle* handle, int32_t code) {
  if (!handle) return Status(ZAV_E_HANDLE_BAD);
  if (!handle->CheckReady()) return Status(ZAV_E_TRY_LATER);
  if (code < 0 || code > 36) return Status(ZAV_E_NOT_SUPPORTED);
  // Their rows are NONE, so without this test these two would be answered as a wrong kind of
  // handle instead of as unsupported.
  if (code == 16 || code == 17) return Status(ZAV_E_NOT_SUPPORTED);
  const TRequestRule& rule = kRules[code];
  if (!(rule.validOn & KindMask(handle))) return Status(ZAV_E_HANDLE_WRONG_KIND);
  // A handle of the right kind but without control gets the same code as one of the wrong kind.
  if (rule.control && !handle->CanControl()) return Status(ZAV_E_HANDLE_WRONG_KIND);
  return 0;
}

namespace {

// A module warning goes back as itself, its two inserts (the boards, the
// failure's text) as two texts, so the client's text names the boards.
uint32_t WarningInsertsAttach(uint32_t code, int32_t* resultSize, uint8_t** result) {
  // The inserts belong to the calling thread, so this has to run on the thread on which the
  // failure was raised. Without a slot both texts are sent empty.
  const DWORD slot = ErrorInsertSlotIndex();
  auto** inserts = slot == 0xFFFFFFFFu ? nullptr : static_cast<char**>(TlsGetValue(slot));
  std::string block;
  for (int i = 0; i < 2; ++i) {
    // A missing insert still contributes its terminator, so the client can count on two texts:
    // "Zav0" and no second insert give the six bytes Z a v 0 and two zeros.
    const char* text = inserts && inserts[i] ? inserts[i] : "";
    block.append(text, strnlen(text, kErrorInsertSize));
    block.push_back('\0');
  }
  // The RPC runtime frees what goes back in an allocated out parameter, so the block has to come
  // from its own allocator. If that fails, the warning still goes back and *result stays as it
  // was.
  auto* copy = static_cast<uint8_t*>(MIDL_user_allocate(block.size()));
  if (!copy) return code;
  std::memcpy(copy, block.data(), block.size());
  // An earlier result is given up only once its replacement is complete; otherwise it would leak
  // when the pointer is overwritten.
  if (*result) MIDL_user_free(*result);
  *result = copy;
  *resultSize = static_cast<int32_t>(block.size());
  return code;
}

// Requests 26 to 29: the file's path, name, image, option word and target
// list, or the module name, option word and target list.
uint32_t ModuleRequestDispatch(TServerHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments) {
  // The two argument layouts: with a file there are five arguments and the option word is number
  // 3; without one there are three and the word is number 1.
  const bool withFile = code == KOVEX_REQ_MODULE_LOAD || code == KOVEX_REQ_MODULE_INSTALL;
  const int32_t wordIndex = withFile ? 3 : 1;
  // The count is tested first, since arguments[wordIndex] exists only when it is right.
  if (count != (withFile ? 5 : 3) || !arguments[wordIndex].data || arguments[wordIndex].length < 4)
    return ZAV_E_DRIVER_ERROR;
  uint32_t flags = 0;
  std::memcpy(&flags, arguments[wordIndex].data, 4);
  // Gives the handlers either a properly terminated text or null, so an argument that is absent or
  // lacks its zero looks the same to them.
  auto text = [&](int32_t index) -> const char* {
    return NullTerminated(arguments[index]) ? reinterpret_cast<const char*>(arguments[index].data) : nullptr;
  };
  if (withFile) {
    // The module's name is required for loading and installing; the file's path, text(0), may be
    // null and is passed on as such.
    const char* name = text(1);
    if (!name) return ERROR_INVALID_NAME;
    // The image and the target list go as pointer and length pairs. The length is forced to 0 when
    // the pointer is null, so that a handler going by the length alone does not read from null.
    return ModuleInstallRequest(code == KOVEX_REQ_MODULE_INSTALL, handle, text(0), name, arguments[2].data,
                                arguments[2].data ? arguments[2].length : 0, flags, arguments[4].data,
                                arguments[4].data ? arguments[4].length : 0);
  }
  return ModuleUninstallRequest(code == KOVEX_REQ_MODULE_UNINSTALL, handle, text(0), flags, arguments[2].data,
                                arguments[2].data ? arguments[2].length : 0);
}

}  // namespace

// Some codes have texts with inserts, which exist only in this thread of the server. For those the
// finished text is made here and put into *result, and the code becomes ZAV_E_FROM_SERVER_NAMED so
// that the client shows that text. Codes outside the list are returned unchanged, with *result
// untouched.
uint32_t ServerErrorTextAttach(uint32_t code, int32_t* resultSize, uint8_t** result) {
  static const uint32_t kWithInserts[] = {
      ZAV_E_RESULT_BUFFER_SMALL,        ZAV_E_INTERNAL,                    ZAV_E_REGISTRY_KEY_MISSING,
      ZAV_E_NETBIOS_NAME_LONG,          ZAV_E_FUNCTION_MISSING,            ZAV_E_BOARD_NAMED_NOT_RESPONDING,
      ZAV_E_ZAVL_NOT_RESPONDING,        ZAV_E_TEXT,                        ZAV_E_MODULE_LOAD_DEPENDENCY,
      ZAV_E_MODULE_REGISTER_DEPENDENCY, ZAV_E_MODULE_UNLOAD_DEPENDENT,     ZAV_E_MODULE_DEREGISTER_DEPENDENT,
      ZAV_E_SERVER_CONTROL_FAILED,      ZAV_E_ZAVL_RELOAD,                 ZAV_E_ZAVL_RESET,
      ZAV_E_ZAVL_DOWNLOAD_TO,           ZAV_E_FROM_SOURCE,                 ZAV_E_DISK_IO_ABORTED,
      ZAV_E_DISK_IO_FILE,               ZAV_E_FROM_SERVER,                 ZAV_E_FROM_SERVER_NAMED};
  // Takes the module warnings as one range, so their codes have to stay consecutive between these
  // two.
  bool listed = code >= ZAV_W_MODULE_LOAD_FAILED && code <= ZAV_W_MODULE_UNINSTALL_INCOMPLETE;
  for (uint32_t c : kWithInserts) listed = listed || c == code;
  // With nowhere to put a text, the plain code is the best answer left.
  if (!listed || !resultSize || !result) return code;
  if (code >= ZAV_W_MODULE_LOAD_FAILED && code <= ZAV_W_MODULE_UNINSTALL_INCOMPLETE)
    return WarningInsertsAttach(code, resultSize, result);
  // A result that a handler has already stored is kept, and the code is then not replaced.
  // ZAV_E_FROM_SOURCE is the exception: its text takes the place of whatever is there.
  if (code != ZAV_E_FROM_SOURCE && *result) return code;
  auto* block = static_cast<char*>(MIDL_user_allocate(4096));
  if (!block) return code == ZAV_E_FROM_SOURCE ? code : ZAV_E_FROM_SERVER_NAMED;
  // LastErrorTextGet works from the thread's last error, so the code is put there first.
  // ZAV_E_FROM_SOURCE is rendered as ZAV_E_TEXT but still returned under its own code.
  SetLastError(code == ZAV_E_FROM_SOURCE ? ZAV_E_TEXT : code);
  LastErrorTextGet(block, 4096);
  // Of the codes that get this far, only ZAV_E_FROM_SOURCE can find an earlier result here.
  if (*result) MIDL_user_free(*result);
  *result = reinterpret_cast<uint8_t*>(block);
  *resultSize = static_cast<int32_t>(std::strlen(block) + 1);
  return code == ZAV_E_FROM_SOURCE ? code : ZAV_E_FROM_SERVER_NAMED;
}

extern "C" {

// Opens the server, a board or a pipe, depending on the name, and returns the context the client
// passes to later calls. The name is resolved first, then the flags are checked and normalised,
// then the target's state; a failure returns null with the reason in *status.
__attribute__((visibility("default"))) KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t binding, int32_t clientId,
                                                                             char* name, int32_t openFlags,
                                                                             int32_t* status) {
  // Lets every later path write *status without testing the pointer again.
  int32_t ignored;
  if (!status) status = &ignored;
  *status = 0;
  // Filled with zeros and given at most 255 characters, so the copy is terminated even when the
  // client's name is longer and gets cut.
  char text[256] = {};
  if (name) std::strncpy(text, name, 255);
  uint32_t flags = static_cast<uint32_t>(openFlags);
  // Starts as a pipe; the branches below change it when the name turns out to be the server's or a
  // board's alone.
  uint16_t kind = kKindPipe;
  TZavInfo* board = nullptr;
  uint32_t pipeIndex = 0, direction = 0;
  // Boards are removed under the client-id mutex: held from the look-up through
  // the open, it keeps the board found alive until its handle is listed.
  struct ClientIdMutexHold {
    HANDLE mutex = nullptr;
    // Releases the mutex on every return below. The mutex is still null when the server itself is
    // opened or when locking threw, so the unlock is also called with null.
    ~ClientIdMutexHold() { ClientIdMutexUnlock(mutex); }
  } hold;
  // An empty or missing name means the server itself, and so does "$Kovex32" in any case. No board
  // is looked up then and no mutex is taken.
  if (text[0] == 0 || strcasecmp(text, "$Kovex32") == 0) {
    kind = kKindServer;
  } else {
    // The name is "board" or "board\pipe".
    const char* separator = std::strpbrk(text, "\\/");
    // "Zav0\x" is split into the board "Zav0" and the pipe "x"; either slash will do.
    std::string boardName = separator ? std::string(text, static_cast<size_t>(separator - text)) : std::string(text);
    try {
      // The wait is limited here, whereas handing out client ids and the rundown wait without
      // limit. A wait that fails ends the open with the exception's code.
      hold.mutex = ClientIdMutexLock(20000);
    } catch (const TXBase& e) {
      *status = Status(e.Code());
      return nullptr;
    }
    board = ZavFindByName(boardName.c_str());
    if (!board) {
      *status = Status(ZAV_E_BOARD_UNDEFINED);
      return nullptr;
    }
    // A separator with nothing behind it is ignored, so "Zav0\" opens the board just as "Zav0"
    // does.
    if (separator && separator[1]) {
      uint8_t pipeDirection = 0;
      if (!SysPipeNameFind(separator + 1, &pipeIndex, &pipeDirection)) {
        *status = Status(ZAV_E_PIPE_UNDEFINED);
        return nullptr;
      }
      direction = pipeDirection;
    } else {
      kind = kKindBoard;
    }
  }
  // The open flags.
  if (!(flags & 0xF0000000u) || (flags & 0x30000) == 0x30000) {
    *status = Status(ZAV_E_OPEN_ATTRIBUTE_INVALID);
    return nullptr;
  }
  // 0x10000000 is accepted for pipes alone and not together with either of the two top bits.
  if ((flags & 0x10000000) && (kind != kKindPipe || (flags & 0xC0000000u))) {
    *status = Status(ZAV_E_OPEN_ATTRIBUTE_INVALID);
    return nullptr;
  }
  // 0x20000000 counts only when it stands alone among the top bits: 0xA0000000 becomes 0x80000000,
  // while 0x20010000 stays and loses 0x10000.
  if (flags & 0xD0000000u) flags &= ~0x20000000u;
  else if (flags & 0x20000000) flags &= ~0x10000u;
  // Has to follow the step above, which may have removed 0x20000000: 0xA0020000 has become
  // 0x80020000 and passes, whereas 0x20020000 is refused.
  if ((flags & 0x20000) && (flags & 0x30000000)) {
    *status = Status(ZAV_E_OPEN_ATTRIBUTE_INVALID);
    return nullptr;
  }
  // For a pipe this is the board for the moment; the pipe itself replaces it below once the access
  // bits have been checked.
  TKovexObject* target = kind == kKindServer ? static_cast<TKovexObject*>(&ServerObject()) : board;
  if (kind == kKindPipe) {
    if ((flags & 0xC0000000u) == 0xC0000000u || (flags & 0x10000)) {
      *status = Status(ZAV_E_OPEN_ATTRIBUTE_INVALID);
      return nullptr;
    }
    // PIPEDIR_IN and PIPEDIR_OUT are the opposite of the client's view, as the status names show:
    // a pipe marked PIPEDIR_IN is an output pipe to the client and can be written but not read.
    if ((flags & 0x80000000u) && direction == PIPEDIR_IN) {
      *status = Status(ZAV_E_READ_HANDLE_ON_OUTPUT_PIPE);
      return nullptr;
    }
    if ((flags & 0x40000000u) && direction == PIPEDIR_OUT) {
      *status = Status(ZAV_E_WRITE_HANDLE_ON_INPUT_PIPE);
      return nullptr;
    }
    // Pipes are looked up only on a ready board, so a board that is not ready is also answered
    // with an undefined pipe.
    target = board->StateGet() == kStateReady ? board->PipeGet(pipeIndex, direction) : nullptr;
    if (!target) {
      *status = Status(ZAV_E_PIPE_UNDEFINED);
      return nullptr;
    }
  }
  // Applies to all three kinds of target. Once the service is stopping, no new handle is given
  // out.
  if (target->StateGet() != kStateReady || ServiceStopFlag) {
    *status = Status(ZAV_E_TRY_LATER);
    return nullptr;
  }
  if (kind == kKindPipe && !(board->flags & 0x8000)) {  // ZAVL runs on the board
    *status = Status(ZAV_E_BOARD_NOT_RESPONDING);
    return nullptr;
  }
  TServerHandle* handle = target->Open(binding, static_cast<uint32_t>(clientId), flags);
  // A failed open without a last error is reported as ZAV_E_TRY_LATER, so that null never comes
  // back with a status of 0.
  if (!handle) {
    DWORD error = GetLastError();
    *status = Status(error ? error : ZAV_E_TRY_LATER);
    return nullptr;
  }
  // Read before the release below, while the use still keeps the handle from going away.
  KOVEX_CONTEXT_HANDLE opened = handle->Context();
  ServerHandles().Release(handle);  // the use HandleCreate held for us
  return opened;
}

// Closes the object behind the context. Setting *context to null tells the RPC runtime that the
// context is gone, so it will not call the rundown for it later. A context that is already null
// counts as closed and returns 0.
__attribute__((visibility("default"))) int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  if (!context || !*context) return 0;
  THandleUse use(*context);
  // The context no longer belongs to a listed handle; it is cleared all the same, so the client
  // does not keep it.
  if (!use) {
    *context = nullptr;
    return Status(ZAV_E_HANDLE_BAD);
  }
  // Whatever Close does to the thread's last error is undone; its outcome travels in the result
  // alone.
  DWORD saved = GetLastError();
  uint32_t result = use->Object()->Close(use.get());
  SetLastError(saved);
  *context = nullptr;
  return Status(result);
}

// Serves the request codes up to 15, which answer into a buffer the caller supplies. Simple ones
// are answered here and the pipe requests go to PipeMessage; a refusal made here sets *outputSize
// to 0, so that no stale output is reported.
__attribute__((visibility("default"))) int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code,
                                                                       int32_t inputSize, uint8_t* input,
                                                                       int32_t* outputSize, uint8_t* output) {
  THandleUse use(context);
  // A context that is not found gives a null handle, which RequestValidate turns into
  // ZAV_E_HANDLE_BAD, so the code below can use the handle without testing it.
  int32_t status = RequestValidate(use.get(), code);
  if (status) {
    if (outputSize) *outputSize = 0;
    return status;
  }
  // RequestValidate accepts codes up to 36; those above 15 are not served through this procedure.
  if (code < 0 || code > 15) {
    if (outputSize) *outputSize = 0;
    return Status(ZAV_E_NOT_SUPPORTED);
  }
  switch (code) {
    case 6:  // input pending: this server's mode word is never 1
      if (outputSize) *outputSize = 0;
      return Status(ZAV_E_DRIVER_ERROR);
    case 0:
    case 1:
      // status is 0 here and goes in by address, so what WordResultPut leaves in it becomes the
      // answer.
      WordResultPut(outputSize, output, 0, &status);
      return status;
    case 12:
      if (outputSize) *outputSize = 0;
      return 0;
    case 14:
      WordResultPut(outputSize, output, kServerVersion, &status);
      return status;
    case KOVEX_REQ_QUERY: {
      // Too few bytes and no input at all are told apart: the first is a buffer that is too small,
      // the second a null one.
      if (!input || inputSize < 4) {
        if (outputSize) *outputSize = 0;
        return Status(input && inputSize > 0 ? ZAV_E_INPUT_BUFFER_SMALL : ZAV_E_INPUT_BUFFER_NULL);
      }
      uint32_t kind;
      std::memcpy(&kind, input, 4);
      return Status(QueryRequest(use.get(), kind, output, outputSize, nullptr, nullptr));
    }
    case 13: {
      constexpr int32_t kRecord = 224;
      if (!outputSize) return Status(ZAV_E_SIZE_POINTER_NULL);
      // Asks for room for 64 boards and the closing record, 65 * 224 = 14560 bytes, however few
      // boards there are.
      if (*outputSize < 65 * kRecord) {
        *outputSize = 0;
        return Status(ZAV_E_RESULT_BUFFER_SMALL);
      }
      if (!output) {
        *outputSize = 0;
        return Status(ZAV_E_RESULT_BUFFER_NULL);
      }
      // The lock spans both the counting and the copying, so the list cannot grow between them and
      // overrun the output. The count starts with one record for the empty one at the end: three
      // listed boards need 4 * 224 = 896 bytes.
      ZavListAll().Lock();
      int32_t needed = kRecord;
      for (TZavInfo* board : ZavListAll().items)
        if (!(board->flags & 1)) needed += kRecord;
      if (needed > *outputSize) {
        // More boards than the caller has room for: nothing is written past it.
        ZavListAll().Unlock();
        *outputSize = needed;
        return Status(ZAV_E_RESULT_BUFFER_SMALL);
      }
      int32_t written = 0;
      for (TZavInfo* board : ZavListAll().items) {
        // Must skip the same boards as the count above, since the space was checked for those
        // only.
        if (board->flags & 1) continue;
        std::memcpy(output + written, board->info, kRecord);
        written += kRecord;
      }
      ZavListAll().Unlock();
      // A record of zeros marks the end of the list and is included in the size returned.
      std::memset(output + written, 0, kRecord);
      *outputSize = written + kRecord;
      return 0;
    }
  }
  if (code == 2 || code == 3 || code == 7 || code == 8 || code == 11)
    return PipeMessage(use.get(), code, inputSize, input, outputSize, output);
  if (outputSize) *outputSize = 0;
  return Status(ZAV_E_NOT_SUPPORTED);
}

// Procedures 3 and 4 take the record and the data buffer with their sizes
// from the caller; both are checked before anything reads them.
__attribute__((visibility("default"))) int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize,
                                                                 uint8_t* record, int32_t* count, uint8_t* data) {
  // Tested before *count is read or written.
  if (!data || !count) return Status(ZAV_E_RESULT_BUFFER_NULL);
  // On entry *count is the room in data. It is set to 0 right after being read, so each refusal
  // below reports no bytes.
  int32_t capacity = *count;
  *count = 0;
  THandleUse use(context);
  if (!use) return Status(ZAV_E_HANDLE_BAD);
  if (!use->CheckReady()) return Status(ZAV_E_TRY_LATER);
  // Twelve bytes are the three words read next; a shorter record would be read past its end.
  if (!record || recordSize < 12) return Status(ZAV_E_STRUCT_SIZE);
  int32_t declared, minimum, maximum;
  std::memcpy(&declared, record, 4);
  std::memcpy(&minimum, record + 4, 4);
  std::memcpy(&maximum, record + 8, 4);
  // The size the record states for itself must cover those words and must not exceed what was
  // really sent.
  if (declared < 12 || declared > recordSize) return Status(ZAV_E_STRUCT_SIZE);
  // Enforces 0 <= minimum <= maximum <= capacity, so that the read cannot be asked for more than
  // data holds. With room for 4096 bytes, 1024 and 4096 pass, but a maximum of 8192 is refused.
  if (maximum < 0 || minimum < 0 || minimum > maximum || maximum > capacity) return Status(ZAV_E_GETEX_MIN_MAX);
  // Reading takes an input pipe, direction 1, and a handle with control, the same rule that kRules
  // applies to the numbered requests.
  if (use->KindGet() != kKindPipe || use->Object()->Direction() != 1 || !use->CanControl())
    return Status(ZAV_E_HANDLE_WRONG_KIND);
  TPcComPipe* pipe = HandlePipe(use.get());
  // With no pipe behind the handle the call succeeds with 0 bytes.
  if (!pipe) return 0;
  uint32_t status = PipeReadRequest(pipe, record, recordSize, count, data, use->clientId);
  // Done after successful reads only; a failed one leaves the sharing as it was.
  if (status == 0) RingShareAfterRead(pipe, use->id);
  return Status(status);
}

// The writing counterpart of KOVEX_BufferGetEx: a record of at least 8 bytes, an output pipe, and
// *count holding the size of data on entry and the outcome on return.
__attribute__((visibility("default"))) int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize,
                                                                 uint8_t* record, int32_t* count, uint8_t* data,
                                                                 int32_t* spare) {
  if (!data) return Status(ZAV_E_INPUT_BUFFER_NULL);
  if (!spare || !count) return Status(ZAV_E_RESULT_BUFFER_NULL);
  int32_t capacity = *count;
  *count = 0;
  THandleUse use(context);
  if (!use) return Status(ZAV_E_HANDLE_BAD);
  if (!use->CheckReady()) return Status(ZAV_E_TRY_LATER);
  if (!record || recordSize < 8) return Status(ZAV_E_STRUCT_SIZE);
  int32_t declared, bytes;
  std::memcpy(&declared, record, 4);
  std::memcpy(&bytes, record + 4, 4);
  if (declared < 8 || declared > recordSize) return Status(ZAV_E_STRUCT_SIZE);
  // Keeps the write from reading past the data the client sent: with 512 bytes in data, a record
  // asking for 600 is refused.
  if (bytes < 0 || bytes > capacity) return Status(ZAV_E_STRUCT_SIZE);
  if (use->KindGet() != kKindPipe || use->Object()->Direction() != 2 || !use->CanControl())
    return Status(ZAV_E_HANDLE_WRONG_KIND);
  *spare = use->Object()->IsBinary() ? 0 : 1;
  // *spare has been set by now, so the client learns whether the pipe is binary (0) or not (1)
  // even when there is no pipe to write to.
  TPcComPipe* pipe = HandlePipe(use.get());
  if (!pipe) return 0;
  return Status(PipeWriteRequest(pipe, record, recordSize, count, data, use->clientId));
}

// Calls that need no open handle. There is no context to validate, so the one call that needs a
// caller's right takes it from the binding.
__attribute__((visibility("default"))) int32_t KOVEX_SysCalls(handle_t binding, int32_t code, int32_t argument1,
                                                              int32_t argument2, int32_t inputSize, uint8_t* input,
                                                              int32_t* result, int32_t* outputSize,
                                                              uint8_t* output) {
  switch (code) {
    case KOVEX_SYS_COM_PIPE: {
      // The specification is read as a C string, so its zero must lie within the bytes sent.
      if (!input || inputSize <= 0 || !std::memchr(input, 0, static_cast<size_t>(inputSize)))
        return Status(ZAV_E_INPUT_BUFFER_NULL);
      // argument 1: the client id; argument 2: 1 creates, 0 deletes. Deleting
      // or re-specifying a pipe changes the board for every client.
      const bool mayChange = CallerRightCheck(binding, TCallerRight::kServerControl) == 0;
      return Status(ComPipeSysCall(reinterpret_cast<const char*>(input), static_cast<uint32_t>(argument1),
                                   argument2 != 0, mayChange));
    }
    case KOVEX_SYS_CLIENT_ID: {
      int32_t ignored;
      if (!result) result = &ignored;
      // Refused before the mutex is taken, so no id is used up for such a client.
      if (argument2 >= KOVEX_CLIENT_ARGUMENT_REFUSED) {
        *result = 0;
        return Status(ZAV_E_VERSION_INCOMPATIBLE);
      }
      HANDLE mutex = nullptr;
      try {
        // Makes the increment below a single step between clients; if the wait fails, the client
        // gets id 0 and the exception's code.
        mutex = ClientIdMutexLock(INFINITE);
      } catch (const TXBase& e) {
        *result = 0;
        return Status(e.Code());
      }
      *result = ++g_nextClientId;
      ClientIdMutexUnlock(mutex);
      return 0;
    }
    case KOVEX_SYS_TRANSPORT:
      // Only the local transport is served, and it has no endpoint text to give.
      if (!outputSize || !output) return Status(ZAV_E_RESULT_BUFFER_NULL);
      *outputSize = 0;
      return Status(ZAV_E_TRANSPORT_INVALID);
    case KOVEX_SYS_RESOURCE:
      // The record has a fixed size of 264 bytes. A smaller buffer gets none of it, shown by a
      // size of 0, while the call still returns 0.
      if (outputSize && output && *outputSize >= 264) {
        std::memset(output, 0, 264);  // the whole record: nothing of the reply buffer leaks back
        *outputSize = 264;
      } else if (outputSize) {
        *outputSize = 0;
      }
      return 0;
    case KOVEX_SYS_WAKE_CLIENT:
      ClientPipesWake(static_cast<uint32_t>(argument1));
      return 0;
  }
  (void)argument1;
  return Status(ZAV_E_NOT_SUPPORTED);
}

// Of the codes that pass validation, 19 alone is carried out here. Both caller-supplied outputs go
// back empty; a text for a failure, including one from the validation, goes into the allocated
// output.
__attribute__((visibility("default"))) int32_t KOVEX_SendDriverMessageEx(
    KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize, uint8_t* input, int32_t* outputSize,
    uint8_t* output, int32_t* secondOutputSize, uint8_t* secondOutput, int32_t* allocatedSize,
    uint8_t** allocatedOutput) {
  (void)inputSize, (void)input, (void)output, (void)secondOutput;
  THandleUse use(context);
  int32_t status = RequestValidate(use.get(), code);
  if (status == 0) status = Status(code == 19 ? PipeEmptyRequest(use.get()) : ZAV_E_NOT_SUPPORTED);
  if (outputSize) *outputSize = 0;
  if (secondOutputSize) *secondOutputSize = 0;
  return Status(ServerErrorTextAttach(static_cast<uint32_t>(status), allocatedSize, allocatedOutput));
}

// Runs the requests from 15 on. After validation and the check of the caller's right, each case
// tests the shape of its arguments, calls a handler and sets the lengths. On return an argument's
// length is the number of bytes it carries back, which is why pure inputs are set to 0.
__attribute__((visibility("default"))) int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE context, int32_t code,
                                                                     int32_t argumentCount,
                                                                     TKovexRequestArg* arguments,
                                                                     int32_t* resultSize, uint8_t** result) {
  // Clears the lengths but leaves size alone, because size may carry the needed size back to the
  // client. The test on arguments covers a call with no argument array.
  auto clearSizes = [&] {
    for (int32_t i = 0; arguments && i < argumentCount; ++i) arguments[i].length = 0;
  };
  // Has to come before the first clearSizes, which trusts the count.
  if (argumentCount < 0 || (argumentCount > 0 && !arguments)) return Status(ZAV_E_DRIVER_ERROR);
  THandleUse use(context);
  int32_t status = RequestValidate(use.get(), code);
  if (status) {
    clearSizes();
    return status;
  }
  if (code < 15) return Status(ZAV_E_NOT_SUPPORTED);
  TCallerRight right = TCallerRight::kServerControl;
  // Asked after RequestValidate, so a request that does not suit the handle is answered as such
  // before rights are considered. Requests for which no right is needed skip the check.
  if (RequestRightNeeded(code, &right)) {
    if (uint32_t refused = CallerRightCheck(use.get(), right)) {
      clearSizes();
      return Status(refused);
    }
  }
  uint32_t answer;
  // Where a handler gave the size it needs, the client reports that size
  // itself; the code goes back as it is, with no text of the server's.
  bool neededSent = false;
  switch (code) {
    case KOVEX_REQ_QUERY: {
      // The third argument, a text, is optional, but when present it must be terminated, as it is
      // passed on as a C string.
      if (argumentCount < 2 || argumentCount > 3 || !arguments[0].data || arguments[0].length < 4 ||
          arguments[1].size < 0 || (argumentCount == 3 && !NullTerminated(arguments[2]))) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      uint32_t kind;
      std::memcpy(&kind, arguments[0].data, 4);
      // The kind has been copied out, so the length can go. The text in arguments[2] stays usable
      // below, since only its length is cleared.
      arguments[0].length = 0;
      if (argumentCount == 3) arguments[2].length = 0;
      // size goes in as the room available and comes back as the bytes written.
      int32_t size = arguments[1].size, needed = 0;
      answer = QueryRequest(use.get(), kind, arguments[1].data, &size, &needed,
                            argumentCount == 3 ? reinterpret_cast<const char*>(arguments[2].data) : nullptr);
      arguments[1].length = size;
      // The needed size goes back in the argument's size field, so that the client can repeat the
      // request with enough room.
      if (answer == ZAV_E_RESULT_BUFFER_SMALL && needed > 0) {
        arguments[1].size = needed;
        neededSent = true;
      }
      break;
    }
    case KOVEX_REQ_SERVER_CONTROL: {
      if (argumentCount < 1 || !NullTerminated(arguments[0])) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      const uint8_t* input = argumentCount > 1 ? arguments[1].data : nullptr;
      const int32_t inputSize = argumentCount > 1 && input ? arguments[1].length : 0;
      // The word goes to the handler as a copy of exactly 4 bytes. Six bytes of input pass on
      // their first four; fewer than four are passed as none.
      uint8_t word[4] = {};
      if (input && inputSize >= 4) std::memcpy(word, input, 4);
      for (int32_t i = 0; i < argumentCount; ++i) arguments[i].length = 0;
      answer = ServerControlRequest(use.get(), reinterpret_cast<const char*>(arguments[0].data),
                                    inputSize >= 4 ? word : nullptr, inputSize >= 4 ? 4 : 0);
      break;
    }
    case KOVEX_REQ_VALIDATE: {
      if (argumentCount != 1 || !arguments[0].data || arguments[0].length < 4) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      int32_t tested;
      std::memcpy(&tested, arguments[0].data, 4);
      arguments[0].length = 0;
      // Lets a client ask whether another request would be accepted on this handle without running
      // it. The tested code may be any number, as RequestValidate checks its range itself.
      answer = static_cast<uint32_t>(RequestValidate(use.get(), tested));
      break;
    }
    case KOVEX_REQ_MODULE_LOAD:
    case KOVEX_REQ_MODULE_INSTALL:
    case KOVEX_REQ_MODULE_UNLOAD:
    case KOVEX_REQ_MODULE_UNINSTALL:
      // The handler still needs the incoming lengths, so they are cleared after the call and not
      // before.
      answer = ModuleRequestDispatch(use.get(), code, argumentCount, arguments);
      clearSizes();
      break;
    case 30:
      for (int32_t i = 0; i < argumentCount; ++i) arguments[i].length = 0;
      answer = ZavlReloadRequest(use.get());
      break;
    case KOVEX_REQ_ZAV_RESET:
      clearSizes();
      answer = ZavResetRequest(use.get());
      break;
    case KOVEX_REQ_PENDING_RESULT: {
      // The third argument is optional; when it is there it must have room for the 4-byte type,
      // which is read before the request and written back after it.
      if (argumentCount != 3 || !NullTerminated(arguments[0]) || arguments[1].size < 0 ||
          (arguments[2].data && arguments[2].size < 4)) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      uint32_t size = static_cast<uint32_t>(arguments[1].size), type = 0, typeSize = 0;
      if (arguments[2].data) std::memcpy(&type, arguments[2].data, 4);
      answer = BoardQueryRequest(use.get(), reinterpret_cast<const char*>(arguments[0].data), &size,
                                 arguments[1].size ? arguments[1].data : nullptr, &typeSize, &type);
      arguments[0].length = 0;
      arguments[1].length = static_cast<int32_t>(size);
      if (arguments[2].data) std::memcpy(arguments[2].data, &type, 4);
      arguments[2].length = arguments[2].data ? static_cast<int32_t>(typeSize) : 0;
      // When the buffer was too small, size holds no count of bytes delivered, so nothing is sent
      // back.
      if (answer == ZAV_E_RESULT_BUFFER_SMALL) arguments[1].length = 0;
      break;
    }
    case KOVEX_REQ_SYS_COMMAND: {
      // The third argument is both input and output: length bytes come in and up to size may go
      // out, so length must lie within size.
      if (argumentCount != 3 || !NullTerminated(arguments[0]) || arguments[2].size < 0 || arguments[2].length < 0 ||
          arguments[2].length > arguments[2].size) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      // Enters as the number of input bytes and leaves as the number of reply bytes. With 40 bytes
      // sent in a buffer of 256, it goes in as 40 beside a limit of 256.
      uint32_t size = static_cast<uint32_t>(arguments[2].length);
      answer = SysCommandRequest(use.get(), reinterpret_cast<const char*>(arguments[0].data), arguments[1].data,
                                 &size, static_cast<uint32_t>(arguments[2].size),
                                 arguments[2].size ? arguments[2].data : nullptr);
      arguments[0].length = arguments[1].length = 0;
      arguments[2].length = static_cast<int32_t>(size);
      break;
    }
    case KOVEX_REQ_MEMORY_READ: {
      // A size of 0 may come without a buffer; any other size needs one.
      if (argumentCount != 3 || !arguments[0].data || arguments[0].length < 4 || !arguments[1].data ||
          arguments[1].length < 4 || arguments[2].size < 0 || (arguments[2].size > 0 && !arguments[2].data)) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      uint32_t address;
      int32_t count, size = arguments[2].size, needed = 0;
      std::memcpy(&address, arguments[0].data, 4);
      std::memcpy(&count, arguments[1].data, 4);
      arguments[0].length = arguments[1].length = 0;
      answer = MemoryReadRequest(use.get(), address, count, arguments[2].data, &size, &needed);
      arguments[2].length = size;
      if (answer == ZAV_E_RESULT_BUFFER_SMALL && needed > 0) {
        arguments[2].size = needed;
        neededSent = true;
      }
      break;
    }
    case KOVEX_REQ_HARDWARE_READ:
    case KOVEX_REQ_HARDWARE_WRITE: {
      if (argumentCount != 2 || !NullTerminated(arguments[0]) || arguments[1].size < 0 || arguments[1].length < 0 ||
          arguments[1].length > arguments[1].size || (arguments[1].size > 0 && !arguments[1].data)) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      // A read may fill the whole buffer, so it starts from size; a write sends only the bytes the
      // client supplied, so it starts from length.
      DWORD size = static_cast<DWORD>(code == KOVEX_REQ_HARDWARE_READ ? arguments[1].size : arguments[1].length);
      DWORD needed = 0;
      answer = UsbHardwareRequest(use.get(), code == KOVEX_REQ_HARDWARE_READ,
                                  reinterpret_cast<const char*>(arguments[0].data), arguments[1].data, &size, &needed);
      arguments[0].length = 0;
      // After a write no data goes back, although the same argument carried it in.
      arguments[1].length = code == KOVEX_REQ_HARDWARE_READ ? static_cast<int32_t>(size) : 0;
      if (answer == ZAV_E_RESULT_BUFFER_SMALL && needed > 0) {
        arguments[1].size = static_cast<int32_t>(needed);
        neededSent = true;
      }
      break;
    }
    case 19:
      clearSizes();
      answer = PipeEmptyRequest(use.get());
      break;
    case KOVEX_REQ_BUFFER_PEEK: {
      if (argumentCount != 2 || !arguments[0].data || arguments[0].size < kPeekWireSize) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      TPcComPipe* pipe = HandlePipe(use.get());
      if (pipe && (use->openFlags & 0x10000000)) {
        // A disk I/O session's peek reads what it logged.
        int32_t copied = 0;
        answer = DiskIoPeekRequest(use.get(), arguments[0].data, arguments[1].data, arguments[1].size, &copied);
        // The lengths are cleared first and set again on success alone, so a failed peek sends
        // back neither the record nor data.
        clearSizes();
        if (answer == 0) {
          arguments[0].length = kPeekWireSize;
          arguments[1].length = copied;
        }
        break;
      }
      if (!pipe) {
        clearSizes();
        answer = ZAV_E_NOT_SUPPORTED;
        break;
      }
      // The record starts as zeros and takes the client's bytes up to the wire size, so a field
      // behind that part would be zero and not left over from the stack.
      TPeekRecord record{};
      std::memcpy(&record, arguments[0].data, kPeekWireSize);
      int32_t copied = 0;
      answer = BufferPeekRequest(pipe, record, arguments[1].data, arguments[1].size, &copied);
      clearSizes();
      if (answer == 0) {
        // Only the two results are put back into the client's record, the offset at byte 40 and
        // the count at byte 48; its other fields stay as sent.
        std::memcpy(arguments[0].data + 40, &record.offsetResult, 8);
        std::memcpy(arguments[0].data + 48, &record.bytesGot, 4);
        arguments[0].length = kPeekWireSize;
        arguments[1].length = copied;
      }
      break;
    }
    case KOVEX_REQ_DISK_LOG:
    case KOVEX_REQ_DISK_FEED:
      answer = DiskIoStartRequest(use.get(), code, argumentCount, arguments);
      clearSizes();
      break;
    case KOVEX_REQ_DISK_IO_STATUS: {
      if (argumentCount != 3 || !arguments[0].data || arguments[0].length < 4 || !arguments[1].data ||
          arguments[1].length < 4 || arguments[2].size < 0) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      const int32_t key = Word(arguments[0]), file = Word(arguments[1]);
      answer = DiskIoStatusRequest(use.get(), key, file, arguments[2].data, arguments[2].size);
      clearSizes();
      // The reply is at most 8 bytes and is sent whatever the answer was: a buffer of 100 sends 8
      // bytes, one of 4 sends 4.
      if (arguments[2].data) arguments[2].length = std::min(arguments[2].size, 8);
      break;
    }
    case KOVEX_REQ_DISK_IO_PATH: {
      // Each of the three words is checked for presence and length, because Word does not check
      // them itself.
      if (argumentCount != 4 || !arguments[0].data || arguments[0].length < 4 || !arguments[1].data ||
          arguments[1].length < 4 || !arguments[2].data || arguments[2].length < 4 || arguments[3].size < 0) {
        clearSizes();
        return Status(ZAV_E_DRIVER_ERROR);
      }
      uint32_t needed = 0;
      answer = DiskIoPathRequest(use.get(), Word(arguments[0]), Word(arguments[1]) != 0, Word(arguments[2]),
                                 reinterpret_cast<char*>(arguments[3].data),
                                 static_cast<uint32_t>(arguments[3].size), &needed);
      clearSizes();
      // On success needed is the length of the path written; on a short buffer it is the room
      // required.
      if (answer == 0) arguments[3].length = static_cast<int32_t>(needed);
      if (answer == ZAV_E_RESULT_BUFFER_SMALL && needed > 0) {
        arguments[3].size = static_cast<int32_t>(needed);
        neededSent = true;
      }
      break;
    }
    default:
      // Board, module and disk I/O requests come with the boards and the disk engine.
      clearSizes();
      answer = ZAV_E_NOT_SUPPORTED;
  }
  // ZAV_E_RESULT_BUFFER_SMALL is one of the codes ServerErrorTextAttach would replace, and the
  // client would then miss that it should retry with the size given.
  if (neededSent) return Status(answer);
  return Status(ServerErrorTextAttach(answer, resultSize, result));
}

// Called by the RPC runtime when a client goes away with the context still open. Nobody is left to
// receive a result, so failures are swallowed; an exception must not get out into the runtime.
__attribute__((visibility("default"))) void KOVEX_CONTEXT_HANDLE_rundown(KOVEX_CONTEXT_HANDLE context) {
  HANDLE mutex = nullptr;
  try {
    // Taken before the handle is looked up, the order the open uses as well. If the wait fails,
    // the close goes ahead without the mutex, as the handle would otherwise stay open.
    mutex = ClientIdMutexLock(INFINITE);
  } catch (...) {
    mutex = nullptr;
  }
  try {
    // The use ends with this block, so the handle is let go before the mutex is released. A handle
    // already closed gives an empty use and nothing is done.
    THandleUse use(context);
    if (use) {
      // The close takes the client-id mutex again; this thread owns it already.
      use->Object()->Close(use.get());
    }
  } catch (...) {
  }
  ClientIdMutexUnlock(mutex);
}

}  // extern "C"
