// Guest time: the cycle counter and the cycle-advance contract every path
// that charges cycles follows (translated code, timed loads, interpreter,
// overlays), with the slow path for the modes that send every charge through
// it (the interpreter's shadow replay, conservative stepping, overclock), the
// register-access sync and the boot and restore resets.
//
// State: the counter, the service point, the instruction-cycle batch and the
// native accumulator, the modes word and the netplay pump throttle of the
// slow path. The device service (core/timing/device_service.cpp), the overclock
// factor (core/timing/cpu_overclock.cpp), the cycle replay (core/timing/cycle_replay.cpp)
// and the idle skipper (core/cpu/idle_skip.cpp) are modules of their own.
// Invariants: g_psx_cycle_modes always equals psx_cycle_modes_now(); a charge
// made inside the device service only adds; charging 0 cycles never services.
#include "core/timing/psx_cycles.h"

#include <cassert>
#include <cstdlib>

#include "core/util/env_switch.h"
#include "core/timing/cycle_replay.h"
#include "core/timing/device_service.h"
#include "core/hooks/session_hooks.h"
#include "core/hooks/interp_hooks.h"

namespace {

constexpr uint32_t kNetPumpThrottle = 65535;

uint32_t s_net_pump_throttle = 0;

}  // namespace

extern "C" {

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;

uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
uint64_t g_psx_cycle_fast_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t g_event_step_conservative = 0;
uint32_t g_psx_cycle_modes = 0;

uint32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

void psx_advance_cycles(uint32_t n) { psx_advance_cycles_inline(n); }

void psx_cycles_modes_changed(void) { g_psx_cycle_modes = psx_cycle_modes_now(); }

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
    if (g_psx_cycle_replay_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (g_event_step_conservative) {
    // Conservative stepping: every device stepped cycle by cycle, then by
    // whole spans up to each vblank event.
    device_service_scheduled_events();
    while (g_event_step_conservative && n != 1) {
      device_service_step(1);
      --n;
    }
    for (;;) {
      uint32_t v = device_service_vblank_distance();
      if (v != 0 && v < n) {
        device_service_step(v);
        n -= v;
        continue;
      }
      device_service_step(n);
      psx_next_service_cycle = 0;
      g_psx_devices_synced_cycle = psx_cycle_count;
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
  if (psx_cycle_count != g_psx_devices_synced_cycle) {
    if (!psx_in_device_service) psx_devices_service_to_now();
    return;
  }
  // The register access that follows may move a device's next event.
  device_service_set_point_from_horizon();
}

uint64_t psx_get_cycle_count(void) { return psx_get_cycle_count_inline(); }

uint32_t psx_cycle_run_open(PsxCycleRun* run) {
  assert(g_psx_cyc_local_acc == nullptr && "a cycle run is already open");
  run->acc = 0;
  g_psx_cyc_local_acc = &run->acc;
  return psx_cycle_run_budget(0);
}

uint32_t psx_cycle_run_settle(PsxCycleRun* run, uint32_t held) {
  // Unpublished while charging, as the register-access sync does, so that
  // the service cannot charge the same cycles again.
  run->acc = 0;
  g_psx_cyc_local_acc = nullptr;
  psx_advance_cycles(held);
  g_psx_cyc_local_acc = &run->acc;
  return psx_cycle_run_budget(0);
}

void psx_cycle_run_close(PsxCycleRun* run, uint32_t held) {
  held += run->acc;
  run->acc = 0;
  g_psx_cyc_local_acc = nullptr;
  psx_advance_cycles(held);
}

void psx_event_step_conservative_env_init(void) {
  g_event_step_conservative = env_switch_is_one("PSX_EVENT_STEP_CONSERVATIVE") ? 1u : 0u;
  psx_cycles_modes_changed();
}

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
  device_service_wake_devices();
  psx_cycles_modes_changed();
  psx_idle_skip_resync_after_restore();
  g_psx_devices_synced_cycle = psx_cycle_count;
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
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  g_psx_cycle_fast_limit = 0;
  device_service_reset_for_boot();
  device_service_wake_devices();
  psx_cycles_modes_changed();
}

}  // extern "C"
