// The device manager's side of device nodes: their properties, state changes,
// removal, interface registrations and re-enumeration. devhost owns the nodes
// and carries the changes out; these calls ask it.
#include "devhost_client.h"
#include "device_sets.h"

#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace trovix::platform {
// Serves the SetupDi* and CM_* calls from two sources: the registry, which holds what is
// registered, and the two driver hosts, which report what is running. A call on a set goes through
// Element, which turns the caller's DevInst number back into an instance id and finds the matching
// element; state changes then go through Carry, Ask and AskHost to a host. The number table behind
// DevInstOf is shared by the process and guarded by devInstLock. Instance ids are compared in
// upper case because registry names, interface paths and callers may spell them differently.
DWORD Win32ErrorOfStatus(NTSTATUS status);
}

namespace trovix::platform::devio {

namespace wire = devhost;

namespace {

constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
constexpr const char* kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";

// These numbers travel in the message to the host, and callers of Carry pass them as plain
// integers, so existing values must not be renumbered.
enum Action : uint32_t { kList = 0, kEnable = 1, kDisable = 2, kRemove = 3, kRestart = 4, kReenumerate = 5 };

// One action on one host (a device state or driver service message with its
// name); STATUS_NO_SUCH_DEVICE when the host is not there.
NTSTATUS AskHost(DriverHost which, uint32_t action, const std::string& name, std::string* text,
                 uint32_t messageType = wire::kDeviceState) {
  // The same tag goes into the message and into Call, which ties the reply to this request. A
  // failed call and a reply of another type both become STATUS_NO_SUCH_DEVICE, so an unreachable
  // host looks like one that lacks the node.
  DevhostClient& client = DevhostClient::Instance(which);
  uint64_t tag = client.NextTag();
  wire::Writer message(messageType);
  message.U64(tag).U32(action).Text(name);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  if (!client.Call(message, tag, &type, &payload) || type != wire::kStatusReply) return STATUS_NO_SUCH_DEVICE;
  wire::Reader reader(payload.data(), payload.size());
  // The reply opens with a 64-bit field that is read only to move past it; the status and the text
  // follow in that order.
  reader.U64();
  NTSTATUS status = reader.I32();
  std::string answer = reader.Text();
  // One check after all the reads covers a reply cut short at any field. The caller's text is
  // written only past this point, though also when the status is a failure.
  if (!reader.ok()) return STATUS_INVALID_PARAMETER;
  if (text) *text = answer;
  return status;
}

// The host that has the node carries the action out: the kernel-mode host,
// else the user-mode one.
NTSTATUS Ask(uint32_t action, const std::string& instance) {
  NTSTATUS status = AskHost(DriverHost::Kernel, action, instance, nullptr);
  // Only STATUS_NO_SUCH_DEVICE moves on to the user-mode host. Any other failure means the
  // kernel-mode host answered for the node, and that answer stands.
  if (status == STATUS_NO_SUCH_DEVICE) status = AskHost(DriverHost::User, action, instance, nullptr);
  return status;
}

// Sets the last error and yields false, which converts to FALSE, so BOOL functions can fail in a
// single return statement.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Names of the direct subkeys only. A key that cannot be opened gives an empty list, so callers
// simply loop zero times.
std::vector<std::string> SubkeyNames(HKEY parent, const std::string& path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

}  // namespace

// Asks for the size first, then reads the data. The bytes come back as stored, so a string value
// usually still carries its terminating NUL; callers that compare or parse text go through c_str()
// to drop it. Empty when the key or the value cannot be read.
std::optional<std::string> MachineValue(const std::string& keyPath, const char* name, DWORD* type) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD size = 0;
  std::optional<std::string> value;
  if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
    std::string data(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS) {
      // The second query may report fewer bytes than the first, so the string is cut to what was
      // really read.
      data.resize(size);
      value = data;
    }
  }
  RegCloseKey(key);
  return value;
}

std::optional<std::string> NodeValue(const std::string& instance, const char* name, DWORD* type) {
  return MachineValue(std::string(kEnumKey) + "\\" + instance, name, type);
}

