// Rollback episode state (see vnet_rollback.h).
//
// State: one VNetRollback per session, owned by its creator. Invariants:
// the sealed-row table has `history_window` rows of eight cells, allocated
// at create; `seal_span` never exceeds `history_window`; a received bit
// exists only for rows 0..63; `resolved_through` moves only through the
// raise and lower operations and the phase entries 5, 6 and 7, and survives
// a session reset; the event ring keeps one slot free (at most 7 queued).
#include "net/rollback/vnet_rollback.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Holds the inputs of one rollback correction in a table of ticks by seats and tracks the phase of
// that correction. Beginning an episode stores its ticks and drops the previous seal; sealing then
// fills the table through the host's `get_input_row`, and peer rows are merged into the same
// cells, which may lengthen the span. Re-signing, extending and merging refuse to work until a
// seal exists, so the order is begin, seal, exchange. Finishing an episode raises
// `resolved_through`, which later light-tip decisions read. The event ring is independent of the
// phases.
constexpr uint32_t kSeats = 8;
constexpr uint32_t kMaxWindow = 128;
constexpr uint32_t kReceivedBits = 64;
constexpr uint32_t kEventSlots = 8;

}  // namespace

struct VNetRollback {
  VNetRollbackConfig cfg;
  VNetRollbackHostOps ops;
  uint32_t phase;
  uint32_t epoch_id;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t corrected_seat;
  uint8_t origin_local;
  uint8_t from_peer;
  uint8_t corr_flags;
  // Row `r` holds the inputs of tick `seal_base_tick + r`, eight cells per row in seat order. Only
  // the first `seal_span` rows are meaningful, and only while `sealed` is true.
  RbeInputFrame* seal_rows;
  uint32_t seal_span;
  uint32_t seal_base_tick;
  bool sealed;
  // Bit `r` of a seat's word says that row `r` holds confirmed input or was delivered by the peer.
  uint64_t row_received[kSeats];
  uint32_t resolved_through;
  VNetRollbackEvent events[kEventSlots];
  uint32_t event_read;
  uint32_t event_write;
};

namespace {

// Row 2, seat 3 is index 19. Nothing is checked here: callers must keep the row below
// `history_window` and the seat below 8.
RbeInputFrame& cell(VNetRollback* rb, uint32_t row, uint32_t seat) { return rb->seal_rows[row * kSeats + seat]; }
const RbeInputFrame& cell(const VNetRollback* rb, uint32_t row, uint32_t seat) {
  return rb->seal_rows[row * kSeats + seat];
}

void raise_resolved(VNetRollback* rb, uint32_t tick) {
  if (rb->resolved_through < tick) rb->resolved_through = tick;
}

// The guard also keeps the shift below 64, beyond which it would be undefined.
void mark_received(VNetRollback* rb, uint32_t seat, uint32_t row) {
  if (row < kReceivedBits) rb->row_received[seat] |= uint64_t(1) << row;
}

// The sealing rule for one row: a remote seat's prediction is never sealed;
// its cell stays empty until the peer's rows arrive.
void seal_row(VNetRollback* rb, uint32_t r) {
  const uint32_t t = rb->seal_base_tick + r;
  for (uint32_t s = 0; s < kSeats; s++) {
    RbeInputFrame& c = cell(rb, r, s);
    // Clearing and stamping come before the host is asked, so a refused row leaves an empty cell
    // with the right tick and no data from an earlier episode.
    memset(&c, 0, sizeof c);
    c.tick = t;
    RbeInputFrame row{};
    row.tick = t;
    if (!rb->ops.get_input_row(rb->ops.user, s, t, &row)) continue;
    // The local seat's row is taken as the host gives it, and no received bit is set for it.
    if (s == rb->cfg.local_seat) {
      c = row;
      c.tick = t;
    } else if (row.present && !row.invented) {
      c = row;
      c.tick = t;
      mark_received(rb, s, r);
    }
  }
}

bool extend_ok(const VNetRollback* rb, uint32_t tip) {
  if (!rb || !rb->sealed || rb->phase < VNET_RB_BEGUN || rb->phase > VNET_RB_TIP_HOLD) return false;
  // A tip at or behind the target needs no new rows, so it passes without a capacity check.
  if (rb->target_tick >= tip) return true;
  if (tip < rb->seal_base_tick) return false;
  // Growth stops at 64 rows even with a larger window, because later rows have no received bit.
  // With base 100 and window 128, tip 163 is accepted and 164 refused.
  const uint32_t limit = rb->cfg.history_window < kReceivedBits ? rb->cfg.history_window : kReceivedBits;
  return uint64_t(tip - rb->seal_base_tick) + 1 <= limit;
}

// The lower bound is tested first so that the unsigned subtraction cannot wrap. Base 100 with span
// 10 covers 100 to 109.
bool in_span(const VNetRollback* rb, uint32_t tick) {
  return rb->sealed && tick >= rb->seal_base_tick && tick - rb->seal_base_tick < rb->seal_span;
}

}  // namespace

