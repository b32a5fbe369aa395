// The launcher run in a real window (Xvfb, Mesa): the scripted automation
// and its screenshots, the pixels of the view router, the entry function's
// results and the event routing into captures, each run in a child process
// by the launcher driver.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/launcher/window/test_pad.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;
using tw_test::read_text;

namespace {

// Runs the launcher under scripts, environment switches and per-frame hooks, then checks what it
// left behind: result codes, printed lines, screenshots and binding files. Each case starts from
// opts(), which ties the run to the fixture's X server and temporary folder, and passes through
// run_launcher, so hooks execute in a forked child and can report back just by printing. Cases
// that use the entry function expect 1 after a normal close, while those with backend_only see the
// loop's own result, 2. Pixel checks rely on the 1100x880 window and on theme colours computed in
// the parent.
class LauncherRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no case starts without a
  // display.
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  Options opts(const std::string& script = "") {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    // An empty script leaves the variable unset instead of setting it to an empty string.
    if (!script.empty()) o.env.push_back({"LNG_SCRIPT", script});
    return o;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Xvfb x_{1280, 1024};
  TempDir dir_;
};

// The search resumes one character after each hit, so overlapping matches count as well.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The frame (1-based) whose present follows the first line holding needle.
int frame_of(const std::string& err, const std::string& needle) {
  const size_t at = err.find(needle);
  if (at == std::string::npos) return -1;
  return count_of(err.substr(0, at), "[test] present ") + 1;
}

struct Rgb {
  int r, g, b;
};
// Expects 0xRRGGBB with the top byte zero, since the red part is shifted but not masked.
Rgb rgb(uint32_t v) { return {int(v >> 16), int((v >> 8) & 255), int(v & 255)}; }
// Theme channels run from 0 to 1; adding 0.5 rounds to the nearest step, so 0.5 becomes 128.
Rgb of(const LauncherColor& c) { return {int(c.r * 255 + 0.5f), int(c.g * 255 + 0.5f), int(c.b * 255 + 0.5f)}; }
// The tolerance applies to each channel separately, not to the sum of the differences.
bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
std::string str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

}  // namespace

// ---- Scripted automation.

TEST_F(LauncherRun, ScriptShotsOnItsFrameAndClosesAfter) {
  const std::string shot = path("a.png");
  const Outcome r = run_launcher(opts("view:settings;wait:30;shot:" + shot + ";quit"));
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("[dbg] script: 4 commands\n"), std::string::npos) << r.err;
  // The view command takes frame 1, the wait itself frame 2 and its 30 held frames 3 to 32, which
  // puts the shot on 33 and the quit on 34.
  EXPECT_EQ(frame_of(r.err, "[dbg] shot -> " + shot + " (1100x880)\n"), 33) << r.err;
  EXPECT_EQ(r.value("presents"), "34");
  EXPECT_EQ(r.value("settings_changed"), "0");
  EXPECT_EQ(r.value("out_path"), "<untouched>");
  const Picture p = load_png(shot);
  ASSERT_EQ(p.w, 1100);
  ASSERT_EQ(p.h, 880);
  // The settings view: its only top-bar control is "< Back", right-aligned.
  const Rgb frame = of(launcher_theme_for_system("psx").frame);
  // x is 974, 8 pixels inside a button that spans 966 to 1076. The second probe, at 742, is where
  // the first of three dashboard buttons would start (342 = 3 * 110 + 2 * 6), so it must not show
  // the frame colour.
  EXPECT_TRUE(near(rgb(p.at(1076 - 110 + 8, 47)), frame, 3)) << str(rgb(p.at(1076 - 110 + 8, 47)));
  EXPECT_FALSE(near(rgb(p.at(1076 - 342 + 8, 47)), frame, 3));
}

