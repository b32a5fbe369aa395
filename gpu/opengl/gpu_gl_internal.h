// The OpenGL back end's one renderer record and the helpers its files share
// (gpu_gl_renderer.cpp: context, programs, targets, table; gpu_gl_shaders.cpp:
// GLSL texts; gpu_gl_coherence.cpp: the two VRAM copies; gpu_gl_diag.cpp:
// journals and counters; gpu_gl_draw.cpp and gpu_gl_draw_shaders.cpp: the
// drawing slots, batches and their programs). Internal to gpu/: nothing
// outside the back end and its tests includes it.
#pragma once

#include <stdint.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include "gpu/opengl/gpu_gl_renderer.h"

struct SDL_Window;

// The 42 entry points beyond OpenGL 1.x, in the order they are loaded; all
// are required.
#define GLR_REQUIRED_PROCS(X)                                         \
  X(PFNGLCREATESHADERPROC, glCreateShader)                            \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                            \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                          \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                              \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                    \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                            \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                          \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                            \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                              \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                            \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                  \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                  \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                  \
  X(PFNGLUNIFORM2IPROC, glUniform2i)                                  \
  X(PFNGLUNIFORM4IPROC, glUniform4i)                                  \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                  \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                  \
  X(PFNGLBLENDCOLORPROC, glBlendColor)                                \
  X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                  \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)          \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                      \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                      \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                          \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)              \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)      \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed) \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                      \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                      \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)            \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)        \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                      \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                    \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)              \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                    \
  X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)              \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

#define GLR_KEPT_OPTIONAL_PROCS(X)                                    \
  X(PFNGLBEGINQUERYPROC, glBeginQuery)                                \
  X(PFNGLENDQUERYPROC, glEndQuery)                                    \
  X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)              \
  X(PFNGLQUERYCOUNTERPROC, glQueryCounter)

#define GLR_DECLARE_PROC(type, name) extern type p_##name;
GLR_REQUIRED_PROCS(GLR_DECLARE_PROC)
GLR_KEPT_OPTIONAL_PROCS(GLR_DECLARE_PROC)
#undef GLR_DECLARE_PROC

namespace glr {

// Inclusive VRAM rectangle and its valid flag.
struct Rect {
  int32_t x0, y0, x1, y1, valid;
};

// into becomes the union of itself and (x0, y0)-(x1, y1), or that rectangle
// when it was not valid.
inline void rect_unite(Rect* into, int x0, int y0, int x1, int y1) {
  if (!into->valid) {
    *into = Rect{x0, y0, x1, y1, 1};
    return;
  }
  if (x0 < into->x0) into->x0 = x0;
  if (y0 < into->y0) into->y0 = y0;
  if (x1 > into->x1) into->x1 = x1;
  if (y1 > into->y1) into->y1 = y1;
}

constexpr int kUpQueueCap = 16;
constexpr int kPresRingSize = 4096;
constexpr int kCohRingSize = 65536;

// CPU-written VRAM not yet uploaded, coalesced into at most 16 rectangles.
struct UpQueue {
  Rect r[kUpQueueCap];
  int n;
};

// Pure queue rules (no OpenGL): up_queue_add answers 0 when the rectangle
// was merged, absorbed, appended or clamped away, and 1 when the queue is
// full and the caller must flush or collapse before appending it.
int up_queue_add(UpQueue* q, int x0, int y0, int x1, int y1);
// All queued rectangles and n united into entry 0.
void up_queue_collapse(UpQueue* q, Rect n);
// A transfer wrapped around VRAM as up to four rectangles in queueing order
// (main, right-wrapped, bottom-wrapped, corner); returns how many.
int up_transfer_rects(int x, int y, int w, int h, Rect out[4]);
// CPU words to RGBA bytes (R, G, B, A; A 255 when bit 15 is set), count
// pixels from src to dst.
void convert_rgba(const uint16_t* src, uint32_t* dst, int count);

struct Renderer {
  // Context and settings.
  SDL_Window* win;
  void* ctx;
  int swap_interval;
  int raster_ok;
  uint16_t* vram;
  int req_scale;
  int scale;
  int tex_filter;
  int cpu_auth_dual;

