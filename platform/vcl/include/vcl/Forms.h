// Forms and the application object.
#pragma once

#include <vcl/Controls.h>
#include <vcl/Menus.h>

#include <functional>

class QEventLoop;
class QMargins;

namespace vcl {
inline namespace Menus {
class TMainMenu;
}
inline namespace Forms {

class MDICLIENT;
enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
using TCloseEvent = TEvent<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = TEvent<void(TObject* Sender, bool& CanClose)>;
enum : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

// A window whose client area scrolls when its controls reach beyond it (AutoScroll).
class TScrollingWinControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
  bool AutoScroll() const { return autoScroll_; }
  void SetAutoScroll(bool value) { autoScroll_ = value; }

 protected:
  bool autoScroll_ = false;
};

// A reusable panel of controls that a form places like one control.
class TFrame : public TScrollingWinControl {
 public:
  explicit TFrame(TComponent* owner) : TScrollingWinControl(owner) {
    width_ = 320;
    height_ = 240;
  }
};

// A container whose controls sit on a surface that scrolls inside its border.
class TScrollBox : public TScrollingWinControl {
 public:
  explicit TScrollBox(TComponent* owner);
  // Whether the scroll bars are drawn flat (InitializeFlatSB).
  bool FlatScrollBars() const;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  ::QWidget* ClientWidget() const override;
  void AlignControls() override;
};

// Turns a window's scroll bars into flat ones; FlatSB_GetScrollProp reads back whether it has them.
BOOL InitializeFlatSB(HWND wnd);
BOOL FlatSB_GetScrollProp(HWND wnd, int index, INT_PTR* value);

enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter, poOwnerFormCenter };

// The MDI messages the client window of a frame answers.
enum : UINT {
  WM_MDIDESTROY = 0x0221, WM_MDIRESTORE = 0x0223, WM_MDINEXT = 0x0224, WM_MDIMAXIMIZE = 0x0225,
  WM_MDIICONARRANGE = 0x0228, WM_MDIGETACTIVE = 0x0229,
};

class TCustomForm : public TScrollingWinControl {
 public:
  explicit TCustomForm(TComponent* owner);
  ~TCustomForm() override;
  void BeforeDestruction() override;

