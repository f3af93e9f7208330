// File version information: the stamp the build puts into a section of each
// deliverable's ELF file, read without loading the file.
#include "kernel_internal.h"

#include <platform/files.h>
#include <platform/version.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <strings.h>
#include <tuple>
#include <vector>

using namespace trovix::platform;

namespace {

// The block GetFileVersionInfoA hands out: a marked header, then the fixed record.
struct VersionBlock {
  DWORD size;
  DWORD marker;
  VS_FIXEDFILEINFO fixed;
};
constexpr DWORD kBlockMarker = 0x52455654;  // "TVER"

bool EndsWith(const std::string& text, const char* suffix) {
  size_t length = std::strlen(suffix);
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

std::string FileNamePart(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Host files that may stand for the name: the file itself, "X.exe" as the program
// X, "X.dll" and "X.sys" as libX.so beside it.
std::vector<std::filesystem::path> Candidates(const std::string& name) {
  std::filesystem::path path;
  bool windows = name.find('\\') != std::string::npos || (name.size() >= 2 && name[1] == ':');
  if (windows) {
    path = HostPathFromWindowsPath(name);
    if (path.empty()) return {};
  } else {
    path = name;
  }
  std::vector<std::filesystem::path> candidates{path};
  std::string file = path.filename().string();
  if (EndsWith(file, ".exe")) candidates.push_back(path.parent_path() / file.substr(0, file.size() - 4));
  if (EndsWith(file, ".dll") || EndsWith(file, ".sys")) {
    std::filesystem::path build = BuildLibraryFile(path.parent_path(), file.substr(0, file.size() - 4));
    candidates.push_back(build.empty() ? path.parent_path() / ("lib" + file.substr(0, file.size() - 4) + ".so") : build);
  }
  return candidates;
}

template <typename T>
T Field(const std::vector<char>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The stamp of a 64-bit little-endian ELF file; nothing when the file is no
// such file or carries none. Only the header, the section table, the section
// names and the record are read: a deliverable runs to megabytes, and a version
// check reads it twice. Every offset is checked against the file's size.
std::optional<VS_FIXEDFILEINFO> StampOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 64) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(end);
  auto read = [&](uint64_t offset, uint64_t length) -> std::optional<std::vector<char>> {
    if (offset > size || length > size - offset) return std::nullopt;
    std::vector<char> bytes(length);
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file.read(bytes.data(), static_cast<std::streamsize>(length))) return std::nullopt;
    return bytes;
  };
  auto header = read(0, 64);
  if (!header || std::memcmp(header->data(), "\x7F" "ELF", 4) != 0 || (*header)[4] != 2 || (*header)[5] != 1) {
    return std::nullopt;
  }
  const uint64_t tableOffset = Field<uint64_t>(*header, 0x28);
  const uint16_t entrySize = Field<uint16_t>(*header, 0x3A), count = Field<uint16_t>(*header, 0x3C);
  const uint16_t namesIndex = Field<uint16_t>(*header, 0x3E);
  if (entrySize < 64 || namesIndex >= count) return std::nullopt;
  auto table = read(tableOffset, uint64_t(entrySize) * count);
  if (!table) return std::nullopt;
  auto section = [&](uint16_t index) {
    size_t at = size_t(index) * entrySize;
    return std::tuple{Field<uint32_t>(*table, at), Field<uint64_t>(*table, at + 24), Field<uint64_t>(*table, at + 32)};
  };
  auto [ignored, namesOffset, namesSize] = section(namesIndex);
  (void)ignored;
  auto names = read(namesOffset, namesSize);
  if (!names) return std::nullopt;
  const std::string wanted = TROVIX_VERSION_SECTION;
  for (uint16_t index = 0; index < count; ++index) {
    auto [name, offset, length] = section(index);
    if (name >= namesSize || namesSize - name < wanted.size() + 1) continue;
    if (std::memcmp(names->data() + name, wanted.c_str(), wanted.size() + 1) != 0) continue;
    if (length != sizeof(VS_FIXEDFILEINFO)) return std::nullopt;
    auto record = read(offset, length);
    if (!record) return std::nullopt;
    auto fixed = Field<VS_FIXEDFILEINFO>(*record, 0);
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return std::nullopt;
    return fixed;
  }
  return std::nullopt;
}

// Kernel32.dll carries the version of the Windows the platform plays.
VS_FIXEDFILEINFO SystemLibraryVersion() {
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof os;
  GetVersionExA(&os);
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  fixed.dwFileVersionMS = fixed.dwProductVersionMS = (os.dwMajorVersion << 16) | (os.dwMinorVersion & 0xFFFF);
  fixed.dwFileVersionLS = fixed.dwProductVersionLS = os.dwBuildNumber << 16;
  fixed.dwFileOS = VOS_NT_WINDOWS32;
  fixed.dwFileType = VFT_DLL;
  return fixed;
}

// The version record of a file, or the error that says why there is none.
std::optional<VS_FIXEDFILEINFO> VersionOf(LPCSTR name, DWORD& error) {
  if (!name || !*name) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  if (strcasecmp(FileNamePart(name).c_str(), "kernel32.dll") == 0) return SystemLibraryVersion();
  error = ERROR_FILE_NOT_FOUND;
  for (const auto& candidate : Candidates(name)) {
    std::error_code status;
    if (!std::filesystem::is_regular_file(candidate, status)) continue;
    if (auto fixed = StampOf(candidate)) return fixed;
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  return std::nullopt;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  DWORD error = 0;
  if (!VersionOf(lptstrFilename, error)) {
    SetLastError(error);
    return 0;
  }
  return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = 0;
  auto fixed = VersionOf(lptstrFilename, error);
  if (!fixed) {
    SetLastError(error);
    return FALSE;
  }
  if (dwLen < sizeof(VersionBlock)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionBlock block{sizeof(VersionBlock), kBlockMarker, *fixed};
  std::memcpy(lpData, &block, sizeof block);
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* block = static_cast<const VersionBlock*>(pBlock);
  if (block->marker != kBlockMarker || std::strcmp(lpSubBlock, "\\") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&block->fixed);
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
