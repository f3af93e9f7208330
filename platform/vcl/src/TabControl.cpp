#include <vcl/ComCtrls.h>

#include "qt_text.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QIcon>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace vcl {
inline namespace ComCtrls {

namespace {
constexpr int kRowMargin = 2;  // before the first tab, and around the display area
inline WORD LoWord(WPARAM w) { return static_cast<WORD>(w & 0xFFFF); }
inline WORD HiWord(WPARAM w) { return static_cast<WORD>((w >> 16) & 0xFFFF); }
bool InRect(const TRect& r, TPoint p) { return p.x >= r.Left && p.x < r.Right && p.y >= r.Top && p.y < r.Bottom; }
}  // namespace

// ---- scroll arrows ---------------------------------------------------------------------------------------
void msctls_updown32::DefWndProc(TMessage& message) {
  switch (message.Msg) {
    case UDM_GETPOS32:
      if (message.LParam) *reinterpret_cast<BOOL*>(message.LParam) = FALSE;
      message.Result = pos_;
      return;
    case UDM_SETPOS32: {
      message.Result = pos_;
      pos_ = std::clamp(static_cast<int>(message.LParam), 0, upper_);
      Invalidate();
      return;
    }
    case UDM_GETRANGE32:
      if (message.WParam) *reinterpret_cast<int*>(message.WParam) = 0;
      if (message.LParam) *reinterpret_cast<int*>(message.LParam) = upper_;
      message.Result = 0;
      return;
    default: TCustomControl::DefWndProc(message);
  }
}

void msctls_updown32::Paint() {
  TCanvas* c = Canvas();
  c->Brush.Color = clBtnFace;
  c->FillRect(ClientRect());
  ::QPainter* p = c->Painter();
  int w = Width() / 2, h = Height();
  for (int i = 0; i < 2; ++i) {
    bool enabled = i == 0 ? pos_ > 0 : pos_ < upper_;
    p->setPen(ColorToQColor(clBtnShadow));
    p->drawRect(i * w, 0, w - 1, h - 1);
    p->setBrush(ColorToQColor(enabled ? clWindowText : clBtnShadow));
    int cx = i * w + w / 2, cy = h / 2, d = i == 0 ? -3 : 3;
    const ::QPoint tri[3] = {{cx + d, cy}, {cx - d, cy - 4}, {cx - d, cy + 4}};
    p->drawPolygon(tri, 3);
  }
}

void msctls_updown32::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomControl::MouseDown(button, shift, x, y);
  if (button != mbLeft) return;
  int pos = std::clamp(pos_ + (x < Width() / 2 ? -1 : 1), 0, upper_);
  if (pos == pos_) return;
  pos_ = pos;
  Invalidate();
  if (auto* tabs = dynamic_cast<TCustomTabControl*>(Parent())) {
    tabs->Perform(WM_HSCROLL, SB_THUMBPOSITION | (static_cast<WPARAM>(pos) << 16), reinterpret_cast<LPARAM>(Handle()));
    tabs->Perform(WM_HSCROLL, SB_ENDSCROLL, reinterpret_cast<LPARAM>(Handle()));
  }
}

// ---- drag within the tab control -------------------------------------------------------------------------
class TabDragTracker : public ::QObject {
 public:
  TabDragTracker(TCustomTabControl* control, ::QWidget* w) : ::QObject(w), control_(control) {}
  bool eventFilter(::QObject*, ::QEvent* e) override {
    if (!control_->dragPending_) return false;
    if (e->type() != ::QEvent::MouseMove && e->type() != ::QEvent::MouseButtonRelease) return false;
    ::QPoint p = static_cast<::QMouseEvent*>(e)->position().toPoint();
    control_->DragMove({p.x(), p.y()}, e->type() == ::QEvent::MouseButtonRelease);
    return false;
  }

 private:
  TCustomTabControl* control_;
};

// ---- tab control -----------------------------------------------------------------------------------------
TCustomTabControl::TCustomTabControl(TComponent* owner) : TCustomControl(owner), tabs_(new TStringList) {
  width_ = 289;
  height_ = 193;
  tabs_->OnChange = Method<&TCustomTabControl::TabsChanged>(this);
}

