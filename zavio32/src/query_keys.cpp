// The query and configuration key tables and their handlers.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <strings.h>
#include <string>
#include <vector>

#include <platform/registry.h>

#include "query_engine.h"

namespace zavio32 {
namespace {

// A message box of the library; here its caption and text go to standard error.
void ErrorBoxShow(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

// ---- request 18: keys the board's operating system answers ----

// The variant's value as 1, 2, 4 or 8 raw bytes; 0 for other types.
int32_t VariantByteSize(uint16_t vt) {
  // Zero tells the binary branch of BoardQueryRun that the type has no raw form, and it raises
  // instead of writing. VT_R4 gives 4, for example, so four bytes of the value union reach the
  // caller.
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
      return 2;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
      return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
      return 8;
    default:
      return 0;
  }
}

// Every type ends in a text, even one the switch does not know, which prints its type number
// instead of raising. The one-byte types are padded to two places, so a VT_UI1 of 7 becomes " 7"
// with a leading blank, while 200 stays "200". A VT_R4 of 1.5 prints as "1.500000". snprintf keeps
// the result and its NUL within size.
void VariantText(const TVariant& variant, char* text, size_t size) {
  switch (variant.vt) {
    case VT_I2: std::snprintf(text, size, "%hd", variant.value.i2); break;
    case VT_I4: std::snprintf(text, size, "%d", variant.value.i4); break;
    case VT_R4: std::snprintf(text, size, "%f", static_cast<double>(variant.value.r4)); break;
    case VT_R8: std::snprintf(text, size, "%lf", variant.value.r8); break;
    case VT_I1: std::snprintf(text, size, "%2hd", static_cast<short>(variant.value.i1)); break;
    case VT_UI1: std::snprintf(text, size, "%2hu", static_cast<unsigned short>(variant.value.ui1)); break;
    case VT_UI2: std::snprintf(text, size, "%hu", variant.value.ui2); break;
    case VT_UI4: std::snprintf(text, size, "%u", variant.value.ui4); break;
    case VT_I8: std::snprintf(text, size, "%" PRId64, variant.value.i8); break;
    case VT_UI8: std::snprintf(text, size, "%" PRIu64, variant.value.ui8); break;
    default: std::snprintf(text, size, "unsupproted variant type %hd", static_cast<short>(variant.vt));
  }
}

// Reduces a variant to the 32 bits that StoreInField puts into the pvResult field. Small integers
// are widened by their own signedness: the byte 0xFF gives -1 as VT_I1 and 255 as VT_UI1.
int32_t VariantNumber(const TVariant& variant) {
  switch (variant.vt) {
    case VT_I2: return variant.value.i2;
    case VT_I1: return variant.value.i1;
    case VT_UI1: return variant.value.ui1;
    case VT_UI2: return variant.value.ui2;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8: {
      // These types hand over their first four bytes unconverted. A VT_R4 of 1.5 therefore arrives
      // as the bit pattern 0x3FC00000 and not as the number 1, and of a 64-bit integer just those
      // four bytes survive.
      int32_t first;
      std::memcpy(&first, variant.value.bytes, 4);
      return first;
    }
    case VT_R8: {
      // A double has no room in 32 bits, so it is narrowed to a float first and the float's bits
      // are returned: 2.0 gives 0x40000000. The caller has to read the field as a float.
      float value = static_cast<float>(variant.value.r8);
      int32_t bits;
      std::memcpy(&bits, &value, 4);
      return bits;
    }
    default:
      Raise(ZAV_E_VARIANT_TYPE);
  }
}

// Sends request 18 with the whole key text and converts what comes back.
void BoardQueryRun(TQuery& query, bool versionText) {
  // The reduction comes first because the switch below pairs query.kind, what the caller can take,
  // with the format of the answer.
  query.ReduceNumberOrText();
  THandleUse handle = BindingHandleGet(query.handle);
  // Sixteen bytes hold exactly one TVariant. A caller with a smaller buffer, say four bytes for an
  // integer, could not take a variant answer directly, so it lands here and only the converted
  // value is written out. With 16 bytes or more the answer goes straight into the caller's buffer
  // and may be converted in place.
  alignas(8) uint8_t local[16] = {};
  const bool direct = query.Size() >= 16;
  uint8_t* answer = direct ? reinterpret_cast<uint8_t*>(query.Buffer()) : local;
  const int32_t capacity = direct ? query.Size() : static_cast<int32_t>(sizeof local);
  // Travels both ways: it goes out as the format the caller wants and comes back as the format of
  // the answer, which is what the switch goes by. A local copy keeps the caller's record
  // unchanged.
  int32_t format = query.record->iStructSize >= 28 ? query.record->iResultFormat : ZAV_FORMAT_TEXT_LIST;
  const char* key = query.record->pszKey;
  TKovexRequestArg arguments[3] = {KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)),
                                   KovexArgOutput(answer, capacity), KovexArgInOut(&format, 4, 4)};
  RequestOrRaise(handle, KOVEX_REQ_PENDING_RESULT, 3, arguments);
  // The length comes from the answer, so it is forced into 0..capacity before it bounds the copies
  // and the strnlen below.
  const int32_t size = std::clamp(arguments[1].length, 0, capacity);
  // Bytes that pass as they came; from the local buffer they must fit the caller's.
  auto passBytes = [&] {
    // In direct mode the bytes are already in the caller's buffer and there is nothing to copy.
    if (direct) return;
    if (size > query.Size()) Raise(BufferSizeErrorSet(static_cast<DWORD>(size)));
    std::memcpy(query.Buffer(), local, static_cast<size_t>(size));
  };
  // For the version key the text is a number without its point, which goes in before the last two
  // characters: "315" becomes "3.15". A text of one character gets the point in front, so "7"
  // becomes ".7".
  auto text = [&](const char* value) {
    if (!versionText) {
      query.WriteText(value);
      return;
    }
    std::string dotted = value;
    dotted.insert(dotted.size() >= 2 ? dotted.size() - 2 : 0, ".");
    query.WriteText(dotted.c_str());
  };
  switch (format) {
    case ZAV_FORMAT_TEXT: {
      if (query.kind == TResultKind::Binary) {
        passBytes();
        return;
      }
      if (!query.Textual()) Raise(ZAV_E_QUERY_FORMAT);
      // The text is copied out before it is written, because in direct mode the answer and the
      // destination are the same memory. strnlen stops at size when the answer has no NUL.
      std::string value(reinterpret_cast<char*>(answer), strnlen(reinterpret_cast<char*>(answer),
                                                                  static_cast<size_t>(size)));
      text(value.c_str());
      return;
    }
    case ZAV_FORMAT_BINARY: {
      if (query.kind == TResultKind::Binary) {
        passBytes();
        return;
      }
      // The value is taken out of the answer before anything is written: in direct mode VariantSet
      // and WriteText write over the bytes it came from. Only the variable that matches size is
      // filled; the others stay 0.
      int16_t i2 = 0;
      int32_t i4 = 0;
      int64_t i8 = 0;
      if (size == 2) std::memcpy(&i2, answer, 2);
      if (size == 4) std::memcpy(&i4, answer, 4);
      if (size == 8) std::memcpy(&i8, answer, 8);
      if (query.kind == TResultKind::None) {
        // The field takes 32 bits. A two-byte answer is widened with its sign, so 0xFFFF becomes
        // -1, an eight-byte one gives its first four bytes, and a size other than 2, 4 or 8 is
        // refused.
        if (size == 2) i4 = i2;
        else if (size == 8) std::memcpy(&i4, answer, 4);
        else if (size != 4) Raise(ZAV_E_QUERY_FORMAT);
        query.StoreInField(&i4, 4);
        return;
      }
      if (query.kind == TResultKind::Variant) {
        if (size == 2) query.VariantSet(VT_I2)->value.i2 = i2;
        else if (size == 4) query.VariantSet(VT_I4)->value.i4 = i4;
        else if (size == 8) query.VariantSet(VT_UI8)->value.i8 = i8;
        else Raise(ZAV_E_QUERY_FORMAT);
        return;
      }
      char decimal[24];
      // Two- and four-byte answers print as signed numbers, eight-byte ones as unsigned. The
      // longest case, 18446744073709551615, has 20 digits and fits decimal with its NUL.
      if (size == 2) std::snprintf(decimal, sizeof decimal, "%d", i2);
      else if (size == 4) std::snprintf(decimal, sizeof decimal, "%d", i4);
      else if (size == 8) std::snprintf(decimal, sizeof decimal, "%" PRIu64, static_cast<uint64_t>(i8));
      else Raise(ZAV_E_QUERY_FORMAT);
      text(decimal);
      return;
    }
    case ZAV_FORMAT_TEXT_LIST:
      // A list is passed on as raw bytes and never converted, so the None and Variant kinds fall
      // through to the raise.
      if (query.kind == TResultKind::Binary || query.Textual()) {
        passBytes();
        return;
      }
      Raise(ZAV_E_QUERY_FORMAT);
    case ZAV_FORMAT_VARIANT: {
      // A variant answer must be a whole 16-byte record, since type and value are both read from
      // it.
      if (size < static_cast<int32_t>(sizeof(TVariant))) Raise(ZAV_E_QUERY_FORMAT);
      TVariant variant;
      // Copied aside for the same reason as the integers above: the writers below may overwrite
      // the answer they convert.
      std::memcpy(&variant, answer, sizeof variant);
      switch (query.kind) {
        case TResultKind::None: {
          int32_t value = VariantNumber(variant);
          query.StoreInField(&value, 4);
          return;
        }
        case TResultKind::Binary: {
          int32_t bytes = VariantByteSize(variant.vt);
          if (!bytes) Raise(ZAV_E_QUERY_FORMAT);
          query.WriteBytes(variant.value.bytes, bytes);
          return;
        }
        case TResultKind::Variant:
          // The caller gets the whole record, type and reserved fields included. Coming from the
          // local buffer, its 16 bytes still have to fit, else the needed size is raised.
          passBytes();
          return;
        default: {
          char value[48];
          VariantText(variant, value, sizeof value);
          text(value);
          return;
        }
      }
    }
    default:
      Raise(ZAV_E_QUERY_FORMAT);
  }
}

