/*
 * Text containers built on C heap blocks, and a tagged value type. Delimited text is split afresh
 * on each walk, so counting, copying and removing tokens share one tokenizer and no token table
 * has to be kept in step. A multi-string holds its strings back to back, each with its own zero,
 * and closes with one more zero; positions are found by walking from the start, and sorted adds
 * keep the case-insensitive order its binary search relies on. Code goes on running after a raise,
 * so methods also return a failure value. A value's tag decides which getter accepts it.
 */
#include "classlib/dstring.h"

#include <platform/wintypes.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
const uint32_t kNotEnoughMemory = 8;
const char kReadOnly[] = "This TDMszString object is ready-only";

bool IsBlank(char c) { return c == ' '; }
}  // namespace

// ---- TDString ----

TDString::TDString(const char* source) { *this = source; }

TDString::TDString(const TDString& other) { *this = other.text; }

TDString::~TDString() { std::free(text); }

int32_t TDString::Length() const { return text ? int32_t(std::strlen(text)) : 0; }

// Grows the block to hold n bytes, the closing zero included, and never shrinks it. A failed
// realloc leaves the old block intact, so callers can return on false with their text unchanged.
bool TDString::CapacitySet(int32_t n) {
  if (n <= capacity) return true;
  // Rounds up to a multiple of 128: n = 1 gives 128, 128 stays 128 and 129 gives 256.
  int32_t rounded = (n + 127) & ~127;
  char* grown = static_cast<char*>(std::realloc(text, size_t(rounded)));
  if (!grown) {
    TXBase().RaiseCode(kNotEnoughMemory);
    return false;
  }
  // A first block comes with uninitialised bytes; this zero makes it an empty string that Length
  // can read.
  if (!text) grown[0] = '\0';
  text = grown;
  capacity = rounded;
  return true;
}

// A null source leaves the present text as it is; only an empty string clears it.
TDString& TDString::operator=(const char* source) {
  if (!source) return *this;
  size_t length = std::strlen(source);
  // The source may overlap the destination here, which memcpy does not allow. A tail is no longer
  // than the text it comes from, so the block needs no growth.
  if (source >= text && source < text + capacity) {
    std::memmove(text, source, length + 1);  // a tail of our own text
    return *this;
  }
  if (!CapacitySet(int32_t(length + 1))) return *this;
  std::memcpy(text, source, length + 1);
  return *this;
}

TDString& TDString::operator=(const TDString& other) {
  if (this != &other) *this = other.text;
  return *this;
}

void TDString::Append(const char* source) {
  if (!source) return;
  size_t length = std::strlen(source);
  size_t used = size_t(Length());
  // Keeps the offset of a source inside our own block, because CapacitySet may move the block and
  // leave source dangling. With text "abc", Append(text + 1) has inside = 1 and yields "abcbc".
  ptrdiff_t inside = (text && source >= text && source < text + capacity) ? source - text : -1;
  if (!CapacitySet(int32_t(used + length + 1))) return;
  if (inside >= 0) source = text + inside;
  std::memmove(text + used, source, length);
  // The zero is written separately: when source is our own tail, its zero may just have been
  // overwritten by the first byte copied.
  text[used + length] = '\0';
}

void TDString::AppendNumber(uint32_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(n));
  Append(digits);
}

// ---- TDDelimiterString ----

TDDelimiterString::TDDelimiterString(const char* source, char delimiterChar) : TDString(source) {
  delimiter[0] = delimiterChar;
  delimiter[1] = '\0';
}

// Calls visit(start, length) for the tokens in order, until visit returns false. The pointers lead
// into text and are not zero-terminated, so visit must not change this string. With a comma as
// delimiter, "a b ,,c" gives "a b" and "c".
template <class F>
void TDDelimiterString::ForEachToken(F visit) const {
  if (!text) return;
  const char* p = text;
  while (true) {
    const char* end = std::strchr(p, delimiter[0]);
    if (!end) end = p + std::strlen(p);
    const char* start = p;
    if (skipLeadingBlanks)
      while (start < end && IsBlank(*start)) ++start;
    const char* last = end;
    while (last > start && IsBlank(last[-1])) --last;
    // Trailing blanks are cut in either mode, and a token left empty is passed over, so token
    // indexes count only tokens with text.
    if (last > start && !visit(start, size_t(last - start))) return;
    if (!*end) return;
    p = end + 1;
  }
}

