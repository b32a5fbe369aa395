// Two demo products on 127.0.0.1 that do not play the same thing: the guest
// mounts a copy of the demo disc with one byte changed (the same table of
// contents, another data track). Neither enters the game: both end the
// start with a non-zero status and a line naming the disc on each side.
#include <gtest/gtest.h>

#include <string>

#include "tests/standin/product_pair.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

class NetplayIdentityProduct : public product_pair::Peers {
 protected:
  NetplayIdentityProduct() : Peers(13) {}
};

TEST_F(NetplayIdentityProduct, APeerWithAnotherImageOfTheDiscIsRefusedBeforeTheFirstTick) {
  const fs::path demo_cue = TW_DEMO_CUE;
  const fs::path other = prog_[1] / "other_disc";
  fs::create_directories(other);
  fs::copy_file(demo_cue, other / demo_cue.filename());
  Bytes bin = read_file(demo_cue.parent_path() / "demo.bin");
  ASSERT_GT(bin.size(), 91u * 2352u);
  bin[90 * 2352 + 124] ^= 0x5A;
  write_file(other / "demo.bin", bin);

  ASSERT_TRUE(start_peer(0, 240, {}, false));
  ASSERT_TRUE(start_peer(1, 240, {}, false, (other / demo_cue.filename()).string()));
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peer_[i].wait(120000), 1) << peer_[i].out() << peer_[i].err();
    const std::string err = peer_[i].err();
    EXPECT_NE(err.find("tarnwheel: netplay refused — the peer plays something else: disc (local TWDM-00001 toc "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("build ("), std::string::npos) << "the same program on both sides: " << err;
    EXPECT_TRUE(lines(i, "tick ").empty()) << "no tick was played";
  }
}

#endif  // TW_PRODUCT_DIR

}  // namespace
