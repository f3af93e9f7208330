// Server common services: server lock, client-id mutex, hibernation-aware
// time-outs, event log and last-error logging, transport names.
#include "server_core.h"

#include <classlib/errtext.h>
#include <platform/eventlog.h>
#include <platform/registry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>

// Gives the rest of the server its settings, locks, deadlines and error reports. Settings come
// from the environment or the registry, and one that cannot be read gives way to a default.
// Deadlines live in a TTimeout record holding a start tick and a hibernation count, so
// TimeoutStart has to fill it before TimeoutRemaining or PollUntil reads it; both grant a fresh
// period when a hibernation fell inside the old one. Errors travel as the thread's last error:
// KOVEX_LastErrorLog turns it into text, EventReport writes the event, and both leave the code as
// they found it.
DWORD DriverOpenRetryMsDefault() {
  if (const char* text = std::getenv("TROVIX_DRIVER_OPEN_RETRY_MS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 10 && value <= 60000) return static_cast<DWORD>(value);
  }
  return 5000;
}

TServerTimings g_serverTimings;

namespace {

CRITICAL_SECTION g_serverLock;
// Guards the one initialization of the lock, whichever thread gets there first.
std::once_flag g_serverLockOnce;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kControlKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
constexpr const char* kClientIdMutexName = "KOVEX_ClientIdMutex";

}  // namespace

// On failure `*value` stays untouched. The getters below rely on this: they preload their default
// and ignore the result.
bool RegistryDwordGet(const char* keyPath, const char* name, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  DWORD data = 0;
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
  RegCloseKey(key);
  // A value of another type, or a REG_DWORD stored with fewer than four bytes, counts as missing.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(DWORD)) return false;
  *value = data;
  return true;
}

void ServerLockInit() {
  std::call_once(g_serverLockOnce, [] { InitializeCriticalSection(&g_serverLock); });
}
// Initializes on demand, so a caller need not have run ServerLockInit. The lock is recursive: a
// thread may enter again, but has to leave once for each entry.
void ServerLockEnter() {
  ServerLockInit();
  EnterCriticalSection(&g_serverLock);
}
void ServerLockLeave() { LeaveCriticalSection(&g_serverLock); }

// Opens the named mutex but does not create it, so it throws when nobody has. The handle returned
// belongs to the caller, who passes it to ClientIdMutexUnlock on the same thread, since a mutex
// can be released only by its owner.
HANDLE ClientIdMutexLock(DWORD timeoutMs) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kClientIdMutexName);
  if (!mutex) ErrorCodeThrow(GetLastError());
  DWORD wait = WaitForSingleObject(mutex, timeoutMs);
  // An abandoned mutex is still granted to the waiter, so it counts as locked; otherwise the death
  // of one holder would make this call fail while owning the mutex.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    ErrorCodeThrow(ZAV_W_TIMEOUT);
  }
  return mutex;
}

