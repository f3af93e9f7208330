#include "local_memory.h"

#include <platform/kernel.h>

namespace trovix::platform {

void* AllocateLocal(size_t size) { return LocalAlloc(LPTR, size ? size : 1); }

void ReleaseLocal(void* memory) {
  if (memory) LocalFree(memory);
}

}  // namespace trovix::platform
