// Server control, server enumeration and the local server's state through a
// client program against stand-in servers and a real service control manager.
#include <gtest/gtest.h>

#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/power.h>
#include <platform/root.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

class ZavServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TROVIX_COMPUTERNAME", "CLIENTPC", 1);
    answers_ = (root_.path() / "answers").string();
    std::ofstream(answers_, std::ios::trunc);
  }

  std::unique_ptr<ChildProcess> StartServer(const std::string& computer, const std::string& transport,
                                            std::vector<std::string> environment = {}) {
    environment.push_back("TROVIX_COMPUTERNAME=" + computer);
    environment.push_back("ZAV_FIXTURE_ANSWERS=" + answers_);
    auto server = std::make_unique<ChildProcess>((BinDir() / "zav_fixture_server").string(),
                                                 std::vector<std::string>{transport}, environment);
    EXPECT_TRUE(server->WaitForOutput("ready", 10s)) << server->Output();
    return server;
  }

  // The user's own group as the administrators' group, or a group nobody is in.
  static std::string AdminGroup(bool administrator) {
    if (!administrator) return "TROVIX_ADMIN_GROUP=no-such-group-here";
    const group* own = getgrgid(getgid());
    return std::string("TROVIX_ADMIN_GROUP=") + (own ? own->gr_name : "root");
  }

  void StartManager(bool administrator) {
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{},
                                              std::vector<std::string>{"TROVIX_SCM_TIMEOUT_MS=3000",
                                                                       AdminGroup(administrator)});
    ASSERT_TRUE(manager_->WaitForOutput("listening", 10s)) << manager_->Output();
  }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    auto status = client.Wait(60s);
    EXPECT_EQ(status.value_or(-1), 0) << client.Output();
    EXPECT_HAS(client.Output(), "done");
    return client.Output();
  }

  std::string PowerFile(const char* name) {
    std::ifstream file(root_.path() / "power" / name);
    std::string text;
    std::getline(file, text);
    return text;
  }

  trovix::test::ScopedSystemRoot root_;
  std::string answers_;
  std::unique_ptr<ChildProcess> manager_;
};

TEST_F(ZavServerControlTest, CommandsGoToTheServerAsRequest23) {
  std::ofstream(answers_) << "23|ServerReboot [force=true]|E2000152|0|\n";
  auto server = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  std::string out = RunClient({"control", "-", "ServerConfigRestore",
                               "control", "\\\\.", "ServerShutdown [servertimeout=7]",
                               "control", "-", "ServerReboot [force=true]",
                               "control", "-", "ServiceRestart [timeout=2000]"});
  EXPECT_HAS(out, "control ServerConfigRestore -> 1\n");
  EXPECT_HAS(out, "control ServerShutdown [servertimeout=7] -> 1\n");
  EXPECT_HAS(out, "control ServerReboot [force=true] -> 0 0xE2000150 ZavServerControl(...) failed - ");
  EXPECT_HAS(out, "control ServiceRestart [timeout=2000] -> 1\n");
  const std::string log = server->Output();
  EXPECT_HAS(log, "request 23 [20:ServerConfigRestore] [4:00000000]\nclose \n");
  // A shutdown leaves its handle open: the server went away.
  EXPECT_HAS(log, "request 23 [33:ServerShutdown [servertimeout=7]] [4:07000000]\nopen ");
}

