// Rollback episodes, the begin side: deciding whether a local episode may
// start for a mismatch (load and target ticks, refusals and their summary),
// announcing it, exporting the local seals, retransmitting the BEGIN, the
// common abort, and the pump pass that drains the peer's rollback messages
// and runs the phase timers.
//
// State owned here (file-static, cleared by the core's cold reset): the
// refusal suppression counter, the seal-row and baseline stashes for
// messages of episodes not yet active, the per-episode wire flags and timer
// starts, the peer's last COMMIT and the count of dropped peer messages.
// Invariants: a stashed message is never applied to another epoch's
// episode; a timer never fires when the clock went backwards; a peer
// message whose seat, row count or ticks are out of range is dropped before
// anything reads its rows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/host_time.h"
#include "core/psx_scheduler.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_media.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"
#include "netplay/psx_netplay_sched.h"

namespace {

constexpr uint32_t kMaxSpan = 24;
constexpr uint32_t kForceLoadDepth = 4;
constexpr uint64_t kSealTimeoutMs = 4000;
constexpr uint64_t kReplayStallMs = 5000;
constexpr uint64_t kVerifyTimeoutMs = 4000;
constexpr uint64_t kRexmitMs = 40;
constexpr uint32_t kRowsPerMsg = 24;
// How far a peer's seal rows may lie from their base, and how far ahead of
// the local simulation a peer's tick may be, before the message is dropped.
constexpr uint32_t kPeerRowWindow = 64;
constexpr uint32_t kPeerAheadLimit = 128;

struct SealStash {
  int32_t valid;
  uint32_t epoch, base, target, seat, first;
  RbeInputFrame rows[kRowsPerMsg];
  uint16_t count;
};

struct EpisodeState {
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
  SealStash* seal_stash;  // 8 entries, allocated on first use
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

EpisodeState e{};

// Whether local episodes may open. Always, but a test may shut the door to
// see what a refused begin leaves behind.
int g_begin_enabled = 1;

bool begin_enabled() { return g_begin_enabled == 1; }

const char* kNoSnap = "— no confirmed snap";

uint64_t now_ms() { return psx_host_mono_ms(); }
uint64_t since(uint64_t t0) { return rb_since(t0); }
int local_seat() { return rb_local_seat(); }

bool ready() { return g_rbc.bound && rb_session() && g_rbc.rb; }

void print_suppressed(uint32_t mismatch) {
  if (e.suppressed)
    fprintf(stderr, "tarnwheel: rb begin REFUSED (+%u similar for mismatch=%u)\n", e.suppressed, mismatch);
  e.suppressed = 0;
  e.last_refused = -1;
}

int refuse_no_snap(uint32_t M, int S) {
  if (e.last_refused == int64_t(M)) {
    e.suppressed++;
    return 0;
  }
  if (e.suppressed) print_suppressed(uint32_t(e.last_refused));
  const RbeSnapRing* ring = g_rbc.snaps;
  const uint32_t n = ring ? rbe_snap_ring_count(ring) : 0;
  const uint32_t lo = n ? rbe_snap_ring_oldest_tick(ring) : 0, hi = n ? rbe_snap_ring_newest_tick(ring) : 0;
  const RbeHashConfirm* hc = g_rbc.b.hash_confirm;
  fprintf(stderr,
          "tarnwheel: rb begin REFUSED mismatch=%u slot=%d %s (ring count=%u oldest=%u newest=%u hc=%u "
          "agreed=%u)\n",
          M, S, kNoSnap, n, lo, hi, hc ? rbe_hc_resolved_through(hc) : 0u,
          g_rbc.agreed_valid ? g_rbc.agreed_through : 0u);
  e.last_refused = M;
  return 0;
}

void clear_episode_wire_state() { rb_clear_episode_wire_state(); }

void drain_resolved(VNetSession* s) {
  uint32_t t = 0;
  while (vnet_session_take_rb_resolved(s, &t) == 1) {
    if (t > rb_sim() + kPeerAheadLimit) {
      e.dropped++;
      continue;
    }
    apply_peer_resolved(t);
  }
}

void send_begin(uint32_t flags) {
  VNetRollback* rb = g_rbc.rb;
  const int32_t S = vnet_rb_get_corrected_slot(rb);
  vnet_session_send_rb_sync(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_mismatch_tick(rb),
                            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb), uint8_t(S < 0 ? 0 : S), 1,
                            uint8_t(flags));
}

SealStash* seal_stash() {
  if (!e.seal_stash) e.seal_stash = static_cast<SealStash*>(calloc(kRbSealStashEntries, sizeof(SealStash)));
  return e.seal_stash;
}

void stash_seal_rows(uint32_t epoch, uint32_t base, uint32_t target, uint32_t seat, uint32_t first,
                     const RbeInputFrame* rows, int count) {
  SealStash* st = seal_stash();
  if (!st) return;
  uint32_t i = 0;
  while (i < kRbSealStashEntries && st[i].valid) i++;
  if (i == kRbSealStashEntries) i = kRbSealStashEntries - 1;
  SealStash& d = st[i];
  d.valid = 1;
  d.epoch = epoch;
  d.base = base;
  d.target = target;
  d.seat = seat;
  d.first = first;
  const uint32_t n = count < 0 ? 0 : uint32_t(count) > kRowsPerMsg ? kRowsPerMsg : uint32_t(count);
  memcpy(d.rows, rows, n * sizeof(RbeInputFrame));
  d.count = uint16_t(n);
  if (!e.seal_stash_logged) {
    e.seal_stash_logged = 1;
    fprintf(stderr, "tarnwheel: rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)\n",
            epoch, seat, first, n);
  }
}

// A peer's seal rows are used only when their seat exists, their count fits
// one message, their rows lie near their base and nothing runs far ahead of
// the local simulation.
bool seal_rows_sane(uint32_t base, uint32_t target, uint32_t seat, uint32_t first, int count) {
  if (seat >= rb_seats()) return false;
  if (count < 0 || uint32_t(count) > kRowsPerMsg) return false;
  if (first > kPeerRowWindow || first + uint32_t(count) > kPeerRowWindow) return false;
  if (target < base || target - base > kPeerRowWindow) return false;
  const uint32_t sim = rb_sim();
  if (target > sim + kPeerAheadLimit) return false;
  return true;
}

void take_sync(VNetSession* s) {
  uint32_t epoch = 0, a = 0, b = 0, c = 0;
  uint8_t seat = 0, kind = 0, flags = 0;
  while (vnet_session_take_rb_sync(s, &epoch, &a, &b, &c, &seat, &kind, &flags) == 1) {
    if (kind == 3) {
      if (!b) continue;
      if (epoch == e.peer_commit_epoch && b <= e.peer_commit_tick) continue;
      if (b > rb_sim() + kPeerAheadLimit) {
        e.dropped++;
        continue;
      }
      e.peer_commit_tick = b;
      e.peer_commit_epoch = epoch;
      apply_peer_resolved(b);
      maybe_abandon_tip_extend();
      continue;
    }
    if (kind == 1) {
      // The mismatch may lie past the target (a light episode reopened at
      // the peer's frontier is capped short of it): it is range-checked
      // against the local simulation only.
      if (seat >= rb_seats() || c < b || c - b > kPeerRowWindow || c > rb_sim() + kPeerAheadLimit ||
          a > rb_sim() + kPeerAheadLimit) {
        e.dropped++;
        continue;
      }
      if (int64_t(epoch) == g_rbx.peer_abort_last_epoch) continue;
      begin_follower(epoch, a, b, c, seat, flags);
      continue;
    }
    if (kind == 2) {
      // A realign tick far ahead of the local run is dropped, as every
      // peer tick is.
      if (b > rb_sim() + kPeerAheadLimit) {
        e.dropped++;
        continue;
      }
      rb_on_peer_abort(epoch, a, b);
      continue;
    }
    if (kind == 0) {
      if (b > rb_sim() + kPeerAheadLimit || c > rb_sim() + kPeerAheadLimit) {
        e.dropped++;
        continue;
      }
      rb_on_peer_nack(epoch, a, b, c);
    }
  }
}

void take_seal_rows(VNetSession* s) {
  uint32_t epoch = 0, base = 0, target = 0, first = 0;
  uint8_t seat = 0;
  int count = 0;
  RbeInputFrame rows[kRowsPerMsg + 8];
  while (vnet_session_take_rb_seal_rows(s, &epoch, &base, &target, &seat, &first, rows, &count) == 1) {
    if (!seal_rows_sane(base, target, seat, first, count)) {
      e.dropped++;
      continue;
    }
    VNetRollback* rb = g_rbc.rb;
    if (vnet_rb_is_active(rb) && epoch == vnet_rb_get_epoch_id(rb)) {
      vnet_rb_apply_peer_seal_rows(rb, int32_t(epoch), base, target, seat, first, rows, uint32_t(count));
      if (vnet_rb_get_phase(rb) == VNET_RB_BEGUN && vnet_rb_all_peer_seal_rows_complete(rb)) enter_awaiting_baseline();
    } else {
      stash_seal_rows(epoch, base, target, seat, first, rows, count);
    }
  }
}

void take_baselines(VNetSession* s) {
  uint32_t epoch = 0, load = 0, dig = 0, rdy = 0, av = 0, aux = 0;
  while (vnet_session_take_rb_baseline(s, &epoch, &load, &dig, &rdy, &av, &aux) == 1) {
    VNetRollback* rb = g_rbc.rb;
    if (vnet_rb_is_active(rb) && epoch == vnet_rb_get_epoch_id(rb)) {
      accept_peer_baseline(epoch, load, dig, rdy, av, aux);
      continue;
    }
    e.bl_valid = 1;
    e.bl_epoch = epoch;
    e.bl_load = load;
    e.bl_digest = dig;
    e.bl_ready = rdy;
    e.bl_av = av;
    e.bl_aux = aux;
    if (!e.baseline_stash_logged) {
      e.baseline_stash_logged = 1;
      fprintf(stderr, "tarnwheel: rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)\n", epoch,
              load, dig);
    }
  }
}

void take_posts(VNetSession* s) {
  uint32_t epoch = 0, tip = 0, dig = 0, av = 0;
  uint8_t flag = 0;
  while (vnet_session_take_rb_post(s, &epoch, &tip, &dig, &av, &flag) == 1) {
    VNetRollback* rb = g_rbc.rb;
    if (!vnet_rb_is_active(rb) || epoch != vnet_rb_get_epoch_id(rb)) continue;
    // A peer that reached the tip first posts while this side still
    // replays: its POST is kept for our verify. The peer, once matched,
    // never sends it again, and without it this side would never take its
    // own ownership decision (a chain the peer waits for would not begin).
    const uint32_t ph = vnet_rb_get_phase(rb);
    if (ph != VNET_RB_VERIFY && ph != VNET_RB_REPLAY) continue;
    const uint32_t target = vnet_rb_get_target_tick(rb);
    if (tip != target) {
      if (ph == VNET_RB_VERIFY && e.stale_post_logged_tip != target) {
        e.stale_post_logged_tip = target;
        fprintf(stderr, "tarnwheel: rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)\n", tip, target,
                g_rbw.post_digest);
      }
      continue;
    }
    if (g_rbw.peer_post_ok && g_rbw.peer_post_tip == tip) continue;
    g_rbw.peer_post_ok = 1;
    g_rbw.peer_post_tip = tip;
    g_rbw.peer_post_digest = dig;
    g_rbw.peer_post_av = av;
    if (ph == VNET_RB_VERIFY && g_rbw.local_post_sent) {
      if (g_rbw.verify_wait_ms) {
        const uint64_t n = now_ms();
        if (n >= g_rbw.verify_wait_ms && n - g_rbw.verify_wait_ms <= 2000) {
          const uint32_t sample = uint32_t(n - g_rbw.verify_wait_ms);
          g_rbc.rtt_ema_ms = g_rbc.rtt_ema_ms ? (sample + 3 * g_rbc.rtt_ema_ms) / 4 : sample;
        }
      }
      rb_post_compare();
    }
  }
}

}  // namespace


