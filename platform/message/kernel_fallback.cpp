// Weak stand-ins for the few kernel services this folder calls, so the platform
// library links before the kernel services are in the tree; the real definitions
// replace them.
#include <platform/kernel.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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
__attribute__((weak)) BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return FALSE;
  std::string text = name;
  text = text.substr(0, text.find('.'));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.size() + 1 > *size) {
    *size = static_cast<DWORD>(text.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}
