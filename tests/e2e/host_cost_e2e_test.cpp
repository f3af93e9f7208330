// What the simulated hardware costs the host, on one processor, as a user
// meets it with the system scripts/run starts: idle, devhost and the board
// processes sleep; a board computing as fast as a program feeds it shares the
// processor as any program does, so other programs run on time and the
// README's first program answers at once.
#include "running_system.h"

#include <testsupport/scheduling.h>
#include <testsupport/slowdown.h>
#include <zavio32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ChildrenNamed;
using trovix::test::CpuTimeOf;

// scripts/run with this process and everything it starts on one processor.
class OneProcessorSystem {
 public:
  OneProcessorSystem() : pinned_(PinToOneProcessor()), script_(Script()) {}
  ~OneProcessorSystem() {
    script_.Signal(SIGTERM);
    script_.Wait(WaitLimit());
  }

  ::testing::AssertionResult Up() {
    if (!pinned_) return ::testing::AssertionFailure() << "cannot keep to one processor";
    if (!script_.WaitForOutput("Trovix runs.", trovix::e2e::RunScriptLimit()))
      return ::testing::AssertionFailure() << script_.Output();
    return Opens("Zav0");
  }

  // A USB board plugged as the README says, served.
  ::testing::AssertionResult PlugUsb() {
    ChildProcess plug((BinDir() / "simboard").string(), {"plug", "usb", "port=2"});
    if (plug.Wait(WaitLimit()) != 0) return ::testing::AssertionFailure() << plug.Output();
    return Opens("Zav1");
  }

  // devhost and the board processes it runs.
  std::vector<pid_t> Hardware() const {
    std::vector<pid_t> found = ChildrenNamed(script_.pid(), "devhost");
    if (found.size() != 1) return {};
    for (const char* board : {"zavboard", "zavusbboard"}) {
      for (pid_t pid : ChildrenNamed(found.front(), board)) found.push_back(pid);
    }
    return found;
  }

  static std::chrono::milliseconds CpuTime(const std::vector<pid_t>& processes) {
    std::chrono::milliseconds sum{};
    for (pid_t pid : processes) sum += CpuTimeOf(pid);
    return sum;
  }

  const std::filesystem::path& root() const { return root_.path(); }

 private:
  static bool PinToOneProcessor() {
    cpu_set_t allowed, one;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
      }
    }
    return false;
  }

  ChildProcess Script() {
    return ChildProcess((trovix::test::SourceDir() / "scripts" / "run").string(), {},
                        trovix::e2e::RunScriptEnvironment());
  }

  ::testing::AssertionResult Opens(const std::string& board) {
    ChildProcess open((BinDir() / "zav_client").string(),
                      {"openwait", "\\\\.\\" + board, "0x20000000", std::to_string(WaitLimit().count())});
    open.Wait(WaitLimit() * 2);
    if (open.Output().find(" -> 0\n") == std::string::npos)
      return ::testing::AssertionFailure() << open.Output() << script_.Output();
    return ::testing::AssertionSuccess();
  }

  bool pinned_;
  trovix::test::ScopedSystemRoot root_{false};  // scripts/run starts its own event log writer
  ChildProcess script_;
};

