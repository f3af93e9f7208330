// One arithmetic kernel of a command module, run natively and on the emulated board CPU in
// the same run; the emulated figure carries the ratio to the native one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "zavl/zavl.h"

namespace {

constexpr int kValues = 4096;

std::vector<uint32_t> KernelArgs(uint32_t data, double gain, double offset) {
  uint32_t g[2], o[2];
  std::memcpy(g, &gain, 8);
  std::memcpy(o, &offset, 8);
  return {data, kValues, g[0], g[1], o[0], o[1]};
}

double NativeNanoseconds(std::vector<double>& data, int repeats) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) {
    ScaleOffset(data.data(), kValues, 0.999, 0.001);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_ScaleOffsetNative(benchmark::State& state) {
  std::vector<double> data(kValues, 1.0);
  for (auto _ : state) {
    ScaleOffset(data.data(), kValues, 0.999, 0.001);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ScaleOffsetNative);

void BM_ScaleOffsetEmulated(benchmark::State& state) {
  zavl::ZavlOptions options;
  options.libraryDir = TROVIX_BIN_DIR;
  zavl::Zavl board(options);
  int module = board.LoadModule(std::string(TROVIX_BIN_DIR) + "/ZTEST3@0104@0100.zlm");
  uint32_t function = board.ExportAddress(module, "_KernelScaleOffset@24");
  uint32_t data = board.AllocBoardMemory(kValues * sizeof(double));
  double* host = reinterpret_cast<double*>(board.cpu().Host(data));
  for (int i = 0; i < kValues; ++i) host[i] = 1.0;
  std::vector<uint32_t> args = KernelArgs(data, 0.999, 0.001);
  double emulated = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    board.CallGuest(function, args);
    emulated += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++calls;
  }
  std::vector<double> native(kValues, 1.0);
  double nativeNs = NativeNanoseconds(native, 2000);
  // Same inputs, same arithmetic: the results agree.
  std::vector<double> check(kValues, 1.0);
  for (int64_t i = 0; i < calls; ++i) ScaleOffset(check.data(), kValues, 0.999, 0.001);
  if (std::memcmp(check.data(), host, sizeof(double) * kValues) != 0) state.SkipWithError("results differ");
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["native_ns"] = nativeNs;
  state.counters["emulated_ns"] = emulated / static_cast<double>(calls);
  state.counters["ratio"] = emulated / static_cast<double>(calls) / nativeNs;
}
BENCHMARK(BM_ScaleOffsetEmulated);

}  // namespace

BENCHMARK_MAIN();
