#include "core/timing/psx_cycles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "host/session/psx_machine.h"
#include "tests/core/time_fakes.h"

using namespace time_fakes;

namespace {

class CycleService : public ::testing::Test {
 protected:
  void SetUp() override { reset(all_fake()); }
  void TearDown() override { reset(nullptr); }

  // Positions of the devices that take a cycle count.
  static void expect_devices_at(uint64_t cycle) {
    for (int d : {kSio, kCdrom, kDma, kTimers, kIrq, kSpu}) {
      EXPECT_EQ(st().pos[d], cycle) << "device " << d;
    }
  }

  // The spans handed to one device, in order.
  static std::vector<uint32_t> spans(int dev) {
    std::vector<uint32_t> out;
    for (const Advance& a : st().log)
      if (a.dev == dev) out.push_back(a.k);
    return out;
  }
};

TEST_F(CycleService, DevicesAreAdvancedInFixedOrderAfterTheCounter) {
  psx_advance_cycles(10);  // service point 0: services at once
  ASSERT_EQ(st().log.size(), 6u);
  const int order[] = {kSio, kCdrom, kDma, kTimers, kIrq, kSpu};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(st().log[i].dev, order[i]);
    EXPECT_EQ(st().log[i].counter, 10u) << "counter is added before the devices run";
  }
  expect_devices_at(10);
  EXPECT_EQ(psx_next_service_cycle, 10u + 16384u);  // nothing scheduled: capped
}

// An event of the serial port, CD-ROM or DMA has its own cycle stepped
// alone; the clock devices (root counters, vblank, sample event) meet theirs
// at the end of a span, so one pass reaches it. Either way it fires on its
// cycle.
TEST_F(CycleService, EventCycleIsSteppedAlone) {
  struct Case {
    std::vector<int> devs;  // devices with an event at `event`
    uint64_t event;
    uint32_t charge;
    std::vector<uint32_t> spans;
  };
  const Case cases[] = {
      {{kSio}, 100, 100, {99, 1}},      // event exactly at the end of the span
      {{kSio}, 100, 150, {99, 1, 50}},  // event inside the span
      {{kSio}, 1, 10, {1, 9}},          // event one cycle ahead: no empty step
      {{kCdrom}, 100, 150, {99, 1, 50}},
      {{kDma}, 100, 150, {99, 1, 50}},
      {{kTimers}, 100, 150, {100, 50}},
      {{kIrq}, 100, 150, {100, 50}},
      {{kSpu}, 100, 150, {100, 50}},
      {{kTimers, kDma}, 100, 150, {99, 1, 50}},  // shared with a device event
  };
  for (const Case& c : cases) {
    reset(all_fake());
    psx_next_service_cycle = 1000000;  // let the charge pass without a service
    for (int d : c.devs) st().events[d] = {c.event};
    psx_advance_cycles(c.charge);
    EXPECT_TRUE(st().log.empty());
    psx_devices_service_to_now();
    EXPECT_EQ(spans(kCdrom), c.spans) << "device " << c.devs[0] << ", event at " << c.event;
    ASSERT_EQ(st().fired.size(), c.devs.size());
    for (const Fired& f : st().fired) EXPECT_EQ(f.counter, c.event) << "device " << f.dev;
    expect_devices_at(c.charge);
  }
}

TEST_F(CycleService, ServicePointFollowsTheHorizonWithinBounds) {
  struct Case {
    uint64_t event_in;  // 0: an event due now
    uint64_t expect_ahead;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {700, 700}, {16384, 16384}, {1000000, 16384}};
  for (const Case& c : cases) {
    reset(all_fake());
    psx_advance_cycles(5);
    st().forced[kDma] = true;
    st().forced_to[kDma] = static_cast<uint32_t>(c.event_in);
    psx_devices_mmio_sync();  // synchronised: only the service point moves
    EXPECT_EQ(psx_next_service_cycle, 5 + c.expect_ahead) << c.event_in;
  }
}

TEST_F(CycleService, MmioSyncWhenSynchronisedAdvancesNothing) {
  psx_advance_cycles(40);
  size_t before = st().log.size();
  st().events[kCdrom] = {140};
  psx_devices_mmio_sync();
  EXPECT_EQ(st().log.size(), before);
  EXPECT_EQ(psx_next_service_cycle, 140u);
}

TEST_F(CycleService, MmioSyncFlushesAccumulatorAndBatch) {
  psx_advance_cycles(1);
  uint32_t acc = 50;
  g_psx_cyc_local_acc = &acc;
  g_psx_cyc_batch = 7;
  g_psx_cyc_batch_limit = 64;
  EXPECT_EQ(psx_get_cycle_count(), 1u + 50u + 7u);
  EXPECT_EQ(psx_cycle_count, 1u);
  psx_devices_mmio_sync();
  EXPECT_EQ(psx_cycle_count, 58u);
  EXPECT_EQ(acc, 0u);
  EXPECT_EQ(g_psx_cyc_local_acc, &acc) << "the accumulator stays registered";
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
  expect_devices_at(58);
  g_psx_cyc_local_acc = nullptr;
}

