// Screen colour tables: for each screen profile (raw, CRT, composite,
// Trinitron) the 32768 VRAM colours mapped through the profile's primaries,
// gamma, gain and black level into the display's colour space. No state: each
// table belongs to its caller. Invariant: the raw profile only widens each
// 5-bit channel to 8 bits and marks its table pass-through.
#include "gpu/core/color_lut.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace color_lut {

namespace {

constexpr double kSrgb[8] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329};
constexpr double kDisplayP3[8] = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};

// gain scales linear light after the gamma curve, and black is the linear level that zero light is
// raised to. strength_applies says whether the caller's strength may replace gamma.
struct ScreenProfile {
  double prim[8];
  double gamma;
  double gain;
  double black;
  bool strength_applies;
};

constexpr ScreenProfile kCrt = {{0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329}, 2.4, 0.92, 0.004, true};
constexpr ScreenProfile kComposite = {{0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329}, 2.5, 0.9, 0.012, true};
constexpr ScreenProfile kTrinitron = {{0.625, 0.34, 0.28, 0.595, 0.155, 0.07, 0.3127, 0.329}, 2.35, 0.95, 0.002, false};

// out must be a different matrix from a and b, which are still read while it is written.
void mat_mul(const Mat3 a, const Mat3 b, Mat3 out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// Clamps linear light, since a colour outside the target gamut can leave 0..1, lifts it by black,
// then applies the sRGB curve and rounds. Zero light gives byte 13 with the CRT's 0.004 and 7 with
// the Trinitron's 0.002.
uint8_t encode(double v, double black) {
  if (v < 0) v = 0;
  if (v > 1) v = 1;
  double vp = black + (1 - black) * v;
  double e = vp <= 0.0031308 ? 12.92 * vp : 1.055 * std::pow(vp, 1 / 2.4) - 0.055;
  if (e < 0) return 0;
  if (e > 1) return 255;
  return uint8_t(std::trunc(e * 255 + 0.5));
}

}  // namespace

// Cofactors over the determinant. m must be invertible, as nothing tests det for zero, and out
// must not be m, whose cells are read after the first results are stored.
void mat_inverse(const Mat3 m, Mat3 out) {
  double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  out[0][0] = c00 / det;
  out[1][0] = c01 / det;
  out[2][0] = c02 / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

// Each primary becomes a column of XYZ at Y = 1, then is scaled so that RGB 1, 1, 1 adds up to the
// white point. The y coordinates are divisors and must not be zero.
void rgb_to_xyz(const double profile[8], Mat3 out) {
  Mat3 p;
  for (int k = 0; k < 3; ++k) {
    double x = profile[2 * k], y = profile[2 * k + 1];
    p[0][k] = x / y;
    p[1][k] = 1;
    p[2][k] = (1 - x - y) / y;
  }
  double xw = profile[6], yw = profile[7];
  double w[3] = {xw / yw, 1, (1 - xw - yw) / yw};
  Mat3 inv;
  mat_inverse(p, inv);
  double s[3];
  // Solves p * s = w for the amount of each primary in white.
  for (int i = 0; i < 3; ++i) s[i] = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[i][k] = p[i][k] * s[k];
}

}  // namespace color_lut

using namespace color_lut;

extern "C" {

int screen_kind_from_name(const char* name, int32_t* kind) {
  if (!name || !kind) return 0;
  // The position is the SCREEN_* value, so the order must follow the enum. An unknown name leaves
  // *kind as it was.
  static const char* const names[] = {"raw", "crt", "composite", "trinitron"};
  for (int32_t k = 0; k < 4; ++k) {
    if (std::strcmp(name, names[k]) == 0) {
      *kind = k;
      return 1;
    }
  }
  return 0;
}

// Returns null when allocation fails; otherwise the caller owns the table and frees it with
// color_lut_destroy. Null params or an unknown kind gives the raw table.
ColorLut* color_lut_create(const ColorLutParams* params) {
  ColorLut* lut = static_cast<ColorLut*>(std::calloc(1, sizeof(ColorLut)));
  if (!lut) return nullptr;
  uint8_t* e = lut->bytes;
  const int32_t kind = params ? params->kind : SCREEN_RAW;
  const ScreenProfile* prof = kind == SCREEN_CRT         ? &kCrt
                              : kind == SCREEN_COMPOSITE ? &kComposite
                              : kind == SCREEN_TRINITRON ? &kTrinitron
                                                         : nullptr;
  if (!prof) {
    // Repeating the top bits at the bottom reaches the full range: 31 becomes 255 and 16 becomes
    // 132, where a plain shift would stop at 248.
    auto expand = [](uint32_t c) { return uint8_t((c << 3) | (c >> 2)); };
    for (uint32_t i = 0; i < 32768; ++i) {
      e[3 * i] = expand(i & 31);
      e[3 * i + 1] = expand((i >> 5) & 31);
      e[3 * i + 2] = expand((i >> 10) & 31);
    }
    // The flag follows the last entry, 3 * 32768 = 98304; calloc leaves it 0 for the other
    // profiles.
    lut->bytes[98304] = 1;
    return lut;
  }
  double gamma = prof->gamma;
  // params cannot be null from here on, as null selects raw and has returned. Strength 0.5 gives
  // gamma 2.6, above 1 it stays at 2.8, and a negative one keeps the profile's own.
  if (prof->strength_applies && params->strength >= 0) {
    gamma = params->strength <= 1 ? 2.4 + 0.4 * params->strength : 2.8;
  }
  Mat3 to_xyz, target, target_inv, m;
  rgb_to_xyz(prof->prim, to_xyz);
  rgb_to_xyz(params->gamut == 1 ? kDisplayP3 : kSrgb, target);
  mat_inverse(target, target_inv);
  // The right-hand matrix acts first: screen RGB to XYZ, then XYZ to the display's RGB.
  mat_mul(target_inv, to_xyz, m);
  // Only 32 levels per channel exist: linearise each once.
  double lin[32];
  for (int c = 0; c < 32; ++c) lin[c] = std::fmin(1.0, std::pow(c / 31.0, gamma) * prof->gain);
  for (uint32_t i = 0; i < 32768; ++i) {
    double r = lin[i & 31], g = lin[(i >> 5) & 31], b = lin[(i >> 10) & 31];
    for (int ch = 0; ch < 3; ++ch) {
      double v = m[ch][0] * r + m[ch][1] * g + m[ch][2] * b;
      e[3 * i + ch] = encode(v, prof->black);
    }
  }
  return lut;
}

void color_lut_destroy(ColorLut* lut) { std::free(lut); }

int color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut->bytes[98304] : 0; }

void color_lut_map555(const ColorLut* lut, uint32_t pixel, uint8_t* r, uint8_t* g, uint8_t* b) {
  // Bit 15 is no part of the colour, so 0x801F reads entry 31, at bytes 93 to 95. lut must not be
  // null here, unlike in color_lut_is_passthrough.
  const uint8_t* e = lut->bytes + 3 * (pixel & 0x7FFF);
  *r = e[0];
  *g = e[1];
  *b = e[2];
}

}  // extern "C"
