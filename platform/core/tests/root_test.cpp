#include <platform/root.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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

// An owner refuses a root whose folders others may write or own, as one made
// under a loose umask or by another user is; its own root it takes.
TEST(SystemRootTest, AnOwnerRefusesARootOthersMayWriteOrOwn) {
  trovix::test::ScopedSystemRoot root;
  const std::filesystem::path run = root.path() / "run";
  std::filesystem::create_directory(run);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  EXPECT_EQ(SystemRootRefusal(), "");
  struct Case {
    std::filesystem::path folder;
    mode_t mode;
    uid_t owner;
    const char* why;
  };
  const Case cases[] = {{root.path(), 0777, ::geteuid(), "may be written by other users (mode 0777)"},
                        {run, 0775, ::geteuid(), "may be written by other users (mode 0775)"},
                        {root.path() / "registry", 0755, 65534, "belongs to another user (uid 65534)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root gives a folder away
    struct stat before {};
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const std::string refusal = SystemRootRefusal();
    EXPECT_NE(refusal.find("\"" + c.folder.string() + "\" " + c.why), std::string::npos) << refusal;
    ASSERT_EQ(::chown(c.folder.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_EQ(SystemRootRefusal(), "");
}