TEST_F(CycleService, BatchIsFoldedIntoTheNextCharge) {
  psx_next_service_cycle = 1ull << 40;
  g_psx_cyc_batch = 10;
  g_psx_cyc_batch_limit = 20;
  psx_advance_cycles(5);
  EXPECT_EQ(psx_cycle_count, 15u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
  // A batch that cannot be summed with the charge in 32 bits is counted alone.
  g_psx_cyc_batch = 0xFFFFFFF0u;
  psx_advance_cycles(0x20);
  EXPECT_EQ(psx_cycle_count, 15u + 0xFFFFFFF0ull + 0x20u);
}

TEST_F(CycleService, ZeroChargeChangesNothing) {
  psx_advance_cycles(3);
  uint64_t next = psx_next_service_cycle;
  size_t logged = st().log.size();
  psx_advance_cycles(0);
  psx_advance_cycles_slow(0);
  EXPECT_EQ(psx_cycle_count, 3u);
  EXPECT_EQ(psx_next_service_cycle, next);
  EXPECT_EQ(st().log.size(), logged);
}

// A waiting batch is folded in before any of the modes applies.
TEST_F(CycleService, BatchIsFoldedBeforeTheModes) {
  enum Mode { kNone, kOverclock4, kInService, kShadowReplay };
  struct Case {
    Mode mode;
    uint32_t batch, n;
    uint64_t count;  // counter after the charge, from 100
    uint32_t rem;    // overclock remainder after it
    bool serviced;
  };
  const Case cases[] = {
      {kNone, 7, 0, 107, 0, true},
      {kOverclock4, 10, 6, 104, 0, true},
      {kOverclock4, 3, 0, 100, 3, false},  // 3 cycles: below the factor
      {kInService, 5, 2, 107, 0, false},
      {kShadowReplay, 5, 2, 100, 0, false},  // dropped, batch and all
  };
  for (const Case& c : cases) {
    reset(all_fake());
    psx_advance_cycles(100);
    psx_next_service_cycle = 101;
    st().log.clear();
    if (c.mode == kOverclock4) psx_cpu_overclock_set(4);
    if (c.mode == kInService) psx_in_device_service = 1;
    if (c.mode == kShadowReplay) g_ls_replay_active = 1;
    psx_cycles_modes_changed();
    g_psx_cyc_batch = c.batch;
    g_psx_cyc_batch_limit = 64;
    psx_advance_cycles(c.n);
    psx_in_device_service = 0;
    g_ls_replay_active = 0;
    psx_cycles_modes_changed();
    EXPECT_EQ(psx_cycle_count, c.count) << "case " << (&c - cases);
    EXPECT_EQ(g_psx_cpu_overclock_rem, c.rem) << "case " << (&c - cases);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(!st().log.empty(), c.serviced) << "case " << (&c - cases);
  }
}

TEST_F(CycleService, InsideTheServiceChargesOnlyAdd) {
  psx_in_device_service = 1;
  psx_advance_cycles(25);
  EXPECT_EQ(psx_cycle_count, 25u);
  EXPECT_TRUE(st().log.empty());
  psx_devices_service_to_now();  // re-entry guard
  EXPECT_TRUE(st().log.empty());
  psx_in_device_service = 0;
}

TEST_F(CycleService, OverclockDividesChargesAndCarriesTheRemainder) {
  psx_next_service_cycle = 1ull << 40;
  psx_cpu_overclock_set(4);
  psx_advance_cycles(3);
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_EQ(g_psx_cpu_overclock_rem, 3u);
  psx_advance_cycles(1);
  EXPECT_EQ(psx_cycle_count, 1u);
  EXPECT_EQ(g_psx_cpu_overclock_rem, 0u);
  psx_advance_cycles(4001);
  EXPECT_EQ(psx_cycle_count, 1001u);
  EXPECT_EQ(g_psx_cpu_overclock_rem, 1u);

  const std::pair<uint32_t, uint32_t> clamp[] = {{0, 1}, {1, 1}, {7, 7}, {16, 16}, {17, 16}, {0xFFFFFFFF, 16}};
  for (auto [in, out] : clamp) {
    psx_cpu_overclock_set(in);
    EXPECT_EQ(psx_cpu_overclock_get(), out) << in;
    EXPECT_EQ(g_psx_cpu_overclock_rem, 0u);
  }
}

TEST_F(CycleService, ShadowReplayDropsCyclesUnlessACycleReplayRuns) {
  psx_advance_cycles(100);
  size_t logged = st().log.size();
  EXPECT_EQ(psx_cycle_replay_begin(10), 0) << "no shadow replay active";

  g_ls_replay_active = 1;
  psx_cycles_modes_changed();
  psx_advance_cycles(50);
  EXPECT_EQ(psx_cycle_count, 100u) << "dropped";
  ASSERT_EQ(psx_cycle_replay_begin(10), 1);
  EXPECT_EQ(psx_cycle_replay_begin(20), 0) << "one replay at a time";
  EXPECT_EQ(psx_cycle_count, 10u);
  psx_advance_cycles(30);
  EXPECT_EQ(psx_cycle_replay_end(), 40u);
  EXPECT_EQ(psx_cycle_count, 100u);
  g_ls_replay_active = 0;
  psx_cycles_modes_changed();
  EXPECT_EQ(st().log.size(), logged) << "no device saw replayed time";
  EXPECT_EQ(psx_cycle_replay_end(), 100u);
}

TEST_F(CycleService, ConservativeModeStepsEveryCycle) {
  g_event_step_conservative = 1;
  psx_cycles_modes_changed();
  psx_advance_cycles(5);
  EXPECT_EQ(spans(kTimers), (std::vector<uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(psx_cycle_count, 5u);
  EXPECT_EQ(psx_next_service_cycle, 0u);
  psx_devices_mmio_sync();
  EXPECT_EQ(spans(kTimers).size(), 5u) << "devices already synchronised";
  g_event_step_conservative = 0;
  psx_cycles_modes_changed();
}

TEST_F(CycleService, EventStepSwitchParsesFirstCharacter) {
  const std::pair<const char*, uint32_t> cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"10", 1}, {"yes", 0}, {" 1", 0}};
  for (auto [value, on] : cases) {
    if (value)
      setenv("PSX_EVENT_STEP_CONSERVATIVE", value, 1);
    else
      unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, on) << (value ? value : "(unset)");
  }
  unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
  g_event_step_conservative = 0;
  psx_cycles_modes_changed();
}