TEST_F(LauncherRun, ScriptLimitsSeparatorsAndBadCommands) {
  // An empty smoke string leaves LNG_SMOKE_FRAMES unset. An empty lines list is a check of its
  // own: stderr must then hold no "[dbg]" text at all.
  struct Case {
    const char* what;
    std::string script;
    std::string smoke;
    int presents;
    std::vector<std::string> lines;
    int unknown_lines;
  };
  std::string seventy;
  for (int i = 1; i <= 70; ++i) seventy += "bogus" + std::to_string(i) + ";";
  const std::string huge = "wait:0;" + std::string(5000, 'x');
  // With 70 commands the first 64 are kept and fail one per frame, and the run closes by itself on
  // frame 65. The refused script counts 7 characters of "wait:0;" plus 5000. Bad arguments to
  // known commands are not reported as unknown; they still use up one frame each, hence 6 presents
  // for 6 commands.
  const Case cases[] = {
      {"70 commands", seventy, "", 65, {"[dbg] script: 64 commands\n", "unknown command: bogus64\n"}, 64},
      {"separators only", " ;  ;;\t; ", "3", 3, {}, 0},
      // Too long to hold whole: refused, and the smoke limit ends the run.
      {"5000 characters", huge, "3", 3, {"[dbg] script refused: 5007 characters"}, 0},
      {"bad numbers", "wait:zz;player:-4;capbtn:x;size:axb;click:1;quit", "", 6, {"[dbg] script: 6 commands\n"}, 0},
      {"negative smoke limit: none", "quit", "-5", 1, {"[dbg] script: 1 commands\n"}, 0},
      {"smoke limit with a tail", "", "2x", 2, {}, 0},
  };
  for (const Case& c : cases) {
    Options o = opts(c.script);
    if (!c.smoke.empty()) o.env.push_back({"LNG_SMOKE_FRAMES", c.smoke});
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(r.value("presents"), std::to_string(c.presents)) << c.what;
    for (const std::string& l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << c.what << ": " << l;
    EXPECT_EQ(count_of(r.err, "[dbg] unknown command: "), c.unknown_lines) << c.what;
    if (c.lines.empty()) {
      EXPECT_EQ(r.err.find("[dbg]"), std::string::npos) << c.what;
    }
  }
}

TEST_F(LauncherRun, ScriptSizesKeysAndFailedShots) {
  // The folder "missing" is never created, so the last shot has nowhere to go and must be reported
  // as failed without stopping the script before its quit.
  const std::string a = path("a.png"), b = path("b.png"), bad = path("missing/c.png");
  // A size with a zero side must leave the window alone, which the first shot proves by still
  // being 1100x880. The wait after the valid size gives the window frames to take its new size
  // before the second shot.
  Options o = opts("view:mods;size:0x600;shot:" + a + ";size:900x700;wait:2;shot:" + b +
                   ";key:NoSuchKey;frob;shot:" + bad + ";quit");
  o.backend_only = true;
  const Outcome r = run_launcher(o);
  EXPECT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.value("view"), "0");  // no script name reaches the mods view
  EXPECT_NE(r.err.find("[dbg] shot -> " + a + " (1100x880)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + b + " (900x700)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] unknown key: NoSuchKey\n"), std::string::npos);
  EXPECT_NE(r.err.find("[dbg] unknown command: frob\n"), std::string::npos);
  EXPECT_NE(r.err.find("[dbg] shot FAILED -> " + bad + "\n"), std::string::npos);
  EXPECT_EQ(load_png(a).w, 1100);
  const Picture pb = load_png(b);
  EXPECT_EQ(pb.w, 900);
  EXPECT_EQ(pb.h, 700);
}

// ---- Pixels of the view router.

TEST_F(LauncherRun, BackdropRuleAndScanlinesByPalette) {
  struct Case {
    const char* code;
    bool scanlines;
  } cases[] = {{"psx", false}, {"snes", true}};
  for (const Case& c : cases) {
    const std::string shot = path(std::string(c.code) + ".png");
    Options o = opts("wait:2;shot:" + shot + ";quit");
    const std::string code = c.code;
    // The record holds a plain pointer, so the hook assigns string literals, which outlive it,
    // rather than a pointer into the captured string.
    o.setup = [code](TestGame& g) { g.info.system_code = code == "psx" ? "psx" : "snes"; };
    const Outcome r = run_launcher(o);
    ASSERT_EQ(r.rc, 1) << r.err;
    const Picture p = load_png(shot);
    ASSERT_EQ(p.h, 880) << c.code;
    const LauncherTheme t = launcher_theme_for_system(c.code);
    // Rows of a scanline period at the left edge, where only the backdrop is.
    auto row_sum = [&](int y) {
      const Rgb v = rgb(p.at(4, y));
      return v.r + v.g + v.b;
    };
    // 880 * 0.42 is 369.6, cut to 369, which is already a multiple of 3, so y0 is 369 and the rows
    // probed are 369 to 372.
    const int band = static_cast<int>(880 * 0.42f);
    const int y0 = band - band % 3;  // a scanline row when they are on
    if (c.scanlines) {
      // With scanlines, rows 369 and 372 must be darker than their neighbours by more than 2 in
      // the channel sum, while 370 and 371 between them must match exactly.
      EXPECT_LT(row_sum(y0), row_sum(y0 + 1) - 2) << c.code;
      EXPECT_LT(row_sum(y0 + 3), row_sum(y0 + 2) - 2) << c.code;
      EXPECT_EQ(row_sum(y0 + 1), row_sum(y0 + 2)) << c.code;
    } else {
      for (int y = y0; y < y0 + 3; ++y) EXPECT_TRUE(near(rgb(p.at(4, y)), of(t.bg_band), 2)) << c.code << " y " << y;
      EXPECT_TRUE(near(rgb(p.at(4, 879)), of(t.bg), 2)) << str(rgb(p.at(4, 879)));
      // Guards the two checks above: if the band and the background were within the tolerance of
      // each other, both would pass whichever colour was drawn.
      EXPECT_FALSE(near(of(t.bg), of(t.bg_band), 2));
    }
    // The header rule: a 2-pixel line near accent2 at its left end, fading
    // to the right.
    int rule_y = -1;
    // Stops at the first row that matches, so rule_y is the top row found; it stays -1 when no row
    // from 50 to 139 comes close.
    for (int y = 50; y < 140 && rule_y < 0; ++y) {
      const Rgb v = rgb(p.at(40, y));
      if (near(v, of(t.accent2), 40)) rule_y = y;
    }
    ASSERT_GE(rule_y, 0) << c.code;
    // Both ends are read from the same row, so the drop in blue is the fade along the line and not
    // a change of row.
    const Rgb left = rgb(p.at(40, rule_y)), right = rgb(p.at(1070, rule_y));
    EXPECT_GT(left.b, right.b + 80) << str(left) << " " << str(right);
  }
}

TEST_F(LauncherRun, DashboardTopBarAndClickToSettings) {
  // Static because the record keeps its address, and so that the hook can use it without a
  // capture.
  static VantleLauncherCModProvider provider{};
  const std::string before = path("dash.png"), after = path("settings.png");
  // The click lands in the middle of the leftmost button: 734 + 55 = 789 across and 30 + 17 = 47
  // down.
  Options o = opts("wait:1;shot:" + before + ";click:789,47;wait:2;shot:" + after + ";quit");
  o.setup = [](TestGame& g) {
    g.info.credits_text = "Made by the tests.";
    g.info.mod_provider = &provider;
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 1) << r.err;
  const Rgb frame = of(launcher_theme_for_system("psx").frame);
  const Picture d = load_png(before), s = load_png(after);
  ASSERT_EQ(d.w, 1100);
  ASSERT_EQ(s.w, 1100);
  // Three buttons of 110 x 34, 6 apart, ending at the content edge (1076),
  // 6 pixels below the header's top (24).
  const int starts[3] = {734, 850, 966};
  for (int x0 : starts) {
    // The three heights lie near the top, middle and bottom of a button that spans 30 to 64. The
    // misses below probe the 6-pixel gap to its left and the strip above it, so one wide bar of
    // the frame colour would fail.
    for (int y : {33, 47, 60}) EXPECT_TRUE(near(rgb(d.at(x0 + 6, y)), frame, 3)) << x0 << "," << y << str(rgb(d.at(x0 + 6, y)));
    EXPECT_FALSE(near(rgb(d.at(x0 - 3, 47)), frame, 3)) << x0;
    EXPECT_FALSE(near(rgb(d.at(x0 + 6, 26)), frame, 3)) << x0;
  }
  // Where a fourth button would start, one step further left.
  EXPECT_FALSE(near(rgb(d.at(734 - 116 + 6, 47)), frame, 3));
  // After the click only "< Back" is left, at the right.
  EXPECT_TRUE(near(rgb(s.at(966 + 6, 47)), frame, 3));
  EXPECT_FALSE(near(rgb(s.at(734 + 6, 47)), frame, 3));
  EXPECT_FALSE(near(rgb(s.at(850 + 6, 47)), frame, 3));
}

// ---- Entry function.

TEST_F(LauncherRun, EntryResults) {
  {
    Options o = opts();
    // No script here, so the frame limit is what ends the run.
    o.env.push_back({"LNG_SMOKE_FRAMES", "3"});
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.value("presents"), "3");
    EXPECT_EQ(r.value("settings_changed"), "0");
    EXPECT_EQ(r.value("out_path"), "<untouched>");
    EXPECT_EQ(r.value("relaunch_ok"), "0");
  }
  {
    Options o = opts();
    // The driver turns an empty display into one that cannot be opened, so the entry has to give
    // up with 2 before any frame is presented.
    o.display.clear();
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.value("presents"), "0");
    EXPECT_EQ(r.value("settings_changed"), "0");
  }
  struct Case {
    std::string relaunch;
    int ok;
  } cases[] = {{"/opt/game/product", 1}, {"", 0}};
  for (const Case& c : cases) {
    Options o = opts();
    // The loop is replaced and returns 3 at once, which leaves the entry's handling of that result
    // as the thing under test. An empty relaunch path still returns 3 but offers no program to
    // start, and the media path is handed back even though no such file exists.
    o.wrap_backend_relaunch = true;
    o.relaunch_path = c.relaunch;
    o.initial_media = "/nowhere/disc.cue";
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_EQ(r.value("relaunch_ok"), std::to_string(c.ok));
    EXPECT_EQ(r.value("relaunch"), c.relaunch);
    EXPECT_EQ(r.value("out_path"), "/nowhere/disc.cue");
  }
}

