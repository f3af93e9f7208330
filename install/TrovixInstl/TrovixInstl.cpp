// TrovixInstl: the class installer of the boards' device setup class and the
// co-installer of their devices. It keeps current driver files from being
// copied again, installs a device disabled under a much older driver, and when
// a board arrives on a PC whose system is missing or older than the driver
// package, starts Setup from the installation media. Built with
// TROVIX_PREVIOUS_GENERATION it is the previous generation's vtlinstl, for UlonK
// and UlonS.
#include "SetupGeneration.h"
#include "VersionProbes.h"

#include <classlib/installermutex.h>

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/prsht.h>
#include <platform/setupapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#define TROVIX_INSTL_API TROVIX_EXTERN_C __attribute__((visibility("default")))

TROVIX_INSTL_API DWORD CLASSCOINSTALLER(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA device);
TROVIX_INSTL_API DWORD CLASSINSTALLER(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA device);
TROVIX_INSTL_API DWORD DEVICECOINSTALLER(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA device);

namespace {

using namespace trovix::setup;

constexpr DWORD kSetupWizardResult = 2;  // the media prompt was not answered
#ifdef TROVIX_PREVIOUS_GENERATION
constexpr int kOldestCurrentDriver = 441;
constexpr char kMediaInfPrefix[] = "vtl";
#else
constexpr int kOldestCurrentDriver = 500;
constexpr char kMediaInfPrefix[] = "Trovix";
#endif
constexpr DWORD kPromptStyle = 0x300;
constexpr DWORD kSetupCreation = NORMAL_PRIORITY_CLASS | DETACHED_PROCESS;

// Entry points bound when the library loads; a missing one fails the load.
struct TEntries {
  UINT (*SetupPromptForDiskA)(HWND, PCSTR, PCSTR, PCSTR, PCSTR, PCSTR, DWORD, PSTR, DWORD, PDWORD) = nullptr;
  BOOL (*SetupDiGetDeviceInstallParamsA)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_A) = nullptr;
  BOOL (*SetupDiSetDeviceInstallParamsA)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_A) = nullptr;
  BOOL (*SetupDiGetSelectedDriverA)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_A) = nullptr;
  BOOL (*SetupDiGetDriverInfoDetailA)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_A, PSP_DRVINFO_DETAIL_DATA_A, DWORD,
                                      PDWORD) = nullptr;
  BOOL (*SetupGetSourceInfoA)(HINF, UINT, UINT, PSTR, DWORD, PDWORD) = nullptr;
  HINF (*SetupOpenInfFileA)(PCSTR, PCSTR, DWORD, PUINT) = nullptr;
  void (*SetupCloseInfFile)(HINF) = nullptr;
  BOOL (*SetupFindFirstLineA)(HINF, PCSTR, PCSTR, PINFCONTEXT) = nullptr;
  BOOL (*SetupGetStringFieldA)(PINFCONTEXT, DWORD, PSTR, DWORD, PDWORD) = nullptr;
} g_entries;

template <typename T>
bool Bind(const char* library, const char* name, T& entry) {
  HMODULE module = LoadLibraryA(library);
  entry = module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  return entry != nullptr;
}

bool BindEntries(TEntries& e) {
  return Bind("setupapi.dll", "SetupPromptForDiskA", e.SetupPromptForDiskA) &&
         Bind("setupapi.dll", "SetupDiGetDeviceInstallParamsA", e.SetupDiGetDeviceInstallParamsA) &&
         Bind("setupapi.dll", "SetupDiSetDeviceInstallParamsA", e.SetupDiSetDeviceInstallParamsA) &&
         Bind("setupapi.dll", "SetupDiGetSelectedDriverA", e.SetupDiGetSelectedDriverA) &&
         Bind("setupapi.dll", "SetupDiGetDriverInfoDetailA", e.SetupDiGetDriverInfoDetailA) &&
         Bind("setupapi.dll", "SetupGetSourceInfoA", e.SetupGetSourceInfoA) &&
         Bind("setupapi.dll", "SetupOpenInfFileA", e.SetupOpenInfFileA) &&
         Bind("setupapi.dll", "SetupCloseInfFile", e.SetupCloseInfFile) &&
         Bind("setupapi.dll", "SetupFindFirstLineA", e.SetupFindFirstLineA) &&
         Bind("setupapi.dll", "SetupGetStringFieldA", e.SetupGetStringFieldA);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
    return BindEntries(g_entries) ? TRUE : FALSE;
  }
  return TRUE;
}

