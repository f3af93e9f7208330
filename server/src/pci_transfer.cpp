// PC side of the PCI transfer areas.
#include "pci_transfer.h"

#include "pipe_definition.h"

#include <server/kovex_service.h>

#include <ZavSharedArea.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace zavarea;

namespace {

// Numbers 0 to 127 are valid; each has two slots in pipes_, one per direction.
constexpr uint32_t kPipeNumbers = 128;

}  // namespace

// ---- TPipeRing ----

TPipeRing::TPipeRing(uint32_t number, uint8_t dir, uint32_t elements, uint8_t shift, uint32_t blockElements,
                     bool binary)
    : pipeNumber(number),
      direction(dir),
      owned_(size_t{elements} << shift),
      ring_(owned_.data()),
      size_(owned_.size()),
      shift_(shift),
      blockElements_(blockElements ? blockElements : 1),
      binary_(binary) {}

// Sets neither ring_ nor size_. Storage must be attached before bytes move, because positions are
// taken modulo size_.
TPipeRing::TPipeRing(uint32_t number, uint8_t dir, uint8_t shift, uint32_t blockElements, bool binary)
    : pipeNumber(number), direction(dir), shift_(shift), blockElements_(blockElements ? blockElements : 1), binary_(binary) {}

size_t TPipeRing::Write(const void* data, size_t bytes) {
  // Cut to the room and then to whole elements, which a mask can do because element sizes are
  // powers of two: room 10 and 4-byte elements take 8 of 16 bytes. The caller must look at the
  // returned count.
  bytes = std::min<uint64_t>(bytes, Room()) & ~size_t{ElementBytes() - 1};
  Put(data, bytes);
  return bytes;
}

size_t TPipeRing::Read(void* data, size_t bytes) {
  TakeOwn();
  bytes = std::min<uint64_t>(bytes, Available()) & ~size_t{ElementBytes() - 1};
  Peek(data, bytes);
  Release(bytes);
  return bytes;
}

// Copies without moving the take cursor, so a sender can release later just what the board took.
// The count is not checked against Available; the caller must do that.
void TPipeRing::Peek(void* data, size_t bytes) {
  TakeOwn();
  if (!bytes) return;
  // The cursors keep growing and the modulo gives the place. In a 16-byte ring with take_ at 30,
  // six bytes come as two from place 14 and four from the start.
  size_t at = take_ % size_;
  size_t first = std::min<uint64_t>(bytes, size_ - at);
  std::memcpy(data, ring_ + at, first);
  std::memcpy(static_cast<uint8_t*>(data) + first, ring_, bytes - first);
}

bool TPipeRing::PeekAt(uint64_t offset, void* data, size_t bytes) const {
  uint64_t stream = StreamCounter();
  // The first test keeps the subtractions from wrapping. The last refuses bytes that newer ones
  // have overwritten: with 40 bytes streamed through a 16-byte ring, 24 is the oldest offset left.
  if (offset > stream || bytes > stream - offset || stream - offset > size_) return false;
  if (!bytes) return true;
  size_t at = (streamBase_ + offset) % size_;
  size_t first = std::min<uint64_t>(bytes, size_ - at);
  std::memcpy(data, ring_ + at, first);
  std::memcpy(static_cast<uint8_t*>(data) + first, ring_, bytes - first);
  return true;
}

// Keep counts from the oldest unread byte: with 100 bytes waiting and keep 30, the first 30 stay
// and the later 70 are dropped.
void TPipeRing::Empty(uint64_t keep) {
  TakeOwn();
  keep = std::min(keep, Available());
  // Emptied by moving the take cursor, so neither cursor ever goes back: a
  // reader outside that lent the cursor relies on that.
  if (keep == 0) take_ = put_;
  else put_ = take_ + keep;
  // Stream offsets start anew here, so offsets for PeekAt from before the call no longer mean the
  // same bytes.
  streamBase_ = take_;
  PutMoved();
}

void TPipeRing::Release(size_t bytes) {
  TakeOwn();
  // Limited to what is there, so the take cursor cannot pass the put cursor.
  take_ += std::min<uint64_t>(bytes, Available());
}

