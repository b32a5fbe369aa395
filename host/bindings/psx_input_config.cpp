// Gamepad mapping file: the built-in map, the file reader and the default
// text written when the file is missing.
#include "host/bindings/psx_input_config.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <system_error>

#include "config/atomic_file.h"
#include "host/platform/sdl_compat.h"

namespace {

// One row per input. Rows with a mask have no alias; the left stick rows have mask 0 and carry as
// alias the mask of the d-pad input in the same direction, so ls_up has the 0x0010 of up. The
// right stick rows have neither.
struct EntryDef {
  uint16_t mask;
  const char* name;
  uint16_t dpad_alias;
  const char* sources;
};

// The 24 inputs in file order, with their built-in sources.
constexpr EntryDef kEntries[PSX_MAP_ENTRIES] = {
    {0x0010, "up", 0, "dpup"},
    {0x0040, "down", 0, "dpdown"},
    {0x0080, "left", 0, "dpleft"},
    {0x0020, "right", 0, "dpright"},
    {0x4000, "cross", 0, "a"},
    {0x2000, "circle", 0, "b"},
    {0x8000, "square", 0, "x"},
    {0x1000, "triangle", 0, "y"},
    {0x0400, "l1", 0, "leftshoulder"},
    {0x0800, "r1", 0, "rightshoulder"},
    {0x0100, "l2", 0, "lefttrigger"},
    {0x0200, "r2", 0, "righttrigger"},
    {0x0002, "l3", 0, "leftstick"},
    {0x0004, "r3", 0, "rightstick"},
    {0x0008, "start", 0, "start"},
    {0x0001, "select", 0, "back"},
    {0, "ls_up", 0x0010, "lefty-"},
    {0, "ls_down", 0x0040, "lefty+"},
    {0, "ls_left", 0x0080, "leftx-"},
    {0, "ls_right", 0x0020, "leftx+"},
    {0, "rs_up", 0, "righty-"},
    {0, "rs_down", 0, "righty+"},
    {0, "rs_left", 0, "rightx-"},
    {0, "rs_right", 0, "rightx+"},
};

// Fills in names and masks but no sources. It runs while globals are being initialised, which
// works because kEntries is constexpr and therefore ready before controller_map is built.
PsxControllerMap make_empty_map() {
  PsxControllerMap m;
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
    m[i] = PsxButtonMap{kEntries[i].mask, kEntries[i].name, {}, kEntries[i].dpad_alias};
  return m;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares with case, so callers lower the key first. The result indexes both kEntries and a
// PsxControllerMap, which share one order.
int entry_index(const std::string& key) {
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
    if (key == kEntries[i].name) return i;
  return -1;
}

// Decimal like strtol: malformed text reads as 0; clamped to lo..hi.
int decimal_clamped(const std::string& v, long long lo, long long hi) {
  // Read as long long so that a value too large for int reaches the clamp intact: a deadzone of
  // 99999 becomes 32767, and "-5" becomes 0.
  long long n = strtoll(v.c_str(), nullptr, 10);
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return static_cast<int>(n);
}

// One source name (lower case, suffix removed) with its direction.
bool source_for(const std::string& n, int dir, ControllerSource* out) {
  // Tries the fixed names first and SDL's own lookup last. Returns false, leaving out untouched,
  // for a name that means nothing or lacks a needed direction.
  struct Named {
    const char* name;
    int button;
  };
  static constexpr Named kButtons[] = {
      {"a", 0},         {"b", 1},          {"x", 2},          {"y", 3},
      {"back", 4},      {"view", 4},       {"select", 4},     {"guide", 5},
      {"start", 6},     {"menu", 6},       {"leftstick", 7},  {"rightstick", 8},
      {"leftshoulder", 9}, {"lb", 9},      {"l1", 9},         {"rightshoulder", 10},
      {"rb", 10},       {"r1", 10},        {"dpup", 11},      {"dpadup", 11},
      {"dpdown", 12},   {"dpaddown", 12},  {"dpleft", 13},    {"dpadleft", 13},
      {"dpright", 14},  {"dpadright", 14},
  };
  // Several spellings share one button number. A direction has no meaning for a button and is
  // ignored, so "a+" is the same as "a".
  for (const Named& b : kButtons)
    if (n == b.name) {
      *out = {PSX_SRC_BUTTON, b.button};
      return true;
    }
  // A trigger without a suffix means its positive half; only an explicit "-" selects the negative
  // one.
  const int trig_kind = dir < 0 ? PSX_SRC_AXIS_NEG : PSX_SRC_AXIS_POS;
  if (n == "lefttrigger" || n == "lt" || n == "l2") {
    *out = {trig_kind, 4};
    return true;
  }
  if (n == "righttrigger" || n == "rt" || n == "r2") {
    *out = {trig_kind, 5};
    return true;
  }
  static constexpr const char* kSticks[] = {"leftx", "lefty", "rightx", "righty"};
  for (int a = 0; a < 4; ++a)
    if (n == kSticks[a]) {
      // A stick axis has two halves and no natural default, so a bare "leftx" is refused.
      if (dir == 0) return false;
      *out = {dir > 0 ? PSX_SRC_AXIS_POS : PSX_SRC_AXIS_NEG, a};
      return true;
    }
  struct Half {
    const char* name;
    int kind, axis;
  };
  // These names already contain the direction, so any suffix is ignored. Down is the positive half
  // of a vertical axis, as in SDL.
  static constexpr Half kHalves[] = {
      {"lsright", PSX_SRC_AXIS_POS, 0}, {"lsleft", PSX_SRC_AXIS_NEG, 0},
      {"lsdown", PSX_SRC_AXIS_POS, 1},  {"lsup", PSX_SRC_AXIS_NEG, 1},
      {"rsright", PSX_SRC_AXIS_POS, 2}, {"rsleft", PSX_SRC_AXIS_NEG, 2},
      {"rsdown", PSX_SRC_AXIS_POS, 3},  {"rsup", PSX_SRC_AXIS_NEG, 3},
  };
  for (const Half& h : kHalves)
    if (n == h.name) {
      *out = {h.kind, h.axis};
      return true;
    }
  // Catches button names that SDL knows and the table above does not list.
  const int b = psx_sdl_gamepad_button_from_string(n.c_str());
  if (b >= 0) {
    *out = {PSX_SRC_BUTTON, b};
    return true;
  }
  const int a = psx_sdl_gamepad_axis_from_string(n.c_str());
  if (a >= 0) {
    *out = {trig_kind, a};
    return true;
  }
  return false;
}

}  // namespace

// Has no sources until set_default_controller_mapping or load_input_config runs, so before that no
// input can be triggered through it.
PsxControllerMap controller_map = make_empty_map();
// Keys are in lower case, since load_input_config lowers the section name they are taken from.
std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
int controller_deadzone = 3277;
int controller_device_index = 0;

// The text written when input.ini is missing: exactly the built-in map.
static const char* const psx_input_ini_default_text =
    "; Tarnwheel input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

// Turns a comma-separated value into sources, keeping their order. Empty pieces, "none",
// "disabled" and unknown names are skipped, so the result may be empty, which leaves the input
// without a source.
std::vector<ControllerSource> parse_source_list(const std::string& text) {
  std::vector<ControllerSource> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string piece =
        lower(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty() && piece != "none" && piece != "disabled") {
      int dir = 0;
      const size_t n = piece.size();
      // A trailing sign is a direction only after a letter, digit or underscore: "lefty-" becomes
      // "lefty" with dir -1, while a lone "-" stays as it is and is then looked up as a name.
      if (n >= 2 && (piece[n - 1] == '+' || piece[n - 1] == '-')) {
        const unsigned char before = static_cast<unsigned char>(piece[n - 2]);
        if (isalnum(before) || before == '_') {
          dir = piece[n - 1] == '+' ? 1 : -1;
          piece.pop_back();
        }
      }
      ControllerSource src;
      if (source_for(piece, dir, &src)) out.push_back(src);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Restores the built-in sources only; names and masks stay as make_empty_map set them. Dropping
// the device maps makes pointers into them from controller_map_for invalid.
void set_default_controller_mapping() {
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i) controller_map[i].sources = parse_source_list(kEntries[i].sources);
  controller_maps_by_guid.clear();
}

// Starts from the built-in map and lets the file override it entry by entry, so inputs the file
// does not name keep their defaults.
void load_input_config(const std::filesystem::path& folder) {
  set_default_controller_mapping();
  const std::filesystem::path path = folder / "input.ini";
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Only a file known to be missing is created. Any other status failure goes on to the open
  // below, so an existing but unreadable file is not overwritten.
  if (st.type() == std::filesystem::file_type::not_found) {
    // Written whole or not at all; a failure leaves the built-in map.
    TarnwheelV4::write_file_atomically(path, psx_input_ini_default_text);
    return;
  }
  std::ifstream in(path);
  if (!in) return;

  bool enabled = true;
  std::string section;
  PsxControllerMap* device = nullptr;
  std::string raw;
  while (std::getline(in, raw)) {
    // A comment may start anywhere in the line, so neither character can be part of a value.
    const size_t cut = raw.find_first_of(";#");
    if (cut != std::string::npos) raw.resize(cut);
    const std::string line = trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = lower(trim(line.substr(1, line.size() - 2)));
      device = nullptr;
      // The prefix is 8 characters long; "[mapping.]" names no device and its lines are ignored.
      if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
        const std::string guid = section.substr(8);
        auto it = controller_maps_by_guid.find(guid);
        // A new device map is a copy of controller_map as read so far. It inherits [mapping] lines
        // placed above its section, but not those further down. A section repeated for the same
        // device carries on with its existing map.
        if (it == controller_maps_by_guid.end())
          it = controller_maps_by_guid.emplace(guid, controller_map).first;
        // The pointer survives later insertions, because unordered_map does not move its elements
        // when it grows.
        device = &it->second;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(trim(line.substr(0, eq)));
    const std::string value = trim(line.substr(eq + 1));
    if (section == "controller") {
      if (key == "enabled") {
        const std::string v = lower(value);
        // Any other word leaves the setting as it was.
        if (v == "1" || v == "on" || v == "yes" || v == "true") enabled = true;
        else if (v == "0" || v == "no" || v == "off" || v == "false") enabled = false;
      } else if (key == "device") {
        controller_device_index = decimal_clamped(value, 0, 0x7FFFFFFF);
      } else if (key == "deadzone") {
        controller_deadzone = decimal_clamped(value, 0, 32767);
      }
    } else if (section == "mapping") {
      const int i = entry_index(key);
      // Replaces the whole list, built-in sources included; "cross =" with nothing after it
      // unbinds the input.
      if (i >= 0) controller_map[i].sources = parse_source_list(value);
    } else if (device) {
      // Set only inside a device section, so keys under an unknown header fall through unread.
      const int i = entry_index(key);
      if (i >= 0) (*device)[i].sources = parse_source_list(value);
    }
  }
  // Done after the whole file is read, since mapping lines below "enabled = false" would otherwise
  // add sources again. Entries keep their names and masks, so lookups still return full maps.
  if (!enabled) {
    for (PsxButtonMap& e : controller_map) e.sources.clear();
    for (auto& [guid, map] : controller_maps_by_guid)
      for (PsxButtonMap& e : map) e.sources.clear();
  }
}

// Returns the first of PSX_MAP_ENTRIES entries, from the device's own map if it has one and the
// shared map otherwise, so the result is never null. The GUID must be in lower case to match. A
// pointer to a device map is good only until the next load clears those maps.
const PsxButtonMap* controller_map_for(const char* guid) {
  if (guid && *guid) {
    const auto it = controller_maps_by_guid.find(guid);
    if (it != controller_maps_by_guid.end()) return it->second.data();
  }
  return controller_map.data();
}
