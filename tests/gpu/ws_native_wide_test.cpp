// Native-wide rendering end to end: scenes sent through the GP0 port and
// through a DMA linked-list walk, with the real GPU core and the software
// rasteriser, at 16:9 with a 320-pixel display and internal scales 1 and 2;
// then the engine's geometry (offset, bounds, HUD shift, backdrop quads)
// against a recording back end, and the surfaces themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "devices/dma/dma.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"

namespace {

uint32_t xy(int x, int y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); }
constexpr uint32_t kRedArgb = 0xFFFF0000u, kGreenArgb = 0xFF00FF00u, kBlueArgb = 0xFF0000FFu,
                   kWhiteArgb = 0xFFFFFFFFu;

void set_ram_word(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }

// Words sent to GP0 one by one, as the guest's port writes.
void send_port(const std::vector<uint32_t>& words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

// The same words as one node of a display list in RAM, walked by DMA
// channel 2 in linked-list mode.
void send_dma(const std::vector<uint32_t>& words) {
  const uint32_t node = 0x8000;
  ASSERT_LE(words.size(), 255u);
  set_ram_word(node, uint32_t(words.size()) << 24 | 0xFFFFFF);
  for (size_t i = 0; i < words.size(); ++i) set_ram_word(node + 4 + 4 * uint32_t(i), words[i]);
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  dma_write(0x1F8010A0, node);
  dma_write(0x1F8010A4, 0);
  dma_write(0x1F8010A8, 0x01000401);
  for (int guard = 0; (dma_read(0x1F8010A8) & (1u << 24)) && guard < 100000; ++guard) {
    uint32_t step = dma_cycles_to_internal_event();
    if (step == 0xFFFFFFFFu) break;
    dma_advance(step ? step : 1);
  }
  ASSERT_FALSE(dma_read(0x1F8010A8) & (1u << 24)) << "walk finished";
}

// The whole surface of frame buffer 0 as 0xFFRRGGBB, with its size.
struct Surface {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};
Surface dump_surface(int base = 0) {
  Surface s;
  s.px.assign(size_t(4 * 426) * 2048, 0);
  s.w = s.h = -1;
  const int n = sw_wide_dump_full(s.px.data(), int(s.px.size()), &s.w, &s.h, base);
  if (n == 0) s.px.clear();
  return s;
}

std::vector<uint16_t> vram_copy() { return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512); }

// A scene that reaches the margins in every way the engine draws there.
std::vector<uint32_t> scene() {
  return {
      0x200000F8, xy(-40, 10), xy(40, 10), xy(-40, 70),  // flat red triangle over the left edge
      0x6000F800, xy(0, 100), xy(320, 20),               // green rectangle over the whole 4:3 width
      0x40FFFFFF, xy(-20, 150), xy(-10, 150),            // white line in the left margin only
      0x02F80000, xy(0, 200), xy(320, 16),               // blue fill of frame buffer 0
  };
}

struct Path {
  int scale;
  bool dma;
};

class NativeWideScene : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    dma_init();
    gr_set_backend(0);
    gr_set_scale(GetParam().scale);
    gpu_init();
    ws_fb_n = 0;
  }
  void TearDown() override {
    ws_test::reset_engine();
    gpu_ws_set_clear_reveal(0);
    gr_set_scale(1);
    gpu_init();
  }
  // 320 x 240 display at VRAM x 0, switched on; the drawing area spans it
  // and the rows below.
  static void start_frame(int mode) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, mode);
    gpu_write_gp1(0x08000001);
    gpu_write_gp1(0x05000000);
    gpu_write_gp1(0x03000000);
    send_port({0xE3000000, 0xE4000000 | (479u << 10) | 319, 0xE5000000});
  }
  void draw(const std::vector<uint32_t>& words) {
    if (GetParam().dma)
      send_dma(words);
    else
      send_port(words);
  }
  int s() const { return GetParam().scale; }
};

