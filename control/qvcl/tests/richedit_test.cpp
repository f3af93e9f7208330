// The extended rich edit on Qt's offscreen platform: paragraph lines through the
// text object model, range replacement and the selection, line limits, updates and
// undo, find, links, the context menu and the plain-text corrections.
#include <qvcl/QComCtrl.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include "offscreen_app.h"
#include <vcl/Forms.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QPlainTextEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace qvcl;
using namespace std::chrono_literals;

namespace {

struct RichEditLines : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    form = new TForm(nullptr);
    form->SetBounds(0, 0, 400, 300);
    edit = new TRichEditQVCL(form);
    edit->SetName("Memo");
    edit->SetParent(form);
    edit->SetBounds(5, 5, 380, 280);
    form->Show();
    x = edit->Extensions();
    lines = x->ParagraphLines();
  }
  void TearDown() override { form->Free(); }
  QPlainTextEdit* View() { return static_cast<QPlainTextEdit*>(edit->Widget()); }
  void Story(const char* text) { edit->SetTextProp(text); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (int i = 0; i < lines->Count(); ++i) out.push_back(lines->Strings(i));
    return out;
  }
  TForm* form;
  TRichEditQVCL* edit;
  TRichEditExtensionsQVCL* x;
  TRichEditTomStrings* lines;
};

}  // namespace

TEST_F(RichEditLines, ParagraphCounts) {
  struct {
    const char* story;
    int count;
  } cases[] = {{"", 0}, {"abc", 1}, {"a\rb", 2}, {"a\rb\r", 2}, {"a\r\nb\r\n\r\n", 3}};
  for (auto c : cases) {
    Story(c.story);
    EXPECT_EQ(lines->Count(), c.count) << c.story;
  }
  Story("");
  lines->Insert(0, "x");
  EXPECT_EQ(lines->Count(), 1);
  EXPECT_EQ(lines->Strings(0), "x");
  EXPECT_THROW(lines->Insert(3, "y"), EStringListError);
  EXPECT_THROW(lines->Strings(5), vcl::EOleSysError);
  EXPECT_EQ(lines->Count(), 1);
}

TEST_F(RichEditLines, ListOperationsKeepTheParagraphs) {
  Story("one\rtwo\rthree");
  lines->SetStrings(1, "TWO");  // the mark stays: no merge with the next line
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "TWO", "three"}));
  lines->Insert(3, "four");
  lines->Delete(0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"TWO", "three", "four"}));
  EXPECT_EQ(lines->Text(), "TWO\rthree\rfour\r");
  EXPECT_EQ(x->ParagraphStartGet(1), 4);
  EXPECT_EQ(x->ParagraphStartGet(7), -1);
  EXPECT_EQ(x->ParagraphXYGet(6), (TPoint{2, 1}));
  CHARRANGE r = x->ParagraphCharRangeGet(0);
  EXPECT_EQ(r.cpMin, 0);
  EXPECT_EQ(r.cpMax, 4);
}

TEST_F(RichEditLines, DeleteLinesKeepsTheCaretOnItsText) {
  Story("p0\rp1\rp2\rp3x\rp4");
  x->SelRangeSet({10, 10});  // inside "p3x"
  lines->DeleteLines(0, 3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"p3x", "p4"}));
  EXPECT_EQ(x->SelRangeGet().cpMin, 1);
  EXPECT_EQ(x->CaretPosParagraphGet(), (TPoint{1, 0}));
}

