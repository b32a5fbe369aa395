// The host hotkey map (see host_keymap.h). The table is filled once at start
// and read-only afterwards; the matchers reduce SDL's modifier state to the
// set of modifiers held, either key of a modifier counting.
#include "host/bindings/host_keymap.h"

#include <SDL.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Indexed by HostKeymapActionId. Until host_keymap_load runs it is zero, which reads as no
// bindings and not unbound; the label function relies on telling that state from a deliberate
// unbind.
HostKeymapAction s_actions[HOST_KEY_ACTIONS];

// The names accepted left of "=" in the file, matched without regard to case. The order must
// follow HostKeymapActionId, since find_action returns the position here as the action number.
const char* const kNames[HOST_KEY_ACTIONS] = {"Fullscreen", "Turbo",   "VolumeUp",      "VolumeDown",
                                              "DisplayPerf", "Rewind", "SaveStateMenu", "Scanlines",
                                              "TurboToggle", "VideoMenu"};

struct DefaultBindings {
  int count;
  HostKeymapBinding b[2];
};
// Rows follow HostKeymapActionId too. Each binding is key code, scancode, modifiers; where SDL has
// no character for a key, its key code is the scancode with bit 30 set, so 0x40000057 pairs with
// 87.
const DefaultBindings kDefaults[HOST_KEY_ACTIONS] = {
    {2, {{13, 40, HOST_MOD_ALT}, {102, 9, HOST_MOD_CTRL}}},
    {1, {{9, 43, 0}, {}}},
    {1, {{0x40000057, 87, 0}, {}}},
    {1, {{0x40000056, 86, 0}, {}}},
    {1, {{102, 9, 0}, {}}},
    {1, {{0x40000041, 65, 0}, {}}},
    {1, {{0x40000040, 64, 0}, {}}},
    {1, {{0x4000003F, 63, 0}, {}}},
    {1, {{0x40000042, 66, 0}, {}}},
    {1, {{0x40000043, 67, 0}, {}}},
};

void fill_default(HostKeymapAction& a, unsigned i) {
  a.count = kDefaults[i].count;
  for (int k = 0; k < a.count; ++k) a.bindings[k] = kDefaults[i].b[k];
}

