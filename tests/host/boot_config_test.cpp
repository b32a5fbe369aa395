// The boot configuration as tables of command lines, environments and the
// files beside the program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/startup/player_data.h"
#include "host/platform/psx_paths.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Common start of the game configs used here. It ends inside [recompiler], so a test that needs
// another [game] key inserts it ahead of that header.
const std::string kGameHead =
    "[game]\nname = \"Test Game\"\nid = \"SLUS-99901\"\nexe = \"MAIN.EXE\"\n"
    "load_address = \"80010000\"\ntext_size = \"2000\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

// A program folder in a temporary tree: the working folder, argv[0] and HOME
// all point into it, and it is a portable install so nothing is written
// outside it.
class BootConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(dir_.path());
    env_.set("HOME", (dir_ / "home").string());
    env_.set("PSX_PORTABLE", "1");
    // Cleared so that the shell running the tests cannot change a result; a test that needs one of
    // these sets it itself.
    for (const char* v : {"PSX_HEADLESS", "PSX_FRAME_INTERPOLATION_FPS", "PSX_FRAME_INTERPOLATION",
                          "PSX_VSYNC", "PSX_LOW_LATENCY_INPUT", "PSX_SMOOTH_60FPS", "PSX_IDLE_SKIP",
                          "PSX_OVERLAY_REGION_FLOOR", "APPIMAGE"})
      env_.unset(v);
    // The boot code writes results into these globals as well as into config, so each test begins
    // from known values instead of what the previous test left.
    g_headless = false;
    g_video_renderer = 1;
    g_frame_interpolation = g_frame_interpolation_fps = 0;
    // The first three values are also the fallbacks that the hotkey test expects for codes that
    // are not valid.
    g_hotkey_pad_rewind = 1272;
    g_hotkey_pad_save_state_menu = 2040;
    g_hotkey_pad_fast_forward = 1528;
    g_hotkey_pad_fast_forward_toggle = 0;
    psx_set_cli_player_data_dir({});
  }
  void TearDown() override {
    // The directory override is process-wide and would carry over into the next test. The guard on
    // the working folder is dropped here, before dir_ is destroyed with the fixture.
    psx_set_cli_player_data_dir({});
    cwd_.reset();
  }

  // Runs resolve_boot_config with argv[0] in the program folder; stdout and
  // stderr of the call are kept.
  int resolve(const std::vector<std::string>& args, PsxBootConfig& config) {
    std::vector<std::string> words = {(dir_ / "tarnwheel").string()};
    words.insert(words.end(), args.begin(), args.end());
    // The words live in a member because config holds C strings that the tests read after the call
    // and that may point into argv. The next resolve replaces them, so an older config should not
    // be read after it.
    argv_.emplace(words);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is 1 when start-up may go on and 0 when it has to stop.
    const int rc = resolve_boot_config(argv_->argc(), argv_->argv(), config);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  // The tables are appended as they are, so they have to begin with a header of their own or their
  // keys would end up in [recompiler].
  void game_toml(const std::string& tables) {
    fs::create_directory(dir_ / ".git");
    write_text(dir_ / "game.toml", kGameHead + tables);
  }

  // Declared first and so destroyed last, after the guards that depend on it.
  TempDir dir_;
  EnvGuard env_;
  // Optional so that the guard can start in SetUp and end in TearDown instead of living as long as
  // the fixture object.
  std::optional<CwdGuard> cwd_;
  std::optional<Argv> argv_;
  // Text of the latest resolve call only; each call overwrites both.
  std::string out_, err_;
};

// One command line and the fields it must produce. A renderer or debug_port of -1 means that no
// usable value was given, which keeps 0 free as a real value for both.
struct ScanCase {
  std::vector<std::string> args;
  std::string bios;  // "" : the default stays
  int renderer;
  int debug_port;
  int netplay_enabled;
  int delay;
  std::string err;  // expected stderr
};

