// FIR filters, generators, control loops and the waveform engine: on the board CPU, and their
// arithmetic natively against closed forms and references written here.
#include <cmath>
#include <complex>
#include <random>

#include "command_fixture.h"
#include "fir_filter.h"
#include "signal_sources.h"
#include "wave_generator.h"

namespace zavl::test {
namespace {

using I16s = std::vector<int16_t>;
using I32s = std::vector<int32_t>;

class Signals : public CommandBoard {
 protected:
  // Generators never leave the board idle: run them a few rounds, then stop them.
  template <typename T>
  std::vector<T> Generate(const std::string& command, const std::vector<ParamValue>& params, int out, size_t want) {
    int task = board.StartCommand(command, params);
    for (int i = 0; i < 200 && board.PipeCount(out) < want; ++i) board.RunRound();
    board.StopTask(task);
    EXPECT_EQ(board.TakeConsole(), "") << command;
    std::vector<T> v = Read<T>(out);
    if (v.size() > want) v.resize(want);
    return v;
  }
};

// ---------------------------------------------------------------- FIR filters

TEST_F(Signals, FirFilterAveragesNeighbours) {
  int src = NewPipe<int16_t>({10, 11, 20, -7, 0}), dest = NewPipe<int16_t>();
  Run("FIRFILTER", {PipeOf<int16_t>(src), VectorOf<int16_t>({16384, 16384}), I16(0), F64(1), I16(1), I16(0), PipeOf<int16_t>(dest)});
  EXPECT_EQ(board.TakeConsole(), "");
  EXPECT_EQ(Read<int16_t>(dest), (I16s{10, 15, 6, -3}));
}

TEST_F(Signals, FirAlignCentresTheFirstOutput) {
  // Five taps centred at tap 2: the first output sees two zero frames and frames 0 to 2.
  int src = NewPipe<double>({1, 10, 100, 1000}), dest = NewPipe<double>();
  Run("FIRFILTER", {PipeOf<double>(src), VectorOf<double>({1, 2, 3, 4, 5}), I16(5), F64(1), I16(0), I16(-1), PipeOf<double>(dest)});
  EXPECT_EQ(Read<double>(dest), (std::vector<double>{3 * 1 + 4 * 10 + 5 * 100, 2 * 1 + 3 * 10 + 4 * 100 + 5 * 1000}));
}

TEST_F(Signals, FirRefusals) {
  int a = NewPipe<int16_t>(), b = NewPipe<int16_t>();
  auto fir = [&](std::vector<ParamValue> middle) {
    std::vector<ParamValue> p{PipeOf<int16_t>(a)};
    p.insert(p.end(), middle.begin(), middle.end());
    p.push_back(PipeOf<int16_t>(b));
    return Refusal("FIRFILTER", p);
  };
  EXPECT_EQ(fir({VectorOf<float>({1, 2, 3}), I16(0), F64(1), I16(3), I16(0)}), ParamError(5, 5));  // decimation = taps
  EXPECT_EQ(fir({VectorOf<float>({1, 2, 3}), I16(4), F64(1), I16(1), I16(0)}), ParamError(1, 3));
  EXPECT_EQ(fir({VectorOf<float>({1, 2, 3}), I16(0), F64(1), I16(1), I16(3)}), ParamError(5, 6));
  EXPECT_EQ(fir({I16(33), VectorOf<float>({1, 2, 3}), I16(0), F64(1), I16(1), I16(0)}), ParamError(5, 2));
  EXPECT_EQ(Refusal("FIRLOWPASS", {PipeOf<int16_t>(a), I16(13), PipeOf<int16_t>(b)}), ParamError(5, 2));
  EXPECT_EQ(Refusal("FIRLOWPASS", {PipeOf<int16_t>(a), I16(2), I16(0), PipeOf<int16_t>(b)}), ParamError(5, 3));
  int f = NewPipe<float>();
  EXPECT_EQ(Refusal("FIRLOWPASS", {PipeOf<int16_t>(a), I16(2), PipeOf<float>(f)}), ParamError(3, 3));
  EXPECT_EQ(Refusal("MTSFILT", {PipeOf<int16_t>(a), I16(6), I16(4), I16(1), PipeOf<int16_t>(b)}), ParamError(4, 2));
  EXPECT_EQ(Refusal("MTSFILT", {PipeOf<int16_t>(a), I16(1), I16(1), PipeOf<int16_t>(b)}), ParamError(5, 2));
  EXPECT_EQ(Refusal("MTSFILT", {PipeOf<int16_t>(a), I16(8), I16(33), PipeOf<int16_t>(b)}), ParamError(5, 3));
}

// Direct convolution in long double with the working coefficients, zero history and alignment.
template <typename T, typename C>
std::vector<long double> Convolve(const std::vector<T>& x, int ch, const std::vector<C>& c, int align, int r,
                                  std::vector<long double>* magnitude) {
  const int frames = static_cast<int>(x.size()) / ch, taps = static_cast<int>(c.size());
  std::vector<long double> y;
  for (int p = 0; p + taps <= frames + align; p += r) {
    for (int k = 0; k < ch; ++k) {
      long double s = 0, m = 0;
      for (int j = 0; j < taps; ++j) {
        const int f = p + j - align;
        const long double v = f < 0 ? 0 : static_cast<long double>(x[f * ch + k]);
        s += static_cast<long double>(c[j]) * v;
        m += std::fabs(static_cast<long double>(c[j]) * v);
      }
      y.push_back(s);
      magnitude->push_back(m);
    }
  }
  return y;
}

TEST_F(Signals, FirAgainstDirectConvolution) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> d(-1, 1);
  const int taps = 64, ch = 2, r = 3, align = 10, frames = 1500;
  std::vector<double> c(taps), x(frames * ch);
  for (double& v : c) v = d(gen);
  for (double& v : x) v = d(gen) * 1000;
  std::vector<long double> mag;
  std::vector<long double> want = Convolve(x, ch, c, align, r, &mag);
  int src = NewPipe<double>(x), dest = NewPipe<double>();
  Run("FIRFILTER", {PipeOf<double>(src), I16(ch), VectorOf<double>(c), I16(0), F64(1), I16(r), I16(align), PipeOf<double>(dest)});
  std::vector<double> got = Read<double>(dest);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::fabs(got[i] - want[i]), (taps + 1) * 2.2e-16L * mag[i]) << i;
  }
  // int16 input with 64 float taps sums in float: the output is the reference truncated,
  // except where the reference lies within the float sum's error of an integer.
  std::vector<float> cf(c.begin(), c.end());
  std::vector<int16_t> xi(frames);
  for (int16_t& v : xi) v = static_cast<int16_t>(d(gen) * 300);
  mag.clear();
  std::vector<long double> wanti = Convolve(xi, 1, cf, 0, 1, &mag);
  int srci = NewPipe<int16_t>(xi), desti = NewPipe<int16_t>();
  Run("FIRFILTER", {PipeOf<int16_t>(srci), VectorOf<float>(cf), I16(0), F32(1), I16(1), I16(0), PipeOf<int16_t>(desti)});
  I16s goti = Read<int16_t>(desti);
  ASSERT_EQ(goti.size(), wanti.size());
  for (size_t i = 0; i < goti.size(); ++i) {
    const long double bound = (taps + 1) * 1.2e-7L * mag[i];
    if (std::fabs(wanti[i] - std::round(wanti[i])) < bound) continue;
    ASSERT_EQ(goti[i], static_cast<int16_t>(std::trunc(wanti[i]))) << i;
  }
}

