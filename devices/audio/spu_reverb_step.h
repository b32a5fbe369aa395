// The reverb step of the mixer: the work-area taps, their interrupt checks
// and the arithmetic of one reverb step, full and half rate. Part of the
// mixer's translation unit: only spu.cpp includes it, so that the mixer's
// per-frame calls are inlined as before. State: the work-area bounds and
// the taps' offsets of the current render call (set up at its first reverb
// step). Invariants: the bounds and tap offsets hold for one render call
// only, as the registers they come from cannot change meanwhile; each step
// moves rev_cur on by two bytes, back to the base past the end of sound RAM.
#pragma once

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "devices/audio/spu_internal.h"

namespace {

using namespace spu_internal;

// One product of the reverb: both factors signed, arithmetic shift.
inline int32_t m15(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 15); }

// Reverb work area: offsets wrap inside [base * 8, end of sound RAM). The
// bounds are fixed for a whole render call (the base register cannot change
// meanwhile), so they are set up once per call.
uint32_t s_rev_base;     // base * 8
int32_t s_rev_size;      // 0x80000 - base * 8 (8 .. 0x80000)

// x mod the work-area size, as a true modulo. x stays within a few
// multiples of the size for large work areas; small ones take the division.
inline int32_t rev_mod(int32_t x) {
  if (x >= s_rev_size) {
    x -= s_rev_size;
    if (x >= s_rev_size) x %= s_rev_size;
  } else if (x < 0) {
    x += s_rev_size;
    if (x < 0) {
      x %= s_rev_size;
      if (x < 0) x += s_rev_size;
    }
  }
  return x;
}

// The work-area words a reverb step touches: a register and a byte offset k
// each (0, -2, -d1 * 8 or -d2 * 8). The address of one at the current
// position is base + (reg * 8 + k + (rev_cur - base)) mod size. The
// registers cannot change during a render call, so each tap's
// (reg * 8 + k) mod size is worked out at the call's first reverb step; each
// step then places all taps at its position at once.
enum : int { RK_0, RK_M2, RK_D1, RK_D2 };
enum : int {
  T_SL_2, T_ESL, T_SL, T_SR_2, T_ESR, T_SR, T_DL_2, T_EDR, T_DL, T_DR_2, T_EDL, T_DR,
  T_C1L, T_C2L, T_C3L, T_C4L, T_C1R, T_C2R, T_C3R, T_C4R,
  T_A1L_D1, T_A1L, T_A1R_D1, T_A1R, T_A2L_D2, T_A2L, T_A2R_D2, T_A2R, kRevTaps
};
struct RevTapDef {
  uint8_t reg, kind;
};
constexpr RevTapDef kRevTapDefs[kRevTaps] = {
    {R_MSAME_L, RK_M2},  {R_DSAME_L, RK_0},  {R_MSAME_L, RK_0},  {R_MSAME_R, RK_M2},  {R_DSAME_R, RK_0},
    {R_MSAME_R, RK_0},   {R_MDIFF_L, RK_M2}, {R_DDIFF_R, RK_0},  {R_MDIFF_L, RK_0},   {R_MDIFF_R, RK_M2},
    {R_DDIFF_L, RK_0},   {R_MDIFF_R, RK_0},  {R_MCOMB1_L, RK_0}, {R_MCOMB2_L, RK_0},  {R_MCOMB3_L, RK_0},
    {R_MCOMB4_L, RK_0},  {R_MCOMB1_R, RK_0}, {R_MCOMB2_R, RK_0}, {R_MCOMB3_R, RK_0},  {R_MCOMB4_R, RK_0},
    {R_MAPF1_L, RK_D1},  {R_MAPF1_L, RK_0},  {R_MAPF1_R, RK_D1}, {R_MAPF1_R, RK_0},   {R_MAPF2_L, RK_D2},
    {R_MAPF2_L, RK_0},   {R_MAPF2_R, RK_D2}, {R_MAPF2_R, RK_0},
};
static_assert(kRevTaps % 4 == 0, "taps are placed four at a time");
alignas(16) int32_t s_rev_tap[kRevTaps];   // (reg * 8 + k) mod size
bool s_rev_taps_ready;                     // s_rev_tap holds this call's values
// Steps after the last checked one whose taps are known to miss the
// interrupt's unit (worked out within this call: the address register
// cannot change meanwhile).
int32_t s_rev_clear_steps;

inline void rev_bounds() {
  s_rev_base = (uint32_t)spu_regs[R_REV_BASE] * 8;
  s_rev_size = (int32_t)(kRamBytes - s_rev_base);
  s_rev_taps_ready = false;
  s_rev_clear_steps = 0;
}