int32_t TDDelimiterString::Count() const {
  int32_t n = 0;
  ForEachToken([&](const char*, size_t) {
    ++n;
    return true;
  });
  return n;
}

// Returns a malloc'ed copy that the caller must release with free. Null means a negative index, an
// index past the last token, or no memory.
char* TDDelimiterString::TokenDup(int32_t index) const {
  if (index < 0) return nullptr;
  char* copy = nullptr;
  int32_t i = 0;
  ForEachToken([&](const char* start, size_t length) {
    if (i++ != index) return true;
    copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) {
      std::memcpy(copy, start, length);
      copy[length] = '\0';
    }
    return false;
  });
  return copy;
}

void TDDelimiterString::Add(const char* token) {
  // The delimiter goes in only when there is text before it, so the first token gets none in
  // front.
  if (text && *text) Append(delimiter);
  Append(token);
}

void TDDelimiterString::AddUnique(const char* token) {
  if (!token) return;
  bool present = false;
  size_t tokenLength = std::strlen(token);
  ForEachToken([&](const char* start, size_t length) {
    // Both tests are needed: strncasecmp over the stored length alone would take a stored "ab" for
    // the token "abc".
    if (length == tokenLength && strncasecmp(start, token, length) == 0) present = true;
    return !present;
  });
  // Adding waits until the walk is over, since Append may move the block that the walk points
  // into.
  if (!present) Add(token);
}

// Drops every token that matches regardless of case by rebuilding the string from the others. The
// rebuild also tidies up: removing "b" from "a,B ,,c" leaves "a,c".
void TDDelimiterString::Remove(const char* token) {
  if (!token || Count() == 0) return;
  TDDelimiterString rebuilt(nullptr, delimiter[0]);
  size_t tokenLength = std::strlen(token);
  ForEachToken([&](const char* start, size_t length) {
    if (!(length == tokenLength && strncasecmp(start, token, length) == 0))
      rebuilt.Add(std::string(start, length).c_str());
    return true;
  });
  *this = rebuilt.text ? rebuilt.text : "";
}

// size carries the buffer's size in and the bytes used out. When the buffer is too small it
// receives the size needed and the result is false; a size of 2 or less fails at once and is left
// unchanged.
bool TDDelimiterString::CopyTo(char* buffer, uint32_t* size, bool asList) const {
  if (*size <= 2) return false;
  int32_t count = Count();
  if (count == 0) {
    // Two zeros read as an empty string and as an empty list alike, so asList does not matter
    // here.
    buffer[0] = buffer[1] = '\0';
    *size = 2;
    return true;
  }
  // Starts at 1 for the zero that closes the list. As a list, "a,bc" needs 1 + 2 + 3 = 6 bytes; as
  // plain text it needs 5.
  uint32_t needed = 1;
  if (asList) {
    ForEachToken([&](const char*, size_t length) {
      needed += uint32_t(length) + 1;
      return true;
    });
  } else {
    needed = uint32_t(std::strlen(text)) + 1;
  }
  if (needed > *size) {
    *size = needed;
    return false;
  }
  if (asList) {
    char* out = buffer;
    ForEachToken([&](const char* start, size_t length) {
      std::memcpy(out, start, length);
      out[length] = '\0';
      out += length + 1;
      return true;
    });
    *out = '\0';
  } else {
    std::memcpy(buffer, text, needed);
  }
  *size = needed;
  return true;
}

// ---- TDMszStringRO / TDMszString ----

int32_t TDMszStringRO::EndOffset() const {
  // Finds the offset of the zero that closes the list, which is where the next string goes: "a"
  // and "bc" give 2 + 3 = 5.
  if (!buffer_) return 0;
  int32_t p = 0;
  while (buffer_[p]) p += int32_t(std::strlen(buffer_ + p)) + 1;
  return p;
}

int32_t TDMszStringRO::Count() {
  if (!buffer_) return 0;
  int32_t n = 0;
  for (const char* p = buffer_; *p; p += std::strlen(p) + 1) ++n;
  return n;
}

int32_t TDMszStringRO::Length() const {
  int32_t end = EndOffset();
  return end > 0 ? end - 1 : 0;
}

