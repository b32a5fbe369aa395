// The in-game UI font: three compiled-in TrueType faces (regular, semibold,
// icons) rasterised on demand into per-size coverage atlases, measured and
// drawn as UTF-8 onto 32-bit ARGB buffers. Emulation/present thread only.
#pragma once

#include <stdint.h>

// One glyph's place in a face's atlas and its pen metrics (the layout of
// stb_truetype's packed character).
typedef struct PsxUiFontGlyph {
  uint16_t x0, y0, x1, y1;
  float xoff, yoff, xadvance, xoff2, yoff2;
} PsxUiFontGlyph;

enum {
  PSX_UI_FONT_ATLAS_SIZE = 1024,  // square, one byte of coverage per pixel
  PSX_UI_FONT_TEXT_GLYPHS = 95 + 14,
  PSX_UI_FONT_ICON_GLYPHS = 8,
  PSX_UI_FONT_CACHE_SLOTS = 16,
};

// One rasterised (size, style) face.
typedef struct PsxUiFontFace {
  int32_t in_use;
  int32_t pixel_size;  // 6..200
  int32_t style;       // 0 regular, 1 semibold, 2 icons
  int32_t ascent;
  int32_t descent;  // positive
  int32_t line_height;
  uint8_t* atlas;  // owned, PSX_UI_FONT_ATLAS_SIZE squared
  // Text faces: U+0020..U+007E, then the 14 extra code points. Icon face:
  // the 8 icon code points, in the first 8 entries.
  PsxUiFontGlyph glyphs[PSX_UI_FONT_TEXT_GLYPHS];
} PsxUiFontFace;

#ifdef __cplusplus
extern "C" {
#endif

// The cached face, rasterised on first request; null when the style's data
// cannot be read or its atlas cannot be built. Styles other than 1 and 2 are
// regular. A pointer stays valid until psx_ui_font_reset or until a new
// (size, style) pair flushes a full cache: take faces per drawing pass.
PsxUiFontFace* psx_ui_font_face(int style, float px);
// Frees every atlas and empties the cache.
void psx_ui_font_reset(void);

int psx_ui_font_ascent(const PsxUiFontFace* face);
int psx_ui_font_descent(const PsxUiFontFace* face);
int psx_ui_font_line_height(const PsxUiFontFace* face);

// UTF-8 form of cp and a NUL into out (5 bytes); out, or null for null out.
char* psx_ui_font_utf8(uint32_t cp, char* out);

// Width in pixels of the first len bytes (len < 0: all of the text).
int psx_ui_font_text_w_n(const PsxUiFontFace* face, const char* text, int len);
int psx_ui_font_text_w(const PsxUiFontFace* face, const char* text);

// Draws text with its pen starting at x on baseline y into a width x height
// buffer (stride width); returns the pen after the text.
int psx_ui_font_draw(uint32_t* pixels, int width, int height, int x, int baseline_y,
                     const char* text, uint32_t argb, const PsxUiFontFace* face);

// Tests: the TrueType data a style is initialised from at its next first
// use (null: the compiled-in data). Forgets the style's earlier attempt and
// empties the cache.
void psx_ui_font_use_data(int style, const unsigned char* data);

#ifdef __cplusplus
}
#endif
