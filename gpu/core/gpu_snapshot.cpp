// The GPU register snapshot: every register and port field as a packed
// little-endian stream (VRAM travels separately), for savestates and the
// co-simulation dump, and its validating load.
//
// State owned here: none beyond the field table. Invariants: the stream's
// layout is kSnapFields in order (kSnapshotBytes long); a stream that would
// leave any field at a value the GPU could never have had is refused whole
// and the registers are left as they were.
#include "gpu/shared/gpu_interface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_disp_w.h"

using namespace gpu_core;

namespace {

// Stream cursor: without a position only the total grows (sizing pass).
struct PstCursor {
  uint8_t* pos;
  const uint8_t* end;
  uint32_t total;
};

int pst_w_bytes(PstCursor* c, const void* src, uint32_t n) {
  if (c->pos) {
    if (!c->end || static_cast<size_t>(c->end - c->pos) < n) return 0;
    std::memcpy(c->pos, src, n);
    c->pos += n;
  }
  c->total += n;
  return 1;
}

int pst_w_u32(PstCursor* c, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return pst_w_bytes(c, b, 4);
}

int pst_r_u32(PstCursor* c, uint32_t* v) {
  if (!c->pos || !c->end || c->end - c->pos < 4) return 0;
  const uint8_t* b = c->pos;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  c->pos += 4;
  c->total += 4;
  return 1;
}

int pst_r_u16(PstCursor* c, uint16_t* v) {
  if (!c->pos || !c->end || c->end - c->pos < 2) return 0;
  *v = static_cast<uint16_t>(c->pos[0] | c->pos[1] << 8);
  c->pos += 2;
  c->total += 2;
  return 1;
}

// The stream's fields in order. Four-byte fields hold an int or a u32 (the
// same 32-bit pattern), two-byte fields a u16; the command buffer is 16 words.
struct SnapField {
  const char* name;
  void* ptr;
  int size;  // 4, 2, or 64 for the command buffer
};

const SnapField kSnapFields[] = {
    {"texpage_x", &texpage_x, 4},
    {"texpage_y", &texpage_y, 4},
    {"semi_transparency", &semi_transparency, 4},
    {"texpage_colors", &texpage_colors, 4},
    {"dither_enabled", &dither_enabled, 4},
    {"draw_to_display", &draw_to_display, 4},
    {"texture_disable", &texture_disable, 4},
    {"texture_window_value", &texture_window_value, 4},
    {"set_mask_bit", &set_mask_bit, 4},
    {"check_mask_bit", &check_mask_bit, 4},
    {"interlace_field", &interlace_field, 4},
    {"reverse_flag", &reverse_flag, 4},
    {"draw_area_left", &draw_area_left, 4},
    {"draw_area_top", &draw_area_top, 4},
    {"draw_area_right", &draw_area_right, 4},
    {"draw_area_bottom", &draw_area_bottom, 4},
    {"draw_offset_x", &draw_offset_x, 4},
    {"draw_offset_y", &draw_offset_y, 4},
    {"hres1", &hres1, 4},
    {"hres2", &hres2, 4},
    {"vres", &vres, 4},
    {"video_mode", &video_mode, 4},
    {"display_depth", &display_depth, 4},
    {"vertical_interlace", &vertical_interlace, 4},
    {"display_disabled", &display_disabled, 4},
    {"irq1_flag", &irq1_flag, 4},
    {"dma_direction", &dma_direction, 4},
    {"lcf", &lcf, 4},
    {"display_area_x", &display_area_x, 4},
    {"display_area_y", &display_area_y, 4},
    {"h_display_x1", &h_display_x1, 4},
    {"h_display_x2", &h_display_x2, 4},
    {"v_display_y1", &v_display_y1, 4},
    {"v_display_y2", &v_display_y2, 4},
    {"gpuread_latch", &gpuread_latch, 4},
    {"gp0_state", &gp0_state, 4},
    {"gp0_cmd_buf", gp0_cmd_buf, 64},
    {"gp0_words_collected", &gp0_words_collected, 4},
    {"gp0_words_needed", &gp0_words_needed, 4},
    {"gp0_next_source_addr", &gp0_next_source_addr, 4},
    {"gp0_cmd_source_addr", &gp0_cmd_source_addr, 4},
    {"polyline_color", &polyline_color, 2},
    {"polyline_prev_x", &polyline_prev_x, 4},
    {"polyline_prev_y", &polyline_prev_y, 4},
    {"polyline_prev_c", &polyline_prev_c, 2},
    {"polyline_semi_trans", &polyline_semi_trans, 4},
    {"polyline_has_prev", &polyline_has_prev, 4},
    {"vram_write_x", &vram_write_x, 2},
    {"vram_write_y", &vram_write_y, 2},
    {"vram_write_w", &vram_write_w, 2},
    {"vram_write_h", &vram_write_h, 2},
    {"vram_write_col", &vram_write_col, 2},
    {"vram_write_row", &vram_write_row, 2},
    {"vram_write_remaining", &vram_write_remaining, 4},
    {"vram_read_active", &vram_read_active, 4},
    {"vram_read_x", &vram_read_x, 2},
    {"vram_read_y", &vram_read_y, 2},
    {"vram_read_w", &vram_read_w, 2},
    {"vram_read_h", &vram_read_h, 2},
    {"vram_read_col", &vram_read_col, 2},
    {"vram_read_row", &vram_read_row, 2},
    {"s_d24_upload_x1", &s_d24_upload_x1, 4},
    {"s_d24_present_hold", &s_d24_present_hold, 4},
    {"s_d24_prev_disp_h", &s_d24_prev_disp_h, 4},
};
constexpr int kSnapFieldCount = sizeof kSnapFields / sizeof kSnapFields[0];
static_assert(sizeof(int) == 4 && sizeof(uint32_t) == 4, "four-byte fields");

uint32_t load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int gpu_snap_emit(PstCursor* c) {
  for (const SnapField& f : kSnapFields) {
    int ok;
    if (f.size == 4) {
      ok = pst_w_u32(c, load32(f.ptr));
    } else if (f.size == 2) {
      const uint16_t v = *static_cast<const uint16_t*>(f.ptr);
      const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      ok = pst_w_bytes(c, b, 2);
    } else {
      ok = 1;
      for (int i = 0; i < 16 && ok; ++i) ok = pst_w_u32(c, gp0_cmd_buf[i]);
    }
    if (!ok) return 0;
  }
  return 1;
}

int gpu_snap_load(PstCursor* c) {
  for (const SnapField& f : kSnapFields) {
    int ok = 1;
    if (f.size == 4) {
      uint32_t v;
      ok = pst_r_u32(c, &v);
      if (ok) std::memcpy(f.ptr, &v, 4);
    } else if (f.size == 2) {
      ok = pst_r_u16(c, static_cast<uint16_t*>(f.ptr));
    } else {
      for (int i = 0; i < 16 && ok; ++i) ok = pst_r_u32(c, &gp0_cmd_buf[i]);
    }
    if (!ok) return 0;
  }
  return 1;
}

uint32_t snapshot_size() {
  PstCursor c{nullptr, nullptr, 0};
  gpu_snap_emit(&c);
  return c.total;
}

inline bool is_bit(int v) { return v == 0 || v == 1; }

// A transfer rectangle and its cursor: the rectangle within VRAM sizes, the
// cursor inside it (or just past its last row once the transfer is over).
bool transfer_valid(int x, int y, int w, int h, int col, int row, bool active) {
  if (x >= kVramW || y >= kVramH || w > kVramW || h > kVramH) return false;
  if (active) return w >= 1 && h >= 1 && col < w && row < h;
  return col <= w && row <= h;
}

// Every counter, cursor and bit field of a loaded stream must be one the GPU
// could have had: the executors index fixed arrays with them.
bool snapshot_state_valid() {
  const int bits[] = {texpage_y, dither_enabled, draw_to_display, texture_disable, set_mask_bit,
                      check_mask_bit, interlace_field, reverse_flag, hres2, vres, video_mode,
                      display_depth, vertical_interlace, display_disabled, irq1_flag, lcf,
                      polyline_semi_trans, vram_read_active};
  for (int b : bits)
    if (!is_bit(b)) return false;
  if (!in_range(texpage_x, 0, 15) || !in_range(semi_transparency, 0, 3) ||
      !in_range(texpage_colors, 0, 3) || !in_range(hres1, 0, 3) || !in_range(dma_direction, 0, 3))
    return false;
  if (texture_window_value > 0xFFFFFu) return false;
  for (int v : {draw_area_left, draw_area_top, draw_area_right, draw_area_bottom})
    if (!in_range(v, 0, 1023)) return false;
  if (!in_range(draw_offset_x, -1024, 1023) || !in_range(draw_offset_y, -1024, 1023)) return false;
  if (!in_range(display_area_x, 0, 1023) || !in_range(display_area_y, 0, 511)) return false;
  if (!in_range(h_display_x1, 0, 4095) || !in_range(h_display_x2, 0, 4095) ||
      !in_range(v_display_y1, 0, 1023) || !in_range(v_display_y2, 0, 1023))
    return false;

  if (!in_range(gp0_state, 0, 4)) return false;
  if (!in_range(gp0_words_needed, 0, 16) || !in_range(gp0_words_collected, 0, gp0_words_needed))
    return false;
  if (gp0_state == 1 && (gp0_words_collected < 1 || gp0_words_collected >= gp0_words_needed ||
                         gp0_words_needed != kWordCount[gp0_cmd_buf[0] >> 24]))
    return false;
  // Only state 1 waits for parameters: the port tells a parameter by the
  // counts alone.
  if (gp0_state != 1 && gp0_words_collected + 1 < gp0_words_needed) return false;

  // Polyline vertices carry the drawing offset: 11-bit coordinate plus offset.
  if ((polyline_color & 0x8000) || (polyline_prev_c & 0x8000)) return false;
  if (!in_range(polyline_prev_x, -2048, 2046) || !in_range(polyline_prev_y, -2048, 2046)) return false;
  if (!in_range(polyline_has_prev, 0, gp0_state == 3 ? 2 : 3)) return false;

  if (!transfer_valid(vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col,
                      vram_write_row, gp0_state == 2))
    return false;
  const uint32_t words = (uint32_t(vram_write_w) * vram_write_h + 1) / 2;
  if (vram_write_remaining > words || (gp0_state == 2 && vram_write_remaining == 0)) return false;
  if (!transfer_valid(vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col,
                      vram_read_row, vram_read_active != 0))
    return false;

  return in_range(s_d24_upload_x1, 0, kVramW) && in_range(s_d24_present_hold, 0, 3) &&
         in_range(s_d24_prev_disp_h, 0, 1023);
}

constexpr uint32_t kSnapshotBytes = 288;

__attribute__((format(printf, 4, 5))) void append(char* line, size_t cap, size_t& n,
                                                  const char* fmt, ...) {
  if (n >= cap) return;
  va_list args;
  va_start(args, fmt);
  const int w = std::vsnprintf(line + n, cap - n, fmt, args);
  va_end(args);
  if (w > 0) n += static_cast<size_t>(w);
}

}  // namespace

