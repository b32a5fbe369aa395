// The Vulkan back end's native-wide surfaces and wide present on lavapipe
// under Xvfb, with the validation layer on (every test expects no message):
// the surface lifecycle, batches mirrored also inside the canonical band
// (the band of the surface equals the internal target pixel for pixel, at
// scales 1 and 2, blending included), a full-width flat rectangle filling
// the margins, the read-back format, the empty dump slot; the wide present's
// picture read back from the swapchain with a guest overlay moved by the
// margin; a resized window dropping one frame; no staging buffer made after
// warm-up; pixels the take-over path draws on the CPU shown on the surface;
// backdrop primitives under any backdrop stretch setting covering the
// columns the software wide pass gives them unstretched.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_wide.h"
#include "tests/gpu/draw_corpus.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/gpu/window/vk_validation.h"
#include "tests/gpu/window/vk_window.h"
#include "ui/host_osd.h"

namespace vk_fakes {
extern bool acquire_out_of_date;  // vk_setup_test.cpp
}

namespace {

vk_window::SuiteWindow g_suite;
SDL_Window*& g_window = g_suite.window;

std::string new_validation_messages() { return g_suite.fresh_messages(); }

constexpr int kW = 424, kM = 52, kCW = kW - 2 * kM;

using vk_window::Image;
using vk_window::read_target;

// The whole surface of a base through the read-back slot.
Image read_surface(int base) {
  Image im;
  im.w = s_wide_w * s_scale;
  im.h = 512 * s_scale;
  im.px.assign(static_cast<size_t>(im.w) * im.h, 0);
  const int n = vkb_render_wide_display(im.px.data(), im.w * 4, base, 0, 512);
  if (n != im.w * im.h) im.px.clear();
  return im;
}

// The swapchain image of each present, copied into a buffer the test reads.
VkBuffer g_probe_buf = VK_NULL_HANDLE;
VkDeviceMemory g_probe_mem = VK_NULL_HANDLE;
void* g_probe_map = nullptr;
uint32_t g_probe_w = 0;
int g_probes = 0;

void probe(VkCommandBuffer cb, VkImage image) {
  vk_window::copy_presented(cb, image, g_probe_buf);
  g_probe_w = s_sc_extent.width;
  ++g_probes;
}

// A presented pixel as 0xRRGGBB (the swapchain is B8G8R8A8).
uint32_t presented(int x, int y) {
  p_vkQueueWaitIdle(s_queue);
  return vk_window::presented_rgb(g_probe_map, g_probe_w, x, y);
}

// Waits until toasts and the volume bar that earlier suites showed have
// run out, so that presented pixels are the picture's.
bool osd_quiet() {
  for (int waited = 0; waited < 8000; waited += 50) {
    if (!host_osd_image(nullptr, nullptr, nullptr) &&
        !host_osd_volume_image(nullptr, nullptr, nullptr))
      return true;
    SDL_Delay(50);
  }
  return false;
}

class VkWide : public vk_window::DrawingSuite<&g_suite> {
 protected:
  static void SetUpTestSuite() { g_suite.open("vk_wide", "vk wide test", SDL_WINDOW_RESIZABLE); }
  void TearDown() override {
    vk_fakes::acquire_out_of_date = false;
    vk_present_probe = nullptr;
    if (g_probe_buf) staging_release(g_probe_buf, g_probe_mem);
    g_probe_buf = VK_NULL_HANDLE;
    g_probe_mem = VK_NULL_HANDLE;
    vk_renderer_shutdown();
    s_wide_w = s_wide_off = 0;
    vkb_set_scale(1);
    gr_set_backend(0);
    s_cpu_vram = nullptr;
    SDL_SetWindowSize(g_window, 320, 240);
    EXPECT_EQ(new_validation_messages(), "");
  }
  static void probe_on() {
    ASSERT_TRUE(osd_quiet());
    ASSERT_EQ(make_staging(1024 * 1024 * 4, &g_probe_buf, &g_probe_mem, &g_probe_map), 1);
    vk_present_probe = probe;
  }
};

TEST_F(VkWide, SurfacesLiveFromTargetToWidthChangeAndShutdown) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 319, 239);
  gr_wide_configure(kW, kM);
  EXPECT_EQ(s_wide_w, kW);
  EXPECT_EQ(s_wide_off, kM);
  EXPECT_EQ(s_wide[0].img, nullptr) << "surfaces appear on demand";
  gr_wide_set_target(0);
  ASSERT_EQ(s_wide_cur, 0);
  EXPECT_EQ(s_wide[0].base, 0);
  const VkImage first = s_wide[0].img;
  ASSERT_NE(first, nullptr);

  // The stored width and margin, or the current base, again: no flush.
  gr_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x001F);
  const uint32_t queued = s_tcount;  // flat triangles go on the textured ring
  EXPECT_GE(queued, 3u);
  gr_wide_configure(kW, kM);
  gr_wide_set_target(0);
  EXPECT_EQ(s_tcount, queued);
  // A new margin with the same width keeps the surface (and flushes).
  gr_wide_configure(kW, 40);
  EXPECT_EQ(s_tcount, 0u);
  EXPECT_EQ(s_wide[0].img, first);
  EXPECT_EQ(s_wide_cur, 0);
  gr_wide_configure(kW, kM);

  // Four bases get a surface each; a fifth gets none and nothing is
  // evicted; the first base finds its own again.
  const int bases[4] = {0, 320, 640, 128};
  for (int i = 0; i < 4; ++i) {
    gr_wide_set_target(bases[i]);
    EXPECT_EQ(s_wide_cur, i) << bases[i];
    EXPECT_EQ(s_wide[i].base, bases[i]);
  }
  gr_wide_set_target(700);
  EXPECT_EQ(s_wide_cur, -1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s_wide[i].base, bases[i]);
  gr_wide_set_target(0);
  EXPECT_EQ(s_wide_cur, 0);
  EXPECT_EQ(s_wide[0].img, first);
  gr_wide_disable_target();
  EXPECT_EQ(s_wide_cur, -1);

  // Reads: no surface for that base is 0 pixels; rows are clipped.
  std::vector<uint32_t> out(kW * 512, 0);
  EXPECT_EQ(gr_render_wide_display(out.data(), kW * 4, 700, 0, 10), 0);
  EXPECT_EQ(gr_render_wide_display(out.data(), kW * 4, 0, 500, 20), kW * 12);
  // The dump slot is empty: the dispatcher answers 0.
  int w = -1, h = -1;
  EXPECT_EQ(gr_wide_dump_full(out.data(), int(out.size()), &w, &h, 0), 0);
  EXPECT_EQ(gr_wide_dump_full(out.data(), 0, nullptr, nullptr, 0), 0);

  // Another width frees every surface; a configuration of 0 stores 0.
  gr_wide_set_target(0);
  gr_wide_configure(kW + 2, kM);
  for (const VkWideSlot& s : s_wide) {
    EXPECT_EQ(s.img, nullptr);
    EXPECT_EQ(s.base, -1);
  }
  EXPECT_EQ(s_wide_cur, -1);
  gr_wide_set_target(0);
  EXPECT_EQ(s_wide_cur, 0);
  gr_wide_configure(0, 0);
  EXPECT_EQ(s_wide_w, 0);
  EXPECT_EQ(s_wide[0].img, nullptr);
  gr_wide_set_target(0);
  EXPECT_EQ(s_wide_cur, -1) << "not configured: no surface";

  // The shutdown frees what exists.
  gr_wide_configure(kW, kM);
  gr_wide_set_target(320);
  ASSERT_NE(s_wide[0].img, nullptr);
  vk_renderer_shutdown();
  EXPECT_EQ(s_wide[0].img, nullptr);
  EXPECT_EQ(s_wide[0].fb, nullptr);
  EXPECT_EQ(s_wide_cur, -1);
  // Not ready: the target is none, clears and reads do nothing.
  gr_wide_set_target(0);
  EXPECT_EQ(s_wide_cur, -1);
  EXPECT_EQ(gr_render_wide_display(out.data(), kW * 4, 0, 0, 10), 0);

  // At scale 2 a read of rows 500..519 gives W*2 x 24 pixels.
  ASSERT_TRUE(up(2));
  gr_wide_configure(kW, kM);
  gr_wide_set_target(0);
  out.assign(kW * 2 * 24, 0);
  EXPECT_EQ(gr_render_wide_display(out.data(), kW * 2 * 4, 0, 500, 20), kW * 2 * 24);
}

