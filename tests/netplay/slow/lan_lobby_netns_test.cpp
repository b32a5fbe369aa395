// The LAN lobby end to end over a real network: players are separate
// processes from separate program folders, driving the launcher's netplay
// table; the host lives in one network namespace, the guests in another,
// joined by a veth pair on 10.77.0.0/24 that the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/lan_player.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::LanPlayer;
using tw_test::NetNamespace;

bool address(NetNamespace& ns, const std::string& dev, const std::string& cidr) {
  return ns.ip({"addr", "add", cidr, "dev", dev}) == 0 && ns.ip({"link", "set", dev, "up"}) == 0 &&
         ns.ip({"route", "add", "default", "dev", dev}) == 0;
}

TEST(LanLobbyNetns, BrowseJoinActionsAndStart) {
  NetNamespace a("tw_lanhA"), b("tw_lanhB");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.add_veth("lanhA", "lanhB"));
  ASSERT_EQ(a.ip({"link", "set", "lanhB", "netns", b.name()}), 0);
  ASSERT_TRUE(address(a, "lanhA", "10.77.0.1/24"));
  ASSERT_TRUE(address(b, "lanhB", "10.77.0.2/24"));

  LanPlayer host, guest, third;
  ASSERT_TRUE(host.start(a, "Ann")) << host.err();
  ASSERT_TRUE(guest.start(b, "Bo")) << guest.err();
  ASSERT_TRUE(third.start(b, "Cy")) << third.err();

  EXPECT_EQ(host.cmd("create sesame -"), "create rc=0 endpoint=0.0.0.0:7777\n");
  EXPECT_TRUE(host.has_state_file());
  EXPECT_EQ(host.cmd("members"), "member seat=0 name=Ann host=1 local=1\n");

  // The guest's rescan broadcasts BROWSE; the host answers with its beacon.
  guest.cmd("rescan");
  const std::string rows = guest.until("list", "id=lan:10.77.0.1:7777 name=LAN - Den rtt=");
  EXPECT_NE(rows.find("row 0 id=lan:10.77.0.1:7777 name=LAN - Den rtt="), std::string::npos) << rows;
  EXPECT_EQ(rows.find("rtt=-1"), std::string::npos) << rows;
  EXPECT_NE(rows.find("players=1/2 pw=1\n"), std::string::npos) << rows;

  EXPECT_EQ(guest.cmd("join lan:10.77.0.1:7777 wrong"), "join rc=-2\n");
  EXPECT_EQ(guest.cmd("join lan:10.77.0.1:7777 sesame"), "join rc=0\n");
  EXPECT_EQ(guest.until("members", "seat=1 name=Bo host=0 local=1"),
            "member seat=0 name=Ann host=1 local=0\nmember seat=1 name=Bo host=0 local=1\n");
  EXPECT_EQ(third.cmd("join lan:10.77.0.1:7777 sesame"), "join rc=-1\n");  // full

  // Chat goes through the host into both rings.
  EXPECT_EQ(guest.cmd("chat hello\tthere"), "chat rc=0\n");
  EXPECT_NE(host.until("chats", "from=Bo system=0 own=0 text=hellothere").find("text=hellothere"),
            std::string::npos);
  EXPECT_NE(guest.until("chats", "from=Bo system=0 own=1 text=hellothere").find("own=1"), std::string::npos);

  // The host asks the guest for its seat; the guest agrees.
  EXPECT_EQ(host.cmd("swap 1"), "swap rc=0\n");
  EXPECT_EQ(guest.until("swapstate", "incoming=1"), "swapstate incoming=1 asker=Ann seat=0 outgoing=0\n");
  EXPECT_EQ(guest.cmd("answer 1"), "answer rc=0\n");
  EXPECT_EQ(host.until("swapstate", "outgoing=2"), "swapstate incoming=0 asker= seat=-1 outgoing=2\n");
  EXPECT_EQ(host.cmd("members"), "member seat=0 name=Bo host=0 local=0\nmember seat=1 name=Ann host=1 local=1\n");
  EXPECT_EQ(guest.until("members", "seat=0 name=Bo host=0 local=1"),
            "member seat=0 name=Bo host=0 local=1\nmember seat=1 name=Ann host=1 local=0\n");
  // And the guest asks back; the host agrees.
  EXPECT_EQ(guest.cmd("swap 1"), "swap rc=0\n");
  EXPECT_EQ(host.until("swapstate", "incoming=1"), "swapstate incoming=1 asker=Bo seat=0 outgoing=2\n");
  EXPECT_EQ(host.cmd("answer 1"), "answer rc=0\n");
  EXPECT_EQ(guest.until("swapstate", "outgoing=2"), "swapstate incoming=0 asker= seat=-1 outgoing=2\n");
  EXPECT_EQ(guest.until("members", "seat=1 name=Bo host=0 local=1"),
            "member seat=0 name=Ann host=1 local=0\nmember seat=1 name=Bo host=0 local=1\n");

  // A kick sends the guest out; the host's chat says so.
  EXPECT_EQ(host.cmd("kick 1"), "kick rc=0\n");
  EXPECT_EQ(guest.until("inlobby", "inlobby 0"), "inlobby 0\n");
  EXPECT_NE(host.cmd("chats").find("from= system=1 own=0 text=Bo was kicked.\n"), std::string::npos);

  // The host leaving sends KICK to everyone and removes its state file.
  EXPECT_EQ(guest.cmd("join lan:10.77.0.1:7777 sesame"), "join rc=0\n");
  EXPECT_EQ(host.until("members", "seat=1 name=Bo"), "member seat=0 name=Ann host=1 local=1\nmember seat=1 name=Bo host=0 local=0\n");
  EXPECT_EQ(host.cmd("leave"), "leave rc=0\n");
  EXPECT_FALSE(host.has_state_file());
  EXPECT_EQ(guest.until("inlobby", "inlobby 0"), "inlobby 0\n");

  // A new lobby, a rejoin and the start: both launch records agree.
  EXPECT_EQ(host.cmd("create sesame -"), "create rc=0 endpoint=0.0.0.0:7777\n");
  EXPECT_EQ(guest.cmd("join lan:10.77.0.1:7777 sesame"), "join rc=0\n");
  host.until("members", "seat=1 name=Bo");
  const std::string started = host.cmd("start");
  EXPECT_NE(started.find("tarnwheel: LAN settled session BIOS = openbios\n"), std::string::npos) << started;
  EXPECT_NE(started.find("start rc=0\n"), std::string::npos) << started;
  const auto h = tw_test::lan_launch_fields(host.until("launch", "launch valid=1"));
  const auto g = tw_test::lan_launch_fields(guest.until("launch", "launch valid=1"));
  ASSERT_FALSE(h.empty());
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(h.at("slot"), "0");
  EXPECT_EQ(g.at("slot"), "1");
  EXPECT_EQ(h.at("bind"), "0.0.0.0:7777");
  EXPECT_EQ(h.at("peer"), "");
  EXPECT_EQ(g.at("bind"), "0.0.0.0:0");
  EXPECT_EQ(g.at("peer"), "10.77.0.1:7777");
  for (const char* k : {"session", "delay", "prediction", "rollback", "bios", "players", "mask", "seats"})
    EXPECT_EQ(h.at(k), g.at(k)) << k;
  EXPECT_EQ(h.at("bios"), "openbios");
  EXPECT_EQ(h.at("seats"), "0,1,-1,-1,-1,-1,-1,-1,-1");
  // Asked again, the records stay the same.
  EXPECT_EQ(tw_test::lan_launch_fields(guest.cmd("launch")), g);
}

}  // namespace
