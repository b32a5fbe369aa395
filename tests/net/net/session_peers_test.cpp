// Peer sessions in separate processes on 127.0.0.1: the handshake, a hub
// match with an empty seat and an observer, and a delay change. Every
// process logs what `publish` gave it for each tick; the logs must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/platform/vnet_platform.h"
#include "net/session/vnet_session.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;

struct Host {
  std::string log;
  uint8_t seat = 0;
};

void host_sample(uint32_t tick, VNetInputFrame* f, void* user) {
  f->length = 3;
  f->payload[0] = static_cast<Host*>(user)->seat;
  f->payload[1] = uint8_t(tick);
  f->payload[2] = uint8_t(tick >> 8);
}

void host_publish(uint32_t tick, const VNetInputFrame* frames, int count, void* user) {
  std::string& log = static_cast<Host*>(user)->log;
  char buf[96];
  snprintf(buf, sizeof buf, "t %u", tick);
  log += buf;
  for (int i = 0; i < count; i++) {
    snprintf(buf, sizeof buf, " %d:", i);
    log += buf;
    for (int b = 0; b < frames[i].length; b++) {
      snprintf(buf, sizeof buf, "%02x", frames[i].payload[b]);
      log += buf;
    }
  }
  log += "\n";
}

// The "t ..." lines of a peer's output.
std::string tick_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line, r;
  while (std::getline(in, line))
    if (line.rfind("t ", 0) == 0) r += line + "\n";
  return r;
}

VNetSessionConfig config(uint8_t seats, uint8_t local, uint8_t delay, uint32_t mask = 0) {
  VNetSessionConfig c{};
  c.seats = seats;
  c.local_seat = local;
  c.delay = delay;
  c.redundancy = 3;
  c.session_id = 0x5E55;
  c.magic = kVNetMagic;
  c.seat_mask = mask;
  return c;
}

std::vector<std::string> peer_args(const std::string& bind, const std::string& peer, int seats, int local,
                                   int delay, int ticks, uint32_t mask = 0, int change_at = -1) {
  return {tw_test::net_peer_program(), "session", bind, peer, std::to_string(seats), std::to_string(local),
          std::to_string(delay), std::to_string(ticks), std::to_string(mask), std::to_string(change_at)};
}

// Admits `ticks` ticks on the in-process session, then says goodbye and
// stays until every peer has gone or `linger_ms` passed.
bool run_host(VNetSession* s, uint32_t ticks, int timeout_ms) {
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(timeout_ms);
  uint32_t admitted = 0;
  while (admitted < ticks && vnet_os_monotonic_ms() < end) {
    vnet_session_pump(s);
    if (vnet_session_is_running(s)) {
      uint32_t t = vnet_session_sim_tick(s);
      vnet_session_prepare_local_tip(s, t);
      if (vnet_session_try_admit(s, t)) {
        admitted++;
        vnet_session_advance(s);
        continue;
      }
    }
    vnet_session_wait_recv(s, 1);
  }
  return admitted == ticks;
}

void linger(VNetSession* s, std::vector<ChildProcess*> peers, int ms) {
  vnet_session_send_bye(s);
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
  while (vnet_os_monotonic_ms() < end) {
    bool all_done = true;
    for (ChildProcess* p : peers)
      if (p->wait(0) == -1) all_done = false;
    if (all_done) break;
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 1);
  }
}

TEST(VNetSessionPeers, SeatZeroStartsWhenBothAreReadyAndSeatOneTakesItsDelay) {
  Host host;
  VNetSessionCallbacks cb{};
  cb.sample_local = host_sample;
  cb.publish = host_publish;
  cb.user = &host;
  VNetSessionConfig c = config(2, 0, 4);
  VNetSession* s = vnet_session_create(&c, &cb);
  ASSERT_NE(s, nullptr);
  int host_port = tw_test::free_udp_port(), peer_port = tw_test::free_udp_port();
  std::string host_addr = "127.0.0.1:" + std::to_string(host_port);
  std::string peer_addr = "127.0.0.1:" + std::to_string(peer_port);
  ASSERT_EQ(0, vnet_session_start_lan(s, host_addr.c_str(), peer_addr.c_str()));

  // Alone, seat 0 never starts.
  uint64_t end = vnet_os_monotonic_ms() + 300;
  while (vnet_os_monotonic_ms() < end) {
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 5);
  }
  EXPECT_FALSE(vnet_session_is_running(s));

  ChildProcess peer;
  ASSERT_TRUE(peer.start(peer_args(peer_addr, host_addr, 2, 1, 2, 200)));
  ASSERT_TRUE(run_host(s, 200, 30000));
  linger(s, {&peer}, 5000);
  ASSERT_EQ(0, peer.wait(5000)) << peer.err();
  const std::string out = peer.out();
  EXPECT_NE(out.find("running delay=4 primed=4\n"), std::string::npos) << out;
  EXPECT_EQ(tick_lines(out), host.log);
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), '\n'), 200);
  vnet_session_destroy(s);
}

