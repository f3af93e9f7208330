// Board data over the PCI transfer areas of the running system: devhost with a
// simulated board and its board process, scmd and TrovixService, reached
// through the client library from this program.
// - 64 KiB `ZavBufferGetEx` reads of a pipe the board filled outside the
//   timing, beside a raw Unix-socket stream of the same bytes in 64 KiB reads:
//   written by the reading thread itself just before, and written by a peer
//   thread while the reader waits as the pipe's reader does; and a plain
//   64 KiB copy of bytes another thread just wrote, no call at all.
// - FFT samples per second from a client writer through the board to a client
//   reader, by DMA and by PIO, beside the same command with its pipes fed and
//   drained inside one simulated ZAVL.
#include "pci_board_bench.h"
#include "raw_unix_peer.h"
#include "running_system.h"

#include <platform/kernel.h>
#include <zavio32.h>
#include <zavl/zavl.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using trovix::e2e::RunningSystem;
using trovix::test::BinDir;
using trovix::bench::Fail;
using trovix::bench::Stream;

constexpr int32_t kRead = 65536;
constexpr int kFftPower = 10;  // 1024-point spectra
constexpr int kFftChunk = 32768;  // samples a client writes before it reads their spectra

// One simulated board, Zav0, loaded and ready; the service restarts it in PIO
// mode on request.
struct Board {
  RunningSystem system{false};

  Board() { trovix::bench::PciBoardUp(system); }

  void Pio() {
    if (pio) return;
    RunningSystem::SetNumber("Software\\Veltrane Laboratories\\Zavs\\Z4711", "BusMasterDma", 0);
    if (!system.StopService() || !system.StartService()) Fail("the service did not restart");
    trovix::bench::WaitForZav0(system);
    pio = true;
  }

  bool pio = false;
};

Board& TheBoard() {
  static Board board;
  return board;
}

std::vector<int16_t> Samples(size_t count) {
  std::vector<int16_t> samples(count);
  uint32_t seed = 12345;
  for (int16_t& sample : samples) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<int16_t>(static_cast<int>((seed >> 16) % 2001) - 1000);
  }
  return samples;
}

// The board's TADD fills its output with 64 KiB; the figure is one
// `ZavBufferGetEx` of it.
void BM_ZavBufferGetEx64KiBOfABoardPipe(benchmark::State& state) {
  TheBoard();
  static Stream stream(2, "ZTEST3@0104@0100.zlm", "TADD IN, 1, OUT", "word");
  stream.Attach();
  trovix::bench::FilledPipeReads(state, stream, kRead);
  stream.Detach();
}
BENCHMARK(BM_ZavBufferGetEx64KiBOfABoardPipe)->UseManualTime()->Iterations(trovix::bench::kFilledReads);

// A Unix stream pair whose buffers hold a few reads.
void StreamPair(int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) Fail("no socket pair");
  int size = 4 * kRead;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The baseline: 64 KiB go into a Unix stream socket; the figure is their read,