TEST_P(NativeWideScene, PrimitivesReachTheMarginsWhileVramStaysAsWithWidescreenOff) {
  start_frame(0);
  draw(scene());
  const std::vector<uint16_t> plain = vram_copy();
  EXPECT_TRUE(dump_surface().px.empty()) << "no surface with widescreen off";

  gpu_init();
  start_frame(2);
  EXPECT_EQ(ws_nw_offset(), 53);
  draw(scene());
  EXPECT_TRUE(vram_copy() == plain) << "the 1x VRAM does not depend on native-wide";

  const Surface sf = dump_surface();
  ASSERT_EQ(sf.w, 426 * s());
  ASSERT_EQ(sf.h, 512 * s());
  const int S = s();
  // Triangle: margin column x -30 (surface 23) and the 4:3 part at x 10.
  EXPECT_EQ(sf.at(S * 23, S * 20), kRedArgb);
  EXPECT_EQ(sf.at(S * 63, S * 20), kRedArgb);
  EXPECT_EQ(sf.at(S * 23, S * 80), 0xFF000000u) << "below the triangle";
  // Rectangle over the 4:3 width fills the whole surface width.
  EXPECT_EQ(sf.at(0, S * 110), kGreenArgb);
  EXPECT_EQ(sf.at(sf.w - 1, S * 110), kGreenArgb);
  EXPECT_EQ(sf.at(0, S * 99), 0xFF000000u);
  // The line lands as s x s blocks.
  for (int j = 0; j < S; ++j)
    for (int i = 0; i < S; ++i) EXPECT_EQ(sf.at(S * 33 + i, S * 150 + j), kWhiteArgb);
  EXPECT_EQ(sf.at(S * 33, S * 150 + S), 0xFF000000u);
  EXPECT_EQ(sf.at(S * 32 - 1, S * 150), 0xFF000000u) << "x -21 is left of the line";
  // The fill of a known frame buffer clears the surface rows, margins too.
  EXPECT_EQ(sf.at(0, S * 200), kBlueArgb);
  EXPECT_EQ(sf.at(sf.w - 1, S * 215), kBlueArgb);

  // The presenter's row readout matches the dump.
  std::vector<uint32_t> row(size_t(sf.w) * S);
  EXPECT_EQ(sw_render_wide_display(row.data(), sf.w * 4, 0, 20, 1), sf.w * S);
  EXPECT_EQ(row[size_t(S * 23)], kRedArgb);
}

TEST_P(NativeWideScene, DisplayOffClearsMarginsAndNative43DisablesTheTarget) {
  start_frame(2);
  draw(scene());
  gpu_ws_set_clear_reveal(1);
  gpu_write_gp1(0x03000001);  // display off: every known buffer's margins cleared
  Surface sf = dump_surface();
  const int S = s();
  EXPECT_EQ(sf.at(S * 23, S * 20), 0xFF000000u) << "margin cleared";
  EXPECT_EQ(sf.at(S * 63, S * 20), kRedArgb) << "4:3 area kept";
  EXPECT_EQ(sf.at(0, S * 110), 0xFF000000u);

  // The frame is now shown as native 4:3: the next draw-area change drops the
  // target and primitives reach only VRAM.
  gpu_write_gp1(0x03000000);
  gpu_ws_set_full_2d(0);
  ASSERT_EQ(gpu_ws_present_native_43(), 1);
  EXPECT_EQ(ws_nw_offset(), 0);
  send_port({0xE3000000});
  draw({0x200000F8, xy(-40, 300), xy(40, 300), xy(-40, 360)});
  const Surface after = dump_surface();
  EXPECT_TRUE(after.px == sf.px) << "surface untouched without a target";
  EXPECT_EQ(gpu_get_vram()[size_t(310) * 1024 + 10] & 0x7FFF, 0x1F);
}

INSTANTIATE_TEST_SUITE_P(ScalesAndPaths, NativeWideScene,
                         ::testing::Values(Path{1, false}, Path{1, true}, Path{2, false}, Path{2, true}),
                         [](const ::testing::TestParamInfo<Path>& i) {
                           return "Scale" + std::to_string(i.param.scale) + (i.param.dma ? "Dma" : "Port");
                         });

}  // namespace

