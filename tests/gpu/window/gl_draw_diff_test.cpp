// The OpenGL drawing held to the software rasteriser: every corpus case
// (hand-built scenes and seeded random streams) runs through gpu_write_gp0
// on SW_BACKEND, then on GL_BACKEND (Mesa llvmpipe under Xvfb), and all
// 1024 x 512 words must match outside the corpus's allowed boxes; scales 2
// and 4 must pack to the same words; dual-raster mode must leave the CPU
// copy equal without a read-back. Then the batching rules seen through the
// batch counters, the UV limit rule, and shutdown's read-back.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/shared/render_backend.h"
#include "tests/gpu/draw_corpus.h"
#include "tests/gpu/window/gl_window.h"

namespace gl_fakes {
extern const char* hidden_proc;
extern int netplay;
}

namespace {

using draw_corpus::Case;
using draw_corpus::Result;
using glr::g_r;

class GlDraw : public GlWindowSuite {
 protected:
  static void SetUpTestSuite() { open_window("gl draw test"); }
  void TearDown() override {
    gl_renderer_shutdown();
    gl_renderer_set_cpu_auth_dual(0);
    gl_fakes::netplay = -1;
    gl_fakes::hidden_proc = nullptr;
    gr_set_backend(0);
  }
  static bool up(int s) {
    GL_BACKEND.set_scale(s);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(window_);
    testing::internal::GetCapturedStdout();
    return ok == 1;
  }
  static Result run_on(const GrBackend* table, const Case& c, bool sync) {
    gr_set_backend_table(table);
    gpu_init();
    if (table == &GL_BACKEND) gl_renderer_restage_vram_after_savestate();
    Result r;
    draw_corpus::run(c, gpu_write_gp0, gpu_read_gpuread, &r.reads);
    if (sync) gl_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    r.vram.assign(v, v + 1024 * 512);
    return r;
  }
  // Each case on the software table, then on the OpenGL one.
  static void expect_corpus_matches(bool dual, int random_count = 12) {
    for (const Case& c : draw_corpus::full_corpus(random_count)) {
      const Result want = run_on(&SW_BACKEND, c, false);
      const uint64_t coh0 = gl_renderer_coh_total();
      const Result got = run_on(&GL_BACKEND, c, !dual);
      if (dual) {
        // The software copy is the authority: equal everywhere, lines too,
        // and nothing was read back from the GPU.
        EXPECT_EQ(draw_corpus::compare(Case{c.name, {}, {}, false}, want.vram, got.vram), "");
        GlCoherenceRecord rec{};
        for (uint64_t i = coh0; i < gl_renderer_coh_total(); ++i)
          if (gl_renderer_coh_get(i, &rec)) {
            ASSERT_NE(rec.kind, 7) << c.name << " read back";
          }
      } else {
        EXPECT_EQ(draw_corpus::compare(c, want.vram, got.vram), "");
      }
      EXPECT_EQ(want.reads, got.reads) << c.name << ": GPUREAD words differ";
    }
  }
};

TEST_F(GlDraw, CorpusMatchesTheSoftwareRasteriserWordForWord) {
  ASSERT_TRUE(up(1));
  expect_corpus_matches(false);
}

TEST_F(GlDraw, CorpusAtScalesTwoAndFourPacksToTheScaleOneWords) {
  for (int s : {2, 4}) {
    ASSERT_TRUE(up(s));
    ASSERT_EQ(g_r.scale, s);
    expect_corpus_matches(false, 3);
    gl_renderer_shutdown();
  }
}

TEST_F(GlDraw, CorpusMatchesWhereTheBlendPassReadsACopyOfTheTarget) {
  gl_fakes::hidden_proc = "glTextureBarrier";
  ASSERT_TRUE(up(1));
  expect_corpus_matches(false, 3);
}

TEST_F(GlDraw, DualRasterKeepsTheCpuCopyEqualWithoutReadBack) {
  gl_renderer_set_cpu_auth_dual(1);
  ASSERT_TRUE(up(1));
  expect_corpus_matches(true);
}

}  // namespace

