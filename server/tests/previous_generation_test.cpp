// The server built for the previous generation's driver, started in this
// process console-style. devhost runs the current kernel-mode driver, which
// speaks the same control-device protocol but reports version 5.00: to this
// server an incompatible driver.
#include "board_usb.h"
#include "server_core.h"

#include <platform/eventlog.h>

#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

bool ServerLibraryAttach(HMODULE self);

namespace {

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ScopedSystemRoot;

constexpr char kIncompatible[] = "This service is not compatible with the installed UlonK.sys. It requires version 4.41.";
constexpr char kInitFailure[] =
    "An initialization failure has occurred. The Service will not work properly. Open Event Viewer for more "
    "information.";

template <class Condition>
bool WaitUntil(Condition&& condition) {
  return trovix::test::WaitUntil(condition, 20s);
}

// The log's entries of a source with that identifier whose first text holds `text`.
size_t EventCount(const char* source, uint32_t eventId, const char* text) {
  size_t count = 0;
  for (const auto& entry : trovix::platform::ReadEventLog())
    if (entry.source == source && entry.eventId == eventId && !entry.strings.empty() &&
        entry.strings[0].find(text) != std::string::npos)
      ++count;
  return count;
}

class PreviousGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    bConsole = 1;
    g_serverTimings.driverOpenRetryMs = 100;
    g_serverTimings.endpointRetryMs = 400;
    ServerLibraryAttach(nullptr);
  }
  void TearDown() override {
    if (attempted_) KOVEX_ServiceStop();
    if (binding_) RpcBindingFree(&binding_);
    if (devhost_) {
      devhost_->Signal(SIGTERM);
      devhost_->Wait(20s);
    }
  }

  void StartDevhost() {
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), trovix::test::DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", 20s)) << devhost_->Output();
  }

  int Start() {
    attempted_ = true;
    return KOVEX_ServiceStart();
  }

  // The server's version through a handle on the server over RPC.
  uint32_t RemoteServerVersion() {
    if (!binding_)
      EXPECT_EQ(RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")),
                                             &binding_),
                RPC_S_OK);
    int32_t status = -1;
    KOVEX_CONTEXT_HANDLE handle = kovex_client::KOVEX_OpenDriver(binding_, 1, const_cast<char*>(""), 0x20000000,
                                                                 &status);
    if (!handle) return 0;
    uint32_t version = 0;
    int32_t size = 4;
    EXPECT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size,
                                                    reinterpret_cast<uint8_t*>(&version)),
              0);
    kovex_client::KOVEX_CloseDriver(&handle);
    return version;
  }

  ScopedSystemRoot root_;
  std::unique_ptr<ChildProcess> devhost_;
  RPC_BINDING_HANDLE binding_ = nullptr;
  bool attempted_ = false;
};

// Found at once by the start itself, a driver of another version fails the
// start, after its event and without leaving the driver open.
TEST_F(PreviousGeneration, IncompatibleDriverPresentAtStartFailsTheStart) {
  StartDevhost();
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(EventCount("UlonS", EVT_DRIVER_INIT_FAILED, kIncompatible), 1u);
  EXPECT_FALSE(KernelModeAccess().IsOpen());
  EXPECT_EQ(KernelModeAccess().notification, nullptr);
  EXPECT_FALSE(KernelModeAccess().initComplete);
}

// Started before the driver, the service runs and serves; the open thread finds
// the driver later, and an incompatible one leaves the service without boards.
TEST_F(PreviousGeneration, IncompatibleDriverArrivingLateLeavesTheServiceWithoutBoards) {
  ASSERT_EQ(Start(), 1) << std::hex << GetLastError();
  EXPECT_EQ(RemoteServerVersion(), 741u);
  StartDevhost();
  ASSERT_TRUE(WaitUntil([] { return EventCount("UlonS", 0x63000300, kInitFailure) == 1; }));
  EXPECT_EQ(EventCount("UlonS", EVT_DRIVER_INIT_FAILED, kIncompatible), 1u);
  EXPECT_FALSE(KernelModeAccess().IsOpen());
  EXPECT_EQ(KernelModeAccess().notification, nullptr);
  ZavListAll().Lock();
  EXPECT_TRUE(ZavListAll().items.empty());
  ZavListAll().Unlock();
  EXPECT_EQ(RemoteServerVersion(), 741u);  // still serving
  EXPECT_EQ(EventCount("TrovixService", EVT_DRIVER_INIT_FAILED, ""), 0u);
}

// The RPC registration follows the settable Windows version; the service serves
// on each, the plain registration included.
TEST_F(PreviousGeneration, RegistrationFollowsTheWindowsVersion) {
  struct TCase {
    const char* windows;
    bool xpSp2OrLater;
  };
  for (const TCase& c : {TCase{"5.0", false}, TCase{"5.1", false}, TCase{"5.2", true}, TCase{"6.1", true}}) {
    SCOPED_TRACE(c.windows);
    setenv("TROVIX_WINDOWS_VERSION", c.windows, 1);
    ServerLibraryAttach(nullptr);  // never refuses an old system
    EXPECT_TRUE(OsPlatformIsNt());
    EXPECT_EQ(OsXpSp2OrLater(), c.xpSp2OrLater);
  }
  setenv("TROVIX_WINDOWS_VERSION", "5.0", 1);
  ServerLibraryAttach(nullptr);
  ASSERT_EQ(Start(), 1) << std::hex << GetLastError();
  EXPECT_EQ(RemoteServerVersion(), 741u);
  unsetenv("TROVIX_WINDOWS_VERSION");
}

// The USB serial text is kept whole, never past the descriptor that arrived.
TEST(PreviousGenerationUsb, SerialTextIsKeptWholeWithinTheDescriptor) {
  uint8_t descriptor[256] = {};
  descriptor[0] = 254;
  descriptor[1] = 3;
  for (int i = 0; i < 126; ++i) descriptor[2 + 2 * i] = static_cast<uint8_t>('0' + i % 10);
  EXPECT_EQ(UsbStringDescriptorText(descriptor, 254, kUsbSerialTextLimit).size(), 126u);
  EXPECT_EQ(UsbStringDescriptorText(descriptor, 42, kUsbSerialTextLimit).size(), 20u);
}

}  // namespace
