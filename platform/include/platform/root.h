// The system root: the one folder that holds all machine state. Only stand-ins
// use this; the system's own code sees Windows paths.
#pragma once

#include <filesystem>
#include <string>

namespace trovix::platform {

// TROVIX_ROOT when set, else the default root of the user running the process.
// Read on every call, so a test may point a process at a fresh root. Only a
// process that owns its root makes it; any other finds none, says so once on
// standard error, and what needs the root fails. A folder without any of the
// folders owners make (an empty one, say) is no root.
std::filesystem::path SystemRoot();

// The calling program owns its system root and makes it when it is missing:
// devhost, scmd and the event log writer call this first thing; trovixreg only
// once an owner made the root (SystemRootMade); the system's client programs
// never do.
void SystemRootOwn();

// Whether an owner has made the root (it holds the registry or the run
// folder); when not, says so once on standard error, as SystemRoot does.
bool SystemRootMade();

// Why an owner must not take its root, empty when it may: the root, or one of
// the folders owners make in it, belongs to another user, is a symbolic link or
// may be written by other users, as a root made under a loose umask is.
std::string SystemRootRefusal();

// The administrators group that the root's owner recorded in the root (its
// file "admin-group", written where the root is set up), empty when there is
// none, or when the record or the root around it is a link, belongs to another
// user or may be written by others: whoever could have written it does not
// decide who administers the root.
std::string RecordedAdministratorsGroup();

// Folder for sockets of the root's daemons and RPC endpoints (made on demand inside the root).
std::filesystem::path RunFolder();

// Folder that stands for a drive letter ("C" -> <root>/drive_c), created on demand.
std::filesystem::path DriveFolder(char letter);

// A state folder of one stand-in, <root>/<name>, created on demand.
std::filesystem::path StateFolder(const std::string& name);

}  // namespace trovix::platform