namespace {

GlBatchDiag batches() {
  GlBatchDiag d{};
  gl_renderer_batch_diag(&d);
  return d;
}

uint16_t word_at(int x, int y) {
  gl_renderer_sync_cpu();
  return gpu_get_vram()[y * 1024 + x];
}

// A small opaque 15-bit textured triangle at (x, y) sampling (0, 0)..(8, 8)
// of page 12, sent through the slots.
void small_textured(int x, int y) {
  gr_set_semi_transparency(0, 0);
  gr_draw_textured_triangle(x, y, 0, 0, x + 8, y, 8, 0, x, y + 8, 0, 8, 0, 0,
                            draw_corpus::tpage(draw_corpus::kPage15, 0, 0, 2));
}

TEST_F(GlDraw, BatchesFlushForTheirReasons) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 1023, 511);
  gr_set_color_modulation(128, 128, 128, 0);

  // 2730 triangles fill a batch; the 2731st starts a new one.
  GlBatchDiag before = batches();
  for (int i = 0; i < 2731; ++i) small_textured((i % 60) * 9, (i / 60) * 9);
  GlBatchDiag after = batches();
  EXPECT_EQ(after.reason[6] - before.reason[6], 1u);
  EXPECT_EQ(after.total - before.total, 1u);
  gl_renderer_flush_cpu_uploads();
  EXPECT_EQ(batches().total - before.total, 2u);

  // The first difference in the key names the reason.
  const struct {
    const char* what;
    std::function<void()> change;
    int reason;
  } changes[] = {
      {"mask set", [] { gr_set_mask_bits(1, 0); }, 2},
      {"texture filter", [] { gr_set_texture_filter(1); }, 3},
      {"texture window", [] { gr_set_texture_window(0x21); }, 5},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    small_textured(600, 10);
    before = batches();
    c.change();
    small_textured(600, 30);
    EXPECT_EQ(batches().reason[c.reason] - before.reason[c.reason], 1u);
  }
  gr_set_mask_bits(0, 0);
  gr_set_texture_filter(0);
  gr_set_texture_window(0);

  // An opaque triangle after a semi-transparent one: reason 1.
  gr_set_semi_transparency(1, 1);
  gr_draw_textured_triangle(600, 60, 0, 0, 620, 60, 8, 0, 600, 80, 0, 8, 0, 0,
                            draw_corpus::tpage(draw_corpus::kPage15, 0, 1, 2));
  before = batches();
  small_textured(600, 90);
  EXPECT_EQ(batches().reason[1] - before.reason[1], 1u);
}

TEST_F(GlDraw, SemiTransparentTexturedTrianglesBlendOneOverAnother) {
  ASSERT_TRUE(up(1));
  draw_corpus::Builder b("two_semi");
  b.env_reset();
  // Every texel 0x8010 (red 16 with STP) on page 12.
  b.upload(draw_corpus::kPage15 * 64, 0, 16, 16, std::vector<uint16_t>(256, 0x8010));
  b.fill(0, 0, 64, 64, draw_corpus::rgb(8 << 3, 0, 0));
  const int v[6] = {0, 0, 40, 0, 0, 40};
  const int uv[6] = {0, 0, 15, 0, 0, 15};
  const int page = draw_corpus::tpage(draw_corpus::kPage15, 0, 1, 2);
  b.textured(false, true, true, 0, v, uv, 0, page);
  Case c = b.take();
  run_on(&GL_BACKEND, c, false);
  const GlBatchDiag before = batches();
  gr_set_semi_transparency(1, 1);
  gr_set_color_modulation(0, 0, 0, 1);
  gr_draw_textured_triangle(0, 0, 0, 0, 40, 0, 15, 0, 0, 40, 0, 15, 0, 0, page);
  EXPECT_EQ(batches().reason[0] - before.reason[0], 1u);
  // 8 + 16, then + 16 again, capped at 31; the mask bit stays clear.
  EXPECT_EQ(word_at(2, 2), 31);
}

