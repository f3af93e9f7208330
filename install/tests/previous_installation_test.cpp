// The previous generation's installation media as an installation runs them:
// Setup unpacks its installer, which installs UlonK and UlonS through vtlsetup
// (also as a 32-bit program, whose device and service work zinstall does) on a
// machine with devhost and the service manager running. Then its clients are
// served, the current media replace it, and its own uninstall removes it.
#include "setup_fixture.h"

#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace trovix::test {
namespace {

namespace fs = std::filesystem;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text)

constexpr char kClient[] = "ulon/zav_client_ulon";
constexpr char kProgramFolder[] = "Program Files/Veltrane Laboratories/Ulon";

std::chrono::milliseconds Limit() { return std::chrono::milliseconds(60000 * Slowdown()); }

class PreviousInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = root_.path() / "drive_c";
    fs::create_directories(drive_ / "Windows" / "Temp");
    fs::copy(BinDir().parent_path() / "media-ulon", drive_ / "Media", fs::copy_options::recursive);
    // devhost hosts a driver without the framework only when it is given one:
    // UlonK here, unless the test runs the installed system's drivers.
    std::vector<std::string> arguments{"--hardware", (BinDir() / "libsimbus.so").string()};
    if (HostsUlonK()) arguments.insert(arguments.begin(), {"--driver", (BinDir() / "libUlonK.so").string()});
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), arguments);
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
    manager_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{});
    ASSERT_TRUE(manager_->WaitForOutput("listening", std::chrono::seconds(10))) << manager_->Output();
  }

  virtual bool HostsUlonK() const { return true; }

  // Setup of a media folder below C:\, its exit status and output.
  std::pair<int, std::string> RunSetup(const char* media, const std::vector<std::string>& arguments,
                                       std::vector<std::string> environment = {}) {
    environment.push_back("TROVIX_SETUP_INSTALLER_TIMEOUT_MS=" + std::to_string(Limit().count()));
    environment.push_back("TROVIX_SETUP_SERVICE_POLL_MS=20");
    ChildProcess setup((drive_ / media / "Setup").string(), arguments, environment);
    auto status = setup.Wait(Limit() + std::chrono::seconds(30));
    return {status.value_or(-1), setup.Output()};
  }

  static bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    ChildProcess child((BinDir() / tool).string(), args);
    auto status = child.Wait(Limit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  static std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / kClient).string(), steps);
    EXPECT_TRUE(client.Wait(Limit()).has_value()) << client.Output();
    return client.Output();
  }

  // A board with its ZAVL image where the installed tree sends the server; its instance id.
  std::string PlugBoard() {
    fs::path kernel = drive_ / kProgramFolder / "Modules" / "Kernel" / "ZAVL3000";
    fs::create_directories(kernel);
    if (!Tool("zavimage", {(kernel / "ZAVL3000.bin").string(), "--library", (BinDir() / "zavl@0300@0100.zlm").string(),
                           "--model", "ZAV3000/2"})) {
      return {};
    }
    std::string eeprom = (root_.path() / "eeprom.bin").string();
    if (!Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"})) return {};
    return Simboard({"plug", "pci", "bus=3", "device=1", "irq=11", "eeprom=" + eeprom});
  }

  ScopedSystemRoot root_;
  fs::path drive_;
  std::unique_ptr<ChildProcess> devhost_, manager_;
};

// Installed natively and by a 32-bit installer on 64-bit Windows: there the
// driver update is refused to the installer itself (0xE0000235) and zinstall
// does it, as it registers the services.
class PreviousMediaTest : public PreviousInstallationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PreviousMediaTest, UlonSRunsOnUlonKAndServesItsClients) {
  std::string board = PlugBoard();
  ASSERT_FALSE(board.empty());
  std::vector<std::string> environment;
  if (GetParam()) environment.push_back("TROVIX_WOW64_PROGRAMS=_Setup.exe");
  auto [status, output] = RunSetup("Media", {}, environment);
  ASSERT_EQ(status, 0) << output;

