#include <gtest/gtest.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <cstdlib>
#include <string>

#include "classlib/cxthandle.h"
#include "classlib/mregistry.h"
#include "classlib/netpath.h"
#include "insert_slot.h"

namespace {

std::string Part(const TNetPathPart& p) { return p.text ? std::string(p.text, p.length) : "(none)"; }

TEST(NetPath, Split) {
  struct Case {
    const char* text;
    bool ok;
    const char* server;
    const char* board;
    const char* pipe;
    const char* rest;
  } cases[] = {
    {"\\\\srv\\brd\\pipe", true, "srv", "brd", "pipe", "(none)"},
    {"brd\\pipe", true, "(none)", "brd", "pipe", "(none)"},
    {"\\\\srv\\\\brd", false, "", "", "", ""},
    {"\\\\\\srv", false, "", "", "", ""},
    {"//srv/brd", true, "srv", "brd", "(none)", "(none)"},
    {"\\\\.", true, ".", "(none)", "(none)", "(none)"},
    {"\\\\srv/brd\\pipe/more\\x", true, "srv", "brd", "pipe", "more\\x"},
    {"brd\\\\pipe", false, "", "", "", ""},
    {"\\\\srv\\brd\\\\pipe", false, "", "", "", ""},
    {"", false, "", "", "", ""},
    {"\\/srv", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    TNetPathParts parts;
    EXPECT_EQ(NetPathSplit(&parts, c.text), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(Part(parts.server), c.server) << c.text;
    EXPECT_EQ(Part(parts.board), c.board) << c.text;
    EXPECT_EQ(Part(parts.pipe), c.pipe) << c.text;
    EXPECT_EQ(Part(parts.rest), c.rest) << c.text;
  }
  TNetPathParts parts;
  EXPECT_FALSE(NetPathSplit(&parts, nullptr));
  EXPECT_TRUE(NetPathPrefixTest("//x"));
  EXPECT_FALSE(NetPathPrefixTest("\\/x"));
  EXPECT_STREQ(PathSeparatorFind("ab/c\\d"), "/c\\d");
  EXPECT_EQ(PathSeparatorFind("abc"), nullptr);
}

struct Counted : TObjBase {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

TEST(CxtHandle, OwnsItsNamedObjectsAndKeepsItsClosure) {
  int deaths = 0;
  Counted target(&deaths);
  {
    TCxtHandle handle(&target, 0x80000000u, 7);
    EXPECT_EQ(handle.closure.function, nullptr);
    handle.namedObjects.AddObject("mutex-b", new Counted(&deaths));
    handle.namedObjects.AddObject("mutex-a", new Counted(&deaths));
    EXPECT_STREQ(handle.namedObjects.String(0), "mutex-a");
    static int calls = 0;
    handle.SetClosure(&calls, [](void* context, TCxtHandle*) { ++*static_cast<int*>(context); });
    handle.closure.function(handle.closure.context, &handle);
    EXPECT_EQ(calls, 1);
    handle.ClearClosure();
    EXPECT_EQ(handle.closure.context, nullptr);
  }
  EXPECT_EQ(deaths, 2);  // the named objects, not the handle's object
}

TEST(DwordPair, CopiesOrMarksMissing) {
  TDwordPair a(1, 2);
  TDwordPair b(&a);
  TDwordPair none(static_cast<const TDwordPair*>(nullptr));
  EXPECT_EQ(b.first, 1u);
  EXPECT_EQ(b.second, 2u);
  EXPECT_EQ(none.first, 0xFFFFFFFFu);
  none = a;
  EXPECT_EQ(none.second, 2u);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    TMRegistry setup(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(setup.OpenWrite("Software"));
    ASSERT_TRUE(setup.CreateSubKey("Veltrane Laboratories\\Test"));
    HKEY key = setup.SubKey();
    DWORD number = 42;
    RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), sizeof number);
    RegSetValueExA(key, "Padded", 0, REG_SZ, reinterpret_cast<const BYTE*>("  abc  "), 8);
    long_ = std::string(1000, 'L');
    RegSetValueExA(key, "Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_.c_str()), DWORD(long_.size() + 1));
    RegSetValueExA(key, "Unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>("xyz"), 3);
  }

  trovix::test::ScopedSystemRoot root_;
  ScopedInsertSlot inserts_;
  std::string long_;
  const char* path_ = "Software\\Veltrane Laboratories\\Test";
};

TEST_F(Registry, MissingKeyNamesItself) {
  TMRegistry registry(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registry.ExtraAccess(), 0u);  // a 64-bit process sees the 64-bit view
  EXPECT_FALSE(registry.OpenRead("Software\\Veltrane Laboratories\\Missing"));
  EXPECT_EQ(GetLastError(), 0xE200002Cu);
  EXPECT_EQ(inserts_.Insert(1), "");
  EXPECT_EQ(inserts_.Insert(2), "Software\\Veltrane Laboratories\\Missing");
  EXPECT_EQ(inserts_.Insert(3), "");
}

TEST_F(Registry, StringValues) {
  TMRegistry registry(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenRead(path_));
  EXPECT_STREQ(registry.QueryString("Padded"), "abc");
  EXPECT_STREQ(registry.QueryStringUpper("Padded"), "  ABC");
  EXPECT_STREQ(registry.Value(), "ABC");
  EXPECT_EQ(registry.QueryString("Long"), long_);
  EXPECT_STREQ(registry.QueryString("Unterminated"), "xyz");
  EXPECT_EQ(registry.QueryString("Missing"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(registry.QueryString("Number"), nullptr);
  EXPECT_EQ(GetLastError(), 1629u);
  DWORD value = 0;
  EXPECT_TRUE(registry.QueryDword("Number", &value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(registry.QueryDword("Padded", &value));
  EXPECT_EQ(GetLastError(), 1629u);
}

TEST_F(Registry, WritingPersists) {
  {
    TMRegistry registry(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenWrite(path_));
    EXPECT_TRUE(registry.SetString("Written", "value"));
    EXPECT_TRUE(registry.CreateSubKey("Child1"));
    EXPECT_TRUE(registry.CreateSubKey("Child2"));
    registry.DeleteValue("Padded");
  }
  TMRegistry registry(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenWrite(path_));
  EXPECT_STREQ(registry.QueryString("Written"), "value");
  EXPECT_EQ(registry.QueryString("Padded"), nullptr);
  char name[64];
  DWORD size = sizeof name;
  ASSERT_TRUE(registry.EnumKey(0, name, &size));
  EXPECT_STREQ(name, "Child1");
  size = sizeof name;
  EXPECT_FALSE(registry.EnumKey(2, name, &size));
  registry.DeleteSubKey("Child1");
  EXPECT_TRUE(registry.DeleteKey("Child2"));
  EXPECT_FALSE(registry.DeleteKey("Child2"));
  size = sizeof name;
  EXPECT_FALSE(registry.EnumKey(0, name, &size));
}

TEST_F(Registry, HelpersOnOpenKeys) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(RegDwordGet(key, "Number", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(RegDwordGet(key, "Padded", &value), 1629);
  EXPECT_EQ(RegDwordGet(key, "Missing", &value), ERROR_FILE_NOT_FOUND);
  char buffer[16];
  DWORD size = 5;
  EXPECT_EQ(RegStringGet(key, "Padded", buffer, &size), ERROR_MORE_DATA);
  EXPECT_STREQ(buffer, "");
  size = sizeof buffer;
  EXPECT_EQ(RegStringGet(key, "Padded", buffer, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "  abc  ");
  size = sizeof buffer;
  EXPECT_EQ(RegStringGet(key, "Number", buffer, &size), 1629);
  EXPECT_STREQ(buffer, "");
  char* text = RegStringAlloc(key, "Unterminated");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "xyz");
  std::free(text);
  EXPECT_EQ(RegStringAlloc(key, "Number"), nullptr);
  EXPECT_EQ(GetLastError(), 1629u);
  EXPECT_EQ(RegStringAlloc(key, "Missing"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

}  // namespace

#include <platform/identity.h>

#include "classlib/privilege.h"

TEST(ShutdownPrivilege, EnabledOnlyWhereTheTokenHoldsIt) {
  // Every user may shut down this PC; only administrators hold the remote right.
  bool admin = trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity());
  struct Case {
    bool local;
    const char* machine;
    bool expected;
  } cases[] = {
      {true, nullptr, true},
      {true, "THISPC", true},
      {false, nullptr, admin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShutdownPrivilegeEnable(c.local, c.machine), c.expected)
        << "local " << c.local << " machine " << (c.machine ? c.machine : "(this PC)");
  }
}
