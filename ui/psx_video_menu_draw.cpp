// The video menu's drawing and the layout the front end sets: the bar and
// the open panel drawn into the menu canvas, redrawn whole only when the
// redraw flag is set, and the entry points that size the canvas, pick the
// UI scale and hand the image to the presenter. It owns no state of its
// own: the canvas, the layout and everything it draws are defined in
// psx_video_menu.cpp (see psx_video_menu_internal.h). Invariants: the layout
// never exceeds the canvas capacity; a redraw first clears the previous
// dirty area, and leaves the redraw flag clear.
#include "ui/psx_video_menu_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/frame/present_hooks.h"
#include "ui/osd_overlays.h"
#include "ui/psx_ui_blend.h"

using namespace psx_video_menu_internal;

namespace psx_video_menu_internal {
namespace {

// ---------------------------------------------------------------- drawing

constexpr uint32_t C_BAR = 0xE8141826, C_BAR_LINE = 0x40FFFFFF, C_OPEN = 0xFF2C3B60,
                   C_HOVER = 0x14FFFFFF, C_ACCENT = 0xFF7FA6FF, C_NORMAL = 0xFFC9CFDD,
                   C_MUTED = 0xFF7C8598, C_SHADOW = 0x66000000, C_PANEL = 0xF21E2233,
                   C_OUTLINE = 0x24FFFFFF, C_SEPARATOR = 0x1EFFFFFF, C_TRACK = 0x66101420,
                   C_TICK = 0x59FFFFFF, C_EDIT_BOX = 0xF00E1119;

// Anti-aliased filled triangle: a pixel's coverage is its smallest signed
// distance to the three edges plus one half.
void draw_tri3(float ax, float ay, float bx, float by, float cx, float cy, uint32_t argb) {
  // Twice the signed area: its sign tells which way the corners wind, so callers may pass them in
  // either order, and a degenerate triangle is dropped before its normals are computed.
  const float area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
  if (area == 0.0f) return;
  const float px[3] = {ax, bx, cx}, py[3] = {ay, by, cy};
  float nx[3], ny[3], nd[3];
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const float ex = px[j] - px[i], ey = py[j] - py[i];
    const float len = std::sqrt(ex * ex + ey * ey);
    if (len == 0.0f) return;
    // The inward normal: left of the edge for a counter-clockwise turn.
    const float s = area > 0 ? 1.0f : -1.0f;
    nx[i] = -ey / len * s;
    ny[i] = ex / len * s;
    nd[i] = nx[i] * px[i] + ny[i] * py[i];
  }
  // The box is padded so the half-covered fringe around the edges is visited, then cut to the
  // layout so the pixel loop never leaves the canvas. x1 and y1 are exclusive.
  const int x0 = std::max(0, static_cast<int>(std::min({ax, bx, cx}) - 1));
  const int x1 = std::min(s_lw, static_cast<int>(std::max({ax, bx, cx}) + 2));
  const int y0 = std::max(0, static_cast<int>(std::min({ay, by, cy}) - 1));
  const int y1 = std::min(s_lh, static_cast<int>(std::max({ay, by, cy}) + 2));
  if (x0 >= x1 || y0 >= y1) return;
  psx_ui_mark(&s_cv, x0, y0, x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const float fx = x + 0.5f, fy = y + 0.5f;
      float d = 1e30f;
      // A pixel centre lying on an edge has d = 0 and gets half coverage. Half a pixel outside
      // gives 0 and is skipped; half a pixel or more inside gives full coverage.
      for (int i = 0; i < 3; ++i) d = std::min(d, nx[i] * fx + ny[i] * fy - nd[i]);
      const float cov = d + 0.5f;
      if (cov > 0.0f) psx_ui_blend(&s_cv, x, y, argb, std::min(cov, 1.0f));
    }
  }
}

