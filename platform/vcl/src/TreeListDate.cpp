#include <vcl/ComCtrls.h>

#include "qt_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>
#include <QtGui/QIcon>
#include <QtWidgets/QAbstractItemDelegate>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QTreeWidget>

#include <algorithm>
#include <functional>

#include <cmath>

namespace vcl {
inline namespace ComCtrls {

namespace {
constexpr qint64 kDay0Julian = 2415019;  // 1899-12-30
}  // namespace

SYSTEMTIME DateTimeToSystemTime(TDateTime value) {
  double days = std::floor(value);
  auto ms = static_cast<qint64>(std::llround((value - days) * 86400000.0));
  ::QDate d = ::QDate::fromJulianDay(kDay0Julian + static_cast<qint64>(days));
  ::QTime t = ::QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::min<qint64>(ms, 86399999)));
  return {static_cast<WORD>(d.year()), static_cast<WORD>(d.month()), static_cast<WORD>(d.dayOfWeek() % 7),
          static_cast<WORD>(d.day()), static_cast<WORD>(t.hour()), static_cast<WORD>(t.minute()),
          static_cast<WORD>(t.second()), static_cast<WORD>(t.msec())};
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st) {
  ::QDate d(st.wYear, st.wMonth, st.wDay);
  ::QTime t(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return static_cast<double>(d.toJulianDay() - kDay0Julian) + t.msecsSinceStartOfDay() / 86400000.0;
}

// ---- tree view -------------------------------------------------------------------------------------------
AnsiString TTreeNode::Text() const { return item_ ? A(static_cast<::QTreeWidgetItem*>(item_)->text(0)) : text_; }
void TTreeNode::SetText(const AnsiString& s) {
  text_ = s;
  if (item_) static_cast<::QTreeWidgetItem*>(item_)->setText(0, Q(s));
}
bool TTreeNode::EditText() { return view_ && view_->EditStart(this); }

int TTreeNode::Level() const {
  int level = 0;
  for (const TTreeNode* p = parent_; p; p = p->parent_) ++level;
  return level;
}

int TTreeNode::Index() const {
  const auto& siblings = parent_ ? parent_->children_ : view_->top_;
  auto it = std::find(siblings.begin(), siblings.end(), this);
  return it == siblings.end() ? -1 : static_cast<int>(it - siblings.begin());
}

void TTreeNode::SetHasChildren(bool v) {
  hasChildren_ = v;
  if (item_)
    static_cast<::QTreeWidgetItem*>(item_)->setChildIndicatorPolicy(
        v ? ::QTreeWidgetItem::ShowIndicator : ::QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

bool TTreeNode::Expanded() const { return item_ && static_cast<::QTreeWidgetItem*>(item_)->isExpanded(); }

void TTreeNode::Expand(bool recurse) {
  if (!Expanded() && view_->CanExpand(this)) {
    if (item_) {
      ++view_->quiet_;
      static_cast<::QTreeWidgetItem*>(item_)->setExpanded(true);
      --view_->quiet_;
    }
    view_->Expand(this);
  }
  if (recurse) {
    std::vector<TTreeNode*> children = children_;
    for (TTreeNode* c : children)
      if (view_->Contains(c)) c->Expand(true);
  }
}

void TTreeNode::Collapse(bool recurse) {
  if (item_) {
    ++view_->quiet_;
    static_cast<::QTreeWidgetItem*>(item_)->setExpanded(false);
    --view_->quiet_;
  }
  if (recurse)
    for (TTreeNode* c : children_) c->Collapse(true);
}

bool TTreeNode::Selected() const { return view_->Selected() == this; }

TRect TTreeNode::DisplayRect() const {
  auto* tree = view_ ? qobject_cast<::QTreeWidget*>(view_->Widget()) : nullptr;
  if (!tree || !item_) return {};
  const ::QRect r = tree->visualItemRect(static_cast<::QTreeWidgetItem*>(item_));
  if (r.isEmpty()) return {};
  const ::QPoint at = tree->viewport()->mapTo(tree, r.topLeft());
  return {at.x(), at.y(), at.x() + r.width(), at.y() + r.height()};
}

void TTreeNode::SetImageIndex(int v) {
  imageIndex_ = v;
  view_->IconSet(this);
}

void TTreeNode::Delete() { view_->Remove(this); }

void TTreeNode::DeleteChildren() {
  while (!children_.empty()) view_->Remove(children_.back());
  SetHasChildren(false);
}

void TTreeNode::AlphaSort(bool recurse) {
  view_->SortChildren(children_, recurse);
  view_->OrderItems(this);
}

TTreeView::TTreeView(TComponent* owner) : TWinControl(owner) {
  width_ = 121;
  height_ = 97;
}

TTreeView::~TTreeView() {
  DestroyHandle();
  for (TTreeNode* n : nodes_) delete n;
}

::QWidget* TTreeView::CreateWidget(::QWidget* parentWidget) {
  auto* tree = new ::QTreeWidget(parentWidget);
  tree->setHeaderHidden(true);
  tree->setEditTriggers(::QAbstractItemView::NoEditTriggers);  // edits start through EditStart only
  return tree;
}

TTreeNode* TTreeView::CreateNode() { return new TTreeNode(this); }

void TTreeView::ItemMake(TTreeNode* n, std::size_t position) {
  auto* tree = static_cast<::QTreeWidget*>(widget_);
  auto* item = new ::QTreeWidgetItem;
  item->setText(0, Q(n->text_));
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  item->setData(0, Qt::UserRole, ::QVariant::fromValue(static_cast<void*>(n)));
  if (n->hasChildren_) item->setChildIndicatorPolicy(::QTreeWidgetItem::ShowIndicator);
  ++quiet_;
  if (n->parent_)
    static_cast<::QTreeWidgetItem*>(n->parent_->item_)->insertChild(static_cast<int>(position), item);
  else
    tree->insertTopLevelItem(static_cast<int>(position), item);
  --quiet_;
  n->item_ = item;
  IconSet(n);
}

void TTreeView::CreateWnd() {
  TWinControl::CreateWnd();
  auto* tree = static_cast<::QTreeWidget*>(widget_);
  // Parents come before their children in nodes_.
  for (TTreeNode* n : nodes_) ItemMake(n, static_cast<std::size_t>(n->Index()));
  ::QObject::connect(tree->itemDelegate(), &::QAbstractItemDelegate::closeEditor, tree,
                     [this](::QWidget*, ::QAbstractItemDelegate::EndEditHint hint) {
                       EditEnd(hint != ::QAbstractItemDelegate::RevertModelCache);
                     });
  ::QObject::connect(tree, &::QTreeWidget::itemDoubleClicked, tree, [this](::QTreeWidgetItem* item, int) {
    if (TTreeNode* n = NodeOf(item)) EditStart(n);
  });
  // The clicks land on the view's viewport, which the control's messages do not see. They are
  // reported after the selection change the press made (queued the same way, below).
  ::QObject::connect(tree, &::QTreeWidget::itemClicked, tree, [this](::QTreeWidgetItem*, int) {
    ::QTimer::singleShot(0, static_cast<::QTreeWidget*>(widget_), [this] { Click(); });
  });
  ::QObject::connect(tree, &::QTreeWidget::itemDoubleClicked, tree, [this](::QTreeWidgetItem*, int) {
    ::QTimer::singleShot(0, static_cast<::QTreeWidget*>(widget_), [this] { DblClick(); });
  });
  // The user's expansions and selection changes are answered once the widget has finished
  // with them: what the handlers do (a lost server's nodes removed, a modal box) must not
  // delete items under the widget while it is still in the middle of its own signal.
  ::QObject::connect(
      tree, &::QTreeWidget::itemExpanded, tree,
      [this](::QTreeWidgetItem* item) {
        TTreeNode* node = quiet_ ? nullptr : NodeOf(item);
        if (!node) return;
        ::QTimer::singleShot(0, static_cast<::QTreeWidget*>(widget_), [this, node] {
          if (Contains(node) && node->item_) UserExpanded(node->item_);
        });
      });
  ::QObject::connect(
      tree, &::QTreeWidget::currentItemChanged, tree,
      [this](::QTreeWidgetItem*, ::QTreeWidgetItem*) {
        if (quiet_) return;
        if (changeQueued_) return;
        changeQueued_ = true;
        ::QTimer::singleShot(0, static_cast<::QTreeWidget*>(widget_), [this] {
          changeQueued_ = false;
          // The selection may have been changed by the program meanwhile, and reported.
          if (widget_ && NodeOf(static_cast<::QTreeWidget*>(widget_)->currentItem()) != selected_) CurrentChanged();
        });
      });
}

void TTreeView::DestroyWnd() {
  editing_ = nullptr;
  for (TTreeNode* n : nodes_) {
    n->text_ = n->Text();
    n->item_ = nullptr;
  }
  TWinControl::DestroyWnd();
}

TTreeNode* TTreeView::Insert(TTreeNode* parent, std::size_t position, const AnsiString& text) {
  HandleNeeded();
  TTreeNode* node = CreateNode();
  node->view_ = this;
  node->parent_ = parent;
  node->text_ = text;
  auto& siblings = parent ? parent->children_ : top_;
  position = std::min(position, siblings.size());
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(position), node);
  nodes_.push_back(node);
  ItemMake(node, position);
  return node;
}

TTreeNode* TTreeView::ItemsAdd(TTreeNode* parent, const AnsiString& text) {
  return Insert(parent, parent ? parent->children_.size() : top_.size(), text);
}

TTreeNode* TTreeView::ItemsAddSibling(TTreeNode* sibling, const AnsiString& text) {
  if (!sibling) return ItemsAdd(nullptr, text);
  return Insert(sibling->parent_, static_cast<std::size_t>(sibling->Index()) + 1, text);
}

void TTreeView::ItemsClear() {
  while (!top_.empty()) Remove(top_.back());
}

bool TTreeView::Contains(const TTreeNode* node) const {
  return node && std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end();
}

void TTreeView::Remove(TTreeNode* node) {
  if (!Contains(node)) return;
  // What the deletion hook or a change handler does meanwhile (removing the same nodes again,
  // asking about the selection) must not see a half-removed subtree: the selection change is
  // reported once, after the whole subtree is gone.
  if (removing_++ == 0) selectionRemoved_ = false;
  RemoveSubtree(node);
  if (--removing_ != 0) return;
  // The widget moves its current item elsewhere when it deletes the current one.
  TTreeNode* current = widget_ ? NodeOf(static_cast<::QTreeWidget*>(widget_)->currentItem()) : nullptr;
  if (selectionRemoved_ || (widget_ && current != selected_)) CurrentChanged();
}

void TTreeView::RemoveSubtree(TTreeNode* node) {
  // The whole subtree leaves the view before any hook runs, so that a nested removal of any
  // of its nodes (or of the node itself) finds nothing left to do.
  std::vector<TTreeNode*> gone;
  std::function<void(TTreeNode*)> collect = [&](TTreeNode* n) {
    for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it) collect(*it);
    gone.push_back(n);  // children first
  };
  collect(node);
  auto& siblings = node->parent_ ? node->parent_->children_ : top_;
  siblings.erase(std::find(siblings.begin(), siblings.end(), node));
  for (TTreeNode* n : gone) {
    nodes_.erase(std::find(nodes_.begin(), nodes_.end(), n));
    if (editing_ == n) editing_ = nullptr;
    if (selected_ == n) {
      selected_ = nullptr;
      selectionRemoved_ = true;
    }
  }
  for (TTreeNode* n : gone) Delete(n);
  if (node->item_) {
    ++quiet_;
    delete static_cast<::QTreeWidgetItem*>(node->item_);  // its children's items with it
    --quiet_;
  }
  for (TTreeNode* n : gone) delete n;
}

TTreeNode* TTreeView::NodeOf(void* item) const {
  if (!item) return nullptr;
  auto* n = static_cast<TTreeNode*>(static_cast<::QTreeWidgetItem*>(item)->data(0, Qt::UserRole).value<void*>());
  return Contains(n) ? n : nullptr;
}

TTreeNode* TTreeView::Selected() const { return selected_; }

void TTreeView::SetSelected(TTreeNode* node) {
  if (!widget_ || (node && !Contains(node))) return;
  ++quiet_;
  static_cast<::QTreeWidget*>(widget_)->setCurrentItem(node ? static_cast<::QTreeWidgetItem*>(node->item_) : nullptr);
  --quiet_;
  if (node != selected_) CurrentChanged();
}

void TTreeView::CurrentChanged() {
  selected_ = widget_ ? NodeOf(static_cast<::QTreeWidget*>(widget_)->currentItem()) : nullptr;
  Change(selected_);
}

void TTreeView::Delete(TTreeNode*) {}

void TTreeView::Change(TTreeNode* node) {
  if (OnChange) OnChange(this, node);
}

bool TTreeView::CanExpand(TTreeNode* node) {
  bool allow = true;
  if (OnExpanding) OnExpanding(this, node, allow);
  return allow;
}

void TTreeView::Expand(TTreeNode* node) {
  if (OnExpanded) OnExpanded(this, node);
}

void TTreeView::UserExpanded(void* item) {
  if (quiet_) return;
  TTreeNode* node = NodeOf(item);
  if (!node) return;
  if (!CanExpand(node)) {
    if (Contains(node) && node->item_) {
      ++quiet_;
      static_cast<::QTreeWidgetItem*>(node->item_)->setExpanded(false);
      --quiet_;
    }
    return;
  }
  Expand(node);
}

void TTreeView::SortChildren(std::vector<TTreeNode*>& nodes, bool recurse) {
  std::stable_sort(nodes.begin(), nodes.end(), [this](TTreeNode* a, TTreeNode* b) {
    int compare = 0;
    if (OnCompare) OnCompare(this, a, b, 0, compare);
    else compare = a->Text().compare(b->Text());
    return compare < 0;
  });
  if (recurse)
    for (TTreeNode* n : nodes) n->AlphaSort(true);
}

void TTreeView::AlphaSort(bool recurse) {
  SortChildren(top_, recurse);
  OrderItems(nullptr);
}

// Puts the widget's items of Parent's children into the order of the nodes.
void TTreeView::OrderItems(TTreeNode* parent) {
  if (!widget_) return;
  auto* tree = static_cast<::QTreeWidget*>(widget_);
  const auto& children = parent ? parent->children_ : top_;
  auto* current = tree->currentItem();
  ++quiet_;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto* item = static_cast<::QTreeWidgetItem*>(children[i]->item_);
    if (!item) continue;
    bool expanded = item->isExpanded();
    auto* parentItem = parent ? static_cast<::QTreeWidgetItem*>(parent->item_) : nullptr;
    int at = parentItem ? parentItem->indexOfChild(item) : tree->indexOfTopLevelItem(item);
    if (at == static_cast<int>(i)) continue;
    if (parentItem) {
      parentItem->takeChild(at);
      parentItem->insertChild(static_cast<int>(i), item);
    } else {
      tree->takeTopLevelItem(at);
      tree->insertTopLevelItem(static_cast<int>(i), item);
    }
    item->setExpanded(expanded);
  }
  if (current) tree->setCurrentItem(current);
  --quiet_;
}

