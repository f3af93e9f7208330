#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace trovix::rpc {

namespace {

bool FillUnixAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

void TuneTcp(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int ConnectUnix(const std::string& path) {
  sockaddr_un address;
  if (!FillUnixAddress(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(uint32_t ipv4HostOrder, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4HostOrder);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    close(fd);
    return -1;
  }
  TuneTcp(fd);
  return fd;
}

int ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address;
  if (!FillUnixAddress(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, backlog) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int ListenTcp(uint16_t port, int backlog, uint16_t* actualPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, backlog) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (actualPort) *actualPort = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

namespace {

// How long a reader polls before it sleeps: a call's answer usually arrives
// within microseconds, and waking a sleeping thread costs more than that.
std::chrono::microseconds SpinTime() {
  static const std::chrono::microseconds time = [] {
    const char* setting = std::getenv("TROVIX_RPC_SPIN_US");
    return std::chrono::microseconds(setting ? std::atoi(setting) : 50);
  }();
  return time;
}

ssize_t ReceiveSoon(int fd, void* buffer, size_t size) {
  auto deadline = std::chrono::steady_clock::now() + SpinTime();
  for (;;) {
    ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (std::chrono::steady_clock::now() >= deadline) return recv(fd, buffer, size, 0);
  }
}

}  // namespace

bool RecvAll(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = ReceiveSoon(fd, p, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    p += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool ReadMessage(int fd, Header& header, std::vector<uint8_t>& body) {
  if (!RecvAll(fd, &header, sizeof header)) return false;
  if (header.magic != kMagic || header.length > kMaxBody) return false;
  body.resize(header.length);
  return header.length == 0 || RecvAll(fd, body.data(), header.length);
}


bool MessageReader::Fill(int fd, size_t wanted) {
  // Make room for `wanted` bytes from start_, keeping what has arrived.
  if (capacity_ - start_ < wanted) {
    size_t size = std::max<size_t>(wanted, 256 * 1024);
    if (size > capacity_ || start_ > 0) {
      std::unique_ptr<uint8_t[]> bigger(size > capacity_ ? new uint8_t[size] : nullptr);
      uint8_t* target = bigger ? bigger.get() : buffer_.get();
      if (end_ > start_) std::memmove(target, buffer_.get() + start_, end_ - start_);
      if (bigger) {
        buffer_ = std::move(bigger);
        capacity_ = size;
      }
      end_ -= start_;
      start_ = 0;
    }
  }
  while (end_ - start_ < wanted) {
    ssize_t got = ReceiveSoon(fd, buffer_.get() + end_, capacity_ - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    end_ += static_cast<size_t>(got);
  }
  return true;
}

bool MessageReader::Next(int fd, Header& header, uint8_t*& body) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > (4u << 20)) {  // give back the room a very large message took
      buffer_.reset();
      capacity_ = 0;
    }
  }
  if (!Fill(fd, sizeof header)) return false;
  std::memcpy(&header, buffer_.get() + start_, sizeof header);
  if (header.magic != kMagic || header.length > kMaxBody) return false;
  if (!Fill(fd, sizeof header + header.length)) return false;
  body = buffer_.get() + start_ + sizeof header;
  start_ += sizeof header + header.length;
  return true;
}

bool WriteMessage(int fd, MessageType type, uint32_t callId, const void* body, size_t size) {
  Header header{kMagic, static_cast<uint16_t>(type), 0, callId, static_cast<uint32_t>(size)};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  return SendAll(fd, iov, size ? 2 : 1);
}

SharedRegion::~SharedRegion() {
  if (data_) munmap(data_, size_);
}

bool SharedRegion::Create(int* fd) {
  int memory = memfd_create("rpc-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) return false;
  if (ftruncate(memory, kSharedRegionSize) < 0 ||
      fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0 || !Map(memory)) {
    close(memory);
    return false;
  }
  *fd = memory;
  return true;
}

bool SharedRegion::Map(int fd) {
  // Only a region whose size is sealed: a shrunk one would fault the reader.
  struct stat status;
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(fd, &status) < 0 ||
      static_cast<uint64_t>(status.st_size) != kSharedRegionSize)
    return false;
  void* p = mmap(nullptr, kSharedRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  if (data_) munmap(data_, size_);
  data_ = static_cast<uint8_t*>(p);
  size_ = kSharedRegionSize;
  return true;
}

bool WriteMessageWithFd(int fd, MessageType type, const void* body, size_t size, int passFd) {
  if (passFd < 0) return WriteMessage(fd, type, 0, body, size);
  Header header{kMagic, static_cast<uint16_t>(type), 0, 0, static_cast<uint32_t>(size)};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = size ? 2 : 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // The descriptor went with the first byte; the rest, if any, goes plainly.
  size_t done = static_cast<size_t>(sent);
  if (done >= sizeof header + size) return true;
  iovec rest[2];
  int count = 0;
  if (done < sizeof header) rest[count++] = {reinterpret_cast<char*>(&header) + done, sizeof header - done};
  size_t bodyDone = done > sizeof header ? done - sizeof header : 0;
  if (size > bodyDone) rest[count++] = {static_cast<char*>(const_cast<void*>(body)) + bodyDone, size - bodyDone};
  return SendAll(fd, rest, count);
}

bool ReadMessageWithFd(int fd, Header& header, void* body, size_t size, int* passedFd) {
  *passedFd = -1;
  iovec iov[2] = {{&header, sizeof header}, {body, size}};
  iovec* next = iov;
  int count = size ? 2 : 1;
  size_t left = sizeof header + size;
  while (left > 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fds; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        if (*passedFd < 0) {
          *passedFd = passed;
        } else {
          close(passed);
        }
      }
    }
    size_t taken = static_cast<size_t>(got);
    left -= taken;
    while (count > 0 && taken >= next->iov_len) {
      taken -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
    }
  }
  if (left == 0 && header.magic == kMagic && header.length == size) return true;
  if (*passedFd >= 0) close(*passedFd);
  *passedFd = -1;
  return false;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable while idle: either end of stream or stray bytes; both retire the connection.
  return (p.revents & POLLIN) != 0;
}

bool PeerIdentity(int fd, trovix::platform::CallerIdentity& identity) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0) return false;
  identity.uid = credentials.uid;
  identity.gid = credentials.gid;
  identity.pid = credentials.pid;
  identity.anonymous = false;
  identity.groups.clear();
  gid_t groups[256];
  socklen_t groupBytes = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groupBytes) == 0) {
    for (size_t i = 0; i < groupBytes / sizeof(gid_t); ++i) identity.groups.push_back(groups[i]);
  }
  return true;
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace trovix::rpc
