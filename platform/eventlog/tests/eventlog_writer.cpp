// Writes events to the log: eventlog_writer <source> <count> <tag>. Entry i
// carries the strings "<tag>" and "<i>"; even entries are errors, odd ones
// information.
// eventlog_writer --connect-flood <socket> <milliseconds>: eight processes
// connect to the socket without waiting, as fast as they can, for that long,
// each keeping its newest 64 connections open and sending nothing.
#include <platform/eventlog.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int ConnectFlood(const std::string& path, int milliseconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (int i = 0; i < 8; ++i) {
    if (fork() != 0) continue;
    std::deque<int> open;
    while (std::chrono::steady_clock::now() < end) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      open.push_back(fd);
      if (open.size() > 64) {
        ::close(open.front());
        open.pop_front();
      }
    }
    _exit(0);
  }
  int status = 0;
  while (::wait(&status) > 0) {
  }
  std::puts("flooded");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--connect-flood") == 0) return ConnectFlood(argv[2], std::stoi(argv[3]));
  if (argc != 4) return 2;
  HANDLE source = RegisterEventSourceA(nullptr, argv[1]);
  if (!source) return 1;
  int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    LPCSTR strings[] = {argv[3], number.c_str()};
    bool error = i % 2 == 0;
    if (!ReportEventA(source, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                      error ? 0xE3000001 : 0x63000300, nullptr, 2, 0, strings, nullptr)) {
      return 1;
    }
  }
  DeregisterEventSource(source);
  std::puts("written");
  return 0;
}