  EXPECT_EQ(ServiceState("UlonS"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(ServiceState("UlonK"), 0u);
  EXPECT_EQ(NodeText(board, "Service"), "UlonK");
  EXPECT_TRUE(fs::exists(drive_ / "Windows" / "System32" / "Drivers" / "libUlonK.so"));
  EXPECT_TRUE(fs::exists(drive_ / "Windows" / "System32" / "UlonS"));
  EXPECT_FALSE(fs::exists(drive_ / "Media" / "x64" / "VtlRboot.xxx"));

  // The board comes up under UlonS and its pipes carry data.
  std::string out = RunClient({"openwait", "\\\\.\\Zav0", "0x20000000", std::to_string(Limit().count()), "query", "-",
                               "28", "4", "3", "LocalServerState_sys"});
  ASSERT_HAS(out, "open \\\\.\\Zav0 -> 0\n");
  EXPECT_HAS(out, "query LocalServerState_sys -> 1\n  = 04000000\n");  // UlonS, running
  out = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                   "\\\\.\\Zav0", "0x40000000", "configdata", "0", (BinDir() / "ZTEST3@0104@0100.zlm").string(),
                   "ZavlModuleInstall_sys ZTEST3", "close", "0", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                   "writeline", "1", "TADD Cp2In, 3, Cp3Out", "close", "1", "open", "\\\\.\\Zav0\\Cp3Out",
                   "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "seqstream", "3", "2", "5000", "3",
                   std::to_string(Limit().count())});
  EXPECT_HAS(out, "seqstream -> 5000\n");

  // The DOS bridge registers against UlonK (its version check answered) and the
  // server, and keeps its control handle while the DOS machine runs.
  fs::path script = root_.path() / "dos.txt";
  std::ofstream(script) << "register " << (BinDir() / "libulon32.so").string()
                        << " ULON32_RegisterInit ULON32_Dispatch ax=2E5\ncall bx=ffff dx=1\ncall bx=ffff dx=2\n";
  ChildProcess dos((BinDir() / "dosvdm").string(), {script.string()});
  ASSERT_EQ(dos.Wait(Limit()), 0) << dos.Output();
  EXPECT_EQ(dos.Output().find("CF=1"), std::string::npos) << dos.Output();
}

INSTANTIATE_TEST_SUITE_P(Installer, PreviousMediaTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThirtyTwoBit" : "Native"; });

// vtlsetup loaded by a program that plays a 32-bit one on 64-bit Windows: the
// driver update is tried here first, refused, and only then done by zinstall.
TEST_F(PreviousInstallationTest, ARefusedDriverUpdateFallsBackToZinstall) {
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  setenv("TROVIX_WOW64_PROGRAMS", (self + ".exe").c_str(), 1);
  struct TUnset {
    ~TUnset() { unsetenv("TROVIX_WOW64_PROGRAMS"); }
  } unset;
  HMODULE setup = LoadLibraryA("C:\\Media\\Vtlsetup.dll");
  ASSERT_NE(setup, nullptr);
  auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(setup, name)); };
  EXPECT_EQ(get("SERVICEINSTALLED"), nullptr);  // the current generation's probes are not there
  EXPECT_EQ(reinterpret_cast<int (*)()>(get("DRIVERVERSIONGET"))(), 441);
  fs::create_directories(drive_ / "Windows" / "System32");
  fs::copy_file(drive_ / "Media" / "libvtlinstl.so", drive_ / "Windows" / "System32" / "libvtlinstl.so");
  ASSERT_TRUE(reinterpret_cast<BOOL (*)(HWND, const char*)>(get("INSTALLSETUPCLASS"))(nullptr, "C:\\Media\\vtl.inf"));
  ASSERT_EQ(reinterpret_cast<DWORD (*)()>(get("CLASSCOINSTALLERREGISTER"))(), 0u);
  std::string board = PlugBoard();
  ASSERT_FALSE(board.empty());

  auto update = reinterpret_cast<int (*)(HWND, const char*, BOOL*)>(get("DRIVERUPDATEVTL"));
  BOOL reboot = TRUE;
  fs::rename(drive_ / "Media" / "x64" / "Zinstall", drive_ / "Media" / "x64" / "Gone");
  EXPECT_EQ(update(nullptr, "C:\\Media\\vtl.inf", &reboot), 0);
  EXPECT_NE(NodeText(board, "Service"), "UlonK");
  fs::rename(drive_ / "Media" / "x64" / "Gone", drive_ / "Media" / "x64" / "Zinstall");
  EXPECT_EQ(update(nullptr, "C:\\Media\\vtl.inf", &reboot), 1);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(NodeText(board, "Service"), "UlonK");

  // With UlonK running, a clean-up asked to skip the update reports it done
  // without trying; one that tries finds no board left to update.
  auto cleanup = reinterpret_cast<const char* (*)(HWND, const char*, BOOL, BOOL*)>(get("ULONCLEANUPANDUPDATE"));
  Simboard({"unplug", board});
  EXPECT_STREQ(cleanup(nullptr, "C:\\Media\\vtl.inf", TRUE, &reboot), "Updated");
  EXPECT_STREQ(cleanup(nullptr, "C:\\Media\\vtl.inf", FALSE, &reboot), "Manual");
  FreeLibrary(setup);
}

