// Entry points of the ui/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

// savestate
void savestate_poll(CPUState*, uint32_t) {}

// psx_rewind
void psx_rewind_poll(CPUState*, uint32_t) {}

}  // extern "C"
