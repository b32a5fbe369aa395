// Rules of the native-wide surfaces that both hardware back ends follow
// (gpu_gl_wide.cpp and gpu_vk_wide.cpp): which slot serves a framebuffer
// base, which rows and columns a clear or a read covers at the internal
// scale, when a flat rectangle covers the whole canonical band, the clear
// value of a 15-bit colour and the rows a capacity-limited dump holds.
//
// A surface is W VRAM pixels wide (the canonical width CW = W - 2M between
// two margins of M) and 512 high, both times the internal scale S. Pure
// functions, no state.
#pragma once

#include <stdint.h>

namespace wide_rules {

constexpr int kSlots = 4;

// The slot for base among kSlots: the first that exists with that base, else
// the first that does not exist (*fresh = 1: create it there), else -1 (a
// fifth base gets nothing; nothing is evicted).
int pick_slot(const bool exists[kSlots], const int bases[kSlots], int base, int* fresh);

// Rows y .. y+h-1 at scale S clipped to the surface, as [r0, r1): false when
// empty (clears).
bool clear_rows(int S, int y, int h, int* r0, int* r1);

// The rows a read of y .. y+h-1 covers: the first row (at least 0) and the
// count, at most to the bottom; a count <= 0 means nothing to read.
int read_rows(int S, int y, int h, int* first);

// Column ranges [x0, x1) at scale S of the margins that flags select (bit 0
// left, bit 1 right), only when 2*M*S < W*S; answers how many ranges.
int margin_cols(int W, int M, int S, int flags, int cols[2][2]);

// A flat rectangle from x, w wide, covers the whole canonical band of the
// surface at base.
bool covers_band(int base, int W, int M, int x, int w);

// The clear value of a 15-bit colour: channels / 31, alpha and stencil from
// bit 15.
void clear_value(uint16_t colour, float rgba[4], uint32_t* stencil);

// Rows of a dump of a surface width pixels wide and 512*S high into
// capacity pixels (<= 0: no limit); 0 when not even one row fits.
int dump_rows(int width, int S, int capacity);

}  // namespace wide_rules
