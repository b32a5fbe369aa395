// Cycle counter, lazy device service, overclock, cycle replay, conservative
// stepping and the idle-loop skipper.
#include "core/psx_cycles.h"

#include <cstdlib>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/starvation_ring.h"
#include "core/timers.h"
#include "core/traps.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "core/session_hooks.h"
#include "runcode/dirty_ram_interp.h"

namespace {

constexpr uint32_t kServiceCap = 0x4000;       // service point at most this far ahead
constexpr uint64_t kWatchdogPeriod = 0x10000;  // watchdog and netplay pump
constexpr uint64_t kPcSamplePeriod = 0x100000;
constexpr uint32_t kNetPumpThrottle = 65535;
constexpr uint32_t kIdleMaxQuantum = 32768;
constexpr uint64_t kIdleMaxSkip = 1200000;
constexpr uint32_t kIdleStreakMax = 1000000;

const PsxCycleDevices kRealDevices = {
    interrupts_cycles_to_vblank,
    timers_cycles_to_irq,
    cdrom_cycles_to_irq,
    dma_cycles_to_internal_event,
    dma_cycles_to_deliverable_irq,
    sio_cycles_to_irq,
    psx_spu_sample_event_cycles_to_next,
    sio_advance,
    cdrom_advance,
    dma_advance,
    timers_advance,
    interrupts_advance_cycles,
    psx_spu_sample_event_service,
    interrupts_service_scheduled_events,
};

uint64_t s_devices_synced_cycle = 0;
uint32_t s_cycle_replay_active = 0;
uint64_t s_cycle_replay_live = 0;
uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;
uint32_t s_net_pump_throttle = 0;

// Idle-loop skipper state.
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

inline bool others_idle() { return g_sio_idle && g_cdrom_idle && g_dma_idle; }

// The service's device calls, either straight to the real devices (the
// running system: direct calls) or through the installed table (tests).
struct RealDevices {
  // Root counters, vblank and sample event; the other devices.
  static uint32_t clock_horizon() { return interrupts_clock_horizon(); }
  // An idle device has no event and its advance does nothing: skipped.
  static uint32_t other_horizon() {
    uint32_t h = 0xFFFFFFFFu;
    if (!g_cdrom_idle) h = cdrom_cycles_to_irq(0xFFFFFFFFu);
    if (!g_dma_idle) h = umin(h, dma_cycles_to_internal_event());
    if (!g_sio_idle) h = umin(h, sio_cycles_to_irq(0xFFFFFFFFu));
    return h;
  }
  static uint32_t vblank() { return interrupts_cycles_to_vblank(); }
  // Counter first, then every device in the fixed order; with Last, the
  // scheduled events after them.
  template <bool Last>
  static void step(uint32_t k) {
    psx_cycle_count += k;
    if (!g_sio_idle) sio_advance(k);
    if (!g_cdrom_idle) cdrom_advance(k);
    if (!g_dma_idle) dma_advance(k);
    interrupts_clock_advance(k, Last);  // root counters, vblank, sample event
  }
  static void scheduled() { interrupts_service_scheduled_events(); }
  // A step with the scheduled events that also answers the clock horizon
  // from where it leaves the clock devices.
  static uint32_t step_then_clock_horizon(uint32_t k) {
    psx_cycle_count += k;
    if (!g_sio_idle) sio_advance(k);
    if (!g_cdrom_idle) cdrom_advance(k);
    if (!g_dma_idle) dma_advance(k);
    return interrupts_clock_advance_horizon(k);
  }
};

struct TableDevices {
  static const PsxCycleDevices* d() { return g_psx_cycle_devices; }
  static uint32_t clock_horizon() {
    uint32_t h = d()->vblank_cycles_to_event();
    h = umin(h, d()->timers_cycles_to_irq(0xFFFFFFFFu));
    return umin(h, d()->spu_sample_cycles_to_next());
  }
  static uint32_t other_horizon() {
    uint32_t h = d()->cdrom_cycles_to_irq(0xFFFFFFFFu);
    h = umin(h, d()->dma_cycles_to_internal_event());
    return umin(h, d()->sio_cycles_to_irq(0xFFFFFFFFu));
  }
  static uint32_t vblank() { return d()->vblank_cycles_to_event(); }
  template <bool Last>
  static void step(uint32_t k) {
    psx_cycle_count += k;
    d()->sio_advance(k);
    d()->cdrom_advance(k);
    d()->dma_advance(k);
    d()->timers_advance(k);
    d()->interrupts_advance(k);
    d()->spu_sample_service();
    if (Last) d()->scheduled_events();
  }
  static void scheduled() { d()->scheduled_events(); }
};

// The event horizon: the nearest device event, 0 counted as 1.
template <class D>
uint32_t horizon_of() {
  uint32_t h = umin(D::clock_horizon(), D::other_horizon());
  return h ? h : 1;
}

inline bool real_devices() { return g_psx_cycle_devices == &kRealDevices; }

uint32_t horizon() { return real_devices() ? horizon_of<RealDevices>() : horizon_of<TableDevices>(); }

inline void set_service_point_from_horizon() {
  psx_next_service_cycle = psx_cycle_count + umin(horizon(), kServiceCap);
}

// One pass of conservative stepping: advance and the scheduled events.
void step_devices(uint32_t k) {
  if (real_devices())
    RealDevices::step<true>(k);
  else
    TableDevices::step<true>(k);
}

void scheduled_events() {
  if (real_devices())
    RealDevices::scheduled();
  else
    TableDevices::scheduled();
}

template <class D>
void replay_span(uint64_t target) {
  psx_cycle_count = s_devices_synced_cycle;
  D::scheduled();
  while (psx_cycle_count < target) {
    uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
    if (remaining == 0) remaining = 1;
    const uint32_t other = D::other_horizon();
    uint32_t h = umin(D::clock_horizon(), other);
    if (h == 0) h = 1;
    uint32_t step = umin(h, remaining);
    if (step > 1 && h <= remaining && other <= h) {
      // An event of the serial port, CD-ROM or DMA: its own cycle is
      // stepped alone. The clock devices (root counters, vblank, sample
      // event) meet an event on its exact cycle at the end of any span, so
      // an event of theirs alone is reached in one pass.
      D::template step<false>(step - 1);
      D::template step<true>(1);
    } else {
      D::template step<true>(step);
    }
  }
}

// replay_span over the real devices, returning the clock horizon at the
// target. The clock devices answer their horizon in the same call that steps
// them (or runs the scheduled events), where the next pass, or the service
// point after the span, would ask for it at once: in between only the other
// devices' queries run, and they leave the clock devices as they are.
uint32_t replay_span_real(uint64_t target) {
  psx_cycle_count = s_devices_synced_cycle;
  // The common case, the serial port, CD-ROM and DMA idle: the clock devices
  // alone, stepped in one call for as long as the others stay idle.
  uint32_t clock = others_idle() ? interrupts_scheduled_clock_replay(target)
                                 : interrupts_scheduled_clock_horizon();
  while (psx_cycle_count < target) {
    if (others_idle()) {
      clock = interrupts_clock_replay(target, clock);
      continue;
    }
    uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
    if (remaining == 0) remaining = 1;
    const uint32_t other = RealDevices::other_horizon();
    uint32_t h = umin(clock, other);
    if (h == 0) h = 1;
    uint32_t step = umin(h, remaining);
    if (step > 1 && h <= remaining && other <= h) {
      RealDevices::step<false>(step - 1);
      clock = RealDevices::step_then_clock_horizon(1);
    } else {
      clock = RealDevices::step_then_clock_horizon(step);
    }
  }
  return clock;
}

void run_device_service() {
  if (g_plp_cycle_diag) ++g_plp_svc_calls;
  const uint64_t target = psx_cycle_count;
  g_psx_cycle_fast_limit = 0;
  psx_in_device_service = 1;
  uint32_t h;
  if (real_devices()) {
    uint32_t clock;
    if (s_devices_synced_cycle < target) {
      clock = replay_span_real(target);
      s_devices_synced_cycle = target;
    } else {
      clock = RealDevices::clock_horizon();
    }
    h = umin(clock, RealDevices::other_horizon());
    if (h == 0) h = 1;
  } else {
    if (s_devices_synced_cycle < target) {
      replay_span<TableDevices>(target);
      s_devices_synced_cycle = target;
    }
    h = horizon_of<TableDevices>();
  }
  psx_in_device_service = 0;
  psx_next_service_cycle = psx_cycle_count + umin(h, kServiceCap);
  if (target >= s_next_watchdog) {
    s_next_watchdog = target + kWatchdogPeriod;
    psx_cycles_watchdog_fire();
    if (psx_netplay_active()) psx_netplay_pump();
  }
  if (target >= s_next_pc_sample) {
    s_next_pc_sample = target + kPcSamplePeriod;
    psx_cycles_pc_sample_fire();
  }
}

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

const PsxCycleDevices* g_psx_cycle_devices = &kRealDevices;

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;

uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
uint64_t g_psx_cycle_fast_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t g_psx_cpu_overclock = 1;
uint32_t g_psx_cpu_overclock_rem = 0;
uint32_t g_event_step_conservative = 0;
uint32_t g_psx_cycle_modes = 0;

uint32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
int32_t g_idle_skip_enabled = -1;
uint32_t g_idle_note_suppress = 0;

void psx_cycles_set_devices(const PsxCycleDevices* devices) {
  g_psx_cycle_devices = devices ? devices : &kRealDevices;
}


const PsxCycleDevices* psx_cycles_real_devices(void) { return &kRealDevices; }

void psx_devices_service_to_now(void) {
  if (psx_in_device_service) return;
  run_device_service();
}

// The same variables under local hidden names: the entry point below reads
// them directly instead of through the GOT.
extern uint64_t s_count_here __attribute__((alias("psx_cycle_count"), visibility("hidden")));
extern uint64_t s_next_here __attribute__((alias("psx_next_service_cycle"), visibility("hidden")));
extern uint32_t s_batch_here __attribute__((alias("g_psx_cyc_batch"), visibility("hidden")));
extern uint32_t s_modes_here __attribute__((alias("g_psx_cycle_modes"), visibility("hidden")));

void psx_advance_cycles(uint32_t n) {
  psx_advance_cycles_over(&s_count_here, &s_next_here, &s_batch_here, &s_modes_here, n);
}

void psx_cycles_modes_changed(void) { g_psx_cycle_modes = psx_cycle_modes_now(); }

void psx_advance_cycles_reached(uint32_t n) {
  // Charging 0 cycles never services, even with the service point reached.
  if (n != 0) psx_devices_service_to_now();
}

void psx_advance_cycles_rare(uint32_t n) {
  const uint32_t batch = g_psx_cyc_batch;
  if (batch != 0) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    const uint32_t sum = batch + n;
    if (sum >= batch) {
      n = sum;
    } else {
      // The batch and the new cycles do not fit one u32: count the batch
      // alone, then the charge.
      psx_cycle_count += batch;
      if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle) {
        psx_devices_service_to_now();
      }
    }
  }
  if (n == 0) return;
  if ((g_ls_replay_active | static_cast<int32_t>(g_event_step_conservative)) != 0) {
    psx_advance_cycles_slow(n);
    return;
  }
  if (psx_in_device_service) {
    psx_cycle_count += n;
    return;
  }
  if (g_psx_cpu_overclock > 1) {
    const uint32_t f = g_psx_cpu_overclock;
    const uint64_t total = static_cast<uint64_t>(n) + g_psx_cpu_overclock_rem;
    g_psx_cpu_overclock_rem = static_cast<uint32_t>(total % f);
    if (total < f) return;
    n = static_cast<uint32_t>(total / f);
  }
  psx_cycle_count += n;
  if (psx_cycle_count >= psx_next_service_cycle) psx_devices_service_to_now();
}

