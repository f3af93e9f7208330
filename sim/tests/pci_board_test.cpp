// The simulated PCI board through its public face: the bridge registers as the
// PC and the board see them, board RAM behind the window, DMA, the EEPROM paths,
// reset control, and the board process's boot handshake driven the way the
// server drives it.
#include "board_files.h"
#include "sim_board.h"

#include <ZavBootWord.h>
#include <channel_packets.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <thread>

namespace trovix::sim {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kHostBase = 0x20000000;

// The kernel's side as a board sees it: a line, host memory, window moves.
class FakeKernel : public kernel::BusDeviceHost {
 public:
  void InterruptLine(bool asserted) override {
    std::lock_guard<std::mutex> guard(lock);
    if (asserted && !line) ++rises;
    line = asserted;
  }
  bool HostMemoryRead(uint64_t physical, void* out, uint32_t length) override {
    if (!Inside(physical, length)) return false;
    std::memcpy(out, memory.data() + (physical - kHostBase), length);
    return true;
  }
  bool HostMemoryWrite(uint64_t physical, const void* in, uint32_t length) override {
    if (!Inside(physical, length)) return false;
    std::memcpy(memory.data() + (physical - kHostBase), in, length);
    return true;
  }
  void MemoryWindowMoved(uint64_t) override {
    std::lock_guard<std::mutex> guard(lock);
    ++moves;
  }
  bool Inside(uint64_t physical, uint32_t length) const {
    return physical >= kHostBase && physical - kHostBase + length <= memory.size();
  }
  std::mutex lock;
  bool line = false;
  int rises = 0;
  int moves = 0;
  // Room below the sends for a whole DMA round of the board (1 MiB).
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x110000);
};

std::unique_ptr<SimPciBoard> MakeBoard(const std::string& options, FakeKernel* kernel) {
  std::string error;
  auto device = ParseBoard("pci bus=1 device=2 " + options, &error);
  EXPECT_TRUE(device) << error;
  std::unique_ptr<SimPciBoard> board(static_cast<SimPciBoard*>(device.release()));
  if (board && kernel) board->Attach(kernel);
  return board;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PciBridge, RegistersActAsThePcAndTheBoardSeeThem) {
  FakeKernel kernel;
  auto board = MakeBoard("memory=0x100000", &kernel);
  auto& bridge = board->Bridge();
  struct Step {
    bool local;
    uint32_t offset;
    uint32_t value;
    uint32_t expect;  // the register read back from the PC side
  };
  const Step steps[] = {
      {false, 0x60, 0x5, 0x5},              // PC sets doorbell bits
      {false, 0x60, 0x2, 0x7},              // ... and more
      {true, 0x60, 0x1, 0x6},               // the board clears what it took
      {true, 0x64, 0x3, 0x3},               // the board rings the PC
      {false, 0x64, 0x1, 0x2},              // the PC clears with ones
      {false, 0x48, 0x1234, 0x1234},        // mailboxes hold what is written
      {true, 0x4C, 0xABCD, 0xABCD},
      {false, 0x00, 0, 0xFFF00000},         // range: read-only, the window's size mask
      {false, 0x70, 0, 0x905410B5},         // IDs: read-only
      {false, 0xF8, 0, 0},                  // board state: plain
  };
  for (const auto& step : steps) {
    if (step.local) {
      bridge.LocalWrite(step.offset, 4, step.value);
    } else {
      bridge.PciWrite(step.offset, 4, step.value);
    }
    EXPECT_EQ(bridge.PciRead(step.offset, 4), step.expect) << std::hex << step.offset;
  }
  // Doorbell 0x64 is still 2: the status bit shows it; the line waits for enables.
  EXPECT_EQ(bridge.PciRead(0x68, 4) & 0x2000u, 0x2000u);
  EXPECT_FALSE(kernel.line);
  bridge.PciWrite(0x68, 4, 0x300);
  EXPECT_TRUE(kernel.line);
  bridge.PciWrite(0x64, 4, 0xFFFFFFFF);
  EXPECT_FALSE(kernel.line);
  EXPECT_EQ(bridge.PciRead(0x68, 4), 0x300u);
  // Byte and word accesses reach parts of a register.
  bridge.PciWrite(0x4A, 2, 0x5555);
  EXPECT_EQ(bridge.PciRead(0x48, 4), 0x55551234u);
  EXPECT_EQ(bridge.PciRead(0x49, 1), 0x12u);
}