TEST_F(LauncherRun, BootTimingSwitchAndMarks) {
  // When both variables have a value the PSX_ one decides: "0" beats "1" and "2" beats "0". An
  // empty PSX_ value does not switch the marks off, so the other variable's "1" still counts.
  struct Case {
    const char* psx;  // null: unset
    const char* lng;
    bool on;
  } cases[] = {{"0", "1", false}, {"", "1", true}, {"2", "0", true}};
  for (const Case& c : cases) {
    Options o = opts();
    o.env.push_back({"LNG_SMOKE_FRAMES", "2"});
    if (c.psx) o.env.push_back({"PSX_LAUNCHER_BOOT_TIMING", c.psx});
    if (c.lng) o.env.push_back({"LNG_BOOT_TIMING", c.lng});
    const Outcome r = run_launcher(o);
    ASSERT_EQ(r.rc, 1) << r.err;
    if (!c.on) {
      EXPECT_EQ(r.err.find("[boot-timing]"), std::string::npos) << r.err;
      continue;
    }
    std::vector<std::string> marks;
    std::istringstream in(r.err);
    std::string line;
    while (std::getline(in, line)) {
      double delta = -1, total = -1;
      int used = 0;
      // The %n conversion is not counted in sscanf's result, so 2 means both numbers were read. A
      // non-zero used shows that the text after the second number matched too, and it is the
      // offset where the label begins.
      if (sscanf(line.c_str(), "[boot-timing] +%lf ms  total %lf ms  %n", &delta, &total, &used) != 2 || !used)
        continue;
      if (marks.empty()) {
        // The first mark opens the clock: its delta is its total (no figure on
        // how long that took, which a loaded machine stretches).
        EXPECT_GE(delta, 0.0) << line;
        EXPECT_EQ(delta, total) << line;
      }
      marks.push_back(line.substr(static_cast<size_t>(used)));
    }
    const std::vector<std::string> want = {"vui:run_window:enter", "vui:platform_open:begin",
                                           "vui:platform_open:window+gl_ready", "vui:model+binds_ready",
                                           "vui:backend_run:begin", "vui:imgui_gl_ready",
                                           "vui:textures_loaded", "vui:fonts_built", "vui:first_swap"};
    // Compares the whole list, so a missing, repeated or reordered mark fails; the run has two
    // frames, yet the first swap may be marked once only.
    EXPECT_EQ(marks, want);
  }
}

