// The launcher's UI loop on Dear ImGui with its SDL and OpenGL3 back ends:
// set-up (context, textures, fonts, script), one frame per pass (events to
// ImGui or to an open binding capture, font rebuild on a scale change,
// gamepad poll, the view router, render, script step, present) until the
// model carries a launch result, the window closes or the smoke-frame limit
// (LNG_SMOKE_FRAMES) runs out, then teardown.
// State owned: the pad-navigation armed flag and the font state (scale of
// the last build, resolved font paths, one-time log
// flag); the pictures and pads live in launcher_ui_state. UI thread only.
#pragma once

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_platform_sdl2.h"
#include "launcher/theme/launcher_theme.h"

extern "C" {
// The launch result: 1 play, 2 closed, 3 relaunch (0 only when the loop
// never ran).
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme);
const char* launcher_backend_name(void);
}

// The code point ranges (zero-ended pairs) the Latin (0) and symbol (2)
// fonts are loaded with; the Japanese font (1) takes ImGui's Japanese
// ranges. Pages may use only characters these cover.
const unsigned short* launcher_font_ranges(int font);