TEST_F(Signals, FirLowpassDecimatesEveryChannel) {
  const int ch = 3, frames = 400;
  std::vector<float> x(frames * ch, 2.0f);
  int src = NewPipe<float>(x), dest = NewPipe<float>();
  Run("FIRLOWPASS", {PipeOf<float>(src), I16(ch), I16(4), PipeOf<float>(dest)});
  std::vector<float> got = Read<float>(dest);
  const int taps = LowpassTaps(4), align = (taps - 1) / 2;
  ASSERT_EQ(got.size(), static_cast<size_t>(((frames + align - taps) / 4 + 1) * ch));
  // Unity gain at zero frequency, once the zero history has left the window.
  EXPECT_NEAR(got[got.size() - 1], 2.0f, 1e-5);
}

TEST(FirTables, LowpassSetsAreSymmetricWithUnityGain) {
  const double pinnedCentre[13] = {0, 0.682498040709295, 0.2555558, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.04215688135742333};
  for (int r = 1; r <= 12; ++r) {
    const int taps = LowpassTaps(r);
    std::vector<double> c(taps);
    DesignLowpass(r, c.data());
    long double sum = 0;
    for (int i = 0; i < taps; ++i) {
      EXPECT_EQ(c[i], c[taps - 1 - i]) << r << " " << i;
      sum += c[i];
    }
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-14) << r;
    if (pinnedCentre[r] != 0) { EXPECT_EQ(c[(taps - 1) / 2], pinnedCentre[r]); }
    // Pass band up to 0.4 of the decimated band, stop band from the decimated Nyquist frequency.
    double ripple = 0, stop = 0;
    for (int k = 0; k <= 2000; ++k) {
      const double f = 0.5 * k / 2000;
      std::complex<double> h = 0;
      for (int i = 0; i < taps; ++i) h += c[i] * std::polar(1.0, -2 * M_PI * f * i);
      if (f <= 0.2 / r) ripple = std::max(ripple, std::abs(std::abs(h) - 1));
      if (f >= 0.5 / r && r > 1) stop = std::max(stop, std::abs(h));
    }
    ::testing::Test::RecordProperty("lowpass" + std::to_string(r), "ripple " + std::to_string(ripple) + ", stop band " +
                                                                      std::to_string(20 * std::log10(stop + 1e-300)) + " dB");
    EXPECT_LT(ripple, 0.05) << r;
    if (r > 1) { EXPECT_LT(stop, 0.001) << r; }  // 60 dB down
  }
  std::vector<double> c(39);
  DesignLowpass(1, c.data());
  EXPECT_EQ(c[0], 1.232e-06);
  EXPECT_EQ(c[1], 3.7976e-05);
  EXPECT_EQ(c[2], -0.00012677);
}

