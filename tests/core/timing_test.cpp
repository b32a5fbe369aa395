// Timed loads, the instruction step and the CPU timing model: cycles charged
// by scripted instruction sequences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/gte/gte.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/cpu/instruction_timing.h"

namespace {

class Timing : public ::testing::Test {
 protected:
  CPUState cpu{};
  void SetUp() override {
    psx_cycles_reset_for_boot();
    psx_cycles_resync_after_restore(&cpu);
    // No device events inside these sequences.
    psx_next_service_cycle = ~0ull;
    cpu.load_last_reg = PSX_NO_REG;
    cpu.load_slot_reg = PSX_NO_REG;
    g_psx_load_delay = 1;
  }
  uint64_t now() { return psx_get_cycle_count(); }
  uint32_t step(uint32_t mask = 0) {
    const uint64_t a = now();
    psx_cyc_step(&cpu, mask);
    return uint32_t(now() - a);
  }
  uint32_t load(uint32_t address, uint32_t rt, uint32_t mask = 0) {
    const uint64_t a = now();
    psx_cyc_load_word_slow(&cpu, address, rt, mask);
    return uint32_t(now() - a);
  }
};

constexpr uint32_t RAM = 0x80001000u;

}  // namespace

TEST_F(Timing, AccessCostsByRegion) {
  struct Case { uint32_t address; uint32_t word, half, byte, lwc2; } cases[] = {
      {0x1F800010u, 0, 0, 0, 0},     {0x80001000u, 5, 5, 5, 4},     {0xA0200000u, 5, 5, 5, 4},
      {0xBFC00000u, 2, 2, 2, 1},     {0x1F000000u, 2, 2, 2, 1},     {0x1F801C00u, 38, 18, 18, 37},
      {0x1F801800u, 26, 14, 8, 25},  {0x1F801810u, 3, 3, 3, 2},     {0x1F801824u, 3, 3, 3, 2},
      {0x1F801014u, 3, 3, 3, 2},     {0x1F801044u, 3, 3, 3, 2},     {0x1F801070u, 3, 3, 3, 2},
      {0x1F801110u, 3, 3, 3, 2},     {0x1F801060u, 2, 2, 2, 1},     {0x1F802000u, 2, 2, 2, 1},
      {0x00900000u, 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psx_load_access_cost(c.address, 0), c.word) << std::hex << c.address;
    EXPECT_EQ(psx_load_access_cost(c.address, 1), c.half) << std::hex << c.address;
    EXPECT_EQ(psx_load_access_cost(c.address, 2), c.byte) << std::hex << c.address;
    EXPECT_EQ(psx_load_access_cost(c.address, 3), c.lwc2) << std::hex << c.address;
  }
}

