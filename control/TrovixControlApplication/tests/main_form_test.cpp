// The main window on Qt's offscreen platform beside the table-driven stand-in of the client
// library: the Control page's start and stop against a scripted service, start-up, the
// Modules page, the Disk I/O page with a stand-in dialog, help and the program's entry.
#include "MapForms.h"

#include "DiskIo.h"
#include "Main.h"
#include "MainServices.h"
#include "ModuleDialogs.h"
#include "Program.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <platform/kernel.h>
#include <vcl/WindowRegistry.h>

#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

using namespace vcl;
using Main::TServiceStatus;

namespace {

// The window with a scripted service: each state test takes the next state (the last one stays).
class TestMainForm : public Main::TMainForm {
 public:
  using TMainForm::TMainForm;
  // Must hold at least one value, because the read takes front() without a check. Values the tests
  // script: 1 stopped, 2 start pending, 3 stop pending, 4 running, -1 unknown.
  std::deque<std::int32_t> states{1};
  // What the two request overrides answer. A refusal says nothing about the state, which is still
  // read from the script; a stop can be refused and the service be found stopped.
  bool startAccepted = true, stopAccepted = true;
  // Counts the waits that StartWaitSleep was asked for, so a test can check a time limit without
  // spending the time.
  int sleeps = 0;
  int confirmAnswer = mrCancel, confirmAsked = 0;
  std::vector<std::string> messages;

 protected:
  // With {1, 1, 2} successive calls return 1, 1, 2, 2, 2 and so on: the last element is kept, so a
  // test need not know how often the form reads the state after the script has run out.
  std::int32_t ServerStateGet() override {
    std::int32_t s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  bool ServiceStartRequest() override { return startAccepted; }
  bool ServiceStopRequest() override { return stopAccepted; }
  void StartWaitSleep(std::uint32_t) override { ++sleeps; }
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  // The comma counts the question first and then returns the scripted answer, so confirmAsked
  // shows whether a question was put at all.
  int DiskIoConfirmAsk() override { return ++confirmAsked, confirmAnswer; }
  // Failures go into the same list as messages, so an empty list proves that neither kind was
  // shown.
  void FailureShow(const std::exception& e) override { messages.push_back(e.what()); }
};

// A disk I/O dialog that keeps its settings in memory.
class FakeDiskIo : public PageDialogs::TDiskIoSettings {
 public:
  // The saved value stands for what is stored and pending for what is being edited. The two differ
  // exactly while there is a change to save; applied counts attempts, failed ones included.
  int saved = 0, pending = 0, applied = 0;
  AnsiString path;
  bool applyFails = false;
  // Loading drops an unsaved change, since pending is overwritten by the saved value.
  void SettingsLoad() override { pending = saved; }
  // Throws before saved is touched, so a refused apply leaves the stored value as it was and the
  // change still pending until the next load.
  void SettingsApply() override {
    ++applied;
    if (applyFails) throw Exception("refused");
    saved = pending;
  }
  bool SettingsUnchanged() override { return pending == saved; }
  void ControlsFromSettings() override {}
  int SavedPermission() override { return saved; }
  AnsiString SavedDefaultPath() override { return path; }
  void PendingPermissionSet(int p) override { pending = p; }
  int ShowModal() override { return mrOk; }
};

// Owns the form of the running test and puts back the globals that a form or a test changes. Tests
// that make several forms free each one themselves and set the pointer to null, or TearDown would
// free it a second time.
struct MainFormTest : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    setenv("ZAVIO32_DOUBLE_LOCAL_STATE", "4", 1);
  }
  // The dialog hooks and the Main globals outlive a test, so they are reset here; otherwise a
  // factory capturing a finished test's locals, or an old server name, would reach the next form.
  void TearDown() override {
    if (form) form->Free();
    PageDialogs::Dialogs() = {};
    Main::StartAcknowledged = false;
    Main::ServerNameText[0] = '\0';
    unsetenv("ZAVIO32_DOUBLE_LOCAL_STATE");
  }
  // Leaves FormInit to the test, so that hooks, remote browse mode and the scripted states are in
  // place before the form first looks at the service. An earlier form is not freed here, only its
  // pointer replaced.
  TestMainForm* Make(std::deque<std::int32_t> states) {
    form = new TestMainForm(Application);
    form->states = std::move(states);
    return form;
  }
  // Bit 0 of BusyFlags is set while a search runs, and during a start as well. Events are pumped
  // because the search ends through the event loop; if nothing is running the condition holds
  // already. False means that ten seconds were not enough.
  bool SearchEnds() {
    return PumpUntil([&] { return !(form->BusyFlags & 1); }, std::chrono::seconds(10));
  }
  trovix::test::ScopedSystemRoot root;
  TestMainForm* form = nullptr;
};

