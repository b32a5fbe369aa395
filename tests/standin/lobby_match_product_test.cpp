// A match from the lobby to the game: two players in separate program
// folders meet in a lobby through the launcher's netplay table (a LAN lobby,
// or a room of the test lobby server), the host starts, and the two launch
// records start two demo products that play the same match. Each test runs
// in a network namespace of its own, so the ports are theirs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lan_player.h"
#include "tests/support/lobby_server.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

std::vector<std::string> ticks(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream lines(read_text(log));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("tick ", 0) == 0) out.push_back(line);
  return out;
}

// Starts one demo product per launch record inside `ns` and checks that
// both play the same match from its first frame.
void play_same_match(const NetNamespace& ns, const std::map<std::string, std::string> (&rec)[2]) {
  TempDir dir;
  ChildProcess peer[2];
  fs::path prog[2];
  for (int i = 0; i < 2; i++) {
    prog[i] = dir / ("p" + std::to_string(i));
    fs::create_directories(prog[i] / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog[i] / "tarnwheel");
    write_file(prog[i] / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
    std::vector<std::string> argv = ns.exec_prefix();
    const std::map<std::string, std::string>& r = rec[i];
    argv.insert(argv.end(), {(prog[i] / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML, "--disc",
                             TW_DEMO_CUE, "--memcard-dir", (prog[i] / "saves").string(), "--net-slot", r.at("slot"),
                             "--net-bind", r.at("bind"), "--net-peer", r.at("peer"), "--net-session-id",
                             r.at("session"), "--net-delay", r.at("delay")});
    ASSERT_TRUE(peer[i].start(argv, {{"HOME", (prog[i] / "home").string()},
                                     {"SDL_AUDIODRIVER", "dummy"},
                                     {"ASAN_OPTIONS", "detect_leaks=0"},
                                     {"TW_PROBE_FRAMES", "240"},
                                     {"TW_PROBE_REPORT", (prog[i] / "report.txt").string()},
                                     {"TW_PROBE_LOG", (prog[i] / "probe.log").string()},
                                     {"TW_PROBE_TICK_DIGESTS", "1"}}));
  }
  for (int i = 0; i < 2; i++) ASSERT_EQ(peer[i].wait(120000), 0) << peer[i].out() << peer[i].err();
  for (int i = 0; i < 2; i++)
    EXPECT_NE(peer[i].out().find("psx_netplay: started transport=lan slot=" + rec[i].at("slot")), std::string::npos)
        << peer[i].out();
  const auto a = ticks(prog[0] / "probe.log"), b = ticks(prog[1] / "probe.log");
  const size_t n = std::min(a.size(), b.size());
  EXPECT_GE(n, 200u);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(a[0], b[0]);  // the same first frame of the match
  for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "frame " << k;
}

TEST(LobbyMatchProduct, LanLobbyRecordsStartTheSameMatch) {
  NetNamespace ns("tw_lanm");
  ASSERT_TRUE(ns.ok());
  std::map<std::string, std::string> rec[2];
  {
    LanPlayer host, guest;
    ASSERT_TRUE(host.start(ns, "Ann")) << host.err();
    ASSERT_TRUE(guest.start(ns, "Bo")) << guest.err();
    ASSERT_EQ(host.cmd("create - -"), "create rc=0 endpoint=0.0.0.0:7777\n");
    ASSERT_EQ(guest.cmd("join lan:127.0.0.1:7777 -"), "join rc=0\n");
    host.until("members", "seat=1 name=Bo");
    ASSERT_NE(host.cmd("start").find("start rc=0\n"), std::string::npos);
    rec[0] = lan_launch_fields(host.until("launch", "launch valid=1"));
    rec[1] = lan_launch_fields(guest.until("launch", "launch valid=1"));
    ASSERT_FALSE(rec[0].empty() || rec[1].empty());
    // The launcher stops pumping the lobby once the match is collected.
    EXPECT_EQ(host.quit(), 0);
    EXPECT_EQ(guest.quit(), 0);
  }
  EXPECT_EQ(rec[0]["bind"], "0.0.0.0:7777");
  EXPECT_EQ(rec[0]["peer"], "");
  EXPECT_EQ(rec[1]["bind"], "0.0.0.0:0");
  EXPECT_EQ(rec[1]["peer"], "127.0.0.1:7777");
  EXPECT_EQ(rec[0]["session"], rec[1]["session"]);

  play_same_match(ns, rec);
}

// Online: a room of the test lobby server, readied through the table; the
// host's start makes the server send launch to both.
TEST(LobbyMatchProduct, OnlineRoomRecordsStartTheSameMatch) {
  NetNamespace ns("tw_onlm");
  ASSERT_TRUE(ns.ok());
  LobbyServer server;
  LobbyServer::Options o;
  o.exec_prefix = ns.exec_prefix();
  ASSERT_TRUE(server.start(o)) << server.log();
  std::map<std::string, std::string> rec[2];
  {
    LanPlayer host, guest;
    ASSERT_TRUE(host.start(ns, "Ann")) << host.err();
    ASSERT_TRUE(guest.start(ns, "Bo")) << guest.err();
    for (LanPlayer* p : {&host, &guest}) {
      p->cmd("url " + server.url());
      p->cmd("connect");
      ASSERT_NE(p->until("connected", "connected 1").find("connected 1\n"), std::string::npos);
    }
    // The client's own log lines share its output: look for the answers.
    ASSERT_NE(host.cmd("ocreate 127.0.0.1:7801").find("create rc=0 endpoint=127.0.0.1:7801\n"), std::string::npos);
    ASSERT_NE(guest.cmd("ojoin L1 127.0.0.1:7802").find("join rc=0\n"), std::string::npos);
    for (LanPlayer* p : {&host, &guest}) {
      // Room ops answer later: ready is for players already in the room.
      ASSERT_NE(p->until("inlobby", "inlobby 1").find("inlobby 1\n"), std::string::npos);
      const std::string r = p->cmd("ready");
      EXPECT_NE(r.find("ready rc=0"), std::string::npos) << r << server.log();
    }
    ASSERT_NE(host.until("allready", "allready 1").find("allready 1\n"), std::string::npos);
    ASSERT_NE(host.cmd("start").find("start rc=0\n"), std::string::npos);
    const std::string h = host.until("launch", "launch valid=1"), g = guest.until("launch", "launch valid=1");
    rec[0] = lan_launch_fields(h);
    rec[1] = lan_launch_fields(g);
    ASSERT_FALSE(rec[0].empty() || rec[1].empty()) << h << g << server.log();
    EXPECT_EQ(lan_launch_fields(host.cmd("launch")), rec[0]);  // asked twice, the same record
    EXPECT_EQ(host.quit(), 0);
    EXPECT_EQ(guest.quit(), 0);
  }
  EXPECT_EQ(rec[0]["slot"], "0");
  EXPECT_EQ(rec[1]["slot"], "1");
  EXPECT_EQ(rec[0]["bind"], "127.0.0.1:7801");
  EXPECT_EQ(rec[1]["peer"], "127.0.0.1:7801");
  for (const char* k : {"session", "delay", "prediction", "rollback", "bios", "players", "mask", "seats"})
    EXPECT_EQ(rec[0][k], rec[1][k]) << k;
  EXPECT_EQ(rec[0]["session"], "101");
  play_same_match(ns, rec);
}

#endif  // TW_PRODUCT_DIR

}  // namespace
