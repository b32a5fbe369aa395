// Match capabilities, the session BIOS settlement, the join endpoints and
// the server's launch op, driven through the test entry points.
#include <gtest/gtest.h>

#include <string>

#include "netplay/lobby/psx_lobby_client.h"

namespace {

// Checks what the lobby client makes of a room's match capabilities, which BIOS it settles on, and
// when it takes or refuses a launch. Server messages go in as JSON, and the results are read from
// the caps, the join record and the pending flag, all held in one process-wide client. A room
// message has to come before the launch, because the launch is judged against the room's size,
// role and caps. The tables reset the client for each row, so rows do not depend on one another.
class LobbyLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_lobby_test_reset();
    psx_lobby_test_set_player_id("p1");
  }
  void TearDown() override { psx_lobby_test_reset(); }
};

TEST_F(LobbyLaunch, CapsIntake) {
  struct Case {
    std::string caps;
    // The delay is held to 0..20 and the prediction to 2..16, so -3 and 1 become 0 and 2, and 99
    // and 40 become 20 and 16. An empty object is still read and gives 6 and 10 for the missing
    // keys.
    int delay, prediction;
    // A BIOS name the client does not know, such as scph7502, is read as empty and does not spoil
    // the rest of the caps.
    const char* bios;
    // 1 when a caps object was taken. When it is 0 the whole text was refused and the values of a
    // reset client, 2 and 4, stand: the overlong row does not even get its delay of 9.
    int v;
  } cases[] = {
      {R"({"input_delay":-3,"input_prediction":1,"session_bios":"scph1001"})", 0, 2, "scph1001", 1},
      {R"({"input_delay":99,"input_prediction":40,"session_bios":"scph7502"})", 20, 16, "", 1},
      {R"({})", 6, 10, "", 1},
      {R"({"input_delay":3,"a":{)", 2, 4, "", 0},                                 // unbalanced
      {"{\"language\":\"" + std::string(1100, 'x') + "\",\"input_delay\":9}", 2, 4, "", 0},  // too long
      {R"("text")", 2, 4, "", 0},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    psx_lobby_test_set_player_id("p1");
    // The row's text is pasted in unquoted. In the unbalanced row the brace added here closes the
    // inner "a" object, so the caps object itself is left open.
    psx_lobby_test_handle_json((R"({"op":"joined","lobby_id":"L","match_caps":)" + c.caps + "}").c_str());
    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    EXPECT_EQ(caps->input_delay, c.delay) << c.caps.substr(0, 60);
    EXPECT_EQ(caps->input_prediction, c.prediction) << c.caps.substr(0, 60);
    EXPECT_STREQ(caps->session_bios, c.bios);
    EXPECT_EQ(caps->v, c.v);
  }
  // A key that is present is taken and a missing one gets its default: bios_hle turns 0, while
  // guest_memcard, which is not named, reads 1.
  psx_lobby_test_handle_json(R"({"op":"lobby_update","match_caps":{"bios_hle":false,"language":"pt-BR"}})");
  EXPECT_EQ(psx_lobby_match_caps()->bios_hle, 0);
  EXPECT_EQ(psx_lobby_match_caps()->guest_memcard, 1);
  EXPECT_STREQ(psx_lobby_match_caps()->language, "pt-BR");
}

// The offer is raw JSON. Null leaves the key out altogether, which means a member that made no
// offer and differs from an offer that says it cannot run scph1001.
std::string member(const char* id, const char* offer) {
  std::string m = std::string(R"({"player_id":")") + id + "\"";
  if (offer) m += std::string(R"(,"bios_offer":)") + offer;
  return m + "}";
}

