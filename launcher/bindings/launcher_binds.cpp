// The binding facade (see launcher_binds.h). State owned: the config and
// keybinds paths handed to launcher_binds_load (empty when absent) and the
// last worked-out PlayStation mapping path. Every other fact lives in the
// model and in the stores. Invariant: labels are the stores' answers as of
// the last change made through here; the effective paths are derived afresh
// from the kept paths and the model's system at every call.
#include "launcher/bindings/launcher_binds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "host/platform/sdl_compat.h"
#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/keybinds.h"
#include "launcher/bindings/launcher_ini.h"
#include "launcher/bindings/psx_binds.h"

extern "C" {

// Routes the launcher's binding actions to the store of the model's system and copies the stores'
// answers back into the model as label text. launcher_binds_load must run first: it keeps the two
// paths, opens the right store and fills the labels. After that a setter checks its indexes,
// passes the change to the store with the effective path, and refreshes the labels it may have
// altered. Public calls mostly count players from 1, the model's arrays and the helpers from 0.
// PlayStation pads have a further path that matches connected or remembered pads to players by
// GUID.
const char* const kHotkeyKey[LAUNCHER_HOTKEYS] = {
    "Fullscreen",   "Reset",         "Pause",         "PauseDimmed", "Turbo",     "WindowBigger",
    "WindowSmaller", "VolumeUp",     "VolumeDown",    "DisplayPerf", "ToggleRenderer",
    "SolarBrighter", "SolarDimmer",  "SolarLive",     "Rewind",      "SaveStateMenu",
};

// Runs parallel to kHotkeyKey by index. A null entry has no default chord and gives an empty
// label.
const char* const kHotkeyDef[LAUNCHER_HOTKEYS] = {
    "Alt+Return", "Ctrl+R",   "Shift+P",  "P", "Tab",   nullptr, nullptr, "Keypad +",
    "Keypad -",   "F",        "R",        nullptr, nullptr, nullptr, "F8",    "F7",
};

// Turns a button's row in the launcher into its index in the generic store: row 0 is index 8,
// "up", and row 4 is index 0, "a".
const int kKbIndexSnes[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
// As for SNES but without x and y, so row 6 is index 4, "l", and row 8 is index 6, "start".
const int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

}  // extern "C"

namespace {

constexpr int kPlayers = 8;
constexpr int kPsxButtons = 24;
constexpr int kN64Entries = 18;
constexpr int kNesKeys = 8;
constexpr int kGenesisButtons = 12;
constexpr int kGbActions = 8;
constexpr int kCameraKeys = 12;
constexpr int kSrcKeyboard = 1;
constexpr int kSrcGamepad = 2;
// Each mask has two bits, and one of them is enough to count as that modifier.
constexpr int kModCtrl = 0x00C0, kModAlt = 0x0300, kModShift = 0x0003;

std::string g_launcher_config_path;
std::string g_launcher_keybinds_path;
std::string s_map_for;   // the keybinds path s_map_path was derived from
std::string s_map_path;  // input.ini beside it

// none means the model names no system, other a code that is not listed. Both end up at the
// generic store where a function has a default branch.
enum class Sys { none, psx, snes, gba, n64, nes, genesis, gb, other };

// Accepts a null model, so callers that compare the result with a real system need no null check
// of their own.
Sys sys_of(const LauncherModel* m) {
  if (!m || !m->profile || !m->profile->code) return Sys::none;
  const std::string_view c = m->profile->code;
  if (c == "psx") return Sys::psx;
  if (c == "snes") return Sys::snes;
  if (c == "gba") return Sys::gba;
  if (c == "n64") return Sys::n64;
  if (c == "nes") return Sys::nes;
  if (c == "genesis") return Sys::genesis;
  if (c == "gb" || c == "gbc") return Sys::gb;
  return Sys::other;
}

// The pointer may point into the kept string, so it holds only until the next launcher_binds_load.
const char* keybinds_path(Sys s) {
  if (!g_launcher_keybinds_path.empty()) return g_launcher_keybinds_path.c_str();
  switch (s) {
    case Sys::n64: return "input.cfg";
    case Sys::genesis: return "settings.ini";
    case Sys::gb: return "runtime_prefs.ini";
    default: return "keybinds.ini";
  }
}

const char* config_path() {
  return g_launcher_config_path.empty() ? "config.ini" : g_launcher_config_path.c_str();
}

// input.ini beside keybinds.ini. The buffer fits the whole result, so a long
// folder is never cut to another file's name.
const char* psx_map_path() {
  const char* k = keybinds_path(Sys::psx);
  // Derives the path again only when the keybinds path has changed. For "cfg/keybinds.ini", 16
  // characters, the buffer gets 16 + 10 = 26 bytes, the 10 including the terminator.
  if (s_map_path.empty() || s_map_for != k) {
    s_map_for = k;
    std::string buf(s_map_for.size() + sizeof "input.ini", '\0');
    vui_pad_binds_sibling_path(k, "input.ini", buf.data(), buf.size());
    // Going through c_str drops the unused zero bytes at the buffer's end, which would otherwise
    // count as part of the path.
    s_map_path = buf.c_str();
  }
  return s_map_path.c_str();
}

// Returns a string by value; a caller that needs the pointer for more than one call must keep the
// string in a variable.
std::string n64_pad_path() {
  const char* k = keybinds_path(Sys::n64);
  std::string buf(strlen(k) + 64, '\0');
  vui_n64_pad_binds_path(k, buf.data(), buf.size());
  return buf.c_str();
}

// A text of an array that may lack its terminator.
std::string_view fixed(const char* s, size_t size) { return std::string_view(s, strnlen(s, size)); }

// Cuts the text to N - 1 bytes and always terminates it. It copies by length, as the source view
// need not end in a zero.
template <size_t N>
void put(char (&dst)[N], std::string_view src) {
  const size_t n = std::min(src.size(), N - 1);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// For player numbers as callers give them, 1 to 8; subtract 1 before indexing the model.
bool player_ok(int player) { return player >= 1 && player <= kPlayers; }

// "Gamepad" is what a pad without a name is called; it counts as none.
bool no_name(std::string_view name) { return name.empty() || name == "Gamepad"; }

// Codes 513 to 517 are mouse buttons, so 514 reads "Mouse2". Code 0 and codes without a name both
// read "(unbound)".
template <size_t N>
void key_label(char (&out)[N], int code) {
  if (code >= 513 && code <= 517) {
    snprintf(out, N, "Mouse%d", code - 512);
    return;
  }
  const char* n = code == 0 ? "" : psx_sdl_scancode_name(code);
  put(out, n && *n ? n : "(unbound)");
}

// ---- Label refresh, per system.

void refresh_psx(LauncherModel* m, int p) {
  const char* k = keybinds_path(Sys::psx);
  const char* map = psx_map_path();
  const char* guid = m->settings.pad_guid[p];
  for (int b = 0; b < kPsxButtons; ++b) {
    // Slot 0 fills the main label and slot 1 the alternative one.
    key_label(m->key_labels[p][b], vui_psx_binds_get_slot(k, p, b, 0));
    key_label(m->key_alt_labels[p][b], vui_psx_binds_get_slot(k, p, b, 1));
    vui_psx_pad_binds_label(map, guid, b, m->pad_labels[p][b], sizeof m->pad_labels[p][b]);
  }
}

// An axis carries its sign after the name, so "leftx" with direction -1 reads "leftx-".
void genesis_pad_label(char (&out)[32], int kind, int code, int direction) {
  if (kind == 1) {
    const char* n = psx_sdl_gamepad_button_string(code);
    put(out, n ? n : "(unbound)");
  } else if (kind == 2) {
    const char* n = psx_sdl_gamepad_axis_string(code);
    snprintf(out, sizeof out, "%s%c", n ? n : "axis", direction < 0 ? '-' : '+');
  } else {
    put(out, "(unbound)");
  }
}

// The Genesis store knows two players. For the others it answers 0 and kind 0, which show as
// "(unbound)".
void refresh_genesis_button(LauncherModel* m, int p, int b) {
  const char* k = keybinds_path(Sys::genesis);
  key_label(m->key_labels[p][b], vui_genesis_binds_get_key(k, p, b));
  int kind = 0, code = 0, direction = 0;
  vui_genesis_binds_get_pad(k, p, b, &kind, &code, &direction);
  genesis_pad_label(m->pad_labels[p][b], kind, code, direction);
}

void refresh_n64(LauncherModel* m, int p) {
  const char* k = keybinds_path(Sys::n64);
  const std::string pad = n64_pad_path();
  for (int e = 0; e < kN64Entries; ++e) {
    int kind = 0, code = -1;
    // Device 0 is asked whatever the player, so the key labels come out the same for each player;
    // the pad labels depend on the player's GUID.
    vui_n64_binds_get(k, 0, e, 0, &kind, &code);
    vui_n64_binds_label(kind, code, m->key_labels[p][e], sizeof m->key_labels[p][e]);
    vui_n64_pad_binds_source(pad.c_str(), m->settings.pad_guid[p], e, m->pad_labels[p][e],
                             sizeof m->pad_labels[p][e]);
  }
}

// p is the player index 0..7.
void refresh_player(LauncherModel* m, int p) {
  const Sys s = sys_of(m);
  switch (s) {
    case Sys::psx:
      refresh_psx(m, p);
      return;
    case Sys::nes:
      for (int b = 0; b < kNesKeys; ++b) key_label(m->key_labels[p][b], vui_nes_binds_get(keybinds_path(s), p, b));
      return;
    case Sys::genesis:
      for (int b = 0; b < kGenesisButtons; ++b) refresh_genesis_button(m, p, b);
      return;
    case Sys::gb:
      // The Game Boy store has no player argument, so only the first player gets labels.
      if (p != 0) return;
      for (int b = 0; b < kGbActions; ++b) key_label(m->key_labels[p][b], vui_gb_binds_get(keybinds_path(s), b));
      return;
    case Sys::n64:
      refresh_n64(m, p);
      return;
    default:
      break;
  }
  // The remaining systems use the generic store, which has two players.
  if (p > 1) return;
  const int* slots = s == Sys::gba ? kGbaKbIndex : kKbIndexSnes;
  const int n = s == Sys::gba ? 10 : 12;
  // The store counts players from 1, hence p + 1.
  for (int b = 0; b < n; ++b) key_label(m->key_labels[p][b], vantleui_keybinds_get_button(p + 1, slots[b]));
  if (s == Sys::snes) launcher_binds_snes_refresh_pad_labels(m, p + 1);
}

void refresh_all(LauncherModel* m) {
  for (int p = 0; p < kPlayers; ++p) refresh_player(m, p);
}

// Does nothing for a null model or another system, so load can call it without asking first.
void refresh_camera(LauncherModel* m) {
  if (sys_of(m) != Sys::nes) return;
  for (int i = 0; i < kCameraKeys; ++i)
    key_label(m->camera_labels[i], vui_nes_camera_bind_get(keybinds_path(Sys::nes), i));
}

// ---- Hotkeys.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z and compares other bytes as they are, so the result does not depend on the
// locale.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    const unsigned char lx = x >= 'A' && x <= 'Z' ? x + 32 : x, ly = y >= 'A' && y <= 'Z' ? y + 32 : y;
    if (lx != ly) return false;
  }
  return true;
}

// Writes the defaults first, so a missing file or entry leaves them in place. An entry that is
// present but empty clears its label.
void load_hotkeys(LauncherModel* m) {
  for (int i = 0; i < LAUNCHER_HOTKEYS; ++i) put(m->hotkey_labels[i], kHotkeyDef[i] ? kHotkeyDef[i] : "");
  size_t len = 0;
  char* data = read_whole(config_path(), &len);
  if (!data) return;
  // The views below point into data, which must therefore stay allocated until the loop is done.
  const std::string_view text(data, len);
  bool in_keymap = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // A last line without a line feed ends at the text's end; start then lies one past it and the
    // loop stops.
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string_view name = line.substr(1);
      name = name.substr(0, name.find(']'));
      in_keymap = name.size() == 6 && equal_nocase(name, "KeyMap");
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_keymap || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    // Drops a comment at the end of the line: "Ctrl+R # reset" leaves "Ctrl+R".
    value = trim_blanks(value.substr(0, value.find('#')));
    for (int i = 0; i < LAUNCHER_HOTKEYS; ++i)
      if (equal_nocase(key, kHotkeyKey[i])) put(m->hotkey_labels[i], value);
  }
  free(data);
}