TEST(BootConfigScan, OptionsValuesAndIgnoredWords) {
  const std::string positional =
      "tarnwheel: ignoring unexpected positional argument after BIOS selection: ";
  // An option takes the next word even when the value is useless: bogus is spent on --renderer, so
  // x.bin and not bogus becomes the BIOS. Ports must be plain digits, which rules out " 80" and
  // "+80" although strtol would read both, and 65536 is one past the top. A --net-delay with a
  // value also turns netplay on; without one it changes nothing.
  const std::vector<ScanCase> cases = {
      {{"--bios", "b.bin"}, "b.bin", -1, -1, 0, 2, ""},
      {{"b.bin"}, "b.bin", -1, -1, 0, 2, ""},
      {{"a.bin", "c.bin"}, "a.bin", -1, -1, 0, 2, positional + "c.bin\n"},
      {{"--bios", "a.bin", "c.bin"}, "a.bin", -1, -1, 0, 2, positional + "c.bin\n"},
      {{"--renderer", "bogus", "x.bin"}, "x.bin", -1, -1, 0, 2, ""},
      {{"--renderer", "software"}, "", 0, -1, 0, 2, ""},
      {{"--renderer", "opengl"}, "", 1, -1, 0, 2, ""},
      {{"--renderer", "vulkan"}, "", 2, -1, 0, 2, ""},
      {{"--debug-port", "4000"}, "", -1, 4000, 0, 2, ""},
      {{"--debug-port", "0"}, "", -1, 0, 0, 2, ""},
      {{"--debug-port", "65536"}, "", -1, -1, 0, 2,
       "tarnwheel: ignoring --debug-port 65536 (not a port number 0..65535)\n"},
      {{"--debug-port", "-1"}, "", -1, -1, 0, 2,
       "tarnwheel: ignoring --debug-port -1 (not a port number 0..65535)\n"},
      {{"--debug-port", "99999999999999999999"}, "", -1, -1, 0, 2,
       "tarnwheel: ignoring --debug-port 99999999999999999999 (not a port number 0..65535)\n"},
      {{"--debug-port", "abc"}, "", -1, -1, 0, 2, "tarnwheel: ignoring --debug-port abc (not a port number 0..65535)\n"},
      {{"--debug-port", "123abc"}, "", -1, -1, 0, 2,
       "tarnwheel: ignoring --debug-port 123abc (not a port number 0..65535)\n"},
      {{"--debug-port", ""}, "", -1, -1, 0, 2, "tarnwheel: ignoring --debug-port  (not a port number 0..65535)\n"},
      {{"--debug-port", " 80"}, "", -1, -1, 0, 2, "tarnwheel: ignoring --debug-port  80 (not a port number 0..65535)\n"},
      {{"--debug-port", "+80"}, "", -1, -1, 0, 2, "tarnwheel: ignoring --debug-port +80 (not a port number 0..65535)\n"},
      {{"--net-delay", "3"}, "", -1, -1, 1, 3, ""},
      {{"--netplay"}, "", -1, -1, 1, 2, ""},
      {{"--net-delay"}, "", -1, -1, 0, 2, ""},  // no value: ignored silently
      {{"--bios"}, "", -1, -1, 0, 2, ""},
      {{"--unknown", "--bios", "z.bin", "--game"}, "z.bin", -1, -1, 0, 2, ""},
  };
  for (const ScanCase& c : cases) {
    PsxBootConfig config;
    std::vector<std::string> words = {"tarnwheel"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Argv argv(words);
    testing::internal::CaptureStderr();
    boot_config_scan_args(argv.argc(), argv.argv(), config);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string where = ::testing::PrintToString(c.args);
    // An empty bios in the row stands for no selection: the default path stays and both flags stay
    // 0. The flags rise together here because the scan sees nothing but the command line; a path
    // from settings.toml sets only bios_set.
    EXPECT_EQ(config.bios_path, c.bios.empty() ? std::string("bios/openbios.bin") : c.bios) << where;
    EXPECT_EQ(config.bios_from_cli, c.bios.empty() ? 0 : 1) << where;
    EXPECT_EQ(config.bios_set, c.bios.empty() ? 0 : 1) << where;
    EXPECT_EQ(config.renderer, c.renderer) << where;
    EXPECT_EQ(config.debug_port, c.debug_port) << where;
    EXPECT_EQ(config.netplay.enabled, c.netplay_enabled) << where;
    EXPECT_EQ(config.netplay.delay, c.delay) << where;
    // No row sets the bind address or the session id, so these show that the defaults survive
    // turning netplay on.
    EXPECT_STREQ(config.netplay.bind, "0.0.0.0:7777") << where;
    EXPECT_EQ(config.netplay.session_id, 1u) << where;
    EXPECT_EQ(err, c.err) << where;
  }
}

TEST(BootConfigScan, NetplayTextsAndFlags) {
  const std::string long_bind(100, 'b');
  Argv argv({"tarnwheel", "--net-bind", long_bind, "--net-peer", "10.0.0.2:7000", "--net-slot",
             "1", "--net-input-player", "x", "--net-session-id", "4294967295", "--window-title",
             "My Title", "--launcher", "--no-launcher"});
  PsxBootConfig config;
  boot_config_scan_args(argv.argc(), argv.argv(), config);
  // An address that is too long is cut to its first 63 characters rather than rejected.
  EXPECT_EQ(std::string(config.netplay.bind), long_bind.substr(0, 63));
  EXPECT_STREQ(config.netplay.peer, "10.0.0.2:7000");
  EXPECT_EQ(config.netplay.slot, 1);
  EXPECT_EQ(config.netplay.input_player, 0);  // no number reads as 0
  // The largest unsigned 32-bit value, which a conversion through a signed 32-bit integer could
  // not hold.
  EXPECT_EQ(config.netplay.session_id, 4294967295u);
  // There is no --netplay among the words; the other net options are enough to turn it on.
  EXPECT_EQ(config.netplay.enabled, 1);
  EXPECT_STREQ(config.window_title, "My Title");
  // Opposite launcher switches are both recorded; the scan does not choose between them.
  EXPECT_EQ(config.force_launcher, 1);
  EXPECT_EQ(config.skip_launcher, 1);
}

TEST_F(BootConfig, PathsWithBlanksTakeTheLongestExistingJoin) {
  // Both names exist, so stopping at the first word would also give a real file; the longer join
  // has to win.
  write_text(dir_ / "my", "");
  write_text(dir_ / "my bios image.bin", "");
  const std::string base = (dir_ / "my").string();
  {
    PsxBootConfig config;
    // The words are joined with single blanks. "my bios" does not exist, so the search must go on
    // past a missing join to reach "my bios image.bin", and it ends at --game, which is still read
    // as an option.
    Argv argv({"tarnwheel", "--bios", base, "bios", "image.bin", "--game", "/elsewhere/g.toml"});
    boot_config_scan_args(argv.argc(), argv.argv(), config);
    EXPECT_EQ(config.bios_path, base + " bios image.bin");
    EXPECT_STREQ(config.game_toml, "/elsewhere/g.toml");
  }
  {
    // Neither the first half nor the join exists: the first half is the
    // value and the rest is a positional argument after the BIOS.
    PsxBootConfig config;
    const std::string nope = (dir_ / "nope").string();
    Argv argv({"tarnwheel", "--bios", nope, "half.bin", "--disc", "d.cue"});
    testing::internal::CaptureStderr();
    boot_config_scan_args(argv.argc(), argv.argv(), config);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarnwheel: ignoring unexpected positional argument after BIOS selection: half.bin\n");
    EXPECT_EQ(config.bios_path, nope);
    EXPECT_STREQ(config.disc_path, "d.cue");
  }
  {
    // Only the first half exists: it wins and the join stops before "--".
    PsxBootConfig config;
    // "my" exists and "my x" does not, so --bios takes one word and x is left over.
    Argv argv({"tarnwheel", "--disc", base, "--bios", base, "x"});
    testing::internal::CaptureStderr();
    boot_config_scan_args(argv.argc(), argv.argv(), config);
    // Only ends the capture, which gtest requires before another can start; the text does not
    // matter here.
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(config.disc_path, base.c_str());
    EXPECT_EQ(config.bios_path, base);
  }
}

TEST_F(BootConfig, HeadlessSwitchFromTheEnvironment) {
  // The text is read as a number where it is one, so 00 is off just like 0. Empty is off too,
  // while a word such as yes is on.
  const struct {
    const char* value;
    int headless;
  } cases[] = {{"0", 0}, {"", 0}, {"yes", 1}, {"1", 1}, {"00", 0}};
  for (const auto& c : cases) {
    env_.set("PSX_HEADLESS", c.value);
    // Put back by hand, because the row with 1 would otherwise leave its value for the row with
    // 00.
    g_headless = false;
    PsxBootConfig config;
    ASSERT_EQ(resolve({}, config), 1);
    EXPECT_EQ(g_headless, c.headless) << c.value;
    // A headless run must skip the launcher as well, so the two values go together.
    EXPECT_EQ(config.skip_launcher, c.headless) << c.value;
  }
}

TEST_F(BootConfig, FrameInterpolationRateFromTheEnvironment) {
  // The file asks for 144 in every row, so a result of 0 shows that a refused environment value
  // does not fall back to the file.
  game_toml("[video]\nframe_interpolation = true\nframe_interpolation_fps = 144\n");
  // The rows put the lower limit at 90: 89 and 60 give 0, and so do 0 and -5.
  const struct {
    const char* value;
    int fps;
  } cases[] = {{"60", 0}, {"0", 0}, {"120", 120}, {"-5", 0}, {"89", 0}, {"90", 90}};
  for (const auto& c : cases) {
    env_.set("PSX_FRAME_INTERPOLATION_FPS", c.value);
    PsxBootConfig config;
    ASSERT_EQ(resolve({"--game", (dir_ / "game.toml").string()}, config), 1) << err_;
    EXPECT_EQ(g_frame_interpolation_fps, c.fps) << c.value;
    EXPECT_EQ(g_frame_interpolation, 0) << c.value;  // mod-owned
    EXPECT_NE(out_.find("tarnwheel: Frame interpolation is mod-owned for this title; ignoring the "
                        "legacy Settings value\n"),
              std::string::npos);
  }
}

TEST_F(BootConfig, HotkeyPadCodesKeepOnlyValidValues) {
  // The rows sit on the edges of the accepted ranges: 26 passes and 27 does not, 100 and 111 pass
  // while 99 and 112 do not, and 1001 passes where 1000 fails. Zero is a value of its own and is
  // kept, not replaced by the fallback.
  const struct {
    int code, fallback, want;
  } table[] = {{1000, 1272, 1272}, {1001, 1272, 1001}, {27, 1272, 1272}, {0, 1272, 0},
               {26, 2040, 26},     {99, 2040, 2040},   {100, 1528, 100}, {111, 1528, 111},
               {112, 1528, 1528},  {-3, 0, 0},         {1, 0, 1}};
  for (const auto& t : table)
    EXPECT_EQ(hotkey_pad_code_or_default(t.code, t.fallback), t.want) << t.code;

  // The same rule applied through settings.toml: 1000 and 27 fall back to 1272 and 1528, while
  // 1001 and 0 are kept.
  write_text(dir_ / "settings.toml",
             "[hotkeys]\nrewind_pad = 1000\nsave_state_menu_pad = 1001\nfast_forward_pad = 27\n"
             "fast_forward_toggle_pad = 0\n");
  PsxBootConfig config;
  ASSERT_EQ(resolve({}, config), 1);
  EXPECT_EQ(g_hotkey_pad_rewind, 1272);
  EXPECT_EQ(g_hotkey_pad_save_state_menu, 1001);
  EXPECT_EQ(g_hotkey_pad_fast_forward, 1528);
  EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 0);
}

