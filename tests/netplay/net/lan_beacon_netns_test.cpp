// The LAN host's broadcast beacon over a real network: the hosting pump's
// socket lives in one network namespace, a browser's socket in another,
// joined by a veth pair on 10.79.0.0/24 that the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/netplay/lan_fixture.h"
#include "tests/netplay/net/netns_thread.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/wait_until.h"

namespace {

using tw_test::InNamespace;
using tw_test::NetNamespace;

bool address(NetNamespace& ns, const std::string& dev, const std::string& cidr) {
  return ns.ip({"addr", "add", cidr, "dev", dev}) == 0 && ns.ip({"link", "set", dev, "up"}) == 0 &&
         ns.ip({"route", "add", "default", "dev", dev}) == 0;
}

// The next datagram within two seconds (empty when none), and its source.
std::string next_datagram(int fd, sockaddr_in* from, int wait_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return "";
  char buf[2048];
  socklen_t l = sizeof *from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &l);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

class NetplayLanBeaconNetns : public LanBed {};

TEST_F(NetplayLanBeaconNetns, HostBeaconsEveryTwoSecondsAndAnswersBrowse) {
  NetNamespace a("tw_lanA"), b("tw_lanB");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.add_veth("lanA", "lanB"));
  ASSERT_EQ(a.ip({"link", "set", "lanB", "netns", b.name()}), 0);
  ASSERT_TRUE(address(a, "lanA", "10.79.0.1/24"));
  ASSERT_TRUE(address(b, "lanB", "10.79.0.2/24"));

  int browser = -1;
  {
    InNamespace in(b);
    ASSERT_TRUE(in.ok());
    browser = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(7790);
    ASSERT_EQ(bind(browser, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    int on = 1;
    setsockopt(browser, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ZuLanLobbyState st;
  st.lobby_name = "Den";
  st.endpoint = "0.0.0.0:7790";
  st.slot_names[0] = "Host";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  g_lnch_hosting_lan = 1;
  const std::string beacon = "KELB1 BEACON\nDen\nPSX\n0.0.0.0:7790\n1\n2\n0\n1\n6\n10\n1\n";
  {
    InNamespace in(a);
    ASSERT_TRUE(in.ok());
    zu_np_lan_udp_pump();  // opens the lobby socket inside a and beacons
  }
  sockaddr_in from{};
  EXPECT_EQ(next_datagram(browser, &from), beacon);
  EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.79.0.1"));
  EXPECT_EQ(ntohs(from.sin_port), 7790);

  zu_np_launcher_clock_test_set(true, 2999);
  zu_np_lan_udp_pump();
  EXPECT_EQ(next_datagram(browser, &from, 200), "");
  zu_np_launcher_clock_test_set(true, 3000);
  zu_np_lan_udp_pump();
  EXPECT_EQ(next_datagram(browser, &from), beacon);

  // A browse broadcast is answered to the browser alone.
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  all.sin_port = htons(7790);
  ASSERT_GT(sendto(browser, "KELB1 BROWSE", 12, 0, reinterpret_cast<sockaddr*>(&all), sizeof all), 0);
  std::string got;
  tw_test::wait_until([&] {
    zu_np_lan_udp_pump();
    got = next_datagram(browser, &from, 20);
    if (got == "KELB1 BROWSE") got = next_datagram(browser, &from, 20);  // its own broadcast, heard back
    return !got.empty();
  });
  EXPECT_EQ(got, beacon);

  // Started: silent.
  st.started = true;
  ASSERT_TRUE(zu_np_write_lan_state(st));
  zu_np_launcher_clock_test_set(true, 9000);
  zu_np_lan_udp_pump();
  EXPECT_EQ(next_datagram(browser, &from, 300), "");
  close(browser);
}

}  // namespace
