#include "gpu/software/gpu_sw_renderer.h"

#include <gtest/gtest.h>

#include <vector>

#include "gpu/shared/gpu_vram_dirty.h"

namespace {

constexpr uint16_t rgb(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

class SwRenderer : public ::testing::Test {
 protected:
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
  void SetUp() override {
    sw_renderer_set_scale(1);
    sw_renderer_init(vram.data());
  }
  void TearDown() override { sw_renderer_set_scale(1); }
  uint16_t& at(int x, int y) { return vram[size_t(y) * 1024 + x]; }
  int count_nonzero(int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) != 0;
    return n;
  }
  // Hi-res readout of a 1x rectangle at scale s, as 0xFFRRGGBB.
  std::vector<uint32_t> hires(int x, int y, int w, int h, int s) {
    std::vector<uint32_t> out(size_t(w * s) * size_t(h * s));
    sw_render_display_hires(out.data(), w * s * 4, x, y, w, h);
    return out;
  }
  std::vector<uint32_t> lores(int x, int y, int w, int h) {
    std::vector<uint32_t> out(size_t(w) * size_t(h));
    sw_render_display(out.data(), w * 4, x, y, w, h);
    return out;
  }
};

}  // namespace

TEST_F(SwRenderer, TriangleCoverageExcludesRightAndBottomEdges) {
  sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, rgb(31, 0, 0));
  // Rows 0..3 with spans 4, 3, 2, 1; the bottom vertex row is never drawn.
  const int widths[4] = {4, 3, 2, 1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(at(x, y) != 0, x < widths[y]) << x << "," << y;
  EXPECT_EQ(count_nonzero(0, 4, 8, 6), 0);
}

TEST_F(SwRenderer, SharedEdgesDrawEveryPixelOnce) {
  // Additive blending of colour 1 shows a pixel drawn twice as 2.
  sw_set_semi_transparency(1, 1);
  const int quads[][8] = {{0, 0, 37, 3, 5, 29, 41, 40}, {100, 100, 160, 90, 95, 170, 150, 150}};
  for (auto& q : quads) {
    sw_draw_flat_triangle(q[0], q[1], q[2], q[3], q[4], q[5], rgb(1, 0, 0));
    sw_draw_flat_triangle(q[2], q[3], q[4], q[5], q[6], q[7], rgb(1, 0, 0));
  }
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_LE(at(x, y), 1) << x << "," << y;
  // A square split along its diagonal leaves no gap either.
  std::fill(vram.begin(), vram.end(), 0);
  sw_draw_flat_triangle(10, 10, 20, 10, 10, 20, rgb(1, 0, 0));
  sw_draw_flat_triangle(20, 10, 10, 20, 20, 20, rgb(1, 0, 0));
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) ASSERT_EQ(at(x, y), 1) << x << "," << y;
  EXPECT_EQ(count_nonzero(0, 0, 40, 40), 100);
}

TEST_F(SwRenderer, SemiTransparencyModesAndMaskBits) {
  const uint16_t b = rgb(10, 20, 30), f = rgb(8, 16, 4);
  const uint16_t expect[4] = {rgb(9, 18, 17), rgb(18, 31, 31), rgb(2, 4, 26), rgb(12, 24, 31)};
  for (int mode = 0; mode < 4; ++mode) {
    at(0, 0) = b;
    at(1, 0) = b;
    sw_set_semi_transparency(1, mode);
    sw_draw_flat_rect(0, 0, 2, 1, f);
    EXPECT_EQ(at(0, 0), expect[mode]) << mode;
    EXPECT_EQ(at(1, 0), expect[mode]) << mode;
  }
  sw_set_semi_transparency(0, 0);
  // Mask check keeps pixels with bit 15; mask set marks every written pixel.
  at(0, 1) = 0x8000 | rgb(1, 1, 1);
  sw_set_mask_bits(1, 1);
  sw_draw_flat_rect(0, 1, 2, 1, rgb(5, 5, 5));
  EXPECT_EQ(at(0, 1), 0x8000 | rgb(1, 1, 1));
  EXPECT_EQ(at(1, 1), 0x8000 | rgb(5, 5, 5));
}

