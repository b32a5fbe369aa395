// The rollback episode's transitions: the steps that move an episode from
// one phase to the next and may, in the same call, start the next step or
// a new episode. A local begin (load and target choice, refusals, the
// BEGIN), following a peer's BEGIN, the baseline handshake into the replay,
// verify at the tip and the POST comparison, the ownership decision after a
// match (commit, hold or chain), the tip extension and its deferred
// re-replay, and the abort that realigns the live run and may begin again.
// These call each other in a circle by nature (a begin whose baselines are
// already in goes straight into replay, a replay at its tip into verify, a
// failed verify into an abort that may begin again, a match into the next
// chain hop or a stashed BEGIN), so they are one file above the steps they
// use and below the pump and the peer reactions that start them.
//
// State: none of its own beyond the constants below; it moves the engine's
// phase and the shared records g_rbc, g_rbw, g_rbx, g_rbm and g_rbe.
// Invariants: a begin happens only with a snapshot both peers agree on
// below the fork cap, and refusals are summarised once per mismatch; a
// replay starts only after equal baselines and, unless the tip is light,
// the peer's ready answer; a POST is compared only at the tip it names;
// only seat 0 begins a chain hop; one corrected seat per episode and no
// extension reaches below the load tick or past the engine's sealed window;
// a realign is queued only onto a snapshot the pin or the ring holds, and
// repeated failures at one fork end in a long cooldown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "core/util/host_time.h"
#include "core/machine/psx_scheduler.h"
#include "host/hooks/netplay_calls.h"
#include "net/protocol/vnet_rings.h"
#include "net/session/vnet_session.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

// ---- From the episode steps

namespace {

// Longest distance from load tick to target for an ordinary local begin. With load 100 a suggested
// target of 140 becomes 124. The forced peer-ahead begin uses the shorter depth below instead, and
// the media heal gets the target after this cap, so the value it writes is not clipped again.
constexpr uint32_t kMaxSpan = 24;
// Target distance of a begin forced onto the peer-ahead tick: with load 300 the target is at most
// 304. Such an episode only catches up, so a short replay is enough.
constexpr uint32_t kForceLoadDepth = 4;

const char* kNoSnap = "— no confirmed snap";

// Closes a run of equal refusals: prints how many were swallowed, if any, then clears the count
// and the remembered tick. After it last_refused is -1, which no tick equals, so the next refusal
// is logged in full again.
void print_suppressed(uint32_t mismatch) {
  if (g_rbe.suppressed)
    fprintf(stderr, "tarnwheel: rb begin REFUSED (+%u similar for mismatch=%u)\n", g_rbe.suppressed, mismatch);
  g_rbe.suppressed = 0;
  g_rbe.last_refused = -1;
}

}  // namespace

namespace {

// Every path returns 0, so begin_rewind can return this call directly. The first refusal of a
// mismatch tick prints the ring's range and the confirmed ticks; further ones for the same tick
// are only counted, since the same mismatch may be tried over and over while no snapshot fits.
int refuse_no_snap(uint32_t M, int S) {
  if (g_rbe.last_refused == int64_t(M)) {
    g_rbe.suppressed++;
    return 0;
  }
  // The summary belongs to the previous tick, so it is printed before last_refused takes the new
  // one. print_suppressed resets last_refused to -1, which the assignment at the end then
  // overwrites.
  if (g_rbe.suppressed) print_suppressed(uint32_t(g_rbe.last_refused));
  const RbeSnapRing* ring = g_rbc.snaps;
  const uint32_t n = ring ? rbe_snap_ring_count(ring) : 0;
  const uint32_t lo = n ? rbe_snap_ring_oldest_tick(ring) : 0, hi = n ? rbe_snap_ring_newest_tick(ring) : 0;
  const RbeHashConfirm* hc = g_rbc.b.hash_confirm;
  fprintf(stderr,
          "tarnwheel: rb begin REFUSED mismatch=%u slot=%d %s (ring count=%u oldest=%u newest=%u hc=%u "
          "agreed=%u)\n",
          M, S, kNoSnap, n, lo, hi, hc ? rbe_hc_resolved_through(hc) : 0u,
          g_rbc.agreed_valid ? g_rbc.agreed_through : 0u);
  g_rbe.last_refused = M;
  return 0;
}

}  // namespace

// Empties the session's queue of ticks the peer reported as resolved. A tick further ahead of the
// local simulation than kRbPeerAheadLimit is counted as dropped and not applied, but the loop goes
// on, so one implausible entry does not hold up those behind it.
void rb_drain_resolved(VNetSession* s) {
  uint32_t t = 0;
  while (vnet_session_take_rb_resolved(s, &t) == 1) {
    if (t > rb_sim() + kRbPeerAheadLimit) {
      g_rbe.dropped++;
      continue;
    }
    apply_peer_resolved(t);
  }
}

