// The text windows of the browser: a base with a read-only text and a refresh timer, and the
// pipe view, which shows the text flowing through a board's pipe without taking it.
#pragma once

#include <qvcl/QComCtrl.h>

#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>

namespace ZBrowser {
class TZavTreeView;
}

namespace ZtvMemo {

using namespace vcl;

// The most lines a text window keeps: a stream or log that goes on for days would otherwise
// grow without end. The oldest lines give way; a reader who scrolled back keeps his place.
constexpr std::int32_t kViewLineLimit = 10000;

class TZtvMemo : public TForm {
 public:
  explicit TZtvMemo(TComponent* owner);
  qvcl::TRichEditQVCL* FMemo;
  TTimer* Timer;
  ZBrowser::TZavTreeView* Tree = nullptr;
  AnsiString ObjectName;     // the path shown; empty when closed
  std::int64_t Position = 0; // the stream position read up to

  virtual void MemoRefreshClick(TObject* sender) {}
  virtual void FormClose(TObject* sender, TCloseAction& action);
  // Stops the timer, shows the text over the window and closes it.
  void ErrorClose(const AnsiString& text);
  void CursorToEnd();
  bool IsCursorAtEnd();
  // The text's end is in the window: the reader has not scrolled back.
  bool IsViewAtEnd();
  void FormKeyPress(TObject* sender, char& key);
  // Escape in the text closes the window.
  void MemoKeyDown(TObject* sender, WORD& key, TShiftState shift);

 protected:
  // The message box of ErrorClose, placed at (left, top); a test may answer it.
  virtual void ErrorShow(const AnsiString& text, int left, int top);
};

class TViewMemo : public TZtvMemo {
 public:
  explicit TViewMemo(TComponent* owner);
  TPanel* BottomPanel;
  TButton* MemoRefresh;
  TButton* GoEndBtn;
  TCheckBox* ViewCB;
  TCheckBox* ViewCBOption;

  void MemoRefreshClick(TObject* sender) override;
  void MemoGoEndClick(TObject* sender);
  void ViewCBClick(TObject* sender);
  void ViewCBOptionClick(TObject* sender);
  void TimedUpdate(TObject* sender);
  void FormClose(TObject* sender, TCloseAction& action) override;
  void SelectionChange(TObject* sender);
  // Goto End is offered whenever the caret or the view has left the end.
  void GoEndBtnUpdate();

 private:
  // The text's own message handling, behind the view's following through a resize.
  TWndMethod memoWndProc_;
  void MemoWndProc(TMessage& message);
};

// Bytes 0 to 31 as "#" and their decimal code; CR and LF only when Lines is set.
AnsiString ControlCharsExpand(const AnsiString& text, bool lineEnds);

}  // namespace ZtvMemo