struct TRegistration {
  TRegistration() { module = TrovixRegisterDllMain(kPreviousGeneration ? "vtlinstl" : "TrovixInstl", DllMain); }
  ~TRegistration() { TrovixUnregisterDllMain(module); }
  HMODULE module;
} g_registration;

// The INF file of the device's selected driver; empty with the last error set.
std::string SelectedInfPath(HDEVINFO set, PSP_DEVINFO_DATA device) {
  SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  if (!g_entries.SetupDiGetSelectedDriverA(set, device, &driver)) return {};
  alignas(SP_DRVINFO_DETAIL_DATA_A) char buffer[808] = {};
  auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_A>(buffer);
  detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
  if (!g_entries.SetupDiGetDriverInfoDetailA(set, device, &driver, detail, sizeof buffer, nullptr) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return {};
  }
  return std::string(detail->InfFileName, strnlen(detail->InfFileName, MAX_PATH - 1));
}

// An open INF, closed with its owner.
class TInf {
 public:
  explicit TInf(const std::string& path)
      : handle_(g_entries.SetupOpenInfFileA(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr)) {}
  ~TInf() {
    if (valid()) g_entries.SetupCloseInfFile(handle_);
  }
  TInf(const TInf&) = delete;
  TInf& operator=(const TInf&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HINF get() const { return handle_; }
  // A field of the first line of a section (with a key: of the line with that key).
  std::string Field(const char* section, const char* key, DWORD index) const {
    INFCONTEXT line{};
    if (!valid() || !g_entries.SetupFindFirstLineA(handle_, section, key, &line)) return {};
    char text[MAX_PATH] = {};
    if (!g_entries.SetupGetStringFieldA(&line, index, text, sizeof text, nullptr)) return {};
    return text;
  }

 private:
  HINF handle_;
};

// Whether the driver files the INF would copy are installed in its version already.
bool InstalledFilesCurrent(const std::string& infPath) {
  int offered = InfDriverVerCode(infPath);
  const std::string system = SystemFolder();
  if (kPreviousGeneration) {
    return FileVersionCode(system + "\\VTLINSTL.DLL", 0) == offered &&
           FileVersionCode(system + "\\DRIVERS\\ULONK.SYS", 0) == offered;
  }
  if (FileVersionCode(system + "\\TrovixINSTL.DLL", 0) != offered) return false;
  TInf inf(infPath);
  if (inf.Field("DeviceFiles", nullptr, 1).find("User") != std::string::npos) {
    return FileVersionCode(system + "\\DRIVERS\\UMDF\\TrovixDriverUser.dll", 0) == offered &&
           FileVersionCode(system + "\\TrovixDriverUserHelper.dll", 0) == offered;
  }
  return FileVersionCode(system + "\\DRIVERS\\TrovixDriverKernel.sys", 0) == offered;
}

bool InstallerRuns() {
  HANDLE mutex = InstallerMutexOpen(SYNCHRONIZE);
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

std::string WindowsFolder() {
  char folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  return length > 0 && length < sizeof folder ? std::string(folder, length) : "C:\\Windows";
}

// The setting that ends the wait for Setup; by default an hour.
DWORD SetupWaitMs() {
  const char* text = std::getenv("TROVIX_INSTL_SETUP_WAIT_MS");
  return text && *text ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : 3600000;
}

// Asks for the installation media and runs its Setup with "/inf wizard".
DWORD LaunchSetupWizard(HDEVINFO set, PSP_DEVINFO_DATA device) {
  std::string infPath = SelectedInfPath(set, device);
  if (infPath.empty()) return GetLastError();
  TInf inf(infPath);
  if (!inf.valid()) return GetLastError();
  std::string media = infPath.substr(0, infPath.find_last_of('\\') + 1);
  if (strcasecmp(media.c_str(), (WindowsFolder() + "\\Inf\\").c_str()) == 0) {
    // The store's copy: the media are where the installer recorded them.
    media = inf.Field("UlonkMediaInfo", "OriginalInfSourcePath", 1);
    if (media.size() < 2) return ERROR_PATH_NOT_FOUND;
    if (media.back() != '\\') media += '\\';
  }
  char description[MAX_PATH] = {};
  char tag[MAX_PATH] = {};
  g_entries.SetupGetSourceInfoA(inf.get(), 1, SRCINFO_DESCRIPTION, description, sizeof description, nullptr);
  g_entries.SetupGetSourceInfoA(inf.get(), 1, SRCINFO_TAGFILE, tag, sizeof tag, nullptr);
  const char* tagFile = tag;
  while (*tagFile == ' ') ++tagFile;

  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  g_entries.SetupDiGetDeviceInstallParamsA(set, device, &params);
  char path[MAX_PATH] = {};
  UINT answer = g_entries.SetupPromptForDiskA(params.hwndParent, "Trovix",
                                              *description ? description : "Zav Processor Setup Disk", media.c_str(),
                                              "Setup.exe", *tagFile ? tagFile : nullptr, kPromptStyle,
                                              path, sizeof path, nullptr);
  if (answer != DPROMPT_SUCCESS) return kSetupWizardResult;

  std::string program = path;
  if (program.empty() || program.back() != '\\') program += '\\';
  // Quoted: a folder with blanks must not run another program.
  std::string command = "\"" + program + "Setup.exe\" /inf wizard";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, kSetupCreation,
                      nullptr, nullptr, &startup, &process)) {
    return GetLastError();
  }
  DWORD waited = WaitForSingleObject(process.hProcess, SetupWaitMs());
  DWORD error = waited == WAIT_OBJECT_0 ? ERROR_SUCCESS : (waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError());
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return error;
}

