/*
 * Drives the three root counters through their register addresses and checks counts, mode flags,
 * interrupt requests and the predicted distance to the next interrupt. The first tests set up
 * single cases with numbers worked out by hand; the later ones draw seeded random configurations
 * and compare two ways of spending the same cycles, or a prediction with what then happens. The
 * counters, psx_i_stat and g_timer_irq_fired are global state, so the fixture resets them before
 * each test and the random tests start each run over through apply.
 */
#include "core/machine/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/machine/interrupts.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
// Registers sit 16 bytes apart per counter: offset 0 is the count, 4 the mode, 8 the target, so
// addr(1, 4) is 0x1F801114.
uint32_t addr(int counter, uint32_t reg) { return kBase + 16 * counter + reg; }

constexpr uint32_t kResetAtTarget = 1 << 3;
constexpr uint32_t kIrqTarget = 1 << 4;
constexpr uint32_t kIrqWrap = 1 << 5;
// Without it a counter raises one interrupt and then stays quiet until its mode is written again.
constexpr uint32_t kRepeat = 1 << 6;
// Each condition flips the line, read back as mode bit 10, instead of pulsing it, so only every
// second one raises an interrupt.
constexpr uint32_t kToggle = 1 << 7;
constexpr uint32_t kSrc8 = 1 << 8;  // dot clock (0), horizontal blank (1)
constexpr uint32_t kSrc9 = 1 << 9;  // CPU clock / 8 (2)

class RootCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    timers_init();
    for (uint64_t& f : g_timer_irq_fired) f = 0;
    psx_i_stat = 0;
    psx_i_mask = 0;
  }
  // The order matters: a mode write resets the count, so a starting count has to be written last.
  static void setup(int c, uint32_t mode, uint16_t target, uint16_t count = 0) {
    timers_write(addr(c, 8), target);
    timers_write(addr(c, 4), mode);
    timers_write(addr(c, 0), count);
  }
  static uint16_t count(int c) { return static_cast<uint16_t>(timers_read(addr(c, 0))); }
  static uint64_t fired(int c) {
    uint64_t f = 0;
    timers_get_debug(c, nullptr, nullptr, nullptr, &f);
    return f;
  }
};

TEST_F(RootCounters, RegistersDecodeByCounterAndOffset) {
  for (int c = 0; c < 3; ++c) {
    timers_write(addr(c, 8), 0x10000 + 100 + c);  // 16 bits kept
    timers_write(addr(c, 0), 0xABCD0000 + 7 + c);
    EXPECT_EQ(timers_read(addr(c, 8)), 100u + c);
    EXPECT_EQ(timers_read(addr(c, 0)), 7u + c);
  }
  timers_write(addr(1, 4), 0xFFFF);
  EXPECT_EQ(timers_read(addr(1, 4)), 0x3FFu | 0x400u) << "mode keeps bits 0..9, line idle";
  EXPECT_EQ(timers_read(addr(1, 0)), 0u) << "mode write resets the count";
  // Offsets and addresses that hold no register.
  for (uint32_t a : {addr(0, 2), addr(0, 0xC), addr(2, 0xE), 0x1F801130u, 0x1F8010FCu}) {
    timers_write(a, 0x1234);
    EXPECT_EQ(timers_read(a), 0u) << std::hex << a;
  }
  EXPECT_EQ(timers_read(addr(0, 8)), 100u);
  EXPECT_EQ(timers_read(addr(2, 0)), 9u);
}

TEST_F(RootCounters, ModeReadClearsReachedFlags) {
  setup(0, 0, 10);
  timers_advance(10);
  EXPECT_TRUE(timers_read(addr(0, 4)) & (1u << 11));
  EXPECT_FALSE(timers_read(addr(0, 4)) & (1u << 11));
  // 0x10000 cycles carry the count through 0xFFFF from wherever it stands, which sets bit 12 for
  // the next mode read to clear.
  timers_advance(0x10000);
  uint32_t m = timers_read(addr(0, 4));
  EXPECT_TRUE(m & (1u << 12));
  EXPECT_EQ(timers_read(addr(0, 4)) & 0x1800u, 0u);
}