// A scene of every kind of batch, partly beyond the band: every pixel of
// the band of the surface equals the internal target's, and what lies
// beyond the band on the left reaches the margin only.
TEST_F(VkWide, EveryBatchIsMirroredAlsoInsideTheBand) {
  for (int S : {1, 2}) {
    SCOPED_TRACE(S);
    ASSERT_TRUE(up(S));
    const int base = 320;
    gr_set_draw_area(base, 0, base + kCW - 1, 239);
    gr_wide_configure(kW, kM);
    gr_wide_set_target(base);
    ASSERT_EQ(s_wide_cur, 0);
    // A 16x16 15-bit texture with the STP bit on half the texels.
    std::vector<uint16_t> tex(16 * 16);
    for (int i = 0; i < 256; ++i)
      tex[i] = static_cast<uint16_t>(((i * 7) & 0x7FFF) | (i % 3 ? 0x8000 : 0) | 1);
    gr_vram_transfer_in(draw_corpus::kPage15 * 64, 0, 16, 16, tex.data());
    const int page = draw_corpus::tpage(draw_corpus::kPage15, 0, 0, 2);
    const uint64_t wide0 = s_perf_cur.wide, batches0 = s_vk_batches;
    gr_draw_flat_triangle(base + 10, 10, base + 100, 12, base + 14, 100, 0x001F);
    gr_draw_gouraud_triangle(base + 120, 20, 0x7C00, base + 200, 30, 0x03E0, base + 150, 110,
                             0x001F);
    gr_draw_line(base + 5, 200, base + 300, 230, 0x7FFF);
    gr_set_color_modulation(128, 128, 128, 0);
    gr_draw_textured_rect(base + 30, 120, 16, 16, 0, 0, 0, 0, page);
    gr_set_color_modulation(100, 160, 60, 0);
    gr_draw_textured_triangle(base + 60, 120, 0, 0, base + 90, 125, 15, 0, base + 64, 150, 0,
                              15, 0, 0, page);
    // Semi-transparent: textured over the red triangle, flat over the
    // Gouraud one.
    gr_set_semi_transparency(1, 0);
    gr_draw_shaded_textured_triangle(base + 12, 20, 0, 0, 0x808080, base + 80, 24, 15, 0,
                                     0x4080C0, base + 20, 80, 0, 15, 0xFF8000, 0, 0, page, 0);
    gr_set_semi_transparency(1, 1);
    gr_draw_flat_rect(base + 130, 40, 50, 30, 0x2108);
    gr_set_semi_transparency(0, 0);
    // Reaching beyond the band on the left.
    gr_draw_flat_triangle(base - 40, 150, base + 60, 150, base - 40, 200, 0x7C00);
    const Image target = read_target();
    const Image surf = read_surface(base);
    ASSERT_FALSE(surf.px.empty());
    // Six batches: the first two triangles, the line, the textured
    // rectangle and triangle, each semi-transparent primitive, the last
    // triangle.
    EXPECT_GE(s_vk_batches - batches0, 6u);
    EXPECT_GE(s_perf_cur.wide - wide0, s_vk_batches - batches0) << "one mirror per flushed batch";
    int differ = 0;
    for (int y = 0; y < 240 * S; ++y)
      for (int x = 0; x < kCW * S; ++x)
        if (surf.at(kM * S + x, y) != target.at(base * S + x, y) && ++differ <= 5)
          ADD_FAILURE() << "band pixel " << x << "," << y << ": surface " << std::hex
                        << surf.at(kM * S + x, y) << " target " << target.at(base * S + x, y);
    EXPECT_EQ(differ, 0);
    // Drawn parts, so that the comparison is not one of two blank images.
    EXPECT_EQ(target.at((base + 20) * S, 90 * S), 0xF80000u);
    EXPECT_NE(target.at((base + 150) * S, 60 * S), 0u);
    // Left margin: the blue triangle at surface columns M - 40 .. M - 1;
    // the target left of the band holds none of it.
    EXPECT_EQ(surf.at((kM - 30) * S, 160 * S), 0x0000F8u);
    EXPECT_EQ(target.at((base - 30) * S, 160 * S), 0u);
    EXPECT_EQ(surf.at((kM - 30) * S, 100 * S), 0u);
    EXPECT_EQ(surf.at((kW - 10) * S, 160 * S), 0u) << "nothing reached the right margin";
    vk_renderer_shutdown();
  }
}

