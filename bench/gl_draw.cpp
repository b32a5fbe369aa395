// OpenGL drawing throughput. What is measured: one game-like frame sent
// through the render back-end slots and finished (its last step reads four
// VRAM words, which packs the drawing and reads it back, waiting for the
// GPU): a 320x240 fill, a 64x64 CPU upload, 300 Gouraud triangles, 1,400
// opaque and 100 semi-transparent 4-bit textured triangles of about 100
// pixels each, 50 16x16 sprites and the 4-word read.
// - gl_frame/S: the frame on the OpenGL table at internal scale S on the GPU
//   the display offers (Mesa llvmpipe under Xvfb); counters per frame: upload
//   flushes, packs, read-backs and textured flushes with their reasons.
// - sw_frame/S: the peer, the same frame on the software rasteriser at scale
//   S, in the same run.
// Run under an X server: xvfb-run -a build/release/bench_gl_draw
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"

namespace {

constexpr int kPixels = 1024 * 512;
std::vector<uint16_t> g_vram(kPixels);

struct Tri {
  int x[3], y[3], u[3], v[3];
  uint16_t c[3];
};

struct Frame {
  std::vector<Tri> gouraud, textured;
  std::vector<int> sprites;  // x, y pairs
  std::vector<uint16_t> upload;
};

const Frame& frame() {
  static const Frame f = [] {
    Frame fr;
    std::mt19937 rng(7);
    auto tri = [&](int leg) {
      Tri t{};
      const int x = static_cast<int>(rng() % (320 - leg)), y = static_cast<int>(rng() % (240 - leg));
      const int u = static_cast<int>(rng() % (255 - leg)), v = static_cast<int>(rng() % (255 - leg));
      t.x[0] = x, t.y[0] = y, t.x[1] = x + leg, t.y[1] = y, t.x[2] = x, t.y[2] = y + leg;
      t.u[0] = u, t.v[0] = v, t.u[1] = u + leg, t.v[1] = v, t.u[2] = u, t.v[2] = v + leg;
      for (uint16_t& c : t.c) c = static_cast<uint16_t>(rng() & 0x7FFF);
      return t;
    };
    for (int i = 0; i < 300; ++i) fr.gouraud.push_back(tri(14));
    for (int i = 0; i < 1500; ++i) fr.textured.push_back(tri(14));
    for (int i = 0; i < 50; ++i) {
      fr.sprites.push_back(static_cast<int>(rng() % 300));
      fr.sprites.push_back(static_cast<int>(rng() % 220));
    }
    for (int i = 0; i < 64 * 64; ++i) fr.upload.push_back(static_cast<uint16_t>(rng()));
    return fr;
  }();
  return f;
}

// Texture page 10 (4-bit at x 640) and its CLUT at (0, 480).
void stage_textures() {
  std::mt19937 rng(3);
  for (int y = 0; y < 256; ++y)
    for (int x = 640; x < 704; ++x) g_vram[y * 1024 + x] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 16; ++i) g_vram[480 * 1024 + i] = static_cast<uint16_t>(rng() | 1);
}

constexpr int kPage = 10 | (0 << 7);  // 4-bit

void draw_frame() {
  const Frame& f = frame();
  gr_fill_rect(0, 0, 320, 240, 0x1234);
  gr_vram_transfer_in(800, 300, 64, 64, f.upload.data());
  gr_set_semi_transparency(0, 0);
  for (const Tri& t : f.gouraud)
    gr_draw_gouraud_triangle(t.x[0], t.y[0], t.c[0], t.x[1], t.y[1], t.c[1], t.x[2], t.y[2], t.c[2]);
  gr_set_color_modulation(128, 128, 128, 0);
  for (size_t i = 0; i < f.textured.size(); ++i) {
    const Tri& t = f.textured[i];
    const bool semi = i >= 1400;
    gr_set_semi_transparency(semi ? 1 : 0, 1);
    gr_draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2],
                              t.y[2], t.u[2], t.v[2], 0, 480, kPage);
  }
  gr_set_semi_transparency(0, 0);
  for (size_t i = 0; i < f.sprites.size(); i += 2)
    gr_draw_textured_rect(f.sprites[i], f.sprites[i + 1], 16, 16, 0, 0, 0, 480, kPage);
  uint16_t four[4];
  gr_vram_transfer_out(100, 100, 4, 1, four);
  benchmark::DoNotOptimize(four[0]);
}

SDL_Window* window() {
  static SDL_Window* w = [] {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return static_cast<SDL_Window*>(nullptr);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    return SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  }();
  return w;
}

uint64_t coh_kind_count(uint64_t from, int kind) {
  uint64_t n = 0;
  GlCoherenceRecord r{};
  for (uint64_t i = from; i < gl_renderer_coh_total(); ++i)
    if (gl_renderer_coh_get(i, &r) && r.kind == kind) ++n;
  return n;
}

void gl_frame(benchmark::State& st) {
  SDL_Window* w = window();
  if (!w) {
    st.SkipWithError("no display for an OpenGL context");
    return;
  }
  gr_set_backend_table(&GL_BACKEND);
  stage_textures();
  GL_BACKEND.init(g_vram.data());
  GL_BACKEND.set_scale(static_cast<int>(st.range(0)));
  if (!gl_renderer_init_context(w)) {
    st.SkipWithError("OpenGL set-up failed");
    return;
  }
  gr_set_draw_area(0, 0, 1023, 511);
  draw_frame();  // warm up: programs compiled, buffers sized
  uint64_t uploads = 0, packs = 0, reads = 0, frames = 0;
  GlBatchDiag b0{}, b1{};
  gl_renderer_batch_diag(&b0);
  for (auto _ : st) {
    const uint64_t coh0 = gl_renderer_coh_total();
    draw_frame();
    st.PauseTiming();
    // Upload flushes show as journalled rectangles; one rectangle per flush here.
    uploads += coh_kind_count(coh0, 1);
    packs += coh_kind_count(coh0, 6);
    reads += coh_kind_count(coh0, 7);
    ++frames;
    st.ResumeTiming();
  }
  gl_renderer_batch_diag(&b1);
  const double n = static_cast<double>(frames ? frames : 1);
  st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  st.counters["upload_flushes"] = double(uploads) / n;
  st.counters["packs"] = double(packs) / n;
  st.counters["read_backs"] = double(reads) / n;
  st.counters["tex_flushes"] = double(b1.total - b0.total) / n;
  for (int r = 0; r < 7; ++r)
    st.counters["reason" + std::to_string(r)] = double(b1.reason[r] - b0.reason[r]) / n;
  gl_renderer_shutdown();
  gr_set_backend(0);
}

void sw_frame(benchmark::State& st) {
  gr_set_backend_table(&SW_BACKEND);
  stage_textures();
  SW_BACKEND.init(g_vram.data());
  SW_BACKEND.set_scale(static_cast<int>(st.range(0)));
  gr_set_draw_area(0, 0, 1023, 511);
  uint64_t frames = 0;
  for (auto _ : st) {
    draw_frame();
    ++frames;
  }
  st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  SW_BACKEND.set_scale(1);
  gr_set_backend(0);
}

}  // namespace

BENCHMARK(gl_frame)->Name("gl_frame")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sw_frame)->Name("sw_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
