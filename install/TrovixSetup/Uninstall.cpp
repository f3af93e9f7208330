// Removal of an installation of either generation: services, devices, the setup
// class with its installer entries, event-log sources and the registry trees.
#include "ServiceOperations.h"
#include "SetupLibrary.h"
#include "TrovixSetup.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace trovix::setup {

namespace {

// Takes an installation apart from the top down: the server service first, then the boards, the
// driver services, the remaining class devices and last the registry. The exported functions
// return constant texts, either a result word or the message of the step that failed, which the
// caller must not free. ULONUNREGISTER picks its device steps by the running driver code in the
// shared state, so ULONREGINITIALIZE has to be called before it. Registry keys are opened up by
// TakeKeyOwnership where needed and then deleted from the leaves upward, without reporting
// failures.
constexpr const char* kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{f35b8bfa-2f12-11d3-85e2-00a0244aea59}";
constexpr DWORD kServerStopMs = 60000, kDriverStopMs = 30000;

// Read by the current generation's ULONUNREGISTER alone; the attribute keeps the other build free
// of unused warnings.
[[maybe_unused]] constexpr const char* kServerNotStopped =
    "Could not stop Trovix Service from the previous installation.\nAn application may be holding a handle to it.\n"
    "Please quit the installation, uninstall the previous one first\nand try again.\n";
constexpr const char* kUsbNotDisabled = "Could not disable installed USB ZAV devices.\n";
constexpr const char* kUsbInterfacesLeft = "Count not remove USB ZAV class interface";
constexpr const char* kPciNotDisabled = "Could not disable installed PCI ZAV devices.\n";
[[maybe_unused]] constexpr const char* kDriverNotStopped =
    "Could not stop the Trovix Driver Service from the previous installation.\nThe driver may be in use.\n"
    "Please quit the installation, uninstall the previous one first\nand try again.\n";
[[maybe_unused]] constexpr const char* kServerNotDeleted =
    "Could not delete Trovix Service from the previous installation.\nAn application may be holding a handle to it.\n"
    "Please quit the installation, uninstall the previous one first\nand try again.\n";
constexpr const char* kDevicesLeft = "Could not disable all installed ZAV devices.\n";

// A service that does not exist counts as stopped.
[[maybe_unused]] bool StopServerService(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  // The error is read at once, before closing the manager can overwrite it. A refused open, for
  // example, counts as not stopped.
  bool stopped = service ? StopServiceAndWait(service, kServerStopMs) : GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return stopped;
}

// Stops a service and deletes it (unless told not to) once it stopped. When a
// reboot may finish the job, one that did not stop is marked for deletion all the
// same; it stays until then, so the step has not succeeded. A missing service is
// success.
bool StopAndDeleteService(const char* name, DWORD timeoutMs, bool rebootAllowed, bool remove = true) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  bool done = false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (!service) {
    done = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  } else {
    // A timeout of 0 skips the stop and counts as stopped, so the service goes straight to
    // DeleteService. ULONUNREGISTER uses this for the server it has already tried to stop.
    bool stopped = timeoutMs == 0 || StopServiceAndWait(service, timeoutMs);
    if (!remove) {
      done = stopped;
    } else if (stopped) {
      done = DeleteService(service) != FALSE;
    } else if (rebootAllowed) {
      DeleteService(service);
    }
    // DeleteService just marks the service; Windows removes it once it is stopped and the last
    // handle is closed, so this close is part of the deletion.
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return done;
}

// Gives everyone read access and administrators full access to a key and its
// subkeys, taking ownership for the administrators where the key refuses.
DWORD SetOpenAccess(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | KEY_ENUMERATE_SUB_KEYS, &key);
  TDescriptor access("D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BA)");
  if (!access.valid()) return ERROR_INVALID_SECURITY_DESCR;
  if (status == ERROR_SUCCESS) status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, access.get());
  // Either the open or the setting of the access list may have been refused; both lead to the
  // detour through ownership.
  if (status == ERROR_ACCESS_DENIED) {
    if (key) RegCloseKey(key);
    key = nullptr;
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES privilege{};
    privilege.PrivilegeCount = 1;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) ||
        !LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &privilege.Privileges[0].Luid)) {
      if (token) CloseHandle(token);
      return GetLastError();
    }
    privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The result is not tested because AdjustTokenPrivileges can succeed without granting the
    // privilege; the WRITE_OWNER open below shows whether it took effect.
    AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr);
    TDescriptor owner("O:BA");
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_OWNER, &key);
    if (status == ERROR_SUCCESS) {
      status = owner.valid() ? RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION, owner.get())
                             : ERROR_INVALID_SECURITY_DESCR;
      // This handle carries WRITE_OWNER alone. An owner may change the access list even where that
      // list denies it, so the key is opened anew with WRITE_DAC once the administrators own it.
      RegCloseKey(key);
      key = nullptr;
    }
    privilege.Privileges[0].Attributes = 0;
    AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr);
    CloseHandle(token);
    if (status == ERROR_SUCCESS) {
      status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | KEY_ENUMERATE_SUB_KEYS, &key);
      if (status == ERROR_SUCCESS) status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, access.get());
    }
  }
  if (key) RegCloseKey(key);
  return static_cast<DWORD>(status);
}

