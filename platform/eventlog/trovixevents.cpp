// trovixevents: lists the entries of an event log with their descriptions.
//
//   trovixevents [--log NAME] [--source NAME] [--messages SOURCE=FILE]...
//
// Each entry's description comes from its source's message file, found through
// the registry as the system's own viewer finds it; --messages names one where
// the registry does not.
#include <platform/eventlog.h>

#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

using namespace trovix::platform;

namespace {

int Usage() {
  std::cerr << "usage: trovixevents [--log NAME] [--source NAME] [--messages SOURCE=FILE]...\n";
  return 2;
}

std::string TimeText(uint32_t seconds) {
  time_t t = seconds;
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// One entry per line: the description's line breaks become " | ".
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      out += " | ";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log = "Application";
  std::string onlySource;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--log") {
      log = value;
    } else if (arg == "--source") {
      onlySource = value;
    } else if (arg == "--messages") {
      size_t equals = value.find('=');
      if (equals == std::string::npos) return Usage();
      const TrovixMessageTable* table = MessageTableFromFile(value.substr(equals + 1));
      if (!table) {
        std::cerr << "trovixevents: no message table in " << value.substr(equals + 1) << "\n";
        return 1;
      }
      RegisterEventSourceMessageTable(value.substr(0, equals), table);
    } else {
      return Usage();
    }
  }
  for (const auto& entry : ReadEventLog(log)) {
    if (!onlySource.empty() && strcasecmp(entry.source.c_str(), onlySource.c_str()) != 0) continue;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", entry.eventId);
    // Whoever wrote the event chose its text: none of it may act on the terminal.
    std::cout << entry.recordNumber << " " << TimeText(entry.timeGenerated) << " " << EventTypeName(entry.eventType)
              << " " << TerminalText(entry.source) << " " << id << " " << entry.category << " pid "
              << entry.processId << ": "
              << TerminalText(OneLine(EventDescription(entry, EventSourceMessageTable(entry.source, log)))) << "\n";
    if (!entry.data.empty()) {
      std::cout << "  data:";
      for (uint8_t byte : entry.data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        std::cout << hex;
      }
      std::cout << "\n";
    }
  }
  return 0;
}
