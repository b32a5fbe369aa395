// The OpenGL back end's foundation: the one renderer record, the OpenGL 3.3
// core context on the game window, the entry points loaded by name, the seven
// programs, the render targets at internal scale S (1..4), the GL_BACKEND
// table, the swap interval and shutdown.
//
// State: g_r (gpu_gl_internal.h). Invariants: g_r.ctx is null or current on
// the emulation thread; g_r.raster_ok is 1 only while every program, target,
// buffer and the conversion buffer exist; g_r.scale changes only when a
// context is created. With raster_ok 0 every slot behaves as the software
// rasteriser, so the table is usable before a context exists.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "core/hooks/session_hooks.h"

// Owns the renderer record and the table of loaded entry points, and carries the drawing pipeline
// from context creation to shutdown. gl_renderer_init_context works in dependency order: context,
// entry points, programs, textures, framebuffers, uniforms and vertex arrays, with raster_ok set
// last. A failure once the context is current goes through init_fail, which deletes the context
// and clears the object names, leaving the software rasteriser to draw. Settings such as scale and
// swap interval may arrive before a context exists; they are stored in g_r and picked up when one
// is created.
#define GLR_DEFINE_PROC(type, name) type p_##name = nullptr;
// Expands to one null pointer variable per listed function, at global scope. Calling through any
// of them before load_procs has run is a null call.
GLR_REQUIRED_PROCS(GLR_DEFINE_PROC)
GLR_KEPT_OPTIONAL_PROCS(GLR_DEFINE_PROC)
#undef GLR_DEFINE_PROC

