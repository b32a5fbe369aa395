// The rollback core's state, shared only by the core's own files
// (psx_netplay_rb*.cpp): one record for the process, cleared by start,
// shutdown and cold reset. Nothing outside the core includes this header.
#pragma once

#include <stdint.h>

#include "net/vnet_rollback.h"
#include "netplay/psx_netplay_rb.h"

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

// The bound session, CPU record, input history and hash confirmation, or
// null; each read through its holder at the time of use.
VNetSession* rb_session();
CPUState* rb_cpu();
uint32_t rb_seats();
// The session's simulation tick, 0 without one.
uint32_t rb_sim();
// Frees the pin.
void rb_pin_free();
