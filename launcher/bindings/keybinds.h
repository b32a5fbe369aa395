// Generic keyboard bindings (keybinds.ini, two-player form) for systems
// without a store of their own: two players x 16 buttons of SDL scancodes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VANTLEUI_KEYBIND_BUTTONS = 16 };

// path: a path whose folder holds keybinds.ini, or null for the working
// folder. Writes the file when it is missing, else reads it.
void vantleui_keybinds_init(const char* path);
int (*vantleui_keybinds_get(void))[VANTLEUI_KEYBIND_BUTTONS];
int vantleui_keybinds_button_count(void);
const char* vantleui_keybinds_button_name(int button);
// Player 2 is the second set; any other number the first.
int vantleui_keybinds_get_button(int player, int button);
void vantleui_keybinds_set_button(int player, int button, int code);
void vantleui_keybinds_reset_player(int player);
void vantleui_keybinds_save(void);
// Held buttons as a 12-bit mask in SNES shift order (bit 11 b ... bit 0 r).
int vantleui_keybinds_read_player(const uint8_t* keyboard_state, int player);
// A key name as the two-player key files spell it: SDL's name, else a short
// alias ("enter", "space", "rshift", "esc", ...); 0 for "None", "" or unknown.
int vantleui_keybinds_scancode_from_name(const char* name);

#ifdef __cplusplus
}
#endif
