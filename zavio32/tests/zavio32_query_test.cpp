// Query and configuration keys through a client program against the stand-in
// server, which logs each request it receives and answers from canned answers
// the test writes: the record checks, the format reductions and conversions,
// the keys' requests and the replacement of a binding's service operations.
#include <gtest/gtest.h>

#include <platform/registry.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <fstream>
#include <regex>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

// Shared fixture for the tests below. A test writes its canned answers, then starts the server,
// then passes a list of steps to the client program, and checks both the client's printed output
// and the server's request log. Tests of keys that are answered locally skip the first two parts,
// so server_ stays null there.
class ZavQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client gets this computer name, and StartServer gives the server the same one by
    // default, which makes the pair count as local. A test that wants a remote server passes
    // another name, as with SERVERPC. The last argument, 1, overwrites a value already in the
    // environment.
    setenv("TROVIX_COMPUTERNAME", "CLIENTPC", 1);
    answers_ = (root_.path() / "answers").string();
    // Creates the file empty, so a server started by a test without canned answers still finds
    // something at the path it is given.
    Answers({});
  }

  // Lines "code|selector|status|natural|answer" for the stand-in server.
  void Answers(const std::vector<std::string>& lines) {
    // Truncating means that a call replaces the whole set of answers instead of adding to it. The
    // stream closes on return, so the lines are on disk before a following StartServer.
    std::ofstream file(answers_, std::ios::trunc);
    for (const std::string& line : lines) file << line << "\n";
  }

  // Returns void because ASSERT_TRUE can only be used in such a function. The computer name and
  // the path of the answers reach the server through its environment, the transport as its one
  // argument, so answers_ must be set by then.
  void StartServer(const std::string& computer = "CLIENTPC", const std::string& transport = "ncalrpc:UlonLink") {
    server_ = std::make_unique<ChildProcess>(
        (BinDir() / "zav_fixture_server").string(), std::vector<std::string>{transport},
        std::vector<std::string>{"TROVIX_COMPUTERNAME=" + computer, "ZAV_FIXTURE_ANSWERS=" + answers_});
    // Waits until the server reports itself ready, since a client started earlier could try to
    // connect before anything listens.
    ASSERT_TRUE(server_->WaitForOutput("ready", 10s)) << server_->Output();
  }

  // Runs the client to its end with the steps as its argument list, and returns what it printed. A
  // client that hasn't ended within 30 seconds yields no status, which value_or turns into -1 and
  // so into a failure. The checks are EXPECT, as the function returns a string, so the caller gets
  // the output even after a failure.
  std::string RunClient(std::vector<std::string> steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    auto status = client.Wait(30s);
    EXPECT_EQ(status.value_or(-1), 0) << client.Output();  // a clean end, handles open or not
    EXPECT_NE(client.Output().find("done"), std::string::npos) << client.Output();
    return client.Output();
  }

  // One query step's two output lines, or its failure line.
  static std::vector<std::string> Query(const std::string& handle, const std::string& structSize,
                                        const std::string& size, const std::string& format, const std::string& key) {
    return {"query", handle, structSize, size, format, key};
  }

  // Declared before server_ and so destroyed after it: the answers file lies under this root and
  // has to outlast the server object that was given its path.
  trovix::test::ScopedSystemRoot root_;
  std::string answers_;
  std::unique_ptr<ChildProcess> server_;
};

// These are macros so that a failure is reported at the test's own line, with the whole text that
// was searched. The first argument is evaluated a second time when the check fails, so an
// expression such as server_->Output() may then print more than was searched.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

// A query step and what it prints: "= X" for the answer X, or the start of the failure's code.
struct TQueryCase {
  // The first five follow the order of a query step's arguments. All are strings because they go
  // onto a command line, which also lets a case pass forms such as "64:8" for the format.
  std::string handle, structSize, size, format, key, expected;
};

// Turns each case into six arguments. The handle numbers refer to open steps that the test puts in
// front, and the same vector must go to ExpectCases afterwards, which relies on this order.
std::vector<std::string> CaseSteps(const std::vector<TQueryCase>& cases) {
  std::vector<std::string> steps;
  for (const TQueryCase& c : cases) steps.insert(steps.end(), {"query", c.handle, c.structSize, c.size, c.format, c.key});
  return steps;
}

// Each case's lines, in the order of the cases. An answer that ends with "*"
// is the start of the buffer: an answer written straight into the caller's
// buffer leaves the rest of the server's bytes behind.
void ExpectCases(const std::string& out, const std::vector<TQueryCase>& cases) {
  // The end of the last match. Searching on from here ties each result to its own case even when
  // many cases use the same key.
  size_t at = 0;
  for (const TQueryCase& c : cases) {
    const bool prefix = !c.expected.empty() && c.expected.back() == '*';
    const std::string expected = prefix ? c.expected.substr(0, c.expected.size() - 1) : c.expected;
    // Builds the exact text to look for. "= 42|" becomes "-> 1", a new line, and "  = 42|" with
    // its line end, so it can't match an answer "42||". An expectation that doesn't start with "=
    // " becomes "-> 0 " and the given start of the code or message.
    std::string line = "query " + c.key + " -> " +
                       (expected.rfind("= ", 0) == 0 ? "1\n  " + expected + (prefix ? "" : "\n") : "0 " + expected);
    size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "case " << c.key << " size " << c.size << " format " << c.format
                                        << ": missing in order: " << line << "\n" << out;
    // After a miss the position stays where it was, so the later cases are still checked against
    // the remaining output.
    if (found != std::string::npos) at = found + line.size();
  }
}

// Joins the groups into one flat argument list, so that a test can write one step on each line.
std::vector<std::string> Steps(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> steps;
  for (const auto& group : groups) steps.insert(steps.end(), group.begin(), group.end());
  return steps;
}

