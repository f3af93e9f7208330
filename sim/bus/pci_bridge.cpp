#include "pci_bridge.h"

#include "board_process.h"
#include "pci_id_block.h"

#include <platform/devhost_protocol.h>
#include <platform/local_socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trovix::sim {

namespace wire = trovix::platform::devhost;

namespace {

using namespace link;  // register offsets

constexpr uint32_t kInterruptEnable = 1u << 8;
constexpr uint32_t kDoorbellEnable = 1u << 9;
constexpr uint32_t kDoorbellActive = 1u << 13;
constexpr uint32_t kDma0Enable = 1u << 18;
constexpr uint32_t kDma1Enable = 1u << 19;
constexpr uint32_t kDma0Active = 1u << 21;
constexpr uint32_t kDma1Active = 1u << 22;
constexpr uint32_t kResetControl = 1u << 29;
constexpr uint32_t kDmaMaxCount = 0x7FFFFF;
constexpr int kMaxDescriptors = 4096;

}  // namespace

PciBridge::PciBridge(const PciBridgeOptions& options) : options_(options) {
  eeprom_.fill(0xFF);
  if (!options_.eepromPath.empty()) {
    std::ifstream file(options_.eepromPath, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    uint32_t limit = options_.deviceId == 0x9080 ? 128 : kEepromBytes;
    if (!file.good() && !file.eof()) {
      error_ = "cannot read the EEPROM file " + options_.eepromPath;
    } else if (bytes.empty() || bytes.size() > limit) {
      error_ = "the EEPROM file must hold 1 to " + std::to_string(limit) + " bytes";
    } else {
      std::memcpy(eeprom_.data(), bytes.data(), bytes.size());
    }
  } else {
    // A board plugged without an EEPROM file is identified as a programmed one is.
    if (options_.deviceId == 0x9054) std::memcpy(eeprom_.data() + 0x58, &kDefaultResetAddress, 4);
    PciIdBlockWrite(eeprom_.data(), options_.deviceId == 0x9080, options_.serial, 1, 2, "ZAV3000/2");
  }
  if (options_.deviceId == 0x9054) resetAddress_ = EepromWord32(0x58);
  bool powers = options_.windowSize >= 4096 && (options_.windowSize & (options_.windowSize - 1)) == 0 &&
                (options_.ramSize & (options_.ramSize - 1)) == 0 && options_.ramSize >= options_.windowSize;
  if (!powers && error_.empty()) error_ = "window and RAM sizes must be powers of two, the RAM at least the window";
  if (error_.empty()) {
    ramFd_ = ::memfd_create("zav-board-ram", MFD_CLOEXEC);
    void* p = MAP_FAILED;
    if (ramFd_ >= 0 && ::ftruncate(ramFd_, options_.ramSize) == 0) {
      p = ::mmap(nullptr, options_.ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ramFd_, 0);
    }
    if (p == MAP_FAILED) {
      error_ = std::string("no board RAM: ") + std::strerror(errno);
    } else {
      ram_ = static_cast<uint8_t*>(p);
    }
  }
  regs_[kRange / 4] = ~(options_.windowSize - 1) & ~0xFu;
  regs_[kControl / 4] = kResetControl;
  regs_[kIds / 4] = static_cast<uint32_t>(options_.deviceId) << 16 | 0x10B5;
  regs_[kState / 4] = options_.readyState;
  // Power on: the board's processor is held in reset.
  if (ram_ && options_.deviceId == 0x9054) {
    uint16_t hold = 1;
    std::memcpy(ram_ + (resetAddress_ & (options_.ramSize - 1) & ~1u), &hold, 2);
  }
}

PciBridge::~PciBridge() {
  StopBoard();
  if (ram_) ::munmap(ram_, options_.ramSize);
  if (ramFd_ >= 0) ::close(ramFd_);
}

bool PciBridge::Ready(std::string* error) const {
  if (error) *error = error_;
  return error_.empty();
}

void PciBridge::Attach(kernel::BusDeviceHost* host, uint64_t windowPhysical) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
    windowPhysical_ = windowPhysical;
  }
  if (!host) StopBoard();
}

