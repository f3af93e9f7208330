/*
 * Tests the file access rules for disk logging and feeding against a system root made for the
 * test. Settings writes the registry values the checks read, and Check turns the outcome into one
 * string: the accepted list or the raised code. The cases follow a name from its check by text and
 * links to the check of the opened handle, and cover folder access, shares and file flags as well.
 * Codes are compared as upper-case hex after "!".
 */
#include "disk_io_access.h"
#include "disk_io_engine.h"

#include <platform/files.h>
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/lmshare.h>
#include <platform/registry.h>
#include <platform/root.h>
#include <testsupport/system_root.h>
#include <zavio32_messages.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace trovix::diskio;
using trovix::platform::DriveFolder;
namespace fs = std::filesystem;

// The fixture makes the folders but no registry key, so each test writes the settings it needs.
class DiskIoAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(DriveFolder('E') / "Data");
    fs::create_directories(DriveFolder('E') / "Other");
    fs::create_directories(DriveFolder('F') / "More");
    // Outside the data directory on purpose: a relative name that lands in E:\Data cannot have
    // been resolved against the current directory.
    SetCurrentDirectoryA("E:\\Other");
  }

  // A null dataPath deletes the value, so that nothing is left over from an earlier case of the
  // same test.
  void Settings(DWORD permissions, const char* dataPath) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDiskLogKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Permissions", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&permissions), sizeof permissions);
    if (dataPath) {
      RegSetValueExA(key, "DataPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dataPath),
                     static_cast<DWORD>(strlen(dataPath) + 1));
    } else {
      RegDeleteValueA(key, "DataPath");
    }
    RegCloseKey(key);
  }

  // The accepted list, or the code raised as "!code".
  static std::string Check(std::string names, int32_t mode = kPathModeLogging, bool privileged = false) {
    // The list is taken by value because the check rewrites it in place; the rewritten text is
    // what the tests compare.
    try {
      DiskIoPathCheck(names, mode, privileged);
      return names;
    } catch (const TXBase& error) {
      char text[16];
      snprintf(text, sizeof text, "!%X", error.Code());
      return text;
    }
  }

  // Constructed before SetUp runs and anew for each test, so folders, links and keys do not carry
  // over.
  trovix::test::ScopedSystemRoot root_;
};

// Covers the rules by text: relative names start in the data directory, steps upwards count by
// where they end, and permissions 2 opens other folders to a privileged caller only.
TEST_F(DiskIoAccessTest, NamesAreHeldToTheDataDirectories) {
  const std::string privilege = "!E2000350";
  // Names pair with folders by position, and the last folder serves the names left over: with two
  // folders, a.dat goes to the first, b.dat and c.dat both to the second.
  struct Case {
    DWORD permissions;
    const char* dataPath;
    const char* names;
    bool privileged;
    std::string expected;
  } cases[] = {
      {1, "E:\\Data", "run1.dat", false, "E:\\DATA\\RUN1.DAT"},
      {1, "E:\\Data ; ", "run1.dat", false, "E:\\DATA\\RUN1.DAT"},
      {1, "E:\\Data", "..\\run1.dat", false, privilege},
      {1, "E:\\Data", "sub\\..\\..\\Data\\x.dat", false, "E:\\DATA\\X.DAT"},
      {1, "E:\\Data", "\\Other\\x.dat", false, privilege},
      {1, "E:\\Data", "E:\\Other\\x.dat", false, privilege},
      {1, "E:\\Data", "e:\\data\\sub\\x.dat", false, "E:\\DATA\\SUB\\X.DAT"},
      {1, "E:\\Data", "E:\\DataX\\x.dat", false, privilege},
      {1, "E:\\Data;F:\\More", "a.dat;b.dat;c.dat", false, "E:\\DATA\\A.DAT;F:\\MORE\\B.DAT;F:\\MORE\\C.DAT"},
      {1, "E:\\Data;F:\\More", "F:\\More\\x.dat", false, "F:\\MORE\\X.DAT"},
      {1, "E:\\Data;More", "a.dat", false, "!3F2"},
      {1, "E:\\Missing", "a.dat", false, "!E2000353"},
      {1, nullptr, "a.dat", false, "!E2000353"},
      {0, "E:\\Data", "a.dat", false, privilege},
      {3, "E:\\Data", "a.dat", false, "!3F2"},
      // Anywhere only for a privileged caller; others stay inside.
      {2, "E:\\Data", "..\\run1.dat", true, "E:\\RUN1.DAT"},
      {2, "E:\\Data", "..\\run1.dat", false, privilege},
      {2, "E:\\Data", "E:\\Other\\x.dat", true, "E:\\OTHER\\X.DAT"},
      {2, "E:\\Data", "E:\\Nowhere\\x.dat", true, "!52"},
      {2, "E:\\Data", "E:\\Other\\x.dat", false, privilege},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all of them share the same expectation line.
    SCOPED_TRACE(std::string(c.names) + " in " + (c.dataPath ? c.dataPath : "(none)"));
    Settings(c.permissions, c.dataPath);
    EXPECT_EQ(Check(c.names, kPathModeLogging, c.privileged), c.expected);
  }
  // The check must leave the process's current directory as it was, after accepted and refused
  // names alike.
  char current[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof current, current);
  EXPECT_STREQ(current, "E:\\Other");
  // Mode 3 is neither logging nor feeding and gets a code of its own.
  EXPECT_EQ(Check("a.dat", 3), "!3F3");
  EXPECT_EQ(Check("a.dat", kPathModeFeeding), "!E200002C");  // no feeding key
}

