// Entry points of the ui/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {


// psx_rewind
void psx_rewind_poll(CPUState*, uint32_t) {}

}  // extern "C"

#include "host/front_calls.h"
extern "C" {
// F10 menu front-end hooks, savestates and rewind: nothing to configure yet
void psx_video_menu_set_settings_path(const char*) {}
void psx_video_menu_remember_applied(const PsxVideoMenuState*) {}
void psx_rewind_set_enabled(int) {}
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_configure(uint32_t, uint32_t) {}
}  // extern "C"

// The menu and the savestate input guards the host's input and audio
// modules call.
#include "host/device_hooks.h"

extern "C" {
}  // extern "C"

// ---- Until the menus, toasts, savestate menu and rewind land (called by the
// session pass, the frame body and the control API).
#include "host/frame_calls.h"

extern "C" {
void psx_savestate_menu_note_slots_changed(void) {}
void psx_rewind_shutdown(void) {}
}  // extern "C"

// The overlays the on-screen display composites: nothing to show, the menu
// bar hidden (its scale answered as 0, which the compositor takes as 1).
#include "ui/osd_overlays.h"
extern "C" {
int psx_rewind_needs_present(void) { return 0; }
float psx_rewind_slide(void) { return 0.0f; }
int psx_rewind_overlay_image(const uint32_t**, int*, int*) { return 0; }
int psx_savestate_menu_needs_present(void) { return 0; }
void psx_savestate_menu_set_layout(int, int) {}
int psx_savestate_menu_overlay_image(const uint32_t**, int*, int*) { return 0; }
}  // extern "C"

// The menu bar and the rewind strip as the presenter asks: the bar hidden,
// the strip still.
#include "host/present_hooks.h"
extern "C" {
void psx_rewind_present_tick(uint64_t) {}
}  // extern "C"

// ---- Until the save-state menu and the rewind strip land (called by the
// host's event step and hotkeys): both overlays stay shut.
#include "host/event_hooks.h"
extern "C" {
int savestate_menu_open = 0;
int savestate_menu_open_key = 0;
int savestate_menu_ignore_toggle_release = 0;
void savestate_menu_toggle(int) {}
void savestate_menu_close(void) { savestate_menu_open = 0; }
void savestate_menu_handle_key(int, int, int) {}
void savestate_menu_move(int) {}
void savestate_menu_set_slot(int) {}
void savestate_menu_submit(int) {}
void psx_savestate_menu_hover(int, int, int, int) {}
int psx_savestate_menu_hit_close(int, int, int, int) { return 0; }
int psx_savestate_menu_hit_slot(int, int, int, int) { return -1; }
int psx_savestate_menu_hit_action(int, int, int, int) { return 0; }
int psx_rewind_toggle(void) { return 0; }
int psx_rewind_enabled(void) { return 0; }
int psx_rewind_is_open(void) { return 0; }
void psx_rewind_note_frame(void) {}
void psx_rewind_hover(int, int, int, int) {}
int psx_rewind_hit_thumb(int, int, int, int) { return -1; }
int psx_rewind_hit_action(int, int, int, int) { return 0; }
void psx_rewind_select(int) {}
int psx_rewind_accept(void) { return 0; }
int psx_rewind_cancel(void) { return 0; }
void psx_rewind_move(int) {}
void psx_rewind_nav_held(int, int, int, int, uint64_t) {}
}  // extern "C"