// Handles are numbered by the order of the open steps, from 0; 9 gives the client NULL. The cases
// cover the format conversions of a number and a text, then the refusals: record size, missing
// key, bad format, buffer sizes and handles that don't suit the key. No server runs, so a key that
// needed one would fail here.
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
  // One entry for each query step, in the same order. The client prints a NUL as "|", so format 1
  // ends with one and the list format 7 with two. The version is the number 741, which is 0x2E5
  // and so e5020000 as little-endian bytes. With a buffer size of 0 the number comes back in the
  // record's own field, printed as "field=741". As a list, "7.41" takes 4 characters and 2 NULs,
  // hence the 6 bytes demanded of a 5-byte buffer.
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
    // One character past the start of the match is enough: each entry begins with "query", so the
    // next search can't find the same line again, and a repeated entry needs a line of its own.
    if (found != std::string::npos) at = found + 1;
  }
}

// The printed name starts with the server part of the binding and goes on with what the server
// reports for the handle. A handle opened on the server alone gives just \\. as its name. No
// canned answers are written for this test.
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
  // The name \\.\Zav0\Loop has 13 characters, so a 13-byte buffer is one short once the NUL is
  // counted.
  EXPECT_HAS(out, "query HandleName -> 0 0xE200000E The return buffer is too small - need at least 14 bytes of space.");
  // The client asks for the name with code 3 and a 256-byte buffer of its own, whatever size the
  // caller gave. That is how it can tell the caller of the 13-byte buffer the size needed.
  EXPECT_HAS(server_->Output(), "request 15 [4:03000000] [256:]");
}

// The text in front of the server's message depends on the status code. Code 0xE2000401 names only
// the server, in quotes; 0xE2000300 names the board as well, but not the Loop part of the handle's
// name. "fixture says no." is the server's own text.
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

// A handle stays with the service operations that were current when it was opened. Handle 1 is
// opened before the hook step and handle 2 after it, so the same avail step gives 0 through the
// server for the one and 77 from the replacement for the other.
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
  // The log shows the open of Zav0 but no trace of Zav1, so the replacement took the third open
  // and nothing of it went to the server.
  EXPECT_HAS(log, " Zav0\\Loop\n");
  EXPECT_LACKS(log, "Zav1");
}


