/*
 * Exercises moving a registry key's tree to and from a file: saving it, restoring it over another
 * key, loading it under a root key, and swapping it in while the old contents go to a second file.
 * Every test starts from the same small source tree, which the fixture builds in its own system
 * root. Outcomes are judged by return codes and by reading names and values back through the
 * registry. The last test repeats save, restore and load under an ordinary identity and expects a
 * refusal.
 */
#include <platform/identity.h>
#include <platform/registry.h>
#include <platform/root.h>
#include <testsupport/system_root.h>

#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace trovix::platform;
using trovix::test::KeyHandle;
using trovix::test::SetDword;
using trovix::test::SetString;
using trovix::test::SubKeyNames;
using trovix::test::ValueNames;

namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  // One call creates both Pipes and Deeper, so the source has a nested level for the file to
  // carry. A failed ASSERT here keeps the test body from running on a half-built tree.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Source", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              source_.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetString(source_, "Name", "board"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(source_, "Count", 3), ERROR_SUCCESS);
    KeyHandle pipes;
    ASSERT_EQ(RegCreateKeyExA(source_, "Pipes\\Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, pipes.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetString(pipes, "$SysOut", "[type=text maxsize=65536 | maxsize=0]"), ERROR_SUCCESS);
  }

  // Returns 0xFFFFFFFF for a missing key, a missing value or one larger than four bytes alike, so
  // tests must not store that number. An empty path opens the base key itself.
  static DWORD DwordAt(HKEY base, const char* path, const char* name) {
    KeyHandle key;
    if (RegOpenKeyExA(base, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD value = 0, size = 4;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
      return 0xFFFFFFFF;
    }
    return value;
  }

  // Members are destroyed in reverse order, so source_ goes before the root it was opened in. Keep
  // this order.
  trovix::test::ScopedSystemRoot root_;
  KeyHandle source_;
};

TEST_F(KeyFileTest, SavedKeyRestoresElsewhere) {
  ASSERT_EQ(RegSaveKeyA(source_, "C:\\saved.key", nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(DriveFolder('C') / "saved.key"));
  // Saving refuses to overwrite: the second save to the same name must fail.
  EXPECT_EQ(RegSaveKeyA(source_, "C:\\saved.key", nullptr), ERROR_ALREADY_EXISTS);

  // old stays open across the restore, to show what becomes of a handle whose key is removed.
  KeyHandle target, old;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Target\\Old", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            old.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Target", 0, KEY_ALL_ACCESS, target.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(target, "Stale", 1), ERROR_SUCCESS);

  ASSERT_EQ(RegRestoreKeyA(target, "C:\\saved.key", 0), ERROR_SUCCESS);
  // Restoring replaces instead of merging: Stale and Old are gone. The vectors compare in order,
  // so Name must also be listed before Count.
  EXPECT_EQ(ValueNames(target), (std::vector<std::string>{"Name", "Count"}));
  EXPECT_EQ(SubKeyNames(target), std::vector<std::string>{"Pipes"});
  EXPECT_EQ(DwordAt(target, "", "Count"), 3u);
  KeyHandle deeper;
  EXPECT_EQ(RegOpenKeyExA(target, "Pipes\\Deeper", 0, KEY_READ, deeper.out()), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(old, "v", 1), ERROR_KEY_DELETED);

  // Damaged or missing files change nothing.
  std::ofstream(DriveFolder('C') / "broken.key") << "TRVXKEYS but not really";
  // The temporary stream above is closed at the end of its statement, so the text is on disk
  // before this call reads it.
  EXPECT_EQ(RegRestoreKeyA(target, "C:\\broken.key", 0), ERROR_BADDB);
  EXPECT_EQ(RegRestoreKeyA(target, "C:\\absent.key", 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DwordAt(target, "", "Count"), 3u);
}

TEST_F(KeyFileTest, LoadedKeyIsWrittenBackWhenUnloaded) {
  ASSERT_EQ(RegSaveKeyA(source_, "C:\\hive.key", nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, "Mounted", "C:\\hive.key"), ERROR_SUCCESS);
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "Mounted", "C:\\hive.key"), ERROR_ALREADY_EXISTS);
  // The name must be a single level directly below the root key.
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "Two\\Levels", "C:\\hive.key"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DwordAt(HKEY_USERS, "Mounted", "Count"), 3u);
  {
    // This scope ends the handle's life before the key is unloaded.
    KeyHandle mounted;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "Mounted", 0, KEY_ALL_ACCESS, mounted.out()), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(mounted, "Count", 4), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Software"), ERROR_INVALID_PARAMETER);  // never loaded
  ASSERT_EQ(RegUnLoadKeyA(HKEY_USERS, "Mounted"), ERROR_SUCCESS);
  EXPECT_EQ(DwordAt(HKEY_USERS, "Mounted", "Count"), 0xFFFFFFFFu);

  // Loading under another root key and name shows that the 4 came from the file, since the mounted
  // key is already gone.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Again", "C:\\hive.key"), ERROR_SUCCESS);
  EXPECT_EQ(DwordAt(HKEY_LOCAL_MACHINE, "Again", "Count"), 4u);
  // Deeper holds only $SysOut, so looking for Count there must give the not-found number.
  EXPECT_EQ(DwordAt(HKEY_LOCAL_MACHINE, "Again\\Pipes\\Deeper", "Count"), 0xFFFFFFFFu);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Again"), ERROR_SUCCESS);
}

TEST_F(KeyFileTest, ReplaceKeepsTheOldContentsInAFile) {
  ASSERT_EQ(RegSaveKeyA(source_, "C:\\new.key", nullptr), ERROR_SUCCESS);
  KeyHandle target;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Replaced", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            target.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(target, "Before", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "Software\\Replaced", "C:\\new.key", "C:\\old.key"), ERROR_SUCCESS);
  // The handle opened before the replacement already sees the new contents.
  EXPECT_EQ(ValueNames(target), (std::vector<std::string>{"Name", "Count"}));
  // Restoring the second file proves that it received the tree as it was before, with its single
  // value.
  ASSERT_EQ(RegRestoreKeyA(target, "C:\\old.key", 0), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(target), std::vector<std::string>{"Before"});
}

TEST_F(KeyFileTest, OnlyAdministratorsSaveAndRestore) {
  CallerIdentity user;
  user.uid = 54321;
  user.gid = 54321;
  ImpersonateIdentity(user);
  // source_ was opened with full access before the identity changed, so the refusal depends on the
  // caller, not on the handle.
  EXPECT_EQ(RegSaveKeyA(source_, "C:\\denied.key", nullptr), ERROR_PRIVILEGE_NOT_HELD);
  // The file was never made, yet the answer is the missing privilege and not a missing file: the
  // privilege counts first.
  EXPECT_EQ(RegRestoreKeyA(source_, "C:\\denied.key", 0), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "Mounted", "C:\\denied.key"), ERROR_PRIVILEGE_NOT_HELD);
  // The checks above use EXPECT, so a failure still reaches this line and the identity does not
  // stay changed.
  RevertIdentity();
  EXPECT_FALSE(std::filesystem::exists(DriveFolder('C') / "denied.key"));
}

}  // namespace
