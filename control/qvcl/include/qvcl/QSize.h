// Thin bars inside a container control that size or move that container with the mouse.
#pragma once

#include <qvcl/QKernel.h>
#include <vcl/Controls.h>

namespace qvcl {
inline namespace QSize {

using TAlignEdge = TAlign;  // alTop .. alRight

class TParentControlBar : public TCustomControl {
 public:
  explicit TParentControlBar(TComponent* owner);
  TAlignEdge AlignGet() const { return Align; }
  void AlignSet(TAlignEdge value);
  TBevelCut BevelInner() const { return bevelInner_; }
  void BevelInnerSet(TBevelCut v);
  TBevelCut BevelOuter() const { return bevelOuter_; }
  void BevelOuterSet(TBevelCut v);
  int BevelWidth() const { return bevelWidth_; }
  void BevelWidthSet(int v);
  int BorderWidth() const { return borderWidth_; }
  void BorderWidthSet(int v);
  int ParentSizeDefault() const { return parentSizeDefault_; }
  void ParentSizeDefaultSet(int value);
  int ParentSizeMin() const { return parentSizeMin_; }
  void ParentSizeMinSet(int value);

  int ParentSizeGet() const;
  void ParentSizeSet(int size);
  void ParentSizeCheck();
  void ParentRealign();
  void ParentUpdate();
  TWinControl* ParentParentGet() const;
  TControl* TargetGet() const;
  void SetParent(TWinControl* parent) override;
  void Loaded() override;

 protected:
  void AdjustClientRect(TRect& rect) override;
  void Paint() override;
  void DblClick() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  virtual TCursor CursorGet() const = 0;
  virtual void MouseDownAction() = 0;
  bool mouseDown_ = false;

 private:
  TBevelCut bevelInner_ = bvNone;
  TBevelCut bevelOuter_ = bvRaised;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  int parentSizeDefault_ = 0;
  int parentSizeMin_ = 0;
};

// Drags the parent's edge on the bar's side.
class TParentSizeBar : public TParentControlBar {
 public:
  explicit TParentSizeBar(TComponent* owner);

 protected:
  TCursor CursorGet() const override;
  void MouseDownAction() override;
};

// Moves the whole parent.
class TParentDragBar : public TParentControlBar {
 public:
  explicit TParentDragBar(TComponent* owner);

 protected:
  TCursor CursorGet() const override;
  void MouseDownAction() override;
};

void RegisterOnPage(const AnsiString& page);

}  // namespace QSize
}  // namespace qvcl
