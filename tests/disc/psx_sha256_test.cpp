/*
 * Checks the SHA-256 functions, both in one call and as init, update and final. Results are
 * compared with published example digests, with Python's hashlib over many lengths, and with each
 * other when a message is fed in pieces. The whole suite runs once per compression path; the path
 * is a global switch set before each test.
 */
#include "disc/psx_sha256.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

std::string hex(const uint8_t d[32]) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string digest(const std::vector<uint8_t>& v) {
  uint8_t out[32];
  psx_sha256_compute(v.data(), v.size(), out);
  return hex(out);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Deterministic test message; the Python reference builds the same bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + (i >> 8) * 7 + 11) & 0xff);
  return v;
}

// Both compression paths must give the same answers; the portable one runs
// everywhere, the accelerated one where the processor has it.
class Sha256Paths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The call returns whether acceleration is really in effect. Without the skip, a processor
    // lacking the instructions would run the portable path twice and report it as accelerated.
    const bool active = psx_sha256_use_accel(GetParam()) != 0;
    if (GetParam() && !active) GTEST_SKIP() << "processor has no SHA instructions";
  }
  // The switch outlasts the test, so acceleration is requested again for whatever runs next.
  void TearDown() override { psx_sha256_use_accel(1); }
};

TEST_P(Sha256Paths, FipsExamples) {
  struct Case {
    std::vector<uint8_t> msg;
    const char* want;
  };
  // The 56-byte message needs a second block: with the marker byte and the 8-byte length it comes
  // to 65 bytes.
  const std::vector<Case> cases = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {bytes_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
                "tnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest(c.msg), c.want) << "length " << c.msg.size();
}

TEST_P(Sha256Paths, AgreesWithPythonHashlib) {
  if (!tw_test::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::vector<size_t> lengths;
  // Lengths 0 to 130 cross every padding and block boundary of the first two blocks.
  for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (size_t n : {191, 192, 193, 1000, 4095, 4096, 65537, 131075}) lengths.push_back(n);
  std::string list;
  for (size_t n : lengths) list += std::to_string(n) + ",";
  // The formula has to stay identical to pattern(), or the digests differ for reasons unrelated to
  // the hash. One line is printed per length, in list order.
  const std::string script =
      "import hashlib\n"
      "for n in [" + list + "]:\n"
      "    b = bytes(((i*131 + (i>>8)*7 + 11) & 0xff) for i in range(n))\n"
      "    print(hashlib.sha256(b).hexdigest())\n";
  std::string out;
  ASSERT_EQ(tw_test::run_program({"python3", "-c", script}, &out), 0) << out;
  std::istringstream in(out);
  for (size_t n : lengths) {
    std::string want;
    ASSERT_TRUE(std::getline(in, want)) << "python gave too few lines";
    EXPECT_EQ(digest(pattern(n)), want) << "length " << n;
  }
}

// Every split point of the first blocks, and the piece sizes around the
// padding boundary, must give the one-call digest.
TEST_P(Sha256Paths, SplitUpdatesMatchOneCall) {
  const auto msg = pattern(300);
  const std::string whole = digest(msg);
  for (size_t split = 0; split <= 200; ++split) {
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, msg.data(), split);
    // An empty update in mid-message must change nothing.
    psx_sha256_update(&ctx, msg.data() + split, 0);
    psx_sha256_update(&ctx, msg.data() + split, msg.size() - split);
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    ASSERT_EQ(hex(out), whole) << "split at " << split;
  }
  // 55 bytes is the most that fits in one block with its padding. Pieces of 127 split the message
  // into 127, 127 and 46.
  for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 129}) {
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (size_t at = 0; at < msg.size(); at += piece)
      psx_sha256_update(&ctx, msg.data() + at, std::min(piece, msg.size() - at));
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    EXPECT_EQ(hex(out), whole) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Paths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Accelerated") : std::string("Portable"); });

}  // namespace
