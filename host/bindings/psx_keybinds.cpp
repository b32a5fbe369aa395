// Keyboard pad binds: the binding rows, name resolution, the file and the
// readers the pad sampler uses.
#include "host/bindings/psx_keybinds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/atomic_file.h"
#include "host/bindings/keybinds_text.h"
#include "host/platform/sdl_compat.h"

namespace {

// The position of a row in kInputs is the input index used by all the binding arrays and the
// public functions. mask is the bit the input clears in the active-low pad word, 0 for the stick
// halves; def is an SDL scancode, 0 for none.
struct Input {
  const char* name;
  const char* label;
  uint16_t mask;
  int def;
};

// Row order matters to the readers: rows 0..3 are the d-pad, rows 0..15 the inputs with a pad bit,
// and rows 16..23 must line up with LS_UP..RS_RIGHT. The file is matched by name instead. The
// arrow keys are the default of both the d-pad and the left stick, so 82 held drives up and ls_up
// together.
constexpr Input kInputs[PSX_KEYBIND_INPUTS] = {
    {"up", "Up", 0x0010, 82},
    {"down", "Down", 0x0040, 81},
    {"left", "Left", 0x0080, 80},
    {"right", "Right", 0x0020, 79},
    {"cross", "Cross (X)", 0x4000, 27},
    {"circle", "Circle (O)", 0x2000, 22},
    {"square", "Square", 0x8000, 29},
    {"triangle", "Triangle", 0x1000, 4},
    {"l1", "L1", 0x0400, 20},
    {"r1", "R1", 0x0800, 26},
    {"l2", "L2", 0x0100, 8},
    {"r2", "R2", 0x0200, 21},
    {"l3", "L3 (stick)", 0x0002, 23},
    {"r3", "R3 (stick)", 0x0004, 28},
    {"start", "Start", 0x0008, 40},
    {"select", "Select", 0x0001, 229},
    {"ls_up", "L-Stick Up", 0, 82},
    {"ls_down", "L-Stick Down", 0, 81},
    {"ls_left", "L-Stick Left", 0, 80},
    {"ls_right", "L-Stick Right", 0, 79},
    {"rs_up", "R-Stick Up", 0, 0},
    {"rs_down", "R-Stick Down", 0, 0},
    {"rs_left", "R-Stick Left", 0, 0},
    {"rs_right", "R-Stick Right", 0, 0},
};

enum { LS_UP = 16, LS_DOWN, LS_LEFT, LS_RIGHT, RS_UP, RS_DOWN, RS_LEFT, RS_RIGHT };

struct Rows {
  int v[PSX_KEYBIND_PLAYERS][PSX_KEYBIND_INPUTS];
};
// Being constexpr, this fills s_primary before any code runs, so the readers have working binds
// even ahead of psx_keybinds_init.
constexpr Rows default_rows() {
  Rows r{};
  for (auto& row : r.v)
    for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i) row[i] = kInputs[i].def;
  return r;
}
Rows s_primary = default_rows();
auto& s_binds = s_primary.v;
int s_alt_binds[PSX_KEYBIND_PLAYERS][PSX_KEYBIND_INPUTS] = {};
// Empty until psx_keybinds_init derives it; a save before that falls back to keybinds.ini in the
// working directory.
char s_ini_path[1024] = "";

bool player_ok(int player) { return player >= 1 && player <= PSX_KEYBIND_PLAYERS; }
bool index_ok(int i) { return i >= 0 && i < PSX_KEYBIND_INPUTS; }

// p is the zero-based row. Alternates are left alone, so a caller that wants them gone clears them
// itself.
void default_row(int p) {
  for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i) s_binds[p][i] = kInputs[i].def;
}

// Mouse values map to bits 0..4 of the button mask: 515 tests bit 2. Scancodes index state
// directly, so it must hold 512 entries, as SDL's keyboard array does. 0 and 512 match neither
// range and are never held.
bool held(const uint8_t* state, uint32_t mouse, int v) {
  if (v >= 513 && v <= 517) return (mouse >> (v - 513)) & 1u;
  if (v >= 1 && v <= 511) return state[v] != 0;
  return false;
}

bool input_held(const uint8_t* state, uint32_t mouse, int p, int i) {
  return held(state, mouse, s_binds[p][i]) || held(state, mouse, s_alt_binds[p][i]);
}

