// The service manager through its calls, with scmd and the service programs as
// real processes in a private system root.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/root.h>
#include <platform/security.h>
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ScopedSystemRoot;

namespace {

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override { StartManager(); }

  void StartManager() {
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{},
                                              std::vector<std::string>{"TROVIX_SCM_TIMEOUT_MS=1500"});
    ASSERT_TRUE(manager_->WaitForOutput("listening", 10s)) << manager_->Output();
  }

  void StopManager() {
    manager_->Signal(SIGTERM);
    ASSERT_EQ(manager_->Wait(15s), std::optional<int>(0)) << manager_->Output();
  }

  SC_HANDLE Create(SC_HANDLE manager, const char* name, const std::string& command,
                   DWORD start = SERVICE_DEMAND_START) {
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static std::string Program(const std::string& mode) {
    return "\"" + (BinDir() / "scm_test_service").string() + "\" " + mode;
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                     sizeof(status), &needed));
    return status;
  }

  static bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::milliseconds timeout = 10s) {
    return trovix::test::WaitUntil([&] { return Status(service).dwCurrentState == state; }, timeout);
  }

  ScopedSystemRoot root_;
  std::unique_ptr<ChildProcess> manager_;
};

// One service through its life; each step gives the code the manager answers.
TEST_F(ScmTest, StateMachineAnswersEachStepWithItsCode) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << GetLastError();
  SC_HANDLE service = nullptr;
  SERVICE_STATUS status{};
  auto result = [](BOOL ok) { return ok ? DWORD(ERROR_SUCCESS) : GetLastError(); };
  auto created = [&](SC_HANDLE handle) {
    if (!handle) return GetLastError();
    if (!service) service = handle;
    else CloseServiceHandle(handle);
    return DWORD(ERROR_SUCCESS);
  };

  struct Step {
    const char* what;
    std::function<DWORD()> run;
    DWORD expected;
  };
  std::vector<Step> steps = {
      {"open a missing service", [&] { return created(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS)); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"create", [&] { return created(Create(manager, "TestService", Program("slow"))); }, ERROR_SUCCESS},
      {"create twice", [&] { return created(Create(manager, "testservice", Program("slow"))); },
       ERROR_SERVICE_EXISTS},
      {"stop while stopped", [&] { return result(ControlService(service, SERVICE_CONTROL_STOP, &status)); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"start", [&] { return result(StartServiceA(service, 0, nullptr)); }, ERROR_SUCCESS},
      {"stop while start pending", [&] { return result(ControlService(service, SERVICE_CONTROL_STOP, &status)); },
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"start while start pending", [&] { return result(StartServiceA(service, 0, nullptr)); },
       ERROR_SERVICE_ALREADY_RUNNING},
      {"reach running", [&] { return WaitForState(service, SERVICE_RUNNING) ? DWORD(0) : DWORD(1); }, 0},
      {"start while running", [&] { return result(StartServiceA(service, 0, nullptr)); },
       ERROR_SERVICE_ALREADY_RUNNING},
      {"stop", [&] { return result(ControlService(service, SERVICE_CONTROL_STOP, &status)); }, ERROR_SUCCESS},
      {"stop answers with the state after the handler",
       [&] { return status.dwCurrentState == SERVICE_RUNNING ? DWORD(1) : DWORD(0); }, 0},
      {"reach stopped", [&] { return WaitForState(service, SERVICE_STOPPED) ? DWORD(0) : DWORD(1); }, 0},
      {"exit code of a clean stop", [&] { return Status(service).dwWin32ExitCode; }, ERROR_SUCCESS},
      {"delete", [&] { return result(DeleteService(service)); }, ERROR_SUCCESS},
      {"delete twice", [&] { return result(DeleteService(service)); }, ERROR_SERVICE_MARKED_FOR_DELETE},
      {"start after delete", [&] { return result(StartServiceA(service, 0, nullptr)); },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"change after delete",
       [&] {
         return result(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
       },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"create while marked", [&] { return created(Create(manager, "TestService", Program("slow"))); },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"last handle closed", [&] { return result(CloseServiceHandle(std::exchange(service, nullptr))); },
       ERROR_SUCCESS},
      {"gone once closed", [&] { return created(OpenServiceA(manager, "TestService", SERVICE_ALL_ACCESS)); },
       ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const auto& step : steps) EXPECT_EQ(step.run(), step.expected) << step.what;
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, StartThatNeverReachesTheDispatcherTimesOut) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = Create(manager, "TestService", Program("hang"));
  ASSERT_NE(service, nullptr) << GetLastError();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  SERVICE_STATUS_PROCESS status = Status(service);
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(status.dwProcessId, 0u);

  // A program that cannot be found fails the start at once.
  EXPECT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   "C:\\Program Files\\Nowhere\\missing.exe", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, ServiceThatDiesIsSeenAsStopped) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = Create(manager, "TestService", Program("normal"));
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(service).dwProcessId);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  EXPECT_EQ(Status(service).dwWin32ExitCode, DWORD(ERROR_PROCESS_ABORTED));
  // The manager records the end in the System log: the service's name and how often.
  auto unexpectedEnds = [] {
    std::vector<std::vector<std::string>> found;
    for (const auto& entry : trovix::platform::ReadEventLog("System"))
      if (entry.source == "Service Control Manager" && (entry.eventId & 0xFFFF) == 7034) found.push_back(entry.strings);
    return found;
  };
  ASSERT_TRUE(trovix::test::WaitUntil([&] { return !unexpectedEnds().empty(); }, 10s));
  EXPECT_EQ(unexpectedEnds(), (std::vector<std::vector<std::string>>{{"TestService", "1"}}));
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
  // And it starts again; an orderly stop leaves no such record.
  EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(WaitForState(service, SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitForState(service, SERVICE_STOPPED));
  EXPECT_EQ(unexpectedEnds().size(), 1u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, ServiceStopsWhenItsManagerDies) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = Create(manager, "TestService", Program("normal"));
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(service).dwProcessId);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  manager_->Kill();
  // The program is scmd's child no more; it is gone once signal 0 finds nothing.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = kill(pid, 0) != 0;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
}