void TTreeView::SetImages(ImgList::TCustomImageList* images) {
  images_ = images;
  for (TTreeNode* n : nodes_) IconSet(n);
}

void TTreeView::IconSet(TTreeNode* n) {
  auto* item = static_cast<::QTreeWidgetItem*>(n->item_);
  if (!item) return;
  if (images_ && n->imageIndex_ >= 0 && n->imageIndex_ < images_->Count())
    item->setIcon(0, ImgList::ImageListIcon(images_->Handle(), n->imageIndex_));
  else
    item->setIcon(0, ::QIcon());
}

bool TTreeView::EditStart(TTreeNode* node) {
  if (ReadOnly || editing_ || !widget_) return false;
  NMTVDISPINFOA info{{Handle(), 0, TVN_BEGINLABELEDITA}, node, nullptr};
  if (Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&info)) != 0) return false;
  editing_ = node;
  static_cast<::QTreeWidget*>(widget_)->editItem(static_cast<::QTreeWidgetItem*>(node->item_), 0);
  return true;
}

void TTreeView::EditEnd(bool accepted) {
  TTreeNode* node = editing_;
  editing_ = nullptr;
  if (!node) return;
  AnsiString text = node->Text();
  NMTVDISPINFOA info{{Handle(), 0, TVN_ENDLABELEDITA}, node, accepted ? text.c_str() : nullptr};
  Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
}