// Request 18 carries a board key, and the server says in which format it answers. The client then
// has to turn that natural format into the one the caller asked for, or refuse. The cases go
// through the natural formats text, binary, list and variant, each against several requested
// formats.
TEST_F(ZavQueryTest, BoardAnswersAreConvertedFromTheirNaturalFormat) {
  // The fourth column is the natural format: 1 text, 3 binary, 7 text list, 64 variant. A "t:"
  // answer is sent as text with its NUL. A variant is 16 bytes with its type at the start and its
  // value from byte 8 on: 03000000000000002a00000000000000 is type 3 with the value 42.
  Answers({
      "18|ZavlText|0|1|t:hello",
      "18|ZavlBin2|0|3|feff",
      "18|ZavlBin4|0|3|2a000000",
      "18|ZavlBin8|0|3|0100000002000000",
      "18|ZavlBin3|0|3|010203",
      "18|ZavlList|0|7|6100620000",
      "18|ZavlVarI4|0|64|03000000000000002a00000000000000",
      "18|ZavlVarR8|0|64|0500000000000000000000000000f83f",
      "18|ZavlVarI1|0|64|1000000000000000fb00000000000000",
      "18|ZavlVarBstr|0|64|08000000000000000000000000000000",
      "18|ZavlVersion|0|1|t:300",
      "18|ZavlVersion [n]|0|3|2c010000",
      "18|ZavlEventLog|E2000106|0|",
  });
  StartServer();
  // The code for an answer that has no form in the requested format. Its trailing space makes the
  // match cover the complete code.
  const std::string none = "0xE2000101 ";
  // Numbers are signed and little-endian: feff is -2, and 0100000002000000 is 2 * 4294967296 + 1 =
  // 8589934593, of which the field keeps the low half, 1. The double 1.5 reaches the field as the
  // bits of a 32-bit float, 0x3FC00000 or 1069547520. Three bytes make no number, so they can only
  // be fetched as binary. A 24-byte record with format 0 gets a text list. The odd spelling in the
  // message for type 8 is part of the expected output and must match the library's text.
  std::vector<TQueryCase> cases = {
      // natural text
      {"0", "28", "0", "0", "ZavlText", none},
      {"0", "28", "16", "3", "ZavlText", "= 68656c6c6f00"},
      {"0", "28", "16", "1", "ZavlText", "= hello|"},
      {"0", "28", "16", "7", "ZavlText", "= hello||"},
      {"0", "24", "16", "0", "ZavlText", "= hello||"},
      {"0", "28", "16", "64", "ZavlText", none},
      {"0", "28", "4", "1", "ZavlText", "0xE200000E The return buffer is too small - need at least 6 bytes"},
      // natural binary of 2, 4, 8 and 3 bytes
      {"0", "28", "0", "0", "ZavlBin2", "= field=-2"},
      {"0", "28", "16", "3", "ZavlBin2", "= feff"},
      {"0", "28", "16", "1", "ZavlBin2", "= -2|"},
      {"0", "28", "16", "64", "ZavlBin2", "= vt=2 feff000000000000"},
      {"0", "28", "0", "0", "ZavlBin4", "= field=42"},
      {"0", "28", "16", "7", "ZavlBin4", "= 42||"},
      {"0", "28", "16", "64", "ZavlBin4", "= vt=3 2a00000000000000"},
      {"0", "28", "0", "0", "ZavlBin8", "= field=1"},
      {"0", "28", "16", "1", "ZavlBin8", "= 8589934593|"},
      {"0", "28", "16", "64", "ZavlBin8", "= vt=21 0100000002000000"},
      {"0", "28", "4", "3", "ZavlBin8", "0xE200000E The return buffer is too small - need at least 8 bytes"},
      {"0", "28", "0", "0", "ZavlBin3", none},
      {"0", "28", "16", "3", "ZavlBin3", "= 010203"},
      {"0", "28", "16", "1", "ZavlBin3", none},
      {"0", "28", "16", "64", "ZavlBin3", none},
      // natural text list
      {"0", "28", "0", "0", "ZavlList", none},
      {"0", "28", "16", "1", "ZavlList", "= a|b||"},
      {"0", "28", "16", "7", "ZavlList", "= a|b||"},
      {"0", "28", "16", "64", "ZavlList", none},
      // natural variant
      {"0", "28", "0", "0", "ZavlVarI4", "= field=42"},
      {"0", "28", "16", "3", "ZavlVarI4", "= 2a000000*"},
      {"0", "28", "16", "1", "ZavlVarI4", "= 42|*"},
      {"0", "28", "16", "64", "ZavlVarI4", "= vt=3 2a00000000000000"},
      {"0", "28", "0", "0", "ZavlVarR8", "= field=1069547520"},
      {"0", "28", "16", "3", "ZavlVarR8", "= 000000000000f83f*"},
      {"0", "28", "16", "1", "ZavlVarR8", "= 1.500000|*"},
      {"0", "28", "0", "0", "ZavlVarI1", "= field=-5"},
      {"0", "28", "16", "3", "ZavlVarI1", "= fb*"},
      {"0", "28", "16", "1", "ZavlVarI1", "= -5|*"},
      {"0", "28", "0", "0", "ZavlVarBstr", "0xE200002D "},
      {"0", "28", "16", "3", "ZavlVarBstr", none},
      {"0", "28", "32", "1", "ZavlVarBstr", "= unsupproted variant type 8|"},
      {"0", "28", "16", "64", "ZavlVarBstr", "= vt=8 0000000000000000"},
      // the board's version gets its point
      {"0", "28", "16", "1", "ZavlVersion", "= 3.00|"},
      {"0", "28", "16", "1", "ZavlVersion [n]", "= 3.00|"},
      {"0", "28", "0", "0", "ZavlVersion [n]", "= field=300"},
      // a failing request, a key of the wrong case, the client handle
      {"0", "28", "16", "1", "ZavlEventLog", "0xE2000106 "},
      {"0", "28", "16", "1", "zavlEventLog", "0xE2000100 "},
      {"1", "28", "16", "1", "ZavlText", "0xE200000B "},
      {"0", "28", "16", "64:8", "ZavlNeverSent", "0xE200002D "},  // checked before any request
  };
  // The board becomes handle 0 and the client handle 1, the numbers the cases use. These steps
  // must stay in front of the generated ones.
  std::vector<std::string> steps = {"open", "\\\\.\\Zav0", "0x20000000", "open", "\\\\$Client", "0x20000000"};
  std::vector<std::string> more = CaseSteps(cases);
  steps.insert(steps.end(), more.begin(), more.end());
  std::string out = RunClient(steps);
  ExpectCases(out, cases);
  // The whole key, a 16-byte answer buffer and the requested format in and out.
  EXPECT_HAS(server_->Output(), "request 18 [13:ZavlEventLog] [16:] [4:01000000]");
  // The bracketed part belongs to the key that is sent: its 15 characters and the NUL make 16
  // bytes. It also selects a different canned answer, the binary 300 in place of the text "300",
  // and both are shown as 3.00.
  EXPECT_HAS(server_->Output(), "request 18 [16:ZavlVersion [n]] [16:] [4:00000000]");
  EXPECT_HAS(server_->Output(), "request 18 [9:ZavlText] [16:] [4:07000000]");
  // Keys are told apart by case before anything is sent, so the misspelled key must not show up in
  // the log at all.
  EXPECT_LACKS(server_->Output(), "zavlEventLog");
  EXPECT_LACKS(server_->Output(), "ZavlNeverSent");
}

