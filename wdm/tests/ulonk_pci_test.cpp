// UlonK's PCI board devices: maps into the caller, interrupt records shared by
// bus and level, interrupt waits, the board-map operation, configuration space
// and its reset, page locks and host buffers, and who may use them.
#include "ulonk_fixture.h"

#include <platform/register_access.h>

#include <atomic>
#include <thread>

namespace trovix::test {
namespace {

// Tests what a board does once it is mapped into the caller, and checks each effect from a second
// side: in its registers and memory, the board table or the interrupt statistics. A map yields two
// names for later requests: the low half of the register window's address, which picks a board on
// the control device, and the interrupt key, which picks the record that a wait is placed on.
// Boards on one bus and level share that record, so masks, waits and board counts belong to the
// group. Unmapping, or the last close of the control device, undoes the mapping and ends the
// waits.
class UlonKPci : public PciHelpers<UlonKFixture> {
 protected:
  // The cast keeps the low 32 bits, which is what a request's argument can hold: a window at
  // 0x7F1234560000 has the key 0x34560000.
  static uint32_t KeyOf(const ZAV_MAP_RECORD& map) { return static_cast<uint32_t>(map.RegisterWindow); }

  // The count is only the room offered, at 40 bytes an entry. The size of the result follows from
  // the bytes returned, so 80 bytes give two entries.
  std::vector<ZAV_PCI_BOARD_ENTRY> Table(const kernel::FileRef& control, size_t count) {
    IoResult result = Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 40 * count);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<ZAV_PCI_BOARD_ENTRY> entries(result.information / 40);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!entries.empty()) std::memcpy(entries.data(), result.output.data(), entries.size() * 40);
    return entries;
  }

  // Locks the pages of a range through the control device's read.
  IoResult LockPages(const kernel::FileRef& control, uint64_t address, uint32_t length, uint32_t pages) {
    // The request has the address at 8, the length at 16 and the page count at 20, then room for
    // eight bytes a page after the header. Two pages add 16 bytes.
    std::vector<uint8_t> record(ZAV_USER_PAGES_HEADER_SIZE + 8 * pages, 0);
    std::memcpy(record.data() + 8, &address, 8);
    std::memcpy(record.data() + 16, &length, 4);
    std::memcpy(record.data() + 20, &pages, 4);
    // The record is both input and reply, so its size is also the read length. The reply has the
    // lock handle in its first eight bytes and the physical page addresses after the header.
    return Read(control, ZAV_OP_USER_PAGES_LOCK, 0, record.size(), record);
  }

  // Builds a zero word, the count and then the positions: {0, 5} becomes the 32-bit words 0, 2, 0,
  // 5. An empty list leaves the eight header bytes with count 0.
  static std::vector<uint8_t> MapRequest(std::vector<uint32_t> positions) {
    std::vector<uint8_t> request(8 + 4 * positions.size(), 0);
    uint32_t count = static_cast<uint32_t>(positions.size());
    std::memcpy(request.data() + 4, &count, 4);
    if (!positions.empty()) std::memcpy(request.data() + 8, positions.data(), 4 * positions.size());
    return request;
  }
};

