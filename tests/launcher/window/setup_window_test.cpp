// The setup wizard in a real window (Xvfb, Mesa): the toolchain step, the
// progress modal that replaces it in the frame "Next" starts the job, the
// media step with its "Needed" disc row, the built-in browser inside the
// wizard taking a typed .cue, and the verdict that follows; and a disc set
// with none of its discs located. The child steers the mouse by hovering
// until the wanted button answers, and captures the frames it steered; the
// test reads the pictures: modal widths from their border on a middle row,
// mark and headline colours.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "launcher/shell/launcher_debug.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/setup/setup_pages.h"
#include "tests/launcher/window/clicker.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/launcher/window/screen_steer.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using namespace screen_steer;
using tw_test::TempDir;

namespace {

std::atomic<bool> g_release_toolchain{false};

int held_toolchain(int, const char*, char*, size_t, VantleLauncherCProgressFn progress, void* user) {
  if (progress) progress(user, "Downloading portable cmake/clang… 40%", 0.4f);
  while (!g_release_toolchain.load()) usleep(5000);
  return 1;
}

int never_job(const char*, char*, size_t, char* message, size_t size, VantleLauncherCProgressFn, void*) {
  snprintf(message, size, "not in this test");
  return 0;
}

int cue_verify(const char* path, VantleLauncherCDiscVerify* out) {
  memset(out, 0, sizeof *out);
  const size_t n = strlen(path);
  const bool cue = n > 4 && strcmp(path + n - 4, ".cue") == 0;
  snprintf(out->serial, sizeof out->serial, "SLUS-00001");
  snprintf(out->region, sizeof out->region, "NTSC-U");
  out->identified = cue;
  out->verdict = cue ? 1 : 3;
  out->track_count = 2;
  out->fingerprint_valid = cue;
  return 1;
}

void setup_host(TestGame& g) {
  g.info.codegen_host = 1;
  g.info.setup_required = 1;
  g.info.setup_blocks_play = 1;
  g.info.build_available = 1;
  g.info.ensure_toolchain = held_toolchain;
  g.info.prepare_generate = never_job;
  g.info.rebuild = never_job;
  g.info.rebuild_available = 1;
  g.info.generate_available = 1;
  g.info.setup_action_label = "Generate & rebuild…";
  g.info.disc_verify = cue_verify;
}

class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  Xvfb x_{1280, 1024};
  TempDir dir_;
  const LauncherTheme theme_ = launcher_theme_for_system("psx");
};

}  // namespace

TEST_F(SetupWindow, WizardFromBuildToolsToAVerifiedDisc) {
  const std::string games = (dir_ / "games").string();
  std::filesystem::create_directories(games);
  const std::string cue = games + "/Demo Disc (100% ##1).cue";
  tw_test::write_text(cue, "FILE \"demo.bin\" BINARY\n");
  const std::string shots = dir_.str();

  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  o.backend_only = true;
  o.env = {{"VANTLE_UI_BUILTIN_FILE_PICKER", "1"}, {"HOME", games}};
  o.setup = setup_host;
  int stage = 0, wait_until = 0;
  std::string shot_next;
  Clicker click;
  o.before_present = [&](int w, int h) {
    if (shot_next.empty()) return;
    launcher_capture_png(shot_next.c_str(), w, h);
    shot_next.clear();
  };
  o.on_frame = [&](int f, LauncherModel* m) {
    static int last_stage = -1;
    if (stage != last_stage) {
      fprintf(stderr, "[setup] stage %d at frame %d\n", stage, f);
      last_stage = stage;
    }
    if (f > 4000) m->exit_request = 2;  // a step that never comes fails below
    if (f < wait_until) return;
    switch (stage) {
      case 0:
        if (f < 10) return;
        shot_next = shots + "/tools.png";
        click.aim("First-run setup", "Next##tc_next", true);
        stage = 1;
        return;
      case 1:
        click.step(f);
        if (m->job_running) {
          // The frame that started the job drew the progress modal too.
          ImGuiWindow* wiz = ImGui::FindWindowByName("First-run setup");
          ImGuiWindow* prog = ImGui::FindWindowByName("Setup progress");
          printf("same_frame=%d\n", wiz && prog && prog->LastFrameActive == wiz->LastFrameActive ? 1 : 0);
          shot_next = shots + "/progress.png";
          stage = 2;
          wait_until = f + 5;
        }
        return;
      case 2:
        g_release_toolchain = true;
        if (!m->job_running && m->setup_step == 1) {
          stage = 3;
          wait_until = f + 4;
        }
        return;
      case 3:
        shot_next = shots + "/media.png";
        click.aim("First-run setup", "Browse Disc##setup");
        stage = 4;
        return;
      case 4:
        if (click.step(f)) stage = 5;
        return;
      case 5:
        // Typed once the File field holds the keyboard focus it takes on
        // opening.
        if (!builtin_rom_picker_open()) return;
        stage = 55;
        wait_until = f + 4;
        return;
      case 55:
        type_text(cue);
        stage = 6;
        wait_until = f + 4;
        return;
      case 6:
        shot_next = shots + "/browser.png";
        click.aim("First-run setup", "Use selected file", true);
        stage = 7;
        return;
      case 7:
        click.step(f);
        if (m->rom_set) {
          printf("rom=%s\n", m->rom_path);
          stage = 8;
          wait_until = f + 4;
        }
        return;
      case 8:
        shot_next = shots + "/verified.png";
        stage = 9;
        wait_until = f + 2;
        return;
      default:
        m->exit_request = 2;
        return;
    }
  };
  o.after = [](LauncherModel* m) { printf("exit=%d\n", m->exit_request); };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.value("exit"), "2") << r.out << r.err.substr(0, 2000);
  EXPECT_EQ(r.value("same_frame"), "1");
  EXPECT_EQ(r.value("rom"), cue);

  const Rgb border = of(theme_.border);
  const Picture tools = load_png(shots + "/tools.png");
  ASSERT_GT(tools.w, 0);
  EXPECT_NEAR(modal_width(tools, border), 640, 2);
  const Picture progress = load_png(shots + "/progress.png");
  ASSERT_GT(progress.w, 0);
  EXPECT_NEAR(modal_width(progress, border), 480, 2);
  const Picture browser = load_png(shots + "/browser.png");
  ASSERT_GT(browser.w, 0);
  EXPECT_NEAR(modal_width(browser, border), 720, 2);

  // The media step: "Needed" in warn on the disc row; after the choice the
  // headline "Disc verified" and the row mark in ok, no warn left.
  const Picture media = load_png(shots + "/media.png");
  const Picture verified = load_png(shots + "/verified.png");
  ASSERT_GT(media.w, 0);
  ASSERT_GT(verified.w, 0);
  const int x0 = media.w / 2 - 320, x1 = media.w / 2 + 320;
  const Rgb warn = of(theme_.warn), ok = of(theme_.ok);
  EXPECT_GT(count_near(media, warn, x0, 0, x1, media.h), 20);
  EXPECT_GT(count_near(verified, ok, x0, 0, x1, verified.h), count_near(media, ok, x0, 0, x1, media.h) + 40);
  EXPECT_LT(count_near(verified, warn, x0, 0, x1, verified.h), count_near(media, warn, x0, 0, x1, media.h));
}

