// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/launcher_hooks.h"

extern "C" {

// psx_netplay
int psx_netplay_active(void) { return 0; }
void psx_netplay_pump(void) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }

// psx_selfcheck
int psx_selfcheck_enabled(void) { return 0; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}

// psx_lobby_client
void psx_lobby_set_disc_fp(const char*) {}

// psx_netplay_rb
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }

}  // extern "C"
