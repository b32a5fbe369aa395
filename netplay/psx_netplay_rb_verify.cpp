// Rollback episodes at the tip: verify (both peers POST digests of their
// state at the target tick), the ownership decision after a match (commit
// at once, hold at the tip for late corrections, or chain another episode
// from the verified tip toward the confirmed frontier), the ownership step
// that raises the target while replaying, and the tip hold with its release
// step, commit and dense-snapshot FIFO.
//
// State: the POST fields of g_rbw (per episode), the hold, chain and
// suppression fields of g_rbx. Invariants: a commit always advertises the
// committed tick and resets the engine to idle; every tip-hold field is
// cleared by each commit; only seat 0 begins a chain hop; a peer's POST
// (kept from the replay when it came early) is compared only at the tip it
// names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "netplay/netplay_input_hist.h"
#include "netplay/netplay_state_digest.h"
#include "host/netplay_calls.h"
#include "netplay/psx_netplay.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_media.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"
#include "netplay/psx_netplay_sched.h"

namespace {

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }
// A pin counts only when flag, data, size and exact tick all agree. enter_tip_hold and the chain
// hop test this to keep the pin that verify took rather than taking it again.
bool pin_holds(uint32_t t) { return g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_size && g_rbc.pin_tick == t; }

// A whole decimal in lo..hi read at every use, else the fallback.
uint32_t env_u32(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback) {
  const char* v = getenv(name);
  // The first character must be a digit, so an empty value, a sign or a leading space selects the
  // fallback.
  if (!v || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  // Trailing text such as "12ms" leaves *end non-zero and gives the fallback, as does a number
  // outside lo..hi. Out-of-range values are not clamped.
  if (*end || n < long(lo) || n > long(hi)) return fallback;
  return uint32_t(n);
}

// How far the frontier must lead the tip before a chain is considered. An input delay of 10 gives
// 9, while a delay below 8, or none bound, gives 6. The environment value replaces either one.
uint32_t min_ahead() {
  const int32_t d = g_rbc.bound && g_rbc.b.input_delay ? *g_rbc.b.input_delay : 0;
  return env_u32("PSX_RB_CHAIN_MIN_AHEAD", 1, 64, d >= 8 ? uint32_t(d - 1) : 6u);
}

// Picks the seat an episode corrects when no slot was named. Seat 0 gets 1 and every other seat,
// or no seat, gets 0. With one seat it returns the local seat itself, or 0 if there is none.
int other_seat() {
  const int ls = rb_local_seat();
  if (rb_seats() <= 1) return ls < 0 ? 0 : ls;
  return ls == 0 ? 1 : 0;
}

// This drops the peer's POST as well as the local one, so call it only when digests for the old
// tip no longer matter. A zero verify_wait_ms means no wait is being timed.
void clear_post_state() {
  g_rbw.post_target = g_rbw.post_digest = g_rbw.post_av = 0;
  g_rbw.local_post_sent = g_rbw.peer_post_ok = 0;
  g_rbw.peer_post_digest = g_rbw.peer_post_av = g_rbw.peer_post_tip = 0;
  g_rbw.post_rexmit_logged = 0;
  g_rbw.verify_wait_ms = 0;
}

// Besides the hold timers this forgets a deferred re-replay and the extension base. Whoever needs
// hold_rereplay_from must read it first, as finalize_tip_hold does for its clamp. Chain and
// suppression fields are left alone.
void clear_hold_fields() {
  g_rbx.hold_until = 0;
  g_rbx.hold_enter_ms = g_rbx.hold_quiet_t0_ms = 0;
  g_rbx.hold_block_quiet = 0;
  g_rbx.hold_coalesce_n = 0;
  g_rbx.hold_rereplay_pending = 0;
  g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
  g_rbx.hold_logged_tip = 0;
  g_rbc.tip_extend_rereplay = 0;
  g_rbc.tip_extend_prime_tick = 0;
  g_rbc.tip_extend_from_tick = 0;
}

// Only a stashed BEGIN of the ended epoch goes. One for another epoch survives, so a following
// seat can still apply it after a chain hop.
void discard_stashed_begin_of(uint32_t epoch) {
  if (g_rbx.stash_begin_valid && g_rbx.stash_begin_epoch == epoch) g_rbx.stash_begin_valid = 0;
}

// The bookkeeping shared by every commit: the watermark moves to the tick,
// hash confirmation restarts after it and the peer learns it.
void agree_on(uint32_t tick, uint32_t lo) {
  // lo is the low end of the agreed span, within which the dense FIFO refuses to drop snapshots. A
  // chain hop passes its load tick, and the other commits pass the tick itself, a span of one.
  g_rbc.episode_count++;
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = tick;
  g_rbc.agreed_span_lo = lo;
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, tick);
  advertise_agreed_resolved(tick);
}

