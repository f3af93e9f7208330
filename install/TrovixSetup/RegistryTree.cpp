// The registry tree, event-log sources, module folders and the class installer
// entries that installation writes.
#include "ServiceOperations.h"
#include "SetupLibrary.h"
#include "TrovixSetup.h"

#include <platform/files.h>

#include <cstring>
#include <vector>

namespace trovix::setup {

namespace {

// Board key and product root: everyone reads, administrators and SYSTEM change
// them. Users must not: the server trusts what these keys hold.
constexpr const char* kDescriptorA = "D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)";
// Server key: everyone reads, administrators change.
constexpr const char* kDescriptorB = "D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BA)";

constexpr const char* kSetupClass = "{f35b8bfa-2f12-11d3-85e2-00a0244aea59}";

// Creates (or opens) a key of the product tree. A key given a descriptor gets it
// also when it existed, so an older installation's access list is replaced.
TKey CreateKey(HKEY parent, const std::string& path, const char* descriptorText = nullptr) {
  std::unique_ptr<TDescriptor> descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (descriptorText) {
    descriptor = std::make_unique<TDescriptor>(descriptorText);
    if (!descriptor->valid()) return nullptr;
    attributes.lpSecurityDescriptor = descriptor->get();
  }
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | State().view64,
                      descriptor ? &attributes : nullptr, &key, &disposition) != ERROR_SUCCESS) {
    return nullptr;
  }
  TKey owned(key);
  if (descriptor && disposition == REG_OPENED_EXISTING_KEY &&
      RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor->get()) != ERROR_SUCCESS) {
    return nullptr;
  }
  return owned;
}

bool SetText(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetNumber(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

void CreateEventSource(const std::string& source, const char* messageFile) {
  HKEY key = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\" + source;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  SetText(key, "EventMessageFile", messageFile, REG_EXPAND_SZ);
  SetNumber(key, "TypesSupported", 7);
  RegCloseKey(key);
}

bool CreateModuleFolders(const std::string& moduleFolder) {
  const char* folders[] = {"",
                           "\\Modules",
                           "\\Modules\\Zavl",
                           "\\Modules\\Zavl\\ZAVL3000",
                           "\\Modules\\Zavl\\ZAVL2000",
                           "\\Modules\\Kernel",
                           "\\Modules\\Kernel\\ZAVL3000",
                           "\\Modules\\Kernel\\ZAVL2000"};
  // The modules and ZAVL images only the server reads (users reach them through it): no other
  // user may open them, so none can hold one against a board's start.
  PSECURITY_DESCRIPTOR serverOnly = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &serverOnly, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, serverOnly, FALSE};
  bool made = true;
  for (const char* folder : folders) {
    const std::string path = moduleFolder + folder;
    const bool closed = std::strcmp(folder, "\\Modules") == 0;
    if (CreateDirectoryA(path.c_str(), closed ? &attributes : nullptr)) continue;
    made = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!made) break;
    // An existing one (an earlier installation's) is closed too, where its owner installs.
    if (closed) SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, serverOnly);
  }
  LocalFree(serverOnly);
  return made;
}

// A key with a DefaultPath value (and more values by the caller); nothing when a step fails.
TKey PathKey(HKEY parent, const std::string& path, const std::string& defaultPath) {
  TKey key = CreateKey(parent, path);
  if (key && !SetText(key.get(), "DefaultPath", defaultPath)) key.reset();
  return key;
}

