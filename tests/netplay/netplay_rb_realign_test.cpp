// Recovery from failed rollback episodes, on the two-core harness with the
// scripted clock: extending an open episode (refusals, the span cap that
// ends the hold, the deferred re-replay and its commit clamp, the keep-live
// shortcut, the abandon after a peer COMMIT) and aborting with a realign
// (fork storms, divergence storms, a peer ABORT below the watermark, a
// realign that has nothing to load).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"
#include "tests/netplay/netplay_rb_harness.h"

using namespace rb_harness;

namespace {

class RbRealign : public RbEpisode {
 protected:
  void SetUp() override {
    RbEpisode::SetUp();
    g.realign_real = true;
  }
  void restart() {
    restart_core();
    g.sent_sync.clear();
  }
  // A local episode for seat 1 at live tick `live`, loading at `load` when
  // given (the ring holds it); returns its epoch.
  uint32_t lead(uint32_t mismatch, uint32_t live, uint32_t load = 0) {
    vnet_session_set_sim_tick(session_, live);
    g_rbc.rewind_cooldown_until = 0;
    if (load) rb_set_peer_ahead_force_load(load);
    int rc = 0;
    const std::string log = begin(mismatch, 1, &rc);
    EXPECT_EQ(rc, 1) << log;
    g.sent_sync.clear();
    return vnet_rb_get_epoch_id(g_rbc.rb);
  }
  // The running episode, verified and holding at its tip.
  uint32_t hold_at_tip() {
    VNetRollback* rb = g_rbc.rb;
    vnet_rb_set_phase(rb, VNET_RB_VERIFY);
    const uint32_t tip = vnet_rb_get_target_tick(rb);
    CaptureStderr();
    enter_tip_hold(tip);
    GetCapturedStderr();
    EXPECT_EQ(psx_netplay_rb_tip_holding(), 1);
    return tip;
  }
  std::string run(const std::function<void()>& f) {
    CaptureStderr();
    f();
    return GetCapturedStderr();
  }
  std::vector<Sync> sent(uint8_t kind) const {
    std::vector<Sync> v;
    for (const Sync& m : g.sent_sync)
      if (m.kind == kind) v.push_back(m);
    return v;
  }
  uint32_t phase() const { return vnet_rb_get_phase(g_rbc.rb); }
  CPUState cpu_{};
};

// ---- Tip extend

TEST_F(RbRealign, ExtensionsBelowTheLoadOrForAnotherSeatAreRefused) {
  struct Case {
    const char* what;
    uint32_t mismatch;
    int seat;
    int rc;
  };
  // Episode: mismatch 100 for seat 1, load 96, target 102, live 100.
  const Case cases[] = {
      {"below the load tick", 95, 1, 0},
      {"a second corrected seat", 101, 0, 0},
      {"the same seat at the load tick", 96, 1, 1},
      {"seat unknown", 101, -1, 1},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    lead(100, 100);
    ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 96u);
    const uint32_t target = vnet_rb_get_target_tick(g_rbc.rb);
    int rc = -1;
    const std::string log = run([&] { rc = psx_netplay_rb_tip_extend(k.mismatch, k.seat); });
    EXPECT_EQ(rc, k.rc) << k.what << log;
    EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), target) << k.what;
    if (!k.rc) {
      EXPECT_EQ(log, "") << k.what;
      EXPECT_TRUE(g.sent_sync.empty()) << k.what;
    }
  }
  // Nothing to extend without an episode.
  restart();
  EXPECT_EQ(psx_netplay_rb_tip_extend(100, 1), 0);
}

TEST_F(RbRealign, ARaiseBeyondTheSealSpanEndsTheHold) {
  struct Case {
    uint32_t past_base;  // the correction's tick past the seal base
    bool ends;
  };
  // Within the 64-tick window the hold absorbs the raise; one beyond it the
  // hold commits at its tip.
  const Case cases[] = {{63, false}, {64, true}};
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    lead(100, 100);
    const uint32_t tip = hold_at_tip();
    const uint32_t epoch = vnet_rb_get_epoch_id(g_rbc.rb);
    const uint32_t base = vnet_rb_get_seal_base_tick(g_rbc.rb);
    int rc = -1;
    const std::string log = run([&] { rc = psx_netplay_rb_tip_extend(base + k.past_base, 1); });
    if (!k.ends) {
      EXPECT_EQ(rc, 1) << log;
      EXPECT_EQ(psx_netplay_rb_tip_holding(), 1);
      EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), base + k.past_base);
      continue;
    }
    EXPECT_EQ(rc, 0) << log;
    EXPECT_NE(log.find("tarnwheel: rb tip-extend SPAN CAP epoch=" + std::to_string(epoch) + " " + std::to_string(tip) +
                       "→" + std::to_string(base + 64) + " (seal span would exceed 64) — tip-hold commit\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tarnwheel: rb episode commit through=" + std::to_string(tip) + " (tip-hold)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(psx_netplay_rb_tip_holding(), 0);
    EXPECT_FALSE(vnet_rb_is_active(g_rbc.rb));
  }
}