// Returns 1 when a new episode was begun or an open one dealt with the mismatch, 0 when nothing
// was begun. The order matters: first the open episode, then cooldown, load choice and its
// corrections, the two deferrals, and last the target. A refusal or deferral returns before the
// epoch counter moves, so a later call can try the same mismatch again.
extern "C" int psx_netplay_rb_begin_rewind(uint32_t M, int S) {
  if (!rb_ready() || !rb_episode_begin_enabled()) return 0;
  if (rb_media_begin_accepted_fork(M)) return 0;
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();

  if (vnet_rb_is_active(rb)) {
    // An open episode gets the mismatch first. If it does not take it, a new episode is possible
    // only from the tip hold and only for another seat, because an episode corrects a single seat.
    // A negative seat on either side is treated as the same seat.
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
    // Finalizing the hold can itself start another episode, for example from a stashed BEGIN. In
    // that case this begin gives way rather than opening a second one on top.
    if (vnet_rb_is_active(rb)) return 0;
    fprintf(stderr, "tarnwheel: rb tip-hold yielded — begin fresh episode mismatch=%u slot=%d\n", M, S);
  }

  const uint32_t sim = rb_sim();
  // The peer's latest resolved ticks are taken in before a load is chosen, because the choice
  // below reads peer_resolved_through and peer_ahead_force_load. With old values the load could
  // fall into the peer's own past.
  rb_drain_resolved(s);

  if (rb_media_begin_refused(M, sim, g_rbx.chain)) return 0;

  // An ownership chain's next hop and the media's heal ride through the
  // cooldown: they continue or repair an episode rather than start a storm.
  if (sim < g_rbc.rewind_cooldown_until && !g_rbx.chain && !rb_media_overrides_cooldown()) {
    // The cooldown message is printed once per simulation tick, however often the begin is tried
    // within it.
    if (g_rbe.cooldown_logged_sim != sim) {
      g_rbe.cooldown_logged_sim = sim;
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
    // With a fork cap the search starts at the lower of mismatch and cap. For mismatch 120 and cap
    // 110 it looks from 110, and the result must still be below 110: the baselines differed at the
    // cap, so loading there again would meet the same difference.
    if (!choose_load_tick_inner(M < cap ? M : cap, &L)) return refuse_no_snap(M, S);
    // The floor excludes its own tick: with a floor of 100 a load of 100 is refused and 101 is
    // accepted. A floor of 0 means there is none. The same test guards the branch without a cap.
    if (g_rbe.nack_floor && L <= g_rbe.nack_floor) {
      fprintf(stderr,
              "tarnwheel: rb choose_load refuse load=%u ≤ peer NACK floor %u (fork cap %u — no mutually-loadable "
              "snap)\n",
              L, g_rbe.nack_floor, cap);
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
    if (g_rbe.nack_floor && L <= g_rbe.nack_floor) {
      fprintf(stderr, "tarnwheel: rb choose_load refuse load=%u ≤ peer NACK floor %u\n", L, g_rbe.nack_floor);
      return refuse_no_snap(M, S);
    }
  }

  // Never load below what the peer already resolved when a snapshot there
  // exists: the peer could not follow into its own past.
  const uint32_t PR = g_rbc.peer_resolved_through;
  if (!g_rbx.chain && L < PR && M > PR && M && ring) {
    // Walks down from the lower of M-1 and the peer's tick and takes the first ring snapshot above
    // the present load. With M=120, load 100, peer tick 110 and snapshots at 104 and 108, the load
    // becomes 108. If no snapshot fits, the load stays as chosen. M is above PR here, so M-1
    // cannot wrap.
    for (uint32_t t = (M - 1 < PR ? M - 1 : PR); t > L; t--) {
      if (rbe_snap_ring_has(ring, t) && t <= PR && (!g_rbe.nack_floor || t > g_rbe.nack_floor)) {
        fprintf(stderr, "tarnwheel: rb begin raise load %u→%u (peer_resolved=%u — avoid zombie load)\n", L, t, PR);
        L = t;
        break;
      }
    }
  }
  const uint32_t F = g_rbe.peer_ahead_force_load;
  const bool chain = g_rbx.chain != 0;
  bool forced = false;
  // A forced load needs a mismatch above it and a tick above the NACK floor. The last bracket
  // keeps it from undoing the raise above: outside a chain, a load still below the peer's resolved
  // tick is left alone when the mismatch lies above that tick and a ring exists.
  if (F && M > F && (!g_rbe.nack_floor || F > g_rbe.nack_floor) && (chain || !(L < PR) || M <= PR || !ring)) {
    if ((ring && rbe_snap_ring_has(ring, F)) || (g_rbc.agreed_valid && g_rbc.agreed_through == F)) {
      if (L != F) fprintf(stderr, "tarnwheel: rb begin peer-ahead force load %u→%u\n", L, F);
      L = F;
      // Set even when the load already was F, because the flag also selects the short target cap
      // and drops the chain state further down.
      forced = true;
    }
  }
  // A chain hop has to start exactly at the tip that was just committed. ownership_on_post_match
  // passes tip+1 as the mismatch, so after tip 200 M is 201 and the load becomes 200. It needs a
  // ring snapshot there or the verified pin, which ownership_skip_snap announces.
  if (chain && M && (g_rbc.ownership_skip_snap || (ring && rbe_snap_ring_has(ring, M - 1))) && L != M - 1) {
    fprintf(stderr, "tarnwheel: rb ownership force load %u→%u (chain tip; skip-snap=%d)\n", L, M - 1,
            g_rbc.ownership_skip_snap);
    L = M - 1;
  }

  const uint64_t h0 = g_rbc.post_tip_hold_holdoff_t0_ms;
  if (h0) {
    const uint64_t n = rb_now_ms();
    const uint32_t R = vnet_rb_resolved_through(rb);
    // For 300 ms after the stored time a load above the engine's resolved frontier is put off. A
    // clock reading below the stored time counts as still inside the period, which also keeps the
    // unsigned difference from wrapping. A frontier of 0 does not defer.
    if ((n < h0 || n - h0 < 300) && R && R < L) {
      if (g_rbe.defer_logged_sim != sim) {
        g_rbe.defer_logged_sim = sim;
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
    // The peer gate can be overruled by the local hash record: when it confirms everything up to
    // its resolved tick and that tick reaches the load, the begin goes on. Without a confirmed
    // record the floor counts as 0 and the begin waits.
    if (hc_floor < L) {
      if (g_rbe.defer_logged_sim != sim) {
        g_rbe.defer_logged_sim = sim;
        fprintf(stderr, "tarnwheel: rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u — peer RESOLVED\n", M,
                L, vnet_rb_resolved_through(rb), hc_floor);
      }
      return 0;
    }
  }

  // A usable load ends the run of refusals. The pending count is printed now and the remembered
  // tick forgotten, so a later refusal of the same mismatch is logged afresh.
  if (g_rbe.suppressed) print_suppressed(uint32_t(g_rbe.last_refused));
  g_rbe.last_refused = -1;

  if (rb_media_begin_refuses_load(M, L)) return 0;

  uint32_t T = vnet_rb_suggest_target(rb, M, sim);
  // The suggested target is made from the mismatch and the live tick, while the load may have been
  // raised since. Lifting the target to the load gives an empty span at worst, which start_replay
  // handles.
  if (T < L) T = L;
  const uint32_t N = L + kMaxSpan;
  const char* cap_suffix = "";
  if (chain) {
    // A hop aims at the confirmed frontier rather than at the suggested target, but the span cap
    // below still applies. With load 200 and frontier 260 the target is 224, and the rest is left
    // for another hop or for live play.
    if (T < g_rbx.chain_frontier) T = g_rbx.chain_frontier;
    cap_suffix = " ownership-chain";
  }
  if (forced) {
    if (T > L + kForceLoadDepth) {
      fprintf(stderr, "tarnwheel: rb begin peer-ahead light CAP target %u→%u (load=%u depth=%u)\n", T,
              L + kForceLoadDepth, L, kForceLoadDepth);
      T = L + kForceLoadDepth;
    }
    // A forced begin is a short catch-up and not a hop, so the chain's frontier, cap, hop count
    // and origin are dropped. peer_ahead_light makes the later POST match return to live play, and
    // clearing peer_ahead_force_load uses the request up so that the next begin chooses freely.
    g_rbx.chain = 0;
    g_rbx.chain_frontier = g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    g_rbe.peer_ahead_light = 1;
    g_rbe.peer_ahead_force_load = 0;
  } else if (T > N) {
    fprintf(stderr, "tarnwheel: rb begin SPAN CAP mismatch=%u load=%u target %u→%u (max_span=%u)%s\n", M, L, T, N,
            kMaxSpan, cap_suffix);
    T = N;
  }
  // The heal step may move the target through the pointer. A negative result refuses the begin; a
  // positive one means the episode is a repair, so chain and light state are cleared, or they
  // would steer the decision after the match.
  const int heal = rb_media_begin_heal(M, L, sim, &T);
  if (heal < 0) return 0;
  if (heal > 0) {
    g_rbx.chain = 0;
    g_rbx.chain_frontier = g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    g_rbe.peer_ahead_light = 0;
  }

  g_rbc.epoch++;
  const int ls = rb_local_seat();
  VNetRollbackEpisode ep{};
  // The id is the counter shifted by three with the initiator's seat in the low bits: counter 5
  // and seat 1 give 41. begin_follower reads both parts back, the seat for the tie-break and the
  // counter to keep its own in step. An unknown local seat counts as 0.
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
  rb_clear_episode_wire_state();

  rb_media_begin_arm(M, L, heal);
  // Left-over progress of an earlier episode is cleared before the new one can be driven. While
  // episode_snap_applied is 0, maybe_enter_replay does not compare baselines, so a replay cannot
  // start from whatever state the machine happens to be in.
  g_rbc.episode_snap_applied = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.needs_advance = 0;
  g_rbx.catchup_cap = T;
  vnet_rb_seal_inputs(rb, L, T);
  g_rbe.seal_wait_ms = rb_now_ms();
  g_rbx.nack_pending = 0;

  // The BEGIN is sent before the sealed rows, so that the peer has an episode to put them in. Rows
  // that overtake it are taken from a stash in begin_follower.
  rb_send_begin((ep.corr_flags & 1) | rb_media_begin_flags());
  export_local_seals();
  fprintf(stderr,
          "tarnwheel: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d "
          "(snaps=%u %u..%u local_slot=%d)\n",
          uint32_t(ep.epoch_id), M, L, T, S, unsigned(ep.corr_flags & 1), g_rbc.media_kf_episode, g_rbm.post_fmv_heal_kf,
          ring_n, ring_lo, ring_hi, ls);

  // With the peer's rows already complete the episode moves to the baseline phase at once, and
  // enter_awaiting_baseline then looks for a stashed baseline itself. Otherwise it stays in the
  // begun phase and only takes in a baseline that came early.
  if (vnet_rb_all_peer_seal_rows_complete(rb)) enter_awaiting_baseline();
  else apply_stashed_baseline();
  return 1;
}

// ---- From the follow steps

namespace {

// Refuses a peer's BEGIN in two separate steps: it limits the log to the first refusal and each
// 32nd repeat of one epoch and load, and it keeps one pending NACK record with what the answer
// needs. A BEGIN for another epoch or load replaces both.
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
  // An equal NACK that is still pending is not sent again from here, so a peer repeating its BEGIN
  // does not get an answer for every copy. If the record was cleared by an episode in between, the
  // NACK is sent again, but marked as not fresh.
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

}  // namespace

namespace {

// Logs each pair of epochs once and counts repeats, since the losing BEGIN can arrive several
// times. It changes nothing but log state; the caller does the dropping.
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

// Handles a BEGIN from the peer, with one of five outcomes: it extends the shared episode, is
// dropped, is refused with a NACK, is stashed until the local episode ends, or becomes the
// followed episode. Ending a hold or yielding first can leave no episode active, and then the same
// call goes on to the checks for following.
void begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint32_t slot, uint8_t flags) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || !rb_session()) return;
  if (rb_active()) {
    const uint32_t ours = vnet_rb_get_epoch_id(rb);
    // A BEGIN of the shared episode with its load tick: the leader extended
    // it. Any other BEGIN of the active epoch is a repeat.
    if (epoch == ours) {
      if (load == vnet_rb_get_load_tick(rb)) rb_tip_extend_follow(mismatch, target, int32_t(slot), flags);
      return;
    }
    // A hold has already verified its tip, so a new epoch may end it. The epoch committed last is
    // excluded, as a late copy of its BEGIN must not end a hold. If finalizing opens another
    // episode, the BEGIN goes to the stash below.
    if (rb_phase() == VNET_RB_TIP_HOLD && int64_t(epoch) != g_rbx.last_commit_epoch) {
      fprintf(stderr, "tarnwheel: rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) — tip-hold commit\n", epoch, ours);
      finalize_tip_hold();
    } else if (!vnet_rb_is_from_peer_notify(rb)) {
      const uint32_t our_seat = ours & 7, peer_seat = epoch & 7;
      const uint32_t ph = rb_phase();
      // When both sides begin at once, the lower seat wins, and both reach the same result. Epoch
      // 41 (seat 1) yields to 40 (seat 0), while the holder of 40 drops 41. Yielding happens only
      // before the replay; later a lower seat's BEGIN is stashed instead.
      if ((ph == VNET_RB_BEGUN || ph == VNET_RB_AWAIT_BASELINE) && peer_seat < our_seat) {
        fprintf(stderr, "tarnwheel: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u%s)\n", ours, epoch,
                peer_seat, our_seat, g_rbc.episode_snap_applied ? "; post-snap" : "");
        psx_netplay_rb_abort_episode("tie-break yield (dual initiation)");
        // Yielding is no failure of the episode, so no cooldown from the abort may stay behind and
        // hold up later begins.
        g_rbc.rewind_cooldown_until = 0;
        g_rbc.promote_sweep = 0;
        fprintf(stderr, "tarnwheel: rb rewind cooldown cleared (%s)\n", "tie-break yield");
      } else if (our_seat < peer_seat) {
        log_tiebreak_win(ours, epoch);
        return;
      }
    }
  }
  if (!rb_active()) {
    // Copies of a BEGIN can arrive after its episode was committed. Following one would rewind
    // below a tip both sides have already agreed on.
    if (int64_t(epoch) == g_rbx.last_commit_epoch) {
      follow_refuse_nack(epoch, mismatch, load, target, slot, "already committed (zombie epoch)");
      return;
    }
    // A load at the agreed tick passes, one below it does not: with 200 agreed, 199 is refused and
    // 200 goes on to the next checks.
    if (g_rbc.agreed_valid && load < g_rbc.agreed_through) {
      char reason[64];
      snprintf(reason, sizeof reason, "behind agreed tip=%u (zombie load)", g_rbc.agreed_through);
      follow_refuse_nack(epoch, mismatch, load, target, slot, reason);
      return;
    }
  } else {
    if (epoch == vnet_rb_get_epoch_id(rb) || int64_t(epoch) == g_rbx.last_commit_epoch) return;
    const bool had = g_rbx.stash_begin_valid != 0;
    // There is room for one stashed BEGIN, and a newer one overwrites the older. The message is
    // printed once for as long as the slot stays occupied. apply_stashed_begin takes it out when
    // no episode is active.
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
    // In an ownership chain the load is the tip just verified, whose state is held as a pin and
    // need not be in the ring. This exception applies only when the load equals the agreed tick.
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
  // The agreed tick is the preferred evidence. Only without one does the hash record count, and
  // only if it confirms every tick up to its resolved one.
  if (g_rbc.agreed_valid) {
    have_evidence = true;
    evidence = g_rbc.agreed_through;
  } else if (hc && rbe_hc_confirm_through(hc, rbe_hc_resolved_through(hc))) {
    have_evidence = true;
    evidence = rbe_hc_resolved_through(hc);
  }
  // The load may not lie beyond what this side knows to be confirmed, unless the media step allows
  // it. With evidence 180 and engine frontier 190, a load of 195 is refused. Evidence older than
  // the oldest ring snapshot is not used for this test: with the ring starting at 185, evidence
  // 180 skips it.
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
  // Adopts the peer's counter when it is ahead. Epoch 57 is counter 7 from seat 1, so a local
  // counter of 5 becomes 7 and the next local begin uses 8. Without this the two sides' numbers
  // would drift apart.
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
  // The same BEGIN may also sit in the stash. It is removed so that it is not applied a second
  // time after this episode.
  if (g_rbx.stash_begin_valid && g_rbx.stash_begin_epoch == epoch) g_rbx.stash_begin_valid = 0;
  vnet_rb_seal_inputs(rb, load, target);
  rb_episode_seal_wait_start();
  export_local_seals();
  fprintf(stderr, "tarnwheel: rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%d)\n",
          epoch, mismatch, load, target, g_rbc.media_kf_episode, ring ? rbe_snap_ring_count(ring) : 0u,
          rb_local_seat());
  // Sealed rows that came before their BEGIN are put in only now that the episode exists. The
  // phase is checked again afterwards, because the steps above may already have moved it on.
  rb_unstash_seal_rows(epoch);
  if (rb_phase() == VNET_RB_BEGUN && vnet_rb_all_peer_seal_rows_complete(rb)) enter_awaiting_baseline();
  else apply_stashed_baseline();
}

// The slot is cleared before begin_follower runs, because that call may stash a BEGIN again, and
// clearing afterwards would lose it. While an episode is active the stash is left as it is; a
// BEGIN of the last committed epoch is thrown away.
void apply_stashed_begin() {
  if (!g_rbx.stash_begin_valid || rb_active()) return;
  g_rbx.stash_begin_valid = 0;
  if (int64_t(g_rbx.stash_begin_epoch) == g_rbx.last_commit_epoch) return;
  fprintf(stderr, "tarnwheel: rb BEGIN unstash epoch=%u load=%u target=%u\n", g_rbx.stash_begin_epoch,
          g_rbx.stash_begin_load, g_rbx.stash_begin_target);
  begin_follower(g_rbx.stash_begin_epoch, g_rbx.stash_begin_mismatch, g_rbx.stash_begin_load,
                 g_rbx.stash_begin_target, g_rbx.stash_begin_slot, g_rbx.stash_begin_flags);
}

// ---- From the realign steps

namespace {

// Cooldown of a fork or divergence storm, in simulation ticks.
constexpr uint32_t kStormCooldown = 600;
// Consecutive baseline failures at one fork tick that are still retried.
constexpr uint32_t kForkRetries = 3;

}  // namespace

namespace {

// Lifts the cap only when it stands exactly at this load. The heal and storm paths want to keep
// this snapshot, which the cap would forbid; a cap set at another tick concerns another fork and
// stays.
void drop_cap_at(uint32_t load) {
  if (g_rbc.bl_fork_cap && g_rbc.bl_fork_cap == load) g_rbc.bl_fork_cap = 0;
}

}  // namespace

namespace {

// From here the cap can only move down, since a fork that is not below the present cap is ignored.
// Tick 0 is ignored as well, because a cap of 0 stands for no cap.
void lower_cap(uint32_t fork, const char* why) {
  if (!fork || !rb_below_fork_cap(fork)) return;
  g_rbc.bl_fork_cap = fork;
  fprintf(stderr, "tarnwheel: rb fork cap — next load must be < %u (%s)\n", fork, why);
}

}  // namespace

namespace {

// The seals and per-tick digests around a POST divergence, for the log.
void post_diverge_diag(const char* why) {
  // Only writes to the log. It has to run while the episode is still active, because the seals,
  // load and target come from it; after the abort it would return at once.
  VNetRollback* rb = g_rbc.rb;
  if (!rb_active()) return;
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
    // The loop ends by a break at the tip and not by comparing t <= tip, which would stay true for
    // a tip at the top of the 32-bit range. The fc loop below does the same.
    for (uint32_t t = load;; t++) {
      char line[512];
      int n = snprintf(line, sizeof line, "  t=%u", t);
      for (uint32_t s = 0; s < seats && n > 0 && size_t(n) < sizeof line; s++) {
        // Each seat shows its sealed buttons, then the same tick from the input history after /h=.
        // A P marks an invented row and an exclamation mark a history that differs from the seal.
        // A part that no longer fits ends the line early.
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
        // Only the first tick where both digests exist and differ is kept, as it lies nearest to
        // the cause. With tip 110 and a first difference at 104 the summary reports a fork 6 ticks
        // before the POST tip.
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

namespace {

// live and streak only go into the label; the length of the cooldown is given by ticks alone.
void cooldown_labelled(const char* what, uint32_t live, uint32_t streak, uint32_t klass, uint32_t ticks) {
  char label[224];
  snprintf(label, sizeof label, "%s (live=%u streak=%u class=%u)", what, live, streak, klass);
  rb_cooldown_apply(ticks, label);
}

}  // namespace

namespace {

// The decimal after `key` in the reason, 0 when absent or unparsable.
uint32_t reason_value(const char* reason, const char* key) {
  // Abort reasons carry data as text, so the wording of a reason such as "sim=1200" is part of the
  // interface and must keep its key. The first occurrence counts, even inside a longer word. A
  // value above 32 bits gives 0, the same as a missing one.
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

}  // namespace

namespace {

// Cooldown in simulation ticks. The classes used below are 0 after a POST divergence, 1 for a
// first failure, 2 for a repeated one and 3 when no snapshot is left to realign to.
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

}  // namespace

// Ends the episode and picks the way back from the text of the reason. Order: lower the fork cap,
// treat a diverged replay separately, count repeats at one fork, then abort, set the cooldown and
// queue the realign. Callers must treat the episode as over, and on the heal path a new one may
// already be running.
void abort_episode_realign(const char* reason) {
  if (!reason) reason = "";
  VNetRollback* rb = g_rbc.rb;
  const uint32_t live = rb_sim();
  // Read now, because the load tick belongs to the episode and is no longer available once the
  // abort has ended it.
  const uint32_t load = rb_active() ? vnet_rb_get_load_tick(rb) : 0;
  const bool post = rb_reason_names(reason, "post ");
  const bool baseline = rb_reason_names(reason, "baseline");
  const bool resim = rb_reason_names(reason, "resim core");
  const bool media = rb_reason_names(reason, "FMV media");

  // The fork cap comes first, whatever the reason.
  if (media) lower_cap(load ? load : reason_value(reason, "load="), "FMV media load");
  else if (baseline) lower_cap(load, "baseline mismatch there");

  bool fork_path = baseline;
  if (resim) {
    const uint32_t sim = reason_value(reason, "sim=");
    // Counts divergences at the same tick in a row. A new tick starts at 1; a repeat raises the
    // streak, and at 2 the storm branch below gives up on the fork for a long time.
    if (sim && sim != g_rbc.resim_diverge_tick) {
      g_rbc.resim_diverge_tick = sim;
      g_rbc.resim_diverge_streak = 1;
    } else {
      g_rbc.resim_diverge_streak++;
    }
    // During a heal, or once the platform is marked as nondeterministic, a diverging replay does
    // not make the load tick suspect. The cap at that tick is lifted and the live run goes back to
    // the same snapshot, if the ring has it, instead of to an older one.
    if (g_rbm.post_fmv_heal_kf || g_rbc.fmv_platform_nondet) {
      fprintf(stderr, "tarnwheel: rb resim diverge during heal sim=%u load=%u — keep matched pin (no load-1 realign)\n",
              sim, load);
      drop_cap_at(load);
      rb_abort_with(1, 0, reason, 0);
      rb_post_fmv_platform_nondet_enter(load, sim, live, reason);
      if (rb_ring_has(load)) psx_netplay_rb_schedule_live_realign(load, "platform nondet keep pin");
      return;
    }
    if (load && rb_below_fork_cap(load)) lower_cap(load, "resim diverge there");
    // The first divergence at a tick may be answered with a keyframe heal, unless that fork was
    // healed already or heals have looped. The request has to be set and the cooldown cleared
    // before begin_rewind, which looks at both. Only seat 0 begins, so the two sides do not start
    // at once.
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
    // A second divergence at one tick after matching baselines means that replaying again would
    // not help. No new rewind is tried for 600 ticks, and the cap is dropped so that the snapshot
    // at the load can still serve for the realign.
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
      if (rb_ring_has(load)) psx_netplay_rb_schedule_live_realign(load, "resim storm keep pin");
      return;
    }
  } else if (!baseline) {
    // A reason that is neither a diverged replay nor a baseline mismatch breaks the row of
    // divergences, so a later one at the same tick counts from 1 again.
    g_rbc.resim_diverge_tick = g_rbc.resim_diverge_streak = 0;
  }

  uint32_t tip = 0;
  const bool have_tip = psx_netplay_rb_pick_realign_tip(&tip) != 0;
  if (post) post_diverge_diag(reason);

  if (fork_path) {
    // The fork is named by the cap, or by the realign tip when there is no cap. Three failures in
    // a row at one tick are retried and the fourth ends in the long cooldown. A different tick
    // starts the count at 1.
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
    // Other reasons clear the fork count only when no cap is in force. While one stands, the fork
    // is still unresolved and the count goes on from where it was.
    g_rbc.fork_streak = g_rbc.fork_streak_tick = 0;
  }

  // Without a snapshot to go back to there is no realign: the episode is dropped, the highest
  // cooldown class of 90 ticks applies and the run carries on from its live state.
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
  // A POST divergence gets class 0 and no cooldown. A baseline, replay, media or desync failure
  // reads the streak before raising it: the first gives class 1 with 24 ticks, the next class 2
  // with 48. Anything else is class 1 and resets the streak.
  uint32_t klass = 1;
  if (post) {
    g_rbc.bl_mismatch_streak = 0;
    klass = 0;
  } else if (baseline || resim || media || rb_reason_names(reason, "desync")) {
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

// ---- From the replay steps

namespace {

// Ten round trips, kept between 4 and 12 seconds: 600 ms gives 6000, 2000 ms gives 12000. An
// estimate below 4 ms is treated as not yet measured and gets the minimum. The product is formed
// in 64 bits so that a large estimate cannot wrap.
uint32_t ready_budget_ms() {
  const uint32_t r = g_rbc.rtt_ema_ms;
  if (r < 4) return 4000;
  const uint64_t b = uint64_t(r) * 10;
  return b < 4000 ? 4000 : b > 12000 ? 12000 : uint32_t(b);
}

}  // namespace

namespace {

bool peer_seat_rows_complete() { return vnet_rb_all_peer_seal_rows_complete(g_rbc.rb); }

}  // namespace

namespace {

// Starts from the loaded machine at L and simulates L+1 to T. The POST fields are cleared first,
// so that no result of an earlier replay is taken for this one. Callers have checked that the load
// is applied and the baselines are equal.
void start_replay() {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  const uint32_t L = vnet_rb_get_load_tick(rb), T = vnet_rb_get_target_tick(rb);
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, L);
  vnet_rb_set_phase(rb, VNET_RB_REPLAY);
  g_rbw.local_post_sent = 0;
  g_rbw.peer_post_ok = 0;
  g_rbw.post_rexmit_logged = 0;
  g_rbw.replay_started = 1;
  const int follower = vnet_rb_is_from_peer_notify(rb) ? 1 : 0;
  // With target equal to load there is nothing to simulate, and the tip is the loaded state
  // itself. If the loaded CPU still waits for its resume, the digest would be taken too early, so
  // the verify is left to the step that flushes the resume.
  if (T < L + 1) {
    vnet_session_set_sim_tick(s, L);
    g_rbc.needs_advance = 0;
    fprintf(stderr, "tarnwheel: rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)\n", L,
            g_rbc.pending_resume_valid, g_rbw.peer_bl_ready, follower);
    if (!g_rbc.pending_resume_valid) {
      psx_netplay_rb_enter_verify_at_tip(L);
    } else {
      g_rbc.empty_span_verify_pending = 1;
      fprintf(stderr, "tarnwheel: rb empty span defer verify (flush_resume will POST)\n");
    }
    return;
  }
  vnet_session_set_sim_tick(s, L + 1);
  g_rbc.replay_progress_ms = rb_now_ms();
  arm_replay_tick(L + 1);
  fprintf(stderr, "tarnwheel: rb replay %u..%u (first_arm=%u resume_pending=%d peer_ready=%d follower=%d hc_primed_after=%u)\n",
          L + 1, T, L + 1, g_rbc.pending_resume_valid, g_rbw.peer_bl_ready, follower, L);
}

}  // namespace

// Acts only from the begun phase, so several callers may ask for it without restarting a
// handshake. It does not load anything: it marks the load tick as pending and cancels a queued
// live realign, which would otherwise move the machine away from the episode's snapshot.
void enter_awaiting_baseline() {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || vnet_rb_get_phase(rb) != VNET_RB_BEGUN) return;
  vnet_rb_set_phase(rb, VNET_RB_AWAIT_BASELINE);
  g_rbw.local_bl_sent = 0;
  g_rbw.local_bl_core = 0;
  g_rbw.local_bl_ready_sent = 0;
  g_rbc.episode_snap_applied = 0;
  const uint32_t L = vnet_rb_get_load_tick(rb);
  g_rbc.pending_load_tick = L;
  g_rbc.pending_load_valid = 1;
  g_rbc.live_realign_pending = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbw.bl_rexmit_logged = 0;
  g_rbw.wait_peer_bl_logged = 0;
  fprintf(stderr, "tarnwheel: rb episode load_tick=%u (snap pending)\n", L);
  apply_stashed_baseline();
}

// Takes the newest digests from each baseline message, but a ready mark, once seen, stays set even
// if an older message without it arrives later. After storing, it answers with the local baseline
// where possible and tries to enter the replay, so the last missing part starts it whichever side
// it comes from.
void accept_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t flags, uint32_t av, uint32_t aux) {
  g_rbw.peer_bl_ok = 1;
  g_rbw.peer_bl_core = core;
  g_rbw.peer_bl_av = av;
  g_rbw.peer_bl_aux = aux;
  if ((flags & 1) && !g_rbw.peer_bl_ready) {
    fprintf(stderr, "tarnwheel: rb peer baseline ready-ACK received load=%u\n", load);
    g_rbw.peer_bl_ready = 1;
  }
  // The message is logged only when one of its six values differs from the last logged one, since
  // the peer repeats its baseline during the handshake.
  const uint32_t m[6] = {epoch, load, core, flags, av, aux};
  if (!g_rbw.logged_bl_valid || memcmp(m, g_rbw.logged_bl, sizeof m) != 0) {
    memcpy(g_rbw.logged_bl, m, sizeof m);
    g_rbw.logged_bl_valid = 1;
    fprintf(stderr,
            "tarnwheel: rb peer baseline epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u (local_applied=%d "
            "phase=%d)\n",
            epoch, load, core, av, aux, flags & 1, g_rbc.episode_snap_applied, int(rb_phase()));
  }
  psx_netplay_rb_maybe_send_baseline();
  maybe_enter_replay();
}

void apply_stashed_baseline() {
  if (!rb_active()) return;
  uint32_t m[6];
  if (!rb_take_stashed_baseline(vnet_rb_get_epoch_id(g_rbc.rb), m)) return;
  fprintf(stderr, "tarnwheel: rb baseline unstash epoch=%u dig=%08x ready=%u\n", m[0], m[2], m[3] & 1);
  accept_peer_baseline(m[0], m[1], m[2], m[3], m[4], m[5]);
}

// A peer that never answers with a baseline (it dropped or refused the
// BEGIN and its refusal was lost) would hold this side in the baseline
// phase for good: the ready budget runs from the local baseline as well.
static void baseline_wait_timeout() {
  if (g_rbw.peer_bl_ok || !g_rbw.local_bl_sent || !g_rbw.bl_handshake_ms || rb_phase() != VNET_RB_AWAIT_BASELINE) return;
  const uint32_t budget = ready_budget_ms();
  // A clock reading below the stored time is not taken as elapsed time, so a timeout cannot fire
  // from it.
  if (rb_now_ms() < g_rbw.bl_handshake_ms || rb_since(g_rbw.bl_handshake_ms) < budget) return;
  const bool follower = vnet_rb_is_from_peer_notify(g_rbc.rb);
  if (!g_rbw.ready_timeout_logged) {
    g_rbw.ready_timeout_logged = 1;
    fprintf(stderr, "tarnwheel: rb ready timeout — abort (%s) waited=%ums budget=%u\n",
            follower ? "no initiator GO" : "no peer ready-ACK", unsigned(rb_since(g_rbw.bl_handshake_ms)), budget);
  }
  abort_episode_realign(follower ? "ready timeout (initiator never sent GO)" : "ready timeout (peer never ACK'd baseline)");
}

// Can be called at any time and as often as wanted; it returns until the snapshot is applied, both
// baselines are known and the peer's input rows are complete. Then the digests must match before
// the ready exchange starts. A failed comparison or an expired wait ends in abort_episode_realign.
void maybe_enter_replay() {
  VNetRollback* rb = g_rbc.rb;
  if (rb_ready() && rb_active() && g_rbc.episode_snap_applied) baseline_wait_timeout();
  if (!rb_ready() || !rb_active() || !g_rbc.episode_snap_applied || !g_rbw.local_bl_sent || !g_rbw.peer_bl_ok) return;
  const uint32_t ph = rb_phase();
  if (ph == VNET_RB_REPLAY || ph > VNET_RB_VERIFY) return;
  // A replay without the peer's complete rows would run on guessed input. The wait is logged once,
  // after 500 ms, with the state of every seat except the local one.
  if (!peer_seat_rows_complete()) {
    if (!g_rbw.seal_wait_logged && g_rbw.bl_handshake_ms && rb_since(g_rbw.bl_handshake_ms) >= 500) {
      g_rbw.seal_wait_logged = 1;
      char suffix[64] = "";
      size_t len = 0;
      const int ls = rb_local_seat();
      for (uint32_t seat = 0; seat < rb_seats() && len <= 51; seat++) {
        if (int(seat) == ls) continue;
        const int k = snprintf(suffix + len, sizeof suffix - len, " slot%d=%u", int(seat),
                               vnet_rb_peer_seal_rows_complete(rb, seat) ? 1u : 0u);
        if (k < 0 || size_t(k) >= sizeof suffix - len) break;
        len += size_t(k);
      }
      fprintf(stderr, "tarnwheel: rb waiting peer seal rows base=%u span=%u%s\n", vnet_rb_get_seal_base_tick(rb),
              vnet_rb_get_seal_span(rb), suffix);
    }
    return;
  }
  if (ph != VNET_RB_AWAIT_BASELINE) return;
  char reason[160];
  // The digests are compared in the order core, av, ext, and the first difference names the abort.
  // Each reason has to contain the word "baseline", since abort_episode_realign finds it there and
  // lowers the fork cap to this load.
  if (g_rbw.local_bl_core != g_rbw.peer_bl_core) {
    snprintf(reason, sizeof reason, "baseline core mismatch local=%08x peer=%08x", g_rbw.local_bl_core,
             g_rbw.peer_bl_core);
    abort_episode_realign(reason);
    return;
  }
  if (g_rbw.local_bl_av != g_rbw.peer_bl_av) {
    snprintf(reason, sizeof reason, "baseline av mismatch local=%08x peer=%08x", g_rbw.local_bl_av, g_rbw.peer_bl_av);
    abort_episode_realign(reason);
    return;
  }
  if (g_rbw.local_bl_aux != g_rbw.peer_bl_aux) {
    snprintf(reason, sizeof reason, "baseline ext mismatch local=%08x peer=%08x (aux=%08x cd=%08x spad=%08x dma=%08x sio=%08x)",
             g_rbw.local_bl_aux, g_rbw.peer_bl_aux, netplay_aux_digest(), netplay_cdrom_digest(),
             netplay_spad_digest(), netplay_dma_digest(), netplay_sio_digest());
    abort_episode_realign(reason);
    return;
  }
  g_rbw.bl_matched = 1;
  g_rbc.episode_load_tick = vnet_rb_get_load_tick(rb);
  const uint32_t budget = ready_budget_ms();
  // A light tip does not wait for the peer's ready mark. It still sends its own, because the peer
  // may not see the episode as light and would then wait until its budget runs out.
  if (vnet_rb_recommend_light_tip(rb)) {
    g_rbw.peer_bl_ready = 1;
    rb_send_ready_burst();
    fprintf(stderr, "tarnwheel: rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)\n",
            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb));
    start_replay();
    return;
  }
  // The follower speaks first: it repeats its ready mark on each call and starts only when the
  // initiator's arrives. The initiator below repeats its baseline until it has the follower's
  // mark, then sends its own as the go and starts. Swapping the order on one side would leave both
  // waiting.
  if (vnet_rb_is_from_peer_notify(rb)) {
    rb_send_ready_burst();
    if (g_rbw.peer_bl_ready) {
      start_replay();
      return;
    }
    if (g_rbw.bl_handshake_ms && rb_since(g_rbw.bl_handshake_ms) >= budget && rb_now_ms() >= g_rbw.bl_handshake_ms) {
      if (!g_rbw.ready_timeout_logged) {
        g_rbw.ready_timeout_logged = 1;
        fprintf(stderr, "tarnwheel: rb ready timeout — abort (no initiator GO) waited=%ums budget=%u\n",
                unsigned(rb_since(g_rbw.bl_handshake_ms)), budget);
      }
      abort_episode_realign("ready timeout (initiator never sent GO)");
    }
    return;
  }
  if (!g_rbw.peer_bl_ready) {
    if (rb_burst_due()) rb_send_burst(kRbBurst, 0);
    // Without a handshake time the wait starts now, so the test below cannot expire on this call.
    const uint64_t t0 = g_rbw.bl_handshake_ms ? g_rbw.bl_handshake_ms : rb_now_ms();
    if (rb_since(t0) >= budget && rb_now_ms() >= t0) {
      if (!g_rbw.ready_timeout_logged) {
        g_rbw.ready_timeout_logged = 1;
        fprintf(stderr, "tarnwheel: rb ready timeout — abort (no peer ready-ACK) waited=%ums budget=%u\n",
                unsigned(rb_since(t0)), budget);
      }
      abort_episode_realign("ready timeout (peer never ACK'd baseline)");
    }
    return;
  }
  rb_send_ready_burst();
  start_replay();
}

// ---- From the tip_extend steps

namespace {

// How far the sealed span may reach past its base (the engine's window).
constexpr uint32_t kSealSpanCap = 64;
// How far a flush may absorb the confirmed frontier beyond the target.
constexpr uint32_t kAbsorbStep = 24;

}  // namespace

namespace {

// Common end of an extension that took the mismatch in. With the correction inside the episode
// there is no longer a reason to keep the hold from a quiet release.
int absorbed() {
  g_rbx.hold_block_quiet = 0;
  return 1;
}

}  // namespace

namespace {

uint32_t max3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t m = a > b ? a : b;
  return m > c ? m : c;
}

}  // namespace

namespace {

// Sets the end of the hold to the target plus the tip runway. The old value is replaced and not
// compared, so callers pass the target that is valid now.
void raise_hold_window(uint32_t target) { g_rbx.hold_until = target + psx_netplay_rb_tip_runway(); }

}  // namespace

namespace {

// Bit 1 asks the follower to replay again and bit 0 marks a light tip. rb_tip_extend_follow reads
// bit 1, and without it ignores a BEGIN that leaves the target unchanged.
uint32_t begin_flags(bool rereplay) {
  return (rereplay ? 2u : 0u) | (vnet_rb_recommend_light_tip(g_rbc.rb) ? 1u : 0u);
}

}  // namespace

namespace {

// Tells the peer about the changed episode (not when following its own).
void send_begin(uint32_t mismatch, uint32_t target, int slot, uint32_t flags) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || vnet_rb_is_from_peer_notify(rb)) return;
  vnet_session_send_rb_sync(s, vnet_rb_get_epoch_id(rb), mismatch, vnet_rb_get_load_tick(rb), target,
                            uint8_t(slot < 0 ? 0 : slot), 1, uint8_t(flags));
}

}  // namespace

namespace {

// FMV lockstep: 1 when the extension was answered here (*rc holds it).
bool fmv_lockstep_refusal(uint32_t mismatch, int* rc) {
  rb_in_fmv_defer_rewind_window();
  if (!rb_in_fmv_lockstep_window()) return false;
  // While holding, the tip is committed and the mismatch counts as answered. In other phases the
  // result is 0 and the target stays where it is.
  if (rb_phase() == VNET_RB_TIP_HOLD) {
    fprintf(stderr, "tarnwheel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (tip-hold commit)\n", mismatch);
    rb_tip_hold_commit();
    *rc = 1;
    return true;
  }
  // The mark is the tick plus one, so tick 0 still differs from a cleared field. It limits the
  // message to one per tick.
  const uint32_t mark = rb_sim() + 1;
  if (g_rbm.extend_mark != mark) {
    g_rbm.extend_mark = mark;
    fprintf(stderr, "tarnwheel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (keep target=%u; no raise through media)\n",
            mismatch, vnet_rb_get_target_tick(g_rbc.rb));
  }
  *rc = 0;
  return true;
}

}  // namespace

// Tries to fit a mismatch into the open episode. A result of 1 tells begin_rewind that the
// mismatch is dealt with; 0 leaves the decision to it. Depending on phase and ticks it raises the
// target, replays from the corrected tick, does both, or only refreshes the sealed rows.
extern "C" int psx_netplay_rb_tip_extend(uint32_t mismatch, int slot) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || !rb_active()) return 0;
  const uint32_t ph = rb_phase();
  if (ph < VNET_RB_BEGUN || ph > VNET_RB_TIP_HOLD) return 0;
  int rc = 0;
  if (fmv_lockstep_refusal(mismatch, &rc)) return rc;
  const int32_t corr = vnet_rb_get_corrected_slot(rb);
  // The machine can only go back to the load tick, so an earlier mismatch does not fit this
  // episode. A second seat does not fit either.
  if (mismatch < vnet_rb_get_load_tick(rb)) return 0;
  if (slot >= 0 && corr >= 0 && slot != corr) return 0;

  const uint32_t tip = vnet_rb_get_target_tick(rb);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t C = psx_netplay_rb_peer_commit_tick();
  // The peer has already committed this epoch at or below the tip and will not follow an
  // extension. Before the replay nothing has to be undone. From the replay on,
  // maybe_abandon_tip_extend decides how to leave, and the mismatch counts as answered whatever it
  // does.
  if (psx_netplay_rb_peer_commit_epoch() == epoch && C >= 1 && C <= tip) {
    fprintf(stderr, "tarnwheel: rb tip-extend REFUSED mismatch=%u — peer COMMIT epoch=%u tick=%u (tip=%u)\n", mismatch,
            epoch, C, tip);
    if (ph == VNET_RB_TIP_HOLD && !g_rbc.tip_extend_from_tick && !g_rbx.hold_rereplay_pending)
      g_rbc.tip_extend_from_tick = tip;
    if (ph < VNET_RB_REPLAY) return 0;
    maybe_abandon_tip_extend();
    return 1;
  }

  const uint32_t sim = vnet_session_sim_tick(s);
  // The new target covers the mismatch, the old tip and the live tick. With tip 110, live tick 115
  // and mismatch 108 it is 115, so the ticks already played past the tip become part of the
  // episode.
  const uint32_t target = max3(mismatch, tip, sim);
  const bool raise = target > tip;
  bool rereplay = false;
  switch (ph) {
    case VNET_RB_TIP_HOLD:
      // Whether work has to be redone depends on the phase. In the hold it does once the live tick
      // or the mismatch is past the tip, in verify when the mismatch is at or below the tip, in
      // the replay when its tick was already simulated. Before the replay the whole span is still
      // to come, so nothing is repeated.
      rereplay = tip < (mismatch > sim ? mismatch : sim);
      if (raise && !vnet_rb_can_extend_target(rb, target)) {
        fprintf(stderr, "tarnwheel: rb tip-extend SPAN CAP epoch=%u %u→%u (seal span would exceed %u) — tip-hold commit\n",
                epoch, tip, target, kSealSpanCap);
        rb_tip_hold_commit();
        return 0;
      }
      rb_clear_post_state();
      // An extension on top of a deferred re-replay keeps the earlier base, because the ticks
      // since then have still not been redone.
      if (raise) g_rbc.tip_extend_from_tick = g_rbx.hold_rereplay_pending ? g_rbx.hold_rereplay_from : tip;
      break;
    case VNET_RB_VERIFY:
      rereplay = tip >= mismatch;
      if (raise && !vnet_rb_can_extend_target(rb, target)) return 0;
      rb_clear_post_state();
      if (raise) g_rbc.tip_extend_from_tick = tip;
      break;
    case VNET_RB_REPLAY:
      rereplay = mismatch < sim;
      if (raise && !vnet_rb_can_extend_target(rb, target)) return 0;
      break;
    default:
      if (raise && !vnet_rb_can_extend_target(rb, target)) return 0;
      break;
  }

  // Refresh the corrected seat's (and the local seat's) rows over the span.
  const int ls = rb_local_seat();
  const uint32_t hi = target > mismatch ? target : mismatch;
  // The rows are refreshed before they are signed again and exported, so that the peer gets the
  // corrected input and not the row it replaces.
  if (slot >= 0) host_prefresh_seal_range(slot, mismatch, hi);
  if (ls >= 0 && ls != slot) host_prefresh_seal_range(ls, mismatch, hi);
  if (slot >= 0) vnet_rb_resign_slot_range(rb, uint32_t(slot), mismatch, mismatch);
  export_local_seals();

  if (raise) {
    if (!vnet_rb_extend_target(rb, target)) return 0;
    // The ticks above the old tip belong to the sealed span only after the target was raised, so
    // they are signed and exported in a second step.
    if (slot >= 0) vnet_rb_resign_slot_range(rb, uint32_t(slot), tip + 1, target);
    // The peer gets the new mismatch only when it has to replay from there. For a mere raise the
    // episode's own mismatch is repeated.
    send_begin(rereplay ? mismatch : vnet_rb_get_mismatch_tick(rb), target, slot, begin_flags(rereplay));
    export_local_seals();
    fprintf(stderr, "tarnwheel: rb tip-extend epoch=%u %u→%u mismatch=%u slot=%d (light=%u rereplay=%d)\n", epoch, tip,
            target, mismatch, slot, vnet_rb_recommend_light_tip(rb) ? 1u : 0u, rereplay ? 1 : 0);
    if (!rereplay) {
      // The machine stands at the old tip with nothing to redo, so the replay continues at tip+1
      // without loading a snapshot. Marking the snapshot as applied and dropping the pending load
      // keeps the load step from running. If the next rows are not complete, the advance waits for
      // them.
      if (ph == VNET_RB_VERIFY) {
        g_rbc.pending_load_valid = 0;
        g_rbc.tip_extend_rereplay = 0;
        g_rbc.pending_resume_valid = 0;
        g_rbc.episode_snap_applied = 1;
        g_rbc.tip_extend_from_tick = tip;
        vnet_rb_set_phase(rb, VNET_RB_REPLAY);
        vnet_session_set_sim_tick(s, tip + 1);
        if (rb_arm_rows_ready(tip + 1)) arm_replay_tick(tip + 1);
        else g_rbc.needs_advance = 0;
        fprintf(stderr, "tarnwheel: rb tip-extend Verify→Replay raise-only epoch=%u %u→%u first=%u (no snap)\n", epoch,
                tip, target, tip + 1);
      } else if (ph == VNET_RB_TIP_HOLD) {
        raise_hold_window(target);
        g_rbx.hold_coalesce_n++;
      }
      return absorbed();
    }
  } else if (!rereplay) {
    if (ph <= VNET_RB_AWAIT_BASELINE)
      fprintf(stderr, "tarnwheel: rb tip-extend defer-rereplay epoch=%u mismatch=%u target=%u (handshake phase=%d)\n",
              epoch, mismatch, tip, int(ph));
    if (ph == VNET_RB_TIP_HOLD) {
      raise_hold_window(tip);
      g_rbx.hold_coalesce_n++;
    }
    return absorbed();
  } else {
    vnet_rb_extend_target(rb, tip);
    send_begin(mismatch, tip, slot, begin_flags(true));
    export_local_seals();
    fprintf(stderr, "tarnwheel: rb tip-extend same-target rereplay epoch=%u mismatch=%u tip=%u slot=%d\n", epoch,
            mismatch, tip, slot);
  }

  // The re-replay: deferred while holding, started now otherwise.
  if (ph == VNET_RB_TIP_HOLD) {
    // The base is set only for the first deferred correction; later ones leave it, so the flush
    // reaches back to the oldest tick not yet redone. The smallest mismatch is kept the same way:
    // corrections at 118 and then 115 leave 115, and a later 120 changes nothing.
    if (!g_rbx.hold_rereplay_pending) {
      g_rbx.hold_rereplay_pending = 1;
      g_rbx.hold_rereplay_from = tip;
      g_rbc.tip_extend_from_tick = tip;
    }
    if (mismatch && (!g_rbx.hold_rereplay_mismatch || mismatch < g_rbx.hold_rereplay_mismatch))
      g_rbx.hold_rereplay_mismatch = mismatch;
    raise_hold_window(target);
    g_rbx.hold_coalesce_n++;
    fprintf(stderr,
            "tarnwheel: rb tip-extend rereplay DEFER epoch=%u mismatch=%u from=%u tip=%u slot=%d coalesce_n=%u\n",
            epoch, mismatch, g_rbx.hold_rereplay_from, target, slot, g_rbx.hold_coalesce_n);
    return absorbed();
  }
  schedule_episode_rereplay(mismatch);
  raise_hold_window(target);
  g_rbx.hold_quiet_t0_ms = 0;
  fprintf(stderr, "tarnwheel: rb tip-extend rereplay epoch=%u mismatch=%u prior_tip=%u slot=%d until=%u\n", epoch,
          mismatch, tip, slot, g_rbx.hold_until);
  return absorbed();
}