TEST_F(SwRenderer, TextureFormatsCluts) {
  // 4-bit page at x 64 (texpage 1), CLUT at (0, 500).
  for (int i = 0; i < 16; ++i) at(i, 500) = uint16_t(i == 0 ? 0 : i == 1 ? 0x8000 : rgb(i, 0, 31 - i));
  at(64, 0) = 0x3210;  // texels 0,1,2,3
  // 8-bit page at x 128 (texpage 2 | depth 1): texels 0x05, 0x00
  at(128, 0) = 0x0005;
  // 15-bit page at x 192 (texpage 3 | depth 2)
  at(192, 0) = rgb(7, 8, 9);
  at(193, 0) = 0;
  const uint16_t clut_x = 0, clut_y = 500;
  sw_set_color_modulation(128, 128, 128, 0);  // neutral
  // Each sprite row 10 draws the texels of row 0.
  for (int x = 0; x < 8; ++x) at(x, 10) = rgb(3, 3, 3);
  sw_draw_textured_rect(0, 10, 4, 1, 0, 0, clut_x, clut_y, 1);
  EXPECT_EQ(at(0, 10), rgb(3, 3, 3));      // index 0 -> CLUT 0x0000: transparent
  EXPECT_EQ(at(1, 10), 0u);                // index 1 -> CLUT 0x8000: drawn black
  EXPECT_EQ(at(2, 10), rgb(2, 0, 29));
  EXPECT_EQ(at(3, 10), rgb(3, 0, 28));
  sw_draw_textured_rect(0, 11, 2, 1, 0, 0, clut_x, clut_y, uint16_t(2 | (1 << 7)));
  EXPECT_EQ(at(0, 11), rgb(5, 0, 26));
  EXPECT_EQ(at(1, 11), 0u);                // index 0 -> transparent, was 0
  sw_draw_textured_rect(0, 12, 2, 1, 0, 0, clut_x, clut_y, uint16_t(3 | (2 << 7)));
  EXPECT_EQ(at(0, 12), rgb(7, 8, 9));
  // The 0x8000 texel blends when semi-transparency is on; others do not.
  for (int x = 0; x < 4; ++x) at(x, 13) = rgb(10, 10, 10);
  sw_set_semi_transparency(1, 0);
  sw_draw_textured_rect(0, 13, 4, 1, 0, 0, clut_x, clut_y, 1);
  EXPECT_EQ(at(1, 13), rgb(5, 5, 5));
  EXPECT_EQ(at(2, 13), rgb(2, 0, 29));
  // Mask set gives textured pixels bit 15 even when the texel lacks it.
  sw_set_semi_transparency(0, 0);
  sw_set_mask_bits(1, 0);
  sw_draw_textured_rect(0, 14, 3, 1, 0, 0, clut_x, clut_y, 1);
  EXPECT_EQ(at(2, 14), 0x8000 | rgb(2, 0, 29));
}

TEST_F(SwRenderer, ModulationAndTextureWindow) {
  at(0, 0) = rgb(20, 10, 31);
  sw_set_color_modulation(255, 64, 128, 0);  // 31, 8, 16 in 5 bits
  sw_draw_textured_rect(0, 5, 1, 1, 0, 0, 0, 0, uint16_t(2 << 7));
  EXPECT_EQ(at(0, 5), rgb(31, 5, 31));
  sw_set_color_modulation(255, 64, 128, 1);  // raw
  sw_draw_textured_rect(0, 6, 1, 1, 0, 0, 0, 0, uint16_t(2 << 7));
  EXPECT_EQ(at(0, 6), rgb(20, 10, 31));
  // Window mask 0x1F, offset 0: only the low 3 bits of u and v count.
  for (int u = 0; u < 8; ++u) at(u, 0) = rgb(u + 1, 0, 0);
  sw_set_texture_window(0x1F | 0x1F << 5);
  sw_draw_textured_rect(0, 20, 16, 1, 0, 0, 0, 0, uint16_t(2 << 7));
  for (int x = 0; x < 16; ++x) EXPECT_EQ(at(x, 20), rgb((x & 7) + 1, 0, 0)) << x;
}