TEST_F(RbRealign, ADeferredReReplayClampsTheCommitOrRestartsTheReplay) {
  struct Case {
    const char* what;
    bool flush;  // the hold's commit step (else a plain finalize)
  };
  const Case cases[] = {{"finalize clamps to the base", false}, {"the commit step flushes", true}};
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    lead(100, 100);
    const uint32_t tip = hold_at_tip();
    // Live two ticks past the tip; a correction inside the episode.
    vnet_session_set_sim_tick(session_, tip + 2);
    int rc = -1;
    std::string log = run([&] { rc = psx_netplay_rb_tip_extend(tip - 1, 1); });
    ASSERT_EQ(rc, 1) << log;
    EXPECT_NE(log.find("tarnwheel: rb tip-extend rereplay DEFER epoch="), std::string::npos) << log;
    EXPECT_NE(log.find(" mismatch=" + std::to_string(tip - 1) + " from=" + std::to_string(tip) + " tip=" +
                       std::to_string(tip + 2) + " slot=1 coalesce_n=1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(psx_netplay_rb_tip_hold_rereplay_pending(), 1);
    EXPECT_EQ(psx_netplay_rb_tip_hold_rereplay_from(), tip);
    EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), tip + 2);
    if (!k.flush) {
      log = run([] { finalize_tip_hold(); });
      EXPECT_NE(log.find("tarnwheel: rb tip-hold commit clamp " + std::to_string(tip + 2) + "→" + std::to_string(tip) +
                         " (deferred extension dropped)\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("tarnwheel: rb episode commit through=" + std::to_string(tip) + " (tip-hold)\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(g_rbc.agreed_through, tip);
      continue;
    }
    log = run([] { rb_tip_hold_commit(); });
    EXPECT_NE(log.find("tarnwheel: rb tip-hold deferred rereplay flush from=" + std::to_string(tip) + " first_bad="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("episode commit"), std::string::npos) << log;
    EXPECT_EQ(phase(), uint32_t(VNET_RB_REPLAY)) << k.what;
    EXPECT_EQ(psx_netplay_rb_tip_hold_rereplay_pending(), 0);
    EXPECT_EQ(g_rbc.tip_extend_from_tick, tip);
    const std::vector<Sync> begins = sent(1);
    ASSERT_FALSE(begins.empty());
    EXPECT_EQ(begins.back().flags & 2u, 2u) << "a re-replay BEGIN";
  }
}

TEST_F(RbRealign, KeepLiveOnlyWhenTheLiveStateIsTheAuditedOne) {
  struct Case {
    const char* what;
    uint32_t audit_tick_off;  // the audit's tick relative to the asked one
    uint32_t core_xor;        // the audited digest differs by this
    uint32_t sim_off;         // the live tick relative to the asked one
    int rc;
  };
  const Case cases[] = {
      {"equal digest, live one past", 0, 0, 1, 1},
      {"equal digest, parked at the tick", 0, 0, 0, 1},
      {"the audit differs", 0, 1, 1, 0},
      {"the audit is of another tick", 1, 0, 1, 0},
      {"the live run is further on", 0, 0, 2, 0},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    lead(100, 100);
    cpu_ptr_ = &cpu_;
    vnet_rb_set_phase(g_rbc.rb, VNET_RB_VERIFY);
    const uint32_t t = 99;
    g_rbc.audit_valid = 1;
    g_rbc.audit_sim = t + k.audit_tick_off;
    g_rbc.audit_core = netplay_core_digest(&cpu_) ^ k.core_xor;
    g_rbc.needs_advance = 0;
    g_rbc.pending_load_valid = 1;
    vnet_session_set_sim_tick(session_, t + k.sim_off);
    int rc = -1;
    const std::string log = run([&] { rc = psx_netplay_rb_tip_extend_keep_live(t); });
    EXPECT_EQ(rc, k.rc) << k.what << log;
    if (k.rc) {
      EXPECT_NE(log.find("tarnwheel: rb tip-extend KEEP-LIVE tick=99 core="), std::string::npos) << log;
      EXPECT_EQ(g_rbc.pending_load_valid, 0) << k.what;
      EXPECT_EQ(g_rbc.episode_snap_applied, 1) << k.what;
      EXPECT_EQ(phase(), uint32_t(VNET_RB_REPLAY)) << k.what;
    } else {
      EXPECT_EQ(log, "") << k.what;
      EXPECT_EQ(g_rbc.pending_load_valid, 1) << k.what;
      EXPECT_EQ(phase(), uint32_t(VNET_RB_VERIFY)) << k.what;
    }
  }
}

TEST_F(RbRealign, APeerCommitEndsAnExtensionOrTheHold) {
  struct Case {
    const char* what;
    bool hold;            // in the tip hold (else replaying an extension)
    uint32_t from;        // the extension base (0 none)
    int64_t commit_off;   // the peer's COMMIT tick relative to the tip
    bool same_epoch;
    const char* line;     // expected, null: nothing happens
    bool realign;
  };
  const Case cases[] = {
      {"replay, peer committed at the extension base", false, 1, 0, true,
       "tarnwheel: rb tip-extend ABANDON — peer COMMIT epoch=", true},
      {"replay without an extension", false, 0, 0, true, nullptr, false},
      {"replay, a COMMIT of another epoch", false, 1, 0, false, nullptr, false},
      {"hold without an extension, commit at the tip", true, 0, 0, true,
       "tarnwheel: rb tip-hold peer COMMIT epoch=", false},
      {"hold without an extension, commit below the tip", true, 0, -2, true, nullptr, false},
      {"hold with an extension, commit below the tip", true, 1, -2, true,
       "tarnwheel: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=", false},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    lead(100, 100);
    uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
    if (k.hold) tip = hold_at_tip();
    else vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
    // The extension started at the load snapshot (96), which the ring holds.
    const uint32_t base = k.from ? vnet_rb_get_load_tick(g_rbc.rb) : 0;
    g_rbc.tip_extend_from_tick = base;
    const uint32_t C = k.from && !k.hold ? base : uint32_t(int64_t(tip) + k.commit_off);
    const uint32_t epoch = vnet_rb_get_epoch_id(g_rbc.rb) + (k.same_epoch ? 0 : 8);
    g.in_sync.push_back({epoch, 0, C, 0, 1, 3, 0});
    const std::string log = pump();
    if (!k.line) {
      EXPECT_EQ(log.find("ABANDON"), std::string::npos) << k.what << log;
      EXPECT_EQ(log.find("finalize"), std::string::npos) << k.what << log;
      EXPECT_TRUE(vnet_rb_is_active(g_rbc.rb)) << k.what;
      continue;
    }
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    EXPECT_FALSE(vnet_rb_is_active(g_rbc.rb)) << k.what << log;
    if (k.realign) {
      // Committed where the peer did: the watermark, an ABORT telling the
      // peer to realign there (class 0) and the live run going back to it.
      EXPECT_EQ(g_rbc.agreed_through, C) << k.what;
      const std::vector<Sync> aborts = sent(2);
      ASSERT_FALSE(aborts.empty()) << k.what;
      EXPECT_EQ(aborts[0].a, 0u);
      EXPECT_EQ(aborts[0].b, C);
      EXPECT_NE(log.find("tarnwheel: rb realign queued tick=" + std::to_string(C) + " → sim=" + std::to_string(C + 1) +
                         " pin=0 (tip-extend abandon)\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("tarnwheel: rb rewind cooldown cleared (tip-extend abandon)\n"), std::string::npos) << log;
    } else if (k.from) {
      // The hold commits at the deferred base.
      EXPECT_NE(log.find("tarnwheel: rb episode commit through=" + std::to_string(base) + " (tip-hold)\n"),
                std::string::npos)
          << k.what << log;
    }
  }
}

// The leader extended the episode this side follows: its BEGIN of the same
// epoch and load raises the target, maybe asking for a re-replay. The
// follower's episode follows, and records where the extension started, as
// the leader's does (a peer COMMIT below it then ends the extension).
TEST_F(RbRealign, TheFollowerTakesTheLeadersExtension) {
  enum Where { kVerify, kReplay, kHold };
  struct Case {
    const char* what;
    Where where;
    uint32_t mismatch, load, target;
    uint8_t flags;
    uint32_t after_target, from;  // the target and extension base afterwards
    uint32_t after_phase;
    const char* line;  // null: ignored
  };
  // Followed: epoch 41, mismatch 100, load 96, target 102, live 100.
  const Case cases[] = {
      {"verify, raised without a re-replay", kVerify, 103, 96, 106, 0, 106, 102, VNET_RB_REPLAY,
       "tarnwheel: rb tip-extend FOLLOW Verify→Replay epoch=41 102→106 first=103 (no snap)\n"},
      {"replay, raised with a re-replay from 101", kReplay, 101, 96, 106, 2, 106, 100, VNET_RB_REPLAY,
       "tarnwheel: rb tip-extend FOLLOW rereplay epoch=41 102→106 prefer_plus=101 (phase=3)\n"},
      {"holding, raised with a re-replay: deferred", kHold, 101, 96, 106, 2, 106, 0, VNET_RB_TIP_HOLD,
       "tarnwheel: rb tip-extend FOLLOW rereplay DEFER epoch=41 from=102 tip=106 slot=1\n"},
      {"a lower target is ignored", kReplay, 101, 96, 101, 2, 102, 0, VNET_RB_REPLAY, nullptr},
      {"another load is a repeat", kReplay, 101, 80, 106, 2, 102, 0, VNET_RB_REPLAY, nullptr},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    const uint32_t epoch = 41;
    g.in_sync.push_back({epoch, 100, 96, 102, 1, 1, 0});
    g.in_rows.push_back({epoch, 96, 102, 1, 0, 7});
    std::string log = pump();
    ASSERT_TRUE(vnet_rb_is_from_peer_notify(g_rbc.rb)) << k.what << log;
    if (k.where == kHold) hold_at_tip();
    else vnet_rb_set_phase(g_rbc.rb, k.where == kVerify ? VNET_RB_VERIFY : VNET_RB_REPLAY);
    g.in_sync.push_back({epoch, k.mismatch, k.load, k.target, 1, 1, k.flags});
    log = pump();
    EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), k.after_target) << k.what << log;
    EXPECT_EQ(phase(), k.after_phase) << k.what << log;
    if (!k.line) {
      EXPECT_EQ(log.find("tip-extend FOLLOW"), std::string::npos) << k.what << log;
      EXPECT_EQ(g_rbc.tip_extend_from_tick, 0u) << k.what;
      continue;
    }
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    if (k.where == kHold) {
      EXPECT_EQ(psx_netplay_rb_tip_hold_rereplay_pending(), 1) << k.what;
      EXPECT_EQ(psx_netplay_rb_tip_hold_rereplay_from(), 102u) << k.what;
    } else {
      EXPECT_EQ(g_rbc.tip_extend_from_tick, k.from) << k.what << log;
    }
    // A follower tells the leader nothing of it.
    EXPECT_TRUE(sent(1).empty()) << k.what;
  }
}

// ---- Abort and realign

TEST_F(RbRealign, TheFourthBaselineMismatchAtOneForkIsUnrecoverable) {
  const char* reason = "baseline core mismatch local=00000001 peer=00000002";
  for (int round = 1; round <= 4; round++) {
    snaps_every_16(320);
    g_rbc.pending_load_valid = g_rbc.live_realign_pending = 0;
    // The peer keeps asking for the same load (96).
    const uint32_t epoch = lead(110, 120, 96);
    ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 96u) << round;
    const std::string log = run([&] { abort_episode_realign(reason); });
    EXPECT_FALSE(vnet_rb_is_active(g_rbc.rb)) << round;
    EXPECT_EQ(g_rbc.bl_fork_cap, 96u) << round;
    const std::vector<Sync> aborts = sent(2);
    ASSERT_EQ(aborts.size(), 3u) << round << log;
    EXPECT_EQ(aborts[0].epoch, epoch);
    if (round < 4) {
      EXPECT_NE(log.find("tarnwheel: rb realign tip below fork cap 96 → 80\n"), std::string::npos) << round << log;
      EXPECT_NE(log.find("tarnwheel: rb realign queued tick=80 → sim=81 pin=0 (" + std::string(reason) + ")\n"),
                std::string::npos)
          << round << log;
      EXPECT_EQ(aborts[0].b, 80u) << round;
      EXPECT_EQ(aborts[0].a, round == 1 ? 1u : 2u) << round;
      EXPECT_EQ(g_rbc.pending_load_tick, 80u);
      continue;
    }
    EXPECT_NE(log.find("tarnwheel: rb DESYNC — unrecoverable fork at tick=96 (4 consecutive baseline mismatches: " +
                       std::string(reason) + ") — keep-live, cooldown 600 ticks\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(aborts[0].a, 2u);
    EXPECT_EQ(aborts[0].b, 0u);
    EXPECT_EQ(log.find("realign queued"), std::string::npos) << log;
    EXPECT_EQ(g_rbc.rewind_cooldown_until, 720u);
    EXPECT_NE(log.find("tarnwheel: rb rewind cooldown until sim=720 (DESYNC fork storm (live=120 streak=4 class=2))\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(RbRealign, ASecondReSimulationDivergenceAtOneTickIsAStorm) {
  const char* reason = "resim core diverge sim=110 local=00000001 peer=00000002";
  for (int round = 1; round <= 2; round++) {
    snaps_every_16(320);
    g_rbc.pending_load_valid = g_rbc.live_realign_pending = 0;
    lead(110, 120, 96);
    const std::string log = run([&] { abort_episode_realign(reason); });
    EXPECT_FALSE(vnet_rb_is_active(g_rbc.rb)) << round;
    const std::vector<Sync> aborts = sent(2);
    ASSERT_FALSE(aborts.empty()) << round;
    if (round == 1) {
      EXPECT_NE(log.find("tarnwheel: rb fork cap — next load must be < 96 (resim diverge there)\n"), std::string::npos)
          << log;
      EXPECT_EQ(aborts[0].a, 1u);
      EXPECT_EQ(aborts[0].b, 80u);
      EXPECT_EQ(g_rbc.fmv_platform_nondet, 0);
      continue;
    }
    EXPECT_NE(log.find("tarnwheel: rb DESYNC — resim diverge storm sim=110 (2× same tick; matched baseline "
                       "nondeterminism) — keep-live KF stream, cooldown 600 ticks\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(aborts[0].a, 2u);
    EXPECT_EQ(aborts[0].b, 0u);
    EXPECT_EQ(g_rbc.fmv_platform_nondet, 1);
    EXPECT_EQ(g_rbc.bl_fork_cap, 0u) << "the cap at the load tick is dropped";
    EXPECT_EQ(g_rbc.rewind_cooldown_until, 720u);
    // The live run goes back to the load tick, which the ring holds.
    EXPECT_NE(log.find("tarnwheel: rb realign queued tick=96 → sim=97 pin=0 (resim storm keep pin)\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(RbRealign, APeerAbortRealignTick) {
  struct Case {
    const char* what;
    uint32_t agreed;   // 0: no watermark
    uint32_t through;  // the peer's realign tick
    int applied;
    uint32_t live, cap;
    int rc;
    uint32_t snap;     // realigned to
    const char* line;
  };
  const Case cases[] = {
      {"below our watermark: rolled back", 200, 150, 0, 250, 0, 1, 144,
       "tarnwheel: rb peer abort realign honor 150 (snap=144, agreed was 200 — unilateral tip rolled back)\n"},
      {"our snapshot was applied: follow", 0, 150, 1, 250, 0, 1, 144,
       "tarnwheel: rb peer abort realign follow 150 (snap=144)\n"},
      {"the live run is ahead: realign", 0, 150, 0, 150, 0, 1, 144,
       "tarnwheel: rb peer abort realign live-ahead 150 (snap=144 live=150)\n"},
      {"the live run is at the snapshot: keep it", 0, 150, 0, 145, 0, 0, 0, nullptr},
      {"the fork cap bounds the search", 0, 150, 1, 250, 130, 1, 128,
       "tarnwheel: rb peer abort realign follow 150 (snap=128)\n"},
      {"a fork cap of 1 leaves nothing", 0, 150, 1, 250, 1, 0, 0, nullptr},
      {"no realign tick", 0, 0, 1, 250, 0, 0, 0, nullptr},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, k.live);
    g_rbc.agreed_valid = k.agreed ? 1 : 0;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = k.agreed;
    g_rbc.bl_fork_cap = k.cap;
    int rc = -1;
    const std::string log = run([&] { rc = psx_netplay_rb_honor_peer_abort_realign(k.through, k.applied, "peer abort"); });
    EXPECT_EQ(rc, k.rc) << k.what << log;
    if (!k.rc) {
      EXPECT_EQ(log, "") << k.what;
      EXPECT_EQ(g_rbc.pending_load_valid, 0) << k.what;
      EXPECT_EQ(vnet_session_sim_tick(session_), k.live) << k.what;
      continue;
    }
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    EXPECT_EQ(g_rbc.pending_load_tick, k.snap) << k.what;
    EXPECT_EQ(g_rbc.live_realign_pending, 1) << k.what;
    EXPECT_EQ(vnet_session_sim_tick(session_), k.snap + 1) << k.what;
    // Nothing agreed or stored lies beyond the realign tick.
    EXPECT_EQ(rbe_snap_ring_newest_tick(psx_netplay_rb_ring()), k.snap) << k.what;
    if (k.agreed) {
      EXPECT_LE(g_rbc.agreed_through, k.through) << k.what;
      EXPECT_EQ(g_rbc.agreed_through, k.snap) << k.what;
    }
  }
}

// A peer's ABORT that realigns this side moves the session tick back at
// once; its cooldown still counts from the tick the ABORT found (250), or
// it would end up to 105 ticks early and let a new rewind open into the
// stretch the realign is about to replay.
TEST_F(RbRealign, APeerAbortCooldownCountsFromTheTickItFound) {
  struct Case {
    const char* what;
    bool active;  // names the running local episode (else idle)
    bool applied; // that episode's snapshot was applied
    uint32_t klass, realign;
    uint32_t sim;       // the session tick afterwards (the realign's + 1)
    uint32_t cooldown;  // afterwards
  };
  const Case cases[] = {
      {"active, the peer's tick honoured", true, false, 1, 150, 145, 274},
      {"active class 2, the peer's tick honoured", true, false, 2, 150, 145, 298},
      {"active, no tick: our own after the snapshot was applied", true, true, 3, 0, 241, 340},
      {"idle, the peer's tick honoured", false, false, 1, 150, 145, 274},
      {"idle class 3, the peer's tick honoured", false, false, 3, 150, 145, 340},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    g_rbc.agreed_valid = 1;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = 240;
    uint32_t epoch = (7u << 3) | 1u;
    if (k.active) epoch = lead(245, 250, 224);
    vnet_session_set_sim_tick(session_, 250);
    if (k.applied) g_rbc.episode_snap_applied = 1;
    g.in_sync.push_back({epoch, k.klass, k.realign, 0, 1, 2, 0});
    const std::string log = pump();
    EXPECT_EQ(vnet_session_sim_tick(session_), k.sim) << k.what << log;
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), 1) << k.what << log;
    EXPECT_EQ(g_rbc.rewind_cooldown_until, k.cooldown) << k.what << log;
  }
}

TEST_F(RbRealign, ARealignWithNothingToLoadChangesNothing) {
  struct Case {
    const char* what;
    uint32_t tick, cap;
    const char* line;
  };
  const Case cases[] = {
      {"no pin and no snapshot", 150, 0, "tarnwheel: rb realign SKIPPED tick=150 — snap missing (test)\n"},
      {"at the fork cap", 144, 144, "tarnwheel: rb realign SKIPPED tick=144 — at or above fork cap 144 (test)\n"},
      {"above the fork cap", 160, 144, "tarnwheel: rb realign SKIPPED tick=160 — at or above fork cap 144 (test)\n"},
      // Live 250 with delay 2: the local tip is 252 and the input rings hold
      // 125..252. A realign to 123 needs the input of 124, which is gone: it
      // would stall on it (or invent it) instead of replaying what happened.
      {"past the input window", 123, 0,
       "tarnwheel: rb realign SKIPPED tick=123 — inputs gone (live=250 newest_input=252 window=128) (test)\n"},
  };
  // The scheduler names its tick mapping once, at its first use.
  CaptureStderr();
  np_sched_wire_for_sim(0);
  GetCapturedStderr();
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 123, static_cast<uint8_t*>(malloc(4)), 4);
    vnet_session_set_sim_tick(session_, 250);
    g_rbc.agreed_valid = 1;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = 240;
    g_rbc.bl_fork_cap = k.cap;
    const std::string log = run([&] { psx_netplay_rb_schedule_live_realign(k.tick, "test"); });
    EXPECT_EQ(log, k.line) << k.what;
    EXPECT_EQ(g_rbc.pending_load_valid, 0) << k.what;
    EXPECT_EQ(g_rbc.live_realign_pending, 0) << k.what;
    EXPECT_EQ(vnet_session_sim_tick(session_), 250u) << k.what;
    EXPECT_EQ(g_rbc.agreed_through, 240u) << k.what;
    EXPECT_EQ(rbe_snap_ring_newest_tick(psx_netplay_rb_ring()), 320u) << k.what;
  }
}

// An episode that loaded its snapshot before failing (a baseline handshake
// that timed out, say) left the live run: the machine holds the load
// tick's state while the session tick is still live. When its realign
// cannot be taken, keeping "the live run" would run that old state on as
// the live one, parting from the peer for good (seen in the lossy pair:
// "snap applied tick=560" at live 686, then a skipped realign and every
// later tick different). The machine goes back to the newest snapshot of
// the live run instead.
TEST_F(RbRealign, ARealignNotTakenAfterTheEpisodeLeftTheLiveRunGoesBackToIt) {
  struct Case {
    const char* what;
    bool applied;     // the aborted episode had loaded its snapshot
    uint32_t replay;  // the tick its replay had reached (0: still handshaking)
    uint32_t tick;    // the realign asked for
    int pending;
    uint32_t sim;     // the session tick afterwards
  };
  // Live 250; the ring holds every 16th tick through 240, and 249.
  const Case cases[] = {
      {"past the input window, snapshot applied: back to 249", true, 0, 123, 1, 250},
      {"snap missing, snapshot applied: back to 249", true, 0, 150, 1, 250},
      {"replaying at 230, snap missing: back to the live run's 249", true, 230, 150, 1, 250},
      {"past the input window, nothing applied: skipped", false, 0, 123, 0, 250},
  };
  CaptureStderr();
  np_sched_wire_for_sim(0);
  GetCapturedStderr();
  for (const Case& k : cases) {
    restart();
    snaps_every_16(240);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 123, static_cast<uint8_t*>(malloc(4)), 4);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 249, static_cast<uint8_t*>(malloc(4)), 4);
    lead(245, 250, 224);
    if (k.applied) g_rbc.episode_snap_applied = 1;
    if (k.replay) vnet_session_set_sim_tick(session_, k.replay);
    const std::string log = run([&] {
      rb_abort_with(1, 0, "test", 0);
      psx_netplay_rb_schedule_live_realign(k.tick, "test");
    });
    EXPECT_NE(log.find("tarnwheel: rb realign SKIPPED tick=" + std::to_string(k.tick)), std::string::npos)
        << k.what << log;
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), k.pending) << k.what << log;
    EXPECT_EQ(vnet_session_sim_tick(session_), k.sim) << k.what << log;
    if (k.pending) {
      EXPECT_EQ(g_rbc.pending_load_tick, 249u) << k.what;
      EXPECT_NE(log.find("tarnwheel: rb realign back to live snap 249 — the aborted episode had left the live run "
                         "(test)\n"),
                std::string::npos)
          << k.what << log;
    }
    EXPECT_EQ(g_rbc.live_left, 0) << k.what << " (taken by the realign)";
  }
  // A NACK that finds no snapshot to demote to keeps the live run: after a
  // load that means going back to it too.
  for (const bool applied : {true, false}) {
    restart();
    rbe_snap_ring_store(psx_netplay_rb_ring(), 224, static_cast<uint8_t*>(malloc(4)), 4);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 249, static_cast<uint8_t*>(malloc(4)), 4);
    const uint32_t epoch = lead(245, 250, 224);
    if (applied) g_rbc.episode_snap_applied = 1;
    g.in_sync.push_back({epoch, 245, 224, 0, 1, 0, 0});
    const std::string log = pump();
    EXPECT_NE(log.find("tarnwheel: rb NACK keep-live"), std::string::npos) << applied << log;
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), applied ? 1 : 0) << applied << log;
    if (applied) {
      EXPECT_EQ(g_rbc.pending_load_tick, 249u) << log;
    }
  }
}

