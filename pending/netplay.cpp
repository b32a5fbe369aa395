// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

// ---- The rollback core's calls into the tip-extend and realign steps:
// nothing extends, nothing is realigned.
#include "netplay/psx_netplay_rb.h"
extern "C" {
int psx_netplay_rb_tip_extend(uint32_t, int) { return 0; }
int psx_netplay_rb_tip_extend_keep_live(uint32_t) { return 0; }
void psx_netplay_rb_realign_invalidate_evidence(uint32_t) {}
void psx_netplay_rb_schedule_live_realign(uint32_t, const char*) {}
int psx_netplay_rb_honor_peer_abort_realign(uint32_t, int, const char*) { return 0; }
int psx_netplay_rb_pick_realign_tip(uint32_t*) { return 0; }
void psx_netplay_rb_watermark_prepare(void) {}
}  // extern "C"
