// The launcher's three fixed name tables: views, hotkeys (in the order of
// the hotkey capture and the KeyMap keys) and the generic pad's buttons.
// Constant texts, shown as they stand; "?" outside a table.
#include "launcher/model/launcher_model.h"

namespace {

const char* const kViews[] = {"Dashboard", "Settings", "Controller", "Netplay",
                              "Mods",      "Assist Tools", "Credits", "Lobby"};
const char* const kHotkeys[] = {"Fullscreen",     "Reset",          "Pause",          "Pause (dimmed)",
                                "Fast-forward",   "Window bigger",  "Window smaller", "Volume up",
                                "Volume down",    "FPS readout",    "Toggle renderer", "Solar level up",
                                "Solar level down", "Resume live solar", "Rewind",     "Save states menu"};
const char* const kButtons[] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};

template <size_t N>
const char* pick(const char* const (&table)[N], int index) {
  // Taken as unsigned: a negative index is past the end.
  const unsigned i = static_cast<unsigned>(index);
  return i < N ? table[i] : "?";
}

}  // namespace

extern "C" {

const char* launcher_view_name(int index) { return pick(kViews, index); }
const char* launcher_hotkey_name(int index) { return pick(kHotkeys, index); }
const char* launcher_button_name(int index) { return pick(kButtons, index); }

}  // extern "C"
