// The browser tree against the running service with one simulated PCI board
// (the TADD board: pipes Cp2In and Cp2Out, module ZTEST3): the search, the
// board's pipes and modules on expansion, the menus, a pipe made through the
// server, the pipe view of "$SysOut", and searches aborted while they run.
// The control library's headers come first: the platform's defines S_OK, which they use as a name.
#include "../../control/common/tests/pump_sync.h"
#include "../../control/common/tests/tree_nodes.h"

#include <common/ZBrowser.h>
#include <common/ZtvMemo.h>

#include "running_system.h"
#include "tadd_board.h"

#include <platform/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vcl;
using namespace ZBrowser;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using tree_nodes::Texts;

class TestTree : public TZavTreeView {
 public:
  using TZavTreeView::TZavTreeView;
  Texts messages;
  AnsiString spec;
  std::vector<bool> asks;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  int ConfirmAsk(const AnsiString&, const AnsiString&) override { return mrYes; }
  // The specification the first time; asked again after a refusal, the dialog is cancelled.
  bool CpSpecAsk(TStrings*, AnsiString& out, bool again) override {
    asks.push_back(again);
    out = again ? AnsiString() : spec;
    return !out.empty();
  }
};

using tree_nodes::Child;
using tree_nodes::ChildTexts;
using tree_nodes::TestView;

class Browser : public ::testing::Test {
 protected:
  Browser() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    const std::string failed = trovix::e2e::TaddBoardStart(system_);
    ASSERT_TRUE(failed.empty()) << failed;
    EnsureApplication();
    SetMainThread();
    // A reference of our own keeps the client library loaded to the end of the process:
    // the binding unloads it at exit, and what it holds from its attach would then be
    // unreachable to the leak check.
    static HMODULE kept = LoadLibraryA("zavio32.dll");
    ASSERT_NE(kept, nullptr);
    form_ = new TForm(nullptr);
    form_->SetBounds(0, 0, 400, 300);
    form_->Show();
    tree_ = new TestTree(form_);
    tree_->SetParent(form_);
    tree_->SetBounds(0, 0, 400, 300);
    tree_->SearchMethod = smLocal;
    tree_->OnSearchDone = Method<&Browser::SearchDone>(this);
    tree_->OnMenuPopup = Method<&Browser::MenuPopup>(this);
    tree_->HandleNeeded();
  }

  void TearDown() override {
    if (form_) form_->Free();
  }

  bool Pump(const std::function<bool()>& until) { return PumpSynchronized(until, WaitLimit()); }
  void SearchDone(TObject*, int) { ++searchesDone_; }
  void MenuPopup(TObject*, TTreeNode*, TPoint, TPopupMenu*, bool& handled) { handled = true; }

  void Search() {
    const int before = searchesDone_;
    tree_->ZavSearch();
    ASSERT_TRUE(Pump([&] { return searchesDone_ > before; }));
  }
  TTreeNode* Local() { return Child(tree_->RootNode(), "\\\\."); }
  TTreeNode* Node(const char* path) {
    bool exact = false;
    TTreeNode* node = tree_->NodeGetFromString(path, exact);
    return exact ? node : nullptr;
  }
  // The node's menu as its context menu fills it.
  Texts Menu(TTreeNode* node) {
    tree_->SetSelected(node);
    bool handled = false;
    tree_->ActionContextPopup({0, 0}, handled);
    Texts items;
    TPopupMenu* menu = tree_->ActionMenu();
    if (!menu || !tree_->ActionMenuFill(menu)) return items;
    for (int i = 0; i < menu->Items()->Count(); ++i) {
      TMenuItem* item = menu->Items()->Items(i);
      items.push_back(item->Caption + (item->Enabled ? "" : " (off)"));
    }
    return items;
  }
  std::string Client(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  RunningSystem system_;
  TForm* form_ = nullptr;
  TestTree* tree_ = nullptr;
  int searchesDone_ = 0;
};

