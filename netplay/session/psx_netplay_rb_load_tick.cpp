// Which snapshot a local episode loads for a mismatch tick: the newest one
// both peers provably agree on (the agreed watermark, per-tick digest
// agreement, the peer's RESOLVED range), then media keyframes during video,
// then a plain interval snapshot. The evidence it reads is kept here too:
// the agreed watermark (healed onto a snapshot the ring still holds,
// advanced by hash confirmation, advertised to the peer as RESOLVED) and the
// gate that waits for the peer's RESOLVED range.
//
// State: the watermark fields of g_rbc (agreed_valid, agreed_through,
// agreed_span_lo), the advertisement and peer-gate fields of g_rbx, and the
// once-per-value log latches below. Invariants: the watermark only rises
// here and always names a tick the ring held when it was set; the gate
// blocks at most 500 ms per wait, and a clock that went back never expires
// it.
#include <stdio.h>

#include "core/util/host_time.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"

namespace {

// Each line is printed once per value.
uint32_t s_raise_logged = UINT32_MAX, s_clamp_hold_logged = UINT32_MAX, s_clamp_peer_logged = UINT32_MAX,
         s_kf_walk_logged = UINT32_MAX;

bool confirmed(const RbeHashConfirm* hc, uint32_t t) { return hc && rbe_hc_confirm_through(hc, t); }

bool holdoff_runs() {
  const uint64_t t0 = g_rbc.post_tip_hold_holdoff_t0_ms;
  if (!t0) return false;
  const uint64_t now = psx_host_mono_ms();
  return now < t0 || now - t0 < 300;
}

}  // namespace

