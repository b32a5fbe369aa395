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

// One triangle holding triangle_hull's hull: each edge moved outwards by
// the hull's widening along its normal (and a hundredth of a pixel). Fewer
// triangles cost the driver less; answers 3, or 0 when the triangle is
// degenerate or so sharp that the result would be much larger than the
// hull (the hull is drawn then).
int enclosing_triangle(const int x[3], const int y[3], Point out[3]);

// The convex polygon in[0..n-1] (n <= 6) cut to the rectangle x0..x1,
// y0..y1, in the same order, in out[0..k-1]; answers k (below 3 when
// nothing is left).
int clip_to_rect(const Point* in, int n, float x0, float y0, float x1, float y1, Point out[10]);

}  // namespace draw_hull