TEST_F(SwRenderer, GouraudAndTexturedTriangles) {
  // A right triangle with red rising from 0 to 31 along x.
  sw_draw_gouraud_triangle(0, 0, rgb(0, 0, 0), 32, 0, rgb(31, 0, 0), 0, 32, rgb(0, 0, 0));
  // Row 0: long edge x 0 (red 0), short edge (mid->bottom at row 0) x 32 (red 31).
  for (int x = 0; x < 32; ++x) EXPECT_EQ(at(x, 0) & 31, (31 * x) / 32) << x;
  EXPECT_EQ(at(31, 31), 0u);
  // A textured triangle maps u across the row: texel u = trunc(u).
  for (int u = 0; u < 64; ++u) at(u, 256) = rgb(u & 31, u >> 5, 1);
  sw_set_color_modulation(128, 128, 128, 1);
  sw_draw_textured_triangle(0, 100, 0, 0, 64, 100, 64, 0, 0, 164, 0, 64, 0, 0, uint16_t(16 | (2 << 7)));
  for (int x = 0; x < 64; ++x) EXPECT_EQ(at(x, 100), rgb(x & 31, x >> 5, 1)) << x;
  // Collinear textured triangles draw nothing.
  const int before = count_nonzero(0, 200, 100, 300);
  sw_draw_textured_triangle(0, 200, 0, 0, 10, 210, 10, 0, 20, 220, 20, 0, 0, 0, uint16_t(16 | (2 << 7)));
  EXPECT_EQ(count_nonzero(0, 200, 100, 300), before);
}

TEST_F(SwRenderer, ShadedTexturedTriangleUsesVertexColours) {
  at(0, 256) = rgb(31, 31, 31);
  // u and v stay 0: every pixel takes the white texel modulated by the colour.
  const uint32_t c = 0x00804000;  // r 0, g 8 (0x40 >> 3), b 16
  sw_draw_shaded_textured_triangle(0, 0, 0, 0, c, 10, 0, 0, 0, c, 0, 10, 0, 0, c, 0, 0, uint16_t(16 | (2 << 7)), 0);
  EXPECT_EQ(at(1, 1), rgb(0, (31 * 8) >> 4, 31));
  sw_draw_shaded_textured_triangle(0, 20, 0, 0, c, 10, 20, 0, 0, c, 0, 30, 0, 0, c, 0, 0, uint16_t(16 | (2 << 7)), 1);
  EXPECT_EQ(at(1, 21), rgb(31, 31, 31));  // raw
}

TEST_F(SwRenderer, LinesIncludeBothEndsAndShadeExactly) {
  sw_draw_shaded_line(0, 0, rgb(0, 0, 0), 31, 0, rgb(31, 0, 0));
  for (int x = 0; x < 32; ++x) EXPECT_EQ(at(x, 0), rgb(x, 0, 0)) << x;
  sw_draw_line(5, 5, 5, 5, rgb(1, 2, 3));
  EXPECT_EQ(count_nonzero(0, 3, 10, 10), 1);
  sw_draw_line(10, 10, 13, 20, rgb(1, 0, 0));
  EXPECT_EQ(at(10, 10), rgb(1, 0, 0));
  EXPECT_EQ(at(13, 20), rgb(1, 0, 0));
  EXPECT_EQ(count_nonzero(0, 10, 40, 21), 11);  // one point per row of the steep line
}

TEST_F(SwRenderer, DrawingAreaClipsPrimitivesButNotFills) {
  sw_set_draw_area(10, 10, 19, 19);
  sw_draw_flat_rect(0, 0, 40, 40, rgb(1, 1, 1));
  EXPECT_EQ(count_nonzero(0, 0, 64, 64), 100);
  sw_draw_flat_triangle(0, 0, 60, 0, 0, 60, rgb(2, 2, 2));
  EXPECT_EQ(at(10, 10), rgb(2, 2, 2));
  EXPECT_EQ(at(9, 9), 0u);
  sw_fill_rect(1016, 0, 16, 2, rgb(3, 3, 3));
  for (int x : {1016, 1023, 0, 7}) EXPECT_EQ(at(x, 1), rgb(3, 3, 3)) << x;
  EXPECT_EQ(at(8, 1), 0u);
  int x0, y0, x1, y1;
  sw_set_draw_area(-5, 600, 2000, -1);
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 511);
  EXPECT_EQ(x1, 1023);
  EXPECT_EQ(y1, 0);
}