void rb_clear_episode_wire_state() {
  e.seal_export_logged = 0;
  e.rexmit_logged = 0;
  e.last_rexmit_ms = 0;
  e.verify_wait_logged = 0;
  g_rbw = RbWireState{};
}

// ---- Begin a local episode

extern "C" int psx_netplay_rb_begin_rewind(uint32_t M, int S) {
  if (!ready() || !begin_enabled()) return 0;
  if (rb_media_begin_accepted_fork(M)) return 0;
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();

  if (vnet_rb_is_active(rb)) {
    if (psx_netplay_rb_tip_extend(M, S)) return 1;
    if (vnet_rb_get_phase(rb) != VNET_RB_TIP_HOLD) return 0;
    const int32_t corr = vnet_rb_get_corrected_slot(rb);
    if (S < 0 || corr < 0 || S == corr) {
      // The hold's own release decides; a fresh mismatch for the same seat
      // only keeps it from releasing quietly.
      psx_netplay_rb_tip_hold_block_quiet(1);
      return 0;
    }
    fprintf(stderr, "tarnwheel: rb tip-hold yield different seat corr=%d edge_slot=%d mismatch=%u — tip-hold commit\n",
            corr, S, M);
    finalize_tip_hold();
    if (vnet_rb_is_active(rb)) return 0;
    fprintf(stderr, "tarnwheel: rb tip-hold yielded — begin fresh episode mismatch=%u slot=%d\n", M, S);
  }

  const uint32_t sim = rb_sim();
  drain_resolved(s);

  if (rb_media_begin_refused(M, sim, g_rbx.chain)) return 0;

  // An ownership chain's next hop and the media's heal ride through the
  // cooldown: they continue or repair an episode rather than start a storm.
  if (sim < g_rbc.rewind_cooldown_until && !g_rbx.chain && !rb_media_overrides_cooldown()) {
    if (e.cooldown_logged_sim != sim) {
      e.cooldown_logged_sim = sim;
      fprintf(stderr, "tarnwheel: rb begin COOLDOWN mismatch=%u sim=%u until=%u streak=%u\n", M, sim,
              g_rbc.rewind_cooldown_until, g_rbc.bl_mismatch_streak);
    }
    return 0;
  }

  const RbeSnapRing* ring = g_rbc.snaps;
  const uint32_t ring_n = ring ? rbe_snap_ring_count(ring) : 0;
  const uint32_t ring_lo = ring_n ? rbe_snap_ring_oldest_tick(ring) : 0;
  const uint32_t ring_hi = ring_n ? rbe_snap_ring_newest_tick(ring) : 0;

  uint32_t L = 0;
  const uint32_t cap = g_rbc.bl_fork_cap;
  if (cap) {
    if (!choose_load_tick_inner(M < cap ? M : cap, &L)) return refuse_no_snap(M, S);
    if (e.nack_floor && L <= e.nack_floor) {
      fprintf(stderr,
              "tarnwheel: rb choose_load refuse load=%u ≤ peer NACK floor %u (fork cap %u — no mutually-loadable "
              "snap)\n",
              L, e.nack_floor, cap);
      return refuse_no_snap(M, S);
    }
    if (L >= cap) {
      fprintf(stderr,
              "tarnwheel: rb choose_load refuse load=%u ≥ fork cap %u (no provably-safe snap below the mismatched "
              "baseline)\n",
              L, cap);
      return refuse_no_snap(M, S);
    }
    fprintf(stderr, "tarnwheel: rb choose_load bisect load=%u (< fork cap %u)\n", L, cap);
  } else {
    if (!choose_load_tick_inner(M, &L)) return refuse_no_snap(M, S);
    if (e.nack_floor && L <= e.nack_floor) {
      fprintf(stderr, "tarnwheel: rb choose_load refuse load=%u ≤ peer NACK floor %u\n", L, e.nack_floor);
      return refuse_no_snap(M, S);
    }
  }

  // Never load below what the peer already resolved when a snapshot there
  // exists: the peer could not follow into its own past.
  const uint32_t PR = g_rbc.peer_resolved_through;
  if (!g_rbx.chain && L < PR && M > PR && M && ring) {
    for (uint32_t t = (M - 1 < PR ? M - 1 : PR); t > L; t--) {
      if (rbe_snap_ring_has(ring, t) && t <= PR && (!e.nack_floor || t > e.nack_floor)) {
        fprintf(stderr, "tarnwheel: rb begin raise load %u→%u (peer_resolved=%u — avoid zombie load)\n", L, t, PR);
        L = t;
        break;
      }
    }
  }
  const uint32_t F = e.peer_ahead_force_load;
  const bool chain = g_rbx.chain != 0;
  bool forced = false;
  if (F && M > F && (!e.nack_floor || F > e.nack_floor) && (chain || !(L < PR) || M <= PR || !ring)) {
    if ((ring && rbe_snap_ring_has(ring, F)) || (g_rbc.agreed_valid && g_rbc.agreed_through == F)) {
      if (L != F) fprintf(stderr, "tarnwheel: rb begin peer-ahead force load %u→%u\n", L, F);
      L = F;
      forced = true;
    }
  }
  if (chain && M && (g_rbc.ownership_skip_snap || (ring && rbe_snap_ring_has(ring, M - 1))) && L != M - 1) {
    fprintf(stderr, "tarnwheel: rb ownership force load %u→%u (chain tip; skip-snap=%d)\n", L, M - 1,
            g_rbc.ownership_skip_snap);
    L = M - 1;
  }

  const uint64_t h0 = g_rbc.post_tip_hold_holdoff_t0_ms;
  if (h0) {
    const uint64_t n = now_ms();
    const uint32_t R = vnet_rb_resolved_through(rb);
    if ((n < h0 || n - h0 < 300) && R && R < L) {
      if (e.defer_logged_sim != sim) {
        e.defer_logged_sim = sim;
        fprintf(stderr, "tarnwheel: rb begin DEFER mismatch=%u load=%u frontier=%u — tip-hold agreed holdoff\n", M, L,
                R);
      }
      return 0;
    }
  }
  if (psx_netplay_rb_peer_resolved_gate_blocks(L)) {
    const RbeHashConfirm* hc = g_rbc.b.hash_confirm;
    const uint32_t hr = hc ? rbe_hc_resolved_through(hc) : 0;
    const uint32_t hc_floor = hc && rbe_hc_confirm_through(hc, hr) ? hr : 0;
    if (hc_floor < L) {
      if (e.defer_logged_sim != sim) {
        e.defer_logged_sim = sim;
        fprintf(stderr, "tarnwheel: rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u — peer RESOLVED\n", M,
                L, vnet_rb_resolved_through(rb), hc_floor);
      }
      return 0;
    }
  }

  if (e.suppressed) print_suppressed(uint32_t(e.last_refused));
  e.last_refused = -1;

  if (rb_media_begin_refuses_load(M, L)) return 0;

  uint32_t T = vnet_rb_suggest_target(rb, M, sim);
  if (T < L) T = L;
  const uint32_t N = L + kMaxSpan;
  const char* cap_suffix = "";
  if (chain) {
    if (T < g_rbx.chain_frontier) T = g_rbx.chain_frontier;
    cap_suffix = " ownership-chain";
  }
  if (forced) {
    if (T > L + kForceLoadDepth) {
      fprintf(stderr, "tarnwheel: rb begin peer-ahead light CAP target %u→%u (load=%u depth=%u)\n", T,
              L + kForceLoadDepth, L, kForceLoadDepth);
      T = L + kForceLoadDepth;
    }
    g_rbx.chain = 0;
    g_rbx.chain_frontier = g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    e.peer_ahead_light = 1;
    e.peer_ahead_force_load = 0;
  } else if (T > N) {
    fprintf(stderr, "tarnwheel: rb begin SPAN CAP mismatch=%u load=%u target %u→%u (max_span=%u)%s\n", M, L, T, N,
            kMaxSpan, cap_suffix);
    T = N;
  }
  const int heal = rb_media_begin_heal(M, L, sim, &T);
  if (heal < 0) return 0;
  if (heal > 0) {
    g_rbx.chain = 0;
    g_rbx.chain_frontier = g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    e.peer_ahead_light = 0;
  }

  g_rbc.epoch++;
  const int ls = local_seat();
  VNetRollbackEpisode ep{};
  ep.epoch_id = int32_t((g_rbc.epoch << 3) | uint32_t(ls < 0 ? 0 : ls & 7));
  ep.mismatch_tick = M;
  ep.load_tick = L;
  ep.target_tick = T;
  ep.corrected_seat = S;
  ep.origin_local = 1;
  ep.from_peer = 0;
  if (g_rbc.agreed_valid && rb_media_light_tip_ok(L, T) &&
      vnet_rb_is_light_tip_candidate_ex(L, T, g_rbc.agreed_through, vnet_rb_get_light_tip_max_depth(rb)))
    ep.corr_flags = kVNetRbCorrLightTip;
  g_rbc.last_begin_mismatch = M;
  vnet_rb_begin_episode(rb, &ep);
  g_rbc.episode_count++;
  psx_netplay_timesync_on_episode_boundary();
  clear_episode_wire_state();

  rb_media_begin_arm(M, L, heal);
  g_rbc.episode_snap_applied = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.needs_advance = 0;
  g_rbx.catchup_cap = T;
  vnet_rb_seal_inputs(rb, L, T);
  e.seal_wait_ms = now_ms();
  g_rbx.nack_pending = 0;

  send_begin((ep.corr_flags & 1) | rb_media_begin_flags());
  export_local_seals();
  fprintf(stderr,
          "tarnwheel: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d "
          "(snaps=%u %u..%u local_slot=%d)\n",
          uint32_t(ep.epoch_id), M, L, T, S, unsigned(ep.corr_flags & 1), g_rbc.media_kf_episode, g_rbm.post_fmv_heal_kf,
          ring_n, ring_lo, ring_hi, ls);

  if (vnet_rb_all_peer_seal_rows_complete(rb)) enter_awaiting_baseline();
  else apply_stashed_baseline();
  return 1;
}

