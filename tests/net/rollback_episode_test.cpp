// Rollback episode state: create normalisation, sealing from a scripted
// input history, peer rows, target extension, the light-tip test and the
// event ring.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "net/rollback/vnet_rollback.h"
#include "net/session/vnet_session.h"
#include "tests/net/session_pipe.h"

namespace {

// The host's input history as the engine sees it: (seat, tick) -> row.
struct History {
  // Keyed by seat first, then tick. A key that is absent stands for a row the host does not have,
  // so tests leave gaps simply by not inserting.
  std::map<std::pair<unsigned, unsigned>, RbeInputFrame> rows;
  // Counts lookups that miss as well as those that hit, so a test can tell exactly how many rows
  // the engine asked for.
  int calls = 0;
};

bool get_row(void* user, unsigned seat, unsigned tick, RbeInputFrame* row) {
  auto* h = static_cast<History*>(user);
  h->calls++;
  // Uses find rather than operator[], which would insert an empty row and turn a later miss into a
  // hit. On a miss the caller's row is left untouched.
  auto it = h->rows.find({seat, tick});
  if (it == h->rows.end()) return false;
  *row = it->second;
  return true;
}

int load_state(void*, uint32_t) { return 0; }
int advance_sim(void*) { return 0; }

// A row counts as real input unless invented is set; tests override present afterwards when they
// need an absent row.
RbeInputFrame row(uint32_t tick, uint16_t buttons, uint8_t invented = 0) {
  RbeInputFrame f{};
  f.tick = tick;
  f.buttons = buttons;
  f.present = 1;
  f.invented = invented;
  return f;
}

VNetRollbackConfig config(uint32_t local, uint32_t players) {
  VNetRollbackConfig c{};
  c.local_seat = local;
  c.players = players;
  // Slack is left at 0 here, which becomes 2 because there is a runway; the target suggestions
  // below depend on that.
  c.tip_runway = 24;
  c.light_tip_max_depth = 24;
  return c;
}

VNetRollbackHostOps ops(History* h) {
  VNetRollbackHostOps o{};
  // The host operations carry a bare pointer to the history, so the history must outlive the
  // engine created from them.
  o.user = h;
  o.load_state = load_state;
  o.advance_sim = advance_sim;
  o.get_input_row = get_row;
  return o;
}

struct Engine {
  // The engine is given the address of this member, so an Engine must stay where it was built.
  // Copying one would also destroy the same handle twice.
  History hist;
  VNetRollback* rb = nullptr;
  explicit Engine(VNetRollbackConfig c = config(0, 2)) {
    VNetRollbackHostOps o = ops(&hist);
    rb = vnet_rb_create(&c, &o);
  }
  ~Engine() { vnet_rb_destroy(rb); }
  void begin(int32_t epoch, uint32_t load, uint32_t target, uint8_t from_peer = 0) {
    // The load tick fills two neighbouring fields, and the two flags after the constant 1 are
    // opposites: an episode is either started locally or notified by the peer.
    VNetRollbackEpisode e{epoch, load, load, target, 1, uint8_t(!from_peer), from_peer, 0};
    vnet_rb_begin_episode(rb, &e);
  }
};

TEST(VNetRollback, CreateNormalisesItsConfiguration) {
  struct Case {
    uint32_t local, players, runway, slack, depth, window;
    bool ok;
    uint32_t want_runway, want_slack, want_depth;
    bool observer;
  };
  // Zero asks for a default: depth 0 becomes 16, and slack 0 becomes 2 if there is a runway. Slack
  // 0xFFFFFFFF asks for none and gives 0. Values too large are cut, as with runway 40 to 32, slack
  // 9 to 8 and depth 40 to 32.
  const Case cases[] = {
      {2, 0, 0, 0, 0, 0, true, 0, 0, 16, true},     // players 0 -> 2; seat 2 watches
      {3, 2, 0, 0, 0, 0, false, 0, 0, 0, false},    // seat above the players
      {0, 2, 40, 0, 0, 0, true, 32, 2, 16, false},  // runway cut, slack 2 with a runway
      {0, 2, 4, 0xFFFFFFFF, 40, 500, true, 4, 0, 32, false},
      {0, 2, 4, 9, 7, 0, true, 4, 8, 7, false},
      {8, 12, 0, 0, 0, 0, true, 0, 0, 16, true},  // players 12 -> 8
  };
  for (const Case& k : cases) {
    History h;
    // The braces follow the field order of VNetRollbackConfig, not that of Case: window comes
    // third and players fourth.
    VNetRollbackConfig c{k.local, 2, k.window, k.players, k.runway, k.slack, k.depth};
    VNetRollbackHostOps o = ops(&h);
    VNetRollback* rb = vnet_rb_create(&c, &o);
    ASSERT_EQ(rb != nullptr, k.ok) << k.local << "/" << k.players;
    // A refused configuration yields no handle, so there is nothing to query or destroy.
    if (!rb) continue;
    EXPECT_EQ(vnet_rb_get_tip_runway(rb), k.want_runway);
    EXPECT_EQ(vnet_rb_get_tip_seal_slack(rb), k.want_slack);
    EXPECT_EQ(vnet_rb_get_light_tip_max_depth(rb), k.want_depth);
    EXPECT_EQ(vnet_rb_is_observer(rb), k.observer);
    EXPECT_EQ(vnet_rb_get_corrected_slot(rb), -1);
    EXPECT_EQ(vnet_rb_get_phase(rb), VNET_RB_IDLE);
    vnet_rb_destroy(rb);
  }
  History h;
  VNetRollbackConfig c = config(0, 2);
  VNetRollbackHostOps o = ops(&h);
  // The input lookup is a required hook: without it creation fails even though the configuration
  // is valid.
  o.get_input_row = nullptr;
  EXPECT_EQ(vnet_rb_create(&c, &o), nullptr);
  EXPECT_EQ(vnet_rb_create(nullptr, &o), nullptr);
}

TEST(VNetRollback, SealingAWideSpanIsCutToTheWindow) {
  Engine e;
  e.begin(1, 100, 300);
  vnet_rb_seal_inputs(e.rb, 100, 300);
  EXPECT_TRUE(vnet_rb_inputs_sealed(e.rb));
  // Ticks 100 to 300 are 201 rows, cut to 128. The target moves back with the span, to 100 + 128 -
  // 1 = 227, and both ends are inclusive.
  EXPECT_EQ(vnet_rb_get_seal_span(e.rb), 128u);
  EXPECT_EQ(vnet_rb_get_target_tick(e.rb), 227u);
  EXPECT_TRUE(vnet_rb_tick_in_sealed_span(e.rb, 227));
  EXPECT_FALSE(vnet_rb_tick_in_sealed_span(e.rb, 228));
  EXPECT_FALSE(vnet_rb_tick_in_sealed_span(e.rb, 99));
  // The larger of the two ticks wins, then the slack of 2 is added: 50 + 2 = 52. A null handle has
  // no slack to add, and the top of the range saturates instead of wrapping to 1.
  EXPECT_EQ(vnet_rb_suggest_target(e.rb, 50, 40), 52u) << "plus the seal slack";
  EXPECT_EQ(vnet_rb_suggest_target(nullptr, 50, 60), 60u);
  EXPECT_EQ(vnet_rb_suggest_target(e.rb, 0xFFFFFFFF, 0), 0xFFFFFFFFu);
}

TEST(VNetRollback, ARemotePredictionIsNotSealedUntilThePeerSendsItsRows) {
  Engine e;
  for (uint32_t t = 10; t <= 13; t++) {
    e.hist.rows[{0, t}] = row(t, 0xFF00);
    // Only tick 12 of the remote seat is a guess; its neighbours are real, so a single hole is
    // left in the sealed rows.
    e.hist.rows[{1, t}] = row(t, 0x00FF, t == 12 ? 1 : 0);
  }
  e.begin(7, 10, 13);
  vnet_rb_seal_inputs(e.rb, 10, 13);
  RbeInputFrame f{};
  // The call reports failure yet still fills the frame: the tick asked for and neutral buttons,
  // not the guessed 0x00FF.
  EXPECT_EQ(vnet_rb_get_sealed_frame(e.rb, 1, 12, &f), 0);
  EXPECT_EQ(f.tick, 12u);
  EXPECT_EQ(f.buttons, 0);
  EXPECT_FALSE(vnet_rb_seat_row_authoritative(e.rb, 1, 12));
  EXPECT_TRUE(vnet_rb_seat_row_authoritative(e.rb, 1, 11));
  EXPECT_TRUE(vnet_rb_seat_row_authoritative(e.rb, 0, 12));
  EXPECT_FALSE(vnet_rb_peer_seal_rows_complete(e.rb, 1));
  EXPECT_FALSE(vnet_rb_all_peer_seal_rows_complete(e.rb));
  // The peer's rows of its own seat arrive; its real input fills the hole.
  RbeInputFrame peer[4];
  // All four rows carry tick 0 on purpose. A row's place in the array decides its tick, so index 2
  // lands on 10 + 2 = 12 and reads back with that tick.
  for (uint32_t i = 0; i < 4; i++) peer[i] = row(0, uint16_t(0x0100 + i));
  ASSERT_EQ(vnet_rb_apply_peer_seal_rows(e.rb, 7, 10, 13, 1, 0, peer, 4), 1);
  EXPECT_TRUE(vnet_rb_peer_seal_rows_complete(e.rb, 1));
  EXPECT_TRUE(vnet_rb_all_peer_seal_rows_complete(e.rb));
  EXPECT_EQ(vnet_rb_get_sealed_frame(e.rb, 1, 12, &f), 1);
  EXPECT_EQ(f.buttons, 0x0102);
  EXPECT_EQ(f.tick, 12u);
  // Exported chunks of the local seat are what the history held.
  RbeInputFrame out[24];
  // Starts at a value no export can give here, so the check shows that the call wrote the count.
  uint32_t n = 99;
  // Offset 2 of a four-row span leaves ticks 12 and 13, so two rows come back although 24 were
  // allowed.
  ASSERT_EQ(vnet_rb_export_seal_rows_chunk(e.rb, 0, 2, 24, out, &n), 1);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0].tick, 12u);
  EXPECT_EQ(out[1].buttons, 0xFF00);
  // An offset just past the last row succeeds with a count of zero. Sending loops rely on this to
  // stop.
  ASSERT_EQ(vnet_rb_export_seal_rows_chunk(e.rb, 0, 4, 24, out, &n), 1);
  EXPECT_EQ(n, 0u);
}