TEST_F(SwRenderer, CopiesRowByRowWithMaskCheck) {
  at(0, 10) = rgb(1, 0, 0);
  at(1, 10) = rgb(2, 0, 0);
  sw_copy_rect(0, 10, 0, 11, 2, 2);
  EXPECT_EQ(at(0, 11), rgb(1, 0, 0));
  EXPECT_EQ(at(0, 12), rgb(1, 0, 0));  // row 11 was already copied when row 12 was written
  at(5, 30) = 0x8000;
  at(0, 20) = rgb(9, 9, 9);
  at(1, 20) = rgb(9, 9, 9);
  sw_set_mask_bits(0, 1);
  sw_copy_rect(0, 20, 4, 30, 2, 1);
  EXPECT_EQ(at(4, 30), rgb(9, 9, 9));
  EXPECT_EQ(at(5, 30), 0x8000);
  // Copies and transfers wrap around the VRAM edges.
  at(1023, 511) = rgb(4, 4, 4);
  sw_set_mask_bits(0, 0);
  sw_copy_rect(1023, 511, 0, 0, 1, 1);
  EXPECT_EQ(at(0, 0), rgb(4, 4, 4));
  const uint16_t px[4] = {1, 2, 3, 4};
  sw_vram_transfer_in(1023, 511, 2, 2, px);
  EXPECT_EQ(at(1023, 511), 1u);
  EXPECT_EQ(at(0, 511), 2u);
  EXPECT_EQ(at(1023, 0), 3u);
  uint16_t back[4];
  sw_vram_transfer_out(1023, 511, 2, 2, back);
  EXPECT_EQ(back[3], 4u);
  EXPECT_EQ(sw_vram_read(1024 + 1023, 511), 1u);
}

TEST_F(SwRenderer, ScaledTargetsReplicateRectanglesAndSprites) {
  for (int s = 2; s <= 4; ++s) {
    sw_renderer_set_scale(s);
    ASSERT_EQ(sw_renderer_scale(), s);
    sw_renderer_init(vram.data());
    std::fill(vram.begin(), vram.end(), 0);
    std::vector<uint16_t> img(1024 * 512);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint16_t((i * 2654435761u) >> 17);
    sw_vram_transfer_in(0, 0, 1024, 512, img.data());
    sw_draw_flat_rect(3, 4, 7, 5, rgb(31, 0, 0));
    sw_draw_textured_rect(20, 20, 9, 6, 3, 1, 0, 0, uint16_t(2 << 7));
    sw_draw_textured_rect_scaled(40, 40, 12, 7, 0, 0, 6, 7, 0, 0, uint16_t(2 << 7));
    sw_fill_rect(1020, 60, 10, 3, rgb(0, 31, 0));
    sw_vram_write(70, 70, rgb(1, 2, 3));
    sw_copy_rect(0, 0, 100, 100, 30, 30);
    sw_draw_line(200, 200, 230, 210, rgb(5, 5, 5));
    const int x = 0, y = 0, w = 256, h = 240;
    std::vector<uint32_t> lo = lores(x, y, w, h), hi = hires(x, y, w, h, s);
    for (int j = 0; j < h * s; ++j)
      for (int i = 0; i < w * s; ++i)
        ASSERT_EQ(hi[size_t(j) * w * s + i], lo[size_t(j / s) * w + i / s]) << "scale " << s << " at " << i << "," << j;
  }
  // Setting the same scale again leaves the hi-res image black.
  sw_renderer_set_scale(2);
  std::vector<uint32_t> hi = hires(0, 0, 8, 8, 2);
  for (uint32_t p : hi) EXPECT_EQ(p, 0xFF000000u);
}

TEST_F(SwRenderer, SubPixelPositionsNeverChangeTheOneXImage) {
  sw_renderer_set_scale(2);
  sw_draw_flat_triangle(10, 10, 50, 12, 20, 45, rgb(7, 7, 7));
  std::vector<uint16_t> plain = vram;
  std::fill(vram.begin(), vram.end(), 0);
  sw_set_precise_triangle(1, (10 << 16) + 30000, (10 << 16) + 12345, (50 << 16) - 999, 12 << 16, 20 << 16, (45 << 16) + 40000);
  sw_draw_flat_triangle(10, 10, 50, 12, 20, 45, rgb(7, 7, 7));
  EXPECT_EQ(vram, plain);
  // The sub-pixel positions were one-shot: a collinear textured triangle
  // consumes them without drawing, the next triangle uses integer positions.
  std::vector<uint32_t> a = hires(0, 0, 64, 64, 2);
  sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  sw_draw_textured_triangle(0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0, 0, 0);
  sw_draw_flat_triangle(10, 10, 50, 12, 20, 45, rgb(7, 7, 7));
  EXPECT_EQ(hires(0, 0, 64, 64, 2), a);
}

