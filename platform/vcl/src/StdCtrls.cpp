#include <vcl/StdCtrls.h>
#include "qt_text.h"

#include <vcl/Forms.h>

#include <QtWidgets/QCheckBox>
#include <algorithm>
#include <functional>
#include <utility>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtCore/QTextBoundaryFinder>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <QtGui/QKeyEvent>

namespace vcl {
inline namespace StdCtrls {

// ---- edit ------------------------------------------------------------------------------------
TCustomEdit::TCustomEdit(TComponent* owner) : TWinControl(owner) {
  width_ = 121;
  height_ = 21;
}

::QWidget* TCustomEdit::CreateWidget(::QWidget* parentWidget) { return new ::QLineEdit(parentWidget); }

void TCustomEdit::CreateWnd() {
  TWinControl::CreateWnd();
  auto* edit = qobject_cast<::QLineEdit*>(widget_);
  if (!edit) return;  // a descendant's own kind of window
  edit->setReadOnly(readOnly_);
  // The window reports every change of its content, as the platform's edit does.
  ::QObject::connect(edit, &::QLineEdit::textChanged, edit, [this] {
    if (HandleAllocated()) Perform(CN_COMMAND, static_cast<WPARAM>(EN_CHANGE) << 16, 0);
  });
}

void TCustomEdit::Dispatch(TMessage& message) {
  if (message.Msg == CN_COMMAND && (message.WParam >> 16) == EN_CHANGE) {
    Change();
    return;
  }
  TWinControl::Dispatch(message);
}

void TCustomEdit::Change() {
  if (OnChange) OnChange(this);
}

void TCustomEdit::SetReadOnly(bool v) {
  readOnly_ = v;
  if (auto* edit = qobject_cast<::QLineEdit*>(widget_)) edit->setReadOnly(v);
  else if (widget_) widget_->setProperty("readOnly", v);
}

void TCustomEdit::DefWndProc(TMessage& message) {
  auto* edit = qobject_cast<::QLineEdit*>(widget_);
  if (!edit) {
    TWinControl::DefWndProc(message);
    return;
  }
  switch (message.Msg) {
    case EM_SETSEL: {
      auto start = static_cast<int>(static_cast<LONG>(message.WParam));
      auto end = static_cast<int>(static_cast<LONG>(message.LParam));
      int len = static_cast<int>(edit->text().size());
      if (start < 0) {
        edit->deselect();
        break;
      }
      if (end < 0 || end > len) end = len;
      edit->setSelection(start, end - start);
      break;
    }
    case EM_GETSEL: {
      int s = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
      int e = s + static_cast<int>(edit->selectedText().size());
      if (message.WParam) *reinterpret_cast<DWORD*>(message.WParam) = static_cast<DWORD>(s);
      if (message.LParam) *reinterpret_cast<DWORD*>(message.LParam) = static_cast<DWORD>(e);
      message.Result = static_cast<LRESULT>(MAKELONG(s, e));
      break;
    }
    case WM_CUT: edit->cut(); break;
    case WM_COPY: edit->copy(); break;
    case WM_PASTE: edit->paste(); break;
    case WM_CLEAR: edit->del(); break;
    case WM_UNDO: edit->undo(); break;
    case EM_CANUNDO: message.Result = edit->isUndoAvailable() ? 1 : 0; break;
    case EM_SETREADONLY:
      SetReadOnly(message.WParam != 0);
      message.Result = 1;
      break;
    default: TWinControl::DefWndProc(message);
  }
}

AnsiString TCustomEdit::WidgetTextGet() { return A(static_cast<::QLineEdit*>(widget_)->text()); }
void TCustomEdit::WidgetTextSet(const AnsiString& s) { static_cast<::QLineEdit*>(widget_)->setText(Q(s)); }

int TCustomEdit::SelStart() {
  DWORD s = 0, e = 0;
  Perform(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  return static_cast<int>(s);
}
int TCustomEdit::SelLength() {
  DWORD s = 0, e = 0;
  Perform(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  return static_cast<int>(e - s);
}
void TCustomEdit::SetSelStart(int v) { Perform(EM_SETSEL, static_cast<WPARAM>(v), v); }
void TCustomEdit::SetSelLength(int v) {
  int s = SelStart();
  Perform(EM_SETSEL, static_cast<WPARAM>(s), s + v);
}
AnsiString TCustomEdit::SelText() {
  int start = SelStart();
  return Text().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(SelLength()));
}

// ---- buttons ---------------------------------------------------------------------------------
void TButtonControl::Dispatch(TMessage& message) {
  if (message.Msg == CN_COMMAND && (message.WParam >> 16) == BN_CLICKED) {
    Click();
    return;
  }
  TWinControl::Dispatch(message);
}

static void ConnectClicked(::QAbstractButton* b, TWinControl* c) {
  ::QObject::connect(b, &::QAbstractButton::clicked, b, [c] {
    if (c->HandleAllocated()) c->Perform(CN_COMMAND, static_cast<WPARAM>(BN_CLICKED) << 16, 0);
  });
}

::QWidget* TButton::CreateWidget(::QWidget* parentWidget) {
  auto* b = new ::QPushButton(parentWidget);
  ConnectClicked(b, this);
  return b;
}
AnsiString TButton::WidgetTextGet() { return A(static_cast<::QPushButton*>(widget_)->text()); }
void TButton::WidgetTextSet(const AnsiString& s) { static_cast<::QPushButton*>(widget_)->setText(Q(s)); }

void TButton::Click() {
  // A button with a modal result ends its form's modal state.
  for (TWinControl* p = Parent(); p; p = p->Parent())
    if (auto* form = dynamic_cast<TCustomForm*>(p)) {
      if (ModalResult != 0) form->SetModalResult(ModalResult);
      break;
    }
  TButtonControl::Click();
}

::QWidget* TCheckBox::CreateWidget(::QWidget* parentWidget) {
  auto* b = new ::QCheckBox(parentWidget);
  ConnectClicked(b, this);
  return b;
}
void TCheckBox::CreateWnd() {
  TButtonControl::CreateWnd();
  static_cast<::QCheckBox*>(widget_)->setChecked(checked_);
}
void TCheckBox::DestroyWnd() {
  checked_ = static_cast<::QCheckBox*>(widget_)->isChecked();
  TButtonControl::DestroyWnd();
}
bool TCheckBox::Checked() { return widget_ ? static_cast<::QCheckBox*>(widget_)->isChecked() : checked_; }
void TCheckBox::SetChecked(bool v) {
  checked_ = v;
  if (widget_) static_cast<::QCheckBox*>(widget_)->setChecked(v);
}
AnsiString TCheckBox::WidgetTextGet() { return A(static_cast<::QCheckBox*>(widget_)->text()); }
// Check boxes and radio buttons laid out for wider or narrower fonts keep their whole caption
// where the parent has room for it.
void TCheckBox::WidgetTextSet(const AnsiString& s) {
  static_cast<::QCheckBox*>(widget_)->setText(Q(s));
  GrowTo(widget_->sizeHint().width(), widget_->fontMetrics().height(), true);
}
void TCheckBox::SetBounds(int left, int top, int width, int height) {
  TButtonControl::SetBounds(left, top, width, height);
  if (widget_) GrowTo(widget_->sizeHint().width(), widget_->fontMetrics().height(), true);
}

// ---- radio button ----------------------------------------------------------------------------
::QWidget* TRadioButton::CreateWidget(::QWidget* parentWidget) {
  auto* b = new ::QRadioButton(parentWidget);
  ConnectClicked(b, this);
  return b;
}
void TRadioButton::CreateWnd() {
  TButtonControl::CreateWnd();
  static_cast<::QRadioButton*>(widget_)->setChecked(checked_);
}
void TRadioButton::DestroyWnd() {
  checked_ = static_cast<::QRadioButton*>(widget_)->isChecked();
  TButtonControl::DestroyWnd();
}
bool TRadioButton::Checked() { return widget_ ? static_cast<::QRadioButton*>(widget_)->isChecked() : checked_; }
void TRadioButton::SetChecked(bool v) {
  bool was = Checked();
  checked_ = v;
  if (v && Parent())
    for (int i = 0; i < Parent()->ControlCount(); ++i)
      if (auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i)); other && other != this) {
        other->checked_ = false;
        if (other->widget_) {
          auto* b = static_cast<::QRadioButton*>(other->widget_);
          b->setAutoExclusive(false);
          b->setChecked(false);
          b->setAutoExclusive(true);
        }
      }
  if (widget_) {
    auto* b = static_cast<::QRadioButton*>(widget_);
    b->setAutoExclusive(false);
    b->setChecked(v);
    b->setAutoExclusive(true);
  }
  if (v && !was) Click();
}
// A click checks the button, as the user's click does.
void TRadioButton::Click() {
  if (!Checked()) {
    SetChecked(true);  // clicks through SetChecked
    return;
  }
  TButtonControl::Click();
}
AnsiString TRadioButton::WidgetTextGet() { return A(static_cast<::QRadioButton*>(widget_)->text()); }
void TRadioButton::WidgetTextSet(const AnsiString& s) {
  static_cast<::QRadioButton*>(widget_)->setText(Q(s));
  GrowTo(widget_->sizeHint().width(), widget_->fontMetrics().height(), true);
}
void TRadioButton::SetBounds(int left, int top, int width, int height) {
  TButtonControl::SetBounds(left, top, width, height);
  if (widget_) GrowTo(widget_->sizeHint().width(), widget_->fontMetrics().height(), true);
}

// ---- label -----------------------------------------------------------------------------------
namespace {
// A label whose caption has a mnemonic draws it underlined, as the platform's static text does;
// its text stays the caption without the marker for whoever reads or measures it.
class MnemonicLabel : public ::QLabel {
 public:
  using ::QLabel::QLabel;
  ::QString caption;  // with its "&"; empty: the label draws as any other

