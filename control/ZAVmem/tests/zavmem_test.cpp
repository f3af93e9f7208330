// The board memory monitor and its target selection against the table-driven stand-in of the
// client library, on Qt's offscreen platform.
#include "Zselctor.h"
#include "mainfrm.h"

#include "../../common/tests/pump_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace vcl;
using namespace std::chrono_literals;

namespace {

TEST(ZavMem, MemoryUseStaysInRangeAndRoundsToEven) {
  const struct {
    std::int32_t total, free;
    int percent, position;
  } cases[] = {
      {4000, 1000, 75, 750}, {4000, 5000, 0, 0},   // more free than there is
      {4000, -10, 100, 1000}, {8, 3, 62, 625},     // 62.5 rounds to even
      {8, 1, 88, 875},
  };
  for (const auto& c : cases) {
    mainfrm::TMemoryUse use = mainfrm::MemoryUse(c.total, c.free);
    EXPECT_EQ(use.Percent, c.percent) << c.total << " " << c.free;
    EXPECT_EQ(use.Position, c.position) << c.total << " " << c.free;
  }
}

TEST(ZavSelectPaths, DepthsAndScopes) {
  const struct {
    const char* text;
    int depth;
  } cases[] = {{"\\\\.", 1},          {"\\\\SRV\\Zav0", 2}, {"\\\\SRV\\Zav0\\Cp2In", 3},
               {"SRV", 0},            {"\\\\\\x", 0},       {"\\\\", 0}};
  for (const auto& c : cases) EXPECT_EQ(Zselctor::PathDepth(c.text), c.depth) << c.text;
  EXPECT_EQ(Zselctor::ScopeText(Zselctor::kServer), "[servers]");
  EXPECT_EQ(Zselctor::ScopeText(Zselctor::kServer | Zselctor::kBoard | Zselctor::kPipe), "[servers, zavs, pipes]");
  EXPECT_EQ(Zselctor::ScopeText(Zselctor::kPipe), "[pipes]");
}

class TestMonitor : public mainfrm::TMainForm {
 public:
  using TMainForm::TMainForm;
  AnsiString choice;

 protected:
  bool TargetSelect(AnsiString& name) override {
    name = choice;
    return !choice.empty();
  }
};

struct ZavMemForm : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    SetMainThread();
  }
  void TearDown() override { Zavio32x::Zavio32Free(); }
};

TEST_F(ZavMemForm, BoardsOfThePcWithTheirUse) {
  auto* form = new TestMonitor(nullptr, "\\\\MYPC");
  EXPECT_EQ(form->Caption(), "ZAVmemory (MYPC)");
  EXPECT_EQ(form->Height() - form->ClientTopOffset(), 71);
  EXPECT_TRUE(form->IntervalItems[1]->Checked);
  EXPECT_EQ(form->Timer1->Interval(), 1000u);
  EXPECT_TRUE(form->AlwaysOnTopMI->Checked);

  form->choice = ".";
  form->PCNameMIClick(nullptr);
  EXPECT_EQ(form->Caption(), "ZAVmemory (.)");
  ASSERT_EQ(form->Count(), 2) << form->InfoL->Caption();
  EXPECT_EQ(form->Height() - form->ClientTopOffset(), 114);
  form->UpdateMemoryBars();
  EXPECT_EQ(form->ModelLabel(0)->Caption(), "ZAV 3000 (Zav0):  75% used");
  EXPECT_EQ(form->Bar(0)->Position(), 750);
  EXPECT_EQ(form->ModelLabel(1)->Caption(), "ZAV USB (Zav1):  Not supported");
  EXPECT_FALSE(form->InfoL->Visible());
  EXPECT_FALSE(form->ZavImg->Visible());

  form->UpdateClick(form->IntervalItems[3]);
  EXPECT_EQ(form->Timer1->Interval(), 5000u);
  EXPECT_FALSE(form->IntervalItems[1]->Checked);
  form->Free();
}