// A BEGIN of the episode this side follows, with its load tick: the leader
// extended it. The target follows the leader's; a re-replay it asks for
// runs here too (deferred while holding at the tip).
void rb_tip_extend_follow(uint32_t mismatch, uint32_t T, int slot, uint8_t flags) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || !rb_active()) return;
  const uint32_t ph = rb_phase();
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t tip = vnet_rb_get_target_tick(rb);
  const bool ask_rereplay = (flags & 2u) != 0;
  // Repeated or late BEGINs must not shorten the episode or restart work. With the tip at 110,
  // target 105 is ignored, target 110 without the re-replay bit too, while 110 with the bit is
  // acted on.
  if (tip > T || (tip == T && !ask_rereplay)) return;
  const bool hold = ph == VNET_RB_TIP_HOLD;
  if (rb_in_fmv_lockstep_window()) {
    if (hold) {
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (tip-hold commit)\n",
              epoch, tip, T);
      rb_tip_hold_commit();
    } else {
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (keep target)\n", epoch,
              tip, T);
    }
    return;
  }
  const uint32_t sim = vnet_session_sim_tick(s);
  // While holding, live play may have passed the tip. Those ticks now fall inside the episode and
  // have to be redone even if the leader did not ask for it.
  const bool rereplay = ask_rereplay || (hold && tip < sim);
  const bool raise = tip < T;
  const int ls = rb_local_seat();
  if (raise) {
    if (!vnet_rb_can_extend_target(rb, T)) {
      if (hold) {
        fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW SPAN CAP epoch=%u %u→%u — tip-hold commit\n", epoch, tip, T);
        rb_tip_hold_commit();
      }
      return;
    }
    rb_clear_post_state();
    if (slot >= 0) host_prefresh_seal_range(slot, tip + 1, T);
    if (ls >= 0 && ls != slot) host_prefresh_seal_range(ls, tip + 1, T);
    // The corrected tick is fetched separately when it lies outside the newly added ticks, because
    // the range above starts only after the old tip.
    if (slot >= 0 && (mismatch <= tip || mismatch > T)) host_prefresh_seal_range(slot, mismatch, mismatch);
    if (!vnet_rb_extend_target(rb, T)) return;
    if (slot >= 0) {
      vnet_rb_resign_slot_range(rb, uint32_t(slot), tip + 1, T);
      vnet_rb_resign_slot_range(rb, uint32_t(slot), mismatch, mismatch);
    }
  } else {
    rb_clear_post_state();
    if (slot >= 0) {
      host_prefresh_seal_range(slot, mismatch, mismatch);
      vnet_rb_resign_slot_range(rb, uint32_t(slot), mismatch, mismatch);
    }
  }
  export_local_seals();
  fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW epoch=%u %u→%u slot=%d rereplay=%d\n", epoch, tip, T, slot,
          rereplay ? 1 : 0);

  if (!rereplay) {
    if (raise && ph == VNET_RB_VERIFY) {
      // Nothing to redo: the replay simply runs on to the new target.
      g_rbc.tip_extend_from_tick = tip;
      g_rbc.pending_load_valid = 0;
      g_rbc.tip_extend_rereplay = 0;
      g_rbc.pending_resume_valid = 0;
      g_rbc.episode_snap_applied = 1;
      vnet_rb_set_phase(rb, VNET_RB_REPLAY);
      vnet_session_set_sim_tick(s, tip + 1);
      if (rb_arm_rows_ready(tip + 1)) arm_replay_tick(tip + 1);
      else g_rbc.needs_advance = 0;
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW Verify→Replay epoch=%u %u→%u first=%u (no snap)\n", epoch, tip,
              T, tip + 1);
    } else if (hold) {
      const uint32_t until = T + psx_netplay_rb_tip_runway();
      if (g_rbx.hold_until < until) g_rbx.hold_until = until;
      else g_rbx.hold_coalesce_n++;
    }
    return;
  }

  const bool repairing = ph == VNET_RB_REPLAY && g_rbc.tip_extend_rereplay;
  if (hold && raise) {
    // With a raised target the hold goes on and the re-replay is kept for the flush, as on the
    // leader's side. Base and smallest mismatch follow the same rule as in
    // psx_netplay_rb_tip_extend.
    if (!g_rbx.hold_rereplay_pending) {
      g_rbx.hold_rereplay_pending = 1;
      g_rbx.hold_rereplay_from = tip;
    }
    if (mismatch && (!g_rbx.hold_rereplay_mismatch || mismatch < g_rbx.hold_rereplay_mismatch))
      g_rbx.hold_rereplay_mismatch = mismatch;
    fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d\n", epoch,
            g_rbx.hold_rereplay_from, T, slot);
  } else if (hold) {
    // The same target with a re-replay request is what the leader's own flush sends, so this side
    // starts at once and from the tick the leader named. Without a mismatch it starts right after
    // the tip. The deferred fields are cleared, as this run replaces them.
    const uint32_t base = mismatch ? mismatch - 1 : tip;
    if (repairing) {
      fprintf(stderr,
              "tarnwheel: rb tip-extend FOLLOW flush-rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already repairing)\n",
              epoch, base + 1, T);
    } else {
      g_rbx.hold_rereplay_pending = 0;
      g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
      schedule_episode_rereplay(base + 1);
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW flush-rereplay epoch=%u prefer_plus=%u tip=%u slot=%d\n", epoch,
              base + 1, T, slot);
    }
  } else if (ph == VNET_RB_REPLAY || ph == VNET_RB_VERIFY) {
    const uint32_t first = mismatch ? mismatch : tip + 1;
    // A repeated BEGIN with the same target must not start a repair over while it is running, or
    // it might not reach its end. A raised target does restart it.
    if (!raise && repairing) {
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already repairing)\n",
              epoch, first, T);
    } else {
      g_rbc.tip_extend_from_tick = first - 1;
      schedule_episode_rereplay(first);
      fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW rereplay epoch=%u %u→%u prefer_plus=%u (phase=%d)\n", epoch, tip,
              T, first, int(ph));
    }
  } else {
    schedule_episode_rereplay(tip + 1);
  }
  raise_hold_window(T);
  g_rbx.hold_quiet_t0_ms = 0;
  g_rbx.hold_block_quiet = 0;
}

