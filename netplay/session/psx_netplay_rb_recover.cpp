// Rollback episodes ended from the peer's side: the reactions to a peer's
// ABORT (it gave an episode up, with a class and maybe a tick to continue
// from) and to a peer's NACK (it refused to follow our BEGIN because it can
// no longer load there). Each ends the local episode, decides whether the
// live machine goes back to a snapshot, moves the agreed watermark and the
// peer's resolved tick, and sets or clears the rewind cooldown.
//
// State owned here: the mismatch streak's rises and resets on a peer ABORT
// and the cooldown rule per abort class (the cooldown itself is set and
// cleared through psx_netplay_rb_state.cpp). Invariants: an ABORT repeating
// the last aborted epoch changes nothing; a NACK acts only on the active
// episode it names, and only when this side leads it.
#include <stdio.h>

#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

// Depth of the light episode that reopens at a peer's frontier.
constexpr uint32_t kLightDepth = 4;
// How far the live run may be past a refused load before a NACK that finds
// nothing loaded keeps the live run instead of demoting it.
constexpr uint32_t kDeepKeepLive = 8;

uint32_t cooldown_ticks(uint32_t klass) {
  switch (klass) {
    case 0:
      return 0;
    case 2:
      return 48;
    case 3:
      return 90;
    default:
      return 24;
  }
}

// Newest ring snapshot at or below `t`, 0 when none.
uint32_t newest_snap_at_or_below(uint32_t t) {
  const RbeSnapRing* ring = g_rbc.snaps;
  if (!ring || !rbe_snap_ring_count(ring)) return 0;
  const uint32_t lo = rbe_snap_ring_oldest_tick(ring), hi = rbe_snap_ring_newest_tick(ring);
  for (uint32_t x = t < hi ? t : hi;; x--) {
    if (x < lo) return 0;
    if (rbe_snap_ring_has(ring, x)) return x;
    if (x == 0) return 0;
  }
}

void drop_pin_from(uint32_t tick) {
  if (g_rbc.pin_valid && g_rbc.pin_tick >= tick) rb_pin_free();
}

int remote_seat() { return rb_local_seat() == 0 ? 1 : 0; }

}  // namespace

void rb_on_peer_abort(uint32_t epoch, uint32_t klass, uint32_t realign) {
  if (g_rbx.peer_abort_last_epoch == int64_t(epoch)) return;
  g_rbx.peer_abort_last_epoch = int64_t(epoch);
  // A BEGIN of the aborted episode still waiting here is never followed.
  if (g_rbx.stash_begin_valid && g_rbx.stash_begin_epoch == epoch) g_rbx.stash_begin_valid = 0;
  VNetRollback* rb = g_rbc.rb;
  // The cooldown counts from the tick the ABORT found, not from the tick a
  // realign below moves the session back to.
  const uint32_t sim = rb_sim();
  char reason[96];
  if (rb && vnet_rb_is_active(rb) && epoch == vnet_rb_get_epoch_id(rb)) {
    snprintf(reason, sizeof reason, "peer abort epoch=%u class=%u", epoch, klass);
    const int applied = g_rbc.episode_snap_applied ? 1 : 0;
    uint32_t tip = 0;
    const int have_tip = psx_netplay_rb_pick_realign_tip(&tip);
    rb_abort_with(1, 0, reason, 1);
    if (!psx_netplay_rb_honor_peer_abort_realign(realign, applied, reason) && applied) {
      if (have_tip) psx_netplay_rb_schedule_live_realign(tip, reason);
      else rb_realign_back_to_live(reason);
    }
    if (klass == 0) {
      g_rbc.bl_mismatch_streak = 0;
      rb_cooldown_clear(reason);
    } else if (klass == 2) {
      g_rbc.bl_mismatch_streak = g_rbc.bl_mismatch_streak + 1 < 2 ? 2 : g_rbc.bl_mismatch_streak + 1;
      rb_cooldown_from(sim, 48, reason);
    } else {
      g_rbc.bl_mismatch_streak++;
      rb_cooldown_from(sim, cooldown_ticks(klass), reason);
    }
    return;
  }
  snprintf(reason, sizeof reason, "peer abort (idle) epoch=%u class=%u", epoch, klass);
  if (realign && psx_netplay_rb_honor_peer_abort_realign(realign, 0, reason)) {
    if (klass == 0) {
      g_rbc.bl_mismatch_streak = 0;
      rb_cooldown_clear(reason);
    } else {
      rb_cooldown_from(sim, cooldown_ticks(klass), reason);
    }
  } else if (klass == 2 || klass == 3) {
    rb_cooldown_from(sim, cooldown_ticks(klass), reason);
  }
}

