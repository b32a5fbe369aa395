// GP0 command execution: runs the command the ports assembled in
// gp0_cmd_buf (polygons, lines, rectangles, fills, VRAM copies, transfer
// starts and the drawing environment), applies the drawing offset and the
// widescreen transforms, culls against the drawing area and hands the
// primitive to the active back end (render_backend.h). It also arms precise
// vertices and perspective weights from the GTE's records, and keeps the
// GP0 counters and the shaded-quad capture. The executor records the command
// and jumps through a table to the opcode's body; a drawing command's body
// first writes its census record (and a polygon its overhang note) from the
// vertices it unpacks once.
//
// State owned here: the texture-correction counters and the shaded-quad
// capture; everything else is the core's (gpu/shared/gpu_state.h).
// Invariants: a triangle or line wider than 1023 or taller than 511 pixels
// is not drawn (a quad is two triangles, each tested alone); a textured
// polygon takes its texture page into the drawing state even when culled;
// the CLUT override gate sees every command but the NOPs and E1h-E6h (which
// it would leave alone) before it runs.
#include "gpu/shared/gpu_interface.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/gte/gte.h"
#include "core/hooks/interp_hooks.h"
#include "core/gte/pgxp.h"
#include "core/hooks/session_hooks.h"
#include "gpu/core/gp0_ring.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/core/gpu_diag.h"
#include "gpu/widescreen/ws_disp_w.h"
#include "gpu/widescreen/ws_prepass.h"
#include "gpu/software/gpu_sw_renderer.h"

using namespace gpu_core;

namespace {

struct {
  uint64_t attempts, armed, no_correction, no_source, no_depth;
} s_texcorr;
uint32_t s_persp_attempts, s_persp_no_prov, s_persp_zero_z;
int s_texture_correction_enabled;

GpuShadedQuadCapture sq_cap_buf[32];
int sq_cap_count;
int sq_cap_armed;

inline int texpage_state() {
  return texpage_x | texpage_y << 4 | semi_transparency << 5 | texpage_colors << 7;
}

// A polygon's texture-page field also becomes the drawing state.
void apply_texpage_field(uint32_t page) {
  texpage_x = static_cast<int>(page & 15);
  texpage_y = static_cast<int>((page >> 4) & 1);
  semi_transparency = static_cast<int>((page >> 5) & 3);
  texpage_colors = static_cast<int>((page >> 7) & 3);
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

// The X range primitives are culled against.
struct XBounds {
  int left, right;
};

// The native-wide host bounds (draw_area_host_x_bounds), out of line.
__attribute__((noinline)) XBounds nw_host_x_bounds() {
  XBounds b;
  draw_area_host_x_bounds(&b.left, &b.right);
  return b;
}

// Outside native-wide mode the host bounds are the drawing area's own X
// range (draw_area_host_x_bounds): answered here without the call, and
// returned in registers.
inline XBounds host_x_bounds() {
  if (!nw_mode()) return {draw_area_left, draw_area_right};
  return nw_host_x_bounds();
}

// A primitive whose box x0..x1, y0..y1 (offset applied) misses the drawing
// area is not drawn.
inline bool box_outside_area(int x0, int y0, int x1, int y1) {
  const auto [left, right] = host_x_bounds();
  return right < x0 || x1 < left || y1 < draw_area_top || draw_area_bottom < y0;
}

// Anchor squash of stretch mode relative to the anchor.
inline int squash_rel(int d) { return ws_squash_about(d, 0); }
inline int squash_width(int w) { return ws_squash_width(w); }

// ---- Execution helpers -----------------------------------------------------

// The gate does nothing while no override is set and no row is claimed:
// asked here, that costs the common command no call.
inline void clut_gate(uint32_t op) {
  if (s_clut_ov_used | s_clut_ov_claimed) gpu_clut_override_gate(op, gp0_cmd_buf);
}

__attribute__((noinline)) void note_overhang_tag() {
  if (!psx_ws_prim_is_tagged()) ws_note_overhang();
}

__attribute__((always_inline)) inline void note_overhang(int xmin, int xmax) {
  // The range first: the tag lookup (no side effects) only decides for a
  // polygon that overhangs.
  if (xmin >= -24 && xmax <= ws_disp_w_inline() + 24) return;
  note_overhang_tag();
}

// What a polygon (20h-3Fh) does before its body: the 3D stamp of shaded
// polygons (30h-3Fh), the census record and the overhang count, both from
// the X range of its vertices as received, then the CLUT gate. The bodies
// unpack the vertices anyway, so the range comes from them.
template <bool shaded>
__attribute__((always_inline)) inline void polygon_preamble(uint32_t op, int xmin, int xmax) {
  if constexpr (shaded) {
    // Ends this frame's backdrop phase. The phase's frame is moved here
    // rather than at every command: the widescreen engine moves it too
    // before it reads or writes the flag, so a new frame still starts a
    // new phase.
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    ws_last_3d_stamp = frame;
    s_bg_phase_frame = frame;
    s_bg_phase_over = 1;
  }
  if (ws_census_on) ws_census_record(gp0_cmd_buf, gp0_cmd_source_addr, xmin, xmax, draw_area_left);
  note_overhang(xmin, xmax);
  clut_gate(op);
}

// The same for lines and rectangles: their census range is the first vertex.
inline void primitive_preamble(uint32_t op) {
  if (ws_census_on) {
    const int x = vtx_x(gp0_cmd_buf[1]);
    ws_census_record(gp0_cmd_buf, gp0_cmd_source_addr, x, x, draw_area_left);
  }
  clut_gate(op);
}

inline bool tri_too_big(int xa, int ya, int xb, int yb, int xc, int yc) {
  const int w = std::max({xa, xb, xc}) - std::min({xa, xb, xc});
  const int h = std::max({ya, yb, yc}) - std::min({ya, yb, yc});
  return w > 1023 || h > 511;
}

// The precise vertices of a triangle while geometry correction is on; kept
// apart so that the common triangle keeps its vertices in registers.
__attribute__((noinline)) void precise_lookup(int i0, int i1, int i2, int xa, int ya, int xb,
                                              int yb, int xc, int yc) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  const int idx[3] = {i0, i1, i2}, x[3] = {xa, xb, xc}, y[3] = {ya, yb, yc};
  int32_t px[3], py[3];
  int any = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = gp0_cmd_buf[idx[k]];
    const uint32_t addr =
        gp0_cmd_source_addr == kNoSource ? kNoSource : gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k]);
    const int rx = vtx_x(word), ry = vtx_y(word);
    int32_t sx = rx * 65536, sy = ry * 65536;
    uint16_t z = 0;
    if (pgxp_get_precise_vertex(addr, word, rx, ry, &sx, &sy, &z)) any = 1;
    // Offsets and widescreen shifts applied to the integer vertex carry over.
    px[k] = static_cast<int32_t>(static_cast<uint32_t>(x[k] - rx) << 16) + sx;
    py[k] = static_cast<int32_t>(static_cast<uint32_t>(y[k] - ry) << 16) + sy;
  }
  gr_set_precise_triangle(any, px[0], py[0], px[1], py[1], px[2], py[2]);
}

