// The setup host's generate and rebuild on a fresh project root with the
// real code generator, a toolchain pack of the machine's tools and the demo
// disc: the product it builds plays the demo and saves to the player's card.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/hooks/launcher_hooks.h"
#include "launcher/setup/codegen_env.h"
#include "launcher/setup/codegen_run.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "tests/host/host_env.h"
#include "tests/launcher/project_road.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Drives tarnwheel_codegen_host_generate_and_build end to end in a temporary folder, once with the
// demo disc and once with the disc of another game. The fixture clears and sets the environment,
// makes the project and the pack, then reloads codegen_env and runs the host's init; the order
// matters because the paths are handed over in environment variables. Progress gathers the reports
// through a static callback, so that the first test can check them afterwards. TearDown resets the
// host's globals, which would otherwise carry over into the next test.
struct Progress {
  std::vector<std::pair<std::string, float>> calls;
  static void fn(void* user, const char* text, float fraction) {
    static_cast<Progress*>(user)->calls.emplace_back(text ? text : "(null)", fraction);
  }
  std::string dump() const {
    std::string s;
    for (const auto& c : calls) s += c.first + " @ " + std::to_string(c.second) + "\n";
    return s;
  }
};

class CodegenRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR",
                          "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE", "HOLLICK_PYTHON", "HOLLICK_TOOLCHAIN_MIN_VERSION",
                          "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "TARNWHEEL_NO_FORWARD", "APPIMAGE"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "xdg").string());
    // The product's build reuses the compiler cache of the test build.
    if (!std::getenv("CCACHE_BASEDIR")) env_.set("CCACHE_BASEDIR", source_dir().string());
    env_.set("CCACHE_NOHASHDIR", "1");
    std::string log;
    // A fatal failure here ends SetUp and keeps the test body from running; TearDown still runs.
    ASSERT_TRUE(road_test::make_project(root_, &log)) << log;
    ASSERT_TRUE(road_test::make_pack(dir_ / "pack", &log)) << log;
    env_.set("HOLLICK_TOOLCHAIN_DIR", (dir_ / "pack").string());
    env_.set("TAVRI_PROJECT_ROOT", root_.string());
    codegen_env::reset_from_process();
    cwd_.emplace(dir_.path());
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  }
  void TearDown() override {
    cwd_.reset();
    g_ready = 0;
    g_cfg = nullptr;
    codegen_env::reset_from_process();
  }

  // Declared first because root_ is built from it, and destroyed last, after the members that
  // depend on the folder.
  TempDir dir_;
  EnvGuard env_;
  fs::path root_ = dir_ / "project";
  std::optional<CwdGuard> cwd_;
};

TEST_F(CodegenRoad, GenerateAndBuildMakeAProductThatPlaysTheDemo) {
  const fs::path disc = root_ / "disc/demo.cue";
  // Without sources the launcher would open its wizard.
  EXPECT_EQ(host_sources_missing(), 1);

  Progress p;
  // The buffer starts with "junk", so the later comparison with the product path also shows that
  // the host wrote it.
  char out[1024] = "junk", err[480] = "";
  ASSERT_EQ(tarnwheel_codegen_host_generate_and_build(disc.c_str(), out, sizeof out, err, sizeof err, Progress::fn,
                                                      &p),
            1)
      << err << "\n"
      << p.dump();
  const fs::path product = root_ / "build-release/Vireloft_Ashen_Pact_Vantleiled";
  EXPECT_EQ(fs::path(out), product);
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back().first, "Build complete");
  EXPECT_EQ(p.calls.back().second, 1.0f);
  // Each step's fractions rise (reports without a fraction aside).
  float last = 0;
  // The generate ends at 1.0 and the rebuild starts again near 0.05, so the floor goes back to 0
  // at the rebuild's first report. Negative fractions are passed over without changing the floor.
  for (const auto& c : p.calls) {
    if (c.first == "Starting rebuild (cmake)…") last = 0;
    if (c.second < 0) continue;
    EXPECT_GE(c.second, last) << c.first << "\n" << p.dump();
    last = c.second;
  }
  EXPECT_EQ(host_sources_missing(), 0);
  EXPECT_EQ(read_text(root_ / "build-release/psx_game_version.txt"), "1.0.0\n");
  EXPECT_EQ(host_product_build_stale(nullptr, nullptr), 0);
  EXPECT_TRUE(fs::exists(root_ / ".tarnwheel_last_generate"));
  EXPECT_NE(read_text(root_ / "disc.cfg").find("demo.cue"), std::string::npos);

  // The product, moved nowhere, run by a player with a fresh home.
  std::string output;
  const fs::path card = road_test::play_until_saved(product, dir_ / "player", dir_.path(), &output);
  ASSERT_FALSE(card.empty()) << output;
  // The card lies exactly one folder below "My Games" in the player's home, whatever that folder
  // is called.
  EXPECT_EQ(card.parent_path().parent_path(), dir_ / "player/Documents/My Games") << card;
}

TEST_F(CodegenRoad, AnotherGamesDiscIsRefused) {
  fs::path iso;
  std::string log;
  ASSERT_TRUE(road_test::make_other_disc(dir_ / "other", &iso, &log)) << log;
  char out[1024] = "", err[480] = "";
  // Also runs with a null callback and null user pointer: progress reporting is optional.
  EXPECT_EQ(tarnwheel_codegen_host_generate_and_build(iso.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr),
            0);
  EXPECT_STREQ(err, "Disc verification failed (wrong dump).");
  // The refusal must leave no game sources behind, or the next start would take the project for a
  // generated one.
  EXPECT_EQ(host_sources_missing(), 1);
  EXPECT_FALSE(fs::exists(root_ / "build-release/Vireloft_Ashen_Pact_Vantleiled"));
}

}  // namespace
