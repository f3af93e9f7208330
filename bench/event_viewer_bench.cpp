// trovixevents listing a full log of 7000 events of one source: of a source
// whose registered message file describes them, beside the same of a source
// that names none (the lookup alone, no formatting) in the same run. Each
// iteration is one run of the viewer, its output thrown away.
#include <platform/eventlog.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace {

using trovix::test::BinDir;
using namespace trovix::platform;

constexpr int kEvents = 7000;

// A short source name, so that all of the events fit in the log's 512 KiB.
void WriteEvents(const char* source) {
  HANDLE handle = RegisterEventSourceA(nullptr, source);
  for (DWORD i = 0; i < kEvents; ++i)
    if (!ReportEventA(handle, EVENTLOG_ERROR_TYPE, 0, 0xE3000001, nullptr, 0, 0, nullptr, nullptr)) std::abort();
  DeregisterEventSource(handle);
}

void ListEvents(benchmark::State& state, bool registered) {
  trovix::test::ScopedSystemRoot root;
  if (registered) {
    HKEY key = nullptr;
    const char file[] = "%SystemRoot%\\System32\\eventlog_test_messages.dll";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tst", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS ||
        RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file),
                       sizeof file) != ERROR_SUCCESS)
      std::abort();
    RegCloseKey(key);
  }
  WriteEvents(registered ? "Tst" : "Unk");
  const auto listed = ReadEventLog().size();
  const std::string viewer = (BinDir() / "trovixevents").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(viewer.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, viewer.c_str(), &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("trovixevents failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["events"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(listed));
}

void BM_ListEventsOfARegisteredSource(benchmark::State& state) { ListEvents(state, true); }
void BM_ListEventsOfASourceWithoutMessageFile(benchmark::State& state) { ListEvents(state, false); }

BENCHMARK(BM_ListEventsOfARegisteredSource)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListEventsOfASourceWithoutMessageFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
