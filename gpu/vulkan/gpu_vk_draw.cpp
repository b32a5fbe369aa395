// The Vulkan back end's drawing: the state and draw slots of VK_BACKEND, the
// two vertex rings (untextured and textured) and their batches, the stencil
// choices, line quads, the read-after-write pack test, fills and copies, all
// recorded into the one work command buffer on the internal target at
// scale S; and the mirror of each flushed batch (and of band-wide flat
// rectangles) into the current native-wide surface, over the surfaces of
// gpu_vk_wide.cpp. Below it: memory, pipelines, the surfaces, counters and
// the coherence module (which flushes the batches in turn).
//
// State: the drawing settings the core sends, each ring's key and batch
// box, the textured batch's runs (one specialised program each) and
// semi-transparent primitives with their layers, the batch counters.
// Invariants: vertices below a ring's base belong to recorded commands and
// are not rewritten before the GPU sync; outside a slot at most one batch
// holds vertices (queuing into one flushes the other); primitives of one
// layer are apart, and each overlapping pair lies in layers of their order
// (batches of modes 1 and 3 blend in the blender, in order, without
// layers);
// stencil bit 0 of the internal target equals its alpha (the mask
// bit), because every draw writes both from the same rule. Every colour
// written is a whole 5-bit step (k * 8 / 255), so blending and packing give
// the software rasteriser's words. Emulation thread only; queuing allocates
// nothing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/software/gpu_draw_hull.h"
#include "gpu/software/gpu_exact_draw_state.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "gpu/vulkan/gpu_vk_wide.h"
#include "gpu/software/gpu_wide_rules.h"

VkVramRect s_pack_dirty = {0, 0, 0, 0, 0};
int s_gpu_dirty = 0;
uint64_t s_vk_batches = 0, s_vk_draws = 0, s_vk_passes = 0;

namespace {

struct GeoVertex {
  float x, y, r, g, b, a;
};
static_assert(sizeof(GeoVertex) == kVkVertexBytes, "untextured vertex stride");

// e[] carries the whole triangle for the exact path (e[0] its kind: 0
// untextured Gouraud, 2 textured, 4 textured with perspective), or e[0] = -1
// for the driver-interpolated path (rectangles, sub-pixel vertices,
// filtering): sorted positions ax ay bx by cx cy and qa at e[1..7], the
// 5-bit colours with qb and qc at e[8..19], texture coordinates at e[20..25].
struct TexVertex {
  float x, y, u, v, r, g, b, one, tpx, tpy, cx, cy, depth, raw, lim[4], q;
  float e[26];
};
static_assert(sizeof(TexVertex) == kVkTexVertexBytes, "textured vertex stride");

struct TexPush {
  float shift, xoff, xhalf;
  int32_t semipass, maskset, filter_on;
  float uv_bias;
  int32_t scale;
  int32_t twin[4];
};
static_assert(sizeof(TexPush) == 48, "textured push constants");

constexpr uint32_t kRingVerts = static_cast<uint32_t>(kVkVbufBytes / kVkVertexBytes);
constexpr uint32_t kTexRingVerts = static_cast<uint32_t>(kVkTbufBytes / kVkTexVertexBytes);

exact_draw::State s_ds;

struct GeoKey {
  int semi, mask_set, mask_check;
};
GeoKey s_gkey;
VkVramRect s_gbox;

struct TexKey {
  int semi, mask_set, mask_check, filter, twin[4];
};
TexKey s_tkey;
// Whether the pending textured batch blends in the blender (fixed_blend at
// its start): such a batch keeps no semi-transparent boxes, so its flush
// must not take the layered path even if the native-wide state changed.
bool s_tfixed = false;
VkVramRect s_tbox;  // what the pending textured batch may write
// Semi-transparent primitives of the pending textured batch: box (grown by
// a pixel), vertices (from the batch's first), the run they belong to and
// their layer, one above the highest layer of the earlier ones they overlap
// (0 when none). The layers are drawn in order, each blending over a copy
// of the target taken after the one before: overlapping primitives blend
// in their order, and apart ones share a pass.
struct SemiPrim {
  VkVramRect box;
  uint32_t first, count;
  int run, layer;
};
constexpr int kSemiBoxes = 64;
constexpr int kLayers = 8;
SemiPrim s_semi[kSemiBoxes];
int s_nsemi = 0;

// Runs of the pending textured batch that share one specialised program:
// the kind of primitive (e[0]), its texture depth and shading (see
// get_tex_pipeline). Offsets from the batch's first vertex.
struct Run {
  uint32_t first, count;
  int kind, depth, shade;
};
constexpr int kRuns = 256;
Run s_runs[kRuns];
int s_nruns = 0;

// The layer a new semi-transparent box joins the pending batch in, or -1
// when it cannot join (no room, too many layers, or an overlap while a
// native-wide surface is current: its copy of the batch blends in one pass).
int semi_layer(const VkVramRect& r) {
  if (s_nsemi >= kSemiBoxes) return -1;
  int layer = 0;
  for (int i = 0; i < s_nsemi; ++i) {
    const VkVramRect& b = s_semi[i].box;
    if (r.x0 <= b.x1 && b.x0 <= r.x1 && r.y0 <= b.y1 && b.y0 <= r.y1)
      layer = std::max(layer, s_semi[i].layer + 1);
  }
  if (layer >= kLayers || (layer > 0 && s_wide_cur >= 0)) return -1;
  return layer;
}

inline float step5(int c5) { return static_cast<float>(c5 * 8) / 255.0f; }

// Whether a semi-transparent batch of this mode blends in the fixed-function
// blender: modes 1 and 3 add whole 5-bit steps, which 8-bit channels hold
// exactly up to 31's 248 (a clamp pass brings saturated sums back to 248),
// and the blender keeps the primitives' order, so overlapping ones need
// neither a copy of the target nor layers. Not while a native-wide surface
// is current: its mirror of the batch blends from its own copy.
bool fixed_blend(int semi) {
  return (semi == 1 || semi == 3) && s_vk_dual_src && s_wide_cur < 0;
}

// Clips to the draw area and VRAM and unites with the pack-dirty rectangle.
void mark_drawn(int x0, int y0, int x1, int y1) {
  x0 = std::max({x0, s_da_x1, 0});
  y0 = std::max({y0, s_da_y1, 0});
  x1 = std::min({x1, s_da_x2, 1023});
  y1 = std::min({y1, s_da_y2, 511});
  if (x0 <= x1 && y0 <= y1) vk_rect_grow(&s_pack_dirty, x0, y0, x1, y1);
}

// Stencil mode and reference for the primitive's own pixels, and for the
// pixels that receive a set mask bit from their source.
void stencil_prim(int mask_set, int mask_check, int* mode, uint32_t* ref) {
  if (mask_check) {
    *mode = mask_set ? 2 : 1;
    *ref = 0;
  } else {
    *mode = 0;
    *ref = static_cast<uint32_t>(mask_set);
  }
}
void stencil_mask_bit(int mask_check, int* mode, uint32_t* ref) {
  *mode = mask_check ? 2 : 0;
  *ref = mask_check ? 0 : 1;
}

float shift() { return 0.5f / static_cast<float>(s_scale) - 1.0f / 64.0f; }

int cur_semi() { return s_ds.semi_on ? s_ds.semi_mode : -1; }

// Steps 1 and 2 of queuing an untextured primitive: uploads and the
// textured batch first, then the key.
void geo_key() {
  flush_cpu_upload();
  flush_tex_batch();
  const int semi = cur_semi();
  if (s_vcount && (s_gkey.semi != semi || s_gkey.mask_set != s_ds.mask_set ||
                   s_gkey.mask_check != s_ds.mask_check))
    flush_geometry();
  if (!s_vcount) s_gkey = GeoKey{semi, s_ds.mask_set, s_ds.mask_check};
}

void put_geo(float x, float y, const float c[3]) {
  GeoVertex* v = reinterpret_cast<GeoVertex*>(s_vmap) + s_vbase + s_vcount;
  *v = GeoVertex{x, y, c[0], c[1], c[2], s_gkey.mask_set ? 1.0f : 0.0f};
  ++s_vcount;
  vk_rect_grow(&s_gbox, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
            static_cast<int>(std::ceil(x)), static_cast<int>(std::ceil(y)));
}

void geo_room(uint32_t n) {
  if (s_vbase + s_vcount + n > kRingVerts) {
    flush_geometry();
    if (s_vbase + n > kRingVerts) vk_gpu_sync_internal();
  }
}

void c15_steps(uint16_t c, float out[3]) {
  out[0] = step5(c & 31);
  out[1] = step5((c >> 5) & 31);
  out[2] = step5((c >> 10) & 31);
}

void exact_triangle(int kind, const int xi[3], const int yi[3], const int c5[3][3],
                    const int* u, const int* v, int raw, int clut_x, int clut_y, int texpage);
void untextured(const float* x, const float* y, const float (*col)[3], int n,
                bool untextured_ring = false);

void queue_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                    uint16_t c2) {
  // Flat and Gouraud triangles on whole-pixel vertices take the exact path,
  // on the textured ring: the software rasteriser's coverage (the driver's
  // gains or loses a pixel where a shallow edge ends a row close to a whole
  // column) and its colour steps.
  if (!s_ds.precise_valid && s_ready && s_tmap) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const uint16_t c[3] = {c0, c1, c2};
    int c5[3][3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) c5[i][k] = (c[i] >> (5 * k)) & 31;
    exact_triangle(0, x, y, c5, nullptr, nullptr, 1, 0, 0, 0);
    s_ds.persp_valid = 0;
    return;
  }
  float x[3] = {float(x0), float(x1), float(x2)}, y[3] = {float(y0), float(y1), float(y2)};
  if (s_ds.precise_valid)
    for (int i = 0; i < 3; ++i) {
      x[i] = s_ds.px[i];
      y[i] = s_ds.py[i];
    }
  float col[3][3];
  c15_steps(c0, col[0]);
  c15_steps(c1, col[1]);
  c15_steps(c2, col[2]);
  untextured(x, y, col, 3);
  s_ds.precise_valid = 0;
  s_ds.persp_valid = 0;
}

