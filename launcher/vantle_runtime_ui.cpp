// The runtime menu's model and its navigation input. State owned: one heap
// record per menu (the descriptor copy, the section table and the arrays the
// standard menu hands over). Invariants: every section name in the table is
// distinct and belongs to at least one item; current_section and current_item
// may point past the tables (then there is no current item), so every lookup
// checks them; text_buffer is always terminated. Values are never held here:
// each read and write goes through the host's callbacks.
#include "launcher/vantle_runtime_ui.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Keeps the menu's position and turns input into moves through it or into changed values. Input
// handling opens, closes and navigates; left, right and accept inside a section go on to the
// adjusting code, which looks up the current item, works out the next value and hands it to the
// host. Sections hold no item lists: membership is found by comparing names on each lookup, and an
// item with a null or empty section name counts as "Settings".
const char* normalised_section(const VantleRuntimeUiItem& item) {
  return item.section && item.section[0] ? item.section : "Settings";
}

// Indexes the section table unchecked, so callers compare section with section_count first.
bool item_in_section(const VantleRuntimeUi* ui, size_t i, size_t section) {
  return strcmp(normalised_section(ui->desc.items[i]), ui->section_names[section]) == 0;
}

void set_status(VantleRuntimeUi* ui, const char* text) {
  strncpy(ui->status_text, text, sizeof ui->status_text - 1);
  // strncpy leaves no terminator when the text fills the space, so the last byte is set here.
  ui->status_text[sizeof ui->status_text - 1] = '\0';
  ui->status_frames = VANTLE_RUNTIME_UI_STATUS_FRAMES;
}

const VantleRuntimeUiItem* current_item(const VantleRuntimeUi* ui) {
  if (ui->current_section >= ui->section_count || ui->desc.item_count == 0) return nullptr;
  // An index past the section's items comes back as null, which is how a stale current_item is
  // caught.
  return vantle_runtime_ui_section_item(ui, ui->current_section, ui->current_item);
}

int32_t clamp_to_i32(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// The value a step leads to. Computed in 64 bits: host values near the ends
// of the 32-bit range must not overflow. false: nothing to step.
bool stepped_value(const VantleRuntimeUiItem& it, int32_t value, int d, bool repeat, int32_t* out) {
  if (it.kind == VANTLE_RUNTIME_UI_TOGGLE) {
    // A toggle ignores the direction, so a held button would flip it back and forth; repeats are
    // refused. Any nonzero value turns to 0.
    if (repeat) return false;
    *out = value == 0 ? 1 : 0;
    return true;
  }
  if (it.kind == VANTLE_RUNTIME_UI_CHOICE) {
    int64_t count;
    if (it.choice_count != 0) {
      if (it.choice_count > static_cast<size_t>(INT32_MAX)) return false;
      count = static_cast<int64_t>(it.choice_count);
    } else {
      // Both ends count: min 2 and max 5 make 4 choices. Stepping up from 5 gives (4 + 3 + 1) % 4
      // = 0, so it wraps to 2.
      count = static_cast<int64_t>(it.max) - it.min + 1;
    }
    // A max below min leaves nothing to choose from, and a count of 0 would divide by zero in the
    // remainder below.
    if (count <= 0) return false;
    if (it.choice_values) {
      // A value not in the table is treated as entry 0. With values 30, 60, 120, stepping up from
      // 120 gives (2 + 1 + 3) % 3 = 0, so 30.
      int64_t index = 0;
      for (int64_t i = 0; i < count; ++i) {
        if (it.choice_values[i] == value) {
          index = i;
          break;
        }
      }
      *out = it.choice_values[(index + d + count) % count];
    } else {
      // Truncating remainder as the 32-bit form had it: a value below min
      // still lands where it always did.
      const int64_t rel = static_cast<int64_t>(value) - it.min;
      *out = clamp_to_i32(it.min + (count + rel + d) % count);
    }
    return true;
  }
  // Other kinds stop at the ends instead of wrapping: 95 with step 10 and max 100 gives 100. A
  // zero or negative step counts as 1.
  const int64_t s = it.step > 0 ? it.step : 1;
  int64_t v = static_cast<int64_t>(value) + (d < 0 ? -s : s);
  if (v < it.min) v = it.min;
  if (v > it.max) v = it.max;
  *out = clamp_to_i32(v);
  return true;
}

void close_menu(VantleRuntimeUi* ui) {
  // The state is cleared before the callback, so a host that queries the menu from there finds it
  // closed. current_section is kept, so the menu reopens on the same section.
  ui->text_input = 0;
  ui->open = 0;
  ui->in_section = 0;
  if (ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 0);
}

// Up (d < 0) and down through n entries, wrapping.
size_t wrap_step(size_t cur, size_t n, int d) {
  if (n == 0) return 0;
  // A position past the end is brought back in: up goes to the last entry, down to the first. With
  // n = 3, up from 0 gives 2 and down from 2 gives 0.
  if (d < 0) return cur == 0 || cur > n ? n - 1 : cur - 1;
  return cur + 1 < n ? cur + 1 : 0;
}

}  // namespace

