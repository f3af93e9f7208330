// The module's outer shape: the entry routine with its start-up binding to the operating
// system, and the three exports (versions, compatibility check, command installation).
#include "command_table.h"
#include "zavl3.h"

namespace {

constexpr u32 kBuildVersion = 152;
constexpr u32 kInterfaceVersion = 104;

struct ModuleVersionInfo {
  u32 size;
  u32 build;
  u32 interface;
};

struct CommandInfo {
  u32 size;
  u32 flags;
  u32 reserved;  // always 0x80000000
  const char* syntax;
};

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

// Run-time services the operating system may offer; each has a fallback of our own.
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
typedef void (*InitCookieFn)();
typedef void(__attribute__((fastcall)) * CheckCookieFn)(u32);
typedef void (*ReportSecurityFailureFn)(u32);
typedef void (*ReportGsFailureFn)();
typedef void*(ZAVLAPI* PointerFn)(void*);
typedef int(ZAVLAPI* FeatureFn)(u32);

u32 g_attachCells[2];
u32 g_securityCookie = 0xBB40E64Eu;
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
void InitCookieFallback() {}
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
  if (cookie != g_securityCookie) {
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

// The run-time library's start-up: per-task data and the stack-guard value.
int RuntimeStartup(void* module, u32 reason, void* reserved) {
  if (!g_os.mtinit()) return 0;
  g_os.securityInitCookie();
  PerTaskData* ptd = g_os.getptd();
  if (ptd == nullptr) return 0;
  return 1;
}

int InstallTable(void* module, const CommandEntry* table, CommandInfo& info) {
  int result = 1;
  for (const CommandEntry* row = table; row->name != nullptr; ++row) {
    info.syntax = row->syntax ? *row->syntax : nullptr;
    if (CommandInstall(module, row->name, reinterpret_cast<void*>(row->entry), &info) == 0)
      result = 0;
  }
  return result;
}

}  // namespace

extern "C" {

int ZAVLAPI ModuleEntryPoint(void* module, u32 reason, void* reserved) {
  if (reason == 1) {
    BindOsServices();
    AttachRecord attach = {sizeof(AttachRecord), &g_attachCells[0], &g_attachCells[1]};
    g_os.moduleAttachProcess(&attach);
    if (!RuntimeStartup(module, 1, nullptr)) {
      g_os.knlEventLog("_DllMainCRTStartup() failed");
      terminate_msg();
    }
  } else if (reason == 0) {
    DetachRecord detach = {sizeof(DetachRecord)};
    g_os.moduleDetachProcess(&detach);
  }
  return 1;
}

int ZAVLAPI ModuleCompatibilityCheck(u32 osVersion, u32 interfaceVersion, u32) {
  return osVersion <= 199 && interfaceVersion <= 104 ? 1 : 0;
}

int ZAVLAPI ModuleVersion(ModuleVersionInfo* info) {
  if (info->size < 12) return 0;
  info->build = kBuildVersion;
  info->interface = kInterfaceVersion;
  return 1;
}

int ZAVLAPI ModuleInstall(void* module) {
  CommandInfo info = {sizeof(CommandInfo), 0, 0x80000000u, nullptr};
  int main = InstallTable(module, kMainCommands, info);
  info.flags = 0x4000;
  int spectral = InstallTable(module, kSpectralCommands, info);
  return main && spectral;
}

// A pure virtual call ends the task.
void __cxa_pure_virtual() {
  printf("Pure virtual function called -");
  terminate_msg();
}
}
