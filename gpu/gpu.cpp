/*
 * Emulates the console's GPU behind its two ports: GP0 words are gathered into commands and run,
 * GP1 words set display and transfer state, and reads return status or VRAM data. A drawing
 * command goes from gpu_write_gp0 into gp0_cmd_buf, then through gp0_execute_command to an
 * executor that decodes vertices, applies widescreen shifts and the drawing offset, culls, and
 * calls the gr_* back end. The registers and the 1x VRAM are shared file-level state, also used by
 * the display readout, the vblank tick, the snapshot and the palette override. gpu_init resets
 * them and hands VRAM to the back end, so it comes before port traffic.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gte.h"
#include "core/interrupts.h"
#include "core/pgxp.h"
#include "core/diag_hooks.h"
#include "devices/sio.h"
#include "gpu/color_lut.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_ws.h"
#include "core/session_hooks.h"
#include "runcode/dirty_ram_interp.h"

extern "C" {

// Statistics of the vertical drawing offset. The _this values gather the E5h commands since the
// last vblank, and the _last values keep the latest period that had any. The extremes start at
// opposite ends of the int range so that the first offset replaces both.
int32_t g_doff_cnt_this = 0;
int32_t g_doff_min_this = 2147483647;
int32_t g_doff_max_this = -2147483647;
int32_t g_doff_cnt_last = 0;
int32_t g_doff_min_last = 0;
int32_t g_doff_max_last = 0;
// Counts the extra vblank interrupts that gpu_read_gpustat raises while the guest spins on the
// status register.
uint64_t g_pollhack_vblank_count = 0;
// The latest distinct display start columns set through GP1(05h), oldest first, at most four. The
// widescreen code treats a drawing target whose left edge is in this list as a screen buffer.
int ws_fb_base[4] = {};
int ws_fb_n = 0;

}  // extern "C"

namespace {

constexpr int kVramW = 1024;
constexpr int kVramH = 512;
// Marks a command word whose guest RAM address is not known. Precise-depth lookups are keyed by
// address, so prepare_texture_triangle gives up on such a command.
constexpr uint32_t kNoSource = 0xFFFFFFFFu;

// VRAM and the staging buffer that hands a finished upload to the back end.
uint16_t vram[kVramW * kVramH];
// A transfer can cover all of VRAM, 1024 x 512 x 2 = 1048576 bytes, so the buffer is static and
// not on the stack.
uint16_t vram_write_pixels[kVramW * kVramH];

// Drawing state.
int texpage_x, texpage_y, semi_transparency, texpage_colors;
int dither_enabled, draw_to_display, texture_disable;
// The low 20 bits of the E2h command, kept packed because GP1(10h) query 2 returns them in that
// form.
uint32_t texture_window_value;
// All four edges are inclusive: a pixel at draw_area_right or draw_area_bottom is still inside.
int draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
int draw_offset_x, draw_offset_y;
int set_mask_bit, check_mask_bit;

// Display state.
int display_disabled = 1;
int dma_direction;
int display_area_x, display_area_y;
// In video clock units, not pixels. display_width divides the span by the mode's divisor, so these
// reset values give (0xC00 - 0x200) / 10 = 256 pixels in mode 0 and 2560 / 8 = 320 in mode 1.
int h_display_x1 = 0x200, h_display_x2 = 0xC00;
// In scanlines, end exclusive: 256 - 16 gives 240 visible lines.
int v_display_y1 = 16, v_display_y2 = 256;
int hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
int interlace_field, lcf, irq1_flag;
// What GPUREAD returns when no VRAM transfer is active: the answer of the last GP1 query or the
// last word of a finished transfer.
uint32_t gpuread_latch;

// Port state.
int gp0_state;  // 0 idle, 1 parameters, 2 CPU-to-VRAM data, 3/4 polyline
// The longest fixed-length command has 12 words, so 16 is enough, and collecting masks the index
// with 15.
uint32_t gp0_cmd_buf[16];
// Both counts include the command word itself. A command runs as soon as the collected count
// reaches the needed one.
int gp0_words_collected, gp0_words_needed;
// The address announced for incoming words. It is copied to gp0_cmd_source_addr when a command
// word arrives, and the address of parameter i is then that base plus 4 * i.
uint32_t gp0_next_source_addr = kNoSource;
uint32_t gp0_cmd_source_addr = kNoSource;
// The column and row are counted within the rectangle, not within VRAM; the VRAM position is start
// plus cursor, wrapped at the edges.
uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
// Counted in 32-bit words of two pixels each, not in pixels.
uint32_t vram_write_remaining;
uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
int vram_read_active;
uint16_t polyline_color;
int polyline_prev_x, polyline_prev_y;
uint16_t polyline_prev_c;
int polyline_semi_trans;
// For flat polylines: 0 no vertex yet, 1 one vertex, 2 at least two. For shaded ones it tells what
// the next word is: 0 the first vertex, 1 a colour, 2 a vertex, 3 a colour or the terminator.
int polyline_has_prev;
uint64_t gp0_write_count;
// Status reads since the last vblank; the tick sets it back to zero, so a high count means the
// guest is spinning.
int gpustat_poll_count;

// 24-bit display bookkeeping (read by the display readout).
int s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;

// Counters (process lifetime).
uint32_t gp0_opcode_count[256];
uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count;
// Count and summed brightness of the semi-transparent 60h-63h rectangles in the current vblank
// period; the _last copies hold the finished period.
int32_t s_dim_count, s_dim_count_last;
uint32_t s_dim_sum, s_dim_sum_last;
struct {
  uint64_t attempts, armed, no_correction, no_source, no_depth;
} s_texcorr;
uint32_t s_persp_attempts, s_persp_no_prov, s_persp_zero_z;
int s_texture_correction_enabled;

// Screen colour profile. The ARGB table is the colour table (or the raw
// expansion) laid out so that the display readout is one load per pixel.
int s_screen_kind_cfg;
// Null while plain bit expansion is in use, which includes a profile whose table would change
// nothing.
ColorLut* s_screen_lut;
// Zero asks for a rebuild of the colour table; the next 15-bit readout does it.
int s_screen_lut_init;
// Indexed by the low 15 bits of a VRAM pixel; each entry is opaque, with alpha 0xFF.
uint32_t s_screen_argb[32768];

// Present hand-off.
GpuVblankCallback vblank_callback;
// Number of presents owed to the host. The tick raises it to at most 1, so several vblanks without
// a flush merge into one present.
int s_present_pending;
int s_flushing_present;

// CLUT override.
struct ClutOverride {
  uint8_t active;
  uint8_t is_8bit;
  // The palette to replace, packed as in a command word: column / 16 in bits 0-5 and row in bits
  // 6-14.
  uint16_t clut;
  // A multiple of 16, because a command can address palettes only in steps of 16 pixels.
  uint16_t dest_x;
  uint16_t count;
  // Bit n lets the override act on texture page n, for pages 0 to 31.
  uint32_t page_mask;
  uint16_t colours[256];
};
// When two entries match the same command the lower index wins, since the gate stops at its first
// match.
ClutOverride s_clut_ov[16];
int s_clut_ov_used;
// One row serves all entries. Saving and restoring handle a single span of a single row, so
// gpu_clut_override_set refuses a second row while other entries are active.
int s_clut_ov_row;
// Set while the row may hold override colours and s_clut_ov_saved holds the guest's own pixels.
int s_clut_ov_claimed;
// The saved span, from lo up to but not including hi.
int s_clut_ov_lo, s_clut_ov_hi;
// Indexed by VRAM column, not by offset from lo, so both save and restore add lo to the pointer.
uint16_t s_clut_ov_saved[1024];
// The entry whose colours lie in each group of 16 pixels (1024 / 16 = 64 groups), or -1. It spares
// a transfer when the same palette is wanted again.
int8_t s_clut_ov_owner[64];
uint64_t s_clut_ov_hits, s_clut_ov_installs, s_clut_ov_restores;

// Writes the saved pixels back over the installed palettes.
void clut_ov_restore() {
  // Without a claim there is nothing to undo, so callers can restore at any time and a second call
  // in a row does nothing.
  if (!s_clut_ov_claimed) return;
  ++s_clut_ov_restores;
  s_clut_ov_claimed = 0;
  const int lo = s_clut_ov_lo, hi = s_clut_ov_hi;
  if (hi > lo) gr_vram_transfer_in(lo, s_clut_ov_row, hi - lo, 1, s_clut_ov_saved + lo);
}

// VRAM was replaced wholesale (cleared, or loaded from a state): the saved
// pixels belong to a picture that is gone, so they must not be written back.
void clut_ov_drop_claim() {
  s_clut_ov_claimed = 0;
  // Filling with byte 0xFF gives -1 in each int8_t, so a later install writes its colours again.
  std::memset(s_clut_ov_owner, -1, sizeof s_clut_ov_owner);
}

GpuShadedQuadCapture sq_cap_buf[32];
int sq_cap_count;
int sq_cap_armed;

// Word counts by opcode, command word included; 0 unknown, -1 polyline.
constexpr int8_t kWordCount[256] = {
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

// Sign-extends the low 11 bits by moving bit 10 to the top and shifting back: 0x3FF stays 1023,
// 0x400 becomes -1024 and 0x7FF becomes -1. Higher bits are ignored, so callers need not mask.
inline int sx11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }
inline int vtx_x(uint32_t w) { return sx11(w); }
inline int vtx_y(uint32_t w) { return sx11(w >> 16); }

// Keeps the top five bits of each channel: 0xFF8040 (blue FF, green 80, red 40) becomes 31 << 10 |
// 16 << 5 | 8 = 0x7E08. Bit 15 stays clear, which snapshot_state_valid relies on for the polyline
// colours.
inline uint16_t c24_to_c15(uint32_t c) {
  return static_cast<uint16_t>(((c >> 3) & 31) | (((c >> 11) & 31) << 5) | (((c >> 19) & 31) << 10));
}

inline int col_r(uint32_t c) { return static_cast<int>(c & 0xFF); }
inline int col_g(uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
inline int col_b(uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
// On textured primitives bit 24 of the command word selects raw texels without colour modulation.
inline int bit24(uint32_t w) { return static_cast<int>((w >> 24) & 1); }
// Bit 25 of the command word turns semi-transparency on; the blend mode itself comes from the
// texture-page state.
inline int bit25(uint32_t w) { return static_cast<int>((w >> 25) & 1); }

// The column is stored in steps of 16 pixels and the row directly: field 0x7FC1 is column 16, row
// 511.
inline int clut_x_of(uint32_t field) { return static_cast<int>((field & 0x3F) * 16); }
inline int clut_y_of(uint32_t field) { return static_cast<int>((field >> 6) & 0x1FF); }

// Packs the current state into the nine-bit layout that apply_texpage_field unpacks. Rectangles
// need it because their commands carry no texture page.
inline int texpage_state() {
  return texpage_x | texpage_y << 4 | semi_transparency << 5 | texpage_colors << 7;
}

// A polygon's texture-page field also becomes the drawing state.
void apply_texpage_field(uint32_t page) {
  // Touches only the nine bits a polygon carries. Dithering, drawing to the display and texture
  // disable change through E1h alone, and later rectangles inherit the page set here.
  texpage_x = static_cast<int>(page & 15);
  texpage_y = static_cast<int>((page >> 4) & 1);
  semi_transparency = static_cast<int>((page >> 5) & 3);
  texpage_colors = static_cast<int>((page >> 7) & 3);
}

// The fatal halt keeps the reason pointer, so the message lives in a static.
[[noreturn]] void fatal_command(const char* fmt, uint32_t op, uint32_t word) {
  static char msg[96];
  std::snprintf(msg, sizeof msg, fmt, static_cast<unsigned>(op), static_cast<unsigned>(word));
  psx_fatal_halt(msg);
}

bool is_known_fb(int x) {
  for (int i = 0; i < ws_fb_n; ++i)
    if (ws_fb_base[i] == x) return true;
  return false;
}

// Width the widescreen engine treats as one screen for the host bounds.
int screen_width_for_bounds() {
  // Prefers the width of the game's local viewport if the widescreen code has one, then the
  // display width, and falls back to 320 so that callers never work with zero.
  int half = 0;
  if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) return half;
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  return di.width ? di.width : 320;
}

int display_height_or_240() {
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  return di.height ? di.height : 240;
}

// Native-wide transforms act only in mode 2, and the stretch-mode squashes
// only while the squash ratio is not 1: testing that first keeps the common
// case (widescreen off) free of calls that would change nothing.
inline bool nw_mode() { return ws_mode == 2; }
inline bool squash_on() { return ws_xnum != ws_xden; }

// Anchor squash of stretch mode, rounding half away from zero.
inline int squash_rel(int d) {
  // With a ratio of 3/4, d = 10 gives (30 + 2) / 4 = 8 and d = -10 gives (-30 - 2) / 4 = -8.
  // Rounding away from zero keeps shapes symmetric around their anchor.
  int r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
  return (ws_xnum * d + r) / ws_xden;
}
// Never returns less than 1, so a thin sprite does not vanish. A width of 0 would also become 1,
// which is why callers sort out empty rectangles first.
inline int squash_width(int w) { return std::max(1, (ws_xden / 2 + w * ws_xnum) / ws_xden); }

// ---- CPU-to-VRAM -----------------------------------------------------------

void copy_out_rect(int x, int y, int w, int h, uint16_t* dst) {
  // Wraps at both VRAM edges: x = 1020 with w = 8 reads columns 1020-1023 and then 0-3. The output
  // is packed, with a stride of w pixels.
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = vram + ((y + r) & (kVramH - 1)) * kVramW;
    for (int c = 0; c < w; ++c) dst[r * w + c] = row[(x + c) & (kVramW - 1)];
  }
}

// Ends an upload. The words are already in vram, with mask bits applied and protected pixels left
// alone, so the block is read back from there and the back end receives the final pixels, not the
// raw words.
void gp0_commit_cpu_to_vram() {
  const int x = vram_write_x, y = vram_write_y, w = vram_write_w, h = vram_write_h;
  copy_out_rect(x, y, w, h, vram_write_pixels);
  gr_vram_transfer_in(x, y, w, h, vram_write_pixels);
  // For 24-bit pictures, remembers how far right VRAM has been filled. Narrow uploads are left
  // out, and so are uploads during a present hold; gpu_depth24_rgb_limit uses the result.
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
  // Must run before the cursor is cleared, since it derives the finished part from it. With a
  // width of 100, row 3 and column 40, it sends three full rows and then the first 40 pixels of
  // the fourth.
  if (gp0_state != 2) return;
  const int x = vram_write_x, y = vram_write_y, w = vram_write_w;
  const int rows = vram_write_row, cols = vram_write_col;
  if (rows > 0) {
    copy_out_rect(x, y, w, rows, vram_write_pixels);
    gr_vram_transfer_in(x, y, w, rows, vram_write_pixels);
  }
  if (cols > 0) {
    // The first transfer wraps inside copy_out_rect, but here the start row is computed by hand
    // and has to be wrapped as well.
    const int yr = (y + rows) & (kVramH - 1);
    copy_out_rect(x, yr, cols, 1, vram_write_pixels);
    gr_vram_transfer_in(x, yr, cols, 1, vram_write_pixels);
  }
}

// Each word carries two pixels, the low half first. Pixels go straight into vram, and the back end
// hears of them when the upload is committed or abandoned.
void cpu_to_vram_word(uint32_t word) {
  gpu_a0_history_word(word);
  for (int half = 0; half < 2; ++half) {
    const uint16_t pix = static_cast<uint16_t>(half ? word >> 16 : word);
    const int x = (vram_write_x + vram_write_col) & (kVramW - 1);
    const int y = (vram_write_y + vram_write_row) & (kVramH - 1);
    // With mask checking on, a pixel whose bit 15 is set is kept. The cursor below still advances,
    // so the incoming pixel is consumed.
    if (!(check_mask_bit && (gr_vram_read(x, y) & 0x8000))) {
      vram[y * kVramW + x] = set_mask_bit ? static_cast<uint16_t>(pix | 0x8000) : pix;
      if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(y);
    }
    if (++vram_write_col >= vram_write_w) {
      vram_write_col = 0;
      if (++vram_write_row >= vram_write_h) {
        gp0_commit_cpu_to_vram();
        // Leaves in the middle of a word when the last pixel was the low half, so the padding half
        // of an odd-sized upload is not written.
        return;
      }
    }
  }
  // Normally the cursor above finishes in the same word in which this count would reach zero. The
  // count ends the transfer by itself when the two disagree, which a loaded snapshot can bring
  // about.
  if (vram_write_remaining > 0 && --vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

// ---- Polylines -------------------------------------------------------------

inline bool polyline_terminator(uint32_t w) { return (w & 0xF000F000u) == 0x50005000u; }

// A step of 1023 columns and 511 rows is still drawn; one more in either direction drops the
// segment. Both ends already include the drawing offset, so it cancels out.
inline bool segment_fits(int x, int y) {
  return std::abs(x - polyline_prev_x) <= 1023 && std::abs(y - polyline_prev_y) <= 511;
}

void mono_polyline_word(uint32_t word) {
  // The terminator is looked for only after two vertices. Before that, a word with the same bit
  // pattern is taken as a vertex.
  if (polyline_has_prev >= 2 && polyline_terminator(word)) {
    gp0_state = 0;
    return;
  }
  const int x = vtx_x(word) + draw_offset_x, y = vtx_y(word) + draw_offset_y;
  if (polyline_has_prev > 0) {
    // A segment that is too long is skipped, but its end still becomes the start of the next one.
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
      // The first colour came with the command word, so the first parameter is already a vertex.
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
      // A terminator is recognised only where a colour would stand and after at least one pair. In
      // a vertex position the same pattern is a coordinate.
      if (polyline_has_prev == 3 && polyline_terminator(word)) {
        gp0_state = 0;
        return;
      }
      polyline_color = c24_to_c15(word);
      polyline_has_prev = 2;
      break;
  }
}

// Handles a word that arrives while no command is open. gpu_write_gp0 has its own quick path for
// commands of two or more words, so what comes from there is one-word commands, polylines and
// unknown opcodes.
void start_command(uint32_t word) {
  const uint32_t op = word >> 24;
  const int n = kWordCount[op];
  if (n == 0) fatal_command("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
  if (n < 0) {
    // A polyline has no fixed length, so it bypasses gp0_cmd_buf: each later word goes to a
    // polyline handler until the terminator. Blending is set once here for all of its segments.
    polyline_has_prev = 0;
    polyline_semi_trans = bit25(word);
    polyline_color = polyline_prev_c = c24_to_c15(word);
    gr_set_semi_transparency(polyline_semi_trans, semi_transparency);
    // Bit 28 separates shaded polylines (state 4) from flat ones (state 3).
    gp0_state = (word & (1u << 28)) ? 4 : 3;
    ++gp0_draw_count;
    ++gp0_opcode_count[op];
    gp0_ring_record(&word, 1);
    return;
  }
  gp0_cmd_buf[0] = word;
  gp0_cmd_source_addr = gp0_next_source_addr;
  gp0_words_collected = 1;
  gp0_words_needed = n;
  // A one-word command runs at once, with the port still idle.
  if (n == 1) {
    gp0_execute_command();
  } else {
    gp0_state = 1;
  }
}

// ---- Execution helpers -----------------------------------------------------

void note_overhang(uint32_t op) {
  // Tagged primitives are already known to the widescreen code and do not count as overhang.
  if (psx_ws_prim_is_tagged()) return;
  // Words per vertex: the position, a colour if opcode bit 4 is set, and texture coordinates if
  // bit 2 is set. Opcode 3Ch gives 3, which puts the vertices at words 1, 4, 7 and 10.
  const int stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
  const int nv = (op & 8) ? 4 : 3;
  int xmin = vtx_x(gp0_cmd_buf[1]), xmax = xmin;
  for (int k = 1; k < nv; ++k) {
    const int x = vtx_x(gp0_cmd_buf[1 + k * stride]);
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
  }
  // Vertices up to 24 pixels outside the screen are tolerated, measured before the drawing offset
  // is added.
  if (xmin < -24 || xmax > ws_disp_w() + 24) ws_note_overhang();
}

void bbox(const int* x, const int* y, int n, int& x0, int& y0, int& x1, int& y1) {
  x0 = x1 = x[0];
  y0 = y1 = y[0];
  for (int k = 1; k < n; ++k) {
    x0 = std::min(x0, x[k]);
    x1 = std::max(x1, x[k]);
    y0 = std::min(y0, y[k]);
    y1 = std::max(y1, y[k]);
  }
}

// The GPU drops polygons whose vertices lie more than 1023 columns or 511 rows apart. The test is
// on distances, so the drawing offset does not affect it.
inline bool tri_too_big(int xa, int ya, int xb, int yb, int xc, int yc) {
  const int w = std::max({xa, xb, xc}) - std::min({xa, xb, xc});
  const int h = std::max({ya, yb, yc}) - std::min({ya, yb, yc});
  return w > 1023 || h > 511;
}

// 20h-27h and 30h-37h, specialised per kind.
template <bool shaded, bool textured>
void exec_triangle() {
  const uint32_t* cmd = gp0_cmd_buf;
  // Distance between vertices in words. Flat triangles have them at 1, 2, 3; with either colours
  // or texture at 1, 3, 5; with both at 1, 4, 7.
  constexpr int s = 1 + (shaded ? 1 : 0) + (textured ? 1 : 0);
  const int idx[3] = {1, 1 + s, 1 + 2 * s};
  int x[3], y[3];
  for (int k = 0; k < 3; ++k) {
    x[k] = vtx_x(cmd[idx[k]]);
    y[k] = vtx_y(cmd[idx[k]]);
  }
  int bx0, by0, bx1, by1;
  bbox(x, y, 3, bx0, by0, bx1, by1);
  if (spw_occ_armed) spw_occlude(bx0, by0, bx1 - bx0, by1 - by0);
  uint32_t page = 0;
  if constexpr (textured) {
    // The texture page sits in the high half of the second vertex's texture word. It is applied
    // before any culling because it changes the drawing state even when the triangle is not drawn.
    page = cmd[idx[1] + 1] >> 16;
    apply_texpage_field(page);
  }
  // Tested on the guest's own coordinates, so a widescreen shift cannot change which triangles are
  // dropped.
  if (by1 - by0 > 511 || bx1 - bx0 > 1023) return;
  if (nw_mode()) ws_nw_hud_shift_vertices(x, 3);
  for (int k = 0; k < 3; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  if (draw_area_out_bbox(x, y)) return;
  // Shaded textured triangles pass a colour per vertex instead, so the single modulation colour is
  // set for the flat kind alone.
  if constexpr (textured && !shaded)
    gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  // The order matters: prepare_precise_triangle switches perspective off, and
  // prepare_texture_triangle may then arm it. Swapped, the weights would be lost.
  prepare_precise_triangle(idx[0], idx[1], idx[2], x, y);
  if constexpr (textured) prepare_texture_triangle(idx[0], idx[1], idx[2]);

  if constexpr (!textured) {
    if constexpr (!shaded) {
      gr_draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2], c24_to_c15(cmd[0]));
    } else {
      // Each vertex's colour is the word just before it. For the first vertex that is word 0,
      // whose low 24 bits hold the colour next to the opcode.
      gr_draw_gouraud_triangle(x[0], y[0], c24_to_c15(cmd[idx[0] - 1]), x[1], y[1],
                               c24_to_c15(cmd[idx[1] - 1]), x[2], y[2],
                               c24_to_c15(cmd[idx[2] - 1]));
    }
    return;
  }
  const uint32_t uv0 = cmd[idx[0] + 1], uv1 = cmd[idx[1] + 1], uv2 = cmd[idx[2] + 1];
  // The palette position is taken from the high half of the first vertex's texture word.
  const int cx = clut_x_of(uv0 >> 16), cy = clut_y_of(uv0 >> 16);
  const int pg = static_cast<int>(page & 0x1FF);
  if constexpr (!shaded) {
    gr_draw_textured_triangle(x[0], y[0], uv0 & 0xFF, (uv0 >> 8) & 0xFF, x[1], y[1], uv1 & 0xFF,
                              (uv1 >> 8) & 0xFF, x[2], y[2], uv2 & 0xFF, (uv2 >> 8) & 0xFF, cx, cy,
                              pg);
  } else {
    gr_draw_shaded_textured_triangle(
        x[0], y[0], uv0 & 0xFF, (uv0 >> 8) & 0xFF, cmd[idx[0] - 1] & 0xFFFFFF, x[1], y[1],
        uv1 & 0xFF, (uv1 >> 8) & 0xFF, cmd[idx[1] - 1] & 0xFFFFFF, x[2], y[2], uv2 & 0xFF,
        (uv2 >> 8) & 0xFF, cmd[idx[2] - 1] & 0xFFFFFF, cx, cy, pg, bit24(cmd[0]));
  }
}

// 40h-47h and 50h-57h.
void exec_line(uint32_t op) {
  const uint32_t* cmd = gp0_cmd_buf;
  const bool shaded = op & 0x10;
  // A shaded line has its second colour in word 2, which moves the second vertex to word 3.
  const uint32_t v0 = cmd[1], v1 = shaded ? cmd[3] : cmd[2];
  int x[2] = {vtx_x(v0), vtx_x(v1)};
  int y[2] = {vtx_y(v0), vtx_y(v1)};
  if (std::abs(x[0] - x[1]) > 1023 || std::abs(y[0] - y[1]) > 511) return;
  if (nw_mode()) ws_nw_hud_shift_vertices(x, 2);
  for (int k = 0; k < 2; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  // Both line ends are real pixels, so a line that just touches an inclusive edge of the area is
  // kept.
  if (std::max(x[0], x[1]) < left || std::min(x[0], x[1]) > right) return;
  if (std::max(y[0], y[1]) < draw_area_top || std::min(y[0], y[1]) > draw_area_bottom) return;
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  if (shaded)
    gr_draw_shaded_line(x[0], y[0], c24_to_c15(cmd[0]), x[1], y[1], c24_to_c15(cmd[2]));
  else
    gr_draw_line(x[0], y[0], x[1], y[1], c24_to_c15(cmd[0]));
}

// 60h-63h.
void exec_flat_rect_var() {
  const uint32_t* cmd = gp0_cmd_buf;
  // Counted before clipping, so the statistics also include rectangles that end up off screen. The
  // sum takes the average of the three channels.
  if (bit25(cmd[0])) {
    ++s_dim_count;
    s_dim_sum += static_cast<uint32_t>((col_r(cmd[0]) + col_g(cmd[0]) + col_b(cmd[0])) / 3);
  }
  int x = vtx_x(cmd[1]), y = vtx_y(cmd[1]);
  int w = static_cast<int>(cmd[2] & 0xFFFF);
  // A width of 1024 or more is clamped to 1023, not wrapped, and the height is limited to 511 in
  // the same manner.
  if (w & 0xFC00) w = 1023;
  const int h = std::min(static_cast<int>(cmd[2] >> 16), 511);
  if (nw_mode()) ws_expand_fullscreen_rect(&x, y, &w, h);
  if (squash_on() && !gpu_ws_present_native_43()) {
    if (w <= 0) return;
    ws_auto_ui_transform_rect(&x, y, &w, h);
  }
  // The shift is worked out from the position after expansion and squashing, and before the
  // drawing offset is added.
  const int dx = nw_mode() ? ws_nw_hud_shift(x, w) : 0;
  if (w <= 0 || h == 0) return;
  x += dx + draw_offset_x;
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  // x + w is one past the last column, hence the <= here, while right is inclusive and needs a
  // strict comparison.
  if (x + w <= left || x > right) return;
  y += draw_offset_y;
  if (y + h <= draw_area_top || y > draw_area_bottom) return;
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  gr_draw_flat_rect(x, y, w, h, c24_to_c15(cmd[0]));
}

// 68h-7Fh except 64h-67h: 1x1, 8x8 and 16x16, flat or textured.
void exec_fixed_rect(uint32_t op) {
  const uint32_t* cmd = gp0_cmd_buf;
  const bool textured = op & 0x04;
  // Indexed by opcode bits 3-4: 68h gives 1, 70h gives 8 and 78h gives 16. Index 0 belongs to the
  // variable-size rectangles, which do not come here.
  static constexpr int kSizes[4] = {0, 1, 8, 16};
  const int size = kSizes[(op >> 3) & 3];
  const int raw_x = vtx_x(cmd[1]), raw_y = vtx_y(cmd[1]);
  const uint32_t uv = textured ? cmd[2] : 0;
  const int u = static_cast<int>(uv & 0xFF), v = static_cast<int>((uv >> 8) & 0xFF);
  const int cx = clut_x_of(uv >> 16), cy = clut_y_of(uv >> 16);
  // Sightings and occlusion use the guest's own position, before any widescreen shift or offset.
  if (textured && size == 8) {
    if (spw_active) gpu_spw_note_sighting(cx, cy, u, v, raw_x, raw_y, cmd[0] & 0xFFFFFF);
    if (spw_occ_armed) spw_occlude(raw_x, raw_y, 8, 8);
  }
  int x = raw_x;
  // A result of 0 means that the rectangle keeps its size; any other value that differs from it
  // becomes the drawn width.
  const int tw = squash_on() ? ws_sprt_fixed_transform(&x, raw_y, size) : 0;
  const int dx = nw_mode() ? ws_nw_hud_shift(x, size) : 0;
  x += dx + draw_offset_x;
  const int y = raw_y + draw_offset_y;

  int w = size;
  if (size > 1) {
    if (tw != 0 && tw != size) {
      if (tw < 0 && (textured || size != 16)) return;
      w = tw;
    }
  }
  int left, right;
  if (size == 1) {
    if (!textured) {
      draw_area_host_x_bounds(&left, &right);
      if (x < left || x > right || y < draw_area_top || y > draw_area_bottom) return;
    }
  } else if (textured || size == 8) {
    draw_area_host_x_bounds(&left, &right);
    if (left >= x + w || right < x) return;
    if (!(draw_area_top < y + size && draw_area_bottom >= y)) return;
  }

  if (!textured) {
    gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
    gr_draw_flat_rect(x, y, w, size, c24_to_c15(cmd[0]));
    return;
  }
  gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  // The command has no page field, so the state left by E1h or by the last textured polygon
  // applies.
  const int page = texpage_state();
  // With an unchanged width, texels map one to one. Otherwise the source still spans the full
  // size, with exclusive ends u + size and v + size, and is squeezed into w columns.
  if (w == size)
    gr_draw_textured_rect(x, y, size, size, u, v, cx, cy, page);
  else
    gr_draw_textured_rect_scaled(x, y, w, size, u, v, u + size, v + size, cx, cy, page);
}

void exec_fill() {
  const uint32_t* cmd = gp0_cmd_buf;
  // Fills work on 16-pixel columns: the start is rounded down and the width up, so a width of 17
  // fills 32 columns. The drawing offset and the drawing area are not applied.
  const int x = static_cast<int>(cmd[1] & 0x3F0);
  const int y = static_cast<int>((cmd[1] >> 16) & 0x1FF);
  const int w = static_cast<int>(((cmd[2] & 0x3FF) + 15) & ~15u);
  const int h = static_cast<int>((cmd[2] >> 16) & 0x1FF);
  const uint16_t c = c24_to_c15(cmd[0]);
  gr_fill_rect(x, y, w, h, c);
  // Native-wide output keeps picture outside the 1x VRAM, so a fill that starts at a screen
  // buffer's left edge clears the same rows there too.
  if (nw_mode() && !gpu_ws_present_native_43()) {
    int lv = 0;
    if (is_known_fb(x) || (ws_local_viewport_draw_target(&lv) && lv == x)) gr_wide_clear(x, y, h, c);
  }
}

// A zero field stands for the largest size: 1024 columns here and 512 rows in size_h.
inline int size_w(uint32_t wh) {
  const int w = static_cast<int>(wh & 0x3FF);
  return w ? w : 1024;
}
inline int size_h(uint32_t wh) {
  const int h = static_cast<int>((wh >> 16) & 0x1FF);
  return h ? h : 512;
}

void exec_copy() {
  const uint32_t* cmd = gp0_cmd_buf;
  // Word 1 is the source, word 2 the destination and word 3 the size.
  gr_copy_rect(static_cast<int>(cmd[1] & 0x3FF), static_cast<int>((cmd[1] >> 16) & 0x1FF),
               static_cast<int>(cmd[2] & 0x3FF), static_cast<int>((cmd[2] >> 16) & 0x1FF),
               size_w(cmd[3]), size_h(cmd[3]));
}

// Opens an upload: state 2 sends the following GP0 words to cpu_to_vram_word. The word count is
// rounded up, so a 3 x 3 rectangle of 9 pixels takes (9 + 1) / 2 = 5 words.
void start_cpu_to_vram() {
  const uint32_t* cmd = gp0_cmd_buf;
  vram_write_x = static_cast<uint16_t>(cmd[1] & 0x3FF);
  vram_write_y = static_cast<uint16_t>((cmd[1] >> 16) & 0x1FF);
  vram_write_w = static_cast<uint16_t>(size_w(cmd[2]));
  vram_write_h = static_cast<uint16_t>(size_h(cmd[2]));
  gpu_a0_history_start(vram_write_x, vram_write_y, vram_write_w, vram_write_h);
  vram_write_col = vram_write_row = 0;
  vram_write_remaining = (static_cast<uint32_t>(vram_write_w) * vram_write_h + 1) / 2;
  gp0_state = 2;
}

// Only prepares the cursor. The pixels are fetched later, two per GPUREAD, and the GP0 port stays
// idle and can take further commands.
void start_vram_to_cpu() {
  const uint32_t* cmd = gp0_cmd_buf;
  vram_read_x = static_cast<uint16_t>(cmd[1] & 0x3FF);
  vram_read_y = static_cast<uint16_t>((cmd[1] >> 16) & 0x1FF);
  vram_read_w = static_cast<uint16_t>(size_w(cmd[2]));
  vram_read_h = static_cast<uint16_t>(size_h(cmd[2]));
  gpu_c0_history_start(vram_read_x, vram_read_y, vram_read_w, vram_read_h);
  vram_read_active = 1;
  vram_read_col = vram_read_row = 0;
}

// Runs for E3h and E4h separately, so between the two commands the back end works with one new
// corner and one old one.
void draw_area_changed() {
  split_trace_note_draw_area();
  gr_set_draw_area(draw_area_left, draw_area_top, draw_area_right, draw_area_bottom);
  ws_nw_sync_target();
}

void exec_environment(uint32_t op, uint32_t w) {
  switch (op) {
    case 0xE1:
      texpage_x = static_cast<int>(w & 15);
      texpage_y = static_cast<int>((w >> 4) & 1);
      semi_transparency = static_cast<int>((w >> 5) & 3);
      texpage_colors = static_cast<int>((w >> 7) & 3);
      dither_enabled = static_cast<int>((w >> 9) & 1);
      draw_to_display = static_cast<int>((w >> 10) & 1);
      texture_disable = static_cast<int>((w >> 11) & 1);
      break;
    case 0xE2:
      // Kept packed and passed on packed; bits above the low 20 are discarded.
      texture_window_value = w & 0xFFFFF;
      gr_set_texture_window(texture_window_value);
      break;
    case 0xE3:
      draw_area_left = static_cast<int>(w & 0x3FF);
      draw_area_top = static_cast<int>((w >> 10) & 0x3FF);
      draw_area_changed();
      break;
    case 0xE4:
      draw_area_right = static_cast<int>(w & 0x3FF);
      draw_area_bottom = static_cast<int>((w >> 10) & 0x3FF);
      draw_area_changed();
      break;
    case 0xE5:
      // Two signed 11-bit fields: x in bits 0-10 and y in bits 11-21, each from -1024 to 1023.
      draw_offset_x = sx11(w);
      draw_offset_y = sx11(w >> 11);
      ++g_doff_cnt_this;
      g_doff_min_this = std::min(g_doff_min_this, draw_offset_y);
      g_doff_max_this = std::max(g_doff_max_this, draw_offset_y);
      gr_set_draw_offset(draw_offset_x, draw_offset_y);
      break;
    case 0xE6:
      set_mask_bit = static_cast<int>(w & 1);
      check_mask_bit = static_cast<int>((w >> 1) & 1);
      gr_set_mask_bits(set_mask_bit, check_mask_bit);
      break;
    // E0h, E7h-EFh and FFh are accepted as one-word commands and have no effect here.
    default:
      break;
  }
}

// ---- Quads -----------------------------------------------------------------

enum QuadKind { kFlat, kTextured, kShaded, kShadedTextured };

// One body serves the four quad kinds, with the differences settled at compile time. It tries to
// draw the quad as a single rectangle first and otherwise splits it into two triangles.
template <QuadKind kind>
void exec_quad() {
  const uint32_t* cmd = gp0_cmd_buf;
  // Word index of each vertex per kind, in the order of QuadKind.
  static constexpr int kIdx[4][4] = {{1, 2, 3, 4}, {1, 3, 5, 7}, {1, 3, 5, 7}, {1, 4, 7, 10}};
  constexpr const int* P = kIdx[kind];
  constexpr bool textured = kind == kTextured || kind == kShadedTextured;
  int x[4], y[4], u[4] = {}, v[4] = {};
  for (int k = 0; k < 4; ++k) {
    x[k] = vtx_x(cmd[P[k]]);
    y[k] = vtx_y(cmd[P[k]]);
    if constexpr (textured) {
      u[k] = static_cast<int>(cmd[P[k] + 1] & 0xFF);
      v[k] = static_cast<int>((cmd[P[k] + 1] >> 8) & 0xFF);
    }
  }
  int bx0, by0, bx1, by1;
  bbox(x, y, 4, bx0, by0, bx1, by1);
  if (spw_occ_armed) spw_occlude(bx0, by0, bx1 - bx0, by1 - by0);
  uint32_t page = 0;
  if constexpr (textured) {
    page = cmd[P[1] + 1] >> 16;
    apply_texpage_field(page);
  }
  // The halves are tested separately, because the GPU drops them separately: one can still be
  // drawn when the other is too large.
  const bool skip_a = tri_too_big(x[0], y[0], x[1], y[1], x[2], y[2]);
  const bool skip_b = tri_too_big(x[1], y[1], x[2], y[2], x[3], y[3]);
  if (skip_a && skip_b) return;

  if constexpr (kind == kFlat) {
    // A flat quad that covers the whole screen is taken as a fade or a background. It is drawn as
    // one rectangle, widened to the margins in native-wide mode, and skips the shift that HUD
    // elements get.
    if (x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3] && x[0] < x[1] &&
        y[0] < y[2] && x[0] <= 0 && y[0] <= 0 && x[1] >= ws_disp_w() &&
        y[2] >= display_height_or_240()) {
      int rx = x[0], rw = x[1] - x[0];
      const int rh = y[2] - y[0];
      if (nw_mode()) ws_expand_fullscreen_rect(&rx, y[0], &rw, rh);
      gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
      gr_draw_flat_rect(rx + draw_offset_x, y[0] + draw_offset_y, rw, rh, c24_to_c15(cmd[0]));
      return;
    }
    if (nw_mode()) {
      ws_nw_backdrop_stretch_quad(x, y);
      ws_nw_hud_shift_vertices(x, 4);
    }
  } else if constexpr (kind == kTextured) {
    int a;
    if (squash_on()) {
      // A tagged quad is first squashed around its anchor column; the automatic transform then
      // runs on the result.
      if (ws_tagged_anchor(&a))
        for (int& xi : x) xi = a + squash_rel(xi - a);
      ws_auto_ui_transform_quad(x, y);
    }
    if (nw_mode()) {
      ws_nw_backdrop_stretch_quad(x, y);
      ws_nw_hud_shift_vertices(x, 4);
    }
  } else if constexpr (kind == kShaded) {
    if (nw_mode()) {
      ws_nw_backdrop_stretch_quad(x, y);
      ws_nw_hud_shift_vertices(x, 4);
    }
  } else {
    if (squash_on()) ws_auto_ui_transform_quad(x, y);
    if (nw_mode()) ws_nw_hud_shift_vertices(x, 4);
  }
  for (int k = 0; k < 4; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  // The box is recomputed because the transforms and the offset have moved the vertices; the first
  // one held the guest's raw coordinates.
  bbox(x, y, 4, bx0, by0, bx1, by1);
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  if (bx1 < left || right < bx0 || by1 < draw_area_top || draw_area_bottom < by0) return;

  if constexpr (kind == kTextured)
    gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);

  const int cx = textured ? clut_x_of(cmd[P[0] + 1] >> 16) : 0;
  const int cy = textured ? clut_y_of(cmd[P[0] + 1] >> 16) : 0;
  const int pg = static_cast<int>(page & 0x1FF);

  // A single rectangle has no shared diagonal on which a semi-transparent fill could blend a pixel
  // twice.
  if (kind == kFlat && bit25(cmd[0]) && ws_axis_aligned_quad(x, y) && bx1 - bx0 > 0 &&
      by1 - by0 > 0) {
    gr_draw_flat_rect(bx0, by0, bx1 - bx0, by1 - by0, c24_to_c15(cmd[0]));
    return;
  }
  // Checks that positions and texture coordinates both form an upright rectangle. A rotated or
  // skewed quad, or one with zero width or height, goes on to the triangle path.
  if (kind == kTextured && y[0] == y[1] && y[2] == y[3] && x[0] == x[2] && x[1] == x[3] &&
      u[0] == u[2] && u[1] == u[3] && v[0] == v[1] && v[2] == v[3]) {
    const int w = std::abs(x[1] - x[0]), h = std::abs(y[2] - y[0]);
    if (w != 0 && h != 0) {
      const int rx = std::min(x[0], x[1]), ry = std::min(y[0], y[2]);
      // Mirrored quads are put in left-to-right order together with their texels. For x from 100
      // to 60 and u from 0 to 40, the rectangle starts at 60 with ul = 40 and ur = 0.
      const int ul = x[1] < x[0] ? u[1] : u[0], ur = x[1] < x[0] ? u[0] : u[1];
      const int vt = y[2] < y[0] ? v[2] : v[0], vb = y[2] < y[0] ? v[0] : v[2];
      // Equal source and target sizes allow the unscaled call. A mirrored quad has a negative
      // difference, so it takes the scaled one.
      if (ur - ul == w && vb - vt == h)
        gr_draw_textured_rect(rx, ry, w, h, ul, vt, cx, cy, pg);
      else
        gr_draw_textured_rect_scaled(rx, ry, w, h, ul, vt, ur, vb, cx, cy, pg);
      return;
    }
  }
  // Once 32 records are taken, further quads are still drawn but no longer captured.
  if (kind == kShaded && sq_cap_armed && sq_cap_count < 32) {
    GpuShadedQuadCapture& r = sq_cap_buf[sq_cap_count++];
    for (int k = 0; k < 4; ++k) {
      r.x[k] = x[k];
      r.y[k] = y[k];
      r.colour24[k] = cmd[2 * k] & 0xFFFFFF;
    }
  }

  // Triangle A is P0 P1 P2, triangle B is P2 P1 P3.
  static constexpr int kTri[2][3] = {{0, 1, 2}, {2, 1, 3}};
  // The two prepare calls are repeated for each half, since the back end holds precise positions
  // and weights for one triangle at a time. They take word indices, while tx and ty carry the
  // shifted positions.
  for (int t = 0; t < 2; ++t) {
    if (t == 0 ? skip_a : skip_b) continue;
    const int a = kTri[t][0], b = kTri[t][1], c = kTri[t][2];
    const int tx[3] = {x[a], x[b], x[c]}, ty[3] = {y[a], y[b], y[c]};
    prepare_precise_triangle(P[a], P[b], P[c], tx, ty);
    if constexpr (textured) prepare_texture_triangle(P[a], P[b], P[c]);
    if constexpr (kind == kFlat) {
      gr_draw_flat_triangle(tx[0], ty[0], tx[1], ty[1], tx[2], ty[2], c24_to_c15(cmd[0]));
    } else if constexpr (kind == kTextured) {
      gr_draw_textured_triangle(tx[0], ty[0], u[a], v[a], tx[1], ty[1], u[b], v[b], tx[2], ty[2],
                                u[c], v[c], cx, cy, pg);
    } else if constexpr (kind == kShaded) {
      gr_draw_gouraud_triangle(tx[0], ty[0], c24_to_c15(cmd[P[a] - 1]), tx[1], ty[1],
                               c24_to_c15(cmd[P[b] - 1]), tx[2], ty[2], c24_to_c15(cmd[P[c] - 1]));
    } else {
      gr_draw_shaded_textured_triangle(
          tx[0], ty[0], u[a], v[a], cmd[P[a] - 1] & 0xFFFFFF, tx[1], ty[1], u[b], v[b],
          cmd[P[b] - 1] & 0xFFFFFF, tx[2], ty[2], u[c], v[c], cmd[P[c] - 1] & 0xFFFFFF, cx, cy, pg,
          bit24(cmd[0]));
    }
  }
}

}  // namespace

extern "C" {

// ---- Ports -----------------------------------------------------------------

int gp0_command_word_count(uint32_t opcode) { return kWordCount[opcode & 0xFF]; }

// Has to be called before the command word it belongs to, because the address is latched when that
// word arrives.
void gpu_set_gp0_source(uint32_t address) { gp0_next_source_addr = address; }

// The last parameter of a command: the command runs.
__attribute__((noinline)) static void gp0_last_word_in_phase(uint32_t word) {
  // The old phase is saved and put back, so a port write made from within another phase returns to
  // that phase.
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  gp0_cmd_buf[gp0_words_collected++ & 15] = word;
  // The port goes idle before the command runs, not after: an upload command sets state 2 while
  // executing, and clearing it later would lose the transfer.
  gp0_state = 0;
  gp0_execute_command();
  g_exec_phase = saved_phase;
}

// Every GP0 word, a bare parameter included, is handled in the GPU execution
// phase: the phase sampler reads g_exec_phase from another thread at any
// moment and must count the whole port write. Words that run something are
// handled out of line so that collecting a command stays a few instructions.
__attribute__((noinline)) static void gp0_word_in_phase(uint32_t word) {
  // Comes here for upload data, polyline words and idle-state words that the quick path in
  // gpu_write_gp0 did not take.
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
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

void gpu_write_gp0(uint32_t word) {
  ++gp0_write_count;
  if (gp0_state == 1) {
    // The counts include the command word: with 3 of 4 collected, this word is the last one and
    // runs the command.
    if (gp0_words_collected + 1 >= gp0_words_needed) return gp0_last_word_in_phase(word);
    store_in_phase([word] { gp0_cmd_buf[gp0_words_collected++ & 15] = word; });
    return;
  }
  if (gp0_state == 0) {
    const int n = kWordCount[word >> 24];
    // Does the same bookkeeping as the collecting branch of start_command, so the two have to stay
    // in step. Counts of 1, 0 and -1 go the longer way below.
    if (n >= 2) {
      store_in_phase([word, n] {
        gp0_cmd_buf[0] = word;
        gp0_cmd_source_addr = gp0_next_source_addr;
        gp0_words_collected = 1;
        gp0_words_needed = n;
        gp0_state = 1;
      });
      return;
    }
  }
  gp0_word_in_phase(word);
}

void gpu_write_gp1(uint32_t word) {
  // Only six command bits are decoded, so 45h acts like 05h.
  const uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      // Comes first because the reset clears the upload cursor that tells which rows were already
      // written.
      hand_over_partial_upload();
      gpu_reset_state(0);
      break;
    case 0x01:
      hand_over_partial_upload();
      // Drops a half-collected command or a running upload. Drawing and display registers keep
      // their values.
      gp0_state = 0;
      gp0_words_collected = gp0_words_needed = 0;
      vram_write_remaining = 0;
      break;
    case 0x02:
      irq1_flag = 0;
      break;
    case 0x03: {
      const int off = static_cast<int>(word & 1);
      // Acts only when the display goes from on to off: the margins of all known screen buffers
      // are cleared over the full 512 rows, so that old margin contents do not show up later.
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
      // A column that is already listed keeps its place. When the list is full, the oldest entry
      // is shifted out and the new one goes to the end.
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
      break;
    case 0x07: {
      const int y1 = static_cast<int>(word & 0x3FF), y2 = static_cast<int>((word >> 10) & 0x3FF);
      if (y1 < y2) {
        // In 24-bit mode a change of picture height starts a new picture: the uploaded span is
        // forgotten and three presents are held. The height is noted in 15-bit mode as well, so
        // the comparison has a value after a mode switch.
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
      // The span is measured for one colour depth and means nothing after a switch.
      if (depth != display_depth) s_d24_upload_x1 = 0;
      display_depth = depth;
      vertical_interlace = static_cast<int>((word >> 5) & 1);
      // The field bit belongs to interlaced output; the vblank tick updates it in that mode alone.
      if (!vertical_interlace) interlace_field = 0;
      hres2 = static_cast<int>((word >> 6) & 1);
      reverse_flag = static_cast<int>((word >> 7) & 1);
      break;
    }
    default:
      // 10h-1Fh are register queries whose answer is read through GPUREAD. Selectors not listed
      // here leave the latch as it was.
      if (cmd >= 0x10 && cmd <= 0x1F) {
        switch (word & 15) {
          case 2: gpuread_latch = texture_window_value; break;
          case 3: gpuread_latch = static_cast<uint32_t>(draw_area_top << 10 | draw_area_left); break;
          case 4: gpuread_latch = static_cast<uint32_t>(draw_area_bottom << 10 | draw_area_right); break;
          case 5:
            // Packs the signed offsets back into 11 bits each, as E5h delivers them: a y of -1
            // becomes 0x3FF800.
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
  // After 1000 status reads without a vblank the guest is assumed to be spinning. If the
  // environment variable starts with 1, a vblank interrupt is raised and the line bit flipped, so
  // that such a loop can end.
  if (++gpustat_poll_count >= 1000) {
    gpustat_poll_count = 0;
    // -1 means not looked up yet; the environment is read once per process.
    static int pollhack = -1;
    if (pollhack < 0) {
      const char* v = std::getenv("PSX_POLLHACK_VBLANK");
      pollhack = (v && v[0] == '1') ? 1 : 0;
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
  // Bit 25 is set for any active DMA direction, without regard to the state of a transfer.
  if (dma_direction != 0) s |= 1u << 25;
  // Bits 26 and 28 are reported as set at all times, because commands here run to completion
  // inside the port write. Bit 27 follows the VRAM read that start_vram_to_cpu opens.
  s |= 1u << 26;
  s |= static_cast<uint32_t>(vram_read_active) << 27;
  s |= 1u << 28;
  s |= static_cast<uint32_t>(dma_direction) << 29;
  s |= static_cast<uint32_t>(lcf) << 31;
  return s;
}

uint32_t gpu_read_gpuread(void) {
  // With no transfer open, the read returns the latch and changes nothing.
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
        // With an odd number of pixels, the last word has its pixel in the low half and zero in
        // the high half.
        break;
      }
    }
  }
  gpu_c0_history_read(value, !vram_read_active);
  // Keeps the last word, so reads past the end of the transfer repeat it.
  gpuread_latch = value;
  return value;
}

// Resets the registers to their power-on values. GP1(00h) passes 0 and keeps the picture; gpu_init
// passes 1 and clears VRAM too.
void gpu_reset_state(int clear_vram) {
  if (clear_vram) {
    // The saved palette pixels must be dropped before the clear, or a later restore would write
    // them into the empty VRAM.
    clut_ov_drop_claim();
    std::memset(vram, 0, sizeof vram);
    gpu_vram_dirty_mark_all();
  }
  // Comes after the clear, so that a back end which takes its own copy at init starts from the
  // cleared picture.
  gr_init(vram);
  gp0_state = gp0_words_collected = gp0_words_needed = 0;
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
  v_display_y1 = 16;
  v_display_y2 = 256;
  gpuread_latch = 0;
  gpustat_poll_count = 0;
  ws_fmv_cache_reset();
  s_d24_upload_x1 = s_d24_present_hold = s_d24_prev_disp_h = 0;
}

void gpu_init(void) {
  // Also drops owed presents, which gpu_reset_state leaves alone so that a guest's GP1 reset does
  // not lose one.
  gpu_reset_state(1);
  gpu_vblank_clear_deferred_present();
}

// Reading changes nothing: an installed CLUT override stays installed (the
// savestate writer gets the guest's palettes from gpu_snapshot_write, which
// it calls before it reads VRAM).
uint16_t* gpu_get_vram(void) { return vram; }
uint16_t* gpu_get_vram_ptr(void) { return vram; }
uint32_t gpu_get_vram_bytes(void) { return sizeof vram; }

// ---- Execution -------------------------------------------------------------

void gp0_execute_command(void) {
  // Runs one complete command from gp0_cmd_buf: counters and diagnostics first, then the palette
  // gate, then the executor chosen by opcode range. Polylines do not pass through here.
  uint32_t* cmd = gp0_cmd_buf;
  const uint32_t op = cmd[0] >> 24;
  ++gp0_opcode_count[op];
  gp0_ring_record(cmd, gp0_words_needed);

  const uint32_t frame = static_cast<uint32_t>(s_frame_count);
  // The first command of a new frame reopens the background phase. The first shaded polygon
  // (30h-3Fh) closes it for the rest of the frame.
  if (frame != s_bg_phase_frame) {
    s_bg_phase_frame = frame;
    s_bg_phase_over = 0;
  }
  if (op >= 0x30 && op <= 0x3F) {
    ws_last_3d_stamp = frame;
    s_bg_phase_over = 1;
  }
  if (op >= 0x20 && op <= 0x7F && ws_census_on)
    ws_census_append(cmd, gp0_words_needed, gp0_cmd_source_addr);
  if (op >= 0x20 && op <= 0x3F) note_overhang(op);

  if (op <= 0x01) {
    ++gp0_nop_count;
    return;
  }
  if (op == 0x02) ++gp0_fill_count;
  else if (op >= 0x20 && op <= 0x7F) ++gp0_draw_count;
  else if (op >= 0x80 && op <= 0xDF) ++gp0_copy_count;
  else if (op >= 0xE1 && op <= 0xE6) ++gp0_env_count;

  // Must come before the executors, because it may install a palette and rewrite the palette field
  // in cmd[2]. The command ring and the census above have by then recorded the guest's original
  // words.
  gpu_clut_override_gate(op, cmd);

  if (op < 0x20) {
    if (op == 0x02) exec_fill();
    else if (op == 0x1F) fatal_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, cmd[0]);
    return;
  }
  if (op < 0x40) {
    // Bit 2 means textured, bit 3 quad and bit 4 shaded: 2Eh & 1Ch = 0Ch is a textured quad. The
    // two low bits are raw texture and blending, which the executors read themselves.
    switch (op & 0x1C) {
      case 0x08: gp0_exec_mono_quad(); break;
      case 0x0C: gp0_exec_textured_quad(); break;
      case 0x18: gp0_exec_shaded_quad(); break;
      case 0x1C: gp0_exec_shaded_textured_quad(); break;
      case 0x00: exec_triangle<false, false>(); break;
      case 0x04: exec_triangle<false, true>(); break;
      case 0x10: exec_triangle<true, false>(); break;
      default: exec_triangle<true, true>(); break;
    }
    return;
  }
  if (op < 0x60) {
    if (op & 0x08) fatal_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, cmd[0]);
    exec_line(op);
    return;
  }
  if (op < 0x80) {
    if (op < 0x64) exec_flat_rect_var();
    else if (op < 0x68) gp0_exec_textured_rect();
    else exec_fixed_rect(op);
    return;
  }
  if (op < 0xA0) exec_copy();
  else if (op < 0xC0) start_cpu_to_vram();
  else if (op < 0xE0) start_vram_to_cpu();
  else exec_environment(op, cmd[0]);
}

// Tells the back end the sub-pixel positions of the next triangle. Perspective is switched off
// first, so that an untextured triangle does not inherit the weights of the one before it.
void prepare_precise_triangle(int i0, int i1, int i2, const int x[3], const int y[3]) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  if (!gte_geometry_correction_enabled()) {
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    return;
  }
  const int idx[3] = {i0, i1, i2};
  int32_t px[3], py[3];
  int any = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = gp0_cmd_buf[idx[k]];
    const uint32_t addr =
        gp0_cmd_source_addr == kNoSource ? kNoSource : gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k]);
    const int rx = vtx_x(word), ry = vtx_y(word);
    // Positions are 16.16 fixed point and start from the integer vertex, so a vertex without a
    // precise match still gets a usable value.
    int32_t sx = rx * 65536, sy = ry * 65536;
    uint16_t z = 0;
    // One precise vertex is enough to use the precise path for the whole triangle; the other
    // vertices then keep their integer positions.
    if (pgxp_get_precise_vertex(addr, word, rx, ry, &sx, &sy, &z)) any = 1;
    // Offsets and widescreen shifts applied to the integer vertex carry over.
    px[k] = static_cast<int32_t>(static_cast<uint32_t>(x[k] - rx) << 16) + sx;
    // If a vertex at 10 has the precise value 10.25 and was moved to 110, the result is 100 +
    // 10.25 = 110.25 in fixed point. The shift is done on unsigned values because the difference
    // may be negative.
    py[k] = static_cast<int32_t>(static_cast<uint32_t>(y[k] - ry) << 16) + sy;
  }
  gr_set_precise_triangle(any, px[0], py[0], px[1], py[1], px[2], py[2]);
}

int gpu_perspective_weights(const uint16_t z[3], float q[3]) {
  // A zero depth would give an infinite weight; no back end can use that.
  if (z[0] == 0 || z[1] == 0 || z[2] == 0) return 0;
  float w[3];
  float m = 0.0f;
  for (int k = 0; k < 3; ++k) {
    w[k] = 1.0f / static_cast<float>(z[k]);
    m = std::max(m, w[k]);
  }
  if (!(m > 0.0f)) return 0;
  for (int k = 0; k < 3; ++k) q[k] = w[k] / m;
  return 1;
}

void prepare_texture_triangle(int i0, int i1, int i2) {
  // Starts from no perspective, so each early return below leaves the triangle with plain affine
  // texturing.
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  ++s_texcorr.attempts;
  if (!s_texture_correction_enabled) {
    ++s_texcorr.no_correction;
    return;
  }
  if (gp0_cmd_source_addr == kNoSource) {
    ++s_texcorr.no_source;
    return;
  }
  ++s_persp_attempts;
  const int idx[3] = {i0, i1, i2};
  uint16_t z[3];
  for (int k = 0; k < 3; ++k) {
    // A preset that is not zero, so a failed lookup that leaves z alone is counted as missing data
    // and not as zero depth.
    z[k] = 65535;
    int32_t px = 0, py = 0;
    // Reduces the address to a word-aligned offset within 2 MiB of main RAM, so mirrored addresses
    // find the same entry.
    const uint32_t addr = (gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k])) & 0x1FFFFCu;
    const int ok = gte_precision_load_word(addr, gp0_cmd_buf[idx[k]], &px, &py, &z[k]);
    // One vertex without depth is enough to give up, since mixing weighted and unweighted vertices
    // would distort the texture.
    if (!ok || z[k] == 0) {
      ++s_texcorr.no_depth;
      if (z[k] == 0) ++s_persp_zero_z;
      else ++s_persp_no_prov;
      return;
    }
  }
  float q[3];
  if (!gpu_perspective_weights(z, q)) {
    ++s_texcorr.no_depth;
    return;
  }
  ++s_texcorr.armed;
  gr_set_perspective_triangle(1, q[0], q[1], q[2]);
}

void gp0_exec_mono_quad(void) { exec_quad<kFlat>(); }
void gp0_exec_textured_quad(void) { exec_quad<kTextured>(); }
void gp0_exec_shaded_quad(void) { exec_quad<kShaded>(); }
void gp0_exec_shaded_textured_quad(void) { exec_quad<kShadedTextured>(); }

// Handles 64h-67h, the textured rectangles with a size word. The margin reveal and the sightings
// use the guest's position; then the widescreen squash, the shift and the offset are applied, and
// the result is culled and drawn.
void gp0_exec_textured_rect(void) {
  const uint32_t* cmd = gp0_cmd_buf;
  int x = vtx_x(cmd[1]), y = vtx_y(cmd[1]);
  const int raw_x = x, raw_y = y;
  const int u = static_cast<int>(cmd[2] & 0xFF), v = static_cast<int>((cmd[2] >> 8) & 0xFF);
  const int cx = clut_x_of(cmd[2] >> 16), cy = clut_y_of(cmd[2] >> 16);
  const int w = static_cast<int>(cmd[3] & 0x3FF), h = static_cast<int>((cmd[3] >> 16) & 0x1FF);
  const int page = texpage_state();
  const uint32_t src = gp0_cmd_source_addr;

  // A tagged black rectangle uncovers the margins of the rows it covers.
  if (nw_mode() && !gpu_ws_present_native_43() && h != 0 && src != kNoSource &&
      (src & 0x1FE00003u) == 0 && ws_black_reveal_tag_match(src, cmd, gp0_words_needed)) {
    int target = 0;
    // The target is sought in order: the local viewport, then, if none is configured, the display
    // viewport, then a known screen buffer at the left edge of the drawing area. If none is found,
    // the margins stay as they are.
    bool have = ws_local_viewport_draw_target(&target) != 0;
    if (!have && !ws_local_viewport_cfg) {
      if (ws_display_viewport_draw_target(&target)) {
        have = true;
      } else if (is_known_fb(draw_area_left)) {
        target = draw_area_left;
        have = true;
      }
    }
    if (have) {
      // Clips the rows to the drawing area, whose bottom row is inclusive: 60 rows from 200 with a
      // bottom of 239 give 200 up to 240, that is 40 rows.
      const int y0 = std::max(y + draw_offset_y, draw_area_top);
      const int y1 = std::min(y + draw_offset_y + h, draw_area_bottom + 1);
      if (y1 > y0) gr_wide_clear_margins(target, y0, y1 - y0, 0, 3);
    }
  }

  if (spw_active) gpu_spw_note_sighting(cx, cy, u, v, raw_x, raw_y, cmd[0] & 0xFFFFFF);
  if (spw_occ_armed) spw_occlude(raw_x, raw_y, w, h);

  int wd = w;
  bool scaled = false;
  if (squash_on() && w != 0 && !gpu_ws_present_native_43()) {
    int a = 0, nx = x, nw = w;
    // Three ways of squashing in order of preference: around the anchor of a tagged sprite, by the
    // automatic UI transform, or by the position of the sprite on the screen.
    if (ws_tagged_anchor(&a)) {
      x = a + squash_rel(x - a);
      wd = squash_width(w);
      scaled = wd != w;
    } else if (ws_auto_ui_transform_rect(&nx, y, &nw, h)) {
      x = nx;
      if (nw != 0 && nw != w) {
        wd = nw;
        scaled = true;
      }
    } else if (ws_hud_sprt) {
      int o = 0, W = 0, half = 0, lx = 0;
      if (ws_local_viewport_layout(&lx, &half, nullptr, nullptr)) {
        o = lx;
        W = half;
      } else {
        GpuDisplayInfo di;
        gpu_get_display_info(&di);
        W = di.width ? di.width : 320;
      }
      int rel = x - o;
      // Keeps the test in whole numbers: d >= 2 * W means that the centre is at or beyond a third
      // of the width, and 4 * W >= d that it is not beyond two thirds.
      const int d = 6 * rel + 3 * w;  // six times the sprite's centre
      if (d >= 2 * W) {
        // Sprites in the left third keep the left edge as anchor, the middle third uses the centre
        // and the right third the right edge. With W = 320, x = 300, w = 16 and a ratio of 3/4,
        // rel is -20 and becomes -15, so x is 305 and the width 12.
        const int anchor = (4 * W >= d) ? W / 2 : W;
        rel = x - anchor - o;
        o += anchor;
      }
      x = o + squash_rel(rel);
      wd = squash_width(w);
      scaled = wd != w;
    }
  }
  const int dx = nw_mode() ? ws_nw_hud_shift(x, w) : 0;
  x += dx + draw_offset_x;
  y += draw_offset_y;
  const int dw = scaled ? wd : w;
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  if (dw <= 0 || h == 0 || left >= x + dw || right < x || draw_area_top >= y + h ||
      draw_area_bottom < y)
    return;
  gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  // The source range still uses the original width w, so the whole image is squeezed and not cut
  // off.
  if (scaled)
    gr_draw_textured_rect_scaled(x, y, wd, h, u, v, u + w, v + h, cx, cy, page);
  else
    gr_draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
  if (nw_mode()) ws_repeat_textured_rect_reveal(x, y, w, h, u, v, cx, cy);
}

// Gives the inclusive columns that can be visible on the host. In native-wide mode a screen buffer
// gains the margins: with a width of 320 and an offset of 53, the range 0-319 becomes -53 to 372.
// The guest's registers are not changed.
void draw_area_host_x_bounds(int* left, int* right) {
  int l = draw_area_left, r = draw_area_right;
  int t = 0;
  if (nw_mode() && ws_native_wide_active() && (ws_local_viewport_draw_target(&t) ||
                                  ws_display_viewport_draw_target(&t) ||
                                  is_known_fb(draw_area_left))) {
    const int off = ws_nw_offset();
    if (off > 0) {
      const int W = screen_width_for_bounds();
      l = std::min(l, l - off);
      r = std::max(r, draw_area_left + W + off - 1);
    }
  }
  *left = l;
  *right = r;
}

// Returns 1 when the triangle lies wholly outside. The comparisons are strict, so a box that only
// touches an edge is still drawn.
int draw_area_out_bbox(const int x[3], const int y[3]) {
  const int x0 = std::min({x[0], x[1], x[2]}), x1 = std::max({x[0], x[1], x[2]});
  const int y0 = std::min({y[0], y[1], y[2]}), y1 = std::max({y[0], y[1], y[2]});
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  return (right < x0 || x1 < left || y1 < draw_area_top || draw_area_bottom < y0) ? 1 : 0;
}

// The four vertices must be the four corners of their bounding box, each once.
int ws_axis_aligned_quad(const int xs[4], const int ys[4]) {
  const int x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
  const int y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
  unsigned corners = 0;
  for (int k = 0; k < 4; ++k) {
    int code;
    if (xs[k] == x0) code = 0;
    else if (xs[k] == x1) code = 1;
    else return 0;
    if (ys[k] == y0) code |= 0;
    else if (ys[k] == y1) code |= 2;
    else return 0;
    // Each vertex sets the bit of its corner: code bit 0 is right and bit 1 is bottom. Four
    // different corners give 1 + 2 + 4 + 8 = 15; a repeated corner or a box without width or
    // height leaves a bit unset.
    corners |= 1u << code;
  }
  return corners == 15u ? 1 : 0;
}

// ---- Counters --------------------------------------------------------------

uint32_t gpu_get_opcode_count(uint32_t op) { return gp0_opcode_count[op & 255]; }
uint64_t gpu_get_gp0_count(void) { return gp0_write_count; }

// All five pointers must be valid, unlike in gpu_texture_correction_stats, which skips null ones.
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                       uint64_t* copy) {
  *nop = gp0_nop_count;
  *fill = gp0_fill_count;
  *draw = gp0_draw_count;
  *env = gp0_env_count;
  *copy = gp0_copy_count;
}

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                                  uint64_t* no_source, uint64_t* no_depth) {
  if (attempts) *attempts = s_texcorr.attempts;
  if (armed) *armed = s_texcorr.armed;
  if (no_correction) *no_correction = s_texcorr.no_correction;
  if (no_source) *no_source = s_texcorr.no_source;
  if (no_depth) *no_depth = s_texcorr.no_depth;
}

// Starts a new capture and forgets the records of the last one.
void gpu_arm_shaded_quad_capture(void) {
  sq_cap_armed = 1;
  sq_cap_count = 0;
}

// Ends the capture. The pointer refers to the static buffer, so the records stay valid until a
// later capture overwrites them.
int gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** records) {
  sq_cap_armed = 0;
  if (records) *records = sq_cap_buf;
  return sq_cap_count;
}

}  // extern "C"

// ===========================================================================
// Display geometry and VRAM readout
// ===========================================================================

namespace {

// The visible lines of a television standard: the range limits, the height of one field and of an
// interlaced frame, and twice the line that counts as the vertical centre.
struct VideoStandard {
  int first, last, field, frame, reference;
};
constexpr VideoStandard kNtsc{16, 256, 240, 480, 272};
constexpr VideoStandard kPal{20, 308, 288, 576, 326};

constexpr int kHresWidth[4] = {256, 320, 512, 640};
constexpr int kHresDivisor[4] = {10, 8, 5, 4};

// Rounds to a multiple of four: 2560 clocks / 8 = 320 and (320 + 2) & ~3 = 320. A result of 0
// becomes 4, and 640 is the upper limit.
int width_from_range(int x1, int x2, int divisor) {
  const int w = ((x2 - x1) / divisor + 2) & ~3;
  return w == 0 ? 4 : std::min(w, 640);
}

// An empty or reversed horizontal range cannot be measured, so the nominal width of the mode is
// returned: 368 with hres2 set, else the table entry for hres1.
int display_width() {
  if (hres2) return h_display_x1 >= h_display_x2 ? 368 : width_from_range(h_display_x1, h_display_x2, 7);
  const int h = hres1 & 3;
  if (h_display_x1 < h_display_x2) return width_from_range(h_display_x1, h_display_x2, kHresDivisor[h]);
  return std::min(kHresWidth[h], 640);
}

void screen_rebuild() {
  color_lut_destroy(s_screen_lut);
  s_screen_lut = nullptr;
  int32_t kind = s_screen_kind_cfg;
  // The environment variable takes precedence over the configured profile at each rebuild.
  if (const char* env = std::getenv("PSX_SCREEN")) screen_kind_from_name(env, &kind);
  if (kind != SCREEN_RAW) {
    const ColorLutParams params{kind, -1.0, 0};
    s_screen_lut = color_lut_create(&params);
    // A table that would change nothing is thrown away, and the loop below then uses the plain
    // expansion.
    if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
      color_lut_destroy(s_screen_lut);
      s_screen_lut = nullptr;
    }
  }
  for (uint32_t p = 0; p < 32768; ++p) {
    uint32_t r, g, b;
    if (s_screen_lut) {
      const uint8_t* e = s_screen_lut->bytes + 3 * p;
      r = e[0];
      g = e[1];
      b = e[2];
    } else {
      // Plain expansion leaves the low three bits zero, so full white is 248 per channel and not
      // 255.
      r = (p & 31) << 3;
      g = ((p >> 5) & 31) << 3;
      b = ((p >> 10) & 31) << 3;
    }
    s_screen_argb[p] = 0xFF000000u | r << 16 | g << 8 | b;
  }
  s_screen_lut_init = 1;
}

// Byte k of a VRAM row seen as a byte stream, low byte of each pixel first.
inline uint32_t row_byte(const uint16_t* row, uint32_t k) {
  return (row[k >> 1] >> ((k & 1) * 8)) & 0xFFu;
}

// In 24-bit mode red is the first byte in memory, then green, then blue; k is the byte offset
// within the row.
inline uint32_t pixel24(const uint16_t* row, uint32_t k) {
  return 0xFF000000u | row_byte(row, k) << 16 | row_byte(row, k + 1) << 8 | row_byte(row, k + 2);
}

inline const uint16_t* display_row(const GpuDisplayInfo* info, uint32_t y) {
  return vram + ((static_cast<uint32_t>(info->display_y) + y) & (kVramH - 1)) * kVramW;
}

uint32_t display_pixel(const GpuDisplayInfo* info, uint32_t x, uint32_t y) {
  const uint16_t* row = display_row(info, y);
  if (info->depth24) {
    // A row has 2048 bytes, and a pixel that would need a byte beyond the last one is shown black
    // instead of wrapping. The offset is 64 bits wide so that a large x cannot overflow it.
    const uint64_t k = 2u * (static_cast<uint32_t>(info->display_x) & 1023u) + 3ull * x;
    return k + 2 > 2047 ? 0xFF000000u : pixel24(row, static_cast<uint32_t>(k));
  }
  if (!s_screen_lut_init) screen_rebuild();
  // Bit 15 is the mask bit and not part of the colour. The column wraps at the right edge of VRAM.
  return s_screen_argb[row[(static_cast<uint32_t>(info->display_x) + x) & (kVramW - 1)] & 0x7FFF];
}

}  // namespace

extern "C" {

// Derives the picture's size and placement from the registers. The 15-bit path returns only the
// picture; the 24-bit path places it within a full field or frame, so top_line and skipped_lines
// have a value there alone.
void gpu_get_display_info(GpuDisplayInfo* out) {
  if (!out) return;
  const VideoStandard& vs = video_mode ? kPal : kNtsc;
  const int y1 = v_display_y1, y2 = v_display_y2;
  int h, field, frame, top = 0, skipped = 0, centre = 0;
  // An empty or reversed line range is shown as a standard 240-line picture.
  if (y1 >= y2) {
    h = 240;
    field = 240;
    frame = 480;
  } else {
    field = vs.field;
    frame = vs.frame;
    // Cuts the range to the lines a television shows. The NTSC range 16-256 gives 240 lines, a top
    // of 0 and a centre of (16 + 256 - 272) / 2 = 0.
    const int c1 = std::clamp(y1, vs.first, vs.last), c2 = std::clamp(y2, vs.first, vs.last);
    if (c1 >= c2) {
      h = 0;
    } else {
      h = c2 - c1;
      top = c1 - vs.first;
      // Picture lines that lie above the visible range, which a reader has to skip in VRAM.
      skipped = y1 < vs.first ? vs.first - y1 : 0;
      centre = (c1 + c2 - vs.reference) / 2;
    }
  }
  out->display_x = display_area_x;
  out->display_y = display_area_y;
  out->width = display_width();
  out->depth24 = display_depth & 1;
  out->disabled = display_disabled;
  if (!out->depth24) {
    // The vres bit doubles the lines, and VRAM's 512 rows are the limit.
    const int hh = vres ? std::min(2 * h, 512) : h;
    out->height = out->frame_height = hh;
    out->top_line = out->skipped_lines = 0;
    out->screen_offset_y = vres ? 2 * centre : centre;
    return;
  }
  const int T = vres ? frame : field;
  const int H = vres ? 2 * h : h;
  const int t = std::min(vres ? 2 * top : top, T);
  // The part of the picture that fits below its top line. With the NTSC range 40-232, top is 24
  // and the height min(240 - 24, 192) = 192.
  out->height = std::min(T - t, H);
  out->frame_height = T;
  out->top_line = t;
  out->skipped_lines = vres ? 2 * skipped : skipped;
  out->screen_offset_y = vres ? 2 * centre : centre;
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y, uint8_t* r,
                           uint8_t* g, uint8_t* b) {
  const uint32_t c = info ? display_pixel(info, x, y) : 0xFF000000u;
  if (r) *r = static_cast<uint8_t>(c >> 16);
  if (g) *g = static_cast<uint8_t>(c >> 8);
  if (b) *b = static_cast<uint8_t>(c);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y) {
  return info ? display_pixel(info, x, y) : 0xFF000000u;
}

void gpu_display_row_argb(const GpuDisplayInfo* info, uint32_t y, uint32_t* out, int count) {
  // Nothing is written for a null argument or an empty count; out must have room for count pixels.
  if (!info || !out || count <= 0) return;
  if (info->depth24) {
    gpu_depth24_present_row(info, static_cast<int>(y), out, count);
    return;
  }
  if (!s_screen_lut_init) screen_rebuild();
  const uint16_t* row = display_row(info, y);
  const uint32_t* lut = s_screen_argb;
  uint32_t x = static_cast<uint32_t>(info->display_x) & (kVramW - 1);
  // At most two runs per VRAM row width: up to the right edge, then from 0.
  while (count > 0) {
    const int n = std::min(count, kVramW - static_cast<int>(x));
    const uint16_t* src = row + x;
    for (int i = 0; i < n; ++i) out[i] = lut[src[i] & 0x7FFF];
    out += n;
    count -= n;
    x = 0;
  }
}

// A number outside 0-3 selects 0. The table is not rebuilt here: clearing the flag leaves that to
// the next 15-bit readout, and setting the same profile again costs nothing.
void gpu_set_screen_kind(int kind) {
  if (kind < 0 || kind > 3) kind = 0;
  if (kind == s_screen_kind_cfg) return;
  s_screen_kind_cfg = kind;
  s_screen_lut_init = 0;
}

int gpu_display_is_depth24(void) { return display_depth & 1; }

void gpu_depth24_present_row(const GpuDisplayInfo* info, int y, uint32_t* out, int count) {
  if (!info || !out || count <= 0) return;
  const uint32_t dx = static_cast<uint32_t>(info->display_x) & 1023u;
  // Whole 24-bit pixels from dx to the end of the row. At dx = 0 this is 2045 / 3 + 1 = 682, which
  // uses 2046 of the 2048 bytes; at dx = 1023 only two bytes are left, so none fits.
  const int n = dx == 1023 ? 0 : static_cast<int>((2045 - 2 * dx) / 3 + 1);
  const int m = std::min(count, n);
  const uint16_t* row = display_row(info, static_cast<uint32_t>(y));
  // Two pixels are six bytes: three whole VRAM pixels.
  const uint16_t* w = row + dx;
  int i = 0;
  for (; i + 1 < m; i += 2, w += 3) {
    const uint32_t w0 = w[0], w1 = w[1], w2 = w[2];
    // The first pixel takes both bytes of w0 and the low byte of w1, the second the high byte of
    // w1 and both bytes of w2. The green byte of the first is already in place, so it needs no
    // shift.
    out[i] = 0xFF000000u | (w0 & 0xFF) << 16 | (w0 & 0xFF00) | (w1 & 0xFF);
    out[i + 1] = 0xFF000000u | (w1 >> 8) << 16 | (w2 & 0xFF) << 8 | w2 >> 8;
  }
  // An odd count leaves one pixel, which is read by bytes so that nothing past it is touched.
  if (i < m) {
    out[i] = pixel24(row, 2 * dx + 3 * static_cast<uint32_t>(i));
    ++i;
  }
  for (; i < count; ++i) out[i] = 0xFF000000u;
}

int gpu_depth24_rgb_limit(int x, int count) {
  if (!(display_depth & 1) || count == 0) return count;
  const int xx = x & 1023;
  // Bytes between the display start and the right end of the uploads. With uploads up to column
  // 480 and x = 0, this is 960 bytes, or 320 pixels that hold picture data.
  const int c = 2 * (s_d24_upload_x1 - xx);
  if (xx < s_d24_upload_x1 && c > 3) return std::min(c / 3, count);
  return 0;
}

void gpu_depth24_upload_span_reset(void) { s_d24_upload_x1 = 0; }

// Returns 1 while a present should be held and uses up one hold per call, so a hold of 3 covers
// three calls.
int gpu_depth24_present_hold_tick(void) {
  if (s_d24_present_hold <= 0) return 0;
  --s_d24_present_hold;
  return 1;
}

void gpu_depth24_on_savestate_loaded(void) { s_d24_present_hold = 0; }

// Coordinates outside VRAM give 0 instead of wrapping. The pixel comes from the back end, not
// straight from the vram array.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y) {
  if (x >= kVramW || y >= kVramH) return 0;
  return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
}

void gpu_get_draw_area(int out[6]) {
  if (!out) return;
  out[0] = draw_area_left;
  out[1] = draw_area_top;
  out[2] = draw_area_right;
  out[3] = draw_area_bottom;
  out[4] = draw_offset_x;
  out[5] = draw_offset_y;
}

void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* h1, int* h2) {
  if (x1) *x1 = h_display_x1;
  if (x2) *x2 = h_display_x2;
  if (y1) *y1 = v_display_y1;
  if (y2) *y2 = v_display_y2;
  if (h1) *h1 = hres1;
  if (h2) *h2 = hres2;
}

// ===========================================================================
// Vblank tick and present hand-off
// ===========================================================================

void gpu_set_vblank_callback(GpuVblankCallback callback) { vblank_callback = callback; }

void gpu_vblank_tick(void) {
  // Comes first, so that the interrupt and the host's present see the guest's own palettes in
  // VRAM.
  clut_ov_restore();

  s_dim_count_last = s_dim_count;
  s_dim_sum_last = s_dim_sum;
  s_dim_count = 0;
  s_dim_sum = 0;

  const int prev_lcf = lcf;
  lcf ^= 1;
  // Takes the line bit as it was before the flip, so the two bits differ after an interlaced tick.
  if (vertical_interlace) interlace_field = prev_lcf & 1;

  // A period without an E5h command keeps the older statistics, because its extremes would only
  // hold their start values.
  if (g_doff_cnt_this != 0) {
    g_doff_cnt_last = g_doff_cnt_this;
    g_doff_min_last = g_doff_min_this;
    g_doff_max_last = g_doff_max_this;
  }
  g_doff_min_this = 2147483647;
  g_doff_max_this = -2147483647;
  g_doff_cnt_this = 0;

  split_trace_vblank();
  gpustat_poll_count = 0;
  mod_runtime_on_vblank();
  sio_ovik_card_unstick_pump();
  // Raised before the present, so the interrupt is already pending when the host callback runs.
  psx_irq_raise(0, 0);

  if (!vblank_callback) return;
  // Without netplay the present happens right here; with it, the present is only noted and
  // gpu_vblank_flush_present runs it later.
  if (!psx_netplay_active()) {
    vblank_callback();
    return;
  }
  if (s_present_pending < 1) s_present_pending = 1;
}

void gpu_vblank_flush_present(void) {
  if (s_flushing_present || s_present_pending < 1) return;
  if (psx_get_in_exception()) return;
  if (psx_netplay_active()) {
    if (sio_hold_present_for_card()) return;
    // Takes the guest position from the first of three sources that knows one; 0 means unknown.
    uint32_t pc = psx_compiled_irq_resume_pc();
    if (pc == 0) pc = psx_last_irq_check_pc();
    if (pc == 0) pc = psx_netplay_rb_sticky_bb_pc();
    // At these two guest positions a present must wait for a later safe point.
    if (pc == 0x8006CD54u || pc == 0x800768C8u) return;
  }
  s_flushing_present = 1;
  for (;;) {
    // Fetched again on each round, because a callback may install another one or remove itself.
    const GpuVblankCallback cb = vblank_callback;
    if (!cb) {
      if (s_present_pending > 0) s_present_pending = 0;
      break;
    }
    if (s_present_pending < 1) break;
    // Counted down before the call, so a present that the callback arms is seen by the next round
    // and not lost.
    --s_present_pending;
    cb();
  }
  s_flushing_present = 0;
}

// Returns the earlier count, so the caller can tell whether a present was already owed.
int gpu_vblank_arm_deferred_present(void) {
  const int prev = s_present_pending;
  if (s_present_pending <= 0) s_present_pending = 1;
  return prev;
}

int gpu_vblank_present_pending(void) { return s_present_pending > 0 ? 1 : 0; }

void gpu_vblank_clear_deferred_present(void) {
  s_present_pending = 0;
  s_flushing_present = 0;
}

void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = 0; }

}  // extern "C"

// ===========================================================================
// Register snapshot and co-simulation dump
// ===========================================================================

namespace {

// Stream cursor: without a position only the total grows (sizing pass).
struct PstCursor {
  uint8_t* pos;
  const uint8_t* end;
  // Bytes written, read or, in a sizing pass, that would be written.
  uint32_t total;
};

int pst_w_bytes(PstCursor* c, const void* src, uint32_t n) {
  if (c->pos) {
    // The space is checked before the copy, so a refused write leaves both the buffer and the
    // cursor unchanged.
    if (!c->end || static_cast<size_t>(c->end - c->pos) < n) return 0;
    std::memcpy(c->pos, src, n);
    c->pos += n;
  }
  c->total += n;
  return 1;
}

int pst_w_u32(PstCursor* c, uint32_t v) {
  // Built with shifts, so the stream is little-endian whatever the byte order of the host.
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return pst_w_bytes(c, b, 4);
}

// Reading needs a real position; there is no sizing pass for it. On failure neither *v nor the
// cursor changes.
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
  // Points at the live register, so one table serves writing, loading and the text dump.
  void* ptr;
  int size;  // 4, 2, or 64 for the command buffer
};

// The order of the entries is the format of the stream. Adding, removing or moving one makes
// existing streams unreadable or misread, and kSnapshotBytes has to follow any change in size.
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

// Writes straight into the live registers, so a failure half-way leaves a mixture. The caller has
// to keep a copy and put it back.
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

// Runs the real writer without a buffer, so the size cannot drift from the table.
uint32_t snapshot_size() {
  PstCursor c{nullptr, nullptr, 0};
  gpu_snap_emit(&c);
  return c.total;
}

inline bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }
inline bool is_bit(int v) { return v == 0 || v == 1; }

// A transfer rectangle and its cursor: the rectangle within VRAM sizes, the
// cursor inside it (or just past its last row once the transfer is over).
bool transfer_valid(int x, int y, int w, int h, int col, int row, bool active) {
  // Only the start and the size are limited, not their sum, because transfers wrap: x = 1020 with
  // w = 8 is valid.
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
  // The range of a signed 11-bit field, as E5h delivers it.
  if (!in_range(draw_offset_x, -1024, 1023) || !in_range(draw_offset_y, -1024, 1023)) return false;
  if (!in_range(display_area_x, 0, 1023) || !in_range(display_area_y, 0, 511)) return false;
  if (!in_range(h_display_x1, 0, 4095) || !in_range(h_display_x2, 0, 4095) ||
      !in_range(v_display_y1, 0, 1023) || !in_range(v_display_y2, 0, 1023))
    return false;

  if (!in_range(gp0_state, 0, 4)) return false;
  if (!in_range(gp0_words_needed, 0, 16) || !in_range(gp0_words_collected, 0, gp0_words_needed))
    return false;
  // A command being collected must have room for at least one more word, and its length must be
  // the one its opcode has. Otherwise the executor would run with too few words or at the wrong
  // moment.
  if (gp0_state == 1 && (gp0_words_collected < 1 || gp0_words_collected >= gp0_words_needed ||
                         gp0_words_needed != kWordCount[gp0_cmd_buf[0] >> 24]))
    return false;

  // Polyline vertices carry the drawing offset: 11-bit coordinate plus offset.
  if ((polyline_color & 0x8000) || (polyline_prev_c & 0x8000)) return false;
  // The extremes are -1024 - 1024 = -2048 and 1023 + 1023 = 2046.
  if (!in_range(polyline_prev_x, -2048, 2046) || !in_range(polyline_prev_y, -2048, 2046)) return false;
  // Flat polylines use the values 0 to 2, shaded ones 0 to 3.
  if (!in_range(polyline_has_prev, 0, gp0_state == 3 ? 2 : 3)) return false;

  if (!transfer_valid(vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col,
                      vram_write_row, gp0_state == 2))
    return false;
  // Uses the same rounding as start_cpu_to_vram. An open upload must still expect at least one
  // word.
  const uint32_t words = (uint32_t(vram_write_w) * vram_write_h + 1) / 2;
  if (vram_write_remaining > words || (gp0_state == 2 && vram_write_remaining == 0)) return false;
  if (!transfer_valid(vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col,
                      vram_read_row, vram_read_active != 0))
    return false;

  return in_range(s_d24_upload_x1, 0, kVramW) && in_range(s_d24_present_hold, 0, 3) &&
         in_range(s_d24_prev_disp_h, 0, 1023);
}

// The sum of the field table: 49 four-byte fields, 14 two-byte fields and the 64-byte command
// buffer, 196 + 28 + 64 = 288. It sizes the rollback copy in gpu_snapshot_read.
constexpr uint32_t kSnapshotBytes = 288;

__attribute__((format(printf, 4, 5))) void append(char* line, size_t cap, size_t& n,
                                                  const char* fmt, ...) {
  if (n >= cap) return;
  va_list args;
  va_start(args, fmt);
  // vsnprintf returns the length it wanted, so n can pass cap when text is cut off. The test at
  // the top then stops later calls before cap - n could wrap around.
  const int w = std::vsnprintf(line + n, cap - n, fmt, args);
  va_end(args);
  if (w > 0) n += static_cast<size_t>(w);
}

}  // namespace

extern "C" {

int gpu_snapshot_bytes(void) { return static_cast<int>(snapshot_size()); }

// The buffer must hold gpu_snapshot_bytes() bytes. With a null buffer nothing happens, not even
// the palette restore.
void gpu_snapshot_write(void* buffer) {
  const uint32_t n = snapshot_size();
  if (!buffer) return;
  // The savestate writer reads VRAM next: it must hold the guest's palettes.
  clut_ov_restore();
  PstCursor c{static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n, 0};
  gpu_snap_emit(&c);
}

int gpu_snapshot_read(const void* buffer, uint32_t length) {
  // The length has to match exactly, so a shorter or longer stream is refused before any register
  // changes.
  if (length != snapshot_size()) return 0;
  if (!buffer || length < 4) return 0;
  uint8_t saved[kSnapshotBytes];
  PstCursor out{saved, saved + sizeof saved, 0};
  gpu_snap_emit(&out);
  // The cursor type has a writable position, but the loader only reads through it.
  uint8_t* data = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
  PstCursor in{data, data + length, 0};
  // The values can be checked only after they are in the registers, so a refused stream has to be
  // undone from the saved copy.
  if (!gpu_snap_load(&in) || !snapshot_state_valid()) {
    PstCursor back{saved, saved + sizeof saved, 0};
    gpu_snap_load(&back);
    return 0;
  }
  // From here on the state is accepted. The steps below bring the widescreen code and the back end
  // in line with it, so they must not run for a refused stream.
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
  // Leaves out the last three fields, the 24-bit bookkeeping, so they have to stay at the end of
  // the table.
  for (int i = 0; i < kSnapFieldCount - 3; ++i) {
    const SnapField& f = kSnapFields[i];
    if (f.size == 64) {
      for (int k = 0; k < 16; ++k)
        append(line, sizeof line, n, " gp0_cmd_buf%d %08x", k, static_cast<unsigned>(gp0_cmd_buf[k]));
    } else {
      const unsigned long long v =
          f.size == 4 ? load32(f.ptr) : *static_cast<const uint16_t*>(f.ptr);
      // Values are printed as their 32-bit pattern in hexadecimal: an offset of -1 appears as
      // ffffffff.
      append(line, sizeof line, n, " %s %llx", f.name, v);
    }
  }
  append(line, sizeof line, n, "\n");
  std::snprintf(buffer, static_cast<size_t>(size), "%s", line);
}

}  // extern "C"

// ===========================================================================
// CLUT override
// ===========================================================================

namespace {

// Ends are exclusive, so spans that only touch do not overlap.
inline bool spans_overlap(int a0, int a1, int b0, int b1) { return a0 < b1 && b0 < a1; }  // [a0,a1) vs [b0,b1)

// Claims the row (saving the pixels the entries may cover) and installs the
// entry's colours unless its groups already hold them.
void clut_ov_install(int index) {
  const ClutOverride& e = s_clut_ov[index];
  if (!s_clut_ov_claimed) {
    // The span covers the targets of all active entries, not just this one. Installing another
    // entry later therefore stays within pixels that are already saved.
    int lo = kVramW, hi = 0;
    for (const ClutOverride& o : s_clut_ov) {
      if (!o.active) continue;
      lo = std::min(lo, static_cast<int>(o.dest_x));
      hi = std::max(hi, o.dest_x + o.count);
    }
    s_clut_ov_lo = lo;
    s_clut_ov_hi = hi;
    if (hi > lo) gr_vram_transfer_out(lo, s_clut_ov_row, hi - lo, 1, s_clut_ov_saved + lo);
    s_clut_ov_claimed = 1;
    std::memset(s_clut_ov_owner, -1, sizeof s_clut_ov_owner);
  }
  bool changed = false;
  // For dest_x = 32 and 16 colours this is group 2 alone; 256 colours take 16 groups. A group
  // owned by another entry means its colours were overwritten, so the whole palette is sent again.
  for (int g = e.dest_x / 16; g < (e.dest_x + e.count) / 16; ++g) {
    if (s_clut_ov_owner[g] != index) {
      s_clut_ov_owner[g] = static_cast<int8_t>(index);
      changed = true;
    }
  }
  if (changed) {
    ++s_clut_ov_installs;
    gr_vram_transfer_in(e.dest_x, s_clut_ov_row, e.count, 1, e.colours);
  }
}

}  // namespace

extern "C" {

// Runs before each command that can touch VRAM. A textured primitive that matches an entry gets
// the replacement palette; anything else that may read or draw over the claimed pixels first gets
// the guest's own back.
void gpu_clut_override_gate(uint32_t op, uint32_t* cmd) {
  if (!s_clut_ov_used && !s_clut_ov_claimed) return;
  if (op <= 0x01 || (op >= 0xE1 && op <= 0xE6)) return;
  // Fills, copies and transfers may read or overwrite the row, so they always see the guest's
  // pixels.
  if (op < 0x20 || op >= 0x80) {
    clut_ov_restore();
    return;
  }
  // Opcode bit 2 marks a texture for polygons and rectangles; for lines it has no such meaning.
  const bool textured = (op & 0x04) && !(op >= 0x40 && op < 0x60);
  int page = 0, depth = 0, clut_x = 0, clut_y = 0;
  uint32_t clut = 0;
  if (textured) {
    clut = (cmd[2] >> 16) & 0x7FFF;
    clut_x = clut_x_of(clut);
    clut_y = clut_y_of(clut);
    if (op < 0x40) {
      // The page is in the texture word of the second vertex, which is word 5 when colours are
      // interleaved and word 4 otherwise. Rectangles take it from the drawing state.
      const uint32_t tp = cmd[(op & 0x10) ? 5 : 4] >> 16;
      page = static_cast<int>(tp & 31);
      depth = static_cast<int>((tp >> 7) & 3);
    } else {
      page = texpage_y << 4 | texpage_x;
      depth = texpage_colors;
    }
    if (s_clut_ov_used > 0) {
      for (int i = 0; i < 16; ++i) {
        const ClutOverride& e = s_clut_ov[i];
        // Depth 0 is 4-bit and 1 is 8-bit, so comparing it with is_8bit also excludes the
        // direct-colour modes.
        if (!e.active || e.clut != clut || e.is_8bit != depth || !(e.page_mask >> page & 1u)) continue;
        clut_ov_install(i);
        ++s_clut_ov_hits;
        // Points the command at the installed palette and keeps its texture coordinates. Row 500
        // and column 32 give 500 << 6 | 2 = 0x7D02 in the high half.
        cmd[2] = (cmd[2] & 0xFFFFu) |
                 static_cast<uint32_t>(s_clut_ov_row << 6 | e.dest_x >> 4) << 16;
        return;
      }
    }
  }
  if (!s_clut_ov_claimed) return;
  const int row = s_clut_ov_row, lo = s_clut_ov_lo, hi = s_clut_ov_hi;
  // If the drawing area reaches into the claimed span, the primitive might draw there, so this
  // counts as a hit whatever its own position is.
  bool hit = draw_area_top <= row && row <= draw_area_bottom && draw_area_left < hi &&
             draw_area_right >= lo;
  if (!hit && textured) {
    const int px = page & 15, py = (page >> 4) & 1;
    // A texture page is 64 VRAM columns wide at 4 bits, 128 at 8 bits and 256 in direct colour,
    // and 256 rows high.
    const int x0 = 64 * px, x1 = x0 + (64 << std::min(depth, 2));
    hit = row >= 256 * py && row <= 256 * py + 255 && spans_overlap(x0, x1, lo, hi);
    // The primitive's own palette, 16 or 256 pixels wide, may also lie on the claimed pixels.
    if (!hit && depth <= 1)
      hit = clut_y == row && spans_overlap(clut_x, clut_x + (depth ? 256 : 16), lo, hi);
  }
  if (hit) clut_ov_restore();
}

int gpu_clut_override_set(int index, int clut_x, int clut_y, int bpp, uint32_t page_mask,
                          int dest_x, int dest_row, const uint16_t* colours, int count) {
  // Bad arguments return -1 before anything changes. The positions must be multiples of 16, and
  // the target must end within the row.
  if (index < 0 || index > 15 || !colours || (bpp != 4 && bpp != 8) || (count != 16 && count != 256))
    return -1;
  if (!in_range(clut_y, 0, 511) || !in_range(dest_row, 0, 511) || !in_range(clut_x, 0, 1008) ||
      dest_x < 0 || (clut_x & 15) || (dest_x & 15) || dest_x + count > kVramW)
    return -1;
  ClutOverride& e = s_clut_ov[index];
  // Another entry in use fixes the row. An entry that is the only one in use may still move to a
  // new row.
  if (s_clut_ov_used > e.active && dest_row != s_clut_ov_row) return -1;
  // Has to come before the new row is stored, because the restore writes to the old one. It also
  // makes the next install save a span that includes this entry.
  clut_ov_restore();
  if (!e.active) ++s_clut_ov_used;
  s_clut_ov_row = dest_row;
  e.active = 1;
  e.is_8bit = bpp == 8;
  e.clut = static_cast<uint16_t>((clut_x >> 4) | clut_y << 6);
  e.dest_x = static_cast<uint16_t>(dest_x);
  e.count = static_cast<uint16_t>(count);
  e.page_mask = page_mask;
  std::memcpy(e.colours, colours, sizeof(uint16_t) * static_cast<size_t>(count));
  return 0;
}

void gpu_clut_override_clear(int index) {
  if (index < 0 || index > 15 || !s_clut_ov[index].active) return;
  // The entry's colours may be in VRAM right now, so the guest's pixels go back first. The next
  // match of another entry claims the row anew.
  clut_ov_restore();
  --s_clut_ov_used;
  s_clut_ov[index].active = 0;
}

void gpu_clut_override_stats(uint64_t* hits, uint64_t* installs, uint64_t* restores) {
  if (hits) *hits = s_clut_ov_hits;
  if (installs) *installs = s_clut_ov_installs;
  if (restores) *restores = s_clut_ov_restores;
}

}  // extern "C"
