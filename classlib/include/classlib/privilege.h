// Enabling the shutdown privilege of the process before a shutdown or reboot.
#ifndef CLASSLIB_PRIVILEGE_H
#define CLASSLIB_PRIVILEGE_H

// Enables "SeShutdownPrivilege" (local) or "SeRemoteShutdownPrivilege" (not
// local), looked up on the named machine (null for this PC), in the process
// token. True only when the lookup succeeded and the privilege was assigned.
bool ShutdownPrivilegeEnable(bool local, const char* machineName);

#endif