AnsiString Status(TestMainForm* f) { return f->LbStatus->Caption(); }

// Once the next modal loop runs: hands the owner's dialog of that class to the look, then ends
// it with the look's result (mrCancel when the look leaves it). Anything else modal is closed.
template <class Dialog>
std::shared_ptr<bool> WhenModal(TComponent* owner, std::function<void(Dialog*)> look) {
  // Shared with the timer callback, which runs after this function has returned. Callers check it
  // after the click: without that, a dialog that never opened would let the test pass with its
  // expectations unexecuted.
  auto seen = std::make_shared<bool>(false);
  // A zero timer fires when an event loop next runs. It has to be set right before the click that
  // opens the dialog, because any pumping in between would use it up with no dialog there. The
  // captures are copies, as the caller's arguments are gone by then.
  QTimer::singleShot(0, [=] {
    // From the last component down, so the most recently added dialog of the class is taken if the
    // owner holds several.
    for (int i = owner->ComponentCount() - 1; i >= 0; --i)
      if (auto* dialog = dynamic_cast<Dialog*>(owner->Components(i))) {
        *seen = true;
        look(dialog);
        // A result already set by the look, such as mrOk from a clicked OK button, is kept. A zero
        // would leave the modal loop running and hang the test.
        if (!dialog->ModalResult()) dialog->SetModalResult(mrCancel);
        return;
      }
    // Reached when the owner has no dialog of the class: closing whatever is modal lets the click
    // return, and seen stays false to fail the test.
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  return seen;
}

}  // namespace

TEST_F(MainFormTest, StartUpWithTheServiceRunningSearchesAndShowsItsName) {
  Make({4});
  form->FormInit();
  // FormInit returns while the search is still going, so these two checks must come before events
  // are pumped.
  EXPECT_FALSE(form->StartBtn->Enabled());  // until the search has ended
  EXPECT_TRUE(form->BusyFlags & 1);
  ASSERT_TRUE(SearchEnds());
  EXPECT_EQ(Status(form), "PC1 Service running.");
  EXPECT_EQ(form->StartBtn->Caption(), "St&op");
  EXPECT_TRUE(form->StartBtn->Enabled());
  EXPECT_TRUE(form->CtrlTab->TabVisible());
  EXPECT_EQ(form->ZavBrowseFrame1->ZavTreeView->TopCount(), 1);
}

// State 1 at start-up reads "Service not started.", which differs from the "Service stopped."
// shown when a running service has ended.
TEST_F(MainFormTest, StartUpWithTheServiceStoppedDoesNotSearch) {
  Make({1});
  form->FormInit();
  EXPECT_EQ(Status(form), "Service not started.");
  EXPECT_EQ(form->StartBtn->Caption(), "St&art");
  EXPECT_TRUE(form->StartBtn->Enabled());
  EXPECT_EQ(form->BusyFlags & 1, 0u);
}

// On every page, what Alt reaches at once (the tabs, Help, Close and the page's shown controls)
// has an access key of its own; Start offers "St&art" with the service stopped.
TEST_F(MainFormTest, EveryPageGivesEachControlItsOwnAccessKey) {
  Make({1});
  form->FormInit();
  ASSERT_EQ(form->StartBtn->Caption(), "St&art");
  // Returns the upper-cased letter after the first single ampersand, or 0 if there is none.
  // "St&art" gives 'A'; in "A&&B" the doubled ampersand is a literal one and is skipped as a pair,
  // giving 0. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  const auto mnemonic = [](const AnsiString& caption) -> char {
    for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
      if (caption[i] != '&') continue;
      if (caption[i + 1] != '&') return static_cast<char>(std::toupper(static_cast<unsigned char>(caption[i + 1])));
      ++i;
    }
    return 0;
  };
  TPageControl* pages = form->PageControl1;
  for (int p = 0; p < pages->PageCount(); ++p) {
    // Built anew for each page: controls on different pages may share a letter, as they are not
    // shown together. The tabs, Help and Close are added for every page because they compete with
    // each page's controls.
    std::map<char, std::vector<AnsiString>> holders;
    const auto hold = [&](const AnsiString& caption, const AnsiString& who) {
      if (char m = mnemonic(caption)) holders[m].push_back(who);
    };
    for (int t = 0; t < pages->PageCount(); ++t) hold(pages->Pages(t)->Caption(), "tab " + pages->Pages(t)->Caption());
    hold(form->HelpBtn->Caption(), form->HelpBtn->Name());
    hold(form->CloseBtn->Caption(), form->CloseBtn->Name());
    // A std::function because the lambda calls itself. A hidden control is skipped with all it
    // contains. Labels count only when they show their accelerator, and a radio group contributes
    // its own caption and that of each item.
    std::function<void(TWinControl*)> walk = [&](TWinControl* parent) {
      for (int i = 0; i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (!c->Visible()) continue;
        auto* label = dynamic_cast<TLabel*>(c);
        if (dynamic_cast<TButtonControl*>(c) || dynamic_cast<TCustomGroupBox*>(c) || (label && label->ShowAccelChar))
          hold(c->Caption(), c->Name());
        if (auto* radios = dynamic_cast<TCustomRadioGroup*>(c))
          for (int k = 0; k < radios->Items()->Count(); ++k) hold(radios->Items()->Strings(k), c->Name());
        if (auto* inner = dynamic_cast<TWinControl*>(c)) walk(inner);
      }
    };
    walk(pages->Pages(p));
    for (const auto& [letter, names] : holders) {
      AnsiString who;
      for (const AnsiString& n : names) who += " " + n;
      EXPECT_EQ(names.size(), 1u) << pages->Pages(p)->Caption() << ": Alt+" << letter << " is shared by" << who;
    }
  }
}

