// The setup library's probes, directly and through the installation utility, and
// the utility's command line and exit codes, against a real service manager.
#include "setup_fixture.h"

#include <platform/files.h>
#include <platform/registry.h>
#include <platform/version.h>

#include <cstdlib>
#include <fstream>

namespace trovix::test {
namespace {

using TProbe = int (*)();

// Each test starts a real service manager on a fresh system root, builds an installation by
// registering services and copying stamped files, and then calls the setup library's exports. Many
// answers are asked for twice, from the library loaded into the test and through the TrovixInstall
// utility, whose exit code carries the result. The probes tell states apart by small negative
// numbers and give versions as major times 100, so 8.00 reads as 800. The order of steps inside a
// test matters, because later checks build on services and files added earlier.
class SetupProbeTest : public SetupFixture {
 protected:
  // The base comes first: it creates the folders and copies the media that the rest relies on.
  void SetUp() override {
    SetupFixture::SetUp();
    StartManager();
  }
  // An installed 8.00 server and 5.00 kernel-mode driver, as installation leaves them.
  void InstallCurrentGeneration() {
    // Files keep their native names on disk, while callers use Windows names: TrovixService
    // answers to TrovixService.exe, and libTrovixDriverKernel.so to TrovixDriverKernel.sys.
    Copy(BinDir() / "TrovixService", system32_ / "TrovixService");
    Copy(BinDir() / "libTrovixDriverKernel.so", system32_ / "Drivers" / "libTrovixDriverKernel.so");
    // AddService registers none.exe as the image, so a probe that finds 800 has it from the file
    // in System32, not from the registered path.
    AddService("TrovixService");
    AddService("TrovixDriverKernel", SERVICE_KERNEL_DRIVER);
  }
};

TEST_F(SetupProbeTest, FileVersionRecordsOfTheBuildAndTheSystem) {
  InstallCurrentGeneration();
  Write(system32_ / "Plain.dll", "no image at all");
  // A stamped image cut short: its header names a section table past the end.
  {
    std::ifstream whole(BinDir() / "libTrovixDriverKernel.so", std::ios::binary);
    std::string head(4096, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    Write(system32_ / "Cut.dll", head);
  }
  struct Case {
    const char* file;
    DWORD error;  // 0: has a record
    // The major version is in the upper 16 bits and the minor in the lower: 0x80000 is 8.0,
    // 0x50000 is 5.0 and 0xA0000 is 10.0. The driver's file and product versions differ on
    // purpose, so mixing up the two fields would show.
    DWORD fileMS, productMS;
  } cases[] = {
      {"C:\\Windows\\System32\\TrovixService.exe", 0, 0x80000, 0x80000},
      {"C:\\Windows\\System32\\Drivers\\TrovixDriverKernel.sys", 0, 0x50000, 0x80000},
      {"kernel32.dll", 0, 0xA0000, 0xA0000},
      {"C:\\Windows\\System32\\Plain.dll", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"C:\\Windows\\System32\\Cut.dll", ERROR_RESOURCE_TYPE_NOT_FOUND, 0, 0},
      {"C:\\Windows\\System32\\Missing.exe", ERROR_FILE_NOT_FOUND, 0, 0},
  };
  for (const auto& c : cases) {
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA(c.file, &handle);
    if (c.error) {
      EXPECT_EQ(size, 0u) << c.file;
      // The error is read before another platform call can replace it.
      EXPECT_EQ(GetLastError(), c.error) << c.file;
      continue;
    }
    ASSERT_GT(size, 0u) << c.file << " " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(c.file, 0, size, block.data()));
    void* fixed = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &fixed, &length));
    // The pointer returned lies inside block, so block must outlive every use of info.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &fixed, &length));
    auto* info = static_cast<VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info->dwFileVersionMS, c.fileMS) << c.file;
    EXPECT_EQ(info->dwProductVersionMS, c.productMS) << c.file;
  }
}

