// Entry points of the netplay/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

// psx_netplay
int psx_netplay_active(void) { return 0; }
void psx_netplay_pump(void) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }

// psx_selfcheck
int psx_selfcheck_enabled(void) { return 0; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}

// psx_netplay_rb
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }

}  // extern "C"

// ---- Until netplay, rollback and the self-check land: the frame body's
// netplay and self-check queries answer "not running".
#include "host/frame_calls.h"

extern "C" {
void psx_netplay_finish_frame(void) {}
void psx_netplay_shutdown(void) {}
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_rb_tip_holding(void) { return 0; }
int psx_netplay_catchup_budget(void) { return 0; }
void psx_netplay_catchup_consume_frame(void) {}
void psx_netplay_rb_flush_resume(void) {}
uint32_t psx_netplay_sim_tick(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
int psx_netplay_rb_fmv_media_active(void) { return 0; }
uint32_t psx_netplay_rb_episode_target(void) { return 0; }
int psx_netplay_in_load_barrier(void) { return 0; }
uint64_t psx_netplay_rb_take_replay_ticks(void) { return 0; }
int psx_netplay_on_rb_snap_loaded(void) { return 0; }
void psx_selfcheck_flush_load(void) {}
int psx_selfcheck_replay_input(void) { return 0; }
int psx_selfcheck_mash_override(uint16_t*) { return 0; }
void psx_selfcheck_finish_frame(int) {}
int psx_selfcheck_resim_active(void) { return 0; }
int psx_selfcheck_input_locked(void) { return 0; }
}  // extern "C"
