// Entry points of the ui/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "host/front_calls.h"
extern "C" {
// F10 menu front-end hooks: nothing to configure yet
void psx_video_menu_set_settings_path(const char*) {}
void psx_video_menu_remember_applied(const PsxVideoMenuState*) {}
}  // extern "C"