// ---- Event routing into captures (the loop on the test's own model).

TEST_F(LauncherRun, KeyAndHotkeyCapturesWriteTheBindingFiles) {
  {
    Options o = opts("player:0;capbtn:6;key:Z;wait:1;quit");
    o.backend_only = true;
    o.after = [](LauncherModel* m) { printf("capturing=%d\n", m->capturing); };
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 2) << r.err;
    const std::string kb = read_text(dir_ / "keybinds.ini");
    // Cuts out player 1's section up to the next player's, or to the end of the file, so that a
    // match in another section cannot satisfy the checks.
    const size_t p1 = kb.find("[player1]"), p2 = kb.find("[player2]");
    ASSERT_NE(p1, std::string::npos) << kb;
    const std::string player1 = kb.substr(p1, p2 == std::string::npos ? std::string::npos : p2 - p1);
    EXPECT_NE(player1.find("cross     = Z\n"), std::string::npos) << player1;
    // Giving Z to cross must leave square without a key in the same section.
    EXPECT_NE(player1.find("square    = None\n"), std::string::npos) << player1;
  }
  {
    Options o = opts("caphk:4;key:F9;wait:1;quit");
    o.backend_only = true;
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(read_text(dir_ / "config.ini").find("Turbo = F9"), std::string::npos) << read_text(dir_ / "config.ini");
  }
}

