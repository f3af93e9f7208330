// The browse frame against the table-driven stand-in of the client library: typed names,
// status lines of running searches and additions, descriptions, the find box and Abort.
#include <common/ZBrwsfmx.h>

#include "pump_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vcl;
using namespace ZBrwsfmx;
using namespace std::chrono_literals;

namespace {

using Texts = std::vector<std::string>;

// Blanks at both ends go, the leading backslashes become exactly two, and a first part equal to
// this PC's name becomes a dot. So "pc1\Zav1" gives "\\.\Zav1", while input of only blanks or
// backslashes gives an empty path.
TEST(BrowseFrameNames, TypedNamesBecomeServerPaths) {
  // The last argument overwrites a value already in the environment, so the rows with PC1 do not
  // depend on the machine running the test.
  setenv("TROVIX_COMPUTERNAME", "PC1", 1);
  const struct {
    const char* typed;
    const char* path;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\\\\", ""},
      {"  srv  ", "\\\\srv"},
      {"\\srv\\Zav0", "\\\\srv\\Zav0"},
      {"\\\\srv\\Zav0\\Cp2In", "\\\\srv\\Zav0\\Cp2In"},
      {"pc1\\Zav1", "\\\\.\\Zav1"},  // this PC, whatever the case
      {"\\\\PC1", "\\\\."},
  };
  for (const auto& c : cases) EXPECT_EQ(UNCServerNameGet(c.typed), c.path) << c.typed;
}

// Each test gets a new fixture object, so both counters start at zero and a test can wait for an
// exact number of completions.
struct BrowseFrame : ::testing::Test {
  void SetUp() override {
    setenv("TROVIX_COMPUTERNAME", "PC1", 1);
    EnsureApplication();
    SetMainThread();
    form = new TForm(nullptr);
    form->SetBounds(0, 0, 440, 480);
    form->Show();
    frame = new TZavBrowseFrameX(form);
    frame->SetParent(form);
    // The tests wait for searches to equal exactly 1, so the only search may be the one a test
    // starts itself.
    frame->ZavTreeView->AutoSearch = false;
    frame->OnSearchDone = Method<&BrowseFrame::SearchDone>(this);
    frame->OnServerAddDone = Method<&BrowseFrame::AddDone>(this);
    frame->ZavTreeView->HandleNeeded();
  }
  void TearDown() override {
    // The form owns the frame and frees it too. The client library is released only after the
    // controls that use it are gone.
    form->Free();
    Zavio32x::Zavio32Free();
  }
  void SearchDone(TObject*, int) { ++searches; }
  void AddDone(TObject*, const AnsiString&, bool, int) { ++adds; }
  bool Pump(const std::function<bool()>& until) { return PumpSynchronized(until); }
  Texts Config() {
    Texts out;
    for (TLabel* l : frame->LbConfig) out.push_back(l->Caption());
    return out;
  }
  // A hidden label reads as "-", which keeps it apart from a visible label with an empty caption.
  Texts Values() {
    Texts out;
    for (TLabel* l : frame->LbDes) out.push_back(l->Visible() ? l->Caption() : "-");
    return out;
  }
  TTreeNode* Select(const char* path) {
    frame->ZavTreeView->SelectedNodeSet(path);
    return frame->ZavTreeView->Selected();
  }
  TForm* form;
  TZavBrowseFrameX* frame;
  int searches = 0, adds = 0;
};

TEST_F(BrowseFrame, RefreshSearchesAndDescribesTheRoot) {
  frame->RefreshBtnClick(nullptr);
  // Checked before any pumping, so these lines see the state the click itself leaves while the
  // search is still running.
  EXPECT_EQ(frame->RefreshBtn->Caption(), "&Abort");
  EXPECT_EQ(Config()[0], "Searching for ZAVs .... Please wait.");
  EXPECT_TRUE(frame->SearchProgressBar->Visible());
  ASSERT_TRUE(Pump([&] { return searches == 1; }));
  EXPECT_EQ(frame->RefreshBtn->Caption(), "&Refresh");
  EXPECT_FALSE(frame->SearchProgressBar->Visible());
  // Sorted with the integer-aware compare once the search is done.
  TTreeNode* root = frame->ZavTreeView->RootNode();
  ASSERT_EQ(root->Count(), 3);
  EXPECT_EQ(root->Item(0)->Text(), "\\\\.");
  EXPECT_EQ(root->Item(1)->Text(), "\\\\EMPTY");
  // The root is described by a direct call, so the result does not depend on which node is
  // selected.
  frame->DescriptionBlockUpdate(root);
  // \\GONE does not answer: its boards count as none.
  EXPECT_EQ(Config(), (Texts{"Client version ", "Number of servers found: 3", "Number of ZAVs found:    2", ""}));
}

TEST_F(BrowseFrame, AbortEndsTheSearchAndRestoresRefresh) {
  frame->RefreshBtnClick(nullptr);
  ASSERT_EQ(frame->RefreshBtn->Caption(), "&Abort");
  // The same button handler starts and aborts: a click while a search runs ends it.
  frame->RefreshBtnClick(nullptr);
  EXPECT_FALSE(frame->RefreshBtn->Enabled());
  EXPECT_EQ(Config()[0], "Aborting search .... Please wait.");
  // The search handle is cleared at once, but the button stays disabled until the completion has
  // been delivered.
  EXPECT_EQ(frame->ZavTreeView->SearchHandle(), nullptr);
  // An aborted search still reports its end through OnSearchDone, and that is what brings the
  // Refresh button back.
  ASSERT_TRUE(Pump([&] { return searches == 1; }));
  EXPECT_TRUE(frame->RefreshBtn->Enabled());
  EXPECT_EQ(frame->RefreshBtn->Caption(), "&Refresh");
}

// Users queue in order of arrival and the oldest one's text is shown. Adding returns true only for
// the user whose text goes up at once; removing returns true only when the last user leaves.
TEST_F(BrowseFrame, StatusLineShowsTheFirstRunningUser) {
  EXPECT_TRUE(frame->ProgressBarUserAdd(7, "Finding \\\\A.... Please wait."));
  EXPECT_FALSE(frame->ProgressBarUserAdd(8, "Finding \\\\B.... Please wait."));
  EXPECT_FALSE(frame->ProgressBarUserAdd(9, "Searching for ZAVs .... Please wait."));
  EXPECT_EQ(Config()[0], "Finding \\\\A.... Please wait.");
  EXPECT_FALSE(frame->ProgressBarUserRemove(8));  // not shown: the line stays
  EXPECT_EQ(Config()[0], "Finding \\\\A.... Please wait.");
  // User 7 was shown and 8 has already left, so the line passes to 9. The result is false because
  // a user remains.
  EXPECT_FALSE(frame->ProgressBarUserRemove(7));
  EXPECT_EQ(Config()[0], "Searching for ZAVs .... Please wait.");
  // An unknown user changes nothing: 9 is still listed, so the result is false.
  EXPECT_FALSE(frame->ProgressBarUserRemove(42));
  EXPECT_TRUE(frame->ProgressBarUserRemove(9));
  EXPECT_FALSE(frame->SearchProgressBar->Visible());
  EXPECT_TRUE(frame->ProgressUsers().empty());
}

TEST_F(BrowseFrame, SelectionDescribesNodesAndFillsTheFindBox) {
  frame->ZavTreeView->ZavSearch();
  ASSERT_TRUE(Pump([&] { return searches == 1; }));
  frame->ZavTreeView->SetFocus();  // the find box follows the tree while it lacks the focus
  ASSERT_TRUE(Pump([&] { return !frame->FindServerEdit->Focused(); }));
  const struct {
    const char* path;
    Texts config;
    Texts values;
    bool action;
  } cases[] = {
      {"\\\\.\\Zav0",
       {"Zav Model: ZAV 3000", "Zav Serial: 1234", "Interrupt Level: 11", "PCI Bus Number: 1; PCI Slot Number: 5"},
       {"-", "-", "-", "-"},
       false},
      {"\\\\.\\Zav0\\$SysOut", {"Direction: output", "Width: 8", "Buffer size: 4096", ""}, {"-", "-", "-", "-"}, true},
      {"\\\\.\\Zav0\\Modules\\ZCMDS3",
       {"Description:", "Versions:", "Copyright:", "Location:"},
       {"not available", "not available", "not available", "not available"},
       false},
  };
  // The rows run in order on one frame, so the third also proves that value labels hidden by the
  // first two come back.
  for (const auto& c : cases) {
    TTreeNode* node = Select(c.path);
    ASSERT_NE(node, nullptr) << c.path;
    EXPECT_EQ(Config(), c.config) << c.path;
    EXPECT_EQ(Values(), c.values) << c.path;
    EXPECT_EQ(frame->ActionBtn->Enabled(), c.action) << c.path;
  }
  // The module row was selected last, yet the box holds only the path down to the board.
  EXPECT_EQ(frame->FindServerEdit->Caption(), "\\\\.\\Zav0");  // a module opens its board
  bool exact = false;
  frame->ZavTreeView->SetSelected(frame->ZavTreeView->NodeGetFromString("\\\\.\\Zav0\\Commpipes", exact));
  EXPECT_EQ(Config()[0], "ZAVL Commpipes");
  EXPECT_TRUE(frame->ActionBtn->Enabled());
  Select("\\\\.");
  // The tree path has a dot for the local server, while the description spells out the computer
  // name set in SetUp.
  EXPECT_EQ(Config()[0], "Server Name: PC1 (x64)");
  EXPECT_TRUE(frame->ActionBtn->Enabled());
}

// A drive path too long for its label shows shortened in the label's width,
// its folders after the drive left out first; the hint keeps it whole.
TEST_F(BrowseFrame, DrivePathsAreShortenedToTheLabelsWidth) {
  const AnsiString path =
      "C:\\Program Files\\Veltrane Laboratories\\Trovix\\Modules\\Zavl\\ZAVL3000\\A Rather Long Folder\\ZTEST3.ZLM";
  TLabel* label = frame->LbDes[3];
  frame->ValueSet(3, path);
  EXPECT_EQ(label->Hint, path);
  const AnsiString shown = label->Caption();
  // Six characters cover the drive, its backslash and the three dots that stand for the dropped
  // folders.
  EXPECT_EQ(shown.substr(0, 6), "C:\\...") << shown;
  EXPECT_TRUE(shown.ends_with("\\ZTEST3.ZLM")) << shown;
  EXPECT_LT(shown.size(), path.size());
  EXPECT_EQ(label->Width(), 280) << shown;  // it fits: the label did not grow
  // Short paths and other texts stay as they are.
  frame->ValueSet(3, "C:\\ZTEST3.ZLM");
  EXPECT_EQ(label->Caption(), "C:\\ZTEST3.ZLM");
  // At 150 characters this is longer than the path above, yet it stays whole: length alone does
  // not cause shortening.
  const AnsiString text(150, 'x');
  frame->ValueSet(0, text);
  EXPECT_EQ(frame->LbDes[0]->Caption(), text);
}

TEST_F(BrowseFrame, EnterInTheFindBoxAddsTheServerAndSelectsThePath) {
  frame->FindServerEdit->Extensions()->TextNoChangeSet("pc1\\Zav1");
  WORD key = VK_RETURN;
  frame->FindServerEditKeyDown(nullptr, key, {});
  // The status line already shows the converted path, not the text as typed.
  EXPECT_EQ(Config()[0], "Finding \\\\.\\Zav1.... Please wait.");
  ASSERT_TRUE(Pump([&] { return adds == 1; }));
  EXPECT_EQ(frame->ZavTreeView->NodePathGet(frame->ZavTreeView->Selected()), "\\\\.\\Zav1");
  EXPECT_TRUE(frame->ProgressUsers().empty());

  frame->FindServerEdit->Extensions()->TextNoChangeSet("nowhere");
  // The same key variable serves both calls, so the second relies on the first leaving VK_RETURN
  // in it.
  frame->FindServerEditKeyDown(nullptr, key, {});
  // A server that cannot be found still reports completion, so waiting on the counter ends. The
  // root keeps just the one server added before.
  ASSERT_TRUE(Pump([&] { return adds == 2; }));
  EXPECT_EQ(frame->ZavTreeView->RootNode()->Count(), 1);
}

TEST_F(BrowseFrame, TransportAndCacheChoices) {
  const struct {
    ZBrowser::TSearchMethod method;
    int index;
  } cases[] = {{ZBrowser::smLocal, 0},  {ZBrowser::smAll, 1},     {ZBrowser::smNetBeui, 2}, {ZBrowser::smSpxIpx, 3},
               {ZBrowser::smTcpIp, 4}, {ZBrowser::smDefault, 5}, {ZBrowser::smNamedPipe, 5}};
  // Each method goes into the box and back out through TransportSet. smDefault and smNamedPipe
  // share index 5, so the box cannot tell them apart and smDefault comes back as smNamedPipe.
  for (const auto& c : cases) {
    frame->SearchMethodSet(c.method);
    EXPECT_EQ(frame->TransportBox->ItemIndex(), c.index);
    frame->TransportSet(nullptr);
    EXPECT_EQ(frame->ZavTreeView->SearchMethod, c.method == ZBrowser::smDefault ? ZBrowser::smNamedPipe : c.method);
  }
  frame->CachedCheckBox->SetChecked(false);
  frame->CachedCheckBoxClick(nullptr);
  EXPECT_FALSE(frame->ZavTreeView->UseCached);
}

}  // namespace
