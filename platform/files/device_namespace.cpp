// The hook through which CreateFileA reaches the device I/O layer.
#include <platform/device_namespace.h>
#include <platform/kernel.h>

#include <mutex>

namespace trovix::platform {
namespace {

std::mutex openerLock;
DeviceOpener& Opener() {
  // Allocated once and not freed, so the opener stays usable while static objects are destroyed at
  // exit.
  static auto* opener = new DeviceOpener;
  return *opener;
}

}  // namespace

void SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard guard(openerLock);
  Opener() = std::move(opener);
}

HANDLE OpenDevicePath(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD flagsAndAttributes) {
  DeviceOpener opener;
  {
    // The copy is taken under the lock but called after its release, so a slow open blocks no one
    // and an opener may itself call SetDeviceOpener.
    std::lock_guard guard(openerLock);
    opener = Opener();
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return opener(path, desiredAccess, shareMode, flagsAndAttributes);
}

}  // namespace trovix::platform
