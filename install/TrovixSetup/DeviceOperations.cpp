// Driver updates on the boards' devices, their re-enumeration, the device setup
// class and the restart prompt.
#include "ServiceOperations.h"
#include "SetupLibrary.h"
#include "TrovixSetup.h"

#include <string>
#include <vector>

namespace trovix::setup {

namespace {

constexpr size_t kMostHardwareIds = 15;

// The hardware identifiers of SupportedHardwareInfo, one a line in its first field.
std::vector<std::string> SupportedHardwareIds(const char* infPath) {
  std::vector<std::string> ids;
  HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return ids;
  INFCONTEXT line{};
  bool more = SetupFindFirstLineA(inf, "SupportedHardwareInfo", nullptr, &line);
  while (more && ids.size() < kMostHardwareIds) {
    char id[256] = {};
    if (SetupGetStringFieldA(&line, 1, id, sizeof id, nullptr) && *id) ids.emplace_back(id);
    more = SetupFindNextLine(&line, &line);
  }
  SetupCloseInfFile(inf);
  return ids;
}

int UpdateThroughHelper(const char* infPath, BOOL* reboot) {
  auto code = RunHelperAndWait("Update", infPath, "");
  if (reboot) *reboot = TakeRebootFlag() ? TRUE : FALSE;
  return code && *code == 0 ? 1 : 0;
}

int UpdateDrivers(HWND window, const char* infPath, BOOL* reboot) {
  // The previous generation tries in this process first: only an update refused
  // to a 32-bit process on 64-bit Windows goes to the utility.
  if (!kPreviousGeneration && UsesHelper()) return UpdateThroughHelper(infPath, reboot);
  DWORD flags = 0;
  const TSetupState& state = State();
  if (kPreviousGeneration && state.windowsMajor == 5 && state.windowsMinor == 0) flags = INSTALLFLAG_FORCE;
  auto update = State().entries.UpdateDriverForPlugAndPlayDevicesA;
  if (reboot) *reboot = FALSE;
  int updated = 0;
  for (const auto& id : SupportedHardwareIds(infPath)) {
    BOOL restart = FALSE;
    if (update(window, id.c_str(), infPath, flags, &restart)) {
      updated = 1;
    } else if (kPreviousGeneration && GetLastError() == ERROR_IN_WOW64) {
      return UpdateThroughHelper(infPath, reboot);
    }
    if (restart && reboot) *reboot = TRUE;
  }
  return updated;
}

}  // namespace

int UpdateAndMarkUnplugged(HWND window, const char* infPath, BOOL* reboot) {
  if (!infPath) return 0;
  int updated = UpdateDrivers(window, infPath, reboot);
  // Always here, also when the utility did the update.
  for (const auto& id : SupportedHardwareIds(infPath)) {
    MarkUnpluggedDevices(id, id.compare(0, 3, "PCI") == 0 ? "PCI" : "USB");
  }
  return updated;
}

}  // namespace trovix::setup

using namespace trovix::setup;

int DRIVERUPDATEVTL(HWND window, const char* infPath, BOOL* reboot) {
  if (!infPath) return 0;
  return UpdateDrivers(window, infPath, reboot);
}

#ifndef TROVIX_PREVIOUS_GENERATION
int UPDATEDRIVERANDMARKUNPLUGGED(HWND window, const char* infPath, BOOL* reboot) {
  return UpdateAndMarkUnplugged(window, infPath, reboot);
}
#endif

DWORD ZAVREENUMERATE(const char* enumerator) {
  TDeviceSet set(nullptr, enumerator, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (!set.valid()) return 0;
  DWORD reenumerated = 0;
  SP_DEVINFO_DATA device{};
  for (DWORD index = 0; set.Device(index, device); ++index) {
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    if (size == 0) continue;  // no hardware identifiers
    if (CM_Reenumerate_DevNode(device.DevInst, CM_REENUMERATE_SYNCHRONOUS) == CR_SUCCESS) reenumerated = 1;
  }
  return reenumerated;
}

BOOL INSTALLSETUPCLASS(HWND window, const char* infPath) {
  HKEY key = State().entries.SetupDiOpenClassRegKey(&kSetupClassGuid, KEY_READ);
  if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
    RegCloseKey(key);
    return TRUE;
  }
  return SetupDiInstallClassA(window, infPath, DI_QUIETINSTALL, nullptr);
}

INT PROMPTREBOOT(void* fileQueue) { return SetupPromptReboot(fileQueue, nullptr, FALSE); }
