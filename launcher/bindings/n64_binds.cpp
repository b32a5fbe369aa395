// N64 bindings: the game's input.cfg store (a keyboard and one shared
// controller device, two slots per input), its labels, and the N64 layout of
// the gamepad mapping store kept in input.ini. State owned: the 2 x 18 x 2
// entry table, the loaded flag and the path of a file found unreadable at
// load. Invariants: an unbound entry is kind 0, code -1; the file is always
// rewritten whole from the table, and a file that exists but could not be
// read is never replaced.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "config/atomic_file.h"
#include "host/platform/sdl_compat.h"
#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_ini.h"
#include "launcher/bindings/pad_binds.h"

namespace {

// Keeps the N64 bindings in one table that is filled with defaults, overlaid by the lines of the
// config file and written back after each change. Getters and setters load it on first use; after
// that the loaded flag alone decides, so moving to another file takes a call to the init function.
// The pad mapping functions at the end hold no state here: they pass the N64 layout to the shared
// mapping store, which keeps its own file.
constexpr int kN64Devices = 2;
constexpr int kN64Inputs = 18;
constexpr int kN64Slots = 2;
constexpr const char* kN64DeviceName[kN64Devices] = {"kb", "pad"};
// The position in this list is the input number used by the table, the defaults and the callers,
// and the pad key lists further down follow the same order.
constexpr const char* kN64InputName[kN64Inputs] = {
    "A",    "B",      "Z",         "START",    "DPAD_UP",   "DPAD_DOWN", "DPAD_LEFT",  "DPAD_RIGHT",  "L",
    "R",    "C_UP",   "C_DOWN",    "C_LEFT",   "C_RIGHT",   "STICK_UP",  "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT",
};
// Field type words by kind; kind 0 is "none".
constexpr const char* kN64KindWord[8] = {"none", "key", "button", "axis+", "axis-", "joybtn", "joyaxis+", "joyaxis-"};

// The kind indexes kN64KindWord and gives the code its meaning: a scancode for 1, a button number
// for 2 and 5, an axis number for 3, 4, 6 and 7.
struct Entry {
  int kind, code;
};

constexpr Entry kUnbound = {0, -1};

// Slot 0 and slot 1 of each input, per device.
constexpr Entry kN64Defaults[kN64Devices][kN64Inputs][kN64Slots] = {
    {{{1, 27}, kUnbound}, {{1, 29}, kUnbound}, {{1, 225}, {1, 44}}, {{1, 40}, {1, 88}},
     {{1, 82}, kUnbound}, {{1, 81}, kUnbound}, {{1, 80}, kUnbound}, {{1, 79}, kUnbound},
     {{1, 20}, kUnbound}, {{1, 8}, kUnbound},  {{1, 12}, kUnbound}, {{1, 14}, kUnbound},
     {{1, 13}, kUnbound}, {{1, 15}, kUnbound}, {{1, 26}, kUnbound}, {{1, 22}, kUnbound},
     {{1, 4}, kUnbound},  {{1, 7}, kUnbound}},
    {{{2, 0}, kUnbound},  {{2, 1}, kUnbound},  {{3, 4}, {3, 5}},    {{2, 6}, kUnbound},
     {{2, 11}, kUnbound}, {{2, 12}, kUnbound}, {{2, 13}, kUnbound}, {{2, 14}, kUnbound},
     {{2, 9}, kUnbound},  {{2, 10}, kUnbound}, {{4, 3}, kUnbound},  {{3, 3}, kUnbound},
     {{4, 2}, kUnbound},  {{3, 2}, kUnbound},  {{4, 1}, kUnbound},  {{3, 1}, kUnbound},
     {{4, 0}, kUnbound},  {{3, 0}, kUnbound}},
};

// Every save starts with this text. Loading skips comment lines and saving rebuilds the file from
// the table, so comments added by hand do not survive a save.
constexpr char kN64Header[] =
    "# LarkspireVantle input bindings - managed by the launcher's\n"
    "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
    "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
    "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";

Entry s_n64[kN64Devices][kN64Inputs][kN64Slots];
bool s_n64_loaded = false;
std::string s_n64_unreadable;

// Load and save both resolve the path here, so the unreadable-file check in n64_save compares like
// with like.
const char* cfg_path(const char* path) { return path && *path ? path : "input.cfg"; }

// A whole decimal number (optional sign), nothing else.
bool parse_int(std::string_view s, int* out) {
  // Eleven characters are enough for the longest accepted number, -2147483647.
  if (s.empty() || s.size() > 11) return false;
  const std::string t(s);
  char* end = nullptr;
  const long v = strtol(t.c_str(), &end, 10);
  // strtol would skip a leading space and accept a plus sign, so both are refused here. The end
  // pointer catches text without digits, such as "-", and trailing text, as in "12x".
  if (end == t.c_str() || *end || t[0] == ' ' || t[0] == '+') return false;
  // The range is symmetric, so -2147483648 is refused.
  if (v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// The match is exact and case-sensitive; -1 means the name is not in the list.
int index_of(const char* const* names, int count, std::string_view key) {
  for (int i = 0; i < count; ++i)
    if (key == names[i]) return i;
  return -1;
}

// Overwrites both slots of each input of one device and leaves the other device alone.
void n64_defaults(int device) {
  for (int i = 0; i < kN64Inputs; ++i)
    for (int s = 0; s < kN64Slots; ++s) s_n64[device][i][s] = kN64Defaults[device][i][s];
}

// Applies one line to the table, or leaves the table as it was when any part does not parse. For
// example "pad.Z.1=axis+:5" has its dots at 3 and 5, which gives device 1, input 2, slot 1, and
// stores kind 3, code 5. Spaces are not trimmed, so "kb.A.0 = key:4" fails on the slot text "0 ".
void n64_parse_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = line.substr(0, eq);
  const std::string_view field = line.substr(eq + 1);
  const size_t d1 = key.find('.');
  const size_t d2 = key.rfind('.');
  // Two separate dots are needed; with a single one, find and rfind return the same place.
  if (d1 == std::string_view::npos || d1 == d2) return;
  const int device = index_of(kN64DeviceName, kN64Devices, key.substr(0, d1));
  const int input = index_of(kN64InputName, kN64Inputs, key.substr(d1 + 1, d2 - d1 - 1));
  const std::string_view slot_text = key.substr(d2 + 1);
  if (device < 0 || input < 0 || (slot_text != "0" && slot_text != "1")) return;
  const int slot = slot_text[0] - '0';
  Entry e = kUnbound;
  if (field != "none") {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return;
    const int kind = index_of(kN64KindWord, 8, field.substr(0, colon));
    int code = 0;
    // A kind below 1 covers both an unknown word (-1) and "none" followed by a colon.
    if (kind < 1 || !parse_int(field.substr(colon + 1), &code)) return;
    e = {kind, code};
  }
  // Slot 0 clears slot 1, so a slot 1 line counts only when it follows its slot 0 line, the order
  // n64_save writes. A lone "kb.Z.0=key:225" thus drops the default second key 44.
  s_n64[device][input][slot] = e;
  // A file that names slot 0 owns both slots of that input.
  if (slot == 0) s_n64[device][input][1] = kUnbound;
}

// Defaults go in first, so an input the file does not name keeps them. Forgetting the unreadable
// path lets a later load that succeeds allow saving again.
void n64_load(const char* path) {
  n64_defaults(0);
  n64_defaults(1);
  s_n64_unreadable.clear();
  std::string text;
  const LauncherFileRead r = launcher_file_read(cfg_path(path), text);
  if (r == LauncherFileRead::unreadable) s_n64_unreadable = cfg_path(path);
  if (r == LauncherFileRead::ok)
    for (std::string_view line : launcher_text_lines(text)) n64_parse_line(line);
  // Set even when the file is missing or unreadable: the defaults then serve, and a missing file
  // is first created by a save.
  s_n64_loaded = true;
}

void ensure_loaded(const char* path) {
  if (!s_n64_loaded) n64_load(path);
}

// Writes both devices from the table, so the table must already hold the change.
void n64_save(const char* path) {
  const char* p = cfg_path(path);
  // The change stays in the table, but the file that could not be read is left as it is.
  if (s_n64_unreadable == p) return;
  std::string out = kN64Header;
  // The longest possible line stays below 45 characters, so nothing is cut.
  char buf[96];
  for (int d = 0; d < kN64Devices; ++d) {
    for (int i = 0; i < kN64Inputs; ++i) {
      for (int s = 0; s < kN64Slots; ++s) {
        const Entry e = s_n64[d][i][s];
        const bool bound = e.kind >= 1 && e.kind <= 7;
        // An unbound slot 1 needs no line, because loading slot 0 clears it. An unbound slot 0 is
        // written as "none", since without its line the next load would bring the default back. A
        // kind outside 1..7 counts as unbound.
        if (!bound && s == 1) continue;
        if (bound)
          snprintf(buf, sizeof buf, "%s.%s.%d=%s:%d\n", kN64DeviceName[d], kN64InputName[i], s, kN64KindWord[e.kind],
                   e.code);
        else
          snprintf(buf, sizeof buf, "%s.%s.%d=none\n", kN64DeviceName[d], kN64InputName[i], s);
        out += buf;
      }
    }
  }
  TarnwheelV4::write_file_atomically(p, out);
}

// Guards every index into the table that comes from a caller.
bool in_range(int device, int input, int slot) {
  return device >= 0 && device < kN64Devices && input >= 0 && input < kN64Inputs && slot >= 0 && slot < kN64Slots;
}

constexpr const char* kN64PadKeys[kN64Inputs] = {
    "a",      "b",       "z",      "start",   "dpad_up",  "dpad_down",  "dpad_left",  "dpad_right",  "l",
    "r",      "c_up",    "c_down", "c_left",  "c_right",  "stick_up",   "stick_down", "stick_left",  "stick_right",
};
// Default sources in the order of kN64PadKeys. A trailing + or - is the direction of an axis, the
// same form vui_pad_binds_set writes.
constexpr const char* kN64PadDefaults[kN64Inputs] = {
    "a",       "b",       "lefttrigger+", "start",   "dpup",    "dpdown", "dpleft", "dpright", "leftshoulder",
    "rightshoulder", "righty-", "righty+", "rightx-", "rightx+", "lefty-", "lefty+", "leftx-", "leftx+",
};
// Used only when a save finds no text outside the mapping sections to keep, as with a new file.
constexpr char kN64PadSeed[] =
    "; Tarnwheel input mapping. An N64 input is active when its listed source is\n"
    "; pressed. Per-device overrides live in [mapping.<guid>], keyed by SDL\n"
    "; joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "; Keyboard binds are not kept here: they stay in the game's own input.cfg.\n"
    "\n";

}  // namespace

extern "C" {

// The mapping store recognises a layout by its address, so each wrapper below must pass this one
// object; a copy would take up a second store. The null probe list means an existing file is not
// rewritten for lacking certain lines.
const PadBindsSpec kN64PadSpec = {
    kN64PadKeys, kN64PadDefaults, kN64Inputs, 4, 15, 0, kN64PadSeed, nullptr, 4,
};

// Reads the file again even when a table is already loaded, replacing changes that were not saved.
void vui_n64_binds_init(const char* path) { n64_load(path); }

// The outputs are first set to unbound, so a bad index still gives the caller defined values.
// Either output may be null.
void vui_n64_binds_get(const char* path, int device, int input, int slot, int* kind_out, int* code_out) {
  if (kind_out) *kind_out = 0;
  if (code_out) *code_out = -1;
  if (!in_range(device, input, slot)) return;
  ensure_loaded(path);
  if (kind_out) *kind_out = s_n64[device][input][slot].kind;
  if (code_out) *code_out = s_n64[device][input][slot].code;
}

// Changes one slot and leaves the other alone. Kind and code are stored as given.
void vui_n64_binds_set(const char* path, int device, int input, int slot, int kind, int code) {
  if (!in_range(device, input, slot)) return;
  ensure_loaded(path);
  s_n64[device][input][slot] = {kind, code};
  n64_save(path);
}

// Loading comes first because the save writes both devices, and the one not reset must keep its
// own bindings.
void vui_n64_binds_reset_device(const char* path, int device) {
  if (device < 0 || device >= kN64Devices) return;
  ensure_loaded(path);
  n64_defaults(device);
  n64_save(path);
}

// Buttons and axes with a known number get a fixed name, the rest a general one: kind 4, code 3
// gives "R-Stick Up", while kind 2, code 20 gives "Button". Kinds 5 to 7 show the bare number.
// Both trigger directions read the same.
void vui_n64_binds_label(int kind, int code, char* out, size_t size) {
  if (!out || !size) return;
  static constexpr const char* kButtons[] = {"A",  "B",  "X",        "Y",          "Back",       "Guide",      "Start", "L3",
                                             "R3", "LB", "RB",       "D-Pad Up",   "D-Pad Down", "D-Pad Left", "D-Pad Right"};
  static constexpr const char* kAxisPos[] = {"L-Stick Right", "L-Stick Down", "R-Stick Right", "R-Stick Down", "LT", "RT"};
  static constexpr const char* kAxisNeg[] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up", "LT", "RT"};
  switch (kind) {
    case 1: {
      const char* n = psx_sdl_scancode_name(code);
      if (n && *n)
        snprintf(out, size, "%s", n);
      else
        snprintf(out, size, "Key %d", code);
      break;
    }
    case 2: snprintf(out, size, "%s", code >= 0 && code < 15 ? kButtons[code] : "Button"); break;
    case 3: snprintf(out, size, "%s", code >= 0 && code < 6 ? kAxisPos[code] : "Axis+"); break;
    case 4: snprintf(out, size, "%s", code >= 0 && code < 6 ? kAxisNeg[code] : "Axis-"); break;
    case 5: snprintf(out, size, "Btn %d", code); break;
    case 6: snprintf(out, size, "Axis %d+", code); break;
    case 7: snprintf(out, size, "Axis %d-", code); break;
    default: snprintf(out, size, "%s", "\xE2\x80\x94"); break;
  }
}

void vui_n64_pad_binds_path(const char* base, char* out, size_t size) {
  vui_pad_binds_sibling_path(base, "input.ini", out, size);
}
void vui_n64_pad_binds_init(const char* path) { vui_pad_binds_init(&kN64PadSpec, path); }
void vui_n64_pad_binds_source(const char* path, const char* guid, int key, char* out, size_t size) {
  vui_pad_binds_label(&kN64PadSpec, path, guid, key, out, size);
}
// The key is the N64 input number, 0..17, and direction matters only when the source is an axis.
void vui_n64_pad_binds_set(const char* path, const char* guid, int key, int kind, int code, int direction) {
  vui_pad_binds_set(&kN64PadSpec, path, guid, key, kind, code, direction);
}
void vui_n64_pad_binds_reset(const char* path, const char* guid) { vui_pad_binds_reset(&kN64PadSpec, path, guid); }
void vui_n64_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone) {
  vui_pad_binds_remember(&kN64PadSpec, path, guid, name, deadzone);
}
void vui_n64_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                    int deadzone) {
  vui_pad_binds_save_profile(&kN64PadSpec, path, guid, name, custom, deadzone);
}
void vui_n64_pad_binds_rename(const char* path, const char* guid, const char* name) {
  vui_pad_binds_rename(&kN64PadSpec, path, guid, name);
}
void vui_n64_pad_binds_delete(const char* path, const char* guid) { vui_pad_binds_delete(&kN64PadSpec, path, guid); }
int vui_n64_pad_binds_known_count(const char* path) { return vui_pad_binds_known_count(&kN64PadSpec, path); }
int vui_n64_pad_binds_known_at(const char* path, int i, char* guid_out, size_t guid_size, char* label_out,
                               size_t label_size) {
  return vui_pad_binds_known_at(&kN64PadSpec, path, i, guid_out, guid_size, label_out, label_size);
}
void vui_n64_pad_binds_name(const char* path, const char* guid, char* out, size_t size) {
  vui_pad_binds_name(&kN64PadSpec, path, guid, out, size);
}
int vui_n64_pad_binds_name_is_custom(const char* path, const char* guid) {
  return vui_pad_binds_name_is_custom(&kN64PadSpec, path, guid);
}
int vui_n64_pad_binds_deadzone(const char* path, const char* guid) {
  return vui_pad_binds_deadzone(&kN64PadSpec, path, guid);
}

}  // extern "C"