void ZavQueryFallback(TQuery& query) { BoardQueryRun(query, false); }
void ZavlVersionKey(TQuery& query) { BoardQueryRun(query, true); }

// ---- keys answered here ----

void HandleNameKey(TQuery& query) {
  query.ReduceText();
  // The NULL, local configuration and client handles get fixed names. They are tested before
  // BindingHandleGet because that raises for NULL and the client handle.
  if (!query.handle) return query.WriteText("NULL");
  if (IsLocalConfigHandle(query.handle)) return query.WriteText("\\\\$KovexLocalConfig");
  if (IsClientHandle(query.handle)) return query.WriteText("\\\\$Client");
  THandleUse handle = BindingHandleGet(query.handle);
  // The request is offered 256 of the 257 bytes, so an answer that fills them all still leaves
  // room for the NUL set below.
  char answer[257] = {};
  int32_t length = QueryKindRequest(handle, 3, answer, 256);
  answer[length] = '\0';
  // The binding's own name comes first and the server's answer is appended to it unchanged.
  std::string name = std::string(handle->binding->name) + answer;
  query.WriteText(name.c_str());
}

void ClientVersionKey(TQuery& query) {
  // Answered from a constant without looking at the handle, so this handler needs no server
  // binding. CompatibilityKey splits the same constant as 100 * major + minor.
  query.ReduceNumberOrText();
  query.WriteVersion(KOVEX_CLIENT_VERSION);
}

