#include "disk_io_access.h"

#include "disk_io_engine.h"
#include <classlib/errtext.h>

#include <platform/files.h>
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/lmshare.h>
#include <platform/registry.h>
#include <platform/rpc.h>
#include <platform/security.h>
#include <zavio32_messages.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace trovix::diskio {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    parts.push_back(Trim(list.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

struct DiskIoSettings {
  DWORD permissions = 0;
  std::string dataPath;
  bool hasDataPath = false;
};

DiskIoSettings SettingsRead(int32_t mode) {
  if (mode != kPathModeLogging && mode != kPathModeFeeding) DiskIoRaise(ERROR_CANTOPEN);
  HKEY key = nullptr;
  const char* path = mode == kPathModeLogging ? kDiskLogKey : kDiskFeedKey;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    ErrorInsertsSet(3, "disk I/O ", path, " - Likely Trovix is not installed properly");
    DiskIoRaise(ZAV_E_REGISTRY_KEY_MISSING);
  }
  if (status != ERROR_SUCCESS) DiskIoRaise(static_cast<DWORD>(status));
  DiskIoSettings settings;
  DWORD type = 0, size = sizeof settings.permissions;
  if (RegQueryValueExA(key, "Permissions", nullptr, &type, reinterpret_cast<BYTE*>(&settings.permissions), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    settings.permissions = 0;
  }
  char text[4096] = {};
  size = sizeof text - 1;
  if (RegQueryValueExA(key, "DataPath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    settings.hasDataPath = true;
    settings.dataPath.assign(text, strnlen(text, size));
  }
  RegCloseKey(key);
  return settings;
}

// The lexical full form of a Windows path, or empty when it names no file.
std::string FullPath(const std::string& path) {
  char full[MAX_PATH] = {};
  DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (!length || length >= sizeof full) return {};
  return full;
}

bool DirectoryExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The host file a name stands for, links resolved as far as the file exists.
fs::path HostResolved(const std::string& windowsPath) {
  fs::path host = trovix::platform::HostPathFromWindowsPath(windowsPath);
  if (host.empty()) return {};
  std::error_code error;
  // A dangling link would be created through: follow it to where it points.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(host, error)); ++hops) {
    fs::path target = fs::read_symlink(host, error);
    if (error) return {};
    host = target.is_absolute() ? target : host.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(host, error);
  return error ? fs::path() : resolved;
}

// Whether the full path lies inside the directory, by name and by the host
// files both stand for (so a link inside the directory cannot lead out).
bool Inside(const std::string& full, const std::string& directory) {
  std::string prefix = Upper(directory);
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  std::string name = Upper(full);
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  fs::path file = HostResolved(full), folder = HostResolved(directory);
  if (file.empty() || folder.empty()) return false;
  auto mismatch = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return mismatch.first == folder.end() && mismatch.second != file.end();
}

// A relative name joined to its directory ("\x" to the directory's drive).
std::string Joined(const std::string& name, const std::string& directory) {
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return directory.substr(0, 2) + name;
  std::string base = directory;
  if (base.empty() || base.back() != '\\') base += '\\';
  return base + name;
}

std::string FolderOf(const std::string& full) {
  size_t last = full.find_last_of('\\');
  return last == std::string::npos ? std::string() : full.substr(0, last == 2 ? 3 : last);
}

}  // namespace

namespace {

// The key's data directories, each with a drive letter of its own; raises
// what keeps the caller from every one of them.
std::vector<std::string> DataDirectories(const DiskIoSettings& settings) {
  if (settings.permissions > 2) DiskIoRaise(ERROR_BADKEY);
  if (settings.permissions == 0) DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
  if (!settings.hasDataPath) DiskIoRaise(ZAV_E_DATA_DIRECTORY_MISSING);
  std::string dataPath = settings.dataPath;
  while (!dataPath.empty() && (dataPath.back() == ';' || dataPath.back() == ' ')) dataPath.pop_back();
  std::vector<std::string> directories = Split(dataPath);
  for (const std::string& directory : directories) {
    if (directory.size() < 3 || directory[1] != ':' || !std::isalpha(static_cast<unsigned char>(directory[0])) ||
        (directory[2] != '\\' && directory[2] != '/') ||
        std::count(directory.begin(), directory.end(), ':') != 1) {
      DiskIoRaise(ERROR_BADKEY);
    }
  }
  if (directories.empty()) DiskIoRaise(ERROR_BADKEY);
  return directories;
}

}  // namespace

