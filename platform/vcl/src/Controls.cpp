/*
 * Runs a tree of controls and a set of Win32-style window calls on top of Qt widgets. A Qt event
 * on a control's widget enters EventBridge, which turns it into a TMessage for the control's
 * WindowProc; it then passes through WndProc, Dispatch and the event handlers to DefaultHandler,
 * and reaching that last stop is what lets the widget process the event too. Messages sent by code
 * take the same route but end in DefWndProc. Handles are numbers looked up in a map that CreateWnd
 * fills and DestroyWnd empties, so a control outlives its window and can be given a new one. The
 * key table and the last press position are process-wide state fed by the mouse and key events.
 */
#include <vcl/Controls.h>
#include <vcl/Forms.h>

#include "focus_chain.h"

#include <vcl/Menus.h>
#include <vcl/Windows.h>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QIcon>

#include <platform/kernel.h>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtGui/QCursor>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QMdiArea>
#include <QtWidgets/QMdiSubWindow>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <map>
#include <time.h>

namespace vcl {

namespace {
// Holds an entry for a control just as long as its window exists. Being a function-local static,
// the map is built on first use, so it does not depend on the initialisation order of other
// globals.
std::map<HWND, TWinControl*>& HandleMap() {
  static std::map<HWND, TWinControl*> map;
  return map;
}
// Controls without a parent whose window has been created at least once. DestroyWnd leaves the
// entry in place; InsertControl and BeforeDestruction take it out.
std::vector<TWinControl*>& TopLevels() {
  static std::vector<TWinControl*> list;
  return list;
}
// Shared by control windows and utility windows, so their handles cannot collide. It only grows,
// in steps of 4, so a stale handle finds nothing instead of a newer window.
std::uintptr_t g_nextHandle = 0x10000;
// Hidden windows made by AllocateHWnd and the method that receives their messages.
std::map<HWND, TWndMethod>& UtilityWindows() {
  static std::map<HWND, TWndMethod> map;
  return map;
}
// Indexed by virtual key code, with 0x80 meaning down. It is updated from the key and mouse events
// that reach a bridge, so it shows the state as of the last such event, not the hardware's.
BYTE g_keys[256];
// Where the last button press happened: a size or move loop measures from there, even
// when the pointer moved on before the press was handled.
::QPoint g_pressPos;

// Letters, digits and function keys are mapped by their offset within a run: Key_C is 'A' + 2 =
// 'C', and Key_F5 is VK_F1 + 4. The result 0 means no virtual key, and EventBridge::Key then
// leaves the event to Qt.
WORD VirtualKeyOf(int qtKey) {
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<WORD>('A' + (qtKey - Qt::Key_A));
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<WORD>('0' + (qtKey - Qt::Key_0));
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return static_cast<WORD>(VK_F1 + (qtKey - Qt::Key_F1));
  switch (qtKey) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own; here both become VK_TAB and the tracked shift
    // state tells them apart.
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Menu: return VK_APPS;
    default: return 0;
  }
}

void TrackModifiers(Qt::KeyboardModifiers m) {
  g_keys[VK_SHIFT] = (m & Qt::ShiftModifier) ? 0x80 : 0;
  g_keys[VK_CONTROL] = (m & Qt::ControlModifier) ? 0x80 : 0;
  g_keys[VK_MENU] = (m & Qt::AltModifier) ? 0x80 : 0;
}
void TrackButtons(Qt::MouseButtons b) {
  g_keys[VK_LBUTTON] = (b & Qt::LeftButton) ? 0x80 : 0;
  g_keys[VK_RBUTTON] = (b & Qt::RightButton) ? 0x80 : 0;
  g_keys[VK_MBUTTON] = (b & Qt::MiddleButton) ? 0x80 : 0;
}
// Alt has no MK_ bit, so it cannot travel in this word; MouseShiftState takes it from g_keys
// instead.
WPARAM MouseKeys(Qt::MouseButtons b, Qt::KeyboardModifiers m) {
  WPARAM w = 0;
  if (b & Qt::LeftButton) w |= MK_LBUTTON;
  if (b & Qt::RightButton) w |= MK_RBUTTON;
  if (b & Qt::MiddleButton) w |= MK_MBUTTON;
  if (m & Qt::ShiftModifier) w |= MK_SHIFT;
  if (m & Qt::ControlModifier) w |= MK_CONTROL;
  return w;
}
}  // namespace

