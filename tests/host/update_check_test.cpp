// The update check: the version comparison a real check decides with, and
// the stub that never reports a release.
#include <gtest/gtest.h>

#include "host/startup/psx_update_check.h"

namespace {

// Missing components count as zero, so 1.2 equals 1.2.0, and components compare as numbers, so
// 1.10 is above 1.9. The 18446744073709551616 row holds 2 to the 64th, which would wrap to 0 in a
// 64-bit integer and sort below its partner.
TEST(UpdateCheck, VersionsCompareByNumericComponents) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } table[] = {
      {"v1.2", "1.2.0", 0},   {"  \tV1.2", "1.2", 0}, {"1.10", "1.9", 1},   {"1.9", "1.10", -1},
      {"1.2", "1.2.1", -1},   {"1.2.1", "1.2", 1},    {"1.2-beta", "1.2", 0}, {nullptr, "0", 0},
      {nullptr, nullptr, 0},  {"", "0.0.1", -1},      {"0.6.2", "0.6.2", 0}, {"2", "10", -1},
      {"1.2.3.4.5", "1.2.3.4.6", -1},                 {"vv1", "0", 0},
      {"18446744073709551616", "18446744073709551614", 1},
      {"1..2", "1.0.2", 0},
  };
  for (const auto& t : table) {
    EXPECT_EQ(psx_update_version_cmp(t.a, t.b), t.want)
        << (t.a ? t.a : "(null)") << " vs " << (t.b ? t.b : "(null)");
    // Swapping the arguments must negate the result exactly, so the comparison returns -1, 0 or 1.
    EXPECT_EQ(psx_update_version_cmp(t.b, t.a), -t.want);
  }
}

TEST(UpdateCheck, TheStubNeverReportsARelease) {
  psx_update_check_start(nullptr);
  // The sentinel text shows that a take returning 0 writes to neither buffer.
  char version[64] = "untouched", page[512] = "untouched";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(psx_update_check_take(version, sizeof version, page, sizeof page), 0);
  EXPECT_STREQ(version, "untouched");
  EXPECT_STREQ(page, "untouched");
  EXPECT_STREQ(psx_update_check_current_version(), "0.6.2");
}

}  // namespace
