// Which message table describes the entries of an event source: only the
// message file that the registry names for a registered source, a key only
// administrators write. A viewer lists thousands of entries of a few sources,
// so each source's lookup and each file's loading happen once a process.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/registry.h>

#include "../message/message_tables_internal.h"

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
// What the registry gave for "log\source", and what each message file held
// (null for a file without a table, so that it is not loaded again).
std::map<std::string, const TrovixMessageTable*>& RegisteredTables() {
  static auto* tables = new std::map<std::string, const TrovixMessageTable*>;
  return *tables;
}
std::map<std::string, const TrovixMessageTable*>& FileTables() {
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

namespace {

// The table of a message file, named by its file name only: message files are
// the system's own libraries, so a registry value cannot make a reader load
// code from elsewhere. Called with tablesLock held.
const TrovixMessageTable* MessageFileTable(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty()) return nullptr;
  const std::string key = NormalisedModuleName(name);
  if (auto found = FileTables().find(key); found != FileTables().end()) return found->second;
  const TrovixMessageTable* table = MessageTableFromFile(name);
  FileTables()[key] = table;
  return table;
}

}  // namespace

const TrovixMessageTable* EventSourceMessageTable(const std::string& source, const std::string& log) {
  if (!PlainName(source) || !PlainName(log)) return nullptr;
  std::lock_guard guard(tablesLock);
  const std::string key = Lower(log) + "\\" + Lower(source);
  auto registered = RegisteredTables().find(key);
  if (registered == RegisteredTables().end()) {
    const TrovixMessageTable* table = nullptr;
    for (const auto& file : RegisteredMessageFiles(source, log)) {
      if ((table = MessageFileTable(file))) break;
    }
    registered = RegisteredTables().emplace(key, table).first;
  }
  if (registered->second) return registered->second;
  if (auto found = SourceTables().find(Lower(source)); found != SourceTables().end()) return found->second;
  return nullptr;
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