// An episode that ends while its load sits in the machine unresumed puts
// the live run back at once, from this machine's newest snapshot; that is
// its one way back: a keep-live or a skipped realign after it adds no
// second one, while a realign that can be taken still replaces it.
TEST_F(RbRealign, AnAbortWithItsLoadUnresumedGoesBackToTheLiveRunOnce) {
  for (const bool realign_after : {false, true}) {
    restart();
    snaps_every_16(240);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 249, static_cast<uint8_t*>(malloc(4)), 4);
    lead(245, 250, 224);
    g_rbc.episode_snap_applied = 1;
    g_rbc.load_unresumed = 1;
    g_rbc.pending_resume_valid = 1;
    const std::string log = run([&] {
      rb_abort_with(1, 0, "test", 0);
      rb_realign_back_to_live("keep-live");
      psx_netplay_rb_schedule_live_realign(realign_after ? 240 : 123, "later");
    });
    const std::string restore = "tarnwheel: rb abort left a load unresumed — live run goes on from its own snap tick=249";
    EXPECT_NE(log.find(restore), std::string::npos) << log;
    EXPECT_EQ(log.find(restore, log.find(restore) + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("realign back to live snap"), std::string::npos) << log;
    EXPECT_EQ(g_rbc.live_left, 0);
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), 1) << log;
    EXPECT_EQ(g_rbc.pending_load_tick, realign_after ? 240u : 249u) << log;
  }
}

