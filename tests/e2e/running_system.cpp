/*
 * Brings up a whole system for end-to-end tests from real child processes: the constructor writes
 * the registry keys, starts trovixeventd, devhost and scmd, installs the service program and, if
 * asked, starts the service. A failing step goes through Fail, which stores the first error with
 * the daemons' output, and construction ends early. Tests then drive the service through the
 * service manager handles and add or remove boards by running simboard. The destructor stops the
 * service before the daemons and copes with a half-built system. Waits on child processes are
 * bounded by WaitLimit.
 */
#include "running_system.h"

#include <platform/kernel.h>
#include <platform/registry.h>
#include <testsupport/devhost.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <sstream>
#include <cstdlib>
#include <thread>

namespace trovix::e2e {

using namespace std::chrono_literals;
using test::BinDir;
using test::ChildProcess;

std::chrono::milliseconds WaitLimit() {
  if (const char* text = std::getenv("TROVIX_E2E_TIMEOUT_MS")) {
    // Text without a leading number parses as 0 and, like a negative value, falls through to the
    // 30 s default; "5000ms" gives 5000.
    long value = std::strtol(text, nullptr, 10);
    if (value > 0) return std::chrono::milliseconds(value);
  }
  return 30s;
}

std::vector<std::string> RunScriptEnvironment() {
  // The cast drops fractions, so a limit of 1500 ms becomes 1 and one of 500 ms becomes 0, which
  // the max below raises to 1.
  const auto boardWait = std::chrono::duration_cast<std::chrono::seconds>(WaitLimit()).count();
  return {"TROVIX_RUN_NO_BUILD=1", "TROVIX_BUILD_DIR=" + BinDir().parent_path().string(),
          "TROVIX_RUN_BOARD_WAIT_S=" + std::to_string(std::max<long long>(boardWait, 1))};
}

// The environment above hands the script one full limit as its board wait, so the doubling (60 s
// by default) leaves time for the rest of its work.
std::chrono::milliseconds RunScriptLimit() { return 2 * WaitLimit(); }

namespace {

// The system call the process's main thread sleeps in when it waits for an
// answer (a receive, or poll or ppoll, with its arguments), or empty.
std::string WaitingCall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(in, line);
  // The trailing space ends the number, so "7 " does not match call 72. The numbers are those of
  // x86-64.
  for (const char* call : {"7 ", "271 ", "45 ", "47 "})  // poll, ppoll, recvfrom, recvmsg
    if (line.rfind(call, 0) == 0) return line;
  return std::string();
}

}  // namespace

// Two successive samples must be equal and non-empty. The line holds the call's arguments, stack
// pointer and program counter too, so a process that goes from one receive to a different one does
// not count as waiting.
bool WaitsOnAnAnswer(pid_t pid) {
  std::string last;
  return WaitUntil([&] {
    const std::string now = WaitingCall(pid);
    const bool same = !now.empty() && now == last;
    last = now;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return same;
  });
}

