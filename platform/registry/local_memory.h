// Memory that callers release with LocalFree (descriptors and strings handed out).
#pragma once

#include <cstddef>

namespace trovix::platform {

void* AllocateLocal(size_t size);
void ReleaseLocal(void* memory);

}  // namespace trovix::platform
