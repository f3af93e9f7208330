// Priority classes and thread priorities are the threads' real scheduling.
#include <platform/kernel.h>

#include <testsupport/scheduling.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

using trovix::test::TaskScheduling;

// Thread routine that parks on the event passed as its parameter, so the thread stays alive while
// its scheduling is read. Both tests use a manual-reset event, so one SetEvent lets go of however
// many threads wait on it.
DWORD WaitForEvent(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

// Reads what the kernel holds for one thread of this process, using the thread id as the Linux
// task id. A failed read is recorded as a test failure but does not stop the caller, which then
// gets the untouched default value.
TaskScheduling Now(DWORD tid) {
  TaskScheduling scheduling;
  EXPECT_TRUE(trovix::test::TaskOf(getpid(), static_cast<pid_t>(tid), &scheduling));
  return scheduling;
}

// One row: the class set on the process, the priority set on a thread in it, and the scheduling
// that the two together must give.
struct Case {
  DWORD priorityClass;
  int threadPriority;
  TaskScheduling expected;  // nice, policy, real-time priority
};

// Outside real time, each step of thread priority moves nice by two from the class's base: high
// class is -10, and lowest is two steps down, so -10 + 4 = -6. The two extremes leave this scale:
// time critical goes to -20 and idle to the SCHED_IDLE policy. In the real-time class the
// round-robin priority is 9 plus the thread priority, so highest gives 11, while idle and time
// critical give the ends, 1 and 16.
const Case kCases[] = {
    {IDLE_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {15, SCHED_OTHER, 0}},
    {IDLE_PRIORITY_CLASS, THREAD_PRIORITY_LOWEST, {19, SCHED_OTHER, 0}},
    {IDLE_PRIORITY_CLASS, THREAD_PRIORITY_IDLE, {19, SCHED_IDLE, 0}},
    {BELOW_NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {5, SCHED_OTHER, 0}},
    {BELOW_NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_ABOVE_NORMAL, {3, SCHED_OTHER, 0}},
    {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {0, SCHED_OTHER, 0}},
    {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_BELOW_NORMAL, {2, SCHED_OTHER, 0}},
    {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_HIGHEST, {-4, SCHED_OTHER, 0}},
    {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL, {-20, SCHED_OTHER, 0}},
    {ABOVE_NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {-5, SCHED_OTHER, 0}},
    {HIGH_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {-10, SCHED_OTHER, 0}},
    {HIGH_PRIORITY_CLASS, THREAD_PRIORITY_LOWEST, {-6, SCHED_OTHER, 0}},
    {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, {0, SCHED_RR, 9}},
    {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_HIGHEST, {0, SCHED_RR, 11}},
    {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_IDLE, {0, SCHED_RR, 1}},
    {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL, {0, SCHED_RR, 16}},
};

// Compares only the number that counts under the expected policy: the real-time priority for
// SCHED_RR, nice for SCHED_OTHER. For SCHED_IDLE the policy alone is checked, so the 19 in that
// row of the table is not compared.
void ExpectScheduling(DWORD tid, const TaskScheduling& expected, const std::string& what) {
  TaskScheduling now = Now(tid);
  EXPECT_EQ(now.policy, expected.policy) << what << ": " << Describe(now);
  if (expected.policy == SCHED_RR) {
    EXPECT_EQ(now.realtimePriority, expected.realtimePriority) << what << ": " << Describe(now);
  } else if (expected.policy == SCHED_OTHER) {
    EXPECT_EQ(now.nice, expected.nice) << what << ": " << Describe(now);
  }
}

// Finds what a thread at normal priority gets in a class, by scanning the table for that class's
// normal row; the high class gives nice -10. A class added to the table needs such a row, or this
// records a failure and returns a default.
TaskScheduling NormalIn(DWORD priorityClass) {
  for (const Case& c : kCases) {
    if (c.priorityClass == priorityClass && c.threadPriority == THREAD_PRIORITY_NORMAL) return c.expected;
  }
  ADD_FAILURE() << "no normal case for class " << priorityClass;
  return {};
}

std::string What(DWORD priorityClass, int threadPriority) {
  char text[64];
  std::snprintf(text, sizeof text, "class 0x%X priority %d", static_cast<unsigned>(priorityClass), threadPriority);
  return text;
}

// Walks the table in one process without going back to normal between rows, so changes from one
// class to another are covered too. The calling thread's own priority is never touched, which is
// why its expected value is the class's normal row.
TEST(SchedulingTest, ClassAndThreadPriorityAreTheThreadsSchedulingAndNewThreadsTakeTheClass) {
  if (!trovix::test::MayRaisePriority()) GTEST_SKIP() << "this process may not raise priorities";
  const bool realTime = trovix::test::MayUseRealTime();
  // Manual reset and unset at first; the loop sets it to let a row's thread end and resets it
  // before the next row.
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const Case& c : kCases) {
    if (c.priorityClass == REALTIME_PRIORITY_CLASS && !realTime) continue;  // the fallback test covers it
    const std::string what = What(c.priorityClass, c.threadPriority);
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), c.priorityClass)) << what << ": " << GetLastError();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), c.priorityClass) << what;
    // The caller, at normal priority, follows the class; a thread made under it starts there.
    ExpectScheduling(GetCurrentThreadId(), NormalIn(c.priorityClass), what + " (caller)");
    DWORD tid = 0;
    // Suspended, so the thread's scheduling is checked before its routine has run at all.
    HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, release, CREATE_SUSPENDED, &tid);
    ASSERT_NE(thread, nullptr);
    ExpectScheduling(tid, NormalIn(c.priorityClass), what + " (new thread)");
    ASSERT_TRUE(SetThreadPriority(thread, c.threadPriority)) << what << ": " << GetLastError();
    ExpectScheduling(tid, c.expected, what);
    EXPECT_EQ(GetThreadPriority(thread), c.threadPriority) << what;
    // Set before the resume, so the routine finds the event signalled and the thread ends at once.
    SetEvent(release);
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    ResetEvent(release);
  }
  // The class belongs to the whole process, so it is put back for the tests that run after this
  // one.
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
  ExpectScheduling(GetCurrentThreadId(), {0, SCHED_OTHER, 0}, "back to normal");
  CloseHandle(release);
}