TEST_F(SetupProbeTest, ProbesAnswerDirectlyAndThroughTheUtilityAlike) {
  HMODULE setup = LoadSetup();
  struct Probe {
    const char* name;
    const char* verb;
  } probes[] = {{"SERVICEINSTALLED", "ServiceInstalled"},
                {"DRIVERINSTALLED", "DriverInstalled"},
                {"LEGACYSERVICEINSTALLED", "LegacyServiceInstalled"},
                {"LEGACYDRIVERINSTALLED", "LegacyDriverInstalled"}};
  // The expected values follow the order of probes, and value advances once per probe, so each
  // list needs exactly four entries.
  auto check = [&](std::initializer_list<int> expected, const char* state) {
    auto value = expected.begin();
    for (const auto& probe : probes) {
      int direct = Export<TProbe>(setup, probe.name)();
      EXPECT_EQ(direct, *value) << probe.name << " " << state;
      // The exit code is unsigned; the cast brings negative answers back, as 0xFFFFFFFF becomes
      // -1. The quoted argument is there because the utility refuses a probe verb without one.
      EXPECT_EQ(static_cast<int>(RunUtility(std::string(probe.verb) + " \"InfPath\"")), direct)
          << probe.verb << " " << state;
      ++value;
    }
  };
  check({0, 0, 0, 0}, "nothing installed");
  AddService("TrovixService");
  AddService("UlonS");
  AddService("UlonK", SERVICE_KERNEL_DRIVER);
  AddService("TrovixDriverUser", SERVICE_KERNEL_DRIVER);
  Write(system32_ / "UlonS", "not an image");
  // A registered service with no file gives -1. UlonS has a file, but one without a version
  // record, which gives -2.
  check({-1, -1, -2, -1}, "services without files");
  Copy(BinDir() / "TrovixService", system32_ / "TrovixService");
  // The kernel driver's file stands under the user-mode name, so its version is still 5.00. The
  // probe adds 0x10000 to mark the user-mode kind: 65536 + 500.
  Copy(BinDir() / "libTrovixDriverKernel.so", system32_ / "Drivers" / "UMDF" / "libTrovixDriverUser.so");
  check({800, 0x10000 + 500, -2, -1}, "server and user-mode driver");
  Copy(BinDir() / "libTrovixDriverKernel.so", system32_ / "Drivers" / "libTrovixDriverKernel.so");
  AddService("TrovixDriverKernel", SERVICE_KERNEL_DRIVER);
  // With both drivers installed the kernel-mode one is reported, so the 0x10000 mark is gone.
  check({800, 500, -2, -1}, "kernel-mode driver too");
}

