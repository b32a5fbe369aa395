// Hotkeys and fast-forward: the keyboard hotkeys of the running game (the
// actions of the key map), the gamepad chords on player 1's gamepad, the
// focus rules that keep other windows' input out, the save-state menu's
// gamepad navigation, and fast-forward (held or latched; the game runs
// faster with fewer frames shown). State owned: the chord edge memories, the
// fast-forward latch and skip counter, the cached multiplier, the navigation
// memories. Emulation thread only.
#pragma once

#include <stdint.h>

extern "C" {

extern int g_manual_turbo_latched;  // 1 while fast-forward is latched on

// Whether a gamepad hotkey code is held now on player 1's gamepad.
int hotkey_pad_binding_down(int code);
// 1 without a game window, or when it has input or keyboard focus.
int game_window_focused(void);
// 2..16, or -1 for unlimited; PSX_FAST_FORWARD_SPEED read once.
int manual_fast_forward_multiplier(void);
void fast_forward_toggle_flip(void);
// The save-state menu's gamepad navigation; now is SDL milliseconds.
void savestate_menu_poll_nav(uint32_t now_ms);

}  // extern "C"

// The keyboard hotkeys of one key-down (after the game's event hooks); 1
// when the frame ends without presenting.
int hotkeys_key_down(int key, int scancode, unsigned mods, int repeat);
// Once per frame after the events: the save-state menu's chord edge; outside
// netplay the other chords, in netplay the clearing of the latch and the
// rewind strip.
void hotkeys_pad_poll(void);
// The multiplier and the readout's first state are read again at next use.
void hotkeys_forget_environment(void);
