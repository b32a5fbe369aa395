#include "core/machine/interrupts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "tests/core/time_fakes.h"

using namespace time_fakes;

namespace {

std::vector<uint64_t> g_pumps;  // cycle of every audio pump call
void pump() { g_pumps.push_back(psx_get_cycle_count()); }

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    reset(real_clock());
    g_pumps.clear();
    cause = 0;
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    psx_set_midframe_audio_pump(nullptr);
    g_spu_sample_events_switch = -1;
    reset(nullptr);
  }
  // Charges cycles in small uneven steps, the way translated code does.
  static void run_for(uint64_t cycles, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    uint64_t end = psx_cycle_count + cycles;
    while (psx_cycle_count < end) {
      uint64_t left = end - psx_cycle_count;
      uint32_t n = 1 + rng() % 60;
      psx_advance_cycles(n < left ? n : static_cast<uint32_t>(left));
    }
  }
  uint32_t cause;
};

TEST_F(Interrupts, Ip2MirrorsPendingAndEnabledLines) {
  cause = 0xFFFFFBFFu;  // every other bit set: they must survive
  psx_irq_set_cause_ptr(&cause);
  EXPECT_EQ(cause, 0xFFFFFBFFu);
  psx_irq_raise(4, 0);
  EXPECT_EQ(psx_i_stat, 0x10u);
  EXPECT_FALSE(cause & 0x400) << "line 4 masked";
  psx_write_word(0x1F801074, 0x10);  // guest unmasks through the bus
  EXPECT_TRUE(cause & 0x400);
  psx_write_word(0x1F801070, ~0x10u);  // guest acknowledges
  EXPECT_EQ(psx_i_stat, 0u);
  EXPECT_EQ(cause, 0xFFFFFBFFu);

  // Any stat/mask pair: IP2 is set exactly when an enabled line is pending
  // among bits 0..10.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    psx_i_stat = rng() & 0xFFF;
    psx_i_mask = rng() & 0xFFF;
    int line = rng() % 12;
    psx_irq_raise(line, 0);
    bool want = (psx_i_stat & psx_i_mask & 0x7FF) != 0;
    ASSERT_EQ((cause & 0x400) != 0, want);
    ASSERT_EQ(cause | 0x400, 0xFFFFFFFFu);
  }
  // No CAUSE pointer: raising still sets the status bit.
  psx_irq_set_cause_ptr(nullptr);
  psx_i_stat = 0;
  psx_irq_raise(33, 0);  // line taken modulo 32
  EXPECT_EQ(psx_i_stat, 2u);
}

TEST_F(Interrupts, FramePeriodByRegionAndDivisor) {
  struct Case {
    uint32_t base, divisor, period;
  };
  const Case cases[] = {
      {0, 0, 564480},        {0, 1, 564480},        {0, 2, 282240},
      {0, 3, 188160},        {0, 4, 141120},        {0, 9, 141120},
      {677376, 1, 677376},   {677376, 2, 338688},   {677376, 3, 225792},
      {677376, 4, 169344},   {677376, 0, 677376},   {564480, 2, 282240},
  };
  for (const Case& c : cases) {
    interrupts_set_frame_base_cycles(c.base);
    interrupts_set_vblank_divisor(c.divisor);
    EXPECT_EQ(interrupts_get_vblank_cycles(), c.period) << c.base << "/" << c.divisor;
  }
  // A speed change keeps the region; a region change keeps the speed.
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_PAL);
  interrupts_set_vblank_divisor(2);
  interrupts_set_vblank_divisor(1);
  EXPECT_EQ(interrupts_get_vblank_cycles(), 677376u);
  interrupts_set_vblank_divisor(4);
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
  EXPECT_EQ(interrupts_get_vblank_cycles(), 141120u);
}

TEST_F(Interrupts, LongAdvanceRaisesEveryDueVblank) {
  psx_set_midframe_audio_pump(pump);
  cause = 0;
  psx_irq_set_cause_ptr(&cause);
  psx_i_mask = 1;
  interrupts_advance_cycles(1200000);
  EXPECT_EQ(g_vblank_raise_count, 2u);
  EXPECT_EQ(g_pumps.size(), 2u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 71040u);
  EXPECT_EQ(interrupts_cycles_to_vblank(), 564480u - 71040u);
  EXPECT_EQ(psx_i_stat, 1u);
  EXPECT_TRUE(cause & 0x400);
}

// Through the cycle service, with charges in small steps: every vblank is
// raised on the exact cycle of its frame boundary.
TEST_F(Interrupts, VblankFiresEveryFramePeriod) {
  for (uint32_t base : {PSX_FRAME_CYCLES_NTSC, PSX_FRAME_CYCLES_PAL}) {
    for (uint32_t div = 1; div <= 4; ++div) {
      reset(real_clock());
      g_pumps.clear();
      interrupts_set_frame_base_cycles(base);
      interrupts_set_vblank_divisor(div);
      psx_set_midframe_audio_pump(pump);  // at vblank only: SPU control is off
      uint32_t period = base / div;
      run_for(3ull * period + 100, div);
      ASSERT_EQ(g_pumps.size(), 3u) << base << "/" << div;
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g_pumps[i], (i + 1) * period);
      EXPECT_EQ(g_vblank_raise_count, 3u);
    }
  }
}

