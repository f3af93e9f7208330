// The installation media the build makes, run as an installation runs: Setup
// from the media unpacks the installer, which installs the system through the
// setup library on a machine with devhost and the service manager running;
// "/uninstall" removes it again.
#include "setup_fixture.h"

#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/other_user.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace trovix::test {
namespace {

namespace fs = std::filesystem;

class InstallationMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = root_.path() / "drive_c";
    fs::create_directories(drive_ / "Windows" / "Temp");
    fs::copy(BinDir().parent_path() / "media", drive_ / "Media", fs::copy_options::recursive);
    StartDaemons();
  }

  void StartDaemons() {
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{});
    ASSERT_TRUE(manager_->WaitForOutput("listening", std::chrono::seconds(10))) << manager_->Output();
  }

  std::pair<int, std::string> RunSetup(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment = {}) {
    std::vector<std::string> variables{"TROVIX_SETUP_INSTALLER_TIMEOUT_MS=120000"};
    variables.insert(variables.end(), environment.begin(), environment.end());
    ChildProcess setup((drive_ / "Media" / "Setup").string(), arguments, variables);
    auto status = setup.Wait(std::chrono::seconds(150));
    return {status.value_or(-1), setup.Output()};
  }

  // Where a path value of the product tree leads on the drive; empty when the value is not there.
  fs::path PathValue(const std::string& key) const {
    HKEY handle = nullptr;
    const std::string path = "Software\\Veltrane Laboratories\\Trovix\\" + key;
    char text[MAX_PATH] = {};
    DWORD size = sizeof text - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return {};
    const bool read = RegQueryValueExA(handle, "DefaultPath", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
                      ERROR_SUCCESS;
    RegCloseKey(handle);
    std::string value = read ? text : "";
    if (value.rfind("C:\\", 0) != 0) return {};
    std::replace(value.begin(), value.end(), '\\', '/');
    return drive_ / value.substr(3);
  }

  // The installation's paths each name what is there: the control application's
  // tools and guide, and the module folders.
  void ExpectEveryPathNamesItsFile() const {
    EXPECT_TRUE(fs::exists(PathValue("Cpl") / "TrovixControlApplication.exe"));
    EXPECT_TRUE(fs::exists(PathValue("Cpl\\PdfHelp") / "TrovixControl.pdf"));
    EXPECT_TRUE(fs::exists(PathValue("Cpl\\Support\\ZAVmem") / "ZavMem.exe"));
    for (const char* key : {"Server", "Server\\Modules", "Server\\Modules\\Zavl\\ZAVL3000",
                            "Server\\Modules\\Zavl\\ZAVL2000", "Server\\Modules\\Kernel\\ZAVL3000",
                            "Server\\Modules\\Kernel\\ZAVL2000"}) {
      const fs::path folder = PathValue(key);
      EXPECT_TRUE(!folder.empty() && fs::is_directory(folder)) << key << ": " << folder;
    }
  }

  static bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  ScopedSystemRoot root_;
  fs::path drive_;
  std::unique_ptr<ChildProcess> devhost_, manager_;
};

TEST_F(InstallationMediaTest, SetupInstallsTheSystemAndRemovesItAgain) {
  const char* keys[] = {"SOFTWARE\\Veltrane Laboratories\\Trovix\\Server",
                        "SOFTWARE\\Veltrane Laboratories\\Zavs",
                        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TrovixService",
                        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TrovixDriverKernel"};
  const fs::path system32 = drive_ / "Windows" / "System32";

  // While another installer holds the installer mutex, this one stays out.
  HANDLE other = CreateMutexA(nullptr, TRUE, "Global\\d2c16dcb-2848-4f12-86a6-c99fe0d52afe");
  ASSERT_NE(other, nullptr);
  auto [status, output] = RunSetup({});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Exit Code: 1."), std::string::npos) << output;
  EXPECT_EQ(ServiceState("TrovixService"), 0u);
  ReleaseMutex(other);
  CloseHandle(other);

  std::tie(status, output) = RunSetup({});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ServiceState("TrovixDriverKernel"), static_cast<DWORD>(SERVICE_STOPPED));
  for (const char* key : keys) EXPECT_TRUE(KeyExists(key)) << key;
  EXPECT_TRUE(fs::exists(system32 / "TrovixService"));
  EXPECT_TRUE(fs::exists(drive_ / "Windows" / "Inf" / "oem0.inf"));
  EXPECT_TRUE(fs::is_empty(drive_ / "Windows" / "Temp"));
  ExpectEveryPathNamesItsFile();

  // Installing again replaces the running installation.
  std::tie(status, output) = RunSetup({});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(fs::exists(drive_ / "Windows" / "Inf" / "oem1.inf"));
  ExpectEveryPathNamesItsFile();

  std::tie(status, output) = RunSetup({"/uninstall"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), 0u);
  EXPECT_EQ(ServiceState("TrovixDriverKernel"), 0u);
  for (const char* key : keys) EXPECT_FALSE(KeyExists(key)) << key;
  EXPECT_FALSE(fs::exists(system32 / "TrovixService"));
  EXPECT_FALSE(fs::exists(system32 / "Drivers" / "libTrovixDriverKernel.so"));
  EXPECT_TRUE(fs::is_empty(drive_ / "Windows" / "Inf"));
  EXPECT_FALSE(fs::exists(drive_ / "Program Files"));
}

