// CD audio signal path of the CD-ROM controller: XA-ADPCM sector decoding,
// the per-sector resampling to 44,100 Hz, the CD volume matrix and the
// silence reports of the audio trace. Stateless: the decoder history is the
// caller's and every buffer is the caller's, so nothing here allocates.
#include <cstdint>

#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom_link.h"

namespace {

constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};
constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kSamplesPerUnit = 28;
constexpr int kOutRate = 44100;

inline int16_t clamp16(int32_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// One sound unit of 28 samples into out[stride * j], advancing the history.
inline void decode_unit(const uint8_t* group, int unit, int32_t hist[2], int16_t* out, int stride) {
  const uint8_t header = group[4 + unit];
  const int range = header & 0x0F;
  const int filter = (header >> 4) & 3;
  const int32_t scale = int32_t(1) << (range <= 12 ? 12 - range : 0);
  const int32_t k0 = kK0[filter], k1 = kK1[filter];
  const int byte_at = 16 + (unit >> 1);
  const int nibble_shift = (unit & 1) ? 4 : 0;
  int32_t s1 = hist[0], s2 = hist[1];
  for (int j = 0; j < kSamplesPerUnit; ++j) {
    const int32_t nib = (group[byte_at + 4 * j] >> nibble_shift) & 0x0F;
    const int32_t signed_nib = nib >= 8 ? nib - 16 : nib;
    // Multiplying instead of shifting keeps negative nibbles defined.
    const int32_t sample = clamp16(signed_nib * scale + ((k0 * s1 + k1 * s2 + 32) >> 6));
    out[stride * j] = int16_t(sample);
    s2 = s1;
    s1 = sample;
  }
  hist[0] = s1;
  hist[1] = s2;
}

}  // namespace

int cd_xa_decode(const uint8_t* raw, bool stereo, int32_t hist_l[2], int32_t hist_r[2], int16_t* out) {
  int frames = 0;
  for (int g = 0; g < kGroups; ++g) {
    const uint8_t* group = raw + 24 + kGroupBytes * g;
    if (stereo) {
      for (int pair = 0; pair < 4; ++pair) {
        int16_t* f = out + 2 * frames;
        decode_unit(group, 2 * pair, hist_l, f, 2);
        decode_unit(group, 2 * pair + 1, hist_r, f + 1, 2);
        frames += kSamplesPerUnit;
      }
    } else {
      for (int unit = 0; unit < 8; ++unit) {
        int16_t* f = out + 2 * frames;
        decode_unit(group, unit, hist_l, f, 2);
        for (int j = 0; j < kSamplesPerUnit; ++j) f[2 * j + 1] = f[2 * j];
        frames += kSamplesPerUnit;
      }
    }
  }
  if (!stereo) {
    hist_r[0] = hist_l[0];
    hist_r[1] = hist_l[1];
  }
  return frames;
}

int cd_xa_resample(const int16_t* src, int n, int rate, int16_t* out) {
  if (n <= 0 || rate <= 0) return 0;
  // Output frame k sits at source phase k * rate: index k * rate / 44100,
  // fraction k * rate % 44100 (the accumulator stepping by rate and
  // wrapping at 44,100). The last output is the first whose index reaches
  // n - 1 and then steps past it, or frame 9408.
  const int64_t by_length = (int64_t(n) * kOutRate + rate - 1) / rate;
  const int count = int(by_length < kCdMaxFrames ? by_length : kCdMaxFrames);
  for (int k = 0; k < count; ++k) {
    const uint32_t phase = uint32_t(k) * uint32_t(rate);
    const int32_t i = int32_t(phase / kOutRate);
    const int32_t acc = int32_t(phase - uint32_t(i) * kOutRate);
    const int32_t next = i < n - 1 ? i + 1 : i;
    const int32_t l = src[2 * i], r = src[2 * i + 1];
    // Widened: a full-scale step times the phase exceeds 32 bits.
    out[2 * k] = int16_t(l + int64_t(src[2 * next] - l) * acc / kOutRate);
    out[2 * k + 1] = int16_t(r + int64_t(src[2 * next + 1] - r) * acc / kOutRate);
  }
  return count;
}

void cd_apply_volume(int16_t* frames, int n, const uint8_t vol[4]) {
  if (vol[0] == 0x80 && vol[1] == 0 && vol[2] == 0 && vol[3] == 0x80) return;
  const int32_t ll = vol[0], lr = vol[1], rl = vol[2], rr = vol[3];
  for (int k = 0; k < n; ++k) {
    const int32_t l = frames[2 * k], r = frames[2 * k + 1];
    frames[2 * k] = clamp16(((ll * l) >> 7) + ((rl * r) >> 7));
    frames[2 * k + 1] = clamp16(((lr * l) >> 7) + ((rr * r) >> 7));
  }
}

void cd_report_silence(const int16_t* frames, int n, uint32_t lba, uint32_t extra) {
  // A run of 64 silent frames covers a whole aligned block of 32; without
  // such a block there is nothing to report, which is the usual case.
  constexpr int kBlock = 32;
  bool any = false;
  for (int b = 0; b + kBlock <= n && !any; b += kBlock) {
    int32_t bits = 0;
    for (int k = 0; k < 2 * kBlock; ++k) bits |= frames[2 * b + k];
    any = bits == 0;
  }
  if (!any) return;
  int run_start = -1;
  for (int k = 0; k <= n; ++k) {
    const bool silent = k < n && frames[2 * k] == 0 && frames[2 * k + 1] == 0;
    if (silent) {
      if (run_start < 0) run_start = k;
      continue;
    }
    if (run_start >= 0) {
      const int run = k - run_start;
      if (run >= 64)
        audio_trace_event(9, lba, uint32_t(run < 16383 ? run : 16383) | uint32_t(run_start) << 14 | extra);
      run_start = -1;
    }
  }
}
