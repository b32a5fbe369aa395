// SPU float shadow mix and its verifier. State: the setting and the cached
// decision, the tap the renderer fills for the current render call, the
// float mix buffers, one verifier and the information record. Invariants:
// the shadow output replaces anything only while the verifier is active,
// and then only the voices' share of each tapped frame (CD audio, reverb and
// the bus gains stay as the canonical mix made them). Emulation thread only.
#include "devices/audio/spu_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/big_table.h"

namespace {

// A one-pole follower: each frame closes 0.75 % of the gap, so a level step is about 63 % followed
// after some 133 frames. This smooths single samples into an envelope.
constexpr float kFollow = 0.0075f;
// One envelope entry per 64 frames, so a full window of 1024 entries spans 65,536 frames, about
// 1.5 seconds at 44.1 kHz.
constexpr int kDecimate = 64;
constexpr int kCorrStart = 56;                               // canonical entries from here
constexpr int kCorrLen = SPU_SHADOW_WINDOW - kCorrStart;     // 968
// Ceiling for the doubling in degrade(), so a shadow that keeps failing can still win its way
// back.
constexpr int kMaxPasses = 16;

int s_cfg = 0;
// -1 means undecided; the next spu_shadow_enabled() call settles it.
int s_enabled = -1;

BigTable<SpuShadowFrame, SPU_SHADOW_TAP_FRAMES> s_shadow_tap("the SPU shadow tap");
int s_shadow_tap_on = 0;
int s_shadow_tap_frame = 0;
float s_shadow_out[SPU_SHADOW_TAP_FRAMES][2];

ShadowVerifier s_verifier;
SpuShadowInfo s_info;

// The function-local static reads the environment once per process. A reset drops s_enabled but
// not this value, so later changes to the variable go unseen.
int env_decision() {
  static const int d = spu_shadow_env_decision(std::getenv("PSX_AUDIO_SHADOW"));
  return d;
}

inline float absf(float x) { return x < 0 ? -x : x; }

// Pearson correlation of a[0..n) and b[0..n); false when either is flat.
bool pearson(const float (*a)[2], const float (*b)[2], int side, int n, float* r) {
  double ma = 0, mb = 0;
  for (int i = 0; i < n; ++i) {
    ma += a[i][side];
    mb += b[i][side];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (int i = 0; i < n; ++i) {
    const double da = a[i][side] - ma, db = b[i][side] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  // A constant envelope has no variance, and dividing by it would give no usable number. The
  // caller then leaves this side out of its average.
  if (saa <= 1e-12 || sbb <= 1e-12) return false;
  *r = float(sab / std::sqrt(saa * sbb));
  return true;
}

// kPass and kFail are the values shadow_verifier_judge hands to its caller. kSample stays inside
// evaluate(), which turns it into kNone.
enum Outcome { kNone = 0, kPass = 1, kFail = 2, kSample = 3 };

// Takes the output back from the shadow and raises the price of a return: required passes go 1, 2,
// 4, 8, 16 and stay there. The calibrated gain is kept.
void degrade(ShadowVerifier* v, float m, float ratio) {
  std::snprintf(v->degrade_reason, sizeof v->degrade_reason,
                "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", m, ratio);
  v->required_passes = v->required_passes * 2 > kMaxPasses ? kMaxPasses : v->required_passes * 2;
  v->active = 0;
  v->pass_streak = 0;
  v->strikes = 0;
  ++v->degrade_count;
}

// Judges one full window in two ways: mean level of shadow over canonical, and the similarity of
// the two envelopes. The result then moves the streak, the strikes or the calibration.
int evaluate(ShadowVerifier* v) {
  const int n = SPU_SHADOW_WINDOW;
  double csum = 0, ssum = 0;
  for (int i = 0; i < n; ++i) {
    csum += double(v->canon[i][0]) + v->canon[i][1];
    ssum += double(v->shadow[i][0]) + v->shadow[i][1];
  }
  const double c = csum / (2.0 * n);
  // Leaves streak, strikes and the last figures untouched, and also keeps the division for the
  // ratio away from zero.
  if (c < 0.002) return kNone;  // too quiet to judge
  const float ratio = float(ssum / (2.0 * n) / c);

  double msd = 0;
  for (int side = 0; side < 2; ++side) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += v->canon[i][side];
    mean /= n;
    double sq = 0;
    for (int i = 0; i < n; ++i) sq += (v->canon[i][side] - mean) * (v->canon[i][side] - mean);
    msd += sq / n;
  }
  // With a constant canonical envelope there is no shape to compare, so the correlation counts as
  // perfect and the level ratio alone decides.
  const bool flat = msd <= 1e-10;
  bool have_corr = false;
  float m = 0;
  if (flat) {
    m = 1;
    have_corr = true;
  } else {
    // Tries 29 alignments. Offset 56 compares equal times; offset 0 compares canonical entries
    // with shadow entries 56 earlier, 3584 frames. The best average over the usable sides wins. No
    // offset above 56 is possible, as 56 + 968 already reaches the window's end.
    for (int k = kCorrStart; k >= 0; k -= 2) {
      float sum = 0;
      int sides = 0;
      for (int side = 0; side < 2; ++side) {
        float r;
        if (pearson(v->canon + kCorrStart, v->shadow + k, side, kCorrLen, &r)) {
          sum += r;
          ++sides;
        }
      }
      if (sides == 0) continue;
      const float mean = sum / float(sides);
      if (!have_corr || mean > m) m = mean;
      have_corr = true;
    }
  }
  v->last_corr = have_corr ? m : 0.0f;
  v->last_ratio = ratio;

  Outcome out;
  // Until calibrated, a matching shape with a wrong level is treated as a scale error: 0.5 becomes
  // a sample, 0.9 passes, 0.1 fails. After six samples without agreement the wider band 0.55 to
  // 1.6 decides.
  if (!v->calibrated && (flat || (have_corr && m >= 0.7f))) {
    if (ratio >= 0.85f && ratio <= 1.15f)
      out = kPass;
    else if (ratio < 0.2f || ratio > 5.0f)
      out = kFail;
    else if (v->calib_count < 6)
      out = kSample;
    else
      out = (ratio >= 0.55f && ratio <= 1.6f) ? kPass : kFail;
  } else {
    out = (ratio >= 0.55f && ratio <= 1.6f && have_corr && m >= 0.5f) ? kPass : kFail;
  }

  switch (out) {
    case kSample: {
      // The three newest ratios overwrite each other in turn, so agreement is tested on the latest
      // three.
      v->calib[v->calib_count % 3] = ratio;
      ++v->calib_count;
      if (v->calib_count >= 3) {
        const float z = (v->calib[0] + v->calib[1] + v->calib[2]) / 3.0f;
        bool close = z > 0;
        for (float x : v->calib) close = close && absf(x - z) <= 0.1f * z;
        if (close) {
          // Ratios 0.50, 0.52 and 0.48 average 0.50 and lie within 10 % of it, so a gain of 1
          // becomes 2. Requiring z above zero protects this division.
          float g = v->gain / z;
          v->gain = g < 0.25f ? 0.25f : g > 4.0f ? 4.0f : g;
          v->calibrated = 1;
          v->strikes = 0;
        }
      }
      return kNone;
    }
    case kPass:
      if (v->active) {
        // While active, a passed window pays back one strike; while inactive, passes must come in
        // an unbroken row.
        if (v->strikes > 0) --v->strikes;
      } else if (++v->pass_streak >= v->required_passes) {
        v->active = 1;
        v->strikes = 0;
      }
      return kPass;
    default:
      if (!v->active) {
        v->pass_streak = 0;
      } else if (v->strikes++ >= 2) {
        degrade(v, v->last_corr, ratio);
      }
      return kFail;
  }
}

// Cubic through four neighbouring samples: t = 0 gives exactly p1 and t = 1 exactly p2, so
// consecutive segments join.
inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return (((1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3) * t + (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3)) * t +
          (0.5f * p2 - 0.5f * p0)) *
             t +
         p1;
}

inline int16_t clamp16f(float x) {
  // Drops the fraction toward zero. The limits are tested before the cast, because converting an
  // out-of-range float to int16_t is undefined.
  const float t = std::trunc(x);
  return t < -32768.0f ? int16_t(-32768) : t > 32767.0f ? int16_t(32767) : int16_t(t);
}

}  // namespace

