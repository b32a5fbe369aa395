// The OpenGL presentation's rules that need no context: the picture
// rectangle, the setters' clamping, the blending switch's rate table and its
// debug override, and the capture request refused while nothing presents.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gpu/opengl/gpu_gl_present.h"

namespace {

TEST(GlPictureRect, FitsAspectBarAndIntegerScale) {
  struct Case {
    int W, H, bar, pin43, num, den, integer, nw, nh;
    int ox, oy, dw, dh;
  } cases[] = {
      // 1080p with a 30-pixel menu bar at 4:3: the height below the bar rules.
      {1920, 1080, 30, 0, 4, 3, 0, 0, 0, 260, 0, 1400, 1050},
      // The same with integer scaling of a 320x240 picture: k = 4.
      {1920, 1080, 30, 0, 4, 3, 1, 320, 240, 320, 45, 1280, 960},
      // A bar leaving under 16 pixels is ignored.
      {640, 20, 10, 0, 4, 3, 0, 0, 0, 307, 0, 26, 20},
      // Pinned 4:3 wins over a 16:9 aspect.
      {1280, 720, 0, 1, 16, 9, 0, 0, 0, 160, 0, 960, 720},
      {1280, 720, 0, 0, 16, 9, 0, 0, 0, 0, 0, 1280, 720},
      // A tall window keeps the width: centred vertically.
      {640, 1000, 0, 0, 4, 3, 0, 0, 0, 0, 260, 640, 480},
      // Aspect 0 selects 4:3; integer scale k = 0 keeps the fitted size.
      {200, 150, 0, 0, 0, 0, 1, 320, 240, 0, 0, 200, 150},
  };
  for (const Case& c : cases) {
    const glr::PictureRect pr =
        glr::picture_rect(c.W, c.H, c.bar, c.pin43, c.num, c.den, c.integer, c.nw, c.nh);
    EXPECT_EQ(pr.ox, c.ox) << c.W << "x" << c.H << " bar " << c.bar;
    EXPECT_EQ(pr.oy, c.oy) << c.W << "x" << c.H << " bar " << c.bar;
    EXPECT_EQ(pr.dw, c.dw) << c.W << "x" << c.H << " bar " << c.bar;
    EXPECT_EQ(pr.dh, c.dh) << c.W << "x" << c.H << " bar " << c.bar;
  }
}

TEST(GlPresentSettings, SettersClampAndIgnore) {
  gl_renderer_set_fmv_filter(2);
  gl_renderer_set_fmv_filter(4);
  EXPECT_EQ(gl_renderer_get_fmv_filter(), 2u);
  float st = 0;
  gl_renderer_set_scanlines(1, 2.5f);
  EXPECT_EQ(gl_renderer_get_scanlines(&st), 1);
  EXPECT_FLOAT_EQ(st, 1.f);
  gl_renderer_set_scanlines(0, -0.5f);
  EXPECT_EQ(gl_renderer_get_scanlines(&st), 0);
  EXPECT_FLOAT_EQ(st, 0.f);
  EXPECT_EQ(gl_renderer_get_scanlines(nullptr), 0);

  int w = -1, h = -1;
  gl_renderer_set_present_native_size(256, 224);
  gl_renderer_set_present_native_size(0, 100);
  gl_renderer_get_present_native_size(&w, &h);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 224);
  gl_renderer_get_present_native_size(nullptr, nullptr);
}

std::string set_interp(int enable, int mode, double host, double target, double source,
                       int* ret) {
  testing::internal::CaptureStdout();
  *ret = gl_renderer_set_interpolation(enable, mode, host, target, source);
  return testing::internal::GetCapturedStdout();
}

TEST(GlBlending, EnableTablePrintsTheLine) {
  struct Case {
    int enable, mode;
    double host, target, source;
    const char* line;
  } cases[] = {
      {1, 0, 60.0, 0.0, 59.94,
       "tarnwheel: GL temporal frame blending enabled: 60.0 presents/s from 59.940 guest "
       "frames/s on the render thread (linear blend; no motion vectors)\n"},
      // A guest rate above the target lifts the target to it.
      {1, 1, 50.0, 0.0, 59.94,
       "tarnwheel: GL temporal frame blending enabled: 59.9 presents/s from 59.940 guest "
       "frames/s on the render thread (change-adaptive blend; no motion vectors)\n"},
      {1, 0, 60.0, 120.0, 0.5, "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 0, 60.0, 0.0, 1500.0,
       "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 0, 60.0, 1200.0, 60.0,
       "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {0, 0, 144.0, 0.0, 60.0, "tarnwheel: GL temporal frame blending disabled (host 144.0 Hz)\n"},
  };
  for (const Case& c : cases) {
    int ret = 0;
    const std::string out = set_interp(c.enable, c.mode, c.host, c.target, c.source, &ret);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(ret, static_cast<int>(out.size()));
    const bool on = std::string(c.line).find("enabled") != std::string::npos;
    int enabled = -1;
    double target = -1;
    gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
    EXPECT_EQ(enabled, on ? 1 : 0) << c.line;
    if (!on) {
      EXPECT_EQ(target, 0.0);
    }
  }
  int ret = 0;
  set_interp(0, 0, 60.0, 0.0, 60.0, &ret);
  // No context: blending never owns the cadence.
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
}

TEST(GlBlending, DebugOverrideRules) {
  GlInterpDebug d{};
  EXPECT_EQ(gl_renderer_interp_set_debug(-1, 0.25), 0.25);
  gl_renderer_interp_debug(&d);
  EXPECT_FLOAT_EQ(d.alpha_override, 0.25f);
  EXPECT_EQ(d.state_fix, 1);
  gl_renderer_interp_set_debug(-1, -2.0);  // below -1: nothing changes
  gl_renderer_interp_set_debug(-1, NAN);
  gl_renderer_interp_debug(&d);
  EXPECT_FLOAT_EQ(d.alpha_override, 0.25f);
  gl_renderer_interp_set_debug(0, 3.0);
  gl_renderer_interp_debug(&d);
  EXPECT_FLOAT_EQ(d.alpha_override, 1.f);
  EXPECT_EQ(d.state_fix, 0);
  gl_renderer_interp_set_debug(1, -0.5);
  gl_renderer_interp_debug(&d);
  EXPECT_FLOAT_EQ(d.alpha_override, -1.f);
  EXPECT_EQ(d.state_fix, 1);
  gl_renderer_interp_debug(nullptr);
  uint32_t px[4];
  EXPECT_EQ(gl_renderer_interp_readback(1, px, 16), 0);  // no context
}

TEST(GlCapture, RefusedWhileOpenGlDoesNotPresent) {
  int w = -1, h = -1;
  EXPECT_EQ(gr_present_capture_status(&w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // Nothing would serve it: refused, so later requests are not blocked.
  EXPECT_EQ(gr_request_present_capture("/tmp/never.png"), 0);
  EXPECT_EQ(gr_request_present_capture(""), 0);
  EXPECT_EQ(gr_request_present_capture(nullptr), 0);
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), 0);
}

}  // namespace