namespace {

using Calls = std::vector<std::string>;
using gpu_test::call;
using gpu_test::draws;

// The engine against a recording back end: which calls the executors make
// with the native-wide transforms applied.
class NativeWideGeometry : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    ws_fb_n = 0;
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x08000001);
    gp1(0x05000000);
    gp1(0x03000000);
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319});
    gpu_test::clear();
  }
  void TearDown() override {
    gpu_set_gp0_source(gpu_core::kNoSource);
    gpu_ws_set_nw_hud_corners(0);
    gpu_ws_set_nw_backdrop(0);
    gpu_ws_set_nw_left_hud_packet_range(0, 0);
    ws_test::reset_engine();
    gpu_test::GpuTest::TearDown();
  }
  // A sprite packet at RAM 0x4004 behind its node at 0x4000.
  static std::vector<uint32_t> sprite_at(int x, uint32_t colour = 0x808080) {
    return {0x64000000 | colour, xy(x, 20), 0, (8u << 16) | 16};
  }
  static void store_packet(uint32_t at, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) set_ram_word(at + 4 * uint32_t(i), words[i]);
  }
  // Executes words as the packet at src (the DMA's source address).
  static void run_from(uint32_t src, const std::vector<uint32_t>& words) {
    gpu_set_gp0_source(src);
    for (uint32_t w : words) gpu_write_gp0(w);
    gpu_set_gp0_source(gpu_core::kNoSource);
  }
  static Calls sprite_drawn_at(int x) { return {call("draw_textured_rect", {x, 20, 16, 8, 0, 0, 0, 0, 0})}; }
};

TEST_F(NativeWideGeometry, OffsetWidthsBoundsAndFullScreenRectangle) {
  EXPECT_EQ(ws_nw_offset(), 53);
  EXPECT_EQ(ws_nw_extra(), 106);
  EXPECT_EQ(ws_nw_present_width(), 426);
  int l = 0, r = 0;
  draw_area_host_x_bounds(&l, &r);
  EXPECT_EQ(l, -53);
  EXPECT_EQ(r, 372);
  int x = 0, w = 320;
  ws_expand_fullscreen_rect(&x, 0, &w, 240);
  EXPECT_EQ(x, -53);
  EXPECT_EQ(w, 426);
  x = 0, w = 320;
  ws_expand_fullscreen_rect(&x, 1, &w, 239);  // not from the top row
  EXPECT_EQ(x, 0);
  gp0({0x60000000, xy(0, 0), (240u << 16) | 320});
  EXPECT_EQ(draws(), (Calls{call("draw_flat_rect", {-53, 0, 426, 240, 0})}));

  // A frame shown as native 4:3: no offset, no HUD shift, but the margin the
  // hooks use stays 53.
  gpu_ws_set_full_2d(0);
  ASSERT_EQ(gpu_ws_present_native_43(), 1);
  EXPECT_EQ(ws_nw_offset(), 0);
  EXPECT_EQ(ws_nw_present_width(), 320);
  EXPECT_EQ(psx_ws_x_margin(), 53);
  gpu_ws_set_nw_hud_corners(1);
  EXPECT_EQ(ws_nw_hud_shift(0, 10), 0);
  gpu_test::clear();
  gp0({0xE3000000});
  EXPECT_EQ(gpu_test::calls_named({"wide_"}), (Calls{call("wide_disable_target")}));
  draw_area_host_x_bounds(&l, &r);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 319);
}

TEST_F(NativeWideGeometry, WideTargetFollowsTheDrawAreaAndKnownFrameBuffers) {
  // Over the displayed area: the display start is the target.
  gp0({0xE3000000});
  EXPECT_EQ(gpu_test::calls_named({"wide_"}),
            (Calls{call("wide_configure", {426, 53}), call("wide_set_target", {0})}));
  // Off the displayed area at a known buffer's column: that buffer.
  gp1(0x05000000 | 320);
  gp1(0x05000000);
  gpu_test::clear();
  gp0({0xE3000000 | 320, 0xE4000000 | (239u << 10) | 639});
  // (the left edge moves first, already off the displayed area)
  EXPECT_EQ(gpu_test::calls_named({"wide_set", "wide_dis"}),
            (Calls{call("wide_set_target", {320}), call("wide_set_target", {320})}));
  // Neither: no target (a texture render elsewhere in VRAM).
  gpu_test::clear();
  gp0({0xE3000000 | (256u << 10) | 700, 0xE4000000 | (300u << 10) | 800});
  EXPECT_EQ(gpu_test::calls_named({"wide_set", "wide_dis"}),
            (Calls{call("wide_disable_target"), call("wide_disable_target")}));
}

