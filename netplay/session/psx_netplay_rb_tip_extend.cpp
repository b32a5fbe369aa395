// Tip extend, the parts below the transitions: a correction that arrives
// while a rollback episode is open extends that episode instead of opening
// another; the extension itself, its follower's side and the deferred
// re-replay of the tip hold are transitions (psx_netplay_rb_transition.cpp).
// Here: the abandon rule after the peer committed below an extension (the
// episode ends and the live run goes back to an agreed snapshot).
//
// State: the extension base in the core record (g_rbc.tip_extend_from_tick,
// with the re-replay flag and re-prime tick the snapshot step keeps) and
// the deferred re-replay fields of the tip hold (g_rbx). Invariants: one
// corrected seat per episode; no extension ever reaches below the
// episode's load tick or makes the sealed span exceed the engine's window
// (the hold then ends instead); a deferred re-replay keeps the smallest
// corrected tick and never restarts above it.
#include <stdio.h>

#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"

namespace {

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }

// The snapshot an abandon commits at: the peer's tick itself, the verify
// pin below it, or the newest ring snapshot below it.
bool abandon_snap(uint32_t C, uint32_t* out) {
  const RbeSnapRing* ring = g_rbc.snaps;
  if (ring && rbe_snap_ring_has(ring, C)) {
    *out = C;
    return true;
  }
  uint32_t t = 0;
  if (g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_tick >= 1 && g_rbc.pin_tick <= C) {
    t = g_rbc.pin_tick;
  } else if (ring && rbe_snap_ring_count(ring) && C) {
    const uint32_t lo = rbe_snap_ring_oldest_tick(ring);
    for (uint32_t x = C - 1; x >= lo && x; x--)
      if (rbe_snap_ring_has(ring, x)) {
        t = x;
        break;
      }
  }
  if (!t) return false;
  fprintf(stderr, "tarnwheel: rb tip-extend abandon snap fallback commit=%u → snap=%u\n", C, t);
  *out = t;
  return true;
}

}  // namespace

// ---- Extension

// ---- The peer extended the episode this side follows

// ---- The deferred re-replay and the hold's commit

// ---- The peer committed this epoch

int maybe_abandon_tip_extend() {
  VNetRollback* rb = g_rbc.rb;
  if (!active()) return 0;
  const uint32_t ph = phase();
  if (ph < VNET_RB_REPLAY || ph > VNET_RB_TIP_HOLD) return 0;
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t C = psx_netplay_rb_peer_commit_tick();
  if (!C || psx_netplay_rb_peer_commit_epoch() != epoch) return 0;
  uint32_t base = g_rbc.tip_extend_from_tick;
  if (!base && ph == VNET_RB_TIP_HOLD && g_rbx.hold_rereplay_pending) base = g_rbx.hold_rereplay_from;
  const uint32_t tip = vnet_rb_get_target_tick(rb);
  if (ph != VNET_RB_TIP_HOLD && !base) return 0;
  if (ph == VNET_RB_VERIFY && (!g_rbw.local_post_sent || !g_rbw.post_target || C >= g_rbw.post_target)) return 0;
  if (ph == VNET_RB_TIP_HOLD && !base) {
    if (C < tip) return 0;
    fprintf(stderr, "tarnwheel: rb tip-hold peer COMMIT epoch=%u tick=%u — finalize (peer left episode)\n", epoch, C);
    finalize_tip_hold();
    return 1;
  }
  if (C > tip) return 0;
  if (ph != VNET_RB_TIP_HOLD && C != base && !(C < tip && base < C)) return 0;
  uint32_t snap = 0;
  if (!abandon_snap(C, &snap)) return 0;
  if (ph == VNET_RB_TIP_HOLD) {
    fprintf(stderr,
            "tarnwheel: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=%u tick=%u (extend_from=%u tip=%u) — "
            "finalize\n",
            epoch, C, base, tip);
    // The commit clamps to a deferred base below the tip.
    g_rbx.hold_rereplay_pending = 1;
    g_rbx.hold_rereplay_from = snap;
    g_rbx.hold_block_quiet = 0;
    finalize_tip_hold();
    return 1;
  }
  fprintf(stderr,
          "tarnwheel: rb tip-extend ABANDON — peer COMMIT epoch=%u tick=%u (extend_from=%u post_target=%u) — commit "
          "there\n",
          epoch, C, base, g_rbw.post_target);
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = g_rbc.agreed_span_lo = snap;
  advertise_agreed_resolved(snap);
  rb_abort_with(0, snap, "tip-extend abandon (peer committed below extension)", 0);
  g_rbc.bl_mismatch_streak = 0;
  psx_netplay_rb_schedule_live_realign(snap, "tip-extend abandon");
  rb_cooldown_clear("tip-extend abandon");
  psx_netplay_hc_fork_recovery_restart();
  return 1;
}

// ---- Keep-live shortcut
