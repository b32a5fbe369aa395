// The rollback core without a peer: start's normalisation of the binding, a
// second start, a failed ring; the safe resume PC rules and the game's two
// remaps; which ticks are snapshotted; loads of a machine a guest program
// filled (restored state, rewritten PCs, tick 0, a refused container, a
// poisoned snapshot during a re-replay); media checksum entries; the
// load-tick choice; the CPU record's digest split.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "core/machine/psx_scheduler.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "tests/host/guest_program.h"
#include "tests/host/host_env.h"
#include "tests/netplay/rb_bound_core.h"

namespace {
// Read by the wrapper below. It is true only inside the test of a failed ring, and the fixture
// clears it before and after each test.
bool g_fail_ring = false;
}

extern "C" RbeSnapRing* __real_rbe_snap_ring_create(uint32_t depth);
// Works with the linker's --wrap option: calls to rbe_snap_ring_create arrive here, and the
// __real_ name reaches the library's own function. Without that option for this symbol the test
// program does not link.
extern "C" RbeSnapRing* __wrap_rbe_snap_ring_create(uint32_t depth) {
  return g_fail_ring ? nullptr : __real_rbe_snap_ring_create(depth);
}

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class RbCore : public rb_test::BoundCore {
 protected:
  void SetUp() override {
    // The settings are cached, so removing the variables has no effect until the reload that
    // follows. Each test thus starts with the default interval and dense window, whatever the
    // shell has set.
    for (const char* v : {"PSX_NET_SNAP_INTERVAL", "PSX_NET_SNAP_DENSE", "PSX_NET_FMV_SNAP_INTERVAL",
                          "PSX_NET_FMV_MEDIA_KF"})
      env_.unset(v);
    psx_netplay_rb_env_reload();
    g_fail_ring = false;
    delay_ = 5;
    make_session(9);
    bind_core();
  }
  void TearDown() override {
    stop_core();
    g_fail_ring = false;
    psx_netplay_rb_env_reload();
  }
  // Whether a request for the tick left a pending save; clears it.
  bool requested(uint32_t tick) {
    // The pending tick is a signed 64-bit value in which -1 means none, so the tick is widened
    // before the comparison. The flag is then cleared by hand, because no poll runs here to carry
    // out the save and it would still be pending at the next request.
    psx_netplay_rb_request_snap(tick);
    const bool saved = psx_netplay_rb_pending_save_tick() == int64_t(tick);
    g_rbc.pending_save_valid = 0;
    return saved;
  }

  tw_test::EnvGuard env_;
};

TEST_F(RbCore, StartNormalisesTheBinding) {
  struct Case {
    const char* what;
    bool seats_ptr;
    int32_t seats;
    bool delay_ptr;
    int32_t delay;
    uint32_t players, input_delay;
  };
  // Seats are held between 2 and 8: nine become 8, one becomes 2, and a missing pointer gives 2. A
  // negative delay becomes 0, whereas a missing delay pointer gives the default of 2.
  const Case cases[] = {
      {"no seat pointer", false, 0, true, 5, 2, 5},  {"nine seats", true, 9, true, 5, 8, 5},
      {"one seat", true, 1, true, 5, 2, 5},          {"negative delay", true, 2, true, -3, 2, 0},
      {"no delay pointer", true, 3, false, 0, 3, 2},
  };
  for (const Case& k : cases) {
    seats_ = k.seats;
    delay_ = k.delay;
    PsxNetplayRbBinding b{};
    // The binding takes the address of the fixture's session pointer, and likewise of the seats
    // and the delay, not the values themselves. The bound variables therefore have to outlive the
    // core.
    b.session = &session_;
    b.cpu = &cpu_ptr_;
    b.history = hist_.get();
    b.hash_confirm = hc_.get();
    b.seats = k.seats_ptr ? &seats_ : nullptr;
    b.input_delay = k.delay_ptr ? &delay_ : nullptr;
    psx_netplay_rb_bind(&b);
    start_core();
    VNetRollbackConfig cfg{};
    ASSERT_TRUE(psx_netplay_rb_engine_config(&cfg)) << k.what;
    EXPECT_EQ(cfg.players, k.players) << k.what;
    EXPECT_EQ(cfg.input_delay, k.input_delay) << k.what;
    EXPECT_EQ(cfg.local_seat, 0u) << k.what;
    EXPECT_EQ(cfg.tip_runway, 24u) << k.what;
    EXPECT_EQ(cfg.light_tip_max_depth, 24u) << k.what;
  }
}

TEST_F(RbCore, StartTwiceLeavesOneEngineAndOneRing) {
  const std::string first = start_core();
  EXPECT_NE(first.find("tarnwheel: rb snap ring ready depth=40 snap_interval=16 tip_dense=8\n"), std::string::npos)
      << first;
  ASSERT_NE(psx_netplay_rb_ring(), nullptr);
  // The ring takes over the malloc block. This entry marks the first ring: if the second start
  // kept that ring, the count below would be 1 and not 0.
  rbe_snap_ring_store(psx_netplay_rb_ring(), 16, static_cast<uint8_t*>(malloc(8)), 8);
  start_core();
  // The first engine and ring are gone (the leak check would see them).
  ASSERT_NE(psx_netplay_rb_ring(), nullptr);
  EXPECT_EQ(psx_netplay_rb_snap_count(), 0u);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 1);
  // Shutdown has to undo each thing that start switched on: the ring, the engine and the tracking
  // of dirty video memory.
  psx_netplay_rb_shutdown();
  EXPECT_EQ(psx_netplay_rb_ring(), nullptr);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
  VNetRollbackConfig cfg{};
  EXPECT_FALSE(psx_netplay_rb_engine_config(&cfg));
}

