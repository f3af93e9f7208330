// File-name lists from a client against the data-directory checks: whatever a
// caller without privilege gets accepted names a file inside the data
// directories, by name and by the host file it reaches.
#include "disk_io_access.h"
#include "disk_io_engine.h"

#include <platform/files.h>
#include <platform/registry.h>
#include <platform/root.h>
#include <testsupport/system_root.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds the folders and the registry key once per process. The root is declared first, because
// the second initialiser already works inside it.
const fs::path& DataHost() {
  static trovix::test::ScopedSystemRoot root;
  static fs::path data = [] {
    using trovix::platform::DriveFolder;
    fs::create_directories(DriveFolder('E') / "Data" / "sub");
    fs::create_directories(DriveFolder('E') / "Other");
    fs::create_directories(DriveFolder('F') / "More");
    std::error_code error;
    // A link inside the data directory that leads out, for inputs to stumble on.
    fs::create_directory_symlink(DriveFolder('E') / "Other", DriveFolder('E') / "Data" / "out", error);
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, trovix::diskio::kDiskLogKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                    nullptr, &key, nullptr);
    const char* dataPath = "E:\\Data;F:\\More";
    RegSetValueExA(key, "DataPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dataPath), strlen(dataPath) + 1);
    RegCloseKey(key);
    // Lies outside both data directories, so a relative name resolved against it would be caught.
    SetCurrentDirectoryA("E:\\Other");
    return fs::canonical(DriveFolder('E') / "Data");
  }();
  return data;
}

// Opens the key without creating it, so DataHost must have run.
void PermissionsSet(DWORD permissions) {
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, trovix::diskio::kDiskLogKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
  RegSetValueExA(key, "Permissions", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&permissions), sizeof permissions);
  RegCloseKey(key);
}

// Compares whole path components, so a sibling such as DataX is not taken for Data. The folder
// itself does not count as within.
bool Within(const fs::path& file, const fs::path& folder) {
  auto mismatch = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return mismatch.first == folder.end() && mismatch.second != file.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dataHost = DataHost();
  static fs::path moreHost = fs::canonical(trovix::platform::DriveFolder('F') / "More");
  if (size < 1) return 0;
  // The low bit of the first byte picks permissions 1 or 2, and the other bytes are the name list.
  PermissionsSet(1 + (data[0] & 1));
  std::string names(reinterpret_cast<const char*>(data + 1), size - 1);
  if (names.find('\0') != std::string::npos) return 0;
  try {
    trovix::diskio::DiskIoPathCheck(names, trovix::diskio::kPathModeLogging, false);
  } catch (const TXBase&) {
    // A refusal is a valid outcome; only accepted lists are examined further.
    return 0;
  }
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    start = end + 1;
    // Accepted names must come back as full upper-case paths below a data directory.
    if (name.rfind("E:\\DATA\\", 0) != 0 && name.rfind("F:\\MORE\\", 0) != 0) __builtin_trap();
    fs::path host = trovix::platform::HostPathFromWindowsPath(name);
    std::error_code error;
    // Resolves the links in the part that exists and keeps the rest, so the file itself may be
    // missing.
    fs::path resolved = fs::weakly_canonical(host, error);
    if (error || !(Within(resolved, dataHost) || Within(resolved, moreHost))) __builtin_trap();
  }
  return 0;
}
