// Screen colour tables: every 15-bit VRAM colour mapped to what a kind of
// television would show, in the host display's colour space.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

typedef struct ColorLutParams {
  int32_t kind;     // SCREEN_*
  double strength;  // below 0: the kind's default gamma
  int32_t gamut;    // 1: Display P3, otherwise sRGB
} ColorLutParams;

// 32768 entries of R, G, B, then the passthrough flag byte.
#define COLOR_LUT_BYTES 98305
typedef struct ColorLut {
  uint8_t bytes[COLOR_LUT_BYTES];
} ColorLut;

int screen_kind_from_name(const char* name, int32_t* kind);
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* lut);
int color_lut_is_passthrough(const ColorLut* lut);
void color_lut_map555(const ColorLut* lut, uint32_t pixel, uint8_t* r, uint8_t* g, uint8_t* b);

#ifdef __cplusplus
}  // extern "C"

namespace color_lut {
using Mat3 = double[3][3];
// Primaries and white point: red x, y, green x, y, blue x, y, white x, y.
void rgb_to_xyz(const double profile[8], Mat3 out);
void mat_inverse(const Mat3 m, Mat3 out);
}  // namespace color_lut
#endif