void draw_bar(const Faces& f) {
  const float u = s_unit;
  const int bh = bar_h();
  psx_ui_fill(&s_cv, 0, 0, s_lw, bh, C_BAR);
  psx_ui_fill(&s_cv, 0, bh - 1, s_lw, 1, C_BAR_LINE);
  char icon_cp[5];
  // One probe decides for the whole bar: if the icon face gives the extra icon no width, no menu
  // draws an icon.
  const bool icons = text_w(f.icon, psx_ui_font_utf8(kExtraIcon, icon_cp)) > 0;
  const int iw = icon_w(f);
  int tx = R(7 * u);
  for (int i = 0; i < s_menu_total; ++i) {
    const int tw = title_w(f, i);
    const bool open = i == s_menu && s_expanded;
    // Disabled wins over open, so a disabled menu's title stays muted even while its panel is
    // showing.
    const uint32_t col = !s_menu_enabled[i] ? C_MUTED : (open ? C_ACCENT : C_NORMAL);
    if (open) {
      psx_ui_round_rect(&s_cv, tx, R(2 * u), tw, bh - R(4 * u), C_OPEN, 6 * u);
    } else if (i == s_hover_menu) {
      psx_ui_round_rect(&s_cv, tx, R(2 * u), tw, bh - R(4 * u), C_HOVER, 6 * u);
    }
    if (icons) {
      char cp[5];
      const uint32_t g = i < kBuiltinMenus ? kMenuIcons[i] : kExtraIcon;
      psx_ui_text(&s_cv, tx + R(11 * u), bh / 2 + ascent(f.icon) / 2, psx_ui_font_utf8(g, cp),
                  col, f.icon);
    }
    if (f.semi) {
      // Centres the text by its ascent plus descent. With bh = 22, ascent 10 and descent 3 the
      // baseline is 10 + (22 - 13) / 2 = 14.
      const int base = ascent(f.semi) + (bh - ascent(f.semi) - descent(f.semi)) / 2;
      psx_ui_text(&s_cv, tx + R(11 * u) + iw, base, menu_title(i), col, f.semi);
    }
    tx += tw + R(u);
  }
}

// Draws the track, knob and value of one number row. The label is left to draw_panel, which clips
// it at the x returned through label_end so that it can't run into the track.
void draw_slider(const Faces& f, const Panel& p, int m, int r, int ry, bool selected,
                 bool enabled, const PsxUiFontFace* face, int base, int* label_end) {
  const float u = s_unit;
  const int rh = R(19 * u);
  Track t = track_of(f, p);
  t.y = ry + (rh - t.h) / 2;
  int lo = 0, hi = 0;
  num_range(m, r, &lo, &hi);
  const int v = num_get(m, r);
  const int k = R(6 * u);
  // The knob's centre travels inside the track, inset by its radius k, so the knob never sticks
  // out at either end. With t.x = 100, t.w = 80 and k = 6, centres run from 106 to 174, and 50 in
  // a range of 0 to 100 lands on 106 + 50 * 68 / 100 = 140. A track too narrow for the inset uses
  // its full width instead.
  int us = t.x + k, uw = t.w - 2 * k;
  if (uw < 1) us = t.x, uw = std::max(1, t.w - 1);
  const auto x_of = [&](int64_t j) {
    // The 64-bit arithmetic keeps the product and the span from overflowing on wide ranges, and an
    // empty range puts everything at the start instead of dividing by zero.
    return hi > lo ? static_cast<int>(us + (j - lo) * uw / (static_cast<int64_t>(hi) - lo)) : us;
  };
  const int kc = x_of(v);
  const uint32_t fill = selected ? C_ACCENT : enabled ? C_NORMAL : C_MUTED;
  psx_ui_round_rect(&s_cv, t.x, t.y, t.w, t.h, C_TRACK, t.h / 2.0f);
  if (kc > t.x) psx_ui_round_rect(&s_cv, t.x, t.y, kc - t.x, t.h, fill, t.h / 2.0f);
  if (hi - lo > 0 && hi - lo <= 16) {
    for (int j = lo; j <= hi; ++j) {
      psx_ui_fill(&s_cv, x_of(j), t.y + t.h + R(1.5f * u), std::max(1, R(u)),
                  std::max(2, R(2.5f * u)), C_TICK);
    }
  }
  if (const PsxVideoMenuRow* e = ext_row(m, r)) {
    if (e->mark >= lo && e->mark <= hi) {
      psx_ui_fill(&s_cv, x_of(e->mark), t.y + t.h + R(u), std::max(1, R(u)), R(4.5f * u),
                  C_ACCENT);
    }
  }
  psx_ui_round_rect(&s_cv, kc - k, t.y + t.h / 2 - k, 2 * k, 2 * k, fill, static_cast<float>(k));
  char value[32];
  snprintf(value, sizeof value, "%s", row_value(m, r));
  psx_ui_text(&s_cv, t.x + t.w + R(9 * u), base, value, selected ? C_ACCENT : C_MUTED, face);
  *label_end = t.x - R(16 * u);
}

