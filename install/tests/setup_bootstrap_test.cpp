// Setup, the media's bootstrap: it unpacks the packed installer into a fresh
// temporary folder, runs it with the settings folder and its first argument,
// and removes the folder; every failure is one message.
#include <platform/files.h>
#include <platform/kernel.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace trovix::test {
namespace {

namespace fs = std::filesystem;

// Every test gets a fresh system root with packed media in C:\Media\Disk\Bin and an empty
// C:\Windows\Temp, and runs the real Setup there as a child process. The packed installer appends
// its command line to log_, so that log shows what Setup launched, while temp_ shows what it
// cleaned up. Nothing in the fixture clears the log between runs: a test that runs Setup
// repeatedly and reads the log each time must remove it first.
class SetupBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = root_.path() / "drive_c";
    bin_ = drive_ / "Media" / "Disk" / "Bin";
    temp_ = drive_ / "Windows" / "Temp";
    fs::create_directories(temp_);
    log_ = root_.path() / "installer.log";
    PackMedia(BinDir() / "setup_test_installer");
  }

  // The ASSERT ends only this helper. During SetUp a fatal failure still keeps the test body from
  // running, but a test that calls this itself goes on to its next line.
  void PackMedia(const fs::path& installer) {
    ChildProcess pack((BinDir() / "setupmedia").string(),
                      {(BinDir() / "Setup").string(), installer.string(), bin_.string()});
    ASSERT_EQ(pack.Wait(std::chrono::seconds(30)), 0) << pack.Output();
  }

  static void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // Runs Setup from the media; its exit status and its messages.
  std::pair<int, std::string> RunSetup(const std::vector<std::string>& arguments, const char* exitCode = "0") {
    ChildProcess setup((bin_ / "Setup").string(), arguments,
                       {"TROVIX_TEST_INSTALLER_LOG=" + log_.string(), std::string("TROVIX_TEST_INSTALLER_EXIT=") + exitCode,
                        "TROVIX_SETUP_INSTALLER_TIMEOUT_MS=30000"});
    auto status = setup.Wait(std::chrono::seconds(60));
    // A Setup without an exit status yields -1, which matches neither the 0 nor the 1 that the
    // tests expect.
    return {status.value_or(-1), setup.Output()};
  }

  std::string InstallerLog() const {
    // A log that does not exist reads as an empty string, so an installer that never ran looks
    // like "".
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool TempIsEmpty() const { return fs::is_empty(temp_); }

  ScopedSystemRoot root_;
  fs::path drive_, bin_, temp_, log_;
};

TEST_F(SetupBootstrapTest, RunsTheInstallerWithTheSettingsFolderAndTheFirstArgumentOnly) {
  Write(drive_ / "Media" / "VtlSetup.ini", "[Setup]\n");
  auto [status, output] = RunSetup({"/inf", "wizard"});
  EXPECT_EQ(status, 0) << output;
  // Whole-text equality shows that "wizard" was dropped and that the installer ran once, since a
  // second run would append another line. The settings file lies two levels above Bin, so Setup
  // had to climb to find it.
  EXPECT_EQ(InstallerLog(),
            "\"C:\\Windows\\Temp\\VTL10000\\_Setup.exe\" \"C:\\Media\\Disk\\Bin\" \"/inipath:C:\\Media\" \"/inf\" \n");
  EXPECT_TRUE(TempIsEmpty());
}

// Setups killed before they cleaned up leave their folders: the next Setup
// removes them, and leaves alone the one a running Setup holds.
TEST_F(SetupBootstrapTest, FoldersKilledSetupsLeftGoAndARunningOnesStays) {
  for (const char* name : {"VTL10000", "VTL10001", "VTL10005"}) {
    fs::create_directory(temp_ / name);
    // Replaces the mode, leaving group and others nothing. The folders that Setup must not take
    // over, in the failure test, get perms::all instead.
    fs::permissions(temp_ / name, fs::perms::owner_all);
    Write(temp_ / name / "_Setup.exe", "left");
  }
  Write(temp_ / "VTL10001" / "Setup.lck", "");
  // Share mode 0 refuses every other open while this handle lives, so the test itself plays the
  // running Setup. The handle must stay open until RunSetup has returned.
  const HANDLE running = CreateFileA("C:\\Windows\\Temp\\VTL10001\\Setup.lck", GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  auto [status, output] = RunSetup({});
  EXPECT_EQ(status, 0) << output;
  // VTL10000 existed beforehand, so running from that name shows that leftovers are removed before
  // a name is chosen.
  EXPECT_NE(InstallerLog().find("\"C:\\Windows\\Temp\\VTL10000\\_Setup.exe\""), std::string::npos) << InstallerLog();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"VTL10001"});
  EXPECT_TRUE(fs::exists(temp_ / "VTL10001" / "_Setup.exe"));
  CloseHandle(running);
}

