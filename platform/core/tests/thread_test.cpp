/*
 * Checks how threads start, end and receive work, along with thread-local slots, library
 * notifications and the clocks. Thread routines and callbacks report through globals or through a
 * struct passed as their parameter, and the test reads these after waiting for the thread. The
 * globals outlive a single test, so a test that relies on one clears it first. The tick-count test
 * also moves a bias shared by the process and has to put it back.
 */
#include <platform/kernel.h>

#include "../time_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_started{0};

// Returns its parameter as the exit code, which shows in one go that the parameter arrived and
// that the return value was kept. The counter tells whether the routine ran at all.
DWORD CountAndReturn(LPVOID parameter) {
  ++g_started;
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// Leaves through ExitThread with 77 while the routine would return 1, so the exit code tells which
// of the two ended the thread.
DWORD WaitThenExitThread(LPVOID parameter) {
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  ExitThread(77);
  return 1;  // not reached
}

// A thread created suspended has a suspend count of 1. ResumeThread returns the count before the
// call, so the first resume gives 1 and starts it, and one on the ended thread gives 0.
TEST(ThreadTest, SuspendedStartRunsOnlyAfterResume) {
  g_started = 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, CountAndReturn, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(thread), id);
  // Gives a thread that wrongly started time to show itself in the counter.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(g_started, 0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(g_started, 1);
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(thread), 0u);
  CloseHandle(thread);
}

TEST(ThreadTest, ExitThreadSetsTheExitCode) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitThenExitThread, go, 0, nullptr);
  DWORD code = 0;
  // The thread cannot have ended yet, since it waits for an event that is still unset.
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 77u);
  // The open handle keeps the thread object usable after the thread ended: its priority can still
  // be set and read back.
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);
  CloseHandle(thread);
  CloseHandle(go);
}

// ---- APCs

std::atomic<DWORD> g_apcThread{0};
// Adds up the values passed, not the calls, so APCs with 1 and 2 must give 3.
std::atomic<int> g_apcCount{0};

void RecordApc(ULONG_PTR value) {
  g_apcThread = GetCurrentThreadId();
  g_apcCount += static_cast<int>(value);
}

// Shared by the test and its target thread. The events order the two: ready says the thread runs,
// proceed ends its plain wait. The test reads the results after the thread has ended, and the
// struct has to outlive the thread.
struct ApcTarget {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE proceed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  DWORD plainWait = 0;
  DWORD alertableWait = 0;
  int countAfterPlainWait = -1;
  ~ApcTarget() {
    CloseHandle(ready);
    CloseHandle(proceed);
  }
};

DWORD ApcTargetMain(LPVOID parameter) {
  auto* target = static_cast<ApcTarget*>(parameter);
  target->tid = GetCurrentThreadId();
  SetEvent(target->ready);
  // A plain wait must not run queued APCs even while they are waiting.
  target->plainWait = WaitForSingleObject(target->proceed, INFINITE);
  target->countAfterPlainWait = g_apcCount;
  // Has no time-out, so only the APCs queued earlier can end it.
  target->alertableWait = SleepEx(INFINITE, TRUE);
  return 0;
}

