// Simulated PCI boards in the running system: devhost with board processes,
// scmd and TrovixService, reached by client programs of the client library.
#include "running_system.h"

#include "kovex_interface.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <gtest/gtest.h>
#include <testsupport/slowdown.h>
#include <zavio32.h>
#include <zavl/zavl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <strings.h>
#include <thread>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitsOnAnAnswer;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

// The running service's process, as the service manager reports it; 0 when none.
pid_t ServicePid() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, "TrovixService", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  bool known = service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                               sizeof status, &needed);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return known ? static_cast<pid_t>(status.dwProcessId) : 0;
}

}  // namespace

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
constexpr const char* kZavlRunning = "ZAVL3000-3.20 running";
constexpr const char* kModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

class PciBoards : public ::testing::Test {
 protected:
  PciBoards() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    std::filesystem::create_directories(system_.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    // Failing boards end their start within these; a loaded machine still boots a board within them,
    // with room for the sanitizers' slower board processes.
    const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
  }

  static bool Tool(const std::string& tool, std::vector<std::string> args) {
    ChildProcess child((BinDir() / tool).string(), args);
    auto status = child.Wait(WaitLimit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  // The module folders of both targets, and the module files under "C:\files".
  void ModuleFolders() {
    for (const char* target : {"ZAVL2000", "ZAVL3000"}) {
      ASSERT_TRUE(RunningSystem::SetText((std::string(kModulesKey) + "\\" + target).c_str(), "DefaultPath",
                                         std::string("C:\\Modules\\") + target));
      std::filesystem::create_directories(system_.root() / "drive_c" / "Modules" / target);
    }
    std::filesystem::create_directories(system_.root() / "drive_c" / "files");
    for (const char* file : {"ZCMDS3@0104@0152.zlm", "ZTEST3@0104@0100.zlm", "ZTESTUSE3@0104@0100.zlm"})
      std::filesystem::copy_file(BinDir() / file, system_.root() / "drive_c" / "files" / file);
  }

  // The ZAVL image the server finds for ZAV3000/2 boards.
  void InstallImage(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{(system_.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(Tool("zavimage", args));
  }

  std::string Eeprom(uint32_t serial, const std::vector<std::string>& extra = {}) {
    std::string path = (system_.root() / ("eeprom" + std::to_string(serial) + ".bin")).string();
    std::vector<std::string> args{path, "--serial", std::to_string(serial), "--model", "ZAV3000/2"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(Tool("zaveeprom", args));
    return path;
  }

  std::string PlugBoard(uint32_t serial, int device, const std::string& extra = "",
                        const std::vector<std::string>& eeprom = {}) {
    std::string id = system_.Plug("pci bus=3 device=" + std::to_string(device) + " irq=11 eeprom=" +
                                  Eeprom(serial, eeprom) + (extra.empty() ? "" : " " + extra));
    EXPECT_FALSE(id.empty()) << system_.error();
    return id;
  }

  // The image installed and one board, Zav0, plugged, started and open to clients.
  void StartOneBoard(const std::string& plug = "") {
    InstallImage();
    PlugBoard(4711, 1, plug);
    ASSERT_TRUE(system_.StartService()) << system_.error();
    ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  // Whether the board name opens within the wait limit.
  bool Opens(const std::string& name) {
    std::string output = RunClient({"openwait", "\\\\.\\" + name, "0x20000000",
                                    std::to_string(WaitLimit().count())});
    return output.find(" -> 0\n") != std::string::npos;
  }

  static std::string KeyValue(const std::string& key, const char* name) {
    HKEY handle = nullptr;
    std::string path = "Software\\Veltrane Laboratories\\Zavs\\" + key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS)
      return "(no key)";
    char text[256] = {};
    DWORD type = 0, size = sizeof text - 1;
    LSTATUS status = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return "(no value)";
    if (type == REG_DWORD) {
      DWORD number;
      std::memcpy(&number, text, 4);
      return std::to_string(number);
    }
    return text;
  }

  // The board names of driver message 13, asked over RPC as the client library does.
  std::vector<std::string> BoardTable() {
    std::vector<std::string> names;
    RPC_BINDING_HANDLE binding = nullptr;
    if (RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &binding))
      return names;
    RpcTryExcept {
      int32_t id = 0, size = 0, status = -1;
      uint8_t none = 0;
      kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_CLIENT_ID, 741, 411, 0, nullptr, &id, &size, &none);
      KOVEX_CONTEXT_HANDLE server = kovex_client::KOVEX_OpenDriver(binding, id, "", 0x20000000, &status);
      if (!server) std::fprintf(stderr, "open: %08X\n", status);
      if (server) {
        std::vector<uint8_t> table(65 * 224);
        int32_t room = static_cast<int32_t>(table.size());
        int32_t answer = kovex_client::KOVEX_SendDriverMessage(server, 13, 0, nullptr, &room, table.data());
        if (answer) std::fprintf(stderr, "message 13: %08X\n", answer);
        if (answer == 0) {
          for (int32_t at = 0; at + 224 <= room && table[at]; at += 224)
            names.emplace_back(reinterpret_cast<const char*>(table.data() + at));
        }
        kovex_client::KOVEX_CloseDriver(&server);
      }
    }
    RpcExcept(1) {}
    RpcEndExcept;
    RpcBindingFree(&binding);
    return names;
  }

  std::string Events() {
    ChildProcess viewer((BinDir() / "trovixevents").string(), {});
    viewer.Wait(WaitLimit());
    return viewer.Output();
  }

  bool EventShows(const std::string& text) {
    return WaitUntil([&] { return Events().find(text) != std::string::npos; });
  }

  RunningSystem system_;
};

TEST_F(PciBoards, BoardsPresentAtStartAndPluggedLaterComeUpKeyedNamedLoadedAndListed) {
  InstallImage();
  PlugBoard(4711, 1);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(KeyValue("Z4711", "ZavName"), "Zav0");
  EXPECT_EQ(KeyValue("Z4711", "Serial"), "4711");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 1u);

  PlugBoard(4712, 2);
  ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(KeyValue("Z4712", "ZavName"), "Zav1");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 2u);
  EXPECT_EQ(BoardTable(), (std::vector<std::string>{"Zav0", "Zav1"}));

  // Both boards sit on bus 3 at level 11: one interrupt record holds them.
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  ZAV_INTERRUPT_STATISTICS statistics{};
  OVERLAPPED position{};
  position.OffsetHigh = ZAV_OP_INTERRUPT_STATISTICS;
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(control, &statistics, sizeof statistics, &read, &position));
  CloseHandle(control);
  ASSERT_EQ(statistics.EntryCount, 1u);
  EXPECT_EQ(statistics.Entries[0].RawLevel, 11u);
  EXPECT_EQ(statistics.Entries[0].BoardCount, 2u);
}

TEST_F(PciBoards, RestartDownloadsAgainUnlessResetIsOffAndReloadBootsAgain) {
  InstallImage();
  PlugBoard(4711, 1);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0"));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Zav0"));
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 2u);

  // Without a reset the server finds ZAVL answering and downloads nothing.
  ASSERT_TRUE(RunningSystem::SetNumber("Software\\Veltrane Laboratories\\Zavs\\Z4711", "ZavReset", 0));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Zav0"));
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 2u) << system_.DaemonOutput();
  EXPECT_EQ(KeyValue("Z4711", "ZavlLoadOnStart"), "0");

  // Request 30 boots the board again.
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "reinit", "0"});
  EXPECT_NE(output.find("reinit -> 1"), std::string::npos) << output << Events();
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 3u);
}

TEST_F(PciBoards, A9080BoardIdentifiesThroughItsSerialEeprom) {
  InstallImage();
  PlugBoard(5150, 1, "bridge=9080", {"--bridge", "9080"});
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(KeyValue("Z5150", "Model"), "ZAV3000/2");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 1u);
}

