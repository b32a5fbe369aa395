// The drawing state the hardware renderers' exact drawing programs take
// from the back-end table's state slots (blending, mask bits, texture
// window, modulation, sub-pixel and perspective triangle data), and the
// slot rules both renderers keep alike. Plain data, no state of its own.
#pragma once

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

}  // namespace exact_draw