// Both APCs are queued while the target sits in a plain wait. They must stay pending through it
// and then both run, on the target's thread, in its one alertable sleep.
TEST(ApcTest, RunsOnlyInAnAlertableWaitOnItsOwnThread) {
  g_apcThread = 0;
  g_apcCount = 0;
  ApcTarget target;
  HANDLE thread = CreateThread(nullptr, 0, ApcTargetMain, &target, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(target.ready, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(QueueUserAPC(RecordApc, thread, 1), 1u);
  EXPECT_EQ(QueueUserAPC(RecordApc, thread, 2), 1u);
  // Time for an APC to run too early, were the plain wait to let it through.
  Sleep(50);
  EXPECT_EQ(g_apcCount, 0);
  SetEvent(target.proceed);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(target.plainWait, WAIT_OBJECT_0);
  EXPECT_EQ(target.countAfterPlainWait, 0);
  EXPECT_EQ(target.alertableWait, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcCount, 3);
  EXPECT_EQ(g_apcThread, target.tid);
  // A thread that has ended takes no more APCs.
  EXPECT_EQ(QueueUserAPC(RecordApc, thread, 1), 0u);
  CloseHandle(thread);
}

TEST(ApcTest, AlertableWaitForObjectsReturnsIoCompletion) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_apcCount = 0;
  HANDLE self;
  // GetCurrentThread gives a pseudo-handle that means whichever thread uses it. The queuer would
  // address itself with it, so a real handle to this thread is made.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  std::thread queuer([&] {
    Sleep(30);
    QueueUserAPC(RecordApc, self, 5);
  });
  // The event is never set, so the result must come from the APC and not from the object.
  EXPECT_EQ(WaitForMultipleObjectsEx(1, &event, FALSE, 5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcCount, 5);
  queuer.join();
  EXPECT_EQ(SleepEx(10, TRUE), 0u);  // nothing queued: a plain time-out
  CloseHandle(self);
  CloseHandle(event);
}

// ---- TLS

TEST(TlsTest, ProvidesAtLeast1088SlotsAndFreshSlotsReadNull) {
  std::vector<DWORD> slots;
  // Takes slots until none are left, which measures how many this process can get.
  for (;;) {
    DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) break;
    slots.push_back(slot);
  }
  EXPECT_GE(slots.size() + 8, 1088u);  // a few may be taken by libraries of this process
  ASSERT_FALSE(slots.empty());
  DWORD slot = slots.back();
  EXPECT_TRUE(TlsSetValue(slot, &slots));
  // A successful TlsGetValue clears the last error, which is how a stored null is told from a
  // failure. Starting from 5 makes the clearing visible.
  SetLastError(5);
  EXPECT_EQ(TlsGetValue(slot), &slots);
  EXPECT_EQ(GetLastError(), 0u);
  // Starts non-null, so the null seen later must have been read by the other thread, whose own
  // slot was never set.
  void* seenElsewhere = &slots;
  std::thread([&] { seenElsewhere = TlsGetValue(slot); }).join();
  EXPECT_EQ(seenElsewhere, nullptr);
  for (DWORD s : slots) TlsFree(s);
  DWORD again = TlsAlloc();
  EXPECT_EQ(TlsGetValue(again), nullptr);  // a freed and reallocated slot starts empty
  TlsFree(again);
}

// ---- library notifications

std::mutex g_noticeLock;
// Written by whichever thread is being announced, so the callback and the counter both take the
// lock.
std::vector<std::pair<DWORD, DWORD>> g_notices;  // reason, thread

BOOL RecordingDllMain(HINSTANCE, DWORD reason, LPVOID) {
  std::lock_guard lock(g_noticeLock);
  g_notices.push_back({reason, GetCurrentThreadId()});
  return TRUE;
}

// Matches reason and thread together, so notices caused by other threads do not disturb the
// expected counts.
int CountNotices(DWORD reason, DWORD thread) {
  std::lock_guard lock(g_noticeLock);
  int count = 0;
  for (auto& [r, t] : g_notices) count += (r == reason && t == thread);
  return count;
}

DWORD ReportId(LPVOID parameter) {
  *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
  return 0;
}