extern "C" int choose_load_tick_inner(uint32_t M, uint32_t* out) {
  const RbeSnapRing* ring = g_rbc.snaps;
  if (!ring || !out || rbe_snap_ring_count(ring) == 0) return 0;
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (hc) rbe_hc_heal_stale_gap(hc);
  psx_netplay_rb_watermark_prepare();

  const uint32_t oldest = rbe_snap_ring_oldest_tick(ring), newest = rbe_snap_ring_newest_tick(ring);
  uint32_t I = psx_netplay_rb_snap_interval();
  if (I == 0) I = 1;
  const bool dense = I < 2;
  const uint32_t W = psx_netplay_rb_snap_dense();
  const uint32_t PR = g_rbc.peer_resolved_through;
  const bool agreed = g_rbc.agreed_valid != 0;
  uint32_t HC = hc ? rbe_hc_resolved_through(hc) : 0;
  if (HC && !confirmed(hc, HC)) HC = 0;
  const bool hold = holdoff_runs();
  auto has = [&](uint32_t t) { return rbe_snap_ring_has(ring, t) != 0; };

  uint32_t hc_iv = 0;
  if (HC) {
    const uint32_t top = HC < newest ? HC : newest;
    for (uint32_t t = top;; t--) {
      if (t < oldest) break;
      if (has(t) && (dense || t % I == 0) && confirmed(hc, t)) {
        hc_iv = t;
        break;
      }
      if (t == 0) break;
    }
  }
  uint32_t c0 = 0;
  bool strong = true;
  if (agreed) c0 = g_rbc.agreed_through;
  else if (hc_iv) c0 = hc_iv;
  else if (HC) c0 = HC;
  else strong = false;

  uint32_t c = c0;
  bool to_media = !strong && hold;
  if (!to_media) {
    if (!hold) {
      uint32_t U = c0 > hc_iv ? c0 : hc_iv;
      uint32_t u = U > PR ? U : PR;
      if (W > 0 && U < HC && PR >= HC && has(HC)) u = HC > PR ? HC : PR;
      if (u > c0) {
        if (strong && s_raise_logged != u) {
          fprintf(stderr,
                  "tarnwheel: rb choose_load raise %u→%u (agreed=%u hc_iv=%u hc_dense=%u peer_resolved=%u)\n", c0, u,
                  agreed ? g_rbc.agreed_through : 0u, hc_iv, HC, PR);
          s_raise_logged = u;
        }
        c = u;
      }
    }
    if (c == 0 && !strong) to_media = true;
  }
  if (!to_media) {
    if (hold) {
      const uint32_t R = g_rbc.rb ? vnet_rb_resolved_through(g_rbc.rb) : 0;
      if (R && R < c) {
        if (s_clamp_hold_logged != R)
          fprintf(stderr, "tarnwheel: rb choose_load clamp %u→%u (commit frontier; tip-hold agreed holdoff)\n", c, R);
        s_clamp_hold_logged = R;
        c = R;
      }
    }
    const uint32_t g = PR > hc_iv ? PR : hc_iv;
    if (psx_netplay_rb_peer_resolved_gate_blocks(c) && g < c) {
      if (s_clamp_peer_logged != g)
        fprintf(stderr, "tarnwheel: rb choose_load clamp %u→%u (peer RESOLVED; hc_iv=%u)\n", c, g, hc_iv);
      s_clamp_peer_logged = g;
      c = g;
    }
  }

  auto acceptable = [&](uint32_t w) {
    if (agreed) {
      if (w >= g_rbc.agreed_span_lo && w <= g_rbc.agreed_through) return true;
      return (dense || w % I == 0) && (confirmed(hc, w) || w <= PR);
    }
    return confirmed(hc, w) || dense || w % I == 0 ||
           (g_rbc.fmv_dense_through && g_rbc.fmv_dense_through >= w && w >= g_rbc.fmv_media_end_sim);
  };

  if (!to_media && M != 0) {
    const uint32_t Z = M - 1;
    const uint32_t s = c < Z ? c : Z;
    if (psx_netplay_rb_want_heal_kf(M, Z)) {
      if (c < Z && M > 1 && s_kf_walk_logged != Z) {
        fprintf(stderr, "tarnwheel: rb choose_load MEDIA-KF raise walk %u→%u (mismatch=%u agreed=%u hc_iv=%u)\n", c,
                Z, M, agreed ? g_rbc.agreed_through : 0u, hc_iv);
        s_kf_walk_logged = Z;
      }
      const uint32_t v = psx_netplay_rb_fmv_media_snap_interval();
      const uint32_t low = Z < 255 ? 0 : (Z - 255 > oldest ? Z - 255 : oldest);
      for (uint32_t w = Z;; w--) {
        if (has(w)) {
          const bool kf = (HC >= w && confirmed(hc, w)) || v < 2 || w % v == 0 ||
                          (g_rbc.fmv_dense_through && g_rbc.fmv_dense_through >= w && w >= g_rbc.fmv_media_lo);
          if (acceptable(w) || kf) {
            *out = w;
            return 1;
          }
        }
        if (w <= low) break;
      }
    } else if (c >= oldest) {
      const uint32_t low = s < 255 ? 0 : (s - 255 > oldest ? s - 255 : oldest);
      for (uint32_t w = s;; w--) {
        if (has(w) && (acceptable(w) || (HC >= w && confirmed(hc, w)))) {
          *out = w;
          return 1;
        }
        if (w <= low) break;
      }
      if (agreed) return 0;
    }
  }

  // Media keyframes.
  if (M != 0) {
    const uint32_t Z = M - 1;
    const bool want = psx_netplay_rb_fmv_tick_unsafe_for_episode(Z) || psx_netplay_rb_fmv_tick_unsafe_for_episode(M) ||
                      psx_netplay_rb_want_heal_kf(M, Z);
    if (want) {
      uint32_t v = psx_netplay_rb_fmv_media_snap_interval();
      if (v < 2) v = 1;
      uint32_t w = Z - Z % v;
      bool remembered = false;
      uint32_t remember = 0;
      const uint32_t peer_match = g_rbc.media_crc_peer_match_through;
      for (;;) {
        if (has(w)) {
          if (psx_netplay_rb_media_crc_find(w, nullptr, nullptr)) {
            *out = w;
            return 1;
          }
          if (peer_match && peer_match >= w) {
            *out = w;
            return 1;
          }
          if (!remembered) {
            remembered = true;
            remember = w;
          }
        }
        if (w == 0) break;
        w = w >= v ? w - v : 0;
      }
      if (remembered) {
        *out = remember;
        return 1;
      }
    }
  }

  // Fallback: one interval before the newest snapshot, on the interval.
  uint32_t t = M;
  if (newest >= I && M >= newest - I) t = newest - I;
  if (!dense) t -= t % I;
  for (;;) {
    if (has(t)) {
      *out = t;
      return 1;
    }
    if (t == 0) break;
    const uint32_t step = dense ? 1 : I;
    t = t >= step ? t - step : 0;
  }
  for (uint32_t w = M < newest ? M : newest;; w--) {
    if (has(w)) {
      *out = w;
      return 1;
    }
    if (w == 0) break;
  }
  return 0;
}

