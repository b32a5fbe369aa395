// Software rasteriser fill rates: large triangles at scale 1, 2 and 4.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/gpu_sw_renderer.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

void setup(int scale) {
  sw_renderer_set_scale(scale);
  sw_renderer_init(g_vram.data());
  for (size_t i = 0; i < g_vram.size(); ++i) g_vram[i] = uint16_t(i * 2654435761u >> 16) | 1;
  sw_set_draw_area(0, 0, 1023, 511);
}

// Two triangles covering a 256 x 240 quad: 61,440 pixels at scale 1.
constexpr double kPixels = 256.0 * 240.0;

void flat(benchmark::State& st) {
  const int s = int(st.range(0));
  setup(s);
  for (auto _ : st) {
    sw_draw_flat_triangle(0, 0, 256, 0, 0, 240, 0x1234);
    sw_draw_flat_triangle(256, 0, 0, 240, 256, 240, 0x4321);
  }
  st.counters["Mpix/s(1x)"] = benchmark::Counter(kPixels * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
  sw_renderer_set_scale(1);
}

void gouraud_tex4_semi(benchmark::State& st) {
  const int s = int(st.range(0));
  setup(s);
  sw_set_semi_transparency(1, 0);
  const uint16_t texpage = uint16_t(5 | (0 << 7));  // 4-bit page at x 320
  for (auto _ : st) {
    sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 256, 0, 255, 0, 0x40C020, 0, 240, 0, 239, 0x2080F0, 0, 480,
                                     texpage, 0);
    sw_draw_shaded_textured_triangle(256, 0, 255, 0, 0x40C020, 0, 240, 0, 239, 0x2080F0, 256, 240, 255, 239, 0xFFFFFF,
                                     0, 480, texpage, 0);
  }
  st.counters["Mpix/s(1x)"] = benchmark::Counter(kPixels * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
  sw_set_semi_transparency(0, 0);
  sw_renderer_set_scale(1);
}

}  // namespace

BENCHMARK(flat)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(gouraud_tex4_semi)->Arg(1)->Arg(2)->Arg(4);