TEST_F(SwRenderer, PerspectiveWeightsNeedAllPositive) {
  const uint32_t before = sw_perspective_triangle_count();
  sw_set_perspective_triangle(1, 1.0f, 0.0f, 2.0f);
  sw_set_perspective_triangle(0, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(sw_perspective_triangle_count(), before);
  sw_set_perspective_triangle(1, 1.0f, 0.5f, 2.0f);
  EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
  // Equal weights give the affine result.
  for (int u = 0; u < 64; ++u) at(u, 256) = rgb(u & 31, 1, 1);
  sw_set_color_modulation(128, 128, 128, 1);
  sw_set_perspective_triangle(1, 2.0f, 2.0f, 2.0f);
  sw_draw_textured_triangle(0, 100, 0, 0, 64, 100, 64, 0, 0, 164, 0, 64, 0, 0, uint16_t(16 | (2 << 7)));
  for (int x = 0; x < 64; ++x) EXPECT_EQ(at(x, 100), rgb(x & 31, 1, 1)) << x;
}

TEST_F(SwRenderer, BilinearSkipsTransparentNeighbours) {
  sw_set_texture_filter(1);
  EXPECT_EQ(sw_texture_filter(), 1);
  at(0, 0) = rgb(31, 0, 0);
  at(1, 0) = 0;  // transparent neighbour
  at(0, 1) = rgb(31, 0, 0);
  at(1, 1) = 0;
  sw_set_color_modulation(128, 128, 128, 1);
  sw_draw_textured_rect(0, 10, 2, 2, 0, 0, 0, 0, uint16_t(2 << 7));
  EXPECT_EQ(at(0, 10), rgb(31, 0, 0));
  EXPECT_EQ(at(1, 10), 0u);  // its nearest texel is transparent
}

TEST_F(SwRenderer, DisplayReadoutAndDirtyRows) {
  at(0, 0) = rgb(31, 16, 1) | 0x8000;
  uint32_t out[2] = {7, 7};
  EXPECT_EQ(sw_render_display(out, 8, 0, 0, 1, 1), 1);
  EXPECT_EQ(out[0], 0xFFFF8408u);
  EXPECT_EQ(sw_render_display(out, 8, 0, 0, 1, 0), 0);
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  sw_draw_flat_rect(0, 300, 4, 2, rgb(1, 1, 1));
  EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
  gpu_vram_dirty_set_tracking(0);
}

TEST_F(SwRenderer, ClippedStripsGiveTheSamePixelsAsWholeSpans) {
  // Spans clipped to strips of 7 pixels take the pixel-by-pixel path; whole
  // spans take the eight-wide one. Attributes come from the unclipped span,
  // so both must give the same image.
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t((i * 2654435761u) >> 16);
  const std::vector<uint16_t> start = vram;
  auto scene = [&]() {
    for (int mode = 0; mode < 4; ++mode) {
      sw_set_semi_transparency(1, mode);
      sw_set_mask_bits(mode & 1, mode >> 1);
      const int y = 10 + 60 * mode;  // textured triangles stay off their texture pages
      sw_draw_shaded_textured_triangle(3, y, 0, 0, 0x8040F0, 200, y + 5, 250, 30, 0x10FF20, 40, y + 55, 20, 200,
                                       0xFFFFFF, 0, 480, uint16_t(5 | (mode == 3 ? 1 << 7 : 0)), 0);
      sw_set_color_modulation(200, 100, 50, mode == 2);
      sw_draw_textured_triangle(300, y + 256, 255, 0, 500, y + 306, 0, 255, 310, y + 314, 128, 128, 0, 481, uint16_t(6 | (2 << 7)));
    }
  };
  sw_set_draw_area(0, 0, 1023, 511);
  scene();
  const std::vector<uint16_t> whole = vram;
  vram = start;
  for (int x = 0; x < 520; x += 7) {
    sw_set_draw_area(x, 0, x + 6, 511);
    scene();
  }
  EXPECT_EQ(vram, whole);
  EXPECT_NE(whole, start);
}
