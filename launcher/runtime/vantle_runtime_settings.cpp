// The ready-made runtime settings menu: display, graphics, audio and system
// items chosen by a bit mask, host items appended, handed to a new runtime
// menu that then owns the built item array and the view-mode choice arrays.
// State owned: only the three constant choice tables below. Nothing stays
// allocated when creation fails.
#include <stdlib.h>

#include "launcher/runtime/vantle_runtime_ui.h"

namespace {

// An item's value indexes these three tables directly: the items that use them keep min at 0 and
// set no choice_values. The choice_count given in the switch below must match the table's length,
// or lookups could run past its end.
const char* const kFullscreenChoices[] = {"Windowed", "Borderless", "Exclusive"};
const char* const kTextureFilterChoices[] = {"Nearest", "Linear"};
const char* const kFmvFilterChoices[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

// One row of the menu table. Ranges and choices are not held here because some of them depend on
// the caller's descriptor; the build loop fills them in by bit.
struct StdItem {
  uint64_t bit;
  const char* key;
  const char* section;
  const char* label;
  const char* description;
  int32_t kind;
};

// In build order (the FMV filter sits between texture filtering and
// resolution scale although its bit is the highest).
const StdItem kStandard[] = {
    {VANTLE_RUNTIME_UI_STD_FULLSCREEN, "display.fullscreen", "Display", "Fullscreen",
     "Choose windowed or fullscreen output.", VANTLE_RUNTIME_UI_CHOICE},
    {VANTLE_RUNTIME_UI_STD_WINDOW_SCALE, "display.window_scale", "Display", "Window scale",
     "Resize the window in native-size steps.", VANTLE_RUNTIME_UI_RANGE},
    {VANTLE_RUNTIME_UI_STD_VIEW_MODE, "display.view_mode", "Display", "View mode",
     "Native, fixed widescreen, or live window aspect.", VANTLE_RUNTIME_UI_CHOICE},
    {VANTLE_RUNTIME_UI_STD_WIDESCREEN_HUD, "display.widescreen_hud", "Display", "Edge HUD",
     "Anchor status groups to widescreen edges.", VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_INTEGER_SCALE, "graphics.integer_scale", "Graphics", "Integer scaling",
     "Snap output to whole native-pixel multiples.", VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_LINEAR_FILTER, "graphics.linear_filter", "Graphics", "Linear filter",
     "Smooth the final game image.", VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_TEXTURE_FILTER, "graphics.texture_filter", "Graphics", "Texture filtering",
     "Choose nearest or linear sampling.", VANTLE_RUNTIME_UI_CHOICE},
    {VANTLE_RUNTIME_UI_STD_FMV_FILTER, "graphics.fmv_filter", "Graphics", "FMV filtering",
     "Choose how full-motion video is scaled up.", VANTLE_RUNTIME_UI_CHOICE},
    {VANTLE_RUNTIME_UI_STD_RESOLUTION_SCALE, "graphics.resolution_scale", "Graphics", "Resolution scale",
     "Set the internal rendering resolution.", VANTLE_RUNTIME_UI_RANGE},
    {VANTLE_RUNTIME_UI_STD_COLOR_CORRECTION, "graphics.color_correction", "Graphics", "Color correction",
     "Use display-aware handheld color correction.", VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_LCD_GHOSTING, "graphics.lcd_ghosting", "Graphics", "LCD ghosting",
     "Simulate the original LCD response.", VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_AUDIO_ENABLED, "audio.enabled", "Audio", "Audio", "Enable or mute game audio output.",
     VANTLE_RUNTIME_UI_TOGGLE},
    {VANTLE_RUNTIME_UI_STD_AUDIO_VOLUME, "audio.volume", "Audio", "Volume", "Set the in-game mixer volume.",
     VANTLE_RUNTIME_UI_RANGE},
    {VANTLE_RUNTIME_UI_STD_RESUME, "system.resume", "System", "Resume game", "Close settings and return to the game.",
     VANTLE_RUNTIME_UI_ACTION},
    {VANTLE_RUNTIME_UI_STD_SAVE_STATE, "system.save_state", "System", "Save state", "Save the current state.",
     VANTLE_RUNTIME_UI_ACTION},
    {VANTLE_RUNTIME_UI_STD_LOAD_STATE, "system.load_state", "System", "Load state", "Load the current state slot.",
     VANTLE_RUNTIME_UI_ACTION},
    {VANTLE_RUNTIME_UI_STD_RESET, "system.reset", "System", "Reset game", "Reset the emulated machine.",
     VANTLE_RUNTIME_UI_ACTION},
};

// Upper bound for the standard items a mask can yield: a set bit without a row in kStandard is
// counted too.
int popcount64(uint64_t v) { return __builtin_popcountll(v); }

}  // namespace

// Allocates for the largest possible count, fills the items in table order, appends the host's and
// passes the array to vantle_runtime_ui_create. Null comes back for a null descriptor, an empty
// selection, an oversized count or failed memory. Items are shallow copies, so the strings and
// tables the descriptor points to must outlive the menu.
extern "C" VantleRuntimeUi* vantle_runtime_ui_create_standard(const VantleRuntimeUiStandardDesc* desc) {
  if (!desc) return nullptr;
  const size_t extras = desc->extra_items ? desc->extra_item_count : 0;
  // A 64-bit mask adds at most 64 items, so taking 64 off the limit keeps both the sum below and
  // its size in bytes within size_t.
  if (desc->extra_item_count > SIZE_MAX / sizeof(VantleRuntimeUiItem) - 64) return nullptr;
  const size_t capacity = static_cast<size_t>(popcount64(desc->item_mask)) + desc->extra_item_count;
  // A mask holding just bits without a row passes this test; n then stays 0 and
  // vantle_runtime_ui_create refuses the empty list, which leads to the cleanup at the end.
  if (capacity == 0) return nullptr;
  // Extra items counted without a table to copy from leave slots unused.
  auto* items = static_cast<VantleRuntimeUiItem*>(calloc(capacity, sizeof(VantleRuntimeUiItem)));
  if (!items) return nullptr;

  // Both stay null when the view mode is not asked for; free accepts that, here on failure and
  // later in vantle_runtime_ui_destroy.
  const char** view_labels = nullptr;
  int32_t* view_values = nullptr;
  size_t view_count = 0;
  if (desc->item_mask & VANTLE_RUNTIME_UI_STD_VIEW_MODE) {
    view_labels = static_cast<const char**>(calloc(3, sizeof(const char*)));
    view_values = static_cast<int32_t*>(calloc(3, sizeof(int32_t)));
    if (!view_labels || !view_values) {
      free(view_labels);
      free(view_values);
      free(items);
      return nullptr;
    }
    // Labels and values grow in step, and a mode's value is fixed whatever its position. With just
    // the adaptive option set, the values are 0 and 2, so 2 means adaptive with or without the
    // fixed mode.
    view_labels[view_count] = desc->view_native_label ? desc->view_native_label : "Native";
    view_values[view_count++] = 0;
    if (desc->view_mode_options & VANTLE_RUNTIME_UI_VIEW_FIXED) {
      view_labels[view_count] = desc->view_fixed_label ? desc->view_fixed_label : "16:9 fixed";
      view_values[view_count++] = 1;
    }
    if (desc->view_mode_options & VANTLE_RUNTIME_UI_VIEW_ADAPTIVE) {
      view_labels[view_count] = desc->view_adaptive_label ? desc->view_adaptive_label : "Adaptive";
      view_values[view_count++] = 2;
    }
  }

  size_t n = 0;
  for (const StdItem& s : kStandard) {
    if (!(desc->item_mask & s.bit)) continue;
    VantleRuntimeUiItem& it = items[n++];
    it.key = s.key;
    it.section = s.section;
    it.label = s.label;
    it.description = s.description;
    it.kind = s.kind;
    if (s.kind == VANTLE_RUNTIME_UI_TOGGLE) {
      it.min = 0;
      it.max = 1;
      it.step = 1;
    }
    switch (s.bit) {
      case VANTLE_RUNTIME_UI_STD_FULLSCREEN:
        it.max = 2, it.step = 1, it.choice_labels = kFullscreenChoices, it.choice_count = 3;
        break;
      case VANTLE_RUNTIME_UI_STD_WINDOW_SCALE:
        it.min = 1, it.max = desc->max_window_scale > 0 ? desc->max_window_scale : 8, it.step = 1;
        break;
      case VANTLE_RUNTIME_UI_STD_VIEW_MODE:
        // max stays 2 even when fewer modes are offered: with choice_values present, stepping and
        // label lookup go by choice_count and the table, not by the range.
        it.max = 2, it.step = 1, it.choice_labels = view_labels, it.choice_count = view_count,
        it.choice_values = view_values;
        break;
      case VANTLE_RUNTIME_UI_STD_TEXTURE_FILTER:
        it.max = 1, it.step = 1, it.choice_labels = kTextureFilterChoices, it.choice_count = 2;
        break;
      case VANTLE_RUNTIME_UI_STD_FMV_FILTER:
        it.max = 3, it.step = 1, it.choice_labels = kFmvFilterChoices, it.choice_count = 4;
        break;
      case VANTLE_RUNTIME_UI_STD_RESOLUTION_SCALE:
        it.min = 1, it.max = desc->max_resolution_scale > 0 ? desc->max_resolution_scale : 8, it.step = 1;
        break;
      case VANTLE_RUNTIME_UI_STD_AUDIO_VOLUME:
        it.min = 0, it.max = 100, it.step = 5;
        break;
      default:
        break;
    }
  }
  for (size_t i = 0; i < extras; ++i) items[n++] = desc->extra_items[i];

  VantleRuntimeUiDesc base = desc->base;
  base.items = items;
  // The filled slots, which can be fewer than capacity; passing capacity would show zeroed items.
  base.item_count = n;
  VantleRuntimeUi* ui = vantle_runtime_ui_create(&base);
  // vantle_runtime_ui_create releases nothing of its caller's when it fails, so the three arrays
  // are still owned here.
  if (!ui) {
    free(items);
    free(view_labels);
    free(view_values);
    return nullptr;
  }
  // From here on vantle_runtime_ui_destroy frees the arrays. A menu built straight from a host's
  // array keeps these fields null from calloc and so leaves that array alone.
  ui->owned_items = items;
  ui->owned_choice_labels = view_labels;
  ui->owned_choice_values = view_values;
  return ui;
}