TEST_F(RbCore, WithoutASessionNothingStarts) {
  // The binding is present but the session pointer it leads to is null, which is how a core
  // started too early would look.
  VNetSession* none = nullptr;
  PsxNetplayRbBinding b{};
  b.session = &none;
  psx_netplay_rb_bind(&b);
  const std::string log = start_core();
  EXPECT_EQ(psx_netplay_rb_ring(), nullptr);
  EXPECT_EQ(log.find("snap ring ready"), std::string::npos);
}

TEST_F(RbCore, AFailedRingLeavesRollbackOff) {
  g_fail_ring = true;
  const std::string log = start_core();
  EXPECT_NE(log.find("tarnwheel: rb snap ring create FAILED — rewind disabled\n"), std::string::npos) << log;
  EXPECT_EQ(psx_netplay_rb_ring(), nullptr);
  VNetRollbackConfig cfg{};
  EXPECT_FALSE(psx_netplay_rb_engine_config(&cfg));
  EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
  // With no ring the entry points have to refuse quietly: a request leaves nothing pending, a save
  // answers -1 and the search for a load tick answers 0.
  EXPECT_FALSE(requested(16));
  EXPECT_EQ(host_save_state(nullptr, 16), -1);
  uint32_t load = 99;
  EXPECT_EQ(choose_load_tick_inner(100, &load), 0);
}

TEST_F(RbCore, QueriesWithoutAnEngine) {
  EXPECT_EQ(psx_netplay_rb_active(), 0);
  EXPECT_EQ(psx_netplay_rb_phase(), 0u);
  EXPECT_EQ(psx_netplay_rb_episode_target(), 0u);
  // Without a session a set cooldown tick always suppresses.
  VNetSession* none = nullptr;
  PsxNetplayRbBinding b{};
  b.session = &none;
  psx_netplay_rb_bind(&b);
  // A cooldown value of 0 means that none is set, so it does not suppress even when there is no
  // session to read a tick from.
  g_rbc.rewind_cooldown_until = 0;
  EXPECT_EQ(psx_netplay_rb_rewind_suppressed(), 0);
  g_rbc.rewind_cooldown_until = 5;
  EXPECT_EQ(psx_netplay_rb_rewind_suppressed(), 1);
  bind_core();
  // The cooldown tick itself is already free: with the limit at 5, tick 5 may rewind and tick 4
  // may not.
  vnet_session_set_sim_tick(session_, 5);
  EXPECT_EQ(psx_netplay_rb_rewind_suppressed(), 0);
  vnet_session_set_sim_tick(session_, 4);
  EXPECT_EQ(psx_netplay_rb_rewind_suppressed(), 1);
  // g_rbc is global, so a cooldown left here would still be set when later tests run.
  g_rbc.rewind_cooldown_until = 0;
  // The present digest's copy ignores the pc and leaves the source alone.
  CPUState src{}, dst{};
  src.pc = 0x80012345u;
  src.gpr[4] = 7;
  EXPECT_EQ(psx_netplay_rb_cpu_for_present_digest(&dst, &src), &dst);
  EXPECT_EQ(dst.pc, 0u);
  EXPECT_EQ(dst.gpr[4], 7u);
  EXPECT_EQ(src.pc, 0x80012345u);
  // A null source is allowed, and the caller still gets its own destination back.
  EXPECT_EQ(psx_netplay_rb_cpu_for_present_digest(&dst, nullptr), &dst);
}

TEST(RbResumePc, SafeRules) {
  struct Case {
    uint32_t pc;
    int safe;
  };
  // The same RAM is reached through the prefixes 0x80, 0xA0 and 0x00, and all three are accepted.
  // RAM below offset 0x1000, which holds the exception vector at 0x80, is refused, and so is
  // 0x80200000, the first address past the 2 MB. In the BIOS the exception entry 0xBFC00180 is
  // refused. An address also has to be a multiple of four.
  const Case cases[] = {
      {0x80010000u, 1}, {0xA0010000u, 1}, {0x00010000u, 1}, {0x80001000u, 1}, {0x801FFFFCu, 1},
      {0xBFC00000u, 1}, {0xBFC00100u, 1}, {0x80000FFCu, 0}, {0x80000000u, 0}, {0x80000080u, 0},
      {0xBFC00180u, 0}, {0x80200000u, 0}, {0x80010002u, 0}, {0u, 0},          {0x1F800000u, 0},
      {PSX_EXC_SENTINEL, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(psx_netplay_rb_pc_safe(k.pc), k.safe) << std::hex << k.pc;
}

TEST(RbResumePc, RemapsAndTheStickyPc) {
  struct Case {
    uint32_t pc, remapped, sticky;
  };
  // Each remap target maps to itself, so applying the remap twice does no harm. The last row is an
  // unsafe address: it passes through the remap unchanged but is not remembered, so the sticky
  // value keeps its seed.
  const Case cases[] = {
      {0x8006CD54u, 0x8006CDA0u, 0x8006CDA0u}, {0x8006CDA0u, 0x8006CDA0u, 0x8006CDA0u},
      {0x800768C8u, 0x80076880u, 0x80076880u}, {0x80076880u, 0x80076880u, 0x80076880u},
      {0xBFC00100u, 0xBFC00100u, 0xBFC00100u}, {0x80000080u, 0x80000080u, 0x11111110u},
  };
  for (const Case& k : cases) {
    // The seed differs from each address in the table, which makes "not updated" distinguishable
    // from "updated to the same value".
    g_rbc.last_good_bb_pc = 0x11111110u;
    note_good_bb_pc(k.pc);
    EXPECT_EQ(psx_netplay_rb_remap_pc(k.pc), k.remapped) << std::hex << k.pc;
    EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), k.sticky) << std::hex << k.pc;
  }
  g_rbc.last_good_bb_pc = 0;
}