TEST(VNetRollback, PeerRowsNeverOverwriteARealInputWithAPrediction) {
  Engine e;
  for (uint32_t t = 0; t < 3; t++) e.hist.rows[{1, t}] = row(t, 0x1111);
  e.begin(3, 0, 2);
  vnet_rb_seal_inputs(e.rb, 0, 2);
  // One row of each kind against a sealed 0x1111: a prediction, a real input and, once present is
  // cleared below, an absent row. Only the middle one may replace what is sealed.
  RbeInputFrame in[3] = {row(0, 0x2222, 1), row(0, 0x3333), row(0, 0)};
  in[2].present = 0;
  ASSERT_EQ(vnet_rb_apply_peer_seal_rows(e.rb, 3, 0, 2, 1, 0, in, 3), 1);
  RbeInputFrame f{};
  vnet_rb_get_sealed_frame(e.rb, 1, 0, &f);
  EXPECT_EQ(f.buttons, 0x1111) << "the prediction does not replace the real row";
  vnet_rb_get_sealed_frame(e.rb, 1, 1, &f);
  EXPECT_EQ(f.buttons, 0x3333);
  vnet_rb_get_sealed_frame(e.rb, 1, 2, &f);
  EXPECT_EQ(f.buttons, 0x1111) << "an absent row changes nothing";
  EXPECT_TRUE(vnet_rb_seat_row_authoritative(e.rb, 1, 0));
}