TEST_F(SetupBootstrapTest, SettingsFolderIsTheNearestSafeOneOrNone) {
  struct Case {
    // Folders are relative to drive_c, and "" is the root of the drive itself.
    std::vector<fs::path> iniFolders;
    std::vector<fs::path> othersMayWrite;
    const char* expected;
  } cases[] = {
      {{}, {}, "/inipath:"},
      {{"Media/Disk/Bin", "Media"}, {}, "/inipath:C:\\Media\\Disk\\Bin"},
      {{""}, {}, "/inipath:C:"},
      // A settings file that anyone could have put there is not taken.
      {{"Media/Disk", "Media"}, {"Media/Disk"}, "/inipath:C:\\Media"},
  };
  for (const auto& c : cases) {
    for (const char* folder : {"", "Media", "Media/Disk", "Media/Disk/Bin"}) {
      // The cases share one media tree, so the settings files and write permissions of the
      // previous case are taken away first. Removing a file that is not there is no error.
      fs::remove(drive_ / folder / "VtlSetup.ini");
      fs::permissions(drive_ / folder, fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
    }
    for (const auto& folder : c.iniFolders) Write(drive_ / folder / "VtlSetup.ini", "");
    for (const auto& folder : c.othersMayWrite) {
      fs::permissions(drive_ / folder, fs::perms::others_write, fs::perm_options::add);
    }
    fs::remove(log_);
    auto [status, output] = RunSetup({});
    EXPECT_EQ(status, 0) << output;
    // The closing quote after the expected text matters: without it "/inipath:" would also match a
    // line that names a folder. The "" after it is the first argument, empty because Setup was
    // given none.
    EXPECT_NE(InstallerLog().find(std::string("\"") + c.expected + "\" \"\" \n"), std::string::npos)
        << c.expected << "\n" << InstallerLog();
  }
}

TEST_F(SetupBootstrapTest, FailuresGiveTheirMessageAndLeaveNoTemporaryFolder) {
  auto [status, output] = RunSetup({"/x"}, "3");
  // The installer's own status, 3, appears only in the message; Setup itself ends with 1.
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Error: Error running: C:\\Windows\\Temp\\VTL10000\\_Setup.exe\r\nExit Code: 3."),
            std::string::npos)
      << output;
  EXPECT_TRUE(TempIsEmpty());

  // Every name taken by a folder that is not Setup's own: none left to take.
  for (int n = 10000; n <= 10100; ++n) {
    fs::create_directory(temp_ / ("VTL" + std::to_string(n)));
    fs::permissions(temp_ / ("VTL" + std::to_string(n)), fs::perms::all);
  }
  std::tie(status, output) = RunSetup({});
  EXPECT_NE(output.find("Error: Failed to create unique temporary directory."), std::string::npos) << output;
  // remove deletes only empty folders and throws on others, so this also shows that Setup put
  // nothing in them. It leaves Temp empty for the last check.
  for (int n = 10000; n <= 10100; ++n) fs::remove(temp_ / ("VTL" + std::to_string(n)));

  fs::remove(bin_ / "_Setup.gz");
  // The first run wrote this log; without removing it the final check could not tell whether the
  // installer ran again.
  fs::remove(log_);
  std::tie(status, output) = RunSetup({});
  EXPECT_NE(output.find("Error: C:\\Media\\Disk\\Bin\\_Setup.gz does not exist."), std::string::npos) << output;
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(SetupBootstrapTest, OnlyTheInstallerThatWasPackedRuns) {
  const fs::path packed = bin_ / "_Setup.gz";
  // The intact bytes are read before the first case overwrites the file, as two of the cases are
  // derived from them.
  std::ifstream in(packed, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  struct Case {
    const char* what;
    std::string contents;
  } cases[] = {
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"not a zlib stream", std::string(4096, 'x')},
      {"empty", ""},
      {"a changed byte", [&] {
         std::string changed = bytes;
         // Flips a single bit in the middle, so the length stays right and only the content
         // differs.
         changed[changed.size() / 2] ^= 0x40;
         return changed;
       }()},
  };
  for (const auto& c : cases) {
    {
      // The inner scope closes the stream, so the contents are on disk before Setup reads them.
      std::ofstream out(packed, std::ios::binary | std::ios::trunc);
      out << c.contents;
    }
    auto [status, output] = RunSetup({});
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_NE(output.find(" is damaged."), std::string::npos) << c.what << "\n" << output;
    EXPECT_TRUE(TempIsEmpty()) << c.what;
  }

  // Another program packed beside a Setup that recorded this one's digest.
  fs::copy_file(bin_ / "Setup", root_.path() / "Setup.kept");
  PackMedia(BinDir() / "setupmedia");
  // Packing again also replaced Setup, so the kept one goes back over it. The packed file is now
  // well formed, which leaves only the recorded digest to refuse it.
  fs::copy_file(root_.path() / "Setup.kept", bin_ / "Setup", fs::copy_options::overwrite_existing);
  auto [status, output] = RunSetup({});
  EXPECT_NE(output.find("Error: C:\\Windows\\Temp\\VTL10000\\_Setup.exe is damaged."), std::string::npos) << output;
  // This test never removes the log, so its absence covers the four damaged files above as well.
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(TempIsEmpty());
}

}  // namespace
}  // namespace trovix::test
