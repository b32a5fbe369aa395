// The ICE agent's pure rules: relay-only SDP stripping, the address class
// of a remote candidate, and the relay-fallback decision with its switches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "net/ice/vnet_ice_agent.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::ScopedEnv;

// Input lines may end in CR LF or a bare LF, and kept lines come out ending in a bare LF. A last
// line without an ending gains one, so "m=x" becomes "m=x\n", while empty input stays empty.
TEST(IceState, StrippingKeepsOnlyRelayCandidateLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"v=0\r\na=candidate:1 1 UDP 2015363327 192.168.1.20 5000 typ host\r\n"
       "a=candidate:2 1 UDP 1679819007 203.0.113.5 6000 typ srflx raddr 0.0.0.0 rport 0\r\n"
       "a=candidate:3 1 UDP 16777215 198.51.100.7 7000 typ relay raddr 0.0.0.0 rport 0\r\n"
       "a=ice-ufrag:abcd",
       "v=0\na=candidate:3 1 UDP 16777215 198.51.100.7 7000 typ relay raddr 0.0.0.0 rport 0\na=ice-ufrag:abcd\n"},
      // Bare and indented candidate lines count as candidates too.
      {"candidate:1 1 UDP 1 10.0.0.1 1 typ host\n\t a=candidate:2 1 UDP 1 10.0.0.2 2 typ host\nm=x", "m=x\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[4096];
    // ASSERT stops the test here because out is uninitialised: after a failed call, the comparison
    // below would read whatever the stack held.
    ASSERT_EQ(vnet_ice_strip_non_relay(c.in, out, sizeof out), 0) << c.in;
    EXPECT_STREQ(out, c.out);
  }
  // The output may hold 4,095 characters and no more.
  char out[8192];
  // Each kept line gains a newline, so 4,094 characters become 4,095, while 4,095 would need
  // 4,096. The buffer below has 8,192 bytes, so the refusal comes from the function's own limit
  // and not from the size passed in.
  std::string fits(4094, 'x'), over(4095, 'x');
  EXPECT_EQ(vnet_ice_strip_non_relay(fits.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out).size(), 4095u);
  EXPECT_EQ(vnet_ice_strip_non_relay(over.c_str(), out, sizeof out), -1);
}

