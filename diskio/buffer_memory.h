// Memory for the engine's buffers. Unbuffered transfers cost by the memory
// pages they touch, so a buffer for them may lie in large pages.
#pragma once

#include <cstddef>

namespace trovix::diskio {

// The large page size, 0 where there are none.
size_t LargePageSize();

// A page-aligned block of at least `size` bytes, null when there is no memory.
// With largePages a block of half a large page or more is aligned to large
// pages and rounded up to whole ones, which the kernel backs with large pages
// as far as it can. *mapped is what BufferMemoryFree takes back.
void* BufferMemoryAlloc(size_t size, bool largePages, size_t* mapped);
void BufferMemoryFree(void* block, size_t mapped);

}  // namespace trovix::diskio
