#include <qvcl/QSize.h>

#include <vcl/Windows.h>

namespace qvcl {
inline namespace QSize {

namespace {
bool IsEdge(TAlign a) { return a >= alTop && a <= alRight; }
bool Vertical(TAlign a) { return a == alTop || a == alBottom; }
}  // namespace

TParentControlBar::TParentControlBar(TComponent* owner) : TCustomControl(owner) {
  bevelOuter_ = bvRaised;
  bevelWidth_ = 1;
  color_ = clBtnFace;
  Align = alRight;
  width_ = 3;
}

void TParentControlBar::AlignSet(TAlignEdge value) {
  if (!IsEdge(value)) return;
  SetAlign(value);
  if (Cursor() == crDefault || Cursor() == crHSplit || Cursor() == crVSplit) SetCursor(CursorGet());
}

void TParentControlBar::BevelInnerSet(TBevelCut v) {
  bevelInner_ = v;
  Invalidate();
}
void TParentControlBar::BevelOuterSet(TBevelCut v) {
  bevelOuter_ = v;
  Invalidate();
}
void TParentControlBar::BevelWidthSet(int v) {
  bevelWidth_ = v;
  Invalidate();
}
void TParentControlBar::BorderWidthSet(int v) {
  borderWidth_ = v;
  Invalidate();
}

void TParentControlBar::ParentSizeDefaultSet(int value) {
  if (ComponentState.Contains(csLoading) && value == 0) return;
  if (value >= 0) parentSizeDefault_ = value;
}
void TParentControlBar::ParentSizeMinSet(int value) {
  if (value >= 0) parentSizeMin_ = value;
}

int TParentControlBar::ParentSizeGet() const {
  if (!Parent()) return 0;
  return Vertical(Align) ? Parent()->Height() : Parent()->Width();
}

void TParentControlBar::ParentSizeSet(int size) {
  TWinControl* p = Parent();
  if (!p) return;
  TWinControl* container = p->Parent();
  TAlign keep = Vertical(Align) ? alBottom : alRight;
  if (p->Align == keep && container) {
    container->DisableAlign();
    if (Vertical(Align)) p->SetBounds(p->Left(), p->Top() + p->Height() - size, p->Width(), size);
    else p->SetBounds(p->Left() + p->Width() - size, p->Top(), size, p->Height());
    container->EnableAlign();
  } else if (Vertical(Align)) {
    p->SetHeight(size);
  } else {
    p->SetWidth(size);
  }
}

void TParentControlBar::ParentSizeCheck() {
  if (Parent() && ParentSizeGet() < parentSizeMin_) ParentSizeSet(parentSizeMin_);
}

void TParentControlBar::ParentRealign() {
  if (TWinControl* pp = ParentParentGet()) pp->Realign();
}

void TParentControlBar::ParentUpdate() {
  ParentSizeCheck();
  ParentRealign();
}

TWinControl* TParentControlBar::ParentParentGet() const { return Parent() ? Parent()->Parent() : nullptr; }

TControl* TParentControlBar::TargetGet() const {
  TControl* c = Parent();
  while (c && c->Align == alClient && c->Parent()) c = c->Parent();
  return c;
}

void TParentControlBar::Loaded() {
  TCustomControl::Loaded();
  if (!Designing() && parentSizeDefault_ == 0) parentSizeDefault_ = ParentSizeGet();
}

void TParentControlBar::SetParent(TWinControl* parent) {
  TCustomControl::SetParent(parent);
  if (!ComponentState.Contains(csLoading) && !Designing() && parentSizeDefault_ == 0)
    parentSizeDefault_ = ParentSizeGet();
}

void TParentControlBar::DblClick() {
  TCustomControl::DblClick();
  if (parentSizeDefault_ >= 1 && parentSizeDefault_ >= parentSizeMin_) ParentSizeSet(parentSizeDefault_);
}

void TParentControlBar::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomControl::MouseDown(button, shift, x, y);
  if (button != mbLeft || !(shift == TShiftState{ssLeft}) || !Parent() || Parent()->Align == alClient) return;
  ReleaseCapture();
  Parent()->BringToFront();
  mouseDown_ = true;
  try {
    MouseDownAction();
  } catch (...) {
    mouseDown_ = false;
    throw;
  }
  mouseDown_ = false;
  ParentUpdate();
}

void TParentControlBar::AdjustClientRect(TRect& rect) {
  TCustomControl::AdjustClientRect(rect);
  int inset = borderWidth_ + (bevelOuter_ != bvNone ? bevelWidth_ : 0) + (bevelInner_ != bvNone ? bevelWidth_ : 0);
  rect = {rect.Left + inset, rect.Top + inset, rect.Right - inset, rect.Bottom - inset};
}

void TParentControlBar::Paint() {
  if (mouseDown_) ParentUpdate();
  TCanvas* c = Canvas();
  TRect r = ClientRect();
  auto bevel = [&](TBevelCut cut) {
    if (cut == bvLowered) c->Frame3D(r, clBtnShadow, clBtnHighlight, bevelWidth_);
    else c->Frame3D(r, clBtnHighlight, clBtnShadow, bevelWidth_);
  };
  if (bevelOuter_ != bvNone) bevel(bevelOuter_);
  c->Frame3D(r, Color(), Color(), borderWidth_);
  if (bevelInner_ != bvNone) bevel(bevelInner_);
  c->Brush.Color = Color();
  c->FillRect(r);
}

// The base constructor's edge, set again here where CursorGet is this class's:
// the bar starts with its edge's cursor.
TParentSizeBar::TParentSizeBar(TComponent* owner) : TParentControlBar(owner) { AlignSet(alRight); }

TCursor TParentSizeBar::CursorGet() const { return Vertical(Align) ? crVSplit : crHSplit; }

void TParentSizeBar::MouseDownAction() {
  static const WPARAM commands[] = {0, 0xF003, 0xF006, 0xF001, 0xF002};
  if (IsEdge(Align)) Parent()->Perform(WM_SYSCOMMAND, commands[Align], 0);
}

TParentDragBar::TParentDragBar(TComponent* owner) : TParentControlBar(owner) {
  ControlStyle.Include(csAcceptsControls);
  AlignSet(alTop);  // through AlignSet, which chooses the cursor
  height_ = 15;
}

TCursor TParentDragBar::CursorGet() const { return crSizeAll; }

void TParentDragBar::MouseDownAction() { Parent()->Perform(WM_SYSCOMMAND, 0xF012, 0); }

void RegisterOnPage(const AnsiString& page) { vcl::RegisterComponents(page, {"TParentSizeBar", "TParentDragBar"}); }

}  // namespace QSize
}  // namespace qvcl
