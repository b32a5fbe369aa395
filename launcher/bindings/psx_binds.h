// PlayStation controls as the launcher edits them: the keyboard store of
// keybinds.ini (five players, 24 pad inputs, a main and an alternate key or
// mouse button each) and the gamepad wrappers that bind the mapping store to
// the PlayStation pad and its input.ini.
#pragma once

#include <stddef.h>

#include "launcher/bindings/pad_binds.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VUI_PSX_PLAYERS = 5, VUI_PSX_INPUTS = 24, VUI_PSX_MOUSE1 = 513 };

// Binding codes: 0 unbound, 1..511 SDL scancodes, 513..517 mouse buttons.
// Players 0..4, inputs in the pad's key order. Every call takes the
// keybinds.ini path and loads it first when nothing is loaded yet.
void vui_psx_binds_init(const char* path);
int vui_psx_binds_get(const char* path, int player, int input);
void vui_psx_binds_set(const char* path, int player, int input, int code);
// Slot 1 is the alternate, any other slot the main binding.
int vui_psx_binds_get_slot(const char* path, int player, int input, int slot);
void vui_psx_binds_set_slot(const char* path, int player, int input, int slot, int code);
void vui_psx_binds_save(const char* path);
void vui_psx_binds_reset(const char* path, int player);

// The code of a key name as the file spells it, by the table the game reads
// it with (SDL names, "Mouse1".."Mouse5", "Mouse Left" and the short forms);
// 0 when unknown.
int psx_kb_name_to_scancode(const char* name);

// The mapping store over kPsxPadSpec; path is the input.ini path.
void vui_psx_pad_binds_init(const char* path);
void vui_psx_pad_binds_label(const char* path, const char* guid, int key, char* out, size_t size);
void vui_psx_pad_binds_set(const char* path, const char* guid, int key, int kind, int code,
                           int direction);
void vui_psx_pad_binds_reset(const char* path, const char* guid);
void vui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
void vui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name,
                                    int name_custom, int deadzone);
void vui_psx_pad_binds_rename(const char* path, const char* guid, const char* name);
void vui_psx_pad_binds_delete(const char* path, const char* guid);
int vui_psx_pad_binds_known_count(const char* path);
int vui_psx_pad_binds_known_at(const char* path, int index, char* guid_out, size_t guid_size,
                               char* label_out, size_t label_size);
void vui_psx_pad_binds_name(const char* path, const char* guid, char* out, size_t size);
int vui_psx_pad_binds_name_is_custom(const char* path, const char* guid);
int vui_psx_pad_binds_deadzone(const char* path, const char* guid);

#ifdef __cplusplus
}
#endif
