// A pipe ring mapped beside the server: reads of data already in the ring
// take it with the take cursor the server lent, without a call
// (kovex_ring_share.h).
#pragma once

#include <kovex_ring_share.h>

#include <cstddef>
#include <cstdint>

namespace zavio32 {

class TRingView {
 public:
  // Maps the record and the ring from the two descriptors a server passed,
  // and closes both; nullptr when they do not describe a ring.
  static TRingView* Map(int recordFd, int ringFd);
  ~TRingView();
  TRingView(const TRingView&) = delete;
  TRingView& operator=(const TRingView&) = delete;

  // A read of `minimum` to `maximum` bytes, a multiple of `multiple`, from
  // what the ring holds now: the count, or -1 when the read must go through
  // the server (the cursor is not lent, or too little in the ring). `roomWanted`: the board
  // waits for room and this read freed some, so the server should hear of it.
  int32_t Read(void* buffer, int32_t minimum, int32_t maximum, int32_t multiple, bool* roomWanted);

 private:
  TRingView() = default;
  TKovexRingShare* record_ = nullptr;
  void* mapping_ = nullptr;
  size_t mappingLength_ = 0;
  const uint8_t* ring_ = nullptr;
  uint64_t ringBytes_ = 0;
};

}  // namespace zavio32
