// THERMO: the rows against the reference functions, the command on the board.
#include <cmath>

#include "command_fixture.h"
#include "thermocouple.h"
#include "thermocouple_reference.h"

namespace zavl::test {
namespace {

const ThermocoupleRow& Row(char letter) {
  for (const ThermocoupleRow& r : kThermocoupleTable)
    if (r.letter == letter) return r;
  throw std::runtime_error("no row");
}

TEST(ThermocoupleRows, FollowTheReferenceFunctions) {
  for (char type : {'E', 'J', 'K', 'N', 'R', 'S', 'T', 'B'}) {
    SCOPED_TRACE(type);
    const ThermocoupleRow& row = Row(type);
    for (int i = 0; i < kBreakpoints; ++i) {
      EXPECT_NEAR(row.emf[i] / 100.0, ReferenceEmf(type, row.temperature[i] / 10.0), 0.02) << i;
      if (i) { EXPECT_LE(row.emf[i - 1], row.emf[i]); }
      if (i) { EXPECT_LT(row.temperature[i - 1], row.temperature[i]); }
    }
    // Every input inside the table gives a temperature whose EMF is the input.
    double worst = 0;
    for (int e = row.emf[0]; e <= row.emf[kBreakpoints - 1]; ++e) {
      short t = ThermocoupleConvert(e, row.emf, row.temperature);
      worst = std::max(worst, std::fabs(ReferenceEmf(type, t / 10.0) - e / 100.0));
    }
    EXPECT_LE(worst, 0.025);
  }
  // Types U and L at the DIN 43710 table values.
  for (const auto& [type, points] : DinTables()) {
    SCOPED_TRACE(type);
    const ThermocoupleRow& row = Row(type);
    for (auto [celsius, mv] : points) {
      short t = ThermocoupleConvert(static_cast<int>(std::lround(mv * 100)), row.emf, row.temperature);
      EXPECT_NEAR(t / 10.0, celsius, 0.3);
    }
  }
}

// The ends of each row are the published ranges: readings clamp exactly there, and a cold
// junction at an end temperature is exactly the end EMF.
TEST(ThermocoupleRows, EndAtThePublishedRanges) {
  struct Range {
    char type;
    short tLow, tHigh, emfLow, emfHigh;
  };
  const Range ranges[] = {
      {'E', -2700, 10000, -984, 7636}, {'J', -2100, 12000, -810, 6954}, {'K', -2700, 13700, -646, 5481},
      {'R', -500, 17600, -23, 2101},   {'S', -500, 17514, -24, 1852},   {'T', -2700, 4009, -626, 2092},
      {'N', -2630, 13000, -434, 4750}, {'U', -2000, 6000, -570, 3431},  {'L', -2000, 9000, -815, 5314},
      {'B', 0, 17580, 0, 1310},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.type);
    const ThermocoupleRow& row = Row(r.type);
    EXPECT_EQ(ThermocoupleConvert(r.emfHigh, row.emf, row.temperature), r.tHigh);
    EXPECT_LT(ThermocoupleConvert(r.emfHigh - 1, row.emf, row.temperature), r.tHigh);
    EXPECT_EQ(ThermocoupleConvert(r.emfLow, row.emf, row.temperature), r.tLow);
    EXPECT_EQ(ThermocoupleConvert(r.emfLow - 1, row.emf, row.temperature), r.tLow);
    EXPECT_EQ(ThermocoupleConvert(r.tHigh, row.temperature, row.emf), r.emfHigh);
    EXPECT_EQ(ThermocoupleConvert(r.tLow, row.temperature, row.emf), r.emfLow);
  }
}

class Thermo : public BoardTest {
 protected:
  std::vector<int16_t> Convert(std::vector<ParamValue> params, const std::vector<int16_t>& samples) {
    int src = board.CreatePipe(kI16Pipe), dest = board.CreatePipe(kI16Pipe);
    params.insert(params.begin(), Pipe(kI16Pipe, src));
    for (ParamValue& p : params)
      if (p.type == kI16Pipe && p.id == 0) p.id = dest;
    int task = board.StartCommand("THERMO", params);
    Write(src, samples);
    board.RunUntilIdle();
    EXPECT_EQ(board.TakeConsole(), "");
    board.StopTask(task);
    return Read<int16_t>(dest);
  }
  static ParamValue Dest() { return ParamValue::Pipe(kI16Pipe, 0); }
};

TEST_F(Thermo, ConvertsByTheTable) {
  struct Case {
    const char* what;
    std::vector<ParamValue> params;
    std::vector<int16_t> in, out;
  };
  board.CreateVariable("cjc", kI16Var, 300);
  board.CreateVariable("off", kI16Var, 1);
  board.CreateVariable("zero", kI16Var, 0);
  const std::vector<Case> cases = {
      {"K plain", {I16(2), I16(1), I16(1), Dest()}, {0, 5481, 6000, -1000, 120, 60}, {0, 13700, 13700, -2700, 300, 150}},
      {"K by letter", {Str("K"), I16(1), I16(1), Dest()}, {120, 60}, {300, 150}},
      {"K with a cold junction", {I16(2), I16(1), I16(1), Dest(), ParamValue::Variable(kI16Var, "cjc")}, {0}, {300}},
      // Full scale with a warm cold junction is the hottest, the lowest reading the coldest.
      {"saturated sum", {I16(2), I16(1), I16(1), Dest(), ParamValue::Variable(kI16Var, "cjc")}, {32767}, {13700}},
      {"saturated offset", {I16(2), I16(1), I16(1), ParamValue::Variable(kI16Var, "off"), Dest()}, {-32768}, {-2700}},
      {"scaled", {I16(2), I16(2), I16(4), ParamValue::Variable(kI16Var, "zero"), Dest(),
                  ParamValue::Variable(kI16Var, "zero")}, {240}, {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Convert(c.params, c.in), c.out);
  }
  // Every type on the board gives what the table gives natively.
  std::vector<int16_t> samples;
  for (int s = -1200; s <= 8000; s += 37) samples.push_back(static_cast<int16_t>(s));
  for (int code = 0; code < kThermocoupleTypes; ++code) {
    std::vector<int16_t> expected;
    for (int16_t s : samples) expected.push_back(ThermocoupleSample(kThermocoupleTable[code], s, 1, 1, 0, 0));
    EXPECT_EQ(Convert({I16(code), I16(1), I16(1), Dest()}, samples), expected) << code;
  }
}

TEST_F(Thermo, Refusals) {
  int src = board.CreatePipe(kI16Pipe), dest = board.CreatePipe(kI16Pipe), t = board.CreateTrigger();
  board.CreateVariable("v", kI16Var, 0);
  auto P = [&](int id) { return Pipe(kI16Pipe, id); };
  struct Case {
    std::vector<ParamValue> params;
    std::string console;
  };
  const std::vector<Case> cases = {
      {{P(src), Str("k"), I16(1), I16(1), P(dest)}, ParamError(6, 2)},
      {{P(src), Str("KK"), I16(1), I16(1), P(dest)}, ParamError(6, 2)},
      {{P(src), I16(10), I16(1), I16(1), P(dest)}, ParamError(6, 2)},
      {{P(src), I16(-1), I16(1), I16(1), P(dest)}, ParamError(6, 2)},
      {{P(src), I16(2), I16(1), I16(0), P(dest)}, ParamError(6, 4)},
      {{P(src), I16(2), I16(1), I16(-32768), P(dest)}, ParamError(6, 4)},
      {{P(src), I16(2), I16(1), I16(1), Trig(t)}, ParamError(10, 5)},
      {{P(src), I16(2), I16(1), I16(1), Trig(t), P(dest)}, ParamError(10, 5)},
      {{P(src), I16(2), I16(1), I16(1), P(dest), Trig(t)}, ParamError(10, 6)},
      {{P(src), I16(2), I16(1), I16(1), ParamValue::Variable(kI16Var, "v"), P(dest), Trig(t)}, ParamError(10, 7)},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal("THERMO", c.params), c.console);
}

}  // namespace
}  // namespace zavl::test
