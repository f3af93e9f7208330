// Device nodes in the registry and the state changes the device manager asks of them.
#include <kernel/device_nodes.h>

#include <platform/registry.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace trovix::kernel {

namespace {

// Registry names ignore case, so the maps here use upper-case keys and comparisons go through
// this. The unsigned char matters: toupper is undefined for negative values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Builds the REG_MULTI_SZ form, each string with its zero and one more at the end. "A" and "BC"
// give A, 0, B, C, 0, 0, which is 6 bytes; the size written must include both closing zeros.
std::string MultiString(const std::vector<std::string>& items) {
  std::string value;
  for (const auto& item : items) value += item + '\0';
  return value + '\0';
}

// Records the interfaces a started board made under Control\DeviceClasses, as
// the device manager lists them while the board is away or disabled.
void RegisterInterfaces(DeviceHost& host, const std::string& instanceId) {
  for (const auto& device : host.Devices()) {
    if (Upper(device.instanceId) != Upper(instanceId)) continue;
    for (const auto& path : device.interfaces) {
      auto open = path.find("#{");
      // A GUID with its braces has 38 characters, and the '#' before it makes 39. With the '#' at
      // position 20 the path needs at least 59 characters, and the GUID starts at 21.
      if (open == std::string::npos || path.size() < open + 39) continue;
      std::string guid = path.substr(open + 1, 38);
      std::string name = path;
      // A backslash would split the name into nested keys, so "\\?\X" is stored as "##?#X". The
      // unchanged path is kept in SymbolicLink.
      std::replace(name.begin(), name.end(), '\\', '#');
      HKEY key = nullptr;
      std::string keyPath = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + guid + "\\" + name;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
          ERROR_SUCCESS) {
        continue;
      }
      RegSetValueExA(key, "DeviceInstance", 0, REG_SZ, reinterpret_cast<const BYTE*>(device.instanceId.c_str()),
                     static_cast<DWORD>(device.instanceId.size() + 1));
      RegSetValueExA(key, "SymbolicLink", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>(path.size() + 1));
      RegCloseKey(key);
    }
  }
}

}  // namespace

// The interfaces are looked up after the plug succeeded, since they are read from the host's list
// of devices. A failure to record them does not change the status.
NTSTATUS DeviceNodes::Start(const std::shared_ptr<BusDevice>& device) {
  NTSTATUS status = host_.Plug(device);
  if (NT_SUCCESS(status)) RegisterInterfaces(host_, device->InstanceId());
  return status;
}

// Starts a board only if the service its node names is the loaded driver, loading that driver
// first when none is. Otherwise the board is set aside as "nodriver". Callers hold lock_, a plain
// mutex, so neither installation callback may call back into a method that takes it on the same
// thread.
NTSTATUS DeviceNodes::StartOnItsDriver(const std::shared_ptr<BusDevice>& device) {
  if (!installation_.loadDriver) return Start(device);  // the host's driver was given
  std::string key = Upper(device->InstanceId());
  std::string service;
  HKEY node = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NodePath(device->InstanceId()).c_str(), 0, KEY_READ, &node) == ERROR_SUCCESS) {
    char text[256] = {};
    // One byte is held back from the query, so the zeroed buffer stays terminated even if the
    // stored value has no zero of its own.
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(node, "Service", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      service = text;
    }
    RegCloseKey(node);
  }
  // One driver is loaded at a time. A board that names another service waits aside until the
  // present one is unloaded.
  if (!service.empty() && loadedService_.empty()) {
    NTSTATUS loaded = installation_.loadDriver(service);
    if (NT_SUCCESS(loaded)) loadedService_ = service;
  }
  if (service.empty() || Upper(service) != Upper(loadedService_)) {
    aside_[key] = "nodriver";
    // Asked only when no service is named at all. A service that failed to load, or differs from
    // the loaded one, is not announced as a new device.
    if (service.empty() && installation_.newDevice) installation_.newDevice(device->InstanceId());
    // Success, because the board did arrive; it merely isn't running.
    return STATUS_SUCCESS;
  }
  return Start(device);
}

std::string DeviceNodes::NodePath(const std::string& instanceId) {
  return "SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
}

