// The driver and server services, the boards' devices and the driver package's
// INF files, as installation creates, controls and removes them.
#include "ServiceOperations.h"
#include "SetupLibrary.h"
#include "TrovixSetup.h"

#include <platform/files.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace trovix::setup {

namespace {

constexpr const char* kServerDescription = "Supports interaction between Zav Processor devices and application programs";
// Everyone reads the service, users also start it, administrators control it.
constexpr const char* kServerAccess = "D:(A;OICI;GR;;;WD) (A;OICI;GRGX;;;BU) (A;OICI;GA;;;BA)";
constexpr DWORD kServerStopMs = 60000, kServerStartMs = 120000;

DWORD Setting(const char* name, DWORD fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The shortest pause between two looks at a waited-for service.
DWORD MinimumPoll() { return Setting("TROVIX_SETUP_SERVICE_POLL_MS", 1000); }
// However often a service reports progress, a wait ends after this long.
DWORD OverallWaitLimit() { return Setting("TROVIX_SETUP_SERVICE_WAIT_LIMIT_MS", 600000); }

const char* Formatted(const char* format, const char* name, DWORD error) {
  static char text[320];
  if (name) {
    std::snprintf(text, sizeof text, format, name, static_cast<unsigned>(error));
  } else {
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(error));
  }
  return text;
}

// Opens the service control manager and one service; both closed together.
class TServiceAccess {
 public:
  TServiceAccess(const char* name, DWORD access) {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_) {
      error_ = GetLastError();
      return;
    }
    service_ = OpenServiceA(manager_, name, access);
    if (!service_) error_ = GetLastError();
  }
  ~TServiceAccess() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }
  TServiceAccess(const TServiceAccess&) = delete;
  TServiceAccess& operator=(const TServiceAccess&) = delete;

  bool managerOpen() const { return manager_ != nullptr; }
  SC_HANDLE manager() const { return manager_; }
  SC_HANDLE service() const { return service_; }
  DWORD error() const { return error_; }
  bool missing() const { return manager_ && !service_ && error_ == ERROR_SERVICE_DOES_NOT_EXIST; }

 private:
  SC_HANDLE manager_ = nullptr, service_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// Creates a driver service as the table of driver services gives it.
[[maybe_unused]] SC_HANDLE CreateDriverServiceEntry(SC_HANDLE manager, bool userMode) {
  return CreateServiceA(manager, userMode ? kUserDriverService : kKernelDriverService, "Trovix Driver Service",
                        SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                        userMode ? "%SystemRoot%\\System32\\Drivers\\WudfRd.sys"
                                 : "%SystemRoot%\\System32\\Drivers\\TrovixDriverKernel.sys",
                        "", nullptr, nullptr, userMode ? "\\Driver\\WudfRd" : nullptr, nullptr);
}

// The register messages of the utility's exit codes.
const char* HelperRegisterText(std::optional<DWORD> code, const char* notStarted, const char* notCreated) {
  if (!code) return notStarted;
  if (*code == 1) return notCreated;
  if (*code == 2) return "Could not set the service security";
  return "Success";
}

// Enables the boards' devices that were disabled, once their driver service is there.
const char* EnableDevices() {
  if (SetDevicesState(kPciInterfaceClass, true, true) < 0) return "Could not enable installed PCI ZAV devices.\n";
  if (SetDevicesState(kUsbInterfaceClass, true, true) < 0) return "Could not enable installed USB ZAV devices.\n";
  return "Success";
}

}  // namespace

bool WaitServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return false;
  if (status.dwCurrentState == wanted) return true;
  DWORD checkpoint = status.dwCheckPoint;
  const ULONGLONG begun = GetTickCount64();
  ULONGLONG progressed = begun;
  const DWORD limit = OverallWaitLimit();
  for (;;) {
    DWORD pause = std::clamp<DWORD>(status.dwWaitHint / 10, std::min<DWORD>(MinimumPoll(), 10000), 10000);
    Sleep(pause);
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == wanted) return true;
    const ULONGLONG now = GetTickCount64();
    if (status.dwCheckPoint > checkpoint) {
      checkpoint = status.dwCheckPoint;
      progressed = now;
    } else if (now - progressed > timeoutMs) {
      return false;
    }
    if (now - begun > limit) return false;
  }
}

bool StopServiceAndWait(SC_HANDLE service, DWORD timeoutMs) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  if (status.dwCurrentState != SERVICE_STOP_PENDING) ControlService(service, SERVICE_CONTROL_STOP, &status);
  return WaitServiceState(service, SERVICE_STOPPED, timeoutMs);
}

namespace {

bool ChangeDeviceState(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD change, DWORD scope) {
  SP_PROPCHANGE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = change;
  params.Scope = scope;
  return SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params) &&
         SetupDiChangeState(set, &device);
}

bool RemoveDevice(HDEVINFO set, SP_DEVINFO_DATA& device) {
  SP_REMOVEDEVICE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  return SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof params) &&
         SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
}

}  // namespace

