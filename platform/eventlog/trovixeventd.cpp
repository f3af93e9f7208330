// trovixeventd: the writer of the system root's event logs, which every
// process of the system asks to log its events. It runs before the other
// daemons and stops after them; SIGTERM, SIGINT or SIGHUP stops it.
#include <platform/eventlog_writer.h>
#include <platform/root.h>

#include <csignal>
#include <cstdio>
#include <string>

int main() {
  trovix::platform::SystemRootOwn();  // the root's owner makes it
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  trovix::platform::EventLogWriter writer;
  std::string error;
  if (!writer.Start(&error)) {
    std::fprintf(stderr, "trovixeventd: %s\n", error.c_str());
    return 1;
  }
  std::printf("trovixeventd: ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  writer.Stop();
  std::printf("trovixeventd: stopped\n");
  std::fflush(stdout);
  return 0;
}
