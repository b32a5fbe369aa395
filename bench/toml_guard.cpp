// The TOML guard and the reads it stands before: refusing the text of a
// 4 KB archive whose manifest holds a million-element array, and reading the
// largest files the project ships (the demo's game.toml, a settings.toml
// with every key), guard and parse together.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "config/toml_guard.h"
#include "config/user_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

std::string million_element_manifest() {
  std::string text =
      "format_version = 6\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\nbig = [";
  text.reserve(text.size() + 2000010);
  for (int k = 0; k < 1000000; ++k) text += "1,";
  text += "]\n[[target]]\ngame_id = \"*\"\n";
  return text;
}

void BM_GuardRefusesMillionElementArray(benchmark::State& state) {
  const std::string text = million_element_manifest();
  for (auto _ : state) {
    std::string problem = toml_text_problem(text);
    if (problem.empty()) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(problem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GuardRefusesMillionElementArray)->Unit(benchmark::kMillisecond);

// The guard and the library over the demo's game.toml as it ships (its
// build-time placeholders sit inside strings).
void BM_ReadDemoGameToml(benchmark::State& state) {
  const fs::path path = fs::path(__FILE__).parent_path().parent_path() / "demo" / "game.toml.in";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) state.SkipWithError("demo/game.toml.in not found");
  for (auto _ : state) {
    if (!toml_text_within_limits(text)) state.SkipWithError("refused");
    std::istringstream stream(text);
    benchmark::DoNotOptimize(toml::parse(stream, "game.toml"));
  }
}
BENCHMARK(BM_ReadDemoGameToml)->Unit(benchmark::kMicrosecond);

// A record with every written key set to a value other than its default.
UserSettings everything_set() {
  UserSettings s;
  s.renderer_set = true, s.renderer = 2;
  s.supersampling_set = true, s.supersampling = 3;
  s.window_width_set = true, s.window_width = 1920;
  s.antialiasing_set = true, s.antialiasing = false;
  s.texture_filtering_set = true, s.texture_filtering = 1;
  s.fmv_filter_set = true, s.fmv_filter = 2;
  s.geometry_correction_set = true, s.geometry_correction = true;
  s.perspective_texturing_set = true, s.perspective_texturing = true;
  s.crt_filter_set = true, s.crt_filter = 2;
  s.scanlines_set = true, s.scanlines = true;
  s.scanline_strength_set = true, s.scanline_strength = 0.25;
  s.auto_skip_fmv_set = true, s.auto_skip_fmv = true;
  s.fast_boot_set = true, s.fast_boot = true;
  s.bios_hle_set = true, s.bios_hle = true;
  s.fullscreen_set = true, s.fullscreen = 2;
  s.low_latency_input_set = true, s.low_latency_input = false;
  s.vsync_set = true, s.vsync = -1;
  s.frame_interpolation_set = true, s.frame_interpolation = true;
  s.frame_interpolation_fps_set = true, s.frame_interpolation_fps = 144;
  s.aspect_ratio_set = true, s.aspect_num = 16, s.aspect_den = 9;
  s.adaptive_view_set = true, s.adaptive_view = true;
  s.rewind_set = true, s.rewind = true;
  s.rewind_depth_set = true, s.rewind_depth = 200;
  s.rewind_interval_set = true, s.rewind_interval = 4;
  s.frequency_set = true, s.frequency = 48000;
  s.spu_hq_set = true, s.spu_hq = true;
  s.rewind_pad_set = true, s.rewind_pad = 0;
  s.save_state_menu_pad_set = true, s.save_state_menu_pad = 5;
  s.fast_forward_pad_set = true, s.fast_forward_pad = 101;
  s.fast_forward_toggle_pad_set = true, s.fast_forward_toggle_pad = 2098151;
  s.skip_launcher_set = true, s.skip_launcher = true;
  s.player_name_set = true, s.player_name = "Rin";
  s.lobby_url_set = true, s.lobby_url = "wss://lobby.example/ws";
  s.bios_path_set = true, s.bios_path = "/opt/bios/SCPH1001.BIN";
  s.disc_path_set = true, s.disc_path = "discs/Game (Disc 2).cue";
  s.disc_selected_set = true, s.disc_selected = 2;
  s.memcard_dir_set = true, s.memcard_dir = "cards";
  s.card1_set = true, s.card1 = "cards/a.mcd";
  s.card2_set = true, s.card2 = "cards/b.mcd";
  s.enable1_set = true, s.enable1 = false;
  s.enable2_set = true, s.enable2 = false;
  s.pad_device_set = {true, true, true, true, true};
  s.pad_device = {"keyboard", "Xbox Controller", "none", "none", "PS4"};
  s.pad_mode_set = {true, true, true, true, true};
  s.pad_mode = {2, 1, 1, 2, 1};
  s.pad_deadzone_set = {true, true, true, true, true};
  s.pad_deadzone = {4000, 0, 32767, 3277, 100};
  s.deadzone_set = true, s.deadzone = 4000;
  s.multitap_set = true, s.multitap = false;
  s.multitap_analog_set = true, s.multitap_analog = false;
  s.language_set = true, s.language = "fr";
  s.timing_mode_set = true, s.timing_mode = "custom";
  s.extra_early_set = true, s.extra_early = 12;
  s.extra_late_set = true, s.extra_late = 60;
  return s;
}

// load_user_settings over a settings.toml holding every key it writes.
void BM_ReadFullSettings(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("bench_toml_guard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "settings.toml";
  if (!save_user_settings(path, everything_set())) state.SkipWithError("cannot write settings.toml");
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  for (auto _ : state) {
    const UserSettings s = load_user_settings(path);
    if (s.parse_failed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(s);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadFullSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
