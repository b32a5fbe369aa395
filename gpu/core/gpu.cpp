// The GPU core's state and its ports. VRAM, the drawing and display
// registers and the port state are defined here (declared for the other
// files of the core in gpu/shared/gpu_state.h); this file takes GP0 words in
// (command assembly, the CPU-to-VRAM data stream and polyline vertices),
// GP1 commands, GPUSTAT and GPUREAD, and resets the whole core. Running an
// assembled command is gpu_execute.cpp's.
//
// Invariants: gp0_state says what the next GP0 word is (0 a command, 1 a
// parameter, 2 CPU-to-VRAM data, 3/4 a polyline vertex or colour), and while
// it is 1, 1 <= gp0_words_collected < gp0_words_needed <= 16; in every other
// state gp0_words_collected + 1 >= gp0_words_needed. Every GP0 word
// is handled with g_exec_phase at 4: the phase sampler reads it from another
// thread at any moment. An upload reaches the back end (gr_vram_transfer_in)
// when it completes, and an abandoned one hands over the part already
// written. The snapshot stream (gpu_snapshot.cpp) lists every register and
// port field defined here: a new one goes there too.
#include "gpu/shared/gpu_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/big_table.h"
#include "core/util/env_switch.h"
#include "core/machine/interrupts.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_disp_w.h"
#include "runcode/dirty_ram_interp.h"

extern "C" {

int32_t g_doff_cnt_this = 0;
int32_t g_doff_min_this = 2147483647;
int32_t g_doff_max_this = -2147483647;
int32_t g_doff_cnt_last = 0;
int32_t g_doff_min_last = 0;
int32_t g_doff_max_last = 0;
uint64_t g_pollhack_vblank_count = 0;
int ws_fb_base[4] = {};
int ws_fb_n = 0;

}  // extern "C"

namespace gpu_core {

// VRAM as the guest sees it.
uint16_t vram[kVramW * kVramH];

// Drawing state.
int texpage_x, texpage_y, semi_transparency, texpage_colors;
int dither_enabled, draw_to_display, texture_disable;
uint32_t texture_window_value;
int draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
int draw_offset_x, draw_offset_y;
int set_mask_bit, check_mask_bit;

// Display state.
int display_disabled = 1;
int dma_direction;
int display_area_x, display_area_y;
int h_display_x1 = 0x200, h_display_x2 = 0xC00;
int v_display_y1 = 16, v_display_y2 = 256;
int hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
int interlace_field, lcf, irq1_flag;
uint32_t gpuread_latch;

// Port state.
int gp0_state;  // 0 idle, 1 parameters, 2 CPU-to-VRAM data, 3/4 polyline
uint32_t gp0_cmd_buf[16];
int gp0_words_collected, gp0_words_needed;
uint32_t gp0_next_source_addr = kNoSource;
uint32_t gp0_cmd_source_addr = kNoSource;
uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
uint32_t vram_write_remaining;
uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
int vram_read_active;
uint16_t polyline_color;
int polyline_prev_x, polyline_prev_y;
uint16_t polyline_prev_c;
int polyline_semi_trans;
int polyline_has_prev;
uint64_t gp0_write_count;
int gpustat_poll_count;

// 24-bit display bookkeeping (read by the display readout).
int s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;

// Counters (process lifetime).
uint64_t gp0_opcode_count[256];
int32_t s_dim_count, s_dim_count_last;
uint32_t s_dim_sum, s_dim_sum_last;

// The fatal halt keeps the reason pointer, so the message lives in a static.
[[noreturn]] void fatal_command(const char* fmt, uint32_t op, uint32_t word) {
  static char msg[96];
  std::snprintf(msg, sizeof msg, fmt, static_cast<unsigned>(op), static_cast<unsigned>(word));
  psx_fatal_halt(msg);
}

}  // namespace gpu_core

using namespace gpu_core;

namespace {

// The staging buffer that hands a finished upload to the back end.
BigTable<uint16_t, kVramW * kVramH> vram_write_pixels("the VRAM upload staging buffer");

// ---- CPU-to-VRAM -----------------------------------------------------------

void copy_out_rect(int x, int y, int w, int h, uint16_t* dst) {
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = vram + ((y + r) & (kVramH - 1)) * kVramW;
    for (int c = 0; c < w; ++c) dst[r * w + c] = row[(x + c) & (kVramW - 1)];
  }
}