// A name that would break the config.ini line (a control character) counts
// as no name.
bool key_name_ok(const char* n) {
  if (!n || !*n) return false;
  // The cast matters where char is signed: bytes of a UTF-8 name would be negative and count as
  // control characters.
  for (const char* c = n; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  return true;
}

// ---- PlayStation pads.

bool psx(const LauncherModel* m) { return sys_of(m) == Sys::psx; }

bool is_pad_player(const LauncherModel* m, int p) { return m->settings.player_source[p] == kSrcGamepad; }

// The view points into the model. Callers copy it into a string when they need a terminated text
// or when the model may change under it.
std::string_view guid_of(const LauncherModel* m, int p) {
  return fixed(m->settings.pad_guid[p], sizeof m->settings.pad_guid[p]);
}

// Some other player on a gamepad holds a pad with this GUID.
bool held_by_other(const LauncherModel* m, int self, std::string_view guid, int below = kPlayers) {
  // Pads without a GUID cannot be told apart, so none of them counts as held.
  if (guid.empty()) return false;
  for (int o = 0; o < below; ++o)
    if (o != self && is_pad_player(m, o) && guid_of(m, o) == guid) return true;
  return false;
}

// Shortens a GUID of eight or more characters to its last eight: "0123456789" ends in "23456789".
// A shorter one is shown whole.
std::string fallback_label(std::string_view guid) {
  if (guid.size() > 7) return "Controller \xE2\x80\xA6" + std::string(guid.substr(guid.size() - 8));
  if (!guid.empty()) return "Controller " + std::string(guid);
  return "Controller";
}

std::string stored_name(const std::string& guid) {
  char n[64];
  vui_psx_pad_binds_name(psx_map_path(), guid.c_str(), n, sizeof n);
  return n;
}

// Makes terminated copies first, because the pad's arrays may be full to the last byte.
void assign(LauncherModel* m, int p, const LauncherPad& pad) {
  const std::string name(fixed(pad.name, sizeof pad.name));
  const std::string guid(fixed(pad.guid, sizeof pad.guid));
  launcher_model_set_source(m, p, kSrcGamepad, pad.id, name.c_str(), guid.c_str());
}

// Accepts null pads and then finds nothing. The result points into the caller's array; of two pads
// with the same GUID the first is returned.
const LauncherPad* find_pad(const LauncherPad* pads, int count, std::string_view guid) {
  for (int i = 0; pads && i < count; ++i)
    if (fixed(pads[i].guid, sizeof pads[i].guid) == guid) return &pads[i];
  return nullptr;
}

// Used when no pad is connected: gives the player the first remembered pad that no other gamepad
// player holds. LAUNCHER_PAD_NONE marks that no device stands behind it. If nothing fits, the
// player stays without a GUID and sync_player stops there.
void assign_remembered(LauncherModel* m, int p) {
  const char* map = psx_map_path();
  const int n = vui_psx_pad_binds_known_count(map);
  for (int i = 0; i < n; ++i) {
    char guid[40] = "", label[64] = "";
    if (!vui_psx_pad_binds_known_at(map, i, guid, sizeof guid, label, sizeof label)) continue;
    if (guid[0] && held_by_other(m, p, guid)) continue;
    const std::string name = no_name(label) ? fallback_label(guid) : std::string(label);
    launcher_model_set_source(m, p, kSrcGamepad, LAUNCHER_PAD_NONE, name.c_str(), guid);
    return;
  }
}

// Works in two steps: a player without a GUID is given a pad, then name and instance id are
// brought in line with the connected pads. A player who already has a GUID keeps it even while
// that pad is unplugged.
void sync_player(LauncherModel* m, int p, const LauncherPad* pads, int count) {
  if (guid_of(m, p).empty()) {
    if (pads && count > 0) {
      // Stands when the loop finds no free pad, so players then share the first one. With pads A
      // and B and A held by another player, the loop picks B instead.
      const LauncherPad* pick = &pads[0];
      for (int i = 0; i < count; ++i) {
        const std::string_view g = fixed(pads[i].guid, sizeof pads[i].guid);
        if (!g.empty() && !held_by_other(m, p, g)) {
          pick = &pads[i];
          break;
        }
      }
      assign(m, p, *pick);
    } else {
      assign_remembered(m, p);
    }
    if (guid_of(m, p).empty()) return;
  }
  const std::string guid(guid_of(m, p));
  const char* map = psx_map_path();
  if (const LauncherPad* pad = find_pad(pads, count, guid)) {
    // The GUID is what ties a player to a pad; the instance id is taken afresh from the connected
    // device at each sync.
    m->pad_instance_id[p] = pad->id;
    const std::string_view device = fixed(pad->name, sizeof pad->name);
    // A name the user chose wins over the one the device reports.
    if (vui_psx_pad_binds_name_is_custom(map, guid.c_str())) {
      const std::string stored = stored_name(guid);
      if (!stored.empty()) put(m->pad_name[p], stored);
    } else if (!no_name(device) && fixed(m->pad_name[p], sizeof m->pad_name[p]) != device) {
      put(m->pad_name[p], device);
      // Reached only when the reported name differs from the shown one, so repeated syncs do not
      // store the same name again.
      vui_psx_pad_binds_remember(map, guid.c_str(), m->pad_name[p], -1);
    }
    return;
  }
  // The pad is not connected. The stored name comes first, then the name already shown, and the
  // GUID label only when both are missing.
  const std::string stored = stored_name(guid);
  if (!no_name(stored))
    put(m->pad_name[p], stored);
  else if (no_name(fixed(m->pad_name[p], sizeof m->pad_name[p])))
    put(m->pad_name[p], fallback_label(guid));
  m->pad_instance_id[p] = LAUNCHER_PAD_NONE;
}

int clamp_pct(int v) { return std::clamp(v, 0, 100); }

}  // namespace

