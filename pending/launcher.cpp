// Entry points of the launcher/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "host/front_calls.h"
#include "launcher/console_binds.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ng_capi.h"
#include "launcher/tarnwheel_codegen_host.h"

extern "C" {

// Boot timing: nothing to time. The launcher window records no relaunch
// target.
void launcher_boot_timing_mark(const char*) {}
int vantle_launcher_relaunch_exe(char*, size_t) { return 0; }

// Code-generation host, later parts: generate and build do nothing and
// answer 0, and the launcher gets no setup callbacks.
int tarnwheel_codegen_host_generate_and_build(const char*, char* out, size_t out_size, char* err,
                                              size_t err_size, TarnwheelCodegenProgressFn, void*) {
  if (out && out_size) out[0] = '\0';
  if (err && err_size) err[0] = '\0';
  return 0;
}
void tarnwheel_codegen_host_apply(VantleLauncherCGameInfo*, const TarnwheelCodegenHostConfig*) {}

// Setup flow: no sidecar files are written and no BIOS regeneration starts
// (a pending switch stays pending).
void lm_persist_setup_sidecars(LauncherModel*) {}
void launcher_model_setup_start_bios_regen(LauncherModel*) {}

// The other consoles' binding stores: nothing is stored, gets answer 0 (an
// N64 entry kind 0, code -1), labels and paths are empty.
void vui_n64_binds_init(const char*) {}
void vui_n64_binds_get(const char*, int, int, int, int* kind_out, int* code_out) {
  if (kind_out) *kind_out = 0;
  if (code_out) *code_out = -1;
}
void vui_n64_binds_set(const char*, int, int, int, int, int) {}
void vui_n64_binds_reset_device(const char*, int) {}
void vui_n64_binds_label(int, int, char* out, size_t size) {
  if (out && size) out[0] = '\0';
}
void vui_n64_pad_binds_path(const char*, char* out, size_t size) {
  if (out && size) out[0] = '\0';
}
void vui_n64_pad_binds_init(const char*) {}
void vui_n64_pad_binds_source(const char*, const char*, int, char* out, size_t size) {
  if (out && size) out[0] = '\0';
}
void vui_n64_pad_binds_set(const char*, const char*, int, int, int, int) {}
void vui_n64_pad_binds_reset(const char*, const char*) {}
void vui_n64_pad_binds_remember(const char*, const char*, const char*, int) {}
void vui_nes_binds_init(const char*) {}
int vui_nes_binds_get(const char*, int, int) { return 0; }
void vui_nes_binds_set(const char*, int, int, int) {}
void vui_nes_binds_reset(const char*, int) {}
void vui_nes_zapper_get(const char*, int*, int*) {}
void vui_nes_zapper_set(const char*, int, int) {}
int vui_nes_camera_bind_get(const char*, int) { return 0; }
void vui_nes_camera_bind_set(const char*, int, int) {}
void vui_nes_camera_bind_reset(const char*) {}
void vui_genesis_binds_init(const char*) {}
int vui_genesis_binds_get_key(const char*, int, int) { return 0; }
void vui_genesis_binds_get_pad(const char*, int, int, int* kind_out, int* code_out, int* direction_out) {
  if (kind_out) *kind_out = 0;
  if (code_out) *code_out = 0;
  if (direction_out) *direction_out = 0;
}
void vui_genesis_binds_set_key(const char*, int, int, int) {}
void vui_genesis_binds_set_pad(const char*, int, int, int, int, int) {}
void vui_genesis_binds_reset(const char*, int) {}
void vui_gb_binds_init(const char*) {}
int vui_gb_binds_get(const char*, int) { return 0; }
void vui_gb_binds_set(const char*, int, int) {}
void vui_gb_binds_reset(const char*) {}

// The SNES pad lists of config.ini: labels stay as they are, nothing is
// written.
void launcher_binds_snes_refresh_pad_labels(LauncherModel*, int) {}
void launcher_binds_snes_reset_pad_list(LauncherModel*, int) {}
void launcher_binds_snes_set_pad_button(LauncherModel*, int, int, int, int, int) {}

}  // extern "C"
