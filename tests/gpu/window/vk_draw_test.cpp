// The Vulkan drawing and coherence held to the software rasteriser on
// lavapipe under Xvfb, with the validation layer on (every test expects no
// message): the drawing corpus's hand scenes and random streams through
// gpu_write_gp0 on SW_BACKEND, then on VK_BACKEND and a read-back, all
// 1024 x 512 words equal outside the corpus's allowed boxes; then the ring, batch and copy rules, the upload
// queue, read-backs, netplay, wrapped transfers and the 24-bit policy.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present_hooks.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "host/frame/frame_calls.h"
#include "tests/gpu/draw_corpus.h"
#include "ui/host_osd.h"
#include "tests/gpu/window/vk_validation.h"
#include "tests/gpu/window/vk_window.h"

namespace gl_fakes {
extern int netplay;
}

namespace {

using draw_corpus::Case;
using draw_corpus::Result;

vk_window::SuiteWindow g_suite;
SDL_Window*& g_window = g_suite.window;

std::string new_validation_messages() { return g_suite.fresh_messages(); }

class VkDraw : public vk_window::DrawingSuite<&g_suite> {
 protected:
  static void SetUpTestSuite() { g_suite.open("vk_draw", "vk draw test", 0); }
  void TearDown() override {
    vk_renderer_shutdown();
    vkb_set_scale(1);
    gl_fakes::netplay = -1;
    gr_set_backend(0);
    s_cpu_vram = nullptr;  // other suites create without a CPU copy
    EXPECT_EQ(new_validation_messages(), "");
  }
  static Result run_on(const GrBackend* table, const Case& c) {
    gr_set_backend_table(table);
    gpu_init();
    if (table == &VK_BACKEND) vk_renderer_restage_vram_after_savestate();
    Result r;
    draw_corpus::run(c, gpu_write_gp0, gpu_read_gpuread, &r.reads);
    if (table == &VK_BACKEND) vk_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    r.vram.assign(v, v + 1024 * 512);
    return r;
  }
  // The rasteriser's results do not depend on the scale the Vulkan side
  // draws at: a caller comparing several scales hands the same vector in,
  // and the rasteriser runs once per case.
  static void expect_corpus_matches(int random_count, std::vector<Result>* software = nullptr) {
    std::vector<Result> own;
    std::vector<Result>& sw = software ? *software : own;
    const std::vector<Case> corpus = draw_corpus::full_corpus(random_count);
    for (size_t i = 0; i < corpus.size(); ++i) {
      const Case& c = corpus[i];
      if (sw.size() <= i) sw.push_back(run_on(&SW_BACKEND, c));
      const Result& want = sw[i];
      const Result got = run_on(&VK_BACKEND, c);
      EXPECT_EQ(draw_corpus::compare(c, want.vram, got.vram), "");
      EXPECT_EQ(want.reads, got.reads) << c.name << ": GPUREAD words differ";
    }
  }
  static uint16_t word_at(int x, int y) {
    vk_renderer_sync_cpu();
    return gpu_get_vram()[y * 1024 + x];
  }
};

TEST_F(VkDraw, CorpusMatchesTheSoftwareRasteriserWordForWord) {
  ASSERT_TRUE(up(1));
  expect_corpus_matches(12);
}

TEST_F(VkDraw, CorpusAtScalesTwoAndFourPacksToTheScaleOneWords) {
  std::vector<Result> software;
  for (int s : {2, 4}) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(up(s));
    expect_corpus_matches(3, &software);
    vk_renderer_shutdown();
  }
}

