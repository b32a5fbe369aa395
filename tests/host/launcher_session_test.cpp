// The launcher session against a scripted launcher window (the link wraps
// vantle_launcher_run_window, the overlay-cache worker and the mod commit):
// when the launcher shows, what each answer does, how a worker failure is
// reported; the game information the host hands over; the settings offered
// and what comes back into the run and the player's files.
#include <gtest/gtest.h>

#include <toml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/toml_text.h"
#include "core/machine/psx_scheduler.h"
#include "devices/sio/memcard.h"
#include "host/frame/frame_calls.h"
#include "host/startup/frontend_state.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/launcher/launcher_session.h"
#include "tests/host/host_env.h"
#include "tests/host/host_fixtures.h"
#include "tests/host/launcher_script.h"
#include "tests/host/session_fakes.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;

namespace launcher_script {
// The wrappers below read their orders from this object and record into it. Tests start over by
// assigning a fresh WindowScript, which also switches the script off until active is set again.
WindowScript g_window;
}  // namespace launcher_script

using launcher_script::g_window;
using launcher_script::WindowScript;

namespace {

// A settings file as the program's readers parse it.
toml::value read_toml_file(const fs::path& p) {
  return TarnwheelV4::toml_parse_text(tw_test::read_text(p), p.string());
}

}  // namespace

extern "C" {
// With the linker's wrap option, calls to a function land in its __wrap_ name, and __real_ reaches
// the function itself. Both names must be spelled exactly so, which is why they stand in an extern
// "C" block.
int __real_vantle_launcher_run_window(const char*, VantleLauncherCSettings*, const VantleLauncherCGameInfo*,
                                      const void*, const char*, char*, size_t);
// Stands in for the launcher window. It records what the host passed, lets the test's play
// function edit the block and the output text as a player would, then returns the scripted answer:
// 0 for play, 1 for closed, 2 for no window.
int __wrap_vantle_launcher_run_window(const char* title, VantleLauncherCSettings* settings,
                                      const VantleLauncherCGameInfo* info, const void* reserved,
                                      const char* media, char* out, size_t out_size) {
  if (!g_window.active) return __real_vantle_launcher_run_window(title, settings, info, reserved, media, out, out_size);
  ++g_window.calls;
  g_window.title = title ? title : "";
  g_window.disc_text = media ? media : "";
  // The copy is taken before play runs, so offered holds the host's values and not the test's
  // edits.
  g_window.offered = *settings;
  // A value of -1 in the record tells a missing information block apart from a count of 0.
  g_window.info_players = info ? info->player_count : -1;
  g_window.info_return_to_lobby = info ? info->return_to_lobby : -1;
  if (g_window.play) g_window.play(settings, info, out, out_size);
  return g_window.answer;
}

// The wrapped functions from here on are C++, so the linker knows them by mangled names that
// encode the parameter types. A change to such a signature needs the same change in these names,
// or the wrapper no longer takes the call.
void __real__Z20overlay_cache_workerPPcR13PsxBootConfig(char**, PsxBootConfig&);
// This wrapper does not look at active: with worker_throws at 0 the call goes through to the real
// worker.
void __wrap__Z20overlay_cache_workerPPcR13PsxBootConfig(char** argv, PsxBootConfig& config) {
  if (g_window.worker_throws == 1) throw std::runtime_error("capture store unwritable");
  // An int is not a std::exception, so only a catch-all handler can report it. DecisionAndAnswers
  // expects the words "unknown error" for it.
  if (g_window.worker_throws == 2) throw 42;
  __real__Z20overlay_cache_workerPPcR13PsxBootConfig(argv, config);
}

// This name also encodes libstdc++'s own spellings of path and string, so it fits builds against
// that library's current string ABI.
bool __real__ZN11TarnwheelV418mod_runtime_commitERKNSt10filesystem7__cxx114pathEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const fs::path&, std::string*);
bool __wrap__ZN11TarnwheelV418mod_runtime_commitERKNSt10filesystem7__cxx114pathEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const fs::path& disc, std::string* error) {
  if (!g_window.active)
    return __real__ZN11TarnwheelV418mod_runtime_commitERKNSt10filesystem7__cxx114pathEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
        disc, error);
  // Nothing is committed under the script. The call is noted in the same list that the clear
  // wrapper uses, so a test can see which of the two ran, how often and in what order.
  g_window.mod_calls.push_back("commit");
  return true;
}
bool __real__ZN11TarnwheelV429mod_runtime_clear_for_netplayEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    std::string*);
bool __wrap__ZN11TarnwheelV429mod_runtime_clear_for_netplayEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    std::string* error) {
  if (!g_window.active)
    return __real__ZN11TarnwheelV429mod_runtime_clear_for_netplayEPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
        error);
  g_window.mod_calls.push_back("clear");
  return true;
}
}  // extern "C"