// prepare_precise_triangle for vertices held in registers, with the common
// case (geometry correction off) inline. The switch is asked once per command
// (geometry): nothing a command runs turns it.
inline void precise_setup(bool geometry, int i0, int i1, int i2, int xa, int ya, int xb, int yb,
                          int xc, int yc) {
  if (geometry) return precise_lookup(i0, i1, i2, xa, ya, xb, yb, xc, yc);
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

void texture_triangle_weights(int i0, int i1, int i2);

// The perspective weights of a textured triangle (prepare_texture_triangle).
inline void texture_setup(int i0, int i1, int i2) {
  ++s_texcorr.attempts;
  if (s_texture_correction_enabled) return texture_triangle_weights(i0, i1, i2);
  ++s_texcorr.no_correction;
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
}

// 20h-27h and 30h-37h, specialised per kind. The vertices stay in registers:
// the X range the census and the overhang count want is the bounding box the
// size test wants, and the culling box is that box moved by the offset
// unless native-wide mode shifted the vertices.
template <bool shaded, bool textured>
void exec_triangle() {
  const uint32_t* cmd = gp0_cmd_buf;
  constexpr int s = 1 + (shaded ? 1 : 0) + (textured ? 1 : 0);
  constexpr int i0 = 1, i1 = 1 + s, i2 = 1 + 2 * s;
  int x0 = vtx_x(cmd[i0]), x1 = vtx_x(cmd[i1]), x2 = vtx_x(cmd[i2]);
  int y0 = vtx_y(cmd[i0]), y1 = vtx_y(cmd[i1]), y2 = vtx_y(cmd[i2]);
  int bx0 = std::min({x0, x1, x2}), bx1 = std::max({x0, x1, x2});
  const int by0 = std::min({y0, y1, y2}), by1 = std::max({y0, y1, y2});
  polygon_preamble<shaded>(cmd[0] >> 24, bx0, bx1);
  if (spw_occ_armed) spw_occlude(bx0, by0, bx1 - bx0, by1 - by0);
  uint32_t page = 0;
  if constexpr (textured) {
    page = cmd[i1 + 1] >> 16;
    apply_texpage_field(page);
  }
  if (by1 - by0 > 511 || bx1 - bx0 > 1023) return;
  if (nw_mode()) {
    int x[3] = {x0, x1, x2};
    ws_nw_hud_shift_vertices(x, 3);
    x0 = x[0], x1 = x[1], x2 = x[2];
    bx0 = std::min({x0, x1, x2}), bx1 = std::max({x0, x1, x2});
  }
  const int ox = draw_offset_x, oy = draw_offset_y;
  x0 += ox, x1 += ox, x2 += ox;
  y0 += oy, y1 += oy, y2 += oy;
  if (box_outside_area(bx0 + ox, by0 + oy, bx1 + ox, by1 + oy)) return;
  if constexpr (textured && !shaded)
    gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  precise_setup(gte_geometry_correction_on != 0, i0, i1, i2, x0, y0, x1, y1, x2, y2);
  if constexpr (textured) texture_setup(i0, i1, i2);

  if constexpr (!textured) {
    if constexpr (!shaded) {
      gr_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c24_to_c15(cmd[0]));
    } else {
      gr_draw_gouraud_triangle(x0, y0, c24_to_c15(cmd[i0 - 1]), x1, y1, c24_to_c15(cmd[i1 - 1]),
                               x2, y2, c24_to_c15(cmd[i2 - 1]));
    }
    return;
  }
  const uint32_t uv0 = cmd[i0 + 1], uv1 = cmd[i1 + 1], uv2 = cmd[i2 + 1];
  const int cx = clut_x_of(uv0 >> 16), cy = clut_y_of(uv0 >> 16);
  const int pg = static_cast<int>(page & 0x1FF);
  if constexpr (!shaded) {
    gr_draw_textured_triangle(x0, y0, uv0 & 0xFF, (uv0 >> 8) & 0xFF, x1, y1, uv1 & 0xFF,
                              (uv1 >> 8) & 0xFF, x2, y2, uv2 & 0xFF, (uv2 >> 8) & 0xFF, cx, cy, pg);
  } else {
    gr_draw_shaded_textured_triangle(
        x0, y0, uv0 & 0xFF, (uv0 >> 8) & 0xFF, cmd[i0 - 1] & 0xFFFFFF, x1, y1, uv1 & 0xFF,
        (uv1 >> 8) & 0xFF, cmd[i1 - 1] & 0xFFFFFF, x2, y2, uv2 & 0xFF, (uv2 >> 8) & 0xFF,
        cmd[i2 - 1] & 0xFFFFFF, cx, cy, pg, bit24(cmd[0]));
  }
}

