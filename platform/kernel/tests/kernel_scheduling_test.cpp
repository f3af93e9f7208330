// The bound on devhost's real-time threads: one that runs past its slice
// without waiting runs at ordinary priority for the hold, then gets its
// priority back; one that waits in time keeps it throughout.
#include <kernel/kernel_scheduling.h>

#include <testsupport/scheduling.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs in a child of its own, as the bound takes the whole process's limit and signal.
// Exit status: 0 as expected, else the number of the check that failed.
int SpinnerInChild() {
  if (!trovix::kernel::RealTimeBoundStart({std::chrono::milliseconds(20), std::chrono::milliseconds(300)})) return 10;
  std::atomic<int> result{0};
  std::thread spinner([&] {
    const sched_param realTime{5};
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &realTime) != 0) {
      result = 11;
      return;
    }
    // A short path: waits often, so it keeps its class.
    for (int i = 0; i < 20; ++i) {
      const auto until = Clock::now() + 2ms;
      while (Clock::now() < until) {
      }
      std::this_thread::sleep_for(1ms);
    }
    if (sched_getscheduler(0) != SCHED_RR) {
      result = 1;
      return;
    }
    // Runs without waiting: moved to ordinary priority before long.
    const auto limit = Clock::now() + 3s;
    while (sched_getscheduler(0) == SCHED_RR && Clock::now() < limit) {
    }
    if (sched_getscheduler(0) != SCHED_OTHER) {
      result = 2;
      return;
    }
    // Waiting, it gets its class back once the hold ends.
    const auto back = Clock::now() + 3s;
    while (sched_getscheduler(0) != SCHED_RR && Clock::now() < back) std::this_thread::sleep_for(10ms);
    sched_param now{};
    sched_getparam(0, &now);
    if (sched_getscheduler(0) != SCHED_RR || now.sched_priority != 5) result = 3;
  });
  spinner.join();
  return result;
}

TEST(RealTimeBound, AThreadThatRunsPastItsSliceRunsAtOrdinaryPriorityForTheHoldThenGetsItBack) {
  if (!trovix::test::MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(SpinnerInChild());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
