// The messages a USB board and the server exchange over the board's four
// message endpoints: short control messages on CtrlOut (PC to board) and
// CtrlIn (board to PC), data messages on DataOut and DataIn. Shared by the
// server and the board. All words are little-endian; every accessor copies
// and takes an offset the caller has checked against what it received, as
// nothing that crosses the bus is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zavusb {

// Endpoints of the message pipes (the board's pipe table, indices 0-3).
constexpr uint8_t kEndpointDataOut = 0x02;
constexpr uint8_t kEndpointDataIn = 0x81;
constexpr uint8_t kEndpointCtrlOut = 0x06;
constexpr uint8_t kEndpointCtrlIn = 0x85;

// Buffer sizes both sides keep.
constexpr uint32_t kCtrlOutBufferSize = 8192;
constexpr uint32_t kCtrlInReadSize = 4096;      // one CtrlIn read; a CtrlIn message never exceeds it
constexpr uint32_t kDataBufferSize = 0x101000;  // 1,052,672: a whole DataOut or DataIn message
constexpr uint32_t kDataShare = 0x100000;       // data bytes one DataOut message carries at most

// Control message (CtrlOut and CtrlIn): header, then items.
constexpr uint8_t kSignature = 0xBE;
constexpr uint32_t kCtrlSignature = 0;  // u8
constexpr uint32_t kCtrlFlags = 1;      // u8; CtrlOut: 0
constexpr uint32_t kCtrlLength = 2;     // u16: bytes of the item area
constexpr uint32_t kCtrlHeaderSize = 4;
constexpr uint8_t kCtrlFlagDataFollows = 0x01;  // CtrlIn: a DataIn message follows

// Item header inside a control message; the item is 4 + size x count bytes.
constexpr uint32_t kItemType = 0;        // u8, low 4 bits; high 4 bits 0
constexpr uint32_t kItemEntrySize = 1;   // u8
constexpr uint32_t kItemEntryCount = 2;  // u8
constexpr uint32_t kItemReserved = 3;    // u8
constexpr uint32_t kItemHeaderSize = 4;
constexpr uint8_t kItemTypeMask = 0x0F;

// CtrlOut item types (PC to board).
constexpr uint8_t kOutReceiveConfirm = 1;  // one entry per DataIn entry, in its order
constexpr uint8_t kOutReceivePermit = 2;   // one entry per pipe that has room
constexpr uint8_t kOutStopAck = 3;         // 03 00 00 00, the only item

// Receive confirmation entry (CtrlOut type 1).
constexpr uint32_t kConfirmPipe = 0;      // u16
constexpr uint32_t kConfirmState = 2;     // u8: 0, or 5 when the pipe is full / took less / does not exist
constexpr uint32_t kConfirmHint = 3;      // u8: bytes from the ring's put position to a 4-byte boundary
constexpr uint32_t kConfirmAccepted = 4;  // u32
constexpr uint32_t kConfirmRoom = 8;      // u32: room left in bytes
constexpr uint8_t kReceiveConfirmEntrySize = 12;
constexpr uint8_t kPipeStateFull = 5;

// Receive permit entry (CtrlOut type 2).
constexpr uint32_t kPermitPipe = 0;  // u16
constexpr uint32_t kPermitRoom = 2;  // u16, see PermitRoomEncode
constexpr uint8_t kReceivePermitEntrySize = 4;
constexpr uint32_t kPermitLimit = 65536;

// CtrlIn item types (board to PC).
constexpr uint8_t kInSendConfirm = 1;  // one entry per DataOut entry, in its order
constexpr uint8_t kInReadyNotice = 2;  // entries begin with a u16 pipe number
constexpr uint8_t kInStopRequest = 3;

// Send confirmation entry (CtrlIn type 1); an entry size below 12 is malformed.
constexpr uint32_t kSendConfirmPipe = 0;        // u16
constexpr uint32_t kSendConfirmWantsNotice = 2;  // u8: not 0, wait for a ready notice
constexpr uint32_t kSendConfirmHeadSize = 3;     // u8: head size for the pipe's next DataOut entry
constexpr uint32_t kSendConfirmTaken = 4;        // u32: bytes the board took
constexpr uint32_t kSendConfirmWord = 8;         // u32: kept with the pipe
constexpr uint8_t kSendConfirmEntrySize = 12;
// Ready notice entry (CtrlIn type 2); an entry size below 2 is malformed.
constexpr uint32_t kNoticePipe = 0;  // u16
constexpr uint8_t kReadyNoticeEntrySize = 2;