namespace glr {

// Starts from a value-initialised record and sets only the fields whose idle value is not zero. A
// wide_base of -1 marks a slot without a surface, the same value forget_gl_objects restores.
Renderer g_r = [] {
  Renderer r{};
  r.swap_interval = 1;
  r.req_scale = 1;
  r.scale = 1;
  r.last_present_path = -1;
  r.wide_fast = 1;
  for (int& b : r.wide_base) b = -1;
  return r;
}();

namespace {

// fmt must take exactly one string. The argument is passed as data, so percent signs in a driver
// log print literally instead of being read as format directives.
void say(const char* fmt, const char* arg) {
  std::printf(fmt, arg);
  std::fflush(stdout);
}

// Needs a current context. Returns 0 when any required function is missing but still tries the
// rest of the list; a missing optional one just leaves its pointer null, so users of those must
// test it first.
int load_procs() {
  int ok = 1;
#define GLR_LOAD(type, name)                                                 \
  p_##name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));           \
  if (!p_##name) ok = 0;
  GLR_REQUIRED_PROCS(GLR_LOAD)
#undef GLR_LOAD
#define GLR_LOAD_OPT(type, name) \
  p_##name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));
  GLR_KEPT_OPTIONAL_PROCS(GLR_LOAD_OPT)
#undef GLR_LOAD_OPT
  // Looked up for completeness; no user of timer queries exists.
  (void)SDL_GL_GetProcAddress("glGenQueries");
  (void)SDL_GL_GetProcAddress("glDeleteQueries");
  (void)SDL_GL_GetProcAddress("glGetQueryObjectiv");
  return ok;
}

void tex_params_nearest_clamp() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Leaves the filters at the OpenGL defaults, whose minification reads mipmaps. A texture set up
// this way with only level 0 is incomplete until a filter without mipmaps is chosen.
void tex_wrap_clamp() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Allocates level 0 with undefined contents and leaves the texture bound. The nearest filter is
// required, not just preferred: with the default mipmapped filter a single-level texture is
// incomplete, and integer formats such as GL_R16UI cannot be sampled with linear filtering.
GLuint make_texture(GLint internal, int w, int h, GLenum format, GLenum type) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  tex_params_nearest_clamp();
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  return t;
}

// Records into whichever vertex array and GL_ARRAY_BUFFER are bound at the time, so both must be
// bound first. Stride and offset are in bytes; the offset travels as a pointer because the OpenGL
// call takes it that way.
void attrib(GLuint loc, int comps, int stride, int offset) {
  p_glVertexAttribPointer(loc, comps, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(static_cast<intptr_t>(offset)));
  p_glEnableVertexAttribArray(loc);
}

void make_vertex_arrays() {
  Renderer& r = g_r;
  p_glGenVertexArrays(1, &r.geo_vao);
  p_glBindVertexArray(r.geo_vao);
  p_glGenBuffers(1, &r.geo_vbo);
  p_glBindBuffer(GL_ARRAY_BUFFER, r.geo_vbo);
  // A vertex here is 6 floats, 24 bytes: location 0 reads 2 floats at byte 0, location 1 reads 4
  // at byte 8. Code that fills geo_vbo must write exactly this layout.
  attrib(0, 2, 24, 0);
  attrib(1, 4, 24, 8);

  p_glGenVertexArrays(1, &r.tex_vao);
  p_glBindVertexArray(r.tex_vao);
  p_glGenBuffers(1, &r.tex_vbo);
  p_glBindBuffer(GL_ARRAY_BUFFER, r.tex_vbo);
  // Pairs of component count and byte offset, indexed by attribute location. The counts add up to
  // 20 floats, which gives the 80-byte stride; for example location 2 takes 4 floats at byte 16,
  // so location 3 starts at 32. Changing an entry means changing the vertex shader inputs and the
  // vertex writer with it.
  static const int kTexLayout[10][2] = {{2, 0},  {2, 8},  {4, 16}, {2, 32}, {2, 40},
                                        {1, 48}, {1, 52}, {4, 56}, {1, 72}, {1, 76}};
  for (int i = 0; i < 10; ++i) attrib(static_cast<GLuint>(i), kTexLayout[i][0], 80, kTexLayout[i][1]);

  p_glGenVertexArrays(1, &r.blit_vao);
  p_glBindVertexArray(r.blit_vao);
  p_glGenBuffers(1, &r.blit_vbo);
  p_glBindBuffer(GL_ARRAY_BUFFER, r.blit_vbo);
  attrib(0, 2, 8, 0);

  // A core profile refuses to draw without a bound vertex array, so passes that read no
  // attributes, such as rebuild_target_stencil, bind this one.
  p_glGenVertexArrays(1, &r.empty_vao);
  p_glBindVertexArray(0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Runs after the programs are linked and r.scale is fixed, since it also writes values derived
// from the scale. A uniform the linker removed gives location -1, which later glUniform calls
// ignore silently.
void lookup_drawing_uniforms() {
  Renderer& r = g_r;
  r.geo_uXoff = p_glGetUniformLocation(r.geo_prog, "u_xoff");
  r.geo_uXhalf = p_glGetUniformLocation(r.geo_prog, "u_xhalf");
  r.geo_uXscale = p_glGetUniformLocation(r.geo_prog, "u_xscale");
  r.geo_uXcenter = p_glGetUniformLocation(r.geo_prog, "u_xcenter");
  r.uVram = p_glGetUniformLocation(r.tex_prog, "u_vram");
  r.uSemipass = p_glGetUniformLocation(r.tex_prog, "u_semipass");
  r.uSemimode = p_glGetUniformLocation(r.tex_prog, "u_semimode");
  r.uTwin = p_glGetUniformLocation(r.tex_prog, "u_twin");
  r.uMaskset = p_glGetUniformLocation(r.tex_prog, "u_maskset");
  r.uFilter = p_glGetUniformLocation(r.tex_prog, "u_filter");
  r.tex_uXoff = p_glGetUniformLocation(r.tex_prog, "u_xoff");
  r.tex_uXhalf = p_glGetUniformLocation(r.tex_prog, "u_xhalf");
  r.tex_uXscale = p_glGetUniformLocation(r.tex_prog, "u_xscale");
  r.tex_uXcenter = p_glGetUniformLocation(r.tex_prog, "u_xcenter");
  for (const char* n : {"u_tpage", "u_clut", "u_depth", "u_raw", "u_limits"})
    (void)p_glGetUniformLocation(r.tex_prog, n);
  r.uBlitSrc = p_glGetUniformLocation(r.blit_prog, "u_src");
  r.uBlitPass = p_glGetUniformLocation(r.blit_prog, "u_stp_pass");
  r.uBlitMaskset = p_glGetUniformLocation(r.blit_prog, "u_maskset");
  r.uBlitSrcDiv = p_glGetUniformLocation(r.blit_prog, "u_src_div");
  r.uBlitSrcOff = p_glGetUniformLocation(r.blit_prog, "u_src_off");
  r.uPackHr = p_glGetUniformLocation(r.pack_prog, "u_hr");
  r.uPackScale = p_glGetUniformLocation(r.pack_prog, "u_scale");
  r.uStencilSrc = p_glGetUniformLocation(r.stencil_prog, "u_src");

  // Half a target pixel in VRAM units, less 1/64. Scale 1 gives 0.484375, scale 2 gives 0.234375
  // and scale 4 gives 0.109375. It is written once per context, which is one reason the scale
  // cannot change under a live context.
  const float shift = 0.5f / static_cast<float>(r.scale) - 0.015625f;
  for (GLuint prog : {r.geo_prog, r.tex_prog}) {
    // glUniform writes to the program in use, so each program must be made current before its
    // defaults are set; the values then stay with that program.
    p_glUseProgram(prog);
    p_glUniform1f(p_glGetUniformLocation(prog, "u_xscale"), 1.0f);
    p_glUniform1f(p_glGetUniformLocation(prog, "u_xcenter"), 0.0f);
  }
  for (GLuint prog : {r.geo_prog, r.tex_prog}) {
    p_glUseProgram(prog);
    p_glUniform1f(p_glGetUniformLocation(prog, "u_shift"), shift);
    p_glUniform1f(p_glGetUniformLocation(prog, "u_xoff"), 0.0f);
    // Half of the 1024-pixel VRAM width, matching the ordinary target. Drawing that changes these
    // horizontal uniforms for another surface has to put them back.
    p_glUniform1f(p_glGetUniformLocation(prog, "u_xhalf"), 512.0f);
  }
  p_glUseProgram(r.blit_prog);
  p_glUniform1f(p_glGetUniformLocation(r.blit_prog, "u_shift"), shift);
  p_glUseProgram(0);
}

// Both programs use the same vertex shader and scanline uniform names, but locations belong to
// each linked program, so every name is looked up separately for each.
void lookup_present_uniforms() {
  Renderer& r = g_r;
  GLuint p = r.present_prog;
  r.present_uTex = p_glGetUniformLocation(p, "u_tex");
  r.present_uUvRect = p_glGetUniformLocation(p, "u_uv_rect");
  r.present_uTexSize = p_glGetUniformLocation(p, "u_tex_size");
  r.present_uSharpScale = p_glGetUniformLocation(p, "u_sharp_scale");
  r.present_uSharp = p_glGetUniformLocation(p, "u_sharp");
  r.present_uScanline = p_glGetUniformLocation(p, "u_scanline");
  r.present_uScanStrength = p_glGetUniformLocation(p, "u_scanline_strength");
  r.present_uScanLines = p_glGetUniformLocation(p, "u_scanline_lines");
  r.present_uScanScale = p_glGetUniformLocation(p, "u_scanline_scale");
  GLuint q = r.interp_prog;
  r.interp_uScanline = p_glGetUniformLocation(q, "u_scanline");
  r.interp_uScanStrength = p_glGetUniformLocation(q, "u_scanline_strength");
  r.interp_uScanLines = p_glGetUniformLocation(q, "u_scanline_lines");
  r.interp_uScanScale = p_glGetUniformLocation(q, "u_scanline_scale");
  r.interp_uPrev = p_glGetUniformLocation(q, "u_prev");
  r.interp_uCurr = p_glGetUniformLocation(q, "u_curr");
  r.interp_uAlpha = p_glGetUniformLocation(q, "u_alpha");
  r.interp_uUvRect = p_glGetUniformLocation(q, "u_uv_rect");
  r.interp_uBlendMode = p_glGetUniformLocation(q, "u_blend_mode");
}

// Everything the context owns dies with it; clear the names so that nothing
// refers to objects of a destroyed context.
void forget_gl_objects() {
  Renderer& r = g_r;
  r.present_prog = r.interp_prog = r.geo_prog = r.tex_prog = r.blit_prog = r.pack_prog =
      r.stencil_prog = 0;
  r.present_vao = r.geo_vao = r.geo_vbo = r.tex_vao = r.tex_vbo = r.blit_vao = r.blit_vbo =
      r.empty_vao = 0;
  r.hr_tex = r.hr_rb = r.hr_fbo = r.scratch_tex = r.scratch_fbo = r.up_tex = r.up_fbo =
      r.raw_tex = r.raw_fbo = 0;
  r.present_tex = 0;
  for (GLuint& t : r.interp_tex) t = 0;
  for (int i = 0; i < 4; ++i) {
    r.wide_tex[i] = r.wide_fbo[i] = r.wide_rb[i] = 0;
    r.wide_base[i] = -1;
  }
  draw_forget();
}

// Call only while r.ctx is set. The context is deleted first, which frees its objects, and only
// then are the names zeroed. conv may still be null here, which free accepts. It returns 0 so that
// the init function can return its result directly.
int init_fail() {
  Renderer& r = g_r;
  std::printf("tarnwheel: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
  std::fflush(stdout);
  SDL_GL_DeleteContext(static_cast<SDL_GLContext>(r.ctx));
  r.ctx = nullptr;
  r.raster_ok = 0;
  forget_gl_objects();
  std::free(r.conv);
  r.conv = nullptr;
  return 0;
}

}  // namespace

// Returns 0 on failure after printing the log, cut to 1023 characters, and deleting the shader
// object.
GLuint compile_shader(GLenum type, const char* src) {
  GLuint sh = p_glCreateShader(type);
  p_glShaderSource(sh, 1, &src, nullptr);
  p_glCompileShader(sh);
  GLint ok = 0;
  p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    p_glGetShaderInfoLog(sh, sizeof log, nullptr, log);
    say("tarnwheel: GL shader compile failed: %s\n", log);
    p_glDeleteShader(sh);
    return 0;
  }
  return sh;
}

// Both shaders are compiled before either result is tested, so one run reports the errors of both.
// Returns 0 on any compile or link failure.
GLuint build_program_ex(const char* vs_src, const char* fs_src, int dual_source) {
  GLuint vs = compile_shader(GL_VERTEX_SHADER, vs_src);
  GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fs_src);
  if (!vs || !fs) {
    if (vs) p_glDeleteShader(vs);
    if (fs) p_glDeleteShader(fs);
    return 0;
  }
  GLuint prog = p_glCreateProgram();
  p_glAttachShader(prog, vs);
  p_glAttachShader(prog, fs);
  if (dual_source) {
    // Output bindings take effect only at link time, so they must come before glLinkProgram. Both
    // outputs go to colour number 0: index 0 is the colour, index 1 the second source that
    // blending can use as a factor.
    p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  p_glLinkProgram(prog);
  // Deleting an attached shader only flags it; it lives on until the program itself goes.
  p_glDeleteShader(vs);
  p_glDeleteShader(fs);
  GLint ok = 0;
  p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    p_glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    say("tarnwheel: GL program link failed: %s\n", log);
    return 0;
  }
  return prog;
}

// Attaches tex as colour and, when rb is not 0, a packed depth and stencil buffer. It leaves
// framebuffer 0 bound, so callers must bind again before drawing. On failure *out still holds the
// created name.
int make_fbo(GLuint* out, GLuint tex, GLuint rb) {
  p_glGenFramebuffers(1, out);
  p_glBindFramebuffer(GL_FRAMEBUFFER, *out);
  p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  if (rb) p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
  const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", status);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

// Rederives stencil bit 0 from the colour image by drawing it through the stencil program. The
// colour goes to the scratch texture first, because sampling a texture while it is attached to the
// framebuffer being drawn is undefined. w and h are target pixels, already scaled. On return
// framebuffer 0 is bound, and scissor, blending and stencil test are off, so drawing code must set
// its own state again.
void rebuild_target_stencil(GLuint fbo, int w, int h) {
  Renderer& r = g_r;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.scratch_fbo);
  p_glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // glClear obeys this mask, so only bit 0 is cleared and written. The mask stays at 1 after the
  // function returns.
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  // The test always passes and replaces with 1, so the bit ends up set exactly where the program
  // lets a fragment through and 0 where it discards one.
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  // The colour image is the source of truth here and must not change; only the stencil is written.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  p_glUseProgram(r.stencil_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.scratch_tex);
  p_glUniform1i(r.uStencilSrc, 0);
  p_glBindVertexArray(r.empty_vao);
  // Three vertices with no attribute data: the vertex shader has to produce the covering triangle
  // by itself.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_STENCIL_TEST);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Binds the internal target for drawing and leaves it bound. With a zero argument the scissor test
// is still switched on but the rectangle is whatever was set last, so the caller must set its own.
void hr_begin(int scissor_to_draw_area) {
  Renderer& r = g_r;
  const int s = r.scale;
  p_glBindFramebuffer(GL_FRAMEBUFFER, r.hr_fbo);
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  if (scissor_to_draw_area) {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    // The draw area is inclusive at both ends: x1 = 0 and x2 = 319 give 320 pixels, or 640 at
    // scale 2. An inverted area becomes 0 and draws nothing; a negative size would be an OpenGL
    // error that leaves the previous rectangle in force.
    const int w = x2 - x1 + 1 > 0 ? x2 - x1 + 1 : 0;
    const int h = y2 - y1 + 1 > 0 ? y2 - y1 + 1 : 0;
    glScissor(x1 * s, y1 * s, w * s, h * s);
  }
}

}  // namespace glr

using glr::g_r;

extern "C" {

// ---- Slots 1-5.
static void glb_init(uint16_t* vram) {
  g_r.vram = vram;
  glr::draw_reset();
  sw_renderer_init(vram);
}

static void glb_set_scale(int scale) {
  // Clamps to 1..4, so 0 becomes 1 and 9 becomes 4. Only the request is stored: the targets of a
  // live context keep their size, and glb_scale goes on reporting the scale in use.
  g_r.req_scale = scale <= 0 ? 1 : (scale > 4 ? 4 : scale);
  // The software rasteriser is kept at scale 1 whatever was requested.
  sw_renderer_set_scale(1);
}

static int glb_scale(void) { return g_r.scale; }

// Set on both sides, so the choice also holds when the software rasteriser does the drawing.
static void glb_set_texture_filter(int on) {
  g_r.tex_filter = on != 0;
  sw_set_texture_filter(on);
}

static int glb_texture_filter(void) { return g_r.tex_filter; }

// Coherence slots, defined in gpu_gl_coherence.cpp.
int glb_render_display(uint32_t* out, int stride, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* out, int stride, int x, int y, int w, int h);
void glb_vram_write(int x, int y, uint16_t value);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// Drawing and state slots (gpu_gl_draw.cpp).
void glb_set_semi_transparency(int enabled, int mode);
void glb_set_mask_bits(int set, int check);
void glb_set_texture_window(uint32_t word);
void glb_set_color_modulation(int r, int g, int b, int raw);
void glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2);
void glb_set_perspective_triangle(int valid, float q0, float q1, float q2);
void glb_fill_rect(int x, int y, int w, int h, uint16_t c15);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c15);
void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                uint16_t texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1,
                                       int y1, int u1, int v1, uint32_t rgb1, int x2, int y2,
                                       int u2, int v2, uint32_t rgb2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c15);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t c15);
