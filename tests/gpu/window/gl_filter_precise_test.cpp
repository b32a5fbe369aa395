// What the texture-filter setting and sub-pixel vertex positions change in
// the OpenGL drawing (Mesa llvmpipe under Xvfb): a two-colour checker
// magnified four times shows blended texels along its edges with filtering
// on and only its two colours, word for word the software rasteriser's,
// with it off; a triangle with sub-pixel positions at scales 2 and 4 follows
// those positions (as the software hi-res pass does, within its rounding to
// the scaled grid) and not its whole-pixel corners, while at scale 1 its
// words stay the software rasteriser's.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "tests/gpu/window/gl_window.h"
#include "tests/gpu/ws_test_support.h"

namespace {

constexpr uint16_t kRed = 0x001F, kBlue = 0x7C00;
constexpr int kPageX = 512;                  // 15-bit page 8
constexpr uint16_t kTexpage = 8 | (2 << 7);  // page 8, 15-bit texels

class GlFilterPrecise : public GlWindowSuite {
 protected:
  static void SetUpTestSuite() { open_window("gl filter test"); }
  void TearDown() override {
    gl_renderer_shutdown();
    sw_renderer_set_scale(1);
    gr_set_backend(0);
  }
  static bool up(int s) {
    GL_BACKEND.set_scale(s);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(window_);
    testing::internal::GetCapturedStdout();
    return ok == 1;
  }
  // Selects the table and resets the GPU (the software table at scale s).
  static void start(const GrBackend* t, int s) {
    gr_set_backend_table(t);
    gpu_init();
    if (t == &GL_BACKEND) gl_renderer_restage_vram_after_savestate();
    else sw_renderer_set_scale(s);
  }
  // An 8 x 8 checker of red and blue texels at the page's corner.
  static void load_checker(const GrBackend* t) {
    uint16_t tex[64];
    for (int i = 0; i < 64; ++i) tex[i] = ((i & 7) + (i >> 3)) & 1 ? kBlue : kRed;
    t->vram_transfer_in(kPageX, 0, 8, 8, tex);
  }
  // The checker as raw texels over 32 x 32 pixels at (8, 8): two triangles.
  static void draw_checker_quad(const GrBackend* t) {
    t->set_color_modulation(128, 128, 128, 1);
    t->draw_textured_triangle(8, 8, 0, 0, 40, 8, 8, 0, 8, 40, 0, 8, 0, 0, kTexpage);
    t->draw_textured_triangle(40, 8, 8, 0, 8, 40, 0, 8, 40, 40, 8, 8, 0, 0, kTexpage);
  }
  static std::vector<uint16_t> words(const GrBackend* t, int x, int y, int w, int h) {
    if (t == &GL_BACKEND) gl_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    std::vector<uint16_t> out;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.push_back(v[(y + j) * 1024 + x + i]);
    return out;
  }
};

// A blended word holds both red and blue.
bool blended(uint16_t w) { return (w & 31) != 0 && ((w >> 10) & 31) != 0; }

TEST_F(GlFilterPrecise, FilteringBlendsTheTexelsOfAMagnifiedCheckerAndOffKeepsThemExact) {
  start(&SW_BACKEND, 1);
  load_checker(&SW_BACKEND);
  draw_checker_quad(&SW_BACKEND);
  const std::vector<uint16_t> want = words(&SW_BACKEND, 8, 8, 32, 32);

  ASSERT_TRUE(up(1));
  for (int filter : {0, 1}) {
    start(&GL_BACKEND, 1);
    GL_BACKEND.set_texture_filter(filter);
    load_checker(&GL_BACKEND);
    draw_checker_quad(&GL_BACKEND);
    const std::vector<uint16_t> got = words(&GL_BACKEND, 8, 8, 32, 32);
    if (!filter) {
      EXPECT_EQ(got, want);
      continue;
    }
    // Every row crosses seven texel edges inside the quad: each shows at
    // least one blended word, and no word is empty.
    for (int row = 0; row < 32; ++row) {
      int n = 0;
      for (int col = 0; col < 32; ++col) {
        const uint16_t w = got[size_t(row * 32 + col)];
        EXPECT_NE(w & 0x7FFF, 0) << col << "," << row;
        n += blended(w);
      }
      EXPECT_GE(n, 7) << "row " << row;
    }
    // Filtering samples half a scaled pixel on (as the Vulkan renderer
    // does): the first pixel of each texel's block lands on its middle and
    // keeps its colour.
    EXPECT_EQ(got[size_t(8 * 32 + 8)], kRed);
    EXPECT_EQ(got[size_t(8 * 32 + 12)], kBlue);
  }
}

// Precise positions (16.16) of a flat triangle whose whole-pixel corners are
// (4, 4), (60, 10), (12, 50).
constexpr int32_t kPx[3] = {4 * 65536 + 32768, 60 * 65536 + 49152, 12 * 65536 + 45000};
constexpr int32_t kPy[3] = {4 * 65536 + 40000, 10 * 65536 + 30000, 50 * 65536 + 52000};

void draw_precise(const GrBackend* t, bool precise) {
  t->set_precise_triangle(precise ? 1 : 0, kPx[0], kPy[0], kPx[1], kPy[1], kPx[2], kPy[2]);
  t->draw_flat_triangle(4, 4, 60, 10, 12, 50, 0x03E0);
}

std::vector<uint32_t> hires(const GrBackend* t, int s) {
  std::vector<uint32_t> out(size_t(64 * s) * size_t(64 * s), 0);
  EXPECT_EQ(t->render_display_hires(out.data(), 64 * s * 4, 0, 0, 64, 64), 64 * s * 64 * s);
  return out;
}

int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += (a[i] & 0xF8F8F8) != (b[i] & 0xF8F8F8);
  return n;
}

