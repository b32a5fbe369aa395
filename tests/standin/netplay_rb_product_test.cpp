// Two demo products on 127.0.0.1 in a rollback match, headless. With idle
// pads every guess is right: the snapshot ring is ready, every tick's digest
// is committed and both machines stay equal. Over a slow link with scripted
// presses the remote rows are guessed, the reconciliation reports what it
// promoted and the rewinds it could not open, and episodes undo the wrong
// guesses so that both machines keep the same state tick by tick. With
// the diagnostics on, each peer's session log parses as JSON records and a
// scripted Start press is traced from staging to the pads of both machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/standin/rb_product_pair.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

class RollbackProduct : public rb_product::Pair {};

TEST_F(RollbackProduct, IdlePadsKeepBothMachinesEqual) {
  play(200, {});
  const auto a = lines(0, "core "), b = lines(1, "core ");
  const size_t n = std::min(a.size(), b.size());
  EXPECT_GE(n, 190u);
  for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "core digest " << k;
  for (int i = 0; i < 2; i++) {
    const std::string err = peer_[i].err();
    EXPECT_EQ(first_diverge(err), -1) << err;
    EXPECT_NE(err.find("tarnwheel: rb snap save ok tick=0 "), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb snap tele n=64 "), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb live dig local sim=128 "), std::string::npos) << err;
  }
  // The device digests every 32nd tick agree too.
  const auto live = [](const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("tarnwheel: rb live dig local", 0) == 0) out.push_back(line);
    return out;
  };
  const auto la = live(peer_[0].err()), lb = live(peer_[1].err());
  for (size_t k = 0; k < std::min(la.size(), lb.size()); k++) EXPECT_EQ(la[k], lb[k]);
}

TEST_F(RollbackProduct, AGuessTheLinkMadeWrongIsReportedAndRewound) {
  // The demo decodes its picture at boot: no input is guessed until the
  // lockstep after it has released (about tick 320 on the demo).
  play(600, {{"VNET_SIM_LATENCY_MS", "150"}, {"TW_PROBE_NET_PADS", "1"}});
  const std::string e0 = peer_[0].err(), e1 = peer_[1].err();
  // When the cores' confirmations lag (a loaded machine), that lockstep ends
  // unmatched and holds guessing for 600 ticks more: no guess is made in
  // this run, which is the hold doing its job.
  for (const std::string& err : {e0, e1})
    if (err.find("MAX unmatched; DESYNC hold") != std::string::npos)
      GTEST_SKIP() << "the boot picture's lockstep ended unmatched; guessing stays held";
  for (const std::string& err : {e0, e1}) EXPECT_NE(err.find("rbe: invent sim="), std::string::npos) << err;
  // The peer whose guess went wrong reports it and asks for a rewind,
  // which opens an episode (or is absorbed by the one already open).
  const std::string both = e0 + e1;
  EXPECT_NE(both.find("tarnwheel: rb wire rewind-request "), std::string::npos) << both;
  EXPECT_NE(both.find("episode_open=1"), std::string::npos) << both;
  // The episodes keep the machines together; should a divergence still be
  // reported, both see it at the same tick.
  const long d0 = first_diverge(e0), d1 = first_diverge(e1);
  if (d0 > 0 || d1 > 0) {
    EXPECT_EQ(d0, d1);
    const auto a = last_core(0), b = last_core(1);
    for (const auto& [tick, digest] : a) {
      if (tick >= d0 - 2 || !b.count(tick)) continue;
      ASSERT_EQ(digest, b.at(tick)) << "core digest of tick " << tick;
    }
  }
}

