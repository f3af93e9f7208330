// The Modules page's dialogs on Qt's offscreen platform, against the table-driven client
// library beside the test, which writes each module request it gets to a file.
#include "ModuleDialogs.h"
#include "MainServices.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

using namespace vcl;
using namespace ModuleDialogs;

namespace {

// Plays the part of the main form: it tells the dialogs what is selected and which boards exist. A
// test sets the fields before it builds a dialog, because the constructors already read them.
struct Host : TModuleHost {
  AnsiString display = "ZCMDS3", module = "ZCMDS3", target = "ZAVL3000";
  TModuleSelection place = TModuleSelection::Zavl3000;
  struct Board {
    const char* name;
    const char* os;
    std::int32_t version;
  };
  // Zav1 spells its system in lower case, to show that targets are matched without case, and has a
  // lower version than Zav0. Zav2 runs the other system.
  std::vector<Board> zavs{{"Zav0", "ZAVL3000", 0x30002}, {"Zav1", "zavl3000", 0x30001}, {"Zav2", "ZAVL2000", 0x20000}};
  std::vector<AnsiString> rebuilt;
  AnsiString SelectedDisplayName() override { return display; }
  AnsiString SelectedModuleName() override { return module; }
  AnsiString SelectedTarget() override { return target; }
  TModuleSelection SelectionPlace() override { return place; }
  // Builds new objects on each call and hands them over to the caller, so a dialog's list does not
  // depend on later changes to zavs.
  TLocalZavList LocalZavList() override {
    TLocalZavList list;
    for (const Board& b : zavs) list.push_back(std::make_unique<TLocalZavInfo>(b.name, b.os, b.version));
    return list;
  }
  // Only records the name, so a test can count the rebuilds and see which entry was to be selected
  // again.
  void ModulesTreeRebuild(const AnsiString& displayName) override { rebuilt.push_back(displayName); }
};

// The dialogs with their messages kept rather than shown.
template <class Dialog>
struct Quiet : Dialog {
  using Dialog::Dialog;
  std::vector<AnsiString> messages;
  AnsiString chosenFile;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};
struct QuietAdd : Quiet<TMAdd> {
  using Quiet<TMAdd>::Quiet;
  // An empty chosenFile stands for a cancelled file dialog.
  bool ModuleFileChoose(AnsiString& fileName) override {
    fileName = chosenFile;
    return !chosenFile.empty();
  }
};

using BoardStates = std::vector<std::pair<bool, bool>>;  // per board: checked, enabled

// A click on a check box, as the user's.
void Toggle(TCheckBox* box) {
  // The Qt widget may not exist before the handle is needed, and click() has to have one to act
  // on. Unlike setting the state from code, click() has no effect on a disabled box.
  box->HandleNeeded();
  static_cast<QAbstractButton*>(box->Widget())->click(); }
// Closes the modal window that opens next.
void CloseModalSoon() {
  // The shot waits until an event loop runs, and the modal window's own loop is the one that fires
  // it. It must therefore be set up before the call that opens the window; afterwards that call
  // would already be blocking. One shot closes one window.
  QTimer::singleShot(0, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
}

struct ModuleDialogsTest : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    calls = dir.path() / "calls";
    // Tells the client library where to write its requests. The last argument replaces the path
    // left by an earlier test, whose directory is gone.
    setenv("ZAVIO32_DOUBLE_CALLS", calls.c_str(), 1);
  }
  // The requests the library got since the last look.
  std::vector<std::string> Requests() {
    // If no request was made there is no file: the stream fails to open, the loop ends at once and
    // the result is empty.
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Deleting the file makes the next look start from nothing. Removing a file that is not there
    // is no error for this call.
    std::filesystem::remove(calls);
    return lines;
  }
  // One pair per board, in the order of host.zavs.
  static BoardStates States(TCheckListBox* list) {
    BoardStates states;
    for (int i = 0; i < list->Items()->Count(); ++i) states.emplace_back(list->Checked(i), list->ItemEnabled(i));
    return states;
  }
  trovix::test::ScopedSystemRoot dir;
  std::filesystem::path calls;
  Host host;
};

