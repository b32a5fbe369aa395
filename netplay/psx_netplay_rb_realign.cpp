// Abort and realign: what happens after a rollback episode failed. The
// failure's reason decides how far the two machines may trust their past
// (the fork cap: the next load must lie below the tick where the baselines
// forked), how hard further rewinds are cooled down, and which agreed
// snapshot the live run goes back to. The same module honours the realign
// tick a peer's ABORT carries and clamps all agreement evidence to a realign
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

#include "net/vnet_rings.h"
#include "net/vnet_session.h"
#include "netplay/psx_netplay.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_media.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"
#include "netplay/psx_netplay_sched.h"

namespace {

// Cooldown of a fork or divergence storm, in simulation ticks.
constexpr uint32_t kStormCooldown = 600;
// Consecutive baseline failures at one fork tick that are still retried.
constexpr uint32_t kForkRetries = 3;
// How far the live run may be past a peer's realign snapshot before the
// catch-up for absurd inventions is armed.
constexpr uint32_t kLiveAheadCatchup = 8;

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

bool ring_has(uint32_t t) { return g_rbc.snaps && rbe_snap_ring_has(g_rbc.snaps, t); }

bool pin_holds(uint32_t t) { return g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_size && g_rbc.pin_tick == t; }

bool below_cap(uint32_t t) { return !g_rbc.bl_fork_cap || t < g_rbc.bl_fork_cap; }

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

// The decimal after `key` in the reason, 0 when absent or unparsable.
uint32_t reason_value(const char* reason, const char* key) {
  const char* p = strstr(reason, key);
  if (!p) return 0;
  p += strlen(key);
  uint64_t v = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p++ - '0');
    if (v > UINT32_MAX) return 0;
    any = true;
  }
  return any ? uint32_t(v) : 0;
}

bool names(const char* reason, const char* what) { return strstr(reason, what) != nullptr; }

uint32_t class_cooldown(uint32_t klass) {
  switch (klass) {
    case 0:
      return 0;
    case 1:
      return 24;
    case 2:
      return 48;
    default:
      return 90;
  }
}

void cooldown_labelled(const char* what, uint32_t live, uint32_t streak, uint32_t klass, uint32_t ticks) {
  char label[224];
  snprintf(label, sizeof label, "%s (live=%u streak=%u class=%u)", what, live, streak, klass);
  rb_cooldown_apply(ticks, label);
}

void drop_cap_at(uint32_t load) {
  if (g_rbc.bl_fork_cap && g_rbc.bl_fork_cap == load) g_rbc.bl_fork_cap = 0;
}

void lower_cap(uint32_t fork, const char* why) {
  if (!fork || !below_cap(fork)) return;
  g_rbc.bl_fork_cap = fork;
  fprintf(stderr, "tarnwheel: rb fork cap — next load must be < %u (%s)\n", fork, why);
}

