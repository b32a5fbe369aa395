// Entry points of the launcher/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "host/front_calls.h"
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

// Binding facade: the Zapper flags are not stored anywhere yet.
void launcher_binds_set_zapper(int, int) {}

}  // extern "C"
