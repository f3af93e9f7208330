// Device I/O from user processes through a real devhost running TrovixDriverKernel.
#include <ZavDriverProtocol.h>
#include <platform/devhost_protocol.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/setupapi.h>
#include <testsupport/devhost.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace trovix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// A handle opened with this flag may leave a read pending and needs an OVERLAPPED for it. One
// opened with 0 in this place waits inside the call, so the tests choose the flag by whether a
// request is meant to pend.
constexpr DWORD kOverlapped = FILE_FLAG_OVERLAPPED;

// Gives each test its own devhost process, started in SetUp and stopped in TearDown. Tests reach
// it from outside: the simboard tool plugs and unplugs simulated boards, the SetupDi calls turn an
// interface class into device paths, and CreateFileA opens those paths or the control device. A
// test that kills devhost_ must put a running one back before it ends, because TearDown expects a
// live process.
class DeviceIo : public ::testing::Test {
 protected:
  // Blocks until devhost prints its ready line, for at most 20 seconds. A failed ASSERT here keeps
  // the test body from running, though TearDown still runs.
  void SetUp() override {
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), trovix::test::DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
  }
  // Checks that the process is alive before sending the signal, so a crash during the test is
  // reported as such and not as a bad exit status. After SIGTERM devhost has to exit with 0.
  void TearDown() override {
    EXPECT_TRUE(devhost_->Running()) << "devhost died: " << devhost_->Output();
    devhost_->Signal(SIGTERM);
    EXPECT_EQ(devhost_->Wait(std::chrono::seconds(20)), 0) << devhost_->Output();
  }

  // Runs the tool to its end and checks its exit status; pass expected = 1 for a command that
  // should be refused. Trailing newlines are cut off so that what "plug" prints can be handed
  // straight back to "unplug" as the instance id.
  static std::string Simboard(const std::vector<std::string>& args, int expected = 0) {
    ChildProcess tool((BinDir() / "simboard").string(), args);
    auto status = tool.Wait(std::chrono::seconds(30));
    EXPECT_EQ(status, expected) << tool.Output();
    std::string out = tool.Output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Returns the paths of the present interfaces in the order the set lists them; a class without
  // boards gives an empty vector. Each path takes two calls, one to learn the size and one to
  // fetch the text.
  static std::vector<std::string> Interfaces(const GUID& interfaceClass) {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data); ++i) {
      DWORD size = 0;
      // With no buffer the call has to fail, and the failure is what delivers the size. Another
      // error would mean that size cannot be relied on for the allocation below.
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      std::vector<uint8_t> storage(size);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
      // cbSize describes the fixed part of the record, so it stays 8 however long the path is. The
      // length of the whole buffer goes in separately as size.
      detail->cbSize = 8;
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
      paths.push_back(detail->DevicePath);
    }
    // The loop ends on any failure, so the error tells a finished listing from a broken one. It is
    // read before the set is destroyed, since that call may change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
  }

  // Waits alertably until the flag is set by an APC.
  static bool WaitForApc(const bool& flag) {
    // An APC runs only while its thread waits alertably, hence SleepEx with TRUE and not a plain
    // sleep. SleepEx returns early once an APC has run, so the full 100 rounds of 100 ms, about 10
    // seconds, pass only when nothing arrives.
    for (int i = 0; i < 100 && !flag; ++i) SleepEx(100, TRUE);
    return flag;
  }

  std::unique_ptr<ChildProcess> devhost_;
  // Constructed with the fixture and so before SetUp, which means the root is already in place
  // when devhost is started.
  ScopedSystemRoot root_;
};

// One change-notification read together with its outcome. The pending request writes into
// overlapped and record, so the object must stay where it is until done is set.
struct Notification {
  OVERLAPPED overlapped{};
  uint8_t record[4096]{};
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
};
// The notification started last. The completion routine finds its target through this pointer, so
// one such read can be outstanding at a time.
Notification* g_notification = nullptr;

// Runs as an APC on the thread that started the read, inside WaitForApc. Because it is the same
// thread, done needs no lock or atomic.
void NotificationDone(DWORD error, DWORD bytes, LPOVERLAPPED) {
  g_notification->error = error;
  g_notification->bytes = bytes;
  g_notification->done = true;
}

