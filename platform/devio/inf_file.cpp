// INF files: sections of lines, each line an optional key and comma-separated
// fields, with %name% replaced from the Strings section and quotes removed.
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kLargestInf = 16u << 20;

struct InfLine {
  std::string key;
  std::vector<std::string> fields;
};

struct InfFile {
  std::vector<std::string> sectionNames;  // lower case, in order
  std::vector<std::vector<InfLine>> sections;
};

std::mutex infLock;
std::set<InfFile*>& Infs() {
  static auto* infs = new std::set<InfFile*>;
  return *infs;
}

InfFile* LookupInf(HINF handle) {
  std::lock_guard<std::mutex> guard(infLock);
  auto* inf = static_cast<InfFile*>(handle);
  return Infs().count(inf) ? inf : nullptr;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Splits at commas outside double quotes; a ';' outside them ends the line.
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      fields.back() += c;
    } else if (c == ';' && !quoted) {
      break;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  for (auto& field : fields) field = std::string(Trim(field));
  return fields;
}

// %name% from the Strings section, "%%" as a percent sign; quotes removed.
std::string Substitute(const std::string& field, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '"') continue;
    if (field[i] == '%') {
      size_t close = field.find('%', i + 1);
      if (close != std::string::npos) {
        std::string name = Lower(field.substr(i + 1, close - i - 1));
        if (name.empty()) {
          out += '%';
        } else if (auto it = strings.find(name); it != strings.end()) {
          out += it->second;
        } else {
          out += field.substr(i, close - i + 1);
        }
        i = close;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

InfFile Parse(std::string_view text) {
  InfFile inf;
  struct RawLine {
    size_t section;
    std::string key;
    bool hasKey;
    std::vector<std::string> fields;
  };
  std::vector<RawLine> raw;
  std::map<std::string, std::string> strings;
  size_t current = SIZE_MAX;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string name = Lower(Trim(line.substr(1, close - 1)));
      auto found = std::find(inf.sectionNames.begin(), inf.sectionNames.end(), name);
      if (found == inf.sectionNames.end()) {
        inf.sectionNames.push_back(name);
        inf.sections.emplace_back();
        current = inf.sections.size() - 1;
      } else {
        current = static_cast<size_t>(found - inf.sectionNames.begin());
      }
      continue;
    }
    if (current == SIZE_MAX) continue;
    RawLine entry{current, "", false, {}};
    size_t equals = std::string_view::npos;
    bool quoted = false;
    for (size_t i = 0; i < line.size() && line[i] != ';'; ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '=' && !quoted) {
        equals = i;
        break;
      }
    }
    if (equals != std::string_view::npos) {
      entry.key = std::string(Trim(line.substr(0, equals)));
      entry.hasKey = true;
      entry.fields = SplitFields(line.substr(equals + 1));
    } else {
      entry.fields = SplitFields(line);
      if (entry.fields.size() == 1 && entry.fields[0].empty()) continue;  // a comment line
    }
    if (inf.sectionNames[current] == "strings" && entry.hasKey) {
      std::string value = entry.fields.empty() ? "" : entry.fields[0];
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      strings[Lower(entry.key)] = value;
    }
    raw.push_back(std::move(entry));
  }
  for (auto& entry : raw) {
    InfLine line;
    line.key = entry.hasKey ? Substitute(entry.key, strings) : "";
    for (const auto& field : entry.fields) line.fields.push_back(Substitute(field, strings));
    inf.sections[entry.section].push_back(std::move(line));
  }
  return inf;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Copies text to a caller's buffer with its size rules.