// A board plugged without an EEPROM file is identified as a programmed one (a
// serial of its place); one whose EEPROM is erased is refused with the reason
// and leaves no board key.
TEST_F(PciBoards, ABoardWithoutAnEepromFileIsServedAndOneWithAnErasedEepromRefused) {
  InstallImage();
  ASSERT_FALSE(system_.Plug("pci bus=3 device=2 irq=11").empty()) << system_.error();
  ASSERT_FALSE(system_.Plug("pci bus=3 device=3 irq=11 eeprom=" + Eeprom(1, {"--broken", "blank"})).empty())
      << system_.error();
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(KeyValue("Z33020", "Model"), "ZAV3000/2");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 1u);
  EXPECT_TRUE(EventShows("EEPROM holds no readable identification")) << Events();
  EXPECT_EQ(KeyValue("Z3095705732", "Model"), "(no key)");
  EXPECT_EQ(BoardTable(), std::vector<std::string>{"Zav0"});
}

// Boards renamed in their keys get the default names back in the board list's order.
TEST_F(PciBoards, ServerConfigRestoreGivesTheBoardsTheDefaultNamesInListOrder) {
  InstallImage();
  PlugBoard(4711, 1);
  PlugBoard(4712, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0") && Opens("Zav1")) << system_.DaemonOutput() << Events();
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4711", "ZavName", "Beta"));
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4712", "ZavName", "Alpha"));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Alpha") && Opens("Beta")) << Events();
  std::string output = RunClient({"control", "-", "ServerConfigRestore"});
  EXPECT_NE(output.find("control ServerConfigRestore -> 1"), std::string::npos) << output;
  EXPECT_EQ(BoardTable(), (std::vector<std::string>{"Zav0", "Zav1"}));
  EXPECT_EQ(KeyValue("Z4711", "ZavName"), "Zav0");
  EXPECT_EQ(KeyValue("Z4712", "ZavName"), "Zav1");
}

class PciUnplug : public PciBoards, public ::testing::WithParamInterface<bool> {};

// A board removed under an open handle: pulled out, it leaves its client at
// once; asked to leave, the server keeps it for the client and the removal is
// refused.
TEST_P(PciUnplug, BoardLeavesUnderAnOpenHandleAndComesBackAsZav0) {
  bool surprise = GetParam();
  InstallImage();
  std::string id = PlugBoard(4711, 1);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0"));
  std::string go = (system_.root() / "go").string();
  ChildProcess holder((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0", "0x40000000", "waitfile", go, "reinit", "0", "close", "0"});
  ASSERT_TRUE(holder.WaitForOutput("open \\\\.\\Zav0 -> 0", WaitLimit())) << holder.Output();
  if (!surprise) {
    EXPECT_FALSE(system_.Unplug(id, false));
    EXPECT_EQ(BoardTable(), std::vector<std::string>{"Zav0"});
    std::ofstream(go) << "go\n";
    ASSERT_EQ(holder.Wait(WaitLimit()), 0) << holder.Output();
    EXPECT_NE(holder.Output().find("reinit -> 1"), std::string::npos) << holder.Output() << Events();
    // Let go, it leaves.
    ASSERT_TRUE(system_.Unplug(id, false)) << system_.DaemonOutput();
    EXPECT_TRUE(WaitUntil([&] { return BoardTable().empty(); }));
  } else {
    ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
    EXPECT_TRUE(WaitUntil([&] { return BoardTable().empty(); }));
    std::ofstream(go) << "go\n";
    ASSERT_EQ(holder.Wait(WaitLimit()), 0) << holder.Output();
    EXPECT_NE(holder.Output().find("reinit -> 0 0x"), std::string::npos) << holder.Output();
  }

  PlugBoard(4711, 1);
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(BoardTable(), std::vector<std::string>{"Zav0"});
}

INSTANTIATE_TEST_SUITE_P(OrderlyAndSurprise, PciUnplug, ::testing::Bool());

// Waking, the driver reports every PCI board as failing its resume: a board no
// client holds starts again, one a client holds stays with that client.
TEST_F(PciBoards, SleepKeepsTheBoardAClientHoldsAndStartsTheOthersAgain) {
  InstallImage();
  PlugBoard(4711, 1);
  PlugBoard(4712, 2);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0") && Opens("Zav1")) << Events();
  ASSERT_EQ(system_.DevhostCount(kZavlRunning), 2u);
  std::string go = (system_.root() / "go").string();
  ChildProcess holder((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0", "0x40000000", "waitfile", go, "query", "0", "28", "64", "3",
                       "ZavlVersion", "close", "0"});
  ASSERT_TRUE(holder.WaitForOutput("open \\\\.\\Zav0 -> 0", WaitLimit())) << holder.Output();
  ASSERT_TRUE(Tool("simboard", {"sleep"}));
  // Zav1 is loaded again once the server has taken the wake.
  ASSERT_TRUE(WaitUntil([&] { return system_.DevhostCount(kZavlRunning) == 3; })) << system_.DaemonOutput();
  EXPECT_TRUE(WaitUntil([&] { return BoardTable() == std::vector<std::string>{"Zav0", "Zav1"}; })) << Events();
  std::ofstream(go) << "go\n";
  ASSERT_EQ(holder.Wait(WaitLimit()), 0) << holder.Output();
  EXPECT_NE(holder.Output().find("query ZavlVersion -> 1"), std::string::npos) << holder.Output() << Events();
  EXPECT_TRUE(Opens("Zav1"));
}

struct Fault {
  const char* name;
  std::vector<std::string> image;  // zavimage options; "none" installs no image
  const char* plug;                // board settings
  const char* event;               // what the event log shows
  bool ready;                      // the board still comes up (without ZAVL)
  bool ownPath = false;            // the board's key names the image file
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class PciFaults : public PciBoards, public ::testing::WithParamInterface<Fault> {};

TEST_P(PciFaults, BoardStartReportsTheFault) {
  const Fault& fault = GetParam();
  if (fault.image.empty() || fault.image[0] != "none") InstallImage(fault.image);
  if (fault.ownPath) {
    ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4711", "ZavlBinPath",
                                       "C:\\Zavl\\ZAVL3000.BIN"));
    // A key made by hand gets the "Pipes" subkey an installation has.
    ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4711\\Pipes", "$SysOut",
                                       "[type=text maxsize=65536 | maxsize=0]"));
  }
  PlugBoard(4711, 1, fault.plug);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(EventShows(fault.event)) << Events() << system_.DaemonOutput();
  if (fault.ready) {
    EXPECT_TRUE(Opens("Zav0"));
  } else {
    EXPECT_TRUE(BoardTable().empty());
  }
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PciFaults,
    ::testing::Values(Fault{"no_image", {"none"}, "", "could not find the ZAVL code file", true},
                      Fault{"checksum", {"--broken", "checksum"}, "", "illegal ZAVL code file", true},
                      Fault{"no_entry", {"--broken", "no-entry"}, "", "is not compatible with the target ZAV", true, true},
                      Fault{"silent_boot", {"--broken", "silent-boot"}, "", "ZAV is not responding (timeout)", false},
                      Fault{"wrong_answer", {}, "fault=wrong-answer", "(bad message)", false},
                      Fault{"not_acknowledged", {}, "fault=no-ack", "Loaded ZAVL operating system is not responding",
                            false},
                      Fault{"no_interrupt", {}, "fault=no-interrupt", "0xE3000003", false},
                      Fault{"two_interrupts", {}, "fault=double-interrupt", "0xE3000004", false},
                      Fault{"killed_in_boot", {}, "fault=die-in-boot", "not responding", false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace

// Pipe data over the PCI transfer areas: the board's console echoes a line
// written to "$SysIn" on "$SysOut", moved by DMA (the default) or PIO.
class PciData : public PciBoards, public ::testing::WithParamInterface<bool> {
 protected:
  void StartBoard() {
    InstallImage();
    id_ = PlugBoard(4711, 1);
    ASSERT_TRUE(system_.StartService()) << system_.error();
    ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
    if (GetParam()) return;  // a new board's key asks for DMA
    // PIO: the setting takes effect when ZAVL is downloaded again, at the next start.
    ASSERT_TRUE(RunningSystem::SetNumber("Software\\Veltrane Laboratories\\Zavs\\Z4711", "BusMasterDma", 0));
    ASSERT_TRUE(system_.StopService());
    ASSERT_TRUE(system_.StartService());
    ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  }

  // Writes a comment line and reads its echo.
  std::string Echo(const std::string& line) {
    return RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                      "writeline", "1", line, "readwait", "0", std::to_string(line.size() + 2), "4096",
                      std::to_string(WaitLimit().count())});
  }

  std::string id_;
};