TEST_F(RbRealign, AFailedEpisodeRealignsOnAnAgreedSnapshot) {
  struct Case {
    const char* what;
    const char* reason;
    uint32_t agreed;  // 0: none
    uint32_t klass, realign, cooldown;
  };
  // Live 120; episode load 96.
  const Case cases[] = {
      {"a timeout goes back to the watermark", "verify timeout (peer POST missing)", 80, 1, 80, 144},
      {"a POST divergence clears the cooldown", "post core diverge local=00000001 peer=00000002", 80, 0, 80, 0},
      {"nothing agreed: keep live, class 3", "verify timeout (peer POST missing)", 0, 3, 0, 210},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    g_rbc.agreed_valid = k.agreed ? 1 : 0;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = k.agreed;
    lead(110, 120, 96);
    const std::string log = run([&] { abort_episode_realign(k.reason); });
    const std::vector<Sync> aborts = sent(2);
    ASSERT_FALSE(aborts.empty()) << k.what;
    EXPECT_EQ(aborts[0].a, k.klass) << k.what << log;
    EXPECT_EQ(aborts[0].b, k.realign) << k.what;
    EXPECT_EQ(g_rbc.rewind_cooldown_until, k.cooldown) << k.what << log;
    EXPECT_EQ(g_rbc.bl_fork_cap, 0u) << k.what;
    EXPECT_EQ(g_rbc.live_realign_pending, k.realign ? 1 : 0) << k.what;
  }
}