extern "C" {

float spu_shadow_catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return catmull_rom(p0, p1, p2, p3, t);
}

int spu_shadow_env_decision(const char* value) {
  if (!value) return -1;
  // "on", "true", "yes", "1"; an "off" must not switch it on by its 'o'.
  if ((value[0] == 'o' || value[0] == 'O') && (value[1] == 'f' || value[1] == 'F')) return 0;
  // The check of value[0] must come first: strchr also finds the terminating zero, so an empty
  // string would otherwise count as on.
  return value[0] && std::strchr("1OTYoty", value[0]) ? 1 : 0;
}

void spu_shadow_set_enabled(int on) {
  s_cfg = on ? 1 : 0;
  s_enabled = -1;
}

// The environment outranks the setting; s_cfg counts only while the variable is unset.
int spu_shadow_enabled(void) {
  if (s_enabled < 0) {
    const int env = env_decision();
    s_enabled = env >= 0 ? env : s_cfg;
  }
  return s_enabled;
}

void shadow_verifier_init(ShadowVerifier* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->gain = 1.0f;
  v->required_passes = 1;
}

// Follows the four absolute levels on every call and answers 0 until a window fills, once per
// 65,536 calls. The followed levels carry over into the next window; windows do not overlap.
int shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r) {
  const float in[4] = {absf(canon_l), absf(canon_r), absf(shadow_l), absf(shadow_r)};
  for (int i = 0; i < 4; ++i) v->lvl[i] += (in[i] - v->lvl[i]) * kFollow;
  if (++v->decim < kDecimate) return 0;
  v->decim = 0;
  v->canon[v->fill][0] = v->lvl[0];
  v->canon[v->fill][1] = v->lvl[1];
  v->shadow[v->fill][0] = v->lvl[2];
  v->shadow[v->fill][1] = v->lvl[3];
  if (++v->fill < SPU_SHADOW_WINDOW) return 0;
  v->fill = 0;
  return evaluate(v);
}

