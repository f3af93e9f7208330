// The query and configuration key tables and their handlers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "query_engine.h"

namespace zavio32 {
namespace {

constexpr int32_t kClientVersion = 741;

// ---- request 18: keys the board's operating system answers ----

// The variant's value as 1, 2, 4 or 8 raw bytes; 0 for other types.
int32_t VariantByteSize(uint16_t vt) {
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
      int32_t first;
      std::memcpy(&first, variant.value.bytes, 4);
      return first;
    }
    case VT_R8: {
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
  query.ReduceNumberOrText();
  TClientHandle* handle = BindingHandleGet(query.handle);
  alignas(8) uint8_t local[16] = {};
  const bool direct = query.Size() >= 16;
  uint8_t* answer = direct ? reinterpret_cast<uint8_t*>(query.Buffer()) : local;
  const int32_t capacity = direct ? query.Size() : static_cast<int32_t>(sizeof local);
  int32_t format = query.record->iStructSize >= 28 ? query.record->iResultFormat : ZAV_FORMAT_TEXT_LIST;
  const char* key = query.record->pszKey;
  TKovexRequestArg arguments[3] = {KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)),
                                   KovexArgOutput(answer, capacity), KovexArgInOut(&format, 4, 4)};
  RequestOrRaise(handle, KOVEX_REQ_PENDING_RESULT, 3, arguments);
  const int32_t size = std::clamp(arguments[1].length, 0, capacity);
  // Bytes that pass as they came; from the local buffer they must fit the caller's.
  auto passBytes = [&] {
    if (direct) return;
    if (size > query.Size()) Raise(BufferSizeErrorSet(static_cast<DWORD>(size)));
    std::memcpy(query.Buffer(), local, static_cast<size_t>(size));
  };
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
      int16_t i2 = 0;
      int32_t i4 = 0;
      int64_t i8 = 0;
      if (size == 2) std::memcpy(&i2, answer, 2);
      if (size == 4) std::memcpy(&i4, answer, 4);
      if (size == 8) std::memcpy(&i8, answer, 8);
      if (query.kind == TResultKind::None) {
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
      if (size == 2) std::snprintf(decimal, sizeof decimal, "%d", i2);
      else if (size == 4) std::snprintf(decimal, sizeof decimal, "%d", i4);
      else if (size == 8) std::snprintf(decimal, sizeof decimal, "%" PRIu64, static_cast<uint64_t>(i8));
      else Raise(ZAV_E_QUERY_FORMAT);
      text(decimal);
      return;
    }
    case ZAV_FORMAT_TEXT_LIST:
      if (query.kind == TResultKind::Binary || query.Textual()) {
        passBytes();
        return;
      }
      Raise(ZAV_E_QUERY_FORMAT);
    case ZAV_FORMAT_VARIANT: {
      if (size < static_cast<int32_t>(sizeof(TVariant))) Raise(ZAV_E_QUERY_FORMAT);
      TVariant variant;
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
  if (!query.handle) return query.WriteText("NULL");
  if (IsLocalConfigHandle(query.handle)) return query.WriteText("\\\\$KovexLocalConfig");
  if (IsClientHandle(query.handle)) return query.WriteText("\\\\$Client");
  TClientHandle* handle = BindingHandleGet(query.handle);
  char answer[257] = {};
  int32_t length = QueryKindRequest(handle, 3, answer, 256);
  answer[length] = '\0';
  std::string name = std::string(handle->binding->name) + answer;
  query.WriteText(name.c_str());
}

void ClientVersionKey(TQuery& query) {
  query.ReduceNumberOrText();
  query.WriteVersion(kClientVersion);
}

void LocalSvcPtrKey(TQuery& query) {
  query.ReduceNumeric();
  TClientHandle* handle = BindingHandleGet(query.handle);
  const uint64_t address = reinterpret_cast<uintptr_t>(handle->binding->Services());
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

// ---- configuration keys ----

void ZavlConfigFallback(TQuery& query) {
  TClientHandle* handle = BindingHandleGet(query.handle);
  const TZavHandleQueryA& record = *query.record;
  // The record's 32-bit wire form: size, key pointer as 0, the low half of pvResult, size, format.
  int32_t wire[5] = {20, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(record.pvResult)), record.iResultSize,
                     record.iResultFormat};
  const char* key = record.pszKey;
  TKovexRequestArg arguments[3] = {
      KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)), KovexArgInput(wire, sizeof wire),
      KovexArgInOut(record.pvResult, std::max(record.iResultSize, 0), std::max(record.iResultSize, 0))};
  RequestOrRaise(handle, KOVEX_REQ_SYS_COMMAND, 3, arguments);
}

void ServerControlKey(TQuery& query) {
  TClientHandle* handle = BindingHandleGet(query.handle);
  TZavHandleQueryA& record = *query.record;
  const char* key = record.pszKey;
  TKovexRequestArg arguments[2] = {KovexArgInput(key, static_cast<int32_t>(std::strlen(key) + 1)), {}};
  if (record.pvResult && record.iResultSize > 0)
    arguments[1] = KovexArgInOut(record.pvResult, record.iResultSize, record.iResultSize);
  else
    arguments[1] = KovexArgInput(&record.pvResult, 4);
  RequestOrRaise(handle, KOVEX_REQ_SERVER_CONTROL, 2, arguments);
}

void ZavlReloadKey(TQuery& query) {
  RequestOrRaise(BindingHandleGet(query.handle), KOVEX_REQ_ZAVL_RELOAD, 0, nullptr);
}
void ZavlResetKey(TQuery& query) {
  RequestOrRaise(BindingHandleGet(query.handle), KOVEX_REQ_ZAV_RESET, 0, nullptr);
}
void ServerCacheFlushKey(TQuery&) { BindingsForgetKeptHandles(); }

void HardwareWriteKey(TQuery& query) {
  TClientHandle* handle = BindingHandleGet(query.handle);
  while (*query.rest == ' ') ++query.rest;
  if (!*query.rest) Raise(ZAV_E_CONFIG_KEY_UNSUPPORTED);
  TZavHandleQueryA& record = *query.record;
  TKovexRequestArg arguments[2] = {KovexArgInput(query.rest, static_cast<int32_t>(std::strlen(query.rest) + 1)),
                                   KovexArgInput(record.pvResult, std::max(record.iResultSize, 0))};
  RequestOrRaise(handle, KOVEX_REQ_HARDWARE_WRITE, 2, arguments);
}

}  // namespace

const TKeyEntry kQueryKeys[] = {
    {"ZavQuery", ZavQueryFallback},
    {"HandleName", HandleNameKey},
    {"ClientVersion", ClientVersionKey},
    {"ZavlVersion", ZavlVersionKey},
    {"LocalSvcPtr_sys", LocalSvcPtrKey},
    {nullptr, nullptr},
};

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
