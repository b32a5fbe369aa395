// Entry points of the runcode/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"
#include "core/cpu_state.h"

extern "C" {

// overlay_loader
int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }

// dirty_ram_interp
void dirty_ram_xprobe_call_note(CPUState*, uint32_t, uint32_t, int32_t) {}

}  // extern "C"