// 40h-47h and 50h-57h.
template <bool shaded>
void exec_line() {
  const uint32_t* cmd = gp0_cmd_buf;
  primitive_preamble(cmd[0] >> 24);
  const uint32_t v0 = cmd[1], v1 = shaded ? cmd[3] : cmd[2];
  int x[2] = {vtx_x(v0), vtx_x(v1)};
  int y[2] = {vtx_y(v0), vtx_y(v1)};
  if (std::abs(x[0] - x[1]) > 1023 || std::abs(y[0] - y[1]) > 511) return;
  if (nw_mode()) ws_nw_hud_shift_vertices(x, 2);
  for (int k = 0; k < 2; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  const auto [left, right] = host_x_bounds();
  if (std::max(x[0], x[1]) < left || std::min(x[0], x[1]) > right) return;
  if (std::max(y[0], y[1]) < draw_area_top || std::min(y[0], y[1]) > draw_area_bottom) return;
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  if (shaded)
    gr_draw_shaded_line(x[0], y[0], c24_to_c15(cmd[0]), x[1], y[1], c24_to_c15(cmd[2]));
  else
    gr_draw_line(x[0], y[0], x[1], y[1], c24_to_c15(cmd[0]));
}

// 48h-4Fh and 58h-5Fh arrive as polylines at the port; a whole command of
// that kind cannot be run.
void exec_unrunnable_line() {
  const uint32_t op = gp0_cmd_buf[0] >> 24;
  primitive_preamble(op);
  fatal_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, gp0_cmd_buf[0]);
}

// 60h-63h.
void exec_flat_rect_var() {
  const uint32_t* cmd = gp0_cmd_buf;
  primitive_preamble(cmd[0] >> 24);
  if (bit25(cmd[0])) {
    ++s_dim_count;
    s_dim_sum += static_cast<uint32_t>((col_r(cmd[0]) + col_g(cmd[0]) + col_b(cmd[0])) / 3);
  }
  int x = vtx_x(cmd[1]), y = vtx_y(cmd[1]);
  int w = static_cast<int>(cmd[2] & 0xFFFF);
  if (w & 0xFC00) w = 1023;
  const int h = std::min(static_cast<int>(cmd[2] >> 16), 511);
  if (nw_mode()) ws_expand_fullscreen_rect(&x, y, &w, h);
  if (squash_on() && !gpu_ws_present_native_43()) {
    if (w <= 0) return;
    ws_auto_ui_transform_rect(&x, y, &w, h);
  }
  const int dx = nw_mode() ? ws_nw_hud_shift(x, w) : 0;
  if (w <= 0 || h == 0) return;
  x += dx + draw_offset_x;
  const auto [left, right] = host_x_bounds();
  if (x + w <= left || x > right) return;
  y += draw_offset_y;
  if (y + h <= draw_area_top || y > draw_area_bottom) return;
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  gr_draw_flat_rect(x, y, w, h, c24_to_c15(cmd[0]));
}

// 64h-67h.
void exec_textured_rect() {
  primitive_preamble(gp0_cmd_buf[0] >> 24);
  gp0_exec_textured_rect();
}

