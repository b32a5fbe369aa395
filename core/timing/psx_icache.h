// CPU timing model: multiply/divide and GTE ready cycles and the 4 KiB
// instruction cache, charged through the cycle-advance contract.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/timing/psx_cycles.h"

#ifdef __cplusplus
extern "C" {
#endif

// One tag per instruction word slot; bit 1 set marks a slot invalid.
extern uint32_t g_psx_icache_tv[1024];
// PSX_ICACHE: -1 not yet read, 0 off, 1 on.
extern int32_t g_psx_icache_active;

// Whether the cache holds the word at address: a fetch there is a hit and
// changes and charges nothing, whatever mode the cache is in. Callers test
// it inline and call a fetch entry point only when it fails.
static inline int psx_icache_holds(uint32_t address) {
  return g_psx_icache_tv[(address >> 2) & 0x3FFu] == address;
}

uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
void psx_muldiv_set(CPUState* cpu, uint32_t latency);
void psx_muldiv_stall(CPUState* cpu);

uint32_t psx_gte_cmd_latency(uint32_t command);
void psx_gte_set(CPUState* cpu, uint32_t latency);
void psx_gte_stall(CPUState* cpu);
void psx_gte_read(CPUState* cpu, uint32_t dest_reg);

void psx_icache_reset(void);
int psx_icache_enabled(void);
void psx_icache_fetch(CPUState* cpu, uint32_t address);
void psx_icache_fetch_miss(CPUState* cpu, uint32_t address);
void psx_icache_fetch_fn(CPUState* cpu, uint32_t address);

int psx_icache_shadow_record_begin(void);
int psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

// psx_gte_set for the GTE's own command path: waits out the previous
// command, then marks the GTE busy for this one.
static inline void psx_gte_set_inline(CPUState* cpu, uint32_t latency) {
  const uint64_t now = psx_cycle_count;
  if (now < cpu->gte_ready) psx_advance_cycles_inline((uint32_t)(cpu->gte_ready - now));
  cpu->gte_ready = psx_cycle_count + latency;
}

#ifdef __cplusplus
}
#endif
