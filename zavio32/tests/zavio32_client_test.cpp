// Programs that link libzavio32 against the stand-in server, each test in its
// own system root: the local transport, TCP to another computer name, name
// mapping, run-down of a killed client, rebinding after a restart, the exit and
// interrupt notices, and the error codes and texts of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/local_socket.h>
#include <platform/root.h>

#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <platform/registry.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

// Each test drives two programs, the fixture server and zav_client, and judges them by their
// output. Both are local to the test body, so they are gone before root_ is destroyed.
class ZavClientTest : public ::testing::Test {
 protected:
  // Sets the computer name for this process, whose children inherit it. A server started as
  // "CLIENTPC" is therefore on the client's own computer, and one started as "SERVERPC" is
  // another.
  void SetUp() override { setenv("TROVIX_COMPUTERNAME", "CLIENTPC", 1); }

  // Returns only once the server has printed "ready", so a client started next does not race with
  // it. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<ChildProcess> StartServer(const std::string& computer, const std::string& transport) {
    auto server = std::make_unique<ChildProcess>((BinDir() / "zav_fixture_server").string(),
                                                 std::vector<std::string>{transport},
                                                 std::vector<std::string>{"TROVIX_COMPUTERNAME=" + computer});
    EXPECT_TRUE(server->WaitForOutput("ready", 10s)) << server->Output();
    return server;
  }
  // The local endpoint name has to be the one the client library connects to; SilentEndpoint takes
  // the same name.
  std::unique_ptr<ChildProcess> StartLocalServer() { return StartServer("CLIENTPC", "ncalrpc:UlonLink"); }

  // The steps are a flat list of command words, each followed by its arguments. Later steps name a
  // handle by the number its open returned, counting from 0.
  std::unique_ptr<ChildProcess> StartClient(std::vector<std::string> steps) {
    return std::make_unique<ChildProcess>((BinDir() / "zav_client").string(), steps);
  }

  // Runs a client to its end and answers its output.
  std::string RunClient(std::vector<std::string> steps) {
    // A client that does not end within the wait has no status, so value_or(-1) fails the test
    // with the output so far. The output must also contain "done"; a status of 0 alone does not
    // pass.
    auto client = StartClient(std::move(steps));
    auto status = client->Wait(30s);
    EXPECT_EQ(status.value_or(-1), 0) << client->Output();  // a clean end, handles open or not
    EXPECT_TRUE(client->Output().find("done") != std::string::npos) << client->Output();
    return client->Output();
  }

  // The size passed includes the NUL, as REG_SZ data should. A failing ASSERT leaves only this
  // helper, not the test that called it.
  static void MapSet(const char* name, const char* data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Client\\Mapping", 0,
                              nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                             static_cast<DWORD>(strlen(data) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // For strings the caller passes the size with the NUL, so "ncalrpc" is 8 and "ncacn_ip_tcp" is
  // 13. The path is taken below the client's own key.
  static void ValueSet(const std::string& keyPath, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Veltrane Laboratories\\Trovix\\Client\\" + keyPath).c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Finds the first open of exactly this name in a server log and returns its client id, or an
  // empty string. Backslashes and dollar signs are escaped because they mean something in a
  // pattern. The newline at the end keeps "Zav0" from matching "Zav0\Loop", and an empty name
  // matches only an open of the server itself.
  static std::string ClientIdOf(const std::string& log, const std::string& name) {
    std::smatch match;
    std::regex pattern("open (\\d+) " + std::regex_replace(name, std::regex(R"([\\$])"), R"(\$&)") + "\n");
    return std::regex_search(log, match, pattern) ? match[1].str() : "";
  }

  trovix::test::ScopedSystemRoot root_;
};

// Prints the whole text on failure, since a missing part says little without the rest of the
// output. The text expression is evaluated again for that message.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(ZavClientTest, PipeDataOverTheLocalTransport) {
  // The steps follow 11 bytes through one pipe. The first peek shows "hello" at offset 0 and
  // removes nothing; the read then takes 6 bytes, so the next peek finds "world" at offset 6
  // although it asked for 20. The flush discards those 5, which leaves nothing available.
  auto server = StartLocalServer();
  std::string out = RunClient({"open", "\\\\.\\", "0x20000000", "open", "Zav0\\Loop", "0xC0000000",  //
                               "write", "1", "hello world", "avail", "1", "space", "1", "peek", "1", "5",
                               "read", "1", "6", "peek", "1", "20", "flush", "1", "avail", "1", "empty", "1",
                               "close", "1", "close", "0"});
  EXPECT_HAS(out, "open \\\\.\\ -> 0\n");
  EXPECT_HAS(out, "open Zav0\\Loop -> 1\n");
  EXPECT_HAS(out, "write -> 11\n");
  EXPECT_HAS(out, "avail -> 11\n");
  EXPECT_HAS(out, "space -> 4085\n");
  EXPECT_HAS(out, "peek hello @0 -> 5\n");
  // Two blanks stand before the arrow: one is the sixth byte read, the other belongs to the
  // client's output format.
  EXPECT_HAS(out, "read hello  -> 6\n");
  EXPECT_HAS(out, "peek world @6 -> 5\n");
  EXPECT_HAS(out, "flush -> 5\n");
  EXPECT_HAS(out, "avail -> 0\n");
  EXPECT_HAS(out, "empty -> 1\n");
  // Codes of the library begin with 0xE2 here, so this one search shows that no step reported such
  // an error.
  EXPECT_EQ(out.find("0xE2"), std::string::npos) << out;
  // The unmapped name without a server went to the local server as "\\.\Zav0\Loop".
  std::string log = server->Output();
  EXPECT_FALSE(ClientIdOf(log, "Zav0\\Loop").empty()) << log;
  EXPECT_EQ(ClientIdOf(log, ""), ClientIdOf(log, "Zav0\\Loop")) << "one binding for both handles";
  EXPECT_HAS(log, "close Zav0\\Loop");
}

TEST_F(ZavClientTest, PipeDataOverTcpToAnotherComputer) {
  auto server = StartServer("SERVERPC", "ncacn_ip_tcp:");
  // Both names mean the same pipe, one with backslashes and one with slashes and a lower-case
  // server name. Bytes written through handle 0 come back through handle 1, which shows that both
  // spellings reached the same computer and pipe.
  std::string out = RunClient({"open", "\\\\SERVERPC\\Zav1\\Loop", "0xC0000000", "open", "//serverpc/Zav1/Loop",
                               "0x80000000", "write", "0", "over tcp", "read", "1", "20", "close", "0", "close", "1"});
  EXPECT_HAS(out, "write -> 8\n");
  EXPECT_HAS(out, "read over tcp -> 8\n");
  EXPECT_EQ(out.find("0xE2"), std::string::npos) << out;
  // A binding to another PC keeps a handle on the server itself while it is used.
  std::string log = server->Output();
  // The client was given only pipe names, so an open with an empty name in the log was made by the
  // library itself.
  EXPECT_FALSE(ClientIdOf(log, "").empty()) << log;
  EXPECT_EQ(ClientIdOf(log, ""), ClientIdOf(log, "Zav1\\Loop")) << log;
}

TEST_F(ZavClientTest, TransportsFollowTheServerKeysAndTheIgnoreList) {
  auto server = StartServer("SERVERPC", "ncacn_ip_tcp:");
  // ncalrpc reaches only the local computer, so it is refused for a server key just like the
  // invented name in the next key. Both opens must fail with 0xE2000026.
  ValueSet("Servers\\LOCALRPC", "Transport", REG_SZ, "ncalrpc", 8);
  ValueSet("Servers\\BOGUS", "Transport", REG_SZ, "ncacn_bogus", 12);
  std::string out = RunClient({"open", "\\\\LOCALRPC", "0x20000000", "open", "\\\\BOGUS", "0x20000000"});
  EXPECT_HAS(out, "open \\\\LOCALRPC -> -1 0xE2000026 The selected network transport is not a valid transport.\n");
  EXPECT_HAS(out, "open \\\\BOGUS -> -1 0xE2000026 ");

  // With TCP ignored, a server without a Transport value is tried on named pipes only.
  DWORD ignore = 1;
  ValueSet("Transports To Ignore", "ncacn_ip_tcp", REG_DWORD, &ignore, sizeof ignore);
  // The fixture listens on TCP alone, so with TCP ignored the open has to fail. The code is left
  // open in the check, which ends after "-> -1 ".
  out = RunClient({"open", "\\\\SERVERPC\\Zav1", "0x20000000"});
  EXPECT_HAS(out, "open \\\\SERVERPC\\Zav1 -> -1 ");
  // The server's own Transport value still names TCP.
  ValueSet("Servers\\SERVERPC", "Transport", REG_SZ, "ncacn_ip_tcp", 13);
  // The ignore value is still set here, so success shows that the server's own key outranks the
  // list.
  out = RunClient({"open", "\\\\SERVERPC\\Zav1", "0x20000000"});
  EXPECT_HAS(out, "open \\\\SERVERPC\\Zav1 -> 0\n");
}

TEST_F(ZavClientTest, BoardNamesAreMappedThroughTheClientMap) {
  auto server = StartLocalServer();
  // The map entry is written as "Zav0" while the client opens "zav0\Loop", so the lookup must
  // ignore case and replace only the board part.
  MapSet("Zav0", "\\\\.\\Zav1");
  std::string out = RunClient({"open", "zav0\\Loop", "0x80000000", "open", "\\\\.\\Zav0\\Loop", "0x80000000"});
  // Failed opens use up no handle number, so a second handle of 1 shows that the first open
  // succeeded as well.
  EXPECT_HAS(out, "-> 1\n");
  std::string log = server->Output();
  EXPECT_HAS(log, " Zav1\\Loop\n");
  EXPECT_HAS(log, " Zav0\\Loop\n");  // "\\.\Zav0" is a key of its own, which the map lacks
}

TEST_F(ZavClientTest, KilledClientHasItsHandlesRunDown) {
  auto server = StartLocalServer();
  auto client = StartClient({"open", "\\\\.\\Zav0\\Loop", "0xC0000000", "open", "\\\\.\\Zav1", "0x20000000", "hold"});
  // Killing the client before "holding" appears could hit it between the opens, and one of the
  // rundowns would then never come.
  ASSERT_TRUE(client->WaitForOutput("holding", 10s)) << client->Output();
  client->Kill();
  EXPECT_TRUE(server->WaitForOutput("rundown Zav0\\Loop", 10s)) << server->Output();
  EXPECT_TRUE(server->WaitForOutput("rundown Zav1", 10s)) << server->Output();
}

TEST_F(ZavClientTest, RestartedServerFailsOneCallThenRebindsWithANewClientId) {
  auto server = StartLocalServer();
  // Two files act as gates for the client: "down" lets it call once the server is dead, and "up"
  // lets it go on once a new one is ready. Without them the calls could fall on either side of the
  // restart.
  std::string down = (root_.path() / "down").string();
  std::string up = (root_.path() / "up").string();
  auto client = StartClient({"open", "\\\\.\\Zav0\\Loop", "0xC0000000", "waitfile", down, "avail", "0", "waitfile", up,
                             "open", "\\\\.\\Zav0\\Loop", "0xC0000000", "write", "1", "again", "avail", "1"});
  ASSERT_TRUE(server->WaitForOutput("open", 10s));
  std::string firstId = ClientIdOf(server->Output(), "Zav0\\Loop");
  server->Kill();
  std::ofstream(down).put('x');
  // The failed call must be over before the new server starts; otherwise it might reach that one
  // and succeed.
  ASSERT_TRUE(client->WaitForOutput("avail", 10s)) << client->Output();
  server = StartLocalServer();
  std::ofstream(up).put('x');
  ASSERT_TRUE(client->Wait(30s).has_value());
  std::string out = client->Output();
  // 0x6BA is 1722, the RPC run time's code for an unavailable server. It comes back unchanged,
  // with the library's own text.
  EXPECT_HAS(out, "avail -> -1 0x000006BA The Trovix service is not available.\n");
  // The handle from before the restart keeps its number 0, so the new open gets 1, and the write
  // and the second avail use that.
  EXPECT_HAS(out, "write -> 5\n");
  EXPECT_HAS(out, "avail -> 5\n");
  // The variable now holds the new process, so this log contains nothing of the first server. The
  // ids differ because the fixture derives them from its process id.
  std::string secondId = ClientIdOf(server->Output(), "Zav0\\Loop");
  EXPECT_FALSE(secondId.empty()) << server->Output();
  EXPECT_NE(firstId, secondId);
}

TEST_F(ZavClientTest, ProgramEndAndInterruptTellTheServerTheClientIsGone) {
  auto server = StartLocalServer();
  // The client ends without closing its handle. The wake and close lines awaited below therefore
  // come from what the library does at program end.
  std::string out = RunClient({"open", "\\\\.\\Zav0\\Loop", "0xC0000000"});
  std::string id = ClientIdOf(server->Output(), "Zav0\\Loop");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(server->WaitForOutput("wake " + id, 10s)) << server->Output();
  EXPECT_TRUE(server->WaitForOutput("close Zav0\\Loop", 10s)) << server->Output();

  auto interrupted = StartClient({"open", "\\\\.\\Zav1\\Loop", "0xC0000000", "hold"});
  ASSERT_TRUE(interrupted->WaitForOutput("holding", 10s));
  // The id is read after "holding", when the open has surely been logged. It tells this client's
  // wake line from that of the first client.
  std::string second = ClientIdOf(server->Output(), "Zav1\\Loop");
  // Only the fact that the client ended is checked, not its status, since an interrupted program
  // need not report 0.
  EXPECT_TRUE(interrupted->SignalUntilEnded(SIGINT, 10s).has_value());
  EXPECT_TRUE(server->WaitForOutput("wake " + second, 10s)) << server->Output();
}

TEST_F(ZavClientTest, ProgramEndsWhileAnotherThreadUsesItsHandles) {
  auto server = StartLocalServer();
  // The test is about a race between program exit and threads still calling, which a single run
  // could miss, so it is repeated. A hang shows as a missing status and a crash as one other than
  // 0.
  for (int run = 0; run < 5; ++run) {
    auto client = StartClient({"open", "\\\\.\\Zav0\\Loop", "0xC0000000", "busy", "0", "busy", "0", "exit"});
    auto status = client->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << client->Output();
  }
  // The log covers all five runs, so one close line anywhere in it is enough.
  EXPECT_TRUE(server->WaitForOutput("close Zav0\\Loop", 10s));
}

TEST_F(ZavClientTest, PipeCallsOnTheClientHandleFailAsTheWrongKind) {
  // "\\$Client" has no server behind it.
  std::string out = RunClient({"open", "\\\\$Client", "0x20000000",   //
                               "getex", "0", "28", "0", "4", "0", "0",    //
                               "putex", "0", "24", "4", "0", "0",         //
                               "peekex", "0", "56", "0", "4", "0",        //
                               "avail", "0", "space", "0", "flush", "0",  //
                               "flushex", "0", "empty", "0"});
  // The failure value depends on the call: the reads, writes and counts answer -1, while peekex,
  // flushex and empty answer 0. The code and text are the same for all, so one loop can check
  // them.
  for (const std::string step : {"getex -> -1", "putex -> -1", "peekex -> 0", "avail -> -1", "space -> -1",
                                 "flush -> -1", "flushex -> 0", "empty -> 0"})
    EXPECT_HAS(out, step + " 0xE200000B The handle is not valid for the target operation.");
}

TEST_F(ZavClientTest, HandleClosedWhileThreadsCallOnIt) {
  // Every thread's last call fails with 0xE2000009 once the handle is gone; no
  // call uses the freed entry (the sanitizer builds see that). A call already
  // on its way when the context closes fails with that code too, never with
  // one of the RPC run time.
  auto server = StartLocalServer();
  // The close and the calls overlap on purpose. The fixture allows that by serving calls on one
  // handle at the same time and by keeping closed handles until it ends.
  std::string out = RunClient({"closeunder", "\\\\.\\Zav0\\Loop", "8", "20"});
  EXPECT_HAS(out, "closeunder -> 20\n");
  // Any "code 0x" in the client's output fails the test, and the output is then printed for
  // diagnosis.
  EXPECT_EQ(out.find("code 0x"), std::string::npos) << out;
}

// The exports the server library and the service host bind by number.
TEST_F(ZavClientTest, ExportsResolveByTheirOrdinals) {
  // Each pair joins a number with the name expected behind it. The client looks the function up
  // both ways and prints "same" when the two agree.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2", "ZavBufferGetEx"}, {"13", "ZavHandleClose"},       {"14", "ZavHandleOpenA"},
      {"16", "ZavHandleQueryA"}, {"18", "ZavInputFlush"},      {"24", "ZavLastErrorTextGetA"},
      {"30", "ZavBufferPutEx"}, {"32", "ZavOutputEmpty"},      {"35", "ZavStructPrepare"},
      {"36", "ZavHandleConfigA"}, {"37", "ZavHandleQueryInt32A"}, {"54", "TLSErrBufIndexGet"}};
  std::vector<std::string> steps;
  for (const auto& [number, name] : cases) steps.insert(steps.end(), {"ordinal", number, name});
  // The numbers 55 and 0 lie on either side of the range checked above. Both must give "none",
  // even though the name beside them is a real export.
  steps.insert(steps.end(), {"ordinal", "55", "ZavReset", "ordinal", "0", "ZavReset"});
  const std::string out = RunClient(steps);
  for (const auto& [number, name] : cases)
    EXPECT_HAS(out, std::string("ordinal ") + number + " " + name + " -> same\n");
  EXPECT_HAS(out, "ordinal 55 ZavReset -> none\n");
  EXPECT_HAS(out, "ordinal 0 ZavReset -> none\n");
}

