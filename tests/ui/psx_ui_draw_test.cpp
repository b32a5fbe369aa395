// The overlay drawing primitives, pixel-exact: clipping and dirty marking,
// the blend rule, rounded shapes, lines, the scaled blit, shortened text,
// and one canvas of everything against a committed golden image.
#include "ui/psx_ui_draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/golden_png.h"

namespace {

struct Canvas {
  std::vector<uint32_t> px;
  PsxUiCanvas c;
  Canvas(int w, int h, uint32_t fill = 0) : px(size_t(w) * h, fill) {
    c = {px.data(), w, h, 0, 0, 0, 0};
  }
  uint32_t at(int x, int y) const { return px[size_t(y) * c.width + x]; }
  PsxUiCanvas* operator->() { return &c; }
  operator PsxUiCanvas*() { return &c; }
};

void expect_dirty(const PsxUiCanvas& c, int x, int y, int w, int h) {
  EXPECT_EQ(c.dirty_x, x);
  EXPECT_EQ(c.dirty_y, y);
  EXPECT_EQ(c.dirty_w, w);
  EXPECT_EQ(c.dirty_h, h);
}

class UiDraw : public ::testing::Test {
 protected:
  void SetUp() override { psx_ui_font_reset(); }
};

TEST_F(UiDraw, FillIsClippedAndMarksOnlyWhatItTouched) {
  Canvas k(100, 100);
  psx_ui_fill(k, -10, -10, 20, 20, 0xFF00FF00);
  expect_dirty(k.c, 0, 0, 10, 10);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      ASSERT_EQ(k.at(x, y), x < 10 && y < 10 ? 0xFF00FF00u : 0u) << x << "," << y;
    }
  }
  // Past the far edges, and the cases that draw and mark nothing.
  psx_ui_fill(k, 95, 98, 20, 20, 0xFF0000FF);
  expect_dirty(k.c, 0, 0, 100, 100);
  EXPECT_EQ(k.at(99, 99), 0xFF0000FFu);
  psx_ui_dirty_reset(k);
  psx_ui_fill(k, 200, 0, 5, 5, 0xFFFFFFFF);
  psx_ui_fill(k, 0, 0, 0, 5, 0xFFFFFFFF);
  psx_ui_fill(k, 0, 0, 5, 5, 0x00FFFFFF);
  psx_ui_round_rect(k, 0, 0, 5, 5, 0x00FFFFFF, 2);
  psx_ui_round_rect_shadow(k, 10, 10, 5, 5, 0xFF000000, 2, 0);
  expect_dirty(k.c, 0, 0, 0, 0);
  EXPECT_EQ(k.at(0, 0), 0xFF00FF00u);
  psx_ui_fill(nullptr, 0, 0, 5, 5, 0xFFFFFFFF);
}

TEST_F(UiDraw, BlendRuleOverTransparentAndOpaquePixels) {
  const struct {
    uint32_t dst, src;
    float coverage;
    uint32_t out;
  } cases[] = {
      {0x00000000, 0x80FF0000, 1.0f, 0x80FF0000},  // onto transparent: the colour itself
      {0xFF0000FF, 0x80FF0000, 1.0f, 0xFF80007F},  // over opaque blue, truncating
      {0xFF0000FF, 0xFFFF0000, 1.0f, 0xFFFF0000},  // opaque source replaces
      {0xFF0000FF, 0xFFFF0000, 2.5f, 0xFFFF0000},  // coverage above 1 counts as 1
      {0xFF0000FF, 0xFFFF0000, 0.5f, 0xFF80007F},  // coverage scales the alpha: 128
      {0x12345678, 0xFFFF0000, 0.0f, 0x12345678},  // no coverage
      {0x12345678, 0xFFFF0000, 0.001f, 0x12345678},  // rounds to alpha 0
      {0x80000000, 0x80FFFFFF, 1.0f, 0xBFAAAAAA},  // half over half
  };
  for (const auto& c : cases) {
    Canvas k(2, 2, c.dst);
    psx_ui_blend(k, 1, 1, c.src, c.coverage);
    EXPECT_EQ(k.at(1, 1), c.out) << std::hex << c.dst << " " << c.src << " " << c.coverage;
    EXPECT_EQ(k.at(0, 0), c.dst);
    expect_dirty(k.c, 0, 0, 0, 0);
  }
  Canvas k(2, 2);
  psx_ui_blend(k, -1, 0, 0xFFFFFFFF, 1);
  psx_ui_blend(k, 0, 2, 0xFFFFFFFF, 1);
  for (uint32_t p : k.px) EXPECT_EQ(p, 0u);
  // A fill blends the same way.
  Canvas blue(4, 4, 0xFF0000FF);
  psx_ui_fill(blue, 0, 0, 4, 4, 0x80FF0000);
  EXPECT_EQ(blue.at(3, 3), 0xFF80007Fu);
}

