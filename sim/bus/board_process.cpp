/*
 * Launches a simulated board's program as a child process and sets the scheduling of the threads
 * that work for it. A caller gathers its files, some made from bytes in memory, finds the program
 * and forks it, then owns the returned pid and link: it must close the one and reap the other. The
 * scheduling helpers act on the calling thread alone.
 */
#include "board_process.h"

#include <platform/local_socket.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trovix::sim {

std::string BoardProgram(const char* environment, const char* name) {
  if (const char* path = std::getenv(environment)) return path;
  Dl_info info{};
  // Any address inside this library will do for the lookup; the function's own is at hand.
  if (::dladdr(reinterpret_cast<void*>(&BoardProgram), &info) && info.dli_fname) {
    return (std::filesystem::path(info.dli_fname).parent_path() / name).string();
  }
  return name;
}

int MemoryFile(const char* name, const void* data, size_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  // The write leaves the offset at the end, and a forked child shares it, so readers use pread or
  // seek first.
  if (fd >= 0 && size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

pid_t StartBoardProcess(std::vector<std::string> args, const std::vector<int>& files, int* link) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // Data messages of up to a megabyte cross the link both ways.
  for (int end : pair) trovix::platform::local::SendBufferReserve(end, size_t{2} << 20);
  std::vector<int> fds = {pair[1]};
  fds.insert(fds.end(), files.begin(), files.end());
  // Built before the fork, since allocating in the child could deadlock on a lock another thread
  // held.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int count = static_cast<int>(std::min<size_t>(fds.size(), 16));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Out of the way first: a source
    // may sit on one of the targets already.
    int moved[16];
    // With the link at 4 and a file at 3, a direct dup2 of 4 onto 3 would destroy that file;
    // copies from 100 up are clear of every target.
    for (int i = 0; i < count; ++i) moved[i] = ::fcntl(fds[static_cast<size_t>(i)], F_DUPFD, 100);
    for (int i = 0; i < count; ++i) ::dup2(moved[i], 3 + i);
    for (int fd = 3 + count; fd < 1024; ++fd) ::close(fd);
    const sched_param ordinary{0};
    ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return -1;
  }
  *link = pair[0];
  return pid;
}

void RunAsHardware() {
  ::pthread_setname_np(::pthread_self(), "board link");
  kernel::SetOwnScheduling({SCHED_OTHER, 0});  // this thread only, on Linux
}

HardwareWorkScope::HardwareWorkScope() : before_(kernel::OwnScheduling()) {
  if (before_.policy != SCHED_RR && before_.policy != SCHED_FIFO) return;
  kernel::SetOwnScheduling({SCHED_OTHER, 0});
}

HardwareWorkScope::~HardwareWorkScope() {
  if (before_.policy != SCHED_RR && before_.policy != SCHED_FIFO) return;
  kernel::SetOwnScheduling(before_);
}

}  // namespace trovix::sim
