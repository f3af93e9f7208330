// The previous generation in the running system: UlonS installed and started
// through the service manager, and clients linking the previous build of the
// client library. devhost runs the current kernel-mode driver, which answers
// the control device as UlonK does but with version 5.00.
#include "running_system.h"

#include <platform/eventlog.h>
#include <platform/kernel.h>

#include <gtest/gtest.h>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::SystemOptions;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

constexpr uint32_t kDriverInitFailed = 0xE3000005;
constexpr char kIncompatible[] = "This service is not compatible with the installed UlonK.sys. It requires version 4.41.";

SystemOptions UlonS(bool devhostFirst) {
  SystemOptions options;
  options.startService = false;
  options.serviceProgram = "ulon/UlonS";
  options.serviceName = "UlonS";
  options.startDevhost = devhostFirst;
  options.serviceEnvironment = {"TROVIX_DRIVER_OPEN_RETRY_MS=100"};
  return options;
}

// Entries of the source UlonS with that identifier, in either log.
size_t UlonSEvents(uint32_t eventId, const std::string& text) {
  size_t count = 0;
  for (const char* log : {"Application", "System"})
    for (const auto& entry : trovix::platform::ReadEventLog(log))
      if (entry.source == "UlonS" && entry.eventId == eventId && !entry.strings.empty() &&
          entry.strings[0].find(text) != std::string::npos)
        ++count;
  return count;
}

std::string RunClient(const char* program, const std::vector<std::string>& steps) {
  ChildProcess client((BinDir() / program).string(), steps);
  EXPECT_EQ(client.Wait(WaitLimit()), 0) << client.Output();
  return client.Output();
}

DWORD StateAfterStart(RunningSystem& system) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "UlonS", SERVICE_ALL_ACCESS) : nullptr;
  EXPECT_TRUE(service && StartServiceA(service, 0, nullptr)) << GetLastError();
  DWORD state = 0;
  WaitUntil([&] {
    state = system.ServiceState();
    return state == SERVICE_RUNNING || state == SERVICE_STOPPED;
  });
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return state;
}

// A driver of another version present at the start: the start fails after its event.
TEST(PreviousGenerationSystem, IncompatibleDriverAtStartStopsTheService) {
  RunningSystem system(UlonS(true));
  ASSERT_TRUE(system.ok()) << system.error();
  EXPECT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_STOPPED)) << system.DaemonOutput();
  EXPECT_EQ(UlonSEvents(kDriverInitFailed, kIncompatible), 1u) << system.DaemonOutput();
}

// Started before the driver, UlonS serves clients of its own client library at
// once; the driver arriving late is found by the retries, and one of another
// version leaves the service running without boards.
TEST(PreviousGenerationSystem, ServesItsClientsAndOutlivesALateIncompatibleDriver) {
  RunningSystem system(UlonS(false));
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_EQ(StateAfterStart(system), static_cast<DWORD>(SERVICE_RUNNING)) << system.DaemonOutput();

  const std::vector<std::string> steps{"query", "-", "28", "4", "3", "LocalServerState_sys",
                                       "open", "\\\\.", "0x20000000", "query", "0", "28", "16", "1", "ServerVersion"};
  std::string out = RunClient("ulon/zav_client_ulon", steps);
  EXPECT_HAS(out, "query LocalServerState_sys -> 1\n  = 04000000\n");  // UlonS, running
  EXPECT_HAS(out, "open \\\\. -> 0\n");
  EXPECT_HAS(out, "= 7.41");
  // The current client library asks after TrovixService, which is not installed here.
  EXPECT_HAS(RunClient("zav_client", {"query", "-", "28", "4", "3", "LocalServerState_sys"}), "= ffffffff\n");

  ASSERT_TRUE(system.StartDevhost()) << system.error();
  EXPECT_TRUE(WaitUntil([] { return UlonSEvents(kDriverInitFailed, kIncompatible) == 1; }))
      << system.DaemonOutput();
  EXPECT_TRUE(WaitUntil([] { return UlonSEvents(0x63000300, "An initialization failure has occurred.") == 1; }));
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  out = RunClient("ulon/zav_client_ulon", {"open", "\\\\.", "0x20000000", "open", "\\\\.\\Zav0", "0x20000000"});
  EXPECT_HAS(out, "open \\\\. -> 0\n");
  EXPECT_HAS(out, "open \\\\.\\Zav0 -> -1");
}

}  // namespace