TEST_F(ModuleDialogsTest, AddChoosesItsTargetFromTheSelectionAndFiltersTheBoards) {
  // None and Other fall back to the first target, the same as Zavl3000. Root selects the item for
  // both systems, whose option is the two single ones combined: 0x200 | 0x100 = 0x300. Boards of a
  // target that is not chosen come unchecked and disabled.
  const struct {
    TModuleSelection place;
    int item;
    std::int32_t options;
    BoardStates boards;
  } cases[] = {
      {TModuleSelection::None, 0, 0x200, {{true, true}, {true, true}, {false, false}}},
      {TModuleSelection::Zavl3000, 0, 0x200, {{true, true}, {true, true}, {false, false}}},
      {TModuleSelection::Zavl2000, 1, 0x100, {{false, false}, {false, false}, {true, true}}},
      {TModuleSelection::Root, 2, 0x300, {{true, true}, {true, true}, {true, true}}},
      {TModuleSelection::Other, 0, 0x200, {{true, true}, {true, true}, {false, false}}},
  };
  for (const auto& c : cases) {
    host.place = c.place;
    auto* add = new QuietAdd(nullptr, host);
    EXPECT_EQ(add->OSSelect->ItemIndex(), c.item);
    EXPECT_EQ(add->Options(), c.options);
    EXPECT_EQ(States(add->AddZavList), c.boards);
    EXPECT_TRUE(add->MAddCopy->Checked() && add->MAddLoad->Checked() && add->MAddReplace->Checked());
    EXPECT_FALSE(add->MAddForce->Checked());
    // There is no path yet, so there is nothing to add.
    EXPECT_FALSE(add->AddAddBtn->Enabled());
    add->Free();
  }
}

TEST_F(ModuleDialogsTest, AddSendsTheCheckedBoardsOnceAndApplyLastsUntilThePathChanges) {
  auto* add = new QuietAdd(nullptr, host);
  // Has to be set before the Browse click, which reads it as the answer of the file dialog.
  add->chosenFile = "C:\\Modules\\TADD.ZLM";
  add->MABrowse->Click();
  EXPECT_EQ(add->AddEdit->Text(), "C:\\Modules\\TADD.ZLM");
  EXPECT_TRUE(add->AddAddBtn->Enabled());
  Toggle(add->MAddForce);   // force and force-all
  Toggle(add->MAddCopy);    // no copy
  add->AddZavList->SetChecked(1, false);
  add->AddAddBtn->Click();
  EXPECT_FALSE(add->AddAddBtn->Enabled());
  // The options are written in hex. With the boxes as they open they are 0x200, as the test above
  // shows; the two toggled boxes bring them to 0x215. Zav0 is the only board sent, because Zav1
  // was unchecked and Zav2 is disabled.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Install \\\\. C:\\Modules\\TADD.ZLM 215 Zav0"}));
  EXPECT_EQ(host.rebuilt, (std::vector<AnsiString>{"ZCMDS3"}));

  // OK after the apply adds nothing again; an edited path is added anew.
  add->MAddOK->Click();
  EXPECT_EQ(add->ModalResult(), mrOk);
  EXPECT_TRUE(Requests().empty());
  // Changing the text is what clears Applied, so the same dialog can send another file.
  add->AddEdit->SetTextProp("C:\\Modules\\Other.ZLM");
  EXPECT_FALSE(add->Applied());
  EXPECT_TRUE(add->ModuleAdd());
  EXPECT_EQ(Requests().size(), 1u);
  add->Free();

  // An empty path closes with nothing sent; a refusal keeps the dialog open with the message.
  add = new QuietAdd(nullptr, host);
  add->MAddOK->Click();
  EXPECT_EQ(add->ModalResult(), mrOk);
  EXPECT_TRUE(Requests().empty());
  // The mrOk of the click before is still set. Without the reset, the check for 0 below could not
  // tell a refusal from that earlier success.
  add->SetModalResult(0);
  add->AddEdit->SetTextProp("C:\\Refused.ZLM");
  add->MAddOK->Click();
  EXPECT_EQ(add->ModalResult(), 0);
  ASSERT_EQ(add->messages.size(), 1u);
  // rfind from position 0 is a test for a prefix; what follows it is the error's own text.
  EXPECT_EQ(add->messages[0].rfind("Unable to add modules - ZavModuleInstall: ", 0), 0u) << add->messages[0];
  EXPECT_NE(add->messages[0].find("The module is refused."), std::string::npos);
  add->Free();
}