// ---- Seal export and BEGIN retransmit

extern "C" void export_local_seals(void) {
  if (!ready() || !vnet_rb_is_active(g_rbc.rb)) return;
  VNetRollback* rb = g_rbc.rb;
  const int ls = local_seat();
  const int seat = ls < 0 ? 0 : ls;
  RbeInputFrame rows[kRowsPerMsg];
  uint32_t total = 0, valid = 0;
  for (uint32_t start = 0;; start += kRowsPerMsg) {
    uint32_t n = 0;
    if (vnet_rb_export_seal_rows_chunk(rb, seat, start, kRowsPerMsg, rows, &n) < 0 || n == 0) break;
    vnet_session_send_rb_seal_rows(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_seal_base_tick(rb),
                                   vnet_rb_get_target_tick(rb), uint8_t(seat), start, rows, int(n));
    total += n;
    for (uint32_t i = 0; i < n; i++) valid += rows[i].present ? 1 : 0;
    if (n < kRowsPerMsg) break;
  }
  if (!e.seal_export_logged && total) {
    e.seal_export_logged = 1;
    fprintf(stderr, "tarnwheel: rb seal export slot=%d rows=%u valid=%u span=%u\n", seat, total, valid,
            vnet_rb_get_seal_span(rb));
  }
}

