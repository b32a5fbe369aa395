// The rollback core's state, shared only by the core's own files
// (psx_netplay_rb*.cpp): one record for the process, cleared by start,
// shutdown and cold reset. Nothing outside the core includes this header.
// It holds every record the core's files share (core, wire, episode and the
// media tracker) and the steps they call across each other, so a core file
// includes this header and the core's public one, never another core
// file's: the lifecycle (psx_netplay_rb.cpp) resets the episode and media
// parts through it. The shared records g_rbw, g_rbx and g_rbm, the clock,
// the local seat and the rewind cooldown are defined by the lowest core file,
// psx_netplay_rb_state.cpp, which calls no other core file.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "net/rollback/vnet_rollback.h"
#include "net/session/vnet_session.h"
#include "netplay/session/psx_netplay_rb_binding.h"
#include "ui/rbe_snap_ring.h"

struct RbMediaCrc {
  uint32_t tick;
  uint32_t size;
  uint32_t crc;
};

struct RbCoreState {
  PsxNetplayRbBinding b;
  int32_t bound;
  VNetRollback* rb;
  RbeSnapRing* snaps;
  VNetRollbackConfig cfg;  // what the engine was made with
  // Episode identity.
  uint32_t epoch;
  uint32_t episode_count;
  int64_t last_begin_mismatch;
  // Pending work.
  uint32_t pending_save_tick;
  int32_t pending_save_valid;
  uint32_t pending_load_tick;
  int32_t pending_load_valid;
  uint32_t pending_resume_pc;
  int32_t pending_resume_valid;
  // A snapshot was loaded into the machine and the guest has not resumed
  // there yet: the host is still inside the frame the load interrupted.
  int32_t load_unresumed;
  int32_t live_realign_pending;
  int32_t empty_span_verify_pending;
  int32_t needs_advance;
  int32_t tip_extend_rereplay;
  int32_t media_kf_episode;
  int32_t media_kf_ready;
  int32_t ownership_skip_snap;
  uint32_t tip_extend_prime_tick;
  // Episode progress.
  int32_t episode_snap_applied;
  // The episode just aborted had loaded its snapshot while the session tick
  // stayed live: the machine no longer holds the live run (the next live
  // realign takes it, see psx_netplay_rb_schedule_live_realign). An abort
  // that restores an unresumed load itself leaves it clear.
  int32_t live_left;
  uint32_t episode_load_tick;
  uint32_t auth_snap_through;
  // Baseline pin.
  uint8_t* pin_data;
  size_t pin_size;
  uint32_t pin_tick;
  int32_t pin_valid;
  // Watermark and agreement.
  int32_t agreed_valid;
  uint32_t agreed_through;
  uint32_t agreed_span_lo;
  uint32_t peer_resolved_through;
  uint64_t post_tip_hold_holdoff_t0_ms;
  // Rewind cooldown.
  uint32_t rewind_cooldown_until;
  int32_t promote_sweep;
  // NACK and fork.
  uint32_t bl_fork_cap;
  uint32_t bl_mismatch_streak;
  // Failures at one fork tick and re-simulation divergences at one tick
  // (the realign step counts them; a commit clears them).
  uint32_t fork_streak, fork_streak_tick;
  uint32_t resim_diverge_tick, resim_diverge_streak;
  // The tip the current extension started from (0 = none).
  uint32_t tip_extend_from_tick;
  // Resume.
  uint32_t last_good_bb_pc;
  // Media.
  RbMediaCrc media_crc[32];
  uint32_t media_crc_head;
  uint32_t media_crc_n;
  uint32_t media_crc_peer_match_through;
  uint32_t fmv_settle_until;
  uint32_t fmv_lockstep_until;
  uint32_t fmv_media_end_sim;
  uint32_t fmv_dense_through;
  uint32_t fmv_media_lo;
  uint32_t fmv_media_hi;
  int32_t was_in_fmv;
  int32_t fmv_platform_nondet;
  // Statistics, round trip, audit.
  uint64_t stat_replay_ticks;
  uint64_t stat_replay_ticks_total;
  uint32_t rtt_ema_ms;
  uint64_t replay_progress_ms;
  int32_t audit_valid;
  uint32_t audit_sim;
  uint32_t audit_core;
  // Once-only log flags.
  int32_t snap_ok_logged;
  int32_t snap_fail_logged;
  int32_t snap_pc_reject_logged;
  int32_t snap_stale_logged;
  uint32_t arm_wait_logged_sim;
  int32_t arm_wait_logged;
};

extern RbCoreState g_rbc;

// Records a stored snapshot's size and checksum in the media checksum ring
// (a tick already there is updated in place).
void rb_media_crc_note(uint32_t tick, uint32_t size, uint32_t crc);