TEST_F(UiDraw, RadiusIsLimitedByTheShortSide) {
  Canvas huge(60, 40), ten(60, 40), nine(60, 40);
  psx_ui_round_rect(huge, 10, 10, 40, 20, 0xFFFFFFFF, 1000);
  psx_ui_round_rect(ten, 10, 10, 40, 20, 0xFFFFFFFF, 10);
  psx_ui_round_rect(nine, 10, 10, 40, 20, 0xFFFFFFFF, 9);
  EXPECT_EQ(huge.px, ten.px);
  EXPECT_NE(nine.px, ten.px);
  expect_dirty(huge.c, 10, 10, 40, 20);
  // Same for the outline, and a negative radius is a square corner.
  Canvas lh(60, 40), lt(60, 40), neg(60, 40), sq(60, 40);
  psx_ui_round_rect_line(lh, 10, 10, 40, 20, 0xFFFFFFFF, 1000, 2);
  psx_ui_round_rect_line(lt, 10, 10, 40, 20, 0xFFFFFFFF, 10, 2);
  EXPECT_EQ(lh.px, lt.px);
  expect_dirty(lh.c, 7, 7, 46, 26);  // grown by (int)(2 / 2) + 2
  psx_ui_round_rect(neg, 10, 10, 40, 20, 0xFFFFFFFF, -4);
  psx_ui_fill(sq, 10, 10, 40, 20, 0xFFFFFFFF);
  EXPECT_EQ(neg.px, sq.px);
}

TEST_F(UiDraw, RoundedCornersAreAntiAliasedAndSymmetric) {
  Canvas k(50, 50);
  psx_ui_round_rect(k, 5, 5, 40, 40, 0xFFFFFFFF, 12);
  EXPECT_EQ(k.at(5, 5), 0u);                 // the corner is cut
  EXPECT_EQ(k.at(25, 5), 0xFFFFFFFFu);       // the straight edge is full
  EXPECT_EQ(k.at(25, 25), 0xFFFFFFFFu);
  int partial = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 50; ++x) {
      const uint32_t p = k.at(x, y);
      ASSERT_EQ(p, k.at(49 - x, y));
      ASSERT_EQ(p, k.at(x, 49 - y));
      partial += p != 0 && p != 0xFFFFFFFFu;
    }
  }
  EXPECT_GT(partial, 8);
}

TEST_F(UiDraw, ZeroLengthLineCoversOneMinusTheDistance) {
  const struct {
    float at;
    std::vector<std::pair<int, int>> lit;
    uint32_t alpha;
  } cases[] = {
      // Pixel centres (4.5|5.5, 4.5|5.5) lie 0.707 from (5, 5): 1 - 0.707
      // of 255 is alpha 75. The next centres are 1.58 away.
      {5.0f, {{4, 4}, {5, 4}, {4, 5}, {5, 5}}, 75},
      // A point on a pixel centre: that pixel full, its neighbours exactly 1
      // away and so untouched.
      {5.5f, {{5, 5}}, 255},
  };
  for (const auto& c : cases) {
    Canvas k(12, 12);
    psx_ui_line(k, 0xFFFFFFFF, c.at, c.at, c.at, c.at, 0);
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 12; ++x) {
        bool lit = false;
        for (auto [lx, ly] : c.lit) lit |= lx == x && ly == y;
        EXPECT_EQ(k.at(x, y), lit ? (c.alpha << 24 | 0xFFFFFFu) : 0u) << x << "," << y;
      }
    }
    expect_dirty(k.c, 3, 3, 5, 5);  // (int)5 - 2 .. (int)5 + 2 + 1
  }
}