// The engine reset ends the episode, so callers read epoch, load tick and target before calling
// this. The pin is not freed here: a chain hop starts from it, and finalize_tip_hold frees it
// separately.
void reset_after_commit() {
  vnet_rb_session_reset(g_rbc.rb);
  clear_hold_fields();
  g_rbc.needs_advance = 0;
  g_rbc.episode_snap_applied = 0;
  g_rbc.empty_span_verify_pending = 0;
  rb_clear_episode_wire_state();
  // An agreed commit ends every fork and divergence history.
  g_rbc.bl_fork_cap = 0;
  g_rbc.fork_streak = g_rbc.fork_streak_tick = 0;
  g_rbc.resim_diverge_streak = g_rbc.resim_diverge_tick = 0;
  rb_set_nack_floor(0);
}

// Ends the episode without waiting in a hold. An active episode still passes through
// enter_tip_hold and is finalized at once, so the peer gets the same messages as from a real hold.
// With no active episode only the agreement is recorded.
void exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm_suppress) {
  fprintf(stderr, "tarnwheel: rb ownership Live tip=%u frontier=%u (%s) — no TipHold\n", tip, frontier, reason);
  rb_media_heal_conclude(tip);
  if (g_rbc.rb) discard_stashed_begin_of(vnet_rb_get_epoch_id(g_rbc.rb));
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  if (phase() == VNET_RB_TIP_HOLD) {
    finalize_tip_hold();
  } else if (active()) {
    enter_tip_hold(tip);
    if (phase() == VNET_RB_TIP_HOLD) finalize_tip_hold();
  } else {
    agree_on(tip, tip);
    psx_netplay_timesync_on_episode_boundary();
  }
  if (arm_suppress) {
    const uint32_t T = env_u32("PSX_RB_CHAIN_SUPPRESS_TICKS", 0, 256, 48);
    const uint32_t M = env_u32("PSX_RB_CHAIN_SUPPRESS_MS", 0, 5000, 800);
    // Zero switches this limit off. With the default of 48, a tip of 1000 suppresses chains until
    // a verified tip reaches 1048.
    g_rbx.chain_suppress_until_tip = T ? tip + T : 0;
    const uint64_t until = rb_now_ms() + M;
    // Zero also means off here, so a deadline that happens to compute to 0 is stored as 1.
    g_rbx.chain_suppress_until_ms = M ? (until ? until : 1) : 0;
    fprintf(stderr, "tarnwheel: rb ownership chain suppress until tip=%u +%ums (from tip=%u)\n",
            g_rbx.chain_suppress_until_tip, M, tip);
  }
}

// The button word a seat sent for a tick, -1 when none arrived.
int peek_buttons(int seat, uint32_t tick) {
  VNetSession* s = rb_session();
  if (!s) return -1;
  // Session input is looked up by wire tick, so the simulation tick has to be mapped first.
  const uint32_t w = np_sched_wire_for_sim(tick);
  VNetInputFrame f{};
  const bool ok = seat == rb_local_seat() ? vnet_session_peek_input(s, seat, w, &f)
                                          : vnet_session_peek_remote_input(s, seat, w, &f);
  // Both button bytes must be present before they are read, so a shorter frame counts as not
  // arrived.
  if (!ok || !f.valid || f.length < 2) return -1;
  // The low byte comes first: payload bytes FF, BF give 0xBFFF.
  return int(uint32_t(f.payload[0]) | (uint32_t(f.payload[1]) << 8));
}

// The confirmed history row's buttons, else the wire's; -1 when neither.
int seat_buttons_at(int seat, uint32_t tick) {
  RbeInputHistory* h = g_rbc.bound ? g_rbc.b.history : nullptr;
  RbeInputFrame row{};
  // A row marked invented is passed over in favour of the wire, so a guess never counts as what
  // the seat pressed.
  if (h && rbe_ih_get(h, seat, tick, &row) && row.present && !row.invented) return row.buttons;
  return peek_buttons(seat, tick);
}

// Returns 1 when a remote seat that holds something at the tick is already known to change its
// buttons within the runway. With through=100 and a runway of 6 it looks at ticks 101 to 106. Any
// different word counts, a further press as well as a release.
int wire_pending_release(uint32_t through) {
  const uint32_t runway = psx_netplay_rb_tip_runway();
  if (!g_rbc.rb || !through || !runway) return 0;
  const int ls = rb_local_seat();
  for (int seat = 0; seat < int(rb_seats()); seat++) {
    if (seat == ls) continue;
    const int at = seat_buttons_at(seat, through);
    // A word of 0xFFFF means nothing is pressed, so there is nothing to release. An unknown word
    // is skipped too.
    if (at < 0 || at == 0xFFFF) continue;
    for (uint32_t t = through + 1; t <= through + runway; t++) {
      const int b = peek_buttons(seat, t);
      // The scan stops at the first tick that has not arrived, so a change beyond a gap is not
      // reported.
      if (b < 0) break;
      if (b != at) return 1;
    }
  }
  return 0;
}

