// Sockets under the run time: Unix sockets for "ncalrpc", TCP on loopback for
// the network protocol sequences.
#pragma once

#include "wire.h"

#include <platform/identity.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace trovix::rpc {

// Connect; -1 when nobody listens there.
int ConnectUnix(const std::string& path);
int ConnectTcp(uint32_t ipv4HostOrder, uint16_t port);

// Listen; -1 with errno on failure. ListenTcp reports the port it got.
int ListenUnix(const std::string& path, int backlog);
int ListenTcp(uint16_t port, int backlog, uint16_t* actualPort);

// Whole-buffer I/O; false on a closed or failed socket. Never raises SIGPIPE.
bool SendAll(int fd, struct iovec* iov, int count);
bool RecvAll(int fd, void* buffer, size_t size);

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
class MessageReader {
 public:
  // The next message, header checked (magic, length bound); `body` points into
  // the reader and stays valid until the next call. false on end of stream,
  // I/O failure or a bad header.
  bool Next(int fd, Header& header, uint8_t*& body);

 private:
  bool Fill(int fd, size_t wanted);
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0, start_ = 0, end_ = 0;
};

// A message: header checked (magic, length bound), body read into `body`.
// false on end of stream, I/O failure or a bad header.
bool ReadMessage(int fd, Header& header, std::vector<uint8_t>& body);
bool WriteMessage(int fd, MessageType type, uint32_t callId, const void* body, size_t size);
// A message passing a descriptor along (none when passFd < 0).
bool WriteMessageWithFd(int fd, MessageType type, const void* body, size_t size, int passFd);
// A message of exactly `size` body bytes, with the descriptor it passed in
// `passedFd` (-1 when none). For the first reply of a connection only: no
// reader buffer is involved.
bool ReadMessageWithFd(int fd, Header& header, void* body, size_t size, int* passedFd);

// True when the peer has closed its end (read would give end of stream).
bool PeerClosed(int fd);

// Credentials of the process at the other end of a Unix socket.
bool PeerIdentity(int fd, trovix::platform::CallerIdentity& identity);

void CloseSocket(int fd);

}  // namespace trovix::rpc
