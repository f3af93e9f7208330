// The control extension units on Qt's offscreen platform: delayed change events,
// the extended edit and its menu, menu helpers, the link label, button images, the
// system image list, utility windows, the sizable panel and the parent control bars.
#include <qvcl/QBtnRes.h>
#include <qvcl/QButtons.h>
#include <qvcl/QComCtrl.h>
#include <qvcl/QControl.h>
#include <qvcl/QExtCtrl.h>
#include <qvcl/QForms.h>
#include <qvcl/QMenu.h>
#include <qvcl/QSize.h>
#include <qvcl/QStdCtrl.h>
#include <testsupport/wait.h>

#include "offscreen_app.h"
#include <vcl/Forms.h>
#include <vcl/Resources.h>
#include <vcl/ShellApi.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QHelpEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QMenu>
#include <QtWidgets/QRadioButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace qvcl;
using namespace std::chrono_literals;

namespace {

// A shown form with an extended edit; counts the edit's events.
struct EditFixture : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    form = new TForm(nullptr);
    form->SetBounds(10, 10, 300, 200);
    edit = new TEditQVCL(form);
    edit->SetParent(form);
    edit->SetBounds(10, 10, 150, 24);
    form->Show();
    // The handlers are connected only after the form is shown, so events raised while building it
    // cannot reach the counters.
    auto* x = edit->Extensions();
    x->OnChangeFirstSet(Method<&EditFixture::First>(this));
    x->OnChangeDelayedSet(Method<&EditFixture::Delayed>(this));
    x->OnChangeDelayedCancel = Method<&EditFixture::Cancelled>(this);
    edit->OnChange = Method<&EditFixture::Changed>(this);
  }
  // The form owns the edit and whatever menus a test creates with it as owner, so this one call
  // frees them all.
  void TearDown() override { form->Free(); }
  void First(TObject* sender) {
    EXPECT_EQ(sender, edit);
    ++firsts;
  }
  void Delayed(TObject* sender) {
    EXPECT_EQ(sender, edit);
    ++delayed;
  }
  void Cancelled(TObject*) { ++cancelled; }
  void Changed(TObject*) { ++changes; }
  // Sends real key events to the Qt widget, one change per character, so the whole path from key
  // to event is covered.
  void Type(const char* text) { QTest::keyClicks(edit->Widget(), text); }

  TForm* form = nullptr;
  TEditQVCL* edit = nullptr;
  int firsts = 0, delayed = 0, cancelled = 0, changes = 0;
};

}  // namespace

