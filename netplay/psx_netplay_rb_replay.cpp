// Rollback episodes, from the sealed inputs to the tip: the baseline
// handshake (both peers load the same snapshot and prove it with three
// digests, then a ready exchange starts both replays together), replay
// admission and the end of each replayed frame, the peer's RESOLVED tick,
// the confirmed frontier, the boot digest-0 gate and the frame-commit
// divergence hooks. The agreed watermark itself and the peer-resolved gate
// live below, with the load choice (psx_netplay_rb_load_tick.cpp).
//
// State: the per-episode handshake in g_rbw, the peer-resolved fields of
// g_rbc and g_rbx and the boot gate in g_rbx (see psx_netplay_rb_state.h).
// Invariants: a replay starts only after equal baselines and, unless the tip
// is light, the peer's ready answer; the peer's resolved tick only rises; a
// clock that went back never fires a timeout.
#include <stdio.h>
#include <string.h>

#include "core/psx_scheduler.h"
#include "netplay/netplay_input_hist.h"
#include "netplay/netplay_state_digest.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"
#include "netplay/psx_netplay_sched.h"

namespace {

// Carries a rollback episode from a loaded snapshot to its target tick, mostly through polled
// steps that return early until their condition holds. Admission loads the snapshot, sends the
// local baseline and tries to enter the replay; an arriving peer baseline retries the last two
// steps, so either side may be the one that waits. Starting the replay arms its first tick, and
// finishing a frame arms the next or hands the last one to verification. The flag needs_advance
// marks a tick that may run: admission tests it and finishing clears it. Separate helpers report
// confirmed input, compare the tick-0 digests and judge commit mismatches.
constexpr uint64_t kBurstGapMs = 40;
constexpr int kBurst = 8;

bool live() { return g_rbc.bound && rb_session() && g_rbc.rb; }
bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }

// A burst may go when none went yet or 40 ms passed (or the clock went back).
bool burst_due() {
  // Zero means that no burst was sent yet, which is why send_burst stores 1 when the clock itself
  // reads 0.
  if (!g_rbw.last_burst_ms) return true;
  const uint64_t n = rb_now_ms();
  // With the last burst at 1000, a reading of 1039 is too early, 1040 is due, and 990 is due at
  // once.
  return n < g_rbw.last_burst_ms || n - g_rbw.last_burst_ms >= kBurstGapMs;
}

// Repeats one identical message so that a lost copy is covered by another. The digests come from
// g_rbw and are not taken again, so a resend made during the replay still describes the loaded
// snapshot. Plain and ready bursts share one rate-limit clock.
void send_burst(int count, uint32_t ready) {
  VNetRollback* rb = g_rbc.rb;
  for (int i = 0; i < count; i++)
    vnet_session_send_rb_baseline(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_load_tick(rb),
                                  g_rbw.local_bl_core, ready, g_rbw.local_bl_av, g_rbw.local_bl_aux);
  const uint64_t n = rb_now_ms();
  g_rbw.last_burst_ms = n ? n : 1;
}

void log_rexmit(uint32_t ready) {
  if (g_rbw.bl_rexmit_logged) return;
  g_rbw.bl_rexmit_logged = 1;
  fprintf(stderr, "tarnwheel: rb baseline rexmit load=%u dig=%08x ready=%d\n", vnet_rb_get_load_tick(g_rbc.rb),
          g_rbw.local_bl_core, int(ready));
}

// The follower's ready answer (also the leader's GO): the first burst of the
// episode is not rate-limited.
void send_ready_burst() {
  // This flag does more than limit the log: while it is clear the burst skips burst_due, so
  // clearing it during an episode would let another unlimited burst out.
  if (!g_rbw.ready_ack_logged) {
    g_rbw.ready_ack_logged = 1;
    send_burst(kBurst, 1);
    if (vnet_rb_is_from_peer_notify(g_rbc.rb))
      fprintf(stderr, "tarnwheel: rb baseline ready-ACK sent load=%u (burst=%d)\n", vnet_rb_get_load_tick(g_rbc.rb),
              kBurst);
    g_rbw.local_bl_ready_sent = 1;
    return;
  }
  if (!burst_due()) return;
  log_rexmit(1);
  send_burst(kBurst, 1);
  g_rbw.local_bl_ready_sent = 1;
}

