// Windows paths: full paths, the current directory, and the host files of the
// drive folders.
#include "files_internal.h"

#include <platform/kernel.h>
#include <platform/root.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace trovix::platform::files {
namespace {

// Both slashes separate on input, while Text() writes only backslashes, so "C:/a/b" comes back as
// "C:\a\b".
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Folds ASCII letters only and whatever the locale; bytes of 128 and above pass unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }


// The folder of a drive letter as it is; only DriveFolder makes one.
std::filesystem::path DrivePath(char letter) {
  // Folder names carry the lower-case letter, so 'C' and 'c' lead to the same "drive_c".
  const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return SystemRoot() / (std::string("drive_") + lower);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Adds the components of text to a path, folding ".", ".." and the trailing
// dots and blanks Windows drops. ".." at the drive's root stays at the root.
void AddComponents(const std::string& text, std::vector<std::string>* components) {
  // With "a\..\b." the loop adds "a", removes it again, then adds "b". The bound is <= because
  // start may equal the size, where substr gives an empty part that is dropped.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string part = text.substr(start, end - start);
    // Tested before trailing dots are stripped, since stripping would empty ".." and lose the step
    // up.
    if (part == "..") {
      if (!components->empty()) components->pop_back();
    } else if (part != ".") {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      if (!part.empty()) components->push_back(part);
    }
    start = end + 1;
  }
}

// Guards the object behind Current(). Whoever uses that reference holds this lock; CurrentPath
// hands out a copy instead.
std::mutex currentLock;
// The starting directory is worked out once, on the first call. The object is never deleted, so it
// stays valid while other statics are destroyed at exit.
WindowsPath& Current() {
  static WindowsPath* current = [] {
    auto* path = new WindowsPath;
    path->drive = 'C';
    // A process starts in the directory its parent chose: named in
    // TROVIX_CURRENT_DIRECTORY, or the host folder it was started in when that
    // lies in a drive folder.
    if (const char* start = std::getenv("TROVIX_CURRENT_DIRECTORY");
        start && IsDriveLetter(start[0]) && start[1] == ':' && IsSeparator(start[2])) {
      path->drive = Upper(start[0]);
      // Skips the drive, colon and separator: "D:\work\x" leaves "work\x" to be split.
      AddComponents(start + 3, &path->components);
      return path;
    }
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    // Without a readable host directory the process starts at the root of C.
    if (error) return path;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::filesystem::path drive = DrivePath(letter);
      auto relative = here.lexically_relative(drive);
      // A first part of ".." means the host folder lies outside this drive; an empty result means
      // the two paths cannot be related. Either way the next letter is tried.
      if (relative.empty() || *relative.begin() == "..") continue;
      path->drive = Upper(letter);
      for (const auto& part : relative) {
        if (part != ".") path->components.push_back(part.string());
      }
      break;
    }
    return path;
  }();
  return *current;
}

WindowsPath CurrentPath() {
  std::lock_guard guard(currentLock);
  return Current();
}

bool ValidComponent(const std::string& part, bool allowWildcards) {
  // Read as unsigned char so that bytes of 128 and above, as in UTF-8 names, are not negative and
  // taken for control characters. The test for c < 32 also keeps a null from strchr, which would
  // find its own terminator.
  for (unsigned char c : part) {
    if (c < 32 || std::strchr("<>:\"|", c)) return false;
    if (!allowWildcards && (c == '*' || c == '?')) return false;
  }
  return true;
}

// The real name of an entry of folder that equals name without regard to case.
std::optional<std::string> FindEntry(const std::filesystem::path& folder, const std::string& name) {
  std::error_code error;
  // The exact spelling wins over entries that differ in case, and spares listing the folder.
  // symlink_status does not follow the entry, so a link whose target is gone still counts as
  // present.
  if (std::filesystem::exists(std::filesystem::symlink_status(folder / name, error))) return name;
  // A folder that is missing or cannot be read sets error, which ends the loop and gives nothing.
  // Among several entries differing only in case, the first one listed is taken.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string entry = it->path().filename().string();
    if (EqualNoCase(entry, name)) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string WindowsPath::Text() const {
  if (kind != PathKind::Drive) return verbatim;
  std::string text = std::string(1, drive) + ":\\";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) text += '\\';
    text += components[i];
  }
  // The root already ends in a backslash, so a second one is added only after a component.
  if (trailingSeparator && !components.empty()) text += '\\';
  return text;
}

