// The CPU timing model: the multiply/divide unit's and the GTE's ready
// cycles (an instruction that needs a busy unit waits for it), and the 4 KiB
// instruction cache (a fetch that misses refills the rest of its line and
// costs the refill), all charged through the cycle-advance contract. The
// cache keeps a shadow copy while the interpreter's shadow replay runs, so a
// replay sees the cache as it was when recording began.
//
// State: the cache's tags (one per word slot, bit 1 marking a slot invalid),
// the PSX_ICACHE switch and the shadow copies with their state (idle,
// recorded, replaying). Invariants: an uncached fetch (above 0x9FFFFFFF)
// costs 4 cycles and fills nothing; the live tags are back in place whenever
// a replay ends or is aborted.
#include "core/timing/psx_icache.h"

#include <cstdlib>
#include <cstring>

#include "core/util/env_switch.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/interp_hooks.h"

namespace {

constexpr uint8_t PSX_MULT_TAB24[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                        10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};

// Command durations minus one, by function code.
constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    /*00*/ 14, 14, 0, 0, 0, 0, 7,  0, 0,  0,  0,  0,  5,  0,  0,  0,
    /*10*/ 7,  7,  7, 18, 12, 0, 43, 0, 0,  0,  7,  16, 10, 0,  13, 0,
    /*20*/ 29, 0,  0, 0,  0,  0, 0,  0, 4,  7,  16, 0,  0,  4,  4,  0,
    /*30*/ 22, 0,  0, 0,  0,  0, 0,  0, 0,  0,  0,  0,  0,  4,  4,  38,
};

uint32_t s_icache_shadow_entry[1024];
uint32_t s_icache_shadow_live[1024];
int s_icache_shadow_state = 0;  // 0 idle, 1 recorded, 2 replaying

inline uint32_t lz32(uint32_t v) { return v ? uint32_t(__builtin_clz(v)) : 32; }

// Waits for a unit: charges ready - now when ready lies ahead. Returns the
// cycles charged.
inline uint32_t stall_until(uint64_t ready) {
  const uint64_t now = psx_cycle_count;
  if (now >= ready) return 0;
  const uint32_t stall = uint32_t(ready - now);
  psx_advance_cycles_inline(stall);
  return stall;
}

int read_icache_switch() {
  return env_switch_on_unless_zero("PSX_ICACHE");
}

}  // namespace

extern "C" {

uint32_t g_psx_icache_tv[1024];
int32_t g_psx_icache_active = -1;

uint32_t psx_mult_latency_s(int32_t operand) {
  const uint32_t mag = uint32_t(operand ^ (operand >> 31));
  return PSX_MULT_TAB24[lz32(mag | 0x400)];
}

uint32_t psx_mult_latency_u(uint32_t operand) { return PSX_MULT_TAB24[lz32(operand | 0x400)]; }

void psx_muldiv_set(CPUState* cpu, uint32_t latency) { cpu->muldiv_ready = psx_cycle_count + latency; }

void psx_muldiv_stall(CPUState* cpu) {
  const uint64_t now = psx_cycle_count;
  if (now >= cpu->muldiv_ready) return;
  const uint32_t stall = uint32_t(cpu->muldiv_ready - now);
  if (stall == 1) {
    cpu->muldiv_ready = now;
    return;
  }
  // The pending load completes during the wait.
  uint8_t& pending = cpu->load_pending[cpu->load_stall_reg];
  pending = pending > stall ? uint8_t(pending - stall) : 0;
  psx_advance_cycles_inline(stall);
}

uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 0x3F]; }

void psx_gte_set(CPUState* cpu, uint32_t latency) { psx_gte_set_inline(cpu, latency); }

void psx_gte_stall(CPUState* cpu) { stall_until(cpu->gte_ready); }

void psx_gte_read(CPUState* cpu, uint32_t dest_reg) {
  cpu->load_last_cost = stall_until(cpu->gte_ready);
  cpu->load_last_reg = uint8_t(dest_reg);
}

void psx_icache_reset(void) {
  g_psx_icache_active = read_icache_switch();
  for (uint32_t& t : g_psx_icache_tv) t = 1;
}

int psx_icache_enabled(void) {
  if (g_psx_icache_active < 0) g_psx_icache_active = read_icache_switch();
  return g_psx_icache_active;
}

void psx_icache_fetch(CPUState* cpu, uint32_t address) {
  if (g_ls_replay_active && s_icache_shadow_state != 2) return;
  if (!psx_icache_enabled()) return;
  if (psx_icache_holds(address)) return;
  const uint32_t slot = (address >> 2) & 0x3FF;
  cpu->load_pending[cpu->load_stall_reg] = 0;
  cpu->load_stall_reg = 0;
  if (address > 0x9FFFFFFFu) {
    psx_advance_cycles_inline(4);
    return;
  }
  // Refill the line: the words from the fetched one to the line's end
  // become valid, the ones before it stay invalid.
  const uint32_t line_addr = address & ~0xFu;
  const uint32_t first = slot & ~3u;
  const uint32_t w = slot & 3u;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t tag = (line_addr + 4 * i) | 2u;
    if (i >= w) tag &= ~2u;
    g_psx_icache_tv[first + i] = tag;
  }
  psx_advance_cycles_inline(7 - w);
}

void psx_icache_fetch_miss(CPUState* cpu, uint32_t address) { psx_icache_fetch(cpu, address); }
// Native overlay code calls this at the start of every straight-line run:
// a hit returns before anything else is looked at.
void psx_icache_fetch_fn(CPUState* cpu, uint32_t address) {
  if (psx_icache_holds(address)) return;
  psx_icache_fetch(cpu, address);
}

int psx_icache_shadow_record_begin(void) {
  if (s_icache_shadow_state != 0) return 0;
  std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 1;
  return 1;
}

int psx_icache_shadow_replay_begin(void) {
  if (s_icache_shadow_state != 1) return 0;
  std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
  std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 2;
  return 1;
}

void psx_icache_shadow_replay_end(void) {
  if (s_icache_shadow_state != 2) return;
  std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 0;
}

void psx_icache_shadow_abort(void) {
  if (s_icache_shadow_state == 2) std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 0;
}

}  // extern "C"