void line_quad(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  const float dx = float(x1 - x0), dy = float(y1 - y0);
  const float len2 = dx * dx + dy * dy;
  float nx = 0.5f, ny = 0.5f;
  if (len2 > 0.0001f) {
    const float k = 0.5f / std::sqrt(len2);
    nx = -dy * k;
    ny = dx * k;
  }
  float a[3], b[3];
  c15_steps(c0, a);
  c15_steps(c1, b);
  const float fx0 = float(x0), fy0 = float(y0), fx1 = float(x1), fy1 = float(y1);
  const float x[6] = {fx0 + nx, fx1 + nx, fx1 - nx, fx0 + nx, fx1 - nx, fx0 - nx};
  const float y[6] = {fy0 + ny, fy1 + ny, fy1 - ny, fy0 + ny, fy1 - ny, fy0 - ny};
  const float col[6][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {b[0], b[1], b[2]},
                           {a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {a[0], a[1], a[2]}};
  untextured(x, y, col, 6);
}

using exact_draw::Page;
using exact_draw::decode_page;

// Flushes and packs when the primitive samples pixels drawn since the last
// pack.
void read_after_write(const Page& p, int clut_x, int clut_y) {
  const VkVramRect& k = s_pack_dirty;
  if (!k.valid ||
      !exact_draw::box_meets_sampled(k.x0, k.y0, k.x1, k.y1, p.x, p.y, p.depth, clut_x, clut_y))
    return;
  flush_tex_batch();
  if (s_ready && s_pack_dirty.valid) pack_flush();
}

// Steps shared by everything queued on the textured ring: uploads and the
// untextured batch first, the read-after-write test for a textured page,
// the batch key, the semi-transparent boxes and room for n vertices.
// Answers where the n vertices go.
TexVertex* tex_enter(int x0, int y0, int x1, int y1, uint32_t n, const Page* p, int clut_x,
                     int clut_y, int kind, int shade = 2) {
  flush_geometry();
  flush_cpu_upload();
  if (p) read_after_write(*p, clut_x, clut_y);
  const int semi = cur_semi();
  const TexKey key{semi, s_ds.mask_set, s_ds.mask_check, s_texfilter,
                   {s_ds.twin[0], s_ds.twin[1], s_ds.twin[2], s_ds.twin[3]}};
  const VkVramRect semi_box{1, x0 - 1, y0 - 1, x1 + 1, y1 + 1};
  if (s_tcount) {
    // Semi-transparent primitives of one mode share a batch, in layers.
    const bool same = s_tkey.semi == semi && s_tkey.mask_set == key.mask_set &&
                      s_tkey.mask_check == key.mask_check && s_tkey.filter == key.filter &&
                      std::memcmp(s_tkey.twin, key.twin, sizeof key.twin) == 0;
    if (!same || (semi >= 0 && !s_tfixed && semi_layer(semi_box) < 0))
      flush_tex_batch();
  }
  const int depth = p && kind != 0 && kind != 1 ? p->depth : 0;
  const auto same_run = [&](const Run& r) {
    return r.kind == kind && r.depth == depth && r.shade == shade;
  };
  const bool new_run = !s_tcount || !same_run(s_runs[s_nruns - 1]);
  if (new_run && s_tcount && s_nruns == kRuns) flush_tex_batch();
  if (s_tbase + s_tcount + n > kTexRingVerts) {
    flush_tex_batch();
    if (s_tbase + n > kTexRingVerts) vk_gpu_sync_internal();
  }
  if (!s_tcount) {
    s_tkey = key;
    s_tfixed = fixed_blend(semi);
    s_nruns = 0;
    s_nsemi = 0;
  }
  if (!s_nruns || !same_run(s_runs[s_nruns - 1]))
    s_runs[s_nruns++] = Run{s_tcount, 0, kind, depth, shade};
  s_runs[s_nruns - 1].count += n;
  if (semi >= 0 && !s_tfixed) {
    const int layer = std::max(semi_layer(semi_box), 0);  // an empty batch has room
    s_semi[s_nsemi++] = SemiPrim{semi_box, s_tcount, n, s_nruns - 1, layer};
  }
  TexVertex* out = reinterpret_cast<TexVertex*>(s_tmap) + s_tbase + s_tcount;
  s_tcount += n;
  vk_rect_grow(&s_tbox, x0, y0, x1, y1);
  mark_drawn(x0, y0, x1, y1);
  s_gpu_dirty = 1;
  return out;
}

// Untextured triangles (n = 3: sub-pixel vertices) or quads (n = 6: lines,
// rectangles) with the driver's coverage and interpolation. Opaque ones go
// on the untextured ring (and every one when untextured_ring is set). Ones
// that blend go on the textured ring, whose program blends from the copy of
// the target on whole 5-bit steps as the software rasteriser does:
// fixed-function blending of the 8-bit channels would leave values between
// steps for the next overlapping blend to carry on.
void untextured(const float* x, const float* y, const float (*col)[3], int n,
                bool untextured_ring) {
  if (untextured_ring || cur_semi() < 0 || !s_ready || !s_tmap) {
    geo_key();
    if (!s_ready || !s_vmap) return;
    geo_room(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) put_geo(x[i], y[i], col[i]);
    return;
  }
  const float x0 = *std::min_element(x, x + n), x1 = *std::max_element(x, x + n);
  const float y0 = *std::min_element(y, y + n), y1 = *std::max_element(y, y + n);
  TexVertex* out = tex_enter(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                             static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1)),
                             static_cast<uint32_t>(n), nullptr, 0, 0, 1);
  for (int i = 0; i < n; ++i) {
    out[i] = TexVertex{};
    out[i].x = x[i];
    out[i].y = y[i];
    out[i].r = col[i][0];
    out[i].g = col[i][1];
    out[i].b = col[i][2];
    out[i].one = 1.0f;
    out[i].e[0] = 1.0f;
  }
}

