// The netplay driver's rollback part (see psx_netplay_driver_state.h for the
// parts): admission with prediction, wire reconciliation, frame commits and
// divergence checks, and the rollback core's callbacks (its pads, the
// snapshot-load merge, the fork recovery, the poll). The frame commits, the
// peer's commits and the divergence check serve delay mode too. It calls the
// lowest part and the rollback core; the top part calls it through
// psx_netplay_rollback.h, which this part owns, and the tables' start and
// stop declared in psx_netplay_driver_state.h.
//
// State owned here: the match's rollback tables (the input history, the hash
// confirmation and the part digests of the last 128 ticks: heap, made at
// start, cleared at every load sync, freed at shutdown), their diagnostics'
// bookkeeping and whether a load barrier has parked the rollback side; it
// sets the divergence that ends a delay-mode match (g_diverged, kept by the
// lowest part). Invariants: the tables are cleared at start, at every load
// sync and at shutdown, so a row or digest of a run a load abandoned never
// speaks for the loaded one; from the moment a load is queued until the
// peers resume on it, no frame is committed or reconciled and the peer's
// commits are dropped.
#include "netplay/session/psx_netplay_rollback.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hooks/cpu_state.h"
#include "core/hooks/session_hooks.h"
#include "core/util/host_time.h"
#include "devices/audio/spu.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_calls.h"
#include "net/rollback/vnet_input_contract.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/match/psx_netplay_seats.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_driver_state.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_sched.h"
#include "netplay/session/psx_netplay_statesync.h"

using namespace netplay_driver;

namespace {

struct PartDigest {
  uint32_t tick;
  uint32_t part[6];  // cpu, system, timers, RAM, dirty map, core
  uint32_t av, cd, spu, mdec, aux;
  int32_t valid;
};

struct RbDriver {
  RbeInputHistory history;
  RbeHashConfirm hc;
  PartDigest parts[128];
};

struct RbDriverState {
  int64_t last_live_digest_tick = -1;
  int32_t divergence_logged = 0;
  int64_t fork_tick = -1;
  uint32_t fork_first_seen = 0;
  uint32_t fork_last_attempt = 0;
  int32_t deferred_valid = 0;
  uint32_t deferred_tick = 0;
  int32_t deferred_seat = 0;
  int32_t deferred_logged = 0;
  // Reconciliation report suppression.
  int64_t last_report_tick = -1;
  uint32_t suppressed_reports = 0;
  int64_t last_resolved_reported = -1;
};

RbDriver* g_rbd = nullptr;
RbDriverState g_rbs;

void rb_tables_clear();

}  // namespace

namespace netplay_driver {

bool rb_driver_start() {
  if (!g_rbd) g_rbd = new (std::nothrow) RbDriver;
  if (!g_rbd) return false;
  rb_tables_clear();
  return true;
}

void rb_driver_stop() {
  delete g_rbd;
  g_rbd = nullptr;
  g_rbs = RbDriverState{};
}

}  // namespace netplay_driver

namespace {

struct HcGateContext {
  const RbeHashConfirm* hc;
  uint32_t tick;
};

bool rb_mode() { return active() && g_np.rollback; }

RbeInputHistory* hist() { return g_rbd ? &g_rbd->history : nullptr; }
RbeHashConfirm* hconf() { return g_rbd ? &g_rbd->hc : nullptr; }

void rb_tables_clear() {
  if (g_rbd) {
    rbe_ih_reset(&g_rbd->history, g_np.seats > 0 ? g_np.seats : 2);
    rbe_hc_reset(&g_rbd->hc);
    memset(g_rbd->parts, 0, sizeof g_rbd->parts);
  }
  g_rbs = RbDriverState{};
}

}  // namespace

// The core forgets its snapshots, pending load and episode, and the driver
// its input history and digests: a snapshot, an input row or a digest of the
// old run under a tick number must never speak for the new one (a load made
// within the first 128 ticks would otherwise meet its own rows again). A
// delay-mode match has no core but compares the same digests.
void np_rb_load_sync_reset(void) {
  if (g_np.rollback) psx_netplay_rb_load_sync_reset();
  if (g_rbd) {
    rbe_ih_reset(&g_rbd->history, g_np.seats > 0 ? g_np.seats : 2);
    rbe_hc_reset(&g_rbd->hc);
    memset(g_rbd->parts, 0, sizeof g_rbd->parts);
  }
  g_rbs = RbDriverState{};
}

