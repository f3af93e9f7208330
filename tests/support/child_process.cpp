/*
 * Starts a program with its stdout and stderr sent to a temporary file, then lets a test signal
 * it, wait for its end and search what it printed. Wait is the one place that reaps the child and
 * records its status; Running, Kill and SignalUntilEnded build on it. Output rereads the file at
 * each call, so it also works after the child has ended, until the destructor removes the file.
 */
#include <testsupport/child_process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace trovix::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment) {
  char pattern[] = "/tmp/trvx-out.XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = pattern;

  std::vector<std::string> argvStorage;
  argvStorage.push_back(program);
  argvStorage.insert(argvStorage.end(), args.begin(), args.end());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Both streams share one open file and its offset, so their writes follow one another instead
    // of overwriting.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // putenv keeps the pointer rather than a copy; the strings last until execv replaces the
    // process.
    for (const auto& entry : extraEnvironment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (auto& arg : argvStorage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "exec %s failed: %d\n", program.c_str(), errno);
    // _exit skips the exit handlers and stdio buffers inherited from the parent; a failed exec
    // thus shows up as status 127.
    _exit(127);
  }
  close(fd);
}

ChildProcess::~ChildProcess() {
  if (Running()) Kill();
  std::remove(outputPath_.c_str());
}

void ChildProcess::Signal(int signal) {
  // Once the status is recorded the pid is reaped and may belong to another process, so nothing is
  // sent.
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
  Wait(std::chrono::seconds(30));
}

// Polls at least once, even with a zero time-out; an empty result means the child still runs.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (got < 0) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::Output() const {
  std::ifstream in(outputPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look catches text that arrived during the final sleep.
  return Output().find(text) != std::string::npos;
}

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSignalsMayBeLost = true;
#else
constexpr bool kSignalsMayBeLost = false;
#endif
#else
constexpr bool kSignalsMayBeLost = false;
#endif

// Sends the signal, then again every second while the effect is missing and
// signals may be lost; true once effect() holds within the time-out.
template <typename Effect>
bool SignalUntil(ChildProcess& child, int signal, std::chrono::milliseconds timeout, Effect effect) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    child.Signal(signal);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return effect(std::chrono::milliseconds(0));
    // When signals may be lost, a time-out of 2500 ms gives waits of about 1000, 1000 and 500 ms,
    // with the signal sent before each.
    auto slice = kSignalsMayBeLost ? std::min(left, std::chrono::milliseconds(1000)) : left;
    if (effect(slice)) return true;
    if (!kSignalsMayBeLost || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

// The whole output is searched, so text printed before the signal counts too.
bool ChildProcess::SignalUntilOutput(int signal, const std::string& text, std::chrono::milliseconds timeout) {
  return SignalUntil(*this, signal, timeout, [&](std::chrono::milliseconds slice) { return WaitForOutput(text, slice); });
}

std::optional<int> ChildProcess::SignalUntilEnded(int signal, std::chrono::milliseconds timeout) {
  SignalUntil(*this, signal, timeout, [&](std::chrono::milliseconds slice) { return Wait(slice).has_value(); });
  return status_;
}

}  // namespace trovix::test