TEST(FirTables, SkewRowsDelayByTheirFraction) {
  static int16_t rows[kSkewRows][kSkewTaps];
  DesignSkewTable(rows);
  const int16_t row0[16] = {-16, 26, 114, -667, 1811, -3360, 4716, 27437, 4821, -3387, 1814, -664, 112, 27, -16, 0};
  const int16_t row128[16] = {0, -33, 166, -370, 320, 737, -4279, 19785, 19887, -4248, 712, 332, -373, 166, -33, 0};
  EXPECT_TRUE(std::equal(row0, row0 + 16, rows[0]));
  EXPECT_TRUE(std::equal(row128, row128 + 16, rows[128]));
  for (int k = 0; k < kSkewRows; ++k) {
    int sum = 0, magnitude = 0;
    double moment = 0;
    for (int t = 0; t < kSkewTaps; ++t) {
      sum += rows[k][t];
      magnitude += std::abs(rows[k][t]);
      moment += t * rows[k][t];
      EXPECT_EQ(rows[k][t], rows[255 - k][15 - t]);
    }
    EXPECT_NEAR(sum, 32768, 2) << k;
    EXPECT_LT(magnitude, 65536) << k;  // the 32-bit sum cannot overflow
    EXPECT_NEAR(moment / sum, 7 + (k + 0.5) / 256, 0.002) << k;
  }
}

TEST_F(Signals, SkewFilterUsesTheRowOfEachChannelsTime) {
  static int16_t rows[kSkewRows][kSkewTaps];
  DesignSkewTable(rows);
  const int nchan = 8, frames = 20;
  std::mt19937 gen(2);
  std::vector<int16_t> x(nchan * frames);
  for (int16_t& v : x) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(gen));
  int src = NewPipe<int16_t>(x), dest = NewPipe<int16_t>();
  Run("MTSFILT", {PipeOf<int16_t>(src), I16(nchan), I16(2), I16(2), PipeOf<int16_t>(dest)});
  I16s got = Read<int16_t>(dest);
  const int rowOf[8] = {192, 192, 128, 128, 64, 64, 0, 0};
  I16s want;
  for (int p = 0; p + 16 <= frames; p += 2) {
    for (int c = 0; c < nchan; ++c) want.push_back(SkewFilter(x.data() + p * nchan + c, nchan, rows[rowOf[c]]));
  }
  EXPECT_EQ(got, want);
  // A decimation beyond the window: the frames between windows are removed unread.
  int src2 = NewPipe<int16_t>(std::vector<int16_t>(nchan * 60, 1000)), dest2 = NewPipe<int16_t>();
  Run("MTSFILT", {PipeOf<int16_t>(src2), I16(nchan), I16(1), I16(20), PipeOf<int16_t>(dest2)});
  EXPECT_EQ(board.PipeCount(dest2), 3u * nchan);
}

// ---------------------------------------------------------------- generators