// ---- Agreed watermark and the peer-resolved gate

namespace {

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

// The newest snapshot on the interval in [oldest, through]; moves the
// watermark up to it when it is invalid or lower.
void raise_agreed_to_newest_interval_snap(uint32_t oldest, uint32_t through, uint32_t interval, const char* label,
                                          uint32_t hc) {
  const RbeSnapRing* ring = g_rbc.snaps;
  if (!ring || through < oldest) return;
  for (uint32_t t = through;; t--) {
    if (rbe_snap_ring_has(ring, t) && (interval <= 1 || t % interval == 0)) {
      if (!g_rbc.agreed_valid || g_rbc.agreed_through < t) {
        fprintf(stderr, "tarnwheel: rb agreed %s %u→%u (hc=%u oldest=%u)\n", label,
                g_rbc.agreed_valid ? g_rbc.agreed_through : 0u, t, hc, oldest);
        g_rbc.agreed_valid = 1;
        g_rbc.agreed_through = g_rbc.agreed_span_lo = t;
      }
      return;
    }
    if (t == oldest) return;
  }
}

}  // namespace

void advance_agreed_watermark_from_hc() {
  RbCoreState& c = g_rbc;
  RbeHashConfirm* hc = c.bound ? c.b.hash_confirm : nullptr;
  if (!c.agreed_valid || !c.snaps || !hc) return;
  if (active() || c.pending_load_valid || c.pending_resume_valid || c.live_realign_pending) return;
  if (c.post_tip_hold_holdoff_t0_ms) {
    const uint64_t n = rb_now_ms();
    if (n < c.post_tip_hold_holdoff_t0_ms || n - c.post_tip_hold_holdoff_t0_ms < 300) return;
  }
  const uint32_t h = rbe_hc_resolved_through(hc);
  if (c.agreed_through >= h || !rbe_hc_confirm_through(hc, h)) return;
  if (!rbe_snap_ring_count(c.snaps)) return;
  const uint32_t newest = rbe_snap_ring_newest_tick(c.snaps), oldest = rbe_snap_ring_oldest_tick(c.snaps);
  const uint32_t i = newest < h ? newest : h;
  if (i <= c.agreed_through) return;
  const uint32_t iv = psx_netplay_rb_snap_interval();
  for (uint32_t t = i; t >= oldest && t > c.agreed_through; t--) {
    if (rbe_snap_ring_has(c.snaps, t) && (iv <= 1 || t % iv == 0) && rbe_hc_confirm_through(hc, t)) {
      fprintf(stderr, "tarnwheel: rb agreed ADVANCE %u→%u (hc=%u live confirm)\n", c.agreed_through, t, h);
      c.agreed_through = c.agreed_span_lo = t;
      advertise_agreed_resolved(t);
      return;
    }
    if (t == 0) break;
  }
}

