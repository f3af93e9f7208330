/*
 * Runs the PC end of the USB board's message exchange, one control cycle per ControlLoop call. A
 * cycle parses the CtrlIn message that arrived, hands out receive permits, sends at most one
 * DataOut message and takes in an announced DataIn message; its answers gather in one CtrlOut
 * message written last. Pipes that were sent stay at the front of the send queue until the board
 * confirms them, and kDataOutPending holds back the next DataOut until then. The message left in
 * dataOut_ serves to check those confirmations. Queues and rings are worked on under the I/O's
 * lock, while the blocking transfers run without it.
 */
#include "usb_messages.h"

#include <ZavUsbMessages.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kEntrySize = zavusb::kDataEntrySize;
constexpr uint32_t kMaxEntries = zavusb::kDataMaxEntries;
constexpr uint32_t kConfirmSize = zavusb::kSendConfirmEntrySize;

using zavusb::Get16;
using zavusb::Get32;
using zavusb::Set16;
using zavusb::Set32;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// The words of a message as the log shows them: count of them, those received only.
std::string Words(const uint8_t* data, uint32_t bytes, uint32_t count, const char* format) {
  std::string text;
  // Rounded up, so 5 bytes give two words, the second holding one byte and three zeros. The cap
  // also keeps bytes - 4 * i below from wrapping.
  count = std::min(count, (bytes + 3) / 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t word[4] = {};
    std::memcpy(word, data + 4 * i, std::min<uint32_t>(4, bytes - 4 * i));
    text += Format(format, Get32(word, 0));
  }
  return text;
}

// Releases the lock on each way out of a scope, also when Fail throws in the middle of an entry.
// Copying is barred because a second holder would unlock twice.
class TLockHold {
 public:
  explicit TLockHold(TUsbMessageIo& io) : io_(io) { io_.Lock(); }
  ~TLockHold() { io_.Unlock(); }
  TLockHold(const TLockHold&) = delete;
  TLockHold& operator=(const TLockHold&) = delete;

 private:
  TUsbMessageIo& io_;
};

}  // namespace

// The tables have two slots for each of the 128 pipe numbers, one per direction, as Slot computes
// them. A null io must be replaced through IoSet before the first cycle.
TUsbMessageEngine::TUsbMessageEngine(TUsbMessageIo* io)
    : io_(io),
      pipes_(256, nullptr),
      extra_(256),
      dataOut_(kDataBufferSize),
      dataIn_(kDataBufferSize),
      ctrlOut_(kCtrlBufferSize),
      ctrlIn_(kCtrlBufferSize) {}

// ---- pipes and queues ----

void TUsbMessageEngine::PipeSet(TPipeRing* pipe) {
  // Slot masks the number to 7 bits, so 130 would land on the slots of pipe 2; such a pipe is left
  // out instead.
  if (pipe->pipeNumber > 127) return;
  pipes_[Slot(*pipe)] = pipe;
  extra_[Slot(*pipe)] = TPipeExtra{};
}

// The queues hold bare pointers, so the pipe leaves them first, whatever its number. The table
// slot is cleared only if it still holds this pipe: a late removal leaves a successor in place.
void TUsbMessageEngine::PipeRemove(TPipeRing* pipe) {
  QueueRemove(sendQueue_, pipe);
  QueueRemove(receiveQueue_, pipe);
  if (pipe->pipeNumber > 127 || pipes_[Slot(*pipe)] != pipe) return;
  pipes_[Slot(*pipe)] = nullptr;
  extra_[Slot(*pipe)] = TPipeExtra{};
}

TPipeRing* TUsbMessageEngine::InputPipe(uint32_t number) const { return number < 128 ? pipes_[number * 2] : nullptr; }
TPipeRing* TUsbMessageEngine::OutputPipe(uint32_t number) const {
  return number < 128 ? pipes_[number * 2 + 1] : nullptr;
}

bool TUsbMessageEngine::Queued(const std::deque<TPipeRing*>& queue, TPipeRing* pipe) {
  return std::find(queue.begin(), queue.end(), pipe) != queue.end();
}

void TUsbMessageEngine::QueueRemove(std::deque<TPipeRing*>& queue, TPipeRing* pipe) {
  queue.erase(std::remove(queue.begin(), queue.end(), pipe), queue.end());
}

