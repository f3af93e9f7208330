// Runs the window thread's event loop and the workers' synchronised calls until a condition holds.
#pragma once

#include "../../qvcl/tests/offscreen_app.h"

#include <vcl/Classes.h>

#include <chrono>
#include <functional>

inline bool PumpSynchronized(const std::function<bool()>& until,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return PumpUntil(
      [&] {
        vcl::CheckSynchronize();
        return until();
      },
      timeout);
}
