/*
 * Checks the Windows-style waiting and locking calls: events, mutexes, semaphores, waits on
 * several objects, critical sections and interlocked arithmetic. The tests follow an object's
 * state through its return codes, often using a zero time-out as a probe that does not block.
 * Since such a probe takes an auto-reset event, a semaphore count or a mutex when it succeeds, the
 * order of the lines within a test matters. A second thread comes in where ownership or waking is
 * at stake, and the last test puts many threads on one semaphore to show that no release gets
 * lost.
 */
#include <platform/kernel.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Owns one handle for a scope and closes it at the end, also when an ASSERT leaves the test early.
// A null from a failed create is left alone, and the conversion lends the handle to a call without
// giving up ownership.
struct Handle {
  HANDLE value;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() {
    if (value) CloseHandle(value);
  }
  operator HANDLE() const { return value; }
};

// A non-null value that no create call here returned, for the rows that need a handle the platform
// does not know.
HANDLE Bogus() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770)); }

// Each row makes one wrong call and names the error it must leave. The rows share the objects made
// here, and the creates among them are all meant to fail.
TEST(HandleErrorsTest, BadHandlesAndParametersFailWithTheirCodes) {
  trovix::test::ScopedSystemRoot root;
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  // Closed right away but its value is kept, so the rows can close it again and wait on it.
  HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // The same event twice. A wait for all refuses duplicates, while the row with count 0 passes
  // this valid list so that only the count is at fault.
  HANDLE list[2] = {event, event};
  // One more than the limit of 64, all null. The expected error is the one for a bad parameter and
  // not for a bad handle, so the count has to be judged before the handles.
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1] = {};

  struct Case {
    const char* name;
    // Failure looks different from call to call, such as FALSE, a null handle, WAIT_FAILED or -1
    // as a DWORD; each lambda turns its own form into true.
    std::function<bool()> call;  // true when the call reported failure
    DWORD error;
  } cases[] = {
      {"CloseHandle twice", [&] { return !CloseHandle(closed); }, ERROR_INVALID_HANDLE},
      {"CloseHandle NULL", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
      {"SetEvent bogus", [&] { return !SetEvent(Bogus()); }, ERROR_INVALID_HANDLE},
      {"SetEvent on a mutex", [&] { return !SetEvent(mutex); }, ERROR_INVALID_HANDLE},
      {"ReleaseMutex on an event", [&] { return !ReleaseMutex(event); }, ERROR_INVALID_HANDLE},
      {"ReleaseSemaphore on an event", [&] { return !ReleaseSemaphore(event, 1, nullptr); }, ERROR_INVALID_HANDLE},
      {"wait bogus", [&] { return WaitForSingleObject(Bogus(), 0) == WAIT_FAILED; }, ERROR_INVALID_HANDLE},
      {"wait closed", [&] { return WaitForSingleObject(closed, 0) == WAIT_FAILED; }, ERROR_INVALID_HANDLE},
      {"wait none", [&] { return WaitForMultipleObjects(0, list, FALSE, 0) == WAIT_FAILED; }, ERROR_INVALID_PARAMETER},
      {"wait 65", [&] { return WaitForMultipleObjects(65, many, FALSE, 0) == WAIT_FAILED; }, ERROR_INVALID_PARAMETER},
      {"wait all twice the same",
       [&] { return WaitForMultipleObjects(2, list, TRUE, 0) == WAIT_FAILED; }, ERROR_INVALID_PARAMETER},
      {"semaphore max 0", [&] { return CreateSemaphoreA(nullptr, 0, 0, nullptr) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"semaphore initial above max",
       [&] { return CreateSemaphoreA(nullptr, 3, 2, nullptr) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"thread without routine",
       [&] { return CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"exit code of bogus", [&] { DWORD c; return !GetExitCodeThread(Bogus(), &c); }, ERROR_INVALID_HANDLE},
      {"resume bogus", [&] { return ResumeThread(Bogus()) == static_cast<DWORD>(-1); }, ERROR_INVALID_HANDLE},
      {"APC to an event", [&] { return QueueUserAPC([](ULONG_PTR) {}, event, 0) == 0; }, ERROR_INVALID_HANDLE},
      {"TLS index out of range", [&] { return TlsGetValue(5000) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"TLS free of a free slot", [&] { return !TlsFree(1087); }, ERROR_INVALID_PARAMETER},
      {"priority out of range", [&] { return !SetThreadPriority(GetCurrentThread(), 7); }, ERROR_INVALID_PARAMETER},
      {"open missing event", [&] { return OpenEventA(SYNCHRONIZE, FALSE, "no-such-event") == nullptr; },
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a call that fails without setting an error is caught instead of
    // passing on the previous row's code.
    SetLastError(0);
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// Both events start set. The second zero wait tells them apart: the manual one still answers, the
// automatic one was used up by the first.
TEST(EventTest, ManualStaysSetAutoResetsAfterOneWait) {
  Handle manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  Handle automatic(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 30), WAIT_TIMEOUT);
}

TEST(EventTest, SetFromAnotherThreadWakesAWaiter) {
  Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  std::thread setter([&] {
    // The pause makes it likely that the main thread already waits. The test passes in either
    // order, since an auto-reset event stays set until a wait takes it.
    Sleep(30);
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  setter.join();
}

// A pulse wakes whoever waits at that moment and leaves the event reset, so one sent too early is
// lost. The test therefore repeats it until the waiter reports back.
TEST(EventTest, PulseReleasesOnlyCurrentWaiters) {
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  PulseEvent(event);  // no one waits: nothing is left for a later wait
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Starts as a value the test does not accept, so the final check passes only if the wait really
  // returned success.
  std::atomic<DWORD> waited{WAIT_FAILED};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The result is stored before done is set, so the pulses go on until the wait has returned.
    // The long time-out is stretched for slow runs.
    waited = WaitForSingleObject(event, 60000 * trovix::test::Slowdown());
    done = true;
  });
  // Whether the waiter waits yet cannot be seen: pulses before it does find no one.
  while (!done) {
    PulseEvent(event);
    Sleep(5);
  }
  waiter.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // left reset
}

// Follows the hold count: created owned is 1, the wait makes it 2, two releases bring it to 0 and
// the third is refused. The other thread tries in between, when it can neither release nor
// acquire.
TEST(MutexTest, RecursiveForItsOwnerAndOnlyTheOwnerReleases) {
  Handle mutex(CreateMutexA(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
  DWORD otherWait = 0;
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  std::thread other([&] {
    otherRelease = ReleaseMutex(mutex);
    // Read on the thread that made the failing call, because the last error is kept per thread.
    otherError = GetLastError();
    otherWait = WaitForSingleObject(mutex, 20);
  });
  other.join();
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

// The owner ends without releasing. The next wait still gets the mutex but is told so by the
// abandoned code, once; the wait after that is an ordinary second hold, hence two releases.
TEST(MutexTest, OwnerThreadEndingAbandonsIt) {
  Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  std::thread owner([&] { WaitForSingleObject(mutex, 0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owned normally now, recursively
  ReleaseMutex(mutex);
  ReleaseMutex(mutex);
}

// The count goes 1, then 0 after the wait, then 2 after releasing two. Two more would make 4,
// above the maximum of 3, and are refused as a whole: the last release still reports 2 as the
// previous count, so not even one of them was added.
TEST(SemaphoreTest, CountsAndRefusesToPassItsMaximum) {
  Handle semaphore(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 2);
}

TEST(WaitMultipleTest, AnyAndAllResults) {
  struct Case {
    const char* name;
    bool signaled[3];
    // In handle order: a manual-reset event, an auto-reset event, and a semaphore with a count of
    // 1 or 0. Of these, only the last two are used up by a successful wait, so they show whether
    // the wait took anything.
    BOOL waitAll;
    DWORD expected;
  } cases[] = {
      {"any: lowest signalled index", {false, true, true}, FALSE, WAIT_OBJECT_0 + 1},
      {"any: none", {false, false, false}, FALSE, WAIT_TIMEOUT},
      {"all: one missing", {true, false, true}, TRUE, WAIT_TIMEOUT},
      {"all: every one", {true, true, true}, TRUE, WAIT_OBJECT_0},
  };
  for (const auto& c : cases) {
    Handle a(CreateEventA(nullptr, TRUE, c.signaled[0], nullptr));
    Handle b(CreateEventA(nullptr, FALSE, c.signaled[1], nullptr));
    Handle s(CreateSemaphoreA(nullptr, c.signaled[2] ? 1 : 0, 1, nullptr));
    HANDLE handles[3] = {a, b, s};
    // For a wait on any, the result carries the index: with the second and third signalled it is
    // WAIT_OBJECT_0 + 1, the lower of the two.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, c.waitAll, 20), c.expected) << c.name;
    if (c.waitAll && c.expected == WAIT_OBJECT_0) {
      // Wait-all took every object at once: the auto event and the semaphore are spent.
      EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << c.name;
      EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << c.name;
    }
    if (c.waitAll && c.expected == WAIT_TIMEOUT && c.signaled[2]) {
      // A wait-all that timed out took nothing.
      EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << c.name;
    }
  }
}

// The mutex is already free but abandoned when the wait starts, so the event is what completes it.
// The result then names the abandoned object by its index, which is 1 in the handle array.
TEST(WaitMultipleTest, AllCompletesWhenTheLastObjectArrivesAndReportsAbandonment) {
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  std::thread owner([&] { WaitForSingleObject(mutex, 0); });  // ends owning: abandoned
  owner.join();
  std::thread setter([&] {
    Sleep(30);
    SetEvent(event);
  });
  HANDLE handles[2] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 5000), WAIT_ABANDONED_0 + 1);
  setter.join();
  ReleaseMutex(mutex);
}

TEST(WaitTest, TimeOutIsHonoured) {
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  ULONGLONG elapsed = GetTickCount64() - start;
  // Five milliseconds of slack, as the start and end ticks are rounded to whole counts.
  EXPECT_GE(elapsed, 95u);
  EXPECT_LT(elapsed, 3000u * trovix::test::Slowdown());  // only a wait that never ends
}

// Ownership is per thread, so exclusion can only be seen from another one: a try on the owning
// thread succeeds and raises the count to 2. Both levels must be left before the other thread gets
// in.
TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  EXPECT_EQ(section.RecursionCount, 2);
  BOOL other = TRUE;
  std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread([&] {
    other = TryEnterCriticalSection(&section);
    // Left by the thread that entered it, before that thread ends.
    if (other) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&section);
}

// Increment and decrement return the new value, the exchange calls the old one. From 5, adding 10
// returns 5 and leaves 15; a compare that does not match returns the current value and changes
// nothing.
TEST(InterlockedTest, ReturnValuesFollowWindows) {
  LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);   // old value
  EXPECT_EQ(InterlockedExchange(&value, 1), 15);      // old value
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 2), 1);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 1), 1);
  EXPECT_EQ(value, 9);
  // Has its only set bit above the low 32, so an operation that handled just half of the value
  // would be noticed.
  LONGLONG wide = 1LL << 40;
  EXPECT_EQ(InterlockedCompareExchange64(&wide, 7, 1LL << 40), 1LL << 40);
  EXPECT_EQ(wide, 7);
  int a = 0, b = 0;
  PVOID pointer = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, &a), &a);
  EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &b);

  // Four threads of 10000 steps each must reach exactly 40000; a step that was not atomic could
  // lose some.
  LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace

namespace {

// Four producers release 2500 items each, one at a time, and four consumers take one item per
// successful wait. The total must be 10000, with nothing left in the semaphore.
TEST(WaitStressTest, ProducersAndConsumersLoseNoWakeups) {
  Handle items(CreateSemaphoreA(nullptr, 0, 1 << 30, nullptr));
  Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      // The order gives the results their meaning: index 0 is the signal to stop, index 1 an item.
      // Anything other than an item ends the consumer, including ten seconds without one.
      HANDLE handles[2] = {done, items};
      for (;;) {
        DWORD result = WaitForMultipleObjects(2, handles, FALSE, 10000);
        if (result != WAIT_OBJECT_0 + 1) return;
        ++consumed;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) ReleaseSemaphore(items, 1, nullptr);
    });
  }
  for (auto& t : producers) t.join();
  // Bounded, so a lost wakeup shows as a wrong total and not as a test that hangs.
  ULONGLONG deadline = GetTickCount64() + 10000;
  while (consumed < 10000 && GetTickCount64() < deadline) Sleep(1);
  EXPECT_EQ(consumed, 10000);
  // Set only after the count was checked: a wait on any prefers the lower index, so an earlier
  // stop would make consumers leave items behind.
  SetEvent(done);
  for (auto& t : threads) t.join();
  EXPECT_EQ(WaitForSingleObject(items, 0), WAIT_TIMEOUT);
}

}  // namespace
