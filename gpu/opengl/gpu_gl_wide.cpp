// The OpenGL back end's native-wide surfaces: up to four, one per VRAM
// framebuffer the game draws into, each W*S x 512*S with the canonical band
// between two margins of M columns (VRAM column base + i is surface column
// M + i). Configure, target, clears, row read-back and dumps; the centre copy
// that brings the band of the internal target into a surface before it is
// shown or read (with fast-wide on, batches inside the band are not
// mirrored); the fast-wide and ablation switches; the backdrop phase test
// and textured-edge settings the drawing reads (the backdrop stretch
// switches it reads belong to the widescreen engine, ws_backdrop.cpp).
//
// State: the surfaces, their bases, the width, margin and current surface in
// the renderer record (wide_* fields); the ablation mode here.
// Invariants: a slot's base is -1 exactly when it has no surface; nothing is
// evicted, a fifth base gets no surface; another width frees every surface.
// Mirroring of drawn batches into the current surface is the drawing's last
// step of each flush (gpu_gl_draw.cpp); it uses the slot and blend-source
// helpers here.
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/software/gpu_wide_rules.h"
#include "gpu/widescreen/gpu_ws.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;
int g_ws_tex_edge_pct = 0;
}

using glr::g_r;

namespace glr {

namespace {

// 0 normal; 1 no mirroring and no wide clears; 2 mirroring prepared, draw
// left out; 3 mirrored draw into the internal target.
unsigned s_ablate = 0;

// Scratch copy for stencil rebuilds of surfaces, as wide as they are (the
// internal target's scratch is only 1024*S columns).
GLuint s_scr_tex = 0, s_scr_fbo = 0;
int s_scr_w = 0, s_scr_h = 0;
void* s_scr_ctx = nullptr;

bool wide_scratch(int w, int h) {
  if (s_scr_ctx != g_r.ctx) {  // names of an earlier context died with it
    s_scr_tex = s_scr_fbo = 0;
    s_scr_w = s_scr_h = 0;
    s_scr_ctx = g_r.ctx;
  }
  if (s_scr_fbo && s_scr_w == w && s_scr_h == h) return true;
  if (s_scr_fbo) p_glDeleteFramebuffers(1, &s_scr_fbo);
  if (s_scr_tex) glDeleteTextures(1, &s_scr_tex);
  s_scr_fbo = 0;
  glGenTextures(1, &s_scr_tex);
  glBindTexture(GL_TEXTURE_2D, s_scr_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!make_fbo(&s_scr_fbo, s_scr_tex, 0)) {
    glDeleteTextures(1, &s_scr_tex);
    s_scr_tex = 0;
    return false;
  }
  s_scr_w = w;
  s_scr_h = h;
  return true;
}

int scale1() { return g_r.scale > 0 ? g_r.scale : 1; }

// The slot whose surface exists with that base, or -1.
int wide_find(int base) {
  for (int i = 0; i < 4; ++i)
    if (g_r.wide_fbo[i] && g_r.wide_base[i] == base) return i;
  return -1;
}

void wide_free_slot(int i) {
  if (g_r.wide_fbo[i]) p_glDeleteFramebuffers(1, &g_r.wide_fbo[i]);
  if (g_r.wide_tex[i]) glDeleteTextures(1, &g_r.wide_tex[i]);
  if (g_r.wide_rb[i]) p_glDeleteRenderbuffers(1, &g_r.wide_rb[i]);
  g_r.wide_fbo[i] = g_r.wide_tex[i] = g_r.wide_rb[i] = 0;
  g_r.wide_base[i] = -1;
}

bool wide_rows(int y, int h, int* r0, int* r1) {
  return wide_rules::clear_rows(scale1(), y, h, r0, r1);
}

void wide_clear_cols(GLuint fbo, int x0, int x1, int r0, int r1, uint16_t c) {
  p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, r0, x1 - x0, r1 - r0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  GLint stencil_mask = 0xFF;
  glGetIntegerv(GL_STENCIL_WRITEMASK, &stencil_mask);
  glStencilMask(0xFF);
  float rgba[4];
  uint32_t stencil = 0;
  wide_rules::clear_value(c, rgba, &stencil);
  glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
  glClearStencil(static_cast<GLint>(stencil));
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glStencilMask(static_cast<GLuint>(stencil_mask));
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads rows r0.. of a surface (W*S wide) into out, alpha forced opaque.
int wide_read(int slot, uint32_t* out, int stride, int r0, int rows) {
  const int w = g_r.wide_w * scale1();
  uint32_t* tmp = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * rows * 4));
  if (!tmp) return 0;
  glFinish();
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
  glReadPixels(0, r0, w, rows, GL_BGRA, GL_UNSIGNED_BYTE, tmp);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  auto* dst = reinterpret_cast<uint8_t*>(out);
  for (int r = 0; r < rows; ++r) {
    auto* o = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(r) * stride);
    const uint32_t* in = tmp + static_cast<size_t>(r) * w;
    for (int x = 0; x < w; ++x) o[x] = in[x] | 0xFF000000u;
  }
  std::free(tmp);
  return w * rows;
}

}  // namespace

