// The module's run-time support: binding of the operating-system services by name at
// start-up, the fallbacks for services the operating system does not offer, the frame guard
// the compiler checks (-fstack-protector-strong) and the reports that end a task.
#include "runtime_support.h"

extern "C" {
// The frame guard: the compiler stores it in every guarded frame and compares it on the way
// out. It holds a fixed value until the run-time start-up sets it.
u32 __stack_chk_guard = 0xBB40E64Eu;
[[noreturn]] void __stack_chk_fail();
[[noreturn]] void __cxa_pure_virtual();
}

namespace {

struct AttachRecord {
  u32 size;
  u32* first;
  u32* second;
};

struct DetachRecord {
  u32 size;
};

// The run-time library's per-task data record.
struct PerTaskData {
  u32 taskId;
  u32 errorNumber;
  u32 randomSeed;
  u32 tokenPosition;
  u32 reserved[12];
};

typedef int(ZAVLAPI* AttachFn)(AttachRecord*);
typedef int(ZAVLAPI* DetachFn)(DetachRecord*);
typedef int (*EventLogFn)(const char*, ...);
typedef PerTaskData* (*GetPtdFn)();
typedef void (*InitPtdFn)(PerTaskData*, void*);
typedef void (*LockFn)(int);
typedef int (*MtInitFn)();
typedef void (*MtTermFn)();
typedef int (*MtInitLockNumFn)(int);
typedef void (*AbortFn)();
// Answers the guard value the module's frames are to carry.
typedef u32 (*InitCookieFn)();
typedef void(__attribute__((fastcall)) * CheckCookieFn)(u32);
typedef void (*ReportSecurityFailureFn)(u32);
typedef void (*ReportGsFailureFn)();
typedef void*(ZAVLAPI* PointerFn)(void*);
typedef int(ZAVLAPI* FeatureFn)(u32);

u32 g_attachCells[2];
PerTaskData g_staticPtd;

int ZAVLAPI AttachFallback(AttachRecord* record) {
  if (record == nullptr) return 0;
  *record->first = 1;
  *record->second = 0;
  return 1;
}
int ZAVLAPI DetachFallback(DetachRecord*) { return 1; }
PerTaskData* GetPtdFallback() { return &g_staticPtd; }
void InitPtdFallback(PerTaskData* ptd, void*) {
  for (u32& word : ptd->reserved) word = 0;
  ptd->taskId = 0;
  ptd->errorNumber = 0;
  ptd->randomSeed = 1;
  ptd->tokenPosition = 0;
}
void LockFallback(int) {}
int MtInitFallback() {
  InitPtdFallback(&g_staticPtd, nullptr);
  return 1;
}
void MtTermFallback() {}
int MtInitLockNumFallback(int) { return 1; }
void AbortFallback() { terminate_msg(); }
u32 InitCookieFallback() { return __stack_chk_guard; }  // the stored value stays
void __attribute__((fastcall)) CheckCookieFallback(u32 cookie);
void ReportSecurityFailureFallback(u32 code);
void ReportGsFailureFallback();
void* ZAVLAPI PointerFallback(void* p) { return p; }
int ZAVLAPI FeatureFallback(u32 feature);

struct OsServices {
  AttachFn moduleAttachProcess;
  DetachFn moduleDetachProcess;
  EventLogFn knlEventLog;
  GetPtdFn getptd;
  InitPtdFn initptd;
  LockFn lock;
  LockFn unlock;
  MtInitFn mtinit;
  MtTermFn mtterm;
  MtInitLockNumFn mtinitlocknum;
  AbortFn abort;
  InitCookieFn securityInitCookie;
  CheckCookieFn securityCheckCookie;
  ReportSecurityFailureFn reportSecurityFailure;
  ReportGsFailureFn reportGsFailure;
  PointerFn encodePointer;
  PointerFn decodePointer;
  FeatureFn isProcessorFeaturePresent;
};
OsServices g_os;

void __attribute__((fastcall)) CheckCookieFallback(u32 cookie) {
  if (cookie != __stack_chk_guard) {
    g_os.knlEventLog("buffer overrun detected");
    terminate_msg();
  }
}
void ReportSecurityFailureFallback(u32 code) {
  g_os.knlEventLog("report_securityfailure(%X) called", code);
  terminate_msg();
}
void ReportGsFailureFallback() {
  g_os.knlEventLog("__report_gsfailure() unexpectedly called in Module");
  terminate_msg();
}

int ZAVLAPI FeatureFallback(u32 feature) {
  u32 eax = 1, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
  switch (feature) {
    case 1: return (edx & (1u << 0)) == 0;   // floating-point unit absent
    case 2: return (edx >> 8) & 1;           // 8-byte compare-exchange
    case 3: return (edx >> 23) & 1;          // MMX
    case 6: return (edx >> 25) & 1;          // SSE
    case 10: return (edx >> 26) & 1;         // SSE2
    case 13: return ecx & 1;                 // SSE3
    case 14: return (ecx >> 13) & 1;         // 16-byte compare-exchange
    case 17: return (ecx >> 26) & 1;         // XSAVE
    case 8: return 1;
    default: return 0;
  }
}

template <typename T>
void Bind(void* zavl, const char* name, T& slot, T fallback) {
  void* address = zavl ? ModuleProcAddressGet(zavl, name) : nullptr;
  slot = address ? reinterpret_cast<T>(address) : fallback;
}

void BindOsServices() {
  void* zavl = ModuleOpen("ZAVL");
  Bind(zavl, "ModuleAttachProcess", g_os.moduleAttachProcess, AttachFallback);
  Bind(zavl, "ModuleDetachProcess", g_os.moduleDetachProcess, DetachFallback);
  Bind(zavl, "KnlEventLog", g_os.knlEventLog, static_cast<EventLogFn>(printf));
  Bind(zavl, "_getptd", g_os.getptd, GetPtdFallback);
  Bind(zavl, "_initptd", g_os.initptd, InitPtdFallback);
  Bind(zavl, "_zavl_lock", g_os.lock, LockFallback);
  Bind(zavl, "_zavl_unlock", g_os.unlock, LockFallback);
  Bind(zavl, "_zavl_mtinit", g_os.mtinit, MtInitFallback);
  Bind(zavl, "_zavl_mtterm", g_os.mtterm, MtTermFallback);
  Bind(zavl, "_zavl_mtinitlocknum", g_os.mtinitlocknum, MtInitLockNumFallback);
  Bind(zavl, "abort", g_os.abort, AbortFallback);
  Bind(zavl, "__security_init_cookie", g_os.securityInitCookie, InitCookieFallback);
  Bind(zavl, "@__security_check_cookie@4", g_os.securityCheckCookie, CheckCookieFallback);
  Bind(zavl, "_zavl__report_securityfailure", g_os.reportSecurityFailure,
       ReportSecurityFailureFallback);
  Bind(zavl, "__report_gsfailure", g_os.reportGsFailure, ReportGsFailureFallback);
  Bind(zavl, "EncodePointer", g_os.encodePointer, PointerFallback);
  Bind(zavl, "DecodePointer", g_os.decodePointer, PointerFallback);
  Bind(zavl, "IsProcessorFeaturePresent", g_os.isProcessorFeaturePresent, FeatureFallback);
  if (zavl) ModuleClose(zavl);
}

// The run-time library's start-up: per-task data and the frame guard. The guard changes
// here, so no guarded frame may be live across it.
__attribute__((no_stack_protector, noinline)) int RuntimeStartup() {
  if (!g_os.mtinit()) return 0;
  __stack_chk_guard = g_os.securityInitCookie();
  PerTaskData* ptd = g_os.getptd();
  if (ptd == nullptr) return 0;
  return 1;
}

}  // namespace