TEST_F(SetupWindow, ThreeDiscSetWithNoneLocated) {
  static const VantleLauncherCDisc discs[3] = {
      {1, nullptr, "/nonexistent/Demo (Disc 1).cue"},
      {2, nullptr, "/nonexistent/Demo (Disc 2).cue"},
      {3, nullptr, "/nonexistent/Demo (Disc 3).cue"},
  };
  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  o.backend_only = true;
  o.setup = [](TestGame& g) {
    setup_host(g);
    g.info.build_available = 0;  // straight to the media step
    g.info.discs = discs;
    g.info.disc_count = 3;
  };
  const std::string shot = (dir_ / "set.png").string();
  bool taken = false;
  o.before_present = [&](int w, int h) {
    if (launcher_driver::g_presents == 12 && !taken) taken = launcher_capture_png(shot.c_str(), w, h);
  };
  o.on_frame = [&](int f, LauncherModel* m) {
    if (f == 12) printf("located=%d of %d\n", launcher_model_discs_ready_count(m), launcher_model_disc_count(m));
    if (f > 14) m->exit_request = 2;
  };
  const Outcome r = run_launcher(o);
  EXPECT_EQ(r.value("located"), "0 of 3") << r.err.substr(0, 2000);
  const Picture p = load_png(shot);
  ASSERT_GT(p.w, 0);
  EXPECT_NEAR(modal_width(p, of(theme_.border)), 640, 2);
  // "0 of 3 located" and the three rows' marks: warn, and no ok anywhere
  // in the wizard (nothing is located, no disc verified).
  const int x0 = p.w / 2 - 320, x1 = p.w / 2 + 320;
  EXPECT_GT(count_near(p, of(theme_.warn), x0, 0, x1, p.h), 20);
}

// A failed generate as the host reports one: a long error, up to what the
// status line holds.
int long_failure(const char*, char*, size_t, char* message, size_t size, VantleLauncherCProgressFn, void*) {
  snprintf(message, size, "%s",
           "tarnwheel_cli.py generate exited with status 1: the disc image's second track could not be read "
           "from /home/player/Games/Vireloft Ashen Pact/Vireloft Ashen Pact (USA) (Track 2).bin (short read at "
           "sector 21344); check the dump and pick the .cue again");
  return 0;
}

// A disc read well whose track layout the netplay check refuses: the
// verdict's table gains its tracks row and the check's message.
int netplay_refused_verify(const char* path, VantleLauncherCDiscVerify* out) {
  cue_verify(path, out);
  out->fingerprint_valid = 0;
  snprintf(out->message, sizeof out->message, "%s",
           "Track layout differs from the expected Redump layout: netplay needs the matching multi-track dump.");
  return 1;
}

