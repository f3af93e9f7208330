/*
 * Connects and listens on Unix stream sockets and moves exact byte counts, length-prefixed records
 * and open descriptors over them. A deadline is an absolute point in time, so retries and
 * successive reads share one budget instead of each starting afresh. Receives under a deadline try
 * a non-blocking read first and sleep in poll only when nothing is there; the senders take no
 * deadline. Partial transfers are resumed by moving the caller's iovec array forward, so its
 * contents are used up. A failed transfer may stop in the middle of a message, which leaves the
 * stream at no known boundary.
 */
#include <platform/local_socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace trovix::platform::local {

namespace {

bool FillUnixAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Equal length is refused too: the zeroed last byte of sun_path must remain as the terminator.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Milliseconds left for poll(2): -1 for no end, 0 once passed.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounded up, so 0.4 ms left becomes 1; rounding down would give 0 and make the caller spin
  // until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// A limit of zero or less means no limit, not an immediate time-out.
Deadline DeadlineAfter(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return kNoDeadline;
  return Clock::now() + limit;
}

int ConnectUnix(const std::string& path, Deadline deadline) {
  sockaddr_un address;
  if (!FillUnixAddress(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog makes connect wait; the send time-out bounds that wait.
  if (deadline != kNoDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // A zero timeval would switch the time-out off, so a deadline that is near or past still gets
    // 1 ms.
    if (left < 1000) left = 1000;
    // For example, 2,500,000 microseconds left become 2 s and 500,000 microseconds.
    timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR && Clock::now() < deadline);
  if (rc < 0) {
    // close may overwrite errno, and the caller needs the reason connect failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (deadline != kNoDeadline) {
    // The limit was meant for connect alone; left in place it would also cut short later blocking
    // sends.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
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
  // bind fails when the path already exists, even as a leftover of an ended process, so a stale
  // socket file has to be removed before this call.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, backlog) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    AdvanceIovec(iov, count, static_cast<size_t>(sent));
  }
  return true;
}

// Skips the entries that are done and trims the one cut in the middle. With lengths 4 and 10 and
// done = 6, the first is passed over and the second starts 2 bytes later with 8 left. Empty
// entries are skipped even when done is 0.
void AdvanceIovec(iovec*& iov, int& count, size_t done) {
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

void SendBufferReserve(int fd, size_t bytes) {
  // Capped at half the int range so that the doubled size still fits in an int.
  int size = static_cast<int>(std::min<size_t>(bytes, INT32_MAX / 2));
  int current = 0;
  socklen_t length = sizeof current;
  // The system doubles what is asked for its own bookkeeping and reports that.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current / 2 >= size) return;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool SendAll(int fd, const void* data, size_t size) {
  iovec iov{const_cast<void*>(data), size};
  return SendAll(fd, &iov, 1);
}

// Passes file along with the data. The kernel gives the receiver its own descriptor, so the caller
// still owns file and must close it. A negative file sends the data alone.
bool SendAllWithFile(int fd, iovec* iov, int count, int file) {
  if (file < 0) return SendAll(fd, iov, count);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(count);
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &file, sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Zero counts as failure here: on a stream socket a descriptor travels only with at least one
  // byte of data.
  if (sent <= 0) return false;
  // The descriptor went with the first byte; the rest goes plainly.
  AdvanceIovec(iov, count, static_cast<size_t>(sent));
  return SendAll(fd, iov, count);
}

// Fills the whole iovec array and collects descriptors that arrive with it. On success the caller
// owns the first *fileCount entries of files; on failure it owns none. *lost reports descriptors
// that were dropped but does not make the call fail.
bool ReceiveAllWithFiles(int fd, iovec* iov, int count, int* files, int capacity, int* fileCount, bool* lost,
                         Deadline deadline) {
  *fileCount = 0;
  *lost = false;
  capacity = std::min(capacity, 8);  // what the control buffer below holds
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  size_t left = total;
  while (left > 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
    // exec could inherit them. The call never blocks, so waiting is left to WaitReadable, even
    // without a deadline.
    ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(fd, deadline)) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (message.msg_flags & MSG_CTRUNC) *lost = true;  // the kernel closed what did not fit
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length counts the header as well: with a 16-byte header, a cmsg_len of 24 leaves 8
      // bytes, which is two descriptors.
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        // A sender puts its descriptors on the first byte.
        if (left == total && *fileCount < capacity) {
          files[(*fileCount)++] = passed;
        } else {
          *lost = true;
          // The kernel has already opened it in this process, so dropping it without close would
          // leak it.
          close(passed);
        }
      }
    }
    left -= static_cast<size_t>(got);
    AdvanceIovec(iov, count, static_cast<size_t>(got));
  }
  if (left == 0) return true;
  // Descriptors may have arrived before the stream ended or timed out; they are closed here
  // because the caller gets nothing to own.
  for (int i = 0; i < *fileCount; ++i) close(files[i]);
  *fileCount = 0;
  return false;
}

bool ReceiveAllWithFile(int fd, iovec* iov, int count, int* file, Deadline deadline) {
  int files[1], received = 0;
  bool lost = false;
  bool ok = ReceiveAllWithFiles(fd, iov, count, files, 1, &received, &lost, deadline);
  *file = received ? files[0] : -1;
  return ok;
}

namespace {

bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = poll(&p, 1, PollTimeout(deadline));
    // Hang-ups and errors also count as ready; the next read or write on the socket reports them.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    // poll can return 0 early when the time left was clamped to INT_MAX, so the clock decides
    // whether time is really up.
    if (ready == 0 && Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

}  // namespace

bool WaitReadable(int fd, Deadline deadline) { return WaitFor(fd, POLLIN, deadline); }
bool WaitWritable(int fd, Deadline deadline) { return WaitFor(fd, POLLOUT, deadline); }

bool ReceiveAll(int fd, void* data, size_t size, Deadline deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    // Without a deadline recv itself may block; with one it must return at once so that poll can
    // keep the time.
    ssize_t got = recv(fd, p, size, deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != kNoDeadline) {
      if (!WaitReadable(fd, deadline)) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all bytes came; what was received so far stays in the
    // buffer.
    if (got <= 0) return false;
    p += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool SendRecord(int fd, const void* body, size_t size) {
  if (size > UINT32_MAX) return false;
  // The prefix is four bytes in host byte order, which suffices because both ends run on the same
  // machine. A 5-byte body makes 9 bytes on the wire.
  uint32_t length = static_cast<uint32_t>(size);
  iovec iov[2] = {{&length, sizeof length}, {const_cast<void*>(body), size}};
  return SendAll(fd, iov, 2);
}

bool ReceiveRecord(int fd, std::vector<uint8_t>& body, uint32_t maxLength, Deadline deadline) {
  uint32_t length = 0;
  // The limit is checked before the resize, so a bogus length cannot cause a huge allocation. The
  // refused body stays unread, and the connection cannot be used for further records.
  if (!ReceiveAll(fd, &length, sizeof length, deadline) || length > maxLength) return false;
  body.resize(length);
  return length == 0 || ReceiveAll(fd, body.data(), length, deadline);
}

bool PeerIdentity(int fd, CallerIdentity& identity) {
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
  // Supplementary groups are optional: if the query fails, the list stays empty and the call still
  // succeeds with uid, gid and pid.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groupBytes) == 0) {
    for (size_t i = 0; i < groupBytes / sizeof(gid_t); ++i) identity.groups.push_back(groups[i]);
  }
  return true;
}

}  // namespace trovix::platform::local
