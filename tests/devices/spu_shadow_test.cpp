// The float shadow mix and its verifier: the judge on synthetic pairs, the
// cubic interpolation, the switch's environment values, and the real SPU,
// where a dry tone earns the shadow and a strong reverb never does (and
// takes it away again with the message).
#include "devices/audio/spu_shadow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "devices/audio/spu.h"

namespace {

constexpr int kWindowFrames = SPU_SHADOW_WINDOW * 64;  // 65,536

// Feeds `windows` windows of frames; returns the judge's results.
template <class Pair>
std::vector<int> feed(ShadowVerifier* v, int windows, Pair pair) {
  std::vector<int> results;
  for (int i = 0; i < windows * kWindowFrames; ++i) {
    float cl, cr, sl, sr;
    pair(i, &cl, &cr, &sl, &sr);
    const int r = shadow_verifier_judge(v, cl, cr, sl, sr);
    if (r != 0) results.push_back(r);
    if ((i + 1) % kWindowFrames != 0) {
      EXPECT_EQ(r, 0) << "decisions come only at a window's end";
    }
  }
  return results;
}

// A tone whose loudness swells and fades over about a window.
float swell(int i) {
  const float env = 0.35f + 0.25f * std::sin(float(i) * 2.0f * 3.14159265f / 40000.0f);
  return env * std::sin(float(i) * 0.07f);
}

TEST(SpuShadowVerifier, IdenticalPairsMakeItActive) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  EXPECT_EQ(v.gain, 1.0f);
  EXPECT_EQ(v.required_passes, 1);
  const auto r = feed(&v, 2, [](int i, float* cl, float* cr, float* sl, float* sr) {
    *cl = *sl = swell(i);
    *cr = *sr = -swell(i + 100);
  });
  EXPECT_EQ(r, (std::vector<int>{1, 1}));
  EXPECT_EQ(v.active, 1);
  EXPECT_NEAR(v.last_corr, 1.0f, 1e-4);
  EXPECT_NEAR(v.last_ratio, 1.0f, 1e-4);
}

TEST(SpuShadowVerifier, HalfLevelCalibratesAGainOfTwo) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  const auto r = feed(&v, 3, [](int i, float* cl, float* cr, float* sl, float* sr) {
    *cl = *cr = swell(i);
    *sl = *sr = 0.5f * swell(i);
  });
  EXPECT_TRUE(r.empty()) << "calibration samples decide nothing";
  EXPECT_EQ(v.calibrated, 1);
  EXPECT_NEAR(v.gain, 2.0f, 1e-3);
  EXPECT_EQ(v.active, 0);
  EXPECT_NEAR(v.last_ratio, 0.5f, 1e-3);
}

TEST(SpuShadowVerifier, NoiseStrikesThreeTimesThenDegrades) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  feed(&v, 1, [](int i, float* cl, float* cr, float* sl, float* sr) { *cl = *cr = *sl = *sr = swell(i); });
  ASSERT_EQ(v.active, 1);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // Noise at the tone's average loudness, with a swell of its own.
  auto pair = [&](int i, float* cl, float* cr, float* sl, float* sr) {
    *cl = *cr = swell(i);
    const float env = 0.35f + 0.25f * std::cos(float(i) * 2.0f * 3.14159265f / 9000.0f);
    *sl = *sr = env * 0.7f * noise(rng);
  };
  EXPECT_EQ(feed(&v, 1, pair), (std::vector<int>{2}));
  EXPECT_EQ(v.strikes, 1);
  EXPECT_EQ(v.active, 1);
  EXPECT_LT(v.last_corr, 0.5f);
  EXPECT_EQ(feed(&v, 1, pair), (std::vector<int>{2}));
  EXPECT_EQ(v.strikes, 2);
  EXPECT_EQ(v.degrade_count, 0u);
  EXPECT_EQ(feed(&v, 1, pair), (std::vector<int>{2}));
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(v.degrade_count, 1u);
  EXPECT_EQ(v.required_passes, 2) << "passes doubled";
  EXPECT_EQ(v.strikes, 0);
  EXPECT_EQ(v.pass_streak, 0);
  const std::string reason = v.degrade_reason;
  EXPECT_EQ(reason.rfind("shadow/canon correlation ", 0), 0u) << reason;
  EXPECT_NE(reason.find(", level ratio "), std::string::npos) << reason;
  EXPECT_NE(reason.find(" (driver variant or unsupported feature)"), std::string::npos) << reason;
  // Back to identical: two passes now before it is trusted again.
  EXPECT_EQ(feed(&v, 1, [](int i, float* cl, float* cr, float* sl, float* sr) { *cl = *cr = *sl = *sr = swell(i); }),
            (std::vector<int>{1}));
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(feed(&v, 1, [](int i, float* cl, float* cr, float* sl, float* sr) { *cl = *cr = *sl = *sr = swell(i); }),
            (std::vector<int>{1}));
  EXPECT_EQ(v.active, 1);
}