// One textured primitive of three vertices interpolated by the driver;
// limits given (rectangles) or worked out here (triangles, with the
// coordinate adjustment).
void textured_primitive(const float x[3], const float y[3], const int xi[3], const int yi[3],
                        int u[3], int v[3], const float col[3][3], int raw, int clut_x,
                        int clut_y, int texpage, const glr::UvLimits* given) {
  glr::UvLimits lim;
  if (given) {
    lim = *given;
  } else {
    lim = glr::uv_limits_triangle(xi, yi, u, v);
    for (int i = 0; i < 3; ++i) {
      u[i] += lim.du;
      v[i] += lim.dv;
    }
  }
  const Page p = decode_page(texpage);
  int x0 = std::min({xi[0], xi[1], xi[2]}), x1 = std::max({xi[0], xi[1], xi[2]});
  int y0 = std::min({yi[0], yi[1], yi[2]}), y1 = std::max({yi[0], yi[1], yi[2]});
  if (s_ds.precise_valid) {
    ++x1;
    ++y1;
  }
  TexVertex* out = tex_enter(x0, y0, x1, y1, 3, &p, clut_x, clut_y, -1);
  for (int i = 0; i < 3; ++i) {
    out[i] = TexVertex{x[i],
                       y[i],
                       float(u[i]),
                       float(v[i]),
                       col[i][0],
                       col[i][1],
                       col[i][2],
                       1.0f,
                       float(p.x),
                       float(p.y),
                       float(clut_x),
                       float(clut_y),
                       float(p.depth),
                       float(raw ? 1 : 0),
                       {float(lim.u_min), float(lim.v_min), float(lim.u_max), float(lim.v_max)},
                       s_ds.persp_valid ? s_ds.q[i] : 0.0f,
                       {}};
    out[i].e[0] = -1.0f;
  }
}

