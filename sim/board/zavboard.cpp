// zavboard: the processor of one simulated PCI board, started by the board's
// model in devhost when the board leaves reset. It runs the boot ROM: the
// handshake that takes the boot block and the main image the server puts into
// board RAM, then hands over to the simulated ZAVL, which keeps the transfer
// areas and answers the server from then on: the console, the command
// channels and the board pipes, moved through the areas by PIO or DMA.
//   zavboard --link FD --ram FD --ram-size N --eeprom FD --bridge 9054|9080 [--fault NAME]
//            [--zavl-faults NAME,NAME]
#include "board_link.h"
#include "board_system.h"
#include "pci_transfer_board.h"
#include "zavl_image.h"

#include <platform/devhost_protocol.h>
#include <zavl/host_link.h>
#include <zavl/zavl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace wire = trovix::platform::devhost;
namespace wirelink = trovix::sim::link;
namespace image = trovix::sim::image;

namespace {

using namespace trovix::sim::link;  // register offsets
constexpr uint32_t kStopRequest = 0x80000000u;
constexpr uint32_t kAnswerStart = 0x53;  // "S"
constexpr uint32_t kImageLoaded = 0x54;  // "T"
// The transfer areas in the window the board leaves the PC: send, receive, answer word.
constexpr uint32_t kSendArea = 0x0000;
constexpr uint32_t kReceiveArea = 0x4000;
constexpr uint32_t kAreaSize = 0x20A8;
constexpr uint32_t kAnswerWord = 0x6008;
// The board's clock: with nothing to do the board sleeps until the PC rings
// or writes a mailbox, and wakes on each tick for what only time brings: the
// answer word the PC clears and reads back 15 ms later, a task that polls,
// the pause after the PC's stop. The tick is fast while any of these may be
// under way (for kAwakeAfterPcMs after the PC last touched the bridge), and
// slow while the PC leaves the board alone, so that an idle board costs the
// host next to nothing.
constexpr int kClockTickMs = 5;
constexpr int kQuietTickMs = 1000;
constexpr auto kAwakeAfterPc = std::chrono::milliseconds(2000);
// Board RAM below the areas where DMA data waits, and what each area-side pipe holds.
// Every round costs both sides a few doorbells and interrupts, so a round
// moves up to 4 MiB (the received half): a large PC ring lies in long runs of
// pages that take a descriptor each; where a scattered ring needs more
// descriptors than the area has, the PC takes what they cover.
constexpr uint32_t kStagingSize = 0x800000;
constexpr uint32_t kStagingGrain = 0x4000;  // both halves whole pages
constexpr size_t kAreaOutputBytes = 0x800000;  // a DMA round in flight and the next one
constexpr size_t kAreaInputBytes = 0x200000;   // the PC's sends are far smaller
constexpr int kSourceFills = 4;                // native source pipefuls moved per pipe and move

void Log(const char* format, const char* text) {
  std::fprintf(stderr, "zavboard[%d]: ", static_cast<int>(::getpid()));
  std::fprintf(stderr, format, text);
  std::fputc('\n', stderr);
}

class Board {
 public:
  Board(int link, uint8_t* ram, uint32_t ramSize) : link_(link), ram_(ram), mask_(ramSize - 1), size_(ramSize) {}

  uint32_t Read(uint32_t offset, uint32_t size = 4) { return Call(wirelink::kLocalRead, offset, 0, size); }
  // Posted: the bridge applies it before the board's next read.
  void Write(uint32_t offset, uint32_t value, uint32_t size = 4) {
    wire::Writer message(wirelink::kLocalPost);
    message.U32(offset).U32(size).U32(value);
    if (!wire::SendAll(link_, message.Finish())) Die();
  }

  // Board RAM at a local address (RAM repeats through the local space); null
  // when the range would wrap past the end of RAM.
  uint8_t* Local(uint32_t address, uint32_t length) {
    uint32_t at = address & mask_;
    if (length > size_ - at) return nullptr;
    return ram_ + at;
  }

  // Whether a notice came that the next WaitNotice gives; never waits.
  bool NoticePending() {
    if (notices_) return true;
    pollfd entry{link_, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) Receive();
    return notices_ != 0;
  }

  // Waits up to timeoutMs (negative: for ever) for a notice; the bits seen.
  uint32_t WaitNotice(int timeoutMs) {
    if (!notices_) {
      pollfd entry{link_, POLLIN, 0};
      int ready = ::poll(&entry, 1, timeoutMs);
      if (ready < 0 && errno != EINTR) Die();
      if (ready > 0) Receive();
    }
    uint32_t seen = notices_;
    notices_ = 0;
    return seen;
  }