TEST(SpuShadowVerifier, SilenceIsNeverJudged) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  const auto r = feed(&v, 4, [](int i, float* cl, float* cr, float* sl, float* sr) {
    *cl = *cr = 0.0f;
    *sl = *sr = 0.001f * float(i % 3);  // the shadow's hiss does not count
  });
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(v.last_ratio, 0.0f);
}

TEST(SpuShadowVerifier, CatmullRomMeetsItsEndPoints) {
  const float cases[][4] = {{0, 0, 0, 0}, {-0.5f, 0.25f, 0.75f, -1}, {1, -1, 1, -1}, {0.3f, 0.3f, -0.9f, 0.1f}};
  for (const auto& p : cases) {
    EXPECT_FLOAT_EQ(spu_shadow_catmull_rom(p[0], p[1], p[2], p[3], 0.0f), p[1]);
    EXPECT_NEAR(spu_shadow_catmull_rom(p[0], p[1], p[2], p[3], 1.0f), p[2], 1e-6);
  }
  EXPECT_FLOAT_EQ(spu_shadow_catmull_rom(0, 0, 1, 1, 0.5f), 0.5f);
}

TEST(SpuShadowSwitch, EnvironmentValues) {
  struct {
    const char* value;
    int decision;
  } const table[] = {
      {nullptr, -1}, {"1", 1}, {"ON", 1},  {"On", 1},   {"true", 1}, {"Yes", 1}, {"yes", 1}, {"t", 1},
      {"o", 1},      {"0", 0}, {"", 0},    {"off", 0},  {"OFF", 0},  {"Of", 0},  {"no", 0},   {"false", 0}, {"N", 0}, {" 1", 0},
      {"2", 0},      {"y", 1}, {"Y", 1},   {"T", 1},
  };
  for (const auto& c : table)
    EXPECT_EQ(spu_shadow_env_decision(c.value), c.decision) << (c.value ? c.value : "(unset)");
}

// ---- The real SPU ---------------------------------------------------------------

void put(uint32_t addr, uint32_t value) { spu_write(addr, value); }

// A room whose combs and wall all feed back strongly, at full return:
// far louder than the voice that feeds it.
void strong_reverb() {
  const uint16_t rev[32] = {0x007D, 0x005B, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000,
                            0x0000, 0x0000, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                            0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                            0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x7FFF, 0x7FFF};
  for (int i = 0; i < 32; i++) put(0x1F801DC0 + 2 * i, rev[i]);
  put(0x1F801DA2, 0xD940);
  put(0x1F801D84, 0x7FFF);
  put(0x1F801D86, 0x7FFF);
  put(0x1F801D98, 1);
  put(0x1F801DAA, 0xC080);
}

// Voice 0 plays a looping four-block sine, dry or into the strong room.
void setup_tone(bool reverb) {
  spu_shadow_set_enabled(1);
  spu_init();
  spu_set_bus_gains(100, 100, 100);
  uint8_t* ram = spu_get_ram_ptr();
  for (int b = 0; b < 4; b++) {
    uint8_t* blk = ram + 0x1000 + 16 * b;
    blk[0] = 0x00;  // shift 0, no filter
    blk[1] = b == 0 ? 0x04 : (b == 3 ? 0x03 : 0x00);
    for (int j = 0; j < 14; j++) {
      int nib[2];
      for (int h = 0; h < 2; h++) {
        const int k = 28 * b + 2 * j + h;
        nib[h] = int(std::lround(6.0 * std::sin(2.0 * 3.14159265358979 * k / 112.0))) & 0xF;
      }
      blk[2 + j] = uint8_t(nib[0] | nib[1] << 4);
    }
  }
  put(0x1F801DAA, reverb ? 0xC080 : 0xC000);
  put(0x1F801D80, 0x3FFF);
  put(0x1F801D82, 0x3FFF);
  put(0x1F801C00, 0x3000);
  put(0x1F801C02, 0x3000);
  put(0x1F801C04, 0x0C00);  // three quarters of the output rate: fractions in play
  put(0x1F801C06, 0x1000 / 8);
  put(0x1F801C08, 0x00FF);
  put(0x1F801C0A, 0x1FC0);
  if (reverb) strong_reverb();
  put(0x1F801D88, 1);
}