TEST_P(PciData, ConsoleLinesMoveBothWays) {
  StartBoard();
  for (const std::string& line : std::vector<std::string>{";hello", ";" + std::string(3000, 'x')}) {
    std::string output = Echo(line);
    EXPECT_NE(output.find("readwait " + line + "||"), std::string::npos) << output << Events();
  }
}

TEST_P(PciData, UnpluggedBoardEndsAWaitingReadAndServesAgainWhenReplugged) {
  StartBoard();
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0", "readwait",
                       "0", "1", "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  ASSERT_TRUE(system_.Unplug(id_, true)) << system_.DaemonOutput();
  ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
  EXPECT_NE(reader.Output().find("readwait  -> -1 0xE2000031"), std::string::npos) << reader.Output();

  id_ = PlugBoard(4711, 1);
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  std::string output = Echo(";again");
  EXPECT_NE(output.find("readwait ;again||"), std::string::npos) << output;
}

TEST_P(PciData, KilledReaderIsRunDownAndItsPipeOpensAgain) {
  StartBoard();
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  reader.Kill();
  EXPECT_TRUE(WaitUntil([&] {
    return RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000"}).find(" -> 0\n") != std::string::npos;
  }));
  std::string output = Echo(";after");
  EXPECT_NE(output.find("readwait ;after||"), std::string::npos) << output;
}

// A client killed inside a flush that would last weeks, holding a second pipe:
// the flush ends with it, and both pipes open again.
TEST_P(PciData, ClientKilledInALongFlushIsRunDownAndItsPipesOpenAgain) {
  StartBoard();
  ChildProcess client((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                       "flushwait", "0", "2000000000", "1999999999"});
  ASSERT_TRUE(client.WaitForOutput("flushing", WaitLimit())) << client.Output();
  ASSERT_TRUE(WaitsOnAnAnswer(client.pid())) << "the flush never reached the server: " << client.Output();
  client.Kill();
  std::string opened;
  EXPECT_TRUE(WaitUntil([&] {
    opened = RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000"});
    return opened.find("$SysOut -> 0\n") != std::string::npos && opened.find("$SysIn -> 1\n") != std::string::npos;
  })) << opened << client.Output() << Events();
  std::string output = Echo(";after");
  EXPECT_NE(output.find("readwait ;after||"), std::string::npos) << output;
}

// Another program's wakes, of every client id given so far and of id 0, end
// neither a client's read nor the server's query channel to the board.
TEST_P(PciData, WakesOfOtherClientsIdsAndOfIdZeroEndNoReadAndLeaveTheBoardsChannels) {
  StartBoard();
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  ASSERT_TRUE(WaitsOnAnAnswer(reader.pid())) << "the read never reached the server: " << reader.Output();
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &binding),
            RPC_S_OK);
  RpcTryExcept {
    for (int32_t id = 0; id < 64; ++id) {
      int32_t result = 0, size = 0;
      EXPECT_EQ(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_WAKE_CLIENT, id, 0, 0, nullptr, &result, &size, nullptr),
                0);
    }
  }
  RpcExcept(1) { ADD_FAILURE() << "wake: " << RpcExceptionCode(); }
  RpcEndExcept;
  RpcBindingFree(&binding);
  // Opened for queries: the reader holds a pipe of the board.
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "64", "3", "ZavlVersion"});
  EXPECT_NE(output.find("query ZavlVersion -> 1"), std::string::npos) << output << Events();
  EXPECT_TRUE(reader.Running());
  EXPECT_EQ(reader.Output().find("readwait"), std::string::npos) << reader.Output();
  reader.Kill();
}

// The spectral module installed on the board by a client from its file, FFT
// started by a console line: the board turns a client's samples into the
// spectra the same module computes on a board simulated inside the test.
TEST_P(PciData, FftStartedByALineMakesTheSpectraOfClientSamples) {
  ASSERT_NO_FATAL_FAILURE(ModuleFolders());
  StartBoard();
  constexpr int kBlock = 64, kBlocks = 8;
  std::vector<int16_t> samples(kBlock * kBlocks);
  uint32_t seed = 12345;
  for (int16_t& sample : samples) seed = seed * 1103515245u + 12345u, sample = static_cast<int16_t>((seed >> 16) % 2001) - 1000;
  const std::filesystem::path in = system_.root() / "samples.bin", out = system_.root() / "spectra.bin";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                             static_cast<std::streamsize>(samples.size() * 2));

  // Mode 4 (power of int16 samples as int32), 2^6 points, Hann window.
  zavl::ZavlOptions options;
  options.libraryDir = BinDir().string();
  zavl::Zavl native(options);
  ASSERT_TRUE(native.InstallModule(native.LoadModule((BinDir() / "ZCMDS3@0104@0152.zlm").string())).installed);
  const int source = native.CreatePipe(zavl::kI16Pipe), power = native.CreatePipe(zavl::kI32Pipe);
  ASSERT_EQ(native.PipeWrite(source, samples.data(), samples.size()), samples.size());
  auto constant = [](double v) { return zavl::ParamValue::Constant(zavl::kI16Const, v); };
  native.StartCommand("FFT", {constant(4), constant(6), constant(1), zavl::ParamValue::Pipe(zavl::kI16Pipe, source),
                              zavl::ParamValue::Pipe(zavl::kI32Pipe, power)});
  native.RunUntilIdle();
  std::vector<int32_t> want(native.PipeCount(power));
  native.PipeRead(power, want.data(), want.size());
  ASSERT_EQ(want.size(), size_t{kBlock / 2 * kBlocks});

  const std::string ms = std::to_string(WaitLimit().count());
  std::string output = RunClient(
      {"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=long]", "open", "\\\\.\\Zav0",
       "0x40000000", "modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x200", "-", "close", "0", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "1", "FFT 4, 6, 1, Cp2In, Cp3Out", "open",
       "\\\\.\\Zav0\\Cp3Out", "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "putfile", "3", in.string(), ms,
       "getfile", "2", std::to_string(want.size() * 4), out.string(), ms});
  ASSERT_NE(output.find("modinstall -> 1\n"), std::string::npos) << output << Events();
  ASSERT_NE(output.find("getfile -> " + std::to_string(want.size() * 4)), std::string::npos) << output << Events();
  std::ifstream spectra(out, std::ios::binary);
  std::vector<int32_t> got(want.size());
  spectra.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 4));
  EXPECT_EQ(got, want);
}

