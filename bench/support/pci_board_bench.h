#pragma once
// A running system with one simulated PCI board, Zav0, for the benchmarks
// that move its pipes' data through the client library of this program.
#include "running_system.h"

#include <testsupport/child_process.h>
#include <testsupport/wait.h>
#include <zavio32.h>
#include <zavio32_errors.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace trovix::bench {

[[noreturn]] inline void Fail(const std::string& what) {
  char text[1024] = {};
  ZavLastErrorTextGetA(text, sizeof text);
  std::fprintf(stderr, "%s (%s)\n", what.c_str(), text);
  std::exit(1);
}

inline bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  test::ChildProcess child((test::BinDir() / tool).string(), args);
  return child.Wait(e2e::WaitLimit()) == 0;
}

// Waits until Zav0 opens.
inline void WaitForZav0(e2e::RunningSystem& system) {
  bool ready = e2e::WaitUntil([] {
    HZAV board = ZavHandleOpenA("\\\\.\\Zav0", 0x20000000);
    if (board) ZavHandleClose(board);
    return board != nullptr;
  });
  if (!ready) Fail("Zav0 did not come up: " + system.DaemonOutput());
}

// Makes board 4711's ZAVL image and EEPROM in the system's root, plugs the
// board, starts the service and waits until Zav0 is ready.
inline void PciBoardUp(e2e::RunningSystem& system) {
  constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
  if (!system.ok()) Fail("the system did not start: " + system.error());
  const auto zavl = system.root() / "drive_c" / "Zavl";
  std::filesystem::create_directories(zavl);
  e2e::RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000");
  e2e::RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl");
  const std::string eeprom = (system.root() / "eeprom.bin").string();
  if (!Tool("zavimage", {(zavl / "ZAVL3000.BIN").string(), "--library",
                         (test::BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}) ||
      !Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}))
    Fail("the board files were not made");
  if (system.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) Fail("no board: " + system.error());
  if (!system.StartService()) Fail("the service did not start: " + system.error());
  WaitForZav0(system);
}

inline HZAV Open(const std::string& name, uint32_t flags) {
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
    std::FILE* file = std::fopen((test::BinDir() / module).string().c_str(), "rb");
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

// The stream's command fills its output with `bytes` (the stream takes words
// and gives as many bytes back); the figure is the time of the one
// `ZavBufferGetEx` that reads them, clocked around that call alone: pausing
// the benchmark's own timing costs more than a read of data at hand. Run
// with UseManualTime and a fixed count (kFilledReads), as the fill, on the
// emulated board CPU, takes milliseconds.
constexpr int kFilledReads = 2000;
inline void FilledPipeReads(benchmark::State& state, Stream& stream, int32_t bytes) {
  std::vector<int16_t> values(bytes / 2, 7);
  std::vector<char> buffer(bytes);
  for (auto _ : state) {
    stream.Put(values.data(), bytes);
    if (!test::WaitUntil([&] { return ZavInputAvail(stream.out) >= bytes; }, e2e::WaitLimit(),
                         std::chrono::milliseconds(1)))
      Fail("the board filled " + std::to_string(ZavInputAvail(stream.out)) + " bytes, " +
           std::to_string(ZavOutputSpace(stream.in)) + " free to it");
    const auto start = std::chrono::steady_clock::now();
    const bool read = stream.Get(buffer.data(), bytes);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!read) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

}  // namespace trovix::bench
