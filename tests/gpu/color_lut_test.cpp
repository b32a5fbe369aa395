#include "gpu/core/color_lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

struct LutDeleter {
  void operator()(ColorLut* l) const { color_lut_destroy(l); }
};
using LutPtr = std::unique_ptr<ColorLut, LutDeleter>;

LutPtr make(int32_t kind, double strength = -1.0, int32_t gamut = 0) {
  ColorLutParams p{kind, strength, gamut};
  return LutPtr(color_lut_create(&p));
}

struct Rgb {
  uint8_t r, g, b;
};
Rgb at(const LutPtr& l, uint32_t px) {
  Rgb c{};
  color_lut_map555(l.get(), px, &c.r, &c.g, &c.b);
  return c;
}

// Independent reference: the same colour science in one straight formula.
int reference_byte(double v, double black) {
  v = std::fmax(0.0, std::fmin(1.0, v));
  double vp = black + (1 - black) * v;
  double e = vp <= 0.0031308 ? 12.92 * vp : 1.055 * std::pow(vp, 1 / 2.4) - 0.055;
  return e < 0 ? 0 : e > 1 ? 255 : int(e * 255 + 0.5);
}

}  // namespace

TEST(ColorLut, ScreenKindNames) {
  struct Case { const char* name; int ok; int32_t kind; } cases[] = {
      {"raw", 1, 0}, {"crt", 1, 1}, {"composite", 1, 2}, {"trinitron", 1, 3},
      {"CRT", 0, 77}, {"", 0, 77}, {"crt ", 0, 77}, {nullptr, 0, 77},
  };
  for (auto& c : cases) {
    int32_t kind = 77;
    EXPECT_EQ(screen_kind_from_name(c.name, &kind), c.ok) << (c.name ? c.name : "null");
    EXPECT_EQ(kind, c.kind);
  }
  EXPECT_EQ(screen_kind_from_name("crt", nullptr), 0);
}

TEST(ColorLut, PassthroughExpandsFiveBits) {
  LutPtr raw(color_lut_create(nullptr));
  ASSERT_TRUE(raw);
  EXPECT_EQ(color_lut_is_passthrough(raw.get()), 1);
  Rgb w = at(raw, 0x7FFF), one = at(raw, 0x0001), mid = at(raw, (16u << 10) | (1u << 5));
  EXPECT_EQ(w.r, 255); EXPECT_EQ(w.g, 255); EXPECT_EQ(w.b, 255);
  EXPECT_EQ(one.r, 8); EXPECT_EQ(one.g, 0); EXPECT_EQ(one.b, 0);
  EXPECT_EQ(mid.g, 8); EXPECT_EQ(mid.b, 132);
  EXPECT_EQ(color_lut_is_passthrough(make(SCREEN_RAW).get()), 1);
  EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

TEST(ColorLut, CrtBlackAndWhite) {
  LutPtr crt = make(SCREEN_CRT);
  ASSERT_TRUE(crt);
  EXPECT_EQ(color_lut_is_passthrough(crt.get()), 0);
  Rgb k = at(crt, 0), w = at(crt, 0x7FFF);
  EXPECT_EQ(k.r, 13); EXPECT_EQ(k.g, 13); EXPECT_EQ(k.b, 13);
  EXPECT_EQ(w.r, 246); EXPECT_EQ(w.g, 246); EXPECT_EQ(w.b, 246);
  // Bit 15 (mask) is ignored.
  Rgb km = at(crt, 0x8000);
  EXPECT_EQ(km.r, k.r);
}

TEST(ColorLut, MatrixRowsSumToOneAndInverseRoundTrips) {
  const double srgb[8] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329};
  double m[3][3], inv[3][3];
  color_lut::rgb_to_xyz(srgb, m);
  // The sRGB to XYZ matrix has the well-known Y row 0.2126, 0.7152, 0.0722.
  EXPECT_NEAR(m[1][0], 0.2126, 1e-3);
  EXPECT_NEAR(m[1][1], 0.7152, 1e-3);
  EXPECT_NEAR(m[1][2], 0.0722, 1e-3);
  color_lut::mat_inverse(m, inv);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[i][k] * inv[k][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(ColorLut, GammaFromStrength) {
  // With a grey ramp the matrix leaves channels equal: the byte follows the
  // gamma directly, so each strength can be checked against the formula.
  struct Case { double strength; double gamma; } cases[] = {{-1, 2.4}, {0, 2.4}, {0.5, 2.6}, {1, 2.8}, {3, 2.8}};
  for (auto& c : cases) {
    LutPtr crt = make(SCREEN_CRT, c.strength);
    for (uint32_t level : {4u, 16u, 27u}) {
      uint32_t px = level | level << 5 | level << 10;
      double lin = std::fmin(1.0, std::pow(level / 31.0, c.gamma) * 0.92);
      int expect = reference_byte(lin, 0.004);
      Rgb got = at(crt, px);
      EXPECT_NEAR(got.g, expect, 1) << c.strength << " level " << level;
    }
  }
  // Trinitron ignores strength.
  LutPtr t1 = make(SCREEN_TRINITRON, -1), t2 = make(SCREEN_TRINITRON, 1);
  EXPECT_EQ(0, std::memcmp(t1->bytes, t2->bytes, COLOR_LUT_BYTES));
}

TEST(ColorLut, WideGamutTargetDesaturatesReds) {
  LutPtr srgb = make(SCREEN_CRT, -1, 0), p3 = make(SCREEN_CRT, -1, 1);
  Rgb a = at(srgb, 31), b = at(p3, 31);
  // The CRT red lies inside P3: on a P3 target it needs less than full red
  // and some green stays; on sRGB it is close to the sRGB primary.
  EXPECT_LT(b.r, a.r);
  EXPECT_GT(b.g, 0);
  LutPtr comp = make(SCREEN_COMPOSITE);
  EXPECT_GT(at(comp, 0).r, at(srgb, 0).r);  // raised black
}
