// PCI board devices of TrovixDriverKernel: mapping into the caller, interrupt
// records shared by bus and level, interrupt waits, host buffers and page
// locks, and who may use them.
#include "driver_fixture.h"

#include <platform/register_access.h>

#include <atomic>
#include <thread>

namespace trovix::test {
namespace {

using Pci = PciHelpers<DriverFixture>;

TEST_F(Pci, MappedWindowsAreTheBoardsAndTwoBoardsOfOneLevelShareARecord) {
  auto control = OpenControl();
  Mapped first = PlugAndMap("pci bus=4 device=1 irq=9");
  Mapped second = PlugAndMap("pci bus=4 device=2 irq=9");
  ASSERT_NE(first.map.RegisterWindow, 0u);
  ASSERT_NE(first.map.MemoryWindow, 0u);
  EXPECT_EQ(Register(first.map, 0x70), 0x905410B5u);
  EXPECT_EQ(first.map.InterruptKey, second.map.InterruptKey);
  EXPECT_EQ(first.map.RawInterruptLevel, 9u);
  // The memory window is board RAM: what goes in comes back out.
  auto* memory = reinterpret_cast<volatile uint32_t*>(first.map.MemoryWindow);
  memory[4] = 0xC0FFEE;
  EXPECT_EQ(memory[4], 0xC0FFEEu);

  ZAV_INTERRUPT_STATISTICS all = Statistics(control);
  ASSERT_EQ(all.EntryCount, 1u);
  EXPECT_EQ(all.Entries[0].BoardCount, 2u);
  // A second map of a mapped board fails and leaves the first mapping.
  EXPECT_EQ(Ioctl(first.board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Register(first.map, 0x70), 0x905410B5u);

  // A wait pending on the record is cancelled when its last board leaves it.
  auto wait = WaitAsync(control, first.map.InterruptKey);
  EXPECT_TRUE(wait->pended);
  EXPECT_EQ(Ioctl(first.board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Statistics(control).Entries[0].BoardCount, 1u);
  EXPECT_FALSE(wait->Done());
  EXPECT_EQ(Ioctl(second.board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(wait->Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Statistics(control).EntryCount, 0u);
}

TEST_F(Pci, DmaIntoALockedHostBufferInterruptsOnceAndMasksTheBoardUntilTheNextWait) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=1 device=1");
  IoResult buffer = Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x20, 0, 0, 0, 0, 0, 0}, 8);  // 8 KiB
  ASSERT_EQ(buffer.status, STATUS_SUCCESS);
  uint64_t address = 0;
  std::memcpy(&address, buffer.output.data(), 8);
  std::vector<uint8_t> record(ZAV_USER_PAGES_HEADER_SIZE + 16, 0);
  uint32_t length = 8192, pages = 2;
  std::memcpy(record.data() + 8, &address, 8);
  std::memcpy(record.data() + 16, &length, 4);
  std::memcpy(record.data() + 20, &pages, 4);
  IoResult lock = Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, record, record.size());
  ASSERT_EQ(lock.status, STATUS_SUCCESS);
  uint64_t physical = 0;
  std::memcpy(&physical, lock.output.data() + ZAV_USER_PAGES_HEADER_SIZE, 8);
  EXPECT_LT(physical, 0x100000000ull);

  auto* memory = reinterpret_cast<volatile uint32_t*>(board.map.MemoryWindow);
  memory[4] = 0x5AFE5AFE;  // local address 16
  auto wait = WaitAsync(control, board.map.InterruptKey);
  ASSERT_TRUE(wait->pended);
  EXPECT_EQ(Register(board.map, 0x68) & 0x100, 0x100u) << "the wait unmasks the board";
  SetRegister(board.map, 0x68, 0x40100);
  SetRegister(board.map, 0x80, 0x20543);  // interrupt when done
  SetRegister(board.map, 0x84, static_cast<uint32_t>(physical));
  SetRegister(board.map, 0x88, 16);
  SetRegister(board.map, 0x8C, 4);
  SetRegister(board.map, 0x90, 8);
  WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(board.map.RegisterWindow + 0xA8), 3);
  EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(address), 0x5AFE5AFEu);
  EXPECT_EQ(Register(board.map, 0x68) & 0x100, 0u) << "masked until the next wait";
  EXPECT_EQ(U32At(Read(board.board, ZAV_OP_INTERRUPT_COUNT_GET, 0, 4).output, 0), 1u);
  EXPECT_EQ(Write(board.board, ZAV_OP_INTERRUPT_COUNT_SET, 0, U32Bytes(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(board.board, ZAV_OP_INTERRUPT_COUNT_GET, 0, 4).output, 0), 0u);

  // Memory the driver did not hand out is not locked; the unlock takes the handle back.
  std::vector<uint8_t> foreign = record;
  uint64_t stack = reinterpret_cast<uint64_t>(&length);
  uint32_t four = 4;
  std::memcpy(foreign.data() + 8, &stack, 8);
  std::memcpy(foreign.data() + 16, &four, 4);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, foreign, foreign.size()).status, STATUS_ACCESS_DENIED);
  std::vector<uint8_t> unlock(lock.output.begin(), lock.output.begin() + ZAV_USER_PAGES_UNLOCK_SIZE);
  IoResult unlocked = Ioctl(control, IOCTL_ZAV_UNLOCK_USER_PAGES, unlock, unlock.size());
  EXPECT_EQ(unlocked.status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(unlocked.output, 0), 0u);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_UNLOCK_USER_PAGES, unlock, unlock.size()).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0).status, STATUS_SUCCESS);
}

