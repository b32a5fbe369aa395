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

// Menus, toasts, host volume and the savestate input guards the host's
// input and audio modules call. The host volume answers full volume, the
// level the menu starts at, so sound plays before the menu exists.
#include "host/device_hooks.h"

extern "C" {
int psx_video_menu_is_open(void) { return 0; }
void host_osd_push(const char*, int) {}
int host_volume_get(void) { return 100; }
int savestate_input_guard_active(void) { return 0; }
uint16_t savestate_hold_guard_apply(int, uint16_t word) { return word; }
void savestate_diag_note(const char*, int, uint16_t, uint16_t, int) {}
}  // extern "C"