TEST(VNetRollback, RowsOfAnotherEpisodeOrBaseAreRefused) {
  Engine e;
  e.begin(5, 20, 23);
  vnet_rb_seal_inputs(e.rb, 20, 23);
  RbeInputFrame in[4] = {row(0, 1), row(0, 2), row(0, 3), row(0, 4)};
  struct Case {
    int32_t epoch;
    uint32_t base, target, seat;
    const RbeInputFrame* rows;
  };
  // Each entry differs in one value from a call that would be accepted: epoch, base, target, seat,
  // then the row pointer. Seat 8 is out of range since seats run from 0 to 7.
  const Case bad[] = {{6, 20, 23, 1, in}, {5, 21, 23, 1, in}, {5, 20, 22, 1, in}, {5, 20, 23, 8, in},
                      {5, 20, 23, 1, nullptr}};
  for (const Case& k : bad) EXPECT_EQ(vnet_rb_apply_peer_seal_rows(e.rb, k.epoch, k.base, k.target, k.seat, 0, k.rows, 4), 0);
  EXPECT_FALSE(vnet_rb_peer_seal_rows_complete(e.rb, 1));
  EXPECT_EQ(vnet_rb_get_target_tick(e.rb), 23u);
  // A count beyond the span stops at the span's end.
  RbeInputFrame many[200];
  for (auto& r : many) r = row(0, 9);
  // Starting at offset 2, only two of the 200 rows fit, for ticks 22 and 23; the rest are ignored
  // and the call still succeeds. A count of zero is accepted too.
  EXPECT_EQ(vnet_rb_apply_peer_seal_rows(e.rb, 5, 20, 23, 1, 2, many, 200), 1);
  EXPECT_EQ(vnet_rb_apply_peer_seal_rows(e.rb, 5, 20, 23, 1, 0, many, 0), 1);
  RbeInputFrame f{};
  EXPECT_EQ(vnet_rb_get_sealed_frame(e.rb, 9, 21, &f), 0);
  EXPECT_EQ(vnet_rb_get_sealed_frame(e.rb, -1, 21, &f), 0);
  EXPECT_EQ(vnet_rb_get_sealed_frame(e.rb, 1, 24, &f), 0);
  EXPECT_EQ(vnet_rb_resign_slot_range(e.rb, 8, 20, 23), 0);
}