TEST_F(NativeWideGeometry, KnownFrameBufferListKeepsTheLastFourDistinctStarts) {
  for (int x : {0, 320, 640, 960, 320}) gp1(0x05000000 | uint32_t(x));
  EXPECT_EQ(std::vector<int>(ws_fb_base, ws_fb_base + ws_fb_n), (std::vector<int>{0, 320, 640, 960}));
  gp1(0x05000000 | 128);
  EXPECT_EQ(std::vector<int>(ws_fb_base, ws_fb_base + ws_fb_n), (std::vector<int>{320, 640, 960, 128}));
}

TEST_F(NativeWideGeometry, HudShiftByTagKindAndCornerThird) {
  // Tagged packets move by their kind, wherever they sit.
  struct TagCase {
    int kind, x, want;
  } tags[] = {{-1, 100, 47}, {1, 100, 153}, {0, 10, 10}, {7, 10, 63}};
  for (const TagCase& c : tags) {
    const std::vector<uint32_t> p = sprite_at(c.x);
    store_packet(0x4004, p);
    gpu_ws_tag_hud_prim(0x4000, c.kind);
    gpu_test::clear();
    run_from(0x4004, p);
    EXPECT_EQ(draws(), sprite_drawn_at(c.want)) << "kind " << c.kind;
  }
  // The packet changed since it was tagged (a counter's digits): no tag
  // shift; without the corner rule it stays, with it the third decides.
  const std::vector<uint32_t> tagged = sprite_at(10);
  store_packet(0x4004, tagged);
  gpu_ws_tag_hud_prim(0x4000, 1);
  const std::vector<uint32_t> changed = sprite_at(10, 0x808081);
  gpu_test::clear();
  run_from(0x4004, changed);
  EXPECT_EQ(draws(), sprite_drawn_at(10));
  gpu_ws_set_nw_hud_corners(1);
  gpu_test::clear();
  run_from(0x4004, changed);
  EXPECT_EQ(draws(), sprite_drawn_at(-43));

  // Untagged elements by the third their centre sits in.
  struct CornerCase {
    int x, want;
  } corners[] = {{10, -43}, {100, 100}, {150, 150}, {300, 353}};
  for (const CornerCase& c : corners) {
    gpu_test::clear();
    gp0(std::initializer_list<uint32_t>{0x64808080, xy(c.x, 20), 0, (8u << 16) | 16});
    EXPECT_EQ(draws(), sprite_drawn_at(c.want)) << c.x;
  }
  // The left-HUD packet range applies the corner rule without the switch.
  gpu_ws_set_nw_hud_corners(0);
  gpu_ws_set_nw_left_hud_packet_range(0x80005000, 0x80006000);
  gpu_test::clear();
  run_from(0x5000, sprite_at(300));
  EXPECT_EQ(draws(), sprite_drawn_at(353));
  gpu_test::clear();
  run_from(0x6000, sprite_at(300));
  EXPECT_EQ(draws(), sprite_drawn_at(300));
}

TEST_F(NativeWideGeometry, BackdropQuadStretchLimits) {
  gpu_ws_set_nw_backdrop(1);
  struct Case {
    int xs[4], ys[4];
    int want[4];
  } cases[] = {
      {{0, 320, 0, 320}, {0, 0, 64, 64}, {-53, 373, -53, 373}},
      {{10, 300, 20, 310}, {5, 0, 100, 90}, {-40, 346, -26, 360}},
      {{0, 320, 0, 320}, {0, 0, 63, 63}, {0, 320, 0, 320}},      // 63 lines tall
      {{0, 320, 25, 320}, {0, 0, 100, 100}, {0, 320, 25, 320}},  // a vertex 25 from every corner
      {{30, 320, 30, 320}, {0, 0, 100, 100}, {30, 320, 30, 320}},  // not reaching the left edge
  };
  for (Case& c : cases) {
    ws_nw_backdrop_stretch_quad(c.xs, c.ys);
    EXPECT_EQ(std::vector<int>(c.xs, c.xs + 4), std::vector<int>(c.want, c.want + 4)) << c.ys[2];
  }
  gpu_ws_set_nw_backdrop(0);
  int xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 64, 64};
  ws_nw_backdrop_stretch_quad(xs, ys);
  EXPECT_EQ(xs[0], 0);
}