// Request 15 carries a numeric code, and the selector of a canned line is that code. The test
// checks how the client maps each key to its code, strips or passes on the key's parameters, and
// shapes the answer for the requested format.
TEST_F(ZavQueryTest, KeysTheServerAnswersWithRequest15) {
  // Numbers are little-endian bytes: 00100000 for code 0 is 4096, shown as "maxsize=4096" in text,
  // and 20030000 for code 24 or 8 style answers follows the same rule, as 800 becomes the version
  // 8.00.
  Answers({
      "15|0|0|0|00100000",
      "15|1|0|0|01000000",
      "15|2|0|0|08000000",
      "15|4|0|0|20030000",
      "15|7|0|0|1e000000",
      "15|8|0|0|5a617630005a6176310000",
      "15|9|0|0|5a41562d5043490000",  // a text as the server answers it: a list of one string
      "15|11|0|0|4c6f6f700024537973496e0000",
      "15|24|0|0|05000000",
      "15|25|0|0|2a000000",
      "15|26|0|0|ff",
      "15|42|0|0|0102030405060708",
      "15|32|0|0|t:1.02",
      "15|43|0|0|01000000",
      "15|44|0|0|",
      "15|45|0|0|67000000",
      "33|*|0|0|deadbeef",
      "34|*|0|0|cafe",
  });
  // A DWORD of 1 under a transport's name takes that transport out of the client's list. It must
  // be in the registry before the client starts, and it is the reason why Transports is expected
  // without ncacn_np below.
  DWORD ignore = 1;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Client\\Transports To Ignore",
                            0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "ncacn_np", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ignore), 4), ERROR_SUCCESS);
  RegCloseKey(key);
  StartServer();
  // ZAV-PCI shows the limits: 7 characters need 8 bytes as text and 9 as a list, so 8 bytes do for
  // format 1 but not for 7. The parameters of KnlStatistics_sys are matched by case too: [Reset]
  // and [reset] give different results. The module keys need a module name and refuse a key that
  // has only an [os=...] part.
  std::vector<TQueryCase> cases = {
      {"0", "28", "0", "0", "PipeMaxSize", "= field=4096"},
      {"0", "28", "16", "1", "PipeMaxSize", "= maxsize=4096|"},
      {"0", "28", "16", "3", "PipeMaxSize", "= 00100000"},
      {"0", "28", "32", "7", "PipeType", "= input to ZAV||"},
      {"0", "28", "32", "1", "PipeDirection", "= input to ZAV|"},
      {"0", "28", "16", "1", "PipeWidth", "= width=8|"},
      {"0", "28", "16", "1", "ServerVersion", "= 8.00|"},
      {"0", "28", "16", "64", "DriverVersion", "= vt=3 2003000000000000"},
      {"0", "28", "64", "7", "Transports", "= ncalrpc|ncacn_ip_tcp||"},
      {"0", "28", "64", "7", "ZavEnumerate", "= Zav0|Zav1||"},
      {"0", "28", "16", "1", "ZavModel", "= ZAV-PCI|"},
      {"0", "28", "16", "7", "ZavModel", "= ZAV-PCI||"},
      {"0", "28", "4", "1", "ZavModel", "0xE200000E The return buffer is too small - need at least 8 bytes"},
      {"0", "28", "8", "7", "ZavModel", "0xE200000E The return buffer is too small - need at least 9 bytes"},
      {"0", "28", "8", "1", "ZavModel", "= ZAV-PCI|"},  // the text and its NUL fill the buffer
      {"0", "28", "9", "7", "ZavModel", "= ZAV-PCI||"},
      {"0", "28", "0", "1", "ZavModel", "0xE2000101 "},
      {"0", "28", "32", "7", "PipeEnumerate", "= Loop|$SysIn||"},
      {"0", "24", "4", "0", "ServerStatus_sys", "0xE2000101 "},
      {"0", "24", "0", "0", "ServerStatus_sys", "= field=5"},
      {"0", "28", "4", "1", "ServerStatus_sys", "0xE2000101 "},
      {"0", "28", "4", "3", "ServerStatus_sys", "= 05000000"},
      {"0", "28", "0", "0", "KnlStatistics_sys", "= field=42"},
      {"0", "28", "0", "0", "KnlStatistics_sys [reset]", "0xE200000E The return buffer is too small - need at least 64"},
      {"0", "28", "4", "3", "KnlStatistics_sys [Reset]", "= ff"},
      {"0", "28", "8", "3", "KnlStatistics_sys [ABSOLUTE]", "= 0102030405060708"},
      {"0", "28", "4", "3", "KnlStatistics_sys [absolute]", "0xE200000E The return buffer is too small - need at least 8"},
      {"0", "28", "8", "3", "KnlStatistics_sys [total]", "0xE2000104 "},
      {"0", "28", "16", "1", "ModuleVersion ZCMDS3 [os=ZAVL3000]", "= 1.02|"},
      {"0", "28", "16", "1", "ModuleVersion", "0xE2000100 "},
      {"0", "28", "16", "1", "ModulePath  [os=ZAVL3000]", "0xE2000100 "},
      {"0", "28", "0", "0", "IsModuleInstalled_sys ZCMDS3 more", "= field=1"},
      {"0", "28", "0", "0", "IsModuleInstalled_sys", "0xE2000100 "},
      {"0", "28", "16", "7", "ModulesInstalled_sys [os=ZAVL3000]", "= ||"},
      {"0", "28", "16", "1", "ModuleIfVersion_sys ZCMDS3", "= 1.03|"},
      {"0", "28", "8", "3", "RamDump_sys [address=1000] [bytes=10]", "= deadbeef"},
      {"0", "28", "8", "3", "RamDump_sys [bytes=zz]", "0xE2000104 "},
      {"0", "28", "4", "3", "ZavHardwareRead_sys reg=5", "= cafe"},
      {"0", "28", "4", "3", "ZavHardwareRead_sys", "0xE2000104 "},
      {"0", "28", "0", "0", "IsRemote", "= field=0"},
      {"9", "28", "0", "0", "IsRemote", "= field=0"},
      {"0", "28", "32", "1", "BindTransport", "= Local Communications|"},
      {"0", "28", "16", "1", "ServerEnumerate", "= \\\\.|"},  // the local server; no other computer here
  };
  std::vector<std::string> steps = {"open", "\\\\.\\Zav0\\Loop", "0xC0000000"};
  std::vector<std::string> more = CaseSteps(cases);
  steps.insert(steps.end(), more.begin(), more.end());
  std::string out = RunClient(steps);
  ExpectCases(out, cases);
  std::string log = server_->Output();
  EXPECT_HAS(log, "request 15 [4:00000000] [4:]\n");
  EXPECT_HAS(log, "request 15 [4:09000000] [16:]\n");
  // A text comes into a buffer one byte larger than the caller's, for the list's second NUL.
  EXPECT_HAS(log, "request 15 [4:20000000] [17:] [21:ZCMDS3 [os=ZAVL3000]]\n");
  // Code 0x2b is 43, asked for "IsModuleInstalled_sys ZCMDS3 more". Only the first word after the
  // key is sent, 6 characters and a NUL.
  EXPECT_HAS(log, "request 15 [4:2b000000] [4:] [7:ZCMDS3]\n");
  EXPECT_HAS(log, "request 15 [4:2c000000] [16:] [14:[os=ZAVL3000]]\n");
  EXPECT_HAS(log, "request 15 [4:1a000000] [4:]\n");
  // The parameters of RamDump_sys are read as hexadecimal: address=1000 is sent as 0x1000 and
  // bytes=10 as 0x10, which is 16. This is also why "zz" is refused.
  EXPECT_HAS(log, "request 33 [4:00100000] [4:10000000] [8:]\n");
  EXPECT_HAS(log, "request 34 [6:reg=5] [4:]\n");
  // Code 0x2a is 42, used for the [ABSOLUTE] statistics. The request must end after its buffer,
  // without the key's parameter as a further argument.
  EXPECT_LACKS(log, "request 15 [4:2a000000] [8:] [");
}

