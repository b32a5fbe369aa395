// The Settings page's "input" panel (multitap, multitap analog, virtual
// stylus) and "hotkeys" panel (the host hotkeys with their chords, each a
// button that starts a capture), and the Assist Tools view (the convenience
// mode, the fast-forward speed and the host's shortcut rows). The rules
// behind them sit in namespace input_panels so that tests call them
// directly.
// State owned: none (captures live in the model). UI thread only.
#pragma once

#include <cstdint>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

namespace input_panels {

// The hotkeys the panel lists: bit i offers hotkey i. The profile's mask
// (2047 without a profile), plus the three solar hotkeys when the game has
// the sensor.
uint32_t offered_hotkeys(const LauncherModel* model);
// Columns of the hotkeys table for an available width: one per 280 pixels,
// 1..3.
int hotkey_columns(float avail_w);
// The explanation under the Assist Tools switch: the host's own text when
// it has one, else the built-in one.
const char* assist_explanation(const LauncherModel* model);
// Whether the fast-forward speed slider is drawn (a range to choose from).
bool speed_offered(const LauncherModel* model);
// The key button's text of a shortcut row: SDL's name of its scancode, or
// "(unbound)".
const char* shortcut_key_label(int scancode);

// A capture button: the caller pushes the id; the label (a key or pad name)
// is drawn as text, in the accent colours while it listens. True on click.
bool capture_button(const char* label, float width, bool listening, const LauncherTheme& t);
// One row of a host-shortcut table (action, keyboard, controller): the
// action's label, then its key and its controller button as capture
// buttons of `width`, showing key_wait / pad_wait while that half listens.
void shortcut_row(LauncherModel* m, const LauncherTheme& t, int i, float width, const char* key_wait,
                  const char* pad_wait);

}  // namespace input_panels
