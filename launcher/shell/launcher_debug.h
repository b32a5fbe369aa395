// Scripted launcher automation and PNG capture. LNG_SCRIPT holds commands
// separated by ";" (view:, player:, capbtn:, caphk:, size:, click:, key:,
// text:, wait:, shot:, quit); the UI loop runs one per frame after
// rendering and before presenting, so a shot shows exactly that frame, and
// injected events reach the loop at the next frame like real input.
// State owned: the script copy (2047 characters), up to 64 commands in it,
// the next command, the frames still to wait, the active flag and the text
// of the last "text:" command. Invariant: active only with at least one
// command; a script longer than the copy holds is refused whole. UI thread
// only.
#pragma once

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_platform_sdl2.h"

void launcher_debug_init(void);
int launcher_debug_active(void);
void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model);
// The current back buffer's top-left width x height as an RGB PNG file; 1 on
// success.
int launcher_capture_png(const char* path, int width, int height);
