// Version probes of installed files and services.
#include "VersionProbes.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/services.h>

#include <vector>

namespace trovix::setup {

std::optional<VS_FIXEDFILEINFO> FixedVersion(const std::string& file, DWORD& error) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
  if (size == 0) {
    error = GetLastError();
    return std::nullopt;
  }
  std::vector<char> block(size);
  void* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(file.c_str(), 0, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    error = GetLastError();
    return std::nullopt;
  }
  return *static_cast<VS_FIXEDFILEINFO*>(fixed);
}

std::string SystemFolder() {
  char folder[MAX_PATH] = {};
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  return length > 0 && length < sizeof folder ? std::string(folder, length) : std::string("C:\\Windows\\System32");
}

bool ServiceExists(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr;
}

int FileVersionCode(const std::string& file, int kind) {
  DWORD error = 0;
  auto fixed = FixedVersion(file, error);
  if (!fixed) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kMissing;
    if (error >= ERROR_RESOURCE_DATA_NOT_FOUND && error <= ERROR_RESOURCE_NAME_NOT_FOUND) return kNoVersion;
    return kFailed;
  }
  DWORD ms = kind == 0 ? fixed->dwProductVersionMS : fixed->dwFileVersionMS;
  DWORD ls = kind == 0 ? fixed->dwProductVersionLS : fixed->dwFileVersionLS;
  return static_cast<int>((ms >> 16) * 100 + (ms & 0xFFFF) * 10 + (ls >> 16));
}

int InstalledUserModeCode() {
  if (!ServiceExists("TrovixDriverUser")) return 0;
  int code = FileVersionCode(SystemFolder() + "\\Drivers\\UMDF\\TrovixDriverUser.dll", 1);
  return code < 0 ? code : code + kUserModeCode;
}

int InstalledDriverCode() {
  if (ServiceExists("TrovixDriverKernel")) {
    int code = FileVersionCode(SystemFolder() + "\\Drivers\\TrovixDriverKernel.sys", 1);
    if (code > 0) return code;
  }
  return InstalledUserModeCode();
}

int CompareServerWithInf(const std::string& infPath) {
  int installed = 0;
  if (ServiceExists("TrovixService")) {
    installed = FileVersionCode(SystemFolder() + "\\TrovixService.exe", 0);
  } else if (ServiceExists("UlonS")) {
    installed = FileVersionCode(SystemFolder() + "\\UlonS.exe", 0);
  }
  if (installed <= 0) return -1;
  int offered = InfDriverVerCode(infPath);
  if (offered == installed) return 0;
  return offered < installed ? 2 : 1;
}

int ControlDeviceVersion() {
  HANDLE device = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (device == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED position{};
  position.OffsetHigh = ZAV_OP_DRIVER_VERSION_GET;
  DWORD version = 0, read = 0;
  bool ok = ReadFile(device, &version, sizeof version, &read, &position) && read == sizeof version;
  CloseHandle(device);
  return ok ? static_cast<int>(version) : 0;
}

int ComparePreviousServerWithInf(const std::string& infPath) {
  if (!ServiceExists("UlonS")) return -1;
  int installed = FileVersionCode(SystemFolder() + "\\UlonS.exe", 0);
  if (installed <= 0) return 1;
  int offered = InfDriverVerCode(infPath);
  if (offered == installed) return 0;
  return offered < installed ? 2 : 1;
}

}  // namespace trovix::setup
