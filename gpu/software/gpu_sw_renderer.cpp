// The software rasteriser behind SW_BACKEND: polygons, lines and rectangles
// with texture pages, CLUTs, semi-transparency, mask bits, the drawing area
// and Gouraud shading at 5 bits per channel without dithering; VRAM fills,
// copies and transfers. Every primitive is drawn into the 1x VRAM, again
// into the hi-res image at the internal scale, and a third time into the
// current native-wide surface, which extends the frame buffer being drawn
// by a margin on each side.
// State: the 1x VRAM image, the hi-res image, up to four native-wide
// surfaces keyed by the VRAM column of their frame buffer, and the drawing
// settings the core sends.
// Invariants: nothing is written outside the drawing area (fills and
// transfers excepted, which wrap at the VRAM edges); only the 1x VRAM is
// authoritative and never depends on sub-pixel positions or the wide pass;
// a surface slot holds pixels only together with its key.
#include "gpu/software/gpu_sw_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "gpu/software/gpu_exact_draw_state.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "gpu/widescreen/gpu_ws.h"

namespace {

// The wrapping code masks coordinates with the literals 1023 and 511, which only equal "modulo the
// size" because both sizes are powers of two. Changing these constants alone would leave those
// masks, and the clamps of the drawing area, behind.
constexpr int kVramW = 1024;
constexpr int kVramH = 512;

// ---- state -------------------------------------------------------------------

uint16_t* g_vram = nullptr;
// The drawing area in 1x VRAM pixels, inclusive at both ends. Half-open loops therefore add 1 to
// the right and bottom bounds.
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int g_mask_set_bit = 0, g_mask_check_bit = 0;
// Texture window masks and offsets in units of 8 texels. Both masks at zero means no window,
// whatever the offsets hold.
int g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
// Modulation factors in sixteenths, so 16 leaves a texel unchanged, because fetched channels are
// multiplied by the factor and shifted right by 4.
int g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int g_raw_texture = 0;
int g_texture_filter = 0;
// Inclusive texel limits for the bilinear neighbours, in the order u min, v min, u max, v max.
// They are recomputed per primitive only while filtering is on, and the same limits serve all the
// targets the primitive is drawn into.
int g_uv_lim[4] = {0, 0, 255, 255};
// Sub-pixel positions and perspective weights apply to one triangle. They are sent just before it,
// and the triangle that uses or drops them clears both valid flags, so the next one starts without
// them.
int g_precise_valid = 0;
int32_t g_precise_x16[3] = {0, 0, 0}, g_precise_y16[3] = {0, 0, 0};
int g_perspective_valid = 0;
float g_perspective_q[3] = {0, 0, 0};
uint32_t g_perspective_triangles = 0;
int g_scale = 1;
// The hi-res image is allocated only for a scale above 1; at scale 1 it stays null, and a null
// pointer is what makes the draw functions skip the pass. Its width and height must match the
// allocation, since they serve as row stride and wrap modulus.
uint16_t* g_hr = nullptr;
int g_hr_w = kVramW, g_hr_h = kVramH;

// Native-wide surfaces: g_wide_w = 0 means native-wide is off.
constexpr int kWideSlots = 4;
// Surface width and left margin in unscaled pixels; allocation, stride and clip multiply them by
// the scale.
int g_wide_w = 0, g_wide_off = 0;
uint16_t* g_wide_surf[kWideSlots] = {};
int g_wide_base[kWideSlots] = {};
// Borrowed pointer to one of the slots' surfaces, null while the wide pass is off. Whatever frees
// the slots must also null it.
uint16_t* g_wide_cur = nullptr;
int g_wide_cur_base = 0;

// One image to draw into, with all its numbers in that image's own pixels. The width doubles as
// the row stride, and the clip bounds are inclusive. Targets are built afresh for each primitive,
// so they pick up the current scale, clip and surface pointers.
struct RasterTarget {
  uint16_t* pixels;
  int32_t width;
  int32_t height;
  int32_t scale;
  int32_t clip_x0, clip_y0, clip_x1, clip_y1;
};

inline bool is_vram(const RasterTarget& t) { return t.pixels == g_vram; }

RasterTarget target_1x() {
  return RasterTarget{g_vram, kVramW, kVramH, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
}

// The last clipped column is the final sub-column of the last 1x column, not its first: at scale 2
// a right bound of 319 becomes 2 * 319 + 1 = 639.
RasterTarget target_hires() {
  const int s = g_scale;
  return RasterTarget{g_hr, g_hr_w, g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * g_clip_x2 + s - 1,
                      s * g_clip_y2 + s - 1};
}

// The current wide surface; its clip spans the full width and the scaled
// drawing rows.
RasterTarget target_wide() {
  // Horizontal clipping uses the surface width instead of the drawing area, because the margins
  // lie outside the area the core set and would otherwise never receive pixels.
  const int s = g_scale;
  return RasterTarget{g_wide_cur, s * g_wide_w, kVramH * s, s, 0, s * g_clip_y1, s * g_wide_w - 1,
                      s * (g_clip_y2 + 1) - 1};
}

// Surface column of a 1x VRAM column of the current frame buffer (unscaled).
inline int wide_x(int x) { return x + g_wide_off - g_wide_cur_base; }

// Halves away from zero. The stretch percentage comes from the debug
// server unchecked, so results are held to a range where the scaled
// coordinates still fit an int (anything that far out is off every surface).
inline int round_away(double v) {
  // With the scale capped at 4, a value of 2^24 grows to 2^26 at most, leaving ample room for
  // adding a base or a margin. Within the limit, 2.5 rounds to 3 and -2.5 to -3.
  constexpr double kLimit = double(1 << 24);
  v = v < -kLimit ? -kLimit : v > kLimit ? kLimit : v;
  return int(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

// The backdrop stretch of the wide pass: x becomes round((x - c) k + c).
struct WideStretch {
  bool on;
  double c, k;
  int apply(int x) const { return on ? round_away((x - c) * k + c) : x; }
};

// Works out the stretch for the current primitive, or the identity when it does not apply. The
// centre is the middle of the area between the margins. With width 426, margin 53 and base 0, that
// area is 320 wide, c is 160 and k is 426 / 320 = 1.33125: x = 0 maps to -53 and x = 320 to 373,
// which wide_x turns into columns 0 and 426. A positive percentage replaces the computed k.
WideStretch wide_stretch() {
  WideStretch st{false, 0, 1};
  if (!g_ws_bd_stretch_on || g_wide_w <= 0 || !psx_ws_prim_in_backdrop()) return st;
  const int r = g_wide_w - 2 * g_wide_off;
  if (r <= 0) return st;
  st.on = true;
  st.c = g_wide_cur_base + r / 2.0;
  st.k = g_ws_bd_stretch_pct > 0 ? g_ws_bd_stretch_pct / 100.0 : double(g_wide_w) / double(r);
  return st;
}

// Needed whenever the scale or the surface width changes, since each surface was allocated for the
// old product of the two. The current pointer goes too, so the wide pass stays off until a target
// is set again.
void wide_free_all() {
  for (int i = 0; i < kWideSlots; ++i) {
    std::free(g_wide_surf[i]);
    g_wide_surf[i] = nullptr;
    g_wide_base[i] = -1;
  }
  g_wide_cur = nullptr;
}

// The slot whose surface belongs to base; with create, a new zero-filled
// surface in the first empty slot. -1 when there is none.
int wide_slot(int base, bool create) {
  if (g_wide_w <= 0) return -1;
  for (int i = 0; i < kWideSlots; ++i)
    if (g_wide_surf[i] && g_wide_base[i] == base) return i;
  if (!create) return -1;
  // Slots are not evicted one by one. Once all are taken, a new base gets -1 and has no wide image
  // until wide_free_all empties the table.
  for (int i = 0; i < kWideSlots; ++i) {
    if (g_wide_surf[i]) continue;
    const int s = g_scale;
    g_wide_surf[i] =
        static_cast<uint16_t*>(std::calloc(size_t(s) * size_t(g_wide_w) * size_t(kVramH * s), sizeof(uint16_t)));
    if (!g_wide_surf[i]) return -1;
    // The key is stored only after the allocation has succeeded, so a failed attempt leaves the
    // slot empty and usable for a later try.
    g_wide_base[i] = base;
    return i;
  }
  return -1;
}

// Rows y .. y + h - 1 (1x rows) of a surface, columns [c0, c1), set to colour.
void wide_fill_rows(uint16_t* surf, int y, int h, int c0, int c1, uint16_t colour) {
  // Rows are given in 1x units but columns in scaled ones. Rows are clipped to the surface here;
  // columns are not, so callers must pass a range inside the surface width.
  const int s = g_scale, width = s * g_wide_w;
  const int r0 = std::max(0, s * y);
  const int r1 = int(std::min<int64_t>(int64_t(kVramH) * s, int64_t(s) * (int64_t(y) + h)));
  for (int r = r0; r < r1; ++r) std::fill(surf + size_t(r) * width + c0, surf + size_t(r) * width + c1, colour);
}

// Dirty rows are counted in 1x VRAM, so drawing into the hi-res or wide image must not mark
// anything: its row numbers mean something else.
inline void mark_row(const RasterTarget& t, int y) {
  if (g_psx_vram_dirty_tracking && is_vram(t)) gpu_vram_dirty_mark_row_impl(y);
}

// ---- pixel pipeline --------------------------------------------------------------

__attribute__((always_inline)) inline uint16_t blend(uint16_t b, uint16_t f, int mode) {
  // Works on separate 5-bit channels so that no carry or borrow leaks into a neighbouring one.
  // Mode 0 averages, 1 adds, 2 subtracts the new colour and 3 adds a quarter of it, shifted before
  // adding: 31 contributes 7. The result has bit 15 clear, so the mask bit must be put in
  // afterwards.
  int br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
  int fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
  int r, g, bl;
  switch (mode) {
    case 0:
      r = (br + fr) >> 1;
      g = (bg + fg) >> 1;
      bl = (bb + fb) >> 1;
      break;
    case 1:
      r = std::min(br + fr, 31);
      g = std::min(bg + fg, 31);
      bl = std::min(bb + fb, 31);
      break;
    case 2:
      r = std::max(br - fr, 0);
      g = std::max(bg - fg, 0);
      bl = std::max(bb - fb, 0);
      break;
    default:
      r = std::min(br + (fr >> 2), 31);
      g = std::min(bg + (fg >> 2), 31);
      bl = std::min(bb + (fb >> 2), 31);
      break;
  }
  return uint16_t(r | g << 5 | bl << 10);
}

// One pixel through mask check, blending and mask set. The caller has
// checked the target bounds and clip.
inline void write_pixel(uint16_t* p, uint16_t colour, bool semi) {
  // The mask check looks at the pixel already there and must come before anything is written. Bit
  // 15 of the stored pixel comes from the mask setting alone, because both the blend and the plain
  // path drop the incoming bit 15.
  const uint16_t b = *p;
  if (g_mask_check_bit && (b & 0x8000)) return;
  uint16_t c = semi ? blend(b, colour, g_semi_trans_mode) : uint16_t(colour & 0x7FFF);
  if (g_mask_set_bit) c |= 0x8000;
  *p = c;
}

// Pixel write with bounds and clip, for primitives drawn point by point.
inline void put_checked(const RasterTarget& t, int x, int y, uint16_t colour, bool semi) {
  // The bounds are tested apart from the clip because a caller may hand in negative or far-off
  // coordinates, and the address below is formed from unsigned sizes.
  if (x < 0 || y < 0 || x >= t.width || y >= t.height) return;
  if (x < t.clip_x0 || x > t.clip_x1 || y < t.clip_y0 || y > t.clip_y1) return;
  write_pixel(t.pixels + size_t(y) * size_t(t.width) + size_t(x), colour, semi);
  mark_row(t, y);
}

// ---- texturing --------------------------------------------------------------------

struct TexPage {
  int page_x;
  int page_y;
  int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
  int clut_x;
  int clut_y;
};

TexPage tex_page(uint16_t texpage, uint16_t clut_x, uint16_t clut_y) {
  // The page corner and the CLUT position are brought inside VRAM here, so fetch can use the CLUT
  // row without masking it again. Depth 3 is treated as 15-bit.
  int depth = (texpage >> 7) & 3;
  return TexPage{(texpage & 15) * 64, (texpage & 16) ? 256 : 0, depth >= 2 ? 2 : depth, clut_x & 1023,
                 clut_y & 511};
}

__attribute__((always_inline)) inline uint16_t fetch(const TexPage& tp, int u, int v) {
  // The window replaces the masked bits of a coordinate with the offset's bits. With mask 2 and
  // offset 2, bit 4 is forced on: u = 5 becomes (5 & ~16) | 16 = 21.
  if (g_tw_mask_x | g_tw_mask_y) {
    u = (u & ~(g_tw_mask_x << 3)) | ((g_tw_mask_x & g_tw_off_x) << 3);
    v = (v & ~(g_tw_mask_y << 3)) | ((g_tw_mask_y & g_tw_off_y) << 3);
  }
  // Texels are read from the 1x VRAM whatever the target, so a texture looks the same at each
  // scale. Rows wrap at the bottom and columns at the right edge.
  const uint16_t* row = g_vram + size_t((tp.page_y + v) & 511) * kVramW;
  uint32_t index;
  switch (tp.depth) {
    case 0:
      // Four texels share a VRAM word, the leftmost in the low bits: u = 6 reads word 1 and shifts
      // it by 8. The 8-bit case packs two per word in the same order.
      index = (row[(tp.page_x + u / 4) & 1023] >> ((u & 3) * 4)) & 15;
      break;
    case 1:
      index = (row[(tp.page_x + u / 2) & 1023] >> ((u & 1) * 8)) & 255;
      break;
    default:
      return row[(tp.page_x + u) & 1023];
  }
  return g_vram[size_t(tp.clut_y) * kVramW + ((tp.clut_x + index) & 1023)];
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Bilinear fetch at float texel coordinates.
uint16_t fetch_bilinear(const TexPage& tp, float u, float v) {
  // The nearest texel is the one containing the point, and the neighbour on each axis is the one
  // on the side the point leans to. Weights are in 1/256. For u = 10.25 the fraction is 64, below
  // the centre at 128, so the neighbour is 9 with weight 64; for u = 10.75 it is 11, also with
  // weight 64. A neighbour therefore never outweighs the containing texel on its axis.
  const float fu = std::floor(u), fv = std::floor(v);
  int wu = int((u - fu) * 256.0f) - 128;
  int wv = int((v - fv) * 256.0f) - 128;
  int u0 = int(fu), v0 = int(fv), u1, v1;
  if (wu < 0) {
    u1 = u0 - 1;
    wu = 128 - int((u - fu) * 256.0f);
  } else {
    u1 = u0 + 1;
  }
  if (wv < 0) {
    v1 = v0 - 1;
    wv = 128 - int((v - fv) * 256.0f);
  } else {
    v1 = v0 + 1;
  }
  wu = std::min(wu, 128);
  wv = std::min(wv, 128);
  // Wrapping comes before clamping because the limits are expressed inside 0..255. The clamp is
  // skipped when a texture window is active, leaving the window in fetch to decide which texels
  // are reached.
  u0 &= 255;
  u1 &= 255;
  v0 &= 255;
  v1 &= 255;
  if (!(g_tw_mask_x | g_tw_mask_y)) {
    u0 = clampi(u0, g_uv_lim[0], g_uv_lim[2]);
    u1 = clampi(u1, g_uv_lim[0], g_uv_lim[2]);
    v0 = clampi(v0, g_uv_lim[1], g_uv_lim[3]);
    v1 = clampi(v1, g_uv_lim[1], g_uv_lim[3]);
  }
  const uint16_t t00 = fetch(tp, u0, v0);
  // Transparency follows the containing texel alone, so a filtered shape keeps the outline it
  // would have unfiltered.
  if (t00 == 0) return 0;
  const uint16_t t10 = fetch(tp, u1, v0), t01 = fetch(tp, u0, v1), t11 = fetch(tp, u1, v1);
  const uint16_t tx[4] = {t00, t10, t01, t11};
  int w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
  // Transparent neighbours lose their weight, and dividing by the remaining total renormalises the
  // rest. Without this, the edges of cut-out shapes would darken towards black.
  for (int i = 1; i < 4; ++i)
    if (tx[i] == 0) w[i] = 0;
  int total = 0, r = 0, g = 0, b = 0, m = 0;
  for (int i = 0; i < 4; ++i) {
    total += w[i];
    r += (tx[i] & 31) * w[i];
    g += ((tx[i] >> 5) & 31) * w[i];
    b += ((tx[i] >> 10) & 31) * w[i];
    if (tx[i] & 0x8000) m += w[i];
  }
  if (total == 0) return t00;
  uint16_t out = uint16_t((r / total) | (g / total) << 5 | (b / total) << 10);
  // The semi-transparency bit cannot be averaged, so it is set when texels carrying it hold at
  // least half of the remaining weight.
  if (2 * m >= total) out |= 0x8000;
  return out;
}

// Colour of a non-transparent texel; the caller blends only when its bit 15 is set.
inline uint16_t modulate(uint16_t texel, int mr, int mg, int mb) {
  // A factor of 16 is neutral and 31 nearly doubles: 20 * 31 >> 4 = 38, capped at 31. Bit 15 is
  // lost here, so callers must test the original texel for blending.
  int r = std::min(((texel & 31) * mr) >> 4, 31);
  int g = std::min((((texel >> 5) & 31) * mg) >> 4, 31);
  int b = std::min((((texel >> 10) & 31) * mb) >> 4, 31);
  return uint16_t(r | g << 5 | b << 10);
}

// Limits of the bilinear neighbours, so filtering never reaches outside the
// texels the primitive maps.
void finish_uv_lim(int umin, int umax, int vmin, int vmax) {
  // Coordinates are wrapped to 0..255 when sampled. A range that crosses a multiple of 256 is no
  // longer contiguous after wrapping, so it opens up to the full page: 250..260 gives 0..255,
  // while 256..300 gives 0..44.
  if ((umin >> 8) != (umax >> 8)) {
    umin = 0;
    umax = 255;
  } else {
    umin &= 255;
    umax &= 255;
  }
  if ((vmin >> 8) != (vmax >> 8)) {
    vmin = 0;
    vmax = 255;
  } else {
    vmin &= 255;
    vmax &= 255;
  }
  g_uv_lim[0] = umin;
  g_uv_lim[1] = vmin;
  g_uv_lim[2] = umax;
  g_uv_lim[3] = vmax;
}

void uv_lim_triangle(const int x[3], const int y[3], const int u[3], const int v[3]) {
  auto axis = [&](const int* t, int* lo, int* hi) {
    int mn = std::min({t[0], t[1], t[2]}), mx = std::max({t[0], t[1], t[2]});
    // a and b are the coordinate's change along x and along y, each scaled by twice the signed
    // triangle area. When exactly one is non-zero the texture runs along a screen axis, and g
    // takes its direction; dividing out the area's sign needs only the flip below.
    int64_t a = int64_t(t[0]) * (y[1] - y[2]) + int64_t(t[1]) * (y[2] - y[0]) + int64_t(t[2]) * (y[0] - y[1]);
    int64_t b = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) + int64_t(t[2]) * (x[1] - x[0]);
    int64_t g = a == 0 ? b : b == 0 ? a : 0;
    if (int64_t(x[1] - x[0]) * (y[2] - y[0]) < int64_t(y[1] - y[0]) * (x[2] - x[0])) g = -g;
    // The right and bottom edges are not drawn, so the coordinate reached there is not sampled and
    // is trimmed. For vertices (0,0), (16,0), (0,16) with u = 0, 16, 0, a is 256 and b is 0, so
    // the limits become 0..15. If u falls along the axis, the low end is the undrawn one. Slanted
    // mappings keep both ends.
    if (g > 0 && mn < mx) --mx;
    if (g < 0 && mn < mx) ++mn;
    *lo = mn;
    *hi = mx;
  };
  int umin, umax, vmin, vmax;
  axis(u, &umin, &umax);
  axis(v, &vmin, &vmax);
  finish_uv_lim(umin, umax, vmin, vmax);
}

void uv_lim_rect(int u0, int u1, int v0, int v1) {
  auto axis = [](int a, int b, int* lo, int* hi) {
    // The second coordinate is exclusive, in whichever direction the rectangle runs: 8 to 24
    // covers 8..23, and the mirrored 16 to 0 covers 16..1.
    int ext = b - a;
    if (ext > 0) --b;
    else if (ext < 0) ++b;
    *lo = std::min(a, b);
    *hi = std::max(a, b);
  };
  int umin, umax, vmin, vmax;
  axis(u0, u1, &umin, &umax);
  axis(v0, v1, &vmin, &vmax);
  finish_uv_lim(umin, umax, vmin, vmax);
}

// ---- triangles ----------------------------------------------------------------------

struct Vtx {
  // Position is in the pixels of the target being drawn and is rewritten for each pass; texture
  // coordinates and colours stay the same in all of them.
  int x, y;
  float u, v;      // texel coordinates
  float uq, vq, q; // the same weighted for perspective (q = 1 without)
  float r, g, b;   // 5-bit colour channels
  int cr, cg, cb;  // integer channels for gouraud
};

constexpr int64_t kOne32 = int64_t(1) << 32;

// x of an edge at row y in 32.32 fixed point, rounded up after subtracting 2^-21.
struct Edge {
  int64_t base;
  int64_t step;
  int ya;
  void setup(int xa, int ya_, int xb, int yb) {
    ya = ya_;
    const int h = yb - ya_;
    // Adding almost one before the shift rounds a fractional x up while leaving whole numbers
    // alone: 10 stays 10 and 10.5 becomes 11. With spans that include the left bound and exclude
    // the right one, triangles sharing an edge meet there without painting a column twice.
    base = int64_t(xa) * kOne32 + kOne32 - 2048;
    if (h <= 0) {
      step = 0;
      return;
    }
    int64_t d = int64_t(xb - xa) * kOne32;
    // The step is rounded away from zero, since integer division would truncate it: a slope of 1
    // over 3 rows becomes (2^32 + 2) / 3 = 1431655766. The small amount taken off the base keeps
    // such excess from pushing an exact column up to the next.
    if (d < 0) d -= h - 1;
    if (d > 0) d += h - 1;
    step = d / h;
  }
  int x_at(int y) const { return int((base + step * int64_t(y - ya)) >> 32); }
};

enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

// The flat colour matters only to flat triangles, and the page, raw, perspective and filter fields
// only to textured ones. Gouraud triangles take their colours from the vertices.
struct TriShade {
  Kind kind;
  uint16_t flat_colour;
  TexPage tp;
  bool raw;
  bool perspective;
  bool filter;
};

// Attribute values along an edge at row y (float interpolation).
struct EdgeAttr {
  float u, v, uq, vq, q, r, g, b;
  int cr, cg, cb;
};

inline EdgeAttr edge_attr(const Vtx& a, const Vtx& b, int y) {
  EdgeAttr e;
  const int h = b.y - a.y;
  // A flat edge takes its first vertex's values instead of dividing by zero. The integer channels
  // truncate the change towards zero from vertex a, so swapping a and b can alter the result by
  // one step.
  const float t = h != 0 ? float(y - a.y) / float(h) : 0.0f;
  e.u = a.u + (b.u - a.u) * t;
  e.v = a.v + (b.v - a.v) * t;
  e.uq = a.uq + (b.uq - a.uq) * t;
  e.vq = a.vq + (b.vq - a.vq) * t;
  e.q = a.q + (b.q - a.q) * t;
  e.r = a.r + (b.r - a.r) * t;
  e.g = a.g + (b.g - a.g) * t;
  e.b = a.b + (b.b - a.b) * t;
  e.cr = a.cr + int(float(b.cr - a.cr) * t);
  e.cg = a.cg + int(float(b.cg - a.cg) * t);
  e.cb = a.cb + int(float(b.cb - a.cb) * t);
  return e;
}

// Exact c_left + trunc(d (x - left) / w), stepped across a span.
struct ChannelStep {
  int q, rem, d_abs, sign, w, base;
  // Starts at first_offset pixels from the left end, so a clipped span continues the same ramp.
  // From 0 to 31 over width 10, offset 3 gives 93 / 10: q 9, remainder 3. The next pixel adds 31
  // to the remainder, giving q 12 and remainder 4, just as 124 / 10 does. The width must be at
  // least 1.
  void start(int left_value, int right_value, int width, int first_offset) {
    base = left_value;
    w = width;
    int d = right_value - left_value;
    sign = d < 0 ? -1 : 1;
    d_abs = d < 0 ? -d : d;
    int64_t n = int64_t(d_abs) * first_offset;
    q = int(n / w);
    rem = int(n % w);
  }
  int value() const { return clampi(base + sign * q, 0, 31); }
  void next() {
    rem += d_abs;
    // A loop and not a single test, because in a narrow span a channel can change by several
    // levels per pixel.
    while (rem >= w) {
      rem -= w;
      ++q;
    }
  }
};

// Eight 16-bit pixels blended channel by channel.
inline __m128i blend8(__m128i b, __m128i f, int mode) {
  // Must give the same result as the scalar blend for each mode, since one span can use both.
  // Channel sums reach at most 62 and differences at least -31, so signed 16-bit lanes hold them
  // and the signed min and max are valid.
  const __m128i m5 = _mm_set1_epi16(31);
  const __m128i br = _mm_and_si128(b, m5), bg = _mm_and_si128(_mm_srli_epi16(b, 5), m5),
                bb = _mm_and_si128(_mm_srli_epi16(b, 10), m5);
  const __m128i fr = _mm_and_si128(f, m5), fg = _mm_and_si128(_mm_srli_epi16(f, 5), m5),
                fb = _mm_and_si128(_mm_srli_epi16(f, 10), m5);
  __m128i r, g, bl;
  switch (mode) {
    case 0:
      r = _mm_srli_epi16(_mm_add_epi16(br, fr), 1);
      g = _mm_srli_epi16(_mm_add_epi16(bg, fg), 1);
      bl = _mm_srli_epi16(_mm_add_epi16(bb, fb), 1);
      break;
    case 1:
      r = _mm_min_epi16(_mm_add_epi16(br, fr), m5);
      g = _mm_min_epi16(_mm_add_epi16(bg, fg), m5);
      bl = _mm_min_epi16(_mm_add_epi16(bb, fb), m5);
      break;
    case 2:
      r = _mm_max_epi16(_mm_sub_epi16(br, fr), _mm_setzero_si128());
      g = _mm_max_epi16(_mm_sub_epi16(bg, fg), _mm_setzero_si128());
      bl = _mm_max_epi16(_mm_sub_epi16(bb, fb), _mm_setzero_si128());
      break;
    default:
      r = _mm_min_epi16(_mm_add_epi16(br, _mm_srli_epi16(fr, 2)), m5);
      g = _mm_min_epi16(_mm_add_epi16(bg, _mm_srli_epi16(fg, 2)), m5);
      bl = _mm_min_epi16(_mm_add_epi16(bb, _mm_srli_epi16(fb, 2)), m5);
      break;
  }
  return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(bl, 10));
}

// Texel channels times modulation channels (0-31 each), >> 4, capped at 31.
inline __m128i modulate8(__m128i tex, __m128i mr, __m128i mg, __m128i mb) {
  // The largest product is 31 * 31 = 961, so keeping only the low 16 bits of the multiplication
  // loses nothing.
  const __m128i m5 = _mm_set1_epi16(31);
  __m128i r = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(tex, m5), mr), 4), m5);
  __m128i g = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(tex, 5), m5), mg), 4), m5);
  __m128i b = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(tex, 10), m5), mb), 4), m5);
  return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
}

