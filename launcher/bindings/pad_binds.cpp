// Gamepad mapping store. State owned: s_stores, one store per pad layout (found
// by the layout's address), each with the shared [mapping] values, up to 16
// per-pad maps and the path it was loaded from. Invariants: a store serves one
// layout for the process; a map in use has a non-empty GUID no other map in use
// has; texts are always terminated and cut to their arrays. A store whose file
// exists but could not be read never writes it (the file is someone's, not
// ours to replace with defaults) until a later load reads it.
#include "launcher/bindings/pad_binds.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "config/atomic_file.h"
#include "host/platform/sdl_compat.h"
#include "launcher/bindings/launcher_ini.h"

namespace {

// Gives each pad GUID a source text per key and keeps the result in an INI file that may hold
// other sections as well. Each public function first gets the layout's store from ensure_init,
// which loads the file when needed. Changes then go through alloc_map, which creates a map on
// demand, and end in write_store; queries use find_map and create none. Store and map pointers
// lead into static arrays, and a reload or a delete empties what they point to.
constexpr int kValueLen = 48;  // 47 characters
constexpr int kGuidLen = 40;   // 39
constexpr int kNameLen = 64;   // 63
constexpr int kPathLen = 1024; // 1023

// One pad's own layout. An empty value means unbound, the deadzone is a percentage, and
// name_custom keeps a name the player chose from being replaced by the device's name.
struct DeviceMap {
  char guid[kGuidLen];
  char name[kNameLen];
  int32_t name_custom;
  int32_t deadzone;
  char values[VUI_PAD_MAX_KEYS][kValueLen];
  int32_t in_use;
};

// The layout pointer is the store's identity and is null while the store is free. Setting
// initialised to 0 forces the next access to read the file again.
struct Store {
  const PadBindsSpec* layout;
  char base[VUI_PAD_MAX_KEYS][kValueLen];
  DeviceMap maps[VUI_PAD_MAX_MAPS];
  int32_t initialised;
  char path[kPathLen];
  bool write_blocked;
};

Store s_stores[VUI_PAD_MAX_STORES];

// Copies with the cut every text of the store takes.
void copy_cut(char* dst, size_t size, std::string_view src) {
  if (!dst || size == 0) return;
  // One byte is kept for the terminator: a name of 70 bytes is stored as its first 63.
  const size_t n = std::min(src.size(), size - 1);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool empty(const char* s) { return !s || !*s; }

// Clamped because the value arrays have VUI_PAD_MAX_KEYS rows, whatever the layout says.
int key_count(const PadBindsSpec* layout) { return std::clamp<int>(layout->key_count, 0, VUI_PAD_MAX_KEYS); }

const char* default_source(const PadBindsSpec* layout, int k) {
  const char* d = layout->default_sources ? layout->default_sources[k] : nullptr;
  return d ? d : "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A GUID is written into a section header and a key: text that could end
// either, or start a new line, is refused.
bool guid_ok(const char* guid) {
  if (empty(guid)) return false;
  for (const char* p = guid; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // The first test covers the space and all control characters. Bytes from 0x80 up pass, as c is
    // unsigned.
    if (c <= ' ' || c == '[' || c == ']' || c == '=' || c == 0x7F) return false;
  }
  return true;
}

// Names come from devices and from the player; a control character would
// start a line of its own in the file.
void set_name(DeviceMap& m, std::string_view name) {
  copy_cut(m.name, sizeof m.name, name);
  // The cast keeps bytes of UTF-8 text, negative where char is signed, from being taken for
  // control characters.
  for (char* p = m.name; *p; ++p)
    if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7F) *p = ' ';
}

int clamp_pct(long v) { return static_cast<int>(std::clamp<long>(v, 0, 100)); }

// The comparison is case-sensitive and loading lowers GUIDs, so callers have to pass them in lower
// case to find a map read from the file.
DeviceMap* find_map(Store& s, const char* guid) {
  if (empty(guid)) return nullptr;
  for (DeviceMap& m : s.maps)
    if (m.in_use && strcmp(m.guid, guid) == 0) return &m;
  return nullptr;
}

// Returns the pad's map, creating it when there is none. Null means the GUID was refused or all
// maps are in use, and callers then drop the change without writing.
DeviceMap* alloc_map(Store& s, const char* guid) {
  if (!guid_ok(guid)) return nullptr;
  if (DeviceMap* m = find_map(s, guid)) return m;
  for (DeviceMap& m : s.maps) {
    if (m.in_use) continue;
    m = DeviceMap{};
    m.in_use = 1;
    m.deadzone = s.layout->default_deadzone;
    copy_cut(m.guid, sizeof m.guid, guid);
    // The shared values are copied, not referenced, so later changes to [mapping] do not reach
    // this map. A key without a shared value starts from the layout's default source.
    for (int k = 0; k < key_count(s.layout); ++k)
      copy_cut(m.values[k], kValueLen, s.base[k][0] ? s.base[k] : default_source(s.layout, k));
    return &m;
  }
  return nullptr;
}

// A mapping line: the first source of the value, lowered; "none" and
// "disabled" unbind.
void parse_mapping_line(const PadBindsSpec* layout, std::string_view key, std::string_view value,
                        char (*values)[kValueLen]) {
  const std::string k = lower(key.substr(0, 31));
  int idx = -1;
  for (int i = 0; i < key_count(layout); ++i)
    if (layout->key_names[i] && k == layout->key_names[i]) {
      idx = i;
      break;
    }
  // A key the layout does not know is skipped, and the next write drops its line.
  if (idx < 0) return;
  std::string_view v = value.substr(0, kValueLen - 1);
  // Only the text before the first comma counts: "DPUP, a" ends up as "dpup".
  v = trim(v.substr(0, v.find(',')));
  std::string src = lower(v);
  if (src == "none" || src == "disabled") src.clear();
  copy_cut(values[idx], kValueLen, src);
}

// Puts back a d-pad direction bound to a neighbour's default source while
// that neighbour still holds it.
bool heal_cardinals(const PadBindsSpec* layout, char (*values)[kValueLen]) {
  // The range is kept within the layout's keys; a count of zero or less leaves it empty.
  const int first = std::max<int>(layout->first_cardinal, 0);
  const int end = std::min<int>({first + std::max<int>(layout->cardinal_count, 0), key_count(layout),
                                 VUI_PAD_MAX_KEYS});
  bool changed = false;
  for (int d = first; d < end; ++d) {
    const char* own = default_source(layout, d);
    // Unbound keys and keys on their own default need no repair.
    if (!values[d][0] || strcmp(values[d], own) == 0) continue;
    for (int o = first; o < end; ++o) {
      if (o == d) continue;
      const char* other = default_source(layout, o);
      // Both must hold the neighbour's source. With up and down both on "dpdown", up goes back to
      // "dpup"; a deliberate swap, up on "dpdown" and down on "dpup", stays as it is.
      if (strcmp(values[d], other) == 0 && strcmp(values[o], other) == 0) {
        copy_cut(values[d], kValueLen, own);
        changed = true;
        break;
      }
    }
  }
  return changed;
}

enum class Section { none, mapping, device, gamepads };

// Section name of a header line: after "[" up to "]", cut, lowered.
std::string header_name(std::string_view line) {
  std::string_view n = line.substr(1);
  n = n.substr(0, n.find(']'));
  return lower(n.substr(0, 95));
}

// These sections are rebuilt from memory on each write; all others belong to someone else and are
// kept. The rfind call with position 0 is a prefix test.
bool owned_section(const std::string& name) {
  return name == "mapping" || name == "gamepads" || name.rfind("mapping.", 0) == 0;
}

// Rewrites the file in two parts: first the lines of foreign sections as they now stand on disk,
// then this store's sections from memory. Reading the file again here keeps edits made to foreign
// sections since the load.
void write_store(Store& s) {
  if (s.write_blocked) return;
  const PadBindsSpec* layout = s.layout;
  std::string old;
  // The file may have become unreadable since the load, and writing then would lose its foreign
  // sections. A missing file simply gives nothing to keep.
  if (launcher_file_read(s.path, old) == LauncherFileRead::unreadable) return;

  std::string text;
  bool owned = false;
  size_t start = 0;
  while (start < old.size()) {
    const size_t lf = old.find('\n', start);
    const size_t end = lf == std::string::npos ? old.size() : lf;
    std::string_view line(old.data() + start, end - start);
    start = lf == std::string::npos ? old.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    // The state changes only at a header, so an owned header goes together with its lines and
    // comments, while text before the first header is kept.
    if (t.front() == '[') owned = owned_section(header_name(t));
    if (owned) continue;
    // The untrimmed line is kept, so its indentation survives; blank lines and carriage returns do
    // not.
    text.append(line);
    text += '\n';
  }
  // Applies only when no foreign text was left, so the seed is never added twice.
  if (text.empty() && layout->seed_text) text = layout->seed_text;

  const int n = key_count(layout);
  int width = layout->name_width;
  if (width <= 0) {
    // Eleven is the length of "name_custom", the longest fixed key written below.
    width = 11;
    for (int k = 0; k < n; ++k)
      if (layout->key_names[k]) width = std::max<int>(width, static_cast<int>(strlen(layout->key_names[k])));
  }
  // "%-*s = %s": the key padded to the column, then the value.
  auto key_line = [&](std::string_view key, std::string_view value) {
    text.append(key);
    if (static_cast<int>(key.size()) < width) text.append(static_cast<size_t>(width) - key.size(), ' ');
    text += " = ";
    text.append(value);
    text += '\n';
  };

  // The section is left out when no pad has a name.
  bool any_named = false;
  for (const DeviceMap& m : s.maps) any_named |= m.in_use && m.name[0];
  if (any_named) {
    text += "[gamepads]\n";
    for (const DeviceMap& m : s.maps)
      if (m.in_use && m.name[0]) {
        text.append(m.guid).append(" = ").append(m.name);
        text += '\n';
      }
    text += "\n";
  }
  text += "[mapping]\n";
  // An unbound key is written as "none"; if its line were missing, the next load would fill in the
  // default.
  for (int k = 0; k < n; ++k) key_line(layout->key_names[k] ? layout->key_names[k] : "", s.base[k][0] ? s.base[k] : "none");
  text += "\n";
  for (const DeviceMap& m : s.maps) {
    if (!m.in_use) continue;
    text.append("[mapping.").append(m.guid).append("]\n");
    key_line("deadzone", std::to_string(clamp_pct(m.deadzone)));
    key_line("name_custom", m.name_custom ? "1" : "0");
    for (int k = 0; k < n; ++k)
      key_line(layout->key_names[k] ? layout->key_names[k] : "", m.values[k][0] ? m.values[k] : "none");
    text += "\n";
  }
  // A failed write keeps the old file; the change lives on in memory.
  TarnwheelV4::write_file_atomically(s.path, text);
}

// Rebuilds the store from nothing: defaults, then the file's lines, then the d-pad repair, and
// last a write if the file needs one. Changes that never reached the file are lost here.
void load_store(Store& s, const char* path) {
  const PadBindsSpec* layout = s.layout;
  copy_cut(s.path, sizeof s.path, path);
  // Rows past the layout's key count are cleared too.
  for (int k = 0; k < VUI_PAD_MAX_KEYS; ++k)
    copy_cut(s.base[k], kValueLen, k < key_count(layout) ? default_source(layout, k) : "");
  for (DeviceMap& m : s.maps) m = DeviceMap{};
  s.write_blocked = false;

  std::string text;
  const LauncherFileRead got = launcher_file_read(s.path, text);
  bool probe_seen = false;
  Section sec = Section::none;
  DeviceMap* map = nullptr;
  for (std::string_view raw : launcher_text_lines(text)) {
    std::string_view line = trim(raw);
    // Each line of the file is tested, comments included, whatever its section. One line that
    // starts with a listed prefix is enough.
    if (layout->legacy_probe)
      for (const char* const* p = layout->legacy_probe; *p && !probe_seen; ++p)
        probe_seen = line.rfind(*p, 0) == 0;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::string name = header_name(line);
      // Reset at each header, so lines under a refused or unknown header cannot land in the
      // previous pad's map.
      map = nullptr;
      if (name == "mapping") {
        sec = Section::mapping;
      } else if (name == "gamepads") {
        // More than eight characters means that something follows "mapping.".
        sec = Section::gamepads;
      } else if (name.size() > 8 && name.rfind("mapping.", 0) == 0) {
        sec = Section::device;
        // Null when the GUID is refused or the maps are full; the section's lines are then
        // skipped.
        map = alloc_map(s, name.substr(8, kGuidLen - 1).c_str());
      } else {
        sec = Section::none;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (sec == Section::mapping) {
      parse_mapping_line(layout, key, value, s.base);
    } else if (sec == Section::device && map) {
      const std::string k = lower(key.substr(0, 31));
      if (k == "deadzone") {
        // Text that is not a number gives 0, and 150 becomes 100.
        map->deadzone = clamp_pct(strtol(std::string(value).c_str(), nullptr, 10));
      } else if (k == "name_custom") {
        map->name_custom = strtol(std::string(value).c_str(), nullptr, 10) != 0;
      } else if (k == "name") {
        // A name already given by [gamepads] wins. Writing puts names only in [gamepads], so one
        // found here moves there.
        if (!map->name[0]) set_name(*map, value);
      } else {
        parse_mapping_line(layout, key, value, map->values);
      }
    } else if (sec == Section::gamepads) {
      // This section is written ahead of [mapping], so a map created here starts from the
      // defaults; the pad's own section then overwrites them.
      if (DeviceMap* m = alloc_map(s, lower(key.substr(0, kGuidLen - 1)).c_str())) set_name(*m, value);
    }
  }

  // Runs after the whole file is read, because it compares keys with each other.
  bool healed = heal_cardinals(layout, s.base);
  for (DeviceMap& m : s.maps)
    if (m.in_use) healed |= heal_cardinals(layout, m.values);

  if (got == LauncherFileRead::unreadable) {
    // Blocks later writes too, since memory holds only defaults and would replace the real
    // content.
    s.write_blocked = true;
  } else {
    const bool needs_probe = layout->legacy_probe && layout->legacy_probe[0];
    // A file that needs none of this is left untouched by loading. The last case adds the keys the
    // layout expects to a file that has no line for them.
    if (got == LauncherFileRead::missing || healed || (needs_probe && !probe_seen)) write_store(s);
  }
  s.initialised = 1;
}

// Finds the layout's store or claims a free one, and loads it when it is new, marked stale or
// asked for under another path. Null means no layout, a path too long or no free store; callers
// then do nothing or return their fallback.
Store* ensure_init(const PadBindsSpec* layout, const char* path) {
  if (!layout) return nullptr;
  const char* p = empty(path) ? "input.ini" : path;
  // A longer path would be cut to another file's name.
  if (strlen(p) >= kPathLen) return nullptr;
  for (Store& s : s_stores)
    if (s.layout == layout) {
      // A call without a path reads the default file again each time. Testing for empty first also
      // keeps a null path away from strcmp.
      if (!s.initialised || empty(path) || strcmp(s.path, path) != 0) load_store(s, p);
      return &s;
    }
  for (Store& s : s_stores)
    if (!s.layout) {
      s = Store{};
      // Set before loading, because load_store takes the layout from the store.
      s.layout = layout;
      load_store(s, p);
      return &s;
    }
  fprintf(stderr, "[pad_binds] no free store for layout %p \xE2\x80\x94 raise VUI_PAD_MAX_STORES\n",
          static_cast<const void*>(layout));
  fflush(stderr);
  return nullptr;
}

constexpr const char* kPsxPadKeyName[VUI_PAD_MAX_KEYS] = {
    "up",    "down",  "left",    "right",    "triangle", "circle",  "cross",   "square",
    "l1",    "l2",    "r1",      "r2",       "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",  "rs_down", "rs_left", "rs_right",
};

// Entry k is the default source of kPsxPadKeyName[k], so both lists must keep the same order.
constexpr const char* kPsxPadDefaults[VUI_PAD_MAX_KEYS] = {
    "dpup",         "dpdown",      "dpleft",     "dpright",    "y",       "b",
    "a",            "x",           "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger",
    "leftstick",    "rightstick",  "start",      "back",       "lefty-",  "lefty+",
    "leftx-",       "leftx+",      "righty-",    "righty+",    "rightx-", "rightx+",
};

// The null ends the list. A file without any stick line is written again at load, so that it lists
// the stick keys.
constexpr const char* kPsxLegacyProbe[] = {"ls_", "rs_", nullptr};

// The [controller] section is not one this store owns: loading skips it and later writes keep it
// as they find it.
constexpr const char kPsxSeed[] =
    "; Tarnwheel input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n";

}  // namespace

extern "C" {

const PadBindsSpec kPsxPadSpec = {
    kPsxPadKeyName, kPsxPadDefaults, VUI_PAD_MAX_KEYS, 4, 10, 9, kPsxSeed, kPsxLegacyProbe, 0,
};

// Marks the store stale first, so the file is read again even under the same path.
void vui_pad_binds_init(const PadBindsSpec* layout, const char* path) {
  if (!layout) return;
  for (Store& s : s_stores)
    if (s.layout == layout) s.initialised = 0;
  ensure_init(layout, path);
}

// Records a connected pad. A name the player chose stays, and the generic "Gamepad" is not stored,
// so it cannot replace a better name. A negative deadzone keeps the current one; larger values
// stop at 100. The file is written on every call, changed or not.
void vui_pad_binds_remember(const PadBindsSpec* layout, const char* path, const char* guid,
                            const char* name, int deadzone) {
  Store* s = ensure_init(layout, path);
  if (!s || empty(guid)) return;
  DeviceMap* m = alloc_map(*s, guid);
  if (!m) return;
  if (!empty(name) && strcmp(name, "Gamepad") != 0 && (!m->name_custom || !m->name[0])) set_name(*m, name);
  if (deadzone >= 0) m->deadzone = std::min(deadzone, 100);
  write_store(*s);
}

// Unlike vui_pad_binds_remember, this replaces even a custom name, sets the flag as given, and
// takes the layout's default for a negative deadzone. The key bindings stay as they are.
void vui_pad_binds_save_profile(const PadBindsSpec* layout, const char* path, const char* guid,
                                const char* name, int name_custom, int deadzone) {
  Store* s = ensure_init(layout, path);
  if (!s || empty(guid)) return;
  DeviceMap* m = alloc_map(*s, guid);
  if (!m) return;
  if (!empty(name)) set_name(*m, name);
  m->name_custom = name_custom ? 1 : 0;
  m->deadzone = deadzone >= 0 ? std::min(deadzone, 100) : clamp_pct(layout->default_deadzone);
  write_store(*s);
}

// An empty name is refused, so renaming cannot blank a name.
void vui_pad_binds_rename(const PadBindsSpec* layout, const char* path, const char* guid, const char* name) {
  Store* s = ensure_init(layout, path);
  if (!s || empty(guid) || empty(name)) return;
  DeviceMap* m = alloc_map(*s, guid);
  if (!m) return;
  set_name(*m, name);
  m->name_custom = 1;
  write_store(*s);
}

// Looks the map up without creating one, so an unknown GUID causes no write. The freed place can
// be taken by the next new pad.
void vui_pad_binds_delete(const PadBindsSpec* layout, const char* path, const char* guid) {
  Store* s = ensure_init(layout, path);
  if (!s) return;
  DeviceMap* m = find_map(*s, guid);
  if (!m) return;
  *m = DeviceMap{};
  write_store(*s);
}

void vui_pad_binds_set(const PadBindsSpec* layout, const char* path, const char* guid, int key, int kind,
                       int code, int direction) {
  Store* s = ensure_init(layout, path);
  if (!s || empty(guid) || key < 0 || key >= key_count(layout)) return;
  DeviceMap* m = alloc_map(*s, guid);
  if (!m) return;
  char value[kValueLen] = "";
  if (kind == VUI_PAD_SRC_BUTTON) {
    const char* n = psx_sdl_gamepad_button_string(code);
    // A button without a name leaves the key unbound, as does a kind that is neither button nor
    // axis.
    copy_cut(value, sizeof value, n ? n : "");
  } else if (kind == VUI_PAD_SRC_AXIS) {
    const char* n = psx_sdl_gamepad_axis_string(code);
    // The sign is the direction: axis "lefty" with direction -1 gives "lefty-", while 0 and above
    // give "lefty+".
    snprintf(value, sizeof value, "%s%c", n ? n : "axis", direction < 0 ? '-' : '+');
  }
  copy_cut(m->values[key], kValueLen, value);
  write_store(*s);
}

void vui_pad_binds_reset(const PadBindsSpec* layout, const char* path, const char* guid) {
  Store* s = ensure_init(layout, path);
  if (!s || empty(guid)) return;
  DeviceMap* m = alloc_map(*s, guid);
  if (!m) return;
  // Takes the layout's defaults, not the shared [mapping] values a new map starts from. Name and
  // deadzone are kept.
  for (int k = 0; k < key_count(layout); ++k) copy_cut(m->values[k], kValueLen, default_source(layout, k));
  write_store(*s);
}

void vui_pad_binds_label(const PadBindsSpec* layout, const char* path, const char* guid, int key, char* out,
                         size_t size) {
  Store* s = ensure_init(layout, path);
  const char* text = "(unbound)";
  if (s && key >= 0 && key < key_count(layout)) {
    // The first non-empty text wins: the pad's map, the shared value, then the layout's default.
    // An unknown GUID starts at the shared value.
    const DeviceMap* m = find_map(*s, guid);
    if (m && m->values[key][0]) text = m->values[key];
    else if (s->base[key][0]) text = s->base[key];
    else if (default_source(layout, key)[0]) text = default_source(layout, key);
  }
  copy_cut(out, size, text);
}

int vui_pad_binds_known_count(const PadBindsSpec* layout, const char* path) {
  Store* s = ensure_init(layout, path);
  if (!s) return 0;
  int n = 0;
  for (const DeviceMap& m : s->maps) n += m.in_use ? 1 : 0;
  return n;
}

int vui_pad_binds_known_at(const PadBindsSpec* layout, const char* path, int index, char* guid_out,
                           size_t guid_size, char* label_out, size_t label_size) {
  Store* s = ensure_init(layout, path);
  if (!s || index < 0) return 0;
  for (const DeviceMap& m : s->maps) {
    // The index counts down only on maps in use, because the free ones end the test early. With
    // index 1 the first such map is passed over and the second is reported.
    if (!m.in_use || index-- > 0) continue;
    copy_cut(guid_out, guid_size, m.guid);
    std::string label;
    // A pad without a real name is shown by the last eight characters of its GUID, which helps to
    // tell several such pads apart.
    const size_t glen = strlen(m.guid);
    if (m.name[0] && strcmp(m.name, "Gamepad") != 0)
      label = m.name;
    else if (glen >= 8)
      label = std::string("Controller \xE2\x80\xA6") + (m.guid + glen - 8);
    else
      label = "Controller";
    copy_cut(label_out, label_size, label);
    return 1;
  }
  return 0;
}

// An unknown pad gives an empty text, the same as a known pad without a name.
void vui_pad_binds_name(const PadBindsSpec* layout, const char* path, const char* guid, char* out,
                        size_t size) {
  Store* s = ensure_init(layout, path);
  const DeviceMap* m = s ? find_map(*s, guid) : nullptr;
  copy_cut(out, size, m ? m->name : "");
}

int vui_pad_binds_name_is_custom(const PadBindsSpec* layout, const char* path, const char* guid) {
  Store* s = ensure_init(layout, path);
  const DeviceMap* m = s ? find_map(*s, guid) : nullptr;
  return m && m->name_custom ? 1 : 0;
}

int vui_pad_binds_deadzone(const PadBindsSpec* layout, const char* path, const char* guid) {
  // Checked here as well because the fallback at the end reads the layout even when there is no
  // store.
  if (!layout) return 0;
  Store* s = ensure_init(layout, path);
  const DeviceMap* m = s ? find_map(*s, guid) : nullptr;
  return m ? clamp_pct(m->deadzone) : layout->default_deadzone;
}

void vui_pad_binds_sibling_path(const char* base, const char* file, char* out, size_t size) {
  if (!out || size == 0) return;
  if (empty(file)) {
    out[0] = '\0';
    return;
  }
  const char* slash = base ? strrchr(base, '/') : nullptr;
  // Keeps the folder including its slash: "cfg/input.cfg" with "input.ini" gives "cfg/input.ini".
  // Without a slash, or with a null base, the bare file name remains.
  std::string p = slash ? std::string(base, static_cast<size_t>(slash - base + 1)) : std::string();
  p += file;
  copy_cut(out, size, p);
}

}  // extern "C"
