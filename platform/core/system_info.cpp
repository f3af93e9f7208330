// Computer name, Windows version, processor information, local memory and
// debug output.
#include "kernel_internal.h"

#include <cctype>
#include <malloc.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

using namespace trovix::platform;

// Callers size these records by the Windows sizes.
static_assert(sizeof(OSVERSIONINFOA) == 148);
// The extended record adds three WORDs and two BYTEs, 8 bytes, to the basic 148. GetVersionExA
// tells the two records apart by exactly these sizes.
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

namespace {

// The NetBIOS form of the computer's name: TROVIX_COMPUTERNAME when set (so two
// machines can be simulated on one host), else the host name up to its first dot;
// upper case, at most 15 characters.
std::string ComputerName() {
  std::string name;
  if (const char* configured = std::getenv("TROVIX_COMPUTERNAME"); configured && *configured) {
    name = configured;
  } else {
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so a host name that is cut short still ends
    // in a null. If the call fails the name stays empty.
    if (gethostname(host, sizeof host - 1) == 0) name = host;
    name = name.substr(0, name.find('.'));
  }
  // Cutting comes after the dot is dealt with, so the limit applies to the host part alone; a
  // configured name is cut too but keeps its dots.
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

struct WindowsVersion {
  DWORD major = 10, minor = 0, build = 19045;
  bool thirtyTwoBit = false;
};

// 64-bit Windows 10 22H2 unless TROVIX_WINDOWS_VERSION ("major.minor[.build][ x86]") says
// otherwise; " x86" after the version stands for a 32-bit Windows.
WindowsVersion Version() {
  WindowsVersion version;
  if (const char* configured = std::getenv("TROVIX_WINDOWS_VERSION"); configured && *configured) {
    unsigned major = 0, minor = 0, build = 0;
    // "6.1" reads two fields and gets build 0, "6.1.7601 x86" reads three, and "10" alone reads
    // one and leaves the defaults in place.
    int fields = std::sscanf(configured, "%u.%u.%u", &major, &minor, &build);
    if (fields >= 2) {
      version.major = major;
      version.minor = minor;
      version.build = fields == 3 ? build : 0;
      const char* architecture = std::strchr(configured, ' ');
      // Several spaces before the word are allowed and case does not matter, but nothing may
      // follow it.
      version.thirtyTwoBit = architecture && strcasecmp(architecture + std::strspn(architecture, " "), "x86") == 0;
    }
  }
  return version;
}

// The product type the platform plays: TROVIX_WINDOWS_PRODUCT_TYPE 1 workstation
// (the default), 2 domain controller, 3 server.
BYTE ProductType() {
  if (const char* configured = std::getenv("TROVIX_WINDOWS_PRODUCT_TYPE"); configured && *configured) {
    // Accepts a single digit from 1 to 3; anything else, such as "12" or "4", falls through to
    // workstation.
    if (configured[1] == '\0' && configured[0] >= '1' && configured[0] <= '3') return static_cast<BYTE>(configured[0] - '0');
  }
  return VER_NT_WORKSTATION;
}

// Compares the file name of the running executable with each entry of the list. An entry may carry
// ".exe", which is dropped in any case, so "Setup.exe;tool" matches executables called Setup and
// tool; the rest of the name is case-sensitive.
bool PlaysThirtyTwoBitProgram() {
  const char* programs = std::getenv("TROVIX_WOW64_PROGRAMS");
  if (!programs || !*programs) return false;
  char path[4096] = {};
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return false;
  std::string own(path, static_cast<size_t>(length));
  own = own.substr(own.find_last_of('/') + 1);
  std::string list = programs;
  size_t start = 0;
  // For "a;b", of length 3, start goes 0, 2, 4: the last entry has no separator, so its end is the
  // list's length and the next start passes it and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    if (!name.empty() && name == own) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = ComputerName();
  // The size has two meanings, as in Windows: on failure it returns the room needed with the null,
  // on success the length without it. For "HOST" a buffer of 4 fails and asks for 5, while a
  // buffer of 5 succeeds and returns 4.
  if (!lpBuffer || *nSize < name.size() + 1) {
    *nSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
  *nSize = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller must set this field before the call; it tells how much memory may be written.
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  WindowsVersion version = Version();
  lpVersionInformation->dwMajorVersion = version.major;
  lpVersionInformation->dwMinorVersion = version.minor;
  lpVersionInformation->dwBuildNumber = version.build;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // An empty string stands for no service pack, in line with the zeros below and in Verify.
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  if (size == sizeof(OSVERSIONINFOEXA)) {
    // The extended record starts with the same fields, and the size check has shown that the
    // caller declared room for the rest.
    auto* extended = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
    extended->wServicePackMajor = 0;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = 0;
    extended->wProductType = ProductType();
    extended->wReserved = 0;
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  if (!lpSystemInfo) return;
  // Fields not assigned below are left at zero.
  std::memset(lpSystemInfo, 0, sizeof *lpSystemInfo);
  bool thirtyTwoBit = Version().thirtyTwoBit;
  lpSystemInfo->wProcessorArchitecture = thirtyTwoBit ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64;
  lpSystemInfo->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, and callers may divide by this count or size arrays
  // with it.
  if (processors < 1) processors = 1;
  lpSystemInfo->dwNumberOfProcessors = static_cast<DWORD>(processors);
  // One bit per processor: 4 give 0xF. Shifting a 64-bit value by 64 is undefined, hence the
  // separate case.
  lpSystemInfo->dwActiveProcessorMask =
      processors >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << processors) - 1);
  lpSystemInfo->dwProcessorType = thirtyTwoBit ? 586 : 8664;  // PROCESSOR_INTEL_PENTIUM, PROCESSOR_AMD_X8664
  lpSystemInfo->dwAllocationGranularity = 65536;
  lpSystemInfo->wProcessorLevel = 6;
}

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { GetSystemInfo(lpSystemInfo); }

BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
  if (!Wow64Process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pseudo handle is not looked up in the handle table, so it is tested first. Any other
  // handle has to resolve, although the answer for it is then FALSE.
  if (hProcess != core::CurrentProcessPseudoHandle() && !LookupHandle(hProcess)) return FALSE;
  // Every process here is a native 64-bit one, but for the programs that
  // TROVIX_WOW64_PROGRAMS names (file names, separated by ';'): this process
  // plays a 32-bit program on 64-bit Windows when it is one of them. A 32-bit
  // Windows has no WOW64.
  *Wow64Process = hProcess == core::CurrentProcessPseudoHandle() && !Version().thirtyTwoBit && PlaysThirtyTwoBitProgram();
  return TRUE;
}

// ---- memory: fixed blocks only; the handle is the block.

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // A request for zero bytes gets one, so a null result means failure and not an empty block.
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

// Null is accepted, since free ignores it, and the null result is the Windows sign of success.
HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

// The same allocator serves both families, so a block from one may be freed with the other.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return LocalAlloc(uFlags, dwBytes); }

HGLOBAL GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }

void OutputDebugStringA(LPCSTR lpOutputString) {
  // The variable merely has to exist, whatever its value, and it is looked up at each call.
  if (!lpOutputString || !std::getenv("TROVIX_DEBUG_OUTPUT")) return;
  std::fputs(lpOutputString, stderr);
  std::fflush(stderr);
}

// ---- version checks

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  // Each of the eight type bits owns three bits of the mask. VER_MAJORVERSION is bit 1, so
  // VER_GREATER_EQUAL (3) lands in bits 3 to 5 as 0x18; with several type bits set, each gets the
  // condition.
  for (int bit = 0; bit < 8; ++bit) {
    if (TypeMask & (1u << bit)) {
      // Cleared first so that a second call for the same type replaces the condition instead of
      // mixing with it.
      ConditionMask &= ~(0x7ull << (bit * 3));
      ConditionMask |= static_cast<ULONGLONG>(Condition & 0x7) << (bit * 3);
    }
  }
  return ConditionMask;
}

