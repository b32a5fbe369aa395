// Rollback episodes at the tip, the parts below the transitions: entering
// and finalising the tip hold, the commit's bookkeeping, agreement on a
// verified tick, the POST state and the dense-snapshot FIFO. Verify at the
// tip, the POST comparison and the ownership decision after a match are
// transitions (psx_netplay_rb_transition.cpp); the ownership step and the
// hold's release step run from the core's top (psx_netplay_rb_pump.cpp).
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

#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "host/hooks/netplay_calls.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }
}  // namespace

bool rb_pin_holds(uint32_t t) { return g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_size && g_rbc.pin_tick == t; }

// A whole decimal in lo..hi read at every use, else the fallback.
uint32_t rb_verify_env_u32(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback) {
  const char* v = getenv(name);
  if (!v || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  if (*end || n < long(lo) || n > long(hi)) return fallback;
  return uint32_t(n);
}

namespace {

void clear_post_state() {
  g_rbw.post_target = g_rbw.post_digest = g_rbw.post_av = 0;
  g_rbw.local_post_sent = g_rbw.peer_post_ok = 0;
  g_rbw.peer_post_digest = g_rbw.peer_post_av = g_rbw.peer_post_tip = 0;
  g_rbw.post_rexmit_logged = 0;
  g_rbw.verify_wait_ms = 0;
}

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

}  // namespace

void rb_discard_stashed_begin_of(uint32_t epoch) {
  if (g_rbx.stash_begin_valid && g_rbx.stash_begin_epoch == epoch) g_rbx.stash_begin_valid = 0;
}

// The bookkeeping shared by every commit: the watermark moves to the tick,
// hash confirmation restarts after it and the peer learns it.
void rb_agree_on(uint32_t tick, uint32_t lo) {
  g_rbc.episode_count++;
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = tick;
  g_rbc.agreed_span_lo = lo;
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, tick);
  advertise_agreed_resolved(tick);
}

void rb_reset_after_commit() {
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

namespace {

// The button word a seat sent for a tick, -1 when none arrived.
int peek_buttons(int seat, uint32_t tick) {
  VNetSession* s = rb_session();
  if (!s) return -1;
  const uint32_t w = np_sched_wire_for_sim(tick);
  VNetInputFrame f{};
  const bool ok = seat == rb_local_seat() ? vnet_session_peek_input(s, seat, w, &f)
                                          : vnet_session_peek_remote_input(s, seat, w, &f);
  if (!ok || !f.valid || f.length < 2) return -1;
  return int(uint32_t(f.payload[0]) | (uint32_t(f.payload[1]) << 8));
}

}  // namespace

// The confirmed history row's buttons, else the wire's; -1 when neither.
int rb_seat_buttons_at(int seat, uint32_t tick) {
  RbeInputHistory* h = g_rbc.bound ? g_rbc.b.history : nullptr;
  RbeInputFrame row{};
  if (h && rbe_ih_get(h, seat, tick, &row) && row.present && !row.invented) return row.buttons;
  return peek_buttons(seat, tick);
}

int rb_wire_pending_release(uint32_t through) {
  const uint32_t runway = psx_netplay_rb_tip_runway();
  if (!g_rbc.rb || !through || !runway) return 0;
  const int ls = rb_local_seat();
  for (int seat = 0; seat < int(rb_seats()); seat++) {
    if (seat == ls) continue;
    const int at = rb_seat_buttons_at(seat, through);
    if (at < 0 || at == 0xFFFF) continue;
    for (uint32_t t = through + 1; t <= through + runway; t++) {
      const int b = peek_buttons(seat, t);
      if (b < 0) break;
      if (b != at) return 1;
    }
  }
  return 0;
}

void rb_clear_post_state() { clear_post_state(); }

// ---- Verify at the tip

// ---- Ownership

// ---- Tip hold

void enter_tip_hold(uint32_t tip) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb) return;
  const uint32_t post_target = g_rbw.post_target, post_dig = g_rbw.post_digest, post_av = g_rbw.post_av;
  const int post_sent = g_rbw.local_post_sent;
  const uint64_t post_ms = g_rbw.verify_wait_ms;
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  if (!vnet_rb_enter_tip_hold(rb)) return;
  psx_netplay_timesync_on_episode_boundary();
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = tip;
  g_rbc.agreed_span_lo = g_rbc.episode_load_tick;
  if (g_rbc.b.hash_confirm) rbe_hc_prime_after(g_rbc.b.hash_confirm, tip);
  vnet_rb_set_peer_convergence(rb, tip);
  VNetSession* s = rb_session();
  uint32_t base = tip;
  if (s) {
    for (int i = 0; i < 8; i++) {
      vnet_session_send_rb_resolved(s, tip);
      if (post_sent)
        vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), post_target ? post_target : tip, post_dig, post_av, 1);
    }
    if (tip > g_rbx.local_advertised_through) g_rbx.local_advertised_through = tip;
    const uint64_t n = rb_now_ms();
    g_rbx.resolved_hb_last_ms = n ? n : 1;
    const uint32_t sim = vnet_session_sim_tick(s);
    if (sim > base) base = sim;
  }
  clear_hold_fields();
  g_rbx.hold_until = base + psx_netplay_rb_tip_runway();
  const uint64_t n = rb_now_ms();
  g_rbx.hold_enter_ms = n ? n : 1;
  g_rbc.needs_advance = 0;
  if (rb_pin_holds(tip)) {
    if (tip > g_rbc.auth_snap_through) g_rbc.auth_snap_through = tip;
    fprintf(stderr, "tarnwheel: rb tip-hold keep verify pin tip=%u bytes=%zu\n", tip, g_rbc.pin_size);
  } else if (!pin_baseline_from_cpu(tip)) {
    fprintf(stderr, "tarnwheel: rb tip-hold pin FAILED tip=%u — flush may SNAP-STALE\n", tip);
  }
  if (post_sent && post_ms && g_rbc.rtt_ema_ms < 4 && n >= post_ms) {
    const uint64_t d = n - post_ms;
    if (d >= 4 && d <= 2000) g_rbc.rtt_ema_ms = uint32_t(d);
  }
  clear_post_state();
  g_rbc.tip_extend_prime_tick = 0;
  fprintf(stderr, "tarnwheel: rb tip-hold through=%u until=%u invent_slack=%u\n", tip, g_rbx.hold_until,
          psx_netplay_rb_tip_hold_invent_slack());
}

