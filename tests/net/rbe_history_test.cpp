// Hash confirmation and input history: confirmation runs, slot reuse,
// priming, mismatches, the stale-gap heal, inventions and promotions.
#include <gtest/gtest.h>

#include <memory>

#include "net/rollback/rbe_hash_confirm.h"
#include "net/rollback/rbe_input_hist.h"

namespace {

// Every test starts from the state that reset leaves: nothing is confirmed yet and tick 0 is the
// first one awaited.
std::unique_ptr<RbeHashConfirm> fresh_hc() {
  auto c = std::make_unique<RbeHashConfirm>();
  rbe_hc_reset(c.get());
  return c;
}

// The peer's digests for ticks 1 to 4 arrive before the one for tick 0. They are kept, and the
// late note for tick 0 then carries the watermark across the whole run to 4 in one call.
TEST(RbeHashConfirm, OneNoteConfirmsARunWhoseOtherHalfArrivedEarlier) {
  auto c = fresh_hc();
  for (uint32_t t = 0; t < 5; t++) rbe_hc_note_local(c.get(), t, 0xA0 + t);
  // Tick t + 1 gets 0xA1 + t, the same value as the local 0xA0 + (t + 1), so all of these agree.
  for (uint32_t t = 0; t < 4; t++) rbe_hc_note_peer(c.get(), t + 1, 0xA1 + t);
  EXPECT_FALSE(rbe_hc_confirm_through(c.get(), 0)) << "tick 0 still lacks the peer's digest";
  // Zero is also the answer once tick 0 is confirmed, so this value alone does not tell the two
  // apart; confirm_through does.
  EXPECT_EQ(rbe_hc_resolved_through(c.get()), 0u);
  rbe_hc_note_peer(c.get(), 0, 0xA0);
  EXPECT_EQ(rbe_hc_resolved_through(c.get()), 4u);
  EXPECT_TRUE(rbe_hc_confirm_through(c.get(), 4));
  EXPECT_FALSE(rbe_hc_confirm_through(c.get(), 5));
}

// Ticks 2 and 130 are 128 apart and share a slot. The later note replaces the earlier one, and
// asking for tick 2 must then fail instead of returning the digest of tick 130.
TEST(RbeHashConfirm, ATickOneWindowLaterTakesTheSlot) {
  auto c = fresh_hc();
  uint32_t d = 0;
  rbe_hc_note_local(c.get(), 2, 7);
  rbe_hc_note_local(c.get(), 130, 9);
  EXPECT_FALSE(rbe_hc_local_digest(c.get(), 2, &d));
  EXPECT_TRUE(rbe_hc_local_digest(c.get(), 130, &d));
  EXPECT_EQ(d, 9u);
  EXPECT_FALSE(rbe_hc_peer_digest(c.get(), 130, nullptr));
}

// Priming needs no digests for the ticks it declares confirmed. The next tick to compare becomes
// 100, and that is where the peek finds 1 against 2.
TEST(RbeHashConfirm, PrimingConfirmsThroughTheTickAndLooksAtTheNext) {
  auto c = fresh_hc();
  rbe_hc_prime_after(c.get(), 99);
  EXPECT_TRUE(rbe_hc_confirm_through(c.get(), 99));
  EXPECT_FALSE(rbe_hc_confirm_through(c.get(), 100));
  rbe_hc_note_local(c.get(), 100, 1);
  rbe_hc_note_peer(c.get(), 100, 2);
  uint32_t t = 0, l = 0, p = 0;
  ASSERT_TRUE(rbe_hc_peek_mismatch(c.get(), &t, &l, &p));
  EXPECT_EQ(t, 100u);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(p, 2u);
}

TEST(RbeHashConfirm, AMismatchStopsTheAdvanceForGood) {
  auto c = fresh_hc();
  rbe_hc_note_local(c.get(), 0, 5);
  rbe_hc_note_peer(c.get(), 0, 5);
  rbe_hc_note_local(c.get(), 1, 6);
  rbe_hc_note_peer(c.get(), 1, 66);
  // These ticks agree on both sides, yet they must not carry the watermark past the disagreement
  // at tick 1.
  for (uint32_t t = 2; t < 6; t++) {
    rbe_hc_note_local(c.get(), t, t);
    rbe_hc_note_peer(c.get(), t, t);
  }
  EXPECT_EQ(rbe_hc_resolved_through(c.get()), 0u);
  EXPECT_FALSE(rbe_hc_confirm_through(c.get(), 1));
  uint32_t t = 0, l = 0, p = 0;
  ASSERT_TRUE(rbe_hc_peek_mismatch(c.get(), &t, &l, &p));
  EXPECT_EQ(t, 1u);
  EXPECT_EQ(l, 6u);
  EXPECT_EQ(p, 66u);
  EXPECT_FALSE(rbe_hc_heal_stale_gap(c.get())) << "both sides still hold the next tick";
}

// Priming through 10 makes 11 the awaited tick, which neither side holds at first. With 14, 16 and
// 18 in agreement the heal moves to 18. A difference at 16, which is n + 5, or a digest held
// locally for 11, leaves the watermark at 10.
TEST(RbeHashConfirm, TheHealStepsOnlyOverAGapWithNoDisagreementAhead) {
  struct Case {
    const char* name;
    bool mismatch_at_5;
    bool local_holds_next;
    bool healed;
    uint32_t through;
  };
  const Case cases[] = {
      {"jump to n+7", false, false, true, 18},
      {"n+5 differs", true, false, false, 10},
      {"next tick still held", false, true, false, 10},
  };
  for (const Case& k : cases) {
    auto c = fresh_hc();
    rbe_hc_prime_after(c.get(), 10);  // n = 11
    for (uint32_t t : {14u, 18u}) {
      rbe_hc_note_local(c.get(), t, t * 3);
      rbe_hc_note_peer(c.get(), t, t * 3);
    }
    rbe_hc_note_local(c.get(), 16, 1);
    rbe_hc_note_peer(c.get(), 16, k.mismatch_at_5 ? 2 : 1);
    if (k.local_holds_next) rbe_hc_note_local(c.get(), 11, 4);
    EXPECT_EQ(rbe_hc_heal_stale_gap(c.get()), k.healed) << k.name;
    EXPECT_EQ(rbe_hc_resolved_through(c.get()), k.through) << k.name;
  }
}

TEST(RbeHashConfirm, NullContextsAnswerZero) {
  rbe_hc_reset(nullptr);
  rbe_hc_note_local(nullptr, 1, 1);
  EXPECT_EQ(rbe_hc_resolved_through(nullptr), 0u);
  EXPECT_FALSE(rbe_hc_confirm_through(nullptr, 0));
  EXPECT_FALSE(rbe_hc_peek_mismatch(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(rbe_hc_heal_stale_gap(nullptr));
  auto c = fresh_hc();
  // Set by hand to the end of the tick range. One more than -1 is 0, and tick 0 agrees on both
  // sides, so an advance that wrapped around would find a match there and start again from the
  // beginning.
  c->confirmed = true;
  c->confirmed_through = -1;
  rbe_hc_note_local(c.get(), 0, 1);
  rbe_hc_note_peer(c.get(), 0, 1);
  EXPECT_EQ(c->confirmed_through, -1) << "the top watermark never moves";
  EXPECT_FALSE(rbe_hc_heal_stale_gap(c.get()));
}

// Builds a present cell with the analog flag set. The seat is no part of the frame; it is passed
// to each history call.
RbeInputFrame frame(uint32_t tick, uint16_t buttons, int8_t x, int8_t y, uint8_t invented = 0) {
  RbeInputFrame f{};
  f.tick = tick;
  f.buttons = buttons;
  f.stick_x = x;
  f.stick_y = y;
  f.invented = invented;
  f.present = 1;
  f.analog = 1;
  return f;
}

std::unique_ptr<RbeInputHistory> fresh_ih(int seats) {
  auto h = std::make_unique<RbeInputHistory>();
  rbe_ih_reset(h.get(), seats);
  return h;
}

TEST(RbeInputHistory, ResetClampsTheSeatCount) {
  struct Case {
    int given, kept;
  };
  // Counts are kept within 1 to 8: 12 becomes 8, while 0 and -3 become 1.
  for (const Case& k : {Case{12, 8}, Case{0, 1}, Case{-3, 1}, Case{3, 3}}) {
    auto h = fresh_ih(k.given);
    EXPECT_EQ(h->seats, k.kept) << k.given;
  }
}

// An invention is stored as well as returned, so it can serve as the source for the next one. Idle
// means buttons 0xFFFF with the analog flag off.
TEST(RbeInputHistory, HoldLastRepeatsTheNewestCellOrIdles) {
  auto h = fresh_ih(2);
  RbeInputFrame out{};
  ASSERT_TRUE(rbe_ih_invent_hold_last(h.get(), 1, 0, &out));
  EXPECT_EQ(out.buttons, 0xFFFF) << "nothing before tick 0: idle";
  EXPECT_EQ(out.invented, 1);
  EXPECT_EQ(out.analog, 0);
  const RbeInputFrame real = frame(40, 0xFFEF, -128, 5);
  ASSERT_TRUE(rbe_ih_put(h.get(), 1, &real));
  // The search goes back from 45 to the real cell at tick 40 and repeats its input under the new
  // tick, marked as invented.
  ASSERT_TRUE(rbe_ih_invent_hold_last(h.get(), 1, 45, &out));
  EXPECT_EQ(out.tick, 45u);
  EXPECT_EQ(out.buttons, 0xFFEF);
  EXPECT_EQ(out.stick_x, -128);
  EXPECT_EQ(out.analog, 1);
  EXPECT_EQ(out.invented, 1);
  // A previous invention counts; a cell 128 ticks older does not.
  ASSERT_TRUE(rbe_ih_invent_hold_last(h.get(), 1, 46, &out));
  EXPECT_EQ(out.buttons, 0xFFEF);
  // Tick 174 falls on the same slot as 46, the newest cell, which lies 128 ticks back and so just
  // outside the reach of 127. Its tick has to be compared, or the old input would be repeated.
  ASSERT_TRUE(rbe_ih_invent_hold_last(h.get(), 1, 46 + 128, &out));
  EXPECT_EQ(out.buttons, 0xFFFF) << "the newest cells lie more than 127 ticks back";
  // The inventions at ticks 0, 45, 46 and 174; the real cell put at 40 does not count.
  EXPECT_EQ(h->invented_count, 4u);
  RbeInputFrame got{};
  ASSERT_TRUE(rbe_ih_get(h.get(), 1, 45, &got));
  EXPECT_EQ(got.invented, 1);
}

TEST(RbeInputHistory, PutNeedsPresentAndPromoteClearsTheInventedMark) {
  auto h = fresh_ih(2);
  RbeInputFrame absent = frame(3, 0x1234, 1, 2);
  absent.present = 0;
  EXPECT_FALSE(rbe_ih_put(h.get(), 0, &absent));
  EXPECT_FALSE(rbe_ih_promote(h.get(), 0, &absent));
  RbeInputFrame got{};
  EXPECT_FALSE(rbe_ih_get(h.get(), 0, 3, &got));
  RbeInputFrame guess = frame(3, 0x1234, 1, 2, 1);
  ASSERT_TRUE(rbe_ih_put(h.get(), 0, &guess));
  ASSERT_TRUE(rbe_ih_get(h.get(), 0, 3, &got));
  EXPECT_EQ(got.invented, 1) << "put keeps the invented flag";
  // The frame passed in still carries invented 1, so it is promote that clears the mark, not the
  // caller.
  ASSERT_TRUE(rbe_ih_promote(h.get(), 0, &guess));
  ASSERT_TRUE(rbe_ih_get(h.get(), 0, 3, &got));
  EXPECT_EQ(got.invented, 0);
  EXPECT_EQ(got.buttons, 0x1234);
  EXPECT_EQ(h->promoted_count, 1u);
  EXPECT_FALSE(rbe_ih_get(h.get(), 0, 3 + 128, &got)) << "the slot holds another tick";
}

TEST(RbeInputHistory, SeatsOutsideTheRecordAreRefused) {
  auto h = fresh_ih(2);
  RbeInputFrame f = frame(1, 0, 0, 0);
  // Seats 2 and 7 fall within the maximum of 8 but outside the two in use; 8 and 1000 exceed the
  // maximum too.
  for (int seat : {-1, 2, 7, 8, 1000}) {
    EXPECT_FALSE(rbe_ih_put(h.get(), seat, &f)) << seat;
    EXPECT_FALSE(rbe_ih_invent_idle(h.get(), seat, 1, nullptr)) << seat;
    EXPECT_FALSE(rbe_ih_invent_hold_last(h.get(), seat, 1, nullptr)) << seat;
  }
  EXPECT_FALSE(rbe_ih_put(nullptr, 0, &f));
  EXPECT_FALSE(rbe_ih_put(h.get(), 0, nullptr));
  EXPECT_EQ(h->invented_count, 0u);
}

TEST(RbeInputHistory, ContractFormCopiesTheComparedFields) {
  VNetContractFrame c;
  // An invented value of 5 must become true, so any nonzero mark counts. A null source overwrites
  // the filled result with zeros instead of leaving it as it was.
  RbeInputFrame f = frame(9, 0xABCD, -7, 100, 5);
  rbe_ih_frame_to_contract(&f, &c);
  EXPECT_EQ(c.tick, 9u);
  EXPECT_EQ(c.buttons, 0xABCD);
  EXPECT_EQ(c.stick_x, -7);
  EXPECT_EQ(c.stick_y, 100);
  EXPECT_TRUE(c.invented);
  rbe_ih_frame_to_contract(nullptr, &c);
  EXPECT_EQ(c.tick, 0u);
  EXPECT_EQ(c.buttons, 0);
  rbe_ih_frame_to_contract(&f, nullptr);
}

}  // namespace
