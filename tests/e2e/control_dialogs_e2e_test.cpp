// The control application's dialogs against the running system: the module dialogs ask the
// service through the client library bound at run time, and the board map the editor writes
// is the one a client's open follows.
// The editors' headers first: their text object model names what the platform's error header
// would otherwise take as macros.
#include "MapForms.h"
#include "ModuleDialogs.h"

#include "tadd_board.h"

#include "../../control/qvcl/tests/offscreen_app.h"

#include <platform/registry.h>

#include <zavio32.h>

#include <gtest/gtest.h>

namespace {

using namespace trovix::e2e;
using namespace ModuleDialogs;

constexpr char kModules[] = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";

struct Host : TModuleHost {
  AnsiString display, module, target = "ZAVL3000";
  int rebuilds = 0;
  AnsiString SelectedDisplayName() override { return display; }
  AnsiString SelectedModuleName() override { return module; }
  AnsiString SelectedTarget() override { return target; }
  TModuleSelection SelectionPlace() override { return TModuleSelection::Zavl3000; }
  // The boards as the main form lists them: each board's operating system and
  // interface version as the board answers them.
  TLocalZavList LocalZavList() override {
    TLocalZavList zavs;
    zavs.Fill();
    return zavs;
  }
  void ModulesTreeRebuild(const AnsiString&) override { ++rebuilds; }
};

template <class Dialog>
struct Quiet : Dialog {
  using Dialog::Dialog;
  std::vector<AnsiString> messages;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};

class ControlDialogs : public ::testing::Test {
 protected:
  ControlDialogs() : system_(false) {}
  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    EnsureApplication();
    for (const char* target : {"ZAVL2000", "ZAVL3000"}) {
      ASSERT_TRUE(RunningSystem::SetText((std::string(kModules) + "\\" + target).c_str(), "DefaultPath",
                                         std::string("C:\\Modules\\") + target));
      std::filesystem::create_directories(system_.root() / "drive_c" / "Modules" / target);
    }
    std::filesystem::create_directories(system_.root() / "drive_c" / "files");
    std::filesystem::copy_file(trovix::test::BinDir() / "ZCMDS3@0104@0152.zlm",
                               system_.root() / "drive_c" / "files" / "ZCMDS3@0104@0152.zlm");
    std::string failure = TaddBoardStart(system_);
    ASSERT_TRUE(failure.empty()) << failure;
  }
  static bool Registered(const char* target, const char* module) {
    HKEY key = nullptr;
    const std::string path = std::string(kModules) + "\\" + target + "\\" + module;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  RunningSystem system_;
  Host host;
};

TEST_F(ControlDialogs, ModulesAreAddedConfiguredAndDeletedThroughTheService) {
  // Installed on a board: among the modules it starts with.
  EXPECT_FALSE(ModuleInstalled("Zav0", "ZCMDS3"));

  auto* add = new Quiet<TMAdd>(nullptr, host);
  add->AddEdit->SetTextProp("C:\\files\\ZCMDS3@0104@0152.zlm");
  add->MAddOK->Click();
  EXPECT_EQ(add->ModalResult(), mrOk);
  EXPECT_TRUE(add->messages.empty()) << add->messages.front();
  add->Free();
  EXPECT_TRUE(Registered("ZAVL3000", "ZCMDS3"));
  EXPECT_FALSE(Registered("ZAVL2000", "ZCMDS3"));
  EXPECT_TRUE(ModuleInstalled("Zav0", "ZCMDS3"));
  EXPECT_EQ(ModuleFilePathGet("ZCMDS3", "ZAVL3000"), "C:\\Modules\\ZAVL3000\\ZCMDS3.ZLM");

  // Configuring: the board's operating system offers the interface the module imports (3.00),
  // so the board is offered; unchecked, the module comes off it.
  host.display = host.module = "ZCMDS3";
  ASSERT_EQ(host.LocalZavList().size(), 1u);
  EXPECT_EQ(host.LocalZavList()[0]->InterfaceVersion, 300);
  auto* setting = new Quiet<TMSetting>(nullptr, host);
  ASSERT_TRUE(setting->ZavCheckList->Checked(0) && setting->ZavCheckList->ItemEnabled(0));
  setting->ZavCheckList->SetChecked(0, false);
  setting->MsetOk->Click();
  EXPECT_TRUE(setting->messages.empty()) << setting->messages.front();
  setting->Free();
  EXPECT_FALSE(ModuleInstalled("Zav0", "ZCMDS3"));

  auto* del = new Quiet<TMDelete>(nullptr, host);
  del->MDelOk->Click();
  EXPECT_EQ(del->ModalResult(), mrOk);
  EXPECT_TRUE(del->messages.empty()) << del->messages.front();
  del->Free();
  EXPECT_FALSE(Registered("ZAVL3000", "ZCMDS3"));
  EXPECT_EQ(host.rebuilds, 2);
}

TEST_F(ControlDialogs, ABoardMappedInTheEditorOpensUnderItsNewName) {
  // A name in the default form, without a server, is looked up as it stands.
  EXPECT_EQ(ZavHandleOpenA("ZAV7", 0x20000000), nullptr);
  auto* map = new MapForms::TMapperForm2(nullptr);
  map->BoardDrop(8, "\\\\.\\Zav0");
  map->UpdateUlonRegFromGrids();
  map->Free();
  HZAV handle = ZavHandleOpenA("ZAV7", 0x20000000);
  ASSERT_NE(handle, nullptr) << std::hex << GetLastError();
  ZavHandleClose(handle);
}

}  // namespace