TEST_F(UiDraw, LineHasRoundCapsAndItsWidth) {
  Canvas k(40, 20);
  psx_ui_line(k, 0xFFFFFFFF, 5, 10, 35, 10, 4);
  EXPECT_EQ(k.at(20, 9), 0xFFFFFFFFu);
  EXPECT_EQ(k.at(20, 10), 0xFFFFFFFFu);
  EXPECT_EQ(k.at(20, 12), 0u);  // centre 12.5 is 2.5 away: half a pixel past the edge
  EXPECT_EQ(k.at(20, 7), 0u);
  EXPECT_EQ(k.at(4, 9), 0xFFFFFFFFu);  // the cap reaches 2 past the end
  EXPECT_EQ(k.at(1, 9), 0u);
  psx_ui_line(k, 0xFFFFFFFF, std::nanf(""), 0, 5, 5, 1);  // ignored
}

TEST_F(UiDraw, ShadowNeverTouchesTheInside) {
  Canvas k(80, 60);
  psx_ui_round_rect(k, 20, 15, 40, 30, 0xFF336699, 8);
  const std::vector<uint32_t> before = k.px;
  psx_ui_dirty_reset(k);
  psx_ui_round_rect_shadow(k, 20, 15, 40, 30, 0xFF000000, 8, 10);
  expect_dirty(k.c, 10, 5, 60, 50);
  int darkened = 0;
  for (size_t i = 0; i < k.px.size(); ++i) {
    if (before[i] == 0xFF336699u) {
      ASSERT_EQ(k.px[i], before[i]) << i;
    }
    darkened += k.px[i] != before[i];
  }
  EXPECT_GT(darkened, 100);
  // It fades outwards: darker next to the edge than further out.
  EXPECT_GT(k.at(40, 13) >> 24, k.at(40, 8) >> 24);
  EXPECT_EQ(k.at(40, 4), 0u);  // beyond the spread
}

TEST_F(UiDraw, DirtyClearClearsOnlyInsideTheCanvas) {
  const struct {
    int x, y, w, h;
    int x0, y0, x1, y1;  // the area that must be cleared
  } cases[] = {
      {5, 5, 20, 20, 5, 5, 10, 10},
      {-5, -3, 8, 6, 0, 0, 3, 3},
      {-50, -50, 200, 200, 0, 0, 10, 10},
  };
  for (const auto& c : cases) {
    Canvas k(10, 10, 0xFFFFFFFF);
    psx_ui_mark(k, c.x, c.y, c.w, c.h);
    expect_dirty(k.c, c.x, c.y, c.w, c.h);
    psx_ui_dirty_clear(k);
    expect_dirty(k.c, 0, 0, 0, 0);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool in = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        ASSERT_EQ(k.at(x, y), in ? 0u : 0xFFFFFFFFu) << x << "," << y;
      }
    }
  }
}

TEST_F(UiDraw, MarkGrowsToTheBoundingBox) {
  Canvas k(10, 10);
  psx_ui_mark(k, 2, 3, 0, 5);  // empty: ignored
  expect_dirty(k.c, 0, 0, 0, 0);
  psx_ui_mark(k, 2, 3, 4, 5);
  psx_ui_mark(k, -1, 6, 2, 10);
  expect_dirty(k.c, -1, 3, 7, 13);
}