TEST(PciBridge, TheWindowIsAViewOfSharedBoardRamThatRemapMovesWithoutACopy) {
  FakeKernel kernel;
  auto board = MakeBoard("memory=0x10000 ram=0x100000", &kernel);
  auto& bridge = board->Bridge();
  auto view = bridge.WindowView();
  ASSERT_GE(view.fd, 0);
  EXPECT_EQ(view.offset, 0u);
  EXPECT_EQ(view.length, 0x10000u);
  // Another mapping of the same file sees the board's RAM.
  auto* mapped = static_cast<uint8_t*>(::mmap(nullptr, 0x100000, PROT_READ | PROT_WRITE, MAP_SHARED, view.fd, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  mapped[0x30004] = 0x77;
  EXPECT_EQ(bridge.Ram()[0x30004], 0x77);
  // RAM repeats through the local space: the top window shows the top of RAM.
  struct Case {
    uint32_t remap;
    uint64_t offset;
  };
  for (auto c : {Case{0x30001, 0x30000}, Case{0xFFFF0001, 0xF0000}, Case{0x00130001, 0x30000}, Case{1, 0}}) {
    bridge.PciWrite(0x04, 4, c.remap);
    EXPECT_EQ(bridge.WindowView().offset, c.offset) << std::hex << c.remap;
  }
  int before = kernel.moves;
  bridge.PciWrite(0x04, 4, 0x30001);
  EXPECT_EQ(kernel.moves, before + 1);
  bridge.PciWrite(0x04, 4, 0x30001);  // same base: nothing moves
  EXPECT_EQ(kernel.moves, before + 1);
  ::munmap(mapped, 0x100000);
}

TEST(PciBridge, DmaReachesBoardRamAndHandedOutHostMemoryOnly) {
  FakeKernel kernel;
  auto board = MakeBoard("", &kernel);
  auto& bridge = board->Bridge();
  std::memcpy(bridge.Ram() + 16, "ABCD", 4);
  // The server's interrupt test: one 4-byte block from local 16 into a host page.
  bridge.PciWrite(0x68, 4, 0x40100);
  bridge.PciWrite(0x80, 4, 0x20543);
  bridge.PciWrite(0x84, 4, kHostBase + 0x100);
  bridge.PciWrite(0x88, 4, 16);
  bridge.PciWrite(0x8C, 4, 4);
  bridge.PciWrite(0x90, 4, 8);
  bridge.PciWrite(0xA8, 1, 3);
  EXPECT_EQ(std::memcmp(kernel.memory.data() + 0x100, "ABCD", 4), 0);
  EXPECT_EQ(bridge.PciRead(0xA8, 1) & 0x10u, 0x10u);  // done
  EXPECT_EQ(bridge.PciRead(0x68, 4) & 0x200000u, 0x200000u);
  EXPECT_TRUE(kernel.line);
  EXPECT_EQ(kernel.rises, 1);
  bridge.PciWrite(0xA8, 1, 8);  // clear the interrupt
  EXPECT_FALSE(kernel.line);

  // Chained, from host memory into RAM: two descriptors in board RAM.
  std::memcpy(kernel.memory.data() + 0x2000, "first-second", 12);
  uint32_t chain[8] = {uint32_t(kHostBase + 0x2000), 0x5000, 6, 0x1010,  //
                       uint32_t(kHostBase + 0x2006), 0x6000, 6, 0x2};
  std::memcpy(bridge.Ram() + 0x1000, chain, sizeof chain);
  bridge.PciWrite(0x80, 4, 0x20743);
  bridge.PciWrite(0x90, 4, 0x1000);
  bridge.PciWrite(0xA8, 1, 3);
  EXPECT_EQ(std::memcmp(bridge.Ram() + 0x5000, "first-", 6), 0);
  EXPECT_EQ(std::memcmp(bridge.Ram() + 0x6000, "second", 6), 0);
  EXPECT_EQ(bridge.DmaAborts(), 0u);

  // An address outside handed-out host memory aborts; nothing is written.
  for (uint64_t bad : {uint64_t{0x1000}, kHostBase + kernel.memory.size() - 2}) {
    bridge.PciWrite(0x80, 4, 0x543);
    bridge.PciWrite(0x84, 4, static_cast<uint32_t>(bad));
    bridge.PciWrite(0x8C, 4, 4);
    bridge.PciWrite(0x90, 4, 8);
    uint32_t aborts = bridge.DmaAborts();
    bridge.PciWrite(0xA8, 1, 3);
    EXPECT_EQ(bridge.DmaAborts(), aborts + 1);
    EXPECT_EQ(bridge.PciRead(0xA8, 1) & 0x10u, 0x10u);
  }
  // Channel 1's command byte leaves channel 0 alone.
  bridge.PciWrite(0xA9, 1, 1);
  EXPECT_EQ(bridge.PciRead(0xA8, 1) & 0x10u, 0x10u);
}

TEST(PciBridge, InterruptFaultsGiveNoneOrTwo) {
  for (auto [fault, expected] : {std::pair{"no-interrupt", 0}, std::pair{"double-interrupt", 2}}) {
    FakeKernel kernel;
    auto board = MakeBoard(std::string("fault=") + fault, &kernel);
    auto& bridge = board->Bridge();
    bridge.PciWrite(0x68, 4, 0x40100);
    bridge.PciWrite(0x80, 4, 0x20543);
    bridge.PciWrite(0x84, 4, kHostBase);
    bridge.PciWrite(0x8C, 4, 4);
    bridge.PciWrite(0x90, 4, 8);
    bridge.PciWrite(0xA8, 1, 3);
    // What the driver's service routine does on each interrupt: clear bit 8.
    for (int i = 0; i < 3 && kernel.line; ++i) bridge.PciWrite(0x68, 4, bridge.PciRead(0x68, 4) & ~0x100u);
    EXPECT_EQ(kernel.rises, expected) << fault;
  }
}

// The identification block through the paths the server reads it.
TEST(PciBridge, EepromReadsThroughVpdAnd9080SerialLines) {
  std::string path = ::testing::TempDir() + "/eeprom9054.bin";
  EepromSpec spec;
  spec.serial = 0x00012345;
  spec.model = "ZAV3000/2-16M";
  auto bytes = BuildEeprom(spec);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto board = MakeBoard("eeprom=" + path, nullptr);
  auto vpd = [&](uint32_t address) {
    uint32_t command = address << 16;
    board->WriteConfig(0x4C, &command, 4);
    uint32_t flag = 0, data = 0;
    board->ReadConfig(0x4C, &flag, 4);
    EXPECT_TRUE(flag & 0x80000000u);
    board->ReadConfig(0x50, &data, 4);
    return data;
  };
  EXPECT_EQ(vpd(0x58), 0xFFFFFFE0u);
  EXPECT_EQ(ZavSerialDecode(vpd(92)), 0x12345u);
  uint32_t text[3] = {vpd(104), vpd(108), vpd(112)};
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 12), "ZAV3000/2-16");

  spec.bridge = 0x9080;
  auto bytes9080 = BuildEeprom(spec);
  ASSERT_EQ(bytes9080.size(), 128u);
  std::string path9080 = ::testing::TempDir() + "/eeprom9080.bin";
  std::ofstream(path9080, std::ios::binary).write(reinterpret_cast<const char*>(bytes9080.data()), bytes9080.size());
  auto board9080 = MakeBoard("bridge=9080 eeprom=" + path9080, nullptr);
  auto& bridge = board9080->Bridge();
  EXPECT_EQ(bridge.PciRead(0x70, 4), 0x908010B5u);
  // The server's read: command 110, six address bits, then 16 bits a word.
  auto modify = [&](uint32_t set, uint32_t clear) { bridge.PciWrite(0x6C, 4, (bridge.PciRead(0x6C, 4) | set) & ~clear); };
  auto pulse = [&] {
    modify(1u << 24, 0);
    modify(0, 1u << 24);
  };
  modify(0, 1u << 24);
  modify((1u << 25) | (1u << 26), 0);
  pulse();
  pulse();
  modify(0, 1u << 26);
  pulse();
  for (int bit = 5; bit >= 0; --bit) {
    modify(((44 >> bit) & 1) ? 1u << 26 : 0, ((44 >> bit) & 1) ? 0 : 1u << 26);
    pulse();
  }
  modify(0, 1u << 26);
  std::vector<uint8_t> block;
  for (int word = 0; word < 20; ++word) {
    uint32_t value = 0;
    for (int i = 0; i < 16; ++i) {
      value <<= 1;
      pulse();
      if (bridge.PciRead(0x6C, 4) & (1u << 27)) value |= 1;
    }
    block.push_back(static_cast<uint8_t>(value));
    block.push_back(static_cast<uint8_t>(value >> 8));
  }
  modify(0, 1u << 25);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes9080.begin() + 88));
}