void gp0_commit_cpu_to_vram() {
  const int x = vram_write_x, y = vram_write_y, w = vram_write_w, h = vram_write_h;
  copy_out_rect(x, y, w, h, vram_write_pixels.data());
  gr_vram_transfer_in(x, y, w, h, vram_write_pixels.data());
  if (display_depth && w >= 256 && s_d24_present_hold <= 0) {
    const int x1 = std::min(x + w, kVramW);
    if (x1 > s_d24_upload_x1) s_d24_upload_x1 = x1;
  }
  gp0_state = 0;
  vram_write_remaining = 0;
  text_xlate_vram_upload(x, y, static_cast<unsigned>(w), h);
}

// An upload abandoned half-way already changed the 1x VRAM; renderers that
// keep their own copy must see those rows too or they go stale.
void hand_over_partial_upload() {
  if (gp0_state != 2) return;
  const int x = vram_write_x, y = vram_write_y, w = vram_write_w;
  const int rows = vram_write_row, cols = vram_write_col;
  if (rows > 0) {
    copy_out_rect(x, y, w, rows, vram_write_pixels.data());
    gr_vram_transfer_in(x, y, w, rows, vram_write_pixels.data());
  }
  if (cols > 0) {
    const int yr = (y + rows) & (kVramH - 1);
    copy_out_rect(x, yr, cols, 1, vram_write_pixels.data());
    gr_vram_transfer_in(x, yr, cols, 1, vram_write_pixels.data());
  }
}

void cpu_to_vram_word(uint32_t word) {
  gpu_a0_history_word(word);
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    const uint16_t pix = static_cast<uint16_t>(half ? word >> 16 : word);
    const int x = (vram_write_x + vram_write_col) & (kVramW - 1);
    const int y = (vram_write_y + vram_write_row) & (kVramH - 1);
    if (!(check_mask_bit && (gr_vram_read(x, y) & 0x8000))) {
      vram[y * kVramW + x] = set_mask_bit ? static_cast<uint16_t>(pix | 0x8000) : pix;
      if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(y);
    }
    if (++vram_write_col >= vram_write_w) {
      vram_write_col = 0;
      if (++vram_write_row >= vram_write_h) {
        gp0_commit_cpu_to_vram();
        return;
      }
    }
  }
  if (vram_write_remaining > 0 && --vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

// ---- Polylines -------------------------------------------------------------

inline bool polyline_terminator(uint32_t w) { return (w & 0xF000F000u) == 0x50005000u; }

inline bool segment_fits(int x, int y) {
  return std::abs(x - polyline_prev_x) <= 1023 && std::abs(y - polyline_prev_y) <= 511;
}

void mono_polyline_word(uint32_t word) {
  if (polyline_has_prev >= 2 && polyline_terminator(word)) {
    gp0_state = 0;
    return;
  }
  const int x = vtx_x(word) + draw_offset_x, y = vtx_y(word) + draw_offset_y;
  if (polyline_has_prev > 0) {
    if (segment_fits(x, y)) gr_draw_line(polyline_prev_x, polyline_prev_y, x, y, polyline_color);
    polyline_has_prev = 2;
  } else {
    polyline_has_prev = 1;
  }
  polyline_prev_x = x;
  polyline_prev_y = y;
}

void shaded_polyline_word(uint32_t word) {
  switch (polyline_has_prev) {
    case 0:
      polyline_prev_x = vtx_x(word) + draw_offset_x;
      polyline_prev_y = vtx_y(word) + draw_offset_y;
      polyline_prev_c = polyline_color;
      polyline_has_prev = 1;
      break;
    case 2: {
      const int x = vtx_x(word) + draw_offset_x, y = vtx_y(word) + draw_offset_y;
      if (segment_fits(x, y))
        gr_draw_shaded_line(polyline_prev_x, polyline_prev_y, polyline_prev_c, x, y,
                            polyline_color);
      polyline_prev_x = x;
      polyline_prev_y = y;
      polyline_prev_c = polyline_color;
      polyline_has_prev = 3;
      break;
    }
    default:  // 1 or 3: a colour word, or (after a pair) the terminator
      if (polyline_has_prev == 3 && polyline_terminator(word)) {
        gp0_state = 0;
        return;
      }
      polyline_color = c24_to_c15(word);
      polyline_has_prev = 2;
      break;
  }
}

// A command word the port leaves to the idle state: an unknown command or the
// start of a polyline. The port starts every command of known length itself.
void start_command(uint32_t word) {
  const uint32_t op = word >> 24;
  if (kWordCount[op] == 0) fatal_command("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
  polyline_has_prev = 0;
  polyline_semi_trans = bit25(word);
  polyline_color = polyline_prev_c = c24_to_c15(word);
  gr_set_semi_transparency(polyline_semi_trans, semi_transparency);
  gp0_state = (word & (1u << 28)) ? 4 : 3;
  ++gp0_opcode_count[op];
  gp0_ring_record(&word, 1);
}

}  // namespace

extern "C" {

// ---- Ports -----------------------------------------------------------------

int gp0_command_word_count(uint32_t opcode) { return kWordCount[opcode & 0xFF]; }

void gpu_set_gp0_source(uint32_t address) { gp0_next_source_addr = address; }

// Every GP0 word, a bare parameter included, is handled in the GPU execution
// phase: the phase sampler reads g_exec_phase from another thread at any
// moment and must count the whole port write. Words that run something are
// handled out of line so that collecting a command stays a few instructions.
// The CPU-to-VRAM stream runs through here once per word: its speed swings by
// a fifth with where the code happens to land, so the function starts on a
// cache line of its own and the two pixels of a word are unrolled.
__attribute__((noinline, aligned(64))) static void gp0_word_in_phase(uint32_t word) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  ++gp0_write_count;
  switch (gp0_state) {
    case 2:
      cpu_to_vram_word(word);
      break;
    case 3:
      mono_polyline_word(word);
      break;
    case 4:
      shaded_polyline_word(word);
      break;
    default:
      start_command(word);
      break;
  }
  g_exec_phase = saved_phase;
}

// Runs store() in the GPU phase when it runs nothing else. The barriers keep
// the marker's stores in place: without them the compiler may drop the store
// of 4 as dead.
extern "C++" template <typename Store>
inline void store_in_phase(Store store) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  __asm__ volatile("" ::: "memory");
  store();
  __asm__ volatile("" ::: "memory");
  g_exec_phase = saved_phase;
}

