/*
 * Retries a non-blocking flock about once a millisecond until a steady-clock deadline; even a zero
 * wait makes one attempt before it gives up.
 */
#include "flock_wait.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace trovix::platform::core {

bool FlockWithin(int fd, int operation, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

}  // namespace trovix::platform::core
