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

// PGXP precise-coordinate shadows
#include "core/pgxp.h"
extern "C" {
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_gte_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}
int pgxp_suppress_begin(void) { return 0; }
void pgxp_suppress_end(void) {}
void pgxp_invalidate_all(void) {}
}

// CPU timing model
#include "core/psx_icache.h"
extern "C" {
uint32_t psx_gte_cmd_latency(uint32_t) { return 0; }
void psx_gte_set(CPUState*, uint32_t) {}
}