TEST(PciBridge, BadEepromFilesAndOptionsAreRefusedAtPlug) {
  std::string big = ::testing::TempDir() + "/big.bin";
  EepromSpec spec;
  spec.fault = EepromFault::Oversize;
  auto bytes = BuildEeprom(spec);
  std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::string options : {"eeprom=" + big, std::string("eeprom=/nonexistent/file"), std::string("bridge=9056"),
                              std::string("fault=sometimes"), std::string("ram=4096"),
                              std::string("zavl=busy,sometimes"), std::string("zavl=")}) {
    std::string error;
    EXPECT_FALSE(ParseBoard("pci bus=1 device=2 " + options, &error)) << options;
    EXPECT_FALSE(error.empty());
  }
}

// ---- the board process ----

std::vector<uint8_t> GuestLibrary(const std::string& name = "zavl@0300@0100.zlm") {
  std::ifstream in(std::string(TROVIX_BIN_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the server does to boot a PCI board, on the registers and the window.
class ServerSide {
 public:
  explicit ServerSide(SimPciBoard& board) : bridge_(board.Bridge()), board_(board) {}
  uint8_t* Window() { return bridge_.Ram() + bridge_.WindowView().offset; }
  uint32_t Read(uint32_t offset) { return bridge_.PciRead(offset, 4); }
  void Write(uint32_t offset, uint32_t value) { bridge_.PciWrite(offset, 4, value); }

  void Reset(bool hold) {
    uint16_t id = 0;
    board_.ReadConfig(2, &id, 2);
    if (id == 0x9080) {
      auto modify = [&](uint32_t set, uint32_t clear) { Write(0x6C, (Read(0x6C) | set) & ~clear); };
      modify(1u << 16, 0);
      modify(0, 1u << 25);
      modify(0, 1u << 26);
      hold ? modify(0, 1u << 24) : modify(1u << 24, 0);
      modify(1u << 26, 0);
      modify(0, 1u << 26);
      return;
    }
    uint32_t command = 0x58u << 16, address = 0;
    board_.WriteConfig(0x4C, &command, 4);
    board_.ReadConfig(0x50, &address, 4);
    uint32_t range = Read(0x00);
    Write(0x04, (address & range) + 1);
    uint16_t word = hold ? 1 : 0;
    std::memcpy(Window() + (address & ~range), &word, 2);
    if (hold) Write(0x64, 0xFFFFFFFF);
  }

  // 0 answered "S", 4 no answer in time, 5 another answer.
  int AnswerWait(std::chrono::milliseconds limit) {
    bool answered = WaitFor([&] { return Read(0x40) != 0; }, limit);
    if (!answered) return 4;
    uint32_t value = Read(0x40);
    Write(0x40, 0);
    return value == 0x53 ? 0 : 5;
  }

  // Runs the download; the loader's result codes (0x10000 | r for the boot block).
  uint32_t Load(const std::vector<uint8_t>& boot, const std::vector<uint8_t>& main, uint32_t storedSerial,
                std::chrono::milliseconds limit = 20s) {
    Reset(true);
    uint32_t range = Read(0x00);
    if (Read(0x04) != range + 1) Write(0x04, range + 1);
    uint32_t window = ~range + 1;
    uint32_t jump = 0xEA;
    std::memcpy(Window() + ((window - 1) & ~15u), &jump, 4);
    Window()[((window - 1) & ~15u) + 4] = 0;
    Write(0x04, 1);
    std::memcpy(Window(), boot.data(), boot.size());
    Write(0x40, 0);
    Write(0x44, 0);
    Reset(false);
    if (int r = AnswerWait(limit)) return 0x10000u | r;
    uint32_t offset = Read(0x48);
    for (size_t done = 0; done < main.size();) {
      size_t piece = std::min<size_t>(main.size() - done, window - offset);
      std::memcpy(Window() + offset, main.data() + done, piece);
      done += piece;
      offset = 0;
      if (done < main.size()) Write(0x04, Read(0x04) + window);
    }
    Write(0x4C, storedSerial);
    Write(0x44, 0x54);
    return AnswerWait(limit) ? 12 : 0;
  }

 private:
  PciBridge& bridge_;
  SimPciBoard& board_;
};

struct BootParts {
  std::vector<uint8_t> boot;
  std::vector<uint8_t> main;
};

BootParts Parts(ImageFault fault = ImageFault::None, uint32_t load = 0x10000, const std::string& system = "ZAVL3000-3.20",
                const std::string& library = "zavl@0300@0100.zlm") {
  ImageSpec spec;
  spec.systemName = system;
  spec.libraryName = library;
  spec.library = GuestLibrary(library);
  spec.loadAddress = load;
  spec.models = {{"ZAV3000", 0}};
  spec.fault = fault;
  auto file = BuildImageFile(spec);
  image::DirectoryEntry entry;
  std::memcpy(&entry, file.data() + image::kDirectoryOffset, sizeof entry);
  BootParts parts;
  parts.boot.assign(file.begin() + entry.imageOffset, file.begin() + entry.imageOffset + entry.bootSize);
  parts.main.assign(file.begin() + entry.imageOffset + entry.bootSize,
                    file.begin() + entry.imageOffset + entry.bootSize + BuildMainImage(spec).size());
  return parts;
}

class BoardProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimPciBoard> Board(const std::string& options, uint16_t bridgeId = 0x9054) {
    EepromSpec spec;
    spec.bridge = bridgeId;
    spec.serial = 4711;
    auto bytes = BuildEeprom(spec);
    std::string path = ::testing::TempDir() + "/eeprom-" + std::to_string(::getpid()) + "-" +
                       std::to_string(bridgeId) + ".bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string bridge = bridgeId == 0x9080 ? " bridge=9080" : "";
    return MakeBoard("memory=0x10000 eeprom=" + path + bridge + " " + options, &kernel);
  }
  FakeKernel kernel;
};

TEST_F(BoardProcessTest, LeavingResetStartsItsProcessAndHoldingEndsIt) {
  for (uint16_t id : {0x9054, 0x9080}) {
    auto board = Board("", id);
    ServerSide server(*board);
    EXPECT_EQ(board->Bridge().BoardProcess(), -1);  // power on: held in reset
    server.Reset(false);
    // The 9054 sees its reset word at the next register access, as the server's mailbox poll.
    EXPECT_TRUE(WaitFor([&] { return server.Read(0x40) == 0 && board->Bridge().BoardProcess() > 0; })) << std::hex << id;
    server.Reset(true);
    EXPECT_EQ(board->Bridge().BoardProcess(), -1);
  }
}

TEST_F(BoardProcessTest, BootHandshakeHandsOverToZavl) {
  for (uint16_t id : {0x9054, 0x9080}) {
    auto board = Board("", id);
    ServerSide server(*board);
    auto parts = Parts(ImageFault::None, 0x1F000);  // the image crosses windows
    EXPECT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711)), 0u) << std::hex << id;
    // The window shows the transfer areas; the answer word stays 1.
    uint32_t answer = 0;
    std::memcpy(&answer, server.Window() + 0x6008, 4);
    EXPECT_EQ(answer, 1u);
    uint32_t zero = 0;
    std::memcpy(server.Window() + 0x6008, &zero, 4);
    EXPECT_TRUE(WaitFor([&] {
      std::memcpy(&answer, server.Window() + 0x6008, 4);
      return answer == 1;
    }));
    uint16_t ring;
    std::memcpy(&ring, server.Window() + 0x4000 + 0x2020, 2);
    EXPECT_EQ(ring, 0xFFFF);
    // The stop request is taken.
    server.Write(0x60, 0x80000000);
    EXPECT_TRUE(WaitFor([&] { return server.Read(0x60) == 0; }));
  }
}