// A flat rectangle over the whole band goes into the internal target
// alone and across the full surface width of its rows, once: blended
// twice, the band would be twice as bright.
TEST_F(VkWide, AFullWidthFlatRectangleFillsTheMargins) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, kCW - 1, 239);
  gr_wide_configure(kW, kM);
  gr_wide_set_target(0);
  gr_draw_flat_triangle(10, 10, 40, 10, 10, 40, 0x03E0);  // queued before: drawn first
  gr_draw_flat_rect(0, 0, kCW, 200, 0x001F);
  Image surf = read_surface(0);
  Image target = read_target();
  ASSERT_FALSE(surf.px.empty());
  for (int x : {0, kM - 1, kM, kM + 15, kM + kCW - 1, kM + kCW, kW - 1})
    for (int y : {0, 15, 199}) EXPECT_EQ(surf.at(x, y), 0xF80000u) << x << "," << y;
  EXPECT_EQ(surf.at(0, 200), 0u);
  EXPECT_EQ(target.at(15, 15), 0xF80000u);
  EXPECT_EQ(target.at(kCW, 15), 0u) << "the internal target keeps the draw area";

  // Additive, over black: one step of 8 in the band and the margins alike.
  gr_wide_clear(0, 0, 512, 0);
  gr_fill_rect(0, 0, 1024, 512, 0);
  gr_set_semi_transparency(1, 1);
  gr_draw_flat_rect(-8, 0, kCW + 16, 100, 0x0008);
  gr_set_semi_transparency(0, 0);
  surf = read_surface(0);
  target = read_target();
  for (int x : {0, kM + 100, kW - 1}) EXPECT_EQ(surf.at(x, 50), 0x400000u) << x;
  EXPECT_EQ(target.at(100, 50), 0x400000u);
  // A rectangle short of the band is an ordinary batch, mirrored.
  gr_draw_flat_rect(1, 150, kCW - 1, 10, 0x7C00);
  surf = read_surface(0);
  EXPECT_EQ(surf.at(kM + 5, 155), 0x0000F8u);
  EXPECT_EQ(surf.at(kM - 1, 155), 0u);
}