extern "C" {

const char* launcher_binds_config_path(void) { return config_path(); }

void launcher_binds_load(LauncherModel* m, const char* config, const char* keybinds) {
  if (!m) return;
  // Both paths must be set before the first use of keybinds_path or psx_map_path below, which read
  // them.
  g_launcher_config_path = config ? config : "";
  g_launcher_keybinds_path = keybinds ? keybinds : "";
  const Sys s = sys_of(m);
  const char* k = keybinds_path(s);
  switch (s) {
    case Sys::psx:
      vui_psx_binds_init(k);
      vui_psx_pad_binds_init(psx_map_path());
      // Needs the pad map opened just above, since it looks up stored names there.
      launcher_binds_hydrate_psx_pad_names(m);
      break;
    case Sys::n64:
      vui_n64_binds_init(k);
      vui_n64_pad_binds_init(n64_pad_path().c_str());
      break;
    case Sys::nes: {
      vui_nes_binds_init(k);
      int mouse = 1, crosshair = 1;
      vui_nes_zapper_get(k, &mouse, &crosshair);
      m->zapper_mouse = mouse != 0;
      m->zapper_crosshair = crosshair != 0;
      break;
    }
    case Sys::genesis:
      vui_genesis_binds_init(k);
      break;
    case Sys::gb:
      vui_gb_binds_init(k);
      break;
    default:
      vantleui_keybinds_init(nullptr);
      break;
  }
  // Labels are read from the stores, so this has to follow their init calls.
  refresh_all(m);
  refresh_camera(m);
  load_hotkeys(m);
}

// Covers the button labels only; camera and hotkey labels keep their text.
void launcher_binds_refresh(LauncherModel* m) {
  if (m) refresh_all(m);
}

// N64 and PlayStation go to their own setters, which check their own ranges and take eight
// players. The other systems take players 1 and 2, and an index out of range changes neither store
// nor label.
void launcher_binds_set_button(LauncherModel* m, int player, int button, int code) {
  if (!m) return;
  const Sys s = sys_of(m);
  if (s == Sys::n64) {
    // Kind 1 makes launcher_binds_set_field choose the keyboard device, whatever source the player
    // uses.
    launcher_binds_set_field(m, player, button, 0, 1, code);
    return;
  }
  if (s == Sys::psx) {
    launcher_binds_set_button_slot(m, player, button, 0, code);
    return;
  }
  if (player != 1 && player != 2) return;
  const int p = player - 1;
  const char* k = keybinds_path(s);
  if (s == Sys::nes) {
    if (button < 0 || button >= kNesKeys) return;
    vui_nes_binds_set(k, p, button, code);
  } else if (s == Sys::genesis) {
    if (button < 0 || button >= kGenesisButtons) return;
    vui_genesis_binds_set_key(k, p, button, code);
  } else if (s == Sys::gb) {
    if (player != 1 || button < 0 || button >= kGbActions) return;
    vui_gb_binds_set(k, button, code);
  } else {
    const int n = s == Sys::gba ? 10 : 12;
    if (button < 0 || button >= n) return;
    // The caller's row is mapped before it reaches the store: GBA row 6 becomes index 4. The label
    // below still uses the row.
    vantleui_keybinds_set_button(player, (s == Sys::gba ? kGbaKbIndex : kKbIndexSnes)[button], code);
    // The generic setter changes memory only, unlike the other stores' setters, which are given a
    // path.
    vantleui_keybinds_save();
  }
  key_label(m->key_labels[p][button], code);
}

void launcher_binds_set_button_slot(LauncherModel* m, int player, int button, int slot, int code) {
  // psx(m) is false for a null model, so it must stay the first test.
  if (!psx(m) || !player_ok(player) || button < 0 || button >= kPsxButtons) return;
  const int p = player - 1;
  const char* k = keybinds_path(Sys::psx);
  vui_psx_binds_set_slot(k, p, button, slot, code);
  // The store's conflict rule may have cleared other buttons of the player.
  for (int b = 0; b < kPsxButtons; ++b) {
    key_label(m->key_labels[p][b], vui_psx_binds_get_slot(k, p, b, 0));
    key_label(m->key_alt_labels[p][b], vui_psx_binds_get_slot(k, p, b, 1));
  }
}

void launcher_binds_set_field(LauncherModel* m, int player, int entry, int slot, int kind, int code) {
  if (sys_of(m) != Sys::n64 || !player_ok(player) || entry < 0 || entry >= kN64Entries) return;
  // Kind 1 goes to device 0. Other kinds go to device 1 if the player is on a gamepad, else to
  // device 0 as well.
  const int device = kind == 1 ? 0 : (is_pad_player(m, player - 1) ? 1 : 0);
  vui_n64_binds_set(keybinds_path(Sys::n64), device, entry, slot, kind, code);
  // The N64 store is set by device, not by player, so one change can alter the labels of all
  // players.
  refresh_all(m);
}

void launcher_binds_set_pad_button(LauncherModel* m, int player, int button, int kind, int code,
                                   int direction) {
  // A null model gives Sys::none, which no branch below takes, so nothing is read through the
  // pointer.
  const Sys s = sys_of(m);
  if (!player_ok(player)) return;
  const int p = player - 1;
  if (s == Sys::psx) {
    // Pad bindings are filed under the pad's GUID; without one there is no entry to change.
    if (button < 0 || button >= kPsxButtons || guid_of(m, p).empty()) return;
    const std::string guid(guid_of(m, p));
    const char* map = psx_map_path();
    vui_psx_pad_binds_set(map, guid.c_str(), button, kind, code, direction);
    const std::string name(fixed(m->pad_name[p], sizeof m->pad_name[p]));
    vui_psx_pad_binds_remember(map, guid.c_str(), name.c_str(), -1);
    // The label is read back from the map rather than built from the arguments.
    vui_psx_pad_binds_label(map, guid.c_str(), button, m->pad_labels[p][button], sizeof m->pad_labels[p][button]);
  } else if (s == Sys::n64) {
    if (button < 0 || button >= kN64Entries || guid_of(m, p).empty()) return;
    const std::string guid(guid_of(m, p));
    const std::string pad = n64_pad_path();
    vui_n64_pad_binds_set(pad.c_str(), guid.c_str(), button, kind, code, direction);
    const std::string name(fixed(m->pad_name[p], sizeof m->pad_name[p]));
    vui_n64_pad_binds_remember(pad.c_str(), guid.c_str(), name.c_str(), -1);
    // The N64 device store numbers its kinds differently: a button, kind 1, becomes 2, and an axis
    // becomes 3 for plus or 4 for minus. Kind 2, code 3, direction -1 is stored as kind 4, code 3.
    // Anything else is stored as kind 0, code -1.
    int n64_kind = 0, n64_code = -1;
    if (kind == 1) {
      n64_kind = 2;
      n64_code = code;
    } else if (kind == 2) {
      n64_kind = direction < 0 ? 4 : 3;
      n64_code = code;
    }
    // The binding is kept twice: above under the pad's GUID, here in the entry for device 1, which
    // has no GUID.
    vui_n64_binds_set(keybinds_path(Sys::n64), 1, button, 0, n64_kind, n64_code);
    vui_n64_pad_binds_source(pad.c_str(), guid.c_str(), button, m->pad_labels[p][button],
                             sizeof m->pad_labels[p][button]);
  } else if (s == Sys::snes) {
    if (player <= 2) launcher_binds_snes_set_pad_button(m, player, button, kind, code, direction);
  } else if (s == Sys::genesis) {
    if (player > 2 || button < 0 || button >= kGenesisButtons) return;
    vui_genesis_binds_set_pad(keybinds_path(s), p, button, kind, code, direction);
    refresh_genesis_button(m, p, button);
  }
}

void launcher_binds_reset_player(LauncherModel* m, int player) {
  if (!m) return;
  const Sys s = sys_of(m);
  const char* k = keybinds_path(s);
  if (s == Sys::n64) {
    if (!player_ok(player)) return;
    const int p = player - 1;
    // A gamepad player with a known pad resets the pad's map and device 1 together, the same pair
    // that launcher_binds_set_pad_button writes. Otherwise the keyboard device is reset.
    if (is_pad_player(m, p) && !guid_of(m, p).empty()) {
      const std::string guid(guid_of(m, p));
      vui_n64_pad_binds_reset(n64_pad_path().c_str(), guid.c_str());
      vui_n64_binds_reset_device(k, 1);
    } else {
      vui_n64_binds_reset_device(k, 0);
    }
    // Devices are shared between players, so the others' labels may be out of date too.
    refresh_all(m);
    return;
  }
  if (s == Sys::psx) {
    if (!player_ok(player)) return;
    const int p = player - 1;
    // The pad's map when the player has one, whatever the source.
    if (!guid_of(m, p).empty())
      vui_psx_pad_binds_reset(psx_map_path(), std::string(guid_of(m, p)).c_str());
    else
      vui_psx_binds_reset(k, p);
    refresh_player(m, p);
    return;
  }
  if (player != 1 && player != 2) return;
  if (s == Sys::nes) {
    vui_nes_binds_reset(k, player - 1);
  } else if (s == Sys::genesis) {
    vui_genesis_binds_reset(k, player - 1);
  } else if (s == Sys::gb) {
    if (player != 1) return;
    vui_gb_binds_reset(k);
  } else {
    vantleui_keybinds_reset_player(player);
    // The reset changes memory only; without this call the old keys would return with the next
    // start.
    vantleui_keybinds_save();
    if (s == Sys::snes) launcher_binds_snes_reset_pad_list(m, player);
  }
  // Must come after the reset, since it reads the labels back from the store.
  refresh_player(m, player - 1);
}

void launcher_binds_set_hotkey(LauncherModel* m, int index, int keycode, int modifiers) {
  if (!m || index < 0 || index >= LAUNCHER_HOTKEYS) return;
  // Stays empty for keycode 0 or a name that key_name_ok refuses. The entry is then written
  // without a value and the label reads "(unbound)". Otherwise the modifiers go in fixed order:
  // modifiers 0x0041 with a key named "R" give "Ctrl+Shift+R".
  char chord[64] = "";
  if (keycode != 0) {
    const char* name = psx_sdl_key_name(keycode);
    if (key_name_ok(name))
      snprintf(chord, sizeof chord, "%s%s%s%s", (modifiers & kModCtrl) ? "Ctrl+" : "",
               (modifiers & kModAlt) ? "Alt+" : "", (modifiers & kModShift) ? "Shift+" : "", name);
  }
  launcher_ini_kv_write(config_path(), "KeyMap", kHotkeyKey[index], chord);
  put(m->hotkey_labels[index], chord[0] ? chord : "(unbound)");
}

// Takes no model, so the model's two zapper flags are left for the caller to keep in step.
void launcher_binds_set_zapper(int mouse, int crosshair) {
  vui_nes_zapper_set(keybinds_path(Sys::nes), mouse, crosshair);
}

void launcher_binds_set_camera(LauncherModel* m, int index, int code) {
  if (sys_of(m) != Sys::nes || index < 0 || index >= kCameraKeys) return;
  const char* k = keybinds_path(Sys::nes);
  vui_nes_camera_bind_set(k, index, code);
  // Shows what the store holds after the change, which need not be the code passed in.
  key_label(m->camera_labels[index], vui_nes_camera_bind_get(k, index));
}

void launcher_binds_reset_camera(LauncherModel* m) {
  if (sys_of(m) != Sys::nes) return;
  vui_nes_camera_bind_reset(keybinds_path(Sys::nes));
  refresh_camera(m);
}

void launcher_binds_refresh_camera(LauncherModel* m) { refresh_camera(m); }

// ---- PlayStation gamepad players.

void launcher_binds_hydrate_psx_pad_names(LauncherModel* m) {
  if (!psx(m)) return;
  for (int p = 0; p < kPlayers; ++p) {
    // Fills gaps only: a player who already has a real pad name keeps it.
    if (!is_pad_player(m, p) || guid_of(m, p).empty() || !no_name(fixed(m->pad_name[p], sizeof m->pad_name[p])))
      continue;
    const std::string guid(guid_of(m, p));
    const std::string stored = stored_name(guid);
    put(m->pad_name[p], no_name(stored) ? fallback_label(guid) : stored);
  }
}

void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPad* pads, int count) {
  if (!psx(m)) return;
  // The second bound keeps the index inside the model's arrays if the model ever reports more
  // players.
  const int visible = std::min(launcher_model_visible_player_count(m), kPlayers);
  // Players go in rising order, so a pad given to one already counts as held when the next one
  // chooses.
  for (int p = 0; p < visible; ++p)
    if (is_pad_player(m, p)) sync_player(m, p, pads, count);
}

