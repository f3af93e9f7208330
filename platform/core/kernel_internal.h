// Shared internals of the kernel-object core: the wait machinery, per-thread
// state and the object classes the waits know about.
#pragma once

#include <platform/handle_table.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace trovix::platform::core {

struct ThreadState;
class NamedNamespace;

// One lock guards the state of every local waitable object, each thread's APC
// queue and the set of waiting threads. State changes take it, change, then wake
// the waiters, which re-check under it.
std::mutex& WaitLock();

// Wakes one thread (for APCs, or when an object it waits for changed). Call
// with WaitLock held.
void WakeThread(ThreadState& thread);

class Waitable : public KernelObject {
 public:
  // Both are called with WaitLock held (and, for named objects, their namespace
  // lock): IsSignaled must not change state; Acquire consumes one signal and
  // returns true when it took over an abandoned mutex.
  virtual bool IsSignaled(ThreadState& self) = 0;
  virtual bool Acquire(ThreadState& self) { return false; }
  // Named objects live in a namespace shared with other processes.
  virtual NamedNamespace* Namespace() { return nullptr; }
  // Named objects: who created the object, and whether an administrator did.
  virtual bool Creator(uint32_t* uid, bool* administrator) { return false; }
  // True while a wait cannot rely on being woken (an owner in another process
  // may die without telling anyone), so the waiter re-checks now and then.
  virtual bool NeedsPolling(ThreadState& self) { return false; }

  // Wakes the threads of this process blocked on this object; call with
  // WaitLock held after a state change.
  void WakeWaiters() {
    for (ThreadState* thread : waiters_) WakeThread(*thread);
  }
  // Threads blocked on this object right now; guarded by WaitLock.
  std::vector<ThreadState*> waiters_;
};

class ThreadObject;
class LocalMutex;

// The object kinds the synchronisation calls act on, local or named.
class EventObject : public Waitable {
 public:
  const char* TypeName() const override { return "Event"; }
  // False, with the last error set, when the object can no longer be reached
  // (a named one whose table was damaged).
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
  virtual bool Pulse() = 0;
};

class MutexObject : public Waitable {
 public:
  const char* TypeName() const override { return "Mutant"; }
  // False with last error 288 when the caller does not own it.
  virtual bool Release() = 0;
};

class SemaphoreObject : public Waitable {
 public:
  const char* TypeName() const override { return "Semaphore"; }
  // False with last error 298 when the count would pass the maximum.
  virtual bool Release(LONG count, LONG* previous) = 0;
};

struct ThreadState {
  DWORD tid = 0;
  std::atomic<uint32_t> wakeWord{0};
  // The word this thread sleeps on while it waits; guarded by WaitLock.
  std::atomic<uint32_t>* waitWord = &wakeWord;
  // Tells one wait call from the next; guarded by WaitLock.
  uint64_t waitSerial = 0;
  std::deque<std::function<void()>> apcs;              // guarded by WaitLock
  std::vector<std::shared_ptr<LocalMutex>> ownedMutexes;  // guarded by WaitLock
  std::shared_ptr<ThreadObject> object;
  std::vector<std::pair<uint64_t, void*>> tls;  // slot serial and value
  int phase = 0;  // 0 running, 1 detach done, the key destructor frees on the next round
};

// The calling thread's state, created (and announced to registered libraries)
// on first use.
ThreadState& CurrentThread();
ThreadState* CurrentThreadIfAny();

class ThreadObject : public Waitable {
 public:
  explicit ThreadObject(DWORD tid) : tid_(tid) {}
  const char* TypeName() const override { return "Thread"; }
  bool IsSignaled(ThreadState&) override { return finished_; }

  DWORD tid() const { return tid_; }
  void set_tid(DWORD tid) { tid_ = tid; }
  // Guarded by WaitLock.
  bool finished_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  int priority_ = THREAD_PRIORITY_NORMAL;
  DWORD suspendCount_ = 0;
  // For threads that stand for another process's first thread (a process made
  // suspended): resuming releases the process.
  std::function<void()> resumeAction_;

 private:
  std::atomic<DWORD> tid_;
};

// Process-wide generic wait. Objects are already resolved from their handles.
DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     bool alertable);

// Resolves a handle to something that can be waited on (pseudo handles included);
// null with last error 6 otherwise.
std::shared_ptr<Waitable> LookupWaitable(HANDLE handle);

// Runs the registered libraries' thread notifications.
void NotifyThreadAttach();
void NotifyThreadDetach();

// A library load by name on this thread (LoadLibraryA, a message file): a
// library that refuses its attach inside one fails that load; outside any, it
// came with the program, which then cannot start.
class LibraryLoadScope {
 public:
  LibraryLoadScope();
  ~LibraryLoadScope();
  LibraryLoadScope(const LibraryLoadScope&) = delete;
  LibraryLoadScope& operator=(const LibraryLoadScope&) = delete;
  bool Refused() const;

 private:
  bool outerRefused_;
};

// Ends the process while it loads, with the exit code its parent sees.
[[noreturn]] void ProcessEndAtLoad(DWORD code);

// Pseudo handles.
inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// Futex helpers; the word may live in memory shared with other processes.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, DWORD milliseconds);
void FutexWakeAll(std::atomic<uint32_t>* word);

uint64_t MonotonicMilliseconds();

}  // namespace trovix::platform::core
