// Device-interface enumeration: the interfaces devhost reports as present.
#include <platform/setupapi.h>

#include "devhost_client.h"
#include "device_sets.h"

#include <platform/kernel.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace wire = trovix::platform::devhost;
using trovix::platform::devio::DevhostClient;
using trovix::platform::devio::DriverHost;
using trovix::platform::devio::InterfaceSet;
using trovix::platform::devio::DeviceElement;
namespace devio = trovix::platform::devio;

std::mutex setsLock;
std::set<InterfaceSet*>& Sets() {
  static auto* sets = new std::set<InterfaceSet*>;
  return *sets;
}

InterfaceSet* Lookup(HDEVINFO handle) { return devio::LookupSet(handle); }

std::vector<std::string> PresentInterfaces(DevhostClient& client, const GUID& interfaceClass) {
  uint64_t tag = client.NextTag();
  wire::Writer message(wire::kInterfaces);
  message.U64(tag).Raw(&interfaceClass, sizeof interfaceClass);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  std::vector<std::string> paths;
  if (!client.Call(message, tag, &type, &payload) || type != wire::kInterfacesReply) return paths;  // no devhost: none
  wire::Reader reader(payload.data(), payload.size());
  reader.U64();
  uint32_t count = reader.U32();
  for (uint32_t i = 0; i < count && reader.ok(); ++i) paths.push_back(reader.Text());
  if (!reader.ok()) paths.clear();
  return paths;
}

// The kernel-mode host's interfaces, then the user-mode host's.
std::vector<std::string> PresentInterfaces(const GUID& interfaceClass) {
  std::vector<std::string> paths = PresentInterfaces(DevhostClient::Instance(DriverHost::Kernel), interfaceClass);
  for (auto& path : PresentInterfaces(DevhostClient::Instance(DriverHost::User), interfaceClass)) {
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

namespace trovix::platform::devio {

HDEVINFO AddSet(InterfaceSet* set) {
  std::lock_guard<std::mutex> guard(setsLock);
  Sets().insert(set);
  return set;
}

InterfaceSet* LookupSet(HDEVINFO handle) {
  std::lock_guard<std::mutex> guard(setsLock);
  auto* set = static_cast<InterfaceSet*>(handle);
  return Sets().count(set) ? set : nullptr;
}

}  // namespace trovix::platform::devio

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
  if (!ClassGuid && !(Flags & DIGCF_ALLCLASSES) && !Enumerator) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new InterfaceSet;
  if (ClassGuid && (Flags & DIGCF_DEVICEINTERFACE)) {
    set->interfaceClass = *ClassGuid;
    set->paths = PresentInterfaces(*ClassGuid);
    set->active.assign(set->paths.size(), true);
    if (!(Flags & DIGCF_PRESENT)) {
      for (auto& path : devio::RegisteredInterfaces(*ClassGuid)) {
        set->paths.push_back(std::move(path));
        set->active.push_back(false);
      }
    }
    std::vector<std::string> seen;
    for (const auto& path : set->paths) {
      std::string instance = devio::InstanceOfInterface(path);
      if (std::find(seen.begin(), seen.end(), devio::UpperCase(instance)) != seen.end()) continue;
      seen.push_back(devio::UpperCase(instance));
      DeviceElement element;
      element.instanceId = instance;
      set->devices.push_back(element);
    }
  } else {
    auto present = devio::PresentNodes();
    for (const auto& instance : devio::EnumNodes((Flags & DIGCF_ALLCLASSES) ? nullptr : ClassGuid, Enumerator)) {
      DeviceElement element;
      element.instanceId = instance;
      element.present = present.count(devio::UpperCase(instance)) > 0;
      if ((Flags & DIGCF_PRESENT) && !element.present) continue;
      set->devices.push_back(element);
    }
  }
  if (Flags & DIGCF_DEVICEINTERFACE) {
    auto present = devio::PresentNodes();
    for (auto& element : set->devices) element.present = present.count(devio::UpperCase(element.instanceId)) > 0;
  }
  std::lock_guard<std::mutex> guard(setsLock);
  Sets().insert(set);
  SetLastError(ERROR_SUCCESS);
  return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  auto* set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!InterfaceClassGuid || !DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (std::memcmp(InterfaceClassGuid, &set->interfaceClass, sizeof(GUID)) != 0 || MemberIndex >= set->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
  DeviceInterfaceData->Flags = set->active[MemberIndex] ? SPINT_ACTIVE : 0;
  DeviceInterfaceData->Reserved = MemberIndex + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  auto* set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->paths.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& path = set->paths[DeviceInterfaceData->Reserved - 1];
  DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (RequiredSize) *RequiredSize = needed;
  if (!DeviceInterfaceDetailData) {
    SetLastError(DeviceInterfaceDetailDataSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (DeviceInterfaceDetailDataSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
  if (DeviceInfoData && DeviceInfoData->cbSize == sizeof(SP_DEVINFO_DATA)) {
    std::memset(&DeviceInfoData->ClassGuid, 0, sizeof(GUID));
    DeviceInfoData->DevInst = devio::DevInstOf(devio::InstanceOfInterface(path));
  }
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  InterfaceSet* set = nullptr;
  {
    std::lock_guard<std::mutex> guard(setsLock);
    auto it = Sets().find(static_cast<InterfaceSet*>(DeviceInfoSet));
    if (it != Sets().end()) {
      set = *it;
      Sets().erase(it);
    }
  }
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete set;
  return TRUE;
}
