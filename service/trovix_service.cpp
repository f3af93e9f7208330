// TrovixService: installs, removes, restarts and runs the Trovix service, or
// runs the server in a console. The server itself lives in TrovixServiceUtil.
#include "service_util_exports.h"

#include <platform/kernel.h>
#include <platform/message.h>
#include <platform/services.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

#ifdef TROVIX_PREVIOUS_GENERATION
char kServiceName[] = "UlonS";
#else
char kServiceName[] = "TrovixService";
#endif
const char kDisplayName[] = "Trovix Basic Service";
// The code a failed start ends the service with.
constexpr DWORD kServiceFailedExitCode = 0x8000401C;
constexpr DWORD kDefaultRestartTimeoutMs = 60000;
constexpr DWORD kPollIntervalMs = 200;

// Made before any control can arrive and kept for the life of the process, so
// a control handled while the service ends still finds it.
HANDLE g_stopEvent = nullptr;

// The text of the thread's last error. zavio32 formats the code it stored
// itself, which is not the code a failed service manager call leaves, so
// system codes are formatted here; the system's own codes (bit 29) need
// zavio32's tables.
std::string ErrorText() {
  DWORD error = GetLastError();
  char text[256] = {};
  if (!(error & 0x20000000) &&
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                     sizeof(text), nullptr) != 0) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // Bound by its ordinal, 24, as the host always binds it.
  using TextGet = decltype(&ZavLastErrorTextGetA);
  static const auto textGet = reinterpret_cast<TextGet>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("zavio32.dll"), reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(24)))));
  SetLastError(error);
  if (textGet) textGet(text, sizeof(text));
  return text;
}

// ---- time-outs ------------------------------------------------------------
// The host's own: no hibernation count, so an interval never restarts.

struct Timeout {
  DWORD startTick = 0;
  DWORD lengthMs = 0;
  DWORD hibernationCount = 0;
};

void TimeoutStart(Timeout& timeout, DWORD lengthMs) {
  timeout.startTick = GetTickCount();
  timeout.lengthMs = lengthMs;
  timeout.hibernationCount = 0;
}

bool HibernatedSince(const Timeout&) { return false; }

bool TimeoutExpired(Timeout& timeout) {
  if (HibernatedSince(timeout)) TimeoutStart(timeout, timeout.lengthMs);
  return GetTickCount() - timeout.startTick >= timeout.lengthMs;
}

// Polls every interval until the test holds; on time-out the last error is 1053.
template <typename Test>
bool PollUntil(Timeout& timeout, DWORD intervalMs, Test test) {
  for (;;) {
    if (test()) return true;
    if (TimeoutExpired(timeout)) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
    Sleep(intervalMs);
  }
}

bool ServiceIsInState(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) && status.dwCurrentState == state;
}

bool ServiceIsStopped(SC_HANDLE service) { return ServiceIsInState(service, SERVICE_STOPPED); }
bool ServiceIsRunning(SC_HANDLE service) { return ServiceIsInState(service, SERVICE_RUNNING); }

// ---- commands -------------------------------------------------------------

bool InstallCommand() {
  char path[512];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (length == 0 || length >= sizeof(path)) {
    std::printf("Unable to install %s - %s\n", kDisplayName, ErrorText().c_str());
    return false;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", ErrorText().c_str());
    return false;
  }
  // Quoted, so that a folder name with blanks cannot name another program.
  std::string binaryPath = std::string("\"") + path + "\"";
  SC_HANDLE service = CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service) {
    std::printf("%s installed.\n", kDisplayName);
    CloseServiceHandle(service);
  } else {
    std::printf("CreateService failed - %s\n", ErrorText().c_str());
  }
  CloseServiceHandle(manager);
  return service != nullptr;
}

bool RemoveCommand() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", ErrorText().c_str());
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (!service) {
    std::printf("OpenService failed - %s\n", ErrorText().c_str());
    CloseServiceHandle(manager);
    return false;
  }
  SERVICE_STATUS status{};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", kDisplayName);
    std::fflush(stdout);
    Sleep(1000);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
      std::printf(".");
      std::fflush(stdout);
      Sleep(1000);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) std::printf("\n%s stopped.\n", kDisplayName);
    else std::printf("\n%s failed to stop.\n", kDisplayName);
  }
  bool removed = DeleteService(service);
  if (removed) std::printf("%s removed.\n", kDisplayName);
  else std::printf("DeleteService failed - %s\n", ErrorText().c_str());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return removed;
}

void ServiceEnd(DWORD exitCode) {
  if (sshStatusHandle) KOVEX_ReportStatusToSCMgr(SERVICE_STOP_PENDING, exitCode, 3000);
  KOVEX_ServiceStop();
  if (sshStatusHandle) KOVEX_ReportStatusToSCMgr(SERVICE_STOPPED, exitCode, 0);
}

