// A state transfer between two peer processes whose link simulators drop
// 20% of what each receives: 1 byte and 8 MiB arrive with the SHA-256 the
// sender computed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/net_fixtures.h"

namespace {

// Returns the text from "sha256 " to the end of that line, or an empty string when there is none.
// Two missing hashes would compare equal, which is why the test also checks the length.
std::string sha_line(const std::string& out) {
  size_t p = out.find("sha256 ");
  return p == std::string::npos ? std::string() : out.substr(p, out.find('\n', p) - p);
}

TEST(VNetSessionTransferLossy, OneByteAndEightMebibytesArriveIntact) {
  const std::vector<std::pair<std::string, std::string>> env = {{"VNET_SIM_LOSS_PCT", "20"}};
  // The sizes cover a transfer of a single byte and one of 8 * 1024 * 1024 = 8388608 bytes, which
  // has to be split over many datagrams.
  for (const char* size : {"1", "8388608"}) {
    SCOPED_TRACE(size);
    std::string a = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    std::string b = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    tw_test::ChildProcess sender, receiver;
    ASSERT_TRUE(sender.start({tw_test::net_peer_program(), "xfer", a, b, "0", size, "4242"}, env));
    ASSERT_TRUE(receiver.start({tw_test::net_peer_program(), "xfer", b, a, "1", size, "0"}, env));
    ASSERT_EQ(0, receiver.wait(300000)) << receiver.err().substr(0, 1000);
    ASSERT_EQ(0, sender.wait(30000)) << sender.err().substr(0, 1000);
    std::string sent = sha_line(sender.out()), got = sha_line(receiver.out());
    // Seven characters for "sha256 " and 64 hex digits for the 32-byte hash.
    EXPECT_EQ(sent.size(), 7u + 64u);
    EXPECT_EQ(sent, got);
    EXPECT_NE(sender.err().find("vnet_state: xfer_id=1 op=2 "), std::string::npos);
    EXPECT_NE(receiver.err().find("20% loss"), std::string::npos);
  }
}

}  // namespace