TEST_F(ModuleDialogsTest, SettingEnablesBoardsByTargetAndVersionAndChangesOnlyWhatDiffers) {
  // Zav0 and Zav1 are alike except that Zav0 holds the module. Zav2 has the highest version, so
  // only its system can be what disables it.
  host.zavs = {{"Zav0", "ZAVL3000", 0x30002}, {"Zav1", "ZAVL3000", 0x30002}, {"Zav9", "ZAVL3000", 0x30001},
               {"Zav2", "ZAVL2000", 0x40000}};
  auto* setting = new Quiet<TMSetting>(nullptr, host);
  EXPECT_EQ(setting->MSettingL->Caption(),
            "Module 'ZCMDS3 for ZAVL3000' is currently installed for the selected Zav Processors below. To "
            "re-configure the setting, make changes and click OK.");
  // Zav9's ZAVL is older than the module's interface; Zav2 runs the other system.
  EXPECT_EQ(States(setting->ZavCheckList), (BoardStates{{true, true}, {false, true}, {false, false}, {false, false}}));
  // Swaps the two boards, so one has to lose the module and the other gain it.
  setting->ZavCheckList->SetChecked(0, false);
  setting->ZavCheckList->SetChecked(1, true);
  setting->MsetOk->Click();
  EXPECT_EQ(setting->ModalResult(), mrOk);
  // Each changed board gets a request of its own, addressed to that board, and the board list at
  // the end stays empty. This differs from the add dialog, which sends one request with the board
  // names in it.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Uninstall \\\\.\\Zav0 ZCMDS3 24B ",
                                                  "Install \\\\.\\Zav1 C:\\Trovix\\Modules\\ZAVL3000\\ZCMDS3.ZLM 24B "}));
  setting->Free();

  // ZAVL itself: every board checked and disabled, and OK asks nothing.
  host.module = "ZAVL";
  setting = new Quiet<TMSetting>(nullptr, host);
  EXPECT_EQ(States(setting->ZavCheckList), (BoardStates{{true, false}, {true, false}, {true, false}, {true, false}}));
  setting->MsetOk->Click();
  // The boxes are disabled, so the state cannot differ from the one the dialog opened with.
  EXPECT_TRUE(Requests().empty());
  setting->Free();

  // A module whose file path cannot be asked leaves the dialog open.
  host.module = "UNKNOWN";
  setting = new Quiet<TMSetting>(nullptr, host);
  // No box was changed, yet the message comes: the path is asked for even when there may be
  // nothing to install.
  setting->MsetOk->Click();
  EXPECT_EQ(setting->ModalResult(), 0);
  EXPECT_EQ(setting->messages, (std::vector<AnsiString>{"Could not get the file path of module UNKNOWN"}));
  setting->Free();
}

TEST_F(ModuleDialogsTest, ConstructorsRefuseWithoutAModuleAndDeleteRefusesZavl) {
  const struct {
    const char* display;
    const char* module;
    // The construction is wrapped in a function so that it runs inside the try, after the loop has
    // put the names of its case into host.
    std::function<void()> make;
    const char* message;
  } cases[] = {
      {"", "", [&] { delete new TMSetting(nullptr, host); }, "No module is specified. Select a module for configuration."},
      {"", "", [&] { delete new TMDelete(nullptr, host); }, "No module is specified. Select a module for deletion."},
      {"ZAVL3000", "ZAVL", [&] { delete new TMDelete(nullptr, host); }, "Could not delete ZAVL operating system."},
      {"", "", [&] { delete new TMLoad(nullptr, host); }, "No module is selected for reloading."},
  };
  for (const auto& c : cases) {
    host.display = c.display;
    host.module = c.module;
    try {
      // A refusing constructor leaves no object behind, so there is nothing to free on that path.
      c.make();
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message);
    }
  }
}

TEST_F(ModuleDialogsTest, DeleteAsksForTheBoardsThatHoldTheModuleAndRebuildsTheTree) {
  auto* del = new Quiet<TMDelete>(nullptr, host);
  EXPECT_EQ(del->MDelOptionL->Caption(), "Delete ZCMDS3 for ZAVL3000, using the specified options?");
  EXPECT_TRUE(del->MDelUnload->Checked());
  // Unload is checked and still adds no bit, so 0x200 is the target alone.
  EXPECT_EQ(del->Options(), 0x200);
  Toggle(del->MDelForce);
  Toggle(del->MDelRemove);
  Toggle(del->MDelUnload);
  del->MDelOk->Click();
  EXPECT_EQ(del->ModalResult(), mrOk);
  // Zav1 runs the target (in another case) but does not hold the module.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Uninstall \\\\. ZCMDS3 236 Zav0"}));
  EXPECT_EQ(host.rebuilt, (std::vector<AnsiString>{"ZCMDS3"}));
  del->Free();

  // Both names are changed, because the constructor needs a display name while the request carries
  // the module name, which the client library refuses.
  host.module = host.display = "Refused";
  del = new Quiet<TMDelete>(nullptr, host);
  del->MDelOk->Click();
  EXPECT_EQ(del->ModalResult(), 0);
  EXPECT_EQ(host.rebuilt.size(), 2u);  // also after the failure
  ASSERT_EQ(del->messages.size(), 1u);
  // Only the prefix is compared, since the reason after it comes from the library.
  EXPECT_EQ(del->messages[0].rfind("Unable to delete modules - ", 0), 0u);
  del->Free();
}

