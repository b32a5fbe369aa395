// Entry points of the runcode/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "runcode/dirty_ram_interp.h"

extern "C" {

int32_t g_exec_phase = 0;

}  // extern "C"