void LocalSvcPtrKey(TQuery& query) {
  query.ReduceNumeric();
  THandleUse handle = BindingHandleGet(query.handle);
  const uint64_t address = reinterpret_cast<uintptr_t>(handle->binding->Services());
  BindingPin(handle->binding);
  // Only the forms that carry all eight bytes of the address are written: raw bytes or VT_UI8.
  // Other kinds are refused.
  switch (query.kind) {
    case TResultKind::Binary:
      query.WriteBytes(&address, sizeof address);
      return;
    case TResultKind::Variant:
      query.VariantSet(VT_UI8)->value.ui8 = address;
      return;
    default:
      Raise(ZAV_E_QUERY_FORMAT);
  }
}


// ---- keys the server answers with request 15 ----

enum : int32_t {
  // These numbers are sent to the server as the kind of request 15, so an entry has to keep its
  // value. The gaps are not free numbers to renumber into.
  kKindPipeMaxSize = 0,
  kKindPipeType = 1,
  kKindPipeWidth = 2,
  kKindHandleName = 3,
  kKindVersion = 4,
  kKindTransports = 7,
  kKindZavEnumerate = 8,
  kKindZavModel = 9,
  kKindZavSerial = 10,
  kKindPipeEnumerate = 11,
  kKindPipeAttribute = 12,
  kKindServerName = 14,
  kKindServerOs = 15,
  kKindZavInt = 17,
  kKindZavAddr = 18,
  kKindZavSeries = 19,
  kKindZavOs = 22,
  kKindZavIfType = 23,
  kKindServerStatus = 24,
  kKindKnlStatistics = 25,
  kKindKnlStatisticsReset = 26,
  kKindModuleVersion = 32,
  kKindModulePath = 33,
  kKindModuleInstallEnabled = 34,
  kKindDiskLogEnabled = 35,
  kKindDiskFeedEnabled = 36,
  kKindZavName = 37,
  kKindZavNameOem = 38,
  kKindInfoSupport = 39,
  kKindConfSupport = 40,
  kKindModuleSupport = 41,
  kKindKnlStatisticsAbsolute = 42,
  kKindIsModuleInstalled = 43,
  kKindModulesInstalled = 44,
  kKindModuleIfVersion = 45,
  kKindServerSystemType = 48,
  kKindServerOsSystemType = 49,
};

// The text after the key word without its leading blanks.
const char* RestText(const TQuery& query) {
  // Points into the query's own text, so it needs no freeing but must not outlive that text.
  // Unlike NextWord it keeps everything after the blanks, further words included; with nothing
  // there it points at the closing NUL.
  const char* at = query.rest;
  while (*at == ' ') ++at;
  return at;
}

int32_t NumberAsk(TQuery& query, int32_t kind, const char* text = nullptr) {
  THandleUse handle = BindingHandleGet(query.handle);
  // Starts at 0, so that bytes the server does not write stay defined; the length of the answer is
  // not looked at.
  int32_t value = 0;
  QueryKindRequest(handle, kind, &value, sizeof value, text);
  return value;
}

// A text key. The server answers a text as a list of one string, with a
// second NUL; a caller who asks for the plain text needs room for its NUL
// only, so that answer comes into a buffer one byte larger than the caller's
// and the size the server asks for is told less that byte. (Buffers larger
// than any such text take the answer as they are.) A text list goes straight
// into the caller's buffer and gets its second NUL here.
void TextAsk(TQuery& query, int32_t kind, const char* text = nullptr) {
  constexpr int32_t kOwnAnswerLimit = 64 * 1024;
  query.ReduceText();
  THandleUse handle = BindingHandleGet(query.handle);
  const bool list = query.kind == TResultKind::TextList;
  const bool own = !list && query.Size() < kOwnAnswerLimit;
  // The extra byte makes room for the list's second NUL. With a caller buffer of 10 and a text of
  // 9 characters the server sends 9 + 2 = 11 bytes, which fit here, and the caller gets the text
  // and one NUL, exactly 10.
  std::vector<char> ownAnswer(own ? static_cast<size_t>(query.Size()) + 1 : 0);
  char* answer = own ? ownAnswer.data() : query.Buffer();
  const int32_t capacity = own ? query.Size() + 1 : query.Size();
  // The spare byte is passed along so that a too small answer names the caller's need: if the
  // server wants 12 bytes, the caller is told 11.
  const int32_t length = QueryKindRequest(handle, kind, answer, capacity, text, own ? 1 : 0);
  // Counts up to the first NUL, which drops the second one of a list. An answer without a NUL
  // counts in full.
  const size_t used = strnlen(answer, static_cast<size_t>(length));
  const int32_t needed = static_cast<int32_t>(used) + (list ? 2 : 1);
  // The answer fitted its buffer, but the text with the NULs added here may still not. A list
  // buffer of 10 filled with 9 characters and one NUL needs 11 and is refused, which keeps the two
  // writes below inside the buffer.
  if (needed > query.Size()) Raise(BufferSizeErrorSet(static_cast<DWORD>(needed)));
  if (own) std::memcpy(query.Buffer(), answer, used);
  query.Buffer()[used] = '\0';
  if (list) query.Buffer()[used + 1] = '\0';
}

// A list the server writes into the caller's buffer as it stands.
void ListAsk(TQuery& query, int32_t kind, bool clear, const char* text = nullptr) {
  query.ReduceText();
  THandleUse handle = BindingHandleGet(query.handle);
  // Two zero bytes are an empty list, so the caller finds a valid one if the server writes
  // nothing. The minimum keeps the clearing inside a buffer of a single byte.
  if (clear) std::memset(query.Buffer(), 0, static_cast<size_t>(std::min(query.Size(), 2)));
  QueryKindRequest(handle, kind, query.Buffer(), query.Size(), text);
}

