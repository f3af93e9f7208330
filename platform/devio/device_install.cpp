// Installing a driver package's driver on devices: the model an INF offers for
// a hardware identifier, the installation functions called on the class
// installer and co-installers in the order Windows calls them, and the default
// work behind them (files, co-installer registration, service, device restart).
#include "device_sets.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/prsht.h>
#include <platform/registry.h>
#include <platform/security.h>
#include <platform/services.h>
#include <platform/setupapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace trovix::platform::devio {

namespace {

// The class tree ties installation and removal together. A device's "Driver" value names a subkey
// such as {guid}\0003 under this path, and that subkey holds the InfPath by which
// DriverPackageUninstallA later finds the devices of a package.
constexpr const char* kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class";

// Returns false so that a BOOL function can set the last error and return FALSE in one statement.
// Functions that return a DWORD error code return the code itself instead.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

std::string SystemFolder() {
  char folder[MAX_PATH] = {};
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  // GetSystemDirectoryA returns the length without the NUL on success and the size needed when the
  // buffer is too small, so a length of 0 or one not below the buffer size means the buffer can't
  // be used and the usual path stands in.
  return length > 0 && length < sizeof folder ? std::string(folder, length) : "C:\\Windows\\System32";
}

// An open INF, closed with its owner.
class Inf {
 public:
  // A failed open leaves INVALID_HANDLE_VALUE and the reason in the last error. Callers test
  // valid() right after construction and read the last error before any other call can replace it.
  explicit Inf(const std::string& path) : handle_(SetupOpenInfFileA(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr)) {}
  ~Inf() {
    if (valid()) SetupCloseInfFile(handle_);
  }
  // Copying is deleted because two owners of one handle would close it twice.
  Inf(const Inf&) = delete;
  Inf& operator=(const Inf&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  // Every line of a section, as its key and fields.
  std::vector<std::vector<std::string>> Lines(const std::string& section) const {
    std::vector<std::vector<std::string>> lines;
    // The context is the cursor of the walk: SetupFindFirstLineA places it and SetupFindNextLine
    // moves it in place, the same variable being input and output. A section that is absent or has
    // no lines gives an empty result, not an error.
    INFCONTEXT context{};
    if (!SetupFindFirstLineA(handle_, section.c_str(), nullptr, &context)) return lines;
    do {
      std::vector<std::string> fields;
      // SetupGetFieldCount leaves out the key, which is field 0, so the loop runs up to and
      // including the count. "AddService = name,0x2,settings" has a count of 3 and gives four
      // strings. Even a line with a count of 0 gives one string, which is why callers may read
      // line[0] unchecked but must test the size before reading further.
      for (DWORD i = 0, count = SetupGetFieldCount(&context); i <= count; ++i) {
        DWORD size = 0;
        // The first call asks for the size, which includes the closing NUL; the second fills the
        // buffer, and the resize drops that NUL. A field reported with size 0 is kept as an empty
        // string so that the positions of later fields don't shift.
        SetupGetStringFieldA(&context, i, nullptr, 0, &size);
        std::string field(size, '\0');
        if (size && SetupGetStringFieldA(&context, i, field.data(), size, nullptr)) field.resize(size - 1);
        fields.push_back(field);
      }
      lines.push_back(std::move(fields));
    } while (SetupFindNextLine(&context, &context));
    return lines;
  }
  // The fields of the lines of a section with this key.
  std::vector<std::string> Values(const std::string& section, const char* key) const {
    std::vector<std::string> values;
    for (const auto& line : Lines(section)) {
      // A key may stand on several lines of a section. Their fields are joined in file order
      // without the key, so two CopyFiles lines naming A,B and C give A, B, C.
      if (strcasecmp(line[0].c_str(), key) == 0) values.insert(values.end(), line.begin() + 1, line.end());
    }
    return values;
  }
  // Gives the first field of the first line with this key, or an empty string. The caller can't
  // tell a missing key from an empty value.
  std::string Value(const std::string& section, const char* key) const {
    auto values = Values(section, key);
    return values.empty() ? std::string() : values[0];
  }

 private:
  HINF handle_;
};

// What one models line offers: its key is the description, its first field the install section.
// matchingId is the identifier as the INF spells it, which can differ in case from the one asked
// for.
struct Model {
  std::string description, installSection, manufacturer, matchingId;
};

// The INF's model for a hardware identifier: the 64-bit decoration of a
// manufacturer's models section when it has one, else the plain section.
std::optional<Model> FindModel(const Inf& inf, const std::string& hardwareId) {
  for (const auto& manufacturer : inf.Lines("Manufacturer")) {
    // Field 1 names the models section, so a manufacturer line without it offers nothing.
    if (manufacturer.size() < 2) continue;
    std::string section = manufacturer[1];
    for (size_t i = 2; i < manufacturer.size(); ++i) {
      // The decoration becomes a suffix of the section name: "Acme = Models,NTamd64" is looked up
      // as [Models.NTamd64], and the plain [Models] is then not read for this manufacturer.
      // DriverPackageUninstallA builds the name the same way and must stay in step, or it would
      // miss the files installed from here.
      if (strcasecmp(manufacturer[i].c_str(), "NTamd64") == 0) section += ".NTamd64";
    }
    for (const auto& line : inf.Lines(section)) {
      // Field 1 is the install section, so identifiers start at field 2. The hardware identifier
      // and the compatible ones after it are treated alike, and the first line that matches, in
      // file order, wins.
      for (size_t i = 2; i < line.size(); ++i) {
        if (strcasecmp(line[i].c_str(), hardwareId.c_str()) == 0) return Model{line[0], line[1], manufacturer[0], line[i]};
      }
    }
  }
  return std::nullopt;
}

// Splits the raw bytes of a REG_MULTI_SZ value. "A\0B\0\0" gives A and B: the empty piece before
// the last NUL is skipped. An empty piece does not end the walk, and a last piece without its NUL
// is still taken.
std::vector<std::string> MultiString(const std::string& value) {
  std::vector<std::string> items;
  for (size_t at = 0; at < value.size();) {
    size_t end = value.find('\0', at);
    if (end == std::string::npos) end = value.size();
    if (end > at) items.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

bool SetNodeText(const std::string& instance, const char* name, const std::string& text, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
  // Opens the node's key without creating it, so writing to an instance that has no key returns
  // false and does not make a node.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  // A REG_SZ is stored with its closing NUL, hence the extra byte. For REG_MULTI_SZ the text must
  // already carry its NULs, and its size is written unchanged.
  bool set = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(type == REG_MULTI_SZ ? text.size() : text.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

// A destination folder id of DestinationDirs: 10 windows, 11 system, 12 drivers.
std::optional<std::string> DestinationFolder(const Inf& inf, const std::string& section) {
  auto dirs = inf.Values("DestinationDirs", section.c_str());
  // A CopyFiles section without a line of its own in DestinationDirs uses the default folder. With
  // neither present there is no destination, and QueueSectionFiles refuses the section.
  if (dirs.empty()) dirs = inf.Values("DestinationDirs", "DefaultDestDir");
  if (dirs.empty()) return std::nullopt;
  std::string system = SystemFolder();
  std::string folder;
  switch (std::atoi(dirs[0].c_str())) {
    // The Windows folder is found by cutting the last part of the system folder:
    // C:\Windows\System32 becomes C:\Windows.
    case 10: folder = system.substr(0, system.find_last_of('\\')); break;
    case 11: folder = system; break;
    case 12: folder = system + "\\Drivers"; break;
    // Folder ids other than these three have no folder here. Installation then fails with
    // ERROR_DI_BAD_PATH, while removal passes over the section.
    default: return std::nullopt;
  }
  if (dirs.size() > 1 && !dirs[1].empty()) {
    // The optional second field is a subfolder below the chosen one. Parent steps and drive
    // letters are refused because they could lead out of that folder. A backslash is allowed, so
    // nested subfolders work.
    if (dirs[1].find("..") != std::string::npos || dirs[1].find(':') != std::string::npos) return std::nullopt;
    folder += "\\" + dirs[1];
  }
  return folder;
}

// Plain file names only: an INF names no file outside its source and destination folders.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos && name != "." && name != "..";
}

// One planned copy, both sides as full paths. Planning and copying are apart so that a device's
// files can be queued in one installation step and copied in a later one.
struct FileCopy {
  std::string from, to;
};

// The files of the CopyFiles sections named in a section, from the package's source.
DWORD QueueSectionFiles(const Inf& inf, const std::string& section, const std::string& source,
                        std::vector<FileCopy>* queue) {
  // The value lists section names; each section has its own destination folder, and each of its
  // lines names one file. The first bad folder or name ends the work with an error, and what was
  // queued before it stays in the queue, so callers must not commit after a failure.
  for (const auto& copy : inf.Values(section, "CopyFiles")) {
    auto folder = DestinationFolder(inf, copy);
    if (!folder) return ERROR_DI_BAD_PATH;
    for (const auto& line : inf.Lines(copy)) {
      // "destination[,source]" with no key: the fields after field 0.
      std::string target = line.size() > 1 ? line[1] : "";
      // Without a source name the file keeps its target name: "a.sys" copies a.sys to a.sys, while
      // "a.sys,b.sys" copies the package's b.sys to a.sys.
      std::string from = line.size() > 2 && !line[2].empty() ? line[2] : target;
      // Both names are checked because each is appended to a folder. A separator or colon in
      // either could turn the joined path into one outside that folder.
      if (!PlainName(target) || !PlainName(from)) return ERROR_DI_BAD_PATH;
      queue->push_back({source + "\\" + from, *folder + "\\" + target});
    }
  }
  return ERROR_SUCCESS;
}

// Told from the files' attributes, which take no open and so no share mode.
bool SameCopy(const std::string& from, const std::string& to) {
  WIN32_FILE_ATTRIBUTE_DATA source{}, target{};
  return GetFileAttributesExA(from.c_str(), GetFileExInfoStandard, &source) &&
         GetFileAttributesExA(to.c_str(), GetFileExInfoStandard, &target) &&
         !(target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && source.nFileSizeHigh == target.nFileSizeHigh &&
         source.nFileSizeLow == target.nFileSizeLow &&
         source.ftLastWriteTime.dwLowDateTime == target.ftLastWriteTime.dwLowDateTime &&
         source.ftLastWriteTime.dwHighDateTime == target.ftLastWriteTime.dwHighDateTime;
}

// Copies the queue in order and clears it when the last copy is done. A failure returns at once:
// files already copied stay, and the queue keeps its entries. Running it again passes over the
// ones that are already in place.
DWORD CommitFiles(std::vector<FileCopy>* queue) {
  for (const auto& copy : *queue) {
    const std::string folder = copy.to.substr(0, copy.to.find_last_of('\\'));
    // The drivers only the system loads: no other user opens them to hold them against a board's installation.
    if (strcasecmp(folder.c_str(), (SystemFolder() + "\\Drivers").c_str()) == 0) {
      MakeSystemOnlyFolder(folder);
    } else {
      CreateDirectoryA(folder.c_str(), nullptr);
    }
    // A file already there as copied (same size and time) stays: each board's
    // installation copies the same files, and one another user holds must not
    // keep the next board from its driver.
    if (SameCopy(copy.from, copy.to)) continue;
    // Copied beside and renamed over: a library in use (an installer loaded
    // from there) keeps its old file until it is unloaded.
    const std::string staged = copy.to + ".new";
    // The copy goes to a neighbour of the target, such as a.sys.new for a.sys, so a copy that
    // breaks off halfway leaves the current file untouched. FALSE lets it overwrite a staged file
    // left from an earlier attempt.
    if (!CopyFileA(copy.from.c_str(), staged.c_str(), FALSE)) return GetLastError();
    if (!MoveFileExA(staged.c_str(), copy.to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      // The error is taken before DeleteFileA, which may change the last error while it clears the
      // staged file away.
      DWORD error = GetLastError();
      DeleteFileA(staged.c_str());
      return error;
    }
  }
  queue->clear();
  return ERROR_SUCCESS;
}

// The device's driver key below its class key, made on first use.
std::optional<std::string> DriverKey(DeviceElement& element, const std::string& classGuid) {
  DWORD type = 0;
  // A device that already has a driver key keeps it, so reinstalling updates the same key and does
  // not take a new number. Going through c_str() cuts the stored value at its closing NUL.
  if (auto existing = NodeValue(element.instanceId, "Driver", &type)) {
    std::string value(existing->c_str());
    if (!value.empty()) return value;
  }
  // Tries 0000 to 9999 in turn. Creating the key is also the test whether the number is free: with
  // 0000 and 0001 taken, those two calls only open the existing keys and 0002 is the first
  // reported as new. Two installers running at once therefore can't both get the same number.
  for (int number = 0; number < 10000; ++number) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", number);
    std::string path = std::string(kClassKey) + "\\" + classGuid + "\\" + name;
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    RegCloseKey(key);
    if (disposition == REG_CREATED_NEW_KEY) {
      std::string driver = classGuid + "\\" + name;
      // The node must point to the new key. Without this link the next call would take another
      // number, and DriverPackageUninstallA could not get from the device to its InfPath.
      if (!SetNodeText(element.instanceId, "Driver", driver)) return std::nullopt;
      return driver;
    }
  }
  return std::nullopt;
}

// Writes a value in an existing driver key; "driver" is the "{guid}\0000" form that DriverKey
// returns. One byte is added for REG_SZ to include the string's own NUL, while other types are
// written exactly as long as the data.
bool SetDriverKeyValue(const std::string& driver, const char* name, DWORD type, const std::string& data) {
  HKEY key = nullptr;
  std::string path = std::string(kClassKey) + "\\" + driver;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  bool set = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size() + (type == REG_SZ ? 1 : 0))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

// Reads back what SetDriverKeyValue wrote. The stored bytes can include the closing NUL, so
// callers compare through c_str().
std::optional<std::string> DriverKeyValue(const std::string& driver, const char* name) {
  return MachineValue(std::string(kClassKey) + "\\" + driver, name, nullptr);
}

// One installer entry point, "DLL,ENTRY", loaded from the system folder.
struct Installer {
  HMODULE module = nullptr;
  PCLASS_INSTALLER entry = nullptr;
};

std::optional<Installer> LoadInstaller(const std::string& text) {
  auto comma = text.find(',');
  // Both parts are required: "inst.dll, Entry" gives the library inst.dll and, with leading spaces
  // removed, the function Entry. Text without a comma gives no installer.
  if (comma == std::string::npos) return std::nullopt;
  std::string library = text.substr(0, comma);
  std::string entry = text.substr(comma + 1);
  while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
  // The library must be a bare file name because it is joined to the system folder. The full path
  // given to LoadLibraryA keeps the search path from deciding which file is loaded.
  if (!PlainName(library) || entry.empty()) return std::nullopt;
  Installer installer;
  installer.module = LoadLibraryA((SystemFolder() + "\\" + library).c_str());
  if (!installer.module) return std::nullopt;
  installer.entry = reinterpret_cast<PCLASS_INSTALLER>(
      reinterpret_cast<void*>(GetProcAddress(installer.module, entry.c_str())));
  // On success the caller owns one reference to the module and must free it. DeviceInstallation
  // does so in its destructor. A module without the named function is released here, since nobody
  // would hold it.
  if (!installer.entry) {
    FreeLibrary(installer.module);
    return std::nullopt;
  }
  return installer;
}


// The wizard pages installers added: each gets its notices in turn, without a
// window. A page that does not skip itself would wait for the user's Next; here
// the wizard goes on.
thread_local LONG_PTR* g_noticeResult = nullptr;

// Calls the page procedures directly, in the order a sheet would: initialise, activate, destroy.
// Each page is then freed and its slot cleared, so a second run finds nothing to show or free
// twice.
void ShowWizardPages(SP_NEWDEVICEWIZARD_DATA& wizard) {
  // An installer writes NumDynamicPages itself, so the count is also held to the size of the
  // array.
  for (DWORD index = 0; index < wizard.NumDynamicPages && index < MAX_INSTALLWIZARD_DYNAPAGES; ++index) {
    HPROPSHEETPAGE page = wizard.DynamicPages[index];
    if (!page) continue;
    // The handle is the record that CreatePropertySheetPageA allocated, so it can be cast back.
    // That function refuses a page without a dialog procedure, which is why pfnDlgProc is called
    // here without a test.
    const PROPSHEETPAGEA* record = reinterpret_cast<const PROPSHEETPAGEA*>(page);
    LONG_PTR result = 0;
    // While a page runs, SetWindowLongPtrA stores the page's DWLP_MSGRESULT here. The pointer
    // leads to a local variable and must be cleared before the variable goes out of scope.
    g_noticeResult = &result;
    record->pfnDlgProc(nullptr, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(record));
    NMHDR notice{nullptr, 0, PSN_SETACTIVE};
    result = 0;
    record->pfnDlgProc(nullptr, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
    record->pfnDlgProc(nullptr, WM_DESTROY, 0, 0);
    g_noticeResult = nullptr;
    DestroyPropertySheetPage(page);
    wizard.DynamicPages[index] = nullptr;
  }
  wizard.NumDynamicPages = 0;
}

// Windows before 6.0 has no finish-install action: installers add wizard pages.
bool FinishInstallActionAvailable() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  // If the version can't be read, the newer behaviour is assumed. Run then uses the finish-install
  // action and shows no wizard pages.
  return !GetVersionExA(&version) || version.dwMajorVersion >= 6;
}

// A driver installation on one device of a one-element set.
class DeviceInstallation {
 public:
  // Holds references to the device data, the element and the INF, so these must outlive the
  // object; the two strings are copied. Installers change the same element through the set handle,
  // and that is how their flags reach Run and InstallDevice.
  DeviceInstallation(HDEVINFO set, SP_DEVINFO_DATA& data, DeviceElement& element, const Inf& inf,
                     const std::string& classGuid, const std::string& storedInf)
      : set_(set), data_(data), element_(element), inf_(inf), classGuid_(classGuid), storedInf_(storedInf) {}
  ~DeviceInstallation() {
    // The modules stay loaded until here because their entry points are called in each step of
    // Run. Freeing them earlier would leave those pointers dangling.
    for (auto& installer : coInstallers_) FreeLibrary(installer.module);
    if (classInstaller_) FreeLibrary(classInstaller_->module);
  }
  DeviceInstallation(const DeviceInstallation&) = delete;
  DeviceInstallation& operator=(const DeviceInstallation&) = delete;

  // The whole sequence; ERROR_SUCCESS or the first failure.
  DWORD Run(bool newDevice) {
    std::string classKey = std::string(kClassKey) + "\\" + classGuid_;
    if (auto installer = MachineValue(classKey, "Installer32", nullptr)) {
      classInstaller_ = LoadInstaller(installer->c_str());
      // A class that names an installer can't be installed without it, so failing to load it ends
      // the run. A co-installer that doesn't load is just left out.
      if (!classInstaller_) return ERROR_INVALID_CLASS_INSTALLER;
    }
    const std::string coInstallers = "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
    if (auto entries = MachineValue(coInstallers, classGuid_.c_str(), nullptr)) {
      for (const auto& text : MultiString(*entries)) {
        if (auto installer = LoadInstaller(text)) coInstallers_.push_back(*installer);
      }
    }
    // The order matters: files are queued before co-installers are registered, and co-installers
    // are registered before the device is installed, so a package's own co-installers take part
    // from DIF_INSTALLINTERFACES on. The first error ends the sequence, and the steps already done
    // are not undone.
    for (DI_FUNCTION function : {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES,
                                 DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE}) {
      if (DWORD error = Call(function)) return error;
    }
    if (newDevice) {
      if (!FinishInstallActionAvailable()) {
        element_.wizard = SP_NEWDEVICEWIZARD_DATA{};
        // The header tells installers which function the wizard data belongs to. The data starts
        // empty, so the pages shown afterwards are those added during this call.
        element_.wizard.ClassInstallHeader = {sizeof(SP_CLASSINSTALL_HEADER), DIF_NEWDEVICEWIZARD_FINISHINSTALL};
        element_.wizardSet = true;
        DWORD error = Call(DIF_NEWDEVICEWIZARD_FINISHINSTALL);
        // Runs even when the call failed, because it also frees the pages that installers had
        // added by then. The error is returned afterwards.
        ShowWizardPages(element_.wizard);
        element_.wizardSet = false;
        return error;
      }
      if (DWORD error = Call(DIF_NEWDEVICEWIZARD_FINISHINSTALL)) return error;
      // Installers ask for this extra step during the call above by setting the flag through
      // SetupDiSetDeviceInstallParamsA, which writes to this same element.
      if (element_.installParams.FlagsEx & DI_FLAGSEX_FINISHINSTALL_ACTION) {
        if (DWORD error = Call(DIF_FINISHINSTALL_ACTION)) return error;
      }
    }
    return ERROR_SUCCESS;
  }

 private:
  // Co-installers first, then the class installer; its "do the default" (or
  // no class installer) runs the platform's own work.
  DWORD Call(DI_FUNCTION function) {
    // ERROR_SUCCESS and ERROR_DI_DO_DEFAULT from a co-installer both mean "go on"; another code
    // stops the function before the class installer sees it. The loop is over before Default runs,
    // so RegisterCoInstallers can add to this vector without upsetting the iteration.
    for (auto& installer : coInstallers_) {
      DWORD result = installer.entry(function, set_, &data_);
      if (result != ERROR_SUCCESS && result != ERROR_DI_DO_DEFAULT) return result;
    }
    DWORD result = classInstaller_ ? classInstaller_->entry(function, set_, &data_) : ERROR_DI_DO_DEFAULT;
    // A class installer that returns ERROR_SUCCESS has taken over the step, and the default work
    // is then skipped. For DIF_INSTALLDEVICE that means the queued files, the service and the
    // registry values are left to it.
    if (result == ERROR_DI_DO_DEFAULT) return Default(function);
    return result;
  }

  DWORD Default(DI_FUNCTION function) {
    const std::string& section = element_.installSection;
    switch (function) {
      case DIF_INSTALLDEVICEFILES:
        // Queued: the files are copied when the device is installed, after its
        // co-installers have looked at what is installed now.
        return QueueSectionFiles(inf_, section, InfSourceFolder(element_.infPath), &queue_);
      // This step copies its files at once, unlike the device's own: the libraries must be in the
      // system folder before LoadInstaller can load them.
      case DIF_REGISTER_COINSTALLERS:
        return RegisterCoInstallers();
      case DIF_INSTALLDEVICE:
        return InstallDevice();
      default:
        // Steps without work of their own here, such as DIF_SELECTBESTCOMPATDRV, succeed. The
        // model was already chosen before Run started.
        return ERROR_SUCCESS;
    }
  }

  DWORD RegisterCoInstallers() {
    const std::string section = element_.installSection + ".CoInstallers";
    std::vector<FileCopy> coInstallerFiles;
    if (DWORD error = QueueSectionFiles(inf_, section, InfSourceFolder(element_.infPath), &coInstallerFiles)) {
      return error;
    }
    if (DWORD error = CommitFiles(&coInstallerFiles)) return error;
    // The key is needed before the list can be stored, so it is made here on a first installation.
    // InstallDevice later gets the same key back through the "Driver" value.
    auto driver = DriverKey(element_, classGuid_);
    if (!driver) return ERROR_ACCESS_DENIED;
    std::string entries;
    for (const auto& registry : inf_.Values(section, "AddReg")) {
      for (const auto& line : inf_.Lines(registry)) {
        // HKR,,CoInstallers32,0x00010000,"DLL,ENTRY"[,...]: the fields after the flags.
        if (line.size() < 6 || strcasecmp(line[1].c_str(), "HKR") != 0 ||
            strcasecmp(line[3].c_str(), "CoInstallers32") != 0) {
          continue;
        }
        // Quoted entries come back whole with their comma; unquoted ones split.
        for (size_t i = 5; i < line.size(); ++i) {
          // An entry split at its comma arrives as "inst.dll" and "Entry" and is joined again, and
          // the extra step skips the second half. An entry that came whole, "inst.dll,Entry",
          // already has a comma and is taken alone.
          if (i + 1 < line.size() && line[i].find(',') == std::string::npos) {
            entries += line[i] + "," + line[i + 1] + '\0';
            ++i;
          } else {
            entries += line[i] + '\0';
          }
        }
      }
    }
    if (entries.empty()) return ERROR_SUCCESS;
    // Each entry already ends in a NUL; the one added here ends the list as REG_MULTI_SZ requires.
    // "a.dll,E" is therefore stored with two NULs after it.
    if (!SetDriverKeyValue(*driver, "CoInstallers32", REG_MULTI_SZ, entries + '\0')) return ERROR_ACCESS_DENIED;
    for (const auto& text : MultiString(entries)) {
      // Loaded now and not on the next installation, so the new co-installers see the remaining
      // steps of this one. They come after those registered for the class and are called in that
      // order.
      if (auto installer = LoadInstaller(text)) coInstallers_.push_back(*installer);
    }
    return ERROR_SUCCESS;
  }

  // Creates or updates the service of each AddService line and gives back the name of the one that
  // drives the device. The line's fields are the service name, its flags and the section with its
  // settings, so shorter lines are passed over.
  DWORD CreateServices(std::string* serviceName) {
    for (const auto& service : inf_.Lines(element_.installSection + ".Services")) {
      if (service.size() < 4 || strcasecmp(service[0].c_str(), "AddService") != 0) continue;
      const std::string& name = service[1];
      const std::string& settings = service[3];
      std::string binary = inf_.Value(settings, "ServiceBinary");
      // %12% is the drivers folder, as the service manager reads it.
      if (binary.rfind("%12%\\", 0) == 0) binary = "%SystemRoot%\\System32\\Drivers\\" + binary.substr(5);
      // The prefix is five characters, "%11%" and the backslash: "%11%\a.sys" becomes
      // "%SystemRoot%\System32\a.sys". A path with neither prefix is passed on as written.
      if (binary.rfind("%11%\\", 0) == 0) binary = "%SystemRoot%\\System32\\" + binary.substr(5);
      std::string display = inf_.Value(settings, "DisplayName");
      // Base 0 accepts both "0x1" and "1". A missing setting is an empty string and reads as 0.
      DWORD type = static_cast<DWORD>(std::strtoul(inf_.Value(settings, "ServiceType").c_str(), nullptr, 0));
      DWORD start = static_cast<DWORD>(std::strtoul(inf_.Value(settings, "StartType").c_str(), nullptr, 0));
      DWORD control = static_cast<DWORD>(std::strtoul(inf_.Value(settings, "ErrorControl").c_str(), nullptr, 0));
      SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      if (!manager) return GetLastError();
      // An existing service is changed in place, so installing again, or on a second board with
      // the same driver, does not fail because the name is taken.
      SC_HANDLE handle = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
      if (handle) {
        ChangeServiceConfigA(handle, type, start, control, binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             display.empty() ? nullptr : display.c_str());
      } else {
        handle = CreateServiceA(manager, name.c_str(), display.empty() ? name.c_str() : display.c_str(),
                                SERVICE_ALL_ACCESS, type, start, control, binary.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr);
      }
      // The error is read before the handles are closed, since closing them may replace the last
      // error.
      DWORD error = handle ? ERROR_SUCCESS : GetLastError();
      if (handle) CloseServiceHandle(handle);
      CloseServiceHandle(manager);
      if (error) return error;
      // The second field's bit 2 makes this the device's function driver.
      if (serviceName->empty() || (std::strtoul(service[2].c_str(), nullptr, 0) & 2)) *serviceName = name;
    }
    return ERROR_SUCCESS;
  }

  DWORD InstallDevice() {
    // Files come first so that the service's binary is in place when the service is set up. The
    // registry values follow, and the device is started last, when what it is started from has
    // been written.
    if (DWORD error = CommitFiles(&queue_)) return error;
    std::string service;
    if (DWORD error = CreateServices(&service)) return error;
    auto driver = DriverKey(element_, classGuid_);
    if (!driver) return ERROR_ACCESS_DENIED;
    // DriverPackageUninstallA compares this value with the store path of a package to find its
    // devices, so it must be the stored copy's path and not the path the caller installed from.
    SetDriverKeyValue(*driver, "InfPath", REG_SZ, storedInf_);
    SetDriverKeyValue(*driver, "InfSection", REG_SZ, element_.installSection);
    SetDriverKeyValue(*driver, "DriverDesc", REG_SZ, element_.description);
    SetDriverKeyValue(*driver, "MatchingDeviceId", REG_SZ, element_.matchingId);
    // DriverVer has the date as its first field and the version as its second. With no second
    // field the value is written as an empty string.
    SetDriverKeyValue(*driver, "DriverVersion", REG_SZ, inf_.Values("Version", "DriverVer").size() > 1
                                                            ? inf_.Values("Version", "DriverVer")[1]
                                                            : std::string());
    if (!SetNodeText(element_.instanceId, "ClassGUID", classGuid_) ||
        !SetNodeText(element_.instanceId, "Service", service) ||
        !SetNodeText(element_.instanceId, "Mfg", element_.manufacturer) ||
        !SetNodeText(element_.instanceId, "DeviceDesc", element_.description)) {
      return ERROR_ACCESS_DENIED;
    }
    DWORD type = 0;
    DWORD flags = 0;
    // The value is used only if it is exactly four bytes long. If it is missing or has another
    // size, the flags start from 0.
    if (auto value = NodeValue(element_.instanceId, "ConfigFlags", &type); value && value->size() == sizeof flags) {
      std::memcpy(&flags, value->data(), sizeof flags);
    }
    // The reinstall mark asks for the driver to be installed again, which has just been done. The
    // other flags are kept as they were.
    flags &= ~static_cast<DWORD>(CONFIGFLAG_REINSTALL);
    std::string bytes(reinterpret_cast<const char*>(&flags), sizeof flags);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + element_.instanceId).c_str(), 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      RegSetValueExA(key, "ConfigFlags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
      RegCloseKey(key);
    }
    // Installed disabled when an installer asked for it; else the device starts on its new driver.
    bool disabled = element_.installParams.Flags & DI_INSTALLDISABLED;
    if (!Carry(disabled ? 2 : 4, element_.instanceId)) return GetLastError();
    return ERROR_SUCCESS;
  }

  // The set's handle is passed on to installers but not owned here. InstallDriverOnDevice destroys
  // the set after this object is gone.
  HDEVINFO set_;
  SP_DEVINFO_DATA& data_;
  DeviceElement& element_;
  const Inf& inf_;
  std::string classGuid_;
  std::string storedInf_;  // the store's copy, which the driver key names
  std::optional<Installer> classInstaller_;
  std::vector<Installer> coInstallers_;
  std::vector<FileCopy> queue_;  // the device's files, copied when it is installed
};

// A package's DriverVer ("MM/DD/YYYY,a.b.c.d") as numbers that compare by age:
// the date, then the version's parts. A missing or unreadable one is oldest.
using DriverAge = std::array<unsigned, 7>;

DriverAge AgeOf(const Inf& inf) {
  DriverAge age{};
  auto values = inf.Values("Version", "DriverVer");
  unsigned month = 0, day = 0, year = 0;
  // The date is taken only when its three parts were read; otherwise those places stay 0 and the
  // version alone separates such packages.
  if (!values.empty() && std::sscanf(values[0].c_str(), "%u/%u/%u", &month, &day, &year) == 3) {
    age[0] = year;
    age[1] = month;
    age[2] = day;
  }
  if (values.size() > 1) {
    // Parts that are missing stay 0, so "2.1" compares as 2.1.0.0.
    std::sscanf(values[1].c_str(), "%u.%u.%u.%u", &age[3], &age[4], &age[5], &age[6]);
  }
  return age;
}

// Present nodes whose hardware identifiers contain the one asked for.
std::vector<std::string> PresentDevicesOf(const std::string& hardwareId) {
  std::vector<std::string> devices;
  auto present = PresentNodes();
  for (const auto& instance : EnumNodes(nullptr, nullptr)) {
    // The map's keys are in upper case, so the instance name is converted before the lookup. Nodes
    // known to the registry but absent from the map, or marked "removed", are left out.
    auto state = present.find(UpperCase(instance));
    if (state == present.end() || state->second == "removed") continue;
    DWORD type = 0;
    auto ids = NodeValue(instance, "HardwareID", &type);
    if (!ids) continue;
    for (const auto& id : MultiString(*ids)) {
      if (strcasecmp(id.c_str(), hardwareId.c_str()) == 0) {
        devices.push_back(instance);
        // Stops at the first match so that a device listing the identifier twice, perhaps in
        // different case, is installed once.
        break;
      }
    }
  }
  return devices;
}

}  // namespace

DWORD InstallDriverOnDevice(const std::string& instance, const std::string& infPath, const std::string& storedInf,
                            const std::string& hardwareId, HWND window, bool newDevice, bool* reboot) {
  // Opens the INF at infPath for the whole installation, while storedInf is merely recorded in the
  // driver key. TrovixInstallNewDevice passes the same path for both.
  Inf inf(infPath);
  if (!inf.valid()) return GetLastError();
  auto model = FindModel(inf, hardwareId);
  if (!model) return ERROR_NO_DRIVER_SELECTED;
  std::string classGuid = inf.Value("Version", "ClassGuid");
  // A class GUID in braces has 38 characters: 32 digits, 4 hyphens and 2 braces. It becomes part
  // of registry paths, so a missing one must not get through: an empty name would put the driver
  // key directly below the class tree.
  if (classGuid.size() != 38) return ERROR_INVALID_CLASS;
  auto* set = new InterfaceSet;
  DeviceElement element;
  element.instanceId = instance;
  element.present = true;
  element.driverSelected = true;
  element.infPath = infPath;
  element.installSection = model->installSection;
  element.description = model->description;
  element.manufacturer = model->manufacturer;
  element.matchingId = model->matchingId;
  element.installParams.cbSize = sizeof(SP_DEVINSTALL_PARAMS_A);
  element.installParams.hwndParent = window;
  // The element is copied into the set, and from here on set->devices[0] is the one that counts.
  // Changes installers make through the handle land there and not in the local variable.
  set->devices.push_back(element);
  HDEVINFO handle = AddSet(set);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  data.DevInst = DevInstOf(instance);
  // The installation is a temporary, destroyed at the end of this statement. The installers are
  // thus unloaded before the set is destroyed, while the set still holds the flags read on the
  // next line.
  DWORD result = DeviceInstallation(handle, data, set->devices[0], inf, classGuid, storedInf).Run(newDevice);
  // The flag is raised but not lowered, so a caller installing several devices can pass the same
  // variable each time and learn whether one of them needs a restart.
  if (reboot && (set->devices[0].installParams.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART))) *reboot = true;
  SetupDiDestroyDeviceInfoList(handle);
  return result;
}

}  // namespace trovix::platform::devio

using namespace trovix::platform::devio;

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) {
  // A record larger than the known structure is accepted, and its known part is copied. The dialog
  // procedure is required because ShowWizardPages calls it without checking.
  if (!page || page->dwSize < sizeof(PROPSHEETPAGEA) || !page->pfnDlgProc) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The handle is a copy of the page's record.
  return reinterpret_cast<HPROPSHEETPAGE>(new PROPSHEETPAGEA(*page));
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (!page) return Fail(ERROR_INVALID_PARAMETER);
  // Ends the ownership that CreatePropertySheetPageA gave out, so the handle must not be used
  // afterwards. Pages left in the wizard's array are freed by ShowWizardPages.
  delete reinterpret_cast<PROPSHEETPAGEA*>(page);
  return TRUE;
}

LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  // Works for one case: a wizard page reporting its message result while ShowWizardPages runs it
  // on this thread. The pages are given a null window, so a real window handle is refused here.
  if (hWnd || nIndex != DWLP_MSGRESULT || !g_noticeResult) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG_PTR previous = *g_noticeResult;
  *g_noticeResult = dwNewLong;
  return previous;
}

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired) {
  if (!HardwareId || !*HardwareId || !FullInfPath || !*FullInfPath) return Fail(ERROR_INVALID_PARAMETER);
  // Flags other than INSTALLFLAG_FORCE are refused before anything is changed.
  if (InstallFlags & ~static_cast<DWORD>(INSTALLFLAG_FORCE)) return Fail(ERROR_INVALID_FLAGS);
  if (bRebootRequired) *bRebootRequired = FALSE;
  // A 32-bit process cannot install drivers on 64-bit Windows.
  BOOL wow64 = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) return Fail(ERROR_IN_WOW64);
  {
    // Checks the package in its own scope, so the INF is closed again before the installation
    // opens it. A failed open keeps the last error it set.
    Inf inf(FullInfPath);
    if (!inf.valid()) return FALSE;
    if (!FindModel(inf, HardwareId)) return Fail(ERROR_NO_DRIVER_SELECTED);
  }
  auto devices = PresentDevicesOf(HardwareId);
  // Tested before the package is copied to the store, so a call for a device that isn't present
  // leaves no copy behind.
  if (devices.empty()) return Fail(ERROR_NO_SUCH_DEVINST);
  // Windows keeps a copy of the package in its store.
  char stored[MAX_PATH] = {};
  if (!SetupCopyOEMInfA(FullInfPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, stored, sizeof stored, nullptr, nullptr) &&
      GetLastError() != ERROR_FILE_EXISTS) {
    return FALSE;
  }
  bool reboot = false;
  for (const auto& instance : devices) {
    // The first device that fails ends the loop, and its error becomes the last error. Devices
    // handled before it keep their new driver.
    if (DWORD error = InstallDriverOnDevice(instance, FullInfPath, stored, HardwareId, hwndParent, false, &reboot)) {
      return Fail(error);
    }
  }
  if (bRebootRequired) *bRebootRequired = reboot ? TRUE : FALSE;
  // Clears what earlier calls left behind, such as the ERROR_FILE_EXISTS accepted above, so a
  // caller that reads the last error after success doesn't find it.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  // The size field tells which layout the caller was built with. Only an exact match is accepted,
  // because the whole structure is written over the caller's buffer.
  if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  *DeviceInstallParams = element->installParams;
  DeviceInstallParams->cbSize = sizeof(SP_DEVINSTALL_PARAMS_A);
  return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  // Replaces the stored parameters as a whole, so an installer should read them first and change
  // the flags it means to. Run, InstallDevice and InstallDriverOnDevice act on these flags
  // afterwards.
  element->installParams = *DeviceInstallParams;
  // The path comes from the caller's fixed array and may lack its NUL; this makes it a proper
  // string for later readers.
  element->installParams.DriverPath[MAX_PATH - 1] = '\0';
  return TRUE;
}

