// Wire form of the run time's messages: a 16-byte header, then a body written
// and read with bounds checks. Integers are little-endian.
#pragma once

#include <platform/rpc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trovix::rpc {

constexpr uint32_t kMagic = 0x43505254;  // "TRPC"
constexpr uint32_t kMaxBody = 64u << 20;  // largest body either side accepts

// Header flag of a request or reply whose large byte arrays (kLargeArray bytes
// or more each) lie, in marshalling order, in the connection's shared region;
// its body then starts with the number of region bytes they take.
constexpr uint16_t kFlagShared = 1;
constexpr size_t kLargeArray = 4096;

// Header flags of a local greeting's answer: the descriptors it carries, in
// this order. The reply socket is the client's end of a second stream from the
// server, which carries every reply of the connection: a side asleep in its
// receive then wakes only for the message it waits for, never when its peer
// reads what it sent (a Unix stream wakes its writer's readers then).
constexpr uint16_t kHelloRegion = 1;
constexpr uint16_t kHelloReplySocket = 2;

enum class MessageType : uint16_t {
  kHello = 1,     // client -> server: association id; first message of a connection
  kHelloAck = 2,  // server -> client: int32 status
  kRequest = 3,   // interface id, version, opnum, parameters
  kResponse = 4,  // out parameters and result
  kFault = 5,     // int32 status
  kMapRequest = 6,  // endpoint mapper: protseq, interface id and version, endpoint name
  kMapReply = 7,    // int32 status, uint32 port
};

struct Header {
  uint32_t magic;
  uint16_t type;
  uint16_t flags;
  uint32_t callId;
  uint32_t length;
};
static_assert(sizeof(Header) == 16);

// Thrown by Reader on malformed input; the server answers it with a fault.
struct MalformedMessage {};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The body of a message as it arrived: a body flagged shared reads its large
  // arrays from `region` (of `regionSize` bytes; none when null).
  static Reader ForMessage(uint16_t flags, const uint8_t* body, size_t size, const uint8_t* region,
                           size_t regionSize) {
    if (flags == 0) return Reader(body, size);
    if (flags != kFlagShared || !region || size < 4) throw MalformedMessage{};
    uint32_t shared;
    std::memcpy(&shared, body, 4);
    if (shared > regionSize) throw MalformedMessage{};
    Reader reader(body + 4, size - 4);
    reader.region_ = region;
    reader.regionSize_ = shared;
    return reader;
  }
  size_t remaining() const { return size_ - pos_; }
  bool done() const { return pos_ == size_ && regionPos_ == regionSize_; }
  // Bytes of the message as a whole, region part included.
  uint64_t total() const { return static_cast<uint64_t>(size_) + regionSize_; }
  // A byte array's contents: from the shared region when the message put it there.
  const uint8_t* Array(size_t n) {
    if (!region_ || n < kLargeArray) return Take(n);
    if (n > regionSize_ - regionPos_) throw MalformedMessage{};
    const uint8_t* p = region_ + regionPos_;
    regionPos_ += n;
    return p;
  }
  // True for bytes in the shared region, which the peer may change at any time.
  bool InRegion(const uint8_t* p) const { return region_ && p >= region_ && p < region_ + regionSize_; }
  const uint8_t* Take(size_t n) {
    if (n > remaining()) throw MalformedMessage{};
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint8_t U8() { return *Take(1); }
  uint16_t U16() {
    uint16_t v;
    std::memcpy(&v, Take(2), 2);
    return v;
  }
  uint32_t U32() {
    uint32_t v;
    std::memcpy(&v, Take(4), 4);
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const uint8_t* region_ = nullptr;
  size_t regionSize_ = 0, regionPos_ = 0;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace trovix::rpc
