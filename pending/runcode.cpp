// Entry points of the runcode/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "runcode/dirty_ram_interp.h"

extern "C" {

// dirty_ram_interp
int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_precise_mode = 0;
void dirty_ram_ld_delay_discard(void) {}
void dirty_ram_irq_ambient_resync_after_restore(void) {}

}  // extern "C"
