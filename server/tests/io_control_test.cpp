// I/O-control objects: one per interrupt key, shared by the boards of that
// key, its thread started suspended, stopped and joined when its last board
// leaves.
#include "board_usb.h"
#include "identification.h"
#include "io_control.h"

#include <classlib/objbase.h>
#include <platform/eventlog.h>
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

}  // namespace
