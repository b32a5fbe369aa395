// The frame-interpolation schedule: spreads the output frames of a faster
// display across one source frame and gives each its blend factor. The
// caller owns the schedule (five doubles in performance-counter ticks, all
// zero = idle); this module keeps no state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FrameInterpolationSchedule {
  double next_source_end;   // expected end of the current source frame
  double next_output_tick;  // when the next output frame is due
  double window_start;
  double window_end;
  double output_period;
} FrameInterpolationSchedule;

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);

// Opens the window of a new source frame. False (and the schedule cleared)
// for rates outside 1 <= source <= display <= 1000 or periods under a tick;
// otherwise true with *next_tick the next output tick.
bool frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now,
                                        uint64_t ticks_per_second, double source_hz,
                                        double display_hz, double* next_tick);

// The next output frame of the window: its tick and blend (0..1). False once
// the window has no more frames.
bool frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now,
                                       uint64_t* tick, float* blend);

// The window end rounded to a tick; 0 when not positive.
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);

#ifdef __cplusplus
}
#endif
