// The product's own launcher on the demo disc, driven by the launcher's
// script (LNG_SCRIPT) on a private X server: the Settings view's two
// columns at the launcher's width and stacked once narrowed below the
// column rule, and the Mods pages reached through the dashboard's "Mods"
// button over a mods root holding a zipped package; the dashboard after a
// demo run, with box art and card pictures made by the test. Panel extents
// are read from each shot by the theme's border colour, pictures by their
// own colour.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "launcher/model/launcher_ng_capi.h"
#include "launcher/theme/launcher_theme.h"
#include "mods/mod_runtime.h"
#include "tests/host/host_env.h"
#include "tests/launcher/xvfb.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  int r(int x, int y) const { return rgb[(size_t(y) * w + x) * 3]; }
  int g(int x, int y) const { return rgb[(size_t(y) * w + x) * 3 + 1]; }
  int b(int x, int y) const { return rgb[(size_t(y) * w + x) * 3 + 2]; }
};

Picture load_png(const fs::path& path) {
  Picture p;
  int n = 0;
  stbi_uc* px = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
  if (!px) return Picture{};
  p.rgb.assign(px, px + size_t(p.w) * p.h * 3);
  stbi_image_free(px);
  return p;
}

struct Rgb {
  int r, g, b;
};
// c drawn over under with c's alpha.
Rgb over(const LauncherColor& c, const LauncherColor& under) {
  auto mix = [&](float a, float b) { return int((a * c.a + b * (1.0f - c.a)) * 255 + 0.5f); };
  return {mix(c.r, under.r), mix(c.g, under.g), mix(c.b, under.b)};
}
bool near(const Picture& p, int x, int y, Rgb c, int tol) {
  return std::abs(p.r(x, y) - c.r) <= tol && std::abs(p.g(x, y) - c.g) <= tol && std::abs(p.b(x, y) - c.b) <= tol;
}

// Left ends of the runs of adjacent columns holding a vertical run of at
// least min_run pixels in one of the colours (panel sides; buttons and
// fields are far shorter), with the first and last row of that run.
struct Edge {
  int x, top, bottom;
};
std::vector<Edge> panel_edges(const Picture& p, const std::vector<Rgb>& colours, int min_run) {
  std::vector<Edge> out;
  int last = -2;
  for (int x = 0; x < p.w; ++x) {
    int run = 0, best = 0, best_end = 0;
    for (int y = 0; y < p.h; ++y) {
      bool hit = false;
      for (const Rgb& c : colours) hit |= near(p, x, y, c, 6);
      run = hit ? run + 1 : 0;
      if (run > best) best = run, best_end = y;
    }
    if (best < min_run) continue;
    if (x != last + 1) out.push_back({x, best_end - best + 1, best_end});
    last = x;
  }
  return out;
}

std::string describe(const std::vector<Edge>& e) {
  std::string s;
  for (const Edge& v : e) s += std::to_string(v.x) + "[" + std::to_string(v.top) + ".." + std::to_string(v.bottom) + "] ";
  return s;
}

class LauncherProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
    fs::create_directories(prog_ / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog_ / "tarnwheel");
    write_file(prog_ / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  }

  // The product with its launcher on the demo; the script's "quit" closes
  // the launcher and with it the program. Its exit status, -1 when it had
  // not ended in time.
  int run(const std::string& script, const std::string& game = TW_DEMO_TOML) {
    EnvGuard env;
    env.set("DISPLAY", x_.name());
    env.set("HOME", (dir_ / "home").string());
    env.set("SDL_AUDIODRIVER", "dummy");
    env.set("ASAN_OPTIONS", "detect_leaks=0");
    env.set("LNG_SCRIPT", script);
    env.unset("PSX_HEADLESS");
    env.unset("TW_PROBE_FRAMES");
    const std::vector<std::string> argv = {(prog_ / "tarnwheel").string(), "--launcher", "--game", game,
                                           "--disc", TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const fs::path log = dir_ / "log.txt";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, prog_.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) return -1;
    for (int i = 0; i < 900; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  std::string log() const { return read_text(dir_ / "log.txt"); }
  // The demo's game file with its paths made whole (they are relative to
  // the project's root: the folder above holding the demo's sources), to be
  // changed and written elsewhere.
  static std::string demo_game_file() {
    std::string game = read_text(TW_DEMO_TOML);
    fs::path top = fs::path(TW_DEMO_TOML).parent_path();
    while (top.has_parent_path() && top != top.root_path() && !fs::exists(top / "demo/main.c")) top = top.parent_path();
    const std::string root = top.string() + "/";
    for (const char* rel : {"\"build/", "\"demo/"})
      for (size_t at = 0; (at = game.find(rel, at)) != std::string::npos; at += root.size() + 1) game.insert(at + 1, root);
    return game;
  }
  std::string shot(const std::string& name) const { return (dir_ / name).string(); }

  Xvfb x_{1280, 1024};
  TempDir dir_;
  fs::path prog_ = dir_ / "prog";
};

// At the launcher's 1100 pixels video and audio side by side, the video
// panel half the content width; narrowed below the column rule the video
// panel spans the content width with audio below it.
TEST_F(LauncherProduct, SettingsColumnsOnTheDemo) {
  const std::string wide = shot("wide.png"), narrow = shot("narrow.png");
  run("wait:3;view:settings;wait:6;shot:" + wide + ";size:700x1000;wait:8;shot:" + narrow + ";quit");
  const LauncherTheme t = launcher_theme_for_system("psx");
  const std::vector<Rgb> border = {over(t.border, t.panel), over(t.border, t.bg)};
  const Picture a = load_png(wide);
  ASSERT_EQ(a.w, 1100) << log();
  const std::vector<Edge> e = panel_edges(a, border, 120);
  ASSERT_GE(e.size(), 4u) << describe(e);
  // The first four sides: video's two, then audio's two beside it.
  const int video_w = e[1].x - e[0].x, audio_w = e[3].x - e[2].x;
  EXPECT_NEAR(video_w, audio_w, 2) << describe(e);
  EXPECT_NEAR(e[2].x - e[1].x, t.space_md, 2) << describe(e);
  EXPECT_NEAR(video_w, (e[3].x - e[0].x - t.space_md) / 2.0, 2) << describe(e);
  EXPECT_GT(video_w, 400) << describe(e);

  const Picture b = load_png(narrow);
  ASSERT_EQ(b.w, 700) << log();
  const std::vector<Edge> f = panel_edges(b, border, 120);
  // One column: every panel side on the same two columns, the video panel
  // spanning nearly the whole window and audio below it.
  ASSERT_GE(f.size(), 2u) << describe(f);
  EXPECT_GT(f[1].x - f[0].x, 600) << describe(f);
  // Audio's top side: below video's own bottom side, after a gap, a row
  // holding a border run as wide as the column.
  int below = -1;
  for (int y = f[0].bottom, sides = 0; y < b.h && below < 0; ++y) {
    int run = 0, best = 0;
    for (int x = f[0].x; x <= f[1].x; ++x) {
      run = near(b, x, y, border[0], 6) || near(b, x, y, border[1], 6) ? run + 1 : 0;
      best = std::max(best, run);
    }
    const bool wide_row = best > (f[1].x - f[0].x) * 3 / 4;
    if (sides == 0 && wide_row) sides = 1;        // video's bottom
    else if (sides == 1 && !wide_row) sides = 2;  // the gap
    else if (sides == 2 && wide_row) below = y;   // audio's top
  }
  EXPECT_GT(below, 0) << "no panel below video; " << describe(f);
}

void zip_folder(const fs::path& folder, const fs::path& zip) {
  std::string out;
  ASSERT_EQ(run_program({"sh", "-c", "cd \"$1\" && zip -q -r \"$2\" .", "sh", folder.string(), zip.string()}, &out), 0)
      << out;
}

// The dashboard's "Mods" button leads to the features page: the 330-pixel
// list with an experimental feature's "EXP" badge in the warn colour; the
// "Installed packages" switch shows the 300-pixel packages list and, with
// two versions installed, the rollback combo.
TEST_F(LauncherProduct, ModPagesFromTheDashboard) {
  ASSERT_TRUE(have_program("zip")) << "make deps installs zip";
  // Two versions of one package: the packages page offers the rollback
  // combo.
  std::vector<fs::path> pkgs;
  for (const char* version : {"1.0.0", "1.1.0"}) {
    const fs::path src = dir_ / (std::string("pkg-") + version);
    fs::create_directories(src);
    write_text(src / "manifest.toml",
               std::string("format_version = 6\nid = \"demo-extras\"\nversion = \"") + version +
                   "\"\nname = \"Demo extras\"\n"
                   "[[target]]\ngame_id = \"*\"\n"
                   "[[feature]]\nid = \"glow\"\nname = \"Glow\"\nchannel = \"experimental\"\n"
                   "[[feature]]\nid = \"calm\"\nname = \"Calm\"\n");
    pkgs.push_back(dir_ / (std::string("demo-extras-") + version + ".plinth"));
    zip_folder(src, pkgs.back());
  }
  {
    // Installed into the program's mods root as the launcher's page does.
    std::string error;
    ASSERT_TRUE(TarnwheelV4::mod_runtime_initialize(prog_ / "mods", "TWDM-00001", 0x80010000u, "", &error)) << error;
    const VantleLauncherCModProvider* mp = TarnwheelV4::mod_runtime_launcher_provider();
    for (const fs::path& pkg : pkgs) ASSERT_EQ(mp->install(mp->ctx, pkg.c_str()), 1) << mp->error(mp->ctx);
    TarnwheelV4::state() = TarnwheelV4::RuntimeMods();
  }

  // The dashboard's buttons, 110 x 34 in the frame colour, are
  // right-aligned in the header: "Settings" then "Mods", the last ending at
  // the content edge (1076). The script clicks the middle of "Mods"; the
  // dashboard's shot shows that is where it was.
  const LauncherTheme t = launcher_theme_for_system("psx");
  const int mods_x = 1076 - 55;
  const std::string dash = shot("dash.png"), features = shot("features.png"), packages = shot("packages.png");
  run("wait:3;shot:" + dash + ";click:" + std::to_string(mods_x) + ",47;wait:6;shot:" + features + ";quit");
  const Picture d = load_png(dash);
  ASSERT_EQ(d.w, 1100) << log();
  const Rgb frame = over(t.frame, t.bg);
  std::vector<int> starts;
  for (int x = d.w / 2, run = 0; x < d.w; ++x) {
    run = near(d, x, 47, frame, 3) ? run + 1 : 0;
    // The label breaks a button's run: a start counts once per button.
    if (run == 1 && (starts.empty() || x > starts.back() + 110)) starts.push_back(x);
  }
  ASSERT_EQ(starts.size(), 2u) << "not Settings and Mods: " << testing::PrintToString(starts) << log();
  EXPECT_NEAR(starts[1] + 55, mods_x, 2);
  EXPECT_EQ(starts[1] - starts[0], 116);

  const Picture p = load_png(features);
  ASSERT_EQ(p.w, 1100) << log();
  const std::vector<Rgb> border = {over(t.border, t.panel), over(t.border, t.bg)};
  const std::vector<Edge> e = panel_edges(p, border, 150);
  int list = -1;
  for (size_t i = 0; i + 1 < e.size(); ++i)
    if (std::abs(e[i + 1].x - e[i].x - 329) <= 2) list = int(i);
  ASSERT_GE(list, 0) << "no 330-pixel list among " << describe(e) << log();
  const Rgb warn = over(t.warn, t.panel);
  int badge = 0;
  for (int y = e[list].top; y < e[list].bottom; ++y)
    for (int x = e[list].x; x < e[list + 1].x; ++x) badge += near(p, x, y, warn, 24);
  EXPECT_GT(badge, 10) << "the EXP badge in the list";

  // The switch above the list: "Features" chosen (its dot in the accent
  // colour at the list's left), then "Installed packages", whose label
  // answers a click too.
  const Rgb accent = over(t.accent, t.bg);
  int dot_top = -1, dot_bottom = -1;
  for (int y = e[list].top - 1; y > 100; --y) {
    bool hit = false;
    for (int x = e[list].x; x < e[list].x + 30; ++x) hit |= near(p, x, y, accent, 30);
    if (hit && dot_bottom < 0) dot_bottom = y;
    if (hit) dot_top = y;
    else if (dot_bottom >= 0) break;
  }
  ASSERT_GT(dot_top, 0) << "no chosen radio dot above the list";
  const int sx = e[list].x + 200, sy = (dot_top + dot_bottom) / 2;
  run("wait:3;click:" + std::to_string(mods_x) + ",47;wait:4;click:" + std::to_string(sx) + "," +
      std::to_string(sy) + ";wait:6;shot:" + packages + ";quit");
  const Picture q = load_png(packages);
  ASSERT_EQ(q.w, 1100) << log();
  const std::vector<Edge> g = panel_edges(q, border, 150);
  int packages_list = -1;
  for (size_t i = 0; i + 1 < g.size(); ++i)
    if (std::abs(g[i + 1].x - g[i].x - 299) <= 2) packages_list = int(i);
  ASSERT_GE(packages_list, 0) << "no 300-pixel list among " << describe(g);
  // The version combo in the detail pane right of the list: a 170-pixel
  // field in the frame colour (the search field above is 300 pixels and
  // sits above the list; buttons and the tick box are far narrower).
  const Rgb field = over(t.frame, t.panel);
  int combo_rows = 0;
  for (int y = g[packages_list].top; y < g[packages_list].bottom; ++y) {
    int run = 0;
    for (int x = g[packages_list + 1].x + 1; x < q.w; ++x) {
      if (near(q, x, y, field, 4)) {
        ++run;
        continue;
      }
      combo_rows += std::abs(run - 170) <= 4;
      run = 0;
    }
  }
  EXPECT_GT(combo_rows, 3) << "no version combo beside the packages list";
}

// A TGA picture of one colour (24-bit, uncompressed), written by Python as a
// player's art would be.
void write_tga(const fs::path& file, int w, int h, Rgb c) {
  std::string out;
  const std::string code = "import struct,sys\n"
                           "w,h,r,g,b=map(int,sys.argv[2:7])\n"
                           "open(sys.argv[1],'wb').write(struct.pack('<BBBHHBHHHHBB',0,0,2,0,0,0,0,0,w,h,24,0)"
                           "+bytes([b,g,r])*(w*h))\n";
  ASSERT_EQ(run_program({"python3", "-c", code, file.string(), std::to_string(w), std::to_string(h),
                         std::to_string(c.r), std::to_string(c.g), std::to_string(c.b)},
                        &out),
            0)
      << out;
}

struct Box {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive; x0 < 0: none
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};
// The extent of a colour inside [x_from, x_to).
Box extent(const Picture& p, Rgb c, int x_from = 0, int x_to = -1) {
  Box b;
  if (x_to < 0) x_to = p.w;
  for (int y = 0; y < p.h; ++y)
    for (int x = x_from; x < x_to; ++x) {
      if (!near(p, x, y, c, 4)) continue;
      if (b.x0 < 0) b = {x, y, x, y};
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x), b.y1 = y;
    }
  return b;
}
// Runs of a colour along a row (their left ends).
std::vector<int> runs_on_row(const Picture& p, int y, const std::vector<Rgb>& colours, int x_from, int x_to, int tol) {
  std::vector<int> starts;
  bool in = false;
  for (int x = std::max(0, x_from); x < std::min(p.w, x_to); ++x) {
    bool hit = false;
    for (const Rgb& c : colours) hit |= near(p, x, y, c, tol);
    if (hit && !in) starts.push_back(x);
    in = hit;
  }
  return starts;
}

