// Point and rectangle helpers: saturating and wrapping arithmetic, comparison,
// containment and the classification of a point against a rectangle's edges.
#pragma once

#include <qvcl/QKernel.h>

namespace qvcl {
inline namespace QRect {

enum TERectSide { rs_Left, rs_Top, rs_Right, rs_Bottom, rs_Edge };
using TRectRegion = Set<TERectSide, 8>;
enum TERectRotateDegrees { rrd_Clockwise0, rrd_Clockwise90, rrd_Clockwise180, rrd_Clockwise270 };

TPoint ptXY(std::int32_t x, std::int32_t y);
TPoint ptNeg(TPoint p);
TPoint ptNegX(TPoint p);
TPoint ptNegY(TPoint p);
void PointNeg(TPoint& p);
void PointNegX(TPoint& p);
void PointNegY(TPoint& p);
void PointInc(TPoint& p, TPoint delta);
void PointDec(TPoint& p, TPoint delta);
void PointIncQ(TPoint& p, TPoint delta);
void PointDecQ(TPoint& p, TPoint delta);
TPoint ptPointScale(TPoint p, std::int32_t mul, std::int32_t div);
std::int32_t iPointMinXY(TPoint p);
std::int32_t iPointMaxXY(TPoint p);
TPoint ptPointMin(TPoint a, TPoint b);
TPoint ptPointMax(TPoint a, TPoint b);
TECompare ecPoint(const TPoint& a, const TPoint& b);
TECompare ecRect(const TRect& a, const TRect& b);

void RectNormalize(TRect& r);
TPoint sizeRect(const TRect& r);
TPoint ptRectCenter(const TRect& r);
TPoint ptRectBottomLeft(const TRect& r);
TPoint ptRectTopRight(const TRect& r);
void RectCopyEdges(TRect& r, const TRect& src, std::uint32_t edges);
void RectShrinkEdges(TRect& r, std::int32_t n, std::uint32_t edges);
void RectGrow(TRect& r, TPoint delta);
void RectShrink(TRect& r, TPoint delta);
void RectGrowRect(TRect& r, const TRect& g);
void RectShrinkRect(TRect& r, const TRect& g);
void RectDisplacePlus(TRect& r, TPoint delta);
void RectDisplaceMinus(TRect& r, TPoint delta);
void RectAddRect(TRect& r, const TRect& s);
void RectAddPoint(TRect& r, TPoint p);
void RectBoundRect(TRect& r, const TRect& s);
bool bRectEmpty(const TRect& r);
bool bRectOverlap(const TRect& a, const TRect& b);
bool bRectBound(const TRect& a, const TRect& b);
bool bRectBoundX(const TRect& a, const TRect& b);
bool bRectHit(const TRect& a, const TRect& b);
bool bRectBoundPoint(const TRect& r, TPoint p);
bool bRectBoundPointX(const TRect& r, TPoint p);
std::uint32_t dwRectPointRegion(const TRect& r, TPoint p);
std::uint32_t dwRectIntersectEdges(const TRect& a, const TRect& b);
std::uint32_t dwRectHitEdge(const TRect& r, TPoint border, TPoint corner, TPoint p);
std::uint32_t dwRectHitBorder(const TRect& r, const TRect& inner, TPoint border, TPoint p);
std::uint32_t dwRectIntersectMapToHitTest(std::uint32_t code);
TRectRegion RectIntersectToRectRegion(std::uint32_t code);
std::uint32_t RectRegionToRectIntersect(TRectRegion region);

}  // namespace QRect
}  // namespace qvcl
