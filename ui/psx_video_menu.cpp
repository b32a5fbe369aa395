// The F10 menu bar: settings model, extension rows, keyboard and mouse, and
// the geometry that the mouse and the drawing share. It is the lowest part
// of the menu: drawing and the layout the front end sets are in
// psx_video_menu_draw.cpp, menu_settings.ini in
// psx_video_menu_settings_file.cpp; both include psx_video_menu_internal.h,
// which this file owns and which declares what they use of it.
//
// State (all defined here, emulation/present thread only):
// - the settings record s_state (the menu's own copy of the 16 values), the
//   one-shot requests and the change flag the front end polls;
// - the menus (7 built-in plus up to 5 added), their enabled flags, disabled
//   hints and selected rows; the extension row registry (64 rows, never
//   removed, a row's id is its registration index);
// - interaction: visibility, the open panel, hover, the rest timer and its
//   gate, slider dragging and digit entry;
// - the menu canvas (a built-in 1280 x 720 buffer until the first init
//   allocates 3840 x 2160), the layout in menu pixels, the integer UI scale,
//   the float UI unit, the dirty rectangle of the last redraw and the
//   redraw flag.
// Invariants: s_menu and every hover index are valid menu numbers or -1
// (hover); digit entry runs only on the selected row of the current menu
// and only while its panel is open; the layout never exceeds the canvas
// capacity; every change of what is shown sets s_dirty, and the image is
// redrawn whole (after clearing the previous dirty area) only when it is set.
#include "ui/psx_video_menu.h"
#include "ui/psx_video_menu_internal.h"

#include <SDL_keycode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/big_table.h"
#include "config/atomic_file.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "ui/osd_overlays.h"
#include "ui/psx_ui_blend.h"
#include "ui/psx_ui_draw.h"
#include "ui/psx_ui_font.h"

