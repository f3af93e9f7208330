// Messages between a process and devhost over the Unix socket in the run folder.
// Each message: u32 payload length, u32 type, payload (little-endian). A process
// keeps one connection; devhost closes every file of a connection that ends.
#pragma once

#include <platform/local_socket.h>
#include <platform/root.h>
#include <platform/wintypes.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace trovix::platform::devhost {

inline constexpr uint32_t kMaxPayload = 64u << 20;

// A read's kIo carries the caller's buffer in as far as the file's driver may
// look at it (a read can take a parameter, such as a configuration-space
// offset, from its buffer). A framework driver gives back only the bytes it
// reports, so of a bulk read of a megabyte only the first bytes can matter;
// kOpenReply says how many, all for the driver model's files.
inline constexpr uint32_t kFrameworkReadParameterBytes = 4096;

enum MessageType : uint32_t {
  // process -> devhost
  kOpen = 1,        // tag, access, share, path            -> kOpenReply
  kClose = 2,       // tag, file                           -> kCloseReply
  kIo = 3,          // tag, file, kind, code, offset, output length, data -> kIoPending? then kIoComplete (kIoNoPendingAnswer: kIoComplete only)
  kCancel = 4,      // file, tag                           (no reply)
  kInterfaces = 5,  // tag, class GUID (16 bytes)          -> kInterfacesReply
  kPlug = 6,        // tag, description                    -> kStatusReply
  kUnplug = 7,      // tag, instance id, surprise          -> kStatusReply
  kList = 8,        // tag                                 -> kStatusReply (text)
  kSleep = 9,       // tag                                 -> kStatusReply
  kHello = 10,      // u64 base, u64 length: the address range devhost maps this process's views in (first message)
  kRegisterAccess = 11,  // tag, u64 window, u32 offset, u32 size, u8 write, u32 value -> kRegisterReply
  kDeviceState = 12,     // tag, u32 action, instance id -> kStatusReply (the list as text); administrators only
  kDriverService = 13,   // tag, u32 action, service name -> kStatusReply; administrators only but to query
  kRegisterPost = 14,    // u64 window, u32 offset, u32 size, u32 value: a posted write (no reply)
  // devhost -> process
  kOpenReply = 101,        // tag, status, file, u32 read parameter bytes (kIo below)
  kCloseReply = 102,       // tag
  kIoPending = 103,        // tag
  kIoComplete = 104,       // tag, status, information, output
  kInterfacesReply = 105,  // tag, count, paths
  kStatusReply = 106,      // tag, status, text
  kRegisterReply = 107,    // tag, u32 value (all ones when the window is gone)
  // Mappings, sent before the reply or completion of the request that made
  // them, so they are in place when the caller hears of it:
  kMapFile = 108,       // u64 address, u64 offset, u64 length; the file rides along (SCM_RIGHTS)
  kMapRegisters = 109,  // u64 address, u32 length, u64 window, u32 n, n x u32 window-moving offsets
  kRelease = 110,       // u64 address, u64 length
};

enum IoKind : uint32_t { kRead = 0, kWrite = 1, kIoControl = 2 };
// Or-ed into a kIo's kind: the caller does not wait for the dispatch's
// answer, so a request that pends gets no kIoPending, only its kIoComplete.
inline constexpr uint32_t kIoNoPendingAnswer = 0x100;

inline std::filesystem::path SocketPath() { return RunFolder() / "devhost.sock"; }
// The user-mode driver host's socket (devhost running TrovixDriverUser).
inline std::filesystem::path UserSocketPath() { return RunFolder() / "devhost-user.sock"; }

// Asks the kernel-mode devhost to query or stop a driver service (the actions
// of kDriverService); STATUS_NO_SUCH_DEVICE when devhost is not there.
NTSTATUS DriverServiceRequest(uint32_t action, const std::string& service);