// A float attribute at eight pixels, truncated and clamped to 0..31 as 16-bit lanes.
inline __m128i channel8(float base, float delta, __m128 t0, __m128 t1) {
  const __m128 vb = _mm_set1_ps(base), vd = _mm_set1_ps(delta);
  __m128i a = _mm_cvttps_epi32(_mm_add_ps(vb, _mm_mul_ps(vd, t0)));
  __m128i b = _mm_cvttps_epi32(_mm_add_ps(vb, _mm_mul_ps(vd, t1)));
  // The pack narrows 32-bit lanes with signed saturation, so a value too large for 16 bits still
  // lands on the correct side of the clamp to 0..31.
  __m128i v = _mm_packs_epi32(a, b);
  return _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(31)), _mm_setzero_si128());
}

// The affine, unfiltered textured span eight pixels at a time; returns where
// the scalar loop takes over.
template <bool kShaded>
int tex_span8(const TriShade& sh, uint16_t* row, int x0, int x1, int left, float fw, const EdgeAttr& al, float du,
              float dv, float dr, float dg, float db, bool semi, int blend_mode, bool mask_check, uint16_t mask_set,
              bool raw, int mr, int mg, int mb) {
  const __m128 vfw = _mm_set1_ps(fw);
  const __m128 vu = _mm_set1_ps(al.u), vdu = _mm_set1_ps(du), vv = _mm_set1_ps(al.v), vdv = _mm_set1_ps(dv);
  const __m128i lane_lo = _mm_setr_epi32(0, 1, 2, 3), lane_hi = _mm_setr_epi32(4, 5, 6, 7);
  const __m128i m255 = _mm_set1_epi32(255);
  const __m128i vmr = _mm_set1_epi16(int16_t(mr)), vmg = _mm_set1_epi16(int16_t(mg)), vmb = _mm_set1_epi16(int16_t(mb));
  const __m128i bit15 = _mm_set1_epi16(int16_t(0x8000)), low15 = _mm_set1_epi16(0x7FFF);
  const __m128i vmask_set = _mm_set1_epi16(int16_t(mask_set));
  const __m128i zero = _mm_setzero_si128();
  int x = x0;
  // Only whole groups of eight inside the clipped span are handled, so nothing past x1 is touched;
  // up to seven pixels are left to the caller's loop.
  for (; x + 8 <= x1; x += 8) {
    // The position is recomputed from the span's left end for each group instead of being
    // accumulated. Accumulating a step would round differently from the scalar loop and show as a
    // seam where the two meet.
    const __m128i base = _mm_set1_epi32(x - left);
    const __m128 t0 = _mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(base, lane_lo)), vfw);
    const __m128 t1 = _mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(base, lane_hi)), vfw);
    alignas(16) int32_t us[8], vs[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(us),
                    _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(vu, _mm_mul_ps(vdu, t0))), m255));
    _mm_store_si128(reinterpret_cast<__m128i*>(us + 4),
                    _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(vu, _mm_mul_ps(vdu, t1))), m255));
    _mm_store_si128(reinterpret_cast<__m128i*>(vs),
                    _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(vv, _mm_mul_ps(vdv, t0))), m255));
    _mm_store_si128(reinterpret_cast<__m128i*>(vs + 4),
                    _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(vv, _mm_mul_ps(vdv, t1))), m255));
    alignas(16) uint16_t tx[8];
    // Texels are fetched one by one, since each may need its own VRAM and CLUT address; only the
    // arithmetic around them is vectorised.
    for (int i = 0; i < 8; ++i) tx[i] = fetch(sh.tp, us[i], vs[i]);
    const __m128i tex = _mm_load_si128(reinterpret_cast<const __m128i*>(tx));
    __m128i c;
    if (raw) {
      c = _mm_and_si128(tex, low15);
    } else if constexpr (kShaded) {
      c = modulate8(tex, channel8(al.r, dr, t0, t1), channel8(al.g, dg, t0, t1), channel8(al.b, db, t0, t1));
    } else {
      c = modulate8(tex, vmr, vmg, vmb);
    }
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    __m128i write = _mm_xor_si128(_mm_cmpeq_epi16(tex, zero), _mm_set1_epi16(-1));  // texel not 0
    // The arithmetic shift spreads the destination's bit 15 over its whole lane, so protected
    // pixels drop out of the write mask.
    if (mask_check) write = _mm_andnot_si128(_mm_srai_epi16(dst, 15), write);
    if (semi) {
      const __m128i b = _mm_srai_epi16(tex, 15);  // texels with bit 15 blend
      c = _mm_or_si128(_mm_and_si128(b, blend8(dst, c, blend_mode)), _mm_andnot_si128(b, c));
    }
    // Bit 15 is cleared before the mask setting goes in, so it does not depend on the texel. Lanes
    // outside the write mask then store back the destination value loaded above.
    c = _mm_or_si128(_mm_andnot_si128(bit15, c), vmask_set);
    const __m128i out = _mm_or_si128(_mm_and_si128(write, c), _mm_andnot_si128(write, dst));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), out);
  }
  return x;
}

