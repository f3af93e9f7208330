// Test hook of the tick counts.
#pragma once

#include <cstdint>

namespace trovix::platform::core {

// Adds a fixed amount to the tick counts, so a test can watch the 32-bit count wrap.
void SetTickCountBiasForTesting(uint64_t milliseconds);

}  // namespace trovix::platform::core