void draw_panel(const Faces& f) {
  const float u = s_unit;
  const int m = s_menu;
  const Panel p = panel_of(f, m);
  if (p.w <= 0 || p.h <= 0) return;
  // These colours are translucent and blend with what lies beneath, so the order matters: shadow,
  // then body, then outline, then the rows.
  psx_ui_round_rect_shadow(&s_cv, p.x, p.y, p.w, p.h, C_SHADOW, 9 * u, R(9 * u));
  psx_ui_round_rect(&s_cv, p.x, p.y, p.w, p.h, C_PANEL, 9 * u);
  psx_ui_round_rect_line(&s_cv, p.x, p.y, p.w, p.h, C_OUTLINE, 9 * u, 1.0f);
  const int nb = builtin_count(m), n = row_total(m);
  const int sep_x = p.x + R(6 * u) + R(9 * u);
  const int sep_w = p.w - 2 * R(9 * u) - 2 * R(6 * u);
  // Drawn only when the menu has both built-in and added rows, just above the first added one.
  if (nb > 0 && n > nb) psx_ui_fill(&s_cv, sep_x, row_y(m, nb) - R(10 * u) / 2, sep_w, 1, C_SEPARATOR);
  const int rh = R(19 * u);
  const int rbx = p.x + R(6 * u), rbw = p.w - 2 * R(6 * u);
  const int text_x = rbx + R(9 * u);
  for (int r = 0; r < n; ++r) {
    const int ry = row_y(m, r);
    const bool enabled = row_enabled(m, r) != 0;
    // s_item may point at a disabled row, which must not look selected, so both highlights also
    // require the row to be enabled.
    const bool selected = enabled && r == s_item[m];
    const bool hovered = enabled && s_hover_menu == m && s_hover_row == r;
    if (selected) {
      psx_ui_round_rect(&s_cv, rbx, ry, rbw, rh, C_OPEN, 7 * u);
    } else if (hovered) {
      psx_ui_round_rect(&s_cv, rbx, ry, rbw, rh, C_HOVER, 7 * u);
    }
    // The selected row uses the heavier face, so the baseline and text widths below have to be
    // measured per row with this face.
    const PsxUiFontFace* face = selected ? f.semi : f.reg;
    const int base = ry + (rh - ascent(face) - descent(face)) / 2 + ascent(face);
    int label_end = rbx + rbw - R(9 * u);
    char value[32] = {};
    if (const char* v = row_value(m, r)) snprintf(value, sizeof value, "%s", v);
    // A slider whose value is being typed fails this test and gets the edit box below in place of
    // its track.
    if (row_is_slider(m, r) && !editing_row(m, r)) {
      draw_slider(f, p, m, r, ry, selected, enabled, face, base, &label_end);
    } else if (editing_row(m, r)) {
      // The box is sized for six digits rather than for the current text, so it keeps its width
      // while the user types.
      const int zw = text_w(face, "000000");
      const int bx = rbx + rbw - zw - 3 * R(9 * u);
      const int bw = zw + 2 * R(9 * u);
      psx_ui_round_rect(&s_cv, bx, ry + R(2 * u), bw, rh - R(4 * u), C_EDIT_BOX, 4.2f * u);
      psx_ui_round_rect_line(&s_cv, bx, ry + R(2 * u), bw, rh - R(4 * u), C_ACCENT, 4.2f * u,
                             1.0f);
      psx_ui_text(&s_cv, bx + R(9 * u) / 2, base, value, C_ACCENT, face);
      label_end = bx - R(16 * u);
    } else if (value[0]) {
      const int right = rbx + rbw - R(9 * u);
      // The value is right-aligned, then moved left to make room for the arrows. With right = 300,
      // a text width of 40, d = 4 and half_gap = 8, the text covers 244 to 284 and the arrows are
      // centred on 232 and 296, each 12 pixels from the text.
      int vx = right - text_w(face, value);
      if (selected && row_arrows(m, r)) {
        const int d = R(3.5f * u);
        const int half_gap = R(16 * u) / 2;
        const float cy = ry + rh / 2.0f;
        const float fd = static_cast<float>(d);
        if (d >= 1) {
          const float E = static_cast<float>(right - d);
          draw_tri3(E - 0.7f * fd, cy - fd, E - 0.7f * fd, cy + fd, E + 0.8f * fd, cy, C_ACCENT);
          const float L = static_cast<float>(vx - 3 * d - 2 * half_gap);
          draw_tri3(L + 0.7f * fd, cy - fd, L + 0.7f * fd, cy + fd, L - 0.8f * fd, cy, C_ACCENT);
        }
        vx -= 2 * d + half_gap;
      }
      psx_ui_text(&s_cv, vx, base, value, selected ? C_ACCENT : C_MUTED, face);
      label_end = vx - R(16 * u);
    } else {
      label_end = text_x + rbw - 2 * R(9 * u);
    }
    const uint32_t lc = selected ? C_ACCENT : enabled ? C_NORMAL : C_MUTED;
    psx_ui_text_clip(&s_cv, text_x, base, row_label(m, r), lc, face, label_end - text_x);
  }
  // Bottom of the last row. A menu without rows has no last row to measure, so the position is
  // taken from the bar height instead.
  const int F = n > 0 ? row_y(m, n - 1) + rh : bar_h() + R(3 * u) + R(6 * u);
  psx_ui_fill(&s_cv, sep_x, F + R(3 * u), sep_w, 1, C_SEPARATOR);
  // The row under the mouse takes precedence over the selected one. Its enabled state is not
  // checked here, so pointing at a disabled row still shows the hint row_hint gives for it.
  const int hr = (s_hover_menu == m && s_hover_row >= 0) ? s_hover_row : s_item[m];
  const char* hint = row_hint(m, hr);
  if (hint && f.hint) {
    const int hb = F + R(3 * u) + (R(15 * u) - ascent(f.hint) - descent(f.hint)) / 2 +
                   ascent(f.hint);
    psx_ui_text_clip(&s_cv, sep_x, hb, hint, C_MUTED, f.hint, sep_w);
  }
}