TEST_F(MainFormTest, RemoteBrowseModeKeepsOnlyBrowserMappingAndDiagnostics) {
  Make({-1});
  // Comes before FormInit, as the mode decides which pages stay and that the search goes over
  // TCP/IP instead of depending on the local service.
  form->RemoteBrowseModeSet();
  ASSERT_EQ(form->PageControl1->Tabs()->Count(), 3);
  EXPECT_EQ(form->PageControl1->Tabs()->Strings(0), "&Browser");
  EXPECT_EQ(form->PageControl1->Tabs()->Strings(1), "Ma&pping");
  EXPECT_EQ(form->PageControl1->Tabs()->Strings(2), "D&iagnostics");
  EXPECT_EQ(form->PageControl1->ActivePage(), form->BrwsTab);
  EXPECT_EQ(form->ZavBrowseFrame1->ZavTreeView->SearchMethod, ZBrowser::smTcpIp);
  form->FormInit();  // the search runs even though the service is unknown
  EXPECT_TRUE(SearchEnds());
}

// Each case: the states the service goes through after the start request, the ticks of the
// start timer to run, and what the page shows then.
TEST_F(MainFormTest, StartWaitsForTheRunningStateWithinItsLimits) {
  // In "running after pending" the click uses up 1, 1 and 2: two sleeps while the service still
  // reads stopped, then the timer takes over with 2 and 4. "never leaves stopped" gives up inside
  // the click after 120 sleeps, so no tick is needed; "stays pending" leaves the stopped state at
  // once and runs into the timer's limit instead.
  const struct {
    const char* what;
    bool accepted;
    std::deque<std::int32_t> states;
    int ticks;
    TServiceStatus status;
    const char* caption;
    int sleeps;
  } cases[] = {
      {"refused", false, {1}, 0, TServiceStatus::StartRefused, "St&art", 0},
      {"running after pending", true, {1, 1, 2, 2, 4}, 3, TServiceStatus::Running, "St&op", 2},
      {"never leaves stopped", true, {1}, 0, TServiceStatus::StartFailed, "St&art", 120},
      {"stays pending", true, {2}, 121, TServiceStatus::StartFailed, "St&art", 0},
      {"stops again", true, {2, 2, 1}, 3, TServiceStatus::StartFailed, "St&art", 0},
  };
  for (const auto& c : cases) {
    Make({1});
    form->FormInit();
    // Set after FormInit, whose own reads of the state would otherwise consume the start of the
    // script.
    form->states = c.states;
    form->startAccepted = c.accepted;
    form->StartBtnClick(nullptr);
    EXPECT_EQ(form->sleeps, c.sleeps) << c.what;
    // The handler is called directly, so no real time passes. The tick count is an upper bound:
    // the loop ends as soon as the form stops its timer, and the check after it fails if the form
    // has not given up or succeeded by then.
    for (int i = 0; i < c.ticks && form->StartTimer->Enabled(); ++i) {
      EXPECT_EQ(form->BusyFlags & 1, 1u) << c.what;
      bool allowed = true;
      // While the start is being waited for, the page must refuse to be left; the handler answers
      // through the reference parameter.
      form->PageControlChanging(nullptr, allowed);
      EXPECT_FALSE(allowed) << c.what;
      form->StartTimerTimer(nullptr);
    }
    // Reaching the running state starts a new search that uses the same busy bit, so it has to end
    // before the bit, the button and the caption are checked below.
    if (c.status == TServiceStatus::Running) {
      EXPECT_TRUE(SearchEnds()) << c.what;
    }
    EXPECT_EQ(form->ServiceStatus, c.status) << c.what;
    EXPECT_EQ(Status(form), Main::ServiceStatusText(c.status, "PC1")) << c.what;
    EXPECT_EQ(form->StartBtn->Caption(), c.caption) << c.what;
    EXPECT_FALSE(form->StartTimer->Enabled()) << c.what;
    EXPECT_FALSE(form->StartProgressBar->Visible()) << c.what;
    EXPECT_EQ(form->BusyFlags & 1, 0u) << c.what;
    EXPECT_TRUE(form->StartBtn->Enabled()) << c.what;
    form->Free();
    // Cleared so that TearDown does not free the form again after the last case.
    form = nullptr;
    Main::StartAcknowledged = false;
  }
}

