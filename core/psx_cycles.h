// Guest time: one 64-bit cycle counter at 33,868,800 Hz, with devices caught
// up lazily at service points.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint32_t g_psx_cpu_overclock;  // CPU overclock factor; 0 counts as 1

void psx_devices_service_to_now(void);
void psx_advance_cycles(uint32_t n);
void psx_devices_mmio_sync(void);
uint64_t psx_get_cycle_count(void);

#ifdef __cplusplus
}
#endif
