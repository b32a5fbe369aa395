// The OpenGL back end's UV limit rule (sampling bounds of a textured
// primitive and the one-texel shift of decreasing runs) as a pure function.
#include <gtest/gtest.h>

#include "gpu/opengl/gpu_gl_internal.h"

namespace {

struct TriCase {
  const char* what;
  int x[3], y[3], u[3], v[3];
  int want[6];  // u_min, v_min, u_max, v_max, du, dv
};

TEST(GlUvLimits, TrianglesFollowTheRule) {
  // A run that grows with x or y stops one texel short of its end, so 0 to 64 samples 0 to 63. A
  // falling run from 64 to 0 samples 1 to 64 and sets the shift flag for that axis. When u changes
  // along both screen axes, or the triangle has no area, the bounds stay as given.
  const TriCase cases[] = {
      {"increasing runs lose their last texel", {0, 64, 0}, {0, 0, 64}, {0, 64, 0}, {0, 0, 64},
       {0, 0, 63, 63, 0, 0}},
      {"decreasing runs lose their first texel and shift", {0, 64, 0}, {0, 0, 64}, {64, 0, 64},
       {64, 64, 0}, {1, 1, 64, 64, 1, 1}},
      {"the other winding gives the same", {0, 0, 64}, {0, 64, 0}, {0, 0, 64}, {0, 64, 0},
       {0, 0, 63, 63, 0, 0}},
      {"u along both axes: plain bounds", {0, 10, 0}, {0, 0, 10}, {0, 10, 10}, {0, 0, 0},
       {0, 0, 10, 0, 0, 0}},
      {"collinear: plain bounds, a run over 256 opens the page", {0, 1, 2}, {0, 1, 2},
       {5, 9, 200}, {250, 300, 10}, {5, 0, 200, 255, 0, 0}},
  };
  for (const TriCase& c : cases) {
    SCOPED_TRACE(c.what);
    const glr::UvLimits l = glr::uv_limits_triangle(c.x, c.y, c.u, c.v);
    const int got[6] = {l.u_min, l.v_min, l.u_max, l.v_max, l.du, l.dv};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.want[i]) << i;
  }
}

TEST(GlUvLimits, RectanglesFollowTheRule) {
  // An axis that does not change, such as v 10 to 10, keeps its single texel. The run from 200 to
  // 300 passes 255, so u opens to the whole 0 to 255, while v from 0 to 255 just loses its last
  // texel and ends at 254.
  const struct {
    int u0, v0, u1, v1;
    int want[6];
  } cases[] = {
      {0, 10, 64, 10, {0, 10, 63, 10, 0, 0}},
      {64, 40, 0, 8, {1, 9, 64, 40, 1, 1}},
      {200, 0, 300, 255, {0, 0, 255, 254, 0, 0}},
  };
  for (const auto& c : cases) {
    const glr::UvLimits l = glr::uv_limits_rect(c.u0, c.v0, c.u1, c.v1);
    const int got[6] = {l.u_min, l.v_min, l.u_max, l.v_max, l.du, l.dv};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.want[i]) << c.u0 << "," << c.v0 << " " << i;
  }
}

}  // namespace