BOOL ConsoleCtrlHandler(DWORD controlType) {
  switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::printf("Stopping %s.\n", kDisplayName);
      if (g_stopEvent) SetEvent(g_stopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

bool ConsoleCommand() {
  std::printf("Debugging %s.\n", kDisplayName);
  if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0) {
    std::printf("***Calling setvbuf failed; Stream to stdout may be buffered\n");
  }
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stopEvent) {
    std::printf("Cannot create event\n");
    return false;
  }
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  if (KOVEX_ServiceStart()) {
    std::printf("%s is listening\n", kDisplayName);
    WaitForSingleObject(g_stopEvent, INFINITE);
    ServiceEnd(0);
    std::printf("Service stopped\n");
    return true;
  } else {
    DWORD error = GetLastError();
    std::printf("Service start fails - error code = %X\n", error);
    ServiceEnd(error);
    return false;
  }
}

void ServiceCtrl(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    KOVEX_ReportStatusToSCMgr(SERVICE_STOP_PENDING, ERROR_SUCCESS, 3000);
    if (g_stopEvent) SetEvent(g_stopEvent);
  }
  // The state is written under the library's report lock; a late report after
  // the service stopped is dropped there.
  KOVEX_ReportStatusToSCMgr(std::atomic_ref<DWORD>(ssStatus.dwCurrentState).load(), ERROR_SUCCESS, 1000);
}

void ServiceMain(DWORD, LPSTR*) {
  if (!g_stopEvent) g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stopEvent) return;
  ssStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ssStatus.dwServiceSpecificExitCode = 0;
  // A control may arrive as soon as the handler is registered, and reports with this handle.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(kServiceName, ServiceCtrl);
  if (!handle) return;
  std::atomic_ref<SERVICE_STATUS_HANDLE>(sshStatusHandle).store(handle);

  bool started = KOVEX_ReportStatusToSCMgr(SERVICE_START_PENDING, ERROR_SUCCESS, 3000);
  started = started && KOVEX_ReportStatusToSCMgr(SERVICE_START_PENDING, ERROR_SUCCESS, 3000);
  started = started && KOVEX_ServiceStart();
  if (started) {
    KOVEX_ReportStatusToSCMgr(SERVICE_RUNNING, ERROR_SUCCESS, 3000);
    WaitForSingleObject(g_stopEvent, INFINITE);
    ServiceEnd(0);
    return;
  }
  KOVEX_ReportStatusToSCMgr(SERVICE_STOP_PENDING, GetLastError(), 3000);
  KOVEX_DisplayDialog("Error:\n    Service terminates with error. Open Event Viewer for more information.");
  ServiceEnd(kServiceFailedExitCode);
}

bool RestartCommand(DWORD timeoutMs) {
  Timeout timeout;
  TimeoutStart(timeout, timeoutMs);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS) : nullptr;
  bool done = service != nullptr;
  if (done) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    TimeoutStart(timeout, timeoutMs);
    done = PollUntil(timeout, kPollIntervalMs, [&] { return ServiceIsStopped(service); });
  }
  // The manager starts the new program only once the old one has ended.
  done = done && StartServiceA(service, 0, nullptr);
  // A new service that fails at its start stops again: no need to wait on, and its cause is the failure.
  SERVICE_STATUS ended{};
  done = done && PollUntil(timeout, kPollIntervalMs, [&] {
    return ServiceIsRunning(service) ||
           (QueryServiceStatus(service, &ended) && ended.dwCurrentState == SERVICE_STOPPED);
  });
  if (done && ended.dwCurrentState == SERVICE_STOPPED) {
    done = false;
    const DWORD cause = ended.dwServiceSpecificExitCode ? ended.dwServiceSpecificExitCode : ended.dwWin32ExitCode;
    SetLastError(cause ? cause : ERROR_PROCESS_ABORTED);
  }
  DWORD error = GetLastError();
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!done) {
    // The cause is the event's second text already; the first says what failed.
    // Whoever ran it from a console reads it there too.
    SetLastError(error);
    std::printf("Unable to restart %s - %s\n", kDisplayName, ErrorText().c_str());
    std::fflush(stdout);
    SetLastError(error);
    char what[128];
    std::snprintf(what, sizeof what, "unable to restart %s", kDisplayName);
    KOVEX_LastErrorLog(what);
  }
  return done;
}

// The word after a leading "-" or "/", or nothing.
const char* Switch(const char* argument) {
  if (argument && (argument[0] == '-' || argument[0] == '/')) return argument + 1;
  return nullptr;
}

DWORD RestartTimeout(const char* text) {
  if (!text || !*text) return kDefaultRestartTimeoutMs;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || value > 0xFFFFFFFFul) return kDefaultRestartTimeoutMs;
  return static_cast<DWORD>(value);
}

}  // namespace

// Exits 1 when the command failed, so scripts see it.
int main(int argc, char** argv) {
  const char* word = argc > 1 ? Switch(argv[1]) : nullptr;
  bool done = true;
  if (word && strcasecmp(word, "install") == 0) {
    done = InstallCommand();
  } else if (word && strcasecmp(word, "remove") == 0) {
    done = RemoveCommand();
  } else if (word && strcasecmp(word, "console") == 0) {
    bConsole = 1;
    done = ConsoleCommand();
  } else if (word && strcasecmp(word, "restart") == 0) {
    done = RestartCommand(RestartTimeout(argc > 2 ? argv[2] : nullptr));
  } else {
    SERVICE_TABLE_ENTRYA table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    done = StartServiceCtrlDispatcherA(table);
    if (!done) KOVEX_LastErrorLog("StartServiceCtrlDispatcher() failed.");
  }
  return done ? 0 : 1;
}
