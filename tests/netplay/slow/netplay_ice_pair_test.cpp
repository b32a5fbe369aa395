// Two players of an ICE match through coturn: each a process of its own
// that meets the other in a room of the test lobby server; on the launch
// both start the netplay driver with the ICE transport asked for by
// environment, relay-only candidates and coturn on 127.0.0.1 as the TURN
// server, all in a network namespace of the test's own. The session's
// descriptions and candidates cross through the lobby's signal relay, the
// match's pads through coturn's relay.
#include <gtest/gtest.h>
#include <sched.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lobby_server.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;
using tw_test::LobbyServer;
using tw_test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> tick_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("tick ", 0) == 0) lines.push_back(line);
  return lines;
}

uint16_t script_word(int seat, uint32_t tick) { return uint16_t(0xFFFF ^ (1u << ((tick + 5u * unsigned(seat)) % 16))); }

TEST(NetplayIcePair, PlaysThroughTheTurnRelayWithSignalsFromTheLobby) {
  // A network of this test alone with only the loopback link, so the
  // players' first local address (their ICE bind) is 127.0.0.1 beside coturn.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(tw_test::run_program({"ip", "link", "set", "lo", "up"}), 0);
  tw_test::Coturn coturn;
  ASSERT_TRUE(coturn.start());
  LobbyServer server;
  LobbyServer::Options o;
  // The lobby hands out no TURN credentials, so its waiting-room probe stays
  // shut and every signal relayed belongs to the match.
  o.script_json = R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":false,"error":"off"}]}})";
  ASSERT_TRUE(server.start(o)) << server.log();
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PSX_NET_TRANSPORT", "ice"},
      {"PSX_NET_FORCE_TURN", "1"},
      {"PSX_NET_TURN_HOST", "127.0.0.1"},
      {"PSX_NET_TURN_PORT", std::to_string(coturn.port())},
      {"PSX_NET_TURN_USER", tw_test::kTurnUser},
      {"PSX_NET_TURN_PASS", tw_test::kTurnPassword},
      {"PSX_NET_STUN_HOST", "127.0.0.1"},
      {"PSX_NET_STUN_PORT", std::to_string(coturn.port())},
      {"PSX_NET_DELAY", "2"},
      {"PSX_NET_DIAG", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  const std::string program = std::string(TARNWHEEL_BINARY_DIR) + "/netplay_ice_client";
  const int kTicks = 120;
  ChildProcess peer[2];
  const char* role[2] = {"host", "guest"};
  for (int i = 0; i < 2; i++) {
    const std::string folder = (dir / role[i]).string();
    fs::create_directories(folder);
    const std::string bind = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    ASSERT_TRUE(peer[i].start({program, server.url(), role[i], role[i], bind, std::to_string(kTicks), folder}, env));
    ASSERT_TRUE(peer[i].wait_for_output("in room L1\n", 10000)) << peer[i].out() << peer[i].err();
  }
  for (int i = 0; i < 2; i++) {
    if (peer[i].wait(60000) == 0) continue;
    // Both players and what the lobby carried tell where the match stuck.
    std::string lobby;
    for (const auto& [conn, text] : server.records()) lobby += std::to_string(conn) + " " + text.substr(0, 300) + "\n";
    FAIL() << peer[i].out() << peer[i].err() << "\nother:\n"
           << peer[1 - i].out() << peer[1 - i].err() << "\nlobby:\n"
           << lobby;
  }

  const std::vector<std::string> a = tick_lines(peer[0].out()), b = tick_lines(peer[1].out());
  ASSERT_EQ(a.size(), size_t(kTicks)) << peer[0].out();
  EXPECT_EQ(a, b);
  // After the delay, port 1 holds the host's script and port 2 the guest's.
  for (uint32_t t = 2; t < uint32_t(kTicks); t++) {
    char want[64];
    snprintf(want, sizeof want, "tick %u p1=%04x p2=%04x", t, script_word(0, t - 2), script_word(1, t - 2));
    EXPECT_EQ(a[t], want);
  }
  for (int i = 0; i < 2; i++) {
    const std::string all = peer[i].out() + peer[i].err();
    EXPECT_NE(all.find("running transport=ice"), std::string::npos) << all;
    EXPECT_NE(all.find("psx_netplay: FORCE_TURN — ICE will use relay-only candidates"), std::string::npos) << all;
    EXPECT_NE(all.find("turn=127.0.0.1:" + std::to_string(coturn.port()) + " user=" + tw_test::kTurnUser),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find(tw_test::kTurnPassword), std::string::npos) << "the TURN password was printed";
    // The pair the agent chose runs through coturn on both ends.
    const size_t pair = all.find("vnet_ice: selected candidates\n  local:  ");
    ASSERT_NE(pair, std::string::npos) << all;
    const std::string chosen = all.substr(pair, all.find('\n', all.find("remote:", pair)) - pair);
    EXPECT_NE(chosen.find(" typ relay", chosen.find("local:")), std::string::npos) << chosen;
    EXPECT_EQ(all.find("force_relay but pair is"), std::string::npos) << all;
    // The match's diagnostics name the lobby it was hosted in.
    const std::string diag = tw_test::read_text(dir / role[i] / "saves/netplay/net_diag.jsonl");
    const std::string summary = diag.substr(0, diag.find('\n'));
    EXPECT_NE(summary.find(R"("match":"hosted_lobby")"), std::string::npos) << summary;
    EXPECT_NE(summary.find(R"("lobby_id":"L1")"), std::string::npos) << summary;
    EXPECT_NE(summary.find(R"("transport":"ice")"), std::string::npos) << summary;
  }
  // Both sides' descriptions and candidates crossed through the lobby.
  int signals[2] = {0, 0};
  for (const auto& [conn, text] : server.records())
    if (text.find(R"("op":"signal")") != std::string::npos && conn >= 1 && conn <= 2) signals[conn - 1]++;
  EXPECT_GT(signals[0], 0);
  EXPECT_GT(signals[1], 0);
  // Every candidate offered was a relayed one.
  for (const std::string& text : server.texts()) {
    if (text.find("candidate:") != std::string::npos) {
      EXPECT_NE(text.find("typ relay"), std::string::npos) << text;
    }
  }
}

}  // namespace
