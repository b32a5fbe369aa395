// Scenes drawn through the GP0 port with the software back end active, as
// the guest draws them, checked pixel by pixel against the drawing rules.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"

namespace {

// Arguments must lie in 0..31: nothing is masked, so a larger one spills into the next channel.
constexpr uint16_t rgb(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

// Works out the expected pixel channel by channel, ignoring bit 15 of both inputs. On background
// (4, 8, 12) with colour (1, 15, 31) modes 0 to 3 give (2, 11, 21), (5, 23, 31), (3, 0, 0) and (4,
// 11, 19); the clamps stop a channel from running into its neighbour.
uint16_t blend(uint16_t b, uint16_t f, int mode) {
  int br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
  int fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
  auto ch = [mode](int x, int y) {
    switch (mode) {
      case 0: return (x + y) >> 1;
      case 1: return std::min(x + y, 31);
      case 2: return std::max(x - y, 0);
      default: return std::min(x + (y >> 2), 31);
    }
  };
  return rgb(ch(br, fr), ch(bg, fg), ch(bb, fb));
}

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

// Two pixels go in each word, the first in the low half, and an odd count pads the last word with
// 0. px must hold w * h pixels, the number the header announces.
void upload(int x, int y, int w, int h, const std::vector<uint16_t>& px) {
  gp0({0xA0000000u, uint32_t(y) << 16 | uint32_t(x), uint32_t(h) << 16 | uint32_t(w)});
  for (size_t i = 0; i < px.size(); i += 2)
    gpu_write_gp0(px[i] | uint32_t(i + 1 < px.size() ? px[i + 1] : 0) << 16);
}

uint16_t vram_at(int x, int y) { return gpu_get_vram()[size_t(y) * 1024 + x]; }

// Texels of the three texture formats, 16 x 16 each, at their page origins.
uint16_t clut4(int i) { return i == 0 ? 0 : uint16_t(rgb(i * 2, 31 - i * 2, i) | (i & 1 ? 0x8000 : 0)); }
// Only index 0 gives 0x0000, the transparent texel. Odd indexes set bit 15 and so blend; the other
// even ones are drawn opaque.
uint16_t clut8(int i) { return i == 0 ? 0 : uint16_t(rgb(i & 31, (i >> 3) & 31, i >> 5) | (i & 1 ? 0x8000 : 0)); }
int index4(int u, int v) { return (u + v) & 15; }
// Over 16 x 16 texels this takes each value from 0 to 255 once, so every CLUT entry is used and
// swapping u and v would show.
int index8(int u, int v) { return (u * 16 + v) & 255; }
uint16_t direct15(int u, int v) {
  return (u | v) == 0 ? 0 : uint16_t(rgb(u * 2, v * 2, u + v) | ((u + v) & 1 ? 0x8000 : 0));
}

class SwScene : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
    // Opens the drawing area to the whole VRAM, zeroes the offset and clears both mask bits, so
    // coordinates are plain VRAM positions until a test changes them.
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u, 0xE6000000u});
    // CLUTs at (0, 480) and (0, 481).
    std::vector<uint16_t> c4(16), c8(256);
    for (int i = 0; i < 16; ++i) c4[i] = clut4(i);
    for (int i = 0; i < 256; ++i) c8[i] = clut8(i);
    upload(0, 480, 16, 1, c4);
    upload(0, 481, 256, 1, c8);
    // 4-bit page at x 320 (page 5), 8-bit at x 384 (page 6), 15-bit at x 448 (page 7).
    std::vector<uint16_t> t4(4 * 16), t8(8 * 16), t15(16 * 16);
    for (int v = 0; v < 16; ++v)
      for (int u = 0; u < 16; ++u) {
        // Four indexes share one VRAM pixel, lowest u in the low bits: row 0 starts with 0, 1, 2,
        // 3, stored as 0x3210.
        t4[v * 4 + u / 4] |= uint16_t(index4(u, v) << ((u & 3) * 4));
        t8[v * 8 + u / 2] |= uint16_t(index8(u, v) << ((u & 1) * 8));
        t15[v * 16 + u] = direct15(u, v);
      }
    upload(320, 0, 4, 16, t4);
    upload(384, 0, 8, 16, t8);
    upload(448, 0, 16, 16, t15);
  }
};

}  // namespace

