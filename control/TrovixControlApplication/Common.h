// Small registry helper of the control application.
#pragma once

#include <platform/registry.h>

namespace Common {

// What the previous generation's start-up check recorded of GetVersionExA: the platform id
// (2 for the Windows NT family) and the major version.
extern DWORD OsPlatformId;
extern DWORD OsMajorVersion;
// The recorded major version is 6 or more.
bool IsWindowsVistaAndUp();

// Gives the open key a present but empty (null) access list: everyone gets full access.
// True when the key's security was set.
bool SetRegKeyNullDACL(HKEY key);

}  // namespace Common
