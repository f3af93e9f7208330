/*
 * Pins down the growing string, the delimiter-separated string, the list of null-terminated
 * strings and the tagged variant value. Tokens and Strings turn the two list-like classes into
 * vectors, so that a whole content is compared at once. Failures are looked at in two ways: by
 * default a raise arrives as a C++ exception, while a RecordingHandler in scope makes the raise
 * return, so that the failure value and the pending flag can be checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classlib/dstring.h"
#include "recording_handler.h"

namespace {

// The std::string is built from get() within the same expression, so the text outlives whatever
// Token returned.
std::vector<std::string> Tokens(const TDDelimiterString& s) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < s.Count(); ++i) out.push_back(s.Token(i).get());
  return out;
}

// The loop stays below Count because Strings answers null past the end, and a std::string must not
// be built from null.
std::vector<std::string> Strings(TDMszStringRO& m) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < m.Count(); ++i) out.push_back(m.Strings(i));
  return out;
}

// Overriding IsSorted is what switches Add from appending to inserting in order.
struct SortedMsz : TDMszString {
  bool IsSorted() override { return true; }
};

// A fresh string has no buffer. 129 appended characters must show just two capacities, and seen
// takes a value only when it differs from the last one.
TEST(DString, CapacityGrowsInSteps128) {
  TDString s;
  EXPECT_EQ(s.text, nullptr);
  std::vector<int32_t> seen;
  for (int i = 0; i < 129; ++i) {
    s.Append("x");
    if (seen.empty() || seen.back() != s.Capacity()) seen.push_back(s.Capacity());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{128, 256}));
  EXPECT_EQ(std::strlen(s.text), 129u);
}

TEST(DString, AssignAppendAndNumbers) {
  TDString s("abc");
  s = static_cast<const char*>(nullptr);  // unchanged
  EXPECT_STREQ(s.text, "abc");
  s.Append(nullptr);
  // The largest 32-bit unsigned value would come out as -1 if it were formatted as signed.
  s.AppendNumber(4294967295u);
  EXPECT_STREQ(s.text, "abc4294967295");
  // Source and destination share one buffer, which Append may have to reallocate while it still
  // needs the old text.
  s.Append(s.text);  // its own text
  EXPECT_STREQ(s.text, "abc4294967295abc4294967295");
  // Skipping 3 characters drops "abc"; source and destination overlap here.
  s = s.text + 3;  // a tail of itself
  EXPECT_STREQ(s.text, "4294967295abc4294967295");
  TDString copy(s);
  EXPECT_STREQ(copy.text, s.text);
  // Compares addresses, not texts: the copy must have a buffer of its own.
  EXPECT_NE(copy.text, s.text);
}

// In the first row the pieces are " a ", " ", "b " and "A". Blanks are cut and the piece left
// empty is dropped, which gives a, b and A. With skipLeadingBlanks off, leading blanks stay part
// of the token.
TEST(DDelimiterString, TokensSkipBlanksAndEmptyPieces) {
  struct Case {
    const char* text;
    bool skipLeading;
    std::vector<std::string> tokens;
  } cases[] = {
    {" a , ,b ,A", true, {"a", "b", "A"}},
    {" a, b", false, {" a", " b"}},
    {"", true, {}},
    {",,,", true, {}},
    {"one", true, {"one"}},
  };
  for (const Case& c : cases) {
    TDDelimiterString s(c.text, ',');
    // Set after construction, so the split must heed the flag as it stands when the tokens are
    // read.
    s.skipLeadingBlanks = c.skipLeading;
    EXPECT_EQ(Tokens(s), c.tokens) << c.text;
  }
  TDDelimiterString s("a,b", ',');
  // Two tokens have indexes 0 and 1. An index outside them answers null without a raise, which
  // would throw here.
  EXPECT_EQ(s.TokenDup(2), nullptr);
  EXPECT_EQ(s.TokenDup(-1), nullptr);
}

TEST(DDelimiterString, AddUniqueAndRemoveIgnoreCase) {
  TDDelimiterString s(" a , ,b ,A", ',');
  s.AddUnique("a");
  EXPECT_STREQ(s.text, " a , ,b ,A");
  // Drops both "a" and "A". The text is rebuilt from the tokens that remain, so the blanks and the
  // empty piece go as well.
  s.Remove("A");
  EXPECT_STREQ(s.text, "b");
  s.AddUnique("c");
  EXPECT_STREQ(s.text, "b,c");
  TDDelimiterString empty("", ';');
  // The first token of an empty text gets no delimiter in front.
  empty.Add("x");
  EXPECT_STREQ(empty.text, "x");
  TDDelimiterString blanks(" , ", ',');
  blanks.Remove("x");  // no token: unchanged
  EXPECT_STREQ(blanks.text, " , ");
}

// The size goes in as the room in the buffer and comes back as the bytes used. As a list, "x,y"
// needs 5 bytes: two characters, a null after each and a closing null. With room for 4 the call
// fails and reports 5, whereas the plain text form leaves a size that is too small as it was. A
// list without tokens is two nulls.
TEST(DDelimiterString, CopyTo) {
  struct Case {
    const char* text;
    bool asList;
    uint32_t size;
    bool result;
    uint32_t sizeAfter;
    // Built with an explicit length, since the nulls inside would otherwise end the string early.
    std::string bytes;
  } cases[] = {
    {"x,y", true, 5, true, 5, std::string("x\0y\0\0", 5)},
    {"x,y", true, 4, false, 5, ""},
    {"x,y", false, 4, true, 4, std::string("x,y\0", 4)},
    {"x,y", false, 2, false, 2, ""},
    {" , ", true, 10, true, 2, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    TDDelimiterString s(c.text, ',');
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t size = c.size;
    EXPECT_EQ(s.CopyTo(buffer, &size, c.asList), c.result) << c.text << " " << c.size;
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result) {
      EXPECT_EQ(std::string(buffer, size), c.bytes);
    }
  }
}

TEST(DMszString, CountLengthAndLookup) {
  TDMszStringRO view("a\0bc\0\0");
  EXPECT_EQ(view.Count(), 2);
  // Counts the null between the strings but not the one that ends the last string: 1 + 1 + 2 = 4.
  EXPECT_EQ(view.Length(), 4);
  EXPECT_EQ(view.IndexOf("BC"), 1);
  EXPECT_EQ(view.IndexOf("x"), -1);
  TDMszStringRO empty(nullptr);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Length(), 0);
}

TEST(DMszString, SortedAddKeepsCaseInsensitiveOrder) {
  SortedMsz m;
  for (const char* t : {"b", "A", "c"}) m.Add(t);
  EXPECT_EQ(Strings(m), (std::vector<std::string>{"A", "b", "c"}));
  // "B" is found through the stored "b", so the search ignores case just as the order does.
  for (const char* t : {"A", "b", "c", "B"}) EXPECT_GE(m.IndexOf(t), 0) << t;
  const char* added = m.Add("a");  // goes before the equal "A"
  EXPECT_STREQ(added, "a");
  EXPECT_EQ(Strings(m), (std::vector<std::string>{"a", "A", "b", "c"}));
}

TEST(DMszString, AppendGrowsPastManyStrings) {
  TDMszString m;
  std::string longText(300, 'q');
  for (int i = 0; i < 20; ++i) m.Append(longText.c_str());
  EXPECT_EQ(m.Count(), 20);
  // 300 characters and a null for each string, less the null of the last one: 6019.
  EXPECT_EQ(m.Length(), 20 * 301 - 1);
}

TEST(DMszString, AssignListTrimsAndSkipsEmptyItems) {
  TDMszString m;
  m.Append("old");
  m.AssignList(" a, b ,,c ");
  EXPECT_EQ(Strings(m), (std::vector<std::string>{"a", "b", "c"}));
  // A null list leaves the three items in place, unlike a list text, which replaced "old".
  m.AssignList(nullptr);
  EXPECT_EQ(m.Count(), 3);
  TDMszString copy;
  copy.Assign(m);
  EXPECT_EQ(Strings(copy), Strings(m));
}

TEST(DMszString, ReadOnlyRefusesChanges) {
  TDMszStringRO view("a\0\0");
  struct Case {
    const char* name;
    void (*change)(TDMszStringRO&);
  } cases[] = {
    {"Add", [](TDMszStringRO& v) { v.Add("x"); }},
    {"Append", [](TDMszStringRO& v) { v.Append("x"); }},
    {"AssignList", [](TDMszStringRO& v) { v.AssignList("x"); }},
    {"Assign", [](TDMszStringRO& v) {
       // Even an empty source is refused, so the check does not depend on there being something to
       // copy.
       TDMszString other;
       v.Assign(other);
     }},
  };
  for (const Case& c : cases) {
    try {
      c.change(view);
      ADD_FAILURE() << c.name;
    } catch (const GException<TStringsConst>& x) {
      EXPECT_STREQ(x.Message(), "This TDMszString object is ready-only") << c.name;
    }
    // Declared after the try block, so the first call throws and the second one returns. One raise
    // is expected, not a second from some inner call.
    RecordingHandler handler;
    c.change(view);
    EXPECT_EQ(handler.raised, 1) << c.name;
  }
  RecordingHandler handler;
  EXPECT_EQ(view.Add("x"), nullptr);
  // Add has already cleared the pending flag, and its null is the sign of failure.
  EXPECT_FALSE(handler.TestAndClear());
  EXPECT_EQ(view.Count(), 1);
}

TEST(DMszString, StringsOutOfRange) {
  TDMszStringRO view("a\0\0");
  RecordingHandler handler;
  EXPECT_EQ(view.Strings(1), nullptr);
  EXPECT_EQ(handler.message, "index out of range - 1");
  EXPECT_FALSE(handler.TestAndClear());
}

// Int and UInt have their own vt, 22 and 23, but share the type codes of int32_t and uint32_t.
// Likewise bool and uint8_t differ in vt and share 0x1002, so the type code alone does not
// identify the stored type.
TEST(VariantValue, TypesAndCodes) {
  struct Case {
    TVariantValue value;
    uint16_t vt;
    uint32_t typeCode;
  } cases[] = {
    {TVariantValue(), 0, 0},
    {TVariantValue(true), 11, 0x1002},
    {TVariantValue(int8_t(-1)), 16, 0x1001},
    {TVariantValue(uint8_t(1)), 17, 0x1002},
    {TVariantValue(int16_t(-2)), 2, 0x1003},
    {TVariantValue(uint16_t(2)), 18, 0x1004},
    {TVariantValue(int32_t(-3)), 3, 0x1007},
    {TVariantValue(uint32_t(3)), 19, 0x1008},
    {TVariantValue::Int(-4), 22, 0x1007},
    {TVariantValue::UInt(4), 23, 0x1008},
    {TVariantValue(int64_t(-5)), 20, 0x100B},
    {TVariantValue(uint64_t(5)), 21, 0x100C},
    {TVariantValue(1.5f), 4, 0x100D},
    {TVariantValue(2.5), 5, 0x100E},
    {TVariantValue("t"), 30, 0x2011},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.vt, c.vt);
    EXPECT_EQ(c.value.typeCode, c.typeCode) << c.vt;
    EXPECT_EQ(c.value.reserved, 0);
    // Text can be stored and read back but counts as unsupported; the empty value counts as
    // supported.
    EXPECT_EQ(c.value.IsSupported(), c.vt != 30) << c.vt;
  }
}

TEST(VariantValue, GettersAcceptOnlyTheirTypes) {
  TVariantValue v = TVariantValue::Int(-7);
  EXPECT_EQ(v.AsInt32(), -7);
  EXPECT_EQ(v.AsInt(), -7);
  int32_t out = 0;
  EXPECT_EQ(v.Get(out), -7);
  EXPECT_EQ(out, -7);
  try {
    // The value would fit in 64 bits, yet the getter goes by the stored type and does not widen.
    v.AsInt64();
    ADD_FAILURE();
  } catch (const TXBase& x) {
    EXPECT_STREQ(x.Message(), "Variant type mismatch");
    EXPECT_EQ(x.Code(), 0u);
  }
  EXPECT_TRUE(TVariantValue(true).AsBool());
  EXPECT_EQ(TVariantValue(uint64_t(1) << 40).AsUInt64(), uint64_t(1) << 40);
  EXPECT_EQ(TVariantValue(2.5).AsDouble(), 2.5);
  EXPECT_STREQ(TVariantValue("t").AsText(), "t");
  RecordingHandler handler;
  // With the raise returning, the getter answers 0 and leaves the flag pending, so 0 alone does
  // not tell a failure from a stored zero.
  EXPECT_EQ(TVariantValue(1.5f).AsUInt16(), 0);
  EXPECT_TRUE(handler.TestAndClear());
  TVariantValue cleared(uint32_t(9));
  // Clear resets the type and leaves the payload bytes, so the union must not be read without
  // looking at vt.
  cleared.Clear();
  EXPECT_EQ(cleared.vt, 0);
  EXPECT_EQ(cleared.u.u32, 9u);
}

}  // namespace