void TPipeRing::Put(const void* data, size_t bytes) {
  // Bytes beyond the room are dropped without a report. Write and PioReceive cut their count to
  // the room first.
  bytes = std::min<uint64_t>(bytes, Room());
  if (!bytes) return;
  size_t at = put_ % size_;
  size_t first = std::min<uint64_t>(bytes, size_ - at);
  std::memcpy(ring_ + at, data, first);
  std::memcpy(ring_, static_cast<const uint8_t*>(data) + first, bytes - first);
  put_ += bytes;
  PutMoved();
}

// ---- DMA pieces ----

uint64_t PciDmaSegment(const std::vector<uint64_t>& pages, uint32_t ringOffset, uint64_t ringBytes, uint64_t position,
                       uint32_t wanted, uint32_t* length) {
  // Finds the piece of the ring at position that is contiguous on the PCI bus. A length shorter
  // than wanted is normal and callers loop; address 0 with length 0 means that no page covers the
  // position.
  constexpr uint64_t kPage = 4096;
  *length = 0;
  if (position >= ringBytes) position = 0;
  uint64_t at = ringOffset % kPage + position;
  uint64_t page = at / kPage;
  if (page >= pages.size()) return 0;
  uint64_t address = pages[page] + at % kPage;
  // Ring offset 0x100 and position 0x1F80 give 0x2080, which is page 2 at 0x80 with 3968 bytes
  // left. If page 3 directly follows in memory, the piece grows to 8064 and is then cut to the
  // wanted bytes and the ring's end.
  uint64_t piece = kPage - at % kPage;
  while (piece < wanted && page + 1 < pages.size() && pages[page + 1] == pages[page] + kPage) {
    ++page;
    piece += kPage;
  }
  *length = static_cast<uint32_t>(std::min<uint64_t>({piece, ringBytes - position, wanted}));
  return address;
}

// ---- TPciTransferEngine ----

TPciTransferEngine::TPciTransferEngine(TBridgeRegisters& registers, volatile uint8_t* window, size_t windowSize)
    : registers_(registers), send_(window + kSendArea), receive_(window + kReceiveArea), pipes_(2 * kPipeNumbers) {
  // The window must reach through the end of the receive area.
  if (!window || windowSize < kReceiveArea + kAreaSize) throw std::length_error("memory window too small");
}

void TPciTransferEngine::PipeSet(TPipeRing* pipe) {
  // Outgoing pipes, as the board sees them, take the odd slots: number 5 goes to 11, its
  // counterpart to 10. A number from 128 up is ignored, and a second pipe for a slot replaces the
  // first. The engine keeps the bare pointer, so PipeRemove must run before the pipe is destroyed.
  if (pipe->pipeNumber < kPipeNumbers) pipes_[pipe->pipeNumber * 2 + (pipe->direction == PIPEDIR_OUT)] = pipe;
}

void TPciTransferEngine::PipeRemove(TPipeRing* pipe) {
  // Searched by pointer, not by number, so a pipe whose slot was given to another leaves that one
  // in place. The queues hold the same pointers and must lose them too.
  for (TPipeRing*& slot : pipes_)
    if (slot == pipe) slot = nullptr;
  QueueRemove(sendQueue_, pipe);
  QueueRemove(receiveQueue_, pipe);
}

// The board's "output" pipe is our input: data from the board fills it.
TPipeRing* TPciTransferEngine::InputPipe(uint32_t pipeNumber) const {
  return pipeNumber < kPipeNumbers ? pipes_[pipeNumber * 2 + 1] : nullptr;
}

TPipeRing* TPciTransferEngine::OutputPipe(uint32_t pipeNumber) const {
  return pipeNumber < kPipeNumbers ? pipes_[pipeNumber * 2] : nullptr;
}

void TPciTransferEngine::QueueRemove(std::deque<TPipeRing*>& queue, TPipeRing* pipe) {
  queue.erase(std::remove(queue.begin(), queue.end(), pipe), queue.end());
}

bool TPciTransferEngine::Queued(const std::deque<TPipeRing*>& queue, TPipeRing* pipe) {
  return std::find(queue.begin(), queue.end(), pipe) != queue.end();
}