// This may not end the hold: a pending deferred re-replay is flushed first and sends the episode
// back to replaying. Only without one is the hold finalized. Callers should return afterwards,
// since the phase may have changed.
void commit_hold() { rb_tip_hold_commit(); }

// The label and n only explain the decision in the log. Whichever limit fired, the action is the
// same commit_hold.
void cap_commit(const char* label, uint32_t n, uint32_t through, int held, int pending, int hl, int hr,
                uint32_t remote_tip, uint32_t sim) {
  fprintf(stderr,
          "tarnwheel: rb tip-hold %s CAP %u — commit through=%u held=%d pending=%d held_local=%d held_remote=%d "
          "remote_tip=%u sim=%u\n",
          label, n, through, held, pending, hl, hr, remote_tip, sim);
  commit_hold();
}

}  // namespace

// Lets the extension code discard digests that describe the old tip once the target or its inputs
// change.
void rb_clear_post_state() { clear_post_state(); }

// ---- Verify at the tip

extern "C" void psx_netplay_rb_enter_verify_at_tip(uint32_t tip) {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !rb) return;
  // A failed pin does not stop the verify. The commit paths test pin_holds and try to pin again.
  if (!pin_baseline_from_cpu(tip)) fprintf(stderr, "tarnwheel: rb verify tip pin FAILED tip=%u\n", tip);
  g_rbw.post_av = netplay_av_digest();
  const uint32_t cd = netplay_cdrom_digest();
  CPUState* cpu = rb_cpu();
  if (cpu) {
    uint32_t parts[6], sio[5];
    netplay_core_digest_parts(cpu, parts);
    netplay_sio_digest_parts(sio);
    // Only this core digest and the av digest are sent and compared. The other parts are printed
    // so that the logs of both sides show which piece of state differs.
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
  // Zero means no wait is running, so a clock reading of 0 is stored as 1. enter_tip_hold later
  // measures the round trip from this time.
  g_rbw.verify_wait_ms = n ? n : 1;
  vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), tip, g_rbw.post_digest, g_rbw.post_av, 1);
  g_rbw.local_post_sent = 1;
  fprintf(stderr, "tarnwheel: rb post sent tip=%u dig_m=%08x av=%08x cd=%08x (peer_ok=%d)\n", tip, g_rbw.post_digest,
          g_rbw.post_av, cd, g_rbw.peer_post_ok);
  // When the peer's POST for this tip came first, both halves are present and the result is
  // decided here, possibly ending the episode before this call returns.
  if (g_rbw.peer_post_ok) rb_post_compare();
}

// Needs both POSTs for the same tip. The core digest is tested first, so when both digests differ
// the reason names the core. A match goes on to the ownership decision, and a difference aborts
// the episode and realigns.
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

// ---- Ownership

