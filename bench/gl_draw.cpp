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
// - gl_frame_filtered/S, sw_frame_filtered/S: both with bilinear texture
//   filtering on.
// Run under an X server: xvfb-run -a build/release/bench_gl_draw
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/bench_gpu_frame.h"
#include "gpu/opengl/gpu_gl_internal.h"

namespace {

using bench_gpu_frame::draw_frame;
using bench_gpu_frame::kPixels;
std::vector<uint16_t> g_vram(kPixels);
void stage_textures() { bench_gpu_frame::stage_textures(g_vram); }

SDL_Window* window() {
  static SDL_Window* w = bench_gpu_frame::gl_window(64, 64);
  return w;
}

uint64_t coh_kind_count(uint64_t from, int kind) {
  uint64_t n = 0;
  GlCoherenceRecord r{};
  for (uint64_t i = from; i < gl_renderer_coh_total(); ++i)
    if (gl_renderer_coh_get(i, &r) && r.kind == kind) ++n;
  return n;
}

void gl_frame_with(benchmark::State& st, int filter) {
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
  GL_BACKEND.set_texture_filter(filter);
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

void gl_frame(benchmark::State& st) { gl_frame_with(st, 0); }
void gl_frame_filtered(benchmark::State& st) { gl_frame_with(st, 1); }
void sw_frame(benchmark::State& st) { bench_gpu_frame::sw_frame(st, g_vram); }
void sw_frame_filtered(benchmark::State& st) { bench_gpu_frame::sw_frame(st, g_vram, 1); }

}  // namespace

BENCHMARK(gl_frame)->Name("gl_frame")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sw_frame)->Name("sw_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gl_frame_filtered)->Name("gl_frame_filtered")->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sw_frame_filtered)->Name("sw_frame_filtered")->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
