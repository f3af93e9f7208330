// The reworked engine must give the very same bits as the engine before the rework: same
// passes, same rotation recurrence, same order of every operation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mixed_radix_fft.h"
#include "reference/frozen_mixed_radix_fft.h"

namespace {

struct Shape {
  int32_t total, length, span, increment;
};

TEST(MixedRadixFftBits, SameBitsAsBeforeTheRework) {
  const Shape shapes[] = {
      {2, 2, 2, 1},         {3, 3, 3, 1},         {4, 4, 4, 1},         {8, 8, 8, 1},
      {16, 16, 16, 1},      {32, 32, 32, 1},      {64, 64, 64, 1},      {128, 128, 128, 1},
      {256, 256, 256, 1},   {512, 512, 512, 1},   {1024, 1024, 1024, 1}, {2048, 2048, 2048, 1},
      {4096, 4096, 4096, 1}, {8192, 8192, 8192, 1}, {16384, 16384, 16384, 1},
      {32768, 32768, 32768, 1}, {65536, 65536, 65536, 1}, {131072, 131072, 131072, 1},
      {1000, 1000, 1000, 1}, {12288, 12288, 12288, 1}, {15625, 15625, 15625, 1},
      {360, 360, 360, 1},   {10000, 10000, 10000, 1}, {5168, 5168, 5168, 1},
      {30, 30, 30, 1},      {210, 210, 210, 1},   {77, 77, 77, 1},      {231, 231, 231, 1},
      {49 * 6, 294, 294, 1}, {121 * 13, 1573, 1573, 1}, {48, 48, 48, 1},  {96, 96, 96, 1},
      {9 * 25 * 2, 450, 450, 1}, {2907, 2907, 2907, 1}, {24, 24, 24, 1},
      {64, 64, 64, 2},      {360, 360, 360, 2},   {96, 12, 96, 1},      {96, 8, 24, 1},
      {300, 10, 100, 2},    {1024, 32, 1024, 1},  {1000, 100, 1000, 1},
  };
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> d(-1, 1);
  auto now = std::make_unique<MixedRadixFft>();
  auto before = std::make_unique<FrozenMixedRadixFft>();
  for (const Shape& s : shapes) {
    for (int dir = 0; dir < 2; ++dir) {
      SCOPED_TRACE(testing::Message() << "total " << s.total << " length " << s.length << " span "
                                      << s.span << " increment " << s.increment << " dir " << dir);
      const size_t n = static_cast<size_t>(s.total) * s.increment;
      std::vector<double> re(n), im(n);
      for (size_t i = 0; i < n; ++i) {
        re[i] = d(gen);
        im[i] = d(gen);
      }
      std::vector<double> re0 = re, im0 = im;
      ASSERT_TRUE(now->Setup(dir, s.total, s.length, s.span, s.increment));
      ASSERT_TRUE(before->Setup(dir, s.total, s.length, s.span, s.increment));
      // Twice each, so state left over from a first run shows up in the second.
      for (int run = 0; run < 2; ++run) {
        now->Transform(re.data(), im.data());
        before->Transform(re0.data(), im0.data());
        ASSERT_EQ(0, std::memcmp(re.data(), re0.data(), n * sizeof(double)));
        ASSERT_EQ(0, std::memcmp(im.data(), im0.data(), n * sizeof(double)));
      }
    }
  }
}

}  // namespace
