// The event-log viewer's reading of a board's answer on any bytes: entries and lines stay
// within the answer, lines hold no line feed and no carriage return at either end.
#include "cplmemo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> answer(data, data + size);
  for (bool extended : {false, true}) {
    cplmemo::TEventLogAnswer parsed = cplmemo::EventLogAnswerParse(answer, extended);
    std::size_t used = 0;
    for (const vcl::AnsiString& entry : parsed.Entries) {
      used += entry.size() + 1;
      for (const vcl::AnsiString& line : cplmemo::EventLogEntryLines(entry)) {
        if (line.find('\n') != vcl::AnsiString::npos) std::abort();
        if (!line.empty() && (line.front() == '\r' || line.back() == '\r')) std::abort();
      }
    }
    if (used > size) std::abort();
    if (!extended && parsed.HasTail) std::abort();
  }
  return 0;
}
