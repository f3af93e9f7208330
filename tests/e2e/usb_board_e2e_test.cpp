// Simulated USB boards in the running system: devhost with the board model
// and its board processor, scmd and TrovixService, reached by client
// programs. Pipe data rides on the control and data messages.
#include "running_system.h"
#include "usb_eeprom.h"

#include <platform/devhost_protocol.h>
#include <platform/registry.h>

#include <gtest/gtest.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::UsbEeprom;
using trovix::e2e::UsbEepromFile;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

class UsbBoards : public ::testing::TestWithParam<int> {
 protected:
  UsbBoards() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
    std::filesystem::create_directories(system_.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
  }

  // The ZAVL image a USB board's loader takes.
  void InstallImage() {
    ChildProcess tool((BinDir() / "zavimage").string(),
                      {(system_.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                       (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2", "--interfaces", "usb"});
    ASSERT_EQ(tool.Wait(WaitLimit()), 0) << tool.Output();
  }

  std::string Eeprom(uint32_t serial) {
    return UsbEepromFile(system_.root() / ("usb" + std::to_string(serial) + ".eeprom"), serial, "ZAV3000/2");
  }

  std::string PlugBoard(uint32_t serial, int port, const std::string& extra = "") {
    std::string id = system_.Plug("usb port=" + std::to_string(port) + " serial=" + std::to_string(serial) +
                                  " protocol=" + std::to_string(GetParam()) + " eeprom=" + Eeprom(serial) +
                                  (extra.empty() ? "" : " " + extra));
    EXPECT_FALSE(id.empty()) << system_.error();
    return id;
  }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  bool Opens(const std::string& name) {
    std::string output = RunClient({"openwait", "\\\\.\\" + name, "0x20000000", std::to_string(WaitLimit().count())});
    return output.find(" -> 0\n") != std::string::npos;
  }

  std::string Events() {
    ChildProcess viewer((BinDir() / "trovixevents").string(), {});
    viewer.Wait(WaitLimit());
    return viewer.Output();
  }

  // Writes a comment line to the console and reads its echo.
  std::string Echo(const std::string& line) {
    return RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                      "writeline", "1", line, "readwait", "0", std::to_string(line.size() + 2), "4096",
                      std::to_string(WaitLimit().count())});
  }

  RunningSystem system_;
};

TEST_P(UsbBoards, BoardIdentifiedFromItsEepromIsReadyAndItsConsoleEchoes) {
  PlugBoard(4811, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  // Keyed by the serial of its identification block.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Zavs\\Z4811", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  for (const std::string& line : std::vector<std::string>{";hello", ";" + std::string(3000, 'u')}) {
    std::string output = Echo(line);
    EXPECT_NE(output.find("readwait " + line + "||"), std::string::npos) << output << Events();
  }
}

TEST_P(UsbBoards, BridgeChannelsAnswerRawHardwareReads) {
  PlugBoard(4812, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  const std::vector<std::string> reads = {
      "[target=net2280] [space=EEPROM] [offset=F800] [bytes=12]",
      "[target=net2280] [channel=CFGIN] [space=MAIN] [offset=0] [bytes=4]",
      "[target=net2280] [channel=PCIIN] [space=MEM] [offset=0] [bytes=8]",
  };
  for (const std::string& options : reads) {
    std::string key = "ZavHardwareRead_sys " + options;
    std::string output = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "64", "3", key});
    EXPECT_NE(output.find("query " + key + " -> 1"), std::string::npos) << output << Events();
  }
}

// A board that runs its loader gets ZAVL from the server, leaves the bus, and
// comes back as the same board object, ready; request 30 loads it once more.
TEST_P(UsbBoards, LoaderBoardIsDownloadedAndReturnsAsTheSameReadyBoard) {
  InstallImage();
  PlugBoard(4813, 3, "loader=1");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(WaitUntil([&] { return Echo(";up").find("readwait ;up||") != std::string::npos; }))
      << system_.DaemonOutput() << Events();
  std::string name = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "64", "1", "ZavlName",
                                "query", "0", "28", "64", "1", "ZavlMemTotal"});
  EXPECT_EQ(name.find("LDR"), std::string::npos) << name;
  EXPECT_NE(name.find("query ZavlName -> 1"), std::string::npos) << name << Events();
  // The memory of the board, a ZAV3000/2, as before the download: an image takes what the board has.
  EXPECT_NE(name.find("query ZavlMemTotal -> 1\n  = 16777216"), std::string::npos) << name;

  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "reinit", "0"});
  EXPECT_NE(output.find("reinit -> 1"), std::string::npos) << output << Events() << system_.DaemonOutput();
  std::string again = Echo(";again");
  EXPECT_NE(again.find("readwait ;again||"), std::string::npos) << again << Events();
}