uint32_t PciBridge::EepromWord32(uint32_t byteAddress) const {
  uint32_t value = 0xFFFFFFFF;
  if (byteAddress <= kEepromBytes - 4) std::memcpy(&value, eeprom_.data() + byteAddress, 4);
  return value;
}

kernel::MemoryView PciBridge::WindowView() {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t base = regs_[kRemap / 4] & regs_[kRange / 4];
  return kernel::MemoryView{ramFd_, base & (options_.ramSize - 1), options_.windowSize};
}

uint32_t PciBridge::DmaAborts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dmaAborts_;
}

pid_t PciBridge::BoardProcess() {
  std::lock_guard<std::mutex> guard(boardLock_);
  return boardPid_;
}

bool PciBridge::Dead() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dead_;
}

// ---- register file ----
uint32_t PciBridge::Read32(uint32_t reg, bool) {
  uint32_t value = regs_[reg / 4];
  switch (reg) {
    case kInterruptControl:
      value &= ~(kDoorbellActive | kDma0Active | kDma1Active);
      if (regs_[kLocalDoorbell / 4]) value |= kDoorbellActive;
      if (dmaInterrupt_[0]) value |= kDma0Active;
      if (dmaInterrupt_[1]) value |= kDma1Active;
      break;
    case kControl:
      if (options_.deviceId == 0x9080) value = (value & ~(1u << 27)) | (serial_.out ? 1u << 27 : 0);
      break;
    default:
      break;
  }
  return value;
}

void PciBridge::Write32(uint32_t reg, uint32_t old, uint32_t value, bool local, Effects* effects) {
  uint32_t& r = regs_[reg / 4];
  switch (reg) {
    case kRange:
    case kIds:
      return;  // loaded from the EEPROM, read-only here
    case kRemap:
      r = value;
      if ((old & regs_[kRange / 4]) != (value & regs_[kRange / 4])) effects->windowMoved = true;
      return;
    case kPciDoorbell:
      if (local) {
        r = old & ~value;  // the board clears what it took
      } else {
        r = old | value;
        effects->notice |= link::kNoticeDoorbell;
      }
      return;
    case kLocalDoorbell:
      r = local ? old | value : old & ~value;
      return;
    case kMailbox0:
    case kMailbox1:
    case kMailbox2:
    case kMailbox3:
      r = value;
      if (!local) effects->notice |= link::kNoticeMailbox;
      return;
    case kInterruptControl: {
      uint32_t control = value & ~(kDoorbellActive | kDma0Active | kDma1Active);
      if (extraInterrupt_ && !local && (old & kInterruptEnable) && !(control & kInterruptEnable)) {
        extraInterrupt_ = false;
        effects->interruptAgain = true;
      }
      r = control;
      return;
    }
    case kControl:
      r = value;
      if (options_.deviceId == 0x9080) Eeprom9080Clock(old, value);
      if (!(value & kResetControl)) {
        pulseArmed_ = true;
      } else if (pulseArmed_) {
        pulseArmed_ = false;
        ResetPulse(effects);
      }
      if (options_.deviceId == 0x9080) {
        // With bit 16 set and the EEPROM not selected, a falling bit 26 latches bit 24.
        bool latch = (value & (1u << 16)) && !(value & (1u << 25)) && (old & (1u << 26)) && !(value & (1u << 26));
        if (latch) {
          bool run = (value & (1u << 24)) != 0;
          if (run && !latchRun_) effects->startBoard = true;
          if (!run && latchRun_) effects->stopBoard = true;
          latchRun_ = run;
          running_ = run;
        }
      }
      return;
    case kDmaCommand:
      for (int channel = 0; channel < 2; ++channel) {
        uint8_t before = static_cast<uint8_t>(old >> (8 * channel));
        uint8_t command = static_cast<uint8_t>(value >> (8 * channel));
        if (command == before) continue;  // the other channel's byte
        uint8_t status = (before & 0x10) | (command & 0x01);
        if (command & 0x08) dmaInterrupt_[channel] = false;
        if (command & 0x04) status |= 0x10;  // aborted: done
        r = (r & ~(0xFFu << (8 * channel))) | static_cast<uint32_t>(status) << (8 * channel);
        if ((command & 0x03) == 0x03) RunDma(channel);
      }
      return;
    default:
      r = value;
      return;
  }
}