// Textured pixels of one span. The attribute at pixel x is the left value
// plus (right - left) times (x - left) / width, in floats.
template <bool kShaded, bool kPersp, bool kFilter>
void tex_span(const RasterTarget& t, const TriShade& sh, uint16_t* row, int x0, int x1, int left, int width,
              const EdgeAttr& al, const EdgeAttr& ar) {
  const float fw = float(width);
  // Offset of the sample point for filtering: half a target pixel in texels, less one
  // sixty-fourth. It is 0.484375 at scale 1 and 0.109375 at scale 4. Unfiltered fetches do not use
  // it.
  const float off = 0.5f / float(std::max(t.scale, 1)) - 0.015625f;
  const float du = ar.u - al.u, dv = ar.v - al.v;
  const float duq = ar.uq - al.uq, dvq = ar.vq - al.vq, dq = ar.q - al.q;
  const float dr = ar.r - al.r, dg = ar.g - al.g, db = ar.b - al.b;
  const bool semi = g_semi_trans_enabled != 0;
  const int blend_mode = g_semi_trans_mode;
  const bool mask_check = g_mask_check_bit != 0;
  const uint16_t mask_set = g_mask_set_bit ? 0x8000 : 0;
  const bool raw = sh.raw;
  const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
  int x = x0;
  if constexpr (!kPersp && !kFilter) {
    // Eight pixels at a time with the same float operations as the loop
    // below, so both give identical pixels.
    x = tex_span8<kShaded>(sh, row, x0, x1, left, fw, al, du, dv, dr, dg, db, semi, blend_mode, mask_check,
                           mask_set, raw, mr, mg, mb);
  }
  for (; x < x1; ++x) {
    const float tx = float(x - left) / fw;
    float u = al.u + du * tx;
    float v = al.v + dv * tx;
    if constexpr (kPersp) {
      const float q = al.q + dq * tx;
      // The weighted coordinates and q are linear across the span, and their quotient gives the
      // true coordinate. From u = 0, q = 1 to u = 100, q = 0.5, halfway is 25 / 0.75 = 33.3
      // instead of the affine 50. When q is too small to divide by, the affine values above stay
      // in use.
      if (q > 1e-12f) {
        u = (al.uq + duq * tx) / q;
        v = (al.vq + dvq * tx) / q;
      }
    }
    uint16_t texel;
    if constexpr (kFilter) texel = fetch_bilinear(sh.tp, u + off, v + off);
    else texel = fetch(sh.tp, int(u) & 255, int(v) & 255);
    // Only a texel of exactly zero is transparent. The test uses the fetched value because a
    // visible texel may be modulated to black and must still be drawn.
    if (texel == 0) continue;
    uint16_t c;
    if (raw) {
      c = texel & 0x7FFF;
    } else if constexpr (kShaded) {
      const int cr = clampi(int(al.r + dr * tx), 0, 31);
      const int cg = clampi(int(al.g + dg * tx), 0, 31);
      const int cb = clampi(int(al.b + db * tx), 0, 31);
      c = modulate(texel, cr, cg, cb);
    } else {
      c = modulate(texel, mr, mg, mb);
    }
    uint16_t* p = row + x;
    const uint16_t dst = *p;
    if (mask_check && (dst & 0x8000)) continue;
    // Tests the texel and not c, whose bit 15 has already been removed. Texels without the bit are
    // drawn opaque even when semi-transparency is on.
    if (semi && (texel & 0x8000)) c = blend(dst, c, blend_mode);
    *p = uint16_t(c | mask_set);
  }
}

