// Named events, mutexes and semaphores, shared by every process of one system
// root through a memory-mapped table under the root's "objects" folder.
#pragma once

#include "kernel_internal.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace trovix::platform::core {

struct NamespaceTable;

class NamedNamespace {
 public:
  // The namespace of the current system root, mapped on first use.
  static NamedNamespace* ForCurrentRoot();

  // False, with last error 1006, once the table was cut short or made anew
  // under this process: its objects are gone, and no call touches the mapping
  // again.
  bool Lock();
  void Unlock();
  std::atomic<uint32_t>* Generation();
  // Wakes waiters of every process after a state change; call with the lock held.
  void Changed();
  NamespaceTable* table() { return table_; }

 private:
  NamedNamespace(NamespaceTable* table, int fd, uint64_t stamp) : table_(table), fd_(fd), stamp_(stamp) {}
  static NamedNamespace* Map(const std::filesystem::path& path);
  // Whether the file still holds the whole table this process mapped.
  bool Sound();
  NamespaceTable* table_;
  int fd_;
  uint64_t stamp_;
  std::atomic<bool> broken_{false};
};

class NamespaceLock {
 public:
  explicit NamespaceLock(NamedNamespace* space) : space_(space && space->Lock() ? space : nullptr) {}
  ~NamespaceLock() {
    if (space_) space_->Unlock();
  }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;
  // Whether the table is held (false as well when there was none to take).
  bool held() const { return space_ != nullptr; }

 private:
  NamedNamespace* space_;
};

enum class NamedKind : uint32_t { Event = 1, Mutex = 2, Semaphore = 3 };

struct NamedCreateParameters {
  bool manualReset = false;
  bool initialState = false;  // event signalled / mutex owned by the creator
  LONG initialCount = 0;
  LONG maximumCount = 0;
};

// Creates or opens a named object. create=false only opens (last error 2 when
// missing). An existing object of the same kind is returned with last error 183;
// one of another kind fails with 6. On success without an existing object the
// last error is 0.
std::shared_ptr<Waitable> OpenNamedObject(NamedKind kind, const char* name, bool create,
                                          const NamedCreateParameters& parameters);

}  // namespace trovix::platform::core