// A board arriving where the previous generation's package is stored but its
// system is missing: vtlinstl starts the media's Setup "/inf wizard", through the
// finish-install action from Windows 6.0 on and through its wizard page, which
// gets its notices without a window, before.
TEST_F(PreviousInstallationTest, ANewBoardStartsSetupThroughTheActionOrTheWizardPage) {
  fs::path inf = drive_ / "Media" / "vtl.inf";
  std::ifstream in(inf, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string key = "OriginalInfSourcePath=";
  text.insert(text.find(key) + key.size(), "C:\\Media");
  std::ofstream(inf, std::ios::binary) << text;
  fs::create_directories(drive_ / "Windows" / "System32");
  fs::copy_file(drive_ / "Media" / "libvtlinstl.so", drive_ / "Windows" / "System32" / "libvtlinstl.so");
  fs::copy_file(BinDir() / "setup_test_installer", drive_ / "Media" / "Setup", fs::copy_options::overwrite_existing);
  HMODULE setup = LoadLibraryA("C:\\Media\\Vtlsetup.dll");
  ASSERT_NE(setup, nullptr);
  auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(setup, name)); };
  ASSERT_TRUE(reinterpret_cast<BOOL (*)(HWND, const char*)>(get("INSTALLSETUPCLASS"))(nullptr, "C:\\Media\\vtl.inf"));
  ASSERT_EQ(reinterpret_cast<DWORD (*)()>(get("CLASSCOINSTALLERREGISTER"))(), 0u);
  char stored[MAX_PATH] = {};
  ASSERT_EQ(reinterpret_cast<DWORD (*)(const char*, char*, DWORD)>(get("INFFILECOPY"))("C:\\Media\\vtl.inf", stored,
                                                                                      sizeof stored),
            0u);
  FreeLibrary(setup);
  std::string board = Simboard({"plug", "pci", "bus=2", "device=7"});

  const fs::path log = root_.path() / "setup.log";
  for (const char* windows : {"6.1", "5.1"}) {
    fs::remove(log);
    ChildProcess newDevice((BinDir() / "newdevice").string(), {board},
                           {"TROVIX_WINDOWS_VERSION=" + std::string(windows), "TROVIX_TEST_INSTALLER_LOG=" + log.string()});
    EXPECT_EQ(newDevice.Wait(Limit()), 0) << windows << ": " << newDevice.Output();
    std::ifstream written(log);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>()),
              "\"C:\\Media\\Setup.exe\" /inf wizard\n")
        << "Windows " << windows;
    EXPECT_EQ(NodeText(board, "Service"), "UlonK");
  }
}

// The current media find the previous generation by its probes (741, 441),
// remove it with its programs and install the current system. devhost runs the
// installed drivers.
class UpgradeTest : public PreviousInstallationTest {
 protected:
  bool HostsUlonK() const override { return false; }
};

