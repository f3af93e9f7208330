// The USB message protocol's PC side against scripted board messages: what
// the PC writes on CtrlOut and DataOut, what reaches the pipe rings, and the
// malformed messages that end the board's thread.
#include "usb_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeIo : TUsbMessageIo {
  void Lock() override { ++depth; }
  void Unlock() override { --depth; }
  void Report(const std::string& text) override { reports.push_back(text); }
  void Log(const char* text) override { logs.push_back(text); }
  bool CtrlOutWrite(const uint8_t* data, uint32_t length) override {
    ctrlOut.emplace_back(data, data + length);
    return writesWork;
  }
  bool DataOutWrite(const uint8_t* data, uint32_t length) override {
    dataOut.emplace_back(data, data + length);
    return writesWork;
  }
  void DataInStart(uint8_t* buffer, uint32_t length) override {
    if (dataIn.empty()) throw TUsbFailure{"no read"};
    Bytes next = dataIn.front();
    dataIn.pop_front();
    readLength = std::min<uint32_t>(length, static_cast<uint32_t>(next.size()));
    std::memcpy(buffer, next.data(), readLength);
    ++reads;
  }
  uint32_t DataInWait() override { return readLength; }
  void DataInAhead(uint8_t* buffer, uint32_t length) override {
    aheads.push_back({buffer, length, ctrlOut.size()});
  }
  bool CtrlInDrainRead(uint8_t* buffer, uint32_t length, uint32_t* got) override {
    if (queued.empty()) return false;
    *got = std::min<uint32_t>(length, static_cast<uint32_t>(queued.front().size()));
    std::memcpy(buffer, queued.front().data(), *got);
    queued.pop_front();
    return true;
  }

  int depth = 0;
  bool writesWork = true;
  std::vector<std::string> reports, logs;
  std::vector<Bytes> ctrlOut, dataOut;
  std::deque<Bytes> dataIn, queued;
  uint32_t readLength = 0;
  int reads = 0;
  struct Ahead {
    uint8_t* buffer;
    uint32_t length;
    size_t ctrlOutsBefore;
  };
  std::vector<Ahead> aheads;
};

