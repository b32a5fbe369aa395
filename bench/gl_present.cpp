// OpenGL presentation on the GPU the display offers (Mesa llvmpipe under
// Xvfb). What is measured, each iteration ending with the GPU finished:
// - vram_drawn/S: a drawn VRAM present of a 320x240 picture at internal
//   scale S into a 1280x960 window, swap included (the picture is marked
//   changed before each present, outside the timing).
// - vram_skipped: the same present when nothing changed; its peer is
//   vram_drawn/2 in the same run.
// - blended_frame: one guest frame with temporal blending at 1000 guest
//   frames/s and 1000 outputs/s, so each frame is a capture, one blended
//   output with its swap, and the wait to the end of its 1 ms window; its
//   peer is vram_drawn/2.
// Run under an X server of at least 1280x960:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/release/bench_gl_present
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_gpu_frame.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"

namespace {

SDL_Window* g_win = nullptr;

bool up(int scale) {
  if (!g_win) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    g_win = bench_gpu_frame::gl_window(1280, 960);
    if (!g_win) return false;
  }
  gl_renderer_shutdown();
  gr_set_backend_table(&GL_BACKEND);
  gpu_init();
  GL_BACKEND.set_scale(scale);
  if (!gl_renderer_init_context(g_win)) return false;
  gl_renderer_set_swap_interval(0);
  std::vector<uint16_t> px(320 * 240);
  for (int i = 0; i < 320 * 240; ++i) px[i] = static_cast<uint16_t>(i * 2654435761u >> 17);
  GL_BACKEND.vram_transfer_in(0, 0, 320, 240, px.data());
  return true;
}

void mark_changed() {
  uint16_t w = 0x7FFF;
  GL_BACKEND.vram_transfer_in(5, 5, 1, 1, &w);
  gl_renderer_flush_cpu_uploads();
}

void vram_drawn(benchmark::State& st) {
  if (!up(static_cast<int>(st.range(0)))) {
    st.SkipWithError("no OpenGL context");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    mark_changed();
    glFinish();
    st.ResumeTiming();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    glFinish();
  }
  gl_renderer_shutdown();
}

void vram_skipped(benchmark::State& st) {
  if (!up(2)) {
    st.SkipWithError("no OpenGL context");
    return;
  }
  for (int i = 0; i < 10; ++i) gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  glFinish();
  uint64_t swaps0 = 0;
  gl_renderer_present_probe_take(nullptr, &swaps0, nullptr, nullptr);
  for (auto _ : st) gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  uint64_t swaps = 0;
  gl_renderer_present_probe_take(nullptr, &swaps, nullptr, nullptr);
  if (swaps) st.SkipWithError("a present that should skip swapped");
  gl_renderer_shutdown();
}

void blended_frame(benchmark::State& st) {
  if (!up(2)) {
    st.SkipWithError("no OpenGL context");
    return;
  }
  std::fflush(stdout);
  gl_renderer_set_interpolation(1, 0, 1000.0, 1000.0, 1000.0);
  for (auto _ : st) {
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    glFinish();
  }
  gl_renderer_set_interpolation(0, 0, 60.0, 0.0, 60.0);
  gl_renderer_shutdown();
}

}  // namespace

BENCHMARK(vram_drawn)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(vram_skipped)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(blended_frame)->Unit(benchmark::kMillisecond)->UseRealTime();
