// The PC side of the PCI transfer areas against the board's side, stepped in
// one thread over one window and a bridge with the two doorbells.
#include "pci_transfer.h"
#include "pipe_definition.h"

#include <ZavSharedArea.h>
#include <pci_transfer_board.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace zavarea;

struct Bridge : TBridgeRegisters, zavsim::BoardDoorbells {
  uint32_t Read32(uint32_t offset) override {
    if (offset == kRegPcDoorbell) return pcDoorbell;
    if (offset == kRegBoardDoorbell) return boardDoorbell;
    if (offset == kRegInterrupt)
      return 0x40300 | (boardDoorbell ? kIntDoorbellActive : 0) | (dmaDone ? kIntDma0Active : 0);
    if (offset == kRegDma0Descriptor) return dmaDescriptor;
    return 0;
  }
  void Write32(uint32_t offset, uint32_t value) override {
    if (offset == kRegPcDoorbell) pcDoorbell |= value;
    if (offset == kRegBoardDoorbell) boardDoorbell &= ~value;
    if (offset == kRegDma0Descriptor) dmaDescriptor = value;
    if (offset == kRegBoardDoorbell) Once(afterPcTook);
  }
  void Write8(uint32_t offset, uint8_t value) override {
    if (offset == kRegDma0Command) dmaCommand = value;
    if (offset == kRegDma0Command && value == 8) dmaDone = false;
    if (offset == kRegDma0Command && value == 3 && dmaDoneAtStart) dmaDone = true;
  }
  uint32_t PcTake() override {
    uint32_t bits = pcDoorbell;
    pcDoorbell = 0;
    Once(afterBoardTook);
    return bits;
  }
  void Ring(uint32_t bits) override { boardDoorbell |= bits; }
  static void Once(std::function<void()>& step) {
    if (!step) return;
    auto run = std::move(step);
    step = nullptr;
    run();
  }

  // What the other side does between one side's taking its doorbell bits and
  // its acting on them: the two sides run at once.
  std::function<void()> afterBoardTook, afterPcTook;

  uint32_t pcDoorbell = 0, boardDoorbell = 0;
  uint8_t dmaCommand = 0;
  uint32_t dmaDescriptor = 0;
  bool dmaDone = false;
  bool dmaDoneAtStart = false;  // the transfer is over before the PC reads a register again
};

// A ring that counts how often the engine unlocks its pages.
struct CountingRing : TPipeRing {
  using TPipeRing::TPipeRing;
  void PagesUnlock() override { ++unlocks; }
  int unlocks = 0;
};

class PciTransfer : public ::testing::Test {
 protected:
  PciTransfer() : window_(0x8000, 0), engine_(bridge_, window_.data(), window_.size()), board_(window_.data(), bridge_) {
    // As the board leaves the areas when ZAVL starts.
    for (uint32_t area : {kSendArea, kReceiveArea}) {
      for (uint32_t slot = 0; slot < kRingSlots; ++slot) Set16(window_.data() + area, kRing + slot * 2, kNoPipe);
      for (uint32_t entry = 0; entry < kRequestCount; ++entry) Set16(window_.data() + area, Entry(entry), kNoPipe);
    }
  }

  // One turn of each side: the board serves its doorbell, the PC its interrupt.
  void Turn() {
    board_.Service();
    if (bridge_.boardDoorbell) engine_.TransferComplete();
  }

  uint8_t* Send() { return window_.data() + kSendArea; }
  uint8_t* Receive() { return window_.data() + kReceiveArea; }

  std::vector<uint8_t> window_;
  Bridge bridge_;
  TPciTransferEngine engine_;
  zavsim::TransferAreaBoard board_;
};

