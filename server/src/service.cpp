// Service start and stop: the initialisation thread, the RPC endpoint and
// interface, the driver-open threads, listening, the in-process hook, the
// fixed stop order and the status reports.
#include "server_core.h"

#include "board_dialogue.h"
#include "io_control.h"
#include "registry_config.h"

#include <classlib/errtext.h>
#include <platform/security.h>
#include <platform/version.h>
#include <zavio32.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
__attribute__((visibility("default"))) SERVICE_STATUS ssStatus;
__attribute__((visibility("default"))) SERVICE_STATUS_HANDLE sshStatusHandle;
__attribute__((visibility("default"))) int bConsole;
}

std::atomic<LONG> ServiceStopFlag{0};
std::atomic<uint16_t> InitPhaseWord{0};

namespace {

HMODULE g_serverModule = nullptr;
bool g_listening = false;  // guarded by the server lock
DWORD g_checkPoint = 1;           // guarded by the report lock
bool g_stoppedReported = false;  // guarded by the report lock
std::atomic<int32_t> g_ioPriority{0};
HANDLE g_clientIdMutex = nullptr;
std::atomic<bool> g_interfaceRegistered{false};
// The code the failed step of the start raised: the start itself fails with
// EVT_DRIVER_INIT_FAILED, which says only that a step failed.
std::atomic<DWORD> g_startFailure{0};


[[noreturn]] void FailStep(const char* text) {
  DWORD code = GetLastError();
  KOVEX_LastErrorLog(text);
  ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
}

void RpcEndpointRegister() {
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);  // everyone admitted
  struct TUse {
    SECURITY_DESCRIPTOR* descriptor;
    RPC_STATUS status;
  } use{&descriptor, RPC_S_OK};
#ifdef TROVIX_PREVIOUS_GENERATION
  if (!OsPlatformIsNt()) use.descriptor = nullptr;  // no security outside the NT family
#endif
  TTimeout timeout;
  TimeoutStart(&timeout, g_serverTimings.endpointRetryMs, 1);
  PollUntil(
      &timeout,
      [](void* argument, void*) -> DWORD {
        auto* u = static_cast<TUse*>(argument);
        u->status = RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc")), 10,
                                           reinterpret_cast<RPC_CSTR>(const_cast<char*>("UlonLink")), u->descriptor);
        return u->status == RPC_S_DUPLICATE_ENDPOINT ? 0 : 1;
      },
      1, &use, nullptr, g_serverTimings.endpointRetryStepMs);
  if (use.status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(use.status));
    FailStep("failed to register LRPC with a well-known endpoint UlonLink");
  }
#ifdef TROVIX_PREVIOUS_GENERATION
  // Systems before XP SP2 know only the plain registration.
  RPC_STATUS status = OsXpSp2OrLater() ? RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr,
                                                              RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 1234,
                                                              RPC_C_NO_MAX_RPC_SIZE,
                                                              [](RPC_IF_HANDLE, void*) -> RPC_STATUS {
                                                                return RPC_S_OK;
                                                              })
                                       : RpcServerRegisterIf(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr);
#else
  RPC_STATUS status = RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr,
                                           RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 1234, RPC_C_NO_MAX_RPC_SIZE,
                                           [](RPC_IF_HANDLE, void*) -> RPC_STATUS { return RPC_S_OK; });
#endif
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    FailStep("failed to register RPC interface");
  }
  g_interfaceRegistered = true;
}

DWORD WINAPI ServiceInitThread(LPVOID) {
  try {
    ServerLockInit();
#ifndef TROVIX_PREVIOUS_GENERATION
    if (!DriverHelperLoad()) FailStep("unable to load the user mode driver library");
#endif
    RpcEndpointRegister();
    g_ioPriority = IoPriorityBoostGet();
    DWORD priorityClass = ServicePriorityClassGet();
    if (priorityClass != NORMAL_PRIORITY_CLASS) {
      if (!SetPriorityClass(GetCurrentProcess(), priorityClass)) FailStep("unable to adjust priority class");
      // Real time may come down to the highest class the process is allowed.
      if (GetPriorityClass(GetCurrentProcess()) != priorityClass) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        KOVEX_LastErrorLog("unable to adjust priority class");
      }
    }
    g_clientIdMutex = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");
    if (!g_clientIdMutex) FailStep("unable to create mutex");
    RegNameList().Build();
    ZavListAll().Reserve(64);
    ZavListPci().Reserve(32);
    ZavListUsb().Reserve(64);
    ZavListUnplugged().Reserve(64);
    RpcSsDontSerializeContext();
    KernelModeAccess().flags = 0;
    KernelModeAccess().initComplete = false;
#ifdef TROVIX_PREVIOUS_GENERATION
    DriverOpenStart(KernelModeAccess());
#else
    // The kernel-mode path, and the user-mode one beside it when its library is here.
    TDummyDeviceAccess* user = UserModeAccess();
    if (user) {
      user->flags = 0;
      user->initComplete = false;
    }
    if (!DriverOpenThreadStart(KernelModeAccess()) || (user && !DriverOpenThreadStart(*user))) {
      InitPhaseWord |= 0x2000;
      SetLastError(ERROR_GEN_FAILURE);
      FailStep("unable to initialize driver accessess");
    }
    if (!user) EventReport(EVT_UM_DRIVER_LIBRARY_MISSING, "", "");
#endif
    ServiceInitWarningBox(InitPhaseWord);
    return 0;
  } catch (const TXBase& e) {
    ServiceInitWarningBox(InitPhaseWord);
    g_startFailure = e.Code();
    SetLastError(e.Code());
    return 1;
  } catch (...) {
    return 1;
  }
}

