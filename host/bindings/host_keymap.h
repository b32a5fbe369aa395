// The keyboard hotkeys of the running game: ten named actions, each bound to
// up to four keys with optional modifiers, read once at start from the
// [KeyMap] section of config.ini and filled with built-in defaults. State
// owned: the action table, written only by host_keymap_load. Emulation
// thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum HostKeymapActionId {
  HOST_KEY_FULLSCREEN = 0,
  HOST_KEY_TURBO = 1,
  HOST_KEY_VOLUME_UP = 2,
  HOST_KEY_VOLUME_DOWN = 3,
  HOST_KEY_DISPLAY_PERF = 4,
  HOST_KEY_REWIND = 5,
  HOST_KEY_SAVE_STATE_MENU = 6,
  HOST_KEY_SCANLINES = 7,
  HOST_KEY_TURBO_TOGGLE = 8,
  HOST_KEY_VIDEO_MENU = 9,
  HOST_KEY_ACTIONS = 10
};

// Modifier sets of a binding (both keys of each modifier).
enum { HOST_MOD_SHIFT = 0x0003, HOST_MOD_CTRL = 0x00C0, HOST_MOD_ALT = 0x0300 };

struct HostKeymapBinding {
  int key;       // SDL key code
  int scancode;  // SDL scancode
  int mods;      // HOST_MOD_* or-ed
};

struct HostKeymapAction {
  HostKeymapBinding bindings[4];
  int count;    // bindings in use, 0..4
  int unbound;  // the file named the action but bound nothing usable
};

extern "C" {
// Clears the table, reads path when given and readable, fills defaults.
void host_keymap_load(const char* path);
// The matchers take SDL's modifier state (left and right keys apart).
int host_keymap_match(unsigned action, int key, unsigned mods);
int host_keymap_match_event(unsigned action, int key, int scancode, unsigned mods);
int host_keymap_down(unsigned action, const uint8_t* keyboard_state, unsigned mods);
// A short label of the action's first binding, cut to size - 1.
char* host_keymap_label(unsigned action, char* buf, size_t size);
// The action's record (null above 9); for overlays and tests.
const HostKeymapAction* host_keymap_action(unsigned action);
}