// The contract tests the three modes through one summary word: every way of
// switching a mode keeps it, so the next charge takes the slow path; a mode
// written directly without telling the cycle service is caught in debug
// builds rather than silently ignored.
TEST_F(CycleService, EveryModeSwitchReachesTheCharge) {
  psx_next_service_cycle = 1ull << 40;
  psx_cpu_overclock_set(2);
  psx_advance_cycles(4);
  EXPECT_EQ(psx_cycle_count, 2u) << "overclock divides";
  psx_cpu_overclock_set(1);
  psx_advance_cycles(4);
  EXPECT_EQ(psx_cycle_count, 6u);

  setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
  psx_event_step_conservative_env_init();
  psx_advance_cycles(3);
  EXPECT_EQ(spans(kTimers), (std::vector<uint32_t>{1, 1, 1})) << "stepped singly";
  unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
  psx_event_step_conservative_env_init();
  EXPECT_EQ(g_psx_cycle_modes, 0u);

  g_ls_replay_active = 1;
  psx_cycles_modes_changed();
  psx_cycles_reset_for_boot();
  psx_advance_cycles(7);
  EXPECT_EQ(psx_cycle_count, 0u) << "shadow replay drops cycles across a boot reset";
  g_ls_replay_active = 0;
  psx_cycles_resync_after_restore(nullptr);
  EXPECT_EQ(g_psx_cycle_modes, 0u);

#ifndef NDEBUG
  EXPECT_DEATH(
      {
        g_event_step_conservative = 1;
        psx_advance_cycles(1);
      },
      "psx_cycles_modes_changed");
#endif
}

// Whatever the chunking of the charges, and with syncs at random moments,
// every device ends exactly at the counter and every scripted event fires on
// its own cycle.
TEST_F(CycleService, ChunkingNeverChangesWhatDevicesSee) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    reset(all_fake());
    st().keep_log = false;
    for (int d : {kSio, kCdrom, kDma, kTimers, kIrq}) {
      uint64_t at = 0;
      for (int e = 0; e < 30; ++e) {
        at += 1 + rng() % 5000;
        st().events[d].push_back(at);
      }
    }
    for (uint64_t at = 768; at < 200000; at += 768) st().events[kSpu].push_back(at);
    uint64_t total = 0;
    while (total < 150000) {
      uint32_t n = rng() % 4 == 0 ? rng() % 40000 : rng() % 64;
      psx_advance_cycles(n);
      total += n;
      if (rng() % 16 == 0) psx_devices_mmio_sync();
    }
    psx_devices_mmio_sync();
    ASSERT_EQ(psx_cycle_count, total);
    expect_devices_at(total);
    for (const Fired& f : st().fired) ASSERT_EQ(f.counter, f.at) << "device " << f.dev;
    size_t due = 0;
    for (int d = 0; d < kDevCount; ++d)
      for (uint64_t e : st().events[d]) due += e <= total;
    EXPECT_EQ(st().fired.size(), due);
  }
}

