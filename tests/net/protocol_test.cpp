// Peer wire protocol: every kind survives a round trip at its limits, and
// every malformed, foreign or corrupt datagram is refused without a read
// outside it (each case sits in an exactly sized heap buffer, so the address
// sanitizer catches an over-read).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/protocol/vnet_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
// All four bytes differ, so a swapped or dropped byte in the session id shows up when the round
// trip compares it after decoding.
constexpr uint32_t kSid = 0xA1B2C3D4u;

// The top byte is widened before its shift because a plain uint8_t promotes to int, and a value of
// 0x80 or more shifted by 24 would not fit in a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Recomputes the checksum over everything but the last four bytes and stores it there, low byte
// first. Called after a field has been altered, so that a refusal comes from the altered field and
// not from a stale checksum. The datagram must hold at least four bytes, or size() - 4 wraps
// around.
void refix_checksum(Bytes& d) {
  uint32_t c = vnet_checksum(d.data(), d.size() - 4);
  for (int i = 0; i < 4; i++) d[d.size() - 4 + i] = uint8_t(c >> (8 * i));
}

// Fills the payload with a rising pattern from fill, wrapping at 256, and leaves the rest of the
// frame zero. len must stay within the payload array; callers pass at most 32 and raise the length
// field by hand when they need 33.
VNetInputFrame frame(uint32_t tick, uint16_t len, uint8_t fill) {
  VNetInputFrame f{};
  f.tick = tick;
  f.length = len;
  for (int i = 0; i < len; i++) f.payload[i] = uint8_t(fill + i);
  // This mark does not simply come back from the wire: the empty frame below goes in with valid 1
  // and is expected to decode with valid 0.
  f.valid = 1;
  return f;
}

// One table row: encode gets a buffer and its capacity and returns the datagram size, length is
// the exact size expected with the four checksum bytes included, and check inspects the decoded
// message.
struct RoundTrip {
  const char* name;
  std::function<int(uint8_t*, size_t)> encode;
  int length;
  std::function<void(const VNetMsg&)> check;
};

// The largest INPUT allowed: 21 frames of 32 bytes on ticks 1000 to 1020. Frame i starts its
// payload at 7 * i, so frame 1 begins with 7 and frame 2 with 14, and two frames swapped or
// decoded from the wrong offset would not compare equal.
std::vector<VNetInputFrame> full_frames() {
  std::vector<VNetInputFrame> v;
  for (int i = 0; i < 21; i++) v.push_back(frame(1000 + i, 32, uint8_t(i * 7)));
  return v;
}

// The largest seal batch. Buttons count down from 0xFFFF while the sticks move away from 0x80 and
// 0x7F, so the values sit at the sign boundary of a byte. The two flags follow different cycles,
// every second and every third row, so exchanging them is noticed at row 0, which holds 0 and 1.
std::vector<VNetSealRow> rows24() {
  std::vector<VNetSealRow> v;
  for (int i = 0; i < 24; i++)
    v.push_back({uint16_t(0xFFFF - i), uint8_t(0x80 + i), uint8_t(0x7F - i), uint8_t(i & 1), uint8_t(i % 3 == 0), 1});
  return v;
}