// Source column x has red x, row y has green y: every output pixel of a
// half-size blit is the average of two columns and two rows.
TEST_F(UiDraw, HalfSizeBlitAveragesTwoByTwo) {
  std::vector<uint32_t> src(128 * 96);
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 128; ++x) src[y * 128 + x] = uint32_t(x) << 16 | uint32_t(y) << 8 | 0x40;
  }
  Canvas k(64, 48);
  psx_ui_blit_scaled(k, 0, 0, 64, 48, src.data(), 0, 128, 96);
  for (int j = 0; j < 48; ++j) {
    for (int i = 0; i < 64; ++i) {
      // (2i + 2i + 1) / 2 rounds up to 2i + 1.
      ASSERT_EQ(k.at(i, j), 0xFF000000u | uint32_t(2 * i + 1) << 16 | uint32_t(2 * j + 1) << 8 | 0x40)
          << i << "," << j;
    }
  }
  expect_dirty(k.c, 0, 0, 64, 48);
}

// The blit clips rows and columns before the canvas as well as after it.
TEST_F(UiDraw, BlitClipsOnEverySide) {
  std::vector<uint32_t> src(64 * 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) src[y * 64 + x] = uint32_t(x) << 16 | uint32_t(y) << 8;
  }
  std::vector<uint32_t> mem(40 * 32, 0xDEADBEEF);
  PsxUiCanvas c = {mem.data() + 40, 40, 30, 0, 0, 0, 0};
  std::fill(c.pixels, c.pixels + 40 * 30, 0u);
  psx_ui_blit_scaled(&c, -10, -12, 64, 48, src.data(), 0, 64, 48);
  EXPECT_EQ(c.pixels[0], 0xFF0A0C00u);                // source (10, 12)
  EXPECT_EQ(c.pixels[29 * 40 + 39], 0xFF312900u);  // source (49, 41)
  for (int x = 0; x < 40; ++x) {
    EXPECT_EQ(mem[size_t(x)], 0xDEADBEEFu);
    EXPECT_EQ(mem[size_t(40 * 31 + x)], 0xDEADBEEFu);
  }
  expect_dirty(c, -10, -12, 64, 48);  // marked as given
  psx_ui_blit_scaled(&c, 0, 0, 10, 10, nullptr, 0, 64, 48);
  psx_ui_blit_scaled(&c, 0, 0, 10, 10, src.data(), 0, 0, 48);
}

TEST_F(UiDraw, BlitRoundsItsCorners) {
  std::vector<uint32_t> src(16 * 16, 0xFFFFFFFF);
  Canvas k(40, 40);
  psx_ui_blit_scaled(k, 0, 0, 40, 40, src.data(), 10, 16, 16);
  EXPECT_EQ(k.at(0, 0), 0u);
  EXPECT_EQ(k.at(20, 0), 0xFFFFFFFFu);
  EXPECT_EQ(k.at(3, 3), 0xFFFFFFFFu);
  EXPECT_NE(k.at(3, 2), 0u);  // the rim is partly covered
  EXPECT_NE(k.at(3, 2), 0xFFFFFFFFu);
}

TEST_F(UiDraw, TextMarksItsLineAndReturnsThePen) {
  PsxUiFontFace* f = psx_ui_font_face(0, 16);
  Canvas k(200, 40);
  const int end = psx_ui_text(k, 10, 25, "Saved slot 3", 0xFFFFFFFF, f);
  EXPECT_EQ(end, 10 + psx_ui_font_text_w(f, "Saved slot 3"));
  expect_dirty(k.c, 10, 25 - 13 - 1, end - 10 + 2, 16 + 2);
  EXPECT_EQ(psx_ui_baseline_in(100, 40, f), 100 + (40 - 16) / 2 + 13);
  EXPECT_EQ(psx_ui_baseline_in(0, 7, f), (7 - 16) / 2 + 13);  // truncating towards zero
  EXPECT_EQ(psx_ui_baseline_in(10, 20, nullptr), 20);
}

