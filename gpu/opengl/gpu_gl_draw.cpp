// The OpenGL back end's drawing: the state and draw slots of GL_BACKEND, the
// two batches (untextured and textured) with their flush reasons, the
// stencil set-ups, the read-after-write pack test, fills, copies and the
// mask bits, all on the internal target at scale S. While a native-wide
// surface is current, each flushed batch is drawn again into it, moved by
// M - base and with the backdrop stretch of its gate (batches inside the
// canonical band are left to the centre copy when fast-wide is on); a flat
// rectangle covering the whole band fills the surface's full width.
//
// State: the drawing settings the core sends, the two preallocated batches
// and their keys (with the backdrop gate and the vertex x range), the
// suppress-mirroring flag, the batch counters. Invariants: outside a slot at most one
// batch holds primitives; queuing makes no GL call and allocates nothing;
// every flush leaves the default framebuffer bound with blending, stencil
// and scissor tests off; stencil bit 0 of the internal target equals its
// alpha (the mask bit), because every draw writes both from the same rule.
// What a drawn pixel holds is the software rasteriser's word: colours are
// whole 5-bit steps (k * 8 / 255), the drawing programs repeat the
// rasteriser's coverage, interpolation, texel, modulation and blending steps
// (modes 1-3 add or subtract whole steps in the fixed-function blender, a
// clamp pass bringing saturated sums back to 31), semi-transparent
// primitives in one batch never overlap (each blends over the target as it
// was before its batch), and a textured primitive that samples its own
// pixels is left to the software rasteriser and uploaded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <SDL2/SDL.h>

#include "core/util/big_table.h"
#include "gpu/software/gpu_draw_hull.h"
#include "gpu/software/gpu_exact_draw_state.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_wide_rules.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/widescreen/gpu_ws.h"

namespace glr {

uint64_t g_batch_total = 0;
uint64_t g_batch_reason[7] = {};
uint64_t g_scene_prims = 0;
uint64_t g_scene_prims_tex = 0;

UvLimits uv_limits_triangle(const int x[3], const int y[3], const int u[3], const int v[3]) {
  UvLimits r{};
  const int64_t a = int64_t(y[2] - y[0]) * (x[1] - x[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
  auto axis = [&](const int* t, int* lo, int* hi, int* adjust) {
    int mn = std::min({t[0], t[1], t[2]}), mx = std::max({t[0], t[1], t[2]});
    *adjust = 0;
    if (a != 0) {
      const int64_t gx = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) +
                         int64_t(t[2]) * (x[1] - x[0]);
      const int64_t gy = -(int64_t(t[0]) * (y[2] - y[1]) + int64_t(t[1]) * (y[0] - y[2]) +
                           int64_t(t[2]) * (y[1] - y[0]));
      int64_t s = gy == 0 ? gx : gx == 0 ? gy : 0;
      if (a < 0) s = -s;
      if (s > 0 && mn < mx) --mx;
      if (s < 0 && mn < mx) ++mn;
      if (s < 0) *adjust = 1;
    }
    if ((mn >> 8) == (mx >> 8)) {
      *lo = mn & 255;
      *hi = mx & 255;
    } else {
      *lo = 0;
      *hi = 255;
    }
  };
  axis(u, &r.u_min, &r.u_max, &r.du);
  axis(v, &r.v_min, &r.v_max, &r.dv);
  return r;
}

UvLimits uv_limits_rect(int u0, int v0, int u1, int v1) {
  UvLimits r{};
  auto axis = [](int a, int b, int* lo, int* hi, int* adjust) {
    int h = std::max(a, b), l = std::min(a, b);
    if (b - a > 0 && l < h) --h;
    if (b - a < 0 && l < h) ++l;
    if ((l >> 8) == (h >> 8)) {
      *lo = l & 255;
      *hi = h & 255;
    } else {
      *lo = 0;
      *hi = 255;
    }
    *adjust = b < a ? 1 : 0;
  };
  axis(u0, u1, &r.u_min, &r.u_max, &r.du);
  axis(v0, v1, &r.v_min, &r.v_max, &r.dv);
  return r;
}

namespace {

// One vertex of the drawing program (see the attribute list of kDrawVs).
struct DV {
  float a[36];
};
static_assert(sizeof(DV) == 144, "drawing vertex stride");

// Primitive kinds; each has its own program (the KIND of kDrawFs).
enum Kind {
  kTri = 0,
  kPlain = 1,
  kTexTri = 2,
  kTexRect = 3,
  kTexTriPersp = 4,
  kTexTriFlat = 5,  // affine, one colour or raw texels: no colour interpolation
  kClamp = 6,       // the clamp pass (never queued)
  kTexDriver = 7,   // textured, covered and interpolated by the driver
  kKinds = 8
};

// Blend variants of each kind's program (the BLEND of kDrawFs).
constexpr int kOpaque = 0, kReadTarget = 1, kFixedBlend = 2, kBlends = 3;

// A run of consecutive indices of one kind, drawn with one call.
struct Run {
  int kind, first, count;
};

// Capacity in the counting of the table's vertices (three per triangle, two
// per line); each queued primitive takes at most twice as many here.
constexpr int kBatchVerts = 8190;
constexpr int kPhysVerts = 2 * kBatchVerts + 24;
constexpr int kIndices = 4 * kBatchVerts + 48;

struct Batch {
  DV v[kPhysVerts];
  uint32_t idx[kIndices];
  int phys;
  int nidx;
  int count;  // table vertices
  int semi;
  int mask_set;
  int lines;
  int filter;
  int gate;
  int twin[4];
  Rect box;  // VRAM pixels the batch may write (for the blend source copy)
  // Smallest and largest vertex x queued (the fast-wide band test).
  int vx_min, vx_max, vx_valid;
  Run runs[kIndices / 2];
  int nruns;
  // Boxes of the semi-transparent primitives queued: they share a batch
  // only while none overlaps another, so each blends over the target as it
  // was before the batch.
  Rect boxes[64];
  int nboxes;
  int modes;  // bit m: a primitive of semi-transparency mode m is queued
};

// The two batches (MiBs each) are mapped at start-up, outside the data
// segment (see big_table.h).
BigTable<Batch, 2> s_batches("the GL draw batches");
Batch& s_fb = s_batches[0];
Batch& s_tb = s_batches[1];

struct DrawState : exact_draw::State {
  int area[4];
};

DrawState s_ds;

// Bounding box of the primitive being queued (one pixel wider each side).
Rect s_prim_box;

// glTextureBarrier where the context has it (OpenGL 4.5): the blend pass
// then reads the internal target itself instead of a copy.
using BarrierFn = void (*)(void);
BarrierFn s_barrier = nullptr;
GLuint s_dst_tex = 0;

bool batch_overlaps(const Batch& b, const Rect& r) {
  for (int i = 0; i < b.nboxes; ++i) {
    const Rect& k = b.boxes[i];
    if (r.x0 <= k.x1 && k.x0 <= r.x1 && r.y0 <= k.y1 && k.y0 <= r.y1) return true;
  }
  return false;
}

// 1 when the semi-transparent primitive in s_prim_box may join the batch.
bool semi_may_join(const Batch& b) {
  return b.nboxes < 64 && !batch_overlaps(b, s_prim_box);
}

void add_semi_box(Batch* b, int mode) {
  b->boxes[b->nboxes++] = s_prim_box;
  b->modes |= 1 << mode;
}

// How a semi-transparent batch blends. Mode 0 halves the sum of target and
// source, which no blender gives on whole 5-bit steps, so the program reads
// the target (as it was before the batch); modes 1-3 add or subtract whole
// steps in the fixed-function blender, which leaves the target unsampled
// while it is drawn into (a CPU rasteriser must otherwise finish all pending
// drawing first) and keeps overlapping primitives in order.
inline int batch_blend(const Batch& b) {
  if (b.semi < 0) return kOpaque;
  return (b.modes & 1) ? kReadTarget : kFixedBlend;
}

// Program and objects of the current context.
struct Prog {
  GLuint id;
  GLint vram, dst, scale, semipass, twin, maskset, filter;
  GLint xoff, xhalf, xscale, xcenter;
};
Prog s_prog[kKinds][kBlends];
GLuint s_vao = 0, s_vbo = 0, s_ibo = 0;
uint64_t s_passes = 0;
int s_line_quads = 0;

void reset_batches() {
  for (Batch* b : {&s_fb, &s_tb}) {
    b->phys = b->nidx = b->count = 0;
    b->semi = -2;
    b->mask_set = -1;
    b->lines = 0;
    b->filter = 0;
    b->gate = 0;
    b->box.valid = 0;
    b->vx_valid = 0;
    b->nruns = 0;
    b->nboxes = 0;
    b->modes = 0;
    std::memset(b->twin, 0, sizeof b->twin);
  }
}

// Set while a full-width flat rectangle is flushed on its own: its surface
// copy is drawn across the whole width instead of mirrored.
int s_suppress_mirror = 0;

void note_vx(Batch* b, const int* xs, int n) {
  for (int i = 0; i < n; ++i) {
    if (!b->vx_valid || xs[i] < b->vx_min) b->vx_min = xs[i];
    if (!b->vx_valid || xs[i] > b->vx_max) b->vx_max = xs[i];
    b->vx_valid = 1;
  }
}

void reset_state() {
  s_ds = DrawState{};
  s_ds.mod[0] = s_ds.mod[1] = s_ds.mod[2] = 128;
  s_ds.area[2] = 1023;
  s_ds.area[3] = 511;
}

inline bool sw_first() { return g_r.cpu_auth_dual || !g_r.raster_ok; }

// ---- GL set-ups.

void stencil_prim(int m) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_ds.mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, m ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, m ? 1 : 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

void stencil_mask_bit() {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_ds.mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
  } else {
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

void restore_gl() {
  p_glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  p_glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Binds the internal target, the program and the batch's vertices.
void begin_batch_draw(const Batch& b, int n, int nidx) {
  hr_begin(1);
  p_glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, batch_blend(b) == kReadTarget ? s_dst_tex : g_r.scratch_tex);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_r.raw_tex);
  for (int k = 0; k < kBlends * kKinds; ++k) {
    const Prog& p = s_prog[k / kBlends][k % kBlends];
    p_glUseProgram(p.id);
    p_glUniform1i(p.vram, 0);
    p_glUniform1i(p.dst, 1);
    p_glUniform1i(p.scale, g_r.scale);
    p_glUniform4i(p.twin, b.twin[0], b.twin[1], b.twin[2], b.twin[3]);
    p_glUniform1i(p.maskset, b.mask_set > 0 ? 1 : 0);
    p_glUniform1i(p.filter, b.filter);
  }
  p_glBindVertexArray(s_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_vbo);
  p_glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n) * GLsizeiptr(sizeof(DV)), b.v,
                 GL_STREAM_DRAW);
  p_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_ibo);
  p_glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(nidx) * 4, b.idx,
                 GL_STREAM_DRAW);
}

