// The OpenGL back end on a hidden SDL window under Xvfb with Mesa llvmpipe:
// context lifecycle and scale, loader failure falling back to the software
// rasteriser, the programs' integer rules checked pixel by pixel, VRAM round
// trips at every scale, authority modes and netplay, the 24-bit movie policy,
// the high-resolution readout and the read-back diagnostics.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/shared/render_backend.h"
#include "tests/gpu/window/gl_window.h"

// Linker wraps (see cmake/tests.cmake): pass-through unless a test scripts them.
namespace gl_fakes {
// A null pointer hides nothing. Otherwise it is compared by content with each requested name, so a
// single entry point can be made to look absent while the rest still resolve.
const char* hidden_proc = nullptr;
bool refuse_adaptive = false;
int netplay = -1;  // -1: the real answer
}  // namespace gl_fakes

extern "C" {
void* __real_SDL_GL_GetProcAddress(const char* name);
// With the linker's wrap option, calls to the plain name land here and the __real_ name reaches
// the library. The pairing works on exact symbol names, so these functions need C linkage.
void* __wrap_SDL_GL_GetProcAddress(const char* name) {
  if (gl_fakes::hidden_proc && std::strcmp(name, gl_fakes::hidden_proc) == 0) return nullptr;
  return __real_SDL_GL_GetProcAddress(name);
}
int __real_SDL_GL_SetSwapInterval(int interval);
// Only negative intervals are refused, so a caller that falls back to 0 or 1 still gets through to
// SDL while the fake is active.
int __wrap_SDL_GL_SetSwapInterval(int interval) {
  if (gl_fakes::refuse_adaptive && interval < 0) return -1;
  return __real_SDL_GL_SetSwapInterval(interval);
}
int __real_psx_netplay_active(void);
int __wrap_psx_netplay_active(void) {
  return gl_fakes::netplay >= 0 ? gl_fakes::netplay : __real_psx_netplay_active();
}
}

// Mesa, the GL dispatch layers, Xlib and the D-Bus library SDL loads keep
// allocations for the life of the process (or drop them at SDL_Quit).
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its unmangled name and matches each newline-separated
  // pattern against the modules and functions in a leak's stack.
  return "leak:libdbus-1.so\nleak:libX11.so\nleak:libGLX_mesa.so\n"
         "leak:libGLdispatch.so\nleak:libGLX.so\nleak:_dri.so\nleak:libLLVM\n";
}