// The seals and per-tick digests around a POST divergence, for the log.
void post_diverge_diag(const char* why) {
  VNetRollback* rb = g_rbc.rb;
  if (!active()) return;
  const uint32_t load = vnet_rb_get_load_tick(rb), tip = vnet_rb_get_target_tick(rb);
  const uint32_t span = vnet_rb_get_seal_span(rb);
  const bool sealed = vnet_rb_inputs_sealed(rb);
  fprintf(stderr, "tarnwheel: rb POST-DIVERGE diag epoch=%u load=%u tip=%u seal_base=%u span=%u sealed=%d why=%s\n",
          vnet_rb_get_epoch_id(rb), load, tip, vnet_rb_get_seal_base_tick(rb), span, sealed ? 1 : 0, why);
  const bool have_span = tip >= load && span;
  uint32_t seats = rb_seats();
  seats = seats < 2 ? 2 : seats > 8 ? 8 : seats;
  if (sealed && have_span) {
    fprintf(stderr, "tarnwheel: rb POST-DIVERGE seals (btn; P=predicted):\n");
    RbeInputHistory* h = g_rbc.b.history;
    for (uint32_t t = load;; t++) {
      char line[512];
      int n = snprintf(line, sizeof line, "  t=%u", t);
      for (uint32_t s = 0; s < seats && n > 0 && size_t(n) < sizeof line; s++) {
        RbeInputFrame row{}, hr{};
        const bool have = vnet_rb_get_sealed_frame(rb, int(s), t, &row) && row.present;
        const bool hh = h && rbe_ih_get(h, int(s), t, &hr) && hr.present;
        int k = have ? snprintf(line + n, sizeof line - size_t(n), " s%u=%04x%s", s, row.buttons,
                                row.invented ? "P" : "")
                     : snprintf(line + n, sizeof line - size_t(n), " s%u=----", s);
        if (k < 0 || size_t(n + k) >= sizeof line) break;
        n += k;
        k = hh ? snprintf(line + n, sizeof line - size_t(n), "/h=%04x%s", hr.buttons,
                          have && hr.buttons != row.buttons ? "!" : "")
               : snprintf(line + n, sizeof line - size_t(n), "/h=----");
        if (k < 0 || size_t(n + k) >= sizeof line) break;
        n += k;
      }
      fprintf(stderr, "%s\n", line);
      if (t == tip || t == UINT32_MAX) break;
    }
  } else {
    fprintf(stderr, "tarnwheel: rb POST-DIVERGE seals: (none — inputs not sealed or empty span)\n");
  }
  const RbeHashConfirm* hc = g_rbc.b.hash_confirm;
  if (!hc || !have_span) return;
  fprintf(stderr, "tarnwheel: rb POST-DIVERGE fc (local/peer core):\n");
  uint32_t nl = 0, np = 0, both = 0, ok = 0, first_bad = 0, fl = 0, fp = 0;
  bool bad = false;
  for (uint32_t t = load;; t++) {
    uint32_t l = 0, p = 0;
    const bool hl = rbe_hc_local_digest(hc, t, &l), hp = rbe_hc_peer_digest(hc, t, &p);
    nl += hl;
    np += hp;
    const char* verdict = "";
    if (hl && hp) {
      both++;
      if (l == p) {
        ok++;
        verdict = " ok";
      } else {
        verdict = " MISMATCH";
        if (!bad) {
          bad = true;
          first_bad = t;
          fl = l;
          fp = p;
        }
      }
    }
    fprintf(stderr, "  t=%u L=%08x%s P=%08x%s%s\n", t, l, hl ? "" : "?", p, hp ? "" : "?", verdict);
    if (t == tip || t == UINT32_MAX) break;
  }
  const uint32_t n = tip - load + 1;
  fprintf(stderr, "tarnwheel: rb POST-DIVERGE fc coverage local=%u peer=%u both=%u ok=%u span=%u\n", nl, np, both, ok,
          n);
  if (bad)
    fprintf(stderr,
            "tarnwheel: rb POST-DIVERGE fc FIRST_MISMATCH t=%u local=%08x peer=%08x (POST tip=%u — fork was %u ticks "
            "earlier)\n",
            first_bad, fl, fp, tip, tip - first_bad);
  else if (!np)
    fprintf(stderr, "tarnwheel: rb POST-DIVERGE fc FIRST_MISMATCH: none (peer hole)\n");
  else if (!both)
    fprintf(stderr, "tarnwheel: rb POST-DIVERGE fc FIRST_MISMATCH: none (no overlap)\n");
  else
    fprintf(stderr, "tarnwheel: rb POST-DIVERGE fc FIRST_MISMATCH: none (all overlapping ticks matched)\n");
}

}  // namespace

// ---- Abort and realign

