// Vtlulonp, the control application built for the previous generation, on Qt's offscreen
// platform beside the table-driven client library: its start-up on older Windows, the Mapping
// page on 32-bit Windows, its help document, and failures reported with zavio32's text alone.
#include "Main.h"

#include "MainServices.h"
#include "ModuleDialogs.h"
#include "Program.h"
#include "cplmemo.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace vcl;

namespace {

struct Form : Main::TMainForm {
  using TMainForm::TMainForm;
  std::vector<std::string> messages;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  void FailureShow(const std::exception& e) override { messages.push_back(e.what()); }
};

struct PreviousGenerationTest : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    setenv("ZAVIO32_DOUBLE_LOCAL_STATE", "1", 1);
  }
  void TearDown() override {
    // Covers a test that left its form behind. Tests that free the form themselves set the pointer
    // to null, or it would be freed twice here.
    if (form) form->Free();
    unsetenv("ZAVIO32_DOUBLE_LOCAL_STATE");
    unsetenv("TROVIX_WINDOWS_VERSION");
  }
  // The window as the program makes it on the given Windows, after the start-up check.
  Form* Make(const char* windows) {
    // The version has to be set before both the check and the form. A form from an earlier call is
    // not freed here, so a test that calls this again must free the old one first.
    setenv("TROVIX_WINDOWS_VERSION", windows, 1);
    Program::OperatingSystemCheck();
    form = new Form(Application);
    form->FormInit();
    return form;
  }
  // As a member, the root is made before SetUp and goes away after TearDown, so the form is freed
  // while its system root still exists.
  trovix::test::ScopedSystemRoot root;
  Form* form = nullptr;
};

TEST_F(PreviousGenerationTest, StartsOnOlderWindowsAndControlsUlonS) {
  EXPECT_STREQ(Program::kServiceName, "UlonS");
  for (const char* windows : {"5.0.2195 x86", "6.1.7601", "10.0.19045"}) {
    setenv("TROVIX_WINDOWS_VERSION", windows, 1);
    EXPECT_NO_THROW(Program::OperatingSystemCheck()) << windows;
  }
  setenv("TROVIX_WINDOWS_VERSION", "6.1.7601", 1);
  // The check above accepts this version although OsVersionSupported denies it: here the check
  // does not simply follow that answer.
  EXPECT_FALSE(Program::OsVersionSupported());  // where the current generation's test refuses
}

TEST_F(PreviousGenerationTest, UlonIniEditorIsOfferedOn32BitWindowsOnly) {
  const struct {
    const char* windows;
    bool enabled;
  } cases[] = {{"6.1.7601 x86", true}, {"6.1.7601", false}};
  // Both rounds show the label and the button; the version's "x86" decides only whether the button
  // is enabled.
  for (const auto& c : cases) {
    Make(c.windows);
    EXPECT_TRUE(form->MappingLb1->Visible()) << c.windows;
    EXPECT_TRUE(form->MappingBtn1->Visible()) << c.windows;
    EXPECT_EQ(form->MappingBtn1->Enabled(), c.enabled) << c.windows;
    // rfind with position 0 can match at the very start only, so a result of 0 means that the
    // caption begins with this sentence.
    EXPECT_EQ(form->MappingLb2->Caption().rfind("32-bit applications usually access Zav Processors using UNC names.", 0),
              0u);
    form->Free();
    form = nullptr;
  }
}

TEST_F(PreviousGenerationTest, HelpOpensVtlulonPdfBeforeAndAfterVista) {
  const std::string record = (root.path() / "shell.txt").string();
  setenv("TROVIX_SHELL_RECORD", record.c_str(), 1);
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKey("Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp", true));
  registry->WriteString("DefaultPath", "C:\\Help");
  std::filesystem::create_directories(root.path() / "drive_c" / "Help");
  std::ofstream(root.path() / "drive_c" / "Help" / "vtlulon.pdf") << "%PDF";
  // The registry holds the Windows path C:\Help, but the record holds the host's path below
  // drive_c, after the verb and a tab.
  const std::string opened = "open\t" + (root.path() / "drive_c" / "Help" / "vtlulon.pdf").string();
  for (const char* windows : {"5.1.2600 x86", "6.1.7601"}) {
    Make(windows);
    EXPECT_EQ(Application->HelpFile, "vtlulon.pdf");
    // Removes the first round's record, which would otherwise let a second round that opened
    // nothing pass.
    std::filesystem::remove(record);
    form->HelpBtnClick(nullptr);
    EXPECT_TRUE(form->messages.empty()) << windows << ": " << (form->messages.empty() ? "" : form->messages[0]);
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, opened) << windows;
    form->Free();
    form = nullptr;
  }
  // TearDown does not clear this variable, so the test does.
  unsetenv("TROVIX_SHELL_RECORD");
}

