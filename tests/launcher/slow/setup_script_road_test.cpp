// The setup road as the README starts it, walked by the launcher's own
// script (LNG_SCRIPT) with nothing of the test inside the program:
// tools/run-setup.sh lays out a fresh project root, puts the setup host in
// it and starts it on a private X server, in a fresh home, the build tools
// coming from the loopback release server. The one script clicks through
// the wizard: "Next" on the build tools step, "Browse Disc", the built-in
// browser taking a copy of the demo disc at another path than game.toml
// names, "Generate & rebuild…". The relaunch starts the product with the
// same environment, so the same script runs again in the product's own
// launcher: its first click lands on PLAY, which in the setup host falls
// outside the wizard's modal and does nothing. The product plays the chosen
// disc until the demo's save is on the player's card; started again, the
// setup host forwards to the product.
//
// Prints the time from the click on "Generate & rebuild…" to the product
// running the demo (not asserted; the compiler cache is the caller's).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/project_road.h"
#include "tests/launcher/window/screen_steer.h"
#include "tests/launcher/xvfb.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using launcher_driver::load_png;
using launcher_driver::Picture;
using screen_steer::count_near;
using screen_steer::modal_width;
using screen_steer::of;
using screen_steer::Rgb;

constexpr const char* kAsset = "vurov-izove-v1-linux-x64.zip";
constexpr const char* kProductName = "Vireloft_Ashen_Pact_Vantleiled";

// Where the launcher draws what the script clicks, in its window of
// 1100x880 (the size it asks for fits a 1280x1024 screen).
struct Point {
  int x, y;
};
std::string click(Point p) { return "click:" + std::to_string(p.x) + "," + std::to_string(p.y); }
constexpr Point kPlay{971, 818};         // the footer's PLAY, outside the wizard
constexpr Point kToolsNext{323, 604};    // build tools step: "Next"
// "Browse Disc" follows the path of game.toml's disc, whose length is that
// of the fixture's project root (a temporary folder of a fixed name length).
constexpr Point kBrowseDisc{730, 491};
constexpr Point kUseSelected{303, 725};  // built-in browser: "Use selected file"
constexpr Point kGenerate{374, 694};     // media step's footer: "Generate & rebuild…"

// The text typed into the focused field, in pieces that fit one SDL text
// event each.
std::string typed(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += 24) out += "text:" + text.substr(at, 24) + ";";
  return out;
}

std::string road_script(const fs::path& shots, const fs::path& disc) {
  const std::string s = shots.string() + "/";
  return "wait:60;shot:" + s + "first.png;" + click(kPlay) + ";wait:20;" +    // the product plays here
         "shot:" + s + "tools.png;" + click(kToolsNext) + ";wait:3000;" +     // the build tools job
         "shot:" + s + "media.png;" + click(kBrowseDisc) + ";wait:20;" +      // the browser opens
         typed(disc.string()) + "wait:10;shot:" + s + "browser.png;" + click(kUseSelected) + ";wait:60;" +
         "shot:" + s + "verified.png;" + click(kGenerate) + ";wait:200000";  // generate, rebuild, relaunch
}

fs::path saved_card(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "card1.mcd" && road_test::card_has_demo_save(it->path())) return it->path();
  return {};
}