TEST(VNetRollback, ExtendingTheTarget) {
  Engine e;
  e.begin(1, 50, 52);
  vnet_rb_seal_inputs(e.rb, 50, 52);
  // Puts the episode past replay, so the next call shows that extending returns it to REPLAY even
  // when the target does not move.
  vnet_rb_set_phase(e.rb, VNET_RB_VERIFY);
  const int before = e.hist.calls;
  EXPECT_TRUE(vnet_rb_extend_target(e.rb, 51)) << "already covered";
  EXPECT_EQ(vnet_rb_get_phase(e.rb), VNET_RB_REPLAY);
  EXPECT_EQ(vnet_rb_get_target_tick(e.rb), 52u);
  EXPECT_EQ(e.hist.calls, before) << "nothing sealed again";
  EXPECT_TRUE(vnet_rb_extend_target(e.rb, 60));
  EXPECT_EQ(vnet_rb_get_seal_span(e.rb), 11u);
  // Going from 52 to 60 adds eight ticks, and the host is asked for all eight seats of each, not
  // just the two players: 64 lookups. Rows sealed earlier are not fetched again.
  EXPECT_EQ(e.hist.calls, before + 8 * 8);
  // Ticks 50 to 113 are exactly 64 rows, the longest span that can be reached by extending,
  // although a first seal may hold 128.
  EXPECT_TRUE(vnet_rb_can_extend_target(e.rb, 50 + 63));
  EXPECT_FALSE(vnet_rb_can_extend_target(e.rb, 50 + 64)) << "received bits cover 64 rows";
  EXPECT_FALSE(vnet_rb_extend_target(e.rb, 49 + 200));
  // A matched episode is finished: it takes no further extension and its target becomes the
  // resolved tick.
  vnet_rb_set_phase(e.rb, VNET_RB_MATCHED);
  EXPECT_FALSE(vnet_rb_can_extend_target(e.rb, 70));
  EXPECT_EQ(vnet_rb_resolved_through(e.rb), 60u);
}

