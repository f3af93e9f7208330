// A flock taken within a time limit, for files that other users may hold locked.
#pragma once

#include <chrono>

namespace trovix::platform::core {

// Takes the flock (LOCK_EX or LOCK_SH) on fd, polling until it is free or the
// wait ends; false then, or on any other failure. A lock held without end by
// another process so never stalls the caller for longer than the wait.
bool FlockWithin(int fd, int operation, std::chrono::milliseconds wait);

}  // namespace trovix::platform::core
