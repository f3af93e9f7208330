#include <platform/root.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace trovix::platform;

TEST(SystemRootTest, FollowsTrovixRootAndCreatesItsFolders) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(SystemRoot(), root.path());
  EXPECT_EQ(RunFolder(), root.path() / "run");
  EXPECT_TRUE(std::filesystem::is_directory(RunFolder()));
  // Drive letters are case-blind and each maps to a folder of the root.
  EXPECT_EQ(DriveFolder('C'), DriveFolder('c'));
  EXPECT_EQ(DriveFolder('D'), root.path() / "drive_d");
  EXPECT_TRUE(std::filesystem::is_directory(StateFolder("registry")));
}

TEST(SystemRootTest, EachScopedRootIsFresh) {
  std::filesystem::path first;
  {
    trovix::test::ScopedSystemRoot root;
    first = root.path();
    EXPECT_TRUE(std::filesystem::exists(first));
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  trovix::test::ScopedSystemRoot second;
  EXPECT_NE(second.path(), first);
}

// Only an owner makes a root: a program that is none, pointed at an empty
// folder, makes nothing there.
TEST(SystemRootTest, AnEmptyFolderIsNoRootAndStaysEmpty) {
  trovix::test::ScopedSystemRoot root;
  const std::filesystem::path empty = root.path() / "empty";
  std::filesystem::create_directory(empty);
  setenv("TROVIX_ROOT", empty.c_str(), 1);
  RunFolder();
  StateFolder("registry");
  StateFolder("filelocks");
  DriveFolder('C');
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}