// Handles one interrupt: finished DMA first, then the board's doorbell bits, then new sends and
// notices. The steps gather their answers in one doorbell word, which is written at the end when
// both areas are filled in.
void TPciTransferEngine::TransferComplete() {
  uint32_t doorbell = 0;
  uint32_t status = registers_.Read32(kRegInterrupt);
  if (status & kIntDma0Active) DmaReceiveAnswer(doorbell);
  bool dmaStarted = false;
  if (status & kIntDoorbellActive) {
    uint32_t bits = registers_.Read32(kRegBoardDoorbell);
    // Written back before the bits are handled, so the acknowledgement covers just the bits that
    // were read.
    registers_.Write32(kRegBoardDoorbell, bits);
    // Goes before SendStart, which does nothing until SendDone has cleared the sending flag.
    if (bits & kBoardSendDone) SendDone();
    if ((bits & kBoardReceivePosted) && (Get32(receive_, kFlags) & kFlagDma)) {
      // With DMA the answer waits until the data has arrived; the copy path below has it at once
      // and answers immediately.
      dmaStarted = DmaReceiveStart(doorbell);
    } else if (bits & kBoardReceivePosted) {
      PioReceive();
      doorbell |= kPcReceiveAnswered;
    }
    if (bits & kBoardSendRingNotice) SendRingWalk(doorbell);
  }
  // A transfer that is done by the time its status is read is answered now:
  // waiting for its interrupt would cost the board a round trip more.
  if (dmaStarted && (registers_.Read32(kRegInterrupt) & kIntDma0Active)) DmaReceiveAnswer(doorbell);
  SendStart(doorbell);
  ReceiveRingFill(doorbell);
  if (doorbell) registers_.Write32(kRegPcDoorbell, doorbell);
}

void TPciTransferEngine::PioReceive() {
  uint32_t entry = Entry(0);
  TPipeRing* pipe = InputPipe(Get16(receive_, entry + kEntryPipe));
  if (receive_[entry + kEntryCancel] != 0 || !pipe) return;
  // A new offer for a pipe that waits for room ends the wait; its room is measured afresh below.
  if (pipe->transferState == TPipeRing::kWaitingRoom) pipe->transferState = TPipeRing::kIdle;
  if (pipe->transferState != TPipeRing::kIdle) return;
  // The offer is the board's: one larger than the area's data is refused
  // (nothing taken), the block size is bounded by the offer.
  uint32_t offered = Get32(receive_, entry + kEntryOffered);
  if (offered > kDataSize) {
    Set32(receive_, entry + kEntryAccepted, 0);
    return;
  }
  // At least 1, because the room is divided by it.
  uint32_t block = std::clamp<uint32_t>(Get32(receive_, entry + kEntryBlock), 1, std::max<uint32_t>(offered, 1));
  uint64_t room = pipe->Room();
  uint32_t accepted = offered;
  // Whole blocks only: room 1000, offer 1500 and block 300 accept 900. The rest stays with the
  // board, which is told by the flag below to wait for a notice.
  if (room < offered) accepted = static_cast<uint32_t>(room - room % block);
  accepted -= accepted % pipe->ElementBytes();
  Set32(receive_, entry + kEntryAccepted, accepted);
  if (accepted != offered) {
    pipe->RoomWait();
    Set32(receive_, entry + kEntryFlags, Get32(receive_, entry + kEntryFlags) | kEntryWaitsForNotice);
  }
  if (accepted) {
    // The check against kDataSize above is what bounds this copy. Put drops nothing, since
    // accepted is within the room.
    uint8_t data[kDataSize];
    std::memcpy(data, const_cast<const uint8_t*>(receive_) + kData, accepted);
    pipe->Put(data, accepted);
    pipe->DataSignal();
  }
}

void TPciTransferEngine::DmaReceiveAnswer(uint32_t& doorbell) {
  registers_.Write8(kRegDma0Command, 8);
  // The ring cursors move on before the answer bit is set, so the room is up to date when the
  // board hears of it.
  DmaReceiveDone();
  doorbell |= kPcReceiveAnswered;
}

