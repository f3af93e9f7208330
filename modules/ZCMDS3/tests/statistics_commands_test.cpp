// Block statistics on the board CPU, against exact 128-bit and long-double references.
#include <cmath>
#include <random>

#include "command_fixture.h"

namespace zavl::test {
namespace {

class Statistics : public CommandBoard {
 protected:
  template <typename T, typename Out = T>
  std::vector<Out> Reduce(const std::string& command, const std::vector<T>& values, int bsize) {
    int src = NewPipe<T>(values), dest = NewPipe<Out>();
    Run(command, {PipeOf<T>(src), I32(bsize), PipeOf<Out>(dest)});
    EXPECT_EQ(board.TakeConsole(), "") << command;
    return Read<Out>(dest);
  }
};

// The exact integer variance: (S2 - S1^2 / n) / n with truncating divisions.
__int128 ExactVariance(const std::vector<int64_t>& x) {
  __int128 s1 = 0, s2 = 0;
  for (int64_t v : x) {
    s1 += v;
    s2 += static_cast<__int128>(v) * v;
  }
  const __int128 n = static_cast<__int128>(x.size());
  return (s2 - s1 * s1 / n) / n;
}

int64_t FloorSqrt(__int128 v) {
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<long double>(v)));
  while (static_cast<__int128>(r) * r > v) --r;
  while (static_cast<__int128>(r + 1) * (r + 1) <= v) ++r;
  return r;
}

TEST_F(Statistics, Int16BlocksAsTheCommandsDefineThem) {
  struct Case {
    const char* command;
    std::vector<int16_t> in;
    int bsize;
    std::vector<int16_t> want;
  };
  const Case cases[] = {
      {"AVERAGE", {1, 2, -1, -2, 3, 3}, 2, {2, -2, 3}},  // halves away from zero
      {"HIGH", {3, 7, 7, 1, -32768, -32768}, 2, {7, 7, -32768}},
      {"LOW", {3, 7, 7, 1, 32767, 32767}, 2, {3, 1, 32767}},
      {"RMS", {3, 4, -32768, -32768}, 2, {3, 32767}},  // sqrt(12.5) floors; 32768 saturates
      {"STDDEV", {-200, 200, 5, 5}, 2, {200, 0}},
      {"VARIANCE", {-200, 200, 1, 2, 3, 4}, 2, {32767, 0, 0}},  // 40000 limited; 0.25 truncates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Reduce<int16_t>(c.command, c.in, c.bsize), c.want);
  }
}

TEST_F(Statistics, AverageOfLongInt16BlocksUsesWideSums) {
  std::vector<int16_t> block(32001, 7);
  block[0] = 32767;
  EXPECT_EQ(Reduce<int16_t>("AVERAGE", block, 32001), (std::vector<int16_t>{8}));  // (32767 + 7*32000 + 16000) / 32001
}

TEST_F(Statistics, FullScaleInt32StaysExact) {
  const int32_t top = 2147483647, bottom = -2147483647 - 1;
  EXPECT_EQ(Reduce<int32_t>("RMS", {top, top}, 2), (std::vector<int32_t>{top}));
  EXPECT_EQ(Reduce<int32_t>("RMS", {bottom, bottom}, 2), (std::vector<int32_t>{top}));  // 2^31 saturates
  const std::vector<int64_t> wide = {top, bottom, bottom, top, top};
  const __int128 v = ExactVariance(wide);
  EXPECT_EQ(Reduce<int32_t>("STDDEV", {top, bottom, bottom, top, top}, 5), (std::vector<int32_t>{static_cast<int32_t>(FloorSqrt(v))}));
  EXPECT_EQ(Reduce<int32_t>("VARIANCE", {top, bottom}, 2), (std::vector<int32_t>{top}));  // 2^62 saturates
  EXPECT_EQ(Reduce<int16_t>("RMS", {32767, 32767}, 2), (std::vector<int16_t>{32767}));
}