TEST_F(BootConfig, DiscSelectionClampsToTheGamesDiscs) {
  fs::create_directory(dir_ / ".git");
  std::string head = kGameHead;
  // The key has to land in [game], so it goes in ahead of the next header.
  head.insert(head.find("[recompiler]"), "discs = [\"Disc One.cue\", \"Disc Two.cue\"]\n");
  write_text(dir_ / "game.toml", head);
  // Selection counts from 1: 9 is cut back to the last of the two discs and a missing setting
  // gives 1. A path is matched to the list by file name without regard to case, so DISC TWO.cue
  // gives index 2 while the choice keeps the player's spelling.
  const struct {
    std::string settings;
    int index;
    std::string choice;
  } cases[] = {
      {"[disc]\nselected = 9\n", 2, "Disc Two.cue"},
      {"[disc]\nselected = 1\n", 1, "Disc One.cue"},
      {"", 1, "Disc One.cue"},
      {"[disc]\npath = \"/media/DISC TWO.cue\"\n", 2, "DISC TWO.cue"},
  };
  for (const auto& c : cases) {
    // The empty row leaves an empty settings file rather than none, and that too has to give the
    // defaults.
    write_text(dir_ / "settings.toml", c.settings);
    PsxBootConfig config;
    ASSERT_EQ(resolve({"--game", (dir_ / "game.toml").string()}, config), 1) << err_;
    EXPECT_EQ(config.disc_index, c.index) << c.settings;
    EXPECT_EQ(config.disc_choice.filename().string(), c.choice) << c.settings;
    ASSERT_EQ(config.discs.size(), 2u);
  }
}