// ---- Dirty marking.

void mark_prim_dirty(const int* xs, const int* ys, int n) {
  ++g_scene_prims;
  int b[4];
  exact_draw::vertex_bounds(xs, ys, n, b);
  const int mnx = b[0], mny = b[1];
  int mxx = b[2], mxy = b[3];
  if (s_ds.precise_valid) {
    ++mxx;
    ++mxy;
  }
  s_prim_box = Rect{mnx - 1, mny - 1, mxx + 1, mxy + 1, 1};
  const int x0 = std::max(mnx, s_ds.area[0]), y0 = std::max(mny, s_ds.area[1]);
  const int xe = std::min(mxx, s_ds.area[2]), ye = std::min(mxy, s_ds.area[3]);
  const int cx0 = std::max(x0, 0), cy0 = std::max(y0, 0);
  const int cx1 = std::min(xe, 1023), cy1 = std::min(ye, 511);
  if (cx0 <= cx1 && cy0 <= cy1) {
    rect_unite(&g_r.pack_dirty, cx0, cy0, cx1, cy1);
    if (!g_r.cpu_auth_dual) rect_unite(&g_r.cpu_dirty, cx0, cy0, cx1, cy1);
  }
  if (!g_r.cpu_auth_dual) g_r.gpu_dirty = 1;
  coh_record(5, x0, y0, xe, ye);
}

// ---- Vertex building.

// The six corners of a box as two triangles, each a copy of proto.
// Appends n indices' worth to the batch's runs.
void add_run(Batch* b, int kind, int n) {
  if (b->nruns && b->runs[b->nruns - 1].kind == kind) {
    b->runs[b->nruns - 1].count += n;
    return;
  }
  b->runs[b->nruns++] = Run{kind, b->nidx - n, n};
}

// Appends a vertex of proto at (x, y); returns its number.
inline uint32_t put_vertex(Batch* b, const DV& proto, float x, float y) {
  DV& d = b->v[b->phys];
  d = proto;
  d.a[0] = x;
  d.a[1] = y;
  return static_cast<uint32_t>(b->phys++);
}

// Two triangles over four corners p0 p1 p2 p3 (p0-p3 a diagonal).
void put_quad(Batch* b, const DV& p0, const DV& p1, const float c[4][2], int kind) {
  uint32_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = put_vertex(b, (i == 0 || i == 2) ? p0 : p1, c[i][0], c[i][1]);
  for (int i : {0, 1, 2, 1, 2, 3}) b->idx[b->nidx++] = v[i];
  add_run(b, kind, 6);
}

void emit_box(Batch* b, const DV& proto, int x0, int y0, int x1, int y1) {
  rect_unite(&b->box, x0, y0, x1, y1);
  const float c[4][2] = {{float(x0), float(y0)}, {float(x1), float(y0)}, {float(x0), float(y1)},
                         {float(x1), float(y1)}};
  put_quad(b, proto, proto, c, int(proto.a[2]));
}

// The triangle widened sideways by a margin, so that every pixel the
// program may cover has its sample point inside: one triangle with its
// edges moved out (or, at very sharp corners, the convex hull of the
// vertices moved to either side, fanned into triangles). The margin covers
// the 1/64-pixel offset of the sample point along the steepest edge.
// squeeze: the smallest x factor the native-wide mirror applies (1 none).
void emit_triangle_hull(Batch* b, const DV& proto, const int x[3], const int y[3],
                        float squeeze = 1.0f) {
  draw_hull::Point h[6];
  const int k = squeeze == 1.0f ? draw_hull::triangle_cover_tight(x, y, h)
                                : draw_hull::triangle_hull_squeezed(x, y, squeeze, h);
  if (k < 3) return;
  float lo = h[0].x, hi = h[0].x;
  for (int i = 1; i < k; ++i) lo = std::min(lo, h[i].x), hi = std::max(hi, h[i].x);
  rect_unite(&b->box, int(std::floor(lo)), std::min({y[0], y[1], y[2]}), int(std::ceil(hi)),
             std::max({y[0], y[1], y[2]}));
  const uint32_t first = static_cast<uint32_t>(b->phys);
  for (int i = 0; i < k; ++i) put_vertex(b, proto, h[i].x, h[i].y);
  for (int i = 1; i + 1 < k; ++i) {
    b->idx[b->nidx++] = first;
    b->idx[b->nidx++] = first + uint32_t(i);
    b->idx[b->nidx++] = first + uint32_t(i) + 1;
  }
  add_run(b, int(proto.a[2]), 3 * (k - 2));
}