TEST_F(SetupProbeTest, ThirtyTwoBitCallerOnSixtyFourBitWindowsAsksTheUtility) {
  InstallCurrentGeneration();
  Write(media_ / "Newer.inf", "[Version]\nSignature=\"$Windows NT$\"\nDriverVer=07/01/2026,8.0.1.0\n");
  HMODULE direct = LoadSetup(true);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // The list is set only while the second library loads, and that library goes on acting as the
  // 32-bit one after the variable is removed. The one loaded before it stays direct.
  setenv("TROVIX_WOW64_PROGRAMS", ("Other.exe;" + self + ".exe").c_str(), 1);
  HMODULE thirtyTwoBit = LoadSetup();
  unsetenv("TROVIX_WOW64_PROGRAMS");
  // The two must be separate modules; a single shared one would make every comparison below
  // compare the library with itself.
  ASSERT_NE(direct, thirtyTwoBit);

  // Without the utility in x64\, only the direct library still answers.
  std::filesystem::rename(media_ / "x64" / "TrovixInstall", media_ / "x64" / "Away");
  // -3 means that the utility could not be asked, which keeps it apart from the -1 and -2 of a
  // real probe.
  EXPECT_EQ(Export<TProbe>(thirtyTwoBit, "SERVICEINSTALLED")(), -3);
  EXPECT_EQ(Export<TProbe>(direct, "SERVICEINSTALLED")(), 800);
  std::filesystem::rename(media_ / "x64" / "Away", media_ / "x64" / "TrovixInstall");

  for (const char* name : {"SERVICEINSTALLED", "DRIVERINSTALLED", "LEGACYSERVICEINSTALLED", "LEGACYDRIVERINSTALLED"}) {
    EXPECT_EQ(Export<TProbe>(thirtyTwoBit, name)(), Export<TProbe>(direct, name)()) << name;
  }
  // Its registry work lands in the 64-bit view, where the server reads; a plain
  // key of this 32-bit program lands in the 32-bit one.
  std::filesystem::create_directories(root_.path() / "drive_c" / "Program Files");
  // Set again for this program's own registry calls, which are redirected only while its name is
  // listed.
  setenv("TROVIX_WOW64_PROGRAMS", (self + ".exe").c_str(), 1);
  using TKeysCreate = int (*)(BOOL, const char*, const char*, const char*, const char*, DWORD);
  EXPECT_EQ(Export<TKeysCreate>(thirtyTwoBit, "ULONSKEYSCREATE")(FALSE, "Trovix", "Trovix", "C:\\Program Files\\Trovix",
                                                                 "C:\\Program Files\\Trovix", 0),
            1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  unsetenv("TROVIX_WOW64_PROGRAMS");
  // The variable is gone by now, so these opens see the 64-bit view, and the 32-bit key must be
  // spelled out through WOW6432Node.
  for (const char* path : {"Software\\Veltrane Laboratories\\Trovix\\Server\\Control", "Software\\WOW6432Node\\Probe"}) {
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
    RegCloseKey(key);
  }
  // The same name without WOW6432Node is absent, so the key was redirected rather than written to
  // both views.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Probe", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  using TVersionInstalled = int (*)(const char*);
  EXPECT_EQ(Export<TVersionInstalled>(thirtyTwoBit, "VERSIONINSTALLED")("C:\\Media\\Newer.inf"), 1);
  // A double quote cannot travel inside the utility's argument.
  EXPECT_EQ(Export<TVersionInstalled>(thirtyTwoBit, "VERSIONINSTALLED")("C:\\Media\\\" 0"), -3);
}

TEST_F(SetupProbeTest, VersionInstalledComparesTheServerWithTheInf) {
  HMODULE setup = LoadSetup();
  auto versionInstalled = Export<int (*)(const char*)>(setup, "VERSIONINSTALLED");
  Write(media_ / "Same.inf", "[Version]\nDriverVer=01/01/2026,8.0.0.0\n");
  EXPECT_EQ(versionInstalled("C:\\Media\\Same.inf"), -1);  // no service
  InstallCurrentGeneration();
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"[Version]\nDriverVer=07/01/2026,8.0.1.0\n", 1},
      {"[Version]\r\nDriverVer = 07/01/2020, 7.4.1.0 ; older\r\n", 2},
      {"[version]\ndriverver=01/01/2026,8.0.0.0\n", 0},
      {"[Strings]\nDriverVer=01/01/2026,8.0.0.0\n", 2},  // not in Version: 0 offered
      {"[Version]\nDriverVer=01/01/2026\n", 2},
      {"", 2},
  };
  for (const auto& c : cases) {
    Write(media_ / "Package.inf", c.text);
    EXPECT_EQ(versionInstalled("C:\\Media\\Package.inf"), c.expected) << c.text;
    EXPECT_EQ(static_cast<int>(RunUtility("VersionInstalled \"C:\\Media\\Package.inf\"")), c.expected) << c.text;
  }
  // A file that cannot be found gives the same answer as an empty one.
  EXPECT_EQ(versionInstalled("C:\\Media\\Missing.inf"), 2);
}

