// Controls. A windowed control owns a Qt widget that stands for its window: the
// window is created, destroyed and re-created for real, and Qt's events reach the
// control as message records through its WindowProc / WndProc / Dispatch chain.
#pragma once

#include <vcl/Classes.h>
#include <vcl/Graphics.h>
#include <vcl/Messages.h>

class QWidget;
class QEvent;

namespace vcl {
inline namespace Menus {
class TPopupMenu;
}
inline namespace Controls {

class TWinControl;
class TControl;
class EventBridge;

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TWndMethod = TEvent<void(TMessage& Message)>;
using TMouseEvent = TEvent<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TKeyEvent = TEvent<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
using TKeyPressEvent = TEvent<void(TObject* Sender, char& Key)>;
using TContextPopupEvent = TEvent<void(TObject* Sender, TPoint MousePos, bool& Handled)>;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAnchorKind { akLeft, akTop, akRight, akBottom };
using TAnchors = Set<TAnchorKind, 4>;
enum TControlStyleEnum { csAcceptsControls, csCaptureMouse, csClickEvents, csOpaque, csDoubleClicks };
using TControlStyle = Set<TControlStyleEnum, 16>;
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

// System commands (WM_SYSCOMMAND); SC_SIZE carries the WMSZ edge in its low bits.
enum : WPARAM {
  SC_SIZE = 0xF000, SC_MOVE = 0xF010, SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030, SC_CLOSE = 0xF060,
  SC_RESTORE = 0xF120,
};
enum : WPARAM {
  WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4, WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6,
  WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8,
};

// What a window is created with: its style, extended style and window-class style.
struct TCreateParams {
  DWORD Style = 0;
  DWORD ExStyle = 0;
  UINT WindowClassStyle = 0;
};

// WM_SIZE kinds.
enum : WPARAM { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };

// The record CM_HINTSHOW points at; a handler may change the text or answer non-zero to show none.
struct THintInfo {
  TControl* HintControl = nullptr;
  TPoint HintPos;  // screen point the hint shows at: the cursor unless the handler moves it
  AnsiString HintStr;
  TPoint CursorPos;
  int ReshowTimeout = 0;  // ms after which the hint is asked for again; 0: not again
};

// Exceptions from message and event handlers end here instead of crossing into Qt:
// the application shows them.
void HandleMessageException(const std::exception& ex);

// Shift state carried in the key data of a key message (bit 29: Alt) and the keyboard state.
TShiftState KeyDataToShiftState(LONG keyData);
// Shift state of a mouse message's key flags (MK_), Alt from the keyboard state.
TShiftState MouseShiftState(WPARAM keys);

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;
  void BeforeDestruction() override;

  // The message entry point: WindowProc defaults to this control's WndProc.
  TWndMethod WindowProc;
  virtual void WndProc(TMessage& message);
  // Message handlers of this class and its ancestors; unhandled messages go to DefaultHandler.
  virtual void Dispatch(TMessage& message);
  virtual void DefaultHandler(TMessage& message);
  LRESULT Perform(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

  // The published name is also the name of the window's widget.
  void SetName(const AnsiString& name) override;
  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  // Reads the place of the window back from its widget (after Qt placed it without an event).
  void BoundsSync();
  TRect BoundsRect() const { return {left_, top_, left_ + width_, top_ + height_}; }
  TRect ClientRect() const { return {0, 0, width_, height_}; }
  TPoint ClientToScreen(TPoint p) const;
  TPoint ScreenToClient(TPoint p) const;
  // How far below the top of the parent's widget the control's Top counts from (a form's menu bar).
  int ClientShift() const;
  TAlign Align = alNone;
  void SetAlign(TAlign a);
  // The parent's edges the control keeps its distance to: anchored to both sides of an axis it
  // stretches with the parent, to the far side only it moves with it.
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors anchors);

  AnsiString Caption() { return GetText(); }
  void SetCaption(const AnsiString& s) { SetText(s); }
  AnsiString Text() { return GetText(); }
  void SetTextProp(const AnsiString& s) { SetText(s); }
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool v);
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  AnsiString Hint;
  bool ShowHint = true;
  bool ParentShowHint = true;
  int HelpContext = 0;
  TControlStyle ControlStyle{csCaptureMouse, csClickEvents, csDoubleClicks};
  TFont* Font() { return &font_; }
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor c);
  // Asks for a repaint of the control's window.
  void Invalidate();
  // Moves the control above its siblings.
  void BringToFront();
  bool Designing() const { return ComponentState.Contains(csDesigning); }
  Menus::TPopupMenu* PopupMenu() const { return popupMenu_; }
  // While set, the control's window gets the mouse wherever it is.
  bool MouseCapture() const { return mouseCapture_; }
  void SetMouseCapture(bool value);
  void SetPopupMenu(Menus::TPopupMenu* menu);

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TContextPopupEvent OnContextPopup;

  virtual void Click();
  virtual void DblClick();
  // The widget that stands for this control's window; null while it has none.
  ::QWidget* Widget() const { return widget_; }

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  virtual AnsiString GetText();
  virtual void SetText(const AnsiString& s);
  // Default window procedure: what the platform's window does with a message nobody handled.
  virtual void DefWndProc(TMessage& message);
  virtual Menus::TPopupMenu* GetPopupMenu() { return popupMenu_; }
  virtual void DoContextPopup(TPoint mousePos, bool& handled);
  virtual void MouseDown(TMouseButton button, TShiftState shift, int x, int y);
  virtual void MouseUp(TMouseButton button, TShiftState shift, int x, int y);

  // Feeds the events of a further widget of the window (a scroll area's view) to the
  // control as well; with paintMessages its paints arrive as WM_PAINT.
  void BridgeWatch(::QWidget* extra, bool paintMessages);
  // A WM_PAINT nobody passed on: the region stays to be painted.
  virtual void PaintDropped() {}
  // Applies font, colour and cursor to the widget.
  virtual void ApplyLook();
  void FontChanged(TObject*) { ApplyLook(); }

  ::QWidget* widget_ = nullptr;
  TFont font_;
  TColor color_ = clBtnFace;
  TCursor cursor_ = crDefault;
  AnsiString text_;  // the text while no window holds it
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool enabled_ = true;
  bool visible_ = true;
  bool mouseCapture_ = false;
  bool clickOnMouseUp_ = true;  // buttons click through their own notification instead
  TWinControl* parent_ = nullptr;
  TAnchors anchors_{akLeft, akTop};
  int anchorRight_ = 0, anchorBottom_ = 0;  // distances to the parent's far edges
  void AnchorsRecord();
  // Widens (and heightens) the control to what its text needs in this platform's font, never
  // shrinking it; withinParent keeps it inside the parent's client area.
  void GrowTo(int width, int height, bool withinParent);

 private:
  void WndProcEntry(TMessage& message) { WndProc(message); }
  void WMContextMenu(TMessage& message);
  Menus::TPopupMenu* popupMenu_ = nullptr;
  EventBridge* bridge_ = nullptr;  // turns the widget's events into messages; lives with the widget
  friend class TWinControl;
  friend class EventBridge;
};