// Triangle record: sorted vertices, colours (5-bit) and optionally u, v, q.
void fill_tri(DV* d, int kind, const int x[3], const int y[3], const int c[3][3], const int* u,
              const int* v, const float* q) {
  int idx[3];
  draw_hull::sort_by_y(idx, y);
  std::memset(d, 0, sizeof *d);
  d->a[2] = float(kind);
  for (int k = 0; k < 3; ++k) {
    const int i = idx[k];
    static const int kPos[3][2] = {{4, 5}, {6, 7}, {8, 9}};
    d->a[kPos[k][0]] = float(x[i]);
    d->a[kPos[k][1]] = float(y[i]);
    d->a[12 + 3 * k] = float(c[i][0]);
    d->a[13 + 3 * k] = float(c[i][1]);
    d->a[14 + 3 * k] = float(c[i][2]);
    if (u) {
      static const int kUv[3][2] = {{24, 25}, {26, 27}, {28, 29}};
      d->a[kUv[k][0]] = float(u[i]);
      d->a[kUv[k][1]] = float(v[i]);
      d->a[21 + k] = q ? q[i] : 1.0f;
    }
  }
}

void set_tex_fields(DV* d, int semi, int depth, int raw, int page_x, int page_y, int clut_x,
                    int clut_y, int persp) {
  d->a[3] = float(semi);
  d->a[10] = float(depth);
  d->a[11] = float(raw);
  d->a[30] = float(page_x);
  d->a[31] = float(page_y);
  d->a[32] = float(clut_x);
  d->a[33] = float(clut_y);
  d->a[34] = float(persp);
}

// Sub-pixel vertex positions draw at scales above 1 (at scale 1 the
// whole-pixel words stay the software rasteriser's).
inline bool precise_hires() { return s_ds.precise_valid && g_r.scale >= 2; }

// Grows the batch's box by the pixels a triangle at these positions may touch.
void unite_float_box(Batch* b, const float* x, const float* y, int n) {
  float x0 = x[0], x1 = x[0], y0 = y[0], y1 = y[0];
  for (int i = 1; i < n; ++i) {
    x0 = std::min(x0, x[i]), x1 = std::max(x1, x[i]);
    y0 = std::min(y0, y[i]), y1 = std::max(y1, y[i]);
  }
  rect_unite(&b->box, int(std::floor(x0)) - 1, int(std::floor(y0)) - 1, int(std::ceil(x1)) + 1,
             int(std::ceil(y1)) + 1);
}

// A textured triangle the driver covers and interpolates (kTexDriver):
// proto holds the page fields and the limits in a[4..7]; each vertex takes
// its position, colour, u, v and weight (1 without perspective).
void emit_driver_tex(Batch* b, const DV& proto, const float x[3], const float y[3],
                     const int c[3][3], const int u[3], const int v[3], const float* q) {
  unite_float_box(b, x, y, 3);
  for (int i = 0; i < 3; ++i) {
    DV d = proto;
    for (int k = 0; k < 3; ++k) d.a[12 + k] = float(c[i][k]);
    d.a[21] = q ? q[i] : 1.0f;
    d.a[24] = float(u[i]);
    d.a[25] = float(v[i]);
    b->idx[b->nidx++] = put_vertex(b, d, x[i], y[i]);
  }
  add_run(b, kTexDriver, 3);
}

void driver_tex_proto(DV* d, const UvLimits& lim, int semi, const exact_draw::Page& p, int raw, int clut_x,
                      int clut_y, int persp) {
  *d = DV{};
  d->a[2] = float(kTexDriver);
  d->a[4] = float(lim.u_min);
  d->a[5] = float(lim.v_min);
  d->a[6] = float(lim.u_max);
  d->a[7] = float(lim.v_max);
  set_tex_fields(d, semi >= 0 ? semi + 1 : 0, p.depth, raw, p.x, p.y, clut_x, clut_y, persp);
}

// ---- Untextured queue.

void prep_flat() {
  flush_tex_batch();
  flush_cpu_upload();
}

void key_flat(int lines, int need) {
  const int semi = s_ds.semi_on ? s_ds.semi_mode : -1;
  // A semi-transparent primitive blends over the target as it was before
  // its batch, so it never joins a batch holding a primitive it overlaps.
  if (s_fb.count && (s_fb.semi != semi || s_fb.mask_set != s_ds.mask_set ||
                     s_fb.lines != lines || (semi >= 0 && !semi_may_join(s_fb))))
    flush_flat_batch();
  if (s_fb.count > kBatchVerts - need) flush_flat_batch();
  s_fb.semi = semi;
  s_fb.mask_set = s_ds.mask_set;
  s_fb.lines = lines;
  if (semi >= 0) add_semi_box(&s_fb, semi);
}

inline void c15_to5(uint16_t c, int out[3]) {
  out[0] = c & 31;
  out[1] = (c >> 5) & 31;
  out[2] = (c >> 10) & 31;
}

void queue_flat_triangle(const int x[3], const int y[3], const int c[3][3]) {
  prep_flat();
  mark_prim_dirty(x, y, 3);
  key_flat(0, 3);
  note_vx(&s_fb, x, 3);
  DV d;
  if (precise_hires()) {
    // The driver covers the sub-pixel triangle; colours interpolate per vertex.
    d = DV{};
    d.a[2] = float(kPlain);
    d.a[3] = float(s_fb.semi + 1);
    unite_float_box(&s_fb, s_ds.px, s_ds.py, 3);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) d.a[12 + k] = float(c[i][k]);
      s_fb.idx[s_fb.nidx++] = put_vertex(&s_fb, d, s_ds.px[i], s_ds.py[i]);
    }
    add_run(&s_fb, kPlain, 3);
    s_fb.count += 3;
    return;
  }
  fill_tri(&d, kTri, x, y, c, nullptr, nullptr, nullptr);
  d.a[3] = float(s_fb.semi + 1);
  const int x0 = std::min({x[0], x[1], x[2]}), x1 = std::max({x[0], x[1], x[2]});
  const int y0 = std::min({y[0], y[1], y[2]}), y1 = std::max({y[0], y[1], y[2]});
  if (x0 < x1 && y0 < y1) emit_triangle_hull(&s_fb, d, x, y);
  s_fb.count += 3;
}