  void Show();
  int ShowModal();
  void Close();
  void Release();
  virtual bool CloseQuery();
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int v);
  bool Modal() const { return loop_ != nullptr; }
  Menus::TMainMenu* Menu() const { return menu_; }
  void SetMenu(Menus::TMainMenu* menu);
  TWinControl* ActiveControl();
  TWindowState WindowState() const;
  void SetWindowState(TWindowState state);
  // Whether this form's window is the active one (for an MDI child: the frame's active child).
  bool Active() const;

  // Multi-document forms. The style is chosen before the window exists: a frame (fsMDIForm)
  // holds an MDI client window that fills what its aligned controls leave; a child
  // (fsMDIChild) lives in the client window of the application's main form.
  TFormStyle FormStyle() const { return formStyle_; }
  void SetFormStyle(TFormStyle style);
  HWND ClientHandle();
  int MDIChildCount();
  TCustomForm* MDIChildren(int index);
  TCustomForm* ActiveMDIChild();
  void ArrangeIcons();
  void Next();
  // The item whose submenu lists the frame's children.
  Menus::TMenuItem* WindowMenu = nullptr;
  // The frame whose client window holds this child, or none.
  TCustomForm* MdiFrame() const;

  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  // As the platform does, a new border style resets AutoScroll (on only for sizable borders).
  void SetBorderStyle(TFormBorderStyle style);
  // A form without a sizable border keeps the size it is given.
  void SetBounds(int left, int top, int width, int height) override;
  bool Scaled = true;
  // Where Show places the form: poOwnerFormCenter centres it on the form that owns it.
  TPosition Position = poDesigned;
  // Return clicks the form's Default button, Escape its Cancel button (when enabled).
  bool DialogKey(WORD key);
  // The form's OnKeyDown and OnKeyPress see the keys of its controls before the controls do.
  bool KeyPreview = false;
  // F10: the menu bar takes the keyboard, as Alt alone gives it; false without a menu bar.
  bool MenuBarKeyboardEnter();
  // Alt with a mnemonic letter (upper case): true when a control of the form took it.
  bool MnemonicDispatch(char key);
  // Whether a shown, enabled control of the form (and not its menu bar) answers the mnemonic.
  bool MnemonicTaken(char key);
  // Ctrl+Tab or Ctrl+PageDown (forward), Ctrl+Shift+Tab or Ctrl+PageUp: true when a page control took it.
  bool PageKey(bool forward);
  // The form's own icon; empty: none.
  TIcon* Icon() { return &icon_; }
  // Whether the title bar is drawn active: what the last WM_NCACTIVATE the platform handled asked for.
  bool CaptionDrawnActive() const { return captionActive_; }

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnDestroy;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void Dispatch(TMessage& message) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
  virtual void DoClose(TCloseAction& action);
  void Notification(TComponent* component, TOperation operation) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  void DefWndProc(TMessage& message) override;
  ::QWidget* ClientWidget() const override;
  void AdjustClientRect(TRect& rect) override;
 public:
  int ClientTopOffset() const override;

 private:
  friend BOOL Menus::DrawMenuBar(HWND wnd);
  void BorderApply();
  bool MnemonicOfMenu(char key);
  void FocusFirstSet();
  ::QMargins WindowFrameMargins() const;
  friend class MDICLIENT;
  void MenuBuild();
  TWinControl* mdiClient_ = nullptr;  // the client window of a frame
  TFormStyle formStyle_ = fsNormal;
  TFormBorderStyle borderStyle_ = bsSizeable;
  TIcon icon_;
  bool captionActive_ = false;
  int modalResult_ = 0;
  ::QEventLoop* loop_ = nullptr;
  Menus::TMainMenu* menu_ = nullptr;
  bool closing_ = false;
};

class TForm : public TCustomForm {
 public:
  using TCustomForm::TCustomForm;
};

// A non-visual container of components (image lists and the like).
class TDataModule : public TComponent {
 public:
  using TComponent::TComponent;
};

using TExceptionEvent = TEvent<void(TObject* Sender, const std::exception& E)>;

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* owner);
  ~TApplication() override;
  // Creates the Qt application when there is none yet and starts the window-tree
  // service when the environment asks for it.
  void Initialize(int* argc = nullptr, char** argv = nullptr);
  template <class T>
  void CreateForm(T*& ref) {
    ref = new T(this);
    if (!mainForm_) mainForm_ = ref;
  }
  // Shows the main form and runs the message loop. While it runs, the application's own
  // window, titled Title, is listed for other programs (FindWindowA); bringing it forward
  // brings the main form forward.
  void Run();
  // The application's window while the loop runs, else none.
  HWND Handle() const { return window_; }
  void ProcessMessages();
  void Terminate();
  bool Terminated() const { return terminated_; }
  TCustomForm* MainForm() const { return mainForm_; }
  void SetMainForm(TCustomForm* f) { mainForm_ = f; }
  AnsiString Title;
  // The help document of the application; F1 in any of its forms asks OnHelp, which answers
  // whether it dealt with the request.
  AnsiString HelpFile;
  std::function<bool()> OnHelp;
  bool HelpRequest() { return OnHelp && OnHelp(); }
  bool ShowHint = true;
  int HintHidePause = 2500;
  // The application's icon; empty: none.
  TIcon* Icon() { return &icon_; }
  // Whether one of the application's windows is the active window.
  bool Active() const;
  int MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags = 0);
  void HandleException(const std::exception& e);
  void ShowException(const std::exception& e);
  TExceptionEvent OnException;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TCustomForm* mainForm_ = nullptr;
  TIcon icon_;
  bool terminated_ = false;
  int runDepth_ = 0;
  HWND window_ = nullptr;
};

extern TApplication* Application;

}  // namespace Forms
}  // namespace vcl
