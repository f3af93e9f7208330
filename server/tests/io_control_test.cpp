// I/O-control objects: one per interrupt key, shared by the boards of that
// key, its thread started suspended, stopped and joined when its last board
// leaves.
#include "board_usb.h"
#include "identification.h"
#include "io_control.h"

#include <classlib/objbase.h>
#include <platform/eventlog.h>
#include <platform/files.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using trovix::test::ScopedSystemRoot;

class TKeyBoard : public TZavInfo {
 public:
  explicit TKeyBoard(uint64_t key, uint32_t busKind = 2) {
    uint32_t typeWord = busKind << 16;
    std::memcpy(info + zavinfo::kTypeWord, &typeWord, 4);
    interruptKey = key;
  }
  ~TKeyBoard() override { IoControlDetach(*this); }
};

class IoControl : public ::testing::Test {
 protected:
  ScopedSystemRoot root_;
};

TEST_F(IoControl, BoardsOfOneKeyShareOneObjectUntilTheLastLeaves) {
  TKeyBoard first(0x11), second(0x11), other(0x22);
  IoControlInit(first);  // returns once the thread waits
  IoControlInit(second);
  IoControlInit(other);
  ASSERT_NE(first.ioControl, nullptr);
  EXPECT_EQ(first.ioControl, second.ioControl);
  EXPECT_NE(first.ioControl, other.ioControl);
  TKovexIoControl* shared = first.ioControl;
  EXPECT_EQ(shared->kind, 2u);
  EXPECT_EQ(shared->chain, (std::vector<TZavInfo*>{&first, &second}));
  ServerLockEnter();
  EXPECT_EQ(IoControlFind(0x11), shared);
  EXPECT_EQ(IoControlList().size(), 2u);
  ServerLockLeave();

  // One of two leaves: the thread goes on for the other.
  IoControlDetach(first);
  EXPECT_EQ(first.ioControl, nullptr);
  EXPECT_EQ(shared->chain, std::vector<TZavInfo*>{&second});
  EXPECT_EQ(WaitForSingleObject(shared->thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The last one leaves: the object goes from the list.
  IoControlDetach(second);
  IoControlDetach(other);
  ServerLockEnter();
  EXPECT_EQ(IoControlFind(0x11), nullptr);
  EXPECT_TRUE(IoControlList().empty());
  ServerLockLeave();
}

TEST_F(IoControl, ThreadStartsSuspendedAndAnUnknownKindIsRefused) {
  ServerLockEnter();
  TKovexIoControl* object = IoControlGet(2, 0x33);
  ServerLockLeave();
  EXPECT_EQ(object->armed, 0u);  // nothing runs before the resume
  IoThreadResume(object);
  TTimeout timeout;
  TimeoutStart(&timeout, 10000, 1);
  auto armed = [](void* argument, void*) -> DWORD { return static_cast<TKovexIoControl*>(argument)->armed.load(); };
  EXPECT_TRUE(PollUntil(&timeout, armed, 1, object, nullptr, 5));
  TKeyBoard board(0x33);
  IoControlInit(board);  // joins the existing object
  EXPECT_EQ(board.ioControl, object);
  IoControlDetach(board);

  // A never-resumed object still stops and goes.
  ServerLockEnter();
  TKovexIoControl* idle = IoControlGet(2, 0x44);
  ServerLockLeave();
  TKeyBoard holder(0x44);
  holder.ioControl = idle;
  IoControlBoardAdd(idle, &holder);
  IoControlDetach(holder);
  ServerLockEnter();
  EXPECT_EQ(IoControlFind(0x44), nullptr);
  ServerLockLeave();

  for (uint32_t kind : {0u, 3u, 4u}) {
    TKeyBoard odd(0x55, kind);
    DWORD code = 0;
    try {
      IoControlInit(odd);
    } catch (const TXBase& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, 0xE3000008u) << kind;
    EXPECT_EQ(odd.ioControl, nullptr);
  }
}

// A thread that ended half way through an exchange (stopped mid-write, or the
// board gone) leaves its bits in the board's engine: a DataOut awaiting its
// confirmation, a stop asked. The board's next thread must not inherit them,
// or it never sends again, or it answers the old stop and ends.
TEST_F(IoControl, UsbExchangeStartForgetsWhatAnEarlierThreadLeftOwed) {
  TZavInfoUsb board;
  TPipeRing out(127, 2, 64, 0, 1, false), in(127, 1, 64, 0, 1, false);
  board.messages.PipeSet(&out);
  board.messages.PipeSet(&in);
  ServerLockEnter();
  board.messages.PipeActivate(out);
  out.transferState = TPipeRing::kWaitingNotice;  // waiting for a ready notice of the board that left
  board.messages.state = TUsbMessageEngine::kDataOutPending | TUsbMessageEngine::kStopAsked;
  auto* control = static_cast<TUsbIoControl*>(IoControlGet(3, board.interruptKey));
  board.ioControl = control;
  IoControlBoardAdd(control, &board);
  ServerLockLeave();
  EXPECT_FALSE(control->exchangeStarted);

  control->ExchangeStart();
  ServerLockEnter();
  EXPECT_EQ(board.messages.state, 0u);
  EXPECT_EQ(out.transferState, TPipeRing::kIdle);
  EXPECT_TRUE(board.messages.QueuesEmpty());  // activation queues afresh
  ServerLockLeave();
  EXPECT_TRUE(control->exchangeStarted);
  EXPECT_EQ(WaitForSingleObject(control->workEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  board.messages.PipeRemove(&out);
  board.messages.PipeRemove(&in);
}

// The wait for an announced DataIn message ends at the board's stop with
// "forced termination", unlogged, and at the server's time-out with "timed
// out" after the log line.
TEST_F(IoControl, UsbDataInWaitEndsAtTheStopOrTheTimeOut) {
  TZavInfoUsb board;
  ServerLockEnter();
  auto* control = static_cast<TUsbIoControl*>(IoControlGet(3, board.interruptKey));
  board.ioControl = control;
  IoControlBoardAdd(control, &board);
  ServerLockLeave();
  control->timeoutMs = 50;
  auto failure = [&] {
    try {
      control->DataInWait();
    } catch (const TUsbFailure& f) {
      return f.text;
    }
    return std::string("none");
  };
  auto loggedSince = [](size_t before) {
    auto events = trovix::platform::ReadEventLog();
    for (size_t i = before; i < events.size(); ++i)
      if (!events[i].strings.empty() && events[i].strings[0] == "DataIn read timed out") return true;
    return false;
  };
  size_t before = trovix::platform::ReadEventLog().size();
  EXPECT_EQ(failure(), "timed out");
  EXPECT_TRUE(loggedSince(before));
  SetEvent(control->stopEvent);
  before = trovix::platform::ReadEventLog().size();
  EXPECT_EQ(failure(), "forced termination");
  EXPECT_FALSE(loggedSince(before));
}

// A file stands for a DataIn pipe whose read the driver completes during dispatch (the board
// had the message queued): the read is done when it starts. The cycle takes the message into
// its pipe and confirms it on CtrlOut without waiting for the read.
TEST_F(IoControl, UsbDataInReadCompletedAtOnceIsTakenWithoutAWait) {
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // A data message: header (type 0, no further reads), one entry for pipe 2, then its bytes.
  std::vector<uint8_t> message = {0, 16, 1, 0, 2, 0, 0, 0};
  for (uint32_t word : {static_cast<uint32_t>(data.size()), 1u, 0u}) {
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    message.insert(message.end(), bytes, bytes + 4);
  }
  message.insert(message.end(), data.begin(), data.end());
  auto write = [](const char* path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
  };
  write("C:\\DataIn.bin", message);
  write("C:\\CtrlOut.bin", {});
  // The CtrlIn read armed before the CtrlOut message finds an empty control message.
  write("C:\\CtrlIn.bin", {0xBE, 0, 0, 0});

  TZavInfoUsb board;
  TPipeRing in(2, 1, 4096, 0, 1, false);
  board.messages.PipeSet(&in);
  ServerLockEnter();
  auto* control = static_cast<TUsbIoControl*>(IoControlGet(3, board.interruptKey));
  board.ioControl = control;
  IoControlBoardAdd(control, &board);
  ServerLockLeave();
  // A read left waiting would end the cycle with "timed out" only after this long.
  control->timeoutMs = 30000;
  control->pipes[TZavInfoUsb::kDataIn] =
      CreateFileA("C:\\DataIn.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  control->pipes[TZavInfoUsb::kControlOut] =
      CreateFileA("C:\\CtrlOut.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  control->pipes[TZavInfoUsb::kControlIn] =
      CreateFileA("C:\\CtrlIn.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  for (int pipe : {TZavInfoUsb::kDataIn, TZavInfoUsb::kControlOut, TZavInfoUsb::kControlIn})
    ASSERT_NE(control->pipes[pipe], INVALID_HANDLE_VALUE);

  // The board announces the data message in an empty control message.
  const uint8_t announce[] = {0xBE, 1, 0, 0};
  std::memcpy(board.messages.CtrlInBuffer(), announce, sizeof announce);
  board.messages.state |= TUsbMessageEngine::kCtrlInArrived;
  try {
    EXPECT_TRUE(board.messages.ControlLoop(sizeof announce));
  } catch (const TUsbFailure& f) {
    ADD_FAILURE() << f.text;
  }
  EXPECT_FALSE(control->dataInPending);

  std::vector<uint8_t> got(data.size());
  ServerLockEnter();
  EXPECT_EQ(in.Read(got.data(), static_cast<uint32_t>(got.size())), data.size());
  ServerLockLeave();
  EXPECT_EQ(got, data);
  // The confirmation: one type-1 entry for pipe 2 that took all 600 bytes.
  HANDLE ctrlOut = CreateFileA("C:\\CtrlOut.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ctrlOut, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> confirmation(64);
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(ctrlOut, confirmation.data(), static_cast<DWORD>(confirmation.size()), &read, nullptr));
  CloseHandle(ctrlOut);
  ASSERT_GE(read, 20u);
  EXPECT_EQ(std::vector<uint8_t>(confirmation.begin() + 4, confirmation.begin() + 10),
            (std::vector<uint8_t>{1, 12, 1, 0, 2, 0}));
  uint32_t accepted = 0;
  std::memcpy(&accepted, confirmation.data() + 12, 4);
  EXPECT_EQ(accepted, data.size());

  // The detach ends the object; the pipes are the test's to close.
  const HANDLE pipes[] = {control->pipes[TZavInfoUsb::kDataIn], control->pipes[TZavInfoUsb::kControlOut],
                          control->pipes[TZavInfoUsb::kControlIn]};
  IoControlDetach(board);
  for (HANDLE pipe : pipes) CloseHandle(pipe);
  board.messages.PipeRemove(&in);
}

}  // namespace