// Each row is encoded into a full-size buffer, checked for length, magic and trailing checksum,
// copied into a buffer of exactly its size, decoded, and only then handed to its own field checks.
TEST(VNetProtocol, EveryKindRoundTripsAtItsLimits) {
  // Static storage lets the lambdas in the table use these values without capturing them. The 1500
  // characters exceed both text limits met below, 1023 for MODSET and 95 for MODSET_ACK.
  static const auto frames21 = full_frames();
  static const auto rows = rows24();
  static const std::string long_text(1500, 'm');
  // A chunk of the largest size accepted. The pattern runs 5, 36, 67 and so on, and repeats only
  // after 256 bytes because 31 is odd, so data shifted by a few bytes would fail the memcmp.
  static const std::vector<uint8_t> chunk = [] {
    std::vector<uint8_t> c(1120);
    for (size_t i = 0; i < c.size(); i++) c[i] = uint8_t(i * 31 + 5);
    return c;
  }();
  // Expected sizes are written as sums where the body varies. An INPUT is 18 bytes of header, 6
  // plus the payload length for each frame, and 4 of checksum: 28 for one empty frame, 18 + 21 *
  // 38 + 4 = 820 for the full one. Arguments within a row mostly differ from each other so that
  // two exchanged fields are caught.
  const std::vector<RoundTrip> table = {
      {"HELLO", [](uint8_t* b, size_t c) { return vnet_proto_encode_hello(b, c, kVNetMagic, kSid, 1, 8, 20); }, 18,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.sender_seat, 1);
         EXPECT_EQ(m.seat_count, 8);
         EXPECT_EQ(m.delay, 20);
       }},
      {"READY", [](uint8_t* b, size_t c) { return vnet_proto_encode_ready(b, c, kVNetMagic, kSid, 7); }, 18,
       [](const VNetMsg& m) { EXPECT_EQ(m.sender_seat, 7); }},
      {"START", [](uint8_t* b, size_t c) { return vnet_proto_encode_start(b, c, kVNetMagic, kSid, 0xFFFFFFFFu); },
       18,
       [](const VNetMsg& m) {
         // With all 32 bits set, a tick cut to fewer bits on the way would not compare equal.
         EXPECT_EQ(m.start_tick, 0xFFFFFFFFu);
         EXPECT_EQ(m.sender_seat, 0);  // byte 10 starts the tick here
       }},
      {"INPUT one empty frame",
       [](uint8_t* b, size_t c) {
         // A frame without payload is still a legal frame and costs its six header bytes; it is a
         // count of zero frames that the encoder refuses.
         VNetInputFrame f = frame(42, 0, 0);
         return vnet_proto_encode_input(b, c, kVNetMagic, kSid, 2, 0xBEEF, 41, &f, 1);
       },
       18 + 6 + 4,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.sender_seat, 2);
         EXPECT_EQ(m.frame_count, 1);
         EXPECT_EQ(m.resync_epoch, 0xBEEF);
         EXPECT_EQ(m.ack_tick, 41u);
         EXPECT_EQ(m.frames[0].tick, 42u);
         EXPECT_EQ(m.frames[0].length, 0);
         EXPECT_EQ(m.frames[0].valid, 0);
       }},
      {"INPUT 21 full frames",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_input(b, c, kVNetMagic, kSid, 1, 3, 999, frames21.data(), 21);
       },
       18 + 21 * 38 + 4,
       [](const VNetMsg& m) {
         // A wrong count has to end this check before the loop, which would otherwise compare
         // frames the decoder did not fill for this datagram. The assertion leaves only the
         // lambda, so the remaining rows of the table still run.
         ASSERT_EQ(m.frame_count, 21);
         for (int i = 0; i < 21; i++) {
           EXPECT_EQ(m.frames[i].tick, frames21[i].tick);
           EXPECT_EQ(m.frames[i].length, 32);
           EXPECT_EQ(0, memcmp(m.frames[i].payload, frames21[i].payload, 32)) << i;
         }
       }},
      {"DELAY_SYNC",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_delay_sync(b, c, kVNetMagic, kSid, 20, 114); }, 22,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.delay, 20);
         EXPECT_EQ(m.commit_tick, 114u);
       }},
      {"INPUT_CONFIRM",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_input_confirm(b, c, kVNetMagic, kSid, 1, 0x1234, 77, 0xDEADBEEF);
       },
       26,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.resync_epoch, 0x1234);
         EXPECT_EQ(m.confirm_tick, 77u);
         EXPECT_EQ(m.confirm_hash, 0xDEADBEEFu);
       }},
      {"BYE", [](uint8_t* b, size_t c) { return vnet_proto_encode_bye(b, c, kVNetMagic, kSid, 3); }, 18,
       [](const VNetMsg& m) { EXPECT_EQ(m.sender_seat, 3); }},
      {"STATE_BEGIN",
       [](uint8_t* b, size_t c) {
         // The size is 2^23, which needs the third byte of the field, and the transfer id and
         // checksum use their top byte, so a field written too narrow would lose part of its
         // value.
         return vnet_proto_encode_state_begin(b, c, kVNetMagic, kSid, 0, 5, 9, 0x40000001, 8388608, 0xCAFEF00D);
       },
       30,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.state_kind, 5);
         EXPECT_EQ(m.slot, 9);
         EXPECT_EQ(m.transfer_id, 0x40000001u);
         EXPECT_EQ(m.size, 8388608u);
         EXPECT_EQ(m.checksum, 0xCAFEF00Du);
       }},
      {"STATE_CHUNK 1120",
       [](uint8_t* b, size_t c) {
         // The offset counts bytes, not chunks: 1120 * 5 = 5600 is where the sixth full chunk
         // starts. The datagram takes 26 bytes ahead of the data and 4 after it, 1150 in all.
         return vnet_proto_encode_state_chunk(b, c, kVNetMagic, kSid, 1, 7, 1120 * 5, chunk.data(), 1120);
       },
       30 + 1120,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.transfer_id, 7u);
         EXPECT_EQ(m.offset, 5600u);
         // The memcmp reads 1120 bytes from the decoded chunk, so a shorter length must stop the
         // check first.
         ASSERT_EQ(m.chunk_length, 1120);
         EXPECT_EQ(0, memcmp(m.chunk, chunk.data(), 1120));
       }},
      {"STATE_ACK",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_state_ack(b, c, kVNetMagic, kSid, 1, 7, 65536); }, 26,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.transfer_id, 7u);
         EXPECT_EQ(m.acked_bytes, 65536u);
       }},
      {"STATE_PROBE",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_state_probe(b, c, kVNetMagic, kSid, 1, 4, 2, 100, 5); },
       26,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.probe_kind, 4);
         EXPECT_EQ(m.slot, 2);
         EXPECT_EQ(m.size, 100u);
         EXPECT_EQ(m.probe_value, 5u);
       }},
      {"STATE_PROBE_REPLY",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_state_probe_reply(b, c, kVNetMagic, kSid, 1, 3, 2, 1, 100, 5);
       },
       26,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.probe_kind, 3);
         EXPECT_EQ(m.probe_match, 1);
         EXPECT_EQ(m.probe_value, 5u);
       }},
      {"SIO_MULTI_XFER",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_sio_multi_xfer(b, c, kVNetMagic, kSid, 1, 0x42, 0x01020304, 0xAAAA, 0x5555);
       },
       24,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.sio_tag, 0x42);
         // Four different bytes reveal a wrong byte order, and the two halves that follow are
         // bitwise opposites, so exchanging them fails as well.
         EXPECT_EQ(m.sio_value, 0x01020304u);
         EXPECT_EQ(m.sio_half0, 0xAAAA);
         EXPECT_EQ(m.sio_half1, 0x5555);
       }},
      {"RB_SYNC",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_rb_sync(b, c, kVNetMagic, kSid, 1, 9, 10, 11, 12, 1, 3, 0x80); },
       34,
       [](const VNetMsg& m) {
         // The epoch and the three values are 9, 10, 11 and 12, so a shift by one field changes
         // every one of them.
         EXPECT_EQ(m.rb_epoch, 9u);
         EXPECT_EQ(m.rb_values[0], 10u);
         EXPECT_EQ(m.rb_values[1], 11u);
         EXPECT_EQ(m.rb_values[2], 12u);
         EXPECT_EQ(m.rb_seat, 1);
         EXPECT_EQ(m.rb_op, 3);
         EXPECT_EQ(m.rb_flags, 0x80);
       }},
      {"RB_SEAL_ROWS 24",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_rb_seal_rows(b, c, kVNetMagic, kSid, 0, 5, 100, 124, 1, 3, rows.data(), 24);
       },
       202,
       [](const VNetMsg& m) {
         // The loop below indexes 24 decoded rows, so the count has to be right before any of them
         // is read.
         ASSERT_EQ(m.rb_row_count, 24);
         EXPECT_EQ(m.rb_epoch, 5u);
         EXPECT_EQ(m.rb_base_tick, 100u);
         EXPECT_EQ(m.rb_target_tick, 124u);
         EXPECT_EQ(m.rb_seat, 1);
         EXPECT_EQ(m.rb_first_row, 3u);
         for (int i = 0; i < 24; i++) {
           EXPECT_EQ(m.rb_rows[i].buttons, rows[i].buttons);
           EXPECT_EQ(m.rb_rows[i].stick_x, rows[i].stick_x);
           EXPECT_EQ(m.rb_rows[i].stick_y, rows[i].stick_y);
           EXPECT_EQ(m.rb_rows[i].analog, rows[i].analog);
           EXPECT_EQ(m.rb_rows[i].invented, rows[i].invented);
           EXPECT_EQ(m.rb_rows[i].present, rows[i].present);
         }
       }},
      {"RB_BASELINE",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_rb_baseline(b, c, kVNetMagic, kSid, 1, 2, 3, 4, 1, 6, 7); },
       40,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.rb_epoch, 2u);
         EXPECT_EQ(m.rb_load_tick, 3u);
         EXPECT_EQ(m.rb_digest, 4u);
         EXPECT_EQ(m.rb_ready, 1u);
         EXPECT_EQ(m.rb_digest2, 6u);
         EXPECT_EQ(m.rb_digest3, 7u);
       }},
      {"RB_POST",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_rb_post(b, c, kVNetMagic, kSid, 1, 2, 3, 4, 5, 1); }, 32,
       [](const VNetMsg& m) {
         // The flag is the last argument of the encoder although it is checked first here; the
         // digests 4 and 5 differ so that their order is covered too.
         EXPECT_EQ(m.rb_post_flag, 1);
         EXPECT_EQ(m.rb_epoch, 2u);
         EXPECT_EQ(m.rb_target_tick, 3u);
         EXPECT_EQ(m.rb_digest, 4u);
         EXPECT_EQ(m.rb_digest2, 5u);
       }},
      {"RB_FRAME_COMMIT",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_rb_frame_commit(b, c, kVNetMagic, kSid, 1, 500, 0xABCD); },
       24,
       [](const VNetMsg& m) {
         EXPECT_EQ(m.rb_tick, 500u);
         EXPECT_EQ(m.rb_value, 0xABCDu);
       }},
      {"RB_RESOLVED",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_rb_resolved(b, c, kVNetMagic, kSid, 1, 600); }, 20,
       [](const VNetMsg& m) { EXPECT_EQ(m.rb_tick, 600u); }},
      {"MODSET of 1500 characters",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_modset(b, c, kVNetMagic, kSid, 1, long_text.c_str()); },
       18 + 1023,
       [](const VNetMsg& m) {
         // Text that is too long is cut rather than refused. Building a std::string from m.text
         // reads up to the terminator, so the comparison also proves that a zero byte follows
         // right after character 1023.
         EXPECT_EQ(m.text_length, 1023);
         EXPECT_EQ(std::string(m.text), long_text.substr(0, 1023));
       }},
      {"MODSET null text",
       [](uint8_t* b, size_t c) { return vnet_proto_encode_modset(b, c, kVNetMagic, kSid, 1, nullptr); }, 18,
       [](const VNetMsg& m) {
         // A null pointer is sent as empty text: the datagram is the bare 18 bytes, and decoding
         // yields an empty string.
         EXPECT_EQ(m.text_length, 0);
         EXPECT_STREQ(m.text, "");
       }},
      {"MODSET_ACK",
       [](uint8_t* b, size_t c) {
         return vnet_proto_encode_modset_ack(b, c, kVNetMagic, kSid, 1, 1, long_text.c_str());
       },
       18 + 95,
       [](const VNetMsg& m) {
         // The acknowledgement has a smaller text limit than MODSET: the same 1500 characters are
         // cut to 95, giving 18 + 95 = 113 bytes.
         EXPECT_EQ(m.modset_result, 1);
         EXPECT_EQ(std::string(m.text), long_text.substr(0, 95));
       }},
  };
  // One message serves the whole table and still holds the previous kind when the next is decoded.
  // READY leaves sender_seat at 7 and START then expects 0, so a decoder that let old fields stand
  // would fail there.
  static VNetMsg msg;
  for (const RoundTrip& rt : table) {
    SCOPED_TRACE(rt.name);
    uint8_t buf[kVNetMaxDatagram];
    int n = rt.encode(buf, sizeof buf);
    // This has to abort the test, because n is used below as an offset and as the end of a copy; a
    // refusal of -1 would point before the buffer.
    ASSERT_EQ(n, rt.length);
    EXPECT_EQ(0, memcmp(buf, "TENV", 4));  // "VNET" as a u32, little-endian
    // The checksum covers every byte before itself, magic included, and is stored low byte first.
    EXPECT_EQ(le32(buf + n - 4), vnet_checksum(buf, size_t(n) - 4));
    Bytes exact(buf, buf + n);
    ASSERT_EQ(0, vnet_proto_decode(exact.data(), exact.size(), kVNetMagic, &msg));
    EXPECT_EQ(msg.session_id, kSid);
    rt.check(msg);
  }
}