BOOL SetupDiGetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  if (!element->driverSelected) return Fail(ERROR_NO_DRIVER_SELECTED);
  if (!DriverInfoData || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_A)) return Fail(ERROR_INVALID_USER_BUFFER);
  *DriverInfoData = SP_DRVINFO_DATA_A{};
  DriverInfoData->cbSize = sizeof(SP_DRVINFO_DATA_A);
  DriverInfoData->DriverType = SPDIT_CLASSDRIVER;
  // The fields are fixed arrays, so longer text is cut to fit and still ends in a NUL.
  std::snprintf(DriverInfoData->Description, sizeof DriverInfoData->Description, "%s", element->description.c_str());
  std::snprintf(DriverInfoData->MfgName, sizeof DriverInfoData->MfgName, "%s", element->manufacturer.c_str());
  return TRUE;
}

BOOL SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData,
                                 DWORD DriverInfoDetailDataSize, PDWORD RequiredSize) {
  DeviceElement* element = Element(DeviceInfoSet, DeviceInfoData);
  if (!element) return FALSE;
  if (!element->driverSelected || !DriverInfoData) return Fail(ERROR_NO_DRIVER_SELECTED);
  // The hardware identifier follows the fixed part, ending in two NULs.
  DWORD needed = static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID) + element->matchingId.size() + 2);
  // Set before the buffer is checked, so a caller can pass a null buffer to learn the size and
  // call again. For an identifier of 21 characters it is the offset of HardwareID plus 23.
  if (RequiredSize) *RequiredSize = needed;
  if (!DriverInfoDetailData || DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_A) ||
      DriverInfoDetailDataSize < offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  auto* detail = DriverInfoDetailData;
  std::snprintf(detail->SectionName, sizeof detail->SectionName, "%s", element->installSection.c_str());
  std::snprintf(detail->InfFileName, sizeof detail->InfFileName, "%s", element->infPath.c_str());
  std::snprintf(detail->DrvDescription, sizeof detail->DrvDescription, "%s", element->description.c_str());
  // Both zero because no compatible identifiers are returned: the list holds just the hardware
  // identifier that matched.
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  size_t room = DriverInfoDetailDataSize - offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID);
  if (room < element->matchingId.size() + 2) {
    if (room > 0) detail->HardwareID[0] = '\0';
    return Fail(ERROR_INSUFFICIENT_BUFFER);  // the fixed part is filled in
  }
  // Copies the identifier with its own NUL; the next line adds the second one, which ends the
  // list. These are the two extra bytes counted in the needed size.
  std::memcpy(detail->HardwareID, element->matchingId.c_str(), element->matchingId.size() + 1);
  detail->HardwareID[element->matchingId.size() + 1] = '\0';
  return TRUE;
}

