// Entry points of the ui/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "ui/psx_rewind.h"
#include "ui/savestate.h"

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
