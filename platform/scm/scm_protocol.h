// Frames between the service control calls and scmd: a 32-bit length, then the
// body. A body is a 32-bit operation (request) or result (reply) followed by
// 32-bit numbers and length-prefixed strings in the order each operation gives.
#pragma once

#include <platform/root.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace trovix::platform::scm {

enum Operation : uint32_t {
  kOpenManager = 1,
  kCreateService,
  kOpenService,
  kCloseService,
  kChangeConfig,
  kSetDescription,
  kGetDescription,
  kStartService,
  kControlService,
  kQueryStatus,
  kQueryConfig,
  kDeleteService,
  kSetSecurity,
  kGetSecurity,
  // The dispatcher's connection.
  kDispatch = 100,
  kStatusReport,    // service -> scmd
  kControlDone,     // service -> scmd
  kControlRequest,  // scmd -> service
  kDispatchEnd,     // scmd -> service: every service of the process has stopped
};

constexpr uint32_t kMaxFrame = 1u << 20;

inline std::filesystem::path SocketPath() { return RunFolder() / "scm"; }

class Writer {
 public:
  Writer& U32(uint32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    data_.insert(data_.end(), bytes, bytes + 4);
    return *this;
  }
  Writer& Str(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
  }
  // A string that may be absent (a null pointer of the caller).
  Writer& OptStr(const char* text) {
    U32(text ? 1 : 0);
    return Str(text ? text : "");
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class Reader {
 public:
  explicit Reader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  bool U32(uint32_t& value) {
    if (data_.size() - position_ < 4) return ok_ = false;
    std::memcpy(&value, data_.data() + position_, 4);
    position_ += 4;
    return true;
  }
  uint32_t U32() {
    uint32_t value = 0;
    U32(value);
    return value;
  }
  std::string Str() {
    uint32_t size = U32();
    if (!ok_ || data_.size() - position_ < size) {
      ok_ = false;
      return {};
    }
    std::string text(reinterpret_cast<const char*>(data_.data() + position_), size);
    position_ += size;
    return text;
  }
  std::optional<std::string> OptStr() {
    bool present = U32() != 0;
    std::string text = Str();
    if (!present) return std::nullopt;
    return text;
  }
  bool ok() const { return ok_; }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
  bool ok_ = true;
};

inline bool WriteAll(int fd, const void* data, size_t size) {
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

inline bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

inline bool SendFrame(int fd, const Writer& writer) {
  uint32_t size = static_cast<uint32_t>(writer.data().size());
  std::vector<uint8_t> frame(4 + size);
  std::memcpy(frame.data(), &size, 4);
  if (size) std::memcpy(frame.data() + 4, writer.data().data(), size);
  return WriteAll(fd, frame.data(), frame.size());
}

inline std::optional<Reader> ReceiveFrame(int fd) {
  uint32_t size = 0;
  if (!ReadAll(fd, &size, 4) || size > kMaxFrame) return std::nullopt;
  std::vector<uint8_t> body(size);
  if (size && !ReadAll(fd, body.data(), size)) return std::nullopt;
  return Reader(std::move(body));
}

// A connected socket to scmd, or -1.
inline int ConnectToManager() {
  std::string path = SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace trovix::platform::scm
