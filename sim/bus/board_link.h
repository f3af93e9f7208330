// Between a PCI board's model in devhost and its board process: the board's
// side of the bridge registers (local accesses) and the notices the model
// sends when the PC touched something the board waits for. Same framing as
// devhost's protocol; the board process asks one thing at a time, and its
// posted writes take effect in order before its next read.
#pragma once

#include <cstdint>

namespace trovix::sim::link {

// The bridge's registers, by offset in the register window.
enum Register : uint32_t {
  kRange = 0x00,
  kRemap = 0x04,
  kMailbox0 = 0x40,
  kMailbox1 = 0x44,
  kMailbox2 = 0x48,
  kMailbox3 = 0x4C,
  kPciDoorbell = 0x60,    // PC to board
  kLocalDoorbell = 0x64,  // board to PC
  kInterruptControl = 0x68,
  kControl = 0x6C,
  kIds = 0x70,
  kDma0Mode = 0x80,
  kDma1Mode = 0x94,
  kDmaCommand = 0xA8,  // byte 0: channel 0, byte 1: channel 1
  kState = 0xF8,
};

enum MessageType : uint32_t {
  // board process -> model
  kLocalRead = 1,  // u32 offset, u32 size            -> kLocalReply
  kLocalPost = 3,  // u32 offset, u32 size, u32 value: a posted write, no reply
  // model -> board process
  kLocalReply = 101,  // u32 value
  kNotice = 102,      // u32 what (bits below)
};

enum NoticeBits : uint32_t {
  kNoticeMailbox = 1,   // the PC wrote a mailbox
  kNoticeDoorbell = 2,  // the PC rang the PC-to-board doorbell
  // The PC touched the bridge's registers, at most once per kActivityNoticeGapMs:
  // a board that sleeps then keeps its clock fast for a while, as the PC may now
  // look for answers only time brings (its answer word).
  kNoticeActivity = 4,
};
inline constexpr int kActivityNoticeGapMs = 50;

// Faults a test asks a board for (plug option fault=NAME).
enum class BoardFault {
  None,
  Silent,           // the boot ROM never answers
  WrongAnswer,      // the boot ROM answers 0x52 in place of 0x53
  NoAcknowledge,    // the loaded image is never acknowledged
  DieInBoot,        // the board process dies after reading the boot block
  NoInterrupt,      // the interrupt line never rises
  DoubleInterrupt,  // a finished DMA interrupts twice
};

inline const char* BoardFaultName(BoardFault fault) {
  switch (fault) {
    case BoardFault::Silent: return "silent";
    case BoardFault::WrongAnswer: return "wrong-answer";
    case BoardFault::NoAcknowledge: return "no-ack";
    case BoardFault::DieInBoot: return "die-in-boot";
    case BoardFault::NoInterrupt: return "no-interrupt";
    case BoardFault::DoubleInterrupt: return "double-interrupt";
    default: return "none";
  }
}

// Faults of the simulated ZAVL a test asks for (plug option zavl=NAME,NAME,...):
// its channels stay silent, answer every request busy (busy) or only the first
// (busy-once), send a stale packet before every reply, send replies with a bad
// length word; its console echoes wrongly; pipe object queries answer
// "partial"; its transfer entries claim more than the area holds; a DMA send
// never finishes.
inline constexpr const char* kZavlFaultNames[] = {"silent-channel", "busy",     "busy-once", "stale-ids", "bad-length",
                                                  "wrong-echo",     "partial",  "oversized", "endless-dma"};

}  // namespace trovix::sim::link
