// Handle information queries: which kinds each handle kind admits, and where
// every answer comes from.
#include "handle_query.h"

#include "board_pci.h"
#include "com_pipe.h"
#include "identification.h"
#include "modules.h"
#include "sys_channel.h"

#include <ZavDriverProtocol.h>
#include <classlib/lists.h>
#include <platform/registry.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Answers one information request about the object behind a client handle, writing the result into
// the caller's buffer. QueryRequest checks the arguments, matches the request kind against the
// handle kind through one-bit masks, then passes it to the module code, to the reports that ignore
// the object, or to the pipe, server or board branch. The answer writers share one rule: an answer
// either fits and sets *size to its length, or is refused with *size zero and the room it wants in
// *needed. Interrupt statistics also keep a snapshot on the handle, guarded by one mutex.
enum : uint8_t { B = 1, P = 2, S = 4, ANY = B | P | S, BS = B | S };

// Returns a mask of the handle kinds that may ask for this query kind. QueryRequest ANDs it with
// HandleKindBit: kind 25 gives BS = 5, a pipe's bit is 2, 5 & 2 is 0 and the query is refused. An
// unlisted kind gives 0, which no handle matches, so a new query must be entered here before any
// branch can see it.
uint8_t KindsAdmitting(uint32_t kind) {
  switch (kind) {
    case 0: case 1: case 2: case 12:
      return P;
    case 3: case 4: case 7: case 14: case 15: case 24: case 34: case 35: case 36: case 48: case 49:
      return ANY;
    case 8:
      return S;
    case 9: case 10: case 11: case 17: case 18: case 19: case 22: case 23: case 37: case 38: case 39: case 40:
    case 41:
      return B;
    case 25: case 26: case 42: case 32: case 33: case 43: case 44: case 45:
      return BS;
  }
  return 0;
}

// An unlisted handle kind yields 0 and fails every admission test. That is what lets QueryRequest
// treat the default branch of its switch as a board.
uint8_t HandleKindBit(const TServerHandle* handle) {
  switch (handle->KindGet()) {
    case kKindBoard:
      return B;
    case kKindPipe:
      return P;
    case kKindServer:
      return S;
  }
  return 0;
}


