/*
 * Keeps an ordered list of pages, shows one at a time and mirrors those with visible tabs in the
 * tab row. The link between page and control has two sides, the list and the page's back pointer,
 * which InsertPage and RemovePage change together. A choice on the tab row reaches the pages
 * through Change, a choice made in code reaches the row through SetActivePage, and both end in the
 * same active page. Page numbers count all pages while tab numbers skip hidden tabs, so the two
 * must not be mixed.
 */
#include <vcl/ComCtrls.h>

#include "focus_chain.h"

#include <QtWidgets/QWidget>

#include <algorithm>

namespace vcl {
inline namespace ComCtrls {

// A sheet starts hidden; SetActivePage makes it visible when its turn comes.
TTabSheet::TTabSheet(TComponent* owner) : TWinControl(owner) { visible_ = false; }

TTabSheet::~TTabSheet() = default;

void TTabSheet::BeforeDestruction() {
  // The sheet leaves its control while it is still whole, because RemovePage calls back into it.
  SetPageControl(nullptr);
  TWinControl::BeforeDestruction();
}

void TTabSheet::SetPageControl(TPageControl* control) {
  if (control == pageControl_) return;
  if (pageControl_) pageControl_->RemovePage(this);
  if (control) control->InsertPage(this);
}

int TTabSheet::PageIndex() const {
  if (!pageControl_) return -1;
  auto& pages = pageControl_->pages_;
  return static_cast<int>(std::find(pages.begin(), pages.end(), this) - pages.begin());
}

// With pages A, B and C and B's tab hidden, C has page index 2 but tab index 1, and B has -1.
int TTabSheet::TabIndex() const {
  if (!pageControl_ || !tabVisible_) return -1;
  int index = 0;
  for (TTabSheet* p : pageControl_->pages_) {
    if (p == this) return index;
    if (p->tabVisible_) ++index;
  }
  return -1;
}

void TTabSheet::SetTabVisible(bool value) {
  if (value == tabVisible_) return;
  tabVisible_ = value;
  if (pageControl_) pageControl_->TabsUpdate();
}

void TTabSheet::SetPageIndex(int index) {
  if (pageControl_) pageControl_->MovePage(this, index);
}

void TTabSheet::DoShow() {
  if (OnShow) OnShow(this);
}
void TTabSheet::DoHide() {
  if (OnHide) OnHide(this);
}

void TTabSheet::SetText(const AnsiString& s) {
  TWinControl::SetText(s);
  // The row holds copies of the captions, so a new text means refilling it.
  if (pageControl_) pageControl_->TabsUpdate();
}

TPageControl::TPageControl(TComponent* owner) : TCustomTabControl(owner) {}

TPageControl::~TPageControl() {
  // Pages that outlive the control must not call back into it when they are destroyed.
  for (TTabSheet* p : pages_) p->pageControl_ = nullptr;
}

void TPageControl::InsertPage(TTabSheet* page) {
  pages_.push_back(page);
  // The back pointer has to be set before SetActivePage, which refuses a page of another control.
  page->pageControl_ = this;
  page->SetParent(this);
  TabsUpdate();
  if (!activePage_) SetActivePage(page);
  else PagesPlace();
}

void TPageControl::RemovePage(TTabSheet* page) {
  // The successor, the right neighbour or else the left, is picked while the page is still in the
  // list. Clearing activePage_ keeps the later SetActivePage from touching the leaving page, which
  // therefore gets no DoHide.
  TTabSheet* next = nullptr;
  if (page == activePage_) {
    int i = page->PageIndex();
    if (i + 1 < PageCount()) next = Pages(i + 1);
    else if (i > 0) next = Pages(i - 1);
    page->SetVisible(false);
    activePage_ = nullptr;
  }
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
  page->pageControl_ = nullptr;
  if (page->Parent() == this) page->SetParent(nullptr);
  TabsUpdate();
  if (next) SetActivePage(next);
}

void TPageControl::MovePage(TTabSheet* page, int index) {
  int from = page->PageIndex();
  // The index is the final position: moving A to 2 in A, B, C gives B, C, A.
  index = std::clamp(index, 0, PageCount() - 1);
  if (from == index) return;
  pages_.erase(pages_.begin() + from);
  pages_.insert(pages_.begin() + index, page);
  TabsUpdate();
}

void TPageControl::TabsUpdate() {
  updatingTabs_ = true;
  Tabs()->BeginUpdate();
  Tabs()->Clear();
  for (TTabSheet* p : pages_)
    if (p->tabVisible_) Tabs()->Add(p->Caption());
  Tabs()->EndUpdate();
  updatingTabs_ = false;
  // Refilling renumbers the tabs, so the selection is derived again from the active page.
  SetTabIndex(activePage_ ? activePage_->TabIndex() : -1);
}

void TPageControl::SetActivePage(TTabSheet* page) {
  if (page && page->pageControl_ != this) return;
  if (page == activePage_) return;
  TTabSheet* old = activePage_;
  // Set before any handler runs, so OnHide sees the new page and a repeated call for it stops at
  // the test above.
  activePage_ = page;
  if (old) {
    old->SetVisible(false);
    old->DoHide();
  }
  SetTabIndex(page ? page->TabIndex() : -1);
  if (page) {
    PagesPlace();
    page->SetVisible(true);
    page->BringToFront();
    page->DoShow();
    // A page shown by any means but the arrows on the tab row takes the focus onto a control of its own.
    if (!keyChange_ && !ComponentState.Contains(csDestroying) && activePage_ == page) DisplayFocus();
  }
}

void TPageControl::SelectNextPage(bool goForward) {
  const int n = Tabs()->Count();
  const int from = TabIndex();
  for (int step = 1; step <= n; ++step) {
    // The second modulo makes negatives wrap: with 3 tabs, one step back from 0 gives -1, then 2.
    const int i = ((from + (goForward ? step : -step)) % n + n) % n;
    if (i == from || !CanShowTab(i)) continue;
    if (TabSelect(i)) DisplayFocus();
    return;
  }
}

void TPageControl::DisplayFocus() {
  ::QWidget* page = activePage_ ? activePage_->Widget() : nullptr;
  if (page && widget_) {
    // Focus already on a tab stop inside the page is left where it is.
    if (IsTabStop(page->window()->focusWidget(), page)) return;
    if (::QWidget* first = NextTabStop(page, page)) {
      first->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  TCustomTabControl::DisplayFocus();
}

void TPageControl::Change() {
  int i = TabIndex();
  for (TTabSheet* p : pages_)
    if (i >= 0 && p->TabIndex() == i) {
      SetActivePage(p);
      break;
    }
  // The inherited part runs last, when the new page is already active.
  TCustomTabControl::Change();
}

void TPageControl::PagesPlace() {
  TRect r = DisplayRect();
  // Hidden pages are sized too, so they are in place when shown.
  for (TTabSheet* p : pages_) p->SetBounds(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
}

void TPageControl::SetBounds(int left, int top, int width, int height) {
  TCustomTabControl::SetBounds(left, top, width, height);
  PagesPlace();
}

void TPageControl::CreateWnd() {
  TCustomTabControl::CreateWnd();
  PagesPlace();
}

}  // namespace ComCtrls
}  // namespace vcl
