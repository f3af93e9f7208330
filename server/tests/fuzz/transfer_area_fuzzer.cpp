// The interrupt service of the PCI transfer engine over areas and registers
// the board wrote: no access outside the window or a ring, every DMA the
// engine starts or posts reaches only the free (receive) or filled (send) part
// of its pipe's ring, and every ring's cursors stay consistent. Input: rounds
// of {u32 board doorbell bits, u16 area offset, u16 length, bytes written
// there}; doorbell bit 30 stands for a finished DMA, bit 29 for an interrupt
// status that claims the doorbell without a bit behind it.
#include "pci_transfer.h"
#include "pipe_definition.h"

#include <ZavSharedArea.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using namespace zavarea;

namespace {

// The physical stretches a ring covers, adjacent pages merged.
std::vector<std::pair<uint64_t, uint64_t>> RingSpans(const TPipeRing& pipe) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (size_t page = 0; page < pipe.pages.size(); ++page) {
    uint64_t from = page == 0 ? pipe.pageOffset : 0;
    uint64_t to = std::min<uint64_t>(4096, pipe.pageOffset + pipe.Capacity() - page * 4096);
    if (to <= from) break;
    uint64_t start = pipe.pages[page] + from, end = pipe.pages[page] + to;
    if (!spans.empty() && spans.back().second == start) spans.back().second = end;
    else spans.emplace_back(start, end);
  }
  return spans;
}

bool InsideRing(const TPipeRing& pipe, uint64_t address, uint64_t length) {
  for (auto [start, end] : RingSpans(pipe))
    if (address >= start && address + length <= end) return true;
  return false;
}

struct Bridge : TBridgeRegisters {
  uint32_t Read32(uint32_t offset) override {
    if (offset == kRegBoardDoorbell) return boardDoorbell;
    if (offset == kRegInterrupt)
      return (boardDoorbell ? kIntDoorbellActive : 0) | (boardDoorbell & 0x20000000 ? kIntDoorbellActive : 0) |
             (boardDoorbell & 0x40000000 ? kIntDma0Active : 0);
    return 0;
  }
  void Write32(uint32_t offset, uint32_t value) override {
    if (offset == kRegBoardDoorbell) boardDoorbell &= ~value;
    if (offset == kRegDma0Descriptor) descriptor = value;
    if (offset == kRegPcDoorbell && (value & kPcSendPosted)) SendChecked();
  }
  void Write8(uint32_t offset, uint8_t value) override {
    if (offset == kRegDma0Command && value == 3) ReceiveChecked();
  }

  // The receive chain as the bridge runs it, from the descriptor register:
  // every piece lies in the receiving ring, and together they fit its room.
  void ReceiveChecked() {
    const uint8_t* area = window + kReceiveArea;
    // The bridge drops a pointer's low four bits, so a table address the
    // board gave unaligned lands on the descriptors as if it were aligned.
    uint32_t table = Get32(area, kTableAddress) & ~0xFu;
    uint64_t described = 0;
    uint32_t at = descriptor & ~0xFu;
    for (int steps = 0;; ++steps) {
      if (steps > 2 * static_cast<int>(kDescriptorCount) || at - table >= kDescriptorCount * 16) __builtin_trap();
      uint32_t d = kData + (at - table);
      uint32_t count = Get32(area, d + kDescCount), next = Get32(area, d + kDescNext);
      if (!InsideRing(*receiving, Get32(area, d + kDescPci), count)) __builtin_trap();
      described += count;
      if (next & kNextEndOfChain) break;
      at = next & ~0xFu;
    }
    if (described > receiving->Room()) __builtin_trap();
  }

  // Posted send entries describe only the sending ring's filled part.
  void SendChecked() {
    const uint8_t* area = window + kSendArea;
    if (!(Get32(area, kFlags) & kFlagDma)) return;
    uint64_t described = 0;
    for (uint32_t index = 0; index < kRequestCount && Get16(area, Entry(index) + kEntryPipe) != kNoPipe; ++index) {
      uint32_t first = Get16(area, Entry(index) + kEntryFirstDescriptor);
      uint32_t count = Get16(area, Entry(index) + kEntryDescriptors);
      if (first + count > kDescriptorCount) __builtin_trap();
      for (uint32_t i = first; i < first + count; ++i) {
        uint32_t d = kData + i * 16;
        if (!InsideRing(*sending, Get32(area, d + kDescPci), Get32(area, d + kDescCount))) __builtin_trap();
        described += Get32(area, d + kDescCount);
      }
    }
    if (described > sending->Available()) __builtin_trap();
  }

  uint32_t boardDoorbell = 0, descriptor = 0;
  const uint8_t* window = nullptr;
  const TPipeRing* receiving = nullptr;
  const TPipeRing* sending = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly as long as the areas, so that a step past them is caught.
  std::vector<uint8_t> window(kReceiveArea + kAreaSize, 0xFF);
  Bridge bridge;
  TPciTransferEngine engine(bridge, window.data(), window.size());
  TPipeRing toBoard(3, PIPEDIR_IN, 3000, 1, 3, true);
  TPipeRing fromBoard(3, PIPEDIR_OUT, 1000, 2, 1, true);
  TPipeRing text(0, PIPEDIR_OUT, 100, 0, 1, false);
  // Its ring may move by DMA, over two scattered pages and part of a third.
  toBoard.pages = {0x7000, 0x3000, 0x4000};
  toBoard.pageOffset = 0x100;
  fromBoard.pages = {0x9000, 0xA000, 0x1000};
  bridge.window = window.data();
  bridge.receiving = &fromBoard;
  bridge.sending = &toBoard;
  for (TPipeRing* pipe : {&toBoard, &fromBoard, &text}) engine.PipeSet(pipe);
  std::vector<uint8_t> fill(6000, 0xA5);
  toBoard.Write(fill.data(), fill.size());
  engine.OutputPipeQueue(toBoard);

  size_t at = 0;
  while (size - at >= 8) {
    uint32_t bits;
    uint16_t offset, length;
    std::memcpy(&bits, data + at, 4);
    std::memcpy(&offset, data + at + 4, 2);
    std::memcpy(&length, data + at + 6, 2);
    at += 8;
    offset %= window.size();
    length = static_cast<uint16_t>(std::min<size_t>({length, window.size() - offset, size - at}));
    std::memcpy(window.data() + offset, data + at, length);
    at += length;
    bridge.boardDoorbell = bits;
    engine.TransferComplete();
    uint8_t out[512];
    fromBoard.Read(out, sizeof out);
    engine.InputPipeQueue(fromBoard);
    for (TPipeRing* pipe : {&toBoard, &fromBoard, &text})
      if (pipe->PutCursor() < pipe->TakeCursor() || pipe->Available() > pipe->Capacity()) __builtin_trap();
    if (toBoard.TakeCursor() > fill.size()) __builtin_trap();
  }
  return 0;
}
