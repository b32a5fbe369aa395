// The runtime menu's model and its navigation input. State owned: one heap
// record per menu (the descriptor copy, the section table and the arrays the
// standard menu hands over). Invariants: every section name in the table is
// distinct and belongs to at least one item; current_section and current_item
// may point past the tables (then there is no current item), so every lookup
// checks them; text_buffer is always terminated. The CPU-frame drawing at the
// end writes only inside the frame it is given and allocates nothing. Values are never held here:
// each read and write goes through the host's callbacks.
#include "launcher/runtime/vantle_runtime_ui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "launcher/theme/launcher_theme.h"
#include "launcher/runtime/runtime_ui_values.h"

namespace {

// Items with a null or empty section land in the same group as items that name "Settings"
// outright. The result is borrowed from the item or is a literal, so it is not to be freed.
const char* normalised_section(const VantleRuntimeUiItem& item) {
  return item.section && item.section[0] ? item.section : "Settings";
}

// Compares text, not pointers, so equal names from different strings share a section. Both indices
// must be in range; the callers check them.
bool item_in_section(const VantleRuntimeUi* ui, size_t i, size_t section) {
  return strcmp(normalised_section(ui->desc.items[i]), ui->section_names[section]) == 0;
}

// Longer text is cut to the buffer. Setting a status again restarts the countdown, which the
// CPU-frame drawing runs down.
void set_status(VantleRuntimeUi* ui, const char* text) {
  strncpy(ui->status_text, text, sizeof ui->status_text - 1);
  ui->status_text[sizeof ui->status_text - 1] = '\0';
  ui->status_frames = VANTLE_RUNTIME_UI_STATUS_FRAMES;
}

// current_item counts within the current section, not within the whole item array, hence the
// lookup through vantle_runtime_ui_section_item.
const VantleRuntimeUiItem* current_item(const VantleRuntimeUi* ui) {
  if (ui->current_section >= ui->section_count || ui->desc.item_count == 0) return nullptr;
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
  // The direction does not matter here, and a repeat is refused so that a held key does not flip
  // the setting back and forth.
  if (it.kind == VANTLE_RUNTIME_UI_TOGGLE) {
    if (repeat) return false;
    *out = value == 0 ? 1 : 0;
    return true;
  }
  if (it.kind == VANTLE_RUNTIME_UI_CHOICE) {
    int64_t count;
    // An explicit choice_count wins; zero means the inclusive range min..max, so 0..2 gives 3
    // choices.
    if (it.choice_count != 0) {
      if (it.choice_count > static_cast<size_t>(INT32_MAX)) return false;
      count = static_cast<int64_t>(it.choice_count);
    } else {
      count = static_cast<int64_t>(it.max) - it.min + 1;
    }
    // Reached when max lies below min; it also keeps the remainders below from dividing by zero.
    if (count <= 0) return false;
    // Steps by position in the table and wraps. With values 0 and 2, a step right from 2 gives (1
    // + 1 + 2) % 2 = 0, so back to value 0. A value the table lacks counts as position 0, so a
    // step right from 7 leads to 2.
    if (it.choice_values) {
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
  // Ranges stop at their ends instead of wrapping: with max 100 and step 5, 98 goes to 103 and is
  // cut to 100. A step of zero or less counts as 1.
  const int64_t s = it.step > 0 ? it.step : 1;
  int64_t v = static_cast<int64_t>(value) + (d < 0 ? -s : s);
  if (v < it.min) v = it.min;
  if (v > it.max) v = it.max;
  *out = clamp_to_i32(v);
  return true;
}

// The state is changed before the callback runs, so a host that asks vantle_runtime_ui_is_open
// from inside it gets 0. There is no check for an already closed menu: callers make it, or the
// host would be told twice. current_section is kept, so the next opening starts on the same
// section.
void close_menu(VantleRuntimeUi* ui) {
  ui->text_input = 0;
  ui->open = 0;
  ui->in_section = 0;
  if (ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 0);
}

// Up (d < 0) and down through n entries, wrapping.
size_t wrap_step(size_t cur, size_t n, int d) {
  if (n == 0) return 0;
  // A cursor past the end is brought back into the list: with n = 3, a cursor of 5 goes up to 2
  // and down to 0.
  if (d < 0) return cur == 0 || cur > n ? n - 1 : cur - 1;
  return cur + 1 < n ? cur + 1 : 0;
}

}  // namespace

extern "C" {

// Copies the descriptor but not the items, so the item array and its strings must outlive the
// menu. An empty item list is refused.
VantleRuntimeUi* vantle_runtime_ui_create(const VantleRuntimeUiDesc* desc) {
  if (!desc || !desc->items || desc->item_count == 0) return nullptr;
  if (desc->item_count > SIZE_MAX / sizeof(const char*)) return nullptr;
  auto* ui = static_cast<VantleRuntimeUi*>(calloc(1, sizeof(VantleRuntimeUi)));
  if (!ui) return nullptr;
  ui->desc = *desc;
  // One slot per item is enough, since a section is entered only for an item that names it.
  ui->section_names = static_cast<const char**>(calloc(desc->item_count, sizeof(const char*)));
  if (!ui->section_names) {
    free(ui);
    return nullptr;
  }
  // Sections appear in the order of their first item: items in A, B, A give the table A, B. The
  // slots hold borrowed pointers.
  for (size_t i = 0; i < desc->item_count; ++i) {
    const char* name = normalised_section(desc->items[i]);
    size_t s = 0;
    while (s < ui->section_count && strcmp(ui->section_names[s], name) != 0) ++s;
    if (s == ui->section_count) ui->section_names[ui->section_count++] = name;
  }
  return ui;
}

void vantle_runtime_ui_destroy(VantleRuntimeUi* ui) {
  if (!ui) return;
  // The host hears of the closing while the record is still whole; after the frees below nothing
  // may touch it.
  if (ui->open && ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 0);
  free(ui->section_names);
  free(ui->owned_items);
  free(ui->owned_choice_labels);
  free(ui->owned_choice_values);
  free(ui);
}

int vantle_runtime_ui_is_open(const VantleRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

// On a menu that is already open this returns to the section list without telling the host again.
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
  // Cleared even when the menu is closed, so no pending text edit survives this call.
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

// Counts index down over the matching items. For sections A, B, A, index 1 of A passes the first
// item, skips B and returns the third. The pointer leads into the item array, not to a copy; an
// index past the section's end gives null.
const VantleRuntimeUiItem* vantle_runtime_ui_section_item(const VantleRuntimeUi* ui, size_t section, size_t index) {
  if (!ui || section >= ui->section_count) return nullptr;
  for (size_t i = 0; i < ui->desc.item_count; ++i) {
    if (!item_in_section(ui, i, section)) continue;
    if (index == 0) return &ui->desc.items[i];
    --index;
  }
  return nullptr;
}

int vantle_runtime_ui_item_enabled(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item) {
  if (!ui || !item) return 0;
  // Without the callback all items count as enabled.
  if (!ui->desc.is_enabled) return 1;
  return ui->desc.is_enabled(ui->desc.user, item) ? 1 : 0;
}

// The value is written by the host's callback, so on a result of 0 the caller must not rely on
// *out.
int vantle_runtime_ui_current_value(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, int32_t* out) {
  if (!ui || !item || !out || !ui->desc.get_value) return 0;
  return ui->desc.get_value(ui->desc.user, item, out) ? 1 : 0;
}

// Leaves a terminated string whenever there is room for one. The buffer is emptied again if the
// host fails, which drops half-written text, and the last byte is set in case the host filled it
// to the end.
void vantle_runtime_ui_current_text(const VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, char* buf,
                                    size_t cap) {
  if (!buf || cap == 0) return;
  buf[0] = '\0';
  if (ui && item && ui->desc.get_text) {
    if (!ui->desc.get_text(ui->desc.user, item, buf, cap)) buf[0] = '\0';
  }
  buf[cap - 1] = '\0';
}

// The status and the change notice follow after the host has accepted the text; a refusal leaves
// both untouched.
int vantle_runtime_ui_commit_text(VantleRuntimeUi* ui, const VantleRuntimeUiItem* item, const char* text) {
  if (!ui || !item || !text || !ui->desc.set_text) return 0;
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

// Left and right come in with activate 0, accept with direction 1 and activate 1, so accept also
// steps toggles, choices and ranges forward. The status is written after the host's callbacks
// return, so a callback must not destroy the menu.
void vantle_runtime_ui_adjust_current(VantleRuntimeUi* ui, int direction, int activate, int repeat) {
  if (!ui) return;
  const VantleRuntimeUiItem* item = current_item(ui);
  if (!item) return;
  const VantleRuntimeUiDesc& d = ui->desc;
  // Disabled items can still be selected but not changed or run.
  if (d.is_enabled && !d.is_enabled(d.user, item)) return;
  if (item->kind == VANTLE_RUNTIME_UI_ACTION) {
    // An action needs a fresh accept: left, right and a held key must not run it.
    if (!activate || repeat) return;
    if (d.run_action && d.run_action(d.user, item)) set_status(ui, "Done");
    return;
  }
  if (item->kind == VANTLE_RUNTIME_UI_TEXT) {
    if (!activate || repeat) return;
    // Loads the present text as the start of an edit and raises text_input, which
    // vantle_runtime_ui_wants_text_input reports to the host. Writing the result back is the job
    // of vantle_runtime_ui_commit_text.
    ui->text_buffer[0] = '\0';
    if (d.get_text) {
      if (!d.get_text(d.user, item, ui->text_buffer, sizeof ui->text_buffer)) ui->text_buffer[0] = '\0';
      ui->text_buffer[sizeof ui->text_buffer - 1] = '\0';
    }
    ui->text_input = 1;
    return;
  }
  // Both are needed because the next value is worked out from the one the host holds.
  if (!d.set_value || !d.get_value) return;
  int32_t value = 0;
  if (!d.get_value(d.user, item, &value)) return;
  int32_t next = value;
  if (!stepped_value(*item, value, direction < 0 ? -1 : 1, repeat != 0, &next)) return;
  // At the end of a range, or with a single choice, the step leads back to the same value;
  // stopping here avoids a needless write and a false "Saved".
  if (next == value) return;
  if (!d.set_value(d.user, item, next)) return;
  set_status(ui, "Saved");
  if (d.on_changed) d.on_changed(d.user);
}

// Returns 1 when the menu took the input. A closed menu takes just a fresh press of the menu key;
// an open one takes everything, releases and unknown codes included, so the host can keep it all
// from the game.
int vantle_runtime_ui_handle_input(VantleRuntimeUi* ui, unsigned input, int pressed, int repeat) {
  if (!ui) return 0;
  if (!ui->open) {
    if (input != VANTLE_RUNTIME_UI_INPUT_MENU || !pressed || repeat) return 0;
    ui->current_item = 0;
    ui->open = 1;
    ui->in_section = 0;
    if (ui->desc.on_open_changed) ui->desc.on_open_changed(ui->desc.user, 1);
    return 1;
  }
  if (!pressed || input > VANTLE_RUNTIME_UI_INPUT_ACCEPT) return 1;
  switch (input) {
    case VANTLE_RUNTIME_UI_INPUT_MENU:
      // The key that opened the menu may still be held; acting on its repeats would close it at
      // once.
      if (!repeat) close_menu(ui);
      break;
    case VANTLE_RUNTIME_UI_INPUT_BACK:
      // Back goes up one level per press; with repeats, holding it would leave the section and
      // then close the whole menu.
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
      // Inside a section the cursor runs over its items, otherwise over the sections. Both wrap,
      // and a held key keeps moving.
      if (ui->in_section) {
        if (ui->current_section >= ui->section_count || ui->desc.item_count == 0) {
          ui->current_item = 0;
        } else {
          ui->current_item = wrap_step(ui->current_item, vantle_runtime_ui_section_item_count(ui, ui->current_section), d);
        }
      } else {
        ui->current_section = wrap_step(ui->current_section, ui->section_count, d);
      }
      break;
    }
    case VANTLE_RUNTIME_UI_INPUT_LEFT:
    case VANTLE_RUNTIME_UI_INPUT_RIGHT:
      // In the section list left and right do nothing, though they are still taken. repeat is
      // passed on, so a held key keeps a range moving while a toggle ignores it.
      if (ui->in_section)
        vantle_runtime_ui_adjust_current(ui, input == VANTLE_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
      break;
    case VANTLE_RUNTIME_UI_INPUT_ACCEPT:
      if (ui->in_section) {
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

// With a value table the label sits at the value's position there, otherwise at value - min: min 3
// and value 5 give index 2. Values 0 and 2 give index 1 for value 2. Anything outside the table
// gives null, and the caller picks a substitute.
const char* runtime_ui_choice_label(const VantleRuntimeUiItem& it, int32_t value) {
  if (!it.choice_labels) return nullptr;
  const int64_t count = it.choice_count ? static_cast<int64_t>(it.choice_count > INT32_MAX ? INT32_MAX : it.choice_count)
                                        : static_cast<int64_t>(it.max) - it.min + 1;
  // Stays -1 when the value table has no match, which the range test at the end turns into null.
  int64_t index = -1;
  if (it.choice_values) {
    for (int64_t i = 0; i < count; ++i) {
      if (it.choice_values[i] == value) {
        index = i;
        break;
      }
    }
  } else {
    // Subtracted in 64 bits, as the difference of two 32-bit values can overflow 32.
    index = static_cast<int64_t>(value) - it.min;
  }
  return index >= 0 && index < count ? it.choice_labels[index] : nullptr;
}

// ---- Drawing into a CPU frame ----------------------------------------------

namespace {

// Panel, line, selection, accent, dim text, bright text; in the order of the
// launcher's palette choice.
struct SoftPalette {
  // Colours as 0xRRGGBB; rect supplies the top byte.
  uint32_t panel, line, selection, accent, dim, bright;
};
// The row is picked by the result of launcher_palette_for_system, so rows must stay in that order.
// A palette added to PAL_COUNT without a row here would come out black.
const SoftPalette kSoftPalettes[PAL_COUNT] = {
    {0x131A28, 0x2B3550, 0x242F46, 0x9A5CFF, 0x8690A8, 0xEBEDF6},  // default
    {0x121725, 0x283147, 0x202C45, 0x2D7CFF, 0x7D89A2, 0xE8EBF5},  // PS
    {0x181A1D, 0x34363B, 0x2C2E34, 0x3473DF, 0x898E97, 0xECEDF0},  // N64
    {0x181B1E, 0x33373C, 0x2C2F36, 0xE43127, 0x898E95, 0xEBEBED},  // NES
    {0x111725, 0x25344B, 0x1F2C43, 0x16A1E6, 0x7E8AA3, 0xE9ECF5},  // GE
    {0x141A0F, 0x2D381F, 0x232C18, 0x9A5CFF, 0x8A9279, 0xE9ECDF},  // GB
    {0x1A121D, 0x3B2943, 0x2D1F34, 0x9A5CFF, 0x97899E, 0xEEEAF0},  // GBC
    {0x17152A, 0x342F52, 0x292545, 0x766CF0, 0x8582A4, 0xEBEAF4},  // GBA
    {0x13151A, 0x343B44, 0x212A30, 0x5392EC, 0x8E97A2, 0xEBEFF4},  // NDS
};

// 5x7 glyphs for the codes 32 to 95: row r in bits 5r..5r+4, 16 leftmost.
const uint64_t kGlyphs[64] = {
    0x000000000ull, 0x100421084ull, 0x100420A2Eull, 0x015F52BEAull,  //  !"#
    0x100420A2Eull, 0x460821051ull, 0x100420A2Eull, 0x000000884ull,  // $%&'
    0x088842082ull, 0x208210888ull, 0x100420A2Eull, 0x0084F9080ull,  // ()*+
    0x10C600000ull, 0x0000F8000ull, 0x18C000000ull, 0x410820841ull,  // ,-./
    0x3A39ACE2Eull, 0x388421184ull, 0x7D041062Eull, 0x78217043Eull,  // 0123
    0x085F928C2ull, 0x7821F421Full, 0x3A31F420Eull, 0x21082083Full,  // 4567
    0x3A317462Eull, 0x38217C62Eull, 0x008401080ull, 0x100420A2Eull,  // 89:;
    0x088882082ull, 0x001F07C00ull, 0x208208888ull, 0x10041062Eull,  // <=>?
    0x100420A2Eull, 0x4631FC62Eull, 0x7A31F463Eull, 0x3A308422Eull,  // @ABC
    0x7A318C63Eull, 0x7E10F421Full, 0x4210F421Full, 0x3E31BC22Eull,  // DEFG
    0x4631FC631ull, 0x38842108Eull, 0x325210847ull, 0x4654C5251ull,  // HIJK
    0x7E1084210ull, 0x4631AD771ull, 0x46319D731ull, 0x3A318C62Eull,  // LMNO
    0x4210F463Eull, 0x36558C62Eull, 0x4654F463Eull, 0x78217420Full,  // PQRS
    0x10842109Full, 0x3A318C631ull, 0x11518C631ull, 0x2AB5AC631ull,  // TUVW
    0x462A22A31ull, 0x108422A31ull, 0x7E082083Full, 0x39084210Eull,  // XYZ[
    0x100420A2Eull, 0x38421084Eull, 0x100420A2Eull, 0x7C0000000ull,  // \]^_
};
const uint64_t kFallbackGlyph = 0x100420A2Eull;

// Lower case is drawn as upper case, which lets the table end at code 95: 'a' (97) becomes 'A'
// (65), entry 33. Codes outside the table, such as '{', get the fallback glyph.
uint64_t glyph_of(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  return c >= 32 && c < 96 ? kGlyphs[c - 32] : kFallbackGlyph;
}

// pitch is in bytes, so the step is made on a byte pointer; the product is formed in size_t to
// avoid 32-bit overflow.
inline uint32_t* px_row(uint32_t* pixels, int y, int pitch) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + static_cast<size_t>(y) * pitch);
}

// x / 255 for each 16-bit lane of a word holding two lanes (bits 0-15 and
// 16-31), each at most 255 x 255: exact, and free of divisions so the blend
// loop vectorises.
inline uint32_t div255_lanes(uint32_t x) { return ((x + 0x00010001u + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu; }

// Clips to the frame first, so callers may pass positions outside it or negative sizes. alpha must
// lie in 0..255. The pixels written come out fully opaque whatever their top byte was.
void rect(uint32_t* pixels, int width, int height, int pitch, int x, int y, int w, int h, uint32_t rgb, int alpha) {
  int64_t x0 = x, y0 = y, x1 = static_cast<int64_t>(x) + w, y1 = static_cast<int64_t>(y) + h;
  x0 = x0 < 0 ? 0 : x0;
  y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > width ? width : x1;
  y1 = y1 > height ? height : y1;
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t opaque = 0xFF000000u | (rgb & 0xFFFFFFu);
  // The two weights add up to 255, so a lane reaches at most 255 x 255 = 65025. That fits in 16
  // bits, which keeps blue from carrying into red and meets the limit of div255_lanes.
  const uint32_t a = static_cast<uint32_t>(alpha), na = 255 - a;
  // The source's share of red with blue, and of green, computed once.
  const uint32_t src_rb = a * (rgb & 0x00FF00FFu), src_g = a * ((rgb >> 8) & 0xFFu);
  const int64_t n = x1 - x0;
  for (int64_t yy = y0; yy < y1; ++yy) {
    uint32_t* __restrict row = px_row(pixels, static_cast<int>(yy), pitch) + x0;
    // Gives what the blend would give at full alpha, without reading the frame.
    if (alpha == 255) {
      for (int64_t i = 0; i < n; ++i) row[i] = opaque;
      continue;
    }
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t d = row[i];
      // Black at alpha 130 over a channel of 200 gives 125 x 200 = 25000, and 25000 / 255 is 98.
      const uint32_t rb = div255_lanes(src_rb + na * (d & 0x00FF00FFu));
      const uint32_t g = div255_lanes(src_g + na * ((d >> 8) & 0xFFu));
      row[i] = 0xFF000000u | rb | g << 8;
    }
  }
}

// Must count just the bytes draw_text draws, or right-aligned text would be misplaced. A character
// takes 6 units, 5 of glyph and 1 of gap, and the last gap is included: "Saved" at scale 2 is 60
// pixels wide.
int text_width(const char* text, int scale) {
  int n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) n += *p < 128;
  return 6 * scale * n;
}

void draw_text(uint32_t* pixels, int width, int height, int pitch, int x, int y, int scale, uint32_t rgb,
               const char* text, int right) {
  if (!text) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Bytes from 128 up, which make up the non-ASCII characters of UTF-8, are skipped and take no
    // room.
    if (*p >= 128) continue;
    // Ends before a glyph that would cross the right limit, so letters are not cut in half; the
    // gap after the glyph may cross it.
    if (x + 5 * scale > right) return;
    const uint64_t g = glyph_of(*p);
    for (int r = 0; r < 7; ++r) {
      // Five bits per glyph row, the top row lowest in the word; the test with 16 >> c then goes
      // from left to right.
      const unsigned bits = static_cast<unsigned>(g >> (5 * r)) & 31u;
      for (int c = 0; c < 5; ++c) {
        if (bits & (16u >> c)) rect(pixels, width, height, pitch, x + c * scale, y + r * scale, scale, scale, rgb, 255);
      }
    }
    x += 6 * scale;
  }
}

// The value shown at the right of an item row.
void soft_value(const VantleRuntimeUi* ui, const VantleRuntimeUiItem& it, char* out, size_t cap) {
  // Actions have no value, so the host is not asked for one.
  if (it.kind == VANTLE_RUNTIME_UI_ACTION) {
    snprintf(out, cap, ">");
    return;
  }
  int32_t v = 0;
  if (!ui->desc.get_value || !ui->desc.get_value(ui->desc.user, &it, &v)) {
    snprintf(out, cap, "?");
    return;
  }
  if (it.kind == VANTLE_RUNTIME_UI_TOGGLE) {
    snprintf(out, cap, "%s", v ? "On" : "Off");
    return;
  }
  // A choice without labels falls through and shows its number; one whose value has no label shows
  // a question mark.
  if (it.kind == VANTLE_RUNTIME_UI_CHOICE && it.choice_labels) {
    const char* label = runtime_ui_choice_label(it, v);
    snprintf(out, cap, "%s", label ? label : "?");
    return;
  }
  snprintf(out, cap, "%d", v);
}

}  // namespace

// Draws over the finished frame in place. It also counts the status message down, so it is meant
// to run once per shown frame; a second call shortens the message.
extern "C" void vantle_runtime_ui_render_argb8888(VantleRuntimeUi* ui, uint32_t* pixels, int32_t width, int32_t height,
                                                  int32_t pitch) {
  if (!ui || !ui->open || !pixels || width <= 0 || height <= 0 ||
      static_cast<int64_t>(pitch) < 4 * static_cast<int64_t>(width))
    return;
  const int W = width, H = height;
  // Whole-number scale for the layout and the font: 480 lines give 2, 1080 give 4, and anything
  // under 448 gives 1.
  const int u = H < 224 ? 1 : H / 224;
  const SoftPalette& pal = kSoftPalettes[launcher_palette_for_system(ui->desc.system)];
  auto fill = [&](int x, int y, int w, int h, uint32_t rgb, int alpha) { rect(pixels, W, H, pitch, x, y, w, h, rgb, alpha); };
  auto text = [&](int x, int y, uint32_t rgb, const char* s, int right) {
    draw_text(pixels, W, H, pitch, x, y, u, rgb, s, right);
  };

  // The panel is 244 units wide, or leaves 6 units on either side of a narrow frame. For 640 x 480
  // the scale is 2, so PW is 488, PX 76, and the content runs from CL 92 to CR 548, 456 wide.
  const int PW = std::min(244 * u, W - 12 * u);
  const int PX = (W - PW) / 2;
  const int CL = PX + 8 * u, CR = PX + PW - 8 * u, IW = PW - 16 * u;

  // Order matters from here on: the dimmed frame, the panel, its border, then the text on top.
  fill(0, 0, W, H, 0x000000, 130);
  fill(PX, 6 * u, PW, H - 12 * u, pal.panel, 238);
  fill(PX, 6 * u, PW, u, pal.accent, 255);
  fill(PX, H - 7 * u, PW, u, pal.accent, 255);
  fill(PX, 6 * u, u, H - 12 * u, pal.accent, 255);
  fill(PX + PW - u, 6 * u, u, H - 12 * u, pal.accent, 255);

  const char* title = ui->desc.title ? ui->desc.title : "Settings";
  text(CL, 14 * u, pal.accent, title, CR);
  int shift = 0;
  const char* sub = ui->desc.subtitle;
  if (sub && sub[0]) {
    const int sw = text_width(sub, u);
    int sy = 14 * u;
    // Title and subtitle share a line if they fit with 4 units between them. At scale 1 and a
    // full-width panel there are 228 pixels: "Settings" takes 48, which leaves room for 29
    // characters. A longer subtitle moves to its own line and shift pushes the divider and rows
    // down by 10 units.
    if (4 * u + text_width(title, u) + sw > IW) {
      sy = 24 * u;
      shift = 10 * u;
    }
    // A subtitle wider than the panel starts at the left edge and is cut at the right by
    // draw_text.
    text(std::max(CL, CR - sw), sy, pal.dim, sub, CR);
  }
  fill(CL, 30 * u + shift, IW, u, pal.line, 255);

  const int T = 38 * u + shift, B = H - 34 * u, pitch_y = 15 * u;
  // Rows that fit, at least one even on a tiny frame. With 224 lines and no shift, (190 - 38) / 15
  // gives 10.
  const int V = std::max(1, (B - T) / pitch_y);
  const bool items = ui->in_section == 1;
  size_t count = 0, cursor = 0;
  if (items) {
    if (ui->current_section < ui->section_count && ui->desc.item_count > 0)
      count = vantle_runtime_ui_section_item_count(ui, ui->current_section);
    cursor = ui->current_item;
  } else {
    count = ui->section_count;
    cursor = ui->current_section;
  }
  // Scrolls just far enough to keep the cursor on the last row: with 10 rows and the cursor at 12,
  // the list starts at 3 and shows 3 to 12.
  const size_t first = cursor < static_cast<size_t>(V) ? 0 : cursor - static_cast<size_t>(V) + 1;
  char value[96];
  for (int k = 0; k < V && first + static_cast<size_t>(k) < count; ++k) {
    const size_t e = first + static_cast<size_t>(k);
    const int box = T - 3 * u + pitch_y * k, ty = T + pitch_y * k;
    const bool on = e == cursor;
    if (on) fill(PX + 4 * u, box, PW - 8 * u, pitch_y, pal.selection, 255);
    if (!items) {
      text(CL, ty, on ? pal.bright : pal.dim, ui->section_names[e], CR - 12 * u);
      text(CR - 5 * u, ty, on ? pal.accent : pal.dim, ">", CR);
      continue;
    }
    const VantleRuntimeUiItem* it = vantle_runtime_ui_section_item(ui, ui->current_section, e);
    if (!it) continue;
    soft_value(ui, *it, value, sizeof value);
    // A disabled item under the cursor keeps its selection bar, but its text stays dim.
    const bool lit = on && vantle_runtime_ui_item_enabled(ui, it);
    const int vx = CR - text_width(value, u);
    text(vx, ty, lit ? pal.accent : pal.dim, value, CR);
    // The label must end 8 units before the value, so a long label loses its tail instead of
    // running into it.
    if (it->label) text(CL, ty, lit ? pal.bright : pal.dim, it->label, vx - 8 * u);
  }

  fill(CL, H - 38 * u, IW, u, pal.line, 255);
  const char* footer = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
  // The current item's description replaces the key help when it has one.
  if (items && ui->current_section < ui->section_count) {
    const VantleRuntimeUiItem* it = vantle_runtime_ui_section_item(ui, ui->current_section, ui->current_item);
    if (it && it->description && it->description[0]) footer = it->description;
  }
  text(CL, H - 31 * u, pal.dim, footer, CR);

  // Counted in drawn frames, not in time, and paused while the menu is closed because the function
  // returns early then.
  if (ui->status_frames > 0) {
    text(CR - text_width(ui->status_text, u), H - 18 * u, pal.accent, ui->status_text, CR);
    --ui->status_frames;
  }
}
