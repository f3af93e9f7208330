// The load of the shared library: its module handle and the client library's.
#include "server_core.h"

void ServerLibraryAttach(HMODULE self);

namespace {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ServerLibraryAttach(module);
  return TRUE;
}

struct TRegistration {
  TRegistration() { module = TrovixRegisterDllMain("TrovixServiceUtil", DllMain); }
  ~TRegistration() { TrovixUnregisterDllMain(module); }
  HMODULE module;
} g_registration;

}  // namespace
