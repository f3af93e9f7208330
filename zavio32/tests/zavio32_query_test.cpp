// Query and configuration keys through a client program against the stand-in
// server, which logs each request it receives and answers from canned answers
// the test writes: the record checks, the format reductions and conversions,
// the keys' requests and the replacement of a binding's service operations.
#include <gtest/gtest.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

class ZavQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TROVIX_COMPUTERNAME", "CLIENTPC", 1);
    answers_ = (root_.path() / "answers").string();
    Answers({});
  }

  // Lines "code|selector|status|natural|answer" for the stand-in server.
  void Answers(const std::vector<std::string>& lines) {
    std::ofstream file(answers_, std::ios::trunc);
    for (const std::string& line : lines) file << line << "\n";
  }

  void StartServer() {
    server_ = std::make_unique<ChildProcess>(
        (BinDir() / "zav_fixture_server").string(), std::vector<std::string>{"ncalrpc:UlonLink"},
        std::vector<std::string>{"TROVIX_COMPUTERNAME=CLIENTPC", "ZAV_FIXTURE_ANSWERS=" + answers_});
    ASSERT_TRUE(server_->WaitForOutput("ready", 10s)) << server_->Output();
  }

  std::string RunClient(std::vector<std::string> steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    auto status = client.Wait(30s);
    EXPECT_TRUE(status.has_value());
    EXPECT_NE(client.Output().find("done"), std::string::npos) << client.Output();
    return client.Output();
  }

  // One query step's two output lines, or its failure line.
  static std::vector<std::string> Query(const std::string& handle, const std::string& structSize,
                                        const std::string& size, const std::string& format, const std::string& key) {
    return {"query", handle, structSize, size, format, key};
  }

  trovix::test::ScopedSystemRoot root_;
  std::string answers_;
  std::unique_ptr<ChildProcess> server_;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

std::vector<std::string> Steps(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> steps;
  for (const auto& group : groups) steps.insert(steps.end(), group.begin(), group.end());
  return steps;
}

TEST_F(ZavQueryTest, LocalKeysAndRecordChecksNeedNoServer) {
  std::string out = RunClient(Steps({
      {"open", "\\\\$Client", "0x20000000"},          // handle 0
      {"open", "\\\\$KovexLocalConfig", "0"},         // handle 1
      {"query", "0", "28", "16", "1", "ClientVersion"},
      {"query", "0", "28", "0", "1", "ClientVersion"},
      {"query", "0", "28", "4", "3", "ClientVersion"},
      {"query", "0", "28", "16", "64", "ClientVersion"},
      {"query", "0", "24", "16", "1", "ClientVersion"},   // a version-1 record answers a text list
      {"query", "0", "28", "5", "7", "ClientVersion"},    // "7.41" and two NULs need 6
      {"query", "0", "28", "3", "3", "ClientVersion"},
      {"query", "9", "28", "16", "1", "HandleName"},      // NULL
      {"query", "0", "28", "16", "1", "HandleName"},
      {"query", "1", "28", "32", "7", "HandleName"},
      {"query", "0", "28", "0", "1", "HandleName"},       // text keys need a buffer
      {"query", "0", "28", "16", "3", "HandleName"},
      {"query", "0", "20", "16", "1", "ClientVersion"},
      {"query", "0", "28", "16", "1", "-"},
      {"query", "0", "28", "n16", "1", "ClientVersion"},
      {"query", "0", "28", "16", "1", "clientVersion"},   // keys keep their case
      {"query", "0", "28", "16", "1", "  "},
      {"query", "0", "28", "1", "7", "HandleName"},
      {"query", "0", "28", "8", "64", "ClientVersion"},
      {"query", "0", "28", "16", "64:8", "ClientVersion"},  // VT_BSTR
      {"query", "0", "28", "-4", "3", "ClientVersion"},
      {"query", "0", "28", "8", "3", "LocalSvcPtr_sys"},   // the client handle has no binding
      {"query", "1", "28", "8", "3", "LocalSvcPtr_sys"},
      {"query", "-1", "28", "8", "3", "LocalSvcPtr_sys"},
      {"query", "9", "28", "8", "3", "LocalSvcPtr_sys"},
  }));
  const char* expected[] = {
      "query ClientVersion -> 1\n  = 7.41|\n",
      "query ClientVersion -> 1\n  = field=741\n",
      "query ClientVersion -> 1\n  = e5020000\n",
      "query ClientVersion -> 1\n  = vt=3 e502000000000000\n",
      "query ClientVersion -> 1\n  = 7.41||\n",
      "query ClientVersion -> 0 0xE200000E The return buffer is too small - need at least 6 bytes of space.",
      "query ClientVersion -> 0 0xE200000E The return buffer is too small - need at least 4 bytes of space.",
      "query HandleName -> 1\n  = NULL|\n",
      "query HandleName -> 1\n  = \\\\$Client|\n",
      "query HandleName -> 1\n  = \\\\$KovexLocalConfig||\n",
      "query HandleName -> 0 0xE2000101 ",
      "query HandleName -> 0 0xE2000101 ",
      "query ClientVersion -> 0 0xE2000018 ",
      "query - -> 0 0xE2000019 ",
      "query ClientVersion -> 0 0xE200000F ",
      "query clientVersion -> 0 0xE2000100 The query key is not supported.",
      "query    -> 0 0xE2000100 ",
      "query HandleName -> 0 0xE200000E The return buffer is too small - need at least 2 bytes of space.",
      "query ClientVersion -> 0 0xE200000E The return buffer is too small - need at least 16 bytes of space.",
      "query ClientVersion -> 0 0xE200002D ",
      "query ClientVersion -> 0 0xE2000107 ",
      "query LocalSvcPtr_sys -> 0 0xE200000B ",
      "query LocalSvcPtr_sys -> 0 0xE2000009 ",
      "query LocalSvcPtr_sys -> 0 0xE2000009 ",
      "query LocalSvcPtr_sys -> 0 0xE200000B ",
  };
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + 1;
  }
}