TEST_F(MainFormTest, StopWaitsForTheStoppedStateWithinItsLimits) {
  // The outcome is decided by the state, not by the answer to the request: a refused stop with
  // state 1 counts as stopped, with state 4 as failed. A service that stays at 3 is given up
  // within 61 ticks, and the button goes back to offering Stop.
  const struct {
    bool accepted;
    std::deque<std::int32_t> states;
    int ticks;
    TServiceStatus status;
    const char* caption;
  } cases[] = {
      {false, {4}, 0, TServiceStatus::StopFailed, "St&op"},
      {false, {1}, 0, TServiceStatus::Stopped, "St&art"},  // refused because it has ended already
      {true, {3, 3, 1}, 3, TServiceStatus::Stopped, "St&art"},
      {true, {3}, 61, TServiceStatus::StopFailed, "St&op"},
  };
  for (const auto& c : cases) {
    Make({4});
    form->FormInit();
    // The one button both starts and stops and is disabled during the search, so the click below
    // has to wait for it.
    ASSERT_TRUE(SearchEnds());
    form->states = c.states;
    form->stopAccepted = c.accepted;
    form->StartBtnClick(nullptr);
    for (int i = 0; i < c.ticks && form->StopTimer->Enabled(); ++i) form->StopTimerTimer(nullptr);
    EXPECT_TRUE(SearchEnds());
    EXPECT_EQ(form->ServiceStatus, c.status);
    EXPECT_EQ(Status(form), Main::ServiceStatusText(c.status, "PC1"));
    EXPECT_EQ(form->StartBtn->Caption(), c.caption);
    EXPECT_FALSE(form->StopTimer->Enabled());
    EXPECT_TRUE(form->StartBtn->Enabled());
    form->Free();
    form = nullptr;
  }
}

// Between starts and stops the page follows a service it shows running into the stopped state;
// while a start, a stop or a search runs, the status is theirs.
TEST_F(MainFormTest, StatusFollowsAServiceThatEnded) {
  Make({4});
  form->FormInit();
  ASSERT_TRUE(SearchEnds());
  EXPECT_TRUE(form->StatusTimer->Enabled());
  form->states = {4};
  form->StatusTimerTimer(nullptr);
  EXPECT_EQ(Status(form), "PC1 Service running.");
  form->states = {1};
  // Sets the busy bit by hand to stand for a running operation. The tick must then leave the
  // status alone although the script already says stopped; once the bit is cleared, the same tick
  // handler shows it.
  form->BusyFlags |= 1;
  form->StatusTimerTimer(nullptr);
  EXPECT_EQ(Status(form), "PC1 Service running.");
  form->BusyFlags &= ~1u;
  form->StatusTimerTimer(nullptr);
  EXPECT_EQ(Status(form), "Service stopped.");
  EXPECT_EQ(form->StartBtn->Caption(), "St&art");
  EXPECT_TRUE(form->StartBtn->Enabled());
  // Started from elsewhere, it stays as shown until the page's own start.
  form->states = {4};
  // The tick follows the service one way, from running to stopped. A state of 4 after that changes
  // nothing on the page.
  form->StatusTimerTimer(nullptr);
  EXPECT_EQ(Status(form), "Service stopped.");
}