TEST(IceState, CandidateAddressClass) {
  struct Case {
    const char* candidate;
    int cls;
  } cases[] = {
      {"a=candidate:1 1 UDP 2015363327 192.168.1.20 5000 typ host", 0},
      {"candidate:1 1 UDP 2015363327 203.0.113.5 5000 typ srflx", 1},
      {"1 1 UDP 2015363327 peer.example 5000 typ host", -1},
      {"a=candidate:1 1 UDP 1 10.1.2.3 1 typ host", 0},
      {"a=candidate:1 1 UDP 1 172.31.0.1 1 typ host", 0},
      {"a=candidate:1 1 UDP 1 172.32.0.1 1 typ host", 1},
      {"a=candidate:1 1 UDP 1 169.254.9.9 1 typ host", 0},
      {"a=candidate:1 1 UDP 1 127.0.0.1 1 typ host", 0},
      {"a=candidate:1 1 UDP 1 256.0.0.1 1 typ host", -1},
      {"a=candidate:1 1 UDP 1", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(vnet_ice_candidate_address_class(c.candidate), c.cls) << c.candidate;
  EXPECT_STREQ(vnet_ice_candidate_type("a=candidate:1 1 UDP 1 1.2.3.4 1 typ relay raddr"), "relay");
  EXPECT_STREQ(vnet_ice_candidate_type("a=candidate:1 1 UDP 1 1.2.3.4 1"), "unknown");
  EXPECT_STREQ(vnet_ice_state_name(4), "completed");
  EXPECT_STREQ(vnet_ice_state_name(6), "unknown");
}

// A value out of range falls back to the default and is not clamped: 1000 and 60001 both give a
// stall limit of 5000, and 999 gives a private limit of 2500. Text that is no number does the
// same. For the off switch, "0" and an empty string leave the fallback on.
TEST(IceState, FallbackSwitchesFromEnvironment) {
  struct Case {
    const char* stall;
    const char* priv;
    const char* off;
    uint64_t want_stall, want_private;
    bool disabled;
  } cases[] = {
      {nullptr, nullptr, nullptr, 5000, 2500, false},
      {"1000", nullptr, nullptr, 5000, 2500, false},  // out of range
      {"2000", "8000", nullptr, 2000, 8000, false},
      {"60001", "999", "0", 5000, 2500, false},
      {nullptr, nullptr, "1", 5000, 2500, true},
      {"abc", nullptr, "", 5000, 2500, false},
  };
  for (const auto& c : cases) {
    // The three objects need names so that they live to the end of the loop body. Unnamed
    // temporaries would be destroyed before the limits are read.
    ScopedEnv a("VNET_ICE_RELAY_FALLBACK_MS", c.stall), b("VNET_ICE_RELAY_PRIVATE_MS", c.priv),
        d("VNET_ICE_NO_RELAY_FALLBACK", c.off);
    VNetIceFallbackLimits l = vnet_ice_fallback_limits_from_env();
    EXPECT_EQ(l.stall_ms, c.want_stall) << (c.stall ? c.stall : "-");
    EXPECT_EQ(l.private_ms, c.want_private);
    // No row changes this limit: it stays at 6000 whatever the three variables hold.
    EXPECT_EQ(l.dead_ms, 6000u);
    EXPECT_EQ(l.disabled, c.disabled);
  }
}

// The answer is 0 to stay on the current path, 1 to fall back to the relay, and 2 to fall back
// early because the peer offered only private addresses.
TEST(IceState, FallbackDecision) {
  VNetIceFallbackLimits l{false, 5000, 8000, 6000};  // early limit: the smaller, 5000
  struct Case {
    uint32_t state;
    // Times are in milliseconds and the rules work on differences: 17000 - 11000 = 6000 reaches
    // dead_ms, while 16999 - 11000 = 5999 does not. A start of 0 means not set, so no stall is
    // measured from it.
    uint64_t now, start, completed;
    bool heard, only_private;
    const char* path;
    int want;
  } cases[] = {
      {5, 1000, 1000, 0, false, false, "", 1},                 // failed: at once
      {4, 17000, 1000, 11000, false, false, "host", 1},        // host pair silent 6 s
      {4, 17000, 1000, 11000, false, false, "relay", 0},       // relay pair: stays
      {4, 16999, 1000, 11000, false, false, "host", 0},        // not yet 6 s
      {4, 17000, 1000, 11000, true, false, "host", 0},         // peer heard
      {3, 17000, 1000, 11000, false, false, "", 0},            // path unknown
      {2, 6000, 1000, 0, false, false, "", 1},                 // stall at 5 s
      {2, 5999, 1000, 0, false, false, "", 0},
      {2, 6000, 1000, 0, false, true, "", 2},                  // private-only: early = 5000
      {2, 6000, 0, 0, false, false, "", 0},                    // no start time
      {2, 500, 1000, 0, false, false, "", 0},                  // start in the future
  };
  for (const auto& c : cases) {
    // The fields are filled by position, so their order here must match the struct's declaration.
    VNetIceFallbackInput in{c.state, c.now, c.start, c.completed, c.heard, c.only_private, c.path};
    EXPECT_EQ(vnet_ice_fallback_decide(l, in), c.want) << c.state << " " << c.now << " " << c.path;
  }
  // Now the private limit is the smaller one. 3500 - 1000 = 2500 ms reaches it and gives 2. With
  // the private flag cleared, the same 2500 ms is measured against the 5000 ms stall limit and
  // gives 0.
  VNetIceFallbackLimits early{false, 5000, 2500, 6000};
  VNetIceFallbackInput in{2, 3500, 1000, 0, false, true, ""};
  EXPECT_EQ(vnet_ice_fallback_decide(early, in), 2);
  in.remote_only_private = false;
  EXPECT_EQ(vnet_ice_fallback_decide(early, in), 0);
  // The off switch outranks even state 5, which would otherwise give 1 at once.
  early.disabled = true;
  in.state = 5;
  EXPECT_EQ(vnet_ice_fallback_decide(early, in), 0);
}

}  // namespace
