// The game-like frame the hardware renderers' drawing benchmarks draw
// through the back-end table (300 Gouraud and 1,500 textured small
// triangles, the last 100 semi-transparent, 50 sprites, one 64 x 64 upload
// and a 4-pixel read-back at the end), built from fixed seeds so every
// renderer draws the same frame; the software peer that draws it in the same
// run; and the hidden OpenGL 3.3 core window the OpenGL benchmarks draw in.
#pragma once

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gpu/shared/render_backend.h"

namespace bench_gpu_frame {

constexpr int kPixels = 1024 * 512;
constexpr int kPage = 10;  // texture page 10: 4-bit at x 640, CLUT at (0, 480)

struct Tri {
  int x[3], y[3], u[3], v[3];
  uint16_t c[3];
};

struct Frame {
  std::vector<Tri> gouraud, textured;
  std::vector<int> sprites;  // x, y pairs
  std::vector<uint16_t> upload;
};

inline const Frame& frame() {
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

// The texture page and its CLUT written into a VRAM image.
inline void stage_textures(std::vector<uint16_t>& vram) {
  std::mt19937 rng(3);
  for (int y = 0; y < 256; ++y)
    for (int x = 640; x < 704; ++x) vram[y * 1024 + x] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 16; ++i) vram[480 * 1024 + i] = static_cast<uint16_t>(rng() | 1);
}

// Draws the frame through the current back end.
inline void draw_frame() {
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

// The peer: the frame on the software rasteriser at internal scale
// st.range(0), drawing into `vram` (textures staged first).
inline void sw_frame(benchmark::State& st, std::vector<uint16_t>& vram, int filter = 0) {
  gr_set_backend_table(&SW_BACKEND);
  stage_textures(vram);
  SW_BACKEND.init(vram.data());
  SW_BACKEND.set_scale(static_cast<int>(st.range(0)));
  SW_BACKEND.set_texture_filter(filter);
  gr_set_draw_area(0, 0, 1023, 511);
  uint64_t frames = 0;
  for (auto _ : st) {
    draw_frame();
    ++frames;
  }
  st.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  SW_BACKEND.set_texture_filter(0);
  SW_BACKEND.set_scale(1);
  gr_set_backend(0);
}

// A hidden w x h window for an OpenGL 3.3 core context, or null when there
// is no display.
inline SDL_Window* gl_window(int w, int h) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  return SDL_CreateWindow("bench", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

}  // namespace bench_gpu_frame