void advertise_agreed_resolved(uint32_t t) {
  if (!g_rbc.rb || !t) return;
  vnet_rb_set_peer_convergence(g_rbc.rb, t);
  VNetSession* s = rb_session();
  if (!s) return;
  for (int i = 0; i < 3; i++) vnet_session_send_rb_resolved(s, t);
  const uint32_t prev = g_rbx.local_advertised_through;
  g_rbx.local_advertised_through = t;
  const uint64_t n = rb_now_ms();
  g_rbx.resolved_hb_last_ms = n ? n : 1;
  if (t > prev && t > g_rbc.peer_resolved_through) {
    g_rbx.peer_gate_expired = 0;
    g_rbx.peer_gate_wait_t0_ms = 0;
  }
}

extern "C" int psx_netplay_rb_peer_resolved_gate_blocks(uint32_t t) {
  if (!g_rbc.peer_resolved_through) return 0;
  if (t <= g_rbc.peer_resolved_through) {
    g_rbx.past_frontier_sticky = 0;
    return 0;
  }
  if (g_rbx.past_frontier_sticky) return 1;
  if (g_rbx.peer_gate_expired) return 0;
  if (!g_rbx.peer_gate_wait_t0_ms) {
    const uint64_t n = rb_now_ms();
    g_rbx.peer_gate_wait_t0_ms = n ? n : 1;
    return 1;
  }
  const uint64_t n = rb_now_ms();
  if (n >= g_rbx.peer_gate_wait_t0_ms && n - g_rbx.peer_gate_wait_t0_ms >= 500) {
    fprintf(stderr,
            "tarnwheel: rb peer RESOLVED stall force — waited %u ms want=%u peer=%u (open begin; NACK recoverable)\n",
            500u, t, g_rbc.peer_resolved_through);
    g_rbx.peer_gate_expired = 1;
    g_rbx.peer_gate_wait_t0_ms = 0;
    return 0;
  }
  return 1;
}

// ---- The agreed watermark must name a snapshot the ring still holds

namespace {

void heal_agreed_watermark_if_aged_out() {
  const RbeSnapRing* ring = g_rbc.snaps;
  RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  if (!ring || !rbe_snap_ring_count(ring) || !hc) return;
  rbe_hc_heal_stale_gap(hc);
  const uint32_t R = rbe_hc_resolved_through(hc);
  const uint32_t O = rbe_snap_ring_oldest_tick(ring), N = rbe_snap_ring_newest_tick(ring);
  uint32_t I = psx_netplay_rb_snap_interval();
  if (!I) I = 1;
  const bool r_confirmed = rbe_hc_confirm_through(hc, R);
  // Without a watermark there is nothing to heal: the newest local
  // snapshot is no evidence of agreement, and the load-tick choice falls
  // back to hash confirmation and the snapshot interval on its own.
  if (!g_rbc.agreed_valid) return;
  const uint32_t W = g_rbc.agreed_through;
  const uint32_t top = W < N ? W : N;
  if (top >= O)
    for (uint32_t t = top;; t--) {
      if (rbe_snap_ring_has(ring, t)) return;
      if (t == O) break;
    }
  if (r_confirmed && R > W) {
    const uint32_t hi = R < N ? R : N;
    if (hi >= O)
      for (uint32_t t = hi;; t--) {
        if (rbe_snap_ring_has(ring, t) && (I == 1 || t % I == 0) && rbe_hc_confirm_through(hc, t)) {
          fprintf(stderr, "tarnwheel: rb agreed HEAL %u→%u (aged out of ring; hc=%u oldest=%u)\n", W, t, R, O);
          g_rbc.agreed_through = g_rbc.agreed_span_lo = t;
          advertise_agreed_resolved(t);
          return;
        }
        if (t == O) break;
      }
  }
  if (W < O) raise_agreed_to_newest_interval_snap(O, N, I, "HEAL-FORCE", R);
}

}  // namespace

extern "C" {

// Before a load tick is chosen or a peer's load judged: the watermark is
// healed onto the ring, then advanced by hash confirmation.
void psx_netplay_rb_watermark_prepare(void) {
  heal_agreed_watermark_if_aged_out();
  advance_agreed_watermark_from_hc();
}

}  // extern "C"