inline namespace Windows {
// The monotonic clock is not disturbed when the wall clock is set. Seconds are widened before the
// multiplication; 5 s and 250000000 ns give 5250. The 32-bit result wraps after about 49.7 days,
// so compare two ticks by unsigned subtraction.
DWORD TickCountGet() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000);
}
// Copies the whole table, so the caller's buffer must hold 256 bytes.
BOOL GetKeyboardState(BYTE* keys) {
  std::copy(std::begin(g_keys), std::end(g_keys), keys);
  return TRUE;
}
// Reports only the down bit, which makes the SHORT negative; the low toggle bit stays 0, also for
// lock keys. A code outside 0 to 255 reads as up.
SHORT GetKeyState(int vk) { return (vk >= 0 && vk < 256 && (g_keys[vk] & 0x80)) ? static_cast<SHORT>(0x8000) : 0; }
BOOL Beep(DWORD, DWORD) {
  ::QApplication::beep();
  return TRUE;
}
BOOL MessageBeep(UINT) {
  ::QApplication::beep();
  return TRUE;
}
// Runs the handler before returning. An unknown handle gives 0, which a caller cannot tell from a
// handler's own 0.
LRESULT SendMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto it = UtilityWindows().find(wnd); it != UtilityWindows().end()) {
    TMessage m{msg, wParam, lParam, 0};
    // Calls a copy, because the method may call DeallocateHWnd on its own window and so erase the
    // map entry while it is still running.
    TWndMethod method = it->second;
    method(m);
    return m.Result;
  }
  TWinControl* c = TWinControl::FindControl(wnd);
  return c ? c->Perform(msg, wParam, lParam) : 0;
}
LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
// The handle is checked now and looked up again at delivery, so a message to a window destroyed in
// between is dropped. The parameters are kept as plain numbers: anything an LPARAM points to must
// still exist when the event loop gets to it.
BOOL PostMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if ((!TWinControl::FindControl(wnd) && !UtilityWindows().count(wnd)) || !qApp) return FALSE;
  ::QMetaObject::invokeMethod(
      qApp, [wnd, msg, wParam, lParam] { SendMessageA(wnd, msg, wParam, lParam); }, Qt::QueuedConnection);
  return TRUE;
}
// Knows control windows only; a handle from AllocateHWnd answers FALSE.
BOOL IsWindow(HWND wnd) { return TWinControl::FindControl(wnd) != nullptr; }
namespace {
// Lies below the first value of g_nextHandle, so no created window can share it. It is in no map
// and has to be compared for explicitly.
HWND const kDesktopWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10));
// At most one window is locked at a time. If it is destroyed while locked, the unlock finds no
// control for the handle and just clears this.
HWND g_lockedWindow = nullptr;
void UpdatesEnable(HWND wnd, bool enable) {
  if (wnd == kDesktopWindow) {
    for (::QWidget* w : ::QApplication::topLevelWidgets()) w->setUpdatesEnabled(enable);
  } else if (TWinControl* c = TWinControl::FindControl(wnd); c && c->Widget()) {
    c->Widget()->setUpdatesEnabled(enable);
  }
}
}  // namespace
HWND GetDesktopWindow() { return kDesktopWindow; }
// Works for controls whose widget is a scroll area and fills in only the fields asked for in
// fMask, leaving the others as the caller set them.
BOOL GetScrollInfo(HWND wnd, int bar, SCROLLINFO* info) {
  TWinControl* c = TWinControl::FindControl(wnd);
  auto* area = c ? qobject_cast<::QAbstractScrollArea*>(c->Widget()) : nullptr;
  if (!area || !info || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
  const ::QScrollBar* s = bar == SB_VERT ? area->verticalScrollBar() : area->horizontalScrollBar();
  // The platform's range includes the page: the last position shows its end.
  if (info->fMask & SIF_RANGE) {
    // With a Qt range of 0 to 90 and a page of 10, nMax is 90 + 10 - 1 = 99. The largest position
    // a user can reach is still 90.
    info->nMin = s->minimum();
    info->nMax = s->maximum() + s->pageStep() - 1;
  }
  if (info->fMask & SIF_PAGE) info->nPage = static_cast<UINT>(s->pageStep());
  if (info->fMask & SIF_POS) info->nPos = s->value();
  // The slider position can differ from value() during a drag when the scroll bar does not track.
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s->sliderPosition();
  return TRUE;
}
// A null handle unlocks. A second lock is refused until then, even for the same window, so locks
// do not nest.
BOOL LockWindowUpdate(HWND wnd) {
  if (!wnd) {
    if (g_lockedWindow) UpdatesEnable(g_lockedWindow, true);
    g_lockedWindow = nullptr;
    return TRUE;
  }
  if (g_lockedWindow || (wnd != kDesktopWindow && !TWinControl::FindControl(wnd))) return FALSE;
  g_lockedWindow = wnd;
  UpdatesEnable(wnd, false);
  return TRUE;
}
HWND WindowUpdateLockGet() { return g_lockedWindow; }
BOOL IsZoomed(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  return c && c->Widget() && c->Widget()->isMaximized();
}
BOOL GetCursorPos(TPoint* point) {
  if (!point) return FALSE;
  ::QPoint p = ::QCursor::pos();
  *point = {p.x(), p.y()};
  return TRUE;
}
BOOL ReleaseCapture() {
  if (::QWidget* w = ::QWidget::mouseGrabber()) w->releaseMouse();
  return TRUE;
}
BOOL IsWindowVisible(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  return c && c->Widget() && c->Widget()->isVisible();
}
BOOL IsWindowEnabled(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  return c && c->Widget() && c->Widget()->isEnabled();
}
// maxCount includes the terminating null. WM_GETTEXT copies at most maxCount - 1 characters and
// returns the number copied without the null.
int GetWindowTextA(HWND wnd, LPSTR buffer, int maxCount) {
  if (maxCount <= 0) return 0;
  return static_cast<int>(SendMessageA(wnd, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
}
BOOL SetWindowTextA(HWND wnd, LPCSTR text) {
  if (!IsWindow(wnd)) return FALSE;
  return static_cast<BOOL>(SendMessageA(wnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}
HWND GetParent(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  // HandleAllocated is asked first because Handle() would create the parent's window as a side
  // effect of a mere query.
  return c && c->Parent() && c->Parent()->HandleAllocated() ? c->Parent()->Handle() : nullptr;
}
// Destroys the window, not the control: the object stays in its parent's list, and a later
// Handle() builds a new window.
BOOL DestroyWindow(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c) return FALSE;
  struct Access : TWinControl {  // the protected member, through a member pointer
    static auto destroy() { return &Access::DestroyHandle; }
  };
  (c->*Access::destroy())();
  return TRUE;
}
// The handles are collected first because proc may create or destroy windows, which would
// invalidate an iteration over the live list. IsWindow then skips those that went away meanwhile.
// FALSE means proc stopped the enumeration.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  std::vector<HWND> handles;
  for (TWinControl* c : TopLevels())
    if (c->HandleAllocated()) handles.push_back(c->Handle());
  for (HWND h : handles)
    if (IsWindow(h) && !proc(h, lParam)) return FALSE;
  return TRUE;
}
// Goes depth first, with a window listed before its own children. A child without a handle is left
// out together with everything below it.
static void CollectChildren(TWinControl* c, std::vector<HWND>& out) {
  for (int i = 0; i < c->ControlCount(); ++i)
    if (auto* w = dynamic_cast<TWinControl*>(c->Controls(i)); w && w->HandleAllocated()) {
      out.push_back(w->Handle());
      CollectChildren(w, out);
    }
}
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  TWinControl* p = TWinControl::FindControl(parent);
  if (!p) return FALSE;
  std::vector<HWND> handles;
  CollectChildren(p, handles);
  for (HWND h : handles)
    if (IsWindow(h) && !proc(h, lParam)) return FALSE;
  return TRUE;
}
// An HICON is a pointer to one of these on the heap. Whoever receives one from IconHandleCreate,
// LoadIconFromFile or CopyIcon releases it with DestroyIcon.
struct HICON__ {
  ::QIcon icon;
};

HWND GetWindow(HWND wnd, UINT cmd) {
  // Forms of this framework have no owner window.
  return nullptr;
}
BOOL IsIconic(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  return c && c->Widget() && c->Widget()->isMinimized();
}
// Answers GWL_STYLE only. For a top-level window the bits are derived from the live widget; for a
// child they come from the stored window style, with visibility and minimised state replaced by
// what holds now.
LONG GetWindowLongA(HWND wnd, int index) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || index != GWL_STYLE) return 0;
  ::QWidget* w = c->Widget();
  LONG style = 0;
  if (w && w->isWindow()) {
    style |= WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
    // Without CustomizeWindowHint Qt gives a window its default buttons, so both boxes are
    // reported then, as well as when the minimise button was asked for by name.
    if (w->windowFlags() & Qt::WindowMinimizeButtonHint || !(w->windowFlags() & Qt::CustomizeWindowHint))
      style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if (w->isMinimized()) style |= WS_MINIMIZE;
  } else {
    style |= WS_CHILD | static_cast<LONG>(c->WindowStyle() & ~static_cast<DWORD>(WS_VISIBLE | WS_MINIMIZE));
  }
  if (w && w->isVisible()) style |= WS_VISIBLE;
  return style;
}
LONG SetWindowLongA(HWND wnd, int index, LONG value) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || index != GWL_STYLE) return 0;
  // Read before the change, since the old style is the return value.
  LONG old = GetWindowLongA(wnd, index);
  // Visible and minimised are states of the widget and are not stored; GetWindowLongA adds the
  // visible bit itself. Use ShowWindow to change them.
  c->WindowStyleSet(static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_VISIBLE | WS_MINIMIZE));
  return old;
}
int GetClassNameA(HWND wnd, LPSTR buffer, int maxCount) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || maxCount <= 0) return 0;
  AnsiString name = c->ClassName();  // the window class is named after the control's class
  // One place is kept for the null: with maxCount 5, "TButton" becomes "TBut" and 4 is returned.
  int n = std::min<int>(static_cast<int>(name.size()), maxCount - 1);
  std::copy_n(name.data(), n, buffer);
  buffer[n] = '\0';
  return n;
}
// The return value tells whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND wnd, int cmdShow) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || !c->Widget()) return FALSE;
  ::QWidget* w = c->Widget();
  bool wasVisible = w->isVisible();
  switch (cmdShow) {
    case SW_HIDE: w->hide(); break;
    case SW_MINIMIZE: w->showMinimized(); break;
    case SW_RESTORE:
    case SW_SHOWNORMAL: w->showNormal(); break;
    default: w->show(); break;
  }
  return wasVisible;
}
BOOL SetWindowPos(HWND wnd, HWND, int x, int y, int cx, int cy, UINT flags) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || !c->Widget()) return FALSE;
  ::QWidget* w = c->Widget();
  // A child's y is given in the parent's client coordinates, while its widget may sit lower by
  // ClientShift. Moving the widget without adding the shift would let BoundsSync record a top
  // smaller than the one asked for.
  if (!(flags & SWP_NOMOVE)) w->move(x, w->isWindow() ? y : y + c->ClientShift());
  if (!(flags & SWP_NOSIZE)) w->resize(cx, cy);
  // The widget was moved directly, past SetBounds, so the control's own bounds are read back here.
  // This also picks up a size that the widget's limits have changed.
  c->BoundsSync();
  if (!(flags & SWP_NOZORDER)) w->raise();
  if (flags & SWP_SHOWWINDOW) w->show();
  if (flags & SWP_HIDEWINDOW) w->hide();
  if (!(flags & SWP_NOACTIVATE)) {
    // An MDI child is no window to the window manager; its area has to make it the active one.
    if (auto* sub = qobject_cast<::QMdiSubWindow*>(w); sub && sub->mdiArea()) sub->mdiArea()->setActiveSubWindow(sub);
    else if (w->isWindow()) w->activateWindow();
  }
  return TRUE;
}
BOOL RedrawWindow(HWND wnd, const void*, void*, UINT flags) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || !c->Widget()) return FALSE;
  if (flags & RDW_INVALIDATE) {
    // update() queues the repaint, so nothing has been drawn yet when this call returns.
    c->Widget()->update();
    if (flags & RDW_ALLCHILDREN)
      for (::QWidget* child : c->Widget()->findChildren<::QWidget*>()) child->update();
  }
  return TRUE;
}
// Returns 1 for a delivered message and puts the handler's answer in result; 0 means no delivery.
// The timeout itself is not applied: a slow handler on the window thread is waited for.
LRESULT SendMessageTimeoutA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT, DWORD_PTR* result) {
  // Windows live on the window thread; another thread gets no answer, as from a hung window.
  if (!IsWindow(wnd) || !IsMainThread()) {
    ::SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  LRESULT r = SendMessageA(wnd, msg, wParam, lParam);
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}
// The same handle is given to each caller, so it must not go to DestroyIcon. It is made at the
// first call that finds an application icon and does not follow a later change of that icon.
ULONG_PTR GetClassLongPtrA(HWND wnd, int index) {
  if (!IsWindow(wnd) || (index != GCL_HICON && index != GCL_HICONSM)) return 0;
  // The class icon is the application's icon, kept for the life of the process.
  static HICON appIcon = nullptr;
  if (!appIcon && qApp && !::QApplication::windowIcon().isNull()) appIcon = new HICON__{::QApplication::windowIcon()};
  return reinterpret_cast<ULONG_PTR>(appIcon);
}
HICON IconHandleCreate(const ::QIcon& icon) { return icon.isNull() ? nullptr : new HICON__{icon}; }
::QIcon IconOfHandle(HICON icon) { return icon ? icon->icon : ::QIcon(); }
// A negative length means the string ends at its null. The return value 0 is kept for a null
// argument, and the three CSTR_ results are all different from 0, so do not test the result as a
// sign.
int CompareStringA(DWORD, DWORD flags, LPCSTR a, int lengthA, LPCSTR b, int lengthB) {
  if (!a || !b) return 0;
  ::QString qa = ::QString::fromLocal8Bit(a, lengthA < 0 ? -1 : lengthA);
  ::QString qb = ::QString::fromLocal8Bit(b, lengthB < 0 ? -1 : lengthB);
  if (flags & NORM_IGNORECASE) {
    qa = qa.toLower();
    qb = qb.toLower();
  }
  int c = ::QString::localeAwareCompare(qa, qb);
  return c < 0 ? CSTR_LESS_THAN : c > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}
HICON CopyIcon(HICON icon) { return icon ? new HICON__{icon->icon} : nullptr; }
BOOL DestroyIcon(HICON icon) {
  delete icon;
  return icon != nullptr;
}
HICON LoadIconFromFile(const char* fileName) {
  ::QIcon icon(::QString::fromLocal8Bit(fileName));
  return icon.isNull() ? nullptr : new HICON__{icon};
}
}  // namespace Windows

