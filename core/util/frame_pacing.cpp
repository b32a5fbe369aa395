// The wall-clock frame pacer. Sleeps in whole milliseconds while more than
// one is left, then spins on the counter so the deadline is met to the tick.
#include "core/util/frame_pacing.h"

#include "core/util/host_time.h"

extern "C" {

uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t ticks_per_second,
                               uint64_t period_ticks) {
  if (now >= deadline || ticks_per_second == 0) return 0;
  uint64_t left = deadline - now;
  if (left > period_ticks) left = period_ticks;
  const uint64_t ms = left * 1000ull / ticks_per_second;
  if (ms < 2) return 0;
  return ms - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms - 1);
}

void frame_pacer_wait(uint64_t* deadline, double period_ms) {
  if (!deadline) return;
  const uint64_t freq = psx_host_perf_frequency();
  const uint64_t period = static_cast<uint64_t>(period_ms / 1000.0 * static_cast<double>(freq));
  uint64_t now = psx_host_perf_counter();
  if (*deadline == 0 || now >= *deadline + 12 * period) {
    *deadline = now + period;
    return;
  }
  if (now >= *deadline) {
    *deadline += period;
    return;
  }
  while (now < *deadline) {
    const uint32_t ms = frame_pacing_sleep_ms(now, *deadline, freq, period);
    if (ms > 0) psx_host_sleep_ms(ms);
    now = psx_host_perf_counter();
  }
  *deadline += period;
}

}  // extern "C"
