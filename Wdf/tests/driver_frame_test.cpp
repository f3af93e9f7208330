// The frame: board numbers, board lists, the change record, power and removal.
#include "driver_fixture.h"

#include <thread>

namespace trovix::test {
namespace {

using Frame = DriverFixture;
using ::testing::ElementsAre;

TEST_F(Frame, BoardNumbersGrowFromTwoAndAreNeverReused) {
  std::string pci = Plug("pci bus=3 device=1");
  std::string usb = Plug("usb port=2");
  EXPECT_EQ(BoardNumber(pci), 2u);
  EXPECT_EQ(BoardNumber(usb), 3u);
  auto control = OpenControl();  // keeps the driver loaded while no board is present
  ASSERT_EQ(host.Unplug(pci, true), STATUS_SUCCESS);
  ASSERT_EQ(host.Unplug(usb, false), STATUS_SUCCESS);
  std::string again = Plug("pci bus=3 device=1");
  EXPECT_EQ(BoardNumber(again), 4u);
}

TEST_F(Frame, PciBoardsStandInBusOrderWhateverTheirArrival) {
  Plug("pci bus=3 device=1");
  Plug("pci bus=2 device=5");
  Plug("pci bus=2 device=4");
  auto control = OpenControl();
  IoResult table = Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 3 * sizeof(ZAV_PCI_BOARD_ENTRY));
  ASSERT_EQ(table.status, STATUS_SUCCESS);
  ASSERT_EQ(table.information, 3 * sizeof(ZAV_PCI_BOARD_ENTRY));
  std::vector<std::pair<uint32_t, uint32_t>> places;
  for (int i = 0; i < 3; ++i) {
    ZAV_PCI_BOARD_ENTRY entry;
    std::memcpy(&entry, table.output.data() + i * sizeof entry, sizeof entry);
    EXPECT_EQ(entry.InterfaceType, ZAV_INTERFACE_TYPE_PCI);
    EXPECT_EQ(entry.RawInterruptLevel, 11u);
    places.emplace_back(entry.BusNumber, entry.DeviceNumber);
  }
  EXPECT_THAT(places, ElementsAre(std::pair(2u, 4u), std::pair(2u, 5u), std::pair(3u, 1u)));
}

TEST_F(Frame, ChangeReadDeliversPendingArrivalsAtOnceThenPendsUntilTheNextChange) {
  auto control = OpenControl();
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
  std::string usb = Plug("usb port=4");
  IoResult first = Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_FALSE(first.pended);
  EXPECT_EQ(first.information, ZAV_CHANGE_DELIVERY_SIZE);
  ChangeRecord arrival(first.output);
  EXPECT_EQ(arrival.delivery.KindBits, 1u << ZAV_CHANGE_KIND_USB);
  EXPECT_THAT(arrival.Arrivals(), ElementsAre(2u));

  auto pending = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  EXPECT_TRUE(pending->pended);
  EXPECT_FALSE(pending->Done());
  Plug("pci bus=1 device=2");
  IoResult second = pending->Wait();
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  ChangeRecord next(second.output);
  EXPECT_EQ(next.delivery.KindBits, 1u << ZAV_CHANGE_KIND_PCI);
  EXPECT_THAT(next.Arrivals(), ElementsAre(3u));
  EXPECT_TRUE(next.Events().empty());

  auto removal = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  ASSERT_EQ(host.Unplug(usb, true), STATUS_SUCCESS);
  // A board nobody attached does not wake the reader; the event waits in the record.
  EXPECT_FALSE(removal->Done());
  host.Cancel(control, 0);  // unknown tag: ignored
  host.Close(control);
  EXPECT_EQ(removal->Wait().status, STATUS_CANCELLED);
  auto reader = OpenControl();
  ChangeRecord events(Read(reader, ZAV_OP_CHANGE_NOTIFY, 1, 4096).output);
  EXPECT_THAT(events.Events(), ElementsAre(std::pair(ZAV_CHANGE_EVENT_SURPRISE_REMOVED, 2u)));
}

TEST_F(Frame, BoardThatComesAndGoesBetweenReadsStandsInNeitherList) {
  auto control = OpenControl();
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
  std::string pci = Plug("pci bus=5 device=3");
  ASSERT_EQ(host.Unplug(pci, true), STATUS_SUCCESS);
  IoResult read = Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 1612);
  ASSERT_EQ(read.status, STATUS_SUCCESS);
  ChangeRecord record(read.output);
  EXPECT_TRUE(record.Arrivals().empty());
  EXPECT_TRUE(record.Events().empty());
  EXPECT_EQ(record.delivery.KindBits, 1u << ZAV_CHANGE_KIND_PCI);
}

TEST_F(Frame, EventsAreRecordedOnlyWhileNotificationIsEnabled) {
  auto control = OpenControl();
  std::string a = Plug("pci bus=1 device=1");
  std::string b = Plug("pci bus=1 device=2");
  Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);  // takes the arrivals
  ASSERT_EQ(host.Unplug(a, true), STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {0}, 0).status, STATUS_SUCCESS);
  ASSERT_EQ(host.Unplug(b, true), STATUS_SUCCESS);
  ChangeRecord record(Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096).output);
  EXPECT_THAT(record.Events(), ElementsAre(std::pair(ZAV_CHANGE_EVENT_SURPRISE_REMOVED, 3u)));
  IoResult flags = Read(control, ZAV_OP_CHANGE_FLAGS_GET, 0, 4);
  EXPECT_EQ(U32At(flags.output, 0), ZAV_CHANGE_FLAG_ENABLED);
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_FLAGS_GET, 0, 4).output, 0), 0u);
}

