// Disk I/O paths and shares: the registry values, the reconciliation of the machine's shares,
// the dialog's controls and saving, each on a system root of its own.
#include "DiskIo.h"
#include "MainServices.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <platform/files.h>
#include <platform/identity.h>
#include <platform/lmshare.h>
#include <testsupport/system_root.h>

#include <vcl/Dialogs.h>

#include <QtWidgets/QAbstractButton>

#include <gtest/gtest.h>

#include <map>

using namespace vcl;
using namespace DiskIo;

namespace {

constexpr const char* kLogKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog";

struct Share {
  std::string path, remark;
  DWORD maxUses;
  bool operator==(const Share&) const = default;
};
std::vector<WCHAR> Wide(const std::string& text) {
  std::vector<WCHAR> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// The dialog with its questions answered from a list.
struct Dialog : TDiskLog {
  using TDiskLog::TDiskLog;
  std::vector<int> answers;
  std::vector<AnsiString> questions;
  int Ask(const AnsiString& question) override {
    questions.push_back(question);
    int answer = answers.empty() ? mrCancel : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
};

void Toggle(TCheckBox* box) {
  box->HandleNeeded();
  static_cast<QAbstractButton*>(box->Widget())->click();
}

struct DiskIoTest : ::testing::Test {
  void SetUp() override {
    if (!trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity()))
      GTEST_SKIP() << "shares need an administrator";
    EnsureApplication();
    DiskIoMessageShow = [this](const AnsiString& text) { messages.push_back(text); };
  }
  void TearDown() override { DiskIoMessageShow = [](const AnsiString& text) { ShowMessage(text); }; }

  static void Values(const AnsiString& paths, std::int32_t action, std::int32_t permissions = 0) {
    auto registry = MainServices::Registry64Create();
    ASSERT_TRUE(registry->OpenKey(kLogKey, true));
    registry->WriteString("DataPath", paths);
    registry->WriteInteger("ShareAction", action);
    registry->WriteInteger("Permissions", permissions);
  }
  static AnsiString StoredPaths() { return DataPathRead(1); }
  static void ShareMake(const std::string& name, const std::string& path, const std::string& remark,
                        DWORD maxUses = 0xFFFFFFFF) {
    auto n = Wide(name), p = Wide(path), r = Wide(remark);
    SHARE_INFO_502 info{};
    info.shi502_netname = n.data();
    info.shi502_path = p.data();
    info.shi502_remark = r.data();
    info.shi502_max_uses = maxUses;
    ASSERT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_Success) << name;
  }
  static std::map<std::string, Share> Shares() {
    std::map<std::string, Share> shares;
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    EXPECT_EQ(NetShareEnum(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    auto* info = reinterpret_cast<SHARE_INFO_502*>(buffer);
    for (DWORD i = 0; i < read; ++i)
      shares[Narrow(info[i].shi502_netname)] = {Narrow(info[i].shi502_path), Narrow(info[i].shi502_remark),
                                                info[i].shi502_max_uses};
    NetApiBufferFree(buffer);
    return shares;
  }
  trovix::test::ScopedSystemRoot root;
  std::vector<AnsiString> messages;
};

// "Create it?" makes every missing folder of the path; the root of a drive that does not exist
// is not there to make, and says so.
TEST(DiskIoPaths, NestedFoldersAreMadeAndAMissingDrivesRootIsNotFound) {
  trovix::test::ScopedSystemRoot root;
  PathCreate("C:\\New\\Deeper\\Deepest");
  EXPECT_NE(GetFileAttributesA("C:\\New\\Deeper\\Deepest"), INVALID_FILE_ATTRIBUTES);
  for (const char* path : {"Q:\\", "Q:\\Data\\Log"}) {
    std::string raised = "nothing raised";
    try {
      PathCreate(path);
    } catch (const vcl::Exception& e) {
      raised = e.Message;
    }
    EXPECT_EQ(raised, "The system cannot find the path specified") << path;
  }
}

TEST(DiskIoLists, ItemsAndCompletePaths) {
  TDelimitedList list(" C:\\A ; ;c:\\b;C:\\a;");
  EXPECT_EQ(list.Text(), "C:\\A;c:\\b;C:\\a");
  EXPECT_EQ(list.IndexOf("C:\\B"), 1);
  list.Remove("c:\\A");
  EXPECT_EQ(list.Text(), "c:\\b");
  const std::pair<const char*, bool> paths[] = {{"C:", true},     {"C:\\Data", true}, {"d:/x", true},
                                                {"C", false},     {"C:Data", false},  {"\\\\PC\\Share", false},
                                                {"Data", false}, {"", false}};
  for (const auto& [path, complete] : paths) EXPECT_EQ(IsCompletePath(path), complete) << path;
}

TEST_F(DiskIoTest, ValuesReadClampedOrAsStoredWithDefaults) {
  EXPECT_EQ(DataPathRead(1), "");
  EXPECT_EQ(PermissionsRead(1), 0);
  EXPECT_EQ(ShareActionRead(1), 0);
  const struct {
    std::int32_t stored, permission;
  } cases[] = {{5, 2}, {-1, 0}, {1, 1}};
  for (const auto& c : cases) {
    Values("C:\\", 7, c.stored);
    EXPECT_EQ(PermissionsRead(1), c.permission) << c.stored;
    EXPECT_EQ(ShareActionRead(1), 7);
  }
  // A value of another type reads as the default.
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKey(kLogKey, false));
  registry->WriteString("Permissions", "2");
  EXPECT_EQ(PermissionsRead(1), 0);
}

TEST_F(DiskIoTest, StartUpLoadMakesAutomaticSharesAndKeepsWhatMatches) {
  Values("C:\\A; ;C:\\B ", 7);  // any other action acts as automatic
  ShareMake("TrovixDataL0", "c:\\a", "Trovix:Disk Logging", 5);
  ShareMake("TrovixDataL1", "D:\\Old", "Trovix:Disk Logging");
  ShareMake("Stray", "E:\\", "Trovix:Disk Logging");
  ShareMake("Feeding", "F:\\", "Trovix:Disk Feeding");
  ShareMake("Lower", "G:\\", "trovix:disk logging");
  auto* io = new Dialog(nullptr);
  io->SettingsLoad();
  EXPECT_EQ(io->SavedShares(), "TrovixDataL0;TrovixDataL1");
  // The list as the load made it, with the kept share's own spelling.
  EXPECT_EQ(io->SavedPaths(), "c:\\a;C:\\B");
  EXPECT_EQ(StoredPaths(), "c:\\a;C:\\B");
  auto shares = Shares();
  EXPECT_EQ(shares["TrovixDataL0"].maxUses, 5u);  // kept, not made again
  EXPECT_EQ(shares["TrovixDataL1"].path, "C:\\B");
  EXPECT_EQ(shares.count("Stray"), 0u);
  EXPECT_EQ(shares.count("Feeding") + shares.count("Lower"), 2u);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(io->SettingsUnchanged());

  // Other loads read the values again but leave the machine's shares alone.
  ShareMake("Stray", "E:\\", "Trovix:Disk Logging");
  Values("C:\\A", 7, 1);
  io->SettingsLoad(false);
  EXPECT_EQ(io->SavedPermission(), 1);
  EXPECT_EQ(io->SavedShares(), "TrovixDataL0;TrovixDataL1");
  EXPECT_EQ(Shares().count("Stray"), 1u);

  // An empty list deletes every share of the kind.
  Values("", 0);
  io->SettingsLoad();
  EXPECT_EQ(io->SavedShares(), "");
  shares = Shares();
  EXPECT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares.count("Feeding") + shares.count("Lower"), 2u);
  io->Free();
}

TEST_F(DiskIoTest, UserSharesAreKeptByPathAndNoSharesRemovesThem) {
  Values("C:\\A;C:\\B", 1);
  ShareMake("Mine", "c:\\b", "Trovix:Disk Logging");
  ShareMake("Stray", "E:\\", "Trovix:Disk Logging");
  auto* io = new Dialog(nullptr);
  io->SettingsLoad();
  EXPECT_EQ(io->SavedShares(), "<no share>;Mine");
  EXPECT_EQ(Shares().count("Stray"), 0u);
  io->ControlsFromSettings();
  EXPECT_TRUE(io->DioCreate->Checked());
  EXPECT_FALSE(io->DioAuto->Checked());
  EXPECT_FALSE(io->DioSEdit->ReadOnly());

  Values("C:\\A;C:\\B", 2);
  io->SettingsLoad();
  EXPECT_EQ(io->SavedShares(), "");
  EXPECT_EQ(Shares().count("Mine"), 0u);
  io->ControlsFromSettings();
  EXPECT_FALSE(io->DioCreate->Checked());
  EXPECT_FALSE(io->DioAuto->Checked());
  EXPECT_FALSE(io->DioAuto->Enabled());
  io->Free();
}

TEST_F(DiskIoTest, DialogBoxesNamesAndAccepting) {
  Values("C:\\", 0);
  auto* io = new Dialog(nullptr);
  io->DioPEdit->HandleNeeded();  // edits report changes once they have their window
  io->SettingsLoad();
  io->ControlsFromSettings();
  EXPECT_EQ(io->Caption(), "Disk Logging Paths and Shares");
  EXPECT_TRUE(io->DioCreate->Checked() && io->DioAuto->Checked() && io->DioSEdit->ReadOnly());
  EXPECT_EQ(io->DioSEdit->Text(), "TrovixDataL0");
  io->DioPEdit->SetTextProp("C:\\;C:\\Two;C:\\Three");
  EXPECT_EQ(io->DioSEdit->Text(), "TrovixDataL0;TrovixDataL1;TrovixDataL2");

  // Typed names: fewer than paths are filled up, more are cut.
  Toggle(io->DioAuto);
  EXPECT_EQ(io->DioSEdit->Text(), "");
  io->DioSEdit->SetTextProp("Mine");
  io->answers = {mrYes, mrNo};
  EXPECT_EQ(io->DialogAccept(), 1);
  EXPECT_EQ(io->questions, (std::vector<AnsiString>{"Path 'C:\\Two' does not exist. Create it?",
                                                    "Path 'C:\\Three' does not exist. Create it?"}));
  EXPECT_NE(GetFileAttributesA("C:\\Two"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\Three"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(io->PendingShares(), "Mine;<no share>;<no share>");
  EXPECT_EQ(io->PendingShareAction(), 1);
  EXPECT_FALSE(io->SettingsUnchanged());
  io->DioSEdit->SetTextProp("A;B;C;D");
  io->answers = {mrNo};
  EXPECT_EQ(io->DialogAccept(), 1);
  EXPECT_EQ(io->PendingShares(), "A;B;C");

  // Refusals keep the dialog open: an incomplete path, a question cancelled, a folder not made.
  io->DioPEdit->SetTextProp("C:\\;Data");
  EXPECT_EQ(io->DialogAccept(), 0);
  EXPECT_EQ(messages, (std::vector<AnsiString>{"Path specified must be a complete path"}));
  io->DioPEdit->SetTextProp("C:\\Four");
  io->answers = {mrCancel};
  EXPECT_EQ(io->DialogAccept(), 0);
  io->DioPEdit->SetTextProp("R:\\No\\Parent");
  io->answers = {mrYes};
  EXPECT_EQ(io->DialogAccept(), 0);
  EXPECT_EQ(messages.size(), 2u);

  // "Create Share" unchecked empties the names and gives no shares.
  Toggle(io->DioCreate);
  EXPECT_EQ(io->DioSEdit->Text(), "");
  EXPECT_FALSE(io->DioAuto->Checked() || io->DioAuto->Enabled());
  io->DioPEdit->SetTextProp("C:\\");
  EXPECT_EQ(io->DialogAccept(), 1);
  EXPECT_EQ(io->PendingShareAction(), 2);
  io->Free();
}

TEST_F(DiskIoTest, SavingRemakesOnlyChangedSharesAndPairsATakenName) {
  PathCreate("C:\\A");
  PathCreate("C:\\B");
  Values("C:\\A", 1, 0);
  ShareMake("Keep", "C:\\A", "Trovix:Disk Logging", 5);
  ShareMake("Taken", "F:\\", "Trovix:Disk Feeding");
  auto* io = new Dialog(nullptr);
  io->SettingsLoad();
  ASSERT_EQ(io->SavedShares(), "Keep");
  io->ControlsFromSettings();
  io->DioPEdit->SetTextProp("C:\\A;C:\\B;C:\\C");
  io->DioSEdit->SetTextProp("Keep;Taken;Third");
  io->Permission = 2;
  io->answers = {mrNo};
  ASSERT_EQ(io->DialogAccept(), 1);
  try {
    io->SettingsApply();
    ADD_FAILURE() << "a taken name fails the save";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "error setting shares");
  }
  EXPECT_EQ(messages, (std::vector<AnsiString>{"Disk Logging: share 'Taken' already exits; select a different name"}));
  // The name list keeps its place for the taken name, so Third stays over C:\C.
  EXPECT_EQ(io->PendingShares(), "Keep;<no share>;Third");
  EXPECT_EQ(io->PendingPaths(), "C:\\A;C:\\B;C:\\C");
  auto shares = Shares();
  EXPECT_EQ(shares["Keep"].maxUses, 5u);
  EXPECT_EQ(shares["Third"], (Share{"C:\\C", "Trovix:Disk Logging", 0xFFFFFFFF}));
  EXPECT_EQ(shares["Taken"].remark, "Trovix:Disk Feeding");
  EXPECT_EQ(StoredPaths(), "C:\\A;C:\\B;C:\\C");
  EXPECT_EQ(PermissionsRead(1), 2);
  EXPECT_EQ(ShareActionRead(1), 1);

  // The reload after the save finds the shares as they stand.
  io->SettingsLoad();
  EXPECT_EQ(io->SavedShares(), "Keep;<no share>;Third");
  EXPECT_TRUE(io->SettingsUnchanged());
  io->Free();
}

TEST_F(DiskIoTest, ShareStatusesReportedAsTheirTableSays) {
  const struct {
    std::uint32_t status;
    bool ok;
    const char* names;
    const char* paths;
    const char* message;
  } cases[] = {
      {0, true, "N", "C:\\P", nullptr},
      {2, false, "", "", "Disk Logging: path 'C:\\P' does not exist; request is removed"},
      {123, false, "", "", "Disk Logging: path name 'C:\\P' is invalid; request is removed"},
      {2118, false, "<no share>", "C:\\P", "Disk Logging: share 'N' already exits; select a different name"},
  };
  for (const auto& c : cases) {
    messages.clear();
    TDelimitedList names, paths;
    EXPECT_EQ(ShareAddErrorReport(1, c.status, names, paths, "C:\\P", "N"), c.ok);
    EXPECT_EQ(names.Text(), c.names);
    EXPECT_EQ(paths.Text(), c.paths);
    EXPECT_EQ(messages, c.message ? std::vector<AnsiString>{c.message} : std::vector<AnsiString>{});
    EXPECT_EQ(GetLastError(), c.status);
  }
  messages.clear();
  TDelimitedList names, paths;
  EXPECT_THROW(ShareAddErrorReport(2, 5, names, paths, "C:\\P", "N"), Exception);
  EXPECT_EQ(messages, (std::vector<AnsiString>{"Unknown error from ShareAdd"}));
}

}  // namespace
