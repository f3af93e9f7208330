// UlonK's frame and control device: versions, board numbers, the change record
// as boards come and go, removal, power, and the requests it refuses.
#include "ulonk_fixture.h"

namespace trovix::test {
namespace {

using UlonK = UlonKFixture;

// Drives UlonK through the in-process host: each test opens the control device or a board's
// interface, sends reads, writes and control codes, and compares status, byte count and output. A
// read of the change record takes out what it delivers, and a read of an empty record waits, so
// the order of reads, plugs and unplugs is part of what is tested. The control device answers as
// number 1, so the first board after a load is number 2. The power and entry tests change the
// simulated system version, which outlives a test and must be put back.
std::vector<uint8_t> Byte(uint8_t value) { return {value}; }

TEST_F(UlonK, ControlDeviceAnswersVersion441AndRefusesWhatItDoesNotServe) {
  auto control = OpenControl();
  ASSERT_TRUE(control);
  IoResult version = Read(control, ZAV_OP_DRIVER_VERSION_GET, 0, 4);
  EXPECT_EQ(version.status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(version.output, 0), 441u);
  EXPECT_EQ(version.information, 4u);
  // The value column counts only in rows that expect success; in the others 0 is a filler. A
  // version mismatch is told in the output and not in the status: 441 gives 1, 500 gives 0. No
  // board is plugged in here, so the key 0x1234 matches none.
  struct Case {
    uint32_t op, argument;
    size_t length;
    NTSTATUS status;
    uint32_t value;
  } cases[] = {
      {ZAV_OP_VERSION_CHECK, 441, 4, STATUS_SUCCESS, 1},
      {ZAV_OP_VERSION_CHECK, 500, 4, STATUS_SUCCESS, 0},
      {ZAV_OP_DRIVER_VERSION_GET, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},  // would write past the buffer
      {ZAV_OP_VERSION_CHECK, 441, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {ZAV_OP_BOARD_NUMBER_GET, 0, 4, STATUS_SUCCESS, 1},
      {ZAV_OP_PCI_BOARD_COUNT_GET, 0, 4, STATUS_SUCCESS, 0},
      {ZAV_OP_CHANGE_COUNTER_GET, 0, 4, STATUS_SUCCESS, 0},
      {ZAV_OP_CHANGE_NOTIFY, 0, 100, STATUS_BUFFER_TOO_SMALL, 0},
      {ZAV_OP_INTERRUPT_COUNT_GET, 0x1234, 4, STATUS_NO_SUCH_DEVICE, 0},
      {99, 0, 4, STATUS_NOT_SUPPORTED, 0},
  };
  for (const auto& c : cases) {
    IoResult result = Read(control, c.op, c.argument, c.length);
    EXPECT_EQ(result.status, c.status) << "op " << c.op;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(U32At(result.output, 0), c.value) << "op " << c.op;
    }
  }
  IoResult type = Ioctl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, {}, 4);
  EXPECT_EQ(type.status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(type.output, 0), 1u);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_BOARD_INTERRUPT_MASK, Byte(1), 0).status, STATUS_INVALID_DEVICE_REQUEST);
  // The control device has nobody below it to pass a code on to.
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_LOCK_USER_PAGES, std::vector<uint8_t>(32), 32).status,
            STATUS_INVALID_DEVICE_REQUEST);
  // The map succeeds here but returns no bytes, so a caller has to look at the byte count before
  // it reads a map record.
  IoResult map = Ioctl(control, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
  EXPECT_EQ(map.status, STATUS_SUCCESS);
  EXPECT_EQ(map.information, 0u);
  EXPECT_EQ(Write(control, 77, 0, {1, 2, 3, 4}).status, STATUS_NOT_SUPPORTED);
  // The wait is a known operation, so its short payload is reported as a size error, unlike the
  // unknown operation 77 above.
  EXPECT_EQ(Write(control, ZAV_OP_INTERRUPT_WAIT, 0, {1, 2}).status, STATUS_BUFFER_TOO_SMALL);
}