TEST_F(PciTransfer, StreamsBothWaysThroughSmallPipesWithoutLosingAByte) {
  // PC to board: pipe 2, 8 KiB ring of 2-byte elements, blocks of 2 elements;
  // the board's input pipe holds 3000 bytes and its task drains it slowly.
  TPipeRing toBoard(2, PIPEDIR_IN, 4096, 1, 2, true);
  // Board to PC: pipe 3, a 5000-byte ring of bytes; the board offers blocks of 8.
  TPipeRing fromBoard(3, PIPEDIR_OUT, 5000, 0, 1, true);
  engine_.PipeSet(&toBoard);
  engine_.PipeSet(&fromBoard);
  board_.InputPipeAdd(2, 3000, 4);
  board_.OutputPipeAdd(3, 20000, 8);

  constexpr size_t kBytes = 200000;
  auto pattern = [](size_t i, uint8_t salt) { return static_cast<uint8_t>(i * 131 + i / 251 + salt); };
  size_t written = 0, boardRead = 0, boardWritten = 0, read = 0;
  bool waitedForRoom = false, waitedForNotice = false;
  uint8_t chunk[7001];
  for (int turn = 0; turn < 100000 && (boardRead < kBytes || read < kBytes); ++turn) {
    size_t n = std::min<size_t>(kBytes - written, 1000 + turn % 6000) & ~size_t{1};
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern(written + i, 1);
    written += toBoard.Write(chunk, n);
    engine_.OutputPipeQueue(toBoard);

    n = board_.InputRead(2, chunk, 1 + turn % 1500);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(chunk[i], pattern(boardRead + i, 1)) << boardRead + i;
    boardRead += n;

    n = std::min<size_t>(kBytes - boardWritten, 3000 + turn % 4000);
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern(boardWritten + i, 7);
    boardWritten += board_.OutputWrite(3, chunk, n);

    n = fromBoard.Read(chunk, 1 + turn % 7000);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(chunk[i], pattern(read + i, 7)) << read + i;
    read += n;
    engine_.InputPipeQueue(fromBoard);
    Turn();
    waitedForRoom |= fromBoard.transferState == TPipeRing::kWaitingRoom;
    waitedForNotice |= toBoard.transferState == TPipeRing::kWaitingNotice;
  }
  EXPECT_EQ(boardRead, kBytes);
  EXPECT_EQ(read, kBytes);
  EXPECT_EQ(fromBoard.TakeCursor(), kBytes);
  // Both directions had to wait for room on the way.
  EXPECT_TRUE(waitedForRoom);
  EXPECT_TRUE(waitedForNotice);
}

TEST_F(PciTransfer, SendsMoveWholeBlocksAndAbortedSendsDropTheirData) {
  TPipeRing pipe(4, PIPEDIR_IN, 1024, 0, 4, true);  // binary, blocks of 4 bytes
  engine_.PipeSet(&pipe);
  board_.InputPipeAdd(4, 1 << 16, 4);
  uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  pipe.Write(data, sizeof data);
  engine_.OutputPipeQueue(pipe);
  EXPECT_EQ(Get32(Send(), Entry(0) + kEntryOffered), 8u);
  EXPECT_EQ(Get32(Send(), Entry(0) + kEntryBlock), 4u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kSendPosted);
  EXPECT_EQ(bridge_.pcDoorbell, kPcSendPosted);

  // Aborted before the board took it: the PC drops what it offered.
  EXPECT_EQ(engine_.SendAbort(4), 8u);
  EXPECT_EQ(engine_.SendAbort(5), 0u);
  Turn();
  EXPECT_EQ(board_.InputFill(4), 0u);
  EXPECT_EQ(pipe.Available(), 2u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kIdle);
  EXPECT_TRUE(engine_.SendQueue().empty());  // 2 bytes are less than a block
  EXPECT_FALSE(Get32(Send(), kFlags) & kFlagSending);
}

TEST_F(PciTransfer, AnOfferLargerThanTheRoomWaitsForAClientRead) {
  TPipeRing pipe(6, PIPEDIR_OUT, 100, 1, 1, true);  // 200 bytes of room
  engine_.PipeSet(&pipe);
  board_.OutputPipeAdd(6, 4096, 12);
  std::vector<uint8_t> data(1000, 0x5A);
  board_.OutputWrite(6, data.data(), data.size());
  board_.Service();
  engine_.TransferComplete();
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryAccepted), 192u);  // room rounded down to blocks of 12
  EXPECT_TRUE(Get32(Receive(), Entry(0) + kEntryFlags) & kEntryWaitsForNotice);
  EXPECT_EQ(pipe.transferState, TPipeRing::kWaitingRoom);
  EXPECT_EQ(pipe.Available(), 192u);
  // The board waits: no new offer until the PC says there is room.
  for (int turn = 0; turn < 3; ++turn) Turn();
  EXPECT_EQ(pipe.Available(), 192u);

  uint8_t out[64];
  EXPECT_EQ(pipe.Read(out, sizeof out), 64u);
  engine_.InputPipeQueue(pipe);
  EXPECT_EQ(Get16(Receive(), kRing), 6u);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveRingUpdated);
  for (int turn = 0; turn < 3; ++turn) Turn();
  EXPECT_EQ(pipe.Available(), 128u + 72u);  // the 72 bytes of room hold six blocks
}