TEST_F(ScmTest, ConfigurationLivesInTheRegistry) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = Create(manager, "TestService", Program("normal"));
  ASSERT_NE(service, nullptr);
  SERVICE_DESCRIPTIONA description{const_cast<char*>("Runs the tests")};
  ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description));
  ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, "Test Display"));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TestService", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD start = 0, size = sizeof(start);
  EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<LPBYTE>(&start), &size), ERROR_SUCCESS);
  EXPECT_EQ(start, DWORD(SERVICE_AUTO_START));
  char text[256] = {};
  size = sizeof(text);
  EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "Runs the tests");
  RegCloseKey(key);

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigA(service, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(service, config, needed, &needed)) << GetLastError();
  EXPECT_EQ(config->dwStartType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_STREQ(config->lpDisplayName, "Test Display");
  EXPECT_EQ(std::string(config->lpBinaryPathName), Program("normal"));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, RestartedManagerStartsAutomaticServices) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE automatic = Create(manager, "AutoService", Program("normal"), SERVICE_AUTO_START);
  SC_HANDLE demand = Create(manager, "OtherService", Program("normal"));
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(demand, nullptr);
  ASSERT_TRUE(StartServiceA(automatic, 0, nullptr));
  ASSERT_TRUE(WaitForState(automatic, SERVICE_RUNNING));
  pid_t first = static_cast<pid_t>(Status(automatic).dwProcessId);
  CloseServiceHandle(automatic);
  CloseServiceHandle(demand);
  CloseServiceHandle(manager);

  // Stopping the manager stops its services: the program ends.
  StopManager();
  EXPECT_NE(kill(first, 0), 0);
  manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));

  StartManager();
  manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  automatic = OpenServiceA(manager, "AutoService", SERVICE_ALL_ACCESS);
  demand = OpenServiceA(manager, "OtherService", SERVICE_ALL_ACCESS);
  ASSERT_NE(automatic, nullptr);
  EXPECT_TRUE(WaitForState(automatic, SERVICE_RUNNING));
  EXPECT_NE(static_cast<pid_t>(Status(automatic).dwProcessId), first);
  EXPECT_EQ(Status(demand).dwCurrentState, DWORD(SERVICE_STOPPED));
  StopManager();
}

