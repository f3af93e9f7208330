// The USB message cycle over a sequence of board messages, with live rings in
// both directions: no access outside a buffer or ring, cursors stay
// consistent, the lock is always left. Input: rounds of {u8 kind, u16 length,
// bytes}; kind bit 0: a CtrlIn message, bit 1: a DataIn read, bit 2: a client
// writes into the output pipes, bit 3: a client reads the input pipes.
#include "usb_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Io : TUsbMessageIo {
  void Lock() override { ++depth; }
  void Unlock() override { --depth; }
  void Report(const std::string&) override {}
  void Log(const char*) override {}
  bool CtrlOutWrite(const uint8_t*, uint32_t length) override { return length <= TUsbMessageEngine::kCtrlBufferSize; }
  bool DataOutWrite(const uint8_t*, uint32_t length) override { return length <= TUsbMessageEngine::kDataBufferSize; }
  void DataInStart(uint8_t* buffer, uint32_t length) override {
    got = 0;
    if (reads.empty()) return;
    got = std::min<uint32_t>(length, static_cast<uint32_t>(reads.front().size()));
    if (got) std::memcpy(buffer, reads.front().data(), got);  // an empty read has no data pointer
    reads.pop_front();
  }
  uint32_t DataInWait() override { return got; }
  bool CtrlInDrainRead(uint8_t*, uint32_t, uint32_t*) override { return false; }
  int depth = 0;
  uint32_t got = 0;
  std::deque<std::vector<uint8_t>> reads;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Io io;
  TUsbMessageEngine engine(&io);
  TPipeRing out3(3, 2, 3000, 0, 3, true), out4(4, 2, 64, 2, 1, false), out5(5, 2, 512, 0, 1, false);
  TPipeRing in9(9, 1, 256, 0, 1, false), in11(11, 1, 96, 0, 8, true);
  TPipeRing* pipes[] = {&out3, &out4, &out5, &in9, &in11};
  for (TPipeRing* pipe : pipes) {
    engine.PipeSet(pipe);
    engine.PipeActivate(*pipe);
  }
  std::vector<uint8_t> scratch(4096, 0x5A);
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t kind = data[at];
    size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const uint8_t* bytes = data + at + 3;
    at += 3 + length;
    if (kind & 4)
      for (TPipeRing* pipe : {&out3, &out4, &out5}) {
        pipe->Write(scratch.data(), std::min<size_t>(length + 1, scratch.size()));
        engine.OutputPipeQueue(*pipe);
      }
    if (kind & 8)
      for (TPipeRing* pipe : {&in9, &in11}) {
        pipe->Read(scratch.data(), std::min<size_t>(length + 8, scratch.size()));
        engine.InputPipeQueue(*pipe);
      }
    if (kind & 2) io.reads.emplace_back(bytes, bytes + length);
    uint32_t ctrl = 0;
    if (kind & 1) {
      ctrl = static_cast<uint32_t>(std::min<size_t>(length, TUsbMessageEngine::kCtrlReadSize));
      std::memcpy(engine.CtrlInBuffer(), bytes, ctrl);
      engine.state |= TUsbMessageEngine::kCtrlInArrived;
    }
    try {
      if (!engine.ControlLoop(ctrl)) break;
    } catch (const TUsbFailure&) {
      break;
    }
    if (io.depth != 0) __builtin_trap();
    for (TPipeRing* pipe : pipes)
      if (pipe->Available() > pipe->Capacity()) __builtin_trap();
  }
  if (io.depth != 0) __builtin_trap();
  return 0;
}
