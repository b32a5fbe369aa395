// Entry points of the core/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/traps.h"

extern "C" {

// memory (the bus owns I_STAT and I_MASK)
uint32_t psx_i_stat = 0;
uint32_t psx_i_mask = 0;
uint32_t psx_read_word(uint32_t) { return 0; }
void psx_write_word(uint32_t, uint32_t) {}
uint64_t g_guest_store_count = 0;
uint64_t g_mmio_access_count = 0;

// interrupt check
uint32_t psx_get_in_exception(void) { return 0; }

// traps
int32_t g_psx_call_bail = 0;

}  // extern "C"
