/*
 * Applies launcher model operations to freshly initialised PSX or SNES models and checks the
 * fields and labels they leave. Video, audio and general settings are tables of rows, and run()
 * gives each row its own model: it prepares the state, applies the operation, then reads the field
 * and the label. The other tests call operations in sequence on one model, so there the order of
 * calls matters. Saved values sit in the settings block, while availability flags, open
 * confirmations and running captures sit on the model itself. Many operations do nothing until
 * their availability flag is set, which is why so many rows set one first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;

// One row: a model prepared from a PSX or SNES game, an operation applied
// some times, then the field and label it must leave.
struct OpCase {
  const char* name;
  // Prepares the model before the operation: sets availability flags, option lists and the
  // starting value, which may be one the launcher would not offer.
  std::function<void(LauncherModel&)> given;
  std::function<void(LauncherModel*)> op;
  // With 0 the operation is skipped, and the row checks how the prepared value is shown.
  int times;
  // A null field skips the value check and a null label skips the text check; want and want_label
  // are then ignored.
  std::function<int(const LauncherModel&)> field;
  int want;
  std::function<const char*(const LauncherModel*)> label;
  const char* want_label;
};

// Initialises a model from stock game info, PSX unless told otherwise. A test that needs its own
// defaults or player count has to call launcher_model_init itself, because the info is filled in
// here.
Model fresh(bool psx = true) {
  Model m;
  VantleLauncherCGameInfo g = psx ? lm_test::psx_info() : lm_test::snes_info();
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  return m;
}

// Each row gets a new PSX model, so rows cannot affect one another and may be reordered. A row
// that needs another profile swaps it in through given, as the ws cells row does. The trace puts
// the row name into a failure message.
void run(const OpCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const OpCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Model m = fresh();
    c.given(*m);
    for (int k = 0; k < c.times; ++k) c.op(m.get());
    if (c.field) {
      EXPECT_EQ(c.field(*m), c.want);
    }
    if (c.label) {
      EXPECT_STREQ(c.label(m.get()), c.want_label);
    }
  }
}

const char* const kRenderers3[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
const char* const kLanguages[] = {"English", "Japanese"};

TEST(LauncherSettingsOps, VideoTable) {
  auto scale = [](const LauncherModel& m) { return m.settings.scale; };
  // Bit n of aspect_mask offers aspect n, and aspect 0 needs no bit. With mask 4 the cycle goes
  // from 0 past the missing 1 to 2, then back to 0; with mask 2 it alternates between 0 and 1.
  auto aspect = [](const LauncherModel& m) { return m.settings.aspect; };
  auto aa = [](const LauncherModel& m) { return m.settings.antialiasing; };
  auto fps = [](const LauncherModel& m) { return m.settings.interp_fps; };
  // A stored 0 counts as 1x, so one step gives 2, while the out-of-range 7 starts over at 1.
  auto ss = [](const LauncherModel& m) { return m.settings.supersampling; };
  // Labels and cycling treat a bad value differently: 9 is shown as the last kind but cycles to 0,
  // while -1 counts as 0 and so cycles to 1.
  auto kind = [](const LauncherModel& m) { return m.settings.screen_kind; };
  auto renderer = [](const LauncherModel& m) { return m.settings.renderer; };
  const OpCase cases[] = {
      {"scale 6", [](auto& m) { m.settings.scale = 6; }, launcher_model_cycle_scale, 1, scale, 1,
       launcher_model_scale_label, "1x"},
      {"scale 0", [](auto& m) { m.settings.scale = 0; }, launcher_model_cycle_scale, 1, scale, 1, nullptr, nullptr},
      {"scale -3", [](auto& m) { m.settings.scale = -3; }, launcher_model_cycle_scale, 1, scale, 1, nullptr, nullptr},
      {"scale 2", [](auto& m) { m.settings.scale = 2; }, launcher_model_cycle_scale, 1, scale, 3,
       launcher_model_scale_label, "3x"},
      {"window 1280 at 21:9",
       [](auto& m) {
         // The label works out the height from the width and the aspect and drops the fraction:
         // 1280 * 9 / 21 is 548.57, shown as 548. The bytes C3 97 are the UTF-8 multiplication
         // sign.
         m.settings.window_size = 1280;
         m.settings.aspect = 2;
       },
       [](LauncherModel*) {}, 0, nullptr, 0, launcher_model_window_size_label, "1280 \xC3\x97 548"},
      {"window 0 at 16:9",
       [](auto& m) {
         // A width of 0 is shown as 960, and 960 * 9 / 16 gives 540.
         m.settings.window_size = 0;
         m.settings.aspect = 1;
       },
       [](LauncherModel*) {}, 0, nullptr, 0, launcher_model_window_size_label, "960 \xC3\x97 540"},
      {"21:9 only, once", [](auto& m) { m.aspect_mask = 4; }, launcher_model_cycle_aspect, 1, aspect, 2, nullptr,
       nullptr},
      {"21:9 only, twice", [](auto& m) { m.aspect_mask = 4; }, launcher_model_cycle_aspect, 2, aspect, 0, nullptr,
       nullptr},
      {"16:9 only, once", [](auto& m) { m.aspect_mask = 2; }, launcher_model_cycle_aspect, 1, aspect, 1,
       launcher_model_aspect_label, "16:9 (Widescreen)"},
      {"16:9 only, twice", [](auto& m) { m.aspect_mask = 2; }, launcher_model_cycle_aspect, 2, aspect, 0, nullptr,
       nullptr},
      {"aspect frozen in adaptive fullscreen",
       [](auto& m) {
         // Mask 6 offers both wide aspects, so the cycle would move if adaptive view and
         // fullscreen were not both on. In that state the aspect stays at 0.
         m.aspect_mask = 6;
         m.adaptive_view_available = 1;
         m.settings.adaptive_view = 1;
         m.settings.fullscreen = 1;
       },
       launcher_model_cycle_aspect, 1, aspect, 0, nullptr, nullptr},
      {"AA 3", [](auto& m) { m.settings.antialiasing = 3; }, [](LauncherModel*) {}, 0, aa, 3, launcher_model_aa_label,
       "On"},
      {"AA 3 cycled", [](auto& m) { m.settings.antialiasing = 3; }, launcher_model_cycle_aa, 1, aa, 0,
       launcher_model_aa_label, "Off"},
      {"interpolation 60", [](auto& m) { m.settings.interp_fps = 60; }, launcher_model_cycle_interp_fps, 1, fps, 90,
       launcher_model_interp_fps_label, "90 fps"},
      {"interpolation 240", [](auto& m) { m.settings.interp_fps = 240; }, launcher_model_cycle_interp_fps, 1, fps, 0,
       launcher_model_interp_fps_label, "Display refresh"},
      {"supersampling 0", [](auto& m) { m.settings.supersampling = 0; }, launcher_model_cycle_supersampling, 1, ss, 2,
       launcher_model_supersampling_label, "2x"},
      {"supersampling 7", [](auto& m) { m.settings.supersampling = 7; }, launcher_model_cycle_supersampling, 1, ss, 1,
       launcher_model_supersampling_label, "1x"},
      {"screen kind -1", [](auto& m) { m.settings.screen_kind = -1; }, launcher_model_cycle_screen_kind, 1, kind, 1,
       launcher_model_screen_kind_label, "CRT"},
      {"screen kind 9 shown as the last", [](auto& m) { m.settings.screen_kind = 9; }, [](LauncherModel*) {}, 0, kind,
       9, launcher_model_screen_kind_label, "Trinitron"},
      {"screen kind 9 cycles to 0", [](auto& m) { m.settings.screen_kind = 9; }, launcher_model_cycle_screen_kind, 1,
       kind, 0, nullptr, nullptr},
      {"renderer -1",
       [](auto& m) {
         // Setting a renderer clamps where cycling would wrap: -1 becomes 0 here and 9 becomes 2
         // in the next row. Without renderer_choice_available the call changes nothing, as the
         // later row shows.
         m.renderer_choice_available = 1;
         m.renderer_labels = kRenderers3;
         m.renderer_count = 3;
       },
       [](LauncherModel* m) { launcher_model_set_renderer(m, -1); }, 1, renderer, 0, launcher_model_renderer_label,
       "Software"},
      {"renderer 9",
       [](auto& m) {
         m.renderer_choice_available = 1;
         m.renderer_labels = kRenderers3;
         m.renderer_count = 3;
       },
       [](LauncherModel* m) { launcher_model_set_renderer(m, 9); }, 1, renderer, 2, launcher_model_renderer_label,
       "Vulkan"},
      {"renderer label past the list",
       [](auto& m) {
         m.renderer_labels = kRenderers3;
         m.renderer_count = 3;
       },
       [](LauncherModel*) {}, 0, nullptr, 0, [](const LauncherModel* m) { return launcher_model_renderer_label_at(m, 5); },
       ""},
      {"renderer without the choice", [](auto&) {}, [](LauncherModel* m) { launcher_model_set_renderer(m, 1); }, 1,
       renderer, 0, launcher_model_renderer_label, "Software"},
      {"vsync cycle from 0", [](auto& m) { m.vsync_available = 1; }, launcher_model_cycle_vsync, 1,
       [](const LauncherModel& m) { return m.settings.vsync; }, 2, launcher_model_vsync_label, "Off"},
      {"fmv filter 9", [](auto& m) { m.fmv_filter_available = 1, m.settings.fmv_filter = 9; },
       launcher_model_cycle_fmv_filter, 1, [](const LauncherModel& m) { return m.settings.fmv_filter; }, 1,
       launcher_model_fmv_filter_label, "Nearest"},
      {"scaling filter cycle", [](auto& m) { m.sharp_fractional_available = 1; }, launcher_model_cycle_scaling_filter, 2,
       [](const LauncherModel& m) { return m.settings.scaling_filter * 10 + m.settings.filter; }, 10,
       launcher_model_scaling_filter_label, "Sharp fractional"},
      {"ws cells from 0", [](auto& m) { m.profile = &kLauncherProfileSnes; },
       [](LauncherModel* m) { launcher_model_ws_cells_delta(m, 9); }, 1,
       [](const LauncherModel& m) { return m.settings.ws_cells; }, 16, launcher_model_ws_cells_label, "16 cells"},
  };
  run(cases, sizeof cases / sizeof cases[0]);
}

// The view mode label combines the widescreen, adaptive and aspect settings into one cycle. The
// first loop ends on the native mode, and the second goes on from there with the same model, which
// is why its list starts at 16:9 and ends at 4:3.
TEST(LauncherSettingsOps, ViewModeCycleWithoutAspectChoices) {
  Model m = fresh();
  m->widescreen_available = 1;
  m->adaptive_view_available = 1;
  EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Native");
  const char* want[] = {"16:9 fixed", "Adaptive", "Native"};
  for (const char* w : want) {
    launcher_model_cycle_view_mode(m.get());
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), w);
  }
  // With aspect bits: 4:3, 16:9, 21:9, Adaptive, 4:3.
  m->aspect_mask = 6;
  const char* bits[] = {"16:9 (Widescreen)", "21:9 (Ultrawide)", "Adaptive", "4:3 (Native)"};
  for (const char* w : bits) {
    launcher_model_cycle_view_mode(m.get());
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), w);
  }
}

// The path field keeps 511 characters and the terminator; the rest of the 600 is cut. Choosing a
// shader also sets renderer to 1 and video_mode to 2, even though this model does not offer a
// renderer choice.
TEST(LauncherSettingsOps, ShaderPath) {
  Model m = fresh();
  m->shader_available = 1;
  const std::string longp(600, 's');
  launcher_model_set_shader_path(m.get(), longp.c_str());
  EXPECT_EQ(std::string(m->settings.shader_path), longp.substr(0, 511));
  EXPECT_EQ(m->settings.renderer, 1);
  EXPECT_EQ(m->settings.video_mode, 2);
  launcher_model_clear_shader_path(m.get());
  EXPECT_STREQ(m->settings.shader_path, "");
}

TEST(LauncherSettingsOps, AudioAndGeneralTable) {
  auto freq = [](const LauncherModel& m) { return m.settings.audio_freq; };
  // Reading the label does not repair the setting: 75 is shown as 50 but stays stored, and the
  // cycle moves on to 100. Without rewind_available the cycle leaves 75 alone.
  auto depth = [](const LauncherModel& m) { return m.settings.rewind_depth; };
  // A value off the list first moves to the one shown for it: 7 and 30 both cycle to 15. Only a
  // real 15 goes on and wraps to 1.
  auto interval = [](const LauncherModel& m) { return m.settings.rewind_interval; };
  // Deltas are clamped to 0 to 100: 90 + 25 stops at 100 and 10 - 25 at 0.
  auto volume = [](const LauncherModel& m) { return m.settings.volume; };
  const OpCase cases[] = {
      {"freq 22050", [](auto& m) { m.settings.audio_freq = 22050; }, launcher_model_cycle_freq, 1, freq, 32000,
       launcher_model_freq_label, "32000 Hz"},
      {"freq 48000", [](auto& m) { m.settings.audio_freq = 48000; }, launcher_model_cycle_freq, 1, freq, 32040,
       nullptr, nullptr},
      {"volume +25 on 90", [](auto& m) { m.settings.volume = 90; },
       [](LauncherModel* m) { launcher_model_volume_delta(m, 25); }, 1, volume, 100, nullptr, nullptr},
      {"volume -25 on 10", [](auto& m) { m.settings.volume = 10; },
       [](LauncherModel* m) { launcher_model_volume_delta(m, -25); }, 1, volume, 0, nullptr, nullptr},
      {"depth 75", [](auto& m) { m.rewind_available = 1, m.settings.rewind_depth = 75; },
       [](LauncherModel*) {}, 0, depth, 75, launcher_model_rewind_depth_label, "50"},
      {"depth 75 cycled", [](auto& m) { m.rewind_available = 1, m.settings.rewind_depth = 75; },
       launcher_model_cycle_rewind_depth, 1, depth, 100, launcher_model_rewind_depth_label, "100"},
      {"depth without rewind", [](auto& m) { m.settings.rewind_depth = 75; }, launcher_model_cycle_rewind_depth, 1,
       depth, 75, nullptr, nullptr},
      {"interval 7", [](auto& m) { m.rewind_available = 1, m.settings.rewind_interval = 7; },
       [](LauncherModel*) {}, 0, interval, 7, launcher_model_rewind_interval_label, "15"},
      {"interval 7 cycled", [](auto& m) { m.rewind_available = 1, m.settings.rewind_interval = 7; },
       launcher_model_cycle_rewind_interval, 1, interval, 15, nullptr, nullptr},
      {"interval 15 wraps to 1", [](auto& m) { m.rewind_available = 1, m.settings.rewind_interval = 15; },
       launcher_model_cycle_rewind_interval, 1, interval, 1, nullptr, nullptr},
      {"interval 30 becomes 15", [](auto& m) { m.rewind_available = 1, m.settings.rewind_interval = 30; },
       launcher_model_cycle_rewind_interval, 1, interval, 15, launcher_model_rewind_interval_label, "15"},
      {"language without a list", [](auto& m) { m.settings.language = 3; }, launcher_model_cycle_language, 1,
       [](const LauncherModel& m) { return m.settings.language; }, 3, launcher_model_language_label, ""},
      {"language wraps",
       [](auto& m) {
         m.languages = kLanguages;
         m.language_count = 2;
         m.settings.language = 1;
       },
       launcher_model_cycle_language, 1, [](const LauncherModel& m) { return m.settings.language; }, 0,
       launcher_model_language_label, "English"},
  };
  run(cases, sizeof cases / sizeof cases[0]);

  Model m = fresh();
  // Of the 200 characters 127 are kept, leaving room for the terminator. A null name then selects
  // the system default.
  const std::string dev(200, 'd');
  launcher_model_set_audio_device(m.get(), dev.c_str());
  EXPECT_EQ(std::string(m->settings.audio_device), dev.substr(0, 127));
  launcher_model_set_audio_device(m.get(), nullptr);
  EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "(system default)");
}

TEST(LauncherSettingsOps, RestoreDefaultsViewsAndSkip) {
  VantleLauncherCSettings defaults = lm_test::zero_settings();
  // Restoring does not copy the game's defaults blindly: interval 30 becomes 15, run-ahead 9
  // becomes 4 and depth 75 becomes 50, while the valid volume 42 passes unchanged. The request
  // only opens the confirmation; the restore call applies the values and closes it.
  defaults.rewind_interval = 30;
  defaults.run_ahead = 9;
  defaults.rewind_depth = 75;
  defaults.volume = 42;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  g.settings_defaults = &defaults;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  EXPECT_EQ(launcher_model_can_restore_defaults(m.get()), 1);
  launcher_model_request_restore_defaults(m.get());
  EXPECT_EQ(m->restore_confirm_open, 1);
  launcher_model_restore_defaults(m.get());
  EXPECT_EQ(m->restore_confirm_open, 0);
  EXPECT_EQ(m->settings.rewind_interval, 15);
  EXPECT_EQ(m->settings.run_ahead, 4);
  EXPECT_EQ(m->settings.rewind_depth, 50);
  EXPECT_EQ(m->settings.volume, 42);

  launcher_model_set_view(m.get(), 3);
  // Set by hand to see when it is dropped. The refused view 10 and a switch to the current view 3
  // both keep the pending connect request; really moving to view 0 clears it.
  m->np_connect_request = 1;
  launcher_model_set_view(m.get(), 10);
  EXPECT_EQ(m->view, 3);
  launcher_model_set_view(m.get(), 3);
  EXPECT_EQ(m->np_connect_request, 1);
  launcher_model_set_view(m.get(), 0);
  EXPECT_EQ(m->view, 0);
  EXPECT_EQ(m->np_connect_request, 0);
  // Player 12 is clamped to 7, the last index, and the configuration opens as view 2.
  launcher_model_open_config(m.get(), 12);
  EXPECT_EQ(m->view, 2);
  EXPECT_EQ(m->edited_player, 7);

  // Skip launcher: on in two steps, off in one.
  launcher_model_request_skip_toggle(m.get());
  EXPECT_EQ(m->settings.skip_launcher, 0);
  EXPECT_EQ(m->skip_confirm_open, 1);
  launcher_model_skip_confirm(m.get());
  EXPECT_EQ(m->settings.skip_launcher, 1);
  EXPECT_EQ(m->skip_confirm_open, 0);
  launcher_model_request_skip_toggle(m.get());
  EXPECT_EQ(m->settings.skip_launcher, 0);
  EXPECT_EQ(m->skip_confirm_open, 0);
}

TEST(LauncherSettingsOps, RomVerified) {
  const char* sha1_only[] = {"x"};
  // A ROM counts as verified when one is set, at least one kind of checksum is known, and each
  // known kind matches. So a good SHA-1 does not make up for a failed CRC, and a ROM with nothing
  // to compare against stays unverified. The rows set the outcomes directly, so no file is hashed.
  struct Case {
    int rom_set, crc_known, crc_ok, sha256_count, sha256_ok, sha1_count, sha1_ok;
    int want;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 0, 1, 1, 1}, {1, 0, 0, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0},
      {1, 1, 1, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 0, 1, 1, 0}, {1, 0, 0, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    Model m = fresh(false);
    m->rom_set = c.rom_set;
    m->rom_crc32_known = c.crc_known;
    m->rom_crc_ok = c.crc_ok;
    m->rom_sha256_count = c.sha256_count;
    m->rom_sha256_ok = c.sha256_ok;
    m->rom_sha1 = sha1_only;
    m->rom_sha1_count = c.sha1_count;
    m->rom_sha1_ok = c.sha1_ok;
    EXPECT_EQ(launcher_model_rom_verified(m.get()), c.want);
  }
  Model m = fresh();
  std::strcpy(m->rom_path, "/a.bin");
  EXPECT_STREQ(launcher_model_effective_rom_path(m.get()), "/a.bin");
  // A patched path, once present, takes precedence over the plain ROM path.
  std::strcpy(m->patched_rom_path, "/cache/p.bin");
  EXPECT_STREQ(launcher_model_effective_rom_path(m.get()), "/cache/p.bin");
  EXPECT_STREQ(launcher_model_effective_rom_path(nullptr), "");
}

TEST(LauncherSettingsOps, SourcesDeadZonesAndMouse) {
  Model m = fresh();
  m->pad_modes_available = m->pad_mode_choice = 1;
  m->mouse_available = 1;
  struct Dz {
    int from, want;
  };
  // Each step lands on a multiple of 5, goes up to 50 and then returns to 0: 12 gives 15 rather
  // than 17, and -3 counts as 0 and gives 5. The result comes from player 0's value and is written
  // to both players.
  for (const Dz d : {Dz{47, 50}, Dz{50, 0}, Dz{-3, 5}, Dz{12, 15}}) {
    m->settings.deadzone_pct[0] = d.from;
    launcher_model_cycle_deadzone_pct(m.get());
    EXPECT_EQ(m->settings.deadzone_pct[0], d.want) << d.from;
    EXPECT_EQ(m->settings.deadzone_pct[1], d.want) << d.from;
  }
  // Pad modes: a keyboard player takes only D-pad; a gamepad player clamps.
  launcher_model_set_source(m.get(), 0, 1, 5, "x", "y");
  EXPECT_EQ(m->settings.pad_mode[0], 2);
  launcher_model_set_pad_mode(m.get(), 0, 1);
  EXPECT_EQ(m->settings.pad_mode[0], 2);
  // Source 2 is a gamepad, 1 the keyboard and 0 none. Without a device name pad_name falls back to
  // "Gamepad", but the label shows the GUID; a real name wins over both. Switching to none drops
  // the instance id even though 7 is passed in.
  launcher_model_set_source(m.get(), 1, 2, 7, nullptr, "03000000GUID");
  EXPECT_EQ(m->settings.pad_mode[1], 1);
  EXPECT_STREQ(m->pad_name[1], "Gamepad");
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "03000000GUID");
  launcher_model_set_pad_mode(m.get(), 1, 7);
  EXPECT_EQ(m->settings.pad_mode[1], 2);
  launcher_model_set_source(m.get(), 1, 2, 7, "Pad Pro", "03000000GUID");
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "Pad Pro");
  launcher_model_set_source(m.get(), 1, 0, 7, "Pad Pro", "g");
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 1), "None");
  EXPECT_EQ(m->pad_instance_id[1], LAUNCHER_PAD_NONE);

  launcher_model_set_mouse_source(m.get(), 1);
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 0), "Keyboard + Mouse");
  struct Sens {
    float in, want;
  };
  // Sensitivity is clamped to 0.01 to 0.5, so 0.2 passes through unchanged.
  for (const Sens s : {Sens{0.001f, 0.01f}, Sens{2.0f, 0.5f}, Sens{0.2f, 0.2f}}) {
    launcher_model_set_mouse_sensitivity(m.get(), s.in);
    EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, s.want);
  }
  launcher_model_set_mouse_bind(m.get(), 1, 4);
  launcher_model_set_mouse_bind(m.get(), 3, 9);
  // Negative binds are stored as -1, whatever the number passed in.
  launcher_model_set_mouse_bind(m.get(), 2, -7);
  EXPECT_EQ(m->settings.mouse_bind[1], 4);
  EXPECT_EQ(m->settings.mouse_bind[2], -1);
}

TEST(LauncherSettingsOps, MapAllOverTheTwentyFourPsxInputs) {
  // The order in which map-all asks for buttons. It holds each index from 0 to 23 once but not in
  // sequence, so step 4 asks for button 16 and its bind is 104 on a pad or 204 on the keyboard.
  const int order[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};
  for (bool pad : {true, false}) {
    SCOPED_TRACE(pad ? "gamepad" : "keyboard");
    Model m = fresh();
    m->edited_player = 1;
    if (pad) {
      launcher_model_set_source(m.get(), 1, 2, 3, "Pad", "guid");
    } else {
      launcher_model_set_source(m.get(), 1, 1, 0, nullptr, nullptr);
    }
    launcher_model_begin_map_all(m.get());
    for (int step = 0; step < 24; ++step) {
      ASSERT_EQ(m->capturing, 1);
      EXPECT_EQ(m->capture_button, order[step]);
      EXPECT_EQ(m->capture_pad, pad ? 1 : 0);
      if (pad) {
        launcher_model_set_captured_pad(m.get(), 100 + step);
        launcher_model_set_captured_key(m.get(), 1);  // not a key capture: ignored
      } else {
        launcher_model_set_captured_key(m.get(), 200 + step);
      }
      // Storing a bind does not move on by itself; this call picks the next button, and after the
      // last step it ends the run and clears the capture state.
      launcher_model_map_all_advance(m.get());
    }
    EXPECT_EQ(m->capturing, 0);
    EXPECT_EQ(m->capture_pad, 0);
    EXPECT_EQ(m->map_all_active, 0);
    EXPECT_EQ(m->map_all_pad, 0);
    EXPECT_EQ(m->map_all_step, 0);
    // Checked after the whole run, so a later step that overwrote an earlier bind would show up.
    for (int step = 0; step < 24; ++step) {
      if (pad) {
        EXPECT_EQ(m->settings.pad_binds[1][order[step]], 100 + step);
        EXPECT_EQ(m->settings.key_binds[1][order[step]], 0);
      } else {
        EXPECT_EQ(m->settings.key_binds[1][order[step]], 200 + step);
      }
    }
  }
  // Not a PSX profile: nothing happens.
  Model snes = fresh(false);
  launcher_model_begin_map_all(snes.get());
  EXPECT_EQ(snes->map_all_active, 0);
}

TEST(LauncherSettingsOps, CapturesOutOfRangeAndHotkeys) {
  Model snes = fresh(false);  // 12 buttons
  launcher_model_begin_capture(snes.get(), 12);
  EXPECT_EQ(snes->capturing, 0);
  // Forces a capture that begin_capture would have refused. Storing the key has to check the
  // button against the profile's 12 as well, so entry 20 stays 0.
  snes->capturing = 1;
  snes->capture_button = 20;
  launcher_model_set_captured_key(snes.get(), 9);
  EXPECT_EQ(snes->settings.key_binds[0][20], 0);

  Model m = fresh();
  launcher_model_begin_hk_capture(m.get(), 16);
  EXPECT_EQ(m->hotkey_capture, 0);
  launcher_model_begin_camera_capture(m.get(), 12);
  EXPECT_EQ(m->camera_capture, 0);
  launcher_model_begin_hk_capture(m.get(), 4);
  EXPECT_EQ(m->hotkey_capture, 1);
  EXPECT_EQ(m->hotkey_index, 4);
  // Cancelling a button capture leaves a hotkey capture running, but starting a button capture
  // ends it, so the two are not active together.
  launcher_model_cancel_capture(m.get());
  EXPECT_EQ(m->hotkey_capture, 1);
  launcher_model_begin_capture_slot(m.get(), 3, 1);
  EXPECT_EQ(m->capture_alt_slot, 1);
  EXPECT_EQ(m->hotkey_capture, 0);

  // Assist shortcuts live in the settings block.
  m->settings_bindings = 1;
  // With two shortcuts the valid indexes are 0 and 1, so the request for index 2 below is refused.
  m->shortcut_count = 2;
  launcher_model_begin_assist_capture(m.get(), 1, 1);
  launcher_model_set_captured_pad(m.get(), 77);
  EXPECT_EQ(m->settings.shortcut_pad[1], 77);
  launcher_model_begin_assist_capture(m.get(), 2, 0);
  EXPECT_EQ(m->capture_pad, 1);  // out of range: the earlier capture stays
}

TEST(LauncherSettingsOps, CardsPlayersAndExtras) {
  Model m = fresh();
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 0), 37);
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 1), 9);
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 2), 0);

  VantleLauncherCGameInfo g = lm_test::psx_info();
  // Twelve players are more than the launcher shows: two are visible without the multitap and
  // eight with it.
  g.player_count = 12;
  Model many;
  launcher_model_init(many.get(), nullptr, &g, nullptr);
  EXPECT_EQ(launcher_model_visible_player_count(many.get()), 2);
  launcher_model_toggle_multitap(many.get());
  EXPECT_EQ(launcher_model_visible_player_count(many.get()), 8);
  // Player 5 is no longer visible once the multitap is off, so editing moves to 1, the last
  // visible player.
  many->edited_player = 5;
  launcher_model_toggle_multitap(many.get());
  EXPECT_EQ(many->edited_player, 1);
  EXPECT_EQ(launcher_model_multitap_analog_available(m.get()), 0);  // two players

  // An untouched setting of 0 counts as on here, so the first toggle stores -1, an explicit off.
  m->virtual_stylus_available = 1;
  launcher_model_toggle_virtual_stylus(m.get());
  EXPECT_EQ(m->settings.virtual_stylus, -1);
  EXPECT_EQ(launcher_model_virtual_stylus_enabled(m.get()), 0);

  m->tpak_ports = 2;
  // A port's untouched 0 depends on its ROM: port 0 has one and counts as on, so toggling stores
  // -1, while the empty port 1 counts as off and goes to 1.
  std::strcpy(m->settings.tpak_rom[0], "a.gb");
  launcher_model_toggle_tpak(m.get(), 0);
  EXPECT_EQ(m->settings.tpak_enabled[0], -1);
  launcher_model_toggle_tpak(m.get(), 1);
  EXPECT_EQ(m->settings.tpak_enabled[1], 1);
  launcher_model_toggle_tpak(m.get(), 2);  // no such port
  EXPECT_EQ(m->settings.tpak_enabled[2], 0);

  m->solar_available = 1;
  // Spaces and tabs are trimmed at both ends, then the text is cut to its field: 15 characters for
  // the zip and 7 for the country.
  launcher_model_set_solar_zip(m.get(), " \t 90210 \t");
  EXPECT_STREQ(m->settings.solar_zip, "90210");
  launcher_model_set_solar_zip(m.get(), "12345678901234567890");
  EXPECT_STREQ(m->settings.solar_zip, "123456789012345");
  launcher_model_set_solar_country(m.get(), "  ABCDEFGHIJ ");
  EXPECT_STREQ(m->settings.solar_country, "ABCDEFG");
  // The full-sun level is clamped to 300 to 1200.
  launcher_model_set_solar_full_sun(m.get(), 5000);
  EXPECT_EQ(m->settings.solar_full_sun, 1200);
  launcher_model_set_solar_full_sun(m.get(), 0);
  EXPECT_EQ(m->settings.solar_full_sun, 300);

  m->rom_patch_available = 1;
  // Starting from 1 shows that the toggle really writes 0 when no patch file is chosen, and does
  // not merely leave the setting alone.
  m->settings.rom_patch_enabled = 1;
  launcher_model_toggle_rom_patch(m.get());
  EXPECT_STREQ(m->patch_status, "Select a patch file first.");
  EXPECT_EQ(m->settings.rom_patch_enabled, 0);
}

}  // namespace
