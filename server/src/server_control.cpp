// Request 23: a control command of the form keyword [options]. Abort wakes a
// pipe; the computer's shutdown and restart go to the system; the service
// restarts through a new copy of its program; the boards get their default
// names back. Callers other than administrators and the service need the
// rights of the key Server\Control.
#include <classlib/optparse.h>
#include <classlib/privilege.h>
#include <platform/power.h>
#include <platform/registry.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>

#include <server/kovex_service.h>

#include "caller_rights.h"
#include "com_pipe.h"
#include "pipe_requests.h"
#include "registry_config.h"
#include "server_core.h"

namespace {

// Dispatches a control command: the parser splits off the keyword, the key table maps it to a
// handler, and the handler's code, 0 for success, is the request's answer. Waking a pipe and
// restoring names finish within the call. A system shutdown and a service restart only begin
// there: a separate thread carries on after the answer, so later failures reach the log and not
// the client. The restart's watcher takes the service's stop flag as its sign of success.
constexpr char kControlKey[] = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
constexpr DWORD kRestartDefaultMs = 60000;
// Suspended, so that the new copy runs nothing until the server has stopped listening.
constexpr DWORD kCreationFlags = CREATE_NO_WINDOW | CREATE_SUSPENDED;

// A DWORD of the control key, or the fallback when the key or value is missing.
DWORD ControlValueGet(const char* name, DWORD fallback) {
  // Without the value RestoreEnabled, for instance, a fallback of 0 differs from the required 1
  // and the restore stays refused.
  DWORD value = fallback;
  RegistryDwordGet(kControlKey, name, &value);
  return value;
}

// A pipe's waiting transfer returns with what it has; other handles have
// nothing to wake.
uint32_t ServerAbort(TServerHandle* handle) {
  if (TPcComPipe* pipe = HandlePipe(handle)) pipe->Wake();
  return 0;
}

DWORD WINAPI SystemShutdownThread(LPVOID parameter) {
  // The flags travel in the pointer itself, so no memory has to outlive the request that started
  // the thread.
  const auto flags = static_cast<UINT>(reinterpret_cast<uintptr_t>(parameter));
  DWORD result = 0;
  // If the privilege cannot be enabled, the system call is not tried and the privilege's error is
  // the one logged.
  if (!ShutdownPrivilegeEnable(true, nullptr) || !ExitWindowsEx(flags, SHTDN_REASON_FLAG_PLANNED)) {
    result = GetLastError();
    SetLastError(result);
    KOVEX_LastErrorLog("the computer's shutdown or restart failed");
  }
  return result;
}

// A result of 0 means that the thread was started, not that the system accepted the shutdown.
uint32_t SystemShutdownStart(TServerHandle* handle, UINT kind, TOptionParser& options) {
  if (uint32_t refused = CallerRightCheck(handle, TCallerRight::kSystemPower)) return refused;
  const char* force = options.Find("force");
  UINT flags = kind;
  // Only the word true, in any case, forces; another value is ignored. A forced reboot passes
  // EWX_REBOOT | EWX_FORCE, 2 | 4 = 6.
  if (force && strcasecmp(force, "true") == 0) flags |= EWX_FORCE;
  HANDLE thread = CreateThread(nullptr, 0, SystemShutdownThread,
                               reinterpret_cast<LPVOID>(static_cast<uintptr_t>(flags)), 0, nullptr);
  if (!thread) return ZAV_E_SERVER_CONTROL_RESOURCE;
  // Closing the handle does not end the thread; nobody waits for it.
  CloseHandle(thread);
  return 0;
}

// Waits for the service's stop; without one within the restart's time, the
// restart did not happen and the server takes calls again.
void RestartWatch(DWORD timeoutMs) {
  // The steady clock keeps the wait's length right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (ServiceStopFlag) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Catches a stop that came during the last sleep, after the loop's final check.
  if (ServiceStopFlag) return;
  // The event is logged only if listening did resume.
  if (RpcListenResume()) {
    SetLastError(ZAV_W_TIMEOUT);
    KOVEX_LastErrorLog("the service was not stopped for its restart; the server takes calls again");
  }
}

uint32_t ServiceRestartStart(TServerHandle* handle, const uint8_t* input, int32_t inputSize) {
  if (uint32_t refused = CallerRightCheck(handle, TCallerRight::kServerControl)) return refused;
  char program[261] = {};
  const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  // A length equal to the buffer's size means the path was cut off, and a cut path must not be
  // started.
  if (length == 0 || length >= sizeof program) return GetLastError() ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
  uint32_t timeoutMs = 0;
  // Copied bytewise, as the input need not be aligned; a missing or shorter input leaves 0, the
  // default.
  if (input && inputSize >= 4) std::memcpy(&timeoutMs, input, 4);
  // The path quoted, so a folder with blanks names no other program.
  std::string command = std::string("\"") + program + "\" -restart ";
  if (timeoutMs) command += std::to_string(timeoutMs);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, kCreationFlags, nullptr, nullptr, &startup,
                      &process))
    return GetLastError();
  // Listening stops only once the process exists, so a failed creation returns with the server
  // still taking calls.
  RpcListenStop();
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // An input of 15000 gives "-restart 15000" and a watch of 15000 ms; 0 adds no number and watches
  // for 60000 ms.
  const DWORD watch = timeoutMs ? timeoutMs : kRestartDefaultMs;
  try {
    std::thread(RestartWatch, watch).detach();
  } catch (const std::system_error&) {
  }
  return 0;
}