// The driver has few lock slots: a lock its owner never took back (a board
// that left under its pipes) goes with the host buffer it lies in.
TEST_F(Pci, LocksInAFreedHostBufferGoWithIt) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=1 device=1");
  auto lockRecord = [](const IoResult& buffer) {
    uint64_t address = 0;
    std::memcpy(&address, buffer.output.data(), 8);
    std::vector<uint8_t> record(ZAV_USER_PAGES_HEADER_SIZE + 8, 0);
    uint32_t length = 4096, pages = 1;
    std::memcpy(record.data() + 8, &address, 8);
    std::memcpy(record.data() + 16, &length, 4);
    std::memcpy(record.data() + 20, &pages, 4);
    return record;
  };
  IoResult first = Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  const std::vector<uint8_t> record = lockRecord(first);
  IoResult lock;
  int held = 0;
  while ((lock = Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, record, record.size())).status == STATUS_SUCCESS) ++held;
  ASSERT_EQ(lock.status, STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(held, static_cast<int>(ZAV_INTERRUPT_RECORD_MAX));
  ASSERT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, first.output, 0).status, STATUS_SUCCESS);

  IoResult second = Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  const std::vector<uint8_t> again = lockRecord(second);
  lock = Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, again, again.size());
  EXPECT_EQ(lock.status, STATUS_SUCCESS);
  std::vector<uint8_t> unlock(lock.output.begin(), lock.output.begin() + ZAV_USER_PAGES_UNLOCK_SIZE);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_UNLOCK_USER_PAGES, unlock, unlock.size()).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, second.output, 0).status, STATUS_SUCCESS);
}

TEST_F(Pci, AMapAfterTheUnmapOperationKeepsTheBoardOnceOnItsRecord) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=2 device=3");
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_UNMAP, 0, {}).status, STATUS_SUCCESS);
  std::vector<uint8_t> request(12, 0);
  request[4] = 1;  // one board, position 0
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_MAP, 0, request).status, STATUS_SUCCESS);
  ZAV_INTERRUPT_STATISTICS statistics = Statistics(control);
  ASSERT_EQ(statistics.EntryCount, 1u);
  EXPECT_EQ(statistics.Entries[0].BoardCount, 1u);
  IoResult table = Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 40);
  ZAV_PCI_BOARD_ENTRY entry;
  std::memcpy(&entry, table.output.data(), sizeof entry);
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(entry.RegisterWindow + 0x70)), 0x905410B5u);
}

