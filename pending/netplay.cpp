// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/launcher_hooks.h"

extern "C" {

// psx_netplay
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }


// psx_netplay_rb
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }
// What the admission scheduler's gates ask: no episodes, no media holds.
uint32_t psx_netplay_rb_rtt_estimate_ms(void) { return 0; }
int psx_netplay_rb_active(void) { return 0; }
int psx_netplay_rb_lockstep_no_invent(void) { return 0; }
int psx_netplay_rb_fmv_desync_hold(void) { return 0; }
int psx_netplay_rb_post_fmv_heal_sticky(void) { return 0; }
int psx_netplay_rb_fmv_settle_active(void) { return 0; }
int psx_netplay_rb_boot_dig0_gate(void) { return 0; }
uint32_t psx_netplay_rb_episode_count(void) { return 0; }
uint64_t psx_netplay_rb_replay_ticks_total(void) { return 0; }

}  // extern "C"

// ---- Until netplay, rollback and the self-check land: the frame body's
// netplay and self-check queries answer "not running".
#include "host/frame_calls.h"

extern "C" {
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_rb_tip_holding(void) { return 0; }
void psx_netplay_rb_flush_resume(void) {}
uint32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
int psx_netplay_rb_fmv_media_active(void) { return 0; }
uint32_t psx_netplay_rb_episode_target(void) { return 0; }
int psx_netplay_in_load_barrier(void) { return 0; }
uint64_t psx_netplay_rb_take_replay_ticks(void) { return 0; }
int psx_netplay_on_rb_snap_loaded(void) { return 0; }
}  // extern "C"

// The local player's split-screen slot: no session.
#include "host/present_hooks.h"
extern "C" {
}  // extern "C"

// Whether this side hosts the session (the save slots ask).
#include "ui/savestate_hooks.h"
extern "C" int psx_netplay_request_save(int) { return 0; }
extern "C" int psx_netplay_request_load(int) { return 0; }
