#include "buffer_memory.h"

#include <cstdint>
#include <cstdio>
#include <sys/mman.h>

namespace trovix::diskio {

size_t LargePageSize() {
  static const size_t size = [] {
    // Transparent large pages are the kernel's PMD size, 0 where it has none.
    size_t bytes = 0;
    if (FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
      if (std::fscanf(file, "%zu", &bytes) != 1) bytes = 0;
      std::fclose(file);
    }
    return bytes;
  }();
  return size;
}

void* BufferMemoryAlloc(size_t size, bool largePages, size_t* mapped) {
  const size_t large = largePages ? LargePageSize() : 0;
  if (large && size >= large / 2) {
    const size_t whole = (size + large - 1) / large * large;
    // Map one large page more and unmap around the aligned block.
    void* span = mmap(nullptr, whole + large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span != MAP_FAILED) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(span);
      const uintptr_t aligned = (start + large - 1) / large * large;
      if (aligned > start) munmap(span, aligned - start);
      munmap(reinterpret_cast<void*>(aligned + whole), start + large - aligned);
      void* block = reinterpret_cast<void*>(aligned);
      // Advice only: without large pages to spare the block keeps small ones.
      madvise(block, whole, MADV_HUGEPAGE);
      *mapped = whole;
      return block;
    }
  }
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  *mapped = size;
  return block;
}

void BufferMemoryFree(void* block, size_t mapped) {
  if (block) munmap(block, mapped);
}

}  // namespace trovix::diskio