// A cycle run holds its spans in a register and charges them when the
// counter plus the held cycles reaches the service point: the devices see
// exactly what they see when every span is charged alone (the same spans,
// each at the same counter, every event on its cycle), with register
// accesses made between spans (the held cycles published, then taken back),
// and with every mode that sends spans down the contract one by one.
TEST_F(CycleService, RunChargesLikeEverySpanAlone) {
  enum Mode { kPlain, kOverclock, kBatchWaiting, kForcedService, kModeOnMidRun };
  struct Outcome {
    std::vector<std::tuple<int, uint32_t, uint64_t>> log;
    std::vector<std::tuple<int, uint64_t, uint64_t>> fired;
    uint64_t count;
    uint64_t next;
    uint32_t rem;
  };
  auto play = [](Mode mode, uint32_t seed, bool run_mode) {
    reset(all_fake());
    std::mt19937 rng(seed);
    for (int d : {kSio, kCdrom, kDma, kTimers, kIrq}) {
      uint64_t at = 0;
      for (int e = 0; e < 20; ++e) {
        at += 1 + rng() % 3000;
        st().events[d].push_back(at);
      }
    }
    for (uint64_t at = 768; at < 100000; at += 768) st().events[kSpu].push_back(at);
    psx_advance_cycles(3);
    if (mode == kOverclock) psx_cpu_overclock_set(3);
    if (mode == kBatchWaiting) {
      g_psx_cyc_batch = 9;
      g_psx_cyc_batch_limit = 64;
    }
    if (mode == kForcedService) psx_next_service_cycle = 0;
    PsxCycleRun run;
    uint32_t held = 0, budget = 0;
    if (run_mode) budget = psx_cycle_run_open(&run);
    for (int i = 0; i < 3000; ++i) {
      const uint32_t n = rng() % 8 == 0 ? rng() % 2000 : rng() % 40;
      if (run_mode) psx_cycle_run_charge(&run, &held, &budget, n);
      else psx_advance_cycles(n);
      const uint32_t r = rng() % 64;
      if (r < 3 || (mode == kModeOnMidRun && i == 1500)) {
        // A call out of the run: a register access, or the overclock
        // switched on at a span boundary once the held cycles are charged.
        if (run_mode) psx_cycle_run_publish(&run, held);
        if (mode == kModeOnMidRun && i == 1500) {
          if (run_mode) {
            psx_cycle_run_close(&run, 0);
            held = 0;
          }
          psx_cpu_overclock_set(2);
          if (run_mode) budget = psx_cycle_run_open(&run);
        } else {
          psx_devices_mmio_sync();
        }
        if (run_mode) psx_cycle_run_resume(&run, &held, &budget);
      }
    }
    if (run_mode) psx_cycle_run_close(&run, held);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    Outcome o;
    for (const Advance& a : st().log) o.log.emplace_back(a.dev, a.k, a.counter);
    for (const Fired& f : st().fired) o.fired.emplace_back(f.dev, f.at, f.counter);
    o.count = psx_cycle_count;
    o.next = psx_next_service_cycle;
    o.rem = g_psx_cpu_overclock_rem;
    return o;
  };
  for (Mode mode : {kPlain, kOverclock, kBatchWaiting, kForcedService, kModeOnMidRun}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      const Outcome alone = play(mode, seed, false);
      const Outcome run = play(mode, seed, true);
      EXPECT_FALSE(alone.log.empty());
      EXPECT_EQ(run.log, alone.log) << "mode " << mode << " seed " << seed;
      EXPECT_EQ(run.fired, alone.fired) << "mode " << mode << " seed " << seed;
      EXPECT_EQ(run.count, alone.count) << "mode " << mode << " seed " << seed;
      EXPECT_EQ(run.next, alone.next) << "mode " << mode << " seed " << seed;
      EXPECT_EQ(run.rem, alone.rem) << "mode " << mode << " seed " << seed;
    }
  }
}

