#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

using namespace tw_test;

TEST(TestSupport, TempDirIsRemovedWithItsFiles) {
  fs::path kept;
  {
    TempDir t;
    kept = t.path();
    write_text(t / "a/b.txt", "hello");
    EXPECT_EQ(read_text(t / "a/b.txt"), "hello");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestSupport, ByteBuilderIsLittleAndBigEndian) {
  ByteBuilder b;
  b.le32(0x11223344).be16(0xAABB).str("X").pad_to(10, 0xEE);
  EXPECT_EQ(b.data(), (Bytes{0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB, 'X', 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(load_le32(b.data().data()), 0x11223344u);
}

TEST(TestSupport, BiosImageIsDeterministicAndSized) {
  Bytes a = make_bios(7), b = make_bios(7), c = make_bios(8);
  EXPECT_EQ(a.size(), 524288u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(TestSupport, RunProgramCapturesOutputWithoutAShell) {
  std::string out;
  EXPECT_EQ(run_program({"printf", "%s", "a;b $HOME"}, &out), 0);
  EXPECT_EQ(out, "a;b $HOME");
  EXPECT_EQ(run_program({"false"}), 1);
  EXPECT_EQ(run_program({"no-such-program-here"}), -1);
}