// Lower-case hex with braces: 38 characters plus the NUL, which fits the 40-byte buffer. Compare
// the result with registry text only after UpperCase on both sides.
std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {

// Guards the table in DevInsts. Entries are only ever appended, so a number handed out keeps
// naming the same node for the life of the process.
std::mutex devInstLock;
std::vector<std::string>& DevInsts() {
  // Allocated once and never freed, so the table is still usable by calls made while static
  // objects are being destroyed at exit.
  static auto* table = new std::vector<std::string>;
  return *table;
}

// Numbers are the table index plus one, which leaves 0 as no node: with three entries, 1 to 3 are
// valid and 3 reads index 2. It returns a copy because a later append may move the strings once
// the lock is released.
std::optional<std::string> InstanceOfDevInst(DWORD devInst) {
  std::lock_guard<std::mutex> guard(devInstLock);
  if (devInst == 0 || devInst > DevInsts().size()) return std::nullopt;
  return DevInsts()[devInst - 1];
}

}  // namespace

// The returned pointer points into the set's vector, so it holds only until that vector changes or
// the set is freed.
DeviceElement* Element(HDEVINFO set, PSP_DEVINFO_DATA data) {
  InterfaceSet* devices = LookupSet(set);
  if (!devices) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A number that was never handed out leaves this empty; no element then matches and the call
  // ends in ERROR_NO_SUCH_DEVINST.
  auto instance = InstanceOfDevInst(data->DevInst);
  for (auto& element : devices->devices) {
    if (instance && UpperCase(element.instanceId) == UpperCase(*instance)) return &element;
  }
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return nullptr;
}

// STATUS_NO_SUCH_DEVICE is mapped here rather than by Win32ErrorOfStatus, so that callers see the
// setup API's own error for a missing node.
bool Carry(uint32_t action, const std::string& instance) {
  NTSTATUS status = Ask(action, instance);
  if (NT_SUCCESS(status)) return true;
  return Fail(status == STATUS_NO_SUCH_DEVICE ? ERROR_NO_SUCH_DEVINST : Win32ErrorOfStatus(status));
}


std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Each host answers with one line per node, the id and the state parted by a tab. A host that does
// not answer is skipped, so the map may hold the nodes of just one.
std::map<std::string, std::string> PresentNodes() {
  std::map<std::string, std::string> nodes;
  for (DriverHost which : {DriverHost::Kernel, DriverHost::User}) {
    std::string text;
    if (!NT_SUCCESS(AskHost(which, kList, "", &text))) continue;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      // emplace keeps an existing entry, so if both hosts list the same id the kernel-mode host's
      // state wins, as it is asked first. Lines without a tab are dropped.
      if (tab != std::string::npos) nodes.emplace(UpperCase(line.substr(0, tab)), line.substr(tab + 1));
    }
  }
  return nodes;
}

std::vector<std::string> RegisteredInterfaces(const GUID& interfaceClass) {
  std::vector<std::string> paths;
  auto present = PresentNodes();
  std::string classKey = std::string(kDeviceClassesKey) + "\\" + GuidText(interfaceClass);
  for (const auto& name : SubkeyNames(HKEY_LOCAL_MACHINE, classKey)) {
    std::string path = name;
    // A key name cannot contain a backslash, so the registry stores the "\\?\" prefix as "##?#".
    // This turns it back: "##?#pci#ven_1#3&1#{guid}" becomes "\\?\pci#ven_1#3&1#{guid}".
    if (path.size() > 4 && path.compare(0, 4, "##?#") == 0) path = "\\\\?\\" + path.substr(4);
    auto state = present.find(UpperCase(InstanceOfInterface(path)));
    if (state == present.end() || state->second != "started") paths.push_back(path);
  }
  return paths;
}