// A model name made by one of the identification producers. The name is made
// whole first, so that the answer does not depend on the caller's buffer: a
// name that does not fit is refused with the room it needs, never answered as
// an empty text nor swapped for the composed name when a forced one is longer.
uint32_t ProducedText(int (*producer)(TZavInfo&, char*, DWORD, DWORD*), TZavInfo& board, uint8_t* buffer,
                      int32_t* size, int32_t* needed) {
  char text[256] = {};
  DWORD wanted = 0;
  if (!producer(board, text, sizeof text, &wanted)) {
    *size = 0;
    // wanted already counts the text's own NUL: a 300-character name gives 301 and the caller is
    // told 302, the same total StringAnswerCopy would ask for.
    if (needed) *needed = static_cast<int32_t>(wanted) + 1;  // and the list's second NUL
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  return StringAnswerCopy(text, buffer, size, needed);
}

// The handle's statistics snapshot lives in its list of named objects.
class TKnlStatObject : public TObjBase {
 public:
  // Starts as zeros, so the first relative query on a handle subtracts nothing and reports the
  // counters in full.
  ZAV_INTERRUPT_STATISTICS record{};
};
constexpr const char* kSnapshotName = "KnlStatisticsObject";
// Two queries on one handle must not free the snapshot the other reads.
std::mutex g_statisticsLock;

// Creates the snapshot on first use, so callers need no null check. Call it with g_statisticsLock
// held: lookup and insertion are separate steps, and two threads could otherwise both add an
// object under the same name.
TKnlStatObject* KnlStatObjectGet(TServerHandle* handle) {
  int32_t index = handle->namedObjects.IndexOf(kSnapshotName);
  if (index >= 0) return static_cast<TKnlStatObject*>(handle->namedObjects.Object(index));
  auto* object = new TKnlStatObject;
  handle->namedObjects.AddObject(kSnapshotName, object);
  return object;
}

// The list holds the object from here on, so the caller must not delete it afterwards.
void KnlStatObjectSet(TServerHandle* handle, TKnlStatObject* object) {
  int32_t index = handle->namedObjects.IndexOf(kSnapshotName);
  if (index >= 0) handle->namedObjects.SetObject(index, object);
  else handle->namedObjects.AddObject(kSnapshotName, object);
}

// Reads the present counters into a new object and reports them either as they stand (absolute) or
// as the difference from the handle's snapshot. Only a reset replaces the snapshot; without one,
// repeated relative queries keep measuring from the same starting point.
uint32_t KnlStatisticsQuery(TServerHandle* handle, TZavInfo* board, uint8_t* buffer, int32_t* size, int32_t* needed,
                            bool reset, bool absolute) {
  std::lock_guard<std::mutex> lock(g_statisticsLock);
  auto* current = new TKnlStatObject;
  if (!InterruptStatisticsRead(board, &current->record, sizeof current->record)) {
    delete current;
    DWORD error = GetLastError();
    return error ? error : ZAV_E_DRIVER_ERROR;
  }
  // Fetched only after the read has succeeded, so a failed read leaves the handle's list as it
  // was.
  TKnlStatObject* snapshot = KnlStatObjectGet(handle);
  const ZAV_INTERRUPT_STATISTICS& now = current->record;
  // The reported count is capped at the capacity of the record, since it bounds the indexing of
  // both Entries arrays below.
  const uint32_t entries = std::min<uint32_t>(now.EntryCount, ZAV_STATISTICS_ENTRIES);
  uint32_t result = 0;
  if (buffer) {
    // The answer is an 8-byte head holding the count, then 56 bytes for each entry: two entries
    // take 8 + 112 = 120 bytes.
    int32_t wanted = static_cast<int32_t>(8 + 56 * entries);
    if (*size < wanted) {
      *size = 0;
      if (needed) *needed = wanted;
      result = ZAV_E_RESULT_BUFFER_SMALL;
    } else {
      // Clears the caller's whole capacity, because bytes 4 to 7 of the head and the last 8 bytes
      // of each entry are not written below and must not carry old buffer contents.
      std::memset(buffer, 0, static_cast<size_t>(*size));
      std::memcpy(buffer, &entries, 4);
      for (uint32_t i = 0; i < entries; ++i) {
        const auto& e = now.Entries[i];
        const auto& was = snapshot->record.Entries[i];
        // Entry i is compared with entry i of the snapshot. The absolute form takes Created off
        // Taken, while the other counters are given as read; the fifth value is a constant 0.
        uint64_t values[5] = {absolute ? e.Taken - e.Created : e.Taken - was.Taken,
                              absolute ? e.Claimed : e.Claimed - was.Claimed,
                              absolute ? e.ServiceCalls : e.ServiceCalls - was.ServiceCalls,
                              absolute ? e.WaitsCompleted : e.WaitsCompleted - was.WaitsCompleted, 0};
        // Multiplying before dividing keeps small values: 5000 with a frequency of 3 gives 15000 /
        // 10000 = 1, where dividing first would give 0.
        values[0] = values[0] * now.FrequencyLow / 10000;
        uint8_t* entry = buffer + 8 + 56 * i;
        std::memcpy(entry, &e.RawLevel, 4);
        std::memcpy(entry + 4, &e.BoardCount, 4);
        std::memcpy(entry + 8, values, sizeof values);
      }
      *size = wanted;
    }
  } else {
    *size = 0;
  }
  // A reset also works without a buffer and then merely moves the starting point. `now` refers
  // into `current`, so this hand-over or delete has to stay after the copying.
  if (reset) KnlStatObjectSet(handle, current);
  else delete current;
  return result;
}

uint32_t ZavEnumerateQuery(uint8_t* buffer, int32_t* size, int32_t* needed) {
  TListString names(TListString::kSorted | TListString::kCopiesStrings, TListString::TextCompare);
  // The names are gathered into a list of their own under the board list's lock, and the text is
  // built after the lock is released.
  ZavListAll().Lock();
  for (TZavInfo* board : ZavListAll().items) names.Add(board->Name());
  ZavListAll().Unlock();
  std::string list;
  for (int32_t i = 0; i < names.Count(); ++i) list.append(names.String(i)).push_back(0);
  // With no boards the list still holds one empty string, so the answer is two NULs and not a lone
  // one.
  if (list.empty()) list.push_back(0);
  const int32_t length = static_cast<int32_t>(list.size());
  // Equality is refused too, because one more NUL follows the names: boards \"A\" and \"B\" make 4
  // bytes and need a buffer of 5.
  if (*size <= length) {
    *size = 0;
    if (needed) *needed = length + 1;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  std::memcpy(buffer, list.data(), list.size());
  return ResultStringTerminate(buffer, length, size, needed);
}

// The cast relies on QueryRequest having taken the pipe branch from the handle's kind; nothing
// here checks the object again.
uint32_t PipeInfoQuery(TKovexObject& object, uint32_t kind, uint8_t* buffer, int32_t* size, int32_t* needed) {
  auto& pipe = static_cast<TPcComPipe&>(object);
  // A width of 0 counts as 1, which keeps the divisions below defined. Capacity is reported in
  // items: 1024 with width 4 gives 256.
  const uint32_t width = pipe.width ? pipe.width : 1;
  switch (kind) {
    case 0:
      return NumberAnswer(pipe.capacity / width, buffer, size, needed);
    case 1:
      return NumberAnswer(pipe.direction == PIPEDIR_OUT ? 0 : 1, buffer, size, needed);
    case 2:
      return NumberAnswer(width, buffer, size, needed);
    case kQueryHandleName: {
      // Gives \board\pipe; a pipe with no board keeps the empty middle part, so its name starts
      // with two backslashes.
      std::string name = std::string("\\") + (pipe.board ? pipe.board->Name() : "") + "\\" + pipe.Name();
      return StringAnswerCopy(name.c_str(), buffer, size, needed);
    }
    case 12: {
      TComPipeDef definition;
      definition.width = static_cast<uint8_t>(width);
      definition.flags = pipe.pipeFlags;
      // PipeTypeName is asked only for widths 1, 4 and 8, and other widths are called \"word\". A
      // capacity of 1024 at width 2 gives [maxsize=512 type=word].
      std::string text = "[maxsize=" + std::to_string(pipe.capacity / width) + " type=" +
                         (width == 1 || width == 4 || width == 8 ? PipeTypeName(definition) : "word") + "]";
      return StringAnswerCopy(text.c_str(), buffer, size, needed);
    }
  }
  // QueryRequest's earlier steps leave only kinds 0, 1, 2, 3 and 12 for a pipe, so this is reached
  // only if a kind is admitted without a case here.
  return ZAV_E_HANDLE_WRONG_KIND;
}

// The board's visible pipes as a text list; the names that fit are written.
uint32_t PipeEnumerateQuery(TZavInfo& board, uint8_t* buffer, int32_t* size, int32_t* needed) {
  int32_t total = 0;
  bool full = false;
  // Held across the whole walk, since both the list and the name pointers are used directly.
  ServerLockEnter();
  for (int32_t i = 0; board.pipeList && i < board.pipeList->Count(); ++i) {
    TPcComPipe* pipe = board.pipeList->Get(i);
    if (pipe->pipeFlags & PIPEDEF_HIDDEN) continue;
    const int32_t length = static_cast<int32_t>(std::strlen(pipe->Name())) + 1;
    total += length;
    // The name is counted before the test, and equality is refused to keep a byte for the closing
    // NUL. With \"A\" and \"BC\" the total is 5, so a buffer of 5 is too small and 6 fits.
    if (total >= *size) {
      full = true;
      break;
    }
    std::memcpy(buffer + total - length, pipe->Name(), static_cast<size_t>(length));
  }
  ServerLockLeave();
  if (full) {
    *size = 0;
    if (needed) *needed = total + 1;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  // A board with no visible pipes answers with a single NUL, size 1, unlike the board list, which
  // gives two.
  return ResultStringTerminate(buffer, total, size, needed);
}

// Numbers are copied out of the information record with memcpy, because the record is a plain byte
// array and its fields are reached by offset.
uint32_t BoardInfoQuery(TZavInfo& board, uint32_t kind, uint8_t* buffer, int32_t* size, int32_t* needed) {
  char text[64];
  switch (kind) {
    case 3:
      return StringAnswerCopy((std::string("\\") + board.Name()).c_str(), buffer, size, needed);
    case 9:
      return ProducedText(ZavModelText, board, buffer, size, needed);
    case 10:
      return StringAnswerCopy(reinterpret_cast<const char*>(board.info + zavinfo::kSerialText), buffer, size, needed);
    case 17: {
      uint16_t level;
      std::memcpy(&level, board.info + 40, 2);
      std::snprintf(text, sizeof text, "%u", level);
      return StringAnswerCopy(text, buffer, size, needed);
    }
    case 18: {
      uint64_t address;
      std::memcpy(&address, board.info + 24, 8);
      // Lower-case hexadecimal without prefix or padding: 0xFE000000 becomes \"fe000000\".
      std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(address));
      return StringAnswerCopy(text, buffer, size, needed);
    }
    case 19:
      return StringAnswerCopy(reinterpret_cast<const char*>(board.info + zavinfo::kSeries), buffer, size, needed);
    case 22:
      return StringAnswerCopy(board.osFamily, buffer, size, needed);
    case 23: {
      uint16_t location;
      std::memcpy(&location, board.info + 42, 2);
      // The location's high byte stays at bits 8 to 15, and bits 3 to 7 move up to 19 to 23; the
      // lowest three bits are dropped. A location of 0x0218 gives 0x180200, with the bus kind ORed
      // in.
      uint32_t value = board.BusKind() | (location & 0xFF00u) | (uint32_t{location} & 0xF8u) << 16;
      return NumberAnswer(value, buffer, size, needed);
    }
    case 37:
      return ProducedText(ZavModelOptionText, board, buffer, size, needed);
    case 38:
      return ProducedText(ZavModelFullText, board, buffer, size, needed);
    case 39:
      return NumberAnswer(!QueryChannelReady(board) ? 0 : (board.flags & 0x0002) ? 200 : 100, buffer, size, needed);
    case 40:
    case 41:
      return NumberAnswer(ConfigChannelReady(board) ? 100 : 0, buffer, size, needed);
    case kQueryPipeEnumerate:
      return PipeEnumerateQuery(board, buffer, size, needed);
  }
  return ZAV_E_HANDLE_WRONG_KIND;
}

// The kinds whose answer does not depend on the handle's object; false when the kind is not one of them.
bool ServerReport(uint32_t kind, uint8_t* buffer, int32_t* size, int32_t* needed, uint32_t* result) {
  // *result is set only when the function returns true; on false the caller must fill it through
  // another branch.
  switch (kind) {
    case 4:
      *result = NumberAnswer(kServerVersion, buffer, size, needed);
      return true;
    case 7:
      // Only the local transport is served.
      *result = NumberAnswer(1u << ProtseqIndex("ncalrpc"), buffer, size, needed);
      return true;
    case 14:
      *result = StringAnswerCopy("Trovix Basic", buffer, size, needed);
      return true;
    case 15:
      *result = StringAnswerCopy(OsNameText(), buffer, size, needed);
      return true;
    case 24:
      *result = NumberAnswer(ServerObject().problemWord, buffer, size, needed);
      return true;
    case 35:
      *result = NumberAnswer(PermissionsGet("DiskLog", 0), buffer, size, needed);
      return true;
    case 36:
      *result = NumberAnswer(PermissionsGet("DiskFeed", 0), buffer, size, needed);
      return true;
    case 48:
      // A 64-bit server never runs under the 32-bit layer.
      *result = StringAnswerCopy("", buffer, size, needed);
      return true;
    case 49:
      *result = StringAnswerCopy(PlatformText(), buffer, size, needed);
      return true;
  }
  return false;
}

}  // namespace

uint32_t NumberAnswer(uint32_t value, uint8_t* buffer, int32_t* size, int32_t* needed) {
  if (*size < 4) {
    *size = 0;
    if (needed) *needed = 4;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  // Copied bytewise, so the caller's buffer needs no particular alignment.
  std::memcpy(buffer, &value, 4);
  *size = 4;
  return 0;
}

uint32_t StringAnswerCopy(const char* text, uint8_t* buffer, int32_t* size, int32_t* needed) {
  int32_t length = static_cast<int32_t>(std::strlen(text));
  // Two NULs must fit after the text: \"ab\" takes 4 bytes, so a size of 3 is refused with 4 in
  // *needed, and an empty text takes 2.
  if (*size <= length + 1) {
    *size = 0;
    if (needed) *needed = length + 2;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length) + 1);
  buffer[length + 1] = 0;
  *size = length + 2;
  return 0;
}

// The caller must have written the first length bytes within the buffer already. With length 5 a
// buffer of 6 succeeds and one of 5 fails, asking for 6.
uint32_t ResultStringTerminate(uint8_t* buffer, int32_t length, int32_t* size, int32_t* needed) {
  if (*size > length) {
    buffer[length] = 0;
    *size = length + 1;
    return 0;
  }
  *size = 0;
  if (needed) *needed = length + 1;
  return ZAV_E_RESULT_BUFFER_SMALL;
}

bool IsServerProduct() {
  OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.wProductType = VER_NT_SERVER;
  // Only the product type is named in the mask, so the zeroed version numbers take no part in the
  // comparison.
  return VerifyVersionInfoA(&version, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) != FALSE;
}

// Both build variants only fill major, minor and build; the table below is shared. The results are
// string literals, so callers neither free nor copy them.
const char* OsNameText() {
#ifdef TROVIX_PREVIOUS_GENERATION
  // This generation keeps no version record of Kernel32.
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return "Unknown Windows";
  const DWORD major = version.dwMajorVersion, minor = version.dwMinorVersion, build = version.dwBuildNumber;
#else
  // Kernel32's version record, read when the library was loaded.
  const DWORD major = g_kernelVersion.ms >> 16, minor = g_kernelVersion.ms & 0xFFFF, build = g_kernelVersion.ls >> 16;
#endif
  if (major == 5) {
    static const char* const names[] = {"Windows 2000", "Windows XP", "Windows Server 2003"};
    // The bound matches the table's three names and must change with it: 5.1 gives \"Windows XP\",
    // 5.3 is unknown.
    return minor < 3 ? names[minor] : "Unknown Windows";
  }
  if (major == 6) {
    static const char* const desktop[] = {"Windows Vista", "Windows 7", "Windows 8", "Windows 8.1"};
    static const char* const servers[] = {"Windows Server 2008", "Windows Server 2008 R2", "Windows Server 2012",
                                          "Windows Server 2012 R2"};
    return minor < 4 ? (IsServerProduct() ? servers[minor] : desktop[minor]) : "Unknown Windows";
  }
  if (major == 10 && minor == 0) {
    // Desktop systems leave before the build is looked at, so each 10.0 desktop build gets the
    // same name.
    if (!IsServerProduct()) return "Windows 10";
    // The build tests run upwards and the first match returns: 14393 is named exactly, 14394 to
    // 17762 are \"2016 or newer\", 17763 is exact again.
    if (build < 14393) return "Unknown Windows Server version";
    if (build == 14393) return "Windows Server 2016";
    if (build < 17763) return "Windows Server 2016 or newer";
    if (build == 17763) return "Windows Server 2019";
    return "Windows Server 2019 or newer";
  }
  // Major 10 with a minor other than 0 ends here as well.
  if (major >= 10) return "Windows Version newer than 10.0";
  return "Windows Version older that Windows 2000";
}

const char* PlatformText() {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 6;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  // Version 6.0 without service pack is the lowest accepted: the fields left at zero serve as the
  // minor and service pack minimums. Older systems leave before the processor is asked for.
  if (!VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask)) return "";
  return NativeIsX64() ? "x64" : "x86";
}