// ---- Surfaces of the software rasteriser, driven directly.

class WideSurfaces : public ::testing::Test {
 protected:
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  void SetUp() override {
    sw_renderer_set_scale(1);
    sw_renderer_init(vram.data());
    sw_set_draw_area(0, 0, 1023, 511);
  }
  void TearDown() override {
    sw_wide_configure(0, 0);
    g_ws_bd_stretch_on = 1;
    g_ws_bd_stretch_pct = 0;
    gpu_ws_set_nw_phase_backdrop(0);
    sw_renderer_set_scale(1);
  }
  static uint32_t wide_px(int x, int y, int base = 0) {
    // One 1x row is as many surface rows as the scale.
    std::vector<uint32_t> row(4 * 1024 * 4);
    if (sw_render_wide_display(row.data(), 4 * 1024 * 4, base, y, 1) == 0) return 0;
    return row[size_t(x)];
  }
};

TEST_F(WideSurfaces, SlotsKeysAndReadout) {
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
  sw_draw_flat_rect(-50, 0, 10, 4, 0x1F);
  EXPECT_EQ(wide_px(3, 0), kRedArgb);
  // Same width, new margin: surfaces and pixels stay.
  sw_wide_configure(426, 40);
  EXPECT_EQ(wide_px(3, 0), kRedArgb);
  // A new width frees them all; the next target starts black.
  sw_wide_configure(428, 54);
  EXPECT_EQ(wide_px(3, 0), 0u) << "no surface any more";
  sw_wide_set_target(0);
  EXPECT_EQ(wide_px(3, 0), 0xFF000000u);

  // Unknown key reads 0; a clear creates the surface.
  std::vector<uint32_t> row(428);
  EXPECT_EQ(sw_render_wide_display(row.data(), 428 * 4, 640, 0, 1), 0);
  sw_wide_clear(640, 2, 3, 0x7C00);
  EXPECT_EQ(wide_px(0, 2, 640), kBlueArgb);
  EXPECT_EQ(wide_px(427, 4, 640), kBlueArgb);
  EXPECT_EQ(wide_px(0, 5, 640), 0xFF000000u);

  // Four keys hold surfaces; a fifth gets none, and drawing then reaches only
  // the 1x VRAM (and the hi-res image).
  sw_wide_set_target(320);
  sw_wide_set_target(960);
  sw_wide_set_target(128);
  sw_draw_flat_rect(0, 10, 4, 4, 0x1F);
  EXPECT_EQ(wide_px(54, 10, 0), 0xFF000000u);
  EXPECT_EQ(wide_px(54, 10, 320), 0xFF000000u);
  EXPECT_EQ(wide_px(0, 10, 128), 0u);
  EXPECT_EQ(vram[10 * 1024 + 0], 0x1F);
  // The fifth key keeps getting none until the scale (or width) changes.
  sw_wide_set_target(128);
  EXPECT_EQ(wide_px(0, 0, 128), 0u);
  sw_renderer_set_scale(1);
  EXPECT_EQ(wide_px(0, 0, 0), 0u) << "a scale change frees every surface";
  sw_wide_set_target(128);
  EXPECT_EQ(wide_px(0, 0, 128), 0xFF000000u);
  sw_wide_set_target(0);
  sw_draw_flat_rect(-50, 0, 10, 4, 0x1F);

  // A dump one pixel short writes nothing and leaves the sizes alone.
  std::vector<uint32_t> full(size_t(428) * 512, 0xABCDEF01u);
  int w = -7, h = -7;
  EXPECT_EQ(sw_wide_dump_full(full.data(), 428 * 512 - 1, &w, &h, 0), 0);
  EXPECT_EQ(w, -7);
  EXPECT_EQ(h, -7);
  EXPECT_EQ(full[0], 0xABCDEF01u);
  EXPECT_EQ(sw_wide_dump_full(full.data(), 428 * 512, &w, &h, 0), 428 * 512);
  EXPECT_EQ(w, 428);
  EXPECT_EQ(h, 512);

  // Margins of 0: clearing them changes nothing.
  sw_wide_configure(428, 0);
  sw_wide_clear_margins(0, 0, 512, 0x1F, 3);
  EXPECT_EQ(wide_px(0, 0), 0xFF000000u);
  sw_wide_configure(428, 54);
  sw_wide_clear_margins(0, 0, 1, 0x1F, 2);
  EXPECT_EQ(wide_px(427, 0), kRedArgb);
  EXPECT_EQ(wide_px(0, 0), 0xFF000000u);
  // Width 0 or less frees every surface.
  sw_wide_configure(-1, 0);
  EXPECT_EQ(sw_wide_dump_full(full.data(), int(full.size()), &w, &h, 0), 0);
  EXPECT_EQ(sw_wide_width(), 0);
}

