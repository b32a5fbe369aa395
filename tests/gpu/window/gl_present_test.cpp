// The OpenGL presentation on hidden SDL windows under Xvfb with Mesa
// llvmpipe, seen through present captures: PNG files read back with zlib and
// checked with pngcheck. Pictures land top-down in their rectangle on black,
// unchanged pictures are not swapped, short CPU images keep their proportion,
// overlays are squeezed at the window edge, bezel and scanlines, hold
// presents, temporal blending and the capture request rules.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/host_time.h"
#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"
#include "gpu/widescreen/gpu_ws.h"

// The blending schedule runs on the host's performance counter and sleeps
// until its output deadlines; the tests run it on a scripted clock (each
// read 0.1 ms later, a sleep moves it on) so a loaded machine cannot push a
// present past its window (linked wrapped, pass-through unless scripted).
namespace {
bool g_scripted_clock = false;
uint64_t g_clock = 0;
}  // namespace
extern "C" {
uint64_t __real_psx_host_perf_counter(void);
uint64_t __wrap_psx_host_perf_counter(void) {
  if (!g_scripted_clock) return __real_psx_host_perf_counter();
  g_clock += psx_host_perf_frequency() / 10000;
  return g_clock;
}
void __real_psx_host_sleep_ms(uint32_t ms);
void __wrap_psx_host_sleep_ms(uint32_t ms) {
  if (!g_scripted_clock) return __real_psx_host_sleep_ms(ms);
  g_clock += psx_host_perf_frequency() / 1000 * ms;
}
}

namespace {

namespace fs = std::filesystem;
using glr::g_r;

struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads an 8-bit RGB PNG with filter 0 on every row; false on any other form.
bool read_png(const std::string& path, Png* out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 8 || std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  std::vector<uint8_t> z;
  size_t p = 8;
  while (p + 12 <= d.size()) {
    const uint32_t len = be32(&d[p]);
    const std::string type(reinterpret_cast<const char*>(&d[p + 4]), 4);
    const uint8_t* body = &d[p + 8];
    if (type == "IHDR") {
      out->w = static_cast<int>(be32(body));
      out->h = static_cast<int>(be32(body + 4));
      if (body[8] != 8 || body[9] != 2) return false;
    } else if (type == "IDAT") {
      z.insert(z.end(), body, body + len);
    }
    p += 12 + len;
  }
  const size_t row = static_cast<size_t>(out->w) * 3 + 1;
  std::vector<uint8_t> raw(row * out->h);
  uLongf n = raw.size();
  if (uncompress(raw.data(), &n, z.data(), z.size()) != Z_OK || n != raw.size()) return false;
  out->rgb.resize(static_cast<size_t>(out->w) * out->h * 3);
  for (int y = 0; y < out->h; ++y) {
    if (raw[y * row] != 0) return false;
    std::memcpy(&out->rgb[static_cast<size_t>(y) * out->w * 3], &raw[y * row + 1], row - 1);
  }
  return true;
}

// Test overlay: 32x16, left half red, right half green, at (ov_x, ov_y).
bool ov_on = false;
int ov_x = 0, ov_y = 0;
uint32_t ov_px[32 * 16];
int ov_pixels(const uint32_t** px, int* w, int* h) {
  if (!ov_on) return 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) ov_px[y * 32 + x] = x < 16 ? 0xFFFF0000u : 0xFF00FF00u;
  *px = ov_px;
  *w = 32;
  *h = 16;
  return 1;
}
void ov_pos(int* x, int* y) {
  *x = ov_x;
  *y = ov_y;
}

constexpr uint16_t kRed = 0x001F, kBlue = 0x7C00, kBlack = 0x0000, kWhite = 0x7FFF;

