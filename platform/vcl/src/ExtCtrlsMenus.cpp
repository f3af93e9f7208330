/*
 * Puts a timer, a panel, a bevel and an image on Qt objects, and turns trees of menu items into Qt
 * menus. The bevel and the image keep their state in the control and copy it to the widget in
 * ApplyLook, so a setter stores first and applies second. Menus go through BuildQtMenu and
 * ActionBind, and an action looks its item up in a set of live items before calling it, because
 * items and Qt menus are freed independently. Beside that, handle-based menu functions work on
 * lists of entries in HMENU__, which can instead stand for a menu item.
 */
#include <vcl/ExtCtrls.h>
#include "qt_text.h"
#include <vcl/Menus.h>

#include <QtCore/QObject>
#include <QtCore/QTimerEvent>
#include <QtCore/QVariant>
#include <QtGui/QAction>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <map>
#include <unordered_set>

#include <vcl/Windows.h>

namespace vcl {

inline namespace ExtCtrls {

// The hidden window that receives the timer's WM_TIMER on the window thread.
class TimerWindow : public ::QObject {
 public:
  explicit TimerWindow(TTimer* timer) : timer_(timer) {}
  void timerEvent(::QTimerEvent*) override {
    // Nothing thrown by the handler may travel on through Qt's event loop, so a standard exception
    // is reported here.
    try {
      timer_->Timer();
    } catch (const std::exception& ex) {
      HandleMessageException(ex);
    }
  }

 private:
  TTimer* timer_;
};

TTimer::TTimer(TComponent* owner) : TComponent(owner), window_(new TimerWindow(this)) {}
TTimer::~TTimer() {
  // With enabled_ false, UpdateTimer stops the running timer and starts no other. It needs window_
  // for that, so the delete comes last.
  enabled_ = false;
  UpdateTimer();
  delete window_;
}
void TTimer::SetEnabled(bool v) {
  // Setting the same value again returns early and leaves a running count alone.
  if (v == enabled_) return;
  enabled_ = v;
  UpdateTimer();
}
void TTimer::SetInterval(std::uint32_t v) {
  if (v == interval_) return;
  interval_ = v;
  UpdateTimer();
}
void TTimer::SetOnTimer(TNotifyEvent e) {
  // Unlike the other setters this one has no equality check, so assigning even the same handler
  // restarts the count. An empty handler stops the timer.
  onTimer_ = e;
  UpdateTimer();
}
// Any change restarts the count, as re-arming the platform's timer does.
void TTimer::UpdateTimer() {
  if (timerId_) window_->killTimer(timerId_);
  timerId_ = 0;
  // An interval of 0 means no timer here, whereas Qt would fire a zero timer whenever its event
  // loop is idle. Id 0 stands for no running timer.
  if (enabled_ && interval_ != 0 && onTimer_) timerId_ = window_->startTimer(static_cast<int>(interval_));
}
void TTimer::Timer() {
  if (enabled_ && onTimer_) onTimer_(this);
}

::QWidget* TCustomPanel::CreateWidget(::QWidget* parentWidget) {
  auto* frame = new ::QFrame(parentWidget);
  frame->setFrameStyle(::QFrame::Panel | ::QFrame::Raised);
  auto* caption = new ::QLabel(frame);
  // WidgetTextGet and WidgetTextSet find the label by this name and use the result without a null
  // check, so the name must stay the same in all three places.
  caption->setObjectName("caption");
  caption->setAlignment(Qt::AlignCenter);
  auto* layout = new ::QVBoxLayout(frame);
  layout->addWidget(caption);
  return frame;
}
AnsiString TCustomPanel::WidgetTextGet() { return A(widget_->findChild<::QLabel*>("caption")->text()); }
void TCustomPanel::WidgetTextSet(const AnsiString& s) { widget_->findChild<::QLabel*>("caption")->setText(Q(s)); }

namespace {

// Draws a bevel's lines in the style's shadow and light colours, as the
// platform does: a lowered line is dark above and to the left of a light one.
class BevelWidget : public ::QWidget {
 public:
  explicit BevelWidget(::QWidget* parent) : ::QWidget(parent) {
    // Mouse events pass through the bevel to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  TBevelShape shape = bsBox;
  TBevelStyle style = bsLowered;

 protected:
  void paintEvent(::QPaintEvent*) override {
    // Every shape needs two pixels across for its pair of lines, so a smaller bevel draws nothing.
    if (shape == bsSpacer || width() < 2 || height() < 2) return;
    ::QPainter painter(this);
    const ::QColor dark = palette().color(::QPalette::Dark), light = palette().color(::QPalette::Light);
    const ::QColor first = style == bsLowered ? dark : light, second = style == bsLowered ? light : dark;
    const int right = width() - 1, bottom = height() - 1;
    auto line = [&](const ::QColor& colour, int x1, int y1, int x2, int y2) {
      painter.setPen(colour);
      painter.drawLine(x1, y1, x2, y2);
    };
    switch (shape) {
      case bsBox:  // top and left in the first colour, bottom and right in the second
        line(first, 0, 0, right, 0);
        line(first, 0, 0, 0, bottom);
        // The second colour is drawn last and so owns the corners it shares with the first, at the
        // bottom left and top right.
        line(second, 0, bottom, right, bottom);
        line(second, right, 0, right, bottom);
        break;
      case bsFrame:  // two rectangles, one pixel apart
        painter.setPen(first);
        // With a one-pixel pen drawRect covers one pixel more than the size it is given. In a 10
        // by 10 bevel right is 9, so this rectangle spans pixels 0 to 8 and the next one 1 to 9.
        painter.drawRect(0, 0, right - 1, bottom - 1);
        painter.setPen(second);
        painter.drawRect(1, 1, right - 1, bottom - 1);
        break;
      case bsTopLine:
        line(first, 0, 0, right, 0);
        line(second, 0, 1, right, 1);
        break;
      case bsBottomLine:
        line(first, 0, bottom - 1, right, bottom - 1);
        line(second, 0, bottom, right, bottom);
        break;
      case bsLeftLine:
        line(first, 0, 0, 0, bottom);
        line(second, 1, 0, 1, bottom);
        break;
      case bsRightLine:
        line(first, right - 1, 0, right - 1, bottom);
        line(second, right, 0, right, bottom);
        break;
      case bsSpacer:
        break;
    }
  }
};

}  // namespace

void TBevel::SetShape(TBevelShape v) {
  shape_ = v;
  ApplyLook();
}

void TBevel::SetStyle(TBevelStyle v) {
  style_ = v;
  ApplyLook();
}

::QWidget* TBevel::CreateWidget(::QWidget* parentWidget) {
  auto* bevel = new BevelWidget(parentWidget);
  // Below the controls made before it, too: a bevel is drawn on its parent, under every window on it.
  bevel->lower();
  return bevel;
}

void TBevel::ApplyLook() {
  TGraphicControl::ApplyLook();
  // The cast gives null while there is no widget, so the shape and style can be set before the
  // window exists.
  if (auto* bevel = dynamic_cast<BevelWidget*>(widget_)) {
    bevel->shape = shape_;
    bevel->style = style_;
    bevel->update();
  }
}

::QWidget* TImage::CreateWidget(::QWidget* parentWidget) {
  auto* label = new ::QLabel(parentWidget);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

void TImage::SetPicture(HICON icon) {
  picture_.SetHandle(icon);
  ApplyLook();
}

void TImage::ApplyLook() {
  TGraphicControl::ApplyLook();
  auto* label = qobject_cast<::QLabel*>(widget_);
  if (!label) return;
  const ::QIcon icon = IconOfHandle(picture_.Handle());
  // The icon is rendered for the control's present size, though Qt may return a smaller pixmap. A
  // null icon clears the picture shown before.
  label->setPixmap(icon.isNull() ? ::QPixmap() : icon.pixmap(width_, height_));
}

}  // namespace ExtCtrls

inline namespace Menus {

// Holds entries for system and created menus. A handle made by TMenuItem::Handle sets only the
// item and leaves the entries empty.
struct HMENU__ {
  struct Entry {
    UINT command;
    AnsiString text;
    bool enabled = true;
  };
  std::vector<Entry> entries;
  TMenuItem* item = nullptr;  // the menu item whose submenu this is; none for system and created menus
  // The pointer returned leads into the vector, so it is good only until the entries are changed.
  Entry* Find(UINT command) {
    for (Entry& e : entries)
      if (e.command == command) return &e;
    return nullptr;
  }
};


namespace {
// Items alive now: a Qt action built from an item checks here before it calls the item.
std::unordered_set<TMenuItem*>& LiveItems() {
  // Being local to the function, the set is built on first use, so it is ready even for items
  // created during static initialisation.
  static std::unordered_set<TMenuItem*> items;
  return items;
}
}  // namespace

TShortCut ShortCut(WORD key, TShiftState shift) {
  // The key must fit the low byte, as the modifiers are combined with it above that: 0x70 is
  // accepted, 0x170 gives 0.
  if (key & 0xFF00) return 0;
  TShortCut s = key;
  if (shift.Contains(ssShift)) s |= scShift;
  if (shift.Contains(ssCtrl)) s |= scCtrl;
  if (shift.Contains(ssAlt)) s |= scAlt;
  return s;
}

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) { LiveItems().insert(this); }
TMenuItem::~TMenuItem() {
  // Repeats the unlinking for an item destroyed without it. If it has already run, there is no
  // parent and no subitem left to handle.
  TMenuItem::BeforeDestruction();
  LiveItems().erase(this);
  delete handle_;
}
void TMenuItem::BeforeDestruction() {
  // Leaves the live set first, so a Qt action triggered during the teardown no longer calls this
  // item.
  LiveItems().erase(this);
  if (parent_) parent_->Remove(this);
  while (!items_.empty()) {
    TMenuItem* item = items_.back();
    items_.pop_back();
    // The child must forget its parent before it is freed. Otherwise its own BeforeDestruction
    // would call Remove here, which throws because the child is already off the list.
    item->parent_ = nullptr;
    item->Free();
  }
  TComponent::BeforeDestruction();
}
int TMenuItem::IndexOf(TMenuItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}
int TMenuItem::MenuIndex() const { return parent_ ? parent_->IndexOf(const_cast<TMenuItem*>(this)) : -1; }
void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }
void TMenuItem::Insert(int index, TMenuItem* item) {
  if (item->parent_) throw EInvalidOperation("Menu inserted twice");
  // An index equal to Count is valid and appends, which is how Add works.
  if (index < 0 || index > Count()) throw EListError(Format("List index out of bounds (%d)", index));
  items_.insert(items_.begin() + index, item);
  item->parent_ = this;
}
// Only detaches the item and does not free it, whereas Clear frees the items it takes out.
void TMenuItem::Delete(int index) {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
  items_[static_cast<std::size_t>(index)]->parent_ = nullptr;
  items_.erase(items_.begin() + index);
}
void TMenuItem::Remove(TMenuItem* item) {
  int i = IndexOf(item);
  if (i < 0) throw EListError("Menu index out of range");
  Delete(i);
}
void TMenuItem::Clear() {
  while (!items_.empty()) {
    TMenuItem* item = items_.back();
    items_.pop_back();
    item->parent_ = nullptr;
    item->Free();
  }
}
void TMenuItem::Click() {
  if (Enabled && OnClick) OnClick(this);
}

// The root item is never shown itself; its subitems are the menu's top level.
TMenu::TMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(this)) {}

void TMenu::BuildQtMenu(::QMenu* menu, TMenuItem* parent) {
  menu->clear();
  for (int i = 0; i < parent->Count(); ++i) {
    TMenuItem* item = parent->Items(i);
    // Hidden items are left out, so positions in the Qt menu can differ from the item indexes.
    if (!item->Visible) continue;
    if (item->IsLine()) {
      menu->addSeparator();
      continue;
    }
    if (item->Count() > 0) {
      ::QMenu* sub = menu->addMenu(Q(item->Caption));
      sub->setObjectName(Q(item->Name()));
      sub->setEnabled(item->Enabled);
      // The whole subtree is built now, and each submenu gets its own rebuild hook for when it
      // opens.
      BuildQtMenu(sub, item);
      AttachRebuild(sub, item);
      continue;
    }
    ActionBind(menu->addAction(Q(item->Caption)), item);
  }
}

void TMenu::ActionBind(::QAction* action, TMenuItem* item) {
  action->setObjectName(Q(item->Name()));
  if (!item->Bitmap()->Empty()) action->setIcon(::QIcon(::QPixmap::fromImage(item->Bitmap()->Image())));
  action->setEnabled(item->Enabled);
  // Only a checked item is made checkable, and this must come first because Qt ignores setChecked
  // on an action that is not checkable.
  action->setCheckable(item->Checked);
  action->setChecked(item->Checked);
  ::QObject::connect(action, &::QAction::triggered, action, [item] {
    if (!LiveItems().count(item)) return;  // freed since the menu was built
    try {
      item->Click();
    } catch (const std::exception& ex) {
      HandleMessageException(ex);
    }
  });
}

// Each time a submenu opens it is built again from its item, so it shows the items as they are now.
void TMenu::AttachRebuild(::QMenu* menu, TMenuItem* item) {
  ::QObject::connect(menu, &::QMenu::aboutToShow, menu, [this, menu, item] {
    if (LiveItems().count(item)) BuildQtMenu(menu, item);
  });
}


HMENU GetSystemMenu(HWND wnd, BOOL revert) {
  static std::map<HWND, HMENU__> menus;
  // Only a top-level window has a system menu.
  if (!IsWindow(wnd) || GetParent(wnd)) return nullptr;
  // A map keeps its elements in place, so a handle given out earlier stays valid when other
  // windows are added.
  HMENU__& m = menus[wnd];
  // Filled on first use and again on revert, which drops changes made by EnableMenuItem. Command 0
  // marks a separator, so the lookups below refuse it.
  if (m.entries.empty() || revert)
    m.entries = {{0xF120, "&Restore"}, {0xF010, "&Move"}, {0xF000, "&Size"}, {0xF020, "Mi&nimize"},
                 {0xF030, "Ma&ximize"}, {0, "-"}, {0xF060, "&Close\tAlt+F4"}};
  return &m;
}

LONG EnableMenuItem(HMENU menu, UINT command, UINT flags) {
  auto* e = menu ? menu->Find(command) : nullptr;
  if (!e || command == 0) return -1;
  LONG old = e->enabled ? MF_ENABLED : MF_GRAYED;
  // Grayed and disabled are stored as one state, reported later as MF_GRAYED.
  e->enabled = !(flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

int GetMenuStringA(HMENU menu, UINT command, LPSTR buffer, int maxCount, UINT) {
  auto* e = menu ? menu->Find(command) : nullptr;
  if (!e || command == 0) return 0;
  // One place is kept for the terminating zero: "&Move" with a maxCount of 4 copies "&Mo" and
  // returns 3.
  int n = std::min<int>(static_cast<int>(e->text.size()), maxCount > 0 ? maxCount - 1 : 0);
  if (buffer && maxCount > 0) {
    std::copy_n(e->text.data(), n, buffer);
    buffer[n] = '\0';
  }
  return n;
}

BOOL TrackPopupMenu(HMENU menu, UINT, int x, int y, int, HWND owner, const void*) {
  if (!menu || !qApp) return FALSE;
  ::QMenu popup;
  popup.setObjectName("SystemMenu");
  for (const auto& e : menu->entries) {
    if (e.command == 0) {
      popup.addSeparator();
      continue;
    }
    ::QAction* a = popup.addAction(Q(e.text));
    a->setData(e.command);
    a->setEnabled(e.enabled);
  }
  ::QAction* chosen = popup.exec(::QPoint(x, y));
  // Closing the menu without a choice sends no command and returns FALSE.
  if (!chosen) return FALSE;
  SendMessageA(owner, WM_COMMAND, chosen->data().toUInt(), 0);
  return TRUE;
}

void TPopupMenu::Popup(int x, int y) {
  // Runs before the menu is built, so the handler can still change the items about to be shown.
  if (OnPopup) OnPopup(this);
  ::QMenu menu;
  menu.setObjectName(Q(Name()));
  BuildQtMenu(&menu, Items());
  menu.exec(::QPoint(x, y));
}

HMENU__* TMenuItem::Handle() {
  // Created on first request and kept, so an item has one handle until its destructor deletes it.
  if (!handle_) {
    handle_ = new HMENU__;
    handle_->item = this;
  }
  return handle_;
}

HMENU CreateMenu() { return new HMENU__; }
BOOL DestroyMenu(HMENU menu) {
  if (!menu || menu->item) return FALSE;  // an item's handle lives with its item
  delete menu;
  return TRUE;
}
TMenuItem* MenuItemOfHandle(HMENU menu) { return menu ? menu->item : nullptr; }

}  // namespace Menus
}  // namespace vcl