void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int index) {
  if (!psx(m)) return;
  // Takes an index from 0, not a player number from 1, and pulls a wrong one to the nearest end
  // instead of refusing it.
  const int p = std::clamp(index, 0, kPlayers - 1);
  if (!is_pad_player(m, p) || guid_of(m, p).empty()) return;
  const std::string guid(guid_of(m, p));
  const std::string stored = stored_name(guid);
  if (!no_name(stored)) put(m->pad_name[p], stored);
  // Loads the pad's own dead zone over the player's present setting.
  m->settings.deadzone_pct[p] = vui_psx_pad_binds_deadzone(psx_map_path(), guid.c_str());
  refresh_player(m, p);
}

void launcher_binds_rename_psx_gamepad(LauncherModel* m, int player, const char* name) {
  if (!psx(m) || !player_ok(player) || !name || !*name) return;
  const int p = player - 1;
  if (guid_of(m, p).empty()) return;
  vui_psx_pad_binds_rename(psx_map_path(), std::string(guid_of(m, p)).c_str(), name);
  // The store is given the whole name; the model's copy is cut to fit its array.
  put(m->pad_name[p], name);
}

void launcher_binds_save_psx_gamepad(LauncherModel* m, int player) {
  if (!psx(m) || !player_ok(player)) return;
  const int p = player - 1;
  if (!is_pad_player(m, p) || guid_of(m, p).empty()) return;
  const std::string guid(guid_of(m, p));
  const std::string_view current = fixed(m->pad_name[p], sizeof m->pad_name[p]);
  // A profile is not saved under the placeholder "Gamepad"; the GUID label takes its place.
  const std::string name = no_name(current) ? fallback_label(guid) : std::string(current);
  const char* map = psx_map_path();
  // Passes the present custom mark back in, so saving does not turn a device's name into one the
  // user chose.
  vui_psx_pad_binds_save_profile(map, guid.c_str(), name.c_str(), vui_psx_pad_binds_name_is_custom(map, guid.c_str()),
                                 clamp_pct(m->settings.deadzone_pct[p]));
  put(m->pad_name[p], name);
  refresh_player(m, p);
}