// Plug order and bus order differ on purpose: the board on bus 3 is plugged first and takes number
// 2, yet the table lists it last.
TEST_F(UlonK, BoardsTakeNumbersInAddOrderArriveInTheRecordAndListByBusAddress) {
  auto control = OpenControl();
  std::string first = Plug("pci bus=3 device=1");
  std::string second = Plug("pci bus=2 device=4");
  auto firstBoard = Open(InterfaceOf(first));
  auto secondBoard = Open(InterfaceOf(second));
  EXPECT_EQ(NumberOf(firstBoard), 2u);
  EXPECT_EQ(NumberOf(secondBoard), 3u);

  // Arrivals are recorded whether or not notification is on, and a read with
  // one waiting completes at once.
  IoResult change = ChangeRead(control);
  EXPECT_EQ(change.status, STATUS_SUCCESS);
  EXPECT_EQ(change.information, ZAV_CHANGE_DELIVERY_SIZE);
  ChangeRecord record(change.output);
  // The kind is a bit position, so two arrivals of one kind still set one bit. Comparing the whole
  // word also shows that no other kind is set.
  EXPECT_EQ(record.delivery.KindBits, 1u << ZAV_CHANGE_KIND_PCI);
  EXPECT_THAT(record.Arrivals(), ::testing::ElementsAre(2u, 3u));

  // An empty record makes the read wait for the next change; a second read
  // while it waits is refused and does not displace it.
  auto waiting = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 0, ZAV_CHANGE_DELIVERY_SIZE);
  // That this read waits proves that the read before it emptied the record.
  EXPECT_TRUE(waiting->pended);
  EXPECT_EQ(ChangeRead(control).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(waiting->Done());
  Plug("pci bus=2 device=1");
  IoResult arrived = waiting->Wait();
  ASSERT_EQ(arrived.status, STATUS_SUCCESS);
  // Only board 4 is delivered, because 2 and 3 left with the first read.
  EXPECT_THAT(ChangeRecord(arrived.output).Arrivals(), ::testing::ElementsAre(4u));

  EXPECT_EQ(U32At(Read(control, ZAV_OP_PCI_BOARD_COUNT_GET, 0, 4).output, 0), 3u);
  IoResult table = Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 3 * 40);
  ASSERT_EQ(table.status, STATUS_SUCCESS);
  ASSERT_EQ(table.information, 120u);
  std::vector<std::pair<uint16_t, uint16_t>> order;
  for (int i = 0; i < 3; ++i) {
    ZAV_PCI_BOARD_ENTRY entry;
    // The output is a plain byte vector, so each 40-byte entry is copied out, from offsets 0, 40
    // and 80, instead of being read through a cast pointer.
    std::memcpy(&entry, table.output.data() + 40 * i, sizeof entry);
    EXPECT_EQ(entry.InterfaceType, ZAV_INTERFACE_TYPE_PCI);
    EXPECT_EQ(entry.RegisterWindow, 0u) << "not mapped yet";
    order.emplace_back(entry.BusNumber, entry.DeviceNumber);
  }
  EXPECT_THAT(order, ::testing::ElementsAre(std::make_pair(2, 1), std::make_pair(2, 4), std::make_pair(3, 1)));
  // Eighty bytes hold two of the three entries; the read is refused rather than cut short.
  EXPECT_EQ(Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 2 * 40).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(UlonK, RemovalEventsFollowTheNotificationFlagAndAnUndeliveredArrivalIsTakenBack) {
  auto control = OpenControl();
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, Byte(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_FLAGS_GET, 0, 4).output, 0), ZAV_CHANGE_FLAG_ENABLED);
  std::string gone = Plug("pci bus=1 device=1");
  // With true the board goes at once and an open file can't prevent it; with false an open file
  // makes the removal fail.
  EXPECT_EQ(host.Unplug(gone, true), STATUS_SUCCESS);
  std::string stays = Plug("pci bus=1 device=2");
  ChangeRecord first(ChangeRead(control).output);
  // Number 2 isn't given out again while the driver stays loaded, so the second board is 3.
  EXPECT_THAT(first.Arrivals(), ::testing::ElementsAre(3u)) << "board 2 came and went unseen";
  EXPECT_TRUE(first.Events().empty());

  EXPECT_EQ(host.Unplug(stays, true), STATUS_SUCCESS);
  ChangeRecord second(ChangeRead(control).output);
  // Board 3's arrival was already delivered and can't be taken back, so its removal is recorded as
  // an event instead.
  EXPECT_THAT(second.Events(), ::testing::ElementsAre(std::make_pair(ZAV_CHANGE_EVENT_SURPRISE_REMOVED, 3u)));

  // Without notification a removal leaves no event.
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, {}, 0).status, STATUS_SUCCESS);
  std::string quiet = Plug("pci bus=1 device=3");
  // Takes board 4's arrival out of the record first, so that anything left after the removal could
  // only be an event.
  ChangeRead(control);
  EXPECT_EQ(host.Unplug(quiet, true), STATUS_SUCCESS);
  auto waiting = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 0, ZAV_CHANGE_DELIVERY_SIZE);
  // A waiting read means an empty record, so the removal left nothing in it.
  EXPECT_TRUE(waiting->pended);
  host.Cancel(control, 0);  // no such request: ignored
  host.Close(control);      // the last close ends the wait
  EXPECT_EQ(waiting->Wait().status, STATUS_CANCELLED);
}

