// Board data over the PCI transfer areas of the running system: devhost with a
// simulated board and its board process, scmd and TrovixService, reached
// through the client library from this program.
// - 64 KiB `ZavBufferGetEx` reads of a pipe the board filled outside the
//   timing, beside a raw Unix-socket stream of the same bytes in 64 KiB reads.
// - FFT samples per second from a client writer through the board to a client
//   reader, by DMA and by PIO, beside the same command with its pipes fed and
//   drained inside one simulated ZAVL.
#include "raw_unix_peer.h"
#include "running_system.h"

#include <platform/kernel.h>
#include <testsupport/child_process.h>
#include <zavio32.h>
#include <zavl/zavl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using trovix::e2e::RunningSystem;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

constexpr int32_t kRead = 65536;
constexpr int kFftPower = 10;  // 1024-point spectra
constexpr int kFftChunk = 32768;  // samples a client writes before it reads their spectra
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

[[noreturn]] void Fail(const std::string& what) {
  char text[1024] = {};
  ZavLastErrorTextGetA(text, sizeof text);
  std::fprintf(stderr, "%s (%s)\n", what.c_str(), text);
  std::exit(1);
}

bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  ChildProcess child((BinDir() / tool).string(), args);
  return child.Wait(trovix::e2e::WaitLimit()) == 0;
}

// One simulated board, Zav0, loaded and ready; the service restarts it in PIO
// mode on request.
struct Board {
  RunningSystem system{false};

  Board() {
    if (!system.ok()) Fail("the system did not start: " + system.error());
    const auto zavl = system.root() / "drive_c" / "Zavl";
    std::filesystem::create_directories(zavl);
    RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000");
    RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl");
    const std::string eeprom = (system.root() / "eeprom.bin").string();
    if (!Tool("zavimage", {(zavl / "ZAVL3000.BIN").string(), "--library", (BinDir() / "zavl@0300@0100.zlm").string(),
                           "--model", "ZAV3000/2"}) ||
        !Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}))
      Fail("the board files were not made");
    if (system.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) Fail("no board: " + system.error());
    if (!system.StartService()) Fail("the service did not start: " + system.error());
    Ready();
  }

  void Ready() {
    bool ready = trovix::e2e::WaitUntil([] {
      HZAV board = ZavHandleOpenA("\\\\.\\Zav0", 0x20000000);
      if (board) ZavHandleClose(board);
      return board != nullptr;
    });
    if (!ready) Fail("Zav0 did not come up: " + system.DaemonOutput());
  }

  void Pio() {
    if (pio) return;
    RunningSystem::SetNumber("Software\\Veltrane Laboratories\\Zavs\\Z4711", "BusMasterDma", 0);
    if (!system.StopService() || !system.StartService()) Fail("the service did not restart");
    Ready();
    pio = true;
  }

  bool pio = false;
};

Board& TheBoard() {
  static Board board;
  return board;
}

HZAV Open(const std::string& name, uint32_t flags) {
  HZAV handle = ZavHandleOpenA(("\\\\.\\Zav0\\" + name).c_str(), flags);
  if (!handle) Fail(name + " did not open: " + std::to_string(GetLastError()));
  return handle;
}

// A pair of pipes made while none is open, a module installed from its file
// and a command started by a console line (COMMAND names the pipes "IN" and
// "OUT"); made once per run, as the board keeps its modules.
struct Stream {
  HZAV in = nullptr, out = nullptr;
  std::string inName, outName;