namespace {

using glr::g_r;

// Vertices are copied byte for byte into tex_vbo and read through tex_vao, so the order of the
// fields is as binding as their sizes. The members add up to 20 floats, or 80 bytes.
struct TexVert {
  float pos[2], uv[2], col[4], tpage[2], clut[2], depth, raw, limits[4], semi, q;
};
// This catches an added or dropped field or padding, but not two fields of equal size that swap
// places.
static_assert(sizeof(TexVert) == 80, "textured vertex stride");

class GlRenderer : public GlWindowSuite {
 protected:
  static void SetUpTestSuite() { open_window("gl test"); }
  // The draw area outlives a single test, so it is opened to the whole 1024x512 VRAM here; the
  // corners are inclusive. A failed base set-up stops the test before it touches the window.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GlWindowSuite::SetUp());
    gr_set_draw_area(0, 0, 1023, 511);
    vram = gpu_get_vram();
  }
  // Shutdown comes first because its read-back depends on the authority mode and the netplay
  // answer, which must still be those the test chose. The swap interval is set with no context
  // left, so it is merely stored for the next test.
  void TearDown() override {
    gl_renderer_shutdown();
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_set_swap_interval(1);
    gl_fakes::hidden_proc = nullptr;
    gl_fakes::refuse_adaptive = false;
    gl_fakes::netplay = -1;
    gr_set_backend(0);
  }
  // A context at scale s, its stdout returned in *out when asked.
  static bool up(int s, std::string* out = nullptr) {
    // The scale has to be requested before the context is created, since a living context keeps
    // the scale it was built with.
    GL_BACKEND.set_scale(s);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(window_);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return ok == 1;
  }
  // std::mt19937 yields the same sequence for a given seed on every standard library, so a failing
  // pattern can be reproduced. The cast keeps the low 16 bits, mask bit included.
  static void fill_random(uint16_t* v, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 1024 * 512; ++i) v[i] = static_cast<uint16_t>(rng());
  }
  static uint32_t diff_count() {
    // The start value is one no real comparison can produce, so a call that leaves n untouched
    // cannot pass for "no differences".
    uint32_t n = 0xFFFFFFFF;
    EXPECT_GE(gl_renderer_vram_diff(&n, nullptr, nullptr, nullptr), 1);
    return n;
  }
  static uint16_t peek(int x, int y) {
    // The sentinel shows up in the failure message if the peek is refused and writes nothing.
    uint16_t w = 0xDEAD;
    EXPECT_EQ(gl_renderer_fbo_peek(x, y, 1, 1, &w), 1);
    return w;
  }
  // Paints a rectangle of the internal target, as GPU drawing would, and
  // records it as GPU-written.
  static void gpu_paint(int x0, int y0, int x1, int y1, float r, float g, float b, float a) {
    const int s = g_r.scale;
    glr::flush_cpu_upload();  // as every GPU draw does first
    glr::hr_begin(0);
    // Corners are inclusive VRAM coordinates, hence the + 1 before scaling. At scale 2,
    // (40,40)-(41,41) becomes a 4x4 box at (80,80). glClear obeys the scissor box and not the
    // viewport, so this box is what confines the paint.
    glScissor(x0 * s, y0 * s, (x1 - x0 + 1) * s, (y1 - y0 + 1) * s);
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The clear goes straight to GL, so the dirty tracking learns of it only through this call.
    // Without it a later CPU read would take the old CPU word as current.
    glr::mark_gpu_write(x0, y0, x1, y1);
  }
  // Appends two triangles that share the diagonal from (x0,y0) to (x1,y1). Position and texture
  // coordinates are set per corner; everything else comes from base, so page, CLUT and depth are
  // constant over the quad.
  static void quad(std::vector<TexVert>* out, TexVert base, float x0, float y0, float x1, float y1,
                   float u0, float v0, float u1, float v1) {
    auto at = [&](float x, float y, float u, float v) {
      TexVert t = base;
      t.pos[0] = x;
      t.pos[1] = y;
      t.uv[0] = u;
      t.uv[1] = v;
      out->push_back(t);
    };
    at(x0, y0, u0, v0);
    at(x1, y0, u1, v0);
    at(x1, y1, u1, v1);
    at(x0, y0, u0, v0);
    at(x1, y1, u1, v1);
    at(x0, y1, u0, v1);
  }
  static void draw_textured(const std::vector<TexVert>& v, const int twin[4], int filter,
                            int semipass) {
    // Texels are sampled from raw_tex, so words still waiting in the upload queue must go to the
    // GPU before the draw, or the shader would read what was there earlier.
    glr::flush_cpu_upload();
    glr::hr_begin(0);
    // The scissor is switched off so that only the vertex positions decide which pixels are
    // touched.
    glDisable(GL_SCISSOR_TEST);
    p_glUseProgram(g_r.tex_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g_r.raw_tex);
    // The sampler uniform holds a texture unit number, not a texture name; 0 matches the
    // GL_TEXTURE0 binding just made.
    p_glUniform1i(g_r.uVram, 0);
    p_glUniform1i(g_r.uSemipass, semipass);
    p_glUniform1i(g_r.uSemimode, 0);
    p_glUniform4i(g_r.uTwin, twin[0], twin[1], twin[2], twin[3]);
    p_glUniform1i(g_r.uMaskset, 0);
    p_glUniform1i(g_r.uFilter, filter);
    p_glBindVertexArray(g_r.tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g_r.tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(TexVert)), v.data(),
                   GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(v.size()));
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  // Depth 0 reads 4-bit indices through the CLUT at (cx, cy), and depth 2 reads 16-bit words
  // directly. The zero-initialised col stays black, so the texel colours the tests expect appear
  // only because raw keeps the vertex colour out. The limits span the full 0 to 255 in both
  // directions.
  static TexVert raw_vertex(int depth, int tx, int ty, int cx, int cy) {
    TexVert t{};
    t.tpage[0] = static_cast<float>(tx);
    t.tpage[1] = static_cast<float>(ty);
    t.clut[0] = static_cast<float>(cx);
    t.clut[1] = static_cast<float>(cy);
    t.depth = static_cast<float>(depth);
    t.raw = 1;
    t.limits[2] = 255;
    t.limits[3] = 255;
    return t;
  }
  // Log positions only grow, so a caller notes gl_renderer_coh_total() before an action and scans
  // from there; older records cannot satisfy the check. The tests look for kind 7, the record left
  // by a read-back from the GPU.
  static bool coh_kind_since(uint64_t from, int kind) {
    GlCoherenceRecord r{};
    for (uint64_t i = from; i < gl_renderer_coh_total(); ++i)
      if (gl_renderer_coh_get(i, &r) && r.kind == kind) return true;
    return false;
  }
  uint16_t* vram = nullptr;
};

TEST_F(GlRenderer, CreatesShutsDownAndCreatesAgainNamingTheAuthorityMode) {
  std::string out;
  ASSERT_TRUE(up(1, &out));
  EXPECT_NE(out.find("tarnwheel: OpenGL context created ("), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, "
                     "texture window, GPU copy/upload)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(g_r.ctx, nullptr);
  EXPECT_EQ(g_r.raster_ok, 1);
  // The handles must be null again after shutdown, as the second half of the test builds a new
  // context in the same process and window.
  gl_renderer_shutdown();
  EXPECT_EQ(g_r.ctx, nullptr);
  EXPECT_EQ(g_r.raster_ok, 0);
  EXPECT_EQ(g_r.conv, nullptr);

  // The mode is chosen before the context exists because the start-up message, checked below,
  // names it.
  gl_renderer_set_cpu_auth_dual(1);
  ASSERT_TRUE(up(2, &out));
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x "
                     "authority, no FBO readback)\n"),
            std::string::npos)
      << out;
  // A fresh context uploads the whole CPU copy before first use.
  EXPECT_EQ(diff_count(), 0u);
}