  // Programs and uniform locations.
  GLuint present_prog, interp_prog, geo_prog, tex_prog, blit_prog, pack_prog, stencil_prog;
  GLint present_uTex, present_uUvRect, present_uTexSize, present_uSharpScale, present_uSharp,
      present_uScanline, present_uScanStrength, present_uScanLines, present_uScanScale;
  GLint interp_uScanline, interp_uScanStrength, interp_uScanLines, interp_uScanScale,
      interp_uPrev, interp_uCurr, interp_uAlpha, interp_uUvRect, interp_uBlendMode;
  GLint geo_uXoff, geo_uXhalf, geo_uXscale, geo_uXcenter;
  GLint uVram, uSemipass, uSemimode, uTwin, uMaskset, uFilter, tex_uXoff, tex_uXhalf,
      tex_uXscale, tex_uXcenter;
  GLint uBlitSrc, uBlitPass, uBlitMaskset, uBlitSrcDiv, uBlitSrcOff;
  GLint uPackHr, uPackScale;
  GLint uStencilSrc;

  // Vertex arrays and buffers.
  GLuint present_vao, geo_vao, geo_vbo, tex_vao, tex_vbo, blit_vao, blit_vbo, empty_vao;

  // Images.
  GLuint hr_tex, hr_rb, hr_fbo, scratch_tex, scratch_fbo, up_tex, up_fbo, raw_tex, raw_fbo;
  GLuint present_tex;
  GLuint interp_tex[3];
  uint32_t* conv;

  // Presentation bookkeeping reset at creation and shutdown.
  int present_w, present_h;
  int stencil_valid;
  int last_present_path;
  GLuint osd_tex;
  int osd_tw, osd_th;
  int hold_kind;
  GLuint hold_tex, hold_fbo;
  int hold_tw, hold_th;

  // Native-wide surfaces (kept by the widescreen surfaces).
  GLuint wide_tex[4], wide_fbo[4], wide_rb[4];
  int wide_base[4];
  int wide_w, wide_off, wide_cur, wide_cur_base;
  int wide_fast;