TEST_F(UiDraw, ClippedTextEndsInDots) {
  PsxUiFontFace* f = psx_ui_font_face(0, 16);
  const int dots = psx_ui_font_text_w(f, "...");
  auto text_of = [&](const char* t) {
    Canvas k(300, 30);
    psx_ui_text(k, 4, 20, t, 0xFFFFFFFF, f);
    return k.px;
  };
  auto clipped = [&](const char* t, int max_w) {
    Canvas k(300, 30);
    psx_ui_text_clip(k, 4, 20, t, 0xFFFFFFFF, f, max_w);
    return k.px;
  };
  const char* kTimes = "ab\xC3\x97\xC3\x97\xC3\x97\xC3\x97";
  const struct {
    const char* text;
    int max_w;
    const char* shows;
  } cases[] = {
      {"Saved slot 3", dots - 1, "..."},
      {"Saved slot 3", 1, "..."},
      {"Saved slot 3", psx_ui_font_text_w(f, "Saved slot 3"), "Saved slot 3"},
      {"Saved slot 3", psx_ui_font_text_w(f, "Saved") + dots, "Saved..."},
      // The last multi-byte character before the cut goes whole.
      {kTimes, psx_ui_font_text_w(f, "ab\xC3\x97") + dots, "ab..."},
  };
  for (const auto& c : cases) EXPECT_EQ(clipped(c.text, c.max_w), text_of(c.shows)) << c.shows;
  // Nothing for no room, no text or no face.
  Canvas k(50, 30);
  psx_ui_text_clip(k, 4, 20, "abc", 0xFFFFFFFF, f, 0);
  psx_ui_text_clip(k, 4, 20, nullptr, 0xFFFFFFFF, f, 40);
  psx_ui_text_clip(k, 4, 20, "abc", 0xFFFFFFFF, nullptr, 40);
  for (uint32_t p : k.px) EXPECT_EQ(p, 0u);
  expect_dirty(k.c, 0, 0, 0, 0);
}

// One canvas with every primitive, the way an overlay panel uses them.
TEST_F(UiDraw, EveryPrimitiveMatchesTheGolden) {
  constexpr int kW = 320, kH = 200;
  Canvas k(kW, kH);
  psx_ui_round_rect_shadow(k, 16, 16, 288, 168, 0xC0000000, 14, 12);
  psx_ui_round_rect(k, 16, 16, 288, 168, 0xE8141826, 14);
  psx_ui_round_rect_line(k, 16, 16, 288, 168, 0x40FFFFFF, 14, 1.5f);
  psx_ui_fill(k, 28, 44, 264, 1, 0x30FFFFFF);
  std::vector<uint32_t> thumb(64 * 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      thumb[y * 64 + x] = uint32_t(x * 4) << 16 | uint32_t(y * 5) << 8 | uint32_t((x ^ y) & 8 ? 0xC0 : 0x30);
    }
  }
  psx_ui_blit_scaled(k, 28, 56, 96, 72, thumb.data(), 6, 64, 48);
  psx_ui_round_rect(k, 136, 56, 156, 30, 0xFF2A3A5C, 6);
  psx_ui_line(k, 0xFF7FA6FF, 140, 140, 290, 100, 2.5f);
  psx_ui_line(k, 0xFFFFD060, 150, 170, 150, 170, 3);
  PsxUiFontFace* title = psx_ui_font_face(1, 15);
  PsxUiFontFace* body = psx_ui_font_face(0, 12);
  PsxUiFontFace* icons = psx_ui_font_face(2, 18);
  ASSERT_TRUE(title && body && icons);
  char icon[5];
  int x = psx_ui_text(k, 28, psx_ui_baseline_in(20, 22, icons), psx_ui_font_utf8(0xE2C7, icon),
                      0xFFC9CFDD, icons);
  psx_ui_text(k, x + 6, psx_ui_baseline_in(20, 22, title), "Save states \xE2\x80\x94 slot 3",
              0xFFFFFFFF, title);
  psx_ui_text(k, 144, psx_ui_baseline_in(56, 30, body), "Saved \xC3\x97 3 \xE2\x9C\x93", 0xFFC9CFDD,
              body);
  psx_ui_text_clip(k, 28, 150, "A very long slot description that cannot fit", 0xFF9AA3B5, body,
                   110);
  psx_ui_fill(k, 300, 190, 40, 40, 0x80FF0000);  // across the corner
  std::string why;
  EXPECT_TRUE(tw_test::matches_golden("ui/overlay_primitives.png", k.px.data(), kW, kH, 0, &why))
      << why;
}

}  // namespace