void queue_line(int x0, int y0, const int c0[3], int x1, int y1, const int c1[3]) {
  prep_flat();
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  mark_prim_dirty(xs, ys, 2);
  const int lines = s_line_quads ? 0 : 1;
  key_flat(lines, s_line_quads ? 6 : 2);
  note_vx(&s_fb, xs, 2);
  DV a{}, b{};
  a.a[2] = b.a[2] = float(kPlain);
  a.a[3] = b.a[3] = float(s_fb.semi + 1);
  rect_unite(&s_fb.box, std::min(x0, x1) - 1, std::min(y0, y1) - 1, std::max(x0, x1) + 1,
             std::max(y0, y1) + 1);
  for (int k = 0; k < 3; ++k) {
    a.a[12 + k] = float(c0[k]);
    b.a[12 + k] = float(c1[k]);
  }
  if (!s_line_quads) {
    // Ends at pixel centres; the driver's diamond rule decides the pixels.
    s_fb.idx[s_fb.nidx++] = put_vertex(&s_fb, a, float(x0) + 0.5f, float(y0) + 0.5f);
    s_fb.idx[s_fb.nidx++] = put_vertex(&s_fb, b, float(x1) + 0.5f, float(y1) + 0.5f);
    add_run(&s_fb, kPlain, 2);
    s_fb.count += 2;
    return;
  }
  // One VRAM pixel wide across the major axis, ends included.
  const bool xmajor = std::abs(x1 - x0) >= std::abs(y1 - y0);
  const int sx = x1 >= x0 ? 1 : 0, sy = y1 >= y0 ? 1 : 0;
  float p[4][2];
  if (xmajor) {
    const float ax = float(x0 + (sx ? 0 : 1)), bx = float(x1 + (sx ? 1 : 0));
    p[0][0] = ax, p[0][1] = float(y0);
    p[1][0] = bx, p[1][1] = float(y1);
    p[2][0] = ax, p[2][1] = float(y0 + 1);
    p[3][0] = bx, p[3][1] = float(y1 + 1);
  } else {
    const float ay = float(y0 + (sy ? 0 : 1)), by = float(y1 + (sy ? 1 : 0));
    p[0][0] = float(x0), p[0][1] = ay;
    p[1][0] = float(x1), p[1][1] = by;
    p[2][0] = float(x0 + 1), p[2][1] = ay;
    p[3][0] = float(x1 + 1), p[3][1] = by;
  }
  put_quad(&s_fb, a, b, p, kPlain);
  s_fb.count += 2;
}

// ---- Textured queue.

// Backdrop gate of a textured primitive from its x values: 0 none, 1
// stretched over the margins, 2 a textured edge primitive.
int backdrop_gate(const int* xs, int n) {
  if (g_r.wide_w <= 0 || !g_ws_bd_stretch_on) return 0;
  if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
  const int cw = g_r.wide_w - 2 * g_r.wide_off;
  if (cw <= 0 || psx_ws_prim_is_tagged()) return 0;
  const int mn = *std::min_element(xs, xs + n), mx = *std::max_element(xs, xs + n);
  const int base = g_r.wide_cur_base, t = g_ws_bd_phase_thresh;
  return mn >= base - t && mx <= base + cw + t ? 1 : 0;
}


// Backdrop stretch of a gate value as the mirror applies it: x-scale (below
// 0: only beyond the band) and x-centre. Canonical 1 and 0 for none.
void gate_stretch(int g, float* scale, float* centre) {
  const int W = g_r.wide_w, cw = W - 2 * g_r.wide_off;
  *scale = 1.0f;
  *centre = 0.0f;
  if (!g || !g_ws_bd_stretch_on || W < 1 || cw <= 0) return;
  const float f = g_ws_bd_stretch_pct < 1 ? float(W) / float(cw) : float(g_ws_bd_stretch_pct) / 100.0f;
  *scale = g == 2 ? -(g_ws_tex_edge_pct < 1 ? f : float(g_ws_tex_edge_pct) / 100.0f) : f;
  *centre = float(g_r.wide_cur_base) + float(cw) / 2.0f;
}

// The smallest x factor the mirror of the current textured batch applies:
// its shapes must stay wide enough for the rounding of squeezed corners.
float tex_batch_squeeze() {
  float scale = 1.0f, centre = 0.0f;
  if (g_r.wide_cur) gate_stretch(s_tb.gate, &scale, &centre);
  return std::fabs(scale);
}

void key_tex(int semi, int gate) {
  if (semi >= 0) {
    const int bs = (s_ds.mask_check || semi == 2) ? semi : 4;
    if (s_tb.count) {
      const bool join = s_tb.semi == bs && s_tb.mask_set == s_ds.mask_set &&
                        s_tb.filter == g_r.tex_filter && s_tb.gate == gate &&
                        std::memcmp(s_tb.twin, s_ds.twin, sizeof s_ds.twin) == 0 &&
                        semi_may_join(s_tb);
      if (!join) {
        ++g_batch_reason[0];
        flush_tex_batch();
      }
    }
    if (s_tb.count > kBatchVerts - 3) {
      ++g_batch_reason[6];
      flush_tex_batch();
    }
    if (!s_tb.count) s_tb.semi = bs;
  } else {
    if (s_tb.count) {
      int reason = -1;
      if (s_tb.semi != -1) reason = 1;
      else if (s_tb.mask_set != s_ds.mask_set) reason = 2;
      else if (s_tb.filter != g_r.tex_filter) reason = 3;
      else if (s_tb.gate != gate) reason = 4;
      else if (std::memcmp(s_tb.twin, s_ds.twin, sizeof s_ds.twin) != 0) reason = 5;
      if (reason >= 0) {
        ++g_batch_reason[reason];
        flush_tex_batch();
      }
    }
    if (s_tb.count > kBatchVerts - 3) {
      ++g_batch_reason[6];
      flush_tex_batch();
    }
    if (!s_tb.count) s_tb.semi = -1;
  }
  if (!s_tb.count) {
    s_tb.mask_set = s_ds.mask_set;
    s_tb.filter = g_r.tex_filter;
    s_tb.gate = gate;
    std::memcpy(s_tb.twin, s_ds.twin, sizeof s_ds.twin);
  }
  if (semi >= 0) add_semi_box(&s_tb, semi);
}

using exact_draw::Page;
using exact_draw::decode_page;

// Flushes and packs when the primitive samples pixels drawn since the last pack.
void read_after_write(const Page& p, int clut_x, int clut_y) {
  const Rect& k = g_r.pack_dirty;
  if (!k.valid ||
      !exact_draw::box_meets_sampled(k.x0, k.y0, k.x1, k.y1, p.x, p.y, p.depth, clut_x, clut_y))
    return;
  flush_flat_batch();
  flush_tex_batch();
  if (g_r.pack_dirty.valid) pack_flush();
}

// A textured primitive whose own pixels lie on the page or CLUT row it
// samples reads, on the software rasteriser, texels it has just written
// itself; no batched draw can see those. Such a primitive is drawn by the
// software rasteriser on a current CPU copy and its box uploaded.
bool self_sampling(const int* xs, const int* ys, int n, int texpage, int clut_x, int clut_y,
                   Rect* box) {
  int b[4];
  if (!exact_draw::self_sampling_box(xs, ys, n, s_ds.area[0], s_ds.area[1], s_ds.area[2],
                                     s_ds.area[3], texpage, clut_x, clut_y, b))
    return false;
  *box = Rect{b[0], b[1], b[2], b[3], 1};
  return true;
}

void take_over_begin() {
  flush_draw_batches();
  rule_r();
}

void take_over_end(const Rect& box) {
  ++g_scene_prims;
  ++g_scene_prims_tex;
  up_add(box.x0, box.y0, box.x1, box.y1);
  flush_cpu_upload();
  wide_copy_cpu_box(box.x0, box.y0, box.x1, box.y1);
}

// Common steps of textured primitives before their vertices are queued.
Page tex_prologue(const int* xs, const int* ys, int n, int texpage, int clut_x, int clut_y,
                  int semi) {
  ++g_scene_prims_tex;
  const Page p = decode_page(texpage);
  flush_cpu_upload();
  read_after_write(p, clut_x, clut_y);
  mark_prim_dirty(xs, ys, n);
  flush_flat_batch();
  key_tex(semi, backdrop_gate(xs, n));
  return p;
}

