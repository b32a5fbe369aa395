// The UI font: face sizes and the cache, font data that fails, glyph
// selection and UTF-8 decoding, metrics, and drawing that stays inside the
// buffer.
#include "ui/psx_ui_font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/psx_ui_font_data.h"

namespace {

class UiFont : public ::testing::Test {
 protected:
  void SetUp() override { psx_ui_font_reset(); }
  void TearDown() override { psx_ui_font_reset(); }
};

// A text drawn alone into a fresh buffer.
std::vector<uint32_t> drawn(const char* text, int style = 0, int w = 120, int h = 30) {
  std::vector<uint32_t> px(size_t(w) * h, 0);
  psx_ui_font_draw(px.data(), w, h, 2, 20, text, 0xFFFFFFFF, psx_ui_font_face(style, 16));
  return px;
}

bool any_set(const std::vector<uint32_t>& px) {
  for (uint32_t p : px) {
    if (p) return true;
  }
  return false;
}

TEST_F(UiFont, SizesAreClampedAndRoundedToWholePixels) {
  const struct {
    float px;
    int size;
  } cases[] = {{5.2f, 6}, {-3.0f, 6}, {350.0f, 200}, {12.5f, 13}, {12.49f, 12}, {200.0f, 200}};
  for (const auto& c : cases) {
    PsxUiFontFace* f = psx_ui_font_face(0, c.px);
    ASSERT_NE(f, nullptr) << c.px;
    EXPECT_EQ(f->pixel_size, c.size) << c.px;
    EXPECT_EQ(f->in_use, 1);
  }
  // Sizes that round alike share a face.
  EXPECT_EQ(psx_ui_font_face(0, 12.6f), psx_ui_font_face(0, 13.4f));
}

TEST_F(UiFont, UnknownStylesAreRegular) {
  PsxUiFontFace* regular = psx_ui_font_face(0, 16);
  EXPECT_EQ(psx_ui_font_face(7, 16), regular);
  EXPECT_EQ(psx_ui_font_face(-1, 16), regular);
  PsxUiFontFace* semibold = psx_ui_font_face(1, 16);
  ASSERT_NE(semibold, nullptr);
  EXPECT_NE(semibold, regular);
  EXPECT_EQ(semibold->style, 1);
}

TEST_F(UiFont, SeventeenthFaceFlushesTheWholeCacheIntoSlotZero) {
  std::vector<PsxUiFontFace*> slots;
  for (int i = 0; i < 16; ++i) slots.push_back(psx_ui_font_face(i % 2, float(10 + i)));
  for (int i = 1; i < 16; ++i) ASSERT_NE(slots[i], slots[0]);
  PsxUiFontFace* seventeenth = psx_ui_font_face(2, 40);
  EXPECT_EQ(seventeenth, slots[0]);
  EXPECT_EQ(seventeenth->pixel_size, 40);
  EXPECT_EQ(seventeenth->style, 2);
  // Every earlier face is gone: the one that sat in the last slot comes back
  // in the lowest free one.
  PsxUiFontFace* again = psx_ui_font_face(15 % 2, 25);
  EXPECT_EQ(again, slots[1]);
  EXPECT_EQ(again->pixel_size, 25);
  EXPECT_EQ(slots[15]->in_use, 0);
}

TEST_F(UiFont, StyleWhoseDataFailsIsNeverRetried) {
  // Data that is no font at all; later the same bytes become valid data.
  std::vector<unsigned char> data(PSX_UI_FONT_ICONS_TTF_SIZE, 0);
  psx_ui_font_use_data(2, data.data());
  EXPECT_EQ(psx_ui_font_face(2, 16), nullptr);
  std::memcpy(data.data(), PSX_UI_FONT_ICONS_TTF, data.size());
  EXPECT_EQ(psx_ui_font_face(2, 16), nullptr);
  EXPECT_EQ(psx_ui_font_face(2, 24), nullptr);
  // The other styles are not touched, and a null face measures and draws
  // nothing.
  EXPECT_NE(psx_ui_font_face(0, 16), nullptr);
  EXPECT_EQ(psx_ui_font_text_w(nullptr, "abc"), 0);
  EXPECT_EQ(psx_ui_font_ascent(nullptr), 0);
  uint32_t px[16] = {};
  EXPECT_EQ(psx_ui_font_draw(px, 4, 4, 3, 3, "abc", 0xFFFFFFFF, nullptr), 3);
  psx_ui_font_use_data(2, nullptr);
  EXPECT_NE(psx_ui_font_face(2, 16), nullptr);
}

TEST_F(UiFont, MetricsFollowTheHheaTable) {
  // The text data has ascent 1984, descent -494, gap 0 at 2048 units.
  for (int style : {0, 1}) {
    PsxUiFontFace* f = psx_ui_font_face(style, 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(psx_ui_font_ascent(f), 13);
    EXPECT_EQ(psx_ui_font_descent(f), 3);
    EXPECT_EQ(psx_ui_font_line_height(f), 16);
  }
  PsxUiFontFace* big = psx_ui_font_face(0, 100);
  EXPECT_EQ(psx_ui_font_ascent(big), 80);  // 1984 * 100 / 2478 = 80.06
  EXPECT_EQ(psx_ui_font_descent(big), 20);
  EXPECT_EQ(psx_ui_font_line_height(big), 100);
}

TEST_F(UiFont, Utf8Encoding) {
  const struct {
    uint32_t cp;
    const char* bytes;
  } cases[] = {{0x41, "A"},
               {0xE9, "\xC3\xA9"},
               {0x7FF, "\xDF\xBF"},
               {0xE429, "\xEE\x90\xA9"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    char buf[5];
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(psx_ui_font_utf8(c.cp, buf), buf);
    EXPECT_STREQ(buf, c.bytes) << std::hex << c.cp;
  }
  EXPECT_EQ(psx_ui_font_utf8(0x41, nullptr), nullptr);
}

// Text faces draw what they do not carry, and malformed UTF-8, as "?".
TEST_F(UiFont, TextFacesSelectQuestionMarkForWhatTheyLack) {
  const struct {
    const char* text;
    const char* same_as;
  } cases[] = {
      {"\xC3\xA9", "?"},                // e acute: not in the face
      {"a\tb", "a?b"},                  // control characters
      {"\xC3" "A", "?A"},               // lead byte without its continuation
      {"\xE2\x80" "A", "?A"},           // three-byte lead with one continuation
      {"\xF0\x9F\x98" "A", "?A"},       // four-byte lead with two
      {"\x80" "A", "?A"},               // continuation byte in lead position
      {"\xFF" "A", "?A"},               // 11111xxx
      {"\xF0\x9F\x98\x80", "?"},        // outside the basic plane
      {"x\xC3", "x?"},                  // cut short by the terminator
  };
  for (int style : {0, 1}) {
    PsxUiFontFace* f = psx_ui_font_face(style, 16);
    for (const auto& c : cases) {
      EXPECT_EQ(psx_ui_font_text_w(f, c.text), psx_ui_font_text_w(f, c.same_as)) << c.same_as;
      EXPECT_EQ(drawn(c.text, style), drawn(c.same_as, style)) << c.same_as;
    }
  }
  // The extras have glyphs of their own.
  EXPECT_NE(drawn("\xC3\x97"), drawn("?"));              // multiplication sign
  EXPECT_NE(drawn("\xE2\x80\xA6"), drawn("?"));          // ellipsis
  EXPECT_NE(drawn("\xE2\x9C\x93"), drawn("?"));          // check mark
}

TEST_F(UiFont, IconFaceDrawsOnlyItsEightIcons) {
  PsxUiFontFace* icons = psx_ui_font_face(2, 24);
  ASSERT_NE(icons, nullptr);
  EXPECT_EQ(psx_ui_font_text_w(icons, "Mods"), 0);
  EXPECT_FALSE(any_set(drawn("Mods", 2)));
  EXPECT_FALSE(any_set(drawn("\xC3\xA9\xC3", 2)));
  const uint32_t all[] = {0xE050, 0xE2C7, 0xE417, 0xE429, 0xE6EC, 0xE87B, 0xEA0B, 0xEF5B};
  std::vector<std::vector<uint32_t>> seen;
  for (uint32_t cp : all) {
    char one[5];
    psx_ui_font_utf8(cp, one);
    EXPECT_GT(psx_ui_font_text_w(icons, one), 0) << std::hex << cp;
    std::vector<uint32_t> px = drawn(one, 2, 40, 30);
    EXPECT_TRUE(any_set(px)) << std::hex << cp;
    // ASCII around an icon is skipped without advancing.
    EXPECT_EQ(drawn((std::string("ab") + one + "c").c_str(), 2, 40, 30), px);
    for (const auto& other : seen) EXPECT_NE(other, px) << std::hex << cp;
    seen.push_back(px);
  }
}

TEST_F(UiFont, ExplicitLengthMeasuresThePrefix) {
  PsxUiFontFace* f = psx_ui_font_face(0, 16);
  EXPECT_EQ(psx_ui_font_text_w_n(f, "abcdef", 3), psx_ui_font_text_w(f, "abc"));
  EXPECT_EQ(psx_ui_font_text_w_n(f, "abcdef", -1), psx_ui_font_text_w(f, "abcdef"));
  EXPECT_EQ(psx_ui_font_text_w_n(f, "abc", 0), 0);
  // A character that starts inside the length is taken whole.
  EXPECT_EQ(psx_ui_font_text_w_n(f, "a\xC3\x97z", 2), psx_ui_font_text_w(f, "a\xC3\x97"));
  // A length past the terminator stops there.
  EXPECT_EQ(psx_ui_font_text_w_n(f, "ab", 50), psx_ui_font_text_w(f, "ab"));
  EXPECT_EQ(psx_ui_font_text_w_n(f, nullptr, 3), 0);
}

TEST_F(UiFont, DrawReturnsThePenAfterTheText) {
  PsxUiFontFace* f = psx_ui_font_face(0, 16);
  std::vector<uint32_t> px(100 * 30);
  for (const char* t : {"Saved slot 3", "", "iiii", "WWW"}) {
    EXPECT_EQ(psx_ui_font_draw(px.data(), 100, 30, 7, 20, t, 0xFFFFFFFF, f),
              7 + psx_ui_font_text_w(f, t))
        << t;
  }
  EXPECT_EQ(psx_ui_font_draw(nullptr, 100, 30, 7, 20, "a", 0xFFFFFFFF, f), 7);
  EXPECT_EQ(psx_ui_font_draw(px.data(), 0, 30, 7, 20, "a", 0xFFFFFFFF, f), 7);
  EXPECT_EQ(psx_ui_font_draw(px.data(), 100, -1, 7, 20, "a", 0xFFFFFFFF, f), 7);
}

// Text across each edge of a small buffer: only pixels inside it change. The
// buffer sits between guard rows, and the half of each row away from the
// edge must stay clear (a write past a side edge would wrap into the
// neighbouring row there).
TEST_F(UiFont, TextAcrossEachEdgeWritesOnlyInside) {
  constexpr int kW = 40, kH = 24;
  PsxUiFontFace* f = psx_ui_font_face(1, 28);
  ASSERT_NE(f, nullptr);
  const struct {
    const char* edge;
    const char* text;
    int x, baseline;
    int clear_x0, clear_x1;  // columns that must stay clear
  } cases[] = {
      {"left", "W", -9, 18, kW / 2, kW},
      {"right", "W", kW - 7, 18, 0, kW / 2},
      {"top", "Wg", 4, 6, 0, 0},
      {"bottom", "Wg", 4, kH + 6, 0, 0},
      {"left, right and bottom", "Wg@Mj", -30, 20, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> mem(size_t(kW) * (kH + 2), 0xDEADBEEF);
    uint32_t* px = mem.data() + kW;
    std::fill(px, px + kW * kH, 0u);
    psx_ui_font_draw(px, kW, kH, c.x, c.baseline, c.text, 0xFFFFFFFF, f);
    for (int x = 0; x < kW; ++x) {
      EXPECT_EQ(mem[size_t(x)], 0xDEADBEEFu) << c.edge;
      EXPECT_EQ(mem[size_t(kW) * (kH + 1) + x], 0xDEADBEEFu) << c.edge;
    }
    int inked = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint32_t p = px[y * kW + x];
        inked += p != 0;
        if (x >= c.clear_x0 && x < c.clear_x1) {
          EXPECT_EQ(p, 0u) << c.edge << " " << x << "," << y;
        }
      }
    }
    EXPECT_GT(inked, 0) << c.edge;
  }
}

TEST_F(UiFont, AlphaDecidesTheBlend) {
  PsxUiFontFace* f = psx_ui_font_face(0, 40);
  constexpr int kW = 60, kH = 50;
  // Alpha 0 draws nothing.
  std::vector<uint32_t> px(kW * kH, 0x80102030);
  psx_ui_font_draw(px.data(), kW, kH, 5, 40, "IH", 0x00FFFFFF, f);
  for (uint32_t p : px) ASSERT_EQ(p, 0x80102030u);
  // Alpha 255 at full coverage writes the colour opaque; partial coverage
  // composites over the pixel.
  psx_ui_font_draw(px.data(), kW, kH, 5, 40, "IH", 0xFF112233, f);
  int opaque = 0, mixed = 0;
  for (uint32_t p : px) {
    opaque += p == 0xFF112233u;
    mixed += p != 0xFF112233u && p != 0x80102030u;
  }
  EXPECT_GT(opaque, 50);
  EXPECT_GT(mixed, 0);
  // Alpha 128 over a transparent buffer: a stem pixel gets the colour at
  // alpha 128 exactly.
  std::vector<uint32_t> clear(kW * kH, 0);
  psx_ui_font_draw(clear.data(), kW, kH, 5, 40, "I", 0x80FF0000, f);
  int half = 0;
  for (uint32_t p : clear) half += p == 0x80FF0000u;
  EXPECT_GT(half, 20);
}

}  // namespace
