// The installer program that Setup unpacks and runs from the media. It is not
// part of the system itself: it calls the setup library's exports in the order
// an installation needs and places the system's files.
//   _Setup.exe "<media folder>" "/inipath:<settings folder>" "<first argument>"
// With "/uninstall" as first argument it removes what it installed. Installing
// over an earlier installation keeps what the user set up in its registry trees.
// Exit codes: 0 done, 1 another installer runs, 2 bad command line or media,
// 3 a setup step failed (its text on standard error).
// Built with TROVIX_PREVIOUS_GENERATION it is the installer of the previous
// generation's media: UlonK and UlonS through vtlsetup.
#include "KeptSettings.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/security.h>

#include <cstdio>
#include <cstring>
#include <string>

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
#endif

// The module folders the setup library made below the program folder, while empty.
void RemoveProgramFolders() {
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
int Uninstall(const TSetupLibrary& setup, const std::string& media, bool filesToo) {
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

int Install(const TSetupLibrary& setup, const std::string& media) {
  // Taken once the earlier server stopped: what it wrote last is kept too.
  if (auto stop = setup.Get<const char* (*)()>("ULONSERVICESTOP")) stop();
  TKeptSettings settings;
  settings.Take();
  if (int result = Uninstall(setup, media, false)) return result;
  // Back also when a later step fails, so that a second try still has them.
  struct TRestore {
    const TKeptSettings& settings;
    bool done = false;
    void operator()() {
      if (!done) settings.Restore();
      done = true;
    }
    ~TRestore() { (*this)(); }
  } restore{settings};
  const std::string windows = WindowsFolder();
  CreateDirectoryA((windows + "\\System32").c_str(), nullptr);
  if (!SystemOnlyFolder(windows + "\\System32\\Drivers")) return Failed("the drivers folder", "cannot be closed to users");
  for (const auto& file : kFiles) {
    if (!PlaceFile(media + "\\" + file.media, windows + "\\" + file.target)) return Failed("copying", file.media);
  }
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
  restore();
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
  BOOL reboot = FALSE;
  driverUpdate(nullptr, inf.c_str(), &reboot);  // boards present now get the driver; none is no failure
  Reenumerate(setup);
  text = serviceRegister(0);
  if (!IsSuccess(text)) return Failed("ULONSERVICEREGISTER", text);
  text = serviceStart();
  if (!IsSuccess(text)) return Failed("ULONSERVICESTART", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !*argv[1]) {
    std::fprintf(stderr, "installer: no media folder\n");
    return 2;
  }
  const std::string media = argv[1];
  const bool uninstall = argc > 3 && std::strcmp(argv[3], "/uninstall") == 0;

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
    if (!setup) {
      std::fprintf(stderr, "installer: no setup library in %s\n", media.c_str());
    } else {
      result = uninstall ? Uninstall(setup, media, true) : Install(setup, media);
    }
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  if (result == 0) std::printf("installer: %s\n", uninstall ? "removed" : "installed");
  return result;
}