TEST_F(Interrupts, SampleEventPumpsOnEvery768thCycle) {
  g_spu_sample_events_switch = 1;
  g_spu_sample_service_pumps = 0;
  st().spu_ctrl = 0x40;
  psx_set_midframe_audio_pump(pump);
  interrupts_set_vblank_divisor(4);  // 141,120 = 183.75 samples: boundaries differ
  run_for(200000, 9);
  std::vector<uint64_t> want;
  // The vblank at 141,120 is not a sample boundary (141,120 / 768 = 183.75).
  for (uint64_t c = 768; c <= 200000; c += 768) {
    if (141120 > c - 768 && 141120 < c) want.push_back(141120);
    want.push_back(c);
  }
  EXPECT_EQ(g_pumps, want);
  EXPECT_EQ(g_spu_sample_service_pumps, 200000u / 768u);

  // Control bit 6 clear: no sample pumps, no sample horizon.
  st().spu_ctrl = 0;
  g_pumps.clear();
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
  run_for(5000, 2);
  EXPECT_TRUE(g_pumps.empty());
}

TEST_F(Interrupts, SampleDistanceIsNeverZero) {
  g_spu_sample_events_switch = 1;
  st().spu_ctrl = 0x40;
  psx_set_midframe_audio_pump(pump);
  psx_next_service_cycle = 1ull << 40;
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 768}, {1, 767}, {767, 1}, {768, 768}, {769 * 768, 768}};
  for (auto [at, want] : cases) {
    psx_cycle_count = at;
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), want) << at;
  }
  // No pump: no event.
  psx_set_midframe_audio_pump(nullptr);
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
}

TEST_F(Interrupts, SampleSwitchParse) {
  const std::pair<const char*, int32_t> cases[] = {
      {nullptr, 1}, {"", 1}, {"0", 0}, {"00", 1}, {"1", 1}, {"off", 1}, {"0 ", 1}};
  for (auto [value, on] : cases) EXPECT_EQ(psx_spu_sample_events_parse(value), on) << (value ? value : "(unset)");
  setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
  g_spu_sample_events_switch = -1;
  st().spu_ctrl = 0x40;
  psx_set_midframe_audio_pump(pump);
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
  EXPECT_EQ(g_spu_sample_events_switch, 0);
  unsetenv("PSX_SPU_SAMPLE_EVENTS");
}

// A memory-card transfer that keeps progressing holds vblank back, but never
// for more than ten frame periods from the first held vblank.
TEST_F(Interrupts, CardTransferHoldIsBoundedToTenFrames) {
  interrupts_set_vblank_divisor(4);
  const uint64_t period = 141120;
  psx_set_midframe_audio_pump(pump);
  st().card_active = 1;
  // The port makes progress every 10,000 cycles, for as long as we run.
  uint64_t next_progress = 0;
  auto run_with_progress = [&](uint64_t cycles) {
    uint64_t end = psx_cycle_count + cycles;
    while (psx_cycle_count < end) {
      if (psx_cycle_count >= next_progress) {
        ++st().sio_seq;
        next_progress += 10000;
      }
      psx_advance_cycles(50);
    }
  };
  run_with_progress(period + 1000);
  EXPECT_EQ(g_vblank_raise_count, 0u) << "held";
  run_with_progress(10 * period - 2000);
  EXPECT_EQ(g_vblank_raise_count, 0u) << "still within ten frames of the first held vblank";
  run_with_progress(2000);
  ASSERT_EQ(g_vblank_raise_count, 11u) << "released: every due vblank";
  ASSERT_EQ(g_pumps.size(), 11u);
  EXPECT_EQ(g_pumps.back(), 11 * period);
  EXPECT_LT(interrupts_get_cycles_since_vblank(), period);
  // The cap ended that hold. The transfer ends and the next one starts
  // before the next vblank is due: it holds that vblank, again for ten
  // frames at most.
  st().card_active = 0;
  run_with_progress(1000);
  st().card_active = 1;
  run_with_progress(period);
  EXPECT_EQ(g_vblank_raise_count, 11u) << "held by the next transfer";
  run_with_progress(10 * period);
  EXPECT_EQ(g_vblank_raise_count, 22u) << "released ten frames later";
  // Without a transfer vblank runs freely; a new one may hold again.
  st().card_active = 0;
  run_with_progress(period);
  EXPECT_EQ(g_vblank_raise_count, 23u);
  st().card_active = 1;
  run_with_progress(2 * period);
  EXPECT_EQ(g_vblank_raise_count, 23u);
}

TEST_F(Interrupts, StalledCardTransferStopsHoldingAfterTenFrames) {
  interrupts_set_vblank_divisor(4);
  const uint64_t period = 141120;
  st().card_active = 1;
  ++st().sio_seq;
  run_for(100);  // progress noted at cycle 0
  run_for(10 * period - 200);
  EXPECT_EQ(g_vblank_raise_count, 0u);
  run_for(200);
  EXPECT_EQ(g_vblank_raise_count, 10u);
}

