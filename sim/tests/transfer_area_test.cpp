// The board's side of the transfer areas, driven the way the PC drives them:
// entries and descriptors written into the window, doorbells rung, DMA run by
// a bridge stand-in that copies between a host memory and the board's staging.
#include <ZavSharedArea.h>
#include <pci_transfer_board.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using namespace zavarea;

constexpr uint32_t kAreas = 0xFFF00000;    // board address of the window
constexpr uint32_t kStaging = 0xFFE00000;  // board address of the staging memory
constexpr uint32_t kStagingSize = 0x20000;

struct Bridge : zavsim::BoardDoorbells {
  uint32_t PcTake() override {
    uint32_t bits = pc;
    pc = 0;
    return bits;
  }
  void Ring(uint32_t bits) override { board |= bits; }
  // Channel 1 as the bridge runs it: descriptors in board memory, PC to board.
  bool SendDma(uint32_t at) override {
    ++dmaRuns;
    for (int n = 0; n < 600; ++n) {
      uint32_t d = at - kAreas;
      if (d >= window->size()) return false;
      uint32_t pci = Get32(window->data(), d + kDescPci), local = Get32(window->data(), d + kDescLocal);
      uint32_t count = Get32(window->data(), d + kDescCount), next = Get32(window->data(), d + kDescNext);
      if (next & kNextToPc) return false;
      std::memcpy(staging->data() + (local - kStaging), host->data() + pci, count);
      if (next & kNextEndOfChain) return true;
      at = next & ~0xFu;
    }
    return false;
  }
  uint32_t pc = 0, board = 0;
  int dmaRuns = 0;
  std::vector<uint8_t>*window, *staging, *host;
};

class TransferAreas : public ::testing::Test {
 protected:
  TransferAreas() : TransferAreas(zavsim::AreaFaults{}) {}
  explicit TransferAreas(zavsim::AreaFaults faults)
      : window_(0x8000, 0), staging_(kStagingSize, 0), host_(0x40000, 0),
        board_(window_.data(), bridge_, {kAreas, staging_.data(), kStaging, kStagingSize}, faults) {
    bridge_.window = &window_;
    bridge_.staging = &staging_;
    bridge_.host = &host_;
    for (uint32_t area : {kSendArea, kReceiveArea}) {
      for (uint32_t slot = 0; slot < kRingSlots; ++slot) Set16(window_.data() + area, kRing + slot * 2, kNoPipe);
      for (uint32_t entry = 0; entry < kRequestCount; ++entry) Set16(window_.data() + area, Entry(entry), kNoPipe);
      Set32(window_.data() + area, kTableAddress, kAreas + area);
    }
    std::iota(host_.begin(), host_.end(), 0);
  }
  uint8_t* Send() { return window_.data() + kSendArea; }
  uint8_t* Receive() { return window_.data() + kReceiveArea; }
  void Dma() {
    Set32(Send(), kFlags, kFlagDma);
    Set32(Receive(), kFlags, kFlagDma);
  }
  // A send entry with its descriptors as the PC posts it: (host offset, count) pieces.
  void PostSend(uint32_t index, uint16_t pipe, uint32_t first, const std::vector<std::pair<uint32_t, uint32_t>>& pieces,
                uint32_t block) {
    uint32_t offered = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      Set32(Send(), kData + (first + static_cast<uint32_t>(i)) * 16 + kDescPci, pieces[i].first);
      Set32(Send(), kData + (first + static_cast<uint32_t>(i)) * 16 + kDescCount, pieces[i].second);
      offered += pieces[i].second;
    }
    uint32_t e = Entry(index);
    Set16(Send(), e + kEntryPipe, pipe);
    Set16(Send(), e + kEntryDescriptors, static_cast<uint16_t>(pieces.size()));
    Set16(Send(), e + kEntryFirstDescriptor, static_cast<uint16_t>(first));
    Send()[e + kEntryCancel] = 0;
    Set32(Send(), e + kEntryOffered, offered);
    Set32(Send(), e + kEntryAccepted, 0xDEAD);
    Set32(Send(), e + kEntryBlock, block);
    Set32(Send(), e + kEntryFlags, 0);
    if (index + 1 < kRequestCount) Set16(Send(), Entry(index + 1) + kEntryPipe, kNoPipe);
  }
  std::vector<uint8_t> ReadInput(uint16_t pipe) {
    std::vector<uint8_t> data(board_.InputFill(pipe));
    board_.InputRead(pipe, data.data(), data.size());
    return data;
  }

  std::vector<uint8_t> window_, staging_, host_;
  Bridge bridge_;
  zavsim::TransferAreaBoard board_;
};