int SetDevicesState(const GUID& deviceClass, bool interfaceClass, bool enable) {
  // Enabling looks at every device (a disabled one is not present); disabling at the present ones.
  DWORD flags = (interfaceClass ? DIGCF_DEVICEINTERFACE : 0) | (enable ? 0 : DIGCF_PRESENT);
  TDeviceSet set(&deviceClass, nullptr, flags);
  if (!set.valid()) return -1;
  int count = 0;
  SP_DEVINFO_DATA device{};
  for (DWORD index = 0; set.Device(index, device); ++index, ++count) {
    if (enable) {
      ULONG status = 0, problem = 0;
      if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_SUCCESS || !(status & DN_HAS_PROBLEM) ||
          problem != CM_PROB_DISABLED) {
        continue;
      }
      if (!ChangeDeviceState(set.get(), device, DICS_ENABLE, DICS_FLAG_GLOBAL)) return -1;
    }
    if (!ChangeDeviceState(set.get(), device, enable ? DICS_ENABLE : DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC)) return -1;
  }
  return count;
}

int RemoveDeviceInterfaces(const GUID& interfaceClass) {
  TDeviceSet set(&interfaceClass, nullptr, DIGCF_DEVICEINTERFACE);
  if (!set.valid()) return -1;
  int count = 0;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index, &data); ++index) {
    if (!SetupDiRemoveDeviceInterface(set.get(), &data)) return -1;  // the system error stays the last error
    ++count;
  }
  return count;
}

int RemoveClassDevices(const GUID& setupClass) {
  TDeviceSet set(&setupClass, nullptr, 0);
  if (!set.valid()) return -1;
  int count = 0;
  SP_DEVINFO_DATA device{};
  for (DWORD index = 0; set.Device(index, device); ++index, ++count) {
    if (!RemoveDevice(set.get(), device)) return -1;
  }
  return count;
}

// Boards of a hardware identifier that were unplugged get reinstalled when they
// return; present ones with a problem are removed.
void MarkUnpluggedDevices(const std::string& hardwareId, const char* enumerator) {
  TDeviceSet set(nullptr, enumerator, DIGCF_ALLCLASSES);
  if (!set.valid()) return;
  SP_DEVINFO_DATA device{};
  for (DWORD index = 0; set.Device(index, device); ++index) {
    std::vector<char> ids(4096);
    if (!SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<BYTE*>(ids.data()), static_cast<DWORD>(ids.size() - 2),
                                           nullptr)) {
      continue;
    }
    bool matches = false;
    for (const char* id = ids.data(); *id; id += std::strlen(id) + 1) matches = matches || strcasecmp(id, hardwareId.c_str()) == 0;
    DWORD flags = 0;
    if (!matches || !SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_CONFIGFLAGS, nullptr,
                                                      reinterpret_cast<BYTE*>(&flags), sizeof flags, nullptr)) {
      continue;
    }
    ULONG status = 0, problem = 0;
    CONFIGRET result = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
    if (result == CR_NO_SUCH_DEVNODE) {
      flags |= CONFIGFLAG_REINSTALL;
      SetupDiSetDeviceRegistryPropertyA(set.get(), &device, SPDRP_CONFIGFLAGS, reinterpret_cast<BYTE*>(&flags),
                                        sizeof flags);
    } else if (result == CR_SUCCESS && (status & DN_HAS_PROBLEM)) {
      RemoveDevice(set.get(), device);
    }
  }
}

bool TakeRebootFlag() {
  const std::string flag = State().programFolder + "x64" + State().programFolder.back() + "VtlRboot.xxx";
  HANDLE file = CreateFileA(flag.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  DeleteFileA(flag.c_str());
  return true;
}

}  // namespace trovix::setup

using namespace trovix::setup;

#ifdef TROVIX_PREVIOUS_GENERATION
const char* ULONKDEVICEREGISTER(const char* infInformation) {
  if (UsesHelper()) {
    auto code = RunHelperAndWait("DriverRegister", infInformation ? infInformation : "", " 0");
    return HelperRegisterText(code, "Unable to call 64-bit driver register process",
                              "Could not create UlonK Kernel service");
  }
  TServiceAccess access("UlonK", SERVICE_CHANGE_CONFIG);
  if (!access.managerOpen()) return Formatted("Could not open service control manager - last error = %X", nullptr, access.error());
  if (!access.service()) {
    if (access.error() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return Formatted("%s - last error = %X", "Unable to open kernel driver service UlonK", access.error());
    }
    SC_HANDLE created = CreateServiceA(access.manager(), "UlonK", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       "%SystemRoot%\\System32\\Drivers\\UlonK.sys", "Extended Base", nullptr,
                                       nullptr, nullptr, nullptr);
    if (!created) return Formatted("%s - last error %X", "Could not create the kernel driver service UlonK", GetLastError());
    CloseServiceHandle(created);
  }
  return EnableDevices();
}
#else
const char* ULONKDEVICEREGISTER(const char* path, BOOL userMode) {
  if (UsesHelper()) {
    auto code = RunHelperAndWait("DriverRegister", path ? path : "", userMode ? " 1" : " 0");
    return HelperRegisterText(code, "Unable to call 64-bit driver register process",
                              userMode ? "Could not create User-Mode Driver service"
                                       : "Could not create Kernel-Mode Driver service");
  }
  const char* name = userMode ? kUserDriverService : kKernelDriverService;
  TServiceAccess access(name, SERVICE_CHANGE_CONFIG);
  if (!access.managerOpen()) return Formatted("Could not open service control manager - last error = %X", nullptr, access.error());
  if (!access.service()) {
    if (access.error() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return Formatted("Unable to open driver service %s - last error = %X", name, access.error());
    }
    SC_HANDLE created = CreateDriverServiceEntry(access.manager(), userMode != FALSE);
    if (!created) return Formatted("Could not create the driver service %s - last error %X", name, GetLastError());
    CloseServiceHandle(created);
  }
  return EnableDevices();
}
#endif

