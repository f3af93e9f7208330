#include "ring_view.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavio32 {

TRingView* TRingView::Map(int recordFd, int ringFd) {
  TRingView* view = nullptr;
  struct stat status;
  // A record the server cannot shrink under us, of the size both sides know.
  int seals = fcntl(recordFd, F_GET_SEALS);
  if (seals >= 0 && (seals & F_SEAL_SHRINK) && fstat(recordFd, &status) == 0 &&
      static_cast<uint64_t>(status.st_size) == KOVEX_RING_SHARE_SIZE) {
    void* p = mmap(nullptr, KOVEX_RING_SHARE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, recordFd, 0);
    if (p != MAP_FAILED) {
      view = new TRingView;
      view->record_ = static_cast<TKovexRingShare*>(p);
    }
  }
  const long page = sysconf(_SC_PAGESIZE);
  if (view) {
    const TKovexRingShare& r = *view->record_;
    uint64_t start = r.ringOffset - r.ringOffset % static_cast<uint64_t>(page);
    uint64_t length = r.ringOffset - start + r.ringBytes;
    bool fits = r.magic == KOVEX_RING_SHARE_MAGIC && r.recordSize == sizeof(TKovexRingShare) && r.ringBytes > 0 &&
                r.ringBytes < (uint64_t{1} << 40) && r.ringOffset < (uint64_t{1} << 40) &&
                fstat(ringFd, &status) == 0 && static_cast<uint64_t>(status.st_size) >= r.ringOffset + r.ringBytes;
    void* p = fits ? mmap(nullptr, length, PROT_READ, MAP_SHARED, ringFd, static_cast<off_t>(start)) : MAP_FAILED;
    if (p == MAP_FAILED) {
      delete view;
      view = nullptr;
    } else {
      view->mapping_ = p;
      view->mappingLength_ = length;
      view->ring_ = static_cast<const uint8_t*>(p) + (r.ringOffset - start);
      view->ringBytes_ = r.ringBytes;
    }
  }
  close(recordFd);
  close(ringFd);
  return view;
}

TRingView::~TRingView() {
  if (mapping_) munmap(mapping_, mappingLength_);
  if (record_) munmap(record_, KOVEX_RING_SHARE_SIZE);
}

int32_t TRingView::Read(void* buffer, int32_t minimum, int32_t maximum, int32_t multiple, bool* roomWanted) {
  *roomWanted = false;
  // The server refuses a multiple this large; its answer says so.
  if (multiple > 1 && static_cast<uint64_t>(multiple) + 1024 > ringBytes_) return -1;
  uint64_t take = record_->take.load(std::memory_order_acquire);
  if (take & KOVEX_TAKE_SERVER_HELD) return -1;
  uint64_t put = record_->put.load(std::memory_order_acquire);
  if (put - take > ringBytes_) return -1;  // not a state the server leaves: ask it
  uint64_t n = std::min<uint64_t>(put - take, static_cast<uint64_t>(maximum));
  if (multiple > 1) n -= n % static_cast<uint64_t>(multiple);
  if (n < static_cast<uint64_t>(minimum) || (n == 0 && minimum > 0)) return -1;
  if (n == 0) return 0;
  uint64_t at = take % ringBytes_;
  uint64_t first = std::min(n, ringBytes_ - at);
  std::memcpy(buffer, ring_ + at, first);
  std::memcpy(static_cast<uint8_t*>(buffer) + first, ring_, n - first);
  // Taken only if the cursor is still where the copy began: the server took
  // it back meanwhile, or another thread of this handle read first.
  if (!record_->take.compare_exchange_strong(take, take + n, std::memory_order_acq_rel)) return -1;
  *roomWanted = record_->roomWanted.load(std::memory_order_relaxed) != 0;
  return static_cast<int32_t>(n);
}

}  // namespace zavio32
