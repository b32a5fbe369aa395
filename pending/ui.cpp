// Entry points of the ui/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

// savestate
void savestate_poll(CPUState*, uint32_t) {}

// psx_rewind
void psx_rewind_poll(CPUState*, uint32_t) {}

}  // extern "C"

#include "host/front_calls.h"
extern "C" {
// F10 menu settings file and toasts
int psx_video_menu_settings_load(const char*, PsxVideoMenuState*) { return 0; }
void host_osd_push(const char*, int) {}
}  // extern "C"
extern "C" {
// F10 menu, savestates and rewind: nothing to configure yet
void psx_video_menu_set_settings_path(const char*) {}
void psx_video_menu_set_menu_enabled(int, int, const char*) {}
void psx_video_menu_set_launcher_available(int) {}
void psx_video_menu_init(const PsxVideoMenuState*) {}
void psx_video_menu_remember_applied(const PsxVideoMenuState*) {}
void psx_video_menu_apply_restored(void) {}
void savestate_set_disc_scope(int) {}
void savestate_configure(const char*, uint32_t, uint32_t, const char*, uint32_t) {}
int savestate_request_load(int) { return 0; }
void psx_rewind_set_enabled(int) {}
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_configure(uint32_t, uint32_t) {}
}  // extern "C"

// Menus, toasts, host volume and the savestate input guards the host's
// input and audio modules call. The host volume answers full volume, the
// level the menu starts at, so sound plays before the menu exists.
#include "host/device_hooks.h"

extern "C" {
int psx_video_menu_is_open(void) { return 0; }
int host_volume_get(void) { return 100; }
int savestate_input_guard_active(void) { return 0; }
uint16_t savestate_hold_guard_apply(int, uint16_t word) { return word; }
void savestate_diag_note(const char*, int, uint16_t, uint16_t, int) {}
}  // extern "C"

// On-screen display, menu bar and rewind strip over the software picture:
// nothing drawn, the bar hidden.
#include "host/present_hooks.h"
extern "C" {
void host_osd_draw_sdl(SDL_Renderer*) {}
int psx_video_menu_is_visible(void) { return 0; }
int psx_video_menu_bar_px(int, int) { return 0; }
void psx_rewind_present_tick(uint64_t) {}
}  // extern "C"