bool is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_trim(s[b])) ++b;
  while (e > b && is_trim(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool starts_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Returns the row in kNames, or -1, which makes parse_line ignore the line and leave the table
// alone.
int find_action(const std::string& name) {
  for (int i = 0; i < HOST_KEY_ACTIONS; ++i)
    if (strcasecmp(name.c_str(), kNames[i]) == 0) return i;
  return -1;
}

// Adds one comma-separated piece to the action. A piece that names no key adds nothing, so a value
// made only of such pieces leaves count at 0, and parse_line turns that into the unbound mark.
void add_piece(HostKeymapAction& a, std::string piece) {
  piece = trim(piece);
  if (piece.empty() || strcasecmp(piece.c_str(), "(unbound)") == 0 ||
      strcasecmp(piece.c_str(), "None") == 0)
    return;
  int mods = 0;
  // Strips prefixes until none matches, so modifiers may come in any order or repeat:
  // "Alt+Ctrl+F5" ends with both sets or-ed and "F5" left as the key name.
  for (;;) {
    if (starts_nocase(piece, "Shift+")) {
      mods |= HOST_MOD_SHIFT;
      piece.erase(0, 6);
    } else if (starts_nocase(piece, "Ctrl+")) {
      mods |= HOST_MOD_CTRL;
      piece.erase(0, 5);
    } else if (starts_nocase(piece, "Alt+")) {
      mods |= HOST_MOD_ALT;
      piece.erase(0, 4);
    } else {
      break;
    }
  }
  piece = trim(piece);
  if (piece.empty()) return;
  const SDL_Keycode key = SDL_GetKeyFromName(piece.c_str());
  if (key == SDLK_UNKNOWN) {
    std::fprintf(stderr, "host_keymap: unknown key '%s'\n", piece.c_str());
    std::fflush(stderr);
    return;
  }
  // The bindings array holds four entries; further keys on the line are dropped.
  if (a.count >= 4) return;
  a.bindings[a.count++] = {static_cast<int>(key), static_cast<int>(SDL_GetScancodeFromName(piece.c_str())),
                           mods};
}

void parse_value(HostKeymapAction& a, std::string value) {
  if (value.size() > 255) value.resize(255);
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    add_piece(a, value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Handles one line of the file. The caller keeps in_section between calls, because a header
// decides how the lines after it are read.
void parse_line(const std::string& raw, bool* in_section) {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  const std::string line = raw.substr(i);
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  if (line[0] == '[') {
    const size_t close = line.find(']', 1);
    const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    *in_section = strcasecmp(name.c_str(), "KeyMap") == 0;
    return;
  }
  if (!*in_section) return;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  const std::string key = trim(line.substr(0, eq));
  if (key.empty()) return;
  const int action = find_action(key);
  if (action < 0) return;
  HostKeymapAction& a = s_actions[action];
  // A later line for the same action replaces the earlier one instead of adding to it.
  a.count = 0;
  parse_value(a, trim(line.substr(eq + 1)));
  // Records that the file emptied the action on purpose: "Turbo = None" gives count 0 and unbound
  // 1, so host_keymap_load does not put the default back.
  a.unbound = a.count == 0 ? 1 : 0;
}

// The set of modifiers held, each as both of its bits.
unsigned held_mods(unsigned mods) {
  // Widens either side's bit to the full HOST_MOD_* pair, so holding just the left Ctrl (0x0040)
  // gives 0x00C0 and equals a binding's mods. Other bits of SDL's state, such as the lock keys,
  // drop out and cannot spoil a match.
  unsigned m = 0;
  if (mods & HOST_MOD_SHIFT) m |= HOST_MOD_SHIFT;
  if (mods & HOST_MOD_CTRL) m |= HOST_MOD_CTRL;
  if (mods & HOST_MOD_ALT) m |= HOST_MOD_ALT;
  return m;
}

// Words for punctuation keys, whose characters would otherwise stand alone in a label or, beyond
// 'Z', be turned into '?' by host_keymap_label.
const char* word_for(char c) {
  switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

void host_keymap_load(const char* path) {
  std::memset(s_actions, 0, sizeof s_actions);
  if (path && *path) {
    if (FILE* f = std::fopen(path, "rb")) {
      bool in_section = false;
      char buf[512];
      // Lines longer than the buffer are taken in pieces, each parsed alone.
      while (std::fgets(buf, sizeof buf, f)) parse_line(buf, &in_section);
      std::fclose(f);
    }
  }
  for (unsigned i = 0; i < HOST_KEY_ACTIONS; ++i) {
    HostKeymapAction& a = s_actions[i];
    // An action the file left out gets its default; one it unbound stays empty. The video menu is
    // the exception and gets its default even when unbound, so the file cannot take its key away.
    if (a.count == 0 && (!a.unbound || i == HOST_KEY_VIDEO_MENU)) fill_default(a, i);
  }
}

// Modifiers must match exactly, not merely include the binding's: a plain F5 binding does not fire
// while Shift is held. This keeps apart actions that share a key, as the default Ctrl binding of
// fullscreen and the plain one of the performance display do.
int host_keymap_match(unsigned action, int key, unsigned mods) {
  if (action >= HOST_KEY_ACTIONS) return 0;
  const HostKeymapAction& a = s_actions[action];
  const unsigned held = held_mods(mods);
  for (int i = 0; i < a.count; ++i)
    if (a.bindings[i].key == key && static_cast<unsigned>(a.bindings[i].mods) == held) return 1;
  return 0;
}

// Accepts either the key code or the scancode, so a binding also fires by key position when the
// layout yields another key code. With no scancode it falls back to the key code alone.
int host_keymap_match_event(unsigned action, int key, int scancode, unsigned mods) {
  if (scancode <= 0) return host_keymap_match(action, key, mods);
  if (action >= HOST_KEY_ACTIONS) return 0;
  const HostKeymapAction& a = s_actions[action];
  const unsigned held = held_mods(mods);
  for (int i = 0; i < a.count; ++i)
    if ((a.bindings[i].key == key || a.bindings[i].scancode == scancode) &&
        static_cast<unsigned>(a.bindings[i].mods) == held)
      return 1;
  return 0;
}

// Polls held keys instead of events. The state array is indexed by scancode, so the range check
// below both skips bindings without a scancode (0) and stays inside SDL's 512 entries.
int host_keymap_down(unsigned action, const uint8_t* keyboard_state, unsigned mods) {
  if (action >= HOST_KEY_ACTIONS || !keyboard_state) return 0;
  const HostKeymapAction& a = s_actions[action];
  const unsigned held = held_mods(mods);
  for (int i = 0; i < a.count; ++i) {
    const int sc = a.bindings[i].scancode;
    if (sc >= 1 && sc <= 511 && keyboard_state[sc] && static_cast<unsigned>(a.bindings[i].mods) == held)
      return 1;
  }
  return 0;
}

char* host_keymap_label(unsigned action, char* buf, size_t size) {
  // Gives callers a valid empty string even when they passed no buffer.
  static char empty[1] = {0};
  if (!buf || size == 0) return empty;
  buf[0] = 0;
  if (action >= HOST_KEY_ACTIONS) return buf;
  const HostKeymapAction& a = s_actions[action];
  if (a.count == 0) {
    // Reached with unbound clear only before host_keymap_load has filled the table; these two
    // labels stand in until then.
    if (!a.unbound && action == HOST_KEY_REWIND) std::snprintf(buf, size, "F8");
    if (!a.unbound && action == HOST_KEY_SAVE_STATE_MENU) std::snprintf(buf, size, "F7");
    return buf;
  }
  const HostKeymapBinding& b = a.bindings[0];
  std::string label;
  if (b.mods & HOST_MOD_CTRL) label += "Ctrl+";
  if (b.mods & HOST_MOD_ALT) label += "Alt+";
  if (b.mods & HOST_MOD_SHIFT) label += "Shift+";
  const char* name = SDL_GetKeyName(b.key);
  std::string key = (name && *name) ? name : "?";
  if (key.size() == 1)
    if (const char* w = word_for(key[0])) key = w;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!(c >= ' ' && c <= 'Z')) c = '?';
  }
  label += key;
  std::snprintf(buf, size, "%s", label.c_str());
  return buf;
}

const HostKeymapAction* host_keymap_action(unsigned action) {
  return action < HOST_KEY_ACTIONS ? &s_actions[action] : nullptr;
}

}  // extern "C"