class Writer {
 public:
  explicit Writer(uint32_t type) { U32(0).U32(type); }
  Writer& U8(uint8_t v) { bytes_.push_back(v); return *this; }
  Writer& U32(uint32_t v) { return Raw(&v, 4); }
  Writer& U64(uint64_t v) { return Raw(&v, 8); }
  Writer& I32(int32_t v) { return Raw(&v, 4); }
  Writer& Raw(const void* data, size_t size) {
    auto p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  Writer& Bytes(const void* data, size_t size) { return U32(static_cast<uint32_t>(size)).Raw(data, size); }
  Writer& Text(const std::string& text) { return Bytes(text.data(), text.size()); }
  // Bytes as the message's last field, sent from where they lie by
  // SendMessage: a megabyte of write data is not copied into the message.
  // They must stay put until it is sent.
  Writer& BytesAsTail(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    tail_ = data;
    tailSize_ = size;
    return *this;
  }
  const void* Tail() const { return tail_; }
  size_t TailSize() const { return tailSize_; }
  const std::vector<uint8_t>& Finish() {
    uint32_t length = static_cast<uint32_t>(bytes_.size() - 8 + tailSize_);
    std::memcpy(bytes_.data(), &length, 4);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  const void* tail_ = nullptr;
  size_t tailSize_ = 0;
};

// Reads fields of a payload; any read past the end marks it bad and yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { uint8_t v = 0; Raw(&v, 1); return v; }
  uint32_t U32() { uint32_t v = 0; Raw(&v, 4); return v; }
  uint64_t U64() { uint64_t v = 0; Raw(&v, 8); return v; }
  int32_t I32() { int32_t v = 0; Raw(&v, 4); return v; }
  bool Raw(void* out, size_t size) {
    if (!ok_ || size > size_ - pos_) {
      ok_ = false;
      std::memset(out, 0, size);
      return false;
    }
    std::memcpy(out, data_ + pos_, size);
    pos_ += size;
    return true;
  }
  std::vector<uint8_t> Bytes() {
    uint32_t size = U32();
    if (!ok_ || size > size_ - pos_) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + size);
    pos_ += size;
    return out;
  }
  // The bytes of a Bytes field where they lie in the payload: nullptr (and
  // the reader bad) when they do not fit.
  const uint8_t* BytesInPlace(uint32_t* size) {
    *size = U32();
    if (!ok_ || *size > size_ - pos_) {
      ok_ = false;
      *size = 0;
      return nullptr;
    }
    const uint8_t* at = data_ + pos_;
    pos_ += *size;
    return at;
  }
  std::string Text() {
    auto bytes = Bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  bool ok() const { return ok_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) { return local::SendAll(fd, bytes.data(), bytes.size()); }

// A finished message, its tail (BytesAsTail) sent from where it lies.
inline bool SendMessage(int fd, Writer& message) {
  const std::vector<uint8_t>& head = message.Finish();
  iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<void*>(message.Tail()), message.TailSize()}};
  return local::SendAll(fd, parts, message.TailSize() ? 2 : 1);
}

// One message with a file descriptor attached to its first byte.
inline bool SendWithFile(int fd, const std::vector<uint8_t>& bytes, int file) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  return local::SendAllWithFile(fd, &part, 1, file);
}

// The header of a message, with a descriptor that came along (else -1; extra ones are closed).
inline bool ReceiveHeader(int fd, uint32_t header[2], int* file) {
  iovec part{header, 2 * sizeof(uint32_t)};
  return local::ReceiveAllWithFile(fd, &part, 1, file);
}

// One message; false when the peer is gone or sent a payload over the limit.
// A descriptor that came with it is returned in file (else -1); the caller closes it.
inline bool ReceiveMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload, int* file) {
  uint32_t header[2];
  if (!ReceiveHeader(fd, header, file)) return false;
  if (header[0] > kMaxPayload) return false;
  *type = header[1];
  payload->resize(header[0]);
  return header[0] == 0 || local::ReceiveAll(fd, payload->data(), header[0]);
}

// One message; false when the peer is gone or sent a payload over the limit.
inline bool ReceiveMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload) {
  uint32_t header[2];
  if (!local::ReceiveAll(fd, header, sizeof header)) return false;
  if (header[0] > kMaxPayload) return false;
  *type = header[1];
  payload->resize(header[0]);
  return header[0] == 0 || local::ReceiveAll(fd, payload->data(), header[0]);
}

}  // namespace trovix::platform::devhost
