// scripts/run as a user starts it, on the build at hand: a second run on a root
// where a system runs refuses and leaves that system alone; SIGTERM stops the first.
// On the system it starts every board kind gets its driver from the driver
// store, as a new board does, and is served.
#include "running_system.h"
#include "usb_eeprom.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using trovix::e2e::RunScriptLimit;
using trovix::e2e::UsbEepromFile;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::SourceDir;

std::unique_ptr<ChildProcess> RunScript() {
  return std::make_unique<ChildProcess>(
      "/bin/bash", std::vector<std::string>{(SourceDir() / "scripts" / "run").string()},
      trovix::e2e::RunScriptEnvironment());
}

// The script stops its daemons on SIGTERM, whatever the test's end.
struct StopScript {
  ChildProcess& script;
  ~StopScript() {
    script.Signal(SIGTERM);
    script.Wait(WaitLimit());
  }
};

std::string RunTool(const std::string& tool, const std::vector<std::string>& arguments) {
  ChildProcess process((BinDir() / tool).string(), arguments);
  process.Wait(WaitLimit());
  return process.Output();
}

ino_t Inode(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(RunScript, SecondRunOnARunningRootRefusesAndSigtermStopsTheFirst) {
  trovix::test::ScopedSystemRoot root;
  auto first = RunScript();
  // The script stops its daemons on SIGTERM, whatever the test's end.
  struct Stop {
    ChildProcess& script;
    ~Stop() {
      script.Signal(SIGTERM);
      script.Wait(WaitLimit());
    }
  } stop{*first};
  ASSERT_TRUE(first->WaitForOutput("Trovix runs.", RunScriptLimit())) << first->Output();
  const auto socket = root.path() / "run" / "devhost.sock";
  const auto log = root.path() / "logs" / "devhost.log";
  const ino_t socketBefore = Inode(socket);
  const auto logBefore = std::filesystem::file_size(log);
  ASSERT_NE(socketBefore, 0u);

  auto second = RunScript();
  EXPECT_EQ(second->Wait(WaitLimit()), 1) << second->Output();
  EXPECT_NE(second->Output().find("a system already runs on " + root.path().string()), std::string::npos)
      << second->Output();
  EXPECT_EQ(Inode(socket), socketBefore);
  EXPECT_GE(std::filesystem::file_size(log), logBefore);
  EXPECT_TRUE(first->Running()) << first->Output();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(WaitLimit()), 0) << first->Output();
  EXPECT_NE(first->Output().find("run: stopped"), std::string::npos) << first->Output();
  // Stopped, the root takes a new run.
  auto third = RunScript();
  struct Stop stopThird{*third};
  EXPECT_TRUE(third->WaitForOutput("Trovix runs.", RunScriptLimit())) << third->Output();
}

TEST(RunScript, EveryBoardKindIsServedThroughTheDriverStore) {
  trovix::test::ScopedSystemRoot root;
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  // It says so once the board it plugged is served: a first program opens it at once.
  EXPECT_TRUE(script->WaitForOutput("served as \\\\.\\Zav0", WaitLimit())) << script->Output();
  std::string first = RunTool("zav_client", {"open", "\\\\.\\Zav0", "0x20000000"});
  ASSERT_NE(first.find("open \\\\.\\Zav0 -> 0\n"), std::string::npos) << first;

  const auto boards = root.path() / "boards";
  const std::string eeprom9080 = (boards / "zav3000-10002.eeprom").string();
  const std::string eeprom2000 = (boards / "zav2000-10003.eeprom").string();
  RunTool("zaveeprom", {eeprom9080, "--bridge", "9080", "--serial", "10002", "--model", "ZAV3000/2-16M"});
  RunTool("zaveeprom", {eeprom2000, "--serial", "10003", "--model", "ZAV2000/1"});
  struct Case {
    const char* kind;
    std::string plug;
    const char* zavl;  // the start of the name of the ZAVL it runs
  };
  const Case cases[] = {
      {"PCI 9080", "pci bus=3 device=2 bridge=9080 eeprom=" + eeprom9080, "ZAVL3000"},
      {"PCI with ZAVL 2000", "pci bus=3 device=3 eeprom=" + eeprom2000, "ZAVL2000"},
      {"USB, 3380 protocol, as plugged by hand", "usb port=2", "ZAVL3000"},
      {"USB, 2282 protocol", "usb port=3 protocol=2282 serial=4901 eeprom=" +
                                 UsbEepromFile(boards / "usb4901.eeprom", 4901, "ZAV3000/2"),
       "ZAVL3000"},
      {"USB running its loader", "usb port=4 loader=1 serial=4902 eeprom=" +
                                     UsbEepromFile(boards / "usb4902.eeprom", 4902, "ZAV3000/2"),
       "ZAVL3000"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> plug = {"plug"};
    for (size_t at = 0, blank; at != std::string::npos; at = blank == std::string::npos ? blank : blank + 1) {
      blank = c.plug.find(' ', at);
      plug.push_back(c.plug.substr(at, blank == std::string::npos ? blank : blank - at));
    }
    ChildProcess simboard((BinDir() / "simboard").string(), plug);
    ASSERT_EQ(simboard.Wait(WaitLimit()), 0) << simboard.Output();
    const std::string board = "\\\\.\\Zav" + std::to_string(number++);
    // Served: it opens, its console echoes, and it runs the ZAVL of its kind.
    std::string output = RunTool("zav_client", {"openwait", board, "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(output.find("open " + board + " -> 0\n"), std::string::npos) << output << script->Output();
    const std::string line = ";board " + std::to_string(number);
    bool echoed = WaitUntil([&] {
      output = RunTool("zav_client", {"open", board + "\\$SysOut", "0x80000000", "open", board + "\\$SysIn",
                                      "0x40000000", "writeline", "1", line, "readwait", "0",
                                      std::to_string(line.size() + 2), "4096", "2000"});
      return output.find("readwait " + line + "||") != std::string::npos;
    });
    EXPECT_TRUE(echoed) << output << script->Output();
    output = RunTool("zav_client", {"open", board, "0x20000000", "query", "0", "28", "64", "1", "ZavlName"});
    EXPECT_NE(output.find("query ZavlName -> 1\n  = " + std::string(c.zavl)), std::string::npos) << output;
  }
  // No board was left to a driver given by hand: each came through newdevice.
  EXPECT_EQ(script->Output().find("newdevice:"), std::string::npos) << script->Output();
}

// Binary output pipes at their default sizes take 16 MiB of host buffer each
// (64 MiB for doubles), beside the board's own 20 MiB: the installed pool holds them.
TEST(RunScript, PipesOfDefaultSizesFitTheHostBufferPool) {
  trovix::test::ScopedSystemRoot root;
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  std::vector<std::string> create, remove;
  for (const char* pipe : {"Cp2Out [type=word]", "Cp3Out [type=word]", "Cp4Out [type=word]", "Cp5Out [type=word]",
                           "Cp6Out [type=double]"}) {
    const std::string name = std::string("\\\\.\\Zav0\\") + pipe;
    create.insert(create.end(), {"pipe+", name});
    remove.insert(remove.end(), {"pipe-", name.substr(0, name.find(' '))});
  }
  std::string output = RunTool("zav_client", create);
  EXPECT_EQ(output.find("pipe+ -> 0"), std::string::npos) << output << script->Output();
  output = RunTool("zav_client", remove);
  EXPECT_EQ(output.find("pipe- -> 0"), std::string::npos) << output;
}

}  // namespace
