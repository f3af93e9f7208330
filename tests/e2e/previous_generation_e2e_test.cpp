// The previous generation in the running system: devhost running UlonK, UlonS
// installed and started through the service manager, and clients linking the
// previous build of the client library.
#include "running_system.h"
#include "usb_eeprom.h"

#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <testsupport/slowdown.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::SystemOptions;
using trovix::e2e::UsbEepromFile;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

constexpr uint32_t kDriverInitFailed = 0xE3000005;
constexpr char kIncompatible[] = "This service is not compatible with the installed UlonK.sys. It requires version 4.41.";
constexpr char kClient[] = "ulon/zav_client_ulon";
constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

// UlonS over devhost running the given driver library, started now or by the test.
SystemOptions UlonS(const char* driver, bool devhostFirst) {
  SystemOptions options = trovix::e2e::PreviousGenerationSystem(driver);
  options.startDevhost = devhostFirst;
  options.serviceEnvironment = {"TROVIX_DRIVER_OPEN_RETRY_MS=100"};
  return options;
}

// Entries of the source UlonS with that identifier, in either log.
size_t UlonSEvents(uint32_t eventId, const std::string& text) {
  size_t count = 0;
  for (const char* log : {"Application", "System"})
    for (const auto& entry : trovix::platform::ReadEventLog(log))
      if (entry.source == "UlonS" && entry.eventId == eventId && !entry.strings.empty() &&
          entry.strings[0].find(text) != std::string::npos)
        ++count;
  return count;
}

std::string RunClient(const char* program, const std::vector<std::string>& steps) {
  ChildProcess client((BinDir() / program).string(), steps);
  EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
  return client.Output();
}

bool Opens(const std::string& name) {
  return RunClient(kClient, {"openwait", "\\\\.\\" + name, "0x20000000", std::to_string(WaitLimit().count())})
             .find(" -> 0\n") != std::string::npos;
}

// Starts UlonS through the manager and waits until it runs or has stopped.
DWORD StateAfterStart(RunningSystem& system) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "UlonS", SERVICE_ALL_ACCESS) : nullptr;
  EXPECT_TRUE(service && StartServiceA(service, 0, nullptr)) << GetLastError();
  DWORD state = 0;
  WaitUntil([&] {
    state = system.ServiceState();
    return state == SERVICE_RUNNING || state == SERVICE_STOPPED;
  });
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return state;
}

// A UlonK of 4.40 present at the start: the start fails after its event.
TEST(PreviousGenerationSystem, OlderUlonKAtStartStopsTheService) {
  RunningSystem system(UlonS("libUlonK440.so", true));
  ASSERT_TRUE(system.ok()) << system.error();
  EXPECT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_STOPPED)) << system.DaemonOutput();
  EXPECT_EQ(UlonSEvents(kDriverInitFailed, kIncompatible), 1u) << system.DaemonOutput();
}

// Started before the driver, UlonS serves clients of its own client library at
// once; a UlonK of 4.40 arriving late is found by the retries and leaves the
// service running without boards.
TEST(PreviousGenerationSystem, ServesItsClientsAndOutlivesALateOlderUlonK) {
  RunningSystem system(UlonS("libUlonK440.so", false));
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();

  std::string out = RunClient(kClient, {"query", "-", "28", "4", "3", "LocalServerState_sys", "open", "\\\\.",
                                        "0x20000000", "query", "0", "28", "16", "1", "ServerVersion"});
  EXPECT_HAS(out, "query LocalServerState_sys -> 1\n  = 04000000\n");  // UlonS, running
  EXPECT_HAS(out, "open \\\\. -> 0\n");
  EXPECT_HAS(out, "= 7.41");
  // The current client library asks after TrovixService, which is not installed here.
  EXPECT_HAS(RunClient("zav_client", {"query", "-", "28", "4", "3", "LocalServerState_sys"}), "= ffffffff\n");

  ASSERT_TRUE(system.StartDevhost()) << system.error();
  ASSERT_FALSE(system.Plug("pci bus=3 device=1 irq=11").empty()) << system.error();
  EXPECT_TRUE(WaitUntil([] { return UlonSEvents(kDriverInitFailed, kIncompatible) == 1; })) << system.DaemonOutput();
  EXPECT_TRUE(WaitUntil([] { return UlonSEvents(0x63000300, "An initialization failure has occurred.") == 1; }));
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  out = RunClient(kClient, {"open", "\\\\.", "0x20000000", "open", "\\\\.\\Zav0", "0x20000000"});
  EXPECT_HAS(out, "open \\\\. -> 0\n");
  EXPECT_HAS(out, "open \\\\.\\Zav0 -> -1");
}

