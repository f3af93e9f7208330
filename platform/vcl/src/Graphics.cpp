#include <vcl/Graphics.h>
#include "qt_text.h"

#include <QtGui/QFont>
#include <QtGui/QFontDatabase>

#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPalette>

namespace vcl {
inline namespace Graphics {

::QColor ColorToQColor(TColor color) {
  auto c = static_cast<std::uint32_t>(color);
  if (c & 0x80000000u) {
    ::QPalette p = ::QGuiApplication::palette();
    switch (c & 0xFF) {
      case 0x05: return p.color(::QPalette::Base);
      case 0x08: return p.color(::QPalette::WindowText);
      case 0x0D: return p.color(::QPalette::Highlight);
      case 0x0E: return p.color(::QPalette::HighlightedText);
      case 0x0F: return p.color(::QPalette::Button);
      case 0x10: return p.color(::QPalette::Dark);
      case 0x14: return p.color(::QPalette::Light);
      case 0x1A: return p.color(::QPalette::Link);
      default: return p.color(::QPalette::Window);
    }
  }
  return ::QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

void TFont::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Changed();
}
void TFont::SetStyle(TFontStyles s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
void TFont::SetName(const AnsiString& name) {
  if (name == name_) return;
  name_ = name;
  Changed();
}
void TFont::SetHeight(int height) {
  if (height == height_) return;
  height_ = height;
  Changed();
}
void TFont::Assign(TPersistent* source) {
  if (auto* f = dynamic_cast<TFont*>(source)) {
    color_ = f->color_;
    style_ = f->style_;
    name_ = f->name_;
    height_ = f->height_;
    Changed();
    return;
  }
  TPersistent::Assign(source);
}

TBitmap::TBitmap() : image_(new ::QImage) {}
TBitmap::~TBitmap() { delete image_; }
int TBitmap::Width() const { return image_->width(); }
int TBitmap::Height() const { return image_->height(); }
void TBitmap::SetSize(int width, int height) {
  *image_ = ::QImage(width, height, ::QImage::Format_ARGB32);
  image_->fill(Qt::transparent);
}

void TCanvas::FillRect(const TRect& r) {
  if (Brush.Style == bsClear) return;
  painter_->fillRect(::QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), ColorToQColor(Brush.Color));
}

void TCanvas::Frame3D(TRect& r, TColor topLeft, TColor bottomRight, int width) {
  ::QColor tl = ColorToQColor(topLeft), br = ColorToQColor(bottomRight);
  for (int i = 0; i < width && r.Right - r.Left > 1 && r.Bottom - r.Top > 1; ++i) {
    int w = r.Right - r.Left, h = r.Bottom - r.Top;
    painter_->fillRect(r.Left, r.Top, w, 1, tl);
    painter_->fillRect(r.Left, r.Top, 1, h, tl);
    painter_->fillRect(r.Left, r.Bottom - 1, w, 1, br);
    painter_->fillRect(r.Right - 1, r.Top, 1, h, br);
    r = {r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1};
  }
}

TPoint TCanvas::TextExtent(const AnsiString& text) {
  ::QFontMetrics m(painter_->font());
  ::QRect b = m.boundingRect(::QString::fromLocal8Bit(text.c_str()));
  return {m.horizontalAdvance(::QString::fromLocal8Bit(text.c_str())), std::max(b.height(), m.height())};
}

void TCanvas::TextRect(const TRect& r, int x, int y, const AnsiString& text) {
  ::QRect clip(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
  if (Brush.Style != bsClear) painter_->fillRect(clip, ColorToQColor(Brush.Color));
  painter_->save();
  painter_->setClipRect(clip);
  painter_->setPen(ColorToQColor(Font.Color()));
  ::QFontMetrics m(painter_->font());
  painter_->drawText(x, y + m.ascent(), ::QString::fromLocal8Bit(text.c_str()));
  painter_->restore();
}

void TPen::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  Changed();
}
void TPen::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Changed();
}
void TPen::SetMode(TPenMode m) {
  if (m == mode_) return;
  mode_ = m;
  Changed();
}
void TPen::Assign(TPersistent* source) {
  auto* p = dynamic_cast<TPen*>(source);
  if (!p) return TPersistent::Assign(source);
  width_ = p->width_;
  color_ = p->color_;
  mode_ = p->mode_;
  Changed();
}

}  // namespace Graphics
}  // namespace vcl

namespace vcl {
inline namespace Graphics {

::QFont FontOfName(const AnsiString& name, int height) {
  ::QFont font;
  if (!name.empty()) {
    const ::QString named = Q(name);
    const ::QString lower = named.toLower();
    const bool fixed = lower.startsWith("courier") || lower.contains("mono") || lower == "fixedsys" ||
                       lower == "terminal" || lower == "lucida console" || lower == "consolas";
    // Metrically closest first: Liberation's faces keep the widths of the platform's own.
    static const char* const kSans[] = {"Liberation Sans", "Arimo", "DejaVu Sans"};
    static const char* const kFixed[] = {"Liberation Mono", "Cousine", "DejaVu Sans Mono"};
    ::QString family;
    if (::QFontDatabase::hasFamily(named) && (!fixed || ::QFontDatabase::isFixedPitch(named))) family = named;
    for (const char* candidate : fixed ? kFixed : kSans)
      if (family.isEmpty() && ::QFontDatabase::hasFamily(candidate)) family = candidate;
    if (family.isEmpty() && fixed) family = ::QFontDatabase::systemFont(::QFontDatabase::FixedFont).family();
    if (!family.isEmpty()) font.setFamily(family);
    font.setStyleHint(fixed ? ::QFont::TypeWriter : ::QFont::SansSerif);
    font.setFixedPitch(fixed);
  }
  if (height != 0) font.setPixelSize(height < 0 ? -height : height);
  return font;
}

}  // namespace Graphics
}  // namespace vcl