TEST_F(ZavClientTest, ClientWithoutASystemRootMakesNoneAndSaysSo) {
  // Two levels are missing, so the last check, on the parent folder, also catches a client that
  // created only part of the path.
  const std::filesystem::path missing = root_.path() / "elsewhere" / "root";
  ChildProcess client((BinDir() / "zav_client").string(), {"open", "\\\\.\\Zav0", "0x20000000"},
                      {"TROVIX_ROOT=" + missing.string()});
  // The missing root is an ordinary failure of the open, not of the program: the client still ends
  // with 0.
  EXPECT_EQ(client.Wait(30s).value_or(-1), 0);
  EXPECT_HAS(client.Output(), "open \\\\.\\Zav0 -> -1 0x000006BA The Trovix service is not available.\n");
  EXPECT_HAS(client.Output(), "there is no system root at \"" + missing.string() + "\"");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

// An empty folder is no root: the client leaves it empty.
TEST_F(ZavClientTest, ClientWithAnEmptyFolderAsRootLeavesItEmpty) {
  const std::filesystem::path empty = root_.path() / "empty";
  // Unlike the test before, the folder exists here, so a check for existence alone would let the
  // client go on and write into it.
  std::filesystem::create_directory(empty);
  ChildProcess client((BinDir() / "zav_client").string(), {"open", "\\\\.\\Zav0", "0x20000000"},
                      {"TROVIX_ROOT=" + empty.string()});
  EXPECT_EQ(client.Wait(30s).value_or(-1), 0);
  EXPECT_HAS(client.Output(), "open \\\\.\\Zav0 -> -1 0x000006BA The Trovix service is not available.\n");
  EXPECT_HAS(client.Output(), "there is no system root at \"" + empty.string() + "\"");
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

TEST_F(ZavClientTest, BadInputGetsItsCodeAndText) {
  // A server is needed because some refusals come from it, such as the unknown board and the pipe
  // that already exists.
  auto server = StartLocalServer();
  // The comments on handles rely on the numbering: a failed open takes no number, and a closed one
  // is not given out again, so the open after "close 0" gets 1. An inserted successful open would
  // shift the numbers in the steps after it.
  std::string out = RunClient({
      "open", "-", "0",                                   // NULL name
      "open", "\\\\\\Zav0", "0",                          // third separator
      "open", "\\\\.\\Zav0\\\\Loop", "0",                 // doubled separator
      "open", "\\\\ABCDEFGHIJKLMNOP\\Zav0", "0x20000000",  // a server name of 16 characters
      "open", "\\\\.\\Zav9", "0x20000000",                // the server does not know the board
      "open", "\\\\$Client", "0x80000000",                // the client handle takes only 0x20000000
      "open", "\\\\$KovexLocalConfig", "0",               // handle 0
      "open", "\\\\$KovexLocalConfig", "0",               // a second holder
      "close", "0", "open", "\\\\$KovexLocalConfig", "0",  // handle 1 after the close
      "open", "\\\\$Client", "0x20000000",                // handle 2
      "close", "2", "close", "-1",                        // the second close: a value never given
      "open", "\\\\.\\Zav0\\Loop", "0xC0000000",          // handle 3
      "getex", "3", "-", "0", "4", "0", "0",              //
      "getex", "3", "8", "0", "4", "0", "0",              //
      "getex", "3", "28", "5", "4", "0", "0",             //
      "getex", "3", "28", "0", "6", "0", "4",             //
      "getex", "3", "24", "0", "6", "0", "4",             // the short record skips the multiple
      "getex", "3", "28", "0", "4", "1", "0",             //
      "getex", "-1", "28", "0", "4", "0", "0",            //
      "putex", "3", "12", "4", "0", "0",                  //
      "putex", "3", "16", "-1", "0", "0",                 //
      "putex", "3", "24", "6", "4", "0",                  //
      "putex", "3", "24", "4", "0", "7",                  //
      "peekex", "3", "40", "0", "4", "0",                 //
      "peekex", "3", "56", "0", "4", "-1",                //
      "peekex", "3", "56", "5", "4", "0",                 //
      "pipe+", "\\\\.\\Zav0\\Extra 4096", "pipe+", "\\\\.\\Zav0\\Extra 4096", "pipe-", "Zav0\\Extra",
  });
  // Entries that stop after a code check the code alone, the others the text as well. The second
  // "pipe+" still answers 1, because the existing pipe is reported as a warning and not as a
  // failure.
  const char* expected[] = {
      "open - -> -1 0xE2000001 The KOVEX name string is invalid.\n",
      "open \\\\\\Zav0 -> -1 0xE2000001 The KOVEX name string is invalid.\n",
      "open \\\\.\\Zav0\\\\Loop -> -1 0xE2000001 The KOVEX name string is invalid.\n",
      "open \\\\ABCDEFGHIJKLMNOP\\Zav0 -> -1 0xE200002E The NetBIOS name 'ABCDEFGHIJKLMNOP' is too long - a valid "
      "name must be shorter than 16 characters.\n",
      "open \\\\.\\Zav9 -> -1 0xE2000002 The target ZAV is not defined.\n",
      "open \\\\$Client -> -1 0xE200001D The specified open attribute is not compatible with the device named.\n",
      "open \\\\$KovexLocalConfig -> 0\n",
      "open \\\\$KovexLocalConfig -> -1 0xE200002B The target server cannot be opened. It has already been "
      "reserved.\n",
      "open \\\\$KovexLocalConfig -> 1\n",
      "open \\\\$Client -> 2\n",
      "close -> 0 0xE2000009 A bad KOVEX handle was detected. Operation cannot be completed.\n",
      "getex -> -1 0xE200000F The input buffer pointer is NULL.\n",
      "getex -> -1 0xE2000018 The size of the input structure is not valid.\n",
      "getex -> -1 0xE2000120 Error in TZavBufferGetEx structure. Either iBytesGetMin or iBytesGetMax was invalid.\n",
      "getex -> -1 0xE2000124 Error in TZavBufferGetEx structure. The value of iBytesGetMin or iBytesGetMax must be "
      "a multiple of the value of iBytesMultiple.\n",
      "getex -> 0\n",
      "getex -> -1 0xE2000122 ",
      "getex -> -1 0xE2000009 ",
      "putex -> -1 0xE2000018 ",
      "putex -> -1 0xE2000121 ",
      "putex -> -1 0xE2000125 ",
      "putex -> -1 0xE2000122 ",
      "peekex -> 0 0xE2000018 ",
      "peekex -> 0 0xE2000453 ",
      "peekex -> 0 0xE2000452 ",
      "pipe+ -> 1 0x00000000",
      "pipe+ -> 1 0xA2000100 The target pipe already exists.\n",
      "pipe- -> 1 0x00000000",
  };
  // Each line is searched for in the whole output, so neither the order nor the number of
  // occurrences is checked. Equal lines from two steps, such as the repeated texts for a bad name,
  // are told apart only by their echoed arguments.
  for (const char* line : expected) EXPECT_HAS(out, line);
}

TEST_F(ZavClientTest, InsertStringsArePerThread) {
  // The server name has 17 characters, which is too long, and the error text repeats it. A thread
  // can produce that text only if the name was stored for that thread.
  std::string out = RunClient({"threadopen", "\\\\ABCDEFGHIJKLMNOPQ", "rawthreadopen", "\\\\ABCDEFGHIJKLMNOPQ"});
  std::smatch slots;
  ASSERT_TRUE(std::regex_search(out, slots, std::regex("slot (\\d+)\nmain slot (\\d+)"))) << out;
  // The index of the slot is shared by the whole process, and only its content differs by thread,
  // so both numbers have to be equal.
  EXPECT_EQ(slots[1].str(), slots[2].str());
  // Threads the platform did not start are announced on their first call, so
  // they get an insert buffer too.
  std::regex named("thread open -> -1 0xE200002E The NetBIOS name 'ABCDEFGHIJKLMNOPQ' is too long");
  // Exactly two matches are wanted, one from each way of starting a thread. A single match would
  // mean that one kind of thread got no insert text.
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), named), std::sregex_iterator()), 2) << out;
}

