// The view router: one whole launcher frame (backdrop, header with the
// current view's top-bar buttons, the view's body, the footer and every
// modal in a fixed order) drawn inside the UI loop's ImGui frame.
// State owned: none beyond what the pages keep. UI thread only.
#pragma once

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

// Views of the model's `view`.
enum {
  LAUNCHER_VIEW_DASHBOARD = 0,
  LAUNCHER_VIEW_SETTINGS = 1,
  LAUNCHER_VIEW_CONTROLLER = 2,
  LAUNCHER_VIEW_NETPLAY = 3,
  LAUNCHER_VIEW_MODS = 4,
  LAUNCHER_VIEW_ASSIST = 5,
  LAUNCHER_VIEW_CREDITS = 6,
  LAUNCHER_VIEW_LOBBY = 7,
  LAUNCHER_VIEW_NETPLAY_MODE = 8,
  LAUNCHER_VIEW_SIGNIN = 9,
};

extern "C" {
// width: the window's logical width, handed to the dashboard.
void draw_ui(LauncherModel* model, const LauncherTheme& theme, float width);
}

// The view "< Back" leads to from a view (8 from the netplay browser and the
// sign-in page, 0 from the others).
int launcher_view_back_target(int view);
// The header's status line on the lobby view, from the mod provider's
// enabled features ("LOBBY" without a provider).
void launcher_lobby_mods_status(const LauncherModel* model, char* out, size_t out_size);