namespace psx_video_menu_internal {

// ---------------------------------------------------------------- settings

int32_t PsxVideoMenuState::* const kFields[kFieldCount] = {
    &PsxVideoMenuState::scaling,        &PsxVideoMenuState::present_filter,
    &PsxVideoMenuState::texture_filter, &PsxVideoMenuState::screen,
    &PsxVideoMenuState::windowed_scale, &PsxVideoMenuState::vsync,
    &PsxVideoMenuState::supersampling,  &PsxVideoMenuState::speed,
    &PsxVideoMenuState::native_rate_rendering, &PsxVideoMenuState::fast_loads,
    &PsxVideoMenuState::vol_master,     &PsxVideoMenuState::vol_music,
    &PsxVideoMenuState::vol_sound,      &PsxVideoMenuState::speed_governor,
    &PsxVideoMenuState::update_check,   &PsxVideoMenuState::renderer,
};

// Parallel to kFields: entry i names the setting that kFields[i] points at. A new setting needs an
// entry in both tables at the same position, or names and values drift apart.
const char* const kKeys[kFieldCount] = {
    "scaling",    "present_filter", "texture_filter", "screen",         "windowed_scale",
    "vsync",      "supersampling",  "speed",          "native_rate_rendering",
    "fast_loads", "vol_master",     "vol_music",      "vol_sound",      "speed_governor",
    "update_check", "renderer",
};

// Pins the record to sixteen 4-byte members without padding, so adding or resizing a member stops
// the build here. kFields and kKeys need the matching change at the same time.
static_assert(sizeof(PsxVideoMenuState) == 16 * 4, "16 int32 in key order");
static_assert(sizeof(PsxVideoMenuDebugSnapshot) == 20 * 4, "20 int32");

// Defaults in key order. Among others they give the linear present filter (1), a 3x window,
// supersampling and speed 1, and all three volumes at 100.
PsxVideoMenuState s_state = {0, 1, 0, 0, 3, 0, 1, 1, 1, 0, 100, 100, 100, 0, 1, -1};

// Returns a reference into s_state, so assigning to the result changes the setting directly, with
// no range check, redraw or change flag. f must be a valid field number; the -1 of action rows
// would read outside kFields.
int32_t& field(int f) { return s_state.*kFields[f]; }

// ---------------------------------------------------------------- labels

const char* const SCALING_LABELS[] = {"Fill window", "Whole pixels"};
const char* const FILTER_LABELS[] = {"Nearest — sharp", "Linear — smooth"};
const char* const TEXFILTER_LABELS[] = {"Nearest — sharp", "Bilinear"};
const char* const SCREEN_LABELS[] = {"Windowed", "Borderless", "Exclusive"};
// Indexed by value minus one, because the setting runs from 1 to 8; SSAA_LABELS works the same way
// for 1 to 4. The other label tables are indexed by the value itself.
const char* const WSCALE_LABELS[] = {"1x", "2x", "3x", "4x", "5x", "6x", "7x", "8x"};
const char* const VSYNC_LABELS[] = {"Off — lowest lag", "On — tear-free", "Adaptive"};
const char* const SSAA_LABELS[] = {"Native (1x)", "2x", "3x", "4x"};
const char* const LOADS_LABELS[] = {"Off — authentic", "Fast", "Instant"};
const char* const OFF_ON_LABELS[] = {"Off", "On"};  // speed governor, native rate

constexpr const char* kEditHint = "Type digits   Enter apply   Esc cancel";
constexpr const char* kUnavailable = "Unavailable right now";

// ---------------------------------------------------------------- menus

enum { M_FILE, M_VIEW, M_VIDEO, M_AUDIO, M_GAME, M_CHEATS, M_MODS };
const char* const kMenuTitles[kBuiltinMenus] = {"File", "View",   "Video", "Audio",
                                                "Game", "Cheats", "Mods"};
// Icon code points in the same order as kMenuTitles. Menus added at run time have no entry here.
const uint32_t kMenuIcons[kBuiltinMenus] = {0xE2C7, 0xE417, 0xEF5B, 0xE050,
                                            0xE6EC, 0xEA0B, 0xE87B};

// One compiled-in row. A row with an action has field -1 and is driven by run_action; the others
// edit s_state through field(). The position in its table is the row number used for selection,
// hit testing and drawing.
struct Builtin {
  const char* label;
  int kind;
  int field;  // -1 for actions
  Action action;
  // Inclusive limits that typed digits and slider positions are clamped to; 0, 0 on rows of the
  // other kinds.
  int lo, hi;  // number rows
  bool slider;
  bool arrows;  // shows choice arrows when selected
  // Text for the value column of an action row, or null for an empty column.
  const char* fixed_value;
};

// builtin_row relies on "Quit to Launcher" being at index 2 and on exactly one row following it.
// Reordering this table means changing the index mapping there and the count in builtin_count.
const Builtin kFileRows[] = {
    {"Close menu", K_ACTION, -1, A_CLOSE, 0, 0, false, false, nullptr},
    {"Change game disc", K_ACTION, -1, A_DISC, 0, 0, false, false, nullptr},
    {"Quit to Launcher", K_ACTION, -1, A_LAUNCHER, 0, 0, false, false, nullptr},
    {"Quit to Desktop", K_ACTION, -1, A_QUIT, 0, 0, false, false, nullptr},
};
const Builtin kViewRows[] = {
    {"Menu bar", K_ACTION, -1, A_HIDE_BAR, 0, 0, false, false, "Visible   F10"},
};
// The number of rows here, and in the tables beside it, is repeated by hand in builtin_count. A
// row added without raising that count is never reached.
const Builtin kVideoRows[] = {
    {"Scaling", K_OPTION, F_SCALING, A_NONE, 0, 0, false, true, nullptr},
    {"Present filter", K_OPTION, F_PRESENT_FILTER, A_NONE, 0, 0, false, true, nullptr},
    {"Texture filter", K_OPTION, F_TEXTURE_FILTER, A_NONE, 0, 0, false, true, nullptr},
    {"Screen", K_OPTION, F_SCREEN, A_NONE, 0, 0, false, true, nullptr},
    {"Windowed scale", K_NUMBER, F_WINDOWED_SCALE, A_NONE, 1, 8, true, false, nullptr},
    {"VSync", K_OPTION, F_VSYNC, A_NONE, 0, 0, false, true, nullptr},
    {"Resolution", K_OPTION, F_SUPERSAMPLING, A_NONE, 0, 0, false, true, nullptr},
};
const Builtin kAudioRows[] = {
    {"Master", K_NUMBER, F_VOL_MASTER, A_NONE, 0, 100, true, false, nullptr},
    {"Music", K_NUMBER, F_VOL_MUSIC, A_NONE, 0, 100, true, false, nullptr},
    {"Sound effects", K_NUMBER, F_VOL_SOUND, A_NONE, 0, 100, true, false, nullptr},
    {"Auto slow for audio", K_OPTION, F_SPEED_GOVERNOR, A_NONE, 0, 0, false, true, nullptr},
};
const Builtin kGameRows[] = {
    {"Speed", K_NUMBER, F_SPEED, A_NONE, 1, 4, true, false, nullptr},
    {"Native-rate rendering", K_OPTION, F_NATIVE_RATE, A_NONE, 0, 0, false, true, nullptr},
    {"Fast loading", K_OPTION, F_FAST_LOADS, A_NONE, 0, 0, false, true, nullptr},
    {"Save / load state", K_ACTION, -1, A_SAVESTATE, 0, 0, false, false, nullptr},
    {"Rewind", K_ACTION, -1, A_REWIND, 0, 0, false, false, nullptr},
};

// Kept at exactly 0 or 1, because builtin_count adds it to the number of File rows.
int s_launcher_available = 0;
uint8_t s_menu_enabled[kMaxMenus] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The hint and title arrays hold the caller's pointers, not copies, so the strings must live as
// long as the menu uses them.
const char* s_menu_disabled_hint[kMaxMenus] = {};
const char* s_menu_extra_title[kMaxMenus] = {};
int s_menu_total = kBuiltinMenus;
// Selected row of each menu as a display position: built-in rows first, then extension rows in
// their sorted order. It is not a registration id; row_of_id converts one to the other.
int32_t s_item[kMaxMenus] = {};

PsxVideoMenuRow s_reg[kMaxRows] = {};
int s_reg_count = 0;
int s_restoring = 0;

// One-shot requests.
int s_change = 0, s_req_quit = 0, s_req_launcher = 0, s_req_savestate = 0, s_req_rewind = 0,
    s_req_disc = 0;

// Interaction.
int s_visible = 0, s_expanded = 0, s_menu = M_VIDEO;
// What is highlighted under the pointer. The row is -1 while the pointer is on a title.
int s_hover_menu = -1, s_hover_row = -1;
// The title the pointer is resting on while the panel is closed, or -1. psx_video_menu_tick opens
// that menu once the rest has lasted long enough.
int s_hover_title = -1;
uint32_t s_hover_title_ms = 0;
// While 1, resting on a title does not start the timer. psx_video_menu_quiet sets it, and moving
// the pointer off the titles clears it.
int s_hover_gate = 0;
// Time of the latest tick. Mouse events carry no time of their own, so the rest timer starts from
// this value.
uint32_t s_now_ms = 0;
// Row of the current menu whose slider is being dragged, or -1. While it is set, mouse movement
// goes to the slider alone.
int s_drag_row = -1;
int s_editing = 0;
// Up to six typed digits and the terminating NUL; type_digit and nudge_edit both keep to that
// limit.
char s_edit_buf[7] = {};
int s_edit_len = 0;

// Canvas and layout.
constexpr int kSmallW = 1280, kSmallH = 720, kLargeW = 3840, kLargeH = 2160;
// Mapped at start-up, outside the data segment (see big_table.h).
BigTable<uint32_t, kSmallW * kSmallH> s_canvas_fb("video menu canvas");
uint32_t* s_canvas = s_canvas_fb.data();
int32_t s_cap_w = kSmallW, s_cap_h = kSmallH;
int32_t s_lw = 640, s_lh = 480;
// Mouse positions are divided by this before any hit test, which turns them into menu pixels.
int32_t s_ui = 1;
// Multiplier for every size in the geometry below. Sizes are written for a layout 480 high, where
// the unit is 1.0.
float s_unit = 1.0f;
PsxUiCanvas s_cv = {s_canvas_fb.data(), 640, 480, 0, 0, 0, 0};
// Starts at 1 so that the first image is drawn without waiting for a change.
int32_t s_dirty = 1;
int32_t s_used_h = 1;
int32_t s_canvas_ready = 0;

void redraw_flag() { s_dirty = 1; }

bool menu_valid(int m) { return m >= 0 && m < s_menu_total; }
bool menu_on(int m) { return menu_valid(m) && s_menu_enabled[m]; }

// Cheats, Mods and added menus fall to the default and have no built-in rows; what they show comes
// from the extension registry.
int builtin_count(int m) {
  switch (m) {
    case M_FILE: return 3 + s_launcher_available;
    case M_VIEW: return 1;
    case M_VIDEO: return 7;
    case M_AUDIO: return 4;
    case M_GAME: return 5;
    default: return 0;
  }
}

// Maps a display position to its table entry, or null when the position is past the built-in rows.
// Without the launcher the File menu has 3 rows, and position 2 is moved on to table entry 3,
// "Quit to Desktop".
const Builtin* builtin_row(int m, int r) {
  if (r < 0 || r >= builtin_count(m)) return nullptr;
  switch (m) {
    case M_FILE:
      // Without the launcher "Quit to Launcher" is not there.
      return &kFileRows[(!s_launcher_available && r >= 2) ? r + 1 : r];
    case M_VIEW: return &kViewRows[r];
    case M_VIDEO: return &kVideoRows[r];
    case M_AUDIO: return &kAudioRows[r];
    case M_GAME: return &kGameRows[r];
    default: return nullptr;
  }
}

// Counts by scanning the registry, so no per-menu counter has to be kept in step with it.
int ext_count(int m) {
  int n = 0;
  for (int i = 0; i < s_reg_count; ++i) n += s_reg[i].menu == m;
  return n;
}

// The n-th extension row of a menu in display order: registration order,
// sorted stably by the order key.
int reg_at(int m, int n) {
  if (n < 0) return -1;
  int ids[kMaxRows];
  int c = 0;
  // Insertion sort of the menu's row ids. The comparison is strictly greater, so equal keys keep
  // their registration order: rows 0, 1, 2 with order 0, 5, 0 come out as 0, 2, 1.
  for (int i = 0; i < s_reg_count; ++i) {
    if (s_reg[i].menu != m) continue;
    int at = c;
    while (at > 0 && s_reg[ids[at - 1]].order > s_reg[i].order) {
      ids[at] = ids[at - 1];
      --at;
    }
    ids[at] = i;
    ++c;
  }
  // Past the last row the answer is -1, which row_of_id uses to end its loop.
  return n < c ? ids[n] : -1;
}

int row_total(int m) { return menu_valid(m) ? builtin_count(m) + ext_count(m) : 0; }

// Takes a display position. For a built-in row the subtraction gives a negative number, which
// reg_at answers with -1, so the result is null. Callers can therefore try builtin_row first and
// this second without checking ranges.
PsxVideoMenuRow* ext_row(int m, int r) {
  if (!menu_valid(m)) return nullptr;
  const int id = reg_at(m, r - builtin_count(m));
  return id >= 0 ? &s_reg[id] : nullptr;
}

// ---------------------------------------------------------------- row model

const char* option_text(int f, int v) {
  // Two-way settings treat any nonzero value as the second label. The others are range-checked
  // before indexing, so a value outside the table still gets a readable text. Fields without
  // choice labels return null.
  switch (f) {
    case F_SCALING: return SCALING_LABELS[v != 0];
    case F_PRESENT_FILTER: return FILTER_LABELS[v != 0];
    case F_TEXTURE_FILTER: return TEXFILTER_LABELS[v != 0];
    case F_NATIVE_RATE:
    case F_SPEED_GOVERNOR: return OFF_ON_LABELS[v != 0];
    case F_SCREEN: return v >= 0 && v <= 2 ? SCREEN_LABELS[v] : "Windowed";
    case F_VSYNC: return v >= 0 && v <= 2 ? VSYNC_LABELS[v] : "On — tear-free";
    case F_FAST_LOADS: return v >= 0 && v <= 2 ? LOADS_LABELS[v] : "Off — authentic";
    case F_SUPERSAMPLING: return v >= 1 && v <= 4 ? SSAA_LABELS[v - 1] : "Native (1x)";
    default: return nullptr;
  }
}

// Digit entry has no row number of its own; it belongs to whatever row is selected in the current
// menu. Code that moves s_menu or s_item must therefore commit or cancel the entry first.
bool editing_row(int m, int r) { return s_editing && m == s_menu && r == s_item[m]; }

// Formatted numbers: a ring of 4 buffers, so a text stays valid for the
// next 3 calls.
char* ring_buf() {
  // Twelve bytes hold the longest 32-bit number, "-2147483648", with its NUL.
  static char bufs[4][12];
  static int next = 0;
  char* b = bufs[next];
  next = (next + 1) & 3;
  return b;
}

// Like the row functions after it, this tries the built-in table first and then the registry. A
// position that is in neither gives an empty text.
const char* row_label(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) return b->label;
  if (const PsxVideoMenuRow* e = ext_row(m, r)) return e->label ? e->label : "";
  return "";
}