// Refuses a pipe that is queued, in flight or waiting for a notice, and one with less than a whole
// block, since DataOutSend cuts to whole blocks.
bool TUsbMessageEngine::OutputPipeQueue(TPipeRing& pipe) {
  if (Queued(sendQueue_, &pipe) || pipe.transferState != TPipeRing::kIdle) return false;
  if (pipe.Available() < pipe.BlockBytes()) return false;
  sendQueue_.push_back(&pipe);
  return sendQueue_.size() == 1;
}

// Acts on a pipe marked kWaitingRoom once its ring has room again. The state returns to idle even
// if the pipe is already queued; ControlLoop turns the queue entry into a permit.
bool TUsbMessageEngine::InputPipeQueue(TPipeRing& pipe) {
  if (pipe.transferState != TPipeRing::kWaitingRoom || pipe.Room() == 0) return false;
  pipe.transferState = TPipeRing::kIdle;
  if (Queued(receiveQueue_, &pipe)) return false;
  receiveQueue_.push_back(&pipe);
  return receiveQueue_.size() == 1;
}

void TUsbMessageEngine::PipeActivate(TPipeRing& pipe) {
  auto& queue = pipe.direction == 2 ? sendQueue_ : receiveQueue_;
  if (!Queued(queue, &pipe)) queue.push_back(&pipe);
}

// Queued output counts as no work while a DataOut is outstanding: DataOutSend would return at
// once, and the confirmation that frees it arrives through CtrlIn.
bool TUsbMessageEngine::Idle() const {
  return receiveQueue_.empty() && ((state & kDataOutPending) || sendQueue_.empty());
}

void TUsbMessageEngine::Reset() {
  sendQueue_.clear();
  receiveQueue_.clear();
  for (size_t i = 0; i < pipes_.size(); ++i) {
    extra_[i] = TPipeExtra{};
    if (pipes_[i]) pipes_[i]->transferState = TPipeRing::kIdle;
  }
  // With no entries LastDataOutCount finds nothing, although the old message is still in dataOut_.
  dataOutEntries_ = 0;
  state = 0;
}

// Searches the entry table of the message still held in dataOut_. found tells a pipe that was not
// in the message from one that was sent 0 bytes.
uint32_t TUsbMessageEngine::LastDataOutCount(uint32_t pipeNumber, bool* found) const {
  for (uint32_t i = 0; i < dataOutEntries_; ++i) {
    const uint8_t* entry = dataOut_.data() + 4 + kEntrySize * i;
    if (Get16(entry, 0) == pipeNumber) {
      *found = true;
      return Get32(entry + 4, 0);
    }
  }
  *found = false;
  return 0;
}

// For a send given up while its DataOut is unconfirmed. Confirmations then releases the recorded
// count in place of the one the board reports.
uint32_t TUsbMessageEngine::SendPendingRecord(TPipeRing& pipe) {
  if (!(state & kDataOutPending)) return 0;
  bool found;
  uint32_t count = LastDataOutCount(pipe.pipeNumber, &found);
  if (!found) return 0;
  TPipeExtra& extra = extra_[Slot(pipe)];
  extra.pending = count;
  extra.pendingHeld = true;
  return count;
}

// ---- the control cycle ----

void TUsbMessageEngine::Fail(const std::string& report, const char* failure) {
  io_->Report(report);
  throw TUsbFailure{failure};
}

uint32_t TUsbMessageEngine::CtrlOutLength() const { return ctrlOutPosition_ - 4; }

void TUsbMessageEngine::CtrlOutStart() {
  ctrlOut_[0] = kSignature;
  ctrlOut_[1] = 0;
  Set16(ctrlOut_.data() + 2, 0, 0);
  ctrlOutPosition_ = 4;
}

void TUsbMessageEngine::CtrlOutAppend(const void* data, uint32_t length) {
  std::memcpy(ctrlOut_.data() + ctrlOutPosition_, data, length);
  ctrlOutPosition_ += length;
  // The header's length follows each item: after one 4-byte item the position is 8 and the length
  // 4. The state bit below is what makes ControlLoop write the message.
  Set16(ctrlOut_.data() + 2, 0, static_cast<uint16_t>(ctrlOutPosition_ - 4));
  state |= kCtrlOutItems;
}