// Notification is off here, so the removals don't take back the unread arrivals and the record can
// fill up.
TEST_F(UlonK, ArrivalsPastAHundredAreDroppedButTheKindBitStays) {
  auto control = OpenControl();
  for (int i = 0; i < 101; ++i) {
    // Spreads the boards over 32 devices a bus: i = 31 is bus 1 device 31, i = 32 is bus 2 device
    // 0, i = 100 is bus 4 device 4.
    std::string id = Plug("pci bus=" + std::to_string(1 + i / 32) + " device=" + std::to_string(i % 32));
    EXPECT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
  }
  IoResult change = ChangeRead(control);
  ASSERT_EQ(change.status, STATUS_SUCCESS);
  ChangeRecord record(change.output);
  EXPECT_EQ(record.delivery.ArrivalCount, 100u);
  EXPECT_EQ(record.delivery.KindBits, 1u << ZAV_CHANGE_KIND_PCI);
  // The boards took numbers 2 to 102. The first hundred are kept, so the last one listed is 101
  // and 102 is the one dropped.
  EXPECT_EQ(record.Arrivals().back(), 101u);
}

TEST_F(UlonK, AnOpenBoardRefusesRemovalAndTheControlDeviceGoesWithTheLastBoard) {
  std::string id = Plug("pci bus=1 device=1");
  auto board = Open(InterfaceOf(id));
  EXPECT_EQ(host.Unplug(id, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS) << "still started";
  host.Close(board);
  // With the file closed the same removal succeeds. No control handle is open either, so the
  // control device's name goes too, as the next open shows.
  EXPECT_EQ(host.Unplug(id, false), STATUS_SUCCESS);
  Open(ZAV_CONTROL_DEVICE_PATH, STATUS_OBJECT_NAME_NOT_FOUND);

  // The next board loads the driver again, with a control device and numbers anew.
  std::string next = Plug("pci bus=1 device=2");
  auto control = OpenControl();
  ASSERT_TRUE(control);
  auto nextBoard = Open(InterfaceOf(next));
  // Numbering starts over at 2 because the driver was loaded anew.
  EXPECT_EQ(NumberOf(nextBoard), 2u);
  host.Close(nextBoard);
  // A handle open on the control device keeps it past the last board.
  EXPECT_EQ(host.Unplug(next, false), STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_DRIVER_VERSION_GET, 0, 4).output, 0), 441u);
}

TEST_F(UlonK, RequestsOnARemovedBoardFailAndItsFileStillCloses) {
  std::string id = Plug("pci bus=1 device=1");
  auto board = Open(InterfaceOf(id));
  EXPECT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
  // Only failure is required on a removed board; the exact status is left open.
  EXPECT_NE(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS);
  EXPECT_NE(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_SUCCESS);
  // The deleted board's driver stays loaded for the file's cleanup and close,
  // and goes with them.
  EXPECT_TRUE(host.DriverLoaded());
  host.Close(board);
  EXPECT_FALSE(host.DriverLoaded());
  // A driver loaded again serves a new board.
  EXPECT_TRUE(Open(InterfaceOf(Plug("pci bus=1 device=2"))));
}

