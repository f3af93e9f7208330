/* Kernel services: handles, kernel objects, waits, threads, TLS, APCs, time,
   processes, loadable libraries, console control, system information. */
#ifndef TROVIX_PLATFORM_KERNEL_H
#define TROVIX_PLATFORM_KERNEL_H

#include <platform/wintypes.h>
#include <platform/winerror.h>

/* ---- last error and handles ---- */
TROVIX_PLATFORM_API DWORD GetLastError(void);
/* LookupHandleAs in handle_table.h stores ERROR_INVALID_HANDLE here when a handle is missing and
   also when its object is of another type, so code 6 does not tell the two apart. */
TROVIX_PLATFORM_API void SetLastError(DWORD dwErrCode);
TROVIX_PLATFORM_API void SetLastErrorEx(DWORD dwErrCode, DWORD dwType);
TROVIX_PLATFORM_API BOOL CloseHandle(HANDLE hObject);
/* The options are separate bits, so both may be given: 1 | 2 = 3 closes the source handle and
   gives the copy the same access. */
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
TROVIX_PLATFORM_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                         HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                         DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

/* ---- waits ---- */
#define WAIT_OBJECT_0 0x00000000u
/* A wait on several handles adds the index of the handle to a base value. With at most 64 handles,
   signalled ones give 0x00 to 0x3F and abandoned mutexes 0x80 to 0xBF, just short of
   WAIT_IO_COMPLETION at 0xC0. Handle 5 abandoned gives 0x85. Raising MAXIMUM_WAIT_OBJECTS would
   make the ranges run into each other. */
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
/* Not zero, while success on the first handle is zero, so a wait result must be compared with
   these constants and not tested as true or false. */
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_PENDING 0x00000103
/* 259 is 0x103, the same number as STATUS_PENDING. A thread or process that ends with exit code
   259 looks as if it were still running, so wait on its handle to learn whether it has ended. */
#define STILL_ACTIVE 259

TROVIX_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
TROVIX_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
TROVIX_PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                 DWORD dwMilliseconds);
/* An alertable wait can end with WAIT_IO_COMPLETION because a queued routine ran, with none of the
   handles signalled. A caller that still needs the handles must wait again, with the time already
   spent taken off its timeout. */
TROVIX_PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                   DWORD dwMilliseconds, BOOL bAlertable);
TROVIX_PLATFORM_API void Sleep(DWORD dwMilliseconds);
TROVIX_PLATFORM_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

/* ---- events, mutexes, semaphores (named ones are shared by every process of the system root) ---- */
#define SYNCHRONIZE 0x00100000L
#define EVENT_MODIFY_STATE 0x0002
/* Contains SYNCHRONIZE (0x100000) and EVENT_MODIFY_STATE (0x2), so a handle opened with it may be
   both waited on and set. */
#define EVENT_ALL_ACCESS 0x1F0003
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x1F0001
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS 0x1F0003

/* bManualReset comes before bInitialState and both are BOOL, so swapped arguments still compile. A
   manual-reset event stays signalled until ResetEvent; an auto-reset one is cleared by the wait it
   releases. */
TROVIX_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                        BOOL bInitialState, LPCSTR lpName);
TROVIX_PLATFORM_API HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
TROVIX_PLATFORM_API BOOL SetEvent(HANDLE hEvent);
TROVIX_PLATFORM_API BOOL ResetEvent(HANDLE hEvent);
/* Releases just the threads waiting at that moment. A thread about to wait misses the pulse, so
   SetEvent is the call for a signal that must not be lost. */
TROVIX_PLATFORM_API BOOL PulseEvent(HANDLE hEvent);
/* When the name already exists the caller gets a handle to the existing mutex and bInitialOwner
   has no effect. Ownership must then be gained by a wait. */
TROVIX_PLATFORM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                        LPCSTR lpName);
TROVIX_PLATFORM_API HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
/* Must be called by the owning thread, once for each wait that took the mutex, since ownership is
   counted. */
TROVIX_PLATFORM_API BOOL ReleaseMutex(HANDLE hMutex);
TROVIX_PLATFORM_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                            LONG lMaximumCount, LPCSTR lpName);
TROVIX_PLATFORM_API HANDLE OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
/* Fails and leaves the count as it was when the release would pass the maximum: with count 2 and
   maximum 3, releasing 2 changes nothing. */
TROVIX_PLATFORM_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

/* ---- critical sections ---- */
typedef struct _RTL_CRITICAL_SECTION {
  /* A byte copy of the structure would carry the same pointer, so a section has to be used in
     place, through its address, from its initialization to DeleteCriticalSection. */
  void* Impl; /* owned by the platform; opaque to callers */
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

TROVIX_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TROVIX_PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                               DWORD dwSpinCount);
TROVIX_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/* Returns FALSE at once when another thread holds the section. LeaveCriticalSection is owed after
   a TRUE result and must not follow a FALSE one. */
TROVIX_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TROVIX_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TROVIX_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* ---- interlocked operations ---- */
TROVIX_PLATFORM_API LONG InterlockedIncrement(LONG volatile* Addend);
/* Returns the new value, which suits reference counts: the thread that takes the count from 1 to 0
   gets 0 and is the one to free the object. */