namespace {

bool g_load_parked = false;
// The first tick on a loaded state waits this long at most for the peer's row.
constexpr uint64_t kLoadRowWaitMs = 2000;
uint64_t g_load_row_wait_ms = 0;  // when that wait began (0: not yet)
bool g_load_row_waited_out = false;

void quiet_pads_for_load() {
  const int n = g_np.seats < 3 ? g_np.seats : 3;
  for (int seat = 0; seat < n; seat++) {
    const int port = netplay_port_of_seat(seat);
    if (port != 0 && port != 1) continue;
    sio_set_pad_state_slot(port, 0xFFFF);
    sio_set_pad_sticks(port, 0x80, 0x80, 0x80, 0x80);
  }
}

}  // namespace

// A load barrier abandons the run it interrupts. From the moment the load is
// queued until the peers resume on the loaded state the rollback side keeps
// still: its tables are cleared once (an episode, a snapshot load or a
// realign of the old run must never land on the loaded machine), and no
// frame is committed, snapshotted or reconciled. The peer's frame digests
// meanwhile belong to the old run, or to its first tick of the new one,
// which it repeats until answered: they are dropped. Every seat's pad goes
// quiet: pads are the player's, not part of a savestate, and the rest of the
// frame in which the load lands reads them on both machines alike.
bool np_rb_load_parked(void) {
  const int state = np_sync_state();
  if (!rb_mode() || (state != kNpBarrierLoadApplying && state != kNpBarrierLoadReady)) {
    g_load_parked = false;
    g_load_row_wait_ms = 0;
    g_load_row_waited_out = false;
    return false;
  }
  if (!g_load_parked) {
    g_load_parked = true;
    np_rb_load_sync_reset();
    quiet_pads_for_load();
  }
  return true;
}

namespace {

// A received wire input as a history row of the tick: false when it has not
// arrived, is shorter than 8 bytes or not valid.
bool wire_row(int seat, uint32_t tick, RbeInputFrame* out) {
  VNetInputFrame f{};
  if (!vnet_session_peek_remote_input(g_np.session, seat, np_sched_wire_for_sim(tick), &f)) return false;
  if (!f.valid || f.length < 8) return false;
  const PsxNetPad pad = netplay_decode_pad(&f);
  netplay_ih_pad_to_frame(&pad, tick, 0, out);
  return true;
}

VNetContractFrame contract_of(const RbeInputFrame& row) {
  VNetContractFrame c{};
  rbe_ih_frame_to_contract(&row, &c);
  return c;
}

// Every differing button was pressed in the prediction and is released on
// the wire, and the stick is the same.
bool is_release(const VNetContractFrame& pred, const VNetContractFrame& wire) {
  if (pred.stick_x != wire.stick_x || pred.stick_y != wire.stick_y) return false;
  const uint16_t diff = uint16_t(pred.buttons ^ wire.buttons);
  return diff && (diff & uint16_t(~pred.buttons) & wire.buttons) == diff;
}

// The wire presses a button the prediction had released.
bool presses(const VNetContractFrame& pred, const VNetContractFrame& wire) {
  return (pred.buttons & uint16_t(~wire.buttons)) != 0;
}

struct ReportLine {
  uint32_t n = 0;
  uint32_t first_t = 0;
  int seat = 0;
  uint16_t pub = 0, wire = 0;
  const char* reason = nullptr;
  void note(uint32_t t, int s, uint16_t p, uint16_t w, const char* why = nullptr) {
    if (!n++) {
      first_t = t;
      seat = s;
      pub = p;
      wire = w;
      reason = why;
    }
  }
};

int s_hc_silent = -1;

bool hc_silent_on() {
  int& cached = s_hc_silent;
  if (cached < 0) {
    const char* v = getenv("PSX_RB_HC_SILENT");
    cached = 1;
    if (v && *v) {
      char* end = nullptr;
      long n = strtol(v, &end, 10);
      if (end != v && n == 0) cached = 0;
    }
    fprintf(stderr,
            "tarnwheel: rb hc-silent promote %s (button mispredict + hash_confirm through tick → hist only; "
            "PSX_RB_HC_SILENT=0 disables)\n",
            cached ? "ON" : "OFF");
  }
  return cached == 1;
}

bool spu_parts_on() {
  static int cached = -1;
  if (cached < 0) {
    const char* v = getenv("PSX_RB_SPU_PARTS");
    cached = v && !strcmp(v, "1") ? 1 : 0;
  }
  return cached == 1;
}

uint32_t rb_sim_tick() { return g_np.session ? vnet_session_sim_tick(g_np.session) : 0; }

}  // namespace

