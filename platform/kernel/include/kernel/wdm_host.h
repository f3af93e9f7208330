// The kernel stand-in for drivers of the driver model without a framework: the
// I/O manager builds request packets for opens, reads, writes, I/O control and
// closes and sends them down the device stack; the PnP manager puts a bus
// driver's device under each plugged board, calls the driver's add-device
// routine and drives the stack with Plug and Play and power requests. The bus
// driver answers from the board's hardware model (configuration space through
// the standard bus interface). One host of this kind per process at a time.
#pragma once

#include <kernel/kernel_host.h>
#include <kernel/wdm.h>

#include <memory>
#include <string>
#include <vector>

namespace trovix::kernel {

struct WdmState;

class WdmHost : public DeviceHost {
 public:
  WdmHost();
  ~WdmHost() override;  // removes every device and unloads the driver
  WdmHost(const WdmHost&) = delete;
  WdmHost& operator=(const WdmHost&) = delete;

  NTSTATUS LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::string& serviceName);
  bool DriverLoaded() const override;

  NTSTATUS Plug(std::shared_ptr<BusDevice> device) override;
  NTSTATUS Unplug(const std::string& instanceId, bool surprise) override;
  void SleepAndWake() override;
  // Stops a started board and starts it again on its resources, as the PnP
  // manager does when it rebalances; a stop the stack refuses is cancelled.
  NTSTATUS StopAndStart(const std::string& instanceId);
  std::vector<DeviceListing> Devices() const override;
  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) const override;
  NTSTATUS Open(const std::string& path, ACCESS_MASK desiredAccess, ULONG shareAccess, const Caller& caller,
                FileRef* file) override;
  void Close(const FileRef& file) override;
  bool Submit(const FileRef& file, IoRequest request, IoCompletion completion) override;
  void Cancel(const FileRef& file, uint64_t tag) override;

  WdmState& State() { return *state_; }

 private:
  std::unique_ptr<WdmState> state_;
};

// Whether a driver library is written to the driver model without a framework:
// it exports this symbol (any value).
inline constexpr const char* kWdmDriverMarker = "TrovixWdmDriver";

}  // namespace trovix::kernel