TEST(VNetSessionPeers, AHubMatchStartsWithoutTheEmptySeat) {
  Host host;
  VNetSessionCallbacks cb{};
  cb.sample_local = host_sample;
  cb.publish = host_publish;
  cb.user = &host;
  VNetSessionConfig c = config(3, 0, 3, 0b101);
  VNetSession* s = vnet_session_create(&c, &cb);
  ASSERT_NE(s, nullptr);
  std::string hub_addr = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  ASSERT_EQ(0, vnet_session_start_lan_hub(s, hub_addr.c_str()));

  // The observer joins first (START answers only players that missed it),
  // then the player on seat 2.
  ChildProcess observer, player;
  ASSERT_TRUE(observer.start(peer_args("127.0.0.1:0", hub_addr, 3, 3, 3, 100, 0b101)));
  // The player starts only once the hub has heard the observer (a loaded
  // machine can take longer than a fixed pause to start a process).
  VNetSessionStats st{};
  uint64_t end = vnet_os_monotonic_ms() + 10000;
  for (vnet_session_get_stats(s, &st); st.msgs_received == 0 && vnet_os_monotonic_ms() < end;
       vnet_session_get_stats(s, &st)) {
    vnet_session_pump(s);
    vnet_session_wait_recv(s, 5);
  }
  ASSERT_GT(st.msgs_received, 0u);
  EXPECT_FALSE(vnet_session_is_running(s));
  ASSERT_TRUE(player.start(peer_args("127.0.0.1:0", hub_addr, 3, 2, 3, 100, 0b101)));
  ASSERT_TRUE(run_host(s, 100, 30000));
  linger(s, {&player}, 5000);
  ASSERT_EQ(0, player.wait(5000)) << player.err();
  EXPECT_EQ(tick_lines(player.out()), host.log);
  // Players never wait for an observer: one that falls more than the
  // acceptance window behind (a busy machine) stops, so only its start and
  // agreement on what it did publish are checked.
  observer.stop();
  const std::string seen = tick_lines(observer.out());
  EXPECT_NE(observer.out().find("running delay=3"), std::string::npos) << observer.out().substr(0, 200);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(host.log.substr(0, seen.size()), seen);
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), '\n'), 100);
  // Seat 1 is published as an empty frame: "1:" with no bytes.
  size_t line = host.log.find("t 10 0:");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(host.log.substr(line, host.log.find('\n', line) - line).find(" 1: 2:02"), std::string::npos)
      << host.log.substr(line, 60);
  vnet_session_destroy(s);
}

TEST(VNetSessionPeers, ADelayChangeCommitsAtTheSameTickOnBothSides) {
  int a = tw_test::free_udp_port(), b = tw_test::free_udp_port();
  std::string addr_a = "127.0.0.1:" + std::to_string(a), addr_b = "127.0.0.1:" + std::to_string(b);
  ChildProcess seat0, seat1;
  ASSERT_TRUE(seat0.start(peer_args(addr_a, addr_b, 2, 0, 3, 200, 0, 100)));
  ASSERT_TRUE(seat1.start(peer_args(addr_b, addr_a, 2, 1, 3, 200)));
  ASSERT_EQ(0, seat0.wait(60000)) << seat0.err();
  ASSERT_EQ(0, seat1.wait(60000)) << seat1.err();
  const std::string out0 = seat0.out(), out1 = seat1.out();
  for (const std::string& out : {out0, out1}) {
    EXPECT_NE(out.find("running delay=3 primed=3\n"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("\ndelay 114 20\n"), std::string::npos) << out.substr(0, 400);
  }
  const std::string ticks = tick_lines(out0);
  EXPECT_EQ(ticks, tick_lines(out1));
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), '\n'), 200);
}

}  // namespace
