// Vulkan back end foundation on the device the display offers (lavapipe
// under Xvfb). What is measured:
// - drain/empty: the drain point with no open work and nothing pending (the
//   common case between frames); its peer queue_wait_idle/idle is the one
//   driver call a drain that always waited would make on an idle queue.
// - staging/warm: make_staging of 64 KiB served by the cache, then its
//   release; its peer staging/cold creates, maps and destroys the buffer
//   each time (what the cache saves).
// - staged_transfer: one round of a staged 1 MiB transfer into the upload
//   image and a drain; the counters new_staging and new_pipelines count what
//   was created after the first round (both must stay 0). Its peer
//   memcpy_1mib copies the same bytes on the CPU.
// - perf_json/256: the counters of 256 frames as JSON; its peer
//   snprintf_256 formats 256 integers of the same records' first field.
// - time_to_ready: creation on the window (instance to pipelines) plus
//   shutdown, reported in milliseconds.
// Run under an X server: xvfb-run -a build/release/bench_vk_renderer
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/vulkan/gpu_vk_internal.h"

namespace {

SDL_Window* g_window = nullptr;

bool ensure_context() {
  if (s_ctx_ok) return true;
  if (!g_window) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    g_window =
        SDL_CreateWindow("vk bench", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (!g_window) return false;
  }
  return vk_context_create(g_window) == 1;
}

#define NEED_CONTEXT(st)                               \
  if (!ensure_context()) {                             \
    st.SkipWithError("no Vulkan context on a window"); \
    return;                                            \
  }

void drain_empty(benchmark::State& st) {
  NEED_CONTEXT(st);
  vk_gpu_sync_internal();
  for (auto _ : st) vk_gpu_sync_internal();
}
BENCHMARK(drain_empty)->Name("drain/empty");

void queue_wait_idle(benchmark::State& st) {
  NEED_CONTEXT(st);
  for (auto _ : st) p_vkQueueWaitIdle(s_queue);
}
BENCHMARK(queue_wait_idle)->Name("queue_wait_idle/idle");

void staging_warm(benchmark::State& st) {
  NEED_CONTEXT(st);
  VkBuffer b;
  VkDeviceMemory m;
  void* map;
  if (!make_staging(64 << 10, &b, &m, &map)) return st.SkipWithError("make_staging");
  staging_release(b, m);
  for (auto _ : st) {
    make_staging(64 << 10, &b, &m, &map);
    benchmark::DoNotOptimize(map);
    staging_release(b, m);
  }
}
BENCHMARK(staging_warm)->Name("staging/warm");

void staging_cold(benchmark::State& st) {
  NEED_CONTEXT(st);
  staging_cache_free();
  VkBuffer b;
  VkDeviceMemory m;
  void* map;
  for (auto _ : st) {
    make_staging(64 << 10, &b, &m, &map);
    benchmark::DoNotOptimize(map);
    staging_destroy(b, m);
  }
}
BENCHMARK(staging_cold)->Name("staging/cold");

std::vector<uint8_t> g_src(1 << 20, 0x3C);

void staged_round() {
  VkBuffer b;
  VkDeviceMemory m;
  void* map;
  if (!make_staging(1 << 20, &b, &m, &map)) return;
  std::memcpy(map, g_src.data(), g_src.size());
  VkCommandBuffer cb = vk_work_cb();
  img_to(cb, s_up_img, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {512, 512, 1};  // 1 MiB of RGBA8
  p_vkCmdCopyBufferToImage(cb, b, s_up_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  img_to_read(cb, s_up_img, &s_up_layout);
  vk_defer_staging(b, m);
  vk_gpu_sync_internal();
}

void staged_transfer(benchmark::State& st) {
  NEED_CONTEXT(st);
  staged_round();
  const uint32_t allocs = s_perf_cur.alloc;
  const uint32_t pipes = s_pipe_created;
  for (auto _ : st) staged_round();
  st.counters["new_staging"] = s_perf_cur.alloc - allocs;
  st.counters["new_pipelines"] = s_pipe_created - pipes;
}
BENCHMARK(staged_transfer)->Name("staged_transfer");

void memcpy_1mib(benchmark::State& st) {
  std::vector<uint8_t> dst(1 << 20);
  for (auto _ : st) {
    std::memcpy(dst.data(), g_src.data(), g_src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpy_1mib)->Name("memcpy_1mib");

std::vector<char> g_json(1 << 17);

void fill_ring() {
  s_perf_head = 0;
  for (int i = 0; i < 300; ++i) {
    s_perf_cur.geo = static_cast<uint32_t>(i);
    s_perf_cur.alloc_kb = static_cast<uint32_t>(i * 64);
    vk_perf_finish_frame();
  }
}

void perf_json_256(benchmark::State& st) {
  fill_ring();
  int n = 0;
  for (auto _ : st) {
    n = vk_perf_json(g_json.data(), static_cast<int>(g_json.size()), 256);
    benchmark::DoNotOptimize(g_json.data());
  }
  st.counters["bytes"] = n;
}
BENCHMARK(perf_json_256)->Name("perf_json/256");

void snprintf_256(benchmark::State& st) {
  fill_ring();
  for (auto _ : st) {
    int len = 0;
    for (int i = 0; i < 256; ++i)
      len += std::snprintf(g_json.data() + len, g_json.size() - static_cast<size_t>(len), "%u,",
                           s_perf_ring[i].f);
    benchmark::DoNotOptimize(g_json.data());
  }
}
BENCHMARK(snprintf_256)->Name("snprintf_256");

void time_to_ready(benchmark::State& st) {
  NEED_CONTEXT(st);
  vk_renderer_shutdown();
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = vk_context_create(g_window);
    const auto t1 = std::chrono::steady_clock::now();
    vk_renderer_shutdown();
    if (!ok) return st.SkipWithError("creation failed");
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(time_to_ready)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