// Clears follow the colour and mask rule; read-back pixels are 0xFFRRGGBB
// whatever the mask bit.
TEST_F(VkWide, ClearsAndReadBackFormat) {
  ASSERT_TRUE(up(1));
  gr_wide_configure(kW, kM);
  gr_wide_clear(0, 0, 240, 0x001F);     // red, mask clear
  gr_wide_clear(0, 100, 20, 0xFC00);    // blue, mask set
  gr_wide_clear_margins(0, 10, 5, 0x03E0, 3);
  gr_wide_clear_margins(0, 20, 5, 0x03E0, 1);
  std::vector<uint32_t> row(kW, 0);
  struct Case {
    int x, y;
    uint32_t want;
  } cases[] = {{kM, 0, 0xFFFF0000u},       {kW - 1, 239, 0xFFFF0000u}, {5, 105, 0xFF0000FFu},
               {0, 12, 0xFF00FF00u},       {kW - 1, 12, 0xFF00FF00u},  {kM, 12, 0xFFFF0000u},
               {kM - 1, 12, 0xFF00FF00u},  {kW - kM, 12, 0xFF00FF00u}, {kW - kM - 1, 12, 0xFFFF0000u},
               {0, 22, 0xFF00FF00u},       {kW - 1, 22, 0xFFFF0000u},  {0, 240, 0xFF000000u}};
  for (const Case& c : cases) {
    ASSERT_EQ(gr_render_wide_display(row.data(), kW * 4, 0, c.y, 1), kW);
    EXPECT_EQ(row[c.x], c.want) << c.x << "," << c.y << " " << std::hex << row[c.x];
  }
  // Without a margin, margin clears do nothing.
  gr_wide_configure(kW, 0);
  gr_wide_clear_margins(0, 0, 10, 0x03E0, 3);
  ASSERT_EQ(gr_render_wide_display(row.data(), kW * 4, 0, 5, 1), kW);
  EXPECT_EQ(row[0], 0xFFFF0000u);
}

