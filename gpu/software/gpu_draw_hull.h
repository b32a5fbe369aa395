// Shapes the exact drawing programs are drawn over: a triangle widened
// sideways so that every pixel its fragment program may cover has its
// centre inside, and the vertex order the software rasteriser walks. Pure
// functions, no state.
#pragma once

namespace draw_hull {

struct Point {
  float x, y;
};

// Vertex indices sorted by y, ties in their given order.
void sort_by_y(int idx[3], const int y[3]);

// The convex hull of the vertices moved sideways by 1 + (steepest x per y)
// / 64 (the sample point's sixty-fourth of a pixel along the shallowest
// edge), counter-clockwise in out[0..n-1]; answers n (0 when degenerate).
int triangle_hull(const int x[3], const int y[3], Point out[6]);

// The same hull for programs whose pixels sample the primitive at a point
// (1/64, 1/64) of a VRAM pixel past the pixel's corner at any scale: a
// covered pixel's sample lies at most (1 + steepest x per y) / 64 sideways
// of the triangle, so the vertices move by (2 + steepest x per y) / 64 (one
// sixty-fourth to spare for the driver's rounding).
int triangle_hull_tight(const int x[3], const int y[3], Point out[6]);

// triangle_hull_tight's hull for a draw whose x values the vertex stage
// then multiplies by up to min_scale (> 0) and the fragment stage rounds to
// whole columns: wide enough that the squeezed hull still holds every
// pixel of the rounded triangle.
int triangle_hull_squeezed(const int x[3], const int y[3], float min_scale, Point out[6]);

// A shape holding triangle_hull_tight's: the triangle itself with each edge
// moved sideways by the same margin, three points, one draw triangle (no
// inner seams for the rasteriser to shade twice); where that would reach
// more than a pixel past a corner (very sharp corners), the hull itself.
int triangle_cover_tight(const int x[3], const int y[3], Point out[6]);

// The convex polygon in[0..n-1] (n <= 6) cut to the rectangle x0..x1,
// y0..y1, in the same order, in out[0..k-1]; answers k (below 3 when
// nothing is left).
int clip_to_rect(const Point* in, int n, float x0, float y0, float x1, float y1, Point out[10]);

}  // namespace draw_hull
