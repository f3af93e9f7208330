// Where a Windows path named by the system lives on this host.
#pragma once

#include <filesystem>
#include <string>

namespace trovix::platform::core {

// "C:\dir\file" names <root>/drive_c/dir/file; a path with backslashes and no
// drive has them turned into slashes; a host path stays as it is. The files layer
// may widen this mapping; processes use it for program and folder names.
std::filesystem::path HostPathForWindowsPath(const std::string& path);

}  // namespace trovix::platform::core