TEST_F(Signals, TwoSlopeRamp) {
  int out = NewPipe<int16_t>();
  EXPECT_EQ(Generate<int16_t>("BIRAMP", {I16(0), I16(10), I16(5), I16(5), PipeOf<int16_t>(out)}, out, 20),
            (I16s{0, 2, 4, 6, 8, 10, 8, 6, 4, 2, 0, 2, 4, 6, 8, 10, 8, 6, 4, 2}));
  int shifted = NewPipe<int16_t>();
  EXPECT_EQ(Generate<int16_t>("BIRAMP", {I16(0), I16(10), I16(5), I16(5), F32(-3), PipeOf<int16_t>(shifted)}, shifted, 4),
            (I16s{6, 4, 2, 0}));  // starts at sample 7 of the period
  // A long period is computed sample by sample.
  int slow = NewPipe<double>();
  std::vector<double> v = Generate<double>("BIRAMP", {F64(-1), F64(1), I32(3000), I32(2000), PipeOf<double>(slow)}, slow, 5001);
  EXPECT_NEAR(v[1500], 0, 1e-9);
  EXPECT_NEAR(v[3000], 1, 1e-9);
  EXPECT_NEAR(v[4000], 0, 1e-9);
  EXPECT_NEAR(v[5000], -1, 1e-9);
  EXPECT_EQ(Refusal("BIRAMP", {I16(0), I16(10), I16(0), I16(5), PipeOf<int16_t>(out)}), ParamError(5, 3));
  EXPECT_EQ(Refusal("BIRAMP", {I32(0), I32(10), I32(2147483647), I32(1), PipeOf<int32_t>(NewPipe<int32_t>())}), ParamError(5, 4));
  EXPECT_EQ(Refusal("BIRAMP", {I16(0), I16(10), I16(5), I16(5), F32(11), PipeOf<int16_t>(out)}), ParamError(5, 5));
  EXPECT_EQ(Refusal("BIRAMP", {I16(0), I16(10), I16(5), I16(5), F32(std::nanf("")), PipeOf<int16_t>(out)}), ParamError(5, 5));
  EXPECT_EQ(Refusal("BIRAMP", {I16(0), I32(10), I16(5), I16(5), PipeOf<int16_t>(out)}), ParamError(3, 2));
  EXPECT_EQ(Refusal("BIRAMP", {F32(0), F32(10), I16(5), I16(5), PipeOf<int16_t>(out)}), ParamError(3, 5));
}

TEST_F(Signals, ChirpWritesItsSweepAgainAndAgain) {
  int out = NewPipe<double>();
  std::vector<double> got = Generate<double>(
      "CHIRP", {Text("QUAD"), Text("BIDIR"), F64(3), I16(50), I16(20), I16(4), F64(0.25), PipeOf<double>(out)}, out, 100);
  ChirpSweep sweep{kChirpQuadratic, true, 2 * M_PI / 20, 2 * M_PI / 4, 50, 0, 0};
  sweep.Start(0.25);
  for (int i = 0; i < 100; ++i) {
    if (i == 50) sweep.Start(0.25);
    EXPECT_NEAR(got[i], std::cos(sweep.NextPhase()) * 3, 1e-12) << i;
  }
  int one = NewPipe<int16_t>();
  EXPECT_EQ(Generate<int16_t>("CHIRP", {Text("LIN"), Text("UNIDIR"), I16(1000), I16(1), I16(2), I16(2), F32(0), PipeOf<int16_t>(one)}, one, 3),
            (I16s{1000, 1000, 1000}));
  EXPECT_EQ(Refusal("CHIRP", {Text("SINE"), Text("UNIDIR"), I16(1), I16(9), I16(2), I16(2), F32(0), PipeOf<int16_t>(one)}), ParamError(7, 1));
  EXPECT_EQ(Refusal("CHIRP", {Text("LOG"), Text("UP"), I16(1), I16(9), I16(2), I16(2), F32(0), PipeOf<int16_t>(one)}), ParamError(7, 2));
  EXPECT_EQ(Refusal("CHIRP", {Text("LOG"), Text("BIDIR"), I16(1), I16(9), I16(1), I16(2), F32(0), PipeOf<int16_t>(one)}), ParamError(5, 5));
  EXPECT_EQ(Refusal("CHIRP", {Text("LOG"), Text("BIDIR"), I16(1), I16(0), I16(2), I16(2), F32(0), PipeOf<int16_t>(one)}), ParamError(5, 4));
}

TEST(SignalSources, ChirpPhaseFollowsTheClosedFormIntegral) {
  const int length = 1001;
  const double f0 = 2 * M_PI / 50, f1 = 2 * M_PI / 3, phase = 0.7;
  for (int function : {kChirpLinear, kChirpQuadratic}) {
    ChirpSweep sweep{function, false, f0, f1, length, 0, 0};
    sweep.Start(phase);
    for (int i = 0; i < length; ++i) {
      const long double t = i, n = length - 1;
      const long double want = function == kChirpLinear ? phase + f0 * t + (f1 - f0) * t * t / (2 * n)
                                                        : phase + f0 * t + (f1 - f0) * t * t * t / (3 * n * n);
      ASSERT_NEAR(sweep.NextPhase(), static_cast<double>(want), 1e-8) << function << " " << i;
    }
  }
}