TEST_F(ZavClientTest, NoServerIsTheServiceNotAvailable) {
  // No server is started. The "text" steps fetch the message with buffers of 1, 10 and 1024 bytes:
  // the first has room for the NUL only, and the second for nine characters, "The Trovi", plus the
  // NUL.
  std::string out = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "text", "1", "text", "10", "text", "1024"});
  EXPECT_HAS(out, "text []\n");
  EXPECT_HAS(out, "text [The Trovi]\n");
  EXPECT_HAS(out, "text [The Trovix service is not available.\r\n]\n");
  // Either code is accepted, 1722 for an unavailable server or 1753 for an endpoint that is not
  // registered, since both carry the same text.
  EXPECT_TRUE(out.find("0x000006BA The Trovix service is not available.") != std::string::npos ||
              out.find("0x000006D9 The Trovix service is not available.") != std::string::npos)
      << out;
}

// A service that accepts and never answers, at the local server's endpoint:
// silent from the start, or silent after it answered the greeting.
class SilentEndpoint {
 public:
  // The socket is placed where the local transport looks for the named endpoint. A file left from
  // an earlier round is unlinked first, because binding to an existing path fails. The thread
  // starts last, when the listening socket is ready for it.
  SilentEndpoint(const std::string& name, bool greets) {
    std::filesystem::create_directories(trovix::platform::RunFolder());
    std::string path = (trovix::platform::RunFolder() / ("lrpc." + name)).string();
    unlink(path.c_str());
    listen_ = trovix::platform::local::ListenUnix(path, 16);
    EXPECT_GE(listen_, 0);
    thread_ = std::thread([this, greets] {
      for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        // The connection is kept open and not closed after the greeting. A closed one would show
        // the client a lost connection at once, and no time-out would be tested.
        accepted_.push_back(fd);
        uint8_t hello[32];
        if (greets && trovix::platform::local::ReceiveAll(fd, hello, sizeof hello)) {
          uint32_t ack[5] = {0x43505254, 2, 0, 4, 0};  // magic, type and flags, call id, length, status
          trovix::platform::local::SendAll(fd, ack, sizeof ack);
        }
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the thread's loop. The descriptor is
  // closed only after the join, so the thread cannot call accept on a number that has been reused.
  // After the join the list of connections can be read without a lock.
  ~SilentEndpoint() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    for (int fd : accepted_) close(fd);
  }

 private:
  int listen_ = -1;
  std::thread thread_;
  std::vector<int> accepted_;
};

TEST_F(ZavClientTest, OpenAgainstAServiceThatNeverAnswersEndsWithTheTimeOutCode) {
  // The silence is met at two different points: while the client waits for the answer to its
  // greeting, and then while it waits for the answer to its first call. Each has its own limit in
  // the environment below.
  for (bool greets : {false, true}) {
    SilentEndpoint endpoint("UlonLink", greets);
    ChildProcess client((BinDir() / "zav_client").string(), {"open", "\\\\.", "0x20000000"},
                        {"TROVIX_RPC_CONNECT_TIMEOUT_MS=300", "TROVIX_RPC_CALL_TIMEOUT_MS=300"});
    // The 30 seconds are far above the two limits of 300 ms, so a missing status means that a
    // limit was not applied.
    ASSERT_TRUE(client.Wait(30s).has_value()) << "still waiting, greets " << greets;
    // 0x71A is 1818, the RPC run time's code for a cancelled call. Both rounds must end with it.
    EXPECT_NE(client.Output().find("-> -1 0x0000071A"), std::string::npos) << client.Output();
  }
}

}  // namespace