// A custom command downloaded through the board's console, one the board
// rejects, and a configuration file whose substituted lines the console runs.
TEST_P(PciData, DownloadAndConfigurationFileReachTheBoardsConsole) {
  // A download reads the board's silence after each step as consent: on a
  // loaded or sanitized machine the board needs longer than 50 ms to object.
  ASSERT_EQ(setenv("TROVIX_DOWNLOAD_QUIET_MS", "1000", 1), 0);
  StartBoard();
  const std::filesystem::path folder = system_.root() / "drive_c" / "cmds";
  std::filesystem::create_directories(folder);
  std::string command(300, 'x');
  command.replace(0, 15, "\rD ENUM\r\nRESET\r");  // data, not console lines
  std::ofstream(folder / "MYCMD.bin", std::ios::binary) << command;
  std::ofstream(folder / "BIG.bin", std::ios::binary) << std::string(2000, 'y');  // longer than the size announced
  std::ofstream(folder / "setup.cfg") << "OPTIONS SYSINECHO=OFF ;%DEFAULT %1=ENUM\nDISPLAY %1\nOPTIONS SYSINECHO=ON\n";
  const std::string ms = std::to_string(WaitLimit().count());
  std::string out = RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                               "download", "1", "-1", "C:\\cmds\\MYCMD.bin", "-", "0",
                               "download", "1", "0", "C:\\cmds\\BIG.bin", "-", "0",
                               "configfile", "1", "C:\\cmds\\setup.cfg",
                               "lineget", "0", "256", ms, "lineget", "0", "256", ms});
  EXPECT_NE(out.find("download -> 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("download -> 0 0xE2000226"), std::string::npos) << out;
  EXPECT_TRUE(WaitUntil([&] { return system_.DevhostCount("command MYCMD downloaded, 300 bytes") == 1; }))
      << system_.DaemonOutput();
  EXPECT_EQ(system_.DevhostCount("command BIG downloaded"), 0u);
  EXPECT_NE(out.find("configfile -> 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("lineget [OPTIONS SYSINECHO=OFF ;%DEFAULT %1=ENUM"), std::string::npos) << out;
  EXPECT_NE(out.find("lineget [no tasks"), std::string::npos) << out;
}

// Eight clients at once, each on its own pair of pipes through the test
// module's TADD: every value comes back in order, plus the offset. Pipes are
// made while none is open, so one client makes them all, starts the commands
// and stays until the streams end.
TEST_P(PciData, EightClientsStreamThroughTaddAtOnceAndLoseNothing) {
  StartBoard();
  const std::string ms = std::to_string(WaitLimit().count());
  const std::string board = "\\\\.\\Zav0\\", go = (system_.root() / "streamed").string();
  std::vector<std::string> setup;
  for (int number = 2; number < 10; ++number)
    for (const char* side : {"In", "Out"})
      setup.insert(setup.end(), {"pipe+", board + "Cp" + std::to_string(number) + side + " [type=word maxsize=1024]"});
  setup.insert(setup.end(), {"open", "\\\\.\\Zav0", "0x40000000", "configdata", "0",
                             (BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3", "close",
                             "0", "open", board + "$SysIn", "0x40000000"});
  for (int number = 2; number < 10; ++number)
    setup.insert(setup.end(), {"writeline", "1", "TADD Cp" + std::to_string(number) + "In, 7, Cp" +
                                                     std::to_string(number) + "Out"});
  setup.insert(setup.end(), {"close", "1", "waitfile", go});
  ChildProcess maker((BinDir() / "zav_client").string(), setup);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = maker.Output();
    return text.find("close -> 1") != text.rfind("close -> 1");
  })) << maker.Output() << Events();
  ASSERT_EQ(maker.Output().find("pipe+ -> 0"), std::string::npos) << maker.Output();
  ASSERT_NE(maker.Output().find("configdata ZavlModuleInstall_sys ZTEST3 -> 1"), std::string::npos) << maker.Output();

  constexpr int kValues = 40000;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int number = 2; number < 10; ++number) {
    const std::string pair = board + "Cp" + std::to_string(number);
    clients.push_back(std::make_unique<ChildProcess>(
        (BinDir() / "zav_client").string(),
        std::vector<std::string>{"open", pair + "Out", "0x80000000", "open", pair + "In", "0x40000000", "seqstream",
                                 "1", "0", std::to_string(kValues), "7", ms}));
  }
  for (auto& client : clients) {
    EXPECT_EQ(client->Wait(WaitLimit() * 4), 0) << client->Output();
    EXPECT_NE(client->Output().find("seqstream -> " + std::to_string(kValues) + "\n"), std::string::npos)
        << client->Output() << Events();
  }
  std::ofstream(go) << "go\n";
  EXPECT_EQ(maker.Wait(WaitLimit()), 0) << maker.Output();
}

// After its first read a reader maps the ring beside the service: what the
// ring holds then reads without the service (stopped here), and a flush
// leaves none of the flushed bytes to the reader.
TEST_P(PciData, ReaderTakesWhatTheRingHoldsWithoutTheServiceAndNothingFlushed) {
  StartBoard();
  const std::string ms = std::to_string(WaitLimit().count());
  const std::string board = "\\\\.\\Zav0\\", go = (system_.root() / "stopped").string();
  ChildProcess reader(
      (BinDir() / "zav_client").string(),
      {"pipe+", board + "Cp2In [type=word]", "pipe+", board + "Cp2Out [type=word]", "open", "\\\\.\\Zav0",
       "0x40000000", "configdata", "0", (BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3",
       "close", "0", "open", board + "$SysIn", "0x40000000", "writeline", "1", "TADD Cp2In, 7, Cp2Out", "close", "1",
       "open", board + "Cp2Out", "0x80000000", "open", board + "Cp2In", "0x40000000",
       // handles 2 (reader) and 3 (writer)
       "write", "3", "ABCDEFGH", "readwait", "2", "8", "8", ms, "write", "3", "abcdefgh", "availwait", "2", "8", ms,
       "flushex", "2", "write", "3", "01234567", "readwait", "2", "4", "4", ms, "availwait", "2", "4", ms,
       "waitfile", go, "readwait", "2", "4", "4", ms});
  // TADD adds 7 to each 16-bit value: to the low byte of each pair here.
  auto added = [](std::string text) {
    for (size_t i = 0; i < text.size(); i += 2) text[i] = static_cast<char>(text[i] + 7);
    return text;
  };
  auto shows = [&](const std::string& line) { return reader.Output().find(line) != std::string::npos; };
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = reader.Output();
    return text.find("availwait -> 4") != std::string::npos || !reader.Running();
  })) << reader.Output() << Events();
  ASSERT_TRUE(shows("readwait " + added("ABCDEFGH") + " -> 8")) << reader.Output() << Events();
  // A flush with no time to go quiet warns so, and tells what it discarded.
  EXPECT_TRUE(shows("flushex -> 0 0xA2000101 ")) << reader.Output();
  EXPECT_TRUE(shows("  discarded 8\n")) << reader.Output();
  ASSERT_TRUE(shows("readwait " + added("0123") + " -> 4")) << reader.Output() << Events();
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  std::ofstream(go) << "go\n";
  const bool read = WaitUntil([&] { return shows("readwait " + added("4567") + " -> 4") || !reader.Running(); },
                              std::chrono::seconds(20) * trovix::test::Slowdown());
  ::kill(service, SIGCONT);
  EXPECT_TRUE(read) << reader.Output();
  EXPECT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output() << Events();
  EXPECT_TRUE(shows("readwait " + added("4567") + " -> 4")) << reader.Output() << Events();
}

INSTANTIATE_TEST_SUITE_P(DmaAndPio, PciData, ::testing::Bool());

namespace {

// The server's dialogue with a running board's ZAVL: queries through the
// query channel, the reset through the console, board memory, pipe creation.
TEST_F(PciBoards, ZavlAnswersQueriesResetsReadsMemoryAndMakesPipes) {
  StartOneBoard();
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "query", "0", "28", "64", "3", "ZavlVersion",
                                  "query", "0", "28", "64", "3", "RamDump_sys [address=0] [bytes=10]", "reset", "0"});
  EXPECT_NE(output.find("query ZavlVersion -> 1"), std::string::npos) << output << Events();
  EXPECT_NE(output.find("query RamDump_sys [address=0] [bytes=10] -> 1"), std::string::npos) << output;
  EXPECT_NE(output.find("reset -> 1"), std::string::npos) << output << Events();
  output = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                      "\\\\.\\Zav0\\Cp3Out", "0x80000000", "close", "0", "pipe-", "\\\\.\\Zav0\\Cp2In", "open",
                      "\\\\.\\Zav0\\Cp2In", "0x40000000"});
  EXPECT_NE(output.find("open \\\\.\\Zav0\\Cp3Out -> 0"), std::string::npos) << output << Events();
  EXPECT_NE(output.find("pipe- -> 1 0x00000000"), std::string::npos) << output;
  EXPECT_NE(output.find("open \\\\.\\Zav0\\Cp2In -> -1 0xE2000003"), std::string::npos) << output;
}