// The order of steps matters. The parse comes first, because it sets the stop and DataIn bits and
// frees the outstanding DataOut; the write comes last, because DataInRead adds confirmations to
// the same message.
bool TUsbMessageEngine::ControlLoop(uint32_t ctrlInBytes) {
  state &= ~kCtrlOutItems;
  CtrlOutStart();
  if (state & kCtrlInArrived) {
    state &= ~kCtrlInArrived;
    if (!ctrlInBytes) {
      io_->Log("got zero-length CtrlIn message");
      throw TUsbFailure{"zero-length CtrlIn message"};
    }
    ControlMessageParse(ctrlInBytes);
  }
  if (state & kStopAsked) {
    static const uint8_t kStopItem[4] = {3, 0, 0, 0};
    CtrlOutAppend(kStopItem, 4);
  } else {
    bool dataIn = state & kDataInAnnounced;
    // Started before DataOutSend and waited for after it, so the two data transfers can overlap.
    if (dataIn) io_->DataInStart(dataIn_.data(), kDataBufferSize);
    {
      TLockHold lock(*io_);
      if (!receiveQueue_.empty()) {
        uint8_t item[4 + 4 * 255];
        uint32_t count = 0;
        // The item's count is a single byte, hence 255 permits at most; further pipes stay queued
        // for the next cycle.
        while (!receiveQueue_.empty() && count < 255) {
          TPipeRing* pipe = receiveQueue_.front();
          receiveQueue_.pop_front();
          uint16_t permit = zavusb::PermitRoomEncode(pipe->Room(), pipe->BlockBytes());
          Set16(item + 4 + 4 * count, 0, static_cast<uint16_t>(pipe->pipeNumber));
          Set16(item + 6 + 4 * count, 0, permit);
          ++count;
        }
        item[0] = 2;
        item[1] = 4;
        item[2] = static_cast<uint8_t>(count);
        item[3] = 0;
        CtrlOutAppend(item, 4 + 4 * count);
      }
    }
    DataOutSend();
    if (dataIn) {
      state &= ~kDataInAnnounced;
      DataInRead();
      // Must follow DataInRead, which has copied the data into the rings: the next read may fill
      // dataIn_ from here on.
      io_->DataInAhead(dataIn_.data(), kDataBufferSize);
    }
  }
  if (state & kCtrlOutItems) {
    if (!io_->CtrlOutWrite(ctrlOut_.data(), ctrlOutPosition_)) {
      // The board that asked to stop may have left the bus before it took the answer.
      if (state & kStopAsked) {
        state &= ~kStopAsked;
        return false;
      }
      io_->Log("CtrlOut write has failed.");
      throw TUsbFailure{"control write failure"};
    }
  }
  if (state & kStopAsked) {
    state &= ~kStopAsked;
    return false;
  }
  return true;
}

void TUsbMessageEngine::Drain() {
  std::vector<uint8_t> buffer(kCtrlReadSize);
  for (int i = 0; i < kDrainLimit; ++i) {
    std::fill(buffer.begin(), buffer.end(), 0);
    uint32_t got = 0;
    if (!io_->CtrlInDrainRead(buffer.data(), kCtrlReadSize, &got) || got == 0) return;
    got = std::min(got, kCtrlReadSize);
    io_->Report(Format("Size=%u: ", got) + Words(buffer.data(), got, (got + 3) / 4, "%8.8X "));
  }
}