// One episode's handshake and POST state; cleared at every episode boundary
// (begin, follow, abort, commit).
struct RbWireState {
  // Baseline handshake.
  int32_t local_bl_sent;
  uint32_t local_bl_core, local_bl_av, local_bl_aux;
  int32_t local_bl_ready_sent;
  int32_t peer_bl_ok;
  uint32_t peer_bl_core, peer_bl_av, peer_bl_aux;
  int32_t peer_bl_ready;
  uint64_t bl_handshake_ms;
  uint64_t last_burst_ms;
  int32_t bl_matched;
  int32_t bl_rexmit_logged, wait_peer_bl_logged, ready_timeout_logged, seal_wait_logged, seal_rexmit_logged;
  int32_t ready_ack_logged, peer_ready_logged, light_skip_logged, first_burst_sent;
  uint64_t last_seal_rexmit_ms;
  uint32_t logged_bl[6];
  int32_t logged_bl_valid;
  // POST.
  uint32_t post_target, post_digest, post_av;
  int32_t local_post_sent;
  int32_t peer_post_ok;
  uint32_t peer_post_digest, peer_post_av;
  // The tip the peer's POST names: it may arrive while this side still
  // replays toward that tip, and is compared when verify reaches it.
  uint32_t peer_post_tip;
  int32_t post_rexmit_logged;
  uint64_t verify_wait_ms;
  int32_t try_admit_stall_logged;
  int32_t replay_started;
};
extern RbWireState g_rbw;

// State that outlives one episode: the tip hold, the ownership chain, the
// peer-resolved gate, the boot gate, the stashed BEGIN and the follow NACK.
// Cleared by start, shutdown and cold reset.
struct RbEpisodeShared {
  // Tip hold.
  uint32_t hold_until;
  uint64_t hold_enter_ms;
  uint64_t hold_quiet_t0_ms;
  int32_t hold_block_quiet;
  uint32_t hold_coalesce_n;
  int32_t hold_rereplay_pending;
  uint32_t hold_rereplay_from;
  uint32_t hold_rereplay_mismatch;
  uint32_t hold_logged_tip;  // once-per-tip deferral lines
  uint32_t dense_fifo[24];
  uint32_t dense_head, dense_n;
  // Commit bookkeeping.
  int64_t last_commit_epoch;
  // The last epoch the peer aborted (-1 none).
  int64_t peer_abort_last_epoch;
  // Ownership chain.
  int32_t chain;
  uint32_t chain_frontier;
  uint32_t chain_hops;
  uint32_t chain_origin_tip;
  uint32_t catchup_cap;
  uint32_t chain_suppress_until_tip;
  uint64_t chain_suppress_until_ms;
  // Watermark and peer gate.
  uint64_t peer_gate_wait_t0_ms;
  int32_t peer_gate_expired;
  int32_t past_frontier_sticky;
  uint32_t local_advertised_through;
  uint64_t resolved_hb_last_ms;
  // Boot digest-0 gate.
  uint32_t dig0_local, dig0_peer;
  int32_t dig0_local_valid, dig0_peer_valid, dig0_synced;
  int32_t dig0_mismatch_logged, dig0_wait_local_logged, dig0_wait_peer_logged;
  uint64_t dig0_last_rexmit_ms;
  // Stashed peer BEGIN.
  int32_t stash_begin_valid;
  uint32_t stash_begin_epoch, stash_begin_mismatch, stash_begin_load, stash_begin_target, stash_begin_slot;
  uint8_t stash_begin_flags;
  int32_t stash_begin_logged;
  // Follow NACK.
  int32_t nack_pending;
  uint32_t nack_epoch, nack_mismatch, nack_load, nack_target, nack_slot, nack_sends;
  int32_t refuse_valid;
  uint32_t refuse_epoch, refuse_load, refuse_repeats;
  int32_t tiebreak_valid;
  uint32_t tiebreak_ours, tiebreak_peer, tiebreak_repeats;
  // Counts for the match summary.
  uint32_t stat_follows, stat_holds, stat_chains, stat_commits;
};
extern RbEpisodeShared g_rbx;

// The episode file's own bookkeeping (psx_netplay_rb_episode.cpp defines and
// resets it): the refusal summary, the stashes of messages for episodes not
// yet active, per-episode wire flags, the peer's answers and the count of
// dropped peer messages. The transition and pump files read and write it.
constexpr uint32_t kRbRowsPerMsg = 24;

struct RbSealStash {
  int32_t valid;
  uint32_t epoch, base, target, seat, first;
  RbeInputFrame rows[kRbRowsPerMsg];
  uint16_t count;
};