TEST_F(Interrupts, ResetsKeepOrClearTheRightState) {
  cause = 0;
  psx_irq_set_cause_ptr(&cause);
  psx_i_stat = 0x5;
  psx_i_mask = 0x4;
  interrupts_set_cycles_since_vblank(1234);
  interrupts_resync_after_restore();
  EXPECT_EQ(psx_i_stat, 0x5u);
  EXPECT_EQ(psx_i_mask, 0x4u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
  EXPECT_TRUE(cause & 0x400) << "CAUSE follows the restored registers";

  interrupts_advance_cycles(564480);
  EXPECT_EQ(g_vblank_raise_count, 1u);
  interrupts_init();
  EXPECT_EQ(psx_i_stat, 0u);
  EXPECT_EQ(psx_i_mask, 0u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
  EXPECT_EQ(g_vblank_raise_count, 0u);
  EXPECT_FALSE(cause & 0x400);
}

TEST_F(Interrupts, CosimHashCoversClockProgressAndExceptionFlag) {
  interrupts_set_cycles_since_vblank(0x01020304);
  uint32_t since = 0, exc = 7;
  interrupts_cosim_dump(&since, &exc);
  EXPECT_EQ(since, 0x01020304u);
  EXPECT_EQ(exc, 0u);
  // Progress cycle is 0 after the reset at cycle 0.
  const uint8_t bytes[13] = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  EXPECT_EQ(interrupts_cosim_hash(0xCBF29CE484222325ull), h);
  EXPECT_NE(interrupts_cosim_hash(1), interrupts_cosim_hash(2));
}

// The serial port's progress is noted at the cycle the clock first sees it,
// also when it moves while the audio pump or the vblank work runs.
TEST_F(Interrupts, SerialProgressDuringThePumpIsNotedOnItsCycle) {
  struct Case {
    const char* what;
    uint32_t spu_ctrl;  // 0x40: sample events pump every 768 cycles
    uint32_t divisor;
    uint64_t noted_at;
  };
  const Case cases[] = {
      {"sample pump", 0x40, 1, 768},
      {"vblank pump", 0, 4, 141120},
  };
  static bool bump;
  for (const Case& c : cases) {
    reset(real_clock());
    g_spu_sample_events_switch = 1;
    st().spu_ctrl = c.spu_ctrl;
    interrupts_set_vblank_divisor(c.divisor);
    bump = true;
    psx_set_midframe_audio_pump([] {
      if (bump) ++st().sio_seq;
      bump = false;
    });
    run_for(c.noted_at + 500, 3);
    psx_devices_mmio_sync();
    uint8_t bytes[13] = {};
    const uint32_t since = interrupts_get_cycles_since_vblank();
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(since >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(c.noted_at >> (8 * i));
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
      h ^= b;
      h *= 0x100000001B3ull;
    }
    EXPECT_EQ(interrupts_cosim_hash(0xCBF29CE484222325ull), h) << c.what;
  }
}

TEST_F(Interrupts, NextEventHonoursTheMask) {
  timers_write(0x1F801108, 500);
  timers_write(0x1F801104, 0x10 | 0x40);  // counter 0: target interrupt, repeat
  psx_i_mask = 0;
  EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
  psx_i_mask = 0x10;
  EXPECT_EQ(cycles_to_next_event(), 500u);
  psx_i_mask = 0x11;
  interrupts_set_cycles_since_vblank(564480 - 200);
  EXPECT_EQ(cycles_to_next_event(), 200u);
}

TEST_F(Interrupts, FrameGateAddsToItsWordAtEveryVblank) {
  const uint32_t addr = 0x80012340;
  psx_write_word(addr, 100);
  psx_frame_gate_set(addr, 3);
  interrupts_advance_cycles(3 * 564480);
  uint32_t word = 0;
  uint64_t ticks = 0;
  psx_frame_gate_get(nullptr, nullptr, &ticks, &word);
  EXPECT_EQ(word, 109u);
  EXPECT_EQ(ticks, 3u);
  psx_frame_gate_set(addr, 0);  // extra 0: the gate adds nothing
  interrupts_advance_cycles(564480);
  EXPECT_EQ(psx_read_word(addr), 109u);
  psx_frame_gate_set(0, 0);
}

TEST_F(Interrupts, FrameGateClampsItsValue) {
  const std::pair<int32_t, uint32_t> cases[] = {{-3, 0}, {0, 0}, {7, 7}, {15, 15}, {99, 15}};
  for (auto [in, out] : cases) {
    psx_frame_gate_set(0x80010000, in);
    uint32_t a = 0, extra = 99;
    uint64_t ticks = 5;
    psx_frame_gate_get(&a, &extra, &ticks, nullptr);
    EXPECT_EQ(a, 0x80010000u);
    EXPECT_EQ(extra, out);
    EXPECT_EQ(ticks, 0u);
  }
  psx_frame_gate_set(0, 0);
  uint32_t word = 1;
  psx_frame_gate_get(nullptr, nullptr, nullptr, &word);
  EXPECT_EQ(word, 0u);
}

}  // namespace
