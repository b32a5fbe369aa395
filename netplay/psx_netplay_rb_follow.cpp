// Rollback episodes opened by the peer: following a peer's BEGIN on the same
// ticks with the same sealed inputs (and its later BEGINs that extend the
// shared episode, through the tip-extend step), resolving a dual initiation by seat,
// stashing a BEGIN while a local episode runs, and refusing a BEGIN that
// cannot be followed (zombie epoch or load, missing snapshot, load past the
// local frontier) with a NACK that carries the local frontier.
//
// State: the stashed BEGIN, the pending follow NACK and the refusal and
// tie-break log latches in g_rbx. Invariants: the local epoch counter never
// falls below a followed BEGIN's; a BEGIN of the active epoch is never
// followed twice; a refused BEGIN is NACKed at most 24 times.
#include <stdio.h>

#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_media.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"
#include "netplay/psx_netplay_sched.h"

namespace {

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }

uint32_t local_frontier() {
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  uint32_t f = 0;
  if (g_rbc.agreed_valid) {
    f = g_rbc.agreed_through;
  } else if (hc) {
    const uint32_t h = rbe_hc_resolved_through(hc);
    if (rbe_hc_confirm_through(hc, h)) f = h;
  }
  const RbeSnapRing* ring = g_rbc.snaps;
  if (f && ring && rbe_snap_ring_count(ring) && f < rbe_snap_ring_oldest_tick(ring)) f = 0;
  return f;
}

void follow_refuse_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint32_t slot,
                        const char* reason) {
  const bool has_reason = reason && *reason;
  if (g_rbx.refuse_valid && g_rbx.refuse_epoch == epoch && g_rbx.refuse_load == load) {
    g_rbx.refuse_repeats++;
    if (g_rbx.refuse_repeats % 32 == 0)
      fprintf(stderr, "tarnwheel: rb follow REFUSED (+%u similar epoch=%u load=%u)%s%s\n", g_rbx.refuse_repeats, epoch,
              load, has_reason ? " — " : "", has_reason ? reason : "");
  } else {
    if (g_rbx.refuse_valid && g_rbx.refuse_repeats)
      fprintf(stderr, "tarnwheel: rb follow REFUSED (+%u similar epoch=%u load=%u)\n", g_rbx.refuse_repeats,
              g_rbx.refuse_epoch, g_rbx.refuse_load);
    g_rbx.refuse_valid = 1;
    g_rbx.refuse_epoch = epoch;
    g_rbx.refuse_load = load;
    g_rbx.refuse_repeats = 0;
    if (has_reason) fprintf(stderr, "tarnwheel: rb follow REFUSED epoch=%u load=%u — %s\n", epoch, load, reason);
  }
  if (g_rbx.nack_pending && g_rbx.nack_epoch == epoch && g_rbx.nack_load == load) return;
  const bool fresh = g_rbx.refuse_repeats == 0;
  g_rbx.nack_pending = 1;
  g_rbx.nack_epoch = epoch;
  g_rbx.nack_mismatch = mismatch;
  g_rbx.nack_load = load;
  g_rbx.nack_target = target;
  g_rbx.nack_slot = slot;
  g_rbx.nack_sends = 0;
  send_follow_nack(epoch, mismatch, load, slot, fresh ? 1 : 0);
  g_rbx.nack_sends++;
}

void log_tiebreak_win(uint32_t ours, uint32_t peer) {
  if (g_rbx.tiebreak_valid && g_rbx.tiebreak_ours == ours && g_rbx.tiebreak_peer == peer) {
    g_rbx.tiebreak_repeats++;
    return;
  }
  if (g_rbx.tiebreak_valid && g_rbx.tiebreak_repeats)
    fprintf(stderr, "tarnwheel: rb tie-break WIN (suppressed %u repeats)\n", g_rbx.tiebreak_repeats);
  g_rbx.tiebreak_valid = 1;
  g_rbx.tiebreak_ours = ours;
  g_rbx.tiebreak_peer = peer;
  g_rbx.tiebreak_repeats = 0;
  fprintf(stderr, "tarnwheel: rb tie-break WIN our epoch=%u over peer epoch=%u (slot %u beats %u) — drop\n", ours, peer,
          ours & 7, peer & 7);
}

}  // namespace