// Ten round trips, held between 4000 and 12000 ms: an average of 100 gives 1000 and is raised to
// 4000, 600 gives 6000, and 2000 gives 20000 and is cut to 12000. The product is formed in 64 bits
// so that a huge average cannot wrap to a short budget.
uint32_t ready_budget_ms() {
  const uint32_t r = g_rbc.rtt_ema_ms;
  if (r < 4) return 4000;
  const uint64_t b = uint64_t(r) * 10;
  return b < 4000 ? 4000 : b > 12000 ? 12000 : uint32_t(b);
}

// Leaves the baseline phase for the replay; the caller must already have compared the digests and
// settled the ready exchange, since neither is tested here.
void start_replay() {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  const uint32_t L = vnet_rb_get_load_tick(rb), T = vnet_rb_get_target_tick(rb);
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, L);
  vnet_rb_set_phase(rb, VNET_RB_REPLAY);
  // These fields belong to the verification of this replay. A peer_post_ok left set would stop the
  // seal resends and the leader's repeated GO in psx_netplay_rb_maybe_send_baseline.
  g_rbw.local_post_sent = 0;
  g_rbw.peer_post_ok = 0;
  g_rbw.post_rexmit_logged = 0;
  g_rbw.replay_started = 1;
  const int follower = vnet_rb_is_from_peer_notify(rb) ? 1 : 0;
  // With load and target both 100 there is no tick to run: the session is set to 100, nothing is
  // armed, and the episode goes on to verification.
  if (T < L + 1) {
    vnet_session_set_sim_tick(s, L);
    g_rbc.needs_advance = 0;
    fprintf(stderr, "tarnwheel: rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)\n", L,
            g_rbc.pending_resume_valid, g_rbw.peer_bl_ready, follower);
    // A pending resume must be flushed before the tip can be verified, so in that case only a flag
    // is left behind.
    if (!g_rbc.pending_resume_valid) {
      psx_netplay_rb_enter_verify_at_tip(L);
    } else {
      g_rbc.empty_span_verify_pending = 1;
      fprintf(stderr, "tarnwheel: rb empty span defer verify (flush_resume will POST)\n");
    }
    return;
  }
  // The snapshot already holds the result of L, so the replay begins one tick later: load 100 and
  // target 103 run 101, 102 and 103.
  vnet_session_set_sim_tick(s, L + 1);
  g_rbc.replay_progress_ms = rb_now_ms();
  arm_replay_tick(L + 1);
  fprintf(stderr, "tarnwheel: rb replay %u..%u (first_arm=%u resume_pending=%d peer_ready=%d follower=%d hc_primed_after=%u)\n",
          L + 1, T, L + 1, g_rbc.pending_resume_valid, g_rbw.peer_bl_ready, follower, L);
}

bool peer_seat_rows_complete() { return vnet_rb_all_peer_seal_rows_complete(g_rbc.rb); }

}  // namespace

// ---- Baseline handshake

void enter_awaiting_baseline() {
  VNetRollback* rb = g_rbc.rb;
  // Only a freshly begun episode passes. A second call finds the phase changed and cannot wipe a
  // handshake under way.
  if (!rb || vnet_rb_get_phase(rb) != VNET_RB_BEGUN) return;
  vnet_rb_set_phase(rb, VNET_RB_AWAIT_BASELINE);
  // Clearing this makes the next send take new digests; the old ones describe the state of another
  // episode.
  g_rbw.local_bl_sent = 0;
  g_rbw.local_bl_core = 0;
  g_rbw.local_bl_ready_sent = 0;
  // Together with pending_load_valid below, this holds back the baseline until the snapshot has
  // been loaded.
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
  // Must stay last: a stashed message sets the peer's fields and runs the send and replay checks,
  // which rely on the values reset above.
  apply_stashed_baseline();
}

