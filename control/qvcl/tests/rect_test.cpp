#include <qvcl/QRect.h>

#include <gtest/gtest.h>

using namespace qvcl;

TEST(QRect, SizeCentreAndNormalise) {
  EXPECT_EQ(sizeRect(vcl::Rect(0, 0, 9, 9)), ptXY(10, 10));
  EXPECT_EQ(sizeRect(vcl::Rect(5, 5, 0, 0)), ptXY(0, 0));
  EXPECT_EQ(ptRectCenter(vcl::Rect(-3, 0, 0, 9)), ptXY(-2, 4));
  TRect r = vcl::Rect(10, 20, 0, 5);
  RectNormalize(r);
  EXPECT_EQ(r, vcl::Rect(0, 5, 10, 20));
}

TEST(QRect, SaturatingAndWrappingMoves) {
  TRect r = vcl::Rect(2147483640, 0, 2147483645, 10);
  RectDisplacePlus(r, ptXY(10, 0));
  EXPECT_EQ(r, vcl::Rect(2147483642, 0, 2147483647, 10));  // moved by 2 only
  TRect low = vcl::Rect(-2147483640, -5, -2147483630, 5);
  RectDisplaceMinus(low, ptXY(100, 0));
  EXPECT_EQ(low.Left, -2147483647);
  EXPECT_EQ(low.Right - low.Left, 10);

  TRect g = vcl::Rect(-2147483647 - 1, 0, 2147483647, 0);
  RectGrow(g, ptXY(1, 1));
  EXPECT_EQ(g, vcl::Rect(-2147483647 - 1, -1, 2147483647, 1));

  TPoint p = ptXY(2147483647, 0);
  PointInc(p, ptXY(1, 1));
  EXPECT_EQ(p, ptXY(2147483647, 1));
  PointIncQ(p, ptXY(1, 0));
  EXPECT_EQ(p.x, -2147483647 - 1);
  EXPECT_EQ(ptNeg(ptXY(-2147483647 - 1, 3)), ptXY(2147483647, -3));
}

TEST(QRect, ContainmentTable) {
  TRect a = vcl::Rect(0, 0, 10, 10);
  struct Case {
    const char* what;
    bool got, want;
  } cases[] = {
      {"overlap sharing the edge column", bRectOverlap(a, vcl::Rect(10, 0, 20, 10)), true},
      {"no overlap", bRectOverlap(a, vcl::Rect(11, 0, 20, 10)), false},
      {"bound with equal edges", bRectBound(a, vcl::Rect(0, 0, 10, 10)), true},
      {"boundX needs strict", bRectBoundX(a, vcl::Rect(0, 1, 9, 9)), false},
      {"boundX strict", bRectBoundX(a, vcl::Rect(1, 1, 9, 9)), true},
      {"hit crossing", bRectHit(a, vcl::Rect(5, 5, 15, 15)), true},
      {"hit not when strictly inside", bRectHit(a, vcl::Rect(1, 1, 9, 9)), false},
      {"point on edge", bRectBoundPoint(a, ptXY(10, 10)), true},
      {"point on edge strict", bRectBoundPointX(a, ptXY(10, 5)), false},
      {"empty y-up orientation", bRectEmpty(vcl::Rect(0, 0, 10, 10)), true},
      {"not empty y-up", bRectEmpty(vcl::Rect(0, 10, 10, 0)), false},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(ecRect(a, vcl::Rect(0, 0, 10, 10)), cEqual);
  EXPECT_NE(ecPoint(ptXY(1, 0), ptXY(0, 1)), cEqual);
}

TEST(QRect, EdgeHitsAndHitTestCodes) {
  TRect r = vcl::Rect(0, 0, 99, 99);
  struct Case {
    TPoint p;
    std::uint32_t code, hitTest;
  } cases[] = {
      {{1, 50}, 17, 10},   // left edge: HTLEFT
      {{1, 1}, 19, 13},    // top-left corner
      {{50, 50}, 0, 1},    // interior: HTCLIENT
      {{150, 50}, 4, 0},   // outside to the right: HTNOWHERE
      {{98, 98}, 28, 17},  // bottom-right corner
      {{50, 1}, 18, 12},   // top edge outside the corner extent
      {{15, 1}, 19, 13},   // still within the corner extent
      {{25, 1}, 18, 12},
  };
  for (auto& c : cases) {
    std::uint32_t code = dwRectHitEdge(r, ptXY(3, 3), ptXY(20, 20), c.p);
    EXPECT_EQ(code, c.code) << c.p.x << "," << c.p.y;
    EXPECT_EQ(dwRectIntersectMapToHitTest(code), c.hitTest) << c.p.x << "," << c.p.y;
  }
  // Border hit: the inner rectangle reaches the right side, so that side never counts.
  TRect inner = vcl::Rect(10, 10, 99, 89);
  EXPECT_EQ(dwRectHitBorder(r, inner, ptXY(10, 10), ptXY(50, 50)), 0u);
  EXPECT_EQ(dwRectHitBorder(r, inner, ptXY(10, 10), ptXY(2, 50)), 17u);
  EXPECT_EQ(dwRectHitBorder(r, inner, ptXY(10, 10), ptXY(2, 95)), 25u);
  EXPECT_EQ(dwRectHitBorder(r, inner, ptXY(10, 10), ptXY(99, 95)), 24u);

  EXPECT_EQ(RectRegionToRectIntersect(RectIntersectToRectRegion(25)), 25u);
  EXPECT_TRUE(RectIntersectToRectRegion(25).Contains(rs_Edge));
  EXPECT_TRUE(RectIntersectToRectRegion(25).Contains(rs_Bottom));
}

TEST(QRect, UnionIntersectionAndEdges) {
  TRect r = vcl::Rect(0, 0, 10, 10);
  RectAddRect(r, vcl::Rect(-5, 3, 4, 20));
  EXPECT_EQ(r, vcl::Rect(-5, 0, 10, 20));
  RectBoundRect(r, vcl::Rect(0, 5, 30, 15));
  EXPECT_EQ(r, vcl::Rect(0, 5, 10, 15));
  TRect up = vcl::Rect(0, 10, 10, 0);  // y axis pointing up
  RectAddPoint(up, ptXY(-1, 12));
  EXPECT_EQ(up, vcl::Rect(-1, 12, 10, 0));
  RectShrinkEdges(r, 2, 1 | 8);
  EXPECT_EQ(r, vcl::Rect(2, 5, 10, 13));
  RectCopyEdges(r, vcl::Rect(100, 100, 100, 100), 2);
  EXPECT_EQ(r, vcl::Rect(2, 100, 10, 13));
  EXPECT_EQ(dwRectIntersectEdges(vcl::Rect(0, 0, 10, 10), vcl::Rect(0, 2, 12, 8)), 1u | 4u);
}