TEST_F(RichEditLines, SelectionAdjustmentTable) {
  const CHARRANGE range{10, 20};
  struct {
    CHARRANGE selection;
    int newLength;
    CHARRANGE expected;
  } cases[] = {
      {{25, 30}, 5, {20, 25}},  // after the range: shifted by the difference
      {{20, 22}, 15, {25, 27}},
      {{2, 8}, 5, {2, 8}},      // before: unchanged
      {{15, 25}, 2, {10, 17}},  // starts inside, ends after
      {{5, 15}, 2, {5, 12}},    // starts before, ends inside
      {{12, 18}, 4, {12, 14}},  // inside
      {{15, 20}, 3, {13, 13}},  // ends at the range end, starts inside
      {{5, 25}, 2, {5, 17}},    // covers the range
      {{10, 20}, 30, {10, 40}}, // equals the range
      {{0, 20}, 0, {0, 10}},
  };
  for (const auto& c : cases) {
    CHARRANGE result;
    TRichEditExtensionsQVCL::TextRangeAdjustSelection(c.selection, range, result, c.newLength);
    EXPECT_EQ(result.cpMin, c.expected.cpMin) << c.selection.cpMin << "-" << c.selection.cpMax;
    EXPECT_EQ(result.cpMax, c.expected.cpMax) << c.selection.cpMin << "-" << c.selection.cpMax;
  }
}

TEST_F(RichEditLines, ReplacingTextMovesTheSelectionWithIt) {
  Story("0123456789abcdef");
  x->SelActiveSet({12, 14, sae_Start});
  x->TextRangeSet({2, 4}, "XXXXX");
  TRSelActive s = x->SelActiveGet();
  EXPECT_EQ(s.cpMin, 15);
  EXPECT_EQ(s.cpMax, 17);
  EXPECT_EQ(s.ActiveEnd, sae_Start);
  x->SelRangeSet({3, 5});
  x->TextRangeSet({1, 10}, "yy");  // contains the selection: collapses to the new end
  EXPECT_EQ(x->SelRangeGet(), (CHARRANGE{3, 3}));
  EXPECT_EQ(edit->Text(), "0yy789abcdef");
  x->TextRangeSet({-5, 500}, "all");  // normalised to the text
  EXPECT_EQ(edit->Text(), "all");
}

TEST_F(RichEditLines, AFailingReplacementClosesItsBlockAndUpdate) {
  struct Thrower {
    TRichEditQVCL* edit;
    void Proc(TMessage& m) {
      if (m.Msg == EM_REPLACESEL) throw Exception("replacement failed");
      edit->WndProc(m);
    }
  } thrower{edit};
  Story("abc");
  x->OptionsSet(x->Options() + TRichEditExtensionsOptions{reeo_TextRangeNoChange});
  edit->WindowProc = Method<&Thrower::Proc>(&thrower);
  EXPECT_THROW(x->TextRangeSet({0, 1}, "z"), Exception);
  edit->WindowProc = Method<&TRichEditQVCL::WndProc>(edit);
  EXPECT_EQ(x->UpdateCount(), 0);
  EXPECT_FALSE(x->ChangeBlockedGet());
  EXPECT_TRUE(View()->viewport()->updatesEnabled());  // the document is not left frozen
}

TEST_F(RichEditLines, TextAddWithALineLimit) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\r\n";
  Story(text.c_str());
  ASSERT_EQ(lines->Count(), 1000);
  x->TextAdd("line 1000\r\n", 1000);
  EXPECT_EQ(lines->Count(), 1000);
  EXPECT_EQ(lines->Strings(0), "line 1");
  EXPECT_EQ(lines->Strings(999), "line 1000");
  x->TextAdd("tail", 0);  // no limit: nothing removed
  EXPECT_EQ(lines->Count(), 1001);
  x->LinesAdd("next");
  EXPECT_EQ(lines->Strings(lines->Count() - 1), "next");
  EXPECT_EQ(lines->Strings(lines->Count() - 2), "tail");

  // A log that inserts at its start gives up its last lines.
  Story("new\r\nmid\r\nold\r\noldest\r\n");
  x->LineLimitApply(2, lle_End);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"new", "mid"}));
  x->LineLimitApply(0, lle_End);
  EXPECT_EQ(lines->Count(), 2);
}