TEST_F(LauncherRun, CaptureEscapeModifiersAndCloseMidCapture) {
  // The state string is printed by the after hook once the loop has ended, so it shows which
  // captures were still open at the close.
  struct Case {
    const char* what;
    std::string script;
    std::function<void(LauncherModel*)> before;
    std::function<void(int, LauncherModel*)> on_frame;
    int rc;
    std::string state;  // capturing, hotkey, camera after the run
    int presents;       // 0: not checked
  } cases[] = {
      {"escape closes every capture", "wait:1;key:escape;wait:1;quit",
       [](LauncherModel* m) {
         // Opens all three kinds of capture at once, so that a single Escape has to close each of
         // them.
         launcher_model_begin_capture(m, 3);
         m->hotkey_capture = 1;
         m->camera_capture = 1;
       },
       nullptr, 2, "0,0,0", 0},
      {"ctrl alone stores no hotkey", "caphk:4;key:Left Ctrl;wait:1;quit", nullptr, nullptr, 2, "0,1,0", 0},
      {"a close mid-capture ends after the frame", "capbtn:6;wait:200", nullptr,
       [](int frame, LauncherModel*) {
         // The hook runs while frame 3 is being drawn, after which the loop still presents that
         // frame and one more, hence 4 presents. The script's long wait makes sure that the close,
         // and not the script's end, stops the run with the capture still open.
         if (frame != 3) return;
         SDL_Event e{};
         e.type = SDL_QUIT;
         SDL_PushEvent(&e);
       },
       2, "1,0,0", 4},
  };
  for (const Case& c : cases) {
    Options o = opts(c.script);
    o.backend_only = true;
    o.before = c.before;
    o.on_frame = c.on_frame;
    o.after = [](LauncherModel* m) {
      printf("state=%d,%d,%d\n", m->capturing, m->hotkey_capture, m->camera_capture);
      fflush(stdout);
    };
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.err;
    EXPECT_EQ(r.value("state"), c.state) << c.what;
    if (c.presents) {
      EXPECT_EQ(r.value("presents"), std::to_string(c.presents)) << c.what;
    }
  }
  // Ctrl alone left config.ini without a Turbo chord.
  if (std::filesystem::exists(dir_ / "config.ini")) {
    const std::string cfg = read_text(dir_ / "config.ini");
    EXPECT_EQ(cfg.find("Turbo ="), std::string::npos) << cfg;
  }
}

namespace {

// Written by the frame hook in the child, so the parent's copy stays 0.
int g_in_lobby = 0;
int in_lobby_slot(void*) { return g_in_lobby; }

}  // namespace

