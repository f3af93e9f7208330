#include <qvcl/QStrInt.h>
#include <qvcl/QStrUtil.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace qvcl;

namespace {
int Sign(int v) { return (v > 0) - (v < 0); }
TSysCharSet Chars(const char* s) {
  TSysCharSet set;
  for (; *s; ++s) set.Include(*s);
  return set;
}
}  // namespace

TEST(QStrUtil, NumberAwareComparison) {
  struct Case {
    const char *a, *b;
    bool text;
    int sign;
  } cases[] = {
      {"Board2", "Board10", true, -1}, {"a10", "a9", false, 1},   {"a01", "a1", false, -1},
      {"abc", "abd", false, -1},       {"Board12x", "Board9x", true, -1},
      {"board9", "BOARD10", true, -1}, {"x1234567890", "x2", true, -1},  // ten digits: characters decide
      {"abc", "ABC", true, 0},         {"abc", "ABC", false, 1},         {"", "a", true, -1},
  };
  for (auto& c : cases) {
    int got = c.text ? StrCompareIntText(c.a, c.b) : StrCompareInt(c.a, c.b);
    EXPECT_EQ(Sign(got), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(StrCompareIntText("Board2", "Board10"), -8);
  EXPECT_EQ(StrCompareIntText("abc", "abcd"), -1);
  std::int32_t diff = 0;
  EXPECT_EQ(StrMatchTo("abcX", "abcY", diff), 3);
  EXPECT_EQ(diff, 'X' - 'Y');
}

TEST(QStrUtil, NumberParsers) {
  AnsiString s = "-x";
  std::int32_t n = 7;
  EXPECT_FALSE(bStrInt(s, n));
  EXPECT_EQ(s, "-x");
  EXPECT_EQ(n, 0);
  s = "12ab";
  EXPECT_TRUE(bStrInt(s, n));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(s, "ab");
  s = "-42;";
  EXPECT_TRUE(bStrLongInt(s, n));
  EXPECT_EQ(n, -42);
  EXPECT_EQ(s, ";");

  std::uint16_t w = 0;
  s = "1F;";
  EXPECT_TRUE(bStrHex(s, w));
  EXPECT_EQ(w, 0x1F);
  EXPECT_EQ(s, "");  // the character that ended the number goes too
  s = "12345";
  EXPECT_TRUE(bStrHex(s, w));
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(s, "");  // the fifth digit is taken and dropped
  s = "0000fFx";
  EXPECT_TRUE(bStrHex(s, w));
  EXPECT_EQ(w, 0xFF);
  s = "g1";
  EXPECT_FALSE(bStrHex(s, w));
  EXPECT_EQ(s, "g1");
  std::uint32_t l = 0;
  s = "DEADbeef9z";
  EXPECT_TRUE(bStrLongHex(s, l));
  EXPECT_EQ(l, 0xEADBEEF9u);  // a value with its top bit set does not count as full, so it wraps on
  EXPECT_EQ(s, "");
  s = "1234567890";
  EXPECT_TRUE(bStrLongHex(s, l));
  EXPECT_EQ(l, 0x12345678u);
  EXPECT_EQ(s, "0");

  long double x = 0;
  s = ".5x";
  EXPECT_TRUE(bStrReal(s, x));
  EXPECT_DOUBLE_EQ(static_cast<double>(x), 0.5);
  EXPECT_EQ(s, "x");
  s = "-";
  EXPECT_FALSE(bStrReal(s, x));
  EXPECT_EQ(s, "-");
  s = "-12.25e3";
  EXPECT_TRUE(bStrReal(s, x));
  EXPECT_DOUBLE_EQ(static_cast<double>(x), -12.25);
  EXPECT_EQ(s, "e3");
  s = "1.12345678901234567899";
  EXPECT_TRUE(bStrReal(s, x));
  EXPECT_NEAR(static_cast<double>(x), 1.123456789012345, 1e-15);
  EXPECT_EQ(s, "");
}

TEST(QStrUtil, Writers) {
  struct Case {
    AnsiString got, want;
  } cases[] = {
      {sDW(0xFFFFFFFFu), "4294967295"}, {sInt(-5), "-5"}, {sComp(-9000000000LL), "-9000000000"},
      {sBitsB(5), "00000101"}, {sHexW(0xAB), "00AB"}, {sHexL(0xDEADBEEF), "DEADBEEF"},
      {sChar('A'), "'A'"}, {sChar('\t'), "#9"}, {sCharSet(Chars("abcx")), "'a'-'c', 'x'"},
      {sCharSet(Chars("q")), "'q'"}, {sTECompare(cGreater), "greater"}, {AnsiString(1, chTECompare(cLess)), "<"},
      {sTERange(rg_GEqual), ">="}, {sPlural(1), ""}, {sPlural(0), "s"}, {sReal(3.14159L, 2), "3.14"},
      {sVarRec(true), "True"}, {sVarRec(1.5), "1.5"}, {sVarRec(TVarRec::Currency(125000)), "12.5"},
      {sVarRec(AnsiString("t")), "t"}, {sPointer(reinterpret_cast<void*>(std::uintptr_t(0x12345678))), "1234:5678"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);

  struct Real {
    int decimals;
    long double x;
    const char* want;
  } reals[] = {{2, 3.14159L, "3.14"}, {2, 3.0L, "3"},     {2, 123.456L, "123.46"}, {2, 100.0L, "100"},
               {2, -1.05L, "-1.05"},  {2, 1.10L, "1.1"},  {2, 9.999L, "10"},       {0, 0.4L, "0"}};
  for (auto& r : reals) {
    AnsiString s = "junk";
    RealStr(r.decimals, r.x, s);
    EXPECT_EQ(s, r.want) << static_cast<double>(r.x);
  }

  AnsiString s = "x";
  TsBits(5, 40, s);
  EXPECT_EQ(s.size(), 33u);  // limited to 32 digits
  s.clear();
  TsCharHex('A', s);
  TsCharHex('\n', s);
  EXPECT_EQ(s, "A 0A");

  TVarRec args[] = {TVarRec(1), TVarRec(AnsiString()), TVarRec(AnsiString("c"))};
  EXPECT_EQ(sListDelimited(args, 2, ", "), "1, , c");
  EXPECT_EQ(sListDelimited(args, 2, ", ", {laf_ArgsSkipEmpty}), "1, c");
  s = "head";
  StrAddListDelimited(s, args, 2, ";", {laf_ArgsSkipEmpty});
  EXPECT_EQ(s, "head;1;c");
  s = "head";
  StrAddListDelimited(s, args, 0, ";", {laf_ArgsNoDelimitBefore});
  EXPECT_EQ(s, "head1");
  s = "head";
  StrAddListDelimited(s, args + 1, 0, ";", {laf_ArgsSkipEmpty});
  EXPECT_EQ(s, "head");
}

TEST(QStrUtil, PaddingAndStripping) {
  AnsiString s = "ab";
  StrPadCenter(s, 5, '*');
  EXPECT_EQ(s, "*ab**");
  s = "1234567";
  StrFillNthRight(s, 3, ',');
  EXPECT_EQ(s, "1,234,567");
  s = "123456";
  StrFillNthRight(s, 3, ',');
  EXPECT_EQ(s, "123,456");
  s = "abc";
  StrCapitalize(s);
  EXPECT_EQ(s, "Abc");
  s = "ab1";
  StrCapitalize(s);
  EXPECT_EQ(s, "ab1");
  s = "  x y  ";
  EXPECT_EQ(iStrStripLeft(s, Chars(" ")), 2);
  EXPECT_EQ(iStrStripRight(s, Chars(" ")), 2);
  EXPECT_EQ(s, "x y");
  StrStrip(s, Chars(" "));
  EXPECT_EQ(s, "xy");
  s = "\xe4" "aZ";
  StrUpperCase(s);
  EXPECT_EQ(s, "\xe4" "AZ");  // only a..z change
}

TEST(QStrUtil, SearchSplitSubstitute) {
  EXPECT_EQ(iStrScan("aab", 1, 1, "aaab"), 0);  // the partial match moves the search past the real one
  EXPECT_EQ(iStrScan("ab", 1, 2, "abxab"), 4);
  EXPECT_EQ(iStrScan("ab", 5, 1, "abxab"), 0);
  EXPECT_EQ(iStrNthMatch("b", 1, ""), 0);
  AnsiString s = "aba";
  StrSubstitute(s, "a", "aa");
  EXPECT_EQ(s, "aabaa");
  s = "&Open";
  StrSubstitute(s, "&", "");
  EXPECT_EQ(s, "Open");

  AnsiString token, sep;
  s = "one,, two";
  EXPECT_TRUE(bStrToken(s, Chars(", "), token, sep));
  EXPECT_EQ(token, "one");
  EXPECT_EQ(sep, ",, ");
  EXPECT_EQ(s, "two");
  s.clear();
  EXPECT_FALSE(bStrToken(s, Chars(","), token, sep));

  auto left = StrSplitCharLeft("a=b=c", Chars("="));
  EXPECT_EQ(left.Before, "a");
  EXPECT_EQ(left.After, "b=c");
  EXPECT_EQ(left.Ch, '=');
  auto right = StrSplitCharRight("a=b=c", Chars("="));
  EXPECT_EQ(right.Before, "a=b");
  EXPECT_EQ(right.After, "c");
  auto none = StrSplitCharRight("abc", Chars("="));
  EXPECT_EQ(none.Before, "");
  EXPECT_EQ(none.After, "abc");
  EXPECT_EQ(none.Ch, '\0');
  auto split = StrSplitRight("name123", Chars("0123456789"));
  EXPECT_EQ(split.Before, "name");
  EXPECT_EQ(split.After, "123");

  auto tokens = StrTokenize("a, b", Chars(" "), Chars(","), {tt_WhiteSpace, tt_Text, tt_Delimiter});
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].Text, "a");
  EXPECT_EQ(tokens[1].TokenType, tt_Delimiter);
  EXPECT_EQ(tokens[1].Position, 2);
  EXPECT_EQ(tokens[2].TokenType, tt_WhiteSpace);
  EXPECT_EQ(tokens[3].Position, 4);
  auto texts = StrTokenize("a,,b", Chars(" "), Chars(","), {tt_Text});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].Text, "b");
  EXPECT_EQ(StrTokenize("", Chars(" "), Chars(","), {tt_Text}).size(), 0u);

  AnsiString e;
  EXPECT_EQ(chStrGet(e), ' ');
  EXPECT_EQ(iStrNthIn("a1b2c3", 2, Chars("0123456789")), 4);
  EXPECT_EQ(iStrLastIn("a1b2c3x", Chars("0123456789")), 6);
}

TEST(QStrUtil, CharacterArraysAndBlocks) {
  char buf[80];
  AnsiString longText(100, 'z');
  StrToAsciiz(longText, buf);
  EXPECT_EQ(std::strlen(buf), 79u);
  AnsiString back;
  AsciizToStr(buf, back);
  EXPECT_EQ(back.size(), 79u);
  AsciizToStr3("key=value", '=', 20, back);
  EXPECT_EQ(back, "key");
  AnsiString z("ab\0cd", 5);
  StrZSetLength(z);
  EXPECT_EQ(z, "ab");

  char* block = nullptr;
  ASSERT_TRUE(bStrDynCopy("hello", block));
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(AnsiString(block + 1, 5), "hello");
  std::uint16_t size;
  std::memcpy(&size, block - 2, 2);
  EXPECT_EQ(size, 8);
  StrDealloc(block);
  EXPECT_EQ(block, nullptr);
  char* big = reinterpret_cast<char*>(1);
  EXPECT_FALSE(bStrAlloc(big, 70000));
  EXPECT_EQ(big, reinterpret_cast<char*>(1));
}