void ownership_on_post_match(uint32_t tip) {
  // The cases are tried in a fixed order: peer-ahead light, media heal, frontier too close,
  // suppression, budget, and only then a chain hop. Each earlier case returns, so the hop code may
  // assume the frontier leads the tip by more than min_ahead.
  if (!g_rbc.rb) return;
  const uint32_t frontier = psx_netplay_rb_confirmed_frontier(tip + 1);
  // A light episode only brought this side up to a peer that was ahead: it
  // goes back to live play, never into a chain.
  if (rb_peer_ahead_light()) {
    // The flag is cleared before leaving so that the next matching episode is not taken for a
    // light one.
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
  // With tip=100 and ahead=6, a frontier up to 106 ends here and 107 goes on to the chain checks.
  if (tip + ahead >= frontier) {
    // Confirmed input just past the tip, 101 to 106 in that example, goes straight to live play.
    // With a frontier at or below the tip the episode is held for late corrections.
    if (tip < frontier) {
      fprintf(stderr, "tarnwheel: rb ownership final tip=%u frontier=%u min_ahead=%u → Live (confirmed ahead)\n", tip,
              frontier, ahead);
      exit_to_live(tip, frontier, "final confirmed ahead", true);
      return;
    }
    fprintf(stderr, "tarnwheel: rb ownership final tip=%u frontier=%u min_ahead=%u → tip-hold\n", tip, frontier, ahead);
    g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
    discard_stashed_begin_of(vnet_rb_get_epoch_id(g_rbc.rb));
    enter_tip_hold(tip);
    // The engine can refuse the hold, so it is counted only if the phase really changed.
    if (phase() == VNET_RB_TIP_HOLD) g_rbx.stat_holds++;
    return;
  }
  const bool media = psx_netplay_rb_media_now() != 0;
  // The defaults are tighter while media plays: 1 hop and 8 ticks instead of 2 hops and 48 ticks.
  const uint32_t max_hops = env_u32("PSX_RB_CHAIN_MAX_HOPS", 0, 64, media ? 1 : 2);
  const uint32_t max_ticks = env_u32("PSX_RB_CHAIN_MAX_TICKS", 1, 512, media ? 8 : 48);
  const uint32_t origin = g_rbx.chain_origin_tip;
  // An origin of 0 means no chain has begun, which gives a span of 0. With origin=100 and tip=130
  // the span is 30.
  const uint32_t span = origin && origin <= tip ? tip - origin : 0;
  bool suppressed = false;
  // Two independent limits, one in ticks and one in time, and either alone blocks a chain. Each is
  // zeroed once it is found expired, but the time limit is not looked at while the tick limit
  // still holds.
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
    // Suppression is not armed again here. Otherwise each match inside the window would push its
    // end further out.
    exit_to_live(tip, frontier, "chain suppress", false);
    return;
  }
  // max_hops=0 removes the hop limit, but the tick limit still applies once a chain has an origin.
  // With the default of 2, the match after the second hop leaves for live play.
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
  // Epoch and load tick are read now because reset_after_commit clears the engine's episode.
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t load = vnet_rb_get_load_tick(rb);
  // Taking the smaller of load and tip keeps the agreed span from running backwards.
  agree_on(tip, load < tip ? load : tip);
  g_rbx.last_commit_epoch = epoch;
  discard_stashed_begin_of(epoch);
  VNetSession* s = rb_session();
  if (s && tip)
    for (int i = 0; i < 3; i++) vnet_session_send_rb_sync(s, epoch, 0, tip, 0, 0, 3, 0);
  // The verify step normally pinned this very tick, so that pin is kept and only the authoritative
  // watermark is raised, never lowered.
  if (pin_holds(tip)) {
    if (tip > g_rbc.auth_snap_through) g_rbc.auth_snap_through = tip;
    fprintf(stderr, "tarnwheel: rb ownership chain keep verify pin tip=%u bytes=%zu\n", tip, g_rbc.pin_size);
  } else if (!pin_baseline_from_cpu(tip)) {
    fprintf(stderr, "tarnwheel: rb ownership chain tip=%u — CPU pin FAILED (skip-snap disabled)\n", tip);
  }
  reset_after_commit();
  // Set after the reset, and only if the pin really holds this tip, because the next episode would
  // otherwise skip its snapshot with nothing to start from.
  g_rbc.ownership_skip_snap = pin_holds(tip) ? 1 : 0;
  // The origin is set on the first hop and kept on later ones, so the tick budget covers the whole
  // chain and not just the last hop.
  if (!g_rbx.chain_origin_tip) g_rbx.chain_origin_tip = tip;
  g_rbx.chain_hops++;
  g_rbx.stat_chains++;
  g_rbx.stat_commits++;
  const int ls = rb_local_seat();
  // A non-zero seat never begins the hop itself, which keeps both sides from opening competing
  // episodes. If the leader's BEGIN came early and was stashed, it is applied now.
  if (ls != 0) {
    fprintf(stderr, "tarnwheel: rb ownership chain tip=%u frontier=%u — wait FOLLOW (slot %d; skip-snap pin=%d hop=%u)\n",
            tip, frontier, ls, g_rbc.ownership_skip_snap, g_rbx.chain_hops);
    apply_stashed_begin();
    return;
  }
  // The chain mark is up only while begin_rewind runs. It is cleared on success and on failure, so
  // a later ordinary rewind is not taken for a hop.
  g_rbx.chain = 1;
  g_rbx.chain_frontier = frontier;
  // The next episode starts right after the committed tip: tip=100 and frontier=120 give
  // mismatch=101.
  const uint32_t mm = tip + 1 < frontier ? tip + 1 : frontier;
  fprintf(stderr,
          "tarnwheel: rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up — no TipHold; skip-snap "
          "pin=%d hop=%u)\n",
          tip, frontier, mm, g_rbc.ownership_skip_snap, g_rbx.chain_hops);
  if (!psx_netplay_rb_begin_rewind(mm, other_seat())) {
    fprintf(stderr, "tarnwheel: rb ownership chain FAILED tip=%u frontier=%u — tip-hold\n", tip, frontier);
    // The permission to skip the snapshot belonged to the hop that failed, so it must not reach a
    // later episode.
    g_rbc.ownership_skip_snap = 0;
    g_rbx.catchup_cap = 0;
    g_rbx.chain = 0;
    // The episode is gone; the verified tip is already agreed, so there is
    // nothing left to hold.
  }
  g_rbx.chain = 0;
}