class GlPresent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    static bool registered = false;
    if (!registered) {
      PsxGuestOverlay o{};
      o.get_pixels = ov_pixels;
      o.get_position = ov_pos;
      o.sprite_watch_id = -1;
      ASSERT_EQ(psx_guest_overlay_register(&o), 1);
      registered = true;
    }
  }
  void SetUp() override {
    g_clock = __real_psx_host_perf_counter();
    g_scripted_clock = true;
    tmp_ = fs::temp_directory_path() /
           ("gl_present_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_);
    gl_renderer_set_display_aspect(4, 3);
    gl_renderer_set_integer_scale(0);
    gl_renderer_set_scanlines(0, 0.5f);
    gl_renderer_set_fmv_filter(0);
    gl_renderer_interp_set_debug(1, -1.0);
    ov_on = false;
  }
  void TearDown() override {
    down();
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 0, 60.0, 0.0, 60.0);
    testing::internal::GetCapturedStdout();
    gl_renderer_set_interpolation_suspended(0);
    fs::remove_all(tmp_);
    g_scripted_clock = false;
  }
  // A context at scale 1 on a new hidden W x H window.
  void up(int w, int h) {
    down();
    win_ = SDL_CreateWindow("gl present", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(win_, nullptr) << SDL_GetError();
    gr_set_backend_table(&GL_BACKEND);
    gpu_init();
    gr_set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_scale(1);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(win_);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1);
    gl_renderer_set_bezel(nullptr, 0, 0);
  }
  void down() {
    if (!win_) return;
    gl_renderer_shutdown();
    gr_set_backend(0);
    SDL_DestroyWindow(win_);
    win_ = nullptr;
  }
  static void fill(int x, int y, int w, int h, uint16_t c) {
    std::vector<uint16_t> px(static_cast<size_t>(w) * h, c);
    GL_BACKEND.vram_transfer_in(x, y, w, h, px.data());
  }
  // The 320x240 test pattern at (0, 0): red top half, blue bottom half.
  static void pattern() {
    fill(0, 0, 320, 120, kRed);
    fill(0, 120, 320, 120, kBlue);
  }
  std::string path(const char* name) const { return (tmp_ / name).string(); }
  // Queues a capture, runs the present, reads the PNG back.
  template <typename F>
  Png captured(F present) {
    const std::string p = path("cap.png");
    fs::remove(p);
    EXPECT_EQ(gr_request_present_capture(p.c_str()), 1);
    present();
    Png png;
    int w = 0, h = 0;
    EXPECT_EQ(gr_present_capture_status(&w, &h), 1);
    EXPECT_TRUE(read_png(p, &png));
    EXPECT_EQ(png.w, w);
    EXPECT_EQ(png.h, h);
    EXPECT_EQ(std::system(("pngcheck -q " + p + " > /dev/null").c_str()), 0);
    return png;
  }
  static void expect_rgb(const Png& p, int x, int y, int r, int g, int b, int tol = 2) {
    const uint8_t* c = p.at(x, y);
    EXPECT_NEAR(c[0], r, tol) << "at " << x << "," << y << ": " << int(c[0]) << " " << int(c[1]) << " " << int(c[2]);
    EXPECT_NEAR(c[1], g, tol) << "at " << x << "," << y;
    EXPECT_NEAR(c[2], b, tol) << "at " << x << "," << y;
  }
  static uint64_t swaps_taken() {
    uint64_t skips = 0, swaps = 0;
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    return swaps;
  }

  SDL_Window* win_ = nullptr;
  fs::path tmp_;
};

TEST_F(GlPresent, VramPictureTopDownInItsRectangleOnBlack) {
  up(1280, 720);
  pattern();
  const Png p = captured([] { gl_renderer_present_vram(0, 0, 320, 240, 0, 0); });
  ASSERT_EQ(p.w, 1280);
  ASSERT_EQ(p.h, 720);
  // 4:3 in 1280x720: 960x720 at x 160; VRAM row 0 on the window's top row.
  expect_rgb(p, 640, 0, 248, 0, 0);
  expect_rgb(p, 160, 359, 248, 0, 0);
  expect_rgb(p, 1119, 360, 0, 0, 248);
  expect_rgb(p, 640, 719, 0, 0, 248);
  expect_rgb(p, 159, 100, 0, 0, 0);
  expect_rgb(p, 1120, 600, 0, 0, 0);
  // Nothing wide exists: the front end falls back to the VRAM rectangle.
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0);
}

TEST_F(GlPresent, UnchangedPictureIsNotSwappedUntilInvalidated) {
  up(320, 240);
  pattern();
  // After an invalidation the next 8 presents swap even when nothing changed.
  gl_renderer_invalidate_present();
  gl_renderer_present_probe_reset();
  for (int i = 0; i < 8; ++i) gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(swaps_taken(), 8u);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(swaps_taken(), 0u);
  // Another rectangle, then a change under it: both swap.
  gl_renderer_present_vram(0, 0, 320, 200, 0, 0);
  EXPECT_EQ(swaps_taken(), 1u);
  fill(10, 10, 4, 4, kWhite);
  gl_renderer_present_vram(0, 0, 320, 200, 0, 0);
  EXPECT_EQ(swaps_taken(), 1u);
  // A change outside the rectangle is not a reason.
  fill(600, 300, 4, 4, kWhite);
  gl_renderer_present_vram(0, 0, 320, 200, 0, 0);
  EXPECT_EQ(swaps_taken(), 0u);
  // A capture request forces presents so that it is served.
  ASSERT_EQ(gr_request_present_capture(path("f.png").c_str()), 1);
  gl_renderer_present_vram(0, 0, 320, 200, 0, 0);
  EXPECT_EQ(swaps_taken(), 1u);
  EXPECT_TRUE(fs::exists(path("f.png")));
  // Degenerate rectangles present nothing and read nothing outside VRAM.
  gl_renderer_present_vram(-50, -50, -10, 0, 0, 0);
  gl_renderer_present_vram(1020, 510, 100, 100, 1, 0);
}

