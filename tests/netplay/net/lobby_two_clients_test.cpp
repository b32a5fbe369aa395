// Two lobby client processes in one room of the test lobby server: the
// waiting-room probe and its latency reports, the ICE latency probe through
// the server's signal relay with coturn as STUN and TURN server, and the LAN
// beacon between two network namespaces joined by a veth pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/lobby_server.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;
using tw_test::LobbyServer;

std::string client_program() { return std::string(TARNWHEEL_BINARY_DIR) + "/psx_lobby_test_client"; }

std::vector<std::string> client_argv(const std::vector<std::string>& prefix, const std::string& url,
                                     const std::string& name, const std::string& mode, const std::string& bind,
                                     int secs) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {client_program(), url, name, mode, bind, std::to_string(secs)});
  return argv;
}

bool sent(const LobbyServer& server, const std::string& prefix) {
  for (const std::string& t : server.texts())
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

bool wait_sent(const LobbyServer& server, const std::string& prefix, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (sent(server, prefix)) return true;
    usleep(20000);
  }
  return false;
}

std::string turn_script(int coturn_port, bool ok) {
  if (!ok) return R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":false,"error":"off"}]}})";
  std::string port = std::to_string(coturn_port);
  return R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":true,"stun_host":"127.0.0.1",)"
         R"("stun_port":)" +
         port + R"(,"turn_host":"127.0.0.1","turn_port":)" + port + R"(,"username":")" + tw_test::kTurnUser +
         R"(","password":")" + tw_test::kTurnPassword + R"(","ttl_secs":600}]}})";
}

TEST(LobbyTwoClients, WaitingRoomProbeWithoutCredentials) {
  LobbyServer server;
  LobbyServer::Options o;
  o.script_json = turn_script(0, false);
  ASSERT_TRUE(server.start(o)) << server.log();
  std::string host_bind = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  std::string guest_bind = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  ChildProcess host, guest;
  ASSERT_TRUE(host.start(client_argv({}, server.url(), "Host", "host", host_bind, 20)));
  ASSERT_TRUE(host.wait_for_output("in room L1 as p1\n", 10000)) << host.err();
  ASSERT_TRUE(guest.start(client_argv({}, server.url(), "Guest", "guest", guest_bind, 20)));
  ASSERT_TRUE(guest.wait_for_output("in room L1 as p2\n", 10000)) << guest.err();
  // The guest measures the host (seat 0) and reports it; the host's table
  // shows the guest's seat.
  EXPECT_TRUE(guest.wait_for_output("table seat=0 ms=", 10000)) << guest.out() << guest.err();
  EXPECT_TRUE(host.wait_for_output("table seat=1 ms=", 10000)) << host.out() << host.err();
  EXPECT_TRUE(wait_sent(server, R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":102,"flag":0,"text":")",
                        5000));
  // Without credentials no ICE probe opens.
  EXPECT_EQ(host.out().find("ICE RTT probe start"), std::string::npos);
  EXPECT_EQ(guest.out().find("ICE RTT probe start"), std::string::npos);
  EXPECT_FALSE(sent(server, R"({"op":"path_report")"));
}

TEST(LobbyTwoClients, IceLatencyProbeThroughTheRelay) {
  tw_test::Coturn coturn;
  ASSERT_TRUE(coturn.start());
  LobbyServer server;
  LobbyServer::Options o;
  o.script_json = turn_script(coturn.port(), true);
  ASSERT_TRUE(server.start(o)) << server.log();
  std::string host_bind = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  std::string guest_bind = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
  ChildProcess host, guest;
  ASSERT_TRUE(host.start(client_argv({}, server.url(), "Host", "host", host_bind, 40)));
  ASSERT_TRUE(host.wait_for_output("in room L1 as p1\n", 10000)) << host.err();
  ASSERT_TRUE(guest.start(client_argv({}, server.url(), "Guest", "guest", guest_bind, 40)));
  ASSERT_TRUE(guest.wait_for_output("in room L1 as p2\n", 10000)) << guest.err();
  EXPECT_TRUE(host.wait_for_output("psx_lobby: ICE RTT probe start (controlling=1 force_relay=0)\n", 10000))
      << host.out();
  EXPECT_TRUE(guest.wait_for_output("psx_lobby: ICE RTT probe start (controlling=0 force_relay=0)\n", 10000))
      << guest.out();
  // Candidates crossed through the server's relay, the probes connected and
  // a path was reported.
  EXPECT_TRUE(wait_sent(server, R"({"op":"path_report","path":")", 30000)) << host.out() << guest.out();
  bool direct = sent(server, R"({"op":"path_report","path":"direct"})");
  bool relay = sent(server, R"({"op":"path_report","path":"relay"})");
  EXPECT_TRUE(direct || relay);
  EXPECT_TRUE(sent(server, R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":3,)"));
}

bool address(tw_test::NetNamespace& ns, const std::string& dev, const std::string& cidr) {
  return ns.ip({"addr", "add", cidr, "dev", dev}) == 0 && ns.ip({"link", "set", dev, "up"}) == 0 &&
         ns.ip({"link", "set", "lo", "up"}) == 0 && ns.ip({"route", "add", "default", "dev", dev}) == 0;
}

TEST(LobbyTwoClients, LanBeaconAcrossNamespaces) {
  tw_test::NetNamespace a("tw_lbA"), b("tw_lbB");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.add_veth("lbA", "lbB"));
  ASSERT_EQ(a.ip({"link", "set", "lbB", "netns", b.name()}), 0);
  ASSERT_TRUE(address(a, "lbA", "192.168.78.1/24"));
  ASSERT_TRUE(address(b, "lbB", "192.168.78.2/24"));
  // Each side has a lobby server of its own on its loopback; the guest's
  // lists the host's room with an unreachable public endpoint, so only the
  // beacon's endpoint can answer.
  LobbyServer server_a, server_b;
  LobbyServer::Options oa, ob;
  oa.exec_prefix = a.exec_prefix();
  ob.exec_prefix = b.exec_prefix();
  oa.script_json = ob.script_json = turn_script(0, false);
  ASSERT_TRUE(server_a.start(oa)) << server_a.log();
  ASSERT_TRUE(server_b.start(ob)) << server_b.log();
  ASSERT_TRUE(server_b.add_lobby(
      R"({"lobby_id":"L1","name":"room","game_name":"G","game_version":"1.0","player_count":1,"max_slots":2,)"
      R"("host_endpoint":"198.51.100.9:7777"})"));
  ChildProcess host, guest;
  // The host's STUN server is a literal address nobody answers at: no name
  // lookup stalls its advertising in a namespace without DNS.
  ASSERT_TRUE(host.start(client_argv(a.exec_prefix(), server_a.url(), "Host", "host", "192.168.78.1:7777", 20),
                         {{"VNET_STUN_HOST", "192.168.78.9"}}));
  ASSERT_TRUE(host.wait_for_output("in room L1 as p1\n", 10000)) << host.err();
  EXPECT_TRUE(host.wait_for_output("psx_lobby: LAN beacon publish L1 \xe2\x86\x92 192.168.78.1:7777\n", 5000))
      << host.out();
  ASSERT_TRUE(guest.start(client_argv(b.exec_prefix(), server_b.url(), "Guest", "list", "", 20)));
  EXPECT_TRUE(guest.wait_for_output("row L1 rtt=", 15000)) << guest.out() << host.err();
}

}  // namespace