// Walks the items behind a 4-byte header of signature, flags and 16-bit length. An item is 4 bytes
// plus entry size times count, so {2, 4, 3, 0} heads one of 16 bytes. Items take effect as they
// are met, so those before a bad one are already carried out when it throws.
void TUsbMessageEngine::ControlMessageParse(uint32_t bytes) {
  bytes = std::min(bytes, kCtrlReadSize);
  const uint8_t* message = ctrlIn_.data();
  if (bytes < 4)
    Fail(Format("bad CtrlIn message of %u bytes (must be of at least 4 bytes)", bytes), "bad control message size");
  if (message[0] != kSignature) {
    io_->Report(Format("bad message signature '%2.2X (%8.8X)'", message[0], Get32(message, 0)) +
               Words(message, bytes, 5, " %8.8X"));
    Drain();
    throw TUsbFailure{"bad control message signature"};
  }
  uint32_t length = Get16(message + 2, 0);
  if (bytes - 4 < length) {
    io_->Report(Format("bad CtrlIn message packet size) - %u (expected %u bytes)", bytes - 4, length) +
               Words(message, bytes, length / 4 + 1, " %8.8X"));
    Drain();
    throw TUsbFailure{"bad control size of packtes"};
  }
  if (message[1] & 1) state |= kDataInAnnounced;
  uint32_t position = 4, left = length;
  while (left > 0) {
    // Fewer than 4 bytes cannot hold an item header; left + 1 makes the check below fail without
    // reading the missing bytes.
    uint32_t itemLength = left < 4 ? left + 1 : 4 + uint32_t{message[position + 1]} * message[position + 2];
    if (itemLength > left)
      Fail(Format("inconsistent CtrlIn message info detected: message length=%u data bytes available=%u", itemLength,
                  left),
           "inconsistent message");
    const uint8_t* item = message + position;
    switch (item[0] & 0x0F) {
      case 1:
        Confirmations(item, item[1], item[2]);
        // Cleared after the entries were checked against the outstanding message and before this
        // cycle's DataOutSend, which can then post the next one.
        state &= ~kDataOutPending;
        break;
      case 2:
        Notices(item, item[1], item[2]);
        break;
      case 3:
        state |= kStopAsked;
        break;
      default:
        Fail(Format("bad control message type'%2.2X'", item[0]), "unknown message");
    }
    position += itemLength;
    left -= itemLength;
  }
}

// DataOutSend built its entries from the front of the queue, so confirmations are expected in that
// order; an entry for another pipe than the front one is skipped. Entries longer than kConfirmSize
// are accepted, entrySize being the stride.
void TUsbMessageEngine::Confirmations(const uint8_t* item, uint32_t entrySize, uint32_t count) {
  if (count && entrySize < kConfirmSize)
    Fail(Format("bad send confirmation entry size %u (must be at least %u)", entrySize, kConfirmSize),
         "bad control message");
  TLockHold lock(*io_);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = item + 4 + entrySize * i;
    uint32_t number = Get16(entry, 0);
    uint32_t head = entry[3];
    uint32_t taken = Get32(entry + 4, 0);
    // The head travels in the entry's last word: more would overrun it.
    if (head > 4) Fail(Format("bad head size %u for pipe %u", head, number), "bad control message");
    if (sendQueue_.empty() || sendQueue_.front()->pipeNumber != number) continue;
    TPipeRing* pipe = sendQueue_.front();
    TPipeExtra& extra = extra_[Slot(*pipe)];
    bool found;
    uint32_t carried = LastDataOutCount(number, &found);
    // The board cannot confirm more than the pipe was sent, which is 0 if it was not in the
    // message. For an abandoned send the reported count is not used, so it is not checked.
    if (!extra.pendingHeld && taken > carried)
      Fail(Format("send confirmation of %u bytes for pipe %u, which was sent %u", taken, number, carried),
           "bad control message");
    sendQueue_.pop_front();
    // A nonzero byte 2 parks the pipe until Notices names it; zero lets it queue again below.
    pipe->transferState = entry[2] ? TPipeRing::kWaitingNotice : TPipeRing::kIdle;
    uint32_t consumed = taken;
    if (extra.pendingHeld) {
      consumed = extra.pending;
      extra.pending = 0;
      extra.pendingHeld = false;
    }
    consumed = static_cast<uint32_t>(std::min<uint64_t>(consumed, pipe->Available()));
    try {
      if (consumed) {
        pipe->Release(consumed);
        pipe->DataSignal();
      }
    } catch (...) {
      // The rest of the item is given up; the exchange goes on.
      io_->Report("unexpected exception in 'HandleConfirm");
      return;
    }
    extra.headSize = head;
    extra.confirmationWord = Get32(entry + 8, 0);
    // The pipe rejoins at the back, so pipes take turns when more are waiting than one message
    // carries.
    if (pipe->transferState == TPipeRing::kIdle && pipe->Available() >= pipe->BlockBytes() &&
        !Queued(sendQueue_, pipe))
      sendQueue_.push_back(pipe);
  }
}