TROVIX_PLATFORM_API LONG InterlockedDecrement(LONG volatile* Addend);
TROVIX_PLATFORM_API LONG InterlockedExchange(LONG volatile* Target, LONG Value);
/* Returns the value before the addition, unlike InterlockedIncrement: adding 5 to 10 stores 15 and
   returns 10. */
TROVIX_PLATFORM_API LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
/* The new value comes before the expected one. The result is the old value, so the exchange took
   place exactly when the result equals Comparand. */
TROVIX_PLATFORM_API LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
TROVIX_PLATFORM_API LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                                          LONGLONG Comparand);
TROVIX_PLATFORM_API PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
TROVIX_PLATFORM_API PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                            PVOID Comparand);

/* ---- threads ---- */
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef void (*PAPCFUNC)(ULONG_PTR Parameter);
/* The new thread does not enter its start routine until ResumeThread is called, which leaves time
   to store its handle or id first. */
#define CREATE_SUSPENDED 0x00000004
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
/* Lies far outside the range -15 to 15 of the priorities above. Negative results of
   GetThreadPriority are valid, so failure must be tested against this value. */
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

/* Returns NULL on failure. Closing the returned handle does not end the thread, and whatever
   lpParameter points to must stay valid for as long as the thread uses it. */
TROVIX_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                        LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                        DWORD dwCreationFlags, LPDWORD lpThreadId);
TROVIX_PLATFORM_API DWORD ResumeThread(HANDLE hThread);
TROVIX_PLATFORM_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
TROVIX_PLATFORM_API void ExitThread(DWORD dwExitCode);
TROVIX_PLATFORM_API HANDLE GetCurrentThread(void);
TROVIX_PLATFORM_API DWORD GetCurrentThreadId(void);
TROVIX_PLATFORM_API DWORD GetThreadId(HANDLE Thread);
TROVIX_PLATFORM_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
TROVIX_PLATFORM_API int GetThreadPriority(HANDLE hThread);
/* The routine runs on the target thread, and not before that thread waits alertably, as through
   SleepEx or a wait with bAlertable TRUE. A thread that stays in plain Sleep or
   WaitForSingleObject does not run it. */
TROVIX_PLATFORM_API DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

/* ---- thread-local storage ---- */
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
/* Failure is TLS_OUT_OF_INDEXES, not 0, because 0 is a valid index. */
TROVIX_PLATFORM_API DWORD TlsAlloc(void);
/* Gives back the index alone. Memory that the stored values point to must be freed by its owner
   beforehand. */
TROVIX_PLATFORM_API BOOL TlsFree(DWORD dwTlsIndex);
/* NULL can mean a slot that was not set as well as a failure; the last error tells them apart. */
TROVIX_PLATFORM_API LPVOID TlsGetValue(DWORD dwTlsIndex);
TROVIX_PLATFORM_API BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

/* ---- libraries: load and unload notifications, loading by name ---- */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
typedef BOOL (*PDLLMAIN)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

/* A library of ours calls this from its load-time constructor: DLL_PROCESS_ATTACH runs at once,
   DLL_THREAD_ATTACH / DLL_THREAD_DETACH for threads that start and end afterwards, and
   DLL_PROCESS_DETACH when TrovixUnregisterDllMain is called from its unload-time destructor or
   the process exits. Returns the module handle that stands for the library. */
TROVIX_PLATFORM_API HMODULE TrovixRegisterDllMain(const char* moduleName, PDLLMAIN dllMain);
/* Takes the handle that TrovixRegisterDllMain returned, so the library must keep it. The routine's
   code goes away with the library, so the call has to come before the unload is complete. */
TROVIX_PLATFORM_API void TrovixUnregisterDllMain(HMODULE hModule);
/* Stops the two thread notifications; the process attach and detach ones are not affected. */
TROVIX_PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

TROVIX_PLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
TROVIX_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
/* An ordinal is passed as a small number in place of the string pointer, so lpProcName must not be
   read as text before that case is ruled out. The result has no signature of its own and must be
   cast to the function's exact type. */
TROVIX_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
/* Adds no reference to the module, so its result must not be passed to FreeLibrary, unlike that of
   LoadLibraryA. */
TROVIX_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR lpModuleName);
TROVIX_PLATFORM_API DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* ---- processes ---- */
typedef struct _STARTUPINFOA {
  /* Holds the size of the structure in bytes and is set by the caller before CreateProcessA. */
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  /* The caller owns both this handle and hThread and must close each of them, even when it needs
     just one; closing them does not end the process. */
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000
/* The priority classes are bits apart from the creation flags, so one can be combined with them in
   dwCreationFlags. Their values do not follow their rank: idle (0x40) is numerically above normal
   (0x20), so do not compare them by size. */
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define PROCESS_ALL_ACCESS 0x1FFFFF
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_TERMINATE 0x0001

/* lpCommandLine is not const: pass a writable buffer, not a string literal. */
TROVIX_PLATFORM_API BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                        LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                        LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                        DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                        LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
TROVIX_PLATFORM_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
TROVIX_PLATFORM_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
TROVIX_PLATFORM_API BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
TROVIX_PLATFORM_API void ExitProcess(UINT uExitCode);
TROVIX_PLATFORM_API HANDLE GetCurrentProcess(void);
TROVIX_PLATFORM_API DWORD GetCurrentProcessId(void);
TROVIX_PLATFORM_API DWORD GetPriorityClass(HANDLE hProcess);
TROVIX_PLATFORM_API BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);
TROVIX_PLATFORM_API LPSTR GetCommandLineA(void);
/* A result of 0 stands for a missing variable and for an empty one, so the last error is needed to
   tell which. A result larger than nSize is the size to allocate before trying again. */