// Clears the results of the previous round and queues a new read. Do not call it while a read on
// the same object is still pending: the reset would overwrite an OVERLAPPED in use. TRUE means the
// read was queued, not that a change has arrived.
BOOL StartNotification(HANDLE control, Notification& notification) {
  notification = Notification{};
  // Reads on these devices carry a request in the file offset: the high half holds the operation
  // and the low half its argument.
  notification.overlapped.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
  notification.overlapped.Offset = 1;
  g_notification = &notification;
  return ReadFileEx(control, notification.record, sizeof notification.record, &notification.overlapped, NotificationDone);
}

// Lists the events or the arrivals of a delivery as (code, board number) pairs, in the order they
// were recorded.
std::vector<std::pair<uint32_t, uint32_t>> Entries(const Notification& notification, bool events) {
  ZAV_CHANGE_DELIVERY delivery;
  // Copied out because record is a plain byte array with no alignment promised for the structure.
  std::memcpy(&delivery, notification.record, sizeof delivery);
  std::vector<std::pair<uint32_t, uint32_t>> list;
  uint32_t count = events ? delivery.EventCount : delivery.ArrivalCount;
  // The count comes from the driver, so it is capped at the size of the arrays before it is used
  // as an index bound.
  for (uint32_t i = 0; i < count && i < ZAV_CHANGE_MAX_ENTRIES; ++i) {
    const auto& entry = events ? delivery.Events[i] : delivery.Arrivals[i];
    list.emplace_back(entry.Code, entry.BoardNumber);
  }
  return list;
}

// Performs one 4-byte read operation and waits for it, on an overlapped handle as well. A failure
// or a short answer gives 0xFFFFFFFF, so a caller cannot tell that value from an error.
uint32_t ReadOp(HANDLE file, uint32_t op, uint32_t argument) {
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = op;
  overlapped.Offset = argument;
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t value = 0xFFFFFFFF;
  DWORD bytes = 0;
  BOOL done = ReadFile(file, &value, 4, &bytes, &overlapped);
  // A pending read is waited for here because value and overlapped live on this stack frame and
  // must not be left to a request still running.
  if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(file, &overlapped, &bytes, TRUE);
  CloseHandle(overlapped.hEvent);
  return done && bytes == 4 ? value : 0xFFFFFFFF;
}

// Follows board numbers through one session: the USB board gets 2, the PCI board 3, and the USB
// board 4 when it is plugged in again. One Notification object serves every read, each started
// after the one before has completed.
TEST_F(DeviceIo, ControlDeviceFollowsBoardsComingAndGoingThroughAnApc) {
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
  uint32_t type = 0;
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4, &bytes, nullptr));
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(ReadOp(control, ZAV_OP_DRIVER_VERSION_GET, 0), 500u);
  EXPECT_EQ(ReadOp(control, ZAV_OP_VERSION_CHECK, 500), 1u);
  uint8_t clear = 1;
  ASSERT_TRUE(DeviceIoControl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, &clear, 1, nullptr, 0, &bytes, nullptr));

  Notification notification;
  ASSERT_TRUE(StartNotification(control, notification));
  // ReadFileEx reports success for a queued read, so the pending state shows only in the last
  // error. It must be checked before any other call replaces it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  std::string usb = Simboard({"plug", "usb", "port=3"});
  std::string pci = Simboard({"plug", "pci", "bus=2", "device=7"});
  ASSERT_TRUE(WaitForApc(notification.done));
  EXPECT_EQ(notification.error, 0u);
  EXPECT_EQ(notification.bytes, ZAV_CHANGE_DELIVERY_SIZE);
  // Collects arrivals from one read or two. If the first delivery holds both boards the list is 2,
  // 3 at once; if it holds just 2, a second read adds 3. Either way the order is the order of
  // plugging.
  std::vector<uint32_t> arrived;
  for (auto [code, board] : Entries(notification, false)) arrived.push_back(board);
  // The read may have completed before the second board arrived.
  if (arrived.size() == 1) {
    ASSERT_TRUE(StartNotification(control, notification));
    ASSERT_TRUE(WaitForApc(notification.done));
    for (auto [code, board] : Entries(notification, false)) arrived.push_back(board);
  }
  EXPECT_THAT(arrived, ElementsAre(2u, 3u));

  // The server maps a board it takes (which attaches it), then lets the handle go.
  auto usbPaths = Interfaces(ZAV_GUID_USB_BOARD_INIT);
  ASSERT_EQ(usbPaths.size(), 1u);
  EXPECT_EQ(Interfaces(ZAV_GUID_PCI_BOARD_INIT).size(), 1u);
  {
    HANDLE board = CreateFileA(usbPaths[0].c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    uint8_t in[8] = {};
    ZAV_MAP_RECORD map{};
    ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, in, 8, &map, sizeof map, &bytes, nullptr));
    EXPECT_EQ(map.BoardNumber, 2u);
    CloseHandle(board);
  }
  // The removal comes back in the delivery's event list, not among its arrivals, which is why
  // Entries is called with true below.
  ASSERT_TRUE(StartNotification(control, notification));
  Simboard({"unplug", usb, "--surprise"});
  ASSERT_TRUE(WaitForApc(notification.done));
  EXPECT_THAT(Entries(notification, true), ElementsAre(Pair(ZAV_CHANGE_EVENT_SURPRISE_REMOVED, 2u)));

  // Plugged again, the board gets a new number.
  ASSERT_TRUE(StartNotification(control, notification));
  Simboard({"plug", "usb", "port=3"});
  ASSERT_TRUE(WaitForApc(notification.done));
  // The same port does not bring back number 2: 2 and 3 have been given out, so the board is now
  // 4.
  EXPECT_THAT(Entries(notification, false), ElementsAre(Pair(0u, 4u)));

  // CancelIo completes the pending read with 995 through its routine.
  ASSERT_TRUE(StartNotification(control, notification));
  // Cancelling does not end the matter by itself. The routine still has to run in an alertable
  // wait, and until then the request refers to notification, which is a local of this test.
  ASSERT_TRUE(CancelIo(control));
  ASSERT_TRUE(WaitForApc(notification.done));
  EXPECT_EQ(notification.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(control);
}