TCustomTabControl::~TCustomTabControl() {
  DestroyHandle();
  delete tabs_;
}

void TCustomTabControl::TabsChanged(TObject*) {
  int n = tabs_->Count();
  if (n == 0) tabIndex_ = -1;
  else if (tabIndex_ < 0) tabIndex_ = 0;
  else if (tabIndex_ >= n) tabIndex_ = n - 1;
  focusTab_ = tabIndex_;
  ArrowsUpdate();
  Invalidate();
}

void TCustomTabControl::SetTabIndex(int index) {
  if (index < -1 || index >= tabs_->Count() || index == tabIndex_) return;
  tabIndex_ = focusTab_ = index;
  TabScrollIntoView(index);
  Invalidate();
}

bool TCustomTabControl::TabSelect(int index) {
  if (index < 0 || index >= tabs_->Count() || !CanShowTab(index)) return false;
  if (index == tabIndex_) return true;
  if (!CanChange()) return false;
  tabIndex_ = focusTab_ = index;
  TabScrollIntoView(index);
  Invalidate();
  Change();
  return tabIndex_ == index;
}

void TCustomTabControl::TabFocusSet(int index) {
  if (index < 0 || index >= tabs_->Count()) return;
  focusTab_ = index;
  TabScrollIntoView(index);
  SetFocus();
  Invalidate();
}

void TCustomTabControl::DisplayFocus() {
  if (CanFocus()) SetFocus();
}

void TCustomTabControl::DefaultHandler(TMessage& message) {
  if ((message.Msg == WM_LBUTTONDOWN || message.Msg == WM_LBUTTONDBLCLK) && widget_) {
    // The row takes its presses: let through, the form under it would take the focus.
    TCHITTESTINFO info{{LParamX(message.LParam), LParamY(message.LParam)}, 0};
    if (Perform(TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)) >= 0) return;
  } else if (message.Msg == WM_KILLFOCUS) {
    // Off the row, the focus mark goes back to the chosen tab, and so does a row scrolled to another.
    focusTab_ = tabIndex_;
    TabScrollIntoView(tabIndex_);
    Invalidate();
  } else if (message.Msg == WM_KEYDOWN && widget_ && widget_->hasFocus()) {
    // A tab chosen from the keyboard keeps the focus on the row, however the choice ends.
    const auto byKey = [this](const auto& choose) {
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{keyChange_};
      keyChange_ = true;
      choose();
    };
    const int n = tabs_->Count();
    int step = 0;
    switch (message.WParam) {
      case VK_LEFT:
      case VK_UP: step = -1; break;
      case VK_RIGHT:
      case VK_DOWN: step = 1; break;
      case VK_SPACE:
        if (focusTab_ == tabIndex_) break;
        byKey([&] { TabSelect(focusTab_); });
        return;
      default: break;
    }
    if (step != 0) {
      // The row ends at its first and last tab; the arrows do not wrap round.
      int i = (focusTab_ < 0 ? tabIndex_ : focusTab_) + step;
      while (i >= 0 && i < n && !CanShowTab(i)) i += step;
      if (i >= 0 && i < n) byKey([&] { if (!TabSelect(i)) TabFocusSet(tabIndex_); });
      return;  // the key is the row's
    }
  }
  TCustomControl::DefaultHandler(message);
}

// A chosen tab that lies under the scroll arrows or before the first shown one comes into view.
void TCustomTabControl::TabScrollIntoView(int index) {
  if (!arrows_ || index < 0 || index >= tabs_->Count()) return;
  int first = std::min(firstVisible_, index);
  auto end = [&] {
    int a = kRowMargin;
    for (int i = first; i <= index; ++i) a += TabExtent(i);
    return a;
  };
  while (first < std::min(index, arrows_->upper_) && end() > RowLength()) ++first;
  if (first == firstVisible_) return;
  firstVisible_ = first;
  arrows_->pos_ = first;
  arrows_->Invalidate();
}

