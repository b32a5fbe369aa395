// The launcher window of a test build of the setup host (the program's own
// main, linked with --wrap=vantle_launcher_run_window and
// --wrap=vantle_launcher_relaunch_exe): instead of drawing, it walks the
// real launcher model through the wizard as the wizard page does (build
// tools, the open BIOS, the disc in TW_ROAD_DISC generated and built), then
// answers as the window does after a finished setup: the settings
// committed, the disc as the answer, 3 for a relaunch, and the model's
// relaunch target handed over for the relaunch.
//
// Prints "window: key=value" lines on stdout for the test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/hooks/launcher_hooks.h"
#include "launcher/model/launcher_model.h"

namespace {

char s_relaunch[512];

void poll_job(LauncherModel* m, const char* name) {
  while (m->job_running) {
    launcher_model_poll_prepare_disc(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::printf("window: %s_status=%s\nwindow: %s_error=%s\n", name, m->job_status, name, m->job_error);
  std::fflush(stdout);
}

}  // namespace

extern "C" int __wrap_vantle_launcher_run_window(const char*, VantleLauncherCSettings* settings,
                                                 const VantleLauncherCGameInfo* info, const void*,
                                                 const char* initial_media_path, char* out_path,
                                                 size_t out_path_size) {
  s_relaunch[0] = '\0';
  const char* disc = std::getenv("TW_ROAD_DISC");
  LauncherModel* m = new LauncherModel;
  launcher_model_init(m, settings, info, initial_media_path);
  std::printf("window: codegen_host=%d\nwindow: setup_open=%d\n", info ? info->codegen_host : -1, m->setup_open);
  launcher_model_start_ensure_toolchain(m);
  poll_job(m, "toolchain");
  launcher_model_request_bios_path(m, "");
  std::printf("window: bios_ok=%d\n", m->bios_ok);
  launcher_model_start_prepare_disc(m, disc ? disc : "");
  poll_job(m, "generate");
  launcher_model_wait_setup_worker(-1);
  const int result = m->exit_request == 3 ? 3 : 1;
  launcher_model_commit(m, settings);
  if (out_path && out_path_size > 0) {
    const char* eff = launcher_model_effective_rom_path(m);
    std::snprintf(out_path, out_path_size, "%s", eff && *eff ? eff : disc ? disc : "");
  }
  if (result == 3) std::snprintf(s_relaunch, sizeof s_relaunch, "%s", m->relaunch_path);
  std::printf("window: answer=%d\nwindow: relaunch_path=%s\n", result, s_relaunch);
  std::fflush(stdout);
  delete m;
  return result;
}

extern "C" int __wrap_vantle_launcher_relaunch_exe(char* buf, size_t size) {
  if (!buf || size == 0 || !s_relaunch[0]) return 0;
  std::snprintf(buf, size, "%s", s_relaunch);
  return 1;
}