inline namespace Controls {

// Alt is missing from the message's key word and is read from g_keys. That reflects the latest
// event, so the answer fits only while the message is being handled.
TShiftState MouseShiftState(WPARAM keys) {
  TShiftState s;
  if (keys & MK_SHIFT) s.Include(ssShift);
  if (keys & MK_CONTROL) s.Include(ssCtrl);
  if (g_keys[VK_MENU] & 0x80) s.Include(ssAlt);
  if (keys & MK_LBUTTON) s.Include(ssLeft);
  if (keys & MK_RBUTTON) s.Include(ssRight);
  if (keys & MK_MBUTTON) s.Include(ssMiddle);
  return s;
}

TShiftState KeyDataToShiftState(LONG keyData) {
  TShiftState s;
  if (g_keys[VK_SHIFT] & 0x80) s.Include(ssShift);
  if (g_keys[VK_CONTROL] & 0x80) s.Include(ssCtrl);
  // Bit 29 is the platform's Alt flag, which EventBridge::Key sets in keyData. Shift and Ctrl have
  // no bit there and come from the key table.
  if (keyData & 0x20000000) s.Include(ssAlt);
  return s;
}

// Turns the events of a control's widget into messages for the control. Whatever
// reaches the control's DefaultHandler goes on to the widget's own processing.
class EventBridge : public ::QObject {
 public:
  // The widget is the QObject parent and so owns the bridge: deleting the widget deletes the
  // bridge. CreateWnd makes a new one for each window.
  explicit EventBridge(TControl* control, ::QObject* parent) : ::QObject(parent), control_(control) {}
  TMessage* pending = nullptr;  // the record made from the Qt event being delivered
  // Set by DefaultHandler when the pending record reaches it. If it is still false after delivery,
  // a handler kept the message and most event types are then withheld from the widget.
  bool passOn = false;
  // Number of deliveries now on the stack. DestroyWnd reads it to decide whether the widget may be
  // deleted at once.
  int depth = 0;

  ::QWidget* extra = nullptr;  // a further widget of the window (a scroll area's view)
  bool paintMessages = false;   // the view's paints go through WM_PAINT

  // Returning true ends the event here; returning false lets the widget handle it.
  bool eventFilter(::QObject* watched, ::QEvent* e) override {
    // The filter acts only for the control's own widget and the one extra view. During teardown
    // widget_ is already null, and late events then pass by.
    if (watched != control_->widget_ && (!extra || watched != extra)) return false;
    if (watched == extra && e->type() == ::QEvent::Paint && paintMessages) {
      if (Send(WM_PAINT, 0, 0, e)) {
        // The view's background is drawn here, only once its paint goes ahead (see BridgeWatch).
        if (extra->autoFillBackground()) {
          ::QPainter painter(extra);
          painter.fillRect(static_cast<::QPaintEvent*>(e)->rect(), extra->palette().brush(extra->backgroundRole()));
        }
        return false;
      }
      control_->PaintDropped();
      return true;
    }
    // The control takes these from its main widget. A view's Resize, for example, would send a
    // second WM_SIZE carrying the outer widget's size, since the code below reads
    // control_->widget_ whichever widget was watched.
    if (watched == extra && (e->type() == ::QEvent::FocusIn || e->type() == ::QEvent::FocusOut ||
                             e->type() == ::QEvent::Resize || e->type() == ::QEvent::Move ||
                             e->type() == ::QEvent::Close || e->type() == ::QEvent::KeyPress ||
                             e->type() == ::QEvent::KeyRelease))
      return false;
    switch (e->type()) {
      case ::QEvent::KeyPress: return Key(static_cast<::QKeyEvent*>(e), true);
      case ::QEvent::KeyRelease: return Key(static_cast<::QKeyEvent*>(e), false);
      case ::QEvent::FocusIn: {
        // Gaining focus sends the window message before CM_ENTER, and losing it sends CM_EXIT
        // before the window message, so OnEnter and OnExit run while the control holds the focus
        // in message terms.
        Send(WM_SETFOCUS, 0, 0, nullptr);
        Send(CM_ENTER, 0, 0, nullptr);
        return false;
      }
      case ::QEvent::FocusOut: {
        Send(CM_EXIT, 0, 0, nullptr);
        Send(WM_KILLFOCUS, 0, 0, nullptr);
        return false;
      }
      case ::QEvent::MouseButtonPress:
      case ::QEvent::MouseButtonRelease:
      case ::QEvent::MouseButtonDblClick:
      case ::QEvent::MouseMove: return Mouse(static_cast<::QMouseEvent*>(e));
      case ::QEvent::Enter: Send(CM_MOUSEENTER, 0, 0, nullptr); return false;
      case ::QEvent::Leave: Send(CM_MOUSELEAVE, 0, 0, nullptr); return false;
      case ::QEvent::ContextMenu: {
        auto* ce = static_cast<::QContextMenuEvent*>(e);
        // A menu asked for by keyboard has no position; -1 marks that, and TControl::WMContextMenu
        // tests for it.
        LPARAM pos = ce->reason() == ::QContextMenuEvent::Keyboard ? static_cast<LPARAM>(-1)
                                                                   : PointToLParam(ce->globalPos().x(), ce->globalPos().y());
        WPARAM wnd = reinterpret_cast<WPARAM>(control_->widget_ ? HandleOf() : nullptr);
        // WMContextMenu sets a result when a handler or popup menu took the request. Dispatch then
        // returns before DefaultHandler, Send gives false, and the widget shows no menu of its
        // own.
        return !Send(WM_CONTEXTMENU, wnd, pos, e);
      }
      case ::QEvent::ToolTip: {
        THintInfo info;
        info.HintControl = control_;
        info.HintStr = control_->Hint;
        auto* he = static_cast<::QHelpEvent*>(e);
        info.CursorPos = {he->pos().x(), he->pos().y()};
        info.HintPos = {he->globalPos().x(), he->globalPos().y()};
        // The message carries a pointer to info, so the handler can change the text and position
        // in place. A nonzero result suppresses the hint. The handler is asked even when ShowHint
        // is false.
        TMessage m{CM_HINTSHOW, 0, reinterpret_cast<LPARAM>(&info), 0};
        Deliver(m, nullptr);
        // The tip goes where the handler placed it, at the cursor unless moved.
        if (m.Result == 0 && control_->ShowHint && !info.HintStr.empty())
          ::QToolTip::showText(::QPoint(info.HintPos.x, info.HintPos.y), ::QString::fromLocal8Bit(info.HintStr.c_str()),
                               control_->widget_);
        else
          ::QToolTip::hideText();
        return true;
      }
      case ::QEvent::Resize:
      case ::QEvent::Move: {
        ::QWidget* w = control_->widget_;
        bool top = w->isWindow();
        ::QRect g = w->geometry();
        // The new bounds are stored before WM_SIZE goes out, so its handlers read the current
        // size. For a child the shift is taken off again: with a shift of 20, a widget at y 50 has
        // top_ 30.
        control_->left_ = top ? g.x() : w->x();
        control_->top_ = top ? g.y() : w->y() - control_->ClientShift();
        control_->width_ = g.width();
        control_->height_ = g.height();
        if (e->type() == ::QEvent::Resize) {
          WPARAM kind = w->isMinimized() ? SIZE_MINIMIZED : w->isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
          Send(WM_SIZE, kind, PointToLParam(g.width(), g.height()), nullptr);
          if (auto* wc = dynamic_cast<TWinControl*>(control_)) {
            // The protected member is reached through a member pointer, since
            // the control is no object of a class derived here.
            struct Access : TWinControl {
              static auto align() { return &Access::AlignControls; }
            };
            (wc->*Access::align())();
          }
        }
        return false;
      }
      case ::QEvent::Close:
        // The form decides and hides itself; a close event left accepted would let Qt hide
        // the window even when the form refused to close.
        if (Send(WM_CLOSE, 0, 0, e)) return false;
        // An accepted close event makes Qt hide the window, so it is ignored here before being
        // stopped.
        e->ignore();
        return true;
      case ::QEvent::WindowActivate:
      case ::QEvent::WindowDeactivate:
        // A top-level window's title bar follows its activation; MDI children hear it from their client.
        if (control_->widget_->isWindow()) Send(WM_NCACTIVATE, e->type() == ::QEvent::WindowActivate ? 1 : 0, 0, nullptr);
        return false;
      case ::QEvent::Show: Send(WM_NCPAINT, 1, 0, nullptr); return false;
      default: return false;
    }
  }

  // Delivers a message made from a Qt event; true when it should go on to the widget.
  bool Send(UINT msg, WPARAM w, LPARAM l, ::QEvent* e, LRESULT* result = nullptr) {
    TMessage m{msg, w, l, 0};
    bool pass = Deliver(m, e);
    if (result) *result = m.Result;
    return pass;
  }

  bool Deliver(TMessage& m, ::QEvent*) {
    // Deliveries nest, because a handler may cause further Qt events before it returns. Saving and
    // restoring both fields keeps an inner event from deciding what happens to the outer one.
    TMessage* outerPending = pending;
    bool outerPass = passOn;
    pending = &m;
    passOn = false;
    ++depth;
    // An exception must not unwind through Qt's event dispatch, so it is reported here. A message
    // whose handler threw before DefaultHandler counts as not passed on.
    try {
      control_->WindowProc(m);
    } catch (const std::exception& ex) {
      HandleError(ex);
    }
    // Touching members is still valid if the handler destroyed the window: with depth above 0,
    // DestroyWnd postpones deleting the widget that owns this bridge.
    --depth;
    bool pass = passOn;
    pending = outerPending;
    passOn = outerPass;
    return pass;
  }

  static void HandleError(const std::exception& ex);

 private:
  HWND HandleOf() {
    auto* wc = dynamic_cast<TWinControl*>(control_);
    return wc && wc->HandleAllocated() ? wc->Handle() : nullptr;
  }

  // A key-down is offered up to three times: as a CN_ message, as WM_KEYDOWN and as WM_CHAR. Each
  // step can end the sequence, and only if none does is the event left to the widget.
  bool Key(::QKeyEvent* ke, bool down) {
    WORD vk = VirtualKeyOf(ke->key());
    TrackModifiers(ke->modifiers());
    // Comes after TrackModifiers so that the event's own key wins. For Shift, Ctrl and Alt the
    // modifier flags of the event need not yet include, or may still include, the key itself.
    if (vk) g_keys[vk] = down ? 0x80 : 0;
    if (!vk) return false;
    // The low bit is a repeat count of 1. For a key-up the two top bits are set as well, the
    // platform's marks for a key that was down and is being released.
    LONG keyData = down ? 1 : static_cast<LONG>(0xC0000001u);
    bool alt = ke->modifiers() & Qt::AltModifier;
    if (alt) keyData |= 0x20000000;
    if (down) {
      LRESULT r = 0;
      Send(alt ? CN_SYSKEYDOWN : CN_KEYDOWN, vk, keyData, nullptr, &r);
      // A nonzero answer to the CN_ message means the key was used up, and no ordinary key message
      // follows.
      if (r != 0) return true;
      // The handler may have destroyed the window; there is nothing left to deliver to, so the
      // event ends here.
      if (!control_->widget_) return true;
      if (!Send(alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, keyData, ke)) return true;
      // The character the key types follows its key-down, as the platform's message loop
      // translates it; a handler that takes it keeps it from the widget.
      const ::QString text = ke->text();
      // WM_CHAR carries one byte here, so only a single character up to U+00FF is sent: é (U+00E9)
      // qualifies, while € (U+20AC) goes straight to the widget.
      if (alt || !control_->widget_ || text.size() != 1 || text[0].unicode() > 0xFF) return false;
      return !Send(WM_CHAR, text[0].unicode(), keyData, ke);
    }
    return !Send(alt ? WM_SYSKEYUP : WM_KEYUP, vk, keyData, ke);
  }

  bool Mouse(::QMouseEvent* me) {
    TrackModifiers(me->modifiers());
    TrackButtons(me->buttons());
    ::QPoint global = me->globalPosition().toPoint();
    ::QPoint local = me->position().toPoint();
    // Recorded before any message is sent, because a hit test below can start the size or move
    // loop at once, and that loop measures from this point.
    if (me->type() == ::QEvent::MouseButtonPress) g_pressPos = global;
    if (me->type() == ::QEvent::MouseMove)
      return !Send(WM_MOUSEMOVE, MouseKeys(me->buttons(), me->modifiers()), PointToLParam(local.x(), local.y()), me);
    LRESULT hit = HTCLIENT;
    if (me->type() == ::QEvent::MouseButtonPress || me->type() == ::QEvent::MouseButtonDblClick) {
      // The hit test takes screen coordinates, whereas the button messages further down take
      // coordinates within the widget.
      Send(WM_NCHITTEST, 0, PointToLParam(global.x(), global.y()), nullptr, &hit);
      if (hit == HTTRANSPARENT) return PassToParent(me);
      // If no system action starts, the press goes on as an ordinary button message.
      if (hit != HTCLIENT && me->type() == ::QEvent::MouseButtonPress && me->button() == Qt::LeftButton &&
          StartSystemAction(hit))
        return true;
    }
    bool left = me->button() == Qt::LeftButton, right = me->button() == Qt::RightButton;
    UINT msg;
    switch (me->type()) {
      case ::QEvent::MouseButtonPress: msg = left ? WM_LBUTTONDOWN : right ? WM_RBUTTONDOWN : WM_MBUTTONDOWN; break;
      case ::QEvent::MouseButtonRelease: msg = left ? WM_LBUTTONUP : right ? WM_RBUTTONUP : WM_MBUTTONUP; break;
      default: msg = left ? WM_LBUTTONDBLCLK : right ? WM_RBUTTONDBLCLK : WM_MBUTTONDBLCLK; break;
    }
    // On a release Qt's buttons() no longer contains the button let go, so WM_LBUTTONUP arrives
    // without MK_LBUTTON and OnMouseUp sees no ssLeft for it.
    WPARAM keys = MouseKeys(me->buttons(), me->modifiers());
    return !Send(msg, keys, PointToLParam(local.x(), local.y()), me);
  }

  // A transparent control lets the press through to the window under it: its parent.
  bool PassToParent(::QMouseEvent* me) {
    ::QWidget* w = control_->widget_;
    ::QWidget* parent = w ? w->parentWidget() : nullptr;
    // Without a parent the press is left to the control's own widget.
    if (!parent) return false;
    ::QPointF pos = parent->mapFromGlobal(me->globalPosition());
    ::QMouseEvent copy(me->type(), pos, me->globalPosition(), me->button(), me->buttons(), me->modifiers());
    ::QCoreApplication::sendEvent(parent, &copy);
    return true;
  }

  // A hit-test answer on a border or caption moves or sizes the window, as the platform does:
  // the window manager for a top-level window, our own loop for a child window.
  bool StartSystemAction(LRESULT hit) {
    ::QWidget* w = control_->widget_;
    if (w && !w->isWindow()) {
      if (hit == HTCAPTION) {
        // The low four bits of the command are free for detail, and TWinControl::DefWndProc masks
        // them off before comparing. The call returns when the move loop has ended.
        control_->Perform(WM_SYSCOMMAND, SC_MOVE + static_cast<WPARAM>(HTCAPTION), 0);
        return true;
      }
      if (hit < HTLEFT || hit > HTBOTTOMRIGHT) return false;
      // The border hit codes and the WMSZ_ edge codes run in the same order, so one offset
      // converts them: HTTOP is 12, and 12 - 10 + 1 = 3 is WMSZ_TOP.
      control_->Perform(WM_SYSCOMMAND, SC_SIZE + static_cast<WPARAM>(hit - HTLEFT + WMSZ_LEFT), 0);
      return true;
    }
    ::QWindow* win = w ? w->window()->windowHandle() : nullptr;
    if (!win) return false;
    Qt::Edges edges;
    switch (hit) {
      case HTCAPTION: return win->startSystemMove();
      case HTLEFT: edges = Qt::LeftEdge; break;
      case HTRIGHT: edges = Qt::RightEdge; break;
      case HTTOP: edges = Qt::TopEdge; break;
      case HTBOTTOM: edges = Qt::BottomEdge; break;
      case HTTOPLEFT: edges = Qt::TopEdge | Qt::LeftEdge; break;
      case HTTOPRIGHT: edges = Qt::TopEdge | Qt::RightEdge; break;
      case HTBOTTOMLEFT: edges = Qt::BottomEdge | Qt::LeftEdge; break;
      case HTBOTTOMRIGHT: edges = Qt::BottomEdge | Qt::RightEdge; break;
      default: return false;
    }
    // The window manager does the dragging. False means it could not start, and Mouse then sends
    // the press as a normal button message.
    return win->startSystemResize(edges);
  }

  TControl* control_;
};

void EventBridge::HandleError(const std::exception& ex) { HandleMessageException(ex); }

void TControl::BridgeWatch(::QWidget* extra, bool paintMessages) {
  // Works only while the window exists. The bridge is replaced along with the window, so the view
  // has to be registered again after each CreateWnd.
  if (!bridge_ || !extra) return;
  bridge_->extra = extra;
  bridge_->paintMessages = paintMessages;
  // A dropped WM_PAINT leaves what the screen shows, as the platform does: Qt must not fill the
  // background before the paint event, or the view would show blank until painted again.
  if (paintMessages) extra->setAttribute(Qt::WA_OpaquePaintEvent);
  extra->installEventFilter(bridge_);
}


// ---- TControl ---------------------------------------------------------------------------------
TControl::TControl(TComponent* owner) : TComponent(owner) {
  // The bridge and Perform call through this member and not WndProc directly, so code that
  // replaces it sees those messages first.
  WindowProc = Method<&TControl::WndProcEntry>(this);
  // Edits to the font object reach the control through this callback.
  font_.OnChange = Method<&TControl::FontChanged>(this);
}

namespace {
Qt::CursorShape CursorShapeOf(TCursor c) {
  switch (c) {
    case crArrow: return Qt::ArrowCursor;
    case crCross: return Qt::CrossCursor;
    case crIBeam: return Qt::IBeamCursor;
    case crSizeNESW: return Qt::SizeBDiagCursor;
    case crSizeNS: return Qt::SizeVerCursor;
    case crSizeNWSE: return Qt::SizeFDiagCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crHourGlass: return Qt::WaitCursor;
    case crHSplit: return Qt::SplitHCursor;
    case crVSplit: return Qt::SplitVCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    case crSizeAll: return Qt::SizeAllCursor;
    default: return Qt::ArrowCursor;
  }
}
}  // namespace

void TControl::ApplyLook() {
  if (!widget_) return;
  // With the default cursor the widget's own setting is removed, so the parent's cursor shows
  // through; setting an arrow would hide it.
  if (cursor_ == crDefault) widget_->unsetCursor();
  else widget_->setCursor(CursorShapeOf(cursor_));
  // Only what the control's font sets; the rest comes from its parent, as ParentFont does.
  ::QFont f = FontOfName(font_.Name(), font_.Height());
  f.setUnderline(font_.Style().Contains(fsUnderline));
  f.setBold(font_.Style().Contains(fsBold));
  f.setItalic(font_.Style().Contains(fsItalic));
  f.setStrikeOut(font_.Style().Contains(fsStrikeOut));
  widget_->setFont(f);
  ::QPalette p = widget_->palette();
  ::QColor text = ColorToQColor(font_.Color());
  // The disabled group keeps the style's grey, so that a disabled control looks disabled.
  for (auto group : {::QPalette::Active, ::QPalette::Inactive})
    for (auto role : {::QPalette::WindowText, ::QPalette::Text, ::QPalette::ButtonText}) p.setColor(group, role, text);
  widget_->setPalette(p);
  widget_->update();
}

void TControl::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Invalidate();
}
void TControl::SetCursor(TCursor c) {
  if (c == cursor_) return;
  cursor_ = c;
  ApplyLook();
}
void TControl::Invalidate() {
  if (widget_) widget_->update();
}
void TControl::BringToFront() {
  if (widget_) widget_->raise();
}

