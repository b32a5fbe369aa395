// The idle-loop skipper: a guest loop that spins without storing to memory
// or touching a device, changing at most one register by a countdown of 1, is
// recognised after a few identical passes, and guest time jumps ahead by
// whole passes to just before the next event the guest can observe.
//
// State: the watched loop PC, a snapshot of the registers at its last pass,
// the store and device-access counts then, the pass length and progress
// register of the pattern and how often it repeated. Invariants: it acts only
// with PSX_IDLE_SKIP on, outside netplay, the self-check, shadow replay,
// exception delivery and the precise modes; a jump never passes the next
// observable event (the devices are caught up first) and never lets a
// countdown register reach 0 by itself.
#include <cstdlib>

#include "core/util/env_switch.h"
#include "core/timing/device_service.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "core/hooks/interp_hooks.h"

namespace {

constexpr uint32_t kIdleMaxQuantum = 32768;
constexpr uint64_t kIdleMaxSkip = 1200000;
constexpr uint32_t kIdleStreakMax = 1000000;

uint32_t s_idle_pc = 0;
bool s_idle_have_snap = false;
uint32_t s_idle_gpr[32];
uint32_t s_idle_hi = 0;
uint32_t s_idle_lo = 0;
uint64_t s_idle_last_cycle = 0;
uint64_t s_idle_last_stores = 0;
uint64_t s_idle_last_mmio = 0;
uint32_t s_idle_quantum = 0;
int32_t s_idle_progress_reg = -2;
int32_t s_idle_progress_delta = 0;
uint32_t s_idle_streak = 0;

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

void forget_idle_loop() {
  s_idle_pc = 0;
  s_idle_streak = 0;
  s_idle_have_snap = false;
}

void idle_take_snapshot(const CPUState* cpu) {
  s_idle_gpr[0] = 0;
  for (int r = 1; r < 32; ++r) s_idle_gpr[r] = cpu->gpr[r];
  s_idle_hi = cpu->hi;
  s_idle_lo = cpu->lo;
  s_idle_have_snap = true;
}

void idle_remember(uint64_t cycle, uint64_t stores, uint64_t mmio) {
  s_idle_last_cycle = cycle;
  s_idle_last_stores = stores;
  s_idle_last_mmio = mmio;
}

void idle_reset_pattern() {
  s_idle_streak = 0;
  s_idle_quantum = 0;
  s_idle_progress_reg = -2;
  s_idle_progress_delta = 0;
}

void idle_watch_afresh(uint32_t pc, uint64_t cycle, uint64_t stores, uint64_t mmio) {
  s_idle_pc = pc;
  idle_reset_pattern();
  s_idle_have_snap = false;
  idle_remember(cycle, stores, mmio);
}

}  // namespace

extern "C" {

uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
int32_t g_idle_skip_enabled = -1;
uint32_t g_idle_note_suppress = 0;

int32_t psx_idle_skip_is_enabled(void) {
  if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
  if (g_idle_skip_enabled < 0) {
    g_idle_skip_enabled = env_switch_is_one("PSX_IDLE_SKIP");
  }
  return g_idle_skip_enabled;
}

uint32_t psx_idle_cycles_to_next_observable_event(void) {
  const PsxCycleDevices* l = g_psx_cycle_devices;
  const uint32_t mask = psx_i_mask;
  uint32_t h = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < l->count; ++i) h = umin(h, l->devices[i].cycles_to_irq(mask));
  return h ? h : 1;
}

