// Rate policy for freeze dumps (see freeze_dump_policy.h). State lives in
// the caller's record. Invariants: a "done" flag is never cleared; a kind
// is pending only between a grant and its result.
#include "debug/freeze_dump_policy.h"

namespace {

constexpr uint32_t kQuietToEndEpisode = 20;
constexpr uint32_t kFailuresPerClass = 3;

void end_episode(FreezeDumpPolicy* p) {
  p->quiet_observations = 0;
  p->episode_kind = 0;
  p->episode_active = 0;
}

int grant_hard(FreezeDumpPolicy* p) {
  if (p->hard_done) {
    ++p->dumps_suppressed;
    return 0;
  }
  p->pending_kind = 1;
  return 1;
}

}  // namespace

extern "C" {

int freeze_dump_policy_observe(FreezeDumpPolicy* p, int kind, int suppressed) {
  if (!p || suppressed) return 0;
  if (kind == 1 || kind == 2 || kind == 3 || kind == 5) {
    p->quiet_observations = 0;
    if (p->episode_active) {
      if (kind != 1 || p->episode_kind == 1) return 0;
      p->episode_kind = 1;  // a hard freeze escalates the episode
      return grant_hard(p);
    }
    p->episode_active = 1;
    p->episode_kind = static_cast<uint32_t>(kind);
    if (kind == 1) return grant_hard(p);
    if (p->other_done) {
      ++p->dumps_suppressed;
      return 0;
    }
    p->pending_kind = static_cast<uint32_t>(kind);
    return 1;
  }
  if (kind == 0 && p->episode_active) {
    if (++p->quiet_observations >= kQuietToEndEpisode) end_episode(p);
  }
  return 0;
}

void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok) {
  if (!p || !p->pending_kind) return;
  const bool hard = p->pending_kind == 1;
  if (ok) {
    if (hard)
      p->hard_done = 1;
    else
      p->other_done = 1;
    ++p->dumps_written;
    p->pending_kind = 0;
    return;
  }
  ++p->dumps_failed;
  uint32_t& failures = hard ? p->hard_failures : p->other_failures;
  if (++failures >= kFailuresPerClass) (hard ? p->hard_done : p->other_done) = 1;
  end_episode(p);
  p->pending_kind = 0;
}

}  // extern "C"