// Windows 6.0 and later run a finish-install action after a new device's installation.
[[maybe_unused]] bool FinishInstallActionAvailable() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  return !GetVersionExA(&version) || version.dwMajorVersion >= 6;
}

#ifdef TROVIX_PREVIOUS_GENERATION
// Before 6.0 the previous generation adds a wizard page (dialog 200) in place of
// the action: it hides the wizard while it exists and, when it becomes active,
// runs Setup and lets itself be skipped.
constexpr WORD kWizardPageDialog = 200;

struct TWizardPageDevice {
  HDEVINFO set;
  SP_DEVINFO_DATA device;
};
// The page's device from its creation to its end; pages are shown one at a time.
thread_local TWizardPageDevice* g_wizardPageDevice = nullptr;

INT_PTR WizardPageProcedure(HWND window, UINT message, WPARAM, LPARAM parameter) {
  switch (message) {
    case WM_INITDIALOG: {
      // The wizard is hidden while the page exists; a page without a window has none to hide.
      auto* page = reinterpret_cast<const PROPSHEETPAGEA*>(parameter);
      g_wizardPageDevice = page ? reinterpret_cast<TWizardPageDevice*>(page->lParam) : nullptr;
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* notice = reinterpret_cast<const NMHDR*>(parameter);
      if (!notice || notice->code != PSN_SETACTIVE || !g_wizardPageDevice) return FALSE;
      LaunchSetupWizard(g_wizardPageDevice->set, &g_wizardPageDevice->device);
      SetWindowLongPtrA(window, DWLP_MSGRESULT, -1);  // skipped
      return TRUE;
    }
    case WM_DESTROY:
      delete g_wizardPageDevice;
      g_wizardPageDevice = nullptr;
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD AddSetupWizardPage(HDEVINFO set, PSP_DEVINFO_DATA device) {
  SP_NEWDEVICEWIZARD_DATA wizard{};
  wizard.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  if (!SetupDiGetClassInstallParamsA(set, device, &wizard.ClassInstallHeader, sizeof wizard, nullptr)) {
    return GetLastError();
  }
  if (wizard.NumDynamicPages >= MAX_INSTALLWIZARD_DYNAPAGES) return ERROR_SUCCESS;  // no room left
  auto* pageDevice = new TWizardPageDevice{set, *device};
  PROPSHEETPAGEA page{};
  page.dwSize = sizeof page;
  page.dwFlags = PSP_DEFAULT;
  page.pszTemplate = MAKEINTRESOURCEA(kWizardPageDialog);
  page.pfnDlgProc = WizardPageProcedure;
  page.lParam = reinterpret_cast<LPARAM>(pageDevice);
  HPROPSHEETPAGE handle = CreatePropertySheetPageA(&page);
  if (!handle) {
    delete pageDevice;
    return GetLastError();
  }
  wizard.DynamicPages[wizard.NumDynamicPages++] = handle;
  if (!SetupDiSetClassInstallParamsA(set, device, &wizard.ClassInstallHeader, sizeof wizard)) {
    DWORD error = GetLastError();
    DestroyPropertySheetPage(handle);
    delete pageDevice;
    return error;
  }
  return ERROR_SUCCESS;
}
#endif

DWORD RequestFinishInstall(HDEVINFO set, PSP_DEVINFO_DATA device) {
  std::string infPath = SelectedInfPath(set, device);
  if (infPath.empty()) return GetLastError();
  if (InstallerRuns()) return ERROR_SUCCESS;  // the installer does the rest
#ifdef TROVIX_PREVIOUS_GENERATION
  if (ServiceExists("UlonK") && ServiceExists("UlonS") && ComparePreviousServerWithInf(infPath) == 0) {
    return ERROR_SUCCESS;
  }
  if (!FinishInstallActionAvailable()) return AddSetupWizardPage(set, device);
#else
  bool driver = ServiceExists("TrovixDriverKernel") || ServiceExists("TrovixDriverUser");
  if (driver && ServiceExists("TrovixService") && CompareServerWithInf(infPath) == 0) return ERROR_SUCCESS;
#endif
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  if (!g_entries.SetupDiGetDeviceInstallParamsA(set, device, &params)) return GetLastError();
  params.FlagsEx |= DI_FLAGSEX_FINISHINSTALL_ACTION;
  if (!g_entries.SetupDiSetDeviceInstallParamsA(set, device, &params)) return GetLastError();
  return ERROR_SUCCESS;
}

DWORD InstallDisabledUnderOldDriver(HDEVINFO set, PSP_DEVINFO_DATA device) {
  // The previous generation asks the running driver, the current one the installed files.
  int code = kPreviousGeneration ? ControlDeviceVersion() : InstalledDriverCode();
  if (code >= kUserModeCode) code -= kUserModeCode;
  if (code < 1 || code >= kOldestCurrentDriver) return ERROR_SUCCESS;
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  if (g_entries.SetupDiGetDeviceInstallParamsA(set, device, &params)) {
    params.Flags |= DI_INSTALLDISABLED;
    g_entries.SetupDiSetDeviceInstallParamsA(set, device, &params);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CLASSCOINSTALLER(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA) { return ERROR_SUCCESS; }

DWORD CLASSINSTALLER(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA device) {
  if (function != DIF_INSTALLDEVICEFILES) return ERROR_DI_DO_DEFAULT;
  std::string infPath = SelectedInfPath(set, device);
  if (infPath.empty()) return ERROR_SUCCESS;
  std::string name = infPath.substr(infPath.find_last_of('\\') + 1);
  // The store's copy of a package whose files are all in place copies nothing;
  // the media's own INF always copies.
  if (strncasecmp(name.c_str(), kMediaInfPrefix, sizeof kMediaInfPrefix - 1) != 0 && InstalledFilesCurrent(infPath)) {
    return ERROR_SUCCESS;
  }
  return ERROR_DI_DO_DEFAULT;
}

DWORD DEVICECOINSTALLER(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA device) {
  switch (function) {
    case DIF_INSTALLDEVICE:
      return InstallDisabledUnderOldDriver(set, device);
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
      return RequestFinishInstall(set, device);
    case DIF_FINISHINSTALL_ACTION:
      if (kPreviousGeneration && !FinishInstallActionAvailable()) return ERROR_SUCCESS;
      return LaunchSetupWizard(set, device);
    default:
      return ERROR_SUCCESS;
  }
}
