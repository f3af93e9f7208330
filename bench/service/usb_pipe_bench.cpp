// Client pipe throughput to and from a simulated USB board through the running
// system: devhost with the board model and its board processor, scmd and
// TrovixService; a client of the client library writes 64 KiB transfers into
// pipes whose board ends are native sinks, and reads 64 KiB transfers from
// pipes whose board ends are native sources, on one and on three pipes at once.
// Beside it, a raw Unix-socket stream of 64 KiB pieces. Goal: at least 400 MB/s
// each way on three pipes, what the bus of the 3380 protocol moves in practice.
#include "raw_unix_peer.h"
#include "running_system.h"

#include <platform/kernel.h>
#include <zavio32.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kTransfer = 64 * 1024;
constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s: 0x%08X\n", what.c_str(), static_cast<unsigned>(GetLastError()));
  std::exit(1);
}

struct Board {
  trovix::e2e::RunningSystem system{false};
  HZAV board = nullptr;
  std::vector<HZAV> toBoard, fromBoard;  // client write ends, client read ends

  Board() {
    if (!system.ok()) Die("the system did not start: " + system.error());
    trovix::e2e::RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 10000);
    std::string eeprom = (system.root() / "usb.eeprom").string();
    std::vector<uint8_t> bytes(0x10000, 0xFF);
    uint8_t* header = bytes.data() + 0xF800;
    std::memset(header, 0, 128);
    std::memcpy(header, "$VELTR_PIDS", 12);
    uint32_t size = 64, offset = 64, type = 0x30001;
    std::memcpy(header + 16, &size, 4);
    std::memcpy(header + 20, &offset, 4);
    std::memcpy(header + 64, &type, 4);
    std::memcpy(header + 68, "4900", 4);
    std::memcpy(header + 80, "ZAV3000/2", 9);
    std::memcpy(header + 104, "ZAV3000/2", 9);
    std::ofstream(eeprom, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (system.Plug("usb port=2 serial=4900 protocol=3380 eeprom=" + eeprom).empty()) Die("plug: " + system.error());
    if (!system.StartService()) Die("service: " + system.error());
    for (int attempt = 0; !board && attempt < 300; ++attempt) {
      board = ZavHandleOpenA("\\\\.\\Zav0", 0x20000000);
      if (!board) Sleep(100);
    }
    if (!board) Die("the board did not open");
    // All pipes first: a board with open pipe handles takes no new pipes.
    auto in = [](int i) { return "Cp" + std::to_string(2 + 2 * i) + "In"; };
    auto out = [](int i) { return "Cp" + std::to_string(3 + 2 * i) + "Out"; };
    // Pipes 0 to 2 hold 256 KiB; pipe 3 holds the most one data message
    // carries (1 MiB), to show how far the ring's size limits a pipe.
    for (int i = 0; i < 4; ++i) {
      for (const std::string& name : {in(i), out(i)}) {
        std::string spec = "\\\\.\\Zav0\\" + name + (i < 3 ? " [type=byte maxsize=262144]" : " [type=byte maxsize=1048576]");
        if (!ZavComPipeCreateA(spec.c_str())) Die("create " + name);
        std::string key = (name == in(i) ? "ZavlPipeSink_sys " : "ZavlPipeSource_sys ") + name;
        int32_t answer = 0;
        TZavHandleQueryA record{28, key.c_str(), &answer, 4, 3};
        if (!ZavHandleQueryA(board, &record)) Die(key);
      }
    }
    for (int i = 0; i < 4; ++i) {
      HZAV write = ZavHandleOpenA(("\\\\.\\Zav0\\" + in(i)).c_str(), 0x40000000);
      HZAV read = ZavHandleOpenA(("\\\\.\\Zav0\\" + out(i)).c_str(), 0x80000000);
      if (!write || !read) Die("open pipes");
      toBoard.push_back(write);
      fromBoard.push_back(read);
    }
  }
};

Board& TheBoard() {
  static Board board;
  return board;
}

bool Put(HZAV pipe, std::vector<char>& data) {
  TZavBufferPutEx put{24, kTransfer, 0, 20000, 0, 0};
  return ZavBufferPutEx(pipe, &put, data.data()) == kTransfer;
}

bool Get(HZAV pipe, std::vector<char>& data) {
  TZavBufferGetEx get{28, kTransfer, kTransfer, 0, 0, 20000, 0};
  return ZavBufferGetEx(pipe, &get, data.data()) == kTransfer;
}

// Each benchmark thread drives a pipe of its own, one 64 KiB transfer per
// iteration: the threads live for the whole run, so what is timed is the
// pipes, not starting a thread for every transfer.
void Stream(benchmark::State& state, bool toBoard, size_t first = 0) {
  Board& board = TheBoard();
  size_t pipe = first + static_cast<size_t>(state.thread_index());
  HZAV handle = toBoard ? board.toBoard.at(pipe) : board.fromBoard.at(pipe);
  std::vector<char> buffer(kTransfer, 'b');
  for (auto _ : state) {
    if (!(toBoard ? Put(handle, buffer) : Get(handle, buffer))) {
      state.SkipWithError("a transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransfer);
}

void BM_UsbPipeToBoard(benchmark::State& state) { Stream(state, true); }
BENCHMARK(BM_UsbPipeToBoard)->Threads(1)->Threads(3)->UseRealTime();

void BM_UsbPipeFromBoard(benchmark::State& state) { Stream(state, false); }
BENCHMARK(BM_UsbPipeFromBoard)->Threads(1)->Threads(3)->UseRealTime();

// One pipe of 1 MiB: a data message can carry up to that much.
void BM_UsbPipeToBoardLargeRing(benchmark::State& state) { Stream(state, true, 3); }
BENCHMARK(BM_UsbPipeToBoardLargeRing)->UseRealTime();

void BM_UsbPipeFromBoardLargeRing(benchmark::State& state) { Stream(state, false, 3); }
BENCHMARK(BM_UsbPipeFromBoardLargeRing)->UseRealTime();

// The baseline: 64 KiB pieces written into a Unix socket whose peer swallows them.
void BM_RawUnixStreamOf64KiB(benchmark::State& state) {
  std::string path = (TheBoard().system.root() / "raw.sock").string();
  trovix::bench::RawPeer peer(path, kTransfer, 0);
  std::vector<char> out(kTransfer, 'r');
  for (auto _ : state) {
    if (write(peer.fd(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) state.SkipWithError("write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransfer);
}
BENCHMARK(BM_RawUnixStreamOf64KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
