// The adaptive resampler ring: its set-up errors, overflow, priming, the
// quality of the conversion and the fill controller against a drifting
// consumer. Quality, not bits: sums may run in any order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/audio/rab_resampler.h"

namespace {

RabConfig host_config(double out_rate) {
  RabConfig c;
  rab_config_defaults(&c);
  c.channels = 2;
  c.in_rate = 44100;
  c.out_rate = out_rate;
  return c;
}

// A sine at 44.1 kHz, continuous across calls.
struct Tone {
  double freq, amp, phase = 0;
  std::vector<int16_t> next(int frames) {
    std::vector<int16_t> v(frames * 2);
    for (int i = 0; i < frames; ++i) {
      const int16_t s = int16_t(std::lrint(amp * 32767 * std::sin(phase)));
      v[2 * i] = s;
      v[2 * i + 1] = s;
      phase += 2 * M_PI * freq / 44100;
    }
    return v;
  }
};

// Pulls `frames` output frames in small requests, topping the ring up to
// its target before each so the controller stays at rest; returns the left
// channel after the start-up ramp.
std::vector<double> convert(Tone tone, double out_rate, int frames) {
  RabState s;
  RabConfig c = host_config(out_rate);
  EXPECT_EQ(rab_init(&s, &c), 0);
  const double target_frames = c.target_ms * c.in_rate / 1000;
  std::vector<double> out;
  int16_t buf[128];
  const int skip = 4096;
  while ((int)out.size() < frames + skip) {
    const double need = target_frames - (double(s.write_index) - s.read_pos);
    if (need > 0) {
      const auto in = tone.next(int(std::ceil(need)));
      rab_push(&s, in.data(), int(in.size() / 2));
    }
    rab_pull(&s, buf, 64);
    for (int i = 0; i < 64; ++i) out.push_back(buf[2 * i] / 32768.0);
  }
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.correction, 0.0);
  rab_free(&s);
  return std::vector<double>(out.begin() + skip, out.end());
}

struct Fit {
  double amp, sinad_db;
};

// Least-squares sine at a known frequency; the rest is noise and distortion.
Fit fit_sine(const std::vector<double>& x, double freq, double rate) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, mean = 0;
  for (double v : x) mean += v;
  mean /= double(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * freq * double(n) / rate, c = std::cos(w), s = std::sin(w);
    cc += c * c, ss += s * s, cs += c * s, xc += (x[n] - mean) * c, xs += (x[n] - mean) * s;
  }
  const double det = cc * ss - cs * cs, a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  double sig = 0, res = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * freq * double(n) / rate, m = a * std::cos(w) + b * std::sin(w);
    sig += m * m;
    res += (x[n] - mean - m) * (x[n] - mean - m);
  }
  return {std::hypot(a, b), 10 * std::log10(sig / res)};
}

}  // namespace

TEST(Resampler, InitRefusesBadConfigurations) {
  RabState s;
  const struct {
    void (*change)(RabConfig&);
    int result;
  } cases[] = {
      {[](RabConfig& c) { c.channels = 3; }, 2}, {[](RabConfig& c) { c.channels = 0; }, 2},
      {[](RabConfig& c) { c.taps = 31; }, 3},    {[](RabConfig& c) { c.taps = 2; }, 3},
      {[](RabConfig& c) { c.phases = 8; }, 4},   {[](RabConfig& c) { c.in_rate = 0; }, 5},
      {[](RabConfig& c) { c.out_rate = -1; }, 5}, {[](RabConfig& c) { c.out_rate = NAN; }, 5},
      {[](RabConfig&) {}, 0},
  };
  for (const auto& t : cases) {
    RabConfig c = host_config(48000);
    t.change(c);
    EXPECT_EQ(rab_init(&s, &c), t.result);
    if (t.result == 0) {
      EXPECT_EQ(s.capacity, 12382) << "280 ms of 44.1 kHz plus taps + 2";
      rab_free(&s);
    }
  }
  RabConfig c = host_config(48000);
  EXPECT_EQ(rab_init(nullptr, &c), 1);
  EXPECT_EQ(rab_init(&s, nullptr), 1);
  rab_free(nullptr);
}