VNetRollback* vnet_rb_create(const VNetRollbackConfig* config, const VNetRollbackHostOps* ops) {
  if (!config || !ops || !ops->load_state || !ops->advance_sim || !ops->get_input_row) return nullptr;
  VNetRollbackConfig c = *config;
  if (c.history_window == 0 || c.history_window > kMaxWindow) c.history_window = kMaxWindow;
  if (c.players == 0) c.players = 2;
  if (c.players > kSeats) c.players = kSeats;
  if (c.tip_runway > 32) c.tip_runway = 32;
  // All ones must be tested before the clamp, which would otherwise turn this request for no slack
  // into 8.
  if (c.tip_seal_slack == 0xFFFFFFFFu) c.tip_seal_slack = 0;
  else if (c.tip_seal_slack > 8) c.tip_seal_slack = 8;
  else if (c.tip_seal_slack == 0 && c.tip_runway != 0) c.tip_seal_slack = 2;
  if (c.light_tip_max_depth == 0) c.light_tip_max_depth = 16;
  if (c.light_tip_max_depth > 32) c.light_tip_max_depth = 32;
  // Runs after `players` is normalised, so a count of 0 with seat 2 is an observer of two players,
  // while seat 3 is rejected.
  if (c.players < c.local_seat) return nullptr;
  auto* rb = static_cast<VNetRollback*>(calloc(1, sizeof(VNetRollback)));
  if (!rb) return nullptr;
  rb->seal_rows = static_cast<RbeInputFrame*>(calloc(size_t(c.history_window) * kSeats, sizeof(RbeInputFrame)));
  if (!rb->seal_rows) {
    free(rb);
    return nullptr;
  }
  rb->cfg = c;
  rb->ops = *ops;
  // Zeroed memory would name seat 0 here; -1 means no seat.
  rb->corrected_seat = -1;
  return rb;
}

void vnet_rb_destroy(VNetRollback* rb) {
  if (!rb) return;
  free(rb->seal_rows);
  free(rb);
}

// The table's cells keep their old contents; clearing `sealed` is what hides them from the
// readers. Queued events are discarded too.
void vnet_rb_session_reset(VNetRollback* rb) {
  if (!rb) return;
  rb->phase = VNET_RB_IDLE;
  rb->epoch_id = rb->mismatch_tick = rb->load_tick = rb->target_tick = 0;
  rb->corrected_seat = -1;
  rb->origin_local = rb->from_peer = rb->corr_flags = 0;
  rb->seal_span = rb->seal_base_tick = 0;
  rb->sealed = false;
  memset(rb->row_received, 0, sizeof rb->row_received);
  rb->event_read = rb->event_write = 0;
}