// While an episode is replaying, this lifts its target toward newly confirmed input, so that one
// episode covers ticks that would otherwise need another hop. It does nothing when the frontier is
// not past both the simulation and the target.
extern "C" void psx_netplay_rb_ownership_step(void) {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !active() || phase() != VNET_RB_REPLAY) return;
  const uint32_t sim = vnet_session_sim_tick(s);
  const uint32_t target = vnet_rb_get_target_tick(rb);
  const uint32_t frontier = psx_netplay_rb_confirmed_frontier(sim + 1);
  if ((sim > target ? sim : target) >= frontier) return;
  // The target stays within 23 ticks of the seal base. With base=100 and frontier=140 it stops at
  // 123, and with frontier=110 it stops at 110.
  uint32_t want = vnet_rb_get_seal_base_tick(rb) + 23;
  if (frontier < want) want = frontier;
  // A catch-up cap of zero means there is none.
  if (g_rbx.catchup_cap && g_rbx.catchup_cap < want) want = g_rbx.catchup_cap;
  if (target >= want) return;
  const int seat = other_seat();
  RbeInputHistory* h = g_rbc.b.history;
  const int ls = rb_local_seat();
  for (uint32_t t = target + 1; h && t <= want; t++) {
    VNetInputFrame f{};
    const uint32_t w = np_sched_wire_for_sim(t);
    const bool ok = seat == ls ? vnet_session_peek_input(s, seat, w, &f) : vnet_session_peek_remote_input(s, seat, w, &f);
    // Decoding needs at least 8 payload bytes. A missing or short frame leaves that tick's history
    // row untouched, and the loop goes on with later ticks.
    if (!ok || !f.valid || f.length < 8) continue;
    const PsxNetPad pad = netplay_decode_pad(&f);
    RbeInputFrame row{};
    netplay_ih_pad_to_frame(&pad, t, 0, &row);
    // Received inputs go into the history before the extension below refreshes and signs rows, so
    // the order of these two steps matters.
    rbe_ih_promote(h, seat, &row);
  }
  if (ls >= 0 && ls != seat) host_prefresh_seal_range(ls, target + 1, want);
  if (vnet_rb_can_extend_target(rb, want)) {
    fprintf(stderr, "tarnwheel: rb ownership extend sim=%u target %u→%u frontier=%u\n", sim, target, want, frontier);
    // The new target is passed as the mismatch. As long as it lies at or past the current
    // simulation tick, the extension only raises the target and asks for no re-replay.
    psx_netplay_rb_tip_extend(want, seat);
  } else {
    // Nothing is changed here. The episode finishes at its old target, and the match there can
    // start a chain hop.
    fprintf(stderr,
            "tarnwheel: rb ownership extend blocked sim=%u target=%u want=%u frontier=%u (chunk Verify will chain)\n",
            sim, target, want, frontier);
  }
}

// ---- Tip hold

void enter_tip_hold(uint32_t tip) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb) return;
  const uint32_t post_target = g_rbw.post_target, post_dig = g_rbw.post_digest, post_av = g_rbw.post_av;
  const int post_sent = g_rbw.local_post_sent;
  const uint64_t post_ms = g_rbw.verify_wait_ms;
  // Entering a hold ends a chain, so its budget starts afresh with the next one.
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  // If the engine refuses, nothing has been agreed or announced yet. Callers therefore check the
  // phase before they finalize.
  if (!vnet_rb_enter_tip_hold(rb)) return;
  psx_netplay_timesync_on_episode_boundary();
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = tip;
  // The agreed span reaches back to the episode's load tick, so the dense FIFO keeps the snapshots
  // of everything just replayed.
  g_rbc.agreed_span_lo = g_rbc.episode_load_tick;
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, tip);
  vnet_rb_set_peer_convergence(rb, tip);
  VNetSession* s = rb_session();
  uint32_t base = tip;
  if (s) {
    // The messages are repeated to survive loss. The POST goes out again too, because the peer may
    // still be waiting in verify for it after this side has moved on.
    for (int i = 0; i < 8; i++) {
      vnet_session_send_rb_resolved(s, tip);
      if (post_sent)
        vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), post_target ? post_target : tip, post_dig, post_av, 1);
    }
    if (tip > g_rbx.local_advertised_through) g_rbx.local_advertised_through = tip;
    const uint64_t n = rb_now_ms();
    g_rbx.resolved_hb_last_ms = n ? n : 1;
    const uint32_t sim = vnet_session_sim_tick(s);
    // The window counts from whichever is later, tip or simulation: tip=100, sim=103 and a runway
    // of 6 give hold_until=109.
    if (sim > base) base = sim;
  }
  // This must precede the next lines, since it zeroes the window and the entry time they set.
  clear_hold_fields();
  g_rbx.hold_until = base + psx_netplay_rb_tip_runway();
  const uint64_t n = rb_now_ms();
  g_rbx.hold_enter_ms = n ? n : 1;
  g_rbc.needs_advance = 0;
  if (pin_holds(tip)) {
    if (tip > g_rbc.auth_snap_through) g_rbc.auth_snap_through = tip;
    fprintf(stderr, "tarnwheel: rb tip-hold keep verify pin tip=%u bytes=%zu\n", tip, g_rbc.pin_size);
  } else if (!pin_baseline_from_cpu(tip)) {
    fprintf(stderr, "tarnwheel: rb tip-hold pin FAILED tip=%u — flush may SNAP-STALE\n", tip);
  }
  // The time from sending the POST to entering the hold serves as a round-trip estimate, but only
  // while the current estimate is below 4 ms and the measured time lies within 4 to 2000 ms.
  if (post_sent && post_ms && g_rbc.rtt_ema_ms < 4 && n >= post_ms) {
    const uint64_t d = n - post_ms;
    if (d >= 4 && d <= 2000) g_rbc.rtt_ema_ms = uint32_t(d);
  }
  // Cleared last, because the digests and the wait time were needed for the resends and the
  // estimate above.
  clear_post_state();
  g_rbc.tip_extend_prime_tick = 0;
  fprintf(stderr, "tarnwheel: rb tip-hold through=%u until=%u invent_slack=%u\n", tip, g_rbx.hold_until,
          psx_netplay_rb_tip_hold_invent_slack());
}

