// The setup library's service, driver-store and uninstall exports against a
// real service manager, with a test program standing in for the server.
#include "setup_fixture.h"

#include <platform/registry.h>
#include <platform/security.h>
#include <platform/setupapi.h>

#include <cstdlib>
#include <cstring>

namespace trovix::test {
namespace {

using TText = const char* (*)();

class ServiceOperationsTest : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    setenv("TROVIX_SETUP_SERVICE_POLL_MS", "20", 1);
    StartManager();
    setup_ = LoadSetup();
    ASSERT_NE(setup_, nullptr);
    ASSERT_EQ(Export<int (*)(const char*)>(setup_, "ULONREGINITIALIZE")("Trovix Server"), 1);
  }
  void TearDown() override {
    unsetenv("TROVIX_SETUP_SERVICE_POLL_MS");
    unsetenv("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS");
  }

  // The server service as registration makes it, run by the manager's test
  // service program in a mode of its own.
  void RegisterServer(const char* mode) {
    Copy(BinDir() / "scm_test_service", system32_ / "TrovixService");
    ASSERT_STREQ(Export<const char* (*)(DWORD)>(setup_, "ULONSERVICEREGISTER")(2), "Success");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "TrovixService", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    std::string path = std::string("%SystemRoot%\\System32\\TrovixService.exe ") + mode;
    EXPECT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, path.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  static DWORD State(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return state;
  }

  static std::optional<std::vector<char>> Config(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_CONFIG);
    std::optional<std::vector<char>> result;
    if (service) {
      std::vector<char> buffer(8192);
      DWORD needed = 0;
      if (QueryServiceConfigA(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data()),
                              static_cast<DWORD>(buffer.size()), &needed)) {
        result = std::move(buffer);
      }
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
  }

  static bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  static bool ValueExists(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
  }

  HMODULE setup_ = nullptr;
};

