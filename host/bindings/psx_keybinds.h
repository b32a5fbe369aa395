// Keyboard pad binds (keybinds.ini): keys and mouse buttons bound to the 24
// PlayStation pad inputs, for five player rows. State owned: the primary and
// alternate binding rows and the file path. Invariant: a binding is 0
// (unbound), an SDL scancode 1..511 or a mouse button 513..517. Emulation
// thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PSX_KEYBIND_INPUTS = 24, PSX_KEYBIND_PLAYERS = 5, PSX_KEYBIND_MOUSE1 = 513 };

void psx_keybinds_init(const char* dir_or_file);
void psx_keybinds_save(void);
// Active-low pad word of the player's held inputs; 0xFFFFFFFF for a player
// out of range or a null state.
int psx_keybinds_pad_word(const uint8_t* keyboard_state, int player);
// Overrides the stick bytes of axes whose stick keys are held.
void psx_keybinds_sticks(const uint8_t* keyboard_state, int player, uint8_t out[4]);
int psx_keybinds_dpad_active(const uint8_t* keyboard_state, int player);
int (*psx_keybinds_get(void))[PSX_KEYBIND_INPUTS];
int psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(int i);
const char* psx_keybinds_button_label(int i);
int psx_keybinds_get_button(int player, int i);
void psx_keybinds_set_button(int player, int i, int value);
int psx_keybinds_get_button_alt(int player, int i);
void psx_keybinds_set_button_alt(int player, int i, int value);
void psx_keybinds_reset_player(int player);

// The fixed header of the file.
extern const char* const psx_keybinds_header_text;

#ifdef __cplusplus
}
#endif
