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
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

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
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{});
    ASSERT_TRUE(manager_->WaitForOutput("listening", std::chrono::seconds(10))) << manager_->Output();
  }

  std::pair<int, std::string> RunSetup(const std::vector<std::string>& arguments) {
    ChildProcess setup((drive_ / "Media" / "Setup").string(), arguments, {"TROVIX_SETUP_INSTALLER_TIMEOUT_MS=120000"});
    auto status = setup.Wait(std::chrono::seconds(150));
    return {status.value_or(-1), setup.Output()};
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

  // Installing again replaces the running installation.
  std::tie(status, output) = RunSetup({});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(fs::exists(drive_ / "Windows" / "Inf" / "oem1.inf"));

  std::tie(status, output) = RunSetup({"/uninstall"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), 0u);
  EXPECT_EQ(ServiceState("TrovixDriverKernel"), 0u);
  for (const char* key : keys) EXPECT_FALSE(KeyExists(key)) << key;
  EXPECT_FALSE(fs::exists(system32 / "TrovixService"));
  EXPECT_FALSE(fs::exists(system32 / "Drivers" / "libTrovixDriverKernel.so"));
  EXPECT_TRUE(fs::is_empty(drive_ / "Windows" / "Inf"));
}

}  // namespace
}  // namespace trovix::test
