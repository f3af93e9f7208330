#include <vcl/Forms.h>
#include "focus_chain.h"
#include "qt_text.h"

#include <vcl/ComCtrls.h>
#include <vcl/Dialogs.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>
#include <vcl/WindowRegistry.h>
#include <vcl/WindowTree.h>

#include <platform/message_box.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMdiArea>
#include <QtWidgets/QMdiSubWindow>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtGui/QFontMetrics>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstdlib>

namespace vcl {

inline namespace Forms {

TApplication* Application = nullptr;

// Places a control's children again whenever its client surface changes size.
// It finds the control through its window, so a control already gone is never reached.
class ClientResizeWatch : public ::QObject {
 public:
  ClientResizeWatch(::QWidget* window, ::QObject* parent) : ::QObject(parent), window_(window) {}
  bool eventFilter(::QObject*, ::QEvent* e) override {
    if (e->type() == ::QEvent::Resize)
      if (TWinControl* control = TWinControl::FindControlOfWidget(window_)) control->Realign();
    return false;
  }

 private:
  ::QWidget* window_;
};

// The window of an MDI child. Qt finishes a change of window state (the child resized and
// the client window's icons arranged, partly from posted events) before the child hears
// WM_SIZE of its new state, so what the child does then (hide, park) is what stays.
class MdiChildWindow : public ::QMdiSubWindow {
 public:
  using ::QMdiSubWindow::QMdiSubWindow;

 protected:
  void changeEvent(::QEvent* e) override {
    ::QMdiSubWindow::changeEvent(e);
    if (e->type() == ::QEvent::WindowStateChange)
      ::QMetaObject::invokeMethod(this, [this] { StateSettled(); }, Qt::QueuedConnection);
  }

 private:
  void StateSettled() {
    TWinControl* control = TWinControl::FindControlOfWidget(this);
    if (!control) return;
    WPARAM kind = isMinimized() ? SIZE_MINIMIZED : isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
    control->BoundsSync();  // the client window may have placed it without a move event
    if (kind == kind_) return;  // Qt passes through a state more than once on its way
    kind_ = kind;
    try {
      control->Perform(WM_SIZE, kind, PointToLParam(width(), height()));
    } catch (const std::exception& ex) {
      HandleMessageException(ex);
    }
  }
  WPARAM kind_ = SIZE_RESTORED;
};

// ---- MDI client window -------------------------------------------------------------------------
// The client window of an MDI frame: it fills what the frame's aligned controls leave and
// holds the children's windows. It tells children of activation changes (WM_MDIACTIVATE,
// WM_NCACTIVATE) and keeps the menus WM_MDISETMENU gave it.
class MDICLIENT : public TWinControl {
 public:
  explicit MDICLIENT(TCustomForm* frame) : TWinControl(nullptr), frame_(frame) {
    Align = alClient;
    TabStop = false;
    SetName("MDIClient");
  }
  ::QMdiArea* Area() const { return static_cast<::QMdiArea*>(widget_); }
  std::vector<TCustomForm*> Children() const {
    std::vector<TCustomForm*> out;
    if (!widget_) return out;
    for (::QMdiSubWindow* w : Area()->subWindowList(::QMdiArea::CreationOrder))
      if (auto* f = dynamic_cast<TCustomForm*>(FindControlOfWidget(w))) out.push_back(f);
    return out;
  }
  TCustomForm* Active() const {
    return widget_ ? dynamic_cast<TCustomForm*>(FindControlOfWidget(Area()->currentSubWindow())) : nullptr;
  }
  void Activate(TCustomForm* child) {
    if (auto* sub = child ? qobject_cast<::QMdiSubWindow*>(child->Widget()) : nullptr) {
      if (!sub->isVisible()) sub->show();
      Area()->setActiveSubWindow(sub);
      Activated(sub);
    }
  }
  // Lines the minimised children up along the bottom edge, from the left.
  void IconsArrange() {
    if (!widget_) return;
    int x = 0, bottom = Area()->viewport()->height();
    for (::QMdiSubWindow* w : Area()->subWindowList(::QMdiArea::CreationOrder)) {
      if (!w->isMinimized() || !w->isVisible()) continue;
      w->move(x, bottom - w->height());
      x += w->width();
    }
  }
  HMENU frameMenu = nullptr;
  HMENU windowMenu = nullptr;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override {
    auto* area = new ::QMdiArea(parentWidget);
    ::QObject::connect(area, &::QMdiArea::subWindowActivated, area, [this](::QMdiSubWindow* w) {
      // Qt reports none while the frame's window is inactive; the child stays active for us.
      if (w || Area()->subWindowList().isEmpty()) Activated(w);
    });
    return area;
  }
  void DestroyWnd() override {
    active_ = nullptr;
    TWinControl::DestroyWnd();
  }
  void DefWndProc(TMessage& m) override {
    switch (m.Msg) {
      case WM_MDIACTIVATE: Activate(dynamic_cast<TCustomForm*>(FindControl(reinterpret_cast<HWND>(m.WParam)))); return;
      case WM_MDIGETACTIVE: {
        TCustomForm* a = Active();
        m.Result = reinterpret_cast<LRESULT>(a && a->HandleAllocated() ? a->Handle() : nullptr);
        return;
      }
      case WM_MDINEXT: Area()->activateNextSubWindow(); return;
      case WM_MDIICONARRANGE: IconsArrange(); return;
      case WM_MDIMAXIMIZE:
      case WM_MDIRESTORE:
        if (TWinControl* c = FindControl(reinterpret_cast<HWND>(m.WParam)); c && c->Widget())
          m.Msg == WM_MDIMAXIMIZE ? c->Widget()->showMaximized() : c->Widget()->showNormal();
        return;
      case WM_MDISETMENU:
        m.Result = reinterpret_cast<LRESULT>(frameMenu);
        if (m.WParam) frameMenu = reinterpret_cast<HMENU>(m.WParam);
        if (m.LParam) windowMenu = reinterpret_cast<HMENU>(m.LParam);
        return;
      case WM_MDIREFRESHMENU:
        m.Result = reinterpret_cast<LRESULT>(frameMenu);
        if (frame_->HandleAllocated()) DrawMenuBar(frame_->Handle());
        return;
      default: TWinControl::DefWndProc(m);
    }
  }

 private:
  void Activated(::QMdiSubWindow* now) {
    if (now == active_) return;
    ::QMdiSubWindow* before = active_;
    active_ = now;
    auto* was = dynamic_cast<TCustomForm*>(FindControlOfWidget(before));
    auto* is = dynamic_cast<TCustomForm*>(FindControlOfWidget(now));
    auto wparam = reinterpret_cast<WPARAM>(was ? was->Handle() : nullptr);
    auto lparam = reinterpret_cast<LPARAM>(is ? is->Handle() : nullptr);
    if (was) {
      was->Perform(WM_NCACTIVATE, 0);
      was->Perform(WM_MDIACTIVATE, wparam, lparam);
    }
    if (is) {
      is->Perform(WM_NCACTIVATE, 1);
      is->Perform(WM_MDIACTIVATE, wparam, lparam);
    }
  }
  TCustomForm* frame_;
  ::QPointer<::QMdiSubWindow> active_;
};

// ---- scroll box ---------------------------------------------------------------------------------
TScrollBox::TScrollBox(TComponent* owner) : TScrollingWinControl(owner) {
  width_ = 185;
  height_ = 41;
  autoScroll_ = true;
}
::QWidget* TScrollBox::CreateWidget(::QWidget* parentWidget) {
  auto* area = new ::QScrollArea(parentWidget);
  area->setWidgetResizable(false);
  area->setWidget(new ::QWidget);
  return area;
}
::QWidget* TScrollBox::ClientWidget() const {
  return widget_ ? static_cast<::QScrollArea*>(widget_)->widget() : nullptr;
}
// The surface is the viewport's size, grown to hold every control when AutoScroll is on.
void TScrollBox::AlignControls() {
  if (!widget_ || alignDisabled_ > 0) return;
  auto* area = static_cast<::QScrollArea*>(widget_);
  ::QSize view = area->viewport()->size();
  area->widget()->resize(view);
  TScrollingWinControl::AlignControls();
  if (!autoScroll_) return;
  int w = view.width(), h = view.height();
  for (int i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (!c->Visible()) continue;
    w = std::max(w, c->Left() + c->Width());
    h = std::max(h, c->Top() + c->Height());
  }
  area->widget()->resize(w, h);
}
bool TScrollBox::FlatScrollBars() const { return widget_ && widget_->property("trovixFlatScrollBars").toBool(); }

BOOL InitializeFlatSB(HWND wnd) {
  TWinControl* c = TWinControl::FindControl(wnd);
  auto* area = c ? qobject_cast<::QAbstractScrollArea*>(c->Widget()) : nullptr;
  if (!area) return FALSE;
  area->setProperty("trovixFlatScrollBars", true);
  for (::QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
    bar->setStyleSheet("QScrollBar { border: none; background: palette(window); }"
                       "QScrollBar::handle { background: palette(mid); border: none; }");
  return TRUE;
}
BOOL FlatSB_GetScrollProp(HWND wnd, int, INT_PTR* value) {
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || !c->Widget() || !c->Widget()->property("trovixFlatScrollBars").toBool()) return FALSE;
  if (value) *value = 1;
  return TRUE;
}

// ---- forms -----------------------------------------------------------------------------------
TCustomForm::TCustomForm(TComponent* owner) : TScrollingWinControl(owner) {
  width_ = 400;
  height_ = 300;
  visible_ = false;
}

TCustomForm::~TCustomForm() { TCustomForm::BeforeDestruction(); }

void TCustomForm::BeforeDestruction() {
  if (!ComponentState.Contains(csDestroying) && OnDestroy) OnDestroy(this);
  if (loop_) loop_->quit();
  TScrollingWinControl::BeforeDestruction();
}

TCustomForm* TCustomForm::MdiFrame() const {
  if (formStyle_ != fsMDIChild || !Application) return nullptr;
  TCustomForm* main = Application->MainForm();
  return main && main != this && main->formStyle_ == fsMDIForm ? main : nullptr;
}

::QWidget* TCustomForm::CreateWidget(::QWidget*) {
  if (formStyle_ == fsMDIChild) {
    TCustomForm* frame = MdiFrame();
    if (!frame) throw EInvalidOperation("Cannot create form. No MDI forms are currently active");
    frame->HandleNeeded();
    auto* client = static_cast<MDICLIENT*>(frame->mdiClient_);
    auto* sub = new MdiChildWindow;
    sub->setAttribute(Qt::WA_DeleteOnClose, false);
    sub->setWidget(new ::QWidget);
    client->Area()->addSubWindow(sub);
    sub->hide();
    return sub;
  }
  auto* w = new ::QWidget(nullptr, Qt::Window);
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  return w;
}

// Return and Escape reach the form's default and cancel buttons wherever the focus is, as long
// as the button shows (one on a hidden page or panel is left out).
// The filter lives with the form's window and finds the form through it, so a form freed
// while its window waits for deletion is never reached.
class DialogKeys : public ::QObject {
 public:
  explicit DialogKeys(::QWidget* window) : ::QObject(window), window_(window) {}
  bool eventFilter(::QObject* watched, ::QEvent* e) override {
    if (e->type() != ::QEvent::KeyPress && e->type() != ::QEvent::ShortcutOverride) return false;
    auto* w = qobject_cast<::QWidget*>(watched);
    if (!w || w->window() != window_) return false;
    auto* form = dynamic_cast<TCustomForm*>(TWinControl::FindControlOfWidget(window_));
    if (!form) return false;
    auto* ke = static_cast<::QKeyEvent*>(e);
    const bool altLetter = (ke->modifiers() & Qt::AltModifier) && !(ke->modifiers() & Qt::ControlModifier) &&
                           ((ke->key() >= Qt::Key_A && ke->key() <= Qt::Key_Z) ||
                            (ke->key() >= Qt::Key_0 && ke->key() <= Qt::Key_9));
    if (e->type() == ::QEvent::ShortcutOverride) {
      // The form's controls answer their mnemonics themselves, all together (Qt's own button
      // mnemonics would press one button although a tab or another control shares the letter).
      if (!altLetter || !form->MnemonicTaken(static_cast<char>(ke->key()))) return false;
      e->accept();
      return true;
    }
    if (altLetter) {
      try {
        return form->MnemonicDispatch(static_cast<char>(ke->key()));
      } catch (const std::exception& ex) {
        HandleMessageException(ex);
        return true;
      }
    }
    if ((ke->modifiers() & Qt::ControlModifier) && !(ke->modifiers() & Qt::AltModifier)) {
      const int k = ke->key();
      if (k == Qt::Key_Tab || k == Qt::Key_Backtab || k == Qt::Key_PageDown || k == Qt::Key_PageUp) {
        const bool forward = k == Qt::Key_PageDown || (k == Qt::Key_Tab && !(ke->modifiers() & Qt::ShiftModifier));
        try {
          return form->PageKey(forward);
        } catch (const std::exception& ex) {
          HandleMessageException(ex);
          return true;
        }
      }
    }
    if (ke->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    // Shift+F10 asks the focused control for its menu, as the Menu key does; F10 alone takes
    // the keyboard to the menu bar.
    if (ke->key() == Qt::Key_F10 && ke->modifiers() == Qt::ShiftModifier) {
      ::QContextMenuEvent menu(::QContextMenuEvent::Keyboard, w->rect().center(), w->mapToGlobal(w->rect().center()));
      ::QCoreApplication::sendEvent(w, &menu);
      return true;
    }
    if (ke->key() == Qt::Key_F10 && ke->modifiers() == Qt::NoModifier) return form->MenuBarKeyboardEnter();
    if (ke->key() == Qt::Key_F1 && Application) {
      try {
        return Application->HelpRequest();
      } catch (const std::exception& ex) {
        HandleMessageException(ex);
        return true;
      }
    }
    WORD key = ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter ? VK_RETURN
               : ke->key() == Qt::Key_Escape                              ? VK_ESCAPE
                                                                          : 0;
    // A multi-line editor keeps its Return.
    if (key == VK_RETURN && (qobject_cast<::QTextEdit*>(w) || qobject_cast<::QPlainTextEdit*>(w))) return false;
    try {
      return key && form->DialogKey(key);
    } catch (const std::exception& ex) {
      HandleMessageException(ex);
      return true;
    }
  }

 private:
  ::QWidget* window_;
};

// A window whose border gives no minimise box stays up when a window manager offers to minimise
// it anyway (openbox offers it to every window): a modal dialog minimised would leave its
// program waiting behind it.
class MinimiseRefusal : public ::QObject {
 public:
  explicit MinimiseRefusal(::QWidget* window) : ::QObject(window), window_(window) {}
  bool eventFilter(::QObject* watched, ::QEvent* e) override {
    if (watched != window_ || e->type() != ::QEvent::WindowStateChange || !window_->isMinimized()) return false;
    auto* form = dynamic_cast<TCustomForm*>(TWinControl::FindControlOfWidget(window_));
    const TFormBorderStyle border = form ? form->BorderStyle() : bsSizeable;
    if (border == bsDialog || border == bsToolWindow || border == bsSizeToolWin) {
      ::QPointer<::QWidget> window = window_;
      ::QTimer::singleShot(0, window_, [window] {
        if (!window || !window->isMinimized()) return;
        window->showNormal();
        window->raise();
        window->activateWindow();
      });
    }
    return false;
  }

 private:
  ::QWidget* window_;
};

::QWidget* TCustomForm::ClientWidget() const {
  if (auto* sub = qobject_cast<::QMdiSubWindow*>(widget_)) return sub->widget();
  return widget_;
}

void TCustomForm::CreateWnd() {
  TScrollingWinControl::CreateWnd();
  if (auto* sub = qobject_cast<::QMdiSubWindow*>(widget_)) {
    // The children sit on the inner surface, which follows the frame's size on its own time.
    sub->widget()->installEventFilter(new ClientResizeWatch(sub, sub->widget()));
    if (icon_.Handle()) sub->setWindowIcon(IconOfHandle(icon_.Handle()));
  } else if (icon_.Handle()) {
    widget_->setWindowIcon(IconOfHandle(icon_.Handle()));
  }
  if (qApp) qApp->installEventFilter(new DialogKeys(widget_));
  if (widget_->isWindow()) widget_->installEventFilter(new MinimiseRefusal(widget_));
}

void TCustomForm::DestroyWnd() {
  // The client window's children go first: their windows live inside it.
  if (mdiClient_)
    for (TCustomForm* child : static_cast<MDICLIENT*>(mdiClient_)->Children()) DestroyWindow(child->Handle());
  TScrollingWinControl::DestroyWnd();
}

void TCustomForm::DefWndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_NCACTIVATE:
      captionActive_ = message.WParam != 0;
      message.Result = 1;
      return;
    case WM_NCPAINT: return;
    default: TScrollingWinControl::DefWndProc(message);
  }
}

void TCustomForm::SetFormStyle(TFormStyle style) {
  if (style == formStyle_) return;
  bool recreate = HandleAllocated() && (style == fsMDIChild || formStyle_ == fsMDIChild);
  if (recreate) DestroyHandle();
  formStyle_ = style;
  if (style == fsMDIForm && !mdiClient_) {
    mdiClient_ = new MDICLIENT(this);
    mdiClient_->SetParent(this);
  } else if (style != fsMDIForm && mdiClient_) {
    TWinControl* client = mdiClient_;
    mdiClient_ = nullptr;
    client->Free();
  }
  if (recreate) CreateHandle();
}

void TCustomForm::SetBorderStyle(TFormBorderStyle style) {
  if (style == borderStyle_) return;
  borderStyle_ = style;
  autoScroll_ = style == bsSizeable || style == bsSizeToolWin;
  BorderApply();
}

// Only a sizable border lets the user resize or maximize the window.
void TCustomForm::BorderApply() {
  if (!widget_ || !widget_->isWindow()) return;
  const bool sizable = borderStyle_ == bsSizeable || borderStyle_ == bsSizeToolWin;
  if (sizable) {
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    widget_->setFixedSize(Width(), Height());
  }
  // The title bar offers what the border gives: a dialog or tool window border no minimise box,
  // only a sizable one a maximise box. The window manager offers its actions by these hints.
  const bool dialog = borderStyle_ == bsDialog || borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin;
  const Qt::WindowFlags before = widget_->windowFlags();
  Qt::WindowFlags flags = before | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint;
  flags.setFlag(Qt::WindowMaximizeButtonHint, sizable);
  flags.setFlag(Qt::WindowMinimizeButtonHint, !dialog);
  if (flags != before) {
    const bool shown = widget_->isVisible();
    widget_->setWindowFlags(flags);
    if (shown) widget_->show();
  }
}

void TCustomForm::SetBounds(int left, int top, int width, int height) {
  const bool fixed = widget_ && widget_->isWindow() && borderStyle_ != bsSizeable && borderStyle_ != bsSizeToolWin;
  if (fixed) {
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  TScrollingWinControl::SetBounds(left, top, width, height);
  if (fixed) widget_->setFixedSize(Width(), Height());
}

// The menu bar takes the top of the window, as a menu does outside a window's client area.
void TCustomForm::AdjustClientRect(TRect& rect) {
  TScrollingWinControl::AdjustClientRect(rect);
  if (!widget_ || !menu_) return;
  if (auto* bar = widget_->findChild<::QMenuBar*>(::QString(), Qt::FindDirectChildrenOnly)) {
    if (bar->width() != widget_->width()) bar->resize(widget_->width(), bar->sizeHint().height());
    rect.Top += bar->sizeHint().height();
  }
}

int TCustomForm::ClientTopOffset() const {
  if (!widget_ || !menu_) return 0;
  auto* bar = widget_->findChild<::QMenuBar*>(::QString(), Qt::FindDirectChildrenOnly);
  return bar ? bar->sizeHint().height() : 0;
}

HWND TCustomForm::ClientHandle() { return mdiClient_ ? mdiClient_->Handle() : nullptr; }
int TCustomForm::MDIChildCount() {
  return mdiClient_ ? static_cast<int>(static_cast<MDICLIENT*>(mdiClient_)->Children().size()) : 0;
}
TCustomForm* TCustomForm::MDIChildren(int index) {
  if (!mdiClient_) return nullptr;
  auto children = static_cast<MDICLIENT*>(mdiClient_)->Children();
  return index >= 0 && index < static_cast<int>(children.size()) ? children[static_cast<std::size_t>(index)] : nullptr;
}
TCustomForm* TCustomForm::ActiveMDIChild() { return mdiClient_ ? static_cast<MDICLIENT*>(mdiClient_)->Active() : nullptr; }
void TCustomForm::ArrangeIcons() {
  if (mdiClient_) mdiClient_->Perform(WM_MDIICONARRANGE);
}
void TCustomForm::Next() {
  if (mdiClient_) mdiClient_->Perform(WM_MDINEXT);
}

AnsiString TCustomForm::WidgetTextGet() { return A(widget_->windowTitle()); }
void TCustomForm::WidgetTextSet(const AnsiString& s) { widget_->setWindowTitle(Q(s)); }

TWindowState TCustomForm::WindowState() const {
  if (!widget_) return wsNormal;
  if (widget_->isMaximized()) return wsMaximized;
  if (widget_->isMinimized()) return wsMinimized;
  return wsNormal;
}
void TCustomForm::SetWindowState(TWindowState state) {
  HandleNeeded();
  switch (state) {
    case wsMaximized: widget_->setWindowState(Qt::WindowMaximized); break;
    case wsMinimized: widget_->setWindowState(Qt::WindowMinimized); break;
    default: widget_->setWindowState(Qt::WindowNoState); break;
  }
}
bool TCustomForm::Active() const {
  if (TCustomForm* frame = MdiFrame()) return frame->ActiveMDIChild() == this;
  return widget_ && widget_->isActiveWindow();
}

namespace {
// A control that answers Alt with a letter: a button (check boxes and radio buttons included),
// a tab, a label (for the control it names) or a group box (for its first control).
struct MnemonicTarget {
  TControl* control = nullptr;
  ::QWidget* focus = nullptr;  // where the focus goes when the letter is shared; none: cannot take it
  ComCtrls::TCustomTabControl* tabs = nullptr;
  int tab = -1;
  ::QAbstractButton* button = nullptr;
};

// Every shown, enabled control of the form with that mnemonic, in tab order.
std::vector<MnemonicTarget> MnemonicTargets(TCustomForm* form, char key) {
  std::vector<TControl*> order;
  std::function<void(TWinControl*)> walk = [&](TWinControl* parent) {
    for (int i = 0; i < parent->ControlCount(); ++i) {
      TControl* c = parent->Controls(i);
      if (!c->Widget() || !c->Widget()->isVisible()) continue;
      order.push_back(c);
      if (auto* w = dynamic_cast<TWinControl*>(c)) walk(w);
    }
  };
  walk(form);
  const auto focusable = [](::QWidget* w) { return w && (w->focusPolicy() & Qt::TabFocus) ? w : nullptr; };
  std::vector<MnemonicTarget> targets;
  for (std::size_t i = 0; i < order.size(); ++i) {
    TControl* c = order[i];
    ::QWidget* w = c->Widget();
    if (!c->Enabled() || !w->isEnabled()) continue;
    if (auto* tabs = dynamic_cast<ComCtrls::TCustomTabControl*>(c)) {
      for (int t = 0; t < tabs->Tabs()->Count(); ++t)
        if (MnemonicOf(tabs->Tabs()->Strings(t)) == key && tabs->CanShowTab(t))
          targets.push_back({c, focusable(w) ? w : nullptr, tabs, t, nullptr});
      continue;
    }
    if (auto* group = dynamic_cast<TCustomGroupBox*>(c)) {
      if (MnemonicOf(c->Caption()) == key)
        if (::QWidget* first = NextTabStop(w, w)) targets.push_back({c, first});
      if (auto* radios = dynamic_cast<TCustomRadioGroup*>(group))
        for (::QWidget* b : radios->Buttons())
          if (b->isEnabled() && MnemonicOf(A(static_cast<::QAbstractButton*>(b)->text())) == key)
            targets.push_back({c, b, nullptr, -1, static_cast<::QAbstractButton*>(b)});
      continue;
    }
    if (auto* button = qobject_cast<::QAbstractButton*>(w)) {
      if (MnemonicOf(c->Caption()) == key) targets.push_back({c, focusable(w), nullptr, -1, button});
      continue;
    }
    auto* label = dynamic_cast<TLabel*>(c);
    if (!label || !label->ShowAccelChar || MnemonicOf(label->Caption()) != key) continue;
    TWinControl* named = label->FocusControl;
    for (std::size_t j = i + 1; !named && j < order.size(); ++j)
      if (auto* next = dynamic_cast<TWinControl*>(order[j]); next && next->TabStop && next->CanFocus()) named = next;
    if (named && named->CanFocus()) targets.push_back({c, named->Widget()});
  }
  return targets;
}
}  // namespace

// A mnemonic of the form's menu bar is the menu's (the menu bar answers it itself).
bool TCustomForm::MnemonicOfMenu(char key) {
  if (!menu_) return false;
  for (int i = 0; i < menu_->Items()->Count(); ++i) {
    Menus::TMenuItem* item = menu_->Items()->Items(i);
    if (item->Visible && item->Enabled && MnemonicOf(item->Caption) == key) return true;
  }
  return false;
}

bool TCustomForm::MnemonicTaken(char key) { return !MnemonicOfMenu(key) && !MnemonicTargets(this, key).empty(); }

// Alt with a letter, as the platform's dialog manager answers it: the one control with that
// mnemonic acts (a button is pressed, a tab chooses its page, a label focuses its control);
// where several shown controls share the letter, the focus moves on to the next of them and
// nothing is pressed.
bool TCustomForm::MnemonicDispatch(char key) {
  if (MnemonicOfMenu(key)) return false;
  const std::vector<MnemonicTarget> targets = MnemonicTargets(this, key);
  if (targets.empty()) return false;
  if (targets.size() == 1) {
    const MnemonicTarget& t = targets.front();
    if (t.tabs) {
      if (t.tabs->TabSelect(t.tab)) t.tabs->DisplayFocus();
    } else if (t.button) {
      // A check box or radio button takes the focus as it changes; a push button keeps it where it is.
      if (t.focus && !qobject_cast<::QPushButton*>(t.button)) t.focus->setFocus(Qt::ShortcutFocusReason);
      t.button->click();
    } else {
      t.focus->setFocus(Qt::ShortcutFocusReason);
    }
    return true;
  }
  std::vector<const MnemonicTarget*> stops;
  for (const MnemonicTarget& t : targets)
    if (t.focus) stops.push_back(&t);
  if (stops.empty()) return true;
  ::QWidget* now = ::QApplication::focusWidget();
  std::size_t next = 0;
  for (std::size_t i = 0; i < stops.size(); ++i)
    if (stops[i]->focus == now && (!stops[i]->tabs || stops[i]->tabs->TabFocused() == stops[i]->tab)) next = i + 1;
  const MnemonicTarget& t = *stops[next % stops.size()];
  if (t.tabs) t.tabs->TabFocusSet(t.tab);
  else t.focus->setFocus(Qt::ShortcutFocusReason);
  return true;
}

// Ctrl+Tab and Ctrl+PageDown (Ctrl+Shift+Tab and Ctrl+PageUp back) turn the pages of the page
// control that holds the focus, or of the form's page control when the focus is outside it.
bool TCustomForm::PageKey(bool forward) {
  ComCtrls::TPageControl* pages = nullptr;
  for (TWinControl* c = ActiveControl(); c && !pages; c = c->Parent()) pages = dynamic_cast<ComCtrls::TPageControl*>(c);
  std::vector<TWinControl*> stack{this};
  while (!pages && !stack.empty()) {
    TWinControl* c = stack.back();
    stack.pop_back();
    if (auto* p = dynamic_cast<ComCtrls::TPageControl*>(c); p && p->Widget() && p->Widget()->isVisible() && p->Enabled())
      pages = p;
    for (int i = c->ControlCount() - 1; i >= 0; --i)
      if (auto* w = dynamic_cast<TWinControl*>(c->Controls(i))) stack.push_back(w);
  }
  if (!pages || !pages->Widget()->isEnabled()) return false;
  pages->SelectNextPage(forward);
  return true;
}

bool TCustomForm::DialogKey(WORD key) {
  if (key != VK_RETURN && key != VK_ESCAPE) return false;
  // A push button with the focus is the default one while it has it.
  if (auto* focused = dynamic_cast<TButton*>(ActiveControl()); key == VK_RETURN && focused && focused->CanFocus()) {
    focused->Click();
    return true;
  }
  std::vector<TWinControl*> stack{this};
  while (!stack.empty()) {
    TWinControl* c = stack.back();
    stack.pop_back();
    if (auto* b = dynamic_cast<TButton*>(c);
        b && (key == VK_RETURN ? b->Default : b->Cancel) && b->CanFocus()) {
      b->Click();
      return true;
    }
    for (int i = c->ControlCount() - 1; i >= 0; --i)
      if (auto* w = dynamic_cast<TWinControl*>(c->Controls(i))) stack.push_back(w);
  }
  return false;
}

// A form shown the first time gives the focus to its first control in tab order, as Qt would;
// a tab row first in that order hands it on to its page, as a property sheet does.
void TCustomForm::FocusFirstSet() {
  ::QWidget* now = widget_->focusWidget();
  ::QWidget* first = now ? now : NextTabStop(ClientWidget(), ClientWidget());
  if (auto* tabs = dynamic_cast<ComCtrls::TCustomTabControl*>(TWinControl::FindControlOfWidget(first))) tabs->DisplayFocus();
}

// The frame the window manager puts around the program's windows, as it framed one already
// shown (none before the first one shows).
::QMargins TCustomForm::WindowFrameMargins() const {
  for (::QWidget* w : ::QApplication::topLevelWidgets()) {
    if (w == widget_ || !w->isVisible() || !w->isWindow() || qobject_cast<::QMenu*>(w)) continue;
    const ::QRect outer = w->frameGeometry(), inner = w->geometry();
    if (outer != inner)
      return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
              outer.bottom() - inner.bottom()};
  }
  return {};
}

void TCustomForm::Show() {
  HandleNeeded();
  visible_ = true;
  const bool firstShow = !widget_->isVisible();
  TCustomForm* centreOn = Position == poOwnerFormCenter ? dynamic_cast<TCustomForm*>(Owner())
                          : Position == poMainFormCenter && Application ? Application->MainForm()
                                                                          : nullptr;
  if (centreOn && centreOn != this && centreOn->HandleAllocated() && firstShow)
    SetBounds(centreOn->Left() + (centreOn->Width() - Width()) / 2, centreOn->Top() + (centreOn->Height() - Height()) / 2,
              Width(), Height());
  const bool centred = Position == poScreenCenter || Position == poOwnerFormCenter || Position == poMainFormCenter;
  if (firstShow && formStyle_ != fsMDIChild && widget_->isWindow()) {
    if (::QScreen* screen = widget_->screen() ? widget_->screen() : ::QGuiApplication::primaryScreen()) {
      const ::QRect area = screen->availableGeometry();
      const ::QMargins frame = WindowFrameMargins();
      int left = Left(), top = Top();
      if (centred && (Position == poScreenCenter || !centreOn || !centreOn->HandleAllocated())) {
        left = area.x() + (area.width() - Width()) / 2;
        top = area.y() + (area.height() - Height()) / 2;
      }
      // A form is kept on the screen with its frame (a form placed beside another one may
      // count on the frame being inside its Width), its title bar first when it is larger.
      left = std::max(area.x(), std::min(left, area.x() + area.width() - Width() - frame.left() - frame.right()));
      top = std::max(area.y(), std::min(top, area.y() + area.height() - Height() - frame.top() - frame.bottom()));
      if (left != Left() || top != Top()) SetBounds(left, top, Width(), Height());
    }
  }
  BorderApply();
  MenuBuild();
  if (firstShow) FocusFirstSet();
  widget_->show();
  widget_->raise();
  if (TCustomForm* frame = MdiFrame(); frame && frame->mdiClient_)
    static_cast<MDICLIENT*>(frame->mdiClient_)->Activate(this);
  else
    widget_->activateWindow();
  if (OnShow) OnShow(this);
}

int TCustomForm::ShowModal() {
  if (loop_) throw EInvalidOperation("Cannot make a visible window modal");
  modalResult_ = mrNone;
  HandleNeeded();
  widget_->setWindowModality(Qt::ApplicationModal);
  Show();
  ::QEventLoop loop;
  loop_ = &loop;
  // Worker threads' synchronised calls keep running while the form is modal.
  if (modalResult_ == mrNone) loop.exec();
  loop_ = nullptr;
  int result = modalResult_;
  if (widget_) {
    widget_->hide();
    widget_->setWindowModality(Qt::NonModal);
  }
  visible_ = false;
  return result;
}

void TCustomForm::SetModalResult(int v) {
  modalResult_ = v;
  if (v != mrNone && loop_) {
    bool canClose = CloseQuery();
    if (!canClose) {
      modalResult_ = mrNone;
      return;
    }
    TCloseAction action = caHide;
    DoClose(action);
    if (action == caNone) {
      modalResult_ = mrNone;
      return;
    }
    loop_->quit();
  }
}

bool TCustomForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void TCustomForm::DoClose(TCloseAction& action) {
  if (OnClose) OnClose(this, action);
}

void TCustomForm::Close() {
  if (loop_) {
    SetModalResult(mrCancel);
    return;
  }
  if (closing_ || !CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  switch (action) {
    case caNone: return;
    case caHide:
      visible_ = false;
      if (widget_) widget_->hide();
      if (OnHide) OnHide(this);
      break;
    case caMinimize:
      if (widget_) widget_->showMinimized();
      break;
    case caFree: Release(); break;
  }
  if (Application && Application->MainForm() == this && action != caMinimize) Application->Terminate();
}

void TCustomForm::Release() {
  if (widget_) widget_->hide();
  Perform(CM_RELEASE);
}

void TCustomForm::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_CLOSE:
      // The window's close box: the form decides, the window itself never closes on its own.
      Close();
      return;
    case CM_RELEASE: {
      TCustomForm* self = this;
      ::QTimer::singleShot(0, [self] { self->Free(); });
      return;
    }
    default: break;
  }
  TScrollingWinControl::Dispatch(message);
}

