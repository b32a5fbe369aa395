// Adaptive polyphase resampler (see the header).
#include "host/audio/rab_resampler.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

namespace {

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Both positions count input frames since rab_init, so their difference is what is still unread.
// It starts below zero, at -15 with 32 taps, hence the floor at 0.
double fill_frames(const RabState* s) {
  const double f = static_cast<double>(s->write_index) - s->read_pos;
  return f < 0 ? 0 : f;
}

// Dot product of one coefficient row with `stride` contiguous samples of
// one channel, or of two channels sharing the coefficient loads.
inline float hsum(__m128 a) {
  a = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(a, _mm_shuffle_ps(a, a, 1)));
}

inline float dot1(const float* c, const float* x, int stride) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
  int j = 0;
  for (; j + 8 <= stride; j += 8) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(x + j)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(c + j + 4), _mm_loadu_ps(x + j + 4)));
  }
  // The stride is a multiple of 4, so at most one block of four is left: 12 runs one round of
  // eight and then this.
  if (j < stride) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(x + j)));
  return hsum(_mm_add_ps(a0, a1));
}

inline void dot2(const float* c, const float* x0, const float* x1, int stride, float* o0, float* o1) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
  int j = 0;
  for (; j + 8 <= stride; j += 8) {
    const __m128 c0 = _mm_loadu_ps(c + j), c1 = _mm_loadu_ps(c + j + 4);
    a0 = _mm_add_ps(a0, _mm_mul_ps(c0, _mm_loadu_ps(x0 + j)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(c1, _mm_loadu_ps(x0 + j + 4)));
    b0 = _mm_add_ps(b0, _mm_mul_ps(c0, _mm_loadu_ps(x1 + j)));
    b1 = _mm_add_ps(b1, _mm_mul_ps(c1, _mm_loadu_ps(x1 + j + 4)));
  }
  if (j < stride) {
    const __m128 c0 = _mm_loadu_ps(c + j);
    a0 = _mm_add_ps(a0, _mm_mul_ps(c0, _mm_loadu_ps(x0 + j)));
    b0 = _mm_add_ps(b0, _mm_mul_ps(c0, _mm_loadu_ps(x1 + j)));
  }
  const __m128 a = _mm_add_ps(a0, a1), b = _mm_add_ps(b0, b1);
  __m128 t = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b));  // a02 b02 a13 b13
  // Lane 0 becomes the full sum for x0 and lane 1 the one for x1.
  t = _mm_add_ps(t, _mm_movehl_ps(t, t));
  *o0 = _mm_cvtss_f32(t);
  *o1 = _mm_cvtss_f32(_mm_shuffle_ps(t, t, 1));
}

// Nearest integer (ties to even), clamped to int16.
inline int16_t to_s16(float v) {
  // Clamping has to come before the conversion: an out-of-range float becomes 0x80000000, whose
  // low 16 bits are 0.
  v = v < -32768.f ? -32768.f : (v > 32767.f ? 32767.f : v);
  return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));
}

}  // namespace