extern "C" void maybe_rexmit_begin(void) {
  VNetRollback* rb = g_rbc.rb;
  if (!ready() || !vnet_rb_is_active(rb) || vnet_rb_is_from_peer_notify(rb)) return;
  const uint32_t ph = vnet_rb_get_phase(rb);
  if ((ph != VNET_RB_BEGUN && ph != VNET_RB_AWAIT_BASELINE) || g_rbw.peer_bl_ok) return;
  const uint64_t n = now_ms();
  if (e.last_rexmit_ms && (n < e.last_rexmit_ms || n - e.last_rexmit_ms < kRexmitMs)) return;
  e.last_rexmit_ms = n;
  send_begin((vnet_rb_get_corr_flags(rb) & 1) | rb_media_begin_flags());
  if (!e.rexmit_logged) {
    e.rexmit_logged = 1;
    fprintf(stderr, "tarnwheel: rb BEGIN rexmit epoch=%u load=%u target=%u\n", vnet_rb_get_epoch_id(rb),
            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb));
  }
}

// ---- Abort

extern "C" void psx_netplay_rb_abort_episode(const char* reason) {
  fprintf(stderr, "tarnwheel: rb episode ABORT — %s\n", reason ? reason : "");
  // A load already in the machine, its resume chosen but not yet taken (and
  // no realign queued to replace it), leaves no live machine to keep.
  const bool unresumed = g_rbc.load_unresumed && g_rbc.pending_resume_valid &&
                         !(g_rbc.live_realign_pending && g_rbc.pending_load_valid);
  VNetRollback* rb = g_rbc.rb;
  const bool active = rb && vnet_rb_is_active(rb);
  VNetSession* s = rb_session();
  if (active && !e.abort_from_peer && s)
    for (int i = 0; i < 3; i++)
      vnet_session_send_rb_sync(s, vnet_rb_get_epoch_id(rb), e.abort_wire_class, e.abort_wire_realign, 0, 0, 2, 0);
  e.abort_wire_class = 1;
  e.abort_wire_realign = 0;
  e.abort_from_peer = 0;
  psx_netplay_timesync_on_episode_boundary();
  if (!g_rbc.live_realign_pending) g_rbc.pending_load_valid = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.live_left = active && g_rbc.episode_snap_applied ? 1 : 0;
  g_rbc.episode_snap_applied = 0;
  g_rbc.needs_advance = 0;
  g_rbc.tip_extend_rereplay = 0;
  g_rbc.tip_extend_prime_tick = 0;
  g_rbc.tip_extend_from_tick = 0;
  g_rbc.ownership_skip_snap = 0;
  g_rbc.media_kf_episode = g_rbc.media_kf_ready = 0;
  g_rbx.hold_until = 0;
  g_rbx.hold_enter_ms = g_rbx.hold_quiet_t0_ms = 0;
  g_rbx.hold_block_quiet = 0;
  g_rbx.hold_coalesce_n = 0;
  g_rbx.hold_rereplay_pending = 0;
  g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
  psx_scheduler_top_level_resume_clear();
  clear_episode_wire_state();
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  e.peer_ahead_light = 0;
  if (active) {
    vnet_rb_set_phase(rb, VNET_RB_ABORTED);
    vnet_rb_session_reset(rb);
  }
  // The restore is this episode's way back to the live run: nothing later
  // goes back again (rb_realign_back_to_live), though a realign may still
  // replace it.
  if (unresumed) {
    g_rbc.live_left = 0;
    rb_snap_restore_after_unresumed_abort(reason);
  }
}