// ---- progress bar ----------------------------------------------------------------------------------------
TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner) {
  width_ = 150;
  height_ = 16;
}

TProgressBar::~TProgressBar() { DestroyHandle(); }

::QWidget* TProgressBar::CreateWidget(::QWidget* parentWidget) {
  auto* bar = new ::QProgressBar(parentWidget);
  bar->setTextVisible(false);
  return bar;
}

void TProgressBar::CreateWnd() {
  TWinControl::CreateWnd();
  WidgetSet();
}

void TProgressBar::SetRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  SetPosition(position_);
}

void TProgressBar::SetPosition(int v) {
  position_ = std::clamp(v, min_, max_);
  WidgetSet();
}

void TProgressBar::WidgetSet() {
  if (auto* bar = static_cast<::QProgressBar*>(widget_)) {
    bar->setRange(min_, max_);
    bar->setValue(position_);
  }
}

// ---- list view -------------------------------------------------------------------------------------------
TListView::TListView(TComponent* owner) : TWinControl(owner), items_(new TStringList) {
  width_ = 250;
  height_ = 150;
  items_->OnChange = Method<&TListView::ItemsChanged>(this);
}

TListView::~TListView() {
  DestroyHandle();
  delete items_;
}

::QWidget* TListView::CreateWidget(::QWidget* parentWidget) {
  auto* list = new ::QTreeWidget(parentWidget);
  list->setRootIsDecorated(false);
  list->setHeaderHidden(true);
  return list;
}

