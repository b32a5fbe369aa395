// The setup road driven as the wizard page drives it, with everything real:
// a fresh project root and home, the toolchain downloaded from the loopback
// release server, the open BIOS, the demo disc generated and built by the
// code generator, and the product it relaunches into playing the demo.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/launcher/project_road.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Names the zip in the served folder; its checksum file takes the same name with ".sha256" added.
constexpr const char* kAsset = "vurov-izove-v1-linux-x64.zip";

// Turns the driver's output into a map, splitting each line at its first '=', so a value may
// itself contain '='. Lines without '=' are skipped, and a key printed twice keeps its last value.
std::map<std::string, std::string> facts_of(const std::string& out) {
  std::map<std::string, std::string> facts;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // A last line without a newline still counts: it ends at out.size(), and the step to nl + 1
    // then ends the loop.
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, 7, "report=") != 0) facts[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl + 1;
  }
  return facts;
}

// The driver runs to its end as a child process, so the test judges it only by its exit status,
// the facts it prints and the files it leaves behind.
TEST(SetupRoad, WizardFromAFreshDownloadToThePlayingProduct) {
  TempDir dir;
  const fs::path root = dir / "project", serve = dir / "serve", driver = dir / "driver";
  std::string log;
  ASSERT_TRUE(road_test::make_project(root, &log)) << log;
  fs::create_directories(serve);
  ASSERT_TRUE(road_test::make_pack(dir / "pack", &log, serve / kAsset)) << log;
  // Running sha256sum inside the folder makes the checksum file list the bare zip name instead of
  // a path in the temporary folder.
  ASSERT_EQ(run_program({"sh", "-c", std::string("cd '") + serve.string() + "' && sha256sum " + kAsset + " > " +
                                         kAsset + ".sha256"},
                        &log),
            0)
      << log;
  road_test::ReleaseServer server;
  ASSERT_TRUE(server.start(serve, "v1.0.15", dir.path()));
  fs::create_directories(driver);
  // The driver gets a folder of its own, also its working folder, so the disc.cfg checked there
  // later must come from this run.
  fs::copy_file(road_test::test_build_dir() / "setup_road_driver", driver / "setup_road_driver");

  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "TAVRI_PROJECT_ROOT=" + root.string(),
                                  "TARNWHEEL_RELEASE_API_BASE=" + server.base(),
                                  "TARNWHEEL_RELEASE_WEB_BASE=" + server.base(),
                                  "TARNWHEEL_TOOLCHAIN_REPO=hollick/vurov-izove",
                                  "CCACHE_BASEDIR=" + source_dir().string(), "CCACHE_NOHASHDIR=1",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  // These are added as bare names without '=', unlike the settings above.
  for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                        "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE",
                        "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "XDG_DATA_HOME",
                        "APPIMAGE", "TW_TEST_EXE_FOLDER"})
    env.push_back(v);
  const fs::path disc = root / "disc/demo.cue";
  debug_test::Child run({(driver / "setup_road_driver").string(), disc.string()}, driver, env);
  ASSERT_TRUE(run.started());
  const int status = run.wait(900000);
  // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first. A failed driver
  // stops the test here, before its facts are read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output();
  // Not const, because operator[] inserts missing keys; a fact that was not printed reads as an
  // empty string.
  auto f = facts_of(run.output());
  const std::string out = run.output();

  EXPECT_EQ(f["setup_open"], "1") << out;
  EXPECT_EQ(f["setup_step"], "0") << out;
  EXPECT_EQ(f["toolchain_status"], "Build tools ready — continue with BIOS and disc.") << out;
  EXPECT_EQ(f["toolchain_error"], "") << out;
  EXPECT_EQ(f["step_after_toolchain"], "1");
  EXPECT_EQ(f["bios_ok"], "1") << f["bios_message"];
  EXPECT_EQ(f["generate_started"], "1");
  EXPECT_EQ(f["generate_error"], "") << out;
  EXPECT_EQ(f["generate_status"], "Build complete — restarting…") << out;
  EXPECT_EQ(f["exit_request"], "3");
  const fs::path product = root / "build-release/Vireloft_Ashen_Pact_Vantleiled";
  EXPECT_EQ(f["relaunch_path"], product.string());
  EXPECT_EQ(f["went_back"], "0") << out;

  // What the next process finds.
  EXPECT_EQ(read_text(root / "disc.cfg"), disc.string() + "\n");
  // The disc choice is expected in three folders: the project root, the driver's own and the
  // product's.
  EXPECT_EQ(read_text(driver / "disc.cfg"), disc.string() + "\n");
  EXPECT_EQ(read_text(root / "build-release/disc.cfg"), disc.string() + "\n");
  for (const fs::path& folder : {root, driver, root / "build-release"})
    EXPECT_FALSE(fs::exists(folder / "bios.cfg")) << folder;
  EXPECT_TRUE(fs::exists(root / ".tarnwheel_last_generate"));
  EXPECT_TRUE(fs::exists(root / "toolchain/.tarnwheel-bin"));

  // The relaunch target plays the demo for a new player.
  std::string output;
  // Plays in a player folder separate from the driver's home; an empty path back means no save was
  // found.
  const fs::path card = road_test::play_until_saved(product, dir / "player", dir.path(), &output);
  EXPECT_FALSE(card.empty()) << output;
}

}  // namespace
