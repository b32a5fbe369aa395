// Host clock, frame pacer and interpolation schedule on a scripted clock:
// the counter only moves when the pacer reads it (a small step per read, as a
// spin would see) or sleeps (the slept time), so nothing waits on real time.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

#include "core/util/frame_interpolation.h"
#include "core/util/frame_pacing.h"
#include "core/util/host_time.h"

namespace {

struct ScriptClock {
  bool on = false;
  uint64_t now = 0;
  uint64_t freq = 1000000;  // 1 MHz: a tick is a microsecond
  uint64_t read_step = 0;   // ticks added by each counter read
  std::vector<uint32_t> sleeps;
};
ScriptClock g_clock;

struct ScriptedClock {
  ScriptedClock(uint64_t start, uint64_t read_step) {
    g_clock = ScriptClock{};
    g_clock.on = true;
    g_clock.now = start;
    g_clock.read_step = read_step;
  }
  ~ScriptedClock() { g_clock.on = false; }
};

}  // namespace

extern "C" {
uint64_t __real_psx_host_perf_counter(void);
uint64_t __real_psx_host_perf_frequency(void);
void __real_psx_host_sleep_ms(uint32_t ms);

uint64_t __wrap_psx_host_perf_counter(void) {
  if (!g_clock.on) return __real_psx_host_perf_counter();
  g_clock.now += g_clock.read_step;
  return g_clock.now;
}
uint64_t __wrap_psx_host_perf_frequency(void) {
  return g_clock.on ? g_clock.freq : __real_psx_host_perf_frequency();
}
void __wrap_psx_host_sleep_ms(uint32_t ms) {
  if (!g_clock.on) return __real_psx_host_sleep_ms(ms);
  g_clock.sleeps.push_back(ms);
  g_clock.now += uint64_t(ms) * g_clock.freq / 1000;
}
}

TEST(FramePacer, FirstCallAndLateCallsNeverWait) {
  ScriptedClock clock(5000000, 0);
  uint64_t deadline = 0;
  frame_pacer_wait(&deadline, 16.0);  // first: one period ahead, no wait
  EXPECT_EQ(deadline, 5016000u);
  EXPECT_TRUE(g_clock.sleeps.empty());

  struct Case {
    uint64_t now;
    uint64_t want_deadline;
  };
  // Deadline 1,000,000, period 16,000 ticks.
  const Case cases[] = {
      {1000000 + 2 * 16000, 1000000 + 16000},  // 2 periods behind: one period added
      {1000000 + 12 * 16000 - 1, 1000000 + 16000},  // just under 12 periods late
      {1000000 + 12 * 16000, 1000000 + 13 * 16000},  // 12 periods: restart from now
      {1000000 + 13 * 16000, 1000000 + 14 * 16000},  // 13 periods: restart from now
  };
  for (const Case& c : cases) {
    g_clock.now = c.now;
    deadline = 1000000;
    frame_pacer_wait(&deadline, 16.0);
    EXPECT_EQ(deadline, c.want_deadline) << c.now;
  }
  EXPECT_TRUE(g_clock.sleeps.empty());
}

TEST(FramePacer, EarlyCallSleepsThenSpinsToTheDeadlineExactly) {
  ScriptedClock clock(0, 10);  // each read moves 10 us, as a spin would see
  uint64_t deadline = 1000000;
  g_clock.now = 1000000 - 15950;  // most of a 16 ms frame ahead
  std::vector<uint64_t> ends;
  for (int i = 0; i < 600; ++i) {
    frame_pacer_wait(&deadline, 16.0);
    ends.push_back(g_clock.now);
    g_clock.now += 3000 + (i % 7) * 1000;  // the frame's own work: 3..9 ms
  }
  // Every return is at or after the frame's deadline and within 0.5 ms of it.
  for (size_t i = 0; i < ends.size(); ++i) {
    const uint64_t due = 1000000 + i * 16000;
    ASSERT_GE(ends[i], due) << i;
    EXPECT_LT(ends[i] - due, 500u) << i;
  }
  // Sleeps leave the last millisecond to the spin.
  ASSERT_FALSE(g_clock.sleeps.empty());
  for (uint32_t ms : g_clock.sleeps) EXPECT_LE(ms, 15u);
}