TEST_F(RbCore, ResumePcChoiceInBootAndLiveMode) {
  start_core();
  struct Case {
    const char* what;
    uint32_t sim;
    bool save0_pending;
    uint32_t ra, hint, pc, want;
  };
  // The candidates are the return address, the hint and the record's own pc. Boot mode, meaning
  // tick 0 or a pending save of tick 0, accepts only BIOS addresses and answers 0 when there is
  // none. Live mode takes the first safe candidate: the unsafe 0x80000080 is passed over for the
  // hint 0x80020000.
  const Case cases[] = {
      {"boot takes only the BIOS", 0, false, 0x80010000u, 0xBFC00100u, 0x80020000u, 0xBFC00100u},
      {"boot without a BIOS candidate", 0, false, 0x80010000u, 0, 0x80020000u, 0},
      {"live takes RAM, remapped", 5, false, 0x8006CD54u, 0xBFC00100u, 0, 0x8006CDA0u},
      {"live skips unsafe candidates", 5, false, 0x80000080u, 0x80020000u, 0, 0x80020000u},
      {"a pending save of tick 0 is boot", 5, true, 0x80010000u, 0, 0xBFC00200u, 0xBFC00200u},
  };
  for (const Case& k : cases) {
    // The interrupt latches and the sticky address could supply a pc as well. They are emptied so
    // that only the three values of the case can be chosen.
    psx_irq_clear_resume_latches();
    g_rbc.last_good_bb_pc = 0;
    vnet_session_set_sim_tick(session_, k.sim);
    g_rbc.pending_save_valid = k.save0_pending;
    g_rbc.pending_save_tick = 0;
    CPUState cpu{};
    cpu.gpr[31] = k.ra;
    cpu.pc = k.pc;
    EXPECT_EQ(pick_snap_resume_pc(&cpu, k.hint), k.want) << k.what;
  }
  g_rbc.pending_save_valid = 0;
}

TEST_F(RbCore, NullPcRecovery) {
  start_core();
  CPUState cpu{};
  uint32_t out = 0;
  cpu.gpr[31] = 0x80010000u;
  psx_scheduler_top_level_resume_clear();
  EXPECT_EQ(psx_netplay_rb_recover_null_pc(&cpu, &out), 0) << "only during a top-level resume";
  // Recovery is allowed only while this flag is set, so the same call that was refused above now
  // succeeds.
  g_sched_top_level_resume = 1;
  CaptureStderr();
  EXPECT_EQ(psx_netplay_rb_recover_null_pc(&cpu, &out), 1);
  std::string log = GetCapturedStderr();
  EXPECT_EQ(out, 0x80010000u);
  EXPECT_NE(log.find("tarnwheel: rb recover null-pc → 0x80010000 (ra=0x80010000 sticky=0x00000000)"),
            std::string::npos)
      << log;
  EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0x80010000u);
  // The successful recovery has just made its address the sticky one. The return address, the
  // sticky value and the latches all have to be emptied before the failure can be reached.
  cpu.gpr[31] = 0;
  g_rbc.last_good_bb_pc = 0;
  psx_irq_clear_resume_latches();
  CaptureStderr();
  EXPECT_EQ(psx_netplay_rb_recover_null_pc(&cpu, &out), 0);
  log = GetCapturedStderr();
  EXPECT_NE(log.find("tarnwheel: rb recover null-pc FAILED ra=0x00000000 sticky=0x00000000"), std::string::npos);
  EXPECT_EQ(psx_scheduler_top_level_resume_active(), 0);
}

