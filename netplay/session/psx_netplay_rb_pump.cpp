// The rollback core's top: the pump pass that drains the peer's rollback
// messages (COMMIT, BEGIN, ABORT, NACK, seal rows, baselines, POSTs) and
// runs the phase timers, the media keyframe pass, the driver's replay hooks
// (admission, the end of each replayed frame, the re-simulation divergence
// abort), the ownership step that raises the target while replaying and
// the tip hold's release step. Nothing in the core calls up into this file;
// the driver (psx_netplay.cpp) and the frame barrier call it.
//
// State: none of its own beyond the constants below; stashes, timers and
// counters live in g_rbe (psx_netplay_rb_episode.cpp) and the shared
// records. Invariants: a peer message whose seat, row count or ticks are
// out of range is dropped (and counted) before anything reads its rows; a
// message of an epoch not yet active is stashed, never applied to another
// epoch's episode; a timer never fires when the clock went backwards.
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "core/util/host_time.h"
#include "core/machine/psx_scheduler.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "host/hooks/netplay_calls.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"
#include "ui/boot_state.h"

// ---- From the episode steps

namespace {

constexpr uint64_t kSealTimeoutMs = 4000;
constexpr uint64_t kVerifyTimeoutMs = 4000;
// How far a peer's seal rows may lie from their base, and how far ahead of
// the local simulation a peer's tick may be, before the message is dropped.
constexpr uint32_t kPeerRowWindow = 64;

}  // namespace

namespace {

void stash_seal_rows(uint32_t epoch, uint32_t base, uint32_t target, uint32_t seat, uint32_t first,
                     const RbeInputFrame* rows, int count) {
  RbSealStash* st = rb_seal_stash();
  if (!st) return;
  uint32_t i = 0;
  while (i < kRbSealStashEntries && st[i].valid) i++;
  if (i == kRbSealStashEntries) i = kRbSealStashEntries - 1;
  RbSealStash& d = st[i];
  d.valid = 1;
  d.epoch = epoch;
  d.base = base;
  d.target = target;
  d.seat = seat;
  d.first = first;
  const uint32_t n = count < 0 ? 0 : uint32_t(count) > kRbRowsPerMsg ? kRbRowsPerMsg : uint32_t(count);
  memcpy(d.rows, rows, n * sizeof(RbeInputFrame));
  d.count = uint16_t(n);
  if (!g_rbe.seal_stash_logged) {
    g_rbe.seal_stash_logged = 1;
    fprintf(stderr, "tarnwheel: rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)\n",
            epoch, seat, first, n);
  }
}

}  // namespace

namespace {

// A peer's seal rows are used only when their seat exists, their count fits
// one message, their rows lie near their base and nothing runs far ahead of
// the local simulation.
bool seal_rows_sane(uint32_t base, uint32_t target, uint32_t seat, uint32_t first, int count) {
  if (seat >= rb_seats()) return false;
  if (count < 0 || uint32_t(count) > kRbRowsPerMsg) return false;
  if (first > kPeerRowWindow || first + uint32_t(count) > kPeerRowWindow) return false;
  if (target < base || target - base > kPeerRowWindow) return false;
  const uint32_t sim = rb_sim();
  if (target > sim + kRbPeerAheadLimit) return false;
  return true;
}

}  // namespace