// Board memory is read within the board's 16 MiB: a range that reaches beyond
// its end would read its start again, and is refused as an invalid option.
TEST_F(PciBoards, RamDumpReadsUpToTheEndOfTheBoardsMemoryAndNoFurther) {
  StartOneBoard();
  struct Case {
    const char* key;
    const char* answer;
  };
  const Case cases[] = {
      {"RamDump_sys [address=fffff0] [bytes=10]", "-> 1\n"},  // the last 16 bytes
      {"RamDump_sys [address=0] [bytes=1000]", "-> 1\n"},
      {"RamDump_sys [address=fffff0] [bytes=11]", "-> 0 0xE2000104 "},
      {"RamDump_sys [address=1000000]", "-> 0 0xE2000104 "},
      {"RamDump_sys [address=1000000] [bytes=4]", "-> 0 0xE2000104 "},
      {"RamDump_sys [address=0] [bytes=2000000]", "-> 0 0xE2000104 "},
      {"RamDump_sys [address=ffffffff] [bytes=2]", "-> 0 0xE2000104 "},
  };
  std::vector<std::string> steps{"open", "\\\\.\\Zav0", "0x40000000"};
  for (const Case& c : cases) steps.insert(steps.end(), {"query", "0", "28", "8192", "3", c.key});
  const std::string out = RunClient(steps);
  for (const Case& c : cases)
    EXPECT_NE(out.find(std::string("query ") + c.key + " " + c.answer), std::string::npos) << c.key << "\n" << out;
}

// Keys the board answers, sent as configuration keys: the buffer goes to the
// board as data, which a key that uses none ignores, and the board's answer
// comes back into it.
TEST_F(PciBoards, BoardKeysAnswerAsConfigurationKeysIntoTheBuffer) {
  StartOneBoard();
  ASSERT_NE(RunClient({"pipe+", "\\\\.\\Zav0\\Cp4Out [type=word]"}).find("pipe+ -> 1"), std::string::npos);
  const std::string out = RunClient({"open", "\\\\.\\Zav0", "0x40000000",
                                     "config", "0", "28", "64", "x", "ZavlMemTotal",
                                     "config", "0", "28", "64", "x", "ZavlName",
                                     "config", "0", "28", "4", "x", "ZavlCPDelete_sys Cp4Out",
                                     "query", "0", "28", "64", "1", "ZavlObjectQuery_sys Cp4Out [objtype=cpipe]",
                                     "config", "0", "28", "0", "0", "ZavlVersion",
                                     "config", "0", "28", "64", "x", "ZavlNoSuchKey"});
  EXPECT_HAS(out, "config ZavlMemTotal -> 1\n  = |||\\x01\n");  // 16777216
  EXPECT_HAS(out, "config ZavlName -> 1\n  = ZAVL3000-3.20|");
  EXPECT_HAS(out, "config ZavlCPDelete_sys Cp4Out -> 1\n  = \\x01|||\n");
  EXPECT_HAS(out, "ZavlObjectQuery_sys Cp4Out [objtype=cpipe] -> 1\n  = no|");
  // Without room for the answer the call fails, naming the room it needs.
  EXPECT_HAS(out, "config ZavlVersion -> 0 0xE2000401 Error from server '\\\\.': The return buffer is too small - "
                  "need at least 4 bytes");
  EXPECT_HAS(out, "config ZavlNoSuchKey -> 0 0xE2000130 ");
}

// "Abort" on a pipe handle ends a read that waits there without a time-out,
// with the bytes it has; nothing feeds the pipe, so only the abort ends it.
TEST_F(PciBoards, AbortEndsAReadWaitingInAPipe) {
  StartOneBoard();
  std::string output = RunClient({"pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open", "\\\\.\\Zav0\\Cp3Out",
                                  "0x80000000", "abortrepeat", "0", "200", "readwait", "0", "4", "4", "0",
                                  "abortstop"});
  EXPECT_NE(output.find("readwait  -> 0\n"), std::string::npos) << output << Events();
  EXPECT_EQ(output.find("abortrepeat -> 0"), std::string::npos) << output;
}

// Request 30 loads ZAVL again: the pipes a client made come back from their
// stored definitions and carry data through a command started afterwards.
TEST_F(PciBoards, ReloadMakesTheClientsPipesAgainAndTheyCarryData) {
  StartOneBoard();
  std::string output = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]",
                                  "open", "\\\\.\\Zav0", "0x40000000", "reinit", "0"});
  ASSERT_NE(output.find("reinit -> 1"), std::string::npos) << output << Events();
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 2u);
  output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "configdata", "0",
                      (BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3", "close", "0",
                      "open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "1", "TADD Cp2In, 3, Cp3Out", "close",
                      "1", "open", "\\\\.\\Zav0\\Cp3Out", "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000",
                      "seqstream", "3", "2", "5000", "3", std::to_string(WaitLimit().count())});
  EXPECT_NE(output.find("seqstream -> 5000\n"), std::string::npos) << output << Events();
}

// With "ZavRamTest" set, a start sizes the board's memory before it loads
// ZAVL: the simulated RAM repeats through the local space, so the test stops
// at its size.
TEST_F(PciBoards, RamTestAtStartReportsTheBoardsMemory) {
  StartOneBoard("ram=4194304");
  ASSERT_TRUE(RunningSystem::SetNumber("Software\\Veltrane Laboratories\\Zavs\\Z4711", "ZavRamTest", 1));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_TRUE(EventShows("0x23000200 0 pid")) << Events();  // the RAM test passed
  EXPECT_NE(Events().find("| Zav0 | 4194304"), std::string::npos) << Events();
  // The RAM test ran before the download: ZAVL serves as before.
  std::string output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "query", "0", "28", "64", "3", "ZavlVersion"});
  EXPECT_NE(output.find("query ZavlVersion -> 1"), std::string::npos) << output << Events();
}

// Pipe creation asks for the board alone: refused while any pipe of the
// board is open, and a board handle with data access keeps pipes from opening.
TEST_F(PciBoards, PipeCreationWaitsForTheBoardAloneAndABoardWriterHoldsThePipes) {
  StartOneBoard();
  std::string output = RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "pipe+",
                                  "\\\\.\\Zav0\\Cp2In [type=word]", "close", "0", "pipe+",
                                  "\\\\.\\Zav0\\Cp2In [type=word]"});
  EXPECT_NE(output.find("pipe+ -> 0 0xE2000004"), std::string::npos) << output;
  EXPECT_NE(output.find("pipe+ -> 1"), std::string::npos) << output;
  output = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "open",
                      "\\\\.\\Zav0\\Cp2In", "0x20000000", "close", "0", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000"});
  EXPECT_NE(output.find("open \\\\.\\Zav0\\Cp2In -> -1 0xE2000005"), std::string::npos) << output;
  EXPECT_NE(output.find("open \\\\.\\Zav0\\Cp2In -> 1"), std::string::npos) << output;  // a query handle
  EXPECT_NE(output.find("open \\\\.\\Zav0\\Cp2In -> 2"), std::string::npos) << output;  // once the writer closed
}

// Each board-side failure the server handles, injected into a second board:
// a client's call on it answers within its time-outs, or, where the failure
// hits the board's start, the start ends with its event; either way the
// service and the healthy board serve on, and the service stops.
struct ZavlFault {
  const char* name;
  const char* plug;
  std::vector<std::string> steps;  // on Zav1; none: the board's start fails
  const char* expect;              // in the client's output, or in the events when the start fails
};

void PrintTo(const ZavlFault& fault, std::ostream* out) { *out << fault.name; }

class PciZavlFaults : public PciBoards, public ::testing::WithParamInterface<ZavlFault> {};