namespace {

using host_fixture::HostTest;

// Front-end values the exchange reads and writes, back to their load-time
// values.
void reset_exchange_state() {
  // Renderer numbers follow the launcher's label order: 0 is software and 1 is OpenGL. Value 2,
  // Vulkan, is used by a test below as a choice that is not offered.
  g_video_renderer = 1;
  g_video_scale = 1;
  g_video_win_w = 1280;
  g_video_aspect_num = 4, g_video_aspect_den = 3;
  // These three pad shortcuts are also the values that the exchange puts in place of ones it does
  // not accept, and a toggle of 0 is a valid setting. OfferedValues and TakenBackValues compare
  // against these numbers.
  g_hotkey_pad_rewind = 1272, g_hotkey_pad_save_state_menu = 2040;
  g_hotkey_pad_fast_forward = 1528, g_hotkey_pad_fast_forward_toggle = 0;
  g_auto_skip_fmv = 0;
  g_turbo_loads_enabled = 0;
  g_rewind_depth = 50, g_rewind_interval = 15;
  g_force_digital_pads = 0;
  // A token left here would make a later launch demand that BIOS.
  g_lnch_session_bios.clear();
}

// Drives run_launcher_session against the scripted window. The exchange works partly through the
// config and partly through front-end globals, so both setup and teardown put the script and those
// globals back to known values.
class LauncherSessionTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // SDL's dummy video driver needs no display.
    env_.set("SDL_VIDEODRIVER", "dummy");
    // These variables are cleared so that the environment of whoever starts the tests cannot
    // decide whether the launcher shows.
    for (const char* v : {"PSX_NO_LAUNCHER", "PSX_HEADLESS", "PSX_LAUNCHER_BOOT_TIMING", "LNG_BOOT_TIMING"})
      env_.unset(v);
    g_window = WindowScript();
    g_window.active = true;
    reset_exchange_state();
  }
  void TearDown() override {
    g_window = WindowScript();
    reset_exchange_state();
    HostTest::TearDown();
  }
  int run(PsxBootConfig& config) {
    // The argument list holds just the program name; options such as --launcher are set directly
    // in the config instead.
    tw_test::Argv argv({argv0_});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = run_launcher_session(argv.argc(), argv.argv(), config);
    // Each run replaces the texts of the one before, so a test must look at out_ and err_ before
    // it runs again.
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  fs::path settings_file() const { return program_dir() / "settings.toml"; }
  // One launcher run answering play with `edit` applied to the block.
  int play(PsxBootConfig& config, std::function<void(VantleLauncherCSettings&)> edit = {}) {
    // The launcher is forced so that the window shows whatever the config's skip settings say.
    config.force_launcher = 1;
    g_window.answer = 0;
    // The edit is captured by value because g_window keeps this function after play has returned.
    g_window.play = [edit](VantleLauncherCSettings* s, const VantleLauncherCGameInfo*, char*, size_t) {
      if (edit) edit(*s);
    };
    return run(config);
  }

  tw_test::EnvGuard env_;
  std::string out_, err_;
};

// ---- When the launcher shows and what each answer does.

