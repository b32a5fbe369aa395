// Two demo products on 127.0.0.1 playing one match in delay-based lockstep,
// headless: they finish with the same machine, also over a lossy, slow link,
// a peer that dies ends the other one quickly, and machines that diverge
// end the match on both.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/standin/product_pair.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

class NetplayProduct : public product_pair::Peers {
 protected:
  NetplayProduct() : Peers(2) {}

  bool start(int i, int frames, const product_pair::Env& extra = {}, bool in_own_folder = false) {
    return start_peer(i, frames, extra, in_own_folder);
  }

  // The machine digests the probe logged at each vblank ("tick" or "core").
  std::vector<std::string> ticks(int i, const char* kind = "tick ") { return lines(i, kind); }

  // The demo's status words from a peer's report.
  std::string status_words(int i) {
    std::istringstream lines(read_text(prog_[i] / "report.txt"));
    std::string line, out;
    while (std::getline(lines, line))
      if (line.rfind("status", 0) == 0) out += line + "\n";
    return out;
  }

  // Whichever peer reaches the last frame first ends the match (its goodbye
  // ends the other a tick or two short): both end 0, and every frame both
  // ran is the same machine.
  // Each peer's pad follows its own script of the netplay tick, put into the
  // sample it stages: both machines see both players' inputs.
  void play_and_compare(std::vector<std::pair<std::string, std::string>> extra) {
    extra.push_back({"TW_PROBE_NET_PADS", "1"});
    ASSERT_TRUE(start(0, 900, extra));
    ASSERT_TRUE(start(1, 900, extra));
    int rc[2];
    for (int i = 0; i < 2; i++) rc[i] = peer_[i].wait(120000);
    for (int i = 0; i < 2; i++) EXPECT_EQ(rc[i], 0) << "peer " << i << "\n" << peer_[i].out() << peer_[i].err();
    ASSERT_TRUE(rc[0] == 0 && rc[1] == 0);
    const auto a = ticks(0), b = ticks(1);
    const size_t n = std::min(a.size(), b.size());
    EXPECT_GE(n, 890u);
    for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "frame " << k;
    const auto ca = ticks(0, "core "), cb = ticks(1, "core ");
    EXPECT_GE(std::min(ca.size(), cb.size()), 890u);
    for (size_t k = 0; k < std::min(ca.size(), cb.size()); k++) ASSERT_EQ(ca[k], cb[k]) << "core digest " << k;
    // Both reports are written at the same last frame only when neither
    // ended the other first; the status words of any written pair agree.
    if (fs::exists(prog_[0] / "report.txt") && fs::exists(prog_[1] / "report.txt")) {
      EXPECT_FALSE(status_words(0).empty());
      EXPECT_EQ(status_words(0), status_words(1));
    }
    for (int i = 0; i < 2; i++)
      EXPECT_NE(peer_[i].out().find("psx_netplay: started transport=lan slot=" + std::to_string(i)), std::string::npos)
          << peer_[i].out();
  }

};

TEST_F(NetplayProduct, TwoPeersPlayTheSameMatch) { play_and_compare({}); }

TEST_F(NetplayProduct, TwoPeersPlayTheSameMatchOverASlowLossyLink) {
  play_and_compare({{"VNET_SIM_LATENCY_MS", "60"}, {"VNET_SIM_LOSS_PCT", "5"}});
}

TEST_F(NetplayProduct, NetplaySwitchesTheSelfcheckOff) {
  for (int i = 0; i < 2; i++) ASSERT_TRUE(start(i, 120, {{"PSX_RB_SELFCHECK", "1"}}));
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(peer_[i].wait(120000), 0) << peer_[i].err();
    const std::string out = peer_[i].out();
    EXPECT_NE(out.find("tarnwheel: selfcheck enabled "), std::string::npos) << out;
    const size_t off = out.find("tarnwheel: selfcheck off (netplay active)\n");
    EXPECT_NE(off, std::string::npos) << out;
    EXPECT_EQ(out.find("tarnwheel: selfcheck off", off + 1), std::string::npos) << out;
  }
}

