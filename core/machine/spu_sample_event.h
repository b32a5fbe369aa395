// The SPU sample event, inlined into the clocks that step it (the device
// service's clock pass and the entry points in core/machine/spu_sample_event.cpp).
// Internal to core; the entry points, the switch and the statistics are
// declared in core/machine/interrupts.h.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "core/machine/interrupts.h"
#include "core/machine/irq_inputs.h"
#include "core/timing/psx_cycles.h"

#define PSX_SPU_SAMPLE_CYCLES 768u  // one audio sample at 44.1 kHz

#ifdef __cplusplus
extern "C" {
#endif

extern void (*g_midframe_audio_pump)(void);  // the host's audio pump, or null

static inline int spu_sample_events_on(void) {
  if (g_spu_sample_events_switch < 0) {
    g_spu_sample_events_switch = psx_spu_sample_events_parse(getenv("PSX_SPU_SAMPLE_EVENTS"));
  }
  return g_spu_sample_events_switch != 0;
}

// The enabled query's bookkeeping at a phase of the sample clock; the
// cycles to the next sample.
static inline uint32_t spu_sample_query_at(uint32_t phase) {
  ++g_spu_sample_enabled_queries;
  g_spu_sample_last_query_phase = phase;
  g_spu_sample_last_query_delta = PSX_SPU_SAMPLE_CYCLES - phase;
  return PSX_SPU_SAMPLE_CYCLES - phase;
}

__attribute__((always_inline)) static inline uint32_t spu_sample_cycles_to_next(void) {
  ++g_spu_sample_deadline_queries;
  if (!spu_sample_events_on()) {
    ++g_spu_sample_mode_rejects;
    return 0xFFFFFFFFu;
  }
  if (!g_midframe_audio_pump) {
    ++g_spu_sample_pump_null_rejects;
    return 0xFFFFFFFFu;
  }
  if (!(irq_input_spu_ctrl() & 0x40u)) {
    ++g_spu_sample_ctrl_rejects;
    return 0xFFFFFFFFu;
  }
  return spu_sample_query_at((uint32_t)(psx_get_cycle_count_inline() % PSX_SPU_SAMPLE_CYCLES));
}

// Where the sample clock stands: the SPU's enable bit, and the phase of the
// counter and of the full count (with unflushed cycles; rare here, and
// without them the same phase).
typedef struct SpuSamplePoint {
  int enabled;
  uint32_t raw_phase;
  uint32_t phase;
} SpuSamplePoint;

static inline SpuSamplePoint spu_sample_point(void) {
  SpuSamplePoint p;
  p.enabled = (irq_input_spu_ctrl() & 0x40u) != 0;
  const uint64_t raw = psx_cycle_count;
  p.raw_phase = (uint32_t)(raw % PSX_SPU_SAMPLE_CYCLES);
  const uint64_t full = psx_get_cycle_count_inline();
  p.phase = full == raw ? p.raw_phase : (uint32_t)(full % PSX_SPU_SAMPLE_CYCLES);
  return p;
}

// The sample service's bookkeeping at p, and the pump when a sample is due.
// Non-zero when it called the pump.
static inline int spu_sample_service_at(const SpuSamplePoint* p) {
  if (p->enabled) {
    ++g_spu_sample_enabled_services;
    g_spu_sample_last_service_phase = p->raw_phase;
  }
  if (p->raw_phase == 0) {
    ++g_spu_sample_raw_boundaries;
    if (p->phase != 0) ++g_spu_sample_deferred_mismatches;
  }
  if (p->enabled && p->phase == 0) {
    ++g_spu_sample_service_pumps;
    g_midframe_audio_pump();
    return 1;
  }
  return 0;
}

// Non-zero when it called the pump.
__attribute__((always_inline)) static inline int spu_sample_service(void) {
  ++g_spu_sample_service_checks;
  if (!spu_sample_events_on() || !g_midframe_audio_pump) return 0;
  const SpuSamplePoint p = spu_sample_point();
  return spu_sample_service_at(&p);
}

#ifdef __cplusplus
}
#endif