namespace {

void take_sync(VNetSession* s) {
  uint32_t epoch = 0, a = 0, b = 0, c = 0;
  uint8_t seat = 0, kind = 0, flags = 0;
  while (vnet_session_take_rb_sync(s, &epoch, &a, &b, &c, &seat, &kind, &flags) == 1) {
    if (kind == 3) {
      if (!b) continue;
      if (epoch == g_rbe.peer_commit_epoch && b <= g_rbe.peer_commit_tick) continue;
      if (b > rb_sim() + kRbPeerAheadLimit) {
        g_rbe.dropped++;
        continue;
      }
      g_rbe.peer_commit_tick = b;
      g_rbe.peer_commit_epoch = epoch;
      apply_peer_resolved(b);
      maybe_abandon_tip_extend();
      continue;
    }
    if (kind == 1) {
      // The mismatch may lie past the target (a light episode reopened at
      // the peer's frontier is capped short of it): it is range-checked
      // against the local simulation only.
      if (seat >= rb_seats() || c < b || c - b > kPeerRowWindow || c > rb_sim() + kRbPeerAheadLimit ||
          a > rb_sim() + kRbPeerAheadLimit) {
        g_rbe.dropped++;
        continue;
      }
      if (int64_t(epoch) == g_rbx.peer_abort_last_epoch) continue;
      begin_follower(epoch, a, b, c, seat, flags);
      continue;
    }
    if (kind == 2) {
      // A realign tick far ahead of the local run is dropped, as every
      // peer tick is.
      if (b > rb_sim() + kRbPeerAheadLimit) {
        g_rbe.dropped++;
        continue;
      }
      rb_on_peer_abort(epoch, a, b);
      continue;
    }
    if (kind == 0) {
      if (b > rb_sim() + kRbPeerAheadLimit || c > rb_sim() + kRbPeerAheadLimit) {
        g_rbe.dropped++;
        continue;
      }
      rb_on_peer_nack(epoch, a, b, c);
    }
  }
}

}  // namespace

