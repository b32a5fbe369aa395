// A settings record with every key settings.toml holds set to a value other
// than its default: the settings writer's tests and the settings read
// benchmark both start from it. Header only, so that the benchmarks use it
// without the test support library.
#pragma once

#include "config/user_settings.h"

namespace tw_test {

// Stores one setting after another, raising the flag that goes with each value. A key that is
// added to UserSettings but not here keeps its default, so whatever starts from this record would
// not exercise it.
inline TarnwheelV4::UserSettings everything_set() {
  using TarnwheelV4::UserSettings;
  UserSettings s;
  // The comma joins flag and value into one statement, so the two are easy to keep together when a
  // line is copied for a new key.
  s.renderer_set = true, s.renderer = 2;
  s.supersampling_set = true, s.supersampling = 3;
  s.window_width_set = true, s.window_width = 1920;
  // A stored false counts only because its flag is raised: the flag tells a chosen value from an
  // absent one.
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
  // One flag covers both halves of the ratio, here 16:9, so they have to be set together.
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
  // The spaces and parentheses are deliberate content: a path like this has to survive being
  // written and read back.
  s.disc_path_set = true, s.disc_path = "discs/Game (Disc 2).cue";
  s.disc_selected_set = true, s.disc_selected = 2;
  s.memcard_dir_set = true, s.memcard_dir = "cards";
  s.card1_set = true, s.card1 = "cards/a.mcd";
  s.card2_set = true, s.card2 = "cards/b.mcd";
  s.enable1_set = true, s.enable1 = false;
  s.enable2_set = true, s.enable2 = false;
  // The pad arrays run in parallel, five entries each. Entry 0, for example, is "keyboard" with
  // mode 2 and dead zone 4000.
  s.pad_device_set = {true, true, true, true, true};
  s.pad_device = {"keyboard", "Xbox Controller", "none", "none", "PS4"};
  s.pad_mode_set = {true, true, true, true, true};
  s.pad_mode = {2, 1, 1, 2, 1};
  s.pad_deadzone_set = {true, true, true, true, true};
  // The entries take in 0 and 32767, the largest signed 16-bit value.
  s.pad_deadzone = {4000, 0, 32767, 3277, 100};
  // This is a key of its own, separate from the per-pad array above.
  s.deadzone_set = true, s.deadzone = 4000;
  s.multitap_set = true, s.multitap = false;
  s.multitap_analog_set = true, s.multitap_analog = false;
  s.language_set = true, s.language = "fr";
  s.timing_mode_set = true, s.timing_mode = "custom";
  s.extra_early_set = true, s.extra_early = 12;
  s.extra_late_set = true, s.extra_late = 60;
  return s;
}

}  // namespace tw_test
