// Which message table describes the entries of an event source.
#include <platform/eventlog.h>
#include <platform/kernel.h>

#include <map>
#include <mutex>
#include <sstream>

namespace trovix::platform {
namespace {

std::mutex tablesLock;
std::map<std::string, const TrovixMessageTable*>& SourceTables() {
  static auto* tables = new std::map<std::string, const TrovixMessageTable*>;
  return *tables;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The registry's EventMessageFile of the source: ";"-separated files.
std::vector<std::string> RegisteredMessageFiles(const std::string& source, const std::string& log);

}  // namespace

void RegisterEventSourceMessageTable(const std::string& source, const TrovixMessageTable* table) {
  std::lock_guard guard(tablesLock);
  if (table) {
    SourceTables()[Lower(source)] = table;
  } else {
    SourceTables().erase(Lower(source));
  }
}

const TrovixMessageTable* EventSourceMessageTable(const std::string& source, const std::string& log) {
  for (const auto& file : RegisteredMessageFiles(source, log)) {
    if (const TrovixMessageTable* table = MessageTableFromFile(file)) return table;
  }
  {
    std::lock_guard guard(tablesLock);
    if (auto found = SourceTables().find(Lower(source)); found != SourceTables().end()) return found->second;
  }
  return MessageTableFromFile(source);
}

std::string EventDescription(const EventLogEntry& entry, const TrovixMessageTable* table) {
  if (table) {
    // Inserts the entry lacks are empty, as the message may name more than were written.
    std::vector<DWORD_PTR> args(99, reinterpret_cast<DWORD_PTR>(""));
    for (size_t i = 0; i < entry.strings.size() && i < args.size(); ++i) {
      args[i] = reinterpret_cast<DWORD_PTR>(entry.strings[i].c_str());
    }
    auto module = reinterpret_cast<HMODULE>(const_cast<TrovixMessageTable*>(table));
    TrovixRegisterMessageTable(module, table);
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  module, entry.eventId, 0, reinterpret_cast<LPSTR>(&text), 0,
                                  reinterpret_cast<va_list*>(args.data()));
    if (length) {
      std::string description(text, length);
      LocalFree(text);
      return description;
    }
  }
  std::ostringstream note;
  note << "The description for Event ID " << (entry.eventId & 0xFFFF) << " from source " << entry.source
       << " cannot be found.";
  if (!entry.strings.empty()) {
    note << " The following information was included with the event:";
    for (const auto& text : entry.strings) note << "\r\n" << text;
  }
  return note.str();
}

namespace {

std::vector<std::string> RegisteredMessageFiles(const std::string& source, const std::string& log) {
  return {};
}

}  // namespace
}  // namespace trovix::platform