// Room notices that cross the other side's doorbell: each side must keep a
// notice that arrives before the answer it belongs to, or the pipe stops for
// good once nothing else moves.
TEST_F(PciTransfer, ReceiveNoticeSentBeforeTheBoardTookTheAnswerKeepsThePipeFlowing) {
  TPipeRing pipe(6, PIPEDIR_OUT, 100, 1, 1, true);  // 200 bytes of room
  engine_.PipeSet(&pipe);
  board_.OutputPipeAdd(6, 4096, 12);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  board_.OutputWrite(6, data.data(), data.size());
  for (bool boardWalksFirst : {false, true}) {
    SCOPED_TRACE(boardWalksFirst ? "the board walks its ring before it takes the answer" : "answer still pending");
    board_.Service();  // offers what the pipe holds
    auto answerAndRead = [&] {
      engine_.TransferComplete();  // takes 192 bytes; the pipe waits for room
      ASSERT_EQ(pipe.transferState, TPipeRing::kWaitingRoom);
      uint8_t out[64];
      ASSERT_EQ(pipe.Read(out, sizeof out), 64u);
      engine_.InputPipeQueue(pipe);  // the board has not taken the answer yet
      EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveAnswered);
      EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveRingUpdated);
    };
    if (boardWalksFirst) {
      bridge_.pcDoorbell = kPcReceiveRingUpdated;  // an earlier pipe's notice
      bridge_.afterBoardTook = answerAndRead;
      board_.Service();
    } else {
      answerAndRead();
    }
    std::vector<uint8_t> got;
    for (int turn = 0; turn < 200 && got.size() < 996 - 64; ++turn) {
      Turn();
      uint8_t out[100];
      size_t n = pipe.Read(out, sizeof out);
      got.insert(got.end(), out, out + n);
      engine_.InputPipeQueue(pipe);
    }
    ASSERT_EQ(got.size(), 996u - 64u);  // whole blocks of 12
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 64));
    board_.OutputWrite(6, data.data(), 996);  // the next round starts where this one ended
    std::rotate(data.begin(), data.begin() + 996, data.end());
  }
}

TEST_F(PciTransfer, SendNoticeRungBeforeThePcTookTheSendDoneKeepsThePipeFlowing) {
  TPipeRing toBoard(2, PIPEDIR_IN, 2048, 1, 2, true);
  engine_.PipeSet(&toBoard);
  board_.InputPipeAdd(2, 100, 4);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(toBoard.Write(data.data(), data.size()), data.size());
  engine_.OutputPipeQueue(toBoard);
  // The PC takes an earlier notice's bit; before it walks its ring the board
  // takes 100 bytes, a task drains them and the board rings the pipe's notice.
  std::vector<uint8_t> got(100);
  bridge_.boardDoorbell = kBoardSendRingNotice;
  bridge_.afterPcTook = [&] {
    board_.Service();
    ASSERT_EQ(board_.InputRead(2, got.data(), got.size()), 100u);
    board_.Service();
    ASSERT_EQ(Get16(Send(), kRing), 2u);
  };
  engine_.TransferComplete();
  for (int turn = 0; turn < 200 && got.size() < data.size(); ++turn) {
    Turn();
    uint8_t out[64];
    size_t n = board_.InputRead(2, out, sizeof out);
    got.insert(got.end(), out, out + n);
  }
  EXPECT_EQ(got, data);
}