// clocked as the pipe's.
void BM_RawUnixStream64KiBReads(benchmark::State& state) {
  TheBoard();
  std::vector<char> buffer(kRead);
  int pair[2];
  StreamPair(pair);
  for (auto _ : state) {
    if (!WriteAll(pair[0], buffer)) Fail("socket write failed");
    const auto start = std::chrono::steady_clock::now();
    const bool read = trovix::bench::RawPeer::ReadAll(pair[1], buffer.data(), buffer.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!read) state.SkipWithError("read failed");
  }
  close(pair[0]);
  close(pair[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_RawUnixStream64KiBReads)->UseManualTime()->Iterations(trovix::bench::kFilledReads);

// The same read where its bytes come as the board's do: another thread writes
// them, and the reader waits for them as the pipe's reader waits for its fill
// (a look every millisecond).
void BM_RawUnixStream64KiBReadsFromAPeer(benchmark::State& state) {
  TheBoard();
  std::vector<char> buffer(kRead);
  int pair[2];
  StreamPair(pair);
  std::mutex lock;
  std::condition_variable wake;
  int asked = 0;
  std::thread peer([&] {
    std::vector<char> bytes(kRead, 7);
    for (int round = 1;; ++round) {
      {
        std::unique_lock hold(lock);
        wake.wait(hold, [&] { return asked != round - 1; });
        if (asked < 0) return;
      }
      if (!WriteAll(pair[0], bytes)) return;
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard hold(lock);
      ++asked;
    }
    wake.notify_one();
    if (!trovix::test::WaitUntil(
            [&] {
              int queued = 0;
              return ioctl(pair[1], FIONREAD, &queued) == 0 && queued >= kRead;
            },
            trovix::e2e::WaitLimit(), std::chrono::milliseconds(1)))
      Fail("the peer did not write");
    const auto start = std::chrono::steady_clock::now();
    const bool read = trovix::bench::RawPeer::ReadAll(pair[1], buffer.data(), buffer.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!read) state.SkipWithError("read failed");
  }
  {
    std::lock_guard hold(lock);
    asked = -1;
  }
  wake.notify_one();
  peer.join();
  close(pair[0]);
  close(pair[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_RawUnixStream64KiBReadsFromAPeer)->UseManualTime()->Iterations(trovix::bench::kFilledReads);

// No call at all: a plain 64 KiB copy of bytes another thread wrote into
// memory just before, as the board's bytes lie in the mapped ring before a
// read. The floor of any read whose data is already there.
void BM_PlainCopy64KiBWrittenByAnotherThread(benchmark::State& state) {
  TheBoard();
  std::vector<char> ring(kRead), buffer(kRead);
  std::atomic<int> asked{0}, done{0};
  std::thread peer([&] {
    for (int round = 1;; ++round) {
      int want;
      while ((want = asked.load(std::memory_order_acquire)) == round - 1) std::this_thread::yield();
      if (want < 0) return;
      std::memset(ring.data(), round & 0xff, ring.size());
      done.store(round, std::memory_order_release);
    }
  });
  int round = 0;
  for (auto _ : state) {
    asked.store(++round, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != round) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(buffer.data(), ring.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  asked.store(-1, std::memory_order_release);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_PlainCopy64KiBWrittenByAnotherThread)->UseManualTime()->Iterations(trovix::bench::kFilledReads);

// FFT mode 4 (power of int16 samples as int32), 1024 points, Hann window: a
// chunk of samples written, then its spectra read.
void FftThroughTheBoard(benchmark::State& state, bool pio) {
  if (pio) TheBoard().Pio();
  else TheBoard();
  const std::string command = "FFT 4, " + std::to_string(kFftPower) + ", 1, IN, OUT";
  static Stream dma(4, "ZCMDS3@0104@0152.zlm", command, "long");
  Stream* made = &dma;
  if (pio) {
    static Stream afterRestart(6, "ZCMDS3@0104@0152.zlm", command, "long");
    made = &afterRestart;
  }
  Stream& stream = *made;
  stream.Attach();
  std::vector<int16_t> samples = Samples(kFftChunk);
  std::vector<int32_t> spectra(kFftChunk / 2);
  for (auto _ : state) {
    stream.Put(samples.data(), kFftChunk * 2);
    if (!stream.Get(spectra.data(), kFftChunk * 2)) state.SkipWithError("spectra missing");
  }
  stream.Detach();
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFftChunk, benchmark::Counter::kIsRate);
}

void BM_FftThroughTheBoardDma(benchmark::State& state) { FftThroughTheBoard(state, false); }
BENCHMARK(BM_FftThroughTheBoardDma)->UseRealTime();

// The baseline: the same command on a ZAVL simulated in this process, its
// pipes fed and drained directly.
void BM_FftInsideOneZavl(benchmark::State& state) {
  zavl::ZavlOptions options;
  options.libraryDir = BinDir().string();
  zavl::Zavl native(options);
  if (!native.InstallModule(native.LoadModule((BinDir() / "ZCMDS3@0104@0152.zlm").string())).installed)
    Fail("ZCMDS3 not installed");
  const int source = native.CreatePipe(zavl::kI16Pipe), power = native.CreatePipe(zavl::kI32Pipe);
  auto constant = [](double v) { return zavl::ParamValue::Constant(zavl::kI16Const, v); };
  native.StartCommand("FFT", {constant(4), constant(kFftPower), constant(1),
                              zavl::ParamValue::Pipe(zavl::kI16Pipe, source), zavl::ParamValue::Pipe(zavl::kI32Pipe, power)});
  std::vector<int16_t> samples = Samples(kFftChunk);
  std::vector<int32_t> spectra(kFftChunk / 2);
  for (auto _ : state) {
    size_t written = 0, read = 0;
    while (read < spectra.size()) {
      if (written < samples.size()) written += native.PipeWrite(source, samples.data() + written, samples.size() - written);
      native.RunUntilIdle();
      size_t got = native.PipeRead(power, spectra.data() + read, spectra.size() - read);
      if (!got && written == samples.size()) {
        state.SkipWithError("spectra missing");
        break;
      }
      read += got;
    }
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFftChunk, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FftInsideOneZavl)->UseRealTime();

// PIO last: it restarts the service with the board's DMA off.
void BM_FftThroughTheBoardPio(benchmark::State& state) { FftThroughTheBoard(state, true); }
BENCHMARK(BM_FftThroughTheBoardPio)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