  // Whether the PC rang since the last call. A notice the link could not take
  // is dropped only while earlier ones wait unread, and those lead here too.
  bool DoorbellRang() {
    const bool rang = doorbellNoticed_;
    doorbellNoticed_ = false;
    return rang;
  }

  // When the PC last told the board anything (its start counts).
  std::chrono::steady_clock::time_point LastNotice() const { return lastNotice_; }

  // A board that gives up waits silently until devhost ends it.
  [[noreturn]] void Silent(const char* why) {
    Log("silent: %s", why);
    for (;;) WaitNotice(-1);
  }

 private:
  [[noreturn]] void Die() { std::_Exit(0); }  // devhost is gone or cut the board off

  void Receive() {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    if (!wire::ReceiveMessage(link_, &type, &payload)) Die();
    wire::Reader reader(payload.data(), payload.size());
    uint32_t value = reader.U32();
    if (type == wirelink::kNotice) {
      notices_ |= value;
      lastNotice_ = std::chrono::steady_clock::now();
      doorbellNoticed_ |= (value & wirelink::kNoticeDoorbell) != 0;
    } else if (type == wirelink::kLocalReply) {
      reply_ = value;
      replied_ = true;
    }
  }

  uint32_t Call(uint32_t type, uint32_t offset, uint32_t value, uint32_t size) {
    wire::Writer message(type);
    message.U32(offset).U32(size).U32(value);
    if (!wire::SendAll(link_, message.Finish())) Die();
    replied_ = false;
    while (!replied_) Receive();
    return reply_;
  }

  int link_;
  uint8_t* ram_;
  uint32_t mask_;
  uint32_t size_;
  uint32_t notices_ = 0;
  bool doorbellNoticed_ = false;
  std::chrono::steady_clock::time_point lastNotice_ = std::chrono::steady_clock::now();
  uint32_t reply_ = 0;
  bool replied_ = false;
};

// The bridge's doorbells and DMA channel 1 as the transfer areas use them.
class Doorbells : public zavsim::BoardDoorbells {
 public:
  explicit Doorbells(Board& board) : board_(board) {}
  uint32_t PcTake() override {
    // A register read is a round trip to the bridge: only when the PC rang.
    if (!board_.DoorbellRang()) return 0;
    uint32_t bits = board_.Read(kPciDoorbell);
    if (bits) board_.Write(kPciDoorbell, bits);  // the board clears what it took
    return bits;
  }
  void Ring(uint32_t bits) override { board_.Write(kLocalDoorbell, bits); }
  bool SendDma(uint32_t descriptorAddress) override {
    constexpr uint32_t kChained = 0x200;
    board_.Write(kDma1Mode, kChained);
    board_.Write(kDma1Mode + 0x10, descriptorAddress & ~0xFu);  // descriptors in board memory
    board_.Write(kDmaCommand + 1, 0x03, 1);                      // enable and start; done on return
    return (board_.Read(kDmaCommand + 1, 1) & 0x10) != 0;
  }

 private:
  Board& board_;
};

// Keeps the areas' pipes in step with the board pipes and moves bytes between
// them as far as each side has room; true when anything moved.
class PipeShuttle {
 public:
  // pending: whether the PC rang meanwhile, which ends a source's refills early.
  PipeShuttle(zavl::HostLink& host, zavsim::TransferAreaBoard& areas, std::function<bool()> pending)
      : host_(host), areas_(areas), pending_(std::move(pending)) {}

  bool Move() {
    Sync(zavl::kBoardToPc, outputs_);
    Sync(zavl::kPcToBoard, inputs_);
    bool moved = false;
    for (int number : outputs_) {
      auto n16 = static_cast<uint16_t>(number);
      // A native source refills at once, so that its pipe, a fraction of the
      // area pipe, does not hold each turn to one pipeful.
      for (int fill = 0; fill < kSourceFills; ++fill) {
        size_t n = std::min(host_.OutputAvailable(number), areas_.OutputRoom(n16));
        if (!n) break;
        n = areas_.OutputWrite(n16, host_.OutputData(number), n);
        host_.OutputConsume(number, n);
        moved |= n != 0;
        if (!n || pending_() || !host_.MoveNativeData()) break;
      }
    }
    for (int number : inputs_) {
      auto n16 = static_cast<uint16_t>(number);
      size_t n = std::min(areas_.InputFill(n16), host_.InputRoom(number));
      if (!n) continue;
      buffer_.resize(n);
      n = areas_.InputRead(n16, buffer_.data(), n);
      host_.InputPut(number, buffer_.data(), n);
      moved |= n != 0;
    }
    return moved;
  }