TEST_F(UlonKPci, MappedWindowsAreTheBoardsAndTwoBoardsOfOneLevelShareOneRecordAndOneMask) {
  auto control = OpenControl();
  Mapped first = PlugAndMap("pci bus=4 device=1 irq=9");
  Mapped second = PlugAndMap("pci bus=4 device=2 irq=9");
  ASSERT_NE(first.map.RegisterWindow, 0u);
  ASSERT_NE(first.map.MemoryWindow, 0u);
  EXPECT_EQ(first.map.InterfaceType, ZAV_INTERFACE_TYPE_PCI);
  EXPECT_EQ(first.map.BoardNumber, 2u);
  EXPECT_EQ(first.map.BusNumber, 4u);
  EXPECT_EQ(first.map.DeviceNumber, 1u);
  EXPECT_EQ(first.map.RawInterruptLevel, 9u);
  // The configuration test reads the same value at offset 0 of configuration space, so the window
  // does show this board's registers.
  EXPECT_EQ(Register(first.map, 0x70), 0x905410B5u);
  EXPECT_NE(first.map.InterruptKey, 0u);
  EXPECT_EQ(first.map.InterruptKey, second.map.InterruptKey);
  // Volatile makes the compiler really read the board's memory again and not reuse the value it
  // has just stored.
  auto* memory = reinterpret_cast<volatile uint32_t*>(first.map.MemoryWindow);
  memory[4] = 0xC0FFEE;
  EXPECT_EQ(memory[4], 0xC0FFEEu);

  ZAV_INTERRUPT_STATISTICS all = Statistics(control);
  // Two boards are mapped but there is one entry, which counts both, because they have the same
  // bus and level.
  ASSERT_EQ(all.EntryCount, 1u);
  EXPECT_EQ(all.FrequencyLow, 156250u);
  EXPECT_EQ(all.Entries[0].BoardCount, 2u);
  EXPECT_EQ(all.Entries[0].RawLevel, 9u);
  EXPECT_EQ(Statistics(first.board).EntryCount, 1u);

  // Masking through either board masks both.
  EXPECT_EQ(Ioctl(first.board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {0}, 0).status, STATUS_SUCCESS);
  // The byte 0 lifts the mask and sets these three bits; the byte 1 below clears them. Comparing
  // with the full mask needs all three set.
  EXPECT_EQ(Register(first.map, 0x68) & 0x40300, 0x40300u);
  EXPECT_EQ(Register(second.map, 0x68) & 0x40300, 0x40300u);
  // Goes through the other board this time, so sharing is shown in both directions.
  EXPECT_EQ(Ioctl(second.board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {1}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Register(first.map, 0x68) & 0x40300, 0u);
  EXPECT_EQ(Register(second.map, 0x68) & 0x40300, 0u);

  // A board is found by the low half of its register window's address.
  EXPECT_EQ(Read(control, ZAV_OP_INTERRUPT_COUNT_GET, KeyOf(second.map), 8).information, 8u);
  auto table = Table(control, 2);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].RegisterWindow, first.map.RegisterWindow);
  EXPECT_EQ(table[1].InterruptKey, second.map.InterruptKey);

  // A second map of a mapped board fails and leaves the first mapping; an
  // unmap with any word detaches, and the last board frees the record.
  EXPECT_EQ(Ioctl(first.board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Register(first.map, 0x70), 0x905410B5u);
  // A wait on the record ends when its last board leaves and the record goes.
  auto wait = WaitAsync(control, first.map.InterruptKey);
  ASSERT_TRUE(wait->pended);
  EXPECT_EQ(Ioctl(first.board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(0), 0).status, STATUS_SUCCESS);
  // The first board has left but the second still holds the record, so the wait goes on.
  EXPECT_EQ(Statistics(control).Entries[0].BoardCount, 1u);
  EXPECT_FALSE(wait->Done());
  EXPECT_EQ(Ioctl(second.board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(wait->Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Statistics(control).EntryCount, 0u);
  // An unmapped board stays in the table with a window of 0.
  EXPECT_EQ(Table(control, 2)[0].RegisterWindow, 0u);
}

TEST_F(UlonKPci, TheBoardCompletesAWaitAndOperation11OrTheLastCloseCancelsIt) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=1 device=1");
  // The size is an eight-byte little-endian number: 0x20 in the second byte is 0x2000, or 8192
  // bytes.
  IoResult buffer = Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x20, 0, 0, 0, 0, 0, 0}, 8);  // 8 KiB
  ASSERT_EQ(buffer.status, STATUS_SUCCESS);
  uint64_t address = 0;
  std::memcpy(&address, buffer.output.data(), 8);
  IoResult lock = LockPages(control, address, 8192, 2);
  ASSERT_EQ(lock.status, STATUS_SUCCESS);
  uint64_t physical = 0;
  std::memcpy(&physical, lock.output.data() + ZAV_USER_PAGES_HEADER_SIZE, 8);
  EXPECT_NE(U32At(lock.output, 0), 0u) << "a lock handle";
  // The address goes into a 32-bit register below, where a cast would cut off anything above 4
  // GiB.
  EXPECT_LT(physical, 0x100000000ull);

  auto* memory = reinterpret_cast<volatile uint32_t*>(board.map.MemoryWindow);
  memory[4] = 0x5AFE5AFE;  // local address 16
  auto wait = WaitAsync(control, board.map.InterruptKey);
  ASSERT_TRUE(wait->pended);
  EXPECT_EQ(Register(board.map, 0x68) & 0x100, 0x100u) << "the wait unmasks the board";
  // One wait per record: a second is refused and does not displace the first.
  EXPECT_EQ(Write(control, ZAV_OP_INTERRUPT_WAIT, 0, Key(board.map.InterruptKey)).status,
            STATUS_INVALID_DEVICE_STATE);
  // A key that no record has is a bad parameter, unlike the busy record above, which is a state
  // error.
  EXPECT_EQ(Write(control, ZAV_OP_INTERRUPT_WAIT, 0, Key(board.map.InterruptKey + 7)).status,
            STATUS_INVALID_PARAMETER);
  // The write replaces the whole register, so it has to carry the 0x100 that the wait has set, or
  // the interrupt would not get through.
  SetRegister(board.map, 0x68, 0x40100);
  SetRegister(board.map, 0x80, 0x20543);  // interrupt when done
  SetRegister(board.map, 0x84, static_cast<uint32_t>(physical));
  // Sixteen is the byte offset of memory[4], and the length of four that follows covers just the
  // pattern stored there.
  SetRegister(board.map, 0x88, 16);
  SetRegister(board.map, 0x8C, 4);
  SetRegister(board.map, 0x90, 8);
  // Starts the transfer, so it comes after the registers that describe it.
  WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(board.map.RegisterWindow + 0xA8), 3);
  EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
  // Reads through the caller's address what the board wrote through the physical one, so both name
  // the same page.
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(address), 0x5AFE5AFEu);
  EXPECT_EQ(Register(board.map, 0x68) & 0x100, 0u) << "masked until the next wait";
  EXPECT_EQ(U32At(Read(board.board, ZAV_OP_INTERRUPT_COUNT_GET, 0, 4).output, 0), 1u);
  EXPECT_EQ(Write(board.board, ZAV_OP_INTERRUPT_COUNT_SET, 0, U32Bytes(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(board.board, ZAV_OP_INTERRUPT_COUNT_GET, 0, 4).output, 0), 0u);
  // Setting the board's interrupt count to 0 leaves the record's own tally of completed waits
  // alone.
  EXPECT_EQ(Statistics(control).Entries[0].WaitsCompleted, 1u);
  // The done interrupt holds the line until its owner clears it; a wait armed before that completes at once.
  WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(board.map.RegisterWindow + 0xA8), 0x08);

  auto cancelled = WaitAsync(control, board.map.InterruptKey);
  ASSERT_TRUE(cancelled->pended);
  // The cancel carries neither a key nor data, and it succeeds with or without a wait to end.
  EXPECT_EQ(Read(control, ZAV_OP_INTERRUPT_WAIT_CANCEL, 0, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(Read(control, ZAV_OP_INTERRUPT_WAIT_CANCEL, 0, 0).status, STATUS_SUCCESS) << "none pending";

  // The unlock takes the handle back once; handles are ids, not addresses.
  std::vector<uint8_t> unlock(lock.output.begin(), lock.output.begin() + 8);
  IoResult unlocked = Read(control, ZAV_OP_USER_PAGES_UNLOCK, 0, 8, unlock);
  EXPECT_EQ(unlocked.status, STATUS_SUCCESS);
  EXPECT_EQ(Read(control, ZAV_OP_USER_PAGES_UNLOCK, 0, 8, unlock).status, STATUS_INVALID_PARAMETER);

  // The last close of the control device ends the wait and unmaps the boards.
  auto last = WaitAsync(control, board.map.InterruptKey);
  ASSERT_TRUE(last->pended);
  // The board's own file is still open here, so it is the control device's last close alone that
  // ends the wait and unmaps the board.
  host.Close(control);
  EXPECT_EQ(last->Wait().status, STATUS_CANCELLED);
  auto again = OpenControl();
  EXPECT_EQ(Table(again, 1)[0].RegisterWindow, 0u);
  EXPECT_EQ(Statistics(again).EntryCount, 0u);
  // The host buffer outlives both the mapping and the control handle; it is freed through the
  // board that allocated it.
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0).status, STATUS_SUCCESS);
}

