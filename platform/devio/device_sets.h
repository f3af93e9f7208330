// Device information sets of this process: the interfaces or device nodes a
// SetupDiGetClassDevsA call found, and what the caller set on their elements.
#pragma once

#include <platform/setupapi.h>

#include <map>
#include <string>
#include <vector>

namespace trovix::platform::devio {

struct DeviceElement {
  std::string instanceId;
  bool present = false;
  bool changeSet = false;
  SP_PROPCHANGE_PARAMS change{};
  bool removeSet = false;
};

struct InterfaceSet {
  GUID interfaceClass{};
  std::vector<std::string> paths;
  std::vector<bool> active;  // per path: its board is present and started
  std::vector<DeviceElement> devices;
};

InterfaceSet* LookupSet(HDEVINFO handle);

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
