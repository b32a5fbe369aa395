// Abort and realign, the parts below the transitions: after a rollback
// episode failed, which agreed snapshot the live run goes back to (the pick,
// the queued live realign, going back to the live run) under the fork cap
// (the next load must lie below the tick where the baselines forked). The
// abort itself, which reads the failure's reason to set the cap, the
// streaks and the cooldown and may begin again, is a transition
// (psx_netplay_rb_transition.cpp). The same module honours the realign tick
// a peer's ABORT carries and clamps all agreement evidence to a realign
// tick (keeping the watermark on a snapshot the ring still holds is part of
// the load choice, psx_netplay_rb_load_tick.cpp).
//
// State (in the core record g_rbc): the fork cap, the fork and
// re-simulation divergence streaks, the baseline-mismatch streak, the
// rewind cooldown and the live-realign flag of the pending load.
// Invariants: a realign is queued only onto a snapshot the pin or the ring
// holds, below the fork cap, and while the session still holds every
// seat's input for the ticks after it; after a realign nothing agreed,
// advertised or stored lies beyond its tick; the fork cap only moves down
// until a commit clears it; repeated failures at one fork or one tick end
// in a long cooldown instead of an endless rewind loop.
#include <stdio.h>
#include <string.h>

#include "net/protocol/vnet_rings.h"
#include "net/session/vnet_session.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

// How far the live run may be past a peer's realign snapshot before the
// catch-up for absurd inventions is armed.
constexpr uint32_t kLiveAheadCatchup = 8;

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

}  // namespace

bool rb_ring_has(uint32_t t) { return g_rbc.snaps && rbe_snap_ring_has(g_rbc.snaps, t); }

namespace {

bool pin_holds(uint32_t t) { return g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_size && g_rbc.pin_tick == t; }

}  // namespace

bool rb_below_fork_cap(uint32_t t) { return !g_rbc.bl_fork_cap || t < g_rbc.bl_fork_cap; }

namespace {

// The run after a realign to `tick` is admitted again from tick + 1 with
// the inputs the session still holds. Its rings keep each seat's newest
// kVNetRingSlots ticks: the local ring up to the local tip (session tick +
// delay), a remote ring up to the newest tick the peer sent. When the
// first tick the realign needs has been overwritten, that input is gone on
// both machines (the peer's resend window is shorter still): a remote one
// can only be invented or waited for in vain, a local one would be sampled
// afresh and differ from what the peer already has. Such a realign cannot
// re-simulate what happened. *newest gets the newest input tick held.
bool inputs_gone_after(uint32_t tick, uint32_t* newest) {
  VNetSession* s = rb_session();
  *newest = 0;
  if (!s || tick == UINT32_MAX) return false;
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  const uint32_t sim = vnet_session_sim_tick(s);
  const uint32_t d = vnet_session_committed_delay(s);
  const uint32_t local_tip = sim > UINT32_MAX - d ? UINT32_MAX : sim + d;
  *newest = st.remote_high_tick > local_tip ? st.remote_high_tick : local_tip;
  const uint32_t need = np_sched_wire_for_sim(tick + 1);
  return *newest > need && *newest - need >= kVNetRingSlots;
}

// Newest ring snapshot in [oldest, hi] (1 with it in *out).
bool newest_snap_at_or_below(uint32_t hi, uint32_t* out) {
  const RbeSnapRing* ring = g_rbc.snaps;
  if (!ring || !rbe_snap_ring_count(ring)) return false;
  const uint32_t lo = rbe_snap_ring_oldest_tick(ring), newest = rbe_snap_ring_newest_tick(ring);
  if (hi > newest) hi = newest;
  if (hi < lo) return false;
  for (uint32_t t = hi;; t--) {
    if (rbe_snap_ring_has(ring, t)) {
      *out = t;
      return true;
    }
    if (t == lo) return false;
  }
}

}  // namespace

bool rb_reason_names(const char* reason, const char* what) { return strstr(reason, what) != nullptr; }

// ---- Abort and realign

// ---- Back to the live run

// The ring's newest snapshot is the live run's last one: an episode loads
// and replays below it (while it replays, the session tick names the
// replayed tick, not the live one).
void rb_realign_back_to_live(const char* reason) {
  if (!g_rbc.live_left) return;
  g_rbc.live_left = 0;
  uint32_t back = 0, newest = 0;
  if (!newest_snap_at_or_below(UINT32_MAX, &back) || inputs_gone_after(back, &newest)) return;
  fprintf(stderr, "tarnwheel: rb realign back to live snap %u — the aborted episode had left the live run (%s)\n", back,
          reason ? reason : "");
  psx_netplay_rb_queue_live_realign(back, reason);
}