TEST(Resampler, OverflowDropsTheOldestAndSilenceBeforePriming) {
  RabState s;
  RabConfig c = host_config(48000);
  ASSERT_EQ(rab_init(&s, &c), 0);
  Tone tone{1000, 0.5};
  // 100 ms is below the 180 ms target: silence, and no underrun counted.
  auto in = tone.next(4410);
  rab_push(&s, in.data(), 4410);
  std::vector<int16_t> out(2048 * 2);
  rab_pull(&s, out.data(), 2048);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.primed, 0);
  // Far more than the ring holds: the oldest go, the fill stays below capacity.
  in = tone.next(20000);
  rab_push(&s, in.data(), 20000);
  // The fill starts at -(half_taps - 1): the filter looks that far back.
  EXPECT_EQ(s.overflows, 24410u - uint64_t(s.half_taps - 1) - uint64_t(s.capacity - 1));
  EXPECT_LE(double(s.write_index) - s.read_pos, double(s.capacity - 1));
  RabStats st;
  rab_get_stats(&s, &st);
  EXPECT_EQ(st.frames_pushed, 24410u);
  EXPECT_EQ(st.frames_pulled, 2048u);
  EXPECT_EQ(st.overflows, s.overflows);
  rab_pull(&s, out.data(), 2048);
  EXPECT_EQ(s.primed, 1);
  bool sound = false;
  for (int16_t v : out) sound |= v != 0;
  EXPECT_TRUE(sound);
  rab_free(&s);
}

TEST(Resampler, ToneKeepsItsLevelAndPurity) {
  for (double rate : {48000.0, 32000.0}) {
    const auto out = convert(Tone{1000, 0.5}, rate, 32768);
    const Fit f = fit_sine(out, 1000, rate);
    const double level_db = 20 * std::log10(f.amp / (0.5 * 32767 / 32768));
    EXPECT_LT(std::fabs(level_db), 0.1) << rate;
    EXPECT_GE(f.sinad_db, 75) << rate;
  }
}

TEST(Resampler, TonesAboveTheOutputBandAreRemoved) {
  const auto out = convert(Tone{21000, 0.5}, 32000, 32768);
  double sum = 0;
  for (double v : out) sum += v * v;
  const double rms = std::sqrt(sum / double(out.size()));
  EXPECT_LT(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), -70);
}

TEST(Resampler, DriftingConsumerKeepsTheFillNearTarget) {
  for (double drift : {+0.003, -0.003}) {
    RabState s;
    RabConfig c = host_config(48000);
    ASSERT_EQ(rab_init(&s, &c), 0);
    Tone tone{440, 0.3};
    // The emulation pushes a video frame of audio every 1/60 s; the sound
    // card pulls 1024 frames at its own, slightly different clock.
    const double push_period = 1.0 / 60, pull_period = 1024 / (48000 * (1 + drift));
    double next_push = 0, next_pull = 0;
    double pushed_exact = 0;
    std::vector<int16_t> out(1024 * 2);
    uint64_t underruns_at_prime = 0, overflows_at_prime = 0;
    bool primed = false;
    double min_fill = 1e9, max_fill = 0, late_sum = 0;
    int late_n = 0;
    while (next_pull < 60) {
      if (next_push <= next_pull) {
        pushed_exact += 44100 * push_period;
        const int n = int(pushed_exact) - int(s.frames_pushed);
        const auto in = tone.next(n);
        rab_push(&s, in.data(), n);
        next_push += push_period;
      } else {
        rab_pull(&s, out.data(), 1024);
        if (!primed && s.primed) {
          primed = true;
          underruns_at_prime = s.underruns;
          overflows_at_prime = s.overflows;
        }
        if (primed) {
          min_fill = std::min(min_fill, s.fill_ms);
          max_fill = std::max(max_fill, s.fill_ms);
          if (next_pull > 50) late_sum += s.fill_ms, late_n++;
        }
        next_pull += pull_period;
      }
    }
    SCOPED_TRACE(drift);
    ASSERT_TRUE(primed);
    EXPECT_EQ(s.underruns, underruns_at_prime);
    EXPECT_EQ(s.overflows, overflows_at_prime);
    EXPECT_GE(min_fill, 140);
    EXPECT_LE(max_fill, 220);
    // A proportional controller settles off target: gain 0.02 against a
    // 0.3 % rate difference leaves 15 % of 180 ms.
    const double settled = late_sum / late_n, expect = 180 * (1 - drift / 0.02);
    EXPECT_NEAR(settled, expect, 5) << "settled at " << settled;
    rab_free(&s);
  }
}