TEST_F(WideSurfaces, TileEmitterDrawsIntoTheCurrentSurfaceWithinItsRows) {
  // A 15-bit texture of one colour at (448, 0).
  for (int v = 0; v < 16; ++v)
    for (int u = 0; u < 16; ++u) vram[size_t(v) * 1024 + 448 + u] = 0x03E0;
  const uint16_t page15 = uint16_t(7 | 2 << 7);
  sw_wide_emit_tile(0, -20, 230, 0, 0, 0, 0, page15, 0x808080, 0, 0, 0);
  EXPECT_EQ(wide_px(33, 235), 0u) << "no current surface: nothing";
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
  sw_wide_emit_tile(0, -20, 230, 0, 0, 0, 0, page15, 0x808080, 0, 0, 0);
  EXPECT_EQ(wide_px(33, 235), kGreenArgb) << "x -20 lands in the left margin";
  EXPECT_EQ(wide_px(33, 239), kGreenArgb);
  EXPECT_EQ(wide_px(33, 240), 0xFF000000u) << "clipped to the 240 rows from row0";
  EXPECT_EQ(wide_px(49, 235), 0xFF000000u);
  sw_set_color_modulation(128, 128, 128, 0);
}

TEST_F(WideSurfaces, BackdropStretchFollowsBothSwitches) {
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
  gpu_ws_set_nw_phase_backdrop(1);  // every primitive of the early phase is a backdrop
  ws_test::next_frame();
  struct Case {
    int on, pct, lo, hi;  // surface columns [lo, hi) drawn
  } cases[] = {
      {1, 0, 133, 160},    // k = 426 / 320
      {1, 200, 93, 133},   // k = 2
      {0, 200, 153, 173},  // stretch off: as drawn, moved by the margin
      {1, 2000000000, 0, 0},  // an absurd percentage pushes it off the surface
  };
  for (const Case& c : cases) {
    sw_wide_configure(0, 0);
    sw_wide_configure(426, 53);
    sw_wide_set_target(0);
    g_ws_bd_stretch_on = c.on;
    g_ws_bd_stretch_pct = c.pct;
    sw_draw_flat_rect(100, 0, 20, 1, 0x1F);
    std::vector<uint32_t> row(426);
    ASSERT_EQ(sw_render_wide_display(row.data(), 426 * 4, 0, 0, 1), 426);
    for (int x = 0; x < 426; ++x)
      EXPECT_EQ(row[size_t(x)], x >= c.lo && x < c.hi ? kRedArgb : 0xFF000000u) << "on " << c.on << " x " << x;
  }
}

TEST_F(WideSurfaces, PrecisePositionsPlaceTheWidePassOnly) {
  sw_renderer_set_scale(2);
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
  // Half a pixel right of the integer vertices.
  sw_set_precise_triangle(1, 0x8000, 0, 20 * 65536 + 0x8000, 0, 0x8000, 20 * 65536);
  sw_draw_flat_triangle(0, 0, 20, 0, 0, 20, 0x1F);
  const std::vector<uint16_t> with = vram;
  EXPECT_EQ(wide_px(106, 1), 0xFF000000u) << "scaled x 1 + 2 x 53";
  EXPECT_EQ(wide_px(107, 1), kRedArgb);
  std::fill(vram.begin(), vram.end(), 0);
  sw_wide_clear(0, 0, 512, 0);
  sw_draw_flat_triangle(0, 0, 20, 0, 0, 20, 0x1F);
  EXPECT_EQ(wide_px(106, 1), kRedArgb);
  EXPECT_TRUE(vram == with) << "the 1x VRAM ignores sub-pixel positions";
}

}  // namespace
