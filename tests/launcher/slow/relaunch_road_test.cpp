// A fresh install from the first start to the game's save: the setup host
// (the program's own main, its launcher window walking the wizard through
// the real model, tests/launcher/road/setup_host_window.cpp) started with
// --launcher in a fresh home and project, headless on SDL's dummy video
// driver, the toolchain from the loopback release server. After the
// generate and rebuild it relaunches: the same process becomes the product
// with exactly --launcher, plays the disc the wizard chose with the bundled
// boot ROM, and the demo's save lands on the player's first card. Started
// again, the setup host forwards to the product.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/launcher/launcher_session.h"
#include "tests/launcher/project_road.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr const char* kAsset = "vurov-izove-v1-linux-x64.zip";
constexpr const char* kProductName = "Vireloft_Ashen_Pact_Vantleiled";

// The card holding the demo's save under home, empty while there is none.
fs::path saved_card(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "card1.mcd" && road_test::card_has_demo_save(it->path())) return it->path();
  return {};
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = '|';
  return text;
}

TEST(RelaunchRoad, FreshInstallRelaunchesIntoTheProductWhichPlaysAndSaves) {
  TempDir dir;
  const fs::path root = dir / "project", serve = dir / "serve", host_dir = dir / "host", home = dir / "home";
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
  fs::create_directories(host_dir);
  fs::create_directories(home);
  const fs::path host = host_dir / "tarnwheel";
  fs::copy_file(road_test::test_build_dir() / "setup_host_road", host);
  const fs::path disc = root / "disc/demo.cue";
  const fs::path product = root / "build-release" / kProductName;

  std::vector<std::string> env = {"HOME=" + home.string(), "TAVRI_PROJECT_ROOT=" + root.string(),
                                  "TARNWHEEL_RELEASE_API_BASE=" + server.base(),
                                  "TARNWHEEL_RELEASE_WEB_BASE=" + server.base(),
                                  "TARNWHEEL_TOOLCHAIN_REPO=hollick/vurov-izove", "TW_ROAD_DISC=" + disc.string(),
                                  "PSX_HEADLESS=1", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                  "CCACHE_BASEDIR=" + source_dir().string(), "CCACHE_NOHASHDIR=1",
                                  "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"};
  for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                        "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE",
                        "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "TARNWHEEL_FORCE_SETUP",
                        "TARNWHEEL_NO_FORWARD", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE", "TW_TEST_EXE_FOLDER",
                        "PSX_NO_LAUNCHER", "PSX_PORTABLE", "PSX_BIOS_HLE", "PSX_LOAD_SLOT", "TW_PROBE_FRAMES",
                        "TW_PROBE_REPORT", "DISPLAY", "WAYLAND_DISPLAY"})
    env.push_back(v);

  // First start: the wizard, the relaunch, the product playing.
  {
    debug_test::Child run({host.string(), "--launcher"}, host_dir, env);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("tarnwheel: relaunch after generate/rebuild\n", 900000)) << run.output();
    ASSERT_TRUE(run.wait_for("tarnwheel runtime: executing from PC=", 180000)) << run.output();
    // The same process, now the product with exactly --launcher.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe"), product);
    EXPECT_EQ(cmdline_of(run.pid()), product.string() + "|--launcher|");
    fs::path card;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
         card.empty() && std::chrono::steady_clock::now() < end;) {
      card = saved_card(home);
      if (card.empty()) run.wait_for("\x01never\x01", 300);  // drains the output meanwhile
    }
    run.signal(SIGTERM);
    run.wait(60000);
    const std::string out = run.output();
    EXPECT_NE(out.find("window: answer=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("window: relaunch_path=" + product.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tarnwheel-codegen: relaunching " + product.string() + "\n"), std::string::npos) << out;
    // The disc the wizard chose, and the boot ROM the product carries.
    EXPECT_EQ(read_text(product.parent_path() / "disc.cfg"), disc.string() + "\n");
    EXPECT_NE(out.find("tarnwheel runtime: loading BIOS from "), std::string::npos) << out;
    const size_t bios_at = out.find("tarnwheel runtime: loading BIOS from ");
    if (bios_at != std::string::npos) {
      const std::string line = out.substr(bios_at, out.find('\n', bios_at) - bios_at);
      EXPECT_NE(line.find("openbios.bin"), std::string::npos) << line;
    }
    EXPECT_NE(out.find("image=openbios"), std::string::npos) << out;
    // The save on the player-data folder's first card, which the launcher's
    // card view reads as one used block.
    ASSERT_FALSE(card.empty()) << out;
    VantleLauncherCMemcard info{};
    ASSERT_EQ(zu_memcard_inspect(card.c_str(), &info), 1);
    EXPECT_EQ(info.valid, 1);
    EXPECT_GE(info.used_count, 1);
    EXPECT_EQ(info.used[0], 1);
    EXPECT_EQ(info.used[14], 0);
  }

  // Started again: the setup host hands over to the built product.
  {
    debug_test::Child again({host.string()}, host_dir, env);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_for("tarnwheel runtime: executing from PC=", 180000)) << again.output();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again.pid()) + "/exe"), product);
    again.signal(SIGTERM);
    again.wait(60000);
    EXPECT_NE(again.output().find("tarnwheel-codegen: setup host forwarding to product build:\n  " + product.string() +
                                  "\n"),
              std::string::npos)
        << again.output();
  }
}

}  // namespace
