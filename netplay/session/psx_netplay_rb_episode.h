// The rollback core's episode steps shared by its own files and tests:
// seal export, BEGIN retransmit, the common abort, the reset of the
// episode module's state and the read-outs of its stashes and counters.
#pragma once

#include <stdint.h>

constexpr uint32_t kRbSealStashEntries = 8;

extern "C" {
void export_local_seals(void);
void maybe_rexmit_begin(void);
void abort_episode(const char* reason);
// Peer rollback messages dropped by the range checks.
uint32_t psx_netplay_rb_peer_msgs_dropped(void);
// Stash read-outs: used entries, an entry's epoch, the baseline stash.
uint32_t psx_netplay_rb_seal_stash_used(void);
int psx_netplay_rb_seal_stash_epoch(uint32_t index, uint32_t* epoch);
int psx_netplay_rb_baseline_stash(uint32_t* epoch, uint32_t* load);
// A peer that runs ahead asks the next local episode to load at its tick
// (set by the NACK reaction; 0 clears).
void rb_set_peer_ahead_force_load(uint32_t tick);
// Local episodes open by default; a test may refuse every begin (0) and
// open the door again (1) (rb_episode_begin_enabled reads the door).
void rb_episode_enable_begin(int on);
// The peer's last recorded COMMIT tick and its epoch.
uint32_t psx_netplay_rb_peer_commit_tick(void);
uint32_t psx_netplay_rb_peer_commit_epoch(void);
}