namespace {

void take_seal_rows(VNetSession* s) {
  uint32_t epoch = 0, base = 0, target = 0, first = 0;
  uint8_t seat = 0;
  int count = 0;
  RbeInputFrame rows[kRbRowsPerMsg + 8];
  while (vnet_session_take_rb_seal_rows(s, &epoch, &base, &target, &seat, &first, rows, &count) == 1) {
    if (!seal_rows_sane(base, target, seat, first, count)) {
      g_rbe.dropped++;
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

}  // namespace

namespace {

void take_baselines(VNetSession* s) {
  uint32_t epoch = 0, load = 0, dig = 0, rdy = 0, av = 0, aux = 0;
  while (vnet_session_take_rb_baseline(s, &epoch, &load, &dig, &rdy, &av, &aux) == 1) {
    VNetRollback* rb = g_rbc.rb;
    if (vnet_rb_is_active(rb) && epoch == vnet_rb_get_epoch_id(rb)) {
      accept_peer_baseline(epoch, load, dig, rdy, av, aux);
      continue;
    }
    g_rbe.bl_valid = 1;
    g_rbe.bl_epoch = epoch;
    g_rbe.bl_load = load;
    g_rbe.bl_digest = dig;
    g_rbe.bl_ready = rdy;
    g_rbe.bl_av = av;
    g_rbe.bl_aux = aux;
    if (!g_rbe.baseline_stash_logged) {
      g_rbe.baseline_stash_logged = 1;
      fprintf(stderr, "tarnwheel: rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)\n", epoch,
              load, dig);
    }
  }
}

}  // namespace

namespace {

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
      if (ph == VNET_RB_VERIFY && g_rbe.stale_post_logged_tip != target) {
        g_rbe.stale_post_logged_tip = target;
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
        const uint64_t n = rb_now_ms();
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

extern "C" void psx_netplay_rb_pump(void) {
  if (!rb_ready()) return;
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  // The peer's POST first: a peer that matched our POST commits at once and
  // its RESOLVED may come in the same pass. Taken first, that RESOLVED would
  // put this side in the tip hold as if the POST were lost, and the peer's
  // commit would end the hold; this side would never take its ownership
  // decision, and a peer waiting for our next chain hop would wait forever.
  take_posts(s);
  rb_drain_resolved(s);
  if (g_rbc.b.hash_confirm) rbe_hc_heal_stale_gap(g_rbc.b.hash_confirm);
  advance_agreed_watermark_from_hc();
  if (g_rbx.local_advertised_through && g_rbc.peer_resolved_through < g_rbx.local_advertised_through &&
      (!g_rbx.resolved_hb_last_ms || rb_now_ms() < g_rbx.resolved_hb_last_ms ||
       rb_now_ms() - g_rbx.resolved_hb_last_ms >= 100))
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
      if (rb_since(g_rbe.seal_wait_ms) >= kSealTimeoutMs)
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
          rb_since(g_rbc.replay_progress_ms) >= kRbReplayStallMs)
        psx_netplay_rb_abort_episode("replay stall (no finish_frame after resume)");
      break;
    case VNET_RB_VERIFY:
      if (g_rbw.local_post_sent && !g_rbw.peer_post_ok) {
        if (maybe_abandon_tip_extend()) break;
        if (!g_rbe.verify_wait_logged) {
          g_rbe.verify_wait_logged = 1;
          fprintf(stderr, "tarnwheel: rb verify wait peer POST core=%08x\n", g_rbw.post_digest);
        }
        vnet_session_send_rb_post(s, vnet_rb_get_epoch_id(rb), vnet_rb_get_target_tick(rb), g_rbw.post_digest,
                                  g_rbw.post_av, 1);
        if (!g_rbw.verify_wait_ms) g_rbw.verify_wait_ms = rb_now_ms() ? rb_now_ms() : 1;
        if (rb_since(g_rbw.verify_wait_ms) >= kVerifyTimeoutMs)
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

// ---- From the replay steps

extern "C" int psx_netplay_rb_try_admit(void) {
  RbCoreState& c = g_rbc;
  CPUState* cpu = rb_cpu();
  if (c.live_realign_pending && c.pending_load_valid) {
    try_apply_pending_load(cpu);
    return 0;
  }
  if (c.pending_load_valid && !rb_active()) {
    try_apply_pending_load(cpu);
    return 0;
  }
  if (!rb_session() || !rb_active() || c.pending_resume_valid) return 0;
  const uint32_t ph = rb_phase();
  if (ph == VNET_RB_BEGUN) return 0;
  if (ph == VNET_RB_AWAIT_BASELINE) {
    if (c.pending_load_valid) try_apply_pending_load(cpu);
    psx_netplay_rb_maybe_send_baseline();
    maybe_enter_replay();
    return rb_phase() == VNET_RB_REPLAY && c.needs_advance && !c.pending_resume_valid ? 1 : 0;
  }
  if (ph != VNET_RB_REPLAY) return 0;
  if (c.pending_load_valid && !c.episode_snap_applied) {
    try_apply_pending_load(cpu);
    return c.needs_advance && !c.pending_resume_valid ? 1 : 0;
  }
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
  if (rb_arm_rows_ready(sim)) {
    arm_replay_tick(sim);
    return 1;
  }
  return 0;
}

extern "C" void psx_netplay_rb_finish_frame(void) {
  RbCoreState& c = g_rbc;
  VNetSession* s = rb_session();
  if (!s || !c.rb || rb_phase() != VNET_RB_REPLAY || !c.needs_advance) return;
  psx_scheduler_top_level_resume_clear();
  const uint32_t sim = vnet_session_sim_tick(s);
  c.replay_progress_ms = rb_now_ms();
  const uint32_t target = vnet_rb_get_target_tick(c.rb);
  fprintf(stderr, "tarnwheel: rb finish_frame sim=%u target=%u\n", sim, target);
  log_resim_tick_audit(sim, "fin");
  psx_netplay_rb_request_snap(sim);
  CPUState* cpu = rb_cpu();
  if (cpu && c.snaps) psx_netplay_rb_poll(cpu, pick_snap_resume_pc(cpu, 0));
  vnet_session_advance(s);
  c.needs_advance = 0;
  psx_netplay_rb_ownership_step();
  const uint32_t t2 = c.rb ? vnet_rb_get_target_tick(c.rb) : target;
  if (sim >= t2) {
    psx_netplay_rb_enter_verify_at_tip(sim);
    return;
  }
  if (rb_phase() == VNET_RB_REPLAY && sim + 1 <= t2) {
    vnet_session_set_sim_tick(s, sim + 1);
    if (rb_arm_rows_ready(sim + 1)) arm_replay_tick(sim + 1);
  }
}

extern "C" int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local, uint32_t peer) {
  if (!rb_active()) return 0;
  const uint32_t ph = rb_phase();
  // An episode still sealing or loading will replay every tick past its
  // load tick: a mismatch there is the wrong guess it is about to undo, not
  // a divergence. The replay primes the comparison again after the load.
  if ((ph == VNET_RB_BEGUN || ph == VNET_RB_AWAIT_BASELINE) && sim > vnet_rb_get_load_tick(g_rbc.rb)) return 1;
  if (ph != VNET_RB_REPLAY && ph != VNET_RB_VERIFY) return 0;
  if (psx_netplay_rb_ignore_peer_frame_commit(sim, peer)) return 0;
  if (sim < vnet_rb_get_load_tick(g_rbc.rb)) return 0;
  char reason[128];
  snprintf(reason, sizeof reason, "resim core diverge sim=%u local=%08x peer=%08x", sim, local, peer);
  fprintf(stderr, "tarnwheel: rb ABORT — %s (no false POST commit)\n", reason);
  if (const CPUState* cpu = rb_cpu()) {
    log_cpu_digest_split(cpu, "abort");
    CPUState copy = *cpu;
    copy.pc = 0;
    uint32_t parts[6], sio[5];
    netplay_core_digest_parts(&copy, parts);
    netplay_sio_digest_parts(sio);
    fprintf(stderr,
            "tarnwheel: rb abort-parts sim=%u cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x spad=%08x dma=%08x "
            "sio=%08x sioP=%08x/%08x/%08x/%08x/%08x aux=%08x cd=%08x av=%08x\n",
            sim, parts[0], parts[1], parts[2], parts[3], parts[4], netplay_spad_digest(), netplay_dma_digest(),
            netplay_sio_digest(), sio[0], sio[1], sio[2], sio[3], sio[4], netplay_aux_digest(), netplay_cdrom_digest(),
            netplay_av_digest());
  }
  vnet_rb_on_post_diverge(g_rbc.rb);
  abort_episode_realign(reason);
  return 1;
}

// ---- From the verify steps

namespace {

void commit_hold() { rb_tip_hold_commit(); }

}  // namespace

namespace {

void cap_commit(const char* label, uint32_t n, uint32_t through, int held, int pending, int hl, int hr,
                uint32_t remote_tip, uint32_t sim) {
  fprintf(stderr,
          "tarnwheel: rb tip-hold %s CAP %u — commit through=%u held=%d pending=%d held_local=%d held_remote=%d "
          "remote_tip=%u sim=%u\n",
          label, n, through, held, pending, hl, hr, remote_tip, sim);
  commit_hold();
}

}  // namespace

extern "C" void psx_netplay_rb_ownership_step(void) {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !rb_active() || rb_phase() != VNET_RB_REPLAY) return;
  const uint32_t sim = vnet_session_sim_tick(s);
  const uint32_t target = vnet_rb_get_target_tick(rb);
  const uint32_t frontier = psx_netplay_rb_confirmed_frontier(sim + 1);
  if ((sim > target ? sim : target) >= frontier) return;
  uint32_t want = vnet_rb_get_seal_base_tick(rb) + 23;
  if (frontier < want) want = frontier;
  if (g_rbx.catchup_cap && g_rbx.catchup_cap < want) want = g_rbx.catchup_cap;
  if (target >= want) return;
  const int seat = rb_other_seat();
  RbeInputHistory* h = g_rbc.b.history;
  const int ls = rb_local_seat();
  for (uint32_t t = target + 1; h && t <= want; t++) {
    VNetInputFrame f{};
    const uint32_t w = np_sched_wire_for_sim(t);
    const bool ok = seat == ls ? vnet_session_peek_input(s, seat, w, &f) : vnet_session_peek_remote_input(s, seat, w, &f);
    if (!ok || !f.valid || f.length < 8) continue;
    const PsxNetPad pad = netplay_decode_pad(&f);
    RbeInputFrame row{};
    netplay_ih_pad_to_frame(&pad, t, 0, &row);
    rbe_ih_promote(h, seat, &row);
  }
  if (ls >= 0 && ls != seat) host_prefresh_seal_range(ls, target + 1, want);
  if (vnet_rb_can_extend_target(rb, want)) {
    fprintf(stderr, "tarnwheel: rb ownership extend sim=%u target %u→%u frontier=%u\n", sim, target, want, frontier);
    psx_netplay_rb_tip_extend(want, seat);
  } else {
    fprintf(stderr,
            "tarnwheel: rb ownership extend blocked sim=%u target=%u want=%u frontier=%u (chunk Verify will chain)\n",
            sim, target, want, frontier);
  }
}

void tip_hold_release_step() {
  VNetSession* s = rb_session();
  VNetRollback* rb = g_rbc.rb;
  if (!s || !rb || rb_phase() != VNET_RB_TIP_HOLD) return;
  if (maybe_abandon_tip_extend()) return;
  const uint32_t sim = vnet_session_sim_tick(s);
  const uint32_t through = vnet_rb_get_target_tick(rb);
  const uint64_t now = rb_now_ms();
  const uint64_t elapsed = g_rbx.hold_enter_ms && now >= g_rbx.hold_enter_ms ? now - g_rbx.hold_enter_ms : 0;
  const int ls = rb_local_seat();
  uint16_t live = 0xFFFF;
  const int held_local = psx_netplay_live_pad_buttons(&live) && live != 0xFFFF ? 1 : 0;
  int held_remote = 0;
  for (int seat = 0; seat < int(rb_seats()); seat++) {
    if (seat == ls) continue;
    const int b = rb_seat_buttons_at(seat, through);
    if (b >= 0 && b != 0xFFFF) held_remote = 1;
  }
  const int held = held_local || held_remote;
  int pending = rb_wire_pending_release(through);
  if (!held && g_rbx.hold_block_quiet && !pending) g_rbx.hold_block_quiet = 0;
  if (!pending) pending = g_rbx.hold_block_quiet;
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  const uint32_t remote_tip = st.remote_high_tick;
  const bool peer_ahead = through < remote_tip;

  if (g_rbx.hold_enter_ms) {
    // Thrash cap.
    if (!pending && !held && !g_rbx.hold_block_quiet && !peer_ahead && g_rbx.hold_coalesce_n > 1) {
      if (elapsed > 99) {
        fprintf(stderr, "tarnwheel: rb tip-hold THRASH CAP %u ms (coalesce_n=%u) — commit through=%u\n", 100u,
                g_rbx.hold_coalesce_n, through);
        commit_hold();
        return;
      }
    } else if (elapsed >= 250) {
      uint32_t Z = held_local ? 2000 : held_remote ? 500 : 2000;
      if (peer_ahead && remote_tip >= through + 8) Z = 400;
      const char* peer_label;
      uint32_t peer_n;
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
        if (elapsed >= Z || (elapsed >= 400 && !held)) {
          cap_commit(peer_label, peer_n, through, held, pending, held_local, held_remote, remote_tip, sim);
          return;
        }
        if (elapsed < 400) {
          if (g_rbx.hold_logged_tip != through) {
            g_rbx.hold_logged_tip = through;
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
      cap_commit(safe_label, safe_n, through, held, pending, held_local, held_remote, remote_tip, sim);
      return;
    }
  }
  // Quiet check.
  if (g_rbx.hold_until && sim > g_rbx.hold_until && !held && !peer_ahead) {
    commit_hold();
    return;
  }
  const uint32_t slack = psx_netplay_rb_tip_hold_invent_slack();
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
  const uint64_t quiet = runway < 6 ? 100 : runway >= 10 ? 150 : uint64_t(runway) * 1000 / 60;
  if (now >= g_rbx.hold_quiet_t0_ms && now - g_rbx.hold_quiet_t0_ms >= quiet) commit_hold();
}

// ---- From the media steps

namespace {

constexpr uint32_t kKfStreamCap = 6;      // stream episodes at one fork before it is accepted

}  // namespace

namespace {

// The keyframe stream of seat 0 while the platform state or the desync hold
// lasts: every 16 ticks, when hash confirmation reports a fork, a heal
// keyframe episode; riding the same fork more than 6 times accepts it. With
// local begins shut, nothing streams: neither the heal request nor the count
// may move for an episode that cannot open.
void kf_stream_step(VNetSession* s) {
  if (!(g_rbc.fmv_platform_nondet || g_rbm.unmatched_desync) || !rb_media_kf_on() || rb_media_episode_active() ||
      !rb_episode_begin_enabled() ||
      rb_local_seat() != 0 || vnet_session_state_busy(s) || vnet_session_state_transfer_id(s))
    return;
  const uint32_t sim = rb_sim();
  if (sim < g_rbm.platform_kf_next_sim) return;
  const RbeHashConfirm* hc = rb_media_hash_confirm();
  uint32_t fork = sim ? sim : 1, local = 0, peer = 0;
  if (hc && !rbe_hc_peek_mismatch(hc, &fork, &local, &peer)) {
    g_rbm.platform_kf_next_sim = rb_sat_add(sim, kKfStreamInterval);
    return;
  }
  if (g_rbm.platform_accepted_fork && fork == g_rbm.platform_accepted_fork) {
    g_rbm.platform_kf_next_sim = rb_sat_add(sim, kKfStreamInterval);
    return;
  }
  uint32_t stream_mm = fork;
  const uint32_t keep = g_rbm.platform_keep_tick;
  if (fork == g_rbm.post_fmv_heal_fork_tick || fork == keep + 1) {
    if (fork < sim) {
      fprintf(stderr, "tarnwheel: rb KF stream ride host tip fork=%u→%u sim=%u (stale tip+1)\n", fork, sim, sim);
      stream_mm = sim;
    }
    g_rbm.platform_kf_stream_count++;
    if (g_rbm.platform_kf_stream_count > kKfStreamCap) {
      fprintf(stderr, "tarnwheel: rb KF stream CAP fork=%u count=%u sim=%u — accept platform tip+1\n", fork,
              g_rbm.platform_kf_stream_count, sim);
      rb_post_fmv_platform_accept(keep < sim ? sim - 1 : keep, fork, "KF stream limit at stale tip+1");
      return;
    }
  } else {
    g_rbm.platform_kf_stream_count = 0;
  }
  g_rbm.platform_kf_next_sim = rb_sat_add(sim, kKfStreamInterval);
  g_rbm.request_post_fmv_heal = 1;
  g_rbm.post_fmv_heal_loop_count = 0;
  fprintf(stderr, "tarnwheel: rb KF stream begin fork=%u stream_mm=%u sim=%u (platform nondet; stream=%u)\n", fork,
          stream_mm, sim, g_rbm.platform_kf_stream_count);
  fflush(stderr);
  psx_netplay_rb_begin_rewind(stream_mm, rb_seats() > 1 ? 1 : 0);
}

}  // namespace

int rb_media_episode_loaded(uint32_t load) {
  RbCoreState& s = g_rbc;
  if (!psx_netplay_rb_media_now()) return 0;
  if (!s.was_in_fmv) {
    fprintf(stderr, "tarnwheel: rb FMV rewind-defer ON (depth24/mdec; media_kf=%d)\n", s.media_kf_episode);
    fflush(stderr);
  }
  s.was_in_fmv = 1;
  if (!s.fmv_media_lo || load < s.fmv_media_lo) s.fmv_media_lo = load;
  if (load > s.fmv_media_hi) s.fmv_media_hi = load;
  if (s.media_kf_episode || s.ownership_skip_snap || load == 0) return 0;
  char reason[64];
  snprintf(reason, sizeof reason, "episode load into FMV media (load=%u)", load);
  abort_episode_realign(reason);
  return 1;
}

void rb_media_kf_pump() {
  VNetSession* s = rb_session();
  if (!s || !g_rbc.rb) return;
  rb_media_kf_session_step(s);
  rb_media_kf_host_step(s);
  kf_stream_step(s);
}