BOOL SetupDiInstallClassA(HWND, PCSTR InfFileName, DWORD, PVOID) {
  if (!InfFileName) return Fail(ERROR_INVALID_PARAMETER);
  Inf inf(InfFileName);
  if (!inf.valid()) return FALSE;
  std::string name = inf.Value("Version", "Class");
  std::string guid = inf.Value("Version", "ClassGuid");
  // The GUID becomes the name of a registry key, so its length and braces are checked and
  // separators are refused: a backslash inside it would create a key deeper in the tree.
  if (name.empty() || guid.size() != 38 || guid.front() != '{' || guid.back() != '}' ||
      guid.find_first_of("\\/") != std::string::npos) {
    return Fail(ERROR_INVALID_CLASS);
  }
  // The class key belongs to SYSTEM; administrators read it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:SYD:(A;OICI;KA;;;SY)(A;OICI;KR;;;BA)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return FALSE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HKEY key = nullptr;
  std::string path = std::string(kClassKey) + "\\" + guid;
  // The security attributes take effect when the key is created. If the class key already exists,
  // it is opened and keeps its present access rules.
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, &attributes, &key,
                                   nullptr);
  // The descriptor was allocated by the conversion call and is no longer needed once the key
  // exists, so it is freed before the status is tested and both outcomes release it.
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), static_cast<DWORD>(name.size() + 1));
  status = RegSetValueExA(key, "Class", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                          static_cast<DWORD>(name.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

DWORD DriverPackageUninstallA(PCSTR DriverPackageInfPath, DWORD Flags, PVOID, BOOL* pNeedReboot) {
  if (pNeedReboot) *pNeedReboot = FALSE;
  if (!DriverPackageInfPath || !*DriverPackageInfPath) return ERROR_INVALID_PARAMETER;
  if (GetFileAttributesA(DriverPackageInfPath) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  char stored[MAX_PATH] = {};
  char* storedName = nullptr;
  // SP_COPY_REPLACEONLY copies only over a package the store already has, so this call serves to
  // find the stored name. storedName points into the "stored" buffer, which must live until the
  // final uninstall call.
  if (!SetupCopyOEMInfA(DriverPackageInfPath, nullptr, SPOST_PATH, SP_COPY_REPLACEONLY, stored, sizeof stored, nullptr,
                        &storedName)) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_DRIVER_PACKAGE_NOT_IN_STORE : GetLastError();  // no copy
  }
  Inf inf(stored);
  if (!inf.valid()) return GetLastError();
  // Devices whose driver came from this package lose it: their driver key goes and
  // the device is removed, to be found again without a driver.
  std::string classGuid = inf.Value("Version", "ClassGuid");
  for (const auto& instance : EnumNodes(nullptr, nullptr)) {
    DWORD type = 0;
    auto driver = NodeValue(instance, "Driver", &type);
    if (!driver) continue;
    std::string driverKey(driver->c_str());
    auto infPath = DriverKeyValue(driverKey, "InfPath");
    // Matches the InfPath that InstallDevice wrote, ignoring case. Devices without a driver key,
    // or with one from another package, are left alone.
    if (!infPath || strcasecmp(infPath->c_str(), stored) != 0) continue;
    // A node that is already gone counts as removed, and its driver key is still cleaned up.
    // Another error stops here, before this device's key is deleted, so a later call can find the
    // device by that key again.
    if (!Carry(3, instance) && GetLastError() != ERROR_NO_SUCH_DEVINST) return GetLastError();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kClassKey) + "\\" + driverKey).c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kClassKey) + "\\" + driverKey).c_str());
  }
  // File removal follows the same path through the INF as installation: manufacturers, models,
  // install sections, CopyFiles. It covers the files of each model in the package, whether or not
  // a device used it.
  if (Flags & DRIVER_PACKAGE_DELETE_FILES) {
    for (const auto& manufacturer : inf.Lines("Manufacturer")) {
      if (manufacturer.size() < 2) continue;
      std::string models = manufacturer[1];
      for (size_t i = 2; i < manufacturer.size(); ++i) {
        if (strcasecmp(manufacturer[i].c_str(), "NTamd64") == 0) models += ".NTamd64";
      }
      for (const auto& model : inf.Lines(models)) {
        if (model.size() < 2) continue;
        // The co-installer section is included because RegisterCoInstallers copied files from
        // there as well.
        for (const auto& section : {model[1], model[1] + ".CoInstallers"}) {
          for (const auto& copy : inf.Values(section, "CopyFiles")) {
            auto folder = DestinationFolder(inf, copy);
            for (const auto& line : inf.Lines(copy)) {
              // The folder and name checks are those used when copying, so a name refused at
              // installation isn't deleted here either. A file that can't be deleted does not stop
              // the rest.
              if (folder && line.size() > 1 && PlainName(line[1])) DeleteFileA((*folder + "\\" + line[1]).c_str());
            }
          }
        }
      }
    }
  }
  // The stored INF goes last because the steps above read it to find the devices and files.
  // SUOI_FORCEDELETE removes it even if a device still refers to it.
  return SetupUninstallOEMInfA(storedName, SUOI_FORCEDELETE, nullptr) ? ERROR_SUCCESS : GetLastError();
}

