// Memory of this process that another process may map too: host buffers and
// board memory windows mapped in from a file. Whoever maps such a file
// remembers it here, so the memory can later be handed out by descriptor
// without exposing anything else the file's owner keeps.
#pragma once

#include <cstdint>

// Remembers that [address, address + length) of this process is `fd` from byte
// `fileOffset` on; keeps a duplicate of fd until SharedMemoryForget(address) or a
// Remember that overlaps it.
void SharedMemoryRemember(const void* address, uint64_t length, int fd, uint64_t fileOffset);
// Forgets the remembered mapping `address` lies in, if any.
void SharedMemoryForget(const void* address);
// A new descriptor (O_CLOEXEC) of the memory behind [address, address + length),
// opened read-only or read-write, and where `address` lies in it; -1 when that
// range is not wholly inside one remembered mapping. Reopens through
// /proc/self/fd so a read-only descriptor cannot be mapped writable.
int SharedMemoryOpen(const void* address, uint64_t length, bool writable, uint64_t* fileOffset);