// Mouse buttons are read once per call, and only when some binding uses one.
uint32_t mouse_for(int p) {
  for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i)
    if (s_binds[p][i] >= 513 || s_alt_binds[p][i] >= 513) return psx_sdl_mouse_buttons();
  return 0;
}

void derive_path(const char* arg) {
  if (!arg || !*arg) {
    snprintf(s_ini_path, sizeof s_ini_path, "keybinds.ini");
    return;
  }
  // A last component without a dot counts as a folder and one with a dot as a file whose folder is
  // used: "cfg" and "cfg/pad.ini" both give "cfg/keybinds.ini", while "pad.ini" gives plain
  // "keybinds.ini". arg is not empty here, so a.size() - 1 cannot wrap round and equal npos.
  const std::string a = arg;
  const size_t sep = a.find_last_of("/\\");
  std::string folder;
  if (sep == a.size() - 1) {
    folder = a;
  } else {
    const std::string last = sep == std::string::npos ? a : a.substr(sep + 1);
    if (last.find('.') == std::string::npos) folder = a + "/";
    else if (sep != std::string::npos) folder = a.substr(0, sep + 1);
  }
  if (folder.size() > 1023) folder.resize(1023);
  snprintf(s_ini_path, sizeof s_ini_path, "%s%s", folder.c_str(), "keybinds.ini");
}

// Builds the whole text in memory and hands it over in one call. Sections are numbered from 1, so
// row 0 goes out as [player1]. A failed write returns without a message and leaves the binds in
// memory as they were.
void write_file() {
  std::string text = psx_keybinds_header_text;
  char line[256];
  for (int p = 0; p < PSX_KEYBIND_PLAYERS; ++p) {
    snprintf(line, sizeof line, "[player%d]\n", p + 1);
    text += line;
    for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i)
      text += keybinds_text_line(kInputs[i].name, s_binds[p][i], s_alt_binds[p][i]) + "\n";
    text += "\n";
  }
  if (!TarnwheelV4::write_file_atomically(s_ini_path, text)) return;
  printf("[Keybinds] Wrote %s\n", s_ini_path);
  fflush(stdout);
}

void load_file() {
  std::error_code ec;
  const auto st = std::filesystem::status(s_ini_path, ec);
  // Only a definite "not found" creates the file. Other status errors give a different type and
  // end in the branch below, so a file that exists but cannot be examined is not overwritten.
  if (st.type() == std::filesystem::file_type::not_found) {
    write_file();
    return;
  }
  std::ifstream in(s_ini_path);
  if (!in || st.type() != std::filesystem::file_type::regular) {
    // Someone's file we cannot read: keep it, play with what is in memory.
    fprintf(stderr, "[Keybinds] Could not read %s; keeping it and using the current binds\n",
            s_ini_path);
    fflush(stderr);
    return;
  }
  // Binding lines ahead of the first section have no row to go to and are dropped while this is
  // negative.
  int player = -1;
  std::string raw;
  while (std::getline(in, raw)) {
    const KeybindsLine line = keybinds_text_parse(raw);
    if (line.kind == KeybindsLine::section) player = line.player;
    if (line.kind != KeybindsLine::binding || player < 0) continue;
    // Key names must match exactly and unknown ones are ignored. A line replaces both bindings of
    // its input, so the last of two duplicates wins; inputs the file does not mention keep their
    // value in memory.
    for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i) {
      if (line.key != kInputs[i].name) continue;
      s_binds[player][i] = line.main;
      s_alt_binds[player][i] = line.alt;
      break;
    }
  }
  // A row left without a single primary binding gets the default primaries back. Alternates
  // neither count in this test nor change.
  for (int p = 0; p < PSX_KEYBIND_PLAYERS; ++p) {
    bool any = false;
    for (int i = 0; i < PSX_KEYBIND_INPUTS; ++i) any |= s_binds[p][i] != 0;
    if (!any) default_row(p);
  }
  printf("[Keybinds] Loaded %s\n", s_ini_path);
  fflush(stdout);
}

}  // namespace