void send_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t slot, int log) {
  VNetSession* s = rb_session();
  if (!s) return;
  const uint32_t f = local_frontier();
  vnet_session_send_rb_sync(s, epoch, mismatch, load, f, uint8_t(int32_t(slot) < 0 ? 0 : slot), 0, 0);
  if (log) fprintf(stderr, "tarnwheel: rb follow NACK epoch=%u load=%u frontier=%u\n", epoch, load, f);
}

void begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint32_t slot, uint8_t flags) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || !rb_session()) return;
  if (active()) {
    const uint32_t ours = vnet_rb_get_epoch_id(rb);
    // A BEGIN of the shared episode with its load tick: the leader extended
    // it. Any other BEGIN of the active epoch is a repeat.
    if (epoch == ours) {
      if (load == vnet_rb_get_load_tick(rb)) rb_tip_extend_follow(mismatch, target, int32_t(slot), flags);
      return;
    }
    if (phase() == VNET_RB_TIP_HOLD && int64_t(epoch) != g_rbx.last_commit_epoch) {
      fprintf(stderr, "tarnwheel: rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) — tip-hold commit\n", epoch, ours);
      finalize_tip_hold();
    } else if (!vnet_rb_is_from_peer_notify(rb)) {
      const uint32_t our_seat = ours & 7, peer_seat = epoch & 7;
      const uint32_t ph = phase();
      if ((ph == VNET_RB_BEGUN || ph == VNET_RB_AWAIT_BASELINE) && peer_seat < our_seat) {
        fprintf(stderr, "tarnwheel: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u%s)\n", ours, epoch,
                peer_seat, our_seat, g_rbc.episode_snap_applied ? "; post-snap" : "");
        psx_netplay_rb_abort_episode("tie-break yield (dual initiation)");
        g_rbc.rewind_cooldown_until = 0;
        g_rbc.promote_sweep = 0;
        fprintf(stderr, "tarnwheel: rb rewind cooldown cleared (%s)\n", "tie-break yield");
      } else if (our_seat < peer_seat) {
        log_tiebreak_win(ours, epoch);
        return;
      }
    }
  }
  if (!active()) {
    if (int64_t(epoch) == g_rbx.last_commit_epoch) {
      follow_refuse_nack(epoch, mismatch, load, target, slot, "already committed (zombie epoch)");
      return;
    }
    if (g_rbc.agreed_valid && load < g_rbc.agreed_through) {
      char reason[64];
      snprintf(reason, sizeof reason, "behind agreed tip=%u (zombie load)", g_rbc.agreed_through);
      follow_refuse_nack(epoch, mismatch, load, target, slot, reason);
      return;
    }
  } else {
    if (epoch == vnet_rb_get_epoch_id(rb) || int64_t(epoch) == g_rbx.last_commit_epoch) return;
    const bool had = g_rbx.stash_begin_valid != 0;
    g_rbx.stash_begin_valid = 1;
    g_rbx.stash_begin_epoch = epoch;
    g_rbx.stash_begin_mismatch = mismatch;
    g_rbx.stash_begin_load = load;
    g_rbx.stash_begin_target = target;
    g_rbx.stash_begin_slot = slot;
    g_rbx.stash_begin_flags = flags;
    if (!had) g_rbx.stash_begin_logged = 0;
    if (!g_rbx.stash_begin_logged) {
      g_rbx.stash_begin_logged = 1;
      fprintf(stderr, "tarnwheel: rb BEGIN stashed epoch=%u load=%u target=%u (local episode still active — apply when idle)\n",
              epoch, load, target);
    }
    return;
  }
  char media_why[48];
  if (rb_media_follow_refused(epoch, mismatch, load, flags, media_why, sizeof media_why)) {
    follow_refuse_nack(epoch, mismatch, load, target, slot, media_why);
    return;
  }
  const RbeSnapRing* ring = g_rbc.snaps;
  if (!ring || !rbe_snap_ring_has(ring, load)) {
    if (g_rbc.ownership_skip_snap && g_rbc.agreed_valid && load == g_rbc.agreed_through) {
      fprintf(stderr, "tarnwheel: rb follow skip-snap load=%u (ownership chain tip)\n", load);
    } else if (rb_media_follow_without_snap(mismatch, load, flags)) {
      // The keyframe brings the load tick's machine.
    } else {
      char reason[96];
      snprintf(reason, sizeof reason, "snap missing (ring count=%u newest=%u)", ring ? rbe_snap_ring_count(ring) : 0u,
               ring && rbe_snap_ring_count(ring) ? rbe_snap_ring_newest_tick(ring) : 0u);
      follow_refuse_nack(epoch, mismatch, load, target, slot, reason);
      return;
    }
  }
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (hc) rbe_hc_heal_stale_gap(hc);
  psx_netplay_rb_watermark_prepare();
  bool have_evidence = false;
  uint32_t evidence = 0;
  if (g_rbc.agreed_valid) {
    have_evidence = true;
    evidence = g_rbc.agreed_through;
  } else if (hc && rbe_hc_confirm_through(hc, rbe_hc_resolved_through(hc))) {
    have_evidence = true;
    evidence = rbe_hc_resolved_through(hc);
  }
  if (have_evidence && (!ring || !rbe_snap_ring_count(ring) || evidence >= rbe_snap_ring_oldest_tick(ring))) {
    const uint32_t r = vnet_rb_resolved_through(rb);
    const uint32_t frontier = evidence > r ? evidence : r;
    if (load > frontier && !rb_media_follow_past_frontier(mismatch, load, flags, frontier)) {
      char reason[80];
      snprintf(reason, sizeof reason, "past frontier=%u (unconfirmed tip)", frontier);
      follow_refuse_nack(epoch, mismatch, load, target, slot, reason);
      return;
    }
  }
  // Follow.
  VNetRollbackEpisode ep{};
  ep.epoch_id = int32_t(epoch);
  ep.mismatch_tick = mismatch;
  ep.load_tick = load;
  ep.target_tick = target;
  ep.corrected_seat = int32_t(slot);
  ep.origin_local = 0;
  ep.from_peer = 1;
  ep.corr_flags = uint8_t(flags & 1);
  vnet_rb_begin_episode(rb, &ep);
  if ((epoch >> 3) > g_rbc.epoch) g_rbc.epoch = epoch >> 3;
  g_rbc.episode_count++;
  g_rbx.stat_follows++;
  psx_netplay_timesync_on_episode_boundary();
  rb_clear_episode_wire_state();
  rb_media_follow_arm(mismatch, load, target, flags);
  g_rbc.episode_snap_applied = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.needs_advance = 0;
  g_rbx.nack_pending = 0;
  g_rbx.catchup_cap = target;
  if (g_rbx.stash_begin_valid && g_rbx.stash_begin_epoch == epoch) g_rbx.stash_begin_valid = 0;
  vnet_rb_seal_inputs(rb, load, target);
  rb_episode_seal_wait_start();
  export_local_seals();
  fprintf(stderr, "tarnwheel: rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%d)\n",
          epoch, mismatch, load, target, g_rbc.media_kf_episode, ring ? rbe_snap_ring_count(ring) : 0u,
          rb_local_seat());
  rb_unstash_seal_rows(epoch);
  if (phase() == VNET_RB_BEGUN && vnet_rb_all_peer_seal_rows_complete(rb)) enter_awaiting_baseline();
  else apply_stashed_baseline();
}

void apply_stashed_begin() {
  if (!g_rbx.stash_begin_valid || active()) return;
  g_rbx.stash_begin_valid = 0;
  if (int64_t(g_rbx.stash_begin_epoch) == g_rbx.last_commit_epoch) return;
  fprintf(stderr, "tarnwheel: rb BEGIN unstash epoch=%u load=%u target=%u\n", g_rbx.stash_begin_epoch,
          g_rbx.stash_begin_load, g_rbx.stash_begin_target);
  begin_follower(g_rbx.stash_begin_epoch, g_rbx.stash_begin_mismatch, g_rbx.stash_begin_load,
                 g_rbx.stash_begin_target, g_rbx.stash_begin_slot, g_rbx.stash_begin_flags);
}
