// Priority classes and thread priorities as Linux scheduling of each thread: a
// nice value (SCHED_OTHER), SCHED_IDLE for the idle thread priority, and SCHED_RR
// for the real-time class. The table is in docs/internals.md.
#include "scheduling_internal.h"

#include "kernel_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace trovix::platform::core {

namespace {

// The kernel's struct sched_attr, first version.
struct SchedAttributes {
  // ApplyScheduling fills this in with the full 48 bytes, which is how the kernel learns which
  // version of the record it is being given.
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
};
// Four 32-bit fields and four 64-bit ones make 16 + 32 = 48 bytes. Padding or an added field would
// make the kernel read a different layout.
static_assert(sizeof(SchedAttributes) == 48);

// The nice value a thread of normal priority has under each class; SchedulingFor shifts it by the
// thread's priority and ThreadPriorityInForce undoes that shift. The normal class and unknown
// values share 0.
int ClassBaseNice(DWORD priorityClass) {
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: return 15;
    case BELOW_NORMAL_PRIORITY_CLASS: return 5;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    default: return 0;
  }
}

// The real-time class's levels 16..31 as SCHED_RR priorities 1..16.
constexpr int kRealtimeNormal = 9;

// Turns an errno into the codes callers branch on: the privilege error starts the real-time
// fallback, and the invalid-handle one lets ApplyClassToAll skip a thread that has ended.
DWORD ErrorOf(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return ERROR_PRIVILEGE_NOT_HELD;
    case ESRCH: return ERROR_INVALID_HANDLE;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// On failure the output is left untouched, so callers must test the result before using it.
bool ReadScheduling(DWORD tid, Scheduling* scheduling) {
  SchedAttributes attributes{};
  if (syscall(SYS_sched_getattr, static_cast<pid_t>(tid), &attributes, sizeof attributes, 0) != 0) return false;
  scheduling->policy = static_cast<int>(attributes.policy);
  scheduling->nice = attributes.nice;
  scheduling->realtimePriority = static_cast<int>(attributes.priority);
  return true;
}

// Serialises class changes with new threads taking the class.
std::mutex& SchedulingLock() {
  // Allocated once and not destroyed, so threads still running while the process exits can lock
  // it.
  static auto* lock = new std::mutex;
  return *lock;
}

DWORD g_ownPriorityClass = NORMAL_PRIORITY_CLASS;  // guarded by SchedulingLock
// Tells a class chosen by the process from the initial one, so that TakeOwnPriorityClass can leave
// inherited scheduling alone.
bool g_classSet = false;                           // guarded by SchedulingLock

std::vector<DWORD> OwnTasks() {
  std::vector<DWORD> tasks;
  if (DIR* folder = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(folder)) {
      // Skips "." and ".."; the other entries are decimal thread ids, which std::stoul can parse.
      if (entry->d_name[0] != '.') tasks.push_back(static_cast<DWORD>(std::stoul(entry->d_name)));
    }
    closedir(folder);
  }
  return tasks;
}

// Every thread of the process under a class: each keeps its own priority.
// Either all take it, or those changed so far get their scheduling back.
DWORD ApplyClassToAll(DWORD priorityClass) {
  // The caller holds SchedulingLock, so no priority set through SetOwnThreadPriority can change
  // between this copy and the end of the loop. Threads missing from the copy count as normal.
  std::unordered_map<DWORD, int> priorities = PlatformThreadPriorities();
  std::vector<std::pair<DWORD, Scheduling>> changed;
  for (DWORD tid : OwnTasks()) {
    Scheduling before;
    if (!ReadScheduling(tid, &before)) continue;  // it has ended
    auto known = priorities.find(tid);
    int priority = known == priorities.end() ? THREAD_PRIORITY_NORMAL : known->second;
    DWORD error = ApplyScheduling(tid, SchedulingFor(priorityClass, priority));
    // The thread ended between the read and the change, which is no reason to undo the others.
    if (error == ERROR_INVALID_HANDLE) continue;
    if (error != ERROR_SUCCESS) {
      for (auto it = changed.rbegin(); it != changed.rend(); ++it) ApplyScheduling(it->first, it->second);
      return error;
    }
    changed.emplace_back(tid, before);
  }
  return ERROR_SUCCESS;
}

}  // namespace

Scheduling SchedulingFor(DWORD priorityClass, int threadPriority) {
  if (priorityClass == REALTIME_PRIORITY_CLASS) {
    // Normal is 9, so lowest (-2) becomes 7 and highest (+2) becomes 11; idle and time-critical
    // take the two ends, 1 and 16.
    int level = threadPriority == THREAD_PRIORITY_IDLE            ? 1
                : threadPriority == THREAD_PRIORITY_TIME_CRITICAL ? 16
                                                                  : kRealtimeNormal + threadPriority;
    return {SCHED_RR, 0, level};
  }
  if (threadPriority == THREAD_PRIORITY_IDLE) return {SCHED_IDLE, 19, 0};
  // Time-critical takes the strongest nice value whatever the class; ThreadPriorityInForce
  // recognises it by that value.
  if (threadPriority == THREAD_PRIORITY_TIME_CRITICAL) return {SCHED_OTHER, -20, 0};
  // Each priority step is worth two nice steps, and a higher priority means a lower nice value.
  // High class with highest priority gives -10 - 4 = -14; idle class with lowest gives 15 + 4 =
  // 19.
  return {SCHED_OTHER, std::clamp(ClassBaseNice(priorityClass) - 2 * threadPriority, -20, 19), 0};
}