// ---- Pump

extern "C" void psx_netplay_rb_pump(void) {
  if (!ready()) return;
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  // The peer's POST first: a peer that matched our POST commits at once and
  // its RESOLVED may come in the same pass. Taken first, that RESOLVED would
  // put this side in the tip hold as if the POST were lost, and the peer's
  // commit would end the hold; this side would never take its ownership
  // decision, and a peer waiting for our next chain hop would wait forever.
  take_posts(s);
  drain_resolved(s);
  if (g_rbc.b.hash_confirm) rbe_hc_heal_stale_gap(g_rbc.b.hash_confirm);
  advance_agreed_watermark_from_hc();
  if (g_rbx.local_advertised_through && g_rbc.peer_resolved_through < g_rbx.local_advertised_through &&
      (!g_rbx.resolved_hb_last_ms || now_ms() < g_rbx.resolved_hb_last_ms ||
       now_ms() - g_rbx.resolved_hb_last_ms >= 100))
    advertise_agreed_resolved(g_rbx.local_advertised_through);
  take_sync(s);
  take_seal_rows(s);
  take_baselines(s);
  rb_media_kf_pump();
  if (g_rbx.nack_pending && g_rbx.nack_sends < 24) {
    send_follow_nack(g_rbx.nack_epoch, g_rbx.nack_mismatch, g_rbx.nack_load, g_rbx.nack_slot, 0);
    g_rbx.nack_sends++;
  }
  if (!vnet_rb_is_active(rb)) {
    apply_stashed_begin();
    return;
  }
  switch (vnet_rb_get_phase(rb)) {
    case VNET_RB_BEGUN:
      export_local_seals();
      maybe_rexmit_begin();
      if (since(e.seal_wait_ms) >= kSealTimeoutMs)
        psx_netplay_rb_abort_episode("seal timeout (peer missing snap / NACK lost)");
      break;
    case VNET_RB_AWAIT_BASELINE:
      apply_stashed_baseline();
      psx_netplay_rb_maybe_send_baseline();
      maybe_enter_replay();
      break;
    case VNET_RB_REPLAY:
      if (g_rbw.local_bl_sent && !g_rbw.local_post_sent) psx_netplay_rb_maybe_send_baseline();
      if (vnet_rb_get_phase(rb) == VNET_RB_REPLAY && g_rbc.replay_progress_ms &&
          since(g_rbc.replay_progress_ms) >= kReplayStallMs)
        psx_netplay_rb_abort_episode("replay stall (no finish_frame after resume)");
      break;
    case VNET_RB_VERIFY:
      if (g_rbw.local_post_sent && !g_rbw.peer_post_ok) {
        if (maybe_abandon_tip_extend()) break;
        if (!e.verify_wait_logged) {
          e.verify_wait_logged = 1;
          fprintf(stderr, "tarnwheel: rb verify wait peer POST core=%08x\n", g_rbw.post_digest);
        }
        vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), vnet_rb_get_target_tick(rb), g_rbw.post_digest,
                                  g_rbw.post_av, 1);
        if (!g_rbw.verify_wait_ms) g_rbw.verify_wait_ms = now_ms() ? now_ms() : 1;
        if (since(g_rbw.verify_wait_ms) >= kVerifyTimeoutMs)
          abort_episode_realign("verify timeout (peer POST missing)");
      }
      break;
    case VNET_RB_TIP_HOLD:
      tip_hold_release_step();
      break;
    default:
      break;
  }
}

