// An ordinary local user (uid 65534) against the running system: what it may
// do follows the "Permissions" values of the server's keys, the way another
// computer's caller does; its own pipes stay open to it.
#include "running_system.h"

#include <platform/registry.h>

#include <gtest/gtest.h>
#include <testsupport/other_user.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kControlKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
constexpr const char* kModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
// 0xE2000152, or its text where the library wraps the code (ZavServerControlA).
constexpr const char* kControlRefused = "Insufficient privilege for the server control operation";
// Its text fits an uninstallation as well as an installation.
constexpr const char* kModulesRefused = "0xE2000141 No permission to install or uninstall modules on the server";
constexpr const char* kModuleFile = "C:\\files\\ZTEST3@0104@0100.zlm";

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// One board, ZTEST3 installed by the administrator, the service running.
class OrdinaryUser : public ::testing::Test {
 protected:
  OrdinaryUser() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    std::filesystem::permissions(system_.root(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    ProgramsForTheUser();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto drive = system_.root() / "drive_c";
    std::filesystem::create_directories(drive / "Zavl");
    std::filesystem::create_directories(drive / "files");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    for (const char* target : {"ZAVL2000", "ZAVL3000"}) {
      ASSERT_TRUE(RunningSystem::SetText((std::string(kModulesKey) + "\\" + target).c_str(), "DefaultPath",
                                         std::string("C:\\Modules\\") + target));
      std::filesystem::create_directories(drive / "Modules" / target);
    }
    ASSERT_TRUE(RunningSystem::SetNumber(kModulesKey, "Permissions", 0));  // as scripts/run installs it
    std::filesystem::copy_file(BinDir() / "ZTEST3@0104@0100.zlm", drive / "files" / "ZTEST3@0104@0100.zlm");
    const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
    ASSERT_TRUE(Tool("zavimage", {(drive / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
    const std::string eeprom = (system_.root() / "eeprom.bin").string();
    ASSERT_TRUE(Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}));
    ASSERT_FALSE(system_.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) << system_.error();
    ASSERT_TRUE(system_.StartService()) << system_.error();
    const std::string opened = Client(false, {"openwait", "\\\\.\\Zav0", "0x20000000",
                                              std::to_string(WaitLimit().count())});
    ASSERT_NE(opened.find(" -> 0\n"), std::string::npos) << opened << system_.DaemonOutput();
    const std::string installed =
        Client(false, {"open", "\\\\.", "0x40000000", "modinstall", "0", kModuleFile, "0x200", "-"});
    ASSERT_NE(installed.find("modinstall -> 1\n"), std::string::npos) << installed;
  }

  static bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    ChildProcess child((BinDir() / tool).string(), args);
    const auto status = child.Wait(WaitLimit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  // The build folder may be closed to the ordinary user: zav_client runs from a
  // copy in the system root, which the user must reach anyway.
  void ProgramsForTheUser() {
    user_ = trovix::test::ProgramForUser(BinDir() / "zav_client", system_.root() / "user-bin", 65534);
    if (user_.program.empty()) GTEST_SKIP() << user_.why;
  }

  // zav_client's steps, as the administrator or as the ordinary user.
  std::string Client(bool ordinary, const std::vector<std::string>& steps) const {
    std::vector<std::string> args, environment;
    std::string program = (BinDir() / "zav_client").string();
    args.insert(args.end(), steps.begin(), steps.end());
    if (ordinary) {
      args.insert(args.begin(), user_.program.string());
      args = trovix::test::AsUserArguments(65534, args);
      program = trovix::test::kSetpriv;
      environment = {user_.libraryPath};
    }
    ChildProcess client(program, args, environment);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  trovix::test::ProgramCopy user_;

  RunningSystem system_;
};

// What a request needs beyond an open handle.
enum class Needs { kNothing, kControl, kShutdown, kModules };

struct Request {
  const char* what;
  Needs needs;
  const char* name;       // of handle 0
  const char* openFlags;  // of handle 0
  std::vector<std::string> steps;
  const char* granted;  // what the output holds when the request was made; empty: only not refused
};

constexpr const char* kBoard = "\\\\.\\Zav0";
constexpr const char* kServer = "\\\\.";

// In the order an allowed run can take them: each leaves the board and the
// registry as the next one expects.
const Request kRequests[] = {
    {"own pipe created", Needs::kNothing, kBoard, "0x20000000", {"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]"},
     "pipe+ -> 1 0x00000000"},
    {"own pipe named as it is", Needs::kNothing, kBoard, "0x20000000",
     {"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]"}, "pipe+ -> 1 0x00000000"},
    {"own pipe used", Needs::kNothing, kBoard, "0x20000000", {"open", "\\\\.\\Zav0\\Cp2In", "0x40000000"},
     "Cp2In -> 1\n"},
    {"pipe re-specified", Needs::kControl, kBoard, "0x20000000", {"pipe+", "\\\\.\\Zav0\\Cp2In [type=long]"},
     "pipe+ -> 1 0x00000000"},
    {"pipe deleted", Needs::kControl, kBoard, "0x20000000", {"pipe-", "\\\\.\\Zav0\\Cp2In"},
     "pipe- -> 1 0x00000000"},
    {"board memory read", Needs::kControl, kBoard, "0x40000000",
     {"query", "0", "28", "64", "3", "RamDump_sys [address=0] [bytes=10]"}, "RamDump_sys [address=0] [bytes=10] -> 1"},
    {"board hardware read", Needs::kControl, kBoard, "0x40000000",
     {"query", "0", "28", "64", "3", "ZavHardwareRead_sys 0"}, ""},
    {"module unloaded", Needs::kControl, kBoard, "0x40000000", {"modunload", "0", "ZTEST3", "0x0", "-"},
     "modunload -> 1\n"},
    {"module loaded", Needs::kControl, kBoard, "0x40000000", {"modload", "0", kModuleFile, "0x0", "-"},
     "modload -> 1\n"},
    {"board reset", Needs::kControl, kBoard, "0x40000000", {"reset", "0"}, "reset -> 1"},
    {"ZAVL reloaded", Needs::kControl, kBoard, "0x40000000", {"reinit", "0"}, "reinit -> 1"},
    {"computer shut down", Needs::kShutdown, kServer, "0x20000000", {"control", "-", "ServerShutdown"}, ""},
    {"module uninstalled", Needs::kModules, kServer, "0x40000000", {"moduninstall", "0", "ZTEST3", "0x2", "-"},
     "moduninstall -> 1\n"},
    {"module installed", Needs::kModules, kServer, "0x40000000", {"modinstall", "0", kModuleFile, "0x2", "-"},
     "modinstall -> 1\n"},
};

struct Setting {
  const char* name;
  DWORD control;
  DWORD modules;
};

class OrdinaryUserRights : public OrdinaryUser, public ::testing::WithParamInterface<Setting> {};

// With each setting, every request in turn as the ordinary user: refused with
// the rule's code, and nothing changed, unless the setting grants it.
TEST_P(OrdinaryUserRights, FollowTheServersPermissions) {
  const Setting& setting = GetParam();
  ASSERT_TRUE(RunningSystem::SetNumber(kControlKey, "Permissions", setting.control));
  ASSERT_TRUE(RunningSystem::SetNumber(kModulesKey, "Permissions", setting.modules));
  const std::string moduleKey = std::string(kModulesKey) + "\\ZAVL3000\\ZTEST3";
  ASSERT_TRUE(KeyExists(moduleKey));
  for (const Request& request : kRequests) {
    const bool allowed = request.needs == Needs::kNothing ||
                         (request.needs == Needs::kControl && setting.control >= 1) ||
                         (request.needs == Needs::kShutdown && setting.control >= 2) ||
                         (request.needs == Needs::kModules && setting.modules == 1);
    std::vector<std::string> steps{"open", request.name, request.openFlags};
    steps.insert(steps.end(), request.steps.begin(), request.steps.end());
    const std::string output = Client(true, steps);
    const std::string refusal = request.needs == Needs::kModules ? kModulesRefused : kControlRefused;
    ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << request.what << ": the open failed\n" << output;
    if (allowed) {
      EXPECT_EQ(output.find(refusal), std::string::npos) << request.what << "\n" << output;
      EXPECT_NE(output.find(request.granted), std::string::npos) << request.what << "\n" << output;
    } else {
      EXPECT_NE(output.find(refusal), std::string::npos) << request.what << "\n" << output;
    }
    // A refused uninstallation leaves the administrator's key alone.
    if (request.steps[0] == "moduninstall") { EXPECT_EQ(KeyExists(moduleKey), !allowed) << output; }
  }
}

// Registry waits short enough that one for another user's lock shows at once.
class ShortRegistryWaits {
 protected:
  ShortRegistryWaits() {
    setenv("TROVIX_REGISTRY_BUSY_TIMEOUT_MS", std::to_string(5000 * trovix::test::Slowdown()).c_str(), 1);
  }
  ~ShortRegistryWaits() { unsetenv("TROVIX_REGISTRY_BUSY_TIMEOUT_MS"); }
};

class OrdinaryUserLocks : private ShortRegistryWaits, public OrdinaryUser {};

// The ordinary user locks every file of the root he may open, as firmly as he
// may, and keeps the locks: the administrator's registry writes, his clients'
// opens and pipe creations and another user's open each finish at once.
TEST_F(OrdinaryUserLocks, HoldingEveryFileHeMayOpenDelaysNobody) {
  const auto locker = trovix::test::ProgramForUser(BinDir() / "hold_locks", system_.root() / "user-bin", 65534);
  ASSERT_FALSE(locker.program.empty()) << locker.why;  // the set-up found the folder open to the user
  ChildProcess holder(trovix::test::kSetpriv,
                      trovix::test::AsUserArguments(65534, {locker.program.string(), system_.root().string()}),
                      {locker.libraryPath});
  ASSERT_TRUE(holder.WaitForOutput("holding", WaitLimit())) << holder.Output();
  const auto limit = std::chrono::seconds(3) * trovix::test::Slowdown();
  struct Step {
    const char* what;
    std::function<std::string()> run;
    const char* done;  // in what the step gives back
  };
  const Step steps[] = {
      {"registry write", [] { return RunningSystem::SetNumber(kServerKey, "Probe", 1) ? "written" : "failed"; },
       "written"},
      {"client open", [this] { return Client(false, {"open", kBoard, "0x20000000"}); }, " -> 0\n"},
      {"pipe creation",
       [this] { return Client(false, {"open", kBoard, "0x20000000", "pipe+", "\\\\.\\Zav0\\Cp3In [type=word]"}); },
       "pipe+ -> 1 0x00000000"},
      {"another user's open", [this] { return Client(true, {"open", kBoard, "0x20000000"}); }, " -> 0\n"},
  };
  for (const Step& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    const std::string output = step.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(output.find(step.done), std::string::npos) << step.what << "\n" << output;
    EXPECT_LT(took, limit) << step.what << " waited; the user held\n" << holder.Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, OrdinaryUserRights,
                         ::testing::Values(Setting{"NothingGranted", 0, 0}, Setting{"AsInstalled", 1, 0},
                                           Setting{"ModulesGranted", 1, 1}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The devhost of a running system refuses his tools: simboard says so, and
// does not call the running devhost missing.
TEST(OrdinaryUserTools, SimboardSaysTheDevhostRefusesHim) {
  RunningSystem system(false);
  ASSERT_TRUE(system.ok()) << system.error();
  std::filesystem::permissions(system.root(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const auto simboard = trovix::test::ProgramForUser(BinDir() / "simboard", system.root() / "user-bin", 65534);
  if (simboard.program.empty()) GTEST_SKIP() << simboard.why;
  ChildProcess tool(trovix::test::kSetpriv, trovix::test::AsUserArguments(65534, {simboard.program.string(), "list"}),
                    {simboard.libraryPath});
  EXPECT_EQ(tool.Wait(WaitLimit()), 1) << tool.Output();
  EXPECT_NE(tool.Output().find("simboard: devhost refuses this user (" + (system.root() / "run" / "devhost.sock").string() +
                               ": permission denied)"),
            std::string::npos)
      << tool.Output();
  EXPECT_EQ(tool.Output().find("not running"), std::string::npos) << tool.Output();
}

}  // namespace
