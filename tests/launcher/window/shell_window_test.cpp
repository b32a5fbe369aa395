// The shell in a real window (Xvfb, Mesa), driven by the launcher's own
// script: PLAY clicked on a launchable disc returns from the entry with the
// medium's path, and a shot of an open dialog shows it alone, centred, in
// the theme's panel colour over the dimmed views.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;

namespace {

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  Options opts(const std::string& script) {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script});
    o.env.push_back({"TW_TEST_EXE_FOLDER", dir_.str()});  // the launch's sidecar files
    return o;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Xvfb x_{1280, 1024};
  TempDir dir_;
};

bool near(uint32_t px, const LauncherColor& c, int tol) {
  const int r = int(px >> 16), g = int((px >> 8) & 255), b = int(px & 255);
  return std::abs(r - int(c.r * 255 + 0.5f)) <= tol && std::abs(g - int(c.g * 255 + 0.5f)) <= tol &&
         std::abs(b - int(c.b * 255 + 0.5f)) <= tol;
}

}  // namespace

TEST_F(ShellWindow, PlayClickReturnsTheDiscPath) {
  const std::string disc = path("game.cue");
  tw_test::write_text(disc, "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  // Where PLAY is drawn (the layout does not move between runs).
  Options probe = opts("wait:3;quit");
  probe.initial_media = disc.c_str();
  probe.on_frame = [](int frame, LauncherModel*) {
    if (frame == 3) printf("play=%d,%d\n", int(g_play_x), int(g_play_y));
  };
  const Outcome where = run_launcher(probe);
  const std::string at = where.value("play");
  ASSERT_FALSE(at.empty()) << where.err;

  Options o = opts("wait:3;click:" + at + ";wait:5;quit");
  o.initial_media = disc.c_str();
  const Outcome r = run_launcher(o);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.value("out_path"), disc);
}

TEST_F(ShellWindow, ShotShowsOneDialogCentredInPanelColour) {
  const std::string shot = path("dialog.png");
  Options o = opts("wait:4;shot:" + shot + ";quit");
  o.backend_only = true;
  o.before = [](LauncherModel* m) { m->np_moderation_open = 1; };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 2) << r.err;
  const Picture p = load_png(shot);
  ASSERT_GT(p.w, 0) << r.err;
  const LauncherTheme t = launcher_theme_for_system("psx");
  // Columns and rows holding a run of panel-coloured pixels.
  int left = -1, right = -1, runs = 0;
  bool in_run = false;
  for (int x = 0; x < p.w; ++x) {
    int n = 0;
    for (int y = 0; y < p.h; ++y) n += near(p.at(x, y), t.panel, 2);
    const bool hit = n > 40;
    if (hit && !in_run) ++runs;
    in_run = hit;
    if (hit && left < 0) left = x;
    if (hit) right = x;
  }
  int top = -1, bottom = -1;
  for (int y = 0; y < p.h; ++y) {
    int n = 0;
    for (int x = 0; x < p.w; ++x) n += near(p.at(x, y), t.panel, 2);
    if (n > 200 && top < 0) top = y;
    if (n > 200) bottom = y;
  }
  EXPECT_EQ(runs, 1) << "one dialog";
  EXPECT_NEAR(right - left + 1, 520, 4);
  EXPECT_NEAR((left + right) / 2.0, p.w / 2.0, 3.0);
  EXPECT_LT(top, p.h / 2);
  EXPECT_GT(bottom, p.h / 2);
}