TEST_F(SetupProbeTest, UtilityRefusesBadCommandLinesAndReportsMissingExports) {
  InstallCurrentGeneration();
  Write(media_ / "x64" / "VtlRboot.xxx", "");  // left by an earlier run
  struct Case {
    // A valid line is a known verb, one quoted argument and at most one short number; extra spaces
    // do no harm. The other forms here end with 160, Windows' code for bad arguments.
    const char* arguments;
    DWORD expected;
  } cases[] = {
      {"ServiceInstalled \"InfPath\"", 800},
      {"  ServiceInstalled \"InfPath\"  0", 800},
      {"ServiceInstalled InfPath", 160},
      {"ServiceInstalled \"InfPath", 160},
      {"Install \"InfPath\"", 160},
      {"", 160},
      {"ServiceInstalled \"InfPath\" zz", 160},
      {"ServiceInstalled \"In\"fPath\"", 160},
      {"ServiceInstalled \"InfPath\" 1 2", 160},
      {"ServiceInstalled \"InfPath\" 123456789", 160},
      // The driver package is not on these media.
      {"Uninstall \"C:\\Media\\Trovix.inf\" 2", ERROR_FILE_NOT_FOUND},
      {"Update \"C:\\Media\\Trovix.inf\"", ERROR_FILE_NOT_FOUND},
      {"ServiceRegister \"Trovix\" 2", 1},  // the server service exists already
  };
  for (const auto& c : cases) EXPECT_EQ(RunUtility(c.arguments), c.expected) << c.arguments;
  EXPECT_FALSE(std::filesystem::exists(media_ / "x64" / "VtlRboot.xxx"));

  // This comes last because it breaks the media for every later call. The media root still has its
  // own copy of the library, so the error also shows that the utility does not turn to that one.
  std::filesystem::remove(media_ / "x64" / "libTrovixSetup.so");
  EXPECT_EQ(RunUtility("ServiceInstalled \"InfPath\""), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(SetupProbeTest, RunningDriverVersionComesFromTheControlDevice) {
  HMODULE setup = LoadSetup();
  auto running = Export<TProbe>(setup, "RUNNINGDRIVERVERSIONGET");
  auto accessInit = Export<int (*)()>(setup, "ULONKACCESSINIT");
  auto accessTerminate = Export<BOOL (*)()>(setup, "ULONKACCESSTERMINATE");
  EXPECT_EQ(running(), -1);  // no driver service of either kind
  AddService("TrovixDriverKernel", SERVICE_KERNEL_DRIVER);
  // The service alone is not enough: -2 sets a missing device apart from the -1 of a missing
  // service.
  EXPECT_EQ(running(), -2);  // no device
  EXPECT_EQ(accessInit(), 0);
  EXPECT_FALSE(accessTerminate());

  ChildProcess devhost((BinDir() / "devhost").string(), DevhostArguments());
  // The device can be asked only once the host reports ready. The host lives until the end of the
  // test, which the calls below depend on.
  ASSERT_TRUE(devhost.WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost.Output();
  // No driver file was copied in this test, so 500 can only have come from the device.
  EXPECT_EQ(running(), 500);
  EXPECT_EQ(accessInit(), 1);
  EXPECT_TRUE(accessTerminate());
  EXPECT_FALSE(accessTerminate());  // forgotten once closed

  auto initialize = Export<int (*)(const char*)>(setup, "ULONREGINITIALIZE");
  EXPECT_EQ(initialize("Trovix"), 1);
}

TEST_F(SetupProbeTest, WindowsVersionAndPendingInstallEvents) {
  struct Case {
    const char* windows;
    // The build decides between 10.0.10586 and 10.0.14393, but it is not enough alone: 6.3.19045
    // has a high build and is still refused.
    int expected;
  } cases[] = {{"10.0.19045", 1}, {"10.0.14393", 1}, {"10.0.10586", 0}, {"6.3.19045", 0}};
  for (const auto& c : cases) {
    setenv("TROVIX_WINDOWS_VERSION", c.windows, 1);
    // A copy of its own for each version: the library reads the version when it loads.
    std::string name = std::string("C:\\Media\\v") + c.windows + "\\TrovixSetup.dll";
    // Loading a path that is already loaded would return the same module with the version it read
    // earlier, so each case gets its own folder, such as v10.0.19045.
    Copy(BinDir() / "libTrovixSetup.so", media_ / (std::string("v") + c.windows) / "libTrovixSetup.so");
    HMODULE setup = LoadLibraryA(name.c_str());
    ASSERT_NE(setup, nullptr) << GetLastError();
    DWORD high = 0, low = 0;
    EXPECT_EQ(Export<int (*)(DWORD*, DWORD*)>(setup, "ISWINDOWSOSSUPPORTED")(&high, &low), c.expected) << c.windows;
    EXPECT_EQ(high, 0x000A0000u);
    // The upper half, 0x3839, is 14393, so the pair reads 10.0.14393. It is the same in every
    // case, which makes it the lowest supported version and not the running one.
    EXPECT_EQ(low, 0x38390000u);
    // The platform has no pending-event wait: nothing can be known to be finished.
    EXPECT_EQ(Export<TProbe>(setup, "ISINSTALLEVENTSPENDING")(), 1);
    EXPECT_EQ(Export<int (*)(DWORD)>(setup, "WAITTILLNOPENDINGEVENTS")(10), 0);
  }
  // The environment belongs to the whole process, so the setting would otherwise reach tests that
  // run later.
  unsetenv("TROVIX_WINDOWS_VERSION");
}

}  // namespace
}  // namespace trovix::test