void queue_tex_triangle(const int x[3], const int y[3], const int u[3], const int v[3],
                        const int c[3][3], int raw, int texpage, int clut_x, int clut_y) {
  const int semi = s_ds.semi_on ? s_ds.semi_mode : -1;
  const Page p = tex_prologue(x, y, 3, texpage, clut_x, clut_y, semi);
  note_vx(&s_tb, x, 3);
  const bool persp = s_ds.persp_valid != 0;
  if (g_r.tex_filter || precise_hires()) {
    const UvLimits lim = uv_limits_triangle(x, y, u, v);
    const int ua[3] = {u[0] + lim.du, u[1] + lim.du, u[2] + lim.du};
    const int va[3] = {v[0] + lim.dv, v[1] + lim.dv, v[2] + lim.dv};
    float fx[3], fy[3];
    for (int i = 0; i < 3; ++i) {
      fx[i] = precise_hires() ? s_ds.px[i] : float(x[i]);
      fy[i] = precise_hires() ? s_ds.py[i] : float(y[i]);
    }
    DV d;
    driver_tex_proto(&d, lim, semi, p, raw, clut_x, clut_y, persp ? 1 : 0);
    emit_driver_tex(&s_tb, d, fx, fy, c, ua, va, persp ? s_ds.q : nullptr);
    s_tb.count += 3;
    return;
  }
  const bool one_colour = raw || (std::memcmp(c[0], c[1], sizeof c[0]) == 0 &&
                                  std::memcmp(c[0], c[2], sizeof c[0]) == 0);
  DV d;
  fill_tri(&d, persp ? kTexTriPersp : one_colour ? kTexTriFlat : kTexTri, x, y, c, u, v,
           persp ? s_ds.q : nullptr);
  set_tex_fields(&d, semi >= 0 ? semi + 1 : 0, p.depth, raw, p.x, p.y, clut_x, clut_y,
                 persp ? 1 : 0);
  const bool collinear =
      int64_t(x[1] - x[0]) * (y[2] - y[0]) == int64_t(y[1] - y[0]) * (x[2] - x[0]);
  const int x0 = std::min({x[0], x[1], x[2]}), x1 = std::max({x[0], x[1], x[2]});
  const int y0 = std::min({y[0], y[1], y[2]}), y1 = std::max({y[0], y[1], y[2]});
  if (!collinear && x0 < x1 && y0 < y1) emit_triangle_hull(&s_tb, d, x, y, tex_batch_squeeze());
  s_tb.count += 3;
}

void queue_tex_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                    int clut_y, int texpage) {
  if (w < 1 || h < 1) return;
  const int semi = s_ds.semi_on ? s_ds.semi_mode : -1;
  const int xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  // Two triangles in the table's counting, one box here.
  const Page p = tex_prologue(xs, ys, 4, texpage, clut_x, clut_y, semi);
  if (s_tb.count > kBatchVerts - 6) {
    const int gate = s_tb.gate;
    ++g_batch_reason[6];
    flush_tex_batch();
    key_tex(semi, gate);
  }
  note_vx(&s_tb, xs, 4);
  if (g_r.tex_filter) {
    // Filtered texels: two driver triangles over the rectangle.
    const UvLimits lim = uv_limits_rect(u0, v0, u1, v1);
    u0 += lim.du, u1 += lim.du, v0 += lim.dv, v1 += lim.dv;
    int c[3][3];
    for (auto& k : c)
      for (int i = 0; i < 3; ++i) k[i] = s_ds.mod[i] >> 3;
    const float xa = float(x), xb = float(x + w), ya = float(y), yb = float(y + h);
    DV d;
    driver_tex_proto(&d, lim, semi, p, s_ds.mod_raw, clut_x, clut_y, 0);
    const float fx0[3] = {xa, xb, xb}, fy0[3] = {ya, ya, yb};
    const int ua0[3] = {u0, u1, u1}, va0[3] = {v0, v0, v1};
    emit_driver_tex(&s_tb, d, fx0, fy0, c, ua0, va0, nullptr);
    const float fx1[3] = {xa, xb, xa}, fy1[3] = {ya, yb, yb};
    const int ua1[3] = {u0, u1, u0}, va1[3] = {v0, v1, v1};
    emit_driver_tex(&s_tb, d, fx1, fy1, c, ua1, va1, nullptr);
    s_tb.count += 6;
    return;
  }
  DV d{};
  d.a[2] = float(kTexRect);
  d.a[4] = float(x);
  d.a[5] = float(y);
  d.a[6] = float(w);
  d.a[7] = float(h);
  for (int k = 0; k < 3; ++k) d.a[12 + k] = float(s_ds.mod[k] >> 3);
  d.a[24] = float(u0);
  d.a[25] = float(v0);
  d.a[26] = float(u1);
  d.a[27] = float(v1);
  set_tex_fields(&d, semi >= 0 ? semi + 1 : 0, p.depth, s_ds.mod_raw, p.x, p.y, clut_x, clut_y, 0);
  // A squeezed mirror rounds the box's edges to whole columns: half a
  // column past the squeezed shape at most.
  const float squeeze = tex_batch_squeeze();
  const int pad = squeeze == 1.0f ? 0 : int(std::ceil(0.5f / std::max(std::min(squeeze, 1.0f), 1.0f / 64.0f))) + 1;
  emit_box(&s_tb, d, x - pad, y, x + w + pad, y + h);
  s_tb.count += 6;
}