// Works from the top down, because subkeys may not be listable until their parent has been opened
// up. A complete walk ends with ERROR_NO_MORE_ITEMS, not ERROR_SUCCESS, and callers must accept
// that as success. The first subkey that fails ends the walk; keys already changed stay changed.
DWORD TakeKeyOwnership(const std::string& path) {
  DWORD status = SetOpenAccess(path);
  if (status != ERROR_SUCCESS) return status;
  HKEY key = nullptr;
  status = static_cast<DWORD>(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key));
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::string> subkeys;
  char name[256];
  for (DWORD index = 0;; ++index) {
    // RegEnumKeyExA overwrites the length with that of the name found, so it is set again for each
    // call. Key names have at most 255 characters, which fit with their terminator.
    DWORD length = sizeof name;
    status = static_cast<DWORD>(RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr));
    if (status != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, length);
  }
  RegCloseKey(key);
  if (status != ERROR_NO_MORE_ITEMS) return status;
  for (const auto& subkey : subkeys) {
    DWORD result = TakeKeyOwnership(path + "\\" + subkey);
    if (result != ERROR_SUCCESS && result != ERROR_NO_MORE_ITEMS) return result;
  }
  return ERROR_NO_MORE_ITEMS;
}

// Deletes children before their parent, since the registry refuses to delete a key that still has
// subkeys. A key that cannot be opened is passed over silently, so a missing one does no harm.
void DeleteKeyTree(HKEY parent, const std::string& name, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) return;
  char subkey[256];
  DWORD length = sizeof subkey;
  // Always the first remaining subkey: the walk deletes as it goes.
  while (RegEnumKeyExA(key, 0, subkey, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    std::string child(subkey, length);
    DeleteKeyTree(key, child, view);
    length = sizeof subkey;
    HKEY check = nullptr;
    // The child is opened again to see whether it is really gone: index 0 would otherwise return
    // the same name forever. After the break the parent keeps a subkey, so its own deletion fails
    // too.
    if (RegOpenKeyExA(key, child.c_str(), 0, KEY_READ | view, &check) == ERROR_SUCCESS) {
      RegCloseKey(check);
      break;  // it could not be deleted: stop rather than loop
    }
  }
  RegCloseKey(key);
  auto deleteEx = State().entries.RegDeleteKeyExA;
  if (deleteEx) {
    deleteEx(parent, name.c_str(), view, 0);
  } else {
    // Without RegDeleteKeyExA no view can be named, and the key is deleted in the view the parent
    // handle gives.
    RegDeleteKeyA(parent, name.c_str());
  }
}

void DeleteInBothViews(const char* parent, const char* name) {
  const REGSAM views[] = {0, State().view64};
  for (REGSAM view : views) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
      DeleteKeyTree(key, name, view);
      RegCloseKey(key);
    }
    // With view64 at 0 both array entries are the same view, so one pass is enough. A 32-bit
    // process on x64 Windows makes two: its own redirected view, then the 64-bit one.
    if (State().view64 == 0) break;
  }
}

