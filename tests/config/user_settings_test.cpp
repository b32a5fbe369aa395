// Reading settings.toml: every key optional, a bad key costs only itself.
#include "config/user_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <toml.hpp>

#include "tests/support/testsupport.h"

using namespace TarnwheelV4;
using tw_test::TempDir;
using tw_test::write_text;

namespace {

// Follows settings.toml from text to a UserSettings, then checks the small conversion functions
// directly. This helper writes the text into a temporary folder and returns what
// load_user_settings makes of it. Two kinds of flag carry the result: parse_failed speaks for the
// whole file, while a flag ending in _set tells whether a key was given a usable value. A refused
// key leaves its flag false and its default in place, which is why many checks look at both.
UserSettings load_text(const std::string& text) {
  TempDir dir;
  write_text(dir / "settings.toml", text);
  return load_user_settings(dir / "settings.toml");
}

}  // namespace

TEST(UserSettingsRead, MissingEmptyAndBrokenFiles) {
  const UserSettings defaults;
  EXPECT_EQ(load_user_settings(""), defaults);
  // A path that leads nowhere is not a failure: the player simply has no settings yet.
  EXPECT_EQ(load_user_settings("/nonexistent/settings.toml"), defaults);

  UserSettings empty = load_text("");
  EXPECT_FALSE(empty.parse_failed);
  EXPECT_EQ(empty, defaults);

  UserSettings broken = load_text("[video]\nrenderer = \"opengl\"\nthis is not toml\n");
  EXPECT_TRUE(broken.parse_failed);
  // The renderer line is valid and comes before the broken one, yet it must not be kept: a file
  // that fails to parse contributes nothing.
  EXPECT_FALSE(broken.renderer_set);
  // With the flag put back, everything else has to match the defaults.
  broken.parse_failed = false;
  EXPECT_EQ(broken, defaults);

  TempDir dir;  // a folder where the file should be cannot be read
  std::filesystem::create_directory(dir / "settings.toml");
  EXPECT_TRUE(load_user_settings(dir / "settings.toml").parse_failed);
}

// Written out as literals on purpose: a comparison with a default-built UserSettings would follow
// a changed default without a word. KeyRules leans on some of these values too, such as renderer
// 1, scanline strength 0.5 and aspect 4:3.
TEST(UserSettingsRead, DefaultsAreThePlayersFirstRun) {
  const UserSettings s;
  EXPECT_EQ(s.renderer, 1);
  EXPECT_EQ(s.window_width, 1280);
  EXPECT_TRUE(s.antialiasing);
  EXPECT_EQ(s.scanline_strength, 0.5);
  EXPECT_EQ(s.vsync, 1);
  EXPECT_EQ(s.aspect_num, 4);
  EXPECT_EQ(s.aspect_den, 3);
  EXPECT_EQ(s.rewind_depth, 50);
  EXPECT_EQ(s.rewind_interval, 15);
  EXPECT_EQ(s.rewind_pad, 1272);
  EXPECT_EQ(s.save_state_menu_pad, 2040);
  EXPECT_EQ(s.fast_forward_pad, 1528);
  EXPECT_EQ(s.frequency, 44100);
  // The pad arrays count from zero, so index 0 belongs to the p1 keys and index 4 to the p5 keys.
  EXPECT_EQ(s.pad_device[0], "keyboard");
  EXPECT_EQ(s.pad_device[4], "none");
  EXPECT_EQ(s.pad_deadzone[2], 3277);
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.timing_mode, "stock");
}

// Each case: a file, and what the reader must make of it.
struct KeyCase {
  const char* text;
  // The cases pass lambdas taking auto&; this signature makes that a const UserSettings, so a
  // check cannot alter what it looks at.
  std::function<void(const UserSettings&)> check;
};