TEST_F(GlRenderer, ScaleIsClampedAndFixedWhileTheContextLives) {
  // Values below 1 rise to 1 and values above 4 drop to 4. The last case passes through unchanged.
  const struct {
    int ask, want;
  } cases[] = {{0, 1}, {-3, 1}, {7, 4}, {3, 3}};
  for (const auto& c : cases) {
    GL_BACKEND.set_scale(c.ask);
    EXPECT_EQ(g_r.req_scale, c.want) << c.ask;
  }
  ASSERT_TRUE(up(2));
  // A request made now must not change the reported scale, because the textures already have their
  // size.
  GL_BACKEND.set_scale(3);
  EXPECT_EQ(GL_BACKEND.scale(), 2);
  auto size_of = [](GLuint tex, int* w, int* h) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, h);
    glBindTexture(GL_TEXTURE_2D, 0);
  };
  for (int s = 1; s <= 4; ++s) {
    // Each pass needs the previous context gone, otherwise the new scale would not take effect.
    gl_renderer_shutdown();
    ASSERT_TRUE(up(s));
    EXPECT_EQ(GL_BACKEND.scale(), s);
    int w = 0, h = 0;
    size_of(g_r.hr_tex, &w, &h);
    EXPECT_EQ(w, 1024 * s);
    EXPECT_EQ(h, 512 * s);
    size_of(g_r.scratch_tex, &w, &h);
    EXPECT_EQ(w, 1024 * s);
    EXPECT_EQ(h, 512 * s);
    size_of(g_r.up_tex, &w, &h);
    // Width and height are folded into one number, 10240512, so one check covers both. The upload
    // and raw textures stay at native VRAM size whatever the scale; the target and the scratch
    // texture grow with it.
    EXPECT_EQ(w * 10000 + h, 1024 * 10000 + 512);
    size_of(g_r.raw_tex, &w, &h);
    EXPECT_EQ(w * 10000 + h, 1024 * 10000 + 512);
  }
}

TEST_F(GlRenderer, RefusedAdaptiveSwapIntervalStoresOne) {
  // In SDL an interval of -1 asks for adaptive vsync, and a return of -1 means the driver lacks
  // it. The request survives as -1 until a context exists to try it on.
  gl_fakes::refuse_adaptive = true;
  gl_renderer_set_swap_interval(-1);
  EXPECT_EQ(g_r.swap_interval, -1);  // no context: only stored
  ASSERT_TRUE(up(1));
  EXPECT_EQ(g_r.swap_interval, 1);
  gl_renderer_set_swap_interval(0);
  EXPECT_EQ(g_r.swap_interval, 0);
  // The fallback has to work on a live context too, and not only while one is being created.
  gl_renderer_set_swap_interval(-1);
  EXPECT_EQ(g_r.swap_interval, 1);
}