// The kind is a template parameter because the key table holds plain function pointers with no
// place for an extra argument; each kind gets a function of its own.
template <int32_t Kind>
void TextKey(TQuery& query) {
  TextAsk(query, Kind);
}

template <int32_t Kind>
void NumericKey(TQuery& query) {
  query.ReduceNumeric();
  query.WriteNumber(NumberAsk(query, Kind));
}

template <int32_t Kind>
void VersionKey(TQuery& query) {
  query.ReduceNumberOrText();
  query.WriteVersion(NumberAsk(query, Kind));
}

void PipeMaxSizeKey(TQuery& query) {
  query.ReduceNumberOrText();
  int32_t value = NumberAsk(query, kKindPipeMaxSize);
  // Passes both forms, and WriteNumber uses the one that suits the reduced kind: 4096, or
  // "maxsize=4096" as text. The temporary string lives until the call returns, so its c_str stays
  // valid.
  query.WriteNumber(value, ("maxsize=" + std::to_string(value)).c_str());
}

void PipeWidthKey(TQuery& query) {
  query.ReduceNumberOrText();
  int32_t value = NumberAsk(query, kKindPipeWidth);
  query.WriteNumber(value, ("width=" + std::to_string(value)).c_str());
}

void PipeTypeKey(TQuery& query) {
  query.ReduceNumberOrText();
  int32_t value = NumberAsk(query, kKindPipeType);
  // Any value other than 0 counts as input.
  query.WriteNumber(value, value ? "input to ZAV" : "output from ZAV");
}

// Module keys need a word after the key.
template <int32_t Kind>
void ModuleTextKey(TQuery& query) {
  // Checked before anything is reduced or sent, so a key without its word fails without a request.
  // The request then carries the whole rest of the text and not just that first word.
  if (query.NextWord().empty()) Raise(ZAV_E_QUERY_KEY_UNSUPPORTED);
  TextAsk(query, Kind, RestText(query));
}

void ModuleIfVersionKey(TQuery& query) {
  if (query.NextWord().empty()) Raise(ZAV_E_QUERY_KEY_UNSUPPORTED);
  query.ReduceNumberOrText();
  query.WriteVersion(NumberAsk(query, kKindModuleIfVersion, RestText(query)));
}

void IsModuleInstalledKey(TQuery& query) {
  // Only the first word is sent here, unlike the other module keys, which send all the text after
  // the key.
  const std::string word = query.NextWord();
  if (word.empty()) Raise(ZAV_E_QUERY_KEY_UNSUPPORTED);
  query.ReduceNumeric();
  query.WriteNumber(NumberAsk(query, kKindIsModuleInstalled, word.c_str()));
}

// The word is optional for this key: with nothing after it an empty text is sent. The buffer is
// cleared first, so no answer reads as an empty list.
void ModulesInstalledKey(TQuery& query) { ListAsk(query, kKindModulesInstalled, true, RestText(query)); }
void PipeEnumerateKey(TQuery& query) { ListAsk(query, kKindPipeEnumerate, false); }

void TransportsKey(TQuery& query) {
  query.ReduceText();
  THandleUse handle = BindingHandleGet(query.handle);
  uint32_t mask = 0;
  QueryKindRequest(handle, kKindTransports, &mask, sizeof mask);
  // Leaves the transports that both the server reports and this library has enabled. Bit n stands
  // for transport index n.
  mask &= Library().enabledTransports;
  const bool local = LocalNameTest(handle->binding->name);
  std::vector<std::string> names;
  // Index 0 is never listed, and transport 1 only when the binding's name is a local one. A mask
  // of 0x06 therefore lists transports 1 and 2 for a local server but just 2 for a remote one.
  for (int index = 1; index < kTransportCount; ++index) {
    if (!(mask & (1u << index))) continue;
    if (index == 1 && !local) continue;
    names.push_back(TransportName(index));
  }
  query.WriteList(names);
}

// Boards of the local registry: a key "Z" or "z" with a digit is listed by its ZavName.
void LocalBoardsList(TQuery& query) {
  HKEY boards = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit view of the registry, so a 32-bit process reads the same
  // boards as a 64-bit one. The board keys below are opened with the same flag.
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Zavs", 0,
                                 KEY_READ | KEY_WOW64_64KEY, &boards);
  if (status != ERROR_SUCCESS) Raise(static_cast<DWORD>(status));
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[24];
    // Set anew on every turn, because RegEnumKeyExA replaces it with the length of the name it
    // returned.
    DWORD nameSize = sizeof name;
    status = RegEnumKeyExA(boards, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    // A name longer than 23 characters is passed over; the loop still advances index, so this
    // cannot repeat forever.
    if (status == ERROR_MORE_DATA) continue;
    // The end of the keys arrives as a status too, so any other status ends the loop and the names
    // gathered so far are listed.
    if (status != ERROR_SUCCESS) break;
    // The key's own name is the fallback. It stays for keys of another shape and when ZavName is
    // missing, too long for the buffer or not a REG_SZ.
    std::string entry = name;
    if ((name[0] == 'Z' || name[0] == 'z') && name[1] >= '0' && name[1] <= '9') {
      HKEY board = nullptr;
      if (RegOpenKeyExA(boards, name, 0, KEY_READ | KEY_WOW64_64KEY, &board) == ERROR_SUCCESS) {
        char zavName[24] = {};
        DWORD type = 0;
        // One byte is held back because a registry string may be stored without its NUL. The
        // terminator set below then always has a place inside the array.
        DWORD size = sizeof zavName - 1;
        if (RegQueryValueExA(board, "ZavName", nullptr, &type, reinterpret_cast<BYTE*>(zavName), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
          zavName[std::min<DWORD>(size, sizeof zavName - 1)] = '\0';
          entry = zavName;
        }
        RegCloseKey(board);
      }
    }
    names.push_back(entry);
  }
  // Closed before the list is written, so the key does not stay open if WriteList raises.
  RegCloseKey(boards);
  query.WriteList(names);
}