extern "C" {

const char* const psx_keybinds_header_text =
    "# Tarnwheel Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

void psx_keybinds_init(const char* dir_or_file) {
  derive_path(dir_or_file);
  load_file();
}

void psx_keybinds_save(void) {
  if (!s_ini_path[0]) snprintf(s_ini_path, sizeof s_ini_path, "keybinds.ini");
  write_file();
}

// Starts from all ones and clears the bit of each held input: cross and start together give
// 0xFFFFBFF7. The upper 16 bits stay set because the masks are 16 bits wide.
int psx_keybinds_pad_word(const uint8_t* state, int player) {
  if (!state || !player_ok(player)) return static_cast<int>(0xFFFFFFFFu);
  const int p = player - 1;
  const uint32_t mouse = mouse_for(p);
  uint32_t word = 0xFFFFFFFFu;
  for (int i = 0; i < 16; ++i)
    if (input_held(state, mouse, p, i)) word &= ~static_cast<uint32_t>(kInputs[i].mask);
  return static_cast<int>(word);
}

// Bytes 0 and 1 are left x and y, 2 and 3 right x and y. The caller must fill out first, since an
// axis with no held key keeps its byte. Later rows of kOrder overwrite earlier ones, so left and
// right held together give 255.
void psx_keybinds_sticks(const uint8_t* state, int player, uint8_t out[4]) {
  if (!state || !out || !player_ok(player)) return;
  const int p = player - 1;
  const uint32_t mouse = mouse_for(p);
  static constexpr struct {
    int input, byte;
    uint8_t value;
  } kOrder[] = {{LS_LEFT, 0, 0},  {LS_RIGHT, 0, 255}, {LS_UP, 1, 0},  {LS_DOWN, 1, 255},
                {RS_LEFT, 2, 0},  {RS_RIGHT, 2, 255}, {RS_UP, 3, 0},  {RS_DOWN, 3, 255}};
  for (const auto& o : kOrder)
    if (input_held(state, mouse, p, o.input)) out[o.byte] = o.value;
}

int psx_keybinds_dpad_active(const uint8_t* state, int player) {
  if (!state || !player_ok(player)) return 0;
  const int p = player - 1;
  const uint32_t mouse = mouse_for(p);
  for (int i = 0; i < 4; ++i)
    if (input_held(state, mouse, p, i)) return 1;
  return 0;
}

// Hands out the live primary array with zero-based rows, where the other functions take players
// from 1. Writing through it bypasses the duplicate clearing of the setters.
int (*psx_keybinds_get(void))[PSX_KEYBIND_INPUTS] { return s_binds; }
int psx_keybinds_button_count(void) { return PSX_KEYBIND_INPUTS; }
const char* psx_keybinds_button_name(int i) { return index_ok(i) ? kInputs[i].name : "?"; }
const char* psx_keybinds_button_label(int i) { return index_ok(i) ? kInputs[i].label : "?"; }

int psx_keybinds_get_button(int player, int i) {
  return player_ok(player) && index_ok(i) ? s_binds[player - 1][i] : 0;
}

// Moves a key rather than copying it: the value is removed from the player's other primaries and
// from all that player's alternates, including the one of i. Giving 27 to start leaves cross at 0.
// Other players' rows are untouched, 0 simply unbinds, and nothing reaches the file until
// psx_keybinds_save.
void psx_keybinds_set_button(int player, int i, int value) {
  if (!player_ok(player) || !index_ok(i)) return;
  const int p = player - 1;
  if (value != 0)
    for (int j = 0; j < PSX_KEYBIND_INPUTS; ++j) {
      if (j != i && s_binds[p][j] == value) s_binds[p][j] = 0;
      if (s_alt_binds[p][j] == value) s_alt_binds[p][j] = 0;
    }
  s_binds[p][i] = value;
}

int psx_keybinds_get_button_alt(int player, int i) {
  if (!index_ok(i)) return 0;
  return s_alt_binds[player_ok(player) ? player - 1 : 0][i];
}

// Mirror of the primary setter: the value is also taken from the primary of i itself, so one key
// never fills both slots of an input.
void psx_keybinds_set_button_alt(int player, int i, int value) {
  if (!index_ok(i)) return;
  if (!player_ok(player)) {
    s_alt_binds[0][i] = value;
    return;
  }
  const int p = player - 1;
  if (value != 0)
    for (int j = 0; j < PSX_KEYBIND_INPUTS; ++j) {
      if (s_binds[p][j] == value) s_binds[p][j] = 0;
      if (j != i && s_alt_binds[p][j] == value) s_alt_binds[p][j] = 0;
    }
  s_alt_binds[p][i] = value;
}

void psx_keybinds_reset_player(int player) {
  if (!player_ok(player)) return;
  default_row(player - 1);
  for (int& v : s_alt_binds[player - 1]) v = 0;
}

}  // extern "C"