void TUsbMessageEngine::Notices(const uint8_t* item, uint32_t entrySize, uint32_t count) {
  if (count && entrySize < 2)
    Fail(Format("bad ready notice entry size %u (must be at least 2)", entrySize), "bad control message");
  TLockHold lock(*io_);
  for (uint32_t i = 0; i < count; ++i) {
    TPipeRing* pipe = OutputPipe(Get16(item + 4 + entrySize * i, 0));
    // A notice counts only for a parked output pipe; others and unknown numbers are skipped
    // without error. With less than a block to send, the pipe just turns idle and OutputPipeQueue
    // can queue it later.
    if (!pipe || pipe->transferState != TPipeRing::kWaitingNotice) continue;
    pipe->transferState = TPipeRing::kIdle;
    if (pipe->Available() >= pipe->BlockBytes() && !Queued(sendQueue_, pipe)) sendQueue_.push_back(pipe);
  }
}

// ---- data messages ----

void TUsbMessageEngine::DataOutSend() {
  uint32_t length = 0;
  {
    TLockHold lock(*io_);
    if ((state & kDataOutPending) || sendQueue_.empty()) return;
    uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(sendQueue_.size()), kMaxEntries);
    uint32_t share = k == 1 ? kDataOutShare : kDataOutShare / k;
    uint8_t* message = dataOut_.data();
    message[0] = 0;
    message[1] = kEntrySize;
    message[2] = static_cast<uint8_t>(k);
    message[3] = 0;
    uint32_t position = 4 + kEntrySize * k;
    for (uint32_t i = 0; i < k; ++i) {
      TPipeRing* pipe = sendQueue_[i];
      uint32_t width = pipe->BlockBytes();
      uint32_t amount = static_cast<uint32_t>(std::min<uint64_t>(share, pipe->Available()));
      // Whole blocks only: 10 bytes at width 4 become 8. Less than one block becomes 0 and still
      // goes out as an entry, since PipeActivate queues a pipe whatever it holds.
      if (width > 1) amount -= amount % width;
      // Up to 4 bytes travel in the entry's last word, as many as the last confirmation asked for.
      // With a head size of 3, 100 bytes split into 3 and 97; an amount of 4 or less goes entirely
      // in the head.
      uint32_t head = amount <= 4 ? amount : std::min<uint32_t>(extra_[Slot(*pipe)].headSize, 4);
      uint32_t body = amount - head;
      uint8_t* entry = message + 4 + kEntrySize * i;
      Set16(entry, 0, static_cast<uint16_t>(pipe->pipeNumber));
      Set16(entry + 2, 0, static_cast<uint16_t>(head));
      Set32(entry + 4, 0, amount);
      Set32(entry + 8, 0, width);
      Set32(entry + 12, 0, 0);
      // Position of the oldest unreleased byte. The data is peeked and stays in the ring until
      // Confirmations releases it.
      uint64_t take = pipe->StreamCounter() - pipe->Available();
      if (head) pipe->PeekAt(take, entry + 12, head);
      else Set32(entry + 12, 0, (body + 3) & ~3u);
      pipe->PeekAt(take + head, message + position, body);
      pipe->transferState = TPipeRing::kSendPosted;
      // Each body but the last is padded to a multiple of 4, so 5 bytes take 8.
      position += i + 1 < k ? (body + 3) & ~3u : body;
    }
    dataOutEntries_ = k;
    state |= kDataOutPending;
    length = position;
  }
  if (!io_->DataOutWrite(dataOut_.data(), length)) {
    io_->Log("DataOut write has failed.");
    throw TUsbFailure{"data write failure"};
  }
}

void TUsbMessageEngine::DataInRead() {
  uint32_t got = io_->DataInWait();
  if (!got) {
    io_->Log("unable to get the send message header");
    throw TUsbFailure{"unrecoverable failure reading the input data"};
  }
  got = std::min(got, kDataBufferSize);
  if (got < 4 || (dataIn_[0] & 0x0F)) {
    uint8_t word[4] = {};
    std::memcpy(word, dataIn_.data(), std::min<uint32_t>(got, 4));
    Fail(Format("bad send message header '%8.8X'", Get32(word, 0)), "bad send message header");
  }
  // The header tells how many more reads carry the rest; each is placed right behind the bytes so
  // far.
  uint32_t further = zavusb::DataFurtherReads(dataIn_.data());
  for (uint32_t i = 0; i < further; ++i) {
    if (got >= kDataBufferSize)
      Fail(Format("DataIn message announces %u further reads past its %u-byte buffer", further - i, kDataBufferSize),
           "bad transfer size");
    io_->DataInStart(dataIn_.data() + got, kDataBufferSize - got);
    got += std::min(io_->DataInWait(), kDataBufferSize - got);
  }
  DataInMessageProcess(got);
}