// The CPU split names each part of the record on its own: a change of one
// register moves only the part that holds it; "post", "abort" and "fin" add
// the registers themselves, other names only the split.
TEST(RbCpuSplit, EachPartCoversItsOwnRegisters) {
  auto split = [](const CPUState& c, const char* name) {
    CaptureStderr();
    log_cpu_digest_split(&c, name);
    return GetCapturedStderr();
  };
  auto field = [](const std::string& out, const char* key) {
    const size_t at = out.find(std::string(" ") + key + "=");
    // The value starts after the space, the key and the equals sign, hence the length plus 2, and
    // is eight hex digits long. The leading space keeps a key from matching the tail of a longer
    // word.
    return at == std::string::npos ? std::string() : out.substr(at + strlen(key) + 2, 8);
  };
  CPUState base{};
  // Each register gets its own value, so a dump that mixes them up is visible: r01 is 0x1007 and
  // r31 is 0x1f007.
  for (int i = 0; i < 32; i++) base.gpr[i] = 0x1000u * uint32_t(i) + 7;
  base.pc = 0x80012340;
  const std::string ref = split(base, "arm");
  ASSERT_EQ(ref.rfind("tarnwheel: rb cpu-split arm raw_pc=80012340 sticky=", 0), 0u) << ref;
  EXPECT_EQ(ref.find("gpr-dump"), std::string::npos);
  // Each change flips a single bit. The last row has no part name because cop0[15] lies outside
  // the digest: changing it must leave all four parts as they were, while cop0[14] moves the cop0
  // part.
  struct Case {
    const char* part;
    void (*change)(CPUState&);
  } cases[] = {
      {"gpr", [](CPUState& c) { c.gpr[17] ^= 1; }},      {"hi_lo", [](CPUState& c) { c.lo ^= 1; }},
      {"cop0", [](CPUState& c) { c.cop0[14] ^= 1; }},    {"gte", [](CPUState& c) { c.gte_ctrl[31] ^= 1; }},
      {"gte", [](CPUState& c) { c.gte_data[0] ^= 1; }},  {nullptr, [](CPUState& c) { c.cop0[15] ^= 1; }},
  };
  for (const Case& k : cases) {
    CPUState c = base;
    k.change(c);
    const std::string out = split(c, "arm");
    for (const char* part : {"gpr", "hi_lo", "cop0", "gte"})
      EXPECT_EQ(field(out, part) != field(ref, part), k.part && strcmp(part, k.part) == 0)
          << (k.part ? k.part : "none") << " / " << part;
  }
  for (const char* name : {"post", "abort", "fin"}) {
    const std::string out = split(base, name);
    EXPECT_NE(out.find(std::string("tarnwheel: rb gpr-dump ") + name + " r00=00000007 r01=00001007"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" r31=0001f007\n"), std::string::npos) << out;
  }
}

TEST_F(RbCore, IntervalAndDenseSettings) {
  struct Case {
    const char* interval;
    const char* dense;
    uint32_t want_interval, want_dense;
  };
  // The interval accepts 1 to 32 and the dense window 0 to 24; anything else gives the defaults 16
  // and 8. The whole text has to be a number: "12abc" and " 3" are rejected, not read as 12 and 3.
  // A dense value of "0" is valid and switches the window off.
  const Case cases[] = {
      {nullptr, nullptr, 16, 8}, {"4", "0", 4, 0},   {"junk", "x9", 16, 8}, {"0", "25", 16, 8},
      {"33", "-1", 16, 8},       {"32", "24", 32, 24}, {"1", "", 1, 8},     {"12abc", " 3", 16, 8},
  };
  for (const Case& k : cases) {
    if (k.interval) env_.set("PSX_NET_SNAP_INTERVAL", k.interval);
    else env_.unset("PSX_NET_SNAP_INTERVAL");
    if (k.dense) env_.set("PSX_NET_SNAP_DENSE", k.dense);
    else env_.unset("PSX_NET_SNAP_DENSE");
    // The cached settings change only on this call, so it has to follow the environment changes
    // and precede the queries.
    psx_netplay_rb_env_reload();
    EXPECT_EQ(psx_netplay_rb_snap_interval(), k.want_interval) << (k.interval ? k.interval : "unset");
    EXPECT_EQ(psx_netplay_rb_snap_dense(), k.want_dense) << (k.dense ? k.dense : "unset");
  }
}

TEST_F(RbCore, WhichTicksAreSnapshotted) {
  struct Case {
    const char* what;
    const char* interval;
    const char* dense;
    uint32_t tick;
    bool saved;
  };
  const Case cases[] = {
      {"on the interval", "16", "0", 32, true},
      {"off the interval without a dense window", "16", "0", 17, false},
      {"off the interval with a dense window", "16", "8", 17, true},
      {"interval 4", "4", "0", 8, true},
      {"interval 4, off", "4", "0", 9, false},
      {"interval 1", "1", "0", 9, true},
  };
  start_core();
  // The session leaves tick 0 so that the rules for normal play apply and not the boot rules.
  vnet_session_set_sim_tick(session_, 1);
  for (const Case& k : cases) {
    env_.set("PSX_NET_SNAP_INTERVAL", k.interval);
    env_.set("PSX_NET_SNAP_DENSE", k.dense);
    psx_netplay_rb_env_reload();
    EXPECT_EQ(requested(k.tick), k.saved) << k.what;
  }
  env_.set("PSX_NET_SNAP_INTERVAL", "16");
  env_.set("PSX_NET_SNAP_DENSE", "0");
  psx_netplay_rb_env_reload();
  // The pin's tick and a tick an authoritative snapshot covers are not taken.
  g_rbc.pin_valid = 1;
  // Tick 32 lies on the interval and was accepted in the table above, so the refusal below can
  // only come from the pin.
  g_rbc.pin_tick = 32;
  EXPECT_FALSE(requested(32));
  g_rbc.pin_valid = 0;
  // The limit is inclusive: 48 is covered and refused, while 64, the next interval tick after it,
  // is taken.
  g_rbc.auth_snap_through = 48;
  EXPECT_FALSE(requested(48));
  EXPECT_TRUE(requested(64));
  g_rbc.auth_snap_through = 0;
  // While replaying every tick is saved, except the episode's load tick.
  VNetRollbackEpisode ep{};
  // The episode loads tick 16 and replays up to 30. With the interval at 16 and no dense window,
  // ticks 17 to 30 would be skipped in normal play, so accepting them shows the effect of the
  // replay phase.
  ep.epoch_id = 8;
  ep.mismatch_tick = 20;
  ep.load_tick = 16;
  ep.target_tick = 30;
  ep.corrected_seat = 1;
  vnet_rb_begin_episode(g_rbc.rb, &ep);
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
  EXPECT_EQ(psx_netplay_rb_is_resimulating(), 1);
  for (uint32_t t = 17; t <= 30; t++) EXPECT_TRUE(requested(t)) << t;
  EXPECT_FALSE(requested(16));
  // Back to idle, so that the teardown does not stop the core in the middle of an episode.
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_IDLE);
}