// Inside an update the selection is the view's only once the update ends; until then it is
// read back as set, follows edits, and a message on the view's own selection takes it first.
TEST_F(RichEditLines, SelectionInsideAnUpdate) {
  Story("abcdef\r\nghij");
  x->TextDocumentGet();
  x->Update(u_Begin);
  x->SelActiveSet({2, 4, sae_Start});
  x->TextRangeSet({0, 1}, "xyz");  // before the selection: it moves by 2
  EXPECT_EQ(x->SelRangeGet(), (CHARRANGE{4, 6}));
  EXPECT_EQ(x->SelActiveGet().ActiveEnd, sae_Start);
  x->Update(u_End);
  QTextCursor c = View()->textCursor();
  EXPECT_EQ(c.position(), 4);
  EXPECT_EQ(c.anchor(), 6);

  x->Update(u_Begin);
  x->SelRangeSet({0, 3});
  edit->Perform(WM_CLEAR);
  x->Update(u_End);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"bcdef", "ghij"}));
}

TEST_F(RichEditLines, UpdatesUndoAndGutter) {
  try {
    x->Update(u_End);
    FAIL();
  } catch (const ERichEditExtensionsQVCL& e) {
    EXPECT_STREQ(e.what(), "Error: Mismatched calls to TRichEditExtensionsQVCL.Update");
  }
  try {
    x->UndoAction(uo_Group, u_End);
    FAIL();
  } catch (const ERichEditExtensionsQVCL& e) {
    EXPECT_STREQ(e.what(), "Error: Mismatched calls to TRichEditExtensionsQVCL.UndoAction");
  }
  EXPECT_EQ(x->UpdateCount(), 0);
  x->TextDocumentGet();
  x->Update(u_Begin);
  x->Update(u_Begin);
  EXPECT_FALSE(View()->viewport()->updatesEnabled());
  x->Update(u_End);
  EXPECT_FALSE(View()->viewport()->updatesEnabled());
  x->Update(u_End);
  EXPECT_TRUE(View()->viewport()->updatesEnabled());

  for (auto [set, stored] : {std::pair{150, 100}, {-5, 0}, {20, 20}}) {
    x->GutterWidthSet(set);
    EXPECT_EQ(x->GutterWidth(), stored);
  }

  // Paragraph edits without undo empty the history.
  x->TextAdd("typed");
  EXPECT_NE(edit->Perform(EM_CANUNDO), 0);
  x->OptionsSet(x->Options() - TRichEditExtensionsOptions{reeo_ParagraphTextCanUndo});
  lines->Clear();
  EXPECT_EQ(edit->Perform(EM_CANUNDO), 0);
  EXPECT_EQ(lines->Count(), 0);
}

TEST_F(RichEditLines, FindSelectsTheMatchOrSaysItIsMissing) {
  Story("alpha beta gamma beta");
  x->SelRangeSet({0, 0});
  TFindDialog* dialog = x->FindDialogGet();
  dialog->FindText = "beta";
  dialog->Options = {frDown};
  x->FindDialogEventFind(dialog);
  EXPECT_EQ(x->SelRangeGet(), (CHARRANGE{6, 10}));
  x->FindDialogEventFind(dialog);
  EXPECT_EQ(x->SelRangeGet(), (CHARRANGE{17, 21}));

  std::string shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      for (auto* l : box->findChildren<QLabel*>()) shown = l->text().toStdString();
      if (auto* ok = box->findChild<QPushButton*>()) ok->click();
    }
  });
  poll.start(10);
  dialog->FindText = "delta";
  dialog->Execute();
  x->FindDialogEventFind(dialog);
  poll.stop();
  EXPECT_EQ(shown, "Text 'delta' not found");
  EXPECT_FALSE(dialog->Form()->Widget()->isVisible());
}