// 68h-7Fh: 1x1, 8x8 and 16x16, flat or textured.
template <int size, bool textured>
void exec_fixed_rect() {
  const uint32_t* cmd = gp0_cmd_buf;
  primitive_preamble(cmd[0] >> 24);
  const int raw_x = vtx_x(cmd[1]), raw_y = vtx_y(cmd[1]);
  const uint32_t uv = textured ? cmd[2] : 0;
  const int u = static_cast<int>(uv & 0xFF), v = static_cast<int>((uv >> 8) & 0xFF);
  const int cx = clut_x_of(uv >> 16), cy = clut_y_of(uv >> 16);
  if (textured && size == 8) {
    if (spw_active) gpu_spw_note_sighting(cx, cy, u, v, raw_x, raw_y, cmd[0] & 0xFFFFFF);
    if (spw_occ_armed) spw_occlude(raw_x, raw_y, 8, 8);
  }
  int x = raw_x;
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
  if (size == 1) {
    if (!textured) {
      const auto [left, right] = host_x_bounds();
      if (x < left || x > right || y < draw_area_top || y > draw_area_bottom) return;
    }
  } else if (textured || size == 8) {
    const auto [left, right] = host_x_bounds();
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
  const int page = texpage_state();
  if (w == size)
    gr_draw_textured_rect(x, y, size, size, u, v, cx, cy, page);
  else
    gr_draw_textured_rect_scaled(x, y, w, size, u, v, u + size, v + size, cx, cy, page);
}

void exec_fill() {
  clut_gate(0x02);
  const uint32_t* cmd = gp0_cmd_buf;
  const int x = static_cast<int>(cmd[1] & 0x3F0);
  const int y = static_cast<int>((cmd[1] >> 16) & 0x1FF);
  const int w = static_cast<int>(((cmd[2] & 0x3FF) + 15) & ~15u);
  const int h = static_cast<int>((cmd[2] >> 16) & 0x1FF);
  const uint16_t c = c24_to_c15(cmd[0]);
  gr_fill_rect(x, y, w, h, c);
  if (nw_mode() && !gpu_ws_present_native_43()) {
    int lv = 0;
    if (is_known_fb(x) || (ws_local_viewport_draw_target(&lv) && lv == x)) gr_wide_clear(x, y, h, c);
  }
}

inline int size_w(uint32_t wh) {
  const int w = static_cast<int>(wh & 0x3FF);
  return w ? w : 1024;
}
inline int size_h(uint32_t wh) {
  const int h = static_cast<int>((wh >> 16) & 0x1FF);
  return h ? h : 512;
}

void exec_copy() {
  gp0_ring_copy_fields_of_newest();
  clut_gate(gp0_cmd_buf[0] >> 24);
  const uint32_t* cmd = gp0_cmd_buf;
  gr_copy_rect(static_cast<int>(cmd[1] & 0x3FF), static_cast<int>((cmd[1] >> 16) & 0x1FF),
               static_cast<int>(cmd[2] & 0x3FF), static_cast<int>((cmd[2] >> 16) & 0x1FF),
               size_w(cmd[3]), size_h(cmd[3]));
}

void start_cpu_to_vram() {
  clut_gate(gp0_cmd_buf[0] >> 24);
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

void start_vram_to_cpu() {
  clut_gate(gp0_cmd_buf[0] >> 24);
  const uint32_t* cmd = gp0_cmd_buf;
  vram_read_x = static_cast<uint16_t>(cmd[1] & 0x3FF);
  vram_read_y = static_cast<uint16_t>((cmd[1] >> 16) & 0x1FF);
  vram_read_w = static_cast<uint16_t>(size_w(cmd[2]));
  vram_read_h = static_cast<uint16_t>(size_h(cmd[2]));
  gpu_c0_history_start(vram_read_x, vram_read_y, vram_read_w, vram_read_h);
  vram_read_active = 1;
  vram_read_col = vram_read_row = 0;
}

void draw_area_changed() {
  split_trace_note_draw_area();
  gr_set_draw_area(draw_area_left, draw_area_top, draw_area_right, draw_area_bottom);
  ws_nw_sync_target();
}

// E1h-E6h. The CLUT gate leaves these alone, so they skip it.
void exec_e1() {
  const uint32_t w = gp0_cmd_buf[0];
  texpage_x = static_cast<int>(w & 15);
  texpage_y = static_cast<int>((w >> 4) & 1);
  semi_transparency = static_cast<int>((w >> 5) & 3);
  texpage_colors = static_cast<int>((w >> 7) & 3);
  dither_enabled = static_cast<int>((w >> 9) & 1);
  draw_to_display = static_cast<int>((w >> 10) & 1);
  texture_disable = static_cast<int>((w >> 11) & 1);
}
void exec_e2() {
  texture_window_value = gp0_cmd_buf[0] & 0xFFFFF;
  gr_set_texture_window(texture_window_value);
}
void exec_e3() {
  const uint32_t w = gp0_cmd_buf[0];
  draw_area_left = static_cast<int>(w & 0x3FF);
  draw_area_top = static_cast<int>((w >> 10) & 0x3FF);
  draw_area_changed();
}
void exec_e4() {
  const uint32_t w = gp0_cmd_buf[0];
  draw_area_right = static_cast<int>(w & 0x3FF);
  draw_area_bottom = static_cast<int>((w >> 10) & 0x3FF);
  draw_area_changed();
}
void exec_e5() {
  const uint32_t w = gp0_cmd_buf[0];
  draw_offset_x = sx11(w);
  draw_offset_y = sx11(w >> 11);
  ++g_doff_cnt_this;
  g_doff_min_this = std::min(g_doff_min_this, draw_offset_y);
  g_doff_max_this = std::max(g_doff_max_this, draw_offset_y);
  gr_set_draw_offset(draw_offset_x, draw_offset_y);
}
void exec_e6() {
  const uint32_t w = gp0_cmd_buf[0];
  set_mask_bit = static_cast<int>(w & 1);
  check_mask_bit = static_cast<int>((w >> 1) & 1);
  gr_set_mask_bits(set_mask_bit, check_mask_bit);
}

// 00h-01h do nothing at all; the other commands without a body of their own
// still pass the CLUT gate.
void exec_nop() {}
void exec_gate_only() { clut_gate(gp0_cmd_buf[0] >> 24); }
void exec_unimplemented() {
  const uint32_t op = gp0_cmd_buf[0] >> 24;
  clut_gate(op);
  fatal_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, gp0_cmd_buf[0]);
}

// ---- Quads -----------------------------------------------------------------

enum QuadKind { kFlat, kTextured, kShaded, kShadedTextured };

// Word index of each vertex's position, per kind.
constexpr int kQuadIdx[4][4] = {{1, 2, 3, 4}, {1, 3, 5, 7}, {1, 3, 5, 7}, {1, 4, 7, 10}};

// One of a quad's two triangles, vertices a, b, c, handed to the back end;
// c15 holds the vertices' colours as VRAM pixels (the flat kind's in c15[0]).
template <QuadKind kind, int a, int b, int c>
__attribute__((always_inline)) inline void quad_triangle(bool geometry, const int (&x)[4],
                                                         const int (&y)[4],
                                                         const uint16_t (&c15)[4], int cx, int cy,
                                                         int pg) {
  const uint32_t* cmd = gp0_cmd_buf;
  constexpr const int* P = kQuadIdx[kind];
  precise_setup(geometry, P[a], P[b], P[c], x[a], y[a], x[b], y[b], x[c], y[c]);
  if constexpr (kind == kFlat) {
    gr_draw_flat_triangle(x[a], y[a], x[b], y[b], x[c], y[c], c15[0]);
  } else if constexpr (kind == kShaded) {
    gr_draw_gouraud_triangle(x[a], y[a], c15[a], x[b], y[b], c15[b], x[c], y[c], c15[c]);
  } else {
    texture_setup(P[a], P[b], P[c]);
    const uint32_t ta = cmd[P[a] + 1], tb = cmd[P[b] + 1], tc = cmd[P[c] + 1];
    if constexpr (kind == kTextured) {
      gr_draw_textured_triangle(x[a], y[a], ta & 0xFF, (ta >> 8) & 0xFF, x[b], y[b], tb & 0xFF,
                                (tb >> 8) & 0xFF, x[c], y[c], tc & 0xFF, (tc >> 8) & 0xFF, cx, cy,
                                pg);
    } else {
      gr_draw_shaded_textured_triangle(
          x[a], y[a], ta & 0xFF, (ta >> 8) & 0xFF, cmd[P[a] - 1] & 0xFFFFFF, x[b], y[b], tb & 0xFF,
          (tb >> 8) & 0xFF, cmd[P[b] - 1] & 0xFFFFFF, x[c], y[c], tc & 0xFF, (tc >> 8) & 0xFF,
          cmd[P[c] - 1] & 0xFFFFFF, cx, cy, pg, bit24(cmd[0]));
    }
  }
}

// The widescreen transforms of a quad's vertices (X only), per kind. Returns
// 1 when the flat kind's full-screen rectangle was drawn instead.
template <QuadKind kind>
__attribute__((noinline)) int quad_transforms(int (&x)[4], const int (&y)[4]) {
  if constexpr (kind == kFlat) {
    if (x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3] && x[0] < x[1] &&
        y[0] < y[2] && x[0] <= 0 && y[0] <= 0 && x[1] >= ws_disp_w() &&
        y[2] >= display_height_or_240()) {
      int rx = x[0], rw = x[1] - x[0];
      const int rh = y[2] - y[0];
      if (nw_mode()) ws_expand_fullscreen_rect(&rx, y[0], &rw, rh);
      const uint32_t* cmd = gp0_cmd_buf;
      gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
      gr_draw_flat_rect(rx + draw_offset_x, y[0] + draw_offset_y, rw, rh, c24_to_c15(cmd[0]));
      return 1;
    }
    if (nw_mode()) {
      ws_nw_backdrop_stretch_quad(x, y);
      ws_nw_hud_shift_vertices(x, 4);
    }
  } else if constexpr (kind == kTextured) {
    int a;
    if (squash_on()) {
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
  return 0;
}

// 28h-2Fh and 38h-3Fh: two triangles, P0 P1 P2 and P2 P1 P3, each dropped
// alone when too large. The vertices are unpacked once for both; the
// transforms and the full-screen test run out of line only when they can
// apply. preamble: the census, overhang and CLUT gate run here first (the
// executor's path); the exported entry points run the body alone.
template <QuadKind kind, bool preamble>
void exec_quad() {
  const uint32_t* cmd = gp0_cmd_buf;
  constexpr const int* P = kQuadIdx[kind];
  constexpr bool textured = kind == kTextured || kind == kShadedTextured;
  int x[4], y[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = vtx_x(cmd[P[k]]);
    y[k] = vtx_y(cmd[P[k]]);
  }
  int bx0 = std::min({x[0], x[1], x[2], x[3]}), bx1 = std::max({x[0], x[1], x[2], x[3]});
  int by0 = std::min({y[0], y[1], y[2], y[3]}), by1 = std::max({y[0], y[1], y[2], y[3]});
  if constexpr (preamble)
    polygon_preamble<kind == kShaded || kind == kShadedTextured>(cmd[0] >> 24, bx0, bx1);
  if (spw_occ_armed) spw_occlude(bx0, by0, bx1 - bx0, by1 - by0);
  uint32_t page = 0;
  if constexpr (textured) {
    page = cmd[P[1] + 1] >> 16;
    apply_texpage_field(page);
  }
  // A triangle spans at most the quad's box: only a quad too large as a
  // whole has a triangle to test.
  bool skip_a = false, skip_b = false;
  if (by1 - by0 > 511 || bx1 - bx0 > 1023) {
    skip_a = tri_too_big(x[0], y[0], x[1], y[1], x[2], y[2]);
    skip_b = tri_too_big(x[1], y[1], x[2], y[2], x[3], y[3]);
    if (skip_a && skip_b) return;
  }

  // The transforms move X alone; without them the box just moves by the
  // offset.
  const bool full_screen_candidate = kind == kFlat && x[0] <= 0 && y[0] <= 0;
  const bool squash_kind = kind == kTextured || kind == kShadedTextured;
  if (nw_mode() || (squash_kind && squash_on()) || full_screen_candidate) {
    if (quad_transforms<kind>(x, y)) return;
    bx0 = std::min({x[0], x[1], x[2], x[3]}), bx1 = std::max({x[0], x[1], x[2], x[3]});
  }
  const int ox = draw_offset_x, oy = draw_offset_y;
  for (int k = 0; k < 4; ++k) {
    x[k] += ox;
    y[k] += oy;
  }
  bx0 += ox, bx1 += ox, by0 += oy, by1 += oy;
  if (box_outside_area(bx0, by0, bx1, by1)) return;

  if constexpr (kind == kTextured)
    gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);

  const int cx = textured ? clut_x_of(cmd[P[0] + 1] >> 16) : 0;
  const int cy = textured ? clut_y_of(cmd[P[0] + 1] >> 16) : 0;
  const int pg = static_cast<int>(page & 0x1FF);

  if (kind == kFlat && bit25(cmd[0]) && ws_axis_aligned_quad(x, y) && bx1 - bx0 > 0 &&
      by1 - by0 > 0) {
    gr_draw_flat_rect(bx0, by0, bx1 - bx0, by1 - by0, c24_to_c15(cmd[0]));
    return;
  }
  if constexpr (kind == kTextured) {
    if (y[0] == y[1] && y[2] == y[3] && x[0] == x[2] && x[1] == x[3]) {
      const auto u = [cmd](int k) { return static_cast<int>(cmd[P[k] + 1] & 0xFF); };
      const auto v = [cmd](int k) { return static_cast<int>((cmd[P[k] + 1] >> 8) & 0xFF); };
      const int w = std::abs(x[1] - x[0]), h = std::abs(y[2] - y[0]);
      if (u(0) == u(2) && u(1) == u(3) && v(0) == v(1) && v(2) == v(3) && w != 0 && h != 0) {
        const int rx = std::min(x[0], x[1]), ry = std::min(y[0], y[2]);
        const int ul = x[1] < x[0] ? u(1) : u(0), ur = x[1] < x[0] ? u(0) : u(1);
        const int vt = y[2] < y[0] ? v(2) : v(0), vb = y[2] < y[0] ? v(0) : v(2);
        if (ur - ul == w && vb - vt == h)
          gr_draw_textured_rect(rx, ry, w, h, ul, vt, cx, cy, pg);
        else
          gr_draw_textured_rect_scaled(rx, ry, w, h, ul, vt, ur, vb, cx, cy, pg);
        return;
      }
    }
  }
  if (kind == kShaded && sq_cap_armed && sq_cap_count < 32) {
    GpuShadedQuadCapture& r = sq_cap_buf[sq_cap_count++];
    for (int k = 0; k < 4; ++k) {
      r.x[k] = x[k];
      r.y[k] = y[k];
      r.colour24[k] = cmd[2 * k] & 0xFFFFFF;
    }
  }

  // The colours converted once for both triangles.
  uint16_t c15[4] = {};
  if constexpr (kind == kFlat) c15[0] = c24_to_c15(cmd[0]);
  if constexpr (kind == kShaded)
    for (int k = 0; k < 4; ++k) c15[k] = c24_to_c15(cmd[P[k] - 1]);
  const bool geometry = gte_geometry_correction_on != 0;
  if (!skip_a) quad_triangle<kind, 0, 1, 2>(geometry, x, y, c15, cx, cy, pg);
  if (!skip_b) quad_triangle<kind, 2, 1, 3>(geometry, x, y, c15, cx, cy, pg);
}

// ---- The executor's table --------------------------------------------------

using Body = void (*)();

// Every opcode's body, so that the executor is a table jump and keeps no
// registers of its own: the bodies are out of line, each with the preamble its
// kind needs (census, overhang and the CLUT gate for drawing commands, the
// gate alone for the others but NOPs and E1h-E6h).
constexpr std::array<Body, 256> make_bodies() {
  std::array<Body, 256> t{};
  for (uint32_t op = 0; op < 256; ++op) {
    Body b = exec_gate_only;
    if (op <= 0x01) b = exec_nop;
    else if (op == 0x02) b = exec_fill;
    else if (op == 0x1F) b = exec_unimplemented;
    else if (op < 0x20) b = exec_gate_only;
    else if (op < 0x40) {
      switch (op & 0x1C) {
        case 0x00: b = exec_triangle<false, false>; break;
        case 0x04: b = exec_triangle<false, true>; break;
        case 0x08: b = exec_quad<kFlat, true>; break;
        case 0x0C: b = exec_quad<kTextured, true>; break;
        case 0x10: b = exec_triangle<true, false>; break;
        case 0x14: b = exec_triangle<true, true>; break;
        case 0x18: b = exec_quad<kShaded, true>; break;
        default: b = exec_quad<kShadedTextured, true>; break;
      }
    } else if (op < 0x60) {
      b = (op & 0x08) ? exec_unrunnable_line : (op & 0x10) ? exec_line<true> : exec_line<false>;
    } else if (op < 0x64) b = exec_flat_rect_var;
    else if (op < 0x68) b = exec_textured_rect;
    else if (op < 0x80) {
      const bool tex = op & 0x04;
      switch ((op >> 3) & 3) {
        case 1: b = tex ? exec_fixed_rect<1, true> : exec_fixed_rect<1, false>; break;
        case 2: b = tex ? exec_fixed_rect<8, true> : exec_fixed_rect<8, false>; break;
        default: b = tex ? exec_fixed_rect<16, true> : exec_fixed_rect<16, false>; break;
      }
    } else if (op < 0xA0) b = exec_copy;
    else if (op < 0xC0) b = start_cpu_to_vram;
    else if (op < 0xE0) b = start_vram_to_cpu;
    else if (op == 0xE1) b = exec_e1;
    else if (op == 0xE2) b = exec_e2;
    else if (op == 0xE3) b = exec_e3;
    else if (op == 0xE4) b = exec_e4;
    else if (op == 0xE5) b = exec_e5;
    else if (op == 0xE6) b = exec_e6;
    t[op] = b;
  }
  return t;
}
constexpr std::array<Body, 256> kBodies = make_bodies();

// ---- Execution -------------------------------------------------------------

// Runs the command of count words in the command buffer; from_port: the
// port assembled it, so count is its opcode's, and its words are counted now
// (gp0_write_count).
template <bool from_port>
__attribute__((always_inline)) inline void execute_buffered(int count) {
  const uint32_t op = gp0_cmd_buf[0] >> 24;
  ++gp0_opcode_count[op];
  if constexpr (from_port) gp0_write_count += static_cast<uint64_t>(count);
  gp0_ring_record_command<!from_port>(count);
  // The opcode read again rather than kept across the call: the executor
  // then saves no register.
  kBodies[gp0_cmd_buf[0] >> 24]();
}

}  // namespace

