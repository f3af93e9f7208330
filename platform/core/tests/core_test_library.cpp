// A library that announces itself the way the system's libraries do, for the
// loading tests.
#include <platform/kernel.h>

#include <cstdlib>

namespace {

int* g_detachCount = nullptr;
HMODULE g_module = nullptr;

// CORE_TEST_LIBRARY_REFUSE set: the library refuses to start.
BOOL LibraryMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH && std::getenv("CORE_TEST_LIBRARY_REFUSE")) return FALSE;
  if (reason == DLL_PROCESS_DETACH && g_detachCount) ++*g_detachCount;
  return TRUE;
}

__attribute__((constructor)) void Load() { g_module = TrovixRegisterDllMain("coretestlib", LibraryMain); }
__attribute__((destructor)) void Unload() { TrovixUnregisterDllMain(g_module); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int CoreTestAdd(int a, int b) { return a + b; }
extern "C" __attribute__((visibility("default"))) void CoreTestCountDetach(int* count) { g_detachCount = count; }
extern "C" __attribute__((visibility("default"))) HMODULE CoreTestModule() { return g_module; }