// An unsuitable value meets one of two fates. It may be refused, as scanline_strength = 1 is for
// being an integer, leaving 0.5 and a false flag. Or it may be replaced and still count as set:
// scanline_strength = 2.5 becomes 1.0, and fullscreen = 3 becomes 0. A change to the reader must
// keep each key on its own side.
TEST(UserSettingsRead, KeyRules) {
  // The frame rate 4294967386 is 2^32 + 90 and would turn into a plausible 90 if cut to 32 bits,
  // so the range has to be checked before narrowing. The nan case matters because nan compares
  // false with both bounds and can slip through a plain clamp.
  const KeyCase cases[] = {
      {"[video]\nrenderer = \"vulkan\"", [](auto& s) { EXPECT_TRUE(s.renderer_set); EXPECT_EQ(s.renderer, 2); }},
      {"[video]\nrenderer = \"Vulkan\"", [](auto& s) { EXPECT_FALSE(s.renderer_set); EXPECT_EQ(s.renderer, 1); }},
      {"[video]\nrenderer = 2", [](auto& s) { EXPECT_FALSE(s.renderer_set); }},
      {"[video]\nsupersampling = 5\nwindow_width = 639", [](auto& s) {
         // Neither value is pulled to the nearest bound: 5 is one above the highest supersampling
         // accepted below, and 639 is too narrow.
         EXPECT_FALSE(s.supersampling_set); EXPECT_FALSE(s.window_width_set); }},
      {"[video]\nsupersampling = 4\nwindow_width = 3840", [](auto& s) {
         EXPECT_EQ(s.supersampling, 4); EXPECT_EQ(s.window_width, 3840); EXPECT_TRUE(s.window_width_set); }},
      // The same range as game.toml's.
      {"[video]\nwindow_width = 7680", [](auto& s) { EXPECT_EQ(s.window_width, 7680); EXPECT_TRUE(s.window_width_set); }},
      {"[video]\nwindow_width = 7681", [](auto& s) { EXPECT_FALSE(s.window_width_set); }},
      {"[video]\nframe_interpolation_fps = 4294967386", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps_set); }},
      {"[video]\nfmv_filter = \"bicubic\"\ncrt_filter = \"trinitron\"\ntexture_filtering = \"bilinear\"", [](auto& s) {
         // Each key has its own numbering: 3 is bicubic for fmv_filter but trinitron for
         // crt_filter.
         EXPECT_EQ(s.fmv_filter, 3); EXPECT_EQ(s.crt_filter, 3); EXPECT_EQ(s.texture_filtering, 1); }},
      {"[video]\nscanline_strength = 2.5", [](auto& s) { EXPECT_TRUE(s.scanline_strength_set); EXPECT_EQ(s.scanline_strength, 1.0); }},
      {"[video]\nscanline_strength = -0.25", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.0); }},
      {"[video]\nscanline_strength = 1", [](auto& s) { EXPECT_FALSE(s.scanline_strength_set); EXPECT_EQ(s.scanline_strength, 0.5); }},
      {"[video]\nscanline_strength = nan", [](auto& s) { EXPECT_FALSE(s.scanline_strength_set); EXPECT_EQ(s.scanline_strength, 0.5); }},
      {"[video]\nfullscreen = true", [](auto& s) { EXPECT_TRUE(s.fullscreen_set); EXPECT_EQ(s.fullscreen, 1); }},
      {"[video]\nfullscreen = 3", [](auto& s) { EXPECT_TRUE(s.fullscreen_set); EXPECT_EQ(s.fullscreen, 0); }},
      {"[video]\nfullscreen = 2", [](auto& s) { EXPECT_EQ(s.fullscreen, 2); }},
      {"[video]\nfullscreen = \"2\"", [](auto& s) { EXPECT_FALSE(s.fullscreen_set); }},
      {"[video]\nvsync = \"vsync\"", [](auto& s) { EXPECT_TRUE(s.vsync_set); EXPECT_EQ(s.vsync, 1); }},
      {"[video]\nvsync = \"off\"", [](auto& s) { EXPECT_EQ(s.vsync, 0); }},
      {"[video]\nvsync = \"adaptive\"", [](auto& s) { EXPECT_EQ(s.vsync, -1); }},
      {"[video]\nframe_interpolation_fps = 60", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps_set); }},
      {"[video]\nframe_interpolation_fps = 0", [](auto& s) { EXPECT_TRUE(s.frame_interpolation_fps_set); }},
      {"[video]\nframe_interpolation_fps = 120", [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 120); }},
      {"[video]\nframe_interpolation_fps = -5", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps_set); }},
      {"[video]\naspect_ratio = \"21:9\"", [](auto& s) {
         EXPECT_TRUE(s.aspect_ratio_set); EXPECT_EQ(s.aspect_num, 21); EXPECT_EQ(s.aspect_den, 9); }},
      {"[video]\naspect_ratio = \"1:1\"", [](auto& s) {
         // The text splits into two good numbers but is not an accepted ratio. Both halves keep
         // their defaults, so the pair is never half replaced.
         EXPECT_FALSE(s.aspect_ratio_set); EXPECT_EQ(s.aspect_num, 4); EXPECT_EQ(s.aspect_den, 3); }},
      {"[video]\nrewind_depth = 125\nrewind_interval = 0", [](auto& s) {
         // The depth snaps to a step: 125 lies halfway between 100 and 150 and goes down, while
         // 126 in the next case goes up to 150. An interval of 0 is raised to 1 and still counts
         // as set.
         EXPECT_EQ(s.rewind_depth, 100); EXPECT_EQ(s.rewind_interval, 1); EXPECT_TRUE(s.rewind_interval_set); }},
      {"[video]\nrewind_depth = 126", [](auto& s) { EXPECT_EQ(s.rewind_depth, 150); }},
      {"[audio]\nfrequency = 22050\nspu_hq = true", [](auto& s) {
         // An unsupported frequency is refused rather than moved to a near one, and the next key
         // in the table is still read.
         EXPECT_FALSE(s.frequency_set); EXPECT_TRUE(s.spu_hq); }},
      {"[audio]\nfrequency = 32040", [](auto& s) { EXPECT_EQ(s.frequency, 32040); }},
      {"[hotkeys]\nrewind_pad = 2098151\nfast_forward_pad = 2098152\nsave_state_menu_pad = -1\nfast_forward_toggle_pad = 105", [](auto& s) {
         // 2098151 is the highest pad code accepted; one more is refused.
         EXPECT_EQ(s.rewind_pad, 2098151); EXPECT_FALSE(s.fast_forward_pad_set);
         EXPECT_FALSE(s.save_state_menu_pad_set); EXPECT_EQ(s.fast_forward_toggle_pad, 105); }},
      {"[netplay]\nplayer_name = \"\"\nlobby_url = \"wss://lobby.example\"", [](auto& s) {
         EXPECT_FALSE(s.player_name_set); EXPECT_EQ(s.lobby_url, "wss://lobby.example"); }},
      {"[disc]\nselected = -4\npath = \"discs/game.cue\"", [](auto& s) {
         // A negative disc number becomes 1 and counts as set, unlike a window width out of range,
         // which is refused.
         EXPECT_TRUE(s.disc_selected_set); EXPECT_EQ(s.disc_selected, 1);
         // The relative path is kept as written, not joined to the folder of settings.toml.
         EXPECT_EQ(s.disc_path, std::filesystem::path("discs/game.cue")); }},
      {"[bios]\npath = \"\"", [](auto& s) { EXPECT_FALSE(s.bios_path_set); }},
      {"[memcard]\ndir = \"cards\"\nenable2 = false", [](auto& s) {
         // The value alone could not tell an explicit false from a missing key; the flag does.
         EXPECT_EQ(s.memcard_dir, std::filesystem::path("cards")); EXPECT_FALSE(s.enable2); EXPECT_TRUE(s.enable2_set); }},
      {"[tolvane_timing]\nmode = \"EASY\"\nextra_early = 60\nextra_late = 61", [](auto& s) {
         // The mode is matched without regard to case and stored in lower case, whereas renderer =
         // "Vulkan" above is refused for its capital. 60 is the last value accepted for these
         // extras.
         EXPECT_EQ(s.timing_mode, "easy"); EXPECT_EQ(s.extra_early, 60); EXPECT_FALSE(s.extra_late_set); }},
      {"[tolvane_timing]\nmode = \"hard\"", [](auto& s) { EXPECT_FALSE(s.timing_mode_set); EXPECT_EQ(s.timing_mode, "stock"); }},
      {"[localization]\nlanguage = \"de\"\n[launcher]\nskip_launcher = true", [](auto& s) {
         EXPECT_EQ(s.language, "de"); EXPECT_TRUE(s.skip_launcher); }},
      {"[video]\nturbo_loads = true", [](auto& s) { EXPECT_TRUE(s.turbo_loads_set); EXPECT_TRUE(s.turbo_loads); }},
      // One bad key spoils nothing else in its table.
      {"[video]\nsupersampling = \"two\"\nwindow_width = 1920\nscanlines = 1\nrewind = true", [](auto& s) {
         EXPECT_FALSE(s.supersampling_set); EXPECT_EQ(s.window_width, 1920);
         // An integer does not pass for a boolean here, though fullscreen takes either kind.
         EXPECT_FALSE(s.scanlines_set); EXPECT_TRUE(s.rewind); }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.text);
    UserSettings s = load_text(c.text);
    // Refused keys must not raise this flag, which is kept for files that cannot be read or parsed
    // at all.
    EXPECT_FALSE(s.parse_failed);
    c.check(s);
  }
}

