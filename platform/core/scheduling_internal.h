// The process's priority class and its threads' priorities as Linux scheduling.
#pragma once

#include <platform/kernel.h>

#include <functional>
#include <unordered_map>

namespace trovix::platform::core {

struct Scheduling {
  int policy = 0;  // SCHED_OTHER, SCHED_IDLE or SCHED_RR
  int nice = 0;
  int realtimePriority = 0;
};

// What a thread of the given priority runs with under a class.
Scheduling SchedulingFor(DWORD priorityClass, int threadPriority);
// Sets one thread's scheduling: ERROR_SUCCESS, ERROR_PRIVILEGE_NOT_HELD for a
// raise the process may not make, ERROR_INVALID_HANDLE when the thread is gone.
DWORD ApplyScheduling(DWORD tid, const Scheduling& scheduling);

// The class in force for this process.
DWORD OwnPriorityClass();
// Puts every thread of the process under the class, each at its own priority.
// The real-time class falls back to the highest class the process may have.
DWORD SetOwnPriorityClass(DWORD priorityClass);
// Gives one thread of this process a priority within the class; `record` runs
// on success, before a class change can look at the priorities.
DWORD SetOwnThreadPriority(DWORD tid, int threadPriority, const std::function<void()>& record);
// A new thread takes the class's normal level (called on the thread itself). A
// process that never set its class and a creator at normal priority leave it
// with the scheduling it inherited (a process started under `nice` stays so).
void TakeOwnPriorityClass(DWORD tid, int creatorPriority);
bool IsOwnThread(DWORD tid);
// Another process's class, as its first thread's scheduling shows it.
DWORD PriorityClassOfProcess(DWORD pid);
// The priority a live thread of this process runs at, read from the kernel;
// `recorded` for one that has ended.
int ThreadPriorityInForce(DWORD tid, int recorded);

// The priorities set on the platform's live threads, by thread id (threads.cpp).
std::unordered_map<DWORD, int> PlatformThreadPriorities();

}  // namespace trovix::platform::core