void TUsbMessageEngine::DataInMessageProcess(uint32_t bytes) {
  bytes = std::min(bytes, kDataBufferSize);
  const uint8_t* message = dataIn_.data();
  TLockHold lock(*io_);
  uint32_t entries = bytes >= 4 ? message[2] : 0;
  uint32_t entrySize = bytes >= 4 ? message[1] : 0;
  if (bytes < 4 || entries > kMaxEntries || entrySize != kEntrySize || 4 + kEntrySize * entries > bytes)
    Fail(Format("bad send message message (senders=%X ESize=%u Type=%u BytesGot=%u)", entries, entrySize,
                bytes >= 4 ? message[0] & 0x0F : 0u, bytes),
         "bad send message");
  uint8_t item[4 + kConfirmSize * kMaxEntries] = {1, kConfirmSize, static_cast<uint8_t>(entries), 0};
  // left counts bodies without padding while position includes it, so each entry is checked
  // against both.
  uint32_t left = bytes - 4 - kEntrySize * entries;
  uint32_t position = 4 + kEntrySize * entries;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* entry = message + 4 + kEntrySize * i;
    uint32_t number = Get16(entry, 0);
    uint32_t head = Get16(entry + 2, 0);
    uint32_t count = Get32(entry + 4, 0);
    uint32_t block = Get32(entry + 8, 0);
    if (head > 4 || head > count)
      Fail(Format("bad head size %u of a %u-byte entry for pipe %u", head, count, number), "bad transfer size");
    uint32_t body = count - head;
    if (body > left || body > bytes - position)
      Fail(Format("expected pipe data bytes is more than received data bytes %u:%u", body, left), "bad transfer size");
    left -= body;
    uint8_t* confirmation = item + 4 + kConfirmSize * i;
    Set16(confirmation, 0, static_cast<uint16_t>(number));
    TPipeRing* pipe = InputPipe(number);
    // Data for an unknown pipe is no error: 0 bytes are confirmed and its body is skipped.
    if (!pipe) {
      confirmation[2] = TPipeRing::kWaitingRoom;
      confirmation[3] = 0;
      Set32(confirmation + 4, 0, 0);
      Set32(confirmation + 8, 0, 0);
    } else {
      uint64_t room = pipe->Room();
      // Short of room, a block pipe takes whole blocks: room 10 and block 4 accept 8. The
      // confirmed count tells the board how much was stored.
      uint32_t accepted = room >= count ? count : static_cast<uint32_t>(block > 1 ? room - room % block : room);
      extra_[Slot(*pipe)].blockSize = block;
      if (accepted) {
        uint32_t fromHead = std::min(head, accepted);
        pipe->Put(entry + 12, fromHead);
        pipe->DataSignal();
        if (accepted > fromHead) {
          pipe->Put(message + position, accepted - fromHead);
          pipe->DataSignal();
        }
      }
      // Must come before the state byte is filled, which reports the pipe's state after this call.
      if (accepted < count || pipe->Room() == 0) pipe->RoomWait();
      confirmation[2] = pipe->transferState;
      // Bytes missing to the next multiple of 4: cursor 5 gives 3, cursor 8 gives 0.
      confirmation[3] = static_cast<uint8_t>((4 - pipe->PutCursor() % 4) % 4);
      Set32(confirmation + 4, 0, accepted);
      Set32(confirmation + 8, 0, static_cast<uint32_t>(std::min<uint64_t>(pipe->Room(), 0xFFFFFFFF)));
    }
    // The last body may come without its padding, so the step stops at the message's end.
    position += std::min((body + 3) & ~3u, bytes - position);
  }
  CtrlOutAppend(item, 4 + kConfirmSize * entries);
}
