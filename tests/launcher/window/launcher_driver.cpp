// The launcher window test driver. See the header.
#include "tests/launcher/window/launcher_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <imgui.h>

#include "launcher/bindings/launcher_binds.h"
#include "launcher/shell/launcher_imgui.h"
#include "launcher/shell/launcher_platform_sdl2.h"
#include "launcher/theme/launcher_theme.h"

// Forks a child that runs the launcher and sends its stdout and stderr back over two pipes, which
// the parent drains into an Outcome. The child builds a TestGame, lets the test's setup hook
// adjust it, runs either the entry function or the bare UI loop, and prints the results as
// key=value lines for Outcome::value to pick out. The extern "C" functions at the end stand in for
// launcher functions at link time and reach the test's hooks through s_opts. That pointer and the
// counters are set in the child's memory, so the parent learns of them through the printed text
// alone.
extern char** environ;

namespace launcher_driver {

int g_presents = 0;
std::vector<int> g_shot_frames;
std::vector<std::string> g_calls;
bool g_record_calls = false;
float g_play_x = 0.0f, g_play_y = 0.0f;

namespace {

// Raised before the hook runs, so the hook sees 1 for the first frame.
int s_frame = 0;
// Stays null in the parent. It points at the caller's Options, which the fork copied along with
// the stack.
const Options* s_opts = nullptr;

}  // namespace

// The record keeps raw pointers into config_ini and keybinds, so both strings must stay unchanged
// while info is in use, and a copied TestGame would still point at the strings of the first one.
TestGame::TestGame(const std::string& folder) : dir(folder) {
  config_ini = dir + "/config.ini";
  keybinds = dir + "/keybinds.ini";
  info.title = "Driver Test";
  info.region = "NTSC-U";
  info.system_name = "PLAYSTATION";
  info.system_code = "psx";
  info.config_ini_path = config_ini.c_str();
  info.keybinds_path = keybinds.c_str();
  info.player_count = 2;
  info.media_noun = "Disc";
  settings.volume = 55;
  settings.scale = 3;
  settings.rewind_depth = 100;
  settings.rewind_interval = 4;
  settings.player_source[0] = 1;
}

// The "=" is part of the prefix, so asking for "relaunch" skips the line "relaunch_ok=1" and finds
// "relaunch=...". The first matching line wins, and a last line without a newline still counts.
std::string Outcome::value(const std::string& key) const {
  const std::string k = key + "=";
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(k, 0) == 0) return line.substr(k.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

namespace {

// FNV-1a over the raw bytes, used just to notice that a record changed between two moments of the
// same run.
uint32_t fnv(const void* data, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 16777619u;
  return h;
}

// Ends in _exit on every path, so the forked copy never returns into the test body and never runs
// the test program's exit handlers.
[[noreturn]] void child(const Options& o, int out_fd) {
  s_opts = &o;
  if (o.display.empty()) setenv("DISPLAY", ":9997", 1);  // nobody listens there
  else setenv("DISPLAY", o.display.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Set after the defaults above, so a test can override DISPLAY or the SDL drivers.
  for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
  TestGame game(o.folder);
  if (o.setup) o.setup(game);
  // The run's lines, and whatever the hooks print, go to the parent.
  fflush(stdout);
  dup2(out_fd, 1);
  close(out_fd);
  FILE* out = stdout;
  // Taken after the setup hook, so the test's own adjustments do not count as a change made by the
  // launcher.
  const uint32_t before_hash = fnv(&game.settings, sizeof game.settings);
  int rc = -1;
  char out_path[1024];
  // A marker that tells "the entry wrote nothing" apart from "the entry wrote an empty path".
  strcpy(out_path, "<untouched>");
  if (o.backend_only) {
    LauncherPlatform p;
    // A non-zero exit status leaves the parent's rc at -1.
    if (!launcher_platform_open(&p, "Launcher test", 1100, 880)) _exit(3);
    static LauncherModel model;
    // The before hook comes after both the init and the binding files, so whatever it sets in the
    // model is what the loop starts with.
    launcher_model_init(&model, &game.settings, &game.info, o.initial_media);
    launcher_binds_load(&model, game.info.config_ini_path, game.info.keybinds_path);
    if (o.before) o.before(&model);
    const LauncherTheme theme = launcher_theme_for_system(game.info.system_code);
    rc = launcher_backend_run(&p, &model, &theme);
    if (o.after) o.after(&model);
    fprintf(out, "view=%d\n", model.view);
    launcher_platform_close(&p);
  } else {
    rc = vantle_launcher_run_window("Launcher test", &game.settings, &game.info, nullptr, o.initial_media, out_path,
                                    o.out_path_size);
    char relaunch[600] = "<none>";
    const int have = vantle_launcher_relaunch_exe(relaunch, sizeof relaunch);
    fprintf(out, "relaunch_ok=%d\nrelaunch=%s\n", have, have ? relaunch : "");
  }
  fprintf(out, "rc=%d\n", rc);
  fprintf(out, "out_path=%s\n", out_path);
  fprintf(out, "settings_changed=%d\n", fnv(&game.settings, sizeof game.settings) != before_hash);
  fprintf(out, "volume=%d\nscale=%d\n", game.settings.volume, game.settings.scale);
  fprintf(out, "presents=%d\n", g_presents);
  std::string calls;
  for (const std::string& c : g_calls) calls += (calls.empty() ? "" : ",") + c;
  fprintf(out, "calls=%s\n", calls.c_str());
  // _exit does not flush stdio, so without this the buffered result lines would be lost.
  fflush(out);
  fflush(stderr);
  _exit(0);
}

}  // namespace

Outcome run_launcher(const Options& o) {
  constexpr long kChildSeconds = 240;
  Outcome r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    dup2(err_pipe[1], 2);
    close(err_pipe[1]);
    child(o, out_pipe[1]);
  }
  // The parent must drop its write ends, or the reads below would never see end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // stderr can be long (one line per frame): read it while stdout waits.
  std::string err_text;
  {
    const int efd = err_pipe[0];
    r.out = [&] {
      std::string s;
      fd_set set;
      char buf[4096];
      bool out_open = true, err_open = true;
      // One deadline for the whole run: the time left is worked out anew for each select, so
      // steady output does not extend it.
      const time_t deadline = time(nullptr) + kChildSeconds;
      while (out_open || err_open) {
        FD_ZERO(&set);
        if (out_open) FD_SET(out_pipe[0], &set);
        if (err_open) FD_SET(efd, &set);
        // A launcher that never ends is killed: the case fails with a line
        // instead of holding the whole test run.
        timeval left{std::max<long>(0, deadline - time(nullptr)), 0};
        // Both pipes are watched together because a child blocked on a full stderr pipe would
        // never get to finish its stdout.
        const int ready = select(std::max(out_pipe[0], efd) + 1, &set, nullptr, nullptr, &left);
        if (ready == 0) {
          kill(pid, SIGKILL);
          err_text += "\n[driver] the launcher did not end within " + std::to_string(kChildSeconds) + " s: killed\n";
          break;
        }
        if (ready < 0) break;
        if (out_open && FD_ISSET(out_pipe[0], &set)) {
          const ssize_t n = read(out_pipe[0], buf, sizeof buf);
          if (n <= 0) out_open = false;
          else s.append(buf, static_cast<size_t>(n));
        }
        if (err_open && FD_ISSET(efd, &set)) {
          const ssize_t n = read(efd, buf, sizeof buf);
          if (n <= 0) err_open = false;
          else err_text.append(buf, static_cast<size_t>(n));
        }
      }
      return s;
    }();
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.err = err_text;
  // A killed child, a failed exit status or a missing rc line all leave rc at -1, so a partial run
  // cannot pass for a result.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.value("rc").empty()) r.rc = atoi(r.value("rc").c_str());
  return r;
}

}  // namespace launcher_driver

using launcher_driver::g_calls;
using launcher_driver::g_record_calls;

// ---------------------------------------------------------------------------
// Linker --wrap stand-ins (see cmake/tests.cmake).

extern "C" {

void __real_draw_ui(LauncherModel* model, const LauncherTheme& theme, float width);
// The hook runs before the real drawing, so a change it makes to the model shows in the same
// frame.
void __wrap_draw_ui(LauncherModel* model, const LauncherTheme& theme, float width) {
  ++launcher_driver::s_frame;
  if (launcher_driver::s_opts && launcher_driver::s_opts->on_frame)
    launcher_driver::s_opts->on_frame(launcher_driver::s_frame, model);
  __real_draw_ui(model, theme, width);
}

// launcher_platform_present has C++ linkage: wrapped by its mangled name.
void __real__Z25launcher_platform_presentP16LauncherPlatform(LauncherPlatform* p);
// The line goes out before the real present, so stderr text logged while frame N is built stands
// ahead of "present N". The hook also runs before the swap, while the finished frame can still be
// captured.
void __wrap__Z25launcher_platform_presentP16LauncherPlatform(LauncherPlatform* p) {
  ++launcher_driver::g_presents;
  fprintf(stderr, "[test] present %d\n", launcher_driver::g_presents);
  if (launcher_driver::s_opts && launcher_driver::s_opts->before_present)
    launcher_driver::s_opts->before_present(p->pixel_width, p->pixel_height);
  __real__Z25launcher_platform_presentP16LauncherPlatform(p);
}

int __real_launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t);
int __wrap_launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t) {
  const launcher_driver::Options* o = launcher_driver::s_opts;
  // Without the option the real loop runs; with it no frame is drawn, and the model is left as if
  // a relaunch had been requested.
  if (!o || !o->wrap_backend_relaunch) return __real_launcher_backend_run(p, m, t);
  snprintf(m->relaunch_path, sizeof m->relaunch_path, "%s", o->relaunch_path.c_str());
  m->exit_request = 3;
  return 3;
}

// Notes the name before calling the real function, so the list follows call order and a nested
// call would come after its caller.
#define RECORDED(name)                                                  \
  void __real_##name(LauncherModel* m, const LauncherTheme& t);         \
  void __wrap_##name(LauncherModel* m, const LauncherTheme& t) {        \
    if (g_record_calls) g_calls.push_back(#name);                       \
    __real_##name(m, t);                                                \
  }
RECORDED(draw_setup_wizard_modal)
RECORDED(draw_bios_switch_modal)
RECORDED(draw_bios_play_modal)
RECORDED(draw_pgo_modal)
RECORDED(draw_fmv_timing_modal)
RECORDED(draw_file_browser_modal)
RECORDED(draw_skip_launcher_modal)
RECORDED(draw_netplay_player_modal)
RECORDED(draw_network_settings_modal)
RECORDED(draw_netplay_host_modal)
RECORDED(draw_join_lobby_modal)
RECORDED(draw_netplay_direct_modal)
RECORDED(draw_netplay_automatch_modal)
RECORDED(draw_moderation_modal)
RECORDED(draw_netplay_report_modal)
RECORDED(draw_restore_defaults_modal)
RECORDED(draw_tpak_modal)
RECORDED(draw_settings)
#undef RECORDED

// The footer also tells where its PLAY button's centre was drawn.
void __real_draw_footer(LauncherModel* m, const LauncherTheme& t);
void __wrap_draw_footer(LauncherModel* m, const LauncherTheme& t) {
  if (g_record_calls) g_calls.push_back("draw_footer");
  // The position has to be read before the real footer draws, because drawing moves the ImGui
  // cursor. The centre is 105 left of the content's right edge and 1.5 + 22.25 + 23 = 46.75 below
  // the cursor.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  launcher_driver::g_play_x = p.x + ImGui::GetContentRegionAvail().x - 105.0f;
  launcher_driver::g_play_y = p.y + 1.5f + 22.25f + 23.0f;
  __real_draw_footer(m, t);
}

}  // extern "C"