// A triangle on the exact path (kind 0 untextured Gouraud, 2 textured, 4
// textured with perspective): its widened hull, every vertex carrying the
// whole triangle; c5 holds 5-bit colours. Nothing is drawn for a triangle
// without area.
void exact_triangle(int kind, const int xi[3], const int yi[3], const int c5[3][3],
                    const int* u, const int* v, int raw, int clut_x, int clut_y, int texpage) {
  const int x0 = std::min({xi[0], xi[1], xi[2]}), x1 = std::max({xi[0], xi[1], xi[2]});
  const int y0 = std::min({yi[0], yi[1], yi[2]}), y1 = std::max({yi[0], yi[1], yi[2]});
  if (x0 >= x1 || y0 >= y1) return;
  const bool collinear =
      int64_t(xi[1] - xi[0]) * (yi[2] - yi[0]) == int64_t(yi[1] - yi[0]) * (xi[2] - xi[0]);
  if (collinear) return;
  // Pixels sample the triangle at their corner (x / S, y / S): the tight
  // shape holds every sample the program may keep, mostly as one triangle.
  draw_hull::Point h[10];
  int k = draw_hull::triangle_cover_tight(xi, yi, h);
  // A vertex outside the target sends the driver's whole draw through its
  // clipping stage, many times slower than its plain path: the hull is cut
  // to the target first (coverage is the fragment program's anyway). The
  // bounds keep every pixel's sample point (x / S in VRAM pixels) inside and
  // every vertex strictly within the clip volume.
  // A native-wide surface draws the same vertices with its own, wider x
  // mapping: only rows are cut then.
  const float e = 0.25f / static_cast<float>(s_scale);
  const bool cut_x = s_wide_cur < 0;
  const float xlo = cut_x ? -e : -1e6f, xhi = cut_x ? 1024.0f - 3 * e : 1e6f;
  bool out_of_target = false;
  for (int i = 0; i < k; ++i)
    out_of_target = out_of_target || h[i].x < xlo || h[i].y < 0.0f || h[i].x > xhi ||
                    h[i].y > 511.0f;
  if (out_of_target) k = draw_hull::clip_to_rect(h, k, xlo, -e, xhi, 512.0f - 3 * e, h);
  if (k < 3) return;
  const Page p = kind ? decode_page(texpage) : Page{0, 0, 2};
  // Texels as they are when raw or when every colour is 16 (modulation by
  // 16 gives the texel back); one colour when the three are equal (for
  // untextured ones too: a flat triangle skips the colour steps).
  bool same = true, neutral = true;
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) {
      same = same && c5[i][c] == c5[0][c];
      neutral = neutral && c5[i][c] == 16;
    }
  const int shade = !kind ? (same ? 1 : 2) : raw || neutral ? 0 : same ? 1 : 2;
  TexVertex* out = tex_enter(x0, y0, x1 - 1, y1 - 1, uint32_t(3 * (k - 2)), kind ? &p : nullptr,
                             clut_x, clut_y, kind, shade);
  TexVertex proto{};
  proto.tpx = float(p.x);
  proto.tpy = float(p.y);
  proto.cx = float(clut_x);
  proto.cy = float(clut_y);
  proto.depth = float(p.depth);
  proto.raw = float(raw ? 1 : 0);
  proto.one = 1.0f;
  int idx[3];
  draw_hull::sort_by_y(idx, yi);
  proto.e[0] = float(kind);
  for (int j = 0; j < 3; ++j) {
    const int i = idx[j];
    static const int kPos[3] = {1, 3, 5};
    static const int kQ[3] = {7, 11, 15};
    proto.e[kPos[j]] = float(xi[i]);
    proto.e[kPos[j] + 1] = float(yi[i]);
    proto.e[kQ[j]] = kind == 4 ? s_ds.q[i] : 1.0f;
    for (int c = 0; c < 3; ++c) proto.e[8 + 4 * j + c] = float(c5[i][c]);
    if (u) {
      proto.e[20 + 2 * j] = float(u[i]);
      proto.e[21 + 2 * j] = float(v[i]);
    }
  }
  int n = 0;
  for (int i = 1; i + 1 < k; ++i)
    for (int c : {0, i, i + 1}) {
      out[n] = proto;
      out[n].x = h[c].x;
      out[n].y = h[c].y;
      ++n;
    }
}

void textured_triangle(const int xi[3], const int yi[3], const int uu[3], const int vv[3],
                       const float col[3][3], int raw, int clut_x, int clut_y, int texpage) {
  if (!s_ds.precise_valid && !s_texfilter) {
    int c5[3][3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) c5[i][k] = int(col[i][k] * 255.0f + 0.5f) >> 3;
    exact_triangle(s_ds.persp_valid ? 4 : 2, xi, yi, c5, uu, vv, raw, clut_x, clut_y, texpage);
    return;
  }
  float x[3], y[3];
  for (int i = 0; i < 3; ++i) {
    x[i] = s_ds.precise_valid ? s_ds.px[i] : float(xi[i]);
    y[i] = s_ds.precise_valid ? s_ds.py[i] : float(yi[i]);
  }
  int u[3] = {uu[0], uu[1], uu[2]}, v[3] = {vv[0], vv[1], vv[2]};
  textured_primitive(x, y, xi, yi, u, v, col, raw, clut_x, clut_y, texpage, nullptr);
}

void mod_colours(float (&col)[3][3]) {
  for (auto& c : col)
    for (int k = 0; k < 3; ++k) c[k] = float(s_ds.mod[k]) / 255.0f;
}

void textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                   int clut_y, int texpage) {
  if (w < 1 || h < 1 || !s_ready || !s_tmap) return;
  const glr::UvLimits lim = glr::uv_limits_rect(u0, v0, u1, v1);
  u0 += lim.du;
  u1 += lim.du;
  v0 += lim.dv;
  v1 += lim.dv;
  float col[3][3];
  mod_colours(col);
  const int xa = x, xb = x + w, ya = y, yb = y + h;
  {
    const int xi[3] = {xa, xb, xb}, yi[3] = {ya, ya, yb};
    const float fx[3] = {float(xa), float(xb), float(xb)}, fy[3] = {float(ya), float(ya), float(yb)};
    int u[3] = {u0, u1, u1}, v[3] = {v0, v0, v1};
    textured_primitive(fx, fy, xi, yi, u, v, col, s_ds.mod_raw, clut_x, clut_y, texpage, &lim);
  }
  {
    const int xi[3] = {xa, xb, xa}, yi[3] = {ya, yb, yb};
    const float fx[3] = {float(xa), float(xb), float(xa)}, fy[3] = {float(ya), float(yb), float(yb)};
    int u[3] = {u0, u1, u0}, v[3] = {v0, v1, v1};
    textured_primitive(fx, fy, xi, yi, u, v, col, s_ds.mod_raw, clut_x, clut_y, texpage, &lim);
  }
}

// A textured triangle whose own pixels overlap its page or CLUT samples
// what it draws itself, which no batched draw can see: the software
// rasteriser draws it on a current CPU copy and its box is uploaded. Answers
// whether the triangle is one and, if so, its box within the draw area.
bool self_sampling(const int x[3], const int y[3], int texpage, int clut_x, int clut_y,
                   VkVramRect* box) {
  if (!s_ready || !s_cpu_vram) return false;
  int b[4];
  if (!exact_draw::self_sampling_box(x, y, 3, s_da_x1, s_da_y1, s_da_x2, s_da_y2, texpage, clut_x,
                                     clut_y, b))
    return false;
  *box = VkVramRect{1, b[0], b[1], b[2], b[3]};
  return true;
}

void take_over_end(const VkVramRect& box) {
  up_add(box.x0, box.y0, box.x1, box.y1);
  flush_cpu_upload();
  vk_wide_copy_cpu_box(box.x0, box.y0, box.x1, box.y1);
}

