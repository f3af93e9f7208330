// The DOS bridge in the DOS machine's host, against the running service.
#include <running_system.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace trovix::e2e {
namespace {

using test::BinDir;
using test::ChildProcess;

// What "DISPLAY ENUM" leaves waiting on the console's output, its echo and "no tasks" with their
// line ends: the count function 3 answers.
constexpr const char* kConsoleAnswer = "AX=0018 ";

class DosBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system_.ok()) << system_.error(); }

  // Runs a script after the bridge's registration; the register lines it printed.
  std::vector<std::string> Run(const std::vector<std::string>& calls, std::string* output = nullptr,
                               const char* version = "2E5") {
    auto path = system_.root() / "script.txt";
    std::ofstream script(path);
    script << "register " << (BinDir() / "libulon32.so").string() << " ULON32_RegisterInit ULON32_Dispatch ax="
           << version << "\n";
    for (const auto& call : calls) script << call << "\n";
    script.close();
    ChildProcess host((BinDir() / "dosvdm").string(), {path.string()});
    EXPECT_EQ(host.Wait(WaitLimit()), 0) << host.Output();
    std::vector<std::string> lines;
    std::istringstream text(host.Output());
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("AX=", 0) == 0 || line.rfind("00", 0) == 0 || line.empty()) lines.push_back(line);
    }
    if (output) *output = host.Output();
    return lines;
  }

  struct Call {
    std::string script;
    std::string expected;  // pieces of the register line, blank-separated
  };

  // Runs the calls after registration and checks each call's register line.
  void Check(const std::vector<Call>& calls) {
    std::vector<std::string> script;
    for (const auto& call : calls) script.push_back(call.script);
    std::string output;
    auto lines = Run(script, &output);
    ASSERT_EQ(lines.size(), calls.size() + 1) << output;
    for (size_t i = 0; i < calls.size(); ++i) {
      std::istringstream pieces(calls[i].expected);
      for (std::string piece; pieces >> piece;) {
        EXPECT_NE(lines[i + 1].find(piece), std::string::npos) << calls[i].script << " -> " << lines[i + 1];
      }
    }
  }

  // A ready board: its ZAVL image where the server looks, its EEPROM, plugged;
  // "\\.\Zav0" opens.
  void PlugReadyBoard() {
    constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
    auto zavl = system_.root() / "drive_c" / "Zavl";
    std::filesystem::create_directories(zavl);
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    auto tool = [](const char* name, std::vector<std::string> args) {
      ChildProcess child((BinDir() / name).string(), args);
      return child.Wait(WaitLimit()) == 0;
    };
    ASSERT_TRUE(tool("zavimage", {(zavl / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
    auto eeprom = (system_.root() / "eeprom.bin").string();
    ASSERT_TRUE(tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}));
    ASSERT_FALSE(system_.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) << system_.error();
    ChildProcess wait((BinDir() / "zav_client").string(),
                      {"openwait", "\\\\.\\Zav0", "0x20000000", std::to_string(WaitLimit().count())});
    wait.Wait(WaitLimit());
    ASSERT_NE(wait.Output().find(" -> 0\n"), std::string::npos) << wait.Output() << system_.DaemonOutput();
  }

  // Device 0 of the active section is the board's console pipes.
  void WriteUlonIni(const std::string& sections) {
    auto windows = system_.root() / "drive_c" / "Windows";
    std::filesystem::create_directories(windows);
    std::ofstream(windows / "Ulon.ini") << "[Kovex]\r\nConfiguration=Lab\r\n" << sections;
  }

  RunningSystem system_;
};

TEST_F(DosBridgeTest, RegistrationChecksTheDosDriversVersion) {
  std::string output;
  auto lines = Run({}, &output, "2E4");  // 7.40
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_NE(lines[0].find("CF=1"), std::string::npos);
  EXPECT_NE(output.find("ULON32.DLL ERROR: ULON.NT was built with version 7.40 of the driver software. It is not "
                        "compatible with version 7.41 of ULON32.DLL."),
            std::string::npos)
      << output;
  lines = Run({}, &output);
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_NE(lines[0].find("CF=0"), std::string::npos);
}

TEST_F(DosBridgeTest, ServerHandleFunctionsAndRefusals) {
  Check({
      {"call bx=ffff dx=a", "CF=1"},                    // not open yet
      {"call bx=ffff dx=1", "BX=FFFF CF=0"},            // handle 4095 is "\\."
      {"call dx=a ax=1234", "AX=0000 CF=0"},            // mode word
      {"call dx=f", "CF=0"},                            // no operation
      {"call dx=10 cx=38E0 es=1000 di=0", "CX=00E0 CF=0"},  // board table: the closing zero record
      {"dump 1000:0 4", "00 00 00 00"},
      {"call dx=10 cx=100 es=1000 di=0", "CX=0000 CF=1"},   // less room than the table needs
      {"call dx=10 cx=38E0 es=1000 di=D000", "CX=0000 CF=1"},  // past the segment
      {"call dx=10 cx=38E0 es=FFFF di=0", "CX=0000 CF=1"},     // past DOS memory
      // Messages the server does not serve.
      {"call dx=5 cx=10 es=1000 di=0 si=1", "CX=0000 CF=1"},
      {"call dx=8 cx=2 es=1000 di=0", "CF=1"},
      {"call dx=c si=1", "CF=1"},
      {"call dx=d si=1", "CF=1"},
      {"call dx=11 cx=2 ds=1000 si=0", "CF=1"},
      {"call dx=12", "CF=1"},
      // Functions that do not exist and handles outside the table.
      {"call dx=0", "CF=1"},
      {"call dx=13", "CF=1"},
      {"call bx=80 dx=1", "CF=1"},
      {"call bx=1000 dx=1", "CF=1"},
      {"call bx=5 dx=1", "CF=1"},  // no Ulon.ini
      {"call bx=ffff dx=2", "CF=0"},
      {"call bx=ffff dx=a", "CF=1"},
  });
}

TEST_F(DosBridgeTest, KovexDevicesComeFromTheActiveSectionOfUlonIni) {
  PlugReadyBoard();
  WriteUlonIni("[Other]\r\nKOVEX1 <=\\\\.\\Zav0\\$SysOut\r\n"
               "[Lab]\r\nKOVEX0 <=\\\\.\\Zav0\\$SysOut\r\n"
               "kovex0 > = \\\\.\\Zav0\\$SysIn\r\n"
               "KOVEX 2 <=\\\\.\\Zav0\\$SysOut\r\n"  // no number before the blank
               "KOVEX4 <=\\\\.\\NoSuchBoard\\$SysOut\r\n");
  Check({
      {"call bx=0 dx=1", "CF=0"},  // "\\.\Zav0\$SysOut" and "\\.\Zav0\$SysIn"
      {"call bx=0 dx=6", "CF=1"},  // input pending: the server never answers it
      {"call bx=0 dx=2", "CF=0"},
      {"call bx=0 dx=3", "CF=1"},  // closed
      {"call bx=1 dx=1", "CF=1"},  // mapped in a section that is not active
      {"call bx=2 dx=1", "CF=1"},  // not a KOVEX key
      {"call bx=4 dx=1", "CF=1"},  // the name does not open
      {"call bx=ffff dx=1", "CF=0"},
      {"call bx=ffff dx=10 cx=38E0 es=1000 di=0", "CX=01C0 CF=0"},  // the board and the zero record
      {"call bx=ffff dx=2", "CF=0"},
      {"call bx=ffff dx=2", "CF=1"},  // already closed
  });
}

// A DOS program on KOVEX devices asks the board's pipes for waiting data and
// room, flushes and drains them; the DOS host takes its script line by line
// from a FIFO. Device 0 reads the console, device 1 writes it.
TEST_F(DosBridgeTest, KovexDeviceAnswersForTheBoardsPipes) {
  PlugReadyBoard();
  WriteUlonIni("[Lab]\r\nKOVEX0 <=\\\\.\\Zav0\\$SysOut\r\nKOVEX1 >=\\\\.\\Zav0\\$SysIn\r\n");
  const auto fifo = system_.root() / "script.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess host((BinDir() / "dosvdm").string(), {fifo.string()});
  std::ofstream script(fifo);
  size_t answered = 0;
  // Plays one call; its register line.
  auto call = [&](const std::string& line) -> std::string {
    script << line << "\n" << std::flush;
    ++answered;
    std::string output;
    for (auto end = std::chrono::steady_clock::now() + WaitLimit(); std::chrono::steady_clock::now() < end;) {
      output = host.Output();
      size_t count = 0, at = 0;
      while ((at = output.find("CF=", at)) != std::string::npos) ++count, ++at;
      if (count >= answered) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t last = output.rfind("AX=");
    return last == std::string::npos ? output : output.substr(last, output.find('\n', last) - last);
  };
  ASSERT_NE(call("register " + (BinDir() / "libulon32.so").string() + " ULON32_RegisterInit ULON32_Dispatch ax=2E5")
                .find("CF=0"),
            std::string::npos)
      << host.Output();
  ASSERT_NE(call("call bx=0 dx=1").find("CF=0"), std::string::npos) << host.Output();
  EXPECT_NE(call("call bx=0 dx=3").find("AX=0000 BX=0000 CX=0000 DX=0003"), std::string::npos) << host.Output();

  // A console line from another program: the board's echo and answer wait on
  // device 0 without the DOS program reading, all of them counted.
  ChildProcess console((BinDir() / "zav_client").string(),
                       {"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", "DISPLAY ENUM"});
  console.Wait(WaitLimit());
  ASSERT_NE(console.Output().find("writeline -> 13"), std::string::npos) << console.Output();
  std::string waiting;
  for (auto end = std::chrono::steady_clock::now() + WaitLimit(); std::chrono::steady_clock::now() < end;) {
    waiting = call("call bx=0 dx=3");
    if (waiting.find(kConsoleAnswer) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(waiting.find(kConsoleAnswer), std::string::npos) << waiting << "\n" << host.Output();

  // Input flushed once quiet: nothing waits any more.
  EXPECT_NE(call("call bx=0 dx=7").find("CF=0"), std::string::npos) << host.Output();
  EXPECT_NE(call("call bx=0 dx=3").find("AX=0000 BX=0000 CX=0000 DX=0003 SI=0000 DI=0000 DS=0000 ES=0000 CF=0"),
            std::string::npos)
      << host.Output();

  // The writing device: room on the console's input, which drains.
  ASSERT_NE(call("call bx=1 dx=1").find("CF=0"), std::string::npos) << host.Output();
  std::string room = call("call bx=1 dx=4");
  EXPECT_NE(room.find("CF=0"), std::string::npos) << room;
  EXPECT_EQ(room.find("AX=0000"), std::string::npos) << room;
  EXPECT_NE(call("call bx=1 dx=9").find("CF=0"), std::string::npos) << host.Output();
  EXPECT_NE(call("call bx=1 dx=2").find("CF=0"), std::string::npos) << host.Output();
  EXPECT_NE(call("call bx=0 dx=2").find("CF=0"), std::string::npos) << host.Output();
  script.close();
  EXPECT_EQ(host.Wait(WaitLimit()), 0) << host.Output();
}

}  // namespace
}  // namespace trovix::e2e