TEST_F(ZavServerControlTest, ARestartedServiceThatDoesNotComeBackTimesOut) {
  auto server = StartServer("CLIENTPC", "ncalrpc:UlonLink", {"ZAV_FIXTURE_RESTART_ENDS=1"});
  std::string out = RunClient({"control", "-", "ServiceRestart [timeout=600]"});
  EXPECT_HAS(out, "control ServiceRestart [timeout=600] -> 0 0xA2000101 ");
  // Not before the time-out ran out.
  const size_t at = out.find("took ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::stoi(out.substr(at + 5)), 600) << out;
}

TEST_F(ZavServerControlTest, WithoutAServerTheComputerIsShutDownThroughTheSystem) {
  // Nothing answers: the open's failure is the text.
  std::string out = RunClient({"control", "\\\\.", "Unknown", "control", "-", "ServerShutdown"});
  EXPECT_HAS(out, "control Unknown -> 0 0xE2000150 ZavServerControl(...) failed - The Trovix service is not available.");
  EXPECT_HAS(out, "control ServerShutdown -> 0 0xE2000150 ");

  // The manager refuses a caller without the shutdown privilege: another
  // user, when the test runs as root.
  StartManager(false);
  for (auto folder = trovix::platform::RunFolder(); folder != folder.root_path(); folder = folder.parent_path()) {
    chmod(folder.c_str(), 0755);
    if (folder == root_.path()) break;
  }
  pid_t child = fork();
  if (child == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    if (ExitWindowsEx(EWX_SHUTDOWN, 0) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) _exit(11);
    if (ExitWindowsEx(EWX_REBOOT, 0) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) _exit(12);
    _exit(0);
  }
  int childStatus = -1;
  waitpid(child, &childStatus, 0);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  EXPECT_EQ(PowerFile("state"), "");
  manager_->Kill();
  manager_->Wait(10s);

  StartManager(true);
  out = RunClient({"control", "-", "ServerReboot"});
  EXPECT_HAS(out, "control ServerReboot -> 1\n");
  ASSERT_TRUE(manager_->WaitForOutput("the computer restarts", 10s)) << manager_->Output();
  EXPECT_EQ(PowerFile("boot_count"), "1");
  EXPECT_EQ(PowerFile("state"), "on");
  bool logged = false;
  for (const auto& entry : trovix::platform::ReadEventLog("System"))
    logged = logged || entry.eventId == 1074;
  EXPECT_TRUE(logged);

  out = RunClient({"control", "\\\\OTHERPC", "ServerShutdown", "control", "-", "ServerShutdown [force=true]"});
  EXPECT_HAS(out, "control ServerShutdown -> 0 0xE2000150 ");
  EXPECT_HAS(out, "control ServerShutdown [force=true] -> 1\n");
  EXPECT_TRUE(manager_->Wait(10s).has_value()) << manager_->Output();
  EXPECT_HAS(manager_->Output(), "the computer is shut down");
  EXPECT_EQ(PowerFile("state"), "off");
}

TEST_F(ZavServerControlTest, EnumerationFindsTheServersOfTheWorkgroup) {
  auto localServer = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  auto otherServer = StartServer("SERVERPC", "ncacn_ip_tcp:");
  std::string out = RunClient({"enum", "-", "ServerEnumerate [transport=ncalrpc]",
                               "enum", "-", "ServerEnumerate",
                               "enum", "-", "ServerEnumerate [transport=*]",
                               "enum", "-", "ServerEnumerate [transport=bogus]",
                               "enum", "-", "ServerEnumerate [domain=NOSUCH] [nocache=TRUE]",
                               "enum", "-", "ServerEnumerate [domain=NOSUCH]",
                               "enum", "-", "ServerEnumerate [provider=Trovix Network] [domain=WORKGROUP] [transport=*] [nocache=true]",
                               "open", "\\\\$Client", "0x20000000", "enum", "0", "ServerEnumerate [transport=*] [nocache=true]"});
  const std::string both = "enum \\\\.|\\\\SERVERPC|| -> 1\n";
  const std::string local = "enum \\\\.|| -> 1\n";
  // In order: no network for the local transport; the workgroup probed over
  // named pipes, which the other server does not listen on, then over any
  // transport; an unknown transport ends the walk at the first container,
  // quietly; an unknown domain has no servers, but the bindings made so far
  // still answer.
  size_t at = 0;
  for (const std::string& expected : {local, local, both, local, local, both, both, both}) {
    const size_t found = out.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << expected << out;
    if (found != std::string::npos) at = found + expected.size();
  }
  EXPECT_LACKS(out, "CLIENTPC");  // this computer is "\\."
  EXPECT_LACKS(out, " -> 0 ");
}

// An enumeration with nocache=true leaves no binding of the servers it found,
// so a later enumeration has none to ask; without it the binding stays.
TEST_F(ZavServerControlTest, EnumerationWithoutTheCacheKeepsNoBinding) {
  auto localServer = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  auto otherServer = StartServer("SERVERPC", "ncacn_ip_tcp:");
  std::string out = RunClient({"enum", "-", "ServerEnumerate [provider=Trovix Network] [domain=WORKGROUP] [transport=*] [nocache=true]",
                               "enum", "-", "ServerEnumerate [domain=NOSUCH]",
                               "enum", "-", "ServerEnumerate [provider=Trovix Network] [domain=WORKGROUP] [transport=*]",
                               "enum", "-", "ServerEnumerate [domain=NOSUCH]"});
  const std::string both = "enum \\\\.|\\\\SERVERPC|| -> 1\n";
  const std::string local = "enum \\\\.|| -> 1\n";
  size_t at = 0;
  for (const std::string& expected : {both, local, both, both}) {
    const size_t found = out.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << expected << out;
    if (found != std::string::npos) at = found + expected.size();
  }
}

// A transport named by the query is the one a probe asks over: the other
// computer's server listens on TCP/IP only.
TEST_F(ZavServerControlTest, EnumerationProbesOverTheTransportItNames) {
  auto localServer = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  auto otherServer = StartServer("SERVERPC", "ncacn_ip_tcp:");
  std::string out = RunClient({"enum", "-", "ServerEnumerate [transport=ncacn_np] [nocache=true]",
                               "enum", "-", "ServerEnumerate [transport=ncacn_ip_tcp] [nocache=true]",
                               "enum", "-", "ServerEnumerate [transport=ncacn_np]"});
  const std::string both = "enum \\\\.|\\\\SERVERPC|| -> 1\n";
  const std::string local = "enum \\\\.|| -> 1\n";
  size_t at = 0;
  for (const std::string& expected : {local, both, local}) {
    const size_t found = out.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << expected << out;
    if (found != std::string::npos) at = found + expected.size();
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A probe asks a server it already has a binding to over that binding, when
// the query's transport is automatic or the binding's own: no new client id.
// A binding over another transport is not used by the probe.
TEST_F(ZavServerControlTest, EnumerationProbesOverABindingItAlreadyHas) {
  auto localServer = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  auto otherServer = StartServer("SERVERPC", "ncacn_ip_tcp:", {"ZAV_FIXTURE_SAY_CALLS=1"});
  std::string out = RunClient({"open", "\\\\SERVERPC", "0x20000000",
                               "enum", "-", "ServerEnumerate [transport=ncacn_ip_tcp] [nocache=true]",
                               "enum", "-", "ServerEnumerate [transport=*] [nocache=true]",
                               "enum", "-", "ServerEnumerate [nocache=true]"});
  const std::string both = "enum \\\\.|\\\\SERVERPC|| -> 1\n";
  const std::string local = "enum \\\\.|| -> 1\n";
  size_t at = 0;
  for (const std::string& expected : {both, both, local}) {
    const size_t found = out.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << expected << out;
    if (found != std::string::npos) at = found + expected.size();
  }
  const std::string log = otherServer->Output();
  EXPECT_EQ(Count(log, "sys 1\n"), 1u) << log;  // the binding's own
  // The open that made the binding, its kept handle, and one per reuse.
  EXPECT_EQ(Count(log, "open "), 4u) << log;
}

// "*" probes TCP/IP first, then named pipes: with a server on each under the
// same name, only the TCP/IP one is asked until it is gone.
TEST_F(ZavServerControlTest, AnAutomaticProbeTriesTcpFirstThenNamedPipes) {
  auto localServer = StartServer("CLIENTPC", "ncalrpc:UlonLink");
  auto tcpServer = StartServer("SERVERPC", "ncacn_ip_tcp:", {"ZAV_FIXTURE_SAY_CALLS=1"});
  auto pipeServer = StartServer("SERVERPC", "ncacn_np:\\pipe\\61ee6acc-6cec-4060-b5a2-0ba8aafe9068", {"ZAV_FIXTURE_SAY_CALLS=1"});
  const std::string both = "enum \\\\.|\\\\SERVERPC|| -> 1\n";
  std::string out = RunClient({"enum", "-", "ServerEnumerate [transport=*] [nocache=true]"});
  EXPECT_HAS(out, both);
  EXPECT_HAS(tcpServer->Output(), "sys 1\n");
  EXPECT_LACKS(pipeServer->Output(), "sys ");

  tcpServer->Kill();
  tcpServer->Wait(10s);
  out = RunClient({"enum", "-", "ServerEnumerate [transport=*] [nocache=true]"});
  EXPECT_HAS(out, both);
  EXPECT_HAS(pipeServer->Output(), "sys 1\n");
}

TEST_F(ZavServerControlTest, LocalServerStateFollowsTheServiceManager) {
  std::string out = RunClient({"query", "-", "28", "4", "3", "LocalServerState_sys"});
  EXPECT_HAS(out, "= ffffffff\n");
  StartManager(true);
  out = RunClient({"query", "-", "28", "4", "3", "LocalServerState_sys"});
  EXPECT_HAS(out, "= ffffffff\n");  // no such service
}

}  // namespace