// Ends the hold for good: agree, announce, reset the engine, free the pin. In any other phase it
// does nothing. It does not run a deferred re-replay; rb_tip_hold_commit tries that first.
void finalize_tip_hold() {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || phase() != VNET_RB_TIP_HOLD) return;
  uint32_t tick = vnet_rb_get_target_tick(rb);
  // Ticks past the base of a deferred re-replay were not verified with the corrected input. With
  // target=108 and a base of 100 the commit happens at 100. The abandon path sets these same
  // fields to choose its commit tick.
  if (g_rbx.hold_rereplay_pending && g_rbx.hold_rereplay_from && g_rbx.hold_rereplay_from < tick) {
    fprintf(stderr, "tarnwheel: rb tip-hold commit clamp %u→%u (deferred extension dropped)\n", tick,
            g_rbx.hold_rereplay_from);
    tick = g_rbx.hold_rereplay_from;
  }
  agree_on(tick, tick);
  fprintf(stderr, "tarnwheel: rb episode commit through=%u (tip-hold)\n", tick);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  g_rbx.last_commit_epoch = epoch;
  discard_stashed_begin_of(epoch);
  VNetSession* s = rb_session();
  if (s && tick)
    for (int i = 0; i < 3; i++) vnet_session_send_rb_sync(s, epoch, 0, tick, 0, 0, 3, 0);
  reset_after_commit();
  rb_pin_free();
  g_rbx.stat_commits++;
  const uint64_t n = rb_now_ms();
  g_rbc.post_tip_hold_holdoff_t0_ms = n ? n : 1;
  psx_netplay_timesync_on_episode_boundary();
}

