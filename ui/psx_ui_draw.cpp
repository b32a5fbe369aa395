// Software drawing primitives of the in-game overlays (save-state menu,
// toasts, volume bar, menu bar).
//
// State: none of its own; each canvas belongs to its overlay and carries
// its dirty rectangle.
// Invariants: every write lands inside the canvas (pixels are clipped, boxes
// are clipped before their loops); a primitive marks the clipped box it
// visits, except psx_ui_mark and psx_ui_blit_scaled, which mark their
// rectangle as given; shapes only visit their clipped bounding box and skip
// the distance computation in their straight middle band; nothing allocates.
#include "ui/psx_ui_draw.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "ui/psx_ui_blend.h"

namespace {

bool usable(const PsxUiCanvas* c) { return c && c->pixels && c->width > 0 && c->height > 0; }

// The alpha a colour blends with at a coverage; 0 leaves the pixel.
inline uint32_t alpha_at(uint32_t argb, float coverage) {
  if (!(coverage > 0.0f)) return 0;
  const float f = coverage < 1.0f ? coverage : 1.0f;
  const int a = int(float(argb >> 24) * f + 0.5f);
  return a > 0 ? uint32_t(a) : 0;
}

// Blends a straight colour at a coverage into one pixel that is known to be
// inside the canvas.
inline void blend_at(uint32_t* p, uint32_t argb, float coverage) {
  const uint32_t a = alpha_at(argb, coverage);
  if (a) *p = psx_ui_over(*p, argb & 0x00FFFFFFu, a);
}

// Blends one colour at one alpha over row[lo..hi]. Runs of equal pixels
// (a panel, a cleared image) reuse the last result.
void over_run(uint32_t* row, int lo, int hi, uint32_t argb, uint32_t a) {
  if (a == 0) return;
  const uint32_t rgb = argb & 0x00FFFFFFu;
  if (a >= 255) {
    std::fill(row + lo, row + hi + 1, rgb | 0xFF000000u);
    return;
  }
  uint32_t last_in = row[lo], last_out = psx_ui_over(last_in, rgb, a);
  for (int px = lo; px <= hi; ++px) {
    if (row[px] != last_in) {
      last_in = row[px];
      last_out = psx_ui_over(last_in, rgb, a);
    }
    row[px] = last_out;
  }
}

// A half-open box of canvas pixels.
struct Box {
  int x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// (x, y, w, h) grown by g on every side, clipped to the canvas; 64-bit so
// that no size a caller passes can overflow.
Box clip_box(const PsxUiCanvas* c, int64_t x, int64_t y, int64_t w, int64_t h, int64_t g = 0) {
  const int64_t x0 = std::max<int64_t>(x - g, 0);
  const int64_t y0 = std::max<int64_t>(y - g, 0);
  const int64_t x1 = std::min<int64_t>(x + w + g, c->width);
  const int64_t y1 = std::min<int64_t>(y + h + g, c->height);
  return {int(x0), int(y0), int(std::max(x1, x0)), int(std::max(y1, y0))};
}

void mark_box(PsxUiCanvas* c, const Box& b) {
  psx_ui_mark(c, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
}

bool shape_skipped(const PsxUiCanvas* c, int w, int h, uint32_t argb) {
  return !usable(c) || w <= 0 || h <= 0 || argb <= 0x00FFFFFFu;
}

// Signed distance of pixel centres to a rounded rectangle (negative inside).
struct RoundRect {
  float cx, cy, hw, hh, re;
  RoundRect(int x, int y, int w, int h, float radius) {
    hw = float(w) * 0.5f;
    hh = float(h) * 0.5f;
    cx = float(x) + hw;
    cy = float(y) + hh;
    const float r = radius > 0.0f ? radius : 0.0f;
    re = std::min(r, std::min(hw, hh));
  }
  float qx(int px) const { return fabsf(float(px) + 0.5f - cx) - (hw - re); }
  float qy(int py) const { return fabsf(float(py) + 0.5f - cy) - (hh - re); }
  float sd_q(float qx, float qy) const {
    const float ox = qx > 0.0f ? qx : 0.0f;
    const float oy = qy > 0.0f ? qy : 0.0f;
    return sqrtf(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - re;
  }
  float sd(int px, int py) const { return sd_q(qx(px), qy(py)); }
};

// One row of a rounded rectangle's distances across a box's columns. Over
// the straight top and bottom edges (columns with qx <= 0) of a row outside
// the straight middle (qy > 0) the distance is the same in every column:
// sqrtf(qy * qy) + 0 - re, exactly what the full formula computes there, so
// it is computed once per row and the shapes can treat that stretch whole.
struct Columns {
  int lo = 0, hi = -1;  // inclusive; empty when hi < lo
  // The columns of [x0, x1) with qx <= 0: an interval around the centre
  // (qx falls, then rises), found by bisection on each side.
  Columns(const RoundRect& rr, int x0, int x1) {
    if (x0 >= x1) return;
    const int mid = int(std::clamp<float>(rr.cx, float(x0), float(x1 - 1)));
    if (!(rr.qx(mid) <= 0.0f)) return;
    int a = x0, b = mid;  // first column with qx <= 0 lies in [a, b]
    while (a < b) {
      const int m = a + (b - a) / 2;
      if (rr.qx(m) <= 0.0f) {
        b = m;
      } else {
        a = m + 1;
      }
    }
    lo = a;
    a = mid, b = x1 - 1;  // last column with qx <= 0 lies in [a, b]
    while (a < b) {
      const int m = a + (b - a + 1) / 2;
      if (rr.qx(m) <= 0.0f) {
        a = m;
      } else {
        b = m - 1;
      }
    }
    hi = a;
  }
};

// Calls each(px, sd) for the columns of [x0, x1) of row py, except that a
// stretch of equal distances is handed to flat(lo, hi, sd) in one call.
template <typename Each, typename Flat>
void for_row(const RoundRect& rr, const Columns& cols, int py, int x0, int x1, Each each,
             Flat flat) {
  const float qy = rr.qy(py);
  if (!(qy > 0.0f) || cols.hi < cols.lo) {
    for (int px = x0; px < x1; ++px) each(px, rr.sd_q(rr.qx(px), qy));
    return;
  }
  const int lo = std::max(cols.lo, x0), hi = std::min(cols.hi, x1 - 1);
  if (hi < lo) {
    for (int px = x0; px < x1; ++px) each(px, rr.sd_q(rr.qx(px), qy));
    return;
  }
  for (int px = x0; px < lo; ++px) each(px, rr.sd_q(rr.qx(px), qy));
  flat(lo, hi, sqrtf(qy * qy) + 0.0f - rr.re);
  for (int px = hi + 1; px < x1; ++px) each(px, rr.sd_q(rr.qx(px), qy));
}

// Blends one colour at one coverage over a run of pixels.
void blend_run(uint32_t* row, int lo, int hi, uint32_t argb, float coverage) {
  over_run(row, lo, hi, argb, alpha_at(argb, coverage));
}

// The rows strictly between these two are the straight middle band of a
// rounded rectangle: no corner reaches them.
struct Band {
  int64_t lo, hi;
  Band(int y, int w, int h, float radius) {
    const float r = radius > 0.0f ? radius : 0.0f;
    const int r1 = int(std::min(float(std::min(w, h)) * 0.5f, r));
    lo = int64_t(y) + r1;
    hi = int64_t(y) + h - r1 - 1;
  }
  bool inside(int py) const { return py > lo && py < hi; }
};

float outline_half(float line_width) { return line_width > 0.0f ? line_width * 0.5f : 0.5f; }

// A float coordinate as an int box bound, kept far from overflow.
int64_t clamp_coord(float v) {
  if (!(v > -1e9f)) return -1000000000;
  if (v > 1e9f) return 1000000000;
  return int64_t(int(v));
}

}  // namespace

extern "C" {

void psx_ui_dirty_reset(PsxUiCanvas* c) {
  if (!c || !c->pixels) return;
  c->dirty_x = c->dirty_y = c->dirty_w = c->dirty_h = 0;
}

void psx_ui_dirty_clear(PsxUiCanvas* c) {
  if (!c || !c->pixels) return;
  if (c->dirty_w > 0 && c->dirty_h > 0 && c->width > 0 && c->height > 0) {
    const Box b = clip_box(c, c->dirty_x, c->dirty_y, c->dirty_w, c->dirty_h);
    for (int y = b.y0; y < b.y1; ++y) {
      memset(c->pixels + size_t(y) * size_t(c->width) + b.x0, 0,
             size_t(b.x1 - b.x0) * sizeof(uint32_t));
    }
  }
  c->dirty_x = c->dirty_y = c->dirty_w = c->dirty_h = 0;
}

void psx_ui_mark(PsxUiCanvas* c, int x, int y, int w, int h) {
  if (!c || !c->pixels || w <= 0 || h <= 0) return;
  if (c->dirty_w <= 0) {
    c->dirty_x = x;
    c->dirty_y = y;
    c->dirty_w = w;
    c->dirty_h = h;
    return;
  }
  const int64_t x0 = std::min<int64_t>(c->dirty_x, x);
  const int64_t y0 = std::min<int64_t>(c->dirty_y, y);
  const int64_t x1 = std::max<int64_t>(int64_t(c->dirty_x) + c->dirty_w, int64_t(x) + w);
  const int64_t y1 = std::max<int64_t>(int64_t(c->dirty_y) + c->dirty_h, int64_t(y) + h);
  c->dirty_x = int(x0);
  c->dirty_y = int(y0);
  c->dirty_w = int(std::min<int64_t>(x1 - x0, INT32_MAX));
  c->dirty_h = int(std::min<int64_t>(y1 - y0, INT32_MAX));
}

void psx_ui_blend(PsxUiCanvas* c, int x, int y, uint32_t argb, float coverage) {
  if (!c || !c->pixels) return;
  if (unsigned(x) >= unsigned(c->width) || unsigned(y) >= unsigned(c->height)) return;
  blend_at(c->pixels + size_t(y) * size_t(c->width) + x, argb, coverage);
}

void psx_ui_fill(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb) {
  if (shape_skipped(c, w, h, argb)) return;
  const Box b = clip_box(c, x, y, w, h);
  if (b.empty()) return;
  mark_box(c, b);
  const uint32_t a = argb >> 24;
  for (int py = b.y0; py < b.y1; ++py) {
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    over_run(row, b.x0, b.x1 - 1, argb, a);
  }
}

void psx_ui_round_rect(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb, float radius) {
  if (shape_skipped(c, w, h, argb)) return;
  const Box b = clip_box(c, x, y, w, h);
  if (b.empty()) return;
  mark_box(c, b);
  const RoundRect rr(x, y, w, h, radius);
  const Columns cols(rr, b.x0, b.x1);
  const Band band(y, w, h, radius);
  const uint32_t a = argb >> 24;
  for (int py = b.y0; py < b.y1; ++py) {
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    if (band.inside(py)) {
      over_run(row, b.x0, b.x1 - 1, argb, a);
      continue;
    }
    for_row(
        rr, cols, py, b.x0, b.x1, [&](int px, float d) { blend_at(row + px, argb, 0.5f - d); },
        [&](int lo, int hi, float d) { blend_run(row, lo, hi, argb, 0.5f - d); });
  }
}

void psx_ui_round_rect_line(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb,
                            float radius, float line_width) {
  if (shape_skipped(c, w, h, argb)) return;
  const float half = outline_half(line_width);
  const int pad = int(half) + 2;
  const Box b = clip_box(c, x, y, w, h, pad);
  if (b.empty()) return;
  mark_box(c, b);
  const RoundRect rr(x, y, w, h, radius);
  const Band band(y, w, h, radius);
  const Columns cols(rr, b.x0, b.x1);
  // Band rows visit only the columns before x + pad and from x + w - pad on.
  const int left_end = int(std::clamp<int64_t>(int64_t(x) + pad, b.x0, b.x1));
  const int right_start = int(std::clamp<int64_t>(int64_t(x) + w - pad, left_end, b.x1));
  for (int py = b.y0; py < b.y1; ++py) {
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    auto one = [&](int px, float d) { blend_at(row + px, argb, half + 0.5f - fabsf(d)); };
    auto flat = [&](int lo, int hi, float d) { blend_run(row, lo, hi, argb, half + 0.5f - fabsf(d)); };
    if (band.inside(py)) {
      for_row(rr, cols, py, b.x0, left_end, one, flat);
      for_row(rr, cols, py, right_start, b.x1, one, flat);
    } else {
      for_row(rr, cols, py, b.x0, b.x1, one, flat);
    }
  }
}

void psx_ui_round_rect_shadow(PsxUiCanvas* c, int x, int y, int w, int h, uint32_t argb,
                              float radius, int spread) {
  if (shape_skipped(c, w, h, argb) || spread <= 0) return;
  const Box b = clip_box(c, x, y, w, h, spread);
  if (b.empty()) return;
  mark_box(c, b);
  const RoundRect rr(x, y, w, h, radius);
  const Band band(y, w, h, radius);
  const Columns cols(rr, b.x0, b.x1);
  const float s = float(spread);
  auto cover = [s](float d) {
    if (d <= 0.0f || d >= s) return 0.0f;  // inside, or beyond the spread
    const float k = 1.0f - d / s;
    return k * k;
  };
  // Band rows skip the rectangle's own columns.
  const int in_lo = int(std::clamp<int64_t>(x, b.x0, b.x1));
  const int in_hi = int(std::clamp<int64_t>(int64_t(x) + w, in_lo, b.x1));
  for (int py = b.y0; py < b.y1; ++py) {
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    auto one = [&](int px, float d) { blend_at(row + px, argb, cover(d)); };
    auto flat = [&](int lo, int hi, float d) { blend_run(row, lo, hi, argb, cover(d)); };
    if (band.inside(py)) {
      for_row(rr, cols, py, b.x0, in_lo, one, flat);
      for_row(rr, cols, py, in_hi, b.x1, one, flat);
    } else {
      for_row(rr, cols, py, b.x0, b.x1, one, flat);
    }
  }
}

void psx_ui_line(PsxUiCanvas* c, uint32_t argb, float x0, float y0, float x1, float y1,
                 float width) {
  if (!usable(c) || argb <= 0x00FFFFFFu) return;
  if (!isfinite(x0) || !isfinite(y0) || !isfinite(x1) || !isfinite(y1)) return;
  const float half = outline_half(width);
  const int pad = int(half) + 2;
  const int64_t bx0 = clamp_coord(std::min(x0, x1)) - pad;
  const int64_t by0 = clamp_coord(std::min(y0, y1)) - pad;
  const int64_t bx1 = clamp_coord(std::max(x0, x1)) + pad + 1;
  const int64_t by1 = clamp_coord(std::max(y0, y1)) + pad + 1;
  const Box b = clip_box(c, bx0, by0, bx1 - bx0, by1 - by0);
  if (b.empty()) return;
  mark_box(c, b);
  const float dx = x1 - x0, dy = y1 - y0;
  const float len2 = dx * dx + dy * dy;
  for (int py = b.y0; py < b.y1; ++py) {
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    const float ry = float(py) + 0.5f - y0;
    for (int px = b.x0; px < b.x1; ++px) {
      const float rx = float(px) + 0.5f - x0;
      float dist;
      if (len2 > 0.0f) {
        float t = (rx * dx + ry * dy) / len2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        const float ex = rx - t * dx, ey = ry - t * dy;
        dist = sqrtf(ex * ex + ey * ey);
      } else {
        dist = sqrtf(rx * rx + ry * ry);
      }
      blend_at(row + px, argb, 0.5f - (dist - half));
    }
  }
}

void psx_ui_blit_scaled(PsxUiCanvas* c, int x, int y, int w, int h, const uint32_t* src,
                        float radius, int src_w, int src_h) {
  if (!usable(c) || !src || w <= 0 || h <= 0 || src_w <= 0 || src_h <= 0) return;
  psx_ui_mark(c, x, y, w, h);
  const RoundRect rr(x, y, w, h, radius);
  // Destination rows and columns outside the canvas on either side are
  // skipped.
  const Box b = clip_box(c, x, y, w, h);
  const float ky = float(src_h) / float(h);
  const float kx = float(src_w) / float(w);
  for (int py = b.y0; py < b.y1; ++py) {
    const int j = py - y;
    const float sy = (float(j) + 0.5f) * ky - 0.5f;
    int iy = int(floorf(sy));
    float fy = sy - float(iy);
    if (iy < 0) {
      iy = 0;
      fy = 0.0f;
    } else if (iy >= src_h) {
      iy = src_h - 1;
      fy = 0.0f;
    }
    const int iy1 = iy + 1 < src_h ? iy + 1 : src_h - 1;
    const uint32_t* s0 = src + size_t(iy) * size_t(src_w);
    const uint32_t* s1 = src + size_t(iy1) * size_t(src_w);
    uint32_t* row = c->pixels + size_t(py) * size_t(c->width);
    for (int px = b.x0; px < b.x1; ++px) {
      const float cov = 0.5f - rr.sd(px, py);
      if (!(cov > 0.0f)) continue;
      const int i = px - x;
      const float sx = (float(i) + 0.5f) * kx - 0.5f;
      int ix = int(floorf(sx));
      float fx = sx - float(ix);
      if (ix < 0) {
        ix = 0;
        fx = 0.0f;
      } else if (ix >= src_w) {
        ix = src_w - 1;
        fx = 0.0f;
      }
      const int ix1 = ix + 1 < src_w ? ix + 1 : src_w - 1;
      const uint32_t p00 = s0[ix], p01 = s0[ix1], p10 = s1[ix], p11 = s1[ix1];
      uint32_t rgb = 0;
      for (int shift = 16; shift >= 0; shift -= 8) {
        const float a00 = float((p00 >> shift) & 0xFF), a01 = float((p01 >> shift) & 0xFF);
        const float a10 = float((p10 >> shift) & 0xFF), a11 = float((p11 >> shift) & 0xFF);
        const float top = a00 + (a01 - a00) * fx;
        const float bottom = a10 + (a11 - a10) * fx;
        int v = int(top + (bottom - top) * fy + 0.5f);
        v = v > 255 ? 255 : v;
        rgb |= uint32_t(v) << shift;
      }
      blend_at(row + px, 0xFF000000u | rgb, cov);
    }
  }
}

int psx_ui_text(PsxUiCanvas* c, int x, int baseline_y, const char* text, uint32_t argb,
                const PsxUiFontFace* face) {
  if (!c || !c->pixels) return x;
  const int end = psx_ui_font_draw(c->pixels, c->width, c->height, x, baseline_y, text, argb, face);
  const int w = end - x + 2;
  const int h = psx_ui_font_line_height(face) + 2;
  if (w > 0 && h > 0) psx_ui_mark(c, x, baseline_y - psx_ui_font_ascent(face) - 1, w, h);
  return end;
}

void psx_ui_text_clip(PsxUiCanvas* c, int x, int baseline_y, const char* text, uint32_t argb,
                      const PsxUiFontFace* face, int max_w) {
  if (!c || !c->pixels || !text || !face || max_w <= 0) return;
  if (psx_ui_font_text_w(face, text) <= max_w) {
    psx_ui_text(c, x, baseline_y, text, argb, face);
    return;
  }
  const int e = psx_ui_font_text_w(face, "...");
  char buf[192];
  int n = 0;
  while (n < 188 && text[n] != 0) {
    buf[n] = text[n];
    buf[n + 1] = 0;
    if (psx_ui_font_text_w(face, buf) + e > max_w) break;
    ++n;
  }
  // The last character goes whole: trailing continuation bytes, then the
  // multi-byte lead before them.
  while (n > 0 && (static_cast<unsigned char>(buf[n - 1]) & 0xC0) == 0x80) --n;
  if (n > 0 && static_cast<unsigned char>(buf[n - 1]) >= 0x80) --n;
  memcpy(buf + n, "...", 4);
  psx_ui_text(c, x, baseline_y, buf, argb, face);
}

int psx_ui_baseline_in(int top, int height, const PsxUiFontFace* face) {
  const int a = psx_ui_font_ascent(face);
  const int d = psx_ui_font_descent(face);
  return top + (height - (a + d)) / 2 + a;
}

}  // extern "C"