void TPciTransferEngine::DmaReceiveDone() {
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(receive_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    TPipeRing* pipe = InputPipe(number);
    if (!pipe) continue;
    uint32_t flags = Get32(receive_, entry + kEntryFlags);
    if (pipe->transferState == TPipeRing::kIdle && (flags & kEntryWaitsForNotice)) {
      // Offered beside others but without room for a block: the board now
      // waits for this pipe's notice, which only a pipe waiting for room sends.
      if (pipe->Room() < Get32(receive_, entry + kEntryBlock)) pipe->RoomWait();
      else Set32(receive_, entry + kEntryFlags, flags & ~kEntryWaitsForNotice);
      continue;
    }
    // Entries that were cancelled or could not be set up have put nothing into their ring.
    if (pipe->transferState != TPipeRing::kDmaReceive) continue;
    // What the DMA put into the ring is what this side set up, whatever the
    // area says now.
    pipe->Advance(pipe->dmaReceiving);
    pipe->dmaReceiving = 0;
    pipe->DataSignal();
    // If a block fits again already, the wait is withdrawn in the entry before the board reads the
    // answer; otherwise a notice through the ring has to end it.
    if (flags & kEntryWaitsForNotice) {
      if (pipe->Room() < Get32(receive_, entry + kEntryBlock)) {
        pipe->RoomWait();
      } else {
        Set32(receive_, entry + kEntryFlags, flags & ~kEntryWaitsForNotice);
        pipe->transferState = TPipeRing::kIdle;
      }
    } else {
      pipe->transferState = TPipeRing::kIdle;
    }
  }
}

// Builds one descriptor chain over all entries that can take data and starts it. False means that
// nothing runs and the answer bit is already set.
bool TPciTransferEngine::DmaReceiveStart(uint32_t& doorbell) {
  uint32_t chainEnd = 0, first = 0;
  bool chained = false;
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(receive_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    TPipeRing* pipe = InputPipe(number);
    if (receive_[entry + kEntryCancel] || !pipe) continue;
    if (pipe->transferState == TPipeRing::kWaitingRoom) pipe->transferState = TPipeRing::kIdle;
    if (pipe->transferState != TPipeRing::kIdle) continue;
    uint32_t start = Get16(receive_, entry + kEntryFirstDescriptor);
    if (DmaReceiveEntry(*pipe, index, chained, &chainEnd)) {
      // The chain starts at the first entry that was set up, which need not be entry 0.
      if (!chained) first = start;
      chained = true;
    }
  }
  if (chained) {
    uint32_t last = kData + chainEnd * 16;
    // The end mark can go in only now, since each further entry links itself behind the last
    // descriptor. The start address must be in its register before the command starts the channel.
    Set32(receive_, last + kDescNext, Get32(receive_, last + kDescNext) | kNextEndOfChain);
    registers_.Write32(kRegDma0Descriptor, (Get32(receive_, kTableAddress) + first * 16) | kNextToPc);
    registers_.Write8(kRegDma0Command, 3);
    return true;
  }
  // No DMA will finish for this offer, so DmaReceiveDone will not run; pipes whose entry carries
  // the wait flag are marked here instead.
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(receive_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    TPipeRing* pipe = InputPipe(number);
    if (pipe && (Get32(receive_, entry + kEntryFlags) & kEntryWaitsForNotice)) pipe->RoomWait();
  }
  doorbell |= kPcReceiveAnswered;
  return false;
}

