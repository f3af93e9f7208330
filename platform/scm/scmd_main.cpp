// scmd: the service control manager of a system root. It keeps the service
// database in the registry (SYSTEM\CurrentControlSet\Services), starts service
// programs, follows their reported state and their processes, and carries
// controls to them. Callers are told apart by their socket's peer credentials.
//
// Environment: TROVIX_SCM_TIMEOUT_MS, how long a started program may take to
// reach its dispatcher and a handler to return (default 30000).
#include <platform/devhost_protocol.h>
#include <platform/files.h>
#include <platform/identity.h>
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/ntstatus.h>
#include <platform/power.h>
#include <platform/registry.h>
#include <platform/root.h>
#include <platform/security.h>
#include <platform/services.h>

#include "scm_protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace trovix::platform::scm {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// Event 7034 of the manager's source, with its error severity bits.
constexpr DWORD kEventServiceTerminatedUnexpectedly = 0xC0001B7A;

std::chrono::milliseconds g_timeout{30000};

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- the database -------------------------------------------------------

struct Config {
  std::string name;  // as stored
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::string imagePath, group, dependencies, account, displayName;
  std::optional<std::string> description;
  bool deleteFlag = false;
};

class Key {
 public:
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::optional<DWORD> ReadDword(HKEY key, const char* name) {
  DWORD value = 0, size = sizeof(value), type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> ReadText(HKEY key, const char* name) {
  DWORD size = 0, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::string text(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(size);
  if (type != REG_MULTI_SZ) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
  }
  return text;
}

void WriteDword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

void WriteText(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
}

// Who may do what with a service: its stored access list, else administrators
// everything and everyone reading.
constexpr const char* kDefaultServiceSecurity = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)";
const GENERIC_MAPPING kServiceMapping = {
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
    READ_CONTROL | SERVICE_CHANGE_CONFIG,
    READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS};

std::string DescriptorFromText(const std::string& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &descriptor, &size)) {
    return {};
  }
  std::string bytes(static_cast<const char*>(descriptor), size);
  LocalFree(descriptor);
  return bytes;
}

std::string ServiceDescriptor(const std::string& name) {
  Key key;
  std::string path = std::string(kServicesKey) + "\\" + name + "\\Security";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS) {
    DWORD size = 0, type = 0;
    if (RegQueryValueExA(key.get(), "Security", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
      std::string bytes(size, '\0');
      if (RegQueryValueExA(key.get(), "Security", nullptr, &type, reinterpret_cast<LPBYTE>(bytes.data()), &size) ==
              ERROR_SUCCESS &&
          IsValidSecurityDescriptor(bytes.data())) {
        return bytes;
      }
    }
  }
  return DescriptorFromText(kDefaultServiceSecurity);
}

