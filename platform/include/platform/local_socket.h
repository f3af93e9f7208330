// The framing layer of the local protocols (RPC, the service manager, devhost):
// Unix stream sockets in the run folder, whole-buffer sends and receives with
// an end to every wait, length-prefixed records, and the identity of the
// process at the other end.
#pragma once

#include <platform/identity.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace trovix::platform::local {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// `limit` from now; a limit of zero or less means no end.
Deadline DeadlineAfter(std::chrono::milliseconds limit);

// A connected socket, or -1. A listener whose backlog is full is waited for
// until `deadline` (errno EAGAIN after it).
int ConnectUnix(const std::string& path, Deadline deadline = kNoDeadline);
// A listening socket, or -1 with errno.
int ListenUnix(const std::string& path, int backlog);

// Whole-buffer I/O; false on a closed or failed socket, or with errno
// ETIMEDOUT once the deadline has passed. Never raises SIGPIPE.
bool SendAll(int fd, struct iovec* iov, int count);
// Moves `iov` and `count` past `done` bytes that went through.
void AdvanceIovec(struct iovec*& iov, int& count, size_t done);
bool SendAll(int fd, const void* data, size_t size);
// Room in the socket for `bytes` unread bytes, as far as the system allows: a
// message of a megabyte then goes in one write, without its writer and reader
// waking each other for every piece of the default buffer.
void SendBufferReserve(int fd, size_t bytes);
bool ReceiveAll(int fd, void* data, size_t size, Deadline deadline = kNoDeadline);
// The same with a descriptor riding on the first byte (none when `file` is -1).
bool SendAllWithFile(int fd, struct iovec* iov, int count, int file);
// Fills `iov` whole; a descriptor that came along is returned in `file` (else -1;
// further ones are closed). On failure no descriptor is kept.
bool ReceiveAllWithFile(int fd, struct iovec* iov, int count, int* file, Deadline deadline = kNoDeadline);
// Fills `iov` whole; up to `capacity` (at most 8) descriptors that came with its first byte are
// returned in `files`. `lost` tells that others came and were closed. On failure none is kept.
bool ReceiveAllWithFiles(int fd, struct iovec* iov, int count, int* files, int capacity, int* fileCount,
                         bool* lost, Deadline deadline = kNoDeadline);
// Until the socket has bytes to read (or is closed): false with errno ETIMEDOUT after the deadline.
bool WaitReadable(int fd, Deadline deadline);
bool WaitWritable(int fd, Deadline deadline);

// A record: a 32-bit little-endian length, then that many bytes.
bool SendRecord(int fd, const void* body, size_t size);
// false on end of stream, I/O failure, a length above `maxLength` or the deadline.
bool ReceiveRecord(int fd, std::vector<uint8_t>& body, uint32_t maxLength, Deadline deadline = kNoDeadline);

// Credentials of the process at the other end of a Unix socket (SO_PEERCRED and its groups).
bool PeerIdentity(int fd, CallerIdentity& identity);

}  // namespace trovix::platform::local