// The dashboard after the demo has played and saved: the box art made by
// the test keeps its aspect at a height between 248 and 368, two player
// cards stand beside the game panel, and the two card tiles show the card
// picture with the demo's one save block lit in the accent colour on the
// first card only. The Settings view holds the system panel under audio.
TEST_F(LauncherProduct, DashboardAfterTheDemoSaved) {
  // The program's own copy, so the pictures beside it are the ones it reads.
  fs::remove(prog_ / "tarnwheel");
  std::error_code ec;
  fs::create_hard_link(kBuild / "tarnwheel_demo_probe", prog_ / "tarnwheel", ec);
  if (ec) fs::copy_file(kBuild / "tarnwheel_demo_probe", prog_ / "tarnwheel");
  fs::create_directories(prog_ / "assets/img");
  fs::create_directory_symlink(kBuild / "assets/fonts", prog_ / "assets/fonts");
  const Rgb art{200, 40, 160}, card{30, 190, 200};
  write_tga(prog_ / "assets/img/boxart.tga", 200, 280, art);
  write_tga(prog_ / "assets/img/memcard.tga", 74, 82, card);
  for (const char* v : {"ok", "warn", "bad", "none"})
    write_tga(prog_ / "assets/img" / (std::string("verdict_") + v + ".tga"), 32, 32, {20, 220, 60});

  {
    // The demo plays and writes its save to the first card.
    EnvGuard env;
    env.set("HOME", (dir_ / "home").string());
    env.set("PSX_HEADLESS", "1");
    env.set("SDL_AUDIODRIVER", "dummy");
    env.set("ASAN_OPTIONS", "detect_leaks=0");
    env.set("TW_PROBE_FRAMES", "400");
    env.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
    std::string out;
    // From the program's folder: its run reports land there.
    ASSERT_EQ(run_program({"env", "-C", prog_.string(), (prog_ / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML, "--disc",
                           TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()},
                          &out),
              0)
        << out;
    const Bytes c1 = read_file(dir_ / "saves/card1.mcd");
    ASSERT_EQ(c1.size(), 128u * 1024u) << out;
    ASSERT_EQ(c1[128], 0x51) << "the demo's save is not on the card";
  }
  const std::string dash = shot("dash.png"), settings = shot("settings.png");
  // The demo's own game file: a two-player game.
  ASSERT_EQ(run("wait:3;shot:" + dash + ";view:settings;wait:6;shot:" + settings + ";quit"), 0) << log();
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture d = load_png(dash);
  ASSERT_EQ(d.w, 1100) << log();

  const Box a = extent(d, art);
  ASSERT_GE(a.x0, 0) << "no box art";
  EXPECT_GE(a.h(), 248);
  EXPECT_LE(a.h(), 368);
  EXPECT_NEAR(double(a.w()) / a.h(), 200.0 / 280.0, 0.02) << a.w() << "x" << a.h();

  // Panel sides on a row through the art's top: the game panel's two, then
  // two player cards' four.
  const std::vector<Rgb> border = {over(t.border, t.panel), over(t.border, t.bg)};
  const std::vector<int> sides = runs_on_row(d, a.y0 + 20, border, 0, d.w, 6);
  ASSERT_EQ(sides.size(), 6u) << testing::PrintToString(sides);
  EXPECT_LT(sides[1], a.x0 + a.w() + 100);
  EXPECT_NEAR(sides[3] - sides[2], sides[5] - sides[4], 2) << testing::PrintToString(sides);

  // The card tiles right of the game panel: the picture at 108 pixels with
  // its aspect, and the block map 14 pixels below it.
  const Box c0 = extent(d, card, sides[1], sides[1] + 320);
  ASSERT_GE(c0.x0, 0) << "no card picture in the first tile";
  EXPECT_NEAR(c0.h(), 108, 1);
  EXPECT_NEAR(double(c0.w()) / c0.h(), 74.0 / 82.0, 0.03);
  const Box c1 = extent(d, card, c0.x1 + 100, d.w);
  ASSERT_GE(c1.x0, 0) << "no card picture in the second tile";
  EXPECT_EQ(c1.y0, c0.y0);
  const int map_y = c0.y1 + 14 + 6;
  const Rgb lit = over(t.accent, t.panel);
  const std::vector<int> first = runs_on_row(d, map_y, {lit}, c0.x0, c1.x0 - 20, 24);
  ASSERT_EQ(first.size(), 1u) << "lit cells in the first tile: " << testing::PrintToString(first);
  EXPECT_LE(first[0] - c0.x0, 20) << "the lit cell is block 0";
  EXPECT_TRUE(runs_on_row(d, map_y, {lit}, c1.x0, d.w, 24).empty()) << "the second card has no save";

  // Settings: audio, then the system panel right under it, in the right
  // column: the rows holding a border run as wide as most of the column are
  // the panels' top and bottom sides.
  const Picture s = load_png(settings);
  ASSERT_EQ(s.w, 1100) << log();
  std::vector<int> rows;
  for (int y = 100, in = 0; y < s.h - 100; ++y) {
    int run = 0, best = 0;
    for (int x = s.w / 2 + 20; x < s.w - 40; ++x) {
      run = near(s, x, y, border[0], 6) || near(s, x, y, border[1], 6) ? run + 1 : 0;
      best = std::max(best, run);
    }
    const bool wide = best > 400;
    if (wide && !in) rows.push_back(y);
    in = wide;
  }
  ASSERT_GE(rows.size(), 4u) << testing::PrintToString(rows);
  EXPECT_LT(rows[2] - rows[1], 30) << "the system panel follows audio";
  EXPECT_GT(rows[3] - rows[2], 100) << "its BIOS row and OpenBIOS button";
  EXPECT_LT(rows[3] - rows[2], 220);
}

// The demo is a two-player game: its dashboard offers netplay, a NETPLAY
// button in the footer beside PLAY that the same file saying one player
// does not show.
TEST_F(LauncherProduct, TheTwoPlayerDemoOffersNetplay) {
  std::string game = demo_game_file();
  const size_t players = game.find("players = 2");
  ASSERT_NE(players, std::string::npos) << "the demo's game file says two players";
  game.replace(players, 11, "players = 1");
  write_text(dir_ / "one.toml", game);
  const std::string two = shot("two.png"), one = shot("one.png");
  ASSERT_EQ(run("wait:3;shot:" + two + ";quit"), 0) << log();
  ASSERT_EQ(run("wait:3;shot:" + one + ";quit", (dir_ / "one.toml").string()), 0) << log();
  const Picture a = load_png(two), b = load_png(one);
  ASSERT_EQ(a.w, 1100) << log();
  ASSERT_TRUE(b.w == a.w && b.h == a.h) << b.w << "x" << b.h;
  // What differs in the footer's row (the last 100 rows): one button.
  Box diff;
  for (int y = a.h - 100; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      if (std::abs(a.r(x, y) - b.r(x, y)) + std::abs(a.g(x, y) - b.g(x, y)) + std::abs(a.b(x, y) - b.b(x, y)) < 24)
        continue;
      if (diff.x0 < 0) diff = {x, y, x, y};
      diff.x0 = std::min(diff.x0, x), diff.x1 = std::max(diff.x1, x), diff.y1 = y;
    }
  ASSERT_GE(diff.x0, 0) << "the same footer for one player and two: " << two << " " << one;
  EXPECT_NEAR(diff.w(), 170, 4) << diff.x0 << ".." << diff.x1;
  EXPECT_NEAR(diff.h(), 46, 4) << diff.y0 << ".." << diff.y1;
  EXPECT_GT(diff.x0, a.w / 2) << "beside PLAY, right of the middle";
}

// Settings: a hotkey capture started by the script turns Fast-forward's
// button (130 wide) to the accent colour in the hotkeys panel; the Assist
// Tools view lists the host's four shortcuts, one key button a row.
TEST_F(LauncherProduct, HotkeyCaptureAndHostShortcuts) {
  const std::string idle = shot("idle.png"), listening = shot("listening.png"), assist = shot("assist.png");
  run("wait:3;view:settings;wait:8;shot:" + idle + ";caphk:4;wait:3;shot:" + listening +
      ";view:assist_tools;wait:6;shot:" + assist + ";quit");
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Rgb accent = over(t.accent, t.panel);
  // The listening button: rows of the right column holding a long run of
  // the accent colour (captions and marks are short), and the longest run.
  const auto accent_box = [&](const Picture& p, int* w, int* h) {
    *w = *h = 0;
    for (int y = 120; y < p.h - 120; ++y) {
      int run = 0, best = 0;
      for (int x = p.w / 2 + 20; x < p.w - 20; ++x) {
        run = near(p, x, y, accent, 6) ? run + 1 : 0;
        best = std::max(best, run);
      }
      if (best < 60) continue;
      *w = std::max(*w, best);
      ++*h;
    }
  };
  const Picture a = load_png(idle), b = load_png(listening);
  ASSERT_EQ(a.w, 1100) << log();
  ASSERT_EQ(b.w, 1100) << log();
  int w = 0, h = 0;
  accent_box(a, &w, &h);
  EXPECT_EQ(w, 0) << "no button listens before the capture";
  accent_box(b, &w, &h);
  EXPECT_NEAR(w, 130, 2);
  EXPECT_GT(h, 16);
  EXPECT_LT(h, 40);

  // Assist Tools: down the Keyboard column, one button a row.
  const Picture c = load_png(assist);
  ASSERT_EQ(c.w, 1100) << log();
  const Rgb frame = over(t.frame, t.panel);
  int buttons = 0;
  for (int y = 300, run = 0; y < c.h - 120; ++y) {
    bool hit = false;
    for (int x = 285; x < 295; ++x) hit |= near(c, x, y, frame, 6);
    run = hit ? run + 1 : 0;
    buttons += run == 15;
  }
  EXPECT_EQ(buttons, 4) << "the host's four shortcut rows";
}

#endif  // TW_PRODUCT_DIR

}  // namespace
