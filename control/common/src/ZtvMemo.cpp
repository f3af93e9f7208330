#include <common/FormBuild.h>
#include <common/ZBrowser.h>
#include <common/ZtvMemo.h>

#include <vcl/Dialogs.h>
#include <vcl/Windows.h>

#include <algorithm>

#include <strings.h>

namespace ZtvMemo {

using FormBuild::Place;
using qvcl::stl_Bottom;
using qvcl::TRichEditQVCL;

// ---- the text window base ----------------------------------------------------------------------------------
TZtvMemo::TZtvMemo(TComponent* owner) : TForm(owner) {
  FMemo = new TRichEditQVCL(this);
  FMemo->SetName("FMemo");
  FMemo->SetParent(this);
  FMemo->SetReadOnly(true);
  FMemo->OnKeyDown = Method<&TZtvMemo::MemoKeyDown>(this);
  // Escape closes the window from any of its controls.
  KeyPreview = true;
  OnKeyPress = Method<&TZtvMemo::FormKeyPress>(this);
  Timer = new TTimer(this);
  Timer->SetEnabled(false);
  Timer->SetInterval(1000);
  OnClose = Method<&TZtvMemo::FormClose>(this);
}

void TZtvMemo::FormClose(TObject*, TCloseAction& action) {
  Timer->SetEnabled(false);
  action = caHide;
}

void TZtvMemo::FormKeyPress(TObject*, char& key) {
  if (key != 27) return;
  key = 0;
  Close();
}

void TZtvMemo::MemoKeyDown(TObject*, WORD& key, TShiftState) {
  if (key != VK_ESCAPE) return;
  key = 0;
  Close();
}

void TZtvMemo::ErrorShow(const AnsiString& text, int, int) { ShowMessage(text); }

namespace {
// Text windows whose box is up: the box is modal, and the other windows' ticks go on under it.
int g_errorsShown = 0;
}  // namespace

void TZtvMemo::ErrorClose(const AnsiString& text) {
  Timer->SetEnabled(false);
  // A board that vanishes under a pipe view and a log viewer fails both windows' ticks: the
  // first box says it, and a window that fails while it is up closes without a second one.
  if (g_errorsShown == 0) {
    ++g_errorsShown;
    try {
      ErrorShow(text, Left() + Width() / 2 - 180, Top() + Height() / 2 - 80);
    } catch (...) {
      --g_errorsShown;
      throw;
    }
    --g_errorsShown;
  }
  Close();
}

void TZtvMemo::CursorToEnd() {
  std::int32_t end = FMemo->Extensions()->TextLengthChars();
  FMemo->Extensions()->SelRangeSet({end, end});
}

bool TZtvMemo::IsCursorAtEnd() {
  CHARRANGE range = FMemo->Extensions()->SelRangeGet();
  std::int32_t end = FMemo->Extensions()->TextLengthChars();
  return range.cpMin == range.cpMax && range.cpMax >= end;
}

bool TZtvMemo::IsViewAtEnd() {
  if (!FMemo->HandleAllocated()) return true;
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
  if (!GetScrollInfo(FMemo->Handle(), SB_VERT, &info)) return true;
  return info.nPos + static_cast<int>(std::max<UINT>(info.nPage, 1)) > info.nMax;
}

// ---- the pipe view -----------------------------------------------------------------------------------------
TViewMemo::TViewMemo(TComponent* owner) : TZtvMemo(owner) {
  SetName("ViewMemo");
  SetBounds(0, 0, 673, 500);
  BottomPanel = Place(this, new TPanel(this), "BottomPanel", 0, 459, 673, 41);
  BottomPanel->SetAlign(alBottom);
  BottomPanel->SetCaption("");
  MemoRefresh = Place(BottomPanel, new TButton(this), "MemoRefresh", 8, 8, 75, 25);
  MemoRefresh->SetCaption("Re&fresh");
  MemoRefresh->OnClick = Method<&TViewMemo::MemoRefreshClick>(this);
  GoEndBtn = Place(BottomPanel, new TButton(this), "GoEndBtn", 92, 8, 75, 25);
  GoEndBtn->SetCaption("&Goto End");
  GoEndBtn->OnClick = Method<&TViewMemo::MemoGoEndClick>(this);
  ViewCB = Place(BottomPanel, new TCheckBox(this), "ViewCB", 184, 12, 190, 17);
  ViewCB->SetCaption("View Control Characters");
  ViewCB->OnClick = Method<&TViewMemo::ViewCBClick>(this);
  ViewCBOption = Place(BottomPanel, new TCheckBox(this), "ViewCBOption", 384, 12, 130, 17);
  ViewCBOption->SetCaption("Include Cr/Lf");
  ViewCBOption->SetEnabled(false);
  ViewCBOption->OnClick = Method<&TViewMemo::ViewCBOptionClick>(this);
  FMemo->SetAlign(alClient);
  FMemo->Font()->SetName("Courier New");
  FMemo->Font()->SetHeight(-13);
  FMemo->PlainText = true;
  FMemo->HideSelection = false;
  FMemo->OnSelectionChange = Method<&TViewMemo::SelectionChange>(this);
  // The text is read-only, so nothing could be undone: without a history the lines that fall
  // off the top are freed instead of kept for undoing, and every update costs less.
  FMemo->Extensions()->UndoLimitSet(0);
  Timer->SetOnTimer(Method<&TViewMemo::TimedUpdate>(this));
  memoWndProc_ = FMemo->WindowProc;
  FMemo->WindowProc = Method<&TViewMemo::MemoWndProc>(this);
}

namespace {
// Posted to the text after a resize of a view that follows its pipe.
constexpr UINT kFollowAfterResize = WM_USER + 0x2A1;
}  // namespace

void TViewMemo::MemoWndProc(TMessage& message) {
  if (message.Msg == kFollowAfterResize) {
    if (IsCursorAtEnd()) FMemo->Extensions()->ScrollTo(stl_Bottom);
    GoEndBtnUpdate();
    return;
  }
  // A view that follows its pipe goes on following whatever its size. Its text is laid out for
  // the new size only after this message, so the end is sought once that is done.
  if (message.Msg == WM_SIZE && !ObjectName.empty() && FMemo->HandleAllocated() && IsCursorAtEnd() && IsViewAtEnd())
    PostMessageA(FMemo->Handle(), kFollowAfterResize, 0, 0);
  memoWndProc_(message);
}

void TViewMemo::FormClose(TObject* sender, TCloseAction& action) {
  TZtvMemo::FormClose(sender, action);
  Timer->SetEnabled(false);
  ObjectName.clear();
}

void TViewMemo::MemoRefreshClick(TObject*) { ZBrowser::MemoRefreshHandler(this, Tree); }
void TViewMemo::ViewCBOptionClick(TObject*) { ZBrowser::MemoRefreshHandler(this, Tree); }

void TViewMemo::ViewCBClick(TObject*) {
  ViewCBOption->SetEnabled(ViewCB->Checked());
  ZBrowser::MemoRefreshHandler(this, Tree);
}

void TViewMemo::MemoGoEndClick(TObject*) {
  FMemo->Extensions()->Update(qvcl::u_Begin);
  CursorToEnd();
  FMemo->Extensions()->Update(qvcl::u_End);
  FMemo->Extensions()->ScrollTo(stl_Bottom);
  GoEndBtnUpdate();
}

void TViewMemo::SelectionChange(TObject*) { GoEndBtnUpdate(); }

void TViewMemo::GoEndBtnUpdate() { GoEndBtn->SetEnabled(!(IsCursorAtEnd() && IsViewAtEnd())); }

void TViewMemo::TimedUpdate(TObject*) {
  switch (ZBrowser::MemoUpdateCheck(this)) {
    case 1: ZBrowser::MemoUpdateHandler(this); break;
    case 2: ZBrowser::MemoRestartingHandler(this); break;
    default: break;
  }
  // The view scrolls without a selection change (wheel, scroll bar): the tick catches up with it.
  if (!ObjectName.empty()) GoEndBtnUpdate();
}

AnsiString ControlCharsExpand(const AnsiString& text, bool lineEnds) {
  AnsiString out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 && (lineEnds || (b != 13 && b != 10))) out += "#" + std::to_string(b);
    else out += c;
  }
  return out;
}

}  // namespace ZtvMemo