TEST_F(MainFormTest, ModulesTreeShowsEachSystemsModulesAndTheirDescriptions) {
  std::vector<PageDialogs::TModuleDialogKind> opened;
  // Records which dialog was asked for instead of opening it. The hook is global and captures a
  // local by reference, so TearDown has to clear it.
  PageDialogs::Dialogs().ModuleDialogRun = [&](Main::TMainForm&, PageDialogs::TModuleDialogKind k) { opened.push_back(k); };
  Make({4});
  form->FormInit();
  ASSERT_TRUE(SearchEnds());
  form->ModulesPageShow();
  ASSERT_TRUE(form->Zavl3000Node && form->Zavl2000Node);
  EXPECT_EQ(form->Zavl3000Node->Count(), 2);  // "ZAVL" itself gets no node
  EXPECT_EQ(form->Zavl2000Node->Count(), 0);
  EXPECT_EQ(form->Zavl3000Node->Item(0)->Text(), "ZCMDS3");
  // Data is an untyped pointer, and the cast relies on module nodes carrying a TModuleInfo. The
  // 100 is version 1.00 in the hundredfold form that VersionTextToCode gives.
  EXPECT_EQ(static_cast<Main::TModuleInfo*>(form->Zavl3000Node->Item(1)->Data)->InterfaceVersion, 100);

  // Lookup ignores case, and the module name ZAVL stands for the system's own node. A path without
  // a system is searched under ZAVL2000, so "ZCMDS3" finds nothing although ZAVL3000 has a module
  // of that name.
  const struct {
    const char* path;
    TTreeNode* node;
  } finds[] = {
      {"zavl3000\\ZAVL", form->Zavl3000Node},
      {"ZAVL2000\\ZAVL", form->Zavl2000Node},
      {"ZAVL3000\\zcmds3", form->Zavl3000Node->Item(0)},
      {"ZAVL3000\\ZTEST3", form->Zavl3000Node->Item(1)},
      {"ZCMDS3", nullptr},  // no system: ZAVL2000, which has none
      {"ZAVL3000\\ZNONE", nullptr},
  };
  for (const auto& f : finds) EXPECT_EQ(form->ModuleNodeFind(f.path), f.node) << f.path;

  // Selecting a node is enough to fill in the description and set the buttons; no handler is
  // called by hand here.
  form->TreeViewModules->SetSelected(form->Zavl3000Node->Item(0));
  EXPECT_EQ(form->SelectedModulePathGet(), "ZAVL3000\\ZCMDS3");
  EXPECT_EQ(form->ModVer->Caption(), "3.02");
  EXPECT_EQ(form->ModDes->Caption(), "ZAVL 3000 commands");
  EXPECT_EQ(form->ModCpRight->Caption(), "not available");
  EXPECT_TRUE(form->ModDel->Enabled() && form->ModSet->Enabled() && form->ModLoad->Enabled());
  form->ModSetClick(nullptr);
  EXPECT_EQ(opened, std::vector<PageDialogs::TModuleDialogKind>{PageDialogs::TModuleDialogKind::Setting});

  // A module that cannot report its version still shows where it should be, so the location hint
  // is checked as well as the replaced texts.
  form->TreeViewModules->SetSelected(form->Zavl3000Node->Item(1));  // its version is not answered
  EXPECT_EQ(form->ModDes->Caption(), "the installed module is missing");
  EXPECT_EQ(form->ModVer->Caption(), "not available");
  EXPECT_EQ(form->ModLocL->Hint, "C:\\Trovix\\Modules\\ZTEST3.ZLM");

  // A system node can be loaded but neither deleted nor configured, which is why the three buttons
  // differ here.
  form->TreeViewModules->SetSelected(form->Zavl2000Node);
  EXPECT_EQ(form->SelectedModulePathGet(), "ZAVL2000\\ZAVL");
  EXPECT_FALSE(form->ModDel->Enabled() || form->ModSet->Enabled());
  EXPECT_TRUE(form->ModLoad->Enabled());
  EXPECT_EQ(form->ModVer->Caption(), "2.10");
  EXPECT_EQ(form->ModLocL->Hint, "C:\\Trovix\\Zavl2000");  // no file name for a system
  EXPECT_TRUE(form->messages.empty());

  // Showing the page again with the service stopped has to empty the tree that the earlier visit
  // filled, and disable what works on it.
  form->states = {1};
  form->ModulesPageShow();
  EXPECT_EQ(form->Label1->Caption(), " To view modules, start the serivce first.");
  EXPECT_EQ(form->TreeViewModules->ItemsCount(), 0);
  EXPECT_FALSE(form->TreeViewModules->Enabled() || form->ModAdd->Enabled() || form->ModLoad->Enabled());
}

TEST_F(MainFormTest, RemoteInstallationPermissionIsWrittenOnlyWhenItChanges) {
  Make({1});
  form->FormInit();
  form->ModuleRemoteShow();
  EXPECT_EQ(form->ModRemote->ItemIndex(), 1);  // missing reads as not allowed
  // The index and the stored value run opposite ways: item 0, allowed, is stored as 1, and item 1,
  // not allowed, as 0.
  form->ModRemote->SetItemIndex(0);
  form->ModRemoteClick(nullptr);
  EXPECT_EQ(Main::ModuleRemotePermissionGet(), 1);
  form->ModRemote->SetItemIndex(1);
  form->ModRemoteClick(nullptr);
  EXPECT_EQ(Main::ModuleRemotePermissionGet(), 0);
  EXPECT_TRUE(form->messages.empty());
}