TEST_P(PciZavlFaults, CallAnswersWithItsCodeAndTheServiceServesOn) {
  const ZavlFault& fault = GetParam();
  InstallImage();
  PlugBoard(4711, 1);
  PlugBoard(4712, 2, std::string("zavl=") + fault.plug);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  if (fault.steps.empty()) {
    EXPECT_TRUE(EventShows(fault.expect)) << Events();
    EXPECT_TRUE(EventShows("unable to add")) << Events();
    EXPECT_EQ(BoardTable(), std::vector<std::string>{"Zav0"});
  } else {
    ASSERT_TRUE(WaitUntil([&] { return BoardTable().size() == 2; })) << Events();
    std::string output = RunClient(fault.steps);
    EXPECT_NE(output.find(fault.expect), std::string::npos) << output << Events();
  }
  std::string output = RunClient({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open", "\\\\.\\Zav0\\$SysIn",
                                  "0x40000000", "writeline", "1", ";alive", "readwait", "0", "8", "4096",
                                  std::to_string(WaitLimit().count())});
  EXPECT_NE(output.find("readwait ;alive||"), std::string::npos) << output << Events();
  EXPECT_TRUE(system_.StopService());
}

const std::vector<std::string> kZav1Query = {"open", "\\\\.\\Zav1", "0x40000000", "query", "0", "28", "64", "3",
                                             "ZavlVersion"};
const std::vector<std::string> kZav1Echo = {"open", "\\\\.\\Zav1\\$SysOut", "0x80000000", "open",
                                            "\\\\.\\Zav1\\$SysIn", "0x40000000", "writeline", "1", ";x",
                                            "readwait", "0", "4", "4096", "3000"};
constexpr const char* kQueryFailed = "An unexpected error had occurred when querying the ZAV";

INSTANTIATE_TEST_SUITE_P(
    Table, PciZavlFaults,
    ::testing::Values(
        // The start marks ZAVL not responding; queries get 0xE2000034, which
        // carries the board name and so reaches the client as the server's text.
        ZavlFault{"silent_channel", "silent-channel", kZav1Query,
                  "0xE2000401 Error from server '\\\\.': The ZAVL on Zav1 was not responding."},
        // Stale replies are skipped and the matching one used.
        ZavlFault{"stale_ids", "stale-ids", kZav1Query, "query ZavlVersion -> 1"},
        // The interlock echo is wrong: the reset fails (0xE2000273 with the board's code as text).
        ZavlFault{"wrong_echo", "wrong-echo", {"open", "\\\\.\\Zav1", "0x40000000", "reset", "0"},
                  "reset -> 0 0xE2000401 Error from server '\\\\.': Unable to reset ZAVL on Zav1"},
        // An object query answered "partial": the pipe is made again.
        ZavlFault{"partial", "partial", {"pipe+", "\\\\.\\Zav1\\Cp2In [type=word]"}, "pipe+ -> 1"},
        // The bogus descriptor count is not trusted: the echo moves.
        ZavlFault{"oversized", "oversized", kZav1Echo, "readwait ;x|| -> 4"},
        // Busy twice and bad lengths fail the start's queries; a send DMA that
        // never ends times the activation out.
        ZavlFault{"busy", "busy", {}, kQueryFailed}, ZavlFault{"bad_length", "bad-length", {}, kQueryFailed},
        ZavlFault{"endless_dma", "endless-dma", {}, "Activating PCI ZAV failed - timed out"}),
    [](const ::testing::TestParamInfo<ZavlFault>& info) { return std::string(info.param.name); });

// Modules registered on the running service and loaded into a running board:
// ZTESTUSE3 imports ZTEST3.
class PciModules : public PciBoards {
 protected:
  void SetUp() override {
    PciBoards::SetUp();
    ASSERT_NO_FATAL_FAILURE(ModuleFolders());
    InstallImage();
    PlugBoard(4711, 1);
    ASSERT_TRUE(system_.StartService()) << system_.error();
    ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  }

  // The steps on handle 0, the server's or the board's (a write handle on the
  // server reserves its boards, so each client holds one of them).
  std::string Server(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {"open", "\\\\.", "0x40000000"});
    return RunClient(steps);
  }
  std::string Board(std::vector<std::string> steps, const std::string& board = "Zav0") {
    steps.insert(steps.begin(), {"open", "\\\\.\\" + board, "0x40000000"});
    return RunClient(steps);
  }

  // The board's loaded modules as ZAVL lists them, "|" between names (the
  // answer's NULs, without those that end it and pad its last word).
  std::string Loaded(const std::string& board = "Zav0") {
    std::string output = Board({"query", "0", "28", "256", "1", "ZavlModuleEnum [0]"}, board);
    const size_t at = output.find("  = ");
    if (at == std::string::npos) return output;
    std::string list = output.substr(at + 4, output.find('\n', at) - at - 4);
    while (!list.empty() && list.back() == '|') list.pop_back();
    return list;
  }
};

TEST_F(PciModules, ModulesLoadIntoTheBoardFollowTheirImportsAndComeBackWithTheBoard) {
  const std::string test3 = "C:\\files\\ZTEST3@0104@0100.zlm", use = "C:\\files\\ZTESTUSE3@0104@0100.zlm";
  std::string out = Server({"modinstall", "0", test3, "0x200", "-"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  EXPECT_EQ(Loaded(), "ZTEST3");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZTEST3");
  // On a board handle the module queries answer from the board's start-up list and image.
  out = Board({"query", "0", "28", "256", "1", "ModulesInstalled_sys", "query", "0", "28", "256", "3",
               "IsModuleInstalled_sys ZTEST3", "query", "0", "28", "256", "3", "IsModuleInstalled_sys ZCMDS3",
               "query", "0", "28", "256", "1", "ModulePath ZAVL"});
  EXPECT_HAS(out, "ModulesInstalled_sys -> 1\n  = ZTEST3||\n");
  EXPECT_HAS(out, "IsModuleInstalled_sys ZTEST3 -> 1\n  = 01000000\n");
  EXPECT_HAS(out, "IsModuleInstalled_sys ZCMDS3 -> 1\n  = 00000000\n");
  EXPECT_HAS(out, "ModulePath ZAVL -> 1\n  = C:\\Zavl\\ZAVL3000.BIN|");

  // Numbers through the board's pipes and ZTEST3's TADD.
  out = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                   "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", "TADD Cp2In, 5, Cp3Out", "open",
                   "\\\\.\\Zav0\\Cp3Out", "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "int16put", "2", "-7",
                   "int16put", "2", "1000", "int16get", "1", "int16get", "1"});
  EXPECT_HAS(out, "int16get -2 -> 1\nint16get 1005 -> 1\n");

  // ZTESTUSE3 needs ZTEST3 on the board: the load fails there and the board's
  // start-up list does not keep it; repair loads the board again with both.
  out = Server({"modunload", "0", "ZTEST3", "0x200", "-", "modinstall", "0", use, "0x200", "-"});
  EXPECT_HAS(out, "modunload -> 1\n");
  EXPECT_HAS(out, "modinstall -> 1 0xA2000103 Module loading failed on Zav0 - Could not load 'ZTESTUSE3' to 'Zav0' - "
                  "it depends on module 'ZTEST3' which is not loaded.");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZTEST3");
  EXPECT_EQ(Loaded(), "");
  out = Board({"modload", "0", use, "0x204", "-"});
  EXPECT_HAS(out, "modload -> 1\n");
  EXPECT_EQ(Loaded(), "ZTEST3|ZTESTUSE3");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 2u);

  // A loaded importer keeps ZTEST3 on the board.
  out = Board({"modunload", "0", "ZTEST3", "0x0", "-"});
  EXPECT_HAS(out, "modunload -> 1 0xA2000104 Unloading module failed on Zav0 - Could not unload 'ZTEST3' from 'Zav0' "
                  "- module 'ZTESTUSE3' that depends on it is still loaded.");

  // Installed again, ZTESTUSE3 joins the start-up list: a reloaded board gets both.
  out = Server({"modinstall", "0", use, "0x200", "-"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  out = Board({"reinit", "0"});
  EXPECT_HAS(out, "reinit -> 1");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZTEST3,ZTESTUSE3");
  EXPECT_EQ(system_.DevhostCount(kZavlRunning), 3u);
  EXPECT_EQ(Loaded(), "ZTEST3|ZTESTUSE3");

  // The cascade takes both off the registry, the board and its list.
  out = Server({"moduninstall", "0", "ZTEST3", "0x220", "-"});
  EXPECT_HAS(out, "moduninstall -> 1\n");
  EXPECT_EQ(Loaded(), "");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "(no value)");
}