// An index out of range gives null, and the error raised by CheckIndex is cleared again, so
// callers test only the result.
const char* TDMszStringRO::String(int32_t index) {
  if (!CheckIndex(index)) {
    TErrBase::Current()->TestAndClear();
    return nullptr;
  }
  const char* p = buffer_;
  for (int32_t i = 0; i < index; ++i) p += std::strlen(p) + 1;
  return p;
}

int32_t TDMszStringRO::IndexOf(const char* text) {
  if (!text || !buffer_) return -1;
  if (!IsSorted()) {
    int32_t i = 0;
    for (const char* p = buffer_; *p; p += std::strlen(p) + 1, ++i)
      if (strcasecmp(p, text) == 0) return i;
    return -1;
  }
  // Needs the strings in strcasecmp order, as sorted adds leave them. Each probe walks from the
  // start of the buffer, and among equal strings the one found need not be the first.
  int32_t lo = 0, hi = Count() - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = strcasecmp(String(mid), text);
    if (c == 0) return mid;
    if (c > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

bool TDMszStringRO::RefuseReadOnly() {
  if (!readOnly_) return false;
  GException<TStringsConst>().RaiseFormat("%s", kReadOnly);
  return true;
}

void TDMszStringRO::Empty() {
  if (buffer_ && capacity_ > 0) buffer_[0] = buffer_[1] = '\0';
}

char* TDMszStringRO::Append(const char* text) {
  if (!text) return nullptr;
  int32_t used = EndOffset();
  int32_t end = used + int32_t(std::strlen(text)) + 1;
  if (end >= capacity_) {
    if (RefuseReadOnly()) return nullptr;
    // Rounds up to a multiple of 256 above end, leaving room for the list's closing zero at
    // buffer_[end]: end = 10 gives 256, 256 gives 512.
    int32_t size = (end + 256) & ~255;
    if (size < end + 1) size = end + 1;
    char* grown = static_cast<char*>(std::realloc(buffer_, size_t(size)));
    if (!grown) {
      TXBase().RaiseCode(kNotEnoughMemory);
      return nullptr;
    }
    if (!buffer_) grown[0] = grown[1] = '\0';
    buffer_ = grown;
    capacity_ = size;
  }
  std::memcpy(buffer_ + used, text, size_t(end - used));
  buffer_[end] = '\0';
  return buffer_ + used;
}

// Returns the place of the stored string inside the buffer; a later add may move the buffer and
// make the pointer stale.
char* TDMszStringRO::Add(const char* text) {
  if (readOnly_) RefuseReadOnly();
  if (TErrBase::Current()->TestAndClear() || !text) return nullptr;
  if (!IsSorted()) return Append(text);
  int32_t at = -1;
  for (int32_t p = 0; buffer_ && buffer_[p]; p += int32_t(std::strlen(buffer_ + p)) + 1) {
    // Stops at the first string not less than text, so a duplicate goes in front of its equals.
    if (strcasecmp(text, buffer_ + p) <= 0) {
      at = p;
      break;
    }
  }
  if (at < 0) return Append(text);
  // Save the strings from the insertion point, cut there, append the new one,
  // then the saved ones again.
  TDMszString tail;
  for (const char* p = buffer_ + at; *p; p += std::strlen(p) + 1)
    if (!tail.Append(p)) return nullptr;
  buffer_[at] = '\0';
  if (!Append(text)) return nullptr;
  if (tail.Buffer())
    for (const char* p = tail.Buffer(); *p; p += std::strlen(p) + 1)
      if (!Append(p)) return nullptr;
  // Worked out from the offset only now, because the appends above may have moved the buffer.
  return buffer_ + at;
}

void TDMszStringRO::Assign(TStringsConst& strings) {
  if (RefuseReadOnly()) return;
  if (&strings == this) return;
  Empty();
  int32_t count = strings.Count();
  for (int32_t i = 0; i < count; ++i) {
    const char* s = strings.Strings(i);
    if (s) Add(s);
  }
}

void TDMszStringRO::AssignList(const char* text) {
  if (RefuseReadOnly() || !text) return;
  // Copied first, since text may point into the buffer that Empty is about to cut.
  std::string copy(text);
  Empty();
  size_t start = 0;
  while (start <= copy.size()) {
    size_t comma = copy.find(',', start);
    if (comma == std::string::npos) comma = copy.size();
    size_t first = start, last = comma;
    while (first < last && IsBlank(copy[first])) ++first;
    while (last > first && IsBlank(copy[last - 1])) --last;
    // Blank and empty parts are dropped: "a, b ,,c" adds "a", "b" and "c".
    if (last > first) Add(copy.substr(first, last - first).c_str());
    start = comma + 1;
  }
}

TDMszString::~TDMszString() { std::free(buffer_); }

// ---- TVariantValue ----

namespace {
void Mismatch() { TXBase().RaiseMessage("Variant type mismatch"); }
}  // namespace

#define VARIANT_CTOR(type, vtValue, code, member) \
  TVariantValue::TVariantValue(type v) : vt(vtValue), reserved(0), typeCode(code), u{} { u.member = v; }
VARIANT_CTOR(int8_t, VT_I1, 0x1001, i8)
VARIANT_CTOR(uint8_t, VT_UI1, 0x1002, u8)
VARIANT_CTOR(int16_t, VT_I2, 0x1003, i16)
VARIANT_CTOR(uint16_t, VT_UI2, 0x1004, u16)
VARIANT_CTOR(int32_t, VT_I4, 0x1007, i32)
VARIANT_CTOR(uint32_t, VT_UI4, 0x1008, u32)
VARIANT_CTOR(int64_t, VT_I8, 0x100B, i64)
VARIANT_CTOR(uint64_t, VT_UI8, 0x100C, u64)
VARIANT_CTOR(float, VT_R4, 0x100D, f)
VARIANT_CTOR(double, VT_R8, 0x100E, d)
VARIANT_CTOR(const char*, VT_LPSTR, 0x2011, text)
#undef VARIANT_CTOR

TVariantValue::TVariantValue(bool v) : vt(VT_BOOL), reserved(0), typeCode(0x1002), u{} { u.u16 = v ? 1 : 0; }

// int32_t is normally int itself, so overloading cannot tell the two apart. Only vt is changed
// afterwards; typeCode stays that of int32_t, and AsInt32 accepts both tags.
TVariantValue TVariantValue::Int(int v) {
  TVariantValue value = TVariantValue(int32_t(v));
  value.vt = VT_INT;
  return value;
}

TVariantValue TVariantValue::UInt(unsigned int v) {
  TVariantValue value = TVariantValue(uint32_t(v));
  value.vt = VT_UINT;
  return value;
}

// In the VT_ numbering 2 to 5 are VT_I2, VT_I4, VT_R4 and VT_R8, 11 is VT_BOOL, and 16 to 23 run
// from VT_I1 to VT_UINT.
bool TVariantValue::IsSupported() const {
  switch (vt) {
    case 0: case 2: case 3: case 4: case 5: case 10: case 11: case 0x4000:
      return true;
    default:
      return vt >= 16 && vt <= 23;
  }
}

// Getters do not convert: a VT_I2 value read through AsInt32 raises the mismatch and yields zero.
#define VARIANT_GET(name, type, member, accepted)  \
  type TVariantValue::name() const {               \
    if (!(accepted)) {                             \
      Mismatch();                                  \
      return static_cast<type>(0);                 \
    }                                              \
    return u.member;                               \
  }
VARIANT_GET(AsInt8, int8_t, i8, vt == VT_I1)
VARIANT_GET(AsUInt8, uint8_t, u8, vt == VT_UI1)
VARIANT_GET(AsInt16, int16_t, i16, vt == VT_I2)
VARIANT_GET(AsUInt16, uint16_t, u16, vt == VT_UI2)
VARIANT_GET(AsInt32, int32_t, i32, vt == VT_I4 || vt == VT_INT)
VARIANT_GET(AsUInt32, uint32_t, u32, vt == VT_UI4 || vt == VT_UINT)
VARIANT_GET(AsInt64, int64_t, i64, vt == VT_I8)
VARIANT_GET(AsUInt64, uint64_t, u64, vt == VT_UI8)
VARIANT_GET(AsFloat, float, f, vt == VT_R4)
VARIANT_GET(AsDouble, double, d, vt == VT_R8)
VARIANT_GET(AsText, const char*, text, vt == VT_LPSTR)
#undef VARIANT_GET

bool TVariantValue::AsBool() const {
  if (vt != VT_BOOL) {
    Mismatch();
    return false;
  }
  return u.u16 != 0;
}
