// The lazy device service's words and passes, shared by the cycle contract
// (core/timing/psx_cycles.cpp) and the idle skipper. Internal to core.
#pragma once

#include <stdint.h>

#include "core/timing/psx_cycles.h"

#ifdef __cplusplus
extern "C" {
#endif

// The cycle the devices were last brought up to date to.
extern uint64_t g_psx_devices_synced_cycle;
// The machine's device list in service order; the wiring module
// (host/session/psx_machine.cpp) defines it from its one list of devices.
extern const PsxCycleDevices psx_machine_cycle_devices;

// The service point is at most this many cycles ahead.
#define PSX_DEVICE_SERVICE_CAP 0x4000u

// The next service point from the devices' horizon, as it stands now.
void device_service_set_point_from_horizon(void);

// The same, inline: with a fast pass (the machine's list has one) its
// horizon is asked directly, which saves the bus's register sync two calls
// per access. The general list goes out of line.
static inline void device_service_set_point_inline(void) {
  const PsxCycleFastPass* f = g_psx_cycle_devices->fast;
  if (!f) {
    device_service_set_point_from_horizon();
    return;
  }
  const uint32_t h = f->horizon();
  psx_next_service_cycle = psx_cycle_count + (h < PSX_DEVICE_SERVICE_CAP ? h : PSX_DEVICE_SERVICE_CAP);
}

// psx_devices_mmio_sync with its usual case inline, for the bus's register
// accesses: nothing charged since the last sync and the devices synced to
// the counter, where the sync only sets the service point again (the
// preceding access may have moved a device's next event). Every other case
// goes to psx_devices_mmio_sync, which tests the same conditions in the
// same order, so both take the same path.
static inline void psx_devices_mmio_sync_inline(void) {
  const uint32_t* acc = g_psx_cyc_local_acc;
  if (!(acc && *acc) && !g_psx_cyc_batch && psx_cycle_count == g_psx_devices_synced_cycle) {
    device_service_set_point_inline();
    return;
  }
  psx_devices_mmio_sync();
}
// One pass of conservative stepping: every device advanced by k, then the
// scheduled events.
void device_service_step(uint32_t k);
void device_service_scheduled_events(void);
// Cycles to the vblank clock's next event.
uint32_t device_service_vblank_distance(void);
// Boot: nothing synced, the watchdog and the PC sample due at once.
void device_service_reset_for_boot(void);
// Every device with an idle flag is asked again at the next service (restored
// device state bypassed the devices' entry points; boot).
void device_service_wake_devices(void);

#ifdef __cplusplus
}
#endif