void TCustomTabControl::SetTabPosition(TTabPosition p) {
  if (p == tabPosition_) return;
  tabPosition_ = p;
  if (HandleAllocated()) RecreateWnd();
}

void TCustomTabControl::SetTabWidth(int w) {
  if (w == tabWidth_) return;
  tabWidth_ = std::max(w, 0);
  if (HandleAllocated()) RecreateWnd();
}

void TCustomTabControl::SetImages(TCustomImageList* images) {
  if (images_) images_->RemoveFreeNotification(this);
  images_ = images;
  if (images_) images_->FreeNotification(this);
  ArrowsUpdate();
  Invalidate();
}

void TCustomTabControl::Notification(TComponent* component, TOperation operation) {
  TCustomControl::Notification(component, operation);
  if (operation == opRemove && component == images_) images_ = nullptr;
}

void TCustomTabControl::SetAutoSize(bool v) {
  autoSize_ = v;
  if (!v) return;
  int w = width_, h = height_;
  if (CanAutoSize(w, h) && (w != width_ || h != height_)) TControl::SetBounds(left_, top_, w, h);
}

void TCustomTabControl::RequestAlign() {
  if (parent_) parent_->Realign();
}

void TCustomTabControl::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
  ArrowsUpdate();
}

bool TCustomTabControl::CanChange() {
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  return allow;
}

void TCustomTabControl::Change() {
  if (OnChange) OnChange(this);
}

void TCustomTabControl::CreateParams(TCreateParams& params) {
  TCustomControl::CreateParams(params);
  if (MultiLine) params.Style |= TCS_MULTILINE;
}

void TCustomTabControl::CreateWnd() {
  TCreateParams params;
  CreateParams(params);
  style_ = params.Style;
  TCustomControl::CreateWnd();
  // The row is a tab stop of its own, as the platform's tab control is.
  widget_->setFocusPolicy(TabStop ? Qt::StrongFocus : Qt::ClickFocus);
  widget_->installEventFilter(new TabDragTracker(this, widget_));
  ArrowsUpdate();
}

int TCustomTabControl::RowThickness() {
  ::QFontMetrics m(widget_ ? widget_->font() : ::QApplication::font());
  int t = m.height() + 8;
  if (images_) t = std::max(t, images_->Height() + 6);
  return t;
}

int TCustomTabControl::TabExtent(int index) {
  if (tabWidth_ > 0) return tabWidth_;
  ::QFontMetrics m(widget_ ? widget_->font() : ::QApplication::font());
  int w = m.horizontalAdvance(Q(MnemonicStripped(tabs_->Strings(index)))) + 12;
  if (images_) w += images_->Width() + 4;
  return w;
}

int TCustomTabControl::RowLength() {
  int along = tabPosition_ == tpTop || tabPosition_ == tpBottom ? width_ : height_;
  if (arrows_) along -= tabPosition_ == tpTop || tabPosition_ == tpBottom ? arrows_->Width() : arrows_->Height();
  return std::max(along, 0);
}

void TCustomTabControl::ArrowsUpdate() {
  if (!HandleAllocated()) return;
  int n = tabs_->Count();
  int along = tabPosition_ == tpTop || tabPosition_ == tpBottom ? width_ : height_;
  int total = kRowMargin;
  for (int i = 0; i < n; ++i) total += TabExtent(i);
  bool needed = !MultiLine && n > 0 && total > along;
  if (!needed) {
    if (arrows_) {
      msctls_updown32* a = arrows_;
      arrows_ = nullptr;
      a->Free();
    }
    firstVisible_ = 0;
    return;
  }
  int t = RowThickness();
  bool horizontal = tabPosition_ == tpTop || tabPosition_ == tpBottom;
  int len = 2 * t;
  if (!arrows_) {
    arrows_ = new msctls_updown32(this);
    arrows_->SetParent(this);
  }
  int visible = std::max(along - len, 0);
  // The last position that still leaves no gap after the last tab.
  int upper = n - 1, rest = kRowMargin;
  for (int i = n - 1; i >= 0; --i) {
    rest += TabExtent(i);
    if (rest > visible) break;
    upper = i;
  }
  arrows_->upper_ = std::max(upper, 1);
  arrows_->pos_ = std::clamp(firstVisible_, 0, arrows_->upper_);
  firstVisible_ = arrows_->pos_;
  switch (tabPosition_) {
    case tpTop: arrows_->SetBounds(along - len, 0, len, t); break;
    case tpBottom: arrows_->SetBounds(along - len, height_ - t, len, t); break;
    case tpLeft: arrows_->SetBounds(0, along - len, t, len); break;
    case tpRight: arrows_->SetBounds(width_ - t, along - len, t, len); break;
  }
  (void)horizontal;
  arrows_->Invalidate();
}