// Translates the registry's X_ kinds to the K_ kinds shared with built-in rows. A missing row
// reports K_OPTION, so callers that act on a row check row_enabled as well.
int row_kind(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) return b->kind;
  if (const PsxVideoMenuRow* e = ext_row(m, r)) {
    return e->kind == X_NUMBER ? K_NUMBER : e->kind == X_ACTION ? K_ACTION : K_OPTION;
  }
  return K_OPTION;
}

// Built-in rows have no flag of their own and follow their menu. An extension row needs both its
// menu and itself enabled, and a missing row counts as disabled.
int row_enabled(int m, int r) {
  if (!menu_on(m)) return 0;
  if (builtin_row(m, r)) return 1;
  if (const PsxVideoMenuRow* e = ext_row(m, r)) return e->enabled != 0;
  return 0;
}

bool row_is_slider(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) return b->slider;
  const PsxVideoMenuRow* e = ext_row(m, r);
  return e && e->kind == X_NUMBER && e->slider;
}

// With fewer than two choices there is nothing to step through, so an extension row then shows no
// arrows.
bool row_arrows(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) return b->arrows;
  const PsxVideoMenuRow* e = ext_row(m, r);
  return e && e->kind == X_OPTION && e->choice_count >= 2;
}

// Returns 0 and leaves *lo and *hi untouched when the row is not a number. type_digit depends on
// this, as it presets both to 0.
int num_range(int m, int r, int* lo, int* hi) {
  if (const Builtin* b = builtin_row(m, r)) {
    if (b->kind != K_NUMBER) return 0;
    *lo = b->lo, *hi = b->hi;
    return 1;
  }
  const PsxVideoMenuRow* e = ext_row(m, r);
  if (!e || e->kind != X_NUMBER) return 0;
  *lo = e->min, *hi = e->max;
  return 1;
}

int num_get(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) return b->kind == K_NUMBER ? field(b->field) : 0;
  const PsxVideoMenuRow* e = ext_row(m, r);
  return e && e->kind == X_NUMBER ? e->value : 0;
}

// Stores v without clamping; callers bring it into the row's range first. It does not raise
// s_change either, so the caller does that once it knows the value really moved.
void num_set(int m, int r, int v) {
  if (const Builtin* b = builtin_row(m, r)) {
    if (b->kind == K_NUMBER) field(b->field) = v;
    redraw_flag();
    return;
  }
  PsxVideoMenuRow* e = ext_row(m, r);
  if (!e || e->kind != X_NUMBER || e->value == v) return;
  e->value = v;
  // The value is stored before the callback runs, so a callback that reads the row back sees the
  // new number.
  if (e->on_change) e->on_change(v);
  redraw_flag();
}

// The text in the value column. The row being edited shows its typed digits and a trailing
// underscore, as in "12_", instead of the stored value. Numbers live in a ring buffer that later
// calls reuse, so the pointer must not be kept.
const char* row_value(int m, int r) {
  if (editing_row(m, r) && row_kind(m, r) == K_NUMBER) {
    char* b = ring_buf();
    snprintf(b, 12, "%s_", s_edit_buf);
    return b;
  }
  const Builtin* b = builtin_row(m, r);
  if (b) {
    if (b->kind == K_ACTION) return b->fixed_value;
    if (b->kind == K_OPTION) return option_text(b->field, field(b->field));
    const int v = field(b->field);
    if (b->field == F_WINDOWED_SCALE) return v >= 1 && v <= 8 ? WSCALE_LABELS[v - 1] : "3x";
    char* t = ring_buf();
    snprintf(t, 12, "%d", v < 1 ? 0 : v);
    return t;
  }
  const PsxVideoMenuRow* e = ext_row(m, r);
  if (!e) return nullptr;
  if (e->kind == X_OPTION) {
    // Checks the array, the range and the entry itself, so a row with missing choice texts shows
    // an empty value and no null pointer is followed.
    return e->choices && e->value >= 0 && e->value < e->choice_count && e->choices[e->value]
               ? e->choices[e->value]
               : "";
  }
  if (e->kind == X_ACTION) return "";
  char* t = ring_buf();
  snprintf(t, 12, "%d", e->value < 1 ? 0 : e->value);
  return t;
}

const char* builtin_hint(const Builtin* b) {
  // Actions are answered first because their field is -1, which must not reach field() below.
  if (b->action != A_NONE) {
    switch (b->action) {
      case A_CLOSE: return "Close this menu";
      case A_DISC: return "Pick your disc again if it moved — applies on restart";
      case A_LAUNCHER: return "End this session and return to the launcher";
      case A_QUIT: return "End this session and close the application";
      case A_HIDE_BAR: return "Press F10 any time to show or hide";
      case A_SAVESTATE: return "Pauses the game until you pick a slot";
      case A_REWIND: return "Step back through recent frames — also F8";
      default: return "";
    }
  }
  const int v = field(b->field);
  switch (b->field) {
    case F_SCALING:
      return v ? "Whole pixels — sharp, may border" : "Fills the window — uneven pixels";
    case F_PRESENT_FILTER: return v ? "Smooths the whole image" : "No smoothing — crisp pixels";
    case F_TEXTURE_FILTER:
      return v ? "Smooths in-game textures only" : "Raw texels — the original look";
    case F_SCREEN: return "Alt+Enter also toggles";
    case F_WINDOWED_SCALE: return "Enter to type a value";
    case F_VSYNC:
      return v == 0   ? "Lowest input lag — may tear"
             : v == 2 ? "Tear-free, tears if a frame is late"
                      : "Tear-free — adds up to one refresh";
    case F_SUPERSAMPLING:
      return v <= 1 ? "Sharper 3D. Takes effect on restart"
                    : "Sharper 3D — costs fill rate. On restart";
    case F_VOL_MASTER: return "Scales everything — Enter to type";
    case F_VOL_MUSIC: return "BGM and CD audio — Enter to type";
    case F_VOL_SOUND: return "Sound effects only — Enter to type";
    case F_SPEED_GOVERNOR:
      return v ? "Drops speed in heavy scenes to keep sound clean"
               : "Speed stays put — sound may break up if it cannot keep up";
    case F_SPEED:
      return v <= 1 ? "1x is normal speed. 1 to 4" : "Faster game, music stays normal";
    case F_NATIVE_RATE:
      return v ? "Caps rendering at 59.94 FPS; game and audio keep selected speed"
               : "Renders every accelerated frame — much heavier at 4K";
    case F_FAST_LOADS:
      return v == 0   ? "Real drive timing"
             : v == 1 ? "Shorter loads — game speed unchanged"
                      : "Fastest — back off if a load stalls";
    default: return "";
  }
}