class TWinControl : public TControl {
 public:
  // The window's icons as WM_SETICON left them (small, big); the control does not own them.
  void* WindowIcons[2] = {nullptr, nullptr};
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;
  void BeforeDestruction() override;

  HWND Handle();
  bool HandleAllocated() const { return handle_ != nullptr; }
  void HandleNeeded();
  // Destroys and creates the window again; what the control keeps in its fields survives.
  void RecreateWnd();

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_.at(static_cast<std::size_t>(index)); }
  bool Focused() const;
  virtual void SetFocus();
  bool CanFocus() const;
  bool TabStop = true;
  TKeyEvent OnKeyDown;
  // The character a key typed (WM_CHAR); a handler that sets it to 0 takes it.
  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  void WndProc(TMessage& message) override;
  void Dispatch(TMessage& message) override;
  static TWinControl* FindControl(HWND wnd);
  // The control whose window a widget stands for, or none.
  static TWinControl* FindControlOfWidget(const ::QWidget* widget);
  // The window style: what CreateParams gave, as SetWindowLongA changed it since.
  DWORD WindowStyle() const { return windowStyle_; }
  void WindowStyleSet(DWORD style);
  // The child controls Root owns.
  void GetChildren(TGetChildProc proc, TComponent* root) override;

 protected:
  virtual void CreateHandle();
  virtual void DestroyHandle();
  // The styles of the window about to be created; descendants add theirs.
  virtual void CreateParams(TCreateParams& params);
  // A changed style reaches the widget (frames, scroll bars).
  virtual void WindowStyleChanged() {}
  LRESULT SizingFrameHitTest(TPoint screen);
  // The widget that holds the child controls' widgets (normally the window's own).
  virtual ::QWidget* ClientWidget() const { return widget_; }
  // Creates the widget that stands for the window; descendants make their own kind.
  virtual ::QWidget* CreateWidget(::QWidget* parentWidget);
  virtual void CreateWnd();
  virtual void DestroyWnd();
  virtual void KeyDown(WORD& key, TShiftState shift);
  virtual void KeyPress(char& key);
  // The form that sees this control's keys first (KeyPreview), or none.
  TWinControl* PreviewingForm();
  virtual void DoEnter();
  virtual void DoExit();
  void DefWndProc(TMessage& message) override;
  AnsiString GetText() override;
  void SetText(const AnsiString& s) override;
  // Reads or writes the widget's own text; descendants map it to their widget's property.
  virtual AnsiString WidgetTextGet();
  virtual void WidgetTextSet(const AnsiString& s);
  void InsertControl(TControl* c);
  void RemoveControl(TControl* c);
  // Places the aligned children in the client rectangle that AdjustClientRect leaves.
  virtual void AlignControls();
  virtual void AdjustClientRect(TRect& rect) {}

 public:
  // The height at the top of the window's widget that lies outside its client area (a form's
  // menu bar): controls placed by hand sit below it.
  virtual int ClientTopOffset() const { return 0; }
  // Places the controls placed by hand anew after ClientTopOffset changed.
  void ClientShiftApply();
  void DisableAlign() { ++alignDisabled_; }
  void EnableAlign() {
    if (--alignDisabled_ == 0) AlignControls();
  }
  void Realign() { AlignControls(); }

 protected:
  int alignDisabled_ = 0;

 private:
  HWND handle_ = nullptr;
  DWORD windowStyle_ = 0;
  std::vector<TControl*> controls_;
  friend class TControl;
};

// Controls without a window of their own in the platform; here they are drawn by a widget too.
class TGraphicControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
};

// A control that draws itself: Paint runs with Canvas while its window paints.
class TCustomControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
  TCanvas* Canvas() const { return canvas_; }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  virtual void Paint();
  void DefWndProc(TMessage& message) override;

 private:
  TCanvas* canvas_ = nullptr;
  friend class PaintWidget;
};

// A hidden window whose messages (sent or posted) go to the method; no widget stands for it.
HWND AllocateHWnd(TWndMethod method);
void DeallocateHWnd(HWND wnd);

// Runs the platform's size or move loop on a child window until the mouse button is
// released (WM_SYSCOMMAND SC_SIZE + WMSZ edge, or SC_MOVE).
void ChildSizeMoveLoop(TControl* control, WPARAM command);

}  // namespace Controls
}  // namespace vcl
