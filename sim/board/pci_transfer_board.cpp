// The board's side of the PCI transfer areas (PIO and DMA).
#include "pci_transfer_board.h"

#include <ZavSharedArea.h>

#include <algorithm>
#include <cstring>

using namespace zavarea;

namespace zavsim {

namespace {
constexpr uint32_t kOversizedDescriptors = 600;
}  // namespace

TransferAreaBoard::TransferAreaBoard(volatile uint8_t* window, BoardDoorbells& doorbells, BoardDmaMemory dma,
                                     AreaFaults faults)
    : send_(window + kSendArea), receive_(window + kReceiveArea), doorbells_(doorbells), dma_(dma), faults_(faults) {}

void TransferAreaBoard::OutputPipeAdd(uint16_t number, size_t capacity, uint32_t block) {
  outputs_[number] = Pipe{{}, capacity, block ? block : 1, false, false};
}

void TransferAreaBoard::InputPipeAdd(uint16_t number, size_t capacity, uint32_t block) {
  inputs_[number] = Pipe{{}, capacity, block ? block : 1, false, false};
}

void TransferAreaBoard::OutputPipeRemove(uint16_t number) { outputs_.erase(number); }
void TransferAreaBoard::InputPipeRemove(uint16_t number) { inputs_.erase(number); }

size_t TransferAreaBoard::OutputWrite(uint16_t number, const void* data, size_t bytes) {
  auto found = outputs_.find(number);
  if (found == outputs_.end()) return 0;
  Pipe& pipe = found->second;
  bytes = std::min(bytes, pipe.capacity - pipe.data.size());
  pipe.data.Append(data, bytes);
  return bytes;
}

size_t TransferAreaBoard::OutputRoom(uint16_t number) const {
  auto found = outputs_.find(number);
  return found == outputs_.end() ? 0 : found->second.capacity - found->second.data.size();
}

size_t TransferAreaBoard::InputRead(uint16_t number, void* data, size_t bytes) {
  auto found = inputs_.find(number);
  if (found == inputs_.end()) return 0;
  Pipe& pipe = found->second;
  bytes = pipe.data.CopyOut(data, bytes);
  pipe.data.Drop(bytes);
  return bytes;
}

size_t TransferAreaBoard::InputFill(uint16_t number) const {
  auto found = inputs_.find(number);
  return found == inputs_.end() ? 0 : found->second.data.size();
}

void TransferAreaBoard::Service() {
  uint32_t bits = doorbells_.PcTake();
  if (bits & kPcStop) {
    // The PC stops its engine: what was posted is forgotten, and nothing is
    // offered until the PC rings again.
    stopped_ = true;
    stoppedAt_ = std::chrono::steady_clock::now();
    stuck_ = false;
    offered_.clear();
    for (auto& output : outputs_) output.second.noticed = false;
    return;
  }
  if (bits || (stopped_ && std::chrono::steady_clock::now() - stoppedAt_ >= stopPause_)) stopped_ = false;
  if (bits & kPcReceiveAnswered) ReceiveAnswered();
  // The ring-updated bit is a hint only: our clear of a bit we took is posted,
  // and lands after the PC may have rung that bit again for a newer notice. So
  // the ring is walked each round; the walk stops at its first empty slot.
  if (!stopped_) ReceiveRingWalk();
  if ((bits & kPcSendPosted) && !stuck_) SendsTake();
  Offer();
  RoomNotices();
}

// Takes what fits of an offer into the pipe, whole blocks only, and tells the
// PC when it must wait for a notice.
void TransferAreaBoard::Accept(uint32_t entry, Pipe& pipe, const uint8_t* from, uint32_t offered) {
  uint32_t block = std::clamp<uint32_t>(Get32(send_, entry + kEntryBlock), 1, std::max<uint32_t>(offered, 1));
  size_t room = pipe.capacity - pipe.data.size();
  uint32_t accepted = offered;
  if (room < offered) accepted = static_cast<uint32_t>(room - room % block);
  pipe.data.Append(from, accepted);
  Set32(send_, entry + kEntryAccepted, accepted);
  if (accepted != offered) {
    Set32(send_, entry + kEntryFlags, Get32(send_, entry + kEntryFlags) | kEntryWaitsForNotice);
    pipe.waiting = true;
  }
}

void TransferAreaBoard::SendsTake() {
  bool dma = (Get32(send_, kFlags) & kFlagDma) && dma_.stagingSize;
  uint32_t used = 0;  // DMA staging bytes of this batch
  std::vector<uint8_t> copy;
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(send_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    auto found = inputs_.find(number);
    uint32_t offered = Get32(send_, entry + kEntryOffered);
    if (found == inputs_.end() || send_[entry + kEntryCancel]) {
      Set32(send_, entry + kEntryAccepted, 0);
      continue;
    }
    if (dma) {
      if (!DmaSendTake(entry, found->second, &used)) {
        Set32(send_, entry + kEntryAccepted, 0);
        if (stuck_) return;  // never finishes: nothing is rung
      }
      continue;
    }
    // PIO: one entry, its data at the area's start.
    if (index > 0 || offered > kDataSize) {
      Set32(send_, entry + kEntryAccepted, 0);
      continue;
    }
    copy.resize(offered);
    for (uint32_t i = 0; i < offered; ++i) copy[i] = send_[kData + i];
    Accept(entry, found->second, copy.data(), offered);
  }
  doorbells_.Ring(kBoardSendDone);
}

// Completes the PC's descriptors of one send entry with board addresses in the
// staging half for sends, runs them on DMA channel 1 and takes the data.
bool TransferAreaBoard::DmaSendTake(uint32_t entry, Pipe& pipe, uint32_t* used) {
  uint32_t offered = Get32(send_, entry + kEntryOffered);
  uint32_t first = Get16(send_, entry + kEntryFirstDescriptor);
  uint32_t count = Get16(send_, entry + kEntryDescriptors);
  uint32_t half = dma_.stagingSize / 2;
  if (!count || first >= kDescriptorCount || count > kDescriptorCount - first || offered > half - *used) return false;
  uint64_t described = 0;
  for (uint32_t i = 0; i < count; ++i) described += Get32(send_, kData + (first + i) * 16 + kDescCount);
  if (described != offered) return false;

  uint32_t table = dma_.areasAddress + kSendArea;
  uint32_t at = half + *used;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t d = kData + (first + i) * 16;
    Set32(send_, d + kDescLocal, dma_.stagingAddress + at);
    at += Get32(send_, d + kDescCount);
    bool last = i + 1 == count;
    Set32(send_, d + kDescNext, last ? kNextEndOfChain : table + (first + i + 1) * 16);
  }
  if (faults_.endlessDma) {
    stuck_ = true;
    return false;
  }
  if (!doorbells_.SendDma(table + first * 16)) return false;
  Accept(entry, pipe, dma_.staging + half + *used, offered);
  *used += offered;
  return true;
}