namespace {

void nack_peer_ahead(uint32_t load, uint32_t frontier, uint32_t live, int applied) {
  const uint32_t seats = rb_seats();
  const int ls = rb_local_seat();
  const int reopen_seat = seats < 2 ? ls : (ls == 0 ? 1 : 0);
  if (rb_nack_floor() < load) {
    rb_set_nack_floor(load);
    fprintf(stderr, "tarnwheel: rb peer NACK floor=%u (peer frontier=%u ahead — zombie/evicted)\n", load, frontier);
  }
  apply_peer_resolved(frontier);
  if (!g_rbc.agreed_valid || g_rbc.agreed_through < frontier) {
    g_rbc.agreed_valid = 1;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = frontier;
  }
  advertise_agreed_resolved(frontier);
  char reason[96];
  snprintf(reason, sizeof reason, "peer follow NACK load=%u (peer tip=%u ahead)", load, frontier);
  rb_abort_with(1, 0, reason, 0);
  if (applied) {
    const uint32_t t = newest_snap_at_or_below(frontier);
    if (t) {
      fprintf(stderr, "tarnwheel: rb NACK peer-ahead realign load=%u → %u (frontier=%u)\n", load, t, frontier);
      psx_netplay_rb_schedule_live_realign(t, reason);
    } else {
      rb_realign_back_to_live(reason);
    }
  } else {
    fprintf(stderr, "tarnwheel: rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)\n", load,
            frontier, live);
  }
  rb_cooldown_clear(reason);
  psx_netplay_hc_fork_recovery_clear();
  rb_set_peer_ahead_force_load(frontier);
  const uint32_t mismatch = live > frontier + 1 ? live : frontier + 1;
  fprintf(stderr, "tarnwheel: rb peer-ahead light reopen mismatch=%u load=%u depth≤%u\n", mismatch, frontier,
          kLightDepth);
  if (!psx_netplay_rb_begin_rewind(mismatch, reopen_seat)) {
    rb_set_peer_ahead_force_load(0);
    rb_clear_peer_ahead_light();
    fprintf(stderr, "tarnwheel: rb peer-ahead light reopen deferred (begin refused)\n");
  }
}

void log_keep_live(uint32_t demote, uint32_t wire, uint32_t live) {
  fprintf(stderr,
          "tarnwheel: rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied — no local rewind)\n",
          demote, wire, live);
}

void nack_demote(uint32_t load, uint32_t frontier, uint32_t live, int applied) {
  VNetRollback* rb = g_rbc.rb;
  const RbeSnapRing* ring = g_rbc.snaps;
  uint32_t D = 0;
  if (load) D = frontier && frontier <= load - 1 ? frontier : load - 1;
  if (ring && D) {
    const uint32_t t = newest_snap_at_or_below(D);
    if (t) D = t;
  }
  char reason[96];
  snprintf(reason, sizeof reason, "peer follow NACK load=%u", load);

  if (!applied && load < live && D && D < live && live - D > kDeepKeepLive) {
    // Nothing was loaded and the live run is far past the refused load:
    // keep it, and hold the peer gate until the peer resolves past its
    // frontier.
    uint32_t soft = 0;
    if (load) {
      soft = newest_snap_at_or_below(load - 1);
      if (!soft) soft = load - 1;
      if (g_rbc.agreed_valid && g_rbc.agreed_through >= load) g_rbc.agreed_through = g_rbc.agreed_span_lo = soft;
    } else if (g_rbc.agreed_valid) {
      g_rbc.agreed_through = g_rbc.agreed_span_lo = 0;
    }
    if (frontier) {
      if (!g_rbc.peer_resolved_through || g_rbc.peer_resolved_through > frontier)
        g_rbc.peer_resolved_through = frontier;
      g_rbx.peer_gate_expired = 0;
      g_rbx.peer_gate_wait_t0_ms = 0;
      g_rbx.past_frontier_sticky = 1;
      vnet_rb_demote_resolved_through(rb, frontier);
    }
    drop_pin_from(load);
    g_rbw.bl_matched = 0;
    rb_abort_with(1, 0, reason, 0);
    fprintf(stderr,
            "tarnwheel: rb NACK keep-live deep frontier=%u soft_agreed=%u live=%u load=%u (no demote Live; sticky "
            "peer gate)\n",
            frontier, soft, live, load);
    rb_cooldown_clear(reason);
    return;
  }

  if (g_rbc.agreed_valid && g_rbc.agreed_through >= load) g_rbc.agreed_through = g_rbc.agreed_span_lo = D;
  vnet_rb_demote_resolved_through(rb, D);
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, D);
  drop_pin_from(load);
  g_rbw.bl_matched = 0;

