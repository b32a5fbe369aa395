// Streamed 2D background columns. Some 2D games keep each scrolling layer in
// a ring of 16-bit tile entries, stream one new column whenever the view moves
// by 16 pixels and draw only the columns a 4:3 screen needs. In native-wide
// mode the hooks at the streaming code widen the column window by the margin
// on both sides and lift the packet cap, and once per frame the whole ring is
// refilled from the game's tile map so the margin columns hold the right
// tiles. The bg2d hooks are configured from the game's table; the qor6 hooks
// are an earlier set with some constants fixed.
//
// State: the configuration (pushed at boot), the frame of the last refill
// check and the columns the last refill handled. Guest reads and writes touch
// RAM and the scratchpad only (gpu_ram_peek.h): a map, block or ring address
// elsewhere reads 0 and is skipped like a zero address.
#include "gpu/widescreen/ws_bg2d.h"

#include "core/hooks/session_hooks.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_ram_peek.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"

namespace {

uint32_t g_bg2d_layer_base = 0x800971F8u;
uint32_t g_bg2d_ring_base = 0x800A21B8u;
uint32_t g_bg2d_map_size_addr = 0x800CD338u;
uint32_t g_bg2d_layer_stride_addr = 0x8008EC10u;
int g_bg2d_ring_cols = 64;
int g_bg2d_layer_count = 3;
int g_bg2d_layer_struct_stride = 84;
int g_bg2d_packet_cap = 1000;
int g_bg2d_native_cols = 21;
int g_bg2d_parent_links = 1;
int g_qor6_freshfix = 1;
int64_t g_qor6_refill_frame = -1;
uint64_t g_qor6_refill_cols = 0;
int64_t s_stage_clear_frame = -1;

constexpr uint32_t kMapAddr = 0x1F800004u, kBlocksAddr = 0x1F800008u;

int16_t s16(uint32_t a) { return int16_t(gpu_ram::half(a)); }

bool eligible() { return ws_mode == 2 && !gpu_ws_present_native_43() && ws_disp_w() <= 384; }

// Extra columns per side while widening applies, else 0.
int extra_cols() {
  if (!eligible()) return 0;
  const int offset = ws_nw_offset();
  return offset > 0 ? (offset + 15) / 16 : 0;
}

struct Layer {
  int sx, sy;
  uint32_t first, last;
  int y0, rows, r0;
};

Layer layer(int i) {
  const uint32_t rec = g_bg2d_layer_base + uint32_t(i * g_bg2d_layer_struct_stride);
  Layer l{};
  l.sx = s16(rec + 10);
  l.sy = s16(rec + 14);
  l.first = gpu_ram::byte(rec + 77);
  l.last = gpu_ram::byte(rec + 78);
  const uint32_t parent = gpu_ram::byte(rec + 82);
  if (g_bg2d_parent_links && !(parent & 0x80) && int(parent) < g_bg2d_layer_count) {
    const uint32_t prec = g_bg2d_layer_base + parent * uint32_t(g_bg2d_layer_struct_stride);
    l.sx += s16(prec + 10);
    l.sy += s16(prec + 14);
  }
  l.y0 = l.sy - 16;
  l.rows = l.y0 < 0 ? 17 : 18;
  l.r0 = l.y0 < 0 ? 0 : (l.y0 & 0x1FF) / 16;
  if (l.y0 < 0) l.y0 = 0;
  return l;
}

uint32_t ring_entry(int i, int r, int c) {
  const uint32_t cols = uint32_t(g_bg2d_ring_cols);
  return g_bg2d_ring_base + uint32_t(i) * cols * 64 + cols * uint32_t(r) * 2 + uint32_t(c) * 2;
}

// Resolves column X of layer l to its map page; 0 skip (counted), -1 skip
// (not counted), 1 with the page in *v.
int column_page(const Layer& l, int X, uint32_t* v) {
  *v = uint32_t(X) >> 8;
  if (uint32_t(X) < l.first * 256) return 0;
  if (*v > l.last) {
    if (l.sx >= int(l.last + 1) * 256) return 0;
    *v -= l.last - l.first + 1;
  }
  return 1;
}

struct Walk {
  uint32_t A, S, map, blocks;
};

bool map_ready(Walk* w) {
  w->A = gpu_ram::byte(g_bg2d_map_size_addr);
  w->S = gpu_ram::half(g_bg2d_layer_stride_addr);
  w->map = gpu_ram::word(kMapAddr);
  w->blocks = gpu_ram::word(kBlocksAddr);
  return w->A && w->S && gpu_ram::at(w->map, 1) && gpu_ram::at(w->blocks, 1);
}

// Visits the rows entries of column X of layer i: fn(ring address, tile).
template <typename Fn>
void column_tiles(int i, const Layer& l, const Walk& w, uint32_t v, int c, Fn fn) {
  uint32_t E = uint32_t(l.y0) / 256;
  const uint32_t lrow = w.map + uint32_t(i) * w.S + v;
  uint32_t J = gpu_ram::byte(lrow + E * w.A);
  int t = ((l.y0 & 0x1FF) / 16) & 15;
  int r = l.r0;
  for (int k = 0; k < l.rows; ++k) {
    fn(ring_entry(i, r, c & (g_bg2d_ring_cols - 1)), gpu_ram::half(w.blocks + J * 512 + uint32_t(t) * 32 + uint32_t(c & 15) * 2));
    if (t == 15) {
      ++E;
      J = gpu_ram::byte(lrow + E * w.A);
      t = 0;
    } else {
      ++t;
    }
    r = (r + 1) & 31;
  }
}

void refill(int n) {
  g_qor6_refill_cols = 0;
  for (int i = 0; i < g_bg2d_layer_count; ++i) {
    const Layer l = layer(i);
    for (int j = -n; j < g_bg2d_native_cols + n; ++j) {
      const int X = l.sx + 16 * j;
      if (X < 0) {
        const int c = (l.sx / 16 + j) & (g_bg2d_ring_cols - 1);
        for (int k = 0, r = l.r0; k < l.rows; ++k, r = (r + 1) & 31) gpu_ram::write_half(ring_entry(i, r, c), 0);
        continue;
      }
      uint32_t v;
      const int c = (X % (g_bg2d_ring_cols * 16)) / 16;
      if (!column_page(l, X, &v)) {
        ++g_qor6_refill_cols;
        continue;
      }
      Walk w;
      if (!map_ready(&w)) continue;
      column_tiles(i, l, w, v, c, [](uint32_t a, uint32_t tile) { gpu_ram::write_half(a, uint16_t(tile)); });
      ++g_qor6_refill_cols;
    }
  }
}

// The once-per-frame refill check of the start-column and column-count hooks.
void refill_check() {
  const int64_t f = int64_t(uint32_t(s_frame_count));
  if (f == g_qor6_refill_frame) return;
  g_qor6_refill_frame = f;
  if (!g_qor6_freshfix || ws_mode != 2) return;
  const int n = extra_cols();
  if (n > 0) refill(n);
}

}  // namespace

