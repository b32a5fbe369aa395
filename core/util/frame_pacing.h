// The wall-clock frame pacer: holds each frame to its period on the
// performance counter. The caller owns the deadline (counter ticks, 0 = not
// started); the pacer keeps no state of its own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whole milliseconds that may be slept before the deadline (one is kept
// back for the final spin); 0 when nothing may be slept.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t ticks_per_second,
                               uint64_t period_ticks);

// Waits for *deadline and moves it one period on. A first call, or one more
// than 12 periods late, restarts the cadence from now without waiting; a
// call less late than that keeps the old cadence without waiting.
void frame_pacer_wait(uint64_t* deadline, double period_ms);

#ifdef __cplusplus
}
#endif
