// Waiting on a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace trovix::test {

// Polls `condition` until it holds or `limit` has passed; it is looked at once
// more after the limit, so a slow machine loses no last chance.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace trovix::test
