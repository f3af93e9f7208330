// The transform engine against FFTW, a direct long-double DFT and closed forms.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "mixed_radix_fft.h"

namespace {

using Factors = std::vector<int32_t>;

Factors FactorsOf(const MixedRadixFft& f) { return Factors(f.factors, f.factors + f.factorCount); }

std::unique_ptr<MixedRadixFft> Engine(int direction, int32_t n) {
  auto e = std::make_unique<MixedRadixFft>();
  if (!e->Setup(direction, n, n, n, 1)) return nullptr;
  return e;
}

struct Signal {
  std::vector<double> re, im;
};

Signal Random(int32_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  Signal s{std::vector<double>(n), std::vector<double>(n)};
  for (int32_t i = 0; i < n; ++i) {
    s.re[i] = d(gen);
    s.im[i] = d(gen);
  }
  return s;
}

// FFTW's unscaled transform; sign -1 forward, +1 reverse.
Signal Fftw(const Signal& x, int sign) {
  const int n = static_cast<int>(x.re.size());
  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
  for (int i = 0; i < n; ++i) {
    in[i][0] = x.re[i];
    in[i][1] = x.im[i];
  }
  fftw_execute(plan);
  Signal y{std::vector<double>(n), std::vector<double>(n)};
  for (int i = 0; i < n; ++i) {
    y.re[i] = out[i][0];
    y.im[i] = out[i][1];
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  return y;
}

// Largest difference relative to the largest reference value.
double RelativeError(const Signal& got, const Signal& want, double scale = 1.0) {
  double worst = 0, peak = 0;
  for (size_t i = 0; i < want.re.size(); ++i) {
    peak = std::max(peak, std::abs(std::complex<double>(want.re[i], want.im[i])) * scale);
    worst = std::max(worst, std::abs(std::complex<double>(got.re[i] - want.re[i] * scale,
                                                          got.im[i] - want.im[i] * scale)));
  }
  return worst / peak;
}

TEST(MixedRadixFft, FactorsInPassOrder) {
  struct Case { int32_t n; Factors factors; int squares, squareFree; };
  const Case cases[] = {
      {4, {4}, 0, 1},
      {8, {2, 2, 2}, 1, 1},
      {16, {4, 4}, 1, 0},
      {1024, {4, 4, 4, 4, 4}, 2, 1},
      {1000, {5, 2, 2, 5, 2, 5}, 2, 2},
      {323, {17, 19}, 0, 2},
      {12288, {4, 4, 4, 3, 4, 4, 4}, 3, 1},
      {15625, {5, 5, 5, 5, 5, 5}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto e = Engine(0, c.n);
    ASSERT_TRUE(e);
    EXPECT_EQ(FactorsOf(*e), c.factors);
    EXPECT_EQ(e->squareCount, c.squares);
    EXPECT_EQ(e->squareFreeCount, c.squareFree);
  }
}

TEST(MixedRadixFft, LengthRules) {
  struct Case { int32_t n; bool accepted; };
  const Case cases[] = {
      {323, true},         {330, false},      {23, false},       {2 * 3 * 5 * 7, true},
      {2 * 3 * 5 * 11, false},  // square-free product 330
      {19 * 19 * 23, false},    {19 * 19 * 17, true},
      {8388608, true},     {16777216, true},  {16777217, false}, {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    MixedRadixFft e;
    EXPECT_EQ(e.Setup(0, c.n, c.n, c.n, 1), c.accepted);
  }
  MixedRadixFft e;
  EXPECT_FALSE(e.Setup(0, 100, 100, 100, 3));   // increment
  EXPECT_FALSE(e.Setup(0, 100, 200, 100, 1));   // total below length
  EXPECT_FALSE(e.Setup(0, 150, 50, 100, 1));    // total not a multiple of span
  EXPECT_FALSE(e.Setup(0, 100, 30, 100, 1));    // span not a multiple of length
  EXPECT_TRUE(e.Setup(1, 200, 50, 100, 1));
}

// Lengths that use every pass kind: radix 2, 3, 4, 5, the general odd radices, square factors
// alone, one and several square-free factors.
const int32_t kLengths[] = {2,    3,    4,    5,    6,    7,    8,     9,     11,    12,    16,
                            30,   32,   49,   64,   77,   100,  128,   210,   243,   256,   323,
                            360,  392,  1000, 1024, 1029, 2048, 4096,  1292,  6561,  12288, 15625,
                            65536};

TEST(MixedRadixFft, MatchesFftwBothWays) {
  for (int32_t n : kLengths) {
    SCOPED_TRACE(n);
    Signal x = Random(n, static_cast<unsigned>(n));
    for (int direction : {0, 1}) {
      auto e = Engine(direction, n);
      ASSERT_TRUE(e);
      Signal y = x;
      e->Transform(y.re.data(), y.im.data());
      Signal want = Fftw(x, direction == 0 ? FFTW_FORWARD : FFTW_BACKWARD);
      EXPECT_LT(RelativeError(y, want, direction == 0 ? 1.0 / n : 1.0), 2e-13) << "direction " << direction;
    }
  }
}

TEST(MixedRadixFft, MatchesDirectLongDoubleDft) {
  for (int32_t n : {15, 60, 105, 323, 1000}) {
    SCOPED_TRACE(n);
    Signal x = Random(n, 7u + n);
    Signal want{std::vector<double>(n), std::vector<double>(n)};
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int32_t k = 0; k < n; ++k) {
      long double sr = 0, si = 0;
      for (int32_t j = 0; j < n; ++j) {
        long double a = -2 * pi * static_cast<long double>((static_cast<int64_t>(j) * k) % n) / n;
        sr += x.re[j] * cosl(a) - x.im[j] * sinl(a);
        si += x.re[j] * sinl(a) + x.im[j] * cosl(a);
      }
      want.re[k] = static_cast<double>(sr / n);
      want.im[k] = static_cast<double>(si / n);
    }
    auto e = Engine(0, n);
    ASSERT_TRUE(e);
    e->Transform(x.re.data(), x.im.data());
    EXPECT_LT(RelativeError(x, want), 1e-14);
  }
}

TEST(MixedRadixFft, ClosedForms) {
  for (int32_t n : {4, 8, 100, 1000, 1024, 12288}) {
    SCOPED_TRACE(n);
    // A unit impulse at 0 transforms to 1/n everywhere.
    Signal x{std::vector<double>(n), std::vector<double>(n)};
    x.re[0] = 1;
    Engine(0, n)->Transform(x.re.data(), x.im.data());
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_NEAR(x.re[i], 1.0 / n, 1e-15);
      ASSERT_NEAR(x.im[i], 0.0, 1e-15);
    }
    // The reverse transform of all ones is n at position 0.
    Signal ones{std::vector<double>(n, 1.0), std::vector<double>(n)};
    Engine(1, n)->Transform(ones.re.data(), ones.im.data());
    EXPECT_NEAR(ones.re[0], n, 1e-9 * n);
    for (int32_t i = 1; i < n; ++i) ASSERT_NEAR(std::hypot(ones.re[i], ones.im[i]), 0.0, 1e-9);
    // A cosine of amplitude 2 at bin 3 gives 1 at bins 3 and n - 3.
    Signal c{std::vector<double>(n), std::vector<double>(n)};
    for (int32_t i = 0; i < n; ++i) c.re[i] = 2 * std::cos(2 * M_PI * 3 * i / n);
    Engine(0, n)->Transform(c.re.data(), c.im.data());
    for (int32_t i = 0; i < n; ++i) {
      double want = (i == 3 || i == n - 3) ? 1.0 : 0.0;
      ASSERT_NEAR(c.re[i], want, 1e-12) << i;
      ASSERT_NEAR(c.im[i], 0.0, 1e-12) << i;
    }
  }
  // Length 4 of all ones: (1, 0, 0, 0) after the 1/4 scaling.
  Signal x{{1, 1, 1, 1}, {0, 0, 0, 0}};
  Engine(0, 4)->Transform(x.re.data(), x.im.data());
  EXPECT_EQ(x.re, (std::vector<double>{1, 0, 0, 0}));
}

TEST(MixedRadixFft, ForwardThenReverseIsIdentity) {
  for (int32_t n : kLengths) {
    SCOPED_TRACE(n);
    Signal x = Random(n, 99u + n), y = x;
    Engine(0, n)->Transform(y.re.data(), y.im.data());
    Engine(1, n)->Transform(y.re.data(), y.im.data());
    EXPECT_LT(RelativeError(y, x), 4e-13);  // the rotation recurrence drifts with the span
  }
}

// Several transforms of one length laid side by side (span 3n, total 6n), each matching the
// single transform of its own values.
TEST(MixedRadixFft, InterleavedVariablesTransformEachSequence) {
  const int32_t n = 60, step = 3, total = n * step * 2;
  Signal x = Random(total, 5);
  Signal y = x;
  MixedRadixFft e;
  ASSERT_TRUE(e.Setup(0, total, n, n * step, 1));
  e.Transform(y.re.data(), y.im.data());
  for (int32_t outer = 0; outer < total; outer += n * step) {
    for (int32_t inner = 0; inner < step; ++inner) {
      Signal one{std::vector<double>(n), std::vector<double>(n)};
      for (int32_t j = 0; j < n; ++j) {
        one.re[j] = x.re[outer + inner + j * step];
        one.im[j] = x.im[outer + inner + j * step];
      }
      Signal want = Fftw(one, FFTW_FORWARD);
      Signal got{std::vector<double>(n), std::vector<double>(n)};
      for (int32_t j = 0; j < n; ++j) {
        got.re[j] = y.re[outer + inner + j * step];
        got.im[j] = y.im[outer + inner + j * step];
      }
      EXPECT_LT(RelativeError(got, want, 1.0 / n), 1e-13);
    }
  }
}

}  // namespace

namespace {

// The rotation table holds the recurrence's own values, so a transform gives the same bits
// with it as without, for every shape and radix, and again on a second run.
TEST(MixedRadixFftRotationTable, SameBitsWithAndWithoutTable) {
  struct Shape {
    int32_t total, length, span, increment;
  } shapes[] = {{8, 8, 8, 1},         {1024, 1024, 1024, 1}, {65536, 65536, 65536, 1}, {1000, 1000, 1000, 1},
                {15625, 15625, 15625, 1}, {5168, 5168, 5168, 1}, {2907, 2907, 2907, 1}, {1573, 1573, 1573, 1},
                {360, 360, 360, 2},   {96, 12, 96, 1},       {300, 10, 100, 2},       {12288, 12288, 12288, 1}};
  for (const Shape& s : shapes) {
    for (int dir = 0; dir < 2; ++dir) {
      SCOPED_TRACE(testing::Message() << "length " << s.length << " total " << s.total << " dir " << dir);
      auto plain = std::make_unique<MixedRadixFft>();
      auto tabled = std::make_unique<MixedRadixFft>();
      ASSERT_TRUE(plain->Setup(dir, s.total, s.length, s.span, s.increment));
      ASSERT_TRUE(tabled->Setup(dir, s.total, s.length, s.span, s.increment));
      const uint32_t bytes = tabled->RotationTableBytes();
      ASSERT_GT(bytes, 0u);
      std::vector<double> table(bytes / sizeof(double), std::nan(""));
      tabled->AttachRotationTable(table.data());
      Signal a = Random(s.total * s.increment, 11 + dir);
      Signal b = a;
      for (int run = 0; run < 2; ++run) {
        plain->Transform(a.re.data(), a.im.data());
        tabled->Transform(b.re.data(), b.im.data());
        ASSERT_EQ(0, std::memcmp(a.re.data(), b.re.data(), a.re.size() * sizeof(double)));
        ASSERT_EQ(0, std::memcmp(a.im.data(), b.im.data(), a.im.size() * sizeof(double)));
      }
    }
  }
}

// Values spaced out in the arrays (two sequences side by side, or every other slot) go
// through the same operations as a sequence of their own, so each must come out with the
// same bits as its own transform: lengths whose digit reversal copies whole tiles and
// lengths that swap pair by pair.
TEST(MixedRadixFft, SpacedSequencesGiveTheirOwnBits) {
  for (int32_t n : {8192, 65536, 12288, 1000, 360}) {
    for (int increment : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "length " << n << " increment " << increment);
      const int32_t step = 2, total = n * step;
      Signal x = Random(total * increment, 21);
      Signal y = x;
      MixedRadixFft e;
      ASSERT_TRUE(e.Setup(0, total, n, total, increment));
      std::vector<double> table(e.RotationTableBytes() / sizeof(double));
      if (!table.empty()) e.AttachRotationTable(table.data());
      e.Transform(y.re.data(), y.im.data());
      auto single = Engine(0, n);
      for (int32_t inner = 0; inner < step; ++inner) {
        Signal one{std::vector<double>(n), std::vector<double>(n)};
        for (int32_t j = 0; j < n; ++j) {
          one.re[j] = x.re[(inner + j * step) * increment];
          one.im[j] = x.im[(inner + j * step) * increment];
        }
        single->Transform(one.re.data(), one.im.data());
        for (int32_t j = 0; j < n; ++j) {
          ASSERT_EQ(one.re[j], y.re[(inner + j * step) * increment]) << j;
          ASSERT_EQ(one.im[j], y.im[(inner + j * step) * increment]) << j;
        }
      }
    }
  }
}

TEST(MixedRadixFftRotationTable, NoneWhenNothingRotatesOrTooLarge) {
  // A single pass does not rotate: no table.
  for (int32_t n : {2, 3, 4}) EXPECT_EQ(0u, Engine(0, n)->RotationTableBytes()) << n;
  EXPECT_GT(Engine(0, 1 << 17)->RotationTableBytes(), 0u);
  EXPECT_LE(Engine(0, 1 << 17)->RotationTableBytes(), MixedRadixFft::kMaxRotationTableBytes);
  EXPECT_EQ(0u, Engine(0, 1 << 20)->RotationTableBytes());
  // Attaching where no table is wanted leaves the recurrence in charge.
  auto big = Engine(0, 1 << 20);
  double dummy = 0;
  big->AttachRotationTable(&dummy);
  EXPECT_EQ(nullptr, big->rotationTable);
}

TEST(MixedRadixFftRotationTable, SetupDropsTheTable) {
  auto e = Engine(0, 1024);
  // Room for the table of either length: it is attached again after the set-up for 1000.
  const uint32_t bytes = std::max(e->RotationTableBytes(), Engine(0, 1000)->RotationTableBytes());
  std::vector<double> table(bytes / sizeof(double));
  e->AttachRotationTable(table.data());
  EXPECT_EQ(table.data(), e->rotationTable);
  ASSERT_TRUE(e->Setup(0, 1000, 1000, 1000, 1));
  EXPECT_EQ(nullptr, e->rotationTable);
  // A refused set-up drops it too.
  e->AttachRotationTable(table.data());
  EXPECT_FALSE(e->Setup(0, 23, 23, 23, 1));
  EXPECT_EQ(nullptr, e->rotationTable);
  // And the transform after a new set-up still matches FFTW's.
  ASSERT_TRUE(e->Setup(1, 1000, 1000, 1000, 1));
  Signal s = Random(1000, 5);
  Signal want = s;
  e->Transform(s.re.data(), s.im.data());
  auto plain = Engine(1, 1000);
  plain->Transform(want.re.data(), want.im.data());
  EXPECT_EQ(want.re, s.re);
  EXPECT_EQ(want.im, s.im);
}

}  // namespace

