/*
 * Builds a settings block and a game-information record, hands them to launcher_model_init and
 * compares the model that comes out. Most tests are tables: each row starts again from zeroed
 * records, changes a few fields, runs init on a fresh Model and checks the fields that follow from
 * the change. FakeLobby, FakeToolchain and Inspect stand in for the host's callbacks; they keep
 * their answers and counters in static members, because the callbacks are plain function pointers,
 * so a test must set them before it calls init. One test goes on to launcher_model_commit and
 * compares the written block with the one that went in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;
using lm_test::psx_info;
using lm_test::zero_settings;

TEST(LauncherModelInit, NullRecordsGiveAUsableSnesModel) {
  Model m;
  // make_unique value-initialises the model, so a field that init forgets could pass as a correct
  // zero. The 0x5A pattern makes such a field show up as garbage.
  std::memset(m.get(), 0x5A, sizeof *m);
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(m->profile, &kLauncherProfileSnes);
  EXPECT_EQ(m->player_count, 2);
  EXPECT_EQ(m->settings.rewind_depth, 50);
  EXPECT_EQ(m->settings.rewind_interval, 15);
  EXPECT_EQ(m->disc_count, 0);
  EXPECT_EQ(m->disc_selected, -1);
  EXPECT_STREQ(m->title, "Unknown Game");
  EXPECT_STREQ(m->region, "");
  EXPECT_STREQ(m->media_noun, "ROM");
  EXPECT_STREQ(m->rom_name, "(none)");
  EXPECT_STREQ(m->rom_size_text, "--");
  // There is no medium here, yet the wizard stays closed: without a record there is no
  // codegen_host, which the wizard needs before it opens. bios_ok and toolchain_ok are 1 for a
  // like reason, as nothing asks for a BIOS or a toolchain.
  EXPECT_EQ(m->setup_open, 0);
  EXPECT_EQ(m->bios_ok, 1);
  EXPECT_EQ(m->setup_step, 1);
  EXPECT_EQ(m->toolchain_ok, 1);
  EXPECT_EQ(m->job_progress, -1.0f);
  EXPECT_EQ(m->toolchain_auto_download, 1);
  EXPECT_STREQ(m->np_port, "7777");
  EXPECT_STREQ(m->np_advertised_ip, "Detecting...");
  EXPECT_STREQ(m->np_direct_ip, "127.0.0.1");
  EXPECT_STREQ(m->np_direct_port, "7777");
  EXPECT_EQ(m->np_rollback, 1);
  EXPECT_EQ(m->np_input_delay, 6);
  EXPECT_EQ(m->np_prediction, 10);
  EXPECT_EQ(m->np_max_players, 2);
  // Generic pad labels until the binding store loads: player 1 the default
  // keys, the rest unbound.
  EXPECT_STREQ(m->key_labels[0][0], "Up");
  EXPECT_STREQ(m->key_labels[1][0], "(unbound)");
  EXPECT_STREQ(m->pad_labels[0][11], "(unbound)");
  // Index 11 still carries a label, as the pad table above shows. Index 12 is past the last one
  // and must read as an empty string, not as "(unbound)".
  EXPECT_STREQ(m->key_labels[0][12], "");

  // An all-zero record is the same launcher.
  VantleLauncherCGameInfo zero;
  std::memset(&zero, 0, sizeof zero);
  Model z;
  launcher_model_init(z.get(), nullptr, &zero, nullptr);
  EXPECT_STREQ(z->title, "Unknown Game");
  EXPECT_EQ(z->player_count, 2);
  EXPECT_EQ(z->setup_open, 0);
  EXPECT_EQ(z->netplay_available, 0);
  EXPECT_EQ(z->profile, &kLauncherProfileSnes);
}

// One row: what the host gives (game information and settings changed from
// a PSX game with a zero block) and what initialisation must make of it.
struct InitCase {
  const char* name;
  // Edits the two records in place before init runs. The expect function sees the finished model
  // alone, so a row has to state its wanted values as constants.
  std::function<void(VantleLauncherCGameInfo&, VantleLauncherCSettings&)> given;
  std::function<void(const LauncherModel&)> expect;
};

// The place of the OpenGL label matters. It stands at index 1 here, so a renderer out of range
// falls back to 1; the list below has no such label and the fallback is index 0.
const char* const kRenderers3[] = {"Software", "OpenGL 3.3", "Vulkan"};
const char* const kRenderersNoGl[] = {"Software", "Vulkan"};
const char* const kAspects[] = {"4:3", "16:9", "Stretch"};
// Both tables need all eight entries even where a row gives a shortcut_count of 3: init copies the
// whole table into the model, and one row reads the copy's entry 7 and expects 18.
const int32_t kKeys[8] = {11, 12, 13, 14, 15, 16, 17, 18};
const int32_t kPads[8] = {21, 22, 23, 24, 25, 26, 27, 28};

TEST(LauncherModelInit, NormalisationTable) {
  const InitCase cases[] = {
      {"interval 30 and depth 75",
       [](auto&, auto& s) {
         // Both values end at 15 and 50, the same numbers that a null settings block gives. The
         // next row shows that 12 and 200 pass unchanged, so neither setting is simply forced.
         s.rewind_interval = 30;
         s.rewind_depth = 75;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.rewind_interval, 15);
         EXPECT_EQ(m.settings.rewind_depth, 50);
       }},
      {"interval 12 and depth 200 kept",
       [](auto&, auto& s) {
         s.rewind_interval = 12;
         s.rewind_depth = 200;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.rewind_interval, 12);
         EXPECT_EQ(m.settings.rewind_depth, 200);
       }},
      {"memcard -1 and 5", [](auto&, auto& s) { s.memcard_enabled[0] = -1, s.memcard_enabled[1] = 5; },
       [](const LauncherModel& m) {
         // The field has three meanings on the way in: negative is off, zero is not yet chosen and
         // positive is on. So -1 becomes 0, 5 becomes 1, and the 0 of the next row becomes 1,
         // which means a zeroed block has its cards enabled. After init the value is plain 0 or 1.
         EXPECT_EQ(m.settings.memcard_enabled[0], 0);
         EXPECT_EQ(m.settings.memcard_enabled[1], 1);
       }},
      {"memcard 0", [](auto&, auto& s) { s.memcard_enabled[0] = 0; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.memcard_enabled[0], 1); }},
      {"PSX with 12 players", [](auto& g, auto&) { g.player_count = 12; },
       [](const LauncherModel& m) {
         // The limit belongs to the profile: 12 players are cut to 8 on PSX, while the SNES row
         // below cuts 5 to 2. The netplay maximum follows the limited count, not the host's
         // number.
         EXPECT_EQ(m.player_count, 8);
         EXPECT_EQ(m.np_max_players, 8);
       }},
      {"SNES with 5 players", [](auto& g, auto&) { g.system_name = "super nintendo", g.player_count = 5; },
       [](const LauncherModel& m) {
         // psx_info leaves system_code at "psx", so this row also shows that the system name
         // outweighs the code.
         EXPECT_EQ(m.profile, &kLauncherProfileSnes);
         EXPECT_EQ(m.player_count, 2);
       }},
      {"unknown name with a PSX capability", [](auto& g, auto&) { g.system_name = "OTHER", g.bios_required = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.profile, &kLauncherProfilePsx); }},
      {"filter kept without sharp fractional",
       [](auto&, auto& s) {
         s.filter = 3;
         s.scaling_filter = 1;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.filter, 3);
         EXPECT_EQ(m.settings.scaling_filter, 1);
       }},
      {"filter exclusive with sharp fractional",
       [](auto& g, auto& s) {
         // The input is the same 3 and 1 as in the row before. Once sharp fractional is offered
         // the two settings may not both be active, so filter drops to 1 and scaling_filter to 0.
         g.sharp_fractional_available = 1;
         s.filter = 3;
         s.scaling_filter = 1;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.filter, 1);
         EXPECT_EQ(m.settings.scaling_filter, 0);
       }},
      {"renderer past the labels takes the OpenGL one",
       [](auto& g, auto& s) {
         // Index 5 is past the three labels. The replacement is found by looking for the OpenGL
         // label, which gives 1, and not by clamping, which would give 2.
         g.renderer_choice_available = 1;
         g.renderer_labels = kRenderers3;
         g.renderer_count = 3;
         s.renderer = 5;
       },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.renderer, 1); }},
      {"negative renderer without an OpenGL label",
       [](auto& g, auto& s) {
         g.renderer_choice_available = 1;
         g.renderer_labels = kRenderersNoGl;
         g.renderer_count = 2;
         s.renderer = -1;
       },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.renderer, 0); }},
      {"renderer without labels", [](auto& g, auto& s) { g.renderer_choice_available = 1, s.renderer = 7; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.renderer, 1); }},
      {"dead zone 47", [](auto& g, auto& s) { g.deadzone_available = 1, s.deadzone_pct[0] = 47; },
       [](const LauncherModel& m) {
         // Player 2 was left at 0 by the zeroed block and comes out as 45 too, so a zero dead zone
         // counts as not set. A host cannot ask for a zero dead zone through this field.
         EXPECT_EQ(m.settings.deadzone_pct[0], 45);
         EXPECT_EQ(m.settings.deadzone_pct[1], 45);
       }},
      {"dead zone 70 and -3",
       [](auto& g, auto& s) {
         g.deadzone_available = 1;
         s.deadzone_pct[0] = 70;
         s.deadzone_pct[2] = -3;
       },
       [](const LauncherModel& m) {
         // 70 is cut to the upper limit of 50. Entry 2 keeps even a negative value, so code that
         // reads a later player's entry cannot assume it was normalised.
         EXPECT_EQ(m.settings.deadzone_pct[0], 50);
         EXPECT_EQ(m.settings.deadzone_pct[2], -3);  // only players 1 and 2
       }},
      {"mouse defaults", [](auto& g, auto&) { g.mouse_available = 1; },
       [](const LauncherModel& m) {
         // A zeroed block gets the whole group of mouse defaults. The row below differs in nothing
         // but a sensitivity of 0.9, and there mouse_enabled stays 0: a zero sensitivity is what
         // marks the group as never set, and a nonzero one keeps the user's own choices.
         EXPECT_EQ(m.settings.player_source[0], 1);
         EXPECT_EQ(m.settings.mouse_enabled, 1);
         EXPECT_FLOAT_EQ(m.settings.mouse_sensitivity, 0.06f);
         EXPECT_EQ(m.settings.mouse_invert_x, 0);
         EXPECT_EQ(m.settings.mouse_invert_y, 1);
         EXPECT_EQ(m.settings.mouse_bind[0], 0);
         EXPECT_EQ(m.settings.mouse_bind[1], 2);
         EXPECT_EQ(m.settings.mouse_bind[2], -1);
       }},
      {"mouse sensitivity clamped", [](auto& g, auto& s) { g.mouse_available = 1, s.mouse_sensitivity = 0.9f; },
       [](const LauncherModel& m) {
         EXPECT_FLOAT_EQ(m.settings.mouse_sensitivity, 0.5f);
         EXPECT_EQ(m.settings.mouse_enabled, 0);
       }},
      {"aspect 2 with 16:9 only", [](auto& g, auto& s) { g.aspect_mask = 2, s.aspect = 2; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.aspect, 1); }},
      {"aspect 1 with 21:9 only", [](auto& g, auto& s) { g.aspect_mask = 4, s.aspect = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.aspect, 0); }},
      {"aspect into the host's labels",
       [](auto& g, auto& s) {
         // With labels from the host the setting is an index into them: 7 with three labels
         // becomes 2, the last one.
         g.aspect_labels = kAspects;
         g.aspect_label_count = 3;
         s.aspect = 7;
       },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.aspect, 2); }},
      {"choices against offered rows",
       [](auto& g, auto& s) {
         g.window_size_available = g.supersampling_available = g.fmv_filter_available = 1;
         g.frame_interp_available = g.vsync_available = g.screen_kind_available = 1;
         // The replacement differs from setting to setting, so one shared clamp would not do. A
         // vsync of 4 goes to 1 although 2 is accepted in the commit test, interp_fps 100 goes to
         // 0, and an fmv_filter of 0 goes up to 4.
         s.window_size = 1000;
         s.supersampling = 9;
         s.fmv_filter = 0;
         s.interp_fps = 100;
         s.vsync = 4;
         s.screen_kind = 9;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.window_size, 960);
         EXPECT_EQ(m.settings.supersampling, 4);
         EXPECT_EQ(m.settings.fmv_filter, 4);
         EXPECT_EQ(m.settings.interp_fps, 0);
         EXPECT_EQ(m.settings.vsync, 1);
         EXPECT_EQ(m.settings.screen_kind, 3);
       }},
      {"rows not offered are carried through",
       [](auto&, auto& s) {
         // These are values the row above corrects, but here no availability flag is set. They
         // must survive as they are, so that a host which does not offer a row gets its own value
         // back on commit.
         s.window_size = 1000;
         s.supersampling = 9;
         s.vsync = 4;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.window_size, 1000);
         EXPECT_EQ(m.settings.supersampling, 9);
         EXPECT_EQ(m.settings.vsync, 4);
       }},
      {"pad modes with a choice",
       [](auto& g, auto& s) {
         // Entry 0 holds no mode and gets 1, while entry 1 keeps its 2. Entry 2 asks for mode 1
         // but has a player_source of 1 and ends at 2, so the mode has to be settled with the
         // source in view.
         g.pad_modes_available = g.pad_mode_choice = 1;
         s.pad_mode[0] = 0;
         s.pad_mode[1] = 2;
         s.player_source[2] = 1;
         s.pad_mode[2] = 1;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.pad_mode[0], 1);
         EXPECT_EQ(m.settings.pad_mode[1], 2);
         EXPECT_EQ(m.settings.pad_mode[2], 2);
       }},
      {"pad modes forced",
       [](auto& g, auto& s) {
         // Without pad_mode_choice the stored modes do not count: the game's default replaces all
         // eight, the 1 in entry 5 included. The default itself is brought into range first, from
         // 7 to 2.
         g.pad_modes_available = 1;
         g.default_pad_mode = 7;
         s.pad_mode[5] = 1;
       },
       [](const LauncherModel& m) {
         for (int i = 0; i < 8; ++i) EXPECT_EQ(m.settings.pad_mode[i], 2);
       }},
      {"Genesis modes from its table",
       [](auto& g, auto& s) {
         // The accepted modes depend on the system. The unknown mode 5 falls to 0 here, whereas on
         // PSX a stored 0 was itself replaced by 1.
         g.system_name = "GENESIS";
         g.pad_modes_available = g.pad_mode_choice = 1;
         s.pad_mode[0] = 1;
         s.pad_mode[1] = 5;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.pad_mode[0], 1);
         EXPECT_EQ(m.settings.pad_mode[1], 0);
       }},
      {"adaptive view not offered", [](auto&, auto& s) { s.adaptive_view = 3; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.adaptive_view, 0); }},
      {"rom patch without the feature",
       [](auto&, auto& s) {
         // Unlike the rows carried through above, the patch settings are wiped when the feature is
         // absent, path and both checksums together, so that no stale checksum outlives the patch
         // it belonged to.
         s.rom_patch_enabled = 1;
         std::strcpy(s.rom_patch_path, "p.ips");
         std::strcpy(s.rom_patch_sha1, "abc");
         std::strcpy(s.rom_patch_crc32, "12345678");
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.rom_patch_enabled, 0);
         EXPECT_STREQ(m.settings.rom_patch_path, "");
         EXPECT_STREQ(m.settings.rom_patch_sha1, "");
         EXPECT_STREQ(m.settings.rom_patch_crc32, "");
       }},
      {"rom patch enabled without a path", [](auto& g, auto& s) { g.rom_patch_available = 1, s.rom_patch_enabled = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.settings.rom_patch_enabled, 0); }},
      {"fast forward between the game's limits",
       [](auto& g, auto& s) {
         // The minimum is raised from 0 to 2 first, and the maximum of 1 is then lifted so that it
         // is not below the minimum. Speed 9 is limited to that range, 2 to 2.
         g.fast_forward_min = 0;
         g.fast_forward_max = 1;
         s.fast_forward_speed = 9;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.fast_forward_min, 2);
         EXPECT_EQ(m.fast_forward_max, 2);
         EXPECT_EQ(m.settings.fast_forward_speed, 2);
       }},
      {"both shortcut tables fill unbound entries",
       [](auto& g, auto& s) {
         // A zero entry is unbound and takes the default, so key 0 becomes 11 and pad 2 becomes
         // 23, while the bound 99 stays. Filling stops at the count of 3, but the model's copy of
         // the defaults still holds all eight entries.
         g.shortcut_count = 3;
         g.shortcut_default_keys = kKeys;
         g.shortcut_default_pad = kPads;
         s.shortcut_keys[1] = 99;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.shortcut_keys[0], 11);
         EXPECT_EQ(m.settings.shortcut_keys[1], 99);
         EXPECT_EQ(m.settings.shortcut_pad[2], 23);
         EXPECT_EQ(m.settings.shortcut_keys[3], 0);  // past the count
         EXPECT_EQ(m.shortcut_default_keys[7], 18);
       }},
      {"one shortcut table alone",
       [](auto& g, auto& s) {
         // With the pad table missing, kKeys is not used at all: key 1 stays 0 instead of becoming
         // 12. The model's defaults are then taken from the bindings in the block, here 5 for key
         // 0 and 6 for pad 1.
         g.shortcut_count = 3;
         g.shortcut_default_keys = kKeys;
         s.shortcut_keys[0] = 5;
         s.shortcut_pad[1] = 6;
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(m.settings.shortcut_keys[1], 0);
         EXPECT_EQ(m.shortcut_default_keys[0], 5);
         EXPECT_EQ(m.shortcut_default_keys[1], 0);
         EXPECT_EQ(m.shortcut_default_pad[1], 6);
       }},
      {"the netplay launch record is zeroed", [](auto&, auto& s) { s.netplay_launch.valid = 1, s.netplay_launch.slot_seats[8] = 3; },
       [](const LauncherModel& m) {
         VantleLauncherCNetplayLaunch zero;
         std::memset(&zero, 0, sizeof zero);
         // Compares raw bytes, so the record has to be cleared as a whole; resetting valid alone
         // would leave the 3 in slot_seats.
         EXPECT_EQ(std::memcmp(&m.settings.netplay_launch, &zero, sizeof zero), 0);
       }},
      {"disc number picks the selected disc", [](auto&, auto& s) { s.disc_number = 9; },
       [](const LauncherModel& m) { EXPECT_EQ(m.disc_selected, -1); }},
      {"unterminated texts end inside their arrays",
       [](auto&, auto& s) {
         // Filled to the last byte, the arrays hold no terminator. Init must bound its reads by
         // the array size and give up the last byte for the zero, which leaves 63 and 511
         // characters.
         std::memset(s.netplay_name, 'N', sizeof s.netplay_name);
         std::memset(s.bios_path, 'B', sizeof s.bios_path);
         std::memset(s.rom_patch_crc32, 'C', sizeof s.rom_patch_crc32);
       },
       [](const LauncherModel& m) {
         EXPECT_EQ(std::strlen(m.settings.netplay_name), 63u);
         EXPECT_EQ(std::strlen(m.settings.bios_path), 511u);
       }},
  };
  for (const InitCase& c : cases) {
    // The checks sit inside lambdas, where a failure would not tell which row was running; the
    // trace adds the row's name.
    SCOPED_TRACE(c.name);
    VantleLauncherCGameInfo g = psx_info();
    VantleLauncherCSettings s = zero_settings();
    c.given(g, s);
    Model m;
    launcher_model_init(m.get(), &s, &g, nullptr);
    c.expect(*m);
  }
}

TEST(LauncherModelInit, DiscSetEndsAtTheFirstEmptyPath) {
  // Disc 4 has a path but comes after the empty third one, so the set ends at two discs. In
  // first_empty a null path ends the set just as an empty one does, before its first disc.
  const VantleLauncherCDisc discs[] = {
      {1, "First", "/a/d1.cue"}, {2, nullptr, "/a/d2.cue"}, {3, nullptr, ""}, {4, nullptr, "/a/d4.cue"}};
  const VantleLauncherCDisc first_empty[] = {{1, nullptr, nullptr}, {2, nullptr, "/a/d2.cue"}};
  struct Case {
    const VantleLauncherCDisc* discs;
    int count;
    int disc_number;
    int want_count;
    int want_selected;
  };
  // disc_number counts from 1 and the selection from 0: number 2 selects index 1. Number 0 selects
  // the first disc and 7 the last one present, index 1. With a count of 1, number 2 falls back to
  // index 0. An empty set, also from a count of 0 or -3, selects -1 whatever the number.
  const Case cases[] = {
      {discs, 4, 0, 2, 0}, {discs, 4, 2, 2, 1}, {discs, 4, 7, 2, 1}, {discs, 1, 2, 1, 0},
      {first_empty, 2, 1, 0, -1}, {discs, 0, 1, 0, -1}, {discs, -3, 1, 0, -1},
  };
  for (const Case& c : cases) {
    VantleLauncherCGameInfo g = psx_info();
    g.discs = c.discs;
    g.disc_count = c.count;
    VantleLauncherCSettings s = zero_settings();
    s.disc_number = c.disc_number;
    Model m;
    launcher_model_init(m.get(), &s, &g, nullptr);
    EXPECT_EQ(launcher_model_disc_count(m.get()), c.want_count) << c.count << " " << c.disc_number;
    EXPECT_EQ(launcher_model_disc_selected(m.get()), c.want_selected) << c.count << " " << c.disc_number;
  }
}

// A netplay table whose operations answer what the test sets.
struct FakeLobby {
  // The string callbacks return pointers into these strings, which stay valid until the next
  // assignment. The test therefore assigns them before init and leaves them alone while it runs.
  static inline std::string name = "Ada";
  static inline std::string url = "wss://lobby.example/ws";
  static inline int in_lobby = 0, rollback = 1, delay = 6;
  static const char* player_name(void*) { return name.c_str(); }
  static const char* default_url(void*) { return url.c_str(); }
  static int in_lobby_fn(void*) { return in_lobby; }
  static int rollback_get(void*) { return rollback; }
  static int delay_get(void*) { return delay; }
  static VantleLauncherCNetplayCallbacks table() {
    // Every callback not named below stays null, so init has to manage with these five.
    VantleLauncherCNetplayCallbacks t;
    std::memset(&t, 0, sizeof t);
    t.player_name = player_name;
    t.default_url = default_url;
    t.in_lobby = in_lobby_fn;
    t.rollback_get = rollback_get;
    t.input_delay_get = delay_get;
    return t;
  }
};

TEST(LauncherModelInit, NetplayNameLobbyAndRematch) {
  const VantleLauncherCNetplayCallbacks table = FakeLobby::table();
  struct Case {
    const char* given_name;  // the block's netplay name
    std::string lobby_name;  // what the table answers
    int return_to_lobby, in_lobby, rollback, delay;
    const char* want_name;
    const char* want_lobby;
    int want_view, want_rollback, want_delay;
    const char* want_rejoin;
  };
  const std::string long_name(600, 'x');
  // The block's own name wins over the table's answer, and an empty name gives an empty lobby
  // name, not "'s Lobby". Return_to_lobby alone leads to view 3, but the endpoint, rollback and
  // delay are taken over only while in_lobby is set: the last row keeps rollback 1 although the
  // table answers 0. A delay of 1 ends as 6, and 9 is kept.
  const Case cases[] = {
      {"", "Ada", 0, 0, 1, 6, "Ada", "Ada's Lobby", 0, 1, 6, ""},
      {"Bo", "Ada", 0, 0, 1, 6, "Bo", "Bo's Lobby", 0, 1, 6, ""},
      {"", "", 0, 0, 1, 6, "", "", 0, 1, 6, ""},
      {"", long_name, 0, 0, 1, 6, nullptr, nullptr, 0, 1, 6, ""},
      {"Bo", "Ada", 1, 1, 0, 1, "Bo", "Bo's Lobby", 3, 0, 6, "10.0.0.2:7777"},
      {"Bo", "Ada", 1, 1, 1, 9, "Bo", "Bo's Lobby", 3, 1, 9, "10.0.0.2:7777"},
      {"Bo", "Ada", 1, 0, 0, 1, "Bo", "Bo's Lobby", 3, 1, 6, ""},
  };
  for (const Case& c : cases) {
    // The lobby name is cut to eight characters so that the 600-character row does not flood the
    // trace.
    SCOPED_TRACE(c.given_name + std::string("/") + c.lobby_name.substr(0, 8));
    FakeLobby::name = c.lobby_name;
    FakeLobby::in_lobby = c.in_lobby;
    FakeLobby::rollback = c.rollback;
    FakeLobby::delay = c.delay;
    VantleLauncherCGameInfo g = psx_info();
    g.netplay_available = 1;
    g.netplay = &table;
    g.return_to_lobby = c.return_to_lobby;
    g.lobby_endpoint = "10.0.0.2:7777";
    VantleLauncherCSettings s = zero_settings();
    std::strcpy(s.netplay_name, c.given_name);
    Model m;
    launcher_model_init(m.get(), &s, &g, nullptr);
    EXPECT_EQ(m->netplay_available, 1);
    EXPECT_STREQ(m->np_lobby_url, "wss://lobby.example/ws");
    // A null want_name marks the long-name row, whose expected texts are built below.
    if (c.want_name) {
      EXPECT_STREQ(m->settings.netplay_name, c.want_name);
      EXPECT_STREQ(m->np_name_edit, c.want_name);
      EXPECT_STREQ(m->np_lobby_name, c.want_lobby);
    } else {
      EXPECT_EQ(std::string(m->settings.netplay_name), std::string(63, 'x'));
      // The name is cut to 63 characters before the suffix is added, so the lobby field has to
      // hold 63 + 8 = 71 characters and the terminator.
      EXPECT_EQ(std::string(m->np_lobby_name), std::string(63, 'x') + "'s Lobby");
    }
    EXPECT_EQ(m->view, c.want_view);
    // The request goes with the view, not with in_lobby: the last row is no longer in a lobby and
    // still has to connect.
    EXPECT_EQ(m->np_connect_request, c.want_view == 3 ? 1 : 0);
    EXPECT_EQ(m->np_rollback, c.want_rollback);
    EXPECT_EQ(m->np_input_delay, c.want_delay);
    EXPECT_STREQ(m->np_rejoin_endpoint, c.want_rejoin);
  }
  // The table without the game's flag: no netplay.
  VantleLauncherCGameInfo g = psx_info();
  g.netplay = &table;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  EXPECT_EQ(m->netplay_available, 0);
}

// Toolchain callbacks that record their calls and answer what the test sets.
struct FakeToolchain {
  static inline int ready = 0, update = 0, ready_calls = 0, update_calls = 0;
  static int ready_fn() {
    ++ready_calls;
    return ready;
  }
  static int update_fn(char* a, size_t an, char* b, size_t bn) {
    // The versions are written even when the answer is 0, so the test compares them only in the
    // rows that report an update.
    ++update_calls;
    std::snprintf(a, an, "%s", "1.2");
    std::snprintf(b, bn, "%s", "1.3");
    return update;
  }
  static const char* note_fn() { return "Toolchain is damaged: reinstall."; }
};

TEST(LauncherModelInit, WizardAndToolchainStep) {
  tw_test::TempDir dir;
  const auto disc = dir / "game.cue";
  lm_test::write_sized(disc, 4096);
  struct Case {
    const char* name;
    bool codegen, build, with_medium, setup_required;
    int ready, update;
    int want_open, want_step, want_ok, want_update, want_ready_calls, want_update_calls;
    const char* want_status;
  };
  // The wizard opens when codegen is set and either the medium is missing or setup is required.
  // Step 0 needs both an open wizard and a toolchain that is missing or has an update; otherwise
  // the step is 1. The update check runs only after ready answers 1, hence no update call in the
  // rows with ready 0. Without build neither callback is called and the toolchain counts as fine.
  const Case cases[] = {
      {"no medium opens the wizard", true, true, false, false, 1, 0, 1, 1, 1, 0, 1, 1, ""},
      {"medium and no toolchain", true, true, true, false, 0, 0, 0, 1, 0, 0, 1, 0,
       "Toolchain is damaged: reinstall."},
      {"wizard open, toolchain missing", true, true, false, false, 0, 0, 1, 0, 0, 0, 1, 0,
       "Toolchain is damaged: reinstall."},
      {"wizard open, update offered", true, true, false, false, 1, 1, 1, 0, 1, 1, 1, 1, ""},
      {"wizard closed, update offered", true, true, true, false, 1, 1, 0, 1, 1, 1, 1, 1, ""},
      {"setup required", true, true, true, true, 1, 0, 1, 1, 1, 0, 1, 1, ""},
      {"not the setup host", false, true, false, true, 0, 0, 0, 1, 0, 0, 1, 0,
       "Toolchain is damaged: reinstall."},
      {"no toolchain step", true, false, false, false, 0, 1, 1, 1, 1, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolchain::ready = c.ready;
    FakeToolchain::update = c.update;
    // The counters are static and would carry over from the previous row, while the wanted numbers
    // are for a single init.
    FakeToolchain::ready_calls = FakeToolchain::update_calls = 0;
    VantleLauncherCGameInfo g = psx_info();
    g.codegen_host = c.codegen;
    g.build_available = c.build;
    g.setup_required = c.setup_required;
    g.toolchain_ready = FakeToolchain::ready_fn;
    g.toolchain_update_available = FakeToolchain::update_fn;
    g.toolchain_repair_note = FakeToolchain::note_fn;
    Model m;
    launcher_model_init(m.get(), nullptr, &g, c.with_medium ? disc.c_str() : nullptr);
    EXPECT_EQ(m->setup_open, c.want_open);
    EXPECT_EQ(m->setup_step, c.want_step);
    EXPECT_EQ(m->toolchain_ok, c.want_ok);
    EXPECT_EQ(m->toolchain_update, c.want_update);
    EXPECT_EQ(FakeToolchain::ready_calls, c.want_ready_calls);
    EXPECT_EQ(FakeToolchain::update_calls, c.want_update_calls);
    EXPECT_STREQ(m->job_status, c.want_status);
    if (c.want_update) {
      EXPECT_STREQ(m->toolchain_version, "1.2");
      EXPECT_STREQ(m->toolchain_latest, "1.3");
    }
    if (!c.build) {
      // The callback must be dropped from the model and not just left uncalled, so that later code
      // testing the pointer sees no toolchain step.
      EXPECT_EQ(m->toolchain_ready, nullptr);
    }
  }
}

TEST(LauncherModelInit, BiosStatusOpensTheWizard) {
  // A required BIOS that is neither accepted nor waiting for a rebuild keeps
  // the wizard open even with a readable disc.
  tw_test::TempDir dir;
  const auto disc = dir / "game.cue";
  lm_test::write_sized(disc, 4096);
  VantleLauncherCGameInfo g = psx_info();
  g.codegen_host = 1;
  g.bios_required = 1;
  VantleLauncherCSettings s = zero_settings();
  std::strcpy(s.bios_path, (dir / "missing.bin").c_str());
  Model m;
  launcher_model_init(m.get(), &s, &g, disc.c_str());
  EXPECT_EQ(m->bios_ok, 0);
  EXPECT_STREQ(m->bios_message, "BIOS file not found.");
  EXPECT_EQ(m->setup_open, 1);
  s.bios_path[0] = '\0';
  // Runs init again on the same model, so the failed check from the first call must leave nothing
  // behind. An empty path is not an error here: it selects OpenBIOS, which satisfies the
  // requirement.
  launcher_model_init(m.get(), &s, &g, disc.c_str());
  EXPECT_STREQ(m->bios_message, "Using OpenBIOS.");
  EXPECT_EQ(m->setup_open, 0);
}

TEST(LauncherModelInit, CommitOfAnUnchangedBlock) {
  VantleLauncherCGameInfo g = psx_info();
  // Offering these rows makes init check their values, so the ones set below must be acceptable to
  // come back unchanged.
  g.renderer_choice_available = g.window_size_available = g.vsync_available = g.deadzone_available = 1;
  g.renderer_labels = kRenderers3;
  g.renderer_count = 3;
  VantleLauncherCSettings in = zero_settings();
  in.scale = 3;
  in.renderer = 2;
  in.window_size = 1280;
  in.vsync = 2;
  // Both players need a value, because a zero would come back as 45.
  in.deadzone_pct[0] = in.deadzone_pct[1] = 15;
  in.rewind_depth = 100;
  in.rewind_interval = 4;
  in.fast_forward_speed = 2;
  // Set to 1 explicitly; a zero would be turned into 1 and the block would no longer match.
  in.memcard_enabled[0] = 1;
  in.memcard_enabled[1] = -1;  // normalised to 0
  std::strcpy(in.bios_path, "");
  std::strcpy(in.netplay_name, "Ada");
  std::strcpy(in.identity_name, "ada#1");
  std::strcpy(in.rom_patch_sha1, "0123");  // emptied: nothing counts as prepared
  in.netplay_launch.valid = 1;
  in.netplay_launch.session_id = 77;
  in.key_binds[3][20] = 44;
  in.gyro_sensitivity = 9.0f;  // not offered: carried through

  Model m;
  launcher_model_init(m.get(), &in, &g, nullptr);
  VantleLauncherCSettings out;
  // Any byte that commit fails to write keeps 0xEE and breaks the comparison.
  std::memset(&out, 0xEE, sizeof out);
  launcher_model_commit(m.get(), &out);

  // Starts from the input and applies the three known changes, so the test also fails on any
  // change not listed here. A new setting that init alters when it is zero needs a valid value in
  // the input above or a line here.
  VantleLauncherCSettings want = in;
  want.memcard_enabled[1] = 0;
  want.rom_patch_sha1[0] = '\0';
  std::memset(&want.netplay_launch, 0, sizeof want.netplay_launch);
  EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);

  launcher_model_commit(m.get(), nullptr);  // nothing to write into
  // Without a model, commit must leave the target untouched, which the repeated comparison
  // confirms.
  launcher_model_commit(nullptr, &out);
  EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);
}

struct Inspect {
  static inline int calls = 0;
  static int card(const char* path, VantleLauncherCMemcard* out) {
    ++calls;
    // Reports failure before anything is written, and the model must then show the card as not
    // known.
    if (std::strstr(path, "bad")) return 0;
    out->valid = 1;
    out->used[0] = 1;
    // A used value other than 1 still counts as one occupied block: entries 0 and 14 become bits 0
    // and 14, which is 0x4001.
    out->used[14] = 9;
    out->used_count = 2;
    return 1;
  }
  static int tpak(const char* rom, const char* save, void* out, int reserved) {
    auto* info = static_cast<LauncherTpakInfo*>(out);
    // Puts the arguments into the title, so the test can read back what init passed, including a
    // null save path shown as "-".
    std::snprintf(info->title, sizeof info->title, "%s|%s|%d", rom, save ? save : "-", reserved);
    return 1;
  }
};

TEST(LauncherModelInit, MemoryCardsAndTransferPaksAreInspected) {
  VantleLauncherCGameInfo g = psx_info();
  g.memcard_inspect = Inspect::card;
  g.tpak_ports = 9;
  g.tpak_inspect = Inspect::tpak;
  VantleLauncherCSettings s = zero_settings();
  std::strcpy(s.memcard_path[0], "card1.mcd");
  std::strcpy(s.memcard_path[1], "bad.mcd");
  std::strcpy(s.tpak_rom[1], "poke.gb");
  std::strcpy(s.tpak_save[1], "poke.sav");
  std::strcpy(s.tpak_rom[3], "red.gb");
  Model m;
  launcher_model_init(m.get(), &s, &g, nullptr);
  // One call for each of the two cards with a path, the failing one included.
  EXPECT_EQ(Inspect::calls, 2);
  EXPECT_EQ(m->memcard_used[0], 0x4001);
  EXPECT_EQ(m->memcard_valid[0], 1);
  EXPECT_EQ(m->memcard_known[0], 1);
  EXPECT_EQ(m->memcard_known[1], 0);
  // The 9 ports the host claims are limited to 4, so index 3 is the last port that can be
  // inspected.
  EXPECT_EQ(m->tpak_ports, 4);
  EXPECT_EQ(m->tpak_info_valid[0], 0);
  EXPECT_EQ(m->tpak_info_valid[1], 1);
  EXPECT_STREQ(m->tpak_info[1].title, "poke.gb|poke.sav|0");
  // The save path of this port is an empty string in the block, and the "-" shows that init hands
  // it on as null.
  EXPECT_STREQ(m->tpak_info[3].title, "red.gb|-|0");
}

}  // namespace