TEST_F(GlRenderer, MissingDualSourceBlendingFallsBackToTheSoftwareRasteriser) {
  // Dual-source blending needs this entry point to bind the second colour output, so hiding it
  // makes initialisation fail after the GL context itself could be created.
  gl_fakes::hidden_proc = "glBindFragDataLocationIndexed";
  std::string out;
  EXPECT_FALSE(up(2, &out));
  // The three escapes are the UTF-8 bytes of a dash. A hex escape takes in every hex digit that
  // follows, so the space after the last one is what ends it.
  EXPECT_NE(out.find("tarnwheel: GL pipeline init failed \xE2\x80\x94 falling back to software "
                     "renderer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(g_r.ctx, nullptr);
  EXPECT_EQ(g_r.raster_ok, 0);

  // The same calls go to both back ends, and with no GL pipeline the results must match word for
  // word. The 2x2 transfer starts on the last VRAM row, so its second row falls past the bottom
  // edge and the handling of that edge is compared as well.
  auto scene = [](const GrBackend& b) {
    b.set_draw_area(0, 0, 1023, 511);
    b.set_draw_offset(0, 0);
    b.fill_rect(0, 0, 1024, 512, 0x0421);
    b.draw_flat_triangle(10, 10, 200, 30, 60, 180, 0x7C00);
    b.draw_gouraud_triangle(300, 20, 0x001F, 500, 60, 0x03E0, 350, 220, 0x7C00);
    b.draw_flat_rect(600, 100, 50, 40, 0x8123);
    b.draw_line(0, 300, 700, 350, 0x7FFF);
    const uint16_t px[4] = {1, 2, 3, 0x8004};
    b.vram_transfer_in(1022, 511, 2, 2, px);
    b.set_semi_transparency(1, 1);
    b.draw_textured_rect(700, 300, 64, 64, 0, 0, 0, 480, 0x0100);
    b.copy_rect(0, 0, 800, 400, 100, 80);
  };
  scene(GL_BACKEND);
  // The result is copied out before the software back end is pointed at its own buffer and draws
  // the scene again.
  std::vector<uint16_t> gl_copy(vram, vram + 1024 * 512);
  std::vector<uint16_t> sw_copy(1024 * 512, 0);
  SW_BACKEND.init(sw_copy.data());
  scene(SW_BACKEND);
  EXPECT_EQ(std::memcmp(gl_copy.data(), sw_copy.data(), gl_copy.size() * 2), 0);
  // sw_copy is freed when the test ends, so the renderer is handed the shared VRAM again first.
  GL_BACKEND.init(vram);
}

TEST_F(GlRenderer, ProgramsKeepTheIntegerRules) {
  ASSERT_TRUE(up(1));
  // Pack: (1, 0.5, 0, 1) becomes 0x821F.
  gpu_paint(500, 100, 503, 101, 1.0f, 0.5f, 0.0f, 1.0f);
  // Red 1.0 gives 31 in the low five bits, green 0.5 rounds to 16 and adds 0x0200, and alpha 1
  // sets the mask bit 0x8000.
  EXPECT_EQ(peek(501, 100), 0x821F);

  // Texture window mask x 0x1F, offset x 0x10: u samples 0x80 | (u & 7).
  std::vector<uint16_t> row(256);
  // Each texel stores its own column number, so a drawn pixel tells which column was sampled.
  for (int u = 0; u < 256; ++u) row[u] = static_cast<uint16_t>(0x8000 | u);
  GL_BACKEND.vram_transfer_in(0, 0, 256, 1, row.data());
  std::vector<TexVert> v;
  quad(&v, raw_vertex(2, 0, 0, 0, 0), 0, 300, 256, 301, 0, 0, 256, 1);
  // Mask and offset count in steps of 8 texels: the mask clears the bits 0xF8 of u and the offset
  // puts 0x80 in their place. For u = 13 that leaves 5, giving column 0x85 and the word 0x8085.
  const int twin[4] = {0x1F, 0, 0x10, 0};
  draw_textured(v, twin, 0, 0);
  std::vector<uint16_t> got(256);
  ASSERT_EQ(gl_renderer_fbo_peek(0, 300, 256, 1, got.data()), 1);
  for (int u = 0; u < 256; ++u) ASSERT_EQ(got[u], 0x8000 | 0x80 | (u & 7)) << u;

  // 4-bit CLUT: entry 0x0000 discards (background stays), 0x8000 draws black.
  const uint16_t bg[4] = {0x1234, 0x1234, 0x1234, 0x1234};
  GL_BACKEND.vram_transfer_in(0, 310, 4, 1, bg);
  const uint16_t page = 0x1010;  // indices 0, 1, 0, 1
  GL_BACKEND.vram_transfer_in(64, 0, 1, 1, &page);
  const uint16_t clut[2] = {0x0000, 0x8000};
  GL_BACKEND.vram_transfer_in(0, 256, 2, 1, clut);
  const int no_window[4] = {0, 0, 0, 0};
  v.clear();
  // One VRAM word holds four 4-bit texels, lowest nibble first, so the four pixels of this quad
  // all read the single word at (64,0).
  quad(&v, raw_vertex(0, 64, 0, 0, 256), 0, 310, 4, 311, 0, 0, 4, 1);
  draw_textured(v, no_window, 0, 0);
  uint16_t four[4];
  ASSERT_EQ(gl_renderer_fbo_peek(0, 310, 4, 1, four), 1);
  EXPECT_EQ(four[0], 0x1234);
  EXPECT_EQ(four[1], 0x8000);
  EXPECT_EQ(four[2], 0x1234);
  EXPECT_EQ(four[3], 0x8000);
  // The semi pass that keeps only STP texels still draws that black.
  GL_BACKEND.vram_transfer_in(0, 312, 4, 1, bg);
  v.clear();
  quad(&v, raw_vertex(0, 64, 0, 0, 256), 0, 312, 4, 313, 0, 0, 4, 1);
  // Entry 1 is black with its top bit set, so it belongs to this pass; entry 0 is the all-zero
  // word and is discarded as before. A test on colour alone could not tell the two apart.
  draw_textured(v, no_window, 0, 2);
  ASSERT_EQ(gl_renderer_fbo_peek(0, 312, 4, 1, four), 1);
  EXPECT_EQ(four[1], 0x8000);
  EXPECT_EQ(four[0], 0x1234);

  // Bilinear beside transparent texels keeps the base texel's colour.
  std::vector<uint16_t> tex(16 * 16, 0);
  tex[5 * 16 + 5] = 0x7C1F;
  GL_BACKEND.vram_transfer_in(128, 64, 16, 16, tex.data());
  v.clear();
  // All corners carry the same texture coordinate, so the single pixel samples at (5.2, 5.2)
  // wherever its centre lies. The neighbours of texel (5,5) are zero words, and mixing them in
  // would darken the result.
  quad(&v, raw_vertex(2, 128, 64, 0, 0), 400, 400, 401, 401, 5.2f, 5.2f, 5.2f, 5.2f);
  draw_textured(v, no_window, 1, 0);
  EXPECT_EQ(peek(400, 400), 0x7C1F);
}

TEST_F(GlRenderer, ChangeGatedBlendShowsTheNearerFrame) {
  ASSERT_TRUE(up(1));
  const uint8_t prev[4] = {0, 0, 0, 255}, curr[4] = {128, 128, 128, 255};
  for (int i = 0; i < 2; ++i) {
    glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, i ? curr : prev);
  }
  // Draws one pixel into the scratch framebuffer and returns its red byte. The buffer starts at 9,
  // which neither expectation accepts, so a read that delivers nothing fails.
  auto blend = [](int mode) {
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_r.scratch_fbo);
    glViewport(0, 0, 1, 1);
    p_glUseProgram(g_r.interp_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[0]);
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[1]);
    // Unit 0 is made active again because later glBindTexture calls act on whichever unit was
    // selected last.
    p_glActiveTexture(GL_TEXTURE0);
    p_glUniform1i(g_r.interp_uPrev, 0);
    p_glUniform1i(g_r.interp_uCurr, 1);
    p_glUniform1f(g_r.interp_uAlpha, 0.3f);
    p_glUniform1i(g_r.interp_uBlendMode, mode);
    p_glUniform4f(g_r.interp_uUvRect, 0, 0, 1, 1);
    p_glUniform1i(g_r.interp_uScanline, 0);
    p_glBindVertexArray(g_r.present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    uint8_t px[4] = {9, 9, 9, 9};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return int{px[0]};
  };
  // The frames differ by 128 of 255, and a position of 0.3 lies nearer the previous frame, so its
  // 0 is shown unmixed.
  EXPECT_EQ(blend(1), 0);            // changed by 0.5: the previous frame whole
  // 0.3 x 128 is 38.4; the tolerance of one allows for rounding in the shader and the 8-bit
  // target.
  EXPECT_NEAR(blend(0), 38, 1);      // plain mix: 0.3 of the way
}

