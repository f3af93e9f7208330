#include <vcl/IniFiles.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <vector>

namespace vcl {
inline namespace IniFiles {

namespace {
AnsiString Trim(const AnsiString& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == AnsiString::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
bool Same(const AnsiString& a, const AnsiString& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The file as lines; sections and keys are found case-insensitively.
struct IniText {
  std::vector<AnsiString> lines;
  explicit IniText(const AnsiString& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    AnsiString line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  void Save(const AnsiString& fileName) const {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    for (const AnsiString& l : lines) out << l << "\r\n";
    if (!out) throw EFCreateError(Format("Cannot create file \"%s\"", fileName.c_str()));
  }
  static bool IsSection(const AnsiString& line, AnsiString* name = nullptr) {
    AnsiString t = Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    if (name) *name = Trim(t.substr(1, t.size() - 2));
    return true;
  }
  // [begin, end) of the section's body, or begin = -1.
  void Section(const AnsiString& section, long& begin, long& end) const {
    begin = end = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      AnsiString name;
      if (!IsSection(lines[i], &name)) continue;
      if (begin >= 0) {
        end = static_cast<long>(i);
        return;
      }
      if (Same(name, section)) begin = static_cast<long>(i + 1);
    }
    if (begin >= 0) end = static_cast<long>(lines.size());
  }
  static bool KeyOf(const AnsiString& line, AnsiString& key, AnsiString& value) {
    AnsiString t = Trim(line);
    if (t.empty() || t[0] == ';') return false;
    auto eq = t.find('=');
    if (eq == AnsiString::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return true;
  }
};
}  // namespace

std::int32_t TCustomIniFile::ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def) {
  return StrToIntDef(ReadString(section, ident, ""), def);
}
void TCustomIniFile::WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value) {
  WriteString(section, ident, std::to_string(value));
}
bool TCustomIniFile::ReadBool(const AnsiString& section, const AnsiString& ident, bool def) {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}
void TCustomIniFile::WriteBool(const AnsiString& section, const AnsiString& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}
static double ParseFloat(const AnsiString& s, double def) {
  if (s.empty()) return def;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end && *end == '\0' ? v : def;
}
static AnsiString FloatText(double v) { return Format("%.15g", v); }
int TCustomIniFile::ReadBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) {
  AnsiString hex = ReadString(section, name, "");
  std::vector<char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (!bytes.empty()) value->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return static_cast<int>(bytes.size());
}
void TCustomIniFile::WriteBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) {
  AnsiString hex;
  char byte;
  while (value->Read(&byte, 1) == 1) hex += Format("%02X", static_cast<unsigned char>(byte));
  WriteString(section, name, hex);
}
TDateTime TCustomIniFile::ReadDate(const AnsiString& s, const AnsiString& n, TDateTime d) { return ReadFloat(s, n, d); }
TDateTime TCustomIniFile::ReadDateTime(const AnsiString& s, const AnsiString& n, TDateTime d) { return ReadFloat(s, n, d); }
TDateTime TCustomIniFile::ReadTime(const AnsiString& s, const AnsiString& n, TDateTime d) { return ReadFloat(s, n, d); }
double TCustomIniFile::ReadFloat(const AnsiString& s, const AnsiString& n, double d) {
  return ParseFloat(ReadString(s, n, ""), d);
}
void TCustomIniFile::WriteDate(const AnsiString& s, const AnsiString& n, TDateTime v) { WriteFloat(s, n, v); }
void TCustomIniFile::WriteDateTime(const AnsiString& s, const AnsiString& n, TDateTime v) { WriteFloat(s, n, v); }
void TCustomIniFile::WriteTime(const AnsiString& s, const AnsiString& n, TDateTime v) { WriteFloat(s, n, v); }
void TCustomIniFile::WriteFloat(const AnsiString& s, const AnsiString& n, double v) { WriteString(s, n, FloatText(v)); }
bool TCustomIniFile::SectionExists(const AnsiString& section) {
  TStringList list;
  ReadSection(section, &list);
  return list.Count() > 0;
}
bool TCustomIniFile::ValueExists(const AnsiString& section, const AnsiString& ident) {
  TStringList list;
  ReadSection(section, &list);
  return list.IndexOf(ident) >= 0;
}

AnsiString TIniFile::ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def) {
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  for (long i = b; b >= 0 && i < e; ++i) {
    AnsiString key, value;
    if (IniText::KeyOf(text.lines[static_cast<std::size_t>(i)], key, value) && Same(key, ident)) return value;
  }
  return def;
}

void TIniFile::WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value) {
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  if (b < 0) {
    text.lines.push_back("[" + section + "]");
    text.lines.push_back(ident + "=" + value);
  } else {
    bool done = false;
    for (long i = b; i < e && !done; ++i) {
      AnsiString key, old;
      if (IniText::KeyOf(text.lines[static_cast<std::size_t>(i)], key, old) && Same(key, ident)) {
        text.lines[static_cast<std::size_t>(i)] = ident + "=" + value;
        done = true;
      }
    }
    if (!done) {
      long at = e;
      while (at > b && Trim(text.lines[static_cast<std::size_t>(at - 1)]).empty()) --at;
      text.lines.insert(text.lines.begin() + at, ident + "=" + value);
    }
  }
  text.Save(FileName);
}

void TIniFile::ReadSection(const AnsiString& section, TStrings* strings) {
  strings->Clear();
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  for (long i = b; b >= 0 && i < e; ++i) {
    AnsiString key, value;
    if (IniText::KeyOf(text.lines[static_cast<std::size_t>(i)], key, value)) strings->Add(key);
  }
}

void TIniFile::ReadSections(TStrings* strings) {
  strings->Clear();
  IniText text(FileName);
  for (const AnsiString& line : text.lines) {
    AnsiString name;
    if (IniText::IsSection(line, &name)) strings->Add(name);
  }
}

void TIniFile::ReadSectionValues(const AnsiString& section, TStrings* strings) {
  strings->Clear();
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  for (long i = b; b >= 0 && i < e; ++i) {
    AnsiString key, value;
    if (IniText::KeyOf(text.lines[static_cast<std::size_t>(i)], key, value)) strings->Add(key + "=" + value);
  }
}

void TIniFile::EraseSection(const AnsiString& section) {
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  if (b < 0) return;
  text.lines.erase(text.lines.begin() + (b - 1), text.lines.begin() + e);
  text.Save(FileName);
}

void TIniFile::DeleteKey(const AnsiString& section, const AnsiString& ident) {
  IniText text(FileName);
  long b, e;
  text.Section(section, b, e);
  for (long i = b; b >= 0 && i < e; ++i) {
    AnsiString key, value;
    if (IniText::KeyOf(text.lines[static_cast<std::size_t>(i)], key, value) && Same(key, ident)) {
      text.lines.erase(text.lines.begin() + i);
      text.Save(FileName);
      return;
    }
  }
}

}  // namespace IniFiles
}  // namespace vcl
