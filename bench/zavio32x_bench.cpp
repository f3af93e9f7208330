// ZavInputAvail through the run-time binding's slot beside a direct call of the library's
// entry point, in the same run. The library is the test stand-in beside this program.
#include <common/Zavio32x.h>

#include <platform/kernel.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

const auto kHandle = reinterpret_cast<Zavio32x::HZAV>(std::uintptr_t{1});

void BM_InputAvailThroughSlot(benchmark::State& state) {
  Zavio32x::Zavio32Load();
  for (auto _ : state) benchmark::DoNotOptimize(Zavio32x::ZavInputAvail(kHandle));
}
BENCHMARK(BM_InputAvailThroughSlot);

void BM_InputAvailDirect(benchmark::State& state) {
  HMODULE library = LoadLibraryA("zavio32.dll");
  auto direct = reinterpret_cast<int32_t (*)(void*)>(reinterpret_cast<void*>(GetProcAddress(library, "ZavInputAvail")));
  if (!direct) {
    state.SkipWithError("no ZavInputAvail beside the program");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(direct(kHandle));
  FreeLibrary(library);
}
BENCHMARK(BM_InputAvailDirect);

}  // namespace

BENCHMARK_MAIN();
