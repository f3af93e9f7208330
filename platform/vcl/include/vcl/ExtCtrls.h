// Timers and panels.
#pragma once

#include <vcl/Controls.h>
#include <vcl/Graphics.h>

class QObject;

namespace vcl {
inline namespace ExtCtrls {

// A window-message timer: OnTimer runs on the window thread every Interval ms.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t v);
  TNotifyEvent OnTimer() const { return onTimer_; }
  void SetOnTimer(TNotifyEvent e);

 protected:
  virtual void Timer();

 private:
  void UpdateTimer();
  bool enabled_ = true;
  std::uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  ::QObject* window_ = nullptr;
  int timerId_ = 0;
  friend class TimerWindow;
};

class TCustomPanel : public TCustomControl {
 public:
  explicit TCustomPanel(TComponent* owner) : TCustomControl(owner) {
    width_ = 185;
    height_ = 41;
  }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
};

class TPanel : public TCustomPanel {
 public:
  using TCustomPanel::TCustomPanel;
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

// Lines drawn at the edges of the control's bounds. It takes no input, and the
// controls made after it on the same parent are drawn over it.
class TBevel : public TGraphicControl {
 public:
  explicit TBevel(TComponent* owner) : TGraphicControl(owner) {
    width_ = 50;
    height_ = 50;
  }
  TBevelShape Shape() const { return shape_; }
  void SetShape(TBevelShape v);
  TBevelStyle Style() const { return style_; }
  void SetStyle(TBevelStyle v);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void ApplyLook() override;

 private:
  TBevelShape shape_ = bsBox;
  TBevelStyle style_ = bsLowered;
};

// A picture shown in the control's bounds: an icon, drawn at the control's size.
class TImage : public TGraphicControl {
 public:
  explicit TImage(TComponent* owner) : TGraphicControl(owner) {
    width_ = 105;
    height_ = 105;
  }
  TIcon* Picture() { return &picture_; }
  // Takes the icon over (the old one is destroyed) and shows it.
  void SetPicture(HICON icon);

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void ApplyLook() override;

 private:
  TIcon picture_;
};

}  // namespace ExtCtrls
}  // namespace vcl
