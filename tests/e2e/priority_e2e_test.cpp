// The operator's ServicePriorityClass and IoPriorityBoost, through a service
// restart, to the scheduling the kernel gives the service's threads.
#include "running_system.h"

#include <platform/eventlog.h>
#include <testsupport/scheduling.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sched.h>
#include <string>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::TaskScheduling;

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
    const std::string eeprom = (root / "eeprom.bin").string();
    ChildProcess maker((BinDir() / "zaveeprom").string(), {eeprom, "--serial", "4711", "--model", "ZAV3000/2"});
    ASSERT_EQ(maker.Wait(WaitLimit()), 0) << maker.Output();
    ASSERT_FALSE(system_->Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) << system_->error();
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
  EXPECT_EQ(Restart("High", 0), "the service did not start");
  EXPECT_TRUE(AdjustLogged());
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