TEST_F(PciTransfer, HostileBoardEntriesAreSkipped) {
  TPipeRing pipe(7, PIPEDIR_OUT, 4096, 0, 1, true);
  TPipeRing out(7, PIPEDIR_IN, 4096, 0, 1, true);
  engine_.PipeSet(&pipe);
  engine_.PipeSet(&out);
  struct Case {
    const char* what;
    uint16_t pipe;
    uint32_t offered;
    uint32_t block;
    uint32_t accepted;
  } cases[] = {
      {"offer past the area", 7, kDataSize + 1, 1, 0},
      {"offer of 4 GiB", 7, 0xFFFFFFFF, 1, 0},
      {"pipe number past the table", 300, 16, 1, 0xEEEE},
      {"pipe with no input side", 8, 16, 1, 0xEEEE},
      {"block size 0", 7, 16, 0, 16},
      {"block larger than the offer", 7, 16, 0xFFFFFFFF, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = pipe.Available();
    Set16(Receive(), Entry(0) + kEntryPipe, c.pipe);
    Set32(Receive(), Entry(0) + kEntryOffered, c.offered);
    Set32(Receive(), Entry(0) + kEntryBlock, c.block);
    Set32(Receive(), Entry(0) + kEntryAccepted, 0xEEEE);
    bridge_.Ring(kBoardReceivePosted);
    engine_.TransferComplete();
    EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryAccepted), c.accepted);
    EXPECT_EQ(pipe.Available() - before, c.accepted == 0xEEEE ? 0 : c.accepted);
    EXPECT_TRUE(bridge_.PcTake() & kPcReceiveAnswered);
  }

  // A ring notice for a pipe that waits for none, and one naming no pipe,
  // only free their slots; nothing was re-queued, so the PC says so.
  Set16(Send(), kRing, 7);
  Set16(Send(), kRing + 2, 0x1234);
  bridge_.Ring(kBoardSendRingNotice);
  engine_.TransferComplete();
  EXPECT_EQ(Get16(Send(), kRing), kNoPipe);
  EXPECT_EQ(Get16(Send(), kRing + 2), kNoPipe);
  EXPECT_EQ(Get32(Send(), kSendReadIndex), 2u);
  EXPECT_EQ(bridge_.PcTake(), kPcSendRingDone);
  // A send-done naming another pipe, or claiming more than was offered, moves
  // no cursor past the pipe's data.
  uint8_t data[16] = {};
  out.Write(data, sizeof data);
  engine_.OutputPipeQueue(out);
  Set32(Send(), Entry(0) + kEntryAccepted, 0x7FFFFFFF);
  bridge_.Ring(kBoardSendDone);
  engine_.TransferComplete();
  EXPECT_EQ(out.Available(), 0u);
  EXPECT_EQ(out.TakeCursor(), 16u);
}