// A self-sampling triangle (see self_sampling) drawn by sw_draw, the
// software rasteriser, instead of the batches. Answers whether it was.
template <class SwDraw>
bool take_over(const int x[3], const int y[3], int texpage, int clut_x, int clut_y,
               SwDraw sw_draw) {
  VkVramRect box{};
  if (!self_sampling(x, y, texpage, clut_x, clut_y, &box)) return false;
  vk_rule_v();
  sw_draw();
  take_over_end(box);
  return true;
}

// A textured rectangle whose own pixels overlap its page or CLUT, as above.
template <class SwDraw>
bool rect_take_over(int x, int y, int w, int h, int texpage, int clut_x, int clut_y,
                    SwDraw sw_draw) {
  if (w < 1 || h < 1) return false;
  const int xs[3] = {x, x + w - 1, x + w - 1}, ys[3] = {y, y + h - 1, y + h - 1};
  return take_over(xs, ys, texpage, clut_x, clut_y, sw_draw);
}

void bind_vertices(VkCommandBuffer cb, VkBuffer buf) {
  const VkDeviceSize off = 0;
  p_vkCmdBindVertexBuffers(cb, 0, 1, &buf, &off);
}

void draw_with(VkCommandBuffer cb, int kind, int blend, int mode, uint32_t ref, int no_colour,
               uint32_t count, uint32_t first) {
  VkPipeline p = get_pipeline(kind, blend, mode, no_colour);
  if (!p) return;
  p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
  p_vkCmdDraw(cb, count, 1, first, 0);
  ++s_vk_draws;
}

// The textured batch's push constants for a pass, x mapped by xoff and
// xhalf (0 and 512 for the internal target).
TexPush tex_push(float xoff, float xhalf, int pass) {
  return TexPush{0.5f / static_cast<float>(s_scale), xoff, xhalf, pass, s_tkey.mask_set,
                 s_tkey.filter, static_cast<float>(s_scale) / 64.0f, s_scale,
                 {s_tkey.twin[0], s_tkey.twin[1], s_tkey.twin[2], s_tkey.twin[3]}};
}

constexpr VkShaderStageFlags kTexStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

// Binds what every draw of the textured batch reads: the descriptor set of
// its sources, the textured ring and the push constants.
void bind_tex(VkCommandBuffer cb, VkDescriptorSet set, const TexPush& pc) {
  p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_tex, 0, 1, &set, 0,
                            nullptr);
  bind_vertices(cb, s_tbuf);
  p_vkCmdPushConstants(cb, s_pl_tex, kTexStages, 0, sizeof pc, &pc);
}

// The area of the current surface a flushed batch may cover, in target
// pixels: its box (one pixel wider each side) moved onto the surface, rows
// within the draw area and VRAM; false when empty.
bool mirror_area(const VkVramRect& box, VkRect2D* area) {
  if (!box.valid) return false;
  const int S = s_scale, shift = s_wide_off - s_wide_cur_base;
  const int x0 = std::max(box.x0 - 1 + shift, 0), x1 = std::min(box.x1 + 1 + shift, s_wide_w - 1);
  const int y0 = std::max({s_da_y1, box.y0 - 1, 0}), y1 = std::min({s_da_y2, box.y1 + 1, 511});
  if (x0 > x1 || y0 > y1) return false;
  *area = vk_wide_target_rect(x0 * S, y0 * S, (x1 + 1) * S, (y1 + 1) * S);
  return true;
}

}  // namespace

void vk_rect_grow(VkVramRect* r, int x0, int y0, int x1, int y1) {
  if (!r->valid) {
    *r = VkVramRect{1, x0, y0, x1, y1};
    return;
  }
  r->x0 = std::min(r->x0, x0);
  r->y0 = std::min(r->y0, y0);
  r->x1 = std::max(r->x1, x1);
  r->y1 = std::max(r->y1, y1);
}

int vk_begin_target(VkCommandBuffer cb, int x0, int y0, int x1, int y1) {
  const uint32_t s = static_cast<uint32_t>(s_scale);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  const int w = std::max(0, std::min(x1, 1023) - x0 + 1);
  const int h = std::max(0, std::min(y1, 511) - y0 + 1);
  if (!w || !h) return 0;
  img_to_attach(cb, s_vram_img, &s_vram_layout);
  const VkRect2D sc{{x0 * static_cast<int>(s), y0 * static_cast<int>(s)},
                    {static_cast<uint32_t>(w) * s, static_cast<uint32_t>(h) * s}};
  if (!vk_target_is_open() || cb != s_work_cb) {
    vk_target_close();
    // The whole target, so that later batches fit in the same pass; the
    // scissor keeps each to its own rectangle.
    VkRenderPassBeginInfo rb{};
    rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb.renderPass = s_rpass;
    rb.framebuffer = s_fbo;
    rb.renderArea = VkRect2D{{0, 0}, {1024 * s, 512 * s}};
    p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    ++s_vk_passes;
    if (cb == s_work_cb) vk_target_opened();
  }
  const VkViewport vp{0, 0, 1024.0f * s, 512.0f * s, 0, 1};
  p_vkCmdSetViewport(cb, 0, 1, &vp);
  p_vkCmdSetScissor(cb, 0, 1, &sc);
  return 1;
}

void vk_end_target(VkCommandBuffer cb) {
  if (cb != s_work_cb) p_vkCmdEndRenderPass(cb);
  s_work_pending = 1;
}