TControl::~TControl() { TControl::BeforeDestruction(); }

void TControl::BeforeDestruction() {
  // Lets this run twice: once the control is being destroyed and has no parent, nothing is left to
  // detach. The destructor depends on this when BeforeDestruction was already called.
  if (ComponentState.Contains(csDestroying) && !parent_) {
    TComponent::BeforeDestruction();
    return;
  }
  Destroying();
  // Takes the control out of its parent's list, which would otherwise keep a pointer to a freed
  // object.
  SetParent(nullptr);
  TComponent::BeforeDestruction();
}

void TControl::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      // A press on a window's own background (one its control let through) leaves the focus on
      // the control that has it, as on the platform.
      if (auto* w = dynamic_cast<TWinControl*>(this);
          w && message.Msg == WM_LBUTTONDOWN && w->CanFocus() && w->TabStop && !w->Widget()->isWindow())
        w->SetFocus();
      break;
    default: break;
  }
  Dispatch(message);
}

// The event handlers run first and DefaultHandler last, so OnMouseDown sees a press before the
// widget acts on it. A branch that returns early keeps the message from the widget.
void TControl::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      MouseDown(message.Msg == WM_LBUTTONDOWN ? mbLeft : mbRight, MouseShiftState(message.WParam),
                LParamX(message.LParam), LParamY(message.LParam));
      break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      int x = LParamX(message.LParam), y = LParamY(message.LParam);
      MouseUp(message.Msg == WM_LBUTTONUP ? mbLeft : mbRight, MouseShiftState(message.WParam), x, y);
      // A release outside the control cancels the click. The edges are half open: at width_ 80, x
      // 79 still clicks and 80 does not.
      if (message.Msg == WM_LBUTTONUP && clickOnMouseUp_ && x >= 0 && y >= 0 && x < width_ && y < height_) Click();
      break;
    }
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
      // The second press of a double click: the double-click event, then a press marked double.
      if (message.Msg == WM_LBUTTONDBLCLK) DblClick();
      MouseDown(message.Msg == WM_LBUTTONDBLCLK ? mbLeft : mbRight,
                MouseShiftState(message.WParam) + TShiftState{ssDouble}, LParamX(message.LParam),
                LParamY(message.LParam));
      break;
    case WM_CONTEXTMENU:
      WMContextMenu(message);
      // Skipping DefaultHandler tells the bridge that the request has been dealt with.
      if (message.Result != 0) return;
      break;
    default: break;
  }
  DefaultHandler(message);
}