namespace runtime {

__attribute__((no_stack_protector)) void AttachModule(void* module) {
  BindOsServices();
  AttachRecord attach = {sizeof(AttachRecord), &g_attachCells[0], &g_attachCells[1]};
  g_os.moduleAttachProcess(&attach);
  if (!RuntimeStartup()) {
    g_os.knlEventLog("_DllMainCRTStartup() failed");
    terminate_msg();
  }
}

void DetachModule() {
  DetachRecord detach = {sizeof(DetachRecord)};
  g_os.moduleDetachProcess(&detach);
}

// Each report goes to the bound routine; should that return, the task still ends.
void ReportSecurityFailure(u32 code) {
  g_os.reportSecurityFailure(code);
  terminate_msg();
  __builtin_unreachable();
}

void ReportGsFailure() {
  g_os.reportGsFailure();
  terminate_msg();
  __builtin_unreachable();
}

void InvalidParameter() {
  g_os.knlEventLog("unhandled __invalid_parameter() called\n");
  terminate_msg();
  __builtin_unreachable();
}

void InvokeWatson() {
  g_os.knlEventLog("unhandled __invoke_watson() called\n");
  terminate_msg();
  __builtin_unreachable();
}

}  // namespace runtime

extern "C" {

// A guarded frame found its guard changed. The frame's own copy is gone by now; the bound
// check is handed a value known to differ, so that it reports the overrun its way. A check
// that returns all the same leaves the damaged guard to __report_gsfailure.
void __stack_chk_fail() {
  g_os.securityCheckCookie(~__stack_chk_guard);
  runtime::ReportGsFailure();
}

// A pure virtual call ends the task.
void __cxa_pure_virtual() {
  printf("Pure virtual function called -");
  terminate_msg();
  __builtin_unreachable();
}
}