TEST_F(PciTransfer, TheBoardTakesWhatFitsAndTellsWhenRoomFrees) {
  board_.InputPipeAdd(9, 100, 8);
  struct {
    const char* what;
    uint16_t pipe;
    uint32_t offered;
    uint8_t cancel;
    uint32_t accepted;
    bool waits;
  } cases[] = {
      {"no such pipe", 10, 16, 0, 0, false},
      {"offer past the area", 9, kDataSize + 8, 0, 0, false},
      {"cancelled", 9, 16, 1, 0, false},
      {"fits", 9, 40, 0, 40, false},
      {"room rounded down to blocks", 9, 64, 0, 56, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Set16(Send(), Entry(0) + kEntryPipe, c.pipe);
    Send()[Entry(0) + kEntryCancel] = c.cancel;
    Set32(Send(), Entry(0) + kEntryOffered, c.offered);
    Set32(Send(), Entry(0) + kEntryBlock, 8);
    Set32(Send(), Entry(0) + kEntryFlags, 0);
    Set16(Send(), Entry(1) + kEntryPipe, kNoPipe);
    bridge_.pcDoorbell = kPcSendPosted;
    board_.Service();
    EXPECT_EQ(Get32(Send(), Entry(0) + kEntryAccepted), c.accepted);
    EXPECT_EQ((Get32(Send(), Entry(0) + kEntryFlags) & kEntryWaitsForNotice) != 0, c.waits);
    EXPECT_TRUE(bridge_.boardDoorbell & kBoardSendDone);
    bridge_.boardDoorbell = 0;
  }
  EXPECT_EQ(board_.InputFill(9), 96u);
  // Less than a block of room: no notice yet; a block of room: pipe 9 in the ring.
  uint8_t data[8];
  board_.InputRead(9, data, 3);
  board_.Service();
  EXPECT_EQ(Get16(Send(), kRing), kNoPipe);
  board_.InputRead(9, data, 8);
  board_.Service();
  EXPECT_EQ(Get16(Send(), kRing), 9u);
  EXPECT_EQ(bridge_.boardDoorbell, kBoardSendRingNotice);
}

TEST_F(PciTransfer, DmaSendsShareABatchAndDescribeEveryPagePiece) {
  Set32(Send(), kFlags, kFlagDma);
  std::vector<std::unique_ptr<TPipeRing>> pipes;
  std::vector<uint8_t> data(40000, 1);
  for (uint32_t number = 2; number < 7; ++number) {
    pipes.push_back(std::make_unique<TPipeRing>(number, PIPEDIR_IN, 16384, 2, 1, true));  // 64 KiB rings
    TPipeRing& pipe = *pipes.back();
    for (uint64_t page = 0; page < 16; ++page) pipe.pages.push_back(0x100000 * number + page * 4096);
    pipe.Write(data.data(), data.size());
  }
  pipes[1]->pages.clear();  // pipe 3 cannot move by DMA: it waits at the queue's end
  // Pipe 4's pages are scattered: one descriptor per page.
  for (uint64_t page = 0; page < 16; ++page) pipes[2]->pages[page] = 0x900000 - page * 0x10000;
  for (auto& pipe : pipes) {
    engine_.PipeSet(pipe.get());
    engine_.OutputPipeQueue(*pipe);  // the first starts a batch of its own
  }
  // The first batch held pipe 2 alone: all of its 40000 bytes, one descriptor.
  EXPECT_EQ(Get32(Send(), Entry(0) + kEntryOffered), 40000u);
  EXPECT_EQ(Get16(Send(), Entry(0) + kEntryDescriptors), 1u);
  EXPECT_EQ(Get16(Send(), Entry(1) + kEntryPipe), kNoPipe);
  EXPECT_EQ(Get32(Send(), kData), 0x200000u);
  EXPECT_EQ(Get32(Send(), kData + 8), 40000u);

  // The board takes half of it; the next batch shares 64 KiB among four pipes.
  Set32(Send(), Entry(0) + kEntryAccepted, 20000);
  bridge_.Ring(kBoardSendDone);
  engine_.TransferComplete();
  struct {
    uint16_t pipe;
    uint32_t offered;
    uint16_t descriptors;
  } expected[] = {{4, 16384, 4}, {5, 16384, 1}, {6, 16384, 1}, {2, 16384, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Get16(Send(), Entry(i) + kEntryPipe), expected[i].pipe);
    EXPECT_EQ(Get32(Send(), Entry(i) + kEntryOffered), expected[i].offered);
    EXPECT_EQ(Get16(Send(), Entry(i) + kEntryDescriptors), expected[i].descriptors);
  }
  // Pipe 2 goes on from where the board stopped: 20000 bytes into its ring.
  uint32_t first = Get16(Send(), Entry(3) + kEntryFirstDescriptor);
  EXPECT_EQ(Get32(Send(), kData + first * 16), 0x200000u + 20000u);
  EXPECT_EQ(Get32(Send(), kFreeDescriptor), 7u);
  ASSERT_EQ(engine_.SendQueue().size(), 5u);
  EXPECT_EQ(engine_.SendQueue().back()->pipeNumber, 3u);
  // Scattered pages: each piece its own descriptor, within its page.
  uint32_t scattered = Get16(Send(), Entry(0) + kEntryFirstDescriptor);
  for (uint32_t piece = 0; piece < 4; ++piece) {
    EXPECT_EQ(Get32(Send(), kData + (scattered + piece) * 16), 0x900000u - piece * 0x10000u);
    EXPECT_EQ(Get32(Send(), kData + (scattered + piece) * 16 + 8), 4096u);
  }
}

TEST_F(PciTransfer, DmaReceivesSplitTheBoardsDescriptorsAtPageBreaks) {
  Set32(Receive(), kFlags, kFlagDma);
  const uint32_t table = 0xFFC04000;  // the board's local address of the receive area
  Set32(Receive(), kTableAddress, table);
  CountingRing pipe(3, PIPEDIR_OUT, 16384, 0, 1, true);
  pipe.pages = {0x10000, 0x30000, 0x50000, 0x70000};
  engine_.PipeSet(&pipe);
  // The board offers 10000 bytes through two descriptors of 5000 at local
  // 0x1000 and 0x3000; descriptors from index 2 are free.
  Set16(Receive(), Entry(0) + kEntryPipe, 3);
  Set16(Receive(), Entry(0) + kEntryDescriptors, 2);
  Set16(Receive(), Entry(0) + kEntryFirstDescriptor, 0);
  Set32(Receive(), Entry(0) + kEntryOffered, 10000);
  Set32(Receive(), Entry(0) + kEntryBlock, 4);
  Set16(Receive(), Entry(1) + kEntryPipe, kNoPipe);
  Set32(Receive(), kData + kDescLocal, 0x1000);
  Set32(Receive(), kData + kDescCount, 5000);
  Set32(Receive(), kData + 16 + kDescLocal, 0x3000);
  Set32(Receive(), kData + 16 + kDescCount, 5000);
  Set32(Receive(), kFreeDescriptor, 2);
  bridge_.Ring(kBoardReceivePosted);
  engine_.TransferComplete();

  EXPECT_EQ(bridge_.dmaCommand, 3);
  EXPECT_EQ(bridge_.dmaDescriptor, table | kNextToPc);
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryAccepted), 10000u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kDmaReceive);
  // Walk the chain as the bridge would: pieces in ring order, local
  // addresses continuing, the last one ending the chain.
  struct Piece {
    uint32_t pci, local, count;
  } expected[] = {{0x10000, 0x1000, 4096}, {0x30000, 0x2000, 904}, {0x30000 + 904, 0x3000, 3192},
                  {0x50000, 0x3000 + 3192, 1808}};
  uint32_t at = (bridge_.dmaDescriptor & ~0xFu) - table;
  for (const Piece& piece : expected) {
    ASSERT_LT(at, kDataSize);
    EXPECT_EQ(Get32(Receive(), at + kDescPci), piece.pci);
    EXPECT_EQ(Get32(Receive(), at + kDescLocal), piece.local);
    EXPECT_EQ(Get32(Receive(), at + kDescCount), piece.count);
    uint32_t next = Get32(Receive(), at + kDescNext);
    EXPECT_TRUE(next & kNextToPc);
    if (&piece == &expected[3]) { EXPECT_TRUE(next & kNextEndOfChain); }
    at = (next & ~0xFu) - table;
  }
  EXPECT_EQ(Get32(Receive(), kFreeDescriptor), 4u);

  // DMA done: the ring holds the bytes without a copy; the board is answered.
  bridge_.dmaDone = true;
  engine_.TransferComplete();
  EXPECT_EQ(pipe.Available(), 10000u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kIdle);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveAnswered);
  EXPECT_EQ(pipe.unlocks, 0);  // locked for the next round, not again each time

  // Not enough board descriptors for the room's bytes: the board is told that
  // all was taken (it drops them) and the free index is restored.
  TPipeRing other(4, PIPEDIR_OUT, 16384, 0, 1, true);
  other.pages = {0x90000, 0xB0000, 0xD0000, 0xF0000};
  engine_.PipeSet(&other);
  Set16(Receive(), Entry(0) + kEntryPipe, 4);
  Set16(Receive(), Entry(0) + kEntryDescriptors, 1);
  Set32(Receive(), kData + kDescCount, 100);
  Set32(Receive(), Entry(0) + kEntryOffered, 1000);
  Set32(Receive(), kFreeDescriptor, 2);
  bridge_.PcTake();
  bridge_.Ring(kBoardReceivePosted);
  engine_.TransferComplete();
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryAccepted), 1000u);
  EXPECT_EQ(Get32(Receive(), kFreeDescriptor), 2u);
  EXPECT_EQ(other.transferState, TPipeRing::kIdle);
  EXPECT_EQ(other.Available(), 0u);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveAnswered);
}