TEST_F(SwScene, EverySemiTransparencyModeWithEveryTextureFormat) {
  gp0({0x02604020u, (256u << 16) | 0u, (100u << 16) | 128u});  // background (4, 8, 12)
  const uint16_t bg = rgb(4, 8, 12);
  struct Format { uint32_t page, depth, clut; std::function<uint16_t(int, int)> texel; } fmts[] = {
      {5, 0, 480u << 6, [](int u, int v) { return clut4(index4(u, v)); }},
      {6, 1, 481u << 6, [](int u, int v) { return clut8(index8(u, v)); }},
      {7, 2, 0, [](int u, int v) { return direct15(u, v); }},
  };
  for (uint32_t mode = 0; mode < 4; ++mode) {
    for (int f = 0; f < 3; ++f) {
      const Format& fm = fmts[f];
      gp0({0xE1000000u | fm.page | mode << 5 | fm.depth << 7});
      const int x = 20 * f, y = 256 + 20 * int(mode);
      // Variable-size textured rectangle, semi-transparent, raw texture.
      gp0({0x67000000u, uint32_t(y) << 16 | uint32_t(x), fm.clut << 16, (16u << 16) | 16u});
      for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) {
          const uint16_t t = fm.texel(u, v);
          // Index 1 of the 4-bit format shows the blended case: texel (2, 29, 1) with bit 15 set,
          // over (4, 8, 12) in mode 0, gives (3, 18, 6).
          const uint16_t expect = t == 0 ? bg : (t & 0x8000) ? blend(bg, t & 0x7FFF, int(mode)) : uint16_t(t & 0x7FFF);
          ASSERT_EQ(vram_at(x + u, y + v), expect) << "mode " << mode << " format " << f << " texel " << u << "," << v;
        }
    }
    // A flat semi-transparent triangle in the same mode: spans 8, 7, ..., 1.
    const int tx = 80, ty = 256 + 20 * int(mode);
    gp0({0xE1000000u | mode << 5, 0x22F87808u, uint32_t(ty) << 16 | uint32_t(tx), uint32_t(ty) << 16 | uint32_t(tx + 8),
         uint32_t(ty + 8) << 16 | uint32_t(tx)});
    const uint16_t c = rgb(1, 15, 31);
    for (int r = 0; r < 10; ++r)
      for (int i = 0; i < 10; ++i) {
        // The loops run to 10 so that the column and row of the far vertices are checked to stay
        // background.
        const bool in = r < 8 && i < 8 - r;
        ASSERT_EQ(vram_at(tx + i, ty + r), in ? blend(bg, c, int(mode)) : bg) << "mode " << mode << " at " << i << "," << r;
      }
  }
}

TEST_F(SwScene, OffsetDrawingAreaMaskAndCopyThroughThePorts) {
  gp0({0x02000000u, (200u << 16) | 512u, (64u << 16) | 64u});
  // Drawing area 520..529 x 210..219, offset (512, 200).
  gp0({0xE3000000u | (210u << 10) | 520u, 0xE4000000u | (219u << 10) | 529u, 0xE5000000u | (200u << 11) | 512u});
  // Unclipped this would cover 512..575 x 200..263; the inclusive area leaves 10 x 10 pixels, the
  // 100 counted below.
  gp0({0x60FFFFFFu, 0u, (64u << 16) | 64u});  // flat rectangle at (0,0)+offset, clipped
  int drawn = 0;
  for (int y = 200; y < 264; ++y)
    for (int x = 512; x < 576; ++x) drawn += vram_at(x, y) == rgb(31, 31, 31);
  EXPECT_EQ(drawn, 100);
  // Mask set, then mask check: the second rectangle leaves the first alone.
  gp0({0xE6000001u, 0x60000080u, (10u << 16) | 8u, (2u << 16) | 2u});
  EXPECT_EQ(vram_at(520, 210), 0x8000 | rgb(16, 0, 0));
  // Check on, set off: of the four pixels from x 520, the first two carry bit 15 and survive. The
  // next two take red 0x1F >> 3 = 3, without bit 15.
  gp0({0xE6000002u, 0x6000001Fu, (10u << 16) | 8u, (2u << 16) | 4u});
  EXPECT_EQ(vram_at(520, 210), 0x8000 | rgb(16, 0, 0));
  EXPECT_EQ(vram_at(522, 210), rgb(3, 0, 0));
  // VRAM-to-VRAM copy ignores the drawing area.
  gp0({0xE6000000u, 0x80000000u, (210u << 16) | 520u, (300u << 16) | 700u, (1u << 16) | 4u});
  EXPECT_EQ(vram_at(700, 300), 0x8000 | rgb(16, 0, 0));
  EXPECT_EQ(vram_at(702, 300), rgb(3, 0, 0));
  // VRAM-to-CPU returns what was drawn.
  gp0({0xC0000000u, (300u << 16) | 702u, (1u << 16) | 2u});
  EXPECT_EQ(gpu_read_gpuread(), uint32_t(rgb(3, 0, 0)) | uint32_t(rgb(3, 0, 0)) << 16);
}