void Put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A CtrlIn message from its items.
Bytes Ctrl(const Bytes& items, uint8_t flags = 0) {
  Bytes m{0xBE, flags};
  Put16(m, uint16_t(items.size()));
  m.insert(m.end(), items.begin(), items.end());
  return m;
}
Bytes Confirm(uint16_t pipe, uint32_t taken, uint8_t full = 0, uint8_t head = 0, uint8_t size = 12) {
  Bytes item{1, size, 1, 0};
  Put16(item, pipe);
  item.insert(item.end(), {full, head});
  Put32(item, taken);
  Put32(item, 0x1234);
  item.resize(4 + size, 0);
  return item;
}
Bytes Notice(uint16_t pipe) {
  Bytes item{2, 2, 1, 0};
  Put16(item, pipe);
  return item;
}
struct DataEntry {
  uint16_t pipe;
  Bytes data;
  uint16_t head = 0;
  uint32_t block = 1;
};
Bytes DataIn(const std::vector<DataEntry>& entries) {
  Bytes m{0, 16, uint8_t(entries.size()), 0};
  for (const auto& e : entries) {
    Put16(m, e.pipe);
    Put16(m, e.head);
    Put32(m, uint32_t(e.data.size()));
    Put32(m, e.block);
    Bytes head(4, 0);
    std::memcpy(head.data(), e.data.data(), e.head);
    m.insert(m.end(), head.begin(), head.end());
  }
  for (const auto& e : entries) {
    m.insert(m.end(), e.data.begin() + e.head, e.data.end());
    while (m.size() % 4) m.push_back(0xEE);
  }
  return m;
}
Bytes Sequence(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

class UsbMessages : public ::testing::Test {
 protected:
  // Output pipes (PC to board) are direction 2, input pipes direction 1.
  TPipeRing& Pipe(uint32_t number, uint8_t direction, uint32_t bytes, uint32_t block = 1) {
    rings_.push_back(std::make_unique<TPipeRing>(number, direction, bytes, 0, block, block > 1));
    engine_.PipeSet(rings_.back().get());
    return *rings_.back();
  }
  // Delivers a CtrlIn message and runs one cycle.
  bool Cycle(const Bytes& message) {
    std::memcpy(engine_.CtrlInBuffer(), message.data(), message.size());
    engine_.state |= TUsbMessageEngine::kCtrlInArrived;
    return engine_.ControlLoop(uint32_t(message.size()));
  }
  bool Cycle() { return engine_.ControlLoop(0); }

  FakeIo io_;
  TUsbMessageEngine engine_{&io_};
  std::vector<std::unique_ptr<TPipeRing>> rings_;
};

TEST_F(UsbMessages, EmptyControlMessageChangesNothing) {
  TPipeRing& out = Pipe(3, 2, 64);
  EXPECT_TRUE(Cycle(Ctrl({})));
  EXPECT_TRUE(io_.ctrlOut.empty());
  EXPECT_TRUE(io_.dataOut.empty());
  EXPECT_TRUE(io_.reports.empty());
  EXPECT_EQ(out.transferState, TPipeRing::kIdle);
  EXPECT_EQ(io_.depth, 0);
}

TEST_F(UsbMessages, SendThroughEntryAndBodyThenConfirmationReleases) {
  TPipeRing& small = Pipe(3, 2, 64);
  TPipeRing& big = Pipe(5, 2, 4096, 4);
  Bytes three = Sequence(3, 0x10), many = Sequence(103, 0x40);  // 103 -> 100 whole blocks
  small.Write(three.data(), 3);
  big.Write(many.data(), many.size());
  ASSERT_TRUE(engine_.OutputPipeQueue(small));
  EXPECT_FALSE(engine_.OutputPipeQueue(big));  // the queue was not empty
  EXPECT_TRUE(Cycle());
  ASSERT_EQ(io_.dataOut.size(), 1u);
  const Bytes& m = io_.dataOut[0];
  EXPECT_EQ(m[2], 2);
  // 3 bytes travel in the entry: h = 3, no body.
  EXPECT_EQ(Get16(m, 4), 3);
  EXPECT_EQ(Get16(m, 6), 3);
  EXPECT_EQ(Get32(m, 8), 3u);
  EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 19), three);
  // 100 bytes (whole blocks of 4), no head asked yet: the word holds the padded body length.
  EXPECT_EQ(Get16(m, 20), 5);
  EXPECT_EQ(Get16(m, 22), 0);
  EXPECT_EQ(Get32(m, 24), 100u);
  EXPECT_EQ(Get32(m, 28), 4u);
  EXPECT_EQ(Get32(m, 32), 100u);
  // The last body is not padded.
  ASSERT_EQ(m.size(), 36u + 100u);
  EXPECT_EQ(Bytes(m.begin() + 36, m.end()), Bytes(many.begin(), many.begin() + 100));
  EXPECT_EQ(small.transferState, TPipeRing::kSendPosted);
  EXPECT_EQ(small.Available(), 3u);  // bytes leave with the confirmation only

  // One DataOut at a time.
  EXPECT_TRUE(Cycle());
  EXPECT_EQ(io_.dataOut.size(), 1u);

  // Pipe 5's confirmation does not match the head (pipe 3): passed over.
  Bytes items = Confirm(5, 100);
  Bytes second = Confirm(3, 3, 0, 2);
  items.insert(items.end(), second.begin(), second.end());
  EXPECT_TRUE(Cycle(Ctrl(items)));
  EXPECT_EQ(small.Available(), 0u);
  EXPECT_EQ(small.transferState, TPipeRing::kIdle);
  EXPECT_EQ(engine_.Extra(small).headSize, 2u);
  EXPECT_EQ(engine_.Extra(small).confirmationWord, 0x1234u);
  EXPECT_EQ(big.Available(), 103u);
  // The released bit 4 let the next DataOut go: pipe 5 alone now.
  ASSERT_EQ(io_.dataOut.size(), 2u);
  EXPECT_EQ(io_.dataOut[1][2], 1);
  EXPECT_EQ(Get16(io_.dataOut[1], 4), 5);
}

