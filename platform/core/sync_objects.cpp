// Events, mutexes and semaphores of this process, and the calls that create
// and signal them (named ones go to the shared namespace).
#include "kernel_internal.h"
#include "named_objects.h"

#include <algorithm>
#include <iterator>

namespace trovix::platform::core {

namespace {

// Combines a lasting state, signaled_, with one-off grants in pulsed_ that a pulse hands to
// particular waits. IsSignaled and Acquire take no lock themselves, so their caller must hold
// WaitLock across the pair.
class LocalEvent : public EventObject {
 public:
  LocalEvent(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

  bool IsSignaled(ThreadState& self) override { return signaled_ || Pulsed(self) != pulsed_.end(); }
  bool Acquire(ThreadState& self) override {
    // A grant from a pulse is used up first and leaves signaled_ alone, so a Set that came after
    // the pulse still remains for another wait.
    if (auto it = Pulsed(self); it != pulsed_.end()) {
      pulsed_.erase(it);
    } else if (!manualReset_) {
      signaled_ = false;
    }
    // The result says whether the object was abandoned by its last owner, which can be true for a
    // mutex but not for an event.
    return false;
  }
  // The waiters' words change under the lock, but the system calls that wake
  // them come after it: a thread woken while the setter still held the lock
  // would at once block on it again, a second hand-off for every wake. A word
  // woken late is at worst a spurious wake, which every futex waiter re-checks.
  bool Set() override {
    // Room for eight waiters on the stack, which avoids an allocation for each Set.
    std::atomic<uint32_t>* words[8];
    size_t count = 0;
    {
      std::lock_guard lock(WaitLock());
      signaled_ = true;
      // Too many waiters for the array: they are woken with the lock still held, which costs extra
      // hand-offs but gives the same result.
      if (waiters_.size() > std::size(words)) {
        WakeWaiters();
        return true;
      }
      for (ThreadState* thread : waiters_) {
        // Changing the word before the wake closes the gap in which a thread has checked the event
        // but is not yet asleep: its futex wait sees a different value and returns at once. All
        // waiters are woken even for an auto-reset event; the first to acquire it clears the state
        // and the rest wait again.
        thread->waitWord->fetch_add(1);
        words[count++] = thread->waitWord;
      }
    }
    for (size_t i = 0; i < count; ++i) FutexWakeAll(words[i]);
    return true;
  }
  bool Reset() override {
    std::lock_guard lock(WaitLock());
    signaled_ = false;
    return true;
  }
  // Releases the threads waiting on the event at this moment (one of them for an
  // auto-reset event) and leaves it reset.
  bool Pulse() override {
    std::lock_guard lock(WaitLock());
    pulsed_.clear();
    if (signaled_) {
      signaled_ = false;
      return true;
    }
    for (ThreadState* thread : waiters_) {
      // A thread listed more than once among the waiters gets a single grant.
      if (std::any_of(pulsed_.begin(), pulsed_.end(), [&](auto& p) { return p.thread == thread; })) continue;
      // The serial ties the grant to the wait in progress; once the thread's waitSerial has moved
      // on, Pulsed no longer matches it.
      pulsed_.push_back({thread, thread->waitSerial});
      WakeThread(*thread);
      if (!manualReset_) break;
    }
    return true;
  }

 private:
  struct PulsedWait {
    ThreadState* thread;
    uint64_t serial;
  };
  std::vector<PulsedWait>::iterator Pulsed(ThreadState& self) {
    return std::find_if(pulsed_.begin(), pulsed_.end(),
                        [&](const PulsedWait& p) { return p.thread == &self && p.serial == self.waitSerial; });
  }
  std::vector<PulsedWait> pulsed_;

  bool manualReset_;
  bool signaled_;
};

// Keeps 0 <= count_ <= maximum_: CreateSemaphoreA checks the starting values and Release refuses
// to go past the maximum.
class LocalSemaphore : public SemaphoreObject {
 public:
  LocalSemaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

  bool IsSignaled(ThreadState&) override { return count_ > 0; }
  bool Acquire(ThreadState&) override {
    // Does not check for zero, so it must follow a true IsSignaled under the same hold of
    // WaitLock.
    --count_;
    return false;
  }
  bool Release(LONG count, LONG* previous) override {
    std::lock_guard lock(WaitLock());
    // Compared by subtraction because count_ + count could overflow a LONG. With a maximum of 10
    // and a count of 8, releasing 3 is refused since 3 > 2, and nothing is changed.
    if (count > maximum_ - count_) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous) *previous = count_;
    count_ += count;
    WakeWaiters();
    return true;
  }

