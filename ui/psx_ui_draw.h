// Software drawing for the in-game overlays: one blend rule, rectangle fill,
// anti-aliased rounded rectangles (filled, outlined, soft shadow), lines, a
// scaled image blit with rounded corners and text on top of the UI font,
// all onto ARGB8888 canvases that track the rectangle drawn since their last
// reset. Emulation/present thread only.
#pragma once

#include <stdint.h>

#include "ui/psx_ui_font.h"

// An overlay image: pixels 0xAARRGGBB (straight alpha), row stride = width;
// the dirty rectangle is empty while dirty_w <= 0.
typedef struct PsxUiCanvas {
  uint32_t* pixels;  // not owned
  int32_t width;
  int32_t height;
  int32_t dirty_x;
  int32_t dirty_y;
  int32_t dirty_w;
  int32_t dirty_h;
} PsxUiCanvas;

#ifdef __cplusplus
extern "C" {
#endif

void psx_ui_dirty_reset(PsxUiCanvas* c);
// Zeroes the dirty rectangle's pixels inside the canvas, then empties it.
void psx_ui_dirty_clear(PsxUiCanvas* c);
void psx_ui_mark(PsxUiCanvas* c, int x, int y, int w, int h);

void psx_ui_blend(PsxUiCanvas* c, int x, int y, uint32_t argb, float coverage);
void psx_ui_fill(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb);
void psx_ui_round_rect(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb, float radius);
void psx_ui_round_rect_line(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb,
                            float radius, float line_width);
void psx_ui_round_rect_shadow(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb,
                              float radius, int spread);
void psx_ui_line(PsxUiCanvas* c, uint32_t argb, float x0, float y0, float x1, float y1,
                 float width);
// src: src_w x src_h opaque colours (alpha ignored), stride src_w.
void psx_ui_blit_scaled(PsxUiCanvas* c, int x, int y, int w, int h, const uint32_t* src,
                        float radius, int src_w, int src_h);

// Returns the pen after the text (x when nothing could be drawn).
int psx_ui_text(PsxUiCanvas* c, int x, int baseline_y, const char* text, uint32_t argb,
                const PsxUiFontFace* face);
// Draws text shortened with "..." to at most max_w pixels.
void psx_ui_text_clip(PsxUiCanvas* c, int x, int baseline_y, const char* text, uint32_t argb,
                      const PsxUiFontFace* face, int max_w);
// The baseline that centres the face vertically in a band.
int psx_ui_baseline_in(int top, int height, const PsxUiFontFace* face);

#ifdef __cplusplus
}
#endif