uint32_t ServerConfigRestore(TServerHandle* handle) {
  if (!CallerIsTrusted(handle) && ControlValueGet("RestoreEnabled", 0) != 1) return ZAV_E_SERVER_CONTROL_PRIVILEGE;
  HANDLE mutex = nullptr;
  try {
    // The client-id mutex is taken before the board list and released after it, on the failure
    // path too.
    mutex = ClientIdMutexLock(TimeoutValueMsGet());
  } catch (const TXBase& failure) {
    return failure.Code();
  }
  ZavListAll().Lock();
  try {
    TListRegNameInfo& names = RegNameList();
    // One count runs over both lists: with two PCI boards and one USB board, the USB board gets
    // index 2. A skipped board still uses up its index.
    unsigned index = 0;
    for (TListZavInfo* list : {&ZavListPci(), &ZavListUsb()}) {
      for (TZavInfo* board : list->items) {
        const char* name = DefaultBoardName(index++);
        if (!name || !board->registry) continue;
        TZavRegNameInfo* entry = names.FindByKey(board->registry->keyName);
        names.NameRelease(name);
        board->NameSet(name);
        std::snprintf(board->registry->name, sizeof board->registry->name, "%s", name);
        // A board without a stored entry gets its name in memory only.
        if (!entry) continue;
        std::snprintf(entry->boardName, sizeof entry->boardName, "%s", name);
        ZavNameWrite(entry->keyName, name);
      }
    }
  } catch (const TXBase& failure) {
    // Boards renamed before the failure keep their default names; nothing is rolled back.
    ZavListAll().Unlock();
    ClientIdMutexUnlock(mutex);
    return failure.Code();
  }
  ZavListAll().Unlock();
  ClientIdMutexUnlock(mutex);
  return 0;
}

// The functions from here on fit the commands to the table's one handler signature and drop what a
// command does not use.
uint32_t ServerShutdownKey(TServerHandle* handle, TOptionParser& options, const uint8_t*, int32_t) {
  return SystemShutdownStart(handle, EWX_SHUTDOWN, options);
}
uint32_t ServerRebootKey(TServerHandle* handle, TOptionParser& options, const uint8_t*, int32_t) {
  return SystemShutdownStart(handle, EWX_REBOOT, options);
}
uint32_t AbortKey(TServerHandle* handle, TOptionParser&, const uint8_t*, int32_t) { return ServerAbort(handle); }
uint32_t ServiceRestartKey(TServerHandle* handle, TOptionParser&, const uint8_t* input, int32_t inputSize) {
  return ServiceRestartStart(handle, input, inputSize);
}
uint32_t ServerConfigRestoreKey(TServerHandle* handle, TOptionParser&, const uint8_t*, int32_t) {
  return ServerConfigRestore(handle);
}

}  // namespace

// The look-up runs until the null key, so a new command goes above that row.
const TServerControlKey kServerControlKeys[] = {
    {"Abort", AbortKey},
    {"ServerShutdown", ServerShutdownKey},
    {"ServerReboot", ServerRebootKey},
    {"ServiceRestart", ServiceRestartKey},
    {"ServerConfigRestore", ServerConfigRestoreKey},
    {nullptr, nullptr},
};

uint32_t ServerControlRequest(TServerHandle* handle, const char* text, const uint8_t* input, int32_t inputSize) {
  if (!text) return ZAV_E_CONFIG_KEY_UNSUPPORTED;
  // The parser takes a writable buffer, hence the copy; it must live until the handler returns,
  // since options may point into it.
  std::string copy = text;
  TOptionParser options(copy.data());
  const char* keyword = options.Keyword();
  if (!keyword || !*keyword) return ZAV_E_CONFIG_KEY_UNSUPPORTED;
  // Keywords keep their case.
  for (const TServerControlKey* entry = kServerControlKeys; entry->key; ++entry) {
    if (std::strcmp(keyword, entry->key) == 0) return entry->handler(handle, options, input, inputSize);
  }
  return ZAV_E_CONFIG_KEY_UNSUPPORTED;
}