TEST(ModuleServices, PathsVersionsAndLocalBoards) {
  // The part before the first backslash is taken off as the system, whatever its case. An unknown
  // one is dropped too and ZAVL2000 assumed, so "Other\X\Y" leaves "X\Y".
  const struct {
    const char* path;
    const char* module;
    const char* os;
  } splits[] = {
      {"ZCMDS3", "ZCMDS3", "ZAVL2000"},
      {"zavl3000\\ZCMDS3", "ZCMDS3", "ZAVL3000"},
      {"ZAVL2000\\ZAVL", "ZAVL", "ZAVL2000"},
      {"Other\\X\\Y", "X\\Y", "ZAVL2000"},
  };
  for (const auto& s : splits) {
    AnsiString os;
    EXPECT_EQ(Main::ModulePathSplit(s.path, os), s.module) << s.path;
    EXPECT_EQ(os, s.os) << s.path;
  }
  // Major times 100 plus the two-digit minor: "3.02" becomes 302. Text that is no version gives 0
  // rather than an exception.
  EXPECT_EQ(Main::VersionTextToCode("1.00"), 100);
  EXPECT_EQ(Main::VersionTextToCode("3.02"), 302);
  EXPECT_EQ(Main::VersionTextToCode("junk"), 0);

  Main::TLocalZavList boards;
  boards.Fill();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0]->Name, "Zav0");
  EXPECT_EQ(boards[0]->OperatingSystem, "ZAVL3000");
  EXPECT_EQ(boards[0]->InterfaceVersion, 302);
  EXPECT_EQ(boards[1]->OperatingSystem, "ZAVL2000");  // nothing answered: the older system
  EXPECT_EQ(boards[1]->InterfaceVersion, 100);
  Main::TLocalZavInfo gone("Zav7");  // cannot be opened
  EXPECT_EQ(gone.OperatingSystem, "ZAVL2000");
  EXPECT_EQ(gone.InterfaceVersion, 100);
}

TEST_F(MainFormTest, DiskIoPageFollowsItsDialogsAndAsksBeforeClosingWithChanges) {
  // Borrowed pointers: the factory below hands ownership over with the unique_ptr, so they may be
  // used only while the form keeps its dialogs.
  FakeDiskIo* log = nullptr;
  FakeDiskIo* feed = nullptr;
  // Has to be in place before FormInit, which already shows the dialogs' settings on the page. The
  // flag tells the feeding dialog from the logging one.
  PageDialogs::Dialogs().DiskIoCreate = [&](Main::TMainForm&, bool feeding) {
    auto d = std::make_unique<FakeDiskIo>();
    (feeding ? feed : log) = d.get();
    return d;
  };
  Make({1});
  form->FormInit();
  EXPECT_EQ(form->DisplayEditL->Text(), "<not set>");
  EXPECT_EQ(form->DisplayEditF->Text(), "");
  EXPECT_FALSE(form->DioSaveBtn->Enabled());

  // Item 2 differs from the saved 0, which enables Save; choosing 0 again disables it. The button
  // follows the comparison of pending with saved, not the mere fact of a click.
  form->Permission1->SetItemIndex(2);
  form->Permission1Click(nullptr);
  EXPECT_TRUE(form->DioSaveBtn->Enabled());
  form->Permission1->SetItemIndex(0);  // back to the saved value
  form->Permission1Click(nullptr);
  EXPECT_FALSE(form->DioSaveBtn->Enabled());

  form->Permission2->SetItemIndex(1);
  form->Permission2Click(nullptr);
  // The three answers are tried on one pending change. Cancel and No apply nothing and also keep
  // the change, or the later Yes would have nothing to store; Yes applies it and makes saved 1.
  form->confirmAnswer = mrCancel;
  EXPECT_EQ(form->DiskIoCloseQuery(), mrCancel);
  EXPECT_EQ(feed->applied, 0);
  form->confirmAnswer = mrNo;
  EXPECT_EQ(form->DiskIoCloseQuery(), mrNo);
  EXPECT_EQ(feed->applied, 0);
  form->confirmAnswer = mrYes;
  EXPECT_EQ(form->DiskIoCloseQuery(), mrYes);
  EXPECT_EQ(feed->saved, 1);
  EXPECT_EQ(form->Permission2->ItemIndex(), 1);
  EXPECT_EQ(form->confirmAsked, 3);
  form->DioSaveBtnUpdate();
  EXPECT_EQ(form->DiskIoCloseQuery(), mrNo);  // nothing left to save: no question
  EXPECT_EQ(form->confirmAsked, 3);

  // Changed behind the page's back, so the new path can appear in the edit field only if the
  // dialog is read again after the failed save.
  log->path = "C:\\Data";
  log->applyFails = true;
  form->Permission1->SetItemIndex(1);
  form->Permission1Click(nullptr);
  form->messages.clear();
  form->DioSaveBtnClick(nullptr);  // the failure shown, the failed dialog reloaded and opened again
  EXPECT_EQ(form->messages, std::vector<std::string>{"refused"});
  EXPECT_EQ(log->saved, 0);
  EXPECT_EQ(form->Permission1->ItemIndex(), 0);
  EXPECT_EQ(form->DisplayEditL->Text(), "C:\\Data");
}