TEST_F(DeviceIo, TwoProcessesHoldTheControlDeviceAndAKilledOnesPendingReadIsCancelled) {
  ChildProcess holder((BinDir() / "devio_test_client").string(), {"hold-notification"});
  // The holder must have its read in place before this process tries one, or the refusal expected
  // below could go to the holder instead.
  ASSERT_TRUE(holder.WaitForOutput("pending", std::chrono::seconds(20))) << holder.Output();
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  ChildProcess other((BinDir() / "devio_test_client").string(), {"driver-type"});
  EXPECT_EQ(other.Wait(std::chrono::seconds(20)), 0) << other.Output();
  EXPECT_THAT(other.Output(), ::testing::HasSubstr("driver type 1"));

  // The holder's read is the one pending notification: a second is refused.
  uint8_t record[4096];
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
  overlapped.Offset = 1;
  DWORD bytes = 0;
  // This handle was opened for waiting calls, so a read that was accepted would block here; the
  // refusal is what lets the call return.
  EXPECT_FALSE(ReadFile(control, record, sizeof record, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));

  holder.Kill();
  // Its handle is run down: its read is cancelled, so ours may pend now.
  HANDLE overlappedControl = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
  ASSERT_NE(overlappedControl, INVALID_HANDLE_VALUE);
  bool pended = false;
  // Cleaning up after a killed process takes a moment, so the read is tried again for up to 100
  // times 50 ms, about 5 seconds. A refused attempt is already over, which makes it fine to reset
  // overlapped for the next one.
  for (int i = 0; i < 100 && !pended; ++i) {
    overlapped = OVERLAPPED{};
    overlapped.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
    overlapped.Offset = 1;
    BOOL done = ReadFile(overlappedControl, record, sizeof record, &bytes, &overlapped);
    pended = !done && GetLastError() == ERROR_IO_PENDING;
    if (!pended) usleep(50000);
  }
  EXPECT_TRUE(pended);
  CancelIo(overlappedControl);
  // Waits for the cancelled read to finish before the handle closes and record and overlapped go
  // out of scope.
  EXPECT_FALSE(GetOverlappedResult(overlappedControl, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(overlappedControl);
  CloseHandle(control);
}

// Sends bad requests on two levels: first through the file API, where each must give its own
// error, then as raw messages on the socket, where what counts is that devhost survives and still
// answers.
TEST_F(DeviceIo, MalformedRequestsGetErrorsAndDevhostStaysUp) {
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  uint16_t small = 0;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &small, 2, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  uint32_t out = 0;
  EXPECT_FALSE(DeviceIoControl(control, 0x22FFFC, nullptr, 0, &out, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = ZAV_OP_VERSION_CHECK;
  overlapped.Offset = 500;
  // Operation and argument are the pair that ReadOp gets an answer to with 4 bytes, so the 8-byte
  // length alone is at fault here.
  uint64_t wide = 0;
  EXPECT_FALSE(ReadFile(control, &wide, 8, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Now the length is right and the operation is unknown, which has to give a different error from
  // a wrong length.
  overlapped.OffsetHigh = 11;
  EXPECT_FALSE(ReadFile(control, &out, 4, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(CreateFileA("\\\\.\\NOSUCH", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Raw bytes on the socket: truncated fields, unknown types, a file never
  // opened, a length over the limit.
  auto sendRaw = [](const std::vector<std::vector<uint8_t>>& messages) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = platform::devhost::SocketPath().string();
    // The extra byte copies the terminating zero. The path has to fit into sun_path, as nothing
    // here checks its length.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // All messages travel over one connection in the order given.
    for (const auto& bytes : messages) platform::devhost::SendAll(fd, bytes);
    // Leaves devhost time to read the messages before the socket closes and before the test looks
    // at whether it is still running.
    usleep(100000);
    ::close(fd);
  };
  namespace wire = platform::devhost;
  // Stops after one U64 and one U32, where the complete kIo messages below start with two U64
  // fields and go on from there.
  wire::Writer truncated(wire::kIo);
  truncated.U64(1).U32(7);
  wire::Writer unknownFile(wire::kIo);
  unknownFile.U64(2).U64(99).U32(wire::kIoControl).U32(IOCTL_ZAV_QUERY_DRIVER_TYPE).U64(0).U32(4).Bytes(nullptr, 0);
  wire::Writer badKind(wire::kIo);
  badKind.U64(3).U64(1).U32(9).U32(0).U64(0).U32(0).Bytes(nullptr, 0);
  wire::Writer hugeOutput(wire::kIo);
  hugeOutput.U64(4).U64(1).U32(wire::kRead).U32(0).U64(0).U32(0xFFFFFFFF).Bytes(nullptr, 0);
  wire::Writer unknownType(77);
  unknownType.U64(5);
  wire::Writer badOpen(wire::kOpen);
  badOpen.U64(6).U32(0).U32(0).U32(0xFFFF);  // path length past the end
  // Written by hand, not with Writer, so that the length can be false: the first four bytes are
  // 2147483647 in little-endian order, and almost nothing follows. It goes last because any later
  // message would count as part of its body.
  std::vector<uint8_t> oversize = {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0};
  sendRaw({truncated.Finish(), unknownFile.Finish(), badKind.Finish(), hugeOutput.Finish(), unknownType.Finish(),
           badOpen.Finish(), oversize});
  ASSERT_TRUE(devhost_->Running()) << devhost_->Output();
  // Uses the handle opened before the raw messages, so an earlier connection has to have kept
  // working too.
  EXPECT_TRUE(DeviceIoControl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &out, 4, &bytes, nullptr));
  CloseHandle(control);
}

// A file whose requests start unanswered hears of every overlapped request
// with an event through that event alone, a failure at dispatch included;
// requests without an event, and files opened for waiting calls, keep the answer.
TEST_F(DeviceIo, RequestsStartedUnansweredEndOnlyThroughTheirEvent) {
  HANDLE waiting = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
  // Refused because the handle was opened without FILE_FLAG_OVERLAPPED: its calls wait for their
  // answer, so they cannot start unanswered.
  EXPECT_FALSE(TrovixDeviceFileStartUnanswered(waiting, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(waiting);

  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(TrovixDeviceFileStartUnanswered(control, TRUE));
  // A manual-reset event shared by the three requests below that carry one. That works because
  // each of them is finished before the next is started.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;

  // Completed during dispatch: pending all the same, the output arrives with the event.
  OVERLAPPED query{};
  query.hEvent = event;
  // Preset to a value the query is not expected to return, so the check after the event shows that
  // the output really was written.
  uint32_t type = 0xFFFFFFFF;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4, &bytes, &query));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Needs no wait, since the event has already been signalled.
  EXPECT_TRUE(GetOverlappedResult(control, &query, &bytes, FALSE));
  EXPECT_EQ(bytes, 4u);
  EXPECT_NE(type, 0xFFFFFFFFu);

  // Failed during dispatch: the failure comes as the request's result.
  OVERLAPPED bad{};
  bad.hEvent = event;
  bad.OffsetHigh = ZAV_OP_VERSION_CHECK;
  bad.Offset = 500;
  uint64_t wide = 0;
  EXPECT_FALSE(ReadFile(control, &wide, 8, &bytes, &bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(GetOverlappedResult(control, &bad, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Without an event the caller still hears at once.
  OVERLAPPED bare{};
  bare.OffsetHigh = ZAV_OP_VERSION_CHECK;
  bare.Offset = 500;
  // The same faulty read as the one before, apart from the missing event, and now the error comes
  // from the call itself.
  EXPECT_FALSE(ReadFile(control, &wide, 8, &bytes, &bare));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // One that pends stays cancellable.
  OVERLAPPED notify{};
  notify.hEvent = event;
  notify.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
  notify.Offset = 1;
  uint8_t record[4096];
  EXPECT_FALSE(ReadFile(control, record, sizeof record, &bytes, &notify));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The request before left the event signalled, so this timeout also shows that starting a read
  // resets it. Otherwise the wait would return at once.
  EXPECT_EQ(WaitForSingleObject(event, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CancelIo(control));
  EXPECT_FALSE(GetOverlappedResult(control, &notify, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(event);
  CloseHandle(control);
}

// Checks both sides of a lost devhost: a request already pending ends with ERROR_DEVICE_REMOVED,
// while a new one on the same handle fails with ERROR_DEV_NOT_EXIST. A handle opened after the
// restart works again.
TEST_F(DeviceIo, DevhostThatDiesFailsPendingRequestsAndANewOneIsReachedAgain) {
  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  uint8_t record[4096];
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = ZAV_OP_CHANGE_NOTIFY;
  overlapped.Offset = 1;
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(control, record, sizeof record, &bytes, &overlapped));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  devhost_->Kill();
  EXPECT_FALSE(GetOverlappedResult(control, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  uint32_t type = 0;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  CloseHandle(control);

  // Stored in devhost_ and not in a local, so that TearDown finds a running process to stop.
  devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), trovix::test::DevhostArguments());
  ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost_->Output();
  HANDLE again = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(DeviceIoControl(again, IOCTL_ZAV_QUERY_DRIVER_TYPE, nullptr, 0, &type, 4, &bytes, nullptr));
  CloseHandle(again);
}

TEST_F(DeviceIo, SetupDiListsPresentBoardsAndRefusesBadRecords) {
  Simboard({"plug", "pci", "bus=4", "device=1"});
  Simboard({"plug", "pci", "bus=4", "device=2"});
  auto paths = Interfaces(ZAV_GUID_PCI_BOARD_INIT);
  ASSERT_EQ(paths.size(), 2u);
  std::vector<uint32_t> numbers;
  for (const auto& path : paths) {
    HANDLE board = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(board, INVALID_HANDLE_VALUE) << path;
    uint32_t number = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_GET_BOARD_NUMBER, nullptr, 0, &number, 4, &bytes, nullptr));
    numbers.push_back(number);
    CloseHandle(board);
  }
  // Compared without regard to order, since the listing need not follow the order of plugging.
  EXPECT_THAT(numbers, ::testing::UnorderedElementsAre(2u, 3u));
  EXPECT_TRUE(Interfaces(ZAV_GUID_USB_BOARD_INIT).empty());

  GUID pciClass = ZAV_GUID_PCI_BOARD_INIT;
  HDEVINFO set = SetupDiGetClassDevsA(&pciClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  // A wrong cbSize must be refused before the record is filled in; the same call succeeds once the
  // size is right.
  data.cbSize = 3;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &pciClass, 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &pciClass, 0, &data));
  uint8_t storage[16] = {};
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage);
  detail->cbSize = 8;
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof storage, &needed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size needed is the 4-byte cbSize field, the path and its terminating zero: a path of 30
  // characters needs 35 bytes. The 16 bytes offered are too few, yet the size is still reported.
  EXPECT_EQ(needed, 4 + paths[0].size() + 1);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first call ended the handle, so a second one must report it as invalid and not release the
  // set twice.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The user-mode driver's host beside the kernel-mode one: SetupDi lists the USB
// boards of both, and CreateFileA reaches each board on the host that has it.
TEST_F(DeviceIo, UsbBoardsOfBothDriverHostsAreListedOpenedAndWritten) {
  // A second devhost with its own driver library and socket, running beside the fixture's.
  // TearDown knows only devhost_, so this one is stopped and checked at the end of the test.
  ChildProcess userHost((BinDir() / "devhost").string(),
                        {"--driver", (BinDir() / "libTrovixDriverUser.so").string(), "--hardware",
                         (BinDir() / "libsimbus.so").string(), "--socket", platform::devhost::UserSocketPath().string()});
  ASSERT_TRUE(userHost.WaitForOutput("devhost: ready", std::chrono::seconds(20))) << userHost.Output();
  Simboard({"plug", "usb", "port=1", "serial=11"});
  // The serial numbers differ so that the loop below can tell which host's board each path leads
  // to.
  Simboard({"plug", "usb", "port=2", "serial=22", "protocol=2282", "host=user"});
  auto paths = Interfaces(ZAV_GUID_USB_BOARD_INIT);
  ASSERT_EQ(paths.size(), 2u);
  std::vector<std::string> serials;
  for (const auto& path : paths) {
    HANDLE board = CreateFileA(path.c_str(), kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    ASSERT_NE(board, INVALID_HANDLE_VALUE) << path;
    uint32_t number = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_GET_BOARD_NUMBER, nullptr, 0, &number, 4, &bytes, nullptr));
    // A standard USB request to read a string descriptor: 0x80 is device to host, 6 is
    // GET_DESCRIPTOR, 0x0303 asks for type 3 (string) with index 3, and up to 256 bytes may come
    // back.
    ZAV_USB_SETUP_PACKET setup{0x80, 6, 0x0303, 0, 256};
    // The control transfer takes no setup packet of its own, so the packet has to be set first, on
    // the same handle.
    ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_SET_CONTROL_SETUP, &setup, sizeof setup, nullptr, 0, &bytes, nullptr));
    uint8_t text[256] = {};
    ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_CONTROL_TRANSFER, nullptr, 0, text, sizeof text, &bytes, nullptr));
    std::string serial;
    // A string descriptor has two header bytes and then UTF-16 text, low byte first. Serial "11"
    // arrives as 6 bytes, and the loop takes those at 2 and 4. The i + 1 < bytes test leaves out
    // half a character at the end.
    for (DWORD i = 2; i + 1 < bytes && text[i]; i += 2) serial += static_cast<char>(text[i]);
    serials.push_back(serial);
    // A pipe is opened by extending the board's path with its number and the pipe name, so a board
    // numbered 2 gives path\2\DataOut.
    std::string pipe = path + "\\" + std::to_string(number) + "\\DataOut";
    HANDLE out = CreateFileA(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << pipe;
    std::vector<uint8_t> data(1000, 0x5A);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_EQ(written, 1000u);
    CloseHandle(out);
    CloseHandle(board);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"11", "22"}));  // the kernel-mode host's first
  // One listing has to cover the boards of both hosts.
  std::string listing = Simboard({"list"});
  EXPECT_NE(listing.find("serial=11"), std::string::npos) << listing;
  EXPECT_NE(listing.find("serial=22"), std::string::npos) << listing;
  Simboard({"unplug", "USB\\VID_0525&PID_3380\\1&2", "--surprise"});  // found on the user-mode host
  EXPECT_EQ(Interfaces(ZAV_GUID_USB_BOARD_INIT).size(), 1u);
  // No board has this instance id on either host, so the tool must exit with 1.
  Simboard({"unplug", "USB\\VID_0525&PID_3380\\1&9"}, 1);
  userHost.Signal(SIGTERM);
  EXPECT_EQ(userHost.Wait(std::chrono::seconds(20)), 0) << userHost.Output();
}

}  // namespace
}  // namespace trovix::test
