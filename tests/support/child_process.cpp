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
#include <spawn.h>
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
  std::vector<char*> argv;
  for (auto& arg : argvStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The extra entries replace those of the same name, as putenv does (a bare name removes it).
  std::vector<std::string> environmentStorage;
  for (char** entry = environ; *entry; ++entry) environmentStorage.emplace_back(*entry);
  for (const auto& entry : extraEnvironment) {
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(environmentStorage, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    if (entry.find('=') != std::string::npos) environmentStorage.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environmentStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Spawned, not forked: a sanitized test program holds a large address space,
  // whose page tables a fork would copy for each child only to drop them at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    status_ = 127;
    const std::string failed = "exec " + program + " failed: " + std::to_string(error) + "\n";
    (void)!write(fd, failed.data(), failed.size());
  }
  close(fd);
}

ChildProcess::~ChildProcess() {
  if (Running()) Kill();
  std::remove(outputPath_.c_str());
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
  Wait(std::chrono::seconds(30));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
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
    auto slice = kSignalsMayBeLost ? std::min(left, std::chrono::milliseconds(1000)) : left;
    if (effect(slice)) return true;
    if (!kSignalsMayBeLost || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

bool ChildProcess::SignalUntilOutput(int signal, const std::string& text, std::chrono::milliseconds timeout) {
  return SignalUntil(*this, signal, timeout, [&](std::chrono::milliseconds slice) { return WaitForOutput(text, slice); });
}

std::optional<int> ChildProcess::SignalUntilEnded(int signal, std::chrono::milliseconds timeout) {
  SignalUntil(*this, signal, timeout, [&](std::chrono::milliseconds slice) { return Wait(slice).has_value(); });
  return status_;
}

}  // namespace trovix::test
