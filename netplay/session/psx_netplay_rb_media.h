// Rollback through video: the media tracker, the windows that keep input
// invention and rewinds away from movies, the desync hold after a movie
// whose cores never matched again, the post-video heal bookkeeping and the
// media keyframe (seat 0's snapshot installed instead of a replay).
// Everything runs on the emulation thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The tracker's state record and its reset are in psx_netplay_rb_state.h.

// The BEGIN flag of a keyframe episode.
constexpr uint8_t kKfBeginFlag = 4;
// Ticks between the keyframe stream's episodes of the platform state.
constexpr uint32_t kKfStreamInterval = 16;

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

// ---- What the episode begin, the follower, the load and the pump ask.
// The begin's refusals for video (1 = refused): a mismatch at the accepted
// platform fork (logged once per mismatch; the heal request is dropped), then,
// logged once per tick, the lockstep window (unless a chain runs or a
// keyframe will carry the episode) and, with keyframes off, a mismatch in the
// media range.
int rb_media_begin_accepted_fork(uint32_t mismatch);
int rb_media_begin_refused(uint32_t mismatch, uint32_t sim, int chain);
// A heal request or the platform state lets a begin through the cooldown.
int rb_media_overrides_cooldown();
// The chosen load: 1 (refused, logged) when the load or the mismatch lies in
// the media range and keyframes are off, or the ring has no snapshot at the
// load to carry as the keyframe.
int rb_media_begin_refuses_load(uint32_t mismatch, uint32_t load);
// The heal keyframe of a begin: -1 refused (the heal loops at one fork; the
// platform state begins), 0 no heal, 1 heal: *target becomes the load (the
// episode only loads, verifies and commits).
int rb_media_begin_heal(uint32_t mismatch, uint32_t load, uint32_t sim, uint32_t* target);
// Whether a begun episode may be marked for a light tip.
int rb_media_light_tip_ok(uint32_t load, uint32_t target);
// Arms the begun episode's keyframe when one is wanted; `heal` as the heal
// step answered.
void rb_media_begin_arm(uint32_t mismatch, uint32_t load, int heal);
// The BEGIN flags' media bit (4) of the active episode.
uint8_t rb_media_begin_flags();
// The follower: 1 when the peer's BEGIN is refused for video (`reason` is
// then the refusal's text, empty when the line was logged here).
int rb_media_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t flags, char* reason,
                            size_t reason_size);
// A BEGIN whose load the ring lacks or that lies past the local frontier
// is still followed when a keyframe will carry the load (the second logs);
// the seat that sends the keyframe never follows without the load's snapshot.
int rb_media_follow_without_snap(uint32_t mismatch, uint32_t load, uint8_t flags);
int rb_media_follow_past_frontier(uint32_t mismatch, uint32_t load, uint8_t flags, uint32_t frontier);
// Sets up the followed episode's keyframe and heal state.
void rb_media_follow_arm(uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags);
// An episode's snapshot at `load` was applied: notes media; 1 when the load
// went into media without a keyframe and the episode was aborted.
int rb_media_episode_loaded(uint32_t load);
// A verified heal keyframe episode leaves to Live without a chain (1, logged);
// leaving to Live concludes it: the fork it healed is accepted when the
// platform state already kept a tick before `tip`, else that state begins.
int rb_media_heal_to_live(uint32_t tip, uint32_t frontier);
void rb_media_heal_conclude(uint32_t tip);
// The pump's keyframe pass: seat 0 probes the peer with its snapshot at the
// load tick and seals or transfers it; the other seat answers the probe;
// finished transfers of keyframes are taken on both sides; seat 0 runs the
// keyframe stream of the platform state.
void rb_media_kf_pump();

extern "C" {
// Queries for the driver, the admission gates and the episode steps.
int psx_netplay_rb_fmv_media_active(void);
int psx_netplay_rb_fmv_defer_rewind(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick);
int psx_netplay_rb_fmv_desync_hold(void);
// 1 once the desync hold ran out with the cores still apart, until they
// rematch or the core restarts.
int psx_netplay_rb_fmv_desync_unhealed(void);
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
