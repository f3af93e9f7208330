#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace trovix::rpc {

namespace {

void TuneTcp(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int ConnectUnix(const std::string& path, Deadline deadline) { return platform::local::ConnectUnix(path, deadline); }

int ConnectTcp(uint32_t ipv4HostOrder, uint16_t port, Deadline deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4HostOrder);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc < 0 && errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    rc = platform::local::WaitWritable(fd, deadline) &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
             ? 0
             : -1;
  }
  if (rc < 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  TuneTcp(fd);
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

namespace {

int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end || value < 0 || value > INT32_MAX) ? fallback : static_cast<int>(value);
}

Settings ReadSettings() {
  Settings settings;
  settings.callTimeout = std::chrono::milliseconds(Setting("TROVIX_RPC_CALL_TIMEOUT_MS", 300000));
  settings.connectTimeout = std::chrono::milliseconds(Setting("TROVIX_RPC_CONNECT_TIMEOUT_MS", 10000));
  settings.handshakeTimeout = std::chrono::milliseconds(Setting("TROVIX_RPC_HANDSHAKE_TIMEOUT_MS", 10000));
  // A local connection takes two descriptors (its socket and its reply socket):
  // keep half the process's for everything else.
  rlimit files{};
  size_t fileLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<size_t>(files.rlim_cur)
                         : 65536;
  settings.maxConnections =
      std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(Setting("TROVIX_RPC_MAX_CONNECTIONS", 4096)),
                                           fileLimit / 4));
  settings.maxConnectionsPerCaller =
      std::max<size_t>(1, static_cast<size_t>(Setting("TROVIX_RPC_MAX_CONNECTIONS_PER_CALLER", 256)));
  settings.spin = std::chrono::microseconds(Setting("TROVIX_RPC_SPIN_US", 50));
  settings.linger = std::chrono::milliseconds(Setting("TROVIX_RPC_LINGER_MS", 20));
  return settings;
}

}  // namespace

// A process confined to a few cores must not count the machine's; read once.
int Cores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return cores;
}

namespace {

// Readers polling right now, and how many may: a quarter of the cores, at least one.
std::atomic<int> spinning{0};
int SpinSlots() { return std::max(1, Cores() / 4); }

// Whether the machine has a core that nothing runnable waits for: the count of
// runnable threads in /proc/loadavg, read at most once a millisecond.
bool CoreFree() {
  static std::atomic<int64_t> readAt{0};
  static std::atomic<int> runnable{0};
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = readAt.load(std::memory_order_relaxed);
  if (now - last >= 1000 && readAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    char text[128] = {};
    ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    // "0.50 0.40 0.30 3/250 12345": the fourth field's first number.
    const char* slash = got > 0 ? std::strchr(text, '/') : nullptr;
    const char* start = slash;
    while (start && start > text && start[-1] >= '0' && start[-1] <= '9') --start;
    runnable.store(start && start < slash ? std::atoi(start) : 0, std::memory_order_relaxed);
  }
  // The count includes this thread, which is about to wait.
  return runnable.load(std::memory_order_relaxed) <= Cores();
}

}  // namespace

const Settings& CurrentSettings() {
  static const Settings* settings = new Settings(ReadSettings());
  return *settings;
}

uint32_t MovingAverage(uint32_t average, std::chrono::microseconds sample) {
  int64_t ceiling = std::max<int64_t>(10 * CurrentSettings().spin.count(), 1);
  auto now = static_cast<uint32_t>(std::clamp<int64_t>(sample.count(), 1, ceiling));
  return average == 0 ? now : std::max<uint32_t>((average * 7 + now) / 8, 1);
}

WaitPolicy::WaitPolicy(std::chrono::microseconds expected) {
  auto cap = CurrentSettings().spin;
  if (cap.count() <= 0) return;
  // An answer that usually takes longer than the cap is not near: sleep at once.
  if (expected.count() > 0) {
    if (expected > cap) return;
    cap = std::min(cap, 2 * expected + std::chrono::microseconds(2));
  }
  if (!CoreFree()) return;
  int now = spinning.load(std::memory_order_relaxed);
  while (now < SpinSlots()) {
    if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
      slot_ = true;
      spin_ = cap;
      return;
    }
  }
}

WaitPolicy::~WaitPolicy() {
  if (slot_) spinning.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// One receive: polls up to `spin` first, then sleeps in poll(2) until the
// deadline. `receive` makes one attempt that does not block.
template <class Receive>
ssize_t ReceiveSoon(int fd, Deadline deadline, std::chrono::microseconds spin, Receive&& receive) {
  if (spin.count() > 0) {
    auto until = std::chrono::steady_clock::now() + spin;
    for (;;) {
      ssize_t got = receive();
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
      if (std::chrono::steady_clock::now() >= until) break;
    }
  }
  for (;;) {
    ssize_t got = receive();
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (!platform::local::WaitReadable(fd, deadline)) return -1;
  }
}

void CloseAll(const int* files, int count) {
  for (int i = 0; i < count; ++i) close(files[i]);
}

}  // namespace

bool ReadMessage(int fd, Header& header, std::vector<uint8_t>& body, Deadline deadline) {
  if (!platform::local::ReceiveAll(fd, &header, sizeof header, deadline)) return false;
  if (header.magic != kMagic || header.length > kMaxBody) return false;
  body.resize(header.length);
  return header.length == 0 || platform::local::ReceiveAll(fd, body.data(), header.length, deadline);
}

