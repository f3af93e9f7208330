// Shared by the file functions: Windows paths, their host files, error codes.
#pragma once

#include <platform/files.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif

namespace trovix::platform::files {

enum class PathKind { Drive, Network, Device };

// A Windows path made full and plain: drive letter, components without ".",
// ".." or empty ones, and whether the name ended in a separator.
struct WindowsPath {
  PathKind kind = PathKind::Drive;
  char drive = 'C';
  std::vector<std::string> components;
  bool trailingSeparator = false;
  std::string verbatim;  // network and device names, as given

  std::string Text() const;  // "C:\dir\file"
};

// The lexical full path of a name, against the current directory.
// 0, or ERROR_INVALID_NAME for an empty name.
DWORD MakeFullPath(const std::string& name, WindowsPath* path);

struct HostFile {
  WindowsPath windows;
  std::filesystem::path host;
  DWORD error = 0;  // 0, or why the name names no file of the root
};

// Maps a name to its host file, matching existing components without regard to case.
HostFile ResolvePath(const std::string& name, bool allowWildcards = false);

// The code for a name that does not exist: 2 when its folder exists, else 3.
DWORD MissingFileError(const HostFile& file);

DWORD ErrorFromErrno(int error);
FILETIME FileTimeFromTimespec(const struct timespec& time);
DWORD AttributesFromStat(const struct stat& info, const std::string& name);

// Copies a path into a caller's buffer with the path functions' convention.
DWORD CopyPathOut(const std::string& text, DWORD size, char* buffer);

std::string CurrentDirectory();

// The Windows path of a host file already resolved (no links), through the
// drive whose folder holds it; nothing when no drive does.
std::optional<WindowsPath> WindowsPathFromHost(const std::filesystem::path& host);

bool WildcardMatch(const std::string& pattern, const std::string& name);

}  // namespace trovix::platform::files

namespace trovix::platform {

// The host mode bits for a new file or folder from the access list its creator
// gives (security_files.cpp); nothing when none is given.
std::optional<mode_t> HostModeFromSecurity(const SECURITY_ATTRIBUTES* attributes);

}  // namespace trovix::platform