TEST_F(GlRenderer, RandomVramRoundTripsBitExactAtEveryScale) {
  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(up(s));
    // Two loads in a row: the second stamp must also clear mask bits the
    // first one set.
    fill_random(vram, 99u + s);
    gl_renderer_restage_vram_after_savestate();
    fill_random(vram, 1234u + s);
    // The expected words are kept apart because the CPU copy is wiped and refilled further down.
    std::vector<uint16_t> want(vram, vram + 1024 * 512);
    gl_renderer_restage_vram_after_savestate();
    EXPECT_EQ(diff_count(), 0u);  // stamped, packed from the target, read and compared
    // Stencil bit 0 mirrors the mask bit in every S x S block of a band.
    const int rows = 24 * s;
    // The band covers VRAM rows 100 to 123, each S target rows high. One byte per target pixel is
    // enough, as stencil values are read as unsigned bytes.
    std::vector<uint8_t> st(static_cast<size_t>(1024 * s) * rows);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 100 * s, 1024 * s, rows, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, st.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    int wrong = 0;
    // Integer division maps a target pixel back to its VRAM word. At scale 3, pixel (10, 7) of the
    // band belongs to column 3, row 102, and bit 15 of that word must equal the stencil bit.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 1024 * s; ++x)
        wrong += (st[y * 1024 * s + x] & 1) != (want[(100 + y / s) * 1024 + x / s] >> 15);
    EXPECT_EQ(wrong, 0);
    // A whole read-back into a wiped CPU copy restores it exactly.
    std::memset(vram, 0, 1024 * 512 * 2);
    // The memset bypasses the renderer, which still believes the CPU copy is current. Marking the
    // whole VRAM as GPU-written by hand makes the next read fetch it.
    g_r.pack_dirty = glr::Rect{0, 0, 1023, 511, 1};
    g_r.gpu_dirty = 1;
    // Reading a single word is enough to bring back the entire dirty area, which the memcmp below
    // relies on.
    EXPECT_EQ(GL_BACKEND.vram_read(7, 9), want[9 * 1024 + 7]);
    EXPECT_EQ(std::memcmp(vram, want.data(), want.size() * 2), 0);
    gl_renderer_shutdown();
  }
}