// Settling depends on the members' offers, on the local offer and on whether this player is the
// host. OpenBIOS is the fallback that needs nobody's agreement, so scph1001 has to be earned by
// the offers.
TEST_F(LobbyLaunch, SessionBiosSettlement) {
  const char* scph = R"({"can_scph1001":true,"prefer":"scph1001"})";
  const char* open_pref = R"({"can_scph1001":true,"prefer":"openbios"})";
  const char* open_only = R"({"can_scph1001":false})";
  struct Case {
    bool host;
    std::string slots;
    // The third value is can_scph1001 and the last prefer_openbios. A first value of 0 means that
    // no local offer is made at all.
    PsxLobbyBiosOffer local;
    const char* want;
  } cases[] = {
      // No local offer: both members offer scph1001, the host does not prefer OpenBIOS.
      {false, member("p0", scph) + "," + member("p1", scph), {0, 0, 0, 0}, "scph1001"},
      {false, member("p0", scph) + "," + member("p1", nullptr), {0, 0, 0, 0}, "openbios"},
      {false, member("p0", open_pref) + "," + member("p1", scph), {0, 0, 0, 0}, "openbios"},
      // Local offer prefers OpenBIOS: scph1001 only when the host's offer carries it.
      {false, member("p0", scph) + "," + member("p1", scph), {1, 1, 1, 1}, "scph1001"},
      {false, member("p0", open_pref) + "," + member("p1", scph), {1, 1, 1, 1}, "openbios"},
      // Local offer prefers scph1001 but cannot run it.
      {false, member("p0", scph) + "," + member("p1", scph), {1, 1, 0, 0}, "openbios"},
      // As host: any blocker gives OpenBIOS, else scph1001 even when a guest prefers OpenBIOS.
      {true, member("p1", scph) + "," + member("p2", open_only), {1, 1, 1, 0}, "openbios"},
      {true, member("p1", scph) + "," + member("p2", open_pref), {1, 1, 1, 0}, "scph1001"},
      // As guest: the no-offer rule.
      {false, member("p0", scph) + "," + member("p1", open_pref), {1, 1, 1, 0}, "scph1001"},
      {false, "", {0, 0, 0, 0}, "openbios"},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    psx_lobby_test_set_player_id("p1");
    // The local player is p1 in each row, so naming p1 or p0 as the host is what switches between
    // the host's rule and the guest's.
    std::string host = c.host ? "p1" : "p0";
    psx_lobby_test_handle_json((std::string(R"({"op":")") + (c.host ? "created" : "joined") +
                                R"(","lobby_id":"L","host_player_id":")" + host + R"(","slots":[)" + c.slots + "]}")
                                   .c_str());
    psx_lobby_set_bios_offer(c.local.valid ? &c.local : nullptr);
    char out[16];
    // Falling back to OpenBIOS is a normal answer, not a failure: even the row without members
    // returns 0.
    ASSERT_EQ(psx_lobby_settle_session_bios(out, sizeof out), 0);
    EXPECT_STREQ(out, c.want) << c.slots << " local " << c.local.valid << c.local.can_scph1001
                              << c.local.prefer_openbios;
  }
  // Both names have eight letters and need nine bytes with the terminator, so eight must give -1
  // and not a cut-off name.
  char small[8];
  EXPECT_EQ(psx_lobby_settle_session_bios(small, sizeof small), -1);
  EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 16), -1);
}