// A realign queued while a live frame runs moves the session tick back at
// once, while the machine still holds the abandoned run until the load
// applies. The driver's finish of that frame asks whether a live realign is
// pending: when it is, it drops the frame; when it is not, it advances. A
// finish that advanced here put one machine a tick ahead of its peer right
// after the realign (the lossy two-product run parted at the tick after
// "realign applied", on the side whose frame was admitted when the peer's
// ABORT arrived). Each way of queueing a realign is asked here, with the
// ones that queue none.
// A realign queued while a frame runs may also meet one of the frame's safe
// points (an interrupt check's poll) before the frame ends. The realign
// still waits for the frame barrier: a poll that loaded it there, and the
// flush right after it that resumed the loaded machine, ran the tick after
// the load with the abandoned tick's inputs on the pads, and the frame's
// end counted it (the pending flag was gone by then). Nor does that safe
// point store the abandoned run's machine for a snapshot still pending.
TEST_F(RbRealign, TheFrameALiveRealignAbandonsIsNotFinished) {
  struct Case {
    const char* what;
    bool episode;                 // an episode for seat 1 loading at 224 runs first
    std::function<void()> queue;  // runs at live tick 250
    int pending;                  // the driver drops the frame
    uint32_t sim;                 // the session tick the next frame admits
    bool poll = false;            // a safe point of the frame polls the core afterwards
  };
  const Case cases[] = {
      {"a queued realign", false, [] { psx_netplay_rb_schedule_live_realign(144, "test"); }, 1, 145},
      {"a queued realign, then a safe point inside the frame", false,
       [] { psx_netplay_rb_schedule_live_realign(144, "test"); }, 1, 145, true},
      {"a peer ABORT while the live run is ahead", false,
       [] { psx_netplay_rb_honor_peer_abort_realign(150, 0, "peer abort (idle)"); }, 1, 145},
      {"a peer ABORT while the live run is ahead, then a safe point inside the frame", false,
       [] { psx_netplay_rb_honor_peer_abort_realign(150, 0, "peer abort (idle)"); }, 1, 145, true},
      {"a failed episode realigning on the watermark", true,
       [] { abort_episode_realign("verify timeout (peer POST missing)"); }, 1, 241},
      {"a realign at the edge of the input window", false,
       [] { psx_netplay_rb_schedule_live_realign(124, "test"); }, 1, 125},
      {"a realign with nothing to load", false, [] { psx_netplay_rb_schedule_live_realign(150, "test"); }, 0, 250},
      {"a peer ABORT at the live tick", false, [] { psx_netplay_rb_honor_peer_abort_realign(250, 0, "peer abort (idle)"); },
       0, 250},
      {"an episode's own load (its replay admits the ticks)", true, [] {}, 0, 250},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 249, static_cast<uint8_t*>(malloc(4)), 4);
    rbe_snap_ring_store(psx_netplay_rb_ring(), 124, static_cast<uint8_t*>(malloc(4)), 4);
    g_rbc.agreed_valid = 1;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = 240;
    vnet_session_set_sim_tick(session_, 250);
    if (k.episode) lead(245, 250, 224);
    // The realign's snapshot is a loadable machine: its record differs from
    // the live one in one register.
    cpu_ = CPUState{};
    cpu_.pc = 0x80010040u;
    cpu_.gpr[5] = 0x5AFEu;
    ASSERT_EQ(netplay_snap_ring_save(psx_netplay_rb_ring(), 144, &cpu_, bios_, entry_), 1);
    cpu_.gpr[5] = 0x1117u;
    // The snapshot of the frame before waits for a safe point.
    g_rbc.pending_save_tick = 249;
    g_rbc.pending_save_valid = 1;
    std::string log = run(k.queue);
    if (k.poll) log += run([&] { psx_netplay_rb_poll(&cpu_, cpu_.pc); });
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), k.pending) << k.what << log;
    EXPECT_EQ(vnet_session_sim_tick(session_), k.sim) << k.what << log;
    // That snapshot is of the run a realign abandons: never taken.
    EXPECT_EQ(psx_netplay_rb_pending_save_tick(), k.pending ? -1 : 249) << k.what << log;
    if (!k.poll) continue;
    // Nothing was loaded or stored, and nothing waits to be resumed.
    EXPECT_EQ(cpu_.gpr[5], 0x1117u) << k.what << log;
    EXPECT_EQ(rbe_snap_ring_newest_tick(psx_netplay_rb_ring()), 144u) << k.what << log;
    EXPECT_EQ(g_rbc.pending_resume_valid, 0) << k.what << log;
    EXPECT_EQ(psx_netplay_rb_live_resume_pending(), 0) << k.what << log;
  }
}