// Turns the deferred re-replay into a running one and returns 1, or returns 0 when nothing is
// deferred. It may first raise the target to confirmed input, then finds the earliest tick that
// needs simulating, tells the peer and schedules the run.
int flush_tip_hold_deferred_rereplay() {
  VNetRollback* rb = g_rbc.rb;
  if (!g_rbx.hold_rereplay_pending || !rb) return 0;
  uint32_t target = vnet_rb_get_target_tick(rb);
  const int ls = rb_local_seat();
  const int32_t corr = vnet_rb_get_corrected_slot(rb);
  if (rb_session()) {
    // Take in what the peer confirmed meanwhile before re-simulating.
    const uint32_t F = psx_netplay_rb_confirmed_frontier(target + 1);
    if (F > target) {
      // The raise is limited to 24 ticks, to the confirmed frontier and to the seal window. With
      // target 110, frontier 150 and seal base 60 the first limit gives 134 and the last one,
      // 60+63, gives 123, so 123 is used. Absorbing these ticks now saves a separate extension.
      uint32_t want = target + kAbsorbStep;
      if (F < want) want = F;
      const uint32_t cap = vnet_rb_get_seal_base_tick(rb) + kSealSpanCap - 1;
      if (cap < want) want = cap;
      if (want > target && vnet_rb_can_extend_target(rb, want)) {
        const int seat = corr >= 0 ? int(corr) : (ls == 0 ? 1 : 0);
        host_prefresh_seal_range(seat, target + 1, want);
        if (ls >= 0 && ls != seat) host_prefresh_seal_range(ls, target + 1, want);
        vnet_rb_extend_target(rb, want);
        vnet_rb_resign_slot_range(rb, uint32_t(seat), target + 1, want);
        export_local_seals();
        fprintf(stderr, "tarnwheel: rb tip-hold absorb frontier %u→%u before flush (frontier=%u)\n", target, want, F);
        raise_hold_window(want);
        target = want;
      }
    }
  }
  const uint32_t from = g_rbx.hold_rereplay_from ? g_rbx.hold_rereplay_from : target;
  uint32_t first_bad = g_rbx.hold_rereplay_mismatch;
  uint32_t prefer_plus = from + 1;
  // A recorded mismatch outside the range from base+1 to the target cannot serve as a start, so
  // the run begins right after the base.
  if (first_bad <= from || first_bad > target) {
    first_bad = prefer_plus;
  } else if (prefer_plus < first_bad) {
    // Ticks where every remote seat kept pressing what it pressed at the
    // base need no re-simulation: start where some input changed.
    for (int seat = 0; seat < int(rb_seats()); seat++) {
      if (seat == ls) continue;
      RbeInputFrame at{};
      if (!vnet_rb_get_sealed_frame(rb, seat, from, &at)) {
        first_bad = prefer_plus;
        break;
      }
      // Each seat can only lower first_bad, as its scan stops there. With base 110 and mismatch
      // 118, a seat that holds its input until 114 and changes at 115 gives 115, and the next seat
      // is checked only up to 114. A missing row counts as a change.
      uint32_t t = prefer_plus;
      for (; t < first_bad; t++) {
        RbeInputFrame f{};
        if (!vnet_rb_get_sealed_frame(rb, seat, t, &f) || f.buttons != at.buttons || f.analog != at.analog) break;
      }
      first_bad = t;
    }
  }
  const uint32_t sim = rb_sim();
  // If the live tick is still at or below the base, or the audited state belongs to the base, the
  // run simply continues at base+1. Only otherwise does it go to the first changed tick found
  // above.
  const bool parked = sim <= from || (g_rbc.audit_valid && g_rbc.audit_sim == from);
  if (!parked) prefer_plus = first_bad;
  fprintf(stderr,
          "tarnwheel: rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d "
          "prefer_plus=%u\n",
          from, first_bad, target, g_rbx.hold_coalesce_n, parked ? 1 : 0, prefer_plus);
  // The deferred fields are cleared before the run is scheduled, so that a correction arriving
  // during it begins a fresh record. The peer is told the same first tick that is scheduled here,
  // which keeps both sides on one range; send_begin stays silent when this side follows.
  g_rbx.hold_rereplay_pending = 0;
  g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
  g_rbc.tip_extend_from_tick = from;
  send_begin(prefer_plus, target, corr, begin_flags(true));
  schedule_episode_rereplay(prefer_plus);
  raise_hold_window(target);
  g_rbx.hold_quiet_t0_ms = 0;
  return 1;
}