TEST_F(GlPresent, ShortCpuImageKeepsItsProportionCentred) {
  up(1280, 960);
  std::vector<uint32_t> img(320 * 112, 0xFFFFFFFFu);
  const Png p = captured([&] { gl_renderer_present(img.data(), 320, 112, 0, 0, 0); });
  // 112 of 240 lines in a 960-high picture: 448 high from row 256.
  expect_rgb(p, 640, 255, 0, 0, 0);
  expect_rgb(p, 640, 256, 255, 255, 255);
  expect_rgb(p, 640, 703, 255, 255, 255);
  expect_rgb(p, 640, 704, 0, 0, 0);
  // Null and empty images present black and read nothing.
  gl_renderer_present(nullptr, 320, 240, 0, 0, 0);
  gl_renderer_present(img.data(), 0, -5, 1, 0, 0);
}

TEST_F(GlPresent, OverlayIsSqueezedAtTheRightEdgeAndCaptured) {
  up(1280, 720);
  gl_renderer_set_display_aspect(16, 9);
  pattern();
  ov_on = true;
  ov_x = 300;  // 32 native pixels from 300 reach past the 320-pixel frame
  ov_y = 0;
  const Png p = captured([] { gl_renderer_present_vram(0, 0, 320, 240, 0, 0); });
  // 128 window pixels from x 1200 squeezed into 80: green from 1240, not 1264.
  expect_rgb(p, 1205, 0, 255, 0, 0);
  expect_rgb(p, 1235, 20, 255, 0, 0);
  expect_rgb(p, 1250, 20, 0, 255, 0);
  expect_rgb(p, 1279, 47, 0, 255, 0);
  expect_rgb(p, 1250, 48, 248, 0, 0);  // below the overlay: the picture
}

TEST_F(GlPresent, BezelFillsTheBorders) {
  up(1280, 720);
  const unsigned char magenta[16] = {255, 0, 255, 255, 255, 0, 255, 255,
                                     255, 0, 255, 255, 255, 0, 255, 255};
  ASSERT_EQ(gl_renderer_set_bezel(magenta, 2, 2), 1);
  EXPECT_EQ(gl_renderer_has_bezel(), 1);
  pattern();
  const Png p = captured([] { gl_renderer_present_vram(0, 0, 320, 240, 0, 0); });
  expect_rgb(p, 10, 360, 255, 0, 255);
  expect_rgb(p, 1270, 10, 255, 0, 255);
  expect_rgb(p, 640, 100, 248, 0, 0);
  // A hold present of that picture keeps its bezel.
  int held = 0;
  const Png hold = captured([&] { held = gl_renderer_present_hold_last(); });
  EXPECT_EQ(held, 1);
  expect_rgb(hold, 10, 360, 255, 0, 255);
  expect_rgb(hold, 640, 100, 248, 0, 0);
  expect_rgb(hold, 640, 600, 0, 0, 248);
  EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
  EXPECT_EQ(gl_renderer_has_bezel(), 0);
}

TEST_F(GlPresent, ScanlinesLeaveOneToOneAloneAndDarkenFromTwice) {
  std::vector<uint32_t> img(320 * 240, 0xFFFFFFFFu);
  auto darkest = [](const Png& p) {
    int lo = 255;
    for (int y = 0; y < p.h; ++y) lo = std::min<int>(lo, p.at(p.w / 2, y)[1]);
    return lo;
  };
  gl_renderer_set_scanlines(1, 1.0f);
  up(320, 240);
  const Png one = captured([&] { gl_renderer_present(img.data(), 320, 240, 0, 0, 0); });
  EXPECT_EQ(darkest(one), 255);
  up(640, 480);
  const Png two = captured([&] { gl_renderer_present(img.data(), 320, 240, 0, 0, 0); });
  EXPECT_LT(darkest(two), 230);
  gl_renderer_set_scanlines(0, 1.0f);
  const Png off = captured([&] { gl_renderer_present(img.data(), 320, 240, 0, 0, 0); });
  EXPECT_EQ(darkest(off), 255);
}

