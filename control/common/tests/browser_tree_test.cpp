// The browser tree against the table-driven stand-in of the client library: the search and
// server-add workers, lazy enumeration, paths, down handling, action menus and the pipe view.
#include <common/ZBrowser.h>
#include <common/ZQThread.h>
#include <common/ZtvMemo.h>

#include "pump_sync.h"
#include "tree_nodes.h"

#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <testsupport/slowdown.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace vcl;
using namespace ZBrowser;
using namespace std::chrono_literals;

namespace {

using Texts = std::vector<std::string>;

// Answers the tree's questions and records its messages.
class TestTree : public TZavTreeView {
 public:
  using TZavTreeView::TZavTreeView;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  int answer = mrYes;
  AnsiString spec;
  std::vector<AnsiString> retries;
  std::vector<bool> asks;
  Texts offered;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  int ConfirmAsk(const AnsiString& caption, const AnsiString& question) override {
    questions.push_back(caption + "|" + question);
    return answer;
  }
  // The first ask answers spec, each ask again (after a refusal) the next of retries; none left
  // cancels.
  bool CpSpecAsk(TStrings* defined, AnsiString& out, bool again) override {
    asks.push_back(again);
    for (int i = 0; i < defined->Count(); ++i) offered.push_back(defined->Strings(i));
    out = !again ? spec : retries.empty() ? AnsiString() : retries.front();
    if (again && !retries.empty()) retries.erase(retries.begin());
    return !out.empty();
  }
};

using tree_nodes::Child;
using tree_nodes::ChildTexts;
using tree_nodes::TestView;

struct BrowserTree : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    SetMainThread();
    form = new TForm(nullptr);
    form->SetBounds(0, 0, 400, 300);
    form->Show();
    tree = new TestTree(form);
    tree->SetParent(form);
    tree->SetBounds(0, 0, 400, 300);
    tree->SearchMethod = smLocal;
    tree->OnSearchStart = Method<&BrowserTree::SearchStarted>(this);
    tree->OnSearchDone = Method<&BrowserTree::SearchDone>(this);
    tree->OnServerAddDone = Method<&BrowserTree::ServerAddDone>(this);
    // Menus are only filled here: popping one up would wait for a choice.
    tree->OnMenuPopup = Method<&BrowserTree::MenuPopup>(this);
    tree->HandleNeeded();
  }
  void TearDown() override {
    form->Free();
    Zavio32x::Zavio32Free();
  }
  bool Pump(const std::function<bool()>& until) { return PumpSynchronized(until); }
  void Search() {
    int before = searchesDone;
    tree->ZavSearch();
    ASSERT_TRUE(Pump([&] { return searchesDone > before; }));
  }
  void SearchStarted(TObject*, int) { ++searchesStarted; }
  void SearchDone(TObject*, int) { ++searchesDone; }
  void ServerAddDone(TObject*, const AnsiString& path, bool success, int) {
    added.push_back(path + (success ? " ok" : " failed"));
  }
  void MenuPopup(TObject*, TTreeNode*, TPoint, TPopupMenu*, bool& handled) { handled = true; }
  void Callback(TObject* sender) { callbacks.push_back(sender); }
  // Makes the node the action node, as its context menu does.
  void Act(TTreeNode* node) {
    tree->SetSelected(node);
    bool handled = false;
    tree->ActionContextPopup({0, 0}, handled);
  }
  TTreeNode* Root() { return tree->RootNode(); }
  TTreeNode* Local() { return Child(Root(), "\\\\."); }
  // The tree's pipe view, opened on Zav0's "$SysOut" from its menu.
  TestView* PipeViewOpen() {
    Search();
    auto* view = new TestView(tree);
    view->Tree = tree;
    tree->Memo = view;
    bool exact = false;
    Act(tree->NodeGetFromString("\\\\.\\Zav0\\$SysOut", exact));
    tree->ComPipeView(nullptr);
    return view;
  }

  TForm* form;
  TestTree* tree;
  int searchesStarted = 0, searchesDone = 0;
  std::vector<std::string> added;
  std::vector<TObject*> callbacks;
};

