// The USB side of a simulated Zav board: a NET2280-family bridge with its
// descriptors, the eight bulk endpoints in the driver's pipe order, the
// board's vendor requests, the bridge's register channel (CFG) with the serial
// EEPROM behind it (a file; writes persist), cycles on the board memory over
// the PCI channel, and the message endpoints whose far side is the board.
#pragma once

#include <kernel/bus_device.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace trovix::platform::devhost {
class Writer;
}

namespace trovix::sim {

enum class UsbFault {
  None,
  Stall,       // vendor requests and bulk transfers stall
  Silent,      // vendor requests and bulk transfers are never answered
  BusyEeprom,  // the EEPROM controller stays busy
};

struct UsbBoardOptions {
  uint16_t vendorId = 0x0525;
  uint16_t productId = 0x3380;
  std::string serial = "0";  // also the EEPROM's when it has no file (see eepromPath)
  int protocol = 3380;     // 2282: byte-wise EEPROM, 6/10-byte requests; 3380: dword EEPROM, 4/8-byte requests
  // Empty: an EEPROM kept in memory, programmed with an identification block
  // (this serial, model ZAV3000/2) unless the bridge is unprogrammed (product 0x2280).
  std::string eepromPath;
  uint32_t eepromSize = 0x10000;
  uint32_t ramSize = 1u << 20;
  UsbFault fault = UsbFault::None;
  std::string idText = "ZAV USB board";
  // Drops off the bus once this many bytes crossed the data endpoints (0: never),
  // and comes back after returnMs (negative: stays away).
  uint32_t dropAfterBytes = 0;
  int32_t returnMs = -1;
  // The board's processor: a process devhost starts at plug and after every
  // return to the bus, running the simulated ZAVL (or, with loader set, the
  // loader until it has taken a system image). Never for product 0x2280.
  bool boardCpu = false;
  bool loader = false;
  std::string boardProgram;       // empty: zavusbboard next to this library, or TROVIX_USB_BOARD_PROGRAM
  uint32_t reenumDropMs = 50;     // after a download's answer left, until the board drops off
  uint32_t reenumReturnMs = 200;  // then until it is back on the bus
  uint32_t dataInPiece = 0;       // bytes per DataIn transfer (0: a message in one)
  // Fault: the replaceIndex-th message (from 1) the board sends on this IN
  // endpoint goes out as these bytes instead.
  uint8_t replaceEndpoint = 0;
  uint32_t replaceIndex = 0;
  std::vector<uint8_t> replaceBytes;
};

// Endpoint addresses, in the driver's pipe order.
inline constexpr uint8_t kUsbEndpoints[8] = {0x02, 0x81, 0x06, 0x85, 0x0D, 0x8D, 0x0E, 0x8E};
inline constexpr uint16_t kUsbPacketSize = 512;

class UsbBoardModel {
 public:
  explicit UsbBoardModel(const UsbBoardOptions& options);
  ~UsbBoardModel();
  UsbBoardModel(const UsbBoardModel&) = delete;
  UsbBoardModel& operator=(const UsbBoardModel&) = delete;

  bool Ready(std::string* error) const;
  const UsbBoardOptions& Options() const { return options_; }

  // Host side (BusDevice's USB operations).
  kernel::UsbResult Control(const kernel::UsbSetup& setup, uint8_t* data, uint32_t* transferred, uint32_t timeoutMs);
  uint64_t Submit(uint8_t endpoint, uint8_t* buffer, uint32_t length, kernel::UsbCompletion done);
  void Cancel(uint64_t id);
  bool ResetPipe(uint8_t endpoint);
  bool ResetPort();
  void Disconnect();
  void Connect();
  // Called (outside the model's lock) when the board drops off by itself.
  void OnDropOff(std::function<void(int32_t returnMs)> dropOff);

  // Board side of the message endpoints (DataOut/DataIn, ControlOut/ControlIn).
  // Each OUT transfer arrives as one message (a zero-length packet as an empty one).
  bool ReceiveFromHost(uint8_t endpoint, std::vector<uint8_t>* message, uint32_t timeoutMs);
  // Queues bytes for the IN endpoint; a transfer takes at most its length of them.
  // epoch: the board's exchange the message belongs to (none: any).
  void SendToHost(uint8_t endpoint, std::vector<uint8_t> bytes, const uint32_t* epoch = nullptr);
  // Board state the vendor requests report.
  // How many messages wait on an IN endpoint for the host to read them.
  size_t QueuedToHost(uint8_t endpoint);
  void SetReady(bool ready);
  void SetFault(UsbFault fault);
  uint32_t VendorRequestCount(uint8_t request);
  std::vector<uint8_t> HostVersion();  // the bytes of vendor request 8 (8 or 12)
  uint8_t* Ram() { return ram_.data(); }
  std::vector<uint8_t> Eeprom();
  // The board process (-1 none) and whether it runs the loader.
  pid_t BoardProcess();
  bool RunsLoader();