// The words of a command being assembled are counted when it runs, so that
// the port's most common path, a parameter, writes only the command buffer,
// its count and the phase marker. The port's speed swings by a tenth with
// where its first instructions fall, so it starts on a cache line.
__attribute__((aligned(64))) void gpu_write_gp0(uint32_t word) {
  // A parameter that does not end its command, told by the counts alone:
  // outside state 1 they never leave one to collect (the invariant above),
  // so the most common word costs one test. The count is read once: the
  // phase marker's barriers would otherwise make the store read it again.
  const int at = gp0_words_collected;
  if (__builtin_expect(at + 1 < gp0_words_needed, 1)) {
    store_in_phase([word, at] {
      gp0_cmd_buf[at] = word;  // at < needed <= 16
      gp0_words_collected = at + 1;
    });
    return;
  }
  if (gp0_state == 1) return gp0_finish_command_in_phase(word, at);
  if (gp0_state == 0) {
    const int n = kWordCount[word >> 24];
    if (n >= 2) {
      store_in_phase([word, n] {
        begin_command(word, n);
        gp0_state = 1;
      });
      return;
    }
    if (n == 1) return gp0_run_single_word_in_phase(word);
  }
  gp0_word_in_phase(word);
}

void gpu_write_gp1(uint32_t word) {
  const uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      hand_over_partial_upload();
      gpu_reset_state(0);
      break;
    case 0x01:
      hand_over_partial_upload();
      gp0_port_to_idle();
      vram_write_remaining = 0;
      break;
    case 0x02:
      irq1_flag = 0;
      break;
    case 0x03: {
      const int off = static_cast<int>(word & 1);
      if (off && !display_disabled && ws_clear_reveal && ws_mode == 2 && ws_fb_n > 0)
        for (int i = 0; i < ws_fb_n; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
      display_disabled = off;
      break;
    }
    case 0x04:
      dma_direction = static_cast<int>(word & 3);
      break;
    case 0x05: {
      display_area_x = static_cast<int>(word & 0x3FF);
      display_area_y = static_cast<int>((word >> 10) & 0x1FF);
      if (!is_known_fb(display_area_x)) {
        if (ws_fb_n < 4) {
          ws_fb_base[ws_fb_n++] = display_area_x;
        } else {
          std::memmove(ws_fb_base, ws_fb_base + 1, 3 * sizeof ws_fb_base[0]);
          ws_fb_base[3] = display_area_x;
        }
      }
      break;
    }
    case 0x06:
      h_display_x1 = static_cast<int>(word & 0xFFF);
      h_display_x2 = static_cast<int>((word >> 12) & 0xFFF);
      ws_disp_w_forget();
      break;
    case 0x07: {
      const int y1 = static_cast<int>(word & 0x3FF), y2 = static_cast<int>((word >> 10) & 0x3FF);
      if (y1 < y2) {
        if (display_depth && s_d24_prev_disp_h != 0 && s_d24_prev_disp_h != y2 - y1) {
          s_d24_upload_x1 = 0;
          s_d24_present_hold = 3;
        }
        s_d24_prev_disp_h = y2 - y1;
      } else if (display_depth && s_d24_prev_disp_h != 0) {
        s_d24_upload_x1 = 0;
        s_d24_present_hold = 3;
      }
      v_display_y1 = y1;
      v_display_y2 = y2;
      break;
    }
    case 0x08: {
      hres1 = static_cast<int>(word & 3);
      vres = static_cast<int>((word >> 2) & 1);
      video_mode = static_cast<int>((word >> 3) & 1);
      const int depth = static_cast<int>((word >> 4) & 1);
      if (depth != display_depth) s_d24_upload_x1 = 0;
      display_depth = depth;
      vertical_interlace = static_cast<int>((word >> 5) & 1);
      if (!vertical_interlace) interlace_field = 0;
      hres2 = static_cast<int>((word >> 6) & 1);
      reverse_flag = static_cast<int>((word >> 7) & 1);
      ws_disp_w_forget();
      break;
    }
    default:
      if (cmd >= 0x10 && cmd <= 0x1F) {
        switch (word & 15) {
          case 2: gpuread_latch = texture_window_value; break;
          case 3: gpuread_latch = static_cast<uint32_t>(draw_area_top << 10 | draw_area_left); break;
          case 4: gpuread_latch = static_cast<uint32_t>(draw_area_bottom << 10 | draw_area_right); break;
          case 5:
            gpuread_latch = ((static_cast<uint32_t>(draw_offset_y) << 11) & 0x3FF800u) |
                            (static_cast<uint32_t>(draw_offset_x) & 0x7FFu);
            break;
          case 7: gpuread_latch = 2; break;
          case 8: gpuread_latch = 0; break;
          default: break;
        }
        break;
      }
      fatal_command("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
  }
}

uint32_t gpu_read_gpustat(void) {
  if (++gpustat_poll_count >= 1000) {
    gpustat_poll_count = 0;
    static int pollhack = -1;
    if (pollhack < 0) {
      pollhack = env_switch_is_one("PSX_POLLHACK_VBLANK");
    }
    if (pollhack) {
      lcf ^= 1;
      ++g_pollhack_vblank_count;
      psx_irq_raise(0, 0);
      event_ring_record_aux(10, 16, 0xFFFFFFFFu);
    }
  }
  uint32_t s = static_cast<uint32_t>(texpage_x) | static_cast<uint32_t>(texpage_y) << 4 |
               static_cast<uint32_t>(semi_transparency) << 5 |
               static_cast<uint32_t>(texpage_colors) << 7 |
               static_cast<uint32_t>(dither_enabled) << 9 |
               static_cast<uint32_t>(draw_to_display) << 10 |
               static_cast<uint32_t>(set_mask_bit) << 11 |
               static_cast<uint32_t>(check_mask_bit) << 12 |
               static_cast<uint32_t>(interlace_field) << 13 |
               static_cast<uint32_t>(reverse_flag) << 14 |
               static_cast<uint32_t>(texture_disable) << 15 | static_cast<uint32_t>(hres2) << 16 |
               static_cast<uint32_t>(hres1) << 17 | static_cast<uint32_t>(vres) << 19 |
               static_cast<uint32_t>(video_mode) << 20 |
               static_cast<uint32_t>(display_depth) << 21 |
               static_cast<uint32_t>(vertical_interlace) << 22 |
               static_cast<uint32_t>(display_disabled) << 23 |
               static_cast<uint32_t>(irq1_flag) << 24;
  if (dma_direction != 0) s |= 1u << 25;
  s |= 1u << 26;
  s |= static_cast<uint32_t>(vram_read_active) << 27;
  s |= 1u << 28;
  s |= static_cast<uint32_t>(dma_direction) << 29;
  s |= static_cast<uint32_t>(lcf) << 31;
  return s;
}

uint32_t gpu_read_gpuread(void) {
  if (!vram_read_active) return gpuread_latch;
  uint32_t value = 0;
  for (int half = 0; half < 2; ++half) {
    const int x = (vram_read_x + vram_read_col) & (kVramW - 1);
    const int y = (vram_read_y + vram_read_row) & (kVramH - 1);
    value |= static_cast<uint32_t>(gr_vram_read(x, y)) << (16 * half);
    if (++vram_read_col >= vram_read_w) {
      vram_read_col = 0;
      if (++vram_read_row >= vram_read_h) {
        vram_read_active = 0;
        break;
      }
    }
  }
  gpu_c0_history_read(value, !vram_read_active);
  gpuread_latch = value;
  return value;
}

void gpu_reset_state(int clear_vram) {
  if (clear_vram) {
    clut_ov_drop_claim();
    std::memset(vram, 0, sizeof vram);
    gpu_vram_dirty_mark_all();
  }
  gr_init(vram);
  gp0_port_to_idle();
  gp0_next_source_addr = gp0_cmd_source_addr = kNoSource;
  std::memset(gp0_cmd_buf, 0, sizeof gp0_cmd_buf);
  ws_tags_clear_used();

  polyline_color = polyline_prev_c = 0;
  polyline_prev_x = polyline_prev_y = polyline_semi_trans = polyline_has_prev = 0;
  vram_write_x = vram_write_y = vram_write_w = vram_write_h = 0;
  vram_write_col = vram_write_row = 0;
  vram_write_remaining = 0;
  vram_read_x = vram_read_y = vram_read_w = vram_read_h = vram_read_col = vram_read_row = 0;
  vram_read_active = 0;
  texpage_x = texpage_y = semi_transparency = texpage_colors = 0;
  dither_enabled = draw_to_display = texture_disable = 0;
  texture_window_value = 0;
  draw_area_left = draw_area_top = draw_area_right = draw_area_bottom = 0;
  draw_offset_x = draw_offset_y = 0;
  set_mask_bit = check_mask_bit = 0;
  split_trace_reset();

  display_disabled = 1;
  dma_direction = lcf = irq1_flag = 0;
  display_area_x = display_area_y = 0;
  hres1 = hres2 = vres = video_mode = display_depth = vertical_interlace = 0;
  interlace_field = reverse_flag = 0;
  h_display_x1 = 0x200;
  h_display_x2 = 0xC00;
  ws_disp_w_forget();
  v_display_y1 = 16;
  v_display_y2 = 256;
  gpuread_latch = 0;
  gpustat_poll_count = 0;
  ws_fmv_cache_reset();
  s_d24_upload_x1 = s_d24_present_hold = s_d24_prev_disp_h = 0;
}

void gpu_init(void) {
  gpu_reset_state(1);
  gpu_vblank_clear_deferred_present();
}

// Reading changes nothing: an installed CLUT override stays installed (the
// savestate writer gets the guest's palettes from gpu_snapshot_write, which
// it calls before it reads VRAM).
uint16_t* gpu_get_vram(void) { return vram; }
uint16_t* gpu_get_vram_ptr(void) { return vram; }
uint32_t gpu_get_vram_bytes(void) { return sizeof vram; }

}  // extern "C"