void span(const RasterTarget& t, const TriShade& sh, int y, int xl, int xr, const EdgeAttr& al, const EdgeAttr& ar) {
  const int left = xl;
  // The width is that of the unclipped span, so clipping does not shift or stretch the texture and
  // colour ramps. The minimum of 1 keeps the divisions by width defined.
  const int width = xr - xl > 0 ? xr - xl : 1;
  int x0 = std::max({xl, t.clip_x0, 0});
  int x1 = std::min({xr, t.clip_x1 + 1, t.width});
  if (x0 >= x1) return;
  uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
  // Placed after the empty-span return, so rows whose span is clipped away entirely are not
  // marked.
  mark_row(t, y);
  const bool semi_all = g_semi_trans_enabled != 0;
  switch (sh.kind) {
    case Kind::Flat: {
      // Without blending or mask checks the result does not depend on the old pixels, so the row
      // can be filled with one finished value.
      if (!semi_all && !g_mask_check_bit) {
        const uint16_t c = uint16_t((sh.flat_colour & 0x7FFF) | (g_mask_set_bit ? 0x8000 : 0));
        std::fill(row + x0, row + x1, c);
      } else {
        for (int x = x0; x < x1; ++x) write_pixel(row + x, sh.flat_colour, semi_all);
      }
      return;
    }
    case Kind::Gouraud: {
      ChannelStep r, g, b;
      r.start(al.cr, ar.cr, width, x0 - left);
      g.start(al.cg, ar.cg, width, x0 - left);
      b.start(al.cb, ar.cb, width, x0 - left);
      for (int x = x0; x < x1; ++x) {
        write_pixel(row + x, uint16_t(r.value() | g.value() << 5 | b.value() << 10), semi_all);
        r.next();
        g.next();
        b.next();
      }
      return;
    }
    default:
      break;
  }
  const bool shaded = sh.kind == Kind::ShadedTextured;
  // Bit 0 selects perspective, bit 1 shading and bit 2 filtering. Choosing the template once per
  // span keeps these tests out of the pixel loop, and the case numbers below must match the
  // template arguments.
  const int mode = (shaded ? 2 : 0) | (sh.perspective ? 1 : 0);
  switch (mode | (sh.filter ? 4 : 0)) {
    case 0: tex_span<false, false, false>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 1: tex_span<false, true, false>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 2: tex_span<true, false, false>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 3: tex_span<true, true, false>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 4: tex_span<false, false, true>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 5: tex_span<false, true, true>(t, sh, row, x0, x1, left, width, al, ar); break;
    case 6: tex_span<true, false, true>(t, sh, row, x0, x1, left, width, al, ar); break;
    default: tex_span<true, true, true>(t, sh, row, x0, x1, left, width, al, ar); break;
  }
}

