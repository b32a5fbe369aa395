// The ImGui drawing of the runtime menu: its layout figures, computed from
// the display size alone so hosts and tests can check them without drawing.
#pragma once

#include "launcher/theme/launcher_theme.h"
#include "launcher/runtime/vantle_runtime_ui.h"

struct RuntimeUiImguiLayout {
  float k;  // touch scale (1 in the normal layout)
  float window_w, window_h;
  bool two_panes;
  float section_pane_w;
};

RuntimeUiImguiLayout runtime_ui_imgui_layout(float display_w, float display_h, bool touch);

// The rows of the current section, into the current window or child.
void draw_items(VantleRuntimeUi* ui, const LauncherTheme& theme, bool touch);
