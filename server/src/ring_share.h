// A reading client's shared view of a pipe ring: the record it maps beside
// the server, through which the server lends it the take cursor
// (kovex_ring_share.h).
#pragma once

#include <kovex_ring_share.h>
#include <platform/wintypes.h>

#include <cstdint>
#include <memory>

class TRingShare {
 public:
  // The record for a ring of `bytes` bytes at `ring` in this process, with
  // both descriptors ready to pass; nullptr when the ring's memory has no
  // descriptor of its own or the record cannot be made.
  static std::unique_ptr<TRingShare> Make(const void* ring, uint64_t bytes);
  ~TRingShare();
  TRingShare(const TRingShare&) = delete;
  TRingShare& operator=(const TRingShare&) = delete;

  // Hands both descriptors, record first, to `attach` (which owns them from
  // then on): the reply of the RPC call being served. False when they cannot
  // go (no call, or a transport without descriptors).
  bool Offer(BOOL (*attach)(int fd));
  // Lends the client the take cursor as it stands.
  void Lend(uint64_t take, uint64_t put, bool roomWanted);
  // Takes the cursor back; returns where the client left it (not checked).
  uint64_t TakeBack() { return record_->take.fetch_or(KOVEX_TAKE_SERVER_HELD, std::memory_order_acq_rel) & ~KOVEX_TAKE_SERVER_HELD; }
  const std::atomic<uint64_t>& Take() const { return record_->take; }
  void PutSet(uint64_t put) { record_->put.store(put, std::memory_order_release); }
  void RoomWantedSet(bool wanted) { record_->roomWanted.store(wanted ? 1 : 0, std::memory_order_relaxed); }

 private:
  TRingShare() = default;
  TKovexRingShare* record_ = nullptr;
  int recordFd_ = -1;
  int ringFd_ = -1;
};
