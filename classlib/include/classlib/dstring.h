// Growable strings, delimited strings, multi-strings and variant values.
#ifndef CLASSLIB_DSTRING_H
#define CLASSLIB_DSTRING_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "classlib/lists.h"

class TDString {
 public:
  explicit TDString(const char* text = nullptr);
  TDString(const TDString& other);
  ~TDString();

  bool CapacitySet(int32_t n);
  TDString& operator=(const char* text);
  TDString& operator=(const TDString& other);
  void Append(const char* text);
  void AppendNumber(uint32_t n);
  int32_t Capacity() const { return capacity; }
  int32_t Length() const;

  char* text = nullptr;
  int32_t capacity = 0;
};

struct TFreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, TFreeDeleter> TTextHolder;

class TDDelimiterString : public TDString {
 public:
  TDDelimiterString(const char* text, char delimiter);
  using TDString::operator=;

  void Add(const char* token);
  void AddUnique(const char* token);
  void Remove(const char* token);
  int32_t Count() const;
  char* TokenDup(int32_t index) const;
  TTextHolder Token(int32_t index) const { return TTextHolder(TokenDup(index)); }
  bool CopyTo(char* buffer, uint32_t* size, bool asList) const;

  char delimiter[2];
  bool skipLeadingBlanks = true;

 private:
  // Calls visit(start, length) for each token in order; stops when it answers false.
  template <class F>
  void ForEachToken(F visit) const;
};

// A multi-string: NUL-terminated strings ended by an empty string. The
// read-only form looks at a buffer that someone else owns and refuses changes.
class TDMszStringRO : public TStringsConst {
 public:
  explicit TDMszStringRO(const char* buffer = nullptr) : buffer_(const_cast<char*>(buffer)), readOnly_(true) {}
  ~TDMszStringRO() override = default;
  TDMszStringRO(const TDMszStringRO&) = delete;
  TDMszStringRO& operator=(const TDMszStringRO&) = delete;

  int32_t Count() override;
  int32_t IndexOf(const char* text) override;
  const char* String(int32_t index) override;
  int32_t Length() const;
  const char* Buffer() const { return buffer_; }
  bool ReadOnly() const { return readOnly_; }

  // Changes; a read-only object raises "This TDMszString object is ready-only".
  char* Add(const char* text);
  char* Append(const char* text);
  void Assign(TStringsConst& strings);
  void AssignList(const char* text);

 protected:
  bool RefuseReadOnly();
  int32_t EndOffset() const;  // offset of the closing empty string
  void Empty();

  char* buffer_;
  bool readOnly_;
  int32_t capacity_ = 0;
};

class TDMszString : public TDMszStringRO {
 public:
  TDMszString() { readOnly_ = false; }
  ~TDMszString() override;
};

struct TVariantValue {
  TVariantValue() : vt(0), reserved(0), typeCode(0), u{} {}
  TVariantValue(bool v);
  TVariantValue(int8_t v);
  TVariantValue(uint8_t v);
  TVariantValue(int16_t v);
  TVariantValue(uint16_t v);
  TVariantValue(int32_t v);
  TVariantValue(uint32_t v);
  TVariantValue(int64_t v);
  TVariantValue(uint64_t v);
  TVariantValue(float v);
  TVariantValue(double v);
  TVariantValue(const char* v);
  // int and unsigned int have types of their own (VT_INT, VT_UINT), but are the
  // same C++ types as the 32-bit ones here.
  static TVariantValue Int(int v);
  static TVariantValue UInt(unsigned int v);

  void Clear() { vt = 0; }
  bool IsSupported() const;

  bool AsBool() const;
  int8_t AsInt8() const;
  uint8_t AsUInt8() const;
  int16_t AsInt16() const;
  uint16_t AsUInt16() const;
  int32_t AsInt() const { return AsInt32(); }
  int32_t AsInt32() const;
  uint32_t AsUInt() const { return AsUInt32(); }
  uint32_t AsUInt32() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsFloat() const;
  double AsDouble() const;
  const char* AsText() const;

  bool Get(bool& out) const { return out = AsBool(); }
  int8_t Get(int8_t& out) const { return out = AsInt8(); }
  uint8_t Get(uint8_t& out) const { return out = AsUInt8(); }
  int16_t Get(int16_t& out) const { return out = AsInt16(); }
  uint16_t Get(uint16_t& out) const { return out = AsUInt16(); }
  int32_t Get(int32_t& out) const { return out = AsInt32(); }
  uint32_t Get(uint32_t& out) const { return out = AsUInt32(); }
  int64_t Get(int64_t& out) const { return out = AsInt64(); }
  uint64_t Get(uint64_t& out) const { return out = AsUInt64(); }
  float Get(float& out) const { return out = AsFloat(); }
  double Get(double& out) const { return out = AsDouble(); }
  const char* Get(const char*& out) const { return out = AsText(); }

  uint16_t vt;
  uint16_t reserved;
  uint32_t typeCode;
  union {
    bool b;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    const char* text;
    uint8_t bytes[8];
  } u;
};
static_assert(sizeof(TVariantValue) == 16, "TVariantValue has the platform's VARIANT layout");

#endif