decltype(&TLSErrBufIndexGet) g_clientSlotIndex = nullptr;

// The client library's slot index, through its own entry's type (on UBSan's
// function check across the library boundary, see LocalServicesHook).
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
DWORD ClientSlotIndex() {
  return static_cast<DWORD>(g_clientSlotIndex());
}

// In the service process the class library keeps its insert strings in the
// client library's per-thread slot.
void ClientInsertSlotBind() {
  if (!ClientModule()) ClientModuleSet(GetModuleHandleA("zavio32.dll"));
  if ((g_clientSlotIndex = ClientEntry<decltype(&TLSErrBufIndexGet)>("TLSErrBufIndexGet")))
    ErrorInsertSlotSourceSet(ClientSlotIndex);
}

// The calls go through the public header's own types. UBSan's function check
// still tells them apart: it compares the type's identity object, and each
// library keeps its own because its symbols are hidden (an export list).
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void LocalServicesHook() {
  auto open = ClientEntry<decltype(&ZavHandleOpenA)>(14);
  auto query = ClientEntry<decltype(&ZavHandleQueryA)>(16);
  void* handle = open ? open("\\\\.", 0x20000000) : nullptr;
  if (!handle) {
    if (!open) SetLastError(ERROR_PROC_NOT_FOUND);
    KOVEX_LastErrorLog("the server failed to open a local handle");
    return;
  }
  uint64_t address = 0;
  TZavHandleQueryA record{28, "LocalSvcPtr_sys", &address, 8, ZAV_FORMAT_BINARY};
  if (!query || !query(handle, &record) || !address) {
    KOVEX_LastErrorLog("the server failed to hook local services");
  } else {
    new (reinterpret_cast<void*>(address)) TServerServices();
  }
  // The client library keeps the binding once it gave out its object's address,
  // so the object placed there outlives this handle.
  if (auto close = ClientEntry<decltype(&ZavHandleClose)>(13)) close(handle);
}

// Closes every client handle through its object. A handle that a call still
// uses leaves the list now and is destroyed when that call returns.
void ClientHandlesClose() {
  while (KOVEX_CONTEXT_HANDLE context = ServerHandles().First()) {
    THandleUse use(context);
    if (!use) continue;
    if (use->Object()->Close(use.get()) != 0) ServerHandles().Remove(use.get());
  }
}

}  // namespace

int32_t IoPriorityAtStart() { return g_ioPriority; }

void RpcListenStop() {
  ServerLockEnter();
  if (g_listening) {
    RpcMgmtStopServerListening(nullptr);
    g_listening = false;
  }
  ServerLockLeave();
}

bool RpcListenResume() {
  ServerLockEnter();
  bool listening = g_listening;
  if (!listening && !ServiceStopFlag) {
    listening = RpcServerListen(64, 1234, 1) == RPC_S_OK;
    g_listening = listening;
  }
  ServerLockLeave();
  return listening;
}

HMODULE ServerModule() { return g_serverModule; }

#ifdef TROVIX_PREVIOUS_GENERATION
namespace {
struct TOsRecord {
  DWORD platformId = 0, major = 0, minor = 0;
} g_os;
}  // namespace

bool OsPlatformIsNt() { return g_os.platformId == VER_PLATFORM_WIN32_NT; }

bool OsXpSp2OrLater() {
  OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 5;
  version.dwMinorVersion = 1;
  version.wServicePackMajor = 2;
  version.wServicePackMinor = 0;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoA(&version,
                            VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                            mask) != FALSE;
}