// ---- the tree's side of the pipe view ----------------------------------------------------------------------
namespace ZBrowser {

using ZtvMemo::TViewMemo;

namespace {
AnsiString GoneText(TViewMemo* view) { return view->ObjectName + " no longer exists. The view window is to close."; }
}  // namespace

void TZavTreeView::ComPipeView(TObject* sender) {
  if (!Memo) {
    Memo = new TViewMemo(this);
    Memo->Tree = this;
    images_->GetIcon(2, Memo->Icon());
    Memo->FMemo->WordWrap = true;
    // The text's window exists before the first refresh puts the caret at the end of the text.
    Memo->FMemo->HandleNeeded();
    if (OnMemoCreate) OnMemoCreate(this, Memo);
  }
  AnsiString path = NodePathGet(actionNode_);
  if (path != Memo->ObjectName) {
    Memo->Timer->SetEnabled(false);
    Memo->FMemo->SetCaption("");
    if (!Memo->Visible() && OnMemoOpen) OnMemoOpen(this, Memo);
    Memo->ObjectName = path;
    MemoRefreshHandler(Memo, this);
    if (Memo->ObjectName.empty()) return;  // the pipe is gone and the view closed itself
    Memo->Timer->SetInterval(static_cast<std::uint32_t>(std::max(PipeViewUpdateRate, 1)));
    Memo->Timer->SetEnabled(true);
    if (!Memo->Visible()) {
      Memo->Show();
      // Laid out only now: a view shown at its end follows the pipe from the first update.
      if (Memo->IsCursorAtEnd()) Memo->FMemo->Extensions()->ScrollTo(qvcl::stl_Bottom);
      Memo->GoEndBtnUpdate();
    }
  }
  Memo->BringToFront();
  // Chosen from the menu rather than following the selection: the view takes the keyboard.
  if (sender != this) SetForegroundWindow(Memo->Handle());
}

void TZavTreeView::ComPipeViewClose(TObject*) {
  if (Memo && Memo->Visible()) Memo->Close();
}

void MemoRefreshHandler(TViewMemo* view, TZavTreeView* tree) {
  view->SetCaption("View " + view->ObjectName);
  MemoChangeHandler(view, tree, false);
}

void MemoChangeHandler(TViewMemo* view, TZavTreeView* tree, bool update) {
  HZAV handle = nullptr;
  try {
    handle = ZavQuery::ZavHandleOpenException(view->ObjectName, ZavQuery::kQueryOpen);
    std::int64_t position = 0;
    if (!update) {
      view->GoEndBtn->SetEnabled(!view->IsCursorAtEnd());
    } else {
      position = view->Position < 0 ? 0 : view->Position;
    }
    std::int64_t readTo = position;
    AnsiString text;
    int count = tree->Query()->PeekTextData(handle, text, position, !update);
    std::int64_t dataStart = position - count;
    if (view->ViewCB->Checked()) text = ZtvMemo::ControlCharsExpand(text, view->ViewCBOption->Checked());
    auto* ext = view->FMemo->Extensions();
    // Data the view never saw went by: the gap is marked on lines of its own.
    AnsiString gapMark;
    if (update && dataStart > readTo) {
      const CHARRANGE last = ext->LineCharRangeGet(ext->LineCountGet() - 1);
      gapMark = last.cpMax > last.cpMin ? "\r\n...\r\n...\r\n" : "...\r\n...\r\n";
    }
    bool atEnd = true;
    ext->Update(qvcl::u_Begin);
    try {
      if (!update) {
        view->FMemo->SetCaption(text);
        view->CursorToEnd();
      } else {
        // A reader who scrolled back keeps his place until he returns to the end.
        atEnd = view->IsCursorAtEnd() && view->IsViewAtEnd();
        ext->TextAdd(gapMark + text, ZtvMemo::kViewLineLimit);
        if (atEnd) view->CursorToEnd();
      }
    } catch (...) {
      ext->Update(qvcl::u_End);
      throw;
    }
    ext->Update(qvcl::u_End);
    if (atEnd) ext->ScrollTo(qvcl::stl_Bottom);
    view->GoEndBtnUpdate();
    view->Position = position;
    Zavio32x::ZavHandleClose(handle);
  } catch (...) {
    if (handle) {
      try {
        Zavio32x::ZavHandleClose(handle);
      } catch (...) {
      }
    }
    view->ErrorClose(GoneText(view));
  }
}

int MemoUpdateCheck(TViewMemo* view) {
  try {
    HZAV handle = ZavQuery::ZavHandleOpenException(view->ObjectName, ZavQuery::kQueryOpen);
    std::int64_t position = view->Position;
    int result = view->Tree->Query()->DataInfoCheck(handle, position);
    view->Position = position;
    Zavio32x::ZavHandleClose(handle);
    return result;
  } catch (...) {
    view->ErrorClose(GoneText(view));
    return 0;
  }
}

void MemoUpdateHandler(TViewMemo* view) { MemoChangeHandler(view, view->Tree, true); }

void MemoRestartingHandler(TViewMemo* view) {
  auto* ext = view->FMemo->Extensions();
  ext->Update(qvcl::u_Begin);
  ext->TextAdd("\r\nData purged. Restarting...\r\n");
  view->CursorToEnd();
  ext->Update(qvcl::u_End);
  if (view->Position < 0) view->Position = 0;
  ext->ScrollTo(qvcl::stl_Bottom);
}

}  // namespace ZBrowser
