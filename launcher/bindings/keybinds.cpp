// Generic keybinds store. State owned: the 2 x 16 binding table (defaults at
// start), the file path (empty until the first init or save) and whether that
// file was found unreadable. Invariant: a file that exists but could not be
// read is never replaced.
#include "launcher/bindings/keybinds.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "config/atomic_file.h"
#include "host/platform/sdl_compat.h"
#include "launcher/bindings/launcher_ini.h"

namespace {

// Holds key bindings for two players in one table and turns it into an ini text and back. Init
// works out the file's path and then either writes the table there or reads the file over it.
// Setters and resets change memory only, so a save call must follow to keep them. The poll
// function turns a keyboard state array into a button mask straight from the same table, so a
// change takes effect there at once, saved or not.
constexpr const char* kButtons[VANTLEUI_KEYBIND_BUTTONS] = {
    "a", "b", "x", "y", "l", "r", "start", "select", "up", "down", "left", "right", "l2", "r2", "l3", "r3",
};

// In the order of kButtons; 0 leaves the last two buttons, l3 and r3, unbound.
constexpr int s_default_binds[VANTLEUI_KEYBIND_BUTTONS] = {
    27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0,
};

// SNES shift order, four bits down: the mask bit of each of the first 12
// buttons.
constexpr int kMaskBit[12] = {3, 11, 2, 10, 1, 0, 8, 9, 7, 6, 5, 4};

// Starts each written file. Its lines begin with "#" or are empty, so read_file skips them when
// the file comes back.
constexpr char kHeader[] =
    "# Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
    "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

// Wraps the array because a function cannot return a bare one, which default_table needs to do.
struct Table {
  int v[2][VANTLEUI_KEYBIND_BUTTONS];
};
constexpr Table default_table() {
  Table t{};
  for (auto& row : t.v)
    for (int b = 0; b < VANTLEUI_KEYBIND_BUTTONS; ++b) row[b] = s_default_binds[b];
  return t;
}
// Filled from the start, so getters and the poll function work before init is called.
Table s_table = default_table();
auto& s_binds = s_table.v;
char s_ini_path[512] = "";
bool s_unreadable = false;  // the file at s_ini_path exists but was not read

int row(int player) { return player == 2 ? 1 : 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// SDL's own names come first, the aliases second and without regard to case. The cut to 31
// characters cannot make a false match, as the longest alias has nine.
int name_to_code(const std::string& name) {
  if (name.empty()) return 0;
  const int sc = psx_sdl_scancode_from_name(name.c_str());
  if (sc != 0) return sc;
  std::string n = name.substr(0, 31);
  for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static constexpr struct {
    const char* name;
    int code;
  } kTable[] = {
      {"enter", 40},  {"return", 40}, {"tab", 43},   {"space", 44},       {"lshift", 225},  {"rshift", 229},
      {"lctrl", 224}, {"rctrl", 228}, {"backslash", 49}, {"escape", 41}, {"esc", 41}, {"backspace", 42},
  };
  for (const auto& e : kTable)
    if (n == e.name) return e.code;
  return 0;
}

// Writes over the table without resetting it: a button the file leaves out keeps its present code.
// Button names are matched in any case, section names only in lower case.
void read_file(std::string_view text) {
  int player = -1;
  for (std::string_view raw : launcher_text_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string_view name = line.substr(1);
      name = name.substr(0, name.find(']'));
      player = name == "player1" ? 0 : name == "player2" ? 1 : -1;
      continue;
    }
    // Splits at the first "=", so a key that is itself named "=" can stand as the value: "a = ="
    // gives "=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || player < 0) continue;
    std::string key(trim(line.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (int b = 0; b < VANTLEUI_KEYBIND_BUTTONS; ++b)
      if (key == kButtons[b]) {
        // An unknown name stores 0 and so unbinds the button. When a button is listed twice, the
        // later line wins.
        s_binds[player][b] = name_to_code(std::string(trim(line.substr(eq + 1))));
        break;
      }
  }
}

// 1 when written.
int write_file() {
  // Checked here, so both callers, init and save, are covered.
  if (s_unreadable) return 0;
  // The text is built afresh from header and table; lines a user added to the old file are not
  // carried over.
  std::string text = kHeader;
  char line[128];
  for (int p = 0; p < 2; ++p) {
    snprintf(line, sizeof line, "[%s]\n", p == 0 ? "player1" : "player2");
    text += line;
    for (int b = 0; b < VANTLEUI_KEYBIND_BUTTONS; ++b) {
      const char* n = psx_sdl_scancode_name(s_binds[p][b]);
      // A code without a name is written as "None", which name_to_code turns back into 0.
      snprintf(line, sizeof line, "%-7s = %s\n", kButtons[b], n && *n ? n : "None");
      text += line;
    }
    text += "\n";
  }
  if (!TarnwheelV4::write_file_atomically(s_ini_path, text)) return 0;
  printf("[Keybinds] Wrote %s\n", s_ini_path);
  fflush(stdout);
  return 1;
}

}  // namespace

extern "C" {

int vantleui_keybinds_scancode_from_name(const char* name) { return name ? name_to_code(name) : 0; }

void vantleui_keybinds_init(const char* path) {
  std::string p = "keybinds.ini";
  if (path) {
    // Finds the last separator of either style. For "cfg/game.ini" it is at index 3, four
    // characters are kept, and the result is "cfg/keybinds.ini". A bare file name has none and
    // means the working folder.
    const char* sep = nullptr;
    for (const char* c = path; *c; ++c)
      if (*c == '/' || *c == '\\') sep = c;
    if (sep) {
      p = std::string(path, static_cast<size_t>(sep - path + 1)) + "keybinds.ini";
      // A cut path would name another file.
      if (p.size() >= sizeof s_ini_path) return;
    }
  }
  snprintf(s_ini_path, sizeof s_ini_path, "%s", p.c_str());
  // Belongs to the previous path, so it must be cleared before the new file is read.
  s_unreadable = false;
  std::string text;
  switch (launcher_file_read(s_ini_path, text)) {
    case LauncherFileRead::missing:
      // Puts out the table as it stands, which is the defaults unless something was set earlier.
      write_file();
      break;
    case LauncherFileRead::ok:
      read_file(text);
      printf("[Keybinds] Loaded %s\n", s_ini_path);
      fflush(stdout);
      break;
    case LauncherFileRead::unreadable:
      s_unreadable = true;
      break;
  }
}

// Hands out the live table, not a copy: writes through the pointer change the bindings.
int (*vantleui_keybinds_get(void))[VANTLEUI_KEYBIND_BUTTONS] { return s_binds; }

int vantleui_keybinds_button_count(void) { return VANTLEUI_KEYBIND_BUTTONS; }

const char* vantleui_keybinds_button_name(int button) {
  return button >= 0 && button < VANTLEUI_KEYBIND_BUTTONS ? kButtons[button] : "?";
}

int vantleui_keybinds_get_button(int player, int button) {
  return button >= 0 && button < VANTLEUI_KEYBIND_BUTTONS ? s_binds[row(player)][button] : 0;
}

void vantleui_keybinds_set_button(int player, int button, int code) {
  if (button >= 0 && button < VANTLEUI_KEYBIND_BUTTONS) s_binds[row(player)][button] = code;
}

void vantleui_keybinds_reset_player(int player) {
  for (int b = 0; b < VANTLEUI_KEYBIND_BUTTONS; ++b) s_binds[row(player)][b] = s_default_binds[b];
}

void vantleui_keybinds_save(void) {
  // Reached when no init has set a path; the file then goes into the working folder.
  if (!s_ini_path[0]) snprintf(s_ini_path, sizeof s_ini_path, "keybinds.ini");
  write_file();
}

// Takes the first 12 buttons only. The array needs 512 entries, and codes outside 1 to 511 are
// passed over since the setter stores any number. With a (bit 3) and start (bit 8) held, the mask
// is 8 + 256 = 264.
int vantleui_keybinds_read_player(const uint8_t* state, int player) {
  if (!state) return 0;
  int mask = 0;
  const int* r = s_binds[row(player)];
  for (int b = 0; b < 12; ++b)
    if (r[b] > 0 && r[b] < 512 && state[r[b]]) mask |= 1 << kMaskBit[b];
  return mask;
}

}  // extern "C"
