// The shared namespace of named objects: a table in a file mapped by every
// process of the system root. A robust process-shared mutex guards the table; a
// generation word in it is the futex every cross-process waiter sleeps on. Named
// mutexes are robust process-shared mutexes of their own, so a holder that dies
// leaves them abandoned for the next waiter.
#include "named_objects.h"

#include "owners_only.h"

#include <platform/identity.h>
#include <platform/security.h>

#include <platform/root.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix::platform::core {

namespace {

constexpr uint32_t kMagic = 0x4e4a424f;  // "OBJN"
constexpr uint32_t kVersion = 3;
constexpr size_t kEntries = 512;
constexpr size_t kHolders = 64;
constexpr size_t kNameMax = 256;

struct Holder {
  int32_t pid;
  uint32_t count;
  uint64_t startTime;
};

struct NamedEntry {
  uint32_t kind;  // 0: free
  char name[kNameMax];
  Holder holders[kHolders];
  // event
  uint32_t manualReset;
  uint32_t signaled;
  // semaphore
  int32_t count;
  int32_t maximum;
  // mutex
  pthread_mutex_t mutex;
  int32_t ownerPid;
  int32_t ownerTid;
  uint32_t recursion;
  uint32_t abandoned;
  // who created it (the name's owner)
  uint32_t creatorUid;
  uint32_t creatorAdministrator;
};

}  // namespace

struct NamespaceTable {
  uint32_t magic;
  uint32_t version;
  uint64_t stamp;  // new each time the table is made
  pthread_mutex_t lock;
  std::atomic<uint32_t> generation;
  NamedEntry entries[kEntries];
};

namespace {

void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Start time of a process in clock ticks since boot: with the pid it names one
// process even after the pid is reused.
uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  char buffer[1024];
  size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[size] = '\0';
  const char* field = std::strrchr(buffer, ')');
  if (!field) return 0;
  // Field 22 (starttime); the text after ")" begins with field 3.
  for (int index = 3; index < 22 && field; ++index) field = std::strchr(field + 1, ' ');
  return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

uint64_t OwnStartTime() {
  static uint64_t start = ProcessStartTime(getpid());
  return start;
}

bool HolderAlive(const Holder& holder) {
  if (holder.pid == getpid()) return holder.startTime == OwnStartTime();
  if (kill(holder.pid, 0) != 0 && errno != EPERM) return false;
  return ProcessStartTime(holder.pid) == holder.startTime;
}

// Drops holders that died; frees the entry when nobody holds it. Table lock held.
void PruneEntry(NamedEntry& entry) {
  bool held = false;
  for (auto& holder : entry.holders) {
    if (holder.count == 0) continue;
    if (!HolderAlive(holder)) {
      holder = Holder{};
    } else {
      held = true;
    }
  }
  if (!held) entry.kind = 0;
}

bool AddHolder(NamedEntry& entry) {
  Holder* free = nullptr;
  for (auto& holder : entry.holders) {
    if (holder.count && holder.pid == getpid() && holder.startTime == OwnStartTime()) {
      ++holder.count;
      return true;
    }
    if (!holder.count && !free) free = &holder;
  }
  if (!free) return false;
  *free = Holder{static_cast<int32_t>(getpid()), 1, OwnStartTime()};
  return true;
}

void DropHolder(NamedEntry& entry) {
  bool held = false;
  for (auto& holder : entry.holders) {
    if (holder.count && holder.pid == getpid() && holder.startTime == OwnStartTime()) {
      if (--holder.count == 0) holder = Holder{};
    }
    if (holder.count) held = true;
  }
  if (!held) entry.kind = 0;
}

// The name within the one namespace: "Global\" and "Local\" select the same one.
bool NormalizeName(const char* name, std::string& normalized) {
  std::string text = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    size_t length = std::strlen(prefix);
    if (text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0) {
      text = text.substr(length);
      break;
    }
  }
  if (text.empty() || text.find('\\') != std::string::npos) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  if (text.size() >= kNameMax) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  normalized = text;
  return true;
}

class NamedObjectBase {
 public:
  NamedObjectBase(NamedNamespace* space, size_t index) : space_(space), index_(index) {}
  ~NamedObjectBase() {
    NamespaceLock lock(space_);
    if (lock.held()) DropHolder(entry());
  }

 protected:
  NamedEntry& entry() { return space_->table()->entries[index_]; }
  bool CreatorOf(uint32_t* uid, bool* administrator) {
    NamespaceLock lock(space_);
    if (!lock.held()) return false;
    *uid = entry().creatorUid;
    *administrator = entry().creatorAdministrator != 0;
    return true;
  }
  NamedNamespace* space_;
  size_t index_;
};

