// The module's transform engine against FFTW on the same data, double complex, size by size:
// the engine, FFTW with a patient plan (FFTW_PATIENT, its best), a measured one (FFTW_MEASURE)
// and an estimated one (FFTW_ESTIMATE). The FFTW is the one installed (libfftw3-dev); the
// program prints its version and the SIMD its codelets were built for before the figures. Plans, set-up and the engine's rotation table are made outside the timing,
// and the data is written after planning, since measuring overwrites the arrays.
//
// Transforms run in place over and over; the engine's forward transform scales by 1/n and
// FFTW's does not, so left alone the values would sink into subnormals or rise to infinity
// and the figures would time those. The data is written back every kRefill transforms, with
// the clock stopped. Compare medians: --benchmark_repetitions=7 --benchmark_report_aggregates_only.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mixed_radix_fft.h"

namespace {

constexpr int64_t kRefill = 16;

struct Input {
  std::vector<double> re, im;
  explicit Input(int n) : re(n), im(n) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> d(-1, 1);
    for (int i = 0; i < n; ++i) {
      re[i] = d(gen);
      im[i] = d(gen);
    }
  }
};

// Runs transform() once per iteration; refill() rewrites the data outside the timing.
template <typename Transform, typename Refill>
void Run(benchmark::State& state, int n, Transform transform, Refill refill) {
  refill();
  int64_t sinceRefill = 0;
  for (auto _ : state) {
    if (sinceRefill == kRefill) {
      state.PauseTiming();
      refill();
      sinceRefill = 0;
      state.ResumeTiming();
    }
    transform();
    ++sinceRefill;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void Engine(benchmark::State& state, int n) {
  const Input input(n);
  std::vector<double> re(n), im(n);
  auto fft = std::make_unique<MixedRadixFft>();
  if (!fft->Setup(0, n, n, n, 1)) {
    state.SkipWithError("length refused");
    return;
  }
  // The rotation table, like FFTW's plan, is made outside the timing.
  std::vector<double> table(fft->RotationTableBytes() / sizeof(double));
  if (!table.empty()) fft->AttachRotationTable(table.data());
  Run(
      state, n, [&] { fft->Transform(re.data(), im.data()); },
      [&] {
        re = input.re;
        im = input.im;
      });
}

void Fftw(benchmark::State& state, int n, unsigned flags) {
  const Input input(n);
  fftw_complex* data = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, flags);
  Run(
      state, n, [&] { fftw_execute(plan); },
      [&] {
        for (int i = 0; i < n; ++i) {
          data[i][0] = input.re[i];
          data[i][1] = input.im[i];
        }
      });
  fftw_destroy_plan(plan);
  fftw_free(data);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Which FFTW, and which SIMD its codelets use: a plan's printout names them (e.g. "n1fv_32_avx").
  {
    fftw_complex* data = fftw_alloc_complex(4096);
    fftw_plan plan = fftw_plan_dft_1d(4096, data, data, FFTW_FORWARD, FFTW_MEASURE);
    char* printed = fftw_sprint_plan(plan);
    std::fprintf(stderr, "%s; the measured plan of 4096: %s\n", fftw_version, printed ? printed : "?");
    std::free(printed);
    fftw_destroy_plan(plan);
    fftw_free(data);
  }
  // Each size's four figures side by side, so every ratio comes from one stretch of the run.
  std::vector<int> sizes;
  for (int k = 10; k <= 16; ++k) sizes.push_back(1 << k);
  for (int n : {1000, 3 * 4096, 15625, 360, 10000, 17 * 19 * 16}) sizes.push_back(n);
  for (int n : sizes) {
    const std::string size = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("Engine" + size).c_str(), [n](benchmark::State& s) { Engine(s, n); });
    benchmark::RegisterBenchmark(("FftwPatient" + size).c_str(),
                                 [n](benchmark::State& s) { Fftw(s, n, FFTW_PATIENT); });
    benchmark::RegisterBenchmark(("FftwMeasure" + size).c_str(),
                                 [n](benchmark::State& s) { Fftw(s, n, FFTW_MEASURE); });
    benchmark::RegisterBenchmark(("FftwEstimate" + size).c_str(),
                                 [n](benchmark::State& s) { Fftw(s, n, FFTW_ESTIMATE); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