// A launch first settles its endpoints and then asks whether they are enough to play. A bad
// endpoint stops it at the first step, so nothing is taken; the other refusals come later, and by
// then the host endpoint is already stored.
TEST_F(LobbyLaunch, LaunchTable) {
  struct Case {
    const char* name;
    bool host;
    int max_slots;
    const char* url_host;
    const char* ws_peer;
    std::string launch;
    int pending;
    const char* error;
    // With a relay this holds the relay's endpoint, since that is where the guest connects.
    const char* host_ep;
    // A guest's peer is the host endpoint or the relay. A host's peer is its guest, and it may be
    // empty only in a room with more than two seats.
    const char* peer;
    // force_input_relay after the launch. The room sets it to 1, and a launch whose endpoints are
    // taken without a relay clears it, even if the launch is then refused for sfu_required. A
    // launch with a bad endpoint leaves it at 1.
    int relay;
  } cases[] = {
      {"127 relay via public server", false, 2, "lobby.example", "203.0.113.5",
       R"("relay_endpoint":"127.0.0.1:9000")", 1, "", "lobby.example:9000", "lobby.example:9000", 1},
      {"127 relay via 192.168 peer", false, 2, "lobby.example", "192.168.1.4",
       R"("relay_endpoint":"127.0.0.1:9000")", 1, "", "192.168.1.4:9000", "192.168.1.4:9000", 1},
      {"10.x relay stays", false, 2, "lobby.example", "192.168.1.4", R"("relay_endpoint":"10.0.0.7:9000")", 1, "",
       "10.0.0.7:9000", "10.0.0.7:9000", 1},
      {"no relay clears the flag", false, 2, "h", "", R"("host_endpoint":"1.2.3.4:7777")", 1, "", "1.2.3.4:7777",
       "1.2.3.4:7777", 0},
      {"ice_p2p without relay", false, 2, "h", "", R"("host_endpoint":"1.2.3.4:7777","transport":"ice_p2p")", 0,
       "sfu_required", "1.2.3.4:7777", "1.2.3.4:7777", 0},
      {"ice_p2p with relay", false, 2, "h", "", R"("relay_endpoint":"10.0.0.7:9000","transport":"ice_p2p")", 1, "",
       "10.0.0.7:9000", "10.0.0.7:9000", 1},
      {"four-seat host without peer", true, 4, "h", "", R"("host_endpoint":"1.2.3.4:7777","player_count":1)", 1,
       "", "1.2.3.4:7777", "", 0},
      {"two-seat host without guest", true, 2, "h", "", R"("host_endpoint":"1.2.3.4:7777","player_count":1)", 0,
       "missing_endpoints", "1.2.3.4:7777", "", 0},
      // Endpoints no lobby may give refuse the launch and are not taken.
      {"guest with 0.0.0.0:0", false, 2, "h", "", R"("host_endpoint":"0.0.0.0:0")", 0, "missing_endpoints", "",
       "", 1},
      {"multicast host", false, 2, "h", "", R"("host_endpoint":"239.1.2.3:7777")", 0, "missing_endpoints", "", "",
       1},
      {"broadcast host", false, 2, "h", "", R"("host_endpoint":"255.255.255.255:7777")", 0, "missing_endpoints",
       "", "", 1},
      {"host given a guest without a port", true, 2, "h", "",
       R"("host_endpoint":"1.2.3.4:7777","guest_endpoint":"5.6.7.8:")", 0, "missing_endpoints", "", "", 1},
      {"multicast relay", false, 2, "h", "", R"("relay_endpoint":"224.0.0.1:9000")", 0, "missing_endpoints", "",
       "", 1},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    psx_lobby_test_set_player_id("p1");
    psx_lobby_test_set_connection(c.url_host, c.ws_peer);
    std::string enter = std::string(R"({"op":")") + (c.host ? "created" : "joined") +
                        R"(","lobby_id":"L","max_slots":)" + std::to_string(c.max_slots) +
                        R"(,"match_caps":{"force_input_relay":true}})";
    psx_lobby_test_handle_json(enter.c_str());
    // Shows that the flag starts as 1, without which a cleared flag in the rows below would prove
    // nothing.
    ASSERT_EQ(psx_lobby_match_caps()->force_input_relay, 1);
    // Turned off first, so that a 1 after the launch can only come from the launch being accepted.
    psx_lobby_set_ice_signal_accept(0);
    psx_lobby_test_handle_json((R"({"op":"launch",)" + c.launch + "}").c_str());
    const PsxLobbyJoinInfo* j = psx_lobby_join_info();
    EXPECT_EQ(psx_lobby_launch_pending(), c.pending) << c.name;
    EXPECT_STREQ(j->last_error, c.error) << c.name;
    EXPECT_STREQ(j->host_endpoint, c.host_ep) << c.name;
    EXPECT_STREQ(j->peer, c.peer) << c.name;
    EXPECT_EQ(psx_lobby_match_caps()->force_input_relay, c.relay) << c.name;
    // An accepted launch accepts relayed signals for the match.
    EXPECT_EQ(psx_lobby_ice_signal_accept(), c.pending) << c.name;
  }
  psx_lobby_test_reset();
  psx_lobby_test_set_player_id("p1");
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","host_endpoint":"1.2.3.4:7777"})");
  psx_lobby_test_handle_json(R"({"op":"launch","host_endpoint":"1.2.3.4:7777"})");
  ASSERT_EQ(psx_lobby_launch_pending(), 1);
  // Taking the launch drops the pending flag alone. Relayed signals must go on being accepted,
  // because the match that was just started uses them.
  psx_lobby_clear_launch_pending();
  EXPECT_EQ(psx_lobby_launch_pending(), 0);
  EXPECT_EQ(psx_lobby_ice_signal_accept(), 1);  // the match still runs
  // Marks the return to the waiting room. The clear after it stops the signals, although no launch
  // is pending any more.
  psx_lobby_resume_waiting_room_rtt();
  psx_lobby_clear_launch_pending();
  EXPECT_EQ(psx_lobby_ice_signal_accept(), 0);

  // The launch's session id holds against a room update that arrives after
  // it (a member's ready crossing the host's start); once the launch is
  // taken, room updates set it again.
  psx_lobby_test_reset();
  psx_lobby_test_set_player_id("p1");
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","host_endpoint":"1.2.3.4:7777","session_id":1})");
  psx_lobby_test_handle_json(R"({"op":"launch","host_endpoint":"1.2.3.4:7777","session_id":101})");
  ASSERT_EQ(psx_lobby_launch_pending(), 1);
  // This carries the room's old id 1. Taking it would leave this peer with another session id than
  // the 101 the launch gave out.
  psx_lobby_test_handle_json(R"({"op":"lobby_update","host_endpoint":"1.2.3.4:7777","session_id":1})");
  EXPECT_EQ(psx_lobby_join_info()->session_id, 101);
  psx_lobby_clear_launch_pending();
  psx_lobby_test_handle_json(R"({"op":"lobby_update","host_endpoint":"1.2.3.4:7777","session_id":7})");
  EXPECT_EQ(psx_lobby_join_info()->session_id, 7);
}