// The compiler cache the test's own user has (a fresh home would start a
// cold one).
std::string compiler_cache() {
  if (const char* d = std::getenv("CCACHE_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.cache/ccache";
}

std::vector<std::string> road_env(const fs::path& home, const std::string& x, const std::string& base,
                                  const std::string& script) {
  std::vector<std::string> env = {"HOME=" + home.string(), "DISPLAY=" + x, "SDL_VIDEODRIVER=x11",
                                  "SDL_AUDIODRIVER=dummy", "TARNWHEEL_RELEASE_API_BASE=" + base,
                                  "TARNWHEEL_RELEASE_WEB_BASE=" + base, "TARNWHEEL_TOOLCHAIN_REPO=hollick/vurov-izove",
                                  "VANTLE_UI_BUILTIN_FILE_PICKER=1", "LNG_SCRIPT=" + script, "JOBS=2",
                                  "CCACHE_DIR=" + compiler_cache(), "CCACHE_BASEDIR=" + source_dir().string(),
                                  "CCACHE_NOHASHDIR=1",
                                  "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"};
  for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                        "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE",
                        "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_PROJECT_ROOT", "TARNWHEEL_PROJECT_ROOT",
                        "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "TARNWHEEL_FORCE_SETUP", "TARNWHEEL_NO_FORWARD",
                        "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE", "TW_TEST_EXE_FOLDER", "PSX_NO_LAUNCHER",
                        "PSX_PORTABLE", "PSX_BIOS_HLE", "PSX_LOAD_SLOT", "PSX_HEADLESS", "WAYLAND_DISPLAY",
                        "VANTLE_DISC_HINT", "VANTLE_APPIMAGE_PATH", "TW_RUN_SECONDS"})
    env.push_back(v);
  return env;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SetupWindowRoad, MakeSetupWalkedByTheLaunchersOwnScript) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path root = dir / "project", serve = dir / "serve", home = dir / "home", shots = dir / "shots",
                 elsewhere = dir / "discs";
  std::string log;
  fs::create_directories(serve);
  ASSERT_TRUE(road_test::make_pack(dir / "pack", &log, serve / kAsset)) << log;
  ASSERT_EQ(run_program({"sh", "-c", std::string("cd '") + serve.string() + "' && sha256sum " + kAsset + " > " +
                                         kAsset + ".sha256"},
                        &log),
            0)
      << log;
  road_test::ReleaseServer server;
  ASSERT_TRUE(server.start(serve, "v1.0.15", dir.path()));
  for (const fs::path& d : {home, shots, elsewhere}) fs::create_directories(d);
  // The demo disc at a path of the player's, not the one game.toml names.
  const fs::path demo = road_test::test_build_dir() / "demo";
  fs::copy_file(demo / "demo.cue", elsewhere / "demo.cue");
  fs::copy_file(demo / "demo.bin", elsewhere / "demo.bin");
  const fs::path disc = elsewhere / "demo.cue";
  const fs::path product = root / "build-release" / kProductName;
  const std::vector<std::string> setup = {"/bin/bash", (source_dir() / "tools/run-setup.sh").string(),
                                          road_test::test_build_dir().string(), root.string()};
  const auto keep_shots = [&] {
    std::error_code ec;
    fs::copy(shots, "setup-script-road-shots", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
  };

  std::string out;
  double play_to_running = -1.0;
  fs::file_time_type relaunch_time{};
  fs::path card;
  {
    debug_test::Child run(setup, dir.path(), road_env(home, x.name(), server.base(), road_script(shots, disc)));
    ASSERT_TRUE(run.started());
    // The wizard's clicks up to "Generate & rebuild…" are frame-timed; the
    // click itself shows as the generator starting.
    const bool generating = run.wait_for("tarnwheel-codegen: generate disc=", 600000);
    const auto clicked = std::chrono::steady_clock::now();
    const bool relaunched = generating && run.wait_for("tarnwheel-codegen: relaunching ", 900000);
    relaunch_time = fs::file_time_type::clock::now();
    const bool running = relaunched && run.wait_for("tarnwheel runtime: executing from PC=", 300000);
    if (running) play_to_running = seconds_since(clicked);
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
         running && card.empty() && std::chrono::steady_clock::now() < end;) {
      card = saved_card(home);
      if (card.empty()) run.wait_for("\x01never\x01", 300);  // drains the output meanwhile
    }
    run.signal(SIGTERM);
    run.wait(60000);
    out = run.output();
    ASSERT_TRUE(running) << out;
  }
  if (play_to_running >= 0)
    std::printf("road: from \"Generate & rebuild…\" to the product running the demo: %.1f s\n", play_to_running);

  EXPECT_NE(out.find("tarnwheel: laid out the project root " + root.string()), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel-codegen: relaunching " + product.string() + "\n"), std::string::npos) << out;
  // The disc the player chose, at its own path, is the one played and the
  // one kept in the player's data.
  EXPECT_NE(out.find("tarnwheel-codegen: generate disc=" + disc.string() + " bios=(OpenBIOS)\n"), std::string::npos)
      << out;
  ASSERT_FALSE(card.empty()) << out;
  EXPECT_EQ(read_text(card.parent_path() / "disc.cfg"), disc.string() + "\n");
  EXPECT_EQ(read_text(root / "disc.cfg"), disc.string() + "\n");

  // The pictures: the build tools step and the browser as modals of their
  // widths; the disc verified in ok after the choice.
  struct KeepOnFailure {
    std::function<void()> keep;
    ~KeepOnFailure() {
      if (::testing::Test::HasFailure()) keep();
    }
  } keep_on_failure{keep_shots};
  const LauncherTheme theme = launcher_theme_for_system("psx");
  const Rgb border = of(theme.border), ok = of(theme.ok);
  const Picture tools = load_png((shots / "tools.png").string());
  const Picture media = load_png((shots / "media.png").string());
  const Picture browser = load_png((shots / "browser.png").string());
  const Picture verified = load_png((shots / "verified.png").string());
  const Picture first = load_png((shots / "first.png").string());
  for (const Picture* p : {&tools, &media, &browser, &verified, &first}) ASSERT_GT(p->w, 0);
  EXPECT_NEAR(modal_width(tools, border), 640, 2);
  EXPECT_NEAR(modal_width(browser, border), 720, 2);
  const int x0 = verified.w / 2 - 320, x1 = verified.w / 2 + 320;
  EXPECT_GT(count_near(verified, ok, x0, 0, x1, verified.h), 40);
  // The setup host's "first.png" was replaced by the product's launcher's.
  EXPECT_GE(fs::last_write_time(shots / "first.png"), relaunch_time);
  EXPECT_NE(modal_width(first, border), modal_width(tools, border)) << "the product's launcher shows no wizard";

  // Started again: the setup host forwards to the product, whose launcher
  // (scripted to look and close) opens.
  {
    debug_test::Child again(setup, dir.path(),
                            road_env(home, x.name(), server.base(),
                                     "wait:20;shot:" + (shots / "again.png").string() + ";quit"));
    ASSERT_TRUE(again.started());
    again.wait(300000);
    const std::string second = again.output();
    EXPECT_NE(second.find("tarnwheel: using the project root " + root.string()), std::string::npos) << second;
    EXPECT_NE(second.find("tarnwheel-codegen: setup host forwarding to product build:\n  " + product.string() + "\n"),
              std::string::npos)
        << second;
    EXPECT_TRUE(fs::exists(shots / "again.png")) << second;
  }
}

}  // namespace