// While a run holds cycles, the cycle count read by the runtime and a
// register access made in a call out of the run see them once it published
// them, and the budget taken back after the call follows the new service
// point.
TEST_F(CycleService, RunPublishesAroundCallsOut) {
  psx_advance_cycles(1);  // first service: the point is capped ahead
  PsxCycleRun run;
  uint32_t held = 0, budget = psx_cycle_run_open(&run);
  EXPECT_EQ(budget, 16384u - 0u);
  psx_cycle_run_charge(&run, &held, &budget, 100);
  EXPECT_EQ(held, 100u);
  EXPECT_EQ(psx_cycle_count, 1u) << "held, not counted";
  psx_cycle_run_publish(&run, held);
  EXPECT_EQ(psx_get_cycle_count(), 101u);
  st().events[kCdrom] = {300};
  psx_devices_mmio_sync();  // charges the published cycles, moves the point
  EXPECT_EQ(psx_cycle_count, 101u);
  psx_cycle_run_resume(&run, &held, &budget);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(budget, 300u - 101u);
  psx_cycle_run_charge(&run, &held, &budget, 198);
  EXPECT_EQ(held, 198u);
  st().fired.clear();
  psx_cycle_run_charge(&run, &held, &budget, 1);  // reaches the event's cycle
  EXPECT_EQ(held, 0u);
  ASSERT_EQ(st().fired.size(), 1u);
  EXPECT_EQ(st().fired[0].counter, 300u);
  psx_cycle_run_close(&run, held);
  EXPECT_EQ(psx_cycle_count, 300u);
}

TEST_F(CycleService, RestoreAndBootResets) {
  psx_advance_cycles(500);
  uint32_t acc = 9;
  g_psx_cyc_local_acc = &acc;
  g_psx_cyc_batch = 3;
  g_psx_cyc_bb_defer = 2;
  psx_cycle_count = 12345;  // written back by a restore
  CPUState cpu{};
  for (auto& p : cpu.load_pending) p = 7;
  cpu.load_stall_reg = 4;
  cpu.load_last_cost = 5;
  psx_cycles_resync_after_restore(&cpu);
  EXPECT_EQ(acc, 0u);
  EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(psx_next_service_cycle, 0u);
  for (uint8_t p : cpu.load_pending) EXPECT_EQ(p, 0);
  EXPECT_EQ(cpu.load_stall_reg, 0);
  EXPECT_EQ(cpu.load_slot_reg, PSX_NO_REG);
  EXPECT_EQ(cpu.load_last_reg, PSX_NO_REG);
  EXPECT_EQ(cpu.load_last_cost, 0u);
  EXPECT_EQ(cpu.muldiv_ready, 12345u);
  EXPECT_EQ(cpu.gte_ready, 12345u);
  // Devices are taken as already at the restored cycle: the next charge
  // services only the new span.
  st().log.clear();
  psx_advance_cycles(5);
  EXPECT_EQ(spans(kSio), std::vector<uint32_t>{5});

  psx_cycles_resync_after_restore(nullptr);  // no CPU record: fine
  psx_cycles_reset_for_boot();
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_EQ(psx_next_service_cycle, 0u);
  EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
}

TEST_F(CycleService, ServiceClearsTheFastLimit) {
  g_psx_cycle_fast_limit = 999;
  psx_advance_cycles(1);
  EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
}

// Idle-loop skipper: a loop that only waits is jumped forward to the next
// event that could end it.
class IdleSkip : public CycleService {
 protected:
  void SetUp() override {
    CycleService::SetUp();
    g_idle_skip_enabled = 1;
    psx_i_mask = 0x1;  // vblank only
    cpu = CPUState{};
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
  }
  void TearDown() override {
    g_idle_skip_enabled = -1;
    psx_i_mask = 0;
    CycleService::TearDown();
  }
  // One pass of the guest loop: charge its cycles and note it.
  void pass(uint32_t quantum, uint32_t pc = 0x80012340) {
    psx_advance_cycles(quantum);
    psx_idle_note_check(&cpu, pc);
  }
  CPUState cpu;
};

TEST_F(IdleSkip, SteadyLoopJumpsToTheNextEvent) {
  st().events[kIrq] = {100000};  // the "vblank"
  for (int i = 0; i < 5; ++i) pass(40);
  // watch, snapshot, then streak 1..3: no skip yet
  EXPECT_EQ(g_idle_skip_count, 0u);
  pass(40);
  ASSERT_EQ(g_idle_skip_count, 1u);
  EXPECT_EQ(g_idle_skip_last_quantum, 40u);
  EXPECT_EQ(g_idle_skip_last_pc, 0x80012340u);
  EXPECT_GE(psx_cycle_count, 100000u);
  EXPECT_LT(psx_cycle_count, 100000u + 40u);
  EXPECT_EQ(psx_cycle_count % 40, 0u) << "whole passes only";
  EXPECT_EQ(st().fired.size(), 1u);
  EXPECT_EQ(st().fired[0].counter, 100000u) << "the event still fires on its cycle";
}

