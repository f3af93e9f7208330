// Weak stand-ins for the few kernel services this folder calls, so the platform
// library links before the kernel services are in the tree; the real definitions
// replace them.
#include <platform/kernel.h>

#include <cstdlib>

namespace {
thread_local DWORD lastError = 0;
}

__attribute__((weak)) DWORD GetLastError(void) { return lastError; }
__attribute__((weak)) void SetLastError(DWORD code) { lastError = code; }
__attribute__((weak)) HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  return (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
}
__attribute__((weak)) HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
__attribute__((weak)) DWORD GetModuleFileNameA(HMODULE, LPSTR, DWORD) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return 0;
}
