// The setup host's own launcher window, steered from inside its frames as a
// player's mouse would (a test build of the program's main linked with
// --wrap=draw_ui and --wrap of the window's present): "Next" on the build
// tools step, the real toolchain job, "Browse Disc" and the built-in
// browser taking the disc in TW_ROAD_DISC typed into its File field, the
// verdict, then "Generate & rebuild…" running the real jobs until the
// window answers 3. Frames worth a look are captured into TW_ROAD_SHOTS.
// The window's entry and the relaunch query are wrapped only to report
// what they answer; LNG_SCRIPT is held back from the setup host's window
// and handed on to the process it relaunches into.
//
// Prints "window: key=value" lines on stdout for the test.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/hooks/launcher_hooks.h"
#include "launcher/shell/launcher_debug.h"
#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_platform_sdl2.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/setup/setup_pages.h"
#include "tests/launcher/window/screen_steer.h"

namespace {

constexpr const char* kWizard = "First-run setup";

int s_frame = 0;
int s_stage = 0;
int s_wait_until = 0;
int s_deadline = 0;
std::string s_shot_next;
screen_steer::Clicker s_click;

void say(const char* key, const char* value) {
  std::printf("window: %s=%s\n", key, value);
  std::fflush(stdout);
}

std::string shot_path(const char* name) {
  const char* dir = getenv("TW_ROAD_SHOTS");
  return std::string(dir && dir[0] ? dir : ".") + "/" + name;
}

// The wizard's label for its generate button, as the wizard chooses it.
std::string generate_label(const LauncherModel* m) {
  if (m->setup_action_label && m->setup_action_label[0]) return m->setup_action_label;
  return "Generate & rebuild…";
}

void wheel_over(float x, float y) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  if (!win) return;
  SDL_WarpMouseInWindow(win, static_cast<int>(x), static_cast<int>(y));
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(win);
  e.wheel.y = -3;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

void give_up(LauncherModel* m, const char* why) {
  say("gave_up", why);
  s_stage = 100;
  m->exit_request = 2;
}

void steer(int f, LauncherModel* m) {
  if (f < s_wait_until || s_stage == 100) return;
  switch (s_stage) {
    case 0:
      if (f < 10) return;
      if (!m->setup_open || m->setup_step != 0) return give_up(m, "no build tools step");
      s_shot_next = shot_path("tools.png");
      s_click.aim(kWizard, "Next##tc_next", true);
      s_stage = 1;
      return;
    case 1:
      s_click.step(f);
      if (m->job_running) {
        // The frame that started the job drew the progress modal too.
        ImGuiWindow* wiz = ImGui::FindWindowByName(kWizard);
        ImGuiWindow* prog = ImGui::FindWindowByName("Setup progress");
        say("same_frame", wiz && prog && prog->LastFrameActive == wiz->LastFrameActive ? "1" : "0");
        s_shot_next = shot_path("progress.png");
        s_stage = 2;
      }
      return;
    case 2:
      if (m->job_running) return;
      say("toolchain_status", m->job_status);
      say("toolchain_error", m->job_error);
      if (m->setup_step != 1) return give_up(m, "no media step after the build tools");
      s_stage = 3;
      s_wait_until = f + 4;
      return;
    case 3: {
      s_shot_next = shot_path("media.png");
      const std::string browse = std::string("Browse ") + setup_pages::noun_or_default(m) + "##setup";
      s_click.aim(kWizard, browse.c_str());
      s_stage = 4;
      return;
    }
    case 4:
      if (s_click.step(f)) s_stage = 5;
      return;
    case 5:
      // Typed once the File field holds the keyboard focus it takes on
      // opening.
      if (!builtin_rom_picker_open()) return;
      s_stage = 6;
      s_wait_until = f + 4;
      return;
    case 6: {
      const char* disc = getenv("TW_ROAD_DISC");
      screen_steer::type_text(disc ? disc : "");
      s_stage = 7;
      s_wait_until = f + 4;
      return;
    }
    case 7:
      s_shot_next = shot_path("browser.png");
      s_click.aim(kWizard, "Use selected file", true);
      s_stage = 8;
      return;
    case 8:
      s_click.step(f);
      if (m->rom_set) {
        say("rom", m->rom_path);
        s_stage = 9;
        s_wait_until = f + 6;
      }
      return;
    case 9:
      s_shot_next = shot_path("verified.png");
      s_stage = 10;
      s_wait_until = f + 2;
      return;
    case 10:
      // The generate step sits below the wizard's fold: the wheel over the
      // wizard brings it up, as a player scrolls.
      if (ImGuiWindow* w = ImGui::FindWindowByName(kWizard)) {
        if (w->Scroll.y < w->ScrollMax.y) {
          wheel_over(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2);
          return;
        }
      }
      s_wait_until = f + 3;
      s_stage = 101;  // aims next
      return;
    case 101:
      s_click.aim(kWizard, generate_label(m).c_str());
      s_stage = 11;
      s_deadline = f + 900;
      return;
    case 11:
      if (f > s_deadline) {
        char why[256];
        std::snprintf(why, sizeof why, "no generate job: generate_available=%d prepare=%d/%d size=%s label=%s",
                      m->generate_available, m->prepare_disc != nullptr, m->prepare_generate != nullptr,
                      m->rom_size_text, generate_label(m).c_str());
        return give_up(m, why);
      }
      s_click.step(f);
      if (m->job_running) {
        say("generate_started", "1");
        s_stage = 12;
      }
      return;
    case 12:
      // A finished build usually ends the window before another frame;
      // these lines tell a job that ended without it.
      if (m->job_running) return;
      say("generate_status", m->job_status);
      say("generate_error", m->job_error);
      s_stage = 13;
      s_deadline = f + 600;
      return;
    default:
      // A finished build ends the window with 3; anything else gives up.
      if (f > s_deadline && m->exit_request != 3) give_up(m, "no relaunch after the build");
      return;
  }
}

char s_script[2048];

}  // namespace