TEST(SignalSources, CombinedGeneratorStatesAndStatistics) {
  CombinedRandom r;
  r.Seed(12345);
  int64_t s1 = r.s1, s2 = r.s2;
  for (int i = 0; i < 1000; ++i) {
    const int32_t z = r.Next();
    s1 = 40014 * s1 % 2147483563;
    s2 = 40692 * s2 % 2147483399;
    ASSERT_EQ(r.s1, s1);
    ASSERT_EQ(r.s2, s2);
    int64_t want = s1 - s2;
    if (want < 1) want += 2147483562;
    ASSERT_EQ(z, want);
  }
  // Seeds that would leave a state out of range or at 0 (a constant stream).
  for (uint32_t seed : {0x80000000u, 0u, 0xFFFFFFFFu, 2147483563u}) {
    r.Seed(seed);
    EXPECT_GT(r.s1, 0);
    EXPECT_LT(r.s1, CombinedRandom::kModulus1);
    EXPECT_GT(r.s2, 0);
    EXPECT_LT(r.s2, CombinedRandom::kModulus2);
    const int32_t a = r.Next(), b = r.Next();
    EXPECT_NE(a, b);
  }
  // 10^6 floats: mean 1/2 and variance 1/12 within 4 standard errors, chi-square over 256
  // bins below its 0.999 quantile, lag-1 correlation below 4 / sqrt(n).
  const int n = 1000000;
  r.Seed(1);
  std::vector<double> u(n);
  for (double& v : u) v = static_cast<float>(r.Next() / 2147483562.0);
  double mean = 0, var = 0, lag = 0;
  std::vector<int> bins(256);
  for (int i = 0; i < n; ++i) {
    mean += u[i];
    ++bins[std::min(255, static_cast<int>(u[i] * 256))];
  }
  mean /= n;
  for (int i = 0; i < n; ++i) {
    var += (u[i] - mean) * (u[i] - mean);
    if (i) lag += (u[i] - mean) * (u[i - 1] - mean);
  }
  var /= n;
  EXPECT_NEAR(mean, 0.5, 4 * std::sqrt(1.0 / 12 / n));
  EXPECT_NEAR(var, 1.0 / 12, 4 * std::sqrt(1.0 / 180 / n));
  double chi = 0;
  for (int b : bins) chi += (b - n / 256.0) * (b - n / 256.0) / (n / 256.0);
  EXPECT_LT(chi, 330.5);
  EXPECT_LT(std::fabs(lag / n / var), 4 / std::sqrt(static_cast<double>(n)));
  for (double v : u) ASSERT_GT(v, 0.0);
}

TEST(SignalSources, MinimalStandardGeneratorCheckValue) {
  MinimalStandardRandom r{1};
  int32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = r.Next();
  EXPECT_EQ(v, 1043618065);
}

TEST_F(Signals, RandomRepeatsItsSequenceForASeed) {
  int a = NewPipe<int32_t>(), b = NewPipe<int32_t>(), f = NewPipe<float>();
  I32s first = Generate<int32_t>("RANDOM", {I16(0), I32(1), PipeOf<int32_t>(a)}, a, 2000);
  I32s second = Generate<int32_t>("RANDOM", {I16(0), I16(1), PipeOf<int32_t>(b)}, b, 2000);
  EXPECT_EQ(first, second);
  CombinedRandom r;
  r.Seed(1);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(first[i], r.Next());
  for (float v : Generate<float>("RANDOM", {I16(0), I32(7), PipeOf<float>(f)}, f, 3000)) {
    ASSERT_GT(v, 0.0f);
    ASSERT_LE(v, 1.0f);
  }
  EXPECT_EQ(Refusal("RANDOM", {I16(1), I16(1), PipeOf<int32_t>(a)}), ParamError(7, 1));
}

// ---------------------------------------------------------------- waveform engine

