// Always-on recorder of the audio path: PCM taps and an event ring.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Taps: 0 SPU output, 1 CD audio pushed into the SPU, 2 host output,
// 3 SPU dry voice sums.
void audio_trace_pcm(int tap, const int16_t* frames, int n);
void audio_trace_event(uint32_t type, uint32_t value, uint32_t level);
// Resets the taps, the event ring and the pump counters.
void audio_trace_init(void);
// The frame number later events carry.
void audio_trace_note_frame(uint64_t frame);
void audio_trace_set_tap_rate(int tap, int rate);

#ifdef __cplusplus
}
#endif
