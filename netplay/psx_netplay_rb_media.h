// Rollback through video: the media tracker, the windows that keep input
// invention and rewinds away from movies, the desync hold after a movie
// whose cores never matched again, the post-video heal bookkeeping and the
// media keyframe (seat 0's snapshot installed instead of a replay).
// Everything runs on the emulation thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The tracker's state beyond the core record's media fields (which the
// snapshot and load-tick steps read). One record for the process; cleared by
// psx_netplay_rb_media_reset, which the core's cold reset runs (start and
// shutdown).
struct RbMediaState {
  uint32_t core_match_streak;  // consecutive passes with confirmed, matching cores
  int32_t lockstep_released;
  int32_t unmatched_desync;  // the desync hold
  uint32_t unmatched_desync_arm_sim;
  int32_t post_fmv_heal_kf;          // the current episode is a heal keyframe episode
  int32_t request_post_fmv_heal;     // the next episode should be a heal keyframe episode
  uint32_t post_fmv_heal_sticky_until;
  uint32_t post_fmv_heal_fork_tick;
  uint32_t post_fmv_heal_loop_count;  // heal attempts at loop_fork (the episode begin counts)
  uint32_t post_fmv_heal_loop_fork;
  uint32_t platform_keep_tick;
  uint32_t platform_kf_next_sim;
  uint32_t platform_kf_stream_count;
  uint32_t platform_accepted_fork;
  int32_t media_kf_host_armed;
  int32_t media_kf_sending;
  // Once-per-tick log marks (tick + 1; 0 = none yet).
  uint32_t heartbeat_mark;
  uint32_t extend_mark;
  uint32_t sticky_hold_mark;
};

extern RbMediaState g_rbm;

// Clears the tracker, the holds, the heal and keyframe state (the core
// record's media fields are cleared by the core's own reset).
void psx_netplay_rb_media_reset();
// Re-reads PSX_NET_FMV_MEDIA_KF at next use (psx_netplay_rb_env_reload runs
// it too, as the media snapshot interval's default follows it).
void psx_netplay_rb_media_env_reload();
// Media keyframes on (PSX_NET_FMV_MEDIA_KF not starting with "0").
int psx_netplay_rb_fmv_media_kf_enabled();

// ---- Tracker and windows.
void rb_fmv_tick_settle();
int rb_in_fmv_lockstep_window();
int rb_in_fmv_defer_rewind_window();
int rb_fmv_tick_unsafe_for_episode(uint32_t tick);
int rb_want_heal_kf(uint32_t mismatch, uint32_t load);

// ---- Heal and platform non-determinism.
int rb_post_fmv_heal_eligible();
int rb_post_fmv_heal_sticky_invent_hold(uint32_t sim);
void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason);
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason);

// ---- Media keyframes.
int rb_install_media_kf_bytes(uint32_t tick, const uint8_t* bytes, size_t size);
int rb_media_kf_seal_local(uint32_t tick);
uint32_t fmv_media_snap_interval();

extern "C" {
// Queries for the driver, the admission gates and the episode steps.
int psx_netplay_rb_fmv_media_active(void);
int psx_netplay_rb_fmv_defer_rewind(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick);
int psx_netplay_rb_fmv_desync_hold(void);
void psx_netplay_rb_clear_fmv_desync_hold(const char* reason);
int psx_netplay_rb_post_fmv_heal_eligible(void);
int psx_netplay_rb_post_fmv_heal_sticky(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
// A state probe of kind 3 from the keyframe host: 1 when the local ring
// snapshot at the episode's load tick has exactly this size and checksum
// (it is then installed as the keyframe).
int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t checksum);
// A state transfer of kind 3 ended (bytes may be null: nothing received).
int psx_netplay_rb_media_kf_on_ready(const uint8_t* bytes, size_t size);
int psx_netplay_rb_media_kf_busy(void);
}
