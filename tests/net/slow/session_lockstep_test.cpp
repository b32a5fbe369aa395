// Two peer processes play 10,000 ticks in lockstep over a link that each
// side's simulator makes slow, jittery and lossy; what `publish` gave each
// side per tick must be identical.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/net_fixtures.h"

namespace {

// Keeps the lines that begin with "t " and counts them, so other output from the peer program
// cannot upset the comparison. Giving rfind a position of 0 makes it test the start of the line
// only.
std::string tick_lines(const std::string& out, int* count) {
  std::istringstream in(out);
  std::string line, r;
  *count = 0;
  while (std::getline(in, line)) {
    if (line.rfind("t ", 0) != 0) continue;
    r += line + "\n";
    (*count)++;
  }
  return r;
}

TEST(VNetSessionLockstep, TenThousandTicksOverALossyLinkAgree) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VNET_SIM_LATENCY_MS", "40"}, {"VNET_SIM_JITTER_MS", "10"}, {"VNET_SIM_LOSS_PCT", "20"}};
  std::string a = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  std::string b = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  // Both processes get the same arguments except for the seat and the two addresses, which are
  // swapped so that each one's bind address is the other's peer.
  auto args = [](const std::string& bind, const std::string& peer, int seat) {
    return std::vector<std::string>{tw_test::net_peer_program(), "session", bind, peer, "2", std::to_string(seat),
                                    "20", "10000", "0", "-1"};
  };
  tw_test::ChildProcess seat0, seat1;
  ASSERT_TRUE(seat0.start(args(a, b, 0), env));
  ASSERT_TRUE(seat1.start(args(b, a, 1), env));
  ASSERT_EQ(0, seat0.wait(400000)) << seat0.err().substr(0, 2000);
  // The first wait covers the whole game. Lockstep keeps the sides close together, so the second
  // process needs only a short extra time.
  ASSERT_EQ(0, seat1.wait(60000)) << seat1.err().substr(0, 2000);
  int n0 = 0, n1 = 0;
  std::string log0 = tick_lines(seat0.out(), &n0), log1 = tick_lines(seat1.out(), &n1);
  EXPECT_EQ(n0, 10000);
  EXPECT_EQ(n1, 10000);
  // Compared as a boolean so that a failure does not print two logs of 10,000 lines.
  EXPECT_TRUE(log0 == log1) << "the logs differ";
  // Without this check the test could pass over a perfect link if the environment settings were
  // not picked up.
  for (const std::string& err : {seat0.err(), seat1.err()})
    EXPECT_NE(err.find("vnet: *** LINK SIMULATOR ENGAGED *** +40ms recv delay, +/-10ms jitter, 20% loss"),
              std::string::npos);
}

}  // namespace
