/*
 * Checks both directions between host mode bits and Windows access lists on real files in a
 * temporary system root. The first test sets modes with chmod, reads the descriptor back and runs
 * access checks for different callers against it. The second builds descriptors from text, sets
 * them on a folder and reads the resulting mode. Paths are given in Windows form to the calls and
 * in host form to chmod and stat, so the drive mapping is exercised as well.
 */
#include <platform/files.h>
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/root.h>
#include <platform/security.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace trovix::platform;
namespace fs = std::filesystem;

// The values of FILE_GENERIC_READ and of FILE_GENERIC_READ | FILE_GENERIC_WRITE: 0x120089 |
// 0x120116 = 0x12019F.
constexpr ACCESS_MASK kRead = 0x120089, kReadWrite = 0x12019F;

// The descriptor of a file grants a user what the host's mode bits grant it:
// owner bits for the owner even when others have more, group bits for members.
TEST(FileSecurityTest, DescriptorFollowsOwnerGroupAndMode) {
  trovix::test::ScopedSystemRoot root;
  fs::create_directories(DriveFolder('E'));
  fs::path host = DriveFolder('E') / "f.dat";
  std::ofstream(host) << "x";
  // A file of an ordinary user (when the test runs as root, it hands the file over).
  if (::geteuid() == 0) { ASSERT_EQ(::chown(host.c_str(), 1234, 5678), 0); }
  struct stat info{};
  ASSERT_EQ(::stat(host.c_str(), &info), 0);
  // A file of uid 0 is reported as owned by Administrators, whose full-access entry would hide
  // what the owner bits do.
  if (info.st_uid == 0) GTEST_SKIP() << "the file belongs to root";
  CallerIdentity owner{info.st_uid, info.st_gid, {info.st_gid}, 1, false};
  // Another uid and primary group, but the file's group among its groups, so only the group bits
  // can help this caller.
  CallerIdentity member{info.st_uid + 1000, 4242, {info.st_gid}, 1, false};
  CallerIdentity stranger{info.st_uid + 1001, 4243, {4243}, 1, false};
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  // The telling rows are those where a narrower class has less than a wider one. In 0066 the owner
  // lacks the 6 that others have, and in 0606 the group does, so only the deny entries keep read
  // from being granted through World. 0400 shows the plain case: no denial, but nothing grants
  // write.
  struct Case {
    mode_t mode;
    const CallerIdentity* who;
    ACCESS_MASK wanted;
    bool granted;
  } cases[] = {
      {0644, &owner, kReadWrite, true},   {0644, &member, kRead, true},     {0644, &member, kReadWrite, false},
      {0640, &stranger, kRead, false},    {0660, &member, kReadWrite, true}, {0066, &owner, kRead, false},
      {0606, &member, kRead, false},      {0604, &stranger, kRead, true},    {0400, &owner, kReadWrite, false},
      {0755, &stranger, GENERIC_READ, true},
  };
  CallerIdentity administrator{0, 0, {0}, 1, false};
  // Mode 0 gives no class any right, so the administrator's access below can come only from the
  // Administrators entry.
  ASSERT_EQ(::chmod(host.c_str(), 0), 0);
  PSECURITY_DESCRIPTOR closed = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA("E:\\f.dat", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &closed),
            static_cast<DWORD>(ERROR_SUCCESS));
  ACCESS_MASK all = 0;
  EXPECT_TRUE(AccessCheckDescriptor(closed, kReadWrite, mapping, administrator, &all));
  LocalFree(closed);
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(host.c_str(), c.mode), 0);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID ownerSid = nullptr;
    PACL dacl = nullptr;
    // Upper case here and lower case on disk: the path lookup has to ignore case.
    ASSERT_EQ(GetNamedSecurityInfoA("E:\\F.DAT", SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &ownerSid, nullptr,
                                    &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(IsValidSid(ownerSid));
    EXPECT_NE(dacl, nullptr);
    ACCESS_MASK granted = 0;
    EXPECT_EQ(AccessCheckDescriptor(descriptor, c.wanted, mapping, *c.who, &granted), c.granted)
        << std::oct << c.mode << " uid " << std::dec << c.who->uid;
    // ownerSid and dacl point into this block, so they are used before it is freed and are not
    // freed themselves.
    LocalFree(descriptor);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoA("E:\\missing.dat", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// An access list set on an existing folder gives it the mode it stands for,
// whatever it had: the owner-only one closes it to every other user, the open
// one opens it again. A link is not followed, and nothing else is set.
TEST(FileSecurityTest, SettingAnAccessListGivesAnExistingFolderItsMode) {
  trovix::test::ScopedSystemRoot root;
  fs::create_directories(DriveFolder('E') / "Store");
  fs::path host = DriveFolder('E') / "Store";
  ASSERT_EQ(::chmod(host.c_str(), 0777), 0);
  // Parses the text form into a descriptor, applies it as an access list and returns what
  // SetFileSecurityA answered.
  auto set = [](const char* name, const char* text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL done = SetFileSecurityA(name, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return done;
  };
  auto mode = [&] {
    struct stat info{};
    // lstat reports on the folder's own entry, and 07777 marks a failed call, a value no
    // expectation below uses.
    return ::lstat(host.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
  };
  // CO is the creator-owner and gives 7 to the owner; BA and SY name neither the owner nor
  // everyone and leave no trace in the mode, hence 0700.
  EXPECT_TRUE(set("E:\\Store", "D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"));
  EXPECT_EQ(mode(), 0700u);
  // FR for WD gives everyone 4 and FA for CO gives the owner 7, so 0744 replaces the 0700 set
  // before.
  EXPECT_TRUE(set("E:\\store", "D:(A;OICI;FA;;;CO)(A;OICI;FR;;;WD)"));
  EXPECT_EQ(mode(), 0744u);

  ASSERT_EQ(::symlink(host.c_str(), (DriveFolder('E') / "Link").c_str()), 0);
  EXPECT_FALSE(set("E:\\Link", "D:P(A;OICI;FA;;;CO)"));
  // The target's mode is read again, since a followed link would have changed it to 0700.
  EXPECT_EQ(mode(), 0744u);
  EXPECT_FALSE(set("E:\\Missing", "D:P(A;OICI;FA;;;CO)"));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;CO)", SDDL_REVISION_1, &descriptor,
                                                                   nullptr));
  // Called directly and not through `set`, so that no other call can touch the last error before
  // it is read.
  EXPECT_FALSE(SetFileSecurityA("E:\\Store", OWNER_SECURITY_INFORMATION, descriptor));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LocalFree(descriptor);
  EXPECT_EQ(mode(), 0744u);
}

}  // namespace