TEST_F(ModuleDialogsTest, LoadReloadsAModuleOrReinitialisesBoards) {
  auto* load = new Quiet<TMLoad>(nullptr, host);
  // Only Zav0 can be reloaded: Zav1 does not hold the module and Zav2 runs the other target.
  EXPECT_EQ(States(load->LoadZavs), (BoardStates{{true, true}, {false, false}, {false, false}}));
  EXPECT_TRUE(load->MLoadReplace->Checked() && load->MLoadReplace->Enabled());
  Toggle(load->MLoadForce);
  load->MLoadOk->Click();
  EXPECT_EQ(load->ModalResult(), mrOk);
  // The caption was replaced when the reload began and names just the checked boards; it can still
  // be read because the form is not freed yet.
  EXPECT_EQ(load->MLoadL->Caption(), "Reloading ZCMDS3 to Zav0. Please wait ...");
  // The host gives only a module name. The dialog asks for the file's full path and sends that,
  // the same path the setting dialog installs from.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"Load \\\\. C:\\Trovix\\Modules\\ZAVL3000\\ZCMDS3.ZLM 204 Zav0"}));
  load->Free();

  // No checked board: closes without a request.
  load = new Quiet<TMLoad>(nullptr, host);
  // Zav0 was the only enabled board, so unchecking it leaves an empty selection.
  load->LoadZavs->SetChecked(0, false);
  load->MLoadOk->Click();
  EXPECT_EQ(load->ModalResult(), mrOk);
  EXPECT_TRUE(Requests().empty());
  load->Free();

  // ZAVL: both options fixed; the boards that fail are named in one message.
  host.module = "ZAVL";
  host.display = "ZAVL3000";
  load = new Quiet<TMLoad>(nullptr, host);
  EXPECT_TRUE(load->MLoadForce->Checked() && !load->MLoadForce->Enabled());
  EXPECT_TRUE(load->MLoadReplace->Checked() && !load->MLoadReplace->Enabled());
  // Called directly with names, so the check list plays no part and even Zav7, which the host does
  // not list, is tried. Zav0 loads; a failure on one board does not keep the next from being
  // tried.
  load->ModulesReload({"Zav0", "Zav1", "Zav7"});
  // The failed boards are joined with commas, and their reasons follow one another in the same
  // order with nothing between them.
  EXPECT_EQ(load->messages, (std::vector<AnsiString>{"Unable to load ZAVL to Zav1, Zav7 - The ZAVL on Zav1 was not "
                                                     "responding.The name is not known."}));
  load->Free();
}

TEST_F(ModuleDialogsTest, RemoteInstallPermissionIsWrittenOnlyWhenItChanges) {
  constexpr const char* key = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
  EXPECT_FALSE(RemoteInstallAllowedGet());  // no key: not allowed
  RemoteInstallAllowedSet(false);           // the missing value is written
  auto registry = MainServices::Registry64Create();
  // Opened without leave to create it, so this also proves that the call above made the key.
  ASSERT_TRUE(registry->OpenKey(key, false));
  EXPECT_EQ(registry->ReadInteger("Permissions"), 0);
  // A value other than 1 also counts as allowed, and it shows whether a later call writes over it.
  registry->WriteInteger("Permissions", 7);
  EXPECT_TRUE(RemoteInstallAllowedGet());
  RemoteInstallAllowedSet(true);  // already allowed: 7 stays
  EXPECT_EQ(registry->ReadInteger("Permissions"), 7);
  // Here the permission really changes, so 7 is replaced by 0.
  RemoteInstallAllowedSet(false);
  EXPECT_EQ(registry->ReadInteger("Permissions"), 0);
  // Writing a string changes the type of the value. The getter has to answer false here and not
  // let a read error out.
  registry->WriteString("Permissions", "1");  // of another type: not allowed
  EXPECT_FALSE(RemoteInstallAllowedGet());
}

TEST_F(ModuleDialogsTest, TheMainFormShowsARefusalInsteadOfTheDialog) {
  // With no display name the TMSetting constructor throws, so the modal window that opens is the
  // message and not the dialog.
  host.display = "";
  auto* owner = new TForm(nullptr);
  CloseModalSoon();
  // 0 is no button's result, which lets the caller tell a dialog that was never shown from one
  // that was cancelled.
  EXPECT_EQ(ModuleDialogRun<TMSetting>(owner, host), 0);
  host.display = "ZCMDS3";
  // The first shot was spent on the message, so the dialog needs its own. Without it the modal
  // call would not return.
  CloseModalSoon();
  // Closing the window without a button counts as Cancel.
  EXPECT_EQ(ModuleDialogRun<TMSetting>(owner, host), mrCancel);
  owner->Free();
}

}  // namespace