void DiskIoPathCheck(std::string& names, int32_t mode, bool privileged) {
  DiskIoSettings settings = SettingsRead(mode);
  std::vector<std::string> directories = DataDirectories(settings);
  bool anywhere = settings.permissions == 2 && privileged;

  std::string accepted;
  std::vector<std::string> list = Split(names);
  size_t position = 0;
  for (const std::string& name : list) {
    if (name.empty()) continue;
    const std::string& own = directories[std::min(position, directories.size() - 1)];
    ++position;
    std::string result;
    DWORD lastError = ZAV_E_DATA_DIRECTORY_MISSING;
    if (name.find(':') != std::string::npos) {
      std::string full = FullPath(name);
      if (full.empty() || full.find(':', 2) != std::string::npos) DiskIoRaise(ERROR_INVALID_NAME);
      for (const std::string& directory : directories) {
        std::string folder = FullPath(directory);
        if (folder.empty() || !DirectoryExists(folder)) {
          lastError = ZAV_E_DATA_DIRECTORY_MISSING;
          continue;
        }
        if (Inside(full, folder)) {
          result = full;
          break;
        }
        if (!anywhere) {
          lastError = ZAV_E_FILE_PRIVILEGE;
        } else if (DirectoryExists(FolderOf(full))) {
          result = full;
          break;
        } else {
          lastError = ERROR_CANNOT_MAKE;
        }
      }
    } else {
      std::string folder = FullPath(own);
      if (folder.empty() || !DirectoryExists(folder)) DiskIoRaise(ZAV_E_DATA_DIRECTORY_MISSING);
      std::string full = FullPath(Joined(name, folder));
      if (full.empty()) DiskIoRaise(ERROR_INVALID_NAME);
      if (Inside(full, folder) || anywhere) result = full;
      else lastError = ZAV_E_FILE_PRIVILEGE;
    }
    if (result.empty()) DiskIoRaise(lastError);
    if (!accepted.empty()) accepted += ';';
    accepted += Upper(result);
  }
  names = accepted;
}

void DiskIoOpenedCheck(HANDLE file, int32_t mode, bool privileged) {
  DiskIoSettings settings = SettingsRead(mode);
  std::vector<std::string> directories = DataDirectories(settings);
  if (settings.permissions == 2 && privileged) return;
  char final[MAX_PATH + 4] = {};
  DWORD length = GetFinalPathNameByHandleA(file, final, sizeof final, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (!length || length >= sizeof final) DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
  std::string where(final, length);
  if (where.compare(0, 4, "\\\\?\\") == 0) where.erase(0, 4);
  // The final path holds no link, so its host file is where the handle's file is.
  fs::path host = HostResolved(where);
  if (host.empty()) DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
  for (const std::string& directory : directories) {
    std::string folder = FullPath(directory);
    fs::path folderHost = folder.empty() ? fs::path() : HostResolved(folder);
    if (folderHost.empty()) continue;
    auto mismatch = std::mismatch(folderHost.begin(), folderHost.end(), host.begin(), host.end());
    if (mismatch.first == folderHost.end() && mismatch.second != host.end()) return;
  }
  DiskIoRaise(ZAV_E_FILE_PRIVILEGE);
}

bool ClientAccessCheck(void* securityDescriptor, DWORD wanted) {
  if (!securityDescriptor) return false;
  RPC_STATUS status = RpcImpersonateClient(nullptr);
  if (status == RPC_S_NO_CALL_ACTIVE) return true;  // the service's own thread
  if (status != RPC_S_OK) return false;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ACCESS_MASK granted = 0;
  bool allowed = trovix::platform::AccessCheckDescriptor(securityDescriptor, wanted, mapping,
                                                         trovix::platform::CurrentIdentity(), &granted);
  RpcRevertToSelf();
  return allowed;
}

void DiskIoDirAccessFilter(std::string& paths, std::string* second, bool write) {
  std::vector<std::string> list = Split(paths), others = second ? Split(*second) : std::vector<std::string>();
  std::string keptPaths, keptOthers;
  bool given = false, kept = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;
    given = true;
    std::string full = FullPath(list[i]);
    if (full.empty()) DiskIoRaise(ERROR_INVALID_NAME);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoA(full.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) DiskIoRaise(error);
    bool allowed = ClientAccessCheck(descriptor, write ? kDiskIoReadWrite : kDiskIoRead);
    LocalFree(descriptor);
    if (!allowed) continue;
    if (kept) {
      keptPaths += ';';
      keptOthers += ';';
    }
    kept = true;
    keptPaths += list[i];
    if (i < others.size()) keptOthers += others[i];
  }
  if (given && !kept) DiskIoRaise(ERROR_ACCESS_DENIED);
  paths = keptPaths;
  if (second) *second = keptOthers;
}