TEST_F(Statistics, RandomInt32BlocksMatchExactSums) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int32_t> d(INT32_MIN, INT32_MAX);
  for (int bsize : {1, 3, 1000, 4097}) {
    SCOPED_TRACE(bsize);
    std::vector<int32_t> x(bsize * 3);
    for (int32_t& v : x) v = d(gen);
    std::vector<int32_t> rms, sd, var, avg;
    for (int b = 0; b < 3; ++b) {
      std::vector<int64_t> block(x.begin() + b * bsize, x.begin() + (b + 1) * bsize);
      __int128 s1 = 0, s2 = 0;
      for (int64_t v : block) {
        s1 += v;
        s2 += static_cast<__int128>(v) * v;
      }
      const __int128 variance = ExactVariance(block);
      rms.push_back(static_cast<int32_t>(std::min<int64_t>(FloorSqrt(s2 / bsize), INT32_MAX)));
      sd.push_back(static_cast<int32_t>(std::min<int64_t>(FloorSqrt(variance), INT32_MAX)));
      var.push_back(static_cast<int32_t>(std::min<__int128>(variance, INT32_MAX)));
      avg.push_back(static_cast<int32_t>((s1 >= 0 ? s1 + bsize / 2 : s1 - bsize / 2) / bsize));
    }
    EXPECT_EQ(Reduce<int32_t>("RMS", x, bsize), rms);
    EXPECT_EQ(Reduce<int32_t>("STDDEV", x, bsize), sd);
    EXPECT_EQ(Reduce<int32_t>("VARIANCE", x, bsize), var);
    EXPECT_EQ(Reduce<int32_t>("AVERAGE", x, bsize), avg);
  }
}

TEST_F(Statistics, FloatingPointClosedForms) {
  // A ramp 0 ... n-1 has variance (n^2 - 1) / 12; a constant block none.
  const int n = 1000;
  std::vector<double> ramp(n), constant(n, 0.1);
  for (int i = 0; i < n; ++i) ramp[i] = i;
  const double variance = (static_cast<double>(n) * n - 1) / 12;
  EXPECT_NEAR(Reduce<double>("VARIANCE", ramp, n)[0], variance, variance * 1e-12);
  EXPECT_NEAR(Reduce<double>("STDDEV", ramp, n)[0], std::sqrt(variance), 1e-9);
  EXPECT_EQ(Reduce<double>("STDDEV", constant, n)[0], 0.0);
  EXPECT_NEAR(Reduce<double>("RMS", ramp, n)[0], std::sqrt((n - 1.0) * (2.0 * n - 1) / 6), 1e-9);
  EXPECT_NEAR(Reduce<float>("AVERAGE", std::vector<float>(ramp.begin(), ramp.end()), n)[0], (n - 1) / 2.0, 1e-3);
  EXPECT_EQ(Reduce<float>("HIGH", {1.5f, -2.0f}, 2)[0], 1.5f);
  EXPECT_EQ(Reduce<double>("LOW", {1.5, -2.0}, 2)[0], -2.0);
}

TEST_F(Statistics, DoubleBlocksAgainstLongDoubleSums) {
  std::mt19937 gen(9);
  std::normal_distribution<double> d(1e3, 5);
  const int n = 256;
  std::vector<double> x(n);
  for (double& v : x) v = d(gen);
  long double s1 = 0, s2 = 0;
  for (double v : x) {
    s1 += v;
    s2 += static_cast<long double>(v) * v;
  }
  const long double variance = (s2 - s1 * s1 / n) / n;
  // Cancellation in S2 - S1^2/n costs about n * eps * S2 / n of the variance.
  const double bound = 4 * n * 1.1e-16 * static_cast<double>(s2 / n);
  EXPECT_NEAR(Reduce<double>("VARIANCE", x, n)[0], static_cast<double>(variance), bound);
  EXPECT_NEAR(Reduce<double>("AVERAGE", x, n)[0], static_cast<double>(s1 / n), 1e-9);
}