 private:
  void Sync(int direction, std::set<int>& known) {
    std::vector<int> now = host_.Pipes(direction);
    for (auto it = known.begin(); it != known.end();) {
      if (std::find(now.begin(), now.end(), *it) != now.end()) {
        ++it;
        continue;
      }
      auto n16 = static_cast<uint16_t>(*it);
      direction == zavl::kBoardToPc ? areas_.OutputPipeRemove(n16) : areas_.InputPipeRemove(n16);
      it = known.erase(it);
    }
    for (int number : now) {
      if (known.count(number)) continue;
      auto n16 = static_cast<uint16_t>(number);
      uint32_t block = host_.BlockSize(number, direction);
      if (direction == zavl::kBoardToPc) areas_.OutputPipeAdd(n16, kAreaOutputBytes, block);
      else areas_.InputPipeAdd(n16, kAreaInputBytes, block);
      known.insert(number);
    }
  }

  zavl::HostLink& host_;
  zavsim::TransferAreaBoard& areas_;
  std::function<bool()> pending_;
  std::set<int> outputs_, inputs_;
  std::vector<uint8_t> buffer_;
};

// The ZAVL-side faults named on the command line.
void ZavlFaults(const std::string& list, zavl::HostFaults* host, zavsim::AreaFaults* areas) {
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (name == "silent-channel") host->silentChannel = true;
    else if (name == "busy") host->busyReplies = 1 << 30;
    else if (name == "busy-once") host->busyReplies = 1;
    else if (name == "stale-ids") host->staleIds = true;
    else if (name == "bad-length") host->badLength = true;
    else if (name == "wrong-echo") host->wrongEcho = true;
    else if (name == "partial") host->partial = true;
    else if (name == "oversized") areas->oversized = true;
    else if (name == "endless-dma") areas->endlessDma = true;
  }
}

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int linkFd = -1, ramFd = -1, eepromFd = -1;
  uint64_t ramSize = 0;
  std::string bridge = "9054", faultName = "none", zavlFaults;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--link") linkFd = std::atoi(value);
    else if (option == "--ram") ramFd = std::atoi(value);
    else if (option == "--ram-size") ramSize = std::strtoull(value, nullptr, 0);
    else if (option == "--eeprom") eepromFd = std::atoi(value);
    else if (option == "--bridge") bridge = value;
    else if (option == "--fault") faultName = value;
    else if (option == "--zavl-faults") zavlFaults = value;
  }
  if (linkFd < 0 || ramFd < 0 || ramSize < 65536 || ramSize > (1u << 30) || (ramSize & (ramSize - 1))) {
    std::fprintf(stderr, "usage: zavboard --link FD --ram FD --ram-size N --eeprom FD --bridge 9054|9080\n");
    return 2;
  }
  void* mapped = ::mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ramFd, 0);
  if (mapped == MAP_FAILED) return 1;
  auto fault = wirelink::BoardFault::None;
  for (auto f : {wirelink::BoardFault::Silent, wirelink::BoardFault::WrongAnswer, wirelink::BoardFault::NoAcknowledge,
                 wirelink::BoardFault::DieInBoot}) {
    if (faultName == wirelink::BoardFaultName(f)) fault = f;
  }
  // The stored serial: the identification block's first word (9054 bytes 92-95, 9080 words 44-45).
  uint8_t eeprom[256];
  std::memset(eeprom, 0xFF, sizeof eeprom);
  if (eepromFd >= 0) {
    ssize_t got = ::pread(eepromFd, eeprom, sizeof eeprom, 0);
    if (got < 0) got = 0;
    ::close(eepromFd);
  }
  uint32_t storedSerial = Le32(eeprom + (bridge == "9080" ? 88 : 92));

  Board board(linkFd, static_cast<uint8_t*>(mapped), static_cast<uint32_t>(ramSize));

  // Boot ROM: the reset vector must hold the far jump to 0000:0000.
  static const uint8_t kFarJump[5] = {0xEA, 0, 0, 0, 0};
  const uint8_t* vector = board.Local(0xFFFFFFF0u, 16);
  if (!vector || std::memcmp(vector, kFarJump, sizeof kFarJump) != 0) board.Silent("no far jump at the reset vector");
  image::BootBlock boot;
  std::memcpy(&boot, board.Local(0, sizeof boot), sizeof boot);
  if (boot.magic != image::kBootMagic) board.Silent("no boot block");
  if (fault == wirelink::BoardFault::DieInBoot) {
    Log("%s", "dies in the boot block");
    return 3;
  }
  if (fault == wirelink::BoardFault::Silent) board.Silent("fault injected");
  uint8_t* main = board.Local(boot.loadAddress, boot.size);
  if (!main || boot.size < sizeof(image::MainHeader)) board.Silent("boot block names a place outside board RAM");

  uint32_t range = board.Read(kRange);
  uint32_t window = ~range + 1;
  board.Write(kRemap, (boot.loadAddress & range) | 1);
  board.Write(kMailbox2, boot.loadAddress & ~range);
  board.Write(kMailbox0, fault == wirelink::BoardFault::WrongAnswer ? kAnswerStart - 1 : kAnswerStart);

  // The PC copies the main image, then says so in mailbox 1 with the serial in mailbox 3.
  while (board.Read(kMailbox1) != kImageLoaded) board.WaitNotice(-1);
  board.Write(kMailbox1, 0);
  if (fault == wirelink::BoardFault::NoAcknowledge) board.Silent("fault injected");
  image::MainHeader header;
  std::string why;
  if (!image::MainImageCheck(main, boot.size, &header, &why)) board.Silent(why.c_str());
  if (board.Read(kMailbox3) != storedSerial) board.Silent("serial number mismatch");

  std::unique_ptr<zavl::Zavl> system;
  try {
    system = trovix::sim::StartSystem(main, header);
  } catch (const std::exception& error) {
    board.Silent(error.what());
  }

  // The transfer areas lie in the top window of RAM, which the PC's window now shows.
  uint32_t areas = static_cast<uint32_t>(ramSize - window);
  uint8_t* base = board.Local(areas, window);
  if (!base || window < kAnswerWord + 4) board.Silent("window too small for the transfer areas");
  for (uint32_t area : {kSendArea, kReceiveArea}) {
    uint8_t* a = base + area;
    std::memset(a, 0, kAreaSize);
    uint32_t table = areas + area;
    std::memcpy(a + 0x2000, &table, 4);
    std::memset(a + 0x2020, 0xFF, 32);  // free ring slots
    std::memset(a + 0x2040, 0xFF, 2);   // empty request table
    std::memset(a + 0x20A0, 0xFF, 2);
  }
  uint32_t one = 1;
  std::memcpy(base + kAnswerWord, &one, 4);

  zavl::HostOptions hostOptions;
  hostOptions.name = std::string(header.name).substr(0, 23);
  hostOptions.version = system->generation() == zavl::ZavlGeneration::Zavl3000 ? 310 : 210;
  hostOptions.memoryTotal = static_cast<uint32_t>(ramSize);
  hostOptions.log = [](const std::string& text) { Log("%s", text.c_str()); };
  zavsim::AreaFaults areaFaults;
  ZavlFaults(zavlFaults, &hostOptions.faults, &areaFaults);
  // DMA data waits in the RAM just below the areas.
  zavsim::BoardDmaMemory dma;
  dma.areasAddress = areas;
  // A board with little RAM stages less: at most half of what lies below the areas.
  const uint32_t staging = std::min(kStagingSize, areas / 2) / kStagingGrain * kStagingGrain;
  if (staging) {
    dma.stagingAddress = areas - staging;
    dma.staging = board.Local(dma.stagingAddress, staging);
    dma.stagingSize = dma.staging ? staging : 0;
  }
  Doorbells doorbells(board);
  zavsim::TransferAreaBoard transfer(base, doorbells, dma, areaFaults);
  zavl::HostLink host(*system, hostOptions);
  PipeShuttle shuttle(host, transfer, [&board] { return board.NoticePending(); });

  board.Write(kRemap, areas | 1);
  board.Write(kPciDoorbell, kStopRequest);
  board.Write(kMailbox0, kAnswerStart);
  Log("%s running", header.name);

  bool moved = true;
  for (;;) {
    const bool fast = host.TasksRunnable() || transfer.StopRequested() ||
                      std::chrono::steady_clock::now() - board.LastNotice() < kAwakeAfterPc;
    board.WaitNotice(moved ? 0 : fast ? kClockTickMs : kQuietTickMs);
    uint32_t answer;
    std::memcpy(&answer, base + kAnswerWord, 4);
    if (answer != 1) std::memcpy(base + kAnswerWord, &one, 4);
    // The PC's answers first: the next offer goes out before the board spends
    // time filling pipes, which then overlaps the PC's part of the round.
    transfer.Service();
    moved = shuttle.Move();
    board.WaitNotice(0);  // an answer that came during the move is served at once
    transfer.Service();
    moved |= shuttle.Move();
    moved |= host.Serve();
    moved |= shuttle.Move();
  }
}