TEST_F(RbRealign, TheWatermarkStaysOnASnapshotTheRingHolds) {
  struct Case {
    const char* what;
    int32_t valid;
    uint32_t agreed;
    uint32_t confirmed;  // hash confirmation agrees through this tick (0 none)
    uint32_t after;      // the watermark afterwards
    const char* line;    // null: nothing logged
  };
  // The ring holds 96..320 every 16 ticks.
  const Case cases[] = {
      {"held by the ring: untouched", 1, 160, 0, 160, nullptr},
      {"aged out, confirmed later: the newest confirmed snapshot", 1, 40, 200, 192,
       "tarnwheel: rb agreed HEAL 40→192 (aged out of ring; hc=200 oldest=96)\n"},
      {"aged out, nothing confirmed: forced up", 1, 40, 0, 320,
       "tarnwheel: rb agreed HEAL-FORCE 40→320 (hc=0 oldest=96)\n"},
      {"no watermark: none is made up", 0, 0, 0, 0, nullptr},
  };
  for (const Case& k : cases) {
    restart();
    rbe_hc_reset(hc_.get());
    for (uint32_t t = 96; t <= 320; t += 16)
      rbe_snap_ring_store(psx_netplay_rb_ring(), t, static_cast<uint8_t*>(malloc(4)), 4);
    for (uint32_t t = 0; k.confirmed && t <= k.confirmed; t++) {
      rbe_hc_note_local(hc_.get(), t, t * 7);
      rbe_hc_note_peer(hc_.get(), t, t * 7);
    }
    g_rbc.agreed_valid = k.valid;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = k.agreed;
    const std::string log = run([] { psx_netplay_rb_watermark_prepare(); });
    EXPECT_EQ(g_rbc.agreed_valid, k.valid) << k.what;
    EXPECT_EQ(g_rbc.agreed_through, k.after) << k.what;
    if (k.line) {
      EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    } else {
      EXPECT_EQ(log, "") << k.what;
    }
  }
}

