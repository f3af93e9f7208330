// The installer mutex: an installer program holds it while it installs, and the
// server and the co-installer keep out of its way meanwhile.
#ifndef CLASSLIB_INSTALLERMUTEX_H
#define CLASSLIB_INSTALLERMUTEX_H

#include <platform/wintypes.h>

inline constexpr const char* kInstallerMutexName = "Global\\d2c16dcb-2848-4f12-86a6-c99fe0d52afe";

// Opens the installer mutex when an administrator (or SYSTEM) owns it; null
// otherwise. Anybody may create the name, and one who is no administrator
// must not hold the server back or silence the co-installer with it.
HANDLE InstallerMutexOpen(DWORD access);

#endif