TEST(VNetRollback, LightTipAndResolvedThrough) {
  // With convergence 0 a depth of 2 passes and 3 does not. With a convergence of 9, a load tick
  // beyond it may be up to 16 deep (10 to 26), while load 8 lies before it and fails. A target
  // before the load tick also fails.
  EXPECT_TRUE(vnet_rb_is_light_tip_candidate(10, 12, 0));
  EXPECT_FALSE(vnet_rb_is_light_tip_candidate(10, 13, 0));
  EXPECT_TRUE(vnet_rb_is_light_tip_candidate(10, 26, 9));
  EXPECT_FALSE(vnet_rb_is_light_tip_candidate(10, 27, 9));
  EXPECT_FALSE(vnet_rb_is_light_tip_candidate(8, 12, 9));
  EXPECT_FALSE(vnet_rb_is_light_tip_candidate(12, 10, 0));
  Engine e;
  e.begin(1, 10, 12);
  EXPECT_TRUE(vnet_rb_recommend_light_tip(e.rb));
  e.begin(2, 10, 12, 1);
  EXPECT_FALSE(vnet_rb_recommend_light_tip(e.rb)) << "no light-tip test for a peer's episode";
  EXPECT_TRUE(vnet_rb_is_from_peer_notify(e.rb));
  // Refused straight after the episode begins; the same call succeeds below once the inputs are
  // sealed and the phase is VERIFY.
  EXPECT_FALSE(vnet_rb_enter_tip_hold(e.rb));
  vnet_rb_seal_inputs(e.rb, 10, 12);
  vnet_rb_set_phase(e.rb, VNET_RB_VERIFY);
  EXPECT_TRUE(vnet_rb_is_resimulating(e.rb));
  EXPECT_TRUE(vnet_rb_enter_tip_hold(e.rb));
  EXPECT_TRUE(vnet_rb_is_tip_holding(e.rb));
  EXPECT_EQ(vnet_rb_resolved_through(e.rb), 12u);
  // Demoting can only lower the mark: 20 leaves it at 12, while 5 brings it down.
  vnet_rb_demote_resolved_through(e.rb, 20);
  EXPECT_EQ(vnet_rb_resolved_through(e.rb), 12u);
  vnet_rb_demote_resolved_through(e.rb, 5);
  vnet_rb_set_peer_convergence(e.rb, 4);
  EXPECT_EQ(vnet_rb_resolved_through(e.rb), 5u);
  vnet_rb_session_reset(e.rb);
  EXPECT_FALSE(vnet_rb_is_active(e.rb));
  EXPECT_FALSE(vnet_rb_inputs_sealed(e.rb));
  EXPECT_EQ(vnet_rb_resolved_through(e.rb), 5u) << "survives the reset";
  // The depth is 30 - 6 = 24, exactly the configured maximum and far above the 2 allowed without
  // convergence, so the convergence set before the reset must still count.
  e.begin(3, 6, 30);
  EXPECT_TRUE(vnet_rb_recommend_light_tip(e.rb)) << "load past convergence, depth within 24";
}

TEST(VNetRollback, TheEventRingHoldsSeven) {
  Engine e;
  for (uint32_t i = 0; i < 8; i++) {
    VNetRollbackEvent ev{{i, 0, 0, 0, 0, 0, i}};
    vnet_rb_enqueue_event(e.rb, &ev);
  }
  VNetRollbackEvent out{};
  // Serves as both the count and the expected first word. Events come out in the order 0 to 6, so
  // when the ring is full the eighth is dropped and the oldest are kept.
  uint32_t n = 0;
  while (vnet_rb_drain_next_event(e.rb, &out)) EXPECT_EQ(out.words[0], n++);
  EXPECT_EQ(n, 7u);
  EXPECT_FALSE(vnet_rb_has_pending_events(e.rb));
}

TEST(VNetRollback, NullHandlesGiveTheDefaults) {
  EXPECT_EQ(vnet_rb_get_light_tip_max_depth(nullptr), 16u);
  EXPECT_EQ(vnet_rb_get_corrected_slot(nullptr), -1);
  EXPECT_FALSE(vnet_rb_is_active(nullptr));
  EXPECT_FALSE(vnet_rb_extend_target(nullptr, 1));
  EXPECT_EQ(vnet_rb_decide_stick_replace(nullptr, nullptr, nullptr, true), 0);
  // These calls return nothing to check; the test passes if they come back without touching the
  // null handle.
  vnet_rb_seal_inputs(nullptr, 0, 1);
  vnet_rb_session_reset(nullptr);
  vnet_rb_destroy(nullptr);
}

bool gate_true(void*) { return true; }

TEST(VNetRollback, StickReplacementUsesTheHostsContractHooks) {
  History h;
  VNetRollbackConfig c = config(0, 2);
  VNetRollbackHostOps o = ops(&h);
  // The other contract hooks stay null from the zero initialisation in ops, so this gate is the
  // only one the host supplies.
  o.contract.hash_confirm_gate = gate_true;
  VNetRollback* rb = vnet_rb_create(&c, &o);
  VNetContractFrame held{5, 0xFFFF, 40, 0, true}, got{5, 0xFFFF, 42, 0, false};
  EXPECT_EQ(vnet_rb_decide_stick_replace(rb, &held, &got, true), 7);
  vnet_rb_destroy(rb);
}

