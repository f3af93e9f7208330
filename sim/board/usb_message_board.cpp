/*
 * Plays the board's end of the USB message exchange for a set of pipes. FromHost gathers packets
 * until a message is whole, then applies it: data goes into input pipes, while confirmations and
 * permits govern what may be sent. Answers are only queued there, so Pump has to run afterwards to
 * send them, together with room notices and new data. Sent bytes stay in their output pipe until
 * the PC confirms them, and the next data message waits for that. Once a stop request has gone
 * out, Pump sends nothing until Reset.
 */
#include "usb_message_board.h"

#include <ZavUsbMessages.h>

#include <algorithm>
#include <cstring>

namespace zavsim {

namespace msg = zavusb;

namespace {

// The item header takes its count as one byte; notices beyond 255 stay owed for a later Pump.
constexpr size_t kMaxNoticesPerMessage = 255;

}  // namespace

UsbMessageBoard::UsbMessageBoard(BoardPipeEnds& pipes, Send send, Log log, UsbMessageOptions options)
    : pipes_(pipes), send_(std::move(send)), log_(std::move(log)), options_(options) {}

void UsbMessageBoard::Complain(const std::string& text) {
  ++malformed_;
  if (log_) log_(text);
}

// Starts the exchange over without losing pipe data. The unconfirmed message moves to cutShort_
// because its bytes are still in the pipes and a late confirmation must be able to remove them.
// With the permits gone, no data goes out until the PC grants room again.
void UsbMessageBoard::Reset() {
  ctrlOut_.clear();
  dataOut_.clear();
  permits_.clear();
  hints_.clear();
  cutShort_ = std::move(outstanding_);
  outstanding_.clear();
  confirmDue_ = false;
  confirmations_.clear();
  owedNotice_.clear();
  stopDue_ = stopSent_ = stopAcknowledged_ = false;
}

// Pump sends the request once no data message awaits its confirmation. Until then new data is held
// back, but confirmations and notices still go.
void UsbMessageBoard::RequestStop() { stopDue_ = true; }

// Owed notices and data still waiting in the pipes do not count as work here.
bool UsbMessageBoard::Idle() const { return outstanding_.empty() && !confirmDue_; }

uint32_t UsbMessageBoard::Permit(int pipe) const {
  auto it = permits_.find(pipe);
  return it == permits_.end() ? 0 : it->second;
}

void UsbMessageBoard::FromHost(uint8_t endpoint, const uint8_t* bytes, size_t length) {
  if (!length) return;  // a zero-length packet ends a transfer and carries nothing
  if (endpoint == msg::kEndpointCtrlOut) CtrlOut(bytes, length);
  if (endpoint == msg::kEndpointDataOut) DataOut(bytes, length);
}

// ---- control messages from the PC ----

void UsbMessageBoard::CtrlOut(const uint8_t* bytes, size_t length) {
  // A packet may end in the middle of a message or hold several, so the remainder is kept for the
  // next call.
  ctrlOut_.insert(ctrlOut_.end(), bytes, bytes + length);
  while (ctrlOut_.size() >= msg::kCtrlHeaderSize) {
    const uint8_t* m = ctrlOut_.data();
    size_t items = msg::Get16(m, msg::kCtrlLength);
    // After a bad header the start of the next message cannot be found, so everything gathered is
    // dropped.
    if (m[msg::kCtrlSignature] != msg::kSignature || msg::kCtrlHeaderSize + items > msg::kCtrlOutBufferSize) {
      Complain("bad CtrlOut message header");
      ctrlOut_.clear();
      return;
    }
    size_t whole = msg::kCtrlHeaderSize + items;
    if (ctrlOut_.size() < whole) return;  // the rest is still to come
    // A bad item ends only this message: items before it stay applied, and the erase below moves
    // on to the next message.
    for (size_t at = msg::kCtrlHeaderSize; at < whole;) {
      if (whole - at < msg::kItemHeaderSize) {
        Complain("CtrlOut item header cut");
        break;
      }
      const uint8_t* item = m + at;
      size_t itemLength = msg::ItemLength(item);
      if (itemLength > whole - at) {
        Complain("CtrlOut item longer than its message");
        break;
      }
      uint8_t type = item[msg::kItemType] & msg::kItemTypeMask;
      if (type == msg::kOutReceiveConfirm) {
        Confirmations(item, itemLength);
      } else if (type == msg::kOutReceivePermit) {
        Permits(item, itemLength);
      } else if (type == msg::kOutStopAck) {
        stopAcknowledged_ = true;
      } else {
        Complain("unknown CtrlOut item type " + std::to_string(type));
        break;
      }
      at += itemLength;
    }
    ctrlOut_.erase(ctrlOut_.begin(), ctrlOut_.begin() + static_cast<std::ptrdiff_t>(whole));
  }
}

// The PC's answer to the outstanding DataIn message, entry by entry in its order.
void UsbMessageBoard::Confirmations(const uint8_t* item, size_t length) {
  size_t size = item[msg::kItemEntrySize];
  size_t count = item[msg::kItemEntryCount];
  if (count && size < msg::kReceiveConfirmEntrySize) {
    Complain("receive confirmation entries of " + std::to_string(size) + " bytes");
    return;
  }
  // With nothing outstanding, the PC's I/O that read a message before the
  // restart confirms that one: it holds those bytes now.
  std::vector<Outstanding>& sent = outstanding_.empty() ? cutShort_ : outstanding_;
  if (count != sent.size()) Complain("receive confirmation of " + std::to_string(count) + " entries");
  for (size_t i = 0; i < count; ++i) {
    // The message's own entry size is the stride, so entries longer than the known fields are
    // still read correctly.
    size_t at = msg::kItemHeaderSize + i * size;
    if (at + msg::kReceiveConfirmEntrySize > length) break;
    const uint8_t* entry = item + at;
    int pipe = msg::Get16(entry, msg::kConfirmPipe);
    if (i >= sent.size() || sent[i].pipe != pipe) {
      Complain("receive confirmation for pipe " + std::to_string(pipe) + " that was not sent");
      continue;
    }
    // The PC cannot remove more than it was sent. Of 8 bytes sent, an answer of 5 leaves 3 to go
    // again, and an answer of 12 counts as 8.
    uint32_t accepted = std::min(msg::Get32(entry, msg::kConfirmAccepted), sent[i].count);
    pipes_.OutputConsume(pipe, accepted);
    hints_[pipe] = entry[msg::kConfirmHint] & 3;
    // The answer replaces the permit rather than adding to it. Sending does not lower a permit,
    // which works because one message at most is outstanding.
    permits_[pipe] = entry[msg::kConfirmState] == msg::kPipeStateFull ? 0 : msg::Get32(entry, msg::kConfirmRoom);
  }
  // What was not confirmed stays with the board and goes again.
  outstanding_.clear();
  cutShort_.clear();
}

void UsbMessageBoard::Permits(const uint8_t* item, size_t length) {
  size_t size = item[msg::kItemEntrySize];
  size_t count = item[msg::kItemEntryCount];
  if (count && size < msg::kReceivePermitEntrySize) {
    Complain("receive permit entries of " + std::to_string(size) + " bytes");
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t at = msg::kItemHeaderSize + i * size;
    if (at + msg::kReceivePermitEntrySize > length) break;
    const uint8_t* entry = item + at;
    permits_[msg::Get16(entry, msg::kPermitPipe)] = msg::PermitRoomDecode(msg::Get16(entry, msg::kPermitRoom));
  }
}

// ---- data messages from the PC ----

void UsbMessageBoard::DataOut(const uint8_t* bytes, size_t length) {
  if (dataOut_.size() + length > msg::kDataBufferSize) {
    Complain("DataOut message larger than the data buffer");
    dataOut_.clear();
    confirmations_.clear();
    confirmDue_ = true;
    return;
  }
  dataOut_.insert(dataOut_.end(), bytes, bytes + length);
  const uint8_t* m = dataOut_.data();
  if (dataOut_.size() < msg::kDataHeaderSize) return;
  size_t count = m[msg::kDataEntryCount];
  auto malformed = [&](const std::string& why) {
    Complain("bad DataOut message: " + why);
    dataOut_.clear();
    confirmations_.clear();
    confirmDue_ = true;  // an empty confirmation lets the PC send its data again
  };
  if ((m[msg::kDataTypeReads] & msg::kItemTypeMask) != 0 || m[msg::kDataEntrySizeAt] != msg::kDataEntrySize ||
      count > msg::kDataMaxEntries) {
    return malformed("header " + std::to_string(msg::Get32(m, 0)));
  }
  size_t entriesEnd = msg::kDataHeaderSize + count * msg::kDataEntrySize;
  if (dataOut_.size() < entriesEnd) return;
  // Where each body lies; the last is not padded.
  std::vector<size_t> bodies;
  // A 64-bit sum cannot wrap on a 32-bit count before the limit check. A count of 9 with a head of
  // 2 leaves a body of 7, which occupies 8 bytes unless it is the last.
  uint64_t at = entriesEnd;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = m + msg::kDataHeaderSize + i * msg::kDataEntrySize;
    uint32_t head = msg::Get16(entry, msg::kEntryHead);
    uint32_t n = msg::Get32(entry, msg::kEntryCount);
    if (head > msg::kMaxHead || head > n) return malformed("entry head " + std::to_string(head));
    bodies.push_back(static_cast<size_t>(at));
    uint64_t body = n - head;
    at += i + 1 < count ? msg::PadTo4(body) : body;
    if (at > msg::kDataBufferSize) return malformed("bodies past the data buffer");
  }
  // No pipe is touched before the whole message has been checked, so a malformed one is never half
  // delivered.
  if (dataOut_.size() < at) return;  // the rest is still to come
  if (dataOut_.size() > at) return malformed("bytes after the last body");