TEST_F(GlPresent, HoldLastRepresentsWindowCopiesAndNativePictures) {
  up(1280, 720);
  EXPECT_EQ(gl_renderer_present_hold_last(), 0);  // nothing held yet
  std::vector<uint32_t> img(320 * 240, 0xFF00FF00u);
  for (int i = 120 * 320; i < 240 * 320; ++i) img[i] = 0xFFFF0000u;
  gl_renderer_present(img.data(), 320, 240, 0, 0, 0);
  int held = 0;
  Png p = captured([&] { held = gl_renderer_present_hold_last(); });
  EXPECT_EQ(held, 1);
  expect_rgb(p, 640, 0, 0, 255, 0);
  expect_rgb(p, 640, 719, 255, 0, 0);
  expect_rgb(p, 10, 10, 0, 0, 0);

  // With blending the present holds the native picture (kind 2).
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 0, 240.0, 240.0, 60.0);
  testing::internal::GetCapturedStdout();
  pattern();
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_set_interpolation_suspended(1);
  p = captured([&] { held = gl_renderer_present_hold_last(); });
  EXPECT_EQ(held, 1);
  expect_rgb(p, 640, 0, 248, 0, 0);
  expect_rgb(p, 640, 719, 0, 0, 248);
  expect_rgb(p, 100, 360, 0, 0, 0);
  // Held again, now from the window copy it left.
  p = captured([&] { held = gl_renderer_present_hold_last(); });
  EXPECT_EQ(held, 1);
  expect_rgb(p, 640, 0, 248, 0, 0);
  expect_rgb(p, 640, 719, 0, 0, 248);
}

TEST_F(GlPresent, BlendingHistoryOverrideAndChangeAdaptiveSwitch) {
  up(320, 240);
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 0, 240.0, 240.0, 60.0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
  std::vector<uint32_t> out(320 * 240);
  fill(0, 0, 320, 240, kRed);
  GlInterpDebug d{};
  gl_renderer_interp_debug(&d);
  const uint64_t captures0 = d.captures;
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_interp_debug(&d);
  EXPECT_EQ(d.valid, 1);
  EXPECT_EQ(gl_renderer_interp_readback(0, out.data(), 320 * 4), 0);
  ASSERT_EQ(gl_renderer_interp_readback(1, out.data(), 320 * 4), 320 * 240);
  EXPECT_EQ(out[0] & 0xFFFFFFu, 0xF80000u);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_interp_debug(&d);
  EXPECT_EQ(d.valid, 2);
  EXPECT_EQ(d.captures, captures0 + 2);
  gl_renderer_set_interpolation_suspended(1);
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
  gl_renderer_set_interpolation_suspended(0);
  gl_renderer_interp_debug(&d);
  EXPECT_EQ(d.valid, 0);

  // prev black, cur white, a fixed weight: the centre pixel's green.
  auto blended = [&](int mode, double alpha) {
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, mode, 240.0, 240.0, 60.0);
    testing::internal::GetCapturedStdout();
    gl_renderer_interp_set_debug(-1, alpha);
    fill(0, 0, 320, 240, kBlack);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    fill(0, 0, 320, 240, kWhite);
    const Png p = captured([] { gl_renderer_present_vram(0, 0, 320, 240, 0, 0); });
    return static_cast<int>(p.at(160, 120)[1]);
  };
  EXPECT_NEAR(blended(0, 0.25), 62, 3);
  gl_renderer_interp_debug(&d);
  EXPECT_FLOAT_EQ(d.alpha_override, 0.25f);
  EXPECT_NEAR(blended(1, 0.4), 0, 2);
  EXPECT_NEAR(blended(1, 0.6), 248, 3);
  EXPECT_NEAR(blended(0, 0.6), 149, 3);
}