 private:
  LONG count_;
  LONG maximum_;
};

}  // namespace

// Has to be visible outside this file's unnamed namespace because ThreadState keeps a list of the
// local mutexes it owns.
class LocalMutex : public MutexObject {
 public:
  bool IsSignaled(ThreadState& self) override { return owner_ == nullptr || owner_ == &self; }
  bool Acquire(ThreadState& self) override {
    // The owner may acquire again without blocking; each acquire needs its own Release.
    if (owner_ == &self) {
      ++recursion_;
      return false;
    }
    owner_ = &self;
    recursion_ = 1;
    // This shared reference keeps an owned mutex alive even after its handles are closed, until it
    // is released or abandoned.
    self.ownedMutexes.push_back(std::static_pointer_cast<LocalMutex>(shared_from_this()));
    // Reported once, to the next owner, who does get the mutex; clearing the flag makes later
    // acquires look normal.
    bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
  }
  bool Release() override {
    std::lock_guard lock(WaitLock());
    // A thread without a ThreadState cannot own anything, so there is no need to create one just
    // to refuse it.
    ThreadState* self = CurrentThreadIfAny();
    if (!self || owner_ != self) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    // After two acquires the first Release leaves the count at 1 and the mutex still owned; the
    // second frees it and wakes the waiters.
    if (--recursion_ == 0) {
      owner_ = nullptr;
      auto& owned = self->ownedMutexes;
      owned.erase(std::remove_if(owned.begin(), owned.end(), [this](auto& m) { return m.get() == this; }),
                  owned.end());
      WakeWaiters();
    }
    return true;
  }
  // The owner ended without releasing; called with WaitLock held.
  void Abandon() {
    // Leaves the owner's ownedMutexes alone, because AbandonOwnedMutexes is walking that list and
    // clears it afterwards.
    owner_ = nullptr;
    recursion_ = 0;
    abandoned_ = true;
  }

 private:
  ThreadState* owner_ = nullptr;
  DWORD recursion_ = 0;
  bool abandoned_ = false;
};

// A thread that ends still owning local mutexes abandons them.
void AbandonOwnedMutexes(ThreadState& thread) {
  std::lock_guard lock(WaitLock());
  for (auto& mutex : thread.ownedMutexes) {
    mutex->Abandon();
    mutex->WakeWaiters();
  }
  thread.ownedMutexes.clear();
}

}  // namespace trovix::platform::core

using namespace trovix::platform;
using namespace trovix::platform::core;

namespace {

HANDLE Publish(std::shared_ptr<Waitable> object) {
  if (!object) return nullptr;
  // InsertHandle may change the last error, so it is saved here and put back.
  DWORD error = GetLastError();  // 183 from opening an existing named object stays visible
  HANDLE handle = InsertHandle(std::move(object));
  SetLastError(error);
  return handle;
}

HANDLE OpenNamed(NamedKind kind, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The false argument asks for an existing object and not for a new one, so the creation
  // parameters stay at their defaults.
  return Publish(OpenNamedObject(kind, name, false, {}));
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName && *lpName) {
    NamedCreateParameters parameters;
    parameters.manualReset = bManualReset != FALSE;
    parameters.initialState = bInitialState != FALSE;
    return Publish(OpenNamedObject(NamedKind::Event, lpName, true, parameters));
  }
  // Cleared before Publish, which keeps it, so a caller testing for an object that already existed
  // sees a new one.
  SetLastError(ERROR_SUCCESS);
  return Publish(std::make_shared<LocalEvent>(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed(NamedKind::Event, lpName); }

BOOL SetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent);
  if (!event) return FALSE;
  return event->Set() ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent);
  if (!event) return FALSE;
  return event->Reset() ? TRUE : FALSE;
}

BOOL PulseEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent);
  if (!event) return FALSE;
  return event->Pulse() ? TRUE : FALSE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  if (lpName && *lpName) {
    NamedCreateParameters parameters;
    parameters.initialState = bInitialOwner != FALSE;
    return Publish(OpenNamedObject(NamedKind::Mutex, lpName, true, parameters));
  }
  auto mutex = std::make_shared<LocalMutex>();
  if (bInitialOwner) {
    ThreadState& self = CurrentThread();
    // No other thread can see the mutex yet, but Acquire also changes the thread's list of owned
    // mutexes, which WaitLock guards.
    std::lock_guard lock(WaitLock());
    mutex->Acquire(self);
  }
  SetLastError(ERROR_SUCCESS);
  return Publish(mutex);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed(NamedKind::Mutex, lpName); }

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = LookupHandleAs<MutexObject>(hMutex);
  if (!mutex) return FALSE;
  return mutex->Release() ? TRUE : FALSE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  // Checked ahead of the name, so named and local semaphores obey the same limits.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpName && *lpName) {
    NamedCreateParameters parameters;
    parameters.initialCount = lInitialCount;
    parameters.maximumCount = lMaximumCount;
    return Publish(OpenNamedObject(NamedKind::Semaphore, lpName, true, parameters));
  }
  SetLastError(ERROR_SUCCESS);
  return Publish(std::make_shared<LocalSemaphore>(lInitialCount, lMaximumCount));
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed(NamedKind::Semaphore, lpName); }

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto semaphore = LookupHandleAs<SemaphoreObject>(hSemaphore);
  if (!semaphore) return FALSE;
  // Release relies on a positive count: a negative one would pass its limit test and lower the
  // semaphore.
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return semaphore->Release(lReleaseCount, lpPreviousCount) ? TRUE : FALSE;
}
