// host:port parsing, address ranking and endpoint rewriting: pure tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"

namespace {

// Table tests for three address helpers: splitting "host:port" text, ordering a machine's IPv4
// addresses for display, and replacing the port of an endpoint in place. Each table row is fed to
// the function and compared with its return code and output. ip() and cand() build the ranking
// inputs from dotted text. Null pointers, short buffers and out-of-range numbers are checked
// alongside the ordinary rows.
TEST(VNetPlatform, ParsesHostAndPort) {
  struct Case {
    const char* text;
    int rc;
    const char* host;
    // Host and port are compared only when rc is 0; on failure the row's values are unused.
    int port;
  };
  const std::string long_host(300, 'h');
  // Must outlive the table, which keeps a pointer into it. Its 300-character host cannot fit the
  // 256-byte buffer below.
  const std::string too_long = long_host + ":5000";
  // The last colon separates the port, so "a:b:6000" has host "a:b". An empty host becomes
  // 0.0.0.0. The port must be digits alone, from 0 to 65535.
  const std::vector<Case> table = {
      {"127.0.0.1:7000", 0, "127.0.0.1", 7000},
      {":5000", 0, "0.0.0.0", 5000},
      {"a:b:6000", 0, "a:b", 6000},
      {"host:0", 0, "host", 0},
      {"host:65535", 0, "host", 65535},
      {"host:65536", -1, nullptr, 0},
      {"host:99999999999", -1, nullptr, 0},
      {"host:5x", -1, nullptr, 0},
      {"host:x", -1, nullptr, 0},
      {"host:", -1, nullptr, 0},
      {"host: 5", -1, nullptr, 0},
      {"host:-5", -1, nullptr, 0},
      {"host", -1, nullptr, 0},
      {"", -1, nullptr, 0},
      {too_long.c_str(), -1, nullptr, 0},
  };
  for (const Case& c : table) {
    char host[256];
    memset(host, 0x5A, sizeof host);
    // A value no row uses, so that a failed parse that still wrote the port would show.
    uint16_t port = 1234;
    EXPECT_EQ(c.rc, vnet_os_parse_hostport(c.text, host, sizeof host, &port)) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(port, 1234) << "no side effect: " << c.text;
    }
  }
  EXPECT_EQ(-1, vnet_os_parse_hostport(nullptr, nullptr, 0, nullptr));
  // Four bytes hold "abc" and its terminator but not "abcd". The null port pointer is accepted
  // when the parse succeeds.
  char small[4];
  EXPECT_EQ(-1, vnet_os_parse_hostport("abcd:1", small, sizeof small, nullptr));
  EXPECT_EQ(0, vnet_os_parse_hostport("abc:1", small, sizeof small, nullptr));
}

uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

VNetIpv4Candidate cand(const char* addr, const char* name) {
  VNetIpv4Candidate c{};
  c.address = ip(addr);
  snprintf(c.name, sizeof c.name, "%s", name);
  return c;
}