TEST(FramePacer, SleepMillisecondsTable) {
  struct Case {
    uint64_t now, deadline, freq, period;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 1500, 1000000, 16000, 0},       // 1.5 ms left at 1 MHz: spin only
      {0, 2000, 1000000, 16000, 1},       // 2 ms: sleep 1
      {0, 10000, 1000000, 16000, 9},      // 10 ms: sleep 9
      {0, 100000, 1000000, 16000, 15},    // capped at the period
      {5000, 5000, 1000000, 16000, 0},    // at the deadline
      {6000, 5000, 1000000, 16000, 0},    // past it
      {0, 10000, 0, 16000, 0},            // no frequency
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.period), c.want)
        << c.now << " " << c.deadline;
}

TEST(FrameInterpolation, SixtyOnOneFortyFourGivesTwoOrThreeRisingFrames) {
  FrameInterpolationSchedule s{};
  const uint64_t freq = 1000000000ull;
  const double src = 60.0, disp = 144.0;
  uint64_t now = 1000000000ull;
  int total = 0;
  for (int frame = 0; frame < 12; ++frame) {
    double next = 0;
    ASSERT_TRUE(frame_interpolation_schedule_begin(&s, now, freq, src, disp, &next));
    EXPECT_GT(next, double(now));
    int n = 0;
    float last = -1.0f;
    uint64_t tick = 0;
    float blend = 0;
    while (frame_interpolation_schedule_next(&s, now, &tick, &blend)) {
      EXPECT_GT(blend, last);
      EXPECT_LE(blend, 1.0f);
      EXPECT_GE(blend, 0.0f);
      last = blend;
      ++n;
    }
    EXPECT_GE(n, 2) << frame;
    EXPECT_LE(n, 3) << frame;
    total += n;
    EXPECT_EQ(frame_interpolation_schedule_end(&s), uint64_t(s.window_end + 0.5));
    now = frame_interpolation_schedule_end(&s);
  }
  // 12 source frames at 60 Hz last 0.2 s: about 29 output frames at 144 Hz.
  EXPECT_NEAR(total, 29, 1);
}

TEST(FrameInterpolation, InvalidRatesClearTheSchedule) {
  struct Case {
    uint64_t freq;
    double src, disp;
  };
  const Case cases[] = {
      {1000000000ull, 60.0, 50.0},    // display slower than the source
      {1000000000ull, 60.0, 1001.0},  // above 1000
      {1000000000ull, 0.5, 60.0},     // source below 1 Hz
      {0, 60.0, 144.0},               // no counter
      {100, 60.0, 144.0},             // display period under one tick
      {1000000000ull, 60.0, 1.0 / 0.0},
  };
  for (const Case& c : cases) {
    FrameInterpolationSchedule s{1, 2, 3, 4, 5};
    double next = -1;
    EXPECT_FALSE(frame_interpolation_schedule_begin(&s, 1000, c.freq, c.src, c.disp, &next));
    EXPECT_EQ(s.next_source_end + s.next_output_tick + s.window_start + s.window_end +
                  s.output_period,
              0.0);
    EXPECT_FALSE(frame_interpolation_schedule_next(&s, 1000, nullptr, nullptr));
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
  }
  EXPECT_FALSE(frame_interpolation_schedule_begin(nullptr, 1000, 1000, 60, 144, nullptr));
  frame_interpolation_schedule_reset(nullptr);
}

namespace {
void on_alarm(int) {}
}  // namespace

TEST(HostClock, SleepsSurviveSignalsAndZeroReturnsAtOnce) {
  const uint64_t a = psx_host_mono_ms();
  psx_host_sleep_ms(0);
  psx_host_sleep_micros(0);
  EXPECT_LE(psx_host_mono_ms() - a, 5u);

  // A signal 5 ms into a 30 ms sleep does not cut it short.
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_alarm;
  sigaction(SIGUSR2, &sa, &old);
  const pthread_t self = pthread_self();
  std::thread poker([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(self, SIGUSR2);
  });
  const uint64_t t0 = psx_host_perf_counter();
  psx_host_sleep_ms(30);
  const uint64_t t1 = psx_host_perf_counter();
  poker.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GE((t1 - t0) * 1000 / psx_host_perf_frequency(), 30u);
}