TEST_F(UsbMessages, BoardFullWaitsForReadyNotice) {
  TPipeRing& out = Pipe(4, 2, 64);
  Bytes data = Sequence(20);
  out.Write(data.data(), 20);
  engine_.OutputPipeQueue(out);
  Cycle();
  Cycle(Ctrl(Confirm(4, 8, /*full*/ 1, /*head*/ 4)));
  EXPECT_EQ(out.transferState, TPipeRing::kWaitingNotice);
  EXPECT_EQ(out.Available(), 12u);
  EXPECT_TRUE(engine_.SendQueue().empty());
  EXPECT_EQ(io_.dataOut.size(), 1u);
  Cycle(Ctrl(Notice(4)));
  EXPECT_EQ(out.transferState, TPipeRing::kSendPosted);
  ASSERT_EQ(io_.dataOut.size(), 2u);
  const Bytes& m = io_.dataOut[1];
  // The board asked for a 4-byte head: the first 4 bytes ride in the entry.
  EXPECT_EQ(Get16(m, 6), 4);
  EXPECT_EQ(Get32(m, 8), 12u);
  EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 20), Bytes(data.begin() + 8, data.begin() + 12));
  EXPECT_EQ(Bytes(m.begin() + 20, m.end()), Bytes(data.begin() + 12, data.end()));
}

TEST_F(UsbMessages, AbandonedSendIsConfirmedByItsPendingCount) {
  TPipeRing& out = Pipe(4, 2, 64);
  Bytes data = Sequence(40);
  out.Write(data.data(), 40);
  engine_.OutputPipeQueue(out);
  Cycle();
  EXPECT_EQ(engine_.SendPendingRecord(out), 40u);
  out.Empty(40);
  // The board's count is not what counts now.
  Cycle(Ctrl(Confirm(4, 0)));
  EXPECT_EQ(out.Available(), 0u);
  EXPECT_FALSE(engine_.Extra(out).pendingHeld);
}

// A confirmation whose release fails is reported; the rest of its item is
// given up, and the exchange goes on.
TEST_F(UsbMessages, FailedReleaseInAConfirmationIsReportedAndEndsOnlyItsItem) {
  struct TFailingRing : TPipeRing {
    TFailingRing() : TPipeRing(4, 2, 64, 0, 1, false) {}
    void DataSignal() override { throw std::runtime_error("signal"); }
  } failing;
  TPipeRing& other = Pipe(6, 2, 64);
  engine_.PipeSet(&failing);
  Bytes data = Sequence(8);
  failing.Write(data.data(), 8);
  other.Write(data.data(), 8);
  engine_.OutputPipeQueue(failing);
  engine_.OutputPipeQueue(other);
  ASSERT_TRUE(Cycle());
  ASSERT_EQ(io_.dataOut.size(), 1u);
  Bytes item = Confirm(4, 8);  // one item, two entries
  Bytes second = Confirm(6, 8);
  item.insert(item.end(), second.begin() + 4, second.end());
  item[2] = 2;
  EXPECT_TRUE(Cycle(Ctrl(item)));
  EXPECT_EQ(io_.reports, std::vector<std::string>{"unexpected exception in 'HandleConfirm"});
  EXPECT_EQ(io_.depth, 0);
  EXPECT_EQ(other.Available(), 8u);  // its entry was not reached
  EXPECT_TRUE(Cycle(Ctrl(Confirm(6, 8))));
  EXPECT_EQ(other.Available(), 0u);
}

