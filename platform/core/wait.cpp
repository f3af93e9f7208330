// Waits on any mix of local and named objects, alertable or not.
#include "kernel_internal.h"
#include "named_objects.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace trovix::platform::core {

namespace {

// A named owner may die without waking anyone; waiters look again this often.
constexpr DWORD kPollMilliseconds = 20;

}  // namespace

std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, DWORD milliseconds) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer holds a signal that arrives during this raw system call
  // until the thread next enters a call it intercepts; every caller waits
  // again after a return, so a bounded wait lets a console control through.
  milliseconds = std::min<DWORD>(milliseconds, 50);
#endif
#endif
  timespec timeout{};
  timespec* timeoutPointer = nullptr;
  if (milliseconds != INFINITE) {
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    timeoutPointer = &timeout;
  }
  // Not FUTEX_PRIVATE: the word may be in a mapping shared with other processes.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, timeoutPointer, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void WakeThread(ThreadState& thread) {
  thread.waitWord->fetch_add(1);
  FutexWakeAll(thread.waitWord);
}

DWORD WaitForObjects(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds,
                     bool alertable) {
  ThreadState& self = CurrentThread();
  const uint64_t start = MonotonicMilliseconds();
  NamedNamespace* space = nullptr;
  for (const auto& object : objects) {
    if (NamedNamespace* own = object->Namespace()) {
      if (space && own != space) {
        // Objects of two system roots in one wait: nothing wakes us for the
        // second, so fall back on polling it.
        continue;
      }
      space = own;
    }
  }

  std::unique_lock lock(WaitLock());
  ++self.waitSerial;
  for (;;) {
    if (alertable && !self.apcs.empty()) {
      std::deque<std::function<void()>> apcs;
      apcs.swap(self.apcs);
      lock.unlock();
      for (auto& apc : apcs) apc();
      return WAIT_IO_COMPLETION;
    }

    std::atomic<uint32_t>* word = &self.wakeWord;
    uint32_t snapshot = 0;
    bool poll = false;
    {
      NamespaceLock spaceLock(space);
      if (space && !spaceLock.held()) return WAIT_FAILED;
      if (waitAll && !objects.empty()) {
        bool all = std::all_of(objects.begin(), objects.end(), [&](auto& object) { return object->IsSignaled(self); });
        if (all) {
          int abandoned = -1;
          for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->Acquire(self) && abandoned < 0) abandoned = static_cast<int>(i);
          }
          return abandoned >= 0 ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
        }
      } else {
        for (size_t i = 0; i < objects.size(); ++i) {
          if (objects[i]->IsSignaled(self)) {
            bool abandoned = objects[i]->Acquire(self);
            return static_cast<DWORD>(i) + (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0);
          }
        }
      }
      for (const auto& object : objects) {
        if (object->NeedsPolling(self) || (object->Namespace() && object->Namespace() != space)) poll = true;
      }
      if (space) word = space->Generation();
      snapshot = word->load();
    }

    DWORD remaining = INFINITE;
    if (milliseconds != INFINITE) {
      uint64_t elapsed = MonotonicMilliseconds() - start;
      if (elapsed >= milliseconds) return WAIT_TIMEOUT;
      remaining = static_cast<DWORD>(milliseconds - elapsed);
    }
    if (poll) remaining = std::min(remaining, kPollMilliseconds);

    self.waitWord = word;
    for (const auto& object : objects) object->waiters_.push_back(&self);
    lock.unlock();
    FutexWait(word, snapshot, remaining);
    lock.lock();
    for (const auto& object : objects) {
      auto& waiters = object->waiters_;
      waiters.erase(std::remove(waiters.begin(), waiters.end(), &self), waiters.end());
    }
    self.waitWord = &self.wakeWord;
  }
}

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return nullptr;
  auto waitable = std::dynamic_pointer_cast<Waitable>(object);
  if (!waitable) SetLastError(ERROR_INVALID_HANDLE);
  return waitable;
}

}  // namespace trovix::platform::core

using namespace trovix::platform;
using namespace trovix::platform::core;

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  auto object = LookupWaitable(hHandle);
  if (!object) return WAIT_FAILED;
  return WaitForObjects({object}, false, dwMilliseconds, bAlertable != FALSE);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = LookupWaitable(lpHandles[i]);
    if (!object) return WAIT_FAILED;
    // Waiting for all of one object twice cannot be satisfied the way the
    // caller means; Windows refuses it.
    if (bWaitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return WaitForObjects(objects, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  DWORD result = WaitForObjects({}, false, dwMilliseconds, true);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec request{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0) {
  }
}
