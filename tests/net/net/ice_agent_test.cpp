// ICE agents in one process on 127.0.0.1, their signals handed over by the
// test: the relay-only rule without a TURN server, the receive queue while
// the owner does not poll, and remote records that must be ignored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/ice/vnet_ice_agent.h"
#include "net/platform/vnet_platform.h"
#include "tests/support/wait_until.h"

namespace {

struct Mailbox {
  std::vector<VNetSignal> out;
};

void collect(const VNetSignal* s, void* user) { static_cast<Mailbox*>(user)->out.push_back(*s); }

VNetIceConfig loopback_config(bool offerer) {
  VNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.offerer = offerer ? 1 : 0;
  return c;
}

// Hands each side's signals to the other (1 -> 2, 3 -> 4) until both are
// completed or `ms` passed.
bool connect_pair(VNetIceAgent* a, Mailbox& ma, VNetIceAgent* b, Mailbox& mb, int ms) {
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
  while (vnet_os_monotonic_ms() < end) {
    vnet_ice_agent_poll(a);
    vnet_ice_agent_poll(b);
    for (auto [from, to] : {std::pair{&ma, b}, std::pair{&mb, a}}) {
      std::vector<VNetSignal> batch;
      batch.swap(from->out);
      for (VNetSignal s : batch) {
        if (s.type == 1) s.type = 2;
        if (s.type == 3) s.type = 4;
        vnet_ice_agent_push_signal(to, &s);
      }
    }
    if (vnet_ice_agent_state(a) == 4 && vnet_ice_agent_state(b) == 4) return true;
    usleep(2000);
  }
  return false;
}

TEST(IceAgent, ForceRelayWithoutTurnSignalsNoOtherCandidate) {
  Mailbox m;
  VNetIceConfig c = loopback_config(true);
  c.force_relay = 1;
  testing::internal::CaptureStdout();
  VNetIceAgent* a = vnet_ice_agent_create(&c, collect, &m);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(printed,
            "vnet_ice: force_relay set but no TURN server in VNetIceConfig — agent created without relay\n");
  EXPECT_EQ(vnet_ice_agent_has_turn(a), 0);
  ASSERT_EQ(vnet_ice_agent_start_gathering(a), 0);
  // Polled for a while (no candidate may show in it) and until the first
  // signal came.
  int polls = 0;
  tw_test::wait_until([&] {
    vnet_ice_agent_poll(a);
    return ++polls >= 100 && !m.out.empty();
  }, tw_test::kHangMs, 3);
  ASSERT_FALSE(m.out.empty());
  EXPECT_EQ(m.out[0].type, 1u);
  for (const auto& s : m.out) {
    EXPECT_NE(s.type, 3u) << s.text;
    EXPECT_EQ(std::string(s.text).find("candidate:"), std::string::npos) << s.text;
  }
  EXPECT_EQ(vnet_ice_agent_restart_force_relay(a), -1);  // no TURN server
  vnet_ice_agent_destroy(a);
}

TEST(IceAgent, ReceiveQueueDropsTheOldestWhenTheOwnerDoesNotRead) {
  Mailbox ma, mb;
  VNetIceConfig ca = loopback_config(true), cb = loopback_config(false);
  VNetIceAgent* a = vnet_ice_agent_create(&ca, collect, &ma);
  VNetIceAgent* b = vnet_ice_agent_create(&cb, collect, &mb);
  ASSERT_TRUE(a && b);
  uint8_t x = 0;
  EXPECT_EQ(vnet_ice_agent_send(a, &x, 1), -1);  // not connected yet
  ASSERT_EQ(vnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(vnet_ice_agent_start_gathering(b), 0);
  ASSERT_TRUE(connect_pair(a, ma, b, mb, 10000));
  char type[16], la[96], ra[96];
  vnet_ice_agent_selected_info(a, type, sizeof type, la, sizeof la, ra, sizeof ra);
  EXPECT_STREQ(type, "host");
  EXPECT_EQ(std::string(la).rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(vnet_ice_agent_remote_only_private(a), 1);  // every remote is 127.0.0.1
  // Drain what the checks may have left, then 65 datagrams unread.
  uint8_t buf[4096];
  size_t n = 0;
  while (vnet_ice_agent_recv(b, buf, sizeof buf, &n) == 0) {
  }
  for (int i = 0; i < 65; i++) {
    uint8_t d[2] = {uint8_t(i), 0x5A};
    ASSERT_EQ(vnet_ice_agent_send(a, d, sizeof d), 2);
    usleep(500);
  }
  usleep(300000);
  std::vector<int> got;
  while (vnet_ice_agent_recv(b, buf, 1, &n) == 0) {
    EXPECT_EQ(n, 1u);  // cut to the capacity
    got.push_back(buf[0]);
  }
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 64);
  vnet_ice_agent_destroy(a);
  vnet_ice_agent_destroy(b);
}

TEST(IceAgent, MalformedRemoteRecordsAreIgnored) {
  Mailbox m;
  VNetIceConfig c = loopback_config(false);
  VNetIceAgent* a = vnet_ice_agent_create(&c, collect, &m);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(vnet_ice_agent_start_gathering(a), 0);  // waits for the remote description
  EXPECT_TRUE(m.out.empty());
  std::vector<VNetSignal> bad(8);
  bad[0].type = 2;  // empty description
  bad[1].type = 4;  // empty candidate
  bad[2].type = 4;
  snprintf(bad[2].text, sizeof bad[2].text, "a=candidate:1 1 UDP 2015363327 127.0.0.1 5000");  // no type
  bad[3].type = 99;
  snprintf(bad[3].text, sizeof bad[3].text, "junk");
  bad[4].type = 4;
  memset(bad[4].text, 'x', sizeof bad[4].text);  // no terminator
  bad[5].type = 4;
  snprintf(bad[5].text, sizeof bad[5].text, "candidate:");
  bad[6].type = 5;
  bad[7].type = 6;
  bad[7].flag = 0;
  for (const auto& s : bad) vnet_ice_agent_push_signal(a, &s);
  vnet_ice_agent_push_signal(a, nullptr);
  EXPECT_EQ(vnet_ice_agent_state(a), 0u);
  EXPECT_EQ(vnet_ice_agent_remote_only_private(a), 1);  // the address-less candidates are neither
  // A description without candidates is applied; a second one on an agent
  // without TURN restarts it without going relay-only.
  VNetSignal d{};
  d.type = 2;
  snprintf(d.text, sizeof d.text, "m=application 9 ICE/SDP\nc=IN IP4 0.0.0.0\na=ice-ufrag:abcd\na=ice-pwd:"
                                   "0123456789abcdef012345\n");
  testing::internal::CaptureStdout();
  vnet_ice_agent_push_signal(a, &d);
  vnet_ice_agent_push_signal(a, &d);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("adopting force_relay"), std::string::npos);
  EXPECT_EQ(vnet_ice_agent_is_force_relay(a), 0);
  vnet_ice_agent_poll(a);
  ASSERT_FALSE(m.out.empty());
  EXPECT_EQ(m.out[0].type, 1u);  // the answerer gathered once the description arrived
  vnet_ice_agent_destroy(a);
  vnet_ice_agent_destroy(nullptr);
  vnet_ice_agent_poll(nullptr);
  EXPECT_EQ(vnet_ice_agent_send(nullptr, "x", 1), -1);
  EXPECT_STREQ(vnet_ice_state_name(vnet_ice_agent_state(nullptr)), "idle");
}

}  // namespace
