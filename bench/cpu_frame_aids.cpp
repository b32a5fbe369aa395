// The CPU-frame aids a host runs on every presented frame: the runtime menu
// drawn into the frame, the frame blend (storing and holding) and the flash
// guard (a frame that passes, one that is softened).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "launcher/runtime/vantle_flash_guard.h"
#include "launcher/runtime/vantle_frame_blend.h"
#include "launcher/runtime/vantle_runtime_ui.h"

namespace {

// Times per-frame work on 32-bit pixel buffers in ordinary memory. Each benchmark builds its frame
// and its object before the timed loop, makes one call to the function under test per iteration,
// and destroys the object after the loop. The two callbacks stand in for a host's settings and
// answer the menu by fixed rules, with no stored state. The same buffer is passed in again each
// time, so changes made to it carry over unless the loop restores it.
int get_value(void*, const VantleRuntimeUiItem* it, int32_t* out) {
  *out = it->min + 1;
  return 1;
}
int is_enabled(void*, const VantleRuntimeUiItem*) { return 1; }

// The multiplier scatters the pixel index over the colour bits and the OR forces alpha to 255:
// index 1 gives 0x9E3779B1, shifted to 0x9E3779, so the pixel is 0xFF9E3779. The same size yields
// the same picture in each run.
std::vector<uint32_t> game_frame(int w, int h) {
  std::vector<uint32_t> f(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < f.size(); ++i) f[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
  return f;
}

void BM_MenuDraw(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  static const char* const modes[] = {"Native", "Fixed", "Adaptive"};
  std::vector<VantleRuntimeUiItem> items;
  const char* labels[] = {"Fullscreen", "Window scale", "View mode", "Integer scaling", "Linear filter",
                          "Texture filtering", "Resolution scale", "Colour correction", "Volume", "Reset"};
  for (int i = 0; i < 10; ++i) {
    VantleRuntimeUiItem it{};
    it.key = labels[i];
    it.label = labels[i];
    it.section = "Display";
    it.description = "A line of help for the current setting";
    // Index 2 is the three-way choice, with max 2 as the index of its last label; of the rest, odd
    // indices are ranges and even ones toggles.
    it.kind = i == 2 ? VANTLE_RUNTIME_UI_CHOICE : i % 2 ? VANTLE_RUNTIME_UI_RANGE : VANTLE_RUNTIME_UI_TOGGLE;
    it.max = i == 2 ? 2 : 8;
    if (i == 2) it.choice_labels = modes;
    items.push_back(it);
  }
  VantleRuntimeUiDesc d{};
  // Taken only after the last push_back, since growth of the vector would move the items.
  d.items = items.data();
  d.item_count = items.size();
  d.get_value = get_value;
  d.is_enabled = is_enabled;
  d.title = "Game settings";
  d.subtitle = "Demo disc";
  d.system = "PS";
  VantleRuntimeUi* ui = vantle_runtime_ui_create(&d);
  vantle_runtime_ui_open(ui);
  vantle_runtime_ui_enter_section(ui, 0);
  std::vector<uint32_t> f = game_frame(w, h);
  for (auto _ : state) {
    vantle_runtime_ui_render_argb8888(ui, f.data(), w, h, w * 4);
    benchmark::DoNotOptimize(f.data());
  }
  vantle_runtime_ui_destroy(ui);
}
BENCHMARK(BM_MenuDraw)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_FrameBlend(benchmark::State& state) {
  const bool holding = state.range(0) != 0;
  std::vector<uint32_t> f = game_frame(1920, 1080);
  VantleFrameBlend* fb = vantle_frame_blend_create();
  // One untimed call first, so that the blend's first frame is not part of the measurement.
  vantle_frame_blend_apply(fb, f.data(), 1920, 1080, 1920 * 4);
  for (auto _ : state) {
    if (holding) vantle_frame_blend_apply_holding(fb, f.data(), 1920, 1080, 1920 * 4);
    else vantle_frame_blend_apply(fb, f.data(), 1920, 1080, 1920 * 4);
    benchmark::DoNotOptimize(f.data());
  }
  vantle_frame_blend_destroy(fb);
}
BENCHMARK(BM_FrameBlend)->Arg(0)->Arg(1)->ArgNames({"holding"})->Unit(benchmark::kMillisecond);

void BM_FlashGuardPass(benchmark::State& state) {
  std::vector<uint32_t> f = game_frame(1920, 1080);
  VantleFlashGuard* g = vantle_flash_guard_create();
  vantle_flash_guard_apply(g, f.data(), 1920, 1080, 1920 * 4);
  for (auto _ : state) benchmark::DoNotOptimize(vantle_flash_guard_apply(g, f.data(), 1920, 1080, 1920 * 4));
  vantle_flash_guard_destroy(g);
}
BENCHMARK(BM_FlashGuardPass)->Unit(benchmark::kMillisecond);

// A black frame shown, then white frames during a flash hold: every one is
// softened. The white input and the black history are laid back untimed
// before each frame.
void BM_FlashGuardSoften(benchmark::State& state) {
  std::vector<uint32_t> black(1920 * 1080, 0xFF000000u), white(1920 * 1080, 0xFFFFFFFFu), f = black;
  VantleFlashGuard* g = vantle_flash_guard_create();
  // Shows the guard the frame size before the loop copies 1920 x 1080 x 4 = 8,294,400 bytes
  // straight into g->history.
  vantle_flash_guard_apply(g, f.data(), 1920, 1080, 1920 * 4);
  int softened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(f.data(), white.data(), white.size() * 4);
    memcpy(g->history, black.data(), black.size() * 4);
    memset(g->shown_mean, 0, sizeof g->shown_mean);
    memset(g->input_mean, 0, sizeof g->input_mean);
    // Renewed before each call, so no iteration depends on how much of the hold the one before
    // left.
    g->hold_frames = VANTLE_FLASH_GUARD_HOLD_FRAMES;
    state.ResumeTiming();
    softened += vantle_flash_guard_apply(g, f.data(), 1920, 1080, 1920 * 4);
  }
  state.counters["softened"] = softened;
  vantle_flash_guard_destroy(g);
}
BENCHMARK(BM_FlashGuardSoften)->Unit(benchmark::kMillisecond);

}  // namespace