extern "C" {

void rab_config_defaults(RabConfig* c) {
  if (!c) return;
  c->channels = 2;
  c->in_rate = 48000;
  c->out_rate = 48000;
  c->taps = 32;
  c->phases = 512;
  c->target_ms = 180;
  c->max_ms = 280;
  c->kp = 0.02;
  c->ki = 0;
  c->max_correction = 0.005;
  c->error_tau_ms = 75;
  c->slew_percent_per_s = 0.75;
  c->deadband_ms = 1.0;
}

// Each failure has its own nonzero code. The argument checks come before the memset, so a rejected
// config leaves the state untouched. The memset forgets old buffers without freeing them, so a
// state in use needs rab_free first.
int rab_init(RabState* s, const RabConfig* c) {
  if (!s || !c) return 1;
  if (c->channels != 1 && c->channels != 2) return 2;
  if (c->taps < 4 || (c->taps & 1)) return 3;
  if (c->phases < 16) return 4;
  // Written as a negated test so that NaN rates are refused too.
  if (!(c->in_rate > 0) || !(c->out_rate > 0)) return 5;
  memset(s, 0, sizeof *s);
  s->config = *c;
  s->half_taps = c->taps / 2;
  // Rounds up to whole SSE vectors: 30 taps give a stride of 32, and calloc leaves the two extra
  // coefficients at 0.
  s->stride = (c->taps + 3) & ~3;
  const int taps = c->taps, phases = c->phases, half = s->half_taps;
  s->table = static_cast<float*>(calloc(static_cast<size_t>(phases) * s->stride, sizeof(float)));
  if (!s->table) return 6;
  // The cutoff follows the lower of the two rates to limit aliasing: 44100 to 48000 gives 0.92,
  // 48000 to 24000 gives 0.46.
  const double fc = 0.92 * fmin(1.0, c->out_rate / c->in_rate);
  for (int i = 0; i < phases; ++i) {
    float* row = s->table + static_cast<size_t>(i) * s->stride;
    double sum = 0;
    for (int j = 0; j < taps; ++j) {
      // Distance of tap j from the output instant, which lies i / phases past tap half - 1. With
      // 32 taps, row 0 runs from -15 to 16.
      const double x = (j + 1 - half) - static_cast<double>(i) / phases;
      const double t = x / half;
      // Blackman window, 1 at the centre and 0 at both ends.
      const double w = (t > -1 && t < 1)
                           ? 0.42 - 0.5 * cos(M_PI * (t + 1)) + 0.08 * cos(2 * M_PI * (t + 1))
                           : 0.0;
      // At x = 0 the quotient would be 0 / 0; its limit is fc.
      const double sinc = fabs(x * fc) < 1e-9 ? fc : fc * sin(M_PI * x * fc) / (M_PI * x * fc);
      row[j] = static_cast<float>(sinc * w);
      sum += row[j];
    }
    // Scales each row to a sum of 1, otherwise the level would ripple as the phase changes.
    if (sum > 1e-12)
      for (int j = 0; j < taps; ++j) row[j] = static_cast<float>(row[j] / sum);
  }
  const double ms = fmax(40 + c->target_ms, c->max_ms);
  // Leaves at least 40 ms above the target. The defaults at 44100 Hz give 280 ms, or 12348 frames,
  // plus 34.
  s->capacity = static_cast<int64_t>(ms * c->in_rate / 1000.0) + taps + 2;
  const size_t per_channel = static_cast<size_t>(s->capacity) + s->stride;
  s->ring = static_cast<float*>(calloc(per_channel * c->channels, sizeof(float)));
  if (!s->ring) {
    free(s->table);
    s->table = nullptr;
    return 7;
  }
  // The first window then starts exactly at frame 0.
  s->read_pos = half - 1;
  s->step = c->in_rate / c->out_rate;
  return 0;
}

void rab_free(RabState* s) {
  if (!s) return;
  free(s->table);
  free(s->ring);
  s->table = nullptr;
  s->ring = nullptr;
}

void rab_push(RabState* s, const int16_t* samples, int frames) {
  if (!s || !s->ring || !samples || frames <= 0) return;
  const int ch = s->config.channels;
  const int64_t cap = s->capacity;
  const size_t per_channel = static_cast<size_t>(cap) + s->stride;
  for (int f = 0; f < frames; ++f) {
    // When the ring is full the oldest unread frame is given up, one per new frame, and the
    // fraction of read_pos is kept.
    if (static_cast<double>(s->write_index) - s->read_pos >= static_cast<double>(cap - 1)) {
      s->read_pos += 1;
      s->overflows++;
    }
    const int64_t slot = static_cast<int64_t>(s->write_index % static_cast<uint64_t>(cap));
    for (int c = 0; c < ch; ++c) {
      float* ring = s->ring + per_channel * c;
      const float v = samples[f * ch + c] / 32768.0f;
      ring[slot] = v;
      if (slot < s->stride) ring[cap + slot] = v;  // the mirror keeps every window contiguous
    }
    s->write_index++;
  }
  s->frames_pushed += static_cast<uint64_t>(frames);
}

void rab_pull(RabState* s, int16_t* out, int frames) {
  if (!s || !out || frames <= 0) return;
  const int ch = s->config.channels;
  if (!s->ring) {
    memset(out, 0, sizeof(int16_t) * frames * ch);
    return;
  }
  const RabConfig& c = s->config;
  // 1. Fill and priming.
  s->fill_ms = fill_frames(s) * 1000.0 / c.in_rate;
  // Output stays silent until the fill first reaches the target. A later underrun does not clear
  // the flag; only rab_init does.
  if (!s->primed && s->fill_ms >= c.target_ms) s->primed = 1;
  // 2.-5. The controller, once per request.
  const double dt_ms = clampd(frames * 1000.0 / c.out_rate, 0.1, 100);
  const double dt_s = dt_ms / 1000.0;
  const double diff = s->fill_ms - c.target_ms;
  // Relative error, positive when too full: a fill of 189 ms against 180 gives 0.05.
  const double err = fabs(diff) < c.deadband_ms ? 0.0 : diff / c.target_ms;
  // One-pole low-pass whose weight follows the request length: 1024 frames at 48000 Hz are 21.3
  // ms, so 21.3 / 96.3, about 0.22 of the difference, is taken over.
  s->err_filtered += dt_ms / (c.error_tau_ms + dt_ms) * (err - s->err_filtered);
  double u = c.kp * s->err_filtered + s->integral;
  // While the output is saturated in the direction of the error, the integral is frozen so it
  // cannot keep growing.
  const bool windup = (u > c.max_correction && s->err_filtered >= 0) ||
                      (u < -c.max_correction && s->err_filtered <= 0);
  if (!windup)
    s->integral = clampd(s->integral + c.ki * dt_s * s->err_filtered, -c.max_correction, c.max_correction);
  u = clampd(u, -c.max_correction, c.max_correction);
  // Limits how fast the pitch may drift: 0.75 % per second over 21.3 ms allows a change of about
  // 0.00016 per request.
  const double max_move = c.slew_percent_per_s / 100.0 * dt_s;
  s->correction += clampd(u - s->correction, -max_move, max_move);
  s->last_correction = s->correction;
  // A positive correction lengthens the step, so input is used up faster and an overfull ring
  // drains towards the target.
  s->step = c.in_rate / c.out_rate * (1 + s->correction);

  // 6.-8. Output frames. The window's first ring slot follows the read
  // position's whole part, so no division per frame.
  const int half = s->half_taps, stride = s->stride, phases = c.phases;
  const int64_t cap = s->capacity;
  const size_t per_channel = static_cast<size_t>(cap) + stride;
  const float* ring0 = s->ring;
  const float* ring1 = s->ring + (ch == 2 ? per_channel : 0);
  // A full fade takes 3 ms, which is 144 frames at 48000 Hz.
  const double ramp = 1.0 / (c.out_rate * 0.003), step = s->step;
  const int64_t written = static_cast<int64_t>(s->write_index);
  double rp = s->read_pos, gain = s->gain;
  int64_t j = static_cast<int64_t>(floor(rp));
  // The remainder of a negative number is negative in C++, hence the addition below.
  int64_t first = (j - half + 1) % cap;
  if (first < 0) first += cap;
  // The last filtered samples carry over between calls, so an underrun at the start of a request
  // still has a value to fade from.
  float l0 = s->last[0], l1 = s->last[1];
  for (int f = 0; f < frames; ++f) {
    double target_gain = 0;
    if (s->primed) {
      // The window covers frames j - half + 1 to j + half, and all of them must have been pushed.
      // At the start, with half 16 and j 15, that takes 32 frames.
      if (j + half < written && j - half >= -1) {
        int phase = static_cast<int>((rp - static_cast<double>(j)) * phases);
        // Guards the table against a fraction that rounds up to a full frame.
        if (phase > phases - 1) phase = phases - 1;
        const float* row = s->table + static_cast<size_t>(phase) * stride;
        if (ch == 2) dot2(row, ring0 + first, ring1 + first, stride, &l0, &l1);
        else l0 = dot1(row, ring0 + first, stride);
        rp += step;
        const int64_t nj = static_cast<int64_t>(floor(rp));
        // The window start moves by the same whole frames as j, which keeps the two in step
        // without a new remainder.
        first += nj - j;
        while (first >= cap) first -= cap;
        j = nj;
        target_gain = 1;
      } else {
        // Counted per output frame. The read position stays put while the held sample fades out,
        // and the gain ramps up again once input arrives.
        s->underruns++;
      }
    }
    if (gain != target_gain)
      gain = gain < target_gain ? fmin(target_gain, gain + ramp) : fmax(target_gain, gain - ramp);
    const float g = static_cast<float>(gain) * 32768.f;
    out[f * ch] = to_s16(l0 * g);
    if (ch == 2) out[f * ch + 1] = to_s16(l1 * g);
  }
  s->read_pos = rp;
  s->gain = gain;
  s->last[0] = l0;
  s->last[1] = l1;
  s->frames_pulled += static_cast<uint64_t>(frames);
}

double rab_fill_ms(const RabState* s) {
  // A zeroed state that was never set up has no rate to divide by.
  if (!s || !(s->config.in_rate > 0)) return 0;
  return fill_frames(s) * 1000.0 / s->config.in_rate;
}

void rab_get_stats(const RabState* s, RabStats* st) {
  if (!s || !st) return;
  st->frames_pushed = s->frames_pushed;
  st->frames_pulled = s->frames_pulled;
  st->underruns = s->underruns;
  st->overflows = s->overflows;
  // The fill measured at the start of the latest pull, whereas rab_fill_ms works it out afresh.
  st->fill_ms = s->fill_ms;
  st->correction = s->last_correction;
}

}  // extern "C"
