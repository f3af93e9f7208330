// Service waits and device walks that the register, start, stop and uninstall
// exports share.
#pragma once

#include <platform/services.h>
#include <platform/setupapi.h>
#include <platform/wintypes.h>

#include "SetupGeneration.h"

#include <string>

namespace trovix::setup {

inline constexpr const char* kKernelDriverService = "TrovixDriverKernel";
inline constexpr const char* kUserDriverService = "TrovixDriverUser";

inline constexpr GUID kPciInterfaceClass = {0xe5e83aed, 0x7aaf, 0x4ddf, {0xa2, 0xd3, 0xfc, 0x0d, 0x76, 0xa7, 0xe3, 0xc0}};
inline constexpr GUID kUsbInterfaceClass = {0x56e570a5, 0x7a3b, 0x41b9, {0xb0, 0x9d, 0x41, 0xa8, 0xfc, 0x09, 0xea, 0xba}};
inline constexpr GUID kSetupClassGuid = {0xf35b8bfa, 0x2f12, 0x11d3, {0x85, 0xe2, 0x00, 0xa0, 0x24, 0x4a, 0xea, 0x59}};

// A device information set, destroyed with its owner.
class TDeviceSet {
 public:
  TDeviceSet(const GUID* deviceClass, const char* enumerator, DWORD flags)
      : set_(SetupDiGetClassDevsA(deviceClass, enumerator, nullptr, flags)) {}
  ~TDeviceSet() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  TDeviceSet(const TDeviceSet&) = delete;
  TDeviceSet& operator=(const TDeviceSet&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return set_; }
  // The devices of the set, in order; false once there are no more.
  bool Device(DWORD index, SP_DEVINFO_DATA& data) const {
    data = SP_DEVINFO_DATA{};
    data.cbSize = sizeof data;
    return SetupDiEnumDeviceInfo(set_, index, &data) != FALSE;
  }

 private:
  HDEVINFO set_;
};

// Waits for a service to reach a state. The time-out counts from the service's
// last new checkpoint; the whole wait is limited as well.
bool WaitServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs);
// Asks a service to stop (unless it is stopping already) and waits for it.
bool StopServiceAndWait(SC_HANDLE service, DWORD timeoutMs);

// Enables or disables the devices of a class; their count, or -1.
int SetDevicesState(const GUID& deviceClass, bool interfaceClass, bool enable);
// Removes every interface of a class; their count, or -1 with the system error as last error.
int RemoveDeviceInterfaces(const GUID& interfaceClass);
// Removes every device of a setup class; their count, or -1.
int RemoveClassDevices(const GUID& setupClass);

// Marks the unplugged boards of a hardware identifier for reinstallation and
// removes present ones that have a problem.
void MarkUnpluggedDevices(const std::string& hardwareId, const char* enumerator);

// Updates the boards' drivers from an INF, then marks its unplugged boards for
// reinstallation; 1 when a hardware identifier was updated.
int UpdateAndMarkUnplugged(HWND window, const char* infPath, BOOL* reboot);

// Whether the utility asked for a reboot; the flag file is removed.
bool TakeRebootFlag();

}  // namespace trovix::setup
