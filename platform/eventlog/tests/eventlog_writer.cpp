// Writes events to the log: eventlog_writer <source> <count> <tag>. Entry i
// carries the strings "<tag>" and "<i>"; even entries are errors, odd ones
// information.
#include <platform/eventlog.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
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
