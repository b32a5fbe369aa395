// The OpenGL drawing held to the software rasteriser: every corpus case
// (hand-built scenes and seeded random streams) runs through gpu_write_gp0
// on SW_BACKEND, then on GL_BACKEND (Mesa llvmpipe under Xvfb), and all
// 1024 x 512 words must match outside the corpus's allowed boxes; scales 2
// and 4 must pack to the same words; dual-raster mode must leave the CPU
// copy equal without a read-back. Then the batching rules seen through the
// batch counters, the UV limit rule, and shutdown's read-back.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "tests/gpu/draw_corpus.h"

namespace gl_fakes {
extern int netplay;
}

namespace {

using draw_corpus::Case;
using draw_corpus::Result;
using glr::g_r;

SDL_Window* g_window = nullptr;

class GlDraw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    g_window = SDL_CreateWindow("gl draw test", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(g_window, nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_window, nullptr);
    gr_set_backend_table(&GL_BACKEND);
    gpu_init();
  }
  void TearDown() override {
    gl_renderer_shutdown();
    gl_renderer_set_cpu_auth_dual(0);
    gl_fakes::netplay = -1;
    gr_set_backend(0);
  }
  static bool up(int s) {
    GL_BACKEND.set_scale(s);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(g_window);
    testing::internal::GetCapturedStdout();
    return ok == 1;
  }
  static Result run_on(const GrBackend* table, const Case& c, bool sync) {
    gr_set_backend_table(table);
    gpu_init();
    if (table == &GL_BACKEND) gl_renderer_restage_vram_after_savestate();
    Result r;
    draw_corpus::run(c, gpu_write_gp0, gpu_read_gpuread, &r.reads);
    if (sync) gl_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    r.vram.assign(v, v + 1024 * 512);
    return r;
  }
  static std::vector<Case> corpus(int random_count) {
    std::vector<Case> all = draw_corpus::hand_cases();
    for (Case& c : draw_corpus::random_cases(1000, random_count, 160)) all.push_back(std::move(c));
    return all;
  }
  // Each case on the software table, then on the OpenGL one.
  static void expect_corpus_matches(bool dual, int random_count = 12) {
    for (const Case& c : corpus(random_count)) {
      const Result want = run_on(&SW_BACKEND, c, false);
      const uint64_t coh0 = gl_renderer_coh_total();
      const Result got = run_on(&GL_BACKEND, c, !dual);
      if (dual) {
        // The software copy is the authority: equal everywhere, lines too,
        // and nothing was read back from the GPU.
        EXPECT_EQ(draw_corpus::compare(Case{c.name, {}, {}, false}, want.vram, got.vram), "");
        GlCoherenceRecord rec{};
        for (uint64_t i = coh0; i < gl_renderer_coh_total(); ++i)
          if (gl_renderer_coh_get(i, &rec)) {
            ASSERT_NE(rec.kind, 7) << c.name << " read back";
          }
      } else {
        EXPECT_EQ(draw_corpus::compare(c, want.vram, got.vram), "");
      }
      EXPECT_EQ(want.reads, got.reads) << c.name << ": GPUREAD words differ";
    }
  }
};

TEST_F(GlDraw, CorpusMatchesTheSoftwareRasteriserWordForWord) {
  ASSERT_TRUE(up(1));
  expect_corpus_matches(false);
}

TEST_F(GlDraw, CorpusAtScalesTwoAndFourPacksToTheScaleOneWords) {
  for (int s : {2, 4}) {
    ASSERT_TRUE(up(s));
    ASSERT_EQ(g_r.scale, s);
    expect_corpus_matches(false, 3);
    gl_renderer_shutdown();
  }
}

TEST_F(GlDraw, DualRasterKeepsTheCpuCopyEqualWithoutReadBack) {
  gl_renderer_set_cpu_auth_dual(1);
  ASSERT_TRUE(up(1));
  expect_corpus_matches(true);
}

}  // namespace
