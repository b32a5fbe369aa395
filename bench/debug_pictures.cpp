// The debug server's picture and memory replies: a 640 x 480 PNG written by
// png_write_rgb (bar 5 ms), a 2 MiB read_ram reply built through the command
// dispatch (bar 20 ms) and one display-ring capture of a 320 x 240 picture
// with the whole VRAM, as every recorded frame pays it (bar 1 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/machine/memory.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/frame/present_ring.h"

namespace {

void BM_PngWrite640x480(benchmark::State& state) {
  std::vector<uint8_t> rgb(640 * 480 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + (i >> 9));
  std::FILE* f = std::fopen("/dev/null", "wb");
  for (auto _ : state) {
    std::rewind(f);
    benchmark::DoNotOptimize(png_write_rgb(f, rgb.data(), 640, 480));
  }
  std::fclose(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.size()));
}
BENCHMARK(BM_PngWrite640x480)->Unit(benchmark::kMillisecond);

void BM_ReadRam2MiB(benchmark::State& state) {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < 0x200000; ++i) ram[i] = uint8_t(i * 13);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply =
        debug_server_dispatch_for_test("{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":2097152}");
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_ReadRam2MiB)->Unit(benchmark::kMillisecond);

void BM_DisplayRingCapture(benchmark::State& state) {
  gr_set_backend(0);
  gpu_init();
  uint16_t* v = gpu_get_vram();
  for (int i = 0; i < 1024 * 512; ++i) v[i] = uint16_t(i * 31);
  gpu_write_gp1(0x03000000);
  gpu_write_gp1(0x06000000 | 0x260u | 0xC60u << 12);
  gpu_write_gp1(0x07000000 | 16u | 256u << 10);
  gpu_write_gp1(0x08000001);  // 320 x 240
  // Steady state: the ring is allocated and each slot written once (the
  // first turn also pays for the slots' fresh pages).
  uint64_t n = 0;
  debug_display_ring_want();
  while (n < 64) debug_display_ring_capture(n++);
  for (auto _ : state) debug_display_ring_capture(n++);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DisplayRingCapture)->Unit(benchmark::kMicrosecond);

}  // namespace