// Untextured shapes blending over one another in each semi mode: the
// second blends over the first's words, so a first blend left between two
// 5-bit steps would carry into the second. Flat triangles, quads,
// rectangles and a Gouraud triangle over a fill whose channels are not
// whole steps.
TEST_F(VkDraw, OverlappingBlendedUntexturedShapesEqualTheRasteriserInEveryMode) {
  ASSERT_TRUE(up(1));
  using draw_corpus::rgb;
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    draw_corpus::Builder b("overlapping_blended_untextured_" + std::to_string(mode));
    b.env_reset();
    b.fill(0, 0, 256, 256, rgb(83, 150, 203));
    b.page(0, 0, mode, 0);
    const uint32_t cols[3] = {rgb(37, 201, 90), rgb(250, 13, 129), rgb(100, 100, 255)};
    for (int i = 0; i < 3; ++i) {
      const int t[6] = {10 + 7 * i, 12, 120 + 5 * i, 30 + 9 * i, 30 + 3 * i, 140};
      b.flat_tri(cols[i], true, t);
      const int q[8] = {60 + 11 * i, 40, 180, 50 + 4 * i, 70, 170 - 6 * i, 200 - 9 * i, 190};
      b.flat_quad(cols[(i + 1) % 3], true, q);
      b.rect(cols[(i + 2) % 3], true, 0, 20 + 13 * i, 90 + 5 * i, 90, 70);
      b.rect(cols[i], true, 16, 40 + 3 * i, 100, 0, 0);
    }
    const int g[6] = {0, 0, 200, 60, 50, 220};
    b.gouraud(false, true, cols, g);
    b.rect(cols[1], true, 0, 5, 5, 120, 120);
    const draw_corpus::Case c = b.take();
    const Result want = run_on(&SW_BACKEND, c);
    const Result got = run_on(&VK_BACKEND, c);
    EXPECT_EQ(draw_corpus::compare(c, want.vram, got.vram), "");
  }
}

// Textured primitives piled several deep in each semi mode, with texels
// that blend and texels that replace, bright modulation so that sums pass
// 31, and a mask-setting primitive followed by mask-checking ones in the
// middle of the pile: every layer blends over the one before it, in order,
// and the internal target (which presents show) holds whole 5-bit steps
// only, saturated sums included.
TEST_F(VkDraw, PiledBlendedTexturedPrimitivesEqualTheRasteriserInEveryMode) {
  ASSERT_TRUE(up(1));
  using draw_corpus::rgb;
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    draw_corpus::Builder b("piled_blended_textured_" + std::to_string(mode));
    b.env_reset();
    draw_corpus::upload_textures(b);
    const uint32_t mods[3] = {rgb(255, 255, 255), rgb(128, 128, 128), rgb(240, 60, 200)};
    for (int i = 0; i < 8; ++i) {
      const int depth = i % 3;
      const int pw = draw_corpus::tpage(draw_corpus::page_of_depth(depth), 0, mode, depth);
      const int cw = draw_corpus::clut_of_depth(depth);
      if (i == 3) b.mask(1, 0);
      if (i == 4) b.mask(0, 1);
      const int v[6] = {20 + 6 * i, 20 + 4 * i, 150 + 3 * i, 30, 40, 170 - 5 * i};
      const int uv[6] = {0, 0, 60, 4, 6, 62};
      b.textured(false, true, i == 5, mods[i % 3], v, uv, cw, pw);
      const int q[8] = {60 - 4 * i, 50, 190, 60 + 2 * i, 50, 180, 200 - 3 * i, 200};
      const int quv[8] = {2, 1, 63, 0, 0, 63, 61, 60};
      b.textured(true, true, false, mods[(i + 1) % 3], q, quv, cw, pw);
      b.sprite(mods[(i + 2) % 3], true, false, 0, 30 + 9 * i, 40 + 7 * i, 3, 5, cw, 48, 40);
    }
    b.mask(0, 0);
    const draw_corpus::Case c = b.take();
    const Result want = run_on(&SW_BACKEND, c);
    const Result got = run_on(&VK_BACKEND, c);
    EXPECT_EQ(draw_corpus::compare(c, want.vram, got.vram), "");
    const vk_window::Image target = vk_window::read_target();
    ASSERT_FALSE(target.px.empty());
    int between = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const uint32_t p = target.at(x, y);
        between += ((p & 0x070707u) != 0 || (p & 0xFFu) > 248 || ((p >> 8) & 0xFFu) > 248 ||
                    (p >> 16) > 248);
      }
    EXPECT_EQ(between, 0) << "pixels between 5-bit steps";
  }
}

