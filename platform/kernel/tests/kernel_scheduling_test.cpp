// The bound on devhost's real-time threads: one that runs past its slice
// without waiting runs at ordinary priority for the hold, then gets its
// priority back, or what it chose for itself meanwhile; one that waits in time
// keeps it throughout.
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

// What a held thread chooses for itself during the hold (none: policy < 0).
struct Choice {
  const char* name;
  trovix::kernel::ThreadScheduling chosen;
  trovix::kernel::ThreadScheduling after;  // what it runs at once the hold ended
};

// Runs in a child of its own, as the bound takes the whole process's limit and signal.
// Exit status: 0 as expected, else the number of the check that failed.
int SpinnerInChild(const Choice& choice) {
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
    // Its own choice is what it ran at, not the hold.
    const auto own = trovix::kernel::OwnScheduling();
    if (own.policy != SCHED_RR || own.priority != 5) {
      result = 4;
      return;
    }
    if (choice.chosen.policy >= 0) {
      trovix::kernel::SetOwnScheduling(choice.chosen);
      if (sched_getscheduler(0) != SCHED_OTHER) {
        result = 5;  // a real-time choice waits for the hold's end
        return;
      }
    }
    // Waiting, it gets its class back once the hold ends, or keeps ordinary
    // priority where it chose that; either way it is left so afterwards.
    const auto back = Clock::now() + 3s;
    while (sched_getscheduler(0) != choice.after.policy && Clock::now() < back) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    sched_param now{};
    sched_getparam(0, &now);
    if (sched_getscheduler(0) != choice.after.policy || now.sched_priority != choice.after.priority) result = 3;
  });
  spinner.join();
  return result;
}

TEST(RealTimeBound, AThreadThatRunsPastItsSliceRunsAtOrdinaryPriorityForTheHoldThenGetsItBack) {
  if (!trovix::test::MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
  for (const Choice& choice : {Choice{"nothing", {-1, 0}, {SCHED_RR, 5}},
                               // a thread that turns to the hardware's work, as a board's link does
                               Choice{"ordinary priority", {SCHED_OTHER, 0}, {SCHED_OTHER, 0}},
                               Choice{"another real-time priority", {SCHED_RR, 7}, {SCHED_RR, 7}}}) {
    SCOPED_TRACE(choice.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(SpinnerInChild(choice));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
