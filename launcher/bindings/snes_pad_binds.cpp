// SNES layout of the gamepad mapping store: the twelve SNES keys with their
// default gamepad sources, the launcher's generic button order mapped onto
// them, and the button tokens of older SNES configuration files. No state of
// its own: the store keeps the file's contents.
#include <string.h>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/pad_binds.h"

namespace {

// Sizes the name, default and UI tables alike and bounds the check in
// vui_snes_pad_binds_index_from_ui, so a new key needs an entry in each of them.
constexpr int kSnesKeys = 12;
// A position here is the key number the store works with. kSnesDefaults is matched to it by
// position and kSnesFromUi holds these positions, so reordering one table alone would silently
// bind the wrong buttons.
constexpr const char* kSnesKeyNames[kSnesKeys] = {"up", "down", "left", "right", "select", "start",
                                                  "a",  "b",    "x",    "y",     "l",      "r"};
// SNES A sits east and B south, so they default to the pad's east and south
// buttons; likewise X and Y.
constexpr const char* kSnesDefaults[kSnesKeys] = {"dpup", "dpdown", "dpleft", "dpright", "back",         "start",
                                                  "b",    "a",      "y",      "x",       "leftshoulder", "rightshoulder"};
constexpr char kSnesSeed[] =
    "; snesvantle input mapping. A SNES button is active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>],\n"
    "; keyed by SDL joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n\n";

// Up, Down, Left, Right, A, B, X, Y, L, R, Start, Select.
constexpr int kSnesFromUi[kSnesKeys] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};

// The token must be spelled in lower case, because the lookup lowers its input before an exact
// compare.
struct LegacyToken {
  const char* token;
  const char* source;
};
// Several spellings may share one source: "l1" and "lb" both give "leftshoulder". The first match
// is returned.
constexpr LegacyToken kSnesLegacy[] = {
    {"dpadup", "dpup"},     {"dpaddown", "dpdown"},     {"dpadleft", "dpleft"}, {"dpadright", "dpright"},
    {"a", "a"},             {"b", "b"},                 {"x", "x"},             {"y", "y"},
    {"back", "back"},       {"start", "start"},         {"guide", "guide"},     {"l1", "leftshoulder"},
    {"lb", "leftshoulder"}, {"r1", "rightshoulder"},    {"rb", "rightshoulder"}, {"l2", "lefttrigger"},
    {"r2", "righttrigger"}, {"l3", "leftstick"},        {"r3", "rightstick"},
};

}  // namespace

extern "C" {

// Filled by position, in PadBindsSpec's field order: 4 cardinals, a 10 percent dead zone, name
// width 0 for automatic, no legacy probe, first cardinal 0. The last value fits because up, down,
// left and right are keys 0 to 3.
const PadBindsSpec kSnesPadSpec = {
    kSnesKeyNames, kSnesDefaults, kSnesKeys, 4, 10, 0, kSnesSeed, nullptr, 0,
};

// This and the wrappers below add only the SNES layout; their arguments go through unchanged. A
// key number they take is a position in kSnesKeyNames, so a generic launcher button must first go
// through vui_snes_pad_binds_index_from_ui.
void vui_snes_pad_binds_init(const char* path) { vui_pad_binds_init(&kSnesPadSpec, path); }
void vui_snes_pad_binds_label(const char* path, const char* guid, int key, char* out, size_t size) {
  vui_pad_binds_label(&kSnesPadSpec, path, guid, key, out, size);
}
void vui_snes_pad_binds_set(const char* path, const char* guid, int key, int kind, int code, int direction) {
  vui_pad_binds_set(&kSnesPadSpec, path, guid, key, kind, code, direction);
}
void vui_snes_pad_binds_reset(const char* path, const char* guid) { vui_pad_binds_reset(&kSnesPadSpec, path, guid); }
void vui_snes_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone) {
  vui_pad_binds_remember(&kSnesPadSpec, path, guid, name, deadzone);
}
void vui_snes_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                     int deadzone) {
  vui_pad_binds_save_profile(&kSnesPadSpec, path, guid, name, custom, deadzone);
}
void vui_snes_pad_binds_rename(const char* path, const char* guid, const char* name) {
  vui_pad_binds_rename(&kSnesPadSpec, path, guid, name);
}
void vui_snes_pad_binds_delete(const char* path, const char* guid) { vui_pad_binds_delete(&kSnesPadSpec, path, guid); }
int vui_snes_pad_binds_known_count(const char* path) { return vui_pad_binds_known_count(&kSnesPadSpec, path); }
int vui_snes_pad_binds_known_at(const char* path, int i, char* guid_out, size_t guid_size, char* label_out,
                                size_t label_size) {
  return vui_pad_binds_known_at(&kSnesPadSpec, path, i, guid_out, guid_size, label_out, label_size);
}
void vui_snes_pad_binds_name(const char* path, const char* guid, char* out, size_t size) {
  vui_pad_binds_name(&kSnesPadSpec, path, guid, out, size);
}
int vui_snes_pad_binds_name_is_custom(const char* path, const char* guid) {
  return vui_pad_binds_name_is_custom(&kSnesPadSpec, path, guid);
}
int vui_snes_pad_binds_deadzone(const char* path, const char* guid) {
  return vui_pad_binds_deadzone(&kSnesPadSpec, path, guid);
}

int vui_snes_pad_binds_index_from_ui(int button) {
  // A negative button becomes a huge unsigned value, so one comparison rejects both -1 and 12.
  // Button 4 (A) passes and gives key 6, "a"; button 11 (Select) gives key 4.
  if (static_cast<unsigned>(button) >= static_cast<unsigned>(kSnesKeys)) return -1;
  return kSnesFromUi[button];
}

// Returns a string from the static table, which the caller must not free, or null for a null,
// empty, overlong or unknown token.
const char* vui_snes_pad_binds_legacy_token(const char* token) {
  if (!token || !*token) return nullptr;
  const size_t n = strlen(token);
  // 23 characters and the terminator exactly fill low, so this check has to come before the copy.
  if (n > 23) return nullptr;
  char low[24];
  for (size_t i = 0; i < n; ++i) {
    const char c = token[i];
    // Lowers ASCII letters only, independent of the locale: "DpadUp" becomes "dpadup", which
    // yields "dpup".
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  low[n] = '\0';
  for (const LegacyToken& t : kSnesLegacy)
    if (strcmp(low, t.token) == 0) return t.source;
  return nullptr;
}

}  // extern "C"