// Copies the pixels a semi-transparent batch may touch to the scratch
// target, where the program reads the colours it blends with.
void copy_blend_source(const Rect& box) {
  if (s_barrier) {
    s_dst_tex = g_r.hr_tex;
    s_barrier();
    return;
  }
  s_dst_tex = g_r.scratch_tex;
  if (!box.valid) return;
  const int s = g_r.scale;
  const int x0 = std::max(box.x0, 0), y0 = std::max(box.y0, 0);
  const int x1 = std::min(box.x1 + 1, 1024), y1 = std::min(box.y1 + 1, 512);
  if (x0 >= x1 || y0 >= y1) return;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.scratch_fbo);
  glDisable(GL_SCISSOR_TEST);
  p_glBlitFramebuffer(x0 * s, y0 * s, x1 * s, y1 * s, x0 * s, y0 * s, x1 * s, y1 * s,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// One pass over a batch's runs: semipass selects the texels drawn, blend
// turns on blending of the semi-transparent pixels.
void draw_pass(const Batch& b, GLenum mode, int semipass, int blend) {
  for (int i = 0; i < b.nruns; ++i) {
    const Run& r = b.runs[i];
    const Prog& p = s_prog[r.kind][blend];
    p_glUseProgram(p.id);
    p_glUniform1i(p.semipass, semipass);
    glDrawElements(mode, r.count, GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(static_cast<intptr_t>(r.first) * 4));
  }
  ++s_passes;
}

// Fixed-function blending for the kFixedBlend programs: source x 1 plus
// (or, mode 2, minus) target x the program's second output; the alpha (mask
// bit) is the source's.
void fixed_blend_on(int semi) {
  glEnable(GL_BLEND);
  p_glBlendEquationSeparate(semi == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
  p_glBlendFuncSeparate(GL_ONE, GL_SRC1_COLOR, GL_ONE, GL_ZERO);
}

// A sum past 31 saturates the blender at 255 instead of 31's 248: after a
// batch that adds in the blender (modes 1 and 3), its shapes are drawn
// again with a minimum against 248. Every pixel of a target holds whole
// 5-bit steps (at most 248) otherwise, which the minimum leaves alone, so
// the shapes need no coverage test; colour only, no stencil.
void clamp_pass(const Batch& b, GLenum mode) {
  if (batch_blend(b) != kFixedBlend || !(b.modes & 0xA) || !b.nruns) return;
  const Run& last = b.runs[b.nruns - 1];
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
  glEnable(GL_BLEND);
  p_glBlendEquationSeparate(GL_MIN, GL_FUNC_ADD);
  p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
  p_glUseProgram(s_prog[kClamp][kOpaque].id);
  glDrawElements(mode, last.first + last.count, GL_UNSIGNED_INT, nullptr);
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void draw_batch_passes(const Batch& b, int semi) {
  const int blend = batch_blend(b);
  glDisable(GL_BLEND);
  stencil_prim(b.mask_set > 0 ? 1 : 0);
  if (semi == -1) {
    draw_pass(b, GL_TRIANGLES, 0, kOpaque);
  } else if (semi == 4 && !s_ds.mask_check) {
    // One pass: STP texels blend, the others are drawn as they are.
    if (blend == kFixedBlend) fixed_blend_on(semi);
    draw_pass(b, GL_TRIANGLES, 0, blend);
  } else {
    draw_pass(b, GL_TRIANGLES, 1, kOpaque);
    if (blend == kFixedBlend) fixed_blend_on(semi);
    draw_pass(b, GL_TRIANGLES, 2, blend);
  }
  glDisable(GL_BLEND);
  clamp_pass(b, GL_TRIANGLES);
}

void draw_flat_passes(const Batch& b) {
  const int blend = batch_blend(b);
  glDisable(GL_BLEND);
  stencil_prim(b.mask_set > 0 ? 1 : 0);
  if (blend == kFixedBlend) fixed_blend_on(b.semi);
  draw_pass(b, b.lines ? GL_LINES : GL_TRIANGLES, 0, blend);
  glDisable(GL_BLEND);
  clamp_pass(b, b.lines ? GL_LINES : GL_TRIANGLES);
}

// ---- Native-wide mirroring.

// The x mapping uniforms of every drawing program (canonical: 0, 512, 1, 0).
void set_x_map(float off, float half, float scale, float centre) {
  for (auto& pk : s_prog)
    for (const Prog& p : pk) {
      p_glUseProgram(p.id);
      p_glUniform1f(p.xoff, off);
      p_glUniform1f(p.xhalf, half);
      p_glUniform1f(p.xscale, scale);
      p_glUniform1f(p.xcenter, centre);
    }
}

// Stretch uniforms for a gate value: x-scale and x-centre.
void stretch_for_gate(int g, float* scale, float* centre) {
  gate_stretch(g, scale, centre);
  if (*scale != 1.0f) bdg_note_stretch();
}

// Draws a flushed batch a second time into the current surface, moved so
// that VRAM column base lands on surface column M. The batch's vertices and
// program settings are still bound. whole: the full surface (a full-width
// rectangle) instead of the draw area's rows, never left out.
void mirror_batch(const Batch& b, bool textured, int semi, int gate, int vx_valid, int vx_min,
                  int vx_max, bool whole) {
  const unsigned ablate = gl_renderer_get_ws_ablate();
  if (!g_r.wide_cur || ablate == 1) return;
  if (!textured && s_suppress_mirror && !whole) return;
  const int W = g_r.wide_w, M = g_r.wide_off, cw = W - 2 * M, base = g_r.wide_cur_base;
  if (W <= 0) return;
  if (!whole && g_r.wide_fast && vx_valid &&
      ((textured && gate == 0) || (!textured && !g_ws_bd_stretch_on)) && vx_min >= base &&
      cw > 0 && vx_max < base + cw)
    return;  // inside the band: the centre copy brings it
  const int S = g_r.scale;
  int r0 = 0, r1 = 511;
  if (!whole) {
    r0 = std::max(s_ds.area[1], 0);
    r1 = std::min(s_ds.area[3], 511);
    if (r0 > r1) return;
  }
  const int slot = wide_cur_slot();
  if (slot < 0) return;
  if (ablate != 3) {
    p_glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(g_r.wide_cur));
    glViewport(0, 0, W * S, 512 * S);
  }
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, r0 * S, W * S, (r1 - r0 + 1) * S);
  if (batch_blend(b) == kReadTarget) {
    // The blend source: the surface as it was before this batch.
    GLuint dst = 0;
    if (ablate == 3) {
      copy_blend_source(Rect{0, r0, 1023, r1, 1});
      dst = s_dst_tex;
    } else if (s_barrier) {
      dst = g_r.wide_tex[slot];
      s_barrier();
    } else {
      dst = wide_blend_copy(slot, r0 * S, (r1 + 1) * S);
    }
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, dst);
    p_glActiveTexture(GL_TEXTURE0);
  }
  float scale = 1.0f, centre = 0.0f;
  stretch_for_gate(textured ? gate : 0, &scale, &centre);
  set_x_map(float(M - base), float(W) / 2.0f, scale, centre);
  if (ablate != 2) {
    if (textured) draw_batch_passes(b, semi);
    else draw_flat_passes(b);
  }
  set_x_map(0.0f, 512.0f, 1.0f, 0.0f);
  if (ablate != 3) hr_begin(0);
}

// The surface copy of a flat rectangle that covers the whole canonical
// band: proto's colour across the full surface width, rows y..y+h-1. The
// flat batch is empty on entry and on return.
void wide_full_rect(const DV& proto, int y, int h) {
  if (gl_renderer_get_ws_ablate() == 1 || g_r.wide_w <= 0) return;
  Batch& b = s_fb;
  const int x0 = g_r.wide_cur_base - g_r.wide_off;
  b.semi = s_ds.semi_on ? s_ds.semi_mode : -1;
  b.mask_set = s_ds.mask_set;
  b.lines = 0;
  b.modes = b.semi >= 0 ? 1 << b.semi : 0;
  emit_box(&b, proto, x0, y, x0 + g_r.wide_w, y + h);
  begin_batch_draw(b, b.phys, b.nidx);
  glDisable(GL_BLEND);
  mirror_batch(b, false, b.semi, 0, 0, 0, 0, true);
  b.phys = b.nidx = b.nruns = b.modes = 0;
  b.box.valid = 0;
  restore_gl();
}

// ---- Fill and copy helpers.

void unite_written(int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, 1023);
  y1 = std::min(y1, 511);
  if (x0 > x1 || y0 > y1) return;
  rect_unite(&g_r.pack_dirty, x0, y0, x1, y1);
  if (!g_r.cpu_auth_dual) rect_unite(&g_r.cpu_dirty, x0, y0, x1, y1);
}

inline float step5(int k) { return float(k * 8) / 255.0f; }

}  // namespace

void flush_flat_batch(void) {
  Batch& b = s_fb;
  if (!b.count) return;
  const int n = b.phys, nidx = b.nidx;
  const Rect box = b.box;
  const int vx_valid = b.vx_valid, vx_min = b.vx_min, vx_max = b.vx_max;
  b.count = b.phys = b.nidx = b.nboxes = 0;
  b.box.valid = 0;
  b.vx_valid = 0;
  if (!g_r.raster_ok || n == 0) {
    b.nruns = b.modes = 0;
    return;
  }
  if (batch_blend(b) == kReadTarget) copy_blend_source(box);
  begin_batch_draw(b, n, nidx);
  draw_flat_passes(b);
  mirror_batch(b, false, b.semi, 0, vx_valid, vx_min, vx_max, false);
  b.nruns = b.modes = 0;
  restore_gl();
}

