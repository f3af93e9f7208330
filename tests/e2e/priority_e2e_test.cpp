// The operator's ServicePriorityClass and IoPriorityBoost, through a service
// restart, to the scheduling the kernel gives the service's threads.
#include "running_system.h"

#include <platform/eventlog.h>
#include <testsupport/scheduling.h>

#include <gtest/gtest.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ChildrenNamed;
using trovix::test::TaskScheduling;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kControlKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

struct Expected {
  const char* classText;
  DWORD boost;
  TaskScheduling threads;  // every thread but the I/O thread
  TaskScheduling io;
  bool adjustLogged;       // "unable to adjust priority class"
};

bool Same(const TaskScheduling& a, const TaskScheduling& b) {
  if (a.policy != b.policy) return false;
  return a.policy == SCHED_RR ? a.realtimePriority == b.realtimePriority : a.nice == b.nice;
}

class ServicePriorities : public ::testing::Test {
 protected:
  // The system with a board, so the service has an I/O thread.
  void Begin() {
    system_ = std::make_unique<RunningSystem>();
    ASSERT_TRUE(system_->ok()) << system_->error();
    const auto root = system_->root();
    std::filesystem::create_directories(root / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    ChildProcess image((BinDir() / "zavimage").string(),
                       {(root / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                        (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"});
    ASSERT_EQ(image.Wait(WaitLimit()), 0) << image.Output();
    ASSERT_NO_FATAL_FAILURE(PlugBoard("4711", "bus=3 device=1 irq=11"));
  }

  void PlugBoard(const std::string& serial, const std::string& place) {
    const std::string eeprom = (system_->root() / ("eeprom" + serial + ".bin")).string();
    ChildProcess maker((BinDir() / "zaveeprom").string(), {eeprom, "--serial", serial, "--model", "ZAV3000/2"});
    ASSERT_EQ(maker.Wait(WaitLimit()), 0) << maker.Output();
    ASSERT_FALSE(system_->Plug("pci " + place + " eeprom=" + eeprom).empty()) << system_->error();
  }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  // The board with ZTEST3 loaded and TADD adding 7 from Cp2In to Cp2Out.
  void AddingBoard(const std::string& name) {
    const std::string board = "\\\\.\\" + name;
    std::string out = RunClient({"openwait", board, "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(out.find(" -> 0\n"), std::string::npos) << out << system_->DaemonOutput();
    out = RunClient({"pipe+", board + "\\Cp2In [type=word maxsize=1024]", "pipe+",
                     board + "\\Cp2Out [type=word maxsize=1024]", "open", board, "0x40000000", "configdata", "0",
                     (BinDir() / "ZTEST3@0104@0100.zlm").string(), "ZavlModuleInstall_sys ZTEST3", "close", "0",
                     "open", board + "\\$SysIn", "0x40000000", "writeline", "1", "TADD Cp2In, 7, Cp2Out", "close",
                     "1"});
    ASSERT_EQ(out.find("pipe+ -> 0"), std::string::npos) << out;
    ASSERT_NE(out.find("configdata ZavlModuleInstall_sys ZTEST3 -> 1"), std::string::npos) << out;
  }

  // A client that writes 0, 1, ... through TADD and checks that each value
  // comes back as the next one plus 7.
  static std::unique_ptr<ChildProcess> Stream(const std::string& name, int values) {
    const std::string pair = "\\\\.\\" + name + "\\Cp2";
    return std::make_unique<ChildProcess>(
        (BinDir() / "zav_client").string(),
        std::vector<std::string>{"open", pair + "Out", "0x80000000", "open", pair + "In", "0x40000000", "seqstream",
                                 "1", "0", std::to_string(values), "7", std::to_string(WaitLimit().count())});
  }

  // The class and boost, a new service process, and what its threads run with;
  // empty when every thread is as expected.
  std::string Restart(const char* classText, DWORD boost) {
    EXPECT_TRUE(RunningSystem::SetText(kControlKey, "ServicePriorityClass", classText));
    EXPECT_TRUE(RunningSystem::SetNumber(kControlKey, "IoPriorityBoost", boost));
    events_ = trovix::platform::ReadEventLog().size();
    EXPECT_TRUE(system_->StopService()) << system_->DaemonOutput();
    return system_->StartService() ? "" : "the service did not start";
  }

  std::string Mismatch(const Expected& e) {
    pid_t pid = static_cast<pid_t>(system_->ServiceProcessId());
    std::string seen;
    size_t io = 0, others = 0;
    bool good = true;
    for (const auto& [tid, scheduling] : trovix::test::TasksOf(pid)) {
      seen += std::to_string(tid) + ": " + Describe(scheduling) + "\n";
      if (Same(scheduling, e.io)) {
        ++io;
      } else if (Same(scheduling, e.threads)) {
        ++others;
      } else {
        good = false;
      }
    }
    return good && io >= 1 && others >= 1 ? "" : seen;
  }

  // Whether an event since the last restart holds the text as one of its strings.
  bool Logged(const std::string& text) {
    auto events = trovix::platform::ReadEventLog();
    for (size_t i = events_; i < events.size(); ++i) {
      for (const auto& inserted : events[i].strings) {
        if (inserted.compare(0, text.size(), text) == 0) return true;
      }
    }
    return false;
  }
  bool AdjustLogged() { return Logged("unable to adjust priority class"); }

  void Check(const Expected& e) {
    SCOPED_TRACE(e.classText);
    ASSERT_EQ(Restart(e.classText, e.boost), "");
    std::string mismatch;
    EXPECT_TRUE(WaitUntil([&] { return (mismatch = Mismatch(e)).empty(); })) << mismatch;
    EXPECT_EQ(AdjustLogged(), e.adjustLogged);
  }

  std::unique_ptr<RunningSystem> system_;
  size_t events_ = 0;
};

TEST_F(ServicePriorities, EachClassAndTheIoBoostAreTheServiceThreadsScheduling) {
  if (!trovix::test::MayRaisePriority()) GTEST_SKIP() << "this process may not raise priorities";
  const bool realTime = trovix::test::MayUseRealTime();
  Begin();
  const Expected cases[] = {
      {"High", 1, {-10, SCHED_OTHER, 0}, {-12, SCHED_OTHER, 0}, false},
      {"Low", 2, {15, SCHED_OTHER, 0}, {11, SCHED_OTHER, 0}, false},
      {"normal", 15, {0, SCHED_OTHER, 0}, {-20, SCHED_OTHER, 0}, false},
      realTime ? Expected{"realtime", 1, {0, SCHED_RR, 9}, {0, SCHED_RR, 10}, false}
               : Expected{"realtime", 1, {-10, SCHED_OTHER, 0}, {-12, SCHED_OTHER, 0}, true},
  };
  for (const Expected& e : cases) Check(e);
}

// Without the right to raise priorities (as an ordinary user, or root without
// CAP_SYS_NICE): a raised class fails the start and says so, real time comes
// down to what is allowed, and lowering works.
TEST_F(ServicePriorities, WhereRaisingIsRefusedTheServiceSaysSoAndLoweringWorks) {
  // The service manager and the services it starts inherit this.
  ASSERT_TRUE(trovix::test::GiveUpPriorityRaising()) << "this process keeps the right to raise priorities";
  if (trovix::test::ProgramsRegainPriorityRaising()) GTEST_SKIP() << "the programs started would get CAP_SYS_NICE back";
  Begin();

  Check({"Low", static_cast<DWORD>(-1), {15, SCHED_OTHER, 0}, {17, SCHED_OTHER, 0}, false});
  Check({"realtime", static_cast<DWORD>(-2), {0, SCHED_OTHER, 0}, {4, SCHED_OTHER, 0}, true});
  // An I/O boost it may not give: the board fails, and its event says why.
  ASSERT_EQ(Restart("normal", 1), "");
  EXPECT_TRUE(WaitUntil([&] { return Logged("A required privilege is not held by the client."); }));
  EXPECT_TRUE(Logged("Zav0: its I/O thread cannot run at IoPriorityBoost 1"));
  EXPECT_EQ(Restart("High", 0), "the service did not start");
  EXPECT_TRUE(AdjustLogged());
}

// An operator's "realtime" on a machine of two processors, with two boards
// streaming: the service's threads run in the real-time class, devhost's
// kernel threads above all of its levels, the board processes and the threads
// that serve their links at ordinary priority, every value of both streams
// comes back in order, and a program of normal priority (this one) still gets
// a processor within a second each time it wakes.
TEST_F(ServicePriorities, RealtimeServiceOnTwoProcessorsServesTwoStreamingBoardsAndLetsOtherProgramsRun) {
  if (!trovix::test::MayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
  // Two of the processors this test may use; the system started from here inherits them.
  cpu_set_t allowed, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);

  Begin();
  ASSERT_NO_FATAL_FAILURE(PlugBoard("4712", "bus=4 device=1 irq=10"));
  const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
  ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
  ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
  Check({"realtime", 1, {0, SCHED_RR, 9}, {0, SCHED_RR, 10}, false});
  ASSERT_NO_FATAL_FAILURE(AddingBoard("Zav0"));
  ASSERT_NO_FATAL_FAILURE(AddingBoard("Zav1"));

  // How late this program's thread runs after each short sleep while the boards stream.
  std::atomic<bool> streaming{true};
  std::chrono::steady_clock::duration latest{};
  std::thread sleeper([&] {
    constexpr auto kNap = std::chrono::milliseconds(5);
    while (streaming) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kNap);
      latest = std::max(latest, std::chrono::steady_clock::now() - before - kNap);
    }
  });
  constexpr int kValues = 20000;
  auto first = Stream("Zav0", kValues);
  auto second = Stream("Zav1", kValues);
  const auto firstEnd = first->Wait(WaitLimit() * 2);
  const auto secondEnd = second->Wait(WaitLimit() * 2);
  streaming = false;
  sleeper.join();

  const std::string done = "seqstream -> " + std::to_string(kValues) + "\n";
  EXPECT_EQ(firstEnd, 0) << first->Output();
  EXPECT_NE(first->Output().find(done), std::string::npos) << first->Output();
  EXPECT_EQ(secondEnd, 0) << second->Output();
  EXPECT_NE(second->Output().find(done), std::string::npos) << second->Output();
  EXPECT_LT(latest, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " ms";

  // The class's highest level is 16 (time critical). A kernel thread that ran
  // its slice without waiting while the boards streamed is back within the hold.
  const pid_t devhost = system_->DevhostProcessId();
  auto kernelMismatch = [&] {
    std::string mismatch;
    size_t links = 0;
    for (const auto& [tid, scheduling] : trovix::test::TasksOf(devhost)) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(devhost) + "/task/" + std::to_string(tid) + "/comm"), name);
      const std::string seen = std::to_string(tid) + " " + name + ": " + Describe(scheduling) + "\n";
      if (name == "board link") {
        ++links;
        if (scheduling.policy != SCHED_OTHER) mismatch += seen;
      } else if (name != "realtime bound" &&  // above them all, to act on one that spins
                 (scheduling.policy != SCHED_RR || scheduling.realtimePriority <= 16)) {
        mismatch += seen;
      }
    }
    return links == 2 ? mismatch : mismatch + std::to_string(links) + " board links\n";
  };
  std::string mismatch;
  EXPECT_TRUE(WaitUntil([&] { return (mismatch = kernelMismatch()).empty(); })) << mismatch;
  const std::vector<pid_t> boards = ChildrenNamed(devhost, "zavboard");
  EXPECT_EQ(boards.size(), 2u);
  for (pid_t pid : boards) {
    for (const auto& [tid, scheduling] : trovix::test::TasksOf(pid)) {
      EXPECT_EQ(scheduling.policy, SCHED_OTHER) << pid << "/" << tid << ": " << Describe(scheduling);
      EXPECT_EQ(scheduling.nice, 0) << pid << "/" << tid << ": " << Describe(scheduling);
    }
  }
}

// "ServiceRestart" onto a raised class the service may not take: the new
// service ends at its start, and the call answers then, long before its own
// time-out, with the cause and that no server is left; programs find none.
TEST_F(ServicePriorities, FailedRestartAnswersWithItsCauseOnceTheNewServiceEnds) {
  ASSERT_TRUE(trovix::test::GiveUpPriorityRaising()) << "this process keeps the right to raise priorities";
  if (trovix::test::ProgramsRegainPriorityRaising()) GTEST_SKIP() << "the programs started would get CAP_SYS_NICE back";
  Begin();
  ASSERT_TRUE(RunningSystem::SetText(kControlKey, "ServicePriorityClass", "High"));
  const std::string command = "ServiceRestart [timeout=" + std::to_string(4 * WaitLimit().count()) + "]";
  ChildProcess client((BinDir() / "zav_client").string(), {"control", "-", command, "open", "\\\\.", "0x20000000"});
  ASSERT_TRUE(client.Wait(WaitLimit()).has_value()) << "still waiting: " << client.Output();
  const std::string out = client.Output();
  EXPECT_NE(out.find("control " + command + " -> 0 0xE2000150 ZavServerControl(...) failed - the restarted "
                     "TrovixService ended without starting (A required privilege is not held by the client); no "
                     "server runs until the service is started again."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("open \\\\. -> -1"), std::string::npos) << out;
  EXPECT_EQ(system_->ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
