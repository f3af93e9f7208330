// Completing, mapping and splitting handle names, with the client name map in
// a private registry.
#include <gtest/gtest.h>

#include <platform/kernel.h>
#include <platform/registry.h>

#include <testsupport/system_root.h>

#include <cstring>
#include <string>

#include "handle_names.h"

namespace zavio32 {
namespace {

class HandleNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalComputerNameSet("LOCALPC"); }

  static void MapSet(const char* name, const char* data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Client\\Mapping", 0,
                              nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                             static_cast<DWORD>(std::strlen(data) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static std::string Mapped(const char* name) {
    char result[kHandleNameSize];
    EXPECT_TRUE(HandleNameMap(name, result));
    return result;
  }

  // The server part and the rest of a completed name, or "invalid".
  static std::string Split(const std::string& name) {
    char buffer[kHandleNameSize];
    std::strcpy(buffer, name.c_str());
    char* rest = HandleNameSplit(buffer);
    return rest ? std::string(buffer) + "|" + rest : "invalid";
  }

  trovix::test::ScopedSystemRoot root_;
};

TEST_F(HandleNamesTest, NamesAreCompletedAndMapped) {
  MapSet("Zav0", "\\\\LAB7\\Zav2");
  MapSet("\\\\.\\Zav4", "\\\\.\\Zav3");
  struct {
    const char* name;
    const char* result;
  } cases[] = {
      {"Zav1\\$SysIn", "\\\\.\\Zav1\\$SysIn"},
      {"zav0\\Out", "\\\\LAB7\\Zav2\\Out"},
      {"ZAV0", "\\\\LAB7\\Zav2"},
      {"\\\\.\\ZAV4\\$SysOut", "\\\\.\\Zav3\\$SysOut"},
      {"\\\\LOCALPC\\Zav4", "\\\\LOCALPC\\Zav4"},
      {"\\\\.\\Zav0\\In", "\\\\.\\Zav0\\In"},  // "\\.\Zav0" is another key than "Zav0"
      {"\\\\.\\", "\\\\.\\"},
      {"\\\\.", "\\\\."},
      {"\\\\$Client", "\\\\$Client"},
      {"//./Zav4/In", "//./Zav4/In"},  // the key differs from "\\.\Zav4" in its separators
  };
  for (const auto& c : cases) EXPECT_EQ(Mapped(c.name), c.result) << c.name;
  char result[kHandleNameSize];
  EXPECT_FALSE(HandleNameMap(nullptr, result));
}

TEST_F(HandleNamesTest, ResultsAreCutTo255Characters) {
  std::string longName(300, 'a');
  EXPECT_EQ(Mapped(longName.c_str()).size(), 255u);
  MapSet("Zav5", std::string(250, 'b').c_str());
  EXPECT_EQ(Mapped("Zav5\\Pipe\\rest").size(), 255u);
}

TEST_F(HandleNamesTest, CompletedNamesSplitAfterTheServerPart) {
  struct {
    const char* name;
    const char* split;
  } cases[] = {
      {"\\\\.\\Zav0\\In", "\\\\.|Zav0\\In"},
      {"//./Zav0/In", "//.|Zav0/In"},
      {"\\\\./Zav0\\In", "\\\\.|Zav0\\In"},
      {"\\\\.\\", "\\\\.|"},
      {"\\\\.", "\\\\.|"},
      {"\\\\.\\Zav0\\Pipe Rest of text", "\\\\.|Zav0\\Pipe Rest of text"},
      {"\\\\.\\Zav0\\Pipe\\x\\\\y", "\\\\.|Zav0\\Pipe\\x\\\\y"},
      {"\\\\\\Zav0", "invalid"},
      {"\\\\.\\Zav0\\\\In", "invalid"},
      {"\\\\.\\\\", "invalid"},
      {"Zav0\\In", "invalid"},
      {"\\/Zav0", "invalid"},  // mixed leading separators start no server part
      {"", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.name), c.split) << c.name;
  EXPECT_EQ(GetLastError(), 0xE2000001u);
}

TEST_F(HandleNamesTest, LocalNames) {
  EXPECT_TRUE(LocalNameTest(nullptr));
  EXPECT_TRUE(LocalNameTest("\\\\."));
  EXPECT_TRUE(LocalNameTest("\\\\localpc"));
  EXPECT_TRUE(LocalNameTest("//LOCALPC"));
  EXPECT_FALSE(LocalNameTest("\\\\OTHERPC"));
  EXPECT_FALSE(LocalNameTest("\\\\.."));
  EXPECT_FALSE(LocalNameTest("\\\\LOCALPC2"));
}

}  // namespace
}  // namespace zavio32