TEST_F(GlPresent, CaptureRequestRules) {
  up(1280, 720);
  pattern();
  // A second request while one is pending is refused.
  ASSERT_EQ(gr_request_present_capture(path("a.png").c_str()), 1);
  EXPECT_EQ(gr_request_present_capture(path("b.png").c_str()), 0);
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), 0);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), 1);
  EXPECT_TRUE(fs::exists(path("a.png")));
  EXPECT_FALSE(fs::exists(path("b.png")));

  // 600 characters are cut to 511: the tail would make the name too long.
  std::string dir = tmp_.string() + "/";
  while (dir.size() < 511 - 200) {
    dir += std::string(std::min<size_t>(200, 511 - 200 - dir.size() + 1), 'd') + "/";
    fs::create_directories(dir);
  }
  const std::string kept = dir + std::string(511 - dir.size(), 'f');
  ASSERT_EQ(kept.size(), 511u);
  ASSERT_EQ(gr_request_present_capture((kept + std::string(89, 'y')).c_str()), 1);
  gl_renderer_present_blank();
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), 1);
  EXPECT_TRUE(fs::exists(kept));

  // An unwritable path fails with the window's size; the frame still swaps.
  gl_renderer_present_probe_reset();
  ASSERT_EQ(gr_request_present_capture(path("no/such/dir.png").c_str()), 1);
  gl_renderer_present_blank();
  int w = 0, h = 0;
  EXPECT_EQ(gr_present_capture_status(&w, &h), -1);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(swaps_taken(), 1u);
  // A full disk fails the close: not reported as written.
  ASSERT_EQ(gr_request_present_capture("/dev/full"), 1);
  gl_renderer_present_blank();
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), -1);

  // A capture pending when the context goes away is not left pending.
  ASSERT_EQ(gr_request_present_capture(path("c.png").c_str()), 1);
  down();
  EXPECT_EQ(gr_present_capture_status(nullptr, nullptr), -1);
  EXPECT_EQ(gr_request_present_capture(path("d.png").c_str()), 0);
}

TEST_F(GlPresent, WideSurfacesKeptFreedAndLimited) {
  up(1280, 720);
  glr::wide_configure(448, 64);
  glr::wide_set_target(0);
  ASSERT_NE(g_r.wide_cur, 0);
  const GLuint first = g_r.wide_fbo[0];
  glr::wide_configure(448, 40);  // a margin change keeps the surfaces
  EXPECT_EQ(g_r.wide_fbo[0], first);
  EXPECT_EQ(g_r.wide_base[0], 0);
  for (int base : {320, 640, 960}) glr::wide_set_target(base);
  glr::wide_set_target(100);  // a fifth base gets none
  EXPECT_EQ(g_r.wide_cur, 0);
  EXPECT_EQ(glr::wide_fbo_for(100), -1);
  glr::wide_configure(480, 80);  // another width frees them all
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_r.wide_fbo[i], 0u);
    EXPECT_EQ(g_r.wide_base[i], -1);
  }
  EXPECT_EQ(g_r.wide_cur, 0);
  glr::wide_configure(0, 0);
  EXPECT_EQ(glr::wide_fbo_for(0), -1);
}

TEST_F(GlPresent, WideMarginClearsReadBackAndDumps) {
  up(1280, 720);
  GL_BACKEND.set_scale(1);
  const int W = 448, M = 64;
  glr::wide_configure(W, M);
  glr::wide_clear(0, 0, 240, kBlue);
  glr::wide_clear_margins(0, 0, 240, kRed, 3);
  std::vector<uint32_t> row(W * 240);
  // The clears use the full 5-bit range (31 reads as 255).
  gl_renderer_set_wide_fast(0);
  ASSERT_EQ(glr::render_wide_display(row.data(), W * 4, 0, 0, 240), W * 240);
  EXPECT_EQ(row[10] & 0xFFFFFF, 0xFF0000u);      // left margin red
  EXPECT_EQ(row[W - 10] & 0xFFFFFF, 0xFF0000u);  // right margin red
  EXPECT_EQ(row[W / 2] & 0xFFFFFF, 0x0000FFu);   // the band keeps the clear
  EXPECT_EQ(row[M] >> 24, 0xFFu);                // alpha forced opaque
  // fast-wide: the band comes from the internal target (black here).
  gl_renderer_set_wide_fast(1);
  ASSERT_EQ(glr::render_wide_display(row.data(), W * 4, 0, 0, 1), W);
  EXPECT_EQ(row[W / 2] & 0xFFFFFF, 0x000000u);
  EXPECT_EQ(row[10] & 0xFFFFFF, 0xFF0000u);
  // Margin clears with M = 0 do nothing; ablation 1 leaves surfaces alone.
  glr::wide_configure(W, 0);
  glr::wide_clear_margins(0, 0, 240, kWhite, 3);
  gl_renderer_set_ws_ablate(1);
  glr::wide_clear(0, 0, 240, kWhite);
  gl_renderer_set_wide_fast(0);
  ASSERT_EQ(glr::render_wide_display(row.data(), W * 4, 0, 0, 1), W);
  EXPECT_EQ(row[10] & 0xFFFFFF, 0xFF0000u);
  gl_renderer_set_wide_fast(1);
  gl_renderer_set_ws_ablate(7);
  EXPECT_EQ(gl_renderer_get_ws_ablate(), 0u);
  gl_renderer_set_ws_ablate(2);
  EXPECT_EQ(gl_renderer_get_ws_ablate(), 2u);
  gl_renderer_set_ws_ablate(0);

  // Read-back of an unknown base, of rows near the bottom, and dumps.
  EXPECT_EQ(glr::render_wide_display(row.data(), W * 4, 320, 0, 10), 0);
  EXPECT_EQ(glr::render_wide_display(row.data(), W * 4, 0, 500, 20), W * 12);
  int dw = 0, dh = 0;
  std::vector<uint32_t> dump(W * 512);
  EXPECT_EQ(glr::wide_dump_full(dump.data(), W - 1, &dw, &dh, 0), 0);
  EXPECT_EQ(glr::wide_dump_full(dump.data(), W * 3 + 5, &dw, &dh, 0), W * 3);
  EXPECT_EQ(dh, 3);
  EXPECT_EQ(glr::wide_dump_full(dump.data(), 0, &dw, &dh, 0), W * 512);
  EXPECT_EQ(dw, W);
  EXPECT_EQ(dh, 512);
  EXPECT_EQ(glr::wide_dump_full(dump.data(), 0, nullptr, nullptr, 320), 0);
}