TEST_F(RootCounters, TargetEqualToCountIsAFullTurnAway) {
  setup(0, kIrqTarget | kRepeat, 0x1234, 0x1234);
  // Starting on the target does not count as reaching it; the count must go all the way round,
  // 0x10000 steps at one per cycle.
  EXPECT_EQ(timers_cycles_to_irq(0x10), 65536u);
  timers_advance(65535);
  EXPECT_EQ(fired(0), 0u);
  timers_advance(1);
  EXPECT_EQ(fired(0), 1u);
}

TEST_F(RootCounters, TargetZeroWithResetHitsBothAtTheWrap) {
  setup(2, kResetAtTarget | kIrqTarget | kRepeat, 0, 0xFFF0);
  // 0xFFF0 + 0x10 lands on 0, which is both the wrap and the target: two reached flags, but a
  // single interrupt.
  timers_advance(0x10);
  uint32_t m = timers_read(addr(2, 4));
  EXPECT_TRUE(m & (1u << 11));
  EXPECT_TRUE(m & (1u << 12));
  EXPECT_EQ(count(2), 0u);
  EXPECT_EQ(fired(2), 1u);
  EXPECT_TRUE(psx_i_stat & 0x40);
}

TEST_F(RootCounters, ModeWriteRestartsThePrescaler) {
  setup(1, kSrc8 | kIrqTarget | kRepeat, 5);
  timers_advance(2000);
  EXPECT_EQ(count(1), 0u);
  // One horizontal blank takes 2146 cycles here. The 2000 already spent sit in the prescaler,
  // leaving 10730 - 2000 = 8730.
  EXPECT_EQ(timers_cycles_to_irq(0x20), 5u * 2146u - 2000u);
  timers_write(addr(1, 4), kSrc8 | kIrqTarget | kRepeat);
  EXPECT_TRUE(timers_read(addr(1, 4)) & 0x400u);
  // Had the mode write kept those 2000 cycles, the count would step after 146 instead of 2146.
  timers_advance(2145);
  EXPECT_EQ(count(1), 0u);
  timers_advance(1);
  EXPECT_EQ(count(1), 1u);
}

TEST_F(RootCounters, HblankRemainderShortensTheDistance) {
  setup(1, kSrc8 | kIrqTarget | kRepeat, 1);
  uint16_t counts[3];
  uint32_t modes[3], toggles[3], rems[3];
  uint16_t targets[3];
  // Reading a snapshot, changing one field and writing it back sets the prescaler phase directly;
  // 2146 - 2000 leaves 146 cycles to the one blank needed.
  timers_get_snapshot(counts, modes, targets, toggles, rems);
  rems[1] = 2000;
  timers_set_snapshot(counts, modes, targets, toggles, rems);
  EXPECT_EQ(timers_cycles_to_irq(0x20), 146u);
  EXPECT_EQ(timers_cycles_to_irq(0x50), 0xFFFFFFFFu) << "counter 1 not selected";
}

TEST_F(RootCounters, ToggleAndPulseLines) {
  // Toggle with repeat: the line is raised on every second condition.
  setup(0, kIrqTarget | kRepeat | kToggle | kResetAtTarget, 4);
  for (int i = 1; i <= 6; ++i) {
    psx_i_stat = 0;
    timers_advance(4);
    bool raised = psx_i_stat & 0x10;
    EXPECT_EQ(raised, i % 2 == 1) << "condition " << i;
    EXPECT_EQ((timers_read(addr(0, 4)) & 0x400u) == 0, i % 2 == 1) << "line state " << i;
  }
  // The fire count goes up on every condition, though only conditions 1, 3 and 5 raised
  // psx_i_stat.
  EXPECT_EQ(fired(0), 6u);
  // Pulse: raised every time, line back to idle.
  setup(0, kIrqTarget | kRepeat | kResetAtTarget, 4);
  for (int i = 0; i < 3; ++i) {
    psx_i_stat = 0;
    timers_advance(4);
    EXPECT_TRUE(psx_i_stat & 0x10);
    EXPECT_TRUE(timers_read(addr(0, 4)) & 0x400u);
  }
}

TEST_F(RootCounters, OneShotRaisesOnceUntilModeIsWritten) {
  setup(2, kIrqTarget | kIrqWrap | kResetAtTarget, 100);
  EXPECT_EQ(timers_cycles_to_irq(0x40), 100u);
  timers_advance(100);
  EXPECT_TRUE(psx_i_stat & 0x40);
  EXPECT_EQ(timers_cycles_to_irq(0x40), 0xFFFFFFFFu);
  psx_i_stat = 0;
  // Another 3000 periods of 100 cycles pass in silence.
  timers_advance(300000);
  EXPECT_EQ(psx_i_stat, 0u);
  EXPECT_EQ(fired(2), 1u);
  timers_write(addr(2, 4), kIrqTarget | kResetAtTarget);
  EXPECT_EQ(timers_cycles_to_irq(0x40), 100u);
}

