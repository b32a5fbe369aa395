// SHA-256, one-shot and incremental. The compression function is chosen once
// by a CPU check (SHA instructions where present, the portable rounds
// otherwise); both give the same digest for every input.
#include "disc/psx_sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Guards the intrinsics code; without it cpu_has_sha is a constant false and pick returns the
// portable rounds.
#define PSX_SHA256_X86 1
#endif

namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required by the aligned load in compress_shani, which takes four
// constants at a time.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31, because a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling bytes works at any address and on any host byte order. The casts come first because a
// promoted int could overflow in the shift by 24.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Takes whole 64-byte blocks; with a count of zero the state is left as it was. Additions rely on
// unsigned wrap-around modulo 2^32.
void compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifted from h downwards, so each variable is copied before it is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef PSX_SHA256_X86
// The SHA extensions keep the state as ABEF / CDGH word pairs and run two
// rounds per instruction; the message schedule advances four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t state[8], const uint8_t* data,
                                                                size_t blocks) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // From the highest lane down, the shuffles give CDAB and EFGH; the align and blend then combine
  // them into ABEF in st0 and CDGH in st1.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  st1 = _mm_shuffle_epi32(st1, 0x1B);
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i save0 = st0, save1 = st1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
#pragma GCC unroll 16
    // Each pass does four rounds. w is a ring of the last 16 schedule words: from the fifth pass
    // on, w[g & 3] holds the oldest four and is replaced by the new four. For g = 4 the align step
    // picks words 9 to 12, the w[i - 7] terms for words 16 to 19.
    for (int g = 0; g < 16; ++g) {
      __m128i cur;
      if (g < 4) {
        cur = w[g];
      } else {
        __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
        w[g & 3] = cur;
      }
      __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // The result is the new ABEF, and the old ABEF serves as the new CDGH. The two variables
      // therefore swap roles here and swap back in the second call.
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      // The instruction reads its two round inputs from the low half, so the upper pair is moved
      // down.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }

  // Undoes the initial rearrangement, so state goes back to plain a to h order as the portable
  // function keeps it.
  tmp = _mm_shuffle_epi32(st0, 0x1B);
  st1 = _mm_shuffle_epi32(st1, 0xB1);
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);
  st1 = _mm_alignr_epi8(st1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}

// All three features named in compress_shani's target attribute must be present. The SSE bits are
// saved first because the second query overwrites c; a CPU lacking either leaf counts as
// unsupported.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}
#else
bool cpu_has_sha() { return false; }
#endif

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

// accel is a request: without CPU support the portable function is returned all the same.
CompressFn pick(bool accel) {
#ifdef PSX_SHA256_X86
  if (accel && cpu_has_sha()) return compress_shani;
#endif
  (void)accel;
  return compress_portable;
}

// Chosen at the first hash (static initialisers elsewhere may hash before
// this file's own would run); racing first callers store the same choice.
std::atomic<CompressFn> g_compress{nullptr};

// Relaxed ordering is enough, since the pointer refers to code and publishes no other data.
inline void compress(uint32_t state[8], const uint8_t* data, size_t blocks) {
  CompressFn fn = g_compress.load(std::memory_order_relaxed);
  if (!fn) {
    fn = pick(true);
    g_compress.store(fn, std::memory_order_relaxed);
  }
  fn(state, data, blocks);
}

}  // namespace

extern "C" {

// Returns 1 only if the accelerated function is now in use, so enabling can still give 0. Both
// functions share one state layout, so a hash already under way may continue after a switch.
int psx_sha256_use_accel(int enable) {
  CompressFn fn = pick(enable != 0);
  g_compress.store(fn);
  return fn != compress_portable;
}

void psx_sha256_init(PsxSha256Ctx* ctx) {
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ctx->total = 0;
  ctx->block_len = 0;
}

// Between calls block_len stays below 64. With 10 bytes pending, an update of 100 takes 54 to fill
// and compress the block, then keeps 46. A zero length returns before data is touched.
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, size_t length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->total += length;
  if (ctx->block_len > 0) {
    size_t take = 64 - ctx->block_len;
    if (take > length) take = length;
    std::memcpy(ctx->block + ctx->block_len, p, take);
    ctx->block_len += take;
    p += take;
    length -= take;
    if (ctx->block_len < 64) return;
    compress(ctx->state, ctx->block, 1);
    ctx->block_len = 0;
  }
  if (length >= 64) {
    // Whole blocks are hashed straight from the caller's memory: 200 bytes give three blocks, and
    // 8 remain for the buffer.
    compress(ctx->state, p, length / 64);
    p += length & ~size_t(63);
    length &= 63;
  }
  if (length > 0) {
    std::memcpy(ctx->block, p, length);
    ctx->block_len = length;
  }
}

// Padding is written directly into the block, not through update, so total still counts message
// bytes only. The context needs a new init before another message.
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]) {
  const uint64_t bits = ctx->total * 8;
  size_t n = size_t(ctx->block_len);
  ctx->block[n++] = 0x80;
  // The length field needs the last 8 bytes. A 55-byte remainder gives n = 56 and fits in one
  // block; 56 bytes give n = 57 and need a second.
  if (n > 56) {
    std::memset(ctx->block + n, 0, 64 - n);
    compress(ctx->state, ctx->block, 1);
    n = 0;
  }
  std::memset(ctx->block + n, 0, 56 - n);
  // The bit count is stored with its highest byte first, as SHA-256 requires.
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = uint8_t(bits >> (56 - 8 * i));
  compress(ctx->state, ctx->block, 1);
  ctx->block_len = 0;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(ctx->state[i] >> 24);
    out[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
    out[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
    out[4 * i + 3] = uint8_t(ctx->state[i]);
  }
}

void psx_sha256_compute(const void* data, size_t length, uint8_t out[32]) {
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  psx_sha256_update(&ctx, data, length);
  psx_sha256_final(&ctx, out);
}

}  // extern "C"