// PCI boards of UlonK, with the ZAVL image the server downloads.
class UlonKBoards : public ::testing::Test {
 protected:
  void Prepare(RunningSystem& system) {
    ASSERT_TRUE(system.ok()) << system.error();
    std::filesystem::create_directories(system.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
    ASSERT_TRUE(Tool("zavimage", {(system.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
  }

  static bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    ChildProcess child((BinDir() / tool).string(), args);
    auto status = child.Wait(WaitLimit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  // The board's instance id, empty when it could not be plugged.
  static std::string PlugBoard(RunningSystem& system, uint32_t serial, int device) {
    std::string eeprom = (system.root() / ("eeprom" + std::to_string(serial) + ".bin")).string();
    if (!Tool("zaveeprom", {eeprom, "--serial", std::to_string(serial), "--model", "ZAV3000/2"})) return {};
    return system.Plug("pci bus=3 device=" + std::to_string(device) + " irq=11 eeprom=" + eeprom);
  }

  // A programmed USB board, identified by its bridge EEPROM.
  static std::string PlugUsbBoard(RunningSystem& system, uint32_t serial, int protocol) {
    const std::string path =
        UsbEepromFile(system.root() / ("usb" + std::to_string(serial) + ".eeprom"), serial, "ZAV3000/2");
    return system.Plug("usb port=2 serial=" + std::to_string(serial) + " protocol=" + std::to_string(protocol) +
                       " eeprom=" + path);
  }

  // Installs the test module on Zav0, starts its TADD from Cp2In to Cp3Out,
  // and streams `values` words through it; the client's output.
  static std::string TaddStream(int values) {
    return RunClient(
        kClient, {"pipe+", "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]", "open",
                  "\\\\.\\Zav0", "0x40000000", "configdata", "0", (BinDir() / "ZTEST3@0104@0100.zlm").string(),
                  "ZavlModuleInstall_sys ZTEST3", "close", "0", "open", "\\\\.\\Zav0\\$SysIn", "0x40000000",
                  "writeline", "1", "TADD Cp2In, 3, Cp3Out", "close", "1", "open", "\\\\.\\Zav0\\Cp3Out",
                  "0x80000000", "open", "\\\\.\\Zav0\\Cp2In", "0x40000000", "seqstream", "3", "2",
                  std::to_string(values), "3", std::to_string(WaitLimit().count())});
  }

  static std::string Events() {
    ChildProcess viewer((BinDir() / "trovixevents").string(), {});
    viewer.Wait(WaitLimit());
    return viewer.Output();
  }
};

// A board present at the start comes up at once, one plugged later through the
// change record; the board's pipes carry data both ways.
TEST_F(UlonKBoards, BoardsComeUpAndTheirPipesCarryData) {
  RunningSystem system(UlonS("libUlonK.so", true));
  Prepare(system);
  ASSERT_FALSE(PlugBoard(system, 4711, 1).empty());
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();
  ASSERT_TRUE(Opens("Zav0")) << system.DaemonOutput() << Events();
  ASSERT_FALSE(PlugBoard(system, 4712, 2).empty());
  EXPECT_TRUE(Opens("Zav1")) << system.DaemonOutput() << Events();

  EXPECT_HAS(TaddStream(5000), "seqstream -> 5000\n") << Events();
}

// UlonK arriving after the service: the open thread finds it, and the boards
// come through the change notifications.
TEST_F(UlonKBoards, UlonKArrivingLateBringsItsBoards) {
  RunningSystem system(UlonS("libUlonK.so", false));
  Prepare(system);
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();
  ASSERT_TRUE(system.StartDevhost()) << system.error();
  ASSERT_FALSE(PlugBoard(system, 4711, 1).empty());
  EXPECT_TRUE(Opens("Zav0")) << system.DaemonOutput() << Events();
  EXPECT_EQ(UlonSEvents(kDriverInitFailed, ""), 0u);
}

// A killed reader is run down: the pipe it held for reading alone opens again.
TEST_F(UlonKBoards, KilledReaderIsRunDownAndItsPipeOpensAgain) {
  RunningSystem system(UlonS("libUlonK.so", true));
  Prepare(system);
  ASSERT_FALSE(PlugBoard(system, 4711, 1).empty());
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();
  ASSERT_TRUE(Opens("Zav0")) << system.DaemonOutput() << Events();
  ChildProcess killed((BinDir() / kClient).string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0"});
  ASSERT_TRUE(killed.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << killed.Output();
  EXPECT_HAS(RunClient(kClient, {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000"}), " -> -1");  // still held
  killed.Kill();
  EXPECT_HAS(RunClient(kClient, {"openwait", "\\\\.\\Zav0\\$SysOut", "0x80000000",
                                 std::to_string(WaitLimit().count())}),
             " -> 0\n");
}

// A board unplugged under a reader ends its read and the next call fails; the
// service's views of the board outlive it, so stopping the service afterwards,
// which writes the board's registers, ends cleanly.
TEST_F(UlonKBoards, UnpluggedBoardEndsItsReaderAndTheServiceStopsCleanly) {
  RunningSystem system(UlonS("libUlonK.so", true));
  Prepare(system);
  const std::string id = PlugBoard(system, 4711, 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();
  ASSERT_TRUE(Opens("Zav0")) << system.DaemonOutput() << Events();
  ChildProcess reader((BinDir() / kClient).string(),
                      {"openwait", "\\\\.\\Zav0\\$SysOut", "0x80000000", std::to_string(WaitLimit().count()),
                       "readwait", "0", "1", "64", "0", "readwait", "0", "1", "64", "0"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  ASSERT_TRUE(system.Unplug(id, true)) << system.DaemonOutput();
  ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
  EXPECT_HAS(reader.Output(), "readwait  -> -1 0xE2000031");
  EXPECT_TRUE(system.StopService()) << system.DaemonOutput() << system.error();
}

// A USB board under UlonK: identified from its EEPROM, ready, its console's
// echo and a module command's output read back through the board's pipes;
// the board unplugged under a waiting reader ends the read and the next call
// fails. Plugged again with the other message protocol, it is the same board
// and serves again.
TEST_F(UlonKBoards, UsbBoardServesItsPipesAndItsUnplugEndsAReader) {
  RunningSystem system(UlonS("libUlonK.so", true));
  Prepare(system);
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();
  constexpr uint32_t serial = 4831;
  for (int protocol : {2282, 3380}) {
    SCOPED_TRACE(protocol);
    const std::string id = PlugUsbBoard(system, serial, protocol);
    ASSERT_FALSE(id.empty()) << system.error();
    ASSERT_TRUE(Opens("Zav0")) << system.DaemonOutput() << Events();
    HKEY key = nullptr;
    const std::string boardKey = "Software\\Veltrane Laboratories\\Zavs\\Z" + std::to_string(serial);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, boardKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    for (const std::string& line : {std::string(";hello"), ";" + std::string(3000, 'u')}) {
      std::string out = RunClient(kClient, {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "open",
                                            "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "1", line,
                                            "readwait", "0", std::to_string(line.size() + 2), "4096",
                                            std::to_string(WaitLimit().count())});
      EXPECT_HAS(out, "readwait " + line + "||") << Events();
    }
    // Many messages each way, every value back in order.
    EXPECT_HAS(TaddStream(20000), "seqstream -> 20000\n") << Events();

    // The command's output pipe, which nothing fills any more.
    ChildProcess reader((BinDir() / kClient).string(),
                        {"open", "\\\\.\\Zav0\\Cp3Out", "0x80000000", "readwait", "0", "1", "64", "0", "readwait", "0",
                         "1", "64", "0"});
    ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\Cp3Out -> 0", WaitLimit())) << reader.Output();
    ASSERT_TRUE(system.Unplug(id, true)) << system.DaemonOutput();
    ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
    EXPECT_HAS(reader.Output(), "readwait  -> -1 0xE2000031");
  }
}

}  // namespace