TEST_F(PciTransfer, DmaReceiveTakesWhatTheFreeDescriptorsCoverAndLosesNothing) {
  Set32(Receive(), kFlags, kFlagDma);
  const uint32_t table = 0xFFC04000;
  Set32(Receive(), kTableAddress, table);
  // A ring of 16 pages, no two adjacent: one descriptor per page.
  TPipeRing pipe(3, PIPEDIR_OUT, 65536, 0, 1, true);
  for (uint32_t page = 0; page < 16; ++page) pipe.pages.push_back(0x100000 + page * 0x2000);
  engine_.PipeSet(&pipe);
  // One board descriptor of 40000 bytes; only three descriptors are free
  // behind it, so four pages' worth fits this round.
  Set16(Receive(), Entry(0) + kEntryPipe, 3);
  Set16(Receive(), Entry(0) + kEntryDescriptors, 1);
  Set16(Receive(), Entry(0) + kEntryFirstDescriptor, 0);
  Set32(Receive(), Entry(0) + kEntryOffered, 40000);
  Set32(Receive(), Entry(0) + kEntryBlock, 1000);
  Set32(Receive(), Entry(0) + kEntryFlags, 0);
  Set16(Receive(), Entry(1) + kEntryPipe, kNoPipe);
  Set32(Receive(), kData + kDescLocal, 0x1000);
  Set32(Receive(), kData + kDescCount, 40000);
  Set32(Receive(), kFreeDescriptor, kDescriptorCount - 3);
  bridge_.Ring(kBoardReceivePosted);
  engine_.TransferComplete();

  ASSERT_EQ(bridge_.dmaCommand, 3);
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryAccepted), 16000u);  // whole blocks of the 16384 covered
  EXPECT_FALSE(Get32(Receive(), Entry(0) + kEntryFlags) & kEntryWaitsForNotice);
  EXPECT_EQ(Get32(Receive(), kFreeDescriptor), kDescriptorCount);
  uint32_t at = (bridge_.dmaDescriptor & ~0xFu) - table, described = 0;
  for (int piece = 0; piece < 4; ++piece) {
    ASSERT_LT(at, kDataSize);
    EXPECT_EQ(Get32(Receive(), at + kDescPci), 0x100000u + piece * 0x2000u);
    described += Get32(Receive(), at + kDescCount);
    uint32_t next = Get32(Receive(), at + kDescNext);
    EXPECT_EQ(piece == 3, (next & kNextEndOfChain) != 0);
    at = (next & ~0xFu) - table;
  }
  EXPECT_EQ(described, 16000u);

  bridge_.dmaDone = true;
  engine_.TransferComplete();
  EXPECT_EQ(pipe.Available(), 16000u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kIdle);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveAnswered);
}