namespace {

// Short transforms permute through the cycle list in their table; it must move every value
// where the tiled swaps do, spaced out or not. Long ones, and those whose tiles alias in the
// cache, keep the swaps; those whose last pass writes its outputs in place need neither.
TEST(MixedRadixFftRotationTable, CycleListMovesValuesAsTheSwapsDo) {
  struct Shape {
    int32_t total, length, span, increment;
    bool cycles;
  } shapes[] = {{1000, 1000, 1000, 1, true},   {360, 360, 360, 1, true},     {5168, 5168, 5168, 1, true},
                {1024, 1024, 1024, 1, true},   {2907, 2907, 2907, 1, true},  {2000, 1000, 2000, 2, true},
                {360, 360, 360, 2, true},      {96, 12, 96, 1, true},        {4096, 4096, 4096, 1, false},
                {8192, 8192, 8192, 1, false},  {12288, 12288, 12288, 1, false}, {8000, 1000, 8000, 2, false}};
  for (const Shape& s : shapes) {
    for (int dir = 0; dir < 2; ++dir) {
      SCOPED_TRACE(testing::Message() << "length " << s.length << " total " << s.total << " increment "
                                      << s.increment << " dir " << dir);
      auto listed = std::make_unique<MixedRadixFft>();
      ASSERT_TRUE(listed->Setup(dir, s.total, s.length, s.span, s.increment));
      std::vector<double> table(listed->RotationTableBytes() / sizeof(double));
      ASSERT_FALSE(table.empty());
      listed->AttachRotationTable(table.data());
      const bool sorted = listed->SortsInLastPass(s.span / s.length * s.increment);
      EXPECT_EQ(s.cycles && !sorted, listed->cycles != nullptr);
      auto swapped = std::make_unique<MixedRadixFft>(*listed);
      swapped->cycles = nullptr;
      Signal a = Random(s.total * s.increment, 5 + dir);
      Signal b = a;
      listed->Transform(a.re.data(), a.im.data());
      swapped->Transform(b.re.data(), b.im.data());
      ASSERT_EQ(0, std::memcmp(a.re.data(), b.re.data(), a.re.size() * sizeof(double)));
      ASSERT_EQ(0, std::memcmp(a.im.data(), b.im.data(), a.im.size() * sizeof(double)));
    }
  }
}

}  // namespace
