// Threads' scheduling as the kernel shows it, and what this process may do to
// raise priorities (root in a container may lack CAP_SYS_NICE or real time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace trovix::test {

struct TaskScheduling {
  int nice = 0;
  int policy = 0;  // SCHED_OTHER 0, SCHED_RR 2, SCHED_IDLE 5
  int realtimePriority = 0;
};

// Every thread of a process, by thread id, from /proc/<pid>/task/*/stat.
std::map<pid_t, TaskScheduling> TasksOf(pid_t pid);
// One thread's, when it is there.
bool TaskOf(pid_t pid, pid_t tid, TaskScheduling* scheduling);
std::string Describe(const TaskScheduling& scheduling);

// The processor time a running process has used so far (user and system, all
// its threads), zero when it is gone.
std::chrono::milliseconds CpuTimeOf(pid_t pid);
// The running processes of a program that the process started (from any of its threads).
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name);

// Whether this process may lower nice values below 0 / use SCHED_RR.
bool MayRaisePriority();
bool MayUseRealTime();
// Takes the right to raise priorities from this process and the programs it
// starts: CAP_SYS_NICE out of every set (bounding set too, where allowed) and
// RLIMIT_NICE and RLIMIT_RTPRIO at 0. True when nothing can raise afterwards.
bool GiveUpPriorityRaising();
// Whether programs this process starts get CAP_SYS_NICE back (root whose
// bounding set still holds it, as without CAP_SETPCAP it cannot be dropped).
bool ProgramsRegainPriorityRaising();

}  // namespace trovix::test
