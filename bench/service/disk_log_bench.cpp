// Disk logging in the service against a plain sequential write: a server
// session logs a board pipe into a file of the data folder, closes included.
// The main row's pipe "Cp4Out" is fed on the board by its native source, as a
// converter feeds an acquisition pipe; the second row logs "Cp2Out", the test
// module's TADD on the board's emulated CPU, fed by a server feeding session
// repeating a file into "Cp2In". Beside them the same bytes in the same block
// size written to the same folder with the file calls, buffered and without
// buffering (block transfer) from a buffer in large pages; and each pipe drained without any disk, which
// tells whether the pipe or the engine is short when logging misses; and the
// same session in this process logging a pipe that answers from memory,
// which is the engine alone against the plain write, also with block transfer
// on a drive of the host's own 512-byte sectors beside the plain unbuffered
// write on that drive; the baseline of that session, the plain unbuffered write
// of as many buffers as its pool holds, each filled by a second thread before
// it is written, on both drives; the unbuffered plain
// write from small pages and taking its blocks in turn from as many buffers as
// a session's pool holds, which is what pages and that much memory cost the
// disk path of this machine;
// and TADD in a ZAVL simulated in this process, its pipes fed and drained
// directly, which is the most the board's emulated CPU gives the pipe whatever
// the PCI path does.
// Bytes per figure: TROVIX_DISK_BENCH_BYTES, else at least 1 GiB and twice what
// the page cache may hold dirty before writers wait for the disk, so that the
// buffered rows measure the disk, not a copy into memory (a plain write of less
// only fills the cache); the TADD rows, at the emulated CPU's pace, move 1 GiB at
// most. The rows start once the board's emulated CPU has filled TADD's pipes,
// and the rows the source, the memory sessions and the plain writes give warm
// up first, so a session meets the disk in the state its floor meets it.
#include "running_system.h"
#include "tadd_board.h"

#include <buffer_memory.h>
#include <disk_io_session.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <zavio32.h>
#include <zavl/zavl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kBlock = 1 << 20;  // file buffer and write size
constexpr int32_t kRead = 1 << 18;   // pipe reads
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr double kWarmUp = 0.5;      // seconds

int64_t ReadNumber(const char* path) {
  int64_t value = 0;
  std::ifstream(path) >> value;
  return value;
}

// What the kernel lets writers dirty before they wait for writeback:
// vm.dirty_bytes, else vm.dirty_ratio percent of the memory.
int64_t DirtyLimit() {
  if (int64_t bytes = ReadNumber("/proc/sys/vm/dirty_bytes")) return bytes;
  const int64_t memory = int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE);
  return memory / 100 * ReadNumber("/proc/sys/vm/dirty_ratio");
}

int64_t Bytes() {
  const char* text = std::getenv("TROVIX_DISK_BENCH_BYTES");
  const int64_t bytes =
      text ? std::strtoll(text, nullptr, 0) : std::max(kGiB, (2 * DirtyLimit() + kGiB - 1) / kGiB * kGiB);
  return bytes / kBlock * kBlock;
}

int64_t TaddBytes() { return std::min(Bytes(), kGiB); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: 0x%08X\n", what.c_str(), static_cast<unsigned>(GetLastError()));
  std::exit(1);
}

// Each figure starts on a quiet disk: the file of the last iteration is
// removed and everything written before is on the disk, untimed. Otherwise a
// figure pays for freeing (and discarding) the last file at its open and for
// flushing what the row before it left in the page cache.
void QuietStart(benchmark::State& state, const char* file) {
  state.PauseTiming();
  DeleteFileA(file);
  ::sync();
  state.ResumeTiming();
}

constexpr const char* kSourcePipe = "Cp4Out";

// The system with the board, its native source on "Cp4Out", and a feeding session that keeps "Cp2In"
// full for the whole run.
struct Board {
  trovix::e2e::RunningSystem system{false};
  HZAV feed = nullptr;

