// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/launcher_hooks.h"

extern "C" {

// psx_netplay


// psx_netplay_rb
// What the admission scheduler's gates ask: no episodes, no media holds.
int psx_netplay_rb_fmv_desync_hold(void) { return 0; }
int psx_netplay_rb_post_fmv_heal_sticky(void) { return 0; }
int psx_netplay_rb_fmv_settle_active(void) { return 0; }

}  // extern "C"

// ---- Until netplay, rollback and the self-check land: the frame body's
// netplay and self-check queries answer "not running".
#include "host/frame_calls.h"

extern "C" {
int psx_netplay_rb_fmv_media_active(void) { return 0; }
}  // extern "C"

// The local player's split-screen slot: no session.
#include "host/present_hooks.h"
extern "C" {
}  // extern "C"

// ---- The rollback core's calls into the episode, tip-hold, realign and media
// steps: no episode opens, nothing is held, no media rule applies.
#include "netplay/psx_netplay_rb.h"
extern "C" {
int psx_netplay_rb_tip_extend(uint32_t, int) { return 0; }
int psx_netplay_rb_fmv_rewind_deferred(void) { return 0; }
int psx_netplay_rb_fmv_unlock_grace_active(void) { return 0; }
int psx_netplay_rb_fmv_tick_unsafe_for_episode(uint32_t) { return 0; }
int psx_netplay_rb_fmv_heal_eligible(void) { return 0; }
void psx_netplay_rb_fmv_tick_settle(void) {}
int psx_netplay_rb_want_heal_kf(uint32_t, uint32_t) { return 0; }
void psx_netplay_rb_request_post_fmv_heal_kf(void) {}
int psx_netplay_rb_platform_fork_accepted(void) { return 0; }
int psx_netplay_rb_tip_extend_keep_live(uint32_t) { return 0; }
void psx_netplay_rb_realign_invalidate_evidence(uint32_t) {}
void psx_netplay_rb_watermark_prepare(void) {}
}  // extern "C"