TEST_F(TransferAreas, DmaSendsRunChannelOneOverThePcsDescriptors) {
  Dma();
  board_.InputPipeAdd(2, 65536, 2);
  board_.InputPipeAdd(3, 65536, 1);
  PostSend(0, 2, 0, {{0x1000, 3000}, {0x9000, 1000}}, 2);
  PostSend(1, 3, 2, {{0x20000, 16}}, 1);
  bridge_.pc = kPcSendPosted;
  board_.Service();
  EXPECT_EQ(bridge_.board, kBoardSendDone);
  EXPECT_EQ(bridge_.dmaRuns, 2);
  EXPECT_EQ(Get32(Send(), Entry(0) + kEntryAccepted), 4000u);
  EXPECT_EQ(Get32(Send(), Entry(1) + kEntryAccepted), 16u);
  // The board completed the chain: its addresses, next pointers, the end.
  EXPECT_EQ(Get32(Send(), kData + kDescLocal), kStaging + kStagingSize / 2);
  EXPECT_EQ(Get32(Send(), kData + kDescNext), kAreas + kSendArea + 16);
  EXPECT_EQ(Get32(Send(), kData + 16 + kDescLocal), kStaging + kStagingSize / 2 + 3000);
  EXPECT_EQ(Get32(Send(), kData + 16 + kDescNext), kNextEndOfChain);
  EXPECT_EQ(Get32(Send(), kData + 32 + kDescLocal), kStaging + kStagingSize / 2 + 4000);

  std::vector<uint8_t> expected(host_.begin() + 0x1000, host_.begin() + 0x1000 + 3000);
  expected.insert(expected.end(), host_.begin() + 0x9000, host_.begin() + 0x9000 + 1000);
  EXPECT_EQ(ReadInput(2), expected);
  EXPECT_EQ(ReadInput(3), std::vector<uint8_t>(host_.begin() + 0x20000, host_.begin() + 0x20000 + 16));
}