uint32_t vnet_rb_get_phase(const VNetRollback* rb) { return rb ? rb->phase : 0; }
bool vnet_rb_is_active(const VNetRollback* rb) { return rb && rb->phase != VNET_RB_IDLE; }
// Relies on the numeric order of the phases: 2 to 4 count, the tip hold does not.
bool vnet_rb_is_resimulating(const VNetRollback* rb) {
  return rb && rb->phase >= VNET_RB_AWAIT_BASELINE && rb->phase <= VNET_RB_VERIFY;
}
bool vnet_rb_is_tip_holding(const VNetRollback* rb) { return rb && rb->phase == VNET_RB_TIP_HOLD; }
uint32_t vnet_rb_get_tip_runway(const VNetRollback* rb) { return rb ? rb->cfg.tip_runway : 0; }
uint32_t vnet_rb_get_tip_seal_slack(const VNetRollback* rb) { return rb ? rb->cfg.tip_seal_slack : 0; }
uint32_t vnet_rb_get_light_tip_max_depth(const VNetRollback* rb) { return rb ? rb->cfg.light_tip_max_depth : 16; }
uint32_t vnet_rb_get_epoch_id(const VNetRollback* rb) { return rb ? rb->epoch_id : 0; }
uint32_t vnet_rb_get_mismatch_tick(const VNetRollback* rb) { return rb ? rb->mismatch_tick : 0; }
uint32_t vnet_rb_get_load_tick(const VNetRollback* rb) { return rb ? rb->load_tick : 0; }
uint32_t vnet_rb_get_target_tick(const VNetRollback* rb) { return rb ? rb->target_tick : 0; }
int32_t vnet_rb_get_corrected_slot(const VNetRollback* rb) { return rb ? rb->corrected_seat : -1; }
bool vnet_rb_is_from_peer_notify(const VNetRollback* rb) { return rb && rb->from_peer; }
uint8_t vnet_rb_get_corr_flags(const VNetRollback* rb) { return rb ? rb->corr_flags : 0; }
bool vnet_rb_recommend_light_tip(const VNetRollback* rb) { return rb && (rb->corr_flags & kVNetRbCorrLightTip); }
bool vnet_rb_is_observer(const VNetRollback* rb) { return rb && rb->cfg.local_seat >= rb->cfg.players; }
bool vnet_rb_inputs_sealed(const VNetRollback* rb) { return rb && rb->sealed; }
uint32_t vnet_rb_get_seal_span(const VNetRollback* rb) { return rb ? rb->seal_span : 0; }
uint32_t vnet_rb_get_seal_base_tick(const VNetRollback* rb) { return rb ? rb->seal_base_tick : 0; }
uint32_t vnet_rb_resolved_through(const VNetRollback* rb) { return rb ? rb->resolved_through : 0; }

void vnet_rb_begin_episode(VNetRollback* rb, const VNetRollbackEpisode* e) {
  if (!rb || !e) return;
  rb->epoch_id = uint32_t(e->epoch_id);
  rb->mismatch_tick = e->mismatch_tick;
  rb->load_tick = e->load_tick;
  rb->target_tick = e->target_tick;
  rb->corrected_seat = e->corrected_seat;
  rb->origin_local = e->origin_local;
  rb->from_peer = e->from_peer;
  rb->corr_flags = e->corr_flags;
  // Only a local episode is judged here; one announced by the peer keeps the flags it came with.
  // The test can add the light-tip bit but never removes one the caller set.
  if (!e->from_peer && vnet_rb_is_light_tip_candidate_ex(rb->load_tick, rb->target_tick, rb->resolved_through,
                                                         rb->cfg.light_tip_max_depth))
    rb->corr_flags |= kVNetRbCorrLightTip;
  // Received bits belong to the old base tick, so they are dropped together with the seal.
  rb->sealed = false;
  rb->seal_span = 0;
  memset(rb->row_received, 0, sizeof rb->row_received);
  rb->phase = VNET_RB_BEGUN;
}