// Follows the notices through one registration: attach for the process, attach and detach for a
// platform thread and for a std::thread, silence once thread calls are disabled, and a single
// process detach at the end.
TEST(DllNotificationTest, AttachAndDetachForThreadsOfEveryKind) {
  g_notices.clear();
  HMODULE module = TrovixRegisterDllMain("recording", RecordingDllMain);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(CountNotices(DLL_PROCESS_ATTACH, GetCurrentThreadId()), 1);

  DWORD created = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReportId, &created, 0, nullptr);
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  EXPECT_EQ(CountNotices(DLL_THREAD_ATTACH, created), 1);
  EXPECT_EQ(CountNotices(DLL_THREAD_DETACH, created), 1);

  // A thread made outside the platform announces itself at its first call and
  // is still seen leaving.
  DWORD foreign = 0;
  // Asking for the id is the thread's first platform call, and so what triggers its attach. The
  // detach must be recorded by the time join returns.
  std::thread([&] { foreign = GetCurrentThreadId(); }).join();
  EXPECT_EQ(CountNotices(DLL_THREAD_ATTACH, foreign), 1);
  EXPECT_EQ(CountNotices(DLL_THREAD_DETACH, foreign), 1);

  EXPECT_TRUE(DisableThreadLibraryCalls(module));
  DWORD quiet = 0;
  std::thread([&] { quiet = GetCurrentThreadId(); }).join();
  // The sum is zero only if both notices stayed away.
  EXPECT_EQ(CountNotices(DLL_THREAD_ATTACH, quiet) + CountNotices(DLL_THREAD_DETACH, quiet), 0);

  TrovixUnregisterDllMain(module);
  EXPECT_EQ(CountNotices(DLL_PROCESS_DETACH, GetCurrentThreadId()), 1);
  TrovixUnregisterDllMain(module);  // once only
  EXPECT_EQ(CountNotices(DLL_PROCESS_DETACH, GetCurrentThreadId()), 1);
}

// ---- time

TEST(TickCountTest, ThirtyTwoBitCountWrapsAndDifferencesStayRight) {
  // The counts are read before the wrap, however late this thread ran: where
  // the 40 ms passed first, the bias is set again.
  ULONGLONG before64 = 0;
  DWORD before = 0;
  do {
    // Bias off first, so the next reading is the plain count from which the new bias is worked
    // out.
    trovix::platform::core::SetTickCountBiasForTesting(0);
    ULONGLONG now = GetTickCount64();
    // Places the count 40 ms before the 32-bit wrap. With a plain count of 1000 the bias is
    // 4294966256, and the two add up to 4294967256, which is 2^32 - 40.
    trovix::platform::core::SetTickCountBiasForTesting(0x100000000ull - (now & 0xFFFFFFFFull) - 40);
    before64 = GetTickCount64();
    before = GetTickCount();
  } while (GetTickCount64() >= 0x100000000ull);
  EXPECT_GT(before, 0xFFFFFF00u);
  Sleep(80);
  while (GetTickCount64() < 0x100000000ull) Sleep(10);  // a wrap however the sleep went
  DWORD after = GetTickCount();
  const ULONGLONG after64 = GetTickCount64();
  EXPECT_LT(after, before);  // wrapped
  // Unsigned subtraction works modulo 2^32, so the wrap cancels out: from 2^32 - 40 to 45 it gives
  // 85.
  DWORD elapsed = after - before;
  EXPECT_GE(elapsed, 75u);
  EXPECT_LE(elapsed, after64 - before64);  // the 64-bit count read around both
  EXPECT_GT(after64, 0x100000000ull);
  // The bias would otherwise shift the tick counts of later tests.
  trovix::platform::core::SetTickCountBiasForTesting(0);
}

// File times count 100 ns steps from the start of 1601, so that date gives 0 and 1970 lies
// 11644473600 seconds later, times 10^7. The last row is a leap day with 999 ms, which must
// survive the trip both ways.
TEST(TimeTest, FileTimeAndSystemTimeRoundTrip) {
  struct Case {
    SYSTEMTIME time;
    ULONGLONG fileTime;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000ull},
  };
  for (const auto& c : cases) {
    FILETIME fileTime;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime));
    EXPECT_EQ((ULONGLONG(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime, c.fileTime);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
  }
  SYSTEMTIME invalid{2023, 2, 0, 29, 0, 0, 0, 0};  // not a leap year
  FILETIME ignored;
  EXPECT_FALSE(SystemTimeToFileTime(&invalid, &ignored));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LARGE_INTEGER frequency, first, second;
  EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
  QueryPerformanceCounter(&first);
  Sleep(10);
  QueryPerformanceCounter(&second);
  // A hundredth of the ticks per second is 10 ms: at 10000000 per second, at least 100000 must
  // have passed.
  EXPECT_GE(second.QuadPart - first.QuadPart, frequency.QuadPart / 100);
}

}  // namespace
