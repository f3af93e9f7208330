// The PCI board's transfer engine, PC side: pipe data moves between the PC's
// pipe rings and the board through the two transfer areas in the memory
// window, each side ringing the other's doorbell. PIO mode copies the data
// through the area (at most 8192 bytes a turn).
//
// Everything here runs under the server lock. The areas are written by the
// board: every count and pipe number read from them is bounded before use, and
// the PC's own ring indexes live here, never read back from the area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

// The PC ring of one pipe: byte cursors that only grow (64-bit), so that the
// fill is put - take and stream offsets never wrap.
class TPipeRing {
 public:
  enum State : uint8_t { kIdle = 0, kSendPosted = 2, kWaitingNotice = 3, kWaitingRoom = 5, kDmaReceive = 6 };

  // elements of (1 << shift) bytes; blockElements: a binary pipe moves whole blocks of them.
  TPipeRing(uint32_t pipeNumber, uint8_t direction, uint32_t elements, uint8_t shift, uint32_t blockElements,
            bool binary);
  virtual ~TPipeRing() = default;
  TPipeRing(const TPipeRing&) = delete;
  TPipeRing& operator=(const TPipeRing&) = delete;

  uint64_t Available() const { return put_ - TakeSync(); }
  uint64_t Room() const { return size_ - Available(); }
  uint64_t Capacity() const { return size_; }
  // Bytes put since the stream began (the stream counter); peek offsets count in it.
  uint64_t StreamCounter() const { return put_ - streamBase_; }
  uint64_t TakeCursor() const { return TakeSync(); }
  uint64_t PutCursor() const { return put_; }
  uint32_t BlockBytes() const { return blockElements_ << shift_; }
  uint32_t ElementBytes() const { return 1u << shift_; }
  bool Binary() const { return binary_; }

  size_t Write(const void* data, size_t bytes);  // a client's write, whole elements only
  size_t Read(void* data, size_t bytes);         // a client's read, whole elements only
  void Peek(void* data, size_t bytes);           // from the take cursor, which stays
  void Release(size_t bytes);                    // moves the take cursor
  void Put(const void* data, size_t bytes);      // moves the put cursor; bytes <= Room()
  void Advance(size_t bytes) {  // a DMA wrote them
    put_ += std::min<uint64_t>(bytes, Room());
    PutMoved();
  }
  // Copies from stream position `offset` without consuming; false when the
  // ring no longer (or not yet) holds all of [offset, offset + bytes).
  bool PeekAt(uint64_t offset, void* data, size_t bytes) const;
  // Empties the ring: the stream goes on from what it held, as a new stream
  // of `keep` bytes (the bytes the board still has to take).
  void Empty(uint64_t keep);

  // Moves the ring into memory of its own, empty: the memory it had is gone.
  void RingOrphan() {
    TakeOwn();
    owned_.assign(size_, 0);
    ring_ = owned_.data();
    take_ = put_;
  }

  // A reader outside this process may move the take cursor in shared memory:
  // whatever reads the cursor adopts its value where it lies within what the
  // ring holds. nullptr: the cursor is this side's alone.
  void TakeShare(const std::atomic<uint64_t>* take) { sharedTake_ = take; }
  // Called before this side reads data at the take cursor or moves it, so a
  // subclass can first take the cursor back from the outside reader.
  virtual void TakeOwn() {}
  // Called after the put cursor moved.
  virtual void PutMoved() {}
  // Called when the board must wait for room in the ring.
  virtual void RoomWanted() {}
  void RoomWait() {
    transferState = kWaitingRoom;
    RoomWanted();
  }
  uint64_t TakeSync() const {
    if (sharedTake_) TakeAdopt(sharedTake_->load(std::memory_order_acquire));
    return take_;
  }
  // A take cursor from outside, where it lies within what the ring holds.
  void TakeAdopt(uint64_t take) const {
    if (take > take_ && take <= put_) take_ = take - (take - take_) % ElementBytes();
  }
  // Called by the engine after it moved data into or out of the ring.
  virtual void DataSignal() {}
  // The ring's pages for DMA: locked on first need and kept until the pipe is
  // emptied or goes (a lock is a driver call that walks every page of the
  // ring, too dear to repeat each transfer). False: the ring cannot move by
  // DMA now.
  virtual bool PagesLock() { return !pages.empty(); }
  virtual void PagesUnlock() {}

