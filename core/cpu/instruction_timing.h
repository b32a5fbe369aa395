// Timed guest loads and the instruction step: guest time charged
// instruction by instruction, with the load-delay overlap model kept in
// CPUState's load bookkeeping.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/timing/psx_cycles.h"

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
// PSX_POLL_PROOF: extra cycles of every timed RAM load (0 = none).
int psx_poll_proof_cycles(void);

// Access cost in cycles of a load: kind 0 word, 1 half, 2 byte, 3 LWC2.
uint32_t psx_load_access_cost(uint32_t address, int kind);

// The batch part of the charge below, alone: for a caller that has found
// the cycle modes plain (no shadow replay, no conservative event stepping,
// outside the device service, no native accumulator, no deferred batch)
// and knows they stay so while it charges.
// The charges that reach the counter (a batch's last cycle, a service point
// one cycle away) call the contract's linkable entry point, the same
// advance: they come once per batch at most, and inlined, the advance's
// overflow test of the batch sum was computed ahead on every charge.
__attribute__((always_inline)) static inline void psx_cyc_charge_instruction_cycle_plain(void) {
  const uint32_t batch = g_psx_cyc_batch;
  if (batch == 0) {
    if (psx_cycle_count >= psx_next_service_cycle) {
      g_psx_cyc_batch_limit = 1;
      psx_advance_cycles(1);
      return;
    }
    const uint64_t dist = psx_next_service_cycle - psx_cycle_count;
    if (dist == 1) {
      psx_advance_cycles(1);
      return;
    }
    g_psx_cyc_batch_limit = dist < 64 ? (uint32_t)dist : 64;
    g_psx_cyc_batch = 1;
    return;
  }
  if (__builtin_expect(batch + 1 >= g_psx_cyc_batch_limit, 0)) psx_advance_cycles(1);
  else g_psx_cyc_batch = batch + 1;
}

// Whether the cycle modes are all plain, so that an instruction cycle is
// charged by the batch part alone.
static inline int psx_cyc_charge_modes_plain(void) {
  return ((g_ls_replay_active | (int32_t)g_event_step_conservative | psx_in_device_service |
           (g_psx_cyc_bb_defer > 0)) == 0) &
         (g_psx_cyc_local_acc == 0);
}

// Charges one instruction cycle: through the local accumulator of running
// native code, or the instruction-cycle batch, which is folded into the
// counter before it can pass the next service point. The one definition
// shared by the instruction step and the interpreter.
__attribute__((always_inline)) static inline void psx_cyc_charge_instruction_cycle(void) {
  if (__builtin_expect(psx_cyc_charge_modes_plain(), 1)) {
    psx_cyc_charge_instruction_cycle_plain();
    return;
  }
  if ((g_ls_replay_active | (int32_t)g_event_step_conservative) != 0) {
    const uint32_t n = g_psx_cyc_batch + 1;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_advance_cycles_slow(n);
    return;
  }
  if (psx_in_device_service) {
    psx_cycle_count += 1;
    return;
  }
  uint32_t* acc = g_psx_cyc_local_acc;
  if (acc) {
    const uint32_t v = *acc;
    if (v + 1 > 0x0FFFFFFFu) {
      *acc = 0;
      g_psx_cyc_local_acc = 0;
      psx_advance_cycles(v);
      g_psx_cyc_local_acc = acc;
      *acc = 1;
    } else {
      *acc = v + 1;
    }
    return;
  }
  ++g_psx_cyc_batch;  // a deferred batch only grows
}

// The first half of the instruction step, shared with the timed loads: the
// overlap countdown of the last load, or one instruction cycle; then the
// named registers (regmask, r0 ignored) end their overlap windows.
static inline void psx_cyc_step_head_inline(CPUState* cpu, uint32_t regmask) {
  uint8_t* const lp = cpu->load_pending;
  if (lp[cpu->load_stall_reg]) --lp[cpu->load_stall_reg];
  else psx_cyc_charge_instruction_cycle();
  uint32_t m = regmask & ~1u;
  while (m) {
    lp[__builtin_ctz(m)] = 0;
    m &= m - 1;
  }
}

// psx_cyc_step, inline for the native replays.
static inline void psx_cyc_step_inline(CPUState* cpu, uint32_t regmask) {
  psx_cyc_step_head_inline(cpu, regmask);
  const uint32_t d = cpu->load_last_reg;
  cpu->load_pending[d] = (uint8_t)cpu->load_last_cost;
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_stall_reg = (uint8_t)(cpu->load_stall_reg | (d & 31));
  cpu->load_slot_reg = (uint8_t)d;
}

// The bookkeeping part of a timed load into rt, before its cost: the
// instruction step's first half and the hand-over of the previous load's
// cost to its register. The one definition the timed loads and the native
// replays share.
static inline void psx_cyc_load_bookkeeping(CPUState* cpu, uint32_t rt, uint32_t regmask) {
  uint8_t* const lp = cpu->load_pending;
  psx_cyc_step_head_inline(cpu, regmask);
  const uint32_t o = cpu->load_last_reg;
  uint32_t k;
  if (rt == o) {
    lp[0] = (uint8_t)cpu->load_last_cost;
    cpu->load_slot_reg = 0;
    k = cpu->load_stall_reg;
  } else {
    lp[o] = (uint8_t)cpu->load_last_cost;
    cpu->load_slot_reg = (uint8_t)o;
    k = cpu->load_stall_reg | (o & 31);
  }
  cpu->load_last_reg = PSX_NO_REG;
  lp[k] = 0;
  cpu->load_stall_reg = 0;
}

#ifdef __cplusplus
}
#endif