TEST_F(GlRenderer, ReadsFollowTheAuthorityMode) {
  ASSERT_TRUE(up(2));
  const uint16_t cpu = 0x1111;
  GL_BACKEND.vram_write(40, 40, cpu);
  // GPU-authoritative outside netplay: the read brings the GPU pixel back.
  uint64_t from = gl_renderer_coh_total();
  gpu_paint(40, 40, 41, 41, 1.0f, 0.0f, 0.0f, 1.0f);
  // Solid red with alpha 1 packs to 0x801F, which cannot be confused with the 0x1111 the CPU
  // wrote.
  EXPECT_EQ(GL_BACKEND.vram_read(40, 40), 0x801F);
  EXPECT_TRUE(coh_kind_since(from, 7));
  // Netplay: the dirt is dropped, nothing is read.
  GL_BACKEND.vram_write(40, 40, cpu);
  gl_fakes::netplay = 1;
  from = gl_renderer_coh_total();
  gpu_paint(40, 40, 41, 41, 0.0f, 1.0f, 0.0f, 1.0f);
  // Drawing sets the flag even in netplay. It is the read that clears it, without a transfer, so
  // the CPU word stays as written.
  EXPECT_EQ(g_r.gpu_dirty, 1);
  EXPECT_EQ(GL_BACKEND.vram_read(40, 40), cpu);
  EXPECT_EQ(g_r.gpu_dirty, 0);
  EXPECT_FALSE(coh_kind_since(from, 7));
  gl_fakes::netplay = -1;
  // Dual raster: GPU writes never make the CPU copy stale.
  gl_renderer_set_cpu_auth_dual(1);
  from = gl_renderer_coh_total();
  gpu_paint(40, 40, 41, 41, 0.0f, 0.0f, 1.0f, 1.0f);
  EXPECT_EQ(g_r.gpu_dirty, 0);
  uint16_t out[4] = {};
  // A block transfer and the display scan-out are separate ways of reading VRAM, and in this mode
  // neither may trigger a read-back.
  GL_BACKEND.vram_transfer_out(40, 40, 2, 2, out);
  EXPECT_EQ(out[0], cpu);
  uint32_t argb[4];
  GL_BACKEND.render_display(argb, 16, 0, 0, 4, 1);
  EXPECT_FALSE(coh_kind_since(from, 7));
  // A primitive clipped away entirely still makes the whole VRAM suspect.
  gl_renderer_set_cpu_auth_dual(0);
  // The painted rectangle lies wholly outside this draw area, so clipping leaves nothing to record
  // as a dirty rectangle.
  gr_set_draw_area(0, 0, 10, 10);
  glr::mark_gpu_write(500, 500, 600, 600);
  EXPECT_EQ(g_r.gpu_dirty, 1);
  EXPECT_EQ(g_r.cpu_dirty.valid, 0);
  from = gl_renderer_coh_total();
  GL_BACKEND.vram_read(0, 0);
  GlCoherenceRecord r{};
  ASSERT_TRUE(coh_kind_since(from, 7));
  // With the flag set but no valid rectangle, the read-back has to span everything, which is why
  // the newest record ends at (1023, 511).
  ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &r), 1);
  EXPECT_EQ(r.kind, 7);
  EXPECT_EQ(r.x1, 1023);
  EXPECT_EQ(r.y1, 511);
}

TEST_F(GlRenderer, ShutdownReadsPendingGpuDrawingBackOnlyOutsideNetplay) {
  const struct {
    int dual, netplay;
    uint16_t want;
  } cases[] = {{0, 0, 0x801F}, {0, 1, 0x2222}, {1, 0, 0x2222}};
  // Only plain GPU authority fetches the painted 0x801F at shutdown; with netplay active or dual
  // raster the CPU's own 0x2222 has to survive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual * 10 + c.netplay);
    gl_renderer_set_cpu_auth_dual(c.dual);
    ASSERT_TRUE(up(2));
    GL_BACKEND.vram_write(70, 80, 0x2222);
    gpu_paint(70, 80, 70, 80, 1.0f, 0.0f, 0.0f, 1.0f);
    // The netplay answer is faked after the paint and taken away right after shutdown, so it
    // affects only the final read-back and not the next context.
    gl_fakes::netplay = c.netplay;
    gl_renderer_shutdown();
    gl_fakes::netplay = -1;
    EXPECT_EQ(vram[80 * 1024 + 70], c.want);
    EXPECT_EQ(g_r.gpu_dirty, 0);
  }
}

TEST_F(GlRenderer, QueueOverflowFlushesWithRasterisation) {
  ASSERT_TRUE(up(1));
  // Settling pending GPU writes and then emptying the queue makes the count below depend on the
  // loop alone.
  GL_BACKEND.vram_read(0, 0);
  gl_renderer_flush_cpu_uploads();
  // The writes sit 20 columns apart, so each needs an entry of its own. The seventeenth, at x = 16
  // x 20 = 320, finds sixteen waiting, forces them out and stays behind as the single pending
  // entry.
  for (int i = 0; i < 17; ++i) GL_BACKEND.vram_write(i * 20, 5, static_cast<uint16_t>(0x100 + i));
  GlPendingDiag p{};
  gl_renderer_diag(nullptr, &p, nullptr);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.x0, 320);
  EXPECT_EQ(peek(300, 5), 0x100 + 15);  // the first sixteen reached the GPU
}

// Builds the GP1 display mode command: the horizontal resolution code goes in the low bits and the
// 24-bit colour flag in bit 4. gp1_mode(1, 1) is 0x08000011, a 320 pixel wide movie mode.
uint32_t gp1_mode(int hres1, int d24) {
  return 0x08000000u | static_cast<uint32_t>(hres1) | static_cast<uint32_t>(d24) << 4;
}