extern "C" {

bool np_hash_confirm_promote_gate(void* context) {
  const HcGateContext* c = static_cast<const HcGateContext*>(context);
  return c && c->hc && rbe_hc_confirm_through(c->hc, c->tick);
}

void np_publish_hist_sio(uint32_t tick) {
  reassert_session_pads();
  RbeInputHistory* h = hist();
  if (!h) return;
  const int n = g_np.seats < 3 ? g_np.seats : 3;
  for (int seat = 0; seat < n; seat++) {
    RbeInputFrame row{};
    if (!rbe_ih_get(h, seat, tick, &row)) continue;
    PsxNetPad pad{};
    netplay_ih_frame_to_pad(&row, &pad);
    apply_pad_slot(seat, pad);
  }
}

void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int sx, int sy, uint8_t analog) {
  RbeInputFrame row{};
  row.tick = tick;
  row.buttons = buttons;
  row.stick_x = int8_t(sx);
  row.stick_y = int8_t(sy);
  row.invented = 0;
  row.present = 1;
  row.analog = analog ? 1 : 0;
  PsxNetPad pad{};
  netplay_ih_frame_to_pad(&row, &pad);
  reassert_session_pads();
  if (seat >= 0 && seat <= 2 && seat < g_np.seats) apply_pad_slot(seat, pad);
}

void np_rb_produce_local_tip_for_sim(uint32_t tick) {
  static int no_produce = -1;
  if (no_produce < 0) {
    const char* v = getenv("PSX_START_BISECT_NO_REPLAY_PRODUCE");
    no_produce = v && !strcmp(v, "1") ? 1 : 0;
    if (no_produce) fprintf(stderr, "tarnwheel: start-bisect NO Replay tip produce\n");
  }
  if (no_produce || !g_np.session || !vnet_session_is_running(g_np.session)) return;
  if (vnet_session_sim_tick(g_np.session) != tick) return;
  if (g_np.live) {
    g_np.staged_pad = g_np.live_pad;
    psx_netplay_normalize_pad(&g_np.staged_pad);
    g_np.staged = 1;
  }
  g_np.staged_for_tick = 0;
  vnet_session_prepare_local_tip(g_np.session, tick);
  g_np.staged_tick = tick;
  g_np.staged_for_tick = 1;
  psx_start_bisect_log("tip", int(tick), -1, -1, -1, -1, g_np.staged, psx_netplay_rb_tip_holding(),
                       psx_netplay_is_resimulating());
  if (np_diag_pad_maybe()) {
    const uint32_t d = vnet_session_committed_delay(g_np.session);  // the delay the session sends with
    const uint32_t wire = tick > UINT32_MAX - d ? UINT32_MAX : tick + d;
    np_pad_trace_tip_produce(tick, wire, g_np.staged ? g_np.staged_pad.buttons : uint16_t(0xFFFF));
  }
}

void np_scrub_ahead_predicted(int seat, uint32_t from, const RbeInputFrame* confirmed) {
  RbeInputHistory* h = hist();
  if (!h || !confirmed) return;
  const uint32_t T = rb_sim_tick();
  uint32_t end = T > UINT32_MAX - 9 ? T : T + 9;
  if (psx_netplay_rb_tip_holding()) {
    const uint32_t tip = psx_netplay_rb_episode_target() + psx_netplay_rb_tip_runway();
    end = tip > T ? tip : T;
  }
  const VNetContractFrame want = contract_of(*confirmed);
  uint32_t n = 0;
  for (uint32_t t = from + 1; t > from && t <= end; t++) {
    RbeInputFrame row{};
    if (!rbe_ih_get(h, seat, t, &row) || !row.invented) continue;
    const VNetContractFrame have = contract_of(row);
    if (have.buttons == want.buttons && have.stick_x == want.stick_x && have.stick_y == want.stick_y) continue;
    RbeInputFrame fix = *confirmed;
    fix.tick = t;
    fix.present = 1;
    fix.invented = 0;
    if (rbe_ih_promote(h, seat, &fix)) n++;
  }
  if (n)
    fprintf(stderr, "tarnwheel: rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x\n", seat, from, end,
            T, n, confirmed->buttons);
}