void TListView::CreateWnd() {
  TWinControl::CreateWnd();
  ItemsChanged(nullptr);
}

void TListView::ItemsChanged(TObject*) {
  auto* list = static_cast<::QTreeWidget*>(widget_);
  if (!list) return;
  list->clear();
  for (int i = 0; i < items_->Count(); ++i) new ::QTreeWidgetItem(list, ::QStringList{Q(items_->Strings(i))});
}

// ---- date-time picker ------------------------------------------------------------------------------------
TDateTimePicker::TDateTimePicker(TComponent* owner) : TWinControl(owner) {
  width_ = 186;
  height_ = 24;
  ::QDateTime now = ::QDateTime::currentDateTime();
  dateTime_ = SystemTimeToDateTime({static_cast<WORD>(now.date().year()), static_cast<WORD>(now.date().month()), 0,
                                    static_cast<WORD>(now.date().day()), 0, 0, 0, 0});
}

TDateTimePicker::~TDateTimePicker() { DestroyHandle(); }

::QWidget* TDateTimePicker::CreateWidget(::QWidget* parentWidget) {
  auto* edit = new ::QDateTimeEdit(parentWidget);
  edit->setCalendarPopup(true);
  return edit;
}

void TDateTimePicker::CreateWnd() {
  TWinControl::CreateWnd();
  auto* edit = static_cast<::QDateTimeEdit*>(widget_);
  if (!format_.empty()) edit->setDisplayFormat(Q(format_));
  WidgetSet(DateTimeToSystemTime(dateTime_));
  ::QObject::connect(edit, &::QDateTimeEdit::dateTimeChanged, edit, [this](const ::QDateTime& v) {
    if (settingWidget_) return;
    NMDATETIMECHANGE n{{Handle(), 0, DTN_DATETIMECHANGE}, GDT_VALID, {}};
    n.st = {static_cast<WORD>(v.date().year()), static_cast<WORD>(v.date().month()),
            static_cast<WORD>(v.date().dayOfWeek() % 7), static_cast<WORD>(v.date().day()),
            static_cast<WORD>(v.time().hour()), static_cast<WORD>(v.time().minute()),
            static_cast<WORD>(v.time().second()), static_cast<WORD>(v.time().msec())};
    Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  });
}