DWORD MakeFullPath(const std::string& name, WindowsPath* path) {
  *path = WindowsPath{};
  if (name.empty()) return ERROR_INVALID_NAME;
  std::string rest = name;
  // This has to come before the network test, which would also accept these names because they
  // start with two separators.
  if (rest.size() >= 4 && IsSeparator(rest[0]) && IsSeparator(rest[1]) && (rest[2] == '?' || rest[2] == '.') &&
      IsSeparator(rest[3])) {
    // "\\?\C:\dir" is a drive path written verbatim; anything else is a device.
    if (rest.size() >= 7 && IsDriveLetter(rest[4]) && rest[5] == ':' && IsSeparator(rest[6])) {
      // Drops the four-character prefix, so "\\?\C:\dir" goes on as "C:\dir" and is folded like
      // any other drive path.
      rest = rest.substr(4);
    } else {
      path->kind = PathKind::Device;
      path->verbatim = name;
      return 0;
    }
  } else if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    path->kind = PathKind::Network;
    path->verbatim = name;
    return 0;
  }
  // One copy serves the whole call, so the drive and components used come from the same directory
  // even if another thread changes it.
  WindowsPath current = CurrentPath();
  if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == ':') {
    // With the current directory at C:\work, "C:name" gives C:\work\name, "D:name" gives D:\name
    // and "\name" gives C:\name.
    path->drive = Upper(rest[0]);
    rest = rest.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // "C:name" is relative to the current directory when it is on that drive.
      if (current.drive == path->drive) path->components = current.components;
    }
  } else {
    path->drive = current.drive;
    if (!IsSeparator(rest[0])) path->components = current.components;
  }
  // Noted before splitting, because the components do not show whether the name ended in a
  // separator.
  path->trailingSeparator = !rest.empty() && IsSeparator(rest.back());
  AddComponents(rest, &path->components);
  return 0;
}

HostFile ResolvePath(const std::string& name, bool allowWildcards) {
  HostFile file;
  file.error = MakeFullPath(name, &file.windows);
  if (file.error) return file;
  if (file.windows.kind == PathKind::Network) {
    file.error = ERROR_BAD_NETPATH;
    return file;
  }
  if (file.windows.kind == PathKind::Device) {
    file.error = ERROR_FILE_NOT_FOUND;
    return file;
  }
  const auto& components = file.windows.components;
  for (size_t i = 0; i < components.size(); ++i) {
    // Wildcards are accepted in the last component only, so "C:\dir\*.txt" can pass but
    // "C:\*\a.txt" cannot.
    if (!ValidComponent(components[i], allowWildcards && i + 1 == components.size())) {
      file.error = ERROR_INVALID_NAME;
      return file;
    }
  }
  // A drive is there when its folder is: naming a path on another letter must not make one.
  // Only the system drive is made on demand.
  std::filesystem::path drive = file.windows.drive == 'C' ? DriveFolder('C') : DrivePath(file.windows.drive);
  std::filesystem::path host = drive;
  // Once a component is not found, nothing below it can exist, so the rest is appended as spelled.
  // If the disk has "Windows", "C:\windows\New\a.txt" maps to Windows/New/a.txt, a path a caller
  // can use to create the file.
  bool matching = true;
  for (const auto& part : components) {
    std::optional<std::string> real;
    if (matching) real = FindEntry(host, part);
    if (!real) matching = false;
    host /= real ? *real : part;
  }
  // A link inside the drive must not lead out of it.
  std::error_code error;
  // weakly_canonical follows links in the part that exists and keeps the missing tail, so names
  // yet to be created are checked too. The drive is resolved the same way because the comparison
  // is purely lexical.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(host, error);
  std::filesystem::path driveReal = std::filesystem::weakly_canonical(drive, error);
  auto relative = resolved.lexically_relative(driveReal);
  if (relative.empty() || *relative.begin() == "..") {
    file.error = ERROR_ACCESS_DENIED;
    return file;
  }
  // Set only on success; after an error host stays empty. It is the unresolved path, so a link is
  // named itself rather than its target.
  file.host = host;
  return file;
}