// Boards of subsystem vendor 0x1111 whose local space is not enabled (register 0x04 bit 0) are
// reset when they start and when they are mapped: the state register is cleared, the reset bit
// of 0x6C pulsed (which re-enables the local space and clears the mailboxes) and the state read
// until the board is up, its two low status bits aside. Other boards are left as they are.
TEST_F(Pci, BoardsOfSubsystemVendor1111AreResetUntilTheyReportReady) {
  struct Case {
    const char* description;
    bool reset;
    uint32_t ready;
  } cases[] = {
      {"pci bus=7 device=1 subvendor=0x1111", true, 0x240},
      {"pci bus=7 device=2 subvendor=0x1111 ready=0x243", true, 0x243},
      {"pci bus=7 device=3 subvendor=0x1234", false, 0x240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Mapped board = PlugAndMap(c.description);
    ASSERT_NE(board.map.RegisterWindow, 0u);
    // Reset when it started: the local space is enabled; never reset, it is as it powered up.
    EXPECT_EQ(Register(board.map, 0x04), c.reset ? 1u : 0u);
    EXPECT_EQ(Register(board.map, 0xF8), c.ready);

    // The board loses its local space: the next map resets it again.
    SetRegister(board.map, 0x04, 0);
    SetRegister(board.map, 0x4C, 0xABCD);
    SetRegister(board.map, 0xF8, 0x5A);
    ASSERT_EQ(Ioctl(board.board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
    IoResult again = Ioctl(board.board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    ZAV_MAP_RECORD map{};
    std::memcpy(&map, again.output.data(), sizeof map);
    EXPECT_EQ(Register(map, 0x04), c.reset ? 1u : 0u);
    EXPECT_EQ(Register(map, 0x4C), c.reset ? 0u : 0xABCDu);
    EXPECT_EQ(Register(map, 0xF8), c.reset ? c.ready : 0x5Au);
  }
  // A board that never reports ready fails its start after ten reads of its state.
  Plug("pci bus=7 device=4 subvendor=0x1111 ready=0x200", STATUS_UNSUCCESSFUL);
}

TEST_F(Pci, ThirtyThreeInterruptLevelsExhaustTheRecordsWithoutOverrun) {
  auto control = OpenControl();
  std::vector<Mapped> boards;
  for (int level = 1; level <= 32; ++level)
    boards.push_back(PlugAndMap("pci bus=5 device=" + std::to_string(level % 32) + " function=" +
                                std::to_string(level / 32) + " irq=" + std::to_string(level)));
  EXPECT_EQ(Statistics(control).EntryCount, 32u);
  // The 33rd level has no interrupt lock left: the board does not start.
  Plug("pci bus=6 device=1 irq=33", STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Pci, OnlyPrivilegedCallersMapWaitMaskLockWriteConfigurationOrReset) {
  std::string id = Plug("pci bus=1 device=1");
  callerUid = 65534;
  auto board = Open(InterfaceOf(id));
  auto control = OpenControl();
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {1}, 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(board, ZAV_OP_PCI_CONFIG_WRITE, 0, {0x40, 0, 0, 0, 1}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(board, ZAV_OP_PCI_BOARD_RESET, 0, {}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(control, ZAV_OP_INTERRUPT_WAIT, 0, Key(1)).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_MAP, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, std::vector<uint8_t>(32), 32).status, STATUS_ACCESS_DENIED);
  // What everyone may do still works.
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(Pci, ParallelRequestsOnOneBoardKeepItsMappingAndBuffersConsistent) {
  auto control = OpenControl();
  auto board = Open(InterfaceOf(Plug("pci bus=1 device=1")));
  std::atomic<int> maps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status == STATUS_SUCCESS) ++maps;
        IoResult buffer = Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8);
        if (buffer.status == STATUS_SUCCESS) Ioctl(board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0);
        Ioctl(board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {static_cast<uint8_t>(i & 1)}, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(maps.load(), 1) << "one map wins, the others see a mapped board";
  EXPECT_EQ(Statistics(control).Entries[0].BoardCount, 1u);
}

}  // namespace
}  // namespace trovix::test
