/*
 * Drives Windows-style file calls against a small C: drive kept in host folders, checking both the
 * result and the last error they leave. Tests work on the same files from two sides, through
 * handles and through std::filesystem, so what one side does can be confirmed by the other. Share
 * modes across processes and users are checked by starting this same binary again with a filter
 * that picks one helper test, which is told what to do by environment variables and reports
 * through lines on stdout. Tests that install a device opener or drive limits clear them again at
 * the end of their body.
 */
#include <platform/device_namespace.h>
#include <platform/drive_limits.h>
#include <platform/files.h>
#include <platform/handle_table.h>
#include <platform/kernel.h>
#include <platform/root.h>
#include <testsupport/child_process.h>
#include <testsupport/other_user.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using namespace trovix::platform;
namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so root_ is constructed before SetUp runs and
// destroyed after the test body. drive_ stays empty until SetUp fills it.
class FileHandleTest : public ::testing::Test {
 protected:
  // The ten digits make each byte of Existing.dat equal to its own offset, which the offset tests
  // rely on. Each ofstream is a temporary that closes at the end of its statement, so the text of
  // Locked.txt is on disk before its write permission is taken away.
  void SetUp() override {
    SetCurrentDirectoryA("C:\\");
    drive_ = DriveFolder('C');
    fs::create_directories(drive_ / "Logs");
    std::ofstream(drive_ / "Logs" / "Existing.dat") << "0123456789";
    std::ofstream(drive_ / "Locked.txt") << "keep";
    fs::permissions(drive_ / "Locked.txt", fs::perms::owner_read);
  }