void TControl::DefaultHandler(TMessage& message) {
  EventBridge* bridge = widget_ ? bridge_ : nullptr;
  // The comparison is by address: only the very record the bridge built from the current Qt event
  // lets that event continue. A handler that forwards a copy of the message does not, and the copy
  // goes to DefWndProc instead.
  if (bridge && bridge->pending == &message) {
    bridge->passOn = true;  // the widget's own processing follows
    // Qt has no non-client area of its own: hit tests and the title bar are ours.
    if (message.Msg == WM_NCHITTEST || message.Msg == WM_NCACTIVATE || message.Msg == WM_NCPAINT) DefWndProc(message);
    return;
  }
  DefWndProc(message);
}

void TControl::DefWndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_NCHITTEST: message.Result = HTCLIENT; break;
    case WM_GETTEXT: {
      AnsiString s = GetText();
      auto max = static_cast<std::size_t>(message.WParam);
      // A size of 0 leaves no room even for the null, so the buffer is not touched and the result
      // stays as it was.
      if (max == 0) break;
      // With room for 4 bytes, "Hello" is stored as "Hel" plus the null, and 3 is returned.
      std::size_t n = std::min(s.size(), max - 1);
      auto* buf = reinterpret_cast<char*>(message.LParam);
      std::copy_n(s.data(), n, buf);
      buf[n] = '\0';
      message.Result = static_cast<LRESULT>(n);
      break;
    }
    case WM_GETTEXTLENGTH: message.Result = static_cast<LRESULT>(GetText().size()); break;
    case WM_SETTEXT:
      SetText(message.LParam ? reinterpret_cast<const char*>(message.LParam) : "");
      message.Result = 1;
      break;
    default: break;
  }
}

// Synchronous. The record is a new one and so is not the bridge's pending one: a performed message
// ends in DefWndProc and does not trigger the widget's processing of a Qt event.
LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessage m{msg, wParam, lParam, 0};
  WindowProc(m);
  return m.Result;
}

void TControl::WMContextMenu(TMessage& message) {
  if (message.Result != 0) return;
  TPoint pos{LParamX(message.LParam), LParamY(message.LParam)};
  bool keyboard = message.LParam == -1;
  // The handler gets (-1, -1) for a keyboard request; mapping the marker to client coordinates
  // would turn it into an ordinary looking point.
  TPoint local = keyboard ? TPoint{-1, -1} : ScreenToClient(pos);
  bool handled = false;
  DoContextPopup(local, handled);
  if (handled) {
    message.Result = 1;
    return;
  }
  Menus::TPopupMenu* menu = GetPopupMenu();
  if (menu && menu->AutoPopup) {
    // Without a mouse position the menu opens at the control's top left corner.
    if (keyboard) pos = ClientToScreen({0, 0});
    // Set before Popup, so that the menu's handlers can find out which control it was opened for.
    menu->PopupComponent = this;
    menu->Popup(pos.x, pos.y);
    message.Result = 1;
  }
}

void TControl::SetMouseCapture(bool value) {
  mouseCapture_ = value;
  if (!widget_) return;
  // The flag is kept even when nothing is grabbed; Qt allows only a visible widget to grab the
  // mouse.
  if (value && widget_->isVisible()) widget_->grabMouse();
  else if (!value && ::QWidget::mouseGrabber() == widget_) widget_->releaseMouse();
}

void TControl::DoContextPopup(TPoint mousePos, bool& handled) {
  if (OnContextPopup) OnContextPopup(this, mousePos, handled);
}

void TControl::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}
void TControl::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}
void TControl::Click() {
  if (OnClick) OnClick(this);
}
void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControl::SetName(const AnsiString& name) {
  TComponent::SetName(name);
  if (widget_) widget_->setObjectName(::QString::fromLocal8Bit(name.c_str()));
}

// RemoveControl destroys the control's window, and InsertControl builds a new one if the new
// parent has a window. Any HWND or widget pointer taken before the call is then stale.
void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->RemoveControl(this);
  if (parent) parent->InsertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // Has to be worked out before left_ and top_ are overwritten below.
  const bool moved = left != left_ || top != top_;
  left_ = left;
  top_ = top;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Must precede the parent's AlignControls at the end, which places anchored controls from the
  // recorded distances; with the old ones it would undo the bounds just set.
  AnchorsRecord();
  if (widget_) {
    if (widget_->isWindow()) {
      // Left and Top may read the inner corner while move() places the frame's: a window only
      // sized stays where it is instead of moving by its decorations.
      if (moved || !widget_->isVisible()) widget_->move(left_, top_);
      widget_->resize(width_, height_);
    } else {
      widget_->setGeometry(left_, top_ + ClientShift(), width_, height_);
    }
  }
  // An aligned control may get other bounds from its parent here than the ones passed in.
  if (parent_) parent_->AlignControls();
}