TEST_F(Timing, LoadOverlapAndTheTwoCycleBubble) {
  // Instruction before: a plain step (1 cycle). The load then pays its own
  // step (1) plus cost 5 plus 2 (no load in its slot).
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(load(RAM, 8), 1u + 5 + 2);
  // Its delay slot is charged normally; then five instructions that do not
  // read r8 run free.
  EXPECT_EQ(step(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(1u << 9), 0u) << i;
  EXPECT_EQ(step(), 1u);

  // Reading r8 early ends the overlap at once.
  EXPECT_EQ(load(RAM, 8), 1u + 5 + 2);
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(step(1u << 9), 0u);
  EXPECT_EQ(step(1u << 8), 0u);  // consumes one more, then clears r8's remainder
  EXPECT_EQ(step(), 1u);
}

TEST_F(Timing, BackToBackLoads) {
  step();
  EXPECT_EQ(load(RAM, 8), 8u);
  // The next load sits in the first load's delay slot: no two-cycle bubble.
  EXPECT_EQ(load(RAM + 4, 9), 1u + 5);
  EXPECT_EQ(cpu.load_slot_reg, 8);
  // A load into the same register as the load before it: its slot register
  // is 0, so again no bubble.
  EXPECT_EQ(load(RAM + 8, 9), 1u + 5);
  EXPECT_EQ(cpu.load_slot_reg, 0);
}

TEST_F(Timing, ScratchpadLoadsAreFreeAndSwitchesApply) {
  step();
  EXPECT_EQ(load(0x1F800000u, 4), 1u);
  EXPECT_EQ(cpu.load_last_cost, 0u);
  EXPECT_EQ(cpu.load_last_reg, 4);
  // Load delay off: no step, cost or bookkeeping; LWC2 still charges.
  g_psx_load_delay = 0;
  CPUState before = cpu;
  EXPECT_EQ(load(RAM, 8), 0u);
  EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
  g_psx_load_delay = 1;
  const uint64_t a = now();
  psx_cyc_lwc2_read(&cpu, RAM);
  EXPECT_EQ(now() - a, 4u + 2);  // nothing sits in a load slot: the bubble applies
  EXPECT_EQ(cpu.load_last_reg, PSX_NO_REG);
}

TEST_F(Timing, MultiplyLatencyAndStalls) {
  struct Case { int32_t op; uint32_t cycles; } mult[] = {
      {-1, 7}, {0x7FF, 7}, {0x800, 10}, {0xFFFFF, 10}, {0x100000, 14}, {-0x800, 7}, {INT32_MIN, 14}};
  for (const auto& c : mult) EXPECT_EQ(psx_mult_latency_s(c.op), c.cycles) << c.op;
  EXPECT_EQ(psx_mult_latency_u(0xFFFFFFFFu), 14u);
  EXPECT_EQ(psx_mult_latency_u(3), 7u);

  // One cycle early costs nothing; three cycles early costs three and
  // completes a pending load.
  psx_muldiv_set(&cpu, 1);
  uint64_t a = now();
  psx_muldiv_stall(&cpu);
  EXPECT_EQ(now() - a, 0u);
  EXPECT_EQ(cpu.muldiv_ready, psx_cycle_count);
  psx_muldiv_set(&cpu, 3);
  cpu.load_stall_reg = 8;
  cpu.load_pending[8] = 2;
  a = now();
  psx_muldiv_stall(&cpu);
  EXPECT_EQ(now() - a, 3u);
  EXPECT_EQ(cpu.load_pending[8], 0);
}

TEST_F(Timing, GteCommandsWaitForEachOther) {
  gte_execute(&cpu, 0x00080001);  // RTPS: busy for 14 more cycles
  const uint64_t a = now();
  gte_execute(&cpu, 0x00080001);
  EXPECT_EQ(now() - a, 14u);
  EXPECT_EQ(cpu.gte_ready, psx_cycle_count + 14);
  // MFC2 right away records the stall as the load cost into its register.
  psx_gte_read(&cpu, 5);
  EXPECT_EQ(cpu.load_last_cost, 14u);
  EXPECT_EQ(cpu.load_last_reg, 5);
  psx_gte_read(&cpu, 6);
  EXPECT_EQ(cpu.load_last_cost, 0u);
  EXPECT_EQ(psx_gte_cmd_latency(0x30), 22u);
  EXPECT_EQ(psx_gte_cmd_latency(0x1A), 7u);
  EXPECT_EQ(psx_gte_cmd_latency(0x02), 0u);
}

TEST_F(Timing, InstructionCacheLines) {
  unsetenv("PSX_ICACHE");
  psx_icache_reset();
  auto fetch = [&](uint32_t a) {
    const uint64_t t = now();
    psx_icache_fetch(&cpu, a);
    return uint32_t(now() - t);
  };
  EXPECT_EQ(fetch(0x80010008u), 5u);  // third word of a cold line
  EXPECT_EQ(fetch(0x80010008u), 0u);
  EXPECT_EQ(fetch(0x8001000Cu), 0u);
  EXPECT_EQ(fetch(0x80010000u), 7u);  // word 0 was left invalid
  EXPECT_EQ(fetch(0x80010004u), 0u);
  EXPECT_EQ(fetch(0xBFC00000u), 4u);  // uncached: always 4
  EXPECT_EQ(fetch(0xBFC00000u), 4u);
  EXPECT_EQ(fetch(0x00010000u), 7u);  // same word through another segment misses
  setenv("PSX_ICACHE", "0", 1);
  psx_icache_reset();
  EXPECT_EQ(fetch(0x80020000u), 0u);
  unsetenv("PSX_ICACHE");
  psx_icache_reset();
  // Shadow copies: replay starts from the recorded tags and the live ones come back.
  EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
  fetch(0x80030000u);
  EXPECT_EQ(psx_icache_shadow_replay_begin(), 1);
  EXPECT_NE(g_psx_icache_tv[(0x80030000u >> 2) & 0x3FF], 0x80030000u);
  psx_icache_shadow_replay_end();
  EXPECT_EQ(g_psx_icache_tv[(0x80030000u >> 2) & 0x3FF], 0x80030000u);
  EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
}

TEST_F(Timing, InstructionCyclesBatchUpToTheServicePoint) {
  psx_next_service_cycle = psx_cycle_count + 10;
  for (int i = 0; i < 9; ++i) step();
  // Nine cycles sit in the batch, none on the counter yet.
  EXPECT_EQ(psx_get_cycle_count(), psx_cycle_count + 9);
  EXPECT_EQ(g_psx_cyc_batch, 9u);
  step();  // the tenth reaches the limit and is charged with the batch
  EXPECT_EQ(g_psx_cyc_batch, 0u);
}
