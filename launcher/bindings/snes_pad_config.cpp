// The binding facade's SNES branch: players 1 and 2's gamepad lists in the
// [GamepadMap] section of config.ini, the per-pad [Controller.<guid>]
// profiles, their labels, and the per-frame pad upkeep. State owned: the
// last config.ini text read and the profile values looked up in it, kept
// while the file's identity, size and change time stay the same (the upkeep
// runs every frame). Writes go key by key, so the rest of the file survives.
// Invariant: a list always has twelve entries of at most 47 characters,
// defaults filling what the file leaves out.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/bindings/launcher_ini.h"
#include "launcher/model/launcher_model.h"
#include "launcher/bindings/launcher_pad.h"

namespace {

// Length of the stored list and also the number of launcher buttons, which is why one bound serves
// both index kinds.
constexpr int kSnesEntries = 12;
constexpr size_t kSnesEntryMax = 47;
constexpr int kSrcGamepad = 2;
// In the order the list is stored in, which is also the order of List::entry. Position 6 belongs
// to SNES A and holds "B", the pad's east button.
constexpr const char* kSnesGamepadDefaultControls[kSnesEntries] = {
    "DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Back", "Start", "B", "A", "Y", "X", "Lb", "Rb",
};
// Turns a launcher button into its list position. Button 4 (A) maps to position 6, and button 10
// (Start) to position 5.
constexpr int kSnesUiToGamepadConfig[kSnesEntries] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
// Indexed by SDL gamepad button code, 0 to 14, so the order must follow SDL's enumeration.
constexpr const char* kSnesButtonName[15] = {"A",  "B",  "X",      "Y",        "Back",     "Guide",   "Start",    "L3",
                                             "R3", "Lb", "Rb",     "DpadUp",   "DpadDown", "DpadLeft", "DpadRight"};

struct List {
  std::string entry[kSnesEntries];
};

// Gate for the public calls: it accepts null pointers along the way and guarantees that player - 1
// is 0 or 1, which the per-player arrays rely on.
bool snes_ok(const LauncherModel* m, int player) {
  return m && m->profile && m->profile->code && strcmp(m->profile->code, "snes") == 0 && player >= 1 &&
         player <= 2;
}

// The casts matter because tolower is undefined for negative char values, which bytes above 127
// can be.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }
bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The back is trimmed of line ends as well, so a line from a CRLF file loses its carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

const char* player_key(int player) { return player == 2 ? "ControlsP2" : "Controls"; }

// The entries in values were looked up in text, so the two must be replaced together. An empty
// value is stored too and means the key was searched for and not found, or is blank.
struct ConfigCache {
  std::string path;
  bool valid = false;
  struct stat st {};
  std::string text;
  std::map<std::string, std::string> values;  // "<guid>\n<key>" -> value
};
ConfigCache s_cache;

// Device and inode reveal a file swapped in under the same name; size and nanosecond change time
// reveal a rewrite in place.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The current text of config.ini (empty when missing or unreadable); read
// again only when the file changed.
const std::string& config_text() {
  const char* path = launcher_binds_config_path();
  struct stat st {};
  const bool exists = stat(path, &st) == 0;
  // The reference returned points into s_cache, so its contents may change at the next call.
  if (exists && s_cache.valid && s_cache.path == path && same_file(st, s_cache.st)) return s_cache.text;
  s_cache.path = path;
  s_cache.values.clear();
  s_cache.text.clear();
  // A missing file or failed read leaves valid false, which makes the next call try again instead
  // of keeping the empty text.
  s_cache.valid = exists && launcher_file_read(path, s_cache.text) == LauncherFileRead::ok;
  // The stamp was taken before the read. A write landing between the two leaves an older stamp
  // here, so the next call sees a difference and reads again.
  s_cache.st = st;
  if (!s_cache.valid) s_cache.text.clear();
  return s_cache.text;
}

// Calls fn(line) for each non-empty, non-comment line; stops when fn says so.
template <typename Fn>
void for_lines(const std::string& text, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (lf == std::string::npos) lf = text.size();
    const std::string_view line = trim(std::string_view(text).substr(start, lf - start));
    start = lf + 1;
    // Only '#' comments are dropped here. Lines starting with ';' still reach fn, so profile_get
    // filters them itself.
    if (line.empty() || line[0] == '#') continue;
    if (!fn(line)) return;
  }
}

// A header without its closing bracket is still accepted, with the rest of the line as its name.
bool header_name(std::string_view line, std::string_view* name) {
  if (line.empty() || line[0] != '[') return false;
  std::string_view n = line.substr(1);
  const size_t close = n.find(']');
  *name = close == std::string_view::npos ? n : n.substr(0, close);
  return true;
}

