// What the launcher's UI loop shares with the views and pages while it
// runs: the loaded pictures and this frame's gamepads. The loop fills and
// frees them once per launcher run; the views and pages only read them.
// State owned: the texture set and the pad list (8 records and a count).
// UI thread only.
#pragma once

#include "launcher/theme/launcher_gl.h"
#include "launcher/bindings/launcher_input.h"
#include "launcher/bindings/launcher_pad.h"

struct LauncherTextures {
  LauncherTexture boxart, pad, pad_analog, pad_digital, brand_mark, wordmark;
  LauncherTexture carts[5];  // empty, red, blue, yellow, green
  LauncherTexture verdict_ok, verdict_warn, verdict_bad, verdict_none;
  LauncherTexture memcard;
};

LauncherTextures& launcher_ui_textures();
void launcher_ui_free_textures();

// The pads polled this frame.
LauncherPad* launcher_ui_pads();
int launcher_ui_pad_count();
void launcher_ui_set_pad_count(int count);
