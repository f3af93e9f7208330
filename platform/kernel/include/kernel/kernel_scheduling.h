// How the kernel stand-in's threads are scheduled. Its threads (requests,
// interrupt delivery, timers, work items) all run at what devhost took at its
// start, whichever thread started them; the bound keeps those at a real-time
// policy to the short paths they stand for: a thread that runs a slice
// without blocking is moved to ordinary priority for a while, so that nothing
// a program sends can make the kernel stand-in hold a processor above every
// program.
#pragma once

#include <chrono>

namespace trovix::kernel {

struct RealTimeBoundOptions {
  std::chrono::milliseconds slice{10};  // run time without blocking that ends a thread's real-time
  std::chrono::milliseconds hold{1000};  // how long such a thread then runs at ordinary priority
};

// Takes the process's SIGXCPU, sets its real-time run limit and starts the
// thread that acts on the limit. Once per process. False when the limit
// cannot be set (the process then runs unbounded, as it did).
bool RealTimeBoundStart(RealTimeBoundOptions options = {});

// Takes the calling thread's scheduling as the kernel's threads'.
void KernelSchedulingKeep();
// The calling thread is one of the kernel's: it takes the kernel's scheduling
// (where one was kept) and the name, which a thread started by a thread of
// another kind would otherwise inherit.
void RunAsKernel(const char* name);

// A thread's own choice of policy and priority. A thread sets its own through
// SetOwnScheduling rather than sched_setscheduler: while the bound holds it at
// ordinary priority, its choice is what it gets back when the hold ends, not
// what it ran at when it was held.
struct ThreadScheduling {
  int policy;
  int priority;
};
ThreadScheduling OwnScheduling();
void SetOwnScheduling(ThreadScheduling chosen);

}  // namespace trovix::kernel
