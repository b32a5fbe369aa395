// Adaptive resampler ring between the emulation thread (producer, SPU frames
// at in_rate) and the audio thread (consumer at out_rate): a polyphase
// windowed-sinc filter whose step is steered by a proportional-integral
// controller so the ring stays near a target fill. State owned: one RabState
// per ring; its filter table and ring are allocated by rab_init and freed by
// rab_free, nothing allocates in between. Invariants: the fill (frames
// written minus the read position) never exceeds capacity - 1; output is
// silent until the ring first reaches the target fill; the gain ramps over
// 3 ms whenever output starts or stops. Not thread-safe: the caller
// serialises push, pull and stats (the host holds the audio device lock).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RabConfig {
  int32_t channels;          // 1 or 2
  double in_rate;            // producer Hz
  double out_rate;           // consumer Hz
  int32_t taps;              // even, >= 4
  int32_t phases;            // >= 16
  double target_ms;          // fill the controller steers to
  double max_ms;             // sizes the ring; bounds the target
  double kp;                 // proportional gain on the relative fill error
  double ki;                 // integral gain per second
  double max_correction;     // ratio correction limit (0.005 = 0.5 %)
  double error_tau_ms;       // error low-pass time constant
  double slew_percent_per_s; // fastest change of the correction
  double deadband_ms;        // smaller fill errors count as zero
} RabConfig;

typedef struct RabState {
  RabConfig config;
  int32_t half_taps;
  float* table;        // phases rows of `stride` coefficients (zero padded)
  float* ring;         // per channel: capacity + stride floats, the head mirrored past the end
  int32_t stride;      // taps rounded up to a multiple of 4
  int64_t capacity;    // frames
  uint64_t write_index;
  double read_pos;
  double step;
  double err_filtered;
  double correction;
  double integral;
  double gain;
  int32_t primed;
  float last[2];
  uint64_t frames_pushed;
  uint64_t frames_pulled;
  uint64_t underruns;
  uint64_t overflows;
  double fill_ms;
  double last_correction;
} RabState;

typedef struct RabStats {
  uint64_t frames_pushed;
  uint64_t frames_pulled;
  uint64_t underruns;
  uint64_t overflows;
  double fill_ms;
  double correction;
} RabStats;

void rab_config_defaults(RabConfig* config);
// 0 ok; 1 null argument, 2 channels, 3 taps, 4 phases, 5 a rate not above 0,
// 6 table allocation failed, 7 ring allocation failed.
int rab_init(RabState* state, const RabConfig* config);
void rab_free(RabState* state);
void rab_push(RabState* state, const int16_t* samples, int frames);
void rab_pull(RabState* state, int16_t* out, int frames);
double rab_fill_ms(const RabState* state);
void rab_get_stats(const RabState* state, RabStats* stats);

#ifdef __cplusplus
}
#endif
