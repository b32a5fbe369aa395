// RTT probes on 127.0.0.1: two probes, and a plain socket playing a peer
// that sends hand-made PINGs and PONGs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/platform/vnet_platform.h"
#include "net/link/vnet_rtt_probe.h"

namespace {

// Runs the round-trip probe over real loopback UDP, with a second probe or with a raw socket that
// writes the text datagrams by hand. A test sends a PING, pumps the receiving side so that it
// answers, then pumps the sender until the PONG gives a measurement; without pumping, nothing is
// read from a probe's socket. RawPeer binds to port 0 and reads the chosen port back, so its
// address is usable once it is constructed.
struct RawPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  RawPeer() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~RawPeer() { close(fd); }
  void send_to(uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `ms`, "" when none.
  std::string recv_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
};

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Pumps `p` for up to `ms`, stopping at a measured round trip.
int pump_for(VNetRttProbe* p, int ms, int* rtt) {
  uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
  while (vnet_os_monotonic_ms() < end) {
    // 0 means nothing measured yet and keeps the loop going; any other result goes straight back
    // to the caller.
    int rc = rtt ? vnet_rtt_probe_pump(p, rtt) : vnet_rtt_probe_pump(p, nullptr);
    if (rc != 0) return rc;
    usleep(1000);
  }
  return 0;
}

TEST(RttProbe, TwoProbesMeasureARoundTrip) {
  VNetRttProbe *a = nullptr, *b = nullptr;
  ASSERT_EQ(vnet_rtt_probe_open(&a, nullptr), 0);
  ASSERT_EQ(vnet_rtt_probe_open(&b, "127.0.0.1:0"), -1);  // a bind text needs a port
  ASSERT_EQ(vnet_rtt_probe_open(&b, nullptr), 0);
  EXPECT_EQ(vnet_rtt_probe_ping(a), -1);  // no peer yet
  ASSERT_EQ(vnet_rtt_probe_set_peer(a, loopback(vnet_rtt_probe_local_port(b)).c_str()), 0);
  uint64_t sent = 0;
  ASSERT_EQ(vnet_rtt_probe_ping_ts(a, &sent), 0);
  EXPECT_GT(sent, 0u);
  // Lets b answer and runs the full 50 ms, as b has no PONG to measure. a is not pumped meanwhile,
  // so its round trip can include this wait, hence the loose upper bound below.
  pump_for(b, 50, nullptr);
  EXPECT_EQ(vnet_rtt_probe_peer_known(b), 1);  // learned from the PING
  int rtt = -1;
  ASSERT_EQ(pump_for(a, 1000, &rtt), 1);
  EXPECT_GE(rtt, 0);
  EXPECT_LT(rtt, 1000);
  // And the other way, to the learned peer.
  ASSERT_EQ(vnet_rtt_probe_ping(b), 0);
  pump_for(a, 50, nullptr);
  EXPECT_EQ(pump_for(b, 1000, &rtt), 1);
  for (const char* bad : {":7000", "127.0.0.1:0", "127.0.0.1", "no.such.host.invalid:7"})
    EXPECT_EQ(vnet_rtt_probe_set_peer(a, bad), -1) << bad;
  // a had b as its peer before the loop, so a failed call also forgets the old peer.
  EXPECT_EQ(vnet_rtt_probe_peer_known(a), 0);
  EXPECT_EQ(vnet_rtt_probe_set_peer(a, ""), 0);
  vnet_rtt_probe_close(&a);
  vnet_rtt_probe_close(&b);
  EXPECT_EQ(a, nullptr);
}

TEST(RttProbe, OverlongPingGetsNoPongButTeachesThePeer) {
  VNetRttProbe* p = nullptr;
  ASSERT_EQ(vnet_rtt_probe_open(&p, nullptr), 0);
  RawPeer raw;
  uint16_t port = vnet_rtt_probe_local_port(p);
  struct Case {
    size_t third;
    bool pong;
  } cases[] = {{240, true}, {241, false}};
  for (const auto& c : cases) {
    // The fixed text takes 13 bytes before the digits and 1 after: 240 digits make a 254-byte
    // datagram, which is echoed, and 241 make 255, which is not.
    raw.send_to(port, "VNETDJ1\nPING\n" + std::string(c.third, '7') + "\n");
    pump_for(p, 30, nullptr);
    std::string got = raw.recv_within(100);
    EXPECT_EQ(!got.empty(), c.pong) << c.third;
    if (c.pong) {
      EXPECT_EQ(got, "VNETDJ1\nPONG\n" + std::string(c.third, '7') + "\n");
    }
  }
  // A PING without a third line is answered with "0".
  raw.send_to(port, "VNETDJ1\nPING");
  pump_for(p, 30, nullptr);
  EXPECT_EQ(raw.recv_within(100), "VNETDJ1\nPONG\n0\n");
  // The probe learned the raw peer: its own PING goes there.
  ASSERT_EQ(vnet_rtt_probe_ping(p), 0);
  // Comparing rfind at position 0 with 0 is a prefix test; the stamp that follows differs from run
  // to run.
  EXPECT_EQ(raw.recv_within(200).rfind("VNETDJ1\nPING\n", 0), 0u);
  vnet_rtt_probe_close(&p);
}

TEST(RttProbe, OldPongClampsAndJunkIsIgnored) {
  VNetRttProbe* p = nullptr;
  ASSERT_EQ(vnet_rtt_probe_open(&p, nullptr), 0);
  RawPeer raw;
  uint16_t port = vnet_rtt_probe_local_port(p);
  for (const char* junk : {"", "VNETDJ1", "VNETDJ1\nPONG\nabc\n", "VNETXX1\nPING\n1\n", "VNETDJ1\nPONG\n\n"})
    raw.send_to(port, junk);
  int rtt = -1;
  EXPECT_EQ(pump_for(p, 50, &rtt), 0);
  EXPECT_EQ(raw.recv_within(20), "");
  uint64_t now = vnet_os_monotonic_ms();
  // The subtraction below is unsigned and would wrap on a clock that has not yet reached 70
  // seconds.
  ASSERT_GT(now, 70000u);
  // No PING was sent, so the round trip comes from the echoed stamp alone: 70000 ms is reported as
  // 60000, while the stamp itself comes back unchanged.
  raw.send_to(port, "VNETDJ1\nPONG\n" + std::to_string(now - 70000) + "\n");
  uint64_t stamp = 0;
  int rc = 0;
  for (int i = 0; i < 200 && rc == 0; i++) {
    rc = vnet_rtt_probe_pump_ex(p, &rtt, &stamp);
    usleep(1000);
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rtt, 60000);
  EXPECT_EQ(stamp, now - 70000);
  vnet_rtt_probe_close(&p);
}

TEST(RttProbe, OnceAgainstAListeningProbe) {
  VNetRttProbe* listener = nullptr;
  ASSERT_EQ(vnet_rtt_probe_open(&listener, nullptr), 0);
  std::atomic<bool> stop{false};
  // The once call below blocks, so the listener needs its own thread to answer.
  std::thread t([&] {
    while (!stop) {
      vnet_rtt_probe_pump(listener, nullptr);
      usleep(1000);
    }
  });
  int rtt = -1;
  EXPECT_EQ(vnet_rtt_probe_once(loopback(vnet_rtt_probe_local_port(listener)).c_str(), 2000, &rtt), 1);
  EXPECT_GE(rtt, 0);
  // The thread uses the listener until it sees this flag, so the join has to come before the
  // close.
  stop = true;
  t.join();
  // Nobody listening: 0 after the timeout.
  uint16_t dead = 0;
  {
    // Leaving the scope closes the socket, which leaves a port number that was just in use and now
    // has no listener.
    RawPeer gone;
    dead = ntohs(gone.addr.sin_port);
  }
  EXPECT_EQ(vnet_rtt_probe_once(loopback(dead).c_str(), 50, &rtt), 0);
  vnet_rtt_probe_close(&listener);
}

}  // namespace