bool CreateProductRegistryTree(const std::string& displayName, const std::string& directoryName,
                               const std::string& moduleFolder, const std::string& installFolder, DWORD options) {
  HKEY vendorKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories", 0, KEY_ALL_ACCESS | State().view64,
                    &vendorKey) != ERROR_SUCCESS) {
    return false;
  }
  TKey vendor(vendorKey);
  TKey trovix = CreateKey(vendor.get(), "Trovix", kDescriptorA);
  if (!trovix) return false;
  TKey cpl = PathKey(trovix.get(), "Cpl", installFolder + "\\Winsys32\\Service\\x86");
  if (!cpl || !PathKey(cpl.get(), "PdfHelp", installFolder + "\\Help")) return false;
  TKey support = CreateKey(cpl.get(), "Support");
  if (!support || !PathKey(support.get(), "ZAVmem", installFolder + "\\Support\\ZAVmem\\x86")) return false;

  TKey server = CreateKey(trovix.get(), "Server", kDescriptorB);
  if (!server) return false;
  // The previous generation's server key holds only the time-outs.
  if (!kPreviousGeneration &&
      (!SetText(server.get(), "DefaultPath", installFolder) || !SetText(server.get(), "DisplayName", displayName) ||
       !SetText(server.get(), "DirectoryName", directoryName))) {
    return false;
  }
  if (!SetNumber(server.get(), "TimeoutValueMs", 10000) || !SetNumber(server.get(), "InfoTimeoutValueMs", 20000)) {
    return false;
  }
  if ((options & 1) && (!CreateKey(server.get(), "DiskLog") || !CreateKey(server.get(), "DiskFeed"))) return false;
  if (!CreateModuleFolders(moduleFolder)) return false;

  const std::string modules = moduleFolder + "\\Modules";
  if (!PathKey(server.get(), "Modules", modules)) return false;
  for (const char* zavl : {"ZAVL3000", "ZAVL2000"}) {
    TKey key = PathKey(server.get(), std::string("Modules\\Zavl\\") + zavl, modules + "\\Zavl\\" + zavl);
    if (!key || !SetNumber(key.get(), "Permissions", 0)) return false;
  }
  if (!PathKey(server.get(), "Modules\\Kernel", "ZAVL3000;ZAVL2000")) return false;
  for (const char* zavl : {"ZAVL3000", "ZAVL2000"}) {
    if (!PathKey(server.get(), std::string("Modules\\Kernel\\") + zavl, modules + "\\Kernel\\" + zavl)) return false;
  }
  TKey control = CreateKey(server.get(), "Control");
  return control && SetNumber(control.get(), "Permissions", 1) && SetNumber(control.get(), "IoPriorityBoost", 0) &&
         SetText(control.get(), "ServicePriorityClass", "normal");
}

std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

}  // namespace trovix::setup

using namespace trovix::setup;

#ifdef TROVIX_PREVIOUS_GENERATION
int ULONSKEYSCREATE(const char* folder, const char* subfolder, DWORD options) {
  CreateEventSource("UlonK", "%SystemRoot%\\System32\\IoLogMsg.dll");
  CreateEventSource("UlonS", "%SystemRoot%\\System32\\Ulonsvc.dll");
  if (!CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltrane Laboratories\\Zavs", kDescriptorA)) return 0;
  // The Cpl paths lie below folder + subfolder, the modules below the folder.
  return CreateProductRegistryTree("", "", Text(folder), Text(folder) + Text(subfolder), options) ? 1 : 0;
}
#else
int ULONSKEYSCREATE(BOOL userMode, const char* displayName, const char* directoryName, const char* moduleFolder,
                    const char* installFolder, DWORD options) {
  CreateEventSource(userMode ? "TrovixDriverUser" : "TrovixDriverKernel", "%SystemRoot%\\System32\\IoLogMsg.dll");
  CreateEventSource("TrovixService", "%SystemRoot%\\System32\\TrovixServiceUtil.dll");
  if (!CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltrane Laboratories\\Zavs", kDescriptorA)) return 0;
  return CreateProductRegistryTree(Text(displayName), Text(directoryName), Text(moduleFolder), Text(installFolder),
                                   options)
             ? 1
             : 0;
}
#endif

DWORD CLASSCOINSTALLERREGISTER(void) {
  HKEY classKey = State().entries.SetupDiOpenClassRegKey(&kSetupClassGuid, KEY_ALL_ACCESS);
  if (classKey == static_cast<HKEY>(INVALID_HANDLE_VALUE)) return GetLastError();
  TKey owned(classKey);
  const std::string installer = std::string(kClassInstallerFile) + ",CLASSINSTALLER";
  LSTATUS status = RegSetValueExA(classKey, "Installer32", 0, REG_SZ, reinterpret_cast<const BYTE*>(installer.c_str()),
                                  static_cast<DWORD>(installer.size() + 1));
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  HKEY coInstallers = nullptr;
  status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers", 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &coInstallers, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  TKey ownedCoInstallers(coInstallers);
  const std::string coInstaller = std::string(kClassInstallerFile) + ",CLASSCOINSTALLER" + '\0';  // two NULs end it
  status = RegSetValueExA(coInstallers, kSetupClass, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(coInstaller.c_str()),
                          static_cast<DWORD>(coInstaller.size() + 1));
  return static_cast<DWORD>(status);
}
