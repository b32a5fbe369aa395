// The F10 menu bar: a strip of menu titles across the top of the output with
// drop-down panels of settings and commands, drawn in software into one
// ARGB image, driven by keys, the mouse and a millisecond clock, extended by
// other components with their own menus and rows, and kept between runs in
// menu_settings.ini. Emulation/present thread only.
#pragma once

#include <stdint.h>

#include "host/hooks/psx_video_menu_state.h"

// One row added through the extension API. Texts are the caller's and must
// outlive the process's use of the menu.
typedef struct PsxVideoMenuRow {
  int32_t menu;
  int32_t kind;  // 0 option, 1 number, 2 action
  const char* label;
  const char* hint;
  const char* const* choices;
  const char* const* choice_hints;
  int32_t choice_count;
  int32_t min, max;
  int32_t slider;
  int32_t mark;  // -1: none
  const char* key;
  int32_t order;
  int32_t default_value;
  int32_t value;
  int32_t restored;
  void (*on_change)(int value);
  void (*on_action)(void);
  int32_t enabled;
  const char* disabled_hint;
} PsxVideoMenuRow;

typedef struct PsxVideoMenuDebugSnapshot {
  int32_t visible, expanded, menu, item, hover_menu, hover_row, editing, dirty;
  int32_t logical_w, logical_h, ui_scale, rows;
  int32_t vol_master, vol_music, vol_sound, speed_governor, fast_loads, speed;
  int32_t native_rate_rendering, supersampling;
} PsxVideoMenuDebugSnapshot;

enum {
  PSX_VIDEO_MENU_MAX_MENUS = 12,
  PSX_VIDEO_MENU_BUILTIN_MENUS = 7,
  PSX_VIDEO_MENU_MAX_ROWS = 64,
};

#ifdef __cplusplus
extern "C" {
#endif

// ---- State, built-in rows and requests
void psx_video_menu_init(const PsxVideoMenuState* state);
int psx_video_menu_take_change(PsxVideoMenuState* out);
int psx_video_menu_take_quit(void);
int psx_video_menu_take_quit_to_launcher(void);
int psx_video_menu_take_savestate(void);
int psx_video_menu_take_rewind(void);
int psx_video_menu_take_pick_disc(void);
void psx_video_menu_set_launcher_available(int available);
void psx_video_menu_sync_screen(int value);
void psx_video_menu_sync_fast_loads(int value);
void psx_video_menu_note_change(void);

// ---- Extension API
int psx_video_menu_add_menu(const char* title);
int psx_video_menu_add_option(int menu, const char* label, const char* hint,
                              const char* const* choices, int choice_count, const char* key,
                              int initial, void (*on_change)(int));
int psx_video_menu_add_number(int menu, const char* label, const char* hint, int min, int max,
                              int slider, const char* key, int initial, void (*on_change)(int));
int psx_video_menu_add_action(int menu, const char* label, const char* hint,
                              void (*on_action)(void));
void psx_video_menu_set_row_hints(int id, const char* const* hints);
void psx_video_menu_set_row_mark(int id, int value);
void psx_video_menu_set_row_order(int id, int order);
void psx_video_menu_set_row_enabled(int id, int enabled, const char* disabled_hint);
void psx_video_menu_set_menu_enabled(int menu, int enabled, const char* disabled_hint);
int psx_video_menu_menu_enabled(int menu);
int psx_video_menu_row_enabled(int id);
int psx_video_menu_row_count(void);
int psx_video_menu_row_info(int id, int* menu, int* kind, const char** key, const char** label);
int psx_video_menu_menu_row_label(int menu, int n, const char** label);
int psx_video_menu_get_row(int id);
void psx_video_menu_set_row(int id, int value);
int psx_video_menu_reset_row(int id);

// ---- Keys, mouse and time (SDL key codes; mouse in output pixels)
void psx_video_menu_toggle(void);
void psx_video_menu_hide(void);
void psx_video_menu_collapse(void);
int psx_video_menu_close(void);
void psx_video_menu_quiet(void);
int psx_video_menu_is_open(void);
int psx_video_menu_is_visible(void);
int psx_video_menu_handle_key(int key);
void psx_video_menu_mouse_move(int x, int y);
int psx_video_menu_mouse_click(int x, int y);
void psx_video_menu_mouse_release(void);
void psx_video_menu_mouse_leave(void);
void psx_video_menu_tick(uint32_t now_ms);

// ---- Layout and drawing
int psx_video_menu_ui_scale(int out_w, int out_h);
void psx_video_menu_set_layout(int width, int height, int ui_scale);
int psx_video_menu_bar_height(void);
int psx_video_menu_bar_h_px(int out_w, int out_h);
int psx_video_menu_bar_px(int out_w, int out_h);
int psx_video_menu_needs_present(void);
void psx_video_menu_prepare(void);
int psx_video_menu_overlay_image(const uint32_t** pixels, int* w, int* used_h);
int psx_video_menu_overlay_image_ro(const uint32_t** pixels, int* w, int* used_h);
void psx_video_menu_debug_snapshot(PsxVideoMenuDebugSnapshot* out);

// ---- menu_settings.ini
int psx_video_menu_settings_load(const char* path, PsxVideoMenuState* out);
int psx_video_menu_settings_save(const char* path);
void psx_video_menu_apply_restored(void);
int psx_video_menu_is_restoring(void);

#ifdef __cplusplus
}
#endif