  Board() {
    if (!system.ok()) Fail("the system did not start: " + system.error());
    const std::string failed = trovix::e2e::TaddBoardStart(system);
    if (!failed.empty()) Fail(failed);
    // Pipes are made while none is open.
    const std::string source = std::string(trovix::e2e::kTaddBoard) + kSourcePipe;
    if (!ZavComPipeCreateA((source + " [type=byte maxsize=4194304]").c_str())) Fail("source pipe");
    HZAV board = ZavHandleOpenA("\\\\.\\Zav0", 0x20000000);
    int32_t set = 0;
    const std::string key = std::string("ZavlPipeSource_sys ") + kSourcePipe;
    TZavHandleQueryA query{28, key.c_str(), &set, 4, 3};
    if (!board || !ZavHandleQueryA(board, &query) || set != 1) Fail("native source");
    ZavHandleClose(board);
    std::vector<int16_t> values(1 << 21);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i % 16384);
    HANDLE file = CreateFileA("D:\\Feed\\source.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, values.data(), static_cast<DWORD>(values.size() * 2), &written, nullptr))
      Fail("source file");
    CloseHandle(file);
    feed = ZavHandleOpenA((std::string(trovix::e2e::kTaddBoard) + "Cp2In").c_str(), 0x10000000);
    TZavPipeDiskFeedA record{};
    record.iStructSize = sizeof record;
    record.iFlags = 0x01 | 0x08;  // in the service, repeating
    record.FileName = "D:\\Feed\\source.bin";
    record.iShareMode = FILE_SHARE_READ;
    record.iFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    record.iBlockSize = kBlock;
    TZavBufferPutEx write{sizeof(TZavBufferPutEx), kRead, 0, 1000, 2, 0};
    if (!feed || !ZavPipeDiskFeedA(feed, &record, &write)) Fail("feeding");
    Settle();
  }

  // The board's emulated CPU fills TADD's pipes for seconds after the start,
  // taking the board's time from the native source: every row would pay for
  // it. The pipes are full when the feed has taken nothing for a while.
  void Settle() {
    constexpr std::chrono::milliseconds kQuiet{500}, kLongest{60000};
    const auto end = std::chrono::steady_clock::now() + kLongest;
    int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      int64_t count = -1;
      TZavHandleQueryA query{28, "ZavDiskIoCount [zavio]", &count, 8, 3};
      if (!ZavHandleQueryA(feed, &query)) Fail("feeding count");
      const auto now = std::chrono::steady_clock::now();
      if (count != last) {
        last = count;
        since = now;
      } else if (now - since >= kQuiet) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail("TADD's pipes did not fill");
  }
};

Board& TheBoard() {
  static Board board;
  return board;
}

std::string OutPipe(bool tadd) { return std::string(trovix::e2e::kTaddBoard) + (tadd ? "Cp2Out" : kSourcePipe); }

// A logging request: with or without block transfer, `bytes` into `name`, which
// must outlive it.
TZavPipeDiskLogA LogRequest(const char* name, bool block, int64_t bytes) {
  TZavPipeDiskLogA log{};
  log.iStructSize = sizeof log;
  log.iFlags = block ? 0x20 : 0;
  log.FileName = name;
  log.iShareMode = FILE_SHARE_READ;
  log.iCreationDisposition = CREATE_ALWAYS;
  log.iFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
  log.i64MaxCount = bytes;
  log.iBlockSize = kBlock;
  return log;
}

constexpr const char* kLogged = "D:\\Log\\logged.bin";