// On a 1280x1024 screen the media step of a build-capable, netplay-capable
// host with its disc read shows the main button and its status lines inside
// the window: the steered pointer reaches "Generate & rebuild…" without
// any scrolling, the job it starts ends with a long error in the status
// lines, and the wizard (its LNG_SCRIPT shot and its window) lies within
// the launcher's.
TEST_F(SetupWindow, MainButtonAndStatusReachableOnA1280x1024Screen) {
  const std::string games = (dir_ / "games").string();
  std::filesystem::create_directories(games);
  const std::string cue = games + "/Demo (Disc 1).cue";
  for (int i = 1; i <= 3; ++i)
    tw_test::write_text(games + "/Demo (Disc " + std::to_string(i) + ").cue", "FILE \"demo.bin\" BINARY\n");
  static std::string paths[3];
  static VantleLauncherCDisc discs[3];
  for (int i = 0; i < 3; ++i) {
    paths[i] = games + "/Demo (Disc " + std::to_string(i + 1) + ").cue";
    discs[i] = {i + 1, nullptr, paths[i].c_str()};
  }
  const std::string opened = (dir_ / "opened.png").string(), after = (dir_ / "after.png").string();

  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  o.backend_only = true;
  o.initial_media = nullptr;
  o.env = {{"HOME", games}, {"LNG_SCRIPT", "wait:8;shot:" + opened + ";wait:4000"}};
  o.setup = [](TestGame& g) {
    setup_host(g);
    g.info.build_available = 0;  // straight to the media step
    g.info.discs = discs;  // a three-disc game
    g.info.disc_count = 3;
    g.info.netplay_available = 1;
    g.info.disc_verify = netplay_refused_verify;
    g.info.prepare_generate = long_failure;
    g.info.generate_label = "Generate BIOS + game C & rebuild";
    g.info.setup_action_note =
        "Uses your own disc with the local tarnwheel SDK to generate BIOS + game C, then cmake --build. The game "
        "lives under build-release/; opening this setup exe again starts it from there.";
  };
  o.before = [&](LauncherModel* m) {
    launcher_model_set_rom(m, cue.c_str());
    snprintf(m->job_status, sizeof m->job_status, "%s", "Build tools ready — continue with BIOS and disc.");
  };
  int stage = 0, wait_until = 0;
  bool shoot = false;
  Clicker click;
  o.before_present = [&](int w, int h) {
    if (!shoot) return;
    launcher_capture_png(after.c_str(), w, h);
    shoot = false;
  };
  o.on_frame = [&](int f, LauncherModel* m) {
    if (f > 3000) m->exit_request = 2;  // a button never reached fails below
    if (f < wait_until) return;
    ImGuiWindow* wiz = ImGui::FindWindowByName("First-run setup");
    switch (stage) {
      case 0:
        if (f < 12 || !wiz) return;
        printf("rom=%s\n", m->rom_path);
        click.aim("First-run setup", "Generate & rebuild…");
        stage = 1;
        return;
      case 1:
        if (click.step(f)) stage = 2;
        return;
      case 2:
        if (m->job_running || !m->job_error[0]) return;
        printf("error=%.20s\n", m->job_error);
        stage = 3;
        wait_until = f + 4;
        return;
      case 3: {
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        printf("inside=%d\n", wiz && wiz->Pos.y >= vp->Pos.y && wiz->Pos.y + wiz->Size.y <= vp->Pos.y + vp->Size.y
                                      ? 1 : 0);
        printf("scroll_hidden=%d\n", wiz && wiz->ScrollMax.y > 0.0f ? 1 : 0);
        // The wizard itself never scrolls: what does not fit scrolls in view.
        printf("wizard_scrolls=%d\n", wiz && wiz->ScrollMax.y > 0.0f ? 1 : 0);
        printf("wizard_h=%.0f\n", wiz ? wiz->Size.y : -1.0f);
        shoot = true;
        stage = 4;
        wait_until = f + 2;
        return;
      }
      default:
        m->exit_request = 2;
        return;
    }
  };
  const Outcome r = run_launcher(o);
  EXPECT_EQ(r.value("rom"), cue) << r.err.substr(0, 2000);
  EXPECT_EQ(r.value("error"), "tarnwheel_cli.py gen") << r.out << r.err.substr(0, 2000);
  EXPECT_EQ(r.value("inside"), "1");
  EXPECT_EQ(r.value("wizard_scrolls"), "0") << "height " << r.value("wizard_h");
  const Picture first = load_png(opened), last = load_png(after);
  ASSERT_GT(first.w, 0) << r.err.substr(0, 2000);
  ASSERT_GT(last.w, 0);
  // The status line's warn text shows within the wizard in the last frame.
  const int x0 = last.w / 2 - 320, x1 = last.w / 2 + 320;
  EXPECT_GT(count_near(last, of(theme_.warn), x0, 0, x1, last.h), count_near(first, of(theme_.warn), x0, 0, x1, first.h) + 20);
}
