// The launcher library's C entry: one call is one launcher run in its own
// window (platform window, theme of the game's system, model and bindings,
// UI loop, settings handed back), plus keeping SDL alive across the close
// and the relaunch target for the code-generation host.
// State owned: the relaunch target (512 bytes), emptied at every run and
// filled only by a run that returns 3 with a relaunch path. Everything else
// of a run lives on this function's stack. UI thread only.
#include "launcher/model/launcher_ng_capi.h"

#include <stdio.h>
#include <string.h>

#include "launcher/bindings/launcher_binds.h"
#include "launcher/shell/launcher_imgui.h"
#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_platform_sdl2.h"
#include "launcher/theme/launcher_theme.h"

namespace {

char s_relaunch[512];

}  // namespace

extern "C" int vantle_launcher_run_window(const char* title, VantleLauncherCSettings* settings,
                                          const VantleLauncherCGameInfo* info, const void* /*reserved*/,
                                          const char* initial_media_path, char* out_path, size_t out_path_size) {
  s_relaunch[0] = '\0';
  launcher_boot_timing_mark("vui:run_window:enter");
  LauncherPlatform platform;
  launcher_boot_timing_mark("vui:platform_open:begin");
  if (!launcher_platform_open(&platform, title ? title : "Launcher", 1100, 880)) return 2;
  launcher_boot_timing_mark("vui:platform_open:window+gl_ready");

  // The model is large (settings, labels): it lives on the heap for the
  // run rather than on the stack.
  LauncherModel* model = new LauncherModel;
  if (info) launcher_platform_set_icon(&platform, info->window_icon_path);
  launcher_model_init(model, settings, info, initial_media_path);
  launcher_binds_load(model, info ? info->config_ini_path : nullptr, info ? info->keybinds_path : nullptr);
  launcher_boot_timing_mark("vui:model+binds_ready");
  const LauncherTheme theme = launcher_theme_for_system(info ? info->system_code : nullptr);

  const int result = launcher_backend_run(&platform, model, &theme);
  launcher_platform_close(&platform);
  // A setup job still running when the window closed ends before the run
  // does: the relaunch or the exit that follows must not cut it off.
  launcher_model_wait_setup_worker(-1);
  if (result != 1 && result != 3) {
    delete model;
    return 1;
  }
  launcher_model_commit(model, settings);
  if (out_path && out_path_size > 0) {
    const char* eff = launcher_model_effective_rom_path(model);
    const char* pick = eff && *eff ? eff : initial_media_path ? initial_media_path : "";
    snprintf(out_path, out_path_size, "%s", pick);
  }
  if (result == 3 && model->relaunch_path[0]) snprintf(s_relaunch, sizeof s_relaunch, "%s", model->relaunch_path);
  delete model;
  return result == 1 ? 0 : 3;
}

extern "C" void vantle_launcher_set_preserve_sdl(int preserve) { launcher_platform_set_quit_sdl(!preserve); }

extern "C" int vantle_launcher_relaunch_exe(char* buf, size_t size) {
  if (!buf || size == 0 || !s_relaunch[0]) return 0;
  snprintf(buf, size, "%s", s_relaunch);
  return 1;
}