TEST_F(ZavQueryTest, HandleNameJoinsTheBindingAndTheServersAnswer) {
  StartServer();
  std::string out = RunClient(Steps({
      {"open", "\\\\.\\Zav0\\Loop", "0xC0000000"},
      {"open", "\\\\.", "0x20000000"},
      {"query", "0", "28", "32", "7", "HandleName"},
      {"query", "0", "28", "32", "1", "HandleName"},
      {"query", "1", "28", "32", "1", "HandleName"},
      {"query", "0", "28", "13", "1", "HandleName"},
  }));
  EXPECT_HAS(out, "query HandleName -> 1\n  = \\\\.\\Zav0\\Loop||\n");
  EXPECT_HAS(out, "query HandleName -> 1\n  = \\\\.\\Zav0\\Loop|\n");
  EXPECT_HAS(out, "query HandleName -> 1\n  = \\\\.|\n");
  EXPECT_HAS(out, "query HandleName -> 0 0xE200000E The return buffer is too small - need at least 14 bytes of space.");
  EXPECT_HAS(server_->Output(), "request 15 [4:03000000] [256:]");
}

TEST_F(ZavQueryTest, ServerErrorsNameTheHandleInTheirText) {
  Answers({"30|*|E2000401|0|", "31|*|E2000300|0|", "25|*|E2000132|0|"});
  StartServer();
  std::string out = RunClient(Steps({
      {"open", "\\\\.\\Zav0\\Loop", "0xC0000000"},
      {"config", "0", "28", "0", "0", "ZavlReload"},
      {"config", "0", "28", "0", "0", "ZavlReset"},
  }));
  EXPECT_HAS(out, "config ZavlReload -> 0 0xE2000401 Error from server '\\\\.': fixture says no.");
  EXPECT_HAS(out, "config ZavlReset -> 0 0xE2000300 Error from \\\\.\\Zav0: fixture says no.");
}

TEST_F(ZavQueryTest, HandlesOpenedAfterTheServicesObjectIsReplacedUseTheReplacement) {
  StartServer();
  std::string out = RunClient(Steps({
      {"open", "\\\\.", "0x20000000"},
      {"open", "\\\\.\\Zav0\\Loop", "0xC0000000"},  // opened before: keeps the RPC kind
      {"hook", "0"},
      {"open", "\\\\.\\Zav1\\Loop", "0xC0000000"},
      {"avail", "2"},
      {"avail", "1"},
      {"close", "2"},
  }));
  EXPECT_HAS(out, "hook -> 1\n");
  EXPECT_HAS(out, "hooked open Zav1\\Loop\n");
  EXPECT_HAS(out, "hooked message 2\navail -> 77\n");
  EXPECT_HAS(out, "avail -> 0\n");
  EXPECT_HAS(out, "hooked close\nclose -> 1\n");
  std::string log = server_->Output();
  EXPECT_HAS(log, " Zav0\\Loop\n");
  EXPECT_LACKS(log, "Zav1");
}

}  // namespace