TEST_F(EditFixture, ABurstGivesOneFirstAndOneDelayedEventAfterItsLastChange) {
  // The delay has to be longer than the gap between two keys, or the burst would split into
  // several delayed events.
  edit->Extensions()->ChangeDelayedMsSet(80);
  QElapsedTimer sinceLast;
  for (const char* part : {"a", "b", "c"}) {
    // Started before the key, which restarts the delay: under load the key's
    // handling can take a while after the restart.
    sinceLast.start();
    Type(part);
    EXPECT_EQ(delayed, 0);
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(changes, 3);  // the edit's own OnChange still sees each change
  ASSERT_TRUE(PumpUntil([&] { return delayed == 1; }, 5s));
  // The bound is 5 ms below the 80 ms delay, so a timer that fires slightly early still passes.
  EXPECT_GE(sinceLast.elapsed(), 75);
  EXPECT_EQ(firsts, 1);
  // The timer is off again after firing; otherwise the delayed event would repeat.
  EXPECT_FALSE(edit->Extensions()->DelayTimer()->Enabled());

  // A zero delay fires synchronously and without a first-change event.
  edit->Extensions()->ChangeDelayedMsSet(0);
  Type("d");
  EXPECT_EQ(delayed, 2);
  EXPECT_EQ(firsts, 1);
}

TEST_F(EditFixture, LeavingByTabForcesOrCancelsThePendingChange) {
  // A minute is far longer than the test runs, so the timer cannot fire and only leaving the edit
  // can settle the pending change.
  edit->Extensions()->ChangeDelayedMsSet(60000);
  Type("x");
  // Only the key message is delivered, and the focus does not move. With no option set, the
  // pending change is forced out as a delayed event.
  edit->Perform(CN_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(cancelled, 0);

  edit->Extensions()->ChangeOptionsSet({co_CancelOnExit});
  Type("y");
  // The other way of leaving: the exit message instead of the Tab key. With co_CancelOnExit the
  // change is dropped, so delayed stays at 1.
  edit->Perform(CM_EXIT);
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(cancelled, 1);
  // Nothing pending: another exit changes nothing.
  edit->Perform(CN_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(delayed + cancelled, 2);
}

TEST_F(EditFixture, SpecialKeyOptionsExcludeEachOther) {
  auto* x = edit->Extensions();
  const TChangeOptions both{co_CancelOnSpecialKeys, co_DelayOnSpecialKeys};
  // When both options are requested, the one that was not set before wins: from Delay, asking for
  // both gives Cancel. If neither was set, there is no newcomer to prefer and both are dropped.
  // Unrelated options such as co_CancelOnExit pass through unchanged.
  struct Case {
    TChangeOptions before, set, after;
  } cases[] = {
      {{co_DelayOnSpecialKeys}, both, {co_CancelOnSpecialKeys}},
      {{co_CancelOnSpecialKeys}, both + TChangeOptions{co_CancelOnExit}, {co_DelayOnSpecialKeys, co_CancelOnExit}},
      {{}, both, {}},
      {{co_CancelOnExit}, {co_DelayOnSpecialKeys}, {co_DelayOnSpecialKeys}},
  };
  for (const auto& c : cases) {
    // Each starting set holds at most one of the two options, so it is taken over as it is and
    // gives the second call a known state.
    x->ChangeOptionsSet(c.before);
    x->ChangeOptionsSet(c.set);
    EXPECT_EQ(x->ChangeOptions().ToBits(), c.after.ToBits());
  }
}

TEST_F(EditFixture, ChangeBlocksAndTextWithoutEvents) {
  auto* x = edit->Extensions();
  x->ChangeDelayedMsSet(60000);
  try {
    x->ChangeBlockEnd();
    FAIL() << "no mismatch error";
  } catch (const EEditQVCL& e) {
    EXPECT_STREQ(e.what(), "TChangeDelayedExtension.ChangeBlockEnd: Mismatched with ChangeBlockBegin.");
  }
  // The failed call must not disturb the block count, or later changes would be treated as
  // blocked.
  EXPECT_FALSE(x->ChangeBlockedGet());

  // A pending change is forced when a block opens; the new text raises nothing.
  Type("a");
  // Opening the block forces the change from "a", which makes delayed 1. The replacement text
  // raises no OnChange, so changes keeps the 1 from typing.
  x->TextNoChangeSet("quiet");
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(edit->Text(), "quiet");

  // An inner block that runs events upgrades the outer one: one change for the whole block.
  x->ChangeBlockBegin(cbea_NoEvent);
  // Two blocks are now open, so the typing below raises no event until the outer one closes.
  x->ChangeBlockBegin(cbea_RunEvent);
  Type("bc");
  x->ChangeBlockEnd();
  // Closing the inner block is not enough; the outer one still holds the event back.
  EXPECT_EQ(changes, 1);
  x->ChangeBlockEnd();
  EXPECT_EQ(changes, 2);
  // The change from "a" was already settled by its delayed event, so the block's change begins a
  // new burst and counts as a second first event.
  EXPECT_EQ(firsts, 2);

  // With co_CancelOnUpdate the pending change is dropped instead.
  x->ChangeOptionsSet({co_CancelOnUpdate});
  x->TextNoChangeSet("again");
  // The dropped change is the one from the block above, still waiting for its 60000 ms delay.
  EXPECT_EQ(cancelled, 1);
}

TEST_F(EditFixture, CtrlASelectsAllButNotWithShift) {
  edit->SetTextProp("hello");
  // Puts the caret behind the first letter with nothing selected, so a later length of 5 can only
  // come from the key.
  edit->Perform(EM_SETSEL, 1, 1);
  // The shifted key goes first, while the selection is still empty; after a plain Ctrl+A a wrong
  // selection could not be told from the old one.
  QTest::keyClick(edit->Widget(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(edit->SelLength(), 0);
  QTest::keyClick(edit->Widget(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(edit->SelLength(), 5);
}

TEST_F(EditFixture, PopupPointFollowsTheMenuAlignment) {
  auto* menu = new TPopupMenu(form);
  edit->SetPopupMenu(menu);
  // The edit sits directly on the form, so its bounds are form client coordinates. This is its
  // bottom left corner on the screen.
  TPoint corner = form->ClientToScreen({edit->Left(), edit->Top() + edit->Height()});
  struct {
    TPopupAlignment alignment;
    // Offset from the left edge of the edit, which is 150 wide: one pixel outside for left, the
    // full width for right, and 150 / 2 = 75 for centre.
    int dx;
  } cases[] = {{paLeft, -1}, {paRight, 150}, {paCenter, 75}};
  for (auto c : cases) {
    menu->Alignment = c.alignment;
    TPoint p = edit->Extensions()->PopupPointGet();
    EXPECT_EQ(p.x, corner.x + c.dx);
    EXPECT_EQ(p.y, corner.y);
  }
}

TEST_F(EditFixture, EditMenuItemsInTheirOrderWithTheirStates) {
  auto* menu = new TPopupMenu(form);
  auto* placeholder = new TMenuItem(menu);
  // Stands for what a submenu holds before it is filled; it must be gone from the captions listed
  // below.
  menu->Items()->Add(placeholder);
  edit->SetTextProp("text");
  // Selects "te", two of the four letters. That is enough to enable cut, and since it is not the
  // whole text, select all stays enabled too.
  edit->Perform(EM_SETSEL, 0, 2);
  TEditMenuItem::EditMenuCreate(&TEditMenuItem::Create, edit, menu->Items(),
                                TEditMenuOperations::Range(emo_Cut, emo_Break));
  std::vector<std::string> captions;
  for (int i = 0; i < menu->Items()->Count(); ++i) captions.push_back(menu->Items()->Items(i)->Caption);
  EXPECT_EQ(captions, (std::vector<std::string>{"&Undo", "&Redo", "-", "Cu&t", "&Copy", "&Paste", "De&lete", "-",
                                                "Select &All"}));
  // The cast holds because the items were built by TEditMenuItem::Create. Indexes count the
  // separators as well: 2 and 7 are separators, 3 is cut and 8 is select all.
  auto item = [&](int i) { return static_cast<TEditMenuItem*>(menu->Items()->Items(i)); };
  EXPECT_FALSE(item(1)->Enabled);  // redo never
  EXPECT_TRUE(item(3)->Enabled);   // cut: a selection
  EXPECT_FALSE(item(3)->Bitmap()->Empty());
  EXPECT_TRUE(item(8)->Enabled);   // select all: not all selected
  edit->SetReadOnly(true);
  // The selection is unchanged, so the read-only state alone has to disable cut. The item is told
  // to refresh itself before it is checked.
  item(3)->OperationUpdate();
  EXPECT_FALSE(item(3)->Enabled);
  item(8)->Click();
  // Selecting works on a read-only edit too; 4 is the length of "text".
  EXPECT_EQ(edit->SelLength(), 4);

  // Built again beside another item: that item stays, a separator parts them.
  edit->SetReadOnly(false);
  auto* other = new TMenuItem(menu);
  other->Caption = "Other";
  menu->Items()->Insert(0, other);
  TEditMenuItem::EditMenuCreate(&TEditMenuItem::Create, edit, menu->Items(), {emo_Copy});
  // The nine earlier edit items are replaced, not added to, leaving the other item, a separator
  // and copy.
  ASSERT_EQ(menu->Items()->Count(), 3);
  EXPECT_EQ(menu->Items()->Items(1)->Caption, "-");
  EXPECT_EQ(menu->Items()->Items(2)->Caption, "&Copy");
  // No edit: the edit items go, a placeholder keeps the submenu.
  menu->Items()->Items(0)->Free();
  TEditMenuItem::EditMenuCreate(&TEditMenuItem::Create, nullptr, menu->Items(), {});
  // The other item was freed first; had it stayed, the submenu would not have been empty and would
  // have needed no placeholder.
  ASSERT_EQ(menu->Items()->Count(), 1);
  EXPECT_EQ(menu->Items()->Items(0)->Caption, "(None)");
}

// ---- menu helpers ------------------------------------------------------------------------------
TEST(QMenuHelpers, ClearFillSortFind) {
  EnsureApplication();
  TPopupMenu menu(nullptr);
  TMenuItem* root = menu.Items();
  auto add = [&](const char* caption, TMenuItem* item) {
    item->Caption = caption;
    root->Add(item);
    return item;
  };
  add("keep", new TMenuItem(&menu));
  add("retain", new TMenuItemRetainPopup(&menu));
  // The exact match takes only "retain" and spares "keep", although its class is the base of the
  // other. The result is false while a real item is left.
  EXPECT_FALSE(TMenuItemsClearByClass(root, TMenuItemClass::Of<TMenuItemRetainPopup>(), micbc_Exact));
  ASSERT_EQ(root->Count(), 1);
  // Matching descendants of TMenuItem takes everything. The count is 1 again, but now it is the
  // disabled placeholder, and the true result tells the two cases apart.
  EXPECT_TRUE(TMenuItemsClearByClass(root, TMenuItemClass::Of<TMenuItem>(), micbc_Descendents));
  ASSERT_EQ(root->Count(), 1);
  EXPECT_EQ(root->Items(0)->Caption, "(None)");
  EXPECT_FALSE(root->Items(0)->Enabled);

  TStringList strings;
  strings.Add("Gamma");
  strings.Add("&Beta");
  strings.Add("Alpha");
  TMenuItemAddStringList(root, &strings, 7, nullptr, nullptr, {miao_Replace}, nullptr);
  // Replacing removes the placeholder as well; otherwise there would be four items.
  ASSERT_EQ(root->Count(), 3);
  EXPECT_EQ(root->Items(0)->HelpContext, 7);
  TMenuItemsSortByCaption(root);
  EXPECT_EQ(root->Items(0)->Caption, "Alpha");
  // The ampersand is ignored when sorting. Compared as plain characters, "&Beta" would come before
  // "Alpha".
  EXPECT_EQ(root->Items(1)->Caption, "&Beta");
  EXPECT_EQ(root->Items(2)->Caption, "Gamma");
  root->Items(2)->SetName("GammaItem");
  // The search goes by component name, not by caption: this item's caption is still "Gamma".
  EXPECT_EQ(TMenuItemChildByNameFind(root, "GammaItem"), root->Items(2));
  EXPECT_EQ(TMenuItemChildByNameFind(root, "Delta"), nullptr);
  TMenuItemsExchange(root, 0, 2);
  EXPECT_EQ(root->Items(0)->Caption, "Gamma");

  // The last retaining item to go leaves a placeholder; an ordinary last item leaves none.
  TMenuItemsClearLeavePopupOfClass(root, TMenuItemClass::Of<TMenuItemRetainPopup>());
  // The ordinary items are gone and what remains is one item of the given class, so freeing it
  // next tests its own replacement.
  ASSERT_EQ(root->Count(), 1);
  root->Items(0)->Free();
  ASSERT_EQ(root->Count(), 1);
  EXPECT_EQ(root->Items(0)->Caption, "(None)");
}

TEST(QMenuHelpers, ShortcutMatch) {
  EnsureApplication();
  TMessage f{WM_KEYDOWN, 'F', 1, 0};
  // Shortcut 0 means no shortcut, so it must not match any key.
  EXPECT_FALSE(ShortcutMatch(0, f));
  EXPECT_TRUE(ShortcutMatch(ShortCut('F', {}), f));
  EXPECT_FALSE(ShortcutMatch(ShortCut('F', {ssCtrl}), f));
  // With Alt held, Windows sends WM_SYSKEYDOWN instead of WM_KEYDOWN, with bit 29 of the long
  // parameter set; the low bits are the repeat count of 1.
  TMessage altF{WM_SYSKEYDOWN, 'F', 0x20000001, 0};
  EXPECT_TRUE(ShortcutMatch(ShortCut('F', {ssAlt}), altF));
}

TEST(QMenuHelpers, MainMenuPopupCopyForwardsClicks) {
  EnsureApplication();
  TForm form(nullptr);
  auto* main = new TMainMenuQVCL(&form);
  auto* file = new TMenuItem(main);
  file->Caption = "&File";
  main->Items()->Add(file);
  auto* open = new TMenuItem(main);
  open->Caption = "&Open";
  open->ShortCut = ShortCut('O', {ssCtrl});
  struct Counter {
    int n = 0;
    void Clicked(TObject*) { ++n; }
  } counter;
  open->OnClick = Method<&Counter::Clicked>(&counter);
  file->Add(open);
  // No form file is loaded here, so Loaded is called by hand. It builds the form's popup menu from
  // the items, which therefore have to be in place already.
  main->Loaded();
  ASSERT_NE(form.PopupMenu(), nullptr);
  // The copy has the same structure as the menu bar: the first item is "&File" and its first child
  // is "&Open".
  TMenuItem* copy = form.PopupMenu()->Items()->Items(0)->Items(0);
  EXPECT_EQ(copy->Caption, "&Open");
  EXPECT_EQ(copy->ShortCut, open->ShortCut);
  // The copy has no work of its own; its click reaches the source item's OnClick.
  copy->Click();
  EXPECT_EQ(counter.n, 1);
  open->Free();  // the copy forgets its source
  // Clicking after the source is gone must do nothing, so the counter stays at 1.
  static_cast<TMenuItemRedispatch*>(copy)->Click();
  EXPECT_EQ(counter.n, 1);
}

// ---- link label and button images -----------------------------------------------------------
struct LinkLabel : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    form = new TForm(nullptr);
    label = new TLabelUrlLink(form);
    label->SetParent(form);
    label->OnLinkClick = Method<&LinkLabel::LinkClicked>(this);
    label->OnClick = Method<&LinkLabel::Clicked>(this);
  }
  void TearDown() override { form->Free(); }
  // The link comes by reference, complete with its prefix; here it is only recorded.
  void LinkClicked(TLabelUrlLink*, AnsiString& link) { opened.push_back(link); }
  void Clicked(TObject*) { ++clicks; }
  TForm* form;
  TLabelUrlLink* label;
  std::vector<std::string> opened;
  int clicks = 0;
};

TEST_F(LinkLabel, LinkNames) {
  // Surrounding spaces and tabs are trimmed first. The prefix is added only to a path without a
  // scheme, so "mailto:" stays as it is, and a blank path gives an empty link instead of a bare
  // prefix.
  struct {
    const char *path, *prefix, *expected;
  } cases[] = {
      {"  www.example.org \t", "https://", "https://www.example.org"},
      {"mailto:someone@example.org", "https://", "mailto:someone@example.org"},
      {"   ", "https://", ""},
  };
  for (auto c : cases) {
    label->UrlLinkPath = c.path;
    label->UrlLinkPrefix = c.prefix;
    EXPECT_EQ(label->LinkNameGet(), c.expected) << c.path;
  }
}

TEST_F(LinkLabel, ClicksAndColours) {
  label->OnLinkClick = nullptr;
  label->Click();  // no link, no handler: only OnClick
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(label->Font()->Color(), clHighlight);  // no activation colour: unchanged

  label->OnLinkClick = Method<&LinkLabel::LinkClicked>(this);
  label->UrlLinkPath = "example.org";
  label->UrlLinkPrefix = "http://";
  // With this colour set, a followed link changes its font colour and keeps it until
  // LinkColorReset.
  label->ColorLinkActivated = clPurple;
  label->Click();
  EXPECT_EQ(opened, std::vector<std::string>{"http://example.org"});
  EXPECT_EQ(label->Font()->Color(), clPurple);
  label->LinkColorReset();
  EXPECT_EQ(label->Font()->Color(), clHighlight);

  // A colour set while hovering wins over the colour restored on leaving.
  label->Perform(CM_MOUSEENTER);
  EXPECT_EQ(label->Font()->Color(), clHighlightText);
  label->Font()->SetColor(clRed);
  label->Perform(CM_MOUSELEAVE);
  EXPECT_EQ(label->Font()->Color(), clRed);
  // A second round of entering and leaving shows that red is now the remembered resting colour,
  // not clHighlight.
  label->Perform(CM_MOUSEENTER);
  label->Perform(CM_MOUSELEAVE);
  EXPECT_EQ(label->Font()->Color(), clRed);
}

TEST_F(LinkLabel, AFailingOpenGoesToTheErrorHandler) {
  // Throw takes the place of the link handler and Failed receives what it threw, together with the
  // link that was being opened.
  struct Handler {
    std::string link, error;
    void Failed(TLabelUrlLink*, const AnsiString& l, const std::exception& e) {
      link = l;
      error = e.what();
    }
    void Throw(TLabelUrlLink*, AnsiString&) { throw Exception("cannot"); }
  } handler;
  label->UrlLinkPath = "x:y";
  label->OnLinkClick = Method<&Handler::Throw>(&handler);
  label->OnLinkError = Method<&Handler::Failed>(&handler);
  // The exception must not leave Click, and OnClick still has to run afterwards.
  label->Click();
  EXPECT_EQ(handler.link, "x:y");
  EXPECT_EQ(handler.error, "cannot");
  EXPECT_EQ(clicks, 1);
}

TEST(ButtonResources, ImagesByEnumeration) {
  EnsureApplication();
  TBitmap bitmap;
  // The empty value is tried on a fresh bitmap, so that Empty afterwards proves nothing was drawn
  // into it.
  EXPECT_FALSE(EditOpsImageToBitmap(eoi_None, &bitmap));
  EXPECT_TRUE(bitmap.Empty());
  EXPECT_FALSE(FormStateImageToBitmap(fsi_None, &bitmap));
  EXPECT_TRUE(EditOpsImageToBitmap(eoi_Redo, &bitmap));
  EXPECT_FALSE(bitmap.Empty());
  EXPECT_EQ(EditOpsImageList()->Count(), 6);
  EXPECT_EQ(FormStateImageList()->Count(), 4);
  // The last of the four images; the index is zero-based.
  EXPECT_EQ(FormStateImageIndex(fsi_Close), 3);
}

// ---- system image list and utility window ------------------------------------------------------
TEST(SystemImageList, SharedShellIconsNeverStored) {
  EnsureApplication();
  TSystemImageList list(nullptr);
  ASSERT_TRUE(list.HandleAllocated());
  // At least two icons are needed: the checks below expect index 0 for an unknown file and 1 for a
  // folder.
  EXPECT_GE(list.Count(), 2);
  EXPECT_EQ(list.FileIconIndexGet("C:\\data\\file.unknownextension"), 0);
  // Uses the temporary folder because it exists on any machine, whereas the unknown file above is
  // only a name.
  EXPECT_EQ(list.FileIconIndexGet(std::filesystem::temp_directory_path().string()), 1);
  TIcon icon;
  list.FileIconGet("readme.unknownextension", &icon);
  // A null icon has to be accepted.
  list.FileIconGet("readme.txt", nullptr);

  // The writer notes the names of the properties an object wants stored. The list holds images yet
  // must define none, because the icons belong to the system and would otherwise end up in every
  // saved form.
  TFiler writer(true);
  list.DefineProperties(&writer);
  EXPECT_TRUE(writer.Defined.empty());
  EXPECT_TRUE(list.HandleAllocated());
  // Kept to show that the large size comes from another image list and is not the same one
  // rescaled.
  HIMAGELIST small = list.Handle();
  list.ImageSizeSet(sis_Large);
  EXPECT_NE(list.Handle(), small);
  EXPECT_EQ(list.Width(), 32);

  TImageList own(nullptr);  // an ordinary list stores its images
  own.AddImage(QIcon());
  TFiler writer2(true);
  own.DefineProperties(&writer2);
  EXPECT_EQ(writer2.Defined.size(), 1u);
}

TEST(UtilityWindow, ReleasedLaterAndSurvivesAFailingHandler) {
  EnsureApplication();
  // A local class cannot use the automatic variables of its function, hence the statics. They keep
  // their values between runs, so both are reset below before use.
  static bool destroyed;
  static int errors;
  destroyed = false;
  errors = 0;
  struct Window : TUtilityWindow {
    ~Window() override { destroyed = true; }
    // Two private messages test the window procedure: the first one throws, the second answers 42,
    // and everything else takes the normal path.
    void WndProc(TMessage& m) override {
      if (m.Msg == WM_USER) throw Exception("boom");
      if (m.Msg == WM_USER + 1) m.Result = 42;
      else TUtilityWindow::WndProc(m);
    }
  };
  struct Catcher {
    void Caught(TObject*, const std::exception&) { ++errors; }
  } catcher;
  vcl::Application->OnException = Method<&Catcher::Caught>(&catcher);
  auto* w = new Window;
  HWND h = w->Handle();
  // The exception goes to the application's handler and does not travel through SendMessageA,
  // which returns 0.
  EXPECT_EQ(SendMessageA(h, WM_USER, 0, 0), 0);
  EXPECT_EQ(errors, 1);
  // The window still answers after the failed message.
  EXPECT_EQ(SendMessageA(h, WM_USER + 1, 0, 0), 42);
  // Release only schedules the destruction, so a window can call it from its own handler. The
  // object goes once messages are pumped, and w must not be used after that.
  w->Release();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(PumpUntil([] { return destroyed; }, 5s));
  // The handle must be invalid and the old answer gone; either one left over fails the check.
  EXPECT_FALSE(IsWindow(h) || SendMessageA(h, WM_USER + 1, 0, 0) == 42);
  // The catcher is a local object, so the application must let go of it before the test returns.
  vcl::Application->OnException = nullptr;
}

// ---- panels, radio group and bars ---------------------------------------------------------------
struct Panels : ShownForm {};

TEST_F(Panels, SizablePanelHitsItsEdgesAndCorners) {
  auto* panel = new TPanelQVCL(form);
  panel->SetParent(form);
  panel->SetBounds(50, 50, 30, 100);
  // Takes panel coordinates and converts them, because WM_NCHITTEST carries a screen position.
  auto hit = [&](int x, int y) {
    TPoint s = panel->ClientToScreen({x, y});
    return panel->Perform(WM_NCHITTEST, 0, PointToLParam(s.x, s.y));
  };
  // The panel is 30 wide, so corners reach 15 pixels along the edges: on the top edge x = 10 is
  // still top left and x = 20 already top right. On the left edge y = 90 is within 15 of the
  // bottom and counts as a corner, while y = 50 is plain left.
  struct {
    int x, y;
    LRESULT expected;
  } cases[] = {
      {10, 2, HTTOPLEFT},   // the corner length is half the width here
      {20, 2, HTTOPRIGHT},  {1, 50, HTLEFT},      {28, 50, HTRIGHT},   {14, 98, HTBOTTOMLEFT},
      {2, 90, HTBOTTOMLEFT}, {15, 50, HTCLIENT}, {29, 99, HTBOTTOMRIGHT},
  };
  // The expected hits depend on this exact size, so the test stops if the form has adjusted it.
  ASSERT_EQ(panel->Width(), 30);
  ASSERT_EQ(panel->Height(), 100);
  for (auto c : cases) EXPECT_EQ(hit(c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST_F(Panels, BorderlessRadioGroupGivesTheButtonsTheCaptionSpace) {
  auto* group = new TRadioGroupQVCL(form);
  group->SetParent(form);
  group->SetBounds(10, 10, 150, 90);
  group->SetCaption("Mode");
  group->Items()->Add("One");
  group->Items()->Add("Two");
  group->SetItemIndex(1);
  // Measured inside the group, so the distance from the top is the room taken by the caption.
  int framedTop = group->Buttons().at(0)->y();
  EXPECT_GT(framedTop, 10);
  group->BorderVisibleSet(false);
  EXPECT_LT(group->Buttons().at(0)->y(), framedTop);
  EXPECT_LE(group->Buttons().at(0)->y(), 2);
  // Moving the buttons must not lose the selection.
  EXPECT_TRUE(static_cast<QRadioButton*>(group->Buttons().at(1))->isChecked());
}

// A new bar shows its edge's cursor before anyone sets its edge.
TEST_F(Panels, NewBarsHaveTheirEdgesCursor) {
  // Neither bar has a parent yet, so the edge and cursor come from construction alone.
  auto* size = new TParentSizeBar(form);
  EXPECT_EQ(size->AlignGet(), alRight);
  EXPECT_EQ(size->Cursor(), crHSplit);
  auto* drag = new TParentDragBar(form);
  EXPECT_EQ(drag->AlignGet(), alTop);
  EXPECT_EQ(drag->Cursor(), crSizeAll);
  EXPECT_EQ(drag->Height(), 15);
}

TEST_F(Panels, SizeBarKeepsTheFarEdgeAndTheMinimum) {
  auto* panel = new TPanel(form);
  panel->SetParent(form);
  panel->SetAlign(alLeft);
  // The width has to be set before the bar gets its parent, because the bar takes the size it
  // finds then as its default.
  panel->SetWidth(120);
  auto* bar = new TParentSizeBar(form);
  bar->AlignSet(alRight);
  bar->SetParent(panel);
  EXPECT_EQ(bar->ParentSizeDefault(), 120);  // learnt when it got its parent
  EXPECT_EQ(bar->Cursor(), crHSplit);
  // A bar on the right edge moves that edge only, so the panel's left stays at 0.
  bar->ParentSizeSet(200);
  EXPECT_EQ(panel->Left(), 0);
  EXPECT_EQ(panel->Width(), 200);
  bar->ParentSizeMinSet(150);
  bar->ParentSizeMinSet(-5);  // ignored
  EXPECT_EQ(bar->ParentSizeMin(), 150);
  // Setting the width directly goes past the bar. The minimum is applied only when ParentUpdate
  // runs, which raises 90 to 150.
  panel->SetWidth(90);
  bar->ParentUpdate();
  EXPECT_EQ(panel->Width(), 150);
  bar->Perform(WM_LBUTTONDBLCLK, MK_LBUTTON, 0);  // default 120 is below the minimum: nothing
  EXPECT_EQ(panel->Width(), 150);

  // On a bottom-aligned panel a top bar keeps the panel's bottom edge on the form's.
  auto* bottom = new TPanel(form);
  bottom->SetParent(form);
  bottom->SetAlign(alBottom);
  bottom->SetHeight(60);
  auto* top = new TParentSizeBar(form);
  top->AlignSet(alTop);
  top->SetParent(bottom);
  EXPECT_EQ(top->Cursor(), crVSplit);
  // Taken before the resize: growing from 60 to 100 has to move the top up by 40 while this sum
  // stays the same.
  int formBottom = bottom->Top() + bottom->Height();
  top->ParentSizeSet(100);
  EXPECT_EQ(bottom->Height(), 100);
  EXPECT_EQ(bottom->Top() + bottom->Height(), formBottom);

  // Alignments other than the four edges are ignored; a chosen cursor stays.
  top->AlignSet(alClient);
  EXPECT_EQ(top->AlignGet(), alTop);
  top->SetCursor(crHandPoint);
  // Changing the edge would normally set a split cursor, but a cursor chosen by the caller is left
  // alone.
  top->AlignSet(alLeft);
  EXPECT_EQ(top->Cursor(), crHandPoint);
}

TEST_F(Panels, BarPressesThatDoNotSize) {
  auto* panel = new TPanel(form);
  panel->SetParent(form);
  panel->SetAlign(alLeft);
  panel->SetWidth(120);
  auto* bar = new TParentSizeBar(form);
  bar->SetParent(panel);
  struct Counter {
    int n = 0;
    void Down(TObject*, TMouseButton, TShiftState, int, int) { ++n; }
  } counter;
  bar->OnMouseDown = Method<&Counter::Down>(&counter);
  // No button is held, so a size loop would end at once; the width stays either way,
  // and every press reaches the event.
  bar->Perform(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, 0);
  bar->Perform(WM_RBUTTONDOWN, MK_RBUTTON, 0);
  // A panel that fills its parent has no free edge to move, yet the press must still reach the
  // event.
  panel->SetAlign(alClient);
  bar->Perform(WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(counter.n, 3);
}

// ---- header control ---------------------------------------------------------------------------------
TEST_F(Panels, HeaderSectionsFitTheClientWidth) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  header->SetWidth(300);
  ASSERT_EQ(header->Width(), 400);  // aligned to the top of the form
  // The minimum defaults to 0, so at first nothing limits how far a section may shrink.
  auto add = [&](const char* text, int minWidth = 0) {
    THeaderSection* s = header->Sections()->Add();
    s->Text = text;
    s->MinWidth = minWidth;
    return s;
  };
  THeaderSection* narrow = add("N");
  THeaderSection* wide1 = add("A caption much wider than its share of the header");
  THeaderSection* wide2 = add("Another caption much wider than its share too");
  header->SectionsWidthFitClient();
  int narrowWidth = header->SectionWidthPreferred(narrow);
  EXPECT_EQ(narrow->Width(), narrowWidth);  // narrower than the common width: kept
  // What the narrow section leaves over is shared equally by the two that want more.
  EXPECT_EQ(wide1->Width(), wide2->Width());
  EXPECT_LE(wide2->Right(), 400);
  // The shares are whole pixels, so a few may stay unused at the right end, but the sections must
  // not run past the header.
  EXPECT_GE(wide2->Right(), 400 - 3);

  // Minimum widths that cannot fit together: the fitting ends and keeps every minimum.
  for (THeaderSection* s : {narrow, wide1, wide2}) s->MinWidth = 180;
  // Three times 180 is 540, which 400 pixels cannot hold. The loop has to stop anyway, and the
  // sections then extend beyond the header.
  header->SectionsWidthFitClient();
  for (THeaderSection* s : {narrow, wide1, wide2}) EXPECT_GE(s->Width(), 180);
}

TEST_F(Panels, HeaderRefusesTrackingFixedSectionsAndDragsUntilRelease) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  THeaderSection* fixed = header->Sections()->Add();
  // Equal minimum and maximum leave no width to choose, which is what makes the section fixed.
  fixed->MinWidth = fixed->MaxWidth = 60;
  fixed->SetWidth(60);
  header->Sections()->Add();
  // Delivers a header notification the way the window's parent would pass it on. The result is the
  // answer to the window: 1 refuses the action and 0 allows it.
  auto notify = [&](UINT code, int item) {
    NMHEADERA n{{header->Handle(), 0, code}, item, 0, nullptr};
    return header->Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  };
  EXPECT_EQ(notify(HDN_BEGINTRACK, 0), 1);
  EXPECT_EQ(notify(HDN_BEGINTRACK, 1), 0);

  struct Refuser {
    int asked = 0;
    void Begin(THeaderControl*, THeaderSection*, bool& allow) {
      ++asked;
      allow = false;
    }
  } refuser;
  header->OnSectionDragBegin = Method<&Refuser::Begin>(&refuser);
  EXPECT_EQ(notify(HDN_BEGINDRAG, 1), 1);
  // Without a handler nothing would object, so the refusal that follows can only be the remembered
  // one. The asked count of 1 shows that the handler was not consulted twice.
  header->OnSectionDragBegin = nullptr;
  EXPECT_EQ(notify(HDN_BEGINDRAG, 1), 1);  // still refused until the mouse is released
  EXPECT_EQ(refuser.asked, 1);
  // The release ends the refusal. It concerns the whole header, so no section index is given.
  notify(NM_RELEASEDCAPTURE, -1);
  EXPECT_EQ(notify(HDN_BEGINDRAG, 1), 0);
  // The fixed section is 60 wide, so x = 65 lies 5 pixels inside the second one.
  EXPECT_EQ(header->SectionAtPoint({fixed->Width() + 5, 5}), header->Sections()->Items(1));
}

// A window that answers no margin of its own; records the margin it is given.
struct MarginlessHeader : THeaderControlQVCL {
  using THeaderControlQVCL::THeaderControlQVCL;
  // Starts at -1, so a margin of 0 could be told from none given at all.
  int given = -1;
  // The query is answered here with 0 and goes no further, which forces the control to fall back
  // on system metrics. Setting the margin is noted and then handled normally.
  void Dispatch(TMessage& m) override {
    if (m.Msg == HDM_GETBITMAPMARGIN) {
      m.Result = 0;
      return;
    }
    if (m.Msg == HDM_SETBITMAPMARGIN) given = static_cast<int>(m.WParam);
    THeaderControlQVCL::Dispatch(m);
  }
};

TEST_F(Panels, HeaderBitmapMarginFromTheWindowOrTheSystemAndKeptAcrossWindows) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  // Remembered because changing the margin has to recreate the window.
  HWND first = header->Handle();
  EXPECT_EQ(header->BitmapMargin(), static_cast<int>(header->Perform(HDM_GETBITMAPMARGIN, 0, 0)));
  EXPECT_GE(header->BitmapMargin(), 1);
  header->BitmapMarginSet(11);
  EXPECT_NE(header->Handle(), first);  // a new window, given the margin
  EXPECT_EQ(header->Perform(HDM_GETBITMAPMARGIN, 0, 0), 11);

  auto* bare = new MarginlessHeader(form);
  bare->SetParent(form);
  // The margin is settled when the window is created, so the window is made before it is read.
  bare->HandleNeeded();
  EXPECT_EQ(bare->BitmapMargin(), 3 * GetSystemMetrics(SM_CXEDGE));
  EXPECT_EQ(bare->given, bare->BitmapMargin());
}

TEST_F(Panels, HeaderPreferredWidthCountsTextImageAndMargins) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  header->BitmapMarginSet(5);
  auto* images = new TCustomImageList(20, 16);
  QPixmap pixmap(20, 16);
  pixmap.fill(Qt::red);
  images->AddImage(QIcon(pixmap));
  // Two images give the valid indexes 0 and 1, so index 2 in the table below has no image.
  images->AddImage(QIcon(pixmap));
  header->SetImages(images);
  THeaderSection* s = header->Sections()->Add();
  // The preferred width adds room for two letters x to the text, measured here in the header's own
  // font.
  int text = header->TextWidth("Namexx");
  struct Case {
    const char* text;
    int image;
    THeaderSectionStyle style;
    int expected;
  };
  // An image adds its width of 20 and the margin of 5 on both sides, 30 in all. An index outside
  // the list adds nothing, an empty section needs 0, and an owner-drawn one reports -1 because its
  // content is not known.
  for (const Case& c : {Case{"Name", -1, hsText, text}, Case{"Name", 1, hsText, text + 20 + 2 * 5},
                        Case{"Name", 2, hsText, text}, Case{"", 0, hsText, 20 + 2 * 5}, Case{"", -1, hsText, 0},
                        Case{"Name", 0, hsOwnerDraw, -1}}) {
    s->Text = c.text;
    s->ImageIndex = c.image;
    s->Style = c.style;
    EXPECT_EQ(header->SectionWidthPreferred(s), c.expected) << c.text << " image " << c.image;
  }
  // An owner-drawn section keeps its width when the sections are fitted to their texts.
  s->SetWidth(77);
  header->SectionsWidthAutoSize();
  EXPECT_EQ(s->Width(), 77);

  // Reads the image from the model behind the Qt header, so the check covers what is displayed and
  // not just the section's fields.
  auto shownImage = [&] {
    return static_cast<QHeaderView*>(header->Widget())->model()->headerData(0, Qt::Horizontal, Qt::DecorationRole);
  };
  s->ImageIndex = 1;
  header->SectionsUpdate();
  EXPECT_TRUE(shownImage().isValid());
  // The header still refers to the list at this point and has to drop the pointer by itself.
  delete images;  // the header forgets it
  s->Text = "Name";
  s->Style = hsText;
  EXPECT_EQ(header->Images(), nullptr);
  // Image index 1 is still set, but without a list it counts as no image.
  EXPECT_EQ(header->SectionWidthPreferred(s), text);
  EXPECT_FALSE(shownImage().isValid());
}

TEST_F(Panels, HeaderHintsOnlyForCutOffSectionTexts) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  header->Hint = "control hint";
  header->ShowHint = true;
  auto add = [&](const char* text, int width) {
    THeaderSection* s = header->Sections()->Add();
    s->Text = text;
    s->SetWidth(width);
    return s;
  };
  THeaderSection* cut = add("A caption far too long for its section", 60);
  // Too narrow for almost anything, but there is no text to reveal, so the control's own hint must
  // stay.
  THeaderSection* empty = add("", 2);
  // The three widths 60, 2 and 298 add up to 360, which is where the next section starts.
  THeaderSection* whole = add("Id", 298);
  // Wide enough for its text, but starting at 360 of 400 the header cuts it off.
  THeaderSection* beyond = add("Past the edge", 0);
  beyond->SetWidth(header->SectionWidthPreferred(beyond));
  ASSERT_EQ(beyond->Left(), 360);
  ASSERT_GT(beyond->Right(), header->ClientRect().Right);
  // Plays the application's part when a hint is due: the request comes in with the control's hint
  // filled in and the pointer one pixel inside the section, and the header may change it.
  auto show = [&](THeaderSection* s) {
    THintInfo info;
    info.HintStr = header->Hint;
    info.CursorPos = {s->Left() + 1, 5};
    header->Perform(CM_HINTSHOW, 0, reinterpret_cast<LPARAM>(&info));
    return info;
  };
  THintInfo info = show(cut);
  EXPECT_EQ(info.HintStr, cut->Text);
  TPoint below = header->ClientToScreen({cut->Left(), header->Height()});
  EXPECT_EQ(info.HintPos.x, below.x);
  EXPECT_EQ(info.HintPos.y, below.y);
  // A section's hint also asks to be shown again after 1000 ms; when the control's hint is kept,
  // the timeout stays at 0.
  EXPECT_EQ(info.ReshowTimeout, 1000);
  EXPECT_EQ(show(whole).HintStr, "control hint");
  EXPECT_EQ(show(whole).ReshowTimeout, 0);
  EXPECT_EQ(show(beyond).HintStr, beyond->Text);
  EXPECT_EQ(show(empty).HintStr, "control hint");

  // Hovering asks the same way: the tip shows the cut-off text.
  QWidget* viewport = static_cast<QAbstractScrollArea*>(header->Widget())->viewport();
  QPoint at(cut->Left() + 5, 5);
  QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
  QCoreApplication::sendEvent(viewport, &help);
  EXPECT_EQ(QToolTip::text().toStdString(), cut->Text.c_str());
  // Shown below the section, not at the cursor.
  QWidget* tip = nullptr;
  // Qt has no public access to its tip window, so it is looked up among the top-level widgets by
  // class name. Hidden ones are skipped because an old tip may still exist.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
  ASSERT_NE(tip, nullptr);
  EXPECT_GE(tip->y(), below.y);
  // The pointer is 5 pixels inside the section and the tip starts at the section's left edge, so
  // it must lie left of the pointer.
  EXPECT_LT(tip->x(), viewport->mapToGlobal(at).x());
  // The tip is shared by the whole application and would otherwise stay up for later tests.
  QToolTip::hideText();
}

// Records what the menu knows while it is open, instead of opening.
struct SectionMenu : THeaderSectionPopupMenu {
  using THeaderSectionPopupMenu::THeaderSectionPopupMenu;
  int opened = 0, widthWhileOpen = 0;
  TPoint at;
  THeaderControl* header = nullptr;
  THeaderSection* section = nullptr;
  // The header, the section and the widened width have to be read here, because the width is
  // restored as soon as this call returns.
  void Popup(int x, int y) override {
    ++opened;
    at = {x, y};
    header = HeaderControl();
    section = Section();
    widthWhileOpen = section ? section->Width() : 0;
  }
};

TEST_F(Panels, HeaderSectionMenuOpensBelowTheClickedSectionWidenedToItsText) {
  auto* header = new THeaderControlQVCL(form);
  header->SetParent(form);
  THeaderSection* first = header->Sections()->Add();
  first->Text = "A";
  first->SetWidth(80);
  THeaderSection* narrow = header->Sections()->Add();
  narrow->Text = "A caption wider than its section";
  narrow->SetWidth(40);
  auto* menu = new SectionMenu(form);
  header->DropdownMenuSet(menu);
  header->DropdownAutoWidth = true;
  // The click goes to the viewport, since a Qt header is a scroll area and receives its mouse
  // events there. The middle of the section keeps clear of the edges that would start a resize.
  auto click = [&](THeaderSection* s) {
    QWidget* viewport = static_cast<QAbstractScrollArea*>(header->Widget())->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(s->Left() + s->Width() / 2, 5));
  };
  click(narrow);
  ASSERT_EQ(menu->opened, 1);
  EXPECT_EQ(menu->header, header);
  EXPECT_EQ(menu->section, narrow);
  // The first section is 80 wide, so the clicked one starts at x = 80.
  TPoint below = header->ClientToScreen({80, header->Height()});
  EXPECT_EQ(menu->at.x, below.x);
  EXPECT_EQ(menu->at.y, below.y);
  EXPECT_EQ(menu->widthWhileOpen, header->SectionWidthPreferred(narrow));
  EXPECT_EQ(narrow->Width(), 40);  // given back when the menu closed

  click(first);  // wide enough already
  EXPECT_EQ(menu->section, first);
  EXPECT_EQ(menu->widthWhileOpen, 80);

  // The menu does not keep a control that is gone, nor the control a menu that is gone.
  delete header;
  EXPECT_EQ(menu->HeaderControl(), nullptr);
  EXPECT_EQ(menu->Section(), nullptr);
  // A second header checks the opposite direction, with the menu deleted while a header still uses
  // it.
  auto* other = new THeaderControlQVCL(form);
  other->DropdownMenuSet(menu);
  delete menu;
  EXPECT_EQ(other->DropdownMenu(), nullptr);

  qvcl::QComCtrl::RegisterOnPage("Header page");
  auto registered = vcl::RegisteredComponents();
  EXPECT_NE(std::find(registered.begin(), registered.end(),
                      std::pair<AnsiString, AnsiString>{"Header page", "THeaderSectionPopupMenu"}),
            registered.end());
}

TEST_F(Panels, ScreenLockIsCounted) {
  // With no lock held there is nothing to release.
  EXPECT_THROW(WindowLockUpdate(false), EFormQVCL);
  EXPECT_TRUE(WindowLockUpdate(true));
  EXPECT_EQ(WindowUpdateLockGet(), GetDesktopWindow());
  EXPECT_FALSE(form->Widget()->updatesEnabled());
  // The second lock only raises the count to 2, so the first release below must leave the screen
  // locked.
  EXPECT_TRUE(WindowLockUpdate(true));
  WindowLockUpdate(false);
  EXPECT_EQ(WindowUpdateLockGet(), GetDesktopWindow());  // still held: one unlock to go
  WindowLockUpdate(false);
  EXPECT_EQ(WindowUpdateLockGet(), nullptr);
  EXPECT_TRUE(form->Widget()->updatesEnabled());
  try {
    WindowLockUpdate(false);
    FAIL();
  } catch (const EFormQVCL& e) {
    EXPECT_STREQ(e.what(), "QForms.WindowLockUpdate: Mis-matched calls.");
  }
  // A lock the desktop refuses is not counted.
  ASSERT_TRUE(LockWindowUpdate(form->Handle()));
  // Windows lets only one window be locked at a time, so the form's lock taken above makes this
  // request fail.
  EXPECT_FALSE(WindowLockUpdate(true));
  LockWindowUpdate(nullptr);
  // Had the refused request been counted, this release would have found something to undo and not
  // thrown.
  EXPECT_THROW(WindowLockUpdate(false), EFormQVCL);
  EXPECT_EQ(WindowStateFromHandle(form->Handle()), wsNormal);
}

TEST_F(Panels, SystemMenuOfAMaximizedFormOffersMinimizeAndRestore) {
  EXPECT_EQ(FormWindowMenuText(form, SC_CLOSE), "&Close");
  form->SetWindowState(wsMaximized);
  ASSERT_TRUE(PumpUntil([&] { return form->WindowState() == wsMaximized; }, 5s));
  std::vector<std::string> enabled;
  // Tracking the menu blocks until something is chosen, so the choice is made by a timer that runs
  // inside the menu's own event loop. It has to be started before the call.
  QTimer chooser;
  QObject::connect(&chooser, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<::QMenu*>(QApplication::activePopupWidget());
    // The first ticks may come before the menu is open.
    if (!menu) return;
    for (QAction* a : menu->actions())
      if (!a->isSeparator() && a->isEnabled()) enabled.push_back(a->text().toStdString());
    for (QAction* a : menu->actions())
      if (a->text() == "&Restore") menu->setActiveAction(a);
    // Return triggers the active entry and closes the menu, which lets the tracking call come
    // back.
    QTest::keyClick(menu, Qt::Key_Return);
  });
  chooser.start(10);
  EXPECT_TRUE(FormWindowMenuTrack(form, 0, form->ClientToScreen({10, 10})));
  chooser.stop();
  // For a maximized form the entries that are not offered are disabled, so they do not appear in
  // this list.
  EXPECT_EQ(enabled, (std::vector<std::string>{"&Restore", "Mi&nimize", "&Close\tAlt+F4"}));
  EXPECT_TRUE(PumpUntil([&] { return form->WindowState() == wsNormal; }, 5s));
}

TEST_F(Panels, ComboScrollBarAndStaticTextVariants) {
  auto* combo = new TComboBoxQVCL(form);
  combo->SetParent(form);
  combo->DropListWidthMinSet(-10);
  // A negative minimum is stored as 0.
  EXPECT_EQ(combo->DropListWidthMin(), 0);
  combo->DropListWidthMinSet(300);
  EXPECT_EQ(combo->Perform(CB_GETDROPPEDWIDTH), 300);
  combo->EditReadOnlySet(true);
  // Typing goes into the line edit inside the combo box, so the read-only state has to arrive
  // there.
  EXPECT_TRUE(combo->Widget()->findChild<QLineEdit*>()->isReadOnly());

  auto* bar = new TScrollBarQVCL(form);
  bar->SetParent(form);
  // Each button is switched on its own: sbe_Min stands for the first arrow, asked for with true,
  // and sbe_Max for the second.
  struct {
    TScrollButtons buttons;
    bool up, down;
  } cases[] = {{{sbe_Max}, false, true}, {{sbe_Min}, true, false}, {{}, false, false}, {{sbe_Min, sbe_Max}, true, true}};
  for (auto c : cases) {
    bar->ButtonsSet(c.buttons);
    EXPECT_EQ(bar->ArrowEnabled(true), c.up);
    EXPECT_EQ(bar->ArrowEnabled(false), c.down);
  }

  auto* text = new TStaticTextQVCL(form);
  text->SetParent(form);
  TPoint p = text->ClientToScreen({2, 2});
  EXPECT_EQ(text->Perform(WM_NCHITTEST, 0, PointToLParam(p.x, p.y)), HTCLIENT);
  text->OptionsQVclSet({sto_MouseTransparent});
  // A transparent answer makes Windows offer the mouse to the window underneath.
  EXPECT_EQ(text->Perform(WM_NCHITTEST, 0, PointToLParam(p.x, p.y)), HTTRANSPARENT);
}

TEST_F(Panels, ListBoxColumnsPopupAndFocus) {
  auto* list = new TListBoxQVCL(form);
  list->SetParent(form);
  list->SetBounds(10, 10, 120, 80);
  for (const char* s : {"one", "two", "three", "four"}) list->Items()->Add(s);
  list->SetColumns(3);
  EXPECT_EQ(list->Extensions()->ColumnWidthGet(), 0);  // columns by count: no width of its own
  // A fixed column width and a column count exclude each other, so setting 80 resets the count to
  // 0. The window is recreated for it, and the four items have to survive that.
  list->Extensions()->ColumnWidthSet(80);
  EXPECT_EQ(list->Columns(), 0);
  EXPECT_EQ(list->Extensions()->ColumnWidthGet(), 80);
  EXPECT_EQ(list->ColumnWidthPixels(), 80);  // the new window got it
  EXPECT_EQ(list->Items()->Count(), 4);

  auto* edit = new TEdit(form);
  edit->SetParent(form);
  edit->SetBounds(200, 10, 60, 24);
  // Refused until lbeo_Popup is set, since an ordinary list stays inside its parent.
  EXPECT_THROW(list->Extensions()->PopupBelow(edit, lpa_Center), EListBoxExtensionsQVCL);
  list->Extensions()->OptionsSet({lbeo_Popup, lbeo_NoMouseFocus});
  list->Extensions()->PopupBelow(edit, lpa_Center);  // 60 pixels wider: 30 to the left
  // The bottom left corner of the edit: its top of 10 plus its height of 24 is 34.
  TPoint corner = form->ClientToScreen({200, 34});
  EXPECT_EQ(list->Left(), corner.x - 30);
  EXPECT_EQ(list->Top(), corner.y);

  // A click on the list leaves the keyboard with the edit.
  form->Widget()->activateWindow();
  edit->SetFocus();
  // Activation and focus arrive through events, so the test waits until the edit really has the
  // focus before clicking.
  ASSERT_TRUE(PumpUntil([&] { return edit->Focused(); }, 5s));
  list->Perform(WM_LBUTTONDOWN, MK_LBUTTON, PointToLParam(5, 5));
  // Takes the focus between press and release, as a click would; it has to be back at the edit
  // after the release.
  list->SetFocus();
  list->Perform(WM_LBUTTONUP, 0, PointToLParam(5, 5));
  EXPECT_TRUE(PumpUntil([&] { return edit->Focused(); }, 5s));
}

// A list box with a sizing frame answers the edge under the pointer; inside it is client area.
TEST_F(Panels, ListBoxSizingFrameAndColumnScrollBar) {
  auto* list = new TListBoxQVCL(form);
  list->SetParent(form);
  list->SetBounds(10, 10, 120, 80);
  auto hit = [&](int x, int y) {
    TPoint p = list->ClientToScreen({x, y});
    return list->Perform(WM_NCHITTEST, 0, PointToLParam(p.x, p.y));
  };
  // Without lbeo_Resize even the outermost pixels are client area.
  EXPECT_EQ(hit(1, 1), HTCLIENT);
  EXPECT_FALSE(GetWindowLongA(list->Handle(), GWL_STYLE) & WS_THICKFRAME);
  list->Extensions()->OptionsSet({lbeo_Resize});
  EXPECT_TRUE(GetWindowLongA(list->Handle(), GWL_STYLE) & WS_THICKFRAME);
  // The list is 120 by 80, so 118 and 78 are 2 pixels from the far edges. The point 4,4 already
  // lies inside, which limits the thickness of the frame.
  const struct {
    int x, y;
    LRESULT expected;
  } cases[] = {{1, 1, HTTOPLEFT},  {60, 1, HTTOP},        {118, 1, HTTOPRIGHT}, {1, 40, HTLEFT},
               {118, 40, HTRIGHT}, {1, 78, HTBOTTOMLEFT}, {60, 78, HTBOTTOM},  {118, 78, HTBOTTOMRIGHT},
               {60, 40, HTCLIENT}, {4, 4, HTCLIENT}};
  for (const auto& c : cases) EXPECT_EQ(hit(c.x, c.y), c.expected) << c.x << "," << c.y;

  // With columns, a resize takes the window's horizontal scroll bar away.
  EXPECT_TRUE(GetWindowLongA(list->Handle(), GWL_STYLE) & WS_HSCROLL);
  list->Extensions()->ColumnWidthSet(40);
  // The width really changes, from 120 to 140; setting the same bounds again would not count as a
  // resize.
  list->SetBounds(10, 10, 140, 80);
  // The scroll bar goes only after events have been handled, so the style is polled.
  EXPECT_TRUE(PumpUntil([&] { return !(GetWindowLongA(list->Handle(), GWL_STYLE) & WS_HSCROLL); }, 5s));
  // Removing the scroll bar must not cost the list its columns.
  EXPECT_TRUE(GetWindowLongA(list->Handle(), GWL_STYLE) & LBS_MULTICOLUMN);
}
