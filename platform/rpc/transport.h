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

// True when the peer has closed its end (read would give end of stream).
bool PeerClosed(int fd);

// Credentials of the process at the other end of a Unix socket.
bool PeerIdentity(int fd, trovix::platform::CallerIdentity& identity);

void CloseSocket(int fd);

}  // namespace trovix::rpc
