// Sends mutated RPC calls to the server on the root's local endpoint, one at a
// time, each waiting for its answer (a reply, a fault, or the connection's end,
// after which it connects again). Answers come on the reply socket the server
// passes with the greeting's answer.
//
//   malformed_call_driver <count> <seed> <corpus file>...
//
// The corpus files are the RPC server fuzzer's: chunks of one byte of message
// type, two bytes of body length and the body. Their request bodies are the
// calls mutated here: bytes overwritten, and 32-bit fields set to sizes and
// counts at and around the limits the run time accepts. Prints "sent <count>"
// and "answered <count>" at the end.
#include <platform/local_socket.h>
#include <platform/root.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x43505254;
constexpr uint16_t kHello = 1, kRequest = 3;
constexpr uint16_t kHelloRegion = 1, kHelloReplySocket = 2;  // greeting answer's flags
constexpr size_t kCallHead = 24;  // interface id, version, procedure number

struct Header {
  uint32_t magic;
  uint16_t type;
  uint16_t flags;
  uint32_t callId;
  uint32_t length;
};

bool SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendMessage(int fd, uint16_t type, const std::vector<uint8_t>& body) {
  Header header{kMagic, type, 0, 0, static_cast<uint32_t>(body.size())};
  return SendAll(fd, &header, sizeof header) && SendAll(fd, body.data(), body.size());
}

// One answer read whole; false when the connection ended.
bool ReadAnswer(int fd) {
  Header header;
  if (!ReceiveAll(fd, &header, sizeof header) || header.magic != kMagic) return false;
  std::vector<uint8_t> body(header.length);
  return ReceiveAll(fd, body.data(), body.size());
}

// The greeting's answer, whole, with the reply socket it carries (-1 without one).
bool ReadGreetingAnswer(int fd, int& replies) {
  Header header;
  int32_t status = -1;
  iovec iov[2] = {{&header, sizeof header}, {&status, sizeof status}};
  int files[4], count = 0;
  bool lost = false;
  bool whole = trovix::platform::local::ReceiveAllWithFiles(fd, iov, 2, files, 4, &count, &lost);
  int at = (header.flags & kHelloRegion) ? 1 : 0;
  replies = whole && (header.flags & kHelloReplySocket) && at < count ? files[at] : -1;
  for (int i = 0; i < count; ++i)
    if (files[i] != replies) close(files[i]);
  return whole && header.magic == kMagic && status == 0 && replies >= 0;
}

struct Connection {
  int requests = -1, replies = -1;
  void Close() {
    if (requests >= 0) close(requests);
    if (replies >= 0) close(replies);
    requests = replies = -1;
  }
};

Connection Connect(const std::string& path, std::mt19937& random) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  Connection connection;
  connection.requests = fd;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    connection.Close();
    return connection;
  }
  std::vector<uint8_t> id(16);
  for (uint8_t& b : id) b = static_cast<uint8_t>(random());
  if (!SendMessage(fd, kHello, id) || !ReadGreetingAnswer(fd, connection.replies)) connection.Close();
  return connection;
}

std::vector<std::vector<uint8_t>> RequestBodies(int count, char** files) {
  std::vector<std::vector<uint8_t>> bodies;
  for (int f = 0; f < count; ++f) {
    std::ifstream in(files[f], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at + 3 <= data.size();) {
      size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), data.size() - at - 3);
      if ((data[at] & 0x7F) == kRequest && length >= kCallHead)
        bodies.emplace_back(data.begin() + static_cast<long>(at + 3), data.begin() + static_cast<long>(at + 3 + length));
      at += 3 + length;
    }
  }
  return bodies;
}

void Mutate(std::vector<uint8_t>& body, std::mt19937& random) {
  // Sizes and counts: small, negative, past the limits, and anywhere up to the
  // largest body the run time accepts.
  static const uint32_t kValues[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 1024, 1025, 64u << 20, (64u << 20) + 1};
  int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t params = body.size() - kCallHead;
    switch (random() % 5) {
      case 0:  // a byte of the parameters
        if (params) body[kCallHead + random() % params] = static_cast<uint8_t>(random());
        break;
      case 1:
      case 2: {  // a 32-bit field of the parameters
        if (params < 4) break;
        size_t at = kCallHead + (random() % (params / 4)) * 4;
        uint32_t value = random() % 2 ? kValues[random() % std::size(kValues)] : random() % (48u << 20);
        std::memcpy(body.data() + at, &value, 4);
        break;
      }
      case 3:  // the procedure number
        body[20] = static_cast<uint8_t>(random() % 12);
        break;
      case 4:  // cut short or grown
        body.resize(kCallHead + random() % (params + 64), static_cast<uint8_t>(random()));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  long count = std::atol(argv[1]);
  std::mt19937 random(static_cast<uint32_t>(std::atol(argv[2])));
  std::vector<std::vector<uint8_t>> bodies = RequestBodies(argc - 3, argv + 3);
  if (bodies.empty()) return 2;
  const std::string path = (trovix::platform::RunFolder() / "lrpc.UlonLink").string();
  long sent = 0, answered = 0;
  Connection connection;
  for (int failures = 0; sent < count && failures < 100;) {
    if (connection.requests < 0 && (connection = Connect(path, random)).requests < 0) {
      ++failures;
      usleep(10000);
      continue;
    }
    std::vector<uint8_t> body = bodies[random() % bodies.size()];
    Mutate(body, random);
    ++sent;
    if (SendMessage(connection.requests, kRequest, body) && ReadAnswer(connection.replies)) {
      ++answered;
      failures = 0;
    } else {
      connection.Close();
    }
  }
  connection.Close();
  std::printf("sent %ld\nanswered %ld\n", sent, answered);
  return sent == count ? 0 : 1;
}
