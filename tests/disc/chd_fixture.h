// Test fixture for CHD images made by chdman from the shared disc set.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/disc/disc_fixtures.h"

namespace disc_fixture {

// Skips a test when chdman or xorriso is not installed, and fails it when the shared disc set
// ended up with an empty ISO, so no test body runs on half-built input.
class ChdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tw_test::have_program("chdman") || !tw_test::have_program("xorriso"))
      GTEST_SKIP() << "chdman or xorriso missing";
    ASSERT_FALSE(disc().iso.empty()) << disc().error;
  }

  // An empty codec or hunk leaves that choice to chdman.
  static fs::path make_chd(const fs::path& input, const fs::path& out, const std::string& codec,
                           const std::string& hunk = "") {
    std::vector<std::string> argv = {"chdman", "createcd", "-f", "-i", input.string(), "-o", out.string()};
    if (!codec.empty()) argv.insert(argv.end(), {"-c", codec});
    if (!hunk.empty()) argv.insert(argv.end(), {"-hs", hunk});
    std::string log;
    EXPECT_EQ(tw_test::run_program(argv, &log), 0) << log;
    return out;
  }
};

}  // namespace disc_fixture
