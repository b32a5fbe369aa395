// Tip extend: a correction that arrives while a rollback episode is open
// extends that episode instead of opening another. The target may rise,
// the corrected seat's sealed rows are refreshed, the peer hears a BEGIN,
// and the episode re-simulates from the corrected tick. While the episode
// holds at its tip the re-simulation is deferred and coalesced until the
// hold's commit step flushes it. Also here: the shortcut that continues a
// re-simulation from the live state when it already equals the audited one,
// and the abandon rule after the peer committed the same epoch.
//
// The follower's side of an extension (the leader's BEGIN of the shared
// episode with a higher target or a re-replay) lives here too.
//
// State: the extension base in the core record (g_rbc.tip_extend_from_tick,
// with the re-replay flag and re-prime tick the snapshot step keeps) and
// the deferred re-replay fields of the tip hold (g_rbx). Invariants: one
// corrected seat per episode; no extension ever reaches below the
// episode's load tick or makes the sealed span exceed the engine's window
// (the hold then ends instead); a deferred re-replay keeps the smallest
// corrected tick and never restarts above it.
#include <stdio.h>

#include "netplay/netplay_state_digest.h"
#include "netplay/psx_netplay.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_media.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_state.h"

namespace {

// How far the sealed span may reach past its base (the engine's window).
constexpr uint32_t kSealSpanCap = 64;
// How far a flush may absorb the confirmed frontier beyond the target.
constexpr uint32_t kAbsorbStep = 24;

bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
uint32_t phase() { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }

uint32_t max3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t m = a > b ? a : b;
  return m > c ? m : c;
}

uint32_t begin_flags(bool rereplay) {
  return (rereplay ? 2u : 0u) | (vnet_rb_recommend_light_tip(g_rbc.rb) ? 1u : 0u);
}

// Tells the peer about the changed episode (not when following its own).
void send_begin(uint32_t mismatch, uint32_t target, int slot, uint32_t flags) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || vnet_rb_is_from_peer_notify(rb)) return;
  vnet_session_send_rb_sync(s, vnet_rb_get_epoch_id(rb), mismatch, vnet_rb_get_load_tick(rb), target,
                            uint8_t(slot < 0 ? 0 : slot), 1, uint8_t(flags));
}

void raise_hold_window(uint32_t target) { g_rbx.hold_until = target + psx_netplay_rb_tip_runway(); }

int absorbed() {
  g_rbx.hold_block_quiet = 0;
  return 1;
}

// FMV lockstep: 1 when the extension was answered here (*rc holds it).
bool fmv_lockstep_refusal(uint32_t mismatch, int* rc) {
  rb_in_fmv_defer_rewind_window();
  if (!rb_in_fmv_lockstep_window()) return false;
  if (phase() == VNET_RB_TIP_HOLD) {
    fprintf(stderr, "tarnwheel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (tip-hold commit)\n", mismatch);
    rb_tip_hold_commit();
    *rc = 1;
    return true;
  }
  const uint32_t mark = rb_sim() + 1;
  if (g_rbm.extend_mark != mark) {
    g_rbm.extend_mark = mark;
    fprintf(stderr, "tarnwheel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (keep target=%u; no raise through media)\n",
            mismatch, vnet_rb_get_target_tick(g_rbc.rb));
  }
  *rc = 0;
  return true;
}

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

