// NES keyboard store: two players' eight keys, the Zapper options and twelve
// camera keys, all in one INI file the NES game reads too. State owned: the
// scancodes (0 = none), the camera keys seen at the last load, the two Zapper
// flags and the loaded flag. Invariants: every change is written at once one
// key at a time, so the file's other lines survive; only a missing file is
// created whole; a file that exists but cannot be read is never written.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "config/atomic_file.h"
#include "host/platform/sdl_compat.h"
#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/keybinds.h"
#include "launcher/bindings/launcher_ini.h"

namespace {

// Loads key names from the INI file into scancode tables and writes changes back as single lines,
// so the table is updated first and the line is made from it. Names rather than numbers are
// stored, and both directions of that conversion go through key_name and scancode_of. Every public
// function makes sure the file was loaded before it touches the tables; the loaded flag does not
// depend on the path, so only the init function switches files.
constexpr int kNesPlayers = 2;
constexpr int kNesKeys = 8;
constexpr int kNesCamera = 12;
constexpr const char* kNesKeyName[kNesKeys] = {"up", "down", "left", "right", "a", "b", "start", "select"};
// Scancodes in the order of kNesKeyName, one row per player.
constexpr int kNesDefaults[kNesPlayers][kNesKeys] = {
    {82, 81, 80, 79, 29, 27, 40, 49},
    {26, 22, 4, 7, 14, 15, 49, 229},
};
// The order a new file lists a player's keys in.
constexpr int kNesFileOrder[kNesKeys] = {4, 5, 7, 6, 0, 1, 2, 3};
constexpr const char* kNesCameraName[kNesCamera] = {
    "look_up",  "look_down", "look_left",      "look_right",    "roll_left", "roll_right",
    "zoom_in",  "zoom_out",  "sprite_smaller", "sprite_larger", "reset",     "toggle",
};
// Entry i belongs to kNesCameraName[i], so both lists have to change together.
constexpr int kNesCameraDefaults[kNesCamera] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};

int s_nes[kNesPlayers][kNesKeys];
int s_nes_camera[kNesCamera];
// Tells a camera key the file sets from one that merely holds its default, which the values alone
// cannot show.
bool s_nes_camera_seen[kNesCamera];
int s_nes_mouse = 1;
int s_nes_crosshair = 1;
bool s_nes_loaded = false;

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The cast matters: a negative char is not a valid argument for tolower.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// A scancode SDL has no name for is also written as "None", so such a key cannot be told from an
// unbound one in the file.
const char* key_name(int scancode) {
  if (scancode == 0) return "None";
  const char* n = psx_sdl_scancode_name(scancode);
  return n && *n ? n : "None";
}

// The temporary string supplies the terminating null that a view lacks, and it lives until the
// call returns.
int scancode_of(std::string_view value) { return vantleui_keybinds_scancode_from_name(std::string(value).c_str()); }

int index_of(const char* const* names, int count, std::string_view key) {
  for (int i = 0; i < count; ++i)
    if (key == names[i]) return i;
  return -1;
}

// Also clears the seen flags, so each load judges the camera lines afresh.
void nes_defaults() {
  for (int p = 0; p < kNesPlayers; ++p)
    for (int k = 0; k < kNesKeys; ++k) s_nes[p][k] = kNesDefaults[p][k];
  for (int i = 0; i < kNesCamera; ++i) {
    s_nes_camera[i] = kNesCameraDefaults[i];
    s_nes_camera_seen[i] = false;
  }
  s_nes_mouse = 1;
  s_nes_crosshair = 1;
}

// Overlays the tables with the lines of the file; what it does not mention keeps its value. Key
// names ignore case, section names do not. After "[player2]" the line "A = K" sets s_nes[1][4] to
// the scancode of K.
void nes_parse(std::string_view text) {
  enum Section { none, player1, player2, zapper, camera } section = none;
  for (std::string_view raw : launcher_text_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string_view name = line.substr(1);
      // Without a closing bracket find returns npos, and the rest of the line is the name.
      name = name.substr(0, name.find(']'));
      // Other sections must turn matching off: the gamepad sections use key names such as "a" and
      // "up" too, and would otherwise overwrite the last player's keys.
      section = name == "player1" ? player1 : name == "player2" ? player2 : name == "zapper" ? zapper
                : name == "camera"  ? camera
                                    : none;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || section == none) continue;
    const std::string key = lowered(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (section == player1 || section == player2) {
      const int k = index_of(kNesKeyName, kNesKeys, key);
      if (k >= 0) s_nes[section == player1 ? 0 : 1][k] = scancode_of(value);
    } else if (section == camera) {
      const int i = index_of(kNesCameraName, kNesCamera, key);
      if (i >= 0) {
        s_nes_camera[i] = scancode_of(value);
        // Marked even if the value gave no usable key, so an existing line is not replaced by the
        // default.
        s_nes_camera_seen[i] = true;
      }
    } else if (key == "mouse" || key == "crosshair") {
      const std::string v = lowered(value);
      // Every other word, "on" included, switches the option off.
      const int on = v == "true" || v == "1" || v == "yes";
      (key == "mouse" ? s_nes_mouse : s_nes_crosshair) = on;
    }
  }
}