VkDescriptorSet vk_next_blit_set(VkImageView view) {
  if (s_ds_blit_idx >= kVkBlitSets) vk_gpu_sync_internal();
  VkDescriptorSet set = s_ds_blit_ring[s_ds_blit_idx++];
  VkDescriptorImageInfo ii{s_samp, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = set;
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  p_vkUpdateDescriptorSets(s_dev, 1, &w, 0, nullptr);
  return set;
}

void vk_wide_mirror_geo(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box) {
  if (s_wide_suppress) {
    s_wide_suppress = 0;
    return;
  }
  VkRect2D area;
  if (s_wide_cur < 0 || !mirror_area(box, &area)) return;
  vk_wide_begin_surface(cb, &s_wide[s_wide_cur], area);
  vk_record_geo_batch(cb, first, n, static_cast<float>(s_wide_off - s_wide_cur_base),
                      static_cast<float>(s_wide_w) / 2.0f);
  vk_wide_end_surface(cb);
  ++s_perf_cur.wide;
}

void vk_wide_mirror_tex(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box) {
  VkRect2D area;
  if (s_wide_cur < 0 || !mirror_area(box, &area) || !vk_wide_blend_source()) return;
  VkWideSlot& s = s_wide[s_wide_cur];
  if (vk_tex_batch_semi() >= 0) {
    // The blending pass reads the surface as it was before the batch.
    vk_wide_surface_barrier(cb);
    img_to_src(cb, s.img, &s.layout);
    img_to(cb, s_wide_src_img, &s_wide_src_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.srcOffset = {area.offset.x, area.offset.y, 0};
    region.dstOffset = region.srcOffset;
    region.extent = {area.extent.width, area.extent.height, 1};
    p_vkCmdCopyImage(cb, s.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_wide_src_img,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  img_to_read(cb, s_wide_src_img, &s_wide_src_layout);
  vk_wide_begin_surface(cb, &s, area);
  vk_draw_tex_again(cb, first, n, static_cast<float>(s_wide_off - s_wide_cur_base),
                    static_cast<float>(s_wide_w) / 2.0f, s_wide_src_set);
  vk_wide_end_surface(cb);
  ++s_perf_cur.wide;
}

void flush_geometry(void) {
  if (!s_vcount || !s_ready) return;
  const uint32_t first = s_vbase, n = s_vcount;
  s_vbase += n;
  s_vcount = 0;
  const VkVramRect box = s_gbox;
  s_gbox.valid = 0;
  // A native-wide surface's mirror is a pass of its own.
  VkCommandBuffer cb = s_wide_cur >= 0 ? vk_work_cb() : vk_target_cb();
  if (!cb) return;
  ++s_vk_batches;
  ++s_perf_cur.geo;
  vk_wide_mirror_geo(cb, first, n, box);
  if (!box.valid ||
      !vk_begin_target(cb, std::max(s_da_x1, box.x0 - 1), std::max(s_da_y1, box.y0 - 1),
                       std::min(s_da_x2, box.x1 + 1), std::min(s_da_y2, box.y1 + 1)))
    return;
  vk_record_geo_batch(cb, first, n, 0.0f, 512.0f);
  vk_end_target(cb);
  if (box.valid) mark_drawn(box.x0, box.y0, box.x1, box.y1);
  s_gpu_dirty = 1;
}

void flush_tex_batch(void) {
  if (!s_tcount || !s_ready) return;
  const uint32_t first = s_tbase, n = s_tcount;
  s_tbase += n;
  s_tcount = 0;
  const VkVramRect box = s_tbox;
  s_tbox.valid = 0;
  SemiPrim semi[kSemiBoxes];
  const int nsemi = s_nsemi;
  std::copy(s_semi, s_semi + nsemi, semi);
  s_nsemi = 0;
  Run runs[kRuns];
  const int nruns = s_nruns;
  std::copy(s_runs, s_runs + nruns, runs);
  s_nruns = 0;
  // A native-wide surface's mirror is a pass of its own.
  VkCommandBuffer cb = s_wide_cur >= 0 ? vk_work_cb() : vk_target_cb();
  if (!cb) return;
  ++s_vk_batches;
  ++s_perf_cur.tex;
  raw_to_read(cb);
  vk_wide_mirror_tex(cb, first, n, box);
  if (!box.valid) return;
  const int bx0 = std::max({s_da_x1, box.x0 - 1, 0}), by0 = std::max({s_da_y1, box.y0 - 1, 0});
  const int bx1 = std::min({s_da_x2, box.x1 + 1, 1023}), by1 = std::min({s_da_y2, box.y1 + 1, 511});
  if (bx0 > bx1 || by0 > by1) return;
  // One pass: the program blends texels with STP set from the copy (or in
  // the blender, see fixed_blend), on whole 5-bit steps, and writes the
  // others as they are.
  const bool fixed = s_tfixed;
  const int pass = s_tkey.semi < 0 ? 0 : (fixed ? 10 : 6) + s_tkey.semi;
  const TexPush pc = tex_push(0.0f, 512.0f, pass);
  int pmode;
  uint32_t pref;
  stencil_prim(s_tkey.mask_set, s_tkey.mask_check, &pmode, &pref);
  // Begins a pass over the batch's area with its state; the texel's STP bit
  // selects blending only and every drawn pixel gets the mask-set flag as
  // its mask bit, so one stencil choice serves the batch.
  const auto begin = [&] {
    img_to_read(cb, s_scratch_img, &s_scratch_layout);
    if (!vk_begin_target(cb, bx0, by0, bx1, by1)) return false;
    bind_tex(cb, s_ds_tex, pc);
    p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, pref);
    return true;
  };
  // Vertices from + count of run r with the program made for its kind.
  const auto draw = [&](const Run& r, uint32_t from, uint32_t count) {
    VkPipeline pipe = get_tex_pipeline(r.kind, r.depth, r.shade, s_tkey.filter, pass, pmode);
    if (!pipe) return;
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    p_vkCmdDraw(cb, count, 1, first + from, 0);
    ++s_vk_draws;
  };
  if (s_tkey.semi < 0 || fixed) {
    // Opaque, or blending in the blender: one pass in order; then, for the
    // latter, every primitive's shape again with a minimum against 248
    // (see fixed_blend).
    if (!begin()) return;
    for (int i = 0; i < nruns; ++i) draw(runs[i], runs[i].first, runs[i].count);
    VkPipeline clamp = fixed ? get_tex_pipeline(-1, 0, 0, 0, 14, 0) : VK_NULL_HANDLE;
    if (clamp) {
      p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, clamp);
      p_vkCmdDraw(cb, n, 1, first, 0);
      ++s_vk_draws;
    }
    vk_end_target(cb);
    s_gpu_dirty = 1;
    return;
  }
  int layers = 0;
  for (int i = 0; i < nsemi; ++i) layers = std::max(layers, semi[i].layer + 1);
  const int s = s_scale;
  for (int layer = 0; layer < layers; ++layer) {
    // The blending reads the target as it was before the layer, only under
    // the layer's primitives: each one's box (they are apart) is copied.
    img_to_src(cb, s_vram_img, &s_vram_layout);
    img_to(cb, s_scratch_img, &s_scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy regions[kSemiBoxes];
    uint32_t n_regions = 0;
    for (int i = 0; i < nsemi; ++i) {
      if (semi[i].layer != layer) continue;
      const int x0 = std::max(semi[i].box.x0, bx0), y0 = std::max(semi[i].box.y0, by0);
      const int x1 = std::min(semi[i].box.x1, bx1), y1 = std::min(semi[i].box.y1, by1);
      if (x0 > x1 || y0 > y1) continue;
      VkImageCopy& region = regions[n_regions++];
      region = VkImageCopy{};
      region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.dstSubresource = region.srcSubresource;
      region.srcOffset = {x0 * s, y0 * s, 0};
      region.dstOffset = region.srcOffset;
      region.extent = {static_cast<uint32_t>((x1 - x0 + 1) * s),
                       static_cast<uint32_t>((y1 - y0 + 1) * s), 1};
    }
    if (n_regions)
      p_vkCmdCopyImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_scratch_img,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n_regions, regions);
    if (!begin()) return;
    // The layer's primitives in their order, neighbours of one run in one
    // draw.
    for (int i = 0; i < nsemi;) {
      if (semi[i].layer != layer) {
        ++i;
        continue;
      }
      uint32_t count = semi[i].count;
      int j = i + 1;
      while (j < nsemi && semi[j].layer == layer && semi[j].run == semi[i].run &&
             semi[j].first == semi[i].first + count)
        count += semi[j++].count;
      draw(runs[semi[i].run], semi[i].first, count);
      i = j;
    }
    vk_end_target(cb);
  }
  s_gpu_dirty = 1;
}

void vk_flush_batches(void) {
  flush_tex_batch();
  flush_geometry();
}

bool vk_wide_full_rect_begin(int x, int w) {
  if (s_wide_cur < 0 ||
      !wide_rules::covers_band(s_wide_cur_base, s_wide_w, s_wide_off, x, w))
    return false;
  vk_flush_batches();
  return true;
}

void vk_wide_full_rect_end(int y, int h, uint16_t colour15) {
  s_wide_suppress = 1;
  flush_geometry();
  s_wide_suppress = 0;
  if (s_wide_cur < 0 || !s_ready || !s_vmap) return;
  const int S = s_scale;
  const int r0 = std::max(y, 0) * S, r1 = std::min(y + h, 512) * S;
  if (r0 >= r1) return;
  const float W = static_cast<float>(s_wide_w);
  const uint32_t first = vk_geo_put_rect(0.0f, float(y), W, float(y + h), colour15);
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) return;
  vk_wide_begin_surface(cb, &s_wide[s_wide_cur], vk_wide_target_rect(0, r0, s_wide_w * S, r1));
  vk_record_geo_batch(cb, first, 6, 0.0f, W / 2.0f);
  vk_wide_end_surface(cb);
  ++s_perf_cur.wide;
}

void vk_draw_reset(void) {
  s_ds = exact_draw::State{};
  s_ds.mod[0] = s_ds.mod[1] = s_ds.mod[2] = 128;
  s_gkey = GeoKey{-2, 0, 0};
  s_tkey = TexKey{-2, 0, 0, 0, {0, 0, 0, 0}};
  s_tfixed = false;
  s_gbox.valid = 0;
  s_tbox.valid = 0;
  s_nsemi = 0;
  s_nruns = 0;
  s_pack_dirty.valid = 0;
  s_readback_n = 0;
  s_gpu_dirty = 0;
  s_up_nrects = 0;
}

extern "C" {

void vkb_set_semi_transparency(int enable, int mode) {
  exact_draw::set_semi_transparency(&s_ds, enable, mode);
  sw_set_semi_transparency(enable, mode);
}

void vkb_set_mask_bits(int set_bit, int check_bit) {
  s_ds.mask_set = set_bit != 0;
  s_ds.mask_check = check_bit != 0;
  sw_set_mask_bits(set_bit, check_bit);
}

void vkb_set_texture_window(uint32_t window) {
  exact_draw::set_texture_window(&s_ds, window);
  sw_set_texture_window(window);
}

void vkb_set_color_modulation(int r, int g, int b, int raw_texture) {
  s_ds.mod[0] = r;
  s_ds.mod[1] = g;
  s_ds.mod[2] = b;
  s_ds.mod_raw = raw_texture != 0;
  sw_set_color_modulation(r, g, b, raw_texture);
}

void vkb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2) {
  exact_draw::set_precise_triangle(&s_ds, valid, x0, y0, x1, y1, x2, y2);
  sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void vkb_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  exact_draw::set_perspective_triangle(&s_ds, valid, q0, q1, q2);
  sw_set_perspective_triangle(valid, q0, q1, q2);
}

void vkb_fill_rect(int x, int y, int w, int h, uint16_t colour15) {
  sw_fill_rect(x, y, w, h, colour15);
  if (!s_ctx_ok || w <= 0 || h <= 0) return;
  x &= 1023;
  y &= 511;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  const int xs[2][2] = {{x, std::min(x + w, 1024) - 1}, {0, x + w - 1025}};
  const int ys[2][2] = {{y, std::min(y + h, 512) - 1}, {0, y + h - 513}};
  const int nx = x + w > 1024 ? 2 : 1, ny = y + h > 512 ? 2 : 1;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) up_add(xs[i][0], ys[j][0], xs[i][1], ys[j][1]);
}

