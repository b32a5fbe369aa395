// The setup host draws with its own fonts wherever it was put and started:
// a copy of the program in a folder without assets, started from yet
// another working folder, takes the project root's assets/fonts; a link to
// the program takes those beside the file it links to. Each run shows one
// scripted frame and closes; its output names the text font loaded and
// whether the dash and the ellipsis have glyphs ("?" stands in otherwise).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/debug/child_process.h"
#include "tests/launcher/project_road.h"
#include "tests/launcher/xvfb.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

std::string font_line(const std::string& out) {
  const std::string key = "[vui] text font: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "<absent>";
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

TEST(SetupHostAssets, FontsFoundFromTheRealProgramAndTheProjectRoot) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path root = dir / "project", elsewhere = dir / "elsewhere", home = dir / "home";
  std::string log;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/make_project_root.py").string(), root.string(), "--build",
                         road_test::test_build_dir().string(), "--no-build-folder"},
                        &log),
            0)
      << log;
  for (const fs::path& d : {elsewhere, home}) fs::create_directories(d);
  const fs::path program = road_test::test_build_dir() / "tarnwheel";

  struct Case {
    const char* name;
    bool link;  // a link to the build's program, else a copy of it
    fs::path font;
  };
  const Case cases[] = {
      {"copy", false, root / "assets/fonts/LatoLatin-Regular.ttf"},
      {"link", true, fs::canonical(road_test::test_build_dir()) / "assets/fonts/LatoLatin-Regular.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host_dir = dir / c.name, host = host_dir / "tarnwheel-setup";
    fs::create_directories(host_dir);
    if (c.link)
      fs::create_symlink(program, host);
    else
      fs::copy_file(program, host);
    const std::vector<std::string> env = {
        "HOME=" + home.string(), "TAVRI_PROJECT_ROOT=" + root.string(), "DISPLAY=" + x.name(),
        "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "LNG_SCRIPT=wait:3;quit",
        "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
        "APPIMAGE", "PSX_PORTABLE", "PSX_NO_LAUNCHER", "PSX_HEADLESS", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP",
        "TARNWHEEL_PROJECT_ROOT", "TW_TEST_EXE_FOLDER", "WAYLAND_DISPLAY"};
    debug_test::Child run({host.string(), "--launcher"}, elsewhere, env);
    ASSERT_TRUE(run.started());
    // Only a hang reaches this; the script closes the window after 3 frames.
    const int status = run.wait(120000);
    const std::string out = run.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(font_line(out), c.font.string() + "; dash and ellipsis drawn") << out;
  }
}

}  // namespace
