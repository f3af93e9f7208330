// The installer program that Setup unpacks and runs from the media. It is not
// part of the system itself: it calls the setup library's exports in the order
// an installation needs and places the system's files.
//   _Setup.exe "<media folder>" "/inipath:<settings folder>" "<first argument>"
// With "/uninstall" as first argument it removes what it installed; with
// "/replace" it removes it too but keeps what the user set up for the next
// installation, of either generation. Installing
// over an earlier installation keeps what the user set up in its registry trees.
// Exit codes: 0 done, 1 another installer runs, 2 bad command line or media,
// 3 a setup step failed (its text on standard error). From the removal of the
// earlier installation until they are back, the user's settings are also in a
// file in the system root, which the next installation puts back first.
// Built with TROVIX_PREVIOUS_GENERATION it is the installer of the previous
// generation's media: UlonK and UlonS through vtlsetup.
#include "KeptSettings.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/security.h>
#include <platform/services.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kInstallerMutex = "Global\\d2c16dcb-2848-4f12-86a6-c99fe0d52afe";
constexpr const char* kDisplayName = "Trovix";
constexpr const char* kVendorFolder = "C:\\Program Files\\Veltrane Laboratories";

// The system's files as the media carries them, and where they go below the
// windows folder. They keep their build names.
struct TPlacedFile {
  const char* media;
  const char* target;
};
#ifdef TROVIX_PREVIOUS_GENERATION
constexpr const char* kSetupLibrary = "\\Vtlsetup.dll";
constexpr const char* kDriverPackage = "\\vtl.inf";
constexpr const char* kProgramFolder = "C:\\Program Files\\Veltrane Laboratories\\Ulon";
const TPlacedFile kFiles[] = {
    {"UlonS", "System32\\UlonS"},
    {"libulonsvc.so", "System32\\libulonsvc.so"},
    {"libzavio32.so", "System32\\libzavio32.so"},
    {"libUlonK.so", "System32\\Drivers\\libUlonK.so"},
    {"libvtlinstl.so", "System32\\libvtlinstl.so"},  // the class installer, before the class is installed
};
#else
constexpr const char* kSetupLibrary = "\\TrovixSetup.dll";
constexpr const char* kDriverPackage = "\\Trovix.inf";
constexpr const char* kProgramFolder = "C:\\Program Files\\Veltrane Laboratories\\Trovix";
const TPlacedFile kFiles[] = {
    {"TrovixService", "System32\\TrovixService"},
    {"libTrovixServiceUtil.so", "System32\\libTrovixServiceUtil.so"},
    {"libzavio32.so", "System32\\libzavio32.so"},
    {"libTrovixDriverKernel.so", "System32\\Drivers\\libTrovixDriverKernel.so"},
    {"libTrovixInstl.so", "System32\\libTrovixInstl.so"},  // the class installer, before the class is installed
};
// The control application's tools, below the program folder where the
// installation's registry tree names them (the Cpl keys' DefaultPath values).
const TPlacedFile kProgramFiles[] = {
    {"TrovixControlApplication", "Winsys32\\Service\\x86\\TrovixControlApplication.exe"},
    {"TrovixControl.pdf", "Help\\TrovixControl.pdf"},
    {"ZavMem", "Support\\ZAVmem\\x86\\ZavMem.exe"},
};
const char* const kProgramSubfolders[] = {"Winsys32",      "Winsys32\\Service", "Winsys32\\Service\\x86", "Help",
                                          "Support",       "Support\\ZAVmem",   "Support\\ZAVmem\\x86"};
#endif

// The module folders the setup library made below the program folder, while empty.
void RemoveProgramFolders() {
#ifndef TROVIX_PREVIOUS_GENERATION
  for (const auto& file : kProgramFiles) DeleteFileA((std::string(kProgramFolder) + "\\" + file.target).c_str());
  for (size_t i = std::size(kProgramSubfolders); i-- > 0;) {
    RemoveDirectoryA((std::string(kProgramFolder) + "\\" + kProgramSubfolders[i]).c_str());
  }
#endif
  const std::string modules = std::string(kProgramFolder) + "\\Modules";
  for (const std::string& folder :
       {modules + "\\Kernel\\ZAVL2000", modules + "\\Kernel\\ZAVL3000", modules + "\\Kernel",
        modules + "\\Zavl\\ZAVL2000", modules + "\\Zavl\\ZAVL3000", modules + "\\Zavl", modules,
        std::string(kProgramFolder), std::string(kVendorFolder), std::string("C:\\Program Files")}) {
    RemoveDirectoryA(folder.c_str());
  }
}