void ZavEnumerateKey(TQuery& query) {
  // The local configuration handle is answered from this machine's registry; for any other handle
  // the server lists its boards.
  if (IsLocalConfigHandle(query.handle)) {
    query.ReduceText();
    LocalBoardsList(query);
    return;
  }
  ListAsk(query, kKindZavEnumerate, true);
}

void CompatibilityKey(TQuery& query) {
  if (IsLocalConfigHandle(query.handle)) Raise(ZAV_E_HANDLE_BAD);
  query.ReduceNumeric();
  const char* internal = query.parser.Find("internal");
  std::string version = internal ? internal : "";
  // "internal" takes precedence: when it is given, "version" is not looked at. The two ask
  // different questions, an exact match for the first and an upper limit for the second.
  const char* asked = internal ? nullptr : query.parser.Find("version");
  if (asked) version = asked;
  const size_t point = version.find('.');
  if ((!internal && !asked) || point == std::string::npos) Raise(ZAV_E_QUERY_OPTION_INVALID);
  // A number past int's range counts as its nearest end, so no version overflows.
  auto part = [](const std::string& text) {
    // Text without leading digits gives 0, and reading stops at the first character that is not a
    // digit, so "15.2" after the first point counts as 15.
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
  };
  const int major = part(version.substr(0, point));
  const int minor = part(version.substr(point + 1));
  // Computed in 64 bits, because 100 times the largest int would overflow 32. The minor part is a
  // number, not a decimal fraction: "3.15" gives 315, but "3.5" gives 305.
  const int64_t value = int64_t{100} * major + minor;
  int32_t answer = 0;
  if (internal) {
    answer = value == KOVEX_CLIENT_VERSION ? 1 : 0;
    if (!answer) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "WKOVEX.DRV or ULON32.DLL was built with version %d.%d of the driver software. It is not "
                    "compatible with version %d.%d of ZAVIO32.DLL.",
                    major, minor, KOVEX_CLIENT_VERSION / 100, KOVEX_CLIENT_VERSION % 100);
      ErrorBoxShow("ZAVIO32.DLL ERROR", text);
    }
  } else {
    // Compatible means not newer than this client. Against a client version of 315, "3.15" and
    // older answer 1 and "3.16" answers 0.
    answer = value < KOVEX_CLIENT_VERSION + 1 ? 1 : 0;
  }
  query.WriteNumber(answer);
}

void ClientOsKey(TQuery& query) {
  query.ReduceText();
  OSVERSIONINFOEXA version{};
  // GetVersionExA tells the plain and the extended structure apart by this size, so it must be set
  // before the call.
  version.dwOSVersionInfoSize = sizeof version;
  const char* name = "Unknown/Unsupported OS";
  if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)) && version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    const bool workstation = version.wProductType == VER_NT_WORKSTATION;
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    // Stands for every NT version that none of the pairs below matches. The order of the tests
    // does not matter, as a version can match only one pair.
    name = "Newer Windows";
    if (major == 5 && minor == 0) name = "Windows 2000";
    if (major == 5 && minor == 1) name = "Windows XP";
    if (major == 5 && minor == 2) name = "Windows Server 2003";
    if (major == 6 && minor == 0) name = workstation ? "Windows Vista" : "Windows Server 2008";
    if (major == 6 && minor == 1) name = workstation ? "Windows 7" : "Windows Server 2008 R2";
    if (major == 6 && minor == 2) name = workstation ? "Windows 8" : "Windows Server 2012";
    if (major == 6 && minor == 3) name = workstation ? "Windows 8.1" : "Windows Server 2012 R2";
    if (major == 10 && minor == 0) name = workstation ? "Windows 10" : "Windows Server 2015";
  }
  query.WriteText(name);
}

// Bytes the server writes into pvResult: the caller's buffer, or the field itself for size 0.
void BytesInto(TQuery& query, TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments,
               int output) {
  // With no buffer the output is aimed at the pvResult field itself, limited to four bytes.
  // Otherwise it goes directly into the caller's buffer. The callers leave the slot at index
  // output empty for this.
  if (query.kind == TResultKind::None) {
    arguments[output] = KovexArgOutput(&query.record->pvResult, 4);
  } else {
    arguments[output] = KovexArgOutput(query.Buffer(), query.Size());
  }
  // The status is examined here instead of through RequestOrRaise, because a too small buffer has
  // to be raised with the size, which is read from the output argument after the call.
  const int32_t status = HandleRequestCall(handle, code, count, arguments);
  if (status == static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL))
    Raise(BufferSizeErrorSet(static_cast<DWORD>(arguments[output].size)));
  if (status != 0) Raise(static_cast<DWORD>(status));
}

void KnlStatisticsKey(TQuery& query) {
  int32_t kind = kKindKnlStatistics;
  // Each option replaces the kind chosen before, so with both given the last one wins.
  while (const char* option = query.parser.NextOption()) {
    if (strcasecmp(option, "reset") == 0) kind = kKindKnlStatisticsReset;
    else if (strcasecmp(option, "absolute") == 0) kind = kKindKnlStatisticsAbsolute;
    else Raise(ZAV_E_QUERY_OPTION_INVALID);
  }
  query.ReduceNumeric();
  // A reset needs a real buffer. Without one it is refused before the request is sent, and the
  // error names 64 bytes as the size.
  if (kind == kKindKnlStatisticsReset && query.kind == TResultKind::None) Raise(BufferSizeErrorSet(64));
  THandleUse handle = BindingHandleGet(query.handle);
  TKovexRequestArg arguments[2] = {KovexArgInput(&kind, sizeof kind), {}};
  BytesInto(query, handle, KOVEX_REQ_QUERY, 2, arguments, 1);
}