// The server runs under another computer name and listens on TCP. The answer to code 7 is the same
// as in the test before, yet the list now leaves out ncalrpc, and it includes ncacn_np because no
// registry value excludes it here. Format 1 joins the names with commas, where format 7 separates
// them with NULs.
TEST_F(ZavQueryTest, AServerOnAnotherComputerIsRemote) {
  Answers({"15|7|0|0|1e000000"});
  StartServer("SERVERPC", "ncacn_ip_tcp:");
  std::vector<TQueryCase> cases = {
      {"0", "28", "64", "7", "Transports", "= ncacn_np|ncacn_ip_tcp||"},  // no local transport to another PC
      {"0", "28", "64", "1", "Transports", "= ncacn_np,ncacn_ip_tcp|"},
      {"0", "28", "0", "0", "IsRemote", "= field=1"},
      {"0", "28", "32", "1", "BindTransport", "= TCP/IP|"},
      {"0", "28", "64", "7", "HandleName", "= \\\\SERVERPC\\Zav1||"},
  };
  std::vector<std::string> steps = {"open", "\\\\SERVERPC\\Zav1", "0x20000000"};
  std::vector<std::string> more = CaseSteps(cases);
  steps.insert(steps.end(), more.begin(), more.end());
  ExpectCases(RunClient(steps), cases);
}