  const bool snap_at_d = D && ring && rbe_snap_ring_has(ring, D);
  if (snap_at_d && (applied || load < live)) {
    uint32_t realign = D, klass = 0;
    VNetSession* s = rb_session();
    const uint32_t seats = rb_seats();
    if (s && D < live && (seats > 1 || !seats)) {
      // A realign into a stretch the peer's input never reached would stall
      // there: move it past the last such hole.
      const int rs = remote_seat();
      uint32_t h0 = 0, h1 = 0, open_at = 0;
      bool open = false, found = false;
      for (uint32_t t = D + 1; t <= live && t != 0; t++) {
        VNetInputFrame f{};
        const bool have = vnet_session_peek_remote_input(s, rs, np_sched_wire_for_sim(t), &f) == 1 && f.valid;
        if (!have && !open) {
          open = true;
          open_at = t;
        } else if (have && open) {
          open = false;
          h0 = open_at;
          h1 = t;
          found = true;
        }
      }
      if (found) {
        fprintf(stderr, "tarnwheel: rb wire hole %u..%u after demote=%u — realign there would stall\n", h0, h1, D);
        const uint32_t N = rbe_snap_ring_newest_tick(ring);
        if (N < h1) {
          realign = N;
        } else {
          realign = N;
          for (uint32_t t = h1; t <= N && t != 0; t++)
            if (rbe_snap_ring_has(ring, t)) {
              realign = t;
              break;
            }
        }
        fprintf(stderr, "tarnwheel: rb NACK hole-guard realign_to=%u (demote=%u hole_end=%u)\n", realign, D, h1);
        if (!realign) {
          rb_abort_with(1, 0, reason, 0);
          log_keep_live(D, 0, live);
          rb_cooldown_apply(24, reason);
          rb_realign_back_to_live(reason);
          return;
        }
      }
    }
    rb_abort_with(klass, realign, reason, 0);
    fprintf(stderr, "tarnwheel: rb NACK realign (%s) demote=%u realign=%u live_was=%u load=%u\n",
            applied ? "snap was applied" : "live past refused load", D, realign, live, load);
    psx_netplay_rb_schedule_live_realign(realign, reason);
    rb_cooldown_clear(reason);
    return;
  }
  if (snap_at_d) {
    // The peer realigns; nothing was loaded here, so nothing rewinds.
    rb_abort_with(0, D, reason, 0);
    log_keep_live(D, D, live);
    rb_cooldown_clear(reason);
    return;
  }
  rb_abort_with(1, 0, reason, 0);
  log_keep_live(D, 0, live);
  rb_cooldown_apply(24, reason);
  // A snapshot this episode loaded is no longer the live run's state.
  rb_realign_back_to_live(reason);
}

}  // namespace

void rb_on_peer_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier) {
  (void)mismatch;
  VNetRollback* rb = g_rbc.rb;
  if (!rb || !vnet_rb_is_active(rb) || epoch != vnet_rb_get_epoch_id(rb) || vnet_rb_is_from_peer_notify(rb)) return;
  const uint32_t live = rb_sim();
  const int applied = g_rbc.episode_snap_applied ? 1 : 0;
  if (load && frontier >= load) nack_peer_ahead(load, frontier, live, applied);
  else nack_demote(load, frontier, live, applied);
}