 protected:
  void paintEvent(::QPaintEvent* e) override {
    if (caption.isEmpty() || textFormat() == Qt::RichText) return ::QLabel::paintEvent(e);
    ::QPainter painter(this);
    drawFrame(&painter);
    const ::QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    int flags = static_cast<int>(::QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextShowMnemonic;
    if (wordWrap()) flags |= Qt::TextWordWrap;
    style()->drawItemText(&painter, room, flags, palette(), isEnabled(), caption, foregroundRole());
  }
};

}  // namespace

::QString Unbroken(const ::QString& text) {
  ::QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && !text[i + 1].isSpace()) out += ::QChar(0x2060);
  }
  return out;
}

::QString LongWordsBroken(const ::QString& text, const ::QFont& font, int room) {
  ::QString laid = text;
  laid.replace('\n', ::QChar::LineSeparator);
  ::QTextLayout layout(laid, font);
  ::QTextOption option;
  option.setWrapMode(::QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  ::QTextBoundaryFinder breaks(::QTextBoundaryFinder::Line, text);
  ::QString out;
  qsizetype from = 0;
  layout.beginLayout();
  for (::QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(room);
    const qsizetype start = line.textStart();
    if (start == 0) continue;
    breaks.setPosition(start);
    if (breaks.isAtBoundary()) continue;  // the label breaks there too
    out += text.mid(from, start - from) + '\n';
    from = start;
  }
  layout.endLayout();
  return out + text.mid(from);
}

::QWidget* TLabel::CreateWidget(::QWidget* parentWidget) {
  auto* label = new MnemonicLabel(parentWidget);
  label->setWordWrap(wordWrap_);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}
void TLabel::SetWordWrap(bool value) {
  wordWrap_ = value;
  if (widget_) static_cast<::QLabel*>(widget_)->setWordWrap(value);
}
// The caption keeps its "&"; the label draws it as the platform does, without the marker.
AnsiString TLabel::WidgetTextGet() { return A(widget_->property("trovixCaption").toString()); }
void TLabel::WidgetTextSet(const AnsiString& s) {
  widget_->setProperty("trovixCaption", Q(s));
  auto* shown = static_cast<::QLabel*>(widget_);
  ::QString text = Unbroken(Q(ShowAccelChar ? MnemonicStripped(s) : s));
  if (wordWrap_ && BreakLongWords) {
    const ::QMargins margins = shown->contentsMargins();
    text = LongWordsBroken(text, shown->font(), std::max(1, width_ - margins.left() - margins.right() - 2 * shown->frameWidth()));
  }
  shown->setText(text);
  if (auto* label = dynamic_cast<MnemonicLabel*>(widget_))
    label->caption = ShowAccelChar && MnemonicOf(s) ? Q(s) : ::QString();
  AutoSizeApply();
}
void TLabel::SetBounds(int left, int top, int width, int height) {
  const bool rewrap = BreakLongWords && wordWrap_ && widget_ && width != width_;
  TGraphicControl::SetBounds(left, top, width, height);
  if (rewrap) WidgetTextSet(WidgetTextGet());  // the long words break at the new width
  else AutoSizeApply();
}
void TLabel::AutoSizeApply() {
  if (!AutoSize || !widget_) return;
  auto* label = static_cast<::QLabel*>(widget_);
  const ::QString text = label->text();
  if (text.isEmpty()) return;
  const ::QFontMetrics metrics = label->fontMetrics();
  // A wrapping label keeps its width and grows to the lines its text wraps into.
  if (wordWrap_) {
    const ::QMargins margins = label->contentsMargins();
    const int room = std::max(1, width_ - margins.left() - margins.right() - 2 * label->frameWidth());
    const int lines = metrics.boundingRect(::QRect(0, 0, room, 100000), Qt::TextWordWrap, text).height();
    GrowTo(width_, lines + margins.top() + margins.bottom() + 2 * label->frameWidth(), false);
    return;
  }
  int widest = 0;
  const ::QStringList lines = text.split('\n');
  for (const ::QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  const ::QMargins margins = label->contentsMargins();
  GrowTo(widest + 1 + margins.left() + margins.right() + 2 * label->frameWidth(),
         metrics.height() * static_cast<int>(lines.size()) + margins.top() + margins.bottom() + 2 * label->frameWidth(), false);
}

// ---- list box --------------------------------------------------------------------------------
TCustomListBox::TCustomListBox(TComponent* owner) : TWinControl(owner), items_(new TListBoxStrings(this)) {
  saved_ = new TStringList;
  width_ = 121;
  height_ = 97;
}
TCustomListBox::~TCustomListBox() {
  delete items_;
  delete saved_;
}

namespace {
// A list box reports a choice made with the keyboard as a click, as the platform's list box
// does (a program's OnClick follows the arrows); setting the index in code reports nothing.
class KeyChoiceList : public ::QListWidget {
 public:
  KeyChoiceList(::QWidget* parent, std::function<void()> chosen) : ::QListWidget(parent), chosen_(std::move(chosen)) {}

 protected:
  void keyPressEvent(::QKeyEvent* e) override {
    const int before = currentRow();
    ::QListWidget::keyPressEvent(e);
    if (currentRow() != before && currentRow() >= 0) chosen_();
  }

 private:
  std::function<void()> chosen_;
};
}  // namespace

::QWidget* TCustomListBox::CreateWidget(::QWidget* parentWidget) {
  auto* list = new KeyChoiceList(parentWidget, [this] {
    if (HandleAllocated()) Click();
  });
  ::QObject::connect(list, &::QListWidget::itemClicked, list, [this] {
    if (HandleAllocated()) Click();
  });
  // The clicks land on the list's viewport, which the control's messages do not see.
  ::QObject::connect(list, &::QListWidget::itemDoubleClicked, list, [this] {
    if (HandleAllocated()) DblClick();
  });
  return list;
}

void TCustomListBox::CreateParams(TCreateParams& params) {
  TWinControl::CreateParams(params);
  params.Style |= WS_HSCROLL | WS_VSCROLL;
  if (columns_ > 0) params.Style |= LBS_MULTICOLUMN;
}

void TCustomListBox::WindowStyleChanged() {
  auto* list = static_cast<::QListWidget*>(widget_);
  list->setHorizontalScrollBarPolicy(WindowStyle() & WS_HSCROLL ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(WindowStyle() & WS_VSCROLL ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// The items live in the window while it exists and in a saved list across re-creation.
void TCustomListBox::CreateWnd() {
  TWinControl::CreateWnd();
  WindowStyleChanged();
  if (saved_) {
    auto* list = static_cast<::QListWidget*>(widget_);
    objects_.clear();
    for (int i = 0; i < saved_->Count(); ++i) {
      list->addItem(Q(saved_->Strings(i)));
      objects_.push_back(saved_->Objects(i));
    }
    list->setCurrentRow(savedIndex_);
    FreeAndNil(saved_);
  }
  columnWidth_ = 0;  // a new window has no column width until it is told one
  ColumnsApply();
}
void TCustomListBox::DestroyWnd() {
  auto* list = static_cast<::QListWidget*>(widget_);
  saved_ = new TStringList;
  for (int i = 0; i < list->count(); ++i) saved_->AddObject(A(list->item(i)->text()), objects_[static_cast<std::size_t>(i)]);
  savedIndex_ = list->currentRow();
  objects_.clear();
  TWinControl::DestroyWnd();
}
void TCustomListBox::SetBounds(int left, int top, int width, int height) {
  const bool resized = width != width_;
  TWinControl::SetBounds(left, top, width, height);
  if (resized) ColumnsApply();
}
void TCustomListBox::SetColumns(int n) {
  columns_ = std::max(n, 0);
  ColumnsApply();
}

// Columns flow the items top to bottom, then into the next column to the right.
void TCustomListBox::ColumnsApply() {
  auto* list = static_cast<::QListWidget*>(widget_);
  if (!list) return;
  // The columns share the control's inside, as the control is sized, not as its viewport
  // happens to be before the window was first laid out.
  const int inside = std::max(width_ - 2 * list->frameWidth(), 0);
  int width = columnWidth_ > 0 ? columnWidth_ : columns_ > 0 ? std::max(1, inside / columns_) : 0;
  if (width > 0) {
    list->setFlow(::QListView::TopToBottom);
    list->setWrapping(true);
    list->setGridSize(::QSize(width, list->fontMetrics().height() + 4));
  } else {
    list->setFlow(::QListView::TopToBottom);
    list->setWrapping(false);
    list->setGridSize(::QSize());
  }
}

void TCustomListBox::DefWndProc(TMessage& message) {
  if (message.Msg == LB_SETCOLUMNWIDTH) {
    columnWidth_ = std::max(0, static_cast<int>(message.WParam));
    ColumnsApply();
    return;
  }
  TWinControl::DefWndProc(message);
}

int TCustomListBox::ItemIndex() { return widget_ ? static_cast<::QListWidget*>(widget_)->currentRow() : savedIndex_; }
void TCustomListBox::SetItemIndex(int v) {
  if (widget_) static_cast<::QListWidget*>(widget_)->setCurrentRow(v);
  else savedIndex_ = v;
}

AnsiString TListBoxStrings::Get(int index) {
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  if (box_->saved_) return box_->saved_->Strings(index);
  return A(static_cast<::QListWidget*>(box_->widget_)->item(index)->text());
}
int TListBoxStrings::GetCount() {
  if (box_->saved_) return box_->saved_->Count();
  return static_cast<::QListWidget*>(box_->widget_)->count();
}
TObject* TListBoxStrings::GetObject(int index) {
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  if (box_->saved_) return box_->saved_->Objects(index);
  return box_->objects_[static_cast<std::size_t>(index)];
}
void TListBoxStrings::PutObject(int index, TObject* obj) {
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  if (box_->saved_) box_->saved_->SetObjects(index, obj);
  else box_->objects_[static_cast<std::size_t>(index)] = obj;
}
void TListBoxStrings::Clear() {
  if (box_->saved_) {
    box_->saved_->Clear();
    return;
  }
  static_cast<::QListWidget*>(box_->widget_)->clear();
  box_->objects_.clear();
}
void TListBoxStrings::Delete(int index) {
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  if (box_->saved_) {
    box_->saved_->Delete(index);
    return;
  }
  delete static_cast<::QListWidget*>(box_->widget_)->takeItem(index);
  box_->objects_.erase(box_->objects_.begin() + index);
}
void TListBoxStrings::Insert(int index, const AnsiString& s) {
  if (index < 0 || index > GetCount()) Error(SListIndexError, index);
  if (box_->saved_) {
    box_->saved_->Insert(index, s);
    return;
  }
  static_cast<::QListWidget*>(box_->widget_)->insertItem(index, Q(s));
  box_->objects_.insert(box_->objects_.begin() + index, nullptr);
}

// ---- group boxes ------------------------------------------------------------------------------
TCustomGroupBox::TCustomGroupBox(TComponent* owner) : TCustomControl(owner) {
  width_ = 185;
  height_ = 105;
  ControlStyle.Include(csAcceptsControls);
}

void TCustomGroupBox::AdjustClientRect(TRect& rect) {
  int h = widget_ ? ::QFontMetrics(widget_->font()).height() : 16;
  rect.Top += h;
  rect = {rect.Left + 2, rect.Top + 2, rect.Right - 2, rect.Bottom - 2};
}

void TCustomGroupBox::Paint() {
  TCanvas* c = Canvas();
  c->Brush.Color = Color();
  c->FillRect(ClientRect());
  int h = c->TextHeight("0");
  TRect frame{0, h / 2, Width(), Height()};
  c->Frame3D(frame, clBtnShadow, clBtnHighlight, 1);
  c->Frame3D(frame, clBtnHighlight, clBtnShadow, 1);
  AnsiString caption = MnemonicStripped(Caption());
  if (!caption.empty()) {
    TPoint size = c->TextExtent(caption);
    c->TextRect({8, 0, 8 + size.x, size.y}, 8, 0, caption);
  }
}

void TCustomGroupBox::SetText(const AnsiString& s) {
  TCustomControl::SetText(s);
  Invalidate();
}

TCustomRadioGroup::TCustomRadioGroup(TComponent* owner) : TCustomGroupBox(owner), items_(new TStringList) {
  items_->OnChange = Method<&TCustomRadioGroup::ItemsChanged>(this);
}
TCustomRadioGroup::~TCustomRadioGroup() { delete items_; }

void TCustomRadioGroup::CreateWnd() {
  TCustomGroupBox::CreateWnd();
  ButtonsBuild();
}

void TCustomRadioGroup::ItemsChanged(TObject*) {
  if (itemIndex_ >= items_->Count()) itemIndex_ = -1;
  if (widget_) ButtonsBuild();
}

namespace {
// A radio group is one tab stop: Tab reaches its chosen button (the first when none is), and
// the arrow keys move to the previous or next button, round the group, and choose it.
class RadioGroupArrows : public ::QObject {
 public:
  using ::QObject::QObject;
  bool eventFilter(::QObject* watched, ::QEvent* e) override {
    if (e->type() != ::QEvent::KeyPress) return false;
    const int key = static_cast<::QKeyEvent*>(e)->key();
    const int step = key == Qt::Key_Down || key == Qt::Key_Right ? 1 : key == Qt::Key_Up || key == Qt::Key_Left ? -1 : 0;
    auto* button = qobject_cast<::QWidget*>(watched);
    auto* group = button ? dynamic_cast<TCustomRadioGroup*>(TWinControl::FindControlOfWidget(button->parentWidget()))
                         : nullptr;
    if (!step || !group) return false;
    const std::vector<::QWidget*> buttons = group->Buttons();
    const auto at = std::find(buttons.begin(), buttons.end(), button);
    if (at == buttons.end()) return false;
    const int n = static_cast<int>(buttons.size());
    for (int i = 1; i < n; ++i) {
      ::QWidget* next = buttons[static_cast<std::size_t>(((at - buttons.begin()) + step * i + n) % n)];
      if (!next->isEnabled()) continue;
      next->setFocus(Qt::TabFocusReason);
      static_cast<::QRadioButton*>(next)->click();
      break;
    }
    return true;
  }
};
}  // namespace

void TCustomRadioGroup::ButtonsBuild() {
  for (::QWidget* b : Buttons()) delete b;
  // Found by its name: the filter class has no meta-object of its own to find it by.
  ::QObject* arrows = widget_->findChild<::QObject*>("radioGroupArrows", Qt::FindDirectChildrenOnly);
  if (!arrows) {
    arrows = new RadioGroupArrows(widget_);
    arrows->setObjectName("radioGroupArrows");
  }
  for (int i = 0; i < items_->Count(); ++i) {
    auto* b = new ::QRadioButton(Q(items_->Strings(i)), widget_);
    b->setObjectName(::QString("button%1").arg(i));
    b->setAutoExclusive(false);
    b->setChecked(i == itemIndex_);
    b->installEventFilter(arrows);
    ::QObject::connect(b, &::QRadioButton::clicked, b, [this, i] {
      SetItemIndex(i);
      Click();
    });
    b->show();
  }
  TabStopsUpdate();
  AlignControls();
}

void TCustomRadioGroup::TabStopsUpdate() {
  auto buttons = Buttons();
  const std::size_t stop = itemIndex_ >= 0 && static_cast<std::size_t>(itemIndex_) < buttons.size()
                               ? static_cast<std::size_t>(itemIndex_)
                               : 0;
  for (std::size_t i = 0; i < buttons.size(); ++i) buttons[i]->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

std::vector<::QWidget*> TCustomRadioGroup::Buttons() const {
  std::vector<::QWidget*> list;
  if (!widget_) return list;
  for (::QObject* o : widget_->children())
    if (auto* b = qobject_cast<::QRadioButton*>(o)) list.push_back(b);
  return list;
}

void TCustomRadioGroup::SetItemIndex(int v) {
  if (v < -1 || v >= items_->Count()) v = -1;
  itemIndex_ = v;
  auto buttons = Buttons();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    static_cast<::QRadioButton*>(buttons[i])->setChecked(static_cast<int>(i) == v);
  TabStopsUpdate();
}

void TCustomRadioGroup::AlignControls() {
  TRect r = ClientRect();
  AdjustClientRect(r);
  ArrangeButtons(r);
  TCustomGroupBox::AlignControls();
}

void TCustomRadioGroup::ArrangeButtons(const TRect& rect) {
  auto buttons = Buttons();
  if (buttons.empty()) return;
  int n = static_cast<int>(buttons.size());
  int columns = std::clamp(columns_, 1, n);
  int rows = (n + columns - 1) / columns;
  // A row is never lower than the button's text needs: a group made for a smaller font grows.
  const int least = buttons.front()->sizeHint().height();
  if ((rect.Bottom - rect.Top) < least * rows) {
    GrowTo(width_, height_ + least * rows - (rect.Bottom - rect.Top), false);
    TRect grown = ClientRect();
    AdjustClientRect(grown);
    if (grown.Bottom - grown.Top >= least * rows) return ArrangeButtons(grown);
  }
  int h = std::max(least, (rect.Bottom - rect.Top) / rows);
  int w = std::max(0, (rect.Right - rect.Left - 8) / columns);
  for (int i = 0; i < n; ++i)
    buttons[static_cast<std::size_t>(i)]->setGeometry(rect.Left + 4 + (i / rows) * w, rect.Top + (i % rows) * h, w, h);
}

void TCustomRadioGroup::SetColumns(int n) {
  columns_ = std::max(1, n);
  if (HandleAllocated()) AlignControls();
}

}  // namespace StdCtrls
}  // namespace vcl
