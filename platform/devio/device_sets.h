// Device information sets of this process: the interfaces or device nodes a
// SetupDiGetClassDevsA call found, and what the caller set on their elements.
#pragma once

#include <platform/setupapi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trovix::platform::devio {

struct DeviceElement {
  std::string instanceId;
  bool present = false;
  bool changeSet = false;
  SP_PROPCHANGE_PARAMS change{};
  bool removeSet = false;
  // While the new-device wizard asks for its pages:
  bool wizardSet = false;
  SP_NEWDEVICEWIZARD_DATA wizard{};
  // While a driver is installed on it:
  SP_DEVINSTALL_PARAMS_A installParams{};
  bool driverSelected = false;
  std::string infPath, installSection, description, manufacturer, matchingId;
};

struct InterfaceSet {
  GUID interfaceClass{};
  std::vector<std::string> paths;
  std::vector<bool> active;  // per path: its board is present and started
  std::vector<DeviceElement> devices;
};

InterfaceSet* LookupSet(HDEVINFO handle);
// Makes a set handle of its own for a set built here; SetupDiDestroyDeviceInfoList frees it.
HDEVINFO AddSet(InterfaceSet* set);
// The element a SP_DEVINFO_DATA names in a set; null with the last error set.
DeviceElement* Element(HDEVINFO set, PSP_DEVINFO_DATA data);
// Asks the driver host that has a node to enable (1), disable (2), remove (3),
// restart (4) or re-enumerate (5) it; false with the last error set.
bool Carry(uint32_t action, const std::string& instance);
// A value below HKEY_LOCAL_MACHINE, with its type when asked.
std::optional<std::string> MachineValue(const std::string& keyPath, const char* name, DWORD* type);
// A node's value from the registry.
std::optional<std::string> NodeValue(const std::string& instance, const char* name, DWORD* type);
std::string GuidText(const GUID& guid);
// The folder the driver files of an INF come from: the folder recorded for a
// stored copy, else the INF's own folder.
std::string InfSourceFolder(const std::string& infPath);

// Makes a folder that only its owner, administrators and SYSTEM may open, or
// narrows an existing one to that: what the system alone reads there (the
// driver store, the drivers) no other user can open and so hold against it.
void MakeSystemOnlyFolder(const std::string& folder);

// The present boards of both driver hosts, by upper-case instance id, with
// their state ("started", "starting", "failed", "disabled", "removed").
std::map<std::string, std::string> PresentNodes();
// Registered interfaces of a class whose boards are not present (or not started).
std::vector<std::string> RegisteredInterfaces(const GUID& interfaceClass);
// Device nodes of the registry: all, or those of a setup class or below an enumerator.
std::vector<std::string> EnumNodes(const GUID* setupClass, const char* enumerator);
// A process-wide number for a node, as SP_DEVINFO_DATA and CM_* calls carry it.
DWORD DevInstOf(const std::string& instanceId);
// The instance id of an interface path ("\\?\pci#ven_...#3&1#{guid}").
std::string InstanceOfInterface(const std::string& path);

std::string UpperCase(std::string text);

}  // namespace trovix::platform::devio