// A hold with a deferred re-replay has a tip that does not yet contain the correction, so the
// re-replay runs first and the commit waits for its verification. Only a hold with nothing
// deferred is finalized here.
void rb_tip_hold_commit() {
  if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold();
}

// Avoids reloading a snapshot when the machine already is in the audited state of this tick. It
// needs the same tick, an equal core digest, and a live tick that has not moved past the point
// right after it. On 0 nothing was changed, and the caller has to load as usual.
extern "C" int psx_netplay_rb_tip_extend_keep_live(uint32_t tick) {
  RbCoreState& c = g_rbc;
  CPUState* cpu = rb_cpu();
  if (!c.rb || !cpu || !c.audit_valid || c.audit_sim != tick) return 0;
  const uint32_t core = netplay_core_digest(cpu);
  if (core != c.audit_core) return 0;
  const uint32_t sim = rb_sim();
  if (!(sim == tick + 1 || (sim == tick && !c.needs_advance))) return 0;
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  if (pc && c.snaps && c.bound && c.b.bios_checksum && c.b.entry_pc) {
    // The snapshot needs a program counter from which it can resume. It is set in a copy, so the
    // running CPU keeps its own. A failed save does not stop the shortcut, but then
    // auth_snap_through is not raised.
    CPUState copy = *cpu;
    copy.pc = pc;
    if (netplay_snap_ring_save(c.snaps, tick, &copy, *c.b.bios_checksum, *c.b.entry_pc)) {
      note_good_bb_pc(pc);
      if (tick > c.auth_snap_through) c.auth_snap_through = tick;
    }
  }
  c.pending_load_valid = 0;
  c.tip_extend_rereplay = 0;
  c.pending_resume_valid = 0;
  c.episode_snap_applied = 1;
  rb_clear_post_state();
  vnet_rb_set_phase(c.rb, VNET_RB_REPLAY);
  fprintf(stderr, "tarnwheel: rb tip-extend KEEP-LIVE tick=%u core=%08x target=%u (skip stale ring reload)\n", tick,
          core, vnet_rb_get_target_tick(c.rb));
  arm_rereplay_after_load(tick);
  return 1;
}

