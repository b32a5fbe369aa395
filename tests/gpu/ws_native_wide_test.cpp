// Native-wide rendering end to end: scenes sent through the GP0 port and
// through a DMA linked-list walk, with the real GPU core and the software
// rasteriser, at 16:9 with a 320-pixel display and internal scales 1 and 2;
// then the engine's geometry (offset, bounds, HUD shift, backdrop quads)
// against a recording back end, and the surfaces themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "devices/dma.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_sw_renderer.h"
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