// The co-installer entry goes with the class installer's; it goes too when the
// class key went before, or it would name a class that is no longer there.
void RemoveInstallerEntries() {
  HKEY classKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_ALL_ACCESS, &classKey) == ERROR_SUCCESS) {
    LSTATUS status = RegDeleteValueA(classKey, "Installer32");
    RegCloseKey(classKey);
    // The class key still exists here and its Installer32 value was not removed, be it refused or
    // absent, so the co-installer entry stays.
    if (status != ERROR_SUCCESS) return;
  }
  HKEY coInstallers = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers", 0, KEY_ALL_ACCESS,
                    &coInstallers) == ERROR_SUCCESS) {
    RegDeleteValueA(coInstallers, "{f35b8bfa-2f12-11d3-85e2-00a0244aea59}");
    RegCloseKey(coInstallers);
  }
}

// The setup class key and its installer entries, the event-log sources, the
// product tree and the board key. Failures are not reported.
void RemoveRegistration(std::initializer_list<const char*> eventSources) {
  DWORD ownership = TakeKeyOwnership(kClassKey);
  if (ownership == ERROR_SUCCESS || ownership == ERROR_NO_MORE_ITEMS) {
    HKEY classes = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", 0, KEY_ALL_ACCESS, &classes) ==
        ERROR_SUCCESS) {
      DeleteKeyTree(classes, "{f35b8bfa-2f12-11d3-85e2-00a0244aea59}", 0);
      RegCloseKey(classes);
    }
  }
  // Runs after the attempt on the class key: if that key is gone, the co-installer entry is
  // removed without further condition; if it survived, its Installer32 value has to go first.
  RemoveInstallerEntries();

  HKEY eventLog = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", 0, KEY_ALL_ACCESS,
                    &eventLog) == ERROR_SUCCESS) {
    for (const char* source : eventSources) DeleteKeyTree(eventLog, source, 0);
    RegCloseKey(eventLog);
  }
  // Registry paths ignore case, so both calls open the same parent; the parent key itself is left
  // in place.
  DeleteInBothViews("Software\\Veltrane Laboratories", "Trovix");
  DeleteInBothViews("SOFTWARE\\Veltrane Laboratories", "Zavs");
}

#ifdef TROVIX_PREVIOUS_GENERATION
constexpr const char* kZavServiceNotStopped =
    "Could not stop the ZAV Service.\nAn application may hold a handle to the service.\n"
    "Please reboot your system and try again.";
constexpr const char* kZavDriverNotStopped =
    "Could not stop the ZAV kernel driver.\nThe driver may be in use.\nPlease reboot your system and try again.";

// Disables the boards of a running driver: USB devices (and their interfaces
// when asked), then PCI devices; the message of the first failure.
const char* DisableRunningBoards(bool removeUsbInterfaces) {
  if (SetDevicesState(kUsbInterfaceClass, true, false) < 0) return kUsbNotDisabled;
  // ULONUNREGISTER asks for the interfaces to be removed, while ULONCLEANUPANDUPDATE leaves them.
  if (removeUsbInterfaces && RemoveDeviceInterfaces(kUsbInterfaceClass) < 0) return kUsbInterfacesLeft;
  if (SetDevicesState(kPciInterfaceClass, true, false) < 0) return kPciNotDisabled;
  return nullptr;
}
#endif

}  // namespace

}  // namespace trovix::setup

using namespace trovix::setup;

#ifdef TROVIX_PREVIOUS_GENERATION

// The first failure ends the removal, and the steps after it are not tried: a server that will not
// stop leaves drivers, devices and registry untouched.
const char* ULONUNREGISTER(BOOL) {
  if (!StopAndDeleteService("UlonS", kServerStopMs, false)) return kZavServiceNotStopped;
  if (State().runningDriverCode != 0) {
    if (const char* message = DisableRunningBoards(true)) return message;
  } else {
    SetDevicesState(kSetupClassGuid, false, false);
  }
  if (!StopAndDeleteService("UlonK", kDriverStopMs, false)) return kZavDriverNotStopped;
  if (RemoveClassDevices(kSetupClassGuid) < 0) return kDevicesLeft;
  RemoveRegistration({"UlonK", "UlonS"});
  return "Success";
}

const char* ULONSERVICEUNREGISTER(void) {
  return StopAndDeleteService("UlonS", kServerStopMs, false) ? "Success" : kZavServiceNotStopped;
}

