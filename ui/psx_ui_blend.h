// The one "over" rule of the in-game overlays: a straight (not premultiplied)
// ARGB colour at alpha a composited over a straight ARGB pixel, in integer
// arithmetic with truncating divisions. The UI font and the drawing
// primitives both blend through it, so text and shapes on one canvas agree
// to the bit.
#pragma once

#include <stdint.h>

// colour: 0x??RRGGBB (its own alpha is ignored); a: 1..255.
static inline uint32_t psx_ui_over(uint32_t dst, uint32_t colour, uint32_t a) {
  if (a >= 255) return colour | 0xFF000000u;
  const uint32_t ad = dst >> 24;
  // Onto a transparent pixel every channel is (c * a) / a: the colour itself.
  if (ad == 0) return a << 24 | (colour & 0x00FFFFFFu);
  const uint32_t k = ad * (255 - a);
  const uint32_t ao = a + k / 255;
  if (ao == 0) return 0;
  const uint32_t r = (((colour >> 16) & 0xFF) * a + ((dst >> 16) & 0xFF) * k / 255) / ao;
  const uint32_t g = (((colour >> 8) & 0xFF) * a + ((dst >> 8) & 0xFF) * k / 255) / ao;
  const uint32_t b = ((colour & 0xFF) * a + (dst & 0xFF) * k / 255) / ao;
  return ao << 24 | r << 16 | g << 8 | b;
}
