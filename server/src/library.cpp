// The load of the shared library: its module handle and the client library's.
#include "server_core.h"

bool ServerLibraryAttach(HMODULE self);

namespace {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return ServerLibraryAttach(module) ? TRUE : FALSE;
  return TRUE;
}

struct TRegistration {
  TRegistration() { module = TrovixRegisterDllMain(kServerLibraryName, DllMain); }
  ~TRegistration() { TrovixUnregisterDllMain(module); }
  HMODULE module;
} g_registration;

}  // namespace
