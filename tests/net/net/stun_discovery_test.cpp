// STUN discovery on 127.0.0.1: against coturn, and against responders of the
// test's own that stay silent, answer from another port or answer garbage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/platform/vnet_platform.h"
#include "net/ice/vnet_stun.h"
#include "tests/support/net_fixtures.h"

namespace {

// Runs the discovery calls against servers on loopback and checks their return codes, the text
// they write and how long they take. Most tests bind a socket as the server, point a config at its
// port and call discovery on the test thread. Where replies are needed, a background thread
// answers from a chosen socket with a hand-built message. That thread uses the sockets without
// owning them, so it must end before they are closed.
int udp_socket_on_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Reads back the port the system assigned, since the sockets here are bound to port 0.
int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

VNetStunConfig config_for(int port) {
  VNetStunConfig c;
  // Fills in the defaults first; calling it later would undo the fields set below.
  vnet_external_ipv4_config_init(&c);
  snprintf(c.host, sizeof c.host, "127.0.0.1");
  c.port = uint16_t(port);
  // The timing limits in the silent-server test depend on this value.
  c.timeout_ms = 750;
  return c;
}

// A Binding success for the request's transaction id, mapped to
// 203.0.113.9 and the given port (XOR-encoded).
std::vector<uint8_t> success_for(const uint8_t* request, uint16_t port) {
  std::vector<uint8_t> r = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  // Bytes 8 to 19 of the request are its transaction id. The client matches replies by it, so it
  // is copied unchanged.
  r.insert(r.end(), request + 8, request + 20);
  // XOR with the upper half of the magic cookie: port 4000 is 0x0FA0 and goes out as 0x2EB2.
  uint16_t xp = port ^ 0x2112;
  uint32_t xa = 0xCB007109u ^ 0x2112A442u;
  std::vector<uint8_t> attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xp >> 8), uint8_t(xp),
                               uint8_t(xa >> 24), uint8_t(xa >> 16), uint8_t(xa >> 8), uint8_t(xa)};
  r.insert(r.end(), attr.begin(), attr.end());
  return r;
}

// Answers each request arriving on `server` with reply(request) sent from
// `from` until stopped; counts the requests.
class Responder {
 public:
  Responder(int server, int from, std::function<std::vector<uint8_t>(const uint8_t*)> reply)
      : server_(server), from_(from), reply_(std::move(reply)) {
    // Started in the constructor body, when the flags and the reply function that run() uses are
    // already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    // The flag must be set before joining. The loop wakes at least every 10 ms to look at it, so
    // the join is short.
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{server_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      uint8_t buf[512];
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t n = recvfrom(server_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
      // Accepts a bare 20-byte Binding request and skips anything else without counting it.
      if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
      // Counted before the answer goes out, so a caller that has its reply already sees the
      // request in the total.
      requests_++;
      if (!reply_) continue;
      auto r = reply_(buf);
      // When from_ is not server_, the answer arrives from a port the client did not ask.
      sendto(from_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
  }
  int server_, from_;
  std::function<std::vector<uint8_t>(const uint8_t*)> reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(VNetStunDiscovery, CoturnReportsTheBoundEndpoint) {
  tw_test::Coturn turn;
  ASSERT_TRUE(turn.start());
  VNetStunConfig c = config_for(turn.port());
  int local = tw_test::free_udp_port();
  std::string bind = "127.0.0.1:" + std::to_string(local);
  char out[64];
  ASSERT_EQ(0, vnet_external_udp_endpoint_discover(&c, bind.c_str(), out, sizeof out));
  // There is no address translation on loopback, so the server sees exactly the endpoint that was
  // bound.
  EXPECT_EQ(std::string(out), bind);
  ASSERT_EQ(0, vnet_external_ipv4_discover(&c, out, sizeof out));
  EXPECT_STREQ(out, "127.0.0.1");
  // Eight bytes cannot hold the endpoint text. The call fails and empties the buffer instead of
  // leaving a cut-off address.
  char tiny[8] = "x";
  EXPECT_EQ(-1, vnet_external_udp_endpoint_discover(&c, bind.c_str(), tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "");
}

TEST(VNetStunDiscovery, ASilentServerGetsTwoRequestsAndTimesOut) {
  int server = udp_socket_on_loopback();
  VNetStunConfig c = config_for(port_of(server));
  char out[64] = "stale";
  uint64_t t0 = vnet_os_monotonic_ms();
  EXPECT_EQ(-4, vnet_external_ipv4_discover(&c, out, sizeof out));
  uint64_t took = vnet_os_monotonic_ms() - t0;
  EXPECT_STREQ(out, "");
  // Allows 5 ms below the 750 ms timeout for clock rounding, and some scheduling delay above it.
  EXPECT_GE(took, 745u);
  EXPECT_LE(took, 900u);
  // Nobody read the server socket during the call, so the requests are still queued there and can
  // be counted now.
  int requests = 0;
  uint8_t buf[64];
  while (recv(server, buf, sizeof buf, MSG_DONTWAIT) == 20) requests++;
  EXPECT_EQ(requests, 2);
  close(server);
}

TEST(VNetStunDiscovery, IgnoresAReplyFromAnotherPortAndEndsOnGarbage) {
  int server = udp_socket_on_loopback();
  int other = udp_socket_on_loopback();
  VNetStunConfig c = config_for(port_of(server));
  char out[64];
  {
    // The content is valid, but it comes from the wrong port. The client keeps waiting, sends its
    // second request and times out.
    Responder r(server, other, [](const uint8_t* req) { return success_for(req, 4000); });
    EXPECT_EQ(-4, vnet_external_ipv4_discover(&c, out, sizeof out));
    EXPECT_EQ(r.requests(), 2);
  }
  {
    Responder r(server, server, [](const uint8_t* req) { return success_for(req, 0); });  // port 0: malformed
    EXPECT_EQ(-5, vnet_external_ipv4_discover(&c, out, sizeof out));
  }
  {
    Responder r(server, server, [](const uint8_t* req) {
      auto s = success_for(req, 4000);
      // Byte 8 is the first of the transaction id.
      s[8] ^= 1;  // another transaction: waited past, not malformed
      return s;
    });
    EXPECT_EQ(-4, vnet_external_ipv4_discover(&c, out, sizeof out));
  }
  {
    // The same reply from the right port succeeds, so the failures above come from the one thing
    // each of them changed.
    Responder r(server, server, [](const uint8_t* req) { return success_for(req, 4000); });
    ASSERT_EQ(0, vnet_external_ipv4_discover(&c, out, sizeof out));
    EXPECT_STREQ(out, "203.0.113.9");
  }
  close(server);
  close(other);
}

TEST(VNetStunDiscovery, RefusesBadBindTexts) {
  VNetStunConfig c = config_for(9);
  char out[64];
  // An empty text, port 0, no port, a port above 65535 and a port that is not a number.
  for (const char* bad : {"", "127.0.0.1:0", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"})
    EXPECT_EQ(-1, vnet_external_udp_endpoint_discover(&c, bad, out, sizeof out)) << bad;
  EXPECT_EQ(-1, vnet_external_udp_endpoint_discover(&c, nullptr, out, sizeof out));
  // The text is well formed, but the address does not belong to this machine. The bind itself
  // fails, with a code different from that for bad text.
  EXPECT_EQ(-7, vnet_external_udp_endpoint_discover(&c, "192.0.2.77:4000", out, sizeof out));
}

}  // namespace