// Fills the board's descriptors of one receive entry with the ring's pieces,
// adding descriptors from the free index where a board descriptor spans
// pieces, and chains it behind *chainEnd when chained. On success *chainEnd
// is this entry's last descriptor.
bool TPciTransferEngine::DmaReceiveEntry(TPipeRing& pipe, uint32_t index, bool chained, uint32_t* chainEnd) {
  uint32_t entry = Entry(index);
  uint32_t offered = Get32(receive_, entry + kEntryOffered);
  auto drop = [&] {
    KOVEX_LastErrorLog("Fatal error in setting up DMA to receive data. Transaction aborted");
    Set32(receive_, entry + kEntryAccepted, offered);  // the board drops them
    return false;
  };
  if (!pipe.PagesLock()) return drop();
  uint32_t block = std::max<uint32_t>(Get32(receive_, entry + kEntryBlock), 1);
  uint64_t room = pipe.Room();
  uint32_t want = offered;
  if (room <= offered) want = static_cast<uint32_t>(room);
  uint32_t flags = Get32(receive_, entry + kEntryFlags);
  // Offer 8000 with room 5000 and block 1024 takes 4096, and the board waits for a notice before
  // it offers the rest.
  if (want < offered) {
    want -= want % block;
    Set32(receive_, entry + kEntryFlags, flags | kEntryWaitsForNotice);
  }
  uint32_t freeStart = Get32(receive_, kFreeDescriptor);
  uint32_t freeIndex = freeStart;
  uint32_t table = Get32(receive_, kTableAddress);
  uint32_t first = Get16(receive_, entry + kEntryFirstDescriptor);
  uint32_t count = Get16(receive_, entry + kEntryDescriptors);
  uint64_t position = pipe.PutCursor() % pipe.Capacity();
  // Where the free descriptors do not reach the whole offer, only the whole
  // blocks they cover are taken: the board keeps the rest for its next offer.
  uint32_t fit = ReceiveFit(pipe, first, count, freeStart, position, want);
  if (fit < want) want = fit - fit % block;
  want -= want % pipe.ElementBytes();
  // Nothing fits, which is no error: accepted 0 leaves the data with the board, while drop would
  // discard it.
  if (want == 0) {
    Set32(receive_, entry + kEntryAccepted, 0);
    return false;
  }
  uint32_t left = want, last = 0;
  // Takes back the wait flag and the free index, so the next entry can use the spare descriptors
  // this one had claimed.
  auto fail = [&] {
    Set32(receive_, entry + kEntryFlags, flags & ~kEntryWaitsForNotice);
    Set32(receive_, kFreeDescriptor, freeStart);
    pipe.PagesUnlock();
    return drop();
  };
  for (uint32_t board = first; left > 0; ++board) {
    // Descriptor numbers and counts come from the area. They must stay within the entry and the
    // table, and a count of 0 would never use up left.
    if (board >= first + count || board >= kDescriptorCount) return fail();
    uint32_t at = kData + board * 16;
    // Count and local address are read before the pieces are written, because the first piece
    // reuses this very descriptor.
    uint32_t take = std::min(Get32(receive_, at + kDescCount), left);
    if (take == 0) return fail();
    uint32_t local = Get32(receive_, at + kDescLocal);
    uint32_t piece = board;
    for (uint32_t covered = 0; covered < take;) {
      uint32_t length = 0;
      uint64_t address = PciDmaSegment(pipe.pages, pipe.pageOffset, pipe.Capacity(), position, take - covered, &length);
      // The whole piece must lie below 4 GiB, since a descriptor holds a 32-bit PCI address.
      if (!address || address > 0xFFFFFFFFull - length) return fail();
      uint32_t where = kData + piece * 16;
      Set32(receive_, where + kDescPci, static_cast<uint32_t>(address));
      Set32(receive_, where + kDescLocal, local + covered);
      Set32(receive_, where + kDescCount, length);
      covered += length;
      position = (position + length) % pipe.Capacity();
      if (covered < take) {
        if (freeIndex >= kDescriptorCount) return fail();
        // A split detours through the spare descriptors: if descriptor 3 needs a second piece and
        // 40 is free, the chain runs 3, 40, 4. The link after the loop makes the way back.
        Set32(receive_, where + kDescNext, (table + freeIndex * 16) | kNextToPc);
        piece = freeIndex++;
      }
    }
    left -= take;
    Set32(receive_, kData + piece * 16 + kDescNext, (table + (board + 1) * 16) | kNextToPc);
    last = piece;
  }
  Set32(receive_, kFreeDescriptor, freeIndex);
  Set32(receive_, entry + kEntryAccepted, want);
  // Hooks this entry behind the previous one, replacing that one's link to its next board
  // descriptor.
  if (chained) Set32(receive_, kData + *chainEnd * 16 + kDescNext, (table + first * 16) | kNextToPc);
  *chainEnd = last;
  // Kept on this side, so DmaReceiveDone need not trust the area for the amount.
  pipe.dmaReceiving = want;
  pipe.transferState = TPipeRing::kDmaReceive;
  return true;
}

// The bytes of `want` that the descriptors from the free index on can take,
// each ring piece a descriptor and a board descriptor's first piece in its
// own place. Board descriptors that do not describe `want` are not this
// walk's concern: the fill that follows refuses the offer.
uint32_t TPciTransferEngine::ReceiveFit(const TPipeRing& pipe, uint32_t first, uint32_t count, uint32_t freeIndex,
                                        uint64_t position, uint32_t want) const {
  // Must split the bytes exactly as the fill in DmaReceiveEntry does, or the fill would run out of
  // descriptors halfway.
  uint32_t spare = kDescriptorCount - std::min(freeIndex, kDescriptorCount);
  uint32_t done = 0;
  for (uint32_t board = first; done < want && board < first + count && board < kDescriptorCount; ++board) {
    uint32_t take = std::min(Get32(receive_, kData + board * 16 + kDescCount), want - done);
    if (take == 0) break;
    for (uint32_t covered = 0; covered < take;) {
      uint32_t length = 0;
      if (!PciDmaSegment(pipe.pages, pipe.pageOffset, pipe.Capacity(), position, take - covered, &length)) return want;
      covered += length;
      done += length;
      position = (position + length) % pipe.Capacity();
      // The first piece is free, each further one costs a spare. With one spare and three pieces,
      // the first two are counted and the walk stops before the third.
      if (covered < take && spare-- == 0) return done;
    }
  }
  return want;
}

