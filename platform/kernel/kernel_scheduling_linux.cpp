// The bound on real-time run time, on Linux: RLIMIT_RTTIME sends SIGXCPU to the
// process when one of its real-time threads ran past the soft limit without a
// blocking call; a thread of ours learns of each signal and moves every
// real-time thread it finds running to SCHED_OTHER for the hold time.
#include <kernel/kernel_scheduling.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace trovix::kernel {

namespace {

// The thread's state letter from /proc (R: running or ready to run).
char TaskState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char text[512];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return '?';
  text[got] = '\0';
  // "tid (comm) S ...": the name may hold spaces and parentheses, the last ")" ends it.
  const char* end = std::strrchr(text, ')');
  return end && end[1] == ' ' ? end[2] : '?';
}

struct Scheduling {
  int policy;
  sched_param param;
};

bool RealTime(int policy) { return policy == SCHED_RR || policy == SCHED_FIFO; }

std::map<pid_t, Scheduling> RunningRealTimeThreads(pid_t self) {
  std::map<pid_t, Scheduling> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    const int policy = ::sched_getscheduler(tid);
    if (tid == self || !RealTime(policy) || TaskState(tid) != 'R') continue;
    sched_param param{};
    ::sched_getparam(tid, &param);
    found[tid] = {policy, param};
  }
  ::closedir(tasks);
  return found;
}

// The threads the watcher holds at ordinary priority, each with what it gets
// back when the hold ends; a thread that sets its own scheduling meanwhile
// changes that instead of its scheduling. The watcher holds the lock while it
// finds, moves and restores threads, so a thread's own change is either seen
// by it or made after it.
std::mutex heldLock;
std::map<pid_t, Scheduling>& Held() {
  static auto* held = new std::map<pid_t, Scheduling>;  // the watcher outlives static destruction
  return *held;
}

pid_t OwnTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool SoftLimitSet(std::chrono::milliseconds slice) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  const rlim_t soft = static_cast<rlim_t>(slice.count()) * 1000;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) return false;
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

std::atomic<int> kernelPolicy{-1};
std::atomic<int> kernelPriority{0};

int limitSignals = -1;  // the write end the signal handler marks each signal on

void LimitReached(int) {
  const int saved = errno;
  const char mark = 1;
  [[maybe_unused]] ssize_t ignored = ::write(limitSignals, &mark, 1);
  errno = saved;
}

void Watch(int signals, RealTimeBoundOptions options) {
  const pid_t self = OwnTid();
  ::pthread_setname_np(::pthread_self(), "realtime bound");
  // Above the threads it watches, or one that spins would keep it from acting;
  // it runs for a moment at each signal only.
  const sched_param top{::sched_get_priority_max(SCHED_FIFO)};
  ::sched_setscheduler(0, SCHED_FIFO, &top);
  bool holding = false;
  for (;;) {
    pollfd entry{signals, POLLIN, 0};
    const int ready = ::poll(&entry, 1, holding ? static_cast<int>(options.hold.count()) : -1);
    std::lock_guard lock(heldLock);
    auto& held = Held();
    if (ready > 0) {
      char marks[64];
      while (::read(signals, marks, sizeof marks) > 0) {
      }
      for (const auto& [tid, before] : RunningRealTimeThreads(self)) {
        const sched_param ordinary{0};
        if (::sched_setscheduler(tid, SCHED_OTHER, &ordinary) != 0) continue;
        held.emplace(tid, before);
        std::fprintf(stderr, "devhost: thread %d ran %lld ms at real-time priority without waiting; it runs at "
                     "ordinary priority for %lld ms\n", static_cast<int>(tid),
                     static_cast<long long>(options.slice.count()), static_cast<long long>(options.hold.count()));
      }
      // The kernel raised the soft limit by a second when it signalled.
      SoftLimitSet(options.slice);
    } else if (ready == 0) {
      // The hold ended: back to what each ran at (a thread that ended is gone).
      for (const auto& [tid, before] : held) ::sched_setscheduler(tid, before.policy, &before.param);
      held.clear();
    }
    holding = !held.empty();
  }
}

// At exit the limit goes and the exiting thread runs at ordinary priority: what
// runs then (a sanitizer's leak check, which takes any signal as fatal) is no
// kernel path and may take its time.
void LimitLift() {
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  rlimit now{};
  if (::getrlimit(RLIMIT_RTTIME, &now) == 0) {
    rlimit lifted = now;
    lifted.rlim_cur = now.rlim_max;
    ::setrlimit(RLIMIT_RTTIME, now.rlim_max == RLIM_INFINITY ? &none : &lifted);
  }
  const sched_param ordinary{0};
  ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
}

}  // namespace

bool RealTimeBoundStart(RealTimeBoundOptions options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  limitSignals = ends[1];
  // A handler, not a blocked signal: whichever thread the signal reaches (a
  // run time's own thread too) only marks it, and the process lives on.
  struct sigaction action {};
  action.sa_handler = LimitReached;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGXCPU, &action, nullptr) != 0 || !SoftLimitSet(options.slice)) return false;
  std::atexit(LimitLift);
  // The watcher takes no signal: they are for the threads that wait for them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread([reader = ends[0], options] { Watch(reader, options); }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

void KernelSchedulingKeep() {
  sched_param param{};
  ::sched_getparam(0, &param);
  kernelPriority = param.sched_priority;
  kernelPolicy = ::sched_getscheduler(0);
}

void RunAsKernel(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
  const int policy = kernelPolicy;
  if (policy < 0) return;
  SetOwnScheduling({policy, kernelPriority});
}

ThreadScheduling OwnScheduling() {
  std::lock_guard lock(heldLock);
  const auto& held = Held();
  if (const auto found = held.find(OwnTid()); found != held.end()) {
    return {found->second.policy, found->second.param.sched_priority};
  }
  sched_param param{};
  ::sched_getparam(0, &param);
  return {::sched_getscheduler(0), param.sched_priority};
}

void SetOwnScheduling(ThreadScheduling chosen) {
  std::lock_guard lock(heldLock);
  auto& held = Held();
  const sched_param param{chosen.priority};
  if (const auto found = held.find(OwnTid()); found != held.end()) {
    if (RealTime(chosen.policy)) {
      found->second = {chosen.policy, param};  // at the hold's end
      return;
    }
    held.erase(found);
  }
  ::sched_setscheduler(0, chosen.policy, &param);
}

}  // namespace trovix::kernel
