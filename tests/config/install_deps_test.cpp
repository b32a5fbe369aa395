// The package installer's settings from the environment: a wait for the
// package lock that is not a whole number of seconds is refused up front,
// with one line naming the variable, before any package is looked at.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testsupport.h"

using namespace tw_test;

TEST(InstallDeps, ALockWaitThatIsNotWholeSecondsIsRefused) {
  for (const std::string bad : {"abc", "1.5", "-3", "10s", " 5", "5 ", "0x10", "99999999999", "1;2"}) {
    SCOPED_TRACE("APT_LOCK_WAIT='" + bad + "'");
    std::string out;
    const int rc = run_program({"env", "APT_LOCK_WAIT=" + bad, "bash", (source_dir() / "tools/install-deps.sh").string()},
                               &out);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "install-deps: APT_LOCK_WAIT must be a whole number of seconds, not '" + bad + "'\n");
  }
}