int wide_fbo_for(int base) {
  if (g_r.wide_w <= 0) return -1;
  bool exists[4];
  for (int k = 0; k < 4; ++k) exists[k] = g_r.wide_fbo[k] != 0;
  int fresh = 0;
  const int i = wide_rules::pick_slot(exists, g_r.wide_base, base, &fresh);
  if (i < 0 || !fresh) return i;
  const int S = scale1();
  const int w = g_r.wide_w * S, h = 512 * S;
  glGenTextures(1, &g_r.wide_tex[i]);
  glBindTexture(GL_TEXTURE_2D, g_r.wide_tex[i]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glGenRenderbuffers(1, &g_r.wide_rb[i]);
  p_glBindRenderbuffer(GL_RENDERBUFFER, g_r.wide_rb[i]);
  p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
  if (!make_fbo(&g_r.wide_fbo[i], g_r.wide_tex[i], g_r.wide_rb[i])) {
    wide_free_slot(i);
    return -1;
  }
  g_r.wide_base[i] = base;
  wide_clear_cols(g_r.wide_fbo[i], 0, w, 0, h, 0);
  return i;
}

void wide_rebuild_stencils(void) {
  const int S = scale1();
  const int w = g_r.wide_w * S, h = 512 * S;
  if (!g_r.raster_ok || w <= 0) return;
  bool any = false;
  for (int i = 0; i < 4; ++i) any = any || g_r.wide_fbo[i];
  if (!any || !wide_scratch(w, h)) return;
  // The shared rebuild reads the renderer's scratch target: lend it ours.
  const GLuint keep_tex = g_r.scratch_tex, keep_fbo = g_r.scratch_fbo;
  g_r.scratch_tex = s_scr_tex;
  g_r.scratch_fbo = s_scr_fbo;
  for (int i = 0; i < 4; ++i)
    if (g_r.wide_fbo[i]) rebuild_target_stencil(g_r.wide_fbo[i], w, h);
  g_r.scratch_tex = keep_tex;
  g_r.scratch_fbo = keep_fbo;
}

int wide_cur_slot(void) {
  if (!g_r.wide_cur) return -1;
  for (int i = 0; i < 4; ++i)
    if (g_r.wide_fbo[i] && static_cast<int>(g_r.wide_fbo[i]) == g_r.wide_cur) return i;
  return -1;
}

GLuint wide_blend_copy(int slot, int r0, int r1) {
  const int w = g_r.wide_w * scale1(), h = 512 * scale1();
  if (slot < 0 || slot > 3 || !g_r.wide_fbo[slot] || !wide_scratch(w, h)) return 0;
  r0 = std::max(r0, 0);
  r1 = std::min(r1, h);
  if (r0 < r1) {
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scr_fbo);
    p_glBlitFramebuffer(0, r0, w, r1, 0, r0, w, r1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.wide_fbo[slot]);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.wide_fbo[slot]);
  }
  return s_scr_tex;
}

void wide_free_all(void) {
  for (int i = 0; i < 4; ++i) wide_free_slot(i);
  g_r.wide_cur = 0;
}

void wide_configure(int W, int M) {
  if (!g_r.raster_ok) return;
  flush_draw_batches();
  if (W <= 0) {
    wide_free_all();
    g_r.wide_w = g_r.wide_off = 0;
    return;
  }
  if (W != g_r.wide_w) wide_free_all();
  g_r.wide_w = W;
  g_r.wide_off = M;
}

void wide_set_target(int base) {
  if (!g_r.raster_ok) {
    g_r.wide_cur = 0;
    return;
  }
  flush_draw_batches();
  const int slot = wide_fbo_for(base);
  g_r.wide_cur = slot >= 0 ? static_cast<int>(g_r.wide_fbo[slot]) : 0;
  g_r.wide_cur_base = base;
}