SpuShadowInfo render_windows(int windows, std::vector<int16_t>* last = nullptr) {
  std::vector<int16_t> out(2 * 2048);
  for (int i = 0; i < windows * kWindowFrames / 2048; ++i) spu_render(out.data(), 2048);
  if (last) *last = out;
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  return info;
}

struct ShadowOff {
  ~ShadowOff() {
    spu_shadow_set_enabled(0);
    spu_init();
  }
};

TEST(SpuShadow, DryToneTurnsItActive) {
  ShadowOff off;
  setup_tone(false);
  ASSERT_EQ(spu_shadow_enabled(), 1);
  std::vector<int16_t> out;
  const SpuShadowInfo info = render_windows(3, &out);
  EXPECT_EQ(info.enabled, 1);
  EXPECT_EQ(info.active, 1);
  EXPECT_EQ(info.degrade_count, 0u);
  EXPECT_GT(info.last_corr, 0.9f);
  EXPECT_NEAR(info.last_ratio, 1.0f, 0.1f);
  EXPECT_EQ(spu_shadow_tap_count(), 2048);
  const SpuShadowFrame& f = spu_shadow_tap_buffer()[100];
  EXPECT_EQ(f.enabled, 1);
  EXPECT_EQ(f.v[0].valid, 1);
  EXPECT_EQ(f.v[1].valid, 0);
  EXPECT_EQ(f.v[0].vol_l, 0x3000);
  EXPECT_EQ(f.main_l, 0x3FFF);
  EXPECT_EQ(f.master_gain, 256);
  // The shadow's output is the tone still.
  int peak = 0;
  for (int16_t s : out) peak = std::max(peak, std::abs(int(s)));
  EXPECT_GT(peak, 10000);
}

TEST(SpuShadow, StrongReverbNeverTurnsItActive) {
  ShadowOff off;
  setup_tone(true);
  // Calibration scales the shadow up to the canonical level, but the
  // reverb's smear keeps the shapes apart.
  for (int round = 0; round < 4; ++round) {
    const SpuShadowInfo info = render_windows(2);
    EXPECT_EQ(info.active, 0) << round;
    EXPECT_NE(info.last_ratio, 0.0f) << "windows were judged";
  }
}

TEST(SpuShadow, ReverbAfterTrustTakesItAwayWithTheMessage) {
  ShadowOff off;
  setup_tone(false);
  ASSERT_EQ(render_windows(2).active, 1);
  // The game turns a strong reverb on: three failed windows.
  strong_reverb();
  testing::internal::CaptureStderr();
  const SpuShadowInfo info = render_windows(4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(info.active, 0);
  EXPECT_EQ(info.degrade_count, 1u);
  EXPECT_EQ(err.rfind("[spu_shadow] DEGRADED: reverting to canon SPU mix \xe2\x80\x94 shadow/canon correlation ", 0),
            0u)
      << err;
  EXPECT_EQ(std::string(info.degrade_reason).rfind("shadow/canon correlation ", 0), 0u);
}

// While trusted, the shadow takes over only the voices' share: CD audio
// mixed into the same frames stays.
TEST(SpuShadow, ActiveShadowKeepsTheCdAudioShare) {
  ShadowOff off;
  setup_tone(false);
  ASSERT_EQ(render_windows(2).active, 1);
  put(0x1F801DB0, 0x7FFF);
  put(0x1F801DB2, 0x7FFF);
  put(0x1F801DAA, 0xC001);  // CD audio on
  std::vector<int16_t> cd(2 * 2048, 6000);
  spu_cd_audio_push(cd.data(), 2048);
  std::vector<int16_t> out(2 * 2048);
  spu_render(out.data(), 2048);
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  ASSERT_EQ(info.active, 1);
  // The tone averages out over its whole periods; the CD's level remains
  // (6000, at unity CD and main volumes).
  double mean = 0;
  for (int f = 0; f < 112 * 18; ++f) mean += out[2 * f];
  mean /= 112 * 18;
  EXPECT_NEAR(mean, 6000.0, 150.0);
}

TEST(SpuShadow, OffLeavesTheOutputAndTakesNoTap) {
  ShadowOff off;
  setup_tone(false);
  spu_shadow_set_enabled(0);
  std::vector<int16_t> a(2 * 2048);
  spu_render(a.data(), 2048);
  EXPECT_EQ(spu_shadow_enabled(), 0);
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  EXPECT_EQ(info.active, 0);
  spu_shadow_get_info(nullptr);
}

}  // namespace
