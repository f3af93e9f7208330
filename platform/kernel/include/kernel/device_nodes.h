// Device nodes: every board the bus ever showed has a node under
// SYSTEM\CurrentControlSet\Enum\<instance id>, which stays when the board is
// unplugged. The node's ConfigFlags say whether it is disabled; a disabled or
// removed board that is still plugged is kept aside here, not started, until it
// is enabled again or the bus is enumerated again. On an installed system each
// bus that had a board has a node of its own ("PCI\HOST_BRIDGE\0",
// "USB\ROOT_HUB\0"): re-enumerating it finds the removed boards on that bus,
// whose own nodes are gone.
#pragma once

#include <kernel/kernel_host.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trovix::kernel {

inline constexpr DWORD kConfigFlagDisabled = 0x1;

enum class DeviceAction : uint32_t {
  List = 0,         // "instance\tstate\n" for every present board; state started, starting, failed, disabled, removed
  Enable = 1,       // clears the disabled flag and starts a kept-aside board
  Disable = 2,      // sets the disabled flag and stops a started board (the driver may refuse)
  Remove = 3,       // stops the board and deletes its node; a plugged board waits for the next enumeration
  Restart = 4,      // stops and starts a board, as after a new driver
  Reenumerate = 5,  // boards removed while plugged come back with new nodes (a bus's node: all of that bus)
};

// What the service manager asks of a driver service (installed-system mode).
enum class DriverServiceAction : uint32_t {
  // STATUS_SUCCESS while the host holds its driver (loaded, or kept to load
  // again for the next board once the last one went), else STATUS_NO_SUCH_DEVICE.
  Query = 0,
  Stop = 1,            // unloads and releases it; STATUS_INVALID_DEVICE_STATE while a board of it is there
  StopWhenUnused = 2,  // the service is deleted: unloads it once no board uses it
};

// Installed-system mode: the driver a node's service names is loaded when its
// first board starts, and a board without a driver is handed to the new-device
// installation.
struct DriverInstallation {
  std::function<NTSTATUS(const std::string& service)> loadDriver;  // loads the service's driver into the host
  std::function<void(const std::string& instanceId)> newDevice;    // installs a driverless board
};

class DeviceNodes {
 public:
  explicit DeviceNodes(DeviceHost& host) : host_(host) {}

  void SetDriverInstallation(DriverInstallation installation) { installation_ = std::move(installation); }

  // A board arrives: its node is written, and it is started unless disabled.
  NTSTATUS Arrive(const std::shared_ptr<BusDevice>& device);
  // A board leaves the bus (orderly or pulled out); its node stays.
  NTSTATUS Leave(const std::string& instanceId, bool surprise);
  // Carries out an action on a board by instance id (List: on all); the text answers List.
  NTSTATUS Apply(DeviceAction action, const std::string& instanceId, std::string* text);
  // The boards on the bus that are not started (disabled, removed, without a
  // driver): "instance\tstate\tsummary\n" each.
  std::string BoardsAside();

  NTSTATUS DriverService(DriverServiceAction action, const std::string& service);

  // The hardware identifiers a board's node lists, most specific first.
  static std::vector<std::string> HardwareIds(const BusDevice& device);
  static std::string NodePath(const std::string& instanceId);

 private:
  NTSTATUS Start(const std::shared_ptr<BusDevice>& device);  // plugs it and records its interfaces
  // Starts a board on its node's driver, loading it first; a board without one waits aside.
  NTSTATUS StartOnItsDriver(const std::shared_ptr<BusDevice>& device);
  void WriteNode(const BusDevice& device);
  void WriteBusNode(const BusDevice& device);
  DWORD ConfigFlags(const std::string& instanceId);
  bool SetConfigFlags(const std::string& instanceId, DWORD flags);
  bool Started(const std::string& instanceId) const;
  bool RunsService(const std::string& service) const;
  void UnloadIfDeletedAndUnused();

  DeviceHost& host_;
  std::mutex lock_;  // one action at a time
  std::map<std::string, std::shared_ptr<BusDevice>> plugged_;  // by instance id, upper case
  std::map<std::string, std::string> aside_;  // instance id (upper case) -> "disabled", "removed" or "nodriver"
  std::map<std::string, std::string> busNodes_;  // a bus's node (upper case) -> its enumerator, "PCI" or "USB"
  DriverInstallation installation_;
  std::string loadedService_;  // the service whose driver the host runs (installed-system mode)
  bool serviceDeleted_ = false;  // loadedService_ goes when its last board does
};

}  // namespace trovix::kernel