TEST_F(ZavMemForm, FailuresAndPcsWithoutBoards) {
  auto* form = new TestMonitor(nullptr, "");
  form->choice = "NOWHERE";
  form->PCNameMIClick(nullptr);
  EXPECT_TRUE(form->InfoL->Visible());
  EXPECT_TRUE(form->ZavImg->Visible());
  EXPECT_FALSE(form->ZavImg->Picture()->Empty()) << "the program's icon";
  EXPECT_EQ(form->InfoL->Caption(), "Could not access Trovix server, \\\\NOWHERE: The name is not known.");
  EXPECT_TRUE(form->Timer1->Enabled()) << "the next tick tries the PC again";
  EXPECT_EQ(form->Height() - form->ClientTopOffset(), 71);
  // The same PC again after a failure rebuilds.
  EXPECT_TRUE(form->SetTargetPc("NOWHERE"));
  EXPECT_FALSE(form->SetTargetPc("NOWHERE"));

  // A PC whose name holds "Zav" is a PC: no board pipes are opened on it.
  form->choice = "\\\\ZavStation";
  form->PCNameMIClick(nullptr);
  EXPECT_EQ(form->InfoL->Caption(), "No ZAVs found on the selected PC.  Please select the PC name from the menu.");
  EXPECT_TRUE(form->Timer1->Enabled());
  form->Free();
}

class TestSelect : public Zselctor::TZavSelect {
 public:
  using TZavSelect::TZavSelect;
  std::vector<std::string> messages;
  std::vector<std::string> questions;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  bool YesAsked(const AnsiString& question) override {
    questions.push_back(question);
    return true;
  }
};

struct ZavSelect : ZavMemForm {
  TestSelect* Make(int accept, int selectable, const char* initial = "") {
    auto* dialog = new TestSelect(nullptr, initial, accept, selectable);
    dialog->ZavSelectFrame1->OnSearchDone = Method<&ZavSelect::SearchDone>(this);
    EXPECT_TRUE(PumpSynchronized(
        [&] { return searches > 0 && dialog->ZavSelectFrame1->ZavTreeView->SearchHandle() == nullptr; }));
    return dialog;
  }
  void SearchDone(TObject*, int) { ++searches; }
  int searches = 0;
};

// The dialog's size, and the frame laid out for it: the tree and the
// descriptions on the left, the search's controls and the buttons in the
// right-hand column, none of them over another and all inside the client
// area, as built and again once shown, when the windows' sizes have gone
// through the alignment and the anchors.
TEST_F(ZavSelect, FormHasItsSizeAndItsRightHandColumn) {
  auto* dialog = Make(0, Zselctor::kServer);
  auto* frame = dialog->ZavSelectFrame1;
  // Each control's rectangle in the form's coordinates.
  auto place = [&](TControl* control) {
    TRect r{control->Left(), control->Top(), control->Left() + control->Width(), control->Top() + control->Height()};
    for (TControl* up = control->Parent(); up && up != dialog; up = up->Parent()) {
      r.Left += up->Left();
      r.Right += up->Left();
      r.Top += up->Top();
      r.Bottom += up->Top();
    }
    return r;
  };
  const std::vector<TControl*> column{frame->SearchLb,   frame->TransportBox, frame->CachedCheckBox,
                                      frame->RefreshBtn, dialog->SelectBtn,   dialog->CancelBtn};
  std::vector<TControl*> all = column;
  for (TControl* control : {static_cast<TControl*>(frame->ZavTreeView), static_cast<TControl*>(frame->DescriptionBox),
                            static_cast<TControl*>(frame->FindServerLb), static_cast<TControl*>(frame->FindServerEdit),
                            static_cast<TControl*>(frame->ActionBtn)})
    all.push_back(control);
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "as built");
    if (shown) {
      dialog->Show();
      PumpSynchronized([] { return false; }, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(dialog->Width(), 483);
    EXPECT_EQ(dialog->Height() - dialog->ClientTopOffset(), 317);
    EXPECT_EQ(frame->Width(), 483);
    EXPECT_EQ(frame->ZavTreeView->Width(), 330);
    EXPECT_EQ(frame->ZavTreeView->Height(), 111);
    EXPECT_EQ(frame->DescriptionBox->Width(), 330);
    EXPECT_EQ(frame->FindServerEdit->Width(), 374);
    EXPECT_EQ(place(frame->DescriptionBox).Top, 142);
    EXPECT_LE(place(frame->DescPanel).Right, place(frame->DescriptionBox).Right) << "the description lines stay in their box";
    for (TControl* control : column) {
      EXPECT_EQ(place(control).Left, 359) << control->Name();
      EXPECT_LE(place(control).Right, 483) << control->Name();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      const TRect a = place(all[i]);
      EXPECT_TRUE(a.Left >= 0 && a.Top >= 0 && a.Right <= 483 && a.Bottom <= 317)
          << all[i]->Name() << " at " << a.Left << "," << a.Top << " to " << a.Right << "," << a.Bottom;
      for (size_t j = i + 1; j < all.size(); ++j) {
        const TRect b = place(all[j]);
        EXPECT_TRUE(a.Right <= b.Left || b.Right <= a.Left || a.Bottom <= b.Top || b.Bottom <= a.Top)
            << all[i]->Name() << " and " << all[j]->Name();
      }
    }
  }
  dialog->Hide();
  dialog->Free();
}