// The load barrier's admission in rollback mode. While the load is queued it
// never waits for the peer, so a peer whose load is queued reaches the safe
// point that applies it; those ticks are thrown away by the load and run on
// quiet pads (see np_rb_load_parked). The first tick on the loaded state
// waits (up to 2 s) for the peer's own row instead of guessing it: its digest
// is the two machines' common start, and no snapshot exists yet from which
// an episode could undo a wrong guess there.
int np_try_admit_load_barrier_rb(void) {
  if (!rb_mode() || !hist()) return 0;
  np_sched_set_admit_stall("load_barrier_rb");
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  if (!vnet_session_prepare_local_tip(g_np.session, T)) {
    np_sched_set_admit_stall("load_barrier_prepare_tip");
    reassert_session_pads();
    return 0;
  }
  if (np_sync_state() == kNpBarrierLoadApplying) {
    np_rb_load_parked();
    quiet_pads_for_load();
    g_np.admitted = 1;
    np_sched_set_admit_stall("");
    return 1;
  }
  const uint32_t W = np_sched_wire_for_sim(T);
  RbeInputHistory* h = hist();
  // The wait is bounded: a peer whose rows stop arriving is guessed as
  // before rather than holding the match.
  const uint64_t now = psx_host_mono_ms();
  if (!g_load_row_wait_ms) g_load_row_wait_ms = now ? now : 1;
  const bool waited_out = now - g_load_row_wait_ms >= kLoadRowWaitMs;
  if (waited_out && !g_load_row_waited_out) {
    g_load_row_waited_out = true;
    fprintf(stderr, "tarnwheel: rb load resume — no peer row for sim=%u within %llu ms; guessing it\n", T,
            static_cast<unsigned long long>(kLoadRowWaitMs));
  }
  for (int seat = 0; seat < g_np.seats && !waited_out; seat++) {
    VNetInputFrame f{};
    if (seat != g_np.local_seat && !vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      reassert_session_pads();
      return 0;
    }
  }
  for (int seat = 0; seat < g_np.seats; seat++) {
    VNetInputFrame f{};
    RbeInputFrame row{};
    if (seat == g_np.local_seat) {
      PsxNetPad pad = kQuietPad;
      if (vnet_session_peek_input(g_np.session, seat, W, &f) && f.valid && f.length >= 8) pad = netplay_decode_pad(&f);
      else if (g_np.staged) pad = g_np.staged_pad;
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
    } else if (vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      const PsxNetPad pad = netplay_decode_pad(&f);
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
    } else {
      rbe_ih_invent_hold_last(h, seat, T, &row);
    }
  }
  np_publish_hist_sio(T);
  g_np.admitted = 1;
  np_sched_set_admit_stall("");
  return 1;
}

int np_try_admit_rollback(void) {
  if (!rb_mode() || !hist()) return 0;
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  (void)psx_netplay_rb_lockstep_no_invent();  // its bookkeeping; the scheduler asks through its gate
  np_sched_sync_delay_from_session();
  if (!vnet_session_prepare_local_tip(g_np.session, T)) {
    np_sched_set_admit_stall("prepare_tip");
    return 0;
  }
  const uint32_t W = np_sched_wire_for_sim(T);
  const VNetSessionStats st = stats();
  if (np_sched_pre_admit(T, W, &st)) return 0;
  // Holding at the tip belongs to the tip-hold step; without it nothing holds.
  RbeInputHistory* h = hist();
  bool invented = false;
  for (int seat = 0; seat < g_np.seats; seat++) {
    VNetInputFrame f{};
    RbeInputFrame row{};
    if (seat == g_np.local_seat) {
      PsxNetPad pad = kQuietPad;
      pad.analog = 0;
      if (vnet_session_peek_input(g_np.session, seat, W, &f) && f.valid && f.length >= 8) pad = netplay_decode_pad(&f);
      else if (g_np.staged) pad = g_np.staged_pad;
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
      continue;
    }
    if (vnet_session_peek_remote_input(g_np.session, seat, W, &f)) {
      const PsxNetPad pad = netplay_decode_pad(&f);
      netplay_ih_pad_to_frame(&pad, T, 0, &row);
      rbe_ih_put(h, seat, &row);
      np_sched_note_remote_hit();
      continue;
    }
    const char* why = nullptr;
    if (np_sched_on_remote_miss(seat, T, W, &st, g_np.prediction, &why)) return 0;
    rbe_ih_invent_hold_last(h, seat, T, &row);
    invented = true;
  }
  np_sched_post_admit(invented);
  np_publish_hist_sio(T);
  g_np.admitted = 1;
  return 1;
}