TEST(BrowserPaths, ComponentsOfPaths) {
  const struct {
    const char* path;
    int index;
    const char* expected;
  } cases[] = {
      {"\\\\SRV\\Zav0\\Cp2In", 1, "\\\\SRV"},
      {"\\\\SRV\\Zav0\\Cp2In", 2, "Zav0"},
      {"\\\\SRV\\Zav0\\Cp2In", 3, "Cp2In"},
      {"\\\\SRV\\Zav0\\Cp2In", 4, ""},
      {"\\\\SRV\\Zav0\\Modules\\ZCMDS3", 4, "ZCMDS3"},
      {"\\\\SRV\\Zav0\\Modules\\a\\b", 4, "a\\b"},  // the object keeps what follows
      {"\\\\SRV", 1, "\\\\SRV"},
      {"\\\\SRV", 2, ""},
      {"\\\\SRV\\\\Cp2In", 3, ""},  // an empty component ends the walk
      {"\\\\.\\Zav0", 2, "Zav0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractComponentName(c.path, c.index), c.expected) << c.path << " " << c.index;
  EXPECT_EQ(TrimBlanks(" \t\\\\SRV \r\n"), "\\\\SRV");
  EXPECT_EQ(ZQThread::TZavSearchThread::SearchQuery(smLocal, true), "ServerEnumerate [transport=ncalrpc]");
  EXPECT_EQ(ZQThread::TZavSearchThread::SearchQuery(smDefault, false),
            "ServerEnumerate [transport=ncacn_np] [nocache=true]");
  EXPECT_EQ(ZQThread::TZavSearchThread::SearchQuery(smAll, true), "ServerEnumerate [transport=*]");
}

TEST_F(BrowserTree, SearchAddsServersOnceAndEnumeratesOnExpansion) {
  EXPECT_EQ(Root()->Text(), "Zav Processors");
  tree->ZavSearch();
  tree->ZavSearch();  // a second search while one runs changes nothing
  ASSERT_TRUE(Pump([&] { return searchesDone == 1; }));
  EXPECT_EQ(searchesStarted, 1);
  EXPECT_EQ(ChildTexts(Root()), (Texts{"\\\\.", "\\\\GONE", "\\\\EMPTY"}));
  EXPECT_EQ(tree->SearchHandle(), nullptr);  // closed when the search ended

  Local()->Expand(false);
  EXPECT_EQ(ChildTexts(Local()), (Texts{"Zav0", "Zav1"}));
  TTreeNode* zav0 = Child(Local(), "Zav0");
  zav0->Expand(false);
  EXPECT_EQ(ChildTexts(zav0), (Texts{"Commpipes", "Modules"}));
  TTreeNode* pipes = Child(zav0, "Commpipes");
  pipes->Expand(false);
  EXPECT_EQ(ChildTexts(pipes), (Texts{"$SysIn", "$SysOut"}));  // sorted
  TTreeNode* modules = Child(zav0, "Modules");
  modules->Expand(false);
  EXPECT_EQ(ChildTexts(modules), (Texts{"ZCMDS3"}));

  // Paths: the pipe opens itself, a module its board, groups count only in the complete path.
  TTreeNode* sysOut = Child(pipes, "$SysOut");
  TTreeNode* module = modules->Item(0);
  EXPECT_EQ(tree->NodePathGet(sysOut), "\\\\.\\Zav0\\$SysOut");
  EXPECT_EQ(tree->CookedNodePathGet(sysOut), "\\\\.\\Zav0\\$SysOut");
  EXPECT_EQ(tree->NodePathGet(module), "\\\\.\\Zav0\\ZCMDS3");
  EXPECT_EQ(tree->CookedNodePathGet(module), "\\\\.\\Zav0");
  EXPECT_EQ(tree->NodeCompletePathGet(module), "\\\\.\\Zav0\\Modules\\ZCMDS3");
  EXPECT_EQ(tree->NodePathGet(modules), "\\\\.\\Zav0");
  EXPECT_EQ(tree->ServerNodePathGet(module), "\\\\.");
  EXPECT_EQ(tree->CookedNodePathGet(Root()), "");
  EXPECT_EQ(tree->NodeObjectIDGet(module), doModules);
  EXPECT_TRUE(tree->ATextPipe(sysOut));
  EXPECT_FALSE(tree->ATextPipe(Child(pipes, "$SysIn")));
}

TEST_F(BrowserTree, PathsFindNodesEnumeratingOnTheWay) {
  Search();
  bool exact = false;
  TTreeNode* node = tree->NodeGetFromString("\\\\.\\zav0\\$SysOut", exact);
  ASSERT_TRUE(exact);
  EXPECT_EQ(tree->NodeCompletePathGet(node), "\\\\.\\Zav0\\Commpipes\\$SysOut");

  tree->SelectedNodeSet("\\\\.\\Zav0\\Modules");  // a group selects its board
  EXPECT_EQ(tree->NodePathGet(tree->Selected()), "\\\\.\\Zav0");
  node = tree->NodeGetFromString("\\\\.\\Zav0\\NoSuchPipe", exact);
  EXPECT_FALSE(exact);
  EXPECT_EQ(tree->NodeCompletePathGet(node), "\\\\.\\Zav0\\Commpipes");
  node = tree->NodeGetFromString("\\\\ELSEWHERE\\Zav0", exact);
  EXPECT_FALSE(exact);
  EXPECT_EQ(node, Root());
}

TEST_F(BrowserTree, ServersAndBoardsThatStopAnsweringAreRemoved) {
  Search();
  // The server answers 1722: message, node gone, expansion refused.
  Child(Root(), "\\\\GONE")->Expand(false);
  EXPECT_EQ(Child(Root(), "\\\\GONE"), nullptr);
  ASSERT_EQ(tree->messages.size(), 1u);
  EXPECT_EQ(tree->messages[0],
            "Unable to access \\\\GONE. The target server may be down and will be removed from the browser.");

  TTreeNode* empty = Child(Root(), "\\\\EMPTY");
  empty->Expand(false);
  EXPECT_EQ(ChildTexts(empty), (Texts{"no ZAVs found on the server"}));

  // The board is gone (0xE2000002) when its pipes are asked for.
  Local()->Expand(false);
  TTreeNode* zav1 = Child(Local(), "Zav1");
  zav1->Expand(false);
  Child(zav1, "Commpipes")->Expand(false);
  EXPECT_EQ(ChildTexts(Local()), (Texts{"Zav0"}));
  EXPECT_EQ(tree->messages.back(), "Unable to access \\\\.\\Zav1\\Commpipes. The target ZAV may no longer be present "
                                   "and will be removed from the browser.");

  // With every server gone the placeholder stands alone.
  tree->ServerDelete("\\\\EMPTY");
  tree->ServerDelete("\\\\.");
  EXPECT_EQ(ChildTexts(Root()), (Texts{"no Trovix servers found"}));
  TTreeNode* board = tree->ServerNodeAdd("\\\\NEW", nullptr);
  EXPECT_EQ(ChildTexts(Root()), (Texts{"\\\\NEW"}));
  EXPECT_EQ(board->ImageIndex(), 0);
}

TEST_F(BrowserTree, ActionMenusByLevel) {
  Search();
  tree->PipeView = true;
  bool exact = false;
  auto menuFor = [&](TTreeNode* node) {
    Act(node);
    Texts items;
    TPopupMenu* menu = tree->ActionMenu();
    if (!menu || !tree->ActionMenuFill(menu)) return items;
    for (int i = 0; i < menu->Items()->Count(); ++i) {
      TMenuItem* item = menu->Items()->Items(i);
      items.push_back(item->Caption + (item->Enabled ? "" : " (off)") + (item->Checked ? " (on)" : ""));
    }
    return items;
  };
  TTreeNode* sysOut = tree->NodeGetFromString("\\\\.\\Zav0\\$SysOut", exact);
  TTreeNode* pipes = sysOut->Parent();
  EXPECT_EQ(menuFor(Local()), (Texts{"R&eorder ZAV default names", "&Restart the ZAV service", "&More..."}));
  EXPECT_EQ(tree->ActionMenu()->Items()->Items(2)->Count(), 4);
  EXPECT_EQ(menuFor(Child(pipes, "$SysIn")), (Texts{"&Delete (off)"}));  // not a text pipe: no view
  EXPECT_EQ(menuFor(sysOut), (Texts{"&View", "&Delete (off)"}));
  EXPECT_EQ(menuFor(pipes), (Texts{"&Create comm pipes"}));
  EXPECT_EQ(menuFor(pipes->Parent()), Texts{});  // boards have no menu
}

TEST_F(BrowserTree, ServerControlAsksThenActs) {
  Search();
  Act(Local());

  tree->answer = mrNo;
  tree->ServerShutdown(nullptr);
  EXPECT_EQ(tree->questions.back(), "Server Shutdown Window|Are you sure you want to shutdown \"\\\\.\"?");
  EXPECT_NE(Local(), nullptr);

  tree->answer = mrYes;
  tree->ServerDefaultConfigRestore(nullptr);
  EXPECT_EQ(tree->messages.back(), "Unable to reorder default ZAV names \"\\\\.\" - Access is denied.");

  // A restart that times out removes the server and adds it back once it answers.
  tree->ServiceRestart(nullptr);
  EXPECT_EQ(tree->questions.back(),
            "Service Restart Window|Are you sure you want to restart the ZAV service on \"\\\\.\"?");
  ASSERT_TRUE(Pump([&] { return !added.empty(); }));
  EXPECT_EQ(added, (std::vector<std::string>{"\\\\. ok"}));
  EXPECT_NE(Local(), nullptr);
  // The server's old node went: its action has no node to act on until it is chosen again.
  tree->ForceServerShutdown(nullptr);
  EXPECT_EQ(tree->questions.size(), 3u);
  Act(Local());
  tree->ForceServerShutdown(nullptr);
  EXPECT_EQ(Local(), nullptr);
}

TEST_F(BrowserTree, PipesAreCreatedAndDeleted) {
  Search();
  bool exact = false;
  TTreeNode* pipes = tree->NodeGetFromString("\\\\.\\Zav0\\Commpipes", exact);
  pipes->Expand(false);
  Act(pipes);

  tree->spec = "Cp2Out [maxsize=4096 type=word | maxsize=4096 blocking=1]";
  tree->ComPipeCreate(nullptr);
  EXPECT_EQ(tree->offered, (Texts{"$SysOut", "$SysIn"}));
  EXPECT_EQ(ChildTexts(pipes), (Texts{"$SysIn", "$SysOut", "Cp2Out"}));
  tree->spec = "Cp3Out [maxsize=4]";
  tree->ComPipeCreate(nullptr);
  EXPECT_EQ(tree->messages.back(), "Com pipe creation failed - The pipe specification is refused.");
  EXPECT_EQ(tree->asks, (std::vector<bool>{false, false}));  // any other failure ends the creation
  // Parameters the server refuses: the dialog comes back for a correction, until one is taken
  // or the dialog is cancelled.
  const std::string invalid = "Com pipe creation failed - Invalid pipe creation parameters. The target pipe was not created.";
  tree->spec = "Cp4Out [maxsize=1]";
  tree->retries = {"Cp4Out [maxsize=1]"};
  tree->asks.clear();
  tree->messages.clear();
  tree->ComPipeCreate(nullptr);
  EXPECT_EQ(tree->asks, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(tree->messages, (std::vector<std::string>{invalid, invalid}));

  Act(Child(pipes, "$SysIn"));
  tree->ComPipeDelete(nullptr);
  EXPECT_EQ(tree->questions.back(), "Com Pipe Deletion Window|Are you sure you want to delete \\\\.\\Zav0\\$SysIn?");
  EXPECT_EQ(ChildTexts(pipes), (Texts{"$SysOut", "Cp2Out"}));

  // 1722 on a delete: the server goes too.
  Act(Child(pipes, "$SysOut"));
  tree->ComPipeDelete(nullptr);
  EXPECT_EQ(tree->messages.back(), "Unable to delete \\\\.\\Zav0\\$SysOut - The RPC server is unavailable.");
  EXPECT_EQ(Local(), nullptr);
}

TEST_F(BrowserTree, ServerAddReportsPathSuccessAndId) {
  tree->ServerAdd("  \\\\NOWHERE\\Zav0 ", {});
  ASSERT_TRUE(Pump([&] { return added.size() == 1; }));
  EXPECT_EQ(added[0], "\\\\NOWHERE\\Zav0 failed");  // one attempt, reported in order
  EXPECT_EQ(ChildTexts(Root()), Texts{});

  TThread* thread = tree->ServerAdd("\\\\.\\Zav1", Method<&BrowserTree::Callback>(this));
  ASSERT_TRUE(Pump([&] { return callbacks.size() == 1; }));
  EXPECT_EQ(callbacks[0], thread);
  EXPECT_EQ(added[1], "\\\\.\\Zav1 ok");
  EXPECT_EQ(ChildTexts(Root()), (Texts{"\\\\."}));
  // An existing server: the path is selected at once.
  EXPECT_EQ(tree->ServerAdd("\\\\.\\Zav1", Method<&BrowserTree::Callback>(this)), nullptr);
  EXPECT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[1], nullptr);
  EXPECT_EQ(tree->NodePathGet(tree->Selected()), "\\\\.\\Zav1");
  EXPECT_EQ(tree->ServerAddThreadCount(), 0);
}

TEST_F(BrowserTree, DestroyingTheTreeEndsItsWorkers) {
  // A worker retrying an unknown PC and a search whose results wait for the window thread.
  tree->DoServerAdd("\\\\NOWHERE", 60000, {});
  tree->ZavSearch();
  EXPECT_EQ(tree->ServerAddThreadCount(), 1);
  auto start = std::chrono::steady_clock::now();
  tree->Free();
  tree = nullptr;
  // Well short of the worker's retry: it was told to stop, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * trovix::test::Slowdown());
  EXPECT_EQ(searchesDone, 0);  // done handlers are detached
  EXPECT_TRUE(added.empty());
}

TEST(BrowserText, ControlCharacters) {
  EXPECT_EQ(ZtvMemo::ControlCharsExpand(std::string("a\tb\r\n\x1f", 6), false), "a#9b\r\n#31");
  EXPECT_EQ(ZtvMemo::ControlCharsExpand(std::string("a\0\r\n", 4), true), "a#0#13#10");
}

TEST_F(BrowserTree, PipeViewShowsFollowsAndCloses) {
  TestView* view = PipeViewOpen();
  EXPECT_TRUE(view->Visible());
  EXPECT_EQ(view->Caption(), "View \\\\.\\Zav0\\$SysOut");
  EXPECT_EQ(view->FMemo->Caption(), "line 1\r\nline 2\r\n");
  EXPECT_EQ(view->Position, 1016);
  EXPECT_TRUE(view->Timer->Enabled());

  // Data lost between two reads is marked before the new text.
  view->Position = 10;
  ZBrowser::MemoUpdateHandler(view);
  EXPECT_EQ(view->FMemo->Caption(), "line 1\r\nline 2\r\n...\r\n...\r\nline 1\r\nline 2\r\n");
  // After a partial line the mark starts on a line of its own.
  view->FMemo->SetCaption("line 1\r\npart");
  view->Position = 10;
  ZBrowser::MemoUpdateHandler(view);
  EXPECT_EQ(view->FMemo->Caption(), "line 1\r\npart\r\n...\r\n...\r\nline 1\r\nline 2\r\n");
  ZBrowser::MemoRestartingHandler(view);
  EXPECT_NE(view->FMemo->Caption().find("Data purged. Restarting..."), std::string::npos);

  // Control characters on refresh.
  view->ViewCB->SetChecked(true);
  view->ViewCBClick(nullptr);
  EXPECT_TRUE(view->ViewCBOption->Enabled());
  view->ViewCBOption->SetChecked(true);
  view->ViewCBOptionClick(nullptr);
  EXPECT_EQ(view->FMemo->Caption(), "line 1#13#10line 2#13#10");

  // A non-text pipe chosen while the view is open leaves it where it is.
  bool exact = false;
  tree->SetSelected(Child(tree->NodeGetFromString("\\\\.\\Zav0\\Commpipes", exact), "$SysIn"));
  EXPECT_EQ(view->ObjectName, "\\\\.\\Zav0\\$SysOut");

  // A pipe that is gone closes the view after its message.
  view->ObjectName = "\\\\.\\Zav0\\Gone";
  view->TimedUpdate(nullptr);
  EXPECT_EQ(view->errors, (std::vector<std::string>{"\\\\.\\Zav0\\Gone no longer exists. The view window is to close."}));
  EXPECT_FALSE(view->Visible());
  EXPECT_FALSE(view->Timer->Enabled());
  EXPECT_EQ(view->ObjectName, "");
}

// A view at its line limit: the peeked text finishes the partial last line, the oldest lines
// go, and the view follows the end only when both the caret and the view were there: a
// reader who moved the caret or scrolled back keeps his place.
TEST_F(BrowserTree, PipeViewUpdateAtTheLineLimit) {
  TestView* view = PipeViewOpen();
  auto* x = view->FMemo->Extensions();
  auto* bar = static_cast<QPlainTextEdit*>(view->FMemo->Widget())->verticalScrollBar();
  std::string full;
  for (int i = 0; i < 10000; ++i) full += "old " + std::to_string(i) + "\r\n";
  enum class Reader { AtTheEnd, ScrolledBack, CaretOnLine100 };
  for (Reader reader : {Reader::AtTheEnd, Reader::ScrolledBack, Reader::CaretOnLine100}) {
    SCOPED_TRACE(reader == Reader::AtTheEnd       ? "at the end"
                 : reader == Reader::ScrolledBack ? "scrolled back"
                                                  : "caret on line 100");
    const bool following = reader == Reader::AtTheEnd;
    view->FMemo->SetCaption(full + "li");  // "line 1" was read up to "li"
    if (reader == Reader::CaretOnLine100) x->SelRangeSet({x->ParagraphStartGet(100), x->ParagraphStartGet(100)});
    else view->CursorToEnd();
    x->ScrollTo(reader == Reader::AtTheEnd ? qvcl::stl_Bottom
                : reader == Reader::ScrolledBack ? qvcl::stl_FirstLine : qvcl::stl_Caret);
    const int top = bar->value();
    view->Position = 1002;
    ZBrowser::MemoUpdateHandler(view);
    EXPECT_EQ(view->Position, 1016);
    auto* lines = x->ParagraphLines();
    ASSERT_EQ(lines->Count(), 10000);
    EXPECT_EQ(lines->Strings(0), "old 2");
    EXPECT_EQ(lines->Strings(9998), "line 1");
    EXPECT_EQ(lines->Strings(9999), "line 2");
    if (following) {
      EXPECT_TRUE(view->IsCursorAtEnd());
      EXPECT_EQ(bar->value(), bar->maximum());
    } else {
      if (reader == Reader::CaretOnLine100) {
        EXPECT_EQ(x->CaretPosParagraphGet(), (TPoint{0, 98}));
      }
      // The reader's line stays at the top: the view moves up by the two lines that went.
      EXPECT_EQ(bar->value(), std::max(0, top - 2));
      EXPECT_LT(top, bar->maximum());
    }
    EXPECT_EQ(view->GoEndBtn->Enabled(), !following);
  }
  EXPECT_EQ(view->FMemo->Perform(EM_CANUNDO), 0);  // read-only: no history kept
}

}  // namespace
