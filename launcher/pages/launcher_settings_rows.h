// The building blocks of the Settings view's rows on ImGui 1.86: the
// setting-row pattern (muted label, control right-aligned), a child window
// that takes its content's height, tooltips at once or after the hover
// delay, and a combo and list items that show outside text as data (never
// read as a format or as a widget id, so "%" and "##" show as written).
// The tooltips are the launcher's shared ones (launcher_widgets.h); the
// child stays its own: it also makes fixed-height and borderless blocks.
// State owned: the screen rectangles of the controls noted this frame and
// the auto-height children open now. UI thread only.
#pragma once

#include <imgui.h>

#include "launcher/theme/launcher_theme.h"

namespace settings_rows {

constexpr float kComboWidth = 150.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kFixedBlockHeight = 240.0f;

// Label in text_muted aligned with the line's controls, then the cursor
// moved so that a control of control_w ends at the right edge.
void label(const char* text, const LauncherTheme& theme);
void place_right(float control_w, float gap);
// A button showing text as data (centred), id "##b" in the current scope.
bool data_button(const char* text, const ImVec2& size);
// A label and a data button of width w at the right edge, in the ID scope
// `scope` (the label when null); true when clicked.
bool button_row(const char* text, const char* scope, const char* button_text, float w, const LauncherTheme& theme);
// A label and a hidden-label check box at the right edge; true when clicked.
bool check_row(const char* text, const char* id, bool ticked, const LauncherTheme& theme);

// A child of width w; height > 0 fixed, 0 the content's height as measured
// at its last end. Always pair with child_end.
bool child_begin(const char* id, float w, float height, bool border, ImGuiWindowFlags flags = 0);
void child_end();

// Tooltips on the last item, shown as data: at once, or after hovering it
// for the hover delay (also over a disabled item).
void tooltip_now(const char* text);
void tooltip_delayed(const char* text);

// BeginCombo whose preview is drawn as data.
bool combo_begin(const char* id, const char* preview, float width);
// A list item showing text as data; its id comes from the list position
// pushed by the caller (PushID).
bool data_selectable(const char* text, bool selected, bool enabled = true);

// The last item's rectangle recorded under id for tests and automation.
void note(const char* id);
bool noted_center(const char* id, float* x, float* y);
bool noted_rect(const char* id, ImVec2* min, ImVec2* max);

}  // namespace settings_rows