extern "C" void psx_netplay_rb_poll_replay_stall(void) {
  if (!ready() || vnet_rb_get_phase(g_rbc.rb) != VNET_RB_REPLAY) return;
  if (g_rbc.replay_progress_ms && since(g_rbc.replay_progress_ms) >= kReplayStallMs)
    psx_netplay_rb_abort_episode("replay stall (no finish_frame after resume)");
}

// ---- State hooks for the core's other files and tests

extern "C" void rb_episode_reset(void) {
  free(e.seal_stash);
  e = EpisodeState{};
  g_rbw = RbWireState{};
  g_rbx = RbEpisodeShared{};
  g_rbx.last_commit_epoch = -1;
  g_rbx.peer_abort_last_epoch = -1;
  e.last_refused = -1;
  e.abort_wire_class = 1;
  e.stale_post_logged_tip = UINT32_MAX;
  e.cooldown_logged_sim = e.defer_logged_sim = UINT32_MAX;
}

extern "C" uint32_t psx_netplay_rb_peer_msgs_dropped(void) { return e.dropped; }
extern "C" uint32_t psx_netplay_rb_seal_stash_used(void) {
  uint32_t n = 0;
  if (e.seal_stash)
    for (uint32_t i = 0; i < kRbSealStashEntries; i++) n += e.seal_stash[i].valid ? 1 : 0;
  return n;
}
extern "C" int psx_netplay_rb_seal_stash_epoch(uint32_t index, uint32_t* epoch) {
  if (!e.seal_stash || index >= kRbSealStashEntries || !e.seal_stash[index].valid) return 0;
  if (epoch) *epoch = e.seal_stash[index].epoch;
  return 1;
}
extern "C" int psx_netplay_rb_baseline_stash(uint32_t* epoch, uint32_t* load) {
  if (!e.bl_valid) return 0;
  if (epoch) *epoch = e.bl_epoch;
  if (load) *load = e.bl_load;
  return 1;
}
extern "C" uint32_t psx_netplay_rb_peer_commit_tick(void) { return e.peer_commit_tick; }
extern "C" uint32_t psx_netplay_rb_peer_commit_epoch(void) { return e.peer_commit_epoch; }