List read_list(int player) {
  List l;
  // Defaults go in first, so a missing file, section or key, or a list that is too short, leaves
  // usable entries behind.
  for (int i = 0; i < kSnesEntries; ++i) l.entry[i] = kSnesGamepadDefaultControls[i];
  const std::string& text = config_text();
  bool in = false;
  for_lines(text, [&](std::string_view line) {
    std::string_view name;
    if (header_name(line, &name)) {
      in = equal_nocase(name, "GamepadMap");
      return true;
    }
    const size_t eq = line.find('=');
    if (!in || eq == std::string_view::npos) return true;
    if (!equal_nocase(trim(line.substr(0, eq)), player_key(player))) return true;
    std::string_view value = line.substr(eq + 1);
    // Cuts a trailing comment; without a '#', find returns npos and the whole value stays.
    value = value.substr(0, value.find('#'));
    int n = 0;
    while (n < kSnesEntries && !value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view part = value.substr(0, comma);
      // An empty part takes no position, but one made of spaces stores an empty entry, which is
      // shown as unbound. "A,,B" fills two entries, while "A, ,B" fills three.
      if (!part.empty() || comma == std::string_view::npos)
        l.entry[n++] = std::string(trim(part).substr(0, kSnesEntryMax));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    // Stops the scan, so the first matching line wins over later duplicates.
    return false;
  });
  return l;
}

void write_list(int player, const List& l) {
  std::string joined;
  for (int i = 0; i < kSnesEntries; ++i) {
    if (i) joined += ", ";
    joined += l.entry[i];
  }
  // Twelve entries of 47 characters and eleven two-character separators make 586, so a list from
  // read_list is not cut here.
  joined = joined.substr(0, 767);
  launcher_ini_kv_write(launcher_binds_config_path(), "GamepadMap", player_key(player), joined.c_str());
}

// The prefix takes 11 of the 95 usable characters, leaving 84 for the GUID, well above the 32 of
// SDL's text form. Reads and writes both build the name here, so they agree on the section.
std::string section_of(const char* guid) {
  char buf[96];
  snprintf(buf, sizeof buf, "Controller.%s", guid);
  return buf;
}

// A profile value; empty when there is none.
std::string profile_get(const char* guid, const char* key, size_t size) {
  std::string out;
  if (!guid || !*guid) return out;
  const std::string want = section_of(guid);
  // Must come before the look into s_cache.values, because this call clears that map when the file
  // has changed.
  const std::string& text = config_text();
  const std::string memo_key = want + "\n" + key;
  const auto hit = s_cache.valid ? s_cache.values.find(memo_key) : s_cache.values.end();
  // The memo keeps the full value and each caller's limit is applied on the way out. size counts a
  // terminator, so 64 allows 63 characters.
  if (hit != s_cache.values.end()) return hit->second.substr(0, size - 1);
  bool in = false;
  for_lines(text, [&](std::string_view line) {
    if (line[0] == ';') return true;
    std::string_view name;
    if (header_name(line, &name)) {
      in = equal_nocase(name, want);
      return true;
    }
    const size_t eq = line.find('=');
    if (!in || eq == std::string_view::npos) return true;
    if (!equal_nocase(trim(line.substr(0, eq)), key)) return true;
    // Unlike read_list, this does not cut at '#', so a pad name may contain one.
    out = std::string(trim(line.substr(eq + 1)).substr(0, 767));
    return false;
  });
  // An absent key is remembered as empty too, which spares the per-frame upkeep a scan of the file
  // for it.
  if (s_cache.valid) s_cache.values[memo_key] = out;
  return out.substr(0, size - 1);
}

// Does not touch the cache; the next config_text call notices the write through the file's stamp.
void profile_set(const char* guid, const char* key, const char* value) {
  launcher_ini_kv_write(launcher_binds_config_path(), section_of(guid).c_str(), key, value);
}

// Matches without regard to case and folds aliases, so "Lb" and "L1" both show as "L1". A name not
// in the table, such as "A", is returned as it stands, up to 31 characters.
std::string label_of(std::string_view name) {
  static constexpr struct {
    const char* name;
    const char* label;
  } kLabels[] = {
      {"L1", "L1"}, {"Lb", "L1"},       {"L2", "L2"},         {"L3", "L3"},         {"R1", "R1"},
      {"Rb", "R1"}, {"R2", "R2"},       {"R3", "R3"},         {"Back", "Back"},     {"Guide", "Guide"},
      {"Start", "Start"}, {"DpadUp", "D-Pad Up"}, {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"},
      {"DpadRight", "D-Pad Right"},
  };
  for (const auto& e : kLabels)
    if (equal_nocase(name, e.name)) return e.label;
  return std::string(name.substr(0, 31));
}

template <size_t N>
void put(char (&dst)[N], std::string_view src) {
  // Keeps room for the terminator, so an overlong source is truncated and dst always ends in a
  // zero.
  const size_t n = std::min(src.size(), N - 1);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

const char* guid_of(const LauncherModel* m, int p) { return m->settings.pad_guid[p]; }

// Here and in guid_of the player index counts from 0, unlike the player argument of the public
// calls. The bounded length keeps the scan inside the array.
bool has_guid(const LauncherModel* m, int p) { return strnlen(guid_of(m, p), sizeof m->settings.pad_guid[p]) > 0; }

void apply_profile(LauncherModel* m, int player) {
  const int p = player - 1;
  if (!has_guid(m, p)) return;
  const std::string guid(guid_of(m, p), strnlen(guid_of(m, p), sizeof m->settings.pad_guid[p]));
  const std::string controls = profile_get(guid.c_str(), "Controls", 768);
  // A profile without a list leaves the player's current one in place.
  if (!controls.empty())
    launcher_ini_kv_write(launcher_binds_config_path(), "GamepadMap", player_key(player), controls.c_str());
  const std::string dz = profile_get(guid.c_str(), "Deadzone", 32);
  // A missing dead zone becomes 10; a stored "150" becomes 100, and text that is no number becomes
  // 0.
  m->settings.deadzone_pct[p] = dz.empty() ? 10 : std::clamp(atoi(dz.c_str()), 0, 100);
  const std::string name = profile_get(guid.c_str(), "Name", 64);
  if (!name.empty()) put(m->pad_name[p], name);
  // Has to follow the list write above, since the labels are read back from config.ini.
  launcher_binds_snes_refresh_pad_labels(m, player);
}

}  // namespace

extern "C" {

void launcher_binds_snes_refresh_pad_labels(LauncherModel* m, int player) {
  if (!snes_ok(m, player)) return;
  const List l = read_list(player);
  for (int b = 0; b < kSnesEntries; ++b) {
    // Labels are in launcher button order and the list in file order, so each button goes through
    // the table.
    const std::string& e = l.entry[kSnesUiToGamepadConfig[b]];
    put(m->pad_labels[player - 1][b], e.empty() ? std::string("(unbound)") : label_of(e));
  }
}

// Rewrites only the list in config.ini. The labels in the model follow when
// launcher_binds_snes_refresh_pad_labels is next called.
void launcher_binds_snes_reset_pad_list(LauncherModel* m, int player) {
  if (!snes_ok(m, player)) return;
  List l;
  for (int i = 0; i < kSnesEntries; ++i) l.entry[i] = kSnesGamepadDefaultControls[i];
  write_list(player, l);
}

void launcher_binds_snes_set_pad_button(LauncherModel* m, int player, int button, int kind, int code,
                                        int direction) {
  if (!snes_ok(m, player) || button < 0 || button >= kSnesEntries) return;
  const char* name = nullptr;
  if (kind == 1 && code >= 0 && code < 15) name = kSnesButtonName[code];
  // Axes 4 and 5 are SDL's left and right triggers. Any other axis, a negative direction or an
  // unknown kind leaves name null, and the call then changes nothing.
  if (kind == 2 && direction >= 0) name = code == 4 ? "L2" : code == 5 ? "R2" : nullptr;
  if (!name) return;
  // The list is stored as one value, so it is read whole and written back to keep the other eleven
  // entries.
  List l = read_list(player);
  l.entry[kSnesUiToGamepadConfig[button]] = name;
  write_list(player, l);
  put(m->pad_labels[player - 1][button], label_of(name));
}

// A list or a name is enough; a dead zone alone does not count. Deleting blanks both, so a deleted
// profile reports 0.
int launcher_binds_snes_profile_exists(const LauncherModel* m, int player) {
  if (!snes_ok(m, player) || !has_guid(m, player - 1)) return 0;
  const char* guid = guid_of(m, player - 1);
  return !profile_get(guid, "Controls", 768).empty() || !profile_get(guid, "Name", 64).empty();
}

void launcher_binds_save_snes_gamepad(LauncherModel* m, int player) {
  if (!snes_ok(m, player) || !has_guid(m, player - 1)) return;
  const int p = player - 1;
  const std::string guid(guid_of(m, p));
  // Copies the player's active list into the pad's own section, the opposite direction to
  // apply_profile.
  const List l = read_list(player);
  std::string joined;
  for (int i = 0; i < kSnesEntries; ++i) joined += (i ? ", " : "") + l.entry[i];
  profile_set(guid.c_str(), "Controls", joined.c_str());
  profile_set(guid.c_str(), "Deadzone", std::to_string(std::clamp<int>(m->settings.deadzone_pct[p], 0, 100)).c_str());
  // An empty name is not written, so a name already stored in the profile survives.
  if (m->pad_name[p][0]) profile_set(guid.c_str(), "Name", std::string(m->pad_name[p], strnlen(m->pad_name[p], 64)).c_str());
}

void launcher_binds_rename_snes_gamepad(LauncherModel* m, int player, const char* name) {
  if (!snes_ok(m, player) || !has_guid(m, player - 1) || !name || !*name) return;
  const std::string guid(guid_of(m, player - 1));
  profile_set(guid.c_str(), "Name", name);
  profile_set(guid.c_str(), "NameCustom", "1");
  // The model's copy is cut to its array, while the file was given the full name.
  put(m->pad_name[player - 1], name);
}

void launcher_binds_delete_snes_gamepad(LauncherModel* m, int player) {
  if (!snes_ok(m, player) || !has_guid(m, player - 1)) return;
  const std::string guid(guid_of(m, player - 1));
  // Keys are blanked rather than removed; profile_get returns empty for both cases. The player's
  // active list in [GamepadMap] is not touched.
  profile_set(guid.c_str(), "Controls", "");
  profile_set(guid.c_str(), "Name", "");
  profile_set(guid.c_str(), "Deadzone", "");
  profile_set(guid.c_str(), "NameCustom", "0");
}

void launcher_binds_apply_snes_pad_profile(LauncherModel* m, int player, int) {
  if (!snes_ok(m, player)) return;
  apply_profile(m, player);
}

void launcher_binds_hydrate_snes_pad_names(LauncherModel* m, const LauncherPad* pads, int count) {
  // Player 1 is passed only to test for the SNES profile; both players are handled below.
  if (!snes_ok(m, 1)) return;
  if (pads && count > 0) {
    for (int p = 0; p < 2; ++p) {
      // The first pass serves only players set to gamepad that have no GUID yet, so an existing
      // choice is not replaced.
      if (m->settings.player_source[p] != kSrcGamepad || has_guid(m, p)) continue;
      const int other = 1 - p;
      const bool other_pad = m->settings.player_source[other] == kSrcGamepad;
      for (int i = 0; i < count; ++i) {
        const LauncherPad& pad = pads[i];
        const std::string_view g(pad.guid, strnlen(pad.guid, sizeof pad.guid));
        if (g.empty()) continue;
        // Skips a pad whose GUID the other gamepad player already holds. Pads reporting the same
        // GUID therefore count as one here.
        if (other_pad && g == std::string_view(guid_of(m, other), strnlen(guid_of(m, other), sizeof m->settings.pad_guid[other])))
          continue;
        const std::string guid(g), name(pad.name, strnlen(pad.name, sizeof pad.name));
        // This call takes the index from 0, whereas apply_profile on the next line takes the
        // player number from 1.
        launcher_model_set_source(m, p, kSrcGamepad, pad.id, name.c_str(), guid.c_str());
        apply_profile(m, p + 1);
        break;
      }
    }
  }
  // The second pass runs even without a pad list, since a name stored in the profile needs no
  // connected pad and takes precedence over the device's own.
  for (int p = 0; p < 2; ++p) {
    if (m->settings.player_source[p] != kSrcGamepad || !has_guid(m, p)) continue;
    const std::string guid(guid_of(m, p), strnlen(guid_of(m, p), sizeof m->settings.pad_guid[p]));
    const std::string name = profile_get(guid.c_str(), "Name", 64);
    if (!name.empty()) {
      put(m->pad_name[p], name);
      continue;
    }
    for (int i = 0; pads && i < count; ++i) {
      if (guid != std::string_view(pads[i].guid, strnlen(pads[i].guid, sizeof pads[i].guid))) continue;
      put(m->pad_name[p], std::string_view(pads[i].name, strnlen(pads[i].name, sizeof pads[i].name)));
      // Refreshes the instance id from the connected pad with the same GUID, along with its device
      // name.
      m->pad_instance_id[p] = pads[i].id;
      break;
    }
  }
}

}  // extern "C"