extern "C" {

VantleRuntimeUi* vantle_runtime_ui_create(const VantleRuntimeUiDesc* desc) {
  if (!desc || !desc->items || desc->item_count == 0) return nullptr;
  if (desc->item_count > SIZE_MAX / sizeof(const char*)) return nullptr;
  auto* ui = static_cast<VantleRuntimeUi*>(calloc(1, sizeof(VantleRuntimeUi)));
  if (!ui) return nullptr;
  // Copies the pointers, not what they point to: the items array and its section strings must
  // outlive the menu.
  ui->desc = *desc;
  // There can be no more sections than items, so one slot per item means the table never has to
  // grow.
  ui->section_names = static_cast<const char**>(calloc(desc->item_count, sizeof(const char*)));
  if (!ui->section_names) {
    free(ui);
    return nullptr;
  }
  for (size_t i = 0; i < desc->item_count; ++i) {
    const char* name = normalised_section(desc->items[i]);
    size_t s = 0;
    while (s < ui->section_count && strcmp(ui->section_names[s], name) != 0) ++s;
    // Sections keep the order of first appearance: items in A, B, A give the table A, B.
    if (s == ui->section_count) ui->section_names[ui->section_count++] = name;
  }
  return ui;
}

void vantle_runtime_ui_destroy(VantleRuntimeUi* ui) {
  if (!ui) return;
  // The host hears of the close while the record still exists; a closed menu is destroyed without
  // a call.
  if (ui->open && ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 0);
  // Frees only the table of pointers; the names belong to the items or are the literal "Settings".
  free(ui->section_names);
  free(ui->owned_items);
  free(ui->owned_choice_labels);
  free(ui->owned_choice_values);
  free(ui);
}

int vantle_runtime_ui_is_open(const VantleRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

// On a menu already open this returns to the section list without calling the host again.
void vantle_runtime_ui_open(VantleRuntimeUi* ui) {
  if (!ui) return;
  ui->in_section = 0;
  ui->current_item = 0;
  if (!ui->open) {
    ui->open = 1;
    if (ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 1);
  }
}

void vantle_runtime_ui_close(VantleRuntimeUi* ui) {
  if (!ui) return;
  ui->text_input = 0;
  if (ui->open) close_menu(ui);
}

size_t vantle_runtime_ui_section_item_count(const VantleRuntimeUi* ui, size_t section) {
  if (!ui || section >= ui->section_count) return 0;
  size_t n = 0;
  for (size_t i = 0; i < ui->desc.item_count; ++i)
    if (item_in_section(ui, i, section)) ++n;
  return n;
}

const VantleRuntimeUiItem* vantle_runtime_ui_section_item(const VantleRuntimeUi* ui, size_t section, size_t index) {
  if (!ui || section >= ui->section_count) return nullptr;
  // index counts only the items of this section, which need not be adjacent. For items in A, B, A,
  // section 0 with index 1 gives the third item. The result points into the descriptor's items.
  for (size_t i = 0; i < ui->desc.item_count; ++i) {
    if (!item_in_section(ui, i, section)) continue;
    if (index == 0) return &ui->desc.items[i];
    --index;
  }
  return nullptr;
}

int vantle_runtime_ui_item_enabled(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item) {
  if (!ui || !item) return 0;
  // Without the callback each item counts as enabled.
  if (!ui->desc.is_enabled) return 1;
  return ui->desc.is_enabled(ui->desc.user, item) ? 1 : 0;
}

int vantle_runtime_ui_current_value(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, int32_t* out) {
  if (!ui || !item || !out || !ui->desc.get_value) return 0;
  return ui->desc.get_value(ui->desc.user, item, out) ? 1 : 0;
}

void vantle_runtime_ui_current_text(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, char* buf,
                                    size_t cap) {
  if (!buf || cap == 0) return;
  buf[0] = '\0';
  if (ui && item && ui->desc.get_text) {
    // A failed read may have left part of a text in buf, so it is emptied again.
    if (!ui->desc.get_text(ui->desc.user, item, buf, cap)) buf[0] = '\0';
  }
  buf[cap - 1] = '\0';
}

int vantle_runtime_ui_commit_text(VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, const char* text) {
  if (!ui || !item || !text || !ui->desc.set_text) return 0;
  // The status and on_changed follow only a write the host accepted.
  if (!ui->desc.set_text(ui->desc.user, item, text)) return 0;
  set_status(ui, "Saved");
  if (ui->desc.on_changed) ui->desc.on_changed(ui->desc.user);
  return 1;
}

int vantle_runtime_ui_wants_text_input(const VantleRuntimeUi* ui) { return ui && ui->open && ui->text_input ? 1 : 0; }

void vantle_runtime_ui_enter_section(VantleRuntimeUi* ui, size_t section) {
  if (!ui || section >= ui->section_count) return;
  ui->current_section = section;
  ui->current_item = 0;
  ui->in_section = 1;
}

void vantle_runtime_ui_leave_section(VantleRuntimeUi* ui) {
  if (!ui) return;
  ui->in_section = 0;
  ui->current_item = 0;
}

// Acts on the current item even when in_section is 0; the input handler checks that before
// calling. Actions and texts answer only to a fresh activate, while the other kinds step in the
// given direction, with 0 counting as up.
void vantle_runtime_ui_adjust_current(VantleRuntimeUi* ui, int direction, int activate, int repeat) {
  if (!ui) return;
  const VantleRuntimeUiItem* item = current_item(ui);
  if (!item) return;
  const VantleRuntimeUiDesc& d = ui->desc;
  if (d.is_enabled && !d.is_enabled(d.user, item)) return;
  if (item->kind == VANTLE_RUNTIME_UI_ACTION) {
    if (!activate || repeat) return;
    if (d.run_action && d.run_action(d.user, item)) set_status(ui, "Done");
    return;
  }
  if (item->kind == VANTLE_RUNTIME_UI_TEXT) {
    if (!activate || repeat) return;
    ui->text_buffer[0] = '\0';
    if (d.get_text) {
      // The buffer is filled before text_input is set, so editing starts from the host's text, or
      // from an empty one if the read fails.
      if (!d.get_text(d.user, item, ui->text_buffer, sizeof ui->text_buffer)) ui->text_buffer[0] = '\0';
      ui->text_buffer[sizeof ui->text_buffer - 1] = '\0';
    }
    ui->text_input = 1;
    return;
  }
  if (!d.set_value || !d.get_value) return;
  int32_t value = 0;
  if (!d.get_value(d.user, item, &value)) return;
  int32_t next = value;
  if (!stepped_value(*item, value, direction < 0 ? -1 : 1, repeat != 0, &next)) return;
  // At the end of a range, or with a single choice, nothing moves: the host gets no write and no
  // status appears.
  if (next == value) return;
  if (!d.set_value(d.user, item, next)) return;
  set_status(ui, "Saved");
  if (d.on_changed) d.on_changed(d.user);
}

int vantle_runtime_ui_handle_input(VantleRuntimeUi* ui, unsigned input, int pressed, int repeat) {
  if (!ui) return 0;
  if (!ui->open) {
    // While closed, only a fresh menu press is taken; 0 tells the caller the input was not used.
    if (input != VANTLE_RUNTIME_UI_INPUT_MENU || !pressed || repeat) return 0;
    ui->current_item = 0;
    ui->open = 1;
    ui->in_section = 0;
    if (ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 1);
    return 1;
  }
  // An open menu claims releases and unknown inputs too, so it returns 1 without acting on them.
  if (!pressed || input > VANTLE_RUNTIME_UI_INPUT_ACCEPT) return 1;
  switch (input) {
    case VANTLE_RUNTIME_UI_INPUT_MENU:
      if (!repeat) close_menu(ui);
      break;
    case VANTLE_RUNTIME_UI_INPUT_BACK:
      // Without this, holding back would leave the section and then close the whole menu.
      if (repeat) break;
      if (ui->in_section) {
        ui->in_section = 0;
        ui->current_item = 0;
      } else {
        close_menu(ui);
      }
      break;
    case VANTLE_RUNTIME_UI_INPUT_UP:
    case VANTLE_RUNTIME_UI_INPUT_DOWN: {
      const int d = input == VANTLE_RUNTIME_UI_INPUT_UP ? -1 : 1;
      if (ui->in_section) {
        if (ui->current_section >= ui->section_count || ui->desc.item_count == 0) {
          ui->current_item = 0;
        } else {
          // The count is taken anew for each step, as no per-section count is stored.
          ui->current_item = wrap_step(ui->current_item, vantle_runtime_ui_section_item_count(ui, ui->current_section), d);
        }
      } else {
        ui->current_section = wrap_step(ui->current_section, ui->section_count, d);
      }
      break;
    }
    case VANTLE_RUNTIME_UI_INPUT_LEFT:
    case VANTLE_RUNTIME_UI_INPUT_RIGHT:
      // Left and right do nothing in the section list; activate is 0, so they cannot run an action
      // or start text entry.
      if (ui->in_section)
        vantle_runtime_ui_adjust_current(ui, input == VANTLE_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
      break;
    case VANTLE_RUNTIME_UI_INPUT_ACCEPT:
      if (ui->in_section) {
        // Accept passes direction 1, so on a toggle, choice or number it acts like right.
        vantle_runtime_ui_adjust_current(ui, 1, 1, repeat);
      } else if (!repeat && ui->current_section < ui->section_count) {
        ui->current_item = 0;
        ui->in_section = 1;
      }
      break;
    default:
      break;
  }
  return 1;
}

}  // extern "C"