void PciBridge::Access(uint32_t offset, unsigned size, uint32_t value, bool write, bool local, uint32_t* result) {
  Effects effects;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (offset >= 256 || (size != 1 && size != 2 && size != 4) || offset % size) {
      if (result) *result = 0xFFFFFFFF;
      return;
    }
    uint32_t reg = offset & ~3u;
    if (!local) {
      const auto now = std::chrono::steady_clock::now();
      if (now - activityNoticed_ >= std::chrono::milliseconds(link::kActivityNoticeGapMs)) {
        effects.notice |= link::kNoticeActivity;
        activityNoticed_ = now;
      }
    }
    if (dead_ && !local) {
      // What the processor's side answers is gone; the bridge's own window and
      // reset registers still work, so holding the processor in reset (the
      // 9054's reset word through the window, the 9080's control bits) brings
      // the board back.
      CheckResetWord(&effects);
      if (effects.stopBoard) {
        dead_ = false;
      } else if (reg != kRange && reg != kRemap && reg != kControl) {
        if (result) *result = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
        return;
      }
    }
    unsigned shift = 8 * (offset & 3);
    uint32_t mask = size == 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift;
    if (write) {
      uint32_t old = Read32(reg, local);
      uint32_t merged = (old & ~mask) | ((value << shift) & mask);
      // Bytes the write did not touch must not act: a byte write to one DMA
      // command byte leaves the other channel alone, so pass the old bytes.
      Write32(reg, old, merged, local, &effects);
    } else {
      *result = (Read32(reg, local) & mask) >> shift;
    }
    CheckResetWord(&effects);
    if (effects.stopBoard) dead_ = false;
  }
  Apply(effects);
}

uint32_t PciBridge::PciRead(uint32_t offset, unsigned size) {
  uint32_t value = 0;
  Access(offset, size, 0, false, false, &value);
  return value;
}
std::vector<uint32_t> PciBridge::WindowMovingRegisters() { return {kRemap}; }

void PciBridge::PciWrite(uint32_t offset, unsigned size, uint32_t value) { Access(offset, size, value, true, false, nullptr); }
uint32_t PciBridge::LocalRead(uint32_t offset, unsigned size) {
  uint32_t value = 0;
  Access(offset, size, 0, false, true, &value);
  return value;
}
void PciBridge::LocalWrite(uint32_t offset, unsigned size, uint32_t value) { Access(offset, size, value, true, true, nullptr); }

// The 9054's processor runs while the 16-bit word at its reset address is 0;
// read on every register access, as the PC always touches a register next.
void PciBridge::CheckResetWord(Effects* effects) {
  if (options_.deviceId != 0x9054 || !ram_) return;
  uint16_t word;
  std::memcpy(&word, ram_ + (resetAddress_ & (options_.ramSize - 1) & ~1u), 2);
  bool run = word == 0;
  if (run && !running_) effects->startBoard = true;
  if (!run && running_) effects->stopBoard = true;
  running_ = run;
}

