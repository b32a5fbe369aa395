// The LAN lobby end to end over a real network: players are separate
// processes from separate program folders, driving the launcher's netplay
// table; the host lives in one network namespace, the guests in another,
// joined by a veth pair on 10.77.0.0/24 that the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::ChildProcess;
using tw_test::NetNamespace;
namespace fs = std::filesystem;

// One player: its program folder, its process and its command counter.
class Player {
 public:
  bool start(const NetNamespace& ns, const char* name) {
    const fs::path prog = dir_ / "lan_table_client";
    fs::create_symlink(fs::path(TARNWHEEL_BINARY_DIR) / "lan_table_client", prog);
    std::vector<std::string> argv = ns.exec_prefix();
    argv.insert(argv.end(), {prog.string(), "120"});
    if (!proc_.start(argv, {{"HOME", (dir_ / "home").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}})) return false;
    return cmd(std::string("name ") + name).empty();
  }
  // Runs one command; its answer lines (empty when it gave none or timed out).
  std::string cmd(const std::string& c, int timeout_ms = 8000) {
    const int n = ++count_;
    const size_t from = proc_.out().size();
    std::ofstream(dir_ / "commands", std::ios::app) << n << ' ' << c << '\n';
    if (!proc_.wait_for_output("done " + std::to_string(n) + "\n", timeout_ms)) return "(timed out)";
    std::string out = proc_.out().substr(from);
    return out.substr(0, out.find("done " + std::to_string(n) + "\n"));
  }
  // Repeats a command until its answer holds `want` (about 5 s at most).
  std::string until(const std::string& c, const std::string& want) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = cmd(c);
      if (got.find(want) != std::string::npos) return got;
      usleep(50000);
    }
    return got;
  }
  bool has_state_file() const { return fs::exists(dir_ / "netplay_lan_lobby.txt"); }
  std::string err() const { return proc_.err(); }

 private:
  tw_test::TempDir dir_;
  ChildProcess proc_;
  int count_ = 0;
};

bool address(NetNamespace& ns, const std::string& dev, const std::string& cidr) {
  return ns.ip({"addr", "add", cidr, "dev", dev}) == 0 && ns.ip({"link", "set", dev, "up"}) == 0 &&
         ns.ip({"route", "add", "default", "dev", dev}) == 0;
}

// The key=value fields of a "launch" line.
std::map<std::string, std::string> fields(const std::string& answer) {
  std::map<std::string, std::string> f;
  const size_t at = answer.find("launch ");
  if (at == std::string::npos) return f;
  std::istringstream in(answer.substr(at + 7, answer.find('\n', at) - at - 7));
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

TEST(LanLobbyNetns, BrowseJoinActionsAndStart) {
  NetNamespace a("tw_lanhA"), b("tw_lanhB");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.add_veth("lanhA", "lanhB"));
  ASSERT_EQ(a.ip({"link", "set", "lanhB", "netns", b.name()}), 0);
  ASSERT_TRUE(address(a, "lanhA", "10.77.0.1/24"));
  ASSERT_TRUE(address(b, "lanhB", "10.77.0.2/24"));

  Player host, guest, third;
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
  const auto h = fields(host.until("launch", "launch valid=1"));
  const auto g = fields(guest.until("launch", "launch valid=1"));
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
  EXPECT_EQ(fields(guest.cmd("launch")), g);
}

}  // namespace