bool StoreServiceDescriptor(const std::string& name, const std::string& bytes) {
  Key key;
  std::string path = std::string(kServicesKey) + "\\" + name + "\\Security";
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExA(key.get(), "Security", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

std::optional<Config> LoadConfig(const std::string& name) {
  Key key;
  std::string path = std::string(kServicesKey) + "\\" + name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return std::nullopt;
  Config config;
  config.name = name;
  if (auto value = ReadDword(key.get(), "Type")) config.type = *value;
  if (auto value = ReadDword(key.get(), "Start")) config.start = *value;
  if (auto value = ReadDword(key.get(), "ErrorControl")) config.errorControl = *value;
  if (auto value = ReadDword(key.get(), "DeleteFlag")) config.deleteFlag = *value != 0;
  config.imagePath = ReadText(key.get(), "ImagePath").value_or("");
  config.group = ReadText(key.get(), "Group").value_or("");
  config.dependencies = ReadText(key.get(), "DependOnService").value_or("");
  config.account = ReadText(key.get(), "ObjectName").value_or("");
  config.displayName = ReadText(key.get(), "DisplayName").value_or(name);
  config.description = ReadText(key.get(), "Description");
  // Keys of drivers and other entries without a program are not services of ours.
  return config;
}

bool StoreConfig(const Config& config) {
  Key key;
  std::string path = std::string(kServicesKey) + "\\" + config.name;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  WriteDword(key.get(), "Type", config.type);
  WriteDword(key.get(), "Start", config.start);
  WriteDword(key.get(), "ErrorControl", config.errorControl);
  WriteText(key.get(), "ImagePath", config.imagePath, REG_EXPAND_SZ);
  WriteText(key.get(), "DisplayName", config.displayName);
  WriteText(key.get(), "ObjectName", config.account);
  if (!config.group.empty()) WriteText(key.get(), "Group", config.group);
  else RegDeleteValueA(key.get(), "Group");
  if (!config.dependencies.empty()) {
    RegSetValueExA(key.get(), "DependOnService", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(config.dependencies.data()),
                   static_cast<DWORD>(config.dependencies.size()));
  } else {
    RegDeleteValueA(key.get(), "DependOnService");
  }
  if (config.description && !config.description->empty()) WriteText(key.get(), "Description", *config.description);
  else RegDeleteValueA(key.get(), "Description");
  if (config.deleteFlag) WriteDword(key.get(), "DeleteFlag", 1);
  RegFlushKey(key.get());
  return true;
}

std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  Key key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof(name);
    if (RegEnumKeyExA(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// ---- running state ------------------------------------------------------

struct Peer {
  int fd = -1;
  std::mutex writeLock;
};

struct Service {
  std::string name;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  pid_t pid = 0;                    // the program of the current run
  std::set<pid_t> exiting;          // programs that reported stopped and have not yet ended
  std::shared_ptr<Peer> dispatcher; // the current run's dispatcher connection
  uint64_t dispatcherConnects = 0;  // counts connections, so a start sees one that already ended
  bool markedForDelete = false;
  int openHandles = 0;
  std::vector<std::string> startArguments;
  uint32_t controlSequence = 0;
  std::map<uint32_t, DWORD> controlsDone;
  uint32_t unexpectedEnds = 0;      // runs that ended without reporting their stop
};

std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::string, std::shared_ptr<Service>> g_services;  // by lower-case name
std::atomic<bool> g_stopping{false};

// The running state of a service of the database; the caller holds g_lock.
std::shared_ptr<Service> ServiceState(const std::string& name) {
  auto& slot = g_services[Lower(name)];
  if (!slot) {
    slot = std::make_shared<Service>();
    slot->name = name;
  }
  return slot;
}

void RefreshDriverStatus(Service& service);

bool IsDriver(const Service& service) {
  return service.status.dwServiceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER);
}

// Removes a service marked for delete once it is stopped and no handle names it;
// devhost lets a deleted driver service's driver go when no board uses it, and
// until then the service stays, marked. True when it was removed.
bool DeleteWhenUnused(const std::shared_ptr<Service>& service) {
  if (!service->markedForDelete || service->openHandles > 0) return false;
  if (IsDriver(*service)) RefreshDriverStatus(*service);
  if (service->status.dwCurrentState != SERVICE_STOPPED) return false;
  Key key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, key.out()) == ERROR_SUCCESS) {
    RegDeleteTreeA(key.get(), service->name.c_str());
    RegDeleteKeyA(key.get(), service->name.c_str());
  }
  g_services.erase(Lower(service->name));
  return true;
}

// A line for the console scmd runs in when a service comes up or goes down.
void Announce(const Service& service, const char* what, pid_t pid) {
  std::printf("scmd: %s %s (process %d)\n", service.name.c_str(), what, static_cast<int>(pid));
  std::fflush(stdout);
}

void SendDispatchEnd(const std::shared_ptr<Peer>& peer) {
  if (!peer) return;
  std::lock_guard guard(peer->writeLock);
  SendFrame(peer->fd, Writer().U32(kDispatchEnd));
}

// ---- starting programs --------------------------------------------------

std::filesystem::path ProgramFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// The program and arguments of an ImagePath: a Windows path maps into the root,
// a host path stays, a bare name is a program beside scmd.
// "%SystemRoot%" (as installers write ImagePath) names the windows folder.
std::optional<std::vector<std::string>> CommandOf(const std::string& configuredPath) {
  std::string imagePath = configuredPath;
  constexpr std::string_view kSystemRoot = "%SystemRoot%";
  if (imagePath.size() >= kSystemRoot.size() &&
      strncasecmp(imagePath.c_str(), kSystemRoot.data(), kSystemRoot.size()) == 0) {
    char windows[MAX_PATH] = {};
    UINT length = GetWindowsDirectoryA(windows, sizeof windows);
    if (length == 0 || length >= sizeof windows) return std::nullopt;
    imagePath.replace(0, kSystemRoot.size(), windows, length);
  }
  std::vector<std::string> words;
  size_t position = 0;
  while (position < imagePath.size()) {
    while (position < imagePath.size() && imagePath[position] == ' ') ++position;
    if (position >= imagePath.size()) break;
    std::string word;
    if (imagePath[position] == '"') {
      size_t end = imagePath.find('"', position + 1);
      if (end == std::string::npos) end = imagePath.size();
      word = imagePath.substr(position + 1, end - position - 1);
      position = end + 1;
    } else {
      size_t end = imagePath.find(' ', position);
      if (end == std::string::npos) end = imagePath.size();
      word = imagePath.substr(position, end - position);
      position = end;
    }
    words.push_back(word);
  }
  if (words.empty()) return std::nullopt;
  std::string program = words[0];
  std::filesystem::path host;
  if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos) {
    host = ProgramFolder() / program;
    if (access(host.c_str(), X_OK) != 0 && host.extension() == ".exe") host.replace_extension();
  } else if (program[0] == '/') {
    host = program;
  } else {
    host = HostPathFromWindowsPath(program);
    if (!host.empty() && access(host.c_str(), X_OK) != 0 && host.extension() == ".exe") host.replace_extension();
  }
  if (host.empty() || access(host.c_str(), X_OK) != 0) return std::nullopt;
  words[0] = host.string();
  return words;
}