TEST_F(UlonKPci, TheBoardMapOperationMapsInListOrderUntilAPositionFails) {
  auto control = OpenControl();
  Plug("pci bus=1 device=1");
  Plug("pci bus=1 device=2");
  Plug("pci bus=1 device=3");
  // Position 0 is mapped before position 5 is found missing, and the failure doesn't undo it.
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_MAP, 0, MapRequest({0, 5})).status, STATUS_NO_SUCH_DEVICE);
  auto table = Table(control, 3);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_NE(table[0].RegisterWindow, 0u) << "board 0 stays mapped";
  EXPECT_EQ(table[1].RegisterWindow, 0u);
  EXPECT_EQ(table[0].InterruptKey, 0u) << "the operation attaches no interrupt record";
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(table[0].RegisterWindow + 0x70)), 0x905410B5u);
  // The key of an unmapped board's window (0) names the first unmapped board.
  EXPECT_EQ(Read(control, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS);
  // The board is found but isn't mapped, so this is a state error and not the missing device that
  // an unknown key gives.
  EXPECT_EQ(Read(control, ZAV_OP_INTERRUPT_COUNT_GET, 0, 4).status, STATUS_INVALID_DEVICE_STATE);

  // The first row relies on position 0 still being mapped from above. The row with two positions
  // needs 8 + 2 * 4 = 16 bytes and has 12.
  struct Case {
    std::vector<uint8_t> request;
    NTSTATUS status;
  } cases[] = {
      {MapRequest({0}), STATUS_UNSUCCESSFUL},  // mapped already
      {MapRequest({}), STATUS_INSUFFICIENT_RESOURCES},
      {MapRequest(std::vector<uint32_t>(33, 1)), STATUS_INSUFFICIENT_RESOURCES},
      {{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, STATUS_BUFFER_TOO_SMALL},  // two positions, one given
      {{0, 0, 0}, STATUS_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(control, ZAV_OP_BOARD_MAP, 0, c.request).status, c.status);
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_UNMAP, 0, {}).status, STATUS_SUCCESS);
  EXPECT_EQ(Table(control, 3)[0].RegisterWindow, 0u);
}

