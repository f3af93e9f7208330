// The table of file-backed mappings of this process that may be shared.
#include <platform/shared_memory.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

struct Mapping {
  uint64_t length;
  int fd;  // our own duplicate
  uint64_t fileOffset;
};

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::map<uintptr_t, Mapping>& Table() {
  static auto* table = new std::map<uintptr_t, Mapping>;  // lives through exit
  return *table;
}

// The mapping `address` lies in; end() when none. Under the lock.
std::map<uintptr_t, Mapping>::iterator Containing(uintptr_t address) {
  auto& table = Table();
  auto it = table.upper_bound(address);
  if (it == table.begin()) return table.end();
  --it;
  return address - it->first < it->second.length ? it : table.end();
}

}  // namespace

void SharedMemoryRemember(const void* address, uint64_t length, int fd, uint64_t fileOffset) {
  auto start = reinterpret_cast<uintptr_t>(address);
  if (length == 0 || start + length < start) return;
  int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::lock_guard<std::mutex> guard(TableLock());
  auto& table = Table();
  // Whatever the new mapping covers, even in part, is no longer what it was.
  auto it = table.upper_bound(start);
  if (it != table.begin() && std::prev(it)->first + std::prev(it)->second.length > start) --it;
  while (it != table.end() && it->first < start + length) {
    ::close(it->second.fd);
    it = table.erase(it);
  }
  if (own >= 0) table[start] = Mapping{length, own, fileOffset};
}

void SharedMemoryForget(const void* address) {
  std::lock_guard<std::mutex> guard(TableLock());
  auto it = Containing(reinterpret_cast<uintptr_t>(address));
  if (it == Table().end()) return;
  ::close(it->second.fd);
  Table().erase(it);
}

int SharedMemoryOpen(const void* address, uint64_t length, bool writable, uint64_t* fileOffset) {
  auto start = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> guard(TableLock());
  auto it = Containing(start);
  if (it == Table().end()) return -1;
  uint64_t into = start - it->first;
  if (length > it->second.length - into) return -1;
  // A new open file, not a duplicate: its access mode is its own, so a
  // read-only one cannot be mapped writable.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", it->second.fd);
  int fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fileOffset) *fileOffset = it->second.fileOffset + into;
  return fd;
}