// The README's first program: the board opened for queries and its model asked.
std::chrono::milliseconds FirstProgram(std::string* model) {
  const auto start = Clock::now();
  HZAV board = ZavHandleOpenA("\\\\.\\Zav0", ZAV_OPEN_CONTROL);
  char text[256] = "";
  TZavHandleQueryA query = {sizeof query, "ZavModel", text, sizeof text, ZAV_FORMAT_TEXT};
  if (board && ZavHandleQueryA(board, &query)) *model = text;
  if (board) ZavHandleClose(board);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One system for both, as starting one is most of the time: first idle with a
// PCI and a USB board, then the PCI board computing FFTs as fast as this
// program feeds them, which also sends the command lines as fast as the
// console takes them.
TEST(HostCost, IdleTheHardwareSleepsAndComputingItSharesTheProcessor) {
  OneProcessorSystem system;
  ASSERT_TRUE(system.Up());
  ASSERT_TRUE(system.PlugUsb());
  const std::vector<pid_t> hardware = system.Hardware();
  ASSERT_EQ(hardware.size(), 3u) << "devhost, one PCI and one USB board";
  std::this_thread::sleep_for(2s);  // what plugging and serving the boards set off comes to rest

  {
    const auto before = OneProcessorSystem::CpuTime(hardware);
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    const auto used = OneProcessorSystem::CpuTime(hardware) - before;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // At most 1% of the processor; a sanitizer's run time may add its own share.
    EXPECT_LE(used.count() * 100, elapsed.count() * static_cast<long long>(trovix::test::Slowdown() > 1 ? 3 : 1))
        << used.count() << " ms of processor time in " << elapsed.count() << " ms idle";
    std::printf("idle: devhost and boards used %lld ms in %lld ms\n", static_cast<long long>(used.count()),
                static_cast<long long>(elapsed.count()));
  }

  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system.root() / "drive_c" / "ZCMDS3@0104@0152.zlm");
  // The example installs the module and runs FFT once; then 4096-point FFTs from Cp2In into Cp3Out.
  ChildProcess example((BinDir() / "example_fft").string(), {});
  ASSERT_EQ(example.Wait(WaitLimit() * 2), 0) << example.Output();
  ASSERT_EQ(ZavComPipeCreateA("\\\\.\\Zav0\\Cp2In [type=word maxsize=65536]"), 1);
  ASSERT_EQ(ZavComPipeCreateA("\\\\.\\Zav0\\Cp3Out [type=long maxsize=65536]"), 1);
  HZAV console = ZavHandleOpenA("\\\\.\\Zav0\\$SysIn", ZAV_OPEN_WRITE);
  ASSERT_NE(console, nullptr);
  ASSERT_TRUE(ZavLinePutA(console, "FFT 4, 12, 1, Cp2In, Cp3Out"));
  HZAV samples = ZavHandleOpenA("\\\\.\\Zav0\\Cp2In", ZAV_OPEN_WRITE);
  HZAV spectra = ZavHandleOpenA("\\\\.\\Zav0\\Cp3Out", ZAV_OPEN_READ);
  ASSERT_NE(samples, nullptr);
  ASSERT_NE(spectra, nullptr);

  std::atomic<bool> flooding{true};
  std::atomic<long long> spectraRead{0};
  std::thread feeder([&] {
    std::vector<int16_t> wave(4096);
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<int16_t>(10000 * std::sin(0.05 * i));
    while (flooding) {
      TZavBufferPutEx put;
      ZavStructPrepare(&put, sizeof put);
      put.iBytesPut = static_cast<int32_t>(wave.size() * sizeof wave[0]);
      put.iTimeWait = 100;
      put.iTimeTotal = 200;
      if (ZavBufferPutEx(samples, &put, wave.data()) < 0) break;
    }
  });
  std::thread drainer([&] {
    std::vector<char> data(1 << 16);
    while (flooding) {
      TZavBufferGetEx get;
      ZavStructPrepare(&get, sizeof get);
      get.iBytesGetMin = 1;
      get.iBytesGetMax = static_cast<int32_t>(data.size());
      get.iTimeWait = 100;
      get.iTimeTotal = 200;
      const int32_t got = ZavBufferGetEx(spectra, &get, data.data());
      if (got < 0) break;
      spectraRead += got;
    }
  });
  // Lines of FFT commands too, as fast as the console takes them, as a user may send.
  std::thread commands([&] {
    while (flooding && ZavLinePutA(console, "FFT 4, 12, 1, Cp2In, Cp3Out")) {
    }
  });

    const auto boardBefore = OneProcessorSystem::CpuTime(hardware);
  std::vector<std::chrono::microseconds> late;
  std::vector<std::chrono::milliseconds> answers;
  std::string model;
  const auto end = Clock::now() + 15s;
  const auto start = Clock::now();
  auto nextAnswer = start + 1s;
  while (Clock::now() < end) {
    const auto before = Clock::now();
    std::this_thread::sleep_for(10ms);
    late.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before - 10ms));
    if (Clock::now() >= nextAnswer) {
      answers.push_back(FirstProgram(&model));
      nextAnswer = Clock::now() + 2s;
    }
  }
  const auto boardUsed = OneProcessorSystem::CpuTime(hardware) - boardBefore;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  flooding = false;
  feeder.join();
  drainer.join();
  commands.join();
  ZavHandleClose(spectra);
  ZavHandleClose(samples);
  ZavHandleClose(console);

  // The load was real: the board computed spectra and took much of the processor.
  EXPECT_GT(spectraRead.load(), 0);
  EXPECT_GE(boardUsed.count() * 100, elapsed.count() * 30)
      << boardUsed.count() << " ms of processor time in " << elapsed.count() << " ms";
  std::sort(late.begin(), late.end());
  ASSERT_FALSE(late.empty());
  const auto p99 = late[late.size() * 99 / 100];
  EXPECT_LE(p99, 50ms) << p99.count() << " us at p99";
  EXPECT_LE(late.back(), 250ms) << late.back().count() << " us at worst";
  EXPECT_EQ(model, "ZAV3000/2");
  ASSERT_FALSE(answers.empty());
  const auto slowest = *std::max_element(answers.begin(), answers.end());
  std::printf("computing: board and devhost used %lld ms in %lld ms; a 10 ms sleep late %lld us at p99, %lld us at "
              "worst; the first program answered within %lld ms\n", static_cast<long long>(boardUsed.count()),
              static_cast<long long>(elapsed.count()), static_cast<long long>(p99.count()),
              static_cast<long long>(late.back().count()), static_cast<long long>(slowest.count()));
  // A sanitizer's run time slows the service and the library, not the scheduling.
  EXPECT_LE(slowest, 500ms * static_cast<long long>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2)))
      << slowest.count() << " ms";}

}  // namespace