// Made to be polled: each call sends what the present state asks for, first sealed inputs, then
// BEGIN, then a baseline with or without the ready flag. Nothing goes out before the snapshot is
// applied, because the digests have to describe the loaded state.
extern "C" void psx_netplay_rb_maybe_send_baseline(void) {
  VNetRollback* rb = g_rbc.rb;
  CPUState* cpu = rb_cpu();
  if (!live() || !cpu || !g_rbc.episode_snap_applied || g_rbc.pending_load_valid) return;
  // The peer cannot start its replay without these rows and may have lost them, so they are
  // repeated every 40 ms until peer_post_ok is set.
  if (active() && vnet_rb_inputs_sealed(rb) && !g_rbw.peer_post_ok) {
    const uint64_t n = rb_now_ms();
    if (!g_rbw.last_seal_rexmit_ms || n < g_rbw.last_seal_rexmit_ms || n - g_rbw.last_seal_rexmit_ms >= kBurstGapMs) {
      // The first export is not a resend, so the log waits until an earlier send time exists.
      if (g_rbw.last_seal_rexmit_ms && !g_rbw.seal_rexmit_logged) {
        g_rbw.seal_rexmit_logged = 1;
        fprintf(stderr, "tarnwheel: rb seal rexmit base=%u span=%u\n", vnet_rb_get_seal_base_tick(rb),
                vnet_rb_get_seal_span(rb));
      }
      export_local_seals();
      g_rbw.last_seal_rexmit_ms = n ? n : 1;
    }
  }
  maybe_rexmit_begin();
  // The digests are taken once, before any replayed tick can change the machine, because
  // maybe_enter_replay refuses to go on until local_bl_sent is set.
  if (!g_rbw.local_bl_sent) {
    uint32_t parts[6];
    netplay_core_digest_parts(cpu, parts);
    // Only the last part is compared with the peer; the other five go to the log, where they help
    // to narrow down a mismatch.
    g_rbw.local_bl_core = parts[5];
    g_rbw.local_bl_av = netplay_av_digest();
    g_rbw.local_bl_aux = netplay_baseline_ext_digest();
    g_rbw.local_bl_sent = 1;
    const uint64_t n = rb_now_ms();
    // Starts the clock for the ready timeouts and the seal-wait message. Zero means unset, so a
    // clock reading of 0 is stored as 1.
    g_rbw.bl_handshake_ms = n ? n : 1;
    g_rbw.last_burst_ms = 0;
    const bool light = vnet_rb_recommend_light_tip(rb);
    const int count = light ? 1 : kBurst;
    send_burst(count, 0);
    uint32_t sio[5];
    netplay_sio_digest_parts(sio);
    fprintf(stderr,
            "tarnwheel: rb baseline sent load=%u core=%08x av=%08x ext=%08x cd=%08x (burst=%d light=%u) parts cpu=%08x "
            "clk=%08x tim=%08x ram=%08x dirty=%08x spu=%08x mdec=%08x aux=%08x spad=%08x dma=%08x sio=%08x "
            "sioP=%08x/%08x/%08x/%08x/%08x\n",
            vnet_rb_get_load_tick(rb), g_rbw.local_bl_core, g_rbw.local_bl_av, g_rbw.local_bl_aux,
            netplay_cdrom_digest(), count, light ? 1u : 0u, parts[0], parts[1], parts[2], parts[3], parts[4],
            netplay_spu_digest(), netplay_mdec_digest(), netplay_aux_digest(), netplay_spad_digest(),
            netplay_dma_digest(), netplay_sio_digest(), sio[0], sio[1], sio[2], sio[3], sio[4]);
    return;
  }
  const uint32_t ph = phase();
  // Without the peer's digests there is nothing to compare, so both roles repeat the plain
  // baseline here.
  if (!g_rbw.peer_bl_ok) {
    if (!g_rbw.wait_peer_bl_logged) {
      g_rbw.wait_peer_bl_logged = 1;
      fprintf(stderr, "tarnwheel: rb waiting peer baseline (local core=%08x)\n", g_rbw.local_bl_core);
    }
    if (!burst_due()) return;
    log_rexmit(0);
    send_burst(kBurst, 0);
    return;
  }
  if (vnet_rb_is_from_peer_notify(rb)) {
    // A follower goes on answering during the replay, since its last ready burst may have been
    // lost while the leader still waits. In other phases one that has already answered stays
    // quiet.
    if (g_rbw.local_bl_ready_sent && ph != VNET_RB_AWAIT_BASELINE && ph != VNET_RB_REPLAY) return;
    // Only after the baselines matched: a ready answer promises equal states.
    if (!g_rbw.bl_matched) return;
    send_ready_burst();
    return;
  }
  if (g_rbw.peer_bl_ready) {
    // The leader repeats its GO from the baseline phase through verification, so a follower that
    // missed it can still start. The range test depends on the numeric order of the phases.
    if (g_rbw.peer_post_ok || ph < VNET_RB_AWAIT_BASELINE || ph > VNET_RB_VERIFY) return;
    if (!g_rbw.bl_matched) return;
    send_ready_burst();
    return;
  }
  // The leader has the follower's baseline but no ready answer yet. It repeats its digests with
  // the flag clear, so the follower cannot take them for a GO.
  if (!burst_due()) return;
  log_rexmit(0);
  send_burst(kBurst, 0);
}

