#pragma once
// The whole system in a private root, as scripts/run starts it: the event log
// writer (trovixeventd), devhost with
// the kernel-mode driver, scmd, and TrovixService installed with -install and
// started through the service manager.
#include <platform/services.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trovix::e2e {

// How long a test waits for a condition: TROVIX_E2E_TIMEOUT_MS, else 30 s.
std::chrono::milliseconds WaitLimit();

// scripts/run on the build at hand, as a test starts it: the script's own wait
// for its board is the tests' wait.
std::vector<std::string> RunScriptEnvironment();
// How long scripts/run may take to say it runs: the installation and the
// service's start, then the wait for its board.
std::chrono::milliseconds RunScriptLimit();

// Polls `condition` until it holds or the limit passes.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = WaitLimit()) {
  return test::WaitUntil(condition, limit);
}

// Waits until the process's main thread sleeps on the answer to a call it
// sent: the same receive or poll, with its arguments, seen twice well apart.
bool WaitsOnAnAnswer(pid_t pid);

// Which server runs and how the system comes up.
struct SystemOptions {
  bool startService = true;
  // The service program below the build's bin folder, and the service it installs.
  std::string serviceProgram = "TrovixService";
  std::string serviceName = "TrovixService";
  std::string messageFile = "TrovixServiceUtil.dll";  // of the service's event source
  // devhost's arguments (the current kernel-mode driver unless given); it may be
  // left for the test to start later.
  std::vector<std::string> devhostArguments;
  bool startDevhost = true;
  // "NAME=value" entries for scmd and the services it starts.
  std::vector<std::string> serviceEnvironment;
};

// UlonS under scmd, with devhost running the given driver of the previous
// generation; the service is left for the test to start.
SystemOptions PreviousGenerationSystem(const char* driver = "libUlonK.so");

class RunningSystem {
 public:
  // Starts everything (the service only when asked); ok() tells whether it runs.
  explicit RunningSystem(bool startService = true);
  explicit RunningSystem(const SystemOptions& options);
  // devhost with the options' arguments, when it was left out at first.
  bool StartDevhost();
  ~RunningSystem();
  RunningSystem(const RunningSystem&) = delete;
  RunningSystem& operator=(const RunningSystem&) = delete;

  bool ok() const { return error_.empty(); }
  // What failed, with the daemons' output.
  const std::string& error() const { return error_; }
  const std::filesystem::path& root() const { return root_.path(); }

  // The service manager's view of TrovixService.
  DWORD ServiceState();
  // The process of the running service; 0 while it does not run.
  DWORD ServiceProcessId();
  pid_t DevhostProcessId() const { return devhost_ ? devhost_->pid() : 0; }
  bool StartService();  // start and wait until running
  bool StopService();   // stop and wait until stopped
  std::string DaemonOutput() const;
  // How often devhost's output holds the text so far.
  size_t DevhostCount(const std::string& text) const;

  // Plugs a simulated board ("pci bus=3 device=1 ..."); its instance id, empty on failure.
  std::string Plug(const std::string& description);
  bool Unplug(const std::string& instanceId, bool surprise);

  // Registry values below HKEY_LOCAL_MACHINE; the key is made when missing.
  static bool SetNumber(const char* path, const char* name, DWORD value);
  static bool SetText(const char* path, const char* name, const std::string& value);

 private:
  bool Fail(const std::string& what);
  bool WaitForState(DWORD state);

  SystemOptions options_;
  test::ScopedSystemRoot root_{false};
  std::unique_ptr<test::ChildProcess> events_;  // the event log writer
  std::unique_ptr<test::ChildProcess> devhost_;
  std::unique_ptr<test::ChildProcess> scmd_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  std::string error_;
};

}  // namespace trovix::e2e