TEST_F(UlonKPci, ConfigurationSpaceIsBoundedAndTheResetRestoresAMovedBaseAddress) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=2 device=1 subvendor=0x1111");
  IoResult id = Read(board.board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0));
  ASSERT_EQ(id.status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(id.output, 0), 0x905410B5u);
  // Keeps the first base address register, at offset 0x10, to compare with after the move and
  // after the reset.
  uint32_t bar = U32At(Read(board.board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0x10)).output, 0);
  // Unmoved: the reset touches nothing and succeeds.
  EXPECT_EQ(Write(board.board, ZAV_OP_PCI_BOARD_RESET, 0, {}).status, STATUS_SUCCESS);

  std::vector<uint8_t> moved = U32Bytes(0x10);
  // A configuration write is a four-byte offset followed by the data. These are eight bytes in
  // all, of which the driver reports the four data bytes as written.
  for (uint8_t byte : U32Bytes(0x12340000)) moved.push_back(byte);
  IoResult written = Write(board.board, ZAV_OP_PCI_CONFIG_WRITE, 0, moved);
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_EQ(written.information, 4u);
  // Only a change is checked, not the exact value, because the low bits of a base address register
  // are fixed by the device.
  EXPECT_NE(U32At(Read(board.board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0x10)).output, 0), bar);
  // The reset above went through the board's own file; this one reaches the same board by its key
  // on the control device.
  EXPECT_EQ(Write(control, ZAV_OP_PCI_BOARD_RESET, KeyOf(board.map), {}).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(board.board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0x10)).output, 0), bar);
  EXPECT_EQ(Register(board.map, 0xF8), 0x240u) << "the full reset ran";

  // The space ends at 0x100. Eight bytes read from 0xFC would end at 0x104, and the four data
  // bytes written at 0xFE would end at 0x102. A two-byte write is shorter than its own offset
  // field, so its data length would be 2 - 4.
  struct Case {
    bool write;
    size_t length;
    std::vector<uint8_t> data;
    NTSTATUS status;
  } cases[] = {
      {false, 2, {0, 0}, STATUS_BUFFER_TOO_SMALL},
      {false, 8, {0xFC, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL},  // runs past the end
      {false, 4, U32Bytes(0xFFFFFFF0), STATUS_UNSUCCESSFUL},
      {true, 2, {0, 0}, STATUS_BUFFER_TOO_SMALL},  // would underflow
      {true, 8, {0xFE, 0, 0, 0, 1, 2, 3, 4}, STATUS_UNSUCCESSFUL},
  };
  // The length column is used by reads only; a write's length is that of its data.
  for (const auto& c : cases) {
    IoResult result = c.write ? Write(board.board, ZAV_OP_PCI_CONFIG_WRITE, 0, c.data)
                              : Read(board.board, ZAV_OP_PCI_CONFIG_READ, 0, c.length, c.data);
    EXPECT_EQ(result.status, c.status) << (c.write ? "write " : "read ") << c.length;
  }
  EXPECT_EQ(Write(control, ZAV_OP_PCI_CONFIG_WRITE, 0x4321, moved).status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(UlonKPci, OnlyPrivilegedCallersMapWaitMaskLockWriteConfigurationOrReset) {
  std::string id = Plug("pci bus=1 device=1");
  // Both opens below still succeed for this caller, so the right is checked on each request and
  // not on the open.
  callerUid = 65534;
  auto board = Open(InterfaceOf(id));
  auto control = OpenControl();
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {1}, 0).status, STATUS_ACCESS_DENIED);
  // Well formed, one byte for offset 0x40, so the refusal can only come from who the caller is.
  EXPECT_EQ(Write(board, ZAV_OP_PCI_CONFIG_WRITE, 0, {0x40, 0, 0, 0, 1}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(board, ZAV_OP_PCI_BOARD_RESET, 0, {}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(control, ZAV_OP_INTERRUPT_WAIT, 0, Key(1)).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(control, ZAV_OP_BOARD_MAP, 0, MapRequest({0})).status, STATUS_ACCESS_DENIED);
  // The address is in no host buffer, yet the answer is access denied and not an access violation:
  // the caller is checked before the range.
  EXPECT_EQ(LockPages(control, 0x10000, 16, 1).status, STATUS_ACCESS_DENIED);
  // What everyone may do still works.
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(NumberOf(board), 2u);
}

TEST_F(UlonKPci, PagesOutsideTheDriversHostBuffersAreNotLockedAndSizesAreChecked) {
  auto control = OpenControl();
  Mapped board = PlugAndMap("pci bus=1 device=1");
  uint32_t local = 0;
  // A variable on the stack is ordinary process memory, which the lock refuses even for a
  // privileged caller.
  EXPECT_EQ(LockPages(control, reinterpret_cast<uint64_t>(&local), 4, 1).status, STATUS_ACCESS_VIOLATION);
  IoResult buffer = Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x20, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_EQ(buffer.status, STATUS_SUCCESS);
  uint64_t address = 0;
  std::memcpy(&address, buffer.output.data(), 8);
  // Room for one page entry where the range spans two.
  EXPECT_EQ(LockPages(control, address + 4000, 200, 1).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Read(control, ZAV_OP_USER_PAGES_LOCK, 0, 16, std::vector<uint8_t>(16)).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Read(control, ZAV_OP_USER_PAGES_UNLOCK, 0, 4, std::vector<uint8_t>(4)).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x20, 0, 0}, 8).status, STATUS_BUFFER_TOO_SMALL);
  // Eight zero bytes ask for a buffer of size 0, which is refused as out of memory and not as a
  // bad size.
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_ALLOC_HOST_BUFFER, std::vector<uint8_t>(8), 8).status, STATUS_NO_MEMORY);
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, {1, 2}, 0).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0).status, STATUS_SUCCESS);
  // Freeing an address again succeeds, unlike unlocking a handle again, which is refused.
  EXPECT_EQ(Ioctl(board.board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0).status, STATUS_SUCCESS) << "gone";
  EXPECT_EQ(LockPages(control, address, 16, 1).status, STATUS_ACCESS_VIOLATION) << "freed pages lock no more";
}