std::vector<std::string> DeviceNodes::HardwareIds(const BusDevice& device) {
  // The instance id without its last part names the exact model (with the
  // PCI subsystem); the bus's own identifier is the general one.
  std::vector<std::string> ids;
  std::string instance = device.InstanceId();
  // Cuts at the last backslash: "USB\VID_1234&PID_5678\1" gives "USB\VID_1234&PID_5678". The exact
  // id goes first, and the general one is added only if it differs by more than case.
  if (auto cut = instance.rfind('\\'); cut != std::string::npos) ids.push_back(instance.substr(0, cut));
  std::string general = device.HardwareId();
  if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return Upper(id) == Upper(general); })) {
    ids.push_back(general);
  }
  return ids;
}

// Creates the board's registry node or refreshes an existing one. The descriptive values are
// written every time, but not the flags.
void DeviceNodes::WriteNode(const BusDevice& device) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, NodePath(device.InstanceId()).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::string ids = MultiString(HardwareIds(device));
  RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                 static_cast<DWORD>(ids.size()));
  std::string description = device.Description();
  RegSetValueExA(key, "DeviceDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                 static_cast<DWORD>(description.size() + 1));
  std::string location = device.Location();
  RegSetValueExA(key, "LocationInformation", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                 static_cast<DWORD>(location.size() + 1));
  DWORD flags = 0, size = sizeof flags;
  // Written only when missing, so a board disabled earlier is still disabled when it is plugged in
  // again.
  if (RegQueryValueExA(key, "ConfigFlags", nullptr, nullptr, reinterpret_cast<BYTE*>(&flags), &size) != ERROR_SUCCESS) {
    flags = 0;
    RegSetValueExA(key, "ConfigFlags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
  }
  RegCloseKey(key);
}

// The node of the bus a board sits on, named after the board's enumerator. Only
// an installed system has them (a driver given by hand makes a bare bus).
void DeviceNodes::WriteBusNode(const BusDevice& device) {
  // The part before the first backslash: a USB board yields "USB" and the node "USB\ROOT_HUB\0".
  const std::string enumerator = Upper(device.InstanceId().substr(0, device.InstanceId().find('\\')));
  const std::string model = device.Kind() == BusKind::Usb ? "ROOT_HUB" : "HOST_BRIDGE";
  const std::string instance = enumerator + "\\" + model + "\\0";
  if (busNodes_.count(instance)) return;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, NodePath(instance).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::string ids = MultiString({enumerator + "\\" + model});
  RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                 static_cast<DWORD>(ids.size()));
  const std::string description = device.Kind() == BusKind::Usb ? "USB root hub" : "PCI host bridge";
  RegSetValueExA(key, "DeviceDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                 static_cast<DWORD>(description.size() + 1));
  RegCloseKey(key);
  // Noted only once the key exists, so a failed attempt is repeated with the next board. The
  // enumerator kept here lets Apply turn a bus's node into a prefix for its boards.
  busNodes_[instance] = enumerator;
}

// A missing node, a missing value or one of another type reads as 0, meaning not disabled.
DWORD DeviceNodes::ConfigFlags(const std::string& instanceId) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NodePath(instanceId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD flags = 0, size = sizeof flags, type = 0;
  if (RegQueryValueExA(key, "ConfigFlags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    flags = 0;
  }
  RegCloseKey(key);
  return flags;
}

// Opens the node without creating it, so the result is false for a board that has none.
bool DeviceNodes::SetConfigFlags(const std::string& instanceId, DWORD flags) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NodePath(instanceId).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  bool set = RegSetValueExA(key, "ConfigFlags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags) ==
             ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

// A board the host lists as "failed" does not count as started, so Disable, Remove and Restart
// don't unplug it first.
bool DeviceNodes::Started(const std::string& instanceId) const {
  for (const auto& device : host_.Devices()) {
    if (Upper(device.instanceId) == Upper(instanceId)) return device.state != "failed";
  }
  return false;
}

bool DeviceNodes::RunsService(const std::string& service) const {
  return !loadedService_.empty() && Upper(service) == Upper(loadedService_);
}

// Tries to carry out a StopWhenUnused. If the host refuses the unload, serviceDeleted_ stays set
// and the next Leave, Disable or Remove tries again.
void DeviceNodes::UnloadIfDeletedAndUnused() {
  if (serviceDeleted_ && !loadedService_.empty() && NT_SUCCESS(host_.UnloadDriver())) {
    loadedService_.clear();
    serviceDeleted_ = false;
  }
}

NTSTATUS DeviceNodes::DriverService(DriverServiceAction action, const std::string& service) {
  std::lock_guard<std::mutex> guard(lock_);
  // Actions apply only to the loaded service, so a successful Query means that it is loaded.
  if (!installation_.loadDriver || !RunsService(service)) return STATUS_NO_SUCH_DEVICE;
  switch (action) {
    case DriverServiceAction::Query:
      return STATUS_SUCCESS;
    case DriverServiceAction::Stop: {
      NTSTATUS status = host_.UnloadDriver();
      if (!NT_SUCCESS(status)) return status;
      loadedService_.clear();
      serviceDeleted_ = false;
      return STATUS_SUCCESS;
    }
    case DriverServiceAction::StopWhenUnused:
      serviceDeleted_ = true;
      UnloadIfDeletedAndUnused();
      // Success means the wish was noted; the driver may still be loaded for its boards.
      return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// Writes the registry nodes before starting the board, because the disabled flag and the service
// name are read back from there.
NTSTATUS DeviceNodes::Arrive(const std::shared_ptr<BusDevice>& device) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string key = Upper(device->InstanceId());
  if (installation_.loadDriver) WriteBusNode(*device);
  WriteNode(*device);
  if (ConfigFlags(device->InstanceId()) & kConfigFlagDisabled) {
    // Each board set aside also has an entry in plugged_. Enable and Restart rely on that when
    // they start it again.
    plugged_[key] = device;
    aside_[key] = "disabled";
    return STATUS_SUCCESS;
  }
  NTSTATUS status = StartOnItsDriver(device);
  if (status != STATUS_OBJECT_NAME_INVALID) plugged_[key] = device;  // else that slot belongs to another board
  return status;
}

NTSTATUS DeviceNodes::Leave(const std::string& instanceId, bool surprise) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string key = Upper(instanceId);
  // A board set aside is not running in the host, so forgetting it is enough and no driver is
  // asked.
  if (aside_.erase(key)) {
    plugged_.erase(key);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = host_.Unplug(instanceId, surprise);
  // Also forgotten if the host doesn't know it. After any other failure the board stays plugged.
  if (NT_SUCCESS(status) || status == STATUS_NO_SUCH_DEVICE) plugged_.erase(key);
  UnloadIfDeletedAndUnused();
  return status;
}

std::string DeviceNodes::BoardsAside() {
  std::lock_guard<std::mutex> guard(lock_);
  std::ostringstream list;
  for (const auto& [key, state] : aside_) {
    // The map key is in upper case, so the id is taken from the board to show its own spelling.
    if (auto device = plugged_.find(key); device != plugged_.end()) {
      list << device->second->InstanceId() << "\t" << state << "\t" << device->second->Summary() << "\n";
    }
  }
  return list.str();
}

// Carries out one device manager action under lock_. List and Reenumerate come first, as they need
// no existing node; the others require a registry node or a started device.
NTSTATUS DeviceNodes::Apply(DeviceAction action, const std::string& instanceId, std::string* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (action == DeviceAction::List) {
    std::ostringstream list;
    for (const auto& device : host_.Devices()) list << device.instanceId << "\t" << device.state << "\n";
    for (const auto& [key, state] : aside_) {
      if (auto device = plugged_.find(key); device != plugged_.end()) {
        list << device->second->InstanceId() << "\t" << state << "\n";
      }
    }
    for (const auto& [instance, enumerator] : busNodes_) list << instance << "\tstarted\n";
    if (text) *text = list.str();
    return STATUS_SUCCESS;
  }
  if (action == DeviceAction::Reenumerate) {
    // Boards removed while plugged are found again; the instance id names the
    // enumerator, one board or a bus's node (every board of that bus).
    std::string prefix = Upper(instanceId);
    // A bus's node becomes its enumerator: "PCI\HOST_BRIDGE\0" turns into "PCI\", which every
    // board of that bus begins with. The rfind calls below, starting at 0, test for just that
    // beginning.
    if (auto bus = busNodes_.find(prefix); bus != busNodes_.end()) prefix = bus->second + "\\";
    // Collected first, because the later loop erases from aside_ and may add to it, which must not
    // happen while walking it.
    std::vector<std::string> found;
    for (const auto& [key, state] : aside_) {
      if (state == "removed" && key.rfind(prefix, 0) == 0) found.push_back(key);
    }
    // Boards whose driver failed to start are tried again.
    for (const auto& device : host_.Devices()) {
      std::string key = Upper(device.instanceId);
      if (device.state == "failed" && key.rfind(prefix, 0) == 0 && plugged_.count(key)) {
        Start(plugged_[key]);
      }
    }
    for (const auto& key : found) {
      auto device = plugged_[key];
      aside_.erase(key);
      // Remove deleted the node along with any Service value. With a driver installation in use,
      // the board therefore ends up as "nodriver" and is announced as new, unless something has
      // put the service back.
      WriteNode(*device);
      if (ConfigFlags(device->InstanceId()) & kConfigFlagDisabled) {
        aside_[key] = "disabled";
      } else {
        StartOnItsDriver(device);
      }
    }
    return STATUS_SUCCESS;
  }

  std::string key = Upper(instanceId);
  if (busNodes_.count(key)) return STATUS_INVALID_DEVICE_REQUEST;  // a bus stays
  auto aside = aside_.find(key);
  auto plugged = plugged_.find(key);
  bool started = Started(instanceId);
  HKEY node = nullptr;
  bool known = RegOpenKeyExA(HKEY_LOCAL_MACHINE, NodePath(instanceId).c_str(), 0, KEY_READ, &node) == ERROR_SUCCESS;
  if (node) RegCloseKey(node);
  if (!known && !started) return STATUS_NO_SUCH_DEVICE;

  switch (action) {
    case DeviceAction::Enable: {
      // Other flag bits are kept. A board that is not plugged in has just its flag cleared and
      // starts on its next arrival.
      if (!SetConfigFlags(instanceId, ConfigFlags(instanceId) & ~kConfigFlagDisabled)) return STATUS_ACCESS_DENIED;
      // One waiting as "nodriver" or "removed" stays as it is; Restart or Reenumerate brings those
      // back.
      if (aside != aside_.end() && aside->second == "disabled") {
        aside_.erase(aside);
        return StartOnItsDriver(plugged->second);
      }
      return STATUS_SUCCESS;
    }
    case DeviceAction::Disable: {
      if (started) {
        NTSTATUS status = host_.Unplug(instanceId, false);
        if (!NT_SUCCESS(status)) return status;  // the driver refused: the board keeps running
      }
      // Only a plugged board is put aside. For an absent one the flag below does the work when
      // Arrive reads it.
      if (plugged != plugged_.end()) aside_[key] = "disabled";
      UnloadIfDeletedAndUnused();
      return SetConfigFlags(instanceId, ConfigFlags(instanceId) | kConfigFlagDisabled) ? STATUS_SUCCESS
                                                                                     : STATUS_ACCESS_DENIED;
    }
    case DeviceAction::Remove: {
      if (started) {
        NTSTATUS status = host_.Unplug(instanceId, false);
        if (!NT_SUCCESS(status)) return status;
      }
      // Kept in plugged_ under this state, which is what Reenumerate searches for.
      if (plugged != plugged_.end()) aside_[key] = "removed";
      UnloadIfDeletedAndUnused();
      // Only after the unplug succeeded, so a driver that refuses leaves the node and its settings
      // intact.
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, NodePath(instanceId).c_str());
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, NodePath(instanceId).c_str());
      return STATUS_SUCCESS;
    }
    case DeviceAction::Restart: {
      if (plugged == plugged_.end()) return STATUS_SUCCESS;  // not plugged: nothing to restart
      if (aside != aside_.end()) {
        // A disabled or removed board is not started by a restart; it needs Enable or Reenumerate.
        if (aside->second != "nodriver") return STATUS_SUCCESS;
        aside_.erase(aside);  // its driver was installed
        // If the service is still missing, this puts the board aside as "nodriver" again.
        return StartOnItsDriver(plugged->second);
      }
      if (started) {
        NTSTATUS status = host_.Unplug(instanceId, false);
        if (!NT_SUCCESS(status)) return status;
      }
      // Goes directly to the host, without choosing a driver again. A board that had failed
      // arrives here without an unplug.
      return Start(plugged->second);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace trovix::kernel