// A 2x2 opaque white guest overlay at guest (0, 100), shown only while the
// test asks.
const uint32_t kWhite[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
vk_window::ShownOverlay g_overlay{false, kWhite, 2, 2, 0, 100};

TEST_F(VkWide, TheWidePresentShowsTheSurfaceInItsProportions) {
  // The pure rule: 424 wide with offset 52 in 1920x1080 is 1908x1080.
  const VkPicRect r = vk_wide_picture_rect(1920, 1080, kW, kM);
  EXPECT_EQ(r.x, 6);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.w, 1908);
  EXPECT_EQ(r.h, 1080);

  ASSERT_TRUE(up(1));
  ASSERT_EQ(s_sc_extent.width, 320u);
  probe_on();
  EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0) << "not configured";
  gr_wide_configure(kW, kM);
  EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0) << "no surface for the base";
  gr_set_draw_area(0, 0, kCW - 1, 239);
  gr_wide_set_target(0);
  gr_wide_clear(0, 0, 240, 0x7C00);               // blue everywhere
  gr_draw_flat_rect(0, 0, kCW, 240, 0x001F);      // red, margins included
  gr_wide_clear_margins(0, 0, 240, 0x03E0, 3);    // green margins
  PsxGuestOverlay o = vk_window::shown_record<&g_overlay>();
  ASSERT_EQ(psx_guest_overlay_register(&o), 1);
  g_overlay.on = true;
  const int probes = g_probes;
  EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
  g_overlay.on = false;
  ASSERT_EQ(g_probes, probes + 1);
  // 1696:960 in 320x240: 320x181 at y 29; margins 52*320/424 = 39 wide.
  EXPECT_EQ(s_ovl_pic.x, 0);
  EXPECT_EQ(s_ovl_pic.y, 29);
  EXPECT_EQ(s_ovl_pic.w, 320);
  EXPECT_EQ(s_ovl_pic.h, 181);
  EXPECT_EQ(s_ovl_native_w, kW);
  EXPECT_EQ(s_ovl_native_h, 240);
  EXPECT_EQ(presented(160, 10), 0u) << "black above";
  EXPECT_EQ(presented(160, 230), 0u) << "black below";
  EXPECT_EQ(presented(160, 120), 0xF80000u);
  EXPECT_EQ(presented(2, 120), 0x00FF00u) << "clears take channel / 31";
  EXPECT_EQ(presented(317, 120), 0x00FF00u);
  EXPECT_EQ(presented(41, 60), 0xF80000u);
  // The overlay moved by the margin: guest x 0 is surface column 52.
  EXPECT_EQ(presented(39, 29 + 100 * 181 / 240), 0xFFFFFFu);
  EXPECT_EQ(presented(0, 29 + 100 * 181 / 240), 0x00FF00u);
  // The surface keeps receiving batches after being shown.
  gr_draw_flat_rect(0, 0, 10, 10, 0x03E0);
  Image surf = read_surface(0);
  EXPECT_EQ(surf.at(kM + 5, 5), 0x00F800u);
}

// After the window changes size: when the driver reports the swapchain
// out of date at the acquire (forced here), it is made again for the new
// size and that frame is dropped; the present after it shows the picture.
// Lavapipe itself reports it suboptimal: that frame is shown, and the
// swapchain is made again after it.
TEST_F(VkWide, AResizedWindowDropsOneFrameThenPresents) {
  ASSERT_TRUE(up(1));
  probe_on();
  gr_set_draw_area(0, 0, 1023, 511);
  gr_draw_flat_rect(0, 0, 320, 240, 0x001F);
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
  ASSERT_EQ(s_sc_extent.width, 320u);
  for (const bool out_of_date : {true, false}) {
    SCOPED_TRACE(out_of_date);
    const int w = out_of_date ? 400 : 480, h = out_of_date ? 300 : 360;
    SDL_SetWindowSize(g_window, w, h);
    SDL_PumpEvents();
    int dw = 0, dh = 0;
    SDL_Vulkan_GetDrawableSize(g_window, &dw, &dh);
    ASSERT_EQ(dw, w);
    vk_fakes::acquire_out_of_date = out_of_date;
    const uint32_t frames = s_frame_idx;
    const int probes = g_probes;
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    EXPECT_EQ(s_frame_idx, frames + (out_of_date ? 0 : 1));
    EXPECT_EQ(g_probes, probes + (out_of_date ? 0 : 1));
    EXPECT_EQ(s_sc_extent.width, static_cast<uint32_t>(w));
    EXPECT_EQ(s_sc_extent.height, static_cast<uint32_t>(h));
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    EXPECT_EQ(s_frame_idx, frames + (out_of_date ? 1 : 2));
    EXPECT_EQ(presented(w / 2, h / 2), 0xF80000u);
    EXPECT_EQ(presented(w - 1, h / 2), 0xF80000u);
  }
}