TEST_F(PciTransfer, DmaReceiveDoneByTheNextRegisterReadIsAnsweredWithoutItsInterrupt) {
  Set32(Receive(), kFlags, kFlagDma);
  Set32(Receive(), kTableAddress, 0xFFC04000);
  TPipeRing pipe(3, PIPEDIR_OUT, 16384, 0, 1, true);
  pipe.pages = {0x10000, 0x11000, 0x12000, 0x13000};
  engine_.PipeSet(&pipe);
  Set16(Receive(), Entry(0) + kEntryPipe, 3);
  Set16(Receive(), Entry(0) + kEntryDescriptors, 1);
  Set16(Receive(), Entry(0) + kEntryFirstDescriptor, 0);
  Set32(Receive(), Entry(0) + kEntryOffered, 6000);
  Set32(Receive(), Entry(0) + kEntryBlock, 4);
  Set32(Receive(), Entry(0) + kEntryFlags, 0);
  Set16(Receive(), Entry(1) + kEntryPipe, kNoPipe);
  Set32(Receive(), kData + kDescLocal, 0x1000);
  Set32(Receive(), kData + kDescCount, 6000);
  Set32(Receive(), kFreeDescriptor, 1);
  bridge_.dmaDoneAtStart = true;
  bridge_.Ring(kBoardReceivePosted);
  engine_.TransferComplete();

  // One interrupt: the transfer started, finished, was acknowledged and answered.
  EXPECT_EQ(bridge_.dmaCommand, 8);
  EXPECT_FALSE(bridge_.dmaDone);
  EXPECT_EQ(pipe.Available(), 6000u);
  EXPECT_EQ(pipe.transferState, TPipeRing::kIdle);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveAnswered);
}