  // Reads through the host path rather than a handle, so the result does not depend on the calls
  // under test. A file that cannot be opened gives an empty string, the same as an empty file.
  std::string Contents(const char* name) {
    std::ifstream in(HostPathFromWindowsPath(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  trovix::test::ScopedSystemRoot root_;
  fs::path drive_;
};

// Passes null for the security attributes and the template file, which no test here varies.
// Callers own the returned handle and must close it, because one left open keeps its share mode
// and can make later opens fail.
HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}

TEST_F(FileHandleTest, DispositionsAndTheirCodes) {
  // One open attempt and its outcome. The error is compared on success as well: opening a file
  // that was already there with OPEN_ALWAYS succeeds and still reports ERROR_ALREADY_EXISTS.
  struct Case {
    const char* name;
    const char* file;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    bool opens;
    DWORD error;  // last error afterwards
  } cases[] = {
      {"open existing", "C:\\logs\\EXISTING.DAT", GENERIC_READ, OPEN_EXISTING, 0, true, ERROR_SUCCESS},
      {"open missing", "C:\\Logs\\none.dat", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_FILE_NOT_FOUND},
      {"open in missing folder", "C:\\None\\none.dat", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_PATH_NOT_FOUND},
      {"create in missing folder", "C:\\None\\new.dat", GENERIC_WRITE, CREATE_ALWAYS, 0, false, ERROR_PATH_NOT_FOUND},
      {"create new over existing", "C:\\Logs\\Existing.dat", GENERIC_WRITE, CREATE_NEW, 0, false, ERROR_FILE_EXISTS},
      {"create new", "C:\\Logs\\new1.dat", GENERIC_WRITE, CREATE_NEW, 0, true, ERROR_SUCCESS},
      {"open always existing", "C:\\Logs\\Existing.dat", GENERIC_READ, OPEN_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
      {"open always new", "C:\\Logs\\new2.dat", GENERIC_READ, OPEN_ALWAYS, 0, true, ERROR_SUCCESS},
      {"truncate missing", "C:\\Logs\\none.dat", GENERIC_WRITE, TRUNCATE_EXISTING, 0, false, ERROR_FILE_NOT_FOUND},
      {"truncate read-only access", "C:\\Logs\\Existing.dat", GENERIC_READ, TRUNCATE_EXISTING, 0, false,
       ERROR_INVALID_PARAMETER},
      {"bad disposition", "C:\\Logs\\Existing.dat", GENERIC_READ, 9, 0, false, ERROR_INVALID_PARAMETER},
      {"write a read-only file", "C:\\Locked.txt", GENERIC_WRITE, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
      {"directory without backup semantics", "C:\\Logs", GENERIC_READ, OPEN_EXISTING, 0, false,
       ERROR_ACCESS_DENIED},
      {"directory with backup semantics", "C:\\Logs", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true,
       ERROR_SUCCESS},
      {"bad name", "C:\\Logs\\a>b", GENERIC_READ, OPEN_ALWAYS, 0, false, ERROR_INVALID_NAME},
      {"network name", "\\\\host\\share\\f", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a row passes only if the open itself sets the last error, even when
    // it succeeds.
    SetLastError(12345);
    HANDLE file = Open(c.file, c.access, FILE_SHARE_READ, c.disposition, c.flags);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    // Closed before the next row, since several rows open the same file and a handle left over
    // would turn their results into sharing violations.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  // None of the rows may change the file, including the refused CREATE_NEW and TRUNCATE_EXISTING.
  EXPECT_EQ(Contents("C:\\Logs\\Existing.dat"), "0123456789");

  // Kept out of the table because it empties the file and would spoil the content check above. It
  // succeeds, yet reports that the file already existed.
  HANDLE file = Open("C:\\Logs\\Existing.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(file, nullptr), 0u);
  CloseHandle(file);
}

TEST_F(FileHandleTest, ReadWriteAndFilePointer) {
  HANDLE file = Open("C:\\Logs\\rw.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &count, nullptr));
  EXPECT_EQ(count, 11u);
  // The write left the pointer at 11. Moving it to 6 leaves five bytes before the end, so the
  // 32-byte read returns just "world".
  EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
  char buffer[32] = {};
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "world");
  // At the end a synchronous read succeeds with nothing.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);

  // From position 11 a move of -20 would land at -9. The call must fail and leave the pointer
  // where it was, which the zero-distance move below reads back.
  EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 11u);  // unchanged
  // The move method 7 is none of FILE_BEGIN, FILE_CURRENT and FILE_END.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The high word goes in and comes back through the same variable: 1 * 2^32 + 5 returns 5 as the
  // low word and leaves 1 here. Moving past the end does not grow the file, which the FILE_END
  // step below depends on.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(file, 5, &high, FILE_BEGIN), 5u);  // 4 GiB + 5
  EXPECT_EQ(high, 1);
  LARGE_INTEGER distance{}, position{};
  // Counted from the end of the 11-byte file, -3 gives position 8. SetEndOfFile then cuts at the
  // pointer, so "hello world" becomes "hello wo".
  distance.QuadPart = -3;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 8);
  ASSERT_TRUE(SetEndOfFile(file));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 8);
  EXPECT_TRUE(FlushFileBuffers(file));
  FILETIME written{};
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  // A FILETIME counts 100-nanosecond steps from 1601, so any present-day time has a nonzero high
  // half.
  EXPECT_NE(written.dwHighDateTime, 0u);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(Contents("C:\\Logs\\rw.dat"), "hello wo");

  // A handle opened only for reading refuses both writing and cutting the file with an access
  // error. Once closed, the same value must be reported as an invalid handle.
  HANDLE reader = Open("C:\\Logs\\rw.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
  EXPECT_FALSE(ReadFile(reader, buffer, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileHandleTest, OverlappedRequestsCompleteAtOnce) {
  HANDLE file = Open("C:\\Logs\\Existing.dat", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Manual-reset and initially unsignalled, so the zero-length wait below succeeds only if the
  // read itself signalled the event.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  // The position comes from the record and not from a file pointer: offset 6 of ten bytes leaves
  // "6789", four bytes for a 16-byte buffer.
  overlapped.Offset = 6;
  overlapped.hEvent = event;
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  DWORD count = 0;
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &count, TRUE));
  EXPECT_EQ(std::string(buffer, count), "6789");

  OVERLAPPED atEnd{};
  // Offset 10 is exactly the file's size. Where a synchronous read succeeds with zero bytes, an
  // overlapped one fails with ERROR_HANDLE_EOF, and GetOverlappedResult gives the same error again
  // for this record.
  atEnd.Offset = 10;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &atEnd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_FALSE(GetOverlappedResult(file, &atEnd, &count, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));  // overlapped handles need a record
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Static because the completion routine is passed as a plain function pointer, so the lambda
  // cannot capture locals.
  static DWORD completedBytes = 0;
  static int completions = 0;
  OVERLAPPED append{};
  // Both offset words with all bits set ask for a write at the end of the file. The two bytes land
  // at offsets 10 and 11, after the original digits.
  append.Offset = 0xFFFFFFFF;
  append.OffsetHigh = 0xFFFFFFFF;
  ASSERT_TRUE(WriteFileEx(file, "AB", 2, &append, [](DWORD error, DWORD bytes, LPOVERLAPPED) {
    completedBytes = bytes;
    completions += error == 0;
  }));
  EXPECT_EQ(completions, 0);  // runs only when the thread waits alertably
  // The alertable wait runs the queued routine on this thread before returning, so the counters
  // can be checked straight afterwards without a lock.
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(completedBytes, 2u);
  CloseHandle(event);
  CloseHandle(file);
  EXPECT_EQ(Contents("C:\\Logs\\Existing.dat"), "0123456789AB");
}

TEST_F(FileHandleTest, FinalPathFollowsTheOpenFileNotItsName) {
  fs::create_directories(drive_ / "Real");
  // The file is opened through the link and in lower case, so the reported path must differ from
  // the requested one both in its folder and in its letter case.
  fs::create_directory_symlink(drive_ / "Real", drive_ / "Link");
  HANDLE file = Open("c:\\link\\new.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char path[MAX_PATH] = {};
  // Links resolved, names as on disk.
  DWORD length = GetFinalPathNameByHandleA(file, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  EXPECT_STREQ(path, "\\\\?\\C:\\Real\\new.dat");
  EXPECT_EQ(length, std::strlen(path));
  // On success the length leaves out the terminator: "\Real" is 5 characters and "\new.dat" is 8,
  // giving 13.
  EXPECT_EQ(GetFinalPathNameByHandleA(file, path, sizeof path, VOLUME_NAME_NONE), 13u);
  EXPECT_STREQ(path, "\\Real\\new.dat");
  // Too small: the size needed with the NUL, nothing written.
  char small[8] = "x";
  // The full path is the 6 characters of "\\?\C:" plus 13, so 19, and the needed size adds one for
  // the terminator. The "x" in the buffer shows that a refused call leaves it untouched.
  EXPECT_EQ(GetFinalPathNameByHandleA(file, small, sizeof small, 0), 20u);
  EXPECT_STREQ(small, "x");
  SetLastError(0);
  EXPECT_EQ(GetFinalPathNameByHandleA(file, path, sizeof path, VOLUME_NAME_NT), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A folder renamed after the open: the handle still knows where its file is.
  fs::rename(drive_ / "Real", drive_ / "Moved");
  GetFinalPathNameByHandleA(file, path, sizeof path, 0);
  EXPECT_STREQ(path, "\\\\?\\C:\\Moved\\new.dat");
  // Removed on the host side while the handle is still open. The file then has no name to report,
  // so the call must fail rather than return the old path.
  fs::remove(drive_ / "Moved" / "new.dat");
  SetLastError(0);
  EXPECT_EQ(GetFinalPathNameByHandleA(file, path, sizeof path, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(file);
  EXPECT_EQ(GetFinalPathNameByHandleA(file, path, sizeof path, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Another drive keeps its letter.
  fs::create_directories(DriveFolder('E') / "Data");
  file = Open("E:\\DATA\\run.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  GetFinalPathNameByHandleA(file, path, sizeof path, 0);
  EXPECT_STREQ(path, "\\\\?\\E:\\Data\\run.dat");
  CloseHandle(file);
}

TEST_F(FileHandleTest, ShareModesAreEnforced) {
  // This handle reads and lets others only read. Every refusal up to its close comes from a clash
  // with it, in one direction or the other.
  HANDLE reader = Open("C:\\Logs\\Existing.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Spelled in another letter case, the name still reaches the same file, and two readers that
  // share reading can be open together.
  HANDLE second = Open("C:\\LOGS\\existing.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  // A clash can come from either side. The writer is refused because the open reader does not
  // share writing; the second row is refused because its own share mode leaves out the reading
  // that is already going on.
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    DWORD disposition;
  } refused[] = {
      {"writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING},
      {"reader that refuses readers", GENERIC_READ, FILE_SHARE_WRITE, OPEN_EXISTING},
      {"truncating writer", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS},
  };
  for (const auto& c : refused) {
    SetLastError(0);
    EXPECT_EQ(Open("C:\\Logs\\Existing.dat", c.access, c.share, c.disposition), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.name;
  }
  // Deleting and renaming both need FILE_SHARE_DELETE from every open handle, which the reader did
  // not give. The content check after them also shows that the refused CREATE_ALWAYS did not empty
  // the file before failing.
  EXPECT_FALSE(DeleteFileA("C:\\Logs\\Existing.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA("C:\\Logs\\Existing.dat", "C:\\Logs\\elsewhere.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Contents("C:\\Logs\\Existing.dat"), "0123456789");
  CloseHandle(reader);

  HANDLE shared = Open("C:\\Logs\\Existing.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  EXPECT_TRUE(DeleteFileA("C:\\Logs\\Existing.dat"));
  CloseHandle(shared);

  // The file has to exist while the handle is open and disappear with the close, without any
  // separate delete call.
  HANDLE temporary = Open("C:\\Logs\\temp.dat", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(temporary, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(drive_ / "Logs" / "temp.dat"));
  CloseHandle(temporary);
  EXPECT_FALSE(fs::exists(drive_ / "Logs" / "temp.dat"));
}

// Handles that only write, or only read attributes, hold and meet share modes
// as readers do, each for as long as it is open.
TEST_F(FileHandleTest, WriteOnlyAndAttributeHandlesKeepTheirShareModes) {
  const char* name = "C:\\Logs\\Existing.dat";
  const DWORD both = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Two writers share the file, so each open below is judged against both of them at once.
  HANDLE first = Open(name, GENERIC_WRITE, both, OPEN_EXISTING);
  HANDLE second = Open(name, GENERIC_WRITE, both, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // The two refusing rows fail on their own share mode, which leaves out the writing that is in
  // progress. The last row asks for no access at all, yet its empty share mode is still weighed
  // against the open writers.
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    bool opens;
  } cases[] = {
      {"reader sharing writes", GENERIC_READ, both, true},
      {"third writer sharing writes", GENERIC_WRITE, both, true},
      {"reader refusing writers", GENERIC_READ, FILE_SHARE_READ, false},
      {"writer refusing writers", GENERIC_WRITE, FILE_SHARE_READ, false},
      {"attributes only, sharing nothing", 0, 0, false},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HANDLE file = Open(name, c.access, c.share, OPEN_EXISTING);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.name;
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.name;
    }
  }
  // One writer gone, the other still holds its write.
  CloseHandle(first);
  // Closing one writer must not release the claim of the other, so a reader that refuses writers
  // is still turned away.
  EXPECT_EQ(Open(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  CloseHandle(second);

  // With access 0 and share 0 this handle can neither read nor write, but it keeps out even a
  // reader that shares everything, and it blocks deletion.
  HANDLE attributes = Open(name, 0, 0, OPEN_EXISTING);
  ASSERT_NE(attributes, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(name, GENERIC_READ, both | FILE_SHARE_DELETE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA(name));
  CloseHandle(attributes);
  // Refuses writers itself, so it opens only if both writers' claims are gone, and reads, so the
  // attribute handle's claim must be gone too.
  HANDLE reader = Open(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
}

TEST_F(FileHandleTest, AnotherProcessHoldsItsShareModeUntilItDies) {
  // The holder is this test program, run again as a helper.
  trovix::test::ChildProcess holder("/proc/self/exe",
                                    {"--gtest_filter=FileHandleHelper.HolderHelper"},
                                    {"TROVIX_FILE_HOLDER=C:\\Logs\\Existing.dat"});
  // Until this line arrives the child may not have opened the file yet, and the open below could
  // succeed by being early.
  ASSERT_TRUE(holder.WaitForOutput("holding", std::chrono::seconds(20))) << holder.Output();
  EXPECT_EQ(Open("C:\\Logs\\Existing.dat", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The helper never reaches a CloseHandle, so its share mode has to end with the process itself.
  holder.Kill();
  HANDLE writer = Open("C:\\Logs\\Existing.dat", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
}

// Run by the test above in a process of its own.
TEST(FileHandleHelper, HolderHelper) {
  const char* path = std::getenv("TROVIX_FILE_HOLDER");
  // In an ordinary run of all tests the variable is unset and the helper steps aside. Otherwise it
  // would have no file to open and would never return.
  if (!path) GTEST_SKIP() << "helper for AnotherProcessHoldsItsShareModeUntilItDies";
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::printf("holding\n");
  // Output to a pipe is normally held in a buffer. Without the flush the parent would wait for
  // "holding" until its timeout.
  std::fflush(stdout);
  for (;;) Sleep(1000);
}

// This test program again, copied where the ordinary user (uid 65534) can run
// it (the build folder may be closed to it), for the helper below.
trovix::test::ProgramCopy ThisProgramForTheUser(const fs::path& root) {
  // The link is resolved first, because /proc/self/exe names whichever process reads it.
  return trovix::test::ProgramForUser(fs::read_symlink("/proc/self/exe"), root / "user-bin", 65534);
}

// That copy run as the ordinary user with the helper below; its output.
std::string AsOrdinaryUser(const trovix::test::ProgramCopy& user, std::vector<std::string> environment,
                           bool hold = false, std::unique_ptr<trovix::test::ChildProcess>* holder = nullptr) {
  environment.push_back(user.libraryPath);
  auto child = std::make_unique<trovix::test::ChildProcess>(
      trovix::test::kSetpriv,
      trovix::test::AsUserArguments(65534,
                                    {user.program.string(), "--gtest_filter=FileHandleHelper.OrdinaryUserHelper"}),
      environment);
  // With hold set the child stays alive after this call and passes to the caller through holder,
  // which must then not be null. Otherwise the child would be destroyed at the return and could
  // not go on holding the file.
  if (hold) {
    EXPECT_TRUE(child->WaitForOutput("holding", std::chrono::seconds(20))) << child->Output();
    // Copied before the move, which leaves child null.
    const std::string output = child->Output();
    *holder = std::move(child);
    return output;
  }
  EXPECT_TRUE(child->Wait(std::chrono::seconds(20)).has_value());
  return child->Output();
}

// Every user of a root opens files with share modes that hold against every
// other user.
TEST_F(FileHandleTest, ShareModesWorkForEveryUserOfTheRoot) {
  // Lets the other user list and pass through the root while only the owner may write in it.
  // Without this the user's opens would fail on permissions before any share mode counted.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const auto user = ThisProgramForTheUser(root_.path());
  if (user.program.empty()) GTEST_SKIP() << user.why;
  fs::create_directories(drive_ / "Shared");
  // Everyone may create files here, but the sticky bit lets only a file's owner, the folder's
  // owner or a privileged user remove or rename one.
  fs::permissions(drive_ / "Shared", fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(drive_ / "Shared" / "Common.dat") << "common";
  // All permissions less the three execute bits gives read and write for everyone (0666), so a
  // refused open of this file comes from sharing and not from access rights.
  fs::permissions(drive_ / "Shared" / "Common.dat", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                      fs::perms::others_exec));
  // A file of the user's own.
  EXPECT_NE(AsOrdinaryUser(user, {"TROVIX_OPEN=C:\\Shared\\Mine.dat", "TROVIX_OPEN_DISPOSITION=1"}).find("opened"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(drive_ / "Shared" / "Mine.dat"));

  // This process holds a file unshared: the user's open fails.
  HANDLE held = Open("C:\\Shared\\Common.dat", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string output = AsOrdinaryUser(user, {"TROVIX_OPEN=C:\\Shared\\Common.dat"});
  // 32 is ERROR_SHARING_VIOLATION. The newline in the search text keeps a longer code such as 320
  // from matching.
  EXPECT_NE(output.find("error 32\n"), std::string::npos) << output;
  CloseHandle(held);

  // The user holds it unshared: this process's open fails until the user's ends.
  std::unique_ptr<trovix::test::ChildProcess> holder;
  // Returns once the helper has printed "holding", so its open attempt is over before this process
  // tries its own.
  AsOrdinaryUser(user, {"TROVIX_OPEN=C:\\Shared\\Common.dat", "TROVIX_HOLD=1"}, true, &holder);
  ASSERT_TRUE(holder);
  EXPECT_EQ(Open("C:\\Shared\\Common.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  holder->Kill();
  HANDLE reader = Open("C:\\Shared\\Common.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
}

// Run by the tests above as the ordinary user: opens TROVIX_OPEN unshared for
// reading (TROVIX_OPEN_DISPOSITION 1: a new file for writing), with
// TROVIX_LOCK_ALL takes every lock it can on the file and on any lock file of
// the root's filelocks folder, and holds all with TROVIX_HOLD.
TEST(FileHandleHelper, OrdinaryUserHelper) {
  const char* path = std::getenv("TROVIX_OPEN");
  if (!path) GTEST_SKIP() << "helper for the tests run as the ordinary user";
  // Only the presence of the variable counts; its value is not looked at.
  const bool create = std::getenv("TROVIX_OPEN_DISPOSITION") != nullptr;
  HANDLE file = CreateFileA(path, create ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                            0, nullptr);
  // A failed open does not end the helper. The lock attempts below are meant to run for a user who
  // was refused the file.
  if (file == INVALID_HANDLE_VALUE)
    std::printf("error %u\n", static_cast<unsigned>(GetLastError()));
  else
    std::printf("opened\n");
  if (std::getenv("TROVIX_LOCK_ALL")) {
    std::vector<fs::path> targets{HostPathFromWindowsPath(path)};
    // With an error code given, a folder that is absent or closed to this user yields an empty
    // loop instead of an exception, and the file itself is still tried.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(SystemRoot() / "filelocks", error))
      targets.push_back(entry.path());
    int locked = 0;
    for (const auto& target : targets) {  // each left open, its locks held
      // The first mode that opens is used and the loop then stops. Read-write comes first because
      // an exclusive record lock needs a descriptor that can write, while a read-only one can take
      // only shared locks.
      for (int mode : {O_RDWR, O_RDONLY, O_WRONLY}) {
        int fd = ::open(target.c_str(), mode | O_CLOEXEC);
        if (fd < 0) continue;
        // Each of the first bytes alone, exclusively where no one else holds it.
        for (off_t byte = 0; byte < 64; ++byte) {
          for (short type : {F_WRLCK, F_RDLCK}) {
            // Zeroed because open file description locks require l_pid to be 0.
            struct flock lock{};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            // This kind of lock belongs to the open file description and does not wait when
            // refused. A refused exclusive lock falls through to a shared one, and each byte
            // counts at most once.
            if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
              ++locked;
              break;
            }
          }
        }
        // flock locks the whole file and is separate from the byte locks above, so it is tried as
        // well. One target can add at most 64 + 1 = 65 to the count.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++locked;
        break;
      }
    }
    std::printf("locked %d\n", locked);
  }
  std::fflush(stdout);
  if (std::getenv("TROVIX_HOLD")) {
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) Sleep(1000);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// A user who may not open a file holds none of its locks, however it tries:
// the owner's opens go on at once and meet only their own share modes, and the
// file can be deleted once they are closed.
TEST_F(FileHandleTest, AUserWhoMayNotOpenAFileCannotBlockIt) {
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const auto user = ThisProgramForTheUser(root_.path());
  if (user.program.empty()) GTEST_SKIP() << user.why;
  fs::create_directories(drive_ / "Shared");
  fs::permissions(drive_ / "Shared", fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(drive_ / "Shared" / "Private.dat") << "private";
  // Read and write for the owner alone, so the ordinary user is stopped by the file's permissions,
  // whatever its share mode.
  fs::permissions(drive_ / "Shared" / "Private.dat", fs::perms::owner_read | fs::perms::owner_write);
  HANDLE first = Open("C:\\Shared\\Private.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);

  std::unique_ptr<trovix::test::ChildProcess> blocker;
  const std::string output =
      AsOrdinaryUser(user, {"TROVIX_OPEN=C:\\Shared\\Private.dat", "TROVIX_LOCK_ALL=1", "TROVIX_HOLD=1"}, true, &blocker);
  ASSERT_TRUE(blocker);
  // 5 is ERROR_ACCESS_DENIED. The helper prints "holding" after its lock attempts, so by now it
  // has whatever locks it could get.
  EXPECT_NE(output.find("error 5\n"), std::string::npos) << output;

  HANDLE second = Open("C:\\Shared\\Private.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  SetLastError(0);
  // This open shares reading and writing, so it can clash only with the owner's own handles, which
  // do not share writing. It shows that share modes still work while the blocker runs.
  EXPECT_EQ(Open("C:\\Shared\\Private.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(first);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  // The blocker is killed only after this, so the deletion must succeed while it still holds what
  // it took.
  EXPECT_TRUE(DeleteFileA("C:\\Shared\\Private.dat")) << GetLastError();
  blocker->Kill();
}

// Answers any control request by copying the request code into the output buffer, so a caller can
// tell that its code arrived unchanged. It needs room for one DWORD and fails with
// ERROR_INSUFFICIENT_BUFFER otherwise; returned must point to a DWORD, as it is written on success
// without a check.
class FakeDevice : public IoObject {
 public:
  const char* TypeName() const override { return "FakeDevice"; }
  BOOL IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED) override {
    if (outSize < sizeof code) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(out, &code, sizeof code);
    *returned = sizeof code;
    return TRUE;
  }
};

TEST_F(FileHandleTest, DeviceNamesGoToTheDeviceLayer) {
  // With no opener installed, a device name is reported as a file that was not found.
  SetLastError(0);
  EXPECT_EQ(Open("\\\\.\\ULONK", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::string seen;
  // The opener records the path and hands back a handle to a new FakeDevice. It captures seen by
  // reference, so it must not stay installed after this test returns.
  SetDeviceOpener([&](const std::string& path, DWORD, DWORD, DWORD) {
    seen = path;
    return InsertHandle(std::make_shared<FakeDevice>());
  });
  HANDLE device = Open("\\\\?\\pci#ven_10b5#{guid}", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(seen, "\\\\?\\pci#ven_10b5#{guid}");
  DWORD answer = 0, returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, 0x222004, nullptr, 0, &answer, sizeof answer, &returned, nullptr));
  EXPECT_EQ(answer, 0x222004u);
  // "\\?\C:\..." stays a file name.
  HANDLE file = Open("\\\\?\\C:\\Logs\\Existing.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // The same request on an ordinary file is refused, so the answer above came from the device
  // object and not from general handle code.
  EXPECT_FALSE(DeviceIoControl(file, 0x222004, nullptr, 0, &answer, sizeof answer, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(file);
  CloseHandle(device);
  // Drops the opener while seen is still alive; a later device open would otherwise write to a
  // destroyed string.
  SetDeviceOpener(nullptr);
}

}  // namespace

TEST(StandardHandleTest, WrapsTheProcessDescriptors) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(error, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), error);  // one handle per descriptor
  // A terminal or pipe has no position: writes go through as a stream.
  const char text[] = "standard handle test\n";
  DWORD written = 0;
  // The size leaves out the terminating NUL, so only the visible text and its newline are sent.
  EXPECT_TRUE(WriteFile(error, text, sizeof text - 1, &written, nullptr)) << GetLastError();
  EXPECT_EQ(written, sizeof text - 1);
  EXPECT_EQ(GetStdHandle(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

namespace {

// A drive given test settings: sector size, capacity and a write error count
// reach the file calls; what fits is written and the rest fails with its code.
TEST_F(FileHandleTest, DriveLimitsShapeWritesAndVolumeInfo) {
  fs::create_directories(DriveFolder('E'));
  DriveLimits limits;
  limits.sectorSize = 4096;
  limits.capacity = 10000;
  ASSERT_TRUE(DriveLimitsSet('E', limits));

  DWORD perCluster = 0, perSector = 0, free = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &perCluster, &perSector, &free, &total));
  EXPECT_EQ(perSector, 4096u);
  ULARGE_INTEGER totalBytes{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("E:\\", nullptr, &totalBytes, nullptr));
  // Only an upper bound, since 10000 is not a multiple of the 4096-byte sector and a total counted
  // in whole sectors would come out lower.
  EXPECT_LE(totalBytes.QuadPart, 10000u);

  HANDLE file = CreateFileA("E:\\full.dat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string block(6000, 'x');
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, block.data(), 6000, &written, nullptr));
  EXPECT_EQ(written, 6000u);
  // 6000 of the 10000 bytes are taken, so 4000 of this block fit. The call fails and still reports
  // those 4000 through written.
  EXPECT_FALSE(WriteFile(file, block.data(), 6000, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 4000u);
  // Rewriting bytes the file already holds takes no new room.
  ASSERT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_TRUE(WriteFile(file, block.data(), 6000, &written, nullptr));
  CloseHandle(file);
  // 6000 + 4000 bytes; the rewrite from the start added nothing.
  EXPECT_EQ(fs::file_size(DriveFolder('E') / "full.dat"), 10000u);

  // Unbuffered transfers follow the drive's sector size.
  file = CreateFileA("E:\\full.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // VirtualAlloc returns page-aligned memory, so the buffer address meets the rule for unbuffered
  // reads. The 512-byte read then fails for its length alone, while 8192 is two whole 4096-byte
  // sectors.
  void* page = VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE);
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(file, page, 512, &read, nullptr));
  EXPECT_TRUE(ReadFile(file, page, 8192, &read, nullptr));
  EXPECT_EQ(read, 8192u);
  VirtualFree(page, 0, MEM_RELEASE);
  CloseHandle(file);

  // Starts again from default limits so that the earlier sector size and capacity do not affect
  // the write error tried next.
  limits = DriveLimits{};
  limits.writeErrorAfter = 100;
  ASSERT_TRUE(DriveLimitsSet('E', limits));
  file = CreateFileA("E:\\fault.dat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The drive accepts 100 of the 150 bytes and then fails. As with a full disk, the partial count
  // is reported along with the error.
  EXPECT_FALSE(WriteFile(file, block.data(), 150, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(written, 100u);
  CloseHandle(file);
  ASSERT_TRUE(DriveLimitsSet('E', DriveLimits{}));
}

// The host's open flags of the process's descriptor for a host file.
int HostOpenFlags(const fs::path& host) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can be gone by the time its link is read. The error code form then gives an
    // empty path, which does not match, instead of throwing.
    if (fs::read_symlink(entry.path(), error) != host) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, value;
    while (info >> key >> value) {
      if (key == "flags:") return static_cast<int>(std::stoul(value, nullptr, 8));
    }
  }
  return -1;
}

// An unbuffered file bypasses the page cache; a transfer that keeps the
// Windows rules but not the host device's (a drive whose sectors are smaller
// than the device's blocks, a write the drive's limits cut, a read that ends
// at an unaligned end of file) moves through the cache, and the file stays direct.
TEST_F(FileHandleTest, UnbufferedFilesGoDirectAndFallBackPerTransfer) {
  fs::create_directories(DriveFolder('G'));
  DriveLimits limits;
  limits.sectorSize = 256;
  // The count at which writing fails is 9448: the two good writes below use 8192 + 256, which
  // leaves 1000 for the third.
  limits.writeErrorAfter = 8192 + 256 + 1000;
  ASSERT_TRUE(DriveLimitsSet('G', limits));
  const fs::path host = DriveFolder('G') / "direct.dat";
  auto* page = static_cast<char*>(VirtualAlloc(nullptr, 16384, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  // The repeating alphabet lets the read-back check notice bytes that are lost, doubled or
  // shifted.
  for (int i = 0; i < 16384; ++i) page[i] = static_cast<char>('a' + i % 26);

  HANDLE file = Open("G:\\direct.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Needed before the flag test: -1 has every bit set, so a descriptor that was not found would
  // pass the O_DIRECT check.
  ASSERT_NE(HostOpenFlags(host), -1);
  EXPECT_TRUE(HostOpenFlags(host) & O_DIRECT);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(file, page, 8192, &done, nullptr));
  EXPECT_EQ(done, 8192u);
  // Whole 256-byte sectors: the Windows rules hold, the host's 512-byte blocks may not.
  EXPECT_TRUE(WriteFile(file, page + 8192, 256, &done, nullptr));
  EXPECT_EQ(done, 256u);
  // The length is a whole sector, but the address lies 100 bytes past an aligned one and 100 is
  // not a multiple of 256. The write is refused outright.
  EXPECT_FALSE(WriteFile(file, page + 100, 256, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The drive takes 1000 of these bytes and then fails.
  EXPECT_FALSE(WriteFile(file, page + 8448, 4096, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(done, 1000u);
  // The cut write went through the cache, so this confirms that the descriptor is direct again
  // afterwards.
  EXPECT_TRUE(HostOpenFlags(host) & O_DIRECT);
  // 8192 + 256 + 1000. The refused misaligned write added nothing.
  ASSERT_EQ(fs::file_size(host), 9448u);

  // Cleared so that the comparison below can pass only on bytes that the read brought back.
  std::memset(page, 0, 16384);
  ASSERT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  // Asks for more than the file holds. It ends at 9448, which is not a multiple of 256, and must
  // still succeed with the short count.
  EXPECT_TRUE(ReadFile(file, page, 16384, &done, nullptr));
  EXPECT_EQ(done, 9448u);
  for (int i = 0; i < 9448; ++i) {
    ASSERT_EQ(page[i], static_cast<char>('a' + i % 26)) << "byte " << i;
  }
  EXPECT_TRUE(HostOpenFlags(host) & O_DIRECT);
  CloseHandle(file);
  VirtualFree(page, 0, MEM_RELEASE);
  ASSERT_TRUE(DriveLimitsSet('G', DriveLimits{}));
}

}  // namespace