// Over the slow link with scripted presses on both seats the wrong guesses
// are undone: episodes begin, are followed, agree their baselines, replay
// with the sealed inputs, match their POSTs and commit, holding or chaining
// at the tip. The machines never part: the last core digest recorded for
// every tick both peers reached is the same, and no divergence is reported.
// Amid the episodes the host saves slot 3: both take it at the same tick
// and write the same slot file. Later, pads pressed and episodes running,
// the host loads it: both land on it and resume together, and from the
// load on the machines again stay equal tick by tick.
TEST_F(RollbackProduct, EpisodesUndoTheLinksWrongGuesses) {
  play(1200, {{"VNET_SIM_LATENCY_MS", "150"}, {"TW_PROBE_NET_PADS", "1"}},
       {{"TW_PROBE_NET_SAVE", "500:3"}, {"TW_PROBE_NET_LOAD", "800:3"}});
  const std::string e0 = peer_[0].err(), e1 = peer_[1].err();
  // The save: one request on the host, aimed by both at the same tick, the
  // same slot file on both. A peer replaying an episode when the request
  // comes may already stand past that tick; it stages there, and the hash
  // probe gives it the host's file.
  ASSERT_EQ(lines(0, "netsave ").size(), 1u);
  const auto staged = [](const std::string& err, const char* who) {
    const std::string key = std::string("tarnwheel: netplay ") + who + " save slot=3 — staging @ sim=";
    const size_t at = err.find(key);
    if (at == std::string::npos) return std::string();
    const std::string line = err.substr(at + key.size(), err.find('\n', at) - at - key.size());
    const size_t target = line.find("(target=");
    return target == std::string::npos ? line : line.substr(target);
  };
  const std::string hs = staged(e0, "host"), gs = staged(e1, "guest");
  EXPECT_FALSE(hs.empty()) << e0;
  EXPECT_EQ(hs, gs);
  const fs::path h = host_slot(3), g = guest_slot(3);
  ASSERT_FALSE(h.empty()) << e0;
  ASSERT_FALSE(g.empty()) << e1;
  EXPECT_EQ(read_file(h), read_file(g)) << "the two slot files differ";
  // The load: one request on the host; both apply it once, resume together
  // and agree on the first tick of the loaded state.
  ASSERT_EQ(lines(0, "netload ").size(), 1u);
  for (int i = 0; i < 2; i++) {
    const std::string err = peer_[i].err();
    EXPECT_EQ(lines(i, "netloaded ").size(), 1u) << err;
    EXPECT_NE(err.find("tarnwheel: netplay load slot=3 — peer ready, resuming lockstep\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("tarnwheel: rb boot dig0 MISMATCH"), std::string::npos) << err;
    EXPECT_EQ(err.find("stall timeout"), std::string::npos) << err;
  }
  for (const std::string& err : {e0, e1})
    if (err.find("MAX unmatched; DESYNC hold") != std::string::npos)
      GTEST_SKIP() << "the boot picture's lockstep ended unmatched; guessing stays held";
  for (const std::string& err : {e0, e1}) EXPECT_NE(err.find("rbe: invent sim="), std::string::npos) << err;
  // Either side may lead; the other follows the same epoch.
  const std::string both = e0 + e1;
  EXPECT_NE(both.find("tarnwheel: rb begin epoch="), std::string::npos) << both;
  EXPECT_NE(both.find("tarnwheel: rb follow epoch="), std::string::npos) << both;
  for (const std::string& err : {e0, e1}) {
    EXPECT_NE(err.find("tarnwheel: rb baseline sent load="), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb replay "), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb post sent tip="), std::string::npos) << err;
    EXPECT_NE(err.find("tarnwheel: rb episode commit through="), std::string::npos) << err;
    EXPECT_EQ(err.find("baseline core mismatch"), std::string::npos) << err;
    EXPECT_EQ(err.find("post core diverge"), std::string::npos) << err;
    EXPECT_EQ(first_diverge(err), -1) << err;
  }
  // A replayed tick records its digest again: the last one of each tick is
  // the machine kept, and both peers kept the same one, before the load and
  // after it. Each leg may end inside an episode, the run's end or the load
  // (which replaces the machine the episode would have mended: seen as a
  // wrong guess at tick 686 left in the record when the load came during
  // the episode that undid it), so the final ticks within an episode's
  // reach (64) of each leg are not compared.
  const auto a = core_legs(0), b = core_legs(1);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  size_t common = 0, after_load = 0;
  for (size_t leg = 0; leg < 2; leg++) {
    long last = -1;
    for (const auto& entry : a[leg])
      if (b[leg].count(entry.first)) last = entry.first;
    for (const auto& [tick, digest] : a[leg]) {
      const auto it = b[leg].find(tick);
      if (it == b[leg].end() || tick > last - 64) continue;
      (leg == 0 ? common : after_load)++;
      ASSERT_EQ(digest, it->second) << "core digest of tick " << tick << (leg ? " after the load" : "");
    }
  }
  // The load comes at frame 800: tick 610 to 690 in the runs seen, as the
  // episodes hold the run, so some 540 to 620 ticks before it are compared.
  EXPECT_GE(common, 450u);
  EXPECT_GE(after_load, 150u);
  // Episodes still undo wrong guesses on the loaded state.
  for (const std::string& err : {e0, e1}) {
    const size_t resumed = err.find("tarnwheel: netplay load slot=3 — peer ready, resuming lockstep");
    EXPECT_NE(err.find("tarnwheel: rb episode commit through=", resumed), std::string::npos) << err;
  }
  const size_t episodes = count_lines(e0, "tarnwheel: rb begin epoch=") + count_lines(e1, "tarnwheel: rb begin epoch=");
  std::printf("episodes=%zu commits=%zu/%zu replayed_ticks=%zu/%zu holds=%zu/%zu chains=%zu/%zu ticks=%zu\n",
              episodes, count_lines(e0, "tarnwheel: rb episode commit through="),
              count_lines(e1, "tarnwheel: rb episode commit through="), count_lines(e0, "tarnwheel: rb finish_frame sim="),
              count_lines(e1, "tarnwheel: rb finish_frame sim="), count_lines(e0, "tarnwheel: rb tip-hold through="),
              count_lines(e1, "tarnwheel: rb tip-hold through="), count_lines(e0, "tarnwheel: rb ownership chain tip="),
              count_lines(e1, "tarnwheel: rb ownership chain tip="), common + after_load);
}

// On loopback without the link simulator the peers still guess (a peer's
// input can be a frame late) and episodes undo those guesses; the machines
// stay equal tick by tick. The time from an episode's BEGIN to its commit is
// printed for both peers (a figure, not a bar).
TEST_F(RollbackProduct, OnLoopbackEpisodesCommitAndBothStayEqual) {
  play(1200, {{"TW_PROBE_NET_PADS", "1"}});
  const std::string e0 = peer_[0].err(), e1 = peer_[1].err();
  for (const std::string& err : {e0, e1}) EXPECT_EQ(first_diverge(err), -1) << err;
  const auto a = last_core(0), b = last_core(1);
  long last = -1;
  for (const auto& entry : a)
    if (b.count(entry.first)) last = entry.first;
  size_t common = 0;
  for (const auto& [tick, digest] : a) {
    const auto it = b.find(tick);
    if (it == b.end() || tick > last - 64) continue;
    common++;
    ASSERT_EQ(digest, it->second) << "core digest of tick " << tick;
  }
  // The load comes at frame 800: tick 610 to 690 in the runs seen, as the
  // episodes hold the run, so some 540 to 620 ticks before it are compared.
  EXPECT_GE(common, 450u);
  std::vector<double> all, led;
  for (int i = 0; i < 2; i++) {
    const auto one = begin_to_commit_ms(i), mine = begin_to_commit_ms(i, true);
    // A commit ends an episode at its tip-hold or, where the episode hands
    // its tip straight on to the next one, at an ownership chain hop.
    const std::string err = peer_[i].err();
    size_t hops = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.find("tarnwheel: rb ownership chain tip=") != std::string::npos && line.find(" frontier=") != std::string::npos)
        hops++;
    EXPECT_EQ(one.size(), count_lines(err, "tarnwheel: rb episode commit through=") + hops)
        << "every commit is timed from its begin";
    all.insert(all.end(), one.begin(), one.end());
    led.insert(led.end(), mine.begin(), mine.end());
  }
  const auto figures = [](std::vector<double> v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "n=%zu median=%.1f max=%.1f", v.size(), v[v.size() / 2], v.back());
    return std::string(out);
  };
  std::printf("begin_to_commit_ms all: %s; begun by the committing peer: %s\n", figures(all).c_str(),
              figures(led).c_str());
}

