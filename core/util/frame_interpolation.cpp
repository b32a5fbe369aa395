// The frame-interpolation schedule. A source frame opens a window of one
// source period; output frames fall on the display cadence, which carries
// over from window to window unless the source stalls or jumps.
#include "core/util/frame_interpolation.h"

#include <cmath>

extern "C" {

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s) {
  if (s) *s = FrameInterpolationSchedule{};
}

bool frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now,
                                        uint64_t ticks_per_second, double source_hz,
                                        double display_hz, double* next_tick) {
  if (!s) return false;
  const double freq = static_cast<double>(ticks_per_second);
  // Since source_hz is at least 1 and display_hz at least source_hz, neither division below can be
  // by zero.
  const bool rates_ok = ticks_per_second != 0 && std::isfinite(source_hz) &&
                        std::isfinite(display_hz) && source_hz >= 1.0 &&
                        source_hz <= display_hz && display_hz <= 1000.0;
  const double src_period = rates_ok ? freq / source_hz : 0.0;
  const double out_period = rates_ok ? freq / display_hz : 0.0;
  if (!rates_ok || src_period < 1.0 || out_period < 1.0) {
    frame_interpolation_schedule_reset(s);
    return false;
  }
  const double t = static_cast<double>(now);
  const double e = s->next_source_end;
  // Restarts at now when idle, when the old window ends over one period ahead, or when now is over
  // four periods past it. Otherwise the new window starts exactly where the last one ended, so
  // jitter in now doesn't accumulate.
  if (e <= 0.0 || e > t + src_period || t > e + 4.0 * src_period) {
    s->window_start = t;
    s->window_end = t + src_period;
    s->next_output_tick = t + out_period;
  } else {
    s->window_start = e;
    s->window_end = e + src_period;
  }
  s->next_source_end = s->window_end;
  s->output_period = out_period;
  double tick = s->next_output_tick + out_period;
  // Drops overdue outputs but stays on the cadence: with next_output_tick 100, period 10 and now
  // 135, it becomes 130 and tick 140.
  if (t >= tick) {
    double last = tick;
    while (tick <= t) {
      last = tick;
      tick += out_period;
    }
    s->next_output_tick = last;
  }
  if (next_tick) *next_tick = tick;
  return true;
}

bool frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now,
                                       uint64_t* tick, float* blend) {
  if (!s || !(s->output_period > 0.0)) return false;
  // The half tick absorbs rounding, so a frame due right at the window end still comes out. A
  // later one stays due for the next window.
  if (s->next_output_tick > s->window_end + 0.5) return false;
  double t = s->next_output_tick;
  // Advances from the due tick, before t is clamped to now, so a late call doesn't shift the
  // cadence.
  s->next_output_tick += s->output_period;
  const double n = static_cast<double>(now);
  if (n > t) t = n;
  if (t > s->window_end) t = s->window_end;
  const double span = s->window_end - s->window_start;
  double b = span > 0.0 ? (t - s->window_start) / span : 1.0;
  // A tick left from before window_start gives a negative blend. For window 1000 to 1200, tick
  // 1100 gives 0.5.
  if (b < 0.0) b = 0.0;
  if (b > 1.0) b = 1.0;
  if (tick) *tick = static_cast<uint64_t>(std::llround(t));
  if (blend) *blend = static_cast<float>(b);
  return true;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s) {
  if (!s || !(s->window_end > 0.0)) return 0;
  return static_cast<uint64_t>(std::llround(s->window_end));
}

}  // extern "C"