TEST_F(RootCounters, WrapOnlyCounterHeldBelowItsTargetNeverFires) {
  // From 3 the count is reset at 71 each time and never gets to 0xFFFF. From 100 it is already
  // past the target, so it runs 65536 - 100 = 65436 cycles to the wrap.
  setup(1, kResetAtTarget | kIrqWrap | kRepeat, 71, 3);
  EXPECT_EQ(timers_cycles_to_irq(0x20), 0xFFFFFFFFu);
  timers_advance(200000);
  EXPECT_EQ(fired(1), 0u);
  setup(1, kResetAtTarget | kIrqWrap | kRepeat, 71, 100);  // above: wraps once
  EXPECT_EQ(timers_cycles_to_irq(0x20), 65436u);
}

TEST_F(RootCounters, TickRulesPerFrame) {
  setup(0, kSrc8, 0);          // dot clock: not stepped per frame
  setup(1, kSrc8, 0);          // horizontal blanks: 263 per frame
  setup(2, kSrc9, 0);          // ticks / 8
  // Counter 1 gains 263 from this one call, not 20; counter 2 gets 20 / 8, rounded down to 2.
  timers_tick(20);
  EXPECT_EQ(count(0), 0u);
  EXPECT_EQ(count(1), 263u);
  EXPECT_EQ(count(2), 2u);
  setup(2, kSrc9, 0);
  timers_tick(7);
  EXPECT_EQ(count(2), 0u);
  setup(0, 0, 0);
  timers_tick(5);
  EXPECT_EQ(count(0), 5u);
}

struct Config {
  uint32_t mode[3];
  uint16_t target[3];
  uint16_t count[3];
};

Config random_config(std::mt19937& rng) {
  Config c;
  for (int i = 0; i < 3; ++i) {
    c.mode[i] = rng() & 0x3FF;
    // Short periods so that many conditions are met.
    c.target[i] = static_cast<uint16_t>(rng() % 4 == 0 ? rng() : rng() % 300);
    c.count[i] = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() % 300);
  }
  return c;
}

// Like setup, writes the count after the mode. Callers that compare fire counts and psx_i_stat
// clear those themselves.
void apply(const Config& c) {
  timers_init();
  for (int i = 0; i < 3; ++i) {
    timers_write(addr(i, 8), c.target[i]);
    timers_write(addr(i, 4), c.mode[i]);
    timers_write(addr(i, 0), c.count[i]);
  }
}

// Includes the toggle state and prescaler remainders, so a difference that has not reached a count
// yet still shows. targets is filled by the snapshot call and takes no part in the comparison.
struct Observed {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], rems[3];
  uint64_t fires[3];
  uint32_t stat;
  bool operator==(const Observed& o) const {
    for (int i = 0; i < 3; ++i) {
      if (counts[i] != o.counts[i] || modes[i] != o.modes[i] || toggles[i] != o.toggles[i] ||
          rems[i] != o.rems[i] || fires[i] != o.fires[i])
        return false;
    }
    return stat == o.stat;
  }
};

Observed observe() {
  Observed o;
  timers_get_snapshot(o.counts, o.modes, o.targets, o.toggles, o.rems);
  for (int i = 0; i < 3; ++i) o.fires[i] = g_timer_irq_fired[i];
  o.stat = psx_i_stat;
  return o;
}

TEST_F(RootCounters, OneAdvanceEqualsAnyChunking) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    Config c = random_config(rng);
    uint32_t n = rng() % 300000;
    for (int i = 0; i < 3; ++i) g_timer_irq_fired[i] = 0;
    psx_i_stat = 0;
    apply(c);
    timers_advance(n);
    Observed whole = observe();

    for (int i = 0; i < 3; ++i) g_timer_irq_fired[i] = 0;
    psx_i_stat = 0;
    apply(c);
    uint32_t left = n;
    while (left) {
      // Chunks are 1 to 16 or 1 to 5000 cycles, cut to what is left so that they add up to exactly
      // n.
      uint32_t k = 1 + rng() % (rng() % 2 ? 16 : 5000);
      if (k > left) k = left;
      timers_advance(k);
      left -= k;
      // The all-counter answer the service asks for stays equal to the
      // per-counter answers, however it is kept.
      uint32_t each = std::min({timers_cycles_to_irq(0x10), timers_cycles_to_irq(0x20),
                                timers_cycles_to_irq(0x40)});
      ASSERT_EQ(timers_cycles_to_irq(0xFFFFFFFF), each) << "round " << round;
    }
    ASSERT_TRUE(whole == observe()) << "round " << round << " n " << n;
  }
}

