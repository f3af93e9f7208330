// The two name maps: KOVEX devices to pipe handle names, in the sections of Ulon.ini, and
// board names to other handle names, in the registry's Client\Mapping key. What the editor
// windows show and write: grid rows, keys, sections and the checks of both.
#pragma once

#include <qvcl/Win64sys.h>
#include <vcl/Classes.h>
#include <vcl/IniFiles.h>

#include <map>
#include <vector>

namespace MapMain {

using namespace vcl;

// A stored key or value name that breaks the map's syntax.
VCL_DECLARE_EXCEPTION(TMapError, Exception);

// ---- KOVEX map ------------------------------------------------------------------------------------
constexpr int kKovexDevices = 128;                 // devices with a grid row each
constexpr int kKovexRows = 2 * kKovexDevices;      // data rows, after the fixed row
constexpr const char* kKovexSection = "Kovex";     // holds the active section's name
constexpr const char* kMapSyntaxError = "Kovex Mapper error : invalid Ulon.ini syntax";

// Ulon.ini in the Windows folder of the system root.
class TUlonIniFile : public TIniFile {
 public:
  TUlonIniFile();
  // Every write reaches the file at once: nothing is held back.
  void Flush() {}
  void DeleteAllKeys(const AnsiString& section) { EraseSection(section); }
  static AnsiString HostFileName();
};

struct TKovexKey {
  int Device = 0;
  bool FromBoard = false;  // "<": data flows out of the board
};
// Checks a stored key: "kovex", a decimal device number, a blank, then "<" or ">" (case and
// blanks around it do not matter). Raises TMapError, or EConvertError for a number that is
// not one.
TKovexKey KovexKeyParse(const AnsiString& key);
// Row 2n + 1 is device n's "<", row 2n + 2 its ">".
int KovexRowOf(const TKovexKey& key);
// The grid label of a data row: " KOVEX5 <=".
AnsiString KovexRowLabel(int row);
// The key of a data row: its label up to "=", trimmed.
AnsiString KovexRowKey(int row);
// The row of the other direction of the same device.
int KovexPartnerRow(int row);

// The section names of the file but "Kovex".
std::vector<AnsiString> MapSectionsRead(TUlonIniFile& ini);
// "untitled" and the smallest number whose name is not one of the sections.
AnsiString NewSectionNameGet(const std::vector<AnsiString>& sections);

// A section's values by data row (1 to 256); keys of devices without a row come back apart.
struct TKovexSection {
  std::map<int, AnsiString> Rows;
  std::vector<std::pair<AnsiString, AnsiString>> Beyond;  // key, value
};
TKovexSection KovexSectionRead(TUlonIniFile& ini, const AnsiString& section);
// Replaces the section by the rows with a value (trimmed) and the keys beyond the grid.
void KovexSectionWrite(TUlonIniFile& ini, const AnsiString& section, const TKovexSection& values);

// ---- board map -----------------------------------------------------------------------------------
constexpr int kZavRows = 64;
constexpr const char* kMappingKey = "\\Software\\Veltrane Laboratories\\Trovix\\Client\\Mapping";

// The grid row of a stored value name: "ZAV<n>" or "\\.\ZAV<n>", n 0 to 63, gives n + 1.
// Raises TMapError "Invalid ZAV name".
int ZavRowOfName(const AnsiString& valueName);
// The default label of a board row: "  ZAV5 ".
AnsiString ZavRowLabel(int row);

struct TZavMapRow {
  AnsiString Label;  // the value name, as the grid shows it (trimmed when written)
  AnsiString Value;
};
// The registry map by row (1 to 64); an absent key reads as an empty map.
std::map<int, TZavMapRow> ZavMapRead(qvcl::TRegistry64& registry);
// Deletes every value of the key, then writes the rows with a value.
void ZavMapWrite(qvcl::TRegistry64& registry, const std::map<int, TZavMapRow>& rows);

// ---- both ----------------------------------------------------------------------------------------
// The pairs of rows whose trimmed values are not empty and equal without regard to case.
std::vector<std::pair<int, int>> DuplicatesFind(const std::map<int, AnsiString>& rows);

}  // namespace MapMain
