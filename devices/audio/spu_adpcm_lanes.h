// The ADPCM filter tables and the side-by-side block decoder: four (or, with
// AVX2, eight) blocks decoded in lockstep on vector lanes. Part of the
// mixer's translation unit: only spu.cpp includes it, so the decoder stays
// inlined into the block decoding the mixer calls. Owns no state.
// Invariants: a lane decodes exactly what the scalar decoder gives for the
// same block and histories (tests check both paths against it).
#pragma once

#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define SPU_HAVE_AVX2_PATH 1
#endif

namespace {

const int16_t kFilterPos[16] = {0, 60, 115, 98, 122};
const int16_t kFilterNeg[16] = {0, 0, -52, -55, -60};

#if defined(__SSE2__)
// 4 x G blocks decoded in lockstep, one block per 16-bit lane pair. The
// scalar recursion s = scaled + ((fp * s1 + fn * s2 + 32) >> 6), clamped, is
// rewritten as (fp * s1 + fn * s2 + (64 * scaled + 32)) >> 6 - the same value,
// as adding a multiple of 64 commutes with the shift - so each step is one
// pmaddwd on the (s1, s2) pairs, one add of a precomputed term, a shift, and
// a saturating pack that is the clamp. The scaled nibble is nibble << (12 -
// shift), an exact product since shift <= 12.
// Rows k0 .. k0 + rows - 1 (8 or 4) of the decoded samples O[step][lane]
// (L lanes) back to one run of samples per block.
template <int L>
inline void adpcm_transpose(const int16_t (*O)[L], int k0, int rows, int16_t* const* out) {
  for (int g = 0; g < L / 4; g++) {
    auto row = [&](int k) { return _mm_loadl_epi64((const __m128i*)&O[k][4 * g]); };
    const __m128i a0 = _mm_unpacklo_epi16(row(k0), row(k0 + 1)), a1 = _mm_unpacklo_epi16(row(k0 + 2), row(k0 + 3));
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
    if (rows == 8) {
      const __m128i a2 = _mm_unpacklo_epi16(row(k0 + 4), row(k0 + 5));
      const __m128i a3 = _mm_unpacklo_epi16(row(k0 + 6), row(k0 + 7));
      const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
      _mm_storeu_si128((__m128i*)(out[4 * g] + k0), _mm_unpacklo_epi64(b0, b2));
      _mm_storeu_si128((__m128i*)(out[4 * g + 1] + k0), _mm_unpackhi_epi64(b0, b2));
      _mm_storeu_si128((__m128i*)(out[4 * g + 2] + k0), _mm_unpacklo_epi64(b1, b3));
      _mm_storeu_si128((__m128i*)(out[4 * g + 3] + k0), _mm_unpackhi_epi64(b1, b3));
    } else {
      _mm_storel_epi64((__m128i*)(out[4 * g] + k0), b0);
      _mm_storel_epi64((__m128i*)(out[4 * g + 1] + k0), _mm_unpackhi_epi64(b0, b0));
      _mm_storel_epi64((__m128i*)(out[4 * g + 2] + k0), b1);
      _mm_storel_epi64((__m128i*)(out[4 * g + 3] + k0), _mm_unpackhi_epi64(b1, b1));
    }
  }
}

// One group of four blocks' decoding constants: filter pairs, histories,
// the shift as a multiplier, and the block bytes as four lanes.
struct AdpcmGroup {
  __m128i coef, h1, h2, mul, u[4];
};
// The vectors are built from registers, not from small stores read back
// as one vector: such a load cannot take the stores' data on its way and
// waits for them to reach the cache, and the histories are on the decoder's
// critical path from one call to the next.
inline void adpcm_group(const uint8_t* const* blk, const int16_t* s1, const int16_t* s2, AdpcmGroup* gr) {
  int32_t cf[4];
  int16_t m[4];
  for (int i = 0; i < 4; i++) {
    const uint8_t* b = blk[i];
    const int shift = (b[0] & 0xF) > 12 ? 12 : (b[0] & 0xF);
    cf[i] = (int32_t)((uint32_t)(uint16_t)kFilterPos[b[0] >> 4] | (uint32_t)(uint16_t)kFilterNeg[b[0] >> 4] << 16);
    m[i] = (int16_t)(1 << (12 - shift));
  }
  gr->coef = _mm_setr_epi32(cf[0], cf[1], cf[2], cf[3]);
  gr->h1 = _mm_setr_epi16(s1[0], s1[1], s1[2], s1[3], 0, 0, 0, 0);
  gr->h2 = _mm_setr_epi16(s2[0], s2[1], s2[2], s2[3], 0, 0, 0, 0);
  gr->mul = _mm_setr_epi16(m[0], m[1], m[2], m[3], m[0], m[1], m[2], m[3]);
  auto row = [&](int i) { return _mm_loadu_si128((const __m128i*)blk[i]); };
  const __m128i A = row(0), B = row(1), C = row(2), D = row(3);
  const __m128i t0 = _mm_unpacklo_epi8(A, B), t1 = _mm_unpackhi_epi8(A, B);
  const __m128i t2 = _mm_unpacklo_epi8(C, D), t3 = _mm_unpackhi_epi8(C, D);
  gr->u[0] = _mm_unpacklo_epi16(t0, t2);
  gr->u[1] = _mm_unpackhi_epi16(t0, t2);
  gr->u[2] = _mm_unpacklo_epi16(t1, t3);
  gr->u[3] = _mm_unpackhi_epi16(t1, t3);
}

template <int G>
inline void adpcm_decode_lanes(const uint8_t* const* blk, int16_t* s1, int16_t* s2, int16_t* const* out) {
  constexpr int L = 4 * G;
  alignas(16) int32_t K[28][L];  // 64 * scaled + 32, per step and lane
  alignas(16) int16_t O[28][L];  // decoded samples, per step and lane
  alignas(16) __m128i u[G][4];   // block bytes 4q .. 4q + 3, as four lanes each
  __m128i coef[G], h1[G], h2[G], mul[G];
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  const __m128i k64_32 = _mm_set1_epi32(32 << 16 | 64);
  for (int g = 0; g < G; g++) {
    AdpcmGroup gr;
    adpcm_group(blk + 4 * g, s1 + 4 * g, s2 + 4 * g, &gr);
    coef[g] = gr.coef;
    h1[g] = gr.h1;
    h2[g] = gr.h2;
    mul[g] = gr.mul;
    for (int q = 0; q < 4; q++) u[g][q] = gr.u[q];
  }
  auto transpose = [&](int k0, int rows) { adpcm_transpose<L>(O, k0, rows, out); };
  // Four samples at a time: their terms, then their steps of the
  // recursion, so the independent work sits beside the serial chain. The
  // groups' states stay in registers: the inner loops are unrolled.
#pragma GCC unroll 7
  for (int p = 0; p < 7; p++) {
    // Data bytes 2p and 2p + 1 (block bytes 2p + 2, 2p + 3) give samples
    // 4p .. 4p + 3: low nibble first.
    const int q = (2 * p + 2) / 4;
#pragma GCC unroll 4
    for (int g = 0; g < G; g++) {
      const __m128i w = (p & 1) ? _mm_unpacklo_epi8(zero, u[g][q]) : _mm_unpackhi_epi8(zero, u[g][q]);  // byte << 8
      const __m128i lo = _mm_mullo_epi16(_mm_srai_epi16(_mm_slli_epi16(w, 4), 12), mul[g]);
      const __m128i hi = _mm_mullo_epi16(_mm_srai_epi16(w, 12), mul[g]);
      _mm_store_si128((__m128i*)&K[4 * p][4 * g], _mm_madd_epi16(_mm_unpacklo_epi16(lo, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 1][4 * g], _mm_madd_epi16(_mm_unpacklo_epi16(hi, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 2][4 * g], _mm_madd_epi16(_mm_unpackhi_epi16(lo, ones), k64_32));
      _mm_store_si128((__m128i*)&K[4 * p + 3][4 * g], _mm_madd_epi16(_mm_unpackhi_epi16(hi, ones), k64_32));
    }
#pragma GCC unroll 4
    for (int k = 4 * p; k < 4 * p + 4; k++) {
#pragma GCC unroll 4
      for (int g = 0; g < G; g++) {
        const __m128i pairs = _mm_unpacklo_epi16(h1[g], h2[g]);
        __m128i x = _mm_add_epi32(_mm_madd_epi16(pairs, coef[g]), _mm_load_si128((const __m128i*)&K[k][4 * g]));
        x = _mm_srai_epi32(x, 6);
        h2[g] = h1[g];
        h1[g] = _mm_packs_epi32(x, x);
        _mm_storel_epi64((__m128i*)&O[k][4 * g], h1[g]);
      }
    }
    if (p & 1) transpose(8 * (p / 2), 8);
  }
  transpose(24, 4);
  for (int g = 0; g < G; g++) {
    alignas(16) int16_t e1[8], e2[8];
    _mm_store_si128((__m128i*)e1, h1[g]);
    _mm_store_si128((__m128i*)e2, h2[g]);
    for (int i = 0; i < 4; i++) {
      s1[4 * g + i] = e1[i];
      s2[4 * g + i] = e2[i];
    }
  }
}
#endif

#if defined(SPU_HAVE_AVX2_PATH)
// adpcm_decode_lanes<2 * P> with two groups of four lanes in each 256-bit
// register (every instruction here works on the two 128-bit halves apart,
// so each half does exactly what the SSE2 code does for its group): half
// the instructions for the same blocks. Used when the host has AVX2; a test
// checks it against the SSE2 path.
template <int P>
__attribute__((target("avx2"))) void adpcm_decode_lanes_avx2(const uint8_t* const* blk, int16_t* s1, int16_t* s2,
                                                             int16_t* const* out) {
  constexpr int L = 8 * P;
  alignas(32) int32_t K[28][L];
  alignas(32) int16_t O[28][L];
  __m256i u[P][4], coef[P], h1[P], h2[P], mul[P];
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
  const __m256i k64_32 = _mm256_set1_epi32(32 << 16 | 64);
  for (int q = 0; q < P; q++) {
    AdpcmGroup a, b;
    adpcm_group(blk + 8 * q, s1 + 8 * q, s2 + 8 * q, &a);
    adpcm_group(blk + 8 * q + 4, s1 + 8 * q + 4, s2 + 8 * q + 4, &b);
    coef[q] = _mm256_set_m128i(b.coef, a.coef);
    h1[q] = _mm256_set_m128i(b.h1, a.h1);
    h2[q] = _mm256_set_m128i(b.h2, a.h2);
    mul[q] = _mm256_set_m128i(b.mul, a.mul);
    for (int r = 0; r < 4; r++) u[q][r] = _mm256_set_m128i(b.u[r], a.u[r]);
  }
#pragma GCC unroll 7
  for (int p = 0; p < 7; p++) {
    const int r = (2 * p + 2) / 4;
#pragma GCC unroll 2
    for (int q = 0; q < P; q++) {
      const __m256i w = (p & 1) ? _mm256_unpacklo_epi8(zero, u[q][r]) : _mm256_unpackhi_epi8(zero, u[q][r]);
      const __m256i lo = _mm256_mullo_epi16(_mm256_srai_epi16(_mm256_slli_epi16(w, 4), 12), mul[q]);
      const __m256i hi = _mm256_mullo_epi16(_mm256_srai_epi16(w, 12), mul[q]);
      _mm256_store_si256((__m256i*)&K[4 * p][8 * q], _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 1][8 * q], _mm256_madd_epi16(_mm256_unpacklo_epi16(hi, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 2][8 * q], _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, ones), k64_32));
      _mm256_store_si256((__m256i*)&K[4 * p + 3][8 * q], _mm256_madd_epi16(_mm256_unpackhi_epi16(hi, ones), k64_32));
    }
#pragma GCC unroll 4
    for (int k = 4 * p; k < 4 * p + 4; k++) {
#pragma GCC unroll 2
      for (int q = 0; q < P; q++) {
        const __m256i pairs = _mm256_unpacklo_epi16(h1[q], h2[q]);
        __m256i x = _mm256_add_epi32(_mm256_madd_epi16(pairs, coef[q]), _mm256_load_si256((const __m256i*)&K[k][8 * q]));
        x = _mm256_srai_epi32(x, 6);
        h2[q] = h1[q];
        h1[q] = _mm256_packs_epi32(x, x);
        // The halves' low quarters: the two groups' four samples.
        _mm_store_si128((__m128i*)&O[k][8 * q], _mm256_castsi256_si128(_mm256_permute4x64_epi64(h1[q], 0x08)));
      }
    }
    if (p & 1) adpcm_transpose<L>(O, 8 * (p / 2), 8, out);
  }
  adpcm_transpose<L>(O, 24, 4, out);
  for (int q = 0; q < P; q++) {
    alignas(32) int16_t e1[16], e2[16];
    _mm256_store_si256((__m256i*)e1, h1[q]);
    _mm256_store_si256((__m256i*)e2, h2[q]);
    for (int i = 0; i < 4; i++) {
      s1[8 * q + i] = e1[i];
      s2[8 * q + i] = e2[i];
      s1[8 * q + 4 + i] = e1[8 + i];
      s2[8 * q + 4 + i] = e2[8 + i];
    }
  }
}
#endif

}  // namespace