// A board stopped and started again, as a rebalance does, serves on and adds
// no second arrival to the change record; a board with an open file refuses
// the stop and keeps serving.
TEST_F(UlonK, BoardStartedAgainAfterAStopRecordsNoSecondArrival) {
  auto control = OpenControl();
  std::string id = Plug("pci bus=1 device=1");
  // Takes the first arrival out of the record, so that a second one from the restart would be
  // noticed below.
  EXPECT_THAT(ChangeRecord(ChangeRead(control).output).Arrivals(), ::testing::ElementsAre(2u));
  auto board = Open(InterfaceOf(id));
  EXPECT_EQ(host.StopAndStart(id), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS) << "stop cancelled";
  host.Close(board);

  // The same stop goes through once no file is open on the board.
  EXPECT_EQ(host.StopAndStart(id), STATUS_SUCCESS);
  board = Open(InterfaceOf(id));
  EXPECT_EQ(NumberOf(board), 2u);
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS);
  auto waiting = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 0, ZAV_CHANGE_DELIVERY_SIZE);
  EXPECT_TRUE(waiting->pended) << "nothing recorded";
  Plug("pci bus=1 device=2");
  IoResult arrived = waiting->Wait();
  ASSERT_EQ(arrived.status, STATUS_SUCCESS);
  // The new board is 3 and arrives alone, so the restart used up no number and left no arrival.
  EXPECT_THAT(ChangeRecord(arrived.output).Arrivals(), ::testing::ElementsAre(3u));
}

// Runs its tests once for each system version given as the parameter; 5 selects the older power
// handling, and other values keep the version already set.
class UlonKPower : public UlonKFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Below Windows Vista the driver starts the next power request itself.
    if (GetParam() == 5) kernel::WdmSetSystemVersion(5, 0, 0);
    // Runs after the version is set, so that whatever the base setup starts already sees it.
    UlonKFixture::SetUp();
  }
  // The version isn't part of the fixture, so without this later tests would run as version 5.
  void TearDown() override { kernel::WdmSetSystemVersion(10, 0, 0); }
};

TEST_P(UlonKPower, SleepAndWakeCountsTheSleepAndWakesTheNotificationWhenEveryBoardIsBack) {
  auto control = OpenControl();
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, Byte(1), 0).status, STATUS_SUCCESS);
  std::string first = Plug("pci bus=1 device=1");
  std::string second = Plug("pci bus=1 device=2");
  // Takes out both arrivals; otherwise the next read would complete at once and not wait for the
  // wake.
  ChangeRead(control);
  auto waiting = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 0, ZAV_CHANGE_DELIVERY_SIZE);
  ASSERT_TRUE(waiting->pended);
  host.SleepAndWake();
  IoResult woke = waiting->Wait();
  ASSERT_EQ(woke.status, STATUS_SUCCESS);
  EXPECT_EQ(ChangeRecord(woke.output).delivery.KindBits, 1u << ZAV_CHANGE_KIND_PCI);
  // One sleep counts once, although two boards went through it.
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_COUNTER_GET, 0, 4).output, 0), 1u);
  auto board = Open(InterfaceOf(first));
  EXPECT_EQ(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0)).status, STATUS_SUCCESS) << "serving again";
}

INSTANTIATE_TEST_SUITE_P(Systems, UlonKPower, ::testing::Values(10, 5));

TEST(UlonKEntry, SystemsBeforeWindows2000AreRefused) {
  struct Case {
    ULONG major, minor;
    NTSTATUS status;
  } cases[] = {{4, 0, STATUS_UNSUCCESSFUL}, {5, 0, STATUS_SUCCESS}, {6, 1, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    // The version has to be set before the load, because the driver's entry decides by it: 4.0 is
    // refused and 5.0 is the lowest version here that loads.
    kernel::WdmSetSystemVersion(c.major, c.minor, 0);
    kernel::WdmHost host;
    EXPECT_EQ(host.LoadDriver(DriverEntry, "UlonK"), c.status) << c.major << "." << c.minor;
    // A refused entry must also leave no driver loaded.
    EXPECT_EQ(host.DriverLoaded(), c.status == STATUS_SUCCESS);
  }
  kernel::WdmSetSystemVersion(10, 0, 0);
}

}  // namespace
}  // namespace trovix::test
