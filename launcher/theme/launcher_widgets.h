// Widgets every launcher page shares that ImGui 1.86 does not have: a
// bordered child window as tall as its content, and tooltips for the last
// item shown at once or after the normal hover delay. Texts are drawn as
// data (never as a format string). The text link lives in launcher_theme.h
// (`launcher_text_link`).
// State owned: the hover timer of the item the mouse rests on (one at a
// time); each child's measured height sits in its parent window's ImGui
// storage. UI thread only, inside an ImGui frame.
#pragma once

#include "launcher/theme/launcher_theme.h"

// The hover time before a delayed tooltip shows, in seconds.
constexpr float kLauncherHoverDelay = 0.40f;

// Begins a child window with a border, `width` wide (0: the available
// width) and as tall as its content was on the last frame it was drawn (one
// line on the first). Always pair with launcher_end_auto_child, whatever
// this returns; false when nothing inside is visible.
bool launcher_begin_auto_child(const char* id, float width = 0.0f);
void launcher_end_auto_child();

// The tooltip `text` for the last item when the mouse has rested on it for
// kLauncherHoverDelay; `wrap` > 0 wraps the text at that width. Disabled
// items show nothing unless `when_disabled` (a greyed row that explains
// why it is greyed). True when the tooltip was shown this frame.
bool launcher_tooltip_delayed(const char* text, float wrap = 0.0f, bool when_disabled = false);
// The same, shown as soon as the item is hovered.
bool launcher_tooltip_now(const char* text, float wrap = 0.0f, bool when_disabled = false);

// A text drawn as data (never as a format string; null draws an empty line)
// in a theme colour.
void launcher_text_in(const LauncherColor& c, const char* text);
// The same, wrapped `wrap` pixels right of the cursor (0: at the window's
// right edge).
void launcher_wrapped_in(const LauncherColor& c, const char* text, float wrap = 0.0f);

// ImGui::BeginCombo whose preview is drawn as data: a name holding "##"
// shows whole instead of stopping there. Pair with ImGui::EndCombo when true.
bool launcher_begin_combo(const char* id, const char* preview);

// Opens the modal `name` centred in the window while `flag` holds (and
// closes it once it no longer does), `width` wide (0: as wide as its
// content). True while it is open: the caller draws it and calls
// ImGui::EndPopup.
bool launcher_begin_centred_modal(const char* name, bool flag, float width);
