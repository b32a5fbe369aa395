// The save-state menu's view (see psx_savestate_menu.h).
#include "ui/psx_savestate_menu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/util/big_table.h"
#include "host/bindings/host_keymap.h"
#include "ui/psx_ui_draw.h"
#include "ui/psx_ui_font.h"
#include "ui/psx_video_menu.h"
#include "ui/savestate.h"

namespace {

// Draws the save-state menu into a CPU pixel buffer and answers where the mouse is on it. The
// controller pushes the open flag and slot in, the host sets the canvas size, and changes to these
// or to the hover only mark the image dirty. The next psx_savestate_menu_overlay_image call while
// the menu is open redraws it and hands out the buffer. Drawing and hit tests both take their
// positions from geometry(), so a click lands on what is shown, provided layout and selection have
// not changed since the last redraw.
constexpr int kSlots = SAVESTATE_SLOTS;
constexpr int kTW = SAVESTATE_THUMB_W, kTH = SAVESTATE_THUMB_H;
constexpr int kSmallW = 1280, kSmallH = 720, kLargeW = 3840, kLargeH = 2160;
constexpr int kMenuHotkey = 6;

int s_open = 0, s_selected = 0;
int s_hover_row = -1, s_hover_action = 0, s_close_hover = 0;
int s_dirty = 1;
// Mapped at start-up, outside the data segment (see big_table.h).
BigTable<uint32_t, kSmallW * kSmallH> s_static_canvas("savestate menu canvas");
// Points at the fixed 1280 x 720 canvas until a larger layout moves it to a heap buffer. Rows are
// packed at s_lw pixels, not at the capacity's width.
uint32_t* s_panel = s_static_canvas.data();
int s_lw = 640, s_lh = 480;
int s_cap_w = kSmallW, s_cap_h = kSmallH;
float s_unit = 1.0f;
uint32_t s_thumbs[kSlots][kTW * kTH];
int s_have_thumb[kSlots];

// Turns a measure of the 480-line design into canvas pixels, rounded to nearest. On a 720-line
// canvas the unit is 1.5, so R(108) is 162. Adding one half rounds correctly for positive measures
// only.
int R(float n) { return int(n * s_unit + 0.5f); }

struct Geometry {
  // The panel's width and left edge, the downward shift that clears the menu bar, and the slot
  // shown in the top row.
  int pw, px, t, first;
  int close_x, close_y, close_c;
  int row_y0, row_step, row_h;
  int foot_y, icon;
  int item_x[4], item_w[4];  // icon plus gap plus label
};

const char* const kItems[4] = {"Slot", "Load", "Save", "Back"};

Geometry geometry() {
  Geometry g{};
  // The panel is 584 units wide or the canvas less two 24-unit margins, whichever is smaller, and
  // at least 1 pixel. A 640 x 480 canvas gives 584 wide at x = 28.
  g.pw = std::max(1, std::min(R(584), s_lw - 2 * R(24)));
  g.px = std::max(0, (s_lw - g.pw) / 2);
  const int bar = psx_video_menu_bar_height();
  g.t = R(float(std::clamp(bar + 4 - 14, 0, 16)));
  // Puts the selected slot in the middle row except at the ends. With twelve slots, slot 5 shows 4
  // to 6, slot 0 shows 0 to 2 and slot 11 shows 9 to 11.
  g.first = std::clamp(s_selected - 1, 0, kSlots - 3);
  g.close_c = R(22);
  g.close_x = g.px + g.pw - g.close_c;
  g.close_y = R(12) + g.t;
  g.row_y0 = g.t + R(58);
  g.row_step = R(108) + R(6);
  g.row_h = R(108);
  g.foot_y = R(424);
  g.icon = R(18);
  // Must be the face redraw() uses for the footer, since the widths measured here place the labels
  // and size their click areas. Without a face the items shrink to icon and gap.
  const PsxUiFontFace* face = psx_ui_font_face(0, 10.0f * s_unit);
  int x = g.px;
  for (int i = 0; i < 4; ++i) {
    const int lw = face ? psx_ui_font_text_w(face, kItems[i]) : 0;
    g.item_x[i] = x;
    g.item_w[i] = g.icon + R(7) + lw;
    x += g.item_w[i] + R(28);
  }
  return g;
}

// Scales a point from the caller's w x h area to the canvas, in 64 bits so the product cannot
// overflow. With a 1280-wide window on a 640-wide canvas, x = 320 becomes 160. It fails while the
// menu is closed, which makes the hit tests report nothing.
bool to_canvas(int x, int y, int w, int h, int* cx, int* cy) {
  if (!s_open || w <= 0 || h <= 0) return false;
  *cx = int(int64_t(x) * s_lw / w);
  *cy = int(int64_t(y) * s_lh / h);
  return true;
}

bool inside(int x, int y, int rx, int ry, int rw, int rh) { return x >= rx && x < rx + rw && y >= ry && y < ry + rh; }

// Returns the slot index, not the row number; the gaps between rows give -1.
int row_at(const Geometry& g, int x, int y) {
  if (x < g.px || x >= g.px + g.pw) return -1;
  for (int k = 0; k < 3; ++k)
    if (y >= g.row_y0 + k * g.row_step && y < g.row_y0 + k * g.row_step + g.row_h) return g.first + k;
  return -1;
}

int action_at(const Geometry& g, int x, int y) {
  const int grow = R(5);
  // Starts at 1 because "Slot" is only a hint and 0 means no action: 1 is Load, 2 Save, 3 Back.
  // Each area grows by 5 units per side, well inside the 28-unit spacing, so neighbours do not
  // overlap.
  for (int i = 1; i < 4; ++i)
    if (inside(x, y, g.item_x[i] - grow, g.foot_y - grow, g.item_w[i] + 2 * grow, g.icon + 2 * grow)) return i;
  return 0;
}

// Outlines stay one pixel wide below unit 2, then grow with the scale: 1.4 at 2, 3.15 at 4.5.
float line_w() { return s_unit < 2.0f ? 1.0f : 0.7f * s_unit; }

// Draws a cross of two bars, an X, a square or a circle, each in proportion to the box size s. The
// circle is a rounded square whose corner radius is half its side: for s = 18 the inset is 3, the
// side 12 and the radius 6.
void draw_icon(PsxUiCanvas* c, int i, int x, int y, int s) {
  const float lw = std::max(1.5f, 0.13f * float(s));
  switch (i) {
    case 0: {
      const int th = std::max(2, int(0.24f * float(s) + 0.5f));
      const int len = std::max(th, int(0.92f * float(s) + 0.5f));
      const float r = 0.35f * float(th);
      psx_ui_round_rect(c, x + (s - len) / 2, y + (s - th) / 2, len, th, 0xFFD7DCE6u, r);
      psx_ui_round_rect(c, x + (s - th) / 2, y + (s - len) / 2, th, len, 0xFFD7DCE6u, r);
      break;
    }
    case 1: {
      const float a = 0.27f * float(s), b = 0.73f * float(s);
      psx_ui_line(c, 0xFF5FA8FFu, float(x) + a, float(y) + a, float(x) + b, float(y) + b, lw);
      psx_ui_line(c, 0xFF5FA8FFu, float(x) + b, float(y) + a, float(x) + a, float(y) + b, lw);
      break;
    }
    case 2: {
      const int in = int(0.22f * float(s) + 0.5f);
      psx_ui_round_rect_line(c, x + in, y + in, s - 2 * in, s - 2 * in, 0xFFFF7EB6u, 0.1f * float(s), lw);
      break;
    }
    default: {
      const int in = int(0.16f * float(s) + 0.5f);
      const int d = s - 2 * in;
      psx_ui_round_rect_line(c, x + in, y + in, d, d, 0xFFFF6B6Bu, 0.5f * float(d), lw);
      break;
    }
  }
}

// Repaints the whole canvas from the current state. A font face may be null; text drawn with it is
// then left out and the rest of the menu still appears.
void redraw() {
  PsxUiCanvas cv{s_panel, s_lw, s_lh, 0, 0, 0, 0};
  PsxUiCanvas* c = &cv;
  const float u = s_unit;
  const Geometry g = geometry();
  const PsxUiFontFace* title = psx_ui_font_face(1, 17.0f * u);
  const PsxUiFontFace* slot_title = psx_ui_font_face(1, 11.0f * u);
  const PsxUiFontFace* detail = psx_ui_font_face(0, 9.5f * u);
  const PsxUiFontFace* footer = psx_ui_font_face(0, 10.0f * u);
  const PsxUiFontFace* small = psx_ui_font_face(0, 8.8f * u);
  auto asc = [](const PsxUiFontFace* f) { return f ? psx_ui_font_ascent(f) : 0; };
  // Returns the x where the text ended, or the x passed in when there is no face, so the slot
  // range can follow the title either way.
  auto text = [&](int x, int y, const char* s, uint32_t col, const PsxUiFontFace* f) {
    return f ? psx_ui_text(c, x, y, s, col, f) : x;
  };
  auto width = [](const PsxUiFontFace* f, const char* s) { return f ? psx_ui_font_text_w(f, s) : 0; };

  psx_ui_fill(c, 0, 0, s_lw, s_lh, 0xFF0F1118u);
  psx_ui_fill(c, 0, 0, s_lw, g.t + R(46), 0xFF171B25u);
  // Thumbnails are read again on each redraw, so marking the image dirty is enough to show a newly
  // saved slot.
  for (int i = 0; i < kSlots; ++i) s_have_thumb[i] = savestate_read_thumb(i, s_thumbs[i], kTW, kTH);

  char buf[96];
  const int title_end = text(g.px, g.t + R(14) + asc(title), "Save states", 0xFFFFD24Du, title);
  std::snprintf(buf, sizeof buf, "%02d-%02d / %02d", g.first + 1, g.first + 3, kSlots);
  text(title_end + R(14), g.t + R(14) + asc(title), buf, 0xFF7F8796u, small);

  // Close button and its hotkey hint.
  char key[32];
  host_keymap_label(kMenuHotkey, key, sizeof key);
  // With no label for the hotkey, the hint falls back to "F7".
  std::snprintf(buf, sizeof buf, "%s Menu", key[0] ? key : "F7");
  if (small)
    text(g.close_x - R(10) - width(small, buf), psx_ui_baseline_in(g.close_y, g.close_c, small), buf, 0xFF7F8796u,
         small);
  const int cc = g.close_c;
  if (s_close_hover) psx_ui_round_rect(c, g.close_x, g.close_y, cc, cc, 0xFF3A2530u, 6.0f * u);
  psx_ui_round_rect_line(c, g.close_x, g.close_y, cc, cc, s_close_hover ? 0xFFFFD24Du : 0xFF3A4352u, 6.0f * u,
                         line_w());
  {
    const float a = 0.32f * float(cc), b = 0.68f * float(cc);
    const float lw = std::max(1.4f, 0.09f * float(cc));
    const uint32_t col = s_close_hover ? 0xFFFFD24Du : 0xFFB8BDC8u;
    const float x0 = float(g.close_x), y0 = float(g.close_y);
    psx_ui_line(c, col, x0 + a, y0 + a, x0 + b, y0 + b, lw);
    psx_ui_line(c, col, x0 + b, y0 + a, x0 + a, y0 + b, lw);
  }

  // The three rows.
  for (int k = 0; k < 3; ++k) {
    const int i = g.first + k;
    const int y = g.row_y0 + k * g.row_step;
    uint32_t fill = 0xFF191D27u, outline = 0xFF303746u, tcol = 0xFFE2E5EBu, dcol = 0xFFB2B8C2u;
    // Selection wins over hover, so pointing at the selected row does not change its colours.
    if (i == s_selected) fill = 0xFF2B2830u, outline = 0xFFFFD24Du, tcol = 0xFFFFD24Du, dcol = 0xFFFFFFFFu;
    else if (i == s_hover_row) fill = 0xFF222735u, outline = 0xFF4A5468u;
    psx_ui_round_rect(c, g.px, y, g.pw, g.row_h, fill, 10.0f * u);
    psx_ui_round_rect_line(c, g.px, y, g.pw, g.row_h, outline, 10.0f * u, line_w());
    std::snprintf(buf, sizeof buf, "Slot %02d", i + 1);
    text(g.px + R(20), y + R(18) + asc(slot_title), buf, tcol, slot_title);
    const int bx = g.px + R(118), by = y + R(3), bw = R(136), bh = R(102);
    if (s_have_thumb[i]) {
      psx_ui_blit_scaled(c, bx, by, bw, bh, s_thumbs[i], 6.0f * u, kTW, kTH);
    } else {
      psx_ui_round_rect(c, bx, by, bw, bh, 0xFF242A35u, 6.0f * u);
      if (detail) text(bx + (bw - width(detail, "New")) / 2, psx_ui_baseline_in(by, bh, detail), "New", 0xFF707887u, detail);
    }
    psx_ui_round_rect_line(c, bx, by, bw, bh, 0xFF3A4352u, 6.0f * u, line_w());
    int64_t secs = 0;
    // Date and thumbnail are looked up separately: a slot whose file has a time but no readable
    // thumbnail shows its date beside the "New" box.
    if (savestate_slot_mtime(i, &secs)) {
      const time_t tt = time_t(secs);
      struct tm tmv{};
      localtime_r(&tt, &tmv);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv);
    } else {
      std::snprintf(buf, sizeof buf, "New slot");
    }
    text(g.px + R(278), y + R(42) + asc(detail), buf, dcol, detail);
    if (i == s_selected)
      text(g.px + g.pw - R(20) - width(small, "Selected"), y + g.row_h - R(14), "Selected", 0xFFFFD24Du, small);
  }