// Grows and does not shrink, and unlike SetBounds it leaves the parent's other controls where they
// are.
void TControl::GrowTo(int width, int height, bool withinParent) {
  if (withinParent && parent_) {
    const int room = (parent_->widget_ ? parent_->ClientWidget()->width() : parent_->width_) - left_;
    // In a parent 300 wide, a control at left 250 and 40 wide that asks for 100 has room for 50
    // and gets 50. With less room than its present width, it keeps that width.
    width = std::min(width, std::max(room, width_));
  }
  if (width <= width_ && height <= height_) return;
  width_ = std::max(width, width_);
  height_ = std::max(height, height_);
  AnchorsRecord();
  if (widget_) widget_->setGeometry(left_, top_ + ClientShift(), width_, height_);
}

void TWinControl::ClientShiftApply() {
  for (TControl* c : controls_)
    if (c->Align == alNone && c->widget_) c->widget_->setGeometry(c->left_, c->top_ + c->ClientShift(), c->width_, c->height_);
  AlignControls();
}

// Bounds of unaligned controls are counted from below the parent's top offset, so each transfer
// between top_ and the widget's y adds or subtracts this. Aligned controls are placed in widget
// coordinates directly and get 0.
int TControl::ClientShift() const { return parent_ && Align == alNone ? parent_->ClientTopOffset() : 0; }

void TControl::SetAnchors(TAnchors anchors) {
  anchors_ = anchors;
  // The distances are measured afresh, so new anchors start from where the control is now.
  AnchorsRecord();
}

// The parent's client size as the control's bounds are taken against.
void TControl::AnchorsRecord() {
  if (!parent_) return;
  // Before the parent has a window, its stored size stands in for the client size.
  int width = parent_->width_, height = parent_->height_;
  if (parent_->widget_) {
    ::QWidget* client = parent_->ClientWidget();
    width = client->width();
    height = client->height() - ClientShift();
  }
  // In a client 400 wide, a control at left 300 and 80 wide has 20 to its right. AlignControls
  // keeps that 20 when the client changes size.
  anchorRight_ = width - (left_ + width_);
  anchorBottom_ = height - (top_ + height_);
}

void TControl::BoundsSync() {
  if (!widget_) return;
  ::QRect g = widget_->geometry();
  // A window is placed by its frame (move() takes the frame's corner): reading back the inner
  // corner would shift the window by its decorations at each round trip.
  ::QPoint corner = widget_->isWindow() ? widget_->frameGeometry().topLeft() : g.topLeft();
  left_ = corner.x();
  top_ = widget_->isWindow() ? corner.y() : corner.y() - ClientShift();
  width_ = g.width();
  height_ = g.height();
}

void TControl::SetAlign(TAlign a) {
  Align = a;
  if (parent_) parent_->AlignControls();
}

// Without a window there is no screen position, and the point comes back unchanged; ScreenToClient
// does the same.
TPoint TControl::ClientToScreen(TPoint p) const {
  if (!widget_) return p;
  ::QPoint g = widget_->mapToGlobal(::QPoint(p.x, p.y));
  return {g.x(), g.y()};
}
TPoint TControl::ScreenToClient(TPoint p) const {
  if (!widget_) return p;
  ::QPoint l = widget_->mapFromGlobal(::QPoint(p.x, p.y));
  return {l.x(), l.y()};
}

namespace {
// The focus inside a window whose control was just disabled goes on to the next control in tab
// order that can take it, as the platform's dialog manager hands it on: Qt clears it instead
// when the control's parent was disabled, and Return then went to the default button with no
// control focused.
void FocusHandOn(::QWidget* from, ::QWidget* disabled) {
  ::QWidget* window = from->window();
  // Qt's own choice counts only if that widget is enabled, differs from the old one and lies
  // outside the disabled control.
  if (::QWidget* now = window->focusWidget(); now && now->isEnabled() && now != from && !disabled->isAncestorOf(now))
    return;  // Qt found the next one itself
  if (::QWidget* next = NextTabStop(from)) next->setFocus(Qt::TabFocusReason);
}
}  // namespace

void TControl::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  ::QWidget* focus = widget_ && !v ? widget_->window()->focusWidget() : nullptr;
  const bool hadFocus = focus && (focus == widget_ || widget_->isAncestorOf(focus));
  if (widget_) widget_->setEnabled(v);
  // widget_ is tested again because disabling can run focus handlers, which may destroy the
  // window.
  if (hadFocus && widget_) FocusHandOn(focus, widget_);
  Perform(CM_ENABLEDCHANGED);
}

void TControl::SetVisible(bool v) {
  // An unchanged value ends here when the widget agrees with it. For a window without a parent the
  // widget's state is not compared, and the call goes on to hide it or to notify.
  if (v == visible_ && (!widget_ || widget_->isVisible() == v || !parent_)) {
    visible_ = v;
    if (!widget_ || parent_) return;
  }
  visible_ = v;
  // A control made visible under a parent that already has a window gets its own window now.
  if (v && !widget_ && parent_ && parent_->HandleAllocated())
    if (auto* w = dynamic_cast<TWinControl*>(this)) w->HandleNeeded();
  // A window without a parent is hidden here but not shown: setting the property true on it stores
  // the value and sends the notification only.
  if (widget_ && (parent_ || !v)) widget_->setVisible(v);
  Perform(CM_VISIBLECHANGED, v ? 1 : 0);
}

AnsiString TControl::GetText() { return text_; }
void TControl::SetText(const AnsiString& s) {
  if (s == GetText()) return;
  text_ = s;
  Perform(CM_TEXTCHANGED);
}

void TControl::SetPopupMenu(Menus::TPopupMenu* menu) {
  popupMenu_ = menu;
  // The menu belongs to someone else and may be freed first; the notification requested here lets
  // Notification clear the pointer.
  if (menu) menu->FreeNotification(this);
}

void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == popupMenu_) popupMenu_ = nullptr;
}

// ---- TWinControl -------------------------------------------------------------------------------
TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() { TWinControl::BeforeDestruction(); }

void TWinControl::BeforeDestruction() {
  // As in TControl, a second call finds nothing left to tear down and only runs the base step.
  if (ComponentState.Contains(csDestroying) && !handle_ && controls_.empty() && !parent_) {
    TControl::BeforeDestruction();
    return;
  }
  Destroying();
  // Windows go before the child controls are freed, so that each child saves its text and gets
  // WM_DESTROY while it is still whole.
  DestroyHandle();
  while (!controls_.empty()) {
    TControl* c = controls_.back();
    // Detaching first clears the child's parent_, so its own teardown does not come back to change
    // controls_. Children are freed here whoever owns them.
    RemoveControl(c);
    c->Free();
  }
  TopLevels().erase(std::remove(TopLevels().begin(), TopLevels().end(), this), TopLevels().end());
  TControl::BeforeDestruction();
}

// Asking for the handle creates the window if need be. Test HandleAllocated first where that side
// effect is unwanted.
HWND TWinControl::Handle() {
  HandleNeeded();
  return handle_;
}

void TWinControl::HandleNeeded() {
  if (handle_) return;
  if (parent_) parent_->HandleNeeded();
  // The handle is checked again because creating the parent's window also creates those of its
  // children, this one included.
  if (!handle_) CreateHandle();
}

void TWinControl::CreateHandle() {
  if (handle_) return;
  CreateWnd();
  // Iterates over a copy, since a WM_CREATE handler may add or remove controls.
  for (TControl* c : std::vector<TControl*>(controls_))
    if (auto* w = dynamic_cast<TWinControl*>(c); w && !w->handle_) w->CreateHandle();
  AlignControls();
}

::QWidget* TWinControl::CreateWidget(::QWidget* parentWidget) { return new ::QWidget(parentWidget); }

void TWinControl::CreateParams(TCreateParams& params) {
  params.Style = parent_ ? WS_CHILD | WS_CLIPSIBLINGS : WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
}

TWinControl* TWinControl::FindControlOfWidget(const ::QWidget* widget) {
  if (!widget) return nullptr;
  // A linear search over all windows; unlike FindControl it cannot use the map's key.
  for (const auto& [handle, control] : HandleMap())
    if (control->widget_ == widget) return control;
  return nullptr;
}

void TWinControl::WindowStyleSet(DWORD style) {
  if (style == windowStyle_) return;
  windowStyle_ = style;
  if (widget_) WindowStyleChanged();
}

// The order matters: style before widget, handle registered before the bridge can send messages,
// text and look after the widget exists, and WM_CREATE last so that its handler finds a finished
// window.
void TWinControl::CreateWnd() {
  TCreateParams params;
  CreateParams(params);
  windowStyle_ = params.Style;
  ::QWidget* parentWidget = parent_ ? parent_->ClientWidget() : nullptr;
  widget_ = CreateWidget(parentWidget);
  // A child window with a sizing frame shows it as a raised border of the frame's width.
  if (auto* frame = dynamic_cast<::QFrame*>(widget_); frame && parent_ && (windowStyle_ & WS_THICKFRAME)) {
    frame->setFrameStyle(::QFrame::Panel | ::QFrame::Raised);
    frame->setLineWidth(SIZING_FRAME_WIDTH);
  }
  widget_->setObjectName(::QString::fromLocal8Bit(Name().c_str()));
  handle_ = reinterpret_cast<HWND>(g_nextHandle);
  g_nextHandle += 4;
  HandleMap()[handle_] = this;
  // A recreated window is still in the list from its first creation, so the search avoids a
  // duplicate.
  if (!parent_ && std::find(TopLevels().begin(), TopLevels().end(), this) == TopLevels().end()) TopLevels().push_back(this);
  bridge_ = new EventBridge(this, widget_);
  widget_->installEventFilter(bridge_);
  widget_->setEnabled(enabled_);
  if (widget_->isWindow()) {
    widget_->move(left_, top_);
    widget_->resize(width_, height_);
  } else {
    widget_->setGeometry(left_, top_ + ClientShift(), width_, height_);
  }
  // Restores the text that DestroyWnd saved, or that was set before there was a window.
  WidgetTextSet(text_);
  ApplyLook();
  // A child takes its visibility here; a window without a parent stays hidden until it is shown
  // explicitly.
  if (parent_) widget_->setVisible(visible_);
  Perform(WM_CREATE);
}

