// Gamepad mapping store: per physical pad (known by its SDL joystick GUID
// text), which gamepad input drives each button of the emulated controller,
// with the pad's display name and dead zone, kept in an INI file such as
// input.ini. One store per pad layout; every change rewrites the whole file,
// keeping the sections that belong to others.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VUI_PAD_MAX_KEYS = 24, VUI_PAD_MAX_MAPS = 16, VUI_PAD_MAX_STORES = 4 };

// Source kinds of vui_pad_binds_set.
enum { VUI_PAD_SRC_BUTTON = 1, VUI_PAD_SRC_AXIS = 2 };

// One system's pad: its keys, their default sources and its file's seed.
typedef struct PadBindsSpec {
  const char* const* key_names;
  const char* const* default_sources;  // a null entry is unbound
  int32_t key_count;                   // at most 24 are used
  int32_t cardinal_count;              // the d-pad directions, healed at load
  int32_t default_deadzone;            // percent, for a newly known pad
  int32_t name_width;                  // key column; <= 0: longest name, at least 11
  const char* seed_text;               // top of a new file
  const char* const* legacy_probe;     // line prefixes, null-ended
  int32_t first_cardinal;
} PadBindsSpec;

// input.ini of the PlayStation pad.
extern const PadBindsSpec kPsxPadSpec;

// Every operation takes the layout and the file path (null: "input.ini") and
// loads the file first when the store holds another path or none.
void vui_pad_binds_init(const PadBindsSpec* layout, const char* path);
void vui_pad_binds_remember(const PadBindsSpec* layout, const char* path, const char* guid,
                            const char* name, int deadzone);
void vui_pad_binds_save_profile(const PadBindsSpec* layout, const char* path, const char* guid,
                                const char* name, int name_custom, int deadzone);
void vui_pad_binds_rename(const PadBindsSpec* layout, const char* path, const char* guid,
                          const char* name);
void vui_pad_binds_delete(const PadBindsSpec* layout, const char* path, const char* guid);
// kind 1: SDL gamepad button code; kind 2: axis code with direction (< 0
// negative); any other kind unbinds.
void vui_pad_binds_set(const PadBindsSpec* layout, const char* path, const char* guid, int key,
                       int kind, int code, int direction);
void vui_pad_binds_reset(const PadBindsSpec* layout, const char* path, const char* guid);
void vui_pad_binds_label(const PadBindsSpec* layout, const char* path, const char* guid, int key,
                         char* out, size_t size);
int vui_pad_binds_known_count(const PadBindsSpec* layout, const char* path);
int vui_pad_binds_known_at(const PadBindsSpec* layout, const char* path, int index, char* guid_out,
                           size_t guid_size, char* label_out, size_t label_size);
void vui_pad_binds_name(const PadBindsSpec* layout, const char* path, const char* guid, char* out,
                        size_t size);
int vui_pad_binds_name_is_custom(const PadBindsSpec* layout, const char* path, const char* guid);
int vui_pad_binds_deadzone(const PadBindsSpec* layout, const char* path, const char* guid);
// base's folder (up to and including its last "/") followed by file.
void vui_pad_binds_sibling_path(const char* base, const char* file, char* out, size_t size);

#ifdef __cplusplus
}
#endif
