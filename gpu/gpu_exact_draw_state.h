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
