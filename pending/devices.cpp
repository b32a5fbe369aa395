// Entry points of the devices/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/cdrom_link.h"
#include "devices/dma_debug.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "core/session_hooks.h"

extern "C" {

// dma diagnostics
void trace_dma(uint32_t, int32_t, uint32_t, uint32_t, uint32_t) {}
void trace_dma_dicr_write(uint32_t, uint32_t, uint32_t, uint32_t) {}
void dma_debug_clear_trace(void) {}
void start_cdrom_dma_capture(uint32_t) {}
void cdrom_dma_capture_word(uint32_t) {}
void finish_cdrom_dma_capture(uint32_t, int) {}
void dma_debug_clear_cdrom_history(void) {}
void cd_dma_log_append(int32_t, uint32_t, uint32_t) {}
void gpu_ot_stats_walk_started(void) {}
void gpu_ot_stats_walk_dropped(void) {}
void gpu_ot_stats_chcr_read(int) {}
void gpu_ot_stats_walk_completed(uint32_t, uint32_t) {}
void gpu_ot_stats_walk_cancelled(uint32_t, uint32_t, uint32_t) {}


// cdrom diagnostics trace
void trace_cdrom(uint8_t, uint32_t, uint32_t, uint32_t) {}

// audio_trace
void audio_trace_pcm(int, const int16_t*, int) {}
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}
void audio_trace_init(void) {}
void audio_trace_note_frame(uint64_t) {}
void audio_trace_set_tap_rate(int, int) {}

// spu_shadow
int spu_shadow_enabled(void) { return 0; }
void spu_shadow_reset(void) {}
void spu_shadow_process(int16_t*, int) {}

}  // extern "C"

// ---- Until the SPU shadow switch lands (called by the session pass and frame body).
#include "host/frame_calls.h"

extern "C" {
void spu_shadow_set_enabled(int) {}
}  // extern "C"