// Performs no transition check. An abort resolves the target just as a match does, while setting
// the tip hold this way raises nothing; `vnet_rb_enter_tip_hold` does that.
void vnet_rb_set_phase(VNetRollback* rb, uint32_t phase) {
  if (!rb) return;
  rb->phase = phase;
  if (phase == VNET_RB_MATCHED || phase == VNET_RB_ABORTED) raise_resolved(rb, rb->target_tick);
}

bool vnet_rb_enter_tip_hold(VNetRollback* rb) {
  if (!rb || rb->phase != VNET_RB_VERIFY || !rb->sealed) return false;
  raise_resolved(rb, rb->target_tick);
  rb->phase = VNET_RB_TIP_HOLD;
  return true;
}

void vnet_rb_on_post_match(VNetRollback* rb) {
  if (!rb) return;
  raise_resolved(rb, rb->target_tick);
  rb->phase = VNET_RB_MATCHED;
}

// Goes back to verifying and leaves `resolved_through` where it was.
void vnet_rb_on_post_diverge(VNetRollback* rb) {
  if (rb) rb->phase = VNET_RB_VERIFY;
}

void vnet_rb_commit_promote_sealed(VNetRollback* rb) {
  if (rb) raise_resolved(rb, rb->target_tick);
}

void vnet_rb_set_peer_convergence(VNetRollback* rb, uint32_t tick) {
  if (rb) raise_resolved(rb, tick);
}

// The counterpart of the raising functions: it can only lower the mark, and a higher tick has no
// effect.
void vnet_rb_demote_resolved_through(VNetRollback* rb, uint32_t tick) {
  if (rb && rb->resolved_through > tick) rb->resolved_through = tick;
}

// Mismatch 100, floor 104 and slack 2 give 106. The slack is left out if adding it would pass the
// largest tick, and also for a null handle.
uint32_t vnet_rb_suggest_target(const VNetRollback* rb, uint32_t mismatch, uint32_t floor) {
  uint32_t t = mismatch > floor ? mismatch : floor;
  if (rb && rb->cfg.tip_seal_slack && t <= 0xFFFFFFFFu - rb->cfg.tip_seal_slack) t += rb->cfg.tip_seal_slack;
  return t;
}

bool vnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t convergence, uint32_t max_depth) {
  if (target < load || target - load > max_depth) return false;
  // A convergence of 0 means nothing is resolved yet, so only spans of up to 2 ticks qualify.
  // Otherwise the load tick must not lie before it: load 100, target 110 qualifies with
  // convergence 100, not with 105.
  return convergence == 0 ? target - load <= 2 : load >= convergence;
}

bool vnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t convergence) {
  return vnet_rb_is_light_tip_candidate_ex(load, target, convergence, 16);
}

bool vnet_rb_can_extend_target(const VNetRollback* rb, uint32_t tip) { return extend_ok(rb, tip); }

bool vnet_rb_extend_target(VNetRollback* rb, uint32_t tip) {
  if (!extend_ok(rb, tip)) return false;
  if (tip > rb->target_tick) {
    const uint32_t last = tip - rb->seal_base_tick;
    // Only the new rows are sealed, so peer inputs already merged stay intact. Base 100, span 5
    // and tip 107 add rows 5 to 7 and make the span 8.
    for (uint32_t r = rb->seal_span; r <= last; r++) seal_row(rb, r);
    rb->target_tick = tip;
    rb->seal_span = last + 1;
  }
  // Applies even if the tip did not move the target. A tip hold stays a tip hold.
  if (rb->phase == VNET_RB_VERIFY) rb->phase = VNET_RB_REPLAY;
  return true;
}