void abort_episode_realign(const char* reason) {
  if (!reason) reason = "";
  VNetRollback* rb = g_rbc.rb;
  const uint32_t live = rb_sim();
  const uint32_t load = active() ? vnet_rb_get_load_tick(rb) : 0;
  const bool post = names(reason, "post ");
  const bool baseline = names(reason, "baseline");
  const bool resim = names(reason, "resim core");
  const bool media = names(reason, "FMV media");

  // The fork cap comes first, whatever the reason.
  if (media) lower_cap(load ? load : reason_value(reason, "load="), "FMV media load");
  else if (baseline) lower_cap(load, "baseline mismatch there");

  bool fork_path = baseline;
  if (resim) {
    const uint32_t sim = reason_value(reason, "sim=");
    if (sim && sim != g_rbc.resim_diverge_tick) {
      g_rbc.resim_diverge_tick = sim;
      g_rbc.resim_diverge_streak = 1;
    } else {
      g_rbc.resim_diverge_streak++;
    }
    if (g_rbm.post_fmv_heal_kf || g_rbc.fmv_platform_nondet) {
      fprintf(stderr, "tarnwheel: rb resim diverge during heal sim=%u load=%u — keep matched pin (no load-1 realign)\n",
              sim, load);
      drop_cap_at(load);
      rb_abort_with(1, 0, reason, 0);
      rb_post_fmv_platform_nondet_enter(load, sim, live, reason);
      if (ring_has(load)) psx_netplay_rb_schedule_live_realign(load, "platform nondet keep pin");
      return;
    }
    if (load && below_cap(load)) lower_cap(load, "resim diverge there");
    if (g_rbc.resim_diverge_streak == 1 && rb_post_fmv_heal_eligible() && sim != g_rbm.post_fmv_heal_fork_tick &&
        !g_rbm.post_fmv_heal_loop_count) {
      fprintf(stderr,
              "tarnwheel: rb post-FMV heal escalate (resim diverge sim=%u load=%u — next begin apply-only KF)\n", sim,
              load);
      drop_cap_at(load);
      psx_netplay_rb_request_post_fmv_heal_kf();
      rb_abort_with(1, 0, reason, 0);
      rb_cooldown_clear("post-FMV heal escalate");
      if (rb_local_seat() == 0) psx_netplay_rb_begin_rewind(sim, rb_seats() < 2 ? 0 : 1);
      return;
    }
    if (g_rbc.resim_diverge_streak >= 2) {
      fprintf(stderr,
              "tarnwheel: rb DESYNC — resim diverge storm sim=%u (%u× same tick; matched baseline nondeterminism) — "
              "keep-live KF stream, cooldown %u ticks\n",
              sim, g_rbc.resim_diverge_streak, kStormCooldown);
      rb_abort_with(2, 0, reason, 0);
      drop_cap_at(load);
      rb_post_fmv_platform_nondet_enter(load, sim, live, "resim diverge storm");
      // The cooldown counts from the live tick, before the realign moves it.
      cooldown_labelled("DESYNC resim diverge storm", live, g_rbc.resim_diverge_streak, 2, kStormCooldown);
      if (ring_has(load)) psx_netplay_rb_schedule_live_realign(load, "resim storm keep pin");
      return;
    }
  } else if (!baseline) {
    g_rbc.resim_diverge_tick = g_rbc.resim_diverge_streak = 0;
  }

  uint32_t tip = 0;
  const bool have_tip = psx_netplay_rb_pick_realign_tip(&tip) != 0;
  if (post) post_diverge_diag(reason);

  if (fork_path) {
    const uint32_t fork = g_rbc.bl_fork_cap ? g_rbc.bl_fork_cap : tip;
    if (fork == g_rbc.fork_streak_tick && g_rbc.fork_streak) {
      g_rbc.fork_streak++;
    } else {
      g_rbc.fork_streak_tick = fork;
      g_rbc.fork_streak = 1;
    }
    if (g_rbc.fork_streak > kForkRetries) {
      fprintf(stderr,
              "tarnwheel: rb DESYNC — unrecoverable fork at tick=%u (%u consecutive baseline mismatches: %s) — "
              "keep-live, cooldown %u ticks\n",
              fork, g_rbc.fork_streak, reason, kStormCooldown);
      rb_abort_with(2, 0, reason, 0);
      cooldown_labelled("DESYNC fork storm", live, g_rbc.fork_streak, 2, kStormCooldown);
      return;
    }
  } else if (!g_rbc.bl_fork_cap) {
    g_rbc.fork_streak = g_rbc.fork_streak_tick = 0;
  }

  if (!have_tip) {
    g_rbc.bl_mismatch_streak++;
    rb_abort_with(3, 0, reason, 0);
    if (fork_path)
      fprintf(stderr, "tarnwheel: rb realign SKIPPED — no snap below fork cap %u (%s); keep-live\n", g_rbc.bl_fork_cap,
              reason);
    cooldown_labelled(reason, live, g_rbc.bl_mismatch_streak, 3, class_cooldown(3));
    rb_realign_back_to_live(reason);
    return;
  }
  uint32_t klass = 1;
  if (post) {
    g_rbc.bl_mismatch_streak = 0;
    klass = 0;
  } else if (baseline || resim || media || names(reason, "desync")) {
    klass = g_rbc.bl_mismatch_streak ? 2 : 1;
    g_rbc.bl_mismatch_streak++;
  } else {
    g_rbc.bl_mismatch_streak = 0;
  }
  rb_abort_with(klass, tip, reason, 0);
  // The cooldown counts from the live tick, before the realign moves it.
  if (klass == 0) rb_cooldown_clear(reason);
  else cooldown_labelled(reason, live, g_rbc.bl_mismatch_streak, klass, class_cooldown(klass));
  psx_netplay_rb_schedule_live_realign(tip, reason);
  if (fork_path) np_sched_arm_absurd_invent_catchup();
}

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
    if (g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_tick && below_cap(g_rbc.pin_tick)) t = g_rbc.pin_tick;
    else if (load && ring_has(load) && below_cap(load)) t = load;
  }
  if (!t && g_rbc.agreed_valid && g_rbc.agreed_through && ring_has(g_rbc.agreed_through) &&
      below_cap(g_rbc.agreed_through))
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
  if (!pin_holds(tick) && !ring_has(tick)) {
    snprintf(skip, sizeof skip, "tarnwheel: rb realign SKIPPED tick=%u — snap missing (%s)", tick, reason);
  } else if (!below_cap(tick)) {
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
  if (names(reason, "baseline")) np_sched_arm_absurd_invent_catchup();
  return 1;
}

}  // extern "C"
