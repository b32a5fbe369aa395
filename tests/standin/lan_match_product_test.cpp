// A LAN match from the lobby to the game: two players in separate program
// folders meet in a LAN lobby through the launcher's netplay table (in a
// network namespace of the test's own, so the lobby's port is theirs alone),
// the host starts, and the two launch records start two demo products that
// play the same match on the namespace's loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lan_player.h"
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

TEST(LanMatchProduct, LobbyRecordsStartTheSameMatch) {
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

#endif  // TW_PRODUCT_DIR

}  // namespace
