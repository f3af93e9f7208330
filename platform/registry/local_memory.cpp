#include "local_memory.h"

#include <platform/wintypes.h>

#include <cstdlib>

// The kernel services own the local heap. Weak references keep the registry
// usable in a process image that lacks them, with the C heap in their place.
extern "C" HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) __attribute__((weak));
extern "C" HLOCAL LocalFree(HLOCAL hMem) __attribute__((weak));

namespace trovix::platform {

void* AllocateLocal(size_t size) {
  if (LocalAlloc) return LocalAlloc(0x0040 /* LMEM_ZEROINIT */, size ? size : 1);
  return std::calloc(1, size ? size : 1);
}

void ReleaseLocal(void* memory) {
  if (!memory) return;
  if (LocalFree) {
    LocalFree(memory);
    return;
  }
  std::free(memory);
}

}  // namespace trovix::platform