TEST_F(UpgradeTest, TheCurrentMediaReplaceThePreviousGeneration) {
  std::string board = PlugBoard();
  ASSERT_FALSE(board.empty());
  auto [status, output] = RunSetup("Media", {});
  ASSERT_EQ(status, 0) << output;

  fs::copy(BinDir().parent_path() / "media", drive_ / "Current", fs::copy_options::recursive);
  HMODULE setup = LoadLibraryA("C:\\Current\\TrovixSetup.dll");
  ASSERT_NE(setup, nullptr);
  auto probe = [&](const char* name) {
    return reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(setup, name)))();
  };
  EXPECT_EQ(probe("LEGACYSERVICEINSTALLED"), 741);
  EXPECT_EQ(probe("LEGACYDRIVERINSTALLED"), 441);
  EXPECT_EQ(probe("SERVICEINSTALLED"), 0);

  std::tie(status, output) = RunSetup("Current", {});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("UlonS"), 0u);
  EXPECT_EQ(ServiceState("UlonK"), 0u);
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(probe("LEGACYSERVICEINSTALLED"), 0);
  EXPECT_EQ(probe("LEGACYDRIVERINSTALLED"), 0);
  EXPECT_EQ(probe("SERVICEINSTALLED"), 800);
  EXPECT_FALSE(fs::exists(drive_ / "Windows" / "System32" / "UlonS"));
  EXPECT_FALSE(fs::exists(drive_ / "Windows" / "System32" / "Drivers" / "libUlonK.so"));
  FreeLibrary(setup);
}

// A text value below HKEY_LOCAL_MACHINE; "(none)" when it is not there.
std::string TextValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
  char text[256] = {};
  DWORD size = sizeof text - 1;
  const bool read = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return read ? text : "(none)";
}

// Switching generations as scripts/run does (the current media's "/replace",
// then the previous media; the current media again to come back) keeps the
// board's name and pipes, the server's values and the registered modules, whose
// files follow them into the other generation's module folder; a module
// without its file is said.
TEST_F(UpgradeTest, SwitchingGenerationsAndBackKeepsWhatTheUserSetUp) {
  fs::copy(BinDir().parent_path() / "media", drive_ / "Current", fs::copy_options::recursive);
  auto [status, output] = RunSetup("Current", {});
  ASSERT_EQ(status, 0) << output;
  const std::string zavs = "SOFTWARE\\Veltrane Laboratories\\Zavs\\Z4711";
  const std::string server = "Software\\Veltrane Laboratories\\Trovix\\Server";
  const std::string modules = server + "\\Modules\\Zavl\\ZAVL3000";
  const std::pair<std::string, const char*> values[] = {
      {zavs, "ZavName"}, {zavs + "\\Pipes", "Cp7Out"}, {server + "\\DiskLog", "DataPath"}, {modules + "\\ZCMDS3", "Version"}};
  for (const auto& [key, name] : values) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const std::string text = std::string("set by the user: ") + name;
    RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(handle);
  }
  HKEY lost = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (modules + "\\ZLOST").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &lost, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(lost);
  const fs::path current = drive_ / "Program Files/Veltrane Laboratories/Trovix/Modules/Zavl/ZAVL3000";
  std::ofstream(current / "ZCMDS3.ZLM") << "module";

  std::tie(status, output) = RunSetup("Current", {"/replace"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), 0u);
  EXPECT_TRUE(fs::exists(root_.path() / "installer-kept-settings"));
  std::tie(status, output) = RunSetup("Media", {});
  ASSERT_EQ(status, 0) << output;
  EXPECT_HAS(output, "installer: the module ZLOST (ZAVL3000) stays registered, but its file is not in");
  EXPECT_EQ(ServiceState("UlonS"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(fs::exists(drive_ / kProgramFolder / "Modules/Zavl/ZAVL3000/ZCMDS3.ZLM"));
  for (const auto& [key, name] : values) EXPECT_EQ(TextValue(key, name), std::string("set by the user: ") + name);

  std::tie(status, output) = RunSetup("Current", {});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("TrovixService"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ServiceState("UlonS"), 0u);
  for (const auto& [key, name] : values) EXPECT_EQ(TextValue(key, name), std::string("set by the user: ") + name);
  EXPECT_TRUE(fs::exists(current / "ZCMDS3.ZLM"));
  EXPECT_FALSE(fs::exists(root_.path() / "installer-kept-settings"));
}

// Every file below the drive and every registry key (board nodes aside).
struct TSnapshot {
  std::set<std::string> files, keys;
};

void ListKeys(HKEY parent, const std::string& path, std::set<std::string>& keys) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  std::vector<std::string> children;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, length);
  }
  RegCloseKey(key);
  for (const auto& child : children) {
    std::string childPath = path.empty() ? child : path + "\\" + child;
    if (childPath == "SYSTEM\\CurrentControlSet\\Enum") continue;
    keys.insert(childPath);
    ListKeys(parent, childPath, keys);
  }
}

