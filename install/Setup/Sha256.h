// SHA-256 of a byte stream, for the digest the media build records of the
// installer it packs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trovix::setup {

class TSha256 {
 public:
  TSha256();
  void Add(const void* data, size_t length);
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* block);
  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pendingLength_ = 0;
  uint64_t totalLength_ = 0;
};

}  // namespace trovix::setup