DWORD TrovixInstallNewDevice(const char* InstanceId) {
  if (!InstanceId || !*InstanceId) return ERROR_INVALID_PARAMETER;
  DWORD type = 0;
  auto ids = NodeValue(InstanceId, "HardwareID", &type);
  if (!ids) return ERROR_NO_SUCH_DEVINST;
  // The store's packages in their numbers' order; the first with a model wins.
  char windows[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryA(windows, sizeof windows);
  std::string store = (length > 0 && length < sizeof windows ? std::string(windows, length) : "C:\\Windows") + "\\Inf";
  std::vector<std::pair<int, std::string>> stored;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((store + "\\oem*.inf").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // Adding 3 skips "oem", and atoi stops at the dot, so oem12.inf gives 12. As a number it
      // sorts after oem2.inf, which plain text order would reverse.
      stored.emplace_back(std::atoi(found.cFileName + 3), store + "\\" + found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  std::sort(stored.begin(), stored.end());
  // For the most specific identifier that has a model, the package of the newest
  // driver (DriverVer: its date, then its version), the lower number of two alike:
  // an older generation's package left in the store does not win over the current one.
  for (const auto& id : MultiString(*ids)) {
    // Chosen anew for each identifier, in the order the device lists them. An older package that
    // matches the first identifier is therefore preferred to a newer one that matches only the
    // second.
    std::optional<std::pair<DriverAge, std::string>> best;
    for (const auto& [number, path] : stored) {
      Inf inf(path);
      if (!inf.valid() || !FindModel(inf, id)) continue;
      DriverAge age = AgeOf(inf);
      // The strict comparison keeps the earlier package when two are equally old, and since the
      // list is sorted by number that is the lower one.
      if (!best || best->first < age) best.emplace(age, path);
    }
    if (best) {
      bool reboot = false;
      // The result is final: if this installation fails, neither an older package nor a less
      // specific identifier is tried. The restart flag stays local, so the caller gets just the
      // error code.
      return InstallDriverOnDevice(InstanceId, best->second, best->second, id, nullptr, true, &reboot);
    }
  }
  return ERROR_NO_DRIVER_SELECTED;
}