void PciBridge::ResetPulse(Effects* effects) {
  for (uint32_t reg : {kMailbox0, kMailbox1, kMailbox2, kMailbox3, kPciDoorbell, kLocalDoorbell}) regs_[reg / 4] = 0;
  uint32_t oldRemap = regs_[kRemap / 4];
  regs_[kRemap / 4] = 1;  // enabled, local 0
  if (oldRemap & regs_[kRange / 4]) effects->windowMoved = true;
  regs_[kDmaCommand / 4] = 0x1010;
  dmaInterrupt_[0] = dmaInterrupt_[1] = false;
  regs_[kState / 4] = options_.readyState;
  // The processor restarts when its reset control lets it run.
  effects->stopBoard = true;
  if (running_) effects->startBoard = true;
}

// ---- 9080 serial EEPROM: bit 24 clock, 25 select, 26 data in, 27 data out ----
void PciBridge::Eeprom9080Clock(uint32_t old, uint32_t value) {
  bool select = value & (1u << 25);
  if (!select) {
    serial_ = {};
    return;
  }
  if (!(old & (1u << 25))) serial_ = {};
  bool rise = !(old & (1u << 24)) && (value & (1u << 24));
  if (!rise) return;
  if (!serial_.reading) {
    bool in = value & (1u << 26);
    if (!serial_.active) {
      if (in) serial_.active = true;  // start bit
      return;
    }
    serial_.bits = serial_.bits << 1 | (in ? 1 : 0);
    if (++serial_.count == 8) {
      if ((serial_.bits >> 6) == 2) {  // read
        serial_.reading = true;
        serial_.address = serial_.bits & 0x3F;
        serial_.bit = 0;
      } else {
        serial_ = {};
      }
      serial_.out = false;  // the dummy 0 before the data
    }
    return;
  }
  uint32_t word = eeprom_[2 * serial_.address] | eeprom_[2 * serial_.address + 1] << 8;
  serial_.out = (word >> (15 - serial_.bit)) & 1;
  if (++serial_.bit == 16) {
    serial_.bit = 0;
    serial_.address = (serial_.address + 1) & 0x3F;
  }
}

// ---- configuration space: the 9054's VPD ----
bool PciBridge::ConfigRead(uint32_t offset, uint32_t* value) {
  if (options_.deviceId != 0x9054) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (offset == 0x4C) {
    *value = vpdAddress_;
    return true;
  }
  if (offset == 0x50) {
    *value = vpdData_;
    return true;
  }
  return false;
}

bool PciBridge::ConfigWrite(uint32_t offset, uint32_t value) {
  if (options_.deviceId != 0x9054) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (offset == 0x50) {
    vpdData_ = value;
    return true;
  }
  if (offset != 0x4C) return false;
  uint32_t address = (value >> 16) & 0x7FFF & (kEepromBytes - 1) & ~3u;
  if (value & 0x80000000u) {
    std::memcpy(eeprom_.data() + address, &vpdData_, 4);  // a write; finished at once (flag cleared)
    vpdAddress_ = value & ~0x80000000u;
  } else {
    vpdData_ = EepromWord32(address);
    vpdAddress_ = value | 0x80000000u;  // a read; finished at once (flag set)
  }
  return true;
}

// ---- DMA ----
bool PciBridge::DmaPiece(uint32_t pci, uint32_t local, uint32_t count, bool toPci) {
  if (!host_) return false;
  uint32_t mask = options_.ramSize - 1;
  // A piece that does not wrap past the end of RAM moves without a copy of its own.
  if (count <= options_.ramSize && (local & mask) <= options_.ramSize - count) {
    uint8_t* at = ram_ + (local & mask);
    return toPci ? host_->HostMemoryWrite(pci, at, count) : host_->HostMemoryRead(pci, at, count);
  }
  std::vector<uint8_t> buffer(count);
  auto ramCopy = [&](bool toRam) {
    for (uint32_t done = 0; done < count;) {
      uint32_t at = (local + done) & mask;
      uint32_t run = std::min(count - done, options_.ramSize - at);
      if (toRam) {
        std::memcpy(ram_ + at, buffer.data() + done, run);
      } else {
        std::memcpy(buffer.data() + done, ram_ + at, run);
      }
      done += run;
    }
  };
  if (toPci) {
    ramCopy(false);
    return host_->HostMemoryWrite(pci, buffer.data(), count);
  }
  if (!host_->HostMemoryRead(pci, buffer.data(), count)) return false;
  ramCopy(true);
  return true;
}