// Stores the peer's half of the handshake and retries both steps at once instead of waiting for
// the next poll. Epoch and load serve only the log here, so the caller must already have matched
// the message to the current episode.
void accept_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t flags, uint32_t av, uint32_t aux) {
  g_rbw.peer_bl_ok = 1;
  g_rbw.peer_bl_core = core;
  g_rbw.peer_bl_av = av;
  g_rbw.peer_bl_aux = aux;
  // Ready only goes from 0 to 1 here: a plain copy that arrives late cannot take back an answer
  // already given.
  if ((flags & 1) && !g_rbw.peer_bl_ready) {
    fprintf(stderr, "tarnwheel: rb peer baseline ready-ACK received load=%u\n", load);
    g_rbw.peer_bl_ready = 1;
  }
  const uint32_t m[6] = {epoch, load, core, flags, av, aux};
  // Bursts deliver up to eight equal copies, so only a message that differs from the last one
  // logged is printed.
  if (!g_rbw.logged_bl_valid || memcmp(m, g_rbw.logged_bl, sizeof m) != 0) {
    memcpy(g_rbw.logged_bl, m, sizeof m);
    g_rbw.logged_bl_valid = 1;
    fprintf(stderr,
            "tarnwheel: rb peer baseline epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u (local_applied=%d "
            "phase=%d)\n",
            epoch, load, core, av, aux, flags & 1, g_rbc.episode_snap_applied, int(phase()));
  }
  // Sending comes first because maybe_enter_replay returns at once while local_bl_sent is clear.
  psx_netplay_rb_maybe_send_baseline();
  maybe_enter_replay();
}

void apply_stashed_baseline() {
  if (!active()) return;
  // The words are epoch, load tick, core digest, flags, av digest and aux digest, in that order.
  uint32_t m[6];
  if (!rb_take_stashed_baseline(vnet_rb_get_epoch_id(g_rbc.rb), m)) return;
  fprintf(stderr, "tarnwheel: rb baseline unstash epoch=%u dig=%08x ready=%u\n", m[0], m[2], m[3] & 1);
  accept_peer_baseline(m[0], m[1], m[2], m[3], m[4], m[5]);
}

// A peer that never answers with a baseline (it dropped or refused the
// BEGIN and its refusal was lost) would hold this side in the baseline
// phase for good: the ready budget runs from the local baseline as well.
static void baseline_wait_timeout() {
  // Covers only the case where no peer baseline has arrived; once one has, the ready timeouts in
  // maybe_enter_replay take over.
  if (g_rbw.peer_bl_ok || !g_rbw.local_bl_sent || !g_rbw.bl_handshake_ms || phase() != VNET_RB_AWAIT_BASELINE) return;
  const uint32_t budget = ready_budget_ms();
  if (rb_now_ms() < g_rbw.bl_handshake_ms || rb_since(g_rbw.bl_handshake_ms) < budget) return;
  const bool follower = vnet_rb_is_from_peer_notify(g_rbc.rb);
  if (!g_rbw.ready_timeout_logged) {
    g_rbw.ready_timeout_logged = 1;
    fprintf(stderr, "tarnwheel: rb ready timeout — abort (%s) waited=%ums budget=%u\n",
            follower ? "no initiator GO" : "no peer ready-ACK", unsigned(rb_since(g_rbw.bl_handshake_ms)), budget);
  }
  abort_episode_realign(follower ? "ready timeout (initiator never sent GO)" : "ready timeout (peer never ACK'd baseline)");
}