TEST(UserSettingsRead, ControllerPadsAndSharedDeadZone) {
  // Covers the load alone. The text compared below is the whole output, so neither "hybrid" nor
  // the refused p5_deadzone of 40000 may print anything.
  testing::internal::CaptureStderr();
  UserSettings s = load_text(
      "[controller]\n"
      "p1_mode = \"Digital\"\n"
      "p2_analog = false\n"
      "p2_mode = \"hybrid\"\n"
      "p3_deadzone = 1000\n"
      "p4_analog = false\n"
      "p4_device = \"Xbox Controller\"\n"
      "p5_analog = false\n"
      "p5_mode = \"sideways\"\n"
      "p5_deadzone = 40000\n"
      "deadzone = 5000\n"
      "multitap = false\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: settings.toml [controller] p5_mode: unknown pad mode \"sideways\" ignored\n");
  // 1 stands for analog and 2 for digital. The name is matched without regard to case.
  EXPECT_EQ(s.pad_mode[0], 2);
  EXPECT_EQ(s.pad_mode[1], 1);  // the mode line wins, and hybrid reads as analog
  // p3 has neither a mode nor an analog line, so it stays at analog with its flag unset.
  EXPECT_EQ(s.pad_mode[2], 1);
  EXPECT_FALSE(s.pad_mode_set[2]);
  // Without a mode line, analog = false on its own selects digital.
  EXPECT_EQ(s.pad_mode[3], 2);
  EXPECT_EQ(s.pad_mode[4], 2);  // an unknown mode is refused: the analog line stands
  EXPECT_TRUE(s.pad_mode_set[4]);
  EXPECT_EQ(s.pad_device[3], "Xbox Controller");
  EXPECT_TRUE(s.pad_device_set[3]);
  // Each setting has its own flag: the p1_mode line does not mark p1's device as set.
  EXPECT_FALSE(s.pad_device_set[0]);
  EXPECT_EQ(s.deadzone, 5000);
  // The shared value fills every pad without a usable one of its own. p3 keeps 1000 although the
  // shared line comes later in the file, and p5, whose 40000 was refused, gets 5000 rather than
  // the default 3277.
  EXPECT_EQ(s.pad_deadzone, (std::array<int32_t, 5>{5000, 5000, 1000, 5000, 5000}));
  // Pads filled from the shared line count as set too.
  EXPECT_EQ(s.pad_deadzone_set, (std::array<bool, 5>{true, true, true, true, true}));
  EXPECT_FALSE(s.multitap);
  EXPECT_FALSE(s.multitap_analog_set);
}