TEST_F(RichEditLines, ARightClickOpensOneMenu) {
  Story("some text");
  TPopupMenu* menu = x->GetPopupMenu(nullptr);
  struct Counter {
    int n = 0;
    void Popped(TObject*) { ++n; }
  } counter;
  menu->OnPopup = Method<&Counter::Popped>(&counter);
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  closer.start(10);
  edit->Perform(WM_RBUTTONUP, 0, 0);
  TPoint at = edit->ClientToScreen({10, 10});
  edit->Perform(WM_CONTEXTMENU, 0, PointToLParam(at.x, at.y));
  edit->Perform(WM_CONTEXTMENU, 0, PointToLParam(at.x, at.y));
  closer.stop();
  EXPECT_EQ(counter.n, 1);
  // The menu is the edit menu of the rich edit: redo follows the control's own answer.
  ASSERT_GE(menu->Items()->Count(), 9);
  EXPECT_EQ(menu->Items()->Items(0)->Caption, "&Undo");
  EXPECT_FALSE(menu->Items()->Items(1)->Enabled);
}

TEST_F(RichEditLines, AClickOnADetectedLinkOpensIt) {
  trovix::test::ScopedSystemRoot root;
  const std::string record = (root.path() / "shell.txt").string();
  setenv("TROVIX_SHELL_RECORD", record.c_str(), 1);
  Story("see http://example.org/page now");
  QTextCursor c(View()->document());
  c.setPosition(10);
  QPoint at = View()->cursorRect(c).center();
  QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, at);
  unsetenv("TROVIX_SHELL_RECORD");
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_NE(got.str().find("http://example.org/page"), std::string::npos) << got.str();
  // A click beside the link opens nothing more.
  setenv("TROVIX_SHELL_RECORD", record.c_str(), 1);
  c.setPosition(1);
  QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, View()->cursorRect(c).center());
  unsetenv("TROVIX_SHELL_RECORD");
  std::ifstream again(record);
  std::stringstream all;
  all << again.rdbuf();
  EXPECT_EQ(all.str(), got.str());
}

TEST_F(RichEditLines, ScrollingToTheSelection) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i) + "\r\n";
  Story(text.c_str());
  x->SelRangeSet({0, 0});
  x->ScrollTo(stl_FirstLine);
  TPoint top = x->ScrollPosGet();
  x->ScrollTo(stl_SelStart);  // visible already: no scrolling
  EXPECT_EQ(x->ScrollPosGet(), top);
  x->ScrollTo(stl_SelCaret);  // always centres, here as far as the top allows
  int middle = x->ParagraphStartGet(150);
  x->SelRangeSet({middle, middle});
  x->ScrollTo(stl_SelCaret);
  EXPECT_GT(x->ScrollPosGet().y, top.y);
  x->ScrollTo(stl_Bottom);
  EXPECT_EQ(View()->verticalScrollBar()->value(), View()->verticalScrollBar()->maximum());
  EXPECT_GT(x->FirstVisibleLineGet(), 200);
}

TEST_F(RichEditLines, PlainTextCaretAfterTheFinalBreakIsOnTheNextLine) {
  x->TextModeSet(retm_PlainText);
  EXPECT_TRUE(edit->PlainText);
  Story("a\r\n");
  std::int32_t end = x->TextLengthChars();
  x->SelRangeSet({end, end});
  EXPECT_EQ(x->CaretPosGet().y, 1);
  EXPECT_EQ(x->LineStartGet(1), 2);
}

TEST_F(RichEditLines, GetLineEndsWithCrLfAndRejectsTinyBuffers) {
  Story("first\rsecond");
  char buffer[64] = {};
  WORD size = sizeof buffer;
  std::memcpy(buffer, &size, sizeof size);
  auto n = edit->Perform(EM_GETLINE, 0, reinterpret_cast<LPARAM>(buffer));
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "first\r\n");
  size = 2;
  std::memcpy(buffer, &size, sizeof size);
  EXPECT_THROW(edit->Perform(EM_GETLINE, 0, reinterpret_cast<LPARAM>(buffer)), ECustomRichEditQVCL);
  EXPECT_EQ(TRichEditQVCL::RichEditVersionGet(), rever_3);
}
