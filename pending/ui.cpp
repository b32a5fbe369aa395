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

// ---- Until the menus, toasts, savestate menu and rewind land (called by the
// session pass, the frame body and the control API).
#include "host/frame_calls.h"

extern "C" {
void host_osd_push(const char*, int) {}
void host_osd_set_status(const char*) {}
int psx_video_menu_settings_load(const char*, struct PsxVideoMenuState*) { return 0; }
int psx_video_menu_settings_save(const char*) { return 0; }
void psx_video_menu_sync_fast_loads(int) {}
void psx_savestate_menu_note_slots_changed(void) {}
void savestate_diag_arm(const char*) {}
void savestate_hold_guard_arm(void) {}
void savestate_input_guard_arm(void) {}
void psx_rewind_shutdown(void) {}
}  // extern "C"
