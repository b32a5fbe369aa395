// Audio trace taps: PCM rings and an event ring for audio diagnostics.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appends one event (type 8: DMA into sound RAM, 11: DMA out of it).
void audio_trace_event(int type, uint32_t value, uint32_t level);

#ifdef __cplusplus
}
#endif