TEST_F(MainFormTest, PageButtonsOpenTheProgramsDialogs) {
  // Links the program's real dialogs in place of hooks, so from here on the clicks open true modal
  // windows, and each needs a WhenModal set beforehand.
  PageDialogs::DialogsLink();
  Make({4});
  form->FormInit();
  ASSERT_TRUE(SearchEnds());
  ZBrowser::TZtvObjectInfo* logs = form->ZavBrowseFrame1->ZavTreeView->ZavGroupInfoGet(2);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Name, "Eventlogs");
  EXPECT_EQ(logs->ObjectID, ZBrowser::doEventLogs);
  EXPECT_TRUE(logs->OnEnumerate);

  // Modules: the dialogs take the selection and the boards from the page.
  form->ModulesPageShow();
  ASSERT_TRUE(form->Zavl3000Node);
  EXPECT_TRUE(form->ModAdd->Enabled());
  form->TreeViewModules->SetSelected(form->ModulesRootNode);
  // The look ends without a result, so WhenModal cancels the dialog: the test checks what the page
  // passed to it and installs nothing.
  auto added = WhenModal<ModuleDialogs::TMAdd>(form, [](ModuleDialogs::TMAdd* add) {
    EXPECT_EQ(add->OSSelect->ItemIndex(), 2);  // the root: both systems
    ASSERT_EQ(add->AddZavList->Items()->Count(), 2);
    EXPECT_EQ(add->AddZavList->Items()->Strings(0), "Zav0");
  });
  form->ModAddClick(nullptr);
  EXPECT_TRUE(*added);

  form->TreeViewModules->SetSelected(form->Zavl3000Node->Item(0));
  auto configured = WhenModal<ModuleDialogs::TMSetting>(form, [](ModuleDialogs::TMSetting* setting) {
    EXPECT_NE(setting->MSettingL->Caption().find("'ZCMDS3 for ZAVL3000'"), std::string::npos);
    EXPECT_EQ(setting->ZavCheckList->Items()->Count(), 2);
  });
  ASSERT_TRUE(form->ModSet->Enabled());
  form->ModSetClick(nullptr);
  EXPECT_TRUE(*configured);
  auto reloaded = WhenModal<ModuleDialogs::TMLoad>(form, [](ModuleDialogs::TMLoad* load) {
    EXPECT_EQ(load->MLoadL->Caption(), "Reload ZCMDS3 for ZAVL3000, using the specified options?");
  });
  form->ModLoadClick(nullptr);
  EXPECT_TRUE(*reloaded);
  EXPECT_TRUE(form->messages.empty());

  // Disk I/O: a change accepted in the logging dialog shows on the page and waits for saving.
  EXPECT_FALSE(form->DioSaveBtn->Enabled());
  auto edited = WhenModal<DiskIo::TDiskLog>(form, [](DiskIo::TDiskLog* log) {
    // The underlying Qt button must exist before Widget() is used. Clicking that one sends the
    // change through the same signals as a user's click, and the OK button then leaves mrOk, which
    // WhenModal keeps.
    log->DioCreate->HandleNeeded();
    static_cast<QAbstractButton*>(log->DioCreate->Widget())->click();  // no shares
    log->DioOkBtn->Click();
    EXPECT_EQ(log->ModalResult(), mrOk);
  });
  form->DlogEditBtnClick(nullptr);
  EXPECT_TRUE(*edited);
  EXPECT_EQ(form->DisplayEditL->Text(), "<not set>");
  EXPECT_TRUE(form->DioSaveBtn->Enabled());
  // Cancel on the page drops the change accepted in the dialog, so nothing is left to save.
  form->DioCancelBtnClick(nullptr);
  EXPECT_FALSE(form->DioSaveBtn->Enabled());

  // Mapping: the board map editor.
  EXPECT_TRUE(form->MappingBtn2->Enabled());
  auto mapped = WhenModal<MapForms::TMapperForm2>(form, [](MapForms::TMapperForm2* map) { EXPECT_TRUE(map->Clean()); });
  form->MappingBtn2Click(nullptr);
  EXPECT_TRUE(*mapped);
}