void draw_triangle_target(const RasterTarget& t, const TriShade& sh, Vtx v[3]) {
  // Sorts the caller's array in place, so draw_triangle refills its copy before each target.
  // Vertices on the same row keep their given order.
  std::stable_sort(v, v + 3, [](const Vtx& a, const Vtx& b) { return a.y < b.y; });
  const Vtx& top = v[0];
  const Vtx& mid = v[1];
  const Vtx& bot = v[2];
  if (bot.y <= top.y) return;
  Edge e_long, e_top, e_bot;
  e_long.setup(top.x, top.y, bot.x, bot.y);
  e_top.setup(top.x, top.y, mid.x, mid.y);
  e_bot.setup(mid.x, mid.y, bot.x, bot.y);
  const bool attrs = sh.kind != Kind::Flat;
  // Rows run from the top vertex up to but not including the bottom one, so triangles stacked on a
  // shared row do not both draw it.
  const int y_begin = std::max(top.y, std::max(t.clip_y0, 0));
  const int y_end = std::min(bot.y, std::min(t.clip_y1 + 1, t.height));
  for (int y = y_begin; y < y_end; ++y) {
    // The short side switches edges at the middle vertex. If the top edge is flat, no row counts
    // as upper and the zero-height edge is never evaluated.
    const bool upper = y < mid.y;
    const int xl_long = e_long.x_at(y);
    const int xs = upper ? e_top.x_at(y) : e_bot.x_at(y);
    EdgeAttr a_long{}, a_short{};
    if (attrs) {
      a_long = edge_attr(top, bot, y);
      a_short = upper ? edge_attr(top, mid, y) : edge_attr(mid, bot, y);
    }
    // Which side the long edge is on is decided per row by comparing positions, and the attributes
    // swap together with the columns.
    if (xl_long <= xs) span(t, sh, y, xl_long, xs, a_long, a_short);
    else span(t, sh, y, xs, xl_long, a_short, a_long);
  }
}