  confirmations_.clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = m + msg::kDataHeaderSize + i * msg::kDataEntrySize;
    int pipe = msg::Get16(entry, msg::kEntryPipe);
    uint32_t head = msg::Get16(entry, msg::kEntryHead);
    uint32_t n = msg::Get32(entry, msg::kEntryCount);
    uint32_t block = std::max<uint32_t>(msg::Get32(entry, msg::kEntryBlock), 1);
    uint32_t taken = 0, roomAfter = 0;
    bool wantsNotice = true;
    if (pipes_.InputExists(pipe)) {
      size_t room = pipes_.InputRoom(pipe);
      // What does not fit whole is cut to full blocks: 12 bytes in blocks of 4 with room for 10
      // gives 8 taken. With a head of 3, those are 3 bytes from the entry's word and 5 from the
      // body.
      taken = room >= n ? n : static_cast<uint32_t>(room / block * block);
      uint32_t headTaken = std::min(head, taken);
      uint8_t headBytes[4];
      std::memcpy(headBytes, entry + msg::kEntryWord, 4);
      pipes_.InputPut(pipe, headBytes, headTaken);
      pipes_.InputPut(pipe, m + bodies[i], taken - headTaken);
      inputPut_[pipe] += taken;
      roomAfter = static_cast<uint32_t>(std::min<size_t>(pipes_.InputRoom(pipe), UINT32_MAX));
      // The PC is owed a notice when data was left over or the remaining room is below one unit. A
      // pipe that does not exist takes nothing and is owed one too.
      wantsNotice = taken < n || roomAfter < std::max<uint32_t>(pipes_.Width(pipe, false), 1);
    }
    if (wantsNotice) owedNotice_.insert(pipe);
    uint8_t c[msg::kSendConfirmEntrySize] = {};
    msg::Set16(c, msg::kSendConfirmPipe, static_cast<uint16_t>(pipe));
    c[msg::kSendConfirmWantsNotice] = wantsNotice ? 1 : 0;
    // Tells the PC how many bytes bring the pipe's running total back to a multiple of 4: after 6
    // bytes it is 2, after 8 it is 0.
    c[msg::kSendConfirmHeadSize] = static_cast<uint8_t>((4 - inputPut_[pipe] % 4) % 4);
    msg::Set32(c, msg::kSendConfirmTaken, taken);
    msg::Set32(c, msg::kSendConfirmWord, roomAfter);
    confirmations_.insert(confirmations_.end(), c, c + sizeof c);
  }
  confirmDue_ = true;
  dataOut_.clear();
}

