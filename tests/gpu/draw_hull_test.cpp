// The shapes the exact drawing programs are drawn over: at every internal
// scale, each pixel a triangle may cover must have its sample point (a
// sixty-fourth of a VRAM pixel past the pixel's corner, both ways) strictly
// inside the shape, or the rasteriser never runs the program there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "gpu/software/gpu_draw_hull.h"

namespace {

struct Tri {
  const char* what;
  int x[3], y[3];
};

const Tri kTris[] = {
    {"right angle, small", {10, 24, 10}, {10, 10, 24}},
    {"right angle, other winding", {10, 10, 24}, {10, 24, 10}},
    {"shallow and long", {10, 300, 20}, {10, 12, 14}},
    {"steep", {10, 12, 14}, {20, 200, 30}},
    {"flat top", {5, 60, 30}, {5, 5, 40}},
    {"flat bottom", {30, 5, 60}, {5, 40, 40}},
    {"sliver", {0, 400, 401}, {0, 3, 4}},
    {"one pixel", {200, 201, 199}, {40, 41, 42}},
    {"large, negative", {-50, 60, 5}, {-40, 30, 120}},
    {"obtuse", {0, 100, 51}, {0, 0, 2}},
};

// Signed area test of p against the directed edge a -> b.
double side(const draw_hull::Point& a, const draw_hull::Point& b, double px, double py) {
  return (double(b.x) - a.x) * (py - a.y) - (double(b.y) - a.y) * (px - a.x);
}

// Strictly inside a convex polygon of either winding.
bool inside(const draw_hull::Point* p, int n, double px, double py) {
  bool pos = true, neg = true;
  for (int i = 0; i < n; ++i) {
    const double s = side(p[i], p[(i + 1) % n], px, py);
    pos = pos && s > 0.0;
    neg = neg && s < 0.0;
  }
  return pos || neg;
}

// Pixels (X, Y) of the target at scale S whose corner (X / S, Y / S) lies in
// the closed triangle, above its lowest row: a superset of those covered.
template <typename F>
void for_each_pixel(const Tri& t, int S, F f) {
  const int64_t x0 = std::min({t.x[0], t.x[1], t.x[2]}), x1 = std::max({t.x[0], t.x[1], t.x[2]});
  const int64_t y0 = std::min({t.y[0], t.y[1], t.y[2]}), y1 = std::max({t.y[0], t.y[1], t.y[2]});
  for (int64_t Y = S * y0; Y < S * y1; ++Y)
    for (int64_t X = S * x0; X <= S * x1; ++X) {
      bool pos = true, neg = true;
      for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const int64_t e = int64_t(t.x[j] - t.x[i]) * (Y - S * t.y[i]) -
                          int64_t(t.y[j] - t.y[i]) * (X - S * t.x[i]);
        pos = pos && e >= 0;
        neg = neg && e <= 0;
      }
      if (pos || neg) f(X, Y);
    }
}

TEST(DrawHull, EveryCoveredPixelSamplesInsideTheTightShapes) {
  for (const Tri& t : kTris) {
    for (int S = 1; S <= 4; ++S) {
      SCOPED_TRACE(std::string(t.what) + " at scale " + std::to_string(S));
      draw_hull::Point hull[6], cover[6];
      const int nh = draw_hull::triangle_hull_tight(t.x, t.y, hull);
      const int nc = draw_hull::triangle_cover_tight(t.x, t.y, cover);
      ASSERT_GE(nh, 3);
      ASSERT_GE(nc, 3);
      int misses = 0, pixels = 0;
      for_each_pixel(t, S, [&](int64_t X, int64_t Y) {
        ++pixels;
        const double px = double(X) / S + 1.0 / 64.0, py = double(Y) / S + 1.0 / 64.0;
        if (!inside(hull, nh, px, py) || !inside(cover, nc, px, py)) ++misses;
      });
      EXPECT_GT(pixels, 0);
      EXPECT_EQ(misses, 0);
    }
  }
}

TEST(DrawHull, TheCoverIsOneTriangleUnlessACornerIsVerySharp) {
  draw_hull::Point p[6];
  EXPECT_EQ(draw_hull::triangle_cover_tight(kTris[0].x, kTris[0].y, p), 3);
  EXPECT_EQ(draw_hull::triangle_cover_tight(kTris[4].x, kTris[4].y, p), 3);
  // The sliver's far corners would reach out by many pixels: the hull.
  EXPECT_GT(draw_hull::triangle_cover_tight(kTris[6].x, kTris[6].y, p), 3);
  // A collinear triangle has no corners to move: its widened hull.
  const int x[3] = {0, 5, 10}, y[3] = {0, 5, 10};
  draw_hull::Point h[6];
  const int n = draw_hull::triangle_hull_tight(x, y, h);
  ASSERT_EQ(draw_hull::triangle_cover_tight(x, y, p), n);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(p[i].x == h[i].x && p[i].y == h[i].y);
}

TEST(DrawHull, ACutHullKeepsThePointsInsideTheRectangle) {
  // Hulls reaching past a 100 x 50 target on every side, cut to it with a
  // quarter pixel to spare: every point of the hull inside the rectangle
  // stays inside the cut shape, which stays inside the rectangle.
  const Tri tris[] = {{"past the left", {-30, 20, -5}, {10, 20, 40}},
                      {"past the right and bottom", {80, 130, 90}, {30, 45, 70}},
                      {"over all four edges", {-20, 140, 50}, {-10, 20, 90}},
                      {"inside", {10, 30, 20}, {10, 12, 30}},
                      {"outside", {200, 220, 210}, {10, 12, 30}}};
  for (const Tri& t : tris) {
    SCOPED_TRACE(t.what);
    draw_hull::Point hull[6], cut[10];
    const int nh = draw_hull::triangle_cover_tight(t.x, t.y, hull);
    ASSERT_GE(nh, 3);
    const int n = draw_hull::clip_to_rect(hull, nh, -0.25f, -0.25f, 99.25f, 49.25f, cut);
    int kept = 0;
    for (int py = -40; py < 160; ++py)
      for (int px = -40; px < 240; ++px) {
        if (px < 0 || px > 99 || py < 0 || py > 49 || !inside(hull, nh, px, py)) continue;
        ++kept;
        ASSERT_GE(n, 3);
        EXPECT_TRUE(inside(cut, n, px, py)) << px << "," << py;
      }
    if (std::string(t.what) == "outside") EXPECT_LT(n, 3);
    else EXPECT_GT(kept, 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(cut[i].x >= -0.25f && cut[i].x <= 99.25f) << cut[i].x;
      EXPECT_TRUE(cut[i].y >= -0.25f && cut[i].y <= 49.25f) << cut[i].y;
    }
  }
}

}  // namespace