// The reboot flag is cleared before the first step, so it is defined on every return, and later
// steps can just raise it. A null pointer is allowed.
const char* ULONCLEANUPANDUPDATE(HWND window, const char* infInformation, BOOL skipUpdate, BOOL* reboot) {
  if (reboot) *reboot = FALSE;
  if (!StopAndDeleteService("UlonS", kServerStopMs, false)) return kZavServiceNotStopped;
  const char* result = nullptr;
  // Held as a lambda because its place depends on the driver: before the boards are disabled if
  // one answers, after the old devices are removed if not. A failed update yields "Manual" and the
  // work goes on; a skipped one counts as "Updated".
  auto update = [&] {
    BOOL restart = FALSE;
    bool updated = skipUpdate || UpdateAndMarkUnplugged(window, infInformation, &restart);
    if (restart && reboot) *reboot = TRUE;
    return updated ? "Updated" : "Manual";
  };
  if (DRIVERVERSIONGET() > 0) {
    result = update();
    if (const char* message = DisableRunningBoards(false)) return message;
    // The last argument keeps the service entry: the driver is stopped here but not deleted.
    if (!StopAndDeleteService("UlonK", kDriverStopMs, false, false)) return kZavDriverNotStopped;
  } else {
    int removed = RemoveClassDevices(kSetupClassGuid);
    if (removed > 0 && reboot) *reboot = TRUE;
    if (!StopAndDeleteService("UlonK", kDriverStopMs, false)) return kZavDriverNotStopped;
    result = update();
  }
  RemoveRegistration({"UlonK", "UlonS"});
  return result;
}

#else

// Each step hands its message to failed. If the server does not stop and no reboot is allowed,
// kServerNotStopped is returned at once; with a reboot allowed, failed returns null, the next
// steps run and the final result is "Reboot" instead of "Success".
const char* ULONUNREGISTER(BOOL previousGeneration, BOOL rebootAllowed) {
  bool reboot = false;
  // With a reboot allowed a failing step is noted and the rest still run.
  auto failed = [&](const char* message) -> const char* {
    if (!rebootAllowed) return message;
    reboot = true;
    return nullptr;
  };
  const char* server = previousGeneration ? "UlonS" : kServerService;

  if (!StopServerService(server)) {
    if (auto* message = failed(kServerNotStopped)) return message;
  }

  // Negative codes mean that no running driver gave a version, so the devices are handled through
  // the setup class and the result is not checked. Zero, which is also the value before
  // ULONREGINITIALIZE, takes the other branch.
  if (State().runningDriverCode < 0) {
    SetDevicesState(kSetupClassGuid, false, false);
  } else {
    if (SetDevicesState(kUsbInterfaceClass, true, false) < 0) {
      if (auto* message = failed(kUsbNotDisabled)) return message;
    }
    if (RemoveDeviceInterfaces(kUsbInterfaceClass) < 0) {
      if (auto* message = failed(kUsbInterfacesLeft)) return message;
    }
    if (SetDevicesState(kPciInterfaceClass, true, false) < 0) {
      if (auto* message = failed(kPciNotDisabled)) return message;
    }
  }

  // The current generation has a kernel and a user-mode driver service, and both must be gone. A
  // missing service counts as success, so an installation with just one of them passes.
  bool driversGone = previousGeneration
                         ? StopAndDeleteService("UlonK", kDriverStopMs, rebootAllowed)
                         : StopAndDeleteService(kKernelDriverService, kDriverStopMs, rebootAllowed) &&
                               StopAndDeleteService(kUserDriverService, kDriverStopMs, rebootAllowed);
  if (!driversGone) {
    if (auto* message = failed(kDriverNotStopped)) return message;
  }

  // The server's entry is deleted after the drivers, so a removal broken off earlier leaves it
  // registered for another attempt. With a timeout of 0 the last argument makes no difference, as
  // the service counts as stopped.
  if (!StopAndDeleteService(server, 0, true)) {
    if (auto* message = failed(kServerNotDeleted)) return message;
  }

  if (RemoveClassDevices(kSetupClassGuid) < 0) {
    if (auto* message = failed(kDevicesLeft)) return message;
  }

  RemoveRegistration({kKernelDriverService, kUserDriverService, kServerService});
  return reboot ? "Reboot" : "Success";
}

#endif