TEST_F(GlRenderer, MovieModeKeepsQueuedWritesAndSkipsScanOutFrames) {
  ASSERT_TRUE(up(1));
  gl_renderer_flush_cpu_uploads();
  // Written just before the movie starts, still queued when it does.
  GL_BACKEND.vram_write(600, 300, 0x1234);
  gpu_write_gp1(gp1_mode(1, 1));
  ASSERT_EQ(gpu_display_is_depth24(), 1);
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  ASSERT_EQ(d.width, 320);
  // A 24-bit pixel takes three bytes and a VRAM word two, so 320 pixels need 480 words. The + 1
  // rounds an odd width up.
  const int words = (3 * d.width + 1) >> 1;
  // A 24-bit frame onto the displayed band is not uploaded.
  std::vector<uint16_t> frame(static_cast<size_t>(words) * d.height, 0x7777);
  GL_BACKEND.vram_transfer_in(d.display_x, d.display_y, words, d.height, frame.data());
  EXPECT_EQ(g_r.depth24_skip_up, 1);
  EXPECT_EQ(peek(600, 300), 0x1234);  // the earlier write reached the GPU copy
  uint32_t n = 0;
  int box[4];
  // The CPU copy received the frame and the GPU copy did not, so precisely the words of the band
  // must differ.
  ASSERT_GE(gl_renderer_vram_diff(&n, box, nullptr, nullptr), 1);
  EXPECT_EQ(n, static_cast<uint32_t>(words * d.height));
  EXPECT_EQ(box[0], d.display_x);
  EXPECT_EQ(box[2], d.display_x + words - 1);
  EXPECT_EQ(g_r.d24_skip_fb.valid, 1);
  // Leaving the movie: the band is cleared on the GPU and reads back black.
  gpu_write_gp1(gp1_mode(1, 0));
  // This write is the first renderer call after the mode change, and it is where leaving the movie
  // takes effect.
  GL_BACKEND.vram_write(900, 500, 0x0001);
  EXPECT_EQ(g_r.depth24_skip_up, 0);
  EXPECT_EQ(GL_BACKEND.vram_read(10, 10), 0);
  // The band is 480 words wide, so column 600 lies outside it and must survive the clear.
  EXPECT_EQ(vram[600 + 300 * 1024], 0x1234);
  EXPECT_EQ(vram[900 + 500 * 1024], 0x0001);
  // Wild guest coordinates wrap into VRAM.
  const uint16_t one = 0x0ABC;
  GL_BACKEND.vram_transfer_in(0x7FFFFFF0, -5, 1, 1, &one);
  // 0x7FFFFFF0 & 1023 is 1008, and -5 wraps to 512 - 5 = 507.
  EXPECT_EQ(peek((0x7FFFFFF0 & 1023), 507), 0x0ABC);
  // A whole-VRAM transfer during a movie is uploaded all the same.
  gpu_write_gp1(gp1_mode(1, 1));
  std::vector<uint16_t> all(1024 * 512);
  fill_random(all.data(), 99);
  GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, all.data());
  EXPECT_EQ(diff_count(), 0u);
  // The display mode belongs to the GPU state and not to the context, and TearDown does not reset
  // it, so the test has to leave movie mode itself.
  gpu_write_gp1(gp1_mode(1, 0));
}

TEST_F(GlRenderer, RestageAfterALoadDuringAMovieKeepsTheBandOut) {
  ASSERT_TRUE(up(1));
  gpu_write_gp1(gp1_mode(1, 1));
  fill_random(vram, 5);
  gl_renderer_restage_vram_after_savestate();
  // The restage itself uploads everything, the movie band included; the skip state checked next
  // concerns what follows it.
  EXPECT_EQ(diff_count(), 0u);
  EXPECT_EQ(g_r.depth24_skip_up, 1);
  EXPECT_EQ(g_r.d24_skip_fb.valid, 1);
  // The right edge is inclusive: 480 words starting at column 0 end at 479.
  EXPECT_EQ(g_r.d24_skip_fb.x1, 479);
  gpu_write_gp1(gp1_mode(1, 0));
}