// The taps' addresses for the current step into at[].
void rev_place_taps(uint32_t* at) {
  if (!s_rev_taps_ready) {
    for (int t = 0; t < kRevTaps; t++) {
      const RevTapDef d = kRevTapDefs[t];
      int32_t k = 0;
      if (d.kind == RK_M2) k = -2;
      if (d.kind == RK_D1) k = -(int32_t)spu_regs[R_DAPF1] * 8;
      if (d.kind == RK_D2) k = -(int32_t)spu_regs[R_DAPF2] * 8;
      s_rev_tap[t] = rev_mod((int32_t)spu_regs[d.reg] * 8 + k);
    }
    s_rev_taps_ready = true;
  }
  // Both terms are below size: one conditional subtraction wraps the sum.
  const int32_t pos = rev_mod((int32_t)rev_cur - (int32_t)s_rev_base);
#if defined(__SSE2__)
  const __m128i P = _mm_set1_epi32(pos), S = _mm_set1_epi32(s_rev_size), last = _mm_set1_epi32(s_rev_size - 1);
  const __m128i B = _mm_set1_epi32((int32_t)s_rev_base), even = _mm_set1_epi32(~1);
  // Unrolled: the loop's own counting and branching was a third of the
  // placement's instructions, every step.
#pragma GCC unroll 7
  for (int t = 0; t < kRevTaps; t += 4) {
    __m128i x = _mm_add_epi32(P, _mm_load_si128((const __m128i*)&s_rev_tap[t]));
    x = _mm_sub_epi32(x, _mm_and_si128(_mm_cmpgt_epi32(x, last), S));
    _mm_store_si128((__m128i*)&at[t], _mm_and_si128(_mm_add_epi32(x, B), even));
  }
#else
  for (int t = 0; t < kRevTaps; t++) {
    int32_t off = pos + s_rev_tap[t];
    if (off >= s_rev_size) off -= s_rev_size;
    at[t] = (s_rev_base + (uint32_t)off) & ~1u;
  }
#endif
}

// How many steps from this one on (at[]: its taps) have every tap outside
// interrupt unit `unit`; 0 when one of this step's taps is in it. Each
// access is two bytes at an even address, inside one unit. A step moves
// every tap two bytes on, wrapping inside the work area, so the tap nearest
// below the unit's first byte (in wrap order) reaches it first; a unit below
// the work area is never reached. Where the next step does not simply move
// on by two bytes (the position is odd or below the base), only this step
// is vouched for.
int32_t rev_steps_clear(const uint32_t* at, uint32_t unit) {
  const int32_t lo = (int32_t)(unit * 8) - (int32_t)s_rev_base;
  int32_t nearest = s_rev_size;
  bool hit = false;
  for (int t = 0; t < kRevTaps; t++) {
    hit |= (at[t] >> 3) == unit;
    int32_t d = lo - (int32_t)(at[t] - s_rev_base);
    if (d < 0) d += s_rev_size;
    nearest = d < nearest ? d : nearest;
  }
  if (hit) return 0;
  if (lo < 0) return INT32_MAX;
  if (rev_cur < s_rev_base || (rev_cur & 1)) return 1;
  return nearest / 2;
}

// One reverb step's work-area accesses: the taps' addresses, held in locals
// so that the step's stores to sound RAM do not make the compiler load them
// again. Accesses with kArmed false skip the interrupt check.
struct RevStep {
  alignas(16) uint32_t at[kRevTaps];
  template <bool kArmed>
  int32_t read(int t) const {
    if (kArmed) spu_irq_check(at[t], 1);
    return (int16_t)rd16(at[t]);
  }
  template <bool kArmed>
  void write(int t, int32_t v) const {
    if (kArmed) spu_irq_check(at[t], 1);
    wr16(at[t], (uint16_t)(int16_t)clamp16(v));
  }
};

inline int32_t sreg(int r) { return (int16_t)spu_regs[r]; }

