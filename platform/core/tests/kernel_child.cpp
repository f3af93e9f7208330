// Helper program of the kernel core tests: each mode does one thing another
// process must see.
#include <platform/kernel.h>
#include <platform/root.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

BOOL g_handlerResult = FALSE;

BOOL CtrlHandler(DWORD event) {
  std::printf("event %u\n", event);
  std::fflush(stdout);
  return g_handlerResult;
}

BOOL PrintingDllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  static const char* names[] = {"process-detach", "process-attach", "thread-attach", "thread-detach"};
  std::printf("%s%s\n", names[reason], reason == DLL_PROCESS_DETACH && reserved ? " at-exit" : "");
  std::fflush(stdout);
  if (reason == DLL_PROCESS_DETACH) {
    // Detach code at exit may still wait and take locks.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    WaitForSingleObject(event, 1000);
    CloseHandle(event);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "hold-mutex" && argc == 3) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[2]);
    if (!mutex) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) Sleep(1000);
  }
  if (mode == "own-root" && argc == 3) {
    // An owner of the root (devhost, scmd), making it and its named objects.
    trovix::platform::SystemRootOwn();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[2]);
    return mutex ? 0 : 1;
  }
  if (mode == "cut-table" && argc == 3) {
    // The named-object table cut short or overwritten under this process, which
    // then calls on the objects it has and asks for others.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "core-test-cut");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "core-test-cut-event");
    if (!mutex || !event) return 1;
    const std::string table = (trovix::platform::StateFolder("objects") / "namespace").string();
    if (std::strcmp(argv[2], "truncate") == 0) {
      if (truncate(table.c_str(), 0) != 0) return 2;
    } else {
      const char zeros[16] = {};
      int fd = open(table.c_str(), O_WRONLY);
      if (fd < 0 || pwrite(fd, zeros, sizeof zeros, 0) != static_cast<ssize_t>(sizeof zeros)) return 2;
      close(fd);
    }
    const DWORD wait = WaitForSingleObject(mutex, 100);
    std::printf("wait %lx %u\n", static_cast<unsigned long>(wait), GetLastError());
    const BOOL set = SetEvent(event);
    std::printf("set %d %u\n", set, GetLastError());
    const bool opened = OpenMutexA(SYNCHRONIZE, FALSE, "core-test-cut") != nullptr;
    std::printf("open %d %u\n", opened, GetLastError());
    const bool created = CreateEventA(nullptr, FALSE, FALSE, "core-test-other") != nullptr;
    std::printf("create %d %u\n", created, GetLastError());
    CloseHandle(mutex);
    CloseHandle(event);
    std::printf("done\n");
    return 0;
  }
  if (mode == "set-event" && argc == 3) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    return event && SetEvent(event) ? 0 : 1;
  }
  if (mode == "release-semaphore" && argc == 3) {
    HANDLE semaphore = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[2]);
    return semaphore && ReleaseSemaphore(semaphore, 2, nullptr) ? 0 : 1;
  }
  if (mode == "ctrl-handler" && (argc == 3 || argc == 4)) {
    // An optional event name is set once the handler is in place, for parents
    // that do not read this program's output.
    g_handlerResult = std::atoi(argv[2]);
    SetConsoleCtrlHandler(CtrlHandler, TRUE);
    std::printf("ready\n");
    std::fflush(stdout);
    if (argc == 4) {
      HANDLE installed = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
      if (!installed || !SetEvent(installed)) return 1;
      CloseHandle(installed);
    }
    for (int i = 0; i < 100; ++i) Sleep(100);
    return 0;
  }
  if (mode == "dll-exit") {
    TrovixRegisterDllMain("printing", PrintingDllMain);
    std::thread([] { GetCurrentThreadId(); }).join();
    return 0;
  }
  if (mode == "args" && argc >= 3) {
    // Writes what it was started with to the file named first.
    FILE* out = std::fopen(argv[2], "w");
    if (!out) return 1;
    for (int i = 3; i < argc; ++i) std::fprintf(out, "[%s]\n", argv[i]);
    char folder[4096];
    if (getcwd(folder, sizeof folder)) std::fprintf(out, "cwd=%s\n", folder);
    const char* value = std::getenv("TROVIX_TEST_VALUE");
    std::fprintf(out, "value=%s\n", value ? value : "(none)");
    std::fclose(out);
    return 7;
  }
  if (mode == "exit-process" && argc == 3) ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
  if (mode == "return" && argc == 3) return static_cast<int>(std::strtoul(argv[2], nullptr, 0));
  if (mode == "sleep") {
    Sleep(30000);
    return 0;
  }
  return 64;
}