// These two are here rather than at the port so that the command runs
// without one more call: nearly every command ends through one of them.
void gpu_core::gp0_finish_command_in_phase(uint32_t word, int at) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  gp0_cmd_buf[at] = word;  // at < 16
  gp0_words_collected = at + 1;
  gp0_state = 0;
  execute_buffered<true>(at + 1);
  g_exec_phase = saved_phase;
}

void gpu_core::gp0_run_single_word_in_phase(uint32_t word) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  begin_command(word, 1);
  execute_buffered<true>(1);
  g_exec_phase = saved_phase;
}

extern "C" {

void gp0_execute_command(void) { execute_buffered<false>(gp0_words_needed); }

void prepare_precise_triangle(int i0, int i1, int i2, const int x[3], const int y[3]) {
  precise_setup(gte_geometry_correction_on != 0, i0, i1, i2, x[0], y[0], x[1], y[1], x[2], y[2]);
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

}  // extern "C"

namespace {

// The weights of a triangle while texture correction is on: kept apart so
// that the common call (correction off) saves no registers.
__attribute__((noinline)) void texture_triangle_weights(int i0, int i1, int i2) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  if (gp0_cmd_source_addr == kNoSource) {
    ++s_texcorr.no_source;
    return;
  }
  ++s_persp_attempts;
  const int idx[3] = {i0, i1, i2};
  uint16_t z[3];
  for (int k = 0; k < 3; ++k) {
    z[k] = 65535;
    int32_t px = 0, py = 0;
    const uint32_t addr = (gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k])) & 0x1FFFFCu;
    const int ok = gte_precision_load_word(addr, gp0_cmd_buf[idx[k]], &px, &py, &z[k]);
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

}  // namespace