void TransferAreaBoard::ReceiveAnswered() {
  for (size_t i = 0; i < offered_.size(); ++i) {
    uint32_t entry = Entry(static_cast<uint32_t>(i));
    auto found = outputs_.find(offered_[i].pipe);
    if (found == outputs_.end()) continue;  // the pipe went meanwhile
    Pipe& pipe = found->second;
    uint32_t accepted = std::min(Get32(receive_, entry + kEntryAccepted), offered_[i].bytes);
    accepted = static_cast<uint32_t>(std::min<size_t>(accepted, pipe.data.size()));
    pipe.data.Drop(accepted);
    if (Get32(receive_, entry + kEntryFlags) & kEntryWaitsForNotice) pipe.waiting = !pipe.noticed;
    pipe.noticed = false;
  }
  offered_.clear();
}

void TransferAreaBoard::ReceiveRingWalk() {
  for (uint32_t walked = 0; walked < kRingSlots; ++walked) {
    uint32_t slot = kRing + receiveReadIndex_ * 2;
    uint16_t number = Get16(receive_, slot);
    if (number == kNoPipe) break;
    Set16(receive_, slot, kNoPipe);
    auto found = outputs_.find(number);
    if (found != outputs_.end()) {
      found->second.waiting = false;
      // The PC answers, then rings the notice once a client read made room.
      // We may walk the ring before we take that answer: the notice is for it.
      bool pending = std::any_of(offered_.begin(), offered_.end(), [&](const Offered& o) { return o.pipe == number; });
      if (pending) found->second.noticed = true;
    }
    receiveReadIndex_ = (receiveReadIndex_ + 1) % kRingSlots;
  }
}