void np_rollback_reconcile_wire(void) {
  RbeInputHistory* h = hist();
  if (!rb_mode() || !h) return;
  const uint32_t T = vnet_session_sim_tick(g_np.session);
  const uint32_t lo = (T > 64 ? T : 64) - 64;
  VNetInputContractParams params{};
  vnet_input_contract_params_init_defaults(&params);
  HcGateContext ctx{hconf(), 0};
  VNetInputContractOps ops{};
  ops.user = &ctx;
  ops.hash_confirm_gate = np_hash_confirm_promote_gate;
  const bool sweep = psx_netplay_rb_take_promote_sweep() != 0;
  const bool cooldown = psx_netplay_rb_rewind_suppressed() != 0;
  const bool lockstep = psx_netplay_rb_lockstep_no_invent() != 0;
  const bool fmv_defer = psx_netplay_rb_fmv_rewind_deferred() != 0;
  const char* reason = sweep ? "sweep" : cooldown ? "cooldown" : lockstep ? "fmv-lockstep" : nullptr;
  const bool silent = hc_silent_on();

  if (g_rbs.deferred_valid && !sweep && !cooldown && !lockstep && !fmv_defer && !g_np.mismatch_latch) {
    if (rbe_hc_confirm_through(hconf(), g_rbs.deferred_tick)) {
      g_rbs.deferred_valid = 0;
    } else if (!psx_netplay_rb_active() && !psx_netplay_rb_tip_holding() && !psx_netplay_rb_load_pending()) {
      if (!g_rbs.deferred_logged)
        fprintf(stderr, "tarnwheel: rb deferred rewind t=%u slot=%d (completed-tick correction was promote-only in cooldown)\n",
                g_rbs.deferred_tick, g_rbs.deferred_seat);
      g_rbs.deferred_logged = 1;
      if (psx_netplay_rb_begin_rewind(g_rbs.deferred_tick, g_rbs.deferred_seat)) {
        g_np.admitted = 0;
        g_rbs.deferred_valid = 0;
      }
    }
  }

  ReportLine silent_line, no_resim, soft, rewind;
  uint32_t opened = 0, refused = 0, contract_promotes = 0;
  const bool promote_only = sweep || cooldown || lockstep;
  for (int seat = 0; seat < g_np.seats; seat++) {
    if (seat == g_np.local_seat) continue;
    for (uint32_t t = lo; t <= T; t++) {
      RbeInputFrame pred{};
      if (!rbe_ih_get(h, seat, t, &pred) || !pred.invented) continue;
      RbeInputFrame conf{};
      if (!wire_row(seat, t, &conf)) continue;
      const VNetContractFrame p = contract_of(pred), w = contract_of(conf);
      const bool same_buttons = p.buttons == w.buttons;
      const bool same = same_buttons && p.stick_x == w.stick_x && p.stick_y == w.stick_y;
      const bool release = is_release(p, w);
      ctx.tick = t;
      if (promote_only) {
        if (same) {
          rbe_ih_promote(h, seat, &conf);
        } else if (t == T) {
          np_sched_note_mispredict(0);
          rbe_ih_promote(h, seat, &conf);
          no_resim.note(t, seat, p.buttons, w.buttons, reason);
        } else if (!same_buttons && silent && rbe_hc_confirm_through(hconf(), t)) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          silent_line.note(t, seat, p.buttons, w.buttons);
        } else {
          np_sched_note_mispredict(T - t);
          rbe_ih_promote(h, seat, &conf);
          if (!g_rbs.deferred_valid || t < g_rbs.deferred_tick) {
            g_rbs.deferred_valid = 1;
            g_rbs.deferred_tick = t;
            g_rbs.deferred_seat = seat;
            g_rbs.deferred_logged = 0;
          }
          no_resim.note(t, seat, p.buttons, w.buttons, reason);
        }
        continue;
      }
      bool mispredict = false;
      if (same) {
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          continue;
        }
      } else if (same_buttons) {
        np_sched_note_mispredict(T - t);
        mispredict = true;
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          contract_promotes++;
          continue;
        }
      } else {
        if (t < T && silent && rbe_hc_confirm_through(hconf(), t)) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          silent_line.note(t, seat, p.buttons, w.buttons);
          continue;
        }
        np_sched_note_mispredict(T - t);
        mispredict = true;
        if (vnet_input_contract_stick_replace_decide(&p, &w, t < T, &params, &ops) > 1) {
          rbe_ih_promote(h, seat, &conf);
          if (release) np_scrub_ahead_predicted(seat, t, &conf);
          contract_promotes++;
          continue;
        }
      }
      // The contract refused.
      if (fmv_defer) {
        if (release) {
          rbe_ih_promote(h, seat, &conf);
          np_scrub_ahead_predicted(seat, t, &conf);
          soft.note(t, seat, p.buttons, w.buttons);
          continue;
        }
        if (!presses(p, w)) {
          rbe_ih_promote(h, seat, &conf);
          if (mispredict) no_resim.note(t, seat, p.buttons, w.buttons, "fmv-nopress");
          continue;
        }
      } else if (release && psx_netplay_rb_fmv_unlock_grace_active()) {
        rbe_ih_promote(h, seat, &conf);
        np_scrub_ahead_predicted(seat, t, &conf);
        soft.note(t, seat, p.buttons, w.buttons, "unlock-grace-release");
        continue;
      }
      if (g_np.mismatch_latch) continue;
      g_np.mismatch_count++;
      g_np.mismatch_latch = 1;
      g_np.last_mismatch_tick = t;
      g_np.last_mismatch_seat = seat;
      rbe_ih_promote(h, seat, &conf);
      if (release) np_scrub_ahead_predicted(seat, t, &conf);
      if (psx_netplay_rb_begin_rewind(t, seat)) {
        g_np.admitted = 0;
        opened++;
      } else {
        if (psx_netplay_rb_tip_holding()) psx_netplay_rb_tip_hold_block_quiet(1);
        refused++;
      }
      rewind.note(t, seat, p.buttons, w.buttons);
      g_np.mismatch_latch = 0;
    }
  }
  // Tip-hold coalescing belongs to the tip-hold step; nothing holds here.

  if (!silent_line.n && !no_resim.n && !soft.n && !rewind.n) return;
  if (int64_t(T) == g_rbs.last_report_tick && !silent_line.n && !opened) {
    g_rbs.suppressed_reports++;
    return;
  }
  if (g_rbs.suppressed_reports) {
    fprintf(stderr, "tarnwheel: rb wire diag (+%u similar pumps suppressed)\n", g_rbs.suppressed_reports);
    g_rbs.suppressed_reports = 0;
  }
  g_rbs.last_report_tick = T;
  if (silent_line.n)
    fprintf(stderr,
            "tarnwheel: rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests matched "
            "through t — hist only, no resim)\n",
            T, silent_line.n, silent_line.first_t, silent_line.seat, silent_line.pub, silent_line.wire);
  if (no_resim.n)
    fprintf(stderr,
            "tarnwheel: rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x (hist ok; "
            "sim NOT rolled back — remote feels rejected)\n",
            T, no_resim.n, no_resim.reason ? no_resim.reason : "?", no_resim.first_t, no_resim.seat, no_resim.pub,
            no_resim.wire);
  if (soft.n)
    fprintf(stderr, "tarnwheel: rb wire soft-promote release-only sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x%s%s\n",
            T, soft.n, soft.first_t, soft.seat, soft.pub, soft.wire, soft.reason ? " reason=" : "",
            soft.reason ? soft.reason : "");
  if (rewind.n)
    fprintf(stderr,
            "tarnwheel: rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x → episode_open=%u "
            "begin_refused=%u contract_promote=%u\n",
            T, rewind.first_t, rewind.seat, rewind.pub, rewind.wire, opened, refused, contract_promotes);
}

