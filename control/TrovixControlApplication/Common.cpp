#include "Common.h"

#include <platform/security.h>

namespace Common {

DWORD OsPlatformId = 0;
DWORD OsMajorVersion = 0;

bool IsWindowsVistaAndUp() { return OsMajorVersion >= 6; }

bool SetRegKeyNullDACL(HKEY key) {
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) return false;
  return RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
}

}  // namespace Common
