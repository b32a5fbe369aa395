// Sessions on the scripted monotonic clock: a handshake that never hears
// from its peer counts as disconnected only after 90 seconds; ticks that run
// faster than the confirm resend pause never wait for it.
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

}  // namespace
