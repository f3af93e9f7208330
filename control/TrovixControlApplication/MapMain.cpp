/*
 * Converts stored key and value names to grid rows and back for two maps, one kept in an INI file
 * and one in the registry. The name parsers raise on malformed input, so one bad name ends the
 * whole read. Reads return maps keyed by row number. Writes first clear the section or key and
 * then store what they are given, leaving out blank rows, so a caller must pass the full content
 * each time. ZavMapWrite works on the key that ZavMapRead left open in the same registry object.
 */
#include "MapMain.h"

#include <platform/files.h>

#include <cctype>
#include <memory>
#include <strings.h>

namespace MapMain {

namespace {
AnsiString Trimmed(const AnsiString& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == AnsiString::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}
AnsiString Lower(AnsiString text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
bool SameText(const AnsiString& a, const AnsiString& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A decimal number of at most nine digits, as the grid's numbers are; raises the
// conversion error otherwise.
int DecimalNumber(const AnsiString& digits) {
  // Nine digits stay inside 32 bits (at most 999999999), and the digit test shuts out a sign or a
  // hexadecimal prefix before the conversion sees it.
  std::int32_t value = 0;
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != AnsiString::npos ||
      !TryStrToInt(digits, value))
    throw EConvertError("'" + digits + "' is not a valid integer value");
  return value;
}

std::vector<AnsiString> StringsOf(TStrings& strings) {
  std::vector<AnsiString> out;
  for (int i = 0; i < strings.Count(); ++i) out.push_back(strings.Strings(i));
  return out;
}
}  // namespace

// ---- Ulon.ini ------------------------------------------------------------------------------------
AnsiString TUlonIniFile::HostFileName() {
  char folder[MAX_PATH] = {};
  // A result of sizeof folder or more is the size needed, not a length, and the buffer then holds
  // no usable path.
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) throw Exception("The Windows folder is not known.");
  return trovix::platform::HostPathFromWindowsPath(std::string(folder, length) + "\\Ulon.ini").string();
}

TUlonIniFile::TUlonIniFile() : TIniFile(HostFileName()) {}

TKovexKey KovexKeyParse(const AnsiString& key) {
  AnsiString k = Lower(Trimmed(key));
  std::size_t blank = k.find(' ');
  // The blank at position 7 or later (from 1): at least one digit after "kovex".
  if (k.compare(0, 5, "kovex") != 0 || blank == AnsiString::npos || blank < 6 || (k.back() != '<' && k.back() != '>'))
    throw TMapError(kMapSyntaxError);
  // "KOVEX12 <" has its blank at index 7, so substr(5, 2) gives device 12 and "<" gives FromBoard;
  // KovexRowOf makes that row 25.
  return {DecimalNumber(k.substr(5, blank - 5)), k.back() == '<'};
}

int KovexRowOf(const TKovexKey& key) { return 2 * key.Device + (key.FromBoard ? 1 : 2); }

// The inverse of KovexRowOf for rows from 1: row 25 gives (25 - 1) / 2 = 12 and, being odd, "
// KOVEX12 <="; row 26 gives the same device with ">=".
AnsiString KovexRowLabel(int row) {
  int device = (row - 1) / 2;
  return " KOVEX" + std::to_string(device) + (row % 2 ? " <=" : " >=");
}

AnsiString KovexRowKey(int row) {
  AnsiString label = KovexRowLabel(row);
  return Trimmed(label.substr(0, label.find('=')));
}

int KovexPartnerRow(int row) { return row % 2 ? row + 1 : row - 1; }

std::vector<AnsiString> MapSectionsRead(TUlonIniFile& ini) {
  TStringList sections;
  ini.ReadSections(&sections);
  std::vector<AnsiString> names;
  for (const AnsiString& name : StringsOf(sections))
    if (!SameText(name, kKovexSection)) names.push_back(name);
  return names;
}

AnsiString NewSectionNameGet(const std::vector<AnsiString>& sections) {
  // The list is finite, so some number is free: with "untitled0" and "UNTITLED1" taken the answer
  // is "untitled2".
  for (int n = 0;; ++n) {
    AnsiString name = "untitled" + std::to_string(n);
    bool taken = false;
    for (const AnsiString& s : sections) taken = taken || SameText(s, name);
    if (!taken) return name;
  }
}

TKovexSection KovexSectionRead(TUlonIniFile& ini, const AnsiString& section) {
  TStringList keys;
  ini.ReadSection(section, &keys);
  TKovexSection values;
  for (const AnsiString& raw : StringsOf(keys)) {
    AnsiString key = Trimmed(raw);
    TKovexKey parsed = KovexKeyParse(key);
    AnsiString value = ini.ReadString(section, key, "");
    // Keys for device 128 and up are kept in Beyond, so that KovexSectionWrite can put them back
    // after it has erased the section.
    if (parsed.Device < kKovexDevices) values.Rows[KovexRowOf(parsed)] = value;
    else values.Beyond.emplace_back(key, value);
  }
  return values;
}

void KovexSectionWrite(TUlonIniFile& ini, const AnsiString& section, const TKovexSection& values) {
  ini.DeleteAllKeys(section);
  for (const auto& [row, value] : values.Rows) {
    AnsiString v = Trimmed(value);
    // Row 0 would come out as "KOVEX0 >", the key of row 2, so rows outside the grid are left out.
    if (row >= 1 && row <= kKovexRows && !v.empty()) ini.WriteString(section, KovexRowKey(row), v);
  }
  for (const auto& [key, value] : values.Beyond) ini.WriteString(section, key, value);
  ini.Flush();
}

// ---- board map -----------------------------------------------------------------------------------
int ZavRowOfName(const AnsiString& valueName) {
  AnsiString name = Lower(Trimmed(valueName));
  // The index of the first digit, or 0 when neither prefix fits: for "\\.\ZAV5" it is 7, and the
  // name gives row 6.
  std::size_t from = name.compare(0, 3, "zav") == 0 ? 3 : name.compare(0, 7, "\\\\.\\zav") == 0 ? 7 : 0;
  std::int32_t number = -1;
  if (from == 0 || !TryStrToInt(name.substr(from), number) || number < 0 || number >= kZavRows ||
      name.find_first_not_of("0123456789", from) != AnsiString::npos)
    throw TMapError("Invalid ZAV name");
  return number + 1;
}

AnsiString ZavRowLabel(int row) { return "  ZAV" + std::to_string(row - 1) + " "; }

std::map<int, TZavMapRow> ZavMapRead(qvcl::TRegistry64& registry) {
  std::map<int, TZavMapRow> rows;
  if (!registry.OpenKey(kMappingKey, true)) return rows;
  TStringList names;
  registry.GetValueNames(&names);
  for (const AnsiString& name : StringsOf(names)) {
    int row = ZavRowOfName(name);
    // A name with the device prefix keeps its own spelling, so it is written back under that name;
    // a short one gets the standard label, "zav05" becoming "  ZAV5 ".
    AnsiString label = name.find("\\\\.") != AnsiString::npos ? "  " + name : ZavRowLabel(row);
    rows[row] = {label, registry.ReadString(name)};
  }
  return rows;
}

void ZavMapWrite(qvcl::TRegistry64& registry, const std::map<int, TZavMapRow>& rows) {
  TStringList names;
  registry.GetValueNames(&names);
  // The names were copied out beforehand, so deleting values cannot disturb the enumeration.
  for (const AnsiString& name : StringsOf(names)) registry.DeleteValue(name);
  for (const auto& [row, entry] : rows) {
    AnsiString value = Trimmed(entry.Value);
    if (!value.empty()) registry.WriteString(Trimmed(entry.Label), value);
  }
}

// Each pair comes once, lower row first: equal values in rows 1, 3 and 7 give (1,3), (1,7) and
// (3,7).
std::vector<std::pair<int, int>> DuplicatesFind(const std::map<int, AnsiString>& rows) {
  std::vector<std::pair<int, int>> pairs;
  for (auto a = rows.begin(); a != rows.end(); ++a) {
    AnsiString first = Trimmed(a->second);
    if (first.empty()) continue;
    for (auto b = std::next(a); b != rows.end(); ++b)
      if (SameText(first, Trimmed(b->second))) pairs.emplace_back(a->first, b->first);
  }
  return pairs;
}

}  // namespace MapMain