// ---- From the verify steps

namespace {

// How far the confirmed frontier must lead the tip before a chain pays off. The default follows
// the input delay: delay 10 gives 9, while a delay below 8 or none gives 6. An environment
// variable can replace it within 1 to 64.
uint32_t min_ahead() {
  const int32_t d = g_rbc.bound && g_rbc.b.input_delay ? *g_rbc.b.input_delay : 0;
  return rb_verify_env_u32("PSX_RB_CHAIN_MIN_AHEAD", 1, 64, d >= 8 ? uint32_t(d - 1) : 6u);
}

}  // namespace

namespace {

// Commits the verified tip and returns to live play without leaving a hold behind. An active
// episode is passed through the tip hold and finalized at once, so that it is committed in the
// usual way; without one only the agreement is recorded.
void exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm_suppress) {
  fprintf(stderr, "tarnwheel: rb ownership Live tip=%u frontier=%u (%s) — no TipHold\n", tip, frontier, reason);
  rb_media_heal_conclude(tip);
  // Done before the hold is finalized, because finalizing may apply a stashed BEGIN, and one of
  // the finished epoch would reopen it.
  if (g_rbc.rb) rb_discard_stashed_begin_of(vnet_rb_get_epoch_id(g_rbc.rb));
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  if (rb_phase() == VNET_RB_TIP_HOLD) {
    finalize_tip_hold();
  } else if (rb_active()) {
    enter_tip_hold(tip);
    if (rb_phase() == VNET_RB_TIP_HOLD) finalize_tip_hold();
  } else {
    rb_agree_on(tip, tip);
    psx_netplay_timesync_on_episode_boundary();
  }
  if (arm_suppress) {
    const uint32_t T = rb_verify_env_u32("PSX_RB_CHAIN_SUPPRESS_TICKS", 0, 256, 48);
    const uint32_t M = rb_verify_env_u32("PSX_RB_CHAIN_SUPPRESS_MS", 0, 5000, 800);
    // Two limits hold back the next chain: with the defaults, tip 200 blocks it until tip 248 and
    // also for 800 ms. A setting of 0 switches that limit off. As 0 also marks an unset time, an
    // end time of 0 is stored as 1.
    g_rbx.chain_suppress_until_tip = T ? tip + T : 0;
    const uint64_t until = rb_now_ms() + M;
    g_rbx.chain_suppress_until_ms = M ? (until ? until : 1) : 0;
    fprintf(stderr, "tarnwheel: rb ownership chain suppress until tip=%u +%ums (from tip=%u)\n",
            g_rbx.chain_suppress_until_tip, M, tip);
  }
}

}  // namespace