// A chain of gates: both baselines present, peer input rows complete, digests equal, ready
// exchange settled. A gate that is not met either returns, to be tried again on a later call, or
// aborts the episode.
void maybe_enter_replay() {
  VNetRollback* rb = g_rbc.rb;
  // Runs before the next test because that test returns while the peer's baseline is missing, and
  // the timeout would never be reached. It may abort the episode, so active() is asked again
  // afterwards.
  if (live() && active() && g_rbc.episode_snap_applied) baseline_wait_timeout();
  if (!live() || !active() || !g_rbc.episode_snap_applied || !g_rbw.local_bl_sent || !g_rbw.peer_bl_ok) return;
  const uint32_t ph = phase();
  if (ph == VNET_RB_REPLAY || ph > VNET_RB_VERIFY) return;
  // Digests are not even compared until the other seats' sealed rows are complete, so a state
  // mismatch is reported only after that wait.
  if (!peer_seat_rows_complete()) {
    if (!g_rbw.seal_wait_logged && g_rbw.bl_handshake_ms && rb_since(g_rbw.bl_handshake_ms) >= 500) {
      g_rbw.seal_wait_logged = 1;
      char suffix[64] = "";
      size_t len = 0;
      const int ls = rb_local_seat();
      // The loop stops before an entry could be cut. An entry such as " slot1=1" takes eight
      // characters, so with one-digit seats the length grows to 48, which is still allowed, and
      // then to 56, which ends the list after seven seats.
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
  // Unequal digests end the episode at once. Waiting would not help, because the local ones are
  // not taken again within an episode.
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
  // From here on psx_netplay_rb_maybe_send_baseline may send ready answers too.
  g_rbw.bl_matched = 1;
  g_rbc.episode_load_tick = vnet_rb_get_load_tick(rb);
  const uint32_t budget = ready_budget_ms();
  // A light tip treats the peer as ready and saves the round trip. It still sends its own answer,
  // because the peer may not have judged the tip light and could be waiting for it.
  if (vnet_rb_recommend_light_tip(rb)) {
    g_rbw.peer_bl_ready = 1;
    send_ready_burst();
    fprintf(stderr, "tarnwheel: rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)\n",
            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb));
    start_replay();
    return;
  }
  // The follower answers first and then waits for the leader's GO, while the leader waits for that
  // answer. The leader therefore starts first, and the follower starts when the GO reaches it.
  if (vnet_rb_is_from_peer_notify(rb)) {
    send_ready_burst();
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
    if (burst_due()) send_burst(kBurst, 0);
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
  // The GO leaves before the local replay begins, because the follower is held until it arrives.
  send_ready_burst();
  start_replay();
}

// ---- Replay admission and frame finish

extern "C" int psx_netplay_rb_try_admit(void) {
  // Returns 1 only when a replay tick may run now. A 0 covers both no episode and an episode that
  // is still waiting, so it does not tell the caller which of the two holds.
  RbCoreState& c = g_rbc;
  CPUState* cpu = rb_cpu();
  // A load that realigns live play comes before everything else, even an active episode. The call
  // returns 0 whether or not the load succeeded, so the frame is judged anew on the next call.
  if (c.live_realign_pending && c.pending_load_valid) {
    try_apply_pending_load(cpu);
    return 0;
  }
  if (c.pending_load_valid && !active()) {
    try_apply_pending_load(cpu);
    return 0;
  }
  if (!rb_session() || !active() || c.pending_resume_valid) return 0;
  const uint32_t ph = phase();
  if (ph == VNET_RB_BEGUN) return 0;
  // Load, send and entry are tried in one call, so a handshake that completes here can admit the
  // first tick without another poll. The phase is read again because maybe_enter_replay may have
  // changed it.
  if (ph == VNET_RB_AWAIT_BASELINE) {
    if (c.pending_load_valid) try_apply_pending_load(cpu);
    psx_netplay_rb_maybe_send_baseline();
    maybe_enter_replay();
    return phase() == VNET_RB_REPLAY && c.needs_advance && !c.pending_resume_valid ? 1 : 0;
  }
  if (ph != VNET_RB_REPLAY) return 0;
  if (c.pending_load_valid && !c.episode_snap_applied) {
    try_apply_pending_load(cpu);
    return c.needs_advance && !c.pending_resume_valid ? 1 : 0;
  }
  // A tick armed earlier stays admissible until psx_netplay_rb_finish_frame clears the flag.
  // Resetting the log flag lets a later stall be reported again.
  if (c.needs_advance) {
    g_rbw.try_admit_stall_logged = 0;
    return 1;
  }
  const uint32_t sim = rb_sim();
  const uint32_t target = vnet_rb_get_target_tick(c.rb);
  if (sim > target) {
    if (!g_rbw.try_admit_stall_logged) {
      g_rbw.try_admit_stall_logged = 1;
      fprintf(stderr, "tarnwheel: rb try_admit stall sim=%u > target=%u (phase=Replay)\n", sim, target);
    }
    return 0;
  }
  // Picks up a tick that could not be armed when the previous one finished because its input rows
  // had not arrived.
  if (rb_arm_rows_ready(sim)) {
    arm_replay_tick(sim);
    return 1;
  }
  return 0;
}

extern "C" void psx_netplay_rb_finish_frame(void) {
  RbCoreState& c = g_rbc;
  VNetSession* s = rb_session();
  // The needs_advance test makes a second call for the same tick do nothing, so the session cannot
  // advance twice.
  if (!s || !c.rb || phase() != VNET_RB_REPLAY || !c.needs_advance) return;
  psx_scheduler_top_level_resume_clear();
  const uint32_t sim = vnet_session_sim_tick(s);
  c.replay_progress_ms = rb_now_ms();
  const uint32_t target = vnet_rb_get_target_tick(c.rb);
  fprintf(stderr, "tarnwheel: rb finish_frame sim=%u target=%u\n", sim, target);
  log_resim_tick_audit(sim, "fin");
  // The snapshot is requested and polled before the session advances, while the machine still
  // holds the result of this tick.
  psx_netplay_rb_request_snap(sim);
  CPUState* cpu = rb_cpu();
  if (cpu && c.snaps) psx_netplay_rb_poll(cpu, pick_snap_resume_pc(cpu, 0));
  vnet_session_advance(s);
  // Cleared before the next tick is considered; otherwise a tick still waiting for its input rows
  // would look admitted.
  c.needs_advance = 0;
  psx_netplay_rb_ownership_step();
  // The target is read again because the ownership step may have moved it; the value read earlier
  // serves only if the engine is gone.
  const uint32_t t2 = c.rb ? vnet_rb_get_target_tick(c.rb) : target;
  if (sim >= t2) {
    psx_netplay_rb_enter_verify_at_tip(sim);
    return;
  }
  if (phase() == VNET_RB_REPLAY && sim + 1 <= t2) {
    // The session moves to the next tick even when its rows are missing, since
    // psx_netplay_rb_try_admit arms whatever tick the session stands on. With target 103,
    // finishing 102 leads here and finishing 103 goes to verification.
    vnet_session_set_sim_tick(s, sim + 1);
    if (rb_arm_rows_ready(sim + 1)) arm_replay_tick(sim + 1);
  }
}

// ---- The peer's RESOLVED tick

void apply_peer_resolved(uint32_t t) {
  if (!g_rbc.rb || !t) return;
  if (t > g_rbc.peer_resolved_through) {
    g_rbc.peer_resolved_through = t;
    // A higher tick is fresh progress by the peer, so an expired or running gate wait is dropped
    // and starts over when next needed.
    g_rbx.peer_gate_expired = 0;
    g_rbx.peer_gate_wait_t0_ms = 0;
    g_rbx.past_frontier_sticky = 0;
  }
  vnet_rb_set_peer_convergence(g_rbc.rb, t);
  // A peer that has resolved the tip has agreed to it, so this stands in for its POST. With
  // post_target 200, a tick of 200 or 205 ends verification and 199 does not.
  if (active() && phase() == VNET_RB_VERIFY && g_rbw.local_post_sent && t >= g_rbw.post_target) {
    fprintf(stderr, "tarnwheel: rb verify accept peer RESOLVED tip=%u (local_post=%u — POST may have been lost)\n",
            g_rbw.post_target, g_rbw.post_target);
    enter_tip_hold(g_rbw.post_target);
  }
}

// ---- Confirmed frontier

extern "C" uint32_t psx_netplay_rb_confirmed_frontier(uint32_t from) {
  // Finds the end of the unbroken run from the given tick in which each seat has real input. From
  // 50, with seat 1 missing at 54, the answer is 53; if 50 itself is missing it is 49. From 0 the
  // answer 0 is ambiguous: tick 0 may or may not be confirmed.
  uint32_t last = from ? from - 1 : 0;
  RbeInputHistory* h = g_rbc.bound ? g_rbc.b.history : nullptr;
  if (!h) return last;
  int32_t n = g_rbc.b.seats ? *g_rbc.b.seats : 2;
  if (n <= 0) n = 2;
  // Looks at no more than 128 ticks, so 50 ends at 177, and stops at the largest tick rather than
  // wrapping.
  const uint32_t end = from > UINT32_MAX - 127 ? UINT32_MAX : from + 127;
  for (uint32_t a = from;; a++) {
    for (int32_t seat = 0; seat < n; seat++) {
      RbeInputFrame row{};
      // Either source can confirm a seat: the host's row first, then the history. A row that is
      // present but invented is only a guess and does not count.
      if (rb_session() && host_get_input_row(nullptr, unsigned(seat), a, &row) && row.present && !row.invented)
        continue;
      if (rbe_ih_get(h, seat, a, &row) && row.present && !row.invented) continue;
      return last;
    }
    last = a;
    if (a == end || a == UINT32_MAX) return last;
  }
}

extern "C" uint32_t psx_netplay_rb_confirmed_remaining(void) {
  VNetSession* s = rb_session();
  if (!s || !g_rbc.rb) return 0;
  if (!vnet_rb_is_active(g_rbc.rb) && !psx_netplay_rb_is_resimulating()) return 0;
  const uint32_t sim = vnet_session_sim_tick(s);
  // At the largest tick, sim + 1 would wrap to 0 and the search would begin at the wrong end.
  if (sim == UINT32_MAX) return 0;
  const uint32_t f = psx_netplay_rb_confirmed_frontier(sim + 1);
  const uint32_t r = f > sim ? f - sim : 0;
  if (!vnet_rb_is_active(g_rbc.rb)) return r;
  const uint32_t target = vnet_rb_get_target_tick(g_rbc.rb);
  if (sim >= target) return 0;
  // The replay must not count ticks beyond its target: at tick 100 with input confirmed through
  // 106 and target 104 the answer is 4, and with no active episode it is 6.
  return target - sim < r ? target - sim : r;
}

// ---- Boot digest-0 gate

extern "C" void psx_netplay_rb_boot_dig0_note_local(uint32_t core) {
  g_rbx.dig0_local = core;
  // Validity has its own flag because a digest may itself be 0.
  g_rbx.dig0_local_valid = 1;
}

// Once synced this side passes the gate and never asks again, but its
// digest may have been lost on the way: a peer still sending its own tick-0
// digest is still waiting, so each of those is answered (at most every
// 100 ms) until the peer goes quiet.
extern "C" void psx_netplay_rb_boot_dig0_note_peer(uint32_t core) {
  g_rbx.dig0_peer = core;
  g_rbx.dig0_peer_valid = 1;
  // Before the sync the gate does the resending, so an answer is sent from here only afterwards.
  VNetSession* s = g_rbx.dig0_synced ? rb_session() : nullptr;
  if (!s) return;
  const uint64_t n = rb_now_ms();
  if (g_rbx.dig0_last_rexmit_ms && n >= g_rbx.dig0_last_rexmit_ms && n - g_rbx.dig0_last_rexmit_ms < 100) return;
  vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
  g_rbx.dig0_last_rexmit_ms = n ? n : 1;
}

// Returns 1 while the boot must be held and 0 when it may go on. Without a binding, a hash
// confirmation or a snapshot ring there is nothing to gate, and it lets the boot pass.
extern "C" int psx_netplay_rb_boot_dig0_gate(void) {
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (g_rbx.dig0_synced || !g_rbc.bound || !hc || !g_rbc.snaps) return 0;
  if (!g_rbx.dig0_local_valid) {
    uint32_t d = 0;
    // If no digest was noted directly, the one the hash confirmation holds for tick 0 is used and
    // kept.
    if (rbe_hc_local_digest(hc, 0, &d)) {
      g_rbx.dig0_local = d;
      g_rbx.dig0_local_valid = 1;
    } else {
      if (!g_rbx.dig0_wait_local_logged) fprintf(stderr, "tarnwheel: rb boot dig0 wait — local dig0 not published\n");
      g_rbx.dig0_wait_local_logged = 1;
      return 1;
    }
  }
  VNetSession* s = rb_session();
  const uint64_t n = rb_now_ms();
  const bool resend_due = !g_rbx.dig0_last_rexmit_ms || n < g_rbx.dig0_last_rexmit_ms || n - g_rbx.dig0_last_rexmit_ms >= 100;
  uint32_t peer = g_rbx.dig0_peer;
  bool have_peer = g_rbx.dig0_peer_valid != 0;
  // A digest noted directly from the peer comes before the hash confirmation's own record.
  if (!have_peer) have_peer = rbe_hc_peer_digest(hc, 0, &peer);
  if (!have_peer) {
    if (!g_rbx.dig0_wait_peer_logged)
      fprintf(stderr, "tarnwheel: rb boot dig0 wait — peer dig0 missing (rexmit local=%08x)\n", g_rbx.dig0_local);
    g_rbx.dig0_wait_peer_logged = 1;
    if (s && resend_due) {
      vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
      g_rbx.dig0_last_rexmit_ms = n ? n : 1;
    }
    return 1;
  }
  if (peer == g_rbx.dig0_local) {
    g_rbx.dig0_mismatch_logged = g_rbx.dig0_wait_local_logged = g_rbx.dig0_wait_peer_logged = 0;
    // Clearing the time lets psx_netplay_rb_boot_dig0_note_peer answer the first late digest at
    // once instead of waiting out the 100 ms.
    g_rbx.dig0_last_rexmit_ms = 0;
    // One more send, regardless of the rate limit, because the peer may not have this side's
    // digest yet and this side now stops polling.
    if (s) vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
    g_rbx.dig0_synced = 1;
    fprintf(stderr, "tarnwheel: rb boot dig0 synced core=%08x\n", g_rbx.dig0_local);
    return 0;
  }
  // A mismatch keeps the gate closed for as long as the digests differ, with the local one still
  // repeated so that the peer sees the difference too.
  if (s && (!g_rbx.dig0_last_rexmit_ms || n < g_rbx.dig0_last_rexmit_ms || n - g_rbx.dig0_last_rexmit_ms > 99)) {
    vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
    g_rbx.dig0_last_rexmit_ms = n ? n : 1;
  }
  if (!g_rbx.dig0_mismatch_logged)
    fprintf(stderr, "tarnwheel: rb boot dig0 MISMATCH local=%08x peer=%08x (hold; rematch BIOS backend / HLE plan?)\n",
            g_rbx.dig0_local, peer);
  g_rbx.dig0_mismatch_logged = 1;
  return 1;
}

// ---- Frame-commit divergence hooks

extern "C" int psx_netplay_rb_ignore_peer_frame_commit(uint32_t sim, uint32_t peer) {
  // Returns 1 for a peer digest that cannot be judged yet after a tip extension. With a prime tick
  // of 200, tick 200 is judged normally, while 201 is ignored if the local digest is missing or
  // different; an equal one is still accepted. A prime tick of 0 means no extension.
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  const uint32_t prime = g_rbc.tip_extend_prime_tick;
  if (!prime || !hc || !active()) return 0;
  const uint32_t ph = phase();
  if (ph != VNET_RB_REPLAY && ph != VNET_RB_VERIFY) return 0;
  if (sim <= prime) return 0;
  uint32_t local = 0;
  return !rbe_hc_local_digest(hc, sim, &local) || local != peer ? 1 : 0;
}

// Returns 1 when the mismatch was dealt with here, either tolerated or answered with an abort, and
// 0 when it is left to the caller.
extern "C" int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local, uint32_t peer) {
  if (!active()) return 0;
  const uint32_t ph = phase();
  // An episode still sealing or loading will replay every tick past its
  // load tick: a mismatch there is the wrong guess it is about to undo, not
  // a divergence. The replay primes the comparison again after the load.
  if ((ph == VNET_RB_BEGUN || ph == VNET_RB_AWAIT_BASELINE) && sim > vnet_rb_get_load_tick(g_rbc.rb)) return 1;
  if (ph != VNET_RB_REPLAY && ph != VNET_RB_VERIFY) return 0;
  if (psx_netplay_rb_ignore_peer_frame_commit(sim, peer)) return 0;
  // Ticks before the load tick are not touched by this episode: with load 100, a mismatch at 99
  // goes back to the caller, while one at 100 aborts.
  if (sim < vnet_rb_get_load_tick(g_rbc.rb)) return 0;
  char reason[128];
  snprintf(reason, sizeof reason, "resim core diverge sim=%u local=%08x peer=%08x", sim, local, peer);
  fprintf(stderr, "tarnwheel: rb ABORT — %s (no false POST commit)\n", reason);
  vnet_rb_on_post_diverge(g_rbc.rb);
  abort_episode_realign(reason);
  return 1;
}
