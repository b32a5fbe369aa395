// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"

extern "C" {

// gpu
void gpu_vblank_tick(void) {}
void gpu_vblank_clear_deferred_present(void) {}

// gpu_ws
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }

}  // extern "C"