// A service start finds the board without its start-up modules and loads them;
// one whose file is gone fails the board's module step, which the log shows.
TEST_F(PciModules, ServiceStartLoadsTheBoardsStartUpModules) {
  std::string out = Server({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  EXPECT_EQ(Loaded(), "");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4711", "Modules", "zcmds3"));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Zav0"));
  // The board opens once it is ready; its start-up modules follow.
  EXPECT_TRUE(WaitUntil([&] { return Loaded() == "ZCMDS3"; })) << Loaded();

  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Zavs\\Z4711", "Modules", "ZCMDS3,GONE"));
  ASSERT_TRUE(system_.StopService());
  ASSERT_TRUE(system_.StartService());
  ASSERT_TRUE(Opens("Zav0"));
  EXPECT_TRUE(EventShows("GONE")) << Events();
  EXPECT_EQ(Loaded(), "ZCMDS3");
}

// A board seen for the first time starts with every module registered for its
// target.
TEST_F(PciModules, ABoardPluggedAfterAnInstallStartsWithTheModule) {
  std::string out = Server({"modinstall", "0", "C:\\files\\ZTEST3@0104@0100.zlm", "0x202", "-", "modinstall", "0",
                            "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"});
  EXPECT_HAS(out, "modinstall -> 1\nmodinstall -> 1\n");
  EXPECT_EQ(Loaded(), "");
  PlugBoard(4712, 2);
  ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
  EXPECT_EQ(KeyValue("Z4712", "Modules"), "ZCMDS3,ZTEST3");
  EXPECT_TRUE(WaitUntil([&] { return Loaded("Zav1") == "ZCMDS3|ZTEST3"; })) << Loaded("Zav1") << Events();

  // The board and the server agree on the module: the interface its import of
  // ZAVL names is the one the board's ZAVL offers, and its versions.
  out = Board({"query", "0", "28", "64", "1", "ZavlSymbol ZAVL [property=ifversion]", "query", "0", "28", "64", "1",
               "ZavlSymbol ZCMDS3 [property=version]"},
              "Zav1");
  EXPECT_HAS(out, "ZavlSymbol ZAVL [property=ifversion] -> 1\n  = 3.00|");
  EXPECT_HAS(out, "ZavlSymbol ZCMDS3 [property=version] -> 1\n  = interface: 1.04, build: 1.52|");
  out = Server({"query", "0", "28", "64", "3", "ModuleIfVersion_sys ZCMDS3 [os=ZAVL3000] [dependency=ZAVL]", "query",
                "0", "28", "64", "1", "ModuleVersion ZCMDS3 [os=ZAVL3000]"});
  EXPECT_HAS(out, "[dependency=ZAVL] -> 1\n  = 2c010000\n");
  EXPECT_HAS(out, "ModuleVersion ZCMDS3 [os=ZAVL3000] -> 1\n  = interface: 1.04, build: 1.52|");
}