TEST_F(RbRealign, AFlushStartsWhereTheInputFirstChanged) {
  struct Case {
    const char* what;
    bool parked;  // the live run was audited at the base
    const char* line;
  };
  // Hold at 102, live at 110, a correction first seen at 106 whose seat
  // pressed the same as at the base up to it; both seats' input is
  // confirmed through 112, which the flush takes in first.
  const Case cases[] = {
      {"live ahead: from the first changed tick", false,
       "tarnwheel: rb tip-hold deferred rereplay flush from=102 first_bad=106 tip=112 coalesce_n=1 parked=0 "
       "prefer_plus=106\n"},
      {"parked at the base: right after it", true,
       "tarnwheel: rb tip-hold deferred rereplay flush from=102 first_bad=106 tip=112 coalesce_n=1 parked=1 "
       "prefer_plus=103\n"},
  };
  for (const Case& k : cases) {
    restart();
    snaps_every_16(320);
    rbe_ih_reset(hist_.get(), 2);
    for (uint32_t t = 90; t <= 112; t++)
      for (int seat = 0; seat < 2; seat++) {
        RbeInputFrame row{t, 0xFFFF, 0, 0, 0, 1, 0};
        rbe_ih_put(hist_.get(), seat, &row);
      }
    lead(100, 100);
    ASSERT_EQ(hold_at_tip(), 102u);
    vnet_session_set_sim_tick(session_, 110);
    ASSERT_EQ(psx_netplay_rb_tip_extend(106, 1), 1);
    g_rbc.audit_valid = k.parked ? 1 : 0;
    g_rbc.audit_sim = 102;
    int rc = 0;
    const std::string log = run([&] { rc = flush_tip_hold_deferred_rereplay(); });
    EXPECT_EQ(rc, 1) << k.what;
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << "\n" << log;
    EXPECT_NE(log.find("tarnwheel: rb tip-hold absorb frontier 110→112 before flush (frontier=112)\n"),
              std::string::npos)
        << k.what << "\n" << log;
    const std::vector<Sync> begins = sent(1);
    ASSERT_FALSE(begins.empty()) << k.what;
    EXPECT_EQ(begins.back().a, k.parked ? 103u : 106u) << k.what;
    EXPECT_EQ(begins.back().c, 112u) << k.what;
    // Nothing more to flush.
    EXPECT_EQ(flush_tip_hold_deferred_rereplay(), 0) << k.what;
  }
}

}  // namespace