// Request 22 carries a code and a file number, which together form the selector: "27,5" is the
// status of file 5. A plain ZavDiskIoStatus asks for file 0, and [zavio] for -1.
TEST_F(ZavQueryTest, DiskIoKeysAskTheServersSession) {
  Answers({
      "22|27,0|0|0|0300000000000000",
      "22|27,-1|0|0|0100000000000000",
      "22|27,2|0|0|0200000000000000",
      "22|27,5|0|0|0700000000000000",
      // A session in the service that lost a file or was aborted fails the
      // request with its text beside the status; a failure without one stays a failure.
      "22|27,1|E2000401|0|0300000000000000",
      "22|27,4|E2000401|0|0200000000000000",
      "22|27,6|E2000401|0|",
      "22|28,0|0|0|0000000001000000",
      "36|*|0|0|6c6f67730000",
  });
  StartServer();
  // A status has a text only for some values: 7 fails as text with 0xE2000105 but can be read as
  // binary or variant. Files 1 and 4 fail with a status and yet deliver an answer, so the query
  // succeeds and puts the server's message into the text; file 6 delivers nothing and fails. The
  // count's bytes 0000000001000000 are 4294967296.
  std::vector<TQueryCase> cases = {
      {"0", "28", "0", "0", "ZavDiskIoStatus", "= field=3"},
      {"0", "28", "64", "1", "ZavDiskIoStatus", "= Disk I/O file error: .|"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [zavio]", "= The disk I/O is active.|"},
      {"0", "28", "64", "7", "ZavDiskIoStatus [file=2]", "= The disk I/O has been aborted - .||"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [file=5]", "0xE2000105 "},
      {"0", "28", "4", "3", "ZavDiskIoStatus [file=5]", "= 07000000"},
      {"0", "28", "16", "64", "ZavDiskIoStatus [file = 5]", "= vt=19 0700000000000000"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [file=x]", "0xE2000104 "},
      {"0", "28", "64", "1", "ZavDiskIoStatus [all]", "0xE2000104 "},
      {"0", "28", "4", "3", "ZavDiskIoStatus [file=1]", "= 03000000"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [file=1]", "= Disk I/O file error: fixture says no.|"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [file=4]", "= The disk I/O has been aborted - fixture says no.|"},
      {"0", "28", "64", "1", "ZavDiskIoStatus [file=6]", "0xE2000401 "},
      {"0", "28", "64", "1", "ZavDiskIoCount", "= 4294967296|"},
      {"0", "28", "8", "3", "ZavDiskIoCount", "= 0000000001000000"},
      {"0", "28", "16", "64", "ZavDiskIoCount", "= vt=20 0000000001000000"},
      {"0", "28", "64", "7", "ZavDiskIoShare", "= logs||"},
      {"0", "28", "64", "1", "ZavDiskIoShare [type=feed]", "= logs||"},
      {"0", "28", "64", "7", "ZavDiskIoShare [type=log] [mode=read]", "= logs||"},
      {"0", "28", "64", "7", "ZavDiskIoShare [type=disk]", "0xE2000104 "},
      {"0", "28", "64", "7", "ZavDiskIoShare [mode=write]", "0xE2000104 "},
  };
  std::vector<std::string> steps = {"open", "\\\\.\\Zav0\\Loop", "0xC0000000"};
  std::vector<std::string> more = CaseSteps(cases);
  steps.insert(steps.end(), more.begin(), more.end());
  // These steps are added by hand because a text step has to come directly after its query, to
  // show what that call left behind, and the case table has no place for it.
  steps.insert(steps.end(), {"query", "0", "28", "0", "0", "ZavDiskIoStatus [file=3]", "text", "200", "query", "0",
                             "28", "4", "3", "ZavDiskIoStatus [file=1]", "text", "200"});
  std::string out = RunClient(steps);
  ExpectCases(out, cases);
  // The whole 64 bits of the count go into the pvResult field.
  std::string count = RunClient({"open", "\\\\.\\Zav0\\Loop", "0xC0000000", "query", "0", "28", "0", "0",
                                 "ZavDiskIoCount"});
  // The count is exactly 4294967296, whose low 32 bits are zero, and so the client's field line
  // shows 0.
  EXPECT_HAS(count, "= field=0\n");
  std::string log = server_->Output();
  EXPECT_HAS(log, "request 22 [4:1b000000] [4:ffffffff] [8:]\n");
  EXPECT_HAS(log, "request 22 [4:1c000000] [4:00000000] [8:]\n");
  EXPECT_HAS(log, "request 36 [4:2e000000] [4:01000000] [4:01000000] [64:]\n");  // log, read-write, list
  EXPECT_HAS(log, "request 36 [4:2f000000] [4:00000000] [4:00000000] [64:]\n");  // feed, read, text
  // After the code come the mode and then the type, so [type=log] [mode=read] gives 0 and 1.
  // Compared with the two lines above, a log without a mode is read-write, while a feed without
  // one is read. Code 0x2e asks for a list and 0x2f for a text.
  EXPECT_HAS(log, "request 36 [4:2e000000] [4:00000000] [4:01000000] [64:]\n");
  // Any status but a file error leaves 0xE2000356 behind.
  EXPECT_HAS(out, "text [The disk I/O has been aborted - .");
  // A file error of the service's session: 0xE2000357 with the session's text.
  EXPECT_HAS(out, "= 03000000\ntext [Disk I/O file error: fixture says no.");
}

// Each config step passes a record size, a data size, the data and the key. The test checks which
// request a key becomes and in what form its data travels, and that keys which are unknown, in the
// wrong case or without their needed text are refused.
TEST_F(ZavQueryTest, ConfigurationKeysSendTheirRequests) {
  Answers({"25|ZavlDebug [level=2]|0|0|t:out", "25|ZavlFail|E2000132|0|"});
  StartServer();
  std::string out = RunClient({
      "open", "\\\\.\\Zav0", "0x20000000",                      //
      "config", "0", "28", "0", "5000", "Abort",                 //
      "config", "0", "28", "3", "abc", "ServerShutdown",         //
      "config", "0", "28", "0", "0", "ServerReboot",             //
      "config", "0", "28", "0", "0", "ServiceRestart",           //
      "config", "0", "28", "0", "0", "ServerConfigRestore",      //
      "config", "0", "28", "0", "0", "ZavlReload",               //
      "config", "0", "28", "0", "0", "ZavlReset",                //
      "config", "0", "28", "4", "wxyz", "ZavHardwareWrite_sys reg=1",  //
      "config", "0", "28", "4", "wxyz", "ZavHardwareWrite_sys",  //
      "config", "0", "28", "8", "in", "ZavlDebug [level=2]",     //
      "config", "0", "28", "8", "in", "ZavlFail",                //
      "config", "0", "28", "0", "0", "Bogus",                    //
      "config", "0", "28", "0", "0", "zavlDebug",                //
      "config", "0", "24", "0", "0", "Abort",                    //
      "config", "9", "28", "0", "0", "ServerCacheFlush",         //
      "config", "9", "28", "0", "0", "Abort",                    //
      "reset", "0", "reinit", "0",                               //
  });
  EXPECT_HAS(out, "config ZavlDebug [level=2] -> 1\n  = out|\n");
  EXPECT_HAS(out, "config ZavlFail -> 0 0xE2000132 ");
  EXPECT_HAS(out, "config ZavHardwareWrite_sys -> 0 0xE2000130 ");
  EXPECT_HAS(out, "config Bogus -> 0 0xE2000130 The ZavHandleConfig key is not supported.");
  EXPECT_HAS(out, "config zavlDebug -> 0 0xE2000130 ");
  EXPECT_HAS(out, "config Abort -> 0 0xE2000018 ");
  // The NULL handle is accepted for ServerCacheFlush but not for Abort, as the next check shows.
  EXPECT_HAS(out, "config ServerCacheFlush -> 1\n");
  EXPECT_HAS(out, "config Abort -> 0 0xE200000B ");
  std::string log = server_->Output();
  // With a data size of 0 the value itself is sent as a four-byte number: 5000 is 0x1388, or
  // 88130000 in the log. With a size of 3, as for ServerShutdown, the three bytes "abc" are sent.
  EXPECT_HAS(log, "request 23 [6:Abort] [4:88130000]\n");
  EXPECT_HAS(log, "request 23 [15:ServerShutdown] [3:616263]\n");
  EXPECT_HAS(log, "request 23 [13:ServerReboot] [4:00000000]\n");
  EXPECT_HAS(log, "request 23 [15:ServiceRestart] [4:00000000]\n");
  EXPECT_HAS(log, "request 23 [20:ServerConfigRestore] [4:00000000]\n");
  EXPECT_HAS(log, "request 30\nrequest 31\n");
  EXPECT_HAS(out, "reset -> 1\nreinit -> 1\n");
  // The reload and reset keys gave 30 and then 31 above. Here the direct calls come in the
  // opposite order, so this pair can only come from the reset and reinit steps.
  EXPECT_HAS(log, "request 31\nrequest 30\n");  // ZavReset and ZavReinitialize
  EXPECT_HAS(log, "request 35 [6:reg=1] [4:7778797a]\n");
  // The record as the client has it: 28, no key, the buffer's whole address, the size and the format.
  std::smatch wire;
  // The address differs from run to run, so the expression captures its 16 digits where the other
  // fields are fixed. The data is "in" filled up to 8 bytes with 7e. This is an ASSERT because the
  // next check reads the captured group.
  ASSERT_TRUE(std::regex_search(log, wire, std::regex(R"(request 25 \[20:ZavlDebug \[level=2\]\] \[28:1c0000000000000000000000([0-9a-f]{16})0800000003000000\] \[8:696e7e7e7e7e7e7e\])")))
      << log;
  // The address is logged in little-endian order, so its last eight digits are the high half. They
  // must not be zero, which shows that the address wasn't cut to 32 bits.
  EXPECT_NE(wire[1].str().substr(8), "00000000") << "the address's high half";
  // The first and the last match are the same one, so exactly one request 35 was sent: the
  // ZavHardwareWrite_sys key without a text was refused in the client.
  EXPECT_EQ(log.find("request 35 ["), log.rfind("request 35 [")) << "no request without a text";
  EXPECT_LACKS(log, "Bogus");
}

TEST_F(ZavQueryTest, LocalBoardsComeFromTheRegistry) {
  std::string out = RunClient({"open", "\\\\$KovexLocalConfig", "0", "query", "0", "28", "64", "7", "ZavEnumerate"});
  // This first run comes before any board key exists in the registry, and the query then fails
  // with code 2.
  EXPECT_HAS(out, "query ZavEnumerate -> 0 0x00000002 ");
  // Writes one board key, with a ZavName value only if a name is given. The ASSERT checks are
  // allowed inside because the lambda returns nothing.
  auto boardKey = [](const std::string& name, const char* zavName) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Veltrane Laboratories\\Zavs\\" + name).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (zavName) {
      // The size passed for a REG_SZ value includes its NUL, hence the + 1.
      ASSERT_EQ(RegSetValueExA(key, "ZavName", 0, REG_SZ, reinterpret_cast<const BYTE*>(zavName),
                               static_cast<DWORD>(strlen(zavName) + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  };
  // The three keys cover the three ways a board gets its listed name: from ZavName, from the key's
  // own name when there is no such value, and from the key's name in spite of a value when it is
  // already of the form Zav7.
  boardKey("Z1234", "Lab board");
  boardKey("z9", nullptr);
  boardKey("Zav7", "Ignored");
  out = RunClient({"open", "\\\\$KovexLocalConfig", "0",                  //
                   "query", "0", "28", "64", "7", "ZavEnumerate",          //
                   "query", "0", "28", "64", "1", "ZavEnumerate",          //
                   "query", "0", "28", "18", "7", "ZavEnumerate",          //
                   "query", "0", "28", "16", "1", "ServerStatus_sys",      //
                   "query", "0", "28", "0", "0", "Compatibility [version=7.41]"});
  EXPECT_HAS(out, "= Lab board|z9|Zav7||\n");
  EXPECT_HAS(out, "= Lab board,z9,Zav7|\n");
  // "Lab board", "z9" and "Zav7" take 9 + 2 + 4 characters, 3 NULs between and after them, and one
  // more to end the list: 19 bytes, one more than the 18 offered.
  EXPECT_HAS(out, "need at least 19 bytes");
  EXPECT_HAS(out, "query ServerStatus_sys -> 0 0xE2000101 ");
  EXPECT_HAS(out, "query Compatibility [version=7.41] -> 0 0xE2000009 ");
}

TEST_F(ZavQueryTest, CompatibilityAndClientOsAreAnsweredHere) {
  // The version parameter passes up to the client's own 7.41, so 6.99 gives 1 and 7.50 gives 0.
  // The internal parameter must be equal, so 7.40 gives 0, and it decides when both are present,
  // as the case with version 9.00 shows. A value without a point is refused. No open step is
  // needed, since all the cases use the NULL handle.
  std::vector<TQueryCase> cases = {
      {"9", "28", "0", "0", "Compatibility [version=7.41]", "= field=1"},
      {"9", "28", "0", "0", "Compatibility [version=7.50]", "= field=0"},
      {"9", "28", "0", "0", "Compatibility [version=6.99]", "= field=1"},
      {"9", "28", "0", "0", "Compatibility [internal=7.41]", "= field=1"},
      {"9", "28", "4", "3", "Compatibility [internal=7.40]", "= 00000000"},
      {"9", "28", "0", "0", "Compatibility [internal=7.41] [version=9.00]", "= field=1"},
      {"9", "28", "0", "0", "Compatibility", "0xE2000104 "},
      {"9", "28", "0", "0", "Compatibility [version=741]", "0xE2000104 "},
      // Numbers past int's range are compared as its ends, without overflow.
      {"9", "28", "0", "0", "Compatibility [version=1904234699.0]", "= field=0"},
      {"9", "28", "0", "0", "Compatibility [version=7.99999999999999999999]", "= field=0"},
      {"9", "28", "0", "0", "Compatibility [version=-99999999999.0]", "= field=1"},
      {"9", "28", "0", "0", "Compatibility [internal=99999999999.41]", "= field=0"},
      {"9", "28", "32", "1", "ClientOs", "= Windows 10|"},
  };
  std::string out = RunClient(CaseSteps(cases));
  ExpectCases(out, cases);
  // Besides the answer 0, the mismatch of internal=7.40 makes the client print this message, which
  // names both versions.
  EXPECT_HAS(out, "ZAVIO32.DLL ERROR: WKOVEX.DRV or ULON32.DLL was built with version 7.40 of the driver software. "
                  "It is not compatible with version 7.41 of ZAVIO32.DLL.");

  // The last two entries check the fallback: a version that isn't in the library's list, whether
  // above 10.0 or between known ones like 6.4, is called "Newer Windows".
  const std::pair<const char*, const char*> versions[] = {
      {"5.0", "Windows 2000"}, {"5.1", "Windows XP"}, {"5.2", "Windows Server 2003"}, {"6.0", "Windows Vista"},
      {"6.1", "Windows 7"},    {"6.2", "Windows 8"},  {"6.3", "Windows 8.1"},         {"10.0", "Windows 10"},
      {"11.0", "Newer Windows"}, {"6.4", "Newer Windows"},
  };
  // The version comes from an environment variable, so each one needs a client process of its own.
  // RunClient has no parameter for an environment, which is why the process is started directly.
  for (const auto& [version, name] : versions) {
    ChildProcess client((BinDir() / "zav_client").string(),
                        std::vector<std::string>{"query", "9", "28", "32", "7", "ClientOs"},
                        std::vector<std::string>{std::string("TROVIX_WINDOWS_VERSION=") + version});
    ASSERT_TRUE(client.Wait(30s).has_value());
    EXPECT_HAS(client.Output(), std::string("= ") + name + "||\n");
  }
}

}  // namespace

namespace {

// Adds module files to the query fixture and inherits its server and client helpers. A test calls
// ModuleFilesPut before it runs the client steps that read those files.
class ZavModuleCallTest : public ZavQueryTest {
 protected:
  // The test module and a text file in C:\mods of the root.
  void ModuleFilesPut() {
    // The client sees drive_c of the root as its drive C, so this folder is C:\mods in the steps.
    // The module keeps its file name, because the name without the extension is sent to the server
    // as an argument of its own.
    std::filesystem::path folder = root_.path() / "drive_c" / "mods";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(BinDir() / "ZTEST3@0104@0100.zlm", folder / "ZTEST3@0104@0100.zlm");
    // The temporary stream is closed at the end of the statement, so the text is on disk when the
    // client opens it. The file exists but isn't a module, which gives a different failure from a
    // missing file.
    std::ofstream(folder / "text.zlm") << "not a module\n";
  }
};

// Follows the install, uninstall, load and unload steps from the handle check through to the bytes
// the server receives. Handle 0 is the server, 1 the local configuration and 2 the client handle;
// the last two are refused.
TEST_F(ZavModuleCallTest, ModuleRequestsCarryTheFileTheOptionsAndTheTargets) {
  ModuleFilesPut();
  // The two statuses show two outcomes: with 0xE2000142 the load fails, while with 0xA2000104 the
  // unload still returns 1 and the code is only reported beside it.
  Answers({"26|*|E2000142|0|", "27|*|A2000104|0|"});
  StartServer();
  const std::string module = "C:\\mods\\ZTEST3@0104@0100.zlm";
  std::string out = RunClient({
      "open", "\\\\.", "0x20000000", "open", "\\\\$KovexLocalConfig", "0", "open", "\\\\$Client", "0x20000000",
      "modinstall", "1", "C:\\mods\\none.zlm", "0", "-",  // refused before the file is read
      "modunload", "1", "ZTEST3", "0", "-",              // the value is not in the handle table
      "modinstall", "2", module, "0", "-",
      "modload", "0", "C:\\mods\\text.zlm", "0", "-",
      "modinstall", "0", "C:\\mods\\none.zlm", "0", "-",
      "modinstall", "0", module, "0x11", "Zav0,Zav1",
      "moduninstall", "0", "ZTEST3", "0x30", "-",
      "modload", "0", module, "0", "-",
      "modunload", "0", "ZTEST3", "0", "Zav1",
      "domodule", "dos", "resource", "263", "resource", "264",
  });
  // Each text is looked for from the start of the output, so unlike ExpectCases this list doesn't
  // check the order of the results.
  for (const char* expected : {
           "modinstall -> 0 0xE200000B", "modunload -> 0 0xE2000009", "modinstall -> 0 0xE200000B",
           "modload -> 0 0xE2000146", "modinstall -> 0 0x00000002", "modinstall -> 1\n", "moduninstall -> 1\n",
           "modload -> 0 0xE2000142", "modunload -> 1 0xA2000104 ", "domodule 0xE200000A 0xE200000A -> ",
           "dos -> 0 0x00001234", "resource 0x00000000 0x00000000 0x00000000 -> 0 0xE200000E ",
           "resource 0x0000005A 0x0000005A 0x00000000 -> 1\n"})
    EXPECT_HAS(out, expected);
  const std::string log = server_->Output();
  // The size is taken from the module file at run time, so a rebuilt module of another length
  // doesn't break the expected log lines.
  const std::string size = std::to_string(std::filesystem::file_size(BinDir() / "ZTEST3@0104@0100.zlm"));
  const std::string image = "[" + size + ":4d5a..." + size + "]";
  // The local server: bits 31 and 30 set; the list with both its NULs.
  EXPECT_HAS(log, "request 28 [29:" + module + "] [17:ZTEST3@0104@0100] " + image + " [4:110000c0] "
                  "[11:5a617630005a6176310000]\n");
  // Uninstall and unload set only bit 31 for the local server, so 0x30 becomes 0x80000030, whereas
  // install and load set bit 30 too, as in 0xC0000011 above. Without targets the list is empty,
  // with no NULs.
  EXPECT_HAS(log, "request 29 [7:ZTEST3] [4:30000080] [0:]\n");
  EXPECT_HAS(log, "request 26 [29:" + module + "] [17:ZTEST3@0104@0100] " + image + " [4:000000c0] [0:]\n");
  EXPECT_HAS(log, "request 27 [7:ZTEST3] [4:00000080] [6:5a6176310000]\n");
  EXPECT_HAS(log, "resource 264\n");
  // The missing file never shows up in the log: one step fails on its handle and the other on
  // reading the file, both before a request is sent.
  EXPECT_LACKS(log, "none.zlm");
}

// Passes -1, so that all option bits are set and the log shows which of them the client clears for
// a server on another computer.
TEST_F(ZavModuleCallTest, AnotherComputersServerGetsNoLocalBits) {
  ModuleFilesPut();
  StartServer("SERVERPC", "ncacn_ip_tcp:");
  RunClient({"open", "\\\\SERVERPC", "0x20000000", "modload", "0", "C:\\mods\\ZTEST3@0104@0100.zlm", "-1", "-",
             "modunload", "0", "ZTEST3", "-1", "-"});
  const std::string log = server_->Output();
  EXPECT_HAS(log, "] [4:feffff7f] [0:]\n");  // bits 31 and 0 cleared
  // Unload clears only bit 31, giving 0x7FFFFFFF, while the load above also loses bit 0 and gives
  // 0x7FFFFFFE.
  EXPECT_HAS(log, "request 27 [7:ZTEST3] [4:ffffff7f] [0:]\n");
}

}  // namespace