void flush_tex_batch(void) {
  Batch& b = s_tb;
  if (!b.count) return;
  const int n = b.phys, nidx = b.nidx;
  const int semi = b.semi;
  const Rect box = b.box;
  const int vx_valid = b.vx_valid, vx_min = b.vx_min, vx_max = b.vx_max;
  b.count = b.phys = b.nidx = b.nboxes = 0;
  b.box.valid = 0;
  b.vx_valid = 0;
  ++g_batch_total;
  if (!g_r.raster_ok || n == 0) {
    b.nruns = b.modes = 0;
    return;
  }
  if (batch_blend(b) == kReadTarget) copy_blend_source(box);
  begin_batch_draw(b, n, nidx);
  draw_batch_passes(b, semi);
  mirror_batch(b, true, semi, b.gate, vx_valid, vx_min, vx_max, false);
  b.nruns = b.modes = 0;
  restore_gl();
}

void flush_draw_batches(void) {
  flush_flat_batch();
  flush_tex_batch();
}

int draw_init(void) {
  const float shift = 0.5f / static_cast<float>(g_r.scale) - 0.015625f;
  for (int k = 0; k < kBlends * kKinds; ++k) {
    const std::string fs = "#version 330\n#define KIND " + std::to_string(k / kBlends) +
                           "\n#define BLEND " + std::to_string(k % kBlends) + "\n" + kDrawFs;
    Prog& p = s_prog[k / kBlends][k % kBlends];
    p.id = build_program_ex(kDrawVs, fs.c_str(), 0);
    if (!p.id) return 0;
    p.vram = p_glGetUniformLocation(p.id, "u_vram");
    p.dst = p_glGetUniformLocation(p.id, "u_dst");
    p.scale = p_glGetUniformLocation(p.id, "u_scale");
    p.semipass = p_glGetUniformLocation(p.id, "u_semipass");
    p.twin = p_glGetUniformLocation(p.id, "u_twin");
    p.maskset = p_glGetUniformLocation(p.id, "u_maskset");
    p.filter = p_glGetUniformLocation(p.id, "u_filter");
    p.xoff = p_glGetUniformLocation(p.id, "u_xoff");
    p.xhalf = p_glGetUniformLocation(p.id, "u_xhalf");
    p.xscale = p_glGetUniformLocation(p.id, "u_xscale");
    p.xcenter = p_glGetUniformLocation(p.id, "u_xcenter");
    p_glUseProgram(p.id);
    p_glUniform1f(p_glGetUniformLocation(p.id, "u_shift"), shift);
  }
  set_x_map(0.0f, 512.0f, 1.0f, 0.0f);
  p_glUseProgram(0);
  p_glGenVertexArrays(1, &s_vao);
  p_glBindVertexArray(s_vao);
  p_glGenBuffers(1, &s_vbo);
  p_glGenBuffers(1, &s_ibo);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_vbo);
  for (int i = 0; i < 9; ++i) {
    p_glVertexAttribPointer(static_cast<GLuint>(i), 4, GL_FLOAT, GL_FALSE, sizeof(DV),
                            reinterpret_cast<const void*>(static_cast<intptr_t>(i * 16)));
    p_glEnableVertexAttribArray(static_cast<GLuint>(i));
  }
  p_glBindVertexArray(0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  s_barrier = nullptr;
  if (major > 4 || (major == 4 && minor >= 5))
    s_barrier = reinterpret_cast<BarrierFn>(SDL_GL_GetProcAddress("glTextureBarrier"));
  // Lines S pixels wide where the driver takes that width, else quads.
  s_line_quads = 0;
  if (g_r.scale > 1) {
    while (glGetError() != GL_NO_ERROR) {
    }
    glLineWidth(static_cast<float>(g_r.scale));
    GLfloat got = 0;
    glGetFloatv(GL_LINE_WIDTH, &got);
    if (glGetError() != GL_NO_ERROR || got != static_cast<float>(g_r.scale)) s_line_quads = 1;
    if (s_line_quads) glLineWidth(1.0f);
  }
  reset_batches();
  return 1;
}

void draw_forget(void) {
  for (auto& pk : s_prog)
    for (Prog& p : pk) p = Prog{};
  s_vao = s_vbo = s_ibo = 0;
  reset_batches();
}

void draw_reset(void) {
  if (g_r.raster_ok) flush_draw_batches();
  reset_batches();
  reset_state();
}

uint64_t draw_passes(void) { return s_passes; }

}  // namespace glr

using glr::g_r;
using glr::s_ds;

