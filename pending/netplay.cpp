// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/launcher_hooks.h"

extern "C" {

// psx_netplay


// psx_netplay_rb
// What the admission scheduler's gates ask: no episodes.
int psx_netplay_rb_boot_dig0_gate(void) { return 0; }

}  // extern "C"

// ---- Until netplay, rollback and the self-check land: the frame body's
// netplay and self-check queries answer "not running".
#include "host/frame_calls.h"

extern "C" {
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_rb_tip_holding(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
}  // extern "C"

// The local player's split-screen slot: no session.
#include "host/present_hooks.h"
extern "C" {
}  // extern "C"

// ---- The rollback core's calls into the episode, tip-hold and realign
// steps: no episode opens, nothing is held.
#include "netplay/psx_netplay_rb.h"
extern "C" {
int psx_netplay_rb_tip_extend(uint32_t, int) { return 0; }
void psx_netplay_rb_tip_hold_block_quiet(int) {}
uint32_t psx_netplay_rb_tip_runway(void) { return 0; }
int psx_netplay_rb_platform_fork_accepted(void) { return 0; }
int psx_netplay_rb_abort_resim_core_mismatch(uint32_t, uint32_t, uint32_t) { return 0; }
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t, uint32_t) { return 0; }
void psx_netplay_rb_boot_dig0_note_local(uint32_t) {}
void psx_netplay_rb_boot_dig0_note_peer(uint32_t) {}
void psx_netplay_rb_maybe_send_baseline(void) {}
void psx_netplay_rb_tip_dense_push(uint32_t) {}
void psx_netplay_rb_tip_dense_clear(void) {}
int psx_netplay_rb_tip_extend_keep_live(uint32_t) { return 0; }
void psx_netplay_rb_enter_verify_at_tip(uint32_t) {}
void psx_netplay_rb_realign_invalidate_evidence(uint32_t) {}
void psx_netplay_rb_watermark_prepare(void) {}
int psx_netplay_rb_peer_resolved_gate_blocks(uint32_t) { return 0; }
}  // extern "C"