extern "C" {

void prepare_texture_triangle(int i0, int i1, int i2) { texture_setup(i0, i1, i2); }

void gp0_exec_mono_quad(void) { exec_quad<kFlat, false>(); }
void gp0_exec_textured_quad(void) { exec_quad<kTextured, false>(); }
void gp0_exec_shaded_quad(void) { exec_quad<kShaded, false>(); }
void gp0_exec_shaded_textured_quad(void) { exec_quad<kShadedTextured, false>(); }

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
      const int d = 6 * rel + 3 * w;  // six times the sprite's centre
      if (d >= 2 * W) {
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
  const auto [left, right] = host_x_bounds();
  if (dw <= 0 || h == 0 || left >= x + dw || right < x || draw_area_top >= y + h ||
      draw_area_bottom < y)
    return;
  gr_set_color_modulation(col_r(cmd[0]), col_g(cmd[0]), col_b(cmd[0]), bit24(cmd[0]));
  gr_set_semi_transparency(bit25(cmd[0]), semi_transparency);
  if (scaled)
    gr_draw_textured_rect_scaled(x, y, wd, h, u, v, u + w, v + h, cx, cy, page);
  else
    gr_draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
  if (nw_mode()) ws_repeat_textured_rect_reveal(x, y, w, h, u, v, cx, cy);
}

int draw_area_out_bbox(const int x[3], const int y[3]) {
  const int x0 = std::min({x[0], x[1], x[2]}), x1 = std::max({x[0], x[1], x[2]});
  const int y0 = std::min({y[0], y[1], y[2]}), y1 = std::max({y[0], y[1], y[2]});
  return box_outside_area(x0, y0, x1, y1) ? 1 : 0;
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
    corners |= 1u << code;
  }
  return corners == 15u ? 1 : 0;
}