struct RbEpisodeLocal {
  // Refusal summary.
  uint32_t suppressed;
  int64_t last_refused;
  // Once-per-value log latches.
  uint32_t cooldown_logged_sim;
  uint32_t defer_logged_sim;
  int32_t seal_stash_logged;
  int32_t baseline_stash_logged;
  uint32_t stale_post_logged_tip;
  int32_t verify_wait_logged;
  // Stashes.
  RbSealStash* seal_stash;  // 8 entries, allocated on first use
  int32_t bl_valid;
  uint32_t bl_epoch, bl_load, bl_digest, bl_ready, bl_av, bl_aux;
  // Per episode.
  int32_t seal_export_logged;
  int32_t rexmit_logged;
  uint64_t last_rexmit_ms;
  uint64_t seal_wait_ms;
  // Peer answers.
  uint32_t peer_commit_tick, peer_commit_epoch;
  uint32_t nack_floor;
  uint32_t peer_ahead_force_load;
  int32_t peer_ahead_light;
  int32_t abort_from_peer;
  uint32_t abort_wire_class;
  uint32_t abort_wire_realign;
  // Peer messages dropped by the range checks.
  uint32_t dropped;
};

extern RbEpisodeLocal g_rbe;
// How far ahead of the local simulation a peer's tick may be before the
// message is dropped; how long a replay may go without a finished frame.
constexpr uint32_t kRbPeerAheadLimit = 128;
constexpr uint64_t kRbReplayStallMs = 5000;
// Copies of a baseline message sent per burst.
constexpr int kRbBurst = 8;
// The core is bound with a session and an engine.
bool rb_ready();
// The seal-row stash (kRbSealStashEntries entries), allocated on first use.
RbSealStash* rb_seal_stash();
// Takes the peer's RESOLVED ticks waiting in the session.
void rb_drain_resolved(VNetSession* s);

// ---- Steps shared between the core's episode files.
// The engine holds an active episode; its phase (0 without an engine)
// (psx_netplay_rb_state.cpp).
bool rb_active();
uint32_t rb_phase();
// Sends the active episode's BEGIN with the given flags
// (psx_netplay_rb_episode.cpp).
void rb_send_begin(uint32_t flags);
// Realign (psx_netplay_rb_realign.cpp): the reason names a failure kind; the
// ring holds a tick; a tick lies below the fork cap.
bool rb_reason_names(const char* reason, const char* what);
bool rb_ring_has(uint32_t t);
bool rb_below_fork_cap(uint32_t t);
// Baseline bursts (psx_netplay_rb_replay.cpp): one may go now; a burst of
// `count` baselines; the follower's ready answer.
bool rb_burst_due();
void rb_send_burst(int count, uint32_t ready);
void rb_send_ready_burst();
// Tip and commit (psx_netplay_rb_verify.cpp): the pin or the ring holds a
// tick; a whole decimal switch in lo..hi; a stashed BEGIN of `epoch` is
// dropped; both sides agree on a tick; a commit's shared bookkeeping; a
// seat's buttons at a tick (-1 none); the release the wire still holds.
bool rb_pin_holds(uint32_t t);
uint32_t rb_verify_env_u32(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback);
void rb_discard_stashed_begin_of(uint32_t epoch);
void rb_agree_on(uint32_t tick, uint32_t lo);
void rb_reset_after_commit();
int rb_seat_buttons_at(int seat, uint32_t tick);
int rb_wire_pending_release(uint32_t through);
// The other seat of a two-seat session (psx_netplay_rb_transition.cpp).
int rb_other_seat();
// Media keyframes (psx_netplay_rb_media.cpp): keyframes on; an episode is
// active; the bound hash confirmation; a saturating add; the session and
// host steps of the keyframe pass.
bool rb_media_kf_on();
bool rb_media_episode_active();
RbeHashConfirm* rb_media_hash_confirm();
uint32_t rb_sat_add(uint32_t a, uint32_t b);
void rb_media_kf_session_step(VNetSession* s);
void rb_media_kf_host_step(VNetSession* s);
uint64_t rb_now_ms();
// Elapsed milliseconds since t0; 0 when the clock went back.
uint64_t rb_since(uint64_t t0);
int rb_local_seat();
void rb_clear_episode_wire_state();
// The seal-wait timer starts now; the seal export logs again.
void rb_episode_seal_wait_start();
void rb_episode_clear_seal_export_log();
// Baseline handshake and replay.
void enter_awaiting_baseline();
void accept_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t flags, uint32_t av, uint32_t aux);
void apply_stashed_baseline();
void maybe_enter_replay();
// The stashed baseline of `epoch`, taken out of the stash (1), else 0.
int rb_take_stashed_baseline(uint32_t epoch, uint32_t out[6]);
// Applies the stashed seal rows of `epoch` to the active episode and drops
// the others.
void rb_unstash_seal_rows(uint32_t epoch);
// Follower.
void begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint32_t slot, uint8_t flags);
void apply_stashed_begin();
void send_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t slot, int log);
// Watermark.
void advance_agreed_watermark_from_hc();
void advertise_agreed_resolved(uint32_t tick);
void apply_peer_resolved(uint32_t tick);
// Verify, ownership and the tip hold. The POST exchange of the current pass
// is forgotten when a hold or a re-replay starts a new one.
void rb_clear_post_state();
void rb_post_compare();
void ownership_on_post_match(uint32_t tip);
void enter_tip_hold(uint32_t tip);
void finalize_tip_hold();
void tip_hold_release_step();
// Aborts a failed episode: sets the fork cap, counts the streaks, chooses
// the class and cooldown and queues a live realign to an agreed snapshot.
void abort_episode_realign(const char* reason);
// After an aborted episode that had loaded its snapshot (live_left) and
// queued no realign: goes back to the newest snapshot of the live run.
void rb_realign_back_to_live(const char* reason);
// Tip extend: starts a re-replay deferred during the tip hold (1), ends
// the episode after the peer committed below an extension (1), and commits
// the hold (starting a deferred re-replay instead when one waits).
int flush_tip_hold_deferred_rereplay();
int maybe_abandon_tip_extend();
void rb_tip_hold_commit();
// The peer's BEGIN of the episode this side follows, with its load tick:
// follows the leader's new target and re-replays when it asks.
void rb_tip_extend_follow(uint32_t mismatch, uint32_t target, int slot, uint8_t flags);

