// CRC-32. The slicing-by-8 tables are computed at compile time, so they are
// constant and safe to use from any thread at any moment. Large buffers use
// carry-less multiply folding where the processor has it, on 256-bit
// registers where it multiplies those.
#include "core/util/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr Tables kT = make_tables();
static_assert(kT[0][1] == 0x77073096u);
static_assert(kT[0][255] == 0x2D02EF8Du);

uint32_t update_tables(uint32_t crc, const uint8_t* p, size_t len) {
  while (len >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = kT[7][lo & 0xFF] ^ kT[6][(lo >> 8) & 0xFF] ^ kT[5][(lo >> 16) & 0xFF] ^ kT[4][lo >> 24] ^
          kT[3][hi & 0xFF] ^ kT[2][(hi >> 8) & 0xFF] ^ kT[1][(hi >> 16) & 0xFF] ^ kT[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ kT[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// Products in the reflected domain (bit i holds the coefficient of x^(31-i)),
// reduced modulo the polynomial, one bit of a at a time.
uint32_t mul_mod(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1u << 31; m; m >>= 1) {
    if (a & m) p ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// The 63-bit carry-less product of two registers, moved up one bit so that
// bit m holds the coefficient of x^(63-m): eight bytes a register of 0
// reads as that product times x^32.
uint64_t clmul_portable(uint32_t a, uint32_t b) {
  uint64_t p = 0;
  for (int i = 0; i < 32; i++)
    if ((b >> i) & 1u) p ^= uint64_t(a) << i;
  return p << 1;
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) uint64_t clmul_x86(uint32_t a, uint32_t b) {
  const __m128i p =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0x00);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(p)) << 1;
}

// One fold step: x carried 128 (or 512) bits forward, plus the next block.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i b = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

// Fold constants: x^(D+32) and x^(D-32) mod P, bit-reflected and shifted
// left by one, for a fold distance of D bits (low and high lane).
#define CRC32_K_512 0x1c6e41596LL, 0x154442bd4LL
#define CRC32_K_1024 0x14a7fe880LL, 0x1e88ef372LL

// Folding with carry-less multiply over 64-byte blocks, reduced to 128 bits,
// then a Barrett reduction to 32 bits. Takes len >= 64, a multiple of 16;
// `wide` gives the four 16-byte lanes already folded up to p (the first
// block then comes from them, not from p).
__attribute__((target("pclmul,sse4.1"))) uint32_t update_clmul(uint32_t crc, const uint8_t* p, size_t len,
                                                             const __m128i* wide = nullptr) {
  const __m128i k1k2 = _mm_set_epi64x(CRC32_K_512);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i poly_mu = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  auto ld = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };

  __m128i x1, x2, x3, x4;
  if (wide) {
    x1 = wide[0], x2 = wide[1], x3 = wide[2], x4 = wide[3];
  } else {
    x1 = _mm_xor_si128(ld(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    x2 = ld(p + 16), x3 = ld(p + 32), x4 = ld(p + 48);
    p += 64;
    len -= 64;
  }
  while (len >= 64) {
    x1 = fold(x1, k1k2, ld(p));
    x2 = fold(x2, k1k2, ld(p + 16));
    x3 = fold(x3, k1k2, ld(p + 32));
    x4 = fold(x4, k1k2, ld(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (len >= 16) {
    x1 = fold(x1, k3k4, ld(p));
    p += 16;
    len -= 16;
  }
  // 128 -> 64 bits.
  __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  // 64 -> 32 bits.
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
  x1 = _mm_xor_si128(x1, t);
  // Barrett reduction.
  t = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// The same folding two lanes to a register where the processor multiplies
// 256-bit registers (twice the bytes per multiply): 128-byte blocks, folded
// down to the four lanes of a 64-byte block and finished by update_clmul.
// Takes len >= 256, a multiple of 16.
__attribute__((target("vpclmulqdq,avx2"), always_inline)) inline __m256i fold2(__m256i x, __m256i k, const uint8_t* q) {
  const __m256i a = _mm256_clmulepi64_epi128(x, k, 0x00);
  const __m256i b = _mm256_clmulepi64_epi128(x, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) uint32_t update_vclmul(uint32_t crc, const uint8_t* p,
                                                                              size_t len) {
  const __m256i k = _mm256_set_epi64x(CRC32_K_1024, CRC32_K_1024);
  __m256i y0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  __m256i y2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
  __m256i y3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
  p += 128;
  len -= 128;
  while (len >= 128) {
    y0 = fold2(y0, k, p);
    y1 = fold2(y1, k, p + 32);
    y2 = fold2(y2, k, p + 64);
    y3 = fold2(y3, k, p + 96);
    p += 128;
    len -= 128;
  }
  // Lanes 0..3 of the block carried 64 bytes onto lanes 4..7.
  const __m128i k1k2 = _mm_set_epi64x(CRC32_K_512);
  const __m128i lanes[4] = {
      fold(_mm256_castsi256_si128(y0), k1k2, _mm256_castsi256_si128(y2)),
      fold(_mm256_extracti128_si256(y0, 1), k1k2, _mm256_extracti128_si256(y2, 1)),
      fold(_mm256_castsi256_si128(y1), k1k2, _mm256_castsi256_si128(y3)),
      fold(_mm256_extracti128_si256(y1, 1), k1k2, _mm256_extracti128_si256(y3, 1)),
  };
  return update_clmul(crc, p, len, lanes);
}

// Decided during static initialisation, before any thread exists. A caller
// running earlier still gets correct results from the table path.
const bool kHaveClmul = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
const bool kHaveWideClmul = [] {
  __builtin_cpu_init();
  return kHaveClmul && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
}();
#endif

}  // namespace

extern "C" {

uint32_t crc32_update_tables(uint32_t crc, const void* data, size_t len) {
  return update_tables(crc, static_cast<const uint8_t*>(data), len);
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (len >= 128 && kHaveClmul) {
    const size_t bulk = len & ~static_cast<size_t>(15);
    crc = bulk >= 256 && kHaveWideClmul ? update_vclmul(crc, p, bulk) : update_clmul(crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
#endif
  return update_tables(crc, p, len);
}

uint32_t crc32_compute(const void* data, size_t len) { return ~crc32_update(0xFFFFFFFFu, data, len); }

uint32_t crc32_shift_key(uint64_t n) {
  // x^(8n - 32): the reduction below reads the product as data, which
  // multiplies it by x^32.
  uint64_t e = n >= 4 ? 8 * n - 32 : 0;
  uint32_t r = 1u << 31, sq = 1u << 30;  // x^0, x^1
  for (; e; e >>= 1) {
    if (e & 1) r = mul_mod(r, sq);
    sq = mul_mod(sq, sq);
  }
  return r;
}

uint32_t crc32_shift(uint32_t reg, uint32_t key) {
#if defined(__x86_64__)
  const uint64_t v = kHaveClmul ? clmul_x86(reg, key) : clmul_portable(reg, key);
#else
  const uint64_t v = clmul_portable(reg, key);
#endif
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return update_tables(0, b, 8);
}

}  // extern "C"