extern "C" {

void __real_draw_ui(LauncherModel* model, const LauncherTheme& theme, float width);
void __wrap_draw_ui(LauncherModel* model, const LauncherTheme& theme, float width) {
  ++s_frame;
  if (model) steer(s_frame, model);
  __real_draw_ui(model, theme, width);
}

void __real__Z25launcher_platform_presentP16LauncherPlatform(LauncherPlatform* p);
void __wrap__Z25launcher_platform_presentP16LauncherPlatform(LauncherPlatform* p) {
  if (!s_shot_next.empty()) {
    launcher_capture_png(s_shot_next.c_str(), p->pixel_width, p->pixel_height);
    s_shot_next.clear();
  }
  __real__Z25launcher_platform_presentP16LauncherPlatform(p);
}

int __real_vantle_launcher_run_window(const char* title, VantleLauncherCSettings* settings,
                                      const VantleLauncherCGameInfo* info, const void* program_dir,
                                      const char* initial_media_path, char* out_path, size_t out_path_size);
int __wrap_vantle_launcher_run_window(const char* title, VantleLauncherCSettings* settings,
                                      const VantleLauncherCGameInfo* info, const void* program_dir,
                                      const char* initial_media_path, char* out_path, size_t out_path_size) {
  // The script is for the program this one relaunches into.
  const char* script = getenv("LNG_SCRIPT");
  std::snprintf(s_script, sizeof s_script, "%s", script ? script : "");
  unsetenv("LNG_SCRIPT");
  const int rc = __real_vantle_launcher_run_window(title, settings, info, program_dir, initial_media_path, out_path,
                                                   out_path_size);
  if (s_script[0]) setenv("LNG_SCRIPT", s_script, 1);
  std::printf("window: answer=%d\nwindow: out_path=%s\n", rc, out_path && out_path_size ? out_path : "");
  std::fflush(stdout);
  return rc;
}

int __real_vantle_launcher_relaunch_exe(char* buf, size_t size);
int __wrap_vantle_launcher_relaunch_exe(char* buf, size_t size) {
  const int have = __real_vantle_launcher_relaunch_exe(buf, size);
  std::printf("window: relaunch_path=%s\n", have && buf ? buf : "");
  std::fflush(stdout);
  return have;
}

}  // extern "C"