// Short advances may be summed and applied later; whatever reads or writes
// the counters in between must see them as if every advance had been
// applied at once.
TEST_F(RootCounters, AccessesBetweenShortAdvancesSeeEveryCycle) {
  std::mt19937 rng(31);
  for (int round = 0; round < 200; ++round) {
    Config c = random_config(rng);
    std::vector<uint32_t> ops;  // op << 24 | argument
    for (int i = 0; i < 300; ++i) {
      uint32_t op = rng() % 10;
      // Operations 0 to 4 are advances, mostly of 40 cycles or less; the others carry 16 random
      // bits that later choose the counter, register and value.
      uint32_t arg = op < 5 ? 1 + rng() % (rng() % 4 ? 40 : 3000) : rng() & 0xFFFF;
      ops.push_back(op << 24 | (arg & 0xFFFFFF));
    }
    // The same script twice: plain, and with the counters brought up to
    // date after every advance.
    std::vector<uint64_t> seen[2];
    for (int flush = 0; flush < 2; ++flush) {
      for (uint64_t& f : g_timer_irq_fired) f = 0;
      psx_i_stat = 0;
      apply(c);
      for (uint32_t o : ops) {
        uint32_t op = o >> 24, arg = o & 0xFFFFFF;
        int counter = static_cast<int>(arg % 3);
        uint64_t v = 0;
        if (op < 5) {
          timers_advance(arg);
          // The result is dropped; the snapshot taken inside is what brings the counters up to
          // date.
          if (flush) observe();
        } else if (op == 5) {
          v = timers_read(addr(counter, 0));
        } else if (op == 6) {
          v = timers_read(addr(counter, 4));
        } else if (op == 7) {
          // The two 32-bit answers occupy separate halves of v, so a difference in either one
          // shows.
          v = timers_cycles_to_irq(0x70) ^ (uint64_t{timers_cycles_to_irq(0x10u << counter)} << 32);
        } else if (op == 8) {
          // Bit 3 picks count or target; the value is the upper 12 of the 16 bits, at most 4095.
          timers_write(addr(counter, (arg & 8) ? 0 : 8), arg >> 4);
        } else {
          // Writing the same mode still has an effect: count and prescaler restart, and a spent
          // one-shot is armed again.
          timers_write(addr(counter, 4), c.mode[counter]);
        }
        seen[flush].push_back(v);
        // Recorded after advances too, so an interrupt that comes due may not wait for the next
        // register access. Nothing in the script clears psx_i_stat, so repeats of a bit show only
        // in the fire sum.
        seen[flush].push_back(psx_i_stat);
        seen[flush].push_back(g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2]);
      }
    }
    ASSERT_EQ(seen[0], seen[1]) << "round " << round;
  }
}

TEST_F(RootCounters, InterruptFiresOnThePredictedCycle) {
  std::mt19937 rng(5);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    Config c = random_config(rng);
    apply(c);
    timers_advance(rng() % 10000);  // arbitrary prescaler phase
    // Later hops start just after an interrupt, so the repeat and one-shot rules are predicted as
    // well.
    for (int hop = 0; hop < 4; ++hop) {
      uint32_t predicted = timers_cycles_to_irq(0x70);
      if (predicted == 0xFFFFFFFFu) break;
      ASSERT_GT(predicted, 0u);
      uint64_t before = g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2];
      // The check above keeps this from wrapping below 0. It stops one cycle short, and the single
      // cycle that follows must fire.
      timers_advance(predicted - 1);
      ASSERT_EQ(g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2], before)
          << "round " << round << ": fired early";
      timers_advance(1);
      ASSERT_GT(g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2], before)
          << "round " << round << ": not fired at " << predicted;
      ++checked;
    }
  }
  // Rounds with no interrupt ahead break out unchecked; this bound keeps the test from passing on
  // nothing.
  EXPECT_GT(checked, 200);
}

}  // namespace
