// Processes: starting programs with Windows command lines, waiting for them,
// their exit codes; the environment and the command line of this process.
#include "command_line.h"
#include "host_path.h"
#include "kernel_internal.h"
#include "scheduling_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace trovix::platform::core {

namespace {

constexpr DWORD kStatusControlCExit = 0xC000013Au;

// Windows codes for a process that a signal ended.
DWORD ExitCodeForSignal(int signal) {
  switch (signal) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP: return kStatusControlCExit;
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGABRT: return 3;
    default: return 1;
  }
}

class ProcessObject : public Waitable {
 public:
  explicit ProcessObject(pid_t pid) : pid_(pid) {}
  const char* TypeName() const override { return "Process"; }
  bool IsSignaled(ThreadState&) override { return finished_; }
  pid_t pid() const { return pid_; }

  // Guarded by WaitLock.
  bool finished_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
  std::shared_ptr<ThreadObject> firstThread_;

  void Finish(DWORD exitCode) {
    std::lock_guard lock(WaitLock());
    finished_ = true;
    exitCode_ = terminated_ ? terminateCode_ : exitCode;
    if (firstThread_) {
      firstThread_->resumeAction_ = nullptr;
      firstThread_->finished_ = true;
      firstThread_->exitCode_ = exitCode_;
      firstThread_->WakeWaiters();
    }
    WakeWaiters();
  }

 private:
  pid_t pid_;
};

// Never destroyed: threads may still start or open processes while this one exits.
std::mutex& g_processLock = *new std::mutex;
std::map<pid_t, std::weak_ptr<ProcessObject>>& g_processes = *new std::map<pid_t, std::weak_ptr<ProcessObject>>;

// A program of ours that ends through ExitProcess writes its full 32-bit code to
// the pipe its parent named in this variable; the exit status keeps only 8 bits.
constexpr const char* kExitCodeVariable = "TROVIX_EXIT_CODE_FD";

int TakeExitCodePipe() {
  const char* text = std::getenv(kExitCodeVariable);
  int fd = text ? std::atoi(text) : -1;
  unsetenv(kExitCodeVariable);
  if (fd <= 2 || fcntl(fd, F_GETFD) < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

const int g_exitCodePipe = TakeExitCodePipe();

// The command line a child was started with, word for word (quotes included);
// GetCommandLineA gives it back when it still matches the arguments.
constexpr const char* kCommandLineVariable = "TROVIX_COMMAND_LINE";

// Reaps a child of ours and records how it ended; codePipe carries the full
// exit code when the child reported it.
void WatchChild(std::shared_ptr<ProcessObject> process, int codePipe) {
  std::thread([process, codePipe] {
    int status = 0;
    pid_t result;
    do {
      result = waitpid(process->pid(), &status, 0);
    } while (result < 0 && errno == EINTR);
    DWORD code = 1;
    if (result == process->pid()) {
      if (WIFEXITED(status)) code = static_cast<DWORD>(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) code = ExitCodeForSignal(WTERMSIG(status));
      DWORD full = 0;
      if (WIFEXITED(status) && read(codePipe, &full, sizeof full) == sizeof full && (full & 0xFF) == code) {
        code = full;
      }
    }
    close(codePipe);
    process->Finish(code);
  }).detach();
}

// Watches a process that is not our child: it can be seen to end, but its exit
// status belongs to its parent.
void WatchOther(std::shared_ptr<ProcessObject> process) {
  std::thread([process] {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, process->pid(), 0));
    if (fd >= 0) {
      pollfd entry{fd, POLLIN, 0};
      while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
      }
      close(fd);
    } else {
      while (kill(process->pid(), 0) == 0 || errno == EPERM) usleep(50000);
    }
    // A child started some other way: its status can be read without reaping
    // it from whoever owns it. Others' statuses are not ours to read.
    DWORD code = 0;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(process->pid()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid == process->pid()) {
      code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status) : ExitCodeForSignal(info.si_status);
    }
    process->Finish(code);
  }).detach();
}

std::mutex& g_environmentLock = *new std::mutex;

bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

// The program to run: a host path, else in the folder of the running program,
// else on PATH. "name.exe" also finds "name", the way our programs are built.
std::filesystem::path FindProgram(const std::string& requested) {
  std::filesystem::path path = HostPathForWindowsPath(requested);
  std::vector<std::filesystem::path> names{path};
  std::string text = path.string();
  if (text.size() > 4 && strcasecmp(text.c_str() + text.size() - 4, ".exe") == 0) {
    names.push_back(text.substr(0, text.size() - 4));
  }
  for (const auto& name : names) {
    if (name.string().find('/') != std::string::npos) {
      if (IsExecutableFile(name)) return name;
      continue;
    }
    std::error_code error;
    auto programFolder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (!error && IsExecutableFile(programFolder / name)) return programFolder / name;
    const char* pathVariable = std::getenv("PATH");
    std::string folders = pathVariable ? pathVariable : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::filesystem::path folder = folders.substr(start, end - start);
      if (!folder.empty() && IsExecutableFile(folder / name)) return folder / name;
      start = end + 1;
    }
  }
  return {};
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle) {
  return LookupHandleAs<ProcessObject>(handle);
}