extern "C" {

int gpu_snapshot_bytes(void) { return static_cast<int>(snapshot_size()); }

void gpu_snapshot_write(void* buffer) {
  const uint32_t n = snapshot_size();
  if (!buffer) return;
  // The savestate writer reads VRAM next: it must hold the guest's palettes.
  clut_ov_restore();
  PstCursor c{static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n, 0};
  gpu_snap_emit(&c);
}

int gpu_snapshot_read(const void* buffer, uint32_t length) {
  if (length != snapshot_size()) return 0;
  if (!buffer || length < 4) return 0;
  uint8_t saved[kSnapshotBytes];
  PstCursor out{saved, saved + sizeof saved, 0};
  gpu_snap_emit(&out);
  uint8_t* data = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
  PstCursor in{data, data + length, 0};
  // The loads below write the display registers and the port state: the
  // command being assembled is counted first, and the one that is loaded
  // was not written here.
  ws_disp_w_forget();
  gp0_write_count += gp0_words_pending();
  const bool loaded = gpu_snap_load(&in) && snapshot_state_valid();
  if (!loaded) {
    PstCursor back{saved, saved + sizeof saved, 0};
    gpu_snap_load(&back);
  }
  gp0_write_count -= gp0_words_pending();
  if (!loaded) return 0;
  ws_tags_clear_used();
  gr_set_draw_area(draw_area_left, draw_area_top, draw_area_right, draw_area_bottom);
  ws_nw_sync_target();
  // The back end keeps the mask bits and texture window it was last given;
  // without these it would draw the next primitives with the running game's
  // ones, not the loaded state's. The drawing offset needs no re-send: the
  // core adds it to every vertex and no back end draws with it.
  gr_set_mask_bits(set_mask_bit, check_mask_bit);
  gr_set_texture_window(texture_window_value);
  // VRAM comes from the state; the override row's saved pixels are stale.
  clut_ov_drop_claim();
  gpu_vblank_clear_deferred_present();
  return 1;
}

int gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
void gpu_cosim_snapshot_write(void* buffer) { gpu_snapshot_write(buffer); }

void gpu_cosim_dump(char* buffer, int size) {
  if (!buffer || size < 1) return;
  char line[4096];
  size_t n = 0;
  for (int i = 0; i < kSnapFieldCount - 3; ++i) {
    const SnapField& f = kSnapFields[i];
    if (f.size == 64) {
      for (int k = 0; k < 16; ++k)
        append(line, sizeof line, n, " gp0_cmd_buf%d %08x", k, static_cast<unsigned>(gp0_cmd_buf[k]));
    } else {
      const unsigned long long v =
          f.size == 4 ? load32(f.ptr) : *static_cast<const uint16_t*>(f.ptr);
      append(line, sizeof line, n, " %s %llx", f.name, v);
    }
  }
  append(line, sizeof line, n, "\n");
  std::snprintf(buffer, static_cast<size_t>(size), "%s", line);
}

}  // extern "C"
