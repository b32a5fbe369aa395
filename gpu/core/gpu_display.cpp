// Display geometry and VRAM readout: the picture the display registers
// select, as a size and position on the screen and as 0xFFRRGGBB pixels
// (15-bit through the screen colour profile, 24-bit as packed bytes), the
// 24-bit upload span and present hold, and the register peeks diagnostics use.
//
// State owned here: the screen colour profile (the configured kind, its
// colour table and the 32768-entry ARGB expansion, rebuilt lazily after a
// change). Invariants: readout never writes VRAM or a display register
// (the 24-bit span and hold move only through their own calls); a 24-bit
// pixel past the end of its VRAM row reads opaque black.
#include "gpu/shared/gpu_interface.h"

#include <algorithm>
#include <cstdlib>

#include "gpu/core/color_lut.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"

using namespace gpu_core;

namespace {

// Screen colour profile. The ARGB table is the colour table (or the raw
// expansion) laid out so that the display readout is one load per pixel.
int s_screen_kind_cfg;
ColorLut* s_screen_lut;
int s_screen_lut_init;
uint32_t s_screen_argb[32768];

struct VideoStandard {
  int first, last, field, frame, reference;
};
constexpr VideoStandard kNtsc{16, 256, 240, 480, 272};
constexpr VideoStandard kPal{20, 308, 288, 576, 326};

constexpr int kHresWidth[4] = {256, 320, 512, 640};
constexpr int kHresDivisor[4] = {10, 8, 5, 4};

// The divisor is a constant in every call (the widescreen rules ask for the
// width once per polygon, and a division by a variable costs more than the
// rest of the rule).
template <int kDivisor>
int width_from_range(int x1, int x2) {
  const int w = ((x2 - x1) / kDivisor + 2) & ~3;
  return w == 0 ? 4 : std::min(w, 640);
}

int display_width() {
  if (hres2) return h_display_x1 >= h_display_x2 ? 368 : width_from_range<7>(h_display_x1, h_display_x2);
  const int h = hres1 & 3;
  if (h_display_x1 >= h_display_x2) return std::min(kHresWidth[h], 640);
  switch (h) {
    case 0: return width_from_range<kHresDivisor[0]>(h_display_x1, h_display_x2);
    case 1: return width_from_range<kHresDivisor[1]>(h_display_x1, h_display_x2);
    case 2: return width_from_range<kHresDivisor[2]>(h_display_x1, h_display_x2);
    default: return width_from_range<kHresDivisor[3]>(h_display_x1, h_display_x2);
  }
}

void screen_rebuild() {
  color_lut_destroy(s_screen_lut);
  s_screen_lut = nullptr;
  int32_t kind = s_screen_kind_cfg;
  if (const char* env = std::getenv("PSX_SCREEN")) screen_kind_from_name(env, &kind);
  if (kind != SCREEN_RAW) {
    const ColorLutParams params{kind, -1.0, 0};
    s_screen_lut = color_lut_create(&params);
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

inline uint32_t pixel24(const uint16_t* row, uint32_t k) {
  return 0xFF000000u | row_byte(row, k) << 16 | row_byte(row, k + 1) << 8 | row_byte(row, k + 2);
}

inline const uint16_t* display_row(const GpuDisplayInfo* info, uint32_t y) {
  return vram + ((static_cast<uint32_t>(info->display_y) + y) & (kVramH - 1)) * kVramW;
}

uint32_t display_pixel(const GpuDisplayInfo* info, uint32_t x, uint32_t y) {
  const uint16_t* row = display_row(info, y);
  if (info->depth24) {
    const uint64_t k = 2u * (static_cast<uint32_t>(info->display_x) & 1023u) + 3ull * x;
    return k + 2 > 2047 ? 0xFF000000u : pixel24(row, static_cast<uint32_t>(k));
  }
  if (!s_screen_lut_init) screen_rebuild();
  return s_screen_argb[row[(static_cast<uint32_t>(info->display_x) + x) & (kVramW - 1)] & 0x7FFF];
}

}  // namespace

extern "C" {

int gpu_display_width(void) { return display_width(); }

void gpu_get_display_info(GpuDisplayInfo* out) {
  if (!out) return;
  const VideoStandard& vs = video_mode ? kPal : kNtsc;
  const int y1 = v_display_y1, y2 = v_display_y2;
  int h, field, frame, top = 0, skipped = 0, centre = 0;
  if (y1 >= y2) {
    h = 240;
    field = 240;
    frame = 480;
  } else {
    field = vs.field;
    frame = vs.frame;
    const int c1 = std::clamp(y1, vs.first, vs.last), c2 = std::clamp(y2, vs.first, vs.last);
    if (c1 >= c2) {
      h = 0;
    } else {
      h = c2 - c1;
      top = c1 - vs.first;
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
    const int hh = vres ? std::min(2 * h, 512) : h;
    out->height = out->frame_height = hh;
    out->top_line = out->skipped_lines = 0;
    out->screen_offset_y = vres ? 2 * centre : centre;
    return;
  }
  const int T = vres ? frame : field;
  const int H = vres ? 2 * h : h;
  const int t = std::min(vres ? 2 * top : top, T);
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
  const int n = dx == 1023 ? 0 : static_cast<int>((2045 - 2 * dx) / 3 + 1);
  const int m = std::min(count, n);
  const uint16_t* row = display_row(info, static_cast<uint32_t>(y));
  // Two pixels are six bytes: three whole VRAM pixels.
  const uint16_t* w = row + dx;
  int i = 0;
  for (; i + 1 < m; i += 2, w += 3) {
    const uint32_t w0 = w[0], w1 = w[1], w2 = w[2];
    out[i] = 0xFF000000u | (w0 & 0xFF) << 16 | (w0 & 0xFF00) | (w1 & 0xFF);
    out[i + 1] = 0xFF000000u | (w1 >> 8) << 16 | (w2 & 0xFF) << 8 | w2 >> 8;
  }
  if (i < m) {
    out[i] = pixel24(row, 2 * dx + 3 * static_cast<uint32_t>(i));
    ++i;
  }
  for (; i < count; ++i) out[i] = 0xFF000000u;
}

int gpu_depth24_rgb_limit(int x, int count) {
  if (!(display_depth & 1) || count == 0) return count;
  const int xx = x & 1023;
  const int c = 2 * (s_d24_upload_x1 - xx);
  if (xx < s_d24_upload_x1 && c > 3) return std::min(c / 3, count);
  return 0;
}

void gpu_depth24_upload_span_reset(void) { s_d24_upload_x1 = 0; }

int gpu_depth24_present_hold_tick(void) {
  if (s_d24_present_hold <= 0) return 0;
  --s_d24_present_hold;
  return 1;
}

void gpu_depth24_on_savestate_loaded(void) { s_d24_present_hold = 0; }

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

}  // extern "C"
