#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/root.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace trovix::platform;
namespace fs = std::filesystem;

std::string FullPath(const std::string& name) {
  char buffer[MAX_PATH];
  DWORD n = GetFullPathNameA(name.c_str(), sizeof buffer, buffer, nullptr);
  return n && n < sizeof buffer ? std::string(buffer, n) : "<failed " + std::to_string(GetLastError()) + ">";
}

// The current directory is per process, so every test puts it back.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetCurrentDirectoryA("C:\\")); }
  void TearDown() override { SetCurrentDirectoryA("C:\\"); }
  trovix::test::ScopedSystemRoot root_;
};

TEST_F(PathTest, FullPathsFoldDotsSeparatorsAndTheCurrentDirectory) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Work", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\WORK\\."));
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"a\\.\\b", "C:\\Work\\a\\b"},
      {"..\\..\\..\\y", "C:\\y"},
      {"\\rooted", "C:\\rooted"},
      {"C:rel", "C:\\Work\\rel"},
      {"d:rel", "D:\\rel"},
      {"C:/a//b/", "C:\\a\\b\\"},
      {"C:\\name.txt. ", "C:\\name.txt"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\long\\..\\path", "C:\\path"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(FullPath(input), expected) << input;

  char small[4];
  EXPECT_EQ(GetFullPathNameA("C:\\a\\file", sizeof small, small, nullptr), 10u);  // size needed, NUL included
  char buffer[MAX_PATH];
  char* filePart = nullptr;
  ASSERT_EQ(GetFullPathNameA("sub\\data.bin", sizeof buffer, buffer, &filePart), 20u);
  EXPECT_STREQ(filePart, "data.bin");
  EXPECT_EQ(GetFullPathNameA("C:\\dir\\", sizeof buffer, buffer, &filePart), 7u);
  EXPECT_EQ(filePart, nullptr);
}

TEST_F(PathTest, CurrentDirectoryKeepsTheNamesOnDisk) {
  fs::create_directories(DriveFolder('C') / "Program Files" / "Trovix");
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\program files\\TROVIX"));
  char buffer[MAX_PATH];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 23u);
  EXPECT_STREQ(buffer, "C:\\Program Files\\Trovix");
  EXPECT_EQ(GetCurrentDirectoryA(5, buffer), 24u);

  std::ofstream(DriveFolder('C') / "file.txt") << "x";
  const std::pair<const char*, DWORD> failures[] = {
      {"C:\\missing", ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\deeper", ERROR_PATH_NOT_FOUND},
      {"C:\\file.txt", ERROR_DIRECTORY},
      {"\\\\server\\share", ERROR_BAD_NETPATH},
  };
  for (const auto& [path, error] : failures) {
    EXPECT_FALSE(SetCurrentDirectoryA(path)) << path;
    EXPECT_EQ(GetLastError(), error) << path;
  }
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 23u);
}

TEST_F(PathTest, HostPathsMatchExistingNamesWithoutRegardToCase) {
  fs::path drive = DriveFolder('C');
  fs::create_directories(drive / "Program Files" / "Trovix");
  std::ofstream(drive / "Program Files" / "Trovix" / "Data.BIN") << "x";
  EXPECT_EQ(HostPathFromWindowsPath("c:\\PROGRAM FILES\\trovix\\data.bin"),
            drive / "Program Files" / "Trovix" / "Data.BIN");
  // Names that do not exist yet keep the case they were given.
  EXPECT_EQ(HostPathFromWindowsPath("C:\\program files\\New\\File.txt"), drive / "Program Files" / "New" / "File.txt");
  EXPECT_EQ(HostPathFromWindowsPath("D:\\x"), DriveFolder('D') / "x");
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Program Files"));
  EXPECT_EQ(HostPathFromWindowsPath("trovix\\DATA.bin"), drive / "Program Files" / "Trovix" / "Data.BIN");
}

TEST_F(PathTest, NoNameLeavesTheDrive) {
  fs::path drive = DriveFolder('C');
  const char* climbs[] = {"C:\\..\\..\\..\\etc\\passwd", "..\\..\\etc\\passwd", "C:\\a\\..\\..\\..\\etc\\passwd",
                          "\\..\\etc\\passwd", "C:\\...\\etc\\passwd", "C:/../etc/passwd"};
  for (const char* climb : climbs) {
    fs::path host = HostPathFromWindowsPath(climb);
    EXPECT_EQ(host, drive / "etc" / "passwd") << climb;
  }
  // A link inside the drive that points out of it is refused.
  fs::create_directory_symlink("/tmp", drive / "outside");
  SetLastError(0);
  EXPECT_TRUE(HostPathFromWindowsPath("C:\\outside\\x").empty());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileAttributesA("C:\\Outside"), INVALID_FILE_ATTRIBUTES);

  const std::pair<const char*, DWORD> bad[] = {
      {"C:\\a<b", ERROR_INVALID_NAME},        {"C:\\a|b", ERROR_INVALID_NAME}, {"C:\\a*", ERROR_INVALID_NAME},
      {"\\\\server\\share\\f", ERROR_BAD_NETPATH}, {"", ERROR_INVALID_NAME},
  };
  for (const auto& [path, error] : bad) {
    SetLastError(0);
    EXPECT_TRUE(HostPathFromWindowsPath(path).empty()) << path;
    EXPECT_EQ(GetLastError(), error) << path;
  }
}

// A path on a drive letter that has no folder is not found, and naming it makes no drive;
// the system drive is there from the start.
TEST_F(PathTest, AMissingDriveStaysMissing) {
  const fs::path r = root_.path() / "drive_r";
  EXPECT_EQ(GetFileAttributesA("R:\\no\\such"), INVALID_FILE_ATTRIBUTES);
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryA("R:\\no", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(SetCurrentDirectoryA("R:\\"));
  EXPECT_FALSE(fs::exists(r));
  fs::create_directories(r);
  EXPECT_TRUE(CreateDirectoryA("R:\\no", nullptr));
  EXPECT_TRUE(fs::is_directory(r / "no"));
  EXPECT_TRUE(CreateDirectoryA("C:\\Made", nullptr));
}

TEST_F(PathTest, SystemFoldersExist) {
  char buffer[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "C:\\Windows");
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 19u);
  EXPECT_STREQ(buffer, "C:\\Windows\\System32");
  EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), 16u);
  EXPECT_STREQ(buffer, "C:\\Windows\\Temp\\");
  EXPECT_EQ(GetTempPathA(3, buffer), 17u);
  EXPECT_TRUE(fs::is_directory(DriveFolder('C') / "Windows" / "System32"));
  EXPECT_TRUE(fs::is_directory(DriveFolder('C') / "Windows" / "Temp"));
}

}  // namespace