// ---- what the board sends ----

bool UsbMessageBoard::DataIn() {
  std::vector<uint8_t>* message = &dataIn_;
  std::vector<int> outputs = pipes_.Outputs();
  if (outputs.empty()) return false;
  std::sort(outputs.begin(), outputs.end());
  // Pipes take turns, so low numbers cannot crowd out the others when a message is full. With
  // pipes 1, 4 and 7 and nextOutput_ at 5, the order is 7, 1, 4; past the highest number it starts
  // from the lowest.
  auto first = std::lower_bound(outputs.begin(), outputs.end(), nextOutput_);
  std::rotate(outputs.begin(), first, outputs.end());
  std::vector<int> chosen;
  for (int pipe : outputs) {
    uint32_t width = std::max<uint32_t>(pipes_.Width(pipe, true), 1);
    if (Permit(pipe) && pipes_.OutputAvailable(pipe) >= width) chosen.push_back(pipe);
    if (chosen.size() == msg::kDataMaxEntries) break;
  }
  if (chosen.empty()) return false;
  cutShort_.clear();  // this message carries its bytes again: a late confirmation would count them twice
  size_t share = chosen.size() == 1 ? msg::kDataShare : msg::kDataShare / chosen.size();

  message->assign(msg::kDataHeaderSize + chosen.size() * msg::kDataEntrySize, 0);
  std::vector<uint8_t>& data = peek_;
  for (size_t i = 0; i < chosen.size(); ++i) {
    int pipe = chosen[i];
    uint32_t width = std::max<uint32_t>(pipes_.Width(pipe, true), 1);
    uint32_t permit = Permit(pipe);
    // In units of 4, a permit of 10 limits the amount to 8, and a permit of 3 still allows one
    // unit.
    size_t limit = permit >= width ? permit / width * width : width;
    size_t amount = std::min({pipes_.OutputAvailable(pipe), share, limit}) / width * width;
    // An amount that fits the entry's word travels there whole, without a body. Larger ones put as
    // many bytes there as the PC's last confirmation asked for.
    uint32_t head = amount <= msg::kMaxHead ? static_cast<uint32_t>(amount) : std::min<uint32_t>(hints_[pipe], 3);
    data.resize(amount);
    // Peeking leaves the bytes in the pipe for a repeat; Confirmations consumes them. It may yield
    // fewer than asked, so the head is limited again.
    amount = pipes_.OutputPeek(pipe, data.data(), amount);
    head = std::min<uint32_t>(head, static_cast<uint32_t>(amount));
    uint8_t* entry = message->data() + msg::kDataHeaderSize + i * msg::kDataEntrySize;
    msg::Set16(entry, msg::kEntryPipe, static_cast<uint16_t>(pipe));
    msg::Set16(entry, msg::kEntryHead, static_cast<uint16_t>(head));
    msg::Set32(entry, msg::kEntryCount, static_cast<uint32_t>(amount));
    msg::Set32(entry, msg::kEntryBlock, width);
    std::memcpy(entry + msg::kEntryWord, data.data(), head);
    message->insert(message->end(), data.begin() + head, data.begin() + static_cast<std::ptrdiff_t>(amount));
    // The last body is padded here as well, unlike in DataOut messages.
    message->resize(msg::PadTo4(message->size()), 0);
    // Confirmations matches by position, so this order must stay that of the entries.
    outstanding_.push_back({pipe, static_cast<uint32_t>(amount)});
    nextOutput_ = pipe + 1;
  }
  return true;
}