void ServerLogs(benchmark::State& state, bool tadd) {
  TheBoard();
  const bool block = state.range(0);
  const int64_t bytes = tadd ? TaddBytes() : Bytes();
  for (auto _ : state) {
    QuietStart(state, kLogged);
    HZAV handle = ZavHandleOpenA(OutPipe(tadd).c_str(), 0x10000000);
    TZavPipeDiskLogA log = LogRequest(kLogged, block, bytes);
    log.iFlags |= 0x01;  // in the service
    TZavBufferGetEx read{sizeof(TZavBufferGetEx), 1, kRead, 0, 0, 1000, 1};
    if (!handle || !ZavPipeDiskLogA(handle, &log, &read)) Fail("logging");
    int32_t status = 1;
    while (status == 1) {
      TZavHandleQueryA query{28, "ZavDiskIoStatus [zavio]", &status, 4, 3};
      if (!ZavHandleQueryA(handle, &query)) Fail("logging status");
      if (status == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != 0 || !ZavHandleClose(handle)) Fail("logging end");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ServerLogsTheBoardSource(benchmark::State& state) { ServerLogs(state, false); }
BENCHMARK(BM_ServerLogsTheBoardSource)->ArgName("block")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUp);

// The bytes every read of the memory pipe gives, which the plain writes filled
// by a thread copy as well.
const std::vector<uint8_t>& ReadPattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> bytes(kRead);
    for (int32_t i = 0; i < kRead; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
  }();
  return pattern;
}

// A plain writer's buffers, each the size of a pool buffer with block transfer.
struct PlainBuffers {
  std::vector<uint8_t*> data;
  std::vector<size_t> mapped;
  PlainBuffers(int count, bool large) : data(count), mapped(count) {
    for (int b = 0; b < count; ++b) {
      data[b] = static_cast<uint8_t*>(
          trovix::diskio::BufferMemoryAlloc(kBlock + trovix::e2e::kTaddDriveSector, large, &mapped[b]));
      if (!data[b]) Fail("plain buffer");
    }
  }
  ~PlainBuffers() {
    for (size_t b = 0; b < data.size(); ++b) trovix::diskio::BufferMemoryFree(data[b], mapped[b]);
  }
  PlainBuffers(const PlainBuffers&) = delete;
  PlainBuffers& operator=(const PlainBuffers&) = delete;
};

HANDLE PlainFileCreate(const std::string& name, bool unbuffered) {
  HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | (unbuffered ? FILE_FLAG_NO_BUFFERING : 0), nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("plain file");
  return file;
}

void PlainBlockWrite(HANDLE file, const uint8_t* data) {
  DWORD written = 0;
  if (!WriteFile(file, data, kBlock, &written, nullptr) || written != static_cast<DWORD>(kBlock)) Fail("write");
}

// The plain write, from one buffer or in turn from as many as a logging
// session's pool holds at most, in small pages or, as the session's
// unbuffered buffers are, in large ones.
void PlainWrite(benchmark::State& state, bool block, int buffers, bool large, const std::string& folder = "D:\\Log") {
  TheBoard();
  const int64_t bytes = Bytes();
  const std::string name = folder + "\\plain.bin";
  PlainBuffers data(buffers, large);
  for (int b = 0; b < buffers; ++b)
    for (int32_t i = 0; i < kBlock; ++i) data.data[b][i] = static_cast<uint8_t>(i * 7 + b);
  for (auto _ : state) {
    QuietStart(state, name.c_str());
    HANDLE file = PlainFileCreate(name, block);
    for (int64_t n = 0; n < bytes / kBlock; ++n) PlainBlockWrite(file, data.data[n % buffers]);
    CloseHandle(file);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The baselines: buffered, and unbuffered from one buffer in large pages, the
// best an unbuffered write does here.
void BM_PlainSequentialWrite(benchmark::State& state) { PlainWrite(state, state.range(0), 1, state.range(0)); }
BENCHMARK(BM_PlainSequentialWrite)->ArgName("unbuffered")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUp);

// Not baselines: what the pool's own memory costs an unbuffered write here, in
// small pages as one buffer and as sixteen, and in large pages as sixteen.
void BM_PlainUnbufferedWriteInSmallPages(benchmark::State& state) { PlainWrite(state, true, state.range(0), false); }
BENCHMARK(BM_PlainUnbufferedWriteInSmallPages)->ArgName("buffers")->Arg(1)->Arg(trovix::diskio::kBufferPoolLargest)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_PlainUnbufferedWriteFrom16BuffersInLargePages(benchmark::State& state) {
  PlainWrite(state, true, trovix::diskio::kBufferPoolLargest, true);
}
BENCHMARK(BM_PlainUnbufferedWriteFrom16BuffersInLargePages)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// The baseline of a logging session whose pipe outruns the disk, the same work
// without the engine: `buffers` buffers in large pages (one, four, or as many
// as a session's pool holds), a second thread filling each from memory in the
// session's read size before it is written, and the writers taking them in
// turn, one write at a time or two under way. Nobody sleeps: each side spins
// on the other's counts. The floor is the best of these rows.
void PlainWriteFilledByAThread(benchmark::State& state, const std::string& folder) {
  TheBoard();
  const int64_t bytes = Bytes(), blocks = bytes / kBlock;
  const auto buffers = static_cast<int>(state.range(0));
  const auto writers = static_cast<int>(state.range(1));
  const std::string name = folder + "\\filled.bin";
  PlainBuffers data(buffers, true);
  const std::vector<uint8_t>& pattern = ReadPattern();
  for (auto _ : state) {
    QuietStart(state, name.c_str());
    HANDLE file = PlainFileCreate(name, true);
    std::atomic<int64_t> filled{0}, next{0};
    // Per buffer, one past the last block written from it.
    std::vector<std::atomic<int64_t>> writtenFrom(static_cast<size_t>(buffers));
    std::thread filler([&] {
      for (int64_t n = 0; n < blocks; ++n) {
        auto& slot = writtenFrom[static_cast<size_t>(n % buffers)];
        while (n >= buffers && slot.load(std::memory_order_acquire) <= n - buffers) std::this_thread::yield();
        for (int32_t at = 0; at < kBlock; at += kRead) std::memcpy(data.data[n % buffers] + at, pattern.data(), kRead);
        filled.store(n + 1, std::memory_order_release);
      }
    });
    auto write = [&] {
      for (int64_t n; (n = next.fetch_add(1)) < blocks;) {
        while (filled.load(std::memory_order_acquire) <= n) std::this_thread::yield();
        const uint64_t offset = static_cast<uint64_t>(n) * kBlock;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(file, data.data[n % buffers], kBlock, &written, &at) || written != static_cast<DWORD>(kBlock))
          Fail("write");
        writtenFrom[static_cast<size_t>(n % buffers)].store(n + 1, std::memory_order_release);
      }
    };
    std::vector<std::thread> others;
    for (int w = 1; w < writers; ++w) others.emplace_back(write);
    write();
    for (auto& other : others) other.join();
    filler.join();
    CloseHandle(file);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_PlainUnbufferedWriteFilledByAThread(benchmark::State& state) { PlainWriteFilledByAThread(state, "D:\\Log"); }
BENCHMARK(BM_PlainUnbufferedWriteFilledByAThread)
    ->ArgNames({"buffers", "writes"})
    ->ArgsProduct({{1, 4, trovix::diskio::kBufferPoolLargest}, {1, 2}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void PipeDrained(benchmark::State& state, bool tadd) {
  TheBoard();
  const int64_t bytes = tadd ? TaddBytes() : Bytes();
  std::vector<uint8_t> data(kRead);
  for (auto _ : state) {
    HZAV handle = ZavHandleOpenA(OutPipe(tadd).c_str(), 0x80000000);
    if (!handle) Fail("pipe");
    for (int64_t done = 0; done < bytes;) {
      TZavBufferGetEx read{sizeof(TZavBufferGetEx), 1, static_cast<int32_t>(std::min<int64_t>(kRead, bytes - done)),
                           0, 0, 1000, 1};
      const int32_t got = ZavBufferGetEx(handle, &read, data.data());
      if (got < 0) Fail("pipe read");
      done += got;
    }
    ZavHandleClose(handle);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_SourceDrainedWithoutDisk(benchmark::State& state) { PipeDrained(state, false); }
BENCHMARK(BM_SourceDrainedWithoutDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// The emulated CPU's pipe: its figures are the board CPU's, whatever the disk or PCI path does.
void BM_ServerLogsTheTaddPipe(benchmark::State& state) { ServerLogs(state, true); }
BENCHMARK(BM_ServerLogsTheTaddPipe)->ArgName("block")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaddPipeDrainedWithoutDisk(benchmark::State& state) { PipeDrained(state, true); }
BENCHMARK(BM_TaddPipeDrainedWithoutDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaddInsideOneZavl(benchmark::State& state) {
  zavl::ZavlOptions options;
  options.libraryDir = trovix::test::BinDir().string();
  zavl::Zavl board(options);
  if (!board.InstallModule(board.LoadModule((trovix::test::BinDir() / "ZTEST3@0104@0100.zlm").string())).installed)
    Fail("ZTEST3 not installed");
  const int in = board.CreatePipe(zavl::kI16Pipe), out = board.CreatePipe(zavl::kI16Pipe);
  board.StartCommand("TADD", {zavl::ParamValue::Pipe(zavl::kI16Pipe, in), zavl::ParamValue::Constant(zavl::kI16Const, 7),
                              zavl::ParamValue::Pipe(zavl::kI16Pipe, out)});
  std::vector<int16_t> values(kRead / 2), sums(kRead / 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i % 16384);
  for (auto _ : state) {
    size_t written = 0, read = 0;
    while (read < sums.size()) {
      if (written < values.size()) written += board.PipeWrite(in, values.data() + written, values.size() - written);
      board.RunUntilIdle();
      const size_t got = board.PipeRead(out, sums.data() + read, sums.size() - read);
      if (!got && written == values.size()) Fail("TADD gave no sums");
      read += got;
    }
    if (sums[1] != values[1] + 7) Fail("TADD sums wrong");
  }
  state.SetBytesProcessed(state.iterations() * kRead);
}
BENCHMARK(BM_TaddInsideOneZavl)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pipe that has every read's bytes at once.
HZAV MemoryOpen(const char*, uint32_t) { return reinterpret_cast<HZAV>(1); }
int32_t MemoryClose(HZAV) { return 1; }
int32_t MemoryGet(HZAV, TZavBufferGetEx* get, void* data) {
  std::memcpy(data, ReadPattern().data(), static_cast<size_t>(get->iBytesGetMax));
  return get->iBytesGetMax;
}
int32_t MemoryConfig(HZAV, TZavHandleQueryA*) { return 1; }
int32_t MemoryFlush(HZAV) { return 1; }

trovix::diskio::TDiskIoHost MemoryHost() {
  trovix::diskio::TDiskIoHost host;
  host.calls.open = MemoryOpen;
  host.calls.close = MemoryClose;
  host.calls.get = MemoryGet;
  host.calls.config = MemoryConfig;
  host.calls.inputFlush = MemoryFlush;
  return host;
}

// The session of a pipe that answers from memory, logging into `folder`.
void MemoryPipeLogs(benchmark::State& state, bool block, const std::string& folder) {
  TheBoard();
  using namespace trovix::diskio;
  TDiskIoHost host = MemoryHost();
  const int64_t bytes = Bytes();
  const std::string name = folder + "\\memory.bin";
  for (auto _ : state) {
    QuietStart(state, name.c_str());
    const TZavPipeDiskLogA log = LogRequest(name.c_str(), block, bytes);
    TPipeDiskLog session(host, "memory", log, TZavBufferGetEx{sizeof(TZavBufferGetEx), 1, kRead, 0, 0, 1000, 1});
    while (session.StatusGet(-1, nullptr) == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    session.End();
    if (session.StatusGet(-1, nullptr) != 0 || session.CountGet(0) != bytes) Fail("memory logging");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_SessionLogsAMemoryPipe(benchmark::State& state) { MemoryPipeLogs(state, state.range(0), "D:\\Log"); }
BENCHMARK(BM_SessionLogsAMemoryPipe)->ArgName("block")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinWarmUpTime(kWarmUp);

// The same with block transfer on a drive of the host's own sectors (512
// bytes, as every drive without test settings), smaller than the file
// system's blocks: the carry leaves writes that end inside a block unless the
// engine completes it. The folder lies on the same host file system as D's.
void BM_SessionLogsAMemoryPipeOnHostSectors(benchmark::State& state) {
  std::filesystem::create_directories(TheBoard().system.root() / "drive_e" / "Log");
  MemoryPipeLogs(state, true, "E:\\Log");
}
BENCHMARK(BM_SessionLogsAMemoryPipeOnHostSectors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// Its baseline: the plain unbuffered write in the same folder. A drive without
// test settings does not read them at each transfer, as D: does.
void BM_PlainUnbufferedWriteOnHostSectors(benchmark::State& state) {
  std::filesystem::create_directories(TheBoard().system.root() / "drive_e" / "Log");
  PlainWrite(state, true, 1, true, "E:\\Log");
}
BENCHMARK(BM_PlainUnbufferedWriteOnHostSectors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_PlainUnbufferedWriteFilledByAThreadOnHostSectors(benchmark::State& state) {
  std::filesystem::create_directories(TheBoard().system.root() / "drive_e" / "Log");
  PlainWriteFilledByAThread(state, "E:\\Log");
}
BENCHMARK(BM_PlainUnbufferedWriteFilledByAThreadOnHostSectors)
    ->ArgNames({"buffers", "writes"})
    ->ArgsProduct({{1, 4, trovix::diskio::kBufferPoolLargest}, {1, 2}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// Four sessions at once, each logging a memory pipe with block transfer into a
// file of its own: one write manager serves up to four sessions. Their total
// beside four plain writers at once, each the unbuffered write of its own
// file from one buffer whose contents never change.
constexpr int kTogether = 4;

void BM_FourSessionsLogMemoryPipesAtOnce(benchmark::State& state) {
  TheBoard();
  using namespace trovix::diskio;
  TDiskIoHost host = MemoryHost();
  const int64_t bytes = Bytes() / kTogether / kBlock * kBlock;
  std::vector<std::string> names;
  for (int i = 0; i < kTogether; ++i) names.push_back("D:\\Log\\memory" + std::to_string(i) + ".bin");
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& name : names) DeleteFileA(name.c_str());
    ::sync();
    state.ResumeTiming();
    std::vector<std::unique_ptr<TPipeDiskLog>> sessions;
    for (auto& name : names) {
      sessions.push_back(std::make_unique<TPipeDiskLog>(
          host, "memory", LogRequest(name.c_str(), true, bytes), TZavBufferGetEx{sizeof(TZavBufferGetEx), 1, kRead, 0, 0, 1000, 1}));
    }
    for (auto& session : sessions) {
      while (session->StatusGet(-1, nullptr) == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
      session->End();
      if (session->StatusGet(-1, nullptr) != 0 || session->CountGet(0) != bytes) Fail("memory logging");
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes * kTogether);
}
BENCHMARK(BM_FourSessionsLogMemoryPipesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_FourPlainUnbufferedWritersAtOnce(benchmark::State& state) {
  TheBoard();
  const int64_t bytes = Bytes() / kTogether / kBlock * kBlock;
  std::vector<std::unique_ptr<PlainBuffers>> data;
  std::vector<std::string> names;
  for (int i = 0; i < kTogether; ++i) {
    data.push_back(std::make_unique<PlainBuffers>(1, true));
    for (int32_t at = 0; at < kBlock; ++at) data.back()->data[0][at] = static_cast<uint8_t>(at * 7 + i);
    names.push_back("D:\\Log\\plain" + std::to_string(i) + ".bin");
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& name : names) DeleteFileA(name.c_str());
    ::sync();
    state.ResumeTiming();
    std::vector<std::thread> writers;
    for (int i = 0; i < kTogether; ++i)
      writers.emplace_back([&, i] {
        HANDLE file = PlainFileCreate(names[static_cast<size_t>(i)], true);
        for (int64_t n = 0; n < bytes / kBlock; ++n) PlainBlockWrite(file, data[static_cast<size_t>(i)]->data[0]);
        CloseHandle(file);
      });
    for (auto& writer : writers) writer.join();
  }
  state.SetBytesProcessed(state.iterations() * bytes * kTogether);
}
BENCHMARK(BM_FourPlainUnbufferedWritersAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

}  // namespace

BENCHMARK_MAIN();
