/*
 * Checks the CRC-32 routines against zlib, which serves as the reference, and against a few fixed
 * values. Seeded random buffers keep a failure repeatable. The one-call form returns the finished
 * CRC, while the update forms take and return the raw register, so their results are inverted
 * before they are compared with a finished CRC. Further cases split a buffer in two, compute from
 * several threads at once, and join the CRCs of two parts.
 */
#include "core/util/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t zlib_crc(const uint8_t* p, size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed large buffers in pieces.
  while (n) {
    // The cast to uInt would cut a length of 4 GiB or more; pieces of 1 GiB fit, and c carries the
    // CRC from piece to piece.
    const uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(c);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute("", 0), 0u);
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
  EXPECT_EQ(crc32_update(0xFFFFFFFFu, "123456789", 9), ~0xCBF43926u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32_compute(fox.data(), fox.size()), 0x414FA339u);
}

// Lengths around every path boundary (tail bytes, 8-byte blocks, the 16-,
// 64- and 128-byte edges of the folding path, the 256-byte start and the
// 128-byte blocks of its 256-bit form), at every start alignment.
TEST(Crc32, MatchesZlibAcrossLengthsAndAlignments) {
  // The 64 spare bytes leave room for the largest offset: 15 + 8192 stays inside the buffer.
  const std::vector<uint8_t> buf = random_bytes(8192 + 64, 1);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {383u, 384u, 400u, 511u, 512u, 513u, 1023u, 4096u, 4111u, 8191u, 8192u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t off = 0; off < 16; off++) {
      const uint8_t* p = buf.data() + off;
      const uint32_t want = zlib_crc(p, n);
      ASSERT_EQ(crc32_compute(p, n), want) << "len " << n << " offset " << off;
      ASSERT_EQ(~crc32_update_tables(0xFFFFFFFFu, p, n), want) << "tables, len " << n;
    }
  }
  const std::vector<uint8_t> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(crc32_compute(zeros.data(), zeros.size()), zlib_crc(zeros.data(), zeros.size()));
  EXPECT_EQ(crc32_compute(ones.data(), ones.size()), zlib_crc(ones.data(), ones.size()));
}

TEST(Crc32, LargeBufferMatchesZlib) {
  const std::vector<uint8_t> ram = random_bytes(2u << 20, 2);
  EXPECT_EQ(crc32_compute(ram.data(), ram.size()), zlib_crc(ram.data(), ram.size()));
  EXPECT_EQ(~crc32_update_tables(0xFFFFFFFFu, ram.data(), ram.size()), zlib_crc(ram.data(), ram.size()));
}

TEST(Crc32, ChainedUpdatesEqualOneCallAtEverySplit) {
  const std::vector<uint8_t> buf = random_bytes(700, 3);
  for (size_t total : {15u, 64u, 200u, 700u}) {
    const uint32_t whole = crc32_update(0x12345678u, buf.data(), total);
    // Cuts at 0 and at total make one part empty, and an empty part must hand the register back
    // unchanged.
    for (size_t cut = 0; cut <= total; cut++) {
      const uint32_t a = crc32_update(0x12345678u, buf.data(), cut);
      ASSERT_EQ(crc32_update(a, buf.data() + cut, total - cut), whole) << total << " split at " << cut;
    }
  }
}

TEST(Crc32, ConcurrentFirstUseGivesTheSameResults) {
  const std::vector<uint8_t> buf = random_bytes(1 << 16, 4);
  const uint32_t want = zlib_crc(buf.data(), buf.size());
  // Sized before the threads start, so each thread writes an element of its own and needs no lock;
  // the values are read after the joins.
  std::vector<uint32_t> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); t++)
    threads.emplace_back([&, t] { got[t] = crc32_compute(buf.data(), buf.size()); });
  for (auto& th : threads) th.join();
  for (uint32_t g : got) EXPECT_EQ(g, want);
}

// The register after n zero bytes, and a whole's CRC joined from its parts'
// CRCs, for registers and lengths around the smallest shift and a page.
TEST(Crc32, ShiftEqualsReadingZerosAndJoinsParts) {
  const std::vector<uint8_t> zeros(9000, 0), buf = random_bytes(9000, 5);
  for (uint64_t n : {4u, 5u, 7u, 8u, 63u, 64u, 1000u, 4095u, 4096u, 4097u, 8192u}) {
    const uint32_t key = crc32_shift_key(n);
    for (uint32_t reg : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
      ASSERT_EQ(crc32_shift(reg, key), crc32_update(reg, zeros.data(), n)) << "n " << n << " reg " << reg;
    }
    const size_t a = 9000 - n;
    // The update is linear under XOR: the first part's register moved over n zero bytes, XORed
    // with the second part's register started from 0, is the whole's register. For n = 4096 the
    // parts are 4904 and 4096 bytes.
    const uint32_t joined =
        crc32_shift(crc32_update(0xFFFFFFFFu, buf.data(), a), key) ^ crc32_update(0, buf.data() + a, n);
    EXPECT_EQ(~joined, zlib_crc(buf.data(), buf.size())) << "n " << n;
  }
}

}  // namespace