// Picks the hint by precedence: the editing help, then the reason a row is unavailable, then the
// hint of the current choice, then the row's general hint. May return null for an extension row
// without a hint, which text_w accepts.
const char* row_hint(int m, int r) {
  if (editing_row(m, r)) return kEditHint;
  const Builtin* b = builtin_row(m, r);
  const PsxVideoMenuRow* e = b ? nullptr : ext_row(m, r);
  if (!b && !e) return kUnavailable;
  // The row's own reason wins over its menu's, and a generic text covers the case where neither
  // was given.
  if (!menu_on(m) || (e && !e->enabled)) {
    if (e && e->disabled_hint) return e->disabled_hint;
    if (s_menu_disabled_hint[m]) return s_menu_disabled_hint[m];
    return kUnavailable;
  }
  if (e) {
    if (e->kind == X_OPTION && e->choice_hints && e->value >= 0 && e->value < e->choice_count &&
        e->choice_hints[e->value]) {
      return e->choice_hints[e->value];
    }
    return e->hint;  // may be null: no hint
  }
  return builtin_hint(b);
}

// Steps an option to its next choice and wraps at the end. Number and action rows are left alone.
// Extension rows get their callback only if the value changed, and s_change tells the front end to
// collect the settings.
void cycle_row(int m, int r) {
  if (!menu_on(m)) return;
  if (const Builtin* b = builtin_row(m, r)) {
    if (b->kind != K_OPTION) return;
    int32_t& v = field(b->field);
    switch (b->field) {
      case F_SCREEN:
      case F_VSYNC:
      // The inner part brings any stored value into 0..2 before stepping, since % keeps the sign
      // of a negative number. A value of 2 wraps to 0, and -1 counts as 2 and also becomes 0.
      case F_FAST_LOADS: v = (((v % 3) + 3) % 3 + 1) % 3; break;
      // Runs 1, 2, 3, 4 and back to 1. A value outside that range restarts at 1.
      case F_SUPERSAMPLING: v = (v >= 1 && v <= 3) ? v + 1 : 1; break;
      default: v = v == 0 ? 1 : 0; break;
    }
    s_change = 1;
    redraw_flag();
    return;
  }
  PsxVideoMenuRow* e = ext_row(m, r);
  // The choice_count test also protects the modulo below from dividing by zero.
  if (!e || !e->enabled || e->kind != X_OPTION || e->choice_count < 1) return;
  // Widened to 64 bits so that adding 1 cannot overflow. With 3 choices, value 2 gives 3 % 3 = 0.
  const int nv = static_cast<int>((static_cast<int64_t>(e->value) + 1) % e->choice_count);
  if (nv != e->value) {
    e->value = nv;
    if (e->on_change) e->on_change(nv);
    s_change = 1;
  }
  redraw_flag();
}

// ---------------------------------------------------------------- geometry

int R(float v) { return static_cast<int>(v + 0.5f); }

// Asks the font cache for the faces at the current unit. Fetch them anew for each pass and do not
// store them, because a later request can flush the cache and end their lifetime. Any of them may
// be null, which the helpers below measure as 0.
Faces faces() {
  const float u = s_unit;
  Faces f;
  f.semi = psx_ui_font_face(1, 10.0f * u);
  f.reg = psx_ui_font_face(0, 10.0f * u);
  f.hint = psx_ui_font_face(0, 8.8f * u);
  f.icon = psx_ui_font_face(2, 13.0f * u);
  return f;
}

int text_w(const PsxUiFontFace* face, const char* t) {
  return face && t ? psx_ui_font_text_w(face, t) : 0;
}
int ascent(const PsxUiFontFace* f) { return f ? psx_ui_font_ascent(f) : 0; }
int descent(const PsxUiFontFace* f) { return f ? psx_ui_font_descent(f) : 0; }

int bar_h() { return R(22.0f * s_unit); }

// Measures one icon, kExtraIcon, and reserves that width in every title, including the built-in
// ones. The 5-unit gap is added only when the icon has a width, so without an icon face the titles
// close up. cp holds up to four UTF-8 bytes and a NUL.
int icon_w(const Faces& f) {
  char cp[5];
  const int w = text_w(f.icon, psx_ui_font_utf8(kExtraIcon, cp));
  return w > 0 ? w + R(5.0f * s_unit) : 0;
}

const char* menu_title(int i) {
  if (i < kBuiltinMenus) return kMenuTitles[i];
  return s_menu_extra_title[i] ? s_menu_extra_title[i] : "";
}

// Icon and text with 11 units of margin on either side. title_x and hit_title both add up these
// widths, so a title is clicked where it is placed.
int title_w(const Faces& f, int i) {
  return 2 * R(11.0f * s_unit) + icon_w(f) + text_w(f.semi, menu_title(i));
}

// Titles start 7 units in and are one unit apart. hit_title walks the same sums, so a change to
// either number has to be made in both.
int title_x(const Faces& f, int i) {
  int x = R(7.0f * s_unit);
  for (int k = 0; k < i; ++k) x += title_w(f, k) + R(s_unit);
  return x;
}

// Top of a row in menu pixels. At unit 1 the first row is at 22 + 3 + 6 = 31 and the second at 50.
// Extension rows below built-in ones move down by 10 more, so the first one in Video, row 7, is at
// 31 + 133 + 10 = 174. Sizes are rounded one by one, so hit_row must use the same rounded row
// height.
int row_y(int m, int r) {
  const float u = s_unit;
  int y = bar_h() + R(3 * u) + R(6 * u) + r * R(19 * u);
  const int nb = builtin_count(m);
  if (nb > 0 && r >= nb) y += R(10 * u);
  return y;
}

bool menu_has_number(int m) {
  const int n = row_total(m);
  for (int r = 0; r < n; ++r) {
    if (row_kind(m, r) == K_NUMBER) return true;
  }
  return false;
}

// Sizes and places the panel of menu m. The width is that of the widest row or hint, at least 150
// units and at most the layout width. It is worked out afresh on each call, so mouse and drawing
// agree as long as both call it in the same state.
Panel panel_of(const Faces& f, int m) {
  const float u = s_unit;
  // Horizontal padding on both sides together: 2 * 9 + 2 * 6 = 30 pixels at unit 1.
  const int P = 2 * R(9 * u) + 2 * R(6 * u);
  const int n = row_total(m);
  int content = 0;
  for (int r = 0; r < n; ++r) {
    int w = text_w(f.semi, row_label(m, r)) + P;
    if (row_is_slider(m, r)) {
      // Reserves room for "100" and not for the current number, so the panel keeps its width while
      // the slider is dragged.
      w += text_w(f.semi, "100") + 2 * R(9 * u) + R(104 * u) + R(16 * u);
    } else {
      const char* v = row_value(m, r);
      if (v && *v) {
        w += text_w(f.semi, v) + R(16 * u);
        if (row_arrows(m, r)) w += R(16 * u) + 4 * R(3.5f * u);
      }
    }
    content = std::max(content, w);
    // Hints of all rows are measured, not just the selected one's, so moving the selection does
    // not resize the panel.
    content = std::max(content, text_w(f.hint, row_hint(m, r)) + P);
  }
  // Room for the editing help is kept in advance, so that starting digit entry does not widen the
  // panel under the pointer.
  if (menu_has_number(m)) content = std::max(content, text_w(f.hint, kEditHint) + P);
  Panel p;
  p.w = std::min(s_lw, std::max(R(150 * u), content));
  p.x = title_x(f, m);
  // A panel that would run past the right edge is moved left to end there. It was capped to the
  // layout width above, so its left edge stays on the canvas.
  if (p.x + p.w > s_lw) p.x = s_lw - p.w;
  if (p.x < 0) p.x = 0;
  p.y = bar_h() + R(3 * u);
  if (n > 0) {
    // row_y counts from the top of the canvas, so the bar height is taken off again. With a single
    // row at unit 1 this is 6 + 31 + 19 + 15 - 22 = 49.
    p.h = R(6 * u) + row_y(m, n - 1) + R(19 * u) + R(15 * u) - bar_h();
  } else {
    p.h = R(3 * u) + 2 * R(6 * u) + R(15 * u);
  }
  return p;
}