TEST_F(BoardProcessTest, AnImageStartsTheZavlOfItsGenerationWithThatGenerationsLibrary) {
  struct Case {
    const char* system;
    const char* library;
    uint32_t expected;
  };
  const Case cases[] = {
      {"ZAVL2000-2.10", "zavl@0200@0100.zlm", 0},
      {"ZAVL3000-3.20", "zavl@0300@0100.zlm", 0},
      {"ZAVL2000-2.10", "zavl@0300@0100.zlm", 12},  // not acknowledged: another generation's library
      {"ZAVL3000-3.20", "zavl@0200@0100.zlm", 12},
  };
  for (const auto& c : cases) {
    auto board = Board("");
    ServerSide server(*board);
    auto parts = Parts(ImageFault::None, 0x10000, c.system, c.library);
    EXPECT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711), 5s), c.expected) << c.system << " "
                                                                                          << c.library;
  }
}

TEST_F(BoardProcessTest, BootFaultsGiveTheLoadersCodes) {
  struct Case {
    const char* options;
    ImageFault image;
    uint32_t serial;
    uint32_t expected;
  };
  const uint32_t good = ZavSerialEncode(4711);
  const Case cases[] = {
      {"fault=silent", ImageFault::None, good, 0x10004},
      {"", ImageFault::SilentBoot, good, 0x10004},
      {"fault=die-in-boot", ImageFault::None, good, 0x10004},
      {"fault=wrong-answer", ImageFault::None, good, 0x10005},
      {"fault=no-ack", ImageFault::None, good, 12},
      {"", ImageFault::Checksum, good, 12},
      {"", ImageFault::None, ZavSerialEncode(4712), 12},
  };
  for (const auto& c : cases) {
    auto board = Board(c.options);
    ServerSide server(*board);
    auto parts = Parts(c.image);
    EXPECT_EQ(server.Load(parts.boot, parts.main, c.serial, 1500ms), c.expected) << c.options << " "
                                                                                 << static_cast<int>(c.image);
  }
}

