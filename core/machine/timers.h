// Root counters 0x1F801100..0x1F80112F: three 16-bit timers with a target,
// selectable clock sources and interrupt conditions, advanced in spans of
// CPU cycles by the device service.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Register access by bus address; other addresses read 0 and ignore writes.
uint32_t timers_read(uint32_t address);
void timers_write(uint32_t address, uint32_t value);

void timers_init(void);
void timers_advance(uint32_t cycles);
// CPU cycles until the first counter selected by mask (I_STAT bit positions:
// 0x10, 0x20, 0x40) meets an enabled interrupt condition; 0xFFFFFFFF: none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// Per-frame stepping for callers that step once per frame.
void timers_tick(int32_t ticks);

// Snapshot: counter 0 first in each array of three.
typedef struct PsxTimersSnapshot {
  uint16_t counts[3];
  uint32_t modes[3];
  uint16_t targets[3];
  uint32_t toggles[3];
  uint32_t prescaler_rem[3];
} PsxTimersSnapshot;

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3],
                         uint32_t toggles[3], uint32_t prescaler_rem[3]);
void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3],
                         const uint16_t targets[3], const uint32_t toggles[3],
                         const uint32_t prescaler_rem[3]);
void timers_get_debug(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode,
                      uint64_t* fire_count);

extern uint64_t g_timer_irq_fired[3];

// The device service advances the counters and asks for their next
// interrupt at every step; these inline copies take the common case without
// a call and hand everything else to the functions above. The words are the
// module's own: spans summed but not yet applied, the sum at which they must
// be applied, and the interrupt distance of all three counters from the
// applied state with its validity.
extern uint32_t g_timers_pending;
extern uint32_t g_timers_apply_at;
extern uint32_t g_timers_all_valid;
extern uint32_t g_timers_all_cycles;

// timers_advance.
static inline void timers_advance_inline(uint32_t cycles) {
  if (cycles != 0 && cycles < g_timers_apply_at - g_timers_pending) {
    g_timers_pending += cycles;
    return;
  }
  timers_advance(cycles);
}

// timers_cycles_to_irq(0xFFFFFFFF).
static inline uint32_t timers_cycles_to_irq_all_inline(void) {
  if (!g_timers_all_valid) return timers_cycles_to_irq(0xFFFFFFFFu);
  const uint32_t c = g_timers_all_cycles;
  return c == 0xFFFFFFFFu ? c : c - g_timers_pending;
}

#ifdef __cplusplus
}
#endif