// A refused encode becomes an empty vector instead of a bad range. The decoder refuses empty input
// too, which is why the malformed test asserts that its data is not empty: a failed encode must
// not pass for a refused datagram.
Bytes encoded(const std::function<int(uint8_t*, size_t)>& enc) {
  uint8_t buf[kVNetMaxDatagram];
  int n = enc(buf, sizeof buf);
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// Small valid INPUT datagrams to be altered afterwards. Every frame takes 6 + 4 = 10 bytes, so two
// frames give 18 + 20 + 4 = 42. count must lie between 1 and 21, or the encoder refuses and the
// result is empty.
Bytes input_with_frames(int count) {
  std::vector<VNetInputFrame> f;
  for (int i = 0; i < count; i++) f.push_back(frame(10 + i, 4, 1));
  return encoded([&](uint8_t* b, size_t c) {
    return vnet_proto_encode_input(b, c, kVNetMagic, kSid, 1, 0, 0, f.data(), count);
  });
}

// Apart from the flipped bit, each case in the table carries a checksum that matches its bytes, so
// the decoder has to reach the check on magic, kind, count or length to refuse it.
TEST(VNetProtocol, MalformedDatagramsAreRefused) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;

  {  // passes the magic and checksum steps, then is shorter than any kind
    Bytes d = {'T', 'E', 'N', 'V', 1, 0, 0, 0, 0, 0};
    uint32_t c = vnet_checksum(d.data(), 6);
    for (int i = 0; i < 4; i++) d[6 + i] = uint8_t(c >> (8 * i));
    cases.push_back({"10 bytes", d});
  }
  {
    Bytes d = input_with_frames(2);
    // Byte 11 is the frame count. The two real frames end at offset 38 and only the four checksum
    // bytes follow, so a third frame could only be read from the checksum and beyond.
    d[11] = 3;
    refix_checksum(d);
    cases.push_back({"3 frames announced, 2 present", d});
  }
  // The two values just outside the accepted range of 1 to 21.
  for (int count : {0, 22}) {
    Bytes d = input_with_frames(1);
    d[11] = uint8_t(count);
    refix_checksum(d);
    cases.push_back({count == 0 ? "0 frames" : "22 frames", d});
  }
  {
    // One frame whose length field says 33 with 33 bytes present.
    Bytes d = {'T', 'E', 'N', 'V', 4, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    // Tick 5 and length 33, both low byte first, written by hand because the encoder refuses such
    // a frame. All 33 bytes are really there, so the length limit is the only thing wrong.
    Bytes f = {5, 0, 0, 0, 33, 0};
    d.insert(d.end(), f.begin(), f.end());
    d.insert(d.end(), 33, 0xAB);
    // Room for the checksum; without it refix_checksum would overwrite the last four payload bytes
    // and the frame would be short as well.
    d.insert(d.end(), 4, 0);
    refix_checksum(d);
    cases.push_back({"frame length 33", d});
  }
  {
    uint8_t data[16] = {};
    Bytes d = encoded([&](uint8_t* b, size_t c) {
      return vnet_proto_encode_state_chunk(b, c, kVNetMagic, kSid, 1, 1, 0, data, 16);
    });
    Bytes big = d;
    // Bytes 22 and 23 hold the chunk length, low byte first: 0x0461 is 1121, one more than the
    // largest chunk.
    big[22] = 0x61;  // 1121
    big[23] = 0x04;
    refix_checksum(big);
    cases.push_back({"chunk 1121", big});
    Bytes longer = d;
    // Only 16 data bytes are present, so a 17th would be the first byte of the checksum. This
    // catches a decoder that forgets to leave the trailer out of the space available.
    longer[22] = 17;
    refix_checksum(longer);
    cases.push_back({"chunk longer than the bytes present", longer});
  }
  {
    auto rows = rows24();
    Bytes d = encoded([&](uint8_t* b, size_t c) {
      return vnet_proto_encode_rb_seal_rows(b, c, kVNetMagic, kSid, 0, 1, 2, 3, 1, 0, rows.data(), 24);
    });
    // Byte 12 is the row count, set here to one above the 24 rows that a datagram may carry.
    d[12] = 25;
    refix_checksum(d);
    cases.push_back({"25 seal rows", d});
  }
  {
    Bytes d = encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_ready(b, c, kVNetMagic, kSid, 1); });
    // READY has no body to get wrong: its length and checksum stay right, so only the kind in byte
    // 4 can cause the refusal.
    d[4] = 14;
    refix_checksum(d);
    cases.push_back({"kind 14", d});
    Bytes zero = d;
    zero[4] = 0;
    refix_checksum(zero);
    cases.push_back({"kind 0", zero});
  }
  // The encoder takes the magic as an argument, so this datagram is consistent in itself and
  // differs from an accepted one only in whose it is.
  cases.push_back({"right checksum under another magic",
                   encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_hello(b, c, 0x4F544852, kSid, 1, 2, 3); })});
  {
    Bytes d = encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_hello(b, c, kVNetMagic, kSid, 1, 2, 3); });
    // The checksum is left as it was, so it no longer matches the bytes; repairing it here would
    // defeat the case.
    d[12] ^= 0x04;
    cases.push_back({"one flipped payload bit", d});
  }
  {
    Bytes d = encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_hello(b, c, kVNetMagic, kSid, 1, 2, 3); });
    // One byte below the 18 of the smallest kinds. The checksum is written again over the last
    // four of the 17 bytes, so the length alone is wrong.
    Bytes cut(d.begin(), d.begin() + 17);
    refix_checksum(cut);
    cases.push_back({"HELLO cut to 17 bytes", cut});
  }
  {
    Bytes d = encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_modset(b, c, kVNetMagic, kSid, 1, "abc"); });
    // The text has three bytes and byte 12 now claims four, which would take in the first byte of
    // the checksum.
    d[12] = 4;
    refix_checksum(d);
    cases.push_back({"MODSET text longer than present", d});
    // The encoder cuts the 96 characters to 95, so the last one is added by hand ahead of the
    // checksum and the length raised to match. The text is then complete and breaks nothing but
    // the limit.
    Bytes ack = encoded([](uint8_t* b, size_t c) {
      return vnet_proto_encode_modset_ack(b, c, kVNetMagic, kSid, 1, 0, std::string(96, 'x').c_str());
    });
    ack[12] = 96;
    ack.insert(ack.end() - 4, 'x');  // 96 bytes really present
    refix_checksum(ack);
    cases.push_back({"MODSET_ACK text of 96", ack});
  }

  static VNetMsg msg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    Bytes exact = c.data;  // exactly sized: an over-read is caught
    exact.shrink_to_fit();
    EXPECT_EQ(-1, vnet_proto_decode(exact.data(), exact.size(), kVNetMagic, &msg));
  }
  // Null input is refused even with a plausible size, and further down a null message is refused
  // even though the datagram is valid.
  EXPECT_EQ(-1, vnet_proto_decode(nullptr, 18, kVNetMagic, &msg));
  Bytes ok = encoded([](uint8_t* b, size_t c) { return vnet_proto_encode_ready(b, c, kVNetMagic, kSid, 1); });
  EXPECT_EQ(-1, vnet_proto_decode(ok.data(), ok.size(), kVNetMagic, nullptr));
  // Every proper prefix of a valid READY, from 0 to 17 bytes, with no checksum repaired. The full
  // 18 bytes are left out because they decode.
  for (size_t n = 0; n < ok.size(); n++) {
    Bytes prefix(ok.begin(), ok.begin() + long(n));
    EXPECT_EQ(-1, vnet_proto_decode(prefix.data(), prefix.size(), kVNetMagic, &msg)) << n;
  }
}