TEST_F(TransferAreas, BadSendEntriesAreRefusedAndTheRestTaken) {
  Dma();
  board_.InputPipeAdd(2, 65536, 1);
  struct Case {
    const char* what;
    uint16_t descriptors;
    uint16_t first;
    uint32_t offered;  // 0: as described
  } cases[] = {
      {"no descriptors", 0, 0, 0},
      {"past the table", 2, 511, 0},
      {"offer not described", 1, 0, 999},
      {"more than the staging half", 1, 0, 0x10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PostSend(0, 2, c.first == 511 ? 0 : c.first, {{0x1000, c.offered > 0x10000 ? 0x10001u : 100u}}, 1);
    Set16(Send(), Entry(0) + kEntryDescriptors, c.descriptors);
    Set16(Send(), Entry(0) + kEntryFirstDescriptor, c.first);
    if (c.offered) Set32(Send(), Entry(0) + kEntryOffered, c.offered);
    PostSend(1, 9, 4, {{0x2000, 8}}, 1);  // a pipe the board does not have
    bridge_.pc = kPcSendPosted;
    bridge_.board = 0;
    board_.Service();
    EXPECT_EQ(Get32(Send(), Entry(0) + kEntryAccepted), 0u);
    EXPECT_EQ(Get32(Send(), Entry(1) + kEntryAccepted), 0u);
    EXPECT_EQ(bridge_.board, kBoardSendDone);
    EXPECT_EQ(board_.InputFill(2), 0u);
  }
}

TEST_F(TransferAreas, FullInputTakesWholeBlocksAndSendsARingNoticeWhenDrained) {
  Dma();
  board_.InputPipeAdd(4, 1002, 4);
  PostSend(0, 4, 0, {{0x100, 2000}}, 4);
  bridge_.pc = kPcSendPosted;
  board_.Service();
  EXPECT_EQ(Get32(Send(), Entry(0) + kEntryAccepted), 1000u);
  EXPECT_TRUE(Get32(Send(), Entry(0) + kEntryFlags) & kEntryWaitsForNotice);
  EXPECT_EQ(Get16(Send(), kRing), kNoPipe);
  EXPECT_EQ(ReadInput(4).size(), 1000u);
  bridge_.board = 0;
  board_.Service();
  EXPECT_EQ(Get16(Send(), kRing), 4u);
  EXPECT_EQ(bridge_.board, kBoardSendRingNotice);
}

TEST_F(TransferAreas, DmaReceiveOffersWholeBlocksOfUpToFourPipes) {
  Dma();
  std::vector<uint8_t> bytes(40000);
  std::iota(bytes.begin(), bytes.end(), 7);
  for (uint16_t pipe = 2; pipe < 7; ++pipe) {
    board_.OutputPipeAdd(pipe, 65536, 4);
    board_.OutputWrite(pipe, bytes.data(), pipe == 6 ? 3 : 20002);  // pipe 6 holds less than a block
  }
  board_.Service();
  EXPECT_EQ(bridge_.board, kBoardReceivePosted);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    uint32_t e = Entry(i);
    EXPECT_EQ(Get16(Receive(), e + kEntryPipe), i < 4 ? 2 + i : kNoPipe);
    EXPECT_EQ(Get32(Receive(), e + kEntryOffered), 16384u);
    EXPECT_EQ(Get16(Receive(), e + kEntryDescriptors), 1u);
    EXPECT_EQ(Get16(Receive(), e + kEntryFirstDescriptor), i);
    EXPECT_EQ(Get32(Receive(), e + kEntryBlock), 4u);
    EXPECT_EQ(Get32(Receive(), kData + i * 16 + kDescLocal), kStaging + i * 16384);
    EXPECT_EQ(Get32(Receive(), kData + i * 16 + kDescCount), 16384u);
  }
  EXPECT_EQ(Get16(Receive(), kEndMark), kNoPipe);
  EXPECT_EQ(Get32(Receive(), kFreeDescriptor), 4u);
  // The staged bytes are the pipes' own.
  EXPECT_EQ(std::memcmp(staging_.data() + 16384, bytes.data(), 16384), 0);

  // The PC took all of pipe 2, part of pipe 3 (waits for a notice), none of 4 and 5.
  Set32(Receive(), Entry(0) + kEntryAccepted, 16384);
  Set32(Receive(), Entry(1) + kEntryAccepted, 400);
  Set32(Receive(), Entry(1) + kEntryFlags, kEntryWaitsForNotice);
  Set32(Receive(), Entry(2) + kEntryAccepted, 0);
  Set32(Receive(), Entry(3) + kEntryAccepted, 0);
  bridge_.pc = kPcReceiveAnswered;
  bridge_.board = 0;
  board_.Service();
  // Next round from where the last ended: pipe 6 has no whole block, pipe 3
  // waits; 2, 4 and 5 are offered.
  auto offered = [&] {
    std::vector<uint16_t> pipes;
    for (uint32_t i = 0; i < 4 && Get16(Receive(), Entry(i) + kEntryPipe) != kNoPipe; ++i)
      pipes.push_back(Get16(Receive(), Entry(i) + kEntryPipe));
    return pipes;
  };
  EXPECT_EQ(offered(), (std::vector<uint16_t>{2, 4, 5}));
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 20000u - 16384u);  // what is left of pipe 2, whole blocks
  EXPECT_EQ(std::memcmp(staging_.data(), bytes.data() + 16384, 20000 - 16384), 0);
  EXPECT_EQ(board_.OutputRoom(3), 65536u - 20002u + 400u);

  // The ring notice frees pipe 3 again.
  Set32(Receive(), Entry(0) + kEntryAccepted, 0);
  Set32(Receive(), Entry(1) + kEntryAccepted, 0);
  Set32(Receive(), Entry(2) + kEntryAccepted, 0);
  Set16(Receive(), kRing, 3);
  bridge_.pc = kPcReceiveAnswered | kPcReceiveRingUpdated;
  board_.Service();
  EXPECT_EQ(Get16(Receive(), kRing), kNoPipe);
  EXPECT_EQ(offered(), (std::vector<uint16_t>{2, 3, 4, 5}));
  EXPECT_EQ(Get32(Receive(), Entry(1) + kEntryOffered), 16384u);
  EXPECT_EQ(std::memcmp(staging_.data() + 3616, bytes.data() + 400, 16384), 0);
}

// The board took a ring-updated bit and walked the ring; the PC then answered
// the next offer, the pipe waiting for a notice, and put that notice in the
// ring with the same bit, which the board's late clear of the first took
// away. The notice in the ring still frees the pipe.
TEST_F(TransferAreas, RingNoticeWhoseDoorbellBitWasClearedUnseenIsTaken) {
  Dma();
  std::vector<uint8_t> bytes(8192, 0x5A);
  board_.OutputPipeAdd(3, 65536, 4);
  board_.OutputWrite(3, bytes.data(), bytes.size());
  board_.Service();
  ASSERT_EQ(Get16(Receive(), Entry(0) + kEntryPipe), 3u);
  Set32(Receive(), Entry(0) + kEntryAccepted, 4096);
  Set32(Receive(), Entry(0) + kEntryFlags, kEntryWaitsForNotice);
  bridge_.pc = kPcReceiveAnswered;
  bridge_.board = 0;
  board_.Service();
  EXPECT_EQ(bridge_.board, 0u) << "a pipe waiting for its notice is not offered";

  Set16(Receive(), kRing, 3);
  bridge_.pc = 0;
  board_.Service();
  EXPECT_EQ(Get16(Receive(), kRing), kNoPipe);
  EXPECT_EQ(bridge_.board, kBoardReceivePosted);
  EXPECT_EQ(Get16(Receive(), Entry(0) + kEntryPipe), 3u);
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 4096u);
}

