// The F10 menu bar's costs, each next to its peer in the same run:
// - BM_MenuRedrawVideo_1080p / _2160p: one whole redraw of the bar with the
//   Video panel open (previous area cleared, bar, titles and icons, shadowed
//   panel, seven rows with slider, ticks and choice arrows, footer hint) at
//   1920 x 1080 and 3840 x 2160 layouts; peer BM_FillBarAndPanel_1080p /
//   _2160p: the same bar and panel rectangles cleared and filled once with
//   the overlay primitives on a canvas of that size (the floor of covering
//   that area).
// - BM_MenuFirstRedrawAfterLayout_1080p: the first redraw after a layout
//   change at 1920 x 1080 (canvas cleared, the four font faces rebuilt);
//   peer BM_BuildMenuFaces_1080p: the same four faces built from nothing.
// - BM_MenuUnchangedFrame: what a presenter calls on a frame where nothing
//   changed (needs_present, prepare, overlay_image); peer
//   BM_OsdUnchangedFrame: the on-screen display's own per-frame check.
#include <benchmark/benchmark.h>

#include <vector>

#include <SDL_keycode.h>

#include "ui/host_osd.h"
#include "ui/psx_ui_draw.h"
#include "ui/psx_ui_font.h"
#include "ui/psx_video_menu.h"

namespace {

void open_video(int w, int h) {
  psx_video_menu_set_layout(w, h, 1);
  psx_video_menu_init(nullptr);
  psx_video_menu_toggle();  // hidden
  psx_video_menu_toggle();  // shown with the Video panel open
  psx_video_menu_prepare();
}

void redraw_video(benchmark::State& state, int w, int h) {
  open_video(w, h);
  for (auto _ : state) {
    psx_video_menu_sync_screen(1);
    psx_video_menu_sync_screen(0);  // flags a redraw
    psx_video_menu_prepare();
  }
}

void BM_MenuRedrawVideo_1080p(benchmark::State& state) { redraw_video(state, 1920, 1080); }
BENCHMARK(BM_MenuRedrawVideo_1080p)->Unit(benchmark::kMicrosecond);
void BM_MenuRedrawVideo_2160p(benchmark::State& state) { redraw_video(state, 3840, 2160); }
BENCHMARK(BM_MenuRedrawVideo_2160p)->Unit(benchmark::kMicrosecond);

// The bar and an open panel's rectangles in the proportions the menu lays
// out (bar 22 units high; panel about 200 x 170 units below it).
void fill_bar_and_panel(benchmark::State& state, int w, int h) {
  std::vector<uint32_t> px(size_t(w) * h);
  PsxUiCanvas c{px.data(), w, h, 0, 0, 0, 0};
  const float u = h / 480.0f;
  const int bh = int(22 * u + 0.5f);
  for (auto _ : state) {
    psx_ui_dirty_clear(&c);
    psx_ui_fill(&c, 0, 0, w, bh, 0xE8141826);
    psx_ui_round_rect(&c, int(120 * u), bh + int(3 * u), int(200 * u), int(170 * u), 0xF21E2233,
                      9 * u);
    benchmark::DoNotOptimize(px.data());
  }
}

void BM_FillBarAndPanel_1080p(benchmark::State& state) { fill_bar_and_panel(state, 1920, 1080); }
BENCHMARK(BM_FillBarAndPanel_1080p)->Unit(benchmark::kMicrosecond);
void BM_FillBarAndPanel_2160p(benchmark::State& state) { fill_bar_and_panel(state, 3840, 2160); }
BENCHMARK(BM_FillBarAndPanel_2160p)->Unit(benchmark::kMicrosecond);

void BM_MenuFirstRedrawAfterLayout_1080p(benchmark::State& state) {
  open_video(1920, 1080);
  int k = 1;
  for (auto _ : state) {
    k = 3 - k;  // a new UI scale at the same layout: the unit stays, faces go
    psx_video_menu_set_layout(1920, 1080, k);
    psx_video_menu_prepare();
  }
}
BENCHMARK(BM_MenuFirstRedrawAfterLayout_1080p)->Unit(benchmark::kMillisecond);

void BM_BuildMenuFaces_1080p(benchmark::State& state) {
  const float u = 1080 / 480.0f;
  for (auto _ : state) {
    psx_ui_font_reset();
    benchmark::DoNotOptimize(psx_ui_font_face(1, 10 * u));
    benchmark::DoNotOptimize(psx_ui_font_face(0, 10 * u));
    benchmark::DoNotOptimize(psx_ui_font_face(0, 8.8f * u));
    benchmark::DoNotOptimize(psx_ui_font_face(2, 13 * u));
  }
}
BENCHMARK(BM_BuildMenuFaces_1080p)->Unit(benchmark::kMillisecond);

void BM_MenuUnchangedFrame(benchmark::State& state) {
  open_video(1920, 1080);
  const uint32_t* px = nullptr;
  int w = 0, used = 0;
  for (auto _ : state) {
    if (psx_video_menu_needs_present()) {
      psx_video_menu_prepare();
      benchmark::DoNotOptimize(psx_video_menu_overlay_image(&px, &w, &used));
    }
  }
}
BENCHMARK(BM_MenuUnchangedFrame)->Unit(benchmark::kNanosecond);

void BM_OsdUnchangedFrame(benchmark::State& state) {
  host_osd_set_layout(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(host_osd_needs_present());
}
BENCHMARK(BM_OsdUnchangedFrame)->Unit(benchmark::kNanosecond);

}  // namespace
