// The lazy device service's words and passes, shared by the cycle contract
// (core/psx_cycles.cpp) and the idle skipper. Internal to core.
#pragma once

#include <stdint.h>

#include "core/psx_cycles.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(hidden)
// The cycle the devices were last brought up to date to.
extern uint64_t g_psx_devices_synced_cycle;
// The machine's device list in service order; the wiring module
// (host/psx_machine.cpp) defines it from its one list of devices.
extern const PsxCycleDevices psx_machine_cycle_devices;
#pragma GCC visibility pop

// The next service point from the devices' horizon, as it stands now.
void device_service_set_point_from_horizon(void);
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