TEST_F(UsbMessages, ReceivePermitsAnnounceRoom) {
  struct Case {
    uint32_t bytes, block, filled;
    uint16_t permit;
  } cases[] = {
      {1024, 1, 24, 1000},
      {0x20000, 1, 0, 0},        // 65536 in 16 bits
      {0x20000, 3, 0, 65535},    // cut to whole blocks of 3
      {0x20000, 8, 0, 0},
  };
  uint32_t number = 10;
  for (const Case& c : cases) {
    TPipeRing& in = Pipe(number++, 1, c.bytes, c.block);
    Bytes fill(c.filled);
    in.Put(fill.data(), fill.size());
    engine_.PipeActivate(in);
  }
  Cycle();
  ASSERT_EQ(io_.ctrlOut.size(), 1u);
  const Bytes& m = io_.ctrlOut[0];
  ASSERT_EQ(Get16(m, 2), 4u + 4 * 4);
  EXPECT_EQ(m[4], 2);
  EXPECT_EQ(m[5], 4);
  EXPECT_EQ(m[6], 4);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Get16(m, 8 + 4 * i), 10 + i);
    EXPECT_EQ(Get16(m, 10 + 4 * i), cases[i].permit) << i;
  }
  EXPECT_TRUE(engine_.ReceiveQueue().empty());
}

TEST_F(UsbMessages, DataInFillsPipesAndConfirms) {
  TPipeRing& nine = Pipe(9, 1, 256);
  TPipeRing& full = Pipe(11, 1, 64, 8);
  Bytes forNine = Sequence(10, 0x90), forFull = Sequence(100), forAbsent = Sequence(6, 0x70);
  io_.dataIn.push_back(DataIn({{7, forAbsent, 2}, {9, forNine, 3}, {11, forFull, 0, 8}}));
  Cycle(Ctrl({}, 1));
  EXPECT_TRUE(io_.reports.empty());
  Bytes got(10);
  nine.Read(got.data(), 10);
  EXPECT_EQ(got, forNine);
  // 100 bytes for 64 bytes of room in blocks of 8: 64 taken, the pipe waits for room.
  EXPECT_EQ(full.Available(), 64u);
  EXPECT_EQ(full.transferState, TPipeRing::kWaitingRoom);
  ASSERT_EQ(io_.ctrlOut.size(), 1u);
  const Bytes& m = io_.ctrlOut[0];
  EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 8), (Bytes{1, 12, 3, 0}));
  struct Expect {
    uint16_t pipe;
    uint8_t state, hint;
    uint32_t accepted, room;
  } expect[] = {{7, 5, 0, 0, 0}, {9, 0, 2, 10, 246}, {11, 5, 0, 64, 0}};
  for (size_t i = 0; i < 3; ++i) {
    size_t at = 8 + 12 * i;
    EXPECT_EQ(Get16(m, at), expect[i].pipe);
    EXPECT_EQ(m[at + 2], expect[i].state) << i;
    EXPECT_EQ(m[at + 3], expect[i].hint) << i;
    EXPECT_EQ(Get32(m, at + 4), expect[i].accepted) << i;
    EXPECT_EQ(Get32(m, at + 8), expect[i].room) << i;
  }
  // A client read makes room: the pipe is offered again.
  full.Read(got.data(), 8);
  EXPECT_TRUE(engine_.InputPipeQueue(full));
  EXPECT_EQ(full.transferState, TPipeRing::kIdle);
}

TEST_F(UsbMessages, DataInSpanningFurtherReads) {
  TPipeRing& in = Pipe(2, 1, 4096);
  Bytes data = Sequence(600);
  Bytes m = DataIn({{2, data}});
  m[3] = 2;  // two further reads
  io_.dataIn.push_back(Bytes(m.begin(), m.begin() + 100));
  io_.dataIn.push_back(Bytes(m.begin() + 100, m.begin() + 400));
  io_.dataIn.push_back(Bytes(m.begin() + 400, m.end()));
  Cycle(Ctrl({}, 1));
  Bytes got(600);
  EXPECT_EQ(in.Read(got.data(), 600), 600u);
  EXPECT_EQ(got, data);
}