void TCustomForm::SetMenu(Menus::TMainMenu* menu) {
  menu_ = menu;
  if (menu) menu->FreeNotification(this);
  MenuBuild();
  Perform(CM_MENUCHANGED);
}

void TCustomForm::MenuBuild() {
  if (!widget_) return;
  auto* bar = widget_->findChild<::QMenuBar*>(::QString(), Qt::FindDirectChildrenOnly);
  if (!menu_) {
    if (bar) {
      delete bar;
      ClientShiftApply();
    }
    return;
  }
  if (!bar) bar = new ::QMenuBar(widget_);
  bar->clear();
  for (int i = 0; i < menu_->Items()->Count(); ++i) {
    Menus::TMenuItem* item = menu_->Items()->Items(i);
    if (!item->Visible) continue;
    // An item without subitems is a command of the bar itself.
    if (item->Count() == 0) {
      Menus::TMenu::ActionBind(bar->addAction(Q(item->Caption)), item);
      continue;
    }
    ::QMenu* sub = bar->addMenu(Q(item->Caption));
    sub->setObjectName(Q(item->Name()));
    sub->setEnabled(item->Enabled);
    menu_->BuildQtMenu(sub, item);
    menu_->AttachRebuild(sub, item);
  }
  bar->adjustSize();
  bar->resize(widget_->width(), bar->sizeHint().height());
  bar->show();
  bar->raise();  // above the controls, so that it draws and takes its clicks
  ClientShiftApply();
}