// Decides whether the hold goes on or commits. A peer that already committed is handled first,
// then the limits on elapsed time, then the quiet check. Branches that commit return at once, as
// the phase may no longer be a hold.
void tip_hold_release_step() {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !rb || phase() != VNET_RB_TIP_HOLD) return;
  if (maybe_abandon_tip_extend()) return;
  const uint32_t sim = vnet_session_sim_tick(s);
  const uint32_t through = vnet_rb_get_target_tick(rb);
  const uint64_t now = rb_now_ms();
  const uint64_t elapsed = g_rbx.hold_enter_ms && now >= g_rbx.hold_enter_ms ? now - g_rbx.hold_enter_ms : 0;
  const int ls = rb_local_seat();
  uint16_t live = 0xFFFF;
  // 0xFFFF means no button is down, so a failed read and an idle pad both count as not held.
  const int held_local = psx_netplay_live_pad_buttons(&live) && live != 0xFFFF ? 1 : 0;
  int held_remote = 0;
  for (int seat = 0; seat < int(rb_seats()); seat++) {
    if (seat == ls) continue;
    const int b = seat_buttons_at(seat, through);
    if (b >= 0 && b != 0xFFFF) held_remote = 1;
  }
  const int held = held_local || held_remote;
  int pending = wire_pending_release(through);
  // The block set from outside lifts itself once no button is held and no change is on the way.
  // Until then it counts as pending in the next line.
  if (!held && g_rbx.hold_block_quiet && !pending) g_rbx.hold_block_quiet = 0;
  if (!pending) pending = g_rbx.hold_block_quiet;
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  const uint32_t remote_tip = st.remote_high_tick;
  const bool peer_ahead = through < remote_tip;

  if (g_rbx.hold_enter_ms) {
    // Thrash cap.
    if (!pending && !held && !g_rbx.hold_block_quiet && !peer_ahead && g_rbx.hold_coalesce_n > 1) {
      // Several extensions were merged and nothing else is going on, so the hold ends from 100 ms
      // instead of letting more extensions stretch it.
      if (elapsed > 99) {
        fprintf(stderr, "tarnwheel: rb tip-hold THRASH CAP %u ms (coalesce_n=%u) — commit through=%u\n", 100u,
                g_rbx.hold_coalesce_n, through);
        commit_hold();
        return;
      }
    } else if (elapsed >= 250) {
      // Z is the longest wait in milliseconds: 500 if only a remote seat holds a button, otherwise
      // 2000. A peer at least 8 ticks ahead shortens it to 400.
      uint32_t Z = held_local ? 2000 : held_remote ? 500 : 2000;
      if (peer_ahead && remote_tip >= through + 8) Z = 400;
      const char* peer_label;
      uint32_t peer_n;
      // These names and numbers are only for the log line. They do not influence when the commit
      // happens.
      if (elapsed < 2000) {
        peer_label = "DEFER-PEER";
        peer_n = 400;
      } else if (Z == 2000) {
        peer_label = "ABSOLUTE";
        peer_n = 2000;
      } else {
        peer_label = remote_tip < through + 8 ? "REMOTE-HELD" : "PEER-AHEAD";
        peer_n = Z;
      }
      const char* safe_label = elapsed < 2000 ? "SAFETY" : "ABSOLUTE";
      uint32_t safe_n = elapsed < 2000 ? 250 : 2000;
      if ((elapsed < 1999 ? elapsed : 1999) >= Z) {
        safe_label = "REMOTE-HELD";
        safe_n = Z;
      }
      // With the peer more than 24 ticks ahead the hold commits even with buttons held. The one
      // exception is a pending re-replay, which may gather further corrections until 400 ms.
      if (remote_tip > through + 24) {
        if (elapsed < 400) {
          if (g_rbx.hold_rereplay_pending) {
            if (g_rbx.hold_logged_tip != through) {
              g_rbx.hold_logged_tip = through;
              fprintf(stderr,
                      "tarnwheel: rb tip-hold RACE deferred (rereplay pending) through=%u elapsed=%u ms remote_tip=%u — "
                      "wait coalesce (cap %u ms)\n",
                      through, unsigned(elapsed), remote_tip, 400u);
            }
            return;
          }
          cap_commit("RACE", 24, through, held, pending, held_local, held_remote, remote_tip, sim);
          return;
        }
        cap_commit(peer_label, peer_n, through, held, pending, held_local, held_remote, remote_tip, sim);
        return;
      }
      if (peer_ahead) {
        // From 400 ms on, a peer 1 to 24 ticks ahead ends the hold if nothing is held. Held
        // buttons extend it to Z: peer 3 ahead with only a remote button down commits at 500 ms.
        if (elapsed >= Z || (elapsed >= 400 && !held)) {
          cap_commit(peer_label, peer_n, through, held, pending, held_local, held_remote, remote_tip, sim);
          return;
        }
        if (elapsed < 400) {
          if (g_rbx.hold_logged_tip != through) {
            g_rbx.hold_logged_tip = through;
            // Only the wording differs; the wait is the same with or without a deferred re-replay.
            if (g_rbx.hold_rereplay_pending)
              fprintf(stderr,
                      "tarnwheel: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush after %u "
                      "ms coalesce\n",
                      through, unsigned(elapsed), remote_tip, 400u);
            else
              fprintf(stderr,
                      "tarnwheel: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush after %u "
                      "ms (bare peer-ahead; no ABSOLUTE 2000)\n",
                      through, unsigned(elapsed), remote_tip, 400u);
          }
          return;
        }
        g_rbx.hold_quiet_t0_ms = 0;
        return;
      }
      // Here the peer is not ahead, so a held button may keep the hold open until Z, with one log
      // line per target tick.
      if (held && elapsed < Z) {
        g_rbx.hold_quiet_t0_ms = 0;
        if (g_rbx.hold_logged_tip != through) {
          g_rbx.hold_logged_tip = through;
          fprintf(stderr,
                  "tarnwheel: rb tip-hold SAFETY deferred (digital held) through=%u elapsed=%u ms held_local=%d "
                  "held_remote=%d remote_tip=%u\n",
                  through, unsigned(elapsed), held_local, held_remote, remote_tip);
        }
        return;
      }
      // Reached when nothing is held or Z has passed. A pending change does not delay this commit.
      cap_commit(safe_label, safe_n, through, held, pending, held_local, held_remote, remote_tip, sim);
      return;
    }
  }
  // Quiet check.
  if (g_rbx.hold_until && sim > g_rbx.hold_until && !held && !peer_ahead) {
    // The simulation has run past the whole window with no button held and no peer ahead, so no
    // quiet time is needed.
    commit_hold();
    return;
  }
  const uint32_t slack = psx_netplay_rb_tip_hold_invent_slack();
  // Any sign of activity restarts the quiet timer, so the quiet period must be unbroken.
  if (sim < through + slack || held || peer_ahead || pending) {
    g_rbx.hold_quiet_t0_ms = 0;
    return;
  }
  const uint32_t runway = psx_netplay_rb_tip_runway();
  if (!runway) return;
  if (!g_rbx.hold_quiet_t0_ms) {
    g_rbx.hold_quiet_t0_ms = now ? now : 1;
    return;
  }
  // The runway converted to milliseconds at 60 ticks a second, kept between 100 and 150: a runway
  // of 8 gives 133.
  const uint64_t quiet = runway < 6 ? 100 : runway >= 10 ? 150 : uint64_t(runway) * 1000 / 60;
  if (now >= g_rbx.hold_quiet_t0_ms && now - g_rbx.hold_quiet_t0_ms >= quiet) commit_hold();
}