// Once a data message is taken, whole, the next may be read into the buffer:
// the I/O hears so before the confirmation goes, and only then.
TEST_F(UsbMessages, TheNextDataInReadMayStartOnceAMessageIsTakenBeforeItsConfirmation) {
  Pipe(2, 1, 4096);
  Bytes m = DataIn({{2, Sequence(600)}});
  m[3] = 1;  // one further read
  io_.dataIn.push_back(Bytes(m.begin(), m.begin() + 100));
  io_.dataIn.push_back(Bytes(m.begin() + 100, m.end()));
  Cycle(Ctrl(Confirm(5, 0)));
  EXPECT_TRUE(io_.aheads.empty());  // no data message, no read ahead
  Cycle(Ctrl({}, 1));
  ASSERT_EQ(io_.aheads.size(), 1u);
  EXPECT_EQ(io_.aheads[0].buffer, engine_.DataInBuffer());
  EXPECT_EQ(io_.aheads[0].length, TUsbMessageEngine::kDataBufferSize);
  EXPECT_EQ(io_.aheads[0].ctrlOutsBefore, io_.ctrlOut.size() - 1);
  EXPECT_EQ(io_.reads, 2);
}

TEST_F(UsbMessages, StopRequestIsAnsweredAndEndsTheThread) {
  EXPECT_FALSE(Cycle(Ctrl({3, 0, 0, 0})));
  ASSERT_EQ(io_.ctrlOut.size(), 1u);
  EXPECT_EQ(io_.ctrlOut[0], (Bytes{0xBE, 0, 4, 0, 3, 0, 0, 0}));
}

TEST_F(UsbMessages, BadSignatureIsLoggedAndQueuedMessagesDrained) {
  for (int i = 0; i < TUsbMessageEngine::kDrainLimit + 10; ++i) io_.queued.push_back({1, 2, 3, 4, 5});
  Bytes bad = Ctrl({});
  bad[0] = 0xBF;
  try {
    Cycle(bad);
    FAIL() << "no failure";
  } catch (const TUsbFailure& failure) {
    EXPECT_EQ(failure.text, "bad control message signature");
  }
  ASSERT_FALSE(io_.reports.empty());
  EXPECT_EQ(io_.reports[0].rfind("bad message signature 'BF (000000BF)' 000000BF", 0), 0u) << io_.reports[0];
  // The drain is bounded: a board that keeps talking cannot hold the thread.
  EXPECT_EQ(io_.reports.size(), 1u + TUsbMessageEngine::kDrainLimit);
  EXPECT_EQ(io_.reports[1], "Size=5: 04030201 00000005 ");
}