// The library's load: module handles and the platform's version; any Windows will do.
bool ServerLibraryAttach(HMODULE self) {
  g_serverModule = self;
  if (!ClientModule()) ClientModuleSet(GetModuleHandleA("zavio32.dll"));
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version)) g_os = {version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion};
  return true;
}
#else
TFileVersion g_kernelVersion;

// The library's load: module handles, then the platform version (10.0 or
// later) and the version record of Kernel32.
bool ServerLibraryAttach(HMODULE self) {
  g_serverModule = self;
  if (!ClientModule()) ClientModuleSet(GetModuleHandleA("zavio32.dll"));
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 10;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  if (!VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) ||
      !FileVersionRead("Kernel32.dll", &g_kernelVersion)) {
    KOVEX_LastErrorLog("Operating system not supported");
    return false;
  }
  return true;
}
#endif

bool FileVersionRead(const char* file, TFileVersion* version) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (!size) return false;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoA(file, handle, size, block.data())) return false;
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", &fixed, &length) || !fixed || length < sizeof(VS_FIXEDFILEINFO)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  VS_FIXEDFILEINFO record;
  std::memcpy(&record, fixed, sizeof record);
  if (record.dwSignature != VS_FFI_SIGNATURE) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  *version = {record.dwFileVersionMS, record.dwFileVersionLS};
  return true;
}

// The service thread and the control handler both report. One report at a time,
// so the record, the check point and the order the manager sees agree; once the
// service has reported itself stopped, only a new start is reported.
extern "C" __attribute__((visibility("default"))) BOOL KOVEX_ReportStatusToSCMgr(DWORD currentState,
                                                                                 DWORD exitCode, DWORD waitHint) {
  if (bConsole) return TRUE;
  static std::mutex reportLock;
  std::lock_guard guard(reportLock);
  if (g_stoppedReported && currentState != SERVICE_START_PENDING) return TRUE;
  // The host's control handler reads the state without this lock.
  std::atomic_ref<DWORD>(ssStatus.dwCurrentState).store(currentState);
  ssStatus.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  if (exitCode & 0x20000000) {
    ssStatus.dwServiceSpecificExitCode = exitCode & 0xFFFF;
    ssStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  } else {
    ssStatus.dwWin32ExitCode = exitCode;
    // The stop of a failed start keeps the failed step's code beside its exit
    // code, so that whoever waits for the service can say why it ended.
    if (currentState == SERVICE_STOPPED && exitCode && g_startFailure)
      ssStatus.dwServiceSpecificExitCode = g_startFailure;
  }
  ssStatus.dwWaitHint = waitHint;
  ssStatus.dwCheckPoint = (currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED) ? 0 : g_checkPoint++;
  BOOL reported = SetServiceStatus(std::atomic_ref<SERVICE_STATUS_HANDLE>(sshStatusHandle).load(), &ssStatus);
  g_stoppedReported = reported && currentState == SERVICE_STOPPED;
  return reported;
}