// Walks the three levels below Enum, so an id reads bus\model\slot. A null or empty enumerator
// takes every bus. With a setup class given, nodes that have no ClassGUID are left out.
std::vector<std::string> EnumNodes(const GUID* setupClass, const char* enumerator) {
  std::vector<std::string> nodes;
  std::string wantedClass = setupClass ? UpperCase(GuidText(*setupClass)) : "";
  for (const auto& bus : SubkeyNames(HKEY_LOCAL_MACHINE, kEnumKey)) {
    if (enumerator && *enumerator && UpperCase(bus) != UpperCase(enumerator)) continue;
    for (const auto& model : SubkeyNames(HKEY_LOCAL_MACHINE, std::string(kEnumKey) + "\\" + bus)) {
      for (const auto& slot : SubkeyNames(HKEY_LOCAL_MACHINE, std::string(kEnumKey) + "\\" + bus + "\\" + model)) {
        std::string instance = bus + "\\" + model + "\\" + slot;
        if (setupClass) {
          DWORD type = 0;
          auto value = NodeValue(instance, "ClassGUID", &type);
          // c_str() cuts the stored value at its NUL; without that the extra byte would make equal
          // GUIDs compare as different.
          if (!value || UpperCase(std::string(value->c_str())) != wantedClass) continue;
        }
        nodes.push_back(instance);
      }
    }
  }
  return nodes;
}

// Finds or adds the id under a single lock, so two threads asking for the same new node get the
// same number. The key is upper-cased, so spellings that differ in case share one entry.
DWORD DevInstOf(const std::string& instanceId) {
  std::lock_guard<std::mutex> guard(devInstLock);
  auto& table = DevInsts();
  std::string key = UpperCase(instanceId);
  auto it = std::find(table.begin(), table.end(), key);
  if (it != table.end()) return static_cast<DWORD>(it - table.begin() + 1);
  table.push_back(key);
  return static_cast<DWORD>(table.size());
}

std::string InstanceOfInterface(const std::string& path) {
  // Takes the first four characters to be the "\\?\" prefix without looking at them. Then
  // "pci#ven_1#3&1#{guid}" is cut at "#{" to "pci#ven_1#3&1" and becomes "pci\ven_1\3&1". The case
  // is kept, so callers upper-case the result before a lookup.
  std::string name = path.size() > 4 ? path.substr(4) : path;
  auto end = name.find("#{");
  if (end != std::string::npos) name.resize(end);
  std::replace(name.begin(), name.end(), '#', '\\');
  return name;
}

}  // namespace trovix::platform::devio