void ClientIdMutexUnlock(HANDLE mutex) {
  if (!mutex) return;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

DWORD TimeoutValueMsGet() {
  DWORD value = 10000;
  RegistryDwordGet(kServerKey, "TimeoutValueMs", &value);
  return value;
}

DWORD InfoTimeoutValueMsGet() {
  DWORD value = 20000;
  RegistryDwordGet(kServerKey, "InfoTimeoutValueMs", &value);
  return value;
}

// `missing` is what the caller wants back when the subkey has no readable Permissions value.
DWORD PermissionsGet(const char* subkey, DWORD missing) {
  std::string path = std::string(kServerKey) + "\\" + subkey;
  DWORD value = missing;
  RegistryDwordGet(path.c_str(), "Permissions", &value);
  return value;
}

DWORD RamTestLimitMbGet() {
  DWORD value = 1024;
  RegistryDwordGet(kServerKey, "RamTestLimitMB", &value);
  return value;
}

namespace {

// One value of the Control key, read when the service starts. A key or value that cannot be
// read (or, with `wanted`, is not of that type) is logged, and gives false.
bool ControlValueRead(const char* name, DWORD wanted, DWORD* type, void* data, DWORD size) {
  HKEY key = nullptr;
  char message[160];
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) {
    std::snprintf(message, sizeof message, "unable to open registry key - %s", kControlKey);
  } else {
    // The query overwrites `size` with the stored length, so the expected length is kept for the
    // check below.
    const DWORD room = size;
    status = RegQueryValueExA(key, name, nullptr, type, static_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    // With `wanted` 0 the type and length go unchecked here, and the caller judges `*type` itself.
    if (status == ERROR_SUCCESS && wanted && (*type != wanted || size != room)) status = ERROR_INVALID_DATA;
    if (status == ERROR_SUCCESS) return true;
    std::snprintf(message, sizeof message, "unable to read value %s - %s", name, kControlKey);
  }
  // KOVEX_LastErrorLog takes its code from the thread's last error, while registry calls return
  // theirs, so it is set just before logging.
  SetLastError(static_cast<DWORD>(status));
  KOVEX_LastErrorLog(message);
  return false;
}

}  // namespace

int32_t IoPriorityBoostGet() {
  DWORD raw = 0, type = 0;
  if (!ControlValueRead("IoPriorityBoost", REG_DWORD, &type, &raw, sizeof raw)) return 0;
  // The registry holds an unsigned DWORD; the cast brings negatives back, so 0xFFFFFFFF becomes
  // -1.
  const auto value = static_cast<int32_t>(raw);
  // -2 to 2 and 15 pass unchanged; anything else moves to the nearer end of the small range: 7
  // gives 2, -15 gives -2.
  if ((value >= -2 && value <= 2) || value == 15) return value;
  return value > 2 ? 2 : -2;
}

// The installer and the control application store the class as text.
DWORD ServicePriorityClassGet() {
  // 24 bytes are read; the extra byte ends a value stored without its NUL.
  char text[25] = {};
  DWORD type = 0;
  // Type 0 is passed because two string types are acceptable. Text longer than 24 bytes fails the
  // read, is logged and gives the normal class.
  if (!ControlValueRead("ServicePriorityClass", 0, &type, text, sizeof text - 1)) return NORMAL_PRIORITY_CLASS;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return NORMAL_PRIORITY_CLASS;
  if (strcasecmp(text, "low") == 0) return IDLE_PRIORITY_CLASS;
  if (strcasecmp(text, "high") == 0) return HIGH_PRIORITY_CLASS;
  if (strcasecmp(text, "realtime") == 0) return REALTIME_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

// ---- time-outs ----

DWORD HibernateCountGet() {
  TDummyDeviceAccess* access = ActiveAccess();
  return access ? access->hibernateCount.load() : 0;
}

// Compares for inequality, not order, so a counter that wraps still shows a change. Without an
// active access it answers false, and deadlines then expire normally.
bool HibernatedSince(DWORD count) {
  TDummyDeviceAccess* access = ActiveAccess();
  if (!access) return false;
  DWORD before = access->hibernateCount;
  if (!access->HibernateCount()) return false;
  (void)before;
  return access->hibernateCount.load() != count;
}

void TimeoutStart(TTimeout* record, DWORD ms, int start) {
  record->timeoutMs = ms;
  // An infinite time-out needs no start tick, as the readers of the record test for 0xFFFFFFFF
  // first.
  record->startTick = (start && ms != 0xFFFFFFFF) ? GetTickCount() : 0;
  record->hibernateCount = HibernateCountGet();
}

// Returns the milliseconds left, 0 once expired. It may rewrite the record, restarting the period
// after a hibernation.
DWORD TimeoutRemaining(TTimeout* record) {
  if (record->timeoutMs == 0xFFFFFFFF) return 0xFFFFFFFF;
  DWORD now = GetTickCount();
  // Unsigned subtraction survives the wrap of the tick counter: start 0xFFFFFF00 and now 0x100
  // give 0x200, or 512 ms.
  DWORD elapsed = now - record->startTick;
  if (elapsed < record->timeoutMs) return record->timeoutMs - elapsed;
  if (!HibernatedSince(record->hibernateCount)) return 0;
  record->startTick = now;
  // Storing the new count lets one hibernation extend the deadline only once.
  record->hibernateCount = HibernateCountGet();
  DWORD passed = GetTickCount() - now;
  return passed < record->timeoutMs ? record->timeoutMs - passed : 0;
}

int PollUntil(TTimeout* record, TPollProbe probe, DWORD wanted, void* argument1, void* argument2, DWORD stepMs) {
  // Probing before looking at the clock gives even a time-out of 0 one chance to succeed.
  if (probe(argument1, argument2) == wanted) return 1;
  for (;;) {
    DWORD remaining = 0xFFFFFFFF;
    if (record->timeoutMs != 0xFFFFFFFF) {
      DWORD elapsed = GetTickCount() - record->startTick;
      if (elapsed >= record->timeoutMs) {
        if (!HibernatedSince(record->hibernateCount)) break;
        record->startTick = GetTickCount();
        record->hibernateCount = HibernateCountGet();
        elapsed = 0;
      }
      remaining = record->timeoutMs - elapsed;
      // Reached only when a time-out of 0 was restarted after a hibernation.
      if (remaining == 0) break;
    }
    // The last sleep is cut to the time left, and a probe still follows it: 250 ms in steps of 100
    // sleeps 100, 100 and 50.
    SleepMs(stepMs < remaining ? stepMs : remaining);
    if (probe(argument1, argument2) == wanted) return 1;
  }
  LastErrorSet(1460);  // the system's time-out code
  return 0;
}

// Sleep may return slightly before the tick count has advanced by the full time, so the remainder
// is slept again.
void SleepMs(DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    DWORD passed = GetTickCount() - start;
    if (passed >= ms) return;
    Sleep(ms - passed);
  }
}

// ---- event log and errors ----

void EventReport(DWORD eventId, const char* text1, const char* text2, int type) {
  // The event log calls may change the last error, which callers still need after reporting.
  DWORD saved = GetLastError();
  HANDLE source = RegisterEventSourceA(nullptr, kServerServiceName);
  if (source) {
    static const WORD kTypes[4] = {EVENTLOG_SUCCESS, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                   EVENTLOG_ERROR_TYPE};
    LPCSTR strings[2] = {text1 ? text1 : "", text2 ? text2 : ""};
    // A negative `type` derives the event type from the top two bits of the id: an id starting
    // with hex 8 gives 2, a warning; one starting with C gives 3, an error.
    ReportEventA(source, type >= 0 ? static_cast<WORD>(type) : kTypes[eventId >> 30], 0, eventId, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
  SetLastError(saved);
}

char* LastErrorTextGet(char* buffer, DWORD size) {
  DWORD code = GetLastError();
  // Bits 24 to 27 choose the module whose texts are searched: 0xE3000008 has 3 there and goes to
  // the server module, 1460 has 0 and goes to the client module.
  HMODULE module = ((code >> 24) & 0xF) == 3 ? ServerModule() : ClientModule();
  return ErrorTextGet(module, code, buffer, size);
}

extern "C" __attribute__((visibility("default"))) void KOVEX_LastErrorLog(const char* text) {
  char message[256] = {};
  // Read before other calls can overwrite it.
  DWORD code = GetLastError();
  HMODULE module = ((code >> 24) & 0xF) == 3 ? ServerModule() : ClientModule();
  ErrorTextGet(module, code, message, sizeof message);
  EventReport(EVT_SYSTEM_ERROR, text ? text : "", message);
  SetLastError(code);
}

// Does not return, so callers such as ClientIdMutexLock go on without checking for failure.
void ErrorCodeThrow(DWORD code) {
  GException<TObjBase> exception(code);
  exception.Raise();
  // A handler that records instead of throwing still ends the operation here.
  throw GException<TObjBase>(code);
}

int ProtseqIndex(const char* name) { return trovix::rpc::ProtseqNumber(name); }

// Texts follow the table's order, not the bit values: 0x0201 gives "(enumerating ZAVs) (loading
// ZAVL) ". Bits without an entry add nothing, and a result too long for the buffer is cut.
const char* InitPhaseText(uint16_t word, char* buffer, size_t size) {
  static const struct {
    uint16_t bit;
    const char* text;
  } kPhases[] = {
      {0x0200, "(enumerating ZAVs) "},       {0x0400, "(adding ZAV devices) "},
      {0x0001, "(loading ZAVL) "},           {0x0002, "(creating custom pipes) "},
      {0x0004, "(SysInfo) "},                {0x0008, "(registry pipe info) "},
      {0x0010, "(testing RAM) "},            {0x0020, "(SysConf) "},
      {0x0040, "(loading module) "},         {0x0080, "(binding network) "},
      {0x0100, "(getting ZAVL version) "},   {0x0800, "(getting ZAVL response) "},
      {0x2000, "(initializing driver access) "},
  };
  std::string text;
  for (const auto& phase : kPhases)
    if (word & phase.bit) text += phase.text;
  std::snprintf(buffer, size, "%s", text.c_str());
  return buffer;
}

// Message boxes of a service would wait for someone at the desktop: the text
// goes to the event log and standard error instead, and the box answers OK.
// In the log, the box's heading ("Warning:", "Error:") is the event's type and
// chooses its message, and its advice to open the Event Viewer is left out:
// the reader is there. On standard error the advice names the viewer here.
extern "C" __attribute__((visibility("default"))) int KOVEX_DisplayDialog(const char* text) {
  std::string logged = text ? text : "";
  static const std::string kAdvice = " Open Event Viewer for more information.";
  // The size test comes first because the subtraction would wrap for a shorter text and make
  // compare throw.
  const bool advised =
      logged.size() >= kAdvice.size() && logged.compare(logged.size() - kAdvice.size(), kAdvice.size(), kAdvice) == 0;
  if (advised) logged.erase(logged.size() - kAdvice.size());
  std::fprintf(stderr, "Trovix Basic Service: %s%s\n", logged.c_str(),
               advised ? " Run trovixevents for more information." : "");
  std::fflush(stderr);
  static const struct {
    const char* heading;
    WORD type;
    DWORD event;
  } kHeadings[] = {{"Warning:", EVENTLOG_WARNING_TYPE, EVT_DIALOG_WARNING},
                   {"Error:", EVENTLOG_ERROR_TYPE, EVT_DIALOG_ERROR}};
  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD event = EVT_INFORMATION;
  for (const auto& heading : kHeadings) {
    if (logged.compare(0, std::strlen(heading.heading), heading.heading) != 0) continue;
    type = heading.type;
    event = heading.event;
    // Also drops the line break and indent after the heading, so "Warning:\n      Service" is
    // logged as "Service". A text with nothing after its heading becomes empty.
    logged.erase(0, logged.find_first_not_of(" \r\n", std::strlen(heading.heading)));
    break;
  }
  EventReport(event, logged.c_str(), "", type);
  return 1;
}

void InitWarningBox(const char* name, uint16_t word) {
  if (!word) return;
  char phases[256];
  char text[512];
  // KOVEX_DisplayDialog matches the leading "Warning:" and the closing advice literally; changing
  // either here changes the event's type or leaves the advice in the log.
  std::snprintf(text, sizeof text,
                "Warning:\n      %s initialization is not complete - %s. Open Event Viewer for more information.",
                name, InitPhaseText(word, phases, sizeof phases));
  KOVEX_DisplayDialog(text);
}

void ServiceInitWarningBox(uint16_t word) {
  if (!word) return;
  char phases[256];
  char text[512];
  std::snprintf(text, sizeof text,
                "Warning:\n      Service initialization is not complete - %s. Open Event Viewer for more information.",
                InitPhaseText(word, phases, sizeof phases));
  KOVEX_DisplayDialog(text);
}
