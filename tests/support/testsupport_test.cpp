/*
 * Exercises the support helpers on real files and processes, then checks the build's own test
 * list. The last test asks ctest for its JSON listing through run_program and cuts the text into
 * one chunk per test. From each program name it derives the labels the test should carry and
 * compares them with the listed ones.
 */
#include "tests/support/testsupport.h"

#include <algorithm>
#include <vector>
#include <gtest/gtest.h>

using namespace tw_test;

TEST(TestSupport, TempDirIsRemovedWithItsFiles) {
  // Declared outside the block so that the path outlives the folder object and can be checked
  // after its destructor has run.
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
  // Four, two and one bytes make seven, so padding to 10 adds three bytes of 0xEE.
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
  // A shell would split this argument at the semicolon and expand $HOME; printf receives it
  // unchanged.
  EXPECT_EQ(run_program({"printf", "%s", "a;b $HOME"}, &out), 0);
  EXPECT_EQ(out, "a;b $HOME");
  EXPECT_EQ(run_program({"false"}), 1);
  EXPECT_EQ(run_program({"no-such-program-here"}), -1);
}

// Every test of tests/<folder>/<label>/ carries both labels and the timeout,
// as ctest sees them in this build.
TEST(TestSupport, LabelFoldersKeepTheirLabelsAndTimeout) {
  std::string json;
  ASSERT_EQ(run_program({"ctest", "--test-dir", TARNWHEEL_BINARY_DIR, "--show-only=json-v1"}, &json), 0);
  // One chunk per test: its command, then its properties.
  const std::string head = "\"command\" : ";
  size_t checked = 0;
  for (size_t at = json.find(head); at != std::string::npos;) {
    const size_t next = json.find(head, at + head.size());
    const std::string chunk = json.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    // The first quoted string after the head is the program's path, of which only the file name is
    // kept.
    const size_t q = chunk.find('"', head.size());
    const std::string program = fs::path(chunk.substr(q + 1, chunk.find('"', q + 1) - q - 1)).filename();
    ASSERT_EQ(program.rfind("test_", 0), 0u) << program;
    // "folder" or "folder" and "label", in whatever order ctest lists them.
    const std::string name = program.substr(5);
    // Splits at the first underscore only: "test_a_b_c" gives folder "a" and label "b_c", and
    // "test_a" gives just "a".
    const size_t us = name.find('_');
    std::vector<std::string> expected{name.substr(0, us)};
    if (us != std::string::npos) expected.push_back(name.substr(us + 1));
    std::sort(expected.begin(), expected.end());
    // tests/net/net/ carries its one label once.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<std::string> labels;
    const size_t l = chunk.find("\"name\" : \"LABELS\"");
    // A test without the property keeps an empty list and so fails the comparison below.
    if (l != std::string::npos) {
      const size_t open = chunk.find('[', l), close = chunk.find(']', l);
      const std::string list = chunk.substr(open + 1, close - open - 1);
      for (size_t q = list.find('"'); q != std::string::npos; q = list.find('"', q + 1)) {
        const size_t end = list.find('"', q + 1);
        labels.push_back(list.substr(q + 1, end - q - 1));
        // Steps onto the closing quote, so the next search begins after it and finds the following
        // label's opening quote.
        q = end;
      }
    }
    // "flaky" is added to single tests by name (cmake/tests.cmake), not by folder.
    labels.erase(std::remove(labels.begin(), labels.end(), "flaky"), labels.end());
    // Vectors compare in order, so both sides are sorted.
    std::sort(labels.begin(), labels.end());
    SCOPED_TRACE(program);
    EXPECT_EQ(labels, expected);
    EXPECT_NE(chunk.find("\"name\" : \"TIMEOUT\""), std::string::npos);
    ++checked;
  }
  // Without this, a listing in which no test was found would pass.
  EXPECT_GT(checked, 0u);
}