  // Descriptors as the device returns them.
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  std::vector<uint8_t> StringDescriptor(uint8_t index);
  // The serial the board shows in string 3: that of its EEPROM's
  // identification block, as a programmed bridge loads it, else the option's.
  std::string Serial();

 private:
  struct Pending {
    uint64_t id;
    uint8_t* buffer;
    uint32_t length;
    kernel::UsbCompletion done;
  };
  struct Endpoint {
    std::deque<Pending> pending;                   // IN transfers waiting for data
    std::deque<std::vector<uint8_t>> messages;     // IN: queued bytes; OUT: arrived transfers
    size_t consumed = 0;                           // of messages.front() (IN)
    bool halted = false;
  };
  using Done = std::pair<kernel::UsbCompletion, std::pair<kernel::UsbResult, uint32_t>>;

  std::vector<uint8_t> StringDescriptorLocked(uint8_t index) const;
  std::string SerialLocked() const;
  void MatchLocked(Endpoint& endpoint, std::vector<Done>* done);
  void BridgeRequestLocked(uint8_t endpoint, const uint8_t* data, uint32_t length);
  uint32_t CfgReadLocked(unsigned space, uint32_t address);
  void CfgWriteLocked(unsigned space, uint32_t address, uint32_t value, unsigned enables);
  uint32_t PciReadLocked(unsigned space, uint32_t address);
  void PciWriteLocked(unsigned space, uint32_t address, uint32_t value, unsigned enables);
  void Eeprom2282Locked(uint32_t value);
  void Eeprom3380Locked(uint32_t value);
  void EepromStoreLocked(uint32_t address, const uint8_t* bytes, uint32_t count);
  bool HasCpu() const { return options_.boardCpu && options_.productId != 0x2280; }
  void StartBoard();
  void StopBoard();
  void LinkLoop(int fd, pid_t pid);
  void ToBoard(const std::vector<uint8_t>& message);
  void ToBoard(trovix::platform::devhost::Writer& message);  // its tail sent from where it lies
  void FromBoard(uint32_t epoch, uint8_t endpoint, std::vector<uint8_t> bytes);

  UsbBoardOptions options_;
  std::string error_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool connected_ = true;
  uint64_t dataBytes_ = 0;  // moved on the data endpoints since the last connect
  std::function<void(int32_t)> dropOff_;
  bool configured_ = false;
  uint8_t configuration_ = 0;
  bool ready_ = true;
  uint64_t nextId_ = 1;
  std::map<uint8_t, Endpoint> endpoints_;
  std::map<uint8_t, uint32_t> vendorCounts_;
  std::vector<uint8_t> hostVersion_;
  std::vector<uint8_t> ram_;
  std::vector<uint8_t> eeprom_;
  int eepromFd_ = -1;
  std::map<uint32_t, uint32_t> registers_[3];  // CFG spaces PCI, MAIN, RAM (word-wise)
  std::map<uint32_t, uint32_t> pciRegisters_[2];  // PCI channel IO and CFG spaces
  // NET2282 serial EEPROM, driven byte by byte through register 4.
  struct Spi {
    bool selected = false;
    std::vector<uint8_t> bytes;  // sent in this selection
    uint32_t readAt = 0;
    bool writeEnabled = false;
  } spi_;
  uint32_t control2282_ = 0;
  // USB3380 EEPROM controller.
  uint32_t control3380_ = 0;
  uint32_t data3380_ = 0;
  uint32_t high3380_ = 0;
  bool writeEnabled3380_ = false;
  // The board process. lock_ guards the fields below except where noted.
  std::string idText_;               // vendor request 7 while the board process set one
  uint32_t epoch_ = 0;               // of the PC's last restart of the exchange
  std::map<uint8_t, uint32_t> sent_;  // messages the board sent per IN endpoint
  std::vector<uint8_t> image_;        // the system image the board runs after a download
  bool imageLoaded_ = false;
  std::mutex boardLock_;  // the process, its link and its thread
  std::mutex sendLock_;   // writes on the link
  pid_t boardPid_ = -1;
  int linkFd_ = -1;
  std::thread linkThread_;
};

}  // namespace trovix::sim