// The menu bar goes into its keyboard mode on the Alt key's release that followed an Alt press
// it saw; that press and release is what it is given.
bool TCustomForm::MenuBarKeyboardEnter() {
  auto* bar = widget_ ? widget_->findChild<::QMenuBar*>(::QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (!bar || !bar->isVisible() || bar->actions().isEmpty()) return false;
  ::QKeyEvent press(::QEvent::ShortcutOverride, Qt::Key_Alt, Qt::AltModifier);
  ::QCoreApplication::sendEvent(widget_, &press);
  ::QKeyEvent down(::QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
  ::QCoreApplication::sendEvent(widget_, &down);
  ::QKeyEvent release(::QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
  ::QCoreApplication::sendEvent(widget_, &release);
  return true;
}

void TCustomForm::Notification(TComponent* component, TOperation operation) {
  TScrollingWinControl::Notification(component, operation);
  if (operation == opRemove && component == menu_) {
    menu_ = nullptr;
    MenuBuild();
  }
}

TWinControl* TCustomForm::ActiveControl() {
  if (!widget_) return nullptr;
  ::QWidget* f = widget_->focusWidget();
  for (; f; f = f->parentWidget()) {
    // Find the control whose widget has the focus.
    std::vector<TWinControl*> stack{this};
    while (!stack.empty()) {
      TWinControl* c = stack.back();
      stack.pop_back();
      if (c->Widget() == f) return c;
      for (int i = 0; i < c->ControlCount(); ++i)
        if (auto* w = dynamic_cast<TWinControl*>(c->Controls(i))) stack.push_back(w);
    }
  }
  return nullptr;
}

// ---- application -----------------------------------------------------------------------------
static int g_argc = 1;
static char g_arg0[] = "trovix";
static char* g_argv[] = {g_arg0, nullptr};

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}
TApplication::~TApplication() {
  if (window_) WindowRegistryRemove(window_);
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize(int* argc, char** argv) {
  SetMainThread();
  if (!qApp) new ::QApplication(argc ? *argc : g_argc, argc ? argv : g_argv);
  // Workers wake the window thread through an event counter its loop watches: they never call
  // into Qt, whose own locks the thread sanitizer cannot see.
  static int wakeFd = -1;
  if (wakeFd < 0) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto* notifier = new ::QSocketNotifier(wakeFd, ::QSocketNotifier::Read, qApp);
    ::QObject::connect(notifier, &::QSocketNotifier::activated, qApp, [] {
      std::uint64_t count = 0;
      while (::read(wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      }
      CheckSynchronize();
    });
  }
  WakeMainThread = [] {
    std::uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
      // a full counter already wakes the loop
    }
  };
  if (const char* path = std::getenv("TROVIX_WINDOW_TREE_SOCKET"); path && *path) WindowTreeListen(path);
  // The platform's message boxes (a loaded library's among them) show as this program's own.
  TrovixMessageBoxHandlerSet([](HWND, LPCSTR text, LPCSTR caption, UINT flags) -> int {
    if (!Application || !IsMainThread()) return 0;
    return Application->MessageBox(text, caption, flags);
  });
  // Every top-level form learns when the application gains or loses the active window.
  ::QObject::connect(qApp, &::QGuiApplication::applicationStateChanged, qApp, [](Qt::ApplicationState state) {
    WPARAM active = state == Qt::ApplicationActive ? 1 : 0;
    EnumWindows(
        [](HWND wnd, LPARAM a) -> BOOL {
          if (auto* f = dynamic_cast<TCustomForm*>(TWinControl::FindControl(wnd)); f && f->FormStyle() != fsMDIChild)
            f->Perform(WM_ACTIVATEAPP, static_cast<WPARAM>(a));
          return TRUE;
        },
        static_cast<LPARAM>(active));
  });
}

bool TApplication::Active() const {
  return qApp && ::QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void TApplication::Run() {
  if (mainForm_ && !mainForm_->Visible()) mainForm_->Show();
  bool listed = false;
  if (!window_ && !Title.empty()) {
    window_ = WindowRegistryAdd(Title, [this] {
      if (mainForm_ && mainForm_->HandleAllocated()) SetForegroundWindow(mainForm_->Handle());
    });
    listed = window_ != nullptr;
  }
  ++runDepth_;
  if (!terminated_) ::QApplication::exec();
  --runDepth_;
  if (listed) {
    WindowRegistryRemove(window_);
    window_ = nullptr;
  }
}

void TApplication::ProcessMessages() {
  ::QCoreApplication::processEvents(::QEventLoop::AllEvents);
  ::QCoreApplication::sendPostedEvents(nullptr, ::QEvent::DeferredDelete);
  CheckSynchronize();
}

void TApplication::Terminate() {
  terminated_ = true;
  if (qApp) ::QCoreApplication::exit(0);
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == mainForm_) mainForm_ = nullptr;
}

void TApplication::HandleException(const std::exception& e) {
  if (dynamic_cast<const EAbort*>(&e)) return;
  if (OnException) OnException(this, e);
  else ShowException(e);
}

void TApplication::ShowException(const std::exception& e) { MessageBox(e.what(), Title, MB_OK | MB_ICONERROR); }

// The message box is a form of this framework: it appears in the window tree as
// "MessageBox" with the label "Message" and one button per answer.
int TApplication::MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) {
  struct Answer {
    const char* name;
    const char* caption;
    int result;
  };
  std::vector<Answer> answers;
  switch (flags & 0xF) {
    case MB_OKCANCEL: answers = {{"OK", "OK", IDOK}, {"Cancel", "Cancel", IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
      answers = {{"Abort", "&Abort", IDABORT}, {"Retry", "&Retry", IDRETRY}, {"Ignore", "&Ignore", IDIGNORE}};
      break;
    case MB_YESNOCANCEL: answers = {{"Yes", "&Yes", IDYES}, {"No", "&No", IDNO}, {"Cancel", "Cancel", IDCANCEL}}; break;
    case MB_YESNO: answers = {{"Yes", "&Yes", IDYES}, {"No", "&No", IDNO}}; break;
    case MB_RETRYCANCEL: answers = {{"Retry", "&Retry", IDRETRY}, {"Cancel", "Cancel", IDCANCEL}}; break;
    default: answers = {{"OK", "OK", IDOK}}; break;
  }
  auto* box = new TForm(nullptr);
  box->SetName("MessageBox");
  box->SetCaption(caption.empty() ? Title : caption);
  box->SetBorderStyle(bsDialog);
  box->Position = poScreenCenter;
  // Long texts wrap in a column of at most 420 pixels of the font the box is drawn in.
  const ::QFontMetrics metrics(::QApplication::font());
  int widest = 0;
  for (const ::QString& line : Q(text).split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  const int textWidth = std::clamp(widest + 4, 160, 420);
  // A word wider than the column (a long path) breaks where its line is full.
  const ::QString shown = LongWordsBroken(Unbroken(Q(text)), ::QApplication::font(), textWidth);
  const int textHeight =
      metrics.boundingRect(::QRect(0, 0, textWidth, 100000), Qt::TextWordWrap | Qt::TextExpandTabs, shown).height() + 4;
  const int buttonsWidth = 90 * static_cast<int>(answers.size()) + 10;
  const int width = std::max(textWidth + 40, buttonsWidth + 20);
  const int buttonsTop = 15 + textHeight + 15;
  box->SetBounds(200, 200, width, buttonsTop + 28 + 12);
  auto* label = new TLabel(box);
  label->SetName("Message");
  label->SetParent(box);
  label->ShowAccelChar = false;  // a message shows its "&" as it is
  label->SetWordWrap(true);
  label->BreakLongWords = true;
  label->SetBounds(20, 15, width - 40, textHeight);
  label->SetCaption(text);
  // Return presses the default button (the first, or the one MB_DEFBUTTONn names), which has the
  // focus when the box opens; Escape presses Cancel, or the only button of a box that has one.
  const std::size_t defaultIndex = std::min<std::size_t>((flags & MB_DEFMASK) >> 8, answers.size() - 1);
  TButton* defaultButton = nullptr;
  int x = width - buttonsWidth;
  for (const Answer& a : answers) {
    auto* b = new TButton(box);
    b->SetName(a.name);
    b->SetParent(box);
    b->SetBounds(x, buttonsTop, 80, 28);
    b->SetCaption(a.caption);
    b->ModalResult = a.result;
    b->Default = &a == &answers[defaultIndex];
    b->Cancel = a.result == IDCANCEL || answers.size() == 1;
    if (b->Default) defaultButton = b;
    x += 90;
  }
  box->OnShow = TNotifyEvent([](void* button, TObject*) { static_cast<TButton*>(button)->SetFocus(); }, defaultButton);
  int result = box->ShowModal();
  box->Free();
  if (result == mrNone) result = answers.size() > 1 ? IDCANCEL : IDOK;
  return result;
}

}  // namespace Forms

inline namespace Menus {
BOOL DrawMenuBar(HWND wnd) {
  auto* form = dynamic_cast<TCustomForm*>(TWinControl::FindControl(wnd));
  if (!form) return FALSE;
  form->MenuBuild();
  return TRUE;
}
}  // namespace Menus

inline namespace Controls {
void HandleMessageException(const std::exception& ex) {
  if (Application) Application->HandleException(ex);
  else std::fprintf(stderr, "unhandled exception in a message handler: %s\n", ex.what());
}
}  // namespace Controls

inline namespace Dialogs {
void ShowMessage(const AnsiString& text) {
  if (Application) Application->MessageBox(text, Application->Title, MB_OK);
}
int MessageDlg(const AnsiString& text, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  if (!Application) return mrCancel;
  UINT flags = MB_OK;
  if (buttons.Contains(mbYes) && buttons.Contains(mbNo)) flags = buttons.Contains(mbCancel) ? MB_YESNOCANCEL : MB_YESNO;
  else if (buttons.Contains(mbOK) && buttons.Contains(mbCancel)) flags = MB_OKCANCEL;
  else if (buttons.Contains(mbAbort)) flags = MB_ABORTRETRYIGNORE;
  else if (buttons.Contains(mbRetry)) flags = MB_RETRYCANCEL;
  static const char* const captions[] = {"Warning", "Error", "Information", "Confirm", ""};
  return Application->MessageBox(text, captions[type], flags);
}

TFindDialog::TFindDialog(TComponent* owner) : TComponent(owner) {}
TFindDialog::~TFindDialog() {
  if (form_) form_->Free();
}

bool TFindDialog::Execute() {
  if (!form_) {
    form_ = new TForm(nullptr);
    form_->SetName("FindDialog");
    form_->SetCaption("Find");
    edit_ = new TEdit(form_);
    edit_->SetName("FindEdit");
    edit_->SetParent(form_);
    edit_->SetBounds(10, 10, 220, 24);
    auto check = [&](const char* name, const char* caption, int y) {
      auto* c = new TCheckBox(form_);
      c->SetName(name);
      c->SetParent(form_);
      c->SetBounds(10, y, 150, 22);
      c->SetCaption(caption);
      return c;
    };
    wholeWord_ = check("WholeWord", "Match &whole word only", 42);
    matchCase_ = check("MatchCase", "Match &case", 66);
    down_ = check("Down", "&Down", 90);
    auto button = [&](const char* name, const char* caption, int y, TNotifyEvent click) {
      auto* b = new TButton(form_);
      b->SetName(name);
      b->SetParent(form_);
      b->SetBounds(245, y, 85, 26);
      b->SetCaption(caption);
      b->OnClick = click;
    };
    button("FindNext", "&Find Next", 10, Method<&TFindDialog::FindClick>(this));
    button("Cancel", "Cancel", 42, Method<&TFindDialog::CancelClick>(this));
    form_->OnClose = Method<&TFindDialog::FormClosed>(this);
  }
  edit_->SetTextProp(FindText);
  wholeWord_->SetChecked(Options.Contains(frWholeWord));
  matchCase_->SetChecked(Options.Contains(frMatchCase));
  down_->SetChecked(Options.Contains(frDown));
  form_->SetBounds(Left >= 0 ? Left : 200, Top >= 0 ? Top : 150, 345, 125);
  bool wasVisible = form_->Widget() && form_->Widget()->isVisible();
  form_->Show();
  edit_->SetFocus();
  if (!wasVisible && OnShow) OnShow(this);
  return true;
}

void TFindDialog::Collect() {
  FindText = edit_->Text();
  Options = TFindOptions{frFindNext};
  if (wholeWord_->Checked()) Options.Include(frWholeWord);
  if (matchCase_->Checked()) Options.Include(frMatchCase);
  if (down_->Checked()) Options.Include(frDown);
}

void TFindDialog::FindClick(TObject*) {
  Collect();
  if (OnFind) OnFind(this);
}
void TFindDialog::CancelClick(TObject*) { CloseDialog(); }
void TFindDialog::CloseDialog() {
  if (form_ && form_->Widget() && form_->Widget()->isVisible()) form_->Close();
}
void TFindDialog::FormClosed(TObject*, TCloseAction& action) {
  action = caHide;
  if (OnClose) OnClose(this);
}

}  // namespace Dialogs

}  // namespace vcl
