// Colours, fonts, bitmaps, a canvas over Qt's painter, and icon objects over the
// framework's icon handles.
#pragma once

#include <vcl/Classes.h>
#include <vcl/Windows.h>

class QPainter;
class QImage;
class QColor;
class QFont;

namespace vcl {
inline namespace Graphics {

// Owns its handle: freeing the icon or giving it another handle destroys the old one.
class TIcon : public TPersistent {
 public:
  ~TIcon() override { SetHandle(nullptr); }
  HICON Handle() const { return handle_; }
  void SetHandle(HICON h) {
    if (h == handle_) return;
    if (handle_) DestroyIcon(handle_);
    handle_ = h;
  }
  HICON ReleaseHandle() {
    HICON h = handle_;
    handle_ = nullptr;
    return h;
  }
  bool Empty() const { return handle_ == nullptr; }

 private:
  HICON handle_ = nullptr;
};

// Colours: 0x00BBGGRR, or a system colour 0x800000nn by its index.
using TColor = std::int32_t;
constexpr TColor clNone = 0x1FFFFFFF, clDefault = 0x20000000, clBlack = 0x000000, clWhite = 0xFFFFFF,
                 clRed = 0x0000FF, clBlue = 0xFF0000, clNavy = 0x800000, clPurple = 0x800080,
                 clBtnFace = static_cast<TColor>(0x8000000F), clBtnShadow = static_cast<TColor>(0x80000010),
                 clBtnHighlight = static_cast<TColor>(0x80000014), clHighlight = static_cast<TColor>(0x8000000D),
                 clHighlightText = static_cast<TColor>(0x8000000E), clWindow = static_cast<TColor>(0x80000005),
                 clWindowText = static_cast<TColor>(0x80000008), clHotLight = static_cast<TColor>(0x8000001A);
// The colour as the screen shows it (system colours from the desktop's palette).
::QColor ColorToQColor(TColor color);

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = Set<TFontStyle, 8>;

class TFont : public TPersistent {
 public:
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles s);
  // The face a form names ("MS Sans Serif", "Courier New"); empty: the parent control's.
  const AnsiString& Name() const { return name_; }
  void SetName(const AnsiString& name);
  // Negative: the characters' height in pixels; 0: the parent control's. (A positive cell
  // height is taken as the characters' height.)
  int Height() const { return height_; }
  void SetHeight(int height);
  void Assign(TPersistent* source) override;
  TNotifyEvent OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange(this);
  }
  TColor color_ = clWindowText;
  TFontStyles style_;
  AnsiString name_;
  int height_ = 0;
};

// The face this platform shows for a named one: the face itself when it is installed, else the
// closest installed face of the same kind (fixed pitch for the Courier faces and other fixed
// ones), at the height given (0: unchanged). Only the name and the height are set in the
// result, so that a control takes the rest from its parent.
::QFont FontOfName(const AnsiString& name, int height);

// A picture in memory; empty until it is given a size or an image.
class TBitmap : public TPersistent {
 public:
  TBitmap();
  ~TBitmap() override;
  int Width() const;
  int Height() const;
  bool Empty() const { return Width() == 0 || Height() == 0; }
  void SetSize(int width, int height);
  ::QImage& Image() { return *image_; }

 private:
  ::QImage* image_;
};

enum TPenMode { pmCopy, pmMerge, pmXor };
// A line's look; OnChange follows every change.
class TPen : public TPersistent {
 public:
  int Width() const { return width_; }
  void SetWidth(int w);
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TPenMode Mode() const { return mode_; }
  void SetMode(TPenMode m);
  void Assign(TPersistent* source) override;
  TNotifyEvent OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange(this);
  }
  int width_ = 1;
  TColor color_ = clBlack;
  TPenMode mode_ = pmCopy;
};

enum TBrushStyle { bsSolid, bsClear };
struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

// Drawing on a control while it paints, or on a bitmap.
class TCanvas : public TObject {
 public:
  explicit TCanvas(::QPainter* painter) : painter_(painter) {}
  TBrush Brush;
  TFont Font;
  void FillRect(const TRect& r);
  // A 3-D frame Width pixels wide inside r; r shrinks by it.
  void Frame3D(TRect& r, TColor topLeft, TColor bottomRight, int width);
  TPoint TextExtent(const AnsiString& text);
  int TextHeight(const AnsiString& text) { return TextExtent(text).y; }
  void TextRect(const TRect& r, int x, int y, const AnsiString& text);
  ::QPainter* Painter() const { return painter_; }

 private:
  ::QPainter* painter_;
};

// Cursors.
using TCursor = std::int16_t;
constexpr TCursor crDefault = 0, crArrow = -2, crCross = -3, crIBeam = -4, crSizeNESW = -6, crSizeNS = -7,
                  crSizeNWSE = -8, crSizeWE = -9, crHourGlass = -11, crHSplit = -14, crVSplit = -15, crHandPoint = -21,
                  crSizeAll = -22;

}  // namespace Graphics
}  // namespace vcl