extern "C" {

// ---- State slots.

void glb_set_semi_transparency(int enabled, int mode) {
  exact_draw::set_semi_transparency(&s_ds, enabled, mode);
  sw_set_semi_transparency(enabled, mode);
}

void glb_set_mask_bits(int set, int check) {
  const int c = check != 0;
  if (c != s_ds.mask_check) glr::flush_draw_batches();
  if (c && !s_ds.mask_check && g_r.raster_ok) {
    glr::flush_cpu_upload();
    if (!g_r.stencil_valid) {
      const int s = g_r.scale;
      glr::rebuild_target_stencil(g_r.hr_fbo, 1024 * s, 512 * s);
      glr::wide_rebuild_stencils();
      g_r.stencil_valid = 1;
    }
  }
  s_ds.mask_check = c;
  s_ds.mask_set = set != 0;
  sw_set_mask_bits(set, check);
}

void glb_set_texture_window(uint32_t word) {
  exact_draw::set_texture_window(&s_ds, word);
  sw_set_texture_window(word);
}

void glb_set_color_modulation(int r, int g, int b, int raw) {
  s_ds.mod[0] = r & 255;
  s_ds.mod[1] = g & 255;
  s_ds.mod[2] = b & 255;
  s_ds.mod_raw = raw != 0;
  sw_set_color_modulation(r, g, b, raw);
}

void glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2) {
  exact_draw::set_precise_triangle(&s_ds, valid, x0, y0, x1, y1, x2, y2);
  sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  exact_draw::set_perspective_triangle(&s_ds, valid, q0, q1, q2);
  sw_set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_draw_area(int x1, int y1, int x2, int y2) {
  glr::flush_draw_batches();
  s_ds.area[0] = x1;
  s_ds.area[1] = y1;
  s_ds.area[2] = x2;
  s_ds.area[3] = y2;
  sw_set_draw_area(x1, y1, x2, y2);
}

void glb_set_draw_offset(int x, int y) {
  glr::flush_draw_batches();
  sw_set_draw_offset(x, y);
}

// ---- Fills and copies.

void glb_fill_rect(int x, int y, int w, int h, uint16_t c15) {
  if (glr::sw_first()) sw_fill_rect(x, y, w, h, c15);
  if (!g_r.raster_ok || w <= 0 || h <= 0) return;
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
  x &= 1023;
  y &= 511;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  const int s = g_r.scale;
  glr::hr_begin(0);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(glr::step5(c15 & 31), glr::step5((c15 >> 5) & 31), glr::step5((c15 >> 10) & 31),
               0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  int xs[2][2] = {{x, std::min(x + w, 1024) - 1}, {0, x + w - 1025}};
  int ys[2][2] = {{y, std::min(y + h, 512) - 1}, {0, y + h - 513}};
  const int nx = x + w > 1024 ? 2 : 1, ny = y + h > 512 ? 2 : 1;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const int x0 = xs[i][0], x1 = xs[i][1], y0 = ys[j][0], y1 = ys[j][1];
      glScissor(x0 * s, y0 * s, (x1 - x0 + 1) * s, (y1 - y0 + 1) * s);
      glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
      glr::unite_written(x0, y0, x1, y1);
    }
  }
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!g_r.cpu_auth_dual) g_r.gpu_dirty = 1;
  glr::coh_record(2, x, y, x + w - 1, y + h - 1);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (glr::sw_first()) sw_copy_rect(sx, sy, dx, dy, w, h);
  if (!g_r.raster_ok || w <= 0 || h <= 0) return;
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
  sx = std::max(sx, 0);
  sy = std::max(sy, 0);
  dx = std::max(dx, 0);
  dy = std::max(dy, 0);
  h = std::min({h, 512 - sy, 512 - dy});
  w = std::min({w, 1024 - sx, 1024 - dx});
  if (w <= 0 || h <= 0) return;
  const int s = g_r.scale;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.scratch_fbo);
  glDisable(GL_SCISSOR_TEST);
  p_glBlitFramebuffer(sx * s, sy * s, (sx + w) * s, (sy + h) * s, sx * s, sy * s, (sx + w) * s,
                      (sy + h) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glr::hr_begin(0);
  glScissor(dx * s, dy * s, w * s, h * s);
  glDisable(GL_BLEND);
  p_glUseProgram(g_r.blit_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_r.scratch_tex);
  p_glUniform1i(g_r.uBlitSrc, 0);
  p_glUniform1i(g_r.uBlitSrcDiv, 1);
  p_glUniform2i(g_r.uBlitSrcOff, s * (sx - dx), s * (sy - dy));
  p_glUniform1i(g_r.uBlitMaskset, s_ds.mask_set);
  const float ax = float(dx), ay = float(dy), bx = float(dx + w), by = float(dy + h);
  const float quad[12] = {ax, ay, bx, ay, ax, by, bx, ay, ax, by, bx, by};
  p_glBindVertexArray(g_r.blit_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, g_r.blit_vbo);
  p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  glr::stencil_prim(s_ds.mask_set);
  p_glUniform1i(g_r.uBlitPass, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glr::stencil_mask_bit();
  p_glUniform1i(g_r.uBlitPass, 2);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glr::restore_gl();
  glr::unite_written(dx, dy, dx + w - 1, dy + h - 1);
  if (!g_r.cpu_auth_dual) g_r.gpu_dirty = 1;
  glr::coh_record(3, sx, sy, sx + w - 1, sy + h - 1);
  glr::coh_record(4, dx, dy, dx + w - 1, dy + h - 1);
}

// ---- Primitives.

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c15) {
  if (glr::sw_first()) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c15);
  if (g_r.raster_ok) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    int c[3][3];
    glr::c15_to5(c15, c[0]);
    std::memcpy(c[1], c[0], sizeof c[0]);
    std::memcpy(c[2], c[0], sizeof c[0]);
    glr::queue_flat_triangle(x, y, c);
  }
  s_ds.precise_valid = s_ds.persp_valid = 0;
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2) {
  if (glr::sw_first()) sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  if (g_r.raster_ok) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    int c[3][3];
    glr::c15_to5(c0, c[0]);
    glr::c15_to5(c1, c[1]);
    glr::c15_to5(c2, c[2]);
    glr::queue_flat_triangle(x, y, c);
  }
  s_ds.precise_valid = s_ds.persp_valid = 0;
}

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                uint16_t texpage) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  glr::Rect box{};
  const bool own = g_r.raster_ok && glr::self_sampling(x, y, 3, texpage, clut_x, clut_y, &box);
  if (own) glr::take_over_begin();
  if (own || glr::sw_first())
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                              texpage);
  if (own) {
    glr::take_over_end(box);
  } else if (g_r.raster_ok) {
    const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    int c[3][3];
    for (auto& k : c)
      for (int i = 0; i < 3; ++i) k[i] = s_ds.mod[i] >> 3;
    glr::queue_tex_triangle(x, y, u, v, c, s_ds.mod_raw, texpage, clut_x, clut_y);
  }
  s_ds.precise_valid = s_ds.persp_valid = 0;
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1,
                                       int y1, int u1, int v1, uint32_t rgb1, int x2, int y2,
                                       int u2, int v2, uint32_t rgb2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  glr::Rect box{};
  const bool own = g_r.raster_ok && glr::self_sampling(x, y, 3, texpage, clut_x, clut_y, &box);
  if (own) glr::take_over_begin();
  if (own || glr::sw_first())
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, rgb0, x1, y1, u1, v1, rgb1, x2, y2, u2, v2,
                                     rgb2, clut_x, clut_y, texpage, raw);
  if (own) {
    glr::take_over_end(box);
  } else if (g_r.raster_ok) {
    const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t rgb[3] = {rgb0, rgb1, rgb2};
    int c[3][3];
    for (int k = 0; k < 3; ++k) {
      c[k][0] = (rgb[k] >> 3) & 31;
      c[k][1] = (rgb[k] >> 11) & 31;
      c[k][2] = (rgb[k] >> 19) & 31;
    }
    glr::queue_tex_triangle(x, y, u, v, c, raw != 0, texpage, clut_x, clut_y);
  }
  s_ds.precise_valid = s_ds.persp_valid = 0;
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c15) {
  if (glr::sw_first()) sw_draw_flat_rect(x, y, w, h, c15);
  if (!g_r.raster_ok || w <= 0 || h <= 0) return;
  // Covering the whole canonical band of the current surface: drawn on its
  // own, and across the full surface width there (margins included).
  const bool full =
      g_r.wide_cur && wide_rules::covers_band(g_r.wide_cur_base, g_r.wide_w, g_r.wide_off, x, w);
  if (full) glr::flush_draw_batches();
  glr::prep_flat();
  const int xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  glr::mark_prim_dirty(xs, ys, 4);
  glr::key_flat(0, 6);
  glr::note_vx(&glr::s_fb, xs, 4);
  glr::DV d{};
  d.a[2] = float(glr::kPlain);
  d.a[3] = float(glr::s_fb.semi + 1);
  int c[3];
  glr::c15_to5(c15, c);
  for (int k = 0; k < 3; ++k) d.a[12 + k] = float(c[k]);
  glr::emit_box(&glr::s_fb, d, x, y, x + w, y + h);
  glr::s_fb.count += 6;
  if (!full) return;
  glr::s_suppress_mirror = 1;
  glr::flush_flat_batch();
  glr::s_suppress_mirror = 0;
  glr::wide_full_rect(d, y, h);
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t texpage) {
  const int xs[2] = {x, x + w - 1}, ys[2] = {y, y + h - 1};
  glr::Rect box{};
  const bool own = g_r.raster_ok && w > 0 && h > 0 &&
                   glr::self_sampling(xs, ys, 2, texpage, clut_x, clut_y, &box);
  if (own) glr::take_over_begin();
  if (own || glr::sw_first()) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (own) glr::take_over_end(box);
  else if (g_r.raster_ok) glr::queue_tex_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  const int xs[2] = {x, x + w - 1}, ys[2] = {y, y + h - 1};
  glr::Rect box{};
  const bool own = g_r.raster_ok && w > 0 && h > 0 &&
                   glr::self_sampling(xs, ys, 2, texpage, clut_x, clut_y, &box);
  if (own) glr::take_over_begin();
  if (own || glr::sw_first())
    sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (own) glr::take_over_end(box);
  else if (g_r.raster_ok) glr::queue_tex_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t c15) {
  if (glr::sw_first()) sw_draw_line(x0, y0, x1, y1, c15);
  if (!g_r.raster_ok) return;
  int c[3];
  glr::c15_to5(c15, c);
  glr::queue_line(x0, y0, c, x1, y1, c);
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (glr::sw_first()) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  if (!g_r.raster_ok) return;
  int a[3], b[3];
  glr::c15_to5(c0, a);
  glr::c15_to5(c1, b);
  glr::queue_line(x0, y0, a, x1, y1, b);
}

}  // extern "C"
