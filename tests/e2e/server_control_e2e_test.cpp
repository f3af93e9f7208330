// Server control on the running system: the service restarted through a new
// copy of its program, the computer (the root) shut down and restarted
// through the service, and the local server's state as the manager sees it.
#include "running_system.h"

#include <platform/eventlog.h>
#include <platform/registry.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

class ServerControl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system_.ok()) << system_.error(); }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_EQ(client.Wait(WaitLimit()), 0) << client.Output() << system_.DaemonOutput();
    return client.Output();
  }

  std::string PowerFile(const char* name) {
    std::ifstream file(system_.root() / "power" / name);
    std::string text;
    std::getline(file, text);
    return text;
  }

  RunningSystem system_;
};

TEST_F(ServerControl, ServiceRestartGivesANewServiceProcessAndTheClientWorksAgain) {
  const DWORD before = system_.ServiceProcessId();
  ASSERT_NE(before, 0u);
  std::string out = RunClient({"query", "-", "28", "4", "3", "LocalServerState_sys",
                               "control", "-", "ServiceRestart [timeout=20000]",
                               "open", "\\\\.", "0x20000000"});
  EXPECT_HAS(out, "query LocalServerState_sys -> 1\n  = 04000000\n");
  EXPECT_HAS(out, "control ServiceRestart [timeout=20000] -> 1\n");
  EXPECT_HAS(out, "open \\\\. -> 0\n");
  EXPECT_TRUE(WaitUntil([&] { return system_.ServiceProcessId() != 0; })) << system_.DaemonOutput();
  EXPECT_NE(system_.ServiceProcessId(), before);

  ASSERT_TRUE(system_.StopService());
  out = RunClient({"query", "-", "28", "4", "3", "LocalServerState_sys"});
  EXPECT_HAS(out, "= 01000000\n");
}

TEST_F(ServerControl, ShutdownAndRebootThroughTheServiceStopTheRootsServices) {
  std::string out = RunClient({"control", "-", "ServerReboot"});
  EXPECT_HAS(out, "control ServerReboot -> 1\n");
  // The services stop, the boot count goes up, and the automatic ones start again.
  EXPECT_TRUE(WaitUntil([&] { return PowerFile("boot_count") == "1"; })) << system_.DaemonOutput();
  EXPECT_TRUE(WaitUntil([&] { return system_.ServiceProcessId() != 0; })) << system_.DaemonOutput();
  bool logged = false;
  for (const auto& entry : trovix::platform::ReadEventLog("System")) logged = logged || entry.eventId == 1074;
  EXPECT_TRUE(logged);

  out = RunClient({"openwait", "\\\\.", "0x20000000", "20000", "control", "-", "ServerShutdown [force=true]"});
  EXPECT_HAS(out, "control ServerShutdown [force=true] -> 1\n");
  EXPECT_TRUE(WaitUntil([&] { return PowerFile("state") == "off"; })) << system_.DaemonOutput();
  out = RunClient({"query", "-", "28", "4", "3", "LocalServerState_sys"});
  EXPECT_HAS(out, "= ffffffff\n");  // no manager to ask
}

}  // namespace

namespace {

constexpr char kModules[] = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";

class ModuleRegistry : public ServerControl {
 protected:
  void SetUp() override {
    ServerControl::SetUp();
    for (const char* target : {"ZAVL2000", "ZAVL3000"}) {
      const std::string folder = std::string("C:\\Modules\\") + target;
      ASSERT_TRUE(RunningSystem::SetText((std::string(kModules) + "\\" + target).c_str(), "DefaultPath", folder));
      std::filesystem::create_directories(system_.root() / "drive_c" / "Modules" / target);
    }
    std::filesystem::create_directories(system_.root() / "drive_c" / "files");
    for (const char* file : {"ZCMDS3@0104@0152.zlm", "ZTEST3@0104@0100.zlm", "ZTESTUSE3@0104@0100.zlm"})
      std::filesystem::copy_file(BinDir() / file, system_.root() / "drive_c" / "files" / file);
  }