// The server's own hold on a loader board during its download is gone by the
// time the returned board opens: its console opens for reading at once, as
// a program that waits for a new board opens it.
TEST_P(UsbBoards, LoaderBoardsConsoleOpensRightAfterTheBoardFirstOpens) {
  InstallImage();
  PlugBoard(4819, 3, "loader=1");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  std::string output = RunClient({"openwait", "\\\\.\\Zav0", "0x20000000", std::to_string(WaitLimit().count()), "open",
                                  "\\\\.\\Zav0\\$SysOut", "0x80000000"});
  ASSERT_NE(output.find("open \\\\.\\Zav0 -> 0"), std::string::npos) << output << Events();
  EXPECT_NE(output.find("open \\\\.\\Zav0\\$SysOut -> 1"), std::string::npos) << output << Events();
}

// A board on the user-mode driver's host alone, with both driver paths of the
// service running: it is taken up once, identified, and its console and queries answer.
TEST_P(UsbBoards, BoardOnTheUserModeHostIsServedBesideTheKernelModePath) {
  ChildProcess userHost((BinDir() / "devhost").string(),
                        {"--driver", (BinDir() / "libTrovixDriverUser.so").string(), "--hardware",
                         (BinDir() / "libsimbus.so").string(), "--socket",
                         trovix::platform::devhost::UserSocketPath().string()});
  ASSERT_TRUE(userHost.WaitForOutput("devhost: ready", WaitLimit())) << userHost.Output();
  PlugBoard(4825, 2, "host=user");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << userHost.Output() << Events();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Zavs\\Z4825", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::string output = Echo(";user");
  EXPECT_NE(output.find("readwait ;user||"), std::string::npos) << output << Events() << userHost.Output();
  std::string name = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "64", "1", "ZavlName"});
  EXPECT_NE(name.find("query ZavlName -> 1"), std::string::npos) << name << Events();
  EXPECT_EQ(Events().find("0xA3000109"), std::string::npos);  // the user-mode library was loaded
  EXPECT_TRUE(system_.StopService()) << Events();
}

// A loader board that leaves the bus as soon as it asked the PC to stop: the
// answer finds no board, and the thread that served it ends half way. The
// board that comes back starts a fresh exchange and is ready.
TEST_P(UsbBoards, LoaderBoardLeavingBeforeItsStopIsAnsweredReturnsReady) {
  InstallImage();
  PlugBoard(4824, 3, "loader=1 reenum-drop=0");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(WaitUntil([&] { return Echo(";up").find("readwait ;up||") != std::string::npos; }))
      << system_.DaemonOutput() << Events();
  EXPECT_EQ(Events().find("Activating pipes failed"), std::string::npos) << Events();
}

// Custom pipes through the test module's TADD: every value written comes back
// in order plus the offset, across many message round trips.
TEST_P(UsbBoards, CustomPipesCarryABoardCommandsOutputByteExact) {
  PlugBoard(4818, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  std::string output = RunClient(
      {"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open", "\\\\.\\Zav0",
       "0x40000000", "configdata", "0", (BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3",
       "close", "0", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "1", "TADD Cp2In, 3, Cp3Out", "close",
       "1", "open", "\\\\.\\Zav0\\Cp3Out", "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "seqstream",
       "3", "2", "20000", "3", std::to_string(WaitLimit().count())});
  EXPECT_NE(output.find("seqstream -> 20000\n"), std::string::npos) << output << Events();
}

// Request 30 hands the board its image, and the board leaves the bus to run
// it but never returns: the request ends with 1460 once the board's return is
// overdue, the board is unplugged, and the service serves on.
TEST_P(UsbBoards, BoardGoneDuringADownloadEndsTheRequestWithATimeOut) {
  const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
  ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 2000 * room));
  InstallImage();
  PlugBoard(4820, 2, "reenum-return=600000");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "reinit", "0"});
  // One board's failure comes back as the reload error with that board's cause, 1460, from the server the
  // handle was opened on, although the board has left it meanwhile.
  EXPECT_NE(output.find("reinit -> 0 0xE2000401 Error from server '\\\\.':"), std::string::npos)
      << output << Events() << system_.DaemonOutput();
  EXPECT_NE(output.find("timeout period expired"), std::string::npos) << output;
  std::string opened = RunClient({"open", "\\\\.\\Zav0", "0x20000000"});
  EXPECT_NE(opened.find("-> -1 0xE2000002"), std::string::npos) << opened << Events();  // unplugged: no such board
  EXPECT_NE(RunClient({"open", "\\\\.", "0x20000000"}).find(" -> 0\n"), std::string::npos);
}