// With the session log on, each peer's net_diag.jsonl holds a summary and
// then periodic records, every one JSON; with the pad trace on, a peer logs
// its own staged pad edges, and both log each seat's pad reaching the
// serial port at the same tick.
TEST_F(NetplayProduct, DiagnosticsLineUpBothPeers) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 missing";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TW_PROBE_NET_PADS", "1"}, {"PSX_NET_DIAG", "1"}, {"PSX_NET_DIAG_HZ", "10"}, {"PSX_RB_PAD_TRACE", "1"}};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(start(i, 300, env, true));
  for (int i = 0; i < 2; i++) ASSERT_EQ(peer_[i].wait(120000), 0) << peer_[i].err();
  write_text(dir_ / "check.py",
             "import json,sys\n"
             "recs=[json.loads(l) for l in open(sys.argv[1]).read().splitlines()]\n"
             "assert recs[0]['type']=='summary', recs[0]\n"
             "ticks=[r['sim_tick'] for r in recs[1:]]\n"
             "assert len(ticks)>=2 and ticks==sorted(ticks), ticks\n"
             "print(recs[0]['slot'], recs[0]['transport'], recs[1]['slot'])\n");
  std::set<std::string> sio[2];
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("peer " + std::to_string(i));
    const std::string err = peer_[i].err();
    EXPECT_NE(err.find("psx_netplay: diag writing saves/netplay/net_diag.jsonl (PSX_NET_DIAG_HZ interval 100ms)"),
              std::string::npos)
        << err;
    std::string out;
    EXPECT_EQ(run_program({"python3", (dir_ / "check.py").string(),
                           (prog_[i] / "saves/netplay/net_diag.jsonl").string()},
                          &out),
              0)
        << out;
    EXPECT_EQ(out, std::to_string(i) + " lan " + std::to_string(i) + "\n");
    EXPECT_NE(err.find("tarnwheel: rb pad-trace stage sim="), std::string::npos) << err;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("tarnwheel: rb pad-trace sio sim=");
      if (at == 0) sio[i].insert(line.substr(0, line.find(" apply_n=")));
    }
  }
  EXPECT_FALSE(sio[0].empty());
  EXPECT_EQ(sio[0], sio[1]);
}

TEST_F(NetplayProduct, APeerThatDiesEndsTheOtherQuickly) {
  ASSERT_TRUE(start(0, 100000));
  ASSERT_TRUE(start(1, 100000));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(peer_[i].wait_for_output("lockstep armed", 30000)) << peer_[i].out();
  // Past tick 48, where a silent peer starts to count.
  for (int waited = 0; ticks(0).size() < 60 && waited < 30000; waited += 50) usleep(50000);
  ASSERT_GE(ticks(0).size(), 60u);
  kill(peer_[1].pid(), SIGKILL);
  peer_[1].wait(5000);
  // A match lost to the link is a failure, and says why in one line.
  EXPECT_EQ(peer_[0].wait(2000), 1) << peer_[0].out() << peer_[0].err();
  const std::string err = peer_[0].err(), out = peer_[0].out();
  EXPECT_NE(err.find("tarnwheel: netplay match ended — the peer was silent for 1500 ms\n"), std::string::npos) << err;
  EXPECT_EQ((out + err).find("returning to lobby"), std::string::npos) << out << err;
}

// The peer that reaches its last frame first says goodbye: the other ends 0
// with the line that says so.
TEST_F(NetplayProduct, APeersGoodbyeEndsTheOtherWithALine) {
  ASSERT_TRUE(start(0, 100000));
  // The host waits alone long enough to report its wait while linking.
  for (int waited = 0; peer_[0].err().find(", linking)") == std::string::npos && waited < 30000; waited += 50)
    usleep(50000);
  ASSERT_TRUE(start(1, 120));
  ASSERT_EQ(peer_[1].wait(120000), 0) << peer_[1].out() << peer_[1].err();
  EXPECT_EQ(peer_[0].wait(10000), 0) << peer_[0].out() << peer_[0].err();
  const std::string err = peer_[0].err();
  EXPECT_NE(err.find("tarnwheel: netplay match ended — the peer left\n"), std::string::npos) << err;
  // While linking the wait lines name no stall reason of a running match.
  EXPECT_NE(err.find("stall=linking"), std::string::npos) << err;
  EXPECT_EQ(err.find("stall=ok"), std::string::npos) << err;
}

// Lockstep has no episode to bring a diverged machine back: both peers end
// with the line that names the tick and a failure status.
TEST_F(NetplayProduct, AGuestWhoseMachineDivergesEndsTheMatchOnBoth) {
  ASSERT_TRUE(start(0, 100000));
  ASSERT_TRUE(start(1, 100000, {{"TW_PROBE_NET_POKE", "1f0000:5a@100"}}));
  for (int i = 0; i < 2; i++) EXPECT_EQ(peer_[i].wait(60000), 1) << peer_[i].out() << peer_[i].err();
  ASSERT_EQ(lines(1, "netpoke ").size(), 1u);
  for (int i = 0; i < 2; i++) {
    const std::string err = peer_[i].err();
    EXPECT_NE(err.find("tarnwheel: netplay match ended — the machines diverged at tick 100 (local "), std::string::npos)
        << err;
    EXPECT_EQ(err.find("the peer left"), std::string::npos) << err;
  }
  EXPECT_LT(ticks(0).size(), 200u) << "the match ended at the divergence";
}

#endif  // TW_PRODUCT_DIR

}  // namespace
