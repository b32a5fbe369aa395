// Vulkan drawing throughput. What is measured: the OpenGL drawing
// benchmark's game-like frame (bench/gl_draw.cpp: a 320x240 fill, a 64x64
// CPU upload, 300 Gouraud triangles, 1,400 opaque and 100 semi-transparent
// 4-bit textured triangles of about 100 pixels each, 50 16x16 sprites and a
// 4-word VRAM read, which packs, reads the whole VRAM back and drains)
// through the Vulkan table.
// - vk_frame/S: the frame at internal scale S on the Vulkan device the
//   loader offers (lavapipe under Xvfb); per frame: upload flushes, packs,
//   drains, textured and untextured batches, render passes on the internal
//   target (lavapipe rasterises each as a scene of its own), time waiting
//   for the GPU; staging buffers created after warm-up.
// - sw_frame/S: the peer, the same frame on the software rasteriser at scale
//   S, in the same run.
// - vk_present_vram: one VRAM present of a 320x240 picture into a 1280x960
//   swapchain (drain, acquire, clear where the picture leaves bars, the
//   picture scaled in, submit, present); per present over the last 256: time
//   waiting for the GPU, acquiring and presenting, drains, staging buffers
//   created.
// - x11_put_image: the present's peer, same run: the same 1280x960x4 bytes
//   put into a 1280x960 window through the X connection's socket (XPutImage,
//   in requests of the classic size, then a round trip). Without DRI3 on the
//   server (Xvfb), lavapipe's X11 presentation does just this: a put-image
//   inside vkQueuePresentKHR, after waiting for the frame's GPU work, and a
//   geometry request in the next acquire. vk_present_vram less this is the
//   picture scaled in and the rest of the frame.
// Run under an X server: xvfb-run -a build/release/bench_vk_draw
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_gpu_frame.h"
#include "gpu/vulkan/gpu_vk_internal.h"

// Last: the X11 headers define macros (None, Bool, Status) other headers use.
#include <SDL2/SDL_syswm.h>
#include <X11/Xutil.h>

namespace {

using bench_gpu_frame::draw_frame;
using bench_gpu_frame::kPixels;
std::vector<uint16_t> g_vram(kPixels);
void stage_textures() { bench_gpu_frame::stage_textures(g_vram); }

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
  const uint64_t passes0 = s_vk_passes;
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
  st.counters["target_passes"] = double(s_vk_passes - passes0) / n;
  vk_renderer_shutdown();
  vkb_set_scale(1);
  gr_set_backend(0);
  SDL_DestroyWindow(w);
}

void sw_frame(benchmark::State& st) { bench_gpu_frame::sw_frame(st, g_vram); }

void vk_present_vram(benchmark::State& st) {
  SDL_Window* w = window(1280, 960);
  if (!vk_up(st, w, 1)) return;
  draw_frame();
  vk_renderer_present_vram(0, 0, 320, 240, 0, 0);
  const uint32_t h0 = s_perf_head;
  for (auto _ : st) vk_renderer_present_vram(0, 0, 320, 240, 0, 0);
  // Per present, from the frame records: waiting for the GPU, acquiring,
  // handing the image to the presentation engine, staging buffers made.
  double wait = 0, acquire = 0, present = 0, made = 0, drains = 0;
  const uint32_t n = std::min<uint32_t>(s_perf_head - h0, kVkPerfRing);
  for (uint32_t i = s_perf_head - n; i != s_perf_head; ++i) {
    const VkPerfFrame& r = s_perf_ring[i % kVkPerfRing];
    wait += r.wait_us;
    acquire += r.acquire_us;
    present += r.present_us;
    made += r.alloc;
    drains += r.sync;
  }
  const double k = n ? 1000.0 * n : 1.0;
  st.counters["gpu_wait_ms"] = wait / k;
  st.counters["acquire_ms"] = acquire / k;
  st.counters["present_ms"] = present / k;
  st.counters["staging_made"] = made;
  st.counters["drains"] = n ? drains / n : 0;
  vk_renderer_shutdown();
  gr_set_backend(0);
  SDL_DestroyWindow(w);
}

void x11_put_image(benchmark::State& st) {
  SDL_Window* w = window(1280, 960);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!w || !SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) {
    st.SkipWithError("no X11 window");
    if (w) SDL_DestroyWindow(w);
    return;
  }
  Display* d = info.info.x11.display;
  const ::Window xw = info.info.x11.window;
  constexpr int kW = 1280, kH = 960;
  std::vector<uint32_t> px(size_t{kW} * kH, 0xFF336699u);
  XWindowAttributes wa;
  XGetWindowAttributes(d, xw, &wa);
  XImage* img = XCreateImage(d, wa.visual, static_cast<unsigned>(wa.depth), ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), kW, kH, 32, kW * 4);
  GC gc = XCreateGC(d, xw, 0, nullptr);
  if (!img || !gc) {
    st.SkipWithError("XCreateImage or XCreateGC failed");
  } else {
    for (auto _ : st) {
      XPutImage(d, xw, gc, img, 0, 0, 0, 0, kW, kH);
      XSync(d, 0);
    }
  }
  if (img) {
    img->data = nullptr;  // the pixels belong to px
    XDestroyImage(img);
  }
  if (gc) XFreeGC(d, gc);
  SDL_DestroyWindow(w);
}

}  // namespace

BENCHMARK(vk_frame)->Name("vk_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sw_frame)->Name("sw_frame")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(vk_present_vram)->Name("vk_present_vram")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(x11_put_image)->Name("x11_put_image")->Unit(benchmark::kMillisecond)->UseRealTime();
