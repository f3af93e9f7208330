// The server built for the previous generation's driver, started in this
// process console-style. devhost runs the current kernel-mode driver, which
// speaks the same control-device protocol but reports version 5.00: to this
// server an incompatible driver.
#include "board_usb.h"
#include "in_process_service.h"
#include "server_core.h"

#include <platform/eventlog.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

bool ServerLibraryAttach(HMODULE self);

namespace {

using namespace std::chrono_literals;

constexpr char kIncompatible[] = "This service is not compatible with the installed UlonK.sys. It requires version 4.41.";
// The box's text as the event log holds it.
constexpr char kInitFailure[] = "An initialization failure has occurred. The Service will not work properly.";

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

class PreviousGeneration : public trovix::test::InProcessService {
 protected:
  void SetUp() override {
    InProcessService::SetUp();
    ServerLibraryAttach(nullptr);
  }

  // The server's version through a handle on the server over RPC.
  uint32_t RemoteServerVersion() {
    int32_t status = -1;
    KOVEX_CONTEXT_HANDLE handle = RemoteOpen("", &status);
    if (!handle) return 0;
    uint32_t version = 0;
    int32_t size = 4;
    EXPECT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size,
                                                    reinterpret_cast<uint8_t*>(&version)),
              0);
    kovex_client::KOVEX_CloseDriver(&handle);
    return version;
  }
};

// Found at once by the start itself, a driver of another version fails the
// start, after its event and without leaving the driver open.
TEST_F(PreviousGeneration, IncompatibleDriverPresentAtStartFailsTheStart) {
  StartDevhost();
  EXPECT_EQ(TryStart(), 0);
  EXPECT_EQ(EventCount("UlonS", EVT_DRIVER_INIT_FAILED, kIncompatible), 1u);
  EXPECT_FALSE(KernelModeAccess().IsOpen());
  EXPECT_EQ(KernelModeAccess().notification, nullptr);
  EXPECT_FALSE(KernelModeAccess().initComplete);
}

// Started before the driver, the service runs and serves; the open thread finds
// the driver later, and an incompatible one leaves the service without boards.
TEST_F(PreviousGeneration, IncompatibleDriverArrivingLateLeavesTheServiceWithoutBoards) {
  Start();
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
  Start();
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