void TPciTransferEngine::SendRingWalk(uint32_t& doorbell) {
  bool requeued = false;
  // Bounded by the ring size, so a ring that is refilled during the walk cannot hold it up. Each
  // slot is emptied for reuse by the board.
  for (uint32_t walked = 0; walked < kRingSlots; ++walked) {
    uint32_t slot = kRing + sendReadIndex_ * 2;
    uint16_t number = Get16(send_, slot);
    if (number == kNoPipe) break;
    Set16(send_, slot, kNoPipe);
    TPipeRing* pipe = OutputPipe(number);
    // The board may take a send, see room free and ring its notice between
    // our read of its doorbell and this walk: the send-done is still to come,
    // and the notice belongs to it.
    if (pipe && pipe->transferState == TPipeRing::kSendPosted) pipe->readyNoticed = true;
    if (pipe && pipe->transferState == TPipeRing::kWaitingNotice) {
      pipe->transferState = TPipeRing::kIdle;
      // A pipe with less than a block just turns idle; OutputPipeQueue can queue it when more data
      // is there.
      if (pipe->Available() >= pipe->BlockBytes() && !Queued(sendQueue_, pipe)) {
        sendQueue_.push_back(pipe);
        requeued = true;
      }
    }
    sendReadIndex_ = (sendReadIndex_ + 1) % kRingSlots;
  }
  Set32(send_, kSendReadIndex, sendReadIndex_);
  // The bit is left out when a pipe was requeued; SendStart comes right after in TransferComplete.
  if (!requeued) doorbell |= kPcSendRingDone;
}

void TPciTransferEngine::SendStart(uint32_t& doorbell) {
  // One send is under way at a time. The flag set here stays until SendDone clears it.
  if ((Get32(send_, kFlags) & kFlagSending) || sendQueue_.empty()) return;
  Set32(send_, kFlags, Get32(send_, kFlags) | kFlagSending);
  if (Get32(send_, kFlags) & kFlagDma) {
    DmaSendSetup();
    doorbell |= kPcSendPosted;
    return;
  }
  TPipeRing* pipe = sendQueue_.front();
  uint32_t amount = static_cast<uint32_t>(std::min<uint64_t>(pipe->Available(), kDataSize));
  uint32_t block = amount;
  if (pipe->Binary()) {
    block = pipe->BlockBytes();
    // A binary pipe sends whole blocks: 1000 bytes waiting with block 300 offer 900. Other pipes
    // offer all they have, up to the area's size.
    amount -= amount % block;
  }
  amount -= amount % pipe->ElementBytes();
  uint32_t entry = Entry(0);
  Set16(send_, entry + kEntryPipe, static_cast<uint16_t>(pipe->pipeNumber));
  Set16(send_, entry + kEntryDescriptors, 0);
  Set16(send_, entry + kEntryFirstDescriptor, 0);
  send_[entry + kEntryCancel] = 0;
  Set32(send_, entry + kEntryOffered, amount);
  Set32(send_, entry + kEntryAccepted, amount);
  Set32(send_, entry + kEntryBlock, block);
  Set32(send_, entry + kEntryFlags, 0);
  // Ends the table after one entry; SendDone stops at this mark.
  Set16(send_, Entry(1) + kEntryPipe, kNoPipe);
  uint8_t data[kDataSize];
  // Only looked at, not taken: the pipe stays at the queue's head and keeps its bytes until
  // SendDone knows how many the board accepted.
  pipe->Peek(data, amount);
  std::memcpy(const_cast<uint8_t*>(send_) + kData, data, amount);
  pipe->transferState = TPipeRing::kSendPosted;
  doorbell |= kPcSendPosted;
}