TEST_F(Frame, ArrivalsBeyondAHundredAreDroppedWithoutOverrunningTheRecord) {
  auto control = OpenControl();
  for (int i = 0; i < 105; ++i) Plug("usb bus=" + std::to_string(1 + i / 100) + " port=" + std::to_string(i % 100 + 1));
  ChangeRecord record(Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096).output);
  ASSERT_EQ(record.delivery.ArrivalCount, 100u);
  EXPECT_EQ(record.delivery.Arrivals[99].BoardNumber, 101u);
}

TEST_F(Frame, QueryRemoveOfAnOpenPciBoardIsRefusedAndTheBoardKeepsWorking) {
  std::string pci = Plug("pci bus=1 device=1");
  auto board = Open(InterfaceOf(pci));
  EXPECT_EQ(host.Unplug(pci, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4).status, STATUS_SUCCESS);
  Open(InterfaceOf(pci));  // still opens: working
  host.Close(board);
}

TEST_F(Frame, OrderlyUsbRemovalWaitsForTheServerToReleaseTheBoard) {
  auto control = OpenControl();
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
  std::string usb = Plug("usb port=1");
  Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  // Attached by the server and not let go: the removal is refused and the
  // event tells the server.
  auto board = Open(InterfaceOf(usb));
  ASSERT_EQ(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_SUCCESS);
  host.Close(board);
  EXPECT_EQ(host.Unplug(usb, false), STATUS_UNSUCCESSFUL);
  ChangeRecord asked(Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096).output);
  EXPECT_THAT(asked.Events(), ElementsAre(std::pair(ZAV_CHANGE_EVENT_REMOVE_REQUESTED, 2u)));
  // The server sets the release mark and closes its handle only once it has
  // read the request, while the removal waits.
  board = Open(InterfaceOf(usb));
  std::thread removal([&] { EXPECT_EQ(host.Unplug(usb, false), STATUS_SUCCESS); });
  ChangeRecord requested(Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096).output);
  EXPECT_THAT(requested.Events(), ElementsAre(std::pair(ZAV_CHANGE_EVENT_REMOVE_REQUESTED, 2u)));
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(1), 0).status, STATUS_SUCCESS);
  host.Close(board);
  removal.join();
  EXPECT_TRUE(InterfaceOf(usb).empty());
}

// A board the server never took up (one it refused) has nobody to let it go:
// its removal is granted at once, notification enabled or not.
TEST_F(Frame, OrderlyUsbRemovalOfABoardNoServerAttachedIsGranted) {
  auto control = OpenControl();
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
  std::string usb = Plug("usb port=1");
  Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  host.Close(Open(InterfaceOf(usb)));  // looked at and left
  EXPECT_EQ(host.Unplug(usb, false), STATUS_SUCCESS);
  EXPECT_TRUE(InterfaceOf(usb).empty());
}

TEST_F(Frame, SleepCountsOnceAndWakeCompletesTheNotificationWhenAllBoardsAreBack) {
  auto control = OpenControl();
  ASSERT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
  Plug("pci bus=1 device=1");
  Plug("usb port=3");
  Read(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_COUNTER_GET, 0, 4).output, 0), 0u);
  auto pending = ReadAsync(control, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  host.SleepAndWake();
  IoResult woke = pending->Wait();
  ASSERT_EQ(woke.status, STATUS_SUCCESS);
  ChangeRecord record(woke.output);
  EXPECT_EQ(record.delivery.KindBits, (1u << ZAV_CHANGE_KIND_PCI) | (1u << ZAV_CHANGE_KIND_USB));
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_COUNTER_GET, 0, 4).output, 0), 1u);
}

TEST_F(Frame, ControlDeviceOutlivesTheLastBoardWhileOpenAndGoesWithTheNextRelease) {
  std::string pci = Plug("pci bus=1 device=1");
  auto control = OpenControl();
  ASSERT_EQ(host.Unplug(pci, true), STATUS_SUCCESS);
  host.Close(control);
  auto again = OpenControl();  // closing did not delete it
  host.Close(again);
  // The next board's release finds it without handles: the driver unloads,
  // and a new board loads it afresh.
  std::string usb = Plug("usb port=1");
  ASSERT_EQ(host.Unplug(usb, false), STATUS_SUCCESS);
  EXPECT_FALSE(host.DriverLoaded());
  Open(ZAV_CONTROL_DEVICE_PATH, STATUS_OBJECT_NAME_NOT_FOUND);
  std::string next = Plug("usb port=1");
  EXPECT_TRUE(host.DriverLoaded());
  EXPECT_EQ(BoardNumber(next), 2u);
}

TEST_F(Frame, PendingNotificationSurvivesTheCloseOfAnotherHandleAndGoesWithItsOwn) {
  auto first = OpenControl();
  auto second = OpenControl();
  auto pending = ReadAsync(first, ZAV_OP_CHANGE_NOTIFY, 1, 4096);
  // One notification read at a time.
  EXPECT_EQ(Read(second, ZAV_OP_CHANGE_NOTIFY, 1, 4096).status, STATUS_INVALID_DEVICE_STATE);
  host.Close(second);
  EXPECT_FALSE(pending->Done());
  host.Close(first);
  EXPECT_EQ(pending->Wait().status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace trovix::test
