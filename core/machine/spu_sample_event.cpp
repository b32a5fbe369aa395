// The SPU sample event: on every 768-cycle audio sample boundary while the
// SPU asks for samples (control bit 6), the host's mid-frame audio pump runs.
//
// State: the pump, the cached PSX_SPU_SAMPLE_EVENTS switch and the event's
// statistics. Invariants: the pump runs only on the emulation thread and only
// with the full cycle count (unflushed native cycles included) on a sample
// boundary; with the switch off or no pump, queries answer "none".
#include "core/machine/spu_sample_event.h"

extern "C" {

void (*g_midframe_audio_pump)(void) = nullptr;
int32_t g_spu_sample_events_switch = -1;

uint64_t g_spu_sample_deadline_queries = 0;
uint64_t g_spu_sample_mode_rejects = 0;
uint64_t g_spu_sample_pump_null_rejects = 0;
uint64_t g_spu_sample_ctrl_rejects = 0;
uint64_t g_spu_sample_enabled_queries = 0;
uint32_t g_spu_sample_last_query_phase = 0;
uint32_t g_spu_sample_last_query_delta = 0;
uint64_t g_spu_sample_service_checks = 0;
uint64_t g_spu_sample_enabled_services = 0;
uint32_t g_spu_sample_last_service_phase = 0;
uint64_t g_spu_sample_raw_boundaries = 0;
uint64_t g_spu_sample_deferred_mismatches = 0;
uint64_t g_spu_sample_service_pumps = 0;

void psx_set_midframe_audio_pump(void (*pump)(void)) { g_midframe_audio_pump = pump; }

int32_t psx_spu_sample_events_parse(const char* value) {
  if (!value || !*value) return 1;
  return (value[0] == '0' && value[1] == '\0') ? 0 : 1;
}

uint32_t psx_spu_sample_event_cycles_to_next(void) { return spu_sample_cycles_to_next(); }

void psx_spu_sample_event_service(void) { spu_sample_service(); }

}  // extern "C"