  // Coherence.
  UpQueue up;
  Rect pack_dirty;
  Rect cpu_dirty;
  int gpu_dirty;
  int depth24_skip_up;
  Rect d24_skip_fb;
  uint64_t present_dirty[32];
};

extern Renderer g_r;

// GLSL: the native-wide x mapping shared by the drawing programs. The
// backdrop stretch of a VRAM x (u_xscale >= 0: about u_xcenter; below 0:
// only what lies beyond the band of half-width u_xhalf / -u_xscale around
// u_xcenter); the caller adds u_xoff, the surface column of VRAM column 0.
// Canonical values 0, 512, 1, 0 leave x as it is.
#define GLR_WIDE_X_GLSL            \
  "uniform float u_xoff;\n"        \
  "uniform float u_xhalf;\n"       \
  "uniform float u_xscale;\n"      \
  "uniform float u_xcenter;\n"     \
  "float wide_x(float xb) {\n"     \
  "  if (u_xscale < 0.0) {\n"      \
  "    float s = -u_xscale;\n"     \
  "    float h = u_xhalf / s;\n"   \
  "    float l = u_xcenter - h;\n" \
  "    float r = u_xcenter + h;\n" \
  "    if (xb < l) xb = l + (xb - l) * s;\n"     \
  "    else if (xb > r) xb = r + (xb - r) * s;\n" \
  "    return xb;\n"               \
  "  }\n"                          \
  "  return (xb - u_xcenter) * u_xscale + u_xcenter;\n" \
  "}\n"

// GLSL: bilinear sampling at uv between the texel under it and its three
// neighbours towards it, each weighted by its opacity (a texel of 0 is a
// hole; the fragment is discarded when the texel under uv is one). Leaves
// the weighted colour (col5 of the caller) in OUT and the weighted STP bit
// in s. FETCH names the caller's texel fetch; IND is the indentation of the
// caller's block, so the text reads in place.
#define GLR_BILINEAR_GLSL(IND, FETCH, OUT)                                                       \
  IND "int iu = int(floor(uv.x));\n"                                                             \
  IND "int iv = int(floor(uv.y));\n"                                                             \
  IND "float fx = uv.x - float(iu) - 0.5;\n"                                                     \
  IND "float fy = uv.y - float(iv) - 0.5;\n"                                                     \
  IND "int sx = fx < 0.0 ? -1 : 1;\n"                                                            \
  IND "int sy = fy < 0.0 ? -1 : 1;\n"                                                            \
  IND "fx = abs(fx);\n"                                                                          \
  IND "fy = abs(fy);\n"                                                                          \
  IND "uint c00 = " FETCH "(iu, iv);\n"                                                          \
  IND "if (c00 == 0u) discard;\n"                                                                \
  IND "uint c10 = " FETCH "(iu + sx, iv);\n"                                                     \
  IND "uint c01 = " FETCH "(iu, iv + sy);\n"                                                     \
  IND "uint c11 = " FETCH "(iu + sx, iv + sy);\n"                                                \
  IND "float w00 = (1.0 - fx) * (1.0 - fy);\n"                                                   \
  IND "float w10 = c10 == 0u ? 0.0 : fx * (1.0 - fy);\n"                                         \
  IND "float w01 = c01 == 0u ? 0.0 : (1.0 - fx) * fy;\n"                                         \
  IND "float w11 = c11 == 0u ? 0.0 : fx * fy;\n"                                                 \
  IND "float opac = w00 + w10 + w01 + w11;\n"                                                    \
  IND OUT " = (col5(c00) * w00 + col5(c10) * w10 + col5(c01) * w01 + col5(c11) * w11) / opac;\n" \
  IND "float s = (float(c00 >> 15) * w00 + float(c10 >> 15) * w10 + float(c01 >> 15) * w01 +\n"  \
  IND "           float(c11 >> 15) * w11) / opac;\n"

// Shader texts.
extern const char* const kPresentVs;
extern const char* const kPresentFs;
extern const char* const kBlendFs;
extern const char* const kGeoVs;
extern const char* const kGeoFs;
extern const char* const kTexVs;
extern const char* const kTexFs;
extern const char* const kBlitVs;
extern const char* const kBlitFs;
extern const char* const kFullVs;
extern const char* const kPackFs;
extern const char* const kStencilFs;
extern const char* const kDrawVs;
extern const char* const kDrawFs;

// Set-up helpers.
GLuint compile_shader(GLenum type, const char* src);
GLuint build_program_ex(const char* vs, const char* fs, int dual_source);
int make_fbo(GLuint* out, GLuint tex, GLuint rb);
void rebuild_target_stencil(GLuint fbo, int w, int h);
void hr_begin(int scissor_to_draw_area);

// Coherence.
void up_add(int x0, int y0, int x1, int y1);
void up_add_transfer(int x, int y, int w, int h);
void flush_cpu_upload(void);
void pack_flush(void);
void ensure_cpu(void);
void rule_r(void);
void depth24_upload_policy(void);
void depth24_mark_scanout_band(void);
void mark_gpu_write(int x0, int y0, int x1, int y1);
// Present-dirty tiles under a rectangle (clamped to VRAM), one marking event.
void mark_present_tiles(int x0, int y0, int x1, int y1);
uint64_t tile_columns(int x0, int x1);
void flush_draw_batches(void);
// Reset of the coherence fields at context creation.
void coherence_reset_for_init(void);

// Drawing (gpu_gl_draw.cpp).
// Draw and empty a batch; nothing happens when it is empty.
void flush_flat_batch(void);
void flush_tex_batch(void);
// The drawing program and buffers of a new context (0 when the program does
// not build); forgetting them with the context; the drawing state's reset.
int draw_init(void);
void draw_forget(void);
void draw_reset(void);
// Draw calls made by batch flushes so far.
uint64_t draw_passes(void);
// Inclusive sampling bounds of a textured primitive, and whether its u or v
// values move up by one (du, dv) so that sampling at pixel centres starts on
// the first texel of a decreasing run.
struct UvLimits {
  int u_min, v_min, u_max, v_max;
  int du, dv;
};
UvLimits uv_limits_triangle(const int x[3], const int y[3], const int u[3], const int v[3]);
UvLimits uv_limits_rect(int u0, int v0, int u1, int v1);
// Textured flushes, flush reasons, primitives and textured primitives drawn.
extern uint64_t g_batch_total;
extern uint64_t g_batch_reason[7];
extern uint64_t g_scene_prims;
extern uint64_t g_scene_prims_tex;

// Diagnostics.
void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh);
void coh_record(int kind, int x0, int y0, int x1, int y1);
void gl_perf_present_enter(void);
// One backdrop stretch applied (a mirrored batch with an x-scale other than 1).
void bdg_note_stretch(void);
// PSX_RUNTIME_PERF_DIAG, read once.
int perf_diag_on(void);
extern GlUploadDiag g_up_diag;
extern uint64_t g_probe_dirty_marks;

}  // namespace glr