TEST_F(BoardProcessTest, AKilledBoardProcessIsADeadBoardAndResetStartsAFreshOne) {
  auto board = Board("");
  ServerSide server(*board);
  auto parts = Parts();
  ASSERT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711)), 0u);
  pid_t first = board->Bridge().BoardProcess();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // The pid is forgotten first and the board marked dead just after.
  EXPECT_TRUE(WaitFor([&] { return board->Bridge().BoardProcess() == -1 && board->Bridge().Dead(); }));
  server.Write(0x60, 0x80000000);  // the board answers nothing but all ones until a reset
  EXPECT_EQ(server.Read(0x60), 0xFFFFFFFFu);
  EXPECT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711)), 0u);
  EXPECT_NE(board->Bridge().BoardProcess(), first);
  EXPECT_FALSE(board->Bridge().Dead());
}

// The server's transfer engine in miniature, on the registers and the window
// of a booted board: PIO one entry at a time, DMA through host memory.
class PcTransfers {
 public:
  PcTransfers(ServerSide& server, PciBridge& bridge, FakeKernel& kernel)
      : server_(server), bridge_(bridge), kernel_(kernel) {}

  void Dma(bool on) {
    for (uint32_t area : {0x0000u, 0x4000u}) Set32(area + 0x2004, on ? 2 : 0);
    dma_ = on;
  }