void TransferAreaBoard::Offer() {
  if (!offered_.empty() || stopped_ || outputs_.empty()) return;
  if ((Get32(receive_, kFlags) & kFlagDma) && dma_.stagingSize) {
    OfferDma();
    return;
  }
  // Round robin from the pipe after the last one offered.
  auto start = outputs_.lower_bound(nextOffer_);
  for (size_t tried = 0; tried < outputs_.size(); ++tried, ++start) {
    if (start == outputs_.end()) start = outputs_.begin();
    Pipe& pipe = start->second;
    uint32_t amount = static_cast<uint32_t>(std::min<size_t>(pipe.data.size(), kDataSize));
    amount -= amount % pipe.block;
    if (pipe.waiting || amount == 0) continue;
    uint32_t entry = Entry(0);
    volatile uint8_t* to = receive_ + kData;
    std::copy_n(pipe.data.data(), amount, to);
    Set16(receive_, entry + kEntryPipe, start->first);
    Set16(receive_, entry + kEntryDescriptors, 0);
    Set16(receive_, entry + kEntryFirstDescriptor, 0);
    receive_[entry + kEntryCancel] = 0;
    Set32(receive_, entry + kEntryOffered, faults_.oversized ? amount + kDataSize : amount);
    Set32(receive_, entry + kEntryAccepted, 0);
    Set32(receive_, entry + kEntryBlock, pipe.block);
    Set32(receive_, entry + kEntryFlags, 0);
    Set16(receive_, Entry(1) + kEntryPipe, kNoPipe);
    offered_.push_back({start->first, amount});
    nextOffer_ = static_cast<uint16_t>(start->first + 1);
    doorbells_.Ring(kBoardReceivePosted);
    return;
  }
}

// Up to four pipes, each its data copied to the received half of the staging
// memory and described by one descriptor the PC completes with its addresses.
void TransferAreaBoard::OfferDma() {
  uint32_t half = dma_.stagingSize / 2;
  uint32_t used = 0;
  // The pipes with data share the staging half, so that one busy pipe moves
  // it whole in a round: every round costs the PC an interrupt and a DMA.
  size_t ready = 0;
  for (const auto& output : outputs_) ready += !output.second.waiting && output.second.data.size() >= output.second.block;
  const uint32_t share = half / static_cast<uint32_t>(std::clamp<size_t>(ready, 1, kRequestCount));
  auto start = outputs_.lower_bound(nextOffer_);
  for (size_t tried = 0; tried < outputs_.size() && offered_.size() < kRequestCount; ++tried, ++start) {
    if (start == outputs_.end()) start = outputs_.begin();
    Pipe& pipe = start->second;
    uint32_t amount = static_cast<uint32_t>(std::min<size_t>({pipe.data.size(), share, half - used}));
    amount -= amount % pipe.block;
    if (pipe.waiting || amount == 0) continue;
    uint32_t index = static_cast<uint32_t>(offered_.size());
    pipe.data.CopyOut(dma_.staging + used, amount);
    uint32_t d = kData + index * 16;
    Set32(receive_, d + kDescPci, 0);
    Set32(receive_, d + kDescLocal, dma_.stagingAddress + used);
    Set32(receive_, d + kDescCount, amount);
    Set32(receive_, d + kDescNext, 0);
    uint32_t entry = Entry(index);
    Set16(receive_, entry + kEntryPipe, start->first);
    Set16(receive_, entry + kEntryDescriptors, static_cast<uint16_t>(faults_.oversized ? kOversizedDescriptors : 1));
    Set16(receive_, entry + kEntryFirstDescriptor, static_cast<uint16_t>(index));
    receive_[entry + kEntryCancel] = 0;
    Set32(receive_, entry + kEntryOffered, amount);
    Set32(receive_, entry + kEntryAccepted, 0);
    Set32(receive_, entry + kEntryBlock, pipe.block);
    Set32(receive_, entry + kEntryFlags, 0);
    offered_.push_back({start->first, amount});
    used += amount;
    nextOffer_ = static_cast<uint16_t>(start->first + 1);
  }
  if (offered_.empty()) return;
  if (offered_.size() < kRequestCount) Set16(receive_, Entry(static_cast<uint32_t>(offered_.size())) + kEntryPipe, kNoPipe);
  else Set16(receive_, kEndMark, kNoPipe);
  Set32(receive_, kFreeDescriptor, static_cast<uint32_t>(offered_.size()));
  doorbells_.Ring(kBoardReceivePosted);
}

void TransferAreaBoard::RoomNotices() {
  bool rung = false;
  for (auto& [number, pipe] : inputs_) {
    if (!pipe.waiting || pipe.capacity - pipe.data.size() < pipe.block) continue;
    uint32_t slot = kRing + sendWriteIndex_ * 2;
    if (Get16(send_, slot) != kNoPipe) break;  // the PC has not walked the ring yet
    Set16(send_, slot, number);
    sendWriteIndex_ = (sendWriteIndex_ + 1) % kRingSlots;
    pipe.waiting = false;
    rung = true;
  }
  if (rung) doorbells_.Ring(kBoardSendRingNotice);
}

}  // namespace zavsim
