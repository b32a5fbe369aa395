// Entry points of the core/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/traps.h"

#include "core/traps.h"
extern "C" {
// bail ledger counter
uint64_t g_psx_bail_first = 0;
}