// Perspective weights of zero or below leave nothing to divide by: such a
// triangle draws affine, as the rasteriser draws it, whichever vertex holds
// the weight. Usable weights draw a different picture, so the affine
// answer is not met by chance.
TEST_F(VkDraw, PerspectiveWeightsAtOrBelowZeroDrawAffineAsTheRasteriserDoes) {
  ASSERT_TRUE(up(1));
  draw_corpus::Builder b("perspective_weights");
  b.env_reset();
  draw_corpus::upload_textures(b);
  const draw_corpus::Case c = b.take();
  const int page = draw_corpus::tpage(draw_corpus::kPage15, 0, 0, 2);
  auto draw = [&](const GrBackend* table, int valid, float q0, float q1, float q2) {
    run_on(table, c);
    gr_set_color_modulation(128, 128, 128, 0);
    gr_set_perspective_triangle(valid, q0, q1, q2);
    gr_draw_textured_triangle(20, 300, 0, 0, 230, 310, 62, 3, 40, 500, 5, 63, 0, 0, page);
    if (table == &VK_BACKEND) vk_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    return std::vector<uint16_t>(v, v + 1024 * 512);
  };
  auto words_off = [](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
  };
  const std::vector<uint16_t> affine = draw(&SW_BACKEND, 0, 0.0f, 0.0f, 0.0f);
  EXPECT_GT(words_off(affine, draw(&SW_BACKEND, 1, 1.0f, 0.125f, 0.5f)), 100);
  const float cases[][3] = {{1.0f, 0.0f, 0.5f}, {-0.25f, 1.0f, 1.0f}, {1.0f, 0.5f, -1.0f}, {0.0f, 0.0f, 0.0f}};
  for (const auto& q : cases) {
    SCOPED_TRACE(testing::Message() << q[0] << " " << q[1] << " " << q[2]);
    EXPECT_EQ(words_off(affine, draw(&SW_BACKEND, 1, q[0], q[1], q[2])), 0);
    EXPECT_EQ(words_off(affine, draw(&VK_BACKEND, 1, q[0], q[1], q[2])), 0);
  }
}

TEST_F(VkDraw, RingsAndBatchesFlushForTheirReasonsOnly) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 1023, 511);
  vk_renderer_sync_cpu();
  // The same draw area twice keeps the batch (flat triangles are exact
  // ones, on the textured ring).
  gr_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x001F);
  const uint32_t queued = s_tcount;
  EXPECT_GE(queued, 3u);
  uint64_t b0 = s_vk_batches;
  gr_set_draw_area(0, 0, 1023, 511);
  EXPECT_EQ(s_vk_batches, b0);
  EXPECT_EQ(s_tcount, queued);
  // A mask-check change alone splits two flat triangles.
  gr_set_mask_bits(0, 1);
  gr_draw_flat_triangle(8, 0, 12, 0, 8, 4, 0x03E0);
  EXPECT_EQ(s_vk_batches, b0 + 1);
  gr_set_mask_bits(0, 0);
  vk_renderer_sync_cpu();

  // Semi-transparent textured triangles share a batch, an overlapping one
  // in a later layer of it; an opaque one after them starts a new one.
  const int page = draw_corpus::tpage(draw_corpus::kPage15, 0, 1, 2);
  gr_set_color_modulation(128, 128, 128, 0);
  gr_set_semi_transparency(1, 1);
  b0 = s_vk_batches;
  gr_draw_textured_triangle(200, 200, 0, 0, 220, 200, 8, 0, 200, 220, 0, 8, 0, 0, page);
  gr_draw_textured_triangle(300, 200, 0, 0, 320, 200, 8, 0, 300, 220, 0, 8, 0, 0, page);
  EXPECT_EQ(s_vk_batches, b0) << "apart: one batch";
  gr_draw_textured_triangle(205, 205, 0, 0, 225, 205, 8, 0, 205, 225, 0, 8, 0, 0, page);
  EXPECT_EQ(s_vk_batches, b0) << "overlapping: the same batch, a layer above";
  gr_set_semi_transparency(0, 0);
  gr_draw_textured_triangle(400, 200, 0, 0, 420, 200, 8, 0, 400, 220, 0, 8, 0, 0, page);
  EXPECT_EQ(s_vk_batches, b0 + 1);
  vk_renderer_sync_cpu();

  // A flat rectangle is six vertices: 10922 fill 65532 of the 65536; the
  // next one flushes and syncs, and the colours land in queue order.
  const uint32_t syncs0 = s_perf_cur.sync;
  b0 = s_vk_batches;
  for (int i = 0; i < 10922; ++i) gr_draw_flat_rect(i % 2, 100, 1, 1, i % 2 ? 0x7C00 : 0x001F);
  EXPECT_EQ(s_vk_batches, b0);
  EXPECT_EQ(s_vcount, 65532u);
  gr_draw_flat_rect(0, 100, 1, 1, 0x03E0);
  EXPECT_EQ(s_vk_batches, b0 + 1);
  EXPECT_EQ(s_perf_cur.sync, syncs0 + 1);
  EXPECT_EQ(s_vbase, 0u);
  EXPECT_EQ(s_vcount, 6u);
  EXPECT_EQ(word_at(0, 100), 0x03E0);
  EXPECT_EQ(word_at(1, 100), 0x7C00);

  // A 65th copy between syncs syncs first.
  vk_renderer_sync_cpu();
  const uint32_t before = s_perf_cur.sync;
  for (int i = 0; i < 64; ++i) gr_copy_rect(0, 0, 16, 16 + i, 4, 1);
  EXPECT_EQ(s_perf_cur.sync, before);
  gr_copy_rect(0, 0, 16, 80, 4, 1);
  EXPECT_EQ(s_perf_cur.sync, before + 1);
}