TEST_F(ScmTest, DispatcherFailsInAProgramTheManagerDidNotStart) {
  ChildProcess direct((BinDir() / "scm_test_service").string(), {"normal"});
  EXPECT_EQ(direct.Wait(10s), std::optional<int>(2));
  EXPECT_NE(direct.Output().find("dispatcher failed 1063"), std::string::npos) << direct.Output();

  StopManager();
  ChildProcess withoutManager((BinDir() / "scm_test_service").string(), {"normal"});
  EXPECT_EQ(withoutManager.Wait(10s), std::optional<int>(2));
  EXPECT_NE(withoutManager.Output().find("dispatcher failed 1063"), std::string::npos);
}

// Callers outside the administrators may look but not change or control.
TEST_F(ScmTest, NonAdministratorMayOnlyQuery) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = Create(manager, "TestService", Program("normal"));
  ASSERT_NE(service, nullptr);
  SC_HANDLE other = Create(manager, "OtherService", Program("normal"));
  ASSERT_NE(other, nullptr);
  // OtherService lets everyone start and stop it, as the installer's access list does for users.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;BA)(A;;GRGX;;;WD)", SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  ASSERT_TRUE(SetServiceObjectSecurity(other, DACL_SECURITY_INFORMATION, descriptor)) << GetLastError();
  LocalFree(descriptor);
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceObjectSecurity(other, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> stored(needed);
  ASSERT_TRUE(QueryServiceObjectSecurity(other, DACL_SECURITY_INFORMATION, stored.data(), needed, &needed));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(stored.data(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_NE(std::string(text).find(";;;WD)"), std::string::npos) << text;
  LocalFree(text);
  CloseServiceHandle(other);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  for (auto folder = trovix::platform::RunFolder(); folder != folder.root_path(); folder = folder.parent_path()) {
    chmod(folder.c_str(), 0755);
    if (folder == root_.path()) break;
  }

  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    SC_HANDLE all = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (all || GetLastError() != ERROR_ACCESS_DENIED) _exit(11);
    SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    if (!reader) _exit(12);
    if (OpenServiceA(reader, "TestService", SERVICE_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED) _exit(13);
    if (OpenServiceA(reader, "TestService", SERVICE_START) || GetLastError() != ERROR_ACCESS_DENIED) _exit(14);
    SC_HANDLE query = OpenServiceA(reader, "TestService", SERVICE_QUERY_STATUS);
    if (!query) _exit(15);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(query, &status) || status.dwCurrentState != SERVICE_STOPPED) _exit(16);
    if (StartServiceA(query, 0, nullptr) || GetLastError() != ERROR_ACCESS_DENIED) _exit(17);
    SC_HANDLE open = OpenServiceA(reader, "OtherService", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!open) _exit(18);
    if (!StartServiceA(open, 0, nullptr)) _exit(19);
    if (OpenServiceA(reader, "OtherService", SERVICE_CHANGE_CONFIG) || GetLastError() != ERROR_ACCESS_DENIED) {
      _exit(20);
    }
    for (int i = 0; i < 200 && !(QueryServiceStatus(open, &status) && status.dwCurrentState == SERVICE_RUNNING); ++i) {
      usleep(20000);
    }
    if (!ControlService(open, SERVICE_CONTROL_STOP, &status)) _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