void TWinControl::DestroyHandle() {
  if (!handle_) return;
  // Children go first: deleting this widget would also delete theirs, leaving their widget_
  // pointers dangling.
  for (TControl* c : std::vector<TControl*>(controls_))
    if (auto* w = dynamic_cast<TWinControl*>(c)) w->DestroyHandle();
  DestroyWnd();
}

void TWinControl::DestroyWnd() {
  // Has to be read while the widget still exists.
  text_ = WidgetTextGet();  // the text outlives the window
  Perform(WM_DESTROY);
  HandleMap().erase(handle_);
  // The handle, widget and bridge pointers are cleared before the widget is hidden and deleted, so
  // code that runs meanwhile sees a control without a window.
  handle_ = nullptr;
  ::QWidget* w = widget_;
  widget_ = nullptr;
  EventBridge* bridge = bridge_;
  bridge_ = nullptr;
  if (bridge) w->removeEventFilter(bridge);
  w->hide();
  if (bridge && bridge->depth > 0) {
    // Detached as well, so that deleting the parent's widget does not take this one along while
    // its event is still being handled.
    w->setParent(nullptr);
    w->deleteLater();  // still inside one of its own events
  } else {
    delete w;
  }
}

void TWinControl::RecreateWnd() {
  if (!handle_) return;
  // Remembered because a parentless window comes back hidden, while CreateWnd shows a child from
  // visible_. Children are rebuilt too, so their handles change as well.
  bool shown = widget_ && widget_->isVisible();
  DestroyHandle();
  CreateHandle();
  if (shown && !parent_) widget_->show();
}

TWinControl* TWinControl::FindControl(HWND wnd) {
  auto it = HandleMap().find(wnd);
  return it == HandleMap().end() ? nullptr : it->second;
}

void TWinControl::InsertControl(TControl* c) {
  controls_.push_back(c);
  // Comes before AnchorsRecord, which measures against parent_ and does nothing without it.
  c->parent_ = this;
  c->AnchorsRecord();
  TopLevels().erase(std::remove(TopLevels().begin(), TopLevels().end(), c), TopLevels().end());
  if (handle_)
    if (auto* w = dynamic_cast<TWinControl*>(c)) {
      // A window made without this parent cannot be kept; it is rebuilt inside this control's
      // client widget.
      if (w->handle_) w->DestroyHandle();
      w->CreateHandle();
    }
  AlignControls();
}

void TWinControl::GetChildren(TGetChildProc proc, TComponent* root) {
  // Reports the direct children that root owns, from a copy so that proc may change the list.
  for (TControl* c : std::vector<TControl*>(controls_))
    if (c->Owner() == root) proc(c);
}

// Detaches without freeing: afterwards the caller is responsible for the control. The remaining
// controls are not realigned here.
void TWinControl::RemoveControl(TControl* c) {
  if (auto* w = dynamic_cast<TWinControl*>(c)) w->DestroyHandle();
  controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
  c->parent_ = nullptr;
}

// Aligned controls take strips off the client rectangle, then anchored ones are placed against its
// full size. In a 200 by 100 client, a top control 20 high gets (0, 0, 200, 20), a left one 50
// wide gets (0, 20, 50, 80), and a client one the remaining (50, 20, 150, 80).
void TWinControl::AlignControls() {
  if (!widget_ || alignDisabled_ > 0) return;
  ::QWidget* client = ClientWidget();
  TRect r{0, 0, client->width(), client->height()};
  AdjustClientRect(r);
  // Top and bottom come before left and right, so they span the full width. Within one kind the
  // earlier control in controls_ lies nearer the edge, and invisible controls take no space.
  for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient})
    for (TControl* c : controls_) {
      if (c->Align != pass || !c->visible_) continue;
      int l = r.Left, t = r.Top, w = c->width_, h = c->height_;
      switch (pass) {
        case alTop: w = r.Right - r.Left; r.Top += h; break;
        case alBottom: t = r.Bottom - h; w = r.Right - r.Left; r.Bottom -= h; break;
        case alLeft: h = r.Bottom - r.Top; r.Left += w; break;
        case alRight: l = r.Right - w; h = r.Bottom - r.Top; r.Right -= w; break;
        default: w = r.Right - r.Left; h = r.Bottom - r.Top; break;
      }
      c->left_ = l;
      c->top_ = t;
      c->width_ = std::max(w, 0);
      c->height_ = std::max(h, 0);
      // The widget is set directly because SetBounds would call back into this method.
      if (c->widget_) c->widget_->setGeometry(l, t, c->width_, c->height_);
    }
  // Anchored controls keep their distances to the far edges.
  const int width = client->width(), height = client->height() - ClientTopOffset();
  for (TControl* c : controls_) {
    if (c->Align != alNone) continue;
    const bool right = c->anchors_.Contains(akRight), bottom = c->anchors_.Contains(akBottom);
    if (!right && !bottom) continue;
    int l = c->left_, t = c->top_, w = c->width_, h = c->height_;
    if (right) {
      // With both side anchors the control stretches, with the right one alone it moves. At left
      // 300, width 80 and 20 recorded on the right, a client grown to 500 gives width 180, or else
      // left 400.
      if (c->anchors_.Contains(akLeft)) w = std::max(width - c->anchorRight_ - l, 0);
      else l = width - c->anchorRight_ - w;
    }
    if (bottom) {
      if (c->anchors_.Contains(akTop)) h = std::max(height - c->anchorBottom_ - t, 0);
      else t = height - c->anchorBottom_ - h;
    }
    // Controls already in place are skipped, which also spares realigning everything inside them.
    if (l == c->left_ && t == c->top_ && w == c->width_ && h == c->height_) continue;
    c->left_ = l;
    c->top_ = t;
    c->width_ = w;
    c->height_ = h;
    if (c->widget_) c->widget_->setGeometry(l, t + c->ClientShift(), w, h);
    // Qt holds back the resize event of a hidden widget until it is shown, so the control's own
    // children are aligned now and do not wait for it.
    if (auto* inner = dynamic_cast<TWinControl*>(c)) inner->AlignControls();
  }
}

bool TWinControl::Focused() const { return widget_ && widget_->hasFocus(); }
bool TWinControl::CanFocus() const { return widget_ && widget_->isEnabled() && widget_->isVisible(); }
void TWinControl::SetFocus() {
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

void TWinControl::WndProc(TMessage& message) { TControl::WndProc(message); }

void TWinControl::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      auto key = static_cast<WORD>(message.WParam);
      const TShiftState shift = KeyDataToShiftState(static_cast<LONG>(message.LParam));
      // The form sees the key before the control and may change it; setting it to 0 keeps it from
      // the control as well.
      if (TWinControl* form = PreviewingForm()) form->KeyDown(key, shift);
      if (key != 0) KeyDown(key, shift);
      // Returning before DefaultHandler leaves the bridge's passOn false, so the widget does not
      // get the key either and no WM_CHAR follows.
      if (key == 0) return;  // a handler took the key
      message.WParam = key;
      break;
    }
    case WM_CHAR: {
      char key = static_cast<char>(message.WParam);
      if (TWinControl* form = PreviewingForm()) form->KeyPress(key);
      if (key != 0) KeyPress(key);
      if (key == 0) return;
      // Goes through unsigned char because a plain char may be signed: é, 0xE9, would otherwise be
      // stored as a huge negative-looking value.
      message.WParam = static_cast<unsigned char>(key);
      break;
    }
    case CM_ENTER: DoEnter(); break;
    case CM_EXIT: DoExit(); break;
    default: break;
  }
  TControl::Dispatch(message);
}

