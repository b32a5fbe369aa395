// The drawing state the hardware renderers' exact drawing programs take
// from the back-end table's state slots (blending, mask bits, texture
// window, modulation, sub-pixel and perspective triangle data), and the
// slot rules the renderers keep alike (texture page decoding, what a
// textured primitive samples, whether it samples its own pixels, which
// perspective weights are usable; the software rasteriser shares that
// last one). Plain data, no state of its own.
#pragma once

#include <algorithm>
#include <cstdint>

namespace exact_draw {

struct State {
  int semi_on, semi_mode;
  int mask_set, mask_check;
  int twin[4];  // mask x, mask y, offset x, offset y (units of 8 pixels)
  int mod[3];
  int mod_raw;
  int precise_valid;
  float px[3], py[3];  // precise vertex positions in pixels
  int persp_valid;
  float q[3];
};

inline void set_semi_transparency(State* s, int enabled, int mode) {
  s->semi_on = enabled != 0;
  s->semi_mode = mode & 3;
}

inline void set_texture_window(State* s, uint32_t word) {
  s->twin[0] = static_cast<int>(word & 31);
  s->twin[1] = static_cast<int>((word >> 5) & 31);
  s->twin[2] = static_cast<int>((word >> 10) & 31);
  s->twin[3] = static_cast<int>((word >> 15) & 31);
}

// Whether VRAM columns x0..x1 (inside 0..1023) meet the n columns from
// start (0..1023, n <= 1024), which wrap past the right edge to column 0 as
// texel and CLUT fetches do.
inline bool columns_meet(int x0, int x1, int start, int n) {
  const int end = start + n;  // exclusive
  if (end <= 1024) return x0 < end && x1 >= start;
  return x1 >= start || x0 < end - 1024;
}

// Whether the VRAM box x0..x1, y0..y1 (inside VRAM) holds a pixel a
// textured primitive may read: its page (64, 128 or 256 columns by depth 0,
// 1, 2, 256 rows) or, for 4- and 8-bit texels, its CLUT row (16 or 256
// entries). A page at x 960 and a CLUT near the right edge wrap to column 0.
inline bool box_meets_sampled(int x0, int y0, int x1, int y1, int page_x, int page_y, int depth,
                              int clut_x, int clut_y) {
  static const int kPageW[3] = {64, 128, 256};
  if (y0 <= page_y + 255 && y1 >= page_y && columns_meet(x0, x1, page_x, kPageW[depth]))
    return true;
  if (depth == 2) return false;
  return y0 <= clut_y && clut_y <= y1 && columns_meet(x0, x1, clut_x, depth == 0 ? 16 : 256);
}

// A texture page as a textured primitive's texpage word names it: its top
// left corner in VRAM and its depth (0 4-bit, 1 8-bit, 2 15-bit; the
// reserved depth 3 reads as 15-bit).
struct Page {
  int x, y, depth;
};

inline Page decode_page(int texpage) {
  int depth = (texpage >> 7) & 3;
  if (depth == 3) depth = 2;
  return Page{(texpage & 15) * 64, ((texpage >> 4) & 1) * 256, depth};
}

// The bounding box of n >= 1 vertices: min x, min y, max x, max y.
inline void vertex_bounds(const int* xs, const int* ys, int n, int b[4]) {
  b[0] = b[2] = xs[0];
  b[1] = b[3] = ys[0];
  for (int i = 1; i < n; ++i) {
    b[0] = std::min(b[0], xs[i]);
    b[2] = std::max(b[2], xs[i]);
    b[1] = std::min(b[1], ys[i]);
    b[3] = std::max(b[3], ys[i]);
  }
}

// Whether a textured primitive with these n vertices samples its own
// pixels: box (x0, y0, x1, y1) becomes the vertices' bounding box clipped to
// the drawing area (ax0, ay0)-(ax1, ay1) and VRAM; the answer is whether
// that box is not empty and meets the page or CLUT row the primitive reads.
inline bool self_sampling_box(const int* xs, const int* ys, int n, int ax0, int ay0, int ax1,
                              int ay1, int texpage, int clut_x, int clut_y, int box[4]) {
  int v[4];
  vertex_bounds(xs, ys, n, v);
  const int x0 = std::max({v[0], ax0, 0}), y0 = std::max({v[1], ay0, 0});
  const int x1 = std::min({v[2], ax1, 1023}), y1 = std::min({v[3], ay1, 511});
  if (x0 > x1 || y0 > y1) return false;
  box[0] = x0;
  box[1] = y0;
  box[2] = x1;
  box[3] = y1;
  const Page p = decode_page(texpage);
  return box_meets_sampled(x0, y0, x1, y1, p.x, p.y, p.depth, clut_x, clut_y);
}

// Vertex positions arrive in 16.16 fixed point.
inline void set_precise_triangle(State* s, int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                 int32_t x2, int32_t y2) {
  s->precise_valid = valid != 0;
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  for (int i = 0; i < 3; ++i) {
    s->px[i] = static_cast<float>(xs[i]) / 65536.0f;
    s->py[i] = static_cast<float>(ys[i]) / 65536.0f;
  }
}

// A triangle's perspective weights are usable only when every one is above
// zero: a weight of zero or below has no depth to divide by, and such a
// triangle draws affine.
inline bool perspective_weights_usable(int valid, float q0, float q1, float q2) {
  return valid != 0 && q0 > 0 && q1 > 0 && q2 > 0;
}

inline void set_perspective_triangle(State* s, int valid, float q0, float q1, float q2) {
  s->persp_valid = perspective_weights_usable(valid, q0, q1, q2);
  s->q[0] = q0;
  s->q[1] = q1;
  s->q[2] = q2;
}

}  // namespace exact_draw
