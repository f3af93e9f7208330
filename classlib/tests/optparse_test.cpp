/*
 * Checks how TOptionParser reads a keyword followed by bracketed groups out of one writable text.
 * The parser edits that buffer, so a test can look at the text itself after a call as well as at
 * the returned strings. Calls build on one another: a group handed out by Find or TakeOption is
 * gone for later calls, while NextOption moves on to the following group.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/optparse.h"

namespace {

// std::string can't be built from a null pointer, so null becomes a text of its own, distinct from
// the empty string that an empty group gives.
std::string Or(const char* s) { return s ? s : "(null)"; }

TEST(OptionParser, WalkThroughOneText) {
  char text[] = "Key  [a=1] [B = two words ] [flag]";
  TOptionParser parser(text);
  EXPECT_EQ(Or(parser.Keyword()), "Key");
  EXPECT_EQ(Or(parser.Find("b")), "two words");
  // Find cut out its group and one of the blanks beside it; offset 4 lies behind the keyword and
  // the character that ends it.
  EXPECT_EQ(std::string(text + 4), " [a=1] [flag]");
  EXPECT_EQ(Or(parser.Find("c")), "(null)");
  EXPECT_EQ(std::string(text + 4), " [a=1] [flag]");
  EXPECT_EQ(Or(parser.NextOption()), "a=1");
  EXPECT_EQ(Or(parser.NextOption()), "flag");
  EXPECT_EQ(Or(parser.NextOption()), "(null)");
}

// Each case: the text, whether to read the keyword first, the keyword, then a
// sequence of calls: "?name" is Find(name), "+" is NextOption().
TEST(OptionParser, Cases) {
  struct Case {
    const char* text;
    const char* keyword;  // nullptr: Keyword() answers null
    std::vector<std::string> calls;
    std::vector<std::string> answers;
  } cases[] = {
    {"Key[a=1]", "Key[a=1]", {"+", "?a"}, {"(null)", "(null)"}},
    {"[a=1]", nullptr, {"?a"}, {"1"}},
    {"[ab=1]", nullptr, {"?a"}, {"(null)"}},
    {"[ A =1]", nullptr, {"?a"}, {"1"}},
    {"[names=x]", nullptr, {"?name"}, {"(null)"}},
    {"Key [a=1", "Key", {"+", "?a"}, {"(null)", "(null)"}},
    {"Key [a=1] [a=2]", "Key", {"?a", "?a", "?a"}, {"1", "2", "(null)"}},
    {"Key [ ]", "Key", {"+", "+"}, {"", "(null)"}},
    {"", nullptr, {"+"}, {"(null)"}},
    {"   ", nullptr, {"+"}, {"(null)"}},
    {"Key [flag] [x = y]", "Key", {"?flag", "?x", "+"}, {"(null)", "y", "flag"}},
    {"Key [a=]", "Key", {"?a"}, {""}},
    {"Key [v== 3 ]", "Key", {"?v"}, {"= 3"}},
    {"Key junk [a=1] junk", "Key", {"+", "+"}, {"a=1", "(null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer(c.text);
    // Each case parses a fresh copy, because the parser writes into its buffer and the case texts
    // are literals.
    TOptionParser parser(buffer.data());
    EXPECT_EQ(Or(parser.Keyword()), Or(c.keyword));
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const std::string& call = c.calls[i];
      const char* answer = call == "+" ? parser.NextOption() : parser.Find(call.c_str() + 1);
      EXPECT_EQ(Or(answer), c.answers[i]) << "call " << i;
    }
  }
}

TEST(OptionParser, WithoutKeywordGroupsAreSearchedFromTheStart) {
  char text[] = "[a=1] [b]";
  TOptionParser parser(text);
  EXPECT_EQ(Or(parser.NextOption()), "a=1");
  EXPECT_EQ(Or(parser.NextOption()), "b");
}

TEST(OptionParser, LongGroupIsCutTo127Characters) {
  std::string content(200, 'z');
  std::string text = "K [" + content + "]";
  TOptionParser parser(text.data());
  parser.Keyword();
  EXPECT_EQ(Or(parser.NextOption()), content.substr(0, 127));
}

TEST(OptionParser, TakeOptionRemovesEachGroup) {
  char text[] = "Key [a] [b=2]  [c]";
  TOptionParser parser(text);
  parser.Keyword();
  EXPECT_EQ(Or(parser.TakeOption()), "a");
  EXPECT_EQ(Or(parser.TakeOption()), "b=2");
  // The text has closed up to [c]: both groups went together with the blanks that followed them.
  EXPECT_EQ(std::string(text + 4), "[c]");
  EXPECT_EQ(Or(parser.TakeOption()), "c");
  EXPECT_EQ(Or(parser.TakeOption()), "(null)");
}

}  // namespace