// Every malformed message ends the thread with an EVT_USB_ERROR, touches no
// ring beyond what it may, and leaves the lock free.
TEST_F(UsbMessages, MalformedMessagesEndTheThread) {
  struct Case {
    const char* name;
    Bytes ctrl;
    Bytes dataIn;  // delivered when the message announces one
    const char* failure;
  };
  Bytes cut = Ctrl({1, 12});  // a two-byte "item"
  Bytes data = DataIn({{9, Sequence(20)}});
  Bytes badSize = data;
  badSize[1] = 12;
  Bytes headTooBig = data;
  headTooBig[6] = 5;
  Bytes headOverCount = DataIn({{9, Sequence(2)}});
  headOverCount[6] = 3;
  Bytes pastEnd = data;
  pastEnd.resize(30);
  Bytes tooMany = data;
  tooMany[2] = 4;
  Bytes entriesPast = Bytes{0, 16, 3, 0, 9, 0, 0, 0};
  Bytes twoEntries = DataIn({{9, Sequence(6)}, {10, Sequence(4)}});
  twoEntries.resize(twoEntries.size() - 2);  // the second body cut, though the count of bytes suffices without padding
  Bytes badType = data;
  badType[0] = 1;
  Bytes longer = Ctrl(Confirm(4, 8));
  longer[2] = 40;
  const Case cases[] = {
      {"short message", {0xBE, 0}, {}, "bad control message size"},
      {"length past the bytes", longer, {}, "bad control size of packtes"},
      {"cut item header", cut, {}, "inconsistent message"},
      {"item past the length", Ctrl({2, 2, 5, 0, 1, 0}), {}, "inconsistent message"},
      {"unknown item type", Ctrl({7, 0, 0, 0}), {}, "unknown message"},
      {"confirmation entry below 12", Ctrl(Confirm(4, 8, 0, 0, 8)), {}, "bad control message"},
      {"notice entry below 2", Ctrl({2, 1, 1, 0, 4}), {}, "bad control message"},
      {"head size above 4", Ctrl(Confirm(4, 8, 0, 5)), {}, "bad control message"},
      {"confirms more than was sent", Ctrl(Confirm(4, 9)), {}, "bad control message"},
      {"DataIn entry size not 16", Ctrl({}, 1), badSize, "bad send message"},
      {"DataIn four entries", Ctrl({}, 1), tooMany, "bad send message"},
      {"DataIn entries past the bytes", Ctrl({}, 1), entriesPast, "bad send message"},
      {"DataIn head above 4", Ctrl({}, 1), headTooBig, "bad transfer size"},
      {"DataIn head above count", Ctrl({}, 1), headOverCount, "bad transfer size"},
      {"DataIn body past the bytes", Ctrl({}, 1), pastEnd, "bad transfer size"},
      {"DataIn padded body past the end", Ctrl({}, 1), twoEntries, "bad transfer size"},
      {"DataIn bad header type", Ctrl({}, 1), badType, "bad send message header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIo io;
    TUsbMessageEngine engine(&io);
    TPipeRing out(4, 2, 64, 0, 1, false), in(9, 1, 64, 0, 1, false);
    engine.PipeSet(&out);
    engine.PipeSet(&in);
    Bytes eight = Sequence(8);
    out.Write(eight.data(), 8);
    engine.OutputPipeQueue(out);
    engine.ControlLoop(0);  // DataOut of 8 bytes outstanding
    if (!c.dataIn.empty()) io.dataIn.push_back(c.dataIn);
    std::memcpy(engine.CtrlInBuffer(), c.ctrl.data(), c.ctrl.size());
    engine.state |= TUsbMessageEngine::kCtrlInArrived;
    try {
      engine.ControlLoop(uint32_t(c.ctrl.size()));
      ADD_FAILURE() << "accepted";
    } catch (const TUsbFailure& failure) {
      EXPECT_EQ(failure.text, c.failure);
    }
    EXPECT_FALSE(io.reports.empty());
    EXPECT_EQ(io.depth, 0);
    EXPECT_EQ(out.Available(), 8u);
    EXPECT_LE(in.Available(), 6u);
  }
}

TEST_F(UsbMessages, WriteFailuresEndTheThread) {
  TPipeRing& out = Pipe(4, 2, 64);
  Bytes data = Sequence(8);
  out.Write(data.data(), 8);
  engine_.OutputPipeQueue(out);
  io_.writesWork = false;
  try {
    Cycle();
    FAIL();
  } catch (const TUsbFailure& failure) {
    EXPECT_EQ(failure.text, "data write failure");
  }
}

TEST_F(UsbMessages, ControlWriteFailureEndsTheThreadUnlessTheBoardAskedToStop) {
  // A confirmation the board never takes is a failure.
  Pipe(2, 1, 64);
  io_.dataIn.push_back(DataIn({{2, Sequence(8)}}));
  io_.writesWork = false;
  try {
    Cycle(Ctrl({}, 1));
    FAIL();
  } catch (const TUsbFailure& failure) {
    EXPECT_EQ(failure.text, "control write failure");
  }
  // A board that asked to stop may have left before its answer: the exchange just ends.
  io_.logs.clear();
  EXPECT_FALSE(Cycle(Ctrl({3, 0, 0, 0})));
  EXPECT_TRUE(io_.logs.empty());
  EXPECT_TRUE(io_.reports.empty());
}

}  // namespace
