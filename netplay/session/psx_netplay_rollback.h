// The rollback mode's entries (psx_netplay_rollback.cpp, the netplay
// driver's rollback part; see psx_netplay_driver_state.h for the parts):
// admission with prediction, the wire reconciliation, frame commits, the
// divergence check and the rollback core's callbacks. The part that defines
// them owns this header; the driver's public header, psx_netplay.h, includes
// it, so the driver's callers reach them there.
#pragma once

#include <stdint.h>

#include "net/rollback/rbe_hash_confirm.h"
#include "net/rollback/rbe_input_hist.h"

extern "C" {
// The highest tick through which both machines' digests agree (0 outside a
// match), and whether `tick` is confirmed so.
uint32_t psx_netplay_resolved_through(void);
int psx_netplay_hash_confirm_through(uint32_t tick);

// Rollback mode: admission with prediction, the wire reconciliation, frame
// commits and the divergence check, and the rollback core's callbacks.
int np_try_admit_rollback(void);
// The rollback admission while a load barrier applies and resumes.
int np_try_admit_load_barrier_rb(void);
// The load sync's reset of the input history, the hash confirmation and the
// rollback diagnostics, in either mode: the ticks restart from 0.
void np_rb_load_sync_reset(void);
// True while a rollback match's load is queued or applied and the peers have
// not resumed: the rollback side keeps still (the first call of a barrier
// clears its tables and quiets the pads).
bool np_rb_load_parked(void);
void np_rb_produce_local_tip_for_sim(uint32_t tick);
void np_rollback_reconcile_wire(void);
void np_emit_frame_commit(uint32_t tick);
void np_drain_peer_frame_commits(void);
// Also in delay mode, where a mismatch found outside a load ends the match
// (psx_netplay_diverged).
void np_check_core_diverge(void);
void np_scrub_ahead_predicted(int seat, uint32_t from, const RbeInputFrame* confirmed);
bool np_hash_confirm_promote_gate(void* context);
void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int stick_x, int stick_y, uint8_t analog);
void np_publish_hist_sio(uint32_t tick);
int psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_hc_fork_recovery_restart(void);
// psx_netplay_hc_fork_recovery_clear: declared by the rollback core
// (psx_netplay_rb.h), which calls it.
// The match's input history and hash confirmation (null outside a match).
RbeInputHistory* psx_netplay_rb_history(void);
RbeHashConfirm* psx_netplay_hash_confirm(void);
// Forgets the cached rollback switches so the next use reads them (tests).
void psx_netplay_rb_driver_env_reload(void);
}
