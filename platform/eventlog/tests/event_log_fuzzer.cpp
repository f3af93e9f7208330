// Treats the input as what a log's place held when its writer started: reading
// it must not fail badly, the writer takes its whole records, and an entry
// written after it must read back as the last one, numbered on.
#include <platform/eventlog.h>
#include <platform/eventlog_writer.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = [] {
    char folder[] = "/tmp/trvx-fuzz.XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("TROVIX_ROOT", folder, 1);
    mkdir((std::string(folder) + "/registry").c_str(), 0755);  // a root, as its owner makes one
    return true;
  }();
  (void)rooted;
  using namespace trovix::platform;
  {
    std::ofstream file(EventLogFile(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto before = ReadEventLog();
  EventLogWriter writer;
  if (!writer.Start()) __builtin_trap();
  HANDLE source = RegisterEventSourceA(nullptr, "Fuzz");
  LPCSTR strings[] = {"after"};
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, 7, nullptr, 1, 0, strings, nullptr)) __builtin_trap();
  DeregisterEventSource(source);
  writer.Stop();
  auto after = ReadEventLog();
  // Within a quarter of the log's size, the writer keeps all of it.
  if (size < 128 * 1024 && after.size() != before.size() + 1) __builtin_trap();
  if (after.empty() || after.size() > before.size() + 1) __builtin_trap();
  const auto& last = after.back();
  if (last.eventId != 7 || last.strings.size() != 1 || last.strings[0] != "after") __builtin_trap();
  if (last.recordNumber != (before.empty() ? 1 : before.back().recordNumber + 1)) __builtin_trap();
  return 0;
}
