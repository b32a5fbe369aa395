// The instruction step's timing: guest time charged instruction by
// instruction for code stepped outside translation (the interpreter, the
// timed-load entry points translated code calls), with the load-delay
// overlap model: a load's access cost is owed by the instructions after it,
// and an instruction that reads the loaded register waits for it.
//
// State: CPUState's load bookkeeping (load_pending, load_stall_reg,
// load_slot_reg, load_last_reg, load_last_cost) and the cached switches
// PSX_MMIO_WAIT, PSX_POLL_PROOF and PSX_LOAD_DELAY. Invariants: every charge
// goes through the cycle-advance contract; a scratchpad load costs nothing;
// register 0 never waits.
#include "core/cpu/instruction_timing.h"

#include <cstdlib>

#include "core/util/env_switch.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/interp_hooks.h"

namespace {

int s_mmio_wait = -1;   // PSX_MMIO_WAIT
int s_poll_proof = -1;  // PSX_POLL_PROOF, cycles

inline bool mmio_wait() {
  if (s_mmio_wait < 0) s_mmio_wait = env_switch_on_unless_zero("PSX_MMIO_WAIT");
  return s_mmio_wait != 0;
}

inline int poll_proof() {
  if (s_poll_proof < 0) {
    const long n = env_switch_decimal("PSX_POLL_PROOF", 0);
    s_poll_proof = n > 0 ? (n > 1000000 ? 1000000 : int(n)) : 0;
  }
  return s_poll_proof;
}

inline bool is_scratchpad(uint32_t a) {
  const uint32_t p = a & 0x1FFFFFFFu;
  return p >= 0x1F800000u && p <= 0x1F8003FFu;
}

inline bool is_ram(uint32_t a) { return (a & 0x1F800000u) == 0; }

inline void poll_proof_cycles(uint32_t address) {
  const int pp = poll_proof();
  if (pp <= 0 || !is_ram(address) || g_ls_replay_active) return;
  if (g_psx_cycle_fast_limit != 0 && psx_cycle_count + uint64_t(pp) <= g_psx_cycle_fast_limit) {
    psx_cycle_count += uint64_t(pp);
  } else if (g_event_step_conservative) {
    psx_advance_cycles_slow(uint32_t(pp));
  } else {
    psx_advance_cycles(uint32_t(pp));
  }
}

// The access cost of a load by kind (0 word, 1 half, 2 byte, 3 LWC2):
// psx_load_access_cost. Inline here, where the timed loads pass a constant
// kind on every device-register read.
__attribute__((always_inline)) inline uint32_t access_cost(uint32_t address, int kind) {
  const uint32_t p = address & 0x1FFFFFFFu;
  const bool lwc2 = kind == 3;
  if (p >= 0x1F800000u && p <= 0x1F8003FFu) return 0;
  if ((address & 0x1F800000u) == 0) return lwc2 ? 4 : 5;
  if (p >= 0x1F801000u && p <= 0x1F802FFFu && mmio_wait()) {
    if (p >= 0x1F801C00u && p <= 0x1F801FFFu) return kind == 0 ? 38 : lwc2 ? 37 : 18;
    if (p >= 0x1F801800u && p <= 0x1F80180Fu) return kind == 0 ? 26 : kind == 1 ? 14 : kind == 2 ? 8 : 25;
    const bool three = (p >= 0x1F801810u && p <= 0x1F801817u) || (p >= 0x1F801820u && p <= 0x1F801827u) ||
                       (p <= 0x1F801023u) || (p >= 0x1F801040u && p <= 0x1F80105Fu) ||
                       (p >= 0x1F801070u && p <= 0x1F801077u) || (p >= 0x1F801080u && p <= 0x1F80113Fu);
    if (three) return lwc2 ? 2 : 3;
  }
  return lwc2 ? 1 : 2;
}

// Timing of a word, half, byte or timing-only load into rt.
inline void timed_load(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask, int kind) {
  psx_cyc_load_bookkeeping(cpu, rt, regmask);
  if (is_scratchpad(address)) {
    cpu->load_last_cost = 0;
    cpu->load_last_reg = uint8_t(rt);
    return;
  }
  const uint32_t c = access_cost(address, kind);
  cpu->load_last_cost = c;
  psx_advance_cycles_inline(c + (cpu->load_slot_reg == PSX_NO_REG ? 2 : 0));
  cpu->load_last_reg = uint8_t(rt);
  poll_proof_cycles(address);
}

}  // namespace

extern "C" {

int32_t g_psx_load_delay = -1;

int psx_poll_proof_cycles(void) { return poll_proof(); }

int psx_load_delay_enabled(void) {
  if (g_psx_load_delay < 0) g_psx_load_delay = env_switch_on_unless_zero("PSX_LOAD_DELAY");
  return g_psx_load_delay;
}

uint32_t psx_load_access_cost(uint32_t address, int kind) { return access_cost(address, kind); }

void psx_cyc_step(CPUState* cpu, uint32_t regmask) { psx_cyc_step_inline(cpu, regmask); }

uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask) {
  if (psx_load_delay_enabled()) timed_load(cpu, address, rt, regmask, 0);
  return psx_read_word(address);
}

uint32_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask) {
  if (psx_load_delay_enabled()) timed_load(cpu, address, rt, regmask, 1);
  return psx_read_half(address);
}

uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask) {
  if (psx_load_delay_enabled()) timed_load(cpu, address, rt, regmask, 2);
  return psx_read_byte(address);
}

void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask) {
  if (psx_load_delay_enabled()) timed_load(cpu, address, rt, regmask, 0);
}

uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address) {
  cpu->load_pending[cpu->load_stall_reg] = 0;
  cpu->load_stall_reg = 0;
  if (is_scratchpad(address)) {
    cpu->load_last_cost = 0;
    cpu->load_last_reg = PSX_NO_REG;
  } else {
    const uint32_t c = access_cost(address, 3);
    cpu->load_last_cost = c;
    psx_advance_cycles_inline(c + (cpu->load_slot_reg == PSX_NO_REG ? 2 : 0));
    cpu->load_last_reg = PSX_NO_REG;
  }
  poll_proof_cycles(address);
  return psx_read_word(address);
}

}  // extern "C"