TEST_F(BootConfig, ThePlayersDiscBeatsTheGamesDefault) {
  fs::create_directory(dir_ / ".git");
  std::string head = kGameHead;
  head.insert(head.find("[recompiler]"), "disc = \"default.cue\"\n");
  write_text(dir_ / "game.toml", head);
  // The disc files are created because a disc.cfg entry that names nothing is passed over, as the
  // last row shows.
  write_text(dir_ / "default.cue", "");
  write_text(dir_ / "elsewhere" / "picked.cue", "");
  write_text(dir_ / "elsewhere" / "settings.cue", "");
  const std::string picked = (dir_ / "elsewhere" / "picked.cue").string();
  const std::string in_settings = (dir_ / "elsewhere" / "settings.cue").string();
  // Each source names a different file, so the file name alone tells which one won: disc.cfg beats
  // settings.toml, and both beat the default in game.toml.
  const struct {
    const char* what;
    std::string disc_cfg, settings;
    std::vector<std::string> args;
    std::string choice;
  } cases[] = {
      {"the game's default alone", "", "", {}, "default.cue"},
      {"settings.toml over the default", "", "[disc]\npath = \"" + in_settings + "\"\n", {}, "settings.cue"},
      {"disc.cfg over the default", picked + "\n", "", {}, "picked.cue"},
      {"disc.cfg over settings.toml", picked + "\n", "[disc]\npath = \"" + in_settings + "\"\n", {}, "picked.cue"},
      {"a disc.cfg naming nothing is passed over", (dir_ / "gone.cue").string() + "\n", "", {}, "default.cue"},
  };
  for (const auto& c : cases) {
    // Both files go first, since an empty text in a row means no file at all. Removing a file that
    // is not there is no error.
    fs::remove(dir_ / "disc.cfg");
    fs::remove(dir_ / "settings.toml");
    if (!c.disc_cfg.empty()) write_text(dir_ / "disc.cfg", c.disc_cfg);
    if (!c.settings.empty()) write_text(dir_ / "settings.toml", c.settings);
    std::vector<std::string> args = {"--game", (dir_ / "game.toml").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PsxBootConfig config;
    ASSERT_EQ(resolve(args, config), 1) << err_;
    EXPECT_EQ(config.disc_choice.filename().string(), c.choice) << c.what;
  }
}

TEST_F(BootConfig, BrokenSettingsFileIsSetAsideAndIgnored) {
  // The unclosed header makes the whole file invalid TOML. Start-up still succeeds, and the text
  // is kept under another name for the player to repair.
  write_text(dir_ / "settings.toml", "[video\nrenderer = \"software\"\n");
  PsxBootConfig config;
  ASSERT_EQ(resolve({}, config), 1);
  EXPECT_FALSE(fs::exists(dir_ / "settings.toml"));
  EXPECT_EQ(read_text(dir_ / "settings.toml.bad"), "[video\nrenderer = \"software\"\n");
  // Later broken copies never replace an earlier one: they are numbered.
  for (const char* name : {"settings.toml.bad.1", "settings.toml.bad.2"}) {
    // The name is written into the text, so the read below shows which copy ended up where.
    write_text(dir_ / "settings.toml", std::string("[audio\n# ") + name + "\n");
    PsxBootConfig again;
    ASSERT_EQ(resolve({}, again), 1);
    EXPECT_FALSE(fs::exists(dir_ / "settings.toml"));
    EXPECT_EQ(read_text(dir_ / name), std::string("[audio\n# ") + name + "\n");
    // Adding 18 skips "settings.toml.bad." and leaves the number, 1 or 2, so the message has to
    // give the full path of the numbered copy.
    EXPECT_NE(err_.find(fs::path(g_lnch_settings_path).string() + ".bad." + (name + 18) + "\n"),
              std::string::npos)
        << err_;
  }
  EXPECT_EQ(read_text(dir_ / "settings.toml.bad"), "[video\nrenderer = \"software\"\n");
  write_text(dir_ / "settings.toml", "[video\nrenderer = \"software\"\n");
  // Opens a gap: .bad, .bad.2 and .bad.9 remain. The next copy has to take .bad.1 and not a number
  // past the highest.
  fs::rename(dir_ / "settings.toml.bad.1", dir_ / "settings.toml.bad.9");
  PsxBootConfig again;
  ASSERT_EQ(resolve({}, again), 1);
  EXPECT_TRUE(fs::exists(dir_ / "settings.toml.bad.1")) << "the first free number is taken";
  // Written again because the last call moved the file away. With 1 and 2 taken, this copy becomes
  // .bad.3.
  write_text(dir_ / "settings.toml", "[video\nrenderer = \"software\"\n");
  PsxBootConfig last;
  ASSERT_EQ(resolve({}, last), 1);
  EXPECT_EQ(g_video_renderer, 1);  // nothing from the broken file
  const std::string bad = fs::path(g_lnch_settings_path).string() + ".bad.3";
  EXPECT_EQ(err_,
            "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it "
            "were ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken file "
            "was preserved as:\n" +
                bad +
                "\n\nFix the syntax error and restore the file, or set your options again from "
                "the launcher (a fresh settings.toml will be written).\n");
}

TEST_F(BootConfig, CommandLineBeatsSettingsWhichBeatGameToml) {
  // Settings and game config overlap only on the renderer, so the other values show which file
  // they came from: scale and title from the game, BIOS and card paths from the settings.
  game_toml("[video]\nrenderer = \"software\"\nsupersampling = 2\n[runtime]\nwindow_title = \"Game T\"\n");
  write_text(dir_ / "settings.toml",
             "[video]\nrenderer = \"vulkan\"\n[bios]\npath = \"/bios/from-settings.bin\"\n"
             "[memcard]\ncard1 = \"/cards/one.mcd\"\n");
  {
    PsxBootConfig config;
    ASSERT_EQ(resolve({"--game", (dir_ / "game.toml").string()}, config), 1) << err_;
    // Settings ask for Vulkan (2) and the game for software (0), yet the result is 1: settings
    // outrank the game, and a refused choice drops to OpenGL instead of back to the game's own
    // value.
    EXPECT_EQ(g_video_renderer, 1);  // Vulkan is not offered by this game
    EXPECT_NE(out_.find("tarnwheel: settings requested Vulkan, but this game does not offer "
                        "Vulkan in the launcher; using OpenGL.\n"),
              std::string::npos);
    EXPECT_EQ(g_video_scale, 2);
    EXPECT_EQ(config.title, "Game T");
    EXPECT_STREQ(config.bios_path, "/bios/from-settings.bin");
    EXPECT_EQ(config.bios_set, 1);
    EXPECT_EQ(config.bios_from_cli, 0);
    EXPECT_EQ(config.card1_path, "/cards/one.mcd");
    EXPECT_EQ(config.game_id, "SLUS-99901");
    EXPECT_NE(out_.find("tarnwheel: loaded game config " + (dir_ / "game.toml").string() +
                        " (Test Game, SLUS-99901)\n"),
              std::string::npos);
  }
  {
    // Neither level exists yet, so the call has to create the parent as well.
    const fs::path saves = dir_ / "saves" / "here";
    PsxBootConfig config;
    ASSERT_EQ(resolve({"--game", (dir_ / "game.toml").string(), "--bios", "/bios/cli.bin",
                       "--memcard-dir", saves.string()},
                      config),
              1)
        << err_;
    EXPECT_STREQ(config.bios_path, "/bios/cli.bin");
    EXPECT_EQ(config.player_data_dir, saves);
    // The card path from settings.toml no longer applies once --memcard-dir names the folder.
    EXPECT_TRUE(config.card1_path.empty());
    EXPECT_TRUE(fs::is_directory(saves));
    // Compared only if a folder is reported at all; an empty answer is accepted here.
    if (!psx_user_data_dir(nullptr).empty()) {
      EXPECT_EQ(psx_user_data_dir(nullptr), saves);
    }
    EXPECT_NE(out_.find("tarnwheel: CLI writable-state directory = " + saves.string() +
                        "\ntarnwheel: player data in " + saves.string() + "\n"),
              std::string::npos);
  }
  {
    // Without a game.toml the settings renderer is taken as it is.
    fs::remove(dir_ / "game.toml");
    write_text(dir_ / "settings.toml", "[video]\nrenderer = \"software\"\n");
    PsxBootConfig config;
    ASSERT_EQ(resolve({}, config), 1);
    EXPECT_EQ(g_video_renderer, 0);
    // With no game config to supply a name, the title falls back to the product title.
    EXPECT_EQ(config.title, psx_product_title);
  }
}

TEST_F(BootConfig, StartUpFailuresReturnZeroWithTheirLine) {
  {
    // Unlike broken settings, which are set aside, a broken config named with --game stops
    // start-up.
    write_text(dir_ / "broken.toml", "[game\n");
    PsxBootConfig config;
    EXPECT_EQ(resolve({"--game", (dir_ / "broken.toml").string()}, config), 0);
    // With position 0, rfind can match only at the very start, so this checks the beginning of the
    // line and leaves the wording of the cause open.
    EXPECT_EQ(err_.rfind("tarnwheel: failed to load --game " + (dir_ / "broken.toml").string() +
                             ": ",
                         0),
              0u)
        << err_;
  }
  {
    // A plain file where a folder is needed makes the creation fail whatever rights the user has,
    // so the test also holds for root.
    write_text(dir_ / "file", "");
    const fs::path under = dir_ / "file" / "cards";
    PsxBootConfig config;
    EXPECT_EQ(resolve({"--memcard-dir", under.string()}, config), 0);
    EXPECT_EQ(err_.rfind("tarnwheel: cannot create --memcard-dir " + under.string() + ": ", 0), 0u)
        << err_;
  }
}

TEST(BootConfigNames, OptionsFileKeepsAPlainName) {
  // Replacement goes byte by byte: "../../" becomes six underscores, so the name cannot lead out
  // of its folder, and the two bytes of the accented letter become two. Letters, digits and the
  // dash stay as they are, and an empty id gives the name "game".
  const struct {
    std::string id, file;
  } table[] = {{"SLUS-99901", "SLUS-99901.options"},
               {"", "game.options"},
               {"../../etc/x", "______etc_x.options"},
               {"a b.c\xc3\xa9/", "a_b_c___.options"}};
  for (const auto& t : table) EXPECT_EQ(game_options_file_name(t.id), t.file) << t.id;
}

}  // namespace