// The one kind of bad content here that leaves as an exception: a known table name holding a plain
// value is neither ignored nor turned into parse_failed, so callers have to be ready for
// toml::type_error.
TEST(UserSettingsRead, KnownTableThatIsNotATableThrows) {
  TempDir dir;
  write_text(dir / "settings.toml", "video = 3\n");
  EXPECT_THROW(load_user_settings(dir / "settings.toml"), toml::type_error);
  // Unknown top-level values are simply ignored.
  write_text(dir / "settings.toml", "colour = 3\n[video]\nrenderer = \"software\"\n");
  EXPECT_EQ(load_user_settings(dir / "settings.toml").renderer, 0);
}

TEST(UserSettingsConversions, AspectRatio) {
  // A leading space or plus sign is tolerated, as in " 16:+9", but nothing may follow the second
  // number. Ratios are not reduced: 160:90 equals 16:9 and is still refused. A number too big for
  // an int is a plain false, not an exception.
  struct Case {
    const char* text;
    bool ok;
    int num, den;
  } cases[] = {
      {"16:9", true, 16, 9},  {"21:9", true, 21, 9},  {"4:3", true, 4, 3},
      {"32:9", true, 32, 9},  {" 16:+9", true, 16, 9}, {"1:1", false, 0, 0},
      {"33:9", false, 0, 0},  {"160:90", false, 0, 0}, {"16:9 ", false, 0, 0},
      {":9", false, 0, 0},    {"16:", false, 0, 0},    {"169", false, 0, 0},
      {"16:9:1", false, 0, 0}, {"x:9", false, 0, 0},   {"99999999999:9", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither number can come from an accepted ratio, so finding -7 afterwards shows that a
    // refused text left both outputs untouched.
    int num = -7, den = -7;
    EXPECT_EQ(parse_aspect_ratio(c.text, &num, &den), c.ok);
    EXPECT_EQ(num, c.ok ? c.num : -7);
    EXPECT_EQ(den, c.ok ? c.den : -7);
  }
}

TEST(UserSettingsConversions, PadModes) {
  EXPECT_EQ(pad_mode_from_string("ANALOG", 0), 1);
  EXPECT_EQ(pad_mode_from_string("Digital", 0), 2);
  // The second argument is the fallback for unknown names and comes back as given, even when it is
  // no mode at all.
  EXPECT_EQ(pad_mode_from_string("neither", 7), 7);
  try {
    // Hybrid is a known name that game.toml may not use, so it throws instead of yielding the
    // fallback.
    pad_mode_from_string("Hybrid", 1);
    // Reached only when nothing was thrown.
    FAIL() << "hybrid must not be selectable in game.toml";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                 "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
  }
  // The reader for settings.toml accepts the same word and takes it as analog, 1, not as the
  // fallback 2.
  EXPECT_EQ(pad_mode_from_settings_string("HYBRID", 2), 1);
  EXPECT_EQ(pad_mode_from_settings_string("digital", 1), 2);
  EXPECT_EQ(pad_mode_from_settings_string("", 5), 5);
  EXPECT_STREQ(pad_mode_to_string(2), "digital");
  // 0 also reads as analog, so turning a mode into text and back may change the number.
  EXPECT_STREQ(pad_mode_to_string(0), "analog");
  EXPECT_STREQ(pad_mode_to_string(1), "analog");
}
