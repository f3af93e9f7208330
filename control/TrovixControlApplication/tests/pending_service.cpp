// A service for the control application's time-out tests: it stays start pending until its
// first file exists, runs, and once asked to stop stays stop pending until its second file
// exists (each wait ends after a minute, so the service never outlives a test).
// Arguments: the two files, as paths of the host.
#include <platform/services.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string g_startRelease, g_stopRelease;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 3000};
std::mutex g_lock;
std::condition_variable g_stopAsked;
bool g_stop = false;

void Report(DWORD state, DWORD accepted) {
  std::lock_guard guard(g_lock);
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  ++g_status.dwCheckPoint;
  SetServiceStatus(g_handle, &g_status);
}

// Reports the pending state again every 100 ms until the file exists or a minute passed.
void PendUntil(const std::string& file, DWORD state) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
    Report(state, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  std::lock_guard guard(g_lock);
  g_stop = true;
  g_stopAsked.notify_all();
}

void ServiceMain(DWORD, LPSTR*) {
  g_handle = RegisterServiceCtrlHandlerA("TrovixService", Handler);
  PendUntil(g_startRelease, SERVICE_START_PENDING);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  {
    std::unique_lock guard(g_lock);
    g_stopAsked.wait(guard, [] { return g_stop; });
  }
  PendUntil(g_stopRelease, SERVICE_STOP_PENDING);
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pending_service START-FILE STOP-FILE\n");
    return 2;
  }
  g_startRelease = argv[1];
  g_stopRelease = argv[2];
  char name[] = "TrovixService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
