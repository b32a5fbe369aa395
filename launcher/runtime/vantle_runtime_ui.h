/* The runtime menu a running product may show in game: the host describes its
   settings as a flat item array plus callbacks that read and write the real
   values; the menu keeps only navigation state (open, section list or item
   list, current section and item), applies steps with wrap and clamp rules,
   runs actions, edits text and shows a short status after a stored change.
   Plain C interface, usable from C hosts. One thread uses a menu at a time. */
#ifndef VANTLE_RUNTIME_UI_H
#define VANTLE_RUNTIME_UI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VANTLE_RUNTIME_UI_TOGGLE = 0,
  VANTLE_RUNTIME_UI_RANGE = 1,
  VANTLE_RUNTIME_UI_CHOICE = 2,
  VANTLE_RUNTIME_UI_ACTION = 3,
  VANTLE_RUNTIME_UI_TEXT = 4
};

enum {
  VANTLE_RUNTIME_UI_INPUT_MENU = 0,
  VANTLE_RUNTIME_UI_INPUT_BACK = 1,
  VANTLE_RUNTIME_UI_INPUT_UP = 2,
  VANTLE_RUNTIME_UI_INPUT_DOWN = 3,
  VANTLE_RUNTIME_UI_INPUT_LEFT = 4,
  VANTLE_RUNTIME_UI_INPUT_RIGHT = 5,
  VANTLE_RUNTIME_UI_INPUT_ACCEPT = 6
};

#define VANTLE_RUNTIME_UI_FLAG_TOUCH 0x1u

#define VANTLE_RUNTIME_UI_VIEW_FIXED 0x2
#define VANTLE_RUNTIME_UI_VIEW_ADAPTIVE 0x4

#define VANTLE_RUNTIME_UI_STD_FULLSCREEN 0x1ull
#define VANTLE_RUNTIME_UI_STD_WINDOW_SCALE 0x2ull
#define VANTLE_RUNTIME_UI_STD_VIEW_MODE 0x4ull
#define VANTLE_RUNTIME_UI_STD_WIDESCREEN_HUD 0x8ull
#define VANTLE_RUNTIME_UI_STD_INTEGER_SCALE 0x10ull
#define VANTLE_RUNTIME_UI_STD_LINEAR_FILTER 0x20ull
#define VANTLE_RUNTIME_UI_STD_TEXTURE_FILTER 0x40ull
#define VANTLE_RUNTIME_UI_STD_RESOLUTION_SCALE 0x80ull
#define VANTLE_RUNTIME_UI_STD_COLOR_CORRECTION 0x100ull
#define VANTLE_RUNTIME_UI_STD_LCD_GHOSTING 0x200ull
#define VANTLE_RUNTIME_UI_STD_AUDIO_ENABLED 0x400ull
#define VANTLE_RUNTIME_UI_STD_AUDIO_VOLUME 0x800ull
#define VANTLE_RUNTIME_UI_STD_RESUME 0x1000ull
#define VANTLE_RUNTIME_UI_STD_SAVE_STATE 0x2000ull
#define VANTLE_RUNTIME_UI_STD_LOAD_STATE 0x4000ull
#define VANTLE_RUNTIME_UI_STD_RESET 0x8000ull
#define VANTLE_RUNTIME_UI_STD_FMV_FILTER 0x10000ull

typedef struct VantleRuntimeUiItem {
  const char* key;
  const char* section; /* null or empty: "Settings" */
  const char* label;
  const char* description;
  int32_t kind;
  int32_t min;
  int32_t max;
  int32_t step; /* 0 or below acts as 1 */
  const char* const* choice_labels;
  size_t choice_count; /* 0: max - min + 1 */
  const int32_t* choice_values;
} VantleRuntimeUiItem;