extern "C" {

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, int ring_cols, int layer_count,
                           int layer_struct_stride, int packet_cap) {
  g_bg2d_layer_base = layer_base;
  g_bg2d_ring_base = ring_base;
  g_bg2d_map_size_addr = map_size_addr;
  g_bg2d_layer_stride_addr = layer_stride_addr;
  g_bg2d_ring_cols = ring_cols;
  g_bg2d_layer_count = layer_count;
  g_bg2d_layer_struct_stride = layer_struct_stride;
  g_bg2d_packet_cap = packet_cap;
}

void gpu_ws_bg2d_set_parent_links(int on) { g_bg2d_parent_links = on != 0; }
void gpu_ws_qor6_set_freshfix(int on) { g_qor6_freshfix = on != 0; }
int gpu_ws_qor6_freshfix_get(void) { return g_qor6_freshfix; }
uint64_t gpu_ws_qor6_refill_cols(void) { return g_qor6_refill_cols; }

int32_t psx_ws_bg2d_stream_left(int32_t x) { return x - 16 * extra_cols(); }
int32_t psx_ws_bg2d_stream_right(int32_t x) { return x + 16 * extra_cols(); }
int32_t psx_ws_bg2d_startx(int32_t x) { return x - 16 * extra_cols(); }
int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap) {
  return count < (extra_cols() > 0 ? g_bg2d_packet_cap : cap);
}
int32_t psx_ws_bg2d_startcol(int32_t col, int32_t mask) {
  refill_check();
  return (col - extra_cols()) & mask;
}
int32_t psx_ws_bg2d_cols(int32_t cols) {
  g_bg2d_native_cols = cols;
  refill_check();
  return cols + 2 * extra_cols();
}

int32_t psx_ws_qor6_bg_stream_left(int32_t x) { return psx_ws_bg2d_stream_left(x); }
int32_t psx_ws_qor6_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }
int32_t psx_ws_qor6_bg_startx(int32_t x) { return psx_ws_bg2d_startx(x); }
int32_t psx_ws_qor6_bg_undercap(int32_t count) { return psx_ws_bg2d_undercap(count, 1000); }
int32_t psx_ws_qor6_bg_startcol(int32_t col) { return psx_ws_bg2d_startcol(col, 0x3F); }
int32_t psx_ws_qor6_bg_cols(int32_t cols) { return psx_ws_bg2d_cols(cols); }
int32_t psx_ws_qor6_bg_bufbase(int32_t x) { return x; }

void psx_ws_qor6_bg_refill_all(void) {
  if (!g_qor6_freshfix) return;
  const int n = extra_cols();
  if (n > 0) refill(n);
}

void psx_ws_qor6_bg_stage_init(void) {
  if (!ws_clear_reveal || ws_mode != 2) return;
  const int64_t f = int64_t(uint32_t(s_frame_count));
  if (f == s_stage_clear_frame) return;
  s_stage_clear_frame = f;
  for (int i = 0; i < ws_fb_n; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

int gpu_ws_qor6_validate(uint32_t* mismatches) {
  uint32_t bad = 0;
  int compared = 0;
  for (int i = 0; i < g_bg2d_layer_count; ++i) {
    const Layer l = layer(i);
    for (int j = 0; j < g_bg2d_native_cols; ++j) {
      const int X = l.sx + 16 * j;
      if (X < 0) continue;
      uint32_t v;
      if (!column_page(l, X, &v)) continue;
      Walk w;
      if (!map_ready(&w)) continue;
      const int c = (X % (g_bg2d_ring_cols * 16)) / 16;
      column_tiles(i, l, w, v, c, [&bad](uint32_t a, uint32_t tile) { bad += gpu_ram::half(a) != tile; });
      compared += l.rows;
    }
  }
  if (mismatches) *mismatches = bad;
  return compared;
}

}  // extern "C"
