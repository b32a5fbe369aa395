// Reading out the displayed 640 x 480 picture as 0xFFRRGGBB: a whole picture
// per iteration, through each screen colour profile (0 raw, 1 crt,
// 2 composite, 3 trinitron). Bar: under 333 us (2% of a 60 Hz frame) on one
// core. VRAM holds either noise (every pixel a random colour: the colour
// table is read all over) or a picture-like image (gradients and flat areas).
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"

namespace {

constexpr int kW = 640, kH = 480;

GpuDisplayInfo setup(int kind, bool depth24, bool noise) {
  gr_set_backend(0);
  gpu_init();
  uint16_t* v = gpu_get_vram();
  uint32_t s = 12345;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      s = s * 1664525u + 1013904223u;
      const int r = (x / 20) & 31, g = (y / 16) & 31, b = ((x + y) / 40) & 31;
      const bool block = ((x / 64) + (y / 48)) % 5 == 0;
      v[y * 1024 + x] = noise ? static_cast<uint16_t>(s >> 16)
                              : static_cast<uint16_t>(block ? 0x2D6B : r | g << 5 | b << 10);
    }
  }
  gpu_write_gp1(0x03000000);
  gpu_write_gp1(0x06000000 | 0x260u | 0xC60u << 12);  // 640 wide
  gpu_write_gp1(0x07000000 | 16u | 256u << 10);
  gpu_write_gp1(0x08000027 | (depth24 ? 0x10u : 0u));  // 640, 480 lines, interlaced
  gpu_set_screen_kind(kind);
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info;
}

// The row readout.
void rows_15(benchmark::State& st) {
  const GpuDisplayInfo info = setup(static_cast<int>(st.range(0)), false, st.range(1) != 0);
  std::vector<uint32_t> out(size_t(kW) * kH);
  for (auto _ : st) {
    for (int y = 0; y < kH; ++y) gpu_display_row_argb(&info, uint32_t(y), out.data() + size_t(y) * kW, kW);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// One gpu_display_pixel_argb call per pixel.
void pixels_15(benchmark::State& st) {
  const GpuDisplayInfo info = setup(static_cast<int>(st.range(0)), false, st.range(1) != 0);
  std::vector<uint32_t> out(size_t(kW) * kH);
  for (auto _ : st) {
    uint32_t* o = out.data();
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) *o++ = gpu_display_pixel_argb(&info, x, y);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void rows_24(benchmark::State& st) {
  const GpuDisplayInfo info = setup(0, true, true);
  std::vector<uint32_t> out(size_t(kW) * kH);
  for (auto _ : st) {
    for (int y = 0; y < kH; ++y) gpu_depth24_present_row(&info, y, out.data() + size_t(y) * kW, kW);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Arguments: profile, noise (1) or picture (0).
BENCHMARK(rows_15)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(pixels_15)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(rows_24)->Unit(benchmark::kMicrosecond);