// ---- Counters --------------------------------------------------------------

uint32_t gpu_get_opcode_count(uint32_t op) { return static_cast<uint32_t>(gp0_opcode_count[op & 255]); }
uint64_t gpu_get_gp0_count(void) { return gp0_write_count + gp0_words_pending(); }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                       uint64_t* copy) {
  // Every command is counted once per opcode; the classes are sums over
  // their opcode ranges, added up here rather than kept per command.
  const auto sum = [](uint32_t first, uint32_t last) {
    uint64_t n = 0;
    for (uint32_t op = first; op <= last; ++op) n += gp0_opcode_count[op];
    return n;
  };
  *nop = sum(0x00, 0x01);
  *fill = sum(0x02, 0x02);
  *draw = sum(0x20, 0x7F);
  *env = sum(0xE1, 0xE6);
  *copy = sum(0x80, 0xDF);
}

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                                  uint64_t* no_source, uint64_t* no_depth) {
  if (attempts) *attempts = s_texcorr.attempts;
  if (armed) *armed = s_texcorr.armed;
  if (no_correction) *no_correction = s_texcorr.no_correction;
  if (no_source) *no_source = s_texcorr.no_source;
  if (no_depth) *no_depth = s_texcorr.no_depth;
}

// The texture-correction switch. PGXP tracking runs while texture
// correction, geometry correction or precise n-clip wants it.
void gpu_texture_correction_set(int on) {
  s_texture_correction_enabled = on != 0;
  gpu_pgxp_rederive_enable();
}
void gpu_pgxp_rederive_enable(void) {
  pgxp_set_enabled(s_texture_correction_enabled || gte_geometry_correction_enabled() || ws_precise_nclip_cfg);
}
void gpu_texture_provenance_stats(uint32_t* attempts, uint32_t* no_source, uint32_t* no_prov,
                                  uint32_t* zero_depth) {
  if (attempts) *attempts = s_persp_attempts;
  if (no_source) *no_source = 0;  // a missing source is counted before an attempt
  if (no_prov) *no_prov = s_persp_no_prov;
  if (zero_depth) *zero_depth = s_persp_zero_z;
}
int gpu_texture_correction_enabled(void) { return s_texture_correction_enabled; }
uint32_t gpu_texture_correction_hits(void) { return sw_perspective_triangle_count(); }

void gpu_arm_shaded_quad_capture(void) {
  sq_cap_armed = 1;
  sq_cap_count = 0;
}

int gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** records) {
  sq_cap_armed = 0;
  if (records) *records = sq_cap_buf;
  return sq_cap_count;
}

}  // extern "C"
