// The vblank clock's words and its event, for the clocks that step it inline
// (the device service's clock pass). Internal to core; the entry points the
// rest of the system calls are declared in core/machine/interrupts.h.
#pragma once

#include <stdint.h>

#include "core/machine/interrupts.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_vblank_cycles;        // cycles per vblank: frame base / divisor
extern uint32_t g_cycles_since_vblank;  // cycles since the last vblank event

// Cycles to the next vblank, 0 when one is due.
static inline uint32_t vblank_clock_distance(void) {
  return g_cycles_since_vblank >= g_vblank_cycles ? 0 : g_vblank_cycles - g_cycles_since_vblank;
}

// The vblank event: every due vblank, unless the memory-card hold keeps it.
void vblank_clock_run_due(void);

// Device initialisation: no cycles since vblank, no checks counted, no
// vblank raised yet.
void vblank_clock_init(void);
// Checks completed since the last vblank start again from 0.
void vblank_clock_restart_dispatch_count(void);

// True when a vblank is due and may run now (not inside a guest exception).
static inline int vblank_clock_due_now(void) {
  return g_cycles_since_vblank >= g_vblank_cycles && !psx_get_in_exception();
}

#ifdef __cplusplus
}
#endif