// Places the slider track from the panel's right edge, leaving room for a three-digit number. At
// unit 1, with the panel ending at 300 and "100" measuring 18, the track starts at 300 - 104 - 18
// - 18 = 160. slider_set_from_x uses the same rectangle to turn a position into a value.
Track track_of(const Faces& f, const Panel& p) {
  const float u = s_unit;
  Track t;
  t.w = R(104 * u);
  t.h = R(4 * u);
  t.x = p.x + p.w - t.w - text_w(f.semi, "100") - 2 * R(9 * u);
  // x and width are the same for all slider rows of the panel; the vertical place depends on the
  // row and is not set here.
  t.y = 0;
  return t;
}

// Returns the menu whose title is under the point, or -1, also for the gaps between titles.
// Disabled menus are reported too, so callers that open one test menu_on themselves.
int hit_title(const Faces& f, int x, int y) {
  if (y < 0 || y >= bar_h()) return -1;
  int tx = R(7.0f * s_unit);
  for (int i = 0; i < s_menu_total; ++i) {
    const int w = title_w(f, i);
    if (x >= tx && x < tx + w) return i;
    tx += w + R(s_unit);
  }
  return -1;
}

// Tests against the panel of the current menu and does not check that it is open; callers do.
// Padding and the space above the extension rows give -1, while disabled rows are returned like
// the others.
int hit_row(const Faces& f, int x, int y) {
  const Panel p = panel_of(f, s_menu);
  if (x < p.x || x >= p.x + p.w) return -1;
  const int rh = R(19 * s_unit);
  const int n = row_total(s_menu);
  for (int r = 0; r < n; ++r) {
    const int ry = row_y(s_menu, r);
    if (y >= ry && y < ry + rh) return r;
  }
  return -1;
}

// ---------------------------------------------------------------- interaction

void end_drag() {
  // Forgets the dragged row. Values set during the drag stay, since each step was stored as it
  // happened.
  if (s_drag_row >= 0) redraw_flag();
  s_drag_row = -1;
}

// Drops the typed digits and leaves the stored value as it was. Does nothing visible when no entry
// is running, so it can be called on every path that leaves a row.
void cancel_edit() {
  if (s_editing) redraw_flag();
  s_editing = 0;
  s_edit_len = 0;
  s_edit_buf[0] = 0;
}

void clear_hover() {
  s_hover_menu = s_hover_row = -1;
  s_hover_title = -1;
  redraw_flag();
}

// Closes the open panel but leaves the bar visible. Digits not yet confirmed are lost; callers
// that want them applied call commit_edit first.
void close_panel() {
  end_drag();
  cancel_edit();
  if (s_expanded) {
    s_expanded = 0;
    clear_hover();
  }
}

// Takes a 64-bit value so that callers can add or scale beyond the int range and still get the
// right limit.
int clamp_i(int64_t v, int lo, int hi) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, lo), hi));
}

// Applies the typed digits to the selected row and ends the entry. Typing 250 on Master stores
// 100. An empty entry changes nothing, and s_change is raised only when the clamped number differs
// from the stored one.
void commit_edit() {
  if (!s_editing) return;
  const int m = s_menu, r = s_item[m];
  int lo, hi;
  if (s_edit_len > 0 && num_range(m, r, &lo, &hi)) {
    const int v = clamp_i(atoll(s_edit_buf), lo, hi);
    if (v != num_get(m, r)) {
      num_set(m, r, v);
      s_change = 1;
    }
  }
  cancel_edit();
}

// Opens an empty entry on the selected row of the current menu, so the caller must set s_menu and
// s_item beforehand. The old value stays in force until commit_edit.
void start_edit() {
  s_editing = 1;
  s_edit_len = 0;
  s_edit_buf[0] = 0;
  redraw_flag();
}

// Moves the number being entered by d, starting from the typed digits or, if there are none, from
// the stored value. With Master at 100 and nothing typed, Down puts "99" in the buffer. The row
// itself changes only on commit.
void nudge_edit(int d) {
  const int m = s_menu, r = s_item[m];
  int lo, hi;
  if (!num_range(m, r, &lo, &hi)) return;
  const int64_t base = s_edit_len > 0 ? atoll(s_edit_buf) : num_get(m, r);
  const int v = clamp_i(base + d, lo, hi);
  s_edit_len = snprintf(s_edit_buf, sizeof s_edit_buf, "%d", v < 1 ? 0 : v);
  // snprintf returns the length the full text would have had. For a number of more than six digits
  // that is past the buffer, so the length is brought back to what was written.
  if (s_edit_len >= static_cast<int>(sizeof s_edit_buf)) s_edit_len = sizeof s_edit_buf - 1;
  redraw_flag();
}

// Appends one digit, up to six. The range is not enforced while typing, because a partial number
// may lie outside it; commit_edit clamps the result.
void type_digit(int d) {
  if (s_edit_len >= 6) return;
  int lo = 0, hi = 0;
  num_range(s_menu, s_item[s_menu], &lo, &hi);
  // A leading zero is refused where zero is out of range, as for Speed with its 1 to 4.
  if (s_edit_len == 0 && d == 0 && lo > 0) return;
  s_edit_buf[s_edit_len++] = static_cast<char>('0' + d);
  s_edit_buf[s_edit_len] = 0;
  redraw_flag();
}

// Runs an action row and closes the panel. Built-in actions only raise a request flag, which the
// front end later collects with the matching take function. "Close menu" has no case of its own,
// as closing is all it needs.
void run_action(int m, int r) {
  if (const Builtin* b = builtin_row(m, r)) {
    switch (b->action) {
      case A_DISC: s_req_disc = 1; break;
      case A_LAUNCHER: s_req_launcher = 1; break;
      case A_QUIT: s_req_quit = 1; break;
      case A_SAVESTATE: s_req_savestate = 1; break;
      case A_REWIND: s_req_rewind = 1; break;
      // Returns at once because hiding the bar already closes the panel and ends any drag or
      // entry.
      case A_HIDE_BAR: psx_video_menu_hide(); return;
      default: break;
    }
    close_panel();
    return;
  }
  PsxVideoMenuRow* e = ext_row(m, r);
  // The callback runs while the panel is still open; the panel closes after it returns.
  if (e && e->on_action) e->on_action();
  close_panel();
}

// What Enter and Space do. A number row opens digit entry even if it has a slider. start_edit
// works on the selection, so m and r must be the current menu and its selected row.
void activate(int m, int r) {
  if (!row_enabled(m, r)) return;
  switch (row_kind(m, r)) {
    case K_OPTION: cycle_row(m, r); break;
    case K_NUMBER: start_edit(); break;
    default: run_action(m, r); break;
  }
}

