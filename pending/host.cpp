// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

// main
uint64_t s_frame_count = 0;

}  // extern "C"

// ---- Until the boot configuration lands: the two pad settings it fills.
// Delete this group at merge.
int g_offline_pad_count = 2;
int controller_anti_deadzone = 0;
// ---- end of the boot configuration group.

// The game window: none until the window step is built.
#include "host/window_hooks.h"
SDL_Window* psx_game_window(void) { return nullptr; }