// Data message header (DataOut and DataIn), then the entries, then the bodies.
constexpr uint32_t kDataTypeReads = 0;     // u8: low 4 bits type (0); high 4 bits: further reads bits 8-11 (DataIn)
constexpr uint32_t kDataEntrySizeAt = 1;   // u8: 16
constexpr uint32_t kDataEntryCount = 2;    // u8: at most 3
constexpr uint32_t kDataReadsLow = 3;      // u8: further reads bits 0-7 (DataIn); DataOut: reserved
constexpr uint32_t kDataHeaderSize = 4;
constexpr uint8_t kDataEntrySize = 16;
constexpr uint8_t kDataMaxEntries = 3;
constexpr uint32_t kDataMaxFurtherReads = 0xFFF;

// Data message entry.
constexpr uint32_t kEntryPipe = 0;   // u16
constexpr uint32_t kEntryHead = 2;   // u16: h, the first h bytes ride in the entry's last word
constexpr uint32_t kEntryCount = 4;  // u32: n, bytes of the entry, head included
constexpr uint32_t kEntryBlock = 8;  // u32: the pipe's width; n is a whole number of blocks
constexpr uint32_t kEntryWord = 12;  // u32: the head bytes; DataOut with h = 0: the padded body length
constexpr uint32_t kMaxHead = 4;

inline uint16_t Get16(const uint8_t* bytes, size_t offset) {
  uint16_t value;
  std::memcpy(&value, bytes + offset, 2);
  return value;
}
inline uint32_t Get32(const uint8_t* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}
inline void Set16(uint8_t* bytes, size_t offset, uint16_t value) { std::memcpy(bytes + offset, &value, 2); }
inline void Set32(uint8_t* bytes, size_t offset, uint32_t value) { std::memcpy(bytes + offset, &value, 4); }

// Bodies in the data area are padded to 4 bytes (the last of a DataOut message is not).
constexpr uint64_t PadTo4(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// Whole length of an item from its header.
inline size_t ItemLength(const uint8_t* item) {
  return kItemHeaderSize + size_t{item[kItemEntrySize]} * item[kItemEntryCount];
}

inline void ItemHeaderSet(uint8_t* item, uint8_t type, uint8_t entrySize, uint8_t count) {
  item[kItemType] = type;
  item[kItemEntrySize] = entrySize;
  item[kItemEntryCount] = count;
  item[kItemReserved] = 0;
}

// The further reads a DataIn header announces, and setting them (at most 0xFFF).
inline uint32_t DataFurtherReads(const uint8_t* header) {
  return static_cast<uint32_t>(header[kDataTypeReads] >> 4) << 8 | header[kDataReadsLow];
}
inline void DataHeaderSet(uint8_t* header, uint8_t entries, uint32_t furtherReads) {
  header[kDataTypeReads] = static_cast<uint8_t>((furtherReads >> 8 & 0xF) << 4);
  header[kDataEntrySizeAt] = kDataEntrySize;
  header[kDataEntryCount] = entries;
  header[kDataReadsLow] = static_cast<uint8_t>(furtherReads);
}

// A receive permit carries the room below 65536 as it is; from 65536 on it is
// 65536 rounded down to the pipe's width, kept in 16 bits, so the power-of-two
// widths send 0. The board therefore reads 0 as 65536: a pipe without room is
// never permitted.
inline uint16_t PermitRoomEncode(uint64_t roomBytes, uint32_t width) {
  if (roomBytes < kPermitLimit) return static_cast<uint16_t>(roomBytes);
  uint32_t block = width > 1 ? width : 1;
  return static_cast<uint16_t>(kPermitLimit / block * block);
}
constexpr uint32_t PermitRoomDecode(uint16_t room) { return room == 0 ? kPermitLimit : room; }

}  // namespace zavusb