// A batch where one pipe has room and the next has none: the full one is told
// to wait, and the notice goes out once a client read makes room.
TEST_F(PciTransfer, DmaBatchPipeWithoutRoomGetsItsNoticeAfterARead) {
  Set32(Receive(), kFlags, kFlagDma);
  Set32(Receive(), kTableAddress, 0xFFC04000);
  TPipeRing roomy(3, PIPEDIR_OUT, 16384, 0, 1, true), full(4, PIPEDIR_OUT, 100, 1, 1, true);
  roomy.pages = {0x10000, 0x30000, 0x50000, 0x70000};
  full.pages = {0x90000};
  engine_.PipeSet(&roomy);
  engine_.PipeSet(&full);
  std::vector<uint8_t> filler(full.Room(), 1);
  full.Put(filler.data(), filler.size());
  ASSERT_EQ(full.Room(), 0u);
  for (uint32_t index : {0u, 1u}) {
    Set16(Receive(), Entry(index) + kEntryPipe, static_cast<uint16_t>(3 + index));
    Set16(Receive(), Entry(index) + kEntryDescriptors, 1);
    Set16(Receive(), Entry(index) + kEntryFirstDescriptor, static_cast<uint16_t>(index));
    Set32(Receive(), Entry(index) + kEntryOffered, 1000);
    Set32(Receive(), Entry(index) + kEntryBlock, 4);
    Set32(Receive(), Entry(index) + kEntryFlags, 0);
    Set32(Receive(), kData + index * 16 + kDescLocal, 0x1000 + index * 0x1000);
    Set32(Receive(), kData + index * 16 + kDescCount, 1000);
  }
  Set16(Receive(), Entry(2) + kEntryPipe, kNoPipe);
  Set32(Receive(), kFreeDescriptor, 2);
  bridge_.Ring(kBoardReceivePosted);
  engine_.TransferComplete();
  ASSERT_EQ(bridge_.dmaCommand, 3);
  EXPECT_EQ(Get32(Receive(), Entry(1) + kEntryAccepted), 0u);
  EXPECT_TRUE(Get32(Receive(), Entry(1) + kEntryFlags) & kEntryWaitsForNotice);

  bridge_.dmaDone = true;
  engine_.TransferComplete();
  EXPECT_EQ(roomy.Available(), 1000u);
  EXPECT_EQ(full.transferState, TPipeRing::kWaitingRoom);
  bridge_.PcTake();  // the board has taken the answer
  uint8_t out[64];
  ASSERT_EQ(full.Read(out, sizeof out), 64u);
  engine_.InputPipeQueue(full);
  EXPECT_EQ(Get16(Receive(), kRing), 4u);
  EXPECT_TRUE(bridge_.pcDoorbell & kPcReceiveRingUpdated);
}

TEST(PciDmaSegment, PiecesFollowContiguousPagesAndStopAtTheRingEnd) {
  // Ring of 4 pages starting 0x100 into its first; pages 1 and 2 adjacent.
  const std::vector<uint64_t> pages = {0x10000, 0x50000, 0x51000, 0x20000, 0x30000};
  const uint64_t ring = 4 * 4096;
  struct {
    const char* what;
    uint64_t position;
    uint32_t wanted;
    uint64_t address;
    uint32_t length;
  } cases[] = {
      {"inside the first page", 0, 100, 0x10100, 100},
      {"up to the first page's end", 0, 8192, 0x10100, 4096 - 0x100},
      {"adjacent pages merge", 4096 - 0x100, 9000, 0x50000, 8192},
      {"merging stops at a gap", 4096 - 0x100 + 8192, 9000, 0x20000, 4096},
      {"never past the ring's end", ring - 10, 4096, 0x30000 + 0x100 - 10, 10},
      {"the ring's end is its start", ring, 16, 0x10100, 16},
  };
  for (auto& c : cases) {
    uint32_t length = 99;
    EXPECT_EQ(PciDmaSegment(pages, 0x100, ring, c.position, c.wanted, &length), c.address) << c.what;
    EXPECT_EQ(length, c.length) << c.what;
  }
  uint32_t length = 99;
  EXPECT_EQ(PciDmaSegment({0x10000}, 0, ring, 5000, 16, &length), 0u);  // no page for the position
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(PciDmaSegment({}, 0, ring, 0, 16, &length), 0u);
}

}  // namespace