using namespace trovix::platform::devio;

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  InterfaceSet* set = LookupSet(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // Callers count MemberIndex up from 0 until this error ends their loop.
  if (MemberIndex >= set->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const std::string& instance = set->devices[MemberIndex].instanceId;
  // The class stays all zero when the node has no ClassGUID or its text does not parse. The fields
  // are scanned into a separate array and copied only if all 11 matched, so a half-read GUID never
  // reaches the caller.
  std::memset(&DeviceInfoData->ClassGuid, 0, sizeof(GUID));
  DWORD type = 0;
  if (auto value = NodeValue(instance, "ClassGUID", &type)) {
    unsigned parts[11] = {};
    if (std::sscanf(value->c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &parts[0], &parts[1], &parts[2],
                    &parts[3], &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10]) == 11) {
      GUID& guid = DeviceInfoData->ClassGuid;
      guid.Data1 = parts[0];
      guid.Data2 = static_cast<uint16_t>(parts[1]);
      guid.Data3 = static_cast<uint16_t>(parts[2]);
      for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(parts[3 + i]);
    }
  }
  DeviceInfoData->DevInst = DevInstOf(instance);
  DeviceInfoData->Reserved = MemberIndex + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  const char* name = nullptr;
  switch (Property) {
    case SPDRP_DEVICEDESC: name = "DeviceDesc"; break;
    case SPDRP_HARDWAREID: name = "HardwareID"; break;
    case SPDRP_SERVICE: name = "Service"; break;
    case SPDRP_CLASSGUID: name = "ClassGUID"; break;
    case SPDRP_DRIVER: name = "Driver"; break;
    case SPDRP_CONFIGFLAGS: name = "ConfigFlags"; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD type = 0;
  auto value = NodeValue(element->instanceId, name, &type);
  if (!value) return Fail(ERROR_INVALID_DATA);
  if (PropertyRegDataType) *PropertyRegDataType = type;
  // Type and size are filled in before the buffer is checked, so a caller can pass a null buffer,
  // read the needed size from the ERROR_INSUFFICIENT_BUFFER failure and call again.
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(value->size());
  if (!PropertyBuffer || PropertyBufferSize < value->size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(PropertyBuffer, value->data(), value->size());
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       const BYTE* PropertyBuffer, DWORD PropertyBufferSize) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // ConfigFlags is the only property that can be written, and only as one whole DWORD. The key is
  // opened, not created, so a node missing from the registry gives an error instead of a new
  // entry.
  if (Property != SPDRP_CONFIGFLAGS || !PropertyBuffer || PropertyBufferSize != sizeof(DWORD)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumKey) + "\\" + element->instanceId).c_str(), 0,
                                 KEY_SET_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, "ConfigFlags", 0, REG_DWORD, PropertyBuffer, PropertyBufferSize);
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // cbSize is the size of the header alone, not of the whole structure; ClassInstallParamsSize
  // together with InstallFunction tells which structure follows.
  if (!ClassInstallParams || ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (ClassInstallParams->InstallFunction == DIF_PROPERTYCHANGE &&
      ClassInstallParamsSize == sizeof(SP_PROPCHANGE_PARAMS)) {
    std::memcpy(&element->change, ClassInstallParams, sizeof element->change);
    if (element->change.StateChange != DICS_ENABLE && element->change.StateChange != DICS_DISABLE) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    element->changeSet = true;
    return TRUE;
  }
  if (ClassInstallParams->InstallFunction == DIF_REMOVE && ClassInstallParamsSize == sizeof(SP_REMOVEDEVICE_PARAMS)) {
    element->removeSet = true;
    return TRUE;
  }
  if (ClassInstallParams->InstallFunction == DIF_NEWDEVICEWIZARD_FINISHINSTALL &&
      ClassInstallParamsSize == sizeof(SP_NEWDEVICEWIZARD_DATA) && element->wizardSet) {
    SP_NEWDEVICEWIZARD_DATA wizard;
    std::memcpy(&wizard, ClassInstallParams, sizeof wizard);
    // The page count is checked on a local copy, so a rejected structure leaves the element's
    // wizard data as it was.
    if (wizard.NumDynamicPages > MAX_INSTALLWIZARD_DYNAPAGES) return Fail(ERROR_INVALID_PARAMETER);
    element->wizard = wizard;
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                   PDWORD RequiredSize) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // Wizard data is the only kind handed back; property change or remove parameters set earlier are
  // not returned here.
  if (!element->wizardSet) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
  if (RequiredSize) *RequiredSize = sizeof(SP_NEWDEVICEWIZARD_DATA);
  if (!ClassInstallParams || ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (ClassInstallParamsSize < sizeof(SP_NEWDEVICEWIZARD_DATA)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(ClassInstallParams, &element->wizard, sizeof element->wizard);
  return TRUE;
}

BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // The wanted state comes from an earlier SetupDiSetClassInstallParamsA call with
  // DIF_PROPERTYCHANGE; without one there is nothing to carry out.
  if (!element->changeSet) return Fail(ERROR_INVALID_PARAMETER);
  return Carry(element->change.StateChange == DICS_ENABLE ? kEnable : kDisable, element->instanceId);
}

BOOL SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // Only the host is asked. The element stays in the set, so the indexes of the other elements do
  // not shift.
  return Carry(kRemove, element->instanceId);
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  switch (InstallFunction) {
    case DIF_PROPERTYCHANGE: return SetupDiChangeState(DeviceInfoSet, DeviceInfoData);
    case DIF_REMOVE: return SetupDiRemoveDevice(DeviceInfoSet, DeviceInfoData);
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL SetupDiRemoveDeviceInterface(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  InterfaceSet* set = LookupSet(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  // Reserved holds the index into paths plus one, so 0 marks data that names no interface. The
  // same index is used for active, so both vectors must stay in step.
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->paths.size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t index = DeviceInterfaceData->Reserved - 1;
  if (set->active[index]) return Fail(ERROR_DEVICE_INTERFACE_ACTIVE);
  std::string name = set->paths[index];
  if (name.size() > 4 && name.compare(0, 4, "\\\\?\\") == 0) name = "##?#" + name.substr(4);
  // Backslashes left in the path would be read as key separators and lead to a deeper key, so the
  // name must be made of '#' before it joins the key path.
  std::replace(name.begin(), name.end(), '\\', '#');
  std::string key = std::string(kDeviceClassesKey) + "\\" + GuidText(set->interfaceClass) + "\\" + name;
  LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
  if (status == ERROR_SUCCESS) status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
  // A key that is already gone counts as success, whether it was missing from the start or went
  // with the tree deletion.
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? TRUE : Fail(static_cast<DWORD>(status));
}

CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG) {
  if (!pulStatus || !pulProblemNumber) return CR_FAILURE;
  auto instance = InstanceOfDevInst(dnDevInst);
  // A number that was never handed out is CR_INVALID_DEVNODE, while a known node that no host
  // lists, or that is listed as removed, is CR_NO_SUCH_DEVNODE. The outputs are untouched in both
  // cases.
  if (!instance) return CR_INVALID_DEVNODE;
  auto present = PresentNodes();
  auto state = present.find(UpperCase(*instance));
  if (state == present.end() || state->second == "removed") return CR_NO_SUCH_DEVNODE;
  *pulStatus = DN_DISABLEABLE;
  *pulProblemNumber = 0;
  // A node still starting is reported as started, with problem 0. Any other state sets
  // DN_HAS_PROBLEM: "disabled" and "nodriver" have their own codes, and the rest, such as
  // "failed", become CM_PROB_FAILED_START.
  if (state->second == "started" || state->second == "starting") {
    *pulStatus |= DN_STARTED;
  } else {
    *pulStatus |= DN_HAS_PROBLEM;
    *pulProblemNumber = state->second == "disabled"   ? CM_PROB_DISABLED
                        : state->second == "nodriver" ? CM_PROB_FAILED_INSTALL
                                                      : CM_PROB_FAILED_START;
  }
  return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, const char* pDeviceID, ULONG) {
  if (!pdnDevInst) return CR_FAILURE;
  std::string instance = pDeviceID ? pDeviceID : "";
  // A null or empty id skips the presence check, as no host needs to list the root for it to be
  // found.
  if (!instance.empty() && !PresentNodes().count(UpperCase(instance))) return CR_NO_SUCH_DEVNODE;
  *pdnDevInst = DevInstOf(instance);  // the empty id is the root
  return CR_SUCCESS;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG) {
  auto instance = InstanceOfDevInst(dnDevInst);
  if (!instance) return CR_INVALID_DEVNODE;
  NTSTATUS status = AskHost(DriverHost::Kernel, kReenumerate, *instance, nullptr);
  // Both hosts are asked whatever the first one answers, and one success is enough: success from
  // one and STATUS_NO_SUCH_DEVICE from the other gives CR_SUCCESS. A denial from either is tested
  // first and outweighs a success.
  NTSTATUS user = AskHost(DriverHost::User, kReenumerate, *instance, nullptr);
  if (status == STATUS_ACCESS_DENIED || user == STATUS_ACCESS_DENIED) return CR_ACCESS_DENIED;
  return NT_SUCCESS(status) || NT_SUCCESS(user) ? CR_SUCCESS : CR_FAILURE;
}

namespace trovix::platform::devhost {

// Uses the same message layout as a device action but with the driver service type, and goes to
// the kernel-mode host alone, with no second try at the user-mode one.
NTSTATUS DriverServiceRequest(uint32_t action, const std::string& service) {
  return devio::AskHost(devio::DriverHost::Kernel, action, service, nullptr, kDriverService);
}

}  // namespace trovix::platform::devhost