void finalize_tip_hold() {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || phase() != VNET_RB_TIP_HOLD) return;
  uint32_t tick = vnet_rb_get_target_tick(rb);
  if (g_rbx.hold_rereplay_pending && g_rbx.hold_rereplay_from && g_rbx.hold_rereplay_from < tick) {
    fprintf(stderr, "tarnwheel: rb tip-hold commit clamp %u→%u (deferred extension dropped)\n", tick,
            g_rbx.hold_rereplay_from);
    tick = g_rbx.hold_rereplay_from;
  }
  rb_agree_on(tick, tick);
  fprintf(stderr, "tarnwheel: rb episode commit through=%u (tip-hold)\n", tick);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  g_rbx.last_commit_epoch = epoch;
  rb_discard_stashed_begin_of(epoch);
  VNetSession* s = rb_session();
  if (s && tick)
    for (int i = 0; i < 3; i++) vnet_session_send_rb_sync(s, epoch, 0, tick, 0, 0, 3, 0);
  rb_reset_after_commit();
  rb_pin_free();
  g_rbx.stat_commits++;
  const uint64_t n = rb_now_ms();
  g_rbc.post_tip_hold_holdoff_t0_ms = n ? n : 1;
  psx_netplay_timesync_on_episode_boundary();
}

extern "C" void psx_netplay_rb_tip_dense_push(uint32_t tick) {
  const uint32_t W = psx_netplay_rb_snap_dense();
  if (!W) return;
  int has_floor = 0;
  uint32_t floor = 0;
  if (g_rbx.hold_rereplay_pending) {
    has_floor = 1;
    floor = g_rbx.hold_rereplay_from;
  } else if (phase() == VNET_RB_TIP_HOLD && g_rbc.agreed_valid) {
    has_floor = 1;
    floor = g_rbc.agreed_through;
  }
  const uint32_t win = has_floor && W < 24 ? 24 : W;
  while (g_rbx.dense_n >= win && g_rbx.dense_n) {
    const uint32_t oldest_i = (g_rbx.dense_head + 24 - g_rbx.dense_n) % 24;
    const uint32_t t = g_rbx.dense_fifo[oldest_i];
    if (has_floor && W < 24 && t > floor) break;
    g_rbx.dense_n--;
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

extern "C" void psx_netplay_rb_tip_dense_clear(void) { g_rbx.dense_head = g_rbx.dense_n = 0; }

extern "C" int psx_netplay_rb_tip_holding(void) { return phase() == VNET_RB_TIP_HOLD ? 1 : 0; }
extern "C" uint32_t psx_netplay_rb_tip_hold_invent_slack(void) {
  if (!g_rbc.rb || g_rbx.hold_rereplay_pending) return 0;
  return vnet_rb_get_tip_seal_slack(g_rbc.rb);
}
extern "C" int psx_netplay_rb_tip_hold_rereplay_pending(void) { return g_rbx.hold_rereplay_pending; }
extern "C" uint32_t psx_netplay_rb_tip_hold_rereplay_from(void) {
  return g_rbx.hold_rereplay_pending ? g_rbx.hold_rereplay_from : 0;
}
extern "C" uint32_t psx_netplay_rb_tip_runway(void) { return g_rbc.rb ? vnet_rb_get_tip_runway(g_rbc.rb) : 0; }
extern "C" void psx_netplay_rb_tip_hold_block_quiet(int on) {
  if (phase() != VNET_RB_TIP_HOLD) return;
  if (on) {
    g_rbx.hold_block_quiet = 1;
    g_rbx.hold_quiet_t0_ms = 0;
  } else {
    g_rbx.hold_block_quiet = 0;
  }
}

extern "C" uint32_t psx_netplay_rb_stat_holds(void) { return g_rbx.stat_holds; }
extern "C" uint32_t psx_netplay_rb_stat_chains(void) { return g_rbx.stat_chains; }
extern "C" uint32_t psx_netplay_rb_stat_follows(void) { return g_rbx.stat_follows; }
extern "C" uint32_t psx_netplay_rb_stat_commits(void) { return g_rbx.stat_commits; }