void PciBridge::RunDma(int channel) {
  HardwareWorkScope engine;  // the copy is the engine's, not the kernel's short path
  uint32_t base = channel == 0 ? kDma0Mode : kDma1Mode;
  uint32_t mode = regs_[base / 4];
  uint32_t pointer = regs_[(base + 0x10) / 4];
  bool ok = true;
  if (!(mode & 0x200)) {
    ok = DmaPiece(regs_[(base + 4) / 4], regs_[(base + 8) / 4], regs_[(base + 12) / 4] & kDmaMaxCount, pointer & 8);
  } else {
    for (int n = 0; n < kMaxDescriptors; ++n) {
      uint32_t descriptor[4];
      uint32_t at = pointer & ~0xFu;
      if (pointer & 1) {
        ok = host_ && host_->HostMemoryRead(at, descriptor, sizeof descriptor);
      } else {
        uint32_t offset = at & (options_.ramSize - 1);  // 16-aligned: never wraps inside
        std::memcpy(descriptor, ram_ + offset, sizeof descriptor);
      }
      if (!ok) break;
      ok = DmaPiece(descriptor[0], descriptor[1], descriptor[2] & kDmaMaxCount, descriptor[3] & 8);
      if (!ok || (descriptor[3] & 2)) break;
      pointer = descriptor[3];
    }
  }
  if (!ok) ++dmaAborts_;
  uint32_t& command = regs_[kDmaCommand / 4];
  command = (command & ~(0xFFu << (8 * channel))) | ((command >> (8 * channel) & 0x01) | 0x10) << (8 * channel);
  if (mode & 0x400) {
    dmaInterrupt_[channel] = true;
    if (channel == 0 && options_.fault == link::BoardFault::DoubleInterrupt) extraInterrupt_ = true;
  }
}

// ---- effects outside the register lock ----
bool PciBridge::LineLevel() const {
  if (options_.fault == link::BoardFault::NoInterrupt || dead_) return false;
  uint32_t control = regs_[kInterruptControl / 4];
  if (!(control & kInterruptEnable)) return false;
  return ((control & kDoorbellEnable) && regs_[kLocalDoorbell / 4]) || ((control & kDma0Enable) && dmaInterrupt_[0]) ||
         ((control & kDma1Enable) && dmaInterrupt_[1]);
}

void PciBridge::Apply(const Effects& effects) {
  kernel::BusDeviceHost* host;
  uint64_t window;
  {
    std::lock_guard<std::mutex> guard(lock_);
    host = host_;
    window = windowPhysical_;
  }
  if (effects.windowMoved && host) host->MemoryWindowMoved(window);
  auto updateLine = [&] {
    std::lock_guard<std::mutex> line(lineLock_);
    bool level;
    {
      std::lock_guard<std::mutex> guard(lock_);
      level = LineLevel();
    }
    if (host) host->InterruptLine(level);
  };
  updateLine();
  if (effects.interruptAgain) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      regs_[kInterruptControl / 4] |= kInterruptEnable;
    }
    updateLine();
  }
  if (effects.stopBoard) StopBoard();
  if (effects.startBoard) StartBoard();
  if (uint32_t notice = effects.notice) {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (linkFd_ >= 0) {
      wire::Writer message(link::kNotice);
      message.U32(notice);
      auto& bytes = message.Finish();
      // A full link means the board has notices of ours still unread, each of
      // which makes it read the registers, which hold this one's news too: it
      // can go. But a notice begun must end, or the link loses its framing.
      const ssize_t sent = ::send(linkFd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0 && static_cast<size_t>(sent) < bytes.size()) {
        trovix::platform::local::SendAll(linkFd_, bytes.data() + sent, bytes.size() - static_cast<size_t>(sent));
      }
    }
  }
}

