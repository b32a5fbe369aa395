// Rollback episodes, from the sealed inputs to the tip, the parts below
// the transitions: sending the local baseline and its bursts, the peer's
// RESOLVED tick, the confirmed frontier, the boot digest-0 gate and the
// frame-commit divergence check. The handshake's transitions (into the
// baseline wait, accepting the peer's, starting the replay) are in
// psx_netplay_rb_transition.cpp; replay admission and the end of each
// replayed frame are driver hooks in psx_netplay_rb_pump.cpp. The agreed
// watermark and the peer-resolved gate live with the load choice
// (psx_netplay_rb_load_tick.cpp).
//
// State: the per-episode handshake in g_rbw, the peer-resolved fields of
// g_rbc and g_rbx and the boot gate in g_rbx (see psx_netplay_rb_state.h).
// Invariants: a replay starts only after equal baselines and, unless the tip
// is light, the peer's ready answer; the peer's resolved tick only rises; a
// clock that went back never fires a timeout.
#include <stdio.h>
#include <string.h>

#include "core/machine/psx_scheduler.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

constexpr uint64_t kBurstGapMs = 40;

bool live() { return g_rbc.bound && rb_session() && g_rbc.rb; }
bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }

}  // namespace

// A burst may go when none went yet or 40 ms passed (or the clock went back).
bool rb_burst_due() {
  if (!g_rbw.last_burst_ms) return true;
  const uint64_t n = rb_now_ms();
  return n < g_rbw.last_burst_ms || n - g_rbw.last_burst_ms >= kBurstGapMs;
}

void rb_send_burst(int count, uint32_t ready) {
  VNetRollback* rb = g_rbc.rb;
  for (int i = 0; i < count; i++)
    vnet_session_send_rb_baseline(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_load_tick(rb),
                                  g_rbw.local_bl_core, ready, g_rbw.local_bl_av, g_rbw.local_bl_aux);
  const uint64_t n = rb_now_ms();
  g_rbw.last_burst_ms = n ? n : 1;
}

namespace {

void log_rexmit(uint32_t ready) {
  if (g_rbw.bl_rexmit_logged) return;
  g_rbw.bl_rexmit_logged = 1;
  fprintf(stderr, "tarnwheel: rb baseline rexmit load=%u dig=%08x ready=%d\n", vnet_rb_get_load_tick(g_rbc.rb),
          g_rbw.local_bl_core, int(ready));
}

}  // namespace

// The follower's ready answer (also the leader's GO): the first burst of the
// episode is not rate-limited.
void rb_send_ready_burst() {
  if (!g_rbw.ready_ack_logged) {
    g_rbw.ready_ack_logged = 1;
    rb_send_burst(kRbBurst, 1);
    if (vnet_rb_is_from_peer_notify(g_rbc.rb))
      fprintf(stderr, "tarnwheel: rb baseline ready-ACK sent load=%u (burst=%d)\n", vnet_rb_get_load_tick(g_rbc.rb),
              kRbBurst);
    g_rbw.local_bl_ready_sent = 1;
    return;
  }
  if (!rb_burst_due()) return;
  log_rexmit(1);
  rb_send_burst(kRbBurst, 1);
  g_rbw.local_bl_ready_sent = 1;
}

// ---- Baseline handshake