bool UsbMessageBoard::Pump() {
  if (stopSent_) return false;  // the PC's side has ended; nothing more goes
  // DataIn both builds the message and fills outstanding_, so it must run only when the other two
  // conditions hold; otherwise the record of the unanswered message would be mixed with the new
  // one.
  bool withData = outstanding_.empty() && !stopDue_ && DataIn();
  std::vector<int> notices;
  for (auto it = owedNotice_.begin(); it != owedNotice_.end() && notices.size() < kMaxNoticesPerMessage;) {
    int pipe = *it;
    // A notice for a pipe that is missing or still full stays owed and is tried again at each
    // Pump.
    if (pipes_.InputExists(pipe) && pipes_.InputRoom(pipe) >= std::max<uint32_t>(pipes_.Width(pipe, false), 1)) {
      notices.push_back(pipe);
      it = owedNotice_.erase(it);
    } else {
      ++it;
    }
  }
  bool stop = stopDue_ && outstanding_.empty() && !withData;
  if (!confirmDue_ && notices.empty() && !withData && !stop) return false;

  std::vector<uint8_t> ctrl(msg::kCtrlHeaderSize, 0);
  ctrl[msg::kCtrlSignature] = msg::kSignature;
  ctrl[msg::kCtrlFlags] = withData ? msg::kCtrlFlagDataFollows : 0;
  auto item = [&](uint8_t type, uint8_t entrySize, size_t count, const uint8_t* entries) {
    uint8_t header[msg::kItemHeaderSize];
    msg::ItemHeaderSet(header, type, entrySize, static_cast<uint8_t>(count));
    ctrl.insert(ctrl.end(), header, header + sizeof header);
    ctrl.insert(ctrl.end(), entries, entries + entrySize * count);
  };
  if (confirmDue_) {
    // After a malformed message this item goes out with a count of 0.
    item(msg::kInSendConfirm, msg::kSendConfirmEntrySize, confirmations_.size() / msg::kSendConfirmEntrySize,
         confirmations_.data());
    confirmations_.clear();
    confirmDue_ = false;
  }
  if (!notices.empty()) {
    std::vector<uint8_t> entries(notices.size() * msg::kReadyNoticeEntrySize);
    for (size_t i = 0; i < notices.size(); ++i) msg::Set16(entries.data(), i * 2, static_cast<uint16_t>(notices[i]));
    item(msg::kInReadyNotice, msg::kReadyNoticeEntrySize, notices.size(), entries.data());
  }
  if (stop) {
    item(msg::kInStopRequest, 0, 0, nullptr);
    stopDue_ = false;
    stopSent_ = true;
  }
  msg::Set16(ctrl.data(), msg::kCtrlLength, static_cast<uint16_t>(ctrl.size() - msg::kCtrlHeaderSize));
  send_(msg::kEndpointCtrlIn, ctrl.data(), ctrl.size());
  if (!withData) return true;

  // The PC reads the message in as many transfers as its header announces.
  size_t total = dataIn_.size();
  size_t piece = options_.dataInPiece ? options_.dataInPiece : total;
  // Raises a small piece size so that the further reads stay within their limit. If that limit
  // were 3, a message of 1000 bytes in pieces of 100 would go in pieces of 250 instead: 4
  // transfers, 3 of them announced as further reads.
  piece = std::max(piece, (total + msg::kDataMaxFurtherReads) / (msg::kDataMaxFurtherReads + 1));
  size_t pieces = (total + piece - 1) / piece;
  msg::DataHeaderSet(dataIn_.data(), static_cast<uint8_t>(outstanding_.size()), static_cast<uint32_t>(pieces - 1));
  for (size_t at = 0; at < total; at += piece) send_(msg::kEndpointDataIn, dataIn_.data() + at, std::min(piece, total - at));
  return true;
}

}  // namespace zavsim
