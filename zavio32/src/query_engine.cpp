// The key engines behind ZavHandleQueryA and ZavHandleConfigA: record checks,
// key lookup, the format reductions and the writing of answers.
#include "query_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace zavio32 {
namespace {

[[noreturn]] void RaiseBufferSize(int32_t needed) { Raise(BufferSizeErrorSet(static_cast<DWORD>(needed))); }

bool VariantTypeAccepted(uint16_t vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_ERROR:
    case VT_BOOL:
    case VT_BYREF:
      return true;
    default:
      return vt >= VT_I1 && vt <= VT_UINT;
  }
}

// Set while a handle's name is asked for the inserts of a failed request, so
// that a failure of that query does not ask again.
thread_local bool t_naming = false;

}  // namespace

std::string TQuery::NextWord() const {
  const char* at = rest;
  while (*at == ' ') ++at;
  if (*at == '\0' || *at == '[') return {};
  const char* end = at;
  while (*end && *end != ' ') ++end;
  return std::string(at, end);
}

void TQuery::Check() {
  if (kind == TResultKind::None) return;
  if (!record->pvResult) Raise(ZAV_E_RESULT_BUFFER_NULL);
  if (Size() < 0) Raise(ZAV_E_QUERY_SIZE_NEGATIVE);
  if (kind == TResultKind::Variant) {
    if (Size() < 16) RaiseBufferSize(16);
    if (!VariantTypeAccepted(static_cast<TVariant*>(record->pvResult)->vt)) Raise(ZAV_E_VARIANT_TYPE);
  }
  if (kind == TResultKind::TextList && Size() < 2) RaiseBufferSize(2);
}

void TQuery::ReduceText() {
  if (Size() <= 0) Raise(ZAV_E_QUERY_FORMAT);
  switch (Format()) {
    case ZAV_FORMAT_TEXT:
      kind = TResultKind::Text;
      break;
    case ZAV_FORMAT_DEFAULT:
    case ZAV_FORMAT_TEXT_LIST:
      kind = TResultKind::TextList;
      break;
    default:
      Raise(ZAV_E_QUERY_FORMAT);
  }
  Check();
}

void TQuery::ReduceNumeric() {
  if (Size() == 0) {
    kind = TResultKind::None;
    return;
  }
  if (!Version2()) Raise(ZAV_E_QUERY_FORMAT);
  if (record->iResultFormat == ZAV_FORMAT_BINARY)
    kind = TResultKind::Binary;
  else if (record->iResultFormat == ZAV_FORMAT_VARIANT)
    kind = TResultKind::Variant;
  else
    Raise(ZAV_E_QUERY_FORMAT);
  Check();
}

void TQuery::ReduceNumberOrText() {
  if (Size() == 0) {
    kind = TResultKind::None;
    return;
  }
  switch (Format()) {
    case ZAV_FORMAT_TEXT:
      kind = TResultKind::Text;
      break;
    case ZAV_FORMAT_VARIANT:
      kind = TResultKind::Variant;
      break;
    case ZAV_FORMAT_DEFAULT:
    case ZAV_FORMAT_TEXT_LIST:
      kind = TResultKind::TextList;
      break;
    default:
      kind = TResultKind::Binary;
  }
  Check();
}

void TQuery::WriteText(const char* text) const {
  if (!Textual()) Raise(ZAV_E_QUERY_FORMAT);
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  const int64_t needed = length + (kind == TResultKind::TextList ? 2 : 1);
  if (needed > Size()) RaiseBufferSize(static_cast<int32_t>(std::min<int64_t>(needed, INT32_MAX)));
  std::memcpy(Buffer(), text, static_cast<size_t>(length));
  Buffer()[length] = '\0';
  if (kind == TResultKind::TextList) Buffer()[length + 1] = '\0';
}

void TQuery::WriteList(const std::vector<std::string>& entries) const {
  if (!Textual()) Raise(ZAV_E_QUERY_FORMAT);
  if (kind == TResultKind::Text) {
    std::string joined;
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
    WriteText(joined.c_str());
    return;
  }
  int64_t needed = 1;
  for (const std::string& entry : entries) needed += static_cast<int64_t>(entry.size()) + 1;
  needed = std::max<int64_t>(needed, 2);
  if (needed > Size()) RaiseBufferSize(static_cast<int32_t>(std::min<int64_t>(needed, INT32_MAX)));
  char* at = Buffer();
  for (const std::string& entry : entries) {
    std::memcpy(at, entry.c_str(), entry.size() + 1);
    at += entry.size() + 1;
  }
  *at = '\0';
  if (entries.empty()) at[1] = '\0';
}

void TQuery::StoreInField(const void* data, size_t size) const {
  std::memcpy(&record->pvResult, data, std::min(size, sizeof record->pvResult));
}

TVariant* TQuery::VariantSet(uint16_t type) const {
  auto* variant = static_cast<TVariant*>(record->pvResult);
  variant->vt = type;
  std::memset(&variant->value, 0, sizeof variant->value);
  return variant;
}

void TQuery::WriteBytes(const void* data, int32_t size) const {
  if (Size() < size) RaiseBufferSize(size);
  std::memcpy(Buffer(), data, static_cast<size_t>(size));
}