class TSetupLibrary {
 public:
  explicit TSetupLibrary(const std::string& mediaFolder)
      : module_(LoadLibraryA((mediaFolder + kSetupLibrary).c_str())) {}
  ~TSetupLibrary() {
    if (module_) FreeLibrary(module_);
  }
  TSetupLibrary(const TSetupLibrary&) = delete;
  TSetupLibrary& operator=(const TSetupLibrary&) = delete;
  explicit operator bool() const { return module_ != nullptr; }

  template <typename T>
  T Get(const char* name) const {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

std::string WindowsFolder() {
  char folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  return length > 0 && length < sizeof folder ? std::string(folder, length) : "C:\\Windows";
}

int Failed(const char* step, const char* text) {
  std::fprintf(stderr, "installer: %s: %s\n", step, text ? text : "(no text)");
  return 3;
}

bool IsSuccess(const char* text) { return text && std::strcmp(text, "Success") == 0; }

// The driver package names the media it came from (UlonkMediaInfo), so that the
// class installer finds Setup when a board arrives later: written into the
// media's INF before it is stored.
bool RecordMediaFolder(const std::string& inf, const std::string& media) {
  HANDLE file = CreateFileA(inf.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  const std::string key = "OriginalInfSourcePath=";
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  size_t end = text.find_first_of("\r\n", at);
  std::string line = key + media;
  if (text.compare(at, end - at, line) == 0) return true;
  text.replace(at, end - at, line);
  file = CreateFileA(inf.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  return ok;
}

// Removes an earlier installation of either generation, then the files this
// installer placed and the stored driver package.
int Uninstall(const TSetupLibrary& setup, const std::string& media, bool filesToo, bool keepSettings = false) {
#ifdef TROVIX_PREVIOUS_GENERATION
  auto initialize = setup.Get<int (*)(const char*)>("ULONREGINITIALIZE");
  auto unregister = setup.Get<const char* (*)(BOOL)>("ULONUNREGISTER");
  if (!initialize || !unregister) return Failed("setup library", "an export is missing");
  if (!initialize(kDisplayName)) return Failed("ULONREGINITIALIZE", "no service control manager");
  const char* text = unregister(FALSE);
  if (!IsSuccess(text)) return Failed("ULONUNREGISTER", text);
  auto infDelete = setup.Get<DWORD (*)(const char*)>("INFFILEDELETE");
  auto packageUninstall = setup.Get<DWORD (*)(const char*, DWORD, BOOL*)>("DRIVERUNINSTALL");
  if (!infDelete || !packageUninstall) return Failed("setup library", "an export is missing");
#else
  auto initialize = setup.Get<int (*)(const char*)>("ULONREGINITIALIZE");
  auto unregister = setup.Get<const char* (*)(BOOL, BOOL)>("ULONUNREGISTER");
  auto serviceInstalled = setup.Get<int (*)()>("SERVICEINSTALLED");
  auto driverInstalled = setup.Get<int (*)()>("DRIVERINSTALLED");
  auto legacyService = setup.Get<int (*)()>("LEGACYSERVICEINSTALLED");
  auto legacyDriver = setup.Get<int (*)()>("LEGACYDRIVERINSTALLED");
  auto infDelete = setup.Get<DWORD (*)(const char*)>("INFFILEDELETE");
  auto packageUninstall = setup.Get<DWORD (*)(const char*, DWORD, BOOL*)>("DRIVERUNINSTALL");
  if (!initialize || !unregister || !serviceInstalled || !driverInstalled || !legacyService || !legacyDriver ||
      !infDelete || !packageUninstall) {
    return Failed("setup library", "an export is missing");
  }
  if (!initialize(kDisplayName)) return Failed("ULONREGINITIALIZE", "no service control manager");
  if (legacyService() != 0 || legacyDriver() != 0) {
    const char* text = unregister(TRUE, FALSE);
    if (!IsSuccess(text)) return Failed("ULONUNREGISTER", text);
    // The previous generation's programs go with their services.
    const std::string windows = WindowsFolder();
    for (const char* file : {"System32\\UlonS", "System32\\libulonsvc.so", "System32\\libvtlinstl.so",
                             "System32\\Drivers\\libUlonK.so"}) {
      DeleteFileA((windows + "\\" + file).c_str());
    }
  }
  if (filesToo || serviceInstalled() != 0 || driverInstalled() != 0) {
    const char* text = unregister(FALSE, FALSE);
    if (!IsSuccess(text)) return Failed("ULONUNREGISTER", text);
  }
#endif
  if (filesToo) {
    BOOL reboot = FALSE;
    if (packageUninstall((media + kDriverPackage).c_str(), 0, &reboot) != ERROR_SUCCESS) {
      infDelete((media + kDriverPackage).c_str());
    }
    const std::string windows = WindowsFolder();
    for (const auto& file : kFiles) DeleteFileA((windows + "\\" + file.target).c_str());
    RemoveProgramFolders();
    if (!keepSettings) TKeptSettings::Discard();  // the settings go with the rest
  }
  return 0;
}

// The drivers only the system loads: no other user may open one and hold it
// against a board's installation. An existing folder is narrowed too.
bool SystemOnlyFolder(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool closed = CreateDirectoryA(folder.c_str(), &attributes) ||
                      (GetLastError() == ERROR_ALREADY_EXISTS &&
                       SetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor));
  LocalFree(descriptor);
  return closed;
}

// Copied beside and renamed over: a driver or library an earlier installation's
// process still has loaded keeps its old file instead of being rewritten under it.
bool PlaceFile(const std::string& from, const std::string& to) {
  const std::string staged = to + ".new";
  if (!CopyFileA(from.c_str(), staged.c_str(), FALSE)) return false;
  if (MoveFileExA(staged.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DeleteFileA(staged.c_str());
  return false;
}

// The boards whose devices the removal of an earlier installation took away are
// still on their buses: found again, they get their driver from the store.
void Reenumerate(const TSetupLibrary& setup) {
  auto reenumerate = setup.Get<DWORD (*)(const char*)>("ZAVREENUMERATE");
  if (!reenumerate) return;
  for (const char* enumerator : {"PCI", "USB"}) reenumerate(enumerator);
}

// The module files registered for a target lie in the folder the installation
// names for it; one of the other generation names another folder. Files the
// registrations need are copied over from the earlier folder; a registration
// without its file is said, and stays.
void CarryModuleFiles(const TKeptSettings& kept) {
  const std::string modules = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
  for (const char* target : {"ZAVL3000", "ZAVL2000"}) {
    const std::string key = modules + "\\" + target;
    const std::string earlier = kept.Text(key, "DefaultPath");
    char now[MAX_PATH] = {};
    DWORD size = sizeof now - 1;
    HKEY handle = nullptr;
    if (earlier.empty() ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) {
      continue;
    }
    const bool read = RegQueryValueExA(handle, "DefaultPath", nullptr, nullptr, reinterpret_cast<BYTE*>(now), &size) ==
                      ERROR_SUCCESS;
    RegCloseKey(handle);
    if (!read || !*now) continue;
    const std::string folder = now;
    for (const std::string& module : kept.Subkeys(key)) {
      if (!kept.Text(key + "\\" + module, "Path").empty()) continue;  // a file of its own
      const std::string file = "\\" + module + ".ZLM";
      if (GetFileAttributesA((folder + file).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      if (folder != earlier && CopyFileA((earlier + file).c_str(), (folder + file).c_str(), TRUE)) continue;
      std::printf("installer: the module %s (%s) stays registered, but its file is not in %s\n", module.c_str(),
                  target, folder.c_str());
    }
  }
}

// A test stops the installation where power might be lost:
// TROVIX_TEST_INSTALLER_STOP_AT names the step after which the installer is killed.
void StepDone(const char* step) {
  const char* stopAt = std::getenv("TROVIX_TEST_INSTALLER_STOP_AT");
  if (stopAt && std::strcmp(stopAt, step) == 0) {
    std::fflush(nullptr);
    ::raise(SIGKILL);
  }
}

// The server services are disabled while the installation replaces them, so
// that no one's start keeps their stop and removal from ending. One still
// disabled when the installation ends (it failed before it removed it) gets its
// start type back; the new installation's services are made anew.
class THeldServices {
 public:
  THeldServices() {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager_) return;
    for (const char* name : {"TrovixService", "UlonS"}) {
      SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
      if (!service) continue;
      const DWORD start = StartType(service);
      if (start != SERVICE_DISABLED &&
          ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr)) {
        held_.push_back({name, start});
      }
      CloseServiceHandle(service);
    }
  }
  ~THeldServices() {
    for (const auto& [name, start] : held_) {
      SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
      if (!service) continue;
      if (StartType(service) == SERVICE_DISABLED) {
        ChangeServiceConfigA(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
      }
      CloseServiceHandle(service);
    }
    if (manager_) CloseServiceHandle(manager_);
  }
  THeldServices(const THeldServices&) = delete;
  THeldServices& operator=(const THeldServices&) = delete;

 private:
  static DWORD StartType(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigA(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGA));
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data());
    if (!QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed)) return SERVICE_NO_CHANGE;
    return config->dwStartType;
  }

  SC_HANDLE manager_ = nullptr;
  std::vector<std::pair<const char*, DWORD>> held_;
};

int Install(const TSetupLibrary& setup, const std::string& media) {
  // Taken once the earlier server stopped: what it wrote last is kept too.
  if (auto stop = setup.Get<const char* (*)()>("ULONSERVICESTOP")) stop();
  StepDone("stopped");
  // An installation that ended before it put the settings back left them in
  // the file: they are those, whatever of them the registry still holds.
  TKeptSettings settings;
  std::string why;
  if (std::filesystem::exists(std::filesystem::symlink_status(TKeptSettings::File()))) {
    if (!settings.Load(why)) {
      return Failed("the settings an interrupted installation kept",
                    (why + "; remove it to install without them").c_str());
    }
    std::printf("installer: the settings an interrupted installation kept are put back\n");
  } else {
    settings.Take();
    if (!settings.empty() && !settings.Save(why)) return Failed("keeping the settings", why.c_str());
  }
  StepDone("kept");
  if (int result = Uninstall(setup, media, false)) return result;
  StepDone("removed");
  // Back also when a later step fails, so that a second try still has them.
  struct TRestore {
    const TKeptSettings& settings;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      // The file goes only once the registry holds them all.
      if (settings.Restore()) TKeptSettings::Discard();
    }
    ~TRestore() { (*this)(); }
  } restore{settings};
  const std::string windows = WindowsFolder();
  CreateDirectoryA((windows + "\\System32").c_str(), nullptr);
  if (!SystemOnlyFolder(windows + "\\System32\\Drivers")) return Failed("the drivers folder", "cannot be closed to users");
  for (const auto& file : kFiles) {
    if (!PlaceFile(media + "\\" + file.media, windows + "\\" + file.target)) return Failed("copying", file.media);
  }
  StepDone("placed");
#ifdef TROVIX_PREVIOUS_GENERATION
  auto keysCreate = setup.Get<int (*)(const char*, const char*, DWORD)>("ULONSKEYSCREATE");
  auto driverRegister = setup.Get<const char* (*)(const char*)>("ULONKDEVICEREGISTER");
#else
  auto keysCreate = setup.Get<int (*)(BOOL, const char*, const char*, const char*, const char*, DWORD)>(
      "ULONSKEYSCREATE");
  auto driverRegister = setup.Get<const char* (*)(const char*, BOOL)>("ULONKDEVICEREGISTER");
#endif
  auto infCopy = setup.Get<DWORD (*)(const char*, char*, DWORD)>("INFFILECOPY");
  auto serviceRegister = setup.Get<const char* (*)(DWORD)>("ULONSERVICEREGISTER");
  auto serviceStart = setup.Get<const char* (*)()>("ULONSERVICESTART");
  auto setupClass = setup.Get<BOOL (*)(HWND, const char*)>("INSTALLSETUPCLASS");
  auto classInstaller = setup.Get<DWORD (*)()>("CLASSCOINSTALLERREGISTER");
  auto driverUpdate = setup.Get<int (*)(HWND, const char*, BOOL*)>("DRIVERUPDATEVTL");
  if (!keysCreate || !infCopy || !driverRegister || !serviceRegister || !serviceStart || !setupClass ||
      !classInstaller || !driverUpdate) {
    return Failed("setup library", "an export is missing");
  }
  const std::string programFolder = kProgramFolder;
  CreateDirectoryA("C:\\Program Files", nullptr);
  CreateDirectoryA(kVendorFolder, nullptr);
#ifdef TROVIX_PREVIOUS_GENERATION
  if (!keysCreate(programFolder.c_str(), "", 1)) {
#else
  if (!keysCreate(FALSE, kDisplayName, kDisplayName, programFolder.c_str(), programFolder.c_str(), 1)) {
#endif
    return Failed("ULONSKEYSCREATE", "the registry tree could not be written");
  }
#ifndef TROVIX_PREVIOUS_GENERATION
  for (const char* folder : kProgramSubfolders) CreateDirectoryA((programFolder + "\\" + folder).c_str(), nullptr);
  for (const auto& file : kProgramFiles) {
    if (!PlaceFile(media + "\\" + file.media, programFolder + "\\" + file.target)) return Failed("copying", file.media);
  }
#endif
  StepDone("created");
  restore();
  CarryModuleFiles(settings);
  StepDone("restored");
  const std::string inf = media + kDriverPackage;
  if (!RecordMediaFolder(inf, media)) return Failed("the driver package", "cannot record the media folder");
  if (!setupClass(nullptr, inf.c_str())) return Failed("INSTALLSETUPCLASS", std::to_string(GetLastError()).c_str());
  if (DWORD error = classInstaller()) return Failed("CLASSCOINSTALLERREGISTER", std::to_string(error).c_str());
  char stored[MAX_PATH] = {};
  if (DWORD error = infCopy(inf.c_str(), stored, sizeof stored)) {
    return Failed("INFFILECOPY", std::to_string(error).c_str());
  }
#ifdef TROVIX_PREVIOUS_GENERATION
  const char* text = driverRegister(media.c_str());
#else
  const char* text = driverRegister(media.c_str(), FALSE);
#endif
  if (!IsSuccess(text)) return Failed("ULONKDEVICEREGISTER", text);
  StepDone("driver registered");
  BOOL reboot = FALSE;
  driverUpdate(nullptr, inf.c_str(), &reboot);  // boards present now get the driver; none is no failure
  Reenumerate(setup);
  StepDone("reenumerated");
  text = serviceRegister(0);
  if (!IsSuccess(text)) return Failed("ULONSERVICEREGISTER", text);
  StepDone("service registered");
  text = serviceStart();
  if (!IsSuccess(text)) return Failed("ULONSERVICESTART", text);
  return 0;
}

// Removes this installation for one of the other generation: what the user set
// up stays in the kept settings' file, which that installation puts back.
int Replace(const TSetupLibrary& setup, const std::string& media) {
  if (auto stop = setup.Get<const char* (*)()>("ULONSERVICESTOP")) stop();
  if (!std::filesystem::exists(std::filesystem::symlink_status(TKeptSettings::File()))) {
    TKeptSettings settings;
    std::string why;
    settings.Take();
    if (!settings.empty() && !settings.Save(why)) return Failed("keeping the settings", why.c_str());
  }
  return Uninstall(setup, media, true, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !*argv[1]) {
    std::fprintf(stderr, "installer: no media folder\n");
    return 2;
  }
  const std::string media = argv[1];
  const bool uninstall = argc > 3 && std::strcmp(argv[3], "/uninstall") == 0;
  const bool replace = argc > 3 && std::strcmp(argv[3], "/replace") == 0;

  // One installer at a time; while it holds the mutex the co-installer and the
  // server keep out of its way.
  HANDLE mutex = CreateMutexA(nullptr, TRUE, kInstallerMutex);
  if (!mutex) return Failed("installer mutex", "cannot be created");
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    std::fprintf(stderr, "installer: another installation runs\n");
    return 1;
  }
  int result = 2;
  {
    TSetupLibrary setup(media);
    THeldServices held;
    if (!setup) {
      std::fprintf(stderr, "installer: no setup library in %s\n", media.c_str());
    } else {
      result = uninstall ? Uninstall(setup, media, true) : replace ? Replace(setup, media) : Install(setup, media);
    }
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  if (result == 0) {
    std::printf("installer: %s\n", uninstall ? "removed"
                                   : replace  ? "removed, the settings kept for the next installation"
                                              : "installed");
  }
  return result;
}
