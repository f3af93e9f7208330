// The setup library's load, its version probes and the call of the 64-bit
// installation utility.
#include "SetupLibrary.h"
#include "TrovixSetup.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/version.h>

#include <cstdlib>
#include <vector>

namespace trovix::setup {

// Keeps one state record for the process and answers version questions with its help. DllMain
// fills the record at load with the library's folder, the entry points bound by name, the registry
// view and a Windows version; a failure there refuses the load. The probes for installed services
// and drivers then read the system directly or, in a 32-bit process on x64 Windows, start the
// utility and take its exit code as the answer. ULONREGINITIALIZE stores the driver codes that a
// later uninstall reads, so it has to run before that.
TSetupState& State() {
  static TSetupState state;
  return state;
}

namespace {


// The folder of this library's own file, ending in its separator. It is not
// taken from the command line: a caller would pick the utility that runs elevated.
bool DetermineProgramFolder(TSetupState& state) {
  // GetModuleFileNameA cuts a long path short and then returns the buffer size itself, so a length
  // equal to the size means another try with twice the room: 512, then 1024.
  std::vector<char> path(512);
  for (;;) {
    DWORD length = GetModuleFileNameA(state.module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return false;
    if (length < path.size()) {
      std::string file(path.data(), length);
      size_t cut = file.find_last_of("\\/:");
      if (cut == std::string::npos) return false;
      state.programFolder = file.substr(0, cut + 1);
      return true;
    }
    path.resize(path.size() * 2);
  }
}

// A missing library and a missing name both leave the entry null, which fails the call just for a
// required entry; users of the optional ones must test for null. The module stays loaded because
// the bound pointers remain in use.
template <typename T>
bool Bind(const char* library, const char* name, T& entry, bool required) {
  HMODULE module = LoadLibraryA(library);
  entry = module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  return entry || !required;
}

bool BindSetupApi(TBoundEntries& entries) {
  return Bind("setupapi.dll", "SetupDiOpenClassRegKey", entries.SetupDiOpenClassRegKey, true) &&
         Bind("newdev.dll", "UpdateDriverForPlugAndPlayDevicesA", entries.UpdateDriverForPlugAndPlayDevicesA, true) &&
         Bind("cfgmgr32.dll", "CMP_WaitNoPendingInstallEvents", entries.CMP_WaitNoPendingInstallEvents, false) &&
         Bind("advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorA",
              entries.ConvertStringSecurityDescriptorToSecurityDescriptorA, false) &&
         Bind("advapi32.dll", "RegDeleteKeyExA", entries.RegDeleteKeyExA, false) &&
         Bind("kernel32.dll", "GetNativeSystemInfo", entries.GetNativeSystemInfo, false) &&
         Bind("kernel32.dll", "IsWow64Process", entries.IsWow64Process, false) &&
         Bind("difxapi.dll", "DriverPackageUninstallA", entries.DriverPackageUninstallA, false);
}

// Nonzero just for a 32-bit process on x64 Windows. GetNativeSystemInfo is used because
// GetSystemInfo describes the emulated 32-bit processor to such a process. A 64-bit process gets
// 0, since IsWow64Process answers FALSE.
REGSAM SixtyFourBitView(const TBoundEntries& entries) {
  if (!entries.GetNativeSystemInfo || !entries.IsWow64Process) return 0;
  SYSTEM_INFO info{};
  entries.GetNativeSystemInfo(&info);
  BOOL wow64 = FALSE;
  if (info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_AMD64 ||
      !entries.IsWow64Process(GetCurrentProcess(), &wow64)) {
    return 0;
  }
  return wow64 ? KEY_WOW64_64KEY : 0;
}

// The previous generation records the Windows version instead.
bool ReadWindowsVersion(TSetupState& state) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return false;
  state.windowsPlatform = version.dwPlatformId;
  state.windowsMajor = version.dwMajorVersion;
  state.windowsMinor = version.dwMinorVersion;
  return true;
}

bool ReadKernel32Version(TSetupState& state) {
  DWORD error = 0;
  auto fixed = FixedVersion("kernel32.dll", error);
  if (!fixed) return false;
  state.kernel32VersionMS = fixed->dwProductVersionMS;
  state.kernel32VersionLS = fixed->dwProductVersionLS;
  return true;
}

// The order matters on attach: the folder is found through state.module, and the view needs the
// bound entries. On detach it closes a control device that ULONKACCESSTERMINATE has not closed.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  TSetupState& state = State();
  if (reason == DLL_PROCESS_ATTACH) {
    state.module = module;
    DisableThreadLibraryCalls(module);
    if (!DetermineProgramFolder(state) || !BindSetupApi(state.entries)) return FALSE;
    state.view64 = SixtyFourBitView(state.entries);
    return (kPreviousGeneration ? ReadWindowsVersion(state) : ReadKernel32Version(state)) ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH && state.controlDevice) {
    CloseHandle(state.controlDevice);
    state.controlDevice = nullptr;
  }
  return TRUE;
}

// A static object ties the registration of DllMain to the library's life: the constructor runs at
// load, the destructor at unload with the handle it kept.
struct TRegistration {
  TRegistration() { module = TrovixRegisterDllMain(kSetupModuleName, DllMain); }
  ~TRegistration() { TrovixUnregisterDllMain(module); }
  HMODULE module;
} g_registration;

// A probe as the utility answers it, for a 32-bit library on 64-bit Windows.
int ProbeThroughHelper(const char* verb, const std::string& argument) {
  // Exit codes are unsigned, so the cast restores the negative version codes: 0xFFFFFFFE becomes
  // -2.
  auto code = RunHelperAndWait(verb, argument, "");
  return code ? static_cast<int>(*code) : kFailed;
}

// The wait for the utility has an end: TROVIX_SETUP_HELPER_TIMEOUT_MS, default ten minutes.
DWORD HelperTimeout() {
  const char* text = std::getenv("TROVIX_SETUP_HELPER_TIMEOUT_MS");
  if (text && *text) return static_cast<DWORD>(std::strtoul(text, nullptr, 10));
  return 600000;
}

}  // namespace