void psx_advance_cycles_slow(uint32_t n) {
  if (g_ls_replay_active) {
    // Shadow replay: cycles reach no device; only a cycle replay counts them.
    if (s_cycle_replay_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (g_event_step_conservative) {
    scheduled_events();
    while (g_event_step_conservative && n != 1) {
      step_devices(1);
      --n;
    }
    for (;;) {
      uint32_t v = real_devices() ? RealDevices::vblank() : TableDevices::vblank();
      if (v != 0 && v < n) {
        step_devices(v);
        n -= v;
        continue;
      }
      step_devices(n);
      psx_next_service_cycle = 0;
      s_devices_synced_cycle = psx_cycle_count;
      break;
    }
  } else {
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle) {
      psx_devices_service_to_now();
    }
  }
  s_net_pump_throttle += n;
  if (s_net_pump_throttle > kNetPumpThrottle) {
    s_net_pump_throttle = 0;
    if (psx_netplay_active()) psx_netplay_pump();
  }
}

void psx_devices_mmio_sync(void) {
  uint32_t* acc = g_psx_cyc_local_acc;
  if (acc && *acc) {
    uint32_t v = *acc;
    *acc = 0;
    // Cleared while charging, so a device access made from inside the charge
    // cannot charge the same cycles twice.
    g_psx_cyc_local_acc = nullptr;
    psx_advance_cycles_inline(v);
    g_psx_cyc_local_acc = acc;
  }
  if (g_psx_cyc_batch) psx_advance_cycles_inline(0);
  if (psx_cycle_count != s_devices_synced_cycle) {
    if (!psx_in_device_service) psx_devices_service_to_now();
    return;
  }
  // The register access that follows may move a device's next event.
  set_service_point_from_horizon();
}

uint64_t psx_get_cycle_count(void) { return psx_get_cycle_count_inline(); }

void psx_cpu_overclock_set(uint32_t factor) {
  if (factor == 0) factor = 1;
  if (factor > 16) factor = 16;
  g_psx_cpu_overclock = factor;
  g_psx_cpu_overclock_rem = 0;
  psx_cycles_modes_changed();
}

uint32_t psx_cpu_overclock_get(void) { return g_psx_cpu_overclock; }

int32_t psx_cycle_replay_begin(uint64_t start_cycle) {
  if (!g_ls_replay_active || s_cycle_replay_active) return 0;
  s_cycle_replay_live = psx_cycle_count;
  psx_cycle_count = start_cycle;
  s_cycle_replay_active = 1;
  return 1;
}

uint64_t psx_cycle_replay_end(void) {
  uint64_t replayed = psx_cycle_count;
  if (s_cycle_replay_active) {
    psx_cycle_count = s_cycle_replay_live;
    s_cycle_replay_active = 0;
  }
  return replayed;
}

void psx_event_step_conservative_env_init(void) {
  const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
  g_event_step_conservative = (v && v[0] == '1') ? 1u : 0u;
  psx_cycles_modes_changed();
}

int32_t psx_idle_skip_is_enabled(void) {
  if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
  if (g_idle_skip_enabled < 0) {
    const char* v = std::getenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = (v && v[0] == '1') ? 1 : 0;
  }
  return g_idle_skip_enabled;
}

uint32_t psx_idle_cycles_to_next_observable_event(void) {
  const PsxCycleDevices* d = g_psx_cycle_devices;
  uint32_t mask = psx_i_mask;
  uint32_t h = d->vblank_cycles_to_event();
  h = umin(h, d->timers_cycles_to_irq(mask));
  h = umin(h, d->cdrom_cycles_to_irq(mask));
  h = umin(h, d->dma_cycles_to_deliverable_irq(mask));
  h = umin(h, d->sio_cycles_to_irq(mask));
  if (mask & 0x200u) h = umin(h, d->spu_sample_cycles_to_next());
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
  if (psx_cycle_count != s_devices_synced_cycle && !psx_in_device_service) {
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

void psx_cycles_watchdog_fire(void) { starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire(void) { starvation_ring_pc_sample(); }

void psx_cycles_resync_after_restore(CPUState* cpu) {
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  // Restored device state bypasses the devices' entry points: every device
  // is asked again at the next service.
  g_sio_idle = 0;
  g_cdrom_idle = 0;
  g_dma_idle = 0;
  psx_cycles_modes_changed();
  forget_idle_loop();
  s_idle_progress_reg = -2;
  s_devices_synced_cycle = psx_cycle_count;
  s_idle_last_cycle = psx_cycle_count;
  if (cpu) {
    for (uint8_t& p : cpu->load_pending) p = 0;
    cpu->load_stall_reg = 0;
    cpu->load_slot_reg = PSX_NO_REG;
    cpu->load_last_reg = PSX_NO_REG;
    cpu->load_last_cost = 0;
    cpu->muldiv_ready = psx_cycle_count;
    cpu->gte_ready = psx_cycle_count;
  }
  dirty_ram_ld_delay_discard();
  dirty_ram_irq_ambient_resync_after_restore();
}

void psx_cycles_reset_for_boot(void) {
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_cycle_count = 0;
  s_devices_synced_cycle = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  g_psx_cycle_fast_limit = 0;
  g_sio_idle = 0;
  g_cdrom_idle = 0;
  g_dma_idle = 0;
  s_next_watchdog = 0;
  s_next_pc_sample = 0;
  psx_cycles_modes_changed();
}

}  // extern "C"