TEST_F(Statistics, HighAndLowReportTheFirstIndexOfTheirExtreme) {
  int src = NewPipe<int16_t>({3, 7, 7, 1}), dest = NewPipe<int16_t>(), loc = NewPipe<int32_t>();
  Run("HIGH", {PipeOf<int16_t>(src), I16(4), PipeOf<int16_t>(dest), PipeOf<int32_t>(loc)});
  EXPECT_EQ(Read<int16_t>(dest), (std::vector<int16_t>{7}));
  EXPECT_EQ(Read<int32_t>(loc), (std::vector<int32_t>{1}));
  int src2 = NewPipe<double>({3, 1, 7, 1}), dest2 = NewPipe<double>(), loc2 = NewPipe<int16_t>();
  Run("LOW", {PipeOf<double>(src2), I16(4), PipeOf<double>(dest2), PipeOf<int16_t>(loc2)});
  EXPECT_EQ(Read<double>(dest2), (std::vector<double>{1}));
  EXPECT_EQ(Read<int16_t>(loc2), (std::vector<int16_t>{1}));
}

TEST_F(Statistics, Refusals) {
  int a = NewPipe<int16_t>(), b = NewPipe<int16_t>(), f = NewPipe<float>(), w = NewPipe<int32_t>();
  EXPECT_EQ(Refusal("AVERAGE", {PipeOf<int16_t>(a), I16(0), PipeOf<int16_t>(b)}), ParamError(6, 2));
  EXPECT_EQ(Refusal("RMS", {PipeOf<int16_t>(a), I32(-5), PipeOf<int16_t>(b)}), ParamError(6, 2));
  EXPECT_EQ(Refusal("STDDEV", {PipeOf<int16_t>(a), I16(4), PipeOf<float>(f)}), ParamError(3, 3));
  EXPECT_EQ(Refusal("AVERAGE", {PipeOf<int16_t>(a), I16(4), PipeOf<int16_t>(b), PipeOf<int32_t>(w)}), ParamError(9, 4));
  EXPECT_EQ(Refusal("BAVERAGE", {PipeOf<int16_t>(a), I16(4), I16(0), PipeOf<int16_t>(b)}), ParamError(6, 3));
  EXPECT_EQ(Refusal("BAVERAGE", {PipeOf<int16_t>(a), I16(0), I16(2), PipeOf<int16_t>(b)}), ParamError(6, 2));
  EXPECT_EQ(Refusal("BAVERAGE", {PipeOf<int16_t>(a), I16(4), I16(2), PipeOf<int32_t>(w)}), ParamError(3, 4));
  EXPECT_EQ(Refusal("BAVERAGE", {PipeOf<int16_t>(a), I32(2147483647), I16(2), PipeOf<int16_t>(b)}), ParamError(2, 2));
  // int16 to int32 is VARIANCE's own pairing.
  int src = NewPipe<int16_t>({-200, 200}), dest = NewPipe<int32_t>();
  Run("VARIANCE", {PipeOf<int16_t>(src), I16(2), PipeOf<int32_t>(dest)});
  EXPECT_EQ(Read<int32_t>(dest), (std::vector<int32_t>{40000}));
}

TEST_F(Statistics, BlockAverages) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<double> in;
    int blocksize, reps;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"int16 truncates", kI16Pipe, {1, 2}, 1, 2, {1}},
      {"int32 rounds up", kI32Pipe, {1, 2}, 1, 2, {2}},
      {"int32 ties up", kI32Pipe, {-1, -2}, 1, 2, {-1}},
      {"int32 below half", kI32Pipe, {-1, -1, -2}, 1, 3, {-1}},
      {"elements", kI32Pipe, {1, 10, 100, 3, 30, 300, 5, 50, 500}, 3, 3, {3, 30, 300}},
      {"reps 1 copies", kI16Pipe, {5, -6, 7}, 3, 1, {5, -6, 7}},
      {"double", kF64Pipe, {0.5, 1.0, 1.5, 2.5}, 2, 2, {1.0, 1.75}},
      // Float sums stay float: 2^24 + 1 + 1 sums to 2^24, a third of which is 5592405.5 as a
      // float (summed in double it would be 5592406).
      {"float sums in float", kF32Pipe, {16777216, 1, 1}, 1, 3, {5592405.5}},
      {"double sums in double", kF64Pipe, {9007199254740992.0, 1, 1}, 1, 3, {3002399751580330.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int src = NewPipeOfType(c.type, c.in), dest = NewPipeOfType(c.type);
    Run("BAVERAGE", {ParamValue::Pipe(c.type, src), I16(c.blocksize), I32(c.reps), ParamValue::Pipe(c.type, dest)});
    EXPECT_EQ(board.TakeConsole(), "");
    std::vector<double> got = ReadValues(dest, c.type);
    EXPECT_EQ(got, c.want);
  }
}

