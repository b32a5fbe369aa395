// The Settings view's cost per frame. What is measured:
// - shader_discovery: one discovery over assets/shaders holding 1,000
//   preset files in 50 folders (plus a few files that are not presets) that
//   has not changed since the last one (the folders' times are checked);
//   wall time.
// - shader_discovery_changed: the same after a change to the folder each
//   time (a whole walk with labels and the byte-order sort); wall time.
// - settings_frame: one Settings frame of the view router (draw_ui with
//   ImGui's frame and render) on a PSX game offering every display row and
//   the shader row over that tree, without a window; wall time, since the
//   frame walks the folder.
// Run: build/release/bench_settings_view
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <imgui.h>

#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_ng_capi.h"
#include "launcher/pages/launcher_settings_view.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"

namespace fs = std::filesystem;

namespace {

// A working folder with the preset tree, entered for the process's life.
void enter_preset_tree() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/bench_shadersXXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return;
  const fs::path root = fs::path(dir) / "assets/shaders";
  for (int f = 0; f < 50; ++f) {
    const fs::path folder = root / ("pack-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i)
      std::ofstream(folder / ("crt_preset-" + std::to_string(i) + (i % 2 ? ".glsl" : ".glslp"))) << "x";
    std::ofstream(folder / "readme.txt") << "x";
  }
  fs::create_directories(root / "_wip");
  std::ofstream(root / "_wip/draft.glsl") << "x";
  if (chdir(dir) != 0) perror("chdir");
  // Folders changed in the last moments are always walked again.
  sleep(3);
}

void shader_discovery(benchmark::State& state) {
  enter_preset_tree();
  for (auto _ : state) {
    refresh_shader_presets();
    benchmark::DoNotOptimize(shader_presets().size());
  }
  if (shader_presets().size() != 1000) state.SkipWithError("the tree did not give 1000 presets");
}
BENCHMARK(shader_discovery)->Unit(benchmark::kMicrosecond)->UseRealTime();

void settings_frame(benchmark::State& state) {
  enter_preset_tree();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1100, 880);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  const LauncherTheme theme = launcher_theme_for_system("psx");
  launcher_theme_apply_style(theme);
  VantleLauncherCGameInfo info{};
  info.title = "Bench Game";
  info.system_name = "PLAYSTATION";
  info.system_code = "psx";
  info.config_ini_path = "/tmp/bench_settings_config.ini";
  info.keybinds_path = "/tmp/bench_settings_keybinds.ini";
  static LauncherModel model;
  launcher_model_init(&model, nullptr, &info, nullptr);
  model.shader_available = 1;
  model.rewind_available = 1;
  model.vsync_available = 1;
  model.skip_fmv_available = 1;
  model.run_ahead_available = 1;
  model.frame_blend_available = 1;
  model.integer_scale_available = 1;
  launcher_model_set_view(&model, 1);
  for (auto _ : state) {
    ImGui::NewFrame();
    draw_ui(&model, theme, 1100.0f);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext();
}
BENCHMARK(settings_frame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void shader_discovery_changed(benchmark::State& state) {
  enter_preset_tree();
  for (auto _ : state) {
    utimensat(AT_FDCWD, "assets/shaders/pack-7", nullptr, 0);  // now
    refresh_shader_presets();
    benchmark::DoNotOptimize(shader_presets().size());
  }
  if (shader_presets().size() != 1000) state.SkipWithError("the tree did not give 1000 presets");
}
BENCHMARK(shader_discovery_changed)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
