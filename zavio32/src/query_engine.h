// The query and configuration key engines: the record a handler works on,
// the format reductions, the answer writers and the requests they send.
#pragma once

#include <zavio32.h>

#include <classlib/optparse.h>
#include <platform/wintypes.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zavio32_internal.h"

namespace zavio32 {

// The 16-byte VARIANT record callers pass for the variant format.
struct TVariant {
  uint16_t vt;
  uint16_t reserved[3];
  union {
    int8_t i1;
    uint8_t ui1;
    int16_t i2;
    uint16_t ui2;
    int32_t i4;
    uint32_t ui4;
    int64_t i8;
    uint64_t ui8;
    float r4;
    double r8;
    uint8_t bytes[8];
  } value;
};
static_assert(sizeof(TVariant) == 16);

enum class TResultKind { None, Binary, Text, TextList, Variant };

// One run of a key: the caller's record, the parsed copy of its text and the
// kind the handler reduced the record to.
class TQuery {
 public:
  TQuery(void* handle, TZavHandleQueryA* record, TOptionParser& parser, char* rest)
      : handle(handle), record(record), parser(parser), rest(rest) {}

  bool Version2() const { return record->iStructSize >= 28; }
  int32_t Format() const { return Version2() ? record->iResultFormat : ZAV_FORMAT_TEXT_LIST; }
  char* Buffer() const { return static_cast<char*>(record->pvResult); }
  int32_t Size() const { return record->iResultSize; }
  bool Textual() const { return kind == TResultKind::Text || kind == TResultKind::TextList; }
  // The first word after the key, NULL when none.
  std::string NextWord() const;

  void ReduceText();
  void ReduceNumeric();
  void ReduceNumberOrText();

  // Writers for the reduced kind.
  void WriteText(const char* text) const;
  void WriteList(const std::vector<std::string>& entries) const;
  void WriteNumber(int32_t value, const char* text = nullptr) const;
  void WriteVersion(int32_t value) const;
  void WriteBytes(const void* data, int32_t size) const;
  // The caller's VARIANT, set to the type with a value of zeros.
  TVariant* VariantSet(uint16_t type) const;
  // The first 32 bits of the pvResult field itself.
  void StoreInField(const void* data, size_t size) const;

  void* handle;
  TZavHandleQueryA* record;
  TOptionParser& parser;
  char* rest;  // the text after the key word
  TResultKind kind = TResultKind::None;

 private:
  void Check();
};

typedef void (*TKeyHandler)(TQuery& query);
struct TKeyEntry {
  const char* key;
  TKeyHandler handler;
};
extern const TKeyEntry kQueryKeys[];
// Keys that concern whole servers.
void ServerEnumerateKey(TQuery& query);
void LocalServerStateKey(TQuery& query);
extern const TKeyEntry kConfigKeys[];

// Runs a key through a table; 1, or 0 with the failure stored.
int32_t KeyEngineRun(void* handle, TZavHandleQueryA* record, const TKeyEntry* table, DWORD unknownCode);

// A handle of the table that has a server binding; raises 0xE200000B for NULL
// and the client handle, 0xE2000009 for anything else.
THandleUse BindingHandleGet(void* handle);
bool IsLocalConfigHandle(void* handle);
bool IsClientHandle(void* handle);

// Request 15 of one kind into answer (capacity bytes); answers the length the
// server wrote. A too small answer raises 0xE200000E with the size it needs,
// less `spare`: bytes of the answer buffer that the caller does not need.
int32_t QueryKindRequest(TClientHandle* handle, int32_t kind, void* answer, int32_t capacity,
                         const char* text = nullptr, int32_t spare = 0);
// A request through procedure 7; a failure raises its status, with inserts
// from the server's result block.
void RequestOrRaise(TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments);

}  // namespace zavio32