// BAVERAGE reads small blocks 256 values at a time, middling ones in pieces of up to 1160,
// blocks up to 4096 only whole, larger ones in pieces of 1024; reps 1 passes pieces of 580.
TEST_F(Statistics, BlockAverageReadsInItsPieces) {
  struct Case {
    int blocksize, reps, values;
    uint64_t reads;  // pbuf_get calls that take values
  };
  for (const Case& c : {Case{4, 2, 1024, 4}, Case{100, 2, 2200, 2}, Case{200, 2, 400, 2}, Case{5000, 2, 10240, 10},
                        Case{3, 1, 1160, 2}}) {
    SCOPED_TRACE(testing::Message() << c.blocksize << " " << c.reps);
    std::vector<int32_t> in(static_cast<size_t>(c.values));
    const size_t bs = static_cast<size_t>(c.blocksize);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i % bs * 2 + i / bs % 2);
    int src = NewPipe<int32_t>(), dest = NewPipe<int32_t>();
    int task = board.StartCommand("BAVERAGE", {PipeOf<int32_t>(src), I16(c.blocksize), I16(c.reps), PipeOf<int32_t>(dest)});
    board.RunUntilIdle();
    const uint64_t before = board.serviceCalls(21);
    // Three quarters of a whole-read block wait in the pipe until the block is complete.
    const bool whole = c.reps > 1 && c.blocksize > 128 && c.blocksize <= 4096;
    const size_t part = whole ? bs * 3 / 4 : in.size();
    Write<int32_t>(src, std::vector<int32_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(part)));
    board.RunUntilIdle();
    EXPECT_EQ(board.PipeCount(src), whole ? part : 0u);
    Write<int32_t>(src, std::vector<int32_t>(in.begin() + static_cast<std::ptrdiff_t>(part), in.end()));
    board.RunUntilIdle();
    EXPECT_EQ(board.serviceCalls(21) - before, c.reads);  // the first read was asked for before
    // Element j of two blocks: 2j and 2j + 1 average to 2j + 1 (ties up); reps 1 copies.
    std::vector<int32_t> want;
    if (c.reps == 1) want = in;
    for (int block = 0; c.reps == 2 && block < c.values / c.blocksize / 2; ++block)
      for (int j = 0; j < c.blocksize; ++j) want.push_back(2 * j + 1);
    EXPECT_EQ(Read<int32_t>(dest), want);
    board.StopTask(task);
  }
}

TEST_F(Statistics, FindMaxSearchesItsRegionAndAnnouncesTheIndex) {
  const std::vector<int16_t> blocks = {9, 1, 5, 5, 2, 8, /**/ 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* region;
    int low, high;
    std::vector<int16_t> values;
    std::vector<int32_t> index;
  };
  const Case cases[] = {
      {"inside", 1, 3, {5, 4}, {2, 3}},   // the first of equal maxima wins
      {"outside", 1, 3, {9, 6}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    int src = NewPipe<int16_t>(blocks), max = NewPipe<int16_t>(), index = NewPipe<int32_t>();
    int trigger = board.CreateTrigger();
    Run("FINDMAX", {PipeOf<int16_t>(src), I16(6), Region(c.region), I16(c.low), I32(c.high), PipeOf<int16_t>(max),
                    ParamValue::Trigger(trigger), PipeOf<int32_t>(index)});
    EXPECT_EQ(board.TakeConsole(), "");
    EXPECT_EQ(Read<int16_t>(max), c.values);
    EXPECT_EQ(Read<int32_t>(index), c.index);
    // Events at status + index + 1, the status starting before the first value (-1): at the
    // value's own position. The status moves a block on unless the index was the last.
    std::vector<int32_t> events = board.TriggerEvents(trigger);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], c.index[0]);
    EXPECT_EQ(events[1], 6 + c.index[1]);
    EXPECT_EQ(board.TriggerStatus(trigger), c.index[1] == 5 ? 5u : 11u);
  }
}