// Rounds s * p / 65536 with halves away from zero.
inline int scale_precise(int s, int32_t p) {
  // Scaling happens before rounding, so sub-pixel detail survives in the larger image: at scale 2
  // the value 98304, which is 1.5, lands on 3.
  const double v = double(s) * double(p) / 65536.0;
  return int(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

void draw_triangle(const TriShade& sh, const Vtx in[3]) {
  if (g_vram) {
    // A fresh copy is needed for each pass because the target function reorders the vertices. The
    // precise positions are indexed in the original order, so reading them against a sorted array
    // would mix up corners.
    Vtx v[3] = {in[0], in[1], in[2]};
    draw_triangle_target(target_1x(), sh, v);
    if (g_hr) {
      const int s = g_scale;
      for (int i = 0; i < 3; ++i) {
        v[i] = in[i];
        // Only the scaled passes use the precise positions. The 1x pass above has already run with
        // the integer vertices, which keeps its pixels independent of them.
        if (g_precise_valid) {
          v[i].x = scale_precise(s, g_precise_x16[i]);
          v[i].y = scale_precise(s, g_precise_y16[i]);
        } else {
          v[i].x = s * in[i].x;
          v[i].y = s * in[i].y;
        }
      }
      draw_triangle_target(target_hires(), sh, v);
    }
    if (g_wide_cur) {
      const int s = g_scale;
      if (g_precise_valid) {
        for (int i = 0; i < 3; ++i) {
          v[i] = in[i];
          // Precise triangles are only shifted by the margin and base; the backdrop stretch is
          // applied only to triangles with integer positions.
          v[i].x = scale_precise(s, g_precise_x16[i]) + s * (g_wide_off - g_wide_cur_base);
          v[i].y = scale_precise(s, g_precise_y16[i]);
        }
      } else {
        const WideStretch st = wide_stretch();
        for (int i = 0; i < 3; ++i) {
          v[i] = in[i];
          v[i].x = s * wide_x(st.apply(in[i].x));
          v[i].y = s * in[i].y;
        }
      }
      draw_triangle_target(target_wide(), sh, v);
    }
  }
  // Cleared even when nothing was drawn, so one triangle's data cannot leak into the next.
  g_precise_valid = 0;
  g_perspective_valid = 0;
}

// Starts with a perspective weight of 1 and everything else at zero; callers fill in only the
// attributes their shading kind reads.
Vtx vtx(int x, int y) {
  Vtx v{};
  v.x = x;
  v.y = y;
  v.q = 1.0f;
  return v;
}

void set_colour15(Vtx& v, uint16_t c) {
  v.cr = c & 31;
  v.cg = (c >> 5) & 31;
  v.cb = (c >> 10) & 31;
  v.r = float(v.cr);
  v.g = float(v.cg);
  v.b = float(v.cb);
}

void set_colour24(Vtx& v, uint32_t c) {
  // Red is in the low byte, and each 8-bit channel keeps its top five bits, so 128 becomes the
  // neutral factor 16.
  v.cr = (c >> 3) & 31;
  v.cg = (c >> 11) & 31;
  v.cb = (c >> 19) & 31;
  v.r = float(v.cr);
  v.g = float(v.cg);
  v.b = float(v.cb);
}

bool collinear(int x0, int y0, int x1, int y1, int x2, int y2) {
  // The products are taken in 64 bits because large coordinate differences could overflow an int.
  return int64_t(x1 - x0) * (y2 - y0) == int64_t(y1 - y0) * (x2 - x0);
}

void textured_triangle(const int x[3], const int y[3], const int u[3], const int v[3], const uint32_t* c24,
                       uint16_t clut_x, uint16_t clut_y, uint16_t texpage, bool raw) {
  // A triangle without area never reaches draw_triangle, so the one-shot flags have to be cleared
  // here as well.
  if (collinear(x[0], y[0], x[1], y[1], x[2], y[2])) {
    g_precise_valid = 0;
    g_perspective_valid = 0;
    return;
  }
  TriShade sh{};
  sh.kind = c24 ? Kind::ShadedTextured : Kind::Textured;
  sh.tp = tex_page(texpage, clut_x, clut_y);
  sh.raw = raw;
  sh.filter = g_texture_filter != 0;
  sh.perspective = g_perspective_valid != 0;
  // The limits come from the 1x vertices and must be set before drawing, as the filtered fetch
  // reads them from shared state.
  if (sh.filter) uv_lim_triangle(x, y, u, v);
  Vtx vs[3];
  for (int i = 0; i < 3; ++i) {
    vs[i] = vtx(x[i], y[i]);
    const float q = sh.perspective ? g_perspective_q[i] : 1.0f;
    vs[i].q = q;
    vs[i].u = float(u[i]);
    vs[i].v = float(v[i]);
    // The weighting is done once per vertex; the span divides it out again for each pixel.
    vs[i].uq = float(u[i]) * q;
    vs[i].vq = float(v[i]) * q;
    if (c24) set_colour24(vs[i], c24[i]);
  }
  draw_triangle(sh, vs);
}

// ---- rectangles --------------------------------------------------------------------

void flat_rect_target(const RasterTarget& t, int x, int y, int w, int h, uint16_t colour) {
  if (w <= 0 || h <= 0) return;
  // Blending and mask checks depend on each old pixel, so this path goes through put_checked. The
  // plain case below can fill whole rows.
  if (g_mask_check_bit || g_semi_trans_enabled) {
    const int cx0 = std::max(x, t.clip_x0), cx1 = std::min(x + w - 1, t.clip_x1);
    for (int yy = y; yy < y + h; ++yy) {
      if (yy < t.clip_y0 || yy > t.clip_y1) continue;
      for (int xx = cx0; xx <= cx1; ++xx) put_checked(t, xx, yy, colour, g_semi_trans_enabled != 0);
    }
    return;
  }
  const int x0 = std::max({x, 0, t.clip_x0}), x1 = std::min({x + w, t.width, t.clip_x1 + 1});
  const int y0 = std::max({y, 0, t.clip_y0}), y1 = std::min({y + h, t.height, t.clip_y1 + 1});
  if (x0 >= x1 || y0 >= y1) return;
  const uint16_t c = uint16_t((colour & 0x7FFF) | (g_mask_set_bit ? 0x8000 : 0));
  for (int yy = y0; yy < y1; ++yy) {
    std::fill(t.pixels + size_t(yy) * t.width + x0, t.pixels + size_t(yy) * t.width + x1, c);
    mark_row(t, yy);
  }
}

inline uint16_t texel_colour(uint16_t texel) {
  return g_raw_texture ? uint16_t(texel & 0x7FFF) : modulate(texel, g_mod_r, g_mod_g, g_mod_b);
}

// A sprite or scaled sprite into one target. For column k the texel is
// u_of(k), for row i v_of(i); with filtering the float sample points.
template <class UCol, class VRow, class UF, class VF>
void textured_rect_target(const RasterTarget& t, int x, int y, int w, int h, const TexPage& tp, UCol u_of,
                          VRow v_of, UF uf_of, VF vf_of) {
  if (w <= 0 || h <= 0) return;
  const bool semi = g_semi_trans_enabled != 0;
  // Only the loop bounds are clipped. Texel lookups keep using the distance from the unclipped
  // corner, so a sprite cut at the left edge starts in the middle of its texture.
  const int cx0 = std::max({x, 0, t.clip_x0}), cx1 = std::min({x + w, t.width, t.clip_x1 + 1});
  const int cy0 = std::max({y, 0, t.clip_y0}), cy1 = std::min({y + h, t.height, t.clip_y1 + 1});
  if (cx0 >= cx1 || cy0 >= cy1) return;
  // Caching a row of texels is valid only when the drawing cannot change them. Texels come from
  // the 1x VRAM, so a 1x sprite that overlaps its own texture must fetch pixel by pixel. The width
  // limit is the size of the tables below; the hi-res image at scale 4 is exactly 4096 wide.
  const bool fast = !is_vram(t) && !g_texture_filter && (cx1 - cx0) <= 4096;
  if (fast) {
    static int ucol[4096];
    static uint16_t rowc[4096], rowt[4096];
    const int n = cx1 - cx0;
    for (int i = 0; i < n; ++i) ucol[i] = u_of(cx0 + i - x);
    // No real row matches -1, since the lookups yield 0..255. Later rows that map to the same
    // texel row reuse the tables, which at scale 4 saves three out of four rebuilds of a plain
    // sprite.
    int last_v = -1;
    for (int yy = cy0; yy < cy1; ++yy) {
      const int v = v_of(yy - y);
      if (v != last_v) {
        last_v = v;
        int last_u = -1;
        uint16_t tex = 0, col = 0;
        for (int i = 0; i < n; ++i) {
          if (ucol[i] != last_u) {
            last_u = ucol[i];
            tex = fetch(tp, last_u, v);
            col = tex ? texel_colour(tex) : 0;
          }
          // The texel is kept beside its finished colour because a colour of zero may belong to a
          // visible texel, and the blend bit survives only in the texel.
          rowt[i] = tex;
          rowc[i] = col;
        }
      }
      uint16_t* row = t.pixels + size_t(yy) * t.width;
      for (int i = 0; i < n; ++i) {
        if (rowt[i] == 0) continue;
        write_pixel(row + cx0 + i, rowc[i], semi && (rowt[i] & 0x8000));
      }
      mark_row(t, yy);
    }
    return;
  }
  for (int yy = cy0; yy < cy1; ++yy) {
    uint16_t* row = t.pixels + size_t(yy) * t.width;
    for (int xx = cx0; xx < cx1; ++xx) {
      const uint16_t tex =
          g_texture_filter ? fetch_bilinear(tp, uf_of(xx - x), vf_of(yy - y)) : fetch(tp, u_of(xx - x), v_of(yy - y));
      if (tex == 0) continue;
      write_pixel(row + xx, texel_colour(tex), semi && (tex & 0x8000));
    }
    mark_row(t, yy);
  }
}

void sprite_target(const RasterTarget& t, int x, int y, int w, int h, int u, int v, const TexPage& tp) {
  // Position and size are already in target pixels, so each texel covers s columns and rows: at
  // scale 2, column 5 shows texel u + 2.
  const int s = t.scale;
  const float o = 0.5f / float(std::max(s, 1)) - 0.015625f;
  textured_rect_target(
      t, x, y, w, h, tp, [=](int k) { return (u + k / s) & 255; }, [=](int i) { return (v + i / s) & 255; },
      [=](int k) { return float(u + k / s) + o; }, [=](int i) { return float(v + i / s) + o; });
}

void scaled_sprite_target(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                          const TexPage& tp) {
  if (w <= 0 || h <= 0) return;
  // The differences keep their sign, so a mirrored sprite needs no special case. The end
  // coordinates are never reached: 0 to 16 over 32 columns ends at 31 * 16 / 32 = 15.
  const int du = u1 - u0, dv = v1 - v0;
  const float o = 0.5f / float(std::max(t.scale, 1)) - 0.015625f;
  textured_rect_target(
      t, x, y, w, h, tp, [=](int k) { return (u0 + (du * k) / w) & 255; },
      [=](int i) { return (v0 + (dv * i) / h) & 255; },
      [=](int k) { return float(u0) + float(du) * float(k) / float(w) + o; },
      [=](int i) { return float(v0) + float(dv) * float(i) / float(h) + o; });
}

// ---- lines ----------------------------------------------------------------------------

void line_point(int x, int y, uint16_t colour) {
  const bool semi = g_semi_trans_enabled != 0;
  put_checked(target_1x(), x, y, colour, semi);
  if (g_hr) {
    const RasterTarget t = target_hires();
    // A 1x line point becomes a block of s by s pixels, so lines thicken with the scale instead of
    // being walked again at higher resolution. The wide pass shifts the block but does not stretch
    // it.
    const int s = g_scale;
    for (int j = 0; j < s; ++j)
      for (int i = 0; i < s; ++i) put_checked(t, s * x + i, s * y + j, colour, semi);
  }
  if (g_wide_cur) {
    const RasterTarget t = target_wide();
    const int s = g_scale, wx = s * wide_x(x);
    for (int j = 0; j < s; ++j)
      for (int i = 0; i < s; ++i) put_checked(t, wx + i, s * y + j, colour, semi);
  }
}

void draw_line(int x0, int y0, int x1, int y1, uint16_t c0, uint16_t c1, bool shaded) {
  if (!g_vram) return;
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  // The walk takes as many steps as the longer axis is long. The minimum of 1 lets a single-point
  // line divide safely.
  const int n = std::max(std::max(dx, dy), 1);
  const int r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
  const int dr = (c1 & 31) - r0, dg = ((c1 >> 5) & 31) - g0, db = ((c1 >> 10) & 31) - b0;
  int x = x0, y = y0;
  for (int k = 0;; ++k) {
    uint16_t c = c0;
    // Interpolated from the start colour at each point, so errors do not build up and the last
    // point, where k equals n, has exactly the end colour.
    if (shaded) c = uint16_t((r0 + k * dr / n) | (g0 + k * dg / n) << 5 | (b0 + k * db / n) << 10);
    line_point(x, y, c);
    // Tested after drawing, so both ends are painted and a line whose ends coincide still gives
    // one pixel.
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

inline uint32_t argb(uint16_t p) {
  uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  // Repeats the top three bits below the five, so the full range is reached: 31 becomes 255, 16
  // becomes 132 and 0 stays 0.
  r = (r << 3) | (r >> 2);
  g = (g << 3) | (g >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// Mirrors one raw 1x pixel into the hi-res image, bit 15 included, with no clip or mask check.
// Callers pass coordinates already wrapped into VRAM, so the remainders are never negative.
void hires_block(int x, int y, uint16_t pixel) {
  const int s = g_scale;
  for (int j = 0; j < s; ++j) {
    uint16_t* row = g_hr + size_t((s * y + j) % g_hr_h) * g_hr_w;
    for (int i = 0; i < s; ++i) row[(s * x + i) % g_hr_w] = pixel;
  }
}

}  // namespace

extern "C" {

void sw_renderer_init(uint16_t* vram) {
  // The buffer stays the caller's: it is kept as a pointer and not freed here. The scale, the
  // hi-res image and the wide surfaces are left as they are.
  g_vram = vram;
  g_clip_x1 = 0;
  g_clip_y1 = 0;
  g_clip_x2 = 1023;
  g_clip_y2 = 511;
  g_semi_trans_enabled = g_semi_trans_mode = 0;
  g_mask_set_bit = g_mask_check_bit = 0;
  g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
  g_mod_r = g_mod_g = g_mod_b = 16;
  g_raw_texture = 0;
  g_texture_filter = 0;
}

void sw_renderer_set_scale(int scale) {
  std::free(g_hr);
  g_hr = nullptr;
  // The surfaces were sized for the old scale. After this call the hi-res image is zero-filled and
  // no wide target is set; existing VRAM contents are not copied up.
  wide_free_all();
  scale = scale <= 0 ? 1 : scale > 4 ? 4 : scale;
  g_scale = scale;
  g_hr_w = kVramW;
  g_hr_h = kVramH;
  if (scale > 1) {
    g_hr = static_cast<uint16_t*>(std::calloc(size_t(kVramW * scale) * size_t(kVramH * scale), sizeof(uint16_t)));
    if (!g_hr) {
      // If the allocation fails, the renderer falls back to scale 1 with no hi-res image, so the
      // scale and buffer still agree. Callers should read the scale back instead of assuming their
      // request was met.
      g_scale = 1;
    } else {
      g_hr_w = kVramW * scale;
      g_hr_h = kVramH * scale;
    }
  }
}

int sw_renderer_scale(void) { return g_scale; }
void sw_set_texture_filter(int enable) { g_texture_filter = enable ? 1 : 0; }
int sw_texture_filter(void) { return g_texture_filter; }
void sw_set_semi_transparency(int enable, int mode) {
  g_semi_trans_enabled = enable;
  g_semi_trans_mode = mode & 3;
}
void sw_set_mask_bits(int set_bit, int check_bit) {
  g_mask_set_bit = set_bit;
  g_mask_check_bit = check_bit;
}
void sw_set_texture_window(uint32_t w) {
  g_tw_mask_x = w & 31;
  g_tw_mask_y = (w >> 5) & 31;
  g_tw_off_x = (w >> 10) & 31;
  g_tw_off_y = (w >> 15) & 31;
}
void sw_set_color_modulation(int r, int g, int b, int raw_texture) {
  g_raw_texture = raw_texture;
  // Drops to five bits, so 128 gives the neutral 16 and 255 gives 31.
  g_mod_r = r >> 3;
  g_mod_g = g >> 3;
  g_mod_b = b >> 3;
}
void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  g_precise_valid = valid ? 1 : 0;
  g_precise_x16[0] = x0;
  g_precise_y16[0] = y0;
  g_precise_x16[1] = x1;
  g_precise_y16[1] = y1;
  g_precise_x16[2] = x2;
  g_precise_y16[2] = y2;
}
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  g_perspective_q[0] = q0;
  g_perspective_q[1] = q1;
  g_perspective_q[2] = q2;
  g_perspective_valid = exact_draw::perspective_weights_usable(valid, q0, q1, q2) ? 1 : 0;
  // Counts accepted sets of weights, not triangles drawn: a triangle that later turns out to have
  // no area is included.
  if (g_perspective_valid) ++g_perspective_triangles;
}
uint32_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

void sw_set_draw_area(int x0, int y0, int x1, int y1) {
  // Each corner is clamped on its own and the order is not corrected. A right bound left of the
  // left one gives an empty area, in which primitives draw nothing to the 1x image.
  g_clip_x1 = clampi(x0, 0, 1023);
  g_clip_y1 = clampi(y0, 0, 511);
  g_clip_x2 = clampi(x1, 0, 1023);
  g_clip_y2 = clampi(y1, 0, 511);
}
void sw_get_draw_area(int* x0, int* y0, int* x1, int* y1) {
  if (x0) *x0 = g_clip_x1;
  if (y0) *y0 = g_clip_y1;
  if (x1) *x1 = g_clip_x2;
  if (y1) *y1 = g_clip_y2;
}
// Offsets are ignored here; the draw functions use vertex positions exactly as they are passed.
void sw_set_draw_offset(int, int) {}

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15) {
  TriShade sh{};
  sh.kind = Kind::Flat;
  sh.flat_colour = colour15;
  const Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  draw_triangle(sh, v);
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2) {
  TriShade sh{};
  sh.kind = Kind::Gouraud;
  Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  set_colour15(v[0], c0);
  set_colour15(v[1], c1);
  set_colour15(v[2], c2);
  draw_triangle(sh, v);
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
  // Plain textured triangles take the raw setting from the last colour modulation call, while the
  // shaded variant receives it as an argument.
  textured_triangle(x, y, u, v, nullptr, clut_x, clut_y, texpage, g_raw_texture != 0);
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw_texture) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
  const uint32_t c[3] = {c0, c1, c2};
  textured_triangle(x, y, u, v, c, clut_x, clut_y, texpage, raw_texture != 0);
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15) {
  draw_line(x0, y0, x1, y1, colour15, colour15, false);
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  draw_line(x0, y0, x1, y1, c0, c1, true);
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15) {
  if (!g_vram) return;
  flat_rect_target(target_1x(), x, y, w, h, colour15);
  if (g_hr) {
    const int s = g_scale;
    flat_rect_target(target_hires(), s * x, s * y, s * w, s * h, colour15);
  }
  if (g_wide_cur) {
    const int s = g_scale;
    const int r = g_wide_w - 2 * g_wide_off, base = g_wide_cur_base;
    // A rectangle that spans the whole area between the margins is taken as a full-screen fill and
    // widened to the surface edges. With base 0 and an area of 320, x = 0 and w = 320 qualifies.
    if (r > 0 && x <= base && x + w >= base + r) {
      // A rectangle over the whole 4:3 area covers the margins too.
      flat_rect_target(target_wide(), 0, s * y, s * g_wide_w, s * h, colour15);
      return;
    }
    const WideStretch st = wide_stretch();
    if (st.on) {
      // Both edges are mapped and the width is their difference. Rounding a scaled width
      // separately could open gaps between rectangles that touch at 1x.
      const int L = st.apply(x), R = st.apply(x + w);
      flat_rect_target(target_wide(), s * wide_x(L), s * y, s * (R - L), s * h, colour15);
    } else {
      flat_rect_target(target_wide(), s * wide_x(x), s * y, s * w, s * h, colour15);
    }
  }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage) {
  if (!g_vram) return;
  const TexPage tp = tex_page(texpage, clut_x, clut_y);
  // Computed once from the 1x size and shared by the passes, whose texture range is the same.
  if (g_texture_filter) uv_lim_rect(u, u + w, v, v + h);
  sprite_target(target_1x(), x, y, w, h, u, v, tp);
  if (g_hr) {
    const int s = g_scale;
    sprite_target(target_hires(), s * x, s * y, s * w, s * h, u, v, tp);
  }
  if (g_wide_cur) {
    const int s = g_scale;
    const WideStretch st = wide_stretch();
    // With the stretch off, R - L is simply w. With it on, the sprite no longer has a whole number
    // of pixels per texel and has to be drawn as a scaled one.
    const int L = st.apply(x), R = st.apply(x + w);
    if (st.on && (R - L) * s > 0 && h * s > 0)
      scaled_sprite_target(target_wide(), s * wide_x(L), s * y, (R - L) * s, h * s, u, v, u + w, v + h, tp);
    else
      sprite_target(target_wide(), s * wide_x(x), s * y, s * w, s * h, u, v, tp);
  }
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage) {
  if (!g_vram) return;
  const TexPage tp = tex_page(texpage, clut_x, clut_y);
  if (g_texture_filter) uv_lim_rect(u0, u1, v0, v1);
  scaled_sprite_target(target_1x(), x, y, w, h, u0, v0, u1, v1, tp);
  if (g_hr) {
    const int s = g_scale;
    if (s * w > 0 && s * h > 0) scaled_sprite_target(target_hires(), s * x, s * y, s * w, s * h, u0, v0, u1, v1, tp);
  }
  if (g_wide_cur) {
    const int s = g_scale;
    const WideStretch st = wide_stretch();
    const int L = st.apply(x), R = st.apply(x + w);
    if (st.on && (R - L) * s > 0 && h * s > 0)
      scaled_sprite_target(target_wide(), s * wide_x(L), s * y, (R - L) * s, h * s, u0, v0, u1, v1, tp);
    else
      scaled_sprite_target(target_wide(), s * wide_x(x), s * y, s * w, s * h, u0, v0, u1, v1, tp);
  }
}

void sw_fill_rect(int x, int y, int w, int h, uint16_t colour15) {
  // A fill writes its colour as given, bit 15 included, without regard to drawing area, mask bits
  // or blending. It updates the 1x and hi-res images but not the wide surfaces, which have their
  // own clear functions.
  if (!g_vram || w <= 0 || h <= 0) return;
  x &= 1023;
  y &= 511;
  for (int j = 0; j < h; ++j) {
    uint16_t* row = g_vram + size_t((y + j) & 511) * kVramW;
    for (int i = 0; i < w; ++i) row[(x + i) & 1023] = colour15;
  }
  gpu_vram_dirty_mark_rect(x, y, w, h);
  if (g_hr) {
    const int s = g_scale;
    for (int j = s * y; j < s * (y + h); ++j) {
      uint16_t* row = g_hr + size_t(j % g_hr_h) * g_hr_w;
      for (int i = 0; i < s * w; ++i) row[(s * x + i) % g_hr_w] = colour15;
    }
  }
}

void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
  if (!g_vram || w <= 0 || h <= 0) return;
  // A row of VRAM holds 1024 pixels, and the cap keeps the copy inside the row buffer.
  w = std::min(w, 1024);
  const int s = g_scale;
  uint16_t rowbuf[1024];
  uint16_t* block = nullptr;
  // Holds the hi-res pixels of one 1x source row, that is s rows of s * w. If it cannot be
  // allocated, the 1x copy still goes ahead and the hi-res image is left unchanged.
  if (g_hr) block = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * size_t(s) * size_t(s) * size_t(w)));
  const uint16_t mset = g_mask_set_bit ? 0x8000 : 0;
  for (int k = 0; k < h; ++k) {
    const int sy = (src_y + k) & 511, dy = (dst_y + k) & 511;
    // The whole source row is read before any of it is written, so a copy that overlaps itself
    // sideways works. Rows go from top to bottom, so a destination just below its source reads
    // rows this copy has already written.
    for (int i = 0; i < w; ++i) rowbuf[i] = g_vram[size_t(sy) * kVramW + ((src_x + i) & 1023)];
    if (block) {
      for (int j = 0; j < s; ++j) {
        const uint16_t* hrow = g_hr + size_t((s * sy + j) % g_hr_h) * g_hr_w;
        for (int i = 0; i < s * w; ++i) block[size_t(j) * s * w + i] = hrow[(s * ((src_x) & 1023) + i) % g_hr_w];
      }
    }
    for (int i = 0; i < w; ++i) {
      const int dx = (dst_x + i) & 1023;
      uint16_t* d = g_vram + size_t(dy) * kVramW + dx;
      // The mask bit of the 1x pixel decides for its whole hi-res block, which keeps the two
      // images in step. The copied pixel keeps its own bit 15 unless the mask setting forces it
      // on.
      if (g_mask_check_bit && (*d & 0x8000)) continue;
      *d = uint16_t(rowbuf[i] | mset);
      if (block) {
        for (int j = 0; j < s; ++j) {
          uint16_t* hrow = g_hr + size_t((s * dy + j) % g_hr_h) * g_hr_w;
          for (int b = 0; b < s; ++b) hrow[(s * dx + b) % g_hr_w] = uint16_t(block[size_t(j) * s * w + s * i + b] | mset);
        }
      }
    }
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(dy);
  }
  std::free(block);
}