TEST_F(LauncherSessionTest, DecisionAndAnswers) {
  // One row is one start of the session: the inputs that decide whether the launcher shows, the
  // window's answer, the worker's behaviour, and the expected return code, output and mod calls.
  struct Case {
    const char* name;
    const char* no_launcher_env;  // null: unset
    int force, skip_cli, skip_settings, answer, worker, netplay;
    int expect_calls, expect_rc;
    const char* expect_out;  // must appear in stdout (empty: nothing checked)
    const char* expect_err;  // must appear in stderr; "-" must not contain the worker line
    const char* expect_mods;
  };
  // PSX_NO_LAUNCHER skips the launcher as soon as it is set, even to an empty text, and the
  // config's two skip switches do the same. A forced launcher wins over the variable and over the
  // settings switch, as the second and third rows show.
  const Case cases[] = {
      {"env empty skips", "", 0, 0, 0, 0, 0, 0, 0, 0, "", "-", "commit"},
      {"--launcher beats env", "", 1, 0, 0, 2, 0, 0, 1, 0, "", "-", "commit"},
      {"--launcher beats settings", nullptr, 1, 0, 1, 2, 0, 0, 1, 0, "", "-", "commit"},
      {"settings skip", nullptr, 0, 0, 1, 0, 0, 0, 0, 0, "", "-", "commit"},
      {"headless skip", nullptr, 0, 1, 0, 0, 0, 0, 0, 0, "", "-", "commit"},
      {"closed", nullptr, 0, 0, 0, 1, 0, 0, 1, 1, "tarnwheel: launcher closed; exiting.", "-", ""},
      {"no window goes on", nullptr, 0, 0, 0, 2, 0, 0, 1, 0, "", "-", "commit"},
      {"worker fails after play", nullptr, 0, 0, 0, 2, 1, 0, 1, 2, "",
       "tarnwheel: overlay cache init failed: capture store unwritable", ""},
      {"worker fails, skipped", "1", 0, 0, 0, 0, 1, 0, 0, 2, "",
       "tarnwheel: overlay cache init failed: capture store unwritable", ""},
      {"worker odd failure", nullptr, 0, 1, 0, 0, 2, 0, 0, 2, "", "tarnwheel: overlay cache init failed: unknown error",
       ""},
      {"worker fails, closed", nullptr, 0, 0, 0, 1, 1, 0, 1, 1, "tarnwheel: launcher closed; exiting.", "-", ""},
      {"netplay clears mods", nullptr, 0, 1, 0, 0, 0, 1, 0, 0, "", "-", "clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable has to be unset again for null rows, since an earlier row may have set it.
    if (c.no_launcher_env) env_.set("PSX_NO_LAUNCHER", c.no_launcher_env);
    else env_.unset("PSX_NO_LAUNCHER");
    // A fresh script also drops the call count and the mod calls of the previous row.
    g_window = WindowScript();
    g_window.active = true;
    g_window.answer = c.answer;
    g_window.worker_throws = c.worker;
    PsxBootConfig config;
    config.force_launcher = static_cast<uint8_t>(c.force);
    config.skip_launcher = static_cast<uint8_t>(c.skip_cli);
    config.settings_skip_launcher = static_cast<uint8_t>(c.skip_settings);
    config.overlay_cache = c.worker ? 1 : 0;
    config.netplay.enabled = c.netplay;
    // The codes are 0 to go on, 1 for a closed launcher and 2 for a failed worker. The rows also
    // fix the order: with a closed launcher a throwing worker gives 1 and no worker line, so the
    // window comes before the worker, and a failed worker leaves no mod call, so the mods come
    // last.
    EXPECT_EQ(run(config), c.expect_rc) << out_ << err_;
    EXPECT_EQ(g_window.calls, c.expect_calls);
    if (c.expect_out[0]) {
      EXPECT_NE(out_.find(c.expect_out), std::string::npos) << out_;
    }
    if (std::strcmp(c.expect_err, "-") == 0) {
      EXPECT_EQ(err_.find("overlay cache init failed"), std::string::npos) << err_;
    } else {
      EXPECT_NE(err_.find(c.expect_err), std::string::npos) << err_;
    }
    // The calls are joined into one text, so a repeated call fails as well: two commits would read
    // "commitcommit".
    std::string mods;
    for (const std::string& m : g_window.mod_calls) mods += m;
    EXPECT_EQ(mods, c.expect_mods);
    // A closed launcher or a skipped one writes no settings.
    if (c.answer != 0 || c.expect_calls == 0) {
      EXPECT_FALSE(fs::exists(settings_file()));
    }
  }
}

TEST_F(LauncherSessionTest, TitleAndGameInformation) {
  PsxBootConfig config;
  config.force_launcher = 1;
  config.game_name = "Demo";
  config.players = 2;
  // Answer 2 lets the session go on with code 0 without writing the settings.
  g_window.answer = 2;
  ASSERT_EQ(run(config), 0) << err_;
  EXPECT_EQ(g_window.title, "Demo - Launcher");
  EXPECT_EQ(g_window.info_players, 2);
  // An empty game name falls back to "PSX" in the title.
  config.game_name.clear();
  ASSERT_EQ(run(config), 0) << err_;
  EXPECT_EQ(g_window.title, "PSX - Launcher");
}

// ---- The game information.

TEST_F(LauncherSessionTest, GameInfoPlayersRenderersShortcuts) {
  // The first pair of fields is passed in and the second pair is expected back.
  struct Case {
    int players, vulkan;
    int netplay, renderers;
  };
  // Netplay is offered for two players, but not for one or three. There are two renderers, and the
  // Vulkan switch adds the third.
  for (const Case& c : {Case{1, 0, 0, 2}, Case{2, 1, 1, 3}, Case{3, 0, 0, 2}}) {
    SCOPED_TRACE(c.players);
    VantleLauncherCGameInfo info;
    // The block is filled with 0xAB so that a field the function forgets shows up as garbage
    // instead of a lucky zero.
    std::memset(&info, 0xAB, sizeof info);
    zu_fill_psx_launcher_game_info(&info, "Demo", "", c.players, c.vulkan, 0, 0, 1, nullptr, 0, 0);
    EXPECT_EQ(info.netplay_available, c.netplay);
    // The flag and the pointer must agree, so a reader that checks either one gets the same
    // answer.
    EXPECT_EQ(info.netplay != nullptr, c.netplay == 1);
    EXPECT_EQ(info.renderer_count, c.renderers);
    EXPECT_STREQ(info.renderer_labels[0], "Software");
    EXPECT_STREQ(info.renderer_labels[1], "OpenGL (Recommended)");
    EXPECT_EQ(info.region, nullptr);  // an empty region is none
    EXPECT_STREQ(info.system_code, "psx");
    EXPECT_EQ(info.shortcut_count, 4);
    EXPECT_STREQ(info.shortcut_labels[3], "Fast-forward toggle");
    EXPECT_EQ(info.mod_provider, TarnwheelV4::mod_runtime_launcher_provider());
    EXPECT_EQ(info.lobby_endpoint, nullptr);  // zeroed first
  }
}

TEST_F(LauncherSessionTest, KeybindsCopiedOnlyWhenThePlayerHasNone) {
  tw_test::write_text(program_dir() / "keybinds.ini", std::string("[p1]\nup=W\n"));
  // This call sets the two path globals and copies the shipped binds to the player's folder, where
  // no such file exists yet. The keybinds path points at the player's copy, while config.ini stays
  // beside the program.
  zu_vui_set_sidecar_paths(argv0());
  EXPECT_EQ(g_vui_keybinds_path, (data_dir() / "keybinds.ini").string());
  EXPECT_EQ(g_vui_config_ini_path, (program_dir() / "config.ini").string());
  EXPECT_EQ(tw_test::read_text(data_dir() / "keybinds.ini"), "[p1]\nup=W\n");
  // The player's rebinds stay, even under a newer shipped file.
  tw_test::write_text(data_dir() / "keybinds.ini", std::string("[p1]\nup=I\n"));
  // The player's file is dated an hour back, so a rule that copies the newer file would overwrite
  // it and fail below.
  fs::last_write_time(data_dir() / "keybinds.ini", fs::file_time_type::clock::now() - std::chrono::hours(1));
  zu_vui_set_sidecar_paths(argv0());
  EXPECT_EQ(tw_test::read_text(data_dir() / "keybinds.ini"), "[p1]\nup=I\n");
}

TEST_F(LauncherSessionTest, SourceKindsAndMemcards) {
  // Text is matched without regard to case or outer spaces. An empty text counts as none (0), and
  // whatever is neither none nor keyboard here, "auto" or a GUID, counts as a gamepad (2).
  const std::pair<const char*, int> kinds[] = {{" Keyboard ", 1}, {"NONE", 0}, {"", 0}, {"auto", 2},
                                               {"03000000de280000", 2}};
  for (const auto& [text, kind] : kinds) EXPECT_EQ(TarnwheelV4::launcher_source_from_device(text), kind) << text;

  VantleLauncherCMemcard card{};
  // The stale 7 shows that inspecting a missing file really writes the result instead of leaving
  // the block as it was.
  card.valid = 7;
  // A missing file is still a successful inspection: the return value is 1 and valid is 0. A
  // return of 0 is kept for unusable arguments, the empty path and the null block below.
  EXPECT_EQ(zu_memcard_inspect((data_dir() / "missing.mcd").c_str(), &card), 1);
  EXPECT_EQ(card.valid, 0);
  EXPECT_EQ(card.used_count, 0);
  EXPECT_EQ(zu_memcard_inspect("", &card), 0);
  EXPECT_EQ(zu_memcard_inspect("x", nullptr), 0);

  std::vector<uint8_t> blank(MEMCARD_SIZE);
  memcard_format(blank.data());
  tw_test::write_file(data_dir() / "blank.mcd", blank);
  EXPECT_EQ(zu_memcard_inspect((data_dir() / "blank.mcd").c_str(), &card), 1);
  EXPECT_EQ(card.valid, 1);
  EXPECT_EQ(card.used_count, 0);
  // One save in frame 1 (state 0x51: first block in use).
  blank[128] = 0x51;
  tw_test::write_file(data_dir() / "one.mcd", blank);
  ASSERT_EQ(zu_memcard_inspect((data_dir() / "one.mcd").c_str(), &card), 1);
  EXPECT_EQ(card.used_count, 1);
  // Index 0 stands for the save in frame 1, so the index is one less than the frame number.
  EXPECT_EQ(card.used[0], 1);
  EXPECT_EQ(card.used[1], 0);
}

// ---- What is offered.

TEST_F(LauncherSessionTest, OfferedValues) {
  // A row changes the config or the globals, and its check then looks at the block the window was
  // given.
  struct Case {
    const char* name;
    std::function<void(PsxBootConfig&)> set;
    std::function<void(const VantleLauncherCSettings&)> check;
  };
  // The window width becomes a scale: 1920 gives 4, 640 gives 2, and a width of 0 still gives 1
  // and not 0.
  const Case cases[] = {
      {"width 1920", [](PsxBootConfig&) { g_video_win_w = 1920; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.scale, 4); }},
      {"width 640", [](PsxBootConfig&) { g_video_win_w = 640; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.scale, 2); }},
      {"width 0", [](PsxBootConfig&) { g_video_win_w = 0; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.scale, 1); }},
      {"software unnamed", [](PsxBootConfig&) { g_video_renderer = 0; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.renderer, 1); }},
      {"software named",
       [](PsxBootConfig& c) {
         // Software is offered only when the settings file named a renderer. With the same global
         // and no such mark, the row above offers OpenGL (1).
         g_video_renderer = 0;
         c.settings_renderer_set = 1;
       },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.renderer, 0); }},
      {"vulkan not offered", [](PsxBootConfig& c) { g_video_renderer = 2, c.settings_renderer_set = 1; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.renderer, 1); }},
      {"42:18", [](PsxBootConfig&) { g_video_aspect_num = 42, g_video_aspect_den = 18; },
       [](const VantleLauncherCSettings& s) { EXPECT_EQ(s.aspect, 2); }},
      {"16:10", [](PsxBootConfig&) { g_video_aspect_num = 16, g_video_aspect_den = 10; },
       [](const VantleLauncherCSettings& s) {
         // 16:10 is none of the launcher's choices, so it is offered as 0, which is 4:3. The row
         // above goes by the ratio and not the numbers: 42:18 equals 21:9, so it is offered as 2.
         EXPECT_EQ(s.aspect, 0);
         EXPECT_EQ(s.widescreen, 0);
       }},
      {"16:9", [](PsxBootConfig&) { g_video_aspect_num = 16, g_video_aspect_den = 9; },
       [](const VantleLauncherCSettings& s) {
         EXPECT_EQ(s.aspect, 1);
         // The sum is 2 when both flags are 1.
         EXPECT_EQ(s.widescreen + s.reserved1, 2);
       }},
      {"hotkeys",
       [](PsxBootConfig&) {
         // The values 27, 112 and 1000 are not accepted in their slots and are offered as 1272,
         // 2040 and 1528. The toggle's 1001 passes unchanged.
         g_hotkey_pad_rewind = 27, g_hotkey_pad_save_state_menu = 112;
         g_hotkey_pad_fast_forward = 1000, g_hotkey_pad_fast_forward_toggle = 1001;
       },
       [](const VantleLauncherCSettings& s) {
         EXPECT_EQ(s.shortcut_pad[0], 1272);
         EXPECT_EQ(s.shortcut_pad[1], 2040);
         EXPECT_EQ(s.shortcut_pad[2], 1528);
         EXPECT_EQ(s.shortcut_pad[3], 1001);
       }},
      {"dead zone", [](PsxBootConfig& c) { c.p1_deadzone = 3277, c.p2_deadzone = 0; },
       [](const VantleLauncherCSettings& s) {
         // A dead zone of 3277 on a stick range of 32767 is 10 percent. The launcher works in
         // whole percent, so the exact number is lost here.
         EXPECT_EQ(s.deadzone_pct[0], 10);
         EXPECT_EQ(s.deadzone_pct[1], 0);
       }},
      {"pad name", [](PsxBootConfig& c) { c.p1_device = "03000000de280000", c.p2_device = "auto"; },
       [](const VantleLauncherCSettings& s) {
         EXPECT_STREQ(s.pad_guid[0], "03000000de280000");
         // "auto" names no particular pad, so the GUID stays empty while the source still says
         // gamepad (2).
         EXPECT_STREQ(s.pad_guid[1], "");
         EXPECT_EQ(s.player_source[1], 2);
       }},
      {"cards", [](PsxBootConfig& c) { c.player_data_dir = "/saves"; },
       [](const VantleLauncherCSettings& s) { EXPECT_STREQ(s.memcard_path[1], "/saves/card2.mcd"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change globals, and each must start from the defaults.
    reset_exchange_state();
    PsxBootConfig config;
    c.set(config);
    // A closed launcher is enough here: the wrapper has recorded the offer by then, and nothing is
    // taken back or saved that could reach the next row.
    g_window.answer = 1;
    config.force_launcher = 1;
    run(config);
    ASSERT_EQ(g_window.calls, 1);
    // The script is reused from row to row, so the count goes back to zero to keep the check for
    // one call true.
    g_window.calls = 0;
    c.check(g_window.offered);
  }
}

// ---- What comes back.

TEST_F(LauncherSessionTest, TakenBackValues) {
  // A row prepares the run, edits the block as a player would, and then checks both the config and
  // the settings file that play wrote. The two functions before the check may be empty.
  struct Case {
    const char* name;
    std::function<void(PsxBootConfig&)> before;
    std::function<void(VantleLauncherCSettings&)> edit;
    std::function<void(const PsxBootConfig&, const toml::value&)> check;
  };
  const Case cases[] = {
      {"aspect 16:10 comes back 4:3", [](PsxBootConfig&) { g_video_aspect_num = 16, g_video_aspect_den = 10; },
       {},
       [](const PsxBootConfig&, const toml::value& t) {
         // The player touched nothing, yet 16:10 is replaced: it was offered as 4:3, and the block
         // has no way to carry the old ratio back. Both the file and the running value change.
         EXPECT_EQ(toml::find<std::string>(t, "video", "aspect_ratio"), "4:3");
         EXPECT_EQ(g_video_aspect_num, 4);
       }},
      {"aspect 21:9", {}, [](VantleLauncherCSettings& s) { s.aspect = 2; },
       [](const PsxBootConfig&, const toml::value& t) {
         EXPECT_EQ(toml::find<std::string>(t, "video", "aspect_ratio"), "21:9");
       }},
      {"hotkeys",
       {},
       [](VantleLauncherCSettings& s) {
         // These are the unaccepted values from OfferedValues, now coming from the launcher, and
         // they are replaced on this way as well.
         s.shortcut_pad[0] = 27, s.shortcut_pad[1] = 112, s.shortcut_pad[2] = 1000, s.shortcut_pad[3] = 0;
       },
       [](const PsxBootConfig&, const toml::value&) {
         EXPECT_EQ(g_hotkey_pad_rewind, 1272);
         EXPECT_EQ(g_hotkey_pad_save_state_menu, 2040);
         EXPECT_EQ(g_hotkey_pad_fast_forward, 1528);
         EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 0);
       }},
      {"hotkeys kept",
       {},
       [](VantleLauncherCSettings& s) {
         // Values next to the replaced ones are ordinary choices: 26 instead of 27, 111 instead of
         // 112 and 1001 instead of 1000 all come through unchanged.
         s.shortcut_pad[0] = 26, s.shortcut_pad[1] = 111, s.shortcut_pad[2] = 1001, s.shortcut_pad[3] = 0;
       },
       [](const PsxBootConfig&, const toml::value& t) {
         EXPECT_EQ(g_hotkey_pad_rewind, 26);
         EXPECT_EQ(g_hotkey_pad_save_state_menu, 111);
         EXPECT_EQ(g_hotkey_pad_fast_forward, 1001);
         EXPECT_EQ(toml::find<int>(t, "hotkeys", "rewind_pad"), 26);
       }},
      {"dead zone", [](PsxBootConfig& c) { c.p1_deadzone = 3277; }, {},
       [](const PsxBootConfig& c, const toml::value& t) {
         // The round trip loses one: 3277 is offered as 10 percent, and 10 percent of 32767 is
         // 3276.7, which is kept as 3276.
         EXPECT_EQ(c.p1_deadzone, 3276);
         EXPECT_EQ(toml::find<int>(t, "controller", "deadzone"), 3276);
       }},
      {"movies and load acceleration not kept", {},
       [](VantleLauncherCSettings& s) { s.skip_fmv = 1, s.turbo_loads = 1; },
       [](const PsxBootConfig&, const toml::value& t) {
         // The block carries both switches, but changes to them reach neither the running values
         // nor the file.
         EXPECT_EQ(g_auto_skip_fmv, 0);
         EXPECT_EQ(g_turbo_loads_enabled, 0);
         EXPECT_FALSE(toml::find(t, "video").contains("auto_skip_fmv"));
       }},
      {"gamepad rule", [](PsxBootConfig& c) { c.p1_device = "none", c.p2_device = "03000000de280000"; },
       [](VantleLauncherCSettings& s) {
         // Both players choose a gamepad without naming one. Player 1 had no device and gets the
         // general "gamepad", while player 2 already had a pad's GUID and keeps it.
         s.player_source[0] = s.player_source[1] = 2;
         s.pad_guid[0][0] = s.pad_guid[1][0] = '\0';
       },
       [](const PsxBootConfig& c, const toml::value&) {
         EXPECT_EQ(c.p1_device, "gamepad");
         EXPECT_EQ(c.p2_device, "03000000de280000");
       }},
      {"renderer switched: this run's choice", {}, [](VantleLauncherCSettings& s) { s.renderer = 0; },
       [](const PsxBootConfig& c, const toml::value& t) {
         // The config records the renderer as a choice for this run because it differs from the
         // offered one. In the next row it is left as offered, and launcher_renderer stays at -1.
         EXPECT_EQ(c.launcher_renderer, 0);
         EXPECT_EQ(g_video_renderer, 0);
         EXPECT_EQ(toml::find<std::string>(t, "video", "renderer"), "software");
       }},
      {"renderer left as offered", {}, {},
       [](const PsxBootConfig& c, const toml::value&) {
         EXPECT_EQ(c.launcher_renderer, -1);
         EXPECT_EQ(g_video_renderer, 1);
       }},
      {"keyboard and none", {},
       [](VantleLauncherCSettings& s) { s.player_source[0] = 0, s.player_source[1] = 1; },
       [](const PsxBootConfig& c, const toml::value& t) {
         // Source 0 is written as "none" and source 1 as "keyboard", the reverse of the mapping
         // tested in SourceKindsAndMemcards.
         EXPECT_EQ(c.p1_device, "none");
         EXPECT_EQ(c.p2_device, "keyboard");
         EXPECT_EQ(toml::find<std::string>(t, "controller", "p2_device"), "keyboard");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_exchange_state();
    // The write keeps keys it finds in the file, so the previous row's file must go. Without this
    // the existence check would also pass on an old file.
    fs::remove(settings_file());
    PsxBootConfig config;
    // Calling an empty std::function throws, so the optional step is tested first; play does the
    // same for the edit.
    if (c.before) c.before(config);
    ASSERT_EQ(play(config, c.edit), 0) << err_;
    ASSERT_TRUE(fs::exists(settings_file()));
    const toml::value t = read_toml_file(settings_file());
    c.check(config, t);
  }
}

TEST_F(LauncherSessionTest, PlayWritesBiosAndDiscFiles) {
  host_fixture::Registry reg;
  // An open BIOS is listed and allowed, so a run without a BIOS choice can still settle on an
  // image.
  reg.add(program_dir() / "bios" / "openbios.bin", 1, "openbios", true);
  reg.install();
  s_openbios_allowed = true;
  const fs::path disc = data_dir() / "game.cue";
  tw_test::write_text(disc, std::string("FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
  // Keys the launcher does not show survive its write.
  tw_test::write_text(settings_file(), std::string("[video]\nvsync = \"off\"\n"));
  PsxBootConfig config;
  config.force_launcher = 1;
  g_window.play = [&](VantleLauncherCSettings*, const VantleLauncherCGameInfo*, char* out, size_t size) {
    // The disc choice does not travel in the settings block: the window writes it into the host's
    // buffer, within the size given.
    std::snprintf(out, size, "%s", disc.c_str());
  };
  run(config);
  ASSERT_EQ(g_window.calls, 1);
  const std::string disc_line = tw_test::read_text(data_dir() / "disc.cfg");
  // The line break is part of the check, since the file holds the path as a line of its own.
  EXPECT_NE(disc_line.find("game.cue\n"), std::string::npos) << disc_line;
  EXPECT_EQ(tw_test::read_text(data_dir() / "bios.cfg"), "\n");  // no BIOS choice: the open BIOS
  // The path in the config is relative to the program folder, although the image was registered
  // with its full path.
  EXPECT_STREQ(config.bios_path, "bios/openbios.bin");
  const toml::value t = read_toml_file(settings_file());
  // settings.toml must hold the same path text as disc.cfg, apart from the line break.
  EXPECT_EQ(toml::find<std::string>(t, "disc", "path") + "\n", disc_line);
  // The player's own spelling of the value the launcher keeps stays.
  EXPECT_EQ(toml::find<std::string>(t, "video", "vsync"), "off");
}

TEST_F(LauncherSessionTest, LobbyLaunchSlots) {
  // The hint goes into the launch's seat_count and the count into its player_count; players is
  // what the config already had. The expected slots follow from these together with the host's
  // role.
  struct Case {
    int host_spectates, local, hint, count, players;
    int slots;
  };
  // With both counts at 0 and one configured player there are still 2 slots. A local seat of 3
  // does not raise a player count of 2, and a spectating host with a count of 3 gets 3 slots
  // although the config says 2 players.
  const Case cases[] = {
      {1, 2, 3, 0, 2, 3},  // three-seat spectated match, local seat 2, no seat count
      {0, 1, 0, 0, 1, 2},  {0, 0, 2, 2, 2, 2}, {0, 3, 0, 2, 2, 2}, {1, 0, 0, 3, 2, 3},
  };
  for (const Case& c : cases) {
    VantleLauncherCNetplayLaunch l{};
    l.valid = 1;
    l.host_spectates = c.host_spectates;
    l.local_slot = c.local;
    l.seat_count = c.hint;
    l.player_count = c.count;
    // The 13 bytes are the 12 characters of the address and its terminating null.
    std::memcpy(l.bind, "0.0.0.0:7000", 13);
    PsxBootConfig config;
    config.players = c.players;
    launcher_netplay_from_launch(l, config);
    EXPECT_EQ(config.netplay.slots, c.slots) << c.local << " " << c.hint << " " << c.count;
    EXPECT_EQ(config.netplay.enabled, 1);
    EXPECT_STREQ(config.netplay.bind, "0.0.0.0:7000");
    // A slot that the match does not use has port -1, which cannot be mistaken for a real port
    // number.
    EXPECT_EQ(config.netplay.port_of_slot[8], -1);
  }
}

TEST_F(LauncherSessionTest, SessionBiosMissingAbortsWithoutWriting) {
  // The match demands a retail BIOS, and this test registers no image that could meet it.
  g_lnch_session_bios = "scph1001";
  tw_test::write_text(settings_file(), std::string("[video]\nrenderer = \"software\"\n"));
  PsxBootConfig config;
  // The player starts a lobby match, so the answer is play and the block carries a valid launch.
  const int rc = play(config, [](VantleLauncherCSettings& s) {
    s.netplay_launch.valid = 1;
    s.netplay_launch.local_slot = 1;
  });
  EXPECT_EQ(rc, 2);
  EXPECT_NE(err_.find("tarnwheel: session BIOS scph1001 required but no validated dump found — aborting launch "
                      "(mixed OpenBIOS/SCPH would desync)"),
            std::string::npos)
      << err_;
  // The file is byte for byte the old one, so the BIOS check has to come before the settings are
  // written.
  EXPECT_EQ(tw_test::read_text(settings_file()), "[video]\nrenderer = \"software\"\n");
  // The token is dropped on the failed launch as well, so it cannot bind a later one.
  EXPECT_TRUE(g_lnch_session_bios.empty());
  // Netplay stays off even though the launch in the block was valid.
  EXPECT_EQ(config.netplay.enabled, 0);
}

}  // namespace

namespace {

TEST_F(LauncherSessionTest, BadSidecarsAndUnterminatedTexts) {
  // Both an open and a retail image are registered, so the retail path in bios.cfg is a known
  // image and is passed over because the open BIOS is allowed.
  host_fixture::Registry reg;
  reg.add(program_dir() / "bios" / "openbios.bin", 1, "openbios", true);
  const fs::path retail = data_dir() / "SCPH1001.BIN";
  reg.add(retail, 2, "scph1001", false);
  reg.install();
  s_openbios_allowed = true;
  // disc.cfg names no file; bios.cfg names a retail image while the open
  // BIOS is allowed: neither is pre-selected.
  tw_test::write_text(data_dir() / "disc.cfg", (data_dir() / "gone.cue").string() + "\n");
  tw_test::write_text(data_dir() / "bios.cfg", retail.string() + "\n");
  PsxBootConfig config;
  // The first run is closed, as only the offer matters. The second run uses the same config and
  // answers play.
  g_window.answer = 1;
  config.force_launcher = 1;
  run(config);
  ASSERT_EQ(g_window.calls, 1);
  EXPECT_STREQ(g_window.offered.bios_path, "");
  EXPECT_EQ(g_window.disc_text, "");
  EXPECT_TRUE(config.disc_choice.empty());
  // Texts that fill their arrays to the last byte are cut there.
  g_window.calls = 0;
  const int rc = play(config, [](VantleLauncherCSettings& s) {
    // No terminating null is left in these arrays, so reading them as plain C strings would run on
    // into the fields that follow.
    std::memset(s.netplay_name, 'n', sizeof s.netplay_name);
    std::memset(s.pad_guid[0], 'g', sizeof s.pad_guid[0]);
    // The GUID counts only for a gamepad source; with source 1 the device would become "keyboard".
    s.player_source[0] = 2;
    std::memset(s.memcard_path[0], 'c', sizeof s.memcard_path[0]);
  });
  EXPECT_EQ(rc, 0) << err_;
  // The three lengths checked here, 40, 512 and 64, are where each text has to end.
  EXPECT_EQ(config.p1_device, std::string(40, 'g'));
  EXPECT_EQ(config.card1_path, fs::path(std::string(512, 'c')));
  const toml::value t = read_toml_file(settings_file());
  EXPECT_EQ(toml::find<std::string>(t, "netplay", "player_name"), std::string(64, 'n'));
}

}  // namespace

namespace {

// Analog pads behind the multitap go into game.toml's [controller] table,
// the rest of the file kept; pads forced digital and a closed launcher
// leave the file alone.
TEST_F(LauncherSessionTest, GameTomlGetsTheMultitapAnalogChoice) {
  // The comment, the [game] table and the multitap key are there to show that a write keeps what
  // it does not own.
  const std::string head = "# the game's own file\n[game]\nname = \"Demo\"\n\n[controller]\nmultitap = true\n";
  struct Case {
    const char* name;
    int answer, analog, forced_digital;
    const char* expect;  // the key's value in the file, "-" when absent
  };
  // The closed row edits the block too, so it shows that the edit is dropped along with the
  // answer. With digital pads forced, even an answer of play does not add the key.
  const Case cases[] = {
      {"analog on", 0, 1, 0, "true"},
      {"analog off", 0, 0, 0, "false"},
      {"pads forced digital", 0, 1, 1, "-"},
      {"closed", 1, 1, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = data_dir() / "game.toml";
    // Each row starts from the same file, since an earlier row may have added the key.
    tw_test::write_text(file, head);
    g_force_digital_pads = c.forced_digital;
    PsxBootConfig config;
    const std::string path = file.string();
    config.game_toml = path.c_str();
    config.force_launcher = 1;
    // The script is set up by hand because the play helper fixes the answer at 0, and one row
    // needs a closed launcher.
    g_window = WindowScript();
    g_window.active = true;
    g_window.answer = c.answer;
    const int analog = c.analog;
    g_window.play = [analog](VantleLauncherCSettings* s, const VantleLauncherCGameInfo*, char*, size_t) {
      s->multitap_analog = analog;
    };
    run(config);
    // The switch is a global, so it goes back right after the run, before a failed check can leave
    // the test.
    g_force_digital_pads = 0;
    ASSERT_EQ(g_window.calls, 1);
    if (std::strcmp(c.expect, "-") == 0) {
      // The whole text is compared, so even a rewrite with the same values would fail.
      EXPECT_EQ(tw_test::read_text(file), head);
      continue;
    }
    const toml::value t = read_toml_file(file);
    EXPECT_EQ(toml::find<bool>(t, "controller", "multitap_analog"), std::strcmp(c.expect, "true") == 0);
    EXPECT_TRUE(toml::find<bool>(t, "controller", "multitap"));
    EXPECT_EQ(toml::find<std::string>(t, "game", "name"), "Demo");
    // Parsing drops comments, so the kept comment has to be looked for in the raw text.
    EXPECT_NE(tw_test::read_text(file).find("# the game's own file"), std::string::npos);
  }
}

// A settings.toml that does not parse is set aside as ".bad" at start-up;
// the launcher then offers the defaults, not what the broken file said, and
// Play writes a fresh file beside the kept broken copy.
TEST_F(LauncherSessionTest, BrokenSettingsSetAsideThenAFreshFileOnPlay) {
  // The table header has no closing bracket, which makes the whole file unreadable although the
  // renderer line is well formed.
  const std::string broken = "[video\nrenderer = \"software\"\n";
  tw_test::write_text(settings_file(), broken);
  env_.set("PSX_PORTABLE", "1");
  // HOME points into the test's own folder, so start-up does not read a settings file from the
  // real home.
  env_.set("HOME", (data_dir() / "home").string());
  tw_test::TempDir cwd;
  tw_test::CwdGuard in(cwd.path());
  PsxBootConfig config;
  tw_test::Argv argv({argv0_, "--launcher"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The broken file is set aside while the boot config is resolved, before the launcher session
  // runs. The result 1 means that start-up goes on.
  const int resolved = resolve_boot_config(argv.argc(), argv.argv(), config);
  // The text is not needed, but the capture has to be ended before play starts the next one.
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(resolved, 1) << err;
  EXPECT_NE(err.find("settings.toml has a TOML syntax error"), std::string::npos) << err;
  fs::path bad = settings_file();
  // The += operator appends to the file name, giving settings.toml.bad. With /= the path would
  // name a file inside a folder.
  bad += ".bad";
  ASSERT_EQ(tw_test::read_text(bad), broken);
  // The file is moved and not copied, so the path is free for the fresh file.
  EXPECT_FALSE(fs::exists(settings_file()));

  // The same config goes on into the session, as in a real start.
  ASSERT_EQ(play(config), 0) << err_;
  EXPECT_EQ(g_window.offered.renderer, 1);  // the broken file's "software" is not offered
  const toml::value t = read_toml_file(settings_file());
  EXPECT_EQ(toml::find<std::string>(t, "video", "renderer"), "opengl");
  EXPECT_EQ(tw_test::read_text(bad), broken);
}

// Each player file that cannot be written (a folder stands where it goes)
// says so in one line; the run goes on with the choices.
TEST_F(LauncherSessionTest, AFailedWriteSaysOneLine) {
  host_fixture::Registry reg;
  reg.add(program_dir() / "bios" / "openbios.bin", 1, "openbios", true);
  reg.install();
  s_openbios_allowed = true;
  const fs::path disc = data_dir() / "game.cue";
  tw_test::write_text(disc, std::string("FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
  // Each row blocks one of the three files and names the line expected for it.
  struct Case {
    fs::path blocked;
    std::string line;
  };
  const Case cases[] = {
      {settings_file(), "tarnwheel: could not save settings.toml in the folder " + program_dir().string()},
      {data_dir() / "bios.cfg", "tarnwheel: cannot write " + (data_dir() / "bios.cfg").string()},
      {data_dir() / "disc.cfg", "tarnwheel: cannot write " + (data_dir() / "disc.cfg").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked.string());
    // Clears all three places, because the earlier rows wrote the files that were not blocked in
    // them.
    for (const Case& o : cases) fs::remove_all(o.blocked);
    // The blocking folder has a folder inside it, so it can be neither opened for writing nor
    // removed by a plain delete that would take an empty folder.
    fs::create_directories(c.blocked / "in-the-way");
    PsxBootConfig config;
    config.force_launcher = 1;
    g_window.answer = 0;
    g_window.play = [&](VantleLauncherCSettings*, const VantleLauncherCGameInfo*, char* out, size_t size) {
      std::snprintf(out, size, "%s", disc.c_str());
    };
    // A failed write is not an error of the session; the return code is that of a normal play.
    EXPECT_EQ(run(config), 0) << err_;
    size_t lines = 0;
    // Each search starts one character after the last hit, so repeated lines are counted one by
    // one.
    for (size_t at = err_.find(c.line); at != std::string::npos; at = err_.find(c.line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err_;
    size_t failures = 0;  // and no other file's failure line
    // These are the common beginnings of the failure lines. A total of 1 means that the other two
    // files were written without complaint.
    for (const char* any : {"tarnwheel: cannot write ", "tarnwheel: could not save "})
      for (size_t at = err_.find(any); at != std::string::npos; at = err_.find(any, at + 1)) ++failures;
    EXPECT_EQ(failures, 1u) << err_;
    // The write must not have cleared the obstacle out of its way.
    EXPECT_TRUE(fs::is_directory(c.blocked / "in-the-way"));
    EXPECT_EQ(g_video_renderer, 1);  // the run goes on with the choices
    fs::remove_all(c.blocked);
  }
}

}  // namespace

// ---- Back to the lobby after a lobby-launched match.

namespace {

// Goes through session_return_to_lobby instead of a first start. The session fakes record the
// runtime calls made on the way, and back_to_lobby leaves them in calls_ for the test to check.
class LobbyReturnTest : public LauncherSessionTest {
 protected:
  // One return to the lobby after a lobby match; the window answers
  // `answer` with `edit` applied to the block.
  int back_to_lobby(PsxBootConfig& config, int answer, std::function<void(VantleLauncherCSettings&)> edit) {
    // session_return_to_lobby is given no argument list, so the program name is put into this
    // global first.
    g_lnch_argv0 = argv0();
    // Together these lines set the state at the end of a lobby match: started from the lobby,
    // netplay on, and a return asked for.
    g_netplay_from_lobby = 1;
    config.netplay.enabled = 1;
    psx_request_return_to_lobby();
    g_window.answer = answer;
    g_window.play = [edit](VantleLauncherCSettings* s, const VantleLauncherCGameInfo*, char*, size_t) {
      if (edit) edit(*s);
    };
    // Resetting before recording is switched on leaves just the calls of this one return in the
    // log.
    session_fakes::reset();
    session_fakes::S().record = true;
    CPUState cpu{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = session_return_to_lobby(&cpu, config);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    // The calls are copied out before the reset below.
    calls_ = session_fakes::calls();
    session_fakes::reset();
    return rc;
  }
  std::vector<std::string> calls_;
};

TEST_F(LobbyReturnTest, TheLauncherOpensAtTheLobbyAndItsAnswerMakesTheNextPass) {
  // A row gives the window's answer and what the lobby starts next, then the expected code,
  // netplay switch, output lines and mod calls.
  struct Case {
    const char* name;
    int answer;
    bool new_launch;     // the lobby starts another match
    bool needs_retail;   // ... that the lobby fixed to a retail BIOS this machine lacks
    int rc;              // 1 next pass, 0 the program ends, 2 it ends with status 1
    int netplay;         // the next pass's netplay switch
    const char* out;     // in stdout ("" nothing checked)
    const char* err;     // in stderr ("" nothing checked)
    const char* mods;
  } cases[] = {
      {"another match", 0, true, false, 1, 1, "tarnwheel: rematch from lobby (netplay=1)", "", "clear"},
      {"offline play", 0, false, false, 1, 0, "tarnwheel: rematch from lobby (netplay=0)", "", "commit"},
      {"launcher closed", 1, false, false, 0, 1, "", "", ""},
      {"window failed", 2, false, false, 0, 1, "", "", ""},
      {"no retail BIOS for the match", 0, true, true, 2, 1, "",
       "tarnwheel: rematch session BIOS scph1001 required but no validated dump — aborting", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_window = WindowScript();
    g_window.active = true;
    // The old token must not reach the next match, so each row starts with one set and the
    // window's function checks that it is gone.
    g_lnch_session_bios = "openbios";  // the ended match's token
    PsxBootConfig config;
    const bool launch = c.new_launch, retail = c.needs_retail;
    const int rc = back_to_lobby(config, c.answer, [launch, retail](VantleLauncherCSettings& s) {
      // The ended match's token is gone by the time the launcher shows.
      EXPECT_TRUE(g_lnch_session_bios.empty());
      // Set while the launcher is open, as the token of the new match. No such image is registered
      // here, so the return ends with code 2.
      if (retail) g_lnch_session_bios = "scph1001";
      if (!launch) return;
      s.netplay_launch.valid = 1;
      s.netplay_launch.local_slot = 1;
      std::snprintf(s.netplay_launch.bind, sizeof s.netplay_launch.bind, "0.0.0.0:7001");
    });
    // Code 0 covers both a closed launcher and a window that failed. At a first start a failed
    // window lets the run go on, but here there is no next pass without an answer of play.
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(g_window.calls, 1);
    EXPECT_EQ(g_window.info_return_to_lobby, 1) << "opened at the netplay table";
    // The request is used up by the return; left standing, it would still be pending in the next
    // pass.
    EXPECT_FALSE(psx_return_to_lobby_requested());
    // Offline play switches netplay off for the next pass. In the rows that end the program the
    // switch keeps the 1 of the ended match.
    EXPECT_EQ(config.netplay.enabled, c.netplay);
    if (c.out[0]) {
      EXPECT_NE(out_.find(c.out), std::string::npos) << out_;
    }
    if (c.err[0]) {
      EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
    }
    std::string mods;
    for (const std::string& m : g_window.mod_calls) mods += m;
    // An offline pass commits the player's mods, another match clears them, and a return that ends
    // the program does neither.
    EXPECT_EQ(mods, c.mods);
    // The match's part of the runtime went, the window with it; the debug
    // server and the captures stay for the next pass.
    const std::vector<std::string> stops = {"psx_game_run_stop_hooks", "psx_netplay_shutdown",
                                            "psx_rewind_shutdown",     "memcard_flush_all",
                                            "psx_host_audio_close",    "close_game_window"};
    // The recorded calls are reduced to the stops named above, in the order they were made.
    // Comparing the lists then fails on a missing, repeated or misplaced stop, while unrelated
    // calls do not matter.
    std::vector<std::string> seen;
    for (const std::string& call : calls_)
      if (std::find(stops.begin(), stops.end(), call) != stops.end()) seen.push_back(call);
    // The stops are the same in each row, even when the program ends afterwards, so the match is
    // taken down before the launcher's answer can matter.
    EXPECT_EQ(seen, stops);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "debug_server_shutdown"), 0);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "overlay_capture_write_json"), 0);
    if (c.needs_retail) {
      // The failed match's token is dropped, as it is when a first launch fails for the same
      // reason.
      EXPECT_TRUE(g_lnch_session_bios.empty());
    }
    g_lnch_session_bios.clear();
  }
}

}  // namespace
