// The PCI bridge of a simulated Zav board (PLX 9054 or 9080 kind): its
// register file seen from the PC and from the board, board RAM behind the
// memory window, the DMA channels, the serial EEPROM, the reset control, the
// interrupt line, and the board process that runs while the board is out of
// reset. Everything happens inside the access that causes it; no thread of
// the model runs on its own except the one that reads the board process's link.
#pragma once

#include "board_link.h"

#include <kernel/bus_device.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace trovix::sim {

struct PciBridgeOptions {
  uint16_t deviceId = 0x9054;       // 0x9054 or 0x9080
  uint32_t windowSize = 1u << 20;   // memory window, a power of two
  uint32_t ramSize = 16u << 20;     // board RAM, a power of two, at least the window
  std::string eepromPath;           // empty: an EEPROM with the default reset address and the block below
  uint32_t serial = 0;              // the block of an EEPROM without a file: this serial, model ZAV3000/2
  std::string boardProgram;         // empty: next to this library, "zavboard"
  link::BoardFault fault = link::BoardFault::None;
  std::string zavlFaults;           // comma-separated kZavlFaultNames for the board process
  uint32_t readyState = 0x240;      // register 0xF8 once the board is up; the low two bits are status
};

inline constexpr uint32_t kDefaultResetAddress = 0xFFFFFFE0;  // the slot below the reset vector
inline constexpr uint32_t kEepromBytes = 256;

class PciBridge {
 public:
  explicit PciBridge(const PciBridgeOptions& options);
  ~PciBridge();
  PciBridge(const PciBridge&) = delete;
  PciBridge& operator=(const PciBridge&) = delete;

  // False with a reason when the EEPROM file or RAM could not be had.
  bool Ready(std::string* error) const;
  void Attach(kernel::BusDeviceHost* host, uint64_t windowPhysical);

  // PC side: offsets in the 256-byte register window.
  uint32_t PciRead(uint32_t offset, unsigned size);
  void PciWrite(uint32_t offset, unsigned size, uint32_t value);
  // The PC-side registers whose writes move the memory window (the local-address remap).
  static std::vector<uint32_t> WindowMovingRegisters();
  // Board side.
  uint32_t LocalRead(uint32_t offset, unsigned size);
  void LocalWrite(uint32_t offset, unsigned size, uint32_t value);
  // Configuration space words the bridge serves itself (the VPD pair 0x4C/0x50
  // of a 9054); false for any other offset.
  bool ConfigRead(uint32_t offset, uint32_t* value);
  bool ConfigWrite(uint32_t offset, uint32_t value);

  kernel::MemoryView WindowView();
  uint8_t* Ram() { return ram_; }
  uint32_t RamSize() const { return options_.ramSize; }
  pid_t BoardProcess();
  // The board process died on its own: the board answers the PC no more
  // (reads all ones, writes lost) and its interrupt line stays low.
  bool Dead() const;
  const std::array<uint8_t, kEepromBytes>& Eeprom() const { return eeprom_; }
  // Transfers a DMA channel aborted because an address was out of reach.
  uint32_t DmaAborts() const;

 private:
  struct Effects {
    bool windowMoved = false;
    bool startBoard = false;
    bool stopBoard = false;
    bool interruptAgain = false;  // the double-interrupt fault: the line rises once more
    uint32_t notice = 0;
  };
  uint32_t Read32(uint32_t reg, bool local);
  void Write32(uint32_t reg, uint32_t old, uint32_t value, bool local, Effects* effects);
  void Access(uint32_t offset, unsigned size, uint32_t value, bool write, bool local, uint32_t* result);
  void CheckResetWord(Effects* effects);
  void ResetPulse(Effects* effects);
  void RunDma(int channel);
  bool DmaPiece(uint32_t pci, uint32_t local, uint32_t count, bool toPci);
  bool LineLevel() const;
  void Apply(const Effects& effects);
  void StartBoard();
  void StopBoard();
  void LinkLoop(int fd, pid_t pid);
  void Eeprom9080Clock(uint32_t old, uint32_t value);
  uint32_t EepromWord32(uint32_t byteAddress) const;

  PciBridgeOptions options_;
  std::string error_;
  mutable std::mutex lock_;
  std::mutex lineLock_;  // orders line changes
  std::mutex boardLock_;  // board process start and stop
  kernel::BusDeviceHost* host_ = nullptr;
  uint64_t windowPhysical_ = 0;
  int ramFd_ = -1;
  uint8_t* ram_ = nullptr;
  std::array<uint32_t, 64> regs_{};
  std::array<uint8_t, kEepromBytes> eeprom_{};
  uint32_t resetAddress_ = kDefaultResetAddress;
  bool running_ = false;     // out of reset
  bool dead_ = false;        // see Dead()
  std::chrono::steady_clock::time_point activityNoticed_;  // the board was last told the PC is at work
  bool latchRun_ = false;    // 9080 reset latch
  bool pulseArmed_ = false;  // bit 29 of 0x6C was cleared
  bool dmaInterrupt_[2] = {false, false};
  bool extraInterrupt_ = false;
  uint32_t dmaAborts_ = 0;
  uint32_t vpdAddress_ = 0;
  uint32_t vpdData_ = 0;
  // 9080 serial EEPROM (93C46 kind, 64 words).
  struct {
    bool active = false;
    uint32_t bits = 0;
    uint32_t count = 0;
    bool reading = false;
    uint32_t address = 0;
    uint32_t bit = 0;
    bool out = false;
  } serial_;
  // Board process.
  int linkFd_ = -1;
  pid_t boardPid_ = -1;
  bool stopAsked_ = false;  // the current process is being stopped, not dying on its own
  std::thread linkThread_;
  std::mutex sendLock_;
};

}  // namespace trovix::sim
