// A service program for the manager's tests. Its first argument picks how it
// behaves: "normal" runs until stopped, "slow" stays start pending for a
// second first, "hang" never reaches its dispatcher, "slowstop" stays stop
// pending for a second, "nostop" stays stop pending (and ends a minute later).
#include <platform/kernel.h>
#include <platform/services.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::string g_mode;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 3000};
std::mutex g_lock;
std::condition_variable g_stopRequested;
bool g_stop = false;

void Report(DWORD state, DWORD accepted) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  ++g_status.dwCheckPoint;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 0);
    if (g_mode == "nostop") {
      // Stays stop pending past any test's wait, but never outlives the test run.
      static std::once_flag reaper;
      std::call_once(reaper, [] {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(60));
          std::_Exit(0);
        }).detach();
      });
      return;
    }
    std::lock_guard guard(g_lock);
    g_stop = true;
    g_stopRequested.notify_all();
  }
}

void ServiceMain(DWORD, LPSTR*) {
  g_handle = RegisterServiceCtrlHandlerA("TestService", Handler);
  if (!g_handle) g_handle = RegisterServiceCtrlHandlerA("AutoService", Handler);
  if (!g_handle) g_handle = RegisterServiceCtrlHandlerA("OtherService", Handler);
  if (!g_handle) g_handle = RegisterServiceCtrlHandlerA("TrovixService", Handler);
  Report(SERVICE_START_PENDING, 0);
  if (g_mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  std::unique_lock guard(g_lock);
  g_stopRequested.wait(guard, [] { return g_stop; });
  guard.unlock();
  if (g_mode == "slowstop") std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "normal";
  if (g_mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::printf("dispatcher failed %u\n", GetLastError());
    return 2;
  }
  return 0;
}
