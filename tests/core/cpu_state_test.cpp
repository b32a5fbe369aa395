#include "core/hooks/cpu_state.h"

#include <gtest/gtest.h>

// The layout itself is pinned by static_asserts in the header; this checks
// the header stays usable from plain C-style aggregate code.
TEST(CPUState, ZeroInitialisedRecordHasNoRegisterSentinelsYet) {
  CPUState s{};
  EXPECT_EQ(s.load_slot_reg, 0u);
  EXPECT_EQ(sizeof(s.load_pending), 33u);
}
