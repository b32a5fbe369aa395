// Savestate input guards and their trace. A load or save is usually
// triggered by a key or button still held when the game resumes; two guards
// keep that press out of the restored game, and a small ring records what
// the pads delivered around each event for the debug protocol.
//
// - The hold guard masks, per pad (0 and 1 only), exactly the buttons held
//   when it was armed until each has been released once.
// - The input guard, armed after a load, holds all pad input for at least
//   90 ms and at most 700 ms, and in between while a resume input is held.
//
// Pad words are active low (0xFFFF: nothing pressed). Emulation thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int g_savestate_hold_pending;         // bit p: pad p takes a new hold mask at its next sample
extern uint16_t g_savestate_hold_mask[2];    // buttons (set bits) held since the guard was armed
extern uint32_t g_savestate_input_guard_min_until;  // millisecond ticks; 0: no input guard
extern uint32_t g_savestate_input_guard_max_until;

// The millisecond clock of the guards and the trace (SDL's tick unless a
// test sets another).
extern uint32_t (*g_savestate_clock_ms)(void);

void savestate_hold_guard_arm(void);
void savestate_input_guard_arm(void);
uint16_t savestate_hold_guard_apply(int pad, uint16_t buttons);
int savestate_input_guard_active(void);

// Trace entries: "cap", "sio" or "ovr" pad words (by the name's first
// letter), arm events ("notify-load" gives "arm-load", another "n..." name
// "arm-save", anything else "arm-hold"), or an entry by tag index.
enum {
  SS_TRACE_CAP = 0,
  SS_TRACE_SIO = 1,
  SS_TRACE_OVR = 2,
  SS_TRACE_ARM_HOLD = 3,
  SS_TRACE_ARM_LOAD = 4,
  SS_TRACE_ARM_SAVE = 5,
};
void savestate_diag_note(const char* tag, int pad, uint16_t raw, uint16_t out, int win);
void savestate_diag_arm(const char* event);
void savestate_trace_push(int tag, int pad, uint16_t raw, uint16_t out, int win);
// The last count entries (all when count <= 0 or above what is kept) as
// JSON members without braces; the text length, or 0 when it did not fit.
int psx_savestate_trace_json(char* buf, size_t size, int count);

#ifdef __cplusplus
}
#endif
