// The other consoles' binding stores as the binding facade calls them: the
// N64 input.cfg and pad store, the NES keys with the Zapper and camera, the
// Genesis and Game Boy entries, and the facade's SNES pad-list steps kept in
// config.ini. Every path is the keybinds path the facade works out for the
// system; players and keys are numbered from 0 unless said otherwise.
#pragma once

#include <stddef.h>

#include "launcher/model/launcher_model.h"
#include "launcher/bindings/pad_binds.h"

#ifdef __cplusplus
extern "C" {
#endif

// N64: input.cfg (device 0 keyboard, 1 gamepad; 18 inputs, slots 0 and 1)
// and the pad mapping store in input.ini beside it.
extern const PadBindsSpec kN64PadSpec;
void vui_n64_binds_init(const char* path);
void vui_n64_binds_get(const char* path, int device, int input, int slot, int* kind_out, int* code_out);
void vui_n64_binds_set(const char* path, int device, int input, int slot, int kind, int code);
void vui_n64_binds_reset_device(const char* path, int device);
void vui_n64_binds_label(int kind, int code, char* out, size_t size);
void vui_n64_pad_binds_path(const char* base, char* out, size_t size);
void vui_n64_pad_binds_init(const char* path);
void vui_n64_pad_binds_source(const char* path, const char* guid, int key, char* out, size_t size);
void vui_n64_pad_binds_set(const char* path, const char* guid, int key, int kind, int code, int direction);
void vui_n64_pad_binds_reset(const char* path, const char* guid);
void vui_n64_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
void vui_n64_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                    int deadzone);
void vui_n64_pad_binds_rename(const char* path, const char* guid, const char* name);
void vui_n64_pad_binds_delete(const char* path, const char* guid);
int vui_n64_pad_binds_known_count(const char* path);
int vui_n64_pad_binds_known_at(const char* path, int i, char* guid_out, size_t guid_size, char* label_out,
                               size_t label_size);
void vui_n64_pad_binds_name(const char* path, const char* guid, char* out, size_t size);
int vui_n64_pad_binds_name_is_custom(const char* path, const char* guid);
int vui_n64_pad_binds_deadzone(const char* path, const char* guid);

// SNES: the gamepad mapping store with the twelve SNES keys (up, down, left,
// right, select, start, a, b, x, y, l, r), for SNES hosts.
extern const PadBindsSpec kSnesPadSpec;
void vui_snes_pad_binds_init(const char* path);
void vui_snes_pad_binds_label(const char* path, const char* guid, int key, char* out, size_t size);
void vui_snes_pad_binds_set(const char* path, const char* guid, int key, int kind, int code, int direction);
void vui_snes_pad_binds_reset(const char* path, const char* guid);
void vui_snes_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
void vui_snes_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                     int deadzone);
void vui_snes_pad_binds_rename(const char* path, const char* guid, const char* name);
void vui_snes_pad_binds_delete(const char* path, const char* guid);
int vui_snes_pad_binds_known_count(const char* path);
int vui_snes_pad_binds_known_at(const char* path, int i, char* guid_out, size_t guid_size, char* label_out,
                                size_t label_size);
void vui_snes_pad_binds_name(const char* path, const char* guid, char* out, size_t size);
int vui_snes_pad_binds_name_is_custom(const char* path, const char* guid);
int vui_snes_pad_binds_deadzone(const char* path, const char* guid);
// The SNES key of a launcher button (Up, Down, Left, Right, A, B, X, Y, L, R,
// Start, Select); -1 outside 0..11.
int vui_snes_pad_binds_index_from_ui(int button);
// The store's source name of an older file's button token (any case), or
// null for an unknown, empty or over-long token.
const char* vui_snes_pad_binds_legacy_token(const char* token);

// NES: two players of eight keys, the Zapper flags and twelve camera keys.
void vui_nes_binds_init(const char* path);
int vui_nes_binds_get(const char* path, int player, int key);
void vui_nes_binds_set(const char* path, int player, int key, int scancode);
void vui_nes_binds_reset(const char* path, int player);
void vui_nes_zapper_get(const char* path, int* mouse_out, int* crosshair_out);
void vui_nes_zapper_set(const char* path, int mouse, int crosshair);
int vui_nes_camera_bind_get(const char* path, int index);
void vui_nes_camera_bind_set(const char* path, int index, int scancode);
void vui_nes_camera_bind_reset(const char* path);

// Genesis: two players of twelve buttons, a key and a pad source each.
void vui_genesis_binds_init(const char* path);
int vui_genesis_binds_get_key(const char* path, int player, int button);
void vui_genesis_binds_get_pad(const char* path, int player, int button, int* kind_out, int* code_out,
                               int* direction_out);
void vui_genesis_binds_set_key(const char* path, int player, int button, int scancode);
void vui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int code, int direction);
void vui_genesis_binds_reset(const char* path, int player);

// Game Boy: eight actions of one player.
void vui_gb_binds_init(const char* path);
int vui_gb_binds_get(const char* path, int action);
void vui_gb_binds_set(const char* path, int action, int scancode);
void vui_gb_binds_reset(const char* path);

// SNES pad lists of config.ini ([GamepadMap]), players 1 and 2: the pad
// labels of a player's refresh, the list put back to its defaults when the
// player is reset, and one button's gamepad input (launcher button order).
void launcher_binds_snes_refresh_pad_labels(LauncherModel* model, int player);
void launcher_binds_snes_reset_pad_list(LauncherModel* model, int player);
void launcher_binds_snes_set_pad_button(LauncherModel* model, int player, int button, int kind, int code,
                                        int direction);
// The config.ini path the facade uses ("config.ini" when none was given).
const char* launcher_binds_config_path(void);
// A pad's [Controller.<guid>] profile for player 1 or 2.
int launcher_binds_snes_profile_exists(const LauncherModel* model, int player);
void launcher_binds_save_snes_gamepad(LauncherModel* model, int player);
void launcher_binds_rename_snes_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_delete_snes_gamepad(LauncherModel* model, int player);
void launcher_binds_apply_snes_pad_profile(LauncherModel* model, int player, int unused);

#ifdef __cplusplus
}
#endif