TEST_F(LauncherRun, LobbyFollowUpBackButtonsAndDialogOrder) {
  // The lobby slot turns on at frame 2 and off at frame 6; each frame
  // prints the view the previous frame left.
  {
    static VantleLauncherCNetplayCallbacks table{};
    table.in_lobby = in_lobby_slot;
    Options o = opts("wait:8;quit");
    o.backend_only = true;
    o.setup = [](TestGame& g) {
      g.info.netplay_available = 1;
      g.info.netplay = &table;
    };
    o.on_frame = [](int frame, LauncherModel* m) {
      // Printed before the flag changes and before the frame is drawn. The flag set in frame 2
      // therefore shows as view 7 at frame 3, and the flag cleared in frame 6 shows as view 3 at
      // frame 7.
      printf("view_before_%d=%d\n", frame, m->view);
      g_in_lobby = frame >= 2 && frame < 6;
    };
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.value("view_before_2"), "0");
    EXPECT_EQ(r.value("view_before_3"), "7");
    EXPECT_EQ(r.value("view_before_6"), "7");
    EXPECT_EQ(r.value("view_before_7"), "3");
  }
  // "< Back" at the right of the header (966..1076, 30..64): from the
  // sign-in page to the mode page, from there to the dashboard, and from
  // the lobby browser to the mode page.
  {
    // All three clicks hit the same spot, because the back button sits at the same place on each
    // page. The waits let the new view be drawn before the next click.
    Options o = opts("wait:1;click:1020,47;wait:2;click:1020,47;wait:2;view:netplay;wait:2;click:1020,47;wait:2;quit");
    o.backend_only = true;
    o.before = [](LauncherModel* m) { m->view = 9; };
    o.on_frame = [](int frame, LauncherModel* m) {
      // Keeps the last view across frames so that only changes are printed. Starting at -1 makes
      // the first frame print the view the run began with.
      static int last = -1;
      if (m->view != last) printf("views=%d\n", m->view);
      last = m->view;
      (void)frame;
    };
    const Outcome r = run_launcher(o);
    std::string seen;
    // Skips the 6 characters of "views=" and takes the rest of the line, which turns the printed
    // changes into one string in order. A wrong stop on the way shows up as well as a wrong end.
    for (size_t at = r.out.find("views="); at != std::string::npos; at = r.out.find("views=", at + 1))
      seen += r.out.substr(at + 6, r.out.find('\n', at) - at - 6) + " ";
    EXPECT_EQ(seen, "9 8 0 3 8 ") << r.err;
  }
  // The footer, then the dialogs in their fixed order, once per frame; the
  // Transfer Pak dialog only with Transfer Pak slots.
  const std::string order =
      "draw_footer,draw_setup_wizard_modal,draw_bios_switch_modal,draw_bios_play_modal,draw_pgo_modal,"
      "draw_fmv_timing_modal,draw_file_browser_modal,draw_skip_launcher_modal,draw_netplay_player_modal,"
      "draw_network_settings_modal,draw_netplay_host_modal,draw_join_lobby_modal,draw_netplay_direct_modal,"
      "draw_netplay_automatch_modal,draw_moderation_modal,draw_netplay_report_modal,draw_restore_defaults_modal";
  for (int tpak : {0, 2}) {
    Options o = opts("wait:3;quit");
    o.backend_only = true;
    o.setup = [tpak](TestGame& g) { g.info.tpak_ports = tpak; };
    // Records frame 2 alone, so the list holds one frame's calls and a dialog drawn twice in it
    // would show.
    o.on_frame = [](int frame, LauncherModel*) { g_record_calls = frame == 2; };
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.value("calls"), tpak ? order + ",draw_tpak_modal" : order) << tpak;
  }
}

// ---- Virtual pads (SDL's virtual game controllers).

namespace {

// Null until a test attaches a pad; press() does nothing while it is null.
SDL_Joystick* g_vpad = nullptr;

// A virtual game controller with every button and axis, its joystick held
// open so the test can press it; player 1 plays on it.
void attach_pad(LauncherModel* m) { g_vpad = attach_test_pad(m); }

// Presses the buttons (in order, one per frame from frame `at`), then
// releases them all two frames later.
std::function<void(int, LauncherModel*)> press(std::vector<int> buttons, int at) {
  // Captures by value because the returned function outlives the arguments. For two buttons from
  // frame 3, the first goes down in frame 3, the second in 4, and both are released in frame 7,
  // where i reaches 2 + 2. Nothing is released in between, so the buttons overlap as a chord
  // needs.
  return [buttons, at](int frame, LauncherModel*) {
    if (!g_vpad) return;
    const int i = frame - at;
    if (i >= 0 && i < static_cast<int>(buttons.size()))
      SDL_JoystickSetVirtualButton(g_vpad, buttons[static_cast<size_t>(i)], 1);
    if (i == static_cast<int>(buttons.size()) + 2)
      for (int b : buttons) SDL_JoystickSetVirtualButton(g_vpad, b, 0);
  };
}

}  // namespace