  // Sends all bytes to a board pipe, waiting for room as the board says.
  bool Send(uint16_t pipe, const std::string& bytes, uint32_t block = 1) {
    for (size_t done = 0; done < bytes.size();) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, dma_ ? 16384 : 8192));
      n -= n % block;
      if (dma_) {
        // Sends use the top 16 KiB of host memory, receives what lies below.
        std::memcpy(kernel_.memory.data() + kSendHost, bytes.data() + done, n);
        Set32(0x0000 + 0, static_cast<uint32_t>(kHostBase) + kSendHost);  // descriptor 0: PCI address, count
        Set32(0x0000 + 8, n);
      } else {
        std::memcpy(server_.Window(), bytes.data() + done, n);
      }
      uint32_t entry = 0x2040;
      Set16(entry, pipe);
      Set16(entry + 2, dma_ ? 1 : 0);
      Set16(entry + 4, 0);
      server_.Window()[entry + 6] = 0;
      Set32(entry + 8, n);
      Set32(entry + 12, n);
      Set32(entry + 16, block);
      Set32(entry + 20, 0);
      Set16(entry + 24, 0xFFFF);
      server_.Write(0x60, 1);
      if (!Doorbell(2)) return false;
      uint32_t accepted = Get32(entry + 12);
      done += accepted;
      if (Get32(entry + 20) & 2) {  // wait for the board's ring notice
        if (!Doorbell(4)) return false;
        for (uint16_t slot; (slot = Get16(0x2020 + sendRing_ * 2)) != 0xFFFF; sendRing_ = (sendRing_ + 1) % 16)
          Set16(0x2020 + sendRing_ * 2, 0xFFFF);
      }
    }
    return true;
  }

  // Takes one offer of the board, all of it, into the texts by pipe.
  bool Receive(std::map<uint16_t, std::string>* got, std::chrono::milliseconds limit = 20s) {
    if (!Doorbell(1, limit)) return false;
    const uint32_t r = 0x4000;
    if (!dma_) {
      uint32_t offered = Get32(r + 0x2040 + 8);
      (*got)[Get16(r + 0x2040)].append(reinterpret_cast<const char*>(server_.Window() + r), offered);
      Set32(r + 0x2040 + 12, offered);
      server_.Write(0x60, 2);
      return true;
    }
    // Chain the board's descriptors, each to its own piece of host memory.
    uint32_t table = Get32(r + 0x2000), host = 0;
    std::vector<std::pair<uint16_t, uint32_t>> pieces;  // pipe, host offset
    std::vector<uint32_t> chain;
    for (uint32_t i = 0; i < 4 && Get16(r + 0x2040 + i * 24) != 0xFFFF; ++i) {
      uint32_t e = r + 0x2040 + i * 24;
      uint32_t first = Get16(e + 4), count = Get16(e + 2);
      for (uint32_t d = first; d < first + count; ++d) {
        Set32(r + d * 16, static_cast<uint32_t>(kHostBase) + host);
        pieces.emplace_back(Get16(e), host);
        host += Get32(r + d * 16 + 8);
        chain.push_back(d);
      }
      Set32(e + 12, Get32(e + 8));
    }
    if (chain.empty()) return false;
    for (size_t k = 0; k < chain.size(); ++k)
      Set32(r + chain[k] * 16 + 12, k + 1 < chain.size() ? (table + chain[k + 1] * 16) | 8 : 8 | 2);
    server_.Write(0x80, 0x200);
    server_.Write(0x90, table + chain[0] * 16);
    bridge_.PciWrite(0xA8, 1, 3);
    for (size_t k = 0; k < chain.size(); ++k)
      (*got)[pieces[k].first].append(reinterpret_cast<const char*>(kernel_.memory.data() + pieces[k].second),
                                     Get32(r + chain[k] * 16 + 8));
    server_.Write(0x60, 2);
    return true;
  }

 private:
  bool Doorbell(uint32_t bit, std::chrono::milliseconds limit = 20s) {
    if (!WaitFor([&] { return (server_.Read(0x64) & bit) != 0; }, limit)) return false;
    server_.Write(0x64, bit);
    return true;
  }
  uint16_t Get16(uint32_t at) {
    uint16_t v;
    std::memcpy(&v, server_.Window() + at, 2);
    return v;
  }
  uint32_t Get32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, server_.Window() + at, 4);
    return v;
  }
  void Set16(uint32_t at, uint16_t v) { std::memcpy(server_.Window() + at, &v, 2); }
  void Set32(uint32_t at, uint32_t v) { std::memcpy(server_.Window() + at, &v, 4); }

  static constexpr uint32_t kSendHost = 0x110000 - 16 * 1024;
  ServerSide& server_;
  PciBridge& bridge_;
  FakeKernel& kernel_;
  bool dma_ = false;
  uint32_t sendRing_ = 0;
};