// A board that takes no message: its start ends within the server's
// time-out, and the service stops promptly.
TEST_P(UsbBoards, SilentBoardsThreadEndsInTime) {
  PlugBoard(4821, 2, "fault=silent");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  EXPECT_TRUE(WaitUntil([&] { return Events().find("ZAVL failed to initialize") != std::string::npos; })) << Events();
  EXPECT_NE(RunClient({"open", "\\\\.", "0x20000000"}).find(" -> 0\n"), std::string::npos);
  EXPECT_TRUE(system_.StopService()) << Events() << system_.DaemonOutput();
}

// A loader board's start-up modules follow its download and return; a
// non-loader board's follow its start.
TEST_P(UsbBoards, StartUpModulesFollowTheBoardsStart) {
  const char* modules = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl\\ZAVL3000";
  ASSERT_TRUE(RunningSystem::SetText(modules, "DefaultPath", "C:\\Modules\\ZAVL3000"));
  std::filesystem::create_directories(system_.root() / "drive_c" / "Modules" / "ZAVL3000");
  std::filesystem::create_directories(system_.root() / "drive_c" / "files");
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system_.root() / "drive_c" / "files" / "ZCMDS3@0104@0152.zlm");
  InstallImage();
  PlugBoard(4822, 3, "loader=1");
  PlugBoard(4823, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  // A write handle on the server reserves its boards: not before the loader board's download is over.
  auto running = [&](const char* board) {
    std::string name = RunClient({"open", std::string("\\\\.\\") + board, "0x20000000", "query", "0", "28", "64", "1", "ZavlName"});
    return name.find("query ZavlName -> 1") != std::string::npos && name.find("LDR") == std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return running("Zav0") && running("Zav1"); })) << Events();
  // The checks' board handles are run down after their client ends: until then the server stays reserved.
  std::string out;
  WaitUntil([&] {
    out = RunClient({"open", "\\\\.", "0x40000000", "modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"});
    return out.find("0xE200002B") == std::string::npos;
  });
  ASSERT_NE(out.find("modinstall -> 1\n"), std::string::npos) << out << Events();
  for (const char* serial : {"Z4822", "Z4823"})
    ASSERT_TRUE(RunningSystem::SetText((std::string("Software\\Veltrane Laboratories\\Zavs\\") + serial).c_str(),
                                       "Modules", "zcmds3"));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService()) << system_.error();
  for (const char* board : {"Zav0", "Zav1"}) {
    auto loaded = [&] {
      return RunClient({"open", std::string("\\\\.\\") + board, "0x40000000", "query", "0", "28", "256", "1",
                        "ZavlModuleEnum [0]"});
    };
    EXPECT_TRUE(WaitUntil([&] { return loaded().find("ZCMDS3") != std::string::npos; })) << board << loaded() << Events();
  }
}

