// The netplay driver in rollback mode without a live peer: frame commits with
// their device digests every 32nd tick, the first divergence report, and
// the fork recovery's persistence and back-off.
#include <gtest/gtest.h>

#include <string>

#include "host/startup/front_calls.h"
#include "host/hooks/netplay_calls.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs the driver against a real session in rollback mode that has no partner, so each test plays
// the peer itself by writing the peer's digests into the hash confirmation.
class RbDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.mode = 1;
    c.delay = 0;
    snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
    snprintf(c.peer, sizeof c.peer, "192.0.2.1:9");  // nobody answers
    // Both streams are captured around the start. The stderr text is kept in start_log_ because
    // the ring's ready line is printed inside psx_netplay_start, before a test body could listen
    // for it.
    CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_netplay_start(&c), 0);
    testing::internal::GetCapturedStdout();
    start_log_ = GetCapturedStderr();
    psx_netplay_bind_cpu(&cpu_);
  }
  void TearDown() override {
    // The CPU is unbound before the shutdown because cpu_ belongs to this fixture and dies with
    // it.
    psx_netplay_bind_cpu(nullptr);
    CaptureStderr();
    psx_netplay_shutdown();
    GetCapturedStderr();
  }
  void at(uint32_t tick) { vnet_session_set_sim_tick(netplay_session(), tick); }
  CPUState cpu_{};
  std::string start_log_;
};

TEST_F(RbDriver, StartReadiesTheRing) {
  EXPECT_NE(start_log_.find("tarnwheel: rb snap ring ready depth=40 snap_interval=16 tip_dense=8\n"), std::string::npos)
      << start_log_;
  EXPECT_EQ(psx_netplay_rollback_mode(), 1);
  ASSERT_NE(psx_netplay_rb_ring(), nullptr);
  // TearDown shuts the session down once more after this call, so a second shutdown has to be
  // harmless.
  psx_netplay_shutdown();
  EXPECT_EQ(psx_netplay_rb_ring(), nullptr);
  EXPECT_EQ(psx_netplay_rb_history(), nullptr);
}

TEST_F(RbDriver, FrameCommitsTakeDeviceDigestsEvery32ndTick) {
  RbeHashConfirm* hc = psx_netplay_hash_confirm();
  ASSERT_NE(hc, nullptr);
  CaptureStderr();
  // Ticks 0 to 70 hold three multiples of 32, namely 0, 32 and 64. The other ticks must still
  // commit a digest, but print no live line.
  for (uint32_t t = 0; t <= 70; t++) {
    at(t);
    np_emit_frame_commit(t);
  }
  const std::string log = GetCapturedStderr();
  for (uint32_t t = 0; t <= 70; t++) {
    uint32_t d = 0;
    EXPECT_TRUE(rbe_hc_local_digest(hc, t, &d)) << "every tick is committed: " << t;
    const std::string line = "tarnwheel: rb live dig local sim=" + std::to_string(t) + " ";
    EXPECT_EQ(log.find(line) != std::string::npos, t % 32 == 0) << t << log;
  }
  // The same tick again prints no second live line.
  CaptureStderr();
  at(64);
  np_emit_frame_commit(64);
  EXPECT_EQ(GetCapturedStderr().find("rb live dig"), std::string::npos);
}

TEST_F(RbDriver, ForkRecoveryPersistsThenBacksOff) {
  RbeHashConfirm* hc = psx_netplay_hash_confirm();
  ASSERT_NE(hc, nullptr);
  struct Case {
    const char* what;
    uint32_t fork_cap;
    uint32_t sims[8];
    int begins[8];  // a recovery begins at this sim
  };
  const Case cases[] = {
      {"no cap", 0, {100, 115, 116, 130, 147, 148, 170, 180}, {0, 0, 1, 0, 0, 1, 0, 1}},
      {"with a fork cap", 1, {100, 116, 148, 300, 371, 372, 400, 628}, {0, 1, 0, 0, 0, 1, 0, 1}},
  };
  // Without a cap, the mismatch first seen at 100 must last 16 ticks: 115 is quiet and 116 begins.
  // Later begins are 32 ticks apart, at 148 and 180. With the cap they are 256 apart: 116, 372 and
  // 628, with 371 still quiet.
  for (const Case& k : cases) {
    rbe_hc_reset(hc);
    psx_netplay_hc_fork_recovery_clear();
    g_rbc.bl_fork_cap = k.fork_cap;
    // Unequal digests at tick 0 plant a mismatch that nothing later in the case resolves.
    rbe_hc_note_local(hc, 0, 0x11111111u);
    rbe_hc_note_peer(hc, 0, 0x22222222u);
    for (int i = 0; i < 8; i++) {
      at(k.sims[i]);
      CaptureStderr();
      np_check_core_diverge();
      const std::string log = GetCapturedStderr();
      const bool began = log.find("tarnwheel: rb hc-fork recovery begin t=0 (persisted ") != std::string::npos;
      EXPECT_EQ(began, k.begins[i] == 1) << k.what << " sim " << k.sims[i] << log;
      if (began && k.fork_cap) {
        EXPECT_NE(log.find("; fork_cap backoff)"), std::string::npos) << log;
      }
    }
  }
  // The cap is global state set by hand, so it is put back for whatever runs next.
  g_rbc.bl_fork_cap = 0;
}

TEST_F(RbDriver, TheFirstDivergenceIsReportedOnce) {
  RbeHashConfirm* hc = psx_netplay_hash_confirm();
  // Priming through tick 4 makes tick 5 comparable without committing ticks 0 to 4 first.
  rbe_hc_prime_after(hc, 4);
  at(5);
  CaptureStderr();
  np_emit_frame_commit(5);
  GetCapturedStderr();
  rbe_hc_note_peer(hc, 5, 0xABCDEF01u);
  // Young, the mismatch may be a guess an episode is about to undo: it is
  // reported once it has outlived an episode's reach (64 ticks).
  CaptureStderr();
  np_drain_peer_frame_commits();
  np_check_core_diverge();
  // Tick 68 is 63 ticks past the mismatch, one short of the limit; 69 reaches 64 and reports.
  at(68);
  np_check_core_diverge();
  EXPECT_EQ(GetCapturedStderr().find("FIRST CORE DIVERGE"), std::string::npos);
  at(69);
  CaptureStderr();
  np_check_core_diverge();
  // The second check at the same tick proves that the report is not repeated.
  np_check_core_diverge();
  const std::string log = GetCapturedStderr();
  const size_t first = log.find("tarnwheel: rb FIRST CORE DIVERGE sim=5 local=");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("peer=abcdef01 | local parts cpu="), std::string::npos) << log;
  EXPECT_EQ(log.find("tarnwheel: rb FIRST CORE DIVERGE", first + 1), std::string::npos) << log;
}

}  // namespace