using zavl::test::DataBlock;
using zavl::test::Le32;
using zavl::test::Request;

TEST_F(BoardProcessTest, BoardProcessServesConsoleChannelsAndACommandOverPioAndDma) {
  auto board = Board("");
  ServerSide server(*board);
  auto parts = Parts();
  ASSERT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711)), 0u);
  PcTransfers pc(server, board->Bridge(), kernel);
  std::map<uint16_t, std::string> got;
  auto until = [&](uint16_t pipe, size_t bytes) {
    while (got[pipe].size() < bytes)
      if (!pc.Receive(&got)) return false;
    return true;
  };

  // The console over PIO.
  ASSERT_TRUE(pc.Send(0, "\rD ENUM\r"));
  ASSERT_TRUE(until(0, 18));
  EXPECT_EQ(got[0], "\r\nD ENUM\r\nno tasks\r\n");

  // A query, pipe creation, and a module file as a data block on the configure channel.
  ASSERT_TRUE(pc.Send(127, Request(5, 1, "ZavlVersion"), 4));
  ASSERT_TRUE(until(127, 16));
  EXPECT_EQ(got[127], Le32(4) + Le32(5) + std::string("\0\0\3\0", 4) + Le32(310));
  got.clear();
  ASSERT_TRUE(pc.Send(126, Request(6, 1, "ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=4096"), 4));
  ASSERT_TRUE(pc.Send(126, Request(7, 1, "ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY WORD MAXSIZE=4096"), 4));
  std::ifstream in(std::string(TROVIX_BIN_DIR) + "/ZTEST3@0104@0100.zlm", std::ios::binary);
  std::string module((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pc.Send(126, Request(8, 0x8001, "ZavlModuleInstall_sys ZTEST3"), 4));
  ASSERT_TRUE(until(126, 16 + 16 + 12));  // the block may come
  ASSERT_TRUE(pc.Send(126, DataBlock(8, module), 4));
  ASSERT_TRUE(until(126, 16 + 16 + 12 + 12));
  std::string created = Le32(4) + Le32(6) + std::string("\0\0\3\0", 4) + Le32(1);
  EXPECT_EQ(got[126].substr(0, 16), created);
  EXPECT_EQ(got[126].substr(32), Le32(3) + Le32(8) + std::string(4, '\0') + Le32(3) + Le32(8) + std::string(4, '\0'));

  // TADD from a command line; samples through DMA both ways, none lost.
  got.clear();
  ASSERT_TRUE(pc.Send(0, "OPT SYSINECHO=OFF\rTADD Cp2In, 5, Cp3Out\r"));
  ASSERT_TRUE(until(0, 19));  // the echo, taken before the mode changes
  EXPECT_EQ(got[0], "OPT SYSINECHO=OFF\r\n");
  pc.Dma(true);
  std::vector<int16_t> samples(40000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 30000 - 15000);
  std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  std::thread writer([&] { EXPECT_TRUE(pc.Send(2, bytes, 2)); });
  bool all = until(3, bytes.size());
  writer.join();
  ASSERT_TRUE(all);
  ASSERT_EQ(got[3].size(), bytes.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, got[3].data() + 2 * i, 2);
    ASSERT_EQ(v, static_cast<int16_t>(samples[i] + 5)) << i;
  }
  EXPECT_EQ(got[0], "OPT SYSINECHO=OFF\r\n");  // the command started without a word
}

