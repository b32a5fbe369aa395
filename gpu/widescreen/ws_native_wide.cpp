// Native-wide rendering: the per-side margin the back end draws beside the
// 4:3 picture, which VRAM frame buffer owns the current wide surface, the
// horizontal bounds a primitive may reach, the outward shift of HUD
// elements into the margins, the widening of full-screen rectangles and
// backdrop quads, and the native-wide settings the host pushes at boot.
//
// State owned here (emulation thread only, process lifetime): the settings
// below, all 0 until set. The known frame buffers are the GPU core's
// (ws_fb_base), the surfaces the back end's.
// Invariants: every transform is the identity unless native-wide rendering
// is active (mode 2 and the frame not shown as native 4:3); the offset is 0
// for a target that is not wider than 4:3.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"

extern "C" {
int ws_clear_reveal = 0;
int ws_nw_hud_corners = 0;
int ws_nw_hud_tag_rects = 0;
uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
int ws_nw_backdrop = 0;
int ws_nw_flat_backdrop = 0;
int ws_nw_phase_backdrop = 0;
int ws_nw_textured_edges = 0;
int ws_nw_textured_edge_pct = 0;
}

namespace {

using namespace gpu_core;

int display_height() {
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  return di.height ? di.height : 240;
}

// The shift a fresh, unchanged HUD tag on the current packet decides, in
// units of the offset (-1, 0, 1); false when the packet carries none.
bool hud_tag_shift(int* shift) {
  const uint32_t src = gp0_cmd_source_addr;
  if (src == kNoSource || (src & 3) != 0 || (src & 0x1FFFFFFFu) >= 0x200000u) return false;
  if (gp0_words_needed < 1 || gp0_words_needed > 12) return false;
  int kind = 0;
  if (!ws_hud_tag_kind(src, gp0_cmd_buf, gp0_words_needed, &kind)) return false;
  *shift = kind < 0 ? -1 : kind > 0 ? 1 : 0;
  return true;
}

// The inputs every native-wide rule shares, read once: the display, the
// local viewport and the per-side offset.
struct NwView {
  GpuDisplayInfo di;
  bool lv;  // the netplay local viewport applies
  int lv_x, lv_half, lv_wide, lv_extra_half;
  int W;       // one screen: the local half, else the display width (320 when 0)
  int offset;  // per-side margin (0 on a target not wider than 4:3)
};

// Fills v; false when native-wide rendering is not active.
bool nw_view(NwView& v) {
  if (!ws_native_wide_active()) return false;
  v.lv = ws_local_viewport_layout(&v.lv_x, &v.lv_half, &v.lv_wide, &v.lv_extra_half) != 0;
  gpu_get_display_info(&v.di);
  v.W = v.lv ? v.lv_half : (v.di.width == 0 ? 320 : v.di.width);
  v.offset = 0;
  int num = 4, den = 3;
  gpu_ws_get_aspect(&num, &den);
  if (4LL * den < 3LL * num) {
    if (v.lv) {
      v.offset = v.lv_extra_half;
    } else {
      // Asked several times per primitive with the same inputs: the
      // division is done once per change of aspect or width.
      static int memo_num = 0, memo_den = 0, memo_w = -1, memo_offset = 0;
      if (num != memo_num || den != memo_den || v.W != memo_w) {
        const long long n = num, d = den;
        memo_offset = static_cast<int>((4 * d + (3 * n - 4 * d) * v.W) / (8 * d));
        memo_num = num;
        memo_den = den;
        memo_w = v.W;
      }
      v.offset = memo_offset;
    }
  }
  return true;
}

bool display_viewport_target(const GpuDisplayInfo& di, int* x) {
  if (di.disabled || di.depth24 || di.width <= 0 || di.height <= 0) return false;
  using namespace gpu_core;
  if (draw_area_right >= di.display_x && draw_area_left < di.display_x + di.width &&
      draw_area_bottom >= di.display_y && draw_area_top < di.display_y + di.height) {
    if (x) *x = di.display_x;
    return true;
  }
  return false;
}

// The wide target of the primitive being drawn (local viewport, displayed
// area or a known frame buffer at the draw-area left edge).
bool view_target(const NwView& v, int* x) {
  int t = 0;
  if ((v.lv && ws_local_viewport_draw_target(&t)) || display_viewport_target(v.di, &t)) {
    if (x) *x = t;
    return true;
  }
  if (is_known_fb(draw_area_left)) {
    if (x) *x = draw_area_left;
    return true;
  }
  return false;
}

// X of a scaled coordinate around centre c: c + (num (x - c) + r) / den with
// the rounding half away from zero.
int widen_about(int x, int c, long long num, long long den) {
  const long long d = static_cast<long long>(x) - c;
  const long long r = d >= 0 ? den / 2 : -(den / 2);
  const long long v = c + (num * d + r) / den;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

extern "C" {

int ws_native_wide_active(void) { return ws_mode == 2 && !gpu_ws_present_native_43(); }

int ws_nw_offset(void) {
  NwView v;
  return nw_view(v) ? v.offset : 0;
}

int ws_nw_extra(void) { return 2 * ws_nw_offset(); }

int ws_nw_present_width(void) {
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  const int W = di.width ? di.width : 320;
  if (ws_mode != 2) return W;
  int wide = 0;
  if (ws_local_viewport_layout(nullptr, nullptr, &wide, nullptr)) return wide;
  return W + 2 * ws_nw_offset();
}

int ws_display_viewport_draw_target(int* x) {
  if (!ws_native_wide_active()) return 0;
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  return display_viewport_target(di, x);
}

int ws_nw_wide_target(int* x) {
  NwView v;
  return nw_view(v) && view_target(v, x);
}

void draw_area_host_x_bounds(int* left, int* right) {
  int l = draw_area_left, r = draw_area_right;
  NwView v;
  if (ws_mode == 2 && nw_view(v) && v.offset > 0 && view_target(v, nullptr)) {
    l = std::min(l, l - v.offset);
    r = std::max(r, draw_area_left + v.W + v.offset - 1);
  }
  *left = l;
  *right = r;
}

void ws_nw_sync_target(void) {
  if (!ws_native_wide_active()) {
    gr_wide_disable_target();
    return;
  }
  const int offset = ws_nw_offset();
  int wide_w = 0;
  if (!ws_local_viewport_layout(nullptr, nullptr, &wide_w, nullptr)) wide_w = ws_disp_w() + 2 * offset;
  gr_wide_configure(wide_w, offset);
  int x = 0;
  bool found = ws_local_viewport_draw_target(&x) != 0;
  if (!found && !ws_local_viewport_cfg) {
    found = ws_display_viewport_draw_target(&x) != 0;
    if (!found && gpu_core::is_known_fb(gpu_core::draw_area_left)) {
      x = gpu_core::draw_area_left;
      found = true;
    }
  }
  if (found)
    gr_wide_set_target(x);
  else
    gr_wide_disable_target();
}

void ws_expand_fullscreen_rect(int* x, int y, int* w, int h) {
  if (!ws_native_wide_active()) return;
  const int base = gpu_ws_netplay_local_viewport_base_x();
  const int W = ws_disp_w();
  if (*x <= base && *x + *w >= base + W && y <= 0 && y + h >= display_height()) {
    const int offset = ws_nw_offset();
    *x -= offset;
    *w += 2 * offset;
  }
}

int ws_nw_hud_shift(int x, int w) {
  if (!ws_native_wide_active()) return 0;
  int unit = 0;
  if (hud_tag_shift(&unit)) return unit * ws_nw_offset();
  const uint32_t src = gp0_cmd_source_addr & 0x1FFFFFFFu;
  const bool in_left_range = gp0_cmd_source_addr != kNoSource &&
                             ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                             src >= ws_nw_left_hud_packet_lo && src < ws_nw_left_hud_packet_hi;
  if (!in_left_range && !ws_nw_hud_corners) return 0;
  // Sprite-tagged elements belong to the game's sprite layer, not the HUD.
  if (ws_anchor_address() != 0 && !ws_nw_hud_tag_rects && ws_mode != 0 && psx_ws_prim_is_tagged())
    return 0;
  NwView v;
  if (!nw_view(v) || v.offset <= 0) return 0;
  const int base = gpu_ws_netplay_local_viewport_base_x();
  const long long s = 6LL * x + 3LL * w - 6LL * base;
  if (s < 2LL * v.W) return -v.offset;
  if (s > 4LL * v.W) return v.offset;
  return 0;
}

void ws_nw_hud_shift_vertices(int* xs, int n) {
  if (!ws_native_wide_active() || n <= 0) return;
  int shift = 0, unit = 0;
  if (hud_tag_shift(&unit)) {
    shift = unit * ws_nw_offset();
  } else {
    if (ws_anchor_address() != 0) return;
    int lo = xs[0], hi = xs[0];
    for (int k = 1; k < n; ++k) {
      lo = std::min(lo, xs[k]);
      hi = std::max(hi, xs[k]);
    }
    shift = ws_nw_hud_shift(lo, hi - lo);
  }
  for (int k = 0; k < n; ++k) xs[k] += shift;
}

void ws_nw_backdrop_stretch_quad(int xs[4], const int ys[4]) {
  if (!ws_nw_backdrop || !ws_native_wide_active()) return;
  const int offset = ws_nw_offset();
  if (offset < 1) return;
  const int base = gpu_ws_netplay_local_viewport_base_x();
  const int W = ws_disp_w();
  const int x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
  const int y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
  if (x0 > base + 24 || x1 < base + W - 24 || y1 - y0 < 64) return;
  for (int k = 0; k < 4; ++k) {
    const bool near_x = xs[k] - x0 <= 24 || x1 - xs[k] <= 24;
    const bool near_y = ys[k] - y0 <= 24 || y1 - ys[k] <= 24;
    if (!near_x || !near_y) return;
  }
  const int c = base + W / 2;
  for (int k = 0; k < 4; ++k) xs[k] = widen_about(xs[k], c, W + 2LL * offset, W);
}

// ---- Settings (pushed by the host front end at boot)

void gpu_ws_set_nw_hud_corners(int on) { ws_nw_hud_corners = on != 0; }
void gpu_ws_set_nw_hud_tag_rects(int on) { ws_nw_hud_tag_rects = on != 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  ws_nw_left_hud_packet_lo = lo & 0x1FFFFFFFu;
  ws_nw_left_hud_packet_hi = hi & 0x1FFFFFFFu;
}
void gpu_ws_set_nw_backdrop(int on) { ws_nw_backdrop = on != 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { ws_nw_flat_backdrop = on != 0; }
int gpu_ws_nw_flat_backdrop_enabled(void) { return ws_nw_flat_backdrop; }
void gpu_ws_set_nw_phase_backdrop(int on) { ws_nw_phase_backdrop = on != 0; }
void gpu_ws_set_nw_textured_edges(int on, int pct) {
  ws_nw_textured_edges = on != 0;
  ws_nw_textured_edge_pct = pct;
}
void gpu_ws_set_clear_reveal(int on) { ws_clear_reveal = on != 0; }

}  // extern "C"