void vnet_rb_seal_inputs(VNetRollback* rb, uint32_t base, uint32_t tip) {
  // The last test catches the full 32-bit range, whose row count would wrap to 0.
  if (!rb || tip < base || tip - base + 1 == 0) return;
  // Must be set before the loop, since `seal_row` derives each tick from it. Received bits are not
  // cleared here but when the episode begins.
  rb->seal_base_tick = base;
  const uint32_t want = tip - base + 1;
  const uint32_t rows = want < rb->cfg.history_window ? want : rb->cfg.history_window;
  for (uint32_t r = 0; r < rows; r++) seal_row(rb, r);
  rb->seal_span = rows;
  rb->sealed = true;
  // The target follows the rows really sealed: base 100, tip 300 and window 128 give 227.
  rb->target_tick = base + rows - 1;
}

int vnet_rb_resign_slot_range(VNetRollback* rb, uint32_t seat, uint32_t from, uint32_t to) {
  if (!rb || !rb->sealed || to < from || seat >= kSeats) return 0;
  // The loop leaves by equality at its end, because `t <= to` would never fail for the largest
  // tick. Ticks outside the span are skipped, and the result is 1 even if none was inside.
  for (uint32_t t = from;; t++) {
    if (in_span(rb, t)) {
      const uint32_t r = t - rb->seal_base_tick;
      RbeInputFrame row{};
      row.tick = t;
      if (rb->ops.get_input_row(rb->ops.user, seat, t, &row)) {
        cell(rb, r, seat) = row;
        cell(rb, r, seat).tick = t;
        // A row from a remote seat counts as received only if it is real; for the local seat being
        // present is enough.
        if (row.present && (seat == rb->cfg.local_seat || !row.invented)) mark_received(rb, seat, r);
      }
    }
    if (t == to) break;
  }
  return 1;
}

bool vnet_rb_tick_in_sealed_span(const VNetRollback* rb, uint32_t tick) { return rb && in_span(rb, tick); }

uint8_t vnet_rb_get_sealed_frame(const VNetRollback* rb, int seat, uint32_t tick, RbeInputFrame* out) {
  // On this path `*out` is left untouched, so a result of 0 does not mean that it was filled.
  if (!rb || !out || !in_span(rb, tick) || seat < 0 || seat >= int(kSeats)) return 0;
  *out = cell(rb, tick - rb->seal_base_tick, uint32_t(seat));
  return out->present;
}

bool vnet_rb_seat_row_authoritative(const VNetRollback* rb, int seat, uint32_t tick) {
  if (!rb || !in_span(rb, tick) || seat < 0 || seat >= int(kSeats)) return false;
  const uint32_t r = tick - rb->seal_base_tick;
  const RbeInputFrame& c = cell(rb, r, uint32_t(seat));
  if (uint32_t(seat) == rb->cfg.local_seat) return c.present != 0;
  // A delivered row is authoritative even if the peer marked it invented. Rows from 64 on have no
  // bit and are judged by their contents below.
  if (r < kReceivedBits && (rb->row_received[seat] >> r & 1u)) return true;
  return c.present && !c.invented;
}

int vnet_rb_export_seal_rows_chunk(const VNetRollback* rb, int seat, uint32_t start, uint32_t max,
                                   RbeInputFrame* out, uint32_t* count) {
  if (!rb || !out || !count || !rb->sealed || seat < 0 || seat >= int(kSeats)) return 0;
  uint32_t n = 0;
  // A start past the span succeeds with a count of 0, which lets a caller step through chunks
  // until nothing is left. Span 10, start 8 and max 16 give 2.
  if (start < rb->seal_span) n = rb->seal_span - start < max ? rb->seal_span - start : max;
  for (uint32_t i = 0; i < n; i++) out[i] = cell(rb, start + i, uint32_t(seat));
  *count = n;
  return 1;
}