// Ticks a mismatch must persist before it is reported as the divergence.
constexpr uint32_t kRbDivergeReportAge = 64;

namespace {

// The host asked for a load and the peers have not yet resumed on it.
bool load_under_way() {
  const int state = np_sync_state();
  return state >= kNpBarrierLoadProbe && state <= kNpBarrierLoadReady;
}

}  // namespace

void np_check_core_diverge(void) {
  RbeHashConfirm* hc = hconf();
  if (!hc) return;
  uint32_t M = 0, local = 0, peer = 0;
  if (!rbe_hc_peek_mismatch(hc, &M, &local, &peer)) {
    g_rbs.fork_tick = -1;
    return;
  }
  if (psx_netplay_rb_abort_resim_core_mismatch(M, local, peer)) return;
  const uint32_t T = rb_sim_tick();
  const bool media_ok = (!psx_netplay_rb_fmv_rewind_deferred() && !psx_netplay_rb_lockstep_no_invent()) ||
                        psx_netplay_rb_fmv_desync_hold() || psx_netplay_rb_fmv_heal_eligible();
  if (rb_mode() && g_np.local_seat == 0 && !psx_netplay_rb_platform_fork_accepted(M) && !psx_netplay_rb_active() &&
      !psx_netplay_rb_tip_holding() && !psx_netplay_rb_load_pending() && !psx_netplay_rb_rewind_suppressed() &&
      media_ok && !psx_netplay_rb_fmv_tick_unsafe_for_episode(M)) {
    if (g_rbs.fork_tick != int64_t(M)) {
      g_rbs.fork_tick = M;
      g_rbs.fork_first_seen = T;
    } else if (T - g_rbs.fork_first_seen > 15) {
      const uint32_t gap = psx_netplay_rb_baseline_fork_cap() ? 256 : 32;
      const uint32_t last = g_rbs.fork_last_attempt;
      if (!last || last > T || T - last >= gap) {
        g_rbs.fork_last_attempt = T;
        fprintf(stderr,
                "tarnwheel: rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict — state resync "
                "episode%s)\n",
                M, T - g_rbs.fork_first_seen, psx_netplay_rb_baseline_fork_cap() ? "; fork_cap backoff" : "");
        psx_netplay_rb_request_post_fmv_heal_kf();
        const int other = g_np.seats > 1 ? (g_np.local_seat == 0 ? 1 : 0) : g_np.local_seat;
        psx_netplay_rb_begin_rewind(M, other);
      }
    }
  }
  // After an FMV that left the machines apart, rollback gives them its
  // desync hold to rematch; once that ran out nothing will heal them, and
  // the match ends on the mismatch as in delay mode.
  if (g_np.rollback && !g_diverged.found && psx_netplay_rb_fmv_desync_unhealed())
    g_diverged = Divergence{true, M, local, peer};
  if (g_rbs.divergence_logged) return;
  // In rollback a mismatch this young may be a guess one of the peers is
  // about to undo (its episode's BEGIN can arrive after its digest): only
  // one that outlives the reach of an episode's sealed span is reported.
  if (rb_mode() && T < M + kRbDivergeReportAge) return;
  // In delay mode a load under way throws away what either peer ran since
  // it began (frames run to the safe point without lockstep, the frame the
  // load lands in): no verdict until its sync forgets those ticks.
  if (!g_np.rollback && load_under_way()) return;
  g_rbs.divergence_logged = 1;
  // Without rollback no episode resyncs the machines: playing on would only
  // drift further apart.
  if (!g_np.rollback) g_diverged = Divergence{true, M, local, peer};
  const PartDigest* e = g_rbd ? &g_rbd->parts[M % 128] : nullptr;
  if (e && e->valid && e->tick == M)
    fprintf(stderr,
            "tarnwheel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x tim=%08x "
            "ram=%08x dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live dig at same sim)\n",
            M, local, peer, e->part[0], e->part[1], e->part[2], e->part[3], e->part[4], e->av, e->cd, e->spu, e->mdec,
            e->aux);
  else
    fprintf(stderr,
            "tarnwheel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring — see prior rb "
            "live dig lines)\n",
            M, local, peer);
}