  Stream(int number, const char* module, std::string command, const std::string& outType)
      : inName("Cp" + std::to_string(number) + "In"), outName("Cp" + std::to_string(number + 1) + "Out") {
    if (ZavComPipeCreateA(("\\\\.\\Zav0\\" + inName + " [type=word maxsize=65536]").c_str()) != 1 ||
        ZavComPipeCreateA(("\\\\.\\Zav0\\" + outName + " [type=" + outType + " maxsize=65536]").c_str()) != 1)
      Fail("pipes not made: " + std::to_string(GetLastError()));
    command.replace(command.find("IN"), 2, inName);
    command.replace(command.find("OUT"), 3, outName);
    HZAV board = ZavHandleOpenA("\\\\.\\Zav0", 0x40000000);
    std::FILE* file = std::fopen((BinDir() / module).string().c_str(), "rb");
    std::vector<unsigned char> bytes;
    for (int c; file && (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
    if (file) std::fclose(file);
    std::string key = std::string("ZavlModuleInstall_sys ") + std::string(module).substr(0, 6);
    TZavHandleQueryA record{28, key.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()), 3};
    if (!board) Fail("Zav0 did not open");
    // Installed once per board start; a second stream finds it there.
    if (!ZavHandleConfigA(board, &record) && GetLastError() != 0xE2000401) Fail(key + " failed");
    ZavHandleClose(board);
    HZAV console = Open("$SysIn", 0x40000000);
    std::string line = command + "\r";
    TZavBufferPutEx put{24, static_cast<int32_t>(line.size()), 0, 5000, 1, 0};
    if (ZavBufferPutEx(console, &put, line.data()) != static_cast<int32_t>(line.size())) Fail("no command line");
    ZavHandleClose(console);
  }

  // Open only while a benchmark runs: a board with an open pipe makes no pipes.
  void Attach() {
    out = Open(outName, 0x80000000);
    in = Open(inName, 0x40000000);
  }
  void Detach() {
    ZavHandleClose(in);
    ZavHandleClose(out);
  }

  void Put(const void* data, int32_t bytes) {
    for (int32_t done = 0; done < bytes;) {
      TZavBufferPutEx put{24, bytes - done, 0, 10000, 2, 0};
      int32_t n = ZavBufferPutEx(in, &put, static_cast<const char*>(data) + done);
      if (n <= 0) Fail("write failed");
      done += n;
    }
  }
  bool Get(void* data, int32_t bytes) {
    TZavBufferGetEx get{28, bytes, bytes, 0, 0, 10000, 4};
    return ZavBufferGetEx(out, &get, data) == bytes;
  }
};

std::vector<int16_t> Samples(size_t count) {
  std::vector<int16_t> samples(count);
  uint32_t seed = 12345;
  for (int16_t& sample : samples) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<int16_t>(static_cast<int>((seed >> 16) % 2001) - 1000);
  }
  return samples;
}

// The board's TADD fills its output with 64 KiB while the timing pauses; the
// timed part is one `ZavBufferGetEx` of it.
void BM_ZavBufferGetEx64KiBOfABoardPipe(benchmark::State& state) {
  TheBoard();
  static Stream stream(2, "ZTEST3@0104@0100.zlm", "TADD IN, 1, OUT", "word");
  stream.Attach();
  std::vector<int16_t> values(kRead / 2, 7);
  std::vector<char> buffer(kRead);
  for (auto _ : state) {
    state.PauseTiming();
    stream.Put(values.data(), kRead);
    if (!trovix::e2e::WaitUntil([&] { return ZavInputAvail(stream.out) >= kRead; }))
      Fail("the board filled " + std::to_string(ZavInputAvail(stream.out)) + " bytes, " +
           std::to_string(ZavOutputSpace(stream.in)) + " free to it");
    state.ResumeTiming();
    if (!stream.Get(buffer.data(), kRead)) state.SkipWithError("read failed");
  }
  stream.Detach();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_ZavBufferGetEx64KiBOfABoardPipe)->UseRealTime();

// The baseline: 64 KiB go into a Unix stream socket while the timing pauses;
// the timed part reads them.
void BM_RawUnixStream64KiBReads(benchmark::State& state) {
  TheBoard();
  std::vector<char> buffer(kRead);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) Fail("no socket pair");
  int size = 4 * kRead;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t done = 0; done < buffer.size();) {
      ssize_t n = write(pair[0], buffer.data() + done, buffer.size() - done);
      if (n <= 0) Fail("socket write failed");
      done += static_cast<size_t>(n);
    }
    state.ResumeTiming();
    if (!trovix::bench::RawPeer::ReadAll(pair[1], buffer.data(), buffer.size())) state.SkipWithError("read failed");
  }
  close(pair[0]);
  close(pair[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_RawUnixStream64KiBReads)->UseRealTime();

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