bool ValidPriorityClass(DWORD priorityClass) {
  switch (priorityClass) {
    case NORMAL_PRIORITY_CLASS:
    case IDLE_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS: return true;
    default: return false;
  }
}

}  // namespace

}  // namespace trovix::platform::core

using namespace trovix::platform;
using namespace trovix::platform::core;

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> arguments = SplitCommandLine(lpCommandLine ? lpCommandLine : "");
  if (arguments.empty()) arguments.push_back(lpApplicationName ? lpApplicationName : "");
  std::filesystem::path program = FindProgram(lpApplicationName ? lpApplicationName : arguments.front());
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::string folder;
  if (lpCurrentDirectory) {
    folder = HostPathForWindowsPath(lpCurrentDirectory).string();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }

  // Everything the child needs is prepared before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> environmentStorage;
  if (lpEnvironment) {
    for (const char* entry = static_cast<const char*>(lpEnvironment); *entry; entry += std::strlen(entry) + 1) {
      environmentStorage.emplace_back(entry);
    }
  } else {
    std::lock_guard lock(g_environmentLock);
    for (char** entry = environ; *entry; ++entry) environmentStorage.emplace_back(*entry);
  }
  int codePipe[2] = {-1, -1};
  if (pipe2(codePipe, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  fcntl(codePipe[0], F_SETFL, O_NONBLOCK);  // a grandchild may hold the other end
  std::erase_if(environmentStorage, [](const std::string& entry) {
    return entry.rfind(std::string(kExitCodeVariable) + "=", 0) == 0;
  });
  environmentStorage.push_back(std::string(kExitCodeVariable) + "=" + std::to_string(codePipe[1]));
  std::erase_if(environmentStorage, [](const std::string& entry) {
    return entry.rfind(std::string(kCommandLineVariable) + "=", 0) == 0;
  });
  if (lpCommandLine) environmentStorage.push_back(std::string(kCommandLineVariable) + "=" + lpCommandLine);
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& entry : environmentStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programPath = program.string();
  const bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
  // A program without its parent's console gets no console events from it.
  const bool ownSession = (dwCreationFlags & (DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NO_WINDOW)) != 0;

  int hold[2] = {-1, -1};
  int report[2] = {-1, -1};
  if ((suspended && pipe2(hold, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : {hold[0], hold[1], report[0], report[1], codePipe[0], codePipe[1]}) {
      if (fd >= 0) close(fd);
    }
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {hold[0], hold[1], report[0], report[1], codePipe[0], codePipe[1]}) {
      if (fd >= 0) close(fd);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (pid == 0) {
    // Keep only the standard streams and our pipes: handles are not
    // inherited, and a held child must not keep other processes' pipes open.
    int keep[3] = {hold[0], report[1], codePipe[1]};
    std::sort(keep, keep + 3);
    int next = 3;
    for (int fd : keep) {
      if (fd < 0) continue;
      if (fd > next) syscall(SYS_close_range, next, fd - 1, 0);
      next = fd + 1;
    }
    syscall(SYS_close_range, next, ~0u, 0);
    fcntl(codePipe[1], F_SETFD, 0);  // the exit code's way back survives exec
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (ownSession) setsid();
    if (suspended) {
      char go = 0;
      ssize_t got;
      do {
        got = read(hold[0], &go, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) _exit(1);  // nobody will ever resume it
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
      int error = errno;
      ssize_t ignored = write(report[1], &error, sizeof error);
      (void)ignored;
      _exit(127);
    }
    execve(programPath.c_str(), argv.data(), envp.data());
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  close(codePipe[1]);
  if (suspended) close(hold[0]);

  auto process = std::make_shared<ProcessObject>(pid);
  auto thread = std::make_shared<ThreadObject>(static_cast<DWORD>(pid));
  process->firstThread_ = thread;
  if (suspended) {
    thread->suspendCount_ = 1;
    // The pipe end closes with the action, also when the process ends unresumed.
    auto release = std::shared_ptr<int>(new int(hold[1]), [](int* fd) {
      close(*fd);
      delete fd;
    });
    thread->resumeAction_ = [release] {
      char go = 1;
      ssize_t ignored = write(*release, &go, 1);
      (void)ignored;
    };
  }
  if (!suspended) {
    // The report pipe closes on exec; an error code arrives when exec failed.
    int error = 0;
    ssize_t got;
    do {
      got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
      close(report[0]);
      close(codePipe[0]);
      waitpid(pid, nullptr, 0);
      SetLastError(error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : error == EACCES ? ERROR_ACCESS_DENIED
                                                                              : ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
  }
  close(report[0]);
  {
    std::lock_guard lock(g_processLock);
    g_processes[pid] = process;
  }
  WatchChild(process, codePipe[0]);
  lpProcessInformation->hProcess = InsertHandle(process);
  lpProcessInformation->hThread = InsertHandle(thread);
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  pid_t pid = static_cast<pid_t>(dwProcessId);
  if (dwProcessId == 0 || (kill(pid, 0) != 0 && errno != EPERM)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ProcessObject> process;
  {
    std::lock_guard lock(g_processLock);
    auto it = g_processes.find(pid);
    if (it != g_processes.end()) process = it->second.lock();
    if (!process) {
      process = std::make_shared<ProcessObject>(pid);
      g_processes[pid] = process;
      if (pid != getpid()) WatchOther(process);  // this process never ends while it asks
    }
  }
  return InsertHandle(process);
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == CurrentProcessPseudoHandle()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto process = ProcessFromHandle(hProcess);
  if (!process) return FALSE;
  std::lock_guard lock(WaitLock());
  *lpExitCode = process->exitCode_;
  return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (hProcess == CurrentProcessPseudoHandle()) _exit(static_cast<int>(uExitCode));
  auto process = ProcessFromHandle(hProcess);
  if (!process) return FALSE;
  {
    std::lock_guard lock(WaitLock());
    if (process->finished_) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    process->terminated_ = true;
    process->terminateCode_ = uExitCode;
  }
  if (kill(process->pid(), SIGKILL) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace trovix::platform::core {

void ProcessEndAtLoad(DWORD code) {
  if (g_exitCodePipe >= 0) {
    ssize_t ignored = write(g_exitCodePipe, &code, sizeof code);
    (void)ignored;
  }
  _exit(static_cast<int>(code & 0xFF));
}

}  // namespace trovix::platform::core

void ExitProcess(UINT uExitCode) {
  if (g_exitCodePipe >= 0) {
    DWORD code = uExitCode;
    ssize_t ignored = write(g_exitCodePipe, &code, sizeof code);
    (void)ignored;
  }
  std::exit(static_cast<int>(uExitCode));
}

HANDLE GetCurrentProcess(void) { return CurrentProcessPseudoHandle(); }

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD GetPriorityClass(HANDLE hProcess) {
  if (hProcess == CurrentProcessPseudoHandle()) return OwnPriorityClass();
  auto process = ProcessFromHandle(hProcess);
  if (!process) return 0;
  return PriorityClassOfProcess(static_cast<DWORD>(process->pid()));
}

BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  if (!ValidPriorityClass(dwPriorityClass)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess != CurrentProcessPseudoHandle()) {
    // Another process's threads take their class from that process alone.
    if (ProcessFromHandle(hProcess)) SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = SetOwnPriorityClass(dwPriorityClass);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

LPSTR GetCommandLineA(void) {
  static std::string* commandLine = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const char* given = std::getenv(kCommandLineVariable)) {
      std::vector<std::string> arguments;
      for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
      }
      if (SplitCommandLine(given) == arguments) return new std::string(given);
    }
    auto* line = new std::string;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (!line->empty()) *line += ' ';
      std::string argument = raw.substr(start, end - start);
      // The program name cannot hold a quote; quote it only for blanks.
      *line += start == 0 ? (argument.find_first_of(" \t") != std::string::npos ? "\"" + argument + "\"" : argument)
                          : QuoteArgument(argument);
      start = end + 1;
    }
    return line;
  }();
  return commandLine->data();
}

// ---- environment. Names compare without regard to case, as on Windows.

namespace {

const char* FindVariable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return value;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals && static_cast<size_t>(equals - *entry) == name.size() &&
        strncasecmp(*entry, name.c_str(), name.size()) == 0) {
      return equals + 1;
    }
  }
  return nullptr;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string value;
  {
    std::lock_guard lock(g_environmentLock);
    const char* found = FindVariable(lpName);
    if (!found) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = found;
  }
  if (!lpBuffer || nSize <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(lpBuffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!lpName || !*lpName || std::strchr(lpName, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_environmentLock);
  // Replace a variable spelt with other case rather than adding a second one.
  std::string name = lpName;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals && static_cast<size_t>(equals - *entry) == name.size() &&
        strncasecmp(*entry, name.c_str(), name.size()) == 0) {
      name.assign(*entry, name.size());
      break;
    }
  }
  if (!lpValue) {
    if (!std::getenv(name.c_str())) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    unsetenv(name.c_str());
    return TRUE;
  }
  if (setenv(name.c_str(), lpValue, 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string source = lpSrc, result;
  {
    std::lock_guard lock(g_environmentLock);
    size_t i = 0;
    while (i < source.size()) {
      size_t open = source.find('%', i);
      if (open == std::string::npos) {
        result += source.substr(i);
        break;
      }
      result += source.substr(i, open - i);
      size_t close = source.find('%', open + 1);
      if (close == std::string::npos) {
        result += source.substr(open);
        break;
      }
      std::string name = source.substr(open + 1, close - open - 1);
      const char* value = name.empty() ? nullptr : FindVariable(name);
      if (value) {
        result += value;
        i = close + 1;
      } else {
        // An unknown name stays as written; its closing % may open the next one.
        result += source.substr(open, close - open);
        i = close;
      }
    }
  }
  DWORD needed = static_cast<DWORD>(result.size() + 1);
  if (lpDst && nSize >= needed) std::memcpy(lpDst, result.c_str(), needed);
  return needed;
}