TEST_F(IdleSkip, CountdownRegisterIsLoweredButNeverBelowOne) {
  st().events[kIrq] = {1000000};
  cpu.gpr[8] = 100;
  uint32_t before_skip = 0;
  for (int i = 0; i < 10 && g_idle_skip_count == 0; ++i) {
    before_skip = cpu.gpr[8];
    pass(20);
    if (g_idle_skip_count == 0) cpu.gpr[8] -= 1;
  }
  ASSERT_EQ(g_idle_skip_count, 1u);
  EXPECT_EQ(cpu.gpr[8], 1u);
  EXPECT_EQ(g_idle_skip_cycles, 20u * (before_skip - 1u));
}

TEST_F(IdleSkip, WorkOrLongHorizonsAreNotSkipped) {
  // No event within 1,200,000 cycles: never skips.
  st().events[kIrq] = {5000000};
  for (int i = 0; i < 12; ++i) pass(100);
  EXPECT_EQ(g_idle_skip_count, 0u);

  // A loop that stores to memory is not idle.
  reset(all_fake());
  g_idle_skip_enabled = 1;
  st().events[kIrq] = {100000};
  for (int i = 0; i < 12; ++i) {
    ++g_guest_store_count;
    pass(40);
  }
  EXPECT_EQ(g_idle_skip_count, 0u);

  // Switched off, or suppressed by the overlay loader.
  reset(all_fake());
  g_idle_skip_enabled = 0;
  for (int i = 0; i < 12; ++i) pass(40);
  g_idle_skip_enabled = 1;
  g_idle_note_suppress = 1;
  for (int i = 0; i < 12; ++i) pass(40);
  g_idle_note_suppress = 0;
  EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkip, SwitchParsesFirstCharacterOnce) {
  const std::pair<const char*, int32_t> cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"1x", 1}, {"true", 0}};
  for (auto [value, on] : cases) {
    if (value)
      setenv("PSX_IDLE_SKIP", value, 1);
    else
      unsetenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = -1;
    EXPECT_EQ(psx_idle_skip_is_enabled(), on) << (value ? value : "(unset)");
    setenv("PSX_IDLE_SKIP", on ? "0" : "1", 1);
    EXPECT_EQ(psx_idle_skip_is_enabled(), on) << "cached";
  }
  unsetenv("PSX_IDLE_SKIP");
}

}  // namespace

// ---- Idle devices ------------------------------------------------------------
//
// The service skips the serial port, CD-ROM and DMA while each says it is
// idle, and the CD-ROM's own work while it only waits for its command; the
// guest's status polls leave both as they are. Every way work can start
// again must clear them, so the service calls the device on the cycle it
// would have without the skip.

