// WebSocket frames, the handshake accept key and the two hashes, over a
// local socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/lobby/vnet_ws.h"

namespace {

// Gives two lowercase digits per byte, high half first, to match the way the expected hashes are
// written: 0xA9 becomes "a9".
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Two connected local stream sockets. The code under test works on end a while the test plays the
// remote peer on b. An end holding -1 is not closed by the destructor.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // Collects what has already arrived at b and returns without blocking once the socket is empty.
  // Data written to a local socket pair is readable as soon as the write returns, so nothing is
  // missed.
  std::vector<uint8_t> drain() const {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

TEST(VnetHash, FipsVectors) {
  struct Case {
    const char* text;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    uint8_t d1[20], d2[32], d3[32];
    vnet_sha1(c.text, strlen(c.text), d1);
    vnet_sha256_compute(c.text, strlen(c.text), d2);
    VnetSha256Ctx ctx;
    vnet_sha256_init(&ctx);
    // Feeding one byte at a time checks that the running context gives the same hash as the single
    // call. For the empty text the loop does not run, which covers finishing without an update.
    for (const char* p = c.text; *p; ++p) vnet_sha256_update(&ctx, p, 1);
    vnet_sha256_final(&ctx, d3);
    EXPECT_EQ(hex(d1, 20), c.sha1) << c.text;
    EXPECT_EQ(hex(d2, 32), c.sha256) << c.text;
    EXPECT_EQ(hex(d3, 32), c.sha256) << c.text;
  }
}

TEST(VnetWs, AcceptKeyOfTheRfcSample) {
  // A SHA-1 hash has 20 bytes, which Base64 turns into 28 characters; the last place is for the
  // NUL.
  char out[29];
  ASSERT_EQ(vnet_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(vnet_ws_accept_key(nullptr, out), -1);
  EXPECT_EQ(vnet_ws_accept_key("x", nullptr), -1);
  std::string long_key(128 - 36, 'k');  // key + GUID = 128 characters
  EXPECT_EQ(vnet_ws_accept_key(long_key.c_str(), out), -1);
  // One character fewer makes 91 + 36 = 127, the longest combined length accepted.
  long_key.pop_back();
  EXPECT_EQ(vnet_ws_accept_key(long_key.c_str(), out), 0);
}

TEST(VnetWs, HeaderSizesAndTheLengthLimit) {
  // Up to 125 bytes the length fits in the two-byte header, from 126 to 65535 it needs two more
  // bytes, and a mask adds four: 126 bytes masked gives 2 + 2 + 4 = 8. A length of 65536 would
  // need the 64-bit form and is refused.
  struct Case {
    size_t len;
    int masked;
    long header;  // -1: refused
  } cases[] = {{125, 0, 2},   {125, 1, 6},    {126, 0, 4},     {126, 1, 8},
               {65535, 0, 4}, {65535, 1, 8},  {65536, 0, -1},  {65536, 1, -1}};
  for (const Case& c : cases) {
    SocketPair sp;
    // The same thread writes and then reads, so the kernel has to hold the whole frame in between.
    // The larger buffers make room for the 65535-byte case.
    int big = 1 << 20;
    setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::string text(c.len, 'x');
    int r = vnet_ws_write_text(sp.a, text.c_str(), c.masked);
    std::vector<uint8_t> got = sp.drain();
    if (c.header < 0) {
      EXPECT_EQ(r, -1) << c.len;
      // The refusal has to come before the first byte is sent, or the stream would be left with a
      // partial frame.
      EXPECT_TRUE(got.empty()) << c.len;
      continue;
    }
    ASSERT_EQ(r, 0) << c.len;
    ASSERT_EQ(got.size(), c.len + c.header) << c.len << " masked " << c.masked;
    // 0x81 is the final-fragment bit together with the text opcode. The top bit of the next byte
    // says whether a mask follows.
    EXPECT_EQ(got[0], 0x81);
    EXPECT_EQ((got[1] & 0x80) != 0, c.masked != 0);
    // The payload unmasks to the text.
    const uint8_t* key = c.masked ? &got[c.header - 4] : nullptr;
    bool same = true;
    // The mask is the last four bytes of the header and repeats over the payload, so byte 5 uses
    // key byte 1. An unmasked frame is XORed with 0, which changes nothing.
    for (size_t i = 0; i < c.len; ++i) same &= (got[c.header + i] ^ (key ? key[i & 3] : 0)) == 'x';
    EXPECT_TRUE(same) << c.len;
  }
  EXPECT_EQ(vnet_ws_write_text(-1, nullptr, 1), -1);
}

TEST(VnetWs, EveryFrameGetsAFreshMask) {
  SocketPair sp;
  std::set<std::string> keys;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(vnet_ws_write_text(sp.a, "{}", 1), 0);
    std::vector<uint8_t> f = sp.drain();
    // Two header bytes, four mask bytes and the two characters of "{}"; the mask is therefore at
    // offsets 2 to 5.
    ASSERT_EQ(f.size(), 8u);
    keys.insert(std::string(f.begin() + 2, f.begin() + 6));
  }
  // Accepts 31 or 32 different masks, so one chance repeat among random values does not fail the
  // test.
  EXPECT_GT(keys.size(), 30u);
}

TEST(VnetWs, ReadSkipsPingsAndReportsClose) {
  SocketPair sp;
  // A masked ping with a payload, then a text frame, then a close.
  const uint8_t frames[] = {0x89, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3,  // ping
                            0x81, 0x02, 'h', 'i',                               // text
                            0x88, 0x00};                                        // close
  ASSERT_EQ(write(sp.b, frames, sizeof frames), static_cast<ssize_t>(sizeof frames));
  char buf[16];
  int closed = 0;
  // A ping yields 0, meaning no text yet. Its payload must be consumed as well, or the next read
  // would start in the middle of the frame.
  EXPECT_EQ(vnet_ws_read_text(sp.a, buf, sizeof buf, &closed), 0);
  EXPECT_EQ(vnet_ws_read_text(sp.a, buf, sizeof buf, &closed), 2);
  EXPECT_STREQ(buf, "hi");
  EXPECT_EQ(closed, 0);
  // A close frame also returns -1, so the closed flag is what tells an ended connection from a
  // refused frame.
  EXPECT_EQ(vnet_ws_read_text(sp.a, buf, sizeof buf, &closed), -1);
  EXPECT_EQ(closed, 1);
}

// The capacity has to include the terminating NUL: three characters fit in a buffer of 4 and are
// refused in one of 3.
TEST(VnetWs, ReadRefusesWhatItCannotHold) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t cap;
    int result;
  } cases[] = {
      {{0x81, 0x03, 'a', 'b', 'c'}, 4, 3},          // fits with its NUL
      {{0x81, 0x03, 'a', 'b', 'c'}, 3, -1},         // one short
      {{0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0, 1}, 64, -1},  // 64-bit length
      {{0x82, 0x01, 'x'}, 64, -1},                  // binary
      {{0x81, 0x7E, 0x00, 0x02, 'o', 'k'}, 64, 2},  // 16-bit length
  };
  for (const Case& c : cases) {
    SocketPair sp;
    ASSERT_EQ(write(sp.b, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    std::vector<char> buf(c.cap);
    EXPECT_EQ(vnet_ws_read_text(sp.a, buf.data(), buf.size(), nullptr), c.result);
  }
  SocketPair sp;
  close(sp.b);
  // Marks the end as already closed, so the destructor does not close the same descriptor number a
  // second time.
  sp.b = -1;
  int closed = 0;
  char buf[8];
  // End of stream without a close frame is reported just like a proper close.
  EXPECT_EQ(vnet_ws_read_text(sp.a, buf, sizeof buf, &closed), -1);
  EXPECT_EQ(closed, 1);
}

TEST(VnetWs, AFrameIsNeverHalfSent) {
  // A peer that stops reading: the writer gives up after about a second and
  // says so, rather than leaving part of a frame behind silently.
  SocketPair sp;
  int small = 4096;
  // With a small send buffer and nobody reading from b, a 65,000-byte frame soon has nowhere to
  // go.
  setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string text(65000, 'y');
  int fails = 0;
  // The kernel may still take some frames whole, so up to eight are tried. The loop stops at the
  // first failure, since the stream cannot be used for another frame after that.
  for (int i = 0; i < 8 && fails == 0; ++i) fails += vnet_ws_write_text(sp.a, text.c_str(), 1) != 0;
  EXPECT_EQ(fails, 1);
}

}  // namespace