TEST(WaveEngine, CyclesAndTables) {
  struct Case {
    double samples;
    int32_t cycle, table;
  };
  const Case cases[] = {{4, 4, 4096}, {10, 10, 4090}, {3.5, 7, 4095}, {4096, 4096, 4096}, {5000, 0, 0}, {1, 1, 4096}};
  for (const Case& c : cases) {
    EXPECT_EQ(WaveGenerator::DetectCycle(2 / c.samples), c.cycle) << c.samples;
    EXPECT_EQ(WaveGenerator::TableLength(c.cycle), c.table) << c.samples;
  }
  struct Shape {
    int32_t shape;
    double peak, period;
    uint32_t type;
    std::vector<double> want;
  };
  const Shape shapes[] = {
      {kWaveSquare, 100, 4, kWaveI16, {100, 100, -100, -100, 100}},
      {kWaveTriangle, 10, 8, kWaveI32, {0, 5, 10, 5, 0, -5, -10, -5}},
      {kWaveSawtooth, 1, 2, kWaveF32, {0, 0, 0, 0}},
  };
  for (const Shape& s : shapes) {
    WaveGenerator w{};
    w.shape = s.shape;
    w.amplitude = s.peak;
    w.increment = 2 / s.period;
    w.destType = s.type;
    std::vector<double> got;
    for (size_t i = 0; i < s.want.size(); ++i) {
      double v[1] = {0};
      int16_t i16;
      int32_t i32;
      float f;
      if (s.type == kWaveI16) { w.Fill(&i16, 1); v[0] = i16; }
      if (s.type == kWaveI32) { w.Fill(&i32, 1); v[0] = i32; }
      if (s.type == kWaveF32) { w.Fill(&f, 1); v[0] = f; }
      got.push_back(v[0]);
    }
    EXPECT_EQ(got, s.want) << s.shape;
  }
}

// ---------------------------------------------------------------- control loops

TEST_F(Signals, PidRefusesBadGainsAndSampleTimes) {
  int sp = NewPipe<int16_t>({100}), fb = NewPipe<int16_t>({0}), gains = NewPipe<float>({0, 1, 0, 1}), out = NewPipe<int16_t>();
  EXPECT_EQ(Refusal("PID", {PipeOf<int16_t>(sp), PipeOf<int16_t>(fb), PipeOf<float>(gains), F32(0.01), PipeOf<int16_t>(out)}),
            "*** WARNING - PID K gain 0.0000e+00 is out of range\r\n" + ParamError(5, 3));
  EXPECT_EQ(Refusal("PID", {PipeOf<int16_t>(sp), PipeOf<int16_t>(fb), PipeOf<float>(gains), F32(0), PipeOf<int16_t>(out)}), ParamError(6, 4));
  EXPECT_EQ(Refusal("PID", {PipeOf<int16_t>(sp), PipeOf<int16_t>(fb), PipeOf<float>(gains), F32(0.01), PipeOf<int16_t>(out), I16(5)}),
            ParamError(8, 7));
  EXPECT_EQ(Refusal("PID", {PipeOf<int16_t>(sp), PipeOf<int16_t>(fb), PipeOf<float>(gains), F32(0.01), PipeOf<int16_t>(out), I16(5), I16(4)}),
            "*** ERROR - PID output range limits are inconsistent\n" + ParamError(4, 7));
}

TEST_F(Signals, PidDrivesWithinItsLimits) {
  int sp = NewPipe<int16_t>({30000}), fb = NewPipe<int16_t>({-32768, -32768, -32768}), gains = NewPipe<float>({1000, 0, 0, 1}),
      out = NewPipe<int16_t>();
  Run("PID", {PipeOf<int16_t>(sp), PipeOf<int16_t>(fb), PipeOf<float>(gains), F32(0.01), PipeOf<int16_t>(out)});
  EXPECT_EQ(Read<int16_t>(out), (I16s{32767, 32767, 32767}));
  int sp2 = NewPipe<int16_t>({-30000}), fb2 = NewPipe<int16_t>({32767, 32767}), g2 = NewPipe<float>({1000, 0, 0, 1}),
      out2 = NewPipe<int16_t>();
  Run("PID", {PipeOf<int16_t>(sp2), PipeOf<int16_t>(fb2), PipeOf<float>(g2), F32(0.01), PipeOf<int16_t>(out2)});
  EXPECT_EQ(Read<int16_t>(out2), (I16s{-32767, -32767}));  // never -32768
  // Proportional only, Kz 1: u = K (r - y).
  int sp3 = NewPipe<double>({10}), fb3 = NewPipe<double>({4, 6}), g3 = NewPipe<float>({2, 0, 0, 1}), out3 = NewPipe<double>();
  Run("PID", {PipeOf<double>(sp3), PipeOf<double>(fb3), PipeOf<float>(g3), F32(0.5), PipeOf<double>(out3)});
  EXPECT_EQ(Read<double>(out3), (std::vector<double>{12, 8}));
}