namespace {

constexpr uint32_t kSioData = 0x1F801040, kSioStat = 0x1F801044, kSioCtrl = 0x1F80104A;
constexpr uint16_t kSioTxen = 0x0001, kSioSel = 0x0002, kSioAckIrq = 0x1000;
constexpr uint32_t kCdIndex = 0x1F801800, kCdCommand = 0x1F801801, kCdParam = 0x1F801802,
                   kCdFlags = 0x1F801803;
constexpr uint32_t kDmaSpuMadr = 0x1F8010C0, kDmaSpuBcr = 0x1F8010C4, kDmaSpuChcr = 0x1F8010C8;
constexpr uint32_t kDmaDpcr = 0x1F8010F0, kDmaDicr = 0x1F8010F4;

struct IdleCase {
  const char* name;
  int32_t* idle;          // the device's flag
  uint32_t line;          // the interrupt its work ends in
  void (*prepare)();      // entry points that leave the device idle
  void (*leave_idle)();   // the one that starts work
  void (*poll)();         // register reads the guest makes after every charge, or null
};

void cd_enable_interrupts() {
  cdrom_write(kCdIndex, 1);
  cdrom_write(kCdParam, 0x1F);
  cdrom_write(kCdIndex, 0);
}

void dma_spu_ready() {
  dma_write(kDmaDpcr, 0x0FFFFFFF);
  dma_write(kDmaDicr, 0x00800000u | 1u << 20);
  dma_write(kDmaSpuMadr, 0x1000);
  dma_write(kDmaSpuBcr, 16);
}

const IdleCase kIdleCases[] = {
    {"pad byte written", &g_sio_idle, 7,
     [] {
       sio_connect_pad(0);
       sio_write(kSioCtrl, kSioTxen | kSioSel | kSioAckIrq);
     },
     [] { sio_write(kSioData, 0x01); }, nullptr},
    {"pad byte written, status polled", &g_sio_idle, 7,
     [] {
       sio_connect_pad(0);
       sio_write(kSioCtrl, kSioTxen | kSioSel | kSioAckIrq);
     },
     [] { sio_write(kSioData, 0x01); }, [] { sio_read(kSioStat); }},
    {"CD-ROM command written", &g_cdrom_idle, 2, cd_enable_interrupts, [] { cdrom_write(kCdCommand, 0x01); },
     nullptr},
    // GetID: the first response, then a wait for the second one, which the
    // polls see through: flags and status read, the first interrupt
    // acknowledged once it has reached I_STAT.
    {"CD-ROM command with a second response, polled", &g_cdrom_idle, 2, cd_enable_interrupts,
     [] {
       cdrom_write(kCdCommand, 0x1A);
       cdrom_write(kCdIndex, 1);
     },
     [] {
       if ((cdrom_read(kCdFlags) & 7) && (psx_i_stat & 4)) cdrom_write(kCdFlags, 0x1F);
       cdrom_read(kCdIndex);
     }},
    {"disc swapped by the host", &g_cdrom_idle, 2, cd_enable_interrupts, [] { debug_force_cd_reinsert(); }, nullptr},
    {"state restored with a command in flight", &g_cdrom_idle, 2, cd_enable_interrupts,
     [] {
       // The restored controller has work its flag has not seen.
       cdrom_write(kCdCommand, 0x01);
       g_cdrom_idle = 1;
       psx_cycles_resync_after_restore(nullptr);
     },
     nullptr},
    {"DMA started", &g_dma_idle, 3, dma_spu_ready, [] { dma_write(kDmaSpuChcr, 0x01000001); }, nullptr},
    {"DMA started by a partial store", &g_dma_idle, 3, dma_spu_ready,
     [] { dma_write_masked(kDmaSpuChcr, 0x01000001, 0xFF000000u); }, nullptr},
};

struct TracePoint {
  uint64_t cycle;
  uint32_t i_stat;
  uint64_t next_service;
  bool operator==(const TracePoint&) const = default;
};

std::ostream& operator<<(std::ostream& o, const TracePoint& p) {
  return o << "{cycle " << p.cycle << ", I_STAT " << p.i_stat << ", service at " << p.next_service << "}";
}

// Runs one case on the real devices and records every change of I_STAT and
// of the service point. With `never_idle` the devices run without the
// skips (devices_without_skips), as the service is defined.
// The machine's devices without the skips: the general pass, which calls
// every device on every step whatever its idle flag, and a CD-ROM whose
// quiet cycle is forgotten after every advance, so it runs in full.
const PsxCycleDevices* devices_without_skips() {
  static PsxCycleDevice list[16];
  static PsxCycleDevices out;
  const PsxCycleDevices* real = psx_cycles_real_devices();
  for (uint32_t i = 0; i < real->count && i < 16; ++i) {
    list[i] = real->devices[i];
    if (std::string_view(list[i].name) == "cdrom") {
      list[i].advance = [](uint32_t k) {
        cdrom_advance(k);
        g_cdrom_quiet_until = 0;
      };
    }
  }
  out = {list, real->count, real->scheduled_events, nullptr};
  return &out;
}

std::vector<TracePoint> idle_trace(const IdleCase& c, bool never_idle) {
  time_fakes::reset(nullptr);
  psx_set_midframe_audio_pump(nullptr);
  psx_machine_assemble(nullptr);
  if (never_idle) psx_cycles_set_devices(devices_without_skips());
  c.prepare();
  psx_advance_cycles(100);
  psx_devices_mmio_sync();
  EXPECT_EQ(*c.idle, 1) << c.name << ": idle before";
  psx_i_stat = 0;
  c.leave_idle();
  EXPECT_EQ(*c.idle, 0) << c.name << ": the service is told";
  std::vector<TracePoint> trace;
  TracePoint last{};
  for (uint64_t charged = 0; charged < 120000; charged += 17) {
    psx_advance_cycles(17);
    const TracePoint p{psx_cycle_count, psx_i_stat, psx_next_service_cycle};
    if (p.i_stat != last.i_stat || p.next_service != last.next_service) trace.push_back(p);
    last = p;
    if (c.poll) {
      psx_devices_mmio_sync();  // as the bus does before a register load
      c.poll();
    }
  }
  psx_cycles_set_devices(nullptr);
  return trace;
}

}  // namespace

TEST(IdleDevices, WorkStartingAgainIsServicedOnTheSameCycles) {
  for (const IdleCase& c : kIdleCases) {
    const std::vector<TracePoint> skipping = idle_trace(c, false);
    const std::vector<TracePoint> calling = idle_trace(c, true);
    EXPECT_EQ(skipping, calling) << c.name;
    bool raised = false;
    for (const TracePoint& p : skipping) raised |= (p.i_stat >> c.line & 1) != 0;
    EXPECT_TRUE(raised) << c.name << ": the work ends in its interrupt";
  }
  time_fakes::reset(nullptr);
}

