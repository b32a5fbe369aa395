// The shapes the exact drawing programs are drawn over: the one enclosing
// triangle holds every point of the widened hull, and a hull cut to a
// rectangle keeps exactly the hull's points inside the rectangle.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gpu/gpu_draw_hull.h"

namespace {

using draw_hull::Point;

// Whether p lies inside the convex polygon poly[0..n-1] (either winding)
// at least margin away from every edge; a negative margin allows that much
// outside, for rounding.
bool inside(const Point* poly, int n, float px, float py, double margin) {
  bool all_pos = true, all_neg = true;
  for (int i = 0; i < n; ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % n];
    const double len = std::hypot(double(b.x) - a.x, double(b.y) - a.y);
    if (len == 0.0) continue;
    const double d = ((double(b.x) - a.x) * (py - a.y) - (double(b.y) - a.y) * (px - a.x)) / len;
    if (d < margin) all_pos = false;
    if (d > -margin) all_neg = false;
  }
  return all_pos || all_neg;
}

TEST(DrawHull, EnclosingTriangleHoldsTheHullOrDeclines) {
  std::mt19937 rng(11);
  int used = 0;
  for (int t = 0; t < 4000; ++t) {
    const int span = t < 2000 ? 20 : 600;
    int x[3], y[3];
    for (int i = 0; i < 3; ++i) {
      x[i] = static_cast<int>(rng() % span) - span / 4;
      y[i] = static_cast<int>(rng() % span) - span / 4;
    }
    Point hull[6], tri[3];
    const int k = draw_hull::triangle_hull(x, y, hull);
    if (draw_hull::enclosing_triangle(x, y, tri) != 3) continue;
    ASSERT_GE(k, 3);
    ++used;
    for (int i = 0; i < k; ++i)
      ASSERT_TRUE(inside(tri, 3, hull[i].x, hull[i].y, 0.001))
          << "triangle " << t << " hull point " << i << " at " << hull[i].x << "," << hull[i].y;
  }
  EXPECT_GT(used, 3000) << "most triangles take the one-triangle shape";
  // Degenerate triangles decline, and needles whose tip would reach far
  // past the hull.
  const int lx[3] = {0, 5, 10}, ly[3] = {0, 5, 10};
  Point tri[3];
  EXPECT_EQ(draw_hull::enclosing_triangle(lx, ly, tri), 0);
  const int nx[3] = {0, 2, 1}, ny[3] = {0, 0, 100};
  EXPECT_EQ(draw_hull::enclosing_triangle(nx, ny, tri), 0);
}

TEST(DrawHull, CutToARectangleKeepsThePointsInsideBoth) {
  std::mt19937 rng(5);
  for (int t = 0; t < 500; ++t) {
    int x[3], y[3];
    for (int i = 0; i < 3; ++i) {
      x[i] = static_cast<int>(rng() % 200) - 50;
      y[i] = static_cast<int>(rng() % 200) - 50;
    }
    Point hull[6], cut[10];
    const int k = draw_hull::triangle_hull(x, y, hull);
    if (k < 3) continue;
    const int n = draw_hull::clip_to_rect(hull, k, -0.25f, -0.25f, 99.25f, 49.25f, cut);
    for (int py = -60; py < 160; py += 3)
      for (int px = -60; px < 160; px += 3) {
        const bool want = px >= 0 && px <= 99 && py >= 0 && py <= 49 &&
                          inside(hull, k, float(px), float(py), 1e-3);
        if (!want) continue;
        ASSERT_GE(n, 3) << "triangle " << t;
        ASSERT_TRUE(inside(cut, n, float(px), float(py), -1e-3)) << t << " " << px << "," << py;
      }
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(cut[i].x, -0.25f);
      EXPECT_LE(cut[i].x, 99.25f);
      EXPECT_GE(cut[i].y, -0.25f);
      EXPECT_LE(cut[i].y, 49.25f);
    }
  }
}

}  // namespace