TEST_F(RbCore, LoadTickChoice) {
  start_core();
  RbeSnapRing* ring = psx_netplay_rb_ring();
  // Twenty-one dummy snapshots at 0, 16 and so on up to 320. They fit in the ring's 40 places, so
  // none has been evicted when the cases run.
  for (uint32_t t = 0; t <= 320; t += 16) rbe_snap_ring_store(ring, t, static_cast<uint8_t*>(malloc(4)), 4);
  struct Case {
    const char* what;
    uint32_t mismatch;
    int agreed;
    uint32_t agreed_through, peer_resolved, hc_through;
    int ok;
    uint32_t want;
  };
  // Without agreement, mismatch 330 finds 320 as the newest snapshot and steps back one interval
  // to 304. An agreed watermark of 160 is used although 176 lies nearer to the mismatch at 190. A
  // peer that has resolved up to 180 allows 176, the newest snapshot not past 180; likewise 250
  // gives 240, and confirmed ticks up to 200 give 192.
  const Case cases[] = {
      {"no agreement: one interval before the newest", 330, 0, 0, 0, 0, 1, 304},
      {"mismatch 0 takes the fallback", 0, 0, 0, 0, 0, 1, 0},
      {"mismatch below the newest", 100, 0, 0, 0, 0, 1, 96},
      {"agreed watermark wins over a newer snapshot", 190, 1, 160, 0, 0, 1, 160},
      {"peer RESOLVED raises the floor", 190, 1, 160, 180, 0, 1, 176},
      {"peer RESOLVED alone", 300, 0, 0, 250, 0, 1, 240},
      {"confirmed ticks", 300, 0, 0, 0, 200, 1, 192},
  };
  for (const Case& k : cases) {
    rbe_hc_reset(hc_.get());
    // hc_through 0 means no confirmed ticks, so the loop is skipped entirely and does not note
    // tick 0. Both sides note the same hash for a tick, which is what makes it count as confirmed.
    for (uint32_t t = 0; k.hc_through && t <= k.hc_through; t++) {
      rbe_hc_note_local(hc_.get(), t, t * 3 + 1);
      rbe_hc_note_peer(hc_.get(), t, t * 3 + 1);
    }
    g_rbc.agreed_valid = k.agreed;
    g_rbc.agreed_through = k.agreed_through;
    g_rbc.agreed_span_lo = k.agreed_through;
    g_rbc.peer_resolved_through = k.peer_resolved;
    uint32_t load = 0xFFFFFFFFu;
    CaptureStderr();
    EXPECT_EQ(choose_load_tick_inner(k.mismatch, &load), k.ok) << k.what;
    GetCapturedStderr();
    if (k.ok) {
      EXPECT_EQ(load, k.want) << k.what;
    }
  }
  // With a watermark and nothing acceptable within reach the choice fails.
  rbe_hc_reset(hc_.get());
  g_rbc.agreed_valid = 1;
  // The agreement stands at 600 while the newest snapshot is 320. That is too far back to be
  // accepted, so the choice has to fail rather than settle for an old snapshot.
  g_rbc.agreed_through = 600;
  g_rbc.agreed_span_lo = 600;
  g_rbc.peer_resolved_through = 0;
  uint32_t load = 0;
  EXPECT_EQ(choose_load_tick_inner(900, &load), 0);
  g_rbc.agreed_valid = 0;
}

TEST_F(RbCore, ReReplayLoadTick) {
  start_core();
  RbeSnapRing* ring = psx_netplay_rb_ring();
  // Snapshots lie between the episode's load tick 16 and its target 40 with gaps, so an exact hit
  // and a fallback can both occur.
  for (uint32_t t : {16u, 20u, 24u}) rbe_snap_ring_store(ring, t, static_cast<uint8_t*>(malloc(4)), 4);
  VNetRollbackEpisode ep{};
  ep.epoch_id = 8;
  ep.mismatch_tick = 18;
  ep.load_tick = 16;
  ep.target_tick = 40;
  ep.corrected_seat = 1;
  vnet_rb_begin_episode(g_rbc.rb, &ep);
  g_rbc.episode_load_tick = 16;
  struct Case {
    uint32_t prefer, load;
    int has_prefer;
  };
  // prefer is the first tick to simulate again, so the snapshot wanted is the one before it. 25
  // asks for 24, which exists. 23 asks for 22, which does not, so 20 is used and has_prefer is 0.
  // For 0, 17 and 12 the wanted tick is at or before the episode's load tick, and 16 is used.
  const Case cases[] = {{25, 24, 1}, {23, 20, 0}, {0, 16, 1}, {17, 16, 1}, {12, 16, 1}};
  for (const Case& k : cases) {
    CaptureStderr();
    schedule_episode_rereplay(k.prefer);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(g_rbc.pending_load_tick, k.load) << k.prefer;
    EXPECT_EQ(g_rbc.tip_extend_rereplay, 1) << k.prefer;
    EXPECT_EQ(psx_netplay_rb_phase(), uint32_t(VNET_RB_REPLAY)) << k.prefer;
    const std::string want = "tarnwheel: rb tip-extend rereplay load=" + std::to_string(k.load) +
                             " prefer=" + std::to_string(k.prefer) + " target=40 has_prefer=" +
                             std::to_string(k.has_prefer);
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
  // An empty span (target not past the loaded tick) waits for the verify.
  g_rbc.pending_resume_valid = 1;
  CaptureStderr();
  // The loaded tick equals the target of 40, so there is nothing to simulate. The session is still
  // moved to tick 40, and the verify is marked as pending because a resume is outstanding.
  arm_rereplay_after_load(40);
  EXPECT_NE(GetCapturedStderr().find("tarnwheel: rb rereplay empty span load=target=40 (defer verify; resume_pending=1)"),
            std::string::npos);
  EXPECT_EQ(vnet_session_sim_tick(session_), 40u);
  EXPECT_EQ(g_rbc.empty_span_verify_pending, 1);
  g_rbc.pending_resume_valid = 0;
  g_rbc.empty_span_verify_pending = 0;
  g_rbc.tip_extend_rereplay = 0;
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_IDLE);
}

