// Entry points of the launcher/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "host/front_calls.h"
#include "launcher/console_binds.h"
#include "launcher/launcher_model.h"

extern "C" {

// Boot timing and code-generation forwarding: nothing to time, no product
// executable to forward to.
void launcher_boot_timing_mark(const char*) {}
void psx_game_codegen_forward_if_built(int, char**) {}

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
