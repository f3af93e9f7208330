// A system root with the installation media in C:\Media (the setup library, and
// in x64\ the utility with its own copy of the library), the service manager
// running, and helpers to install stamped files and services by hand.
#pragma once

#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace trovix::test {

// A service's current state; 0 when it does not exist.
inline DWORD ServiceState(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return state;
}

// A text value of a board's device node.
inline std::string NodeText(const std::string& instance, const char* name) {
  HKEY key = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no node)";
  char text[256] = {};
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS) *text = 0;
  RegCloseKey(key);
  return text;
}

class SetupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = root_.path() / "drive_c" / "Media";
    system32_ = root_.path() / "drive_c" / "Windows" / "System32";
    std::filesystem::create_directories(media_ / "x64");
    std::filesystem::create_directories(system32_ / "Drivers" / "UMDF");
    Copy(BinDir() / "libTrovixSetup.so", media_ / "libTrovixSetup.so");
    Copy(BinDir() / "libTrovixSetup.so", media_ / "x64" / "libTrovixSetup.so");
    Copy(BinDir() / "TrovixInstall", media_ / "x64" / "TrovixInstall");
  }

  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  void StartManager() {
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{},
                                              std::vector<std::string>{"TROVIX_SCM_TIMEOUT_MS=3000"});
    ASSERT_TRUE(manager_->WaitForOutput("listening", std::chrono::seconds(10))) << manager_->Output();
  }

  // A service that is only registered: nothing runs it.
  static void AddService(const char* name, DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, "C:\\Windows\\System32\\none.exe", nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // The setup library of the media's root (when x64 is false) or of its x64 folder.
  HMODULE LoadSetup(bool x64 = false) {
    HMODULE module = LoadLibraryA(x64 ? "C:\\Media\\x64\\TrovixSetup.dll" : "C:\\Media\\TrovixSetup.dll");
    EXPECT_NE(module, nullptr) << GetLastError();
    return module;
  }

  template <typename T>
  static T Export(HMODULE module, const char* name) {
    auto entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    EXPECT_NE(entry, nullptr) << name;
    return entry;
  }

  // Runs the utility with a command line after its name; its full exit code.
  DWORD RunUtility(const std::string& arguments) {
    std::string line = "\"C:\\Media\\x64\\TrovixInstall.exe\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
  }

  ScopedSystemRoot root_;
  std::filesystem::path media_, system32_;
  std::unique_ptr<ChildProcess> manager_;
};

}  // namespace trovix::test