bool UsesHelper() { return State().view64 != 0; }

// Also returns nothing when the argument holds a quote or the utility outlasts HelperTimeout; a
// caller cannot tell these from a failed start.
std::optional<DWORD> RunHelperAndWait(const std::string& verb, const std::string& argument,
                                      const std::string& flags) {
  // The argument travels between double quotes; one inside it would end it early.
  if (argument.find('"') != std::string::npos) return std::nullopt;
  const TSetupState& state = State();
  const char separator = state.programFolder.empty() ? '\\' : state.programFolder.back();
  // Gives, for example, "C:\Setup\x64\TrovixInstall.exe" VersionInstalled "C:\a.inf". The flags
  // follow the closing quote directly, so a non-empty text must bring its own leading space.
  std::string commandLine = "\"" + state.programFolder + "x64" + separator + kUtilityProgram + "\" " + verb + " \"" +
                            argument + "\"" + flags;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  std::optional<DWORD> result;
  DWORD code = 0;
  // The exit code is read after the wait has succeeded, since a process still running would report
  // 259 (STILL_ACTIVE) as if that were its answer.
  if (WaitForSingleObject(process.hProcess, HelperTimeout()) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code)) {
    result = code;
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace trovix::setup

using namespace trovix::setup;

// Share mode 0 asks for the device exclusively, so a handle from an earlier call is closed first;
// it could block the new open.
int ULONKACCESSINIT(void) {
  TSetupState& state = State();
  if (state.controlDevice) CloseHandle(state.controlDevice);
  HANDLE device = CreateFileA(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  state.controlDevice = device == INVALID_HANDLE_VALUE ? nullptr : device;
  return state.controlDevice ? 1 : 0;
}

// The field is cleared before the close, so neither a second call nor the detach in DllMain closes
// the same handle again.
BOOL ULONKACCESSTERMINATE(void) {
  TSetupState& state = State();
  HANDLE device = state.controlDevice;
  state.controlDevice = nullptr;
  return device ? CloseHandle(device) : FALSE;
}

// Opening the service manager with full access tests the caller's rights. If it fails, the result
// is 0 and the state stays as it was.
int ULONREGINITIALIZE(const char* displayName) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 0;
  CloseServiceHandle(manager);
  TSetupState& state = State();
  state.displayName = displayName ? std::string(displayName).substr(0, 255) : std::string();
#ifdef TROVIX_PREVIOUS_GENERATION
  state.runningDriverCode = DRIVERVERSIONGET();
#else
  // A snapshot: ULONUNREGISTER chooses its device steps by this stored code and does not ask the
  // driver again.
  state.runningDriverCode = RUNNINGDRIVERVERSIONGET();
  state.installedDriverCode = DRIVERINSTALLED();
#endif
  return 1;
}

void ULONREGTERMINATE(void) {}

#ifdef TROVIX_PREVIOUS_GENERATION

int DRIVERVERSIONGET(void) { return ControlDeviceVersion(); }

int VERSIONINSTALLED(const char* infPath) {
  std::string inf = infPath ? infPath : "";
  if (UsesHelper()) return ProbeThroughHelper("VersionInstalled", inf);
  return ComparePreviousServerWithInf(inf);
}

#else

// A registered kernel driver decides alone, through its control device. Without one, the user-mode
// code counts only while TrovixDriverUser runs: installed but stopped gives kNoVersion, not
// installed gives kMissing.
int RUNNINGDRIVERVERSIONGET(void) {
  if (ServiceExists("TrovixDriverKernel") || ServiceExists("UlonK")) {
    int version = ControlDeviceVersion();
    if (version < 0) return kNoVersion;
    return version == 0 ? kFailed : version;
  }
  int userMode = InstalledUserModeCode();
  if (userMode == 0) return kMissing;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, "TrovixDriverUser", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!running) return kNoVersion;
  return userMode < 0 ? kFailed : userMode;
}