void launcher_binds_save_psx_keyboard(LauncherModel* m, int player) {
  if (!psx(m) || !player_ok(player)) return;
  vui_psx_binds_save(keybinds_path(Sys::psx));
  refresh_player(m, player - 1);
}

void launcher_binds_delete_psx_gamepad(LauncherModel* m, int player) {
  if (!psx(m) || !player_ok(player) || guid_of(m, player - 1).empty()) return;
  // A copy: switching the asker to the keyboard clears the model's text.
  const std::string guid(guid_of(m, player - 1));
  vui_psx_pad_binds_delete(psx_map_path(), guid.c_str());
  // Moves each gamepad player who used this pad to the keyboard, not just the one who asked, so
  // nobody keeps the GUID of a deleted profile.
  for (int p = 0; p < kPlayers; ++p)
    if (is_pad_player(m, p) && guid_of(m, p) == guid) launcher_model_set_source(m, p, kSrcKeyboard, LAUNCHER_PAD_NONE, nullptr, nullptr);
  refresh_all(m);
}

// Gives each gamepad player without a pad one of the connected pads, then saves a profile for each
// gamepad player who has a GUID. It goes through all eight players, whereas
// launcher_binds_sync_psx_pad_sources stops at the visible ones.
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPad* pads, int count) {
  if (!psx(m)) return;
  const bool connected = pads && count > 0;
  const char* map = psx_map_path();
  for (int p = 0; p < kPlayers; ++p) {
    if (!is_pad_player(m, p)) continue;
    if (guid_of(m, p).empty() && connected) {
      // The first player gets the first pad. A later one gets the first pad no lower player holds,
      // or the first pad again if there is none. With pads X and Y and two players without a GUID,
      // they get X and Y.
      const LauncherPad* pick = &pads[0];
      if (p > 0)
        for (int i = 0; i < count; ++i)
          if (!held_by_other(m, p, fixed(pads[i].guid, sizeof pads[i].guid), p)) {
            pick = &pads[i];
            break;
          }
      assign(m, p, *pick);
    }
    // Still empty when nothing is connected or the chosen pad has no GUID; there is then no key to
    // save under.
    if (guid_of(m, p).empty()) continue;
    const std::string guid(guid_of(m, p));
    // Decides where the name comes from: a custom one is taken from the store and the device's
    // name is not looked at.
    const int custom = vui_psx_pad_binds_name_is_custom(map, guid.c_str());
    std::string name;
    if (custom) {
      name = stored_name(guid);
      if (name.empty()) name = fallback_label(guid);
    } else {
      const std::string_view current = fixed(m->pad_name[p], sizeof m->pad_name[p]);
      name = no_name(current) ? fallback_label(guid) : std::string(current);
      for (int i = 0; connected && i < count; ++i) {
        const std::string_view device = fixed(pads[i].name, sizeof pads[i].name);
        // Skips other pads and nameless ones, so the name found above stands if this pad reports
        // nothing useful.
        if (fixed(pads[i].guid, sizeof pads[i].guid) != guid || no_name(device)) continue;
        name = device;
        put(m->pad_name[p], device);
        m->pad_instance_id[p] = pads[i].id;
        break;
      }
    }
    // The dead zone is held to 0 to 100 on its way out: 150 is saved as 100, while the model keeps
    // its own value.
    vui_psx_pad_binds_save_profile(map, guid.c_str(), name.c_str(), custom, clamp_pct(m->settings.deadzone_pct[p]));
  }
}

int launcher_binds_psx_known_count(void) { return vui_psx_pad_binds_known_count(psx_map_path()); }

int launcher_binds_psx_known_at(int index, char* guid_out, size_t guid_size, char* label_out, size_t label_size) {
  return vui_psx_pad_binds_known_at(psx_map_path(), index, guid_out, guid_size, label_out, label_size) ? 1 : 0;
}

// A null or empty GUID answers 0 without asking the store.
int launcher_binds_psx_name_is_custom(const char* guid) {
  if (!guid || !*guid) return 0;
  return vui_psx_pad_binds_name_is_custom(psx_map_path(), guid);
}

}  // extern "C"