int rb_take_stashed_baseline(uint32_t epoch, uint32_t out[6]) {
  if (!e.bl_valid || e.bl_epoch != epoch) return 0;
  e.bl_valid = 0;
  out[0] = e.bl_epoch;
  out[1] = e.bl_load;
  out[2] = e.bl_digest;
  out[3] = e.bl_ready;
  out[4] = e.bl_av;
  out[5] = e.bl_aux;
  return 1;
}

void rb_unstash_seal_rows(uint32_t epoch) {
  if (!e.seal_stash) return;
  VNetRollback* rb = g_rbc.rb;
  for (uint32_t i = 0; i < kRbSealStashEntries; i++) {
    SealStash& d = e.seal_stash[i];
    if (!d.valid) continue;
    d.valid = 0;
    if (d.epoch != epoch || !rb || !vnet_rb_is_active(rb)) continue;
    fprintf(stderr, "tarnwheel: rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u\n", d.epoch, d.seat, d.first,
            uint32_t(d.count));
    vnet_rb_apply_peer_seal_rows(rb, int32_t(d.epoch), d.base, d.target, d.seat, d.first, d.rows, d.count);
  }
}

void rb_episode_seal_wait_start() { e.seal_wait_ms = now_ms(); }
void rb_episode_clear_seal_export_log() { e.seal_export_logged = 0; }

extern "C" void abort_episode(const char* reason) { psx_netplay_rb_abort_episode(reason); }
extern "C" void rb_set_peer_ahead_force_load(uint32_t tick) { e.peer_ahead_force_load = tick; }
void rb_abort_with(uint32_t klass, uint32_t realign, const char* reason, int from_peer) {
  e.abort_wire_class = klass;
  e.abort_wire_realign = realign;
  e.abort_from_peer = from_peer ? 1 : 0;
  psx_netplay_rb_abort_episode(reason);
}
uint32_t rb_nack_floor() { return e.nack_floor; }
void rb_set_nack_floor(uint32_t tick) { e.nack_floor = tick; }
void rb_clear_peer_ahead_light() { e.peer_ahead_light = 0; }
int rb_peer_ahead_light() { return e.peer_ahead_light; }
extern "C" void rb_episode_enable_begin(int on) { g_begin_enabled = on ? 1 : 0; }
extern "C" int rb_episode_begin_enabled(void) { return begin_enabled() ? 1 : 0; }
