// Entry points of the core/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/traps.h"

// GTE precision and PGXP: no precise positions or depths are known yet.
#include "core/gte.h"
#include "core/pgxp.h"

extern "C" {

uint32_t gte_geometry_correction_enabled(void) { return 0; }
void gte_precision_store_word(uint32_t, uint32_t) {}
int gte_precision_load_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
int pgxp_get_precise_vertex(uint32_t, uint32_t word, int32_t sx, int32_t sy, int32_t* x,
                            int32_t* y, uint16_t* z) {
  (void)word;
  if (x) *x = sx * 65536;
  if (y) *y = sy * 65536;
  if (z) *z = 0;
  return 0;
}

}  // extern "C"
// PGXP precise-coordinate shadows
#include "core/pgxp.h"
extern "C" {
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_gte_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}
int pgxp_suppress_begin(void) { return 0; }
void pgxp_suppress_end(void) {}
void pgxp_invalidate_all(void) {}
int32_t g_pgxp_active = 0;
void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}
}

#include "core/traps.h"
extern "C" {
// bail ledger counter
uint64_t g_psx_bail_first = 0;
}


// ---- Until the function trace's ring, the GTE and PGXP
// setters and the BIOS HLE boot turbo land (called by the session pass and
// the frame body).
#include "host/frame_calls.h"

extern "C" {
void gte_geometry_correction_set(int) {}
void pgxp_set_cpu_mode(int) {}
void pgxp_set_tolerance(float) {}
}  // extern "C"


// ---- Until the GTE's widescreen aspect lands (called by the host's video
// state): the projection stays plain.
#include "host/event_hooks.h"
extern "C" {
void gte_set_display_aspect(int, int) {}
}  // extern "C"