// A board that refuses a start-up module on its first start, before it has a
// name (its registered file replaced by a ZAVL 2000 module): the event names it
// by its device, as the board's other events do then.
TEST_F(PciModules, AModuleRefusedOnABoardsFirstStartNamesTheBoardByItsDevice) {
  std::string out = Server({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  for (const auto& entry : std::filesystem::directory_iterator(system_.root() / "drive_c" / "Modules" / "ZAVL3000"))
    if (strncasecmp(entry.path().filename().c_str(), "ZCMDS3", 6) == 0)
      std::filesystem::copy_file(BinDir() / "ZAVLCMDS@0100@0104.zlm", entry.path(),
                                 std::filesystem::copy_options::overwrite_existing);
  PlugBoard(4712, 2);
  ASSERT_TRUE(EventShows("which is not loaded")) << Events();
  EXPECT_TRUE(EventShows("ZCMDS3: Error from \\\\?\\pci#")) << Events();
  EXPECT_EQ(Events().find("Error from :"), std::string::npos) << Events();
}

// A ZAV2000/1 board running ZAVL 2000: its module loads, joins its start-up list and runs its
// commands; a ZAVL 3000 module is refused by the board and stays off its list.
class Zavl2000Modules : public PciModules {
 protected:
  void SetUp() override {
    PciBoards::SetUp();
    ASSERT_NO_FATAL_FAILURE(ModuleFolders());
    std::filesystem::copy_file(BinDir() / "ZAVLCMDS@0100@0104.zlm",
                               system_.root() / "drive_c" / "files" / "ZAVLCMDS@0100@0104.zlm");
    std::filesystem::create_directories(system_.root() / "drive_c" / "Zavl2");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000;ZAVL2000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL2000").c_str(), "DefaultPath", "C:\\Zavl2"));
    ASSERT_TRUE(Tool("zavimage", {(system_.root() / "drive_c" / "Zavl2" / "ZAVL2000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0200@0100.zlm").string(), "--name", "ZAVL2000-2.10", "--model",
                                  "ZAV2000/1", "--interfaces", "pci"}));
    PlugBoard(4711, 1, "", {"--model", "ZAV2000/1"});
    ASSERT_TRUE(system_.StartService()) << system_.error();
    ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  }
};

TEST_F(Zavl2000Modules, ItsModuleLoadsAndRunsAZavl3000ModuleIsRefused) {
  std::string out = Board({"query", "0", "28", "64", "1", "ZavOs"});
  ASSERT_NE(out.find("ZavOs -> 1\n  = ZAVL2000|"), std::string::npos) << out;
  out = Board({"modinstall", "0", "C:\\files\\ZAVLCMDS@0100@0104.zlm", "0", "-"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZAVLCMDS");
  EXPECT_EQ(Loaded(), "ZAVLCMDS");
  out = Board({"query", "0", "28", "256", "1", "ModulesInstalled_sys"});
  EXPECT_HAS(out, "ModulesInstalled_sys -> 1\n  = ZAVLCMDS||\n");

  // Its AVERAGE runs: (1, 2) and (-3, -4) give 2 and -3, halves up.
  out = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                   "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", "AVERAGE Cp2In, 2, Cp3Out", "open",
                   "\\\\.\\Zav0\\Cp3Out", "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "int16put", "2",
                   "1", "int16put", "2", "2", "int16put", "2", "-3", "int16put", "2", "-4", "int16get", "1", "int16get", "1"});
  EXPECT_HAS(out, "int16get 2 -> 1\nint16get -3 -> 1\n");

  // The ZAVL 3000 module: the board does not take it, the request names the board, and the
  // board's list keeps only its own module.
  out = Board({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0", "-"});
  EXPECT_HAS(out, "modinstall -> 1 0xA2000103 Module loading failed on Zav0 - Error from Zav0: ZCMDS3: imports from "
                  "zavl@0300@0100.zlm, which is not loaded.");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZAVLCMDS");
  EXPECT_EQ(Loaded(), "ZAVLCMDS");
  // Asked to register it alone, for this board's ZAVL, the request is refused.
  EXPECT_HAS(Board({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x2", "-"}),
             "modinstall -> 0 0xE2000401 Error from server '\\\\.': Could not register 'ZCMDS3' - it depends on "
             "module 'zavl@0300@0100.zlm' which is not registered.");
  // A board started again loads its list.
  EXPECT_HAS(Board({"reinit", "0"}), "reinit -> 1");
  EXPECT_EQ(system_.DevhostCount("ZAVL2000-2.10 running"), 2u);
  EXPECT_EQ(Loaded(), "ZAVLCMDS");

  // Nor is it registered for ZAVL 2000, so a ZAV2000/1 board plugged later starts without it.
  const std::string installed = "ModulesInstalled_sys [os=ZAVL2000] -> 1\n  = ZAVL|ZAVLCMDS||\n";
  EXPECT_HAS(Server({"query", "0", "28", "256", "1", "ModulesInstalled_sys [os=ZAVL2000]"}), installed);
  // Installed for all boards without a target, it goes to ZAVL 3000 alone and not to this board.
  out = Server({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0", "-", "query", "0", "28", "256", "1",
                "ModulesInstalled_sys [os=ZAVL2000]", "query", "0", "28", "256", "1",
                "ModulesInstalled_sys [os=ZAVL3000]"});
  EXPECT_HAS(out, "modinstall -> 1\n");
  EXPECT_HAS(out, installed);
  EXPECT_HAS(out, "ModulesInstalled_sys [os=ZAVL3000] -> 1\n  = ZAVL|ZCMDS3||\n");
  EXPECT_EQ(KeyValue("Z4711", "Modules"), "ZAVLCMDS");
  EXPECT_EQ(Loaded(), "ZAVLCMDS");

  PlugBoard(4712, 2, "", {"--model", "ZAV2000/1"});
  ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
  EXPECT_TRUE(WaitUntil([&] { return Loaded("Zav1") == "ZAVLCMDS"; })) << Loaded("Zav1") << Events();
  EXPECT_EQ(KeyValue("Z4712", "Modules"), "ZAVLCMDS");
  // No warning or error names the new board: its start loaded what it was given.
  const std::string events = Events();
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Zav1") == std::string::npos) continue;
    EXPECT_EQ(line.find(" Warning "), std::string::npos) << line;
    EXPECT_EQ(line.find(" Error "), std::string::npos) << line;
  }
  EXPECT_EQ(events.find("which is not loaded"), std::string::npos) << events;
  EXPECT_EQ(events.find("initialization is not complete"), std::string::npos) << events;

  // Named as the one board to load it, that board of the other ZAVL loads nothing, and the
  // answer says so.
  EXPECT_HAS(Server({"modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0", "Zav1"}),
             "modinstall -> 1 0xA2000103 Module loading failed on Zav1 - Could not load 'ZCMDS3' to 'Zav1' - it "
             "depends on module 'zavl@0300@0100.zlm' which is not loaded.");
  EXPECT_EQ(Loaded("Zav1"), "ZAVLCMDS");
}

}  // namespace

// A buffer too small for a server's answer fails with the library's code and
// the size the server needs, not with a server text that lacks the size nor
// with an empty text; a text needs its NUL, a text list a second one.
TEST_F(PciModules, TooSmallBuffersForServerAnswersGiveTheSizeNeeded) {
  struct Case {
    const char* handle;  // "s": the server's, "b": the board's
    const char* key;
    const char* size;
    const char* format;
    const char* needed;
  };
  const Case cases[] = {
      {"s", "KnlStatistics_sys", "4", "3", "64"},
      {"b", "KnlStatistics_sys", "4", "3", "64"},
      {"s", "ServerName", "4", "1", "13"},   // "Trovix Basic" and its NUL
      {"s", "ServerName", "13", "7", "14"},  // and a second NUL
      {"s", "ZavEnumerate", "4", "7", "6"},  // "Zav0" and the list's end
      {"b", "PipeEnumerate", "2", "7", "9"},
      {"s", "ModulesInstalled_sys [os=ZAVL3000]", "4", "7", "13"},  // "ZAVL", "ZCMDS3" and the list's end
      {"s", "ModuleVersion ZCMDS3 [os=ZAVL3000]", "4", "1", "29"},
      {"s", "ModuleVersion ZCMDS3 [os=ZAVL3000]", "29", "7", "30"},
      // The board's model names, "ZAV3000/2" here.
      {"b", "ZavModel", "4", "1", "10"},
      {"b", "ZavModel", "2", "7", "11"},
      {"b", "ZavName", "9", "1", "10"},
      {"b", "ZavName", "10", "7", "11"},
      {"b", "ZavNameOem", "3", "1", "10"},
      {"b", "ZavNameOem", "10", "7", "11"},
  };
  // Each text in exactly the room it needs.
  const Case fits[] = {
      {"s", "ServerName", "13", "1", "Trovix Basic|"},
      {"s", "ServerName", "14", "7", "Trovix Basic||"},
      {"b", "ZavModel", "10", "1", "ZAV3000/2|"},
      {"b", "ZavName", "10", "1", "ZAV3000/2|"},
      {"b", "ZavNameOem", "11", "7", "ZAV3000/2||"},
  };
  std::vector<std::string> steps{"open", "\\\\.", "0x20000000", "open", "\\\\.\\Zav0", "0x20000000",
                                 "modinstall", "0", "C:\\files\\ZCMDS3@0104@0152.zlm", "0x202", "-"};
  auto ask = [&](const Case& c) {
    steps.insert(steps.end(), {"query", c.handle[0] == 's' ? "0" : "1", "28", c.size, c.format, c.key});
  };
  for (const Case& c : cases) ask(c);
  for (const Case& c : fits) ask(c);
  // The kernel's default path is marked as such where the mark fits too.
  for (const char* size : {"256", "17", "18"}) steps.insert(steps.end(), {"query", "0", "28", size, "1", "ModulePath ZAVL"});
  const std::string out = RunClient(steps);
  size_t at = 0;
  for (const Case& c : cases) {
    const std::string line = std::string("query ") + c.key +
                             " -> 0 0xE200000E The return buffer is too small - need at least " + c.needed +
                             " bytes of space.";
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
  for (const Case& c : fits) {
    const std::string line = std::string("query ") + c.key + " -> 1\n  = " + c.needed + "\n";
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
  const size_t wide = out.find("query ModulePath ZAVL -> 1\n  = C:\\Zavl (default)|");
  const size_t tight = out.find("query ModulePath ZAVL -> 1\n  = C:\\Zavl|", wide + 1);
  EXPECT_NE(wide, std::string::npos) << out;
  EXPECT_NE(tight, std::string::npos) << out;
  EXPECT_NE(out.find("query ModulePath ZAVL -> 1\n  = C:\\Zavl (default)|", tight + 1), std::string::npos) << out;
}

// Transfers and queries larger than one call carries: a put moves what fits,
// a read or peek reads what there is, a query answers; a minimum beyond the
// limit is refused with the library's code. None fails in the RPC run time.
TEST_F(PciModules, TransfersBeyondTheLimitMoveWhatFitsOrAreRefused) {
  const std::string big = std::to_string(64 << 20), limit = std::to_string(ZAV_TRANSFER_MAX);
  std::string out = RunClient({"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]",
                               "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "open", "\\\\.\\Zav0\\Cp3Out", "0x80000000",
                               "bigput", "0", big, "2", "bigget", "1", "0", big, "2", "bigpeek", "1", "0", big, "0",
                               "bigget", "1", std::to_string((64 << 20) - 2), big, "2",
                               "bigpeek", "1", big, big, "0", "bigput", "0", std::to_string(2 * (ZAV_TRANSFER_MAX + 2)),
                               std::to_string(ZAV_TRANSFER_MAX + 2),
                               "query", "1", "28", big, "1", "HandleName"});
  EXPECT_EQ(out.find(" 0x000006"), std::string::npos) << out;
  std::smatch put;
  ASSERT_TRUE(std::regex_search(out, put, std::regex("bigput -> (\\d+)\n"))) << out;
  EXPECT_GT(std::stoll(put[1]), 0);
  EXPECT_LE(std::stoll(put[1]), ZAV_TRANSFER_MAX);
  EXPECT_TRUE(std::regex_search(out, std::regex("bigget -> \\d+\n"))) << out;
  // The peek reaches the server, which judges the offset of an empty pipe.
  EXPECT_TRUE(std::regex_search(out, std::regex("bigpeek -> (\\d+|-1 0xE2000450 )"))) << out;
  EXPECT_HAS(out, "bigget -> -1 0xE2000120 ");
  EXPECT_HAS(out, "bigpeek -> -1 0xE2000452 ");
  EXPECT_HAS(out, "bigput -> -1 0xE2000123 ");
  EXPECT_HAS(out, "query HandleName -> 1\n  = \\\\.\\Zav0\\Cp3Out|");
}
