// The name maps on a real Ulon.ini and a real registry key of a system root of their own.
#include "MapMain.h"
#include "MainServices.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vcl;
using namespace MapMain;

namespace {

// For the tests that touch the file or the registry. The parsing tests are plain TESTs, because
// they need no system root.
struct MapTest : ::testing::Test {
  void SetUp() override { std::filesystem::create_directories(std::filesystem::path(TUlonIniFile::HostFileName()).parent_path()); }
  // Replaces the whole file on each call, so a test can move to a new starting text halfway
  // through.
  static void IniWrite(const std::string& text) { std::ofstream(TUlonIniFile::HostFileName(), std::ios::binary) << text; }
  static std::string IniText() {
    std::ifstream in(TUlonIniFile::HostFileName(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  trovix::test::ScopedSystemRoot root;
};

TEST(KovexKeys, SyntaxRowsAndLabels) {
  const struct {
    const char* key;
    int row;  // 0: syntax error, -1: not a number
  } cases[] = {
      {"KOVEX0 <", 1},   {"kovex0 >", 2},     {"  Kovex5 <  ", 11}, {"KOVEX127 >", 256}, {"KOVEX5  x <", 11},
      {"KOVEX <", 0},    {"KOVEX5<", 0},      {"KOVEX5 =", 0},      {"COVEX5 <", 0},     {"KOVEXa <", -1},
      {"KOVEX-1 <", -1}, {"KOVEX99999999999 <", -1}, {"", 0},
  };
  // The two failures differ in type: a malformed key raises TMapError, while a well-formed one
  // with a bad number raises EConvertError. Each handler checks the expected row, so a key that
  // fails in the wrong way is reported too. "KOVEX5<" is malformed because no blank parts the
  // number from the sign.
  for (const auto& c : cases) {
    try {
      TKovexKey key = KovexKeyParse(c.key);
      EXPECT_EQ(KovexRowOf(key), c.row) << c.key;
    } catch (const TMapError& e) {
      EXPECT_EQ(c.row, 0) << c.key;
      EXPECT_EQ(e.Message, "Kovex Mapper error : invalid Ulon.ini syntax");
    } catch (const EConvertError&) {
      EXPECT_EQ(c.row, -1) << c.key;
    }
  }
  EXPECT_EQ(KovexRowLabel(11), " KOVEX5 <=");
  EXPECT_EQ(KovexRowLabel(12), " KOVEX5 >=");
  // The key ends at the sign. The = seen in the row labels is, in the file, the separator between
  // key and value.
  EXPECT_EQ(KovexRowKey(256), "KOVEX127 >");
  // Partners are the two directions of one device: an odd row pairs with the next row, an even row
  // with the one before.
  EXPECT_EQ(KovexPartnerRow(11), 12);
  EXPECT_EQ(KovexPartnerRow(12), 11);
  // The parser takes device numbers that have no row in the grid; the section test below relies on
  // this to keep KOVEX200.
  EXPECT_EQ(KovexKeyParse("KOVEX200 <").Device, 200);
}

TEST(ZavNames, RowsOfValueNames) {
  const std::pair<const char*, int> cases[] = {{"ZAV0", 1},       {" zav63 ", 64}, {"\\\\.\\ZAV3", 4}, {"ZAV64", 0},
                                               {"ZAV-1", 0},      {"ZAV", 0},      {"Zav1x", 0},      {"\\\\far\\ZAV1", 0},
                                               {"KOVEX1", 0}};
  for (const auto& [name, row] : cases) {
    if (row) {
      EXPECT_EQ(ZavRowOfName(name), row) << name;
      continue;
    }
    try {
      ZavRowOfName(name);
      ADD_FAILURE() << name;
    } catch (const TMapError& e) {
      EXPECT_EQ(e.Message, "Invalid ZAV name");
    }
  }
  EXPECT_EQ(ZavRowLabel(4), "  ZAV3 ");
}

TEST_F(MapTest, SectionsNewNamesAndRewritingASection) {
  IniWrite("[Kovex]\r\nConfiguration=Lab\r\n");
  TUlonIniFile ini;
  // Configuration names Lab, but there is no [Lab] section, and [Kovex] itself is not listed as a
  // map.
  EXPECT_TRUE(MapSectionsRead(ini).empty());
  EXPECT_EQ(NewSectionNameGet(MapSectionsRead(ini)), "untitled0");
  // Names are compared without case: Untitled0 takes untitled0, untitled1 is taken as well, and so
  // 2 is the first free number.
  EXPECT_EQ(NewSectionNameGet({"Untitled0", "untitled1", "Lab"}), "untitled2");

  IniWrite("[Kovex]\r\nConfiguration=Lab\r\n[Lab]\r\nKOVEX0 <=\\\\.\\Zav0\\$SysOut\r\nkovex0 > = \\\\.\\Zav0\\$SysIn\r\n"
           "KOVEX200 <=\\\\.\\Zav1\\Far\r\n[Other]\r\nKOVEX1 >=x\r\n");
  // The same ini object sees the text written after it was made.
  EXPECT_EQ(MapSectionsRead(ini), (std::vector<AnsiString>{"Lab", "Other"}));
  TKovexSection lab = KovexSectionRead(ini, "Lab");
  // The lower-case key with blanks around its = still lands in row 2. KOVEX200 has no row, so it
  // is missing from Rows although the section remembers it.
  EXPECT_EQ(lab.Rows, (std::map<int, AnsiString>{{1, "\\\\.\\Zav0\\$SysOut"}, {2, "\\\\.\\Zav0\\$SysIn"}}));
  // A device beyond the grid is kept when the section is written again.
  lab.Rows[2] = "  ";
  // The outer blanks are trimmed on writing, and row 2, now only blanks, loses its key.
  lab.Rows[11] = " \\\\.\\Zav0\\Cp2Out ";
  KovexSectionWrite(ini, "Lab", lab);
  // The rewritten section moves behind [Other], with its keys in row order and the device beyond
  // the grid last.
  EXPECT_EQ(IniText(), "[Kovex]\r\nConfiguration=Lab\r\n[Other]\r\nKOVEX1 >=x\r\n[Lab]\r\nKOVEX0 <=\\\\.\\Zav0\\$SysOut\r\n"
                       "KOVEX5 <=\\\\.\\Zav0\\Cp2Out\r\nKOVEX200 <=\\\\.\\Zav1\\Far\r\n");

  IniWrite("[Bad]\r\nKOVEX1 x=y\r\n");
  EXPECT_THROW(KovexSectionRead(ini, "Bad"), TMapError);
}

TEST_F(MapTest, BoardMapReadsLabelsAndWritesTheRowsBack) {
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKey(kMappingKey, true));
  registry->WriteString("ZAV1", "\\\\far\\Zav0");
  registry->WriteString("\\\\.\\ZAV3", "\\\\.\\Zav0");
  registry->CloseKey();
  auto rows = ZavMapRead(*registry);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[2].Label, "  ZAV1 ");
  EXPECT_EQ(rows[2].Value, "\\\\far\\Zav0");
  EXPECT_EQ(rows[4].Label, "  \\\\.\\ZAV3");
  // An emptied row removes its registry value on writing; it does not store an empty string.
  rows[2].Value = "";
  rows[7] = {ZavRowLabel(7), " \\\\.\\Zav1 "};
  ZavMapWrite(*registry, rows);
  TStringList names;
  // The key is not opened again here, so this depends on ZavMapWrite leaving it open on the
  // mapping key.
  registry->GetValueNames(&names);
  EXPECT_EQ(names.CommaText(), "\\\\.\\ZAV3,ZAV6");
  EXPECT_EQ(registry->ReadString("ZAV6"), "\\\\.\\Zav1");

  registry->WriteString("Board", "x");
  // One value name that is not a ZAV name refuses the whole map, even though the other values are
  // valid.
  EXPECT_THROW(ZavMapRead(*registry), TMapError);
}

TEST(MapRows, DuplicatesIgnoreCaseAndBlanks) {
  // Rows 2 and 3 are both blank yet do not count as duplicates. Row 5 equals row 1 once it is
  // trimmed and its case ignored, which gives the pair {1, 5}.
  EXPECT_EQ(DuplicatesFind({{1, "\\\\.\\Zav0\\A"}, {2, " "}, {3, ""}, {5, " \\\\.\\ZAV0\\a"}, {8, "b"}}),
            (std::vector<std::pair<int, int>>{{1, 5}}));
}

}  // namespace