// The tick of the first pad-trace sio line of seat 0 pressing Start, or -1.
long first_start_sio(const std::string& err) {
  const std::string key = "tarnwheel: rb pad-trace sio sim=";
  for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
    const size_t eol = err.find('\n', at);
    const std::string line = err.substr(at, eol - at);
    if (line.find(" slot=0 ") != std::string::npos && line.find("START\xE2\x86\x93") != std::string::npos)
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

TEST_F(RollbackProduct, DiagnosticsLogTheMatchAndTraceAStartPress) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 missing";
  play(200, {{"PSX_NET_DIAG", "1"}, {"PSX_NET_DIAG_HZ", "30"}, {"PSX_RB_PAD_TRACE", "1"}, {"TW_PROBE_NET_START", "60"}});
  const char* script =
      "import json,sys\n"
      "recs=[json.loads(l) for l in open(sys.argv[1]).read().splitlines()]\n"
      "print(len(recs))\n"
      "print(','.join(recs[0].keys()))\n"
      "print(recs[0]['type'],recs[0]['slot'],recs[0]['transport'])\n"
      "print(all(','.join(r.keys())==','.join(recs[1].keys()) for r in recs[1:]))\n"
      "print(','.join(recs[1].keys()))\n"
      "print(max(r['sim_tick'] for r in recs[1:]) > 0)\n";
  write_text(dir_.path() / "check.py", script);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const fs::path log = prog_[i] / "saves/netplay/net_diag.jsonl";
    ASSERT_TRUE(fs::exists(log)) << peer_[i].err();
    std::string out;
    ASSERT_EQ(run_program({"python3", (dir_.path() / "check.py").string(), log.string()}, &out), 0) << out;
    std::istringstream in(out);
    std::string count, summary_keys, head, same, periodic_keys, moved;
    std::getline(in, count);
    std::getline(in, summary_keys);
    std::getline(in, head);
    std::getline(in, same);
    std::getline(in, periodic_keys);
    std::getline(in, moved);
    EXPECT_GE(std::stoi(count), 3) << out;
    EXPECT_EQ(summary_keys,
              "type,t_ms,match,lobby_server,lobby_id,is_host,slot,session_id,input_delay,force_input_relay,transport,"
              "bind,peer,turn_configured,stun_host,stun_port,turn_host,turn_port,ice_state,ice_path,ice_nat,ice_local,"
              "ice_remote");
    EXPECT_EQ(head, "summary " + std::to_string(i) + " lan");
    EXPECT_EQ(same, "True") << out;
    EXPECT_EQ(periodic_keys,
              "t_ms,slot,transport,ice_state,ice_path,ice_nat,turn,ice_local,ice_remote,running,sim_tick,"
              "frames_finished,delay,stall,stall_ms,stall_max_ms,stall_streaks,consec_stalls,admit_ok,remote_lead,"
              "remote_wire,peer_rx_age_ms,peer_gone,desync,desync_tick,state_busy,state_op,pkts_rx,input_sends,forged_dropped");
    EXPECT_EQ(moved, "True") << out;
  }
  // The press is staged on the pressing peer only, and reaches seat 0's pad
  // at the same tick on both machines.
  const std::string e0 = peer_[0].err(), e1 = peer_[1].err();
  EXPECT_NE(e0.find("tarnwheel: rb pad-trace stage sim=60 buttons=ffff\xE2\x86\x92"
                    "fff7 latch=new START\xE2\x86\x93"),
            std::string::npos)
      << e0;
  EXPECT_EQ(e1.find("tarnwheel: rb pad-trace stage sim=60 "), std::string::npos) << e1;
  const long s0 = first_start_sio(e0), s1 = first_start_sio(e1);
  EXPECT_GE(s0, 60) << e0;
  EXPECT_EQ(s0, s1) << e1;
}

#endif  // TW_PRODUCT_DIR

}  // namespace