DWORD ApplyScheduling(DWORD tid, const Scheduling& scheduling) {
  SchedAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = static_cast<uint32_t>(scheduling.policy);
  attributes.nice = scheduling.nice;
  attributes.priority = static_cast<uint32_t>(scheduling.realtimePriority);
  if (syscall(SYS_sched_setattr, static_cast<pid_t>(tid), &attributes, 0) == 0) return ERROR_SUCCESS;
  return ErrorOf(errno);
}

// Takes the lock, which is not recursive, so code that already holds it must read
// g_ownPriorityClass directly.
DWORD OwnPriorityClass() {
  std::lock_guard lock(SchedulingLock());
  return g_ownPriorityClass;
}

DWORD SetOwnPriorityClass(DWORD priorityClass) {
  std::lock_guard lock(SchedulingLock());
  DWORD error = ApplyClassToAll(priorityClass);
  // Set whatever the outcome, so from the first attempt on, new threads are put explicitly at
  // g_ownPriorityClass.
  g_classSet = true;
  if (error == ERROR_SUCCESS) {
    g_ownPriorityClass = priorityClass;
    return ERROR_SUCCESS;
  }
  // Just a privilege refusal of the real-time class goes on to the fallbacks; other failures leave
  // the recorded class as it was.
  if (priorityClass != REALTIME_PRIORITY_CLASS || error != ERROR_PRIVILEGE_NOT_HELD) return error;
  // Real time refused: the highest class the process may have instead.
  for (DWORD fallback : {HIGH_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
                         BELOW_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS}) {
    // Each try is all or nothing. A process that may not go below nice 0, with its threads at
    // normal priority, fails at -10 and -5 and settles on the normal class, which is then the one
    // recorded.
    if (ApplyClassToAll(fallback) == ERROR_SUCCESS) {
      g_ownPriorityClass = fallback;
      return ERROR_SUCCESS;
    }
  }
  return error;
}

DWORD SetOwnThreadPriority(DWORD tid, int threadPriority, const std::function<void()>& record) {
  std::lock_guard lock(SchedulingLock());
  DWORD error = ApplyScheduling(tid, SchedulingFor(g_ownPriorityClass, threadPriority));
  // Runs with the lock held, so the callback must not call back into a function here that takes
  // it.
  if (error == ERROR_SUCCESS) record();
  return error;
}

void TakeOwnPriorityClass(DWORD tid, int creatorPriority) {
  std::lock_guard lock(SchedulingLock());
  // A creator at another priority has passed that on: under the normal class a child of a
  // highest-priority thread starts at nice -4 and has to be brought back to 0.
  if (!g_classSet && creatorPriority == THREAD_PRIORITY_NORMAL) return;
  // A thread inherits its creator's scheduling; where the class's normal level
  // would be a raise the process may not make, it keeps that.
  ApplyScheduling(tid, SchedulingFor(g_ownPriorityClass, THREAD_PRIORITY_NORMAL));
}

// Looks for the thread's entry in /proc; the answer can be out of date as soon as the thread ends.
bool IsOwnThread(DWORD tid) {
  return tid != 0 && access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

DWORD PriorityClassOfProcess(DWORD pid) {
  Scheduling now;
  if (!ReadScheduling(pid, &now)) return NORMAL_PRIORITY_CLASS;
  if (now.policy == SCHED_RR || now.policy == SCHED_FIFO) return REALTIME_PRIORITY_CLASS;
  DWORD nearest = NORMAL_PRIORITY_CLASS;
  for (DWORD candidate : {IDLE_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS,
                          HIGH_PRIORITY_CLASS}) {
    // The comparison is strict, so a tie keeps the candidate found earlier. Nice -3 is 3 away from
    // normal and 2 from above-normal, so it counts as above-normal.
    if (std::abs(ClassBaseNice(candidate) - now.nice) < std::abs(ClassBaseNice(nearest) - now.nice)) nearest = candidate;
  }
  return nearest;
}

int ThreadPriorityInForce(DWORD tid, int recorded) {
  Scheduling now;
  if (!ReadScheduling(tid, &now)) return recorded;
  DWORD priorityClass = OwnPriorityClass();
  if (now.policy == SCHED_RR || now.policy == SCHED_FIFO) {
    // The reverse of the real-time levels in SchedulingFor: 1 and 16 are the ends, 11 gives 11 - 9
    // = 2, and a level such as 5, which that function does not produce for standard priorities, is
    // clamped to lowest.
    if (now.realtimePriority <= 1) return THREAD_PRIORITY_IDLE;
    if (now.realtimePriority >= 16) return THREAD_PRIORITY_TIME_CRITICAL;
    return std::clamp(now.realtimePriority - kRealtimeNormal, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
  }
  if (now.policy == SCHED_IDLE) return THREAD_PRIORITY_IDLE;
  if (now.nice <= -20) return THREAD_PRIORITY_TIME_CRITICAL;
  // Undoes the shift of two nice steps per priority: under the high class, nice -14 gives -10 + 14
  // = 4 steps, hence priority 2. Under the normal class, nice 3 gives -3, which the division cuts
  // to -1.
  int steps = ClassBaseNice(priorityClass) - now.nice;
  // Half steps round towards normal.
  return std::clamp(steps / 2, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
}

}  // namespace trovix::platform::core