TEST_F(Signals, RampsToEachNewLevel) {
  int in = NewPipe<int16_t>({30000, -30000}), out = NewPipe<int16_t>();
  Run("PIDRAMP", {PipeOf<int16_t>(in), PipeOf<int16_t>(out), I16(4), Text("LINEAR")});
  EXPECT_EQ(Read<int16_t>(out), (I16s{7500, 15000, 22500, 30000, 15000, 0, -15000, -30000}));
  for (int period : {1, 0, -5}) {
    int in1 = NewPipe<int32_t>({7}), out1 = NewPipe<int32_t>();
    Run("PIDRAMP", {PipeOf<int32_t>(in1), PipeOf<int32_t>(out1), I16(period), Text("EXP")});
    EXPECT_EQ(Read<int32_t>(out1), (I32s{7})) << period;
  }
  board.CreateVariable("n", kI16Var, 32767);  // limited to the table's 4096 steps
  int in2 = NewPipe<double>({1}), out2 = NewPipe<double>();
  Run("PIDRAMP", {PipeOf<double>(in2), PipeOf<double>(out2), Var(kI16Var, "n"), Text("HYPERBOLIC")});
  EXPECT_EQ(board.PipeCount(out2), 4096u);
  EXPECT_EQ(Refusal("PIDRAMP", {PipeOf<double>(in2), PipeOf<double>(out2), I16(4), Text("")}), ParamError(7, 4));
  EXPECT_EQ(Refusal("PIDRAMP", {PipeOf<double>(in2), PipeOf<double>(out2), I16(4), Text("SQUARE")}), ParamError(7, 4));
}

TEST_F(Signals, ScramPassesThroughUntilTheAlarm) {
  int in = NewPipe<int16_t>({5, 6, 7}), out = NewPipe<int16_t>();
  int alarm = board.CreateTrigger();
  int task = Run("PIDSCRAM", {PipeOf<int16_t>(in), PipeOf<int16_t>(out), I16(100), I16(4), Text("LINEAR"), ParamValue::Trigger(alarm)});
  EXPECT_EQ(Read<int16_t>(out), (I16s{5, 6, 7}));
  board.TriggerPut(alarm, 3);
  Write<int16_t>(in, {8});
  for (int i = 0; i < 5; ++i) board.RunRound();
  board.StopTask(task);
  I16s got = Read<int16_t>(out);
  ASSERT_GE(got.size(), 4u + 64);
  // From the last value 8 toward 100: T + (L - T) (1 - (i + 1) / 4), then the target.
  EXPECT_EQ(I16s(got.begin(), got.begin() + 5), (I16s{31, 54, 77, 100, 100}));
  EXPECT_EQ(got[67], 100);
  EXPECT_EQ(Refusal("PIDSCRAM", {PipeOf<int16_t>(in), PipeOf<int16_t>(out), I16(100), I16(-1), Text("LINEAR"), ParamValue::Trigger(alarm)}),
            ParamError(6, 4));
  EXPECT_EQ(Refusal("PIDSCRAM", {PipeOf<int16_t>(in), PipeOf<int16_t>(out), I16(100), I16(4), Text("STEP"), ParamValue::Trigger(alarm)}),
            ParamError(7, 5));
}

TEST_F(Signals, PulseWidthModulatorAtTheDutyEnds) {
  for (double duty : {0.0, 1.0}) {
    int d = NewPipe<float>({static_cast<float>(duty)}), unmod = NewPipe<int16_t>(I16s(50, 0x0F0F)), mod = NewPipe<int16_t>();
    Run("PWM", {PipeOf<float>(d), I16(3), I16(4), PipeOf<int16_t>(unmod), PipeOf<int16_t>(mod)});
    EXPECT_EQ(Read<int16_t>(mod), I16s(50, duty == 0 ? 0x0F0F : 0x0F1F)) << duty;
  }
  int d = NewPipe<int16_t>({16384}), unmod = NewPipe<int16_t>(I16s(4000, 0)), mod = NewPipe<int16_t>();
  Run("PWM", {PipeOf<int16_t>(d), I16(2), I16(0), PipeOf<int16_t>(unmod), PipeOf<int16_t>(mod)});
  int high = 0;
  for (int16_t v : Read<int16_t>(mod)) high += v & 1;
  EXPECT_NEAR(high / 4000.0, 0.5, 0.02);
  EXPECT_EQ(Refusal("PWM", {PipeOf<int16_t>(d), I16(0), I16(0), PipeOf<int16_t>(unmod), PipeOf<int16_t>(mod)}), ParamError(6, 2));
  EXPECT_EQ(Refusal("PWM", {PipeOf<int16_t>(d), I16(1), I16(16), PipeOf<int16_t>(unmod), PipeOf<int16_t>(mod)}), ParamError(5, 3));
}

