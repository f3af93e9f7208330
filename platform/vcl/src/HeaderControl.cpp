#include <vcl/ComCtrls.h>
#include <vcl/Resources.h>

#include <QtGui/QFontMetrics>
#include <QtGui/QMouseEvent>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QHeaderView>

#include <algorithm>

namespace vcl {
inline namespace ComCtrls {

void THeaderSection::SetWidth(int w) {
  width_ = std::clamp(w, MinWidth, std::max(MinWidth, MaxWidth));
  if (header_ && header_->sections_->updating_ == 0) header_->SectionsUpdate();
}
int THeaderSection::Index() const {
  if (!header_) return -1;
  auto& items = header_->sections_->items_;
  return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}
int THeaderSection::Left() const {
  int left = 0;
  for (THeaderSection* s : header_->sections_->items_) {
    if (s == this) break;
    left += s->width_;
  }
  return left;
}

THeaderSections::~THeaderSections() {
  for (THeaderSection* s : items_) delete s;
}
THeaderSection* THeaderSections::Add() {
  auto* s = new THeaderSection;
  s->header_ = header_;
  items_.push_back(s);
  if (updating_ == 0) header_->SectionsUpdate();
  return s;
}
void THeaderSections::EndUpdate() {
  if (updating_ > 0 && --updating_ == 0) header_->SectionsUpdate();
}

// Asks the control before the user sizes a section by its edge; keeps widths within their limits.
class HeaderTracker : public ::QObject {
 public:
  HeaderTracker(THeaderControl* header, ::QHeaderView* view) : ::QObject(view), header_(header), view_(view) {}
  bool eventFilter(::QObject*, ::QEvent* e) override {
    if (e->type() != ::QEvent::MouseButtonPress) return false;
    auto* me = static_cast<::QMouseEvent*>(e);
    int x = me->position().toPoint().x();
    for (int i = 0; i < view_->count(); ++i) {
      int edge = view_->sectionViewportPosition(i) + view_->sectionSize(i);
      if (std::abs(x - edge) > 4) continue;
      NMHEADERA n{{header_->Handle(), 0, HDN_BEGINTRACK}, i, 0, nullptr};
      return header_->Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&n)) != 0;
    }
    return false;
  }

 private:
  THeaderControl* header_;
  ::QHeaderView* view_;
};

THeaderControl::THeaderControl(TComponent* owner) : TWinControl(owner), sections_(new THeaderSections(this)) {
  width_ = 300;
  height_ = 24;
  Align = alTop;
}
THeaderControl::~THeaderControl() {
  DestroyHandle();
  delete sections_;
}

void THeaderControl::SetImages(TCustomImageList* images) {
  if (images_) images_->RemoveFreeNotification(this);
  images_ = images;
  if (images_) images_->FreeNotification(this);
  SectionsUpdate();
}

void THeaderControl::Notification(TComponent* component, TOperation operation) {
  TWinControl::Notification(component, operation);
  if (operation == opRemove && component == images_) {
    images_ = nullptr;
    SectionsUpdate();
  }
}

::QWidget* THeaderControl::CreateWidget(::QWidget* parentWidget) {
  windowBitmapMargin_ = 3 * GetSystemMetrics(SM_CXEDGE);
  auto* view = new ::QHeaderView(Qt::Horizontal, parentWidget);
  view->setModel(new ::QStandardItemModel(0, 0, view));
  view->setSectionsClickable(true);
  view->setStretchLastSection(false);
  view->setMinimumSectionSize(0);
  return view;
}

void THeaderControl::CreateWnd() {
  TWinControl::CreateWnd();
  auto* view = static_cast<::QHeaderView*>(widget_);
  view->viewport()->installEventFilter(new HeaderTracker(this, view));
  ::QObject::connect(view, &::QHeaderView::sectionResized, view, [this](int i, int, int size) {
    if (i < 0 || i >= sections_->Count()) return;
    THeaderSection* s = sections_->Items(i);
    int clamped = std::clamp(size, s->MinWidth, std::max(s->MinWidth, s->MaxWidth));
    s->width_ = clamped;
    if (clamped != size) static_cast<::QHeaderView*>(widget_)->resizeSection(i, clamped);
  });
  ::QObject::connect(view, &::QHeaderView::sectionClicked, view, [this](int i) {
    if (i >= 0 && i < sections_->Count()) SectionClick(sections_->Items(i));
  });
  SectionsUpdate();
}

void THeaderControl::SectionsUpdate() {
  auto* view = static_cast<::QHeaderView*>(widget_);
  if (!view) return;
  auto* model = static_cast<::QStandardItemModel*>(view->model());
  model->setColumnCount(sections_->Count());
  for (int i = 0; i < sections_->Count(); ++i) {
    THeaderSection* s = sections_->Items(i);
    model->setHeaderData(i, Qt::Horizontal, ::QString::fromLocal8Bit(s->Text.c_str()));
    bool image = images_ && s->ImageIndex >= 0 && s->ImageIndex < images_->Count();
    model->setHeaderData(i, Qt::Horizontal,
                         image ? ::QVariant(ImageListIcon(images_->Handle(), s->ImageIndex)) : ::QVariant(),
                         Qt::DecorationRole);
    view->resizeSection(i, s->width_);
  }
}

int THeaderControl::TextWidth(const AnsiString& text) {
  ::QFontMetrics m(widget_ ? widget_->font() : ::QFont());
  return m.horizontalAdvance(::QString::fromLocal8Bit(text.c_str()));
}

void THeaderControl::SectionClick(THeaderSection* section) {
  if (OnSectionClick) OnSectionClick(this, section);
}

void THeaderControl::DefWndProc(TMessage& message) {
  auto* view = static_cast<::QHeaderView*>(widget_);
  if (message.Msg == HDM_HITTEST && view) {
    auto* info = reinterpret_cast<HDHITTESTINFO*>(message.LParam);
    int i = info ? view->logicalIndexAt(info->pt.x) : -1;
    if (info) info->iItem = i;
    message.Result = i;
    return;
  }
  if (message.Msg == HDM_SETBITMAPMARGIN && view) {
    message.Result = windowBitmapMargin_;
    windowBitmapMargin_ = static_cast<int>(message.WParam);
    return;
  }
  if (message.Msg == HDM_GETBITMAPMARGIN && view) {
    message.Result = windowBitmapMargin_;
    return;
  }
  TWinControl::DefWndProc(message);
}

}  // namespace ComCtrls
}  // namespace vcl