// Unplugged under a waiting reader: the reader's wait ends and its next call
// gets 0xE2000031; the replugged board serves again.
TEST_P(UsbBoards, UnpluggedBoardEndsAWaitingReadAndServesAgainWhenReplugged) {
  std::string id = PlugBoard(4814, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0", "readwait", "0",
                       "1", "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
  ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
  EXPECT_NE(reader.Output().find("readwait  -> -1 0xE2000031"), std::string::npos) << reader.Output();

  PlugBoard(4814, 2);
  ASSERT_TRUE(WaitUntil([&] { return Echo(";back").find("readwait ;back||") != std::string::npos; }))
      << system_.DaemonOutput() << Events();
}

// An orderly removal of a board nobody uses: the server lets it go, so the
// driver grants it, and the replugged board serves again.
TEST_P(UsbBoards, OrderlyUnplugOfAnIdleBoardIsGranted) {
  std::string id = PlugBoard(4817, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  ASSERT_TRUE(system_.Unplug(id, false)) << system_.error() << Events();
  PlugBoard(4817, 2);
  EXPECT_TRUE(WaitUntil([&] { return Echo(";again").find("readwait ;again||") != std::string::npos; }))
      << system_.DaemonOutput() << Events();
}

// An orderly removal of a board that a program reads, while its console is busy: the server
// keeps the board, the driver refuses the removal after its wait, and the board serves on as
// it was.
TEST_P(UsbBoards, RefusedOrderlyUnplugLeavesTheBoardServing) {
  std::string id = PlugBoard(4816, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  ChildProcess reader((BinDir() / "zav_client").string(), {"pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                                                           "\\\\.\\Zav0\\Cp3Out", "0x80000000", "hold"});
  ASSERT_TRUE(reader.WaitForOutput("holding", WaitLimit())) << reader.Output();
  // The console busy all along the removal's wait.
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    while (!done) RunClient({"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", ";busy"});
  });
  const bool removed = system_.Unplug(id, false);
  done = true;
  traffic.join();
  EXPECT_FALSE(removed) << "the board a program reads was removed";
  // The console's echoes of the traffic may still come first.
  std::string echoed;
  EXPECT_TRUE(WaitUntil([&] { return (echoed = Echo(";after")).find(";after||") != std::string::npos; }))
      << echoed << system_.DaemonOutput() << Events();
  const std::string query = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "64", "7", "ZavlName"});
  EXPECT_NE(query.find("query ZavlName -> 1"), std::string::npos) << query;
  const std::string events = Events();
  EXPECT_EQ(events.find("IOthread terminated unexpectedly"), std::string::npos) << events;
  EXPECT_EQ(events.find("has been removed"), std::string::npos) << events;
  reader.Kill();
}

// A second board with a served board's serial is refused and never taken up:
// nobody holds it, so its orderly removal is granted, and the served board
// goes on serving.
TEST_P(UsbBoards, OrderlyUnplugOfARefusedBoardIsGranted) {
  PlugBoard(4818, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  std::string refused = PlugBoard(4818, 5);
  ASSERT_TRUE(WaitUntil([&] { return Events().find("a second board of one serial is not served") != std::string::npos; }))
      << Events();
  ASSERT_TRUE(system_.Unplug(refused, false)) << system_.error() << Events();
  EXPECT_NE(Echo(";still").find("readwait ;still||"), std::string::npos) << system_.DaemonOutput() << Events();
}

// An unprogrammed bridge comes up without ZAVL for raw access; the
// identification block written over its EEPROM channel identifies it once
// it is plugged again as a programmed board.
TEST_P(UsbBoards, UnprogrammedBoardIsReadyForItsEepromAndIdentifiedOnceWritten) {
  std::string eeprom = (system_.root() / "blank.eeprom").string();
  std::vector<uint8_t> blank(0x10000, 0xFF);
  std::ofstream(eeprom, std::ios::binary).write(reinterpret_cast<const char*>(blank.data()), blank.size());
  std::string id = system_.Plug("usb port=4 serial=4816 product=0x2280 protocol=" + std::to_string(GetParam()) +
                                " eeprom=" + eeprom);
  ASSERT_FALSE(id.empty()) << system_.error();
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  // What it is shows in the event log and in the board list.
  EXPECT_NE(Events().find("is an unprogrammed USB bridge (product 0x2280)"), std::string::npos) << Events();
  ChildProcess list((BinDir() / "simboard").string(), {"list"});
  list.Wait(WaitLimit());
  EXPECT_NE(list.Output().find("product=0x2280 serial=4816 protocol=" + std::to_string(GetParam()) +
                               " board=-1 unprogrammed=1"),
            std::string::npos)
      << list.Output();

  std::vector<uint8_t> programmed = UsbEeprom(4816, "ZAV3000/2");
  std::string block = (system_.root() / "block.bin").string();
  std::ofstream(block, std::ios::binary)
      .write(reinterpret_cast<const char*>(programmed.data() + 0xF800), 128);
  std::string key = "ZavHardwareWrite_sys [target=net2280] [space=EEPROM] [offset=F800] [bytes=128]";
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "configdata", "0", block, key});
  EXPECT_NE(output.find("configdata " + key + " -> 1"), std::string::npos) << output << Events();

  ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
  ASSERT_FALSE(system_.Plug("usb port=4 serial=4816 protocol=" + std::to_string(GetParam()) + " eeprom=" + eeprom)
                   .empty())
      << system_.error();
  EXPECT_TRUE(WaitUntil([&] { return Echo(";known").find("readwait ;known||") != std::string::npos; }))
      << system_.DaemonOutput() << Events();
  HKEY key4816 = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Zavs\\Z4816", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key4816),
            ERROR_SUCCESS);
  if (key4816) RegCloseKey(key4816);
}