TEST_F(TransferAreas, OneBusyPipeFillsTheWholeStagingHalfInARound) {
  Dma();
  std::vector<uint8_t> bytes(100000);
  std::iota(bytes.begin(), bytes.end(), 3);
  board_.OutputPipeAdd(2, bytes.size(), 4);
  board_.OutputWrite(2, bytes.data(), bytes.size());
  board_.Service();
  EXPECT_EQ(Get16(Receive(), Entry(0) + kEntryPipe), 2u);
  EXPECT_EQ(Get16(Receive(), Entry(1) + kEntryPipe), kNoPipe);
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), kStagingSize / 2);
  EXPECT_EQ(std::memcmp(staging_.data(), bytes.data(), kStagingSize / 2), 0);
}

TEST_F(TransferAreas, StopRequestForgetsOffersUntilThePcRingsAgain) {
  board_.OutputPipeAdd(3, 4096, 1);
  board_.OutputWrite(3, "abcdef", 6);
  board_.Service();
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 6u);  // PIO: data in the area
  EXPECT_EQ(std::memcmp(Receive(), "abcdef", 6), 0);
  bridge_.pc = kPcStop;
  bridge_.board = 0;
  board_.Service();
  EXPECT_TRUE(board_.StopRequested());
  board_.Service();
  EXPECT_EQ(bridge_.board, 0u);
  // The PC starts again: the data is still there and offered afresh.
  bridge_.pc = kPcReceiveRingUpdated;
  board_.Service();
  EXPECT_FALSE(board_.StopRequested());
  EXPECT_EQ(bridge_.board, kBoardReceivePosted);
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 6u);

  // An engine that restarts without ringing finds an offer after the pause.
  board_.SetStopPause(std::chrono::milliseconds(0));
  bridge_.pc = kPcStop;
  bridge_.board = 0;
  board_.Service();
  EXPECT_TRUE(board_.StopRequested());
  board_.Service();
  EXPECT_FALSE(board_.StopRequested());
  EXPECT_EQ(bridge_.board, kBoardReceivePosted);
}

class OversizedEntries : public TransferAreas {
 protected:
  OversizedEntries() : TransferAreas(zavsim::AreaFaults{.oversized = true}) {}
};

TEST_F(OversizedEntries, EntriesClaimMoreThanTheAreaHolds) {
  board_.OutputPipeAdd(3, 4096, 1);
  board_.OutputWrite(3, "abcdef", 6);
  board_.Service();
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 6u + kDataSize);
  // Whatever the PC answers, the board takes off no more than it really offered.
  Set32(Receive(), Entry(0) + kEntryAccepted, 6u + kDataSize);
  bridge_.pc = kPcReceiveAnswered;
  board_.OutputWrite(3, "gh", 2);
  board_.Service();
  EXPECT_EQ(Get32(Receive(), Entry(0) + kEntryOffered), 2u + kDataSize);
  EXPECT_EQ(std::memcmp(Receive(), "gh", 2), 0);

  Dma();
  Set32(Receive(), Entry(0) + kEntryAccepted, 0);
  bridge_.pc = kPcReceiveAnswered;
  board_.Service();
  EXPECT_EQ(Get16(Receive(), Entry(0) + kEntryDescriptors), 600u);
}

class EndlessDma : public TransferAreas {
 protected:
  EndlessDma() : TransferAreas(zavsim::AreaFaults{.endlessDma = true}) {}
};

TEST_F(EndlessDma, SendNeverFinishesUntilTheStopRequest) {
  Dma();
  board_.InputPipeAdd(2, 65536, 1);
  PostSend(0, 2, 0, {{0x1000, 64}}, 1);
  bridge_.pc = kPcSendPosted;
  board_.Service();
  bridge_.pc = kPcSendPosted;
  board_.Service();
  EXPECT_EQ(bridge_.board, 0u);
  EXPECT_EQ(board_.InputFill(2), 0u);
  bridge_.pc = kPcStop;
  board_.Service();
  EXPECT_TRUE(board_.StopRequested());
}

}  // namespace