// Converts a pointer position into a value and stores it. Positions beyond either end of the track
// give the minimum or maximum, so a drag may leave the track.
void slider_set_from_x(const Faces& f, int m, int r, int x) {
  if (!menu_on(m) || !row_enabled(m, r) || row_kind(m, r) != K_NUMBER) return;
  int lo, hi;
  if (!num_range(m, r, &lo, &hi)) return;
  const Track t = track_of(f, panel_of(f, m));
  if (t.w < 2) return;
  // The ends of the track are inset by 6 units, so at unit 1 the range is spread over 104 - 12 =
  // 92 pixels. If the insets leave nothing, the whole track is used.
  const int k = R(6 * s_unit);
  int usable = t.w - 2 * k, offset = k;
  if (usable <= 0) usable = t.w - 1, offset = 0;
  // Adding half of usable rounds to the nearest step. For a 0 to 100 slider at unit 1, 46 pixels
  // past the inset gives (4600 + 46) / 92 = 50.
  const int64_t num = (static_cast<int64_t>(x) - t.x - offset) * (static_cast<int64_t>(hi) - lo) +
                      usable / 2;
  const int v = clamp_i(lo + num / usable, lo, hi);
  // Several pixels can map to one value; this test keeps a small movement from calling on_change
  // again with the same number.
  if (v != num_get(m, r)) {
    num_set(m, r, v);
    s_change = 1;
    redraw_flag();
  }
}

// Selects row 0 of the current menu when its selected row is disabled.
void fix_selection(int m) {
  // The row can have been disabled while another menu was open. Row 0 is taken without a check of
  // its own, which is enough because activate tests the row again.
  if (s_item[m] != 0 && !row_enabled(m, s_item[m])) s_item[m] = 0;
}

// Moves to the next enabled menu in direction dir, passing over disabled ones and wrapping at both
// ends. The last step comes back to the current menu, so it stays when it is the only enabled one.
// With none enabled nothing changes.
void switch_menu(int dir) {
  for (int step = 1; step <= s_menu_total; ++step) {
    // The second modulo handles a negative first result: from File with dir -1 and 7 menus, -1 % 7
    // is -1, and (-1 + 7) % 7 gives 6, the last menu.
    const int m = ((s_menu + dir * step) % s_menu_total + s_menu_total) % s_menu_total;
    if (!menu_on(m)) continue;
    // Drag and digit entry refer to rows of the old menu, so they end before s_menu changes.
    if (m != s_menu) end_drag(), cancel_edit();
    s_menu = m;
    s_expanded = 1;
    fix_selection(m);
    redraw_flag();
    return;
  }
}

// Moves the selection to the next enabled row, wrapping at both ends. At most n steps are tried,
// the last being the starting row, so the loop ends even if all rows are disabled.
void move_row(int dir) {
  const int m = s_menu, n = row_total(m);
  if (n <= 0) return;
  int r = s_item[m];
  for (int step = 0; step < n; ++step) {
    r = ((r + dir) % n + n) % n;
    if (row_enabled(m, r)) {
      s_item[m] = r;
      redraw_flag();
      return;
    }
  }
}

int digit_of(int key) {
  if (key >= SDLK_0 && key <= SDLK_9) return key - SDLK_0;
  if (key >= SDLK_KP_1 && key <= SDLK_KP_9) return key - SDLK_KP_1 + 1;
  // Handled apart because SDL places the keypad zero after nine and not before one.
  if (key == SDLK_KP_0) return 0;
  return -1;
}

// Shared first step of the three add functions. Returns the new row's id, or -1 for an unknown
// menu or a full registry. Label and hint are kept as pointers, so they must outlive the row.
int add_row(int menu, int kind, const char* label, const char* hint) {
  if (menu < 0 || menu >= s_menu_total || s_reg_count >= kMaxRows) return -1;
  PsxVideoMenuRow& e = s_reg[s_reg_count];
  e = PsxVideoMenuRow{};
  e.menu = menu;
  e.kind = kind;
  e.label = label;
  e.hint = hint;
  e.mark = -1;
  e.enabled = 1;
  redraw_flag();
  // The count grows only after the entry is filled in, and the old count is the new row's id.
  return s_reg_count++;
}

bool id_valid(int id) { return id >= 0 && id < s_reg_count; }

// The row's place in its menu, for digit entry and drag bookkeeping.
int row_of_id(int id) {
  // Reverse of reg_at: finds the display position of a registered row by walking its menu in
  // display order. id must be valid. The position changes when rows are added or reordered, so it
  // is looked up when needed and not stored.
  const int m = s_reg[id].menu;
  for (int n = 0;; ++n) {
    const int at = reg_at(m, n);
    if (at < 0) return -1;
    if (at == id) return builtin_count(m) + n;
  }
}

}  // namespace psx_video_menu_internal

using namespace psx_video_menu_internal;

