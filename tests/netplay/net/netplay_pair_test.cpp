// The netplay driver against a bare peer session on 127.0.0.1: every tick the
// local pad staged (the first sample of a tick wins) reaches port 1 and the
// peer's reaches port 2, both the committed delay later; the peer's analog
// stick is snapped at the dead zone; the silence allowance starts at tick 48.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hooks/session_hooks.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "net/platform/vnet_platform.h"
#include "netplay/session/psx_netplay.h"
#include "tests/netplay/net/bare_peer.h"
#include "tests/support/net_fixtures.h"

namespace {

// Clears one bit per tick, so tick 0 gives 0xFFFE, tick 1 gives 0xFFFD and the pattern repeats at
// tick 16. Neighbouring ticks always differ, which makes a delay that is off by one show up.
uint16_t local_word(uint32_t t) { return uint16_t(0xFFFF ^ (1u << (t % 16))); }
// Five bits ahead of the local pattern: tick 0 gives 0xFFDF. The two words differ at every tick,
// so swapped ports cannot pass.
uint16_t peer_word(uint32_t t) { return uint16_t(0xFFFF ^ (1u << ((t + 5) % 16))); }
// Around the centre of 128, 110 is 18 away and is expected to snap, while 200 is 72 away and must
// arrive unchanged.
uint8_t peer_stick(uint32_t t) { return t % 2 ? 200 : 110; }

void peer_sample(uint32_t tick, VNetInputFrame* f, void*) {
  const uint16_t w = peer_word(tick);
  // Buttons travel low byte first; the alternating stick value is the first of the four stick
  // bytes.
  const uint8_t pad[8] = {uint8_t(w), uint8_t(w >> 8), peer_stick(tick), 0x80, 0x80, 0x80, 1, 1};
  f->tick = tick;
  f->length = 8;
  for (int i = 0; i < 8; i++) f->payload[i] = pad[i];
  f->valid = 1;
}
void peer_publish(uint32_t, const VNetInputFrame*, int, void*) {}

TEST(NetplayPair, StagedPadsReachTheirPortsAfterTheDelay) {
  const bare_peer::Addresses at = tw_test::two_free_udp_addresses();
  PsxNetplayConfig c = bare_peer::driver_config(at);
  c.delay = 3;
  VNetSession* peer = bare_peer::start_peer(at, 1, 3, peer_sample, peer_publish);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(psx_netplay_start(&c), 0);
  EXPECT_EQ(psx_netplay_needs_local_sample(), 1) << "linking: always wanted";
  const uint64_t end = vnet_os_monotonic_ms() + 10000;
  // One thread drives both ends, so each pass must pump both or the link cannot complete.
  while (!(psx_netplay_is_running() && vnet_session_is_running(peer)) && vnet_os_monotonic_ms() < end) {
    psx_netplay_pump();
    vnet_session_pump(peer);
    psx_netplay_wait_recv(1);
  }
  ASSERT_TRUE(psx_netplay_is_running());
  const int delay = int(vnet_session_committed_delay(netplay_session()));
  EXPECT_EQ(delay, 3);

  std::vector<uint16_t> port0, port1;
  std::vector<uint8_t> stick1;
  for (uint32_t t = 0; t < 60; t++) {
    ASSERT_EQ(psx_netplay_sim_tick(), t);
    EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), t < 48 ? 0 : 1500) << t;
    EXPECT_EQ(psx_netplay_needs_local_sample(), 1) << t;
    const PsxNetPad mine = {local_word(t), 0x80, 0x80, 0x80, 0x80, 0, 1};
    psx_netplay_stage_local(&mine);
    EXPECT_EQ(psx_netplay_needs_local_sample(), 0) << t;
    // If this sample replaced the first, port 1 would show 0x0000 once the delay has passed and
    // the comparison below would fail.
    const PsxNetPad late = {0x0000, 0x80, 0x80, 0x80, 0x80, 0, 1};
    psx_netplay_stage_local(&late);  // not this tick's first sample: ignored
    // Taken once, before the loop: advancing moves the peer's tick, and the peer must move exactly
    // one tick per round.
    const uint32_t peer_tick = vnet_session_sim_tick(peer);
    bool mine_done = false, theirs = false;
    const uint64_t stop = vnet_os_monotonic_ms() + 5000;
    while ((!mine_done || !theirs) && vnet_os_monotonic_ms() < stop) {
      // Not polled again after success, because the next tick's pad is not staged yet. The ports
      // are read between admission and finishing the frame.
      if (!mine_done && psx_netplay_poll_admit()) {
        port0.push_back(uint16_t(sio_get_pad_buttons_slot(0)));
        port1.push_back(uint16_t(sio_get_pad_buttons_slot(1)));
        uint8_t sticks[4];
        sio_get_pad_sticks(1, sticks);
        stick1.push_back(sticks[0]);
        psx_netplay_finish_frame();
        mine_done = true;
      }
      vnet_session_pump(peer);
      bare_peer::answer_card_probe(peer);
      if (!theirs && vnet_session_try_admit(peer, peer_tick)) {
        vnet_session_advance(peer);
        theirs = true;
      }
      psx_netplay_wait_recv(1);
    }
    ASSERT_TRUE(mine_done && theirs) << "tick " << t << " never admitted";
  }
  // Earlier rows have no staged pad behind them. With delay 3, row 3 expects 0xFFFE, 0xFFDF and a
  // snapped stick; row 4 expects stick 200.
  for (uint32_t t = uint32_t(delay); t < 60; t++) {
    EXPECT_EQ(port0[t], local_word(t - delay)) << t;
    EXPECT_EQ(port1[t], peer_word(t - delay)) << t;
    EXPECT_EQ(stick1[t], peer_stick(t - delay) == 110 ? 0x80 : 200) << t;
  }

  // Starved: the peer stops, admission misses until the latch holds; then
  // the peer runs ahead again and the latch clears with a recovery burst,
  // which the catch-up budget grants even without a cap.
  setenv("PSX_NET_STARVATION_RECOVERY_BURST", "10", 1);
  unsetenv("PSX_NET_CATCHUP_CAP");
  int misses = 0;
  // The peer is not pumped here. Ticks its earlier inputs still cover may be admitted and are
  // finished; misses add up without needing to be consecutive.
  for (int i = 0; i < 400 && misses < 12; i++) {
    if (psx_netplay_poll_admit()) {
      psx_netplay_finish_frame();
    } else {
      misses++;
    }
    psx_netplay_wait_recv(1);
  }
  ASSERT_GE(misses, 12);
  int budget = -1, lead = 0;
  const uint64_t stop = vnet_os_monotonic_ms() + 5000;
  // On timeout the budget stays at or below zero and fails the check below, which expects at least
  // 10.
  while (budget <= 0 && vnet_os_monotonic_ms() < stop) {
    const uint32_t pt = vnet_session_sim_tick(peer);
    vnet_session_pump(peer);
    if (vnet_session_try_admit(peer, pt)) vnet_session_advance(peer);
    if (psx_netplay_poll_admit()) {
      lead = psx_netplay_remote_lead();
      budget = psx_netplay_catchup_budget();
      psx_netplay_finish_frame();
    }
    psx_netplay_wait_recv(1);
  }
  const int over = lead - delay;
  // With delay 3, a lead of 5 gives 10, a lead of 20 gives 17 and a lead of 80 is held to 64.
  EXPECT_EQ(budget, std::min(64, std::max(over, 10))) << "lead " << lead;
  setenv("PSX_NET_CATCHUP_CAP", "4", 1);
  // The cap is set after the session started and still wins over the burst of 10.
  EXPECT_EQ(psx_netplay_catchup_budget(), 4);
  unsetenv("PSX_NET_CATCHUP_CAP");
  unsetenv("PSX_NET_STARVATION_RECOVERY_BURST");
  psx_netplay_shutdown();
  vnet_session_destroy(peer);
}

}  // namespace