void TPciTransferEngine::DmaSendSetup() {
  size_t queued = sendQueue_.size();
  uint32_t entries = static_cast<uint32_t>(std::min<size_t>(queued, kRequestCount));
  // The 64 KiB are split evenly: three pipes get up to 21845 bytes each. SendStart has ruled out
  // an empty queue, so entries is at least 1.
  uint32_t share = 65536 / entries;
  uint32_t freeIndex = 0;
  Set32(send_, kFreeDescriptor, 0);
  // Pipes that cannot be set up go to the queue's end; the ones that can keep
  // their order at its head.
  std::deque<TPipeRing*> made, failed;
  uint32_t index = 0;
  // Each queued pipe gets one try. A failed one leaves its table entry to the next pipe.
  for (size_t visited = 0; visited < queued && index < entries; ++visited) {
    TPipeRing* pipe = sendQueue_.front();
    sendQueue_.pop_front();
    if (DmaSendEntry(*pipe, share, index, &freeIndex)) {
      made.push_back(pipe);
      ++index;
    } else {
      failed.push_back(pipe);
    }
  }
  // The head must be in table order, because SendDone matches each entry against the front of the
  // queue.
  sendQueue_.insert(sendQueue_.begin(), made.begin(), made.end());
  sendQueue_.insert(sendQueue_.end(), failed.begin(), failed.end());
  if (index < kRequestCount) Set16(send_, Entry(index) + kEntryPipe, kNoPipe);
}

bool TPciTransferEngine::DmaSendEntry(TPipeRing& pipe, uint32_t share, uint32_t index, uint32_t* freeIndex) {
  auto fail = [] {
    KOVEX_LastErrorLog("Fatal error in setting up DMA to send data. Transaction aborted");
    return false;
  };
  if (!pipe.PagesLock()) return fail();
  uint32_t amount = static_cast<uint32_t>(std::min<uint64_t>(pipe.Available(), share));
  uint32_t block = amount;
  if (pipe.Binary()) {
    block = pipe.BlockBytes();
    amount -= amount % block;
  }
  amount -= amount % pipe.ElementBytes();
  uint32_t entry = Entry(index);
  Set32(send_, entry + kEntryBlock, block);
  Set16(send_, entry + kEntryPipe, static_cast<uint16_t>(pipe.pipeNumber));
  Set16(send_, entry + kEntryDescriptors, 0);
  send_[entry + kEntryCancel] = 0;
  Set32(send_, entry + kEntryFlags, 0);
  Set16(send_, entry + kEntryFirstDescriptor, static_cast<uint16_t>(*freeIndex));
  Set32(send_, entry + kEntryOffered, amount);
  Set32(send_, entry + kEntryAccepted, amount);
  // The caller's index moves on only after success, so descriptors of a failed pipe are
  // overwritten by the next.
  uint32_t next = *freeIndex;
  uint16_t count = 0;
  // Starts at the take cursor without moving it; the bytes must stay in the ring while the board
  // fetches them.
  uint64_t position = pipe.TakeCursor() % pipe.Capacity();
  for (uint32_t left = amount; left > 0;) {
    uint32_t length = 0;
    uint64_t address = PciDmaSegment(pipe.pages, pipe.pageOffset, pipe.Capacity(), position, left, &length);
    // The bridge takes 32-bit PCI addresses and the table holds 512 descriptors.
    if (!address || address > 0xFFFFFFFFull - length || next >= kDescriptorCount) {
      pipe.PagesUnlock();
      return fail();
    }
    uint32_t descriptor = kData + next * 16;
    Set32(send_, descriptor, static_cast<uint32_t>(address));
    Set32(send_, descriptor + 8, length);
    ++next;
    ++count;
    left -= length;
    position = (position + length) % pipe.Capacity();
  }
  Set16(send_, entry + kEntryDescriptors, count);
  *freeIndex = next;
  Set32(send_, kFreeDescriptor, next);
  pipe.transferState = TPipeRing::kSendPosted;
  return true;
}