// Remembers which ticks have dense snapshots and drops the oldest from the ring when the window is
// full. A window of 0 turns this off.
extern "C" void psx_netplay_rb_tip_dense_push(uint32_t tick) {
  const uint32_t W = psx_netplay_rb_snap_dense();
  if (!W) return;
  int has_floor = 0;
  uint32_t floor = 0;
  // The floor is the tick a re-replay could start from: the deferred base if one is pending, else
  // the agreed tick during a hold.
  if (g_rbx.hold_rereplay_pending) {
    has_floor = 1;
    floor = g_rbx.hold_rereplay_from;
  } else if (phase() == VNET_RB_TIP_HOLD && g_rbc.agreed_valid) {
    has_floor = 1;
    floor = g_rbc.agreed_through;
  }
  const uint32_t win = has_floor && W < 24 ? 24 : W;
  while (g_rbx.dense_n >= win && g_rbx.dense_n) {
    // The head points at the next free slot, so the oldest entry lies dense_n slots behind it:
    // head=3 and 5 entries give slot 22.
    const uint32_t oldest_i = (g_rbx.dense_head + 24 - g_rbx.dense_n) % 24;
    const uint32_t t = g_rbx.dense_fifo[oldest_i];
    // Snapshots above the floor may still be needed by a re-replay, so eviction stops there.
    if (has_floor && W < 24 && t > floor) break;
    g_rbx.dense_n--;
    // A kept tick leaves the FIFO but its snapshot stays in the ring, so this function will not
    // drop it later unless it is pushed again.
    const bool keep = (g_rbc.pin_valid && g_rbc.pin_tick == t) ||
                      (active() && vnet_rb_get_load_tick(g_rbc.rb) == t) ||
                      (g_rbc.agreed_valid && t >= g_rbc.agreed_span_lo && t <= g_rbc.agreed_through);
    if (!keep && g_rbc.snaps) rbe_snap_ring_drop_tick(g_rbc.snaps, t);
  }
  if (g_rbx.dense_n < 24) {
    g_rbx.dense_fifo[g_rbx.dense_head] = tick;
    g_rbx.dense_head = (g_rbx.dense_head + 1) % 24;
    g_rbx.dense_n++;
  }
}

// Forgets the recorded ticks only; their snapshots stay in the ring.
extern "C" void psx_netplay_rb_tip_dense_clear(void) { g_rbx.dense_head = g_rbx.dense_n = 0; }

extern "C" int psx_netplay_rb_tip_holding(void) { return phase() == VNET_RB_TIP_HOLD ? 1 : 0; }
extern "C" uint32_t psx_netplay_rb_tip_hold_invent_slack(void) {
  // While a re-replay is deferred no slack is granted past the tip, because those ticks are due to
  // be simulated again.
  if (!g_rbc.rb || g_rbx.hold_rereplay_pending) return 0;
  return vnet_rb_get_tip_seal_slack(g_rbc.rb);
}
extern "C" int psx_netplay_rb_tip_hold_rereplay_pending(void) { return g_rbx.hold_rereplay_pending; }
extern "C" uint32_t psx_netplay_rb_tip_hold_rereplay_from(void) {
  return g_rbx.hold_rereplay_pending ? g_rbx.hold_rereplay_from : 0;
}
extern "C" uint32_t psx_netplay_rb_tip_runway(void) { return g_rbc.rb ? vnet_rb_get_tip_runway(g_rbc.rb) : 0; }
// Works only during a hold. Switching it on also restarts the quiet timer, and
// tip_hold_release_step lifts the block by itself once input is idle.
extern "C" void psx_netplay_rb_tip_hold_block_quiet(int on) {
  if (phase() != VNET_RB_TIP_HOLD) return;
  if (on) {
    g_rbx.hold_block_quiet = 1;
    g_rbx.hold_quiet_t0_ms = 0;
  } else {
    g_rbx.hold_block_quiet = 0;
  }
}

// Counts holds chosen by the ownership decision, not those entered only to be finalized on the way
// to live play.
extern "C" uint32_t psx_netplay_rb_stat_holds(void) { return g_rbx.stat_holds; }
extern "C" uint32_t psx_netplay_rb_stat_chains(void) { return g_rbx.stat_chains; }
extern "C" uint32_t psx_netplay_rb_stat_follows(void) { return g_rbx.stat_follows; }
// Includes chain hops as well as finalized holds.
extern "C" uint32_t psx_netplay_rb_stat_commits(void) { return g_rbx.stat_commits; }