TROVIX_PLATFORM_API DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
TROVIX_PLATFORM_API BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
TROVIX_PLATFORM_API DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);

/* ---- console control ---- */
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);
/* Add chooses between registering (TRUE) and removing (FALSE). Handlers are tried from the newest
   to the oldest until one returns TRUE. */
TROVIX_PLATFORM_API BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

/* ---- time ---- */
TROVIX_PLATFORM_API DWORD GetTickCount(void);
/* The 32-bit GetTickCount wraps after 2^32 ms, about 49.7 days. Unsigned subtraction still gives
   the right interval across one wrap: 0x10 - 0xFFFFFFF0 = 0x20, or 32 ms. This one suits longer
   intervals and stored deadlines. */
TROVIX_PLATFORM_API ULONGLONG GetTickCount64(void);
TROVIX_PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
/* Counts per second: divide a difference of two counter readings by it to get seconds, so
   1,500,000 counts at 1,000,000 per second are 1.5 s. */
TROVIX_PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
TROVIX_PLATFORM_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);
TROVIX_PLATFORM_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);
TROVIX_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
TROVIX_PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
TROVIX_PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
TROVIX_PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);

/* ---- system information ---- */
#define MAX_COMPUTERNAME_LENGTH 15
/* nSize goes in as the buffer's capacity and comes back as the length without the NUL, so reset it
   before each call. A name of the maximum length needs MAX_COMPUTERNAME_LENGTH + 1 = 16 bytes. */
TROVIX_PLATFORM_API BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

typedef struct _OSVERSIONINFOA {
  /* Set by the caller before GetVersionExA, since it tells which structure the pointer leads to:
     five DWORDs and 128 characters make 148 bytes here, and 156 in the extended form. */
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
  /* The fields down to szCSDVersion match OSVERSIONINFOA in order and type, which lets a pointer
     to this structure be cast for GetVersionExA. Changing one layout without the other would break
     that. */
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
TROVIX_PLATFORM_API BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;
#define VER_SERVER_NT 0x80000000
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3
/* These bits name the fields to compare and are combined in dwTypeMask. Each chosen field also
   needs a condition set through VerSetConditionMask. */
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
/* For VER_SUITENAME, whose field is a set of bits: VER_AND asks for all the given suites, VER_OR
   for at least one. */
#define VER_AND 6
#define VER_OR 7
/* Returns the mask with one more condition added and does not change its argument, so start from 0
   and feed each result into the next call, once per field. */
TROVIX_PLATFORM_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
/* FALSE with last error 1150 (ERROR_OLD_WIN_VERSION) when the system does not match. */
TROVIX_PLATFORM_API BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA lpVersionInformation, DWORD dwTypeMask,
                                            DWORDLONG dwlConditionMask);
TROVIX_PLATFORM_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                            DWORDLONG dwlConditionMask);

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  /* One bit per processor, so it can describe no more processors than a pointer has bits. */
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
TROVIX_PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
TROVIX_PLATFORM_API void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
TROVIX_PLATFORM_API BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);

/* ---- memory ---- */
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
TROVIX_PLATFORM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
/* Returns NULL on success and the handle itself on failure, the reverse of the BOOL calls around
   it. GlobalFree does the same. */
TROVIX_PLATFORM_API HLOCAL LocalFree(HLOCAL hMem);
TROVIX_PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
TROVIX_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
TROVIX_PLATFORM_API HANDLE GetProcessHeap(void);
TROVIX_PLATFORM_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
/* On failure returns NULL and leaves the old block allocated, so keep the old pointer until the
   result is checked or the block leaks. */
TROVIX_PLATFORM_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
TROVIX_PLATFORM_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
/* Page-aligned blocks, committed and reserved at once. */
TROVIX_PLATFORM_API LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
/* With MEM_RELEASE, dwSize must be 0 and lpAddress the address VirtualAlloc returned, as the whole
   block goes at once. */
TROVIX_PLATFORM_API BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

typedef struct _MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
/* A state reported by VirtualQuery, not a request: VirtualFree takes MEM_DECOMMIT or MEM_RELEASE. */
#define MEM_FREE 0x00010000
/* The mapping that holds the address: its base and size (state MEM_COMMIT), or
   MEM_FREE for an address that nothing maps. */
TROVIX_PLATFORM_API SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);

/* Takes finished text with no format arguments, so values must be formatted into the string
   beforehand. */
TROVIX_PLATFORM_API void OutputDebugStringA(LPCSTR lpOutputString);

#endif