// Both peers seal the same span from their own histories (each knows only
// its own seat for sure), swap their seats' rows over a real session pair in
// chunks of 24, and end with the same sealed rows.
TEST(VNetRollback, PeersCompleteTheirSealedRowsOverASessionPair) {
  tw_test::SessionPair pair;
  ASSERT_TRUE(pair.start(2));
  const uint32_t base = 200, tip = 239;  // 40 rows: two chunks
  Engine side0(config(0, 2)), side1(config(1, 2));
  Engine* sides[2] = {&side0, &side1};
  for (uint32_t t = base; t <= tip; t++) {
    const RbeInputFrame in0 = row(t, uint16_t(0x1000 + t)), in1 = row(t, uint16_t(0x2000 + t));
    side0.hist.rows[{0, t}] = in0;
    side1.hist.rows[{1, t}] = in1;
    // Each side received the other's early rows and predicted the late ones.
    side0.hist.rows[{1, t}] = t < 220 ? in1 : row(t, 0xFFFF, 1);
    // The two sides start guessing at different ticks, 220 and 210. The guess 0xFFFF matches no
    // real input here, so one left in the sealed rows would fail the final comparison.
    side1.hist.rows[{0, t}] = t < 210 ? in0 : row(t, 0xFFFF, 1);
  }
  for (Engine* e : sides) {
    // Both sides must use the same epoch, base and target, or each would refuse the other's rows.
    // Side 1 takes the role of the notified peer.
    e->begin(0x0101, base, tip, e == &side1);
    vnet_rb_seal_inputs(e->rb, base, tip);
    ASSERT_FALSE(vnet_rb_all_peer_seal_rows_complete(e->rb));
  }
  for (int seat = 0; seat < 2; seat++) {
    RbeInputFrame chunk[24];
    uint32_t n = 0;
    // Each side exports only its own seat. Offsets go 0, 24, 40; at 40 the count is zero, which
    // ends the loop after chunks of 24 and 16 rows.
    for (uint32_t start = 0; vnet_rb_export_seal_rows_chunk(sides[seat]->rb, seat, start, 24, chunk, &n) && n;
         start += n)
      ASSERT_EQ(vnet_session_send_rb_seal_rows(pair.s[seat], 0x0101, base, tip, uint8_t(seat), start, chunk, int(n)), 0);
  }
  pair.pump();
  // A pump serves session 0 before session 1, so whatever session 1 sends during the first round
  // reaches session 0 only in this one.
  pair.pump();
  for (int side = 0; side < 2; side++) {
    uint32_t epoch = 0, b = 0, target = 0, first = 0;
    uint8_t seat = 0;
    RbeInputFrame rows[24];
    int count = 0, chunks = 0;
    // Each call hands over one received chunk along with its own offset, so rows are applied where
    // the sender took them from.
    while (vnet_session_take_rb_seal_rows(pair.s[side], &epoch, &b, &target, &seat, &first, rows, &count)) {
      EXPECT_EQ(seat, 1 - side);
      EXPECT_EQ(vnet_rb_apply_peer_seal_rows(sides[side]->rb, int32_t(epoch), b, target, seat, first, rows,
                                             uint32_t(count)),
                1);
      chunks++;
    }
    EXPECT_EQ(chunks, 2);
    EXPECT_TRUE(vnet_rb_all_peer_seal_rows_complete(sides[side]->rb)) << side;
  }
  for (uint32_t t = base; t <= tip; t++)
    for (int seat = 0; seat < 2; seat++) {
      RbeInputFrame a{}, b{};
      ASSERT_EQ(vnet_rb_get_sealed_frame(side0.rb, seat, t, &a), 1) << t;
      ASSERT_EQ(vnet_rb_get_sealed_frame(side1.rb, seat, t, &b), 1) << t;
      EXPECT_EQ(a.buttons, b.buttons) << seat << "@" << t;
      // Checked against the formula as well as between sides, since two equal but wrong rows would
      // pass the comparison alone.
      EXPECT_EQ(a.buttons, uint16_t((seat ? 0x2000 : 0x1000) + t));
      EXPECT_EQ(a.invented, 0);
      EXPECT_TRUE(vnet_rb_seat_row_authoritative(side1.rb, seat, t));
    }
}

}  // namespace