extern "C" int psx_netplay_rb_tip_extend(uint32_t mismatch, int slot) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || !active()) return 0;
  const uint32_t ph = phase();
  if (ph < VNET_RB_BEGUN || ph > VNET_RB_TIP_HOLD) return 0;
  int rc = 0;
  if (fmv_lockstep_refusal(mismatch, &rc)) return rc;
  const int32_t corr = vnet_rb_get_corrected_slot(rb);
  if (mismatch < vnet_rb_get_load_tick(rb)) return 0;
  if (slot >= 0 && corr >= 0 && slot != corr) return 0;

  const uint32_t tip = vnet_rb_get_target_tick(rb);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t C = psx_netplay_rb_peer_commit_tick();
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
  const uint32_t target = max3(mismatch, tip, sim);
  const bool raise = target > tip;
  bool rereplay = false;
  switch (ph) {
    case VNET_RB_TIP_HOLD:
      rereplay = tip < (mismatch > sim ? mismatch : sim);
      if (raise && !vnet_rb_can_extend_target(rb, target)) {
        fprintf(stderr, "tarnwheel: rb tip-extend SPAN CAP epoch=%u %u→%u (seal span would exceed %u) — tip-hold commit\n",
                epoch, tip, target, kSealSpanCap);
        rb_tip_hold_commit();
        return 0;
      }
      rb_clear_post_state();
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
  if (slot >= 0) host_prefresh_seal_range(slot, mismatch, hi);
  if (ls >= 0 && ls != slot) host_prefresh_seal_range(ls, mismatch, hi);
  if (slot >= 0) vnet_rb_resign_slot_range(rb, uint32_t(slot), mismatch, mismatch);
  export_local_seals();

  if (raise) {
    if (!vnet_rb_extend_target(rb, target)) return 0;
    if (slot >= 0) vnet_rb_resign_slot_range(rb, uint32_t(slot), tip + 1, target);
    send_begin(rereplay ? mismatch : vnet_rb_get_mismatch_tick(rb), target, slot, begin_flags(rereplay));
    export_local_seals();
    fprintf(stderr, "tarnwheel: rb tip-extend epoch=%u %u→%u mismatch=%u slot=%d (light=%u rereplay=%d)\n", epoch, tip,
            target, mismatch, slot, vnet_rb_recommend_light_tip(rb) ? 1u : 0u, rereplay ? 1 : 0);
    if (!rereplay) {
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

// ---- The peer extended the episode this side follows

// A BEGIN of the episode this side follows, with its load tick: the leader
// extended it. The target follows the leader's; a re-replay it asks for
// runs here too (deferred while holding at the tip).
void rb_tip_extend_follow(uint32_t mismatch, uint32_t T, int slot, uint8_t flags) {
  VNetRollback* rb = g_rbc.rb;
  VNetSession* s = rb_session();
  if (!s || !active()) return;
  const uint32_t ph = phase();
  const uint32_t epoch = vnet_rb_get_epoch_id(rb);
  const uint32_t tip = vnet_rb_get_target_tick(rb);
  const bool ask_rereplay = (flags & 2u) != 0;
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
    if (!g_rbx.hold_rereplay_pending) {
      g_rbx.hold_rereplay_pending = 1;
      g_rbx.hold_rereplay_from = tip;
    }
    if (mismatch && (!g_rbx.hold_rereplay_mismatch || mismatch < g_rbx.hold_rereplay_mismatch))
      g_rbx.hold_rereplay_mismatch = mismatch;
    fprintf(stderr, "tarnwheel: rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d\n", epoch,
            g_rbx.hold_rereplay_from, T, slot);
  } else if (hold) {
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

// ---- The deferred re-replay and the hold's commit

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
      uint32_t t = prefer_plus;
      for (; t < first_bad; t++) {
        RbeInputFrame f{};
        if (!vnet_rb_get_sealed_frame(rb, seat, t, &f) || f.buttons != at.buttons || f.analog != at.analog) break;
      }
      first_bad = t;
    }
  }
  const uint32_t sim = rb_sim();
  const bool parked = sim <= from || (g_rbc.audit_valid && g_rbc.audit_sim == from);
  if (!parked) prefer_plus = first_bad;
  fprintf(stderr,
          "tarnwheel: rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d "
          "prefer_plus=%u\n",
          from, first_bad, target, g_rbx.hold_coalesce_n, parked ? 1 : 0, prefer_plus);
  g_rbx.hold_rereplay_pending = 0;
  g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
  g_rbc.tip_extend_from_tick = from;
  send_begin(prefer_plus, target, corr, begin_flags(true));
  schedule_episode_rereplay(prefer_plus);
  raise_hold_window(target);
  g_rbx.hold_quiet_t0_ms = 0;
  return 1;
}

void rb_tip_hold_commit() {
  if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold();
}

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