// ---- On a machine a guest program filled

class RbMachine : public RbCore {
 protected:
  void SetUp() override {
    RbCore::SetUp();
    std::string why;
    // When the guest program cannot be loaded the tests are skipped, not failed, and the reason is
    // shown.
    if (!prog_.load("netplay_fill.c", &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(prog_.run());
    // The bound pointer is switched to the guest's CPU record before the core starts, so the
    // snapshots describe the machine that the program filled.
    cpu_ptr_ = &prog_.cpu;
    start_core();
    psx_irq_clear_resume_latches();
  }
  void TearDown() override {
    // Takes the display out of the 24-bit mode that the media test switches on. Left as it is, the
    // next test would begin with media playing.
    gpu_write_gp1(0x08000000u);
    RbCore::TearDown();
  }
  // Stores the machine at `tick` with exactly this pc and return address.
  void store(uint32_t tick, uint32_t pc, uint32_t ra) {
    // Works on a copy, so the live record keeps its registers. Saving straight into the ring also
    // skips the choice of a resume pc, which is how the tests get unsafe addresses into a
    // snapshot.
    CPUState copy = prog_.cpu;
    copy.pc = pc;
    copy.gpr[31] = ra;
    ASSERT_EQ(netplay_snap_ring_save(psx_netplay_rb_ring(), tick, &copy, bios_, entry_), 1);
  }
  std::string load(uint32_t tick) {
    // This only marks the load as pending; the state changes in try_apply_pending_load, whose
    // messages are captured and returned.
    host_load_state(nullptr, tick);
    CaptureStderr();
    try_apply_pending_load(&prog_.cpu);
    return GetCapturedStderr();
  }
  // A word of guest RAM used as a marker: tests change it after a snapshot and look at it after a
  // load to tell whether memory was restored.
  static constexpr uint32_t kWord = 0x80100000u;
  tw_test::GuestProgram prog_;
};

TEST_F(RbMachine, WithoutADispatchablePcNothingIsStored) {
  vnet_session_set_sim_tick(session_, 0);
  prog_.cpu.pc = 0x80010000u;
  prog_.cpu.gpr[31] = 0x80010000u;
  EXPECT_EQ(host_save_state(nullptr, 0), -1) << "tick 0 at boot takes only a BIOS PC";
  EXPECT_EQ(psx_netplay_rb_snap_count(), 0u);
  // The registers are the same as before. Only the tick has changed, and outside boot a RAM
  // address is acceptable, so the save now succeeds.
  vnet_session_set_sim_tick(session_, 3);
  EXPECT_EQ(host_save_state(nullptr, 3), 0);
  EXPECT_EQ(psx_netplay_rb_snap_count(), 1u);
}

TEST_F(RbMachine, ASafePointSnapshotRestoresTheMachine) {
  vnet_session_set_sim_tick(session_, 10);
  prog_.cpu.gpr[31] = 0x80010040u;
  // The current pc is the exception vector, which is not a safe place to resume, so the snapshot
  // has to take the return address 0x80010040 instead.
  prog_.cpu.pc = 0x80000080u;
  const uint32_t word = psx_read_word(kWord), r5 = prog_.cpu.gpr[5];
  // The request only records the tick. The poll below does the saving.
  psx_netplay_rb_request_snap(10);
  CaptureStderr();
  psx_netplay_rb_poll(&prog_.cpu, 0);
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(rbe_snap_ring_has(psx_netplay_rb_ring(), 10)) << log;
  EXPECT_NE(log.find("tarnwheel: rb snap save ok tick=10 pc=0x80010040 interval=16 (count=1)"), std::string::npos)
      << log;
  EXPECT_EQ(prog_.cpu.pc, 0x80000080u) << "the live record keeps its pc";
  // The expected digest is taken from a copy that carries the snapshot's pc, since the stored
  // record differs from the live one in that field.
  CPUState want = prog_.cpu;
  want.pc = 0x80010040u;
  const uint32_t core = netplay_core_digest(&want);
  // Memory and one register are both altered, so the load has to restore each of them for the
  // checks to pass.
  psx_write_word(kWord, word ^ 0xFFFFu);
  prog_.cpu.gpr[5] = r5 + 1;
  log = load(10);
  EXPECT_EQ(psx_read_word(kWord), word);
  EXPECT_EQ(prog_.cpu.gpr[5], r5);
  EXPECT_EQ(prog_.cpu.pc, 0x80010040u);
  EXPECT_EQ(netplay_core_digest(&prog_.cpu), core);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 1) << "the resume is pending";
  EXPECT_NE(log.find("tarnwheel: rb snap applied tick=10 pc=0x80010040 (resume deferred)"), std::string::npos) << log;
  // A save the session has moved past is dropped.
  psx_netplay_rb_request_snap(11);
  // The request was for tick 11, but the session is already at 12. Saving now would file the state
  // of tick 12 under tick 11.
  vnet_session_set_sim_tick(session_, 12);
  CaptureStderr();
  psx_netplay_rb_poll(&prog_.cpu, 0);
  log = GetCapturedStderr();
  EXPECT_EQ(psx_netplay_rb_pending_save_tick(), -1);
  EXPECT_NE(log.find("tarnwheel: rb snap save DROP tick=11 — sim advanced to 12"), std::string::npos) << log;
}

TEST_F(RbMachine, LoadedPcs) {
  struct Case {
    const char* what;
    uint32_t sim, tick, pc, ra, want;
    bool rewrite;
  };
  // A stored address is rewritten when it is a remap source or not safe. At tick 0 only a BIOS
  // address is valid: a game address is replaced by the return address if that one lies in the
  // BIOS, and otherwise by the reset entry 0xBFC00000.
  const Case cases[] = {
      {"first of the pair", 7, 7, 0x8006CD54u, 0x80010000u, 0x8006CDA0u, true},
      {"second of the pair", 7, 7, 0x800768C8u, 0x80010000u, 0x80076880u, true},
      {"kept member", 7, 7, 0x80076880u, 0x80010000u, 0x80076880u, false},
      {"unsafe pc", 7, 7, 0x80000080u, 0x80010000u, 0x80010000u, true},
      {"tick 0 keeps a BIOS pc", 0, 0, 0xBFC00200u, 0x80010000u, 0xBFC00200u, false},
      {"tick 0 replaces a game pc", 0, 0, 0x80010000u, 0xBFC00100u, 0xBFC00100u, true},
      {"tick 0 without a BIOS pc", 0, 0, 0x80010000u, 0x80010000u, 0xBFC00000u, true},
  };
  for (const Case& k : cases) {
    vnet_session_set_sim_tick(session_, k.sim);
    // With no sticky address and no latches, the replacement can only come from the snapshot's own
    // return address or from the reset entry.
    g_rbc.last_good_bb_pc = 0;
    psx_irq_clear_resume_latches();
    store(k.tick, k.pc, k.ra);
    const std::string log = load(k.tick);
    EXPECT_EQ(prog_.cpu.pc, k.want) << k.what << log;
    EXPECT_EQ(g_rbc.pending_resume_pc, k.want) << k.what;
    EXPECT_EQ(psx_netplay_rb_load_pending(), 1) << k.what;
    EXPECT_EQ(log.find("rb snap pc rewrite") != std::string::npos, k.rewrite) << k.what << log;
    if (k.tick == 0 && k.rewrite) {
      EXPECT_NE(log.find("tarnwheel: rb snap tick=0 rejected game pc=0x80010000"), std::string::npos) << log;
    }
    // The load leaves a resume pending. It is dropped by hand because nothing here carries it out,
    // and the next case has to set it itself.
    g_rbc.pending_resume_valid = 0;
  }
  // No safe pc anywhere: no resume.
  vnet_session_set_sim_tick(session_, 7);
  g_rbc.last_good_bb_pc = 0;
  psx_irq_clear_resume_latches();
  // Both the pc and the return address are unsafe, and at tick 7 the reset entry is not used as a
  // substitute, so no resume may be left pending.
  store(7, 0x80000080u, 0x80000000u);
  load(7);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 0);
  const std::string log = [&] {
    CaptureStderr();
    psx_netplay_rb_flush_resume();  // nothing pending: returns
    return GetCapturedStderr();
  }();
  EXPECT_EQ(log.find("flush_resume"), std::string::npos);
}

