// SHA-1 (FIPS 180-4) over a whole buffer. No state: the compute function
// runs the block function over the input and pads the final one or two
// blocks (0x80, zeros, the bit length big-endian).
#include "launcher/model/sha1.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t load_be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

extern "C" {

void sha1_block(uint32_t state[5], const uint8_t block[64]) {
  // The message schedule is kept as a 16-word ring: the block stays in the
  // cache-hot registers and stack slots of one 64-byte window.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  auto next = [&w](int i) {
    const uint32_t v = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = v;
    return v;
  };
  auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
    const uint32_t t = rol(a, 5) + f + e + k + wi;
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  };
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), 0x5A827999u, w[i]);
  for (int i = 16; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999u, next(i));
  for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1u, next(i));
  for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, next(i));
  for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6u, next(i));
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void vantleui_sha1_compute(const void* data, size_t size, uint8_t out[20]) {
  uint32_t st[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (!p) size = 0;
  size_t left = size;
  while (left >= 64) {
    sha1_block(st, p);
    p += 64;
    left -= 64;
  }
  uint8_t tail[128] = {};
  if (left) std::memcpy(tail, p, left);
  tail[left] = 0x80;
  const size_t tail_len = left + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t(size) * 8u;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
  sha1_block(st, tail);
  if (tail_len == 128) sha1_block(st, tail + 64);
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(st[i] >> 24);
    out[4 * i + 1] = uint8_t(st[i] >> 16);
    out[4 * i + 2] = uint8_t(st[i] >> 8);
    out[4 * i + 3] = uint8_t(st[i]);
  }
}

void vantleui_sha1_hex(const uint8_t digest[20], char text[41]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  text[40] = '\0';
}

}  // extern "C"