namespace {

// The fields the ANSI and wide records have in common, so that one Verify serves both.
struct VersionQuery {
  DWORD major, minor, build, platformId;
  WORD servicePackMajor, servicePackMinor, suiteMask;
  BYTE productType;
};

// Reads back what VerSetConditionMask stored: 0x18 for VER_MAJORVERSION gives 3. The type must be
// a single bit; a combination matches none and gives 0.
BYTE ConditionFor(DWORDLONG conditions, DWORD type) {
  for (int bit = 0; bit < 8; ++bit) {
    if (type == (1u << bit)) return static_cast<BYTE>((conditions >> (bit * 3)) & 0x7);
  }
  return 0;
}

// -1, 0 or 1 for system below, equal to or above the wanted value.
bool Holds(int comparison, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return comparison == 0;
    case VER_GREATER: return comparison > 0;
    case VER_GREATER_EQUAL: return comparison >= 0;
    case VER_LESS: return comparison < 0;
    case VER_LESS_EQUAL: return comparison <= 0;
    // Also reached by 0, so a build, platform or product type asked for without a condition does
    // not hold.
    default: return false;
  }
}

template <class T>
int Compare(T system, T wanted) {
  return system < wanted ? -1 : system > wanted ? 1 : 0;
}

BOOL Verify(const VersionQuery& wanted, DWORD typeMask, DWORDLONG conditions) {
  // A malformed request gets a different error from a version that does not match, so callers can
  // tell them apart.
  if (typeMask == 0 || conditions == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WindowsVersion version = Version();
  bool holds = true;
  // Major, minor and service pack compare as one number, with the condition of
  // the most significant part asked for.
  const DWORD parts[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
  // Ordered from most to least significant, in step with parts and asked; the service pack is 0
  // here as in GetVersionExA.
  const DWORD system[] = {version.major, version.minor, 0, 0};
  const DWORD asked[] = {wanted.major, wanted.minor, wanted.servicePackMajor, wanted.servicePackMinor};
  BYTE condition = 0;
  int comparison = 0;
  for (int i = 0; i < 4; ++i) {
    if (!(typeMask & parts[i])) continue;
    if (!condition) condition = ConditionFor(conditions, parts[i]);
    // The first part that differs decides. System 10.0 against 6.1 gives 1 at the major version
    // and the minor is not compared; against 10.1 the majors are equal and the minor gives -1, so
    // VER_GREATER_EQUAL fails.
    if (comparison == 0) comparison = Compare(system[i], asked[i]);
  }
  if (condition) holds = Holds(comparison, condition);
  // The build is tested apart from the combined number: on 10.0.19045, asking for at least 6.1 and
  // at least build 20000 fails on the build, although 10.0 is above 6.1.
  if (holds && (typeMask & VER_BUILDNUMBER)) {
    holds = Holds(Compare(version.build, wanted.build), ConditionFor(conditions, VER_BUILDNUMBER));
  }
  if (holds && (typeMask & VER_PLATFORMID)) {
    // The template argument is spelled out so that the constant and the field are compared as one
    // type.
    holds = Holds(Compare<DWORD>(VER_PLATFORM_WIN32_NT, wanted.platformId), ConditionFor(conditions, VER_PLATFORMID));
  }
  if (holds && (typeMask & VER_PRODUCT_TYPE)) {
    holds = Holds(Compare<BYTE>(ProductType(), wanted.productType), ConditionFor(conditions, VER_PRODUCT_TYPE));
  }
  if (holds && (typeMask & VER_SUITENAME)) {
    const WORD suites = 0;
    BYTE suiteCondition = ConditionFor(conditions, VER_SUITENAME);
    // No suites are present, so VER_OR cannot hold, and the other conditions hold just when the
    // wanted mask is 0.
    holds = suiteCondition == VER_OR ? (suites & wanted.suiteMask) != 0 : (suites & wanted.suiteMask) == wanted.suiteMask;
  }
  if (!holds) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The record's size and service pack string are not looked at; just the numeric fields count.
  const auto& v = *lpVersionInformation;
  return Verify({v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, v.dwPlatformId, v.wServicePackMajor,
                 v.wServicePackMinor, v.wSuiteMask, v.wProductType},
                dwTypeMask, dwlConditionMask);
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The wide record differs from the ANSI one in its string, which is not used, so the same query
  // can be built from it.
  const auto& v = *lpVersionInformation;
  return Verify({v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, v.dwPlatformId, v.wServicePackMajor,
                 v.wServicePackMinor, v.wSuiteMask, v.wProductType},
                dwTypeMask, dwlConditionMask);
}

// ---- the process heap: the C heap. HEAP_GENERATE_EXCEPTIONS cannot raise a
// structured exception here; a failure returns null like any other.

namespace {

HANDLE ProcessHeapHandle() {
  // Its address is all that matters: it is unique, not null and the same for the life of the
  // process, which lets the heap functions recognise the handle.
  static int heap;
  return &heap;
}

}  // namespace

HANDLE GetProcessHeap(void) { return ProcessHeapHandle(); }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != ProcessHeapHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // As in LocalAlloc, zero bytes become one so that null means failure.
  void* block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  // realloc would treat a null block as a new allocation; here it is an error, and a wrong heap is
  // reported ahead of it.
  if (hHeap != ProcessHeapHandle() || !lpMem) {
    SetLastError(hHeap != ProcessHeapHandle() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Must be read before realloc, which may free the old block.
  size_t old = malloc_usable_size(lpMem);
  void* block = std::realloc(lpMem, dwBytes ? dwBytes : 1);
  // The old block is still valid and still belongs to the caller.
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) std::memset(static_cast<char*>(block) + old, 0, dwBytes - old);
  return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != ProcessHeapHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}

// ---- whole pages. The size of each block is kept so MEM_RELEASE can unmap it.

namespace {

// Both objects are created once and not destroyed, so blocks can still be allocated and freed
// while the process exits.
std::mutex& g_virtualLock = *new std::mutex;
// Start address of each block to the size it was asked for with.
std::map<uintptr_t, size_t>& g_virtualBlocks = *new std::map<uintptr_t, size_t>;

// Other protections, PAGE_READWRITE among them, become read and write; no block is made
// executable.
int Protection(DWORD protect) {
  switch (protect) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    default: return PROT_READ | PROT_WRITE;
  }
}

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (dwSize == 0 || lpAddress || !(flAllocationType & (MEM_COMMIT | MEM_RESERVE))) {
    // Placing blocks at chosen addresses is not needed by anything here.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Reserving and committing are the same here: the range is usable at once under its protection,
  // and the kernel supplies zeroed memory as pages are touched.
  void* block = mmap(nullptr, dwSize, Protection(flProtect), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard lock(g_virtualLock);
  g_virtualBlocks[reinterpret_cast<uintptr_t>(block)] = dwSize;
  return block;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  std::lock_guard lock(g_virtualLock);
  // Finds a block by its exact start; an address inside one is refused.
  auto it = g_virtualBlocks.find(reinterpret_cast<uintptr_t>(lpAddress));
  if (it == g_virtualBlocks.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (dwFreeType == MEM_RELEASE) {
    // A release covers the whole block, so the caller must pass 0 and the recorded size is used.
    if (dwSize != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Unmapping and erasing happen under one hold of the lock. Otherwise another thread's
    // VirtualAlloc could be given the same address in between, and its new entry would be the one
    // erased.
    munmap(lpAddress, it->second);
    g_virtualBlocks.erase(it);
    return TRUE;
  }
  // A size of 0 means the whole block. The entry stays in the table, so the block can still be
  // released later, and pages given back read as zeros when next touched.
  if (dwFreeType == MEM_DECOMMIT) {
    // The pages stay reserved but give their memory back.
    madvise(lpAddress, dwSize ? dwSize : it->second, MADV_DONTNEED);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
