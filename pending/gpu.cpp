// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"

extern "C" {

// gpu
uint32_t gpu_read_gpuread(void) { return 0; }
uint32_t gpu_read_gpustat(void) { return 0; }
void gpu_write_gp0(uint32_t) {}
void gpu_write_gp1(uint32_t) {}
void gpu_set_gp0_source(uint32_t) {}

// gpu_ws
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }

}  // extern "C"