void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
void glb_set_draw_area(int x1, int y1, int x2, int y2);
void glb_set_draw_offset(int x, int y);

// Filled by position, so the order must match GrBackend. Slots with the same signature, such as
// glb_scale and glb_texture_filter, could be swapped without a compile error. The draw area is
// read straight from the software renderer, the same source hr_begin uses for its scissor.
const GrBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    sw_get_draw_area,
    glb_set_draw_offset,
    glr::wide_configure,
    glr::wide_set_target,
    glr::wide_disable_target,
    glr::wide_clear,
    glr::wide_clear_margins,
    glr::render_wide_display,
    glr::wide_dump_full,
};

const GrBackend* gl_backend_get(void) { return &GL_BACKEND; }

// Returns 1 with the pipeline ready, or 0 with no context left behind. Call it on the thread that
// will draw, because the context becomes current there.
int gl_renderer_init_context(struct SDL_Window* window) {
  glr::Renderer& r = g_r;
  r.win = window;
  r.present_w = 0;
  r.present_h = 0;
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  r.ctx = SDL_GL_CreateContext(window);
  if (!r.ctx) {
    glr::say("tarnwheel: GL context creation failed (%s)\n", SDL_GetError());
    return 0;
  }
  if (SDL_GL_MakeCurrent(window, static_cast<SDL_GLContext>(r.ctx)) != 0) {
    glr::say("tarnwheel: MakeCurrent failed (%s)\n", SDL_GetError());
    SDL_GL_DeleteContext(static_cast<SDL_GLContext>(r.ctx));
    r.ctx = nullptr;
    return 0;
  }
  // A negative interval asks SDL for adaptive sync, which some drivers refuse; plain sync is then
  // used and stored. Failure of any other interval is ignored.
  if (SDL_GL_SetSwapInterval(r.swap_interval) != 0 && r.swap_interval < 0) {
    SDL_GL_SetSwapInterval(1);
    r.swap_interval = 1;
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  const GLubyte* version = glGetString(GL_VERSION);
  glr::say("tarnwheel: OpenGL context created (%s)\n",
           version ? reinterpret_cast<const char*>(version) : "?");

  // Up to here only basic OpenGL functions that are linked directly were used. Everything with the
  // p_ prefix depends on this call having succeeded.
  if (!glr::load_procs()) return glr::init_fail();

  glGenTextures(1, &r.present_tex);
  glBindTexture(GL_TEXTURE_2D, r.present_tex);
  glr::tex_wrap_clamp();

  r.present_prog = glr::build_program_ex(glr::kPresentVs, glr::kPresentFs, 0);
  r.interp_prog = glr::build_program_ex(glr::kPresentVs, glr::kBlendFs, 0);
  if (!r.present_prog || !r.interp_prog) return glr::init_fail();
  p_glGenVertexArrays(1, &r.present_vao);
  glr::lookup_present_uniforms();
  glGenTextures(3, r.interp_tex);
  for (GLuint t : r.interp_tex) {
    glBindTexture(GL_TEXTURE_2D, t);
    glr::tex_wrap_clamp();
  }

  // The requested scale takes effect here. It must precede the target allocations and
  // lookup_drawing_uniforms, which all size themselves from it.
  r.scale = r.req_scale;
  const int s = r.scale;

  // Each program is built only if the one before succeeded, so testing stencil_prog alone covers
  // all five. This relies on the names being 0 on entry, as forget_gl_objects leaves them.
  r.geo_prog = glr::build_program_ex(glr::kGeoVs, glr::kGeoFs, 0);
  if (r.geo_prog) r.tex_prog = glr::build_program_ex(glr::kTexVs, glr::kTexFs, 1);
  if (r.tex_prog) r.blit_prog = glr::build_program_ex(glr::kBlitVs, glr::kBlitFs, 0);
  if (r.blit_prog) r.pack_prog = glr::build_program_ex(glr::kFullVs, glr::kPackFs, 0);
  if (r.pack_prog) r.stencil_prog = glr::build_program_ex(glr::kFullVs, glr::kStencilFs, 0);
  if (!r.stencil_prog) return glr::init_fail();

  // One 32-bit pixel for each VRAM pixel, 2 MiB in all, independent of the internal scale.
  r.conv = static_cast<uint32_t*>(std::malloc(1024 * 512 * sizeof(uint32_t)));
  if (!r.conv) return glr::init_fail();

  // Memory grows with the square of the scale: at scale 4 this is 4096 x 2048, or 32 MiB, and the
  // scratch texture takes the same again. The two textures after them stay at VRAM size.
  r.hr_tex = glr::make_texture(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
  r.scratch_tex = glr::make_texture(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
  r.up_tex = glr::make_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  r.raw_tex = glr::make_texture(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  const uint32_t zero_rgba = 0;
  const uint16_t zero_word = 0;
  // make_texture leaves the contents undefined, and these uploads define only the first texel of
  // each texture. Nothing may rely on the rest before it has been uploaded.
  glBindTexture(GL_TEXTURE_2D, r.up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero_rgba);
  glBindTexture(GL_TEXTURE_2D, r.raw_tex);
  // Rows of 16-bit pixels can be 2 bytes apart modulo 4, so the alignment is lowered for them,
  // then put back to the OpenGL default of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero_word);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFinish();

  p_glGenRenderbuffers(1, &r.hr_rb);
  p_glBindRenderbuffer(GL_RENDERBUFFER, r.hr_rb);
  // Same size as the colour texture. The stencil part holds the mask bit; the depth part goes
  // unused while the depth test is off.
  p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * s, 512 * s);
  p_glBindRenderbuffer(GL_RENDERBUFFER, 0);

  if (!glr::make_fbo(&r.hr_fbo, r.hr_tex, r.hr_rb)) return glr::init_fail();
  if (!glr::make_fbo(&r.raw_fbo, r.raw_tex, 0)) return glr::init_fail();
  if (!glr::make_fbo(&r.scratch_fbo, r.scratch_tex, 0)) return glr::init_fail();
  // Read side of the upload stamp's colour copy.
  if (!glr::make_fbo(&r.up_fbo, r.up_tex, 0)) return glr::init_fail();

  glr::lookup_drawing_uniforms();
  glr::make_vertex_arrays();
  if (!glr::draw_init()) return glr::init_fail();

  p_glBindFramebuffer(GL_FRAMEBUFFER, r.hr_fbo);
  // glClear obeys both the scissor and the stencil mask, so each is opened fully to reach the
  // whole target and all 8 stencil bits.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

  glr::coherence_reset_for_init();
  // Holds because colour and stencil were both just cleared to zero, so no rebuild is needed
  // before the first draw.
  r.stencil_valid = 1;
  r.last_present_path = -1;
  r.wide_w = r.wide_off = r.wide_cur = r.wide_cur_base = 0;
  for (int i = 0; i < 4; ++i) {
    r.wide_tex[i] = r.wide_fbo[i] = 0;
    r.wide_base[i] = -1;
  }
  // Set last, once nothing more can fail: from here on the slots may use the OpenGL objects.
  r.raster_ok = 1;
  if (r.cpu_auth_dual)
    std::printf("tarnwheel: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x "
                "authority, no FBO readback)\n", s);
  else
    std::printf("tarnwheel: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, "
                "texture window, GPU copy/upload)\n", s);
  std::fflush(stdout);
  return 1;
}

// May be called before a context exists; the value is then only stored and applied at creation. A
// refused negative interval falls back to 1, as in gl_renderer_init_context.
void gl_renderer_set_swap_interval(int interval) {
  g_r.swap_interval = interval;
  if (!g_r.ctx) return;
  if (SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) {
    SDL_GL_SetSwapInterval(1);
    g_r.swap_interval = 1;
  }
}

void gl_renderer_shutdown(void) {
  glr::Renderer& r = g_r;
  if (r.ctx) {
    // Must come before the context is deleted, while OpenGL calls are still possible.
    glr::rule_r();
    SDL_GL_DeleteContext(static_cast<SDL_GLContext>(r.ctx));
    r.ctx = nullptr;
    glr::forget_gl_objects();
  }
  // Outside the context test, so the buffer and flags are reset even when no context was made.
  // Calling shutdown twice is harmless, since the pointers are null by then.
  std::free(r.conv);
  r.conv = nullptr;
  r.raster_ok = 0;
  r.present_w = r.present_h = 0;
  // forget_gl_objects does not cover these names. Their sizes go to 0 with them, so a later
  // context does not take the old textures as already allocated. The requested scale and swap
  // interval are kept for that next context.
  r.osd_tex = 0;
  r.osd_tw = r.osd_th = 0;
  r.depth24_skip_up = 0;
  r.d24_skip_fb.valid = 0;
  r.hold_kind = 0;
  r.hold_tex = r.hold_fbo = 0;
  r.hold_tw = r.hold_th = 0;
}

}  // extern "C"