// A hexadecimal option, or its default when missing.
uint32_t HexOption(TQuery& query, const char* name, uint32_t fallback) {
  const char* value = query.parser.Find(name);
  if (!value) return fallback;
  char* end = nullptr;
  // Base 16 also accepts a leading 0x. The whole value must be digits: an empty one or one with a
  // trailing character, such as "10h", is refused.
  const unsigned long number = std::strtoul(value, &end, 16);
  if (end == value || *end) Raise(ZAV_E_QUERY_OPTION_INVALID);
  return static_cast<uint32_t>(number);
}

void RamDumpKey(TQuery& query) {
  uint32_t address = HexOption(query, "address", 0);
  // The default is written in decimal but an option is read as hexadecimal: [bytes=100] asks for
  // 256 bytes, and the default equals [bytes=1000].
  uint32_t bytes = HexOption(query, "bytes", 4096);
  query.ReduceNumeric();
  THandleUse handle = BindingHandleGet(query.handle);
  TKovexRequestArg arguments[3] = {KovexArgInput(&address, 4), KovexArgInput(&bytes, 4), {}};
  BytesInto(query, handle, KOVEX_REQ_MEMORY_READ, 3, arguments, 2);
}

void HardwareReadKey(TQuery& query) {
  const char* text = RestText(query);
  // The text after the key says what to read and goes to the server as it stands, so an empty one
  // is refused before any request.
  if (!*text) Raise(ZAV_E_QUERY_OPTION_INVALID);
  query.ReduceNumeric();
  THandleUse handle = BindingHandleGet(query.handle);
  TKovexRequestArg arguments[2] = {KovexArgInput(text, static_cast<int32_t>(std::strlen(text) + 1)), {}};
  BytesInto(query, handle, KOVEX_REQ_HARDWARE_READ, 2, arguments, 1);
}

void IsRemoteKey(TQuery& query) {
  query.ReduceNumeric();
  int32_t remote = 0;
  // A NULL handle is not an error here and answers 0.
  if (query.handle) {
    if (IsLocalConfigHandle(query.handle)) Raise(ZAV_E_HANDLE_BAD);
    // Looked up with HandleListFind and not BindingHandleGet, so that a handle without a binding
    // answers 0 instead of raising.
    THandleUse handle = HandleListFind(query.handle);
    remote = handle->binding && !LocalNameTest(handle->binding->name) ? 1 : 0;
  }
  query.WriteNumber(remote);
}

void BindTransportKey(TQuery& query) {
  query.ReduceText();
  THandleUse handle = BindingHandleGet(query.handle);
  TBinding* binding = handle->binding;
  // The transport stored in a stale binding is not reported; -1 takes its place.
  query.WriteText(TransportDisplayName(binding->Stale() ? -1 : binding->transport));
}

// ---- disk I/O sessions kept by the server ----

// The file a disk I/O key asks about: [file=n], the word [zavio] for the whole session, else 0.
int32_t DiskIoFileIndex(TQuery& query) {
  // Without options the answer is file 0, and with several the last one counts. In [file = 2] the
  // name is cut at the equals sign and loses its trailing blank, the blank before the 2 is
  // skipped, and the result is 2.
  int32_t index = 0;
  while (const char* option = query.parser.NextOption()) {
    if (strcasecmp(option, "zavio") == 0) {
      index = -1;
      continue;
    }
    const char* equals = std::strchr(option, '=');
    std::string name(option, equals ? static_cast<size_t>(equals - option) : std::strlen(option));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!equals || strcasecmp(name.c_str(), "file") != 0) Raise(ZAV_E_QUERY_OPTION_INVALID);
    const char* value = equals + 1;
    while (*value == ' ') ++value;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // Refuses a value without digits and one with anything after them, such as "2x".
    if (end == value || *end) Raise(ZAV_E_QUERY_OPTION_INVALID);
    index = static_cast<int32_t>(number);
  }
  return index;
}

int64_t DiskIoAsk(TQuery& query, int32_t item, int32_t file, std::string* text = nullptr) {
  // Zero from the start, so a status that fills only four of the eight bytes can still be compared
  // as a whole number.
  int64_t answer = 0;
  // A session kept in this process is asked first; only when there is none does the question go to
  // the server.
  if (ProcessDiskIoAsk(query.handle, item, file, &answer, text)) return answer;
  THandleUse handle = BindingHandleGet(query.handle);
  TKovexRequestArg arguments[3] = {KovexArgInput(&item, 4), KovexArgInput(&file, 4), KovexArgOutput(&answer, 8)};
  std::string serverText;
  const int32_t status = HandleRequestCall(handle, KOVEX_REQ_DISK_IO_STATUS, 3, arguments, &serverText);
  // A session in the server that was aborted or lost a file answers its status
  // with a failure that carries the session's text; the status is the answer.
  if (status != 0 && item == 27 && arguments[2].length >= 4 && (answer == 2 || answer == 3)) {
    while (!serverText.empty() && (serverText.back() == '\n' || serverText.back() == '\r')) serverText.pop_back();
    if (text) *text = serverText;
    return answer;
  }
  if (status != 0) Raise(static_cast<DWORD>(status));
  return answer;
}