// A room op naming an endpoint no lobby may give keeps the endpoint the room
// had and says why; a launch naming one is refused with the same line.
TEST_F(LobbyLaunch, EndpointsALobbyMayNotGiveAreRefused) {
  psx_lobby_test_reset();
  psx_lobby_test_set_player_id("p1");
  // The endpoint that must survive the rows below. The room is not reset between them, so a row
  // that changed it would also fail the ones after it.
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","host_endpoint":"1.2.3.4:7777"})");
  const struct {
    const char* field;
    const char* line;
  } cases[] = {
      {R"("host_endpoint":"224.0.0.251:7777")",
       "psx_lobby: lobby_update refused: host_endpoint \"224.0.0.251:7777\" is not an address and port a lobby may give\n"},
      {R"("host_endpoint":"255.255.255.255:7777")",
       "psx_lobby: lobby_update refused: host_endpoint \"255.255.255.255:7777\" is not an address and port a lobby may "
       "give\n"},
      {R"("host_endpoint":"1.2.3.4:0")",
       "psx_lobby: lobby_update refused: host_endpoint \"1.2.3.4:0\" is not an address and port a lobby may give\n"},
      {R"("host_endpoint":"1.2.3.4:7777","guest_endpoint":"1.2.3.4")",
       "psx_lobby: lobby_update refused: guest_endpoint \"1.2.3.4\" is not an address and port a lobby may give\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    psx_lobby_test_handle_json((std::string(R"({"op":"lobby_update",)") + c.field + "}").c_str());
    // The whole of stderr is compared, so a refusal prints this one line and nothing else. The
    // last row has a good host endpoint, and its line has to name guest_endpoint instead.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.field;
    EXPECT_STREQ(psx_lobby_join_info()->host_endpoint, "1.2.3.4:7777") << c.field;
    // A guest's peer follows the host endpoint, so a refused update must leave both alone.
    EXPECT_STREQ(psx_lobby_join_info()->peer, "1.2.3.4:7777") << c.field;
  }
  testing::internal::CaptureStderr();
  // A launch gets the same check under its own op name, and it also leaves missing_endpoints in
  // the join record.
  psx_lobby_test_handle_json(R"({"op":"launch","host_endpoint":"239.255.255.250:1900"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "psx_lobby: launch refused: host_endpoint \"239.255.255.250:1900\" is not an address and port a lobby may "
            "give\n");
  EXPECT_EQ(psx_lobby_launch_pending(), 0);
  EXPECT_STREQ(psx_lobby_join_info()->last_error, "missing_endpoints");
  // A unicast address with a port is taken.
  psx_lobby_test_handle_json(R"({"op":"lobby_update","host_endpoint":"5.6.7.8:7000"})");
  EXPECT_STREQ(psx_lobby_join_info()->host_endpoint, "5.6.7.8:7000");
}

}  // namespace
