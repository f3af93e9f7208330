// What the simulated hardware costs the host: processor time of devhost and
// the board processes (user and system) while the system idles with a PCI
// board, Zav0, and a USB board, Zav1, and per MB a client reads from a board
// pipe whose board end is a native source, on each board. Beside it, the
// processor time a plain writer process spends per MB of a Unix-socket stream
// to this one: the floor of moving bytes between two processes.
//   cpu_ms_per_s   devhost and boards, per second of idling
//   cpu_ms_per_MB  devhost and boards (the writer for the raw row), per MB read
#include "pci_board_bench.h"
#include "running_system.h"
#include "usb_eeprom.h"

#include <testsupport/scheduling.h>
#include <zavio32.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using trovix::bench::Fail;
using trovix::e2e::RunningSystem;

constexpr int32_t kRead = 1 << 20;

struct Boards {
  RunningSystem system{false};
  HZAV pci = nullptr, usb = nullptr;  // read ends of the native sources

  Boards() {
    trovix::bench::PciBoardUp(system);
    const std::string eeprom = trovix::e2e::UsbEepromFile(system.root() / "usb.eeprom", 4900, "ZAV3000/2");
    if (system.Plug("usb port=2 serial=4900 protocol=3380 eeprom=" + eeprom).empty()) Fail("plug: " + system.error());
    const bool up = trovix::e2e::WaitUntil([] {
      HZAV board = ZavHandleOpenA("\\\\.\\Zav1", 0x20000000);
      if (board) ZavHandleClose(board);
      return board != nullptr;
    });
    if (!up) Fail("Zav1 did not come up: " + system.DaemonOutput());
    pci = Source("Zav0");
    usb = Source("Zav1");
  }

  // Cp3Out of the board, 4 MiB, filled by the board as fast as it is read.
  static HZAV Source(const std::string& board) {
    const std::string pipe = "\\\\.\\" + board + "\\Cp3Out";
    if (!ZavComPipeCreateA((pipe + " [type=byte maxsize=4194304]").c_str())) Fail("create " + pipe);
    HZAV handle = ZavHandleOpenA(("\\\\.\\" + board).c_str(), 0x20000000);
    int32_t answer = 0;
    TZavHandleQueryA record{28, "ZavlPipeSource_sys Cp3Out", &answer, 4, 3};
    if (!handle || !ZavHandleQueryA(handle, &record)) Fail("source " + pipe);
    ZavHandleClose(handle);
    HZAV read = ZavHandleOpenA(pipe.c_str(), 0x80000000);
    if (!read) Fail("open " + pipe);
    return read;
  }

  std::vector<pid_t> Hardware() const {
    std::vector<pid_t> found{system.DevhostProcessId()};
    for (const char* board : {"zavboard", "zavusbboard"}) {
      for (pid_t pid : trovix::test::ChildrenNamed(found.front(), board)) found.push_back(pid);
    }
    return found;
  }

  double CpuMs() const {
    double sum = 0;
    for (pid_t pid : Hardware()) sum += static_cast<double>(trovix::test::CpuTimeOf(pid).count());
    return sum;
  }
};

Boards& TheBoards() {
  static Boards boards;
  return boards;
}

void BM_DevhostAndBoardsIdle(benchmark::State& state) {
  Boards& boards = TheBoards();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // plugging and opening come to rest
  const double before = boards.CpuMs();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.SetIterationTime(1.0);
  }
  state.counters["cpu_ms_per_s"] = (boards.CpuMs() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DevhostAndBoardsIdle)->UseManualTime()->Iterations(10);

void Stream(benchmark::State& state, bool usb) {
  Boards& boards = TheBoards();
  std::vector<char> data(kRead);
  HZAV pipe = usb ? boards.usb : boards.pci;
  const double before = boards.CpuMs();
  for (auto _ : state) {
    TZavBufferGetEx get{28, kRead, kRead, 0, 0, 20000, 0};
    if (ZavBufferGetEx(pipe, &get, data.data()) != kRead) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  const double megabytes = static_cast<double>(state.iterations()) * kRead / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
  state.counters["cpu_ms_per_MB"] = (boards.CpuMs() - before) / megabytes;
}

void BM_DevhostAndBoardsPerMBReadFromAPciBoard(benchmark::State& state) { Stream(state, false); }
BENCHMARK(BM_DevhostAndBoardsPerMBReadFromAPciBoard)->UseRealTime()->MinTime(3.0);

void BM_DevhostAndBoardsPerMBReadFromAUsbBoard(benchmark::State& state) { Stream(state, true); }
BENCHMARK(BM_DevhostAndBoardsPerMBReadFromAUsbBoard)->UseRealTime()->MinTime(3.0);

// A writer process fills a Unix stream socket as fast as this one reads it.
void BM_RawWriterProcessPerMBOfAUnixStream(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) Fail("socketpair");
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ends[0]);
    std::vector<char> data(kRead, 'b');
    while (::write(ends[1], data.data(), data.size()) > 0) {
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::vector<char> data(kRead);
  const double before = static_cast<double>(trovix::test::CpuTimeOf(writer).count());
  for (auto _ : state) {
    for (size_t got = 0; got < data.size();) {
      const ssize_t n = ::read(ends[0], data.data() + got, data.size() - got);
      if (n <= 0) Fail("read");
      got += static_cast<size_t>(n);
    }
  }
  const double used = static_cast<double>(trovix::test::CpuTimeOf(writer).count()) - before;
  ::close(ends[0]);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
  state.counters["cpu_ms_per_MB"] = used / (static_cast<double>(state.iterations()) * kRead / 1e6);
}
BENCHMARK(BM_RawWriterProcessPerMBOfAUnixStream)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