namespace {

// Creates the key or opens an existing one, in the 64-bit view. With a null name it stops there
// and writes no value.
bool RegistryValue(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  bool done = !name || RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return done;
}

bool Number(const char* path, const char* name, DWORD value) {
  return RegistryValue(path, name, REG_DWORD, &value, sizeof value);
}

bool Text(const char* path, const char* name, const std::string& value, DWORD type = REG_SZ) {
  // The size includes the terminating null, as the registry expects for strings: "normal" is
  // stored as 7 bytes.
  return RegistryValue(path, name, type, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// The keys the installation makes for the server (a subset of scripts/run's).
bool InstallationKeys(const SystemOptions& options) {
  const std::string sourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\" + options.serviceName;
  const char* source = sourceKey.c_str();
  const char* server = "Software\\Veltrane Laboratories\\Trovix\\Server";
  const char* control = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
  // The chain stops at the first write that fails and leaves the earlier keys in place.
  return Text(source, "EventMessageFile", "%SystemRoot%\\System32\\" + options.messageFile, REG_EXPAND_SZ) &&
         Number(source, "TypesSupported", 7) &&
         RegistryValue("Software\\Veltrane Laboratories\\Zavs", nullptr, 0, nullptr, 0) &&
         Number(server, "TimeoutValueMs", 10000) && Number(server, "InfoTimeoutValueMs", 20000) &&
         Number(control, "Permissions", 1) && Number(control, "IoPriorityBoost", 0) &&
         Text(control, "ServicePriorityClass", "normal");
}

}  // namespace

RunningSystem::RunningSystem(bool startService)
    : RunningSystem([startService] {
        SystemOptions options;
        options.startService = startService;
        return options;
      }()) {}

SystemOptions PreviousGenerationSystem(const char* driver) {
  SystemOptions options;
  // The service is installed but not started, so the caller has to call StartService itself.
  options.startService = false;
  options.serviceProgram = "ulon/UlonS";
  options.serviceName = "UlonS";
  options.messageFile = "Ulonsvc.dll";
  // Being non-empty, this list keeps the constructor from filling in the default devhost
  // arguments.
  options.devhostArguments = {"--driver", (BinDir() / driver).string(), "--hardware",
                              (BinDir() / "libsimbus.so").string()};
  return options;
}

RunningSystem::RunningSystem(const SystemOptions& options) : options_(options) {
  if (options_.devhostArguments.empty()) options_.devhostArguments = trovix::test::DevhostArguments();
  if (!InstallationKeys(options_)) {
    Fail("the installation keys could not be written");
    // An early return still leaves a constructed object, so the destructor runs and ends whatever
    // was started by then.
    return;
  }
  events_ = std::make_unique<ChildProcess>((BinDir() / "trovixeventd").string(), std::vector<std::string>{});
  if (!events_->WaitForOutput("trovixeventd: ready", WaitLimit())) {
    Fail("trovixeventd did not start");
    return;
  }
  if (options_.startDevhost && !StartDevhost()) return;
  std::vector<std::string> environment{"TROVIX_SCM_TIMEOUT_MS=20000"};
  environment.insert(environment.end(), options_.serviceEnvironment.begin(), options_.serviceEnvironment.end());
  scmd_ = std::make_unique<ChildProcess>((BinDir() / "scmd").string(), std::vector<std::string>{}, environment);
  if (!scmd_->WaitForOutput("scmd: listening", WaitLimit())) {
    Fail("scmd did not start");
    return;
  }
  // The installer is a short-lived child that has to finish before the service can be opened;
  // success is judged by "installed." in its output.
  ChildProcess install((BinDir() / options_.serviceProgram).string(), {"-install"});
  if (!install.Wait(WaitLimit()) || install.Output().find("installed.") == std::string::npos) {
    Fail(options_.serviceProgram + " -install: " + install.Output());
    return;
  }
  manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager_) service_ = OpenServiceA(manager_, options_.serviceName.c_str(), SERVICE_ALL_ACCESS);
  // Also catches a failed OpenSCManagerA, since the service is then never opened and the last
  // error is still that call's.
  if (!service_) {
    Fail("the installed service cannot be opened: " + std::to_string(GetLastError()));
    return;
  }
  if (options_.startService) StartService();
}

bool RunningSystem::StartDevhost() {
  devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), options_.devhostArguments);
  if (!devhost_->WaitForOutput("devhost: ready", WaitLimit())) return Fail("devhost did not start");
  return true;
}

bool RunningSystem::SetNumber(const char* path, const char* name, DWORD value) { return Number(path, name, value); }

// A failure is only returned here and in SetNumber; it does not reach error_.
bool RunningSystem::SetText(const char* path, const char* name, const std::string& value) {
  return Text(path, name, value);
}