void DiskIoStatusKey(TQuery& query) {
  const int32_t file = DiskIoFileIndex(query);
  query.ReduceNumberOrText();
  std::string why;
  const int32_t status = static_cast<int32_t>(DiskIoAsk(query, 27, file, &why));
  const DWORD code = status == 3 ? ZAV_E_DISK_IO_FILE : ZAV_E_DISK_IO_ABORTED;
  ErrorInsertsSet(1, why.c_str());
  ErrorSet(code);
  switch (query.kind) {
    case TResultKind::None:
      query.StoreInField(&status, 4);
      return;
    case TResultKind::Binary:
      query.WriteBytes(&status, 4);
      return;
    case TResultKind::Variant:
      query.VariantSet(VT_UI4)->value.i4 = status;
      return;
    default:
      break;
  }
  if (status == 0) return query.WriteText("The disk I/O is completed.");
  if (status == 1) return query.WriteText("The disk I/O is active.");
  // Only 0 to 3 have a text; any other status is raised.
  if (status != 2 && status != 3) Raise(ZAV_E_QUERY_BOARD_FAILED);
  // An aborted session or a lost file is described by the message text of the code chosen above,
  // with its trailing line breaks removed.
  char text[1024];
  ErrorTextGet(Library().module, code, text, sizeof text);
  size_t length = std::strlen(text);
  while (length && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
  query.WriteText(text);
  // The message has now been delivered as the answer, so the stored error is cleared.
  ErrorSet(0);
}

void DiskIoCountKey(TQuery& query) {
  const int32_t file = DiskIoFileIndex(query);
  query.ReduceNumberOrText();
  // Item 28 gets no special treatment in DiskIoAsk: a failure from the server is raised, unlike
  // the status answers 2 and 3 of item 27.
  const int64_t count = DiskIoAsk(query, 28, file);
  switch (query.kind) {
    case TResultKind::None:
      query.StoreInField(&count, 8);
      return;
    case TResultKind::Binary:
      query.WriteBytes(&count, 8);
      return;
    case TResultKind::Variant:
      query.VariantSet(VT_I8)->value.i8 = count;
      return;
    default:
      query.WriteText(std::to_string(count).c_str());
  }
}

void DiskIoShareKey(TQuery& query) {
  const char* type = query.parser.Find("type");
  bool feed = false;
  if (type) {
    if (strcasecmp(type, "feed") == 0) feed = true;
    else if (strcasecmp(type, "log") != 0) Raise(ZAV_E_QUERY_OPTION_INVALID);
  }
  // The default depends on the type, read and write for a log and read only for a feed, so type
  // has to be settled first. An explicit mode overrides it either way.
  bool readWrite = !feed;
  if (const char* mode = query.parser.Find("mode")) {
    if (strcasecmp(mode, "read") == 0) readWrite = false;
    else if (strcasecmp(mode, "readwrite") == 0) readWrite = true;
    else Raise(ZAV_E_QUERY_OPTION_INVALID);
  }
  query.ReduceText();
  std::vector<std::string> files;
  // Files of a session in this process are answered without the server, and the mode plays no
  // part. A list gets one entry per file; a plain text joins them with semicolons, as in "a;b".
  if (ProcessDiskIoFiles(query.handle, feed, &files)) {
    if (query.kind == TResultKind::TextList) return query.WriteList(files);
    std::string joined;
    for (const std::string& file : files) joined += (joined.empty() ? "" : ";") + file;
    return query.WriteText(joined.c_str());
  }
  THandleUse handle = BindingHandleGet(query.handle);
  int32_t fileType = feed ? '/' : '.';
  int32_t readWriteFlag = readWrite ? 1 : 0;
  // The server writes directly into the caller's buffer, so it has to be told whether to shape the
  // answer as a list or as one text.
  int32_t listFlag = query.kind == TResultKind::TextList ? 1 : 0;
  TKovexRequestArg arguments[4] = {KovexArgInput(&fileType, 4), KovexArgInput(&readWriteFlag, 4),
                                   KovexArgInput(&listFlag, 4), KovexArgOutput(query.Buffer(), query.Size())};
  const int32_t status = HandleRequestCall(handle, KOVEX_REQ_DISK_IO_PATH, 4, arguments);
  if (status == static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL))
    Raise(BufferSizeErrorSet(static_cast<DWORD>(arguments[3].size)));
  if (status != 0) Raise(static_cast<DWORD>(status));
}

// ---- configuration keys ----

void ZavlConfigFallback(TQuery& query) {
  THandleUse handle = BindingHandleGet(query.handle);
  const TZavHandleQueryA& record = *query.record;
  // The record as the client has it, the key pointer cleared (the key travels
  // as text); the result pointer keeps its full width.
  TZavHandleQueryA wire = record;
  wire.iStructSize = sizeof wire;
  wire.pszKey = nullptr;
  const char* key = record.pszKey;
  // The result buffer travels in both directions, so a key can take data from it as well as return
  // some. A negative size counts as 0.
  TKovexRequestArg arguments[3] = {
      KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)), KovexArgInput(&wire, sizeof wire),
      KovexArgInOut(record.pvResult, std::max(record.iResultSize, 0), std::max(record.iResultSize, 0))};
  RequestOrRaise(handle, KOVEX_REQ_SYS_COMMAND, 3, arguments);
}

void ServerControlKey(TQuery& query) {
  THandleUse handle = BindingHandleGet(query.handle);
  TZavHandleQueryA& record = *query.record;
  const char* key = record.pszKey;
  // The whole key text is sent, which lets one handler serve all the server control keys: the
  // server tells them apart by the text.
  TKovexRequestArg arguments[2] = {KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)), {}};
  // A real buffer goes out and comes back. Otherwise the first four bytes of the pvResult field
  // are sent, so a caller can pass a number in place of a pointer, and nothing returns.
  if (record.pvResult && record.iResultSize > 0)
    arguments[1] = KovexArgInOut(record.pvResult, record.iResultSize, record.iResultSize);
  else
    arguments[1] = KovexArgInput(&record.pvResult, 4);
  RequestOrRaise(handle, KOVEX_REQ_SERVER_CONTROL, 2, arguments);
}

