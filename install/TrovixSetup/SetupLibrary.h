// State and helpers shared by the setup library's units.
#pragma once

#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/security.h>
#include <platform/services.h>
#include <platform/setupapi.h>

#include "SetupGeneration.h"
#include "VersionProbes.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <string>

namespace trovix::setup {

// Entry points bound by name at load; the optional ones may be missing.
struct TBoundEntries {
  HKEY (*SetupDiOpenClassRegKey)(const GUID*, REGSAM) = nullptr;
  DWORD (*CMP_WaitNoPendingInstallEvents)(DWORD) = nullptr;
  BOOL (*ConvertStringSecurityDescriptorToSecurityDescriptorA)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) = nullptr;
  LSTATUS (*RegDeleteKeyExA)(HKEY, LPCSTR, REGSAM, DWORD) = nullptr;
  void (*GetNativeSystemInfo)(LPSYSTEM_INFO) = nullptr;
  BOOL (*IsWow64Process)(HANDLE, PBOOL) = nullptr;
  DWORD (*DriverPackageUninstallA)(const char*, DWORD, void*, BOOL*) = nullptr;
  BOOL (*UpdateDriverForPlugAndPlayDevicesA)(HWND, LPCSTR, LPCSTR, DWORD, PBOOL) = nullptr;
};

struct TSetupState {
  HMODULE module = nullptr;
  std::string programFolder;  // ends in its separator
  REGSAM view64 = 0;          // KEY_WOW64_64KEY for a 32-bit process on 64-bit Windows
  TBoundEntries entries;
  DWORD kernel32VersionMS = 0, kernel32VersionLS = 0;
  DWORD windowsPlatform = 0, windowsMajor = 0, windowsMinor = 0;  // the previous generation keeps these
  std::string displayName;
  int runningDriverCode = 0, installedDriverCode = 0;
  HANDLE controlDevice = nullptr;
};

TSetupState& State();

// A 32-bit library on 64-bit Windows hands device and service work to the utility.
bool UsesHelper();


// Runs the utility with a verb, an argument and a flags text; the exit code, or
// nothing when it could not be started.
std::optional<DWORD> RunHelperAndWait(const std::string& verb, const std::string& argument, const std::string& flags);

// A security descriptor from its text, or one with a null access list where the
// converter is missing.
class TDescriptor {
 public:
  explicit TDescriptor(const char* text) {
    auto convert = State().entries.ConvertStringSecurityDescriptorToSecurityDescriptorA;
    if (convert) {
      if (!convert(text, SDDL_REVISION_1, &converted_, nullptr)) converted_ = nullptr;
    } else {
      InitializeSecurityDescriptor(&open_, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&open_, TRUE, nullptr, FALSE);
    }
  }
  ~TDescriptor() {
    if (converted_) LocalFree(converted_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  bool valid() const { return converted_ || !State().entries.ConvertStringSecurityDescriptorToSecurityDescriptorA; }
  PSECURITY_DESCRIPTOR get() { return converted_ ? converted_ : &open_; }

 private:
  PSECURITY_DESCRIPTOR converted_ = nullptr;
  SECURITY_DESCRIPTOR open_{};
};

struct TKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using TKey = std::unique_ptr<std::remove_pointer_t<HKEY>, TKeyCloser>;


}  // namespace trovix::setup