namespace {

// A call may name buffers of any size up to the largest message (64 MB), and
// the server allocates and frees them with the call. glibc's malloc raises its
// mmap threshold to the largest block freed (up to 32 MB) and its trim
// threshold to twice that; from then on such blocks come from the heaps of the
// pool's threads, and what they free stays resident: malformed calls grew the
// service by tens of MB with almost nothing in use. Fixed thresholds keep large
// blocks mapped, so that they go back when freed, and give back a heap's free top.
void AllocatorThresholdsFix() {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KOVEX_ServiceStart(void) {
  AllocatorThresholdsFix();
  ServiceStopFlag = 0;
  ClientInsertSlotBind();
  if (!KOVEX_ReportStatusToSCMgr(2, 0, 10000)) return 0;
  HANDLE thread = CreateThread(nullptr, 0, ServiceInitThread, nullptr, 0, nullptr);
  if (!thread) {
    KOVEX_LastErrorLog("can't create initialization thread");
    return 0;
  }
  DWORD exitCode = STILL_ACTIVE;
  GetExitCodeThread(thread, &exitCode);
  while (exitCode == STILL_ACTIVE) {
    if (!KOVEX_ReportStatusToSCMgr(2, 0, 3000)) {
      CloseHandle(thread);
      return 0;
    }
    SleepMs(100);
    GetExitCodeThread(thread, &exitCode);
  }
  if (exitCode != 0) {
    CloseHandle(thread);
    SetLastError(EVT_DRIVER_INIT_FAILED);
    return 0;
  }
  if (!KOVEX_ReportStatusToSCMgr(2, 0, 3000)) {
    CloseHandle(thread);
    return 0;
  }
  RPC_STATUS status = RpcServerListen(64, 1234, 1);
  if (status != RPC_S_OK) {
    CloseHandle(thread);
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog("the server failed to listen");
    return 0;
  }
  ServerLockEnter();
  g_listening = true;
  ServerLockLeave();
  LocalServicesHook();
  CloseHandle(thread);
  return 1;
}

extern "C" __attribute__((visibility("default"))) int KOVEX_ServiceStop(void) {
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  RpcListenStop();
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  // The boards: stop flag, client handles, drivers, boards.
  ServiceStopFlag = 1;
  KOVEX_ReportStatusToSCMgr(3, 0, 15000);
  ClientHandlesClose();
  KOVEX_ReportStatusToSCMgr(3, 0, 15000);
  TDummyDeviceAccess& kernel = KernelModeAccess();
  TDummyDeviceAccess* user = UserModeAccess();
  for (TDummyDeviceAccess* access : {&kernel, user}) {
    if (access && access->openThread) {
      WaitForSingleObject(access->openThread, INFINITE);  // sees the stop flag within one retry slice
      DriverOpenThreadClose(*access);
    }
  }
  kernel.ServiceStopping();
  if (user) user->ServiceStopping();
  KOVEX_ReportStatusToSCMgr(3, 0, 5000);
  NotificationDelete(kernel);
  if (user) NotificationDelete(*user);
  // Every I/O thread ends before the boards stop.
  for (;;) {
    ServerLockEnter();
    const bool none = IoControlList().empty();
    ServerLockLeave();
    if (none) break;
    KOVEX_ReportStatusToSCMgr(3, 0, 30000);
    IoControlFirstDelete();
  }
  KOVEX_ReportStatusToSCMgr(3, 0, 5000);
  ZavBoardsStop();
  // Calls in progress return before the interface goes and the lists are emptied.
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  RpcMgmtWaitServerListen();
  KOVEX_ReportStatusToSCMgr(3, 0, 5000);
  if (g_interfaceRegistered.exchange(false)) RpcServerUnregisterIf(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, 1);
  // An open that was in progress when the handles were closed may have added one since.
  ClientHandlesClose();
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  ZavListAll().Lock();
  ZavListAll().Empty();
  KOVEX_ReportStatusToSCMgr(3, 0, 500000);
  ZavListUsb().Empty();
  KOVEX_ReportStatusToSCMgr(3, 0, 500000);
  ZavListPci().Empty();
  ZavListUnplugged().Empty();
  ZavListAll().Unlock();
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  if (g_clientIdMutex) {
    CloseHandle(g_clientIdMutex);
    g_clientIdMutex = nullptr;
  }
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  kernel.Close();
  if (user) user->Close();
  KOVEX_ReportStatusToSCMgr(3, 0, 3000);
  DriverHelperUnload();
  return KOVEX_ReportStatusToSCMgr(3, 0, 3000);
}

// ---- the service operations inside the service process ----

void TServerServices::CopyTo(void* place) const {
  if (place) new (place) TServerServices();
}
KOVEX_CONTEXT_HANDLE TServerServices::Open(handle_t binding, int32_t clientId, const char* name, int32_t openFlags,
                                           int32_t* status) {
  (void)binding;  // in-process: no RPC binding, transport 1
  return KOVEX_OpenDriver(nullptr, clientId, const_cast<char*>(name), openFlags, status);
}
int32_t TServerServices::Close(KOVEX_CONTEXT_HANDLE* context) { return KOVEX_CloseDriver(context); }
int32_t TServerServices::SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize,
                                           const uint8_t* input, int32_t* outputSize, uint8_t* output) {
  return KOVEX_SendDriverMessage(context, code, inputSize, const_cast<uint8_t*>(input), outputSize, output);
}
int32_t TServerServices::PipeRead(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record,
                                  int32_t* count, uint8_t* data) {
  return KOVEX_BufferGetEx(context, recordSize, const_cast<uint8_t*>(record), count, data);
}
int32_t TServerServices::PipeWrite(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record,
                                   int32_t* count, const uint8_t* data, int32_t* spare) {
  return KOVEX_BufferPutEx(context, recordSize, const_cast<uint8_t*>(record), count, const_cast<uint8_t*>(data),
                           spare);
}
int32_t TServerServices::SysCall(handle_t binding, int32_t code, int32_t argument1, int32_t argument2,
                                 int32_t inputSize, const uint8_t* input, int32_t* result, int32_t* outputSize,
                                 uint8_t* output) {
  return KOVEX_SysCalls(binding, code, argument1, argument2, inputSize, const_cast<uint8_t*>(input), result,
                        outputSize, output);
}
int32_t TServerServices::Request(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                                 TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  return KOVEX_RequestDispatch(context, code, argumentCount, arguments, resultSize, result);
}
