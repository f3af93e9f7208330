// Internal contract: CreateFileA hands names in the device namespace ("\\.\NAME",
// "\\?\..." interface paths) to the device I/O layer, which installs its opener
// when the platform library loads.
#pragma once

#include <platform/wintypes.h>

#include <functional>
#include <string>

namespace trovix::platform {

// Returns a handle to an IoObject, or INVALID_HANDLE_VALUE with the last error set.
using DeviceOpener = std::function<HANDLE(const std::string& path, DWORD desiredAccess, DWORD shareMode,
                                          DWORD flagsAndAttributes)>;

void SetDeviceOpener(DeviceOpener opener);

// What CreateFileA calls for device-namespace names; ERROR_FILE_NOT_FOUND when
// no opener is installed.
HANDLE OpenDevicePath(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD flagsAndAttributes);

}  // namespace trovix::platform