void np_emit_frame_commit(uint32_t tick) {
  CPUState* cpu = g_np.cpu;
  if (!cpu || !g_np.session || !g_rbd) return;
  const bool resim = psx_netplay_rb_is_resimulating() != 0;
  if (g_np.rollback && psx_netplay_rb_tip_holding() && !resim) return;
  if (gpu_display_is_depth24() && mdec_recently_active(8) && !(g_np.rollback && resim)) return;
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, cpu);
  PartDigest& e = g_rbd->parts[tick % 128];
  e = PartDigest{};
  e.tick = tick;
  netplay_core_digest_parts(&copy, e.part);
  e.valid = 1;
  const uint32_t core = e.part[5];
  if (tick % 32 == 0) {
    e.av = netplay_av_digest();
    e.cd = netplay_cdrom_digest();
    e.spu = netplay_spu_digest();
    e.mdec = netplay_mdec_digest();
    e.aux = netplay_aux_digest();
    if (tick == 0) psx_netplay_rb_boot_dig0_note_local(core);
    if (g_rbs.last_live_digest_tick != int64_t(tick)) {
      g_rbs.last_live_digest_tick = tick;
      fprintf(stderr,
              "tarnwheel: rb live dig %s sim=%u core=%08x cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x av=%08x "
              "cd=%08x spu=%08x mdec=%08x aux=%08x\n",
              "local", tick, core, e.part[0], e.part[1], e.part[2], e.part[3], e.part[4], e.av, e.cd, e.spu, e.mdec,
              e.aux);
      if (spu_parts_on()) {
        static bool once = false;
        if (!once) fprintf(stderr, "tarnwheel: rb SPU part digests on (PSX_RB_SPU_PARTS=1 — regs/voices/tail)\n");
        once = true;
        uint32_t d[3] = {0, 0, 0};
        spu_snapshot_part_digests(d);
        fprintf(stderr, "tarnwheel: rb spu parts sim=%u regs=%08x voices=%08x tail=%08x\n", tick, d[0], d[1], d[2]);
      }
    }
  }
  rbe_hc_note_local(hconf(), tick, core);
  vnet_session_send_rb_frame_commit(g_np.session, tick, core);
  rbe_hc_heal_stale_gap(hconf());
  np_check_core_diverge();
}

