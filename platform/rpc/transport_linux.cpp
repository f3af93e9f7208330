#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

bool RecvAll(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = recv(fd, p, size, 0);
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
    ssize_t got = recv(fd, buffer_.get() + end_, capacity_ - end_, 0);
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