TSnapshot Snapshot(const fs::path& drive) {
  TSnapshot snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (entry.is_regular_file()) snapshot.files.insert(fs::relative(entry.path(), drive).string());
  }
  ListKeys(HKEY_LOCAL_MACHINE, "", snapshot.keys);
  return snapshot;
}

std::string Difference(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string text;
  for (const auto& item : after)
    if (!before.count(item)) text += "+ " + item + "\n";
  for (const auto& item : before)
    if (!after.count(item)) text += "- " + item + "\n";
  return text;
}

TEST_F(PreviousInstallationTest, ItsOwnUninstallLeavesTheRootAsBefore) {
  std::string board = PlugBoard();
  ASSERT_FALSE(board.empty());
  fs::remove_all(drive_ / "Program Files");  // the image was only for the board's start
  // Keys every machine has.
  for (const char* path : {"SOFTWARE\\Veltrane Laboratories", "SYSTEM\\CurrentControlSet\\Control\\Class",
                           "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers",
                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  TSnapshot before = Snapshot(drive_);
  auto [status, output] = RunSetup("Media", {});
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(ServiceState("UlonS"), static_cast<DWORD>(SERVICE_RUNNING));

  std::tie(status, output) = RunSetup("Media", {"/uninstall"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(ServiceState("UlonS"), 0u);
  EXPECT_EQ(ServiceState("UlonK"), 0u);
  TSnapshot after = Snapshot(drive_);
  EXPECT_EQ(Difference(before.files, after.files), "");
  EXPECT_EQ(Difference(before.keys, after.keys), "");
}

// scripts/run --previous installs and runs the previous generation; a plain run
// on the same root replaces it with the current one.
TEST(PreviousRunScript, RunsThePreviousGenerationAndAPlainRunReplacesIt) {
  ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto run = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (SourceDir() / "scripts" / "run").string());
    return std::make_unique<ChildProcess>(
        "/bin/bash", arguments,
        std::vector<std::string>{"TROVIX_RUN_NO_BUILD=1", "TROVIX_BUILD_DIR=" + BinDir().parent_path().string()});
  };
  auto stop = [](ChildProcess& script) {
    script.Signal(SIGTERM);
    EXPECT_EQ(script.Wait(Limit()), 0) << script.Output();
  };
  auto previous = run({"--previous"});
  ASSERT_TRUE(previous->WaitForOutput("The previous generation runs (UlonS on UlonK).", Limit())) << previous->Output();
  ChildProcess client((BinDir() / kClient).string(), {"openwait", "\\\\.\\Zav0", "0x20000000",
                                                      std::to_string(Limit().count()), "query", "-", "28", "4", "3",
                                                      "LocalServerState_sys"});
  EXPECT_TRUE(client.Wait(Limit()).has_value());
  EXPECT_HAS(client.Output(), "open \\\\.\\Zav0 -> 0\n");
  EXPECT_HAS(client.Output(), "= 04000000\n");
  stop(*previous);

  auto current = run({});
  ASSERT_TRUE(current->WaitForOutput("Trovix runs.", Limit())) << current->Output();
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\UlonS", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TrovixService", 0, KEY_READ,
                          &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  stop(*current);
}

}  // namespace
}  // namespace trovix::test