typedef struct VantleRuntimeUiDesc {
  const char* title;
  const char* subtitle;
  const VantleRuntimeUiItem* items;
  size_t item_count;
  void* user;
  int (*get_value)(void* user, const VantleRuntimeUiItem* item, int32_t* out);
  int (*set_value)(void* user, const VantleRuntimeUiItem* item, int32_t value);
  int (*run_action)(void* user, const VantleRuntimeUiItem* item);
  int (*is_enabled)(void* user, const VantleRuntimeUiItem* item);
  void (*on_changed)(void* user);
  void (*on_open_changed)(void* user, int open);
  int (*get_text)(void* user, const VantleRuntimeUiItem* item, char* buf, size_t cap);
  int (*set_text)(void* user, const VantleRuntimeUiItem* item, const char* text);
  const char* system;
  const char* select_label;
  const char* back_label;
  uint32_t flags;
} VantleRuntimeUiDesc;

#define VANTLE_RUNTIME_UI_STATUS_CAP 16
#define VANTLE_RUNTIME_UI_TEXT_CAP 128
#define VANTLE_RUNTIME_UI_STATUS_FRAMES 90

typedef struct VantleRuntimeUi {
  VantleRuntimeUiDesc desc;
  const char** section_names;
  size_t section_count;
  size_t current_section;
  size_t current_item;
  int32_t open;
  int32_t in_section;
  int32_t status_frames;
  char status_text[VANTLE_RUNTIME_UI_STATUS_CAP];
  VantleRuntimeUiItem* owned_items;
  const char** owned_choice_labels;
  int32_t* owned_choice_values;
  int32_t text_input;
  char text_buffer[VANTLE_RUNTIME_UI_TEXT_CAP];
} VantleRuntimeUi;

typedef struct VantleRuntimeUiStandardDesc {
  VantleRuntimeUiDesc base; /* its items and item_count are ignored */
  uint64_t item_mask;
  int32_t view_mode_options;
  const char* view_native_label;
  const char* view_fixed_label;
  const char* view_adaptive_label;
  int32_t max_window_scale;
  int32_t max_resolution_scale;
  const VantleRuntimeUiItem* extra_items;
  size_t extra_item_count;
} VantleRuntimeUiStandardDesc;

VantleRuntimeUi* vantle_runtime_ui_create(const VantleRuntimeUiDesc* desc);
VantleRuntimeUi* vantle_runtime_ui_create_standard(const VantleRuntimeUiStandardDesc* desc);
void vantle_runtime_ui_destroy(VantleRuntimeUi* ui);
int vantle_runtime_ui_is_open(const VantleRuntimeUi* ui);
void vantle_runtime_ui_open(VantleRuntimeUi* ui);
void vantle_runtime_ui_close(VantleRuntimeUi* ui);
size_t vantle_runtime_ui_section_item_count(const VantleRuntimeUi* ui, size_t section);
const VantleRuntimeUiItem* vantle_runtime_ui_section_item(const VantleRuntimeUi* ui, size_t section, size_t index);
int vantle_runtime_ui_item_enabled(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item);
int vantle_runtime_ui_current_value(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, int32_t* out);
void vantle_runtime_ui_current_text(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, char* buf,
                                    size_t cap);
int vantle_runtime_ui_commit_text(VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, const char* text);
int vantle_runtime_ui_wants_text_input(const VantleRuntimeUi* ui);
void vantle_runtime_ui_enter_section(VantleRuntimeUi* ui, size_t section);
void vantle_runtime_ui_leave_section(VantleRuntimeUi* ui);
void vantle_runtime_ui_adjust_current(VantleRuntimeUi* ui, int direction, int activate, int repeat);
int vantle_runtime_ui_handle_input(VantleRuntimeUi* ui, unsigned input, int pressed, int repeat);
/* Draws an open menu over an ARGB8888 frame (rows pitch bytes apart), the
   layout scaled by whole multiples of the height; counts the status down. */
void vantle_runtime_ui_render_argb8888(VantleRuntimeUi* ui, uint32_t* pixels, int32_t width, int32_t height,
                                       int32_t pitch);
/* Between ImGui's new-frame and render calls; draws nothing when closed. */
void vantle_runtime_ui_render_imgui(VantleRuntimeUi* ui);

#ifdef __cplusplus
}
#endif

#endif