// The step's arithmetic and its work-area accesses in order.
template <bool kArmed>
inline void reverb_math(const RevStep& st, int32_t l, int32_t r, bool w) {
  const int32_t vI = sreg(R_VIIR), vW = sreg(R_VWALL);
  const int32_t vA1 = sreg(R_VAPF1), vA2 = sreg(R_VAPF2);
  const int32_t vC1 = sreg(R_VCOMB1), vC2 = sreg(R_VCOMB2), vC3 = sreg(R_VCOMB3), vC4 = sreg(R_VCOMB4);
  const int32_t vin_l = sreg(R_VIN_L), vin_r = sreg(R_VIN_R), vol_l = sreg(R_REV_VOL_L), vol_r = sreg(R_REV_VOL_R);
  auto rev_read = [&st](int t) { return st.read<kArmed>(t); };
  auto rev_write = [&st](int t, int32_t v) { st.write<kArmed>(t, v); };

  const int32_t p = rev_read(T_SL_2);
  const int32_t e = rev_read(T_ESL);
  if (w) {
    const int32_t Lin = m15(l, vin_l);
    rev_write(T_SL, p + m15(vI, m15(e, vW) + Lin - p));
    const int32_t q = rev_read(T_SR_2);
    const int32_t f = rev_read(T_ESR);
    const int32_t Rin = m15(vin_r, r);
    rev_write(T_SR, q + m15(vI, Rin + m15(vW, f) - q));
    const int32_t t = rev_read(T_DL_2);
    const int32_t u = rev_read(T_EDR);
    rev_write(T_DL, t + m15(vI, Lin + m15(vW, u) - t));
    const int32_t s = rev_read(T_DR_2);
    const int32_t g = rev_read(T_EDL);
    rev_write(T_DR, s + m15(vI, Rin + m15(vW, g) - s));
  } else {
    rev_read(T_SR_2);
    rev_read(T_ESR);
    rev_read(T_DL_2);
    rev_read(T_EDR);
    rev_read(T_DR_2);
    rev_read(T_EDL);
  }

  int32_t J = m15(vC1, rev_read(T_C1L));
  J += m15(vC2, rev_read(T_C2L));
  J += m15(vC3, rev_read(T_C3L));
  J += m15(vC4, rev_read(T_C4L));
  J -= m15(vA1, rev_read(T_A1L_D1));
  int32_t K = m15(vC1, rev_read(T_C1R));
  K += m15(vC2, rev_read(T_C2R));
  K += m15(vC3, rev_read(T_C3R));
  K += m15(vC4, rev_read(T_C4R));

  int32_t M = m15(vA1, clamp16(J));
  if (w) rev_write(T_A1L, J);
  M += rev_read(T_A1L_D1);
  K -= m15(vA1, rev_read(T_A1R_D1));
  if (w) rev_write(T_A1R, K);
  const int32_t N = rev_read(T_A1R_D1);

  M -= m15(vA2, rev_read(T_A2L_D2));
  int32_t P = N + m15(vA1, clamp16(K));
  int32_t Q = m15(vA2, clamp16(M));
  if (w) rev_write(T_A2L, M);
  Q += rev_read(T_A2L_D2);
  P -= m15(vA2, rev_read(T_A2R_D2));
  if (w) rev_write(T_A2R, P);

  rev_out_l = m15(clamp16(Q), vol_l);
  const int32_t V = rev_read(T_A2R_D2) + m15(vA2, clamp16(P));
  rev_out_r = m15(clamp16(V), vol_r);

  const uint32_t next = (rev_cur + 2) & 0x7FFFE;
  rev_cur = next < s_rev_base ? s_rev_base : next;
}

// One reverb step. A step whose taps all miss the interrupt's unit cannot
// raise it: its accesses skip the check, and once a step has been checked,
// the steps known to stay clear after it skip the check as well.
__attribute__((noinline)) void reverb_step(int32_t l, int32_t r, bool w) {
  bool armed = false;
  RevStep st;
  rev_place_taps(st.at);
  if ((spu_regs[R_CNT] & CNT_IRQ_ENABLE) && !irq_flag) {
    if (s_rev_clear_steps > 0) {
      s_rev_clear_steps--;
    } else {
      const int32_t clear = rev_steps_clear(st.at, spu_regs[R_IRQ_ADDR]);
      armed = clear == 0;
      s_rev_clear_steps = armed ? 0 : clear - 1;
    }
  }
  if (armed) {
    reverb_math<true>(st, l, r, w);
  } else {
    reverb_math<false>(st, l, r, w);
  }
}

// Half-rate reverb: inputs are held one frame and averaged with the next;
// outputs are averaged with the previous step's.
inline void reverb_frame(int32_t hl, int32_t hr, bool w, int32_t* ol, int32_t* orr) {
  if (!rev_phase) {
    rev_in_hold_l = hl;
    rev_in_hold_r = hr;
    *ol = rev_out_l;
    *orr = rev_out_r;
    rev_phase = 1;
    return;
  }
  auto half = [](int32_t a, int32_t b) {
    const int32_t sum = a + b;
    int32_t x = sum < -65536 ? -32768 : (sum >> 1);
    return x > 32767 ? 32767 : x;
  };
  const int32_t prev_l = rev_out_l, prev_r = rev_out_r;
  reverb_step(half(rev_in_hold_l, hl), half(rev_in_hold_r, hr), w);
  *ol = (prev_l + rev_out_l) >> 1;
  *orr = (prev_r + rev_out_r) >> 1;
  rev_phase = 0;
}

}  // namespace
