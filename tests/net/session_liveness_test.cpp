// Sessions on the scripted monotonic clock: a handshake that never hears
// from its peer counts as disconnected only after 90 seconds; ticks that run
// faster than the confirm resend pause never wait for it; an input tick lost
// below the peer's newest ones is sent again.
#include <gtest/gtest.h>

#include "net/session/vnet_session.h"
#include "tests/net/session_pipe.h"

// The scripted monotonic clock of this program (netsim_test.cpp).
void vnet_test_script_clock(bool on, uint64_t now);

namespace {

TEST(VNetSessionLiveness, ASilentHandshakeTimesOutAfterNinetySeconds) {
  vnet_test_script_clock(true, 1000);
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = 1;
  c.delay = 2;
  c.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = [](uint32_t, VNetInputFrame*, void*) {};
  cb.publish = [](uint32_t, const VNetInputFrame*, int, void*) {};
  VNetSession* s = vnet_session_create(&c, &cb);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(0, vnet_session_peer_disconnected(s, 1500));  // state 0: never
  ASSERT_EQ(0, vnet_session_start_lan(s, "127.0.0.1:0", "127.0.0.1:9"));
  struct Case {
    uint64_t now;
    uint32_t timeout;
    int expect;
  };
  for (const Case& k : {Case{1000 + 1500, 1500, 0}, Case{1000 + 90000, 1500, 0}, Case{1000 + 90001, 1500, 1},
                        Case{1000 + 90001, 0, 0}, Case{1000 + 90001, 2000, 0}, Case{1000 + 120001, 2000, 1}}) {
    vnet_test_script_clock(true, k.now);
    EXPECT_EQ(k.expect, vnet_session_peer_disconnected(s, k.timeout)) << k.now << " " << k.timeout;
  }
  vnet_session_destroy(s);
  vnet_test_script_clock(false, 0);
}

TEST(VNetSessionLockstep, TicksFasterThanTheResendPauseNeverWaitForIt) {
  // The clock stands still: every confirm is "just sent". Confirm slots are
  // reused every 128 ticks; each tick must still be admitted from the first
  // confirm of its own.
  vnet_test_script_clock(true, 5000);
  tw_test::SessionPair p;
  ASSERT_TRUE(p.start(2));
  for (uint32_t tick = 0; tick < 400; tick++) {
    bool done[2] = {false, false};
    for (int round = 0; round < 4 && !(done[0] && done[1]); round++) {
      p.pump();
      for (int i = 0; i < 2; i++)
        if (!done[i] && vnet_session_try_admit(p.s[i], tick)) {
          vnet_session_advance(p.s[i]);
          done[i] = true;
        }
    }
    ASSERT_TRUE(done[0] && done[1]) << "tick " << tick;
  }
  vnet_test_script_clock(false, 0);
}

// Both ways of the link go quiet for a while; the sender, running ahead
// (as a rollback peer does on guessed input), then sends a bundle of
// everything its peer has not acknowledged, too long for one datagram, and
// only the last datagram arrives. The receiver, which still needs the ticks
// of the lost one, acknowledges only what it holds without a gap from the
// oldest tick it may need, so the sender sends them again.
TEST(VNetSessionInput, TicksLostBelowThePeersNewestAreSentAgain) {
  uint64_t now = 5000;
  vnet_test_script_clock(true, now);
  tw_test::SessionPair p;
  ASSERT_TRUE(p.start(2));
  vnet_session_set_sim_tick(p.s[1], 30);
  ASSERT_EQ(1, vnet_session_prepare_local_tip(p.s[1], 30));
  for (uint32_t t = 0; t <= 35; t++) {
    vnet_test_script_clock(true, now += 16);
    if (t <= 5) vnet_session_pump(p.s[0]);  // the receiver's acknowledgements arrive
    vnet_session_set_sim_tick(p.s[0], t);
    ASSERT_EQ(1, vnet_session_prepare_local_tip(p.s[0], t));
    if (t > 5 && t < 35) p.link.q[1].clear();
    if (t == 35) {
      ASSERT_GE(p.link.q[1].size(), 2u);
      p.link.q[1].pop_front();
    }
    vnet_session_pump(p.s[1]);
    if (t > 5 && t < 35) p.link.q[0].clear();
  }
  VNetInputFrame f{};
  ASSERT_EQ(0, vnet_session_peek_remote_input(p.s[1], 0, 20, &f));
  ASSERT_EQ(1, vnet_session_peek_remote_input(p.s[1], 0, 36, &f));
  for (int round = 0; round < 6; round++) {
    vnet_test_script_clock(true, now += 16);
    p.pump();
  }
  for (uint32_t t = 19; t <= 37; t++) EXPECT_EQ(1, vnet_session_peek_remote_input(p.s[1], 0, t, &f)) << t;
  vnet_test_script_clock(false, 0);
}

}  // namespace