void TPciTransferEngine::SendDone() {
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(send_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    if (sendQueue_.empty()) break;
    TPipeRing* pipe = sendQueue_.front();
    // An entry whose pipe is no longer at the head, for instance after PipeRemove, is passed over.
    if (pipe->pipeNumber != number || pipe->transferState != TPipeRing::kSendPosted) continue;
    // The board says how much it took; never more than the pipe holds.
    uint32_t taken = send_[entry + kEntryCancel] ? Get32(send_, entry + kEntryOffered)
                                                 : Get32(send_, entry + kEntryAccepted);
    taken = static_cast<uint32_t>(std::min<uint64_t>(taken, pipe->Available()));
    taken -= taken % pipe->ElementBytes();
    pipe->Release(taken);
    if (taken) pipe->DataSignal();
    sendQueue_.pop_front();
    const bool noticed = pipe->readyNoticed;
    pipe->readyNoticed = false;
    // A notice that came before this send-done has already ended the wait; waiting for another
    // could stop the pipe for good.
    if ((Get32(send_, entry + kEntryFlags) & kEntryWaitsForNotice) && !noticed) {
      pipe->transferState = TPipeRing::kWaitingNotice;
    } else {
      pipe->transferState = TPipeRing::kIdle;
      // Back to the end of the queue, so pipes with much data take turns with the others.
      if (pipe->Available() >= pipe->BlockBytes()) sendQueue_.push_back(pipe);
    }
  }
  Set32(send_, kFlags, Get32(send_, kFlags) & ~kFlagSending);
}

void TPciTransferEngine::ReceiveRingFill(uint32_t& doorbell) {
  bool written = false;
  // Stops at the first slot the board has not emptied; the remaining notices stay queued for the
  // next call.
  while (!receiveQueue_.empty() && Get16(receive_, kRing + receiveWriteIndex_ * 2) == kNoPipe) {
    Set16(receive_, kRing + receiveWriteIndex_ * 2, static_cast<uint16_t>(receiveQueue_.front()->pipeNumber));
    receiveWriteIndex_ = (receiveWriteIndex_ + 1) % kRingSlots;
    receiveQueue_.pop_front();
    written = true;
  }
  // The index follows the slots, so it does not announce a number that is not written yet.
  Set32(receive_, kReceiveWriteIndex, receiveWriteIndex_);
  if (written) doorbell |= kPcReceiveRingUpdated;
}

void TPciTransferEngine::OutputPipeQueue(TPipeRing& pipe) {
  if (Queued(sendQueue_, &pipe) || pipe.transferState != TPipeRing::kIdle || pipe.Available() < pipe.BlockBytes()) return;
  sendQueue_.push_back(&pipe);
  // With other pipes ahead, this one waits its turn. The first in the queue is started from here,
  // and SendStart holds back if a send is still under way.
  if (sendQueue_.size() != 1) return;
  uint32_t doorbell = 0;
  SendStart(doorbell);
  if (doorbell) registers_.Write32(kRegPcDoorbell, doorbell);
}

void TPciTransferEngine::InputPipeQueue(TPipeRing& pipe) {
  if (pipe.transferState != TPipeRing::kWaitingRoom) return;
  receiveQueue_.push_back(&pipe);
  // Idle from here on, so a second call does not queue the same notice twice.
  pipe.transferState = TPipeRing::kIdle;
  // The notice goes into the ring now, even while the board has not taken our
  // last answer: a board whose pipes all wait raises no interrupt that would
  // fill the ring later, so a notice left in the queue would stop the pipe.
  uint32_t doorbell = 0;
  ReceiveRingFill(doorbell);
  if (doorbell) registers_.Write32(kRegPcDoorbell, doorbell);
}

// Marks the pipe's entry as cancelled and gives the bytes offered in it, or 0 if the pipe is not
// in the table. The ring is untouched here; SendDone removes the bytes later.
uint32_t TPciTransferEngine::SendAbort(uint32_t pipeNumber) {
  for (uint32_t index = 0; index < kRequestCount; ++index) {
    uint32_t entry = Entry(index);
    uint16_t number = Get16(send_, entry + kEntryPipe);
    if (number == kNoPipe) break;
    if (number != pipeNumber) continue;
    send_[entry + kEntryCancel] = 1;
    return Get32(send_, entry + kEntryOffered);
  }
  return 0;
}

void TPciTransferEngine::Reset() {
  // Registered pipes, their transfer states and the shared areas stay as they are. Both ring
  // positions return to slot 0, so the board must start there as well.
  sendQueue_.clear();
  receiveQueue_.clear();
  sendReadIndex_ = receiveWriteIndex_ = 0;
}
