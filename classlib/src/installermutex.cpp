// The installer mutex, counted only when an administrator owns it.
#include <classlib/installermutex.h>

#include <platform/kernel.h>
#include <platform/security.h>

namespace {

// True when the owner is the Administrators group or the local system account. A failed query or
// SID allocation counts as not owned.
bool OwnedByAdministrator(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr, system = nullptr;
  bool owned = false;
  if (owner && AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                        0, 0, 0, &administrators) &&
      AllocateAndInitializeSid(&authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    owned = EqualSid(owner, administrators) || EqualSid(owner, system);
  }
  if (administrators) FreeSid(administrators);
  if (system) FreeSid(system);
  // Freed only after the comparisons, since owner points into the descriptor.
  LocalFree(descriptor);
  return owned;
}

}  // namespace

// access must include READ_CONTROL, or the owner cannot be read and the mutex is refused.
HANDLE InstallerMutexOpen(DWORD access) {
  HANDLE mutex = OpenMutexA(access, FALSE, kInstallerMutexName);
  if (mutex && !OwnedByAdministrator(mutex)) {
    CloseHandle(mutex);
    // Set after CloseHandle, which could change the last error itself.
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return mutex;
}