TEST_F(MainFormTest, HelpAndMemoryMonitorAreFoundThroughTheirRegistryFolders) {
  const std::string record = (root.path() / "shell.txt").string();
  setenv("TROVIX_SHELL_RECORD", record.c_str(), 1);
  Make({1});
  form->FormInit();
  const char* helpKey = "Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp";
  // Help is asked for four times, with one more piece in place each time: no key, a key without
  // the value, a value naming a folder without the file, and finally the file. The first three
  // give one message each; the last must add none.
  form->HelpBtnClick(nullptr);
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKey(helpKey, true));
  form->HelpBtnClick(nullptr);
  registry->WriteString("DefaultPath", "C:\\Help");
  form->HelpBtnClick(nullptr);
  // The emulated C: drive is the drive_c folder below the test's system root, so "C:\Help" from
  // the registry resolves here.
  std::filesystem::create_directories(root.path() / "drive_c" / "Help");
  std::ofstream(root.path() / "drive_c" / "Help" / "TrovixControl.pdf") << "%PDF";
  EXPECT_TRUE(Application->HelpRequest());  // F1 takes the same way
  EXPECT_EQ(form->messages,
            (std::vector<std::string>{
                "Unable to open the registry key - Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp",
                "Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp\\DefaultPath value is missing",
                "C:\\Help\\TrovixControl.pdf is not present."}));
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "open\t" + (root.path() / "drive_c" / "Help" / "TrovixControl.pdf").string());

  form->messages.clear();
  form->ZavMemBtnClick(nullptr);
  EXPECT_EQ(form->messages,
            (std::vector<std::string>{
                "Unable to open the registry key - Software\\Veltrane Laboratories\\Trovix\\Cpl\\Support\\ZAVmem"}));
  unsetenv("TROVIX_SHELL_RECORD");
}

TEST(ProgramEntry, OlderWindowsShowsOnlyItsMessage) {
  EnsureApplication();
  trovix::test::ScopedSystemRoot root;
  // Below the supported version, WinMain has to end after its message and before a main form is
  // made. It still returns 0.
  setenv("TROVIX_WINDOWS_VERSION", "6.3", 1);
  std::vector<std::string> shown;
  EXPECT_EQ(Program::WinMain([&](const AnsiString& t) { shown.push_back(t); }), 0);
  // Cleared before the last check, which expects the default version to be supported, and so that
  // later tests do not inherit the old one.
  unsetenv("TROVIX_WINDOWS_VERSION");
  EXPECT_EQ(shown, std::vector<std::string>{"operating system not supported"});
  EXPECT_EQ(Main::MainForm, nullptr);
  EXPECT_TRUE(Program::OsVersionSupported());
}

TEST(ProgramEntry, HeldMutexEndsWithoutTheLoopAndARunningInstanceIsBroughtForward) {
  EnsureApplication();
  trovix::test::ScopedSystemRoot root;
  setenv("ZAVIO32_DOUBLE_LOCAL_STATE", "none", 1);
  // Takes the program's instance mutex first, so WinMain finds it held. The form is still made and
  // initialised but the message loop is not entered, which is why the call returns at all.
  HANDLE held = CreateMutexA(nullptr, TRUE, Program::kInstanceMutexName);
  ASSERT_NE(held, nullptr);
  std::vector<std::string> shown;
  EXPECT_EQ(Program::WinMain([&](const AnsiString& t) { shown.push_back(t); }), 0);
  EXPECT_TRUE(shown.empty());
  ASSERT_NE(Main::MainForm, nullptr);  // made and initialised, in remote browse mode, never run
  EXPECT_FALSE(MainServices::LocalServerAvailable);
  EXPECT_EQ(MainServices::ServiceManagerHandle, nullptr);
  EXPECT_FALSE(Main::MainForm->CtrlTab->TabVisible());
  // WinMain has returned with the search still under way; it is left to finish before the form is
  // freed.
  PumpUntil([] { return !(Main::MainForm->BusyFlags & 1); }, std::chrono::seconds(10));
  Main::MainForm->Free();
  // Released before the second half, so that there the listed window, not the mutex, is what ends
  // WinMain.
  CloseHandle(held);
  unsetenv("ZAVIO32_DOUBLE_LOCAL_STATE");

  int raised = 0;
  // Registers a window under the program's title as a running instance would. WinMain must call
  // its callback once and return without making a form of its own.
  HWND listed = WindowRegistryAdd(Program::kApplicationTitle, [&] { ++raised; });
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(Program::WinMain([&](const AnsiString& t) { shown.push_back(t); }), 0);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(Main::MainForm, nullptr);
  WindowRegistryRemove(listed);
}