#endif

// A timeout of 0 polls without blocking. If the entry point is missing the answer is 1, pending,
// and WAITTILLNOPENDINGEVENTS likewise returns 0.
int ISINSTALLEVENTSPENDING(void) {
  auto wait = State().entries.CMP_WaitNoPendingInstallEvents;
  return !wait || wait(0) == WAIT_TIMEOUT ? 1 : 0;
}

int WAITTILLNOPENDINGEVENTS(DWORD timeoutMs) {
  auto wait = State().entries.CMP_WaitNoPendingInstallEvents;
  return wait && wait(timeoutMs) != WAIT_TIMEOUT ? 1 : 0;
}

#ifndef TROVIX_PREVIOUS_GENERATION

int SERVICEINSTALLED(void) {
  if (UsesHelper()) return ProbeThroughHelper("ServiceInstalled", "InfPath");
  return ServiceExists("TrovixService") ? FileVersionCode(SystemFolder() + "\\TrovixService.exe", 0) : 0;
}

int LEGACYSERVICEINSTALLED(void) {
  if (UsesHelper()) return ProbeThroughHelper("LegacyServiceInstalled", "InfPath");
  return ServiceExists("UlonS") ? FileVersionCode(SystemFolder() + "\\UlonS.exe", 0) : 0;
}

int DRIVERINSTALLED(void) {
  if (UsesHelper()) return ProbeThroughHelper("DriverInstalled", "InfPath");
  return InstalledDriverCode();
}

int LEGACYDRIVERINSTALLED(void) {
  if (UsesHelper()) return ProbeThroughHelper("LegacyDriverInstalled", "InfPath");
  return ServiceExists("UlonK") ? FileVersionCode(SystemFolder() + "\\Drivers\\UlonK.sys", 1) : 0;
}

int VERSIONINSTALLED(const char* infPath) {
  std::string inf = infPath ? infPath : "";
  if (UsesHelper()) return ProbeThroughHelper("VersionInstalled", inf);
  return CompareServerWithInf(inf);
}

// The high halves hold the major version and the build, and each must reach its minimum; minor and
// revision are not compared. Version 10 build 19045 passes, build 10240 fails. The minimum is
// written out whatever the result.
int ISWINDOWSOSSUPPORTED(DWORD* minimumHigh, DWORD* minimumLow) {
  constexpr DWORD kHigh = 0x000A0000, kLow = 0x38390000;  // 10.0, build 14393
  if (minimumHigh) *minimumHigh = kHigh;
  if (minimumLow) *minimumLow = kLow;
  const TSetupState& state = State();
  return (state.kernel32VersionMS >> 16) >= (kHigh >> 16) && (state.kernel32VersionLS >> 16) >= (kLow >> 16) ? 1 : 0;
}

#endif
