// The service host against a running scmd, each case in its own system root,
// with the server library replaced by the test fixture.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/message.h>
#include <platform/root.h>
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ScopedSystemRoot;

namespace {

const std::string kHost = (BinDir() / "TrovixServiceOverFixture").string();

class ServiceHostTest : public ::testing::Test {
 protected:
  void StartManager(std::vector<std::string> environment = {}) {
    environment.push_back("TROVIX_SCM_TIMEOUT_MS=3000");
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{}, environment);
    ASSERT_TRUE(manager_->WaitForOutput("listening", 10s)) << manager_->Output();
  }

  // Runs the host to its end and gives its output.
  static std::string RunHost(const std::vector<std::string>& arguments, int* exitCode = nullptr) {
    ChildProcess host(kHost, arguments);
    auto code = host.Wait(30s);
    EXPECT_TRUE(code.has_value()) << host.Output();
    if (exitCode) *exitCode = code.value_or(-1);
    return host.Output();
  }

  struct Service {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~Service() {
      if (service) CloseServiceHandle(service);
      if (manager) CloseServiceHandle(manager);
    }
  };

  static std::unique_ptr<Service> Open() {
    auto handles = std::make_unique<Service>();
    handles->manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (handles->manager) handles->service = OpenServiceA(handles->manager, "TrovixService", SERVICE_ALL_ACCESS);
    return handles;
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed);
    return status;
  }

  static bool WaitForState(SC_HANDLE service, DWORD state) {
    for (int i = 0; i < 500; ++i) {
      if (Status(service).dwCurrentState == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::string Events() {
    std::string text;
    for (const auto& entry : trovix::platform::ReadEventLog()) {
      for (const auto& line : entry.strings) text += line + "\n";
    }
    return text;
  }

  // The fixture's record of starts and stops: "started <pid>", "stopped <pid>", "busy <pid>".
  static std::vector<std::string> FixtureEvents() {
    std::ifstream file(trovix::platform::StateFolder("fixture") / "events");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  ScopedSystemRoot root_;
  std::unique_ptr<ChildProcess> manager_;
};

TEST_F(ServiceHostTest, InstallsStartsAndRemovesTheService) {
  StartManager({"TROVIX_FIXTURE_START_HOLD_MS=2000"});
  EXPECT_NE(RunHost({"-InStAlL"}).find("Trovix Basic Service installed.\n"), std::string::npos);
  int code = -1;
  EXPECT_NE(RunHost({"/install"}, &code).find("CreateService failed - "), std::string::npos);
  EXPECT_EQ(code, 1);

  auto handles = Open();
  ASSERT_NE(handles->service, nullptr) << GetLastError();
  DWORD needed = 0;
  QueryServiceConfigA(handles->service, nullptr, 0, &needed);
  std::vector<uint8_t> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(handles->service, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
  EXPECT_STREQ(config->lpDisplayName, "Trovix Basic Service");
  EXPECT_EQ(std::string(config->lpBinaryPathName), "\"" + kHost + "\"");

  ASSERT_TRUE(StartServiceA(handles->service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status{};
  // While its start is pending (held by the fixture) the service takes no control.
  ASSERT_EQ(Status(handles->service).dwCurrentState, DWORD(SERVICE_START_PENDING));
  EXPECT_FALSE(ControlService(handles->service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  ASSERT_TRUE(WaitForState(handles->service, SERVICE_RUNNING));
  EXPECT_EQ(Status(handles->service).dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
  handles.reset();

  std::string removed = RunHost({"-remove"});
  EXPECT_NE(removed.find("Stopping Trovix Basic Service."), std::string::npos) << removed;
  EXPECT_NE(removed.find("\nTrovix Basic Service stopped.\n"), std::string::npos) << removed;
  EXPECT_NE(removed.find("Trovix Basic Service removed.\n"), std::string::npos) << removed;
  auto events = FixtureEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("started", 0), 0u);
  EXPECT_EQ(events[1].rfind("stopped", 0), 0u);

  handles = Open();
  EXPECT_EQ(handles->service, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  // The text names the manager's answer.
  std::string missing = RunHost({"-remove"});
  EXPECT_NE(missing.find("OpenService failed - "), std::string::npos);
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_SERVICE_DOES_NOT_EXIST, 0,
                 text, sizeof(text), nullptr);
  std::string expected = text;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_NE(missing.find("OpenService failed - " + expected), std::string::npos) << missing;
}

TEST_F(ServiceHostTest, CommandsWithoutManagerSayTheManagerFailed) {
  for (const char* command : {"-install", "-remove"}) {
    int code = -1;
    EXPECT_NE(RunHost({command}, &code).find("OpenSCManager failed - "), std::string::npos) << command;
    EXPECT_EQ(code, 1) << command;
  }
}

TEST_F(ServiceHostTest, DispatcherFailsOutsideTheManager) {
  StartManager();
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"install"}, {"-unknown"}}) {
    int code = -1;
    RunHost(arguments, &code);
    EXPECT_EQ(code, 1);
  }
  std::string events = Events();
  size_t first = events.find("StartServiceCtrlDispatcher() failed.");
  ASSERT_NE(first, std::string::npos) << events;
  EXPECT_NE(events.find("StartServiceCtrlDispatcher() failed.", first + 1), std::string::npos);
  // "install" without its switch installed nothing.
  EXPECT_EQ(Open()->service, nullptr);
}

TEST_F(ServiceHostTest, ConsoleRunsUntilCtrlC) {
  ChildProcess console(kHost, {"-CONSOLE"});
  ASSERT_TRUE(console.WaitForOutput("Trovix Basic Service is listening\n", 10s)) << console.Output();
  EXPECT_NE(console.Output().find("Debugging Trovix Basic Service.\n"), std::string::npos);
  EXPECT_EQ(console.SignalUntilEnded(SIGINT, 10s), std::optional<int>(0)) << console.Output();
  std::string output = console.Output();
  EXPECT_NE(output.find("Stopping Trovix Basic Service.\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Service stopped\n"), std::string::npos) << output;
  auto events = FixtureEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rfind("stopped", 0), 0u);
}

TEST_F(ServiceHostTest, ConsoleReportsAFailedStart) {
  ChildProcess console(kHost, {"-console"}, {"TROVIX_FIXTURE_START_FAIL=1"});
  EXPECT_EQ(console.Wait(10s), std::optional<int>(1));
  EXPECT_NE(console.Output().find("Service start fails - error code = 15\n"), std::string::npos) << console.Output();
}

TEST_F(ServiceHostTest, FailedServiceStartStopsWithItsCodeAndLogsTheMessage) {
  StartManager({"TROVIX_FIXTURE_START_FAIL=1"});
  RunHost({"-install"});
  auto handles = Open();
  ASSERT_NE(handles->service, nullptr);
  ASSERT_TRUE(StartServiceA(handles->service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(handles->service, SERVICE_STOPPED));
  EXPECT_EQ(Status(handles->service).dwWin32ExitCode, 0x8000401Cu);
  EXPECT_NE(Events().find("Error:\n    Service terminates with error. Open Event Viewer for more information."),
            std::string::npos);
}

TEST_F(ServiceHostTest, RestartStartsTheNewProgramOnceTheOldOneHasLetGo) {
  StartManager();
  RunHost({"-install"});
  auto handles = Open();
  ASSERT_TRUE(StartServiceA(handles->service, 0, nullptr));
  ASSERT_TRUE(WaitForState(handles->service, SERVICE_RUNNING));
  DWORD before = Status(handles->service).dwProcessId;

  int code = -1;
  RunHost({"-restart", "5000"}, &code);
  EXPECT_EQ(code, 0);
  SERVICE_STATUS_PROCESS after = Status(handles->service);
  EXPECT_EQ(after.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_NE(after.dwProcessId, before);
  // The old program held its endpoint a moment past its stop; the new one
  // still found it free.
  auto events = FixtureEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "started " + std::to_string(before));
  EXPECT_EQ(events[1], "stopped " + std::to_string(before));
  EXPECT_EQ(events[2], "started " + std::to_string(after.dwProcessId));
  EXPECT_EQ(Events().find("error"), std::string::npos) << Events();
}

// The failure says what failed, once with its cause, in the event log and on
// the console of whoever ran it.
TEST_F(ServiceHostTest, RestartFailureGoesToTheEventLogAndTheConsole) {
  StartManager();
  int code = -1;
  const std::string output = RunHost({"/Restart", "300"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("Unable to restart Trovix Basic Service - The specified service does not exist as an "
                        "installed service.\n"),
            std::string::npos)
      << output;
  EXPECT_NE(Events().find("unable to restart Trovix Basic Service (error 1060)"), std::string::npos) << Events();
}

}  // namespace
