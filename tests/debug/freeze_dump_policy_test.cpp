// The freeze dumps' rate policy, driven through sequences of observations
// and results.
#include <gtest/gtest.h>

#include <vector>

#include "debug/freeze_dump_policy.h"

namespace {

// One step: observe kind (returns grant), or report a result when kind < 0
// (-1 success, -2 failure).
struct Step {
  // A third negative kind, -3, calls observe with its third argument set to 1, which must return 0
  // and leave the counters at 0.
  int kind;
  int expect;
};

// The six counters are listed in the order in which the test compares them with the policy's
// fields.
struct Sequence {
  const char* what;
  std::vector<Step> steps;
  uint32_t written, failed, suppressed, hard_done, other_done, active;
};

// Each step is a kind 0 observation that must not be granted. 19 of them keep an episode active
// and 20 end it.
std::vector<Step> quiet(int n) { return std::vector<Step>(static_cast<size_t>(n), Step{0, 0}); }

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FreezeDumpPolicy, Sequences) {
  // In the first sequence two requests are refused but only one is counted: the second kind 3
  // falls in the episode already dumped, while the kind 2 comes after 20 quiet steps.
  const Sequence seqs[] = {
      {"slow frames granted, then suppressed in a new episode",
       join({{{3, 1}, {-1, 0}, {3, 0}}, quiet(20), {{2, 0}}}), 1, 0, 1, 0, 1, 1},
      {"a hard freeze escalates an episode once",
       {{2, 1}, {-1, 0}, {1, 1}, {-1, 0}, {1, 0}, {5, 0}}, 2, 0, 0, 1, 1, 1},
      {"19 quiet observations keep the episode", join({{{5, 1}, {-1, 0}}, quiet(19)}), 1, 0, 0, 0, 1, 1},
      {"three failed hard freezes stop the class",
       {{1, 1}, {-2, 0}, {1, 1}, {-2, 0}, {1, 1}, {-2, 0}, {1, 0}}, 0, 3, 1, 1, 0, 1},
      {"fatal and unknown kinds are never granted", {{4, 0}, {6, 0}, {-1, 0}}, 0, 0, 0, 0, 0, 0},
      {"suppressed observations change nothing", {{-3, 0}}, 0, 0, 0, 0, 0, 0},
  };
  for (const Sequence& s : seqs) {
    SCOPED_TRACE(s.what);
    FreezeDumpPolicy p{};
    int i = 0;
    for (const Step& st : s.steps) {
      SCOPED_TRACE(i++);
      if (st.kind == -3) {
        EXPECT_EQ(freeze_dump_policy_observe(&p, 1, 1), 0);
      } else if (st.kind < 0) {
        // A result step returns nothing, so its expect value is not read.
        freeze_dump_policy_record_result(&p, st.kind == -1);
      } else {
        EXPECT_EQ(freeze_dump_policy_observe(&p, st.kind, 0), st.expect);
      }
    }
    EXPECT_EQ(p.dumps_written, s.written);
    EXPECT_EQ(p.dumps_failed, s.failed);
    EXPECT_EQ(p.dumps_suppressed, s.suppressed);
    EXPECT_EQ(p.hard_done, s.hard_done);
    EXPECT_EQ(p.other_done, s.other_done);
    EXPECT_EQ(p.episode_active, s.active);
  }
  // A null policy gets no grant, and recording a result on it must simply return.
  EXPECT_EQ(freeze_dump_policy_observe(nullptr, 1, 0), 0);
  freeze_dump_policy_record_result(nullptr, 1);
}

}  // namespace