TEST_F(Statistics, FindMaxRefusals) {
  board.SetKeywordValue("elsewhere", 2);
  int src = NewPipe<int16_t>(), max = NewPipe<int16_t>(), f = NewPipe<float>();
  board.CreateVariable("lo", kI16Var, 0);
  auto line = [&](ParamValue region, ParamValue low, ParamValue high, ParamValue out, int length = 6) {
    return Refusal("FINDMAX", {PipeOf<int16_t>(src), I16(length), region, low, high, out});
  };
  EXPECT_EQ(line(Region("outside"), I16(0), I16(5), PipeOf<int16_t>(max)), ParamError(4, 5));  // nothing left outside
  EXPECT_EQ(line(Region("elsewhere"), I16(0), I16(3), PipeOf<int16_t>(max)), ParamError(7, 3));
  EXPECT_EQ(line(Region("inside"), I16(3), I16(2), PipeOf<int16_t>(max)), ParamError(4, 5));
  EXPECT_EQ(line(Region("inside"), I16(0), I16(6), PipeOf<int16_t>(max)), ParamError(5, 5));
  EXPECT_EQ(line(Region("inside"), I16(-1), I16(2), PipeOf<int16_t>(max)), ParamError(5, 4));
  EXPECT_EQ(line(Region("inside"), Var(kI16Var, "lo"), I16(2), PipeOf<int16_t>(max)), ParamError(10, 4));
  EXPECT_EQ(line(Region("inside"), I16(0), I16(2), PipeOf<float>(f)), ParamError(3, 6));
  EXPECT_EQ(line(Region("inside"), I16(0), I16(0), PipeOf<int16_t>(max), 0), ParamError(6, 2));
  // A block the board cannot give is a size error, not a failed task.
  EXPECT_EQ(Refusal("FINDMAX", {PipeOf<int16_t>(src), I32(2147483647), Region("inside"), I16(0), I16(0), PipeOf<int16_t>(max)}),
            ParamError(2, 2));
}

}  // namespace
}  // namespace zavl::test

namespace zavl::test {
namespace {

TEST_F(Statistics, EveryCommandOnEveryElementType) {
  struct Case {
    const char* command;
    std::vector<double> want;
  };
  // Blocks (1, 2, 3, 6) and (4, 4, 4, 4): sum 12, squares 50, variance (50 - 36) / 4.
  const std::vector<double> in = {1, 2, 3, 6, 4, 4, 4, 4};
  const Case integer[] = {{"AVERAGE", {3, 4}}, {"HIGH", {6, 4}}, {"LOW", {1, 4}}, {"RMS", {3, 4}}, {"STDDEV", {1, 0}}, {"VARIANCE", {3, 0}}};
  const Case real[] = {{"AVERAGE", {3, 4}},           {"HIGH", {6, 4}}, {"LOW", {1, 4}}, {"RMS", {std::sqrt(12.5), 4}},
                       {"STDDEV", {std::sqrt(3.5), 0}}, {"VARIANCE", {3.5, 0}}};
  for (uint32_t type : {kI16Pipe, kI32Pipe, kF32Pipe, kF64Pipe}) {
    const bool isInteger = type == kI16Pipe || type == kI32Pipe;
    for (const Case& c : isInteger ? integer : real) {
      SCOPED_TRACE(std::string(c.command) + " " + std::to_string(type));
      int src = NewPipeOfType(type, in), dest = NewPipeOfType(type);
      Run(c.command, {ParamValue::Pipe(type, src), I16(4), ParamValue::Pipe(type, dest)});
      std::vector<double> got = ReadValues(dest, type);
      ASSERT_EQ(got.size(), 2u);
      for (int k = 0; k < 2; ++k) EXPECT_NEAR(got[k], c.want[k], type == kF32Pipe ? 1e-6 : 0);
    }
    int src = NewPipeOfType(type, {1, 9, 2, 9}), max = NewPipeOfType(type);
    Run("FINDMAX", {ParamValue::Pipe(type, src), I16(4), Region("inside"), I16(0), I16(3), ParamValue::Pipe(type, max)});
    EXPECT_EQ(ReadValues(max, type), (std::vector<double>{9}));
  }
}

}  // namespace
}  // namespace zavl::test