size_t RunningSystem::DevhostCount(const std::string& text) const {
  // An empty text would be found at the same place forever, so it counts as 0.
  if (!devhost_ || text.empty()) return 0;
  std::string output = devhost_->Output();
  size_t count = 0;
  // The search resumes after the whole match, so overlapping matches are not counted: "aa" occurs
  // twice in "aaaa".
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

std::string RunningSystem::Plug(const std::string& description) {
  std::vector<std::string> args{"plug"};
  std::istringstream words(description);
  // Splits at whitespace with no quoting, so a single argument cannot contain a space.
  for (std::string word; words >> word;) args.push_back(word);
  ChildProcess plug((BinDir() / "simboard").string(), args);
  if (plug.Wait(WaitLimit()) != 0) {
    Fail("simboard plug " + description + ": " + plug.Output());
    return {};
  }
  // Without its line ending, the printed id can be passed straight to Unplug.
  std::string id = plug.Output();
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

bool RunningSystem::Unplug(const std::string& instanceId, bool surprise) {
  std::vector<std::string> args{"unplug", instanceId};
  if (surprise) args.push_back("--surprise");
  ChildProcess unplug((BinDir() / "simboard").string(), args);
  if (unplug.Wait(WaitLimit()) != 0) return Fail("simboard unplug " + instanceId + ": " + unplug.Output());
  return true;
}

RunningSystem::~RunningSystem() {
  if (service_) {
    // A failed query gives state 0, which is not SERVICE_STOPPED, so a stop is still attempted.
    if (ServiceState() != SERVICE_STOPPED) StopService();
    CloseServiceHandle(service_);
  }
  if (manager_) CloseServiceHandle(manager_);
  // Reverse of the starting order, with trovixeventd last. A daemon that outlasts the limit after
  // SIGTERM is killed.
  for (auto* daemon : {scmd_.get(), devhost_.get(), events_.get()}) {
    if (!daemon) continue;
    daemon->Signal(SIGTERM);
    if (!daemon->Wait(WaitLimit())) daemon->Kill();
  }
}

// Keeps only the first error, with the output as it stood then, because later failures often
// follow from it. The constant false lets callers write "return Fail(...)".
bool RunningSystem::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + "\n" + DaemonOutput();
  return false;
}

std::string RunningSystem::DaemonOutput() const {
  std::string text;
  if (events_) text += "--- trovixeventd:\n" + events_->Output();
  if (devhost_) text += "--- devhost:\n" + devhost_->Output();
  if (scmd_) text += "--- scmd:\n" + scmd_->Output();
  return text;
}

DWORD RunningSystem::ServiceState() {
  SERVICE_STATUS status{};
  // 0 is not a valid service state, so it can stand for "unknown" and WaitForState keeps polling.
  if (!service_ || !QueryServiceStatus(service_, &status)) return 0;
  return status.dwCurrentState;
}

bool RunningSystem::WaitForState(DWORD state) {
  return WaitUntil([&] { return ServiceState() == state; });
}

bool RunningSystem::StartService() {
  if (!StartServiceA(service_, 0, nullptr)) return Fail("StartService: " + std::to_string(GetLastError()));
  // Once started, a service that fails its start reports stopped: no need to wait it out.
  DWORD state = 0;
  // The lambda stores each sample in state, so after a timeout the check below sees the last one,
  // such as start pending, and fails.
  WaitUntil([&] { return (state = ServiceState()) == SERVICE_RUNNING || state == SERVICE_STOPPED; });
  if (state != SERVICE_RUNNING) return Fail("the service did not report running");
  return true;
}

DWORD RunningSystem::ServiceProcessId() {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!service_ || !QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                         sizeof status, &needed))
    return 0;
  // A service that is still starting or stopping also gives 0, even if it has a process.
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

bool RunningSystem::StopService() {
  SERVICE_STATUS_PROCESS running{};
  DWORD needed = 0;
  // The process id must be read before the stop, as a stopped service no longer reports one. If
  // this query fails the id stays 0 and the wait for the process end is skipped.
  QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&running), sizeof running, &needed);
  SERVICE_STATUS status{};
  if (!ControlService(service_, SERVICE_CONTROL_STOP, &status))
    return Fail("stopping the service: " + std::to_string(GetLastError()));
  if (!WaitForState(SERVICE_STOPPED)) return Fail("the service did not stop");
  // A service reports stopped before its process ends, and until then its endpoint
  // still takes connections: callers that should find no server wait for the end.
  if (running.dwProcessId != 0) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    // A null handle is taken to mean that the process has already gone.
    bool ended = !process || WaitForSingleObject(process, static_cast<DWORD>(WaitLimit().count())) == WAIT_OBJECT_0;
    if (process) CloseHandle(process);
    if (!ended) return Fail("the service's process did not end");
  }
  return true;
}

}  // namespace trovix::e2e
