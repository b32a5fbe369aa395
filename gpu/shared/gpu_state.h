// The GPU core's registers and port state, shared by the files that make up
// the core: gpu.cpp (state, ports, reset), gpu_execute.cpp (GP0 commands),
// gpu_display.cpp (display readout), gpu_vblank.cpp (vblank and the present
// hand-off), gpu_snapshot.cpp (register snapshot) and gpu_clut_override.cpp.
// Private to gpu/: everything else goes through gpu/shared/gpu_interface.h.
//
// The state is defined once, in gpu.cpp.
#pragma once

#include <stdint.h>

#include "gpu/shared/gpu_interface.h"

namespace gpu_core {

constexpr int kVramW = 1024;
constexpr int kVramH = 512;
constexpr uint32_t kNoSource = 0xFFFFFFFFu;

// VRAM as the guest sees it.
extern uint16_t vram[kVramW * kVramH];

// Drawing state.
extern int texpage_x, texpage_y, semi_transparency, texpage_colors;
extern int dither_enabled, draw_to_display, texture_disable;
extern uint32_t texture_window_value;
extern int draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
extern int draw_offset_x, draw_offset_y;
extern int set_mask_bit, check_mask_bit;

// Display state.
extern int display_disabled;
extern int dma_direction;
extern int display_area_x, display_area_y;
extern int h_display_x1, h_display_x2;
extern int v_display_y1, v_display_y2;
extern int hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
extern int interlace_field, lcf, irq1_flag;
extern uint32_t gpuread_latch;

// Port state.
extern int gp0_state;  // 0 idle, 1 parameters, 2 CPU-to-VRAM data, 3/4 polyline
extern uint32_t gp0_cmd_buf[16];
extern int gp0_words_collected, gp0_words_needed;
extern uint32_t gp0_next_source_addr;
extern uint32_t gp0_cmd_source_addr;
extern uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col,
    vram_write_row;
extern uint32_t vram_write_remaining;
extern uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
extern int vram_read_active;
extern uint16_t polyline_color;
extern int polyline_prev_x, polyline_prev_y;
extern uint16_t polyline_prev_c;
extern int polyline_semi_trans;
extern int polyline_has_prev;
// Words written to GP0, but for those of the command being assembled: a
// command counts its words when it runs, so that collecting a parameter
// updates no counter (gp0_words_pending).
extern uint64_t gp0_write_count;
extern int gpustat_poll_count;

// 24-bit display bookkeeping (read by the display readout).
extern int s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;

// Counters (process lifetime) and the fade dimmer of the frame being drawn.
extern uint64_t gp0_opcode_count[256];  // commands run per opcode (the class counts are sums)
extern int32_t s_dim_count, s_dim_count_last;
extern uint32_t s_dim_sum, s_dim_sum_last;

// The fatal halt keeps the reason pointer, so the message lives in a static.
[[noreturn]] void fatal_command(const char* fmt, uint32_t op, uint32_t word);

// CLUT override (gpu_clut_override.cpp). Writes the saved pixels back over
// the installed palettes.
void clut_ov_restore();
// VRAM was replaced wholesale (cleared, or loaded from a state): the saved
// pixels belong to a picture that is gone, so they must not be written back.
void clut_ov_drop_claim();
// Overrides set, and whether the row is claimed: the gate does nothing while
// both are 0.
extern int s_clut_ov_used;
extern int s_clut_ov_claimed;


// Word counts by opcode, command word included; 0 unknown, -1 polyline.
inline constexpr int8_t kWordCount[256] = {
    // 00-1F
    1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 20-3F
    4, 4, 4, 4, 7, 7, 7, 7, 5, 5, 5, 5, 9, 9, 9, 9, 6, 6, 6, 6, 9, 9, 9, 9, 8, 8, 8, 8, 12, 12,
    12, 12,
    // 40-5F
    3, 3, 3, 3, 3, 3, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1, 4, 4, 4, 4, 4, 4, 4, 4, -1, -1, -1,
    -1, -1, -1, -1, -1,
    // 60-7F
    3, 3, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 3, 3,
    // 80-9F
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    // A0-BF
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // C0-DF
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // E0-FF
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

inline int sx11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }
inline int vtx_x(uint32_t w) { return sx11(w); }
inline int vtx_y(uint32_t w) { return sx11(w >> 16); }

inline uint16_t c24_to_c15(uint32_t c) {
  return static_cast<uint16_t>(((c >> 3) & 31) | (((c >> 11) & 31) << 5) | (((c >> 19) & 31) << 10));
}

inline int col_r(uint32_t c) { return static_cast<int>(c & 0xFF); }
inline int col_g(uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
inline int col_b(uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
inline int bit24(uint32_t w) { return static_cast<int>((w >> 24) & 1); }
inline int bit25(uint32_t w) { return static_cast<int>((w >> 25) & 1); }

inline int clut_x_of(uint32_t field) { return static_cast<int>((field & 0x3F) * 16); }
inline int clut_y_of(uint32_t field) { return static_cast<int>((field >> 6) & 0x1FF); }

inline bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The first word of a command of n >= 1 words into the command buffer.
inline void begin_command(uint32_t word, int n) {
  gp0_cmd_buf[0] = word;
  gp0_cmd_source_addr = gp0_next_source_addr;
  gp0_words_collected = 1;
  gp0_words_needed = n;
}

// The port's last parameter word of a command, at index at (= the count
// less one): stores it, leaves the collecting state and runs the command,
// all in the GPU execution phase (gpu_execute.cpp).
void gp0_finish_command_in_phase(uint32_t word, int at);
// The port's word of a one-word command: runs it in the GPU execution phase.
void gp0_run_single_word_in_phase(uint32_t word);

// The words of the command being assembled, which gp0_write_count does not
// hold yet. Whatever drops that command adds them first.
inline uint64_t gp0_words_pending() {
  return gp0_state == 1 ? static_cast<uint64_t>(gp0_words_collected) : 0;
}

// The port back to idle (GP1 00h and 01h): a command being assembled is
// dropped, its words staying counted.
inline void gp0_port_to_idle() {
  gp0_write_count += gp0_words_pending();
  gp0_state = gp0_words_collected = gp0_words_needed = 0;
}

// One of the display starts the game has used (ws_fb_base).
inline bool is_known_fb(int x) {
  for (int i = 0; i < ws_fb_n; ++i)
    if (ws_fb_base[i] == x) return true;
  return false;
}

}  // namespace gpu_core