  // Footer.
  psx_ui_fill(c, 0, R(410), s_lw, s_lh - R(410), 0xFF171B25u);
  for (int i = 0; i < 4; ++i) {
    draw_icon(c, i, g.item_x[i], g.foot_y, g.icon);
    if (footer)
      text(g.item_x[i] + g.icon + R(7), psx_ui_baseline_in(g.foot_y, g.icon, footer), kItems[i],
           i != 0 && i == s_hover_action ? 0xFFFFD24Du : 0xFFE2E5EBu, footer);
  }
  if (small)
    psx_ui_text_clip(c, g.px, R(452) + asc(small),
                     "Arrows: slot \xE2\x80\xA2 Enter or L: load \xE2\x80\xA2 Shift+Enter or S: save \xE2\x80\xA2 Esc: back",
                     0xFFB8BDC8u, small, s_lw - 2 * g.px);
  s_dirty = 0;
}

}  // namespace

extern "C" {

// The image becomes dirty only when the state differs, so repeated syncs cost no redraw. Closing
// drops the hover, so the menu does not reopen with an old highlight.
void psx_savestate_menu_set_state(int open, int slot) {
  open = open ? 1 : 0;
  slot = std::clamp(slot, 0, kSlots - 1);
  if (open != s_open || slot != s_selected) s_dirty = 1;
  if (!open) s_hover_row = -1, s_hover_action = 0, s_close_hover = 0;
  s_open = open;
  s_selected = slot;
}

void psx_savestate_menu_set_layout(int width, int height) {
  // The first layout beyond 1280 x 720 switches to a 3840 x 2160 buffer, which then stays in use
  // even if the layout shrinks. If the allocation fails, the small canvas remains, the size is
  // clamped to it below, and a later large layout tries again.
  if ((width > kSmallW || height > kSmallH) && s_panel == s_static_canvas.data()) {
    auto* big = static_cast<uint32_t*>(std::malloc(size_t(kLargeW) * kLargeH * sizeof(uint32_t)));
    if (big) {
      s_panel = big;
      s_cap_w = kLargeW;
      s_cap_h = kLargeH;
      // The new buffer holds no image yet, so it must be redrawn even if the size turns out
      // unchanged.
      s_dirty = 1;
    }
  }
  width = std::clamp(width, 160, s_cap_w);
  height = std::clamp(height, 120, s_cap_h);
  if (width == s_lw && height == s_lh) return;
  s_lw = width;
  s_lh = height;
  // Only the height sets the scale: 480 lines or fewer give 1, 720 give 1.5 and 2160 give 4.5.
  s_unit = std::clamp(float(height) / 480.0f, 1.0f, 8.0f);
  s_dirty = 1;
}

// The returned pixels still belong to this view and are overwritten by the next redraw, so the
// caller must not free them. Any output pointer may be null; a closed menu yields a null image of
// size 0.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height) {
  if (!s_open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  if (s_dirty) redraw();
  if (pixels) *pixels = s_panel;
  if (width) *width = s_lw;
  if (height) *height = s_lh;
  return 1;
}

// Asks for presents for as long as the menu is open, whether or not the image is dirty.
int psx_savestate_menu_needs_present(void) { return s_open; }

void psx_savestate_menu_note_slots_changed(void) { s_dirty = 1; }

int psx_savestate_menu_hit_close(int x, int y, int w, int h) {
  int cx = 0, cy = 0;
  if (!to_canvas(x, y, w, h, &cx, &cy)) return 0;
  const Geometry g = geometry();
  return inside(cx, cy, g.close_x, g.close_y, g.close_c, g.close_c) ? 1 : 0;
}

int psx_savestate_menu_hit_slot(int x, int y, int w, int h) {
  int cx = 0, cy = 0;
  if (!to_canvas(x, y, w, h, &cx, &cy)) return -1;
  return row_at(geometry(), cx, cy);
}

int psx_savestate_menu_hit_action(int x, int y, int w, int h) {
  int cx = 0, cy = 0;
  if (!to_canvas(x, y, w, h, &cx, &cy)) return 0;
  return action_at(geometry(), cx, cy);
}

// A point outside the items, or a closed menu, resets the hover to its empty values. Moving within
// one item changes nothing and so causes no redraw.
void psx_savestate_menu_hover(int x, int y, int w, int h) {
  int cx = 0, cy = 0;
  int close = 0, row = -1, action = 0;
  if (to_canvas(x, y, w, h, &cx, &cy)) {
    const Geometry g = geometry();
    close = inside(cx, cy, g.close_x, g.close_y, g.close_c, g.close_c) ? 1 : 0;
    row = row_at(g, cx, cy);
    action = action_at(g, cx, cy);
  }
  if (close != s_close_hover || row != s_hover_row || action != s_hover_action) s_dirty = 1;
  s_close_hover = close;
  s_hover_row = row;
  s_hover_action = action;
}

void psx_savestate_menu_canvas_info(int* cap_w, int* cap_h, float* unit, int* dirty) {
  if (cap_w) *cap_w = s_cap_w;
  if (cap_h) *cap_h = s_cap_h;
  if (unit) *unit = s_unit;
  if (dirty) *dirty = s_dirty;
}

}  // extern "C"