// The frame of the drawing benchmark in small: draws, a CPU upload, a CPU
// read, a wide read and a present. Once warm, no frame makes a staging
// buffer.
TEST_F(VkWide, NoStagingBufferIsMadeAfterWarmUp) {
  ASSERT_TRUE(up(1));
  gr_set_draw_area(0, 0, 319, 239);
  gr_wide_configure(kW, kM);
  gr_wide_set_target(0);
  std::vector<uint16_t> words(32 * 32, 0x1234);
  std::vector<uint32_t> row(kW * 4, 0);
  for (int f = 0; f < 8; ++f) {
    gr_draw_flat_triangle(10, 10, 100, 10, 10, 100 + f, 0x001F);
    gr_draw_gouraud_triangle(20, 20, 0x7C00, 200, 30, 0x03E0, 150, 110 + f, 0x001F);
    gr_vram_transfer_in(640, 0, 32, 32, words.data());
    EXPECT_EQ(gr_vram_read(12, 60), 0x001F);
    EXPECT_EQ(gr_render_wide_display(row.data(), kW * 4, 0, 50, 4), kW * 4);
    vk_renderer_present_vram(0, 0, 320, 240, 0, 0);
  }
  static char json[1 << 16];
  ASSERT_GT(vk_perf_json(json, sizeof json, 4), 0);
  const std::string s = json;
  size_t at = 0;
  int records = 0;
  while ((at = s.find("\"alloc\":", at)) != std::string::npos) {
    at += 8;
    EXPECT_EQ(std::atoi(s.c_str() + at), 0) << s;
    ++records;
  }
  EXPECT_EQ(records, 4) << s;
}

}  // namespace

namespace {

// A textured triangle drawn onto its own page is drawn by the software
// rasteriser and uploaded (the take-over path): the current surface shows
// it too, at its place there (moved by the margin), at scales 1 and 2.
TEST_F(VkWide, AnOwnPixelsTriangleAppearsOnTheSurface) {
  for (int s : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "scale " << s);
    ASSERT_TRUE(up(s));
    gr_set_draw_area(0, 0, 1023, 511);
    gr_wide_configure(kW, kM);
    gr_wide_set_target(0);
    uint16_t tex[64];
    for (uint16_t& t : tex) t = 0x001F;
    gr_vram_transfer_in(0, 0, 8, 8, tex);
    gr_set_color_modulation(128, 128, 128, 1);
    // Page 0 (15-bit) holds the triangle's own pixels.
    gr_draw_textured_triangle(100, 100, 0, 0, 140, 100, 7, 0, 100, 140, 0, 7, 0, 0, 2 << 7);
    const Image im = read_surface(0);
    ASSERT_FALSE(im.px.empty());
    EXPECT_EQ(im.at((105 + kM) * s, 105 * s) & 0xF8F8F8, 0xF80000u);
    EXPECT_EQ(im.at((200 + kM) * s, 105 * s), 0u);
    vk_renderer_shutdown();
    vkb_set_scale(1);
  }
}

}  // namespace

namespace {

// Stretched or squeezed (below half its width too), backdrop triangles and
// a textured rectangle on the Vulkan wide surface cover exactly the columns
// the software wide pass gives them unstretched: this back end draws no
// backdrop stretch, so no part of one leaks into the mirror and the shape
// it rasterises loses no edge pixel against the software pass.
TEST_F(VkWide, ABackdropStretchLeavesTheSurfaceAsTheSoftwarePassDrawsItUnstretched) {
  ASSERT_TRUE(up(1));
  gr_set_backend_table(&SW_BACKEND);
  gpu_init();
  sw_renderer_set_scale(1);
  const auto want = ws_test::stretched_cover(&SW_BACKEND, 100);
  ASSERT_EQ(want.size(), 200u);
  int covered = 0;
  for (const auto& r : want)
    for (bool c : r) covered += c;
  EXPECT_GT(covered, 500);
  for (int pct : {30, 40, 49, 75, 133}) {
    gr_set_backend_table(&VK_BACKEND);
    gpu_init();
    const auto got = ws_test::stretched_cover(&VK_BACKEND, pct);
    ASSERT_EQ(got.size(), want.size()) << pct;
    int differing = 0;
    for (size_t y = 0; y < want.size(); ++y)
      for (size_t x = 0; x < want[y].size(); ++x)
        if (want[y][x] != got[y][x] && ++differing <= 5)
          ADD_FAILURE() << "pct " << pct << " row " << y + 16 << " column " << x << " software "
                        << want[y][x];
    EXPECT_EQ(differing, 0) << pct;
  }
}

}  // namespace