// ---- the board process ----
void PciBridge::StartBoard() {
  std::lock_guard<std::mutex> guard(boardLock_);
  {
    std::lock_guard<std::mutex> registers(lock_);
    if (!host_) return;  // unplugged
  }
  if (boardPid_ > 0 || !ram_) return;
  // A process that died on its own left its finished link thread.
  if (linkThread_.joinable()) linkThread_.join();
  int eeprom = MemoryFile("zav-eeprom", eeprom_.data(), eeprom_.size());
  if (eeprom < 0) return;
  std::string program = options_.boardProgram.empty() ? BoardProgram("TROVIX_BOARD_PROGRAM", "zavboard")
                                                      : options_.boardProgram;
  std::vector<std::string> args = {program,
                                   "--link", "3",
                                   "--ram", "4",
                                   "--ram-size", std::to_string(options_.ramSize),
                                   "--eeprom", "5",
                                   "--bridge", options_.deviceId == 0x9080 ? "9080" : "9054",
                                   "--fault", link::BoardFaultName(options_.fault)};
  if (!options_.zavlFaults.empty()) {
    args.push_back("--zavl-faults");
    args.push_back(options_.zavlFaults);
  }
  int link = -1;
  pid_t pid = StartBoardProcess(std::move(args), {ramFd_, eeprom}, &link);
  ::close(eeprom);
  if (pid < 0) return;
  boardPid_ = pid;
  stopAsked_ = false;
  {
    std::lock_guard<std::mutex> send(sendLock_);
    linkFd_ = link;
  }
  linkThread_ = std::thread([this, link, pid] { LinkLoop(link, pid); });
}

void PciBridge::StopBoard() {
  std::unique_lock<std::mutex> guard(boardLock_);
  if (boardPid_ > 0) {
    stopAsked_ = true;
    ::kill(boardPid_, SIGKILL);
  }
  {
    std::lock_guard<std::mutex> send(sendLock_);
    if (linkFd_ >= 0) ::shutdown(linkFd_, SHUT_RDWR);
  }
  std::thread thread = std::move(linkThread_);
  guard.unlock();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
}

// Serves the board's register accesses. The process's death ends the board:
// it falls silent; devhost goes on.
void PciBridge::LinkLoop(int fd, pid_t pid) {
  RunAsHardware();
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (wire::ReceiveMessage(fd, &type, &payload)) {
    wire::Reader reader(payload.data(), payload.size());
    uint32_t offset = reader.U32();
    uint32_t size = reader.U32();
    uint32_t value = reader.U32();
    if (!reader.ok() && type != link::kLocalRead) break;
    if (type == link::kLocalPost) {
      LocalWrite(offset, size, value);
      continue;
    }
    if (type != link::kLocalRead) break;  // a board that speaks nonsense is cut off
    wire::Writer reply(link::kLocalReply);
    reply.U32(LocalRead(offset, size));
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!wire::SendAll(fd, reply.Finish())) break;
  }
  // Reaped under the board lock, in the same step that forgets the pid: a stop,
  // which signals under that lock, never reaches a pid the system gave out again.
  bool died = false;
  {
    std::lock_guard<std::mutex> guard(boardLock_);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    {
      std::lock_guard<std::mutex> send(sendLock_);
      if (linkFd_ == fd) linkFd_ = -1;
    }
    ::close(fd);
    if (boardPid_ == pid) {
      boardPid_ = -1;
      // A board made to die in its boot block stays the silent board it models.
      died = !stopAsked_ && options_.fault != link::BoardFault::DieInBoot;
      stopAsked_ = false;
    }
  }
  if (!died) return;
  // A processor that died takes the board with it, as on the hardware: the PC
  // reads nothing but all ones from now on, and the line falls.
  {
    std::lock_guard<std::mutex> registers(lock_);
    dead_ = true;
  }
  Apply(Effects{});
}

}  // namespace trovix::sim
