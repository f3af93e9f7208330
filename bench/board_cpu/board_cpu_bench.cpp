// The board CPU as it is (Unicorn, in this process) beside a candidate: the same module file
// run by an i386 host under qemu-i386 with native stand-ins of the ZAVL services. Each
// iteration runs one command on both over the same inputs, in alternating order; the
// figures are medians of each side, wall and CPU time, and `identical` says whether the
// output values matched bit for bit on every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "zavl/zavl.h"

namespace {

using trovix::bench::BoardCommand;

// Times one board command on two hosts and checks that they produce the same bytes. A Run carries
// one side's figures and output: the Unicorn side fills it from clocks in this process, the i386
// side from the child's standard output and a temporary file. Compare collects a pair of runs per
// iteration and reduces them to medians and ratios, published as benchmark counters. Those
// counters are the figures to read, because the library's own iteration time also includes set-up
// and process start.
struct Run {
  double wallNs = 0, cpuNs = 0;
  std::vector<uint8_t> output;
};

// This clock covers the threads of this process but not its children, which is why the i386 host
// has to measure and report its own CPU time.
double CpuNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

Run RunOnUnicorn(BoardCommand command) {
  using namespace zavl;
  ZavlOptions options;
  options.libraryDir = TROVIX_BIN_DIR;
  // 1 << 23 is 8,388,608, the exact size in bytes of TADD's 4,194,304 int16 samples, the larger of
  // the two inputs.
  options.pipeCapacity = 1 << 23;
  options.sliceTimeoutMicroseconds = 600'000'000;
  Zavl board(options);
  board.InstallModule(board.LoadModule(std::string(TROVIX_BIN_DIR) + "/" + trovix::bench::CommandModule(command)));
  const std::vector<int16_t> samples = trovix::bench::CommandSamples(command);
  const bool tadd = command == BoardCommand::Tadd;
  // The destination's type has to agree with OutputValueSize: 2 bytes per value for TADD, 8 for
  // MIXRFFT.
  const int source = board.CreatePipe(kI16Pipe, 1 << 23), dest = board.CreatePipe(tadd ? kI16Pipe : kF64Pipe, 1 << 23);
  board.PipeWrite(source, samples.data(), samples.size());
  Run run;
  // Module loading and filling the source pipe are done by now, so neither is counted. The i386
  // host places its clocks likewise.
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuNanoseconds();
  if (tadd) {
    board.StartCommand("TADD", {ParamValue::Pipe(kI16Pipe, source), ParamValue::Constant(kI16Const, 1),
                                ParamValue::Pipe(kI16Pipe, dest)});
  } else {
    board.StartCommand("MIXRFFT", {ParamValue::Constant(kI16Const, trovix::bench::kMixrfftPoints),
                                   ParamValue::Text(kKeywordSet, "VONHANN"), ParamValue::Pipe(kI16Pipe, source),
                                   ParamValue::Text(kKeywordSet, "HALF"), ParamValue::Text(kKeywordSet, "POWER"),
                                   ParamValue::Pipe(kF64Pipe, dest)});
  }
  board.RunUntilIdle(100'000'000);
  run.cpuNs = CpuNanoseconds() - cpu;
  run.wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const size_t valueSize = trovix::bench::OutputValueSize(command);
  run.output.resize(board.PipeCount(dest) * valueSize);
  // PipeRead counts in values, the vector in bytes. The second resize trims the output to what was
  // really read.
  run.output.resize(board.PipeRead(dest, run.output.data(), run.output.size() / valueSize) * valueSize);
  // Console text marks the run as suspect. An emptied output makes Compare report the pair as not
  // identical.
  if (!board.TakeConsole().empty()) run.output.clear();
  return run;
}

// Starts the i386 host under qemu-i386; its output values come back through a file.
bool RunOnI386(BoardCommand command, Run& run) {
  // mkstemp writes the final name into this array, so it can't be a string constant. The
  // descriptor is closed at once because the child opens the file by name.
  char path[] = "/tmp/board_cpu_bench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const std::string line = std::string("'" TROVIX_QEMU_I386 "' '" TROVIX_I386_BOARD "' ") +
                           (command == BoardCommand::Tadd ? "tadd" : "mixrfft") + " '" TROVIX_BIN_DIR "' " + path;
  FILE* child = popen(line.c_str(), "r");
  bool ok = child && std::fscanf(child, "%lf %lf", &run.wallNs, &run.cpuNs) == 2;
  // pclose stands first in the condition so that the child is waited for even when the scan
  // failed. It also guarantees that the output file is finished before it is read below.
  if (child) ok = WEXITSTATUS(pclose(child)) == 0 && ok;
  std::ifstream file(path, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(file), {});
  unlink(path);
  return ok;
}

// Takes a copy because sorting reorders it. Seven values give the one at index 3; four give the
// mean of indexes 1 and 2. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Compare(benchmark::State& state, BoardCommand command) {
  std::vector<double> unicornWall, unicornCpu, i386Wall, i386Cpu;
  bool identical = true;
  int round = 0;
  for (auto _ : state) {
    Run unicorn, candidate;
    bool ran = true;
    // Even rounds start with Unicorn and odd ones with the i386 host, so that neither side always
    // gains or suffers from running second.
    if (round++ % 2 == 0) {
      unicorn = RunOnUnicorn(command);
      ran = RunOnI386(command, candidate);
    } else {
      ran = RunOnI386(command, candidate);
      unicorn = RunOnUnicorn(command);
    }
    if (!ran) {
      state.SkipWithError("the i386 host failed");
      return;
    }
    // One mismatch holds for the whole benchmark. Two empty outputs don't count as a match.
    identical = identical && !unicorn.output.empty() && unicorn.output == candidate.output;
    unicornWall.push_back(unicorn.wallNs);
    unicornCpu.push_back(unicorn.cpuNs);
    i386Wall.push_back(candidate.wallNs);
    i386Cpu.push_back(candidate.cpuNs);
  }
  state.counters["unicorn_ms"] = Median(unicornWall) / 1e6;
  state.counters["i386_ms"] = Median(i386Wall) / 1e6;
  // Above 1 means the i386 host was faster: medians of 300 ms and 100 ms give 3.
  state.counters["speedup"] = Median(unicornWall) / Median(i386Wall);
  state.counters["unicorn_cpu_ms"] = Median(unicornCpu) / 1e6;
  state.counters["i386_cpu_ms"] = Median(i386Cpu) / 1e6;
  state.counters["cpu_speedup"] = Median(unicornCpu) / Median(i386Cpu);
  state.counters["identical"] = identical ? 1 : 0;
}

void BM_TaddInt16(benchmark::State& state) { Compare(state, BoardCommand::Tadd); }
// The iteration count is fixed and odd, so each median is a value that was really measured.
BENCHMARK(BM_TaddInt16)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_Mixrfft1024(benchmark::State& state) { Compare(state, BoardCommand::Mixrfft); }
BENCHMARK(BM_Mixrfft1024)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