void TQuery::WriteNumber(int32_t value, const char* text) const {
  switch (kind) {
    case TResultKind::None:
      StoreInField(&value, sizeof value);
      return;
    case TResultKind::Binary:
      WriteBytes(&value, sizeof value);
      return;
    case TResultKind::Variant:
      VariantSet(VT_I4)->value.i4 = value;
      return;
    default: {
      char decimal[16];
      if (!text) {
        std::snprintf(decimal, sizeof decimal, "%d", value);
        text = decimal;
      }
      WriteText(text);
    }
  }
}

void TQuery::WriteVersion(int32_t value) const {
  const int16_t number = static_cast<int16_t>(value);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", number / 100, number % 100);
  WriteNumber(value, text);
}

bool IsLocalConfigHandle(void* handle) { return handle == LocalConfigHandleValue(); }

bool IsClientHandle(void* handle) {
  if (!handle || IsLocalConfigHandle(handle)) return false;
  return !HandleListFind(handle)->HasServer();
}

THandleUse BindingHandleGet(void* handle) {
  if (!handle) Raise(ZAV_E_HANDLE_WRONG_KIND);
  if (IsLocalConfigHandle(handle)) Raise(ZAV_E_HANDLE_BAD);
  return ServerHandleFind(handle);
}

void RequestOrRaise(TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments) {
  int32_t status = HandleRequestCall(handle, code, count, arguments);
  if (status != 0) Raise(static_cast<DWORD>(status));
}

int32_t QueryKindRequest(TClientHandle* handle, int32_t kind, void* answer, int32_t capacity, const char* text,
                         int32_t spare) {
  int32_t asked = kind;
  TKovexRequestArg arguments[3] = {KovexArgInput(&asked, sizeof asked), KovexArgOutput(answer, capacity), {}};
  int32_t count = 2;
  if (text) {
    arguments[2] = KovexArgInput(text, static_cast<int32_t>(std::strlen(text) + 1));
    count = 3;
  }
  int32_t status = HandleRequestCall(handle, KOVEX_REQ_QUERY, count, arguments);
  if (status == static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL))
    RaiseBufferSize(arguments[1].size > spare ? arguments[1].size - spare : arguments[1].size);
  if (status != 0) Raise(static_cast<DWORD>(status));
  return std::clamp(arguments[1].length, 0, capacity);
}

int32_t KeyEngineRun(void* handle, TZavHandleQueryA* record, const TKeyEntry* table, DWORD unknownCode) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    const size_t length = std::strlen(record->pszKey);
    // The parser cuts the text: it works on a copy, on the stack when short.
    char local[256];
    std::unique_ptr<char[]> large;
    char* copy = local;
    if (length >= sizeof local) {
      large.reset(new (std::nothrow) char[length + 1]);
      if (!large) Raise(ZAV_E_OUT_OF_MEMORY);
      copy = large.get();
    }
    std::memcpy(copy, record->pszKey, length + 1);
    TOptionParser parser(copy);
    char* word = parser.Keyword();
    if (!word) Raise(unknownCode);
    char* end = word + std::strlen(word);
    char* rest = end < copy + length ? end + 1 : end;
    const TKeyEntry* entry = nullptr;
    for (const TKeyEntry* candidate = table + 1; candidate->key && !entry; ++candidate)
      if (std::strcmp(candidate->key, word) == 0) entry = candidate;
    if (!entry) {
      if (std::strncmp(word, "Zavl", 4) != 0) Raise(unknownCode);
      entry = table;
    }
    TQuery query(handle, record, parser, rest);
    entry->handler(query);
    return 1;
  });
}

bool HandleNameGet(void* handle, char* buffer, int32_t size) {
  if (!buffer || size < 1 || t_naming) return false;
  t_naming = true;
  TZavHandleQueryA record{28, "HandleName", buffer, size, ZAV_FORMAT_TEXT};
  const bool named = KeyEngineRun(handle, &record, kQueryKeys, ZAV_E_QUERY_KEY_UNSUPPORTED) != 0;
  t_naming = false;
  if (!named) buffer[0] = '\0';
  return named;
}

}  // namespace zavio32

using namespace zavio32;

extern "C" {

ZAVAPI int32_t ZavHandleQueryA(HZAV handle, TZavHandleQueryA* query) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!query) Raise(ZAV_E_INPUT_BUFFER_NULL);
    if (query->iStructSize != 24 && query->iStructSize != 28) Raise(ZAV_E_STRUCT_SIZE);
    if (!query->pszKey) Raise(ZAV_E_STRUCT_NOT_INITIALIZED);
    if (query->iResultSize != 0 && !query->pvResult) Raise(ZAV_E_INPUT_BUFFER_NULL);
    return KeyEngineRun(handle, query, kQueryKeys, ZAV_E_QUERY_KEY_UNSUPPORTED);
  });
}

ZAVAPI int32_t ZavHandleConfigA(HZAV handle, TZavHandleQueryA* config) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!config) Raise(ZAV_E_INPUT_BUFFER_NULL);
    if (config->iStructSize < 28) Raise(ZAV_E_STRUCT_SIZE);
    if (!config->pszKey) Raise(ZAV_E_STRUCT_NOT_INITIALIZED);
    if (config->iResultSize != 0 && !config->pvResult) Raise(ZAV_E_INPUT_BUFFER_NULL);
    return KeyEngineRun(handle, config, kConfigKeys, ZAV_E_CONFIG_KEY_UNSUPPORTED);
  });
}

}  // extern "C"
