/*
 * Switches on the local or the remote shutdown privilege in the token of the current process and
 * answers whether the token really has it enabled afterwards.
 */
#include "classlib/privilege.h"

#include <platform/kernel.h>
#include <platform/security.h>

bool ShutdownPrivilegeEnable(bool local, const char* machineName) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = false;
  if (LookupPrivilegeValueA(machineName, local ? SE_SHUTDOWN_NAME : SE_REMOTE_SHUTDOWN_NAME,
                            &privileges.Privileges[0].Luid)) {
    // The call succeeds for a privilege the token lacks; the last error tells.
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // A token without the privilege leaves ERROR_NOT_ALL_ASSIGNED here, which makes the answer
    // false.
    enabled = GetLastError() == ERROR_SUCCESS;
  }
  CloseHandle(token);
  return enabled;
}