void vkb_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
  if (!s_ctx_ok || w <= 0 || h <= 0) return;
  flush_cpu_upload();
  flush_tex_batch();
  flush_geometry();
  src_x = std::max(src_x, 0);
  src_y = std::max(src_y, 0);
  dst_x = std::max(dst_x, 0);
  dst_y = std::max(dst_y, 0);
  h = std::min({h, 512 - src_y, 512 - dst_y});
  w = std::min({w, 1024 - src_x, 1024 - dst_x});
  if (w <= 0 || h <= 0) return;
  if (s_ready) {
    if (s_ds_blit_idx >= kVkBlitSets) vk_gpu_sync_internal();
    VkCommandBuffer cb = vk_work_cb();
    if (cb) {
      ++s_perf_cur.copy;
      const int s = s_scale;
      img_to_src(cb, s_vram_img, &s_vram_layout);
      img_to(cb, s_scratch_img, &s_scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkImageCopy region{};
      region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.dstSubresource = region.srcSubresource;
      region.srcOffset = {src_x * s, src_y * s, 0};
      region.dstOffset = region.srcOffset;
      region.extent = {static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s), 1};
      p_vkCmdCopyImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_scratch_img,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      img_to_read(cb, s_scratch_img, &s_scratch_layout);
      VkDescriptorSet set = vk_next_blit_set(s_scratch_view);
      vk_begin_target(cb, dst_x, dst_y, dst_x + w - 1, dst_y + h - 1);  // never empty here
      p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_blit, 0, 1, &set, 0,
                                nullptr);
      VkBlitPush pc{shift(), 1, s_ds.mask_set, 1, {s * (src_x - dst_x), s * (src_y - dst_y)},
                    {0, 0}, {dst_x, dst_y, dst_x + w, dst_y + h}};
      const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
      int mode;
      uint32_t ref;
      stencil_prim(s_ds.mask_set, s_ds.mask_check, &mode, &ref);
      p_vkCmdPushConstants(cb, s_pl_blit, vf, 0, sizeof pc, &pc);
      draw_with(cb, 2, 0, mode, ref, 0, 6, 0);
      stencil_mask_bit(s_ds.mask_check, &mode, &ref);
      pc.stp_pass = 2;
      p_vkCmdPushConstants(cb, s_pl_blit, vf, 0, sizeof pc, &pc);
      draw_with(cb, 2, 0, mode, ref, 0, 6, 0);
      vk_end_target(cb);
      vk_rect_grow(&s_pack_dirty, dst_x, dst_y, dst_x + w - 1, dst_y + h - 1);
      s_gpu_dirty = 1;
    }
  }
  if (s_cpu_vram) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        s_cpu_vram[(dst_y + j) * 1024 + dst_x + i] = s_cpu_vram[(src_y + j) * 1024 + src_x + i];
  }
}

