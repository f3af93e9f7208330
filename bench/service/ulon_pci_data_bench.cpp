// 64 KiB reads of a simulated PCI board's pipe through UlonS on UlonK, beside
// the same reads through TrovixService on its kernel driver, in one run. Each
// server runs in a system of its own (its own root, devhost, scmd); one system
// runs at a time, and the same client library reads from both, so the figures
// differ by the server and driver alone. On a busy machine run it with
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true.
#include "pci_board_bench.h"
#include "running_system.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using trovix::bench::Stream;
using trovix::e2e::RunningSystem;
using trovix::e2e::SystemOptions;
using trovix::test::BinDir;

constexpr int32_t kRead = 65536;

SystemOptions Options(bool previousGeneration) {
  if (previousGeneration) return trovix::e2e::PreviousGenerationSystem();
  SystemOptions options;
  options.startService = false;
  return options;
}

// One system with one board, Zav0, ready, and the test module's TADD copying
// one pipe to another.
struct Board {
  RunningSystem system;
  std::unique_ptr<Stream> stream;

  explicit Board(bool previousGeneration) : system(Options(previousGeneration)) {
    trovix::bench::PciBoardUp(system);
    stream = std::make_unique<Stream>(2, "ZTEST3@0104@0100.zlm", "TADD IN, 1, OUT", "word");
    stream->Attach();
  }
  ~Board() { stream->Detach(); }
};

// The system of the server asked for; the other one ends first, as both would
// serve the same endpoint.
Board& TheBoard(bool previousGeneration) {
  static std::unique_ptr<Board> board;
  static bool current = false;
  if (!board || current != previousGeneration) {
    board.reset();
    board = std::make_unique<Board>(previousGeneration);
    current = previousGeneration;
  }
  return *board;
}

// 64 KiB the board's TADD gave back, read in one call.
void ReadsOfABoardPipe(benchmark::State& state, bool previousGeneration) {
  trovix::bench::FilledPipeReads(state, *TheBoard(previousGeneration).stream, kRead);
}

void BM_TrovixService64KiBPipeReads(benchmark::State& state) { ReadsOfABoardPipe(state, false); }
void BM_UlonS64KiBPipeReads(benchmark::State& state) { ReadsOfABoardPipe(state, true); }
BENCHMARK(BM_TrovixService64KiBPipeReads)->UseManualTime()->Iterations(trovix::bench::kFilledReads);
BENCHMARK(BM_UlonS64KiBPipeReads)->UseManualTime()->Iterations(trovix::bench::kFilledReads);

}  // namespace

BENCHMARK_MAIN();