// What a user sets up: board keys with names, settings and pipe definitions, a
// registered module, server, disk and control application values, each of a
// type the registry keeps.
struct TUserValue {
  const char* key;
  const char* name;
  DWORD type;
  std::string data;
};
const TUserValue kUserSettings[] = {
    {"SOFTWARE\\Veltrane Laboratories\\Zavs\\Z10001", "ZavName", REG_SZ, std::string("Lab0", 5)},
    {"SOFTWARE\\Veltrane Laboratories\\Zavs\\Z10001", "ZavReset", REG_DWORD, std::string("\1\0\0\0", 4)},
    {"SOFTWARE\\Veltrane Laboratories\\Zavs\\Z10001\\Pipes\\Cp7Out", "Definition", REG_MULTI_SZ,
     std::string("type=word\0maxsize=65536\0\0", 25)},
    {"SOFTWARE\\Veltrane Laboratories\\Zavs\\Z10002", "Modules", REG_BINARY, std::string("\xff\0\x7f", 3)},
    {"Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl\\ZAVL3000\\ZCMDS3", "FileName", REG_SZ,
     std::string("ZCMDS3@0104@0152.zlm", 21)},
    {"Software\\Veltrane Laboratories\\Trovix\\Server\\Control", "Permissions", REG_DWORD, std::string("\0\0\0\0", 4)},
    {"Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog", "DataPath", REG_SZ,
     std::string("C:\\Lab Data\0", 12)},
    {"Software\\Veltrane Laboratories\\Trovix\\Cpl\\Support", "LastPage", REG_DWORD, std::string("\3\0\0\0", 4)},
};

void SetUserSettings() {
  for (const TUserValue& value : kUserSettings) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, value.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << value.key;
    EXPECT_EQ(RegSetValueExA(key, value.name, 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// The user's values that are not there as they were set.
std::string MissingUserSettings() {
  std::string missing;
  for (const TUserValue& value : kUserSettings) {
    HKEY key = nullptr;
    std::string data(256, '\0');
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, value.key, 0, KEY_READ, &key) != ERROR_SUCCESS ||
        RegQueryValueExA(key, value.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS ||
        type != value.type || data.substr(0, size) != value.data) {
      missing += std::string(value.key) + " " + value.name + "; ";
    }
    if (key) RegCloseKey(key);
  }
  return missing;
}

// Power lost at any step of an installation over an earlier one (the installer
// and every daemon killed there), then the system started again and the
// installation run again: everything the user set up is back, every time.
TEST_F(InstallationMediaTest, AnInstallationEndedAtAnyStepLosesNoSettingOfTheUser) {
  auto [status, output] = RunSetup({});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NO_FATAL_FAILURE(SetUserSettings());
  const fs::path kept = root_.path() / "installer-kept-settings";
  for (const char* step : {"stopped", "kept", "removed", "placed", "created", "restored", "driver registered",
                           "reenumerated", "service registered"}) {
    SCOPED_TRACE(step);
    std::tie(status, output) = RunSetup({}, {std::string("TROVIX_TEST_INSTALLER_STOP_AT=") + step});
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(output.find("installer: installed"), std::string::npos) << output;
    manager_->Kill();
    devhost_->Kill();
    ASSERT_NO_FATAL_FAILURE(StartDaemons());
    std::tie(status, output) = RunSetup({});
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(MissingUserSettings(), "");
    EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(fs::exists(kept));
  }

  // A kept copy that is not whole is refused, and nothing is removed.
  std::tie(status, output) = RunSetup({}, {"TROVIX_TEST_INSTALLER_STOP_AT=kept"});
  ASSERT_TRUE(fs::exists(kept));
  fs::resize_file(kept, fs::file_size(kept) - 1);
  std::tie(status, output) = RunSetup({});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("installer-kept-settings is incomplete or damaged; remove it"), std::string::npos) << output;
  EXPECT_TRUE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\TrovixDriverKernel"));
  EXPECT_EQ(MissingUserSettings(), "");
  EXPECT_TRUE(fs::exists(kept));

  // Removing the installation removes the copy too.
  std::tie(status, output) = RunSetup({"/uninstall"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(KeyExists("SOFTWARE\\Veltrane Laboratories\\Zavs"));
}

// An ordinary user starts the service every 50 ms while Setup replaces the
// running installation: the installer holds the service, so Setup ends as it
// does alone (well within the stop's wait limit, which a start that restarted
// the service would use up), and the user may start the new service afterwards.
TEST_F(InstallationMediaTest, AUsersStartsKeepNoUpgradeFromReplacingTheService) {
  auto [status, output] = RunSetup({});
  ASSERT_EQ(status, 0) << output;
  // The user reaches the root (the service's endpoint, and the program's copy in it).
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const auto starter = ProgramForUser(BinDir() / "service_starter", root_.path() / "user-bin", 65534);
  if (starter.program.empty()) GTEST_SKIP() << starter.why;
  ChildProcess user(kSetpriv, AsUserArguments(65534, {starter.program.string(), "TrovixService", "50"}),
                    {starter.libraryPath});
  ASSERT_TRUE(user.WaitForOutput("starting", std::chrono::seconds(10))) << user.Output();

  const std::string limit =
      "TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS=" + std::to_string(20000 * std::max<uint64_t>(1, Slowdown()));
  std::tie(status, output) = RunSetup({}, {limit});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));

  // Stopped by the administrator, the new service is started by the user again.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, "TrovixService", SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
  ASSERT_NE(service, nullptr);
  auto process = [&] {
    SERVICE_STATUS_PROCESS state{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&state), sizeof state, &needed);
    return state.dwCurrentState == SERVICE_RUNNING ? state.dwProcessId : 0;
  };
  const DWORD first = process();
  EXPECT_NE(first, 0u);
  SERVICE_STATUS stop{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stop)) << GetLastError();
  DWORD now = first;
  for (int i = 0; i < 1200 && (now == first || now == 0); ++i) {
    Sleep(50);
    now = process();
  }
  EXPECT_NE(now, first);
  EXPECT_NE(now, 0u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  user.Kill();
}

}  // namespace
}  // namespace trovix::test
