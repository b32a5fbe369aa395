// Rollback episodes, the wire side every episode step uses: exporting the
// local seals, sending and retransmitting the BEGIN, the common abort, the
// stashes of seal rows and baselines that arrived before their episode, the
// NACK floor, the peer-ahead flags and the peer's last COMMIT. It calls only
// the lowest core file (psx_netplay_rb_state.cpp); the begin decision
// itself is a transition (psx_netplay_rb_transition.cpp) and the pump pass
// is the core's top (psx_netplay_rb_pump.cpp).
//
// State owned here (g_rbe, cleared by the core's cold reset): the refusal
// suppression counter, the seal-row and baseline stashes for messages of
// episodes not yet active, the per-episode wire flags and timer starts, the
// peer's last COMMIT and the count of dropped peer messages; and the door
// that tests close to refuse every local begin. Invariants: a stashed
// message is never applied to another epoch's episode; an abort always
// leaves the engine idle with the wire state and tip hold cleared.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/util/host_time.h"
#include "core/machine/psx_scheduler.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"

namespace {

constexpr uint64_t kRexmitMs = 40;

// Whether local episodes may open. Always, but a test may shut the door to
// see what a refused begin leaves behind.
int g_begin_enabled = 1;

bool begin_enabled() { return g_begin_enabled == 1; }

uint64_t now_ms() { return psx_host_mono_ms(); }
uint64_t since(uint64_t t0) { return rb_since(t0); }
int local_seat() { return rb_local_seat(); }

void clear_episode_wire_state() { rb_clear_episode_wire_state(); }

}  // namespace

void rb_send_begin(uint32_t flags) {
  VNetRollback* rb = g_rbc.rb;
  const int32_t S = vnet_rb_get_corrected_slot(rb);
  vnet_session_send_rb_sync(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_mismatch_tick(rb),
                            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb), uint8_t(S < 0 ? 0 : S), 1,
                            uint8_t(flags));
}

RbEpisodeLocal g_rbe{};

bool rb_ready() { return g_rbc.bound && rb_session() && g_rbc.rb; }

RbSealStash* rb_seal_stash() {
  if (!g_rbe.seal_stash) g_rbe.seal_stash = static_cast<RbSealStash*>(calloc(kRbSealStashEntries, sizeof(RbSealStash)));
  return g_rbe.seal_stash;
}

void rb_clear_episode_wire_state() {
  g_rbe.seal_export_logged = 0;
  g_rbe.rexmit_logged = 0;
  g_rbe.last_rexmit_ms = 0;
  g_rbe.verify_wait_logged = 0;
  g_rbw = RbWireState{};
}

// ---- Begin a local episode

// ---- Seal export and BEGIN retransmit

extern "C" void export_local_seals(void) {
  if (!rb_ready() || !vnet_rb_is_active(g_rbc.rb)) return;
  VNetRollback* rb = g_rbc.rb;
  const int ls = local_seat();
  const int seat = ls < 0 ? 0 : ls;
  RbeInputFrame rows[kRbRowsPerMsg];
  uint32_t total = 0, valid = 0;
  for (uint32_t start = 0;; start += kRbRowsPerMsg) {
    uint32_t n = 0;
    if (vnet_rb_export_seal_rows_chunk(rb, seat, start, kRbRowsPerMsg, rows, &n) < 0 || n == 0) break;
    vnet_session_send_rb_seal_rows(rb_session(), vnet_rb_get_epoch_id(rb), vnet_rb_get_seal_base_tick(rb),
                                   vnet_rb_get_target_tick(rb), uint8_t(seat), start, rows, int(n));
    total += n;
    for (uint32_t i = 0; i < n; i++) valid += rows[i].present ? 1 : 0;
    if (n < kRbRowsPerMsg) break;
  }
  if (!g_rbe.seal_export_logged && total) {
    g_rbe.seal_export_logged = 1;
    fprintf(stderr, "tarnwheel: rb seal export slot=%d rows=%u valid=%u span=%u\n", seat, total, valid,
            vnet_rb_get_seal_span(rb));
  }
}

