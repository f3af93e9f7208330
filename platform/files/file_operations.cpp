// Directories, attributes, deleting, moving and copying, directory search,
// temporary names, the path search and free space.
#include "drive_limits_internal.h"
#include "files_internal.h"
#include "share_locks.h"

#include <platform/kernel.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>
#include <set>

namespace trovix::platform::files {
namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Resolves a name that must exist; false with the last error set otherwise.
bool ResolveExisting(const char* name, HostFile* file, struct stat* info) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *file = ResolvePath(name);
  if (file->error) {
    SetLastError(file->error);
    return false;
  }
  if (::stat(file->host.c_str(), info) != 0) {
    SetLastError(errno == ENOENT ? MissingFileError(*file) : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

struct FindState {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

std::mutex findLock;
std::set<FindState*>& FindHandles() {
  static auto* handles = new std::set<FindState*>;
  return *handles;
}

WIN32_FIND_DATAA FindData(const std::string& name, const struct stat& info) {
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = AttributesFromStat(info, name);
  data.ftCreationTime = FileTimeFromTimespec(info.st_ctim.tv_sec < info.st_mtim.tv_sec ? info.st_ctim : info.st_mtim);
  data.ftLastAccessTime = FileTimeFromTimespec(info.st_atim);
  data.ftLastWriteTime = FileTimeFromTimespec(info.st_mtim);
  if (!S_ISDIR(info.st_mode)) {
    data.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    data.nFileSizeLow = static_cast<DWORD>(info.st_size);
  }
  std::snprintf(data.cFileName, sizeof data.cFileName, "%s", name.c_str());
  return data;
}

DWORD CopyContents(const std::filesystem::path& from, const std::filesystem::path& to, bool failIfExists) {
  int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return ErrorFromErrno(errno);
  struct stat info{};
  ::fstat(source, &info);
  // The copy keeps what its source allows, except other users' writing (see CreateFileA).
  int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC),
                      info.st_mode & 0755);
  if (target < 0) {
    int error = errno;
    ::close(source);
    return error == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(error);
  }
  char buffer[65536];
  DWORD result = 0;
  for (;;) {
    ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = ErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(target, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = ErrorFromErrno(errno);
        break;
      }
      done += w;
    }
    if (result) break;
  }
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  ::futimens(target, times);
  ::close(source);
  if (::close(target) != 0 && !result) result = ErrorFromErrno(errno);
  if (result) ::unlink(to.c_str());
  return result;
}

}  // namespace
}  // namespace trovix::platform::files

using namespace trovix::platform;
using namespace trovix::platform::files;

TROVIX_PLATFORM_API DWORD GetFileAttributesA(LPCSTR lpFileName) {
  HostFile file;
  struct stat info{};
  if (!ResolveExisting(lpFileName, &file, &info)) return INVALID_FILE_ATTRIBUTES;
  return AttributesFromStat(info, file.host.filename().string());
}

TROVIX_PLATFORM_API BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                              LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return Fail(ERROR_INVALID_PARAMETER);
  HostFile file;
  struct stat info{};
  if (!ResolveExisting(lpFileName, &file, &info)) return FALSE;
  WIN32_FIND_DATAA data = FindData(file.host.filename().string(), info);
  auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  out->dwFileAttributes = data.dwFileAttributes;
  out->ftCreationTime = data.ftCreationTime;
  out->ftLastAccessTime = data.ftLastAccessTime;
  out->ftLastWriteTime = data.ftLastWriteTime;
  out->nFileSizeHigh = data.nFileSizeHigh;
  out->nFileSizeLow = data.nFileSizeLow;
  return TRUE;
}

TROVIX_PLATFORM_API BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (!lpPathName) return Fail(ERROR_PATH_NOT_FOUND);
  HostFile file = ResolvePath(lpPathName);
  if (file.error) return Fail(file.error);
  if (file.windows.components.empty()) return Fail(ERROR_ACCESS_DENIED);  // a drive's root
  // An access list given by the caller is the folder's exact access, not narrowed by the umask;
  // without one, other users may not put or replace files in it, whatever the umask.
  std::optional<mode_t> mode = trovix::platform::HostModeFromSecurity(lpSecurityAttributes);
  if (::mkdir(file.host.c_str(), mode.value_or(0755)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(ErrorFromErrno(errno));
  }
  if (mode && ::chmod(file.host.c_str(), *mode) != 0) {
    DWORD error = ErrorFromErrno(errno);
    ::rmdir(file.host.c_str());
    return Fail(error);
  }
  return TRUE;
}

