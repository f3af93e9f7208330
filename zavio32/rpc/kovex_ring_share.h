// A pipe ring a reading client maps beside the server, so that reads of data
// already in the ring need no call. With the first reply to a read of a
// handle, a local server may pass two descriptors: this record (read-write)
// and the ring's memory (read-only).
//
// The take cursor lives here while the server lets one handle of the pipe
// read by itself (it "lends" the cursor). Such a client copies from `take` up
// to `put` and then moves `take` by compare-and-swap; bit 63 set means the
// server holds the cursor, and the client reads through the server, whose
// read lends the cursor again. The server takes it back with one atomic OR,
// so a copy that raced with it fails its swap and is not counted. Both
// cursors only grow, and the bytes between them do not change while they are
// lent, so a swap that succeeds took bytes nobody else took.
//
// The server trusts nothing here: it adopts a `take` only within what the
// ring holds, and only from the handle it lent the cursor to.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t KOVEX_RING_SHARE_MAGIC = 0x52564B5A;  // "ZKVR"
constexpr uint32_t KOVEX_RING_SHARE_SIZE = 4096;
constexpr uint64_t KOVEX_TAKE_SERVER_HELD = uint64_t{1} << 63;

struct TKovexRingShare {
  uint32_t magic;
  uint32_t recordSize;  // sizeof(TKovexRingShare)
  uint64_t ringBytes;   // the ring's size
  uint64_t ringOffset;  // where the ring starts in its memory's descriptor
  std::atomic<uint64_t> put;   // written by the server
  std::atomic<uint64_t> take;  // see above
  // Set by the server while the board waits for room in the ring: a client
  // that frees room by itself then tells the server (request 2).
  std::atomic<uint32_t> roomWanted;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the record is shared between processes");
static_assert(sizeof(TKovexRingShare) <= KOVEX_RING_SHARE_SIZE);