extern "C" void maybe_rexmit_begin(void) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb_ready() || !vnet_rb_is_active(rb) || vnet_rb_is_from_peer_notify(rb)) return;
  const uint32_t ph = vnet_rb_get_phase(rb);
  if ((ph != VNET_RB_BEGUN && ph != VNET_RB_AWAIT_BASELINE) || g_rbw.peer_bl_ok) return;
  const uint64_t n = now_ms();
  if (g_rbe.last_rexmit_ms && (n < g_rbe.last_rexmit_ms || n - g_rbe.last_rexmit_ms < kRexmitMs)) return;
  g_rbe.last_rexmit_ms = n;
  rb_send_begin((vnet_rb_get_corr_flags(rb) & 1) | rb_media_begin_flags());
  if (!g_rbe.rexmit_logged) {
    g_rbe.rexmit_logged = 1;
    fprintf(stderr, "tarnwheel: rb BEGIN rexmit epoch=%u load=%u target=%u\n", vnet_rb_get_epoch_id(rb),
            vnet_rb_get_load_tick(rb), vnet_rb_get_target_tick(rb));
  }
}

// ---- Abort

extern "C" void psx_netplay_rb_abort_episode(const char* reason) {
  fprintf(stderr, "tarnwheel: rb episode ABORT — %s\n", reason ? reason : "");
  // A load already in the machine, its resume chosen but not yet taken (and
  // no realign queued to replace it), leaves no live machine to keep.
  const bool unresumed = g_rbc.load_unresumed && g_rbc.pending_resume_valid &&
                         !(g_rbc.live_realign_pending && g_rbc.pending_load_valid);
  VNetRollback* rb = g_rbc.rb;
  const bool active = rb && vnet_rb_is_active(rb);
  VNetSession* s = rb_session();
  if (active && !g_rbe.abort_from_peer && s)
    for (int i = 0; i < 3; i++)
      vnet_session_send_rb_sync(s, vnet_rb_get_epoch_id(rb), g_rbe.abort_wire_class, g_rbe.abort_wire_realign, 0, 0, 2, 0);
  g_rbe.abort_wire_class = 1;
  g_rbe.abort_wire_realign = 0;
  g_rbe.abort_from_peer = 0;
  psx_netplay_timesync_on_episode_boundary();
  if (!g_rbc.live_realign_pending) g_rbc.pending_load_valid = 0;
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.live_left = active && g_rbc.episode_snap_applied ? 1 : 0;
  g_rbc.episode_snap_applied = 0;
  g_rbc.needs_advance = 0;
  g_rbc.tip_extend_rereplay = 0;
  g_rbc.tip_extend_prime_tick = 0;
  g_rbc.tip_extend_from_tick = 0;
  g_rbc.ownership_skip_snap = 0;
  g_rbc.media_kf_episode = g_rbc.media_kf_ready = 0;
  g_rbx.hold_until = 0;
  g_rbx.hold_enter_ms = g_rbx.hold_quiet_t0_ms = 0;
  g_rbx.hold_block_quiet = 0;
  g_rbx.hold_coalesce_n = 0;
  g_rbx.hold_rereplay_pending = 0;
  g_rbx.hold_rereplay_from = g_rbx.hold_rereplay_mismatch = 0;
  psx_scheduler_top_level_resume_clear();
  clear_episode_wire_state();
  g_rbx.catchup_cap = g_rbx.chain_hops = g_rbx.chain_origin_tip = 0;
  g_rbe.peer_ahead_light = 0;
  if (active) {
    vnet_rb_set_phase(rb, VNET_RB_ABORTED);
    vnet_rb_session_reset(rb);
  }
  // The restore is this episode's way back to the live run: nothing later
  // goes back again (rb_realign_back_to_live), though a realign may still
  // replace it.
  if (unresumed) {
    g_rbc.live_left = 0;
    rb_snap_restore_after_unresumed_abort(reason);
  }
}

// ---- Pump

extern "C" void psx_netplay_rb_poll_replay_stall(void) {
  if (!rb_ready() || vnet_rb_get_phase(g_rbc.rb) != VNET_RB_REPLAY) return;
  if (g_rbc.replay_progress_ms && since(g_rbc.replay_progress_ms) >= kRbReplayStallMs)
    psx_netplay_rb_abort_episode("replay stall (no finish_frame after resume)");
}

// ---- State hooks for the core's other files and tests

