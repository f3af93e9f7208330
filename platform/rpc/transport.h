// Sockets under the run time: Unix sockets for "ncalrpc", TCP on loopback for
// the network protocol sequences.
#pragma once

#include "wire.h"

#include <platform/identity.h>
#include <platform/local_socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace trovix::rpc {

using platform::local::Deadline;
using platform::local::kNoDeadline;
using platform::local::ListenUnix;
using platform::local::PeerIdentity;
using platform::local::SendAll;

// The run time's limits, from the environment (milliseconds; 0 for none):
// TROVIX_RPC_CALL_TIMEOUT_MS a client waits for a reply (default 300000);
// TROVIX_RPC_CONNECT_TIMEOUT_MS for a connection and its greeting (10000);
// TROVIX_RPC_HANDSHAKE_TIMEOUT_MS a server waits for a greeting or the rest of
// a begun message (10000); TROVIX_RPC_MAX_CONNECTIONS and
// TROVIX_RPC_MAX_CONNECTIONS_PER_CALLER the connections a server keeps at once,
// in all (4096, at most a quarter of its file limit, as a local connection
// takes two descriptors) and per calling user (256);
// TROVIX_RPC_SPIN_US the longest a waiting reader polls before it sleeps (50);
// TROVIX_RPC_LINGER_MS the longest a server thread sleeps on the connection it
// served for its next request before it hands it back to the pool (20).
struct Settings {
  std::chrono::milliseconds callTimeout, connectTimeout, handshakeTimeout;
  size_t maxConnections, maxConnectionsPerCaller;
  std::chrono::microseconds spin;
  std::chrono::milliseconds linger;
};
const Settings& CurrentSettings();

// The cores this process may run on.
int Cores();

// Connect; -1 when nobody listens there (or the deadline passed).
int ConnectUnix(const std::string& path, Deadline deadline);
int ConnectTcp(uint32_t ipv4HostOrder, uint16_t port, Deadline deadline);

// Listen; -1 with errno on failure. ListenTcp reports the port it got.
int ListenTcp(uint16_t port, int backlog, uint16_t* actualPort);

// The most descriptors one message (a call's reply) carries.
constexpr int kMaxMessageFiles = 4;

// A memory region shared by the two ends of a local connection, for the large
// arrays of its calls (one call at a time uses a connection). The server makes
// it with its size sealed, so neither end can shrink it under the other.
constexpr size_t kSharedRegionSize = 1u << 20;

class SharedRegion {
 public:
  SharedRegion() = default;
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;
  ~SharedRegion();
  // Server: a new region; its descriptor (to pass to the client) in `fd`.
  bool Create(int* fd);
  // Client: the region behind a descriptor the server passed.
  bool Map(int fd);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the messages of one connection through its own buffer: usually one
// recv brings a header with its body, and bodies are never zero-filled first.
// A reader that waits polls first while its answer is probably near (see
// WaitPolicy), then sleeps until the bytes or its deadline come.
//
// A reader that accepts files (a client's local connection) receives the
// descriptors a message carries on its first byte; any other descriptor is
// closed on arrival. A reader that does not (every server connection) reads
// with plain recv, which drops whatever descriptors a peer sends along.
class MessageReader {
 public:
  MessageReader() = default;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();
  void AcceptFiles() { acceptsFiles_ = true; }
  // The next message, header checked (magic, length bound); `body` points into
  // the reader and stays valid until the next call. false on end of stream,
  // I/O failure or a bad header, and with errno ETIMEDOUT when the deadline
  // passed. `spin` is how long it may poll before it sleeps. Files of the
  // message before that were not taken are closed.
  bool Next(int fd, Header& header, uint8_t*& body, Deadline deadline = kNoDeadline,
            std::chrono::microseconds spin = std::chrono::microseconds(0));
  // Sleeps in one receive until bytes of the next message (or the end of the
  // stream, which Next then finds) come: false when the socket's receive
  // time-out passed first (errno EAGAIN) or the receive failed. For a reader
  // with nothing buffered. Unlike a poll before the receive, it costs no
  // system call of its own.
  bool Wait(int fd);
  // Bytes of a further message already read.
  bool Buffered() const { return end_ > start_; }
  // Moves the files that came with the message Next returned last into
  // `files` (room for kMaxMessageFiles) and returns how many; -1 when some
  // were lost (cut off in the kernel, or more than kMaxMessageFiles), in which
  // case all are closed.
  int TakeFiles(int* files);

 private:
  bool Fill(int fd, size_t wanted, Deadline deadline, std::chrono::microseconds spin);
  void MakeRoom(size_t wanted);
  void StartMessage();
  ssize_t ReceiveNow(int fd, bool atMessageStart, int flags = MSG_DONTWAIT);
  void CloseFiles();
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0, start_ = 0, end_ = 0;
  bool acceptsFiles_ = false;
  bool waited_ = false;  // Wait read the first bytes of the next message
  int files_[kMaxMessageFiles];
  int fileCount_ = 0;
  bool filesLost_ = false;
};

// A message: header checked (magic, length bound), body read into `body`.
// false on end of stream, I/O failure, a bad header or the deadline.
bool ReadMessage(int fd, Header& header, std::vector<uint8_t>& body, Deadline deadline);
bool WriteMessage(int fd, MessageType type, uint32_t callId, const void* body, size_t size);
// A message already framed in `iov`, with `fileCount` descriptors riding on
// its first byte; no files, a plain send. kFilesRefused: nothing went, as the
// descriptors could not (one not open, too many in flight).
enum class SendResult { kSent, kFailed, kFilesRefused };
SendResult SendWithFiles(int fd, iovec* iov, int count, const int* files, int fileCount);
// A message with header flags `flags`, passing `fileCount` descriptors along.
bool WriteMessageWithFiles(int fd, MessageType type, uint16_t flags, const void* body, size_t size,
                           const int* files, int fileCount);
// A message of exactly `size` body bytes, with the descriptors it passed in
// `files` (room for kMaxMessageFiles; their count in `fileCount`). For the
// first reply of a connection only: no reader buffer is involved.
bool ReadMessageWithFiles(int fd, Header& header, void* body, size_t size, int* files, int* fileCount,
                          Deadline deadline);

// How long a reader may poll before it sleeps. Polling pays while the answer
// is near and a core is free to poll on: a reader polls only while the machine
// has no more runnable threads than cores and fewer than a quarter of the
// cores poll in this process, and never longer than about twice the recent
// wait it expects (`expected`, 0 when unknown), capped by the spin setting.
// A moving average of waits in microseconds (0 before the first, never 0
// after); one long wait counts no more than ten times the spin setting, so
// the average soon comes back when waits are short again.
uint32_t MovingAverage(uint32_t average, std::chrono::microseconds sample);

class WaitPolicy {
 public:
  explicit WaitPolicy(std::chrono::microseconds expected);
  ~WaitPolicy();
  WaitPolicy(const WaitPolicy&) = delete;
  WaitPolicy& operator=(const WaitPolicy&) = delete;
  std::chrono::microseconds spin() const { return spin_; }

 private:
  std::chrono::microseconds spin_{0};
  bool slot_ = false;
};

// True when the peer has closed its end (read would give end of stream).
bool PeerClosed(int fd);

void CloseSocket(int fd);

}  // namespace trovix::rpc