DWORD MissingFileError(const HostFile& file) {
  // The root, or a name directly in it, has no folder component that could be missing, so the disk
  // is not asked.
  if (file.windows.components.size() <= 1) return ERROR_FILE_NOT_FOUND;
  std::error_code error;
  return std::filesystem::is_directory(file.host.parent_path(), error) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorFromErrno(int error) {
  // ENOENT becomes code 2 whether the file or its folder is missing; MissingFileError tells them
  // apart when the path is at hand. Unlisted values become ERROR_GEN_FAILURE.
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_GEN_FAILURE;
  }
}

// One second and 500 ns after the Unix epoch gives 10000005 ticks plus the offset between the
// epochs. Times before 1970 work too: the unsigned product wraps, and adding the offset wraps it
// back.
FILETIME FileTimeFromTimespec(const struct timespec& time) {
  // 100-ns ticks since 1601-01-01.
  uint64_t ticks = static_cast<uint64_t>(time.tv_sec) * 10000000ull + static_cast<uint64_t>(time.tv_nsec) / 100 +
                   116444736000000000ull;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

DWORD AttributesFromStat(const struct stat& info, const std::string& name) {
  DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Only the owner's write bit counts, for folders as well as files; group and other bits have no
  // effect.
  if (!(info.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

DWORD CopyPathOut(const std::string& text, DWORD size, char* buffer) {
  // For "C:\dir", six characters, a size of 7 copies and returns 6, while a size of 6 leaves the
  // buffer alone and returns 7, the size needed. A result below size therefore means success.
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

std::string CurrentDirectory() { return CurrentPath().Text(); }

std::optional<WindowsPath> WindowsPathFromHost(const std::filesystem::path& host) {
  // Drives are the root's "drive_<letter>" folders.
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(SystemRoot(), error);
  if (error) return std::nullopt;
  // The comparison is lexical against the resolved root, which is why host must be resolved
  // already.
  auto relative = host.lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  auto part = relative.begin();
  const std::string drive = part->string();
  // A host outside the root starts with ".." and the root itself gives ".", so both fail the
  // length test.
  if (drive.size() != 7 || drive.compare(0, 6, "drive_") != 0 || drive[6] < 'a' || drive[6] > 'z') {
    return std::nullopt;
  }
  WindowsPath path;
  path.drive = static_cast<char>(drive[6] - 'a' + 'A');
  for (++part; part != relative.end(); ++part) {
    if (part->empty() || *part == ".") continue;
    if (*part == "..") return std::nullopt;
    path.components.push_back(part->string());
  }
  return path;
}

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // "*.*" matches every name, with or without an extension.
  if (pattern == "*.*" || pattern == "*") return true;
  // star is the last '*' seen and resume the place in name where the text after it is being tried.
  // For "*.txt" and "a.b.txt", resume moves 0, 1, 2, 3 until ".txt" fits the end.
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Upper(pattern[p]) == Upper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last '*' swallows one more character and matching restarts just after
      // it.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so only stars may remain: "a*" matches "a", but "a?" does not.
  return p == pattern.size();
}

}  // namespace trovix::platform::files

namespace trovix::platform {

// Finds the library without regard to case, giving the name as it is on disk, or an empty path
// when the folder has no such entry.
std::filesystem::path BuildLibraryFile(const std::filesystem::path& folder, const std::string& stem) {
  auto entry = files::FindEntry(folder, "lib" + stem + ".so");
  return entry ? folder / *entry : std::filesystem::path();
}

// A non-empty result does not mean the file exists. An empty one comes with the reason in the last
// error.
std::filesystem::path HostPathFromWindowsPath(const std::string& windowsPath) {
  files::HostFile file = files::ResolvePath(windowsPath);
  if (file.error) {
    SetLastError(file.error);
    return {};
  }
  return file.host;
}

// Links are resolved first, so the result names the target. It is empty, with no last error set
// here, when no drive holds the file.
std::string WindowsPathFromHostPath(const std::filesystem::path& host) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(host, error);
  if (error) return {};
  auto path = files::WindowsPathFromHost(resolved);
  return path ? path->Text() : std::string();
}

}  // namespace trovix::platform

using namespace trovix::platform;
using namespace trovix::platform::files;

TROVIX_PLATFORM_API DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer,
                                           LPSTR* lpFilePart) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WindowsPath path;
  if (DWORD error = MakeFullPath(lpFileName, &path)) {
    SetLastError(error);
    return 0;
  }
  std::string text = path.Text();
  DWORD result = CopyPathOut(text, nBufferLength, lpBuffer);
  // A buffer that is too small makes the result text.size() + 1, and lpFilePart is then left
  // untouched.
  if (lpFilePart && result == text.size()) {
    // In "C:\dir\file" the last backslash is at 6, so the file part starts at lpBuffer + 7. A root
    // or a name ending in a separator has no file part and gives null.
    size_t slash = text.find_last_of('\\');
    bool hasFile = path.kind == PathKind::Drive && !path.trailingSeparator && !path.components.empty();
    *lpFilePart = hasFile && slash != std::string::npos ? lpBuffer + slash + 1 : nullptr;
  }
  return result;
}

