// Vulkan drawing throughput. What is measured: the OpenGL drawing
// benchmark's game-like frame (bench/gl_draw.cpp: a 320x240 fill, a 64x64
// CPU upload, 300 Gouraud triangles, 1,400 opaque and 100 semi-transparent
// 4-bit textured triangles of about 100 pixels each, 50 16x16 sprites and a
// 4-word VRAM read, which packs, reads the whole VRAM back and drains)
// through the Vulkan table.
// - vk_frame/S: the frame at internal scale S on the Vulkan device the
//   loader offers (lavapipe under Xvfb); per frame: upload flushes, packs,
//   drains, textured and untextured batches, time waiting for the GPU;
//   staging buffers created after warm-up.
// - sw_frame/S: the peer, the same frame on the software rasteriser at scale
//   S, in the same run.
// - vk_present_vram: one VRAM present of a 320x240 picture into a 1280x960
//   swapchain (drain, acquire, clear, blit, submit, present).
// Run under an X server: xvfb-run -a build/release/bench_vk_draw
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_internal.h"

namespace {

constexpr int kPixels = 1024 * 512;
std::vector<uint16_t> g_vram(kPixels);

// The frame of bench/gl_draw.cpp, built from the same seeds.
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

void stage_textures() {
  std::mt19937 rng(3);
  for (int y = 0; y < 256; ++y)
    for (int x = 640; x < 704; ++x) g_vram[y * 1024 + x] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 16; ++i) g_vram[480 * 1024 + i] = static_cast<uint16_t>(rng() | 1);
}

constexpr int kPage = 10;  // 4-bit at x 640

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
    gr_set_semi_transparency(i >= 1400 ? 1 : 0, 1);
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

SDL_Window* window(int w, int h) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
  return SDL_CreateWindow("bench", 0, 0, w, h, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
}

bool vk_up(benchmark::State& st, SDL_Window* w, int scale) {
  if (!w) {
    st.SkipWithError("no display for a Vulkan surface");
    return false;
  }
  gr_set_backend_table(&VK_BACKEND);
  stage_textures();
  VK_BACKEND.init(g_vram.data());
  vkb_set_scale(scale);
  if (!vk_context_create(w)) {
    st.SkipWithError("Vulkan set-up failed");
    return false;
  }
  gr_set_draw_area(0, 0, 1023, 511);
  return true;
}

void vk_frame(benchmark::State& st) {
  SDL_Window* w = window(320, 240);
  if (!vk_up(st, w, static_cast<int>(st.range(0)))) return;
  draw_frame();  // warm up: pipelines and staging buffers made
  const VkPerfFrame p0 = s_perf_cur;
  uint64_t frames = 0;
  for (auto _ : st) {
    draw_frame();
    ++frames;
  }
  const VkPerfFrame p1 = s_perf_cur;
  const double n = static_cast<double>(frames ? frames : 1);
  st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  st.counters["upload_flushes"] = double(p1.upload - p0.upload) / n;
  st.counters["packs"] = double(p1.pack - p0.pack) / n;
  st.counters["drains"] = double(p1.sync - p0.sync) / n;
  st.counters["staging_made"] = double(p1.alloc - p0.alloc);
  st.counters["gpu_wait_ms"] = double(p1.wait_us - p0.wait_us) / n / 1000.0;
  st.counters["tex_batches"] = double(p1.tex - p0.tex) / n;
  st.counters["geo_batches"] = double(p1.geo - p0.geo) / n;
  vk_renderer_shutdown();
  vkb_set_scale(1);
  gr_set_backend(0);
  SDL_DestroyWindow(w);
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

void vk_present_vram(benchmark::State& st) {
  SDL_Window* w = window(1280, 960);
  if (!vk_up(st, w, 1)) return;
  draw_frame();
  vk_renderer_present_vram(0, 0, 320, 240, 0, 0);
  for (auto _ : st) vk_renderer_present_vram(0, 0, 320, 240, 0, 0);
  vk_renderer_shutdown();
  gr_set_backend(0);
  SDL_DestroyWindow(w);
}

}  // namespace

BENCHMARK(vk_frame)->Name("vk_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sw_frame)->Name("sw_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(vk_present_vram)->Name("vk_present_vram")->Unit(benchmark::kMillisecond)->UseRealTime();