// The System log's record of a service that ended without reporting its stop,
// as the manager writes it: the display name and how often it happened.
void UnexpectedEndLog(const std::string& displayName, uint32_t count) {
  HANDLE source = RegisterEventSourceA(nullptr, "Service Control Manager");
  if (!source) return;
  const std::string times = std::to_string(count);
  const char* strings[] = {displayName.c_str(), times.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kEventServiceTerminatedUnexpectedly, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void WatchProcess(std::shared_ptr<Service> service, pid_t pid) {
  std::thread([service, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    uint32_t unexpected = 0;
    std::string name;
    {
      std::lock_guard guard(g_lock);
      service->exiting.erase(pid);
      if (service->pid == pid) {
        service->pid = 0;
        if (service->status.dwCurrentState != SERVICE_STOPPED) {
          // Died without reporting its stop.
          service->status.dwCurrentState = SERVICE_STOPPED;
          service->status.dwControlsAccepted = 0;
          service->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
          service->status.dwCheckPoint = 0;
          service->status.dwWaitHint = 0;
          Announce(*service, "ended without stopping", pid);
          unexpected = ++service->unexpectedEnds;
          name = service->name;
        }
        if (service->dispatcher) ::shutdown(service->dispatcher->fd, SHUT_RDWR);
        service->dispatcher.reset();
        DeleteWhenUnused(service);
      }
      g_changed.notify_all();
    }
    // Written outside the manager's lock: the log is a file, and a slow disk
    // must not hold up the other services.
    if (unexpected) {
      auto config = LoadConfig(name);
      UnexpectedEndLog(config ? config->displayName : name, unexpected);
    }
  }).detach();
}

DWORD Start(const std::shared_ptr<Service>& service, const std::vector<std::string>& arguments,
            std::unique_lock<std::mutex>& guard) {
  auto config = LoadConfig(service->name);
  if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (service->markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (service->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  auto command = CommandOf(config->imagePath);
  if (!command) return ERROR_FILE_NOT_FOUND;

  // A program that reported its stop lets go of what it holds only when it
  // ends: the next one starts after that.
  auto deadline = std::chrono::steady_clock::now() + g_timeout;
  if (!g_changed.wait_until(guard, deadline, [&] { return service->exiting.empty(); })) {
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  if (service->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

  std::vector<char*> argv;
  for (auto& word : *command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (pid == 0) {
    // Its own session: a terminal's Ctrl+C is for scmd, which stops its services.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  service->pid = pid;
  uint64_t connectsBefore = service->dispatcherConnects;
  service->status = SERVICE_STATUS{config->type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  service->controlsDone.clear();
  service->startArguments = arguments;
  WatchProcess(service, pid);
  g_changed.notify_all();

  // The start is done when the program's dispatcher has connected, even if the
  // service has failed and ended since: its stop is reported in its status.
  deadline = std::chrono::steady_clock::now() + g_timeout;
  auto connected = [&] { return service->dispatcherConnects != connectsBefore; };
  g_changed.wait_until(guard, deadline, [&] { return connected() || service->pid != pid; });
  if (connected()) return ERROR_SUCCESS;
  if (service->pid == pid) {
    kill(pid, SIGKILL);
    g_changed.wait(guard, [&] { return service->pid != pid; });
    service->status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return service->status.dwWin32ExitCode ? service->status.dwWin32ExitCode : ERROR_PROCESS_ABORTED;
}

DWORD Control(const std::shared_ptr<Service>& service, DWORD control, std::unique_lock<std::mutex>& guard) {
  if (control == 0 || (control > SERVICE_CONTROL_SHUTDOWN && control < 128) || control > 255) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD state = service->status.dwCurrentState;
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // Pending states accept nothing; otherwise a control needs its acceptance bit.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || !service->dispatcher) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  DWORD accepted = service->status.dwControlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
      (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN))) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  uint32_t sequence = ++service->controlSequence;
  auto dispatcher = service->dispatcher;
  {
    std::lock_guard writeGuard(dispatcher->writeLock);
    if (!SendFrame(dispatcher->fd, Writer().U32(kControlRequest).U32(sequence).U32(control))) {
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + g_timeout;
  bool answered = g_changed.wait_until(guard, deadline, [&] {
    return service->controlsDone.count(sequence) || service->dispatcher != dispatcher;
  });
  if (!answered) return ERROR_SERVICE_REQUEST_TIMEOUT;
  service->controlsDone.erase(sequence);
  return ERROR_SUCCESS;
}

// A driver service runs while devhost holds its driver; devhost stops it.
enum DriverServiceAction : uint32_t { kDriverQuery = 0, kDriverStop = 1, kDriverStopWhenUnused = 2 };

void RefreshDriverStatus(Service& service) {
  bool loaded = devhost::DriverServiceRequest(kDriverQuery, service.name) == STATUS_SUCCESS;
  service.status.dwCurrentState = loaded ? SERVICE_RUNNING : SERVICE_STOPPED;
  service.status.dwControlsAccepted = loaded ? SERVICE_ACCEPT_STOP : 0;
}

DWORD ControlDriver(Service& service, DWORD control) {
  RefreshDriverStatus(service);
  if (service.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
  NTSTATUS status = devhost::DriverServiceRequest(kDriverStop, service.name);
  RefreshDriverStatus(service);
  if (status == STATUS_INVALID_DEVICE_STATE) return ERROR_INVALID_SERVICE_CONTROL;  // a board of it is started
  if (status == STATUS_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
  return service.status.dwCurrentState == SERVICE_STOPPED ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

void StopEverything() {
  std::unique_lock guard(g_lock);
  std::vector<std::shared_ptr<Service>> running;
  for (auto& [name, service] : g_services) {
    if (service->pid) running.push_back(service);
  }
  for (auto& service : running) {
    if (Control(service, SERVICE_CONTROL_STOP, guard) != ERROR_SUCCESS && service->pid) kill(service->pid, SIGTERM);
  }
  auto allEnded = [&] {
    for (auto& service : running) {
      if (service->pid || !service->exiting.empty()) return false;
    }
    return true;
  };
  if (!g_changed.wait_for(guard, g_timeout, allEnded)) {
    for (auto& service : running) {
      if (service->pid) kill(service->pid, SIGKILL);
      for (pid_t pid : service->exiting) kill(pid, SIGKILL);
    }
    g_changed.wait_for(guard, std::chrono::seconds(5), allEnded);
  }
}

// ---- callers ------------------------------------------------------------

CallerIdentity PeerIdentity(int fd) {
  CallerIdentity identity;
  if (!local::PeerIdentity(fd, identity)) identity.anonymous = true;
  return identity;
}

constexpr DWORD kManagerReadRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kMaximumAllowed = 0x02000000;

DWORD MapManagerRights(DWORD access, bool administrator) {
  if (access & GENERIC_READ) access |= kManagerReadRights;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & kMaximumAllowed) access |= administrator ? SC_MANAGER_ALL_ACCESS : kManagerReadRights;
  return (access | SC_MANAGER_CONNECT) & SC_MANAGER_ALL_ACCESS;
}

// The rights a creator's handle gets: what it asked for, generic rights mapped.
DWORD MapServiceRights(DWORD access) {
  if (access & GENERIC_READ) access |= kServiceMapping.GenericRead;
  if (access & GENERIC_WRITE) access |= kServiceMapping.GenericWrite;
  if (access & GENERIC_EXECUTE) access |= kServiceMapping.GenericExecute;
  if (access & (GENERIC_ALL | kMaximumAllowed)) access |= SERVICE_ALL_ACCESS;
  return access & SERVICE_ALL_ACCESS;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string::npos;
}

Writer& StatusFields(Writer& writer, const Service& service) {
  const SERVICE_STATUS& status = service.status;
  writer.U32(status.dwServiceType).U32(status.dwCurrentState).U32(status.dwControlsAccepted);
  writer.U32(status.dwWin32ExitCode).U32(status.dwServiceSpecificExitCode).U32(status.dwCheckPoint);
  writer.U32(status.dwWaitHint).U32(service.pid > 0 ? static_cast<uint32_t>(service.pid) : 0).U32(0);
  return writer;
}

struct OpenHandle {
  std::shared_ptr<Service> service;
  DWORD access = 0;
};

void ServeDispatcher(int fd, const CallerIdentity& peer) {
  auto connection = std::make_shared<Peer>();
  connection->fd = fd;
  std::shared_ptr<Service> service;
  {
    std::lock_guard guard(g_lock);
    for (auto& [name, candidate] : g_services) {
      if (candidate->pid == peer.pid && candidate->status.dwCurrentState == SERVICE_START_PENDING &&
          !candidate->dispatcher) {
        service = candidate;
      }
    }
    if (!service) {
      SendFrame(fd, Writer().U32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
      return;
    }
    Writer reply;
    reply.U32(ERROR_SUCCESS).Str(service->name).U32(static_cast<uint32_t>(service->startArguments.size()));
    for (auto& argument : service->startArguments) reply.Str(argument);
    std::lock_guard writeGuard(connection->writeLock);
    if (!SendFrame(fd, reply)) return;
    service->dispatcher = connection;
    ++service->dispatcherConnects;
    g_changed.notify_all();
  }
  for (;;) {
    auto frame = ReceiveFrame(fd);
    std::lock_guard guard(g_lock);
    bool current = service->dispatcher == connection;
    if (!frame) {
      if (current) service->dispatcher.reset();
      g_changed.notify_all();
      return;
    }
    uint32_t operation = frame->U32();
    if (!current) continue;
    if (operation == kControlDone) {
      uint32_t sequence = frame->U32();
      service->controlsDone[sequence] = frame->U32();
    } else if (operation == kStatusReport) {
      SERVICE_STATUS status;
      status.dwServiceType = frame->U32();
      status.dwCurrentState = frame->U32();
      status.dwControlsAccepted = frame->U32();
      status.dwWin32ExitCode = frame->U32();
      status.dwServiceSpecificExitCode = frame->U32();
      status.dwCheckPoint = frame->U32();
      status.dwWaitHint = frame->U32();
      if (!frame->ok()) continue;
      if (status.dwCurrentState == SERVICE_RUNNING && service->status.dwCurrentState != SERVICE_RUNNING) {
        Announce(*service, "running", service->pid);
      } else if (status.dwCurrentState == SERVICE_STOPPED) {
        Announce(*service, "stopped", service->pid);
      }
      service->status = status;
      if (status.dwCurrentState == SERVICE_STOPPED) {
        // Stopped now; the program still ends on its own.
        service->status.dwControlsAccepted = 0;
        if (service->pid) service->exiting.insert(service->pid);
        service->pid = 0;
        service->dispatcher.reset();
        SendDispatchEnd(connection);
        DeleteWhenUnused(service);
      }
    }
    g_changed.notify_all();
  }
}

// One caller's connection: its manager rights and the service handles it
// opened. Each request has its handler; every handler runs under g_lock and
// writes its reply.
class CallerSession {
 public:
  CallerSession(const CallerIdentity& peer, DWORD managerAccess) : peer_(peer), managerAccess_(managerAccess) {}
  ~CallerSession() {
    std::lock_guard guard(g_lock);
    for (auto& [id, handle] : handles_) {
      --handle.service->openHandles;
      DeleteWhenUnused(handle.service);
    }
  }

  // The reply to one request.
  Writer Handle(Reader& frame) {
    uint32_t operation = frame.U32();
    std::unique_lock guard(g_lock);
    Writer reply;
    if (operation == kCreateService) {
      CreateService(frame, reply);
      return reply;
    }
    if (operation == kOpenService) {
      OpenService(frame, reply);
      return reply;
    }
    uint32_t id = frame.U32();
    auto found = handles_.find(id);
    if (found == handles_.end() || !frame.ok()) {
      if (operation == kControlService) {
        Service none;
        StatusFields(reply.U32(ERROR_INVALID_HANDLE), none);
      } else {
        reply.U32(ERROR_INVALID_HANDLE);
      }
      return reply;
    }
    Request request{frame, reply, found->second.service, found->second.access, guard};
    switch (operation) {
      case kCloseService:
        --request.service->openHandles;
        handles_.erase(found);
        DeleteWhenUnused(request.service);
        reply.U32(ERROR_SUCCESS);
        break;
      case kQueryStatus: QueryStatus(request); break;
      case kQueryConfig: QueryConfig(request); break;
      case kGetDescription: GetDescription(request); break;
      case kSetDescription: SetDescription(request); break;
      case kChangeConfig: ChangeConfig(request); break;
      case kStartService: StartService(request); break;
      case kControlService: ControlService(request); break;
      case kSetSecurity: SetSecurity(request); break;
      case kGetSecurity: GetSecurity(request); break;
      case kDeleteService: DeleteService(request); break;
      default: reply.U32(ERROR_INVALID_FUNCTION);
    }
    return reply;
  }

 private:
  // A request on an open service handle.
  struct Request {
    Reader& frame;
    Writer& reply;
    std::shared_ptr<Service> service;
    DWORD access;
    std::unique_lock<std::mutex>& guard;
    bool Allowed(DWORD right) const { return (access & right) == right; }
  };

  uint32_t OpenHandle(const std::shared_ptr<Service>& service, DWORD access) {
    ++service->openHandles;
    handles_[nextHandle_] = ::trovix::platform::scm::OpenHandle{service, access};
    return nextHandle_++;
  }

  void CreateService(Reader& frame, Writer& reply) {
    Config config;
    config.name = frame.Str();
    config.displayName = frame.Str();
    DWORD access = frame.U32();
    config.type = frame.U32();
    config.start = frame.U32();
    config.errorControl = frame.U32();
    config.imagePath = frame.Str();
    config.group = frame.Str();
    config.dependencies = frame.Str();
    config.account = frame.Str();
    if (!frame.ok()) {
      reply.U32(ERROR_INVALID_PARAMETER);
      return;
    }
    if (!ValidName(config.name)) {
      reply.U32(ERROR_INVALID_NAME);
      return;
    }
    auto existing = LoadConfig(config.name);
    auto state = g_services.count(Lower(config.name)) ? g_services[Lower(config.name)] : nullptr;
    if (!(managerAccess_ & SC_MANAGER_CREATE_SERVICE)) reply.U32(ERROR_ACCESS_DENIED);
    else if (existing && (existing->deleteFlag || (state && state->markedForDelete))) {
      reply.U32(ERROR_SERVICE_MARKED_FOR_DELETE);
    } else if (existing) reply.U32(ERROR_SERVICE_EXISTS);
    else if (!(config.type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS | SERVICE_KERNEL_DRIVER |
                              SERVICE_FILE_SYSTEM_DRIVER)) ||
             config.start > SERVICE_DISABLED || config.errorControl > SERVICE_ERROR_CRITICAL ||
             config.imagePath.empty()) {
      reply.U32(ERROR_INVALID_PARAMETER);
    } else if (!StoreConfig(config)) reply.U32(ERROR_ACCESS_DENIED);
    else {
      auto service = ServiceState(config.name);
      service->status.dwServiceType = config.type;
      reply.U32(ERROR_SUCCESS).U32(OpenHandle(service, MapServiceRights(access)));
    }
  }

  void OpenService(Reader& frame, Writer& reply) {
    std::string name = frame.Str();
    DWORD access = frame.U32();
    if (!frame.ok()) {
      reply.U32(ERROR_INVALID_PARAMETER);
      return;
    }
    if (!ValidName(name)) {
      reply.U32(ERROR_INVALID_NAME);
      return;
    }
    auto existing = LoadConfig(name);
    ACCESS_MASK granted = 0;
    if (!existing) {
      reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
    } else if (!AccessCheckDescriptor(ServiceDescriptor(existing->name).data(), access, kServiceMapping, peer_,
                                      &granted)) {
      reply.U32(ERROR_ACCESS_DENIED);
    } else {
      auto service = ServiceState(existing->name);
      service->markedForDelete = service->markedForDelete || existing->deleteFlag;
      service->status.dwServiceType = existing->type;
      // A marked driver service goes once devhost has let its driver go.
      if (DeleteWhenUnused(service)) reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
      else reply.U32(ERROR_SUCCESS).U32(OpenHandle(service, granted & SERVICE_ALL_ACCESS));
    }
  }

  static void QueryStatus(Request& r) {
    if (!r.Allowed(SERVICE_QUERY_STATUS)) r.reply.U32(ERROR_ACCESS_DENIED);
    else {
      if (IsDriver(*r.service)) RefreshDriverStatus(*r.service);
      StatusFields(r.reply.U32(ERROR_SUCCESS), *r.service);
    }
  }

  static void QueryConfig(Request& r) {
    auto config = LoadConfig(r.service->name);
    if (!r.Allowed(SERVICE_QUERY_CONFIG)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (!config) r.reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
    else {
      r.reply.U32(ERROR_SUCCESS).U32(config->type).U32(config->start).U32(config->errorControl);
      r.reply.Str(config->imagePath).Str(config->group).Str(config->dependencies).Str(config->account);
      r.reply.Str(config->displayName);
    }
  }

  static void GetDescription(Request& r) {
    auto config = LoadConfig(r.service->name);
    if (!r.Allowed(SERVICE_QUERY_CONFIG)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (!config) r.reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
    else r.reply.U32(ERROR_SUCCESS).OptStr(config->description ? config->description->c_str() : nullptr);
  }

  // The configuration a change may be made to; none (and the reply given) when it may not.
  static std::optional<Config> ChangeableConfig(Request& r) {
    auto config = LoadConfig(r.service->name);
    if (!r.Allowed(SERVICE_CHANGE_CONFIG)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (!config) r.reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
    else if (r.service->markedForDelete) r.reply.U32(ERROR_SERVICE_MARKED_FOR_DELETE);
    else return config;
    return std::nullopt;
  }

  static void SetDescription(Request& r) {
    auto config = ChangeableConfig(r);
    if (!config) return;
    config->description = r.frame.Str();
    r.reply.U32(StoreConfig(*config) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  }

  static void ChangeConfig(Request& r) {
    auto config = ChangeableConfig(r);
    if (!config) return;
    Reader& frame = r.frame;
    DWORD type = frame.U32(), start = frame.U32(), errorControl = frame.U32();
    auto imagePath = frame.OptStr();
    auto group = frame.OptStr();
    auto dependencies = frame.OptStr();
    auto account = frame.OptStr();
    auto displayName = frame.OptStr();
    if ((type != SERVICE_NO_CHANGE && !(type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS |
                                                SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER))) ||
        (start != SERVICE_NO_CHANGE && start > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
        (imagePath && imagePath->empty()) || !frame.ok()) {
      r.reply.U32(ERROR_INVALID_PARAMETER);
      return;
    }
    if (type != SERVICE_NO_CHANGE) config->type = type;
    if (start != SERVICE_NO_CHANGE) config->start = start;
    if (errorControl != SERVICE_NO_CHANGE) config->errorControl = errorControl;
    if (imagePath) config->imagePath = *imagePath;
    if (group) config->group = *group;
    if (dependencies) config->dependencies = *dependencies;
    if (account) config->account = *account;
    if (displayName) config->displayName = *displayName;
    r.reply.U32(StoreConfig(*config) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  }

  static void StartService(Request& r) {
    uint32_t count = r.frame.U32();
    std::vector<std::string> arguments;
    for (uint32_t i = 0; i < count && r.frame.ok(); ++i) arguments.push_back(r.frame.Str());
    if (!r.Allowed(SERVICE_START)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (!r.frame.ok()) r.reply.U32(ERROR_INVALID_PARAMETER);
    else r.reply.U32(Start(r.service, arguments, r.guard));
  }

  static void ControlService(Request& r) {
    DWORD control = r.frame.U32();
    DWORD right = control == SERVICE_CONTROL_STOP                                       ? SERVICE_STOP
                  : control == SERVICE_CONTROL_INTERROGATE                              ? SERVICE_INTERROGATE
                  : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                                                                                        : SERVICE_USER_DEFINED_CONTROL;
    DWORD result = !r.Allowed(right)        ? ERROR_ACCESS_DENIED
                   : IsDriver(*r.service) ? ControlDriver(*r.service, control)
                                          : Control(r.service, control, r.guard);
    StatusFields(r.reply.U32(result), *r.service);
  }

  static void SetSecurity(Request& r) {
    DWORD information = r.frame.U32();
    std::string text = r.frame.Str();
    if (!r.Allowed(WRITE_DAC)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (r.service->markedForDelete) r.reply.U32(ERROR_SERVICE_MARKED_FOR_DELETE);
    else if (!(information & DACL_SECURITY_INFORMATION)) r.reply.U32(ERROR_SUCCESS);  // only the access list is kept
    else if (std::string bytes = DescriptorFromText(text); bytes.empty()) r.reply.U32(ERROR_INVALID_PARAMETER);
    else if (!StoreServiceDescriptor(r.service->name, bytes)) r.reply.U32(ERROR_ACCESS_DENIED);
    else r.reply.U32(ERROR_SUCCESS);
  }

  static void GetSecurity(Request& r) {
    DWORD information = r.frame.U32();
    std::string stored = ServiceDescriptor(r.service->name);
    LPSTR text = nullptr;
    if (!r.Allowed(READ_CONTROL)) {
      r.reply.U32(ERROR_ACCESS_DENIED);
    } else if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(stored.data(), SDDL_REVISION_1, information,
                                                                     &text, nullptr)) {
      r.reply.U32(ERROR_INVALID_PARAMETER);
    } else {
      std::string bytes = DescriptorFromText(text);
      LocalFree(text);
      r.reply.U32(ERROR_SUCCESS).Str(bytes);
    }
  }

  static void DeleteService(Request& r) {
    if (!r.Allowed(DELETE)) r.reply.U32(ERROR_ACCESS_DENIED);
    else if (r.service->markedForDelete) r.reply.U32(ERROR_SERVICE_MARKED_FOR_DELETE);
    else if (auto config = LoadConfig(r.service->name); !config) r.reply.U32(ERROR_SERVICE_DOES_NOT_EXIST);
    else {
      r.service->markedForDelete = true;
      config->deleteFlag = true;
      StoreConfig(*config);
      // Its driver goes once no board uses it.
      if (IsDriver(*r.service)) devhost::DriverServiceRequest(kDriverStopWhenUnused, r.service->name);
      r.reply.U32(ERROR_SUCCESS);
    }
  }

  CallerIdentity peer_;
  DWORD managerAccess_;
  std::map<uint32_t, ::trovix::platform::scm::OpenHandle> handles_;
  uint32_t nextHandle_ = 1;
};

void ServeCaller(int fd, const CallerIdentity& peer, Reader& first) {
  bool administrator = IsAdministrator(peer);
  DWORD managerAccess = MapManagerRights(first.U32(), administrator);
  if (!administrator && (managerAccess & ~kManagerReadRights)) {
    SendFrame(fd, Writer().U32(ERROR_ACCESS_DENIED));
    return;
  }
  if (!SendFrame(fd, Writer().U32(ERROR_SUCCESS))) return;
  CallerSession session(peer, managerAccess);
  while (auto frame = ReceiveFrame(fd)) {
    if (!SendFrame(fd, session.Handle(*frame))) break;
  }
}

// ---- shutdown and restart of the computer, that is of the root -----------

void StartAutomaticServices(const std::vector<std::string>& names);

std::mutex g_powerLock;
bool g_powerPending = false;

void PowerRecord(const char* state, bool reboot) {
  const std::filesystem::path folder = StateFolder("power");
  std::ofstream(folder / "state", std::ios::trunc) << state << "\n";
  if (!reboot) return;
  unsigned long count = 0;
  std::ifstream(folder / "boot_count") >> count;
  std::ofstream(folder / "boot_count", std::ios::trunc) << count + 1 << "\n";
}

// The System log's record of the request, as Windows writes it.
void ShutdownLog(const CallerIdentity& peer, DWORD flags, const std::string& program, const std::string& message) {
  HANDLE source = RegisterEventSourceA(nullptr, "User32");
  if (!source) return;
  char computer[256] = {};
  DWORD size = sizeof computer - 1;
  GetComputerNameA(computer, &size);
  const std::string user = std::to_string(peer.uid);
  const char* kind = (flags & EWX_REBOOT) ? "restart" : "power off";
  const char* strings[] = {program.c_str(), computer, "Other (Planned)", "0x80000000", kind, message.c_str(),
                           user.c_str()};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1074, nullptr, 7, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void PowerChange(DWORD flags, DWORD delaySeconds) {
  std::this_thread::sleep_for(std::chrono::seconds(delaySeconds));
  const bool reboot = (flags & EWX_REBOOT) != 0;
  g_stopping = true;
  StopEverything();
  if (!reboot) {
    PowerRecord("off", false);
    ::unlink(SocketPath().string().c_str());
    std::printf("scmd: the computer is shut down\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  PowerRecord("on", true);
  const std::vector<std::string> automatic = ServiceNames();
  // Requests are served again before the restart is announced: whoever waits
  // for the announcement may ask at once.
  g_stopping = false;
  {
    std::lock_guard guard(g_powerLock);
    g_powerPending = false;
  }
  std::printf("scmd: the computer restarts\n");
  std::fflush(stdout);
  StartAutomaticServices(automatic);
}

// Only a caller with the shutdown privilege (an administrator) may ask.
void ServeShutdown(int fd, const CallerIdentity& peer, Reader& first) {
  const DWORD flags = first.U32();
  const DWORD delaySeconds = std::min<DWORD>(first.U32(), 600);
  const std::string message = first.Str();
  const std::string program = first.Str();
  DWORD result = ERROR_SUCCESS;
  if (!first.ok() || !(flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF))) result = ERROR_INVALID_PARAMETER;
  else if (peer.anonymous || !IsAdministrator(peer)) result = ERROR_PRIVILEGE_NOT_HELD;
  if (result == ERROR_SUCCESS) {
    std::lock_guard guard(g_powerLock);
    if (g_powerPending || g_stopping) result = ERROR_SHUTDOWN_IN_PROGRESS;
    else g_powerPending = true;
  }
  if (result == ERROR_SUCCESS) ShutdownLog(peer, flags, program, message);
  // The answer goes first: a change without delay may end this process at once.
  SendFrame(fd, Writer().U32(result));
  if (result == ERROR_SUCCESS) std::thread(PowerChange, flags, delaySeconds).detach();
}

void ServeConnection(int fd) {
  CallerIdentity peer = PeerIdentity(fd);
  auto first = ReceiveFrame(fd);
  if (first) {
    uint32_t operation = first->U32();
    if (operation == kDispatch) ServeDispatcher(fd, peer);
    else if (operation == kOpenManager) ServeCaller(fd, peer, *first);
    else if (operation == kShutdown) ServeShutdown(fd, peer, *first);
  }
  ::close(fd);
}

// `names`: the services installed at boot; one installed since waits for its
// start or the next boot.
void StartAutomaticServices(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto config = LoadConfig(name);
    if (!config) continue;
    std::unique_lock guard(g_lock);
    auto service = ServiceState(name);
    if (config->deleteFlag) {
      service->markedForDelete = true;
      DeleteWhenUnused(service);
      continue;
    }
    if (!(config->type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) ||
        config->start != SERVICE_AUTO_START || g_stopping) {
      continue;
    }
    DWORD result = Start(service, {}, guard);
    if (result != ERROR_SUCCESS) {
      std::fprintf(stderr, "scmd: the service %s did not start (error %u)\n", name.c_str(), result);
    }
  }
}

}  // namespace
}  // namespace trovix::platform::scm

int main() {
  trovix::platform::SystemRootOwn();  // the root's owner makes it
  if (const std::string refusal = trovix::platform::SystemRootRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "scmd: %s\n", refusal.c_str());
    return 1;
  }
  using namespace trovix::platform::scm;
  if (const char* timeout = std::getenv("TROVIX_SCM_TIMEOUT_MS")) {
    long value = std::strtol(timeout, nullptr, 10);
    if (value > 0) g_timeout = std::chrono::milliseconds(value);
  }
  // Signals are taken by one thread; every other thread, and so every started
  // program until it resets its mask, has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string path = SocketPath().string();
  if (int probe = ConnectToManager(); probe >= 0) {
    ::close(probe);
    std::fprintf(stderr, "scmd: another scmd serves %s\n", path.c_str());
    return 1;
  }
  ::unlink(path.c_str());
  // The services to start are those installed before a caller could install another.
  std::vector<std::string> automatic = ServiceNames();
  int listener = trovix::platform::local::ListenUnix(path, 64);
  if (listener < 0) {
    std::fprintf(stderr, "scmd: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // Every user may connect; what a caller may do follows from its credentials.
  ::chmod(path.c_str(), 0666);

  std::thread([listener] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (g_stopping) return;
        continue;
      }
      if (g_stopping) {
        ::close(fd);
        continue;
      }
      std::thread(ServeConnection, fd).detach();
    }
  }).detach();

  std::printf("scmd: listening on %s\n", path.c_str());
  std::fflush(stdout);
  std::thread(StartAutomaticServices, std::move(automatic)).detach();

  int received = 0;
  sigwait(&signals, &received);
  g_stopping = true;
  StopEverything();
  ::unlink(path.c_str());
  std::printf("scmd: stopped\n");
  std::fflush(stdout);
  std::_Exit(0);
}
