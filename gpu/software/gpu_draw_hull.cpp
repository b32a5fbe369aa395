// Widened triangle hulls and the walk's vertex order for the exact drawing
// programs (see gpu_draw_hull.h). No state.
#include "gpu/software/gpu_draw_hull.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace draw_hull {

void sort_by_y(int idx[3], const int y[3]) {
  idx[0] = 0;
  idx[1] = 1;
  idx[2] = 2;
  for (int i = 1; i < 3; ++i)
    for (int j = i; j > 0 && y[idx[j]] < y[idx[j - 1]]; --j) std::swap(idx[j], idx[j - 1]);
}

namespace {

// Steepest |x per y| of the three edges (0 when all are flat).
float steepest(const int x[3], const int y[3]) {
  float m = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const int dy = std::abs(y[j] - y[i]);
    if (dy) m = std::max(m, float(std::abs(x[j] - x[i])) / float(dy));
  }
  return m;
}

// The convex hull of the vertices moved m to either side.
int widened_hull(const int x[3], const int y[3], float m, Point out[6]) {
  Point p[6];
  for (int i = 0; i < 3; ++i) {
    p[2 * i] = Point{float(x[i]) - m, float(y[i])};
    p[2 * i + 1] = Point{float(x[i]) + m, float(y[i])};
  }
  std::sort(p, p + 6,
            [](const Point& a, const Point& c) { return a.x < c.x || (a.x == c.x && a.y < c.y); });
  // Monotone chain; the last point repeats the first.
  Point h[12];
  int k = 0;
  auto cross = [](const Point& o, const Point& a, const Point& c) {
    return (a.x - o.x) * (c.y - o.y) - (a.y - o.y) * (c.x - o.x);
  };
  for (int i = 0; i < 6; ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (int i = 4, t = k + 1; i >= 0; --i) {
    while (k >= t && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  --k;
  if (k < 3) return 0;
  k = std::min(k, 6);
  for (int i = 0; i < k; ++i) out[i] = h[i];
  return k;
}

}  // namespace

int triangle_hull(const int x[3], const int y[3], Point out[6]) {
  return widened_hull(x, y, 1.0f + steepest(x, y) / 64.0f, out);
}

int triangle_hull_tight(const int x[3], const int y[3], Point out[6]) {
  return widened_hull(x, y, (2.0f + steepest(x, y)) / 64.0f, out);
}

int triangle_hull_squeezed(const int x[3], const int y[3], float min_scale, Point out[6]) {
  // Rounding moves a squeezed corner by up to half a column, on top of the
  // sample point's margin; both must survive the multiplication.
  const float m = (2.0f + steepest(x, y)) / 64.0f;
  const float k = min_scale < 1.0f ? std::max(min_scale, 1.0f / 64.0f) : 1.0f;
  return widened_hull(x, y, (m + 0.5f) / k + 1.0f / 64.0f, out);
}

int triangle_cover_tight(const int x[3], const int y[3], Point out[6]) {
  const double m = (2.0 + double(steepest(x, y))) / 64.0;
  const double area = double(x[1] - x[0]) * (y[2] - y[0]) - double(y[1] - y[0]) * (x[2] - x[0]);
  if (area == 0.0) return triangle_hull_tight(x, y, out);
  // Edge k runs from vertex k to k + 1; n . p = c on it, n pointing out.
  // Moving the edge sideways by m moves it out by m |n.x|, so the moved
  // triangle holds every point within m sideways of the triangle.
  double nx[3], ny[3], c[3];
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3;
    nx[k] = double(y[j] - y[k]);
    ny[k] = -double(x[j] - x[k]);
    if (area < 0.0) nx[k] = -nx[k], ny[k] = -ny[k];
    c[k] = nx[k] * x[k] + ny[k] * y[k] + m * std::fabs(nx[k]);
  }
  Point p[3];
  for (int k = 0; k < 3; ++k) {
    // Corner k lies on edges k - 1 and k.
    const int a = (k + 2) % 3, b = k;
    const double det = nx[a] * ny[b] - ny[a] * nx[b];
    const double px = (c[a] * ny[b] - ny[a] * c[b]) / det;
    const double py = (nx[a] * c[b] - c[a] * nx[b]) / det;
    if (std::fabs(px - x[k]) > 1.0 || std::fabs(py - y[k]) > 1.0) return triangle_hull_tight(x, y, out);
    p[k] = Point{float(px), float(py)};
  }
  for (int k = 0; k < 3; ++k) out[k] = p[k];
  return 3;
}

int clip_to_rect(const Point* in, int n, float x0, float y0, float x1, float y1, Point out[10]) {
  // One edge of the rectangle at a time: a side (x or y), a bound and which
  // side of it is kept.
  Point a[10], b[10];
  int k = std::min(n, 6);
  std::copy(in, in + k, a);
  const struct {
    bool x;
    float bound;
    bool keep_above;
  } edges[4] = {{true, x0, true}, {true, x1, false}, {false, y0, true}, {false, y1, false}};
  for (const auto& e : edges) {
    auto coord = [&](const Point& p) { return e.x ? p.x : p.y; };
    auto inside = [&](const Point& p) {
      return e.keep_above ? coord(p) >= e.bound : coord(p) <= e.bound;
    };
    int m = 0;
    for (int i = 0; i < k; ++i) {
      const Point& p = a[i];
      const Point& q = a[(i + 1) % k];
      if (inside(p)) b[m++] = p;
      if (inside(p) != inside(q)) {
        const float t = (e.bound - coord(p)) / (coord(q) - coord(p));
        b[m++] = e.x ? Point{e.bound, p.y + (q.y - p.y) * t} : Point{p.x + (q.x - p.x) * t, e.bound};
      }
    }
    k = std::min(m, 10);
    std::copy(b, b + k, a);
  }
  std::copy(a, a + k, out);
  return k;
}

}  // namespace draw_hull