MessageReader::~MessageReader() { CloseFiles(); }

void MessageReader::CloseFiles() {
  CloseAll(files_, fileCount_);
  fileCount_ = 0;
  filesLost_ = false;
}

int MessageReader::TakeFiles(int* files) {
  if (filesLost_) {
    CloseFiles();
    return -1;
  }
  int count = fileCount_;
  std::memcpy(files, files_, sizeof(int) * static_cast<size_t>(count));
  fileCount_ = 0;
  return count;
}

// One receive that does not block. Descriptors are kept only when they came
// with the first byte of the message being read (`atMessageStart`: nothing of
// it had arrived before), which is where a sender puts them.
ssize_t MessageReader::ReceiveNow(int fd, bool atMessageStart, int flags) {
  if (!acceptsFiles_) return recv(fd, buffer_.get() + end_, capacity_ - end_, flags);
  iovec iov{buffer_.get() + end_, capacity_ - end_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFiles)];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  ssize_t got = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  // The kernel closed what did not fit (more than a message may carry, or
  // none left in this process's table): the message's files are incomplete.
  if (atMessageStart && (message.msg_flags & MSG_CTRUNC)) filesLost_ = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      if (atMessageStart && fileCount_ < kMaxMessageFiles) {
        files_[fileCount_++] = passed;
      } else {
        if (atMessageStart) filesLost_ = true;
        close(passed);
      }
    }
  }
  return got;
}

// Makes room for `wanted` bytes from start_, keeping what has arrived.
void MessageReader::MakeRoom(size_t wanted) {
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
}

bool MessageReader::Wait(int fd) {
  StartMessage();
  MakeRoom(sizeof(Header));
  ssize_t got;
  do got = ReceiveNow(fd, true, 0);
  while (got < 0 && errno == EINTR);
  if (got > 0) end_ += static_cast<size_t>(got);
  waited_ = got > 0;
  return got >= 0;
}

// Before the next message: the files of the one before that were not taken
// are closed, and an empty buffer gives back the room a very large message took.
void MessageReader::StartMessage() {
  if (fileCount_ || filesLost_) CloseFiles();
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > (4u << 20)) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
}

bool MessageReader::Fill(int fd, size_t wanted, Deadline deadline, std::chrono::microseconds spin) {
  MakeRoom(wanted);
  while (end_ - start_ < wanted) {
    bool atMessageStart = end_ == start_;
    ssize_t got = ReceiveSoon(fd, deadline, spin, [&] { return ReceiveNow(fd, atMessageStart); });
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    end_ += static_cast<size_t>(got);
  }
  return true;
}

bool MessageReader::Next(int fd, Header& header, uint8_t*& body, Deadline deadline,
                         std::chrono::microseconds spin) {
  // After Wait the message has begun, and the files that came belong to it.
  if (!waited_) StartMessage();
  waited_ = false;
  if (!Fill(fd, sizeof header, deadline, spin)) return false;
  std::memcpy(&header, buffer_.get() + start_, sizeof header);
  if (header.magic != kMagic || header.length > kMaxBody) return false;
  if (!Fill(fd, sizeof header + header.length, deadline, spin)) return false;
  body = buffer_.get() + start_ + sizeof header;
  start_ += sizeof header + header.length;
  return true;
}

SendResult SendWithFiles(int fd, iovec* iov, int count, const int* files, int fileCount) {
  if (fileCount <= 0) return SendAll(fd, iov, count) ? SendResult::kSent : SendResult::kFailed;
  if (fileCount > kMaxMessageFiles) return SendResult::kFilesRefused;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFiles)] = {};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(count);
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(fileCount));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(fileCount));
  std::memcpy(CMSG_DATA(header), files, sizeof(int) * static_cast<size_t>(fileCount));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EBADF || errno == ETOOMANYREFS || errno == EINVAL)) return SendResult::kFilesRefused;
  if (sent <= 0) return SendResult::kFailed;
  // The descriptors went with the first bytes; the rest goes plainly.
  platform::local::AdvanceIovec(iov, count, static_cast<size_t>(sent));
  return SendAll(fd, iov, count) ? SendResult::kSent : SendResult::kFailed;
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

bool WriteMessageWithFiles(int fd, MessageType type, uint16_t flags, const void* body, size_t size,
                           const int* files, int fileCount) {
  Header header{kMagic, static_cast<uint16_t>(type), flags, 0, static_cast<uint32_t>(size)};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  return SendWithFiles(fd, iov, size ? 2 : 1, files, fileCount) == SendResult::kSent;
}

bool ReadMessageWithFiles(int fd, Header& header, void* body, size_t size, int* files, int* fileCount,
                          Deadline deadline) {
  iovec parts[2] = {{&header, sizeof header}, {body, size}};
  bool lost = false;
  if (platform::local::ReceiveAllWithFiles(fd, parts, size ? 2 : 1, files, kMaxMessageFiles, fileCount, &lost,
                                           deadline) &&
      !lost && header.magic == kMagic && header.length == size)
    return true;
  CloseAll(files, *fileCount);
  *fileCount = 0;
  return false;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable while idle: either end of stream or stray bytes; both retire the connection.
  return (p.revents & POLLIN) != 0;
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace trovix::rpc
