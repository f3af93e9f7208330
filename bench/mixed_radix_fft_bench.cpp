// The module's transform engine against FFTW on the same data, double complex; plans, set-up
// and the engine's rotation table are made outside the timing. Each size runs both, so every
// figure has its baseline.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <memory>
#include <random>
#include <vector>

#include "mixed_radix_fft.h"

namespace {

void Fill(std::vector<double>& re, std::vector<double>& im) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> d(-1, 1);
  for (size_t i = 0; i < re.size(); ++i) {
    re[i] = d(gen);
    im[i] = d(gen);
  }
}

void Engine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> re(n), im(n);
  Fill(re, im);
  auto fft = std::make_unique<MixedRadixFft>();
  if (!fft->Setup(0, n, n, n, 1)) {
    state.SkipWithError("length refused");
    return;
  }
  // The rotation table, like FFTW's plan, is made outside the timing.
  std::vector<double> table(fft->RotationTableBytes() / sizeof(double));
  if (!table.empty()) fft->AttachRotationTable(table.data());
  for (auto _ : state) {
    fft->Transform(re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void Fftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* data = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  std::vector<double> re(n), im(n);
  Fill(re, im);
  for (int i = 0; i < n; ++i) {
    data[i][0] = re[i];
    data[i][1] = im[i];
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  fftw_destroy_plan(plan);
  fftw_free(data);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int k = 10; k <= 16; ++k) b->Arg(1 << k);
  for (int n : {1000, 3 * 4096, 15625, 360, 10000, 17 * 19 * 16}) b->Arg(n);
}

BENCHMARK(Engine)->Apply(Sizes);
BENCHMARK(Fftw)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
