// Arithmetic kernels shared by the test module's commands and the native benchmark.
#pragma once

// y = x * gain + offset, in place.
inline void ScaleOffset(double* data, int count, double gain, double offset) {
  for (int i = 0; i < count; ++i) data[i] = data[i] * gain + offset;
}

// Saturating addition of an int16 offset.
inline short AddSaturated16(short value, int offset) {
  int sum = value + offset;
  return static_cast<short>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
}