TEST_F(RbMachine, ARefusedSnapshotLeavesTheMachineAlone) {
  vnet_session_set_sim_tick(session_, 9);
  uint8_t* junk = static_cast<uint8_t*>(malloc(64));
  // The block is no valid container. The ring stores it without looking inside, so the refusal has
  // to come when it is loaded.
  memset(junk, 0x5A, 64);
  ASSERT_TRUE(rbe_snap_ring_store(psx_netplay_rb_ring(), 9, junk, 64));
  const CPUState before = prog_.cpu;
  const uint32_t word = psx_read_word(kWord);
  const std::string log = load(9);
  EXPECT_NE(log.find("tarnwheel: rb snap load FAILED tick=9 (pin=0 has=1 count=1 newest=9)"), std::string::npos)
      << log;
  // The complete record is compared, so a load that failed halfway after writing some registers
  // would be noticed.
  EXPECT_EQ(memcmp(&before, &prog_.cpu, sizeof before), 0);
  EXPECT_EQ(psx_read_word(kWord), word);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 0);
  // A snapshot stamped for another BIOS is refused the same way.
  vnet_session_set_sim_tick(session_, 12);
  CPUState copy = prog_.cpu;
  copy.pc = 0x80010000u;
  // The contents are valid and only the BIOS identity is off by one, so this refusal comes from
  // the stamp and not from a damaged container.
  ASSERT_EQ(netplay_snap_ring_save(psx_netplay_rb_ring(), 12, &copy, bios_ + 1, entry_), 1);
  // The marker is changed after the save; if the refused load restored memory, the word would
  // return to its old value.
  psx_write_word(kWord, word + 1);
  load(12);
  EXPECT_EQ(psx_read_word(kWord), word + 1);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 0);
}

