// Host time: a monotonic millisecond clock, the high-resolution counter the
// frame pacer and the cadence readout run on, and sleeps that last their full
// time even when a signal interrupts them. No state of its own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CLOCK_MONOTONIC in milliseconds; wall time when that clock fails.
uint64_t psx_host_mono_ms(void);
// Sleeps ms (capped at 1,000,000); 0 returns at once.
void psx_host_sleep_ms(uint32_t ms);
void psx_host_sleep_micros(uint32_t us);

// The performance counter and its ticks per second (nanoseconds on Linux,
// the same clock SDL's performance counter reads there).
uint64_t psx_host_perf_counter(void);
uint64_t psx_host_perf_frequency(void);

#ifdef __cplusplus
}
#endif