void redraw() {
  s_cv.pixels = s_canvas;
  s_cv.width = s_lw;
  s_cv.height = s_lh;
  // Has to come before any drawing: the dirty area still describes the previous image here, and
  // afterwards it grows to describe the new one, which s_used_h is taken from.
  psx_ui_dirty_clear(&s_cv);
  s_canvas_ready = 1;
  if (!s_visible) {
    s_used_h = 1;
    s_dirty = 0;
    return;
  }
  const Faces f = faces();
  draw_bar(f);
  if (s_expanded && menu_valid(s_menu)) draw_panel(f);
  // Counts rows from the top of the canvas to the bottom of what was drawn, shadow included, so
  // the presenter can ignore the empty rest. It is kept at 1 or more.
  s_used_h = s_cv.dirty_w > 0 ? std::min(s_lh, s_cv.dirty_y + s_cv.dirty_h) : 1;
  if (s_used_h < 1) s_used_h = 1;
  s_dirty = 0;
}

}  // namespace
}  // namespace psx_video_menu_internal

extern "C" {

// ================================================================ layout and drawing

int psx_video_menu_ui_scale(int out_w, int out_h) {
  if (out_w <= 0 || out_h <= 0) return 1;
  // Picks the smallest whole divisor at which the output fits the canvas. If the capacity were
  // 1920x1080, a 3840x2160 output would fail at 1 and fit at 2.
  for (int k = 1; k <= 15; ++k) {
    if (s_cap_w >= out_w / k && s_cap_h >= out_h / k) return k;
  }
  return 16;
}

void psx_video_menu_set_layout(int width, int height, int ui_scale) {
  // The capacity is applied last, so it wins over the minimum size.
  width = std::min(std::max(width, 160), static_cast<int>(s_cap_w));
  height = std::min(std::max(height, 120), static_cast<int>(s_cap_h));
  ui_scale = std::max(ui_scale, 1);
  // Repeating the current layout returns here, without resetting the fonts or forcing a redraw.
  if (width == s_lw && height == s_lh && ui_scale == s_ui) return;
  s_lw = width;
  s_lh = height;
  s_ui = ui_scale;
  // One unit is a pixel at 480 lines; 1080 lines give 2.25.
  s_unit = std::clamp(s_lh / 480.0f, 1.0f, 8.0f);
  psx_ui_font_reset();
  // Rows are packed at the layout width, so a new width moves every pixel's place in memory. The
  // whole area is wiped because the next line also empties the dirty area, leaving the next redraw
  // nothing to clear by.
  memset(s_canvas, 0, size_t(width) * height * sizeof(uint32_t));
  s_cv = PsxUiCanvas{s_canvas, s_lw, s_lh, 0, 0, 0, 0};
  redraw_flag();
}

int psx_video_menu_bar_height(void) { return 22; }

// Works from the output size alone, without needing the layout to be set first. At scale 2, an
// output 1920 lines high has 960 menu lines, a 44-line bar and so 88 output pixels. The limits 22
// and 176 match s_unit's range of 1 to 8.
int psx_video_menu_bar_h_px(int out_w, int out_h) {
  const int k = psx_video_menu_ui_scale(out_w, out_h);
  const int h = (k == 1 || out_w <= 0 || out_h <= 0) ? out_h : out_h / k;
  const float q = h / 480.0f;
  const int b = q < 1.0f ? 22 : q > 8.0f ? 176 : R(22.0f * h / 480.0f);
  return k * b;
}

int psx_video_menu_bar_px(int out_w, int out_h) {
  return s_visible ? psx_video_menu_bar_h_px(out_w, out_h) : 0;
}

int psx_video_menu_needs_present(void) { return s_visible; }

void psx_video_menu_prepare(void) {
  if (s_visible && s_dirty) redraw();
}

// Redraws first if needed, and any out pointer may be null. The pixels are the menu's own canvas,
// not a copy, so a later redraw or layout change alters them; w is also the row stride.
int psx_video_menu_overlay_image(const uint32_t** pixels, int* w, int* used_h) {
  if (!s_visible) {
    if (pixels) *pixels = nullptr;
    if (w) *w = 0;
    if (used_h) *used_h = 0;
    return 0;
  }
  if (s_dirty) redraw();
  if (pixels) *pixels = s_canvas;
  if (w) *w = s_lw;
  if (used_h) *used_h = s_used_h;
  return 1;
}

// Never draws, so it can return an image older than the current state. Call psx_video_menu_prepare
// first to bring it up to date; until a first redraw has happened this reports no image.
int psx_video_menu_overlay_image_ro(const uint32_t** pixels, int* w, int* used_h) {
  if (!s_visible || !s_canvas_ready) {
    if (pixels) *pixels = nullptr;
    if (w) *w = 0;
    if (used_h) *used_h = 0;
    return 0;
  }
  if (pixels) *pixels = s_canvas;
  if (w) *w = s_lw;
  if (used_h) *used_h = s_used_h;
  return 1;
}

void psx_video_menu_debug_snapshot(PsxVideoMenuDebugSnapshot* out) {
  if (!out) return;
  out->visible = s_visible;
  out->expanded = s_expanded;
  out->menu = s_menu;
  out->item = menu_valid(s_menu) ? s_item[s_menu] : -1;
  out->hover_menu = s_hover_menu;
  out->hover_row = s_hover_row;
  out->editing = s_editing;
  out->dirty = s_dirty;
  out->logical_w = s_lw;
  out->logical_h = s_lh;
  out->ui_scale = s_ui;
  out->rows = row_total(s_menu);
  out->vol_master = s_state.vol_master;
  out->vol_music = s_state.vol_music;
  out->vol_sound = s_state.vol_sound;
  out->speed_governor = s_state.speed_governor != 0;
  out->fast_loads = s_state.fast_loads;
  out->speed = s_state.speed;
  out->native_rate_rendering = s_state.native_rate_rendering != 0;
  out->supersampling = s_state.supersampling;
}

}  // extern "C"
