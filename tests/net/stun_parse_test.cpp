// STUN Binding response parsing: the RFC 5769 sample and crafted responses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ice/vnet_stun.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::ByteBuilder;
using Bytes = std::vector<uint8_t>;

// RFC 5769 section 2.2: the IPv4 sample response.
const Bytes kRfcResponse = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// The same twelve bytes stand at offsets 8 to 19 of the sample, where a STUN header carries its
// transaction id.
const uint8_t kRfcTxid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A Binding success with the given attributes (type, value) for kRfcTxid.
Bytes response(const std::vector<std::pair<uint16_t, Bytes>>& attrs) {
  // The attributes are built first because the header has to state their total length. Each one
  // records its unpadded size and is then filled with zeros to a multiple of four: a 2-byte value
  // takes 4 + 2 + 2 = 8 bytes.
  ByteBuilder body;
  for (const auto& [type, value] : attrs) {
    body.be16(type).be16(uint16_t(value.size())).bytes(value);
    while (body.size() % 4) body.u8(0);
  }
  ByteBuilder b;
  b.be16(0x0101).be16(uint16_t(body.size())).be32(0x2112A442);
  b.bytes(Bytes(kRfcTxid, kRfcTxid + 12)).bytes(body.data());
  return b.take();
}

// The value of an address attribute: a zero byte, family 1 for IPv4, then port and address in
// network order.
Bytes mapped(uint32_t addr, uint16_t port) { return ByteBuilder().u8(0).u8(1).be16(port).be32(addr).take(); }
// Masks the address with the magic cookie and the port with the cookie's upper 16 bits. Port 5000
// is 0x1388 and goes out as 0x329A; the parser has to apply the same XOR to get it back.
Bytes xor_mapped(uint32_t addr, uint16_t port) { return mapped(addr ^ 0x2112A442u, uint16_t(port ^ 0x2112)); }

TEST(VNetStun, ParsesTheRfcSample) {
  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_EQ(0, vnet_stun_parse_binding_response_ex(kRfcResponse.data(), kRfcResponse.size(), kRfcTxid, &addr, &port));
  // The sample holds 0xE112A643, and XOR with 0x2112A442 gives this address. The port works the
  // same way: 0xA147 ^ 0x2112 = 0x8055, or 32853.
  EXPECT_EQ(addr, 0xC0000201u);  // 192.0.2.1
  EXPECT_EQ(port, 32853);
  uint8_t other[12] = {};
  // A response to some other transaction returns 1, apart from the -1 used for malformed data, so
  // a caller can tell the two cases from each other.
  EXPECT_EQ(1, vnet_stun_parse_binding_response(kRfcResponse.data(), kRfcResponse.size(), other, &addr));
}

TEST(VNetStun, JudgesCraftedResponses) {
  struct Case {
    const char* what;
    Bytes data;
    int rc;
    uint32_t addr;
    uint16_t port;
  };
  Bytes truncated = kRfcResponse;
  // The header still announces 60 bytes of attributes, but only 56 are left.
  truncated.resize(kRfcResponse.size() - 4);
  Bytes bad_length = kRfcResponse;
  // The new length of 64 is still a multiple of four, so only comparing it with the 60 bytes
  // present can expose it.
  bad_length[3] = 0x40;
  Bytes request = kRfcResponse;
  request[1] = 0x01;
  // Turns type 0x0101, a Binding success, into 0x0001, a Binding request, and leaves the rest of
  // the message intact.
  request[0] = 0x00;
  Bytes bad_cookie = kRfcResponse;
  bad_cookie[4] = 0x22;
  Bytes overrun = response({{0x0020, xor_mapped(0x0A000001, 5000)}});
  // Offsets 22 and 23 hold the first attribute's length, after the 20-byte header and the 2-byte
  // type. The header's own length stays correct, so the fault lies in the attribute alone.
  overrun[22] = 0x00;
  overrun[23] = 0x0C;  // attribute claims 12 bytes, 8 present
  // In the first case the plain address comes first and differs from the XOR-mapped one, so a
  // parser that stops at the first match would fail.
  const std::vector<Case> table = {
      {"XOR-mapped beats mapped",
       response({{0x0001, mapped(0x0A000001, 1111)}, {0x0020, xor_mapped(0xCB007105, 2222)}}), 0, 0xCB007105, 2222},
      {"mapped alone", response({{0x0001, mapped(0x0A000001, 1111)}}), 0, 0x0A000001, 1111},
      {"XOR-mapped port 0", response({{0x0020, xor_mapped(0x0A000001, 0)}}), -1, 0, 0},
      {"mapped address 0.x", response({{0x0001, mapped(0x00000001, 1)}}), -1, 0, 0},
      {"XOR-mapped address 224+", response({{0x0020, xor_mapped(0xE0000001, 1)}}), -1, 0, 0},
      {"IPv6 family", response({{0x0020, ByteBuilder().u8(0).u8(2).be16(1).be32(1).take()}}), -1, 0, 0},
      {"neither attribute", response({{0x8022, Bytes{'a', 'b'}}}), -1, 0, 0},
      {"no attributes", response({}), -1, 0, 0},
      {"attribute past the end", overrun, -1, 0, 0},
      {"length not the datagram's", bad_length, -1, 0, 0},
      {"truncated", truncated, -1, 0, 0},
      {"a request, not a success", request, -1, 0, 0},
      {"another cookie", bad_cookie, -1, 0, 0},
      {"19 bytes", Bytes(kRfcResponse.begin(), kRfcResponse.begin() + 19), -1, 0, 0},
  };
  for (const Case& c : table) {
    // Parses from a heap copy sized to the datagram, so that a memory checker can notice a read
    // beyond its last byte.
    Bytes exact = c.data;
    exact.shrink_to_fit();
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(c.rc, vnet_stun_parse_binding_response_ex(exact.data(), exact.size(), kRfcTxid, &addr, &port))
        << c.what;
    // Address and port are compared only on success; the test makes no demand on what a failed
    // parse leaves in them.
    if (c.rc == 0) {
      EXPECT_EQ(addr, c.addr) << c.what;
      EXPECT_EQ(port, c.port) << c.what;
    }
  }
}

}  // namespace
