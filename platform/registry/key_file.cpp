#include "key_file.h"

#include <cstring>

namespace trovix::platform::registry {

namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'X', 'K', 'E', 'Y', 'S'};
constexpr uint32_t kVersion = 1;
constexpr int kMaxDepth = 512;

class Writer {
 public:
  void Word(uint32_t value) {
    BYTE bytes[4];
    std::memcpy(bytes, &value, 4);
    out_.insert(out_.end(), bytes, bytes + 4);
  }
  void Bytes(const void* data, size_t size) {
    Word(static_cast<uint32_t>(size));
    const BYTE* begin = static_cast<const BYTE*>(data);
    out_.insert(out_.end(), begin, begin + size);
  }
  void Text(const std::string& text) { Bytes(text.data(), text.size()); }
  void Node(const KeyFileNode& node) {
    Text(node.name);
    Text(node.keyClass);
    Word(node.options);
    Bytes(node.security.data(), node.security.size());
    Word(static_cast<uint32_t>(node.values.size()));
    for (const KeyFileValue& value : node.values) {
      Text(value.name);
      Word(value.type);
      Bytes(value.data.data(), value.data.size());
    }
    Word(static_cast<uint32_t>(node.subKeys.size()));
    for (const KeyFileNode& child : node.subKeys) Node(child);
  }
  std::vector<BYTE> out_;
};

class Reader {
 public:
  Reader(const BYTE* data, size_t size) : data_(data), size_(size) {}
  bool Word(uint32_t& value) {
    if (size_ - at_ < 4) return false;
    std::memcpy(&value, data_ + at_, 4);
    at_ += 4;
    return true;
  }
  bool Bytes(std::vector<BYTE>& bytes) {
    uint32_t size;
    if (!Word(size) || size_ - at_ < size) return false;
    bytes.assign(data_ + at_, data_ + at_ + size);
    at_ += size;
    return true;
  }
  bool Text(std::string& text) {
    uint32_t size;
    if (!Word(size) || size_ - at_ < size) return false;
    text.assign(reinterpret_cast<const char*>(data_ + at_), size);
    at_ += size;
    return true;
  }
  bool Node(KeyFileNode& node, int depth) {
    if (depth > kMaxDepth) return false;
    uint32_t count;
    if (!Text(node.name) || !Text(node.keyClass) || !Word(node.options) || !Bytes(node.security) || !Word(count)) {
      return false;
    }
    // Every entry takes at least 12 bytes, so a count beyond that is a lie.
    if (count > (size_ - at_) / 12) return false;
    node.values.resize(count);
    for (KeyFileValue& value : node.values) {
      if (!Text(value.name) || !Word(value.type) || !Bytes(value.data)) return false;
    }
    if (!Word(count) || count > (size_ - at_) / 24) return false;
    node.subKeys.resize(count);
    for (KeyFileNode& child : node.subKeys) {
      if (!Node(child, depth + 1)) return false;
    }
    return true;
  }
  bool AtEnd() const { return at_ == size_; }
  bool Header() {
    if (size_ < sizeof kMagic || std::memcmp(data_, kMagic, sizeof kMagic) != 0) return false;
    at_ = sizeof kMagic;
    uint32_t version;
    return Word(version) && version == kVersion;
  }

 private:
  const BYTE* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

std::vector<BYTE> WriteKeyFile(const KeyFileNode& root) {
  Writer writer;
  writer.out_.assign(kMagic, kMagic + sizeof kMagic);
  writer.Word(kVersion);
  writer.Node(root);
  return std::move(writer.out_);
}

bool ReadKeyFile(const BYTE* data, size_t size, KeyFileNode& root) {
  if (!data) return false;
  Reader reader(data, size);
  root = KeyFileNode{};
  return reader.Header() && reader.Node(root, 0) && reader.AtEnd();
}

}  // namespace trovix::platform::registry