TEST_F(Browser, SearchShowsTheServiceItsBoardPipesAndModules) {
  Search();
  ASSERT_NE(Local(), nullptr) << ::testing::PrintToString(ChildTexts(tree_->RootNode()));
  Local()->Expand(false);
  EXPECT_EQ(ChildTexts(Local()), Texts{"Zav0"});
  TTreeNode* board = Child(Local(), "Zav0");
  board->Expand(false);
  EXPECT_EQ(ChildTexts(board), (Texts{"Commpipes", "Modules"}));
  TTreeNode* pipes = Child(board, "Commpipes");
  pipes->Expand(false);
  EXPECT_EQ(ChildTexts(pipes), (Texts{"$BinIn", "$BinOut", "$SysIn", "$SysOut", "Cp2In", "Cp2Out"}));
  TTreeNode* modules = Child(board, "Modules");
  modules->Expand(false);
  const Texts loaded = ChildTexts(modules);
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "ZTEST3"), loaded.end()) << ::testing::PrintToString(loaded);
  EXPECT_EQ(tree_->NodeCompletePathGet(Node("\\\\.\\zav0\\cp2out")), "\\\\.\\Zav0\\Commpipes\\Cp2Out");

  // The system pipes cannot be deleted; only text pipes have a view.
  tree_->PipeView = true;
  EXPECT_EQ(Menu(Child(pipes, "$SysOut")), (Texts{"&View", "&Delete (off)"}));
  EXPECT_EQ(Menu(Child(pipes, "$SysIn")), (Texts{"&View", "&Delete (off)"}));
  EXPECT_EQ(Menu(Child(pipes, "Cp2In")), (Texts{"&Delete"}));

  // A pipe made through the group's menu is one the server lists and a client opens.
  EXPECT_EQ(Menu(pipes), (Texts{"&Create comm pipes"}));
  tree_->spec = "Cp3Out [maxsize=4096 type=word]";
  tree_->ComPipeCreate(nullptr);
  EXPECT_EQ(tree_->messages, Texts{});
  TStringList listed;
  tree_->Query()->ZavOpenQuerySList("\\\\.\\Zav0", "PipeEnumerate", &listed);
  Texts names;
  for (int i = 0; i < listed.Count(); ++i) names.push_back(listed.Strings(i));
  EXPECT_NE(std::find(names.begin(), names.end(), "Cp3Out"), names.end()) << ::testing::PrintToString(names);
  EXPECT_NE(Client({"open", "\\\\.\\Zav0\\Cp3Out", "0x80000000"}).find(" -> 0\n"), std::string::npos);

  // A specification the server refuses gets the creation message and its dialog again, and the
  // tree keeps its pipes.
  tree_->spec = "Cp4Out [maxsize=banana]";
  tree_->asks.clear();
  tree_->ComPipeCreate(nullptr);
  EXPECT_EQ(tree_->asks, (std::vector<bool>{false, true}));
  ASSERT_EQ(tree_->messages.size(), 1u);
  EXPECT_EQ(tree_->messages[0].rfind("Com pipe creation failed - ", 0), 0u) << tree_->messages[0];
  EXPECT_EQ(ChildTexts(pipes), (Texts{"$BinIn", "$BinOut", "$SysIn", "$SysOut", "Cp2In", "Cp2Out", "Cp3Out"}));
}

// The view peeks: a line the board answers on "$SysOut" shows in the view and
// is still there for the client that reads it.
TEST_F(Browser, PipeViewShowsTheBoardsAnswerWithoutTakingIt) {
  Search();
  auto* view = new TestView(tree_);
  view->Tree = tree_;
  tree_->Memo = view;
  tree_->PipeView = true;
  const std::string line = ";seen by the view";
  const std::string written =
      Client({"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", line});
  ASSERT_NE(written.find("writeline -> "), std::string::npos) << written;
  TTreeNode* sysOut = Node("\\\\.\\Zav0\\$SysOut");
  ASSERT_NE(sysOut, nullptr);
  Menu(sysOut);
  tree_->ComPipeView(nullptr);
  EXPECT_EQ(view->Caption(), "View \\\\.\\Zav0\\$SysOut");
  ASSERT_TRUE(Pump([&] {
    if (view->FMemo->Caption().find(line) != std::string::npos) return true;
    view->TimedUpdate(nullptr);
    return false;
  })) << view->FMemo->Caption();
  const std::string read = Client({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0",
                                   std::to_string(line.size() + 2), "4096", std::to_string(WaitLimit().count())});
  EXPECT_NE(read.find(line + "||"), std::string::npos) << read << "\nview: " << view->FMemo->Caption();
  EXPECT_EQ(view->errors, Texts{});
}

// Aborting closes the search's "\\$Client" handle while the search's query
// may run on it: every search still ends, and the tree searches again after.
TEST_F(Browser, AbortingSearchesWhileTheirQueriesRun) {
  tree_->SearchMethod = smDefault;
  for (int delayMs = 0; delayMs < 20; delayMs += 2) {
    const int before = searchesDone_;
    tree_->ZavSearch();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // varies where the abort lands
    tree_->ZavSearchAbort();
    EXPECT_EQ(tree_->SearchHandle(), nullptr);
    ASSERT_TRUE(Pump([&] { return searchesDone_ > before; })) << delayMs;
  }
  Search();
  EXPECT_NE(Local(), nullptr) << ::testing::PrintToString(ChildTexts(tree_->RootNode()));
  // Destroying the tree during a search ends it too.
  tree_->ZavSearch();
  form_->Free();
  form_ = nullptr;
}

}  // namespace
