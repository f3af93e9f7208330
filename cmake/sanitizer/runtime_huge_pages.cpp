// Linked into every program of a sanitizer build, which wraps the run time's
// initialisation with this. The run time keeps about 10 MB of tables in the
// program's zero-initialised data (ThreadSanitizer's context, the stack depots):
// ThreadSanitizer clears its context at start, and AddressSanitizer's leak check
// reads the depots at exit. Page by page that is some 2,500 page faults in every
// process, which on a virtual machine costs more than most of the tests' short
// programs do. Asked for huge pages before the run time touches them, the same
// memory takes a handful of faults, and untouched parts read as the shared zero
// page. This runs before the run time is ready, so it is not instrumented and
// calls the kernel directly rather than through a library call the run time
// intercepts.
#include <cstdint>

#ifndef TROVIX_RUNTIME_INIT
#error "TROVIX_RUNTIME_INIT names the run time's initialisation"
#endif
#define TROVIX_JOIN(a, b) a##b
#define TROVIX_WRAP(name) TROVIX_JOIN(__wrap_, name)
#define TROVIX_REAL(name) TROVIX_JOIN(__real_, name)

extern "C" char __bss_start[];
extern "C" char _end[];
extern "C" void TROVIX_REAL(TROVIX_RUNTIME_INIT)();

namespace {

void AdviseHugePages() {
#if defined(__x86_64__)
  constexpr long kMadvise = 28;
  constexpr long kHugePage = 14;  // MADV_HUGEPAGE
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(__bss_start) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(_end) & ~(page - 1);
  if (end <= begin) return;
  long result;
  // A kernel without transparent huge pages refuses the advice; nothing else changes.
  asm volatile("syscall"
               : "=a"(result)
               : "a"(kMadvise), "D"(begin), "S"(end - begin), "d"(kHugePage)
               : "rcx", "r11", "memory");
  (void)result;
#endif
}

}  // namespace

// Called from the program's pre-initialisation array before anything else, and
// again from each instrumented module's constructor, where the run time returns at once.
extern "C" void TROVIX_WRAP(TROVIX_RUNTIME_INIT)() {
  static bool advised = false;
  if (!advised) {
    advised = true;
    AdviseHugePages();
  }
  TROVIX_REAL(TROVIX_RUNTIME_INIT)();
}