TEST_F(VkDraw, UploadQueueHoldsSixtyFourAndReadsFollowTheRule) {
  ASSERT_TRUE(up(1));
  vk_renderer_sync_cpu();
  for (int i = 0; i < 64; ++i) gr_vram_write((i % 32) * 4, (i / 32) * 4 + 200, 0x1234);
  EXPECT_EQ(s_up_nrects, 64);
  const uint32_t uploads = s_perf_cur.upload;
  gr_vram_write(500, 300, 0x4321);
  EXPECT_EQ(s_up_nrects, 1);
  EXPECT_EQ(s_perf_cur.upload, uploads + 1);

  // Queued only: the CPU copy answers without a read-back.
  vk_renderer_sync_cpu();
  gr_vram_write(600, 300, 0x5555);
  uint16_t* v = gpu_get_vram();
  v[300 * 1024 + 600] = 0x0777;  // a word the GPU images do not have
  const uint32_t syncs = s_perf_cur.sync;
  EXPECT_EQ(gr_vram_read(600, 300), 0x0777);
  EXPECT_EQ(s_perf_cur.sync, syncs) << "a queued upload does not read back";
  // Flushed: the read-back returns the uploaded words.
  flush_cpu_upload();
  v[300 * 1024 + 600] = 0;
  EXPECT_EQ(gr_vram_read(600, 300), 0x0777);
  EXPECT_EQ(gr_vram_read(500, 300), 0x4321);

  // A read right after a draw still in its batch sees it.
  vk_renderer_sync_cpu();
  gr_draw_flat_rect(650, 300, 2, 2, 0x7C1F);
  EXPECT_EQ(gr_vram_read(651, 301), 0x7C1F);

  // Netplay: the dirt is cleared, nothing read.
  gr_draw_flat_rect(700, 300, 4, 4, 0x001F);
  flush_geometry();
  gl_fakes::netplay = 1;
  EXPECT_EQ(gr_vram_read(701, 301), 0);
  EXPECT_EQ(s_gpu_dirty, 0);
  gl_fakes::netplay = -1;

  // Transfer-out wraps at both edges.
  const uint16_t px[4] = {1, 2, 3, 4};
  gr_vram_transfer_in(1022, 511, 4, 1, px);
  gr_vram_transfer_in(1022, 0, 4, 1, px);
  uint16_t out[8] = {};
  gr_vram_transfer_out(1022, 511, 4, 2, out);
  const uint16_t want[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST_F(VkDraw, TwentyFourBitFramesOnTheBandStayOutAndTransitionsUploadTheQueue) {
  ASSERT_TRUE(up(1));
  vk_renderer_sync_cpu();
  // A CPU write queued in 15-bit mode survives entering 24-bit mode: it is
  // uploaded, not dropped, so the next read-back keeps it.
  gr_vram_write(900, 400, 0x1357);
  ASSERT_EQ(s_up_nrects, 1);
  gpu_write_gp1(0x08000011);  // 320 wide, 24-bit
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  ASSERT_TRUE(d.depth24);
  const uint32_t uploads = s_perf_cur.upload;
  gr_vram_write(901, 400, 0x0001);
  EXPECT_EQ(s_perf_cur.upload, uploads + 1);
  EXPECT_EQ(s_depth24_skip_up, 1);
  gpu_get_vram()[400 * 1024 + 900] = 0;
  gr_draw_flat_rect(0, 500, 1, 1, 0x001F);  // makes the GPU images dirty
  EXPECT_EQ(gr_vram_read(900, 400), 0x1357);

  // A movie frame on the displayed band is not queued; a full-VRAM one is.
  flush_cpu_upload();
  const int frame_w = (3 * d.width + 1) >> 1;
  std::vector<uint16_t> frame(static_cast<size_t>(frame_w) * std::max(d.height, 1), 0x2222);
  gr_vram_transfer_in(d.display_x, d.display_y, frame_w, std::max(d.height, 1), frame.data());
  EXPECT_EQ(s_up_nrects, 0) << d.width << "x" << d.height;
  std::vector<uint16_t> all(1024 * 512, 0x3333);
  gr_vram_transfer_in(0, 0, 1024, 512, all.data());
  EXPECT_EQ(s_up_nrects, 1);

  // Leaving 24-bit mode uploads what is queued too.
  gpu_write_gp1(0x08000001);
  gr_vram_write(902, 400, 0x0002);
  EXPECT_EQ(s_depth24_skip_up, 0);
  EXPECT_EQ(s_up_nrects, 1);
  EXPECT_EQ(gr_vram_read(10, 10), 0x3333);
}

TEST(VkPresentRect, PicturesFitTheSwapchainAsPureFunctions) {
  const struct {
    const char* what;
    VkPicRect got, want;
  } cases[] = {
      {"4:3 in 1920x1080", vk_picture_rect(1920, 1080, 4, 3), {240, 0, 1440, 1080}},
      {"16:9 in 1920x1080", vk_picture_rect(1920, 1080, 16, 9), {0, 0, 1920, 1080}},
      {"4:3 in 1280x1024", vk_picture_rect(1280, 1024, 4, 3), {0, 32, 1280, 960}},
      {"no aspect is 4:3", vk_picture_rect(1920, 1080, 0, 9), {240, 0, 1440, 1080}},
      {"wide 424 offset 52", vk_wide_picture_rect(1920, 1080, 424, 52), {6, 0, 1908, 1080}},
      {"112 CPU lines", vk_cpu_picture_rect(1920, 1080, 4, 3, 112), {240, 288, 1440, 504}},
      {"one CPU line", vk_cpu_picture_rect(320, 240, 4, 3, 1), {0, 119, 320, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.x, c.want.x) << c.what;
    EXPECT_EQ(c.got.y, c.want.y) << c.what;
    EXPECT_EQ(c.got.w, c.want.w) << c.what;
    EXPECT_EQ(c.got.h, c.want.h) << c.what;
  }
}

// The presented picture, read back through the probe: B, G, R, A bytes.
std::vector<uint8_t> g_presented;
VkBuffer g_probe_buf = VK_NULL_HANDLE;
VkDeviceMemory g_probe_mem = VK_NULL_HANDLE;
void* g_probe_map = nullptr;

// An OSD image wider than the swapchain, copied by the probe when set.
std::vector<uint32_t> g_wide_osd;

void probe(VkCommandBuffer cb, VkImage image) {
  if (!g_wide_osd.empty())
    vk_osd_copy_rect(cb, image, g_wide_osd.data(), 400, 2, 0, 0, 0);
  vk_window::copy_presented(cb, image, g_probe_buf);
}

// A pixel of the last 320-wide present as 0xRRGGBB, once the copy is done.
uint32_t pixel(int x, int y) {
  p_vkQueueWaitIdle(s_queue);
  return vk_window::presented_rgb(g_probe_map, 320, x, y);
}

TEST_F(VkDraw, PresentsPutThePictureInItsRectangleOnBlack) {
  ASSERT_TRUE(up(1));
  ASSERT_EQ(s_sc_extent.width, 320u);
  ASSERT_EQ(s_sc_extent.height, 240u);
  const size_t bytes = 320 * 240 * 4;
  ASSERT_EQ(make_staging(bytes, &g_probe_buf, &g_probe_mem, &g_probe_map), 1);
  vk_present_probe = probe;
  gr_set_draw_area(0, 0, 1023, 511);
  gr_draw_flat_rect(0, 0, 320, 240, 0x001F);  // red, still in its batch
  vk_renderer_set_display_aspect(16, 9);      // 320x180 at y 30
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
  EXPECT_EQ(pixel(160, 120), 0xF80000u);
  EXPECT_EQ(pixel(160, 10), 0u);
  EXPECT_EQ(pixel(160, 235), 0u);
  EXPECT_EQ(s_ovl_pic.y, 30);
  // Pinned, the same present fills the 4:3 swapchain.
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
  EXPECT_EQ(pixel(160, 10), 0xF80000u);

  // A CPU picture of 2x2; a null one presents black.
  const uint32_t argb[4] = {0x00FF00, 0x00FF00, 0x00FF00, 0x00FF00};
  vk_renderer_set_display_aspect(4, 3);
  vk_renderer_present_cpu(argb, 2, 2, 0, 0);
  EXPECT_EQ(pixel(160, 119), 0x00FF00u);  // two lines of 240: 2 high, centred
  EXPECT_EQ(pixel(160, 10), 0u);
  vk_renderer_present_cpu(nullptr, 2, 2, 0, 0);
  EXPECT_EQ(pixel(160, 119), 0u);
  vk_renderer_present_blank();
  EXPECT_EQ(pixel(0, 0), 0u);
  vk_present_probe = nullptr;
  staging_release(g_probe_buf, g_probe_mem);
}

// On a CPU device a nearest picture at a whole multiple of its size is
// repeated on the CPU instead of blitted: the swapchain holds the blit's
// bytes, alpha included, at every multiple and offset; a size that is no
// whole multiple blits either way.
TEST_F(VkDraw, RepeatedPicturesEqualTheBlitByteForByte) {
  ASSERT_TRUE(up(1));
  ASSERT_TRUE(s_sc_repeats) << "lavapipe runs on the CPU and its swapchain is 8-bit unorm";
  const size_t bytes = 320 * 240 * 4;
  ASSERT_EQ(make_staging(bytes, &g_probe_buf, &g_probe_mem, &g_probe_map), 1);
  vk_present_probe = probe;
  gr_set_draw_area(0, 0, 1023, 511);
  // Every word of the 160x120 source its own, mask bits included.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) gr_vram_write(8 + x, 4 + y, (x * 37 + y * 1031) & 0xFFFF);
  flush_cpu_upload();
  const struct {
    int x, y, w, h, aspect_num, aspect_den;
  } cases[] = {
      {8, 4, 320, 240, 4, 3},  // once
      {8, 4, 160, 120, 4, 3},  // twice
      {8, 4, 80, 60, 4, 3},    // four times
      {21, 9, 64, 48, 4, 3},   // five times, odd place
      {8, 4, 160, 120, 16, 9}, // 320x180 from 120 lines: blitted
  };
  for (const auto& c : cases) {
    vk_renderer_set_display_aspect(c.aspect_num, c.aspect_den);
    std::vector<uint8_t> got[2];
    for (int blit_only = 0; blit_only < 2; ++blit_only) {
      vk_present_blit_only = blit_only != 0;
      EXPECT_EQ(vk_renderer_present_vram(c.x, c.y, c.w, c.h, 0, 0), 1);
      p_vkQueueWaitIdle(s_queue);
      const uint8_t* p = static_cast<const uint8_t*>(g_probe_map);
      got[blit_only].assign(p, p + bytes);
    }
    vk_present_blit_only = false;
    size_t differ = 0, coloured = 0;
    for (size_t i = 0; i < bytes; ++i) differ += got[0][i] != got[1][i];
    for (size_t i = 0; i < bytes; i += 4) coloured += (got[0][i] | got[0][i + 1] | got[0][i + 2]) != 0;
    EXPECT_EQ(differ, 0u) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    EXPECT_GT(coloured, 10000u) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
  vk_renderer_set_display_aspect(4, 3);
  vk_present_probe = nullptr;
  staging_release(g_probe_buf, g_probe_mem);
}

// A 2x2 half-transparent white guest overlay at guest (160, 120), drawn
// only while the test asks (the registry keeps it for the process).
const uint32_t kOverlay[4] = {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF};
vk_window::ShownOverlay g_overlay{false, kOverlay, 2, 2, 160, 120};

TEST_F(VkDraw, GuestOverlaysBlendAtTheirScaledPlaceAndOsdCopiesAreCropped) {
  ASSERT_TRUE(up(1));
  ASSERT_EQ(s_ovl_ready, 1);
  PsxGuestOverlay o = vk_window::shown_record<&g_overlay>();
  ASSERT_EQ(psx_guest_overlay_register(&o), 1);
  ASSERT_EQ(make_staging(320 * 240 * 4, &g_probe_buf, &g_probe_mem, &g_probe_map), 1);
  void* osd_map = nullptr;
  ASSERT_EQ(make_staging(400 * 2 * 4, &s_osd_buf, &s_osd_mem, &osd_map), 1);
  s_osd_map = osd_map;
  s_osd_cap = 400 * 2 * 4;
  vk_present_probe = probe;
  gr_set_draw_area(0, 0, 1023, 511);
  gr_draw_flat_rect(0, 0, 320, 240, 0x001F);
  vk_renderer_set_display_aspect(4, 3);
  g_overlay.on = true;
  g_wide_osd.assign(400 * 2, 0xFF00FF00u);
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
  const uint32_t blended = pixel(161, 121);
  EXPECT_NEAR(static_cast<int>((blended >> 8) & 255), 128, 2) << std::hex << blended;
  EXPECT_NEAR(static_cast<int>(blended >> 16), 252, 3) << std::hex << blended;
  EXPECT_EQ(pixel(163, 121), 0xF80000u);
  EXPECT_EQ(pixel(319, 1), 0x00FF00u) << "the OSD image is cropped at the right edge";
  EXPECT_EQ(pixel(319, 2), 0xF80000u);
  g_overlay.on = false;
  g_wide_osd.clear();
  vk_present_probe = nullptr;
  staging_release(g_probe_buf, g_probe_mem);
}

// The front end's toast and volume bar come with every present, at the
// places the OpenGL presentation gives them, blended by their alpha over
// the black frame.
TEST_F(VkDraw, PresentsCarryTheToastsAndTheVolumeBar) {
  ASSERT_TRUE(up(1));
  ASSERT_EQ(s_ovl_ready, 1);
  ASSERT_EQ(make_staging(320 * 240 * 4, &g_probe_buf, &g_probe_mem, &g_probe_map), 1);
  vk_present_probe = probe;
  host_osd_push("Saved to slot 1", 5000);
  host_osd_show_volume(60, 5000);
  vk_renderer_present_blank();
  p_vkQueueWaitIdle(s_queue);
  struct Img {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
  } toast, bar;
  ASSERT_EQ(host_osd_image(&toast.px, &toast.w, &toast.h), 1);
  ASSERT_EQ(host_osd_volume_image(&bar.px, &bar.w, &bar.h), 1);
  // Placed as the OpenGL presentation places them in a 320x240 window.
  const int m = 8;
  const int tx = m, ty = m + psx_video_menu_bar_px(320, 240);
  const int bx = bar.w + m < 320 ? 320 - bar.w - m : m, by = bar.h < 240 ? (240 - bar.h) / 2 : m;
  int checked = 0;
  for (const auto& [img, ox, oy] : {std::tuple<const Img&, int, int>{toast, tx, ty},
                                    std::tuple<const Img&, int, int>{bar, bx, by}}) {
    int seen = 0;
    for (int y = 0; y < img.h && seen < 16; y += 3)
      for (int x = 0; x < img.w && seen < 16; x += 5) {
        const uint32_t c = img.px[y * img.w + x];
        const int a = static_cast<int>(c >> 24);
        if (!a || ox + x >= 320 || oy + y >= 240) continue;
        const uint32_t got = pixel(ox + x, oy + y);
        for (int sh : {0, 8, 16})
          EXPECT_NEAR(static_cast<int>((got >> sh) & 255),
                      static_cast<int>((c >> sh) & 255) * a / 255, 2)
              << x << "," << y << " " << std::hex << c << " " << got;
        ++seen;
      }
    EXPECT_GT(seen, 0);
    checked += seen;
  }
  EXPECT_GT(checked, 0);
  vk_present_probe = nullptr;
  staging_release(g_probe_buf, g_probe_mem);
}

}  // namespace