extern "C" {

// ---- Realign tick, live realign and the evidence clamp

int psx_netplay_rb_pick_realign_tip(uint32_t* out) {
  if (!out) return 0;
  uint32_t t = 0;
  if (active() && g_rbw.bl_matched) {
    const uint32_t load = vnet_rb_get_load_tick(g_rbc.rb);
    if (g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_tick && rb_below_fork_cap(g_rbc.pin_tick)) t = g_rbc.pin_tick;
    else if (load && rb_ring_has(load) && rb_below_fork_cap(load)) t = load;
  }
  if (!t && g_rbc.agreed_valid && g_rbc.agreed_through && rb_ring_has(g_rbc.agreed_through) &&
      rb_below_fork_cap(g_rbc.agreed_through))
    t = g_rbc.agreed_through;
  if (!t && g_rbc.bl_fork_cap) {
    uint32_t s = 0;
    if (newest_snap_at_or_below(g_rbc.bl_fork_cap - 1, &s) && s) {
      fprintf(stderr, "tarnwheel: rb realign tip below fork cap %u → %u\n", g_rbc.bl_fork_cap, s);
      t = s;
    }
  }
  if (!t) return 0;
  *out = t;
  return 1;
}

void psx_netplay_rb_schedule_live_realign(uint32_t tick, const char* reason) {
  if (!reason) reason = "";
  const bool left = g_rbc.live_left != 0;
  g_rbc.live_left = 0;
  char skip[160];
  uint32_t newest = 0;
  skip[0] = 0;
  if (!pin_holds(tick) && !rb_ring_has(tick)) {
    snprintf(skip, sizeof skip, "tarnwheel: rb realign SKIPPED tick=%u — snap missing (%s)", tick, reason);
  } else if (!rb_below_fork_cap(tick)) {
    // A state at or past the fork is the one that failed: never go back to it.
    snprintf(skip, sizeof skip, "tarnwheel: rb realign SKIPPED tick=%u — at or above fork cap %u (%s)", tick,
             g_rbc.bl_fork_cap, reason);
  } else if (inputs_gone_after(tick, &newest)) {
    snprintf(skip, sizeof skip,
             "tarnwheel: rb realign SKIPPED tick=%u — inputs gone (live=%u newest_input=%u window=%u) (%s)",
             tick, rb_sim(), newest, kVNetRingSlots, reason);
  }
  if (skip[0]) {
    // Skipping keeps the live run, but an aborted episode that had loaded
    // its snapshot left it: the machine holds the load tick's state under
    // the live tick. It goes back to the newest snapshot of the live run
    // instead (the state the episode started from), or the two machines
    // would part for good.
    fprintf(stderr, "%s\n", skip);
    if (left) g_rbc.live_left = 1;
    rb_realign_back_to_live(reason);
    return;
  }
  psx_netplay_rb_queue_live_realign(tick, reason);
}

void psx_netplay_rb_queue_live_realign(uint32_t tick, const char* reason) {
  g_rbc.pending_load_tick = tick;
  g_rbc.pending_load_valid = 1;
  g_rbc.live_realign_pending = 1;
  g_rbc.pending_resume_valid = 0;
  psx_netplay_rb_realign_invalidate_evidence(tick);
  if (VNetSession* s = rb_session()) vnet_session_set_sim_tick(s, tick + 1);
  fprintf(stderr, "tarnwheel: rb realign queued tick=%u → sim=%u pin=%d (%s)\n", tick, tick + 1,
          pin_holds(tick) ? 1 : 0, reason ? reason : "");
}

void psx_netplay_rb_realign_invalidate_evidence(uint32_t tick) {
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (hc) rbe_hc_prime_after(hc, tick);
  if (g_rbc.agreed_through > tick) g_rbc.agreed_through = tick;
  if (g_rbc.agreed_span_lo > tick) g_rbc.agreed_span_lo = tick;
  if (g_rbc.peer_resolved_through > tick) g_rbc.peer_resolved_through = tick;
  if (g_rbx.local_advertised_through > tick) g_rbx.local_advertised_through = tick;
  if (g_rbc.auth_snap_through > tick) g_rbc.auth_snap_through = tick;
  // A snapshot past the tick still waiting for a safe point would store the
  // abandoned run's machine under a tick the realign runs again.
  if (g_rbc.pending_save_valid && g_rbc.pending_save_tick > tick) g_rbc.pending_save_valid = 0;
  const uint32_t dropped = g_rbc.snaps ? rbe_snap_ring_drop_after(g_rbc.snaps, tick) : 0;
  fprintf(stderr, "tarnwheel: rb realign evidence clamp tick=%u (snaps_dropped=%u)\n", tick, dropped);
}

// ---- A peer's ABORT

int psx_netplay_rb_honor_peer_abort_realign(uint32_t through, int snap_applied, const char* reason) {
  if (!reason) reason = "";
  if (!g_rbc.rb || !g_rbc.snaps || !through) return 0;
  uint32_t start = through;
  if (g_rbc.bl_fork_cap) {
    if (g_rbc.bl_fork_cap == 1) return 0;
    if (start > g_rbc.bl_fork_cap - 1) start = g_rbc.bl_fork_cap - 1;
  }
  uint32_t snap = 0;
  if (!newest_snap_at_or_below(start, &snap)) return 0;
  const uint32_t live = rb_sim();
  if (g_rbc.agreed_valid && through < g_rbc.agreed_through) {
    fprintf(stderr, "tarnwheel: rb peer abort realign honor %u (snap=%u, agreed was %u — unilateral tip rolled back)\n",
            through, snap, g_rbc.agreed_through);
    g_rbc.agreed_through = through;
    g_rbc.agreed_span_lo = through < snap ? through : snap;
    vnet_rb_demote_resolved_through(g_rbc.rb, through);
    if (g_rbc.bound && g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, through);
    if (g_rbc.pin_valid && g_rbc.pin_tick > through) rb_pin_free();
    g_rbw.bl_matched = 0;
    psx_netplay_rb_schedule_live_realign(snap, reason);
  } else if (snap_applied) {
    fprintf(stderr, "tarnwheel: rb peer abort realign follow %u (snap=%u)\n", through, snap);
    psx_netplay_rb_schedule_live_realign(snap, reason);
  } else if (live > snap + 1) {
    fprintf(stderr, "tarnwheel: rb peer abort realign live-ahead %u (snap=%u live=%u)\n", through, snap, live);
    psx_netplay_rb_schedule_live_realign(snap, reason);
    if (live > snap + kLiveAheadCatchup) {
      np_sched_arm_absurd_invent_catchup();
      return 1;
    }
  } else {
    return 0;
  }
  if (rb_reason_names(reason, "baseline")) np_sched_arm_absurd_invent_catchup();
  return 1;
}

}  // extern "C"