// Builds the whole text from the tables, so they must hold the defaults by then. The gamepad
// sections are fixed text for the game; nes_parse skips them.
std::string nes_new_file() {
  std::string out =
      "# NES Controller Keybinds\n"
      "# Edit key names to customize. Use SDL key names.\n"
      "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
      "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n\n";
  char buf[128];
  for (int p = 0; p < kNesPlayers; ++p) {
    snprintf(buf, sizeof buf, "[player%d]\n", p + 1);
    out += buf;
    for (int k : kNesFileOrder) {
      snprintf(buf, sizeof buf, "%s = %s\n", kNesKeyName[k], key_name(s_nes[p][k]));
      out += buf;
    }
    out += "\n";
  }
  out += "[zapper]\n";
  out += "# Mouse as the Zapper light gun (default on for Zapper games):\n";
  out += "# left click = trigger, mouse position = aim.  Set false to disable.\n";
  out += s_nes_mouse ? "mouse = true\n" : "mouse = false\n";
  out += "# Show a crosshair at the aim point (and hide the OS cursor).\n";
  out += s_nes_crosshair ? "crosshair = true\n\n" : "crosshair = false\n\n";
  out += "[camera]\n";
  out += "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n";
  for (int i = 0; i < kNesCamera; ++i) {
    snprintf(buf, sizeof buf, "%s = %s\n", kNesCameraName[i], key_name(s_nes_camera[i]));
    out += buf;
  }
  out += "\n";
  out +=
      "# Gamepad bindings (SDL game-controller button names).\n"
      "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
      "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
      "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
      "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
      "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n\n";
  for (int p = 1; p <= 2; ++p) {
    snprintf(buf, sizeof buf, "[gamepad%d]\n", p);
    out += buf;
    out +=
        "a = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\n"
        "left = dpleft\nright = dpright\ndeadzone = 16000\nanalog = true\n\n";
  }
  return out;
}

// Defaults come first, then the file's lines. The file is completed or created along the way, so
// even a first read through a getter can write to disk.
void nes_load(const char* path) {
  nes_defaults();
  std::string text;
  // A file that exists but cannot be read is neither parsed nor replaced.
  const LauncherFileRead r = launcher_file_read(path, text);
  if (r == LauncherFileRead::ok) {
    nes_parse(text);
    // Camera keys the file lacks are added one by one with their defaults. This has to follow the
    // parse, which sets the seen flags.
    for (int i = 0; i < kNesCamera; ++i)
      if (!s_nes_camera_seen[i])
        launcher_ini_kv_write(path, "camera", kNesCameraName[i], key_name(kNesCameraDefaults[i]));
  } else if (r == LauncherFileRead::missing && path && *path) {
    // Without a path there is nowhere to create the file, and the defaults stay in memory only.
    TarnwheelV4::write_file_atomically(path, nes_new_file());
  }
  // Set whatever the read gave, so a missing or unreadable file is not tried again on each call.
  s_nes_loaded = true;
}

void ensure_loaded(const char* path) {
  if (!s_nes_loaded) nes_load(path);
}

// Takes the value from the table, so callers store it there first. Player 0 becomes section
// "player1".
void write_player_key(const char* path, int player, int key) {
  char section[32];
  snprintf(section, sizeof section, "player%d", player + 1);
  launcher_ini_kv_write(path, section, kNesKeyName[key], key_name(s_nes[player][key]));
}

}  // namespace

extern "C" {

void vui_nes_binds_init(const char* path) { nes_load(path); }

// A bad index returns 0, the same answer as for an unbound key.
int vui_nes_binds_get(const char* path, int player, int key) {
  ensure_loaded(path);
  if (player < 0 || player >= kNesPlayers || key < 0 || key >= kNesKeys) return 0;
  return s_nes[player][key];
}

// The load has to come before the assignment, or it would overwrite the new scancode with the
// file's.
void vui_nes_binds_set(const char* path, int player, int key, int scancode) {
  if (player < 0 || player >= kNesPlayers || key < 0 || key >= kNesKeys) return;
  ensure_loaded(path);
  s_nes[player][key] = scancode;
  write_player_key(path, player, key);
}

// Writes eight lines with eight separate updates; the other player and all other sections are not
// touched.
void vui_nes_binds_reset(const char* path, int player) {
  if (player < 0 || player >= kNesPlayers) return;
  ensure_loaded(path);
  for (int k = 0; k < kNesKeys; ++k) {
    s_nes[player][k] = kNesDefaults[player][k];
    write_player_key(path, player, k);
  }
}

void vui_nes_zapper_get(const char* path, int* mouse_out, int* crosshair_out) {
  ensure_loaded(path);
  if (mouse_out) *mouse_out = s_nes_mouse;
  if (crosshair_out) *crosshair_out = s_nes_crosshair;
}

// Any non-zero value counts as on. Both lines are written even when only one option changed.
void vui_nes_zapper_set(const char* path, int mouse, int crosshair) {
  ensure_loaded(path);
  s_nes_mouse = mouse ? 1 : 0;
  s_nes_crosshair = crosshair ? 1 : 0;
  launcher_ini_kv_write(path, "zapper", "mouse", s_nes_mouse ? "true" : "false");
  launcher_ini_kv_write(path, "zapper", "crosshair", s_nes_crosshair ? "true" : "false");
}

int vui_nes_camera_bind_get(const char* path, int index) {
  ensure_loaded(path);
  return index >= 0 && index < kNesCamera ? s_nes_camera[index] : 0;
}

// Scancode 0 unbinds the key and is written as "None".
void vui_nes_camera_bind_set(const char* path, int index, int scancode) {
  ensure_loaded(path);
  if (index < 0 || index >= kNesCamera) return;
  s_nes_camera[index] = scancode;
  launcher_ini_kv_write(path, "camera", kNesCameraName[index], key_name(scancode));
}

// Covers all twelve keys, each with its own write.
void vui_nes_camera_bind_reset(const char* path) {
  ensure_loaded(path);
  for (int i = 0; i < kNesCamera; ++i) {
    s_nes_camera[i] = kNesCameraDefaults[i];
    launcher_ini_kv_write(path, "camera", kNesCameraName[i], key_name(s_nes_camera[i]));
  }
}

}  // extern "C"
