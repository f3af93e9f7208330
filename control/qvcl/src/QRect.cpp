#include <qvcl/QRect.h>

#include <qvcl/QIntUtil.h>
#include <qvcl/QMemOps.h>

#include <algorithm>

namespace qvcl {
inline namespace QRect {

namespace {
std::int32_t Wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
constexpr std::uint32_t kLeft = 1, kTop = 2, kRight = 4, kBottom = 8, kEdge = 16;
}  // namespace

TPoint ptXY(std::int32_t x, std::int32_t y) { return {x, y}; }
TPoint ptNeg(TPoint p) { return {iNeg(p.x), iNeg(p.y)}; }
TPoint ptNegX(TPoint p) { return {iNeg(p.x), p.y}; }
TPoint ptNegY(TPoint p) { return {p.x, iNeg(p.y)}; }
void PointNeg(TPoint& p) { p = ptNeg(p); }
void PointNegX(TPoint& p) { p = ptNegX(p); }
void PointNegY(TPoint& p) { p = ptNegY(p); }
void PointInc(TPoint& p, TPoint d) { p = {iAdd(p.x, d.x), iAdd(p.y, d.y)}; }
void PointDec(TPoint& p, TPoint d) { p = {iSub(p.x, d.x), iSub(p.y, d.y)}; }
void PointIncQ(TPoint& p, TPoint d) { p = {Wrap(std::int64_t(p.x) + d.x), Wrap(std::int64_t(p.y) + d.y)}; }
void PointDecQ(TPoint& p, TPoint d) { p = {Wrap(std::int64_t(p.x) - d.x), Wrap(std::int64_t(p.y) - d.y)}; }
TPoint ptPointScale(TPoint p, std::int32_t mul, std::int32_t div) { return {iScale(p.x, mul, div), iScale(p.y, mul, div)}; }
std::int32_t iPointMinXY(TPoint p) { return std::min(p.x, p.y); }
std::int32_t iPointMaxXY(TPoint p) { return std::max(p.x, p.y); }
TPoint ptPointMin(TPoint a, TPoint b) { return {std::min(a.x, b.x), std::min(a.y, b.y)}; }
TPoint ptPointMax(TPoint a, TPoint b) { return {std::max(a.x, b.x), std::max(a.y, b.y)}; }
TECompare ecPoint(const TPoint& a, const TPoint& b) { return ecMem(&a, &b, sizeof(TPoint)); }
TECompare ecRect(const TRect& a, const TRect& b) { return ecMem(&a, &b, sizeof(TRect)); }

void RectNormalize(TRect& r) {
  r = {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right), std::max(r.Top, r.Bottom)};
}
TPoint sizeRect(const TRect& r) {
  std::int64_t w = std::int64_t(r.Right) - r.Left + 1, h = std::int64_t(r.Bottom) - r.Top + 1;
  return {static_cast<std::int32_t>(std::clamp<std::int64_t>(w, 0, 0x7FFFFFFF)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(h, 0, 0x7FFFFFFF))};
}
TPoint ptRectCenter(const TRect& r) { return {iAverageMinus(r.Left, r.Right), iAverageMinus(r.Top, r.Bottom)}; }
TPoint ptRectBottomLeft(const TRect& r) { return {r.Left, r.Bottom}; }
TPoint ptRectTopRight(const TRect& r) { return {r.Right, r.Top}; }

void RectCopyEdges(TRect& r, const TRect& src, std::uint32_t edges) {
  if (edges & kLeft) r.Left = src.Left;
  if (edges & kTop) r.Top = src.Top;
  if (edges & kRight) r.Right = src.Right;
  if (edges & kBottom) r.Bottom = src.Bottom;
}
void RectShrinkEdges(TRect& r, std::int32_t n, std::uint32_t edges) {
  if (edges & kLeft) r.Left = Wrap(std::int64_t(r.Left) + n);
  if (edges & kTop) r.Top = Wrap(std::int64_t(r.Top) + n);
  if (edges & kRight) r.Right = Wrap(std::int64_t(r.Right) - n);
  if (edges & kBottom) r.Bottom = Wrap(std::int64_t(r.Bottom) - n);
}
void RectGrow(TRect& r, TPoint d) {
  r = {iSub(r.Left, d.x), iSub(r.Top, d.y), iAdd(r.Right, d.x), iAdd(r.Bottom, d.y)};
}
void RectShrink(TRect& r, TPoint d) {
  r = {iAdd(r.Left, d.x), iAdd(r.Top, d.y), iSub(r.Right, d.x), iSub(r.Bottom, d.y)};
}
void RectGrowRect(TRect& r, const TRect& g) {
  r = {Wrap(std::int64_t(r.Left) - g.Left), Wrap(std::int64_t(r.Top) - g.Top), Wrap(std::int64_t(r.Right) + g.Right),
       Wrap(std::int64_t(r.Bottom) + g.Bottom)};
}
void RectShrinkRect(TRect& r, const TRect& g) {
  r = {Wrap(std::int64_t(r.Left) + g.Left), Wrap(std::int64_t(r.Top) + g.Top), Wrap(std::int64_t(r.Right) - g.Right),
       Wrap(std::int64_t(r.Bottom) - g.Bottom)};
}

// The move is reduced so that the low edge stays >= -2147483647 and the high edge <= 2147483647.
static std::int64_t LimitMove(std::int64_t d, std::int32_t low, std::int32_t high) {
  if (d > 0) d = std::min<std::int64_t>(d, 2147483647LL - high);
  if (d < 0) d = std::max<std::int64_t>(d, -2147483647LL - low);
  return d;
}
void RectDisplacePlus(TRect& r, TPoint delta) {
  std::int64_t dx = LimitMove(delta.x, r.Left, r.Right), dy = LimitMove(delta.y, r.Top, r.Bottom);
  r = {Wrap(r.Left + dx), Wrap(r.Top + dy), Wrap(r.Right + dx), Wrap(r.Bottom + dy)};
}
void RectDisplaceMinus(TRect& r, TPoint delta) {
  std::int64_t dx = LimitMove(-std::int64_t(delta.x), r.Left, r.Right);
  std::int64_t dy = LimitMove(-std::int64_t(delta.y), r.Top, r.Bottom);
  r = {Wrap(r.Left + dx), Wrap(r.Top + dy), Wrap(r.Right + dx), Wrap(r.Bottom + dy)};
}
void RectAddRect(TRect& r, const TRect& s) {
  r = {std::min(r.Left, s.Left), std::min(r.Top, s.Top), std::max(r.Right, s.Right), std::max(r.Bottom, s.Bottom)};
}
void RectAddPoint(TRect& r, TPoint p) {
  if (p.x < r.Left) r.Left = p.x;
  if (p.x > r.Right) r.Right = p.x;
  if (p.y < r.Bottom) r.Bottom = p.y;
  if (p.y > r.Top) r.Top = p.y;
}
void RectBoundRect(TRect& r, const TRect& s) {
  r = {std::max(r.Left, s.Left), std::max(r.Top, s.Top), std::min(r.Right, s.Right), std::min(r.Bottom, s.Bottom)};
}
bool bRectEmpty(const TRect& r) { return r.Left > r.Right || r.Bottom > r.Top; }
bool bRectOverlap(const TRect& a, const TRect& b) {
  return a.Left <= b.Right && b.Left <= a.Right && a.Top <= b.Bottom && b.Top <= a.Bottom;
}
bool bRectBound(const TRect& a, const TRect& b) {
  return a.Left <= b.Left && a.Top <= b.Top && a.Right >= b.Right && a.Bottom >= b.Bottom;
}
bool bRectBoundX(const TRect& a, const TRect& b) {
  return a.Left < b.Left && a.Top < b.Top && a.Right > b.Right && a.Bottom > b.Bottom;
}
bool bRectHit(const TRect& a, const TRect& b) { return bRectOverlap(a, b) && !bRectBoundX(a, b) && !bRectBoundX(b, a); }
bool bRectBoundPoint(const TRect& r, TPoint p) {
  return r.Left <= p.x && p.x <= r.Right && r.Top <= p.y && p.y <= r.Bottom;
}
bool bRectBoundPointX(const TRect& r, TPoint p) { return r.Left < p.x && p.x < r.Right && r.Top < p.y && p.y < r.Bottom; }

std::uint32_t dwRectPointRegion(const TRect& r, TPoint p) {
  std::uint32_t code = 0;
  if (p.x < r.Left) code |= kLeft;
  if (p.x > r.Right) code |= kRight;
  if (p.y < r.Top) code |= kTop;
  if (p.y > r.Bottom) code |= kBottom;
  return code;
}
std::uint32_t dwRectIntersectEdges(const TRect& a, const TRect& b) {
  std::uint32_t code = 0;
  if (b.Left <= a.Left) code |= kLeft;
  if (b.Right >= a.Right) code |= kRight;
  if (b.Top <= a.Top) code |= kTop;
  if (b.Bottom >= a.Bottom) code |= kBottom;
  return code;
}

static TPoint HalfSize(const TRect& r) { return ptPointScale(sizeRect(r), 1, 2); }

std::uint32_t dwRectHitEdge(const TRect& r, TPoint border, TPoint corner, TPoint p) {
  if (!bRectBoundPoint(r, p)) return dwRectPointRegion(r, p);
  TRect interior = r;
  RectShrink(interior, border);
  if (bRectBoundPoint(interior, p)) return 0;
  TPoint extent = ptPointMax(border, ptPointMin(corner, HalfSize(r)));
  TRect corners = r;
  RectShrink(corners, extent);
  return dwRectPointRegion(corners, p) | kEdge;
}

std::uint32_t dwRectHitBorder(const TRect& r, const TRect& inner, TPoint border, TPoint p) {
  if (!bRectBoundPoint(r, p)) return dwRectPointRegion(r, p);
  if (bRectBoundPoint(inner, p)) return 0;
  TRect band = r;
  RectShrink(band, ptPointMin(border, HalfSize(r)));
  RectBoundRect(band, inner);
  return (dwRectPointRegion(band, p) | kEdge) & ~dwRectIntersectEdges(r, inner);
}

std::uint32_t dwRectIntersectMapToHitTest(std::uint32_t code) {
  switch (code) {
    case 0: return 1;    // HTCLIENT
    case 17: return 10;  // HTLEFT
    case 18: return 12;  // HTTOP
    case 19: return 13;  // HTTOPLEFT
    case 20: return 11;  // HTRIGHT
    case 22: return 14;  // HTTOPRIGHT
    case 24: return 15;  // HTBOTTOM
    case 25: return 16;  // HTBOTTOMLEFT
    case 28: return 17;  // HTBOTTOMRIGHT
    default: return 0;   // HTNOWHERE
  }
}
TRectRegion RectIntersectToRectRegion(std::uint32_t code) { return TRectRegion::FromBits(code & 0x1F); }
std::uint32_t RectRegionToRectIntersect(TRectRegion region) { return static_cast<std::uint32_t>(region.ToBits() & 0x1F); }

}  // namespace QRect
}  // namespace qvcl