const char* ULONSERVICEREGISTER(DWORD flags) {
  const TSetupState& state = State();
  if (UsesHelper()) {
    char flagsText[16];
    std::snprintf(flagsText, sizeof flagsText, " %X", static_cast<unsigned>(flags));
    auto code = RunHelperAndWait("ServiceRegister", state.displayName, flagsText);
    return HelperRegisterText(code, "Unable to call 64-bit service register process", "Could not create TrovixService");
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return Formatted("Could not open service control manager - last error = %X", nullptr, GetLastError());
  static const char kDependencies[] = "RPCSS\0";  // a multi-string: two NULs end it
  SC_HANDLE service = CreateServiceA(manager, kServerService, state.displayName.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     (std::string("%SystemRoot%\\System32\\") + kServerProgram).c_str(), nullptr, nullptr,
                                     (flags & 2) ? kDependencies : nullptr, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return "Could not create Trovix service";
  }
  SERVICE_DESCRIPTIONA description{const_cast<char*>(kServerDescription)};
  ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
  TDescriptor access(kServerAccess);
  bool secured = access.valid() && SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, access.get());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return secured ? "Success"
                 : (kPreviousGeneration ? "Could not set the object security for UlonS"
                                        : "Could not set the object security for TrovixService");
}

const char* ULONSERVICESTART(void) {
  constexpr const char* kFailed = "Could not start the Trovix Service. Open Event Viewer for more information";
  TServiceAccess access(kServerService, SERVICE_ALL_ACCESS);
  if (!access.service()) return "Could not open the Trovix Service";
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(access.service(), &status)) return kFailed;
  if (status.dwCurrentState == SERVICE_RUNNING) return "Success";
  if (status.dwCurrentState == SERVICE_STOP_PENDING) {
    if (!WaitServiceState(access.service(), SERVICE_STOPPED, kServerStopMs)) return kFailed;
    status.dwCurrentState = SERVICE_STOPPED;
  }
  if (status.dwCurrentState == SERVICE_STOPPED && !StartServiceA(access.service(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return kFailed;
  }
  return WaitServiceState(access.service(), SERVICE_RUNNING, kServerStartMs) ? "Success" : kFailed;
}

const char* ULONSERVICESTOP(void) {
  TServiceAccess access(kServerService, SERVICE_ALL_ACCESS);
  if (access.missing()) return "Success";
  if (!access.service()) return "Could not open the Trovix Service";
  return StopServiceAndWait(access.service(), kServerStopMs)
             ? "Success"
             : "Could not stop the Trovix Service. Close all applications and try again.";
}

DWORD INFFILECOPY(const char* infPath, char* destination, DWORD size) {
  if (SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, destination, size, nullptr, nullptr)) {
    return ERROR_SUCCESS;
  }
  DWORD error = GetLastError();
  return error == ERROR_FILE_EXISTS ? ERROR_SUCCESS : error;
}

DWORD INFFILEDELETE(const char* infPath) {
  char stored[MAX_PATH] = {};
  char* name = nullptr;
  if (!SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, SP_COPY_REPLACEONLY, stored, sizeof stored, nullptr, &name)) {
    return GetLastError();
  }
  if (SetupUninstallOEMInfA(name, SUOI_FORCEDELETE, nullptr)) return ERROR_SUCCESS;
  return GetLastError();
}

DWORD DRIVERUNINSTALL(const char* infPath, DWORD flags, BOOL* reboot) {
  if (UsesHelper()) {
    char flagsText[16] = " ";
    if (flags != 0) std::snprintf(flagsText, sizeof flagsText, "  %X", static_cast<unsigned>(flags));
    auto code = RunHelperAndWait("Uninstall", infPath ? infPath : "", flagsText);
    if (reboot) *reboot = TakeRebootFlag() ? TRUE : FALSE;
    return code ? *code : ERROR_INVALID_PARAMETER;
  }
  auto uninstall = State().entries.DriverPackageUninstallA;
  if (!uninstall) return ERROR_CALL_NOT_IMPLEMENTED;
  return uninstall(infPath, flags, nullptr, reboot);
}