TEST_F(BoardProcessTest, ZavlFaultsFromThePlugLineReachTheBoardProcess) {
  struct Case {
    const char* faults;
    const char* console;  // what "D ENUM" echoes and prints; null: not asked
    uint16_t status;      // of a ZavlVersion query; 0xFFFF: no answer
    uint32_t firstLength;  // the first reply packet's length word
  } cases[] = {
      {"zavl=wrong-echo", "# ENUM\r\nno tasks\r\n", 0, 4},
      {"zavl=silent-channel", nullptr, 0xFFFF, 0},
      {"zavl=busy", nullptr, 1, 3},
      {"zavl=bad-length,stale-ids", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    auto board = Board(c.faults);
    ServerSide server(*board);
    auto parts = Parts();
    ASSERT_EQ(server.Load(parts.boot, parts.main, ZavSerialEncode(4711)), 0u);
    PcTransfers pc(server, board->Bridge(), kernel);
    std::map<uint16_t, std::string> got;
    if (c.console) {
      ASSERT_TRUE(pc.Send(0, "D ENUM\r"));
      while (got[0].size() < std::strlen(c.console)) ASSERT_TRUE(pc.Receive(&got)) << got[0];
      EXPECT_EQ(got[0], c.console);
    }
    ASSERT_TRUE(pc.Send(127, Request(5, 1, "ZavlVersion"), 4));
    if (c.status == 0xFFFF) {
      EXPECT_FALSE(pc.Receive(&got, 300ms));
      continue;
    }
    while (got[127].size() < 12) ASSERT_TRUE(pc.Receive(&got));
    uint32_t length;
    uint16_t status;
    std::memcpy(&length, got[127].data(), 4);
    std::memcpy(&status, got[127].data() + 8, 2);
    EXPECT_EQ(length, c.firstLength);
    EXPECT_EQ(status, c.status);
  }
}

TEST(BoardFiles, ImageFileFollowsTheServersLayout) {
  ImageSpec spec;
  spec.library = {1, 2, 3};
  for (int i = 0; i < 10; ++i) spec.models.push_back({"M" + std::to_string(i), static_cast<uint16_t>(0x200 + i)});
  auto file = BuildImageFile(spec);
  EXPECT_EQ(std::memcmp(file.data(), image::kSignature, image::kSignatureSize), 0);
  // Ten entries fill the first block; the next block starts with the ending zero word.
  uint32_t word;
  std::memcpy(&word, file.data() + image::kDirectoryOffset + image::kBlockSize, 4);
  EXPECT_EQ(word, 0u);
  image::DirectoryEntry entry;
  std::memcpy(&entry, file.data() + image::kDirectoryOffset + 9 * image::kEntrySize, sizeof entry);
  EXPECT_EQ(entry.idBits, 0x209);
  EXPECT_STREQ(entry.modelName, "M9");
  ASSERT_LE(uint64_t{entry.imageOffset} + entry.bootSize + entry.mainSize, file.size());
  EXPECT_EQ(entry.mainOffset, entry.imageOffset + entry.bootSize);
  const uint8_t* main = file.data() + entry.mainOffset;
  EXPECT_TRUE(image::ChecksumPasses(main, entry.mainSize));
  image::MainHeader header;
  std::string why;
  EXPECT_TRUE(image::MainImageCheck(main, entry.mainSize, &header, &why)) << why;
  EXPECT_STREQ(header.name, "ZAVL3000-3.20");
  image::BootBlock boot;
  std::memcpy(&boot, file.data() + entry.imageOffset, sizeof boot);
  EXPECT_EQ(boot.magic, image::kBootMagic);
  EXPECT_EQ(boot.size, entry.mainSize);

  struct Broken {
    ImageFault fault;
    std::function<bool(const std::vector<uint8_t>&)> shows;
  };
  auto firstEntry = [](const std::vector<uint8_t>& f) {
    image::DirectoryEntry e;
    std::memcpy(&e, f.data() + image::kDirectoryOffset, sizeof e);
    return e;
  };
  const Broken broken[] = {
      {ImageFault::Signature, [](auto& f) { return f[0] == 'z'; }},
      {ImageFault::Short, [](auto& f) { return f.size() < 256; }},
      {ImageFault::EmptyMain, [&](auto& f) { return firstEntry(f).mainSize == 0; }},
      {ImageFault::BigBoot, [&](auto& f) { return firstEntry(f).bootSize == 1024; }},
      {ImageFault::Truncated, [&](auto& f) { auto e = firstEntry(f); return e.imageOffset + e.bootSize + e.mainSize > f.size(); }},
      {ImageFault::Checksum, [&](auto& f) { auto e = firstEntry(f); return !image::ChecksumPasses(f.data() + e.mainOffset, e.mainSize); }},
  };
  for (const auto& b : broken) {
    spec.fault = b.fault;
    EXPECT_TRUE(b.shows(BuildImageFile(spec))) << static_cast<int>(b.fault);
  }
}

TEST(BoardFiles, BootWordTransformsInvertEachOther) {
  for (uint32_t w : {0u, 1u, 0x5A3Cu, 0xFFFFu, 0x1234u}) {
    EXPECT_EQ(ZavBootWordDecode(ZavBootWordEncode(static_cast<uint16_t>(w))), w);
    EXPECT_EQ(ZavBootWordEncode(ZavBootWordDecode(static_cast<uint16_t>(w))), w);
  }
  EXPECT_NE(ZavSerialEncode(4711), 4711u);
}

}  // namespace
}  // namespace trovix::sim
