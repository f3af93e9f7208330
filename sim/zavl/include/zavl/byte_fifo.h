// A first-in first-out run of bytes in one contiguous buffer, for the board's
// pipe data: appends and takes are memory copies, where a deque of bytes
// moves them one at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zavl {

class ByteFifo {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }
  // The bytes held, oldest first; valid until the next change.
  const uint8_t* data() const { return bytes_.data() + head_; }
  uint8_t front() const { return bytes_[head_]; }
  void pop_front() { Drop(1); }

  void Append(const void* from, size_t count) {
    if (!count) return;
    Compact(count);
    auto* p = static_cast<const uint8_t*>(from);
    bytes_.insert(bytes_.end(), p, p + count);
  }
  // Room for `count` bytes at the end, for the caller to fill.
  uint8_t* Extend(size_t count) {
    Compact(count);
    bytes_.resize(bytes_.size() + count);
    return bytes_.data() + bytes_.size() - count;
  }
  // Gives back the last `count` bytes (an Extend the caller did not fill).
  void DropBack(size_t count) {
    bytes_.resize(bytes_.size() - std::min(count, size()));
    if (head_ == bytes_.size()) clear();
  }
  // Copies up to `count` bytes from `offset` on; the bytes copied.
  size_t CopyOut(void* to, size_t count, size_t offset = 0) const {
    if (offset >= size()) return 0;
    count = std::min(count, size() - offset);
    if (count) std::memcpy(to, data() + offset, count);
    return count;
  }
  void Drop(size_t count) {
    head_ += std::min(count, size());
    if (head_ == bytes_.size()) clear();
  }

 private:
  // Moves the bytes held to the front when the buffer would otherwise grow
  // and no more is moved than was taken since, so each byte is moved at most
  // about once; else the buffer grows.
  void Compact(size_t adding) {
    if (head_ < size() || bytes_.size() + adding <= bytes_.capacity()) return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

}  // namespace zavl