// What a process that may not raise priorities sees; the failures, empty when none.
std::string RefusedRaises() {
  // Must run after the process has given up raising priorities. Failures are gathered as text,
  // since the caller reports them through stderr and the exit code of a child process.
  std::string failures;
  auto check = [&](bool good, const std::string& what) {
    if (!good) failures += what + "\n";
  };
  auto nice = [](DWORD tid) { return Now(tid).nice; };
  const DWORD self = GetCurrentThreadId();
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, release, 0, &tid);

  // Cleared first, so an error code left by an earlier call cannot pass for this one's.
  SetLastError(0);
  check(!SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS), "high class refused");
  check(GetLastError() == ERROR_PRIVILEGE_NOT_HELD, "high class: error " + std::to_string(GetLastError()));
  check(GetPriorityClass(GetCurrentProcess()) == NORMAL_PRIORITY_CLASS, "class stays normal");
  check(nice(self) == 0 && nice(tid) == 0, "nice stays 0");
  SetLastError(0);
  check(!SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST), "highest refused");
  check(GetLastError() == ERROR_PRIVILEGE_NOT_HELD, "highest: error " + std::to_string(GetLastError()));
  check(GetThreadPriority(thread) == THREAD_PRIORITY_NORMAL, "thread stays normal");
  // Lowering always works.
  check(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST), "lowest allowed");
  // Lowest is two steps below normal, at two nice each: 0 + 4.
  check(nice(tid) == 4 && GetThreadPriority(thread) == THREAD_PRIORITY_LOWEST, "lowest applied");
  // Real time falls back to the highest class allowed: here the one in force.
  check(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS), "real time falls back");
  check(GetPriorityClass(GetCurrentProcess()) == NORMAL_PRIORITY_CLASS, "fallback is normal");
  check(Now(self).policy == SCHED_OTHER && nice(self) == 0, "fallback scheduling");
  check(SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS), "idle class allowed");
  // The process call reaches threads that already run and keeps their own offsets: the caller goes
  // to 15, the lowered thread to 15 + 4 = 19.
  check(nice(self) == 15 && nice(tid) == 19, "idle class applied to both threads");
  // Back up again is a raise; nothing changes.
  SetLastError(0);
  check(!SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS), "normal class refused from idle");
  check(GetLastError() == ERROR_PRIVILEGE_NOT_HELD, "normal: error " + std::to_string(GetLastError()));
  check(GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS && nice(self) == 15 && nice(tid) == 19,
        "idle class kept whole");
  check(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS) &&
            GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS,
        "real time falls back to idle");
  // Made at normal priority, so it gets the class's plain 15 and not the 19 of the lowered thread.
  DWORD laterTid = 0;
  HANDLE later = CreateThread(nullptr, 0, WaitForEvent, release, 0, &laterTid);
  check(nice(laterTid) == 15, "a later thread takes the idle class: nice " + std::to_string(nice(laterTid)));
  SetEvent(release);
  WaitForSingleObject(thread, 5000);
  WaitForSingleObject(later, 5000);
  return failures;
}

// The right to raise is given up in a child process, so the other tests keep it. Exit code 2 means
// the setup failed and 1 that a check failed; the empty pattern accepts any stderr text.
TEST(SchedulingTest, RaisesThatTheProcessMayNotMakeFailAndRealTimeFallsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!trovix::test::GiveUpPriorityRaising()) {
          std::fprintf(stderr, "could not give up raising priorities\n");
          std::_Exit(2);
        }
        std::string failures = RefusedRaises();
        std::fprintf(stderr, "%s", failures.c_str());
        std::_Exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
