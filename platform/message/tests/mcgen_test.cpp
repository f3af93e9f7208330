#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using trovix::test::BinDir;

struct McgenRun {
  int status;
  std::string output;
  std::string table;
  std::string header;
};

McgenRun RunMcgen(const std::filesystem::path& folder, const std::string& source) {
  std::ofstream(folder / "in.mc") << source;
  trovix::test::ChildProcess mcgen((BinDir() / "mcgen").string(),
                                   {(folder / "in.mc").string(), (folder / "out.cpp").string(),
                                    (folder / "out.h").string(), "sample"});
  McgenRun run{mcgen.Wait(std::chrono::seconds(20)).value_or(-1), mcgen.Output(), {}, {}};
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  run.table = slurp(folder / "out.cpp");
  run.header = slurp(folder / "out.h");
  return run;
}

TEST(Mcgen, WritesSortedTableAndSymbolicNames) {
  trovix::test::ScopedSystemRoot root;
  McgenRun run = RunMcgen(root.path(),
                          "FacilityNames=(Zav=0x2200:FACILITY_ZAV)\n"
                          "MessageId=0x33\nSeverity=Error\nFacility=Zav\nSymbolicName=LATER\nLanguage=English\n"
                          "Tab\there \"quoted\" and 8-bit \xE9.\n.\n"
                          "MessageId=0x32\nSymbolicName=EARLIER\nLanguage=English\nFirst.\nSecond.\n.\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.header.find("#define FACILITY_ZAV 0x00002200"), std::string::npos) << run.header;
  EXPECT_NE(run.header.find("#define LATER 0xE2000033u"), std::string::npos) << run.header;
  EXPECT_NE(run.header.find("#define EARLIER 0xE2000032u"), std::string::npos) << run.header;
  size_t earlier = run.table.find("{0xE2000032u, 0x00000409, \"First.\\015\\012Second.\\015\\012\"}");
  size_t later = run.table.find("{0xE2000033u, 0x00000409, \"Tab\\011here \\\"quoted\\\" and 8-bit \\351.\\015\\012\"}");
  EXPECT_NE(earlier, std::string::npos) << run.table;
  EXPECT_NE(later, std::string::npos) << run.table;
  EXPECT_LT(earlier, later);
  EXPECT_NE(run.table.find("\"sample\""), std::string::npos);
}

TEST(Mcgen, RejectsBrokenSourcesWithTheirLine) {
  trovix::test::ScopedSystemRoot root;
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"MessageId=1\nLanguage=English\nno end\n", "in.mc:3: message text not ended"},
      {"MessageId=1\nSeverity=Fatal\n", "in.mc:2: unknown severity \"Fatal\""},
      {"SymbolicName=X\n", "in.mc:1: symbolicname before the first MessageId"},
      {"MessageId=1\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n", "defined twice"},
      {"MessageId=zz\n", "in.mc:1: bad MessageId"},
      {"MessageId=1\nMessageId=2\n", "in.mc:2: message without text"},
  };
  for (const auto& c : cases) {
    McgenRun run = RunMcgen(root.path(), c.source);
    EXPECT_EQ(run.status, 1) << c.source;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

}  // namespace