TEST_F(GlDraw, ModeTwoTakesTwoPassesAndTheOtherModesOne) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 1023, 511);
  gr_set_color_modulation(128, 128, 128, 0);
  for (int mode = 0; mode < 4; ++mode) {
    for (int check = 0; check < 2; ++check) {
      SCOPED_TRACE(mode * 10 + check);
      gr_set_mask_bits(0, check);
      gr_set_semi_transparency(1, mode);
      const uint64_t p0 = glr::draw_passes();
      gr_draw_textured_triangle(100, 100, 0, 0, 120, 100, 8, 0, 100, 120, 0, 8, 0, 0,
                                draw_corpus::tpage(draw_corpus::kPage15, 0, mode, 2));
      gl_renderer_flush_cpu_uploads();
      EXPECT_EQ(glr::draw_passes() - p0, (mode == 2 || check) ? 2u : 1u);
    }
  }
}

TEST_F(GlDraw, TexturedTriangleSeesAPageJustDrawn) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 1023, 511);
  const uint64_t coh0 = gl_renderer_coh_total();
  gr_draw_flat_triangle(768, 0, 800, 0, 768, 32, 0x001F);  // red into page 12
  gr_set_color_modulation(128, 128, 128, 0);
  gr_draw_textured_triangle(10, 10, 0, 0, 30, 10, 8, 0, 10, 30, 0, 8, 0, 0,
                            draw_corpus::tpage(draw_corpus::kPage15, 0, 0, 2));
  bool packed = false;
  GlCoherenceRecord r{};
  for (uint64_t i = coh0; i < gl_renderer_coh_total(); ++i)
    if (gl_renderer_coh_get(i, &r) && r.kind == 6) packed = true;
  EXPECT_TRUE(packed);
  EXPECT_EQ(word_at(11, 11), 0x001F);
}

TEST_F(GlDraw, MaskCheckRebuildsAStaleStencilFirst) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 1023, 511);
  // Pixels whose mask bit is set in the colour but not in the stencil, as a
  // draw that leaves the stencil behind would leave them.
  gr_set_mask_bits(1, 0);
  gr_draw_flat_rect(0, 0, 16, 16, 0x0010);
  gl_renderer_flush_cpu_uploads();
  glr::hr_begin(0);
  glScissor(0, 0, 16, 16);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_r.stencil_valid = 0;
  gr_set_mask_bits(0, 1);
  EXPECT_EQ(g_r.stencil_valid, 1);
  gr_draw_flat_rect(0, 0, 32, 32, 0x7C00);
  EXPECT_EQ(word_at(5, 5), 0x8010);
  EXPECT_EQ(word_at(20, 20), 0x7C00);
}

TEST_F(GlDraw, ShutdownReadsPendingBatchesBackOnlyOutsideDualRasterAndNetplay) {
  const struct {
    int dual, netplay;
    uint16_t want;
  } cases[] = {{0, 0, 0x03E0}, {0, 1, 0}, {1, 0, 0x03E0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual * 10 + c.netplay);
    gr_set_backend_table(&GL_BACKEND);
    gpu_init();
    gl_renderer_set_cpu_auth_dual(c.dual);
    ASSERT_TRUE(up(1));
    gr_set_draw_area(0, 0, 1023, 511);
    gr_draw_flat_triangle(40, 40, 80, 40, 40, 80, 0x03E0);  // pending in its batch
    gl_fakes::netplay = c.netplay;
    gl_renderer_shutdown();
    gl_fakes::netplay = -1;
    // Dual-raster mode: the software rasteriser drew it, nothing was read.
    EXPECT_EQ(gpu_get_vram()[45 * 1024 + 45], c.want);
    gl_renderer_set_cpu_auth_dual(0);
  }
}

}  // namespace