// Encoders answer with the bytes written or -1. Frames and chunks beyond their limits are refused,
// while excess seal rows are cut, so a caller that passes 30 rows gets a success for 24.
TEST(VNetProtocol, EncodersRefuseWhatDoesNotFit) {
  uint8_t buf[kVNetMaxDatagram];
  VNetInputFrame f = frame(1, 32, 0);
  VNetInputFrame too_long = frame(1, 32, 0);
  // Only the length field is raised; asking frame() for 33 bytes would write past the 32 that a
  // payload may carry.
  too_long.length = 33;
  // These are valid frames, and the data and rows below also exist in full, so each refusal or cut
  // comes from the limit and not from missing input.
  std::vector<VNetInputFrame> many(22, f);
  uint8_t data[1121] = {};
  auto rows = rows24();
  rows.resize(30, rows[0]);
  struct Case {
    const char* name;
    int expect;
    std::function<int()> call;
  };
  // HELLO and START come out at 18 bytes but want a capacity of 20, so 19 is refused, whereas
  // READY is content with 18. The INPUT capacity of 18 + 38 + 3 = 59 has room for the frame but is
  // one byte short of the checksum. MODSET with "abc" needs 21 bytes and gets 20.
  const std::vector<Case> table = {
      {"HELLO needs 20 bytes", -1, [&] { return vnet_proto_encode_hello(buf, 19, kVNetMagic, kSid, 1, 2, 3); }},
      {"START needs 20 bytes", -1, [&] { return vnet_proto_encode_start(buf, 19, kVNetMagic, kSid, 0); }},
      {"READY fits 18", 18, [&] { return vnet_proto_encode_ready(buf, 18, kVNetMagic, kSid, 1); }},
      {"INPUT needs 32", -1, [&] { return vnet_proto_encode_input(buf, 31, kVNetMagic, kSid, 1, 0, 0, &f, 1); }},
      {"INPUT frame of 33", -1,
       [&] { return vnet_proto_encode_input(buf, sizeof buf, kVNetMagic, kSid, 1, 0, 0, &too_long, 1); }},
      {"INPUT of 22 frames", -1,
       [&] { return vnet_proto_encode_input(buf, sizeof buf, kVNetMagic, kSid, 1, 0, 0, many.data(), 22); }},
      {"INPUT of 0 frames", -1,
       [&] { return vnet_proto_encode_input(buf, sizeof buf, kVNetMagic, kSid, 1, 0, 0, many.data(), 0); }},
      {"INPUT frame past the capacity", -1,
       [&] { return vnet_proto_encode_input(buf, 18 + 38 + 3, kVNetMagic, kSid, 1, 0, 0, &f, 1); }},
      {"chunk of 0", -1, [&] { return vnet_proto_encode_state_chunk(buf, sizeof buf, kVNetMagic, kSid, 1, 1, 0, data, 0); }},
      {"chunk of 1121", -1,
       [&] { return vnet_proto_encode_state_chunk(buf, sizeof buf, kVNetMagic, kSid, 1, 1, 0, data, 1121); }},
      {"chunk without data", -1,
       [&] { return vnet_proto_encode_state_chunk(buf, sizeof buf, kVNetMagic, kSid, 1, 1, 0, nullptr, 4); }},
      {"30 seal rows are cut to 24", 202,
       [&] { return vnet_proto_encode_rb_seal_rows(buf, sizeof buf, kVNetMagic, kSid, 0, 1, 2, 3, 1, 0, rows.data(), 30); }},
      {"seal rows without rows", -1,
       [&] { return vnet_proto_encode_rb_seal_rows(buf, sizeof buf, kVNetMagic, kSid, 0, 1, 2, 3, 1, 0, nullptr, 2); }},
      {"MODSET past the capacity", -1, [&] { return vnet_proto_encode_modset(buf, 20, kVNetMagic, kSid, 1, "abc"); }},
  };
  for (const Case& c : table) EXPECT_EQ(c.expect, c.call()) << c.name;
}

}  // namespace
