// Starts a service again and again, as an impatient user might:
//   service_starter NAME INTERVAL_MS
// Says "starting" once, then tries a start every INTERVAL_MS until it is killed.
#include <platform/kernel.h>
#include <platform/services.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_starter NAME INTERVAL_MS\n");
    return 2;
  }
  const DWORD interval = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  std::printf("starting\n");
  std::fflush(stdout);
  for (;;) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, argv[1], SERVICE_START) : nullptr;
    if (service) {
      StartServiceA(service, 0, nullptr);
      CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    Sleep(interval);
  }
}