// A link inside the data directory that leads out is refused, as is a file
// through it.
TEST_F(DiskIoAccessTest, LinksOutOfTheDataDirectoryAreRefused) {
  Settings(1, "E:\\Data");
  fs::create_directory_symlink(DriveFolder('E') / "Other", DriveFolder('E') / "Data" / "out");
  // The target f.dat is never created, so a link that points to nothing is refused as well.
  fs::create_symlink(DriveFolder('E') / "Other" / "f.dat", DriveFolder('E') / "Data" / "f.dat");
  EXPECT_EQ(Check("out\\x.dat"), "!E2000350");
  EXPECT_EQ(Check("E:\\Data\\out\\x.dat"), "!E2000350");
  EXPECT_EQ(Check("f.dat"), "!E2000350");
  // The counterpart: a real subfolder passes, which shows that the link and not the depth of the
  // path caused the refusals.
  fs::create_directories(DriveFolder('E') / "Data" / "real");
  EXPECT_EQ(Check("real\\x.dat"), "E:\\DATA\\REAL\\X.DAT");
}

// A folder swapped for a link after its name passed: the file as opened is
// checked, so the session is refused and the file elsewhere left whole.
TEST_F(DiskIoAccessTest, OpenedFileMustStillLieInTheDataDirectory) {
  const fs::path data = DriveFolder('E') / "Data", other = DriveFolder('E') / "Other";
  auto write = [](const fs::path& file, const char* text) { std::ofstream(file) << text; };
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Opens a name with the handle check in place, as a session does, and answers "opened" or the
  // code. The name is not checked again, which leaves room to swap the folder in between.
  auto opened = [](const std::string& name, int32_t mode, bool privileged, DWORD disposition) -> std::string {
    TFileInfo info(name.c_str(), 0);
    info.openedCheck = [mode, privileged](HANDLE file) { DiskIoOpenedCheck(file, mode, privileged); };
    try {
      CloseHandle(info.Open(info.pathList, mode == kPathModeLogging ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ, disposition, FILE_ATTRIBUTE_NORMAL));
      return "opened";
    } catch (const TXBase& error) {
      char text[16];
      snprintf(text, sizeof text, "!%X", error.Code());
      return text;
    }
  };
  write(other / "secret.dat", "keep");
  fs::create_directories(data / "run");
  write(data / "run" / "secret.dat", "old");
  Settings(1, "E:\\Data");
  std::string names = Check("run\\secret.dat");
  ASSERT_EQ(names, "E:\\DATA\\RUN\\SECRET.DAT");
  // The plain case comes first: the file passes and CREATE_ALWAYS still empties it.
  EXPECT_EQ(opened(names, kPathModeLogging, false, CREATE_ALWAYS), "opened");
  EXPECT_EQ(read(data / "run" / "secret.dat"), "");  // still truncated through the handle

  // The name that passed above now leads to the other folder, without a change to its text.
  fs::remove_all(data / "run");
  fs::create_directory_symlink(other, data / "run");
  // These three dispositions could empty or create a file just by opening it, so the content read
  // afterwards shows whether the refusal came in time.
  EXPECT_EQ(opened(names, kPathModeLogging, false, CREATE_ALWAYS), "!E2000350");
  EXPECT_EQ(opened(names, kPathModeLogging, false, TRUNCATE_EXISTING), "!E2000350");
  EXPECT_EQ(opened(names, kPathModeLogging, false, OPEN_ALWAYS), "!E2000350");
  EXPECT_EQ(read(other / "secret.dat"), "keep");
  // Permissions 2 lets only a privileged caller through.
  Settings(2, "E:\\Data");
  EXPECT_EQ(opened(names, kPathModeLogging, false, OPEN_EXISTING), "!E2000350");
  EXPECT_EQ(opened(names, kPathModeLogging, true, OPEN_EXISTING), "opened");
  // A file swapped for a link, for feeding.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDiskFeedKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExA(key, "Permissions", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  // The size of 8 is the seven characters of the path and the closing NUL.
  RegSetValueExA(key, "DataPath", 0, REG_SZ, reinterpret_cast<const BYTE*>("E:\\Data"), 8);
  RegCloseKey(key);
  write(data / "feed.dat", "data");
  EXPECT_EQ(opened("E:\\Data\\feed.dat", kPathModeFeeding, false, OPEN_EXISTING), "opened");
  fs::remove(data / "feed.dat");
  // Here the file itself is the link, while its folder stays real.
  fs::create_symlink(other / "secret.dat", data / "feed.dat");
  EXPECT_EQ(opened("E:\\Data\\feed.dat", kPathModeFeeding, false, OPEN_EXISTING), "!E2000350");
}