class NamedEvent : public EventObject, NamedObjectBase {
 public:
  NamedEvent(NamedNamespace* space, size_t index) : NamedObjectBase(space, index) {}
  NamedNamespace* Namespace() override { return space_; }
  bool Creator(uint32_t* uid, bool* administrator) override { return CreatorOf(uid, administrator); }
  bool IsSignaled(ThreadState&) override { return entry().signaled != 0; }
  bool Acquire(ThreadState&) override {
    if (!entry().manualReset) entry().signaled = 0;
    return false;
  }
  bool Set() override {
    NamespaceLock lock(space_);
    if (!lock.held()) return false;
    entry().signaled = 1;
    space_->Changed();
    return true;
  }
  bool Reset() override {
    NamespaceLock lock(space_);
    if (!lock.held()) return false;
    entry().signaled = 0;
    return true;
  }
  // Waiters of other processes cannot be enumerated; they get a short moment to
  // take the signal before it is withdrawn.
  bool Pulse() override {
    if (!Set()) return false;
    usleep(2000);
    return Reset();
  }
};

class NamedSemaphore : public SemaphoreObject, NamedObjectBase {
 public:
  NamedSemaphore(NamedNamespace* space, size_t index) : NamedObjectBase(space, index) {}
  NamedNamespace* Namespace() override { return space_; }
  bool Creator(uint32_t* uid, bool* administrator) override { return CreatorOf(uid, administrator); }
  bool IsSignaled(ThreadState&) override { return entry().count > 0; }
  bool Acquire(ThreadState&) override {
    --entry().count;
    return false;
  }
  bool Release(LONG count, LONG* previous) override {
    NamespaceLock lock(space_);
    if (!lock.held()) return false;
    if (count > entry().maximum - entry().count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous) *previous = entry().count;
    entry().count += count;
    space_->Changed();
    return true;
  }
};

class NamedMutex : public MutexObject, NamedObjectBase {
 public:
  NamedMutex(NamedNamespace* space, size_t index) : NamedObjectBase(space, index) {}
  NamedNamespace* Namespace() override { return space_; }
  bool Creator(uint32_t* uid, bool* administrator) override { return CreatorOf(uid, administrator); }

  bool IsSignaled(ThreadState& self) override {
    if (OwnedBy(self)) return true;
    int result = pthread_mutex_trylock(&entry().mutex);
    if (result == EOWNERDEAD) Recover();
    if (result != 0 && result != EOWNERDEAD) return false;
    pthread_mutex_unlock(&entry().mutex);
    return true;
  }

  bool Acquire(ThreadState& self) override {
    NamedEntry& e = entry();
    if (OwnedBy(self)) {
      ++e.recursion;
      return false;
    }
    int result = pthread_mutex_trylock(&e.mutex);
    if (result == EOWNERDEAD) Recover();
    e.ownerPid = getpid();
    e.ownerTid = static_cast<int32_t>(self.tid);
    e.recursion = 1;
    bool abandoned = e.abandoned != 0;
    e.abandoned = 0;
    return abandoned;
  }

  bool NeedsPolling(ThreadState& self) override { return !OwnedBy(self); }

  bool Release() override {
    ThreadState* self = CurrentThreadIfAny();
    NamespaceLock lock(space_);
    if (!lock.held()) return false;
    NamedEntry& e = entry();
    if (!self || !OwnedBy(*self)) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--e.recursion == 0) {
      e.ownerPid = 0;
      e.ownerTid = 0;
      pthread_mutex_unlock(&e.mutex);
      space_->Changed();
    }
    return true;
  }

 private:
  bool OwnedBy(ThreadState& self) {
    return entry().ownerPid == getpid() && entry().ownerTid == static_cast<int32_t>(self.tid) &&
           entry().recursion > 0;
  }
  // The holder died (its process, or its thread) while owning the mutex.
  void Recover() {
    NamedEntry& e = entry();
    pthread_mutex_consistent(&e.mutex);
    e.ownerPid = 0;
    e.ownerTid = 0;
    e.recursion = 0;
    e.abandoned = 1;
  }
};

// A stamp that tells one making of a table from the next.
uint64_t NewStamp() {
  uint64_t stamp = 0;
  if (::getrandom(&stamp, sizeof stamp, 0) != sizeof stamp) stamp = 0;
  return stamp ^ (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(MonotonicMilliseconds());
}

}  // namespace

