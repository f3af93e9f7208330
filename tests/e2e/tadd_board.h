#pragma once
// A running system with one simulated PCI board whose test module's TADD adds
// 7 to every 16-bit value of "Cp2In" and writes it to "Cp2Out", and the disk
// logging and feeding keys: folders "D:\Log" and "D:\Feed" (4096-byte sectors).
#include "running_system.h"

#include <platform/drive_limits.h>
#include <testsupport/child_process.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace trovix::e2e {

constexpr const char* kTaddBoard = "\\\\.\\Zav0\\";
// The sector size of drive D:, where the disk sessions log and feed.
constexpr uint32_t kTaddDriveSector = 4096;

// Runs a program of the build folder; its output, with an error text when it did not end with 0.
inline std::string ToolRun(const std::string& tool, const std::vector<std::string>& args, bool* ok) {
  test::ChildProcess child((test::BinDir() / tool).string(), args);
  auto status = child.Wait(WaitLimit() * 2);
  *ok = status == 0;
  return child.Output();
}

// Brings the board up with TADD running; empty, or what failed.
inline std::string TaddBoardStart(RunningSystem& system) {
  const char* server = "Software\\Veltrane Laboratories\\Trovix\\Server";
  const std::string kernel = std::string(server) + "\\Modules\\Kernel";
  const auto& root = system.root();
  std::filesystem::create_directories(root / "drive_c" / "Zavl");
  for (const char* kind : {"Log", "Feed"}) {
    std::filesystem::create_directories(root / "drive_d" / kind);
    const std::string key = std::string(server) + "\\Disk" + kind;
    if (!RunningSystem::SetNumber(key.c_str(), "Permissions", 1) ||
        !RunningSystem::SetText(key.c_str(), "DataPath", std::string("D:\\") + kind))
      return "disk keys";
  }
  platform::DriveLimits limits;
  limits.sectorSize = kTaddDriveSector;
  if (!platform::DriveLimitsSet('d', limits)) return "drive limits";
  const auto room = static_cast<DWORD>(std::max<uint64_t>(1, test::Slowdown() / 2));
  if (!RunningSystem::SetText(kernel.c_str(), "DefaultPath", "ZAVL3000") ||
      !RunningSystem::SetText((kernel + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl") ||
      !RunningSystem::SetNumber(server, "TimeoutValueMs", 5000 * room) ||
      !RunningSystem::SetNumber(server, "InfoTimeoutValueMs", 8000 * room))
    return "server keys";
  bool ok = false;
  std::string output = ToolRun("zavimage", {(root / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                            (test::BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"},
                               &ok);
  if (!ok) return "zavimage: " + output;
  const std::string eeprom = (root / "eeprom.bin").string();
  output = ToolRun("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}, &ok);
  if (!ok) return "zaveeprom: " + output;
  if (system.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) return "plug: " + system.error();
  if (!system.StartService()) return "start: " + system.error();
  const std::string ms = std::to_string(WaitLimit().count());
  output = ToolRun("zav_client", {"openwait", "\\\\.\\Zav0", "0x20000000", ms}, &ok);
  if (output.find(" -> 0\n") == std::string::npos) return "board: " + output + system.DaemonOutput();
  output = ToolRun("zav_client",
                   {"pipe+", std::string(kTaddBoard) + "Cp2In [type=word]", "pipe+",
                    std::string(kTaddBoard) + "Cp2Out [type=word]", "open", "\\\\.\\Zav0", "0x40000000", "configdata",
                    "0", (test::BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3", "close",
                    "0", "open", std::string(kTaddBoard) + "$SysIn", "0x40000000", "writeline", "1",
                    "TADD Cp2In, 7, Cp2Out"},
                   &ok);
  if (output.find("configdata ZavlModuleInstall_sys ZTEST3 -> 1") == std::string::npos ||
      output.find("writeline -> 22") == std::string::npos)
    return "TADD: " + output;
  return {};
}

}  // namespace trovix::e2e