TEST_F(GlPresent, WideReadBackAtScaleTwo) {
  GL_BACKEND.set_scale(2);
  win_ = SDL_CreateWindow("gl present", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(win_, nullptr);
  gr_set_backend_table(&GL_BACKEND);
  gpu_init();
  testing::internal::CaptureStdout();
  ASSERT_EQ(gl_renderer_init_context(win_), 1);
  testing::internal::GetCapturedStdout();
  const int W = 448;
  glr::wide_configure(W, 64);
  glr::wide_set_target(0);
  std::vector<uint32_t> rows(W * 2 * 24);
  EXPECT_EQ(glr::render_wide_display(rows.data(), W * 2 * 4, 0, 500, 20), W * 2 * 24);
}

TEST_F(GlPresent, WideSurfaceIsPresentedByItsBase) {
  up(1280, 720);
  pattern();
  const int W = 448, M = 64;
  glr::wide_configure(W, M);
  glr::wide_clear(0, 0, 240, kBlack);
  glr::wide_clear_margins(0, 0, 240, kWhite, 3);
  EXPECT_EQ(gl_renderer_present_wide_fbo(320, 0, 240, 0), 0);
  int ret = 0;
  const Png p = captured([&] { ret = gl_renderer_present_wide_fbo(0, 0, 240, 0); });
  EXPECT_EQ(ret, 1);
  // 448x240 at 4:3 in 1280x720: 960 wide from x 160; margins 64/448 of it.
  expect_rgb(p, 170, 360, 255, 255, 255);
  expect_rgb(p, 640, 100, 248, 0, 0);  // the band from the internal target
  expect_rgb(p, 640, 600, 0, 0, 248);
  expect_rgb(p, 1110, 360, 255, 255, 255);
  // Unchanged: skipped, and still answered 1.
  gl_renderer_present_wide_fbo(0, 0, 240, 0);
  for (int i = 0; i < 8; ++i) gl_renderer_present_wide_fbo(0, 0, 240, 0);
  gl_renderer_present_probe_reset();
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  EXPECT_EQ(swaps_taken(), 0u);
}

// A surface pixel as drawn (fast-wide off for the read: no centre copy).
uint32_t surface_px(int base, int x, int y) {
  const int keep = gl_renderer_get_wide_fast();
  gl_renderer_set_wide_fast(0);
  std::vector<uint32_t> row(static_cast<size_t>(g_r.wide_w));
  const int n = glr::render_wide_display(row.data(), g_r.wide_w * 4, base, y, 1);
  gl_renderer_set_wide_fast(keep);
  return n > 0 ? row[static_cast<size_t>(x)] & 0xFFFFFFu : 0xDEADu;
}

constexpr uint16_t kGreen = 0x03E0;
constexpr uint16_t kTexPage = 8 | (2 << 7);  // 15-bit texels at VRAM x 512

TEST_F(GlPresent, FastWideMirrorsOnlyBatchesReachingOutOfTheBand) {
  up(320, 240);
  const int W = 448, M = 64;
  fill(512, 0, 256, 64, kGreen);
  GL_BACKEND.set_color_modulation(128, 128, 128, 1);
  glr::wide_configure(W, M);
  struct Case {
    const char* what;
    int fast, left;
    bool mirrored;
  } cases[] = {
      {"inside the band, fast-wide on", 1, 10, false},
      {"inside the band, fast-wide off", 0, 10, true},
      {"a vertex at base - 1", 1, -1, true},
  };
  for (const Case& c : cases) {
    GL_BACKEND.wide_set_target(0);
    glr::wide_clear(0, 0, 512, kBlack);
    gl_renderer_set_wide_fast(c.fast);
    GL_BACKEND.draw_textured_triangle(c.left, 10, 0, 0, 100, 10, 60, 0, c.left, 100, 0, 60, 0, 0,
                                      kTexPage);
    GL_BACKEND.wide_disable_target();
    EXPECT_EQ(surface_px(0, M + 20, 20), c.mirrored ? 0x00F800u : 0u) << c.what;
  }
  // With backdrop stretching on, an untextured batch is always mirrored.
  gl_renderer_set_wide_fast(1);
  GL_BACKEND.wide_set_target(0);
  glr::wide_clear(0, 0, 512, kBlack);
  GL_BACKEND.draw_flat_triangle(10, 10, 100, 10, 10, 100, kRed);
  GL_BACKEND.wide_disable_target();
  EXPECT_EQ(surface_px(0, M + 20, 20), 0xF80000u);
  EXPECT_EQ(surface_px(0, 10, 20), 0u);  // the margin is not drawn
  // A semi-transparent batch blends with the surface as it was before it.
  GL_BACKEND.wide_set_target(0);
  glr::wide_clear(0, 0, 512, kBlue);
  GL_BACKEND.set_semi_transparency(1, 1);
  GL_BACKEND.draw_flat_triangle(-1, 10, 100, 10, -1, 100, kRed);
  GL_BACKEND.set_semi_transparency(0, 0);
  GL_BACKEND.wide_disable_target();
  EXPECT_EQ(surface_px(0, M + 20, 20), 0xF800F8u);
  glr::wide_configure(0, 0);
}

TEST_F(GlPresent, BackdropIsStretchedOverTheMargins) {
  up(320, 240);
  const int W = 448, M = 64;
  fill(512, 0, 256, 64, kGreen);
  GL_BACKEND.set_color_modulation(128, 128, 128, 1);
  glr::wide_configure(W, M);
  g_ws_bd_phase_mode = 0;  // the geometric test: the band, 24 pixels of tolerance
  GL_BACKEND.wide_set_target(0);
  GL_BACKEND.draw_textured_rect(0, 0, 320, 16, 0, 0, 0, 0, kTexPage);
  GL_BACKEND.draw_textured_rect(0, 20, 200, 8, 0, 0, 0, 0, kTexPage);
  GL_BACKEND.wide_disable_target();
  g_ws_bd_phase_mode = 1;
  // Factor W / CW about the band's centre: 0..320 becomes -64..384.
  EXPECT_EQ(surface_px(0, 2, 8), 0x00F800u);
  EXPECT_EQ(surface_px(0, W - 2, 8), 0x00F800u);
  EXPECT_EQ(surface_px(0, M + 160, 8), 0x00F800u);
  // 0..200 lies in the band too: -64..216, surface columns 0..279.
  EXPECT_EQ(surface_px(0, 2, 24), 0x00F800u);
  EXPECT_EQ(surface_px(0, 275, 24), 0x00F800u);
  EXPECT_EQ(surface_px(0, 285, 24), 0u);
  // A primitive far outside the band's tolerance is mirrored unstretched.
  g_ws_bd_phase_mode = 0;
  GL_BACKEND.wide_set_target(0);
  glr::wide_clear(0, 0, 512, kBlack);
  GL_BACKEND.draw_textured_rect(-40, 40, 80, 8, 0, 0, 0, 0, kTexPage);
  GL_BACKEND.wide_disable_target();
  g_ws_bd_phase_mode = 1;
  EXPECT_EQ(surface_px(0, M - 40, 44), 0x00F800u);
  EXPECT_EQ(surface_px(0, M - 41, 44), 0u);
  EXPECT_EQ(surface_px(0, M + 39, 44), 0x00F800u);
  EXPECT_EQ(surface_px(0, M + 40, 44), 0u);
  glr::wide_configure(0, 0);
}

TEST_F(GlPresent, FullWidthFlatRectangleFillsTheMargins) {
  up(320, 240);
  const int W = 448, M = 64;
  glr::wide_configure(W, M);
  GL_BACKEND.wide_set_target(0);
  GL_BACKEND.draw_flat_rect(0, 0, 320, 16, kRed);
  GL_BACKEND.draw_flat_rect(0, 20, 300, 8, kBlue);  // not the whole band
  GL_BACKEND.wide_disable_target();
  for (int x : {0, M - 1, M + 160, W - M, W - 1})
    EXPECT_EQ(surface_px(0, x, 8), 0xF80000u) << x;
  EXPECT_EQ(surface_px(0, 10, 17), 0u);  // only its rows
  EXPECT_EQ(surface_px(0, 10, 24), 0u);
  EXPECT_EQ(surface_px(0, M + 10, 24), 0x0000F8u);
  // The internal target gets the rectangle as it is.
  EXPECT_EQ(GL_BACKEND.vram_read(2, 8) & 0x7FFF, kRed);
  glr::wide_configure(0, 0);
}

TEST_F(GlPresent, AblationModesKeepDrawsOutOfTheSurface) {
  up(320, 240);
  const int W = 448, M = 64;
  glr::wide_configure(W, M);
  gl_renderer_set_wide_fast(0);
  for (unsigned mode : {0u, 1u, 2u, 3u}) {
    gl_renderer_set_ws_ablate(0);
    glr::wide_clear(0, 0, 512, kBlack);
    gl_renderer_set_ws_ablate(mode);
    GL_BACKEND.wide_set_target(0);
    GL_BACKEND.draw_flat_triangle(10, 10, 100, 10, 10, 100, kRed);
    GL_BACKEND.draw_flat_rect(0, 200, 320, 8, kRed);
    GL_BACKEND.wide_disable_target();
    gl_renderer_set_ws_ablate(0);
    const uint32_t want = mode == 0 ? 0xF80000u : 0u;
    EXPECT_EQ(surface_px(0, M + 20, 20), want) << mode;
    EXPECT_EQ(surface_px(0, 5, 204), want) << mode;
  }
  gl_renderer_set_wide_fast(1);
  glr::wide_configure(0, 0);
}

TEST_F(GlPresent, StencilRebuildCoversSurfacesWiderThan1024) {
  up(320, 240);
  const int W = 1100, M = 38;
  glr::wide_configure(W, M);
  glr::wide_clear(0, 0, 16, 0x8000);  // mask bit set: alpha 1, stencil 1
  const int slot = glr::wide_fbo_for(0);
  ASSERT_GE(slot, 0);
  // Forget the stencil, keep the alpha.
  p_glBindFramebuffer(GL_FRAMEBUFFER, g_r.wide_fbo[slot]);
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glr::wide_rebuild_stencils();
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
  uint8_t st[3] = {9, 9, 9};
  const int xs[3] = {10, 1023, 1090};
  for (int i = 0; i < 3; ++i)
    glReadPixels(xs[i], 5, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &st[i]);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(st[0] & 1, 1);
  EXPECT_EQ(st[1] & 1, 1);
  EXPECT_EQ(st[2] & 1, 1);  // beyond the internal target's 1024 columns
  uint8_t below = 9;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
  glReadPixels(1090, 100, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &below);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(below & 1, 0);  // rows without the mask bit stay clear

  // The drawing's rebuild, when mask checking turns on, covers them too.
  p_glBindFramebuffer(GL_FRAMEBUFFER, g_r.wide_fbo[slot]);
  glStencilMask(0xFF);
  glClear(GL_STENCIL_BUFFER_BIT);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  GL_BACKEND.set_mask_bits(0, 0);
  g_r.stencil_valid = 0;
  GL_BACKEND.set_mask_bits(0, 1);
  st[2] = 9;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
  glReadPixels(1090, 5, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &st[2]);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(st[2] & 1, 1);
  GL_BACKEND.set_mask_bits(0, 0);
}

TEST_F(GlPresent, UploadWithoutVramWaitsForIt) {
  up(320, 240);
  fill(0, 0, 4, 4, kRed);  // queued, not yet uploaded
  ASSERT_GT(g_r.up.n, 0);
  uint16_t* keep = g_r.vram;
  g_r.vram = nullptr;
  glr::flush_cpu_upload();
  EXPECT_GT(g_r.up.n, 0);
  g_r.vram = keep;
  glr::flush_cpu_upload();
  EXPECT_EQ(g_r.up.n, 0);
}

}  // namespace