void TDateTimePicker::WidgetSet(const SYSTEMTIME& st) {
  auto* edit = static_cast<::QDateTimeEdit*>(widget_);
  if (!edit) return;
  settingWidget_ = true;
  edit->setDateTime(::QDateTime(::QDate(st.wYear, st.wMonth, st.wDay),
                                ::QTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds)));
  settingWidget_ = false;
}

void TDateTimePicker::SetDateTime(TDateTime value) {
  if (MsgSetDateTime(DateTimeToSystemTime(value))) {
    dateTime_ = value;
    Change();
  }
}

void TDateTimePicker::SetFormat(const AnsiString& format) {
  format_ = format;
  if (widget_) static_cast<::QDateTimeEdit*>(widget_)->setDisplayFormat(Q(format.empty() ? AnsiString("dd.MM.yyyy HH:mm") : format));
}

bool TDateTimePicker::DroppedDown() const {
  auto* edit = static_cast<::QDateTimeEdit*>(widget_);
  return edit && edit->calendarWidget() && edit->calendarWidget()->isVisible();
}

bool TDateTimePicker::MsgSetDateTime(const SYSTEMTIME& value) {
  return Perform(DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&value)) != 0;
}

void TDateTimePicker::Change() {
  if (OnChange) OnChange(this);
}

void TDateTimePicker::DefWndProc(TMessage& message) {
  if (message.Msg == DTM_SETSYSTEMTIME) {
    auto* st = reinterpret_cast<const SYSTEMTIME*>(message.LParam);
    if (message.WParam == GDT_VALID && st) WidgetSet(*st);
    message.Result = st ? 1 : 0;
    return;
  }
  if (message.Msg == CN_NOTIFY) {
    auto* n = reinterpret_cast<NMDATETIMECHANGE*>(message.LParam);
    if (n && n->hdr.code == DTN_DATETIMECHANGE) {
      if (format_.empty()) {
        if (n->dwFlags == GDT_VALID) dateTime_ = SystemTimeToDateTime(n->st);
        Change();
      } else {
        SetDateTime(dateTime_);  // custom format: the held value goes back into the window
      }
      message.Result = 0;
      return;
    }
  }
  TWinControl::DefWndProc(message);
}

}  // namespace ComCtrls
}  // namespace vcl
