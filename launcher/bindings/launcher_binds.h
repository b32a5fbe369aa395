// The launcher's binding facade: every binding the launcher shows, and every
// rebind, goes through here to the store of the model's system, and the
// model's label arrays follow the stores. It also keeps the hotkey chords of
// [KeyMap] in config.ini, and for the PlayStation ties each gamepad player to
// one physical pad (assignment, names, profiles in input.ini and the launch
// preparation the game reads).
//
// Functions take the model first (a null model does nothing) and number
// players from 1 unless said otherwise. A foreign system, a player, button or
// index out of range, or a missing pad GUID makes a call do nothing; store
// failures stay invisible, as in the stores. Launcher UI thread only.
#pragma once

#include <stddef.h>

#include "launcher/model/launcher_model.h"
#include "launcher/bindings/launcher_pad.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LAUNCHER_HOTKEYS = 16 };

// [KeyMap] keys by hotkey index and their default chords (null: none).
extern const char* const kHotkeyKey[LAUNCHER_HOTKEYS];
extern const char* const kHotkeyDef[LAUNCHER_HOTKEYS];
// Generic keyboard store slot of each launcher button (Up, Down, Left,
// Right, A, B, X, Y, L, R, Start, Select); the GBA has no X and Y.
extern const int kKbIndexSnes[12];
extern const int kGbaKbIndex[10];

// Keeps both paths (either may be null: "config.ini" and the system's
// keybinds file in the working folder), loads the system's stores, fills
// every label and reads the hotkey chords.
void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path);
// The labels of players 1..8.
void launcher_binds_refresh(LauncherModel* model);

// Keyboard bindings: codes are 0, an SDL scancode or a mouse button 513..517.
void launcher_binds_set_button(LauncherModel* model, int player, int button, int code);
// PlayStation: slot 1 is the alternate key, any other slot the main one.
void launcher_binds_set_button_slot(LauncherModel* model, int player, int button, int slot, int code);
// N64 input.cfg entry 0..17.
void launcher_binds_set_field(LauncherModel* model, int player, int entry, int slot, int kind, int code);
// Gamepad bindings: kind 1 an SDL gamepad button, 2 an axis with direction.
void launcher_binds_set_pad_button(LauncherModel* model, int player, int button, int kind, int code,
                                   int direction);
void launcher_binds_reset_player(LauncherModel* model, int player);
// Hotkey 0..15 from a captured SDL key code and SDL modifier state.
void launcher_binds_set_hotkey(LauncherModel* model, int index, int keycode, int modifiers);

// NES extras.
void launcher_binds_set_zapper(int mouse, int crosshair);
void launcher_binds_set_camera(LauncherModel* model, int index, int code);
void launcher_binds_reset_camera(LauncherModel* model);
void launcher_binds_refresh_camera(LauncherModel* model);

// PlayStation gamepad players. pads: this frame's connected pads (may be
// null or empty).
void launcher_binds_hydrate_psx_pad_names(LauncherModel* model);
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const struct LauncherPad* pads, int count);
// Player index 0..7 (clamped).
void launcher_binds_apply_psx_pad_profile(LauncherModel* model, int index);
void launcher_binds_rename_psx_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_save_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_save_psx_keyboard(LauncherModel* model, int player);
void launcher_binds_delete_psx_gamepad(LauncherModel* model, int player);
// SNES: the pad names of the players follow this frame's pads.
void launcher_binds_hydrate_snes_pad_names(LauncherModel* model, const struct LauncherPad* pads, int count);
void launcher_binds_prepare_psx_launch(LauncherModel* model, const struct LauncherPad* pads, int count);
// The pads remembered in input.ini.
int launcher_binds_psx_known_count(void);
int launcher_binds_psx_known_at(int index, char* guid_out, size_t guid_size, char* label_out,
                                size_t label_size);
int launcher_binds_psx_name_is_custom(const char* guid);

#ifdef __cplusplus
}
#endif
