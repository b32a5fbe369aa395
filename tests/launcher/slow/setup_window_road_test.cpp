// A first run on screen: the setup host (the program's own main with its
// real launcher window, steered from inside its frames by
// tests/launcher/road/setup_host_steer.cpp) in a fresh project and home on
// a private X server, the toolchain from the loopback release server, the
// built-in browser forced. The wizard's build tools step, the progress
// modal, the media step with the disc still needed, the browser taking the
// demo .cue, the verdict, then "Generate & rebuild…" running the real jobs:
// the window answers 3 naming the built product and the process becomes
// it, whose own launcher (scripted through LNG_SCRIPT) shows and closes.
// The test reads the captured frames: modal widths from their border on a
// middle row, the disc row's warn and the verdict's ok.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

std::string line_value(const std::string& out, const std::string& key) {
  const std::string k = "window: " + key + "=";
  const size_t at = out.find(k);
  if (at == std::string::npos) return "<absent>";
  const size_t end = out.find('\n', at);
  return out.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

TEST(SetupWindowRoad, WizardOnScreenFromBuildToolsToTheRelaunchedProduct) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path root = dir / "project", serve = dir / "serve", host_dir = dir / "host", home = dir / "home",
                 shots = dir / "shots";
  std::string log;
  ASSERT_TRUE(road_test::make_project(root, &log)) << log;
  fs::create_directories(serve);
  ASSERT_TRUE(road_test::make_pack(dir / "pack", &log, serve / kAsset)) << log;
  ASSERT_EQ(run_program({"sh", "-c", std::string("cd '") + serve.string() + "' && sha256sum " + kAsset + " > " +
                                         kAsset + ".sha256"},
                        &log),
            0)
      << log;
  road_test::ReleaseServer server;
  ASSERT_TRUE(server.start(serve, "v1.0.15", dir.path()));
  for (const fs::path& d : {host_dir, home, shots}) fs::create_directories(d);
  const fs::path host = host_dir / "tarnwheel";
  fs::copy_file(road_test::test_build_dir() / "setup_host_steered", host);
  const fs::path disc = root / "disc/demo.cue";
  const fs::path product = root / "build-release" / kProductName;
  const fs::path product_shot = shots / "product.png";

  std::vector<std::string> env = {"HOME=" + home.string(), "TAVRI_PROJECT_ROOT=" + root.string(),
                                  "TARNWHEEL_RELEASE_API_BASE=" + server.base(),
                                  "TARNWHEEL_RELEASE_WEB_BASE=" + server.base(),
                                  "TARNWHEEL_TOOLCHAIN_REPO=hollick/vurov-izove", "TW_ROAD_DISC=" + disc.string(),
                                  "TW_ROAD_SHOTS=" + shots.string(), "DISPLAY=" + x.name(),
                                  "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                  "VANTLE_UI_BUILTIN_FILE_PICKER=1",
                                  "LNG_SCRIPT=wait:20;shot:" + product_shot.string() + ";quit",
                                  "CCACHE_BASEDIR=" + source_dir().string(), "CCACHE_NOHASHDIR=1",
                                  "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"};
  for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                        "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE",
                        "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "TARNWHEEL_FORCE_SETUP",
                        "TARNWHEEL_NO_FORWARD", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE", "TW_TEST_EXE_FOLDER",
                        "PSX_NO_LAUNCHER", "PSX_PORTABLE", "PSX_BIOS_HLE", "PSX_LOAD_SLOT", "TW_PROBE_FRAMES",
                        "TW_PROBE_REPORT", "PSX_HEADLESS", "WAYLAND_DISPLAY", "VANTLE_DISC_HINT",
                        "VANTLE_APPIMAGE_PATH"})
    env.push_back(v);

  // Kept beside the test program's working folder when something failed.
  const auto keep_shots = [&] {
    std::error_code ec;
    fs::copy(shots, "setup-window-road-shots", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  };
  debug_test::Child run({host.string(), "--launcher"}, host_dir, env);
  ASSERT_TRUE(run.started());
  // The build runs the real generator and compiler: minutes, not seconds.
  if (!run.wait_for("tarnwheel: relaunch after generate/rebuild\n", 800000)) {
    run.signal(SIGTERM);
    run.wait(20000);
    keep_shots();
    FAIL() << run.output();
  }
  // The product's own launcher, scripted, shows a frame and closes.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
       !fs::exists(product_shot) && std::chrono::steady_clock::now() < end;)
    run.wait_for("\x01never\x01", 300);  // drains the output meanwhile
  const bool product_shown = fs::exists(product_shot);
  if (product_shown) run.wait(20000);
  run.signal(SIGTERM);
  run.wait(20000);
  const std::string out = run.output();

  EXPECT_EQ(line_value(out, "gave_up"), "<absent>") << out;
  EXPECT_EQ(line_value(out, "same_frame"), "1") << out;
  EXPECT_EQ(line_value(out, "toolchain_status"), "Build tools ready — continue with BIOS and disc.") << out;
  EXPECT_EQ(line_value(out, "toolchain_error"), "") << out;
  EXPECT_EQ(line_value(out, "rom"), disc.string()) << out;
  EXPECT_EQ(line_value(out, "generate_started"), "1") << out;
  EXPECT_EQ(line_value(out, "answer"), "3") << out;
  EXPECT_EQ(line_value(out, "relaunch_path"), product.string()) << out;
  EXPECT_NE(out.find("tarnwheel-codegen: relaunching " + product.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(read_text(root / "disc.cfg"), disc.string() + "\n");
  EXPECT_TRUE(product_shown) << out;
  if (HasFailure()) keep_shots();

  // The pictures.
  const LauncherTheme theme = launcher_theme_for_system("psx");
  const Rgb border = of(theme.border), warn = of(theme.warn), ok = of(theme.ok);
  const Picture tools = load_png((shots / "tools.png").string());
  const Picture progress = load_png((shots / "progress.png").string());
  const Picture browser = load_png((shots / "browser.png").string());
  const Picture media = load_png((shots / "media.png").string());
  const Picture verified = load_png((shots / "verified.png").string());
  for (const Picture* p : {&tools, &progress, &browser, &media, &verified}) ASSERT_GT(p->w, 0);
  struct KeepOnFailure {
    std::function<void()> keep;
    ~KeepOnFailure() {
      if (::testing::Test::HasFailure()) keep();
    }
  } keep_on_failure{keep_shots};
  EXPECT_NEAR(modal_width(tools, border), 640, 2);
  EXPECT_NEAR(modal_width(progress, border), 480, 2);
  EXPECT_NEAR(modal_width(browser, border), 720, 2);
  // "Needed" in warn on the disc row; after the choice "Disc verified" and
  // the row's "OK" in ok, less warn than before.
  const int x0 = media.w / 2 - 320, x1 = media.w / 2 + 320;
  EXPECT_GT(count_near(media, warn, x0, 0, x1, media.h), 20);
  EXPECT_GT(count_near(verified, ok, x0, 0, x1, verified.h), count_near(media, ok, x0, 0, x1, media.h) + 40);
  EXPECT_LT(count_near(verified, warn, x0, 0, x1, verified.h), count_near(media, warn, x0, 0, x1, media.h));
}

}  // namespace
