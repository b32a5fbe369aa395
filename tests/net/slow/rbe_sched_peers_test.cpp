// Two peer processes on 127.0.0.1 over a slow, lossy link, each a session,
// an input history and the admission scheduler: late remote inputs are
// stalled for or invented by holding the last input, every invention is
// promoted when the real input arrives, and both sides end with the same
// inputs for every tick.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/net_fixtures.h"

namespace {

// Keeps only the lines that start with "in ", in their printed order, and puts back the newline
// getline removes. The result can then be compared as one string between the two processes.
std::string input_lines(const std::string& out, int* count) {
  std::istringstream in(out);
  std::string line, r;
  *count = 0;
  while (std::getline(in, line)) {
    if (line.rfind("in ", 0) != 0) continue;
    r += line + "\n";
    (*count)++;
  }
  return r;
}

// Reads the key=value words after the first "summary " in the output. The map is empty if there is
// none, which callers use to detect a missing summary.
std::map<std::string, long> summary(const std::string& out) {
  std::map<std::string, long> m;
  const size_t at = out.find("summary ");
  if (at == std::string::npos) return m;
  // With no newline after the summary the length comes out huge, and substr then simply stops at
  // the end of the text.
  std::istringstream in(out.substr(at + 8, out.find('\n', at) - at - 8));
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) m[kv.substr(0, eq)] = std::stol(kv.substr(eq + 1));
  }
  return m;
}

TEST(RbeSchedPeers, LateInputsAreStalledOrInventedAndEveryInventionIsPromoted) {
  const std::vector<std::pair<std::string, std::string>> env = {{"VNET_SIM_LATENCY_MS", "60"},
                                                                {"VNET_SIM_LOSS_PCT", "10"}};
  const int ticks = 300;
  std::string a = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  std::string b = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  // The two addresses are swapped between the calls, so each process binds the one its peer sends
  // to.
  auto args = [&](const std::string& bind, const std::string& peer, int seat) {
    return std::vector<std::string>{tw_test::net_peer_program(), "rbsched", bind, peer, std::to_string(seat), "2",
                                    std::to_string(ticks), "8"};
  };
  tw_test::ChildProcess seat0, seat1;
  ASSERT_TRUE(seat0.start(args(a, b, 0), env));
  ASSERT_TRUE(seat1.start(args(b, a, 1), env));
  ASSERT_EQ(0, seat0.wait(120000)) << seat0.err().substr(0, 3000);
  ASSERT_EQ(0, seat1.wait(60000)) << seat1.err().substr(0, 3000);
  int n0 = 0, n1 = 0;
  const std::string in0 = input_lines(seat0.out(), &n0), in1 = input_lines(seat1.out(), &n1);
  EXPECT_EQ(n0, ticks);
  EXPECT_EQ(n1, ticks);
  EXPECT_EQ(in0.find('?'), std::string::npos) << "an input never arrived";
  // Compared as a bool, so a mismatch prints the message and not both texts of 300 lines.
  EXPECT_TRUE(in0 == in1) << "the sides ended with different inputs";
  long inventions = 0;
  for (const tw_test::ChildProcess* p : {&seat0, &seat1}) {
    auto s = summary(p->out());
    ASSERT_FALSE(s.empty()) << p->out().substr(0, 500);
    EXPECT_EQ(s["misses"], s["miss_stalls"] + s["invented"]) << "each miss stalled or invented";
    // A stalled tick is admitted later as a hit, so stalls are not added here: with 12 inventions,
    // 288 hits must make up the 300 ticks.
    EXPECT_EQ(s["hits"] + s["invented"], ticks) << "each tick admitted on a received or an invented input";
    EXPECT_EQ(s["unpromoted"], 0);
    EXPECT_EQ(s["promoted"], s["invented"]);
    EXPECT_EQ(s["history_promoted"], s["invented"]);
    EXPECT_EQ(s["hold_last_bad"], 0);
    // Summed over both sides, because one side alone may have had no need to invent.
    inventions += s["invented"];
    EXPECT_NE(p->err().find("rbe: consumption REAL-DELAY"), std::string::npos);
  }
  EXPECT_GT(inventions, 0) << "60 ms of latency against a 2-tick delay must leave inputs to invent";
}

}  // namespace