void spu_shadow_reset(void) {
  shadow_verifier_init(&s_verifier);
  std::memset(&s_info, 0, sizeof s_info);
  s_enabled = -1;
  s_info.enabled = spu_shadow_enabled();
  s_info.gain = 1.0f;
  s_shadow_tap_on = 0;
  s_shadow_tap_frame = 0;
}

// Clearing matters: a voice or frame the renderer does not fill must read as invalid. Frames past
// 2048 are not tapped and keep the canonical mix.
SpuShadowFrame* spu_shadow_tap_begin(int n) {
  const int frames = n <= 0 ? 0 : n < SPU_SHADOW_TAP_FRAMES ? n : SPU_SHADOW_TAP_FRAMES;
  std::memset(s_shadow_tap.data(), 0, sizeof(SpuShadowFrame) * size_t(frames));
  s_shadow_tap_on = 1;
  s_shadow_tap_frame = frames;
  return s_shadow_tap.data();
}

// Mixes and judges all frames first, then replaces. The state after the last frame therefore
// decides for the whole buffer: a window passed midway also hands over the earlier frames, and a
// degrade midway leaves all of them canonical.
void spu_shadow_process(int16_t* out, int n) {
  if (!out || n <= 0 || !s_shadow_tap_on) return;
  const int frames = s_shadow_tap_frame < n ? s_shadow_tap_frame : n;
  ShadowVerifier& v = s_verifier;
  const bool was_active = v.active != 0;
  for (int f = 0; f < frames; ++f) {
    const SpuShadowFrame& fr = s_shadow_tap[f];
    float l = 0, r = 0;
    if (fr.enabled) {
      for (const SpuShadowVoice& e : fr.v) {
        if (!e.valid) continue;
        // Sample and envelope are each scaled by 1/32768; the halved volumes make 16384 unity.
        const float y = catmull_rom(float(e.s[0]), float(e.s[1]), float(e.s[2]), float(e.s[3]), e.frac) *
                        (float(e.env) * (1.0f / (32768.0f * 32768.0f)));
        l += y * float(e.vol_l) / 16384.0f;
        r += y * float(e.vol_r) / 16384.0f;
      }
      // The calibrated gain is applied before judging, so the verifier sees the corrected level.
      l = float(fr.main_l) / 16384.0f * l * v.gain;
      r = float(fr.main_r) / 16384.0f * r * v.gain;
    }
    s_shadow_out[f][0] = l;
    s_shadow_out[f][1] = r;
    shadow_verifier_judge(&v, out[2 * f] / 32768.0f, out[2 * f + 1] / 32768.0f, l, r);
  }
  s_info.active = v.active;
  s_info.degrade_count = v.degrade_count;
  s_info.last_corr = v.last_corr;
  s_info.last_ratio = v.last_ratio;
  s_info.gain = v.gain;
  if (was_active && !v.active) {
    std::memcpy(s_info.degrade_reason, v.degrade_reason, sizeof s_info.degrade_reason);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xe2\x80\x94 %s\n", v.degrade_reason);
    std::fflush(stderr);
    v.degrade_reason[0] = 0;
  }
  if (v.active) {
    // The voices' share of each frame changes hands; the rest of the
    // canonical mix (CD audio, reverb) stays.
    for (int f = 0; f < frames; ++f) {
      const SpuShadowFrame& fr = s_shadow_tap[f];
      for (int side = 0; side < 2; ++side) {
        const int32_t main = side ? fr.main_r : fr.main_l;
        const int32_t dry = side ? fr.dry_r : fr.dry_l;
        // Main volume is stored halved, hence the doubling: dry 1000 with main 16384 and master
        // 256 gives 1000. The integer shift is done before going to float.
        const float canon_voices = float(((dry * (main * 2)) >> 15) * fr.master_gain) / 256.0f;
        const float shadow_voices = s_shadow_out[f][side] * 32768.0f * float(fr.master_gain) / 256.0f;
        out[2 * f + side] = clamp16f(float(out[2 * f + side]) - canon_voices + shadow_voices);
      }
    }
  }
  // A tap serves one process call; another without a new spu_shadow_tap_begin returns at once. The
  // records and their count stay readable.
  s_shadow_tap_on = 0;
}

void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out) *out = s_info;
}

const SpuShadowFrame* spu_shadow_tap_buffer(void) { return s_shadow_tap.data(); }
int spu_shadow_tap_count(void) { return s_shadow_tap_frame; }

}  // extern "C"