TROVIX_PLATFORM_API DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  return CopyPathOut(CurrentDirectory(), nBufferLength, lpBuffer);
}

TROVIX_PLATFORM_API BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HostFile file = ResolvePath(lpPathName);
  if (file.error) {
    SetLastError(file.error);
    return FALSE;
  }
  std::error_code error;
  auto status = std::filesystem::status(file.host, error);
  // status follows links, and a status that could not be read counts as missing here.
  if (!std::filesystem::exists(status)) {
    SetLastError(MissingFileError(file));
    return FALSE;
  }
  if (!std::filesystem::is_directory(status)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // Keep the names as they are on disk, as Windows does.
  WindowsPath path = file.windows;
  path.trailingSeparator = false;
  // Rebuilt from the host path: "C:\WINDOWS" is stored as "Windows" if the disk spells it so. The
  // drive's root gives ".", which leaves no components.
  auto relative = file.host.lexically_relative(DrivePath(path.drive));
  path.components.clear();
  for (const auto& part : relative) {
    if (part != ".") path.components.push_back(part.string());
  }
  // Taken only now because ResolvePath locks the same mutex through CurrentPath, and std::mutex
  // cannot be locked twice by one thread. Only the recorded directory changes, not the host
  // process's own.
  std::lock_guard guard(currentLock);
  Current() = path;
  return TRUE;
}

namespace {

// The system's own folders exist from the first time someone asks for them.
DWORD SystemFolder(const char* path, DWORD size, char* buffer) {
  HostFile file = ResolvePath(path);
  if (!file.error) {
    // Made open to every user's reading and to their maker's writing only, whatever the umask.
    std::filesystem::path made;
    for (const auto& part : file.host) {
      made /= part;
      // Parents come first, as mkdir needs them. Folders that already exist make mkdir fail and so
      // keep their mode. Failures are not reported; the caller gets the path either way.
      if (::mkdir(made.c_str(), 0755) == 0) ::chmod(made.c_str(), 0755);
    }
  }
  return CopyPathOut(path, size, buffer);
}

}  // namespace

TROVIX_PLATFORM_API UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return SystemFolder("C:\\Windows", uSize, lpBuffer);
}

TROVIX_PLATFORM_API UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return SystemFolder("C:\\Windows\\System32", uSize, lpBuffer);
}

TROVIX_PLATFORM_API DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  // The trailing backslash is part of the result, so a file name can be appended directly. The
  // text has 16 characters and needs a buffer of 17.
  return SystemFolder("C:\\Windows\\Temp\\", nBufferLength, lpBuffer);
}