TEST_F(Signals, LatchTracksWhenUnlatched) {
  int setmon = NewPipe<double>({30}), fbset = NewPipe<double>(), ctrlmon = NewPipe<double>({1, 2}), drive = NewPipe<double>(),
      plntmon = NewPipe<double>({10, 20}), mode = NewPipe<int16_t>({1});
  Run("PIDLATCH", {PipeOf<double>(setmon), PipeOf<double>(fbset), PipeOf<double>(ctrlmon), PipeOf<double>(drive),
                   PipeOf<double>(plntmon), PipeOf<int16_t>(mode)});
  EXPECT_EQ(Read<double>(fbset), (std::vector<double>{10, 20}));
  EXPECT_EQ(Read<double>(drive), (std::vector<double>{1, 2}));
  // The latched cycle waiting for its plant value ends first; then the mode switches.
  Write<int16_t>(mode, {-1});
  Write<double>(plntmon, {25});
  Write<double>(ctrlmon, {4});
  board.RunUntilIdle();
  Write<double>(plntmon, {35});
  Write<double>(ctrlmon, {0});
  board.RunUntilIdle();
  EXPECT_EQ(Read<double>(fbset), (std::vector<double>{25, 30 + 25 - 35}));
  std::vector<double> d = Read<double>(drive);
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], 4);
  EXPECT_NEAR(d[1], 0.96666664 * 4 + 0.033333335 * 30, 1e-12);
}

TEST_F(Signals, Pid1ChecksItsOwnParameters) {
  board.CreateVariable("sp", kI16Var, 100);
  board.CreateVariable("latch", kI16Var, 0);
  int pv = NewPipe<int16_t>({40, 50}), out = NewPipe<int16_t>();
  Run("PID1", {PipeOf<int16_t>(pv), Var(kI16Var, "sp"), I16(100), I16(0), I16(0), PipeOf<int16_t>(out)});
  EXPECT_EQ(Read<int16_t>(out), (I16s{60, 50}));  // Kp 1: the error itself
  int pv2 = NewPipe<int16_t>({0}), out2 = NewPipe<int16_t>();
  Run("PID1", {PipeOf<int16_t>(pv2), Var(kI16Var, "sp"), I16(100), I16(0), I16(0), Var(kI16Var, "latch"), PipeOf<int16_t>(out2),
               I16(-50), I16(50), I16(1)});
  EXPECT_EQ(board.TakeConsole(), "*** Warning: PID1 output latch feature is not supported.\r\n"
                                 "*** Warning: PID1 rate limiter feature is not supported\r\n");
  EXPECT_EQ(Read<int16_t>(out2), (I16s{50}));
  EXPECT_EQ(Refusal("PID1", {PipeOf<int16_t>(pv), Var(kI16Var, "sp"), I16(1), I16(0), I16(0), PipeOf<int16_t>(out), I16(5), I16(4)}),
            "*** Error: PID1 output range limits reversed\n" + ParamError(4, 8));
  EXPECT_EQ(Refusal("PID1", {PipeOf<int16_t>(pv), Var(kI16Var, "sp"), I16(1), I16(0), I16(0), I16(3)}), ParamError(10, 6));
}

}  // namespace
}  // namespace zavl::test

namespace zavl::test {
namespace {

TEST_F(Signals, GeneratorsOnEveryElementType) {
  for (uint32_t type : {kI16Pipe, kI32Pipe, kF32Pipe, kF64Pipe}) {
    SCOPED_TRACE(type);
    const uint32_t constant = ConstantTypeFor(type);
    int ramp = NewPipeOfType(type);
    int task = board.StartCommand("BIRAMP", {ParamValue::Constant(constant, -4), ParamValue::Constant(constant, 4), I16(2), I16(2),
                                             ParamValue::Pipe(type, ramp)});
    for (int i = 0; i < 5 && board.PipeCount(ramp) < 8; ++i) board.RunRound();
    board.StopTask(task);
    std::vector<double> got = ReadValues(ramp, type);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 8), (std::vector<double>{-4, 0, 4, 0, -4, 0, 4, 0}));
    int random = NewPipeOfType(type);
    task = board.StartCommand("RANDOM", {I16(0), I32(99), ParamValue::Pipe(type, random)});
    for (int i = 0; i < 5 && board.PipeCount(random) < 100; ++i) board.RunRound();
    board.StopTask(task);
    got = ReadValues(random, type);
    ASSERT_GE(got.size(), 100u);
    CombinedRandom r;
    r.Seed(99);
    for (int i = 0; i < 100; ++i) {
      const int32_t z = r.Next();
      const double want = type == kI16Pipe ? z >> 16 : type == kI32Pipe ? z : type == kF32Pipe ? static_cast<float>(z / 2147483562.0)
                                                                                                 : z / 2147483562.0;
      ASSERT_EQ(got[i], want) << i;
    }
  }
}

}  // namespace
}  // namespace zavl::test
