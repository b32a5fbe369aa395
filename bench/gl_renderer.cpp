// OpenGL back end upload path. What is measured:
// - convert/simd: the CPU conversion of 1024 x 512 VRAM words to RGBA bytes
//   that every upload runs (the back end's own routine), in M pixels/s;
//   convert/scalar is the plain per-pixel loop of the same rule, its peer.
// - round_trip/S: a whole-VRAM round trip at internal scale S on the GPU the
//   display offers (Mesa llvmpipe under Xvfb): queue the CPU copy, convert,
//   upload, stamp into the internal target, pack to 1x words and read back
//   into the CPU copy, ending with the data in CPU memory (the read-back
//   waits for the GPU). Its peer memcpy_vram copies the same 1 MiB on the CPU.
// Run under an X server: xvfb-run -a build/release/bench_gl_renderer
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_gpu_frame.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/shared/render_backend.h"

namespace {

constexpr int kPixels = 1024 * 512;

std::vector<uint16_t> g_vram(kPixels);
std::vector<uint32_t> g_out(kPixels);

void fill() {
  for (int i = 0; i < kPixels; ++i) g_vram[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
}

void convert_simd(benchmark::State& st) {
  fill();
  for (auto _ : st) {
    glr::convert_rgba(g_vram.data(), g_out.data(), kPixels);
    benchmark::DoNotOptimize(g_out.data());
    benchmark::ClobberMemory();
  }
  st.counters["Mpix/s"] = benchmark::Counter(double(kPixels) * double(st.iterations()) / 1e6,
                                             benchmark::Counter::kIsRate);
}

__attribute__((noinline)) void convert_scalar_loop(const uint16_t* src, uint32_t* dst, int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t p = src[i];
    const uint32_t r = (p & 31u) << 3, g = ((p >> 5) & 31u) << 3, b = ((p >> 10) & 31u) << 3;
    dst[i] = r | g << 8 | b << 16 | ((p & 0x8000u) ? 0xFF000000u : 0u);
  }
}

void convert_scalar(benchmark::State& st) {
  fill();
  for (auto _ : st) {
    convert_scalar_loop(g_vram.data(), g_out.data(), kPixels);
    benchmark::DoNotOptimize(g_out.data());
    benchmark::ClobberMemory();
  }
  st.counters["Mpix/s"] = benchmark::Counter(double(kPixels) * double(st.iterations()) / 1e6,
                                             benchmark::Counter::kIsRate);
}

SDL_Window* window() {
  static SDL_Window* w = bench_gpu_frame::gl_window(64, 64);
  return w;
}

void round_trip(benchmark::State& st) {
  SDL_Window* w = window();
  if (!w) {
    st.SkipWithError("no display for an OpenGL context");
    return;
  }
  fill();
  gr_set_backend_table(&GL_BACKEND);
  GL_BACKEND.init(g_vram.data());
  GL_BACKEND.set_scale(static_cast<int>(st.range(0)));
  if (!gl_renderer_init_context(w)) {
    st.SkipWithError("OpenGL set-up failed");
    return;
  }
  glr::flush_cpu_upload();
  for (auto _ : st) {
    glr::up_add(0, 0, 1023, 511);
    glr::flush_cpu_upload();
    glr::g_r.pack_dirty = glr::Rect{0, 0, 1023, 511, 1};
    glr::g_r.gpu_dirty = 1;
    glr::ensure_cpu();
    benchmark::ClobberMemory();
  }
  gl_renderer_shutdown();
  gr_set_backend(0);
}

void memcpy_vram(benchmark::State& st) {
  fill();
  std::vector<uint16_t> copy(kPixels);
  for (auto _ : st) {
    std::memcpy(copy.data(), g_vram.data(), kPixels * 2);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(convert_simd)->Name("convert/simd");
BENCHMARK(convert_scalar)->Name("convert/scalar");
BENCHMARK(round_trip)->Name("round_trip")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memcpy_vram)->Unit(benchmark::kMillisecond);
