// IPv4 enumeration inside a network namespace the test builds (veth pairs:
// this kernel has no dummy link type), and the UDP port helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/platform/vnet_address.h"
#include "tests/support/net_fixtures.h"

namespace {

TEST(VNetEnumerate, RanksTheNamespacesAddresses) {
  tw_test::NetNamespace ns("vnetenum");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.add_veth("eth0", "eth0p"));
  ASSERT_TRUE(ns.add_veth("tun0", "tun0p"));
  ASSERT_TRUE(ns.add_veth("down0", "down0p"));
  ASSERT_EQ(0, ns.ip({"addr", "add", "192.168.1.5/24", "dev", "eth0"}));
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.8.0.2/24", "dev", "tun0"}));
  // The same address on a second interface gives one entry, first name wins.
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.8.0.2/32", "dev", "tun0p"}));
  // An interface that is down is left out.
  ASSERT_EQ(0, ns.ip({"addr", "add", "172.16.9.9/24", "dev", "down0"}));
  ASSERT_EQ(0, ns.ip({"link", "set", "down0", "down"}));
  ASSERT_EQ(0, ns.ip({"route", "add", "default", "via", "192.168.1.1", "dev", "eth0"}));

  std::vector<std::string> argv = ns.exec_prefix();
  argv.push_back("env");
  argv.push_back("VNET_ROUTE_PROBE_ADDR=198.51.100.7");
  argv.push_back(tw_test::net_peer_program());
  argv.push_back("enumerate");
  std::string out;
  ASSERT_EQ(0, tw_test::run_program(argv, &out)) << out;
  EXPECT_EQ(out,
            "addr 192.168.1.5 eth0\n"
            "addr 10.8.0.2 tun0\n"
            "addr 127.0.0.1 lo\n");
}

TEST(VNetPorts, FindFreePortSkipsHeldPorts) {
  // Three consecutive free ports; the test holds the first two.
  int base = -1;
  std::vector<int> held;
  for (int attempt = 0; attempt < 50 && base < 0; attempt++) {
    int p = tw_test::free_udp_port();
    if (p <= 0 || p > 65530) continue;
    if (vnet_udp_port_available(p) && vnet_udp_port_available(p + 1) && vnet_udp_port_available(p + 2)) base = p;
  }
  ASSERT_GT(base, 0);
  for (int p : {base, base + 1}) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p));
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    held.push_back(fd);
  }
  EXPECT_EQ(0, vnet_udp_port_available(base));
  EXPECT_EQ(base + 2, vnet_udp_find_free_port(base, 5));
  EXPECT_EQ(-1, vnet_udp_find_free_port(base, 2));
  for (int fd : held) close(fd);
  EXPECT_EQ(base, vnet_udp_find_free_port(base, 5));
  EXPECT_EQ(0, vnet_udp_port_available(0));
  EXPECT_EQ(0, vnet_udp_port_available(65536));
}

}  // namespace
