// Timed guest loads and the instruction step: guest time charged
// instruction by instruction, with the load-delay overlap model kept in
// CPUState's load bookkeeping.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// PSX_LOAD_DELAY: negative until read, then 1 on, 0 off.
extern int32_t g_psx_load_delay;

// One executed instruction; regmask has bit i set for each register it reads.
void psx_cyc_step(CPUState* cpu, uint32_t regmask);
uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask);
uint32_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask);
uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask);
void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask);
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address);
int psx_load_delay_enabled(void);

// Access cost in cycles of a load: kind 0 word, 1 half, 2 byte, 3 LWC2.
uint32_t psx_load_access_cost(uint32_t address, int kind);

#ifdef __cplusplus
}
#endif