TEST_F(RbMachine, APoisonedSnapshotFallsBackToTheEpisodeLoad) {
  vnet_session_set_sim_tick(session_, 20);
  const uint32_t word = psx_read_word(kWord);
  // The two snapshots hold different marker values, word at tick 10 and word + 20 at tick 20, so
  // the memory afterwards tells which one was loaded.
  store(10, 0x80010000u, 0x80010000u);
  psx_write_word(kWord, word + 20);
  store(20, 0x80010000u, 0x80010000u);
  struct Case {
    const char* what;
    bool rereplay;
    uint32_t episode_load;
    const char* tail;
    bool resume;
    uint32_t word;
  };
  const Case cases[] = {
      {"outside a re-replay it is only reported", false, 10, "just-simulated state\n", true, word + 20},
      {"a re-replay falls back", true, 10, "— drop poison; fallback load=10\n", true, word},
      {"without a fallback the episode ends", true, 0, "— drop poison; no fallback (abort)\n", false, word + 20},
  };
  for (const Case& k : cases) {
    // A case that rejects the snapshot also removes it from the ring, so it is stored again here.
    // The new copy holds whatever word is in memory at that moment, which does no harm: the only
    // case that follows a removal does not resume, and its word is not compared.
    if (!rbe_snap_ring_has(psx_netplay_rb_ring(), 20)) store(20, 0x80010000u, 0x80010000u);
    // Neither snapshot's value is left in memory, so a correct word after the load must have come
    // from a snapshot.
    psx_write_word(kWord, 0);
    g_rbc.tip_extend_rereplay = k.rereplay;
    g_rbc.episode_load_tick = k.episode_load;
    // The audit entry claims another core digest for tick 20 than the snapshot gives, and that
    // disagreement is what marks the snapshot as stale.
    g_rbc.audit_valid = 1;
    g_rbc.audit_sim = 20;
    g_rbc.audit_core = 0x12345678u;
    g_rbc.pending_resume_valid = 0;
    const std::string log = load(20);
    EXPECT_NE(log.find("tarnwheel: rb SNAP-STALE tick=20 "), std::string::npos) << k.what << log;
    EXPECT_NE(log.find(k.tail), std::string::npos) << k.what << log;
    EXPECT_EQ(g_rbc.pending_resume_valid != 0, k.resume) << k.what;
    // Outside a re-replay the stale snapshot stays in the ring and is still used. During one it is
    // removed, even when there is no fallback to load.
    EXPECT_EQ(rbe_snap_ring_has(psx_netplay_rb_ring(), 20) != 0, !k.rereplay) << k.what;
    if (k.resume) {
      EXPECT_EQ(psx_read_word(kWord), k.word) << k.what;
    }
  }
  g_rbc.tip_extend_rereplay = 0;
}

TEST_F(RbMachine, MediaSnapshotsAndTheirChecksums) {
  env_.set("PSX_NET_FMV_SNAP_INTERVAL", "4");
  env_.set("PSX_NET_SNAP_DENSE", "0");
  psx_netplay_rb_env_reload();
  // Bit 4 of the display mode selects 24-bit colour, and the core takes that as a sign that media
  // is playing. The media interval of 4 then applies: tick 9 is refused and tick 8 is accepted.
  gpu_write_gp1(0x08000010u);  // 24-bit display: media plays
  ASSERT_EQ(psx_netplay_rb_media_now(), 1);
  vnet_session_set_sim_tick(session_, 8);
  EXPECT_FALSE(requested(9));
  EXPECT_TRUE(requested(8));
  prog_.cpu.gpr[31] = 0x80010000u;
  // Moves the session to the tick first, since a request for any other tick could be dropped by
  // the poll. The final check proves that the save has been dealt with.
  auto save = [&](uint32_t tick) {
    vnet_session_set_sim_tick(session_, tick);
    psx_netplay_rb_request_snap(tick);
    CaptureStderr();
    psx_netplay_rb_poll(&prog_.cpu, 0);
    GetCapturedStderr();
    ASSERT_EQ(psx_netplay_rb_pending_save_tick(), -1) << tick;
  };
  save(8);
  uint32_t size = 0, crc1 = 0, crc2 = 0;
  ASSERT_TRUE(psx_netplay_rb_media_crc_find(8, &size, &crc1));
  EXPECT_GT(size, 0u);
  // One changed word in RAM is enough to give the second save of tick 8 a different checksum.
  psx_write_word(kWord, psx_read_word(kWord) + 1);
  save(8);
  EXPECT_EQ(psx_netplay_rb_media_crc_count(), 1u) << "the same tick is updated in place";
  // The output pointers are optional: the size is left out here, and the queries at the end pass
  // neither.
  ASSERT_TRUE(psx_netplay_rb_media_crc_find(8, nullptr, &crc2));
  EXPECT_NE(crc1, crc2);
  // Ticks 12 to 140 in steps of 4 are 33 saves. With tick 8 that makes 34 entries for 32 places,
  // so 8 and 12 are overwritten and 16 to 140 remain.
  for (uint32_t t = 12; t <= 12 + 4 * 32; t += 4) save(t);
  EXPECT_EQ(psx_netplay_rb_media_crc_count(), 32u);
  EXPECT_FALSE(psx_netplay_rb_media_crc_find(8, nullptr, nullptr)) << "the oldest entry was overwritten";
  EXPECT_TRUE(psx_netplay_rb_media_crc_find(140, nullptr, nullptr));
}

}  // namespace