// With a single seat this is the local one itself. With more, seat 0 gets 1 and every other seat
// gets 0.
int rb_other_seat() {
  const int ls = rb_local_seat();
  if (rb_seats() <= 1) return ls < 0 ? 0 : ls;
  return ls == 0 ? 1 : 0;
}

// Called with the machine at the tip. It pins that state, takes the digests, sends the POST and
// moves to the verify phase. The pin comes first, because a match may start a chain hop that loads
// exactly this state.
extern "C" void psx_netplay_rb_enter_verify_at_tip(uint32_t tip) {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !rb) return;
  if (!pin_baseline_from_cpu(tip)) fprintf(stderr, "tarnwheel: rb verify tip pin FAILED tip=%u\n", tip);
  g_rbw.post_av = netplay_av_digest();
  const uint32_t cd = netplay_cdrom_digest();
  CPUState* cpu = rb_cpu();
  if (cpu) {
    log_cpu_digest_split(cpu, "post");
    uint32_t parts[6], sio[5];
    netplay_core_digest_parts(cpu, parts);
    netplay_sio_digest_parts(sio);
    g_rbw.post_digest = parts[5];
    fprintf(stderr,
            "tarnwheel: rb post parts core=%08x aux=%08x (wire dig_m=%08x) dig=%08x | cpu=%08x clk=%08x tim=%08x "
            "ram=%08x dirty=%08x spad=%08x dma=%08x sio=%08x sioP=%08x/%08x/%08x/%08x/%08x\n",
            parts[5], netplay_aux_digest(), parts[5], netplay_master_digest(cpu), parts[0], parts[1], parts[2],
            parts[3], parts[4], netplay_spad_digest(), netplay_dma_digest(), netplay_sio_digest(), sio[0], sio[1],
            sio[2], sio[3], sio[4]);
  } else {
    g_rbw.post_digest = 0;
  }
  g_rbw.post_target = tip;
  // A POST the peer sent while this side still replayed counts only for the
  // tip it names (the target may have risen since).
  if (g_rbw.peer_post_ok && g_rbw.peer_post_tip != tip) g_rbw.peer_post_ok = 0;
  vnet_rb_set_phase(rb, VNET_RB_VERIFY);
  const uint64_t n = rb_now_ms();
  g_rbw.verify_wait_ms = n ? n : 1;
  vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), tip, g_rbw.post_digest, g_rbw.post_av, 1);
  g_rbw.local_post_sent = 1;
  fprintf(stderr, "tarnwheel: rb post sent tip=%u dig_m=%08x av=%08x cd=%08x (peer_ok=%d)\n", tip, g_rbw.post_digest,
          g_rbw.post_av, cd, g_rbw.peer_post_ok);
  // Must remain the last step: the comparison can commit, abort or begin another episode, after
  // which the fields written above may belong to a different one.
  if (g_rbw.peer_post_ok) rb_post_compare();
}