// The service's own thread (no RPC call) passes every folder; a folder that
// cannot be read raises its error.
TEST_F(DiskIoAccessTest, InProcessCallerPassesFolderChecks) {
  // Even a folder without any permissions must stay in the list for an in-process caller.
  fs::permissions(DriveFolder('E') / "Other", fs::perms::none);
  std::string paths = "E:\\Data;E:\\Other", shares = "TrovixDataL;Second";
  DiskIoDirAccessFilter(paths, &shares, true);
  // Paths and shares are matching lists, so both must keep their entries and order.
  EXPECT_EQ(paths, "E:\\Data;E:\\Other");
  EXPECT_EQ(shares, "TrovixDataL;Second");
  std::string missing = "E:\\Nowhere";
  try {
    DiskIoDirAccessFilter(missing, nullptr, false);
    ADD_FAILURE();
  } catch (const TXBase& error) {
    EXPECT_EQ(error.Code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  // A null first argument grants nothing.
  EXPECT_FALSE(ClientAccessCheck(nullptr, kDiskIoRead));
}

// Widens character by character, which is enough for the plain ASCII used here. The vectors own
// the text that the record points to, so they must outlive the NetShareAdd call, and each needs
// its own closing NUL.
void ShareAdd(const std::string& name, const std::string& path, const std::string& remark) {
  std::vector<WCHAR> wideName(name.begin(), name.end()), widePath(path.begin(), path.end()),
      wideRemark(remark.begin(), remark.end());
  wideName.push_back(0);
  widePath.push_back(0);
  wideRemark.push_back(0);
  SHARE_INFO_502 info{};
  info.shi502_netname = wideName.data();
  info.shi502_path = widePath.data();
  info.shi502_remark = wideRemark.data();
  ASSERT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_Success);
}

// Network names of this computer become local paths and back; request 36
// lists the shares of its key.
TEST_F(DiskIoAccessTest, SharesTranslateNamesAndAnswerTheShareList) {
  // Adding shares needs administrator rights, so without them the test is skipped and does not
  // fail.
  if (!trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity())) GTEST_SKIP() << "adds shares";
  // The remarks differ in case and one path ends in a backslash, so the results below also show
  // that neither matters.
  ShareAdd("TrovixDataL", "E:\\Data", "trovix:disk logging");
  ShareAdd("Second", "F:\\More\\", "Trovix:Disk Logging");
  ShareAdd("TrovixDataF", "E:\\Other", "Trovix:Disk Feeding");
  char computer[64] = {};
  DWORD length = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &length));
  std::string unc = std::string("\\\\") + computer;
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"  " + unc + "\\TrovixDataL\\run1.dat ", "E:\\Data\\run1.dat"},
      {unc + "\\second\\a\\b.dat", "F:\\More\\a\\b.dat"},
      {unc + "\\Nowhere\\x.dat", unc + "\\Nowhere\\x.dat"},
      {"\\\\ELSEWHERE\\TrovixDataL\\x.dat", "\\\\ELSEWHERE\\TrovixDataL\\x.dat"},
      {"run1.dat", "run1.dat"},
      {"   ", ""},
  };
  // Blanks around a name are cut and share names match in any case. An unknown share or another
  // computer's name comes back unchanged and raises nothing.
  for (const Case& c : cases) EXPECT_EQ(UncPathLocalize(c.name), c.expected) << c.name;

  // The same relative name after localising is checked like any other.
  Settings(1, "E:\\Data");
  // The localised name is a full path, and it passes only because it lies in the data directory.
  EXPECT_EQ(Check(UncPathLocalize(unc + "\\TrovixDataL\\run1.dat")), "E:\\DATA\\RUN1.DAT");

  // The way back to network names: E:\DataX\y.dat lies in neither folder and is left out, so three
  // names give two.
  EXPECT_EQ(DiskIoUncNames("TrovixDataL;Second", "E:\\Data;F:\\More\\",
                           "e:\\data\\sub\\x.dat;E:\\DataX\\y.dat;F:\\More\\z.dat"),
            unc + "\\TrovixDataL\\sub\\x.dat;" + unc + "\\Second\\z.dat");

  char result[64];
  uint32_t needed = 0;
  ASSERT_EQ(DiskIoSharesRequest(kShareKeyLogging, true, 0, result, sizeof result, &needed), 0u);
  std::string list = result;
  // Either order is accepted, since the order in which the shares are listed is not fixed.
  EXPECT_TRUE(list == "TrovixDataL;Second" || list == "Second;TrovixDataL") << list;
  ASSERT_EQ(DiskIoSharesRequest(kShareKeyFeeding, false, 1, result, sizeof result, &needed), 0u);
  // That is 11 characters for TrovixDataF plus two NULs.
  EXPECT_EQ(needed, 13u);  // the name, its NUL and the closing NUL
  EXPECT_EQ(std::string(result, 13), std::string("TrovixDataF\0\0", 13));
  // A buffer of 5 is too small, yet the needed size is still reported: 11 + 1 + 6 characters and a
  // NUL make 19.
  EXPECT_EQ(DiskIoSharesRequest(kShareKeyLogging, false, 0, result, 5, &needed), ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(needed, 19u);
  EXPECT_EQ(DiskIoSharesRequest(12, false, 0, result, sizeof result, &needed),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Flags and disposition are judged together. The dispositions 0 and 6 lie just outside the valid
// range, which runs from CREATE_NEW, 1, to TRUNCATE_EXISTING, 5.
TEST_F(DiskIoAccessTest, ClientFileFlagsAreLimited) {
  struct Case {
    DWORD flags;
    DWORD disposition;
    bool accepted;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, CREATE_ALWAYS, true},
      {FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN, OPEN_ALWAYS, true},
      {FILE_FLAG_DELETE_ON_CLOSE, CREATE_ALWAYS, false},
      {FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, false},
      {FILE_FLAG_OVERLAPPED, CREATE_NEW, false},
      {0, 0, false},
      {0, 6, false},
      {0, TRUNCATE_EXISTING, true},
  };
  for (const Case& c : cases) {
    // Starts as accepted, because the check returns nothing and reports a refusal only by raising.
    bool accepted = true;
    try {
      DiskIoFileFlagsCheck(c.flags, c.disposition);
    } catch (const TXBase& error) {
      EXPECT_EQ(error.Code(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << std::hex << c.flags << " " << c.disposition;
  }
}

}  // namespace
