// Rollback episodes opened by the peer, what is left below the transition
// that follows a BEGIN (psx_netplay_rb_transition.cpp): the NACK that
// refuses a BEGIN and carries the local frontier (the newest agreed tick
// the ring still holds).
//
// State: none; the pending NACK and its count are in g_rbx. Invariants: the
// frontier sent is never below the ring's oldest snapshot (0 instead).
#include <stdio.h>

#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

uint32_t local_frontier() {
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  uint32_t f = 0;
  if (g_rbc.agreed_valid) {
    f = g_rbc.agreed_through;
  } else if (hc) {
    const uint32_t h = rbe_hc_resolved_through(hc);
    if (rbe_hc_confirm_through(hc, h)) f = h;
  }
  const RbeSnapRing* ring = g_rbc.snaps;
  if (f && ring && rbe_snap_ring_count(ring) && f < rbe_snap_ring_oldest_tick(ring)) f = 0;
  return f;
}

}  // namespace

void send_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t slot, int log) {
  VNetSession* s = rb_session();
  if (!s) return;
  const uint32_t f = local_frontier();
  vnet_session_send_rb_sync(s, epoch, mismatch, load, f, uint8_t(int32_t(slot) < 0 ? 0 : slot), 0, 0);
  if (log) fprintf(stderr, "tarnwheel: rb follow NACK epoch=%u load=%u frontier=%u\n", epoch, load, f);
}