namespace {

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::vector<WCHAR> Wide(const std::string& text) {
  std::vector<WCHAR> out(text.begin(), text.end());
  for (auto& c : out) c = static_cast<unsigned char>(c);
  out.push_back(0);
  return out;
}

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 256 ? static_cast<char>(*text) : '?';
  return out;
}

// The share calls, found by library name the way the service finds them.
struct NetApi {
  using GetInfo = NET_API_STATUS (*)(LMSTR, LMSTR, DWORD, LPBYTE*);
  using Enum = NET_API_STATUS (*)(LMSTR, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD, LPDWORD);
  using Free = NET_API_STATUS (*)(LPVOID);
  HMODULE module = LoadLibraryA("NETAPI32.DLL");
  GetInfo getInfo = module ? reinterpret_cast<GetInfo>(reinterpret_cast<void*>(GetProcAddress(module, "NetShareGetInfo"))) : nullptr;
  Enum enumerate = module ? reinterpret_cast<Enum>(reinterpret_cast<void*>(GetProcAddress(module, "NetShareEnum"))) : nullptr;
  Free free = module ? reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(module, "NetApiBufferFree"))) : nullptr;
  ~NetApi() {
    if (module) FreeLibrary(module);
  }
  void Require() const {
    if (!getInfo || !enumerate || !free) DiskIoRaise(ERROR_PROC_NOT_FOUND);
  }
};

constexpr DWORD kShareMissing = 2310, kShareUnknownDevice = 2392;

bool SameText(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

}  // namespace

std::string UncPathLocalize(const std::string& text) {
  std::string name = Trim(text);
  if (name.size() < 3 || name[0] != '\\' || name[1] != '\\') return name;
  size_t computerEnd = name.find('\\', 2);
  if (computerEnd == std::string::npos) return name;
  if (!SameText(name.substr(2, computerEnd - 2), ComputerName())) return name;
  size_t shareEnd = name.find('\\', computerEnd + 1);
  std::string share = name.substr(computerEnd + 1, shareEnd == std::string::npos ? std::string::npos
                                                                                  : shareEnd - computerEnd - 1);
  std::string rest = shareEnd == std::string::npos ? std::string() : name.substr(shareEnd);
  NetApi api;
  api.Require();
  LPBYTE buffer = nullptr;
  auto wide = Wide(share);
  NET_API_STATUS status = api.getInfo(nullptr, wide.data(), 502, &buffer);
  if (status == kShareMissing || status == kShareUnknownDevice) return name;
  if (status != NERR_Success) DiskIoRaise(status);
  std::string path = Narrow(reinterpret_cast<SHARE_INFO_502*>(buffer)->shi502_path);
  api.free(buffer);
  if (!path.empty() && path.back() == '\\' && !rest.empty()) path.pop_back();
  return path + rest;
}

