// The software presentation path of one frame, against its peers in the same
// run. What each benchmark measures:
// - software_present/W: the presentation step for a W-wide display (320 x 240
//   or 640 x 480, interlaced) plus the SDL present it ends in: VRAM readout
//   into the staging image, texture upload, letterboxed copy, present. SDL's
//   software renderer on the dummy driver, a 640 x 480 window, nearest
//   scaling. Bar: at least 25x real time (667 us per 59.94 Hz frame).
// - sdl_present_only: the peer of the above: the same texture upload, copy
//   and present of a 640 x 480 image without the step.
// - staging_readout: the VRAM readout of a 640 x 480 display into the
//   staging image alone. Bar: at least 100x real time (167 us).
// - row_readout: its peer, the GPU's row readout into a plain buffer.
// The x_realtime counter is guest frames of 1/59.94 s per second of wall time.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/presentation_step.h"
#include "host/platform/psx_paths.h"
#include "host/platform/sdl_compat.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 59.94;

void set_realtime(benchmark::State& st) {
  st.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate);
}

// A picture-like VRAM image and a display of the given width.
GpuDisplayInfo setup_display(int width) {
  gr_set_backend(0);
  gpu_init();
  uint16_t* v = gpu_get_vram();
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const int r = (x / 20) & 31, g = (y / 16) & 31, b = ((x + y) / 40) & 31;
      v[y * 1024 + x] = static_cast<uint16_t>(r | g << 5 | b << 10);
    }
  const bool wide = width == 640;
  gpu_write_gp1(0x03000000);
  gpu_write_gp1(0x06000000 | 0x260u | 0xC60u << 12);
  gpu_write_gp1(0x07000000 | 16u | 256u << 10);
  gpu_write_gp1(wide ? 0x08000027u : 0x08000001u);
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info;
}

bool open_window_once() {
  static int state = 0;
  if (state == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The player-data folder (keybinds and the like) is removed at exit.
    static char dir[] = "/tmp/bench_presentation_XXXXXX";
    if (mkdtemp(dir)) {
      psx_set_cli_player_data_dir(dir);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
    }
    g_video_renderer = 0;
    g_video_aa = 0;
    g_video_win_w = 640;
    g_video_win_w_explicit = 1;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_video_scale = 1;
    static PsxBootConfig config;
    config.title = "bench";
    static char argv0[] = "/tmp/bench_presentation";
    char* argv[] = {argv0, nullptr};
    state = open_game_window(argv, config) ? 1 : -1;
  }
  return state == 1;
}

void software_present(benchmark::State& st) {
  if (!open_window_once()) {
    st.SkipWithError("no window");
    return;
  }
  setup_display(static_cast<int>(st.range(0)));
  for (auto _ : st) presentation_step();
  set_realtime(st);
}
BENCHMARK(software_present)->Arg(320)->Arg(640)->UseRealTime()->Unit(benchmark::kMicrosecond);

void sdl_present_only(benchmark::State& st) {
  if (!open_window_once()) {
    st.SkipWithError("no window");
    return;
  }
  const SDL_Rect src{0, 0, 640, 480};
  const SDL_FRect dst{0, 0, 640, 480};
  for (auto _ : st) {
    SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, 640 * 4);
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    psx_sdl_render_texture(sdl_renderer, sdl_texture, &src, &dst);
    SDL_RenderPresent(sdl_renderer);
  }
  set_realtime(st);
}
BENCHMARK(sdl_present_only)->UseRealTime()->Unit(benchmark::kMicrosecond);

void staging_readout(benchmark::State& st) {
  if (!staging_alloc(1)) {
    st.SkipWithError("no staging image");
    return;
  }
  const GpuDisplayInfo info = setup_display(640);
  for (auto _ : st) {
    int pw = info.width, rows = info.height;
    present_stage_canonical(&info, &pw, &rows);
    benchmark::DoNotOptimize(sdl_pixel_buf);
    benchmark::ClobberMemory();
  }
  set_realtime(st);
}
BENCHMARK(staging_readout)->UseRealTime()->Unit(benchmark::kMicrosecond);

void row_readout(benchmark::State& st) {
  const GpuDisplayInfo info = setup_display(640);
  std::vector<uint32_t> out(640 * 480);
  for (auto _ : st) {
    for (int y = 0; y < info.height; ++y)
      gpu_display_row_argb(&info, uint32_t(y), out.data() + size_t(y) * 640, 640);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_realtime(st);
}
BENCHMARK(row_readout)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
