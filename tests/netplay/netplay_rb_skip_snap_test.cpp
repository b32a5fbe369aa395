// How an episode's next pass starts, on a machine a guest program filled:
// - the next hop of an ownership chain continues from the verified chain
//   tip (the pin, else the ring) when the agreed watermark is that tick, and
//   falls back to the ordinary load or ends the episode when it cannot;
// - a re-replay proves its tip with a fresh POST exchange: neither side's
//   POST of the pass before it decides the new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "tests/host/guest_program.h"
#include "tests/netplay/rb_bound_core.h"
#include "ui/boot_state.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint32_t kWord = 0x80100000u;
constexpr uint32_t kPc = 0x80010040u;
constexpr uint32_t kLoad = 48, kTarget = 60;

class RbNextPass : public rb_test::BoundCore {
 protected:
  void SetUp() override {
    std::string why;
    if (!prog_.load("netplay_fill.c", &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(prog_.run());
    local_ = 1;
    make_session(11);
    cpu_ptr_ = &prog_.cpu;
    bind_core();
    start_core();
    ASSERT_NE(psx_netplay_rb_ring(), nullptr);
    psx_irq_clear_resume_latches();
    g_rbc.last_good_bb_pc = 0;
    vnet_session_set_sim_tick(session_, kTarget);
  }
  void TearDown() override { stop_core(); }
  // The machine with the marker word and this pc, as a raw state.
  CPUState machine(uint32_t word, uint32_t pc) {
    psx_write_word(kWord, word);
    CPUState copy = prog_.cpu;
    copy.pc = pc;
    copy.gpr[31] = pc;
    return copy;
  }
  void ring_store(uint32_t tick, uint32_t word, uint32_t pc) {
    CPUState copy = machine(word, pc);
    ASSERT_EQ(netplay_snap_ring_save(psx_netplay_rb_ring(), tick, &copy, bios_, entry_), 1);
  }
  void pin_store(uint32_t tick, uint32_t word, uint32_t pc) {
    CPUState copy = machine(word, pc);
    uint8_t* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(boot_state_save_buffer_raw(&copy, bios_, entry_, &buf, &len), 1);
    rb_pin_free();
    g_rbc.pin_data = buf;
    g_rbc.pin_size = len;
    g_rbc.pin_tick = tick;
    g_rbc.pin_valid = 1;
  }
  // An episode of load kLoad waiting for its snapshot.
  void episode_awaiting_baseline() {
    VNetRollbackEpisode ep{};
    ep.epoch_id = 8;
    ep.mismatch_tick = kLoad + 1;
    ep.load_tick = kLoad;
    ep.target_tick = kTarget;
    ep.corrected_seat = 1;
    vnet_rb_begin_episode(g_rbc.rb, &ep);
    vnet_rb_set_phase(g_rbc.rb, VNET_RB_AWAIT_BASELINE);
  }
  std::string apply() {
    CaptureStderr();
    try_apply_pending_load(&prog_.cpu);
    return GetCapturedStderr();
  }

  tw_test::GuestProgram prog_;
};

TEST_F(RbNextPass, AChainHopContinuesFromTheVerifiedTip) {
  enum Src { kNone, kPin, kRing, kBoth };
  struct Case {
    const char* what;
    uint32_t agreed;  // agreed watermark (0: none)
    Src tip;          // what holds the chain tip kLoad
    bool realign;
    uint32_t stored_pc;
    const char* line;    // expected in the log
    const char* absent;  // never in the log
    bool resumes;
    uint32_t pc, word, sim;
  };
  const Case cases[] = {
      {"the pin holds the tip", kLoad, kBoth, false, kPc,
       "tarnwheel: rb ownership continue skip-snap load=48 pc=0x80010040 (pin restore; sim=49; resume deferred)\n",
       "rb snap applied", true, kPc, 0xA1, kLoad + 1},
      {"the ring holds the tip", kLoad, kRing, false, kPc, "tarnwheel: rb baseline pinned tick=48 bytes=",
       "rb snap applied", true, kPc, 0xB2, kLoad + 1},
      {"a remapped pc", kLoad, kPin, false, 0x8006CD54u,
       "tarnwheel: rb ownership continue skip-snap load=48 pc=0x8006cda0 (pin restore; sim=49;", "rb snap applied", true,
       0x8006CDA0u, 0xA1, kLoad + 1},
      {"nothing holds the tip: the ordinary load fails too", kLoad, kNone, false, kPc,
       "tarnwheel: rb ownership skip-snap FAILED load=48 — fall through\n"
       "tarnwheel: rb snap load FAILED tick=48",
       "skip-snap load=48 pc", false, 0, 0xC3, kTarget},
      {"no safe resume pc", kLoad, kPin, false, 0x80000080u,
       "tarnwheel: rb ownership skip-snap FAILED load=48 — no safe resume pc\n"
       "tarnwheel: rb episode ABORT — ownership skip-snap: no resume pc\n",
       "rb snap applied", false, 0, 0xA1, kTarget},
      {"the watermark is elsewhere: the ordinary load", 32, kBoth, false, kPc,
       "tarnwheel: rb snap applied tick=48 pc=0x80010040 (resume deferred)\n", "skip-snap", true, kPc, 0xB2, kTarget},
      {"no watermark: the ordinary load", 0, kBoth, false, kPc, "tarnwheel: rb snap applied tick=48 ", "skip-snap",
       true, kPc, 0xB2, kTarget},
      {"a realign drops the flag", kLoad, kBoth, true, kPc, "tarnwheel: rb realign applied tick=48 pc=0x80010040 ",
       "ownership", true, kPc, 0xA1, kTarget},
  };
  for (const Case& k : cases) {
    psx_netplay_rb_shutdown();
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    vnet_session_set_sim_tick(session_, kTarget);
    g_rbc.last_good_bb_pc = 0;
    psx_irq_clear_resume_latches();
    // The pin holds another tick unless it holds the tip.
    pin_store(k.tip == kPin || k.tip == kBoth ? kLoad : 32, 0xA1, k.stored_pc);
    if (k.tip == kRing || k.tip == kBoth) ring_store(kLoad, 0xB2, k.stored_pc);
    psx_write_word(kWord, 0xC3);
    episode_awaiting_baseline();
    g_rbc.agreed_valid = k.agreed != 0;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = k.agreed;
    g_rbc.ownership_skip_snap = 1;
    g_rbc.pending_load_tick = kLoad;
    g_rbc.pending_load_valid = 1;
    g_rbc.live_realign_pending = k.realign;
    const std::string log = apply();
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << "\n" << log;
    EXPECT_EQ(log.find(k.absent), std::string::npos) << k.what << "\n" << log;
    EXPECT_EQ(g_rbc.ownership_skip_snap, 0) << k.what;
    EXPECT_EQ(g_rbc.pending_load_valid, 0) << k.what;
    EXPECT_EQ(g_rbc.pending_resume_valid != 0, k.resumes) << k.what;
    EXPECT_EQ(psx_read_word(kWord), k.word) << k.what;
    EXPECT_EQ(vnet_session_sim_tick(session_), k.sim) << k.what;
    if (k.resumes) {
      EXPECT_EQ(g_rbc.pending_resume_pc, k.pc) << k.what;
      EXPECT_EQ(prog_.cpu.pc, k.pc) << k.what;
      EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), k.pc) << k.what;
      EXPECT_EQ(g_rbc.audit_valid, 0) << k.what;
    }
    if (k.resumes && !k.realign) {
      // The episode's snapshot is in place: the baseline goes out at once.
      EXPECT_EQ(g_rbc.episode_snap_applied, 1) << k.what;
      EXPECT_EQ(g_rbc.episode_load_tick, kLoad) << k.what;
      EXPECT_NE(log.find("tarnwheel: rb baseline sent load=48 "), std::string::npos) << k.what << "\n" << log;
      EXPECT_TRUE(g_rbc.pin_valid && g_rbc.pin_tick == kLoad) << k.what;
    }
    if (!k.resumes) {
      EXPECT_EQ(psx_netplay_rb_active(), 0) << k.what << " ends the episode";
    }
  }
}