// The module dialogs' failures: zavio32's text alone, or after "unable to open \\.\<board>".
struct Host : ModuleDialogs::TModuleHost {
  std::vector<AnsiString> boards{"Zav2", "Zav0"};
  int rebuilt = 0;
  AnsiString SelectedDisplayName() override { return "ZAVL3000\\ZCMDS3"; }
  AnsiString SelectedModuleName() override { return "ZCMDS3"; }
  AnsiString SelectedTarget() override { return "ZAVL3000"; }
  ModuleDialogs::TModuleSelection SelectionPlace() override { return ModuleDialogs::TModuleSelection::Other; }
  // The entries are owned through unique_ptr, so each call builds a new list from the board names.
  Main::TLocalZavList LocalZavList() override {
    Main::TLocalZavList list;
    for (const AnsiString& b : boards) list.push_back(std::make_unique<Main::TLocalZavInfo>(b, "ZAVL3000", 0x30002));
    return list;
  }
  void ModulesTreeRebuild(const AnsiString&) override { ++rebuilt; }
};
template <class Dialog>
struct Quiet : Dialog {
  using Dialog::Dialog;
  std::vector<std::string> messages;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};

TEST_F(PreviousGenerationTest, ModuleFailuresShowZavio32TextWithoutSeparator) {
  const auto calls = root.path() / "calls";
  setenv("ZAVIO32_DOUBLE_CALLS", calls.c_str(), 1);
  Host host;
  auto* setting = new Quiet<ModuleDialogs::TMSetting>(Application, host);
  // The indices follow the order of the host's boards: 0 is Zav2, 1 is Zav0. A checked board is to
  // have the module, an unchecked one is to lose it.
  setting->ZavCheckList->SetChecked(0, true);   // Zav2, which cannot be opened
  setting->ZavCheckList->SetChecked(1, false);  // Zav0, where the module is installed
  setting->ModuleSettingsApply();
  EXPECT_EQ(setting->messages, std::vector<std::string>{"unable to open \\\\.\\Zav2The name is not known."});
  std::ifstream in(calls);
  std::string line;
  std::getline(in, line);
  // The uninstall for Zav0 is the first recorded call, so the failure on Zav2 was reported without
  // ending the loop.
  EXPECT_EQ(line.rfind("Uninstall \\\\.\\Zav0 ZCMDS3 ", 0), 0u) << line;  // the next board followed
  setting->Free();

  auto* add = new Quiet<ModuleDialogs::TMAdd>(Application, host);
  add->AddEdit->SetTextProp("C:\\Modules\\Refused.zlm");
  add->MAddOKClick(nullptr);
  EXPECT_EQ(add->messages, std::vector<std::string>{"The module is refused."});
  EXPECT_NE(add->ModalResult(), mrOk);
  // Both dialogs share this host, so the count covers them together: one rebuild in all, even
  // though the module was refused.
  EXPECT_EQ(host.rebuilt, 1);
  add->Free();
  unsetenv("ZAVIO32_DOUBLE_CALLS");
}

// The event-log viewer: a board that is gone only closes the window, and failures show their
// text alone.
struct Viewer : cplmemo::TCplMemo {
  using TCplMemo::TCplMemo;
  std::vector<std::string> messages;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  void ErrorShow(const AnsiString& text, int, int) override { messages.push_back(text); }
};

TEST_F(PreviousGenerationTest, EventLogFailuresShowTheirTextAlone) {
  auto* viewer = new Viewer(nullptr);
  viewer->Show();
  viewer->Open(cplmemo::kSystemLog, "\\\\.\\Zav9");
  EXPECT_EQ(viewer->messages, std::vector<std::string>{"\\\\.\\Zav9 no longer exists. The view window is to close."});
  // The timer is off once the board is gone, so the message does not come again with each tick.
  EXPECT_FALSE(viewer->Timer->Enabled());
  viewer->messages.clear();
  viewer->Open(cplmemo::kSystemLog, "\\\\.\\Zav1");  // its answer never fits
  EXPECT_EQ(viewer->messages, std::vector<std::string>{"The event log does not fit into 64 MiB."});
  viewer->Free();
}

}  // namespace
