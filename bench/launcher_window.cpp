// The launcher's window run and its frame. What is measured:
// - run_window_smoke1: one whole vantle_launcher_run_window with
//   LNG_SMOKE_FRAMES=1 (window and context, model and bindings, ImGui set-up,
//   textures, fonts, one frame, teardown) with SDL kept up as the host keeps
//   it; wall time.
// - dashboard_frame: one dashboard frame of the view router (draw_ui with
//   ImGui's frame and render) on a PSX game with credits and a mod
//   provider, without a window; process CPU time.
// Run under an X server:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/release/bench_launcher_window
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <imgui.h>

#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_ng_capi.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"

namespace {

VantleLauncherCModProvider g_provider{};

VantleLauncherCGameInfo psx_game() {
  VantleLauncherCGameInfo info{};
  info.title = "Bench Game";
  info.system_name = "PLAYSTATION";
  info.system_code = "psx";
  info.config_ini_path = "/tmp/bench_launcher_config.ini";
  info.keybinds_path = "/tmp/bench_launcher_keybinds.ini";
  info.credits_text = "Bench credits.";
  info.mod_provider = &g_provider;
  return info;
}

void run_window_smoke1(benchmark::State& state) {
  setenv("LNG_SMOKE_FRAMES", "1", 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  vantle_launcher_set_preserve_sdl(1);
  const VantleLauncherCGameInfo info = psx_game();
  for (auto _ : state) {
    VantleLauncherCSettings settings{};
    const int rc = vantle_launcher_run_window("Bench", &settings, &info, nullptr, nullptr, nullptr, 0);
    if (rc != 1) {
      state.SkipWithError("the launcher window did not run");
      break;
    }
  }
}
BENCHMARK(run_window_smoke1)->Unit(benchmark::kMillisecond)->UseRealTime();

void dashboard_frame(benchmark::State& state) {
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
  const VantleLauncherCGameInfo info = psx_game();
  static LauncherModel model;
  launcher_model_init(&model, nullptr, &info, nullptr);
  for (auto _ : state) {
    ImGui::NewFrame();
    draw_ui(&model, theme, 1100.0f);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext();
}
BENCHMARK(dashboard_frame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