TEST_F(LauncherRun, VirtualPadCaptures) {
  // In stored, "pad_ini" asks for a mapping section in input.ini, an empty string asks for none,
  // and a number asks for none and is also compared with the stored shortcut. A capturing value of
  // "1" means the press was refused and the capture is still waiting.
  struct Case {
    const char* what;
    std::function<void(LauncherModel*)> begin;
    std::vector<int> buttons;
    std::string capturing;  // after the run
    std::string stored;     // pad_binds[0][target] or shortcut_pad[0]
  } cases[] = {
      {"cross takes A", [](LauncherModel* m) { launcher_model_begin_pad_capture(m, 6); }, {SDL_CONTROLLER_BUTTON_A},
       "0", "pad_ini"},
      {"up refuses A", [](LauncherModel* m) { launcher_model_begin_pad_capture(m, 0); }, {SDL_CONTROLLER_BUTTON_A},
       "1", ""},
      {"up takes the D-pad's up", [](LauncherModel* m) { launcher_model_begin_pad_capture(m, 0); },
       {SDL_CONTROLLER_BUTTON_DPAD_UP}, "0", "pad_ini"},
      {"cross refuses the D-pad", [](LauncherModel* m) { launcher_model_begin_pad_capture(m, 6); },
       {SDL_CONTROLLER_BUTTON_DPAD_LEFT}, "1", ""},
      {"select alone is no shortcut", [](LauncherModel* m) { launcher_model_begin_assist_capture(m, 0, 1); },
       {SDL_CONTROLLER_BUTTON_BACK}, "1", "0"},
      {"select and start are a chord", [](LauncherModel* m) { launcher_model_begin_assist_capture(m, 0, 1); },
       {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_START},
       "0", std::to_string((1 << SDL_CONTROLLER_BUTTON_BACK | 1 << SDL_CONTROLLER_BUTTON_START) + 1000)},
      {"start alone is start", [](LauncherModel* m) { launcher_model_begin_assist_capture(m, 0, 1); },
       {SDL_CONTROLLER_BUTTON_START}, "0", std::to_string(SDL_CONTROLLER_BUTTON_START + 1)},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, because a mapping written by an earlier case would break the
    // checks that none exists.
    TempDir folder;
    // Long enough for the presses and the release, which comes in frame 7 at the latest, to happen
    // before the quit.
    Options o = opts("wait:12;quit");
    o.folder = folder.str();
    o.backend_only = true;
    o.setup = [](TestGame& g) {
      g.info.settings_bindings = 1;
      g.info.shortcut_count = 1;
    };
    const auto begin = c.begin;
    // The pad is attached before the capture begins, so it is already player 1's when the capture
    // starts.
    o.before = [begin](LauncherModel* m) {
      attach_pad(m);
      begin(m);
    };
    o.on_frame = press(c.buttons, 3);
    o.after = [](LauncherModel* m) {
      printf("capturing=%d\nshortcut=%d\n", m->capturing, m->settings.shortcut_pad[0]);
    };
    const Outcome r = run_launcher(o);
    ASSERT_EQ(r.rc, 2) << c.what << "\n" << r.err;
    // Without this, an empty guid would let the checks for an absent mapping pass without testing
    // anything.
    ASSERT_FALSE(r.value("guid").empty()) << c.what;
    EXPECT_EQ(r.value("capturing"), c.capturing) << c.what;
    const std::filesystem::path ini = folder / "input.ini";
    // A refused press may leave no file at all, which is read as an empty text and so as no
    // mapping.
    const std::string text = std::filesystem::exists(ini) ? read_text(ini) : "";
    const bool mapping = text.find("[mapping." + r.value("guid") + "]") != std::string::npos;
    if (c.stored == "pad_ini") {
      EXPECT_TRUE(mapping) << c.what << "\n" << text;
    } else {
      EXPECT_FALSE(mapping) << c.what << "\n" << text;
      if (!c.stored.empty()) {
        EXPECT_EQ(r.value("shortcut"), c.stored) << c.what;
      }
    }
  }
}
