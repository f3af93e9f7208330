// Which message table describes the entries of an event source.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/registry.h>

#include <cstring>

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

// A source's name as a registered source has it, a key's name: no path, no
// folder of its own. Anyone may write an event in any name, so no other name
// may come near the registry's keys or a library's file name.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == 0x7F) return false;
  return true;
}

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
  if (!PlainName(source) || !PlainName(log)) return nullptr;
  for (const auto& file : RegisteredMessageFiles(source, log)) {
    // Only the file name counts: message files are the system's own libraries,
    // so a registry value cannot make a reader load code from elsewhere.
    size_t slash = file.find_last_of("\\/");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty()) continue;
    if (const TrovixMessageTable* table = MessageTableFromFile(name)) return table;
  }
  {
    std::lock_guard guard(tablesLock);
    if (auto found = SourceTables().find(Lower(source)); found != SourceTables().end()) return found->second;
  }
  // The system's library named like the source, found among the system's
  // libraries by its plain name only.
  return MessageTableFromFile(source);
}

std::string EventDescription(const EventLogEntry& entry, const TrovixMessageTable* table) {
  if (table) {
    // Inserts the entry lacks are empty, as the message may name more than were written.
    std::vector<DWORD_PTR> args(101, reinterpret_cast<DWORD_PTR>(""));  // %99 with "*" widths reads two more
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
  std::string keyName = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + "\\" + source;
  HKEY key = nullptr;
  DWORD saved = GetLastError();
  std::vector<std::string> files;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<char> value(1024);
    DWORD size = static_cast<DWORD>(value.size() - 1);
    LSTATUS status = RegQueryValueExA(key, "EventMessageFile", nullptr, &type,
                                      reinterpret_cast<LPBYTE>(value.data()), &size);
    if (status == ERROR_MORE_DATA) {
      value.assign(size + 1, '\0');
      status = RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<LPBYTE>(value.data()),
                                &size);
    }
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::string text(value.data(), strnlen(value.data(), size));
      if (type == REG_EXPAND_SZ) {
        std::vector<char> expanded(4096);
        DWORD length = ExpandEnvironmentStringsA(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
        if (length > 0 && length <= expanded.size()) text = expanded.data();
      }
      size_t start = 0;
      while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) files.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  SetLastError(saved);
  return files;
}

}  // namespace
}  // namespace trovix::platform