void sw_vram_write(int x, int y, uint16_t pixel) {
  if (!g_vram) return;
  x &= 1023;
  y &= 511;
  // A raw store: neither the drawing area nor the mask bits apply.
  g_vram[size_t(y) * kVramW + x] = pixel;
  if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(y);
  if (g_hr) hires_block(x, y, pixel);
}

uint16_t sw_vram_read(int x, int y) { return g_vram ? g_vram[size_t(y & 511) * kVramW + (x & 1023)] : 0; }

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  if (!src || !g_vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(g_vram, src, sizeof(uint16_t) * kVramW * kVramH);
    gpu_vram_dirty_mark_all();
    if (g_hr && g_scale > 1) {
      const int s = g_scale;
      // Each 1x row is widened once and then copied s times. Without memory for the line, the
      // slower block writes give the same picture.
      uint16_t* line = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * size_t(g_hr_w)));
      for (int yy = 0; yy < kVramH; ++yy) {
        const uint16_t* vr = g_vram + size_t(yy) * kVramW;
        if (line) {
          for (int xx = 0; xx < kVramW; ++xx)
            for (int b = 0; b < s; ++b) line[s * xx + b] = vr[xx];
          for (int j = 0; j < s; ++j) std::memcpy(g_hr + size_t(s * yy + j) * g_hr_w, line, sizeof(uint16_t) * g_hr_w);
        } else {
          for (int xx = 0; xx < kVramW; ++xx) hires_block(xx, yy, vr[xx]);
        }
      }
      std::free(line);
    }
    return;
  }
  const int bx = x & 1023, by = y & 511;
  // Whole rows can be copied only when there is no hi-res image to keep up to date and the
  // rectangle does not cross a VRAM edge. Otherwise the loop below wraps each pixel.
  if (!g_hr && bx + w <= kVramW && by + h <= kVramH) {
    for (int j = 0; j < h; ++j)
      std::memcpy(g_vram + size_t(by + j) * kVramW + bx, src + size_t(j) * w, sizeof(uint16_t) * size_t(w));
    gpu_vram_dirty_mark_rect(bx, by, w, h);
    return;
  }
  for (int j = 0; j < h; ++j) {
    const int yy = (y + j) & 511;
    for (int i = 0; i < w; ++i) {
      const int xx = (x + i) & 1023;
      const uint16_t p = src[size_t(j) * w + i];
      g_vram[size_t(yy) * kVramW + xx] = p;
      if (g_hr) hires_block(xx, yy, p);
    }
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(yy);
  }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  if (!dst || !g_vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(dst, g_vram, sizeof(uint16_t) * kVramW * kVramH);
    return;
  }
  // Reads come from the 1x VRAM at any scale. The destination is tightly packed, w pixels per row,
  // and rectangles crossing an edge are unwrapped pixel by pixel.
  const int bx = x & 1023, by = y & 511;
  if (bx + w <= kVramW && by + h <= kVramH) {
    for (int j = 0; j < h; ++j)
      std::memcpy(dst + size_t(j) * w, g_vram + size_t(by + j) * kVramW + bx, sizeof(uint16_t) * size_t(w));
    return;
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) dst[size_t(j) * w + i] = g_vram[size_t((y + j) & 511) * kVramW + ((x + i) & 1023)];
}

