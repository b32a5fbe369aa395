/*
 * Holds the launcher's SHA-1, SHA-256 and CRC-32 functions against fixed vectors, the sha1sum and
 * sha256sum programs, and zlib's own crc32. Two helpers turn a raw digest into hex so that results
 * compare as text: the SHA-1 one goes through the launcher's hex routine, the SHA-256 one formats
 * the bytes here. The comparison with the system programs is skipped when either is not installed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "launcher/model/crc32.h"
#include "launcher/model/sha1.h"
#include "launcher/model/sha256.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::Bytes;

std::string sha1_text(const void* data, size_t size) {
  uint8_t d[20];
  vantleui_sha1_compute(data, size, d);
  char text[41];
  // Filled with a non-zero byte so that a missing terminator cannot be hidden by a zero already
  // there; 41 is 40 digits and the NUL.
  std::memset(text, 'x', sizeof text);
  vantleui_sha1_hex(d, text);
  return text;
}

std::string sha256_text(const void* data, size_t size) {
  uint8_t d[32];
  vantleui_sha256_compute(data, size, d);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

TEST(LauncherChecksums, FipsVectors) {
  struct Case {
    std::string input;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha1_text(c.input.data(), c.input.size()), c.sha1);
    EXPECT_EQ(sha256_text(c.input.data(), c.input.size()), c.sha256);
  }
}

TEST(LauncherChecksums, PaddingBoundariesMatchTheSystemTools) {
  if (!tw_test::have_program("sha1sum") || !tw_test::have_program("sha256sum")) GTEST_SKIP() << "coreutils missing";
  tw_test::TempDir dir;
  // The lengths sit around the 64-byte block: 55 bytes plus the 0x80 byte and the 8-byte length
  // fill one block exactly, 56 need a second, and 119 and 120 repeat that one block later.
  for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(119),
                     size_t(120), size_t(128), size_t(4097)}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    // 131 is odd, so the pattern repeats only after 256 bytes and a block taken twice or out of
    // order changes the digest.
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 131 + 7);
    const auto file = dir / ("in" + std::to_string(len));
    tw_test::write_file(file, data);
    std::string out1, out256;
    ASSERT_EQ(tw_test::run_program({"sha1sum", file.string()}, &out1), 0);
    ASSERT_EQ(tw_test::run_program({"sha256sum", file.string()}, &out256), 0);
    EXPECT_EQ(sha1_text(data.data(), len), out1.substr(0, 40));
    EXPECT_EQ(sha256_text(data.data(), len), out256.substr(0, 64));
  }
}

TEST(LauncherChecksums, Crc32IsTheZlibChecksum) {
  EXPECT_EQ(vantleui_crc32_compute(nullptr, 0), 0u);
  EXPECT_EQ(vantleui_crc32_compute("", 0), 0u);
  EXPECT_EQ(vantleui_crc32_compute("123456789", 9), 0xCBF43926u);
  Bytes data(100003);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 7));
  for (size_t len : {size_t(1), size_t(15), size_t(64), size_t(4096), data.size()}) {
    EXPECT_EQ(vantleui_crc32_compute(data.data(), len), uint32_t(crc32(0, data.data(), uInt(len)))) << len;
  }
}

TEST(LauncherChecksums, Sha1TextIsFortyLowercaseDigits) {
  uint8_t d[20];
  // From index 16 the sum passes 0xFF and wraps to 0x00, so bytes with a leading zero digit are
  // covered too.
  for (int i = 0; i < 20; ++i) d[i] = uint8_t(0xF0 + i);
  char text[41];
  std::memset(text, 'Z', sizeof text);
  vantleui_sha1_hex(d, text);
  EXPECT_STREQ(text, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
}

}  // namespace