  uint32_t pipeNumber;
  uint8_t direction;
  State transferState = kIdle;
  // For DMA: the physical address of every 4096-byte page of the ring's
  // memory, as the driver's page lock gives them, and where the ring starts
  // in its first page. Empty: the ring cannot move by DMA.
  std::vector<uint64_t> pages;
  uint32_t pageOffset = 0;
  uint32_t dmaReceiving = 0;  // bytes the running receive DMA puts into the ring
  bool readyNoticed = false;  // the board's ready notice came before its send-done

 protected:
  // A ring in memory the caller owns (a host buffer the board's DMA reaches).
  TPipeRing(uint32_t pipeNumber, uint8_t direction, uint8_t shift, uint32_t blockElements, bool binary);
  void RingAttach(uint8_t* memory, uint64_t bytes) {
    ring_ = memory;
    size_ = bytes;
  }

 private:
  std::vector<uint8_t> owned_;
  uint8_t* ring_ = nullptr;
  uint64_t size_ = 0;
  mutable uint64_t take_ = 0;
  uint64_t put_ = 0, streamBase_ = 0;
  const std::atomic<uint64_t>* sharedTake_ = nullptr;
  uint8_t shift_;
  uint32_t blockElements_;
  bool binary_;
};

// The next physically contiguous piece of a ring for a DMA descriptor. pages:
// the physical address of every 4096-byte page the ring touches; ringOffset:
// where the ring starts in its first page; position: a byte offset into the
// ring (its end counts as its start). Adjacent pages merge; a piece never
// crosses the ring's end. Returns the physical address, or 0 with length 0
// when the pages do not cover the position.
uint64_t PciDmaSegment(const std::vector<uint64_t>& pages, uint32_t ringOffset, uint64_t ringBytes, uint64_t position,
                       uint32_t wanted, uint32_t* length);

// The bridge registers the engine touches; each call is a register access.
class TBridgeRegisters {
 public:
  virtual ~TBridgeRegisters() = default;
  virtual uint32_t Read32(uint32_t offset) = 0;
  virtual void Write32(uint32_t offset, uint32_t value) = 0;
  virtual void Write8(uint32_t offset, uint8_t value) = 0;
};

class TPciTransferEngine {
 public:
  // window: the memory window, at least both areas long.
  TPciTransferEngine(TBridgeRegisters& registers, volatile uint8_t* window, size_t windowSize);

  // The pipe table: two entries per pipe number, the input pipe then the output pipe.
  void PipeSet(TPipeRing* pipe);
  void PipeRemove(TPipeRing* pipe);

  void TransferComplete();                // the interrupt service
  void OutputPipeQueue(TPipeRing& pipe);  // a client wrote into a pipe to the board
  void InputPipeQueue(TPipeRing& pipe);   // a client read from a pipe from the board
  uint32_t SendAbort(uint32_t pipeNumber);
  // Forgets queues and ring indexes: the board was reset.
  void Reset();

  const std::deque<TPipeRing*>& SendQueue() const { return sendQueue_; }
  const std::deque<TPipeRing*>& ReceiveQueue() const { return receiveQueue_; }

 private:
  TPipeRing* InputPipe(uint32_t pipeNumber) const;
  TPipeRing* OutputPipe(uint32_t pipeNumber) const;
  void SendStart(uint32_t& doorbell);
  void DmaSendSetup();
  bool DmaSendEntry(TPipeRing& pipe, uint32_t share, uint32_t index, uint32_t* freeIndex);
  void SendDone();
  void PioReceive();
  void DmaReceiveAnswer(uint32_t& doorbell);
  void DmaReceiveDone();
  bool DmaReceiveStart(uint32_t& doorbell);  // true: a transfer runs
  bool DmaReceiveEntry(TPipeRing& pipe, uint32_t index, bool chained, uint32_t* chainEnd);
  uint32_t ReceiveFit(const TPipeRing& pipe, uint32_t first, uint32_t count, uint32_t freeIndex, uint64_t position,
                      uint32_t want) const;
  void SendRingWalk(uint32_t& doorbell);
  void ReceiveRingFill(uint32_t& doorbell);
  static void QueueRemove(std::deque<TPipeRing*>& queue, TPipeRing* pipe);
  static bool Queued(const std::deque<TPipeRing*>& queue, TPipeRing* pipe);

  TBridgeRegisters& registers_;
  volatile uint8_t* send_;
  volatile uint8_t* receive_;
  std::vector<TPipeRing*> pipes_;  // 2 * 128 slots
  std::deque<TPipeRing*> sendQueue_, receiveQueue_;
  uint32_t sendReadIndex_ = 0, receiveWriteIndex_ = 0;
};