extern "C" {

// ================================================================ state

void psx_video_menu_init(const PsxVideoMenuState* state) {
  // A null state keeps the settings already in s_state.
  if (state) s_state = *state;
  // True only until the large canvas has been allocated, so a repeated init does not allocate
  // again.
  if (s_canvas == s_canvas_fb.data()) {
    // 3840 x 2160 pixels of 4 bytes are about 33 MB, zeroed by calloc. If that fails, the built-in
    // buffer and its smaller capacity stay in use.
    auto* big = static_cast<uint32_t*>(calloc(size_t(kLargeW) * kLargeH, sizeof(uint32_t)));
    if (big) {
      s_canvas = big;
      s_cap_w = kLargeW;
      s_cap_h = kLargeH;
      // s_cv carries its own pixel pointer and must be rebuilt, or drawing would go on in the old
      // buffer.
      s_cv = PsxUiCanvas{s_canvas, s_lw, s_lh, 0, 0, 0, 0};
    }
  }
  // Follows the layout height: 480 gives 1.0 and 2160 gives 4.5. Lower layouts stay at 1.0.
  s_unit = std::clamp(s_lh / 480.0f, 1.0f, 8.0f);
  s_visible = 1;
  s_expanded = 0;
  s_menu = M_VIDEO;
  // Requests left from before the init are dropped, so the front end does not act on them.
  // Registered rows and added menus are kept.
  s_change = s_req_quit = s_req_launcher = s_req_savestate = s_req_rewind = s_req_disc = 0;
  s_drag_row = -1;
  s_editing = 0;
  s_edit_len = 0;
  s_edit_buf[0] = 0;
  s_hover_menu = s_hover_row = s_hover_title = -1;
  s_hover_gate = 0;
  for (int32_t& i : s_item) i = 0;
  redraw_flag();
}

// Hands out the settings once per change: reading clears the flag, even with a null out. Extension
// rows raise the same flag, so the record may come back with the same values as before.
int psx_video_menu_take_change(PsxVideoMenuState* out) {
  if (!s_change) return 0;
  s_change = 0;
  if (out) *out = s_state;
  return 1;
}

// Reads and clears a request, so each is reported once however often it was raised in between.
static int take(int* flag) {
  const int v = *flag;
  *flag = 0;
  return v;
}
int psx_video_menu_take_quit(void) { return take(&s_req_quit); }
int psx_video_menu_take_quit_to_launcher(void) { return take(&s_req_launcher); }
int psx_video_menu_take_savestate(void) { return take(&s_req_savestate); }
int psx_video_menu_take_rewind(void) { return take(&s_req_rewind); }
int psx_video_menu_take_pick_disc(void) { return take(&s_req_disc); }

void psx_video_menu_set_launcher_available(int available) {
  const int a = available != 0;
  if (a == s_launcher_available) return;
  s_launcher_available = a;
  // Without the launcher the File menu has one built-in row less. A selection at or beyond the new
  // built-in count goes back to the top.
  if (s_item[M_FILE] >= 3 + a) s_item[M_FILE] = 0;
  redraw_flag();
}

// Takes over a screen mode that was changed outside the menu. s_change is left alone, so the front
// end is not told about a change it reported itself. Values outside 0 to 2 are ignored.
void psx_video_menu_sync_screen(int value) {
  if (value < 0 || value > 2 || value == s_state.screen) return;
  s_state.screen = value;
  redraw_flag();
}

void psx_video_menu_sync_fast_loads(int value) {
  if (value < 0 || value > 2 || value == s_state.fast_loads) return;
  s_state.fast_loads = value;
  redraw_flag();
}

void psx_video_menu_note_change(void) {
  s_change = 1;
  redraw_flag();
}

// ================================================================ extension API

int psx_video_menu_add_menu(const char* title) {
  // Returns the new menu's number, the first being 7, or -1 for a null title or when the table is
  // full. The title pointer is kept, not copied.
  if (!title || s_menu_total >= kMaxMenus) return -1;
  const int m = s_menu_total++;
  s_menu_extra_title[m] = title;
  s_menu_enabled[m] = 1;
  s_item[m] = 0;
  redraw_flag();
  return m;
}

int psx_video_menu_add_option(int menu, const char* label, const char* hint,
                              const char* const* choices, int choice_count, const char* key,
                              int initial, void (*on_change)(int)) {
  // The new row starts with its initial choice, without a call to on_change. The choices array and
  // its strings stay with the caller and must outlive the row.
  const int id = add_row(menu, X_OPTION, label, hint);
  if (id < 0) return -1;
  PsxVideoMenuRow& e = s_reg[id];
  e.choices = choices;
  e.choice_count = choice_count;
  e.key = key;
  e.on_change = on_change;
  // An initial value outside the choices becomes 0. The same value is remembered as the target of
  // psx_video_menu_reset_row.
  e.default_value = e.value = initial >= 0 && initial < choice_count ? initial : 0;
  return id;
}

int psx_video_menu_add_number(int menu, const char* label, const char* hint, int min, int max,
                              int slider, const char* key, int initial,
                              void (*on_change)(int)) {
  const int id = add_row(menu, X_NUMBER, label, hint);
  if (id < 0) return -1;
  PsxVideoMenuRow& e = s_reg[id];
  e.min = min;
  e.max = max;
  e.slider = slider != 0;
  e.key = key;
  e.on_change = on_change;
  // The start value is brought into min..max, and the adjusted number is also the default that a
  // reset goes back to.
  e.default_value = e.value = initial < min ? min : std::min(initial, max);
  return id;
}

int psx_video_menu_add_action(int menu, const char* label, const char* hint,
                              void (*on_action)(void)) {
  const int id = add_row(menu, X_ACTION, label, hint);
  if (id >= 0) s_reg[id].on_action = on_action;
  return id;
}

void psx_video_menu_set_row_hints(int id, const char* const* hints) {
  if (!id_valid(id)) return;
  // The array is indexed by choice value, so it needs an entry for each choice. A null entry falls
  // back to the row's general hint.
  s_reg[id].choice_hints = hints;
  redraw_flag();
}

void psx_video_menu_set_row_mark(int id, int value) {
  if (!id_valid(id)) return;
  s_reg[id].mark = value;
  redraw_flag();
}

// Rows with a larger key are shown further down their menu. Only the place on screen changes; the
// id stays valid.
void psx_video_menu_set_row_order(int id, int order) {
  if (!id_valid(id)) return;
  s_reg[id].order = order;
  redraw_flag();
}

// Enables or disables a row but keeps its value. The hint pointer replaces the earlier one, also
// when it is null.
void psx_video_menu_set_row_enabled(int id, int enabled, const char* disabled_hint) {
  if (!id_valid(id)) return;
  PsxVideoMenuRow& e = s_reg[id];
  e.enabled = enabled != 0;
  e.disabled_hint = disabled_hint;
  // A row that is disabled while being edited or dragged must let go at once, or later keys and
  // mouse moves would still reach it. s_item and s_drag_row hold display positions, hence the
  // conversion from the id.
  if (!e.enabled && s_editing && e.menu == s_menu && row_of_id(id) == s_item[s_menu]) {
    cancel_edit();
  }
  if (!e.enabled && s_drag_row >= 0 && e.menu == s_menu && row_of_id(id) == s_drag_row) {
    end_drag();
  }
  redraw_flag();
}

void psx_video_menu_set_menu_enabled(int menu, int enabled, const char* disabled_hint) {
  if (!menu_valid(menu)) return;
  s_menu_enabled[menu] = enabled != 0;
  s_menu_disabled_hint[menu] = disabled_hint;
  // Closing the panel also ends a drag or digit entry in the menu that is being disabled.
  if (!enabled && menu == s_menu) close_panel();
  redraw_flag();
}

int psx_video_menu_menu_enabled(int menu) { return menu_on(menu) ? 1 : 0; }

int psx_video_menu_row_enabled(int id) {
  return id_valid(id) && s_reg[id].enabled && menu_on(s_reg[id].menu) ? 1 : 0;
}

int psx_video_menu_row_count(void) { return s_reg_count; }

// Returns 0 for an unknown id. Each output may be null if it is not wanted, and the kind reported
// is the registry's X_ kind.
int psx_video_menu_row_info(int id, int* menu, int* kind, const char** key, const char** label) {
  if (!id_valid(id)) return 0;
  if (menu) *menu = s_reg[id].menu;
  if (kind) *kind = s_reg[id].kind;
  if (key) *key = s_reg[id].key;
  if (label) *label = s_reg[id].label;
  return 1;
}

// n counts extension rows only, in display order, so 0 is the first row after the built-in ones.
int psx_video_menu_menu_row_label(int menu, int n, const char** label) {
  if (!menu_valid(menu)) return 0;
  const int id = reg_at(menu, n);
  if (id < 0) return 0;
  if (label) *label = s_reg[id].label;
  return 1;
}

int psx_video_menu_get_row(int id) { return id_valid(id) ? s_reg[id].value : 0; }

// Sets a row from program code. Disabled rows and actions are ignored, numbers are clamped, and an
// option outside its choices is refused. s_change is not raised; psx_video_menu_note_change does
// that separately.
void psx_video_menu_set_row(int id, int value) {
  if (!psx_video_menu_row_enabled(id)) return;
  PsxVideoMenuRow& e = s_reg[id];
  if (e.kind == X_NUMBER) {
    value = clamp_i(value, e.min, e.max);
  } else if (e.kind == X_OPTION) {
    if (value < 0 || value >= e.choice_count) return;
  } else {
    return;
  }
  // Stops here when nothing changes, so an on_change that sets its own row to the same value does
  // not call itself again.
  if (value == e.value) return;
  e.value = value;
  if (e.on_change) e.on_change(value);
  redraw_flag();
}

// Returns 1 if the row was away from its default and 0 if there was nothing to reset. A disabled
// row still reports 1 but keeps its value, as the reset itself is done on enabled rows only.
int psx_video_menu_reset_row(int id) {
  if (!id_valid(id)) return 0;
  PsxVideoMenuRow& e = s_reg[id];
  if (e.kind == X_ACTION || e.value == e.default_value) return 0;
  if (psx_video_menu_row_enabled(id)) {
    bool usable = false;
    int d = e.default_value;
    if (e.kind == X_NUMBER) {
      d = clamp_i(d, e.min, e.max);
      usable = d != e.value;
    } else {
      usable = d >= 0 && d < e.choice_count;
    }
    if (usable) {
      e.value = d;
      if (e.on_change) e.on_change(d);
      redraw_flag();
    }
  }
  return 1;
}

// ================================================================ keys and mouse

void psx_video_menu_toggle(void) {
  // Shows the bar with its panel open, or hides both. Any drag or digit entry ends first, and
  // unconfirmed digits are dropped.
  cancel_edit();
  end_drag();
  // The current menu may have been disabled since it was last open; the first enabled one takes
  // its place.
  if (!menu_on(s_menu)) {
    for (int m = 0; m < s_menu_total; ++m) {
      if (menu_on(m)) {
        s_menu = m;
        break;
      }
    }
  }
  clear_hover();
  s_visible = !s_visible;
  s_expanded = s_visible;
  redraw_flag();
}

void psx_video_menu_hide(void) {
  end_drag();
  cancel_edit();
  s_visible = 0;
  s_expanded = 0;
  clear_hover();
}

void psx_video_menu_collapse(void) { close_panel(); }

// Returns whether a panel was open, so the caller can tell if the call had anything to close.
int psx_video_menu_close(void) {
  const int was = s_expanded;
  close_panel();
  return was;
}

void psx_video_menu_quiet(void) {
  // This must come before end_drag, which resets s_drag_row. During a drag the highlight is left
  // as it is.
  if (s_drag_row < 0) {
    s_hover_title = -1;
    s_hover_menu = s_hover_row = -1;
  }
  end_drag();
  cancel_edit();
  s_expanded = 0;
  // Without the gate, a pointer still resting on a title would open the panel again after the rest
  // time.
  s_hover_gate = 1;
  redraw_flag();
}

int psx_video_menu_is_open(void) { return s_expanded; }
int psx_video_menu_is_visible(void) { return s_visible; }

// Returns 1 when the key was used. An open panel claims every key, including those it has no
// action for, so they do not reach the game.
int psx_video_menu_handle_key(int key) {
  if (!s_expanded) return 0;
  // During digit entry the arrows change the number instead of moving the selection: Up and Down
  // by 1, Right and Left by 100.
  if (s_editing) {
    const int d = digit_of(key);
    if (d >= 0) {
      type_digit(d);
    } else if (key == SDLK_BACKSPACE || key == SDLK_DELETE) {
      if (s_edit_len > 0) s_edit_buf[--s_edit_len] = 0, redraw_flag();
    } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
      commit_edit();
    } else if (key == SDLK_ESCAPE) {
      cancel_edit();
    } else if (key == SDLK_UP) {
      nudge_edit(1);
    } else if (key == SDLK_DOWN) {
      nudge_edit(-1);
    } else if (key == SDLK_RIGHT) {
      nudge_edit(100);
    } else if (key == SDLK_LEFT) {
      nudge_edit(-100);
    }
    return 1;
  }
  switch (key) {
    case SDLK_RETURN:
    case SDLK_SPACE:
    case SDLK_KP_ENTER: activate(s_menu, s_item[s_menu]); break;
    case SDLK_ESCAPE:
      end_drag();
      s_expanded = 0;
      redraw_flag();
      break;
    case SDLK_RIGHT: switch_menu(1); break;
    case SDLK_LEFT: switch_menu(-1); break;
    case SDLK_DOWN: move_row(1); break;
    case SDLK_UP: move_row(-1); break;
    default: break;
  }
  return 1;
}