extern "C" void psx_netplay_rb_maybe_send_baseline(void) {
  VNetRollback* rb = g_rbc.rb;
  CPUState* cpu = rb_cpu();
  if (!live() || !cpu || !g_rbc.episode_snap_applied || g_rbc.pending_load_valid) return;
  if (active() && vnet_rb_inputs_sealed(rb) && !g_rbw.peer_post_ok) {
    const uint64_t n = rb_now_ms();
    if (!g_rbw.last_seal_rexmit_ms || n < g_rbw.last_seal_rexmit_ms || n - g_rbw.last_seal_rexmit_ms >= kBurstGapMs) {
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
  if (!g_rbw.local_bl_sent) {
    uint32_t parts[6];
    netplay_core_digest_parts(cpu, parts);
    g_rbw.local_bl_core = parts[5];
    g_rbw.local_bl_av = netplay_av_digest();
    g_rbw.local_bl_aux = netplay_baseline_ext_digest();
    g_rbw.local_bl_sent = 1;
    const uint64_t n = rb_now_ms();
    g_rbw.bl_handshake_ms = n ? n : 1;
    g_rbw.last_burst_ms = 0;
    const bool light = vnet_rb_recommend_light_tip(rb);
    const int count = light ? 1 : kRbBurst;
    rb_send_burst(count, 0);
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
  if (!g_rbw.peer_bl_ok) {
    if (!g_rbw.wait_peer_bl_logged) {
      g_rbw.wait_peer_bl_logged = 1;
      fprintf(stderr, "tarnwheel: rb waiting peer baseline (local core=%08x)\n", g_rbw.local_bl_core);
    }
    if (!rb_burst_due()) return;
    log_rexmit(0);
    rb_send_burst(kRbBurst, 0);
    return;
  }
  if (vnet_rb_is_from_peer_notify(rb)) {
    if (g_rbw.local_bl_ready_sent && ph != VNET_RB_AWAIT_BASELINE && ph != VNET_RB_REPLAY) return;
    // Only after the baselines matched: a ready answer promises equal states.
    if (!g_rbw.bl_matched) return;
    rb_send_ready_burst();
    return;
  }
  if (g_rbw.peer_bl_ready) {
    if (g_rbw.peer_post_ok || ph < VNET_RB_AWAIT_BASELINE || ph > VNET_RB_VERIFY) return;
    if (!g_rbw.bl_matched) return;
    rb_send_ready_burst();
    return;
  }
  if (!rb_burst_due()) return;
  log_rexmit(0);
  rb_send_burst(kRbBurst, 0);
}

// ---- Replay admission and frame finish

// ---- The peer's RESOLVED tick

void apply_peer_resolved(uint32_t t) {
  if (!g_rbc.rb || !t) return;
  if (t > g_rbc.peer_resolved_through) {
    g_rbc.peer_resolved_through = t;
    g_rbx.peer_gate_expired = 0;
    g_rbx.peer_gate_wait_t0_ms = 0;
    g_rbx.past_frontier_sticky = 0;
  }
  vnet_rb_set_peer_convergence(g_rbc.rb, t);
  if (active() && phase() == VNET_RB_VERIFY && g_rbw.local_post_sent && t >= g_rbw.post_target) {
    fprintf(stderr, "tarnwheel: rb verify accept peer RESOLVED tip=%u (local_post=%u — POST may have been lost)\n",
            g_rbw.post_target, g_rbw.post_target);
    enter_tip_hold(g_rbw.post_target);
  }
}

// ---- Confirmed frontier

extern "C" uint32_t psx_netplay_rb_confirmed_frontier(uint32_t from) {
  uint32_t last = from ? from - 1 : 0;
  RbeInputHistory* h = g_rbc.bound ? g_rbc.b.history : nullptr;
  if (!h) return last;
  int32_t n = g_rbc.b.seats ? *g_rbc.b.seats : 2;
  if (n <= 0) n = 2;
  const uint32_t end = from > UINT32_MAX - 127 ? UINT32_MAX : from + 127;
  for (uint32_t a = from;; a++) {
    for (int32_t seat = 0; seat < n; seat++) {
      RbeInputFrame row{};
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
  if (sim == UINT32_MAX) return 0;
  const uint32_t f = psx_netplay_rb_confirmed_frontier(sim + 1);
  const uint32_t r = f > sim ? f - sim : 0;
  if (!vnet_rb_is_active(g_rbc.rb)) return r;
  const uint32_t target = vnet_rb_get_target_tick(g_rbc.rb);
  if (sim >= target) return 0;
  return target - sim < r ? target - sim : r;
}

// ---- Boot digest-0 gate

extern "C" void psx_netplay_rb_boot_dig0_note_local(uint32_t core) {
  g_rbx.dig0_local = core;
  g_rbx.dig0_local_valid = 1;
}

// Once synced this side passes the gate and never asks again, but its
// digest may have been lost on the way: a peer still sending its own tick-0
// digest is still waiting, so each of those is answered (at most every
// 100 ms) until the peer goes quiet.
extern "C" void psx_netplay_rb_boot_dig0_note_peer(uint32_t core) {
  g_rbx.dig0_peer = core;
  g_rbx.dig0_peer_valid = 1;
  VNetSession* s = g_rbx.dig0_synced ? rb_session() : nullptr;
  if (!s) return;
  const uint64_t n = rb_now_ms();
  if (g_rbx.dig0_last_rexmit_ms && n >= g_rbx.dig0_last_rexmit_ms && n - g_rbx.dig0_last_rexmit_ms < 100) return;
  vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
  g_rbx.dig0_last_rexmit_ms = n ? n : 1;
}

extern "C" int psx_netplay_rb_boot_dig0_gate(void) {
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (g_rbx.dig0_synced || !g_rbc.bound || !hc || !g_rbc.snaps) return 0;
  if (!g_rbx.dig0_local_valid) {
    uint32_t d = 0;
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
    g_rbx.dig0_last_rexmit_ms = 0;
    if (s) vnet_session_send_rb_frame_commit(s, 0, g_rbx.dig0_local);
    g_rbx.dig0_synced = 1;
    fprintf(stderr, "tarnwheel: rb boot dig0 synced core=%08x\n", g_rbx.dig0_local);
    return 0;
  }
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
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  const uint32_t prime = g_rbc.tip_extend_prime_tick;
  if (!prime || !hc || !active()) return 0;
  const uint32_t ph = phase();
  if (ph != VNET_RB_REPLAY && ph != VNET_RB_VERIFY) return 0;
  if (sim <= prime) return 0;
  uint32_t local = 0;
  return !rbe_hc_local_digest(hc, sim, &local) || local != peer ? 1 : 0;
}
