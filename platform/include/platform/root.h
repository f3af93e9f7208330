// The system root: the one folder that holds all machine state. Only stand-ins
// use this; the system's own code sees Windows paths.
#pragma once

#include <filesystem>
#include <string>

namespace trovix::platform {

// TROVIX_ROOT when set, else the default root of the user running the process.
// Read on every call, so a test may point a process at a fresh root.
std::filesystem::path SystemRoot();

// Folder for sockets of the root's daemons and RPC endpoints (created on demand).
std::filesystem::path RunFolder();

// Folder that stands for a drive letter ("C" -> <root>/drive_c), created on demand.
std::filesystem::path DriveFolder(char letter);

// A state folder of one stand-in, <root>/<name>, created on demand.
std::filesystem::path StateFolder(const std::string& name);

}  // namespace trovix::platform