void psx_idle_note_check(CPUState* cpu, uint32_t pc) {
  if (g_ls_replay_active || !psx_idle_skip_is_enabled() || g_idle_note_suppress) return;
  if (!cpu) return;
  if (pc == 0 || psx_get_in_exception() || g_psx_call_bail || g_precise_mode || g_ls_mode) {
    forget_idle_loop();
    return;
  }
  const uint64_t cycle = psx_cycle_count;
  const uint64_t stores = g_guest_store_count;
  const uint64_t mmio = g_mmio_access_count;
  if (pc != s_idle_pc) {
    idle_watch_afresh(pc, cycle, stores, mmio);
    return;
  }
  const bool quiet = stores == s_idle_last_stores && mmio == s_idle_last_mmio;
  if (!s_idle_have_snap) {
    if (quiet) {
      idle_take_snapshot(cpu);
      idle_reset_pattern();
      idle_remember(cycle, stores, mmio);
    } else {
      idle_watch_afresh(pc, cycle, stores, mmio);
    }
    return;
  }
  if (!quiet) {
    idle_watch_afresh(pc, cycle, stores, mmio);
    return;
  }

  int diffs = 0;
  int changed = -1;
  for (int r = 1; r < 32 && diffs < 2; ++r) {
    if (cpu->gpr[r] != s_idle_gpr[r]) {
      ++diffs;
      changed = r;
    }
  }
  bool candidate = false;
  int32_t reg = -2;
  int32_t delta = 0;
  if (cpu->hi == s_idle_hi && cpu->lo == s_idle_lo) {
    if (diffs == 0) {
      candidate = true;
      reg = -1;
    } else if (diffs == 1 && cpu->gpr[changed] == s_idle_gpr[changed] - 1u) {
      candidate = true;
      reg = changed;
      delta = -1;
    }
  }
  const uint32_t quantum = static_cast<uint32_t>(cycle - s_idle_last_cycle);
  if (candidate && quantum >= 1 && quantum <= kIdleMaxQuantum) {
    if (quantum == s_idle_quantum && reg == s_idle_progress_reg && delta == s_idle_progress_delta) {
      if (s_idle_streak < kIdleStreakMax) ++s_idle_streak;
    } else {
      s_idle_quantum = quantum;
      s_idle_progress_reg = reg;
      s_idle_progress_delta = delta;
      s_idle_streak = 1;
    }
  } else {
    idle_reset_pattern();
  }
  idle_take_snapshot(cpu);
  idle_remember(cycle, stores, mmio);
  if (s_idle_streak < 4) return;

  // Device answers count from where the devices were last brought up to
  // date, which may lie up to a service span behind the counter: catch them
  // up first, so the jump lands on the event rather than past it, and do not
  // jump at all when that catch-up raised an interrupt the guest will take.
  if (psx_cycle_count != g_psx_devices_synced_cycle && !psx_in_device_service) {
    psx_devices_service_to_now();
  }
  if (psx_i_stat & psx_i_mask & 0x7FFu) return;
  const uint32_t h = psx_idle_cycles_to_next_observable_event();
  const uint32_t q = s_idle_quantum;
  if (q >= h) return;
  uint64_t passes = (static_cast<uint64_t>(h) + q - 1) / q;
  if (s_idle_progress_reg >= 0) {
    const uint32_t v = cpu->gpr[s_idle_progress_reg];
    if (v < 2) return;
    if (passes > v - 1u) passes = v - 1u;
    if (passes == 0) return;
  }
  const uint64_t skip = static_cast<uint64_t>(q) * passes;
  if (skip > kIdleMaxSkip) return;
  if (s_idle_progress_reg >= 0) {
    // The countdown still ends the loop by itself.
    cpu->gpr[s_idle_progress_reg] -= static_cast<uint32_t>(passes);
  }
  g_idle_skip_last_pc = pc;
  ++g_idle_skip_count;
  g_idle_skip_cycles += skip;
  g_idle_skip_last_quantum = q;
  psx_advance_cycles_inline(static_cast<uint32_t>(skip));
  s_idle_streak = 0;
  idle_take_snapshot(cpu);
  idle_remember(psx_cycle_count, g_guest_store_count, g_mmio_access_count);
}

void psx_idle_skip_resync_after_restore(void) {
  forget_idle_loop();
  s_idle_progress_reg = -2;
  s_idle_last_cycle = psx_cycle_count;
}

}  // extern "C"