int sw_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  if (!out || !g_vram || w <= 0 || h <= 0) return 0;
  for (int j = 0; j < h; ++j) {
    // The pitch is in bytes and may be larger than a row, so the row address is formed on a byte
    // pointer.
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(j) * pitch_bytes);
    const uint16_t* row = g_vram + size_t((y + j) & 511) * kVramW;
    for (int i = 0; i < w; ++i) o[i] = argb(row[(x + i) & 1023]);
  }
  return w * h;
}

int sw_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  // Without a hi-res image the output has 1x size. The returned pixel count tells the two cases
  // apart; otherwise the caller's buffer needs w * s by h * s pixels and a pitch to match.
  if (!g_hr || g_scale == 1) return sw_render_display(out, pitch_bytes, x, y, w, h);
  const int s = g_scale;
  if (!out || w <= 0 || h * s <= 0) return 0;
  for (int j = 0; j < h * s; ++j) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(j) * pitch_bytes);
    const uint16_t* row = g_hr + size_t((s * y + j) % g_hr_h) * g_hr_w;
    for (int i = 0; i < w * s; ++i) o[i] = argb(row[(s * x + i) % g_hr_w]);
  }
  return (w * s) * (h * s);
}


// ---- Native-wide surfaces

void sw_wide_configure(int wide_w, int wide_off) {
  if (wide_w <= 0) {
    wide_free_all();
    g_wide_w = 0;
    g_wide_off = 0;
    return;
  }
  // The width determines the row stride, so old surfaces cannot be kept. A change of margin alone
  // keeps them, with their pixels in the old position.
  if (wide_w != g_wide_w) wide_free_all();
  g_wide_w = wide_w;
  g_wide_off = wide_off;
}

void sw_wide_set_target(int base) {
  // Cleared first, so if no slot can be had the wide pass is off instead of drawing into the
  // previous frame buffer's surface.
  g_wide_cur = nullptr;
  if (g_wide_w > 0) {
    const int i = wide_slot(base, true);
    if (i >= 0) g_wide_cur = g_wide_surf[i];
  }
  g_wide_cur_base = base;
}

void sw_wide_disable_target(void) { g_wide_cur = nullptr; }

void sw_wide_clear(int base, int y, int h, uint16_t colour15) {
  // Creates the surface if this base has none yet, but does not make it the current target.
  const int i = wide_slot(base, true);
  if (i < 0) return;
  wide_fill_rows(g_wide_surf[i], y, h, 0, g_scale * g_wide_w, colour15);
}

void sw_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags) {
  const int i = wide_slot(base, true);
  if (i < 0) return;
  const int width = g_scale * g_wide_w, m = g_scale * g_wide_off;
  // Nothing is cleared when there are no margins or when they would meet in the middle. At scale 2
  // with width 426 and margin 53, bit 0 of the flags clears columns 0..105 and bit 1 columns
  // 746..851.
  if (m <= 0 || 2 * m >= width) return;
  if (flags & 1) wide_fill_rows(g_wide_surf[i], y, h, 0, m, colour15);
  if (flags & 2) wide_fill_rows(g_wide_surf[i], y, h, width - m, width, colour15);
}

int sw_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h) {
  // Looks up without creating, so a base that was never drawn returns 0 and uses no slot.
  const int i = wide_slot(base, false);
  const int s = g_scale;
  if (!out || i < 0 || g_wide_w <= 0 || h * s <= 0) return 0;
  const int width = s * g_wide_w, rows = kVramH * s;
  for (int j = 0; j < h * s; ++j) {
    // Rows outside the surface repeat the first or last row instead of wrapping as the VRAM
    // display does.
    const int r = std::clamp(s * y + j, 0, rows - 1);
    const uint16_t* src = g_wide_surf[i] + size_t(r) * width;
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(j) * pitch_bytes);
    for (int k = 0; k < width; ++k) o[k] = argb(src[k]);
  }
  return width * h * s;
}

int sw_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base) {
  const int i = wide_slot(base, false);
  const int s = g_scale;
  if (!out || i < 0 || g_wide_w <= 0) return 0;
  const int w = s * g_wide_w, h = kVramH * s;
  // The capacity is in pixels. If it is too small nothing is written, and the width and height
  // outputs stay untouched.
  if (int64_t(capacity) < int64_t(w) * h) return 0;
  const uint16_t* src = g_wide_surf[i];
  for (size_t k = 0; k < size_t(w) * size_t(h); ++k) out[k] = argb(src[k]);
  if (width) *width = w;
  if (height) *height = h;
  return w * h;
}

int sw_wide_width(void) { return g_wide_w; }

void sw_wide_emit_tile(int row0, int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       uint32_t colour24, int semi_enable, int semi_mode, int raw) {
  if (!g_wide_cur) return;
  // These assignments overwrite the shared modulation, raw and blending settings and are not
  // undone, so the core's settings must be sent again before a later primitive relies on them.
  g_mod_r = int(colour24 & 255) >> 3;
  g_mod_g = int(colour24 >> 11) & 31;
  g_mod_b = int(colour24 >> 19) & 31;
  g_raw_texture = raw;
  g_semi_trans_enabled = semi_enable;
  g_semi_trans_mode = semi_mode & 3;
  const int s = g_scale;
  RasterTarget t = target_wide();
  // The tile is clipped to 240 rows from row0 instead of the drawing area. Only this local target
  // is changed, so the drawing area itself stays as set.
  t.clip_y0 = s * row0;
  t.clip_y1 = s * (row0 + 240) - 1;
  sprite_target(t, s * wide_x(x), s * y, 16 * s, 16 * s, u, v, tex_page(texpage, clut_x, clut_y));
}

}  // extern "C"