TEST_F(ZavSelect, ChoicesAreJudgedByKind) {
  auto* dialog = Make(0, Zselctor::kServer);
  dialog->Choose("\\\\.\\Zav0");  // a board where only servers are asked for
  ASSERT_EQ(dialog->messages.size(), 1u);
  EXPECT_EQ(dialog->messages[0], "Error: The selection \"\\\\.\\Zav0\" does not meet the specified scope of [servers]. "
                                 "Make a new selection or click \"Cancel\" to abort.");
  dialog->Choose("\\\\NOWHERE");
  EXPECT_EQ(dialog->messages[1], "Error: The target \"\\\\NOWHERE\" does not exist. Make a new selection or click "
                                 "\"Cancel\" to abort.");
  dialog->Choose("\\\\.");
  EXPECT_EQ(dialog->ModalResult(), mrOk);
  EXPECT_EQ(dialog->Chosen, "\\\\.");
  dialog->Free();

  // Pipes selectable, unknown pipes accepted: a pipe the known board lacks is asked for.
  dialog = Make(Zselctor::kPipe, Zselctor::kPipe);
  dialog->Choose("\\\\.\\Zav0\\Cp9In");
  EXPECT_EQ(dialog->questions,
            std::vector<std::string>{"The target \"\\\\.\\Zav0\\Cp9In\" does not appear to exist. Select it anyway?"});
  EXPECT_EQ(dialog->Chosen, "\\\\.\\Zav0\\Cp9In");
  // An unknown board is not accepted where only unknown pipes are.
  dialog->SetModalResult(0);
  dialog->Choose("\\\\NOWHERE\\Zav0\\Cp9In");
  EXPECT_EQ(dialog->messages.back(),
            "Error: The unknown selection \"\\\\NOWHERE\\Zav0\\Cp9In\" is not qualified for the specified option of "
            "accepting unknown [pipes]. Type in a new selection or click \"Cancel\" to abort.");
  EXPECT_TRUE(dialog->UnknownAccepted(Zselctor::kPipe, 2));
  EXPECT_FALSE(dialog->UnknownAccepted(Zselctor::kPipe, 1));
  EXPECT_FALSE(dialog->UnknownAccepted(Zselctor::kBoard, 1));
  dialog->Free();
}

TEST_F(ZavSelect, InitialNameIsAddedAndSelected) {
  setenv("TROVIX_COMPUTERNAME", "PC1", 1);
  auto* dialog = Make(0, Zselctor::kServer | Zselctor::kBoard, " pc1\\Zav1 ");
  EXPECT_TRUE(PumpSynchronized([&] {
    TTreeNode* selected = dialog->ZavSelectFrame1->ZavTreeView->Selected();
    return dialog->ZavSelectFrame1->ZavTreeView->ServerAddThreadCount() == 0 && selected && selected->Level() == 2;
  }));
  dialog->SelectBtnClick(nullptr);
  EXPECT_EQ(dialog->Chosen, "\\\\.\\Zav1");
  dialog->Free();
}

}  // namespace
