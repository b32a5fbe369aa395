// Software rasteriser fill rates at scale 1, 2 and 4: two large triangles
// covering a 256 x 240 quad, and a scene of many small triangles as a game
// frame has (1,200 triangles of a few dozen pixels, gouraud-shaded and
// textured, scattered over the screen). The *_wide runs draw the same large
// triangles with a native-wide surface current (16:9 at a 320-pixel
// display: 426 columns, 53 per margin), so every triangle is drawn a third
// time; their rate is comparable with the plain run at the same scale. Pixels are counted at the scale
// actually drawn (Mpix/s: the 1x count times scale squared); Mpix/s(1x)
// keeps the count in console pixels.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/widescreen/gpu_ws.h"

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

void count_pixels(benchmark::State& st, double pixels_1x, int scale) {
  const double n = pixels_1x * double(st.iterations());
  st.counters["Mpix/s(1x)"] = benchmark::Counter(n / 1e6, benchmark::Counter::kIsRate);
  st.counters["Mpix/s"] = benchmark::Counter(n * scale * scale / 1e6, benchmark::Counter::kIsRate);
}

// A native-wide surface for frame buffer 0, current.
void wide_on() {
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
}

void flat_run(benchmark::State& st, bool wide) {
  const int s = int(st.range(0));
  setup(s);
  if (wide) wide_on();
  for (auto _ : st) {
    sw_draw_flat_triangle(0, 0, 256, 0, 0, 240, 0x1234);
    sw_draw_flat_triangle(256, 0, 0, 240, 256, 240, 0x4321);
  }
  count_pixels(st, kPixels, s);
  sw_wide_configure(0, 0);
  sw_renderer_set_scale(1);
}
void flat(benchmark::State& st) { flat_run(st, false); }
void flat_wide(benchmark::State& st) { flat_run(st, true); }

void gouraud_tex4_semi_run(benchmark::State& st, bool wide) {
  const int s = int(st.range(0));
  setup(s);
  if (wide) wide_on();
  sw_set_semi_transparency(1, 0);
  const uint16_t texpage = uint16_t(5 | (0 << 7));  // 4-bit page at x 320
  for (auto _ : st) {
    sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 256, 0, 255, 0, 0x40C020, 0, 240, 0, 239, 0x2080F0, 0, 480,
                                     texpage, 0);
    sw_draw_shaded_textured_triangle(256, 0, 255, 0, 0x40C020, 0, 240, 0, 239, 0x2080F0, 256, 240, 255, 239, 0xFFFFFF,
                                     0, 480, texpage, 0);
  }
  count_pixels(st, kPixels, s);
  sw_set_semi_transparency(0, 0);
  sw_wide_configure(0, 0);
  sw_renderer_set_scale(1);
}
void gouraud_tex4_semi(benchmark::State& st) { gouraud_tex4_semi_run(st, false); }
void gouraud_tex4_semi_wide(benchmark::State& st) { gouraud_tex4_semi_run(st, true); }

// The small-triangle scene: vertices from a fixed generator, each triangle
// within a 12 x 12 box somewhere on a 320 x 240 screen.
struct SmallTri {
  int x[3], y[3];
  uint32_t c[3];
};
std::vector<SmallTri> small_scene() {
  std::vector<SmallTri> t(1200);
  uint32_t x = 99;
  auto next = [&x](uint32_t m) {
    x = x * 1664525u + 1013904223u;
    return int((x >> 8) % m);
  };
  for (SmallTri& s : t) {
    const int bx = next(308), by = next(228);
    for (int k = 0; k < 3; ++k) {
      s.x[k] = bx + next(13);
      s.y[k] = by + next(13);
      s.c[k] = uint32_t(next(0x1000000));
    }
  }
  return t;
}

// Console pixels the scene covers: drawn once flat at scale 1 over a
// cleared VRAM, the pixels that changed.
double small_scene_pixels(const std::vector<SmallTri>& scene) {
  setup(1);
  for (uint16_t& p : g_vram) p = 0;
  for (const SmallTri& s : scene) sw_draw_flat_triangle(s.x[0], s.y[0], s.x[1], s.y[1], s.x[2], s.y[2], 0x7FFF);
  double n = 0;
  for (uint16_t p : g_vram) n += p != 0;
  return n;
}

void small_triangles(benchmark::State& st) {
  const std::vector<SmallTri> scene = small_scene();
  // Overlapping triangles draw some pixels twice: the count is per
  // triangle, so each is counted alone.
  double pixels = 0;
  for (const SmallTri& s : scene) pixels += small_scene_pixels({s});
  const int sc = int(st.range(0));
  setup(sc);
  const uint16_t texpage = uint16_t(5 | (0 << 7));
  for (auto _ : st)
    for (const SmallTri& s : scene)
      sw_draw_shaded_textured_triangle(s.x[0], s.y[0], 0, 0, s.c[0], s.x[1], s.y[1], 12, 0, s.c[1], s.x[2], s.y[2], 0,
                                       12, s.c[2], 0, 480, texpage, 0);
  count_pixels(st, pixels, sc);
  sw_renderer_set_scale(1);
}

}  // namespace

BENCHMARK(flat)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(gouraud_tex4_semi)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(small_triangles)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(flat_wide)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(gouraud_tex4_semi_wide)->Arg(1)->Arg(2)->Arg(4);