// A reload needs the board to itself: while another client holds a pipe and
// waits in a read, request 30 cannot be sent (the board and the server refuse
// a write handle), and the waiting reader is left alone and gets its data.
TEST_P(UsbBoards, ReloadIsRefusedWhileAnotherClientHoldsAPipeAndItsReadGoesOn) {
  PlugBoard(4826, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  const std::string line = ";held";
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0",
                       std::to_string(line.size() + 2), "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  const std::vector<std::pair<std::string, std::string>> reloads = {
      {"\\\\.\\Zav0", "-> -1 0xE2000004"},  // the board: already reserved
      {"\\\\.", "-> -1 0xE200002B"},          // the server, for all its boards
  };
  for (const auto& [name, refused] : reloads) {
    std::string output = RunClient({"open", name, "0x40000000", "reinit", "0"});
    EXPECT_NE(output.find("open " + name + " " + refused), std::string::npos) << output;
    EXPECT_NE(output.find("reinit -> 0"), std::string::npos) << output;
  }
  std::string written = RunClient({"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", line});
  EXPECT_NE(written.find("writeline -> "), std::string::npos) << written;
  ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
  EXPECT_NE(reader.Output().find("readwait " + line + "||"), std::string::npos) << reader.Output() << Events();
}

// A board message replaced by bytes that are no message: the board's thread
// ends with the error logged, and every process lives on.
TEST_P(UsbBoards, MalformedBoardMessageEndsOnlyThatBoardsThread) {
  PlugBoard(4815, 2, "replace=ctrlin,3,BF000000");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  EXPECT_TRUE(WaitUntil([&] { return Events().find("bad message signature 'BF") != std::string::npos; }))
      << Events() << system_.DaemonOutput();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(RunClient({"open", "\\\\.", "0x20000000"}).find(" -> 0\n"), std::string::npos);
}

// The PC sleeps and wakes with a plain board and a loader board that got ZAVL
// before: each answers its queries and console again, stays in the server's
// list, and takes a reload, with no replug.
TEST_P(UsbBoards, BoardsServeAgainAfterThePcSleeps) {
  InstallImage();
  PlugBoard(4826, 2);
  PlugBoard(4827, 3, "loader=1");
  ASSERT_TRUE(system_.StartService()) << system_.error();
  std::string last;
  auto answers = [&](const std::string& board) {
    last = RunClient({"open", "\\\\.\\" + board, "0x20000000", "query", "0", "28", "64", "3", "ZavlVersion",
                      "query", "0", "28", "64", "1", "ZavlName"});
    return last.find("query ZavlVersion -> 1") != std::string::npos &&
           last.find("query ZavlName -> 1\n  = ZAVL3000") != std::string::npos && last.find("LDR") == std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return answers("Zav0") && answers("Zav1"); })) << last << Events();
  ChildProcess sleep((BinDir() / "simboard").string(), {"sleep"});
  ASSERT_EQ(sleep.Wait(WaitLimit()), 0) << sleep.Output();
  for (const char* board : {"Zav0", "Zav1"}) {
    SCOPED_TRACE(board);
    EXPECT_TRUE(WaitUntil([&] { return answers(board); })) << last << Events() << system_.DaemonOutput();
  }
  std::string output = Echo(";awake");
  EXPECT_NE(output.find("readwait ;awake||"), std::string::npos) << output << Events();
  output = RunClient({"open", "\\\\.\\Zav1", "0x40000000", "reinit", "0"});
  EXPECT_NE(output.find("reinit -> 1"), std::string::npos) << output << Events();
  EXPECT_TRUE(WaitUntil([&] { return answers("Zav1"); })) << last << Events();
  std::string names = RunClient({"open", "\\\\.", "0x20000000", "query", "0", "28", "256", "7", "ZavEnumerate"});
  EXPECT_NE(names.find("= Zav0|Zav1||"), std::string::npos) << names;
  EXPECT_EQ(Events().find("unable to re-initialize"), std::string::npos) << Events();
}

INSTANTIATE_TEST_SUITE_P(Protocols, UsbBoards, ::testing::Values(2282, 3380));

}  // namespace