namespace {

// Ticks a delay-mode peer can run ahead of this machine: the inputs this
// side has sent reach at most the input delay ahead, plus some slack.
constexpr uint32_t kLockstepReachSlack = 16;

// A lockstep peer's commit for a tick beyond what this machine's inputs let
// it run: a digest of the run before a load (the ticks restart from 0 at its
// sync, and a datagram the link delayed can arrive after it).
bool beyond_lockstep_reach(uint32_t tick) {
  const uint32_t now = vnet_session_sim_tick(g_np.session);
  return tick > now + uint32_t(vnet_session_committed_delay(g_np.session)) + kLockstepReachSlack;
}

}  // namespace

void np_drain_peer_frame_commits(void) {
  RbeHashConfirm* hc = hconf();
  if (!g_np.session || !hc) return;
  uint32_t tick = 0, digest = 0;
  const bool parked = np_rb_load_parked();
  while (vnet_session_take_rb_frame_commit(g_np.session, &tick, &digest) == 1) {
    if (parked) continue;
    if (!g_np.rollback && !g_np.spectator && beyond_lockstep_reach(tick)) continue;
    if (g_np.rollback && psx_netplay_rb_ignore_peer_frame_commit(tick, digest)) continue;
    if (tick == 0) psx_netplay_rb_boot_dig0_note_peer(digest);
    rbe_hc_note_peer(hc, tick, digest);
  }
  if (rbe_hc_heal_stale_gap(hc)) {
    const uint32_t r = rbe_hc_resolved_through(hc);
    if (int64_t(r) != g_rbs.last_resolved_reported) {
      g_rbs.last_resolved_reported = r;
      fprintf(stderr, "tarnwheel: rb hash_confirm heal stale gap → resolved=%u\n", r);
    }
  }
  np_check_core_diverge();
}

// The loaded snapshot holds the pads as they were at its tick; the local
// player's current sample is merged in so a button held across the load is
// not seen released (and pressed again) by the game.
int psx_netplay_on_rb_snap_loaded(void) {
  const int seat = g_np.local_seat;
  const uint16_t sdl = g_np.live ? g_np.live_pad.buttons : uint16_t(0xFFFF);
  if (seat > 1) {
    np_pad_trace_reseed(g_np.staged ? g_np.staged_pad.buttons : sdl);
    return 0;
  }
  const uint16_t current = uint16_t(sio_get_pad_buttons_slot(seat));
  uint16_t sample = current;
  if (g_np.staged) sample = g_np.staged_pad.buttons;
  else if (g_np.live) sample = g_np.live_pad.buttons;
  const uint16_t merged = uint16_t(sample & current);
  if (merged != current) sio_set_pad_state_slot(seat, merged);
  np_pad_trace_snap_load(seat, sdl, sample, current, merged);
  return (sample & 0x0008u) == 0 ? 8 : 0;
}

void psx_netplay_hc_fork_recovery_restart(void) {
  if (!g_np.session) return;
  const uint32_t T = rb_sim_tick();
  g_rbs.fork_first_seen = T;
  g_rbs.fork_last_attempt = T;
  fprintf(stderr, "tarnwheel: rb hc-fork recovery restart (sim=%u — fresh persist)\n", T);
}

void psx_netplay_hc_fork_recovery_clear(void) {
  g_rbs.fork_tick = -1;
  g_rbs.fork_first_seen = 0;
  g_rbs.fork_last_attempt = 0;
}

void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc) {
  if (!rb_mode() || !g_rbd) return;
  psx_netplay_rb_poll(cpu, pc);
  // A live realign's machine resumes after the barrier has admitted the
  // tick after its load, never inside a frame (see psx_netplay_rb.h).
  if (!psx_netplay_rb_live_resume_pending()) psx_netplay_rb_flush_resume();
}

RbeInputHistory* psx_netplay_rb_history(void) { return hist(); }
void psx_netplay_rb_driver_env_reload(void) { s_hc_silent = -1; }
RbeHashConfirm* psx_netplay_hash_confirm(void) { return hconf(); }

}  // extern "C"

extern "C" {

uint32_t psx_netplay_resolved_through(void) {
  const RbeHashConfirm* hc = hconf();
  return hc ? rbe_hc_resolved_through(hc) : 0;
}

int psx_netplay_hash_confirm_through(uint32_t tick) {
  const RbeHashConfirm* hc = hconf();
  return hc && rbe_hc_confirm_through(hc, tick) ? 1 : 0;
}

}  // extern "C"
