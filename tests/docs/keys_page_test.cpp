// docs/keys.md against the key tables: the library's query and configuration
// keys, the server's control commands and the keys the simulated ZAVL answers.
// A key added to a table and not written down fails here, and so does a page
// row for a key that no table has.
#include <classlib/optparse.h>
#include <query_engine.h>
#include <server_core.h>
#include <usb_bridge.h>
#include <zavl/host_link.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#ifndef TROVIX_KEYS_PAGE
#error TROVIX_KEYS_PAGE names docs/keys.md
#endif

namespace {

// The page's tables by the "## " heading above them: the first cell of every
// row whose first cell is a key in backquotes.
std::map<std::string, std::set<std::string>> PageKeys() {
  std::ifstream page(TROVIX_KEYS_PAGE);
  EXPECT_TRUE(page.good()) << TROVIX_KEYS_PAGE;
  std::map<std::string, std::set<std::string>> sections;
  std::string section;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      continue;
    }
    if (line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find('`', 3);
    if (end == std::string::npos) continue;
    sections[section].insert(line.substr(3, end - 3));
  }
  return sections;
}

template <typename Entry>
std::set<std::string> TableKeys(const Entry* table) {
  std::set<std::string> keys;
  for (const Entry* entry = table; entry->key; ++entry) keys.insert(entry->key);
  return keys;
}

// Names in one set and not the other, for the failure message.
std::string Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string names;
  for (const std::string& name : a)
    if (!b.count(name)) names += " " + name;
  return names;
}

void ExpectSame(const std::set<std::string>& page, const std::set<std::string>& table, const std::string& section) {
  EXPECT_EQ(Difference(table, page), "") << "keys of the table missing from \"## " << section << "\"";
  EXPECT_EQ(Difference(page, table), "") << "rows of \"## " << section << "\" that no table has";
}

TEST(KeysPageTest, EveryTableKeyHasARowAndEveryRowAKey) {
  auto sections = PageKeys();
  ExpectSame(sections["Query keys"], TableKeys(zavio32::kQueryKeys), "Query keys");
  ExpectSame(sections["Configuration keys"], TableKeys(zavio32::kConfigKeys), "Configuration keys");
  ExpectSame(sections["Server control commands"], TableKeys(kServerControlKeys), "Server control commands");
  std::set<std::string> board;
  for (const char* const* key = zavl::HostLink::kKeys; *key; ++key) board.insert(*key);
  ExpectSame(sections["Keys the board answers"], board, "Keys the board answers");
  std::set<std::string> known = {"Query keys", "Configuration keys", "Server control commands",
                                 "Keys the board answers"};
  for (const auto& [section, keys] : sections)
    EXPECT_TRUE(known.count(section)) << "a table of keys under \"## " << section << "\" that nothing checks";
}

// The page's example of a raw hardware read, read as the server reads it: its
// offset is hexadecimal and its count decimal, and a hexadecimal count is refused.
TEST(KeysPageTest, HardwareReadExampleReadsAsThePageSays) {
  std::ifstream page(TROVIX_KEYS_PAGE);
  std::string row;
  for (std::string line; std::getline(page, line);)
    if (line.rfind("| `ZavHardwareRead_sys` |", 0) == 0) row = line;
  const std::string example = "`ZavHardwareRead_sys [target=net2280] [space=EEPROM] [offset=F800] [bytes=12]` → "
                              "12 bytes from 0xF800";
  ASSERT_NE(row.find(example), std::string::npos) << row;
  THardwareOptions options;
  ASSERT_TRUE(HardwareOptionsParse("[target=net2280] [space=EEPROM] [offset=F800] [bytes=12]", &options));
  EXPECT_EQ(options.offset, 0xF800u);
  EXPECT_EQ(options.bytes, 12u);
  ASSERT_NE(row.find("`bytes=C` is refused"), std::string::npos) << row;
  EXPECT_FALSE(HardwareOptionsParse("[target=net2280] [space=EEPROM] [offset=F800] [bytes=C]", &options));
}

}  // namespace