// Peer ABORT and NACK reactions and the rewind cooldown.
void rb_on_peer_abort(uint32_t epoch, uint32_t klass, uint32_t realign);
void rb_on_peer_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier);
// Sets the cooldown to at least live + ticks, or from + ticks (0 clears it).
void rb_cooldown_apply(uint32_t ticks, const char* reason);
void rb_cooldown_from(uint32_t from, uint32_t ticks, const char* reason);
void rb_cooldown_clear(const char* reason);
// Aborts the active episode sending the given class and realign tick, or
// (from_peer) sending nothing back.
void rb_abort_with(uint32_t klass, uint32_t realign, const char* reason, int from_peer);
uint32_t rb_nack_floor();
void rb_set_nack_floor(uint32_t tick);
void rb_clear_peer_ahead_light();
// The open episode was begun light because the peer was ahead (1).
int rb_peer_ahead_light();

// The bound session, CPU record, input history and hash confirmation, or
// null; each read through its holder at the time of use.
VNetSession* rb_session();
CPUState* rb_cpu();
// The CPU record's digest split into its parts (registers, hi/lo, the three
// exception registers, the GTE) on one "rb cpu-split" line; for "fin",
// "abort" and "post" also every register and the last vblank's interrupt
// context. Nothing without a record.
void log_cpu_digest_split(const CPUState* cpu, const char* name);
uint32_t rb_seats();
// The session's simulation tick, 0 without one.
uint32_t rb_sim();
// Frees the pin (its buffer is kept for the next pin from the ring).
void rb_pin_free();
// The ring's snapshot of the tick becomes the pin, in the last freed pin's
// buffer when that is large enough; its size, 0 (the pin unchanged) when
// the ring lacks the tick or memory runs out.
size_t rb_pin_from_ring(uint32_t tick);
// A buffer of another origin (malloc'd; the pin takes it over and frees it)
// becomes the pin of the tick.
void rb_pin_adopt(uint8_t* data, size_t size, uint32_t tick);
// Makes a pin buffer for states of the given size ahead of the first pin
// (nothing when one is kept already).
void rb_pin_warm(uint64_t size);

// The tracker's state beyond the core record's media fields (which the
// snapshot and load-tick steps read). One record for the process; cleared by
// psx_netplay_rb_media_reset, which the core's cold reset runs (start and
// shutdown).
struct RbMediaState {
  uint32_t core_match_streak;  // consecutive passes with confirmed, matching cores
  uint32_t confirm_mark;       // the confirmed-through tick the last pass saw
  int32_t lockstep_released;
  int32_t unmatched_desync;  // the desync hold
  uint32_t unmatched_desync_arm_sim;
  int32_t desync_unhealed;  // the hold ran out with the cores still apart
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
  uint32_t begin_refuse_mark;  // the begin's lockstep and media-range refusals
  uint32_t accepted_fork_mark;  // mismatch + 1 of the last accepted-fork refusal
  uint32_t host_no_snap_mark;   // load + 1 of the host's last missing snapshot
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

// The episode module's state: cleared by the core's cold reset; local
// episodes open while the door is open (rb_episode_enable_begin).
extern "C" {
void rb_episode_reset(void);
int rb_episode_begin_enabled(void);
}