void DiskIoShareFind(std::string& names, std::string& paths, int32_t key, bool write) {
  const char* remark = key == kShareKeyLogging ? kShareRemarkLogging : key == kShareKeyFeeding ? kShareRemarkFeeding
                                                                                               : nullptr;
  if (!remark) DiskIoRaise(ERROR_INVALID_PARAMETER);
  NetApi api;
  api.Require();
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  NET_API_STATUS status = api.enumerate(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
  if (status != NERR_Success && status != ERROR_MORE_DATA) DiskIoRaise(status);
  bool marked = false, usable = false;
  auto* shares = reinterpret_cast<SHARE_INFO_502*>(buffer);
  for (DWORD i = 0; i < read; ++i) {
    if (!SameText(Narrow(shares[i].shi502_remark), remark)) continue;
    marked = true;
    // A share without a descriptor has no access list: everyone may use it.
    void* descriptor = shares[i].shi502_security_descriptor;
    if (descriptor && !ClientAccessCheck(descriptor, write ? kDiskIoReadWrite : kDiskIoRead)) continue;
    usable = true;
    if (!names.empty()) names += ';';
    if (!paths.empty()) paths += ';';
    names += Narrow(shares[i].shi502_netname);
    paths += Narrow(shares[i].shi502_path);
  }
  api.free(buffer);
  if (marked && !usable) DiskIoRaise(ERROR_ACCESS_DENIED);
}

std::string DiskIoUncNames(const std::string& shareNames, const std::string& sharePaths,
                           const std::string& localNames) {
  std::vector<std::string> names = Split(shareNames), paths = Split(sharePaths);
  std::string computer = ComputerName(), result;
  for (const std::string& local : Split(localNames)) {
    if (local.empty()) continue;
    for (size_t i = 0; i < paths.size() && i < names.size(); ++i) {
      std::string prefix = paths[i];
      while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
      if (prefix.empty() || local.size() <= prefix.size() || !SameText(local.substr(0, prefix.size()), prefix) ||
          local[prefix.size()] != '\\') {
        continue;
      }
      if (!result.empty()) result += ';';
      result += "\\\\" + computer + "\\" + names[i] + local.substr(prefix.size());
      break;
    }
  }
  return result;
}

DWORD DiskIoSharesRequest(int32_t key, bool write, int32_t format, char* result, uint32_t size, uint32_t* needed) {
  try {
    std::string names, paths;
    DiskIoShareFind(names, paths, key, write);
    DiskIoDirAccessFilter(paths, &names, write);
    return DiskIoListAnswer(names, format, result, size, needed);
  } catch (const TXBase& error) {
    return error.Code();
  }
}

DWORD DiskIoListAnswer(const std::string& list, int32_t format, char* result, uint32_t size, uint32_t* needed) {
  std::string answer = list;
  if (format == 1) {
    for (auto& c : answer) {
      if (c == ';') c = '\0';
    }
    answer += '\0';
  }
  uint32_t length = static_cast<uint32_t>(answer.size() + 1);
  if (needed) *needed = length;
  if (!result || size < length) return ZAV_E_RESULT_BUFFER_SMALL;
  std::memcpy(result, answer.data(), answer.size());
  result[answer.size()] = '\0';
  return 0;
}

void DiskIoFileFlagsCheck(DWORD flagsAndAttributes, DWORD creationDisposition) {
  constexpr DWORD kAllowed = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                             FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_RANDOM_ACCESS |
                             FILE_FLAG_SEQUENTIAL_SCAN;
  if ((flagsAndAttributes & ~kAllowed) || creationDisposition < CREATE_NEW ||
      creationDisposition > TRUNCATE_EXISTING) {
    DiskIoRaise(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace trovix::diskio
