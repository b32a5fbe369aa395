// Entry points of the devices/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"

extern "C" {

// audio_trace
void audio_trace_pcm(int, const int16_t*, int) {}
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}

// spu event ring
void spu_event_record(uint8_t, uint8_t, uint32_t) {}
void spu_event_reset(void) {}

// spu_shadow
int spu_shadow_enabled(void) { return 0; }
void spu_shadow_reset(void) {}
void spu_shadow_process(int16_t*, int) {}

}  // extern "C"