TEST_F(UlonKPci, ThirtyTwoInterruptLevelsFillTheRecordsAndThe33rdIsRefused) {
  auto control = OpenControl();
  std::vector<Mapped> boards;
  for (int level = 1; level <= 32; ++level) {
    // Each board has a level of its own, so none share and each takes a record. Devices run from 0
    // to 31, which just fits one bus.
    boards.push_back(PlugAndMap("pci bus=5 device=" + std::to_string(level - 1) + " irq=" + std::to_string(level)));
  }
  EXPECT_EQ(Statistics(control).EntryCount, 32u);
  auto extra = Open(InterfaceOf(Plug("pci bus=6 device=1 irq=33")));
  EXPECT_EQ(Ioctl(extra, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status,
            STATUS_INSUFFICIENT_RESOURCES);
  // Refused whole: a later map after a record is free succeeds.
  EXPECT_EQ(Ioctl(boards[0].board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
  // Had the refused map left the board half mapped, this one would fail as a second map does.
  EXPECT_EQ(Ioctl(extra, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_SUCCESS);
}

// No thread unmaps, so of the 40 map attempts exactly one may succeed, whatever the order in which
// the threads run.
TEST_F(UlonKPci, ParallelRequestsOnOneBoardKeepItsMappingAndBuffersConsistent) {
  auto control = OpenControl();
  auto board = Open(InterfaceOf(Plug("pci bus=1 device=1")));
  std::atomic<int> maps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status == STATUS_SUCCESS) ++maps;
        IoResult buffer = Ioctl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8);
        // The reply of the allocation is passed back unchanged as the free request, so it is used
        // only if there was a buffer. Each thread frees just its own.
        if (buffer.status == STATUS_SUCCESS) Ioctl(board, IOCTL_ZAV_FREE_HOST_BUFFER, buffer.output, 0);
        // Alternates between lifting and setting the mask, while other threads may be mapping the
        // board or reading the statistics.
        Ioctl(board, IOCTL_ZAV_BOARD_INTERRUPT_MASK, {static_cast<uint8_t>(i & 1)}, 0);
        Read(control, ZAV_OP_INTERRUPT_STATISTICS, 0, sizeof(ZAV_INTERRUPT_STATISTICS));
      }
    });
  }
  // The threads use locals of this test by reference, so they have to end before the results are
  // read and those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(maps.load(), 1) << "one map wins, the others see a mapped board";
  // The refused maps must not have counted the board again in its record.
  EXPECT_EQ(Statistics(control).Entries[0].BoardCount, 1u);
}

}  // namespace
}  // namespace trovix::test
