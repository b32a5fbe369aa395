// Writing settings.toml and editing game.toml's [controller] table.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>

#include "config/user_settings.h"
#include "tests/support/settings_samples.h"
#include "tests/support/testsupport.h"

using namespace TarnwheelV4;
using tw_test::everything_set;
using tw_test::read_text;
using tw_test::TempDir;
using tw_test::write_text;
namespace fs = std::filesystem;

namespace {

const char kHeader[] =
    "# tarnwheel user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n\n";

std::string saved_text(const UserSettings& s) {
  TempDir dir;
  EXPECT_TRUE(save_user_settings(dir / "settings.toml", s));
  return read_text(dir / "settings.toml");
}

const char kEverythingText[] =
    "[video]\n"
    "renderer          = \"vulkan\"\n"
    "supersampling     = 3\n"
    "window_width      = 1920\n"
    "antialiasing      = false\n"
    "texture_filtering = \"bilinear\"\n"
    "fmv_filter        = \"sharp\"\n"
    "geometry_correction   = true\n"
    "perspective_texturing = true\n"
    "crt_filter        = \"composite\"\n"
    "scanlines         = true\n"
    "scanline_strength = 0.25\n"
    "auto_skip_fmv     = true\n"
    "fast_boot         = true\n"
    "bios_hle          = true\n"
    "fullscreen        = 2\n"
    "low_latency_input = false\n"
    "vsync             = \"adaptive\"\n"
    "frame_interpolation = true\n"
    "frame_interpolation_fps = 144\n"
    "aspect_ratio      = \"16:9\"\n"
    "adaptive_view     = true\n"
    "rewind            = true\n"
    "rewind_depth      = 200\n"
    "rewind_interval   = 4\n"
    "\n[audio]\n"
    "frequency = 48000\n"
    "spu_hq = true\n"
    "\n[hotkeys]\n"
    "rewind_pad = 0\n"
    "save_state_menu_pad = 5\n"
    "fast_forward_pad = 101\n"
    "fast_forward_toggle_pad = 2098151\n"
    "\n[launcher]\n"
    "skip_launcher = true\n"
    "\n[netplay]\n"
    "player_name = \"Rin\"\n"
    "lobby_url = \"wss://lobby.example/ws\"\n"
    "\n[bios]\n"
    "path = \"/opt/bios/SCPH1001.BIN\"\n"
    "\n[disc]\n"
    "path = \"discs/Game (Disc 2).cue\"\n"
    "selected = 2\n"
    "\n[memcard]\n"
    "dir     = \"cards\"\n"
    "card1   = \"cards/a.mcd\"\n"
    "card2   = \"cards/b.mcd\"\n"
    "enable1 = false\n"
    "enable2 = false\n"
    "\n[controller]\n"
    "p1_device = \"keyboard\"\n"
    "p1_mode   = \"digital\"\n"
    "p1_deadzone = 4000\n"
    "p2_device = \"Xbox Controller\"\n"
    "p2_mode   = \"analog\"\n"
    "p2_deadzone = 0\n"
    "p3_device = \"none\"\n"
    "p3_mode   = \"analog\"\n"
    "p3_deadzone = 32767\n"
    "p4_device = \"none\"\n"
    "p4_mode   = \"digital\"\n"
    "p4_deadzone = 3277\n"
    "p5_device = \"PS4\"\n"
    "p5_mode   = \"analog\"\n"
    "p5_deadzone = 100\n"
    "multitap  = false\n"
    "multitap_analog = false\n"
    "deadzone  = 4000\n"
    "\n[localization]\n"
    "language = \"fr\"\n"
    "\n[tolvane_timing]\n"
    "mode = \"custom\"\n"
    "extra_early = 12\n"
    "extra_late = 60\n";

// Python's own TOML reader, independent of ours: prints each document as one
// line of JSON, or fails.
std::vector<std::string> python_reads(const std::vector<fs::path>& files, int* status) {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, json, tomllib\n"
      "for name in sys.argv[1:]:\n"
      "    with open(name, 'rb') as f: doc = tomllib.load(f)\n"
      "    print(json.dumps(doc, sort_keys=True, ensure_ascii=True))\n"};
  for (const fs::path& f : files) argv.push_back(f.string());
  std::string out;
  *status = tw_test::run_program(argv, &out);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

TEST(SettingsWriter, NothingSetWritesOnlyTheFrame) {
  EXPECT_EQ(saved_text(UserSettings{}), std::string(kHeader) + "[video]\n\n[audio]\n");
}

TEST(SettingsWriter, EveryKeyInItsFixedLayoutAndBackAgain) {
  const UserSettings s = everything_set();
  TempDir dir;
  const fs::path file = dir / "sub" / "settings.toml";  // missing folders are made
  ASSERT_TRUE(save_user_settings(file, s));
  EXPECT_EQ(read_text(file), std::string(kHeader) + kEverythingText);
  EXPECT_EQ(load_user_settings(file), s);
}

TEST(SettingsWriter, ValuesWrittenByNameAndRetiredKeysDropped) {
  UserSettings s = everything_set();
  s.vsync = 0;
  s.renderer = 7;
  s.fmv_filter = 9;
  s.crt_filter = -1;
  s.texture_filtering = 4;
  s.turbo_loads_set = true;
  const std::string text = saved_text(s);
  EXPECT_NE(text.find("vsync             = \"immediate\"\n"), std::string::npos);
  EXPECT_NE(text.find("renderer          = \"software\"\n"), std::string::npos);
  EXPECT_NE(text.find("fmv_filter        = \"bicubic\"\n"), std::string::npos);
  EXPECT_NE(text.find("crt_filter        = \"raw\"\n"), std::string::npos);
  EXPECT_NE(text.find("texture_filtering = \"bilinear\"\n"), std::string::npos);
  EXPECT_EQ(text.find("turbo_loads"), std::string::npos);
}

TEST(SettingsWriter, ReadThenSaveRetiresOldKeysInThePlayersFile) {
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  write_text(file,
             "[video]\nvsync = \"vsync\"\nturbo_loads = true\n"
             "[controller]\np2_analog = false\np1_deadzone = 5000\n");
  ASSERT_TRUE(save_user_settings(file, load_user_settings(file)));
  // The player's own lines stay where they are (an old spelling that reads
  // the same included); retired keys go, and what replaces them follows its
  // table.
  EXPECT_EQ(read_text(file),
            "[video]\n"
            "vsync = \"vsync\"\n"
            "[controller]\n"
            "p1_deadzone = 5000\n"
            "p2_mode   = \"digital\"\n"
            "deadzone  = 5000\n");
}

TEST(SettingsWriter, HandEditsSurviveASave) {
  // Comments, unknown keys and tables, blank lines and the player's order:
  // only the launcher's own keys change.
  const std::string before =
      "# my settings\n"
      "\n"
      "[mine]\n"
      "colour = \"teal\"   # kept\n"
      "\n"
      "[video]\n"
      "  # fullscreen first, I like it there\n"
      "  fullscreen = false\n"
      "odd_key = [1, 2,\n"
      "  3]\n"
      "renderer = \"software\"\n"
      "# end of video\n"
      "\n"
      "[[extra]]\n"
      "fullscreen = \"not the launcher's\"\n"
      "\n"
      "[bios]\n"
      "path = \"/old/bios.bin\"\n"
      "# trailing comment";
  struct Case {
    const char* what;
    void (*change)(UserSettings&);
    std::string after;
  } cases[] = {
      {"nothing changed", [](UserSettings&) {}, before},
      {"values changed, a key cleared, keys and a table added",
       [](UserSettings& s) {
         s.fullscreen = 1;
         s.renderer = 1;
         s.bios_path_set = false;
         s.bios_path.clear();
         s.supersampling_set = true, s.supersampling = 2;
         s.disc_path_set = true, s.disc_path = "/games/demo.cue";
       },
       "# my settings\n\n[mine]\ncolour = \"teal\"   # kept\n\n[video]\n  # fullscreen first, I like it there\n"
       "  fullscreen        = 1\nodd_key = [1, 2,\n  3]\nrenderer          = \"opengl\"\n"
       "supersampling     = 2\n# end of video\n\n"
       "[[extra]]\nfullscreen = \"not the launcher's\"\n\n[bios]\n# trailing comment\n"
       "\n[disc]\npath = \"/games/demo.cue\"\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / "settings.toml";
    write_text(file, before);
    UserSettings s = load_user_settings(file);
    c.change(s);
    ASSERT_TRUE(save_user_settings(file, s)) << c.what;
    EXPECT_EQ(read_text(file), c.after) << c.what;
    EXPECT_EQ(load_user_settings(file), s) << c.what;
  }
}

TEST(SettingsWriter, AKeyInAFormNotEditedInPlaceGetsTheRecordsText) {
  // A dotted key the line edit does not see: the file is written from the
  // record rather than left saying something else.
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  write_text(file, "video.renderer = \"software\"\n");
  UserSettings s = load_user_settings(file);
  ASSERT_TRUE(s.renderer_set);
  s.renderer = 1;
  ASSERT_TRUE(save_user_settings(file, s));
  EXPECT_EQ(load_user_settings(file), s);
  EXPECT_EQ(read_text(file).rfind(kHeader, 0), 0u);
}

TEST(SettingsWriter, FloatsStayFloatsAndStringsAreEscaped) {
  const double strengths[] = {1.0, 0.0, 0.5, 1.0 / 3.0, 0.00001};
  const char* const names[] = {"Quote \" and back\\slash", "tab\tnew\nline\r", "bell\x07 del\x7f",
                               "caf\xC3\xA9 \xE2\x98\x85", "C:\\Games\\"};
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  for (double strength : strengths) {
    for (const char* name : names) {
      SCOPED_TRACE(name);
      UserSettings s;
      s.scanline_strength_set = true;
      s.scanline_strength = strength;
      s.player_name_set = true;
      s.player_name = name;
      s.pad_device_set[1] = true;
      s.pad_device[1] = name;
      s.bios_path_set = true;
      s.bios_path = std::string("bios/") + name;
      ASSERT_TRUE(save_user_settings(file, s));
      UserSettings back = load_user_settings(file);
      EXPECT_FALSE(back.parse_failed);
      EXPECT_TRUE(back.scanline_strength_set);
      EXPECT_NEAR(back.scanline_strength, strength, 1e-6);
      EXPECT_EQ(back.player_name, name);
      EXPECT_EQ(back.pad_device[1], name);
      EXPECT_EQ(back.bios_path, s.bios_path);
    }
  }
}

TEST(SettingsWriter, AnIndependentTomlReaderReadsEveryFileWeWrite) {
  if (!tw_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  std::vector<UserSettings> records = {UserSettings{}, everything_set()};
  UserSettings odd;
  odd.player_name_set = true, odd.player_name = "a\"b\\c\x01\x1f\x7f\t\xC3\xA9";
  odd.scanline_strength_set = true, odd.scanline_strength = 1.0;
  odd.disc_path_set = true, odd.disc_path = "C:\\discs\\\"odd\".cue";
  odd.timing_mode_set = true, odd.timing_mode = "easy";
  odd.pad_deadzone_set[0] = true, odd.pad_deadzone[0] = 5000;
  records.push_back(odd);
  UserSettings tiny;
  tiny.scanline_strength_set = true, tiny.scanline_strength = 0.00001;
  records.push_back(tiny);
  UserSettings broken;
  broken.player_name_set = true, broken.player_name = "cut\xC3";
  broken.bios_path_set = true, broken.bios_path = "/bios/\xFF\xFE-scph1001.bin\xED\xA0\x80";
  records.push_back(broken);

  std::vector<fs::path> files;
  for (const UserSettings& s : records) {
    files.push_back(dir / ("settings" + std::to_string(files.size()) + ".toml"));
    ASSERT_TRUE(save_user_settings(files.back(), s));
  }
  int status = 0;
  std::vector<std::string> json = python_reads(files, &status);
  ASSERT_EQ(status, 0) << (json.empty() ? "" : json.back());
  ASSERT_EQ(json.size(), records.size());
  // What Python read is what we meant.
  EXPECT_NE(json[2].find("\"player_name\": \"a\\\"b\\\\c\\u0001\\u001f\\u007f\\t\\u00e9\""),
            std::string::npos)
      << json[2];
  EXPECT_NE(json[2].find("\"path\": \"C:\\\\discs\\\\\\\"odd\\\".cue\""), std::string::npos)
      << json[2];
  EXPECT_NE(json[2].find("\"scanline_strength\": 1.0"), std::string::npos) << json[2];
  EXPECT_NE(json[2].find("\"deadzone\": 5000"), std::string::npos) << json[2];
  EXPECT_NE(json[3].find("\"scanline_strength\": 1e-05"), std::string::npos) << json[3];
}

// TOML is UTF-8 throughout: a byte outside a well-formed sequence must not
// make the whole file unreadable.
TEST(SettingsWriter, MalformedUtf8BecomesReplacementCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
      {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"big\xF4\x90\x80\x80", "big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    UserSettings s;
    s.player_name_set = true, s.player_name = c.in;
    s.disc_path_set = true, s.disc_path = std::string("discs/") + c.in;
    s.renderer_set = true, s.renderer = 0;
    ASSERT_TRUE(save_user_settings(file, s));
    UserSettings back = load_user_settings(file);
    ASSERT_FALSE(back.parse_failed) << read_text(file);
    EXPECT_EQ(back.player_name, c.out);
    EXPECT_EQ(back.disc_path, fs::path(std::string("discs/") + c.out));
    EXPECT_EQ(back.renderer, 0);
  }
}

// A full disk half-way through the write: the old file must survive intact
// and the caller must hear about it.
TEST(SettingsWriter, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  const std::string old_text = "[video]\nrenderer = \"software\"\n";
  write_text(file, old_text);

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = save_user_settings(file, everything_set());
  const bool upserted = upsert_game_toml_controller_bool(file, std::string(100, 'k').c_str(), true);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  EXPECT_FALSE(upserted);
  EXPECT_EQ(read_text(file), old_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "temporary files left behind";

  // A folder that cannot be created is a failure too.
  write_text(dir / "plain", "x");
  EXPECT_FALSE(save_user_settings(dir / "plain" / "settings.toml", UserSettings{}));
}

// A folder the player cannot write: the save says so once, naming the
// folder, and what was chosen is not lost: reading the file in this run gives
// the unsaved choices back, and the next save that lands writes them.
TEST(SettingsWriter, AnUnwritableFolderIsNamedAndItsChoicesWaitForTheNextSave) {
  TempDir dir;
  const fs::path folder = dir / "program";
  write_text(folder, "a file where the folder should be");
  const fs::path file = folder / "settings.toml";

  UserSettings chosen;
  chosen.renderer_set = true, chosen.renderer = 2;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_user_settings(file, chosen));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("tarnwheel: could not save settings.toml in the folder " + folder.string() + " (", 0), 0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("the next save writes it"), std::string::npos) << said;

  // The next change of the run starts from the unsaved choices.
  UserSettings next = load_user_settings(file);
  EXPECT_EQ(next.renderer, 2);
  EXPECT_TRUE(next.renderer_set);
  next.window_width_set = true, next.window_width = 1920;

  fs::remove(folder);
  fs::create_directory(folder);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(save_user_settings(file, next));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string text = read_text(file);
  EXPECT_NE(text.find("renderer          = \"vulkan\""), std::string::npos) << text;
  EXPECT_NE(text.find("window_width      = 1920"), std::string::npos) << text;

  // Saved: the file on disk is what a read gives again.
  write_text(file, "[video]\nrenderer = \"software\"\n");
  EXPECT_EQ(load_user_settings(file).renderer, 0);
}

struct UpsertCase {
  const char* name;
  const char* before;
  const char* key;
  bool value;
  const char* after;
};

TEST(ControllerUpsert, ReplaceInsertAppend) {
  const UpsertCase cases[] = {
      {"no table, no final line feed", "[game]\nname = \"x\"", "multitap_analog", true,
       "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
      {"no table", "[game]\nname = \"x\"\n", "multitap", false,
       "[game]\nname = \"x\"\n\n[controller]\nmultitap = false\n"},
      {"empty file", "", "multitap", true, "\n[controller]\nmultitap = true\n"},
      {"indented line with comment", "[controller]\n  multitap_analog = false # old\nx = 1\n",
       "multitap_analog", true, "[controller]\nmultitap_analog = true\nx = 1\n"},
      {"blanks before =", "[controller]\nmultitap_analog \t  = false\n", "multitap_analog", true,
       "[controller]\nmultitap_analog = true\n"},
      {"insert before trailing blank lines",
       "[controller]\np1_mode = \"analog\"\n# note\n\n\n[video]\nx = 1\n", "multitap_analog",
       false,
       "[controller]\np1_mode = \"analog\"\n# note\nmultitap_analog = false\n\n\n[video]\nx = 1\n"},
      {"empty table", "[controller]\n\n[video]\n", "multitap", true,
       "[controller]\nmultitap = true\n\n[video]\n"},
      {"other table's key and commented key untouched",
       "[video]\nmultitap = true\n[ controller ] # pads\n# multitap = true\nmultitap_analog = true\n",
       "multitap", false,
       "[video]\nmultitap = true\n[ controller ] # pads\n# multitap = true\nmultitap_analog = "
       "true\nmultitap = false\n"},
      {"longer key is another key", "[controller]\nmultitap_analog = true\n", "multitap", true,
       "[controller]\nmultitap_analog = true\nmultitap = true\n"},
      {"CRLF replace comes back as LF", "[controller]\r\nmultitap = true\r\nx = 1\r\n", "multitap",
       false, "[controller]\nmultitap = false\nx = 1\n"},
      {"CRLF insert comes back as LF", "[controller]\r\nx = 1\r\n", "multitap", false,
       "[controller]\nx = 1\nmultitap = false\n"},
      {"CRLF append keeps CRLF", "[game]\r\nx = 1\r\n", "multitap", false,
       "[game]\r\nx = 1\r\n\n[controller]\nmultitap = false\n"},
      {"no final line feed stays so", "[controller]\nx = 1", "multitap", true,
       "[controller]\nx = 1\nmultitap = true"},
  };
  TempDir dir;
  std::vector<fs::path> files;
  for (const UpsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    files.push_back(dir / ("game" + std::to_string(files.size()) + ".toml"));
    write_text(files.back(), c.before);
    EXPECT_TRUE(upsert_game_toml_controller_bool(files.back(), c.key, c.value));
    EXPECT_EQ(read_text(files.back()), c.after);
  }
  if (tw_test::have_program("python3")) {
    int status = 0;
    std::vector<std::string> json = python_reads(files, &status);
    EXPECT_EQ(status, 0) << (json.empty() ? "" : json.back());
  }
}

TEST(ControllerUpsert, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  const fs::path file = dir / "game.toml";
  const std::string text = "[controller]\nmultitap = true\n";
  write_text(file, text);
  EXPECT_FALSE(upsert_game_toml_controller_bool(file, "", true));
  EXPECT_FALSE(upsert_game_toml_controller_bool(file, nullptr, true));
  EXPECT_EQ(read_text(file), text);

  // A [controller] or key the line scan cannot see: the edit would break the file.
  for (const char* hidden : {"controller = { multitap = true }\n[game]\nname = \"x\"\n",
                             "controller.multitap = true\n", "[[controller]]\nx = 1\n",
                             "[controller]\n\"multitap\" = true\n"}) {
    write_text(file, hidden);
    EXPECT_FALSE(upsert_game_toml_controller_bool(file, "multitap", false));
    EXPECT_EQ(read_text(file), hidden);
  }

  // Something we cannot read is never replaced.
  fs::create_directory(dir / "dir.toml");
  EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "dir.toml", "multitap", true));
  EXPECT_TRUE(fs::is_directory(dir / "dir.toml"));

  // A file that was not valid TOML before is edited all the same.
  write_text(file, "[game\nname = 1\n");
  EXPECT_TRUE(upsert_game_toml_controller_bool(file, "multitap", true));
  EXPECT_EQ(read_text(file), "[game\nname = 1\n\n[controller]\nmultitap = true\n");

  // A missing game.toml is created with just the table.
  EXPECT_TRUE(upsert_game_toml_controller_bool(dir / "new.toml", "multitap_analog", false));
  EXPECT_EQ(read_text(dir / "new.toml"), "\n[controller]\nmultitap_analog = false\n");
}
