// The service program's side: the dispatcher connects to scmd, which knows it
// by its process id as the program it started, runs the service main on a
// thread of its own and carries controls to the handler on the dispatcher's
// thread, as the system does.
#include <platform/kernel.h>
#include <platform/services.h>

#include "scm_protocol.h"

#include <condition_variable>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace trovix::platform::scm {
namespace {

struct StatusHandle {
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPVOID context = nullptr;
};

struct Dispatcher {
  int fd = -1;
  std::mutex writeLock;
  std::mutex lock;
  std::string serviceName;
  StatusHandle status;
  bool registered = false;
  bool mainEnded = false;
  std::condition_variable mainEndedChanged;
};

std::mutex g_dispatcherLock;
Dispatcher* g_dispatcher = nullptr;

}  // namespace
}  // namespace trovix::platform::scm

using namespace trovix::platform::scm;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard guard(g_dispatcherLock);
    if (g_dispatcher) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
  }
  int fd = ConnectToManager();
  if (fd < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  auto reply = SendFrame(fd, Writer().U32(kDispatch)) ? ReceiveFrame(fd) : std::nullopt;
  uint32_t result = reply ? reply->U32() : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (!reply || !reply->ok() || result != ERROR_SUCCESS) {
    ::close(fd);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  std::string name = reply->Str();
  uint32_t count = reply->U32();
  std::vector<std::string> arguments{name};
  for (uint32_t i = 0; i < count && reply->ok(); ++i) arguments.push_back(reply->Str());

  // An own-process service: its entry is the one of that name, else the only one.
  LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
  for (auto* entry = lpServiceStartTable; entry->lpServiceName; ++entry) {
    if (strcasecmp(entry->lpServiceName, name.c_str()) == 0) serviceMain = entry->lpServiceProc;
  }
  if (!serviceMain && !lpServiceStartTable[1].lpServiceName) serviceMain = lpServiceStartTable[0].lpServiceProc;
  if (!serviceMain) {
    ::close(fd);
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return FALSE;
  }

  auto* dispatcher = new Dispatcher;
  dispatcher->fd = fd;
  dispatcher->serviceName = name;
  {
    std::lock_guard guard(g_dispatcherLock);
    g_dispatcher = dispatcher;
  }

  std::thread mainThread([dispatcher, serviceMain, arguments] {
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    serviceMain(static_cast<DWORD>(storage.size()), argv.data());
    std::lock_guard guard(dispatcher->lock);
    dispatcher->mainEnded = true;
    dispatcher->mainEndedChanged.notify_all();
  });

  // Controls arrive here until scmd says the service has stopped or goes away.
  bool managerGone = false;
  for (;;) {
    auto frame = ReceiveFrame(fd);
    if (!frame) {
      managerGone = true;
      break;
    }
    uint32_t operation = frame->U32();
    if (operation == kDispatchEnd) break;
    if (operation != kControlRequest) continue;
    uint32_t sequence = frame->U32();
    uint32_t control = frame->U32();
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    {
      std::lock_guard guard(dispatcher->lock);
      handler = dispatcher->status.handler;
      handlerEx = dispatcher->status.handlerEx;
      context = dispatcher->status.context;
    }
    DWORD answer = ERROR_SUCCESS;
    if (handlerEx) {
      answer = handlerEx(control, 0, nullptr, context);
    } else if (handler) {
      handler(control);
    } else {
      answer = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    std::lock_guard guard(dispatcher->writeLock);
    SendFrame(fd, Writer().U32(kControlDone).U32(sequence).U32(answer));
  }

  // A manager that went away without stopping the service leaves it nobody to
  // report to: the service is asked to stop, so it still lets go of what it holds.
  std::chrono::seconds grace(5);
  if (managerGone) {
    std::unique_lock guard(dispatcher->lock);
    auto handler = dispatcher->status.handler;
    auto handlerEx = dispatcher->status.handlerEx;
    auto context = dispatcher->status.context;
    bool ended = dispatcher->mainEnded;
    guard.unlock();
    if (!ended && handlerEx) handlerEx(SERVICE_CONTROL_STOP, 0, nullptr, context);
    else if (!ended && handler) handler(SERVICE_CONTROL_STOP);
    grace = std::chrono::seconds(30);
  }
  // The service main normally returns right after its last report; give it
  // that moment, then let the program end.
  {
    std::unique_lock guard(dispatcher->lock);
    dispatcher->mainEndedChanged.wait_for(guard, grace, [&] { return dispatcher->mainEnded; });
    if (dispatcher->mainEnded) {
      guard.unlock();
      mainThread.join();
    } else {
      mainThread.detach();
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

static SERVICE_STATUS_HANDLE RegisterHandler(LPCSTR name, LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx,
                                             LPVOID context) {
  std::lock_guard guard(g_dispatcherLock);
  if (!g_dispatcher || !name || strcasecmp(name, g_dispatcher->serviceName.c_str()) != 0) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!handler && !handlerEx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard dispatcherGuard(g_dispatcher->lock);
  g_dispatcher->status.name = name;
  g_dispatcher->status.handler = handler;
  g_dispatcher->status.handlerEx = handlerEx;
  g_dispatcher->status.context = context;
  g_dispatcher->registered = true;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher->status);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  return RegisterHandler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
  return RegisterHandler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  Dispatcher* dispatcher = nullptr;
  {
    std::lock_guard guard(g_dispatcherLock);
    dispatcher = g_dispatcher;
  }
  if (!dispatcher || !dispatcher->registered ||
      hServiceStatus != reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher->status)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  const SERVICE_STATUS& status = *lpServiceStatus;
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  Writer report;
  report.U32(kStatusReport).U32(status.dwServiceType).U32(status.dwCurrentState).U32(status.dwControlsAccepted);
  report.U32(status.dwWin32ExitCode).U32(status.dwServiceSpecificExitCode).U32(status.dwCheckPoint);
  report.U32(status.dwWaitHint);
  std::lock_guard guard(dispatcher->writeLock);
  if (!SendFrame(dispatcher->fd, report)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