void ZavlReloadKey(TQuery& query) {
  THandleUse handle = BindingHandleGet(query.handle);
  RequestOrRaise(handle, KOVEX_REQ_ZAVL_RELOAD, 0, nullptr);
}
void ZavlResetKey(TQuery& query) {
  THandleUse handle = BindingHandleGet(query.handle);
  RequestOrRaise(handle, KOVEX_REQ_ZAV_RESET, 0, nullptr);
}
// Works on the library's own state: the handler looks up no handle and ignores the query.
void ServerCacheFlushKey(TQuery&) { BindingsForgetKeptHandles(); }

void HardwareWriteKey(TQuery& query) {
  THandleUse handle = BindingHandleGet(query.handle);
  while (*query.rest == ' ') ++query.rest;
  // The loop above moves query.rest itself past the blanks, so this test and the request see the
  // same text. Nothing left means there is no register text to send.
  if (!*query.rest) Raise(ZAV_E_CONFIG_KEY_UNSUPPORTED);
  TZavHandleQueryA& record = *query.record;
  // Both arguments are inputs: the text after the key and the caller's bytes to write. A negative
  // size is sent as 0.
  TKovexRequestArg arguments[2] = {KovexArgInput(query.rest, static_cast<int32_t>(std::strlen(query.rest) + 1)),
                                   KovexArgInput(record.pvResult, std::max(record.iResultSize, 0))};
  RequestOrRaise(handle, KOVEX_REQ_HARDWARE_WRITE, 2, arguments);
}

}  // namespace

// The table carries no count, so the entry of two nulls must stay last. Two names may share a
// handler: DriverVersion and ServerVersion ask for the same kind, and PipeDirection is answered as
// PipeType.
const TKeyEntry kQueryKeys[] = {
    {"ZavQuery", ZavQueryFallback},
    {"PipeMaxSize", PipeMaxSizeKey},
    {"PipeType", PipeTypeKey},
    {"PipeWidth", PipeWidthKey},
    {"HandleName", HandleNameKey},
    {"DriverVersion", VersionKey<kKindVersion>},
    {"ServerVersion", VersionKey<kKindVersion>},
    {"ClientVersion", ClientVersionKey},
    {"Transports", TransportsKey},
    {"ZavEnumerate", ZavEnumerateKey},
    {"ZavModel", TextKey<kKindZavModel>},
    {"ZavSerial", TextKey<kKindZavSerial>},
    {"PipeEnumerate", PipeEnumerateKey},
    {"PipeAttribute", TextKey<kKindPipeAttribute>},
    {"Compatibility", CompatibilityKey},
    {"PipeDirection", PipeTypeKey},
    {"ServerName", TextKey<kKindServerName>},
    {"ServerSystemType", TextKey<kKindServerSystemType>},
    {"ServerOs", TextKey<kKindServerOs>},
    {"ServerOsSystemType", TextKey<kKindServerOsSystemType>},
    {"ClientOs", ClientOsKey},
    {"ZavInt_sys", TextKey<kKindZavInt>},
    {"ZavAddr_sys", TextKey<kKindZavAddr>},
    {"ZavSeries", TextKey<kKindZavSeries>},
    {"ZavlVersion", ZavlVersionKey},
    {"ZavOs", TextKey<kKindZavOs>},
    {"ZavIfType_sys", NumericKey<kKindZavIfType>},
    {"ServerStatus_sys", NumericKey<kKindServerStatus>},
    {"KnlStatistics_sys", KnlStatisticsKey},
    {"ZavDiskIoStatus", DiskIoStatusKey},
    {"ZavDiskIoCount", DiskIoCountKey},
    {"ZavDiskIoShare", DiskIoShareKey},
    {"LocalSvcPtr_sys", LocalSvcPtrKey},
    {"IsRemote", IsRemoteKey},
    {"ModuleVersion", ModuleTextKey<kKindModuleVersion>},
    {"ModulePath", ModuleTextKey<kKindModulePath>},
    {"ModuleInstallEnabled", NumericKey<kKindModuleInstallEnabled>},
    {"DiskLogEnabled", NumericKey<kKindDiskLogEnabled>},
    {"DiskFeedEnabled", NumericKey<kKindDiskFeedEnabled>},
    {"ZavName", TextKey<kKindZavName>},
    {"ZavNameOem", TextKey<kKindZavNameOem>},
    {"InfoSupport_sys", NumericKey<kKindInfoSupport>},
    {"ConfSupport_sys", NumericKey<kKindConfSupport>},
    {"ModuleSupport", NumericKey<kKindModuleSupport>},
    {"BindTransport", BindTransportKey},
    {"RamDump_sys", RamDumpKey},
    {"IsModuleInstalled_sys", IsModuleInstalledKey},
    {"ModulesInstalled_sys", ModulesInstalledKey},
    {"ModuleIfVersion_sys", ModuleIfVersionKey},
    {"ZavHardwareRead_sys", HardwareReadKey},
    {"ServerEnumerate", ServerEnumerateKey},
    {"LocalServerState_sys", LocalServerStateKey},
    {nullptr, nullptr},
};

// Ends with a null entry like the query table. The keys that share ServerControlKey differ only in
// the text sent, so another one of that sort needs just a line here and a server that knows it.
const TKeyEntry kConfigKeys[] = {
    {"ZavlConfig", ZavlConfigFallback},
    {"Abort", ServerControlKey},
    {"ZavlReload", ZavlReloadKey},
    {"ZavlReset", ZavlResetKey},
    {"ServerCacheFlush", ServerCacheFlushKey},
    {"ServerShutdown", ServerControlKey},
    {"ServerReboot", ServerControlKey},
    {"ServiceRestart", ServerControlKey},
    {"ServerConfigRestore", ServerControlKey},
    {"ZavHardwareWrite_sys", HardwareWriteKey},
    {nullptr, nullptr},
};

}  // namespace zavio32
