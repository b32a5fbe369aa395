// The cycle replay: during the interpreter's shadow replay, cycles reach no
// device; a cycle replay lets the replay count them on a counter of its own,
// started at a given cycle, and puts the live counter back at the end.
//
// State: the flag and the live counter saved at the start. Invariants: a
// replay starts only inside a shadow replay and never nests; ending restores
// the counter exactly as it was at the start.
#include "core/timing/cycle_replay.h"

#include "core/timing/psx_cycles.h"

namespace {

uint64_t s_cycle_replay_live = 0;

}  // namespace

extern "C" {

uint32_t g_psx_cycle_replay_active = 0;

int32_t psx_cycle_replay_begin(uint64_t start_cycle) {
  if (!g_ls_replay_active || g_psx_cycle_replay_active) return 0;
  s_cycle_replay_live = psx_cycle_count;
  psx_cycle_count = start_cycle;
  g_psx_cycle_replay_active = 1;
  return 1;
}

uint64_t psx_cycle_replay_end(void) {
  uint64_t replayed = psx_cycle_count;
  if (g_psx_cycle_replay_active) {
    psx_cycle_count = s_cycle_replay_live;
    g_psx_cycle_replay_active = 0;
  }
  return replayed;
}

}  // extern "C"
