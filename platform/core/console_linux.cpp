// Console control events from signals: SIGINT is Ctrl+C, SIGHUP closing the
// console, SIGTERM a shutdown. The signal handler only writes the signal number
// to a pipe; a watcher thread calls the handlers, newest first, until one
// returns TRUE. When none does, the process ends by the signal it got, which a
// waiting parent sees as the Ctrl+C exit status.
#include "kernel_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// Never destroyed: a signal may arrive while the process exits.
std::mutex& g_consoleLock = *new std::mutex;
std::vector<PHANDLER_ROUTINE>& g_handlers = *new std::vector<PHANDLER_ROUTINE>;  // registration order
bool g_ignoreCtrlC = false;  // guarded by g_consoleLock
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = write(g_signalPipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

DWORD EventForSignal(int signal) {
  switch (signal) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

void Dispatch(int signal) {
  DWORD event = EventForSignal(signal);
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard lock(g_consoleLock);
    if (event == CTRL_C_EVENT && g_ignoreCtrlC) return;
    handlers = g_handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(event)) return;
  }
  // The default handler: end the process the way the signal would have.
  std::fflush(nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void* Watch(void*) {
  for (;;) {
    unsigned char number = 0;
    ssize_t got = read(g_signalPipe[0], &number, 1);
    if (got == 1) {
      Dispatch(number);
    } else if (got == 0 || errno != EINTR) {
      return nullptr;
    }
  }
}

void InstallOnce() {
  static bool installed = [] {
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
    fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    pthread_t watcher;
    // The watcher must not take the signals itself only to write them to its own pipe.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_create(&watcher, nullptr, Watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_detach(watcher);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  InstallOnce();
  std::lock_guard lock(g_consoleLock);
  if (!HandlerRoutine) {
    g_ignoreCtrlC = Add != FALSE;
    return TRUE;
  }
  if (Add) {
    g_handlers.push_back(HandlerRoutine);
    return TRUE;
  }
  auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), HandlerRoutine);
  if (it == g_handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_handlers.erase(std::next(it).base());
  return TRUE;
}