bool CopyOut(const std::string& text, PSTR buffer, DWORD size, PDWORD required) {
  if (required) *required = static_cast<DWORD>(text.size() + 1);
  if (!buffer) return size == 0 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
  if (size < text.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

const InfLine* LineOf(PINFCONTEXT context) {
  if (!context) return nullptr;
  InfFile* inf = LookupInf(context->Inf);
  if (!inf || context->Section >= inf->sections.size() || context->Line >= inf->sections[context->Section].size()) {
    return nullptr;
  }
  return &inf->sections[context->Section][context->Line];
}

}  // namespace

HINF SetupOpenInfFileA(PCSTR FileName, PCSTR, DWORD, PUINT ErrorLine) {
  if (ErrorLine) *ErrorLine = 0;
  if (!FileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileA(FileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr)) && read > 0 && text.size() <= kLargestInf) {
    text.append(buffer, read);
  }
  CloseHandle(file);
  if (!ok || text.size() > kLargestInf) {
    SetLastError(ok ? ERROR_NOT_ENOUGH_MEMORY : ERROR_READ_FAULT);
    return INVALID_HANDLE_VALUE;
  }
  auto* inf = new InfFile(Parse(text));
  std::lock_guard<std::mutex> guard(infLock);
  Infs().insert(inf);
  return inf;
}

void SetupCloseInfFile(HINF InfHandle) {
  InfFile* inf = nullptr;
  {
    std::lock_guard<std::mutex> guard(infLock);
    auto it = Infs().find(static_cast<InfFile*>(InfHandle));
    if (it == Infs().end()) return;
    inf = *it;
    Infs().erase(it);
  }
  delete inf;
}

BOOL SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context) {
  InfFile* inf = LookupInf(InfHandle);
  if (!inf || !Section || !Context) return Fail(ERROR_INVALID_PARAMETER);
  auto found = std::find(inf->sectionNames.begin(), inf->sectionNames.end(), Lower(Section));
  if (found == inf->sectionNames.end()) return Fail(ERROR_SECTION_NOT_FOUND);
  UINT section = static_cast<UINT>(found - inf->sectionNames.begin());
  const auto& lines = inf->sections[section];
  for (UINT line = 0; line < lines.size(); ++line) {
    if (!Key || Lower(lines[line].key) == Lower(Key)) {
      *Context = INFCONTEXT{InfHandle, InfHandle, section, line};
      return TRUE;
    }
  }
  return Fail(ERROR_LINE_NOT_FOUND);
}

BOOL SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut) {
  if (!LineOf(ContextIn) || !ContextOut) return Fail(ERROR_INVALID_PARAMETER);
  InfFile* inf = LookupInf(ContextIn->Inf);
  if (ContextIn->Line + 1 >= inf->sections[ContextIn->Section].size()) return Fail(ERROR_LINE_NOT_FOUND);
  *ContextOut = *ContextIn;
  ++ContextOut->Line;
  return TRUE;
}

DWORD SetupGetFieldCount(PINFCONTEXT Context) {
  const InfLine* line = LineOf(Context);
  if (!line) return Fail(ERROR_INVALID_PARAMETER), 0;
  return static_cast<DWORD>(line->fields.size());
}

BOOL SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                          PDWORD RequiredSize) {
  const InfLine* line = LineOf(Context);
  if (!line) return Fail(ERROR_INVALID_PARAMETER);
  if (FieldIndex > line->fields.size()) return Fail(ERROR_INVALID_PARAMETER);
  return CopyOut(FieldIndex == 0 ? line->key : line->fields[FieldIndex - 1], ReturnBuffer, ReturnBufferSize,
                 RequiredSize);
}

BOOL SetupGetSourceInfoA(HINF InfHandle, UINT SourceId, UINT InfoDesired, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                         PDWORD RequiredSize) {
  INFCONTEXT context{};
  std::string id = std::to_string(SourceId);
  if (!SetupFindFirstLineA(InfHandle, "SourceDisksNames", id.c_str(), &context)) return FALSE;
  DWORD field = 0;
  switch (InfoDesired) {
    case SRCINFO_PATH: field = 4; break;
    case SRCINFO_TAGFILE: field = 2; break;
    case SRCINFO_DESCRIPTION: field = 1; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  const InfLine* line = LineOf(&context);
  std::string value = field <= line->fields.size() ? line->fields[field - 1] : "";
  return CopyOut(value, ReturnBuffer, ReturnBufferSize, RequiredSize);
}
