// The link simulator between two processes: the peer receives with the
// simulator engaged from its environment; the test sends datagrams that
// carry their send time (the monotonic clock is shared by the processes).
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;

struct Got {
  uint32_t tick;
  uint32_t sent;
  uint32_t delivered;
};

// Starts a receiving peer with the given simulator settings, sends `count`
// datagrams `gap_ms` apart, and returns what it delivered.
std::vector<Got> run_link(const std::vector<std::pair<std::string, std::string>>& env, int count, int gap_ms,
                          std::string* err) {
  ChildProcess peer;
  // The peer listens until told the sending is over, then for the
  // simulator's hold; the time-out is only reached by a hang.
  const int listen_ms = 120000;
  EXPECT_TRUE(peer.start({tw_test::net_peer_program(), "recv", "127.0.0.1:0", std::to_string(listen_ms)}, env));
  EXPECT_TRUE(peer.wait_for_output("\n", 5000));
  int port = 0;
  std::istringstream first(peer.out());
  std::string word;
  first >> word >> port;
  EXPECT_EQ(word, "bound");

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  for (int i = 0; i < count; i++) {
    uint8_t buf[64];
    int n = vnet_proto_encode_rb_frame_commit(buf, sizeof buf, kVNetMagic, 0x5E55, 1, uint32_t(i),
                                              uint32_t(vnet_os_monotonic_ms()));
    sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    usleep(useconds_t(gap_ms) * 1000);
  }
  close(fd);
  if (peer.pid() > 0) kill(peer.pid(), SIGUSR1);
  EXPECT_EQ(0, peer.wait(listen_ms + 5000));
  if (err) *err = peer.err();
  std::vector<Got> got;
  std::istringstream in(peer.out());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    unsigned seat = 0;
    Got g{};
    if (ls >> word && word == "got" && ls >> seat >> g.tick >> g.sent >> g.delivered) got.push_back(g);
  }
  return got;
}

TEST(VNetLinkSimulator, LatencyAndJitterDelayEveryDatagram) {
  std::string err;
  auto got = run_link({{"VNET_SIM_LATENCY_MS", "100"}, {"VNET_SIM_JITTER_MS", "30"}}, 100, 10, &err);
  ASSERT_EQ(got.size(), 100u);
  std::vector<int> delays;
  for (const Got& g : got) delays.push_back(int(g.delivered - g.sent));
  std::sort(delays.begin(), delays.end());
  // 70..130 ms after arrival. Arrival is when the peer reads the socket; a
  // busy machine can keep the peer from reading for a while, which adds to
  // what the test can see, so the upper bound holds for the median only
  // (the scripted-clock test holds every datagram to the window exactly).
  EXPECT_GE(delays.front(), 70);
  EXPECT_LE(delays[49], 130 + 5);
  EXPECT_LT(delays.front(), 90) << "jitter spreads below the latency";
  EXPECT_GT(delays.back(), 110) << "jitter spreads above the latency";
  EXPECT_NE(err.find("vnet: *** LINK SIMULATOR ENGAGED *** +100ms recv delay, +/-30ms jitter, 0% loss"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("vnet: link simulator released — held=100 dropped=0 overflow=0"), std::string::npos) << err;
}

TEST(VNetLinkSimulator, OneSeedDropsTheSameDatagramsOnEveryRun) {
  auto ticks = [](const std::vector<Got>& got) {
    std::vector<uint32_t> t;
    for (const Got& g : got) t.push_back(g.tick);
    // Datagrams due in the same millisecond leave in slot order, not in
    // arrival order: compare which ones came through.
    std::sort(t.begin(), t.end());
    return t;
  };
  const std::vector<std::pair<std::string, std::string>> env = {{"VNET_SIM_LOSS_PCT", "50"},
                                                                {"VNET_SIM_SEED", "4242"}};
  auto a = ticks(run_link(env, 200, 2, nullptr));
  auto b = ticks(run_link(env, 200, 2, nullptr));
  auto c = ticks(run_link({{"VNET_SIM_LOSS_PCT", "50"}, {"VNET_SIM_SEED", "777"}}, 200, 2, nullptr));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 60u);
  EXPECT_LT(a.size(), 140u);
}

TEST(VNetLinkSimulator, WithoutSettingsNothingIsHeld) {
  std::string err;
  auto got = run_link({{"VNET_SIM_LATENCY_MS", "0"}, {"VNET_SIM_LOSS_PCT", "0"}}, 20, 5, &err);
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(err.find("vnet:"), std::string::npos) << err;  // never engaged
}

}  // namespace