void TWinControl::KeyDown(WORD& key, TShiftState shift) {
  if (OnKeyDown) OnKeyDown(this, key, shift);
}
void TWinControl::KeyPress(char& key) {
  if (OnKeyPress) OnKeyPress(this, key);
}
// The form that previews this control's keys: the form it lies on, when that form asks to.
TWinControl* TWinControl::PreviewingForm() {
  TWinControl* top = this;
  while (top->Parent()) top = top->Parent();
  auto* form = dynamic_cast<TCustomForm*>(top);
  // The form itself is excluded, or its handlers would get a key aimed at it twice.
  return form && form != this && form->KeyPreview ? top : nullptr;
}
void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}
void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TWinControl::DefWndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_GETICON:
      message.Result = reinterpret_cast<LRESULT>(WindowIcons[message.WParam == ICON_BIG ? 1 : 0]);
      break;
    case WM_SETICON: {
      int which = message.WParam == ICON_BIG ? 1 : 0;
      // The previous icon is the answer, and it is not freed here: both the old and the new handle
      // remain the caller's to release.
      message.Result = reinterpret_cast<LRESULT>(WindowIcons[which]);
      WindowIcons[which] = reinterpret_cast<void*>(message.LParam);
      auto* icon = reinterpret_cast<HICON>(message.LParam);
      // Only the big icon is shown by the widget; the small one is just stored for WM_GETICON.
      if (widget_ && widget_->isWindow() && which == 1) widget_->setWindowIcon(icon ? icon->icon : ::QIcon());
      break;
    }
    case WM_CLOSE:
      // Reached by a WM_CLOSE that code sent. Closing the widget raises a Qt close event, and the
      // bridge sends that as a second WM_CLOSE; being the pending record, it stops in
      // DefaultHandler and does not come here again.
      if (widget_) widget_->close();
      break;
    case WM_NCHITTEST:
      message.Result = SizingFrameHitTest(TPoint{LParamX(message.LParam), LParamY(message.LParam)});
      break;
    case WM_SYSCOMMAND: {
      // The low four bits hold the edge or hit code and must go before comparing. The loop below
      // gets the full value because it needs them.
      WPARAM cmd = message.WParam & 0xFFF0;
      if (widget_ && !widget_->isWindow() && (cmd == SC_SIZE || cmd == SC_MOVE)) {
        ChildSizeMoveLoop(this, message.WParam);
        break;
      }
      if (widget_ && widget_->isWindow()) {
        if (cmd == SC_MINIMIZE) widget_->showMinimized();
        else if (cmd == SC_MAXIMIZE) widget_->showMaximized();
        else if (cmd == SC_RESTORE) widget_->showNormal();
        else if (cmd == SC_CLOSE) widget_->close();
        else if (::QWindow* win = widget_->windowHandle(); win && cmd == SC_MOVE) win->startSystemMove();
      }
      break;
    }
    default: TControl::DefWndProc(message);
  }
}

// A child window with a sizing frame answers the edge under a screen point; the
// rest of the window is client area.
LRESULT TWinControl::SizingFrameHitTest(TPoint screen) {
  if (!widget_ || widget_->isWindow() || !(windowStyle_ & WS_THICKFRAME)) return HTCLIENT;
  TPoint p = ScreenToClient(screen);
  int w = widget_->width(), h = widget_->height();
  if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) return HTNOWHERE;
  // The band along each side counts as its edge. With a band of 4 and a width of 100, x from 0 to
  // 3 is left and from 96 to 99 is right.
  bool left = p.x < SIZING_FRAME_WIDTH, right = p.x >= w - SIZING_FRAME_WIDTH;
  bool top = p.y < SIZING_FRAME_WIDTH, bottom = p.y >= h - SIZING_FRAME_WIDTH;
  // Corners are decided within the top and bottom cases, so the plain left and right answers apply
  // only between them.
  if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
  if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  return HTCLIENT;
}

// Once there is a window, the widget's text counts, since the user may have edited it; text_ can
// lag behind until DestroyWnd.
AnsiString TWinControl::GetText() { return widget_ ? WidgetTextGet() : text_; }
void TWinControl::SetText(const AnsiString& s) {
  if (s == GetText()) return;
  text_ = s;
  if (widget_) WidgetTextSet(s);
  Perform(CM_TEXTCHANGED);
}
// With these two base versions the text lives in text_ alone and the widget is not involved.
AnsiString TWinControl::WidgetTextGet() { return text_; }
void TWinControl::WidgetTextSet(const AnsiString& s) {}

// Makes no widget, just a map entry under a new handle. The entry keeps the method until
// DeallocateHWnd, so release the handle before the object behind the method goes away.
HWND AllocateHWnd(TWndMethod method) {
  auto wnd = reinterpret_cast<HWND>(g_nextHandle);
  g_nextHandle += 4;
  UtilityWindows()[wnd] = method;
  return wnd;
}
void DeallocateHWnd(HWND wnd) { UtilityWindows().erase(wnd); }

// ---- size and move loop of child windows --------------------------------------------------
namespace {
// Follows the pointer while the left button is held and places the control as the edge dragged.
class SizeMoveTracker : public ::QObject {
 public:
  // Start point and bounds are fixed at the beginning, and every step is computed from them. The
  // command's low bits name the edge for a size command; for a move they are ignored.
  SizeMoveTracker(TControl* control, WPARAM command, ::QEventLoop* loop)
      : control_(control), widget_(control->Widget()), loop_(loop), start_(g_pressPos),
        bounds_(control->BoundsRect()) {
    move_ = (command & 0xFFF0) == SC_MOVE;
    edge_ = command & 0xF;
  }
  // Installed on the application, it sees events for all widgets, so the drag goes on when the
  // pointer leaves the control. The mouse events it uses go no further.
  bool eventFilter(::QObject*, ::QEvent* e) override {
    switch (e->type()) {
      case ::QEvent::MouseMove: Follow(static_cast<::QMouseEvent*>(e)->globalPosition().toPoint()); return true;
      case ::QEvent::MouseButtonRelease:
        Follow(static_cast<::QMouseEvent*>(e)->globalPosition().toPoint());
        loop_->quit();
        return true;
      case ::QEvent::MouseButtonPress:
      // Either one ends the loop and leaves the control where it is. The press is swallowed, while
      // the key still reaches its receiver.
      case ::QEvent::KeyPress: loop_->quit(); return e->type() == ::QEvent::MouseButtonPress;
      default: return false;
    }
  }

 private:
  void Follow(::QPoint at) {
    // The QPointer turns null when the widget is deleted during the loop; control_ must not be
    // touched after that.
    if (!widget_) {
      loop_->quit();
      return;
    }
    int dx = at.x() - start_.x(), dy = at.y() - start_.y();
    TRect r = bounds_;
    if (move_) {
      r = {r.Left + dx, r.Top + dy, r.Right + dx, r.Bottom + dy};
    } else {
      bool left = edge_ == WMSZ_LEFT || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_BOTTOMLEFT;
      bool right = edge_ == WMSZ_RIGHT || edge_ == WMSZ_TOPRIGHT || edge_ == WMSZ_BOTTOMRIGHT;
      bool top = edge_ == WMSZ_TOP || edge_ == WMSZ_TOPLEFT || edge_ == WMSZ_TOPRIGHT;
      bool bottom = edge_ == WMSZ_BOTTOM || edge_ == WMSZ_BOTTOMLEFT || edge_ == WMSZ_BOTTOMRIGHT;
      // The dragged edge stops one pixel short of the opposite one. From left 100 and right 200, a
      // drag of 150 to the right gives min(250, 199) = 199, a width of 1, and the right edge stays
      // put.
      if (left) r.Left = std::min(r.Left + dx, r.Right - 1);
      if (right) r.Right = std::max(r.Right + dx, r.Left + 1);
      if (top) r.Top = std::min(r.Top + dy, r.Bottom - 1);
      if (bottom) r.Bottom = std::max(r.Bottom + dy, r.Top + 1);
    }
    control_->SetBounds(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
  }

  TControl* control_;
  ::QPointer<::QWidget> widget_;
  ::QEventLoop* loop_;
  ::QPoint start_;
  TRect bounds_;
  bool move_ = false;
  WPARAM edge_ = 0;
};
}  // namespace

void ChildSizeMoveLoop(TControl* control, WPARAM command) {
  // The loop ends on a button or key event, so it is not entered unless the left button is down;
  // without a release to come it could keep waiting.
  if (!control->Widget() || !qApp || !(::QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
  ::QEventLoop loop;
  SizeMoveTracker tracker(control, command, &loop);
  qApp->installEventFilter(&tracker);
  // Blocks the caller while events go on being handled. The control may be gone afterwards, so
  // nothing below uses it.
  loop.exec();
  qApp->removeEventFilter(&tracker);
}

// ---- custom controls ---------------------------------------------------------------------------
class PaintWidget : public ::QWidget {
 public:
  PaintWidget(TCustomControl* control, ::QWidget* parent) : ::QWidget(parent), control_(control) {}
  void paintEvent(::QPaintEvent*) override {
    ::QPainter painter(this);
    // Declared after the painter, so it is destroyed first. It lives on the stack, and a pointer
    // to it must not be kept beyond Paint.
    TCanvas canvas(&painter);
    canvas.Brush.Color = control_->Color();
    canvas.Font.Assign(control_->Font());
    // Saved and put back so that canvas_ is set only during painting, and a paint nested in
    // another one hands the outer canvas back.
    TCanvas* outer = control_->canvas_;
    control_->canvas_ = &canvas;
    // Keeps a handler's exception out of Qt's paint code and makes sure that canvas_ is restored
    // below.
    try {
      control_->Paint();
    } catch (const std::exception& ex) {
      HandleMessageException(ex);
    }
    control_->canvas_ = outer;
  }

 private:
  TCustomControl* control_;
};

::QWidget* TCustomControl::CreateWidget(::QWidget* parentWidget) { return new PaintWidget(this, parentWidget); }

void TCustomControl::Paint() {
  // Outside paintEvent there is no canvas, so a direct call draws nothing.
  if (!canvas_) return;
  canvas_->Brush.Color = Color();
  canvas_->FillRect(ClientRect());
}

void TCustomControl::DefWndProc(TMessage& message) {
  if (message.Msg == WM_ERASEBKGND) {
    // Reports the background as erased: Paint fills the client area itself.
    message.Result = 1;
    return;
  }
  TWinControl::DefWndProc(message);
}

}  // namespace Controls
}  // namespace vcl