int vnet_rb_apply_peer_seal_rows(VNetRollback* rb, int32_t epoch_id, uint32_t base_tick, uint32_t peer_target,
                                 uint32_t seat, uint32_t start, const RbeInputFrame* rows, uint32_t count) {
  // Epoch and base must match, or the row numbers would refer to other ticks. A peer whose target
  // is behind ours is refused as well.
  if (!rb || !rows || !rb->sealed || seat >= kSeats || uint32_t(epoch_id) != rb->epoch_id ||
      base_tick != rb->seal_base_tick || peer_target < rb->target_tick)
    return 0;
  // Extends before merging so that the rows past the old target have cells; if the span cannot
  // grow, the whole chunk is refused.
  if (peer_target > rb->target_tick && !vnet_rb_extend_target(rb, peer_target)) return 0;
  uint32_t taken = 0;
  // `taken` advances for skipped rows too, which keeps `rows[k]` aligned with row `start + k`.
  // Rows beyond the span are dropped.
  for (uint32_t i = start; i < rb->seal_span && taken < count; i++, taken++) {
    const RbeInputFrame& in = rows[taken];
    // An absent row sets no bit, so the completeness check keeps waiting for it.
    if (!in.present) continue;
    // Marked before the overwrite test: the peer has delivered the row even if our real input is
    // kept.
    mark_received(rb, seat, i);
    RbeInputFrame& c = cell(rb, i, seat);
    // A real input is never overwritten by a prediction.
    if (in.invented && c.present && !c.invented) continue;
    c = in;
    // The tick comes from our own base, not from the peer's copy.
    c.tick = rb->seal_base_tick + i;
  }
  return 1;
}

bool vnet_rb_peer_seal_rows_complete(const VNetRollback* rb, uint32_t seat) {
  if (!rb || !rb->sealed || seat >= kSeats) return false;
  // A shift by 64 would be undefined, hence the separate case. Span 5 gives the mask 0x1F.
  const uint64_t mask = rb->seal_span >= kReceivedBits ? ~uint64_t(0) : (uint64_t(1) << rb->seal_span) - 1;
  return (rb->row_received[seat] & mask) == mask;
}

bool vnet_rb_all_peer_seal_rows_complete(const VNetRollback* rb) {
  if (!rb || !rb->sealed) return false;
  const uint32_t players = rb->cfg.players >= 1 && rb->cfg.players <= kSeats ? rb->cfg.players : kSeats;
  // The local seat is skipped because its rows come from our own history. An observer's seat lies
  // outside the loop, so it waits for every player.
  for (uint32_t s = 0; s < players; s++)
    if (s != rb->cfg.local_seat && !vnet_rb_peer_seal_rows_complete(rb, s)) return false;
  return true;
}

int vnet_rb_decide_stick_replace(const VNetRollback* rb, const VNetContractFrame* held,
                                 const VNetContractFrame* received, bool past) {
  if (!rb) return 0;
  VNetInputContractParams k;
  // The verdict uses the default thresholds, not configurable ones; only the hooks come from the
  // host.
  vnet_input_contract_params_init_defaults(&k);
  return vnet_input_contract_stick_replace_decide(held, received, past, &k, &rb->ops.contract);
}

void vnet_rb_enqueue_event(VNetRollback* rb, const VNetRollbackEvent* event) {
  if (!rb || !event) return;
  const uint32_t next = (rb->event_write + 1) % kEventSlots;
  // A full ring drops the new event and keeps the older ones, without telling the caller.
  if (next == rb->event_read) return;
  rb->events[rb->event_write] = *event;
  rb->event_write = next;
}

bool vnet_rb_drain_next_event(VNetRollback* rb, VNetRollbackEvent* out) {
  // Equal indices mean empty, which is why the writer may never catch up with the reader.
  if (!rb || !out || rb->event_read == rb->event_write) return false;
  *out = rb->events[rb->event_read];
  rb->event_read = (rb->event_read + 1) % kEventSlots;
  return true;
}

bool vnet_rb_has_pending_events(const VNetRollback* rb) { return rb && rb->event_read != rb->event_write; }