// Compares the core digest first, then av. Both reasons begin with "post ", by which
// abort_episode_realign recognises them: it prints the diagnosis, applies no cooldown and resets
// the mismatch streak. The engine is told of the divergence while the episode still exists.
void rb_post_compare() {
  char reason[128];
  if (g_rbw.post_digest != g_rbw.peer_post_digest) {
    snprintf(reason, sizeof reason, "post core diverge local=%08x peer=%08x", g_rbw.post_digest,
             g_rbw.peer_post_digest);
  } else if (g_rbw.post_av != g_rbw.peer_post_av) {
    snprintf(reason, sizeof reason, "post av diverge local=%08x peer=%08x", g_rbw.post_av, g_rbw.peer_post_av);
  } else {
    ownership_on_post_match(vnet_rb_get_target_tick(g_rbc.rb));
    return;
  }
  vnet_rb_on_post_diverge(g_rbc.rb);
  abort_episode_realign(reason);
}

// Decides what follows a verified tip: back to live play, a quiet hold, or a chain hop that lets
// the replay catch up with confirmed input. Light and heal episodes are sorted out first, then a
// short lead, then suppression and the budget; only what passes all of them becomes a hop.
void ownership_on_post_match(uint32_t tip) {
  if (!g_rbc.rb) return;
  const uint32_t frontier = psx_netplay_rb_confirmed_frontier(tip + 1);
  // A light episode only brought this side up to a peer that was ahead: it
  // goes back to live play, never into a chain.
  if (rb_peer_ahead_light()) {
    rb_clear_peer_ahead_light();
    fprintf(stderr, "tarnwheel: rb peer-ahead light tip=%u frontier=%u → Live (no ownership chain)\n", tip, frontier);
    exit_to_live(tip, frontier, "peer-ahead light", true);
    return;
  }
  if (rb_media_heal_to_live(tip, frontier)) {
    exit_to_live(tip, frontier, "post-FMV heal KF", true);
    return;
  }
  const uint32_t ahead = min_ahead();
  // With tip 200 and a minimum of 6, a frontier from 201 to 206 goes to live play, 200 or less
  // goes to the hold, and from 207 a chain is considered.
  if (tip + ahead >= frontier) {
    if (tip < frontier) {
      fprintf(stderr, "tarnwheel: rb ownership final tip=%u frontier=%u min_ahead=%u → Live (confirmed ahead)\n", tip,
              frontier, ahead);
      exit_to_live(tip, frontier, "final confirmed ahead", true);
      return;
    }
    fprintf(stderr, "tarnwheel: rb ownership final tip=%u frontier=%u min_ahead=%u → tip-hold\n", tip, frontier, ahead);
    g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    rb_discard_stashed_begin_of(vnet_rb_get_epoch_id(g_rbc.rb));
    enter_tip_hold(tip);
    if (rb_phase() == VNET_RB_TIP_HOLD) g_rbx.stat_holds++;
    return;
  }
  const bool media = psx_netplay_rb_media_now() != 0;
  // Defaults are 2 hops and 48 ticks, or 1 and 8 while media plays. Setting the hops to 0 removes
  // that limit. The ticks are measured from the first tip of the chain, so the span is 0 before
  // the first hop.
  const uint32_t max_hops = rb_verify_env_u32("PSX_RB_CHAIN_MAX_HOPS", 0, 64, media ? 1 : 2);
  const uint32_t max_ticks = rb_verify_env_u32("PSX_RB_CHAIN_MAX_TICKS", 1, 512, media ? 8 : 48);
  const uint32_t origin = g_rbx.chain_origin_tip;
  const uint32_t span = origin && origin <= tip ? tip - origin : 0;
  bool suppressed = false;
  // A limit that has passed is cleared when it is seen. Either one alone suppresses the chain, and
  // the exit below does not arm them again, so repeated matches cannot prolong the pause for ever.
  if (g_rbx.chain_suppress_until_tip) {
    if (tip < g_rbx.chain_suppress_until_tip) suppressed = true;
    else g_rbx.chain_suppress_until_tip = 0;
  }
  if (!suppressed && g_rbx.chain_suppress_until_ms) {
    const uint64_t n = rb_now_ms();
    if (n < g_rbx.chain_suppress_until_ms) suppressed = true;
    else g_rbx.chain_suppress_until_ms = 0;
  }
  if (suppressed) {
    fprintf(stderr, "tarnwheel: rb ownership chain SUPPRESS tip=%u frontier=%u min_ahead=%u (until_tip=%u) → Live\n",
            tip, frontier, ahead, g_rbx.chain_suppress_until_tip);
    exit_to_live(tip, frontier, "chain suppress", false);
    return;
  }
  if ((max_hops && g_rbx.chain_hops >= max_hops) || (origin && span >= max_ticks)) {
    fprintf(stderr,
            "tarnwheel: rb ownership chain BUDGET tip=%u frontier=%u hops=%u span=%u (max_hops=%u max_ticks=%u) → "
            "Live\n",
            tip, frontier, g_rbx.chain_hops, span, max_hops, max_ticks);
    exit_to_live(tip, frontier, "chain budget", true);
    return;
  }
  // Chain hop: commit this tip, then the next episode starts from it.
  VNetRollback* rb = g_rbc.rb;
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t load = vnet_rb_get_load_tick(rb);
  rb_agree_on(tip, load < tip ? load : tip);
  g_rbx.last_commit_epoch = epoch;
  rb_discard_stashed_begin_of(epoch);
  VNetSession* s = rb_session();
  // Tells the peer that this epoch is committed, sent three times so that one lost message does
  // not matter. The tip travels in the field that holds the load tick in a BEGIN.
  if (s && tip)
    for (int i = 0; i < 3; i++) vnet_session_send_rb_sync(s, epoch, 0, tip, 0, 0, 3, 0);
  // The pin made at verify already holds this tip and is used again. Only if it is gone is the CPU
  // pinned anew; should that fail, the next begin needs a ring snapshot at the tip.
  if (rb_pin_holds(tip)) {
    if (tip > g_rbc.auth_snap_through) g_rbc.auth_snap_through = tip;
    fprintf(stderr, "tarnwheel: rb ownership chain keep verify pin tip=%u bytes=%zu\n", tip, g_rbc.pin_size);
  } else if (!pin_baseline_from_cpu(tip)) {
    fprintf(stderr, "tarnwheel: rb ownership chain tip=%u — CPU pin FAILED (skip-snap disabled)\n", tip);
  }
  rb_reset_after_commit();
  g_rbc.ownership_skip_snap = rb_pin_holds(tip) ? 1 : 0;
  if (!g_rbx.chain_origin_tip) g_rbx.chain_origin_tip = tip;
  g_rbx.chain_hops++;
  g_rbx.stat_chains++;
  g_rbx.stat_commits++;
  const int ls = rb_local_seat();
  // Only seat 0 begins the hop. The others wait for its BEGIN, which may have arrived while they
  // were still verifying, so the stash is tried at once. The discard above removed only BEGINs of
  // the finished epoch.
  if (ls != 0) {
    fprintf(stderr, "tarnwheel: rb ownership chain tip=%u frontier=%u — wait FOLLOW (slot %d; skip-snap pin=%d hop=%u)\n",
            tip, frontier, ls, g_rbc.ownership_skip_snap, g_rbx.chain_hops);
    apply_stashed_begin();
    return;
  }
  g_rbx.chain = 1;
  g_rbx.chain_frontier = frontier;
  // The frontier lies above the tip here, so this is tip+1, and begin_rewind loads the tick below
  // it, which is the tip just committed.
  const uint32_t mm = tip + 1 < frontier ? tip + 1 : frontier;
  fprintf(stderr,
          "tarnwheel: rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up — no TipHold; skip-snap "
          "pin=%d hop=%u)\n",
          tip, frontier, mm, g_rbc.ownership_skip_snap, g_rbx.chain_hops);
  if (!psx_netplay_rb_begin_rewind(mm, rb_other_seat())) {
    fprintf(stderr, "tarnwheel: rb ownership chain FAILED tip=%u frontier=%u — tip-hold\n", tip, frontier);
    g_rbc.ownership_skip_snap = 0;
    g_rbx.catchup_cap = 0;
    g_rbx.chain = 0;
    // The episode is gone; the verified tip is already agreed, so there is
    // nothing left to hold.
  }
  // The chain flag is meant for this one begin. Left set, it would let an unrelated later begin
  // pass the cooldown and force its load.
  g_rbx.chain = 0;
}