  static bool Registered(const char* target, const char* module) {
    HKEY key = nullptr;
    const std::string path = std::string(kModules) + "\\" + target + "\\" + module;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  static std::string Value(const char* target, const char* module, const char* name) {
    HKEY key = nullptr;
    const std::string path = std::string(kModules) + "\\" + target + "\\" + module;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return "<no key>";
    char text[512] = {};
    DWORD size = sizeof text - 1, type = 0;
    const bool found = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) == 0;
    RegCloseKey(key);
    return found ? text : "<none>";
  }
};

TEST_F(ModuleRegistry, InstallAndUninstallFollowDependencies) {
  const std::string use = "C:\\files\\ZTESTUSE3@0104@0100.zlm";
  const std::string test3 = "C:\\files\\ZTEST3@0104@0100.zlm";
  std::string out = RunClient({
      "open", "\\\\.", "0x20000000",
      "modinstall", "0", use, "0x202", "-",   // imports ZTEST3, which is not registered
      "modinstall", "0", test3, "0x202", "-",
      "modinstall", "0", use, "0x202", "-",
      "modinstall", "0", test3, "0x20A", "-",  // kept: registered already
      "modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x2", "-",  // no target: the one it runs on
      "moduninstall", "0", "ZTEST3", "0x202", "-",
      "moduninstall", "0", "..\\ZTEST3", "0x202", "-",
      "moduninstall", "0", "ZTEST3", "0x222", "-",
  });
  // Codes with inserts come as the server's text.
  EXPECT_HAS(out, "modinstall -> 0 0xE2000401 Error from server '\\\\.': Could not register 'ZTESTUSE3' - it depends on "
                  "module 'ZTEST3' which is not registered.");
  EXPECT_HAS(out, "modinstall -> 1 0xA2000107 ");
  EXPECT_HAS(out, "moduninstall -> 0 0xE2000401 Error from server '\\\\.': Could not de-register 'ZTEST3' - module "
                  "'ZTESTUSE3' that depends on it is still registered.");
  EXPECT_HAS(out, "moduninstall -> 0 0x0000007B ");
  // ZCMDS3 imports ZAVL 3000's services: registered for that target alone, with its copy in its folder.
  EXPECT_FALSE(Registered("ZAVL2000", "ZCMDS3"));
  EXPECT_TRUE(Registered("ZAVL3000", "ZCMDS3"));
  EXPECT_TRUE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL3000" / "ZCMDS3.ZLM"));
  EXPECT_FALSE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL2000" / "ZCMDS3.ZLM"));
  EXPECT_EQ(Value("ZAVL3000", "ZCMDS3", "Path"), "<none>");
  // The cascade took ZTESTUSE3 with ZTEST3; only ZAVL3000 was asked for.
  EXPECT_FALSE(Registered("ZAVL3000", "ZTEST3"));
  EXPECT_FALSE(Registered("ZAVL3000", "ZTESTUSE3"));
  EXPECT_FALSE(Registered("ZAVL2000", "ZTEST3"));
  EXPECT_TRUE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL3000" / "ZTEST3.ZLM"));
}

// A module bound to one ZAVL's services is refused for the other when that one
// is asked for, and nothing is registered, not even for the target it runs on.
TEST_F(ModuleRegistry, AModuleOfOneZavlIsNotRegisteredForTheOther) {
  const std::string zcmds3 = "C:\\files\\ZCMDS3@0104@0152.zlm";
  std::string out = RunClient({"open", "\\\\.", "0x20000000", "modinstall", "0", zcmds3, "0x102", "-",
                               "modinstall", "0", zcmds3, "0x312", "-", "modinstall", "0", zcmds3, "0x142", "-"});
  const std::string refused = "modinstall -> 0 0xE2000401 Error from server '\\\\.': Could not register 'ZCMDS3' - "
                              "it depends on module 'zavl@0300@0100.zlm' which is not registered.";
  size_t count = 0;
  for (size_t at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << out;
  EXPECT_FALSE(Registered("ZAVL2000", "ZCMDS3"));
  EXPECT_FALSE(Registered("ZAVL3000", "ZCMDS3"));
  EXPECT_FALSE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL3000" / "ZCMDS3.ZLM"));
  EXPECT_FALSE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL2000" / "ZCMDS3.ZLM"));
}

TEST_F(ModuleRegistry, IgnoredDependenciesAndInPlaceRegistration) {
  std::string out = RunClient({
      "open", "\\\\.", "0x20000000",
      "modinstall", "0", "C:\\files\\ZTESTUSE3@0104@0100.zlm", "0x213", "-",
      "modinstall", "0", "C:\\files\\notthere.zlm", "0x202", "-",
  });
  EXPECT_HAS(out, "modinstall -> 1\n");
  EXPECT_TRUE(Registered("ZAVL3000", "ZTESTUSE3"));
  EXPECT_EQ(Value("ZAVL3000", "ZTESTUSE3", "Dependencies"), "ZTEST3");
  EXPECT_EQ(Value("ZAVL3000", "ZTESTUSE3", "Path"), "C:\\files\\ZTESTUSE3@0104@0100.zlm");
  EXPECT_FALSE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL3000" / "ZTESTUSE3.ZLM"));
  EXPECT_HAS(out, "modinstall -> 0 0x00000002 ");
}

TEST_F(ModuleRegistry, DependencyCyclesEndAndAFailedRegistrationKeepsTheEarlierOne) {
  std::string out = RunClient({"open", "\\\\.", "0x20000000",
                               "modinstall", "0", "C:\\files\\ZTEST3@0104@0100.zlm", "0x202", "-",
                               "modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"});
  const std::string key = std::string(kModules) + "\\ZAVL3000\\";
  ASSERT_TRUE(RunningSystem::SetText((key + "ZTEST3").c_str(), "Dependencies", "ZCMDS3"));
  ASSERT_TRUE(RunningSystem::SetText((key + "ZCMDS3").c_str(), "Dependencies", "ZTEST3,zcmds3"));
  // The module folder is gone: registering again fails and leaves the key.
  ASSERT_TRUE(RunningSystem::SetText((std::string(kModules) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Gone"));
  out = RunClient({"open", "\\\\.", "0x20000000",
                   "modinstall", "0", "C:\\files\\ZTEST3@0104@0100.zlm", "0x202", "-",
                   "moduninstall", "0", "ZTEST3", "0x202", "-",
                   "moduninstall", "0", "ZTEST3", "0x222", "-"});
  EXPECT_HAS(out, "modinstall -> 0 0x00000003 ");
  EXPECT_HAS(out, "moduninstall -> 0 0xE2000401 Error from server '\\\\.': Could not de-register 'ZTEST3' - module "
                  "'ZCMDS3' that depends on it is still registered.");
  EXPECT_HAS(out, "moduninstall -> 1\n");
  EXPECT_FALSE(Registered("ZAVL3000", "ZTEST3"));
  EXPECT_FALSE(Registered("ZAVL3000", "ZCMDS3"));
  EXPECT_TRUE(std::filesystem::exists(system_.root() / "drive_c" / "Modules" / "ZAVL3000" / "ZTEST3.ZLM"));
}

// The module queries against the registry: version texts from the version
// resource or the export name, paths, lists and interface versions.
TEST_F(ModuleRegistry, ModuleQueriesAnswerFromTheRegistryAndTheModuleFiles) {
  std::vector<std::string> steps{"open", "\\\\.", "0x20000000"};
  for (const char* file : {"ZTEST3@0104@0100.zlm", "ZCMDS3@0104@0152.zlm", "ZTESTUSE3@0104@0100.zlm"})
    steps.insert(steps.end(), {"modinstall", "0", std::string("C:\\files\\") + file, "0x202", "-"});
  struct Case {
    const char* key;
    const char* answer;  // the text (numbers in hexadecimal bytes), or the failure's code
    const char* format = "1";
  };
  const Case cases[] = {
      {"ModuleVersion ZCMDS3 [os=ZAVL3000]", "= interface: 1.04, build: 1.52|"},
      {"ModuleVersion ZCMDS3 [os=ZAVL3000] [Description]", "= ZAVL 3000 processing commands|"},
      {"ModuleVersion zcmds3 [Copyright]", "= Copyright (C) Veltrane Laboratories, Inc.|"},
      {"ModuleVersion ZTEST3 [os=ZAVL3000]", "= interface: 1.04, build: 1.00|"},
      {"ModuleVersion ZAVL [os=ZAVL2000] [Description]", "= ZAVL2000 operating system|"},
      {"ModuleVersion ZAVL", "= not available|"},
      {"ModuleVersion ZCMDS3 [Size]", "0xE2000104"},
      {"ModuleVersion ZCMDS3 [os=ZAVL2000]", "0x00000002"},  // registered for ZAVL3000 only
      {"ModulePath ZCMDS3 [os=ZAVL3000]", "= C:\\Modules\\ZAVL3000|"},
      {"ModulePath ZAVL [os=ZAVL3000]", "= not available|"},
      {"ModulesInstalled_sys [os=ZAVL3000]", "= ZAVL|ZCMDS3|ZTEST3|ZTESTUSE3|"},
      {"ModulesInstalled_sys [os=ZAVL2000]", "= ZAVL|"},
      {"ModulesInstalled_sys [os=ZAVL1000]", "0xE2000104"},
      {"IsModuleInstalled_sys ZTESTUSE3", "= 01000000", "3"},
      {"IsModuleInstalled_sys ZAVL", "= 01000000", "3"},
      {"IsModuleInstalled_sys NOPE", "= 00000000", "3"},
      {"ModuleIfVersion_sys ZCMDS3 [os=ZAVL3000]", "= 1.04"},
      {"ModuleIfVersion_sys ZTESTUSE3 [os=ZAVL3000] [dependency=ZTEST3]", "= 1.04"},
      {"ModuleIfVersion_sys ZTESTUSE3 [os=ZAVL3000] [dependency=NOPE]", "0xE2000401"},
      {"ModuleInstallEnabled", "= 01000000", "3"},
  };
  for (const Case& c : cases) steps.insert(steps.end(), {"query", "0", "28", "256", c.format, c.key});
  const std::string out = RunClient(steps);
  for (const Case& c : cases) {
    const size_t at = out.find(std::string("query ") + c.key + " -> ");
    ASSERT_NE(at, std::string::npos) << c.key << "\n" << out;
    const std::string answer = out.substr(at, out.find('\n', out.find('\n', at) + 1) - at);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
}

}  // namespace