bool NativeIsX64() {
  // Looked up at run time: systems without it have no x64 processor to report.
  using NativeSystemInfoGet = void (*)(LPSYSTEM_INFO);
  // GetModuleHandleA takes no reference on the module, so there is nothing to release.
  HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
  auto get = kernel ? reinterpret_cast<NativeSystemInfoGet>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo"))) : nullptr;
  if (!get) return false;
  SYSTEM_INFO info{};
  get(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// Arguments are checked in a fixed order (handle, buffer, size pointer, size value), which decides
// the error a caller sees when several are wrong. Past these checks size is non-null, and the
// helpers rely on that.
uint32_t QueryRequest(TServerHandle* handle, uint32_t kind, uint8_t* buffer, int32_t* size, int32_t* needed,
                      const char* option) {
  if (!handle || !handle->Object()) {
    if (size) *size = 0;
    return ZAV_E_HANDLE_BAD;
  }
  // Gives the helpers and the final failure step somewhere to write when a reset comes without a
  // size pointer.
  int32_t noSize = 0;
  if (kind != kQueryKnlStatisticsReset) {
    if (!buffer) {
      if (size) *size = 0;
      return ZAV_E_RESULT_BUFFER_NULL;
    }
    if (!size) return ZAV_E_SIZE_POINTER_NULL;
    // The size is signed, so negative values are turned away here before a helper could cast one
    // to size_t.
    if (*size <= 0) {
      *size = 0;
      return ZAV_E_RESULT_BUFFER_NULL;
    }
  } else if (!size) {
    // A reset with a buffer must say how large it is.
    if (buffer) return ZAV_E_SIZE_POINTER_NULL;
    size = &noSize;
  }
  uint32_t result;
  try {
    // Admission comes before any use of the object, because the branches below cast it by handle
    // kind alone.
    if (!(KindsAdmitting(kind) & HandleKindBit(handle))) {
      result = ZAV_E_HANDLE_WRONG_KIND;
    } else if (kind == 32 || kind == 33 || kind == 34 || kind == 43 || kind == 44 || kind == 45) {
      result = ModuleQuery(handle, kind, option, buffer, size, needed);
    } else if (!ServerReport(kind, buffer, size, needed, &result)) {
      // Reached only when ServerReport declined the kind; otherwise it has already set result.
      TKovexObject* object = handle->Object();
      bool statistics =
          kind == kQueryKnlStatistics || kind == kQueryKnlStatisticsReset || kind == kQueryKnlStatisticsAbsolute;
      switch (handle->KindGet()) {
        case kKindPipe:
          result = PipeInfoQuery(*object, kind, buffer, size, needed);
          break;
        case kKindServer:
          // The server admits kinds 3, 8 and the three statistics kinds at this point, so the last
          // else can only be a statistics query.
          if (kind == kQueryHandleName) result = StringAnswerCopy("", buffer, size, needed);
          else if (kind == kQueryZavEnumerate) result = ZavEnumerateQuery(buffer, size, needed);
          else result = KnlStatisticsQuery(handle, nullptr, buffer, size, needed, kind == kQueryKnlStatisticsReset,
                                           kind == kQueryKnlStatisticsAbsolute);
          break;
        default:
          if (statistics)
            result = KnlStatisticsQuery(handle, static_cast<TZavInfo*>(object), buffer, size, needed,
                                        kind == kQueryKnlStatisticsReset, kind == kQueryKnlStatisticsAbsolute);
          else
            result = BoardInfoQuery(*static_cast<TZavInfo*>(object), kind, buffer, size, needed);
      }
    }
  } catch (const TXBase& e) {
    // Exceptions of this family become an ordinary error code and go through the same cleanup as a
    // returned error.
    result = e.Code();
  }
  // Guarantees a size of 0 on failure even for a path that threw before setting it.
  if (result) *size = 0;
  return result;
}