TEST_F(RbNextPass, AReReplayProvesItsTipAgain) {
  struct Case {
    const char* what;
    bool peer_post;      // the peer's POST of the pass before had arrived
    uint32_t peer_flip;  // how its core digest differs from ours
  };
  const Case cases[] = {
      {"our POST out, waiting for the peer's", false, 0},
      {"both POSTs in, equal", true, 0},
      {"both POSTs in, different", true, 0x1u},
  };
  for (const Case& k : cases) {
    psx_netplay_rb_shutdown();
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    vnet_session_set_sim_tick(session_, kTarget);
    episode_awaiting_baseline();
    g_rbc.episode_load_tick = kLoad;
    ring_store(kLoad, 0xB2, kPc);
    vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
    CaptureStderr();
    psx_netplay_rb_enter_verify_at_tip(kTarget);
    GetCapturedStderr();
    ASSERT_EQ(psx_netplay_rb_phase(), uint32_t(VNET_RB_VERIFY)) << k.what;
    ASSERT_EQ(g_rbw.local_post_sent, 1) << k.what;
    // The peer's POST of that pass, as an extension found it.
    g_rbw.peer_post_ok = k.peer_post;
    g_rbw.peer_post_digest = k.peer_post ? g_rbw.post_digest ^ k.peer_flip : 0;
    g_rbw.peer_post_av = k.peer_post ? g_rbw.post_av : 0;
    CaptureStderr();
    schedule_episode_rereplay(kTarget + 1);
    GetCapturedStderr();
    EXPECT_EQ(psx_netplay_rb_phase(), uint32_t(VNET_RB_REPLAY)) << k.what;
    EXPECT_EQ(g_rbw.local_post_sent, 0) << k.what;
    EXPECT_EQ(g_rbw.peer_post_ok, 0) << k.what;
    EXPECT_EQ(g_rbw.post_target, 0u) << k.what;
    EXPECT_EQ(g_rbw.verify_wait_ms, 0u) << k.what;
    // The re-replay reaches the same tip: our new POST waits for the peer's
    // new one instead of being judged against the old.
    CaptureStderr();
    arm_rereplay_after_load(kTarget);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("tarnwheel: rb post sent tip=60 "), std::string::npos) << k.what << "\n" << log;
    EXPECT_NE(log.find("(peer_ok=0)\n"), std::string::npos) << k.what << "\n" << log;
    EXPECT_EQ(log.find("diverge"), std::string::npos) << k.what << "\n" << log;
    EXPECT_EQ(psx_netplay_rb_phase(), uint32_t(VNET_RB_VERIFY)) << k.what;
    EXPECT_EQ(g_rbw.post_target, kTarget) << k.what;
    EXPECT_EQ(psx_netplay_rb_episode_count(), 0u) << k.what << ": nothing committed";
  }
}

}  // namespace