TROVIX_PLATFORM_API BOOL RemoveDirectoryA(LPCSTR lpPathName) {
  HostFile file;
  struct stat info{};
  if (!ResolveExisting(lpPathName, &file, &info)) return FALSE;
  if (!S_ISDIR(info.st_mode)) return Fail(ERROR_DIRECTORY);
  if (file.windows.components.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (DeleteRefused(file.host)) return Fail(ERROR_SHARING_VIOLATION);
  if (::rmdir(file.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

TROVIX_PLATFORM_API BOOL DeleteFileA(LPCSTR lpFileName) {
  HostFile file;
  struct stat info{};
  if (!ResolveExisting(lpFileName, &file, &info)) return FALSE;
  if (S_ISDIR(info.st_mode) || !(info.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
  if (DeleteRefused(file.host)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(file.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

TROVIX_PLATFORM_API BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_INVALID_PARAMETER);  // no reboots here
  if (!lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
  HostFile from;
  struct stat info{};
  if (!ResolveExisting(lpExistingFileName, &from, &info)) return FALSE;
  HostFile to = ResolvePath(lpNewFileName);
  if (to.error) return Fail(to.error);
  if (from.windows.components.empty() || to.windows.components.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (DeleteRefused(from.host)) return Fail(ERROR_SHARING_VIOLATION);
  struct stat target{};
  bool sameFile = ::stat(to.host.c_str(), &target) == 0 && target.st_ino == info.st_ino && target.st_dev == info.st_dev;
  if (!sameFile && ::lstat(to.host.c_str(), &target) == 0) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode) || !(target.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (DeleteRefused(to.host)) return Fail(ERROR_SHARING_VIOLATION);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(to.host.parent_path(), error)) return Fail(ERROR_PATH_NOT_FOUND);
  if (::rename(from.host.c_str(), to.host.c_str()) == 0) return TRUE;
  if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(info.st_mode)) {
    if (DWORD copyError = CopyContents(from.host, to.host, false)) return Fail(copyError);
    ::unlink(from.host.c_str());
    return TRUE;
  }
  return Fail(ErrorFromErrno(errno));
}

TROVIX_PLATFORM_API BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

TROVIX_PLATFORM_API BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  HostFile from;
  struct stat info{};
  if (!ResolveExisting(lpExistingFileName, &from, &info)) return FALSE;
  if (S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
  HostFile to = ResolvePath(lpNewFileName);
  if (to.error) return Fail(to.error);
  struct stat target{};
  if (::stat(to.host.c_str(), &target) == 0) {
    if (bFailIfExists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(target.st_mode) || !(target.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (target.st_ino == info.st_ino && target.st_dev == info.st_dev) return Fail(ERROR_SHARING_VIOLATION);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(to.host.parent_path(), error)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD copyError = CopyContents(from.host, to.host, bFailIfExists)) return Fail(copyError);
  return TRUE;
}

TROVIX_PLATFORM_API HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HostFile file = ResolvePath(lpFileName, true);
  if (file.error || file.windows.components.empty() || file.windows.trailingSeparator) {
    SetLastError(file.error ? file.error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string pattern = file.windows.components.back();
  std::filesystem::path folder = file.host.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* state = new FindState;
  struct stat info{};
  // Folders other than a drive's root list themselves and their parent first.
  if (file.windows.components.size() > 1) {
    for (const char* dots : {".", ".."}) {
      if (WildcardMatch(pattern, dots) && ::stat((folder / dots).c_str(), &info) == 0) {
        state->entries.push_back(FindData(dots, info));
      }
    }
  }
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!WildcardMatch(pattern, name) || ::stat(it->path().c_str(), &info) != 0) continue;
    state->entries.push_back(FindData(name, info));
  }
  if (state->entries.empty()) {
    delete state;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = state->entries[0];
  state->next = 1;
  std::lock_guard guard(findLock);
  FindHandles().insert(state);
  return state;
}

TROVIX_PLATFORM_API BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  std::lock_guard guard(findLock);
  auto* state = static_cast<FindState*>(hFindFile);
  if (!FindHandles().count(state)) return Fail(ERROR_INVALID_HANDLE);
  if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
  if (state->next >= state->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = state->entries[state->next++];
  return TRUE;
}

TROVIX_PLATFORM_API BOOL FindClose(HANDLE hFindFile) {
  std::lock_guard guard(findLock);
  auto* state = static_cast<FindState*>(hFindFile);
  if (!FindHandles().erase(state)) return Fail(ERROR_INVALID_HANDLE);
  delete state;
  return TRUE;
}

TROVIX_PLATFORM_API UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                                          LPSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HostFile folder = ResolvePath(lpPathName);
  std::error_code error;
  if (folder.error || !std::filesystem::is_directory(folder.host, error)) {
    SetLastError(folder.error ? folder.error : ERROR_DIRECTORY);
    return 0;
  }
  std::string base = folder.windows.Text();
  if (base.back() != '\\') base += '\\';
  base += std::string(lpPrefixString ? lpPrefixString : "").substr(0, 3);
  auto nameFor = [&](UINT number) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", number & 0xFFFF);
    return base + hex + ".TMP";
  };
  auto copyOut = [&](const std::string& name) {
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return false;
    }
    std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
    return true;
  };
  if (uUnique != 0) return copyOut(nameFor(uUnique)) ? (uUnique & 0xFFFF) : 0;
  // Try numbers from a changing start until a new file can be made.
  struct timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  UINT start = static_cast<UINT>(now.tv_nsec ^ ::getpid()) & 0xFFFF;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    UINT number = ((start + i) % 0xFFFF) + 1;
    std::string name = nameFor(number);
    HostFile candidate = ResolvePath(name);
    if (candidate.error) break;
    int fd = ::open(candidate.host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return copyOut(name) ? number : 0;
    }
    if (errno != EEXIST) {
      SetLastError(ErrorFromErrno(errno));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

TROVIX_PLATFORM_API DWORD SearchPathA(LPCSTR lpPath, LPCSTR lpFileName, LPCSTR lpExtension, DWORD nBufferLength,
                                      LPSTR lpBuffer, LPSTR* lpFilePart) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = lpFileName;
  size_t lastSeparator = name.find_last_of("\\/");
  std::string fileName = lastSeparator == std::string::npos ? name : name.substr(lastSeparator + 1);
  if (lpExtension && fileName.find('.') == std::string::npos) name += lpExtension;

  std::vector<std::string> candidates;
  bool hasFolder = name.find_first_of("\\/:") != std::string::npos;
  if (hasFolder && (name[0] == '\\' || name[0] == '/' || (name.size() > 1 && name[1] == ':'))) {
    candidates.push_back(name);
  } else {
    std::string folders;
    if (lpPath) {
      folders = lpPath;
    } else {
      char windows[MAX_PATH], system[MAX_PATH];
      GetWindowsDirectoryA(windows, sizeof windows);
      GetSystemDirectoryA(system, sizeof system);
      folders = std::string(".;") + system + ";" + windows;
    }
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(';', start);
      if (end == std::string::npos) end = folders.size();
      std::string folder = folders.substr(start, end - start);
      if (!folder.empty()) {
        if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
        candidates.push_back(folder + name);
      }
      start = end + 1;
    }
  }
  for (const auto& candidate : candidates) {
    HostFile file = ResolvePath(candidate);
    struct stat info{};
    if (file.error || ::stat(file.host.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    std::string full = file.windows.Text();
    DWORD result = CopyPathOut(full, nBufferLength, lpBuffer);
    if (lpFilePart && result == full.size()) *lpFilePart = lpBuffer + full.find_last_of('\\') + 1;
    return result;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

namespace {

bool VolumeOf(LPCSTR directory, struct statvfs* volume, DWORD* sectorSize = nullptr) {
  HostFile file = ResolvePath(directory ? directory : ".");
  if (file.error) {
    SetLastError(file.error);
    return false;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(file.host, error)) {
    SetLastError(std::filesystem::exists(file.host, error) ? ERROR_DIRECTORY : MissingFileError(file));
    return false;
  }
  if (::statvfs(file.host.c_str(), volume) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (sectorSize) *sectorSize = 512;
  if (file.windows.kind == PathKind::Drive && DriveHasLimits(file.windows.drive)) {
    DriveLimits limits = DriveLimitsGet(file.windows.drive);
    if (sectorSize) *sectorSize = DriveSectorSize(file.windows.drive);
    if (limits.capacity) {
      // The drive's own size in blocks of the host's fragment size.
      uint64_t fragment = volume->f_frsize ? volume->f_frsize : 512;
      uint64_t used = DriveBytesUsed(file.windows.drive);
      uint64_t free = used >= limits.capacity ? 0 : limits.capacity - used;
      volume->f_blocks = limits.capacity / fragment;
      volume->f_bfree = volume->f_bavail = free / fragment;
    }
  }
  return true;
}

}  // namespace

TROVIX_PLATFORM_API BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                             PULARGE_INTEGER lpTotalNumberOfBytes,
                                             PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  struct statvfs volume{};
  if (!VolumeOf(lpDirectoryName, &volume)) return FALSE;
  if (lpFreeBytesAvailableToCaller) {
    lpFreeBytesAvailableToCaller->QuadPart = static_cast<ULONGLONG>(volume.f_bavail) * volume.f_frsize;
  }
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = static_cast<ULONGLONG>(volume.f_blocks) * volume.f_frsize;
  if (lpTotalNumberOfFreeBytes) {
    lpTotalNumberOfFreeBytes->QuadPart = static_cast<ULONGLONG>(volume.f_bfree) * volume.f_frsize;
  }
  return TRUE;
}

TROVIX_PLATFORM_API BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                           LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                           LPDWORD lpTotalNumberOfClusters) {
  struct statvfs volume{};
  DWORD kSector = 512;
  if (!VolumeOf(lpRootPathName, &volume, &kSector)) return FALSE;
  uint64_t cluster = volume.f_frsize >= kSector ? volume.f_frsize : kSector;
  auto clamp = [](uint64_t value) { return static_cast<DWORD>(value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value); };
  if (lpSectorsPerCluster) *lpSectorsPerCluster = static_cast<DWORD>(cluster / kSector);
  if (lpBytesPerSector) *lpBytesPerSector = kSector;
  if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = clamp(volume.f_bavail * volume.f_frsize / cluster);
  if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = clamp(volume.f_blocks * volume.f_frsize / cluster);
  return TRUE;
}
