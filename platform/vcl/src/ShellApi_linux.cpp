#include <vcl/ShellApi.h>

#include <platform/kernel.h>
#include <platform/winerror.h>

#include "host_path.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vcl {
inline namespace ShellApi {

namespace fs = std::filesystem;

namespace {

bool EndsWithExe(const std::string& s) { return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".exe") == 0; }

std::string BaseName(const std::string& s) {
  auto slash = s.find_last_of("\\/");
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

fs::path ProgramFolder() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path();
}

// One of our own deliverables: a bare name (".exe" optional) of a program built beside this one.
bool IsOwnProgram(const std::string& file) {
  if (file.empty() || file.find_first_of("\\/") != std::string::npos) return false;
  std::string stem = EndsWithExe(file) ? file.substr(0, file.size() - 4) : file;
  fs::path candidate = ProgramFolder() / stem;
  std::error_code error;
  return fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0;
}

bool IsLink(const std::string& s) {
  for (const char* scheme : {"http://", "https://", "mailto:", "file://"})
    if (strncasecmp(s.c_str(), scheme, std::strlen(scheme)) == 0) return true;
  return false;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The desktop's opener, or the record of the request when tests ask for one.
BOOL OpenWithDesktop(const std::string& verb, const std::string& target) {
  if (const char* record = std::getenv("TROVIX_SHELL_RECORD"); record && *record) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::ofstream out(record, std::ios::app);
    out << verb << '\t' << target << '\n';
    if (!out) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TRUE;
  }
  std::string opener;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access((std::string(dir) + "/xdg-open").c_str(), X_OK) == 0) opener = std::string(dir) + "/xdg-open";
  if (opener.empty()) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return FALSE;
  }
  // The opener gets the target as one argument; no shell ever reads it.
  pid_t child = fork();
  if (child < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(target.c_str()), nullptr};
      execve(opener.c_str(), argv, environ);
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return TRUE;
}

// Starts a program by its path (or one of our own by its name) with its parameters.
BOOL ProgramRun(SHELLEXECUTEINFOA* info, const std::string& file, const std::string& params) {
  std::string commandLine = Quote(file);
  if (!params.empty()) commandLine += " " + params;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = 1;  // STARTF_USESHOWWINDOW
  startup.wShowWindow = static_cast<WORD>(info->nShow);
  PROCESS_INFORMATION process{};
  std::string directory;
  if (info->lpDirectory && *info->lpDirectory)
    directory = trovix::platform::core::HostPathForWindowsPath(info->lpDirectory).string();
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &process))
    return FALSE;
  CloseHandle(process.hThread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = process.hProcess;
  else CloseHandle(process.hProcess);
  return TRUE;
}

}  // namespace

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
  if (!info || !info->lpFile || !*info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  std::string verb = info->lpVerb ? info->lpVerb : "";
  if (!verb.empty() && strcasecmp(verb.c_str(), "open") != 0 && strcasecmp(verb.c_str(), "explore") != 0) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return FALSE;
  }
  if (verb.empty()) verb = "open";
  std::string file = info->lpFile;
  // A path in double quotation marks names the path within them.
  if (file.size() >= 2 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
  std::string params = info->lpParameters ? info->lpParameters : "";

  // The Explorer view of a folder.
  if (strcasecmp(BaseName(file).c_str(), "explorer.exe") == 0 || strcasecmp(BaseName(file).c_str(), "explorer") == 0) {
    std::string target = params;
    if (strncasecmp(target.c_str(), "/e,", 3) == 0) target = target.substr(3);  // the tree view of Explorer
    if (target.size() >= 2 && target.front() == '"' && target.back() == '"') target = target.substr(1, target.size() - 2);
    fs::path folder = target.empty() ? trovix::platform::core::HostPathForWindowsPath("C:\\")
                                     : trovix::platform::core::HostPathForWindowsPath(target);
    std::error_code error;
    if (!fs::exists(folder, error)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    return OpenWithDesktop(verb, folder.string());
  }

  if (IsOwnProgram(file)) return ProgramRun(info, file, params);
  if (IsLink(file)) return OpenWithDesktop(verb, file);

  fs::path target = trovix::platform::core::HostPathForWindowsPath(file);
  if (target.is_relative() && info->lpDirectory && *info->lpDirectory)
    target = trovix::platform::core::HostPathForWindowsPath(info->lpDirectory) / target;
  std::error_code error;
  if (!fs::exists(target, error)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // A program runs itself, started directly: never through a shell or the search path.
  if (EndsWithExe(file) && fs::is_regular_file(target, error) && access(target.c_str(), X_OK) == 0)
    return ProgramRun(info, file, params);
  return OpenWithDesktop(verb, target.string());
}

}  // namespace ShellApi
}  // namespace vcl