TEST_F(GlRenderer, HighResolutionReadoutAtScaleThree) {
  ASSERT_TRUE(up(3));
  std::vector<uint16_t> src(320 * 240);
  // Masking with 0x7FFF keeps the mask bit clear, and the step of 7 makes neighbouring pixels
  // differ, so a shifted readout is noticed.
  for (int i = 0; i < 320 * 240; ++i) src[i] = static_cast<uint16_t>((i * 7) & 0x7FFF);
  GL_BACKEND.vram_transfer_in(0, 0, 320, 240, src.data());
  std::vector<uint32_t> out(960 * 720, 0xFFFFFFFF);
  // The stride is given in bytes, and the return value is the number of pixels written, 960 x 720.
  ASSERT_EQ(GL_BACKEND.render_display_hires(out.data(), 960 * 4, 0, 0, 320, 240), 691200);
  for (const auto& p : {std::pair{0, 0}, std::pair{5, 2}, std::pair{319, 239}}) {
    const uint16_t w = src[p.second * 320 + p.first];
    // Each 5-bit channel moves to the top of its byte, red from the low end of the word to bits 19
    // to 23. Pixel (5,2) holds 645 x 7 = 0x11A3, that is red 3, green 13, blue 4, and becomes
    // 0x186820.
    const uint32_t want = ((w & 31u) << 19) | (((w >> 5) & 31u) << 11) | (((w >> 10) & 31u) << 3);
    // k walks the 3x3 block of output pixels that one VRAM pixel fills at this scale.
    for (int k = 0; k < 9; ++k)
      EXPECT_EQ(out[(p.second * 3 + k / 3) * 960 + p.first * 3 + k % 3], want)
          << p.first << "," << p.second;
  }
  EXPECT_EQ(GL_BACKEND.render_display_hires(out.data(), 960 * 4, 0, 0, 0, 240), 0);
  EXPECT_EQ(GL_BACKEND.render_display_hires(out.data(), 960 * 4, 0, 0, 5000, 240), 0);
  // Three times this x no longer fits a signed 32-bit int, so the range check has to reject it
  // before scaling.
  EXPECT_EQ(GL_BACKEND.render_display_hires(out.data(), 960 * 4, 0x40000000, 0, 8, 8), 0);
  EXPECT_EQ(GL_BACKEND.render_display_hires(out.data(), 960 * 4, 0, -3, 8, 8), 0);
}

TEST_F(GlRenderer, PeekDiffAndPresentTiles) {
  ASSERT_TRUE(up(1));
  uint16_t buf[64];
  // The right edge is exclusive: 1000 + 24 reaches exactly 1024 and is accepted, while 1000 + 30
  // is not. The two entries with 0x7FFFFFFF would overflow a plain x + w or y + h.
  const struct {
    int x, y, w, h, ok;
  } peeks[] = {{1000, 0, 30, 1, 0}, {-1, 0, 1, 1, 0},  {0, 511, 1, 2, 0},
               {0, 0, 0, 1, 0},     {1000, 0, 24, 1, 1}, {0, 0, 8, 8, 1},
               {1, 1, 0x7FFFFFFF, 1, 0}, {1, 1, 1, 0x7FFFFFFF, 0}};
  for (const auto& p : peeks)
    EXPECT_EQ(gl_renderer_fbo_peek(p.x, p.y, p.w, p.h, buf), p.ok) << p.x << "," << p.y;

  uint32_t n = 9;
  int box[4] = {0, 0, 0, 0};
  int xy[8][2];
  uint32_t val[8];
  EXPECT_EQ(gl_renderer_vram_diff(&n, box, xy, val), 1);
  EXPECT_EQ(n, 0u);
  // With no difference found the box stays inverted, its minimum beyond the far edge and its
  // maximum at -1.
  EXPECT_EQ(box[0], 1024);
  EXPECT_EQ(box[1], 512);
  EXPECT_EQ(box[2], -1);
  EXPECT_EQ(box[3], -1);
  for (int i = 0; i < 2000; ++i) vram[10 * 1024 + i] ^= 0x0400;  // CPU side only
  // The result is one more than the number of samples stored. Every 977th difference is sampled,
  // so 2000 differences yield numbers 0, 977 and 1954, hence 4; an equal pair of copies gives 1.
  EXPECT_EQ(gl_renderer_vram_diff(&n, box, xy, val), 4);
  EXPECT_EQ(n, 2000u);
  EXPECT_EQ(xy[1][0], (977 + 0) % 1024);
  EXPECT_EQ(xy[1][1], 10);
  // Difference 1954 lies past the 1024 words of row 10, so it lands in row 11 at column 930.
  EXPECT_EQ(xy[2][0], 1954 - 1024);
  EXPECT_EQ(xy[2][1], 11);
  // The CPU word sits in the upper half and the GPU word in the lower. Only the CPU side was
  // flipped, so undoing the XOR gives the GPU value.
  EXPECT_EQ(val[0], (uint32_t{vram[10 * 1024]} << 16) | (vram[10 * 1024] ^ 0x0400u));

  std::memset(g_r.present_dirty, 0, sizeof g_r.present_dirty);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0);
  GL_BACKEND.vram_write(100, 200, 1);
  gl_renderer_flush_cpu_uploads();
  // Eleven pixels from 90 end at 100, and from 190 at 200, so the written pixel is the last corner
  // of the rectangle.
  EXPECT_EQ(gl_renderer_present_rect_dirty(90, 190, 11, 11), 1);
  EXPECT_EQ(gl_renderer_present_rect_dirty(90, 190, 11, 11), 1);  // nothing cleared
  EXPECT_EQ(gl_renderer_present_rect_dirty(90, 190, 0, 11), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 90, 190), 0);
}

}  // namespace