void vkb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15) {
  queue_triangle(x0, y0, colour15, x1, y1, colour15, x2, y2, colour15);
}

void vkb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2) {
  queue_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void vkb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                uint16_t texpage) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  const bool own = take_over(x, y, texpage, clut_x, clut_y, [&] {
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                              texpage);
  });
  if (!own && s_ready && s_tmap) {
    const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    float col[3][3];
    mod_colours(col);
    textured_triangle(x, y, u, v, col, s_ds.mod_raw, clut_x, clut_y, texpage);
  }
  s_ds.precise_valid = 0;
  s_ds.persp_valid = 0;
}

void vkb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                       int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                       int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  const bool own = take_over(x, y, texpage, clut_x, clut_y, [&] {
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     clut_x, clut_y, texpage, raw_texture);
  });
  if (!own && s_ready && s_tmap) {
    const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t c[3] = {c0, c1, c2};
    float col[3][3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) col[i][k] = float((c[i] >> (8 * k)) & 255) / 255.0f;
    textured_triangle(x, y, u, v, col, raw_texture, clut_x, clut_y, texpage);
  }
  s_ds.precise_valid = 0;
  s_ds.persp_valid = 0;
}

void vkb_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15) {
  const bool full_wide = vk_wide_full_rect_begin(x, w);
  float c[3];
  c15_steps(colour15, c);
  const float xa = float(x), ya = float(y), xb = float(x + w), yb = float(y + h);
  const float xs[6] = {xa, xb, xb, xa, xb, xa}, ys[6] = {ya, ya, yb, ya, yb, yb};
  const float col[6][3] = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]},
                           {c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
  // A rectangle filling a wide surface's band stays on the untextured ring,
  // whose flush the surface's own fill follows.
  untextured(xs, ys, col, 6, full_wide);
  if (full_wide) vk_wide_full_rect_end(y, h, colour15);
}

void vkb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t texpage) {
  if (rect_take_over(x, y, w, h, texpage, clut_x, clut_y,
                     [&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); }))
    return;
  textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void vkb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (rect_take_over(x, y, w, h, texpage, clut_x, clut_y, [&] {
        sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
      }))
    return;
  textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void vkb_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15) {
  line_quad(x0, y0, colour15, x1, y1, colour15);
}

void vkb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  line_quad(x0, y0, c0, x1, y1, c1);
}

void vkb_set_draw_area(int x0, int y0, int x1, int y1) {
  sw_set_draw_area(x0, y0, x1, y1);
  if (x0 == s_da_x1 && y0 == s_da_y1 && x1 == s_da_x2 && y1 == s_da_y2) return;
  flush_tex_batch();
  flush_geometry();
  s_da_x1 = x0;
  s_da_y1 = y0;
  s_da_x2 = x1;
  s_da_y2 = y1;
}

}  // extern "C"

// The untextured batch's draws on whatever target the caller has begun, x
// mapped by xoff and xhalf: the flush's into the internal target and the
// native-wide surfaces' mirror of it. Untextured primitives sample their
// coverage at the pixel's top-left corner, as the software rasteriser's edge
// walk does: half a pixel exactly, so the driver's top-left rule breaks the
// same ties.
void vk_record_geo_batch(VkCommandBuffer cb, uint32_t first, uint32_t n, float xoff,
                         float xhalf) {
  const float pc[3] = {0.5f / static_cast<float>(s_scale), xoff, xhalf};
  p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
  bind_vertices(cb, s_vbuf);
  int mode;
  uint32_t ref;
  stencil_prim(s_gkey.mask_set, s_gkey.mask_check, &mode, &ref);
  draw_with(cb, 0, s_gkey.semi >= 0 ? s_gkey.semi + 1 : 0, mode, ref, 0, n, first);
}

// ---- For the mirror into the native-wide surfaces: the textured batch
// just flushed, drawn again on the begun surface with its x mapping. The
// surface blends from its own copy (set), so the batch goes in two passes
// of the plain textured program rather than the flush's single pass over
// the internal target's scratch copy.

void vk_draw_tex_again(VkCommandBuffer cb, uint32_t first, uint32_t n, float xoff, float xhalf,
                       VkDescriptorSet set) {
  TexPush pc = tex_push(xoff, xhalf, s_tkey.semi < 0 ? 0 : 1);
  bind_tex(cb, set, pc);
  int pmode;
  uint32_t pref;
  stencil_prim(s_tkey.mask_set, s_tkey.mask_check, &pmode, &pref);
  draw_with(cb, 1, 0, pmode, pref, 0, n, first);
  if (s_tkey.semi >= 0) {
    pc.semipass = 2 + s_tkey.semi;
    p_vkCmdPushConstants(cb, s_pl_tex, kTexStages, 0, sizeof pc, &pc);
    draw_with(cb, 1, 0, pmode, pref, 0, n, first);
  }
}

int vk_tex_batch_semi(void) { return s_tkey.semi; }

uint32_t vk_geo_put_rect(float x0, float y0, float x1, float y1, uint16_t colour15) {
  geo_room(6);
  float c[3];
  c15_steps(colour15, c);
  const float a = s_ds.mask_set ? 1.0f : 0.0f;
  GeoVertex* v = reinterpret_cast<GeoVertex*>(s_vmap) + s_vbase;
  const float xy[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 6; ++i) v[i] = GeoVertex{xy[i][0], xy[i][1], c[0], c[1], c[2], a};
  const uint32_t first = s_vbase;
  s_vbase += 6;
  return first;
}