TEST_F(ServiceOperationsTest, ServerServiceIsRegisteredStartedAndStopped) {
  RegisterServer("slowstop");
  auto config = Config("TrovixService");
  ASSERT_TRUE(config);
  auto* server = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config->data());
  EXPECT_EQ(server->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(server->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_STREQ(server->lpDisplayName, "Trovix Server");
  EXPECT_STREQ(server->lpDependencies, "RPCSS");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, "TrovixService", SERVICE_ALL_ACCESS);
  char description[256] = {};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(description),
                                   sizeof description, &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(description)->lpDescription,
               "Supports interaction between Zav Processor devices and application programs");
  std::vector<BYTE> security(1024);
  ASSERT_TRUE(QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, security.data(),
                                         static_cast<DWORD>(security.size()), &needed));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(security.data(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_NE(std::string(text).find(";;;BU)"), std::string::npos) << text;
  LocalFree(text);

  EXPECT_STREQ(Export<const char* (*)(DWORD)>(setup_, "ULONSERVICEREGISTER")(0), "Could not create Trovix service");
  auto start = Export<TText>(setup_, "ULONSERVICESTART");
  auto stop = Export<TText>(setup_, "ULONSERVICESTOP");
  EXPECT_STREQ(start(), "Success");
  EXPECT_EQ(State("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_STREQ(start(), "Success");

  // Asked to stop by someone else: the start waits for the stop, then starts again.
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(State("TrovixService"), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_STREQ(start(), "Success");
  EXPECT_EQ(State("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_STREQ(stop(), "Success");
  EXPECT_EQ(State("TrovixService"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_STREQ(stop(), "Success");
  ASSERT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_STREQ(stop(), "Success");  // no service: nothing to stop
  EXPECT_STREQ(start(), "Could not open the Trovix Service");
}

TEST_F(ServiceOperationsTest, AServiceThatNeverStopsEndsTheWaitAtTheOverallLimit) {
  RegisterServer("nostop");
  ASSERT_STREQ(Export<TText>(setup_, "ULONSERVICESTART")(), "Success");
  setenv("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS", "500", 1);
  EXPECT_STREQ(Export<TText>(setup_, "ULONSERVICESTOP")(),
               "Could not stop the Trovix Service. Close all applications and try again.");
  EXPECT_EQ(State("TrovixService"), static_cast<DWORD>(SERVICE_STOP_PENDING));
}

TEST_F(ServiceOperationsTest, DriverServicesAreCreatedOnceAsTheirModeNeeds) {
  auto registerDriver = Export<const char* (*)(const char*, BOOL)>(setup_, "ULONKDEVICEREGISTER");
  struct Case {
    BOOL userMode;
    const char* name;
    const char* path;
    const char* startName;
  } cases[] = {
      {FALSE, "TrovixDriverKernel", "%SystemRoot%\\System32\\Drivers\\TrovixDriverKernel.sys", "LocalSystem"},
      {TRUE, "TrovixDriverUser", "%SystemRoot%\\System32\\Drivers\\WudfRd.sys", "\\Driver\\WudfRd"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(registerDriver("C:\\Media", c.userMode), "Success") << c.name;
    auto config = Config(c.name);
    ASSERT_TRUE(config) << c.name;
    auto* driver = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config->data());
    EXPECT_EQ(driver->dwServiceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(driver->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_STREQ(driver->lpBinaryPathName, c.path);
    EXPECT_STREQ(driver->lpDisplayName, "Trovix Driver Service");
    EXPECT_STREQ(driver->lpServiceStartName ? driver->lpServiceStartName : "", c.startName);

    // An existing service is left as it is.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, c.name, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_STREQ(registerDriver("C:\\Media", c.userMode), "Success") << c.name;
    config = Config(c.name);
    EXPECT_EQ(reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config->data())->dwStartType,
              static_cast<DWORD>(SERVICE_DISABLED));
  }
}

TEST_F(ServiceOperationsTest, TheUtilityRegistersForAThirtyTwoBitCaller) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::filesystem::create_directories(media_ / "w32");
  Copy(BinDir() / "libTrovixSetup.so", media_ / "w32" / "libTrovixSetup.so");
  setenv("TROVIX_WOW64_PROGRAMS", (self + ".exe").c_str(), 1);
  HMODULE thirtyTwoBit = LoadLibraryA("C:\\Media\\w32\\TrovixSetup.dll");
  unsetenv("TROVIX_WOW64_PROGRAMS");
  ASSERT_NE(thirtyTwoBit, nullptr);
  // The utility is looked for in the library's own x64 folder.
  std::filesystem::create_directories(media_ / "w32" / "x64");
  Copy(BinDir() / "TrovixInstall", media_ / "w32" / "x64" / "TrovixInstall");
  Copy(BinDir() / "libTrovixSetup.so", media_ / "w32" / "x64" / "libTrovixSetup.so");
  ASSERT_EQ(Export<int (*)(const char*)>(thirtyTwoBit, "ULONREGINITIALIZE")("Trovix"), 1);
  auto registerDriver = Export<const char* (*)(const char*, BOOL)>(thirtyTwoBit, "ULONKDEVICEREGISTER");
  auto registerServer = Export<const char* (*)(DWORD)>(thirtyTwoBit, "ULONSERVICEREGISTER");
  EXPECT_STREQ(registerDriver("C:\\Media", FALSE), "Success");
  EXPECT_TRUE(Config("TrovixDriverKernel"));
  EXPECT_STREQ(registerServer(0), "Success");
  EXPECT_STREQ(registerServer(0), "Could not create TrovixService");
  std::filesystem::remove(media_ / "w32" / "x64" / "TrovixInstall");
  EXPECT_STREQ(registerDriver("C:\\Media", TRUE), "Unable to call 64-bit driver register process");
  EXPECT_FALSE(Config("TrovixDriverUser"));
}

TEST_F(ServiceOperationsTest, InfFilesAreStoredOnceAndRemovedAgain) {
  auto copy = Export<DWORD (*)(const char*, char*, DWORD)>(setup_, "INFFILECOPY");
  auto remove = Export<DWORD (*)(const char*)>(setup_, "INFFILEDELETE");
  Write(media_ / "Trovix.inf", "[Version]\nDriverVer=01/01/2026,8.0.0.0\n");
  Write(media_ / "Other.inf", "[Version]\nDriverVer=01/01/2026,7.0.0.0\n");
  char stored[MAX_PATH] = {};
  ASSERT_EQ(copy("C:\\Media\\Trovix.inf", stored, sizeof stored), 0u);
  EXPECT_STREQ(stored, "C:\\Windows\\Inf\\oem0.inf");
  std::memset(stored, 0, sizeof stored);
  EXPECT_EQ(copy("C:\\Media\\Trovix.inf", stored, sizeof stored), 0u);  // already stored
  EXPECT_STREQ(stored, "C:\\Windows\\Inf\\oem0.inf");
  EXPECT_EQ(copy("C:\\Media\\Other.inf", stored, sizeof stored), 0u);
  EXPECT_STREQ(stored, "C:\\Windows\\Inf\\oem1.inf");
  EXPECT_EQ(copy("C:\\Media\\Trovix.inf", stored, 10), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(copy("C:\\Media\\Missing.inf", stored, sizeof stored), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  const auto store = root_.path() / "drive_c" / "Windows" / "Inf";
  std::ifstream precompiled(store / "oem0.PNF");
  std::string source((std::istreambuf_iterator<char>(precompiled)), std::istreambuf_iterator<char>());
  EXPECT_EQ(source, "OriginalInfSourcePath=C:\\Media\r\n");

  EXPECT_EQ(remove("C:\\Media\\Trovix.inf"), 0u);
  EXPECT_FALSE(std::filesystem::exists(store / "oem0.inf"));
  EXPECT_FALSE(std::filesystem::exists(store / "oem0.PNF"));
  EXPECT_TRUE(std::filesystem::exists(store / "oem1.inf"));
  EXPECT_EQ(remove("C:\\Media\\Trovix.inf"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Only a stored INF's own name can be removed from the store.
  Write(root_.path() / "drive_c" / "Windows" / "system.ini", "kept");
  for (const char* name : {"..\\system.ini", "C:\\Windows\\Inf\\oem1.inf", "oem1.ini", "setupapi.inf", "oem"}) {
    EXPECT_FALSE(SetupUninstallOEMInfA(name, SUOI_FORCEDELETE, nullptr)) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(store / "oem1.inf"));
}

TEST_F(ServiceOperationsTest, DriverPackageUninstallRemovesTheStoredPackage) {
  auto uninstall = Export<DWORD (*)(const char*, DWORD, BOOL*)>(setup_, "DRIVERUNINSTALL");
  BOOL reboot = TRUE;
  EXPECT_EQ(uninstall("C:\\Media\\Trovix.inf", 0, &reboot), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Write(media_ / "Trovix.inf", "[Version]\nClassGuid={f35b8bfa-2f12-11d3-85e2-00a0244aea59}\n");
  EXPECT_EQ(uninstall("C:\\Media\\Trovix.inf", 0, &reboot), ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
  char stored[MAX_PATH] = {};
  ASSERT_EQ(Export<DWORD (*)(const char*, char*, DWORD)>(setup_, "INFFILECOPY")("C:\\Media\\Trovix.inf", stored,
                                                                                sizeof stored),
            0u);
  EXPECT_EQ(uninstall("C:\\Media\\Trovix.inf", DRIVER_PACKAGE_DELETE_FILES, &reboot), 0u);
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() / "drive_c" / "Windows" / "Inf"));
}

class UninstallTest : public ServiceOperationsTest {
 protected:
  static constexpr const char* kClassKey =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{f35b8bfa-2f12-11d3-85e2-00a0244aea59}";

  // Everything the setup library installs, with a setup class key that only
  // SYSTEM may change, as Windows leaves it.
  void InstallEverything() {
    RegisterServer("normal");
    ASSERT_STREQ(Export<const char* (*)(const char*, BOOL)>(setup_, "ULONKDEVICEREGISTER")("C:\\Media", FALSE),
                 "Success");
    std::filesystem::create_directories(root_.path() / "drive_c" / "Program Files");
    using TKeysCreate = int (*)(BOOL, const char*, const char*, const char*, const char*, DWORD);
    ASSERT_EQ(Export<TKeysCreate>(setup_, "ULONSKEYSCREATE")(FALSE, "Trovix", "Trovix", "C:\\Program Files\\Trovix",
                                                             "C:\\Program Files\\Trovix", 1),
              1);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:SYD:(A;OICI;KA;;;SY)(A;OICI;KR;;;BA)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_ALL_ACCESS, &attributes, &key,
                              nullptr),
              ERROR_SUCCESS);
    HKEY device = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key, "0000", 0, nullptr, 0, KEY_ALL_ACCESS, &attributes, &device, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(device);
    RegCloseKey(key);
    LocalFree(descriptor);
    ASSERT_EQ(Export<DWORD (*)()>(setup_, "CLASSCOINSTALLERREGISTER")(), 0u);
  }

  const char* Unregister(BOOL previousGeneration, BOOL rebootAllowed) {
    // The device steps depend on the driver state read here.
    Export<int (*)(const char*)>(setup_, "ULONREGINITIALIZE")("Trovix Server");
    return Export<const char* (*)(BOOL, BOOL)>(setup_, "ULONUNREGISTER")(previousGeneration, rebootAllowed);
  }
};

TEST_F(UninstallTest, RemovesWhatWasInstalledAndNothingElse) {
  EXPECT_STREQ(Unregister(FALSE, FALSE), "Success");  // nothing installed
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltrane Laboratories\\Other", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  InstallEverything();
  ASSERT_STREQ(Export<TText>(setup_, "ULONSERVICESTART")(), "Success");

  EXPECT_STREQ(Unregister(FALSE, FALSE), "Success");
  EXPECT_FALSE(Config("TrovixService"));
  EXPECT_FALSE(Config("TrovixDriverKernel"));
  for (const char* gone : {kClassKey, "SOFTWARE\\Veltrane Laboratories\\Trovix", "SOFTWARE\\Veltrane Laboratories\\Zavs",
                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TrovixService",
                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TrovixDriverKernel"}) {
    EXPECT_FALSE(KeyExists(gone)) << gone;
  }
  EXPECT_FALSE(ValueExists("SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers",
                           "{f35b8bfa-2f12-11d3-85e2-00a0244aea59}"));
  EXPECT_TRUE(KeyExists("SOFTWARE\\Veltrane Laboratories\\Other"));
  EXPECT_TRUE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"));
}

TEST_F(UninstallTest, AServerThatWillNotStopStopsTheUninstallUnlessARebootMayFinishIt) {
  InstallEverything();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, "TrovixService", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   "%SystemRoot%\\System32\\TrovixService.exe nostop", nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_STREQ(Export<TText>(setup_, "ULONSERVICESTART")(), "Success");
  setenv("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS", "300", 1);

  EXPECT_STREQ(Unregister(FALSE, FALSE),
               "Could not stop Trovix Service from the previous installation.\nAn application may be holding a handle "
               "to it.\nPlease quit the installation, uninstall the previous one first\nand try again.\n");
  EXPECT_TRUE(Config("TrovixDriverKernel"));
  EXPECT_TRUE(KeyExists(kClassKey));
  EXPECT_TRUE(KeyExists("SOFTWARE\\Veltrane Laboratories\\Trovix\\Server"));

  EXPECT_STREQ(Unregister(FALSE, TRUE), "Reboot");
  EXPECT_FALSE(Config("TrovixDriverKernel"));
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists("SOFTWARE\\Veltrane Laboratories\\Trovix"));
}

TEST_F(UninstallTest, PreviousGenerationLeavesTheCurrentDriverButNotTheTrees) {
  InstallEverything();
  AddService("UlonK", SERVICE_KERNEL_DRIVER);
  AddService("UlonS");
  EXPECT_STREQ(Unregister(TRUE, FALSE), "Success");
  EXPECT_FALSE(Config("UlonK"));
  EXPECT_FALSE(Config("UlonS"));
  EXPECT_TRUE(Config("TrovixDriverKernel"));
  EXPECT_TRUE(Config("TrovixService"));
  EXPECT_FALSE(KeyExists("SOFTWARE\\Veltrane Laboratories\\Trovix"));
}

}  // namespace
}  // namespace trovix::test