// Updates the highlight, and either drives a slider, switches between open menus or starts the
// rest timer. Opening a menu by resting on its title is left to psx_video_menu_tick.
void psx_video_menu_mouse_move(int x, int y) {
  if (!s_visible) return;
  x /= s_ui, y /= s_ui;
  const Faces f = faces();
  // A drag comes first, and y is ignored, so the pointer may slip off the row without losing the
  // slider.
  if (s_drag_row >= 0) {
    slider_set_from_x(f, s_menu, s_drag_row, x);
    return;
  }
  const int hm = s_hover_menu, hr = s_hover_row;
  const int t = hit_title(f, x, y);
  if (t >= 0) {
    s_hover_menu = t;
    s_hover_row = -1;
    if (s_expanded) {
      // With a panel already open, moving onto another title switches to it without any rest time.
      if (t != s_menu) {
        cancel_edit();
        s_menu = t;
        redraw_flag();
      }
    } else if (!s_hover_gate && t != s_hover_title) {
      // Reached only when the title differs from the last one, so moving about within one title
      // does not restart the timer.
      s_hover_title = t;
      s_hover_title_ms = s_now_ms;
    } else if (s_hover_gate) {
      s_hover_title = -1;
    }
  } else {
    // Leaving the titles lifts the gate, so the next rest on a title counts again.
    s_hover_gate = 0;
    s_hover_title = -1;
    if (s_expanded) {
      const int r = hit_row(f, x, y);
      s_hover_menu = r >= 0 ? s_menu : -1;
      s_hover_row = r;
    } else {
      s_hover_menu = s_hover_row = -1;
    }
  }
  if (hm != s_hover_menu || hr != s_hover_row) redraw_flag();
}

// Returns 1 when the menu used the click and 0 when the caller may pass it on. Titles are tested
// first, then the rows of the open panel.
int psx_video_menu_mouse_click(int x, int y) {
  if (!s_visible) return 0;
  x /= s_ui, y /= s_ui;
  const Faces f = faces();
  const int t = hit_title(f, x, y);
  if (t >= 0) {
    if (menu_on(t)) {
      // Clicking a title applies the typed digits. This has to happen before close_panel, which
      // would discard them, and before s_menu changes, because the entry belongs to the current
      // menu.
      commit_edit();
      if (t == s_menu && s_expanded) {
        close_panel();
      } else {
        end_drag();
        s_menu = t;
        s_expanded = 1;
      }
    } else {
      end_drag();
      cancel_edit();
      s_expanded = 0;
      s_hover_menu = t;
    }
    redraw_flag();
    return 1;
  }
  if (!s_expanded) return 0;
  const int r = hit_row(f, x, y);
  // A click outside the rows closes the panel and is still reported as unused.
  if (r < 0) {
    close_panel();
    return 0;
  }
  const int m = s_menu;
  if (!row_enabled(m, r)) {
    // A disabled row can be selected but is not run.
    s_item[m] = r;
    redraw_flag();
    return 1;
  }
  // Must come before s_item changes: commit_edit writes to the selected row and would otherwise
  // put the digits into the row just clicked.
  if (s_editing && r != s_item[m]) commit_edit();
  s_item[m] = r;
  redraw_flag();
  if (row_is_slider(m, r) && !s_editing) {
    const Track tr = track_of(f, panel_of(f, m));
    // Four pixels of tolerance at each end make the extreme values easier to hit. A click
    // elsewhere on a slider row only selects it.
    if (x >= tr.x - 4 && x <= tr.x + tr.w + 4) {
      s_drag_row = r;
      // The value jumps to the clicked place at once, and later movement continues from there
      // until the button is released.
      slider_set_from_x(f, m, r, x);
    }
    return 1;
  }
  switch (row_kind(m, r)) {
    case K_ACTION: run_action(m, r); break;
    case K_OPTION: cycle_row(m, r); break;
    default:
      // A second click on the number being edited keeps the digits typed so far.
      if (!s_editing) start_edit();
      break;
  }
  return 1;
}

void psx_video_menu_mouse_release(void) { end_drag(); }

void psx_video_menu_mouse_leave(void) {
  // A drag goes on while the pointer is outside the window; the release ends it.
  if (s_drag_row >= 0) return;
  s_hover_title = -1;
  if (s_hover_menu >= 0 || s_hover_row >= 0) {
    s_hover_menu = s_hover_row = -1;
    redraw_flag();
  }
}

// Must be called regularly, as it supplies the clock for the rest timer and opens a menu after the
// pointer has rested on its title for 350 ms.
void psx_video_menu_tick(uint32_t now_ms) {
  s_now_ms = now_ms;
  if (!s_visible || s_expanded || s_hover_title < 0) return;
  // Unsigned subtraction gives the right span even when the counter wraps: from 0xFFFFFF00 to 0x60
  // it is 352 ms.
  if (now_ms - s_hover_title_ms < 350u) return;
  s_menu = s_hover_title;
  s_expanded = 1;
  s_hover_menu = s_hover_title;
  s_hover_row = -1;
  // Cleared so that the same rest cannot open the menu a second time.
  s_hover_title = -1;
  redraw_flag();
}

}  // extern "C"
