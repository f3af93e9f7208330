#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/root.h>
#include <platform/security.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

using namespace trovix::platform;
namespace fs = std::filesystem;

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDirectoryA("C:\\");
    drive_ = DriveFolder('C');
    fs::create_directories(drive_ / "Data" / "Sub");
    Write(drive_ / "Data" / "Log1.dat", "first");
    Write(drive_ / "Data" / "log2.DAT", "second!");
    Write(drive_ / "Data" / "notes.txt", "n");
    Write(drive_ / "ReadOnly.txt", "r");
    fs::permissions(drive_ / "ReadOnly.txt", fs::perms::owner_read | fs::perms::group_read);
  }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  trovix::test::ScopedSystemRoot root_;
  fs::path drive_;
};

struct ErrorCase {
  const char* name;
  std::function<BOOL()> call;
  DWORD error;
};

TEST_F(FileOperationsTest, FailuresCarryTheirWindowsCodes) {
  const ErrorCase cases[] = {
      {"create existing directory", [] { return CreateDirectoryA("C:\\data", nullptr); }, ERROR_ALREADY_EXISTS},
      {"create over a file", [] { return CreateDirectoryA("C:\\Data\\notes.txt", nullptr); }, ERROR_ALREADY_EXISTS},
      {"create without parent", [] { return CreateDirectoryA("C:\\No\\Such", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"create bad name", [] { return CreateDirectoryA("C:\\a?b", nullptr); }, ERROR_INVALID_NAME},
      {"remove non-empty", [] { return RemoveDirectoryA("C:\\Data"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file", [] { return RemoveDirectoryA("C:\\Data\\notes.txt"); }, ERROR_DIRECTORY},
      {"remove missing", [] { return RemoveDirectoryA("C:\\Missing"); }, ERROR_FILE_NOT_FOUND},
      {"delete missing", [] { return DeleteFileA("C:\\Data\\none.txt"); }, ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", [] { return DeleteFileA("C:\\None\\none.txt"); }, ERROR_PATH_NOT_FOUND},
      {"delete a directory", [] { return DeleteFileA("C:\\Data\\Sub"); }, ERROR_ACCESS_DENIED},
      {"delete read-only", [] { return DeleteFileA("C:\\readonly.txt"); }, ERROR_ACCESS_DENIED},
      {"delete on a network path", [] { return DeleteFileA("\\\\host\\share\\f"); }, ERROR_BAD_NETPATH},
      {"move onto existing", [] { return MoveFileA("C:\\Data\\Log1.dat", "C:\\Data\\notes.txt"); },
       ERROR_ALREADY_EXISTS},
      {"move missing", [] { return MoveFileA("C:\\Data\\gone", "C:\\Data\\x"); }, ERROR_FILE_NOT_FOUND},
      {"move into missing folder", [] { return MoveFileA("C:\\Data\\notes.txt", "C:\\No\\x"); }, ERROR_PATH_NOT_FOUND},
      {"move until reboot", [] { return MoveFileExA("C:\\Data\\notes.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); },
       ERROR_INVALID_PARAMETER},
      {"copy onto existing", [] { return CopyFileA("C:\\Data\\Log1.dat", "C:\\Data\\notes.txt", TRUE); },
       ERROR_FILE_EXISTS},
      {"copy missing", [] { return CopyFileA("C:\\Data\\gone", "C:\\Data\\x", FALSE); }, ERROR_FILE_NOT_FOUND},
      {"copy onto read-only", [] { return CopyFileA("C:\\Data\\notes.txt", "C:\\ReadOnly.txt", FALSE); },
       ERROR_ACCESS_DENIED},
      {"attributes of missing", [] { return GetFileAttributesA("C:\\Data\\gone") != INVALID_FILE_ATTRIBUTES; },
       ERROR_FILE_NOT_FOUND},
      {"attributes in missing folder",
       [] { return GetFileAttributesA("C:\\Gone\\x") != INVALID_FILE_ATTRIBUTES; }, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(Read(drive_ / "Data" / "notes.txt"), "n");  // nothing was overwritten
}

TEST_F(FileOperationsTest, DirectoriesMovesAndCopiesWork) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data\\New", nullptr));
  EXPECT_TRUE(fs::is_directory(drive_ / "Data" / "New"));
  EXPECT_TRUE(RemoveDirectoryA("c:\\DATA\\new"));
  EXPECT_FALSE(fs::exists(drive_ / "Data" / "New"));

  ASSERT_TRUE(CopyFileA("C:\\data\\LOG1.DAT", "C:\\Data\\Sub\\copy.dat", TRUE));
  EXPECT_EQ(Read(drive_ / "Data" / "Sub" / "copy.dat"), "first");
  ASSERT_TRUE(CopyFileA("C:\\Data\\log2.dat", "C:\\Data\\Sub\\COPY.DAT", FALSE));  // same file, other case
  EXPECT_EQ(Read(drive_ / "Data" / "Sub" / "copy.dat"), "second!");

  ASSERT_TRUE(MoveFileA("C:\\Data\\Sub\\copy.dat", "C:\\moved.dat"));
  EXPECT_EQ(Read(drive_ / "moved.dat"), "second!");
  ASSERT_TRUE(MoveFileExA("C:\\Data\\Log1.dat", "C:\\MOVED.dat", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read(drive_ / "moved.dat"), "first");
  EXPECT_FALSE(fs::exists(drive_ / "Data" / "Log1.dat"));
  ASSERT_TRUE(MoveFileA("C:\\Data\\Sub", "C:\\SubMoved"));
  EXPECT_TRUE(fs::is_directory(drive_ / "SubMoved"));
  ASSERT_TRUE(DeleteFileA("c:\\moved.DAT"));
  EXPECT_FALSE(fs::exists(drive_ / "moved.dat"));
}

TEST_F(FileOperationsTest, NewFoldersTakeTheGivenAccessListAndProgramsCanRun) {
  struct Case {
    const char* name;
    const char* descriptor;  // nullptr: none given
    fs::perms expected;
  } cases[] = {
      {"Private", "D:P(A;OICI;FA;;;CO)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", fs::perms::owner_all},
      {"Shared", "D:(A;OICI;FA;;;CO)(A;OICI;FR;;;WD)",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read},
      {"Open", "D:NO_ACCESS_CONTROL", fs::perms::all},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.descriptor, SDDL_REVISION_1, &descriptor,
                                                                     nullptr))
        << c.name;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    ASSERT_TRUE(CreateDirectoryA((std::string("C:\\") + c.name).c_str(), &attributes)) << c.name;
    LocalFree(descriptor);
    EXPECT_EQ(fs::status(drive_ / c.name).permissions(), c.expected) << c.name;
  }
  ASSERT_TRUE(CreateDirectoryA("C:\\Plain", nullptr));
  EXPECT_NE(fs::status(drive_ / "Plain").permissions() & fs::perms::owner_write, fs::perms::none);

  for (const char* name : {"C:\\Tool.exe", "C:\\Tool.txt"}) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    CloseHandle(file);
  }
  EXPECT_NE(fs::status(drive_ / "Tool.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(drive_ / "Tool.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(FileOperationsTest, AttributesSizesAndTimes) {
  EXPECT_EQ(GetFileAttributesA("C:\\Data"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\data\\NOTES.TXT"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA("C:\\ReadOnly.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA("C:\\Data\\log2.dat", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 7u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  // 100-ns ticks since 1601: a file written now is past 2020.
  uint64_t written = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  EXPECT_GT(written, 132223104000000000ull);
}

TEST_F(FileOperationsTest, FindListsMatchesWithoutRegardToCase) {
  auto find = [](const char* pattern) {
    std::set<std::string> names;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return std::set<std::string>{"<error " + std::to_string(GetLastError()) + ">"};
    do {
      names.insert(data.cFileName);
    } while (FindNextFileA(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(find("C:\\data\\*.dat"), (Names{"Log1.dat", "log2.DAT"}));
  EXPECT_EQ(find("C:\\Data\\*"), (Names{".", "..", "Log1.dat", "log2.DAT", "notes.txt", "Sub"}));
  EXPECT_EQ(find("C:\\Data\\log?.*"), (Names{"Log1.dat", "log2.DAT"}));
  EXPECT_EQ(find("C:\\DATA\\NOTES.TXT"), (Names{"notes.txt"}));
  EXPECT_EQ(find("C:\\*.txt"), (Names{"ReadOnly.txt"}));
  EXPECT_EQ(find("C:\\Data\\*.exe"), (Names{"<error 2>"}));
  EXPECT_EQ(find("C:\\Nowhere\\*"), (Names{"<error 3>"}));

  WIN32_FIND_DATAA data{};
  HANDLE handle = FindFirstFileA("C:\\Data\\log2.dat", &data);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 7u);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(FindClose(handle));
  EXPECT_FALSE(FindClose(handle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileOperationsTest, TempNamesAndPathSearch) {
  char name[MAX_PATH];
  UINT unique = GetTempFileNameA("C:\\Data", "zavlog", 0, name);
  ASSERT_NE(unique, 0u);
  char expected[MAX_PATH];
  std::snprintf(expected, sizeof expected, "C:\\Data\\zav%X.TMP", unique);
  EXPECT_STREQ(name, expected);
  EXPECT_TRUE(fs::exists(HostPathFromWindowsPath(name)));
  UINT second = GetTempFileNameA("C:\\Data", "zav", 0, name);
  EXPECT_NE(second, unique);
  EXPECT_EQ(GetTempFileNameA("C:\\Data", "x", 0x1AB, name), 0x1ABu);
  EXPECT_STREQ(name, "C:\\Data\\x1AB.TMP");
  EXPECT_EQ(GetTempFileNameA("C:\\Missing", "x", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

  char found[MAX_PATH];
  char* filePart = nullptr;
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Data"));
  EXPECT_EQ(SearchPathA(".;C:\\Other\\", "NOTES.txt", nullptr, sizeof found, found, &filePart), 17u);
  EXPECT_STREQ(found, "C:\\Data\\NOTES.txt");
  EXPECT_STREQ(filePart, "NOTES.txt");
  EXPECT_NE(SearchPathA("C:\\Nope;C:\\Data\\", "notes", ".txt", sizeof found, found, nullptr), 0u);
  EXPECT_EQ(SearchPathA("C:\\Data", "notes.txt", nullptr, 4, found, nullptr), 18u);
  EXPECT_EQ(SearchPathA(".", "absent.txt", nullptr, sizeof found, found, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetCurrentDirectoryA("C:\\");

  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(available.QuadPart, total.QuadPart);
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters));
  EXPECT_EQ(bytesPerSector, 512u);
  EXPECT_GE(sectorsPerCluster, 1u);
  EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\Nope\\", &available, nullptr, nullptr));
}

}  // namespace