void wide_disable_target(void) {
  if (g_r.raster_ok) flush_draw_batches();
  g_r.wide_cur = 0;
}

void wide_clear(int base, int y, int h, uint16_t colour) {
  if (!g_r.raster_ok || s_ablate == 1) return;
  flush_draw_batches();
  const int slot = wide_fbo_for(base);
  int r0 = 0, r1 = 0;
  if (slot < 0 || !wide_rows(y, h, &r0, &r1)) return;
  wide_clear_cols(g_r.wide_fbo[slot], 0, g_r.wide_w * scale1(), r0, r1, colour);
}

void wide_clear_margins(int base, int y, int h, uint16_t colour, int flags) {
  if (!g_r.raster_ok || s_ablate == 1 || g_r.wide_off <= 0) return;
  flush_draw_batches();
  const int slot = wide_fbo_for(base);
  int r0 = 0, r1 = 0;
  if (slot < 0 || !wide_rows(y, h, &r0, &r1)) return;
  int cols[2][2];
  const int n = wide_rules::margin_cols(g_r.wide_w, g_r.wide_off, scale1(), flags, cols);
  for (int k = 0; k < n; ++k) wide_clear_cols(g_r.wide_fbo[slot], cols[k][0], cols[k][1], r0, r1, colour);
}

int render_wide_display(uint32_t* out, int stride, int base, int y, int h) {
  if (!g_r.raster_ok || !g_r.ctx || g_r.wide_w <= 0 || !out) return 0;
  const int slot = wide_find(base);
  if (slot < 0) return 0;
  flush_draw_batches();
  flush_cpu_upload();
  wide_refresh_centre(slot);
  int first = 0;
  const int rows = wide_rules::read_rows(scale1(), y, h, &first);
  if (rows <= 0) return 0;
  return wide_read(slot, out, stride, first, rows);
}

int wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base) {
  if (!g_r.raster_ok || !g_r.ctx || g_r.wide_w <= 0 || !out) return 0;
  const int slot = wide_find(base);
  if (slot < 0) return 0;
  flush_draw_batches();
  flush_cpu_upload();
  wide_refresh_centre(slot);
  const int w = g_r.wide_w * scale1();
  const int rows = wide_rules::dump_rows(w, scale1(), capacity);
  if (rows < 1) return 0;
  const int n = wide_read(slot, out, w * 4, 0, rows);
  if (width) *width = w;
  if (height) *height = rows;
  return n;
}


void wide_refresh_centre(int slot) {
  if (slot < 0 || slot > 3 || !g_r.wide_fbo[slot] || !g_r.hr_fbo) return;
  const int W = g_r.wide_w, M = g_r.wide_off, CW = W - 2 * M;
  if (!g_r.wide_fast || W < 1 || CW <= 0) return;
  const int S = g_r.scale > 0 ? g_r.scale : 1;
  const int base = g_r.wide_base[slot];
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.wide_fbo[slot]);
  p_glBlitFramebuffer(base * S, 0, (base + CW) * S, 512 * S, M * S, 0, (M + CW) * S, 512 * S,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void wide_copy_cpu_box(int x0, int y0, int x1, int y1) {
  if (g_r.wide_fast || s_ablate == 1) return;
  const int slot = wide_cur_slot();
  if (slot < 0 || x0 > x1 || y0 > y1) return;
  const int S = scale1(), dx = g_r.wide_off - g_r.wide_cur_base;
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.wide_fbo[slot]);
  p_glBlitFramebuffer(x0 * S, y0 * S, (x1 + 1) * S, (y1 + 1) * S, (x0 + dx) * S, y0 * S,
                      (x1 + 1 + dx) * S, (y1 + 1) * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The copy leaves the surface's stencil bits behind its mask bits.
  g_r.stencil_valid = 0;
}

}  // namespace glr

extern "C" {

void gl_renderer_set_wide_fast(int on) { g_r.wide_fast = on != 0; }
int gl_renderer_get_wide_fast(void) { return g_r.wide_fast; }

void gl_renderer_set_ws_ablate(unsigned mode) { glr::s_ablate = mode < 4 ? mode : 0; }
unsigned gl_renderer_get_ws_ablate(void) { return glr::s_ablate; }

}  // extern "C"
