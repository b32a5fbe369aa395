// LAN beacon over a real broadcast: a publisher and a listener in two
// network namespaces joined by a veth pair on 192.168.77.0/24.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;
using tw_test::NetNamespace;

// Checks that a beacon published in one network namespace is heard in the other, in both
// directions. address sets up one end of the link; its order matters, since the default route
// needs an interface that is up. Both listeners must report that they listen before a publisher
// starts, so no beacon goes out unheard.
bool address(NetNamespace& ns, const std::string& dev, const std::string& cidr) {
  return ns.ip({"addr", "add", cidr, "dev", dev}) == 0 && ns.ip({"link", "set", dev, "up"}) == 0 &&
         ns.ip({"route", "add", "default", "dev", dev}) == 0;
}

TEST(LanBeaconNetns, PublisherAndListenerHearEachOther) {
  NetNamespace a("tw_bcA"), b("tw_bcB");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.add_veth("bcA", "bcB"));
  // Comes before the addressing, because an interface loses its addresses and goes down when it
  // moves to another namespace.
  ASSERT_EQ(a.ip({"link", "set", "bcB", "netns", b.name()}), 0);
  ASSERT_TRUE(address(a, "bcA", "192.168.77.1/24"));
  ASSERT_TRUE(address(b, "bcB", "192.168.77.2/24"));

  // One listener per side, each hearing the other side's publisher.
  ChildProcess listen[2], publish[2];
  NetNamespace* ns[2] = {&a, &b};
  for (int i = 0; i < 2; i++) {
    auto argv = ns[i]->exec_prefix();
    argv.insert(argv.end(), {tw_test::net_peer_program(), "beacon", "listen", "48777", "4000"});
    ASSERT_TRUE(listen[i].start(argv));
    ASSERT_TRUE(listen[i].wait_for_output("listening\n", 5000)) << listen[i].err();
  }
  for (int i = 0; i < 2; i++) {
    auto argv = ns[i]->exec_prefix();
    // The newline would split the listener's one-line report; the expected output below shows a
    // space in its place.
    std::string name = i == 0 ? "room\nA" : "roomB";
    argv.insert(argv.end(), {tw_test::net_peer_program(), "beacon", "publish", name,
                             "192.168.77." + std::to_string(i + 1) + ":7000", "2500"});
    ASSERT_TRUE(publish[i].start(argv));
  }
  EXPECT_TRUE(listen[1].wait_for_output("heard room A 192.168.77.1:7000\n", 5000)) << listen[1].out();
  EXPECT_TRUE(listen[0].wait_for_output("heard roomB 192.168.77.2:7000\n", 5000)) << listen[0].out();
  for (auto& p : publish) {
    EXPECT_EQ(p.wait(5000), 0);
    EXPECT_EQ(p.out().find("send failed"), std::string::npos) << p.out();
  }
}

}  // namespace