TEST_F(GlFilterPrecise, PrecisePositionsDrawAtScalesTwoAndFourAndLeaveScaleOneWords) {
  for (int s : {2, 4}) {
    start(&SW_BACKEND, s);
    draw_precise(&SW_BACKEND, true);
    const std::vector<uint32_t> soft = hires(&SW_BACKEND, s);

    ASSERT_TRUE(up(s)) << s;
    start(&GL_BACKEND, s);
    draw_precise(&GL_BACKEND, true);
    const std::vector<uint32_t> got = hires(&GL_BACKEND, s);
    start(&GL_BACKEND, s);
    draw_precise(&GL_BACKEND, false);
    const std::vector<uint32_t> whole = hires(&GL_BACKEND, s);
    gl_renderer_shutdown();

    // The software pass rounds each position to the scaled grid, which
    // moves an edge by at most half a target pixel: only edge pixels differ
    // (about half a pixel per VRAM row of its edges).
    EXPECT_LE(differing(got, soft), 40 * s) << "scale " << s;
    EXPECT_GT(differing(got, whole), 100 * s) << "scale " << s;
  }
  // Scale 1: the words are the software rasteriser's whole-pixel drawing.
  start(&SW_BACKEND, 1);
  draw_precise(&SW_BACKEND, true);
  const std::vector<uint16_t> want = words(&SW_BACKEND, 0, 0, 64, 64);
  ASSERT_TRUE(up(1));
  start(&GL_BACKEND, 1);
  draw_precise(&GL_BACKEND, true);
  EXPECT_EQ(words(&GL_BACKEND, 0, 0, 64, 64), want);
}

}  // namespace

namespace {

// A textured triangle drawn onto its own page is drawn by the software
// rasteriser and uploaded; with fast-wide off the current native-wide
// surface shows it too, at its place there (moved by the margin).
TEST_F(GlFilterPrecise, AnOwnPixelsTriangleAppearsOnTheWideSurfaceWithFastWideOff) {
  ASSERT_TRUE(up(1));
  start(&GL_BACKEND, 1);
  const int W = 448, M = 64;
  const int keep = gl_renderer_get_wide_fast();
  gl_renderer_set_wide_fast(0);
  glr::wide_configure(W, M);
  glr::wide_set_target(0);
  uint16_t tex[64];
  for (uint16_t& t : tex) t = kRed;
  GL_BACKEND.vram_transfer_in(0, 0, 8, 8, tex);
  GL_BACKEND.set_color_modulation(128, 128, 128, 1);
  // Page 0 (15-bit) holds the triangle's own pixels.
  GL_BACKEND.draw_textured_triangle(100, 100, 0, 0, 140, 100, 7, 0, 100, 140, 0, 7, 0, 0,
                                    2 << 7);
  std::vector<uint32_t> row(W);
  ASSERT_EQ(glr::render_wide_display(row.data(), W * 4, 0, 105, 1), W);
  gl_renderer_set_wide_fast(keep);
  EXPECT_EQ(row[size_t(105 + M)] & 0xF8F8F8, 0xF80000u);
  EXPECT_EQ(row[size_t(200 + M)] & 0xFFFFFF, 0u);
}

}  // namespace

namespace {

// Stretched or squeezed (below half its width too), a backdrop triangle or
// rectangle on the OpenGL wide surface covers exactly the columns of the
// software wide pass: the shape the driver rasterises stays wider than the
// rounding of the moved corners.
TEST_F(GlFilterPrecise, ASqueezedBackdropTriangleKeepsItsEdgePixelsOnTheWideSurface) {
  ASSERT_TRUE(up(1));
  const int keep = gl_renderer_get_wide_fast();
  gl_renderer_set_wide_fast(0);
  for (int pct : {30, 40, 49, 75, 133}) {
    start(&SW_BACKEND, 1);
    const auto want = ws_test::stretched_cover(&SW_BACKEND, pct);
    start(&GL_BACKEND, 1);
    const auto got = ws_test::stretched_cover(&GL_BACKEND, pct);
    ASSERT_EQ(want.size(), 200u);
    ASSERT_EQ(got.size(), want.size());
    int covered = 0, differing = 0;
    for (size_t y = 0; y < want.size(); ++y)
      for (size_t x = 0; x < want[y].size(); ++x) {
        covered += want[y][x];
        if (want[y][x] != got[y][x]) {
          if (++differing <= 5) ADD_FAILURE() << "pct " << pct << " row " << y + 16 << " column " << x << " software " << want[y][x];
        }
      }
    EXPECT_GT(covered, 500) << pct;
    EXPECT_EQ(differing, 0) << pct;
  }
  gl_renderer_set_wide_fast(keep);
}

}  // namespace