namespace {

// What a stretch of guest time leaves behind on the clock devices: the
// counter and service point, interrupts, timers, vblanks, pump calls and
// every sample-event and service counter.
std::vector<uint64_t> clock_outcome() {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], rem[3];
  timers_get_snapshot(counts, modes, targets, toggles, rem);
  std::vector<uint64_t> v = {psx_cycle_count, psx_next_service_cycle, psx_i_stat,
                             interrupts_get_cycles_since_vblank(), g_vblank_raise_count,
                             g_plp_svc_calls, g_spu_sample_deadline_queries,
                             g_spu_sample_mode_rejects, g_spu_sample_pump_null_rejects,
                             g_spu_sample_ctrl_rejects, g_spu_sample_enabled_queries,
                             g_spu_sample_last_query_phase, g_spu_sample_last_query_delta,
                             g_spu_sample_service_checks, g_spu_sample_enabled_services,
                             g_spu_sample_last_service_phase, g_spu_sample_raw_boundaries,
                             g_spu_sample_deferred_mismatches, g_spu_sample_service_pumps};
  for (int i = 0; i < 3; ++i) {
    v.insert(v.end(), {counts[i], modes[i], targets[i], toggles[i], rem[i], g_timer_irq_fired[i]});
  }
  return v;
}

uint64_t s_clock_pumps = 0;

// Charges a mix of short and long blocks on the real devices with the root
// counters, vblank (several a frame) and the sample event running, the
// SPU's sample switch turned off and on again through its register midway,
// and for a while a native accumulator the sample event sees.
std::vector<uint64_t> run_clock(const PsxCycleDevices* devices) {
  time_fakes::reset(nullptr);
  psx_machine_assemble(nullptr);
  psx_cycles_set_devices(devices);
  spu_write(0x1F801DAA, 0xC040);
  g_spu_sample_events_switch = 1;
  interrupts_set_vblank_divisor(4);
  timers_init();
  for (uint64_t& f : g_timer_irq_fired) f = 0;
  timers_write(0x1F801104, 0x0020 | 0x0040);
  timers_write(0x1F801118, 7);
  timers_write(0x1F801114, 0x0100 | 0x0010 | 0x0040 | 0x0008);
  timers_write(0x1F801128, 300);
  timers_write(0x1F801124, 0x0200 | 0x0010 | 0x0040 | 0x0008);
  psx_i_mask = 0x71;
  s_clock_pumps = 0;
  psx_set_midframe_audio_pump([] { ++s_clock_pumps; });
  for (uint64_t* c : {&g_spu_sample_deadline_queries, &g_spu_sample_mode_rejects,
                      &g_spu_sample_pump_null_rejects, &g_spu_sample_ctrl_rejects,
                      &g_spu_sample_enabled_queries, &g_spu_sample_service_checks,
                      &g_spu_sample_enabled_services, &g_spu_sample_raw_boundaries,
                      &g_spu_sample_deferred_mismatches, &g_spu_sample_service_pumps,
                      &g_plp_svc_calls}) {
    *c = 0;
  }
  g_plp_cycle_diag = 1;
  std::mt19937 rng(7);
  static uint32_t native_acc;
  for (int i = 0; i < 60000; ++i) {
    const uint32_t r = rng();
    // For a stretch, running native code holds cycles of its own that the
    // sample event counts and the service does not.
    native_acc = r >> 28;
    g_psx_cyc_local_acc = i >= 40000 && i < 50000 ? &native_acc : nullptr;
    psx_advance_cycles((r & 0xF0000) == 0 ? 200 + r % 3000 : 1 + r % 40);
    g_psx_cyc_local_acc = nullptr;
    if (i == 20000 || i == 30000) {
      psx_devices_mmio_sync();  // as the bus does before a register store
      spu_write(0x1F801DAA, i == 20000 ? 0xC000 : 0xC040);
    }
  }
  psx_devices_mmio_sync();
  g_plp_cycle_diag = 0;
  std::vector<uint64_t> v = clock_outcome();
  v.push_back(s_clock_pumps);
  return v;
}

}  // namespace

// The machine's list is served by the fast pass generated from it, which
// steps the clock devices inline while the other devices are idle; the same
// list without its fast pass takes the general replay, step by step as the
// service is defined. Both must leave exactly the same state and counters.
TEST(ClockDevices, FastReplayMatchesTheGeneralOne) {
  static PsxCycleDevices through_table;
  through_table = *psx_cycles_real_devices();
  through_table.fast = nullptr;  // the same list, served by the general pass
  const std::vector<uint64_t> fast = run_clock(nullptr);
  const std::vector<uint64_t> general = run_clock(&through_table);
  EXPECT_EQ(fast, general);
  EXPECT_GT(fast.back(), 1000u) << "the pump ran";
  EXPECT_GT(fast[9], 0u) << "the control switch was seen off";
  EXPECT_GT(fast[17], 0u) << "unflushed native cycles were seen";
  time_fakes::reset(nullptr);
}
