// The CPU overclock factor: guest code runs factor times as many cycles per
// unit of guest time, so the cycle contract divides every charge by it and
// carries the remainder to the next charge (core/timing/psx_cycles.cpp).
//
// State: the factor and the remainder the contract carries. Invariants: the
// factor stays within 1..16; a change clears the remainder and refreshes the
// contract's modes word.
#include "core/timing/psx_cycles.h"

extern "C" {

uint32_t g_psx_cpu_overclock = 1;
uint32_t g_psx_cpu_overclock_rem = 0;

void psx_cpu_overclock_set(uint32_t factor) {
  if (factor == 0) factor = 1;
  if (factor > 16) factor = 16;
  g_psx_cpu_overclock = factor;
  g_psx_cpu_overclock_rem = 0;
  psx_cycles_modes_changed();
}

uint32_t psx_cpu_overclock_get(void) { return g_psx_cpu_overclock; }

}  // extern "C"
