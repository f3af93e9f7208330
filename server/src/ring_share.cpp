/*
 * Creates the record a client maps beside a pipe ring and moves the take cursor between the two
 * sides through it. Make starts with the cursor on the server's side, Offer gives the descriptors
 * away once, and Lend and TakeBack then switch the held bit. The mapping outlasts the descriptors,
 * until destruction.
 */
#include "ring_share.h"

#include <platform/shared_memory.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

std::unique_ptr<TRingShare> TRingShare::Make(const void* ring, uint64_t bytes) {
  uint64_t offset = 0;
  int ringFd = SharedMemoryOpen(ring, bytes, false, &offset);
  if (ringFd < 0) return nullptr;
  std::unique_ptr<TRingShare> share(new TRingShare);
  // Stored at once so that a later early return closes it through the destructor.
  share->ringFd_ = ringFd;
  int fd = memfd_create("trovix-ring-share", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  share->recordFd_ = fd;
  // Its size sealed: a client cannot shrink the record under the server.
  if (ftruncate(fd, KOVEX_RING_SHARE_SIZE) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return nullptr;
  void* p = mmap(nullptr, KOVEX_RING_SHARE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* record = new (p) TKovexRingShare{};
  record->magic = KOVEX_RING_SHARE_MAGIC;
  record->recordSize = sizeof(TKovexRingShare);
  record->ringBytes = bytes;
  record->ringOffset = offset;
  record->take.store(KOVEX_TAKE_SERVER_HELD, std::memory_order_relaxed);
  share->record_ = record;
  return share;
}

TRingShare::~TRingShare() {
  if (record_) munmap(record_, KOVEX_RING_SHARE_SIZE);
  if (recordFd_ >= 0) close(recordFd_);
  if (ringFd_ >= 0) close(ringFd_);
}

bool TRingShare::Offer(BOOL (*attach)(int fd)) {
  if (recordFd_ < 0 || ringFd_ < 0) return false;
  bool sent = attach(recordFd_);
  // A failed first attach has already consumed the record descriptor, leaving only the ring's to
  // close here.
  if (sent) sent = attach(ringFd_);
  else close(ringFd_);
  recordFd_ = ringFd_ = -1;
  return sent;
}

void TRingShare::Lend(uint64_t take, uint64_t put, bool roomWanted) {
  record_->put.store(put, std::memory_order_relaxed);
  RoomWantedSet(roomWanted);
  // Stored last with release: whoever acquires this take also sees the put and roomWanted written
  // above.
  record_->take.store(take, std::memory_order_release);
}