// Every process of the root maps the table read-write, so only the root's
// owners may open it: anyone who could would be able to hold its lock or a
// named mutex for good, or cut the file short under every process.
NamedNamespace* NamedNamespace::Map(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  OwnersOnly(fd);
  flock(fd, LOCK_EX);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (static_cast<size_t>(status.st_size) < sizeof(NamespaceTable) && ftruncate(fd, sizeof(NamespaceTable)) != 0)) {
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, sizeof(NamespaceTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* table = static_cast<NamespaceTable*>(memory);
  if (table->magic != kMagic || table->version != kVersion) {
    std::memset(static_cast<void*>(table), 0, sizeof(NamespaceTable));
    InitRobustMutex(&table->lock);
    table->version = kVersion;
    table->stamp = NewStamp();
    __atomic_store_n(&table->magic, kMagic, __ATOMIC_RELEASE);
  }
  const uint64_t stamp = table->stamp;
  flock(fd, LOCK_UN);
  return new NamedNamespace(table, fd, stamp);
}

NamedNamespace* NamedNamespace::ForCurrentRoot() {
  static std::mutex lock;
  static auto* spaces = new std::map<std::string, NamedNamespace*>;
  std::filesystem::path path = StateFolder("objects") / "namespace";
  std::lock_guard guard(lock);
  auto it = spaces->find(path.string());
  if (it != spaces->end()) return it->second;
  NamedNamespace* space = Map(path);
  if (!space) return nullptr;
  spaces->emplace(path.string(), space);
  return space;
}

// Checked before each touch of the mapping: a page of it past the end of the
// file would end the process with SIGBUS.
bool NamedNamespace::Sound() {
  if (broken_.load(std::memory_order_relaxed)) return false;
  struct stat status {};
  const bool sound = fstat(fd_, &status) == 0 && static_cast<size_t>(status.st_size) >= sizeof(NamespaceTable) &&
                     __atomic_load_n(&table_->magic, __ATOMIC_ACQUIRE) == kMagic && table_->version == kVersion &&
                     table_->stamp == stamp_;
  if (!sound) broken_.store(true, std::memory_order_relaxed);
  return sound;
}

bool NamedNamespace::Lock() {
  if (!Sound()) {
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  if (pthread_mutex_lock(&table_->lock) == EOWNERDEAD) {
    // A process died inside a short table update; the update is at worst half
    // done on one entry, which the next lookup prunes or repairs.
    pthread_mutex_consistent(&table_->lock);
  }
  return true;
}

void NamedNamespace::Unlock() { pthread_mutex_unlock(&table_->lock); }

std::atomic<uint32_t>* NamedNamespace::Generation() { return &table_->generation; }

void NamedNamespace::Changed() {
  table_->generation.fetch_add(1);
  FutexWakeAll(&table_->generation);
}

std::shared_ptr<Waitable> OpenNamedObject(NamedKind kind, const char* name, bool create,
                                          const NamedCreateParameters& parameters) {
  std::string normalized;
  if (!NormalizeName(name, normalized)) return nullptr;
  NamedNamespace* space = NamedNamespace::ForCurrentRoot();
  if (!space) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  ThreadState& self = CurrentThread();
  auto make = [&](size_t index) -> std::shared_ptr<Waitable> {
    switch (kind) {
      case NamedKind::Event: return std::make_shared<NamedEvent>(space, index);
      case NamedKind::Mutex: return std::make_shared<NamedMutex>(space, index);
      case NamedKind::Semaphore: return std::make_shared<NamedSemaphore>(space, index);
    }
    return nullptr;
  };

  std::shared_ptr<Waitable> object;
  bool existed = false;
  {
    NamespaceLock lock(space);
    if (!lock.held()) return nullptr;
    NamespaceTable* table = space->table();
    NamedEntry* found = nullptr;
    for (auto& entry : table->entries) {
      if (entry.kind && normalized == entry.name) {
        PruneEntry(entry);
        if (entry.kind) found = &entry;
        break;
      }
    }
    if (found) {
      if (found->kind != static_cast<uint32_t>(kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      if (!AddHolder(*found)) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      existed = true;
      object = make(static_cast<size_t>(found - table->entries));
    } else {
      if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      NamedEntry* free = nullptr;
      for (int pass = 0; pass < 2 && !free; ++pass) {
        for (auto& entry : table->entries) {
          if (pass == 1 && entry.kind) PruneEntry(entry);  // reclaim entries of dead processes
          if (!entry.kind) {
            free = &entry;
            break;
          }
        }
      }
      if (!free) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      std::memset(free, 0, sizeof *free);
      std::memcpy(free->name, normalized.c_str(), normalized.size() + 1);
      free->kind = static_cast<uint32_t>(kind);
      CallerIdentity creator = CurrentIdentity();
      free->creatorUid = creator.uid;
      free->creatorAdministrator = IsAdministrator(creator) ? 1 : 0;
      free->manualReset = parameters.manualReset;
      free->signaled = parameters.initialState;
      free->count = parameters.initialCount;
      free->maximum = parameters.maximumCount;
      InitRobustMutex(&free->mutex);
      AddHolder(*free);
      object = make(static_cast<size_t>(free - table->entries));
      if (kind == NamedKind::Mutex && parameters.initialState) object->Acquire(self);
    }
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return object;
}

}  // namespace trovix::platform::core

namespace trovix::platform {

std::optional<NamedObjectCreator> NamedObjectCreatorOf(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<core::Waitable>(LookupHandle(handle));
  NamedObjectCreator creator;
  if (!object || !object->Creator(&creator.uid, &creator.administrator)) return std::nullopt;
  return creator;
}

}  // namespace trovix::platform
