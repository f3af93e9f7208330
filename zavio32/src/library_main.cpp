// Announces the library to the platform core when it is loaded and unloaded.
#include "zavio32_internal.h"

namespace zavio32 {
BOOL LibraryMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
}

namespace {

HMODULE g_module = nullptr;

__attribute__((constructor)) void Load() { g_module = TrovixRegisterDllMain("zavio32", zavio32::LibraryMain); }
__attribute__((destructor)) void Unload() { TrovixUnregisterDllMain(g_module); }

}  // namespace