TEST(VNetAddress, RanksCandidates) {
  struct Case {
    const char* what;
    std::vector<VNetIpv4Candidate> in;
    const char* preferred;
    std::vector<std::pair<std::string, std::string>> out;
  };
  const std::vector<Case> table = {
      {"lo, eth0 with the default route, VPN",
       {cand("127.0.0.1", "lo"), cand("10.8.0.2", "tun0"), cand("192.168.1.5", "eth0")},
       "192.168.1.5",
       {{"192.168.1.5", "eth0"}, {"10.8.0.2", "tun0"}, {"127.0.0.1", "lo"}}},
      {"a shared address keeps the alphabetically first name",
       {cand("192.168.1.5", "wlan0"), cand("192.168.1.5", "br0"), cand("192.168.1.5", "eth0")},
       "0.0.0.0",
       {{"192.168.1.5", "br0"}}},
      {"0.x and 224 and above dropped",
       {cand("0.1.2.3", "z"), cand("224.0.0.1", "m"), cand("255.255.255.255", "b"), cand("8.8.4.4", "pub")},
       "0.0.0.0",
       {{"8.8.4.4", "pub"}}},
      // Only addresses below 127.0.0.0 count as public (class 2); from
      // 127.0.0.0 up everything shares the last class with loopback.
      {"classes: private, carrier grade, public, link-local, the rest",
       {cand("169.254.3.3", "ll"), cand("127.0.0.1", "lo"), cand("100.64.1.1", "cg"), cand("52.1.1.1", "pub"),
        cand("172.20.0.1", "p2"), cand("172.32.0.1", "pub2"), cand("10.0.0.1", "p1")},
       "0.0.0.0",
       {{"10.0.0.1", "p1"},
        {"172.20.0.1", "p2"},
        {"100.64.1.1", "cg"},
        {"52.1.1.1", "pub"},
        {"169.254.3.3", "ll"},
        {"127.0.0.1", "lo"},
        {"172.32.0.1", "pub2"}}},
      {"an interface without a name", {cand("192.168.0.9", "")}, "0.0.0.0", {{"192.168.0.9", "Unnamed interface"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    VNetIpv4Entry out[16];
    int n = vnet_ipv4_normalize_candidates(c.in.data(), int(c.in.size()), ip(c.preferred), out, 16);
    // Stops the test on a wrong count, since the loop below indexes the expected list by n.
    ASSERT_EQ(n, int(c.out.size()));
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(out[i].address, c.out[i].first) << i;
      EXPECT_EQ(out[i].name, c.out[i].second) << i;
    }
  }
  // The count of distinct addresses even when fewer fit.
  auto lo = cand("127.0.0.1", "lo");
  auto eth = cand("192.168.1.5", "eth0");
  VNetIpv4Candidate two[] = {lo, eth};
  VNetIpv4Entry one[1];
  // The return value is 2 though one slot is given, and that slot holds the best address rather
  // than the first input: ranking happens before the cut.
  EXPECT_EQ(2, vnet_ipv4_normalize_candidates(two, 2, 0, one, 1));
  EXPECT_STREQ(one[0].address, "192.168.1.5");
  EXPECT_EQ(0, vnet_ipv4_normalize_candidates(two, 0, 0, one, 1));
  EXPECT_EQ(-1, vnet_ipv4_normalize_candidates(nullptr, 2, 0, one, 1));
  EXPECT_EQ(-1, vnet_ipv4_normalize_candidates(two, 2, 0, nullptr, 1));
  EXPECT_EQ(-1, vnet_ipv4_normalize_candidates(two, -1, 0, one, 1));
}

TEST(VNetAddress, RewritesAnEndpointsPort) {
  struct Case {
    const char* text;
    // The size told to the function, which may be smaller than the real buffer.
    size_t cap;
    int port;
    int rc;
    const char* out;
  };
  const std::string long_host(100, 'q');
  const std::vector<Case> table = {
      {"0.0.0.0:7000", 64, 7001, 0, "0.0.0.0:7001"},
      {"0.0.0.0:7000", 3, 7001, -1, nullptr},
      {"0.0.0.0:7000", 64, 0, -1, nullptr},
      {"0.0.0.0:7000", 64, 65536, -1, nullptr},
      {"", 64, 5, 0, "0.0.0.0:5"},
      {":9", 64, 5, 0, "0.0.0.0:5"},
      {"lobby.example", 64, 80, 0, "lobby.example:80"},
      {"host:notaport", 64, 80, 0, "host:80"},
      {long_host.c_str(), 128, 80, 0, nullptr},  // cut to 63 characters
      {"10.0.0.1:1", 12, 65535, -1, nullptr},    // "10.0.0.1:65535" does not fit
      {"10.0.0.1:1", 15, 65535, 0, "10.0.0.1:65535"},
  };
  for (const Case& c : table) {
    char buf[256] = {};
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(c.rc, vnet_endpoint_set_port(buf, c.cap, c.port)) << c.text << " " << c.port;
    // The long host has no expected text in the table; its result is compared below.
    if (c.rc == 0 && c.out) {
      EXPECT_STREQ(buf, c.out) << c.text;
    }
  }
  char buf[256];
  snprintf(buf, sizeof buf, "%s", long_host.c_str());
  ASSERT_EQ(0, vnet_endpoint_set_port(buf, sizeof buf, 80));
  EXPECT_EQ(std::string(buf), std::string(63, 'q') + ":80");
  EXPECT_EQ(-1, vnet_endpoint_set_port(nullptr, 64, 80));
}

}  // namespace
