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
//
// The save-state menu's controller lives here too (below): the menu arms
// these guards when it submits.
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

// ---- The save-state menu's controller: open state, the selected slot
// (0..11, kept between openings), keys and the submission of saves and
// loads. Every operation ends by handing its state to the view
// (psx_savestate_menu_set_state).
extern int savestate_menu_open;
extern int savestate_menu_slot;
// The key that opened the menu; presses of it are ignored until the host
// clears it on release.
extern int savestate_menu_open_key;
// Set on opening; the host's pad hotkey ignores the toggle until released.
extern int savestate_menu_ignore_toggle_release;

void savestate_menu_toggle(int key);
void savestate_menu_close(void);
void savestate_menu_set_slot(int slot);
void savestate_menu_move(int delta);
void savestate_menu_submit(int save);
// key: an SDL key code; mods: SDL's modifier state.
void savestate_menu_handle_key(int key, int mods, int repeat);
void psx_savestate_menu_debug(int* open, int* slot);

#ifdef __cplusplus
}
#endif
