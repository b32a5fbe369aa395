// The rate policy a wedge classifier applies to freeze dumps: one dump per
// episode, at most one per class (hard freeze; every other kind together)
// per process, at most three failed attempts per class. The classifier owns
// the record; nothing here has state of its own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FreezeDumpPolicy {
  uint32_t dumps_written;
  uint32_t dumps_failed;
  uint32_t dumps_suppressed;
  uint32_t quiet_observations;  // consecutive observations of kind 0
  uint32_t episode_kind;
  uint32_t pending_kind;  // granted and not yet reported
  uint32_t other_failures;
  uint32_t hard_failures;
  uint32_t other_done;  // no more dumps of kinds 2, 3 or 5
  uint32_t hard_done;   // no more dumps of kind 1
  uint32_t episode_active;
} FreezeDumpPolicy;

// Kinds: 0 none, 1 hard freeze, 2 re-entry storm, 3 slow frames, 4 fatal
// (never granted here), 5 spin freeze. Returns 1 when a dump of this kind
// should be written now.
int freeze_dump_policy_observe(FreezeDumpPolicy* policy, int kind, int suppressed);
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int ok);

#ifdef __cplusplus
}
#endif