TRect TCustomTabControl::TabRectAt(int index) {
  int a = kRowMargin;
  for (int i = 0; i < index; ++i) a += TabExtent(i);
  for (int i = 0; i < firstVisible_; ++i) a -= TabExtent(i);
  int b = a + TabExtent(index), t = RowThickness();
  switch (tabPosition_) {
    case tpTop: return {a, 0, b, t};
    case tpBottom: return {a, height_ - t, b, height_};
    case tpLeft: return {0, a, t, b};
    case tpRight: return {width_ - t, a, width_, b};
  }
  return {};
}

TRect TCustomTabControl::DisplayRect() {
  TRect r = ClientRect();
  int t = RowThickness();
  switch (tabPosition_) {
    case tpTop: r.Top += t; break;
    case tpBottom: r.Bottom -= t; break;
    case tpLeft: r.Left += t; break;
    case tpRight: r.Right -= t; break;
  }
  r = {r.Left + kRowMargin, r.Top + kRowMargin, r.Right - kRowMargin, r.Bottom - kRowMargin};
  if (r.Right < r.Left) r.Right = r.Left;
  if (r.Bottom < r.Top) r.Bottom = r.Top;
  return r;
}

void TCustomTabControl::DefWndProc(TMessage& message) {
  switch (message.Msg) {
    case TCM_GETITEMRECT: {
      int i = static_cast<int>(message.WParam);
      auto* r = reinterpret_cast<TRect*>(message.LParam);
      if (!HandleAllocated() || i < 0 || i >= tabs_->Count() || !r) {
        message.Result = FALSE;
        return;
      }
      *r = TabRectAt(i);
      message.Result = TRUE;
      return;
    }
    case TCM_HITTEST: {
      auto* info = reinterpret_cast<TCHITTESTINFO*>(message.LParam);
      message.Result = -1;
      if (!info) return;
      info->flags = TCHT_NOWHERE;
      bool horizontal = tabPosition_ == tpTop || tabPosition_ == tpBottom;
      int along = horizontal ? info->pt.x : info->pt.y;
      if (along < 0 || along >= RowLength()) return;
      for (int i = firstVisible_; i < tabs_->Count(); ++i) {
        if (!InRect(TabRectAt(i), info->pt)) continue;
        info->flags = TCHT_ONITEM;
        message.Result = i;
        return;
      }
      return;
    }
    case WM_HSCROLL:
      if (LoWord(message.WParam) == SB_THUMBPOSITION && arrows_) {
        firstVisible_ = std::clamp(static_cast<int>(HiWord(message.WParam)), 0, arrows_->upper_);
        Invalidate();
      }
      message.Result = 0;
      return;
    case WM_NCHITTEST: {
      // Over the tab row but beside the tabs the control lets the click through.
      TPoint p = ScreenToClient({LParamX(message.LParam), static_cast<std::int16_t>((message.LParam >> 16) & 0xFFFF)});
      TRect display = DisplayRect();
      TCHITTESTINFO info{p, 0};
      bool onTab = Perform(TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)) >= 0;
      bool inDisplay = p.x >= display.Left - kRowMargin && p.x < display.Right + kRowMargin &&
                       p.y >= display.Top - kRowMargin && p.y < display.Bottom + kRowMargin;
      message.Result = onTab || inDisplay ? HTCLIENT : HTTRANSPARENT;
      return;
    }
    default: TCustomControl::DefWndProc(message);
  }
}