extern "C" void rb_episode_reset(void) {
  free(g_rbe.seal_stash);
  g_rbe = RbEpisodeLocal{};
  g_rbw = RbWireState{};
  g_rbx = RbEpisodeShared{};
  g_rbx.last_commit_epoch = -1;
  g_rbx.peer_abort_last_epoch = -1;
  g_rbe.last_refused = -1;
  g_rbe.abort_wire_class = 1;
  g_rbe.stale_post_logged_tip = UINT32_MAX;
  g_rbe.cooldown_logged_sim = g_rbe.defer_logged_sim = UINT32_MAX;
}

extern "C" uint32_t psx_netplay_rb_peer_msgs_dropped(void) { return g_rbe.dropped; }
extern "C" uint32_t psx_netplay_rb_seal_stash_used(void) {
  uint32_t n = 0;
  if (g_rbe.seal_stash)
    for (uint32_t i = 0; i < kRbSealStashEntries; i++) n += g_rbe.seal_stash[i].valid ? 1 : 0;
  return n;
}
extern "C" int psx_netplay_rb_seal_stash_epoch(uint32_t index, uint32_t* epoch) {
  if (!g_rbe.seal_stash || index >= kRbSealStashEntries || !g_rbe.seal_stash[index].valid) return 0;
  if (epoch) *epoch = g_rbe.seal_stash[index].epoch;
  return 1;
}
extern "C" int psx_netplay_rb_baseline_stash(uint32_t* epoch, uint32_t* load) {
  if (!g_rbe.bl_valid) return 0;
  if (epoch) *epoch = g_rbe.bl_epoch;
  if (load) *load = g_rbe.bl_load;
  return 1;
}
extern "C" uint32_t psx_netplay_rb_peer_commit_tick(void) { return g_rbe.peer_commit_tick; }
extern "C" uint32_t psx_netplay_rb_peer_commit_epoch(void) { return g_rbe.peer_commit_epoch; }

int rb_take_stashed_baseline(uint32_t epoch, uint32_t out[6]) {
  if (!g_rbe.bl_valid || g_rbe.bl_epoch != epoch) return 0;
  g_rbe.bl_valid = 0;
  out[0] = g_rbe.bl_epoch;
  out[1] = g_rbe.bl_load;
  out[2] = g_rbe.bl_digest;
  out[3] = g_rbe.bl_ready;
  out[4] = g_rbe.bl_av;
  out[5] = g_rbe.bl_aux;
  return 1;
}

void rb_unstash_seal_rows(uint32_t epoch) {
  if (!g_rbe.seal_stash) return;
  VNetRollback* rb = g_rbc.rb;
  for (uint32_t i = 0; i < kRbSealStashEntries; i++) {
    RbSealStash& d = g_rbe.seal_stash[i];
    if (!d.valid) continue;
    d.valid = 0;
    if (d.epoch != epoch || !rb || !vnet_rb_is_active(rb)) continue;
    fprintf(stderr, "tarnwheel: rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u\n", d.epoch, d.seat, d.first,
            uint32_t(d.count));
    vnet_rb_apply_peer_seal_rows(rb, int32_t(d.epoch), d.base, d.target, d.seat, d.first, d.rows, d.count);
  }
}

void rb_episode_seal_wait_start() { g_rbe.seal_wait_ms = now_ms(); }
void rb_episode_clear_seal_export_log() { g_rbe.seal_export_logged = 0; }

extern "C" void abort_episode(const char* reason) { psx_netplay_rb_abort_episode(reason); }
extern "C" void rb_set_peer_ahead_force_load(uint32_t tick) { g_rbe.peer_ahead_force_load = tick; }
void rb_abort_with(uint32_t klass, uint32_t realign, const char* reason, int from_peer) {
  g_rbe.abort_wire_class = klass;
  g_rbe.abort_wire_realign = realign;
  g_rbe.abort_from_peer = from_peer ? 1 : 0;
  psx_netplay_rb_abort_episode(reason);
}
uint32_t rb_nack_floor() { return g_rbe.nack_floor; }
void rb_set_nack_floor(uint32_t tick) { g_rbe.nack_floor = tick; }
void rb_clear_peer_ahead_light() { g_rbe.peer_ahead_light = 0; }
int rb_peer_ahead_light() { return g_rbe.peer_ahead_light; }
extern "C" void rb_episode_enable_begin(int on) { g_begin_enabled = on ? 1 : 0; }
extern "C" int rb_episode_begin_enabled(void) { return begin_enabled() ? 1 : 0; }

uint8_t rb_media_begin_flags() { return g_rbc.media_kf_episode ? kKfBeginFlag : 0; }
