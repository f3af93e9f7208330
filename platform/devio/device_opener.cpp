// Installs the device opener when the platform library loads, so CreateFileA
// reaches devhost for "\\.\NAME" and interface paths.
#include <platform/device_namespace.h>

#include "devhost_client.h"

namespace trovix::platform::devio {
namespace {

HANDLE OpenThroughDevhost(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD flagsAndAttributes) {
  auto file = DeviceFile::Open(path, desiredAccess, shareMode, flagsAndAttributes);
  if (!file) return INVALID_HANDLE_VALUE;
  return InsertHandle(file);
}

[[maybe_unused]] const bool installed = [] {
  SetDeviceOpener(OpenThroughDevhost);
  return true;
}();

}  // namespace
}  // namespace trovix::platform::devio