void TCustomTabControl::Paint() {
  TCanvas* c = Canvas();
  if (!c) return;
  c->Brush.Color = Color();
  c->FillRect(ClientRect());
  ::QPainter* p = c->Painter();
  TRect d = DisplayRect();
  p->setPen(ColorToQColor(clBtnShadow));
  p->setBrush(Qt::NoBrush);
  p->drawRect(d.Left - 1, d.Top - 1, d.Right - d.Left + 1, d.Bottom - d.Top + 1);
  p->save();
  bool horizontal = tabPosition_ == tpTop || tabPosition_ == tpBottom;
  int len = RowLength();
  p->setClipRect(horizontal ? ::QRect(0, 0, len, height_) : ::QRect(0, 0, width_, len));
  for (int i = firstVisible_; i < tabs_->Count(); ++i) {
    TRect r = TabRectAt(i);
    ::QRect q(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
    p->fillRect(q, ColorToQColor(i == tabIndex_ ? clWindow : clBtnFace));
    p->drawRect(q.adjusted(0, 0, -1, -1));
    int x = r.Left + 6;
    if (images_ && GetImageIndex(i) >= 0) {
      ::QIcon icon = ImageListIcon(images_->Handle(), GetImageIndex(i));
      icon.paint(p, x, r.Top + (r.Bottom - r.Top - images_->Height()) / 2, images_->Width(), images_->Height());
      x += images_->Width() + 4;
    }
    p->setPen(ColorToQColor(clWindowText));
    p->drawText(::QRect(x, r.Top, r.Right - x, r.Bottom - r.Top), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic,
                Q(tabs_->Strings(i)));
    if (i == focusTab_ && widget_ && widget_->hasFocus()) {
      ::QPen focus(ColorToQColor(clWindowText));
      focus.setStyle(Qt::DotLine);
      p->setPen(focus);
      p->drawRect(q.adjusted(3, 3, -4, -4));
    }
    p->setPen(ColorToQColor(clBtnShadow));
  }
  p->restore();
}

void TCustomTabControl::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  dragStart_ = {x, y};
  if (button == mbLeft) {
    TCHITTESTINFO info{{x, y}, 0};
    int i = static_cast<int>(Perform(TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
    if (i >= 0) TabSelect(i);
  }
  TCustomControl::MouseDown(button, shift, x, y);
}

void TCustomTabControl::BeginDrag(bool immediate, int threshold) {
  dragPending_ = true;
  dragThreshold_ = threshold < 0 ? 5 : threshold;
  dragInside_ = false;
  dragAccept_ = false;
  dragging_ = immediate;
}

void TCustomTabControl::DragMove(TPoint p, bool release) {
  if (!dragging_ && std::abs(p.x - dragStart_.x) + std::abs(p.y - dragStart_.y) > dragThreshold_) dragging_ = true;
  if (dragging_) {
    bool inside = InRect(ClientRect(), p);
    bool accept = false;
    if (inside) {
      DragOver(this, p.x, p.y, dragInside_ ? dsDragMove : dsDragEnter, accept);
      dragAccept_ = accept;
    } else if (dragInside_) {
      DragOver(this, p.x, p.y, dsDragLeave, accept);
      dragAccept_ = false;
    }
    dragInside_ = inside;
    dragPoint_ = p;
  }
  if (release) EndDrag(dragging_ && dragInside_ && dragAccept_);
}

void TCustomTabControl::EndDrag(bool drop) {
  bool wasDragging = dragging_;
  dragPending_ = dragging_ = dragInside_ = dragAccept_ = false;
  if (!wasDragging) return;
  if (drop) DragDrop(this, dragPoint_.x, dragPoint_.y);
  DoEndDrag(drop ? this : nullptr, dragPoint_.x, dragPoint_.y);
}

}  // namespace ComCtrls
}  // namespace vcl
